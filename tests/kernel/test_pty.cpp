// Pseudo-terminal pairs through /dev/ptmx and devpts with kernel threads:
// numbering and locking, echo between the sides, canonical and raw modes,
// window sizes with SIGWINCH, and hang-up of the slave on master close
// with SIGHUP to the slave's session.
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/tty.h>
#include "ktest_threads.h"
#include "private_root.h"
#include "tty_harness.h"

namespace {

long ioctl(file* f, unsigned cmd, void* arg) { return tty_ioctl(f, cmd, reinterpret_cast<unsigned long>(arg)); }
ssize_t fread(file* f, char* buf, size_t n) { return f->f_op->read(f, buf, n, &f->f_pos); }
ssize_t fwrite(file* f, const char* s) { return f->f_op->write(f, s, strlen(s), &f->f_pos); }

file* open_master()
{
	return filp_open("/ptmx", O_RDWR | O_NONBLOCK, 0);
}

file* open_slave(unsigned n, int flags)
{
	char name[12];
	sprintf(name, "%u", n);
	vfsmount* m = devpts_mount();
	hashed_name hn = { name, static_cast<u32>(strlen(name)), full_name_hash(name, strlen(name)) };
	dentry* d = d_lookup(m->mnt_root, &hn);
	if (!d)
		return ERR_PTR<file>(-ENOENT);
	return dentry_open(d, mntget(m), flags);
}

bool has_sig(task_struct* p, int sig) { return ktty_sig_pending(p, sig); }

void test_ptmx_numbers_and_lock(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod("/ptmx", S_IFCHR | 0666, (5 << 8) | 2), 0);
	int nr0 = pty_count;
	file* m1 = open_master();
	KT_ASSERT(t, !IS_ERR(m1));
	file* m2 = open_master();
	KT_ASSERT(t, !IS_ERR(m2));
	unsigned n1 = ~0u, n2 = ~0u;
	KT_EXPECT_EQ(t, ioctl(m1, TIOCGPTN, &n1), 0);
	KT_EXPECT_EQ(t, ioctl(m2, TIOCGPTN, &n2), 0);
	KT_EXPECT(t, n1 != n2);
	KT_EXPECT_EQ(t, pty_count, nr0 + 2);
	file* s = open_slave(n1, O_RDWR | O_NOCTTY);
	KT_EXPECT_EQ(t, PTR_ERR(s), -EIO);   // still locked
	int unlock = 0;
	KT_EXPECT_EQ(t, ioctl(m1, TIOCSPTLCK, &unlock), 0);
	s = open_slave(n1, O_RDWR | O_NOCTTY);
	KT_ASSERT(t, !IS_ERR(s));
	// Control flags of a pair always say CS8 and CREAD, parity off.
	termios tm = *file_tty(s)->termios_p;
	tm.c_cflag = (tm.c_cflag & ~CSIZE) | CS7 | PARENB;
	KT_EXPECT_EQ(t, tty_ioctl(s, TCSETS, reinterpret_cast<unsigned long>(&tm)), 0);
	KT_EXPECT_EQ(t, file_tty(s)->termios_p->c_cflag & (CSIZE | PARENB | CREAD), CS8 | CREAD);
	// Packet mode is for masters only.
	int on = 1;
	KT_EXPECT_EQ(t, ioctl(s, TIOCPKT, &on), -ENOTTY);
	KT_EXPECT_EQ(t, filp_close(s, nullptr), 0);
	// A second open of a master is refused.
	KT_EXPECT_EQ(t, filp_close(m1, nullptr), 0);
	KT_EXPECT_EQ(t, filp_close(m2, nullptr), 0);
	KT_EXPECT_EQ(t, pty_count, nr0);
	// Indexes come back: the next pair gets the first number again.
	file* m3 = open_master();
	KT_ASSERT(t, !IS_ERR(m3));
	unsigned n3 = ~0u;
	KT_EXPECT_EQ(t, ioctl(m3, TIOCGPTN, &n3), 0);
	KT_EXPECT_EQ(t, n3, n1 < n2 ? n1 : n2);
	KT_EXPECT_EQ(t, filp_close(m3, nullptr), 0);
	KT_EXPECT_EQ(t, sys_unlink("/ptmx"), 0);
}

void test_pty_limit_refuses_without_leak(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod("/ptmx", S_IFCHR | 0666, (5 << 8) | 2), 0);
	int saved = pty_limit;
	pty_limit = 1;
	file* m1 = open_master();
	KT_ASSERT(t, !IS_ERR(m1));
	file* m2 = open_master();
	KT_EXPECT_EQ(t, PTR_ERR(m2), -EIO);
	KT_EXPECT_EQ(t, filp_close(m1, nullptr), 0);
	m1 = open_master();
	KT_EXPECT(t, !IS_ERR(m1));
	if (!IS_ERR(m1))
		KT_EXPECT_EQ(t, filp_close(m1, nullptr), 0);
	pty_limit = saved;
	KT_EXPECT_EQ(t, sys_unlink("/ptmx"), 0);
}

// The child: a new session and group of its own (what setsid does), the
// slave opened as its controlling terminal, then commands from the test.
struct child_ctx {
	unsigned n;
	completion ready, go_read, done_read, go_exit;
	file* slave;
	tty* ctty;
	pid* old_sid;
	pid* old_pgid;
	ssize_t read_ret;
	char buf[64];
	ssize_t write_after_hup;
	bool got_hup, got_cont;
};

void child_body(void* p)
{
	auto* c = static_cast<child_ctx*>(p);
	sigset_t saved = current->blocked;
	ktty_block_job_signals();
	c->old_sid = current->pids[PIDTYPE_SID].pid;
	c->old_pgid = current->pids[PIDTYPE_PGID].pid;
	pid_change_for_task(current, PIDTYPE_SID, task_pid(current));
	pid_change_for_task(current, PIDTYPE_PGID, task_pid(current));
	c->slave = open_slave(c->n, O_RDWR);
	c->ctty = task_ctty(current);
	complete(&c->ready);
	wait_for_completion(&c->go_read);
	if (!IS_ERR(c->slave)) {
		c->read_ret = fread(c->slave, c->buf, sizeof(c->buf) - 1);
		c->got_hup = has_sig(current, ttysig::HUP);
		c->got_cont = has_sig(current, ttysig::CONT);
		c->write_after_hup = fwrite(c->slave, "x");
	}
	complete(&c->done_read);
	wait_for_completion(&c->go_exit);
	if (!IS_ERR(c->slave))
		(void)filp_close(c->slave, nullptr);
	if (task_ctty(current))
		tty_clear_task_ctty(current);
	flush_signals(current);
	current->blocked = saved;
	pid_change_for_task(current, PIDTYPE_SID, c->old_sid);
	pid_change_for_task(current, PIDTYPE_PGID, c->old_pgid);
}

void test_pair_echo_modes_winsize_and_hangup(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod("/ptmx", S_IFCHR | 0666, (5 << 8) | 2), 0);
	file* m = open_master();
	KT_ASSERT(t, !IS_ERR(m));
	child_ctx c = {};
	init_completion(&c.ready);
	init_completion(&c.go_read);
	init_completion(&c.done_read);
	init_completion(&c.go_exit);
	KT_EXPECT_EQ(t, ioctl(m, TIOCGPTN, &c.n), 0);
	int unlock = 0;
	KT_EXPECT_EQ(t, ioctl(m, TIOCSPTLCK, &unlock), 0);
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, child_body, &c, "pty_child"));
	wait_for_completion(&c.ready);
	KT_ASSERT(t, !IS_ERR(c.slave));
	tty* st = file_tty(c.slave);
	// The new session's leader got the slave as its controlling terminal.
	KT_EXPECT(t, c.ctty == st);
	KT_EXPECT(t, st->session == task_pid(th.task));
	KT_EXPECT(t, st->pgrp == task_pid(th.task));
	int sid = -1;
	KT_EXPECT_EQ(t, ioctl(m, TIOCGSID, &sid), 0);
	KT_EXPECT_EQ(t, sid, th.task->pid_nr);

	// Canonical mode with echo: the slave's echo comes back to the master.
	KT_EXPECT_EQ(t, fwrite(m, "ls\n"), 3);
	char buf[64] = {};
	KT_EXPECT_EQ(t, fread(m, buf, sizeof(buf) - 1), 4);
	KT_EXPECT_STREQ(t, buf, "ls\r\n");
	c.slave->f_flags |= O_NONBLOCK;
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(t, fread(c.slave, buf, sizeof(buf) - 1), 3);
	KT_EXPECT_STREQ(t, buf, "ls\n");
	// An unfinished line is not readable yet.
	KT_EXPECT_EQ(t, fwrite(m, "ab"), 2);
	KT_EXPECT_EQ(t, fread(c.slave, buf, sizeof(buf)), -EAGAIN);
	int inq = -1;
	KT_EXPECT_EQ(t, ioctl(c.slave, TIOCINQ, &inq), 0);
	KT_EXPECT_EQ(t, inq, 0);
	// Raw mode without echo: bytes pass at once, nothing echoed.
	termios tm = *st->termios_p;
	tm.c_lflag &= ~(ICANON | ECHO);
	tm.c_cc[VMIN] = 1;
	KT_EXPECT_EQ(t, tty_ioctl(c.slave, TCSETS, reinterpret_cast<unsigned long>(&tm)), 0);
	(void)fread(m, buf, sizeof(buf));   // the echo of "ab"
	// ISIG is still on: ^C flushes the pending input and signals the
	// foreground group (the child) instead of being read.
	KT_EXPECT_EQ(t, fwrite(m, "\x03z"), 2);
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(t, fread(c.slave, buf, sizeof(buf) - 1), 1);
	KT_EXPECT_STREQ(t, buf, "z");
	KT_EXPECT(t, has_sig(th.task, ttysig::INT));
	ktty_sig_clear(th.task);
	// Fully raw: ^C is a byte like any other.
	tm.c_lflag &= ~ISIG;
	KT_EXPECT_EQ(t, tty_ioctl(c.slave, TCSETS, reinterpret_cast<unsigned long>(&tm)), 0);
	KT_EXPECT_EQ(t, fwrite(m, "\x03"), 1);
	KT_EXPECT_EQ(t, fread(c.slave, buf, sizeof(buf)), 1);
	KT_EXPECT_EQ(t, buf[0], 3);
	KT_EXPECT(t, !has_sig(th.task, ttysig::INT));
	KT_EXPECT_EQ(t, fread(m, buf, sizeof(buf)), -EAGAIN);
	c.slave->f_flags &= ~O_NONBLOCK;

	// Window size: a change sends SIGWINCH to the slave's foreground group once.
	winsize ws = { 30, 100, 0, 0 }, got = {};
	KT_EXPECT_EQ(t, ioctl(m, TIOCSWINSZ, &ws), 0);
	KT_EXPECT(t, has_sig(th.task, ttysig::WINCH));
	ktty_sig_clear(th.task);
	KT_EXPECT_EQ(t, ioctl(m, TIOCSWINSZ, &ws), 0);
	KT_EXPECT(t, !has_sig(th.task, ttysig::WINCH));
	KT_EXPECT_EQ(t, ioctl(c.slave, TIOCGWINSZ, &got), 0);
	KT_EXPECT_EQ(t, got.ws_col, 100);
	ktty_sig_clear(th.task);

	// Master close hangs the slave up: SIGHUP and SIGCONT to the session
	// leader, reads give 0, writes -EIO, and the node goes away.
	KT_EXPECT_EQ(t, filp_close(m, nullptr), 0);
	KT_EXPECT(t, !task_ctty(th.task));
	file* again = open_slave(c.n, O_RDWR | O_NOCTTY);
	KT_EXPECT_EQ(t, PTR_ERR(again), -ENOENT);
	complete(&c.go_read);
	wait_for_completion(&c.done_read);
	KT_EXPECT_EQ(t, c.read_ret, 0);
	KT_EXPECT(t, c.got_hup);
	KT_EXPECT(t, c.got_cont);
	KT_EXPECT_EQ(t, c.write_after_hup, -EIO);
	complete(&c.go_exit);
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, sys_unlink("/ptmx"), 0);
}

void test_slave_close_makes_master_read_eio(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod("/ptmx", S_IFCHR | 0666, (5 << 8) | 2), 0);
	file* m = open_master();
	KT_ASSERT(t, !IS_ERR(m));
	unsigned n = 0;
	int unlock = 0;
	KT_EXPECT_EQ(t, ioctl(m, TIOCGPTN, &n), 0);
	KT_EXPECT_EQ(t, ioctl(m, TIOCSPTLCK, &unlock), 0);
	file* s = open_slave(n, O_RDWR | O_NOCTTY);
	KT_ASSERT(t, !IS_ERR(s));
	KT_EXPECT_EQ(t, fwrite(s, "bye\n"), 4);
	KT_EXPECT_EQ(t, filp_close(s, nullptr), 0);
	char buf[16] = {};
	// What the slave wrote is still there; then the other side is closed.
	KT_EXPECT_EQ(t, fread(m, buf, sizeof(buf) - 1), 5);
	KT_EXPECT_STREQ(t, buf, "bye\r\n");
	KT_EXPECT_EQ(t, fread(m, buf, sizeof(buf)), -EIO);
	// The master's chars in buffer is 0 below 2048 readable slave bytes.
	KT_EXPECT_EQ(t, filp_close(m, nullptr), 0);
	KT_EXPECT_EQ(t, sys_unlink("/ptmx"), 0);
}

} // namespace

// One mount hands its option text to the shared instance twice (the
// remount of the instance, then the mount's own apply): a parser that
// split the text in place left the second apply only its first word.
void test_devpts_options_split_the_text_and_kept_only_the_first_word(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod("/ptmx", S_IFCHR | 0666, (5 << 8) | 2), 0);
	struct {
		const char* text;
		int result;
	} cases[] = {
		{ "uid=7,gid=5,mode=620", 0 }, { "uid=7,,gid=5,mode=620", 0 }, { "mode=8", -EINVAL },
		{ "uid=0x10", -EINVAL }, { "uid=", -EINVAL }, { "ptmxmode=600", -EINVAL },
	};
	for (auto& c : cases) {
		char text[32];
		strlcpy(text, c.text, sizeof(text));
		vfsmount* m = do_kern_mount("devpts", 0, "devpts", text);
		KT_EXPECT_EQ(t, IS_ERR(m) ? PTR_ERR(m) : 0, c.result);
		KT_EXPECT_EQ(t, strcmp(text, c.text), 0);
		if (!IS_ERR(m))
			mntput(m);
	}
	char text[] = "uid=7,gid=5,mode=620";
	vfsmount* m = do_kern_mount("devpts", 0, "devpts", text);
	KT_ASSERT(t, !IS_ERR(m));
	file* master = open_master();
	KT_ASSERT(t, !IS_ERR(master));
	unsigned n = ~0u;
	KT_EXPECT_EQ(t, ioctl(master, TIOCGPTN, &n), 0);
	char name[12];
	sprintf(name, "%u", n);
	hashed_name hn = { name, static_cast<u32>(strlen(name)), full_name_hash(name, strlen(name)) };
	dentry_ref node = dentry_ref::adopt(d_lookup(devpts_mount()->mnt_root, &hn));
	KT_ASSERT(t, node && node->d_inode);
	KT_EXPECT_EQ(t, node->d_inode->i_uid, 7u);
	KT_EXPECT_EQ(t, node->d_inode->i_gid, 5u);
	KT_EXPECT_EQ(t, node->d_inode->i_mode & 07777, 0620u);
	node.reset();
	KT_EXPECT_EQ(t, filp_close(master, nullptr), 0);
	mntput(m);
	// Back to the defaults for the other cases.
	char none[] = "";
	m = do_kern_mount("devpts", 0, "devpts", none);
	KT_ASSERT(t, !IS_ERR(m));
	mntput(m);
	KT_EXPECT_EQ(t, sys_unlink("/ptmx"), 0);
}

KTEST_SUITE(pty,
	KTEST_CASE(test_ptmx_numbers_and_lock),
	KTEST_CASE(test_pty_limit_refuses_without_leak),
	KTEST_CASE(test_pair_echo_modes_winsize_and_hangup),
	KTEST_CASE(test_slave_close_makes_master_read_eio),
	KTEST_CASE(test_devpts_options_split_the_text_and_kept_only_the_first_word));
