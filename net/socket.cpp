// The socket layer: the family registry, sockets as files of the internal
// "sockfs", the socket system calls (the multiplexing call 102 and the
// functions behind it) and their kernel forms.
#include <zuvex/net/socket.h>
#include <zuvex/net/if.h>
#include <zuvex/net/core.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/sock.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/highmem.h>
#include <zuvex/kmod.h>
#include <zuvex/mm.h>
#include <zuvex/mutex.h>
#include <zuvex/poll.h>
#include <zuvex/printk.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/timekeeping.h>
#include <zuvex/uaccess.h>
#include <zuvex/splice.h>

extern const file_ops socket_file_ops;

namespace {

constexpr unsigned long SOCKFS_MAGIC = 0x534F434B;

// A socket and its inode are one object.
struct socket_alloc {
	socket so;
	inode vfs_inode;
};

kmem_cache* sock_inode_cachep;
vfsmount* sock_mnt;

spinlock_t net_family_lock;
const sock_family* net_families[NPROTO];

// Sockets in use, changed with preemption off.
int sockets_used;

security_operations* sec() { return security_active_ops; }

} // namespace

inode* SOCK_INODE(socket* s) { return &container_of(s, &socket_alloc::so)->vfs_inode; }
socket* SOCKET_I(inode* ino) { return &container_of(ino, &socket_alloc::vfs_inode)->so; }

int sockets_in_use()
{
	preempt_guard g;
	return sockets_used;
}

int sock_proc_show_used(char* buf, size_t size)
{
	int n = sockets_in_use();
	return snprintf(buf, size, "sockets: used %d\n", n < 0 ? 0 : n);
}

// The family registry ---------------------------------------------------------------

int sock_register(const sock_family* ops)
{
	if (ops->family >= NPROTO) {
		printk(KERN_CRIT "protocol %d >= NPROTO(%d)\n", ops->family, NPROTO);
		return -ENOBUFS;
	}
	{
		spin_guard g(&net_family_lock);
		if (net_families[ops->family])
			return -EEXIST;
		net_families[ops->family] = ops;
	}
	printk(KERN_INFO "NET: Registered protocol family %d\n", ops->family);
	return 0;
}

void sock_unregister(int family)
{
	BUG_ON(family < 0 || family >= NPROTO);
	{
		spin_guard g(&net_family_lock);
		net_families[family] = nullptr;
	}
	synchronize_rcu();
	printk(KERN_INFO "NET: Unregistered protocol family %d\n", family);
}

// sockfs ----------------------------------------------------------------------------------

namespace {

void init_once(void* obj)
{
	auto* ei = static_cast<socket_alloc*>(obj);
	inode_init_once(&ei->vfs_inode);
}

inode* sock_alloc_inode(superblock*)
{
	auto* ei = kmem_cache_alloc_obj<socket_alloc>(sock_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	socket* s = &ei->so;
	init_waitqueue_head(&s->wait);
	s->fasync_list = nullptr;
	s->state = SS_UNCONNECTED;
	s->flags = 0;
	s->ops = nullptr;
	s->sk = nullptr;
	s->file = nullptr;
	return &ei->vfs_inode;
}

void sock_destroy_inode(inode* ino) { kmem_cache_free(sock_inode_cachep, container_of(ino, &socket_alloc::vfs_inode)); }

const super_ops sockfs_ops = {
	.inode_alloc = sock_alloc_inode,
	.destroy_inode = sock_destroy_inode,
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
};

char* sockfs_dname(dentry* d, char* buf, int buflen) { return pseudo_dentry_name(d, buf, buflen, "socket"); }

const dentry_ops sockfs_dentry_ops = {
	.drop_unused = pseudo_dentry_delete,
	.d_dname = sockfs_dname,
};

int sockfs_get_sb(fs_type* type, unsigned, const char*, void*, vfsmount* mnt)
{
	return get_sb_pseudo(type, "socket:", &sockfs_ops, SOCKFS_MAGIC, mnt);
}

fs_type sock_fs_type = {
	.fs_name = "sockfs",
	.fs_flags = 0,
	.get_sb = sockfs_get_sb,
	.kill_super = kill_anon_super,
};

socket* sock_alloc()
{
	inode* ino = new_inode(sock_mnt->mnt_sb);
	if (!ino)
		return nullptr;
	socket* s = SOCKET_I(ino);
	ino->i_mode = S_IFSOCK | 0777;
	ino->i_uid = current_fsuid();
	ino->i_gid = current_fsgid();
	// Dirty from the start so that writeback never lists it.
	{
		spin_guard g(&inode_lock);
		ino->i_state = ISTATE_DIRTY;
	}
	{
		preempt_guard g;
		sockets_used++;
	}
	return s;
}

// A file for the socket (not installed).
file* sock_attach_fd(socket* so, int flags)
{
	hashed_name name = { "", 0, 0 };
	dentry* d = d_alloc(sock_mnt->mnt_sb->s_root, &name);
	if (!d)
		return ERR_PTR<file>(-ENOMEM);
	d->d_op = &sockfs_dentry_ops;
	d->d_flags &= ~D_UNHASHED;
	// The dentry takes over the inode's reference; the file's last close
	// frees both.
	d_instantiate(d, SOCK_INODE(so));
	file* f = alloc_file(sock_mnt, d, FMODE_READ | FMODE_WRITE, &socket_file_ops);
	if (!f) {
		// Keep the socket for the caller's release.
		(void)igrab(SOCK_INODE(so));
		dput(d);
		return ERR_PTR<file>(-ENFILE);
	}
	so->file = f;
	f->f_flags = O_RDWR | (flags & O_NONBLOCK);
	f->f_pos = 0;
	f->private_data = so;
	file_list_add(f, sock_mnt->mnt_sb);
	return f;
}

// The descriptor's socket without taking a file reference when the table
// is private: the lookup of every call.
class socket_ref {
public:
	explicit socket_ref(int fd) : f_(static_cast<unsigned>(fd))
	{
		if (!f_) {
			err_ = -EBADF;
			return;
		}
		sock_ = sock_from_file(f_.get(), &err_);
	}
	socket* get() const { return sock_; }
	int error() const { return err_; }
	file* filp() const { return f_.get(); }

private:
	file_ref_fast f_;
	socket* sock_ = nullptr;
	int err_ = 0;
};

} // namespace

socket* sock_from_file(file* f, int* err)
{
	if (f->f_op == &socket_file_ops)
		return static_cast<socket*>(f->private_data);
	*err = -ENOTSOCK;
	return nullptr;
}

socket* sockfd_lookup(int fd, int* err)
{
	file_ref f = fget_ref(fd);
	if (!f) {
		*err = -EBADF;
		return nullptr;
	}
	socket* s = sock_from_file(f.get(), err);
	if (s)
		(void)f.release();   // the caller's sockfd_put lets it go
	return s;
}

int sock_map_fd(socket* so, int flags)
{
	int fd = alloc_fd(0, flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	file* f = sock_attach_fd(so, flags & O_NONBLOCK);
	if (IS_ERR(f)) {
		put_unused_fd(fd);
		return PTR_ERR(f);
	}
	fd_install(fd, f);
	return fd;
}

void sock_release(socket* so)
{
	if (so->ops) {
		so->ops->release(so);
		so->ops = nullptr;
	}
	if (so->fasync_list)
		printk(KERN_ERR "sock_release: fasync list not empty!\n");
	{
		preempt_guard g;
		sockets_used--;
	}
	if (!so->file) {
		iput(SOCK_INODE(so));
		return;
	}
	so->file = nullptr;
}

// Creation ---------------------------------------------------------------------------------

int socket_create_common(net_namespace* net, int family, int type, int protocol, socket** res, int kern)
{
	if (family < 0 || family >= NPROTO)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_MAX)
		return -EINVAL;
	if (family == AF_INET && type == SOCK_PACKET) {
		static bool warned;
		if (!warned) {
			warned = true;
			printk(KERN_INFO "%s uses obsolete (PF_INET,SOCK_PACKET)\n", current->comm);
		}
		family = AF_PACKET;
	}
	int err = sec()->socket_may_create(family, type, protocol, kern);
	if (err)
		return err;
	socket* so = sock_alloc();
	if (!so) {
		if (net_ratelimit())
			printk(KERN_WARNING "socket: no more sockets\n");
		return -ENFILE;
	}
	so->type = type;
	bool empty;
	{
		spin_guard g(&net_family_lock);
		empty = !net_families[family];
	}
	if (empty)
		(void)request_module("net-pf-%d", family);
	const sock_family* pf;
	{
		rcu_read_lock();
		pf = net_families[family];
		rcu_read_unlock();
	}
	if (!pf) {
		sock_release(so);
		return -EAFNOSUPPORT;
	}
	err = pf->create(net, so, protocol);
	if (err < 0) {
		so->ops = nullptr;
		sock_release(so);
		return err;
	}
	err = sec()->socket_note_create(so, family, type, protocol, kern);
	if (err) {
		sock_release(so);
		return err;
	}
	*res = so;
	return 0;
}

int sock_create(int family, int type, int protocol, socket** res)
{
	return socket_create_common(current_net(), family, type, protocol, res, 0);
}

int sock_create_kern(int family, int type, int protocol, socket** res)
{
	return socket_create_common(&init_net, family, type, protocol, res, 1);
}

int sock_create_lite(int family, int type, int protocol, socket** res)
{
	int err = sec()->socket_may_create(family, type, protocol, 1);
	if (err)
		return err;
	socket* so = sock_alloc();
	if (!so)
		return -ENOMEM;
	so->type = type;
	err = sec()->socket_note_create(so, family, type, protocol, 1);
	if (err) {
		sock_release(so);
		return err;
	}
	*res = so;
	return 0;
}

// Messages ---------------------------------------------------------------------------------

int sock_sendmsg(socket* so, msghdr* msg, size_t size)
{
	int err = sec()->socket_may_sendmsg(so, msg, static_cast<int>(size));
	if (err)
		return err;
	return so->ops->sendmsg(nullptr, so, msg, size);
}

int sock_recvmsg(socket* so, msghdr* msg, size_t size, int flags)
{
	int err = sec()->socket_may_recvmsg(so, msg, static_cast<int>(size), flags);
	if (err)
		return err;
	return so->ops->recvmsg(nullptr, so, msg, size, flags);
}

void __sock_recv_timestamp(msghdr* msg, sock* sk, skbuff* skb)
{
	if (!skb->stamp) {
		timespec ts;
		getnstimeofday(&ts);
		skb->stamp = static_cast<s64>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
	}
	s64 ns = skb->stamp;
	if (sock_flag(sk, SOCK_RCVTSTAMPNS)) {
		s32 ts[2] = { static_cast<s32>(ns / 1000000000), static_cast<s32>(ns % 1000000000) };
		(void)put_cmsg(msg, SOL_SOCKET, 35, sizeof(ts), ts);
	} else {
		s32 tv[2] = { static_cast<s32>(ns / 1000000000), static_cast<s32>((ns % 1000000000) / 1000) };
		(void)put_cmsg(msg, SOL_SOCKET, 29, sizeof(tv), tv);
	}
}

int sock_wake_async_signal(socket* so, int how, int band)
{
	switch (how) {
	case SOCK_WAKE_WAITD:
		if (test_bit(SOCK_ASYNC_WAITDATA, &so->flags))
			break;
		kill_fasync(&so->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_SPACE:
		if (!test_and_clear_bit(SOCK_ASYNC_NOSPACE, &so->flags))
			break;
		kill_fasync(&so->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_IO:
		kill_fasync(&so->fasync_list, SIGIO, band);
		break;
	case SOCK_WAKE_URG:
		kill_fasync(&so->fasync_list, SIGURG, band);
		break;
	}
	return 0;
}

// Socket file operations ------------------------------------------------------------------

namespace {

ssize_t sock_rw(file* f, user_ptr<char> buf, size_t len, loff_t* ppos, bool write)
{
	if (*ppos != 0)
		return -ESPIPE;
	socket* so = static_cast<socket*>(f->private_data);
	if (!write && len == 0)
		return 0;
	iovec iov = { buf, len };
	// Field by field: the zeroing of the whole record became a loop of
	// stores on every read and write of a socket.
	msghdr msg;
	msg.msg_name = nullptr;
	msg.msg_namelen = 0;
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = user_ptr<void>();
	msg.msg_controllen = 0;
	msg.msg_flags = (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
	if (write) {
		if (so->type == SOCK_SEQPACKET)
			msg.msg_flags |= MSG_EOR;
		return sock_sendmsg(so, &msg, len);
	}
	return sock_recvmsg(so, &msg, len, msg.msg_flags);
}

ssize_t sock_file_read(file* f, user_ptr<char> buf, size_t len, loff_t* ppos) { return sock_rw(f, buf, len, ppos, false); }
ssize_t sock_file_write(file* f, user_ptr<const char> buf, size_t len, loff_t* ppos)
{
	return sock_rw(f, user_ptr<char>(const_cast<char*>(buf.unchecked())), len, ppos, true);
}

[[gnu::regparm(2)]] unsigned sock_file_poll(file* f, poll_hook* wait)
{
	socket* so = static_cast<socket*>(f->private_data);
	return so->ops->poll(f, so, wait);
}

int sock_file_mmap(file* f, vm_area_struct* vma)
{
	socket* so = static_cast<socket*>(f->private_data);
	return so->ops->mmap(f, so, vma);
}

int sock_file_open(inode*, file*) { return -ENXIO; }

ssize_t sock_file_sendpage(file* f, page* pg, int offset, size_t size, loff_t*, int more)
{
	socket* so = static_cast<socket*>(f->private_data);
	int flags = (f->f_flags & O_NONBLOCK) ? MSG_DONTWAIT : 0;
	if (more)
		flags |= MSG_MORE;
	return kernel_sendpage(so, pg, offset, size, flags);
}

ssize_t sock_file_splice_read(file* f, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags)
{
	socket* so = static_cast<socket*>(f->private_data);
	if (!so->ops->splice_read)
		return -EINVAL;
	return so->ops->splice_read(so, ppos, pipe, len, flags);
}

loff_t sock_no_llseek(file*, loff_t, int) { return -ESPIPE; }

int sock_file_close(inode* ino, file*)
{
	if (!ino) {
		printk(KERN_DEBUG "sock_close: NULL inode\n");
		return 0;
	}
	sock_release(SOCKET_I(ino));
	return 0;
}

int sock_file_fasync(int fd, file* f, int on)
{
	socket* so = static_cast<socket*>(f->private_data);
	fasync_struct* fna = nullptr;
	if (on) {
		fna = kmalloc_obj<fasync_struct>(GFP_KERNEL);
		if (!fna)
			return -ENOMEM;
	}
	sock* sk = so->sk;
	if (!sk) {
		kfree(fna);
		return -EINVAL;
	}
	sock_guard guard(sk);
	fasync_struct** prev = &so->fasync_list;
	fasync_struct* fa;
	for (fa = *prev; fa; prev = &fa->fa_next, fa = *prev)
		if (fa->fa_file == f)
			break;
	if (on) {
		if (fa) {
			sock_callback_write_guard g(sk);
			fa->fa_fd = fd;
			kfree(fna);
		} else {
			fna->fa_file = f;
			fna->fa_fd = fd;
			fna->fa_magic = FASYNC_MAGIC;
			fna->fa_next = so->fasync_list;
			sock_callback_write_guard g(sk);
			so->fasync_list = fna;
		}
	} else if (fa) {
		{
			sock_callback_write_guard g(sk);
			*prev = fa->fa_next;
		}
		kfree(fa);
	}
	return 0;
}

mutex br_ioctl_mutex = { {1}, {}, { &br_ioctl_mutex.wait_list, &br_ioctl_mutex.wait_list } };
mutex vlan_ioctl_mutex = { {1}, {}, { &vlan_ioctl_mutex.wait_list, &vlan_ioctl_mutex.wait_list } };
mutex dlci_ioctl_mutex = { {1}, {}, { &dlci_ioctl_mutex.wait_list, &dlci_ioctl_mutex.wait_list } };
int (*br_ioctl_hook)(net_namespace*, unsigned, user_ptr<void>);
int (*vlan_ioctl_hook)(net_namespace*, user_ptr<void>);
int (*dlci_ioctl_hook)(unsigned, user_ptr<void>);

long sock_file_ioctl(file* f, unsigned cmd, unsigned long arg)
{
	socket* so = static_cast<socket*>(f->private_data);
	auto argp = user_ptr<void>::from_addr(arg);
	switch (cmd) {
	case 0x8901:
	case 0x8902: {
		int pid;
		if (get_user(pid, argp.cast<int>()))
			return -EFAULT;
		return f_setown(f, pid, 1);
	}
	case 0x8903:
	case 0x8904:
		return put_user(f_owner_pid_nr(f), argp.cast<int>());
	case 0x8940:
	case 0x8941:
	case 0x89a0:
	case 0x89a1: {
		if (!br_ioctl_hook)
			(void)request_module("%s", "bridge");
		mutex_guard g(&br_ioctl_mutex);
		return br_ioctl_hook ? br_ioctl_hook(current_net(), cmd, argp) : -ENOPKG;
	}
	case 0x89a2:
	case 0x89a3: {
		if (!vlan_ioctl_hook)
			(void)request_module("%s", "8021q");
		mutex_guard g(&vlan_ioctl_mutex);
		return vlan_ioctl_hook ? vlan_ioctl_hook(current_net(), argp) : -ENOPKG;
	}
	case 0x8980:
	case 0x8981: {
		if (!dlci_ioctl_hook)
			(void)request_module("%s", "dlci");
		mutex_guard g(&dlci_ioctl_mutex);
		return dlci_ioctl_hook ? dlci_ioctl_hook(cmd, argp) : -ENOPKG;
	}
	default:
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
			return netdev_ioctl(current_net(), cmd, argp);
		{
			int err = so->ops->ioctl(so, cmd, arg);
			// What the family does not handle goes to the device code.
			if (err == -ENOIOCTLCMD)
				err = netdev_ioctl(current_net(), cmd, argp);
			return err;
		}
	}
}

} // namespace

const file_ops socket_file_ops = {
	.llseek = sock_no_llseek,
	.read = sock_file_read,
	.write = sock_file_write,
	.poll = sock_file_poll,
	.ioctl_nolock = sock_file_ioctl,
	.mmap = sock_file_mmap,
	.open = sock_file_open,
	.release = sock_file_close,
	.fasync = sock_file_fasync,
	.sendpage = sock_file_sendpage,
	.splice_write = generic_splice_sendpage,
	.splice_read = sock_file_splice_read,
};

void brioctl_set(int (*hook)(net_namespace*, unsigned, user_ptr<void>))
{
	mutex_guard g(&br_ioctl_mutex);
	br_ioctl_hook = hook;
}

void vlan_ioctl_set(int (*hook)(net_namespace*, user_ptr<void>))
{
	mutex_guard g(&vlan_ioctl_mutex);
	vlan_ioctl_hook = hook;
}

void dlci_ioctl_set(int (*hook)(unsigned, user_ptr<void>))
{
	mutex_guard g(&dlci_ioctl_mutex);
	dlci_ioctl_hook = hook;
}

// Addresses -------------------------------------------------------------------------------

int move_addr_to_kernel(user_ptr<const void> uaddr, int ulen, sockaddr_storage_k* kaddr)
{
	if (static_cast<unsigned>(ulen) > static_cast<unsigned>(MAX_SOCK_ADDR))
		return -EINVAL;
	if (ulen == 0)
		return 0;
	if (copy_from_user(kaddr, uaddr, ulen))
		return -EFAULT;
	return 0;
}

int sock_copy_addr_to_user(const void* kaddr, int klen, user_ptr<void> uaddr, user_ptr<int> ulen)
{
	int len;
	if (get_user(len, ulen))
		return -EFAULT;
	if (len > klen)
		len = klen;
	if (len < 0 || len > MAX_SOCK_ADDR)
		return -EINVAL;
	if (len && copy_to_user(uaddr, kaddr, len))
		return -EFAULT;
	return put_user(klen, ulen);
}

// The system calls ---------------------------------------------------------------------

long sys_socket(int family, int type, int protocol)
{
	int flags = type & ~SOCK_TYPE_MASK;
	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	type &= SOCK_TYPE_MASK;
	socket* so;
	int err = sock_create(family, type, protocol, &so);
	if (err < 0)
		return err;
	int fd = sock_map_fd(so, (flags & SOCK_CLOEXEC ? O_CLOEXEC : 0) | (flags & SOCK_NONBLOCK ? O_NONBLOCK : 0));
	if (fd < 0)
		sock_release(so);
	return fd;
}

long sys_socketpair(int family, int type, int protocol, user_ptr<int> usockvec)
{
	int flags = type & ~SOCK_TYPE_MASK;
	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	type &= SOCK_TYPE_MASK;
	int fflags = (flags & SOCK_CLOEXEC ? O_CLOEXEC : 0) | (flags & SOCK_NONBLOCK ? O_NONBLOCK : 0);
	socket* sock1;
	socket* sock2;
	int err = sock_create(family, type, protocol, &sock1);
	if (err < 0)
		return err;
	err = sock_create(family, type, protocol, &sock2);
	if (err < 0) {
		sock_release(sock1);
		return err;
	}
	err = sock1->ops->socketpair(sock1, sock2);
	if (err < 0) {
		sock_release(sock2);
		sock_release(sock1);
		return err;
	}
	int fd1 = alloc_fd(0, fflags & O_CLOEXEC);
	if (fd1 < 0) {
		sock_release(sock2);
		sock_release(sock1);
		return fd1;
	}
	int fd2 = alloc_fd(0, fflags & O_CLOEXEC);
	if (fd2 < 0) {
		put_unused_fd(fd1);
		sock_release(sock2);
		sock_release(sock1);
		return fd2;
	}
	file* f1 = sock_attach_fd(sock1, fflags & O_NONBLOCK);
	if (IS_ERR(f1)) {
		put_unused_fd(fd2);
		put_unused_fd(fd1);
		sock_release(sock2);
		sock_release(sock1);
		return PTR_ERR(f1);
	}
	file* f2 = sock_attach_fd(sock2, fflags & O_NONBLOCK);
	if (IS_ERR(f2)) {
		put_unused_fd(fd2);
		put_unused_fd(fd1);
		fput(f1);               // releases sock1 through the file
		sock_release(sock2);
		return PTR_ERR(f2);
	}
	fd_install(fd1, f1);
	fd_install(fd2, f2);
	int fds[2] = { fd1, fd2 };
	if (copy_to_user(usockvec, fds, sizeof(fds))) {
		(void)sys_close(fd1);
		(void)sys_close(fd2);
		return -EFAULT;
	}
	return 0;
}

long sys_bind(int fd, user_ptr<void> umyaddr, int addrlen)
{
	socket_ref s(fd);
	if (!s.get())
		return s.error();
	sockaddr_storage_k address;
	int err = move_addr_to_kernel(umyaddr, addrlen, &address);
	if (err)
		return err;
	err = sec()->socket_may_bind(s.get(), reinterpret_cast<sockaddr*>(&address), addrlen);
	if (err)
		return err;
	return s.get()->ops->bind(s.get(), &address, addrlen);
}

long sys_listen(int fd, int backlog)
{
	socket_ref s(fd);
	if (!s.get())
		return s.error();
	int somaxconn = current_net()->core.sysctl_somaxconn;
	if (static_cast<unsigned>(backlog) > static_cast<unsigned>(somaxconn))
		backlog = somaxconn;
	int err = sec()->socket_may_listen(s.get(), backlog);
	if (err)
		return err;
	return s.get()->ops->listen(s.get(), backlog);
}

long sys_accept4(int fd, user_ptr<void> upeer, user_ptr<int> upeer_len, int flags)
{
	if (flags & ~(SOCK_CLOEXEC | SOCK_NONBLOCK))
		return -EINVAL;
	socket_ref s(fd);
	socket* so = s.get();
	if (!so)
		return s.error();
	socket* newsock = sock_alloc();
	if (!newsock)
		return -ENFILE;
	newsock->type = so->type;
	newsock->ops = so->ops;
	int newfd = alloc_fd(0, flags & SOCK_CLOEXEC ? O_CLOEXEC : 0);
	if (newfd < 0) {
		sock_release(newsock);
		return newfd;
	}
	file* nf = sock_attach_fd(newsock, flags & SOCK_NONBLOCK ? O_NONBLOCK : 0);
	if (IS_ERR(nf)) {
		put_unused_fd(newfd);
		sock_release(newsock);
		return PTR_ERR(nf);
	}
	int err = sec()->socket_may_accept(so, newsock);
	if (!err)
		err = so->ops->accept(so, newsock, s.filp()->f_flags);
	if (!err && upeer) {
		sockaddr_storage_k address;
		int len;
		if (newsock->ops->getname(newsock, &address, &len, 2) < 0)
			err = -ECONNABORTED;
		else
			err = sock_copy_addr_to_user(&address, len, upeer, upeer_len);
	}
	if (err) {
		fput(nf);
		put_unused_fd(newfd);
		return err;
	}
	fd_install(newfd, nf);
	sec()->socket_note_accept(so, newsock);
	return newfd;
}

long sys_connect(int fd, user_ptr<void> uservaddr, int addrlen)
{
	socket_ref s(fd);
	if (!s.get())
		return s.error();
	sockaddr_storage_k address;
	int err = move_addr_to_kernel(uservaddr, addrlen, &address);
	if (err)
		return err;
	err = sec()->socket_may_connect(s.get(), reinterpret_cast<sockaddr*>(&address), addrlen);
	if (err)
		return err;
	return s.get()->ops->connect(s.get(), &address, addrlen, s.filp()->f_flags);
}

namespace {

long sock_name_call(int fd, user_ptr<void> usockaddr, user_ptr<int> usockaddr_len, int peer)
{
	socket_ref s(fd);
	if (!s.get())
		return s.error();
	int err = peer ? sec()->socket_may_getpeername(s.get()) : sec()->socket_may_getsockname(s.get());
	if (err)
		return err;
	sockaddr_storage_k address;
	int len;
	err = s.get()->ops->getname(s.get(), &address, &len, peer);
	if (err)
		return err;
	return sock_copy_addr_to_user(&address, len, usockaddr, usockaddr_len);
}

} // namespace

long sys_getsockname(int fd, user_ptr<void> usockaddr, user_ptr<int> usockaddr_len)
{
	return sock_name_call(fd, usockaddr, usockaddr_len, 0);
}

long sys_getpeername(int fd, user_ptr<void> usockaddr, user_ptr<int> usockaddr_len)
{
	return sock_name_call(fd, usockaddr, usockaddr_len, 1);
}

long sys_sendto(int fd, user_ptr<void> buff, size_t len, unsigned flags, user_ptr<void> addr, int addr_len)
{
	socket_ref s(fd);
	if (!s.get())
		return s.error();
	iovec iov = { buff, len };
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	sockaddr_storage_k address;
	if (addr) {
		int err = move_addr_to_kernel(addr, addr_len, &address);
		if (err < 0)
			return err;
		msg.msg_name = &address;
		msg.msg_namelen = addr_len;
	}
	if (s.filp()->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	msg.msg_flags = flags;
	return sock_sendmsg(s.get(), &msg, len);
}

long sys_recvfrom(int fd, user_ptr<void> ubuf, size_t size, unsigned flags, user_ptr<void> addr,
	user_ptr<int> addr_len)
{
	socket_ref s(fd);
	if (!s.get())
		return s.error();
	iovec iov = { ubuf, size };
	sockaddr_storage_k address;
	msghdr msg = {};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_name = &address;
	msg.msg_namelen = sizeof(address);
	if (s.filp()->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	int err = sock_recvmsg(s.get(), &msg, size, flags);
	if (err >= 0 && addr) {
		int err2 = sock_copy_addr_to_user(&address, msg.msg_namelen, addr, addr_len);
		if (err2 < 0)
			err = err2;
	}
	return err;
}

long sys_setsockopt(int fd, int level, int optname, user_ptr<char> optval, int optlen)
{
	if (optlen < 0)
		return -EINVAL;
	socket_ref s(fd);
	if (!s.get())
		return s.error();
	int err = sec()->socket_may_setsockopt(s.get(), level, optname);
	if (err)
		return err;
	if (level == SOL_SOCKET)
		return sock_setsockopt(s.get(), level, optname, optval, optlen);
	return s.get()->ops->setsockopt(s.get(), level, optname, optval, optlen);
}

long sys_getsockopt(int fd, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
	socket_ref s(fd);
	if (!s.get())
		return s.error();
	int err = sec()->socket_may_getsockopt(s.get(), level, optname);
	if (err)
		return err;
	if (level == SOL_SOCKET)
		return sock_getsockopt(s.get(), level, optname, optval, optlen);
	return s.get()->ops->getsockopt(s.get(), level, optname, optval, optlen);
}

long sys_shutdown(int fd, int how)
{
	socket_ref s(fd);
	if (!s.get())
		return s.error();
	int err = sec()->socket_may_shutdown(s.get(), how);
	if (err)
		return err;
	return s.get()->ops->shutdown(s.get(), how);
}

namespace {

// The vector and control buffers of one message call: on the stack when
// small, else option memory of the so.
struct msg_buffers {
	sock* sk;
	iovec iovstack[UIO_FASTIOV];
	iovec* iov = iovstack;
	int iov_bytes = 0;
	alignas(4) unsigned char ctl[32];
	unsigned char* ctl_buf = ctl;
	int ctl_bytes = 0;
	explicit msg_buffers(sock* s) : sk(s) {}
	~msg_buffers()
	{
		if (iov != iovstack)
			sock_kfree_s(sk, iov, iov_bytes);
		if (ctl_buf != ctl)
			sock_kfree_s(sk, ctl_buf, ctl_bytes);
	}
	[[nodiscard]] int vector(size_t count)
	{
		if (count > static_cast<size_t>(UIO_MAXIOV))
			return -EMSGSIZE;
		if (count > static_cast<size_t>(UIO_FASTIOV)) {
			iov_bytes = static_cast<int>(count * sizeof(iovec));
			iov = static_cast<iovec*>(sock_kmalloc(sk, iov_bytes, GFP_KERNEL));
			if (!iov) {
				iov = iovstack;
				return -ENOMEM;
			}
		}
		return 0;
	}
	// The caller's message record copied in, its vector checked and copied
	// (the name moved to addr); the user's own name pointer is kept in
	// *user_name for the reply.  The total length, or an error.
	[[nodiscard]] int load(user_ptr<msghdr> umsg, msghdr* msg, sockaddr_storage_k* addr, int mode,
		user_ptr<void>* user_name = nullptr)
	{
		if (copy_in(msg, umsg))
			return -EFAULT;
		int err = vector(msg->msg_iovlen);
		if (err)
			return err;
		if (user_name)
			*user_name = user_ptr<void>(msg->msg_name);
		return verify_msg_iovec(msg, iov, addr, mode);
	}
};

} // namespace

long sys_sendmsg(int fd, user_ptr<msghdr> umsg, unsigned flags)
{
	socket_ref s(fd);
	socket* so = s.get();
	if (!so)
		return s.error();
	msghdr msg;
	msg_buffers b(so->sk);
	sockaddr_storage_k address;
	int err = b.load(umsg, &msg, &address, VERIFY_READ);
	if (err < 0)
		return err;
	int total_len = err;
	if (static_cast<int>(msg.msg_controllen) < 0)
		return -ENOBUFS;
	if (msg.msg_controllen) {
		int ctl_len = static_cast<int>(msg.msg_controllen);
		if (ctl_len > static_cast<int>(sizeof(b.ctl))) {
			b.ctl_buf = static_cast<unsigned char*>(sock_kmalloc(so->sk, ctl_len, GFP_KERNEL));
			if (!b.ctl_buf) {
				b.ctl_buf = b.ctl;
				return -ENOMEM;
			}
			b.ctl_bytes = ctl_len;
		}
		if (copy_from_user(b.ctl_buf, msg.msg_control, ctl_len))
			return -EFAULT;
		msg.msg_control_copy = b.ctl_buf;
	}
	msg.msg_flags = flags;
	if (s.filp()->f_flags & O_NONBLOCK)
		msg.msg_flags |= MSG_DONTWAIT;
	return sock_sendmsg(so, &msg, total_len);
}

long sys_recvmsg(int fd, user_ptr<msghdr> umsg, unsigned flags)
{
	socket_ref s(fd);
	socket* so = s.get();
	if (!so)
		return s.error();
	msghdr msg;
	msg_buffers b(so->sk);
	sockaddr_storage_k addr;
	user_ptr<void> uaddr;
	int err = b.load(umsg, &msg, &addr, VERIFY_WRITE, &uaddr);
	if (err < 0)
		return err;
	user_ptr<int> uaddr_len = umsg.field(&msghdr::msg_namelen);
	int total_len = err;
	user_ptr<char> cmsg_start = msg.msg_control.cast<char>();
	msg.msg_flags = flags & MSG_CMSG_CLOEXEC;
	if (s.filp()->f_flags & O_NONBLOCK)
		flags |= MSG_DONTWAIT;
	err = sock_recvmsg(so, &msg, total_len, flags);
	if (err < 0)
		return err;
	int len = err;
	if (uaddr) {
		err = sock_copy_addr_to_user(&addr, msg.msg_namelen, uaddr, uaddr_len);
		if (err < 0)
			return err;
	}
	if (put_user(msg.msg_flags, umsg.field(&msghdr::msg_flags)))
		return -EFAULT;
	size_t ctl_used = msg.msg_control.cast<char>() - cmsg_start;
	if (put_user(ctl_used, umsg.field(&msghdr::msg_controllen)))
		return -EFAULT;
	return len;
}

namespace {

// Argument bytes of each sub-call.
constexpr unsigned char socketcall_nargs[19] = { 0, 12, 12, 12, 8, 12, 12, 12, 16, 16, 16, 24, 24, 8, 20, 20,
	12, 12, 16 };

} // namespace

long sys_socketcall(int call, user_ptr<unsigned long> args)
{
	if (call < 1 || call > 18)
		return -EINVAL;
	unsigned long a[6];
	if (copy_from_user(a, args, socketcall_nargs[call]))
		return -EFAULT;
	auto vp = [&](int i) { return user_ptr<void>::from_addr(a[i]); };
	auto ip = [&](int i) { return user_ptr<int>::from_addr(a[i]); };
	int a0 = static_cast<int>(a[0]);
	int a1 = static_cast<int>(a[1]);
	switch (call) {
	case 1:
		return sys_socket(a0, a1, static_cast<int>(a[2]));
	case 2:
		return sys_bind(a0, vp(1), static_cast<int>(a[2]));
	case 3:
		return sys_connect(a0, vp(1), static_cast<int>(a[2]));
	case 4:
		return sys_listen(a0, a1);
	case 5:
		return sys_accept4(a0, vp(1), ip(2), 0);
	case 6:
		return sys_getsockname(a0, vp(1), ip(2));
	case 7:
		return sys_getpeername(a0, vp(1), ip(2));
	case 8:
		return sys_socketpair(a0, a1, static_cast<int>(a[2]), ip(3));
	case 9:
		return sys_sendto(a0, vp(1), a[2], a[3], nullptr, 0);
	case 10:
		return sys_recvfrom(a0, vp(1), a[2], a[3], nullptr, nullptr);
	case 11:
		return sys_sendto(a0, vp(1), a[2], a[3], vp(4), static_cast<int>(a[5]));
	case 12:
		return sys_recvfrom(a0, vp(1), a[2], a[3], vp(4), ip(5));
	case 13:
		return sys_shutdown(a0, a1);
	case 14:
		return sys_setsockopt(a0, a1, static_cast<int>(a[2]), user_ptr<char>::from_addr(a[3]), static_cast<int>(a[4]));
	case 15:
		return sys_getsockopt(a0, a1, static_cast<int>(a[2]), user_ptr<char>::from_addr(a[3]), ip(4));
	case 16:
		return sys_sendmsg(a0, user_ptr<msghdr>::from_addr(a[1]), a[2]);
	case 17:
		return sys_recvmsg(a0, user_ptr<msghdr>::from_addr(a[1]), a[2]);
	case 18:
		return sys_accept4(a0, vp(1), ip(2), static_cast<int>(a[3]));
	}
	return -EINVAL;
}

// Kernel users -------------------------------------------------------------------------------

int kernel_sendmsg(socket* so, msghdr* msg, iovec* vec, size_t num, size_t size)
{
	addr_limit_guard g(KERNEL_DS);
	msg->msg_iov = vec;
	msg->msg_iovlen = num;
	return sock_sendmsg(so, msg, size);
}

int kernel_recvmsg(socket* so, msghdr* msg, iovec* vec, size_t num, size_t size, int flags)
{
	addr_limit_guard g(KERNEL_DS);
	msg->msg_iov = vec;
	msg->msg_iovlen = num;
	return sock_recvmsg(so, msg, size, flags);
}

int kernel_bind(socket* so, void* addr, int addrlen) { return so->ops->bind(so, addr, addrlen); }
int kernel_listen(socket* so, int backlog) { return so->ops->listen(so, backlog); }

int kernel_accept(socket* so, socket** newsock, int flags)
{
	sock* sk = so->sk;
	int err = sock_create_lite(sk->sk_family, sk->sk_type, sk->sk_protocol, newsock);
	if (err < 0)
		return err;
	err = so->ops->accept(so, *newsock, flags);
	if (err < 0) {
		sock_release(*newsock);
		*newsock = nullptr;
		return err;
	}
	(*newsock)->ops = so->ops;
	return err;
}

int kernel_connect(socket* so, void* addr, int addrlen, int flags)
{
	return so->ops->connect(so, addr, addrlen, flags);
}

int kernel_getsockname(socket* so, void* addr, int* addrlen) { return so->ops->getname(so, addr, addrlen, 0); }
int kernel_getpeername(socket* so, void* addr, int* addrlen) { return so->ops->getname(so, addr, addrlen, 1); }
int kernel_sock_shutdown(socket* so, int how) { return so->ops->shutdown(so, how); }

int kernel_sendpage(socket* so, page* pg, int offset, size_t size, int flags)
{
	if (so->ops->sendpage)
		return so->ops->sendpage(so, pg, offset, size, flags);
	return sock_no_sendpage(so, pg, offset, size, flags);
}

int kernel_setsockopt(socket* so, int level, int optname, char* optval, int optlen)
{
	// The caller's buffer is kernel memory: the copies take it under the
	// kernel's limit.
	addr_limit_guard g(KERNEL_DS);
	if (level == SOL_SOCKET)
		return sock_setsockopt(so, level, optname, user_ptr(optval), optlen);
	return so->ops->setsockopt(so, level, optname, user_ptr(optval), optlen);
}

int kernel_getsockopt(socket* so, int level, int optname, char* optval, int* optlen)
{
	addr_limit_guard g(KERNEL_DS);
	if (level == SOL_SOCKET)
		return sock_getsockopt(so, level, optname, user_ptr(optval), user_ptr(optlen));
	return so->ops->getsockopt(so, level, optname, user_ptr(optval), user_ptr(optlen));
}

int kernel_sock_ioctl(socket* so, int cmd, unsigned long arg)
{
	addr_limit_guard g(KERNEL_DS);
	return so->ops->ioctl(so, cmd, arg);
}

// Defaults for socket_ops slots ----------------------------------------------------------

int sock_no_bind(socket*, void*, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket*, void*, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket*, socket*) { return -EOPNOTSUPP; }
int sock_no_accept(socket*, socket*, int) { return -EOPNOTSUPP; }
int sock_no_getname(socket*, void*, int*, int) { return -EOPNOTSUPP; }
unsigned sock_no_poll(file*, socket*, poll_hook*) { return 0; }
int sock_no_ioctl(socket*, unsigned, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket*, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket*, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(socket*, int, int, user_ptr<char>, int) { return -EOPNOTSUPP; }
int sock_no_getsockopt(socket*, int, int, user_ptr<char>, user_ptr<int>) { return -EOPNOTSUPP; }
int sock_no_sendmsg(kiocb*, socket*, msghdr*, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(kiocb*, socket*, msghdr*, size_t, int) { return -EOPNOTSUPP; }
int sock_no_mmap(file*, socket*, vm_area_struct*) { return -ENODEV; }

ssize_t sock_no_sendpage(socket* so, page* pg, int offset, size_t size, int flags)
{
	msghdr msg = {};
	msg.msg_flags = flags;
	char* kaddr = static_cast<char*>(kmap(pg));
	iovec iov = kernel_iovec(kaddr + offset, size);
	int res = kernel_sendmsg(so, &msg, &iov, 1, size);
	kunmap(pg);
	return res;
}

int sock_common_setsockopt(socket* so, int level, int optname, user_ptr<char> optval, int optlen)
{
	sock* sk = so->sk;
	return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_getsockopt(socket* so, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
	sock* sk = so->sk;
	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(kiocb* iocb, socket* so, msghdr* msg, size_t size, int flags)
{
	sock* sk = so->sk;
	int addr_len = 0;
	int err = sk->sk_prot->recvmsg(iocb, sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

// Start-up ------------------------------------------------------------------------------------

namespace {

int __init sock_init()
{
	skb_init();
	sock_inode_cachep = kmem_cache_create("sock_inode_cache", sizeof(socket_alloc), 0,
		SLAB_HW_ALIGN | SLAB_RECLAIM_COUNTED | SLAB_SPREAD_HINT | SLAB_PANIC_IF_FAILED, init_once);
	int err = register_filesystem(&sock_fs_type);
	if (err)
		return err;
	vfsmount* m = kern_mount_data(&sock_fs_type, nullptr);
	if (IS_ERR(m)) {
		(void)unregister_filesystem(&sock_fs_type);
		return PTR_ERR(m);
	}
	sock_mnt = m;
	return 0;
}

} // namespace

core_initcall(sock_init);
