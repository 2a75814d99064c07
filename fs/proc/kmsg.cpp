// /proc/kmsg: the kernel log as a stream, over the log's syslog commands
// (1 open, 0 close, 2 read and consume, 9 count of unread bytes).
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/poll.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/wait.h>


namespace {

constexpr int SYSLOG_CLOSE = 0, SYSLOG_OPEN = 1, SYSLOG_READ = 2, SYSLOG_UNREAD = 9;

// The log's own result is the result of the open, so an error there refuses the open.
int kmsg_open(inode*, file*) { return syslog_action(SYSLOG_OPEN, nullptr, 0); }

int kmsg_release(inode*, file*)
{
	(void)syslog_action(SYSLOG_CLOSE, nullptr, 0);
	return 0;
}

ssize_t kmsg_read(file* f, user_ptr<char> buf, size_t count, loff_t*)
{
	// Asked before the read command, so that a non-blocking reader gets -EAGAIN when nothing is
	// unread; an error from the count ends the same way.
	if ((f->f_flags & O_NONBLOCK) && syslog_action(SYSLOG_UNREAD, nullptr, 0) <= 0)
		return -EAGAIN;
	// The command takes an int: a count of 0x80000000 would turn negative, so it is capped at
	// 0x7fffffff.
	return syslog_action(SYSLOG_READ, buf, static_cast<int>(count > 0x7fffffff ? 0x7fffffff : count));
}

[[gnu::regparm(2)]] unsigned kmsg_poll(file* f, poll_hook* hook)
{
	// Registered on the queue before the count is looked at, so a message that arrives in between
	// still wakes the poller.
	poll_wait(f, &log_wait, hook);
	return syslog_action(SYSLOG_UNREAD, nullptr, 0) > 0 ? POLLIN | POLLRDNORM : 0;
}

const file_ops kmsg_fops = { .read = kmsg_read, .poll = kmsg_poll, .open = kmsg_open, .release = kmsg_release };

int kmsg_init()
{
	(void)proc_create("kmsg", S_IFREG | 0400, nullptr, &kmsg_fops);
	return 0;
}
fs_initcall(kmsg_init);

} // namespace
