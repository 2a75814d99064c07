// rpc_pipefs through its files: mounted in a private namespace, the fixed
// directories and the filesystem's numbers; an RPC client's directory and
// its "info" text, kept readable by an open file while the client goes;
// pipes opened, read, written, polled and closed with the system calls,
// with every message handed back to its owner with the right outcome.
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/rpc_pipe_fs.h>
#include <zuvex/poll.h>
#include <zuvex/stat.h>
#include <zuvex/stat_user.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>
#include "private_ns.h"
#include "sunrpc_test.h"

namespace {

using namespace sunrpc_test;

inline const rpc_program_entry piped_program = { "rpctest", 0x20000099, 2, test_versions, &test_stats, "nfs" };

rpc_client* piped_client()
{
	sockaddr_in sin = loopback(4099);
	rpc_client_args args = {};
	args.protocol = IPPROTO_UDP;
	args.address = reinterpret_cast<sockaddr*>(&sin);
	args.addrsize = sizeof(sin);
	args.program = &piped_program;
	args.version = 1;
	args.authflavor = RPC_AUTH_NULL;
	args.flags = RPC_CLNT_CREATE_NOPING;
	return rpc_create(&args);
}

unsigned mode_of(const char* path)
{
	kstat st;
	return vfs_stat_at(AT_FDCWD, ktest_kbuf(path), &st, 0) == 0 ? st.mode : 0;
}

void test_mount_shows_the_service_directories(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/mnt"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/mnt", "rpc_pipefs", 0), 0);
	KT_EXPECT_EQ(t, mode_of("/mnt"), S_IFDIR | 0755u);
	static const char* const dirs[] = { "lockd", "mount", "nfs", "portmap", "statd", "nfsd4_cb" };
	for (const char* d : dirs) {
		char path[32];
		snprintf(path, sizeof(path), "/mnt/%s", d);
		if (mode_of(path) != (S_IFDIR | 0555u))
			ktest_fail(t, __FILE__, __LINE__, "%s: mode %o", path, mode_of(path));
	}
	statfs32 st = {};
	KT_EXPECT_EQ(t, sys_statfs(ktest_kbuf("/mnt"), ktest_kbuf(&st)), 0);
	KT_EXPECT_EQ(t, st.f_type, 0x67596969u);
	KT_EXPECT_EQ(t, st.f_bsize, 4096u);
	// Every mount is the same instance.
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/again"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/again", "rpc_pipefs", 0), 0);
	vfsmount* a = mt_mount_of("/mnt");
	vfsmount* b = mt_mount_of("/again");
	KT_EXPECT(t, a && b && a->mnt_sb == b->mnt_sb);
	mntput(a);
	mntput(b);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/again")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt")), 0);
}

void test_client_directory_and_info(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT(t, loopback_up());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/mnt"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("none", "/mnt", "rpc_pipefs", 0), 0);
	rpc_client* clnt = piped_client();
	KT_ASSERT(t, !IS_ERR(clnt));
	rpc_client* other = piped_client();
	KT_ASSERT(t, !IS_ERR(other));
	KT_EXPECT(t, strncmp(clnt->pathname, "nfs/clnt", 8) == 0);
	KT_EXPECT(t, strcmp(clnt->pathname, other->pathname) != 0);
	char dir[48], info[64];
	snprintf(dir, sizeof(dir), "/mnt/%s", clnt->pathname);
	snprintf(info, sizeof(info), "%s/info", dir);
	KT_EXPECT_EQ(t, mode_of(dir), S_IFDIR | 0555u);
	KT_EXPECT_EQ(t, mode_of(info), S_IFREG | 0400u);
	// A name in use is refused.
	dentry* d = rpc_mkdir(clnt->pathname, nullptr);
	KT_EXPECT(t, IS_ERR(d) && PTR_ERR(d) == -EEXIST);
	// A client whose next number's directory exists already skips it.
	unsigned num = 0;
	KT_EXPECT_EQ(t, sscanf(other->pathname, "nfs/clnt%x", &num), 1);
	char taken[RPC_PATHNAME_LEN];
	snprintf(taken, sizeof(taken), "nfs/clnt%x", num + 1);
	dentry* squatter = rpc_mkdir(taken, nullptr);
	KT_ASSERT(t, !IS_ERR(squatter));
	rpc_client* third = piped_client();
	KT_ASSERT(t, !IS_ERR(third));
	char want[RPC_PATHNAME_LEN];
	snprintf(want, sizeof(want), "nfs/clnt%x", num + 2);
	KT_EXPECT_STREQ(t, third->pathname, want);
	rpc_shutdown_client(third);
	KT_EXPECT_EQ(t, rpc_rmdir(squatter), 0);
	rpc_shutdown_client(other);
	long fd = sys_open(ktest_kbuf(info), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	// The open file holds the client: its text is still there after the
	// client's owner let it go, and the directory goes at the close.
	rpc_shutdown_client(clnt);
	char text[256] = {};
	long n = sys_read(static_cast<unsigned>(fd), ktest_kbuf(text), sizeof(text) - 1);
	KT_EXPECT(t, n > 0);
	KT_EXPECT(t, strcmp(text,
			     "RPC server: 127.0.0.1\n"
			     "service: rpctest (536871065) version 1\n"
			     "address: 127.0.0.1\n"
			     "protocol: udp\n"
			     "port: 4099\n") == 0);
	KT_EXPECT(t, mt_exists(dir));
	sys_close(static_cast<unsigned>(fd));
	KT_EXPECT(t, !mt_exists(dir));
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt")), 0);
}

// A pipe owner that records what happens to its messages.
struct pipe_owner {
	rpc_pipe_msg msgs[4];
	char data[4][16];
	int destroyed[4];
	int errs[4];
	char down[32];
	int opens, releases;
};
pipe_owner owner;

int index_of(rpc_pipe_msg* msg) { return static_cast<int>(msg - owner.msgs); }

ssize_t owner_upcall(file*, rpc_pipe_msg* msg, user_ptr<char> ubuf, size_t len)
{
	size_t left = msg->len - msg->copied;
	if (len > left)
		len = left;
	if (copy_to_user(ubuf, static_cast<char*>(msg->data) + msg->copied, len))
		return -EFAULT;
	msg->copied += len;
	return static_cast<ssize_t>(len);
}

ssize_t owner_downcall(file*, user_ptr<const char> ubuf, size_t len)
{
	if (len >= sizeof(owner.down))
		return -EINVAL;
	if (copy_from_user(owner.down, ubuf, len))
		return -EFAULT;
	owner.down[len] = 0;
	return static_cast<ssize_t>(len);
}

void owner_release(inode*) { owner.releases++; }
int owner_open(inode*)
{
	owner.opens++;
	return 0;
}
void owner_destroy(rpc_pipe_msg* msg)
{
	owner.destroyed[index_of(msg)]++;
	owner.errs[index_of(msg)] = msg->errno_;
}

const rpc_pipe_ops owner_ops = { owner_upcall, owner_downcall, owner_release, owner_open, owner_destroy };
const rpc_pipe_ops other_ops = { owner_upcall, owner_downcall, nullptr, nullptr, owner_destroy };

rpc_pipe_msg* fresh_msg(int i, const char* text)
{
	strlcpy(owner.data[i], text, sizeof(owner.data[i]));
	rpc_pipe_msg* m = &owner.msgs[i];
	INIT_LIST_HEAD(&m->list);
	m->data = owner.data[i];
	m->len = strlen(text);
	m->copied = 0;
	m->errno_ = 0;
	owner.destroyed[i] = 0;
	owner.errs[i] = 1;
	return m;
}

short poll_of(long fd)
{
	pollfd p = { static_cast<s32>(fd), static_cast<s16>(POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM), 0 };
	long r = sys_poll(ktest_kbuf(&p), 1, 0);
	(void)r;
	return p.revents;
}

int readable(long fd)
{
	int n = -1;
	long r = sys_ioctl(static_cast<unsigned>(fd), FIONREAD, reinterpret_cast<unsigned long>(&n));
	return r < 0 ? static_cast<int>(r) : n;
}

struct pipe_fixture {
	rpc_client* clnt = nullptr;
	dentry* pipe = nullptr;
	char path[64] = {};
};

bool pipe_setup(ktest_ctx* t, pipe_fixture* f, int flags)
{
	memset(&owner, 0, sizeof(owner));
	if (sys_mkdir(ktest_kbuf("/mnt"), 0755) || mt_mount("none", "/mnt", "rpc_pipefs", 0))
		return false;
	f->clnt = piped_client();
	if (IS_ERR(f->clnt))
		return false;
	f->pipe = rpc_mkpipe(f->clnt->dentry, "ktpipe", &owner, &owner_ops, flags);
	KT_EXPECT(t, !IS_ERR(f->pipe));
	if (IS_ERR(f->pipe))
		return false;
	snprintf(f->path, sizeof(f->path), "/mnt/%s/ktpipe", f->clnt->pathname);
	return true;
}

void pipe_teardown(ktest_ctx* t, pipe_fixture* f)
{
	if (!IS_ERR_OR_NULL(f->clnt))
		rpc_shutdown_client(f->clnt);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/mnt")), 0);
}

void test_pipe_messages_through_the_files(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT(t, loopback_up());
	pipe_fixture f;
	KT_ASSERT(t, pipe_setup(t, &f, 0));
	inode* ino = f.pipe->d_inode;
	KT_EXPECT_EQ(t, mode_of(f.path), S_IFIFO | 0600u);
	// No reader and no waiting: refused.
	KT_EXPECT_EQ(t, rpc_queue_upcall(ino, fresh_msg(0, "early")), -EPIPE);
	long fd = sys_open(ktest_kbuf(f.path), O_RDWR, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, owner.opens, 1);
	char buf[32] = {};
	// An empty queue reads 0 at once; the pipe is always writable.
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf)), 0);
	KT_EXPECT_EQ(t, poll_of(fd), POLLOUT | POLLWRNORM);
	KT_EXPECT_EQ(t, rpc_queue_upcall(ino, fresh_msg(0, "0123456789")), 0);
	KT_EXPECT_EQ(t, rpc_queue_upcall(ino, fresh_msg(1, "abc")), 0);
	KT_EXPECT_EQ(t, readable(fd), 13);
	KT_EXPECT_EQ(t, poll_of(fd), POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM);
	// A message is read in parts; the count covers the rest of it.
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf), 4), 4);
	KT_EXPECT(t, memcmp(buf, "0123", 4) == 0);
	KT_EXPECT_EQ(t, readable(fd), 9);
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf)), 6);
	KT_EXPECT(t, memcmp(buf, "456789", 6) == 0);
	KT_EXPECT_EQ(t, owner.destroyed[0], 1);
	KT_EXPECT_EQ(t, owner.errs[0], 0);
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf), 2), 2);
	// Writes go to the owner's downcall.
	KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf("answer"), 6), 6);
	KT_EXPECT(t, strcmp(owner.down, "answer") == 0);
	// Closing the only reader hands back the message it was reading and
	// everything queued, with -EAGAIN.
	KT_EXPECT_EQ(t, rpc_queue_upcall(ino, fresh_msg(2, "queued")), 0);
	sys_close(static_cast<unsigned>(fd));
	KT_EXPECT_EQ(t, owner.destroyed[1], 1);
	KT_EXPECT_EQ(t, owner.errs[1], -EAGAIN);
	KT_EXPECT_EQ(t, owner.destroyed[2], 1);
	KT_EXPECT_EQ(t, owner.errs[2], -EAGAIN);
	KT_EXPECT_EQ(t, owner.releases, 1);
	// Another owner's table under the same name is refused and leaves the
	// pipe's users as they were; the same owner shares it.
	KT_EXPECT_EQ(t, RPC_I(ino)->nkern_readwriters, 1);
	dentry* busy = rpc_mkpipe(f.clnt->dentry, "ktpipe", &owner, &other_ops, 0);
	KT_EXPECT(t, IS_ERR(busy) && PTR_ERR(busy) == -EBUSY);
	KT_EXPECT_EQ(t, RPC_I(ino)->nkern_readwriters, 1);
	dentry* same = rpc_mkpipe(f.clnt->dentry, "ktpipe", &owner, &owner_ops, 0);
	KT_EXPECT(t, same == f.pipe);
	KT_EXPECT_EQ(t, RPC_I(ino)->nkern_readwriters, 2);
	KT_EXPECT_EQ(t, rpc_unlink(same), 0);
	KT_EXPECT(t, mt_exists(f.path));
	// Shut down under an open reader: queued messages go back with
	// -EPIPE, the file polls error and hang-up, reads fail.
	fd = sys_open(ktest_kbuf(f.path), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, rpc_queue_upcall(ino, fresh_msg(3, "late")), 0);
	KT_EXPECT_EQ(t, rpc_unlink(f.pipe), 0);
	KT_EXPECT_EQ(t, owner.destroyed[3], 1);
	KT_EXPECT_EQ(t, owner.errs[3], -EPIPE);
	KT_EXPECT_EQ(t, owner.releases, 2);
	KT_EXPECT(t, !mt_exists(f.path));
	KT_EXPECT_EQ(t, poll_of(fd), POLLOUT | POLLWRNORM | POLLERR | POLLHUP);
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf)), -EPIPE);
	KT_EXPECT_EQ(t, readable(fd), -EPIPE);
	sys_close(static_cast<unsigned>(fd));
	KT_EXPECT_EQ(t, owner.releases, 2);
	pipe_teardown(t, &f);
}

// With RPC_PIPE_WAIT_FOR_OPEN a message waits for a reader; the time-out
// (armed for 30 s, run here at once) hands back with -ETIMEDOUT what no
// reader took, and leaves a queue that has a reader.
void test_pipe_waits_for_a_reader(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT(t, loopback_up());
	pipe_fixture f;
	KT_ASSERT(t, pipe_setup(t, &f, RPC_PIPE_WAIT_FOR_OPEN));
	rpc_inode* ri = RPC_I(f.pipe->d_inode);
	KT_EXPECT_EQ(t, rpc_queue_upcall(&ri->vfs_inode, fresh_msg(0, "waiting")), 0);
	KT_EXPECT(t, work_pending(&ri->queue_timeout.w));
	cancel_delayed_work_sync(&ri->queue_timeout);
	ri->queue_timeout.w.func(&ri->queue_timeout.w);
	KT_EXPECT_EQ(t, owner.destroyed[0], 1);
	KT_EXPECT_EQ(t, owner.errs[0], -ETIMEDOUT);
	// A reader in time keeps it.
	KT_EXPECT_EQ(t, rpc_queue_upcall(&ri->vfs_inode, fresh_msg(1, "kept")), 0);
	long fd = sys_open(ktest_kbuf(f.path), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	cancel_delayed_work_sync(&ri->queue_timeout);
	ri->queue_timeout.w.func(&ri->queue_timeout.w);
	KT_EXPECT_EQ(t, owner.destroyed[1], 0);
	char buf[16] = {};
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf)), 4);
	KT_EXPECT(t, strcmp(buf, "kept") == 0);
	KT_EXPECT_EQ(t, owner.errs[1], 0);
	sys_close(static_cast<unsigned>(fd));
	KT_EXPECT_EQ(t, rpc_unlink(f.pipe), 0);
	pipe_teardown(t, &f);
}

KTEST_SUITE(rpc_pipefs,
	KTEST_CASE(test_mount_shows_the_service_directories),
	KTEST_CASE(test_client_directory_and_info),
	KTEST_CASE(test_pipe_messages_through_the_files),
	KTEST_CASE(test_pipe_waits_for_a_reader));

} // namespace
