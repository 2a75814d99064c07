// /dev/autofs: the root ioctls of an autofs mount for a daemon that cannot
// open the mount point by path (a restarted daemon whose mounts are
// covered), plus opening a mount by device, re-attaching a pipe and asking
// who requested a mount.
#include <zuvex/capability.h>
#include <zuvex/cdev.h>
#include <zuvex/kernel.h>
#include <zuvex/miscdevice.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "autofs_i.h"

namespace {

using handler = int (*)(file*, autofs_sbi*, autofs_dev_ioctl*);

// A path split into its parent, walked, and the last component.
struct parent_and_name {
	path parent{};
	// last.name points into copy, so the name is valid only while this object lives.
	hashed_name last{};
	char* copy = nullptr;
	~parent_and_name()
	{
		// parent stays empty when the split failed before or in the path walk, so only a parent
		// that was really walked is released.
		if (parent.dentry)
			path_put(&parent);
		kfree(copy);
	}
};

// Cuts trailing slashes, then splits at the last one: "/mnt/a/" gives the parent "/mnt" and the
// name "a". For "/" the trimming stops at one character, the name comes out empty and the result
// is -ENOENT. After a failure the destructor of *out frees whatever was already filled in.
int split_lookup(const char* p, parent_and_name* out)
{
	size_t n = strlen(p);
	out->copy = static_cast<char*>(kmalloc(n + 2, GFP_KERNEL));
	if (!out->copy)
		return -ENOMEM;
	memcpy(out->copy, p, n + 1);
	while (n > 1 && out->copy[n - 1] == '/')
		out->copy[--n] = '\0';
	char* slash = strrchr(out->copy, '/');
	if (!slash)
		return -EINVAL;
	char* name = slash + 1;
	if (!*name)
		return -ENOENT;
	u32 len = static_cast<u32>(strlen(name));
	const char* parent = out->copy;
	// For "/a" the slash found is the root itself; cutting there would leave an empty parent path,
	// so "/" stands in for it.
	char root[2] = "/";
	if (slash == out->copy)
		parent = root;
	else
		*slash = '\0';
	if (int err = kern_path(parent, LOOKUP_FOLLOW | LOOKUP_DIRECTORY, &out->parent))
		return err;
	out->last = { name, len, full_name_hash(name, len) };
	return 0;
}

// Moves *p (the dentry named last under the parent, on the parent's
// mount) down the mounts stacked on it to the first one that match()
// accepts.  0 with *p holding references, or -ENOENT.
template <typename Match>
int stack_find(parent_and_name* pn, path* p, Match match)
{
	dentry* d = d_lookup(pn->parent.dentry, &pn->last);
	if (!d)
		return -ENOENT;
	// p takes over the reference from d_lookup and adds one on the mount, so the path_put below
	// releases whichever level the walk has reached.
	p->mnt = mntget(pn->parent.mnt);
	p->dentry = d;
	// The starting dentry is never offered to match(), only the roots of mounts stacked on it; a
	// name with nothing mounted on it therefore ends in -ENOENT.
	while (d_mountpoint(p->dentry) && follow_down(&p->mnt, &p->dentry)) {
		if (!p->dentry->d_inode)
			break;
		if (match(p->mnt->mnt_sb))
			return 0;
	}
	path_put(p);
	p->mnt = nullptr;
	p->dentry = nullptr;
	return -ENOENT;
}

// Several autofs mounts may be stacked on one name, so the device number decides which of them is
// meant.
int autofs_control_find_mount(parent_and_name* pn, path* p, u32 devid)
{
	return stack_find(pn, p, [devid](superblock* sb) {
		return new_encode_dev(sb->s_dev) == devid && sb->s_magic == AUTOFS_SUPER_MAGIC;
	});
}

int autofs_control_version(file*, autofs_sbi*, autofs_dev_ioctl*) { return 0; }

int autofs_control_protover(file*, autofs_sbi* sbi, autofs_dev_ioctl* r)
{
	r->arg1 = static_cast<u32>(sbi->version);
	return 0;
}

int autofs_control_protosubver(file*, autofs_sbi* sbi, autofs_dev_ioctl* r)
{
	r->arg1 = static_cast<u32>(sbi->sub_version);
	return 0;
}

// The descriptor is reserved before the path is walked, so that once the file is open nothing is
// left that can fail before fd_install. Each failure after the reservation falls through to
// put_unused_fd.
int autofs_control_openmount(file*, autofs_sbi*, autofs_dev_ioctl* r)
{
	u32 devid = r->arg1;
	r->ioctlfd = -1;
	if (!devid)
		return -EINVAL;
	int fd = alloc_fd(0, O_CLOEXEC);
	if (fd < 0)
		return fd;
	parent_and_name pn;
	int err = split_lookup(r->path, &pn);
	path p{};
	if (!err)
		err = autofs_control_find_mount(&pn, &p, devid);
	if (!err) {
		// dentry_open is handed references of its own; those taken by the lookup are dropped right
		// after, whether or not the open succeeded.
		file* f = dentry_open(dget(p.dentry), mntget(p.mnt), O_RDONLY);
		path_put(&p);
		if (IS_ERR(f)) {
			err = static_cast<int>(PTR_ERR(f));
		} else {
			fd_install(static_cast<unsigned>(fd), f);
			r->ioctlfd = fd;
			return 0;
		}
	}
	put_unused_fd(static_cast<unsigned>(fd));
	return err;
}

int autofs_control_closemount(file*, autofs_sbi*, autofs_dev_ioctl* r)
{
	return static_cast<int>(sys_close(static_cast<unsigned>(r->ioctlfd)));
}

int autofs_control_ready(file*, autofs_sbi* sbi, autofs_dev_ioctl* r)
{
	return autofs_request_release(sbi, r->arg1, 0);
}

// arg1 is the token of the request and arg2 the negative error for its waiters. A zero there would
// read as success, so -ENOENT replaces it.
int autofs_control_fail(file*, autofs_sbi* sbi, autofs_dev_ioctl* r)
{
	int status = static_cast<int>(r->arg2);
	return autofs_request_release(sbi, r->arg1, status ? status : -ENOENT);
}

int autofs_control_setpipefd(file*, autofs_sbi* sbi, autofs_dev_ioctl* r)
{
	int pipefd = static_cast<int>(r->arg1);
	if (pipefd == -1)
		return -EINVAL;
	// Held from the catatonic test to the last assignment, so two daemons cannot both attach a
	// pipe to the same mount.
	mutex_guard g(&sbi->wq_mutex);
	if (!sbi->catatonic)
		return -EBUSY;
	file* pipe = nullptr;
	if (autofs_pipe_take(pipefd, &pipe))
		return -EPIPE;
	// The caller's process group becomes the daemon's. catatonic is cleared last, when the pipe
	// and the group are already in place.
	sbi->oz_pgrp = current->signal->pgrp_nr;
	sbi->pipefd = pipefd;
	sbi->pipe = pipe;
	sbi->catatonic = 0;
	return 0;
}

int autofs_control_catatonic(file*, autofs_sbi* sbi, autofs_dev_ioctl*)
{
	autofs_catatonic_enter(sbi);
	return 0;
}

// Exchanges the timeout: the new one comes in as two 32-bit halves, the old one goes out in arg1.
// Both halves must be read before arg1 is overwritten, and the old timeout before the new one is
// stored.
int autofs_control_timeout(file*, autofs_sbi* sbi, autofs_dev_ioctl* r)
{
	// The high half is widened before the shift: arg1 = 1 and arg2 = 1 give 4294967297 seconds.
	u64 seconds = r->arg1 | static_cast<u64>(r->arg2) << 32;
	r->arg1 = static_cast<u32>(autofs_timeout_seconds(sbi));
	r->arg2 = 0;
	sbi->exp_timeout = autofs_timeout_from_seconds(seconds);
	return 0;
}

int autofs_control_requester(file*, autofs_sbi* sbi, autofs_dev_ioctl* r)
{
	if (r->size <= sizeof(*r))
		return -EINVAL;
	// These values remain, with a result of 0, when the mount is found but its dentry carries no
	// entry information.
	r->arg1 = r->arg2 = ~0u;
	parent_and_name pn;
	path p{};
	int err = split_lookup(r->path, &pn);
	if (!err)
		err = autofs_control_find_mount(&pn, &p, new_encode_dev(sbi->sb->s_dev));
	if (err)
		return err;
	if (autofs_entry_info* ino = autofs_entry_of(p.dentry)) {
		(void)autofs_expire_wait(p.dentry);
		r->arg1 = ino->uid;
		r->arg2 = ino->gid;
	}
	path_put(&p);
	return 0;
}

// Handles one dentry per call. -EAGAIN tells the daemon that nothing could be picked.
int autofs_control_expire(file* f, autofs_sbi* sbi, autofs_dev_ioctl* r)
{
	int how = static_cast<int>(r->arg1);
	superblock* sb = sbi->sb;
	dentry* d = (sbi->type & (AUTOFS_TYPE_DIRECT | AUTOFS_TYPE_OFFSET))
		? autofs_expire_direct_pick(sb, f->f_path.mnt, sbi, how)
		: autofs_expire_indirect_pick(sb, f->f_path.mnt, sbi, how);
	if (!d)
		return -EAGAIN;
	return autofs_expire_picked(sbi, d);
}

int autofs_control_askumount(file* f, autofs_sbi*, autofs_dev_ioctl* r)
{
	r->arg1 = autofs_may_umount(f->f_path.mnt) ? 1 : 0;
	return 0;
}

bool is_mount_root(const path* p) { return p->dentry->d_inode && p->dentry == p->mnt->mnt_root; }

// Without a descriptor, arg1 selects the search: 0 walks the path on any filesystem, otherwise it
// is a mask of autofs mount types to find. With a descriptor, the path is searched for the mount
// of that descriptor's device. The yes or no is the return value, 1 or 0; arg1 and arg2 carry a
// device number and a filesystem magic.
int autofs_control_ismountpoint(file* f, autofs_sbi* sbi, autofs_dev_ioctl* r)
{
	if (r->size <= sizeof(*r))
		return -EINVAL;
	// arg1 is both input and output, so the mask is saved before the clearing.
	unsigned wanted = r->arg1;
	r->arg1 = r->arg2 = 0;
	path p{};
	// run_command passes a null sbi along with a null file, so that case must not get past this
	// branch.
	if (!f || r->ioctlfd == -1) {
		if (!wanted) {
			if (int err = kern_path(r->path, LOOKUP_FOLLOW, &p))
				return err;
		} else {
			parent_and_name pn;
			int err = split_lookup(r->path, &pn);
			if (!err) {
				err = stack_find(&pn, &p, [wanted](superblock* sb) {
					return sb->s_magic == AUTOFS_SUPER_MAGIC && (autofs_sbi_of(sb)->type & wanted);
				});
			}
			if (err)
				return err;
		}
		int result = 0;
		r->arg1 = new_encode_dev(p.dentry->d_sb->s_dev);
		if (is_mount_root(&p)) {
			result = 1;
			r->arg2 = static_cast<u32>(p.dentry->d_sb->s_magic);
		}
		path_put(&p);
		return result;
	}
	parent_and_name pn;
	u32 devid = new_encode_dev(sbi->sb->s_dev);
	int err = split_lookup(r->path, &pn);
	if (!err)
		err = autofs_control_find_mount(&pn, &p, devid);
	if (err)
		return err;
	r->arg1 = devid;
	// Asked before follow_down, which moves p onto the covering mount.
	int result = have_submounts(p.dentry) ? 1 : 0;
	if (d_mountpoint(p.dentry) && follow_down(&p.mnt, &p.dentry))
		r->arg2 = static_cast<u32>(p.dentry->d_sb->s_magic);
	path_put(&p);
	return result;
}

// Indexed by command number minus AUTOFS_DEV_IOCTL_VERSION_CMD, so the order must follow the
// command numbers.
const handler handlers[] = {
	autofs_control_version,
	autofs_control_protover,
	autofs_control_protosubver,
	autofs_control_openmount,
	autofs_control_closemount,
	autofs_control_ready,
	autofs_control_fail,
	autofs_control_setpipefd,
	autofs_control_catatonic,
	autofs_control_timeout,
	autofs_control_requester,
	autofs_control_expire,
	autofs_control_askumount,
	autofs_control_ismountpoint,
};
// Catches a missing or extra entry, but not two that are swapped.
static_assert(sizeof(handlers) / sizeof(handlers[0]) == 14);

// The record's version and path; -EINVAL with the logs when malformed.
int validate(unsigned cmd, autofs_dev_ioctl* r)
{
	if (r->ver_major != AUTOFS_DEV_IOCTL_VERSION_MAJOR || r->ver_minor > AUTOFS_DEV_IOCTL_VERSION_MINOR) {
		printk("<4>pid %d: %s: ioctl control interface version mismatch: kernel(%u.%u), user(%u.%u), cmd(%d)\n",
			current->pid_nr, "check_dev_ioctl_version", AUTOFS_DEV_IOCTL_VERSION_MAJOR,
			AUTOFS_DEV_IOCTL_VERSION_MINOR, r->ver_major, r->ver_minor, cmd & 0xff);
		printk("<4>pid %d: %s: invalid device control module version supplied for cmd(0x%08x)\n",
			current->pid_nr, "validate_dev_ioctl", cmd);
		return -EINVAL;
	}
	if (r->size > sizeof(*r)) {
		size_t plen = r->size - sizeof(*r);
		// The terminator is looked for within the record's own size first; only then can strchr,
		// and later strlen in the handlers, stop inside the buffer.
		if (!memchr(r->path, '\0', plen)) {
			printk("<4>pid %d: %s: path string terminator missing for cmd(0x%08x)\n", current->pid_nr,
				"validate_dev_ioctl", cmd);
			return -EINVAL;
		}
		if (!strchr(r->path, '/')) {
			printk("<4>pid %d: %s: invalid path supplied for cmd(0x%08x)\n", current->pid_nr,
				"validate_dev_ioctl", cmd);
			return -EINVAL;
		}
	}
	return 0;
}

// The limit of a record: a head and a path.
constexpr u32 AUTOFS_DEV_IOCTL_MAX = sizeof(autofs_dev_ioctl) + PATH_MAX;

long run_command(unsigned cmd, autofs_dev_ioctl* r)
{
	unsigned nr = cmd & 0xff;
	// The dispatcher writes the kernel's version into the record after each success, so this
	// command needs nothing more.
	if (nr == AUTOFS_DEV_IOCTL_VERSION_CMD)
		return 0;
	unsigned idx = nr - AUTOFS_DEV_IOCTL_VERSION_CMD;
	if (idx >= sizeof(handlers) / sizeof(handlers[0])) {
		printk("<4>pid %d: %s: unknown command 0x%08x\n", current->pid_nr, "_autofs_dev_ioctl", cmd);
		return -ENOTTY;
	}
	handler fn = handlers[idx];
	// Opening has no descriptor yet and closing works on the number itself, so both run without a
	// file or mount.
	if (nr == AUTOFS_DEV_IOCTL_OPENMOUNT_CMD || nr == AUTOFS_DEV_IOCTL_CLOSEMOUNT_CMD)
		return fn(nullptr, nullptr, r);
	file* f = r->ioctlfd >= 0 ? fget(static_cast<unsigned>(r->ioctlfd)) : nullptr;
	if (!f) {
		if (nr != AUTOFS_DEV_IOCTL_ISMOUNTPOINT_CMD)
			return -EBADF;
		return fn(nullptr, nullptr, r);
	}
	// Keeps the file, and with it the mount the handler works on, until the handler has returned.
	file_ref hold = file_ref::adopt(f);
	if (!f->f_op)
		return -ENOTTY;
	superblock* sb = f->f_path.dentry->d_sb;
	// s_fs_info may be read as an autofs_sbi only once the superblock is known to be autofs.
	autofs_sbi* sbi = sb->s_magic == AUTOFS_SUPER_MAGIC ? autofs_sbi_of(sb) : nullptr;
	if (!sbi || sbi->magic != AUTOFS_SBI_MAGIC)
		return -EINVAL;
	// Others may only detach the daemon.
	if (!autofs_oz_mode(sbi) && nr != AUTOFS_DEV_IOCTL_CATATONIC_CMD)
		return -EACCES;
	return fn(f, sbi, r);
}

long autofs_dev_ioctl_dispatch(file*, unsigned cmd, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	unsigned nr = cmd & 0xff;
	// The lower bound is tested first, so the subtraction cannot wrap.
	if (((cmd >> 8) & 0xff) != AUTOFS_IOC_TYPE || nr < AUTOFS_DEV_IOCTL_VERSION_CMD ||
		nr - AUTOFS_DEV_IOCTL_VERSION_CMD >= AUTOFS_DEV_IOCTL_CMD_RANGE)
		return -ENOTTY;
	auto user = user_ptr<void>::from_addr(arg);
	autofs_dev_ioctl head;
	if (copy_from_user(&head, user, sizeof(head)))
		return -EFAULT;
	// Bounds the size before it is used for the allocation and the second copy.
	if (head.size < sizeof(head) || head.size > AUTOFS_DEV_IOCTL_MAX)
		return -EINVAL;
	auto* r = static_cast<autofs_dev_ioctl*>(kmalloc(head.size, GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	long err = copy_from_user(r, user, head.size) ? -EFAULT : 0;
	// The copy must be the head that was checked.
	if (!err && r->size != head.size)
		err = -EINVAL;
	// Must follow the size comparison, since validate takes r->size as the extent of the buffer.
	if (!err)
		err = validate(cmd, r);
	if (!err)
		err = run_command(cmd, r);
	// Positive results count as success too, such as the 1 for a mount point. Only the head is
	// copied back, never the path, and after a failure the caller's record is left as it was.
	if (err >= 0) {
		r->ver_major = AUTOFS_DEV_IOCTL_VERSION_MAJOR;
		r->ver_minor = AUTOFS_DEV_IOCTL_VERSION_MINOR;
		if (copy_to_user(user, r, sizeof(*r)))
			err = -EFAULT;
	}
	kfree(r);
	return err;
}

const file_ops autofs_control_fops = {
	.ioctl_nolock = autofs_dev_ioctl_dispatch,
};

misc_device autofs_misc = { MISC_DYNAMIC_MINOR, "autofs", &autofs_control_fops, {}, nullptr, nullptr };

} // namespace

// A failed registration is logged and also returned, leaving the decision to the caller.
int autofs_dev_ioctl_init()
{
	int err = misc_register(&autofs_misc);
	if (err)
		printk("<3>pid %d: %s: misc_register failed for control device\n", current->pid_nr,
			"autofs_dev_ioctl_init");
	return err;
}

void autofs_control_exit() { (void)misc_deregister(&autofs_misc); }
