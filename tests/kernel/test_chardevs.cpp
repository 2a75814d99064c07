// The memory, random and misc character devices through the file calls
// (nodes made in a private root, opened through the character-device
// registry), and the syslog commands.
#include <asm/page.h>
#include <zuvex/cdev.h>
#include <zuvex/cred.h>
#include <zuvex/device.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/log_ring.h>
#include <zuvex/miscdevice.h>
#include <zuvex/mmzone.h>
#include <zuvex/uaccess.h>
#include <zuvex/poll.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include "log_capture.h"
#include "private_root.h"
#include "without_caps.h"

namespace {

// Packs a device number in the form sys_mknod takes, with the major from bit 8 up and the minor in
// the low byte, so (1, 3) gives 0x103. The minor is not masked, so it must stay below 256.
unsigned user_dev(unsigned major, unsigned minor) { return (major << 8) | minor; }

// Returns a descriptor, or the negative error of whichever step failed. The unlink comes first so
// a name can be reused with another minor; its result is ignored because the name may not exist
// yet. The node is left behind, and callers unlink it when done.
long open_node(const char* name, unsigned major, unsigned minor, int flags)
{
	(void)sys_unlink(ktest_kbuf(name));
	long err = sys_mknod(ktest_kbuf(name), S_IFCHR | 0666, user_dev(major, minor));
	if (err)
		return err;
	return sys_open(ktest_kbuf(name), flags, 0);
}


void test_null_zero_full(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	static char buf[10000];
	long fd = open_node("/null", 1, 3, O_RDWR);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 100), 0);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(buf), 7777), 7777);
	// A seek on this device answers 0 whatever position was asked for.
	KT_EXPECT_EQ(t, sys_lseek(fd, 1234, SEEK_SET), 0);
	(void)sys_close(fd);
	fd = open_node("/zero", 1, 5, O_RDWR);
	KT_ASSERT(t, fd >= 0);
	// Filled with a nonzero byte first, so that zeros found afterwards can only have come from the
	// read.
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), sizeof(buf)), 10000);
	bool zeros = true;
	for (char c : buf)
		zeros &= c == 0;
	KT_EXPECT(t, zeros);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(buf), 5), 5);
	(void)sys_close(fd);
	fd = open_node("/full", 1, 7, O_RDWR);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("a"), 1), -ENOSPC);
	// The buffer still holds zeros from the previous device, so one byte is made nonzero to show
	// that this read really stores something.
	buf[0] = 1;
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 3), 3);
	KT_EXPECT_EQ(t, buf[0], 0);
	(void)sys_close(fd);
	// Minors without a device.
	static const unsigned bad_minors[] = { 0, 6, 10, 12 };
	// Each pass replaces the /bad node of the one before, since open_node unlinks the name first.
	for (unsigned minor : bad_minors)
		KT_EXPECT_EQ(t, open_node("/bad", 1, minor, O_RDONLY), -ENXIO);
	(void)sys_unlink(ktest_kbuf("/null"));
	(void)sys_unlink(ktest_kbuf("/zero"));
	(void)sys_unlink(ktest_kbuf("/full"));
	(void)sys_unlink(ktest_kbuf("/bad"));
}

void test_mem_is_privileged_and_bounded(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	static char buf[8192];
	long fd = open_node("/mem", 1, 1, O_RDONLY);
	KT_ASSERT(t, fd >= 0);
	// Physical memory reads the direct map's bytes.
	static const char marker[] = "zuvex-mem-marker";
	// The file offset in /mem is a physical address, so the marker's kernel address has to be
	// translated before seeking.
	unsigned long phys = __pa(marker);
	KT_EXPECT_EQ(t, sys_lseek(fd, static_cast<loff_t>(phys), SEEK_SET), static_cast<loff_t>(phys));
	// sizeof counts the terminating zero, 17 bytes here, so the buffer ends up as a complete
	// string for the comparison.
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), sizeof(marker)), sizeof(marker));
	KT_EXPECT_STREQ(t, buf, marker);
	// A range that ends past low memory fails whole.
	unsigned long end = __pa(high_memory);
	KT_EXPECT_EQ(t, sys_lseek(fd, static_cast<loff_t>(end - 10), SEEK_SET), static_cast<loff_t>(end - 10));
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 20), -EFAULT);
	// The refused read did not move the position: it is still end - 10, and exactly 10 bytes
	// remain. This read then leaves it at end, which the relative seek below depends on.
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 10), 10);
	KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_END), -EINVAL);
	// The refused SEEK_END left the position alone, so stepping back 5 from end gives end - 5.
	KT_EXPECT_EQ(t, sys_lseek(fd, -5, SEEK_CUR), static_cast<loff_t>(end - 5));
	(void)sys_close(fd);
	{
		// Privilege is dropped for this block only; the /kmem and /port opens after it need it
		// back.
		without_privilege unprivileged;
		KT_EXPECT_EQ(t, open_node("/mem", 1, 1, O_RDONLY), -EPERM);
		KT_EXPECT_EQ(t, open_node("/kmem", 1, 2, O_RDONLY), -EPERM);
		KT_EXPECT_EQ(t, open_node("/port", 1, 4, O_RDONLY), -EPERM);
		// The control case: creating and opening a node still works without privilege, so the
		// -EPERM results above come from those particular devices and not from sys_mknod.
		long nfd = open_node("/null", 1, 3, O_RDONLY);
		KT_EXPECT(t, nfd >= 0);
		if (nfd >= 0)
			(void)sys_close(nfd);
	}
	fd = open_node("/kmem", 1, 2, O_RDONLY);
	KT_ASSERT(t, fd >= 0);
	// Kernel addresses lie above what the 32-bit seek call can reach.
	file* kf = fget(static_cast<unsigned>(fd));
	// Casting through unsigned long keeps a high kernel address positive when it is widened to
	// loff_t.
	kf->f_pos = static_cast<loff_t>(reinterpret_cast<unsigned long>(marker));
	fput(kf);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), sizeof(marker)), sizeof(marker));
	KT_EXPECT_STREQ(t, buf, marker);
	(void)sys_close(fd);
	// The first serial port's scratch register reads back what was written.
	fd = open_node("/port", 1, 4, O_RDWR);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_lseek(fd, 0x3ff, SEEK_SET), 0x3ff);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("\x5a"), 1), 1);
	// The offset is the port number. Eight bytes from 0x3f8 cover ports 0x3f8 to 0x3ff, so the
	// scratch register lands in buf[7].
	KT_EXPECT_EQ(t, sys_lseek(fd, 0x3f8, SEEK_SET), 0x3f8);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 8), 8);
	KT_EXPECT_EQ(t, static_cast<unsigned char>(buf[7]), 0x5a);
	KT_EXPECT_EQ(t, sys_lseek(fd, 65534, SEEK_SET), 65534);
	// Port space ends at 65536, so only ports 65534 and 65535 are left. Unlike /mem, this device
	// shortens a read that crosses its end instead of failing it.
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(buf), 8), 2);
	(void)sys_close(fd);
	static const char* const nodes[] = { "/mem", "/kmem", "/port", "/null" };
	for (const char* n : nodes)
		(void)sys_unlink(ktest_kbuf(n));
}

void test_kmsg_write_sets_level(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long fd = open_node("/kmsg", 1, 11, O_WRONLY);
	KT_ASSERT(t, fd >= 0);
	{
		// The capture starts after the open, just around the write. The "<4>" prefix must come
		// through as the record's own level, with no default level put in front of it.
		log_capture log;
		KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("<4>hello\n"), 9), 9);
		KT_EXPECT_STREQ(t, log.text(), "<4>hello\n");
	}
	(void)sys_close(fd);
	(void)sys_unlink(ktest_kbuf("/kmsg"));
}

// A negative byte count would be taken as a huge copy from the caller.
void test_random_add_entropy_negative_size_refused(ktest_ctx* t)
{
	// The first int is the number of bits to credit and the second the byte count of the data that
	// follows. The credit of 8 is valid, so the refusal must come from the size.
	int add[4] = { 8, -1, 0, 0 };
	int before = random_entropy_avail();
	KT_EXPECT_EQ(t, random_ioctl(nullptr, RNDADDENTROPY, reinterpret_cast<unsigned long>(add)), -EINVAL);
	KT_EXPECT_EQ(t, random_entropy_avail(), before);
}

void test_random_devices(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	static char a[600], b[600];
	long fd = open_node("/urandom", 1, 9, O_RDWR);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(a), sizeof(a)), 600);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(b), sizeof(b)), 600);
	KT_EXPECT(t, memcmp(a, b, sizeof(a)) != 0);
	// Writing to the device may stir the pool but must not raise the entropy estimate; only the
	// control calls and direct credits below do that.
	int avail = random_entropy_avail();
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(a), 100), 100);
	KT_EXPECT_EQ(t, random_entropy_avail(), avail);
	(void)sys_close(fd);

	// Drain the input pool's estimate: /dev/random then has nothing.
	random_credit_input(-100000);
	fd = open_node("/random", 1, 8, O_RDONLY | O_NONBLOCK);
	KT_ASSERT(t, fd >= 0);
	// Reads out whatever the device can still deliver. O_NONBLOCK is what ends the loop, with an
	// error instead of a sleep once nothing is left.
	while (sys_read(fd, ktest_kbuf(a), sizeof(a)) > 0) {
	}
	// Clears the estimate again, so that anything credited since the first clearing cannot satisfy
	// the next read.
	random_credit_input(-100000);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(a), 10), -EAGAIN);
	// A zero-length read succeeds even when the pool is empty, where a longer one gives -EAGAIN.
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(a), 0), 0);
	file* rf = fget(static_cast<unsigned>(fd));
	KT_EXPECT_EQ(t, rf->f_op->poll(rf, nullptr) & (POLLIN | POLLOUT), POLLOUT);
	fput(rf);
	// 800 bits in the input pool: one read returns the 100 bytes it holds.
	random_credit_input(800);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(a), 1000), 100);
	(void)sys_close(fd);

	// Crediting is clamped to the pool.
	random_credit_input(-100000);
	random_credit_input(50);
	// 50 - 100 would be -50, but the estimate stops at 0.
	random_credit_input(-100);
	KT_EXPECT_EQ(t, random_entropy_avail(), 0);
	random_credit_input(10000);
	KT_EXPECT_EQ(t, random_entropy_avail(), 4096);

	// Control calls.
	int v = -1;
	KT_EXPECT_EQ(t, random_ioctl(nullptr, RNDGETENTCNT, reinterpret_cast<unsigned long>(&v)), 0);
	KT_EXPECT_EQ(t, v, 4096);
	// The mirror of the negative size case: the size of 4 is valid and the credit of -8 is what
	// gets refused.
	int add[4] = { -8, 4, 0, 0 };
	random_credit_input(-100000);
	KT_EXPECT_EQ(t, random_ioctl(nullptr, RNDADDENTROPY, reinterpret_cast<unsigned long>(add)), -EINVAL);
	KT_EXPECT_EQ(t, random_entropy_avail(), 0);
	// The credit is taken from this field, not from the data length: 4 bytes could hold 32 bits,
	// yet each call adds 16, giving 16 and then 32.
	add[0] = 16;
	KT_EXPECT_EQ(t, random_ioctl(nullptr, RNDADDENTROPY, reinterpret_cast<unsigned long>(add)), 0);
	KT_EXPECT_EQ(t, random_entropy_avail(), 16);
	KT_EXPECT_EQ(t, random_ioctl(nullptr, RNDADDENTROPY, reinterpret_cast<unsigned long>(add)), 0);
	KT_EXPECT_EQ(t, random_entropy_avail(), 32);
	KT_EXPECT_EQ(t, random_ioctl(nullptr, 0x1234, 0), -EINVAL);
	{
		without_privilege unprivileged;
		// A valid positive amount, so the refusal below can only be about privilege. Reading the
		// count stays open to everyone.
		v = 8;
		KT_EXPECT_EQ(t, random_ioctl(nullptr, RNDADDTOENTCNT, reinterpret_cast<unsigned long>(&v)), -EPERM);
		KT_EXPECT_EQ(t, random_ioctl(nullptr, RNDCLEARPOOL, 0), -EPERM);
		KT_EXPECT_EQ(t, random_ioctl(nullptr, RNDGETENTCNT, reinterpret_cast<unsigned long>(&v)), 0);
	}
	char id1[37], id2[37], boot1[37], boot2[37];
	random_uuid_text(id1, false);
	random_uuid_text(id2, false);
	// With true the text is the boot identifier, which stays the same on each call; with false a
	// new one is made each time.
	random_uuid_text(boot1, true);
	random_uuid_text(boot2, true);
	KT_EXPECT(t, strcmp(id1, id2) != 0);
	KT_EXPECT_STREQ(t, boot1, boot2);
	KT_EXPECT_EQ(t, strlen(id1), 36);
	// Groups of 8 and 4 digits with their hyphens take 14 characters, so index 14 is the first
	// digit of the third group, the UUID version. 4 means random.
	KT_EXPECT_EQ(t, id1[14], '4');
	KT_EXPECT_EQ(t, boot1[14], '4');
	unsigned char u[16];
	generate_random_uuid(u);
	KT_EXPECT_EQ(t, u[6] >> 4, 4);
	// The top two bits of byte 8 are the UUID variant, binary 10.
	KT_EXPECT_EQ(t, u[8] >> 6, 2);
	// The length 0x2000 fills the whole span from 0x1000 to 0x3000, which leaves nothing to choose
	// from, and the answer is 0 rather than the start.
	KT_EXPECT_EQ(t, random_page_in_range(0x1000, 0x3000, 0x2000), 0);
	unsigned long r = random_page_in_range(0x100000, 0x900000, 0x1000);
	KT_EXPECT(t, r >= 0x100000 && r <= 0x900000 && !(r & 0xfff));
	// Puts some credit back, since the steps above left the shared estimate almost empty.
	random_credit_input(2000);
	static const char* const rnodes[] = { "/random", "/urandom" };
	for (const char* n : rnodes)
		(void)sys_unlink(ktest_kbuf(n));
}

int misc_opens;
int misc_test_open(inode*, file*)
{
	misc_opens++;
	return 0;
}
// Stores one 'M' and reports one byte whatever count was asked for, so callers must ask for at
// least one. The offset is not moved, so the file never reaches an end.
ssize_t misc_test_read(file*, user_ptr<char> buf, size_t, loff_t*)
{
	return put_user('M', buf) ? -EFAULT : 1;
}
const file_ops misc_test_fops = { .read = misc_test_read, .open = misc_test_open };

void test_misc_minors_and_open(ktest_ctx* t)
{
	misc_device a = { MISC_DYNAMIC_MINOR, "zt_misc_a", &misc_test_fops, {}, nullptr, nullptr };
	misc_device b = { MISC_DYNAMIC_MINOR, "zt_misc_b", &misc_test_fops, {}, nullptr, nullptr };
	misc_device c = { MISC_DYNAMIC_MINOR, "zt_misc_c", &misc_test_fops, {}, nullptr, nullptr };
	KT_ASSERT_EQ(t, misc_register(&a), 0);
	KT_ASSERT_EQ(t, misc_register(&b), 0);
	// Dynamic minors are handed out downwards from 63, below the ones
	// devices registered at boot already hold.
	int top = a.minor;
	KT_EXPECT(t, top <= 63 && top > 1);
	KT_EXPECT_EQ(t, b.minor, top - 1);
	// Asks for the exact minor that a already holds. The refusal means this record never enters
	// the registry and needs no deregistering.
	misc_device fixed = { top, "zt_misc_f", &misc_test_fops, {}, nullptr, nullptr };
	KT_EXPECT_EQ(t, misc_register(&fixed), -EBUSY);
	char lines[256], want[64];
	seq_stream s{};
	s.buffer = lines;
	s.buffer_size = sizeof(lines);
	misc_proc_show(&s);
	lines[s.pending] = 0;
	// The newest registration is listed first, so b comes before a.
	int n = snprintf(want, sizeof(want), "%3d zt_misc_b\n%3d zt_misc_a\n", top - 1, top);
	// Only the start is compared, because lines of devices registered earlier may follow.
	KT_EXPECT(t, !strncmp(lines, want, static_cast<size_t>(n)));
	KT_EXPECT_EQ(t, misc_deregister(&a), 0);
	KT_EXPECT_EQ(t, misc_deregister(&a), -EINVAL);
	KT_ASSERT_EQ(t, misc_register(&c), 0);
	// The search for a free minor begins at the top again, so c takes the one a gave up and not
	// the next one below b.
	KT_EXPECT_EQ(t, c.minor, top);
	{
		private_root root(t);
		KT_ASSERT(t, root.ok());
		misc_opens = 0;
		long fd = open_node("/m", 10, static_cast<unsigned>(b.minor), O_RDONLY);
		KT_ASSERT(t, fd >= 0);
		char ch = 0;
		KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(&ch), 1), 1);
		KT_EXPECT_EQ(t, ch, 'M');
		// Opening major 10 finds b by its minor and passes on to its own operations: the count
		// shows its open ran once, and the 'M' shows reads go to its table.
		KT_EXPECT_EQ(t, misc_opens, 1);
		(void)sys_close(fd);
		KT_EXPECT_EQ(t, open_node("/m", 10, 153, O_RDONLY), -ENODEV);   // a minor nothing registers
		(void)sys_unlink(ktest_kbuf("/m"));
	}
	// The records live on this function's stack, so b and c must leave the registry before it
	// returns.
	KT_EXPECT_EQ(t, misc_deregister(&b), 0);
	KT_EXPECT_EQ(t, misc_deregister(&c), 0);
}

KTEST_SUITE(chardevs,
	KTEST_CASE(test_null_zero_full),
	KTEST_CASE(test_mem_is_privileged_and_bounded),
	KTEST_CASE(test_kmsg_write_sets_level),
	KTEST_CASE(test_random_devices),
	KTEST_CASE(test_random_add_entropy_negative_size_refused),
	KTEST_CASE(test_misc_minors_and_open));

// Syslog commands.
void test_syslog_commands(ktest_ctx* t)
{
	static char buf[256];
	// The level commands below change these global settings, so they are kept here and put back at
	// the end.
	printk_levels_t saved = printk_levels;
	// The capture's size, 1024, is what command 10 must report as the buffer size.
	log_capture log(1024);
	printk(KERN_INFO "abcdef\n");
	unsigned logged = log_logged_chars;
	// No row may consume or clear text, since the checks after the loop need the record whole: the
	// rows of type 2 either fail or ask for 0 bytes. Command 8 takes levels 1 to 8, so 0 and 9 are
	// both refused.
	struct { int type; char* buf; int len; int result; } cases[] = {
		{ 0, nullptr, 0, 0 }, { 1, nullptr, 0, 0 }, { 2, nullptr, 5, -EINVAL }, { 3, buf, -1, -EINVAL },
		{ 2, buf, 0, 0 }, { 3, buf, 0, 0 }, { 10, nullptr, 0, 1024 }, { 11, nullptr, 0, -EINVAL },
		{ -1, nullptr, 0, -EINVAL }, { 8, nullptr, 0, -EINVAL }, { 8, nullptr, 9, -EINVAL },
		{ 3, reinterpret_cast<char*>(0xfffff000), 16, -EFAULT },
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, syslog_action(c.type, ktest_kbuf(c.buf), c.len), c.result);
	KT_EXPECT_EQ(t, sys_syslog(10, nullptr, 0), 1024);
	// A length larger than the text gives only what was logged.
	KT_EXPECT_EQ(t, syslog_action(3, ktest_kbuf(buf), 200), static_cast<int>(logged));
	// The command does not terminate the text. "<6>abcdef\n" is 10 characters, so the zero goes at
	// index 10.
	buf[logged] = 0;
	KT_EXPECT_STREQ(t, buf, "<6>abcdef\n");
	// The newest characters, at the start of the buffer.
	KT_EXPECT_EQ(t, syslog_action(3, ktest_kbuf(buf), 3), 3);
	KT_EXPECT(t, !memcmp(buf, "ef\n", 3));
	KT_EXPECT_EQ(t, syslog_action(9, nullptr, 0), static_cast<int>(logged));
	// Destructive reads consume.
	KT_EXPECT_EQ(t, syslog_action(2, ktest_kbuf(buf), 4), 4);
	// Command 2 takes the oldest unread characters first, while command 3 above gave the newest.
	// Of the 10 characters, 6 stay unread, which is what command 9 counts.
	KT_EXPECT(t, !memcmp(buf, "<6>a", 4));
	KT_EXPECT_EQ(t, syslog_action(9, nullptr, 0), static_cast<int>(logged) - 4);
	KT_EXPECT_EQ(t, syslog_action(2, ktest_kbuf(buf), 100), static_cast<int>(logged) - 4);
	KT_EXPECT_EQ(t, syslog_action(9, nullptr, 0), 0);
	// Read-and-clear, then clear.
	KT_EXPECT_EQ(t, syslog_action(4, ktest_kbuf(buf), 200), static_cast<int>(logged));
	// Clearing hides old text from command 3. Command 4 could still return all 10 characters after
	// command 2 had consumed them, so the unread count and the logged count are kept apart.
	KT_EXPECT_EQ(t, syslog_action(3, ktest_kbuf(buf), 200), 0);
	printk("x\n");
	KT_EXPECT_EQ(t, syslog_action(5, nullptr, 0), 0);
	KT_EXPECT_EQ(t, syslog_action(3, ktest_kbuf(buf), 200), 0);
	// Console levels.
	printk_levels.minimum_console_level = 1;
	KT_EXPECT_EQ(t, syslog_action(8, nullptr, 1), 0);
	KT_EXPECT_EQ(t, printk_levels.console_level, 1);
	printk_levels.minimum_console_level = 3;
	KT_EXPECT_EQ(t, syslog_action(8, nullptr, 2), 0);
	// The request for level 2 succeeds but is raised to the minimum of 3.
	KT_EXPECT_EQ(t, printk_levels.console_level, 3);
	KT_EXPECT_EQ(t, syslog_action(7, nullptr, 0), 0);
	KT_EXPECT_EQ(t, printk_levels.console_level, printk_levels.default_console_level);
	KT_EXPECT_EQ(t, syslog_action(6, nullptr, 0), 0);
	// Command 6 lowers the console to the minimum, still 3 from above, while command 7 sets the
	// default level.
	KT_EXPECT_EQ(t, printk_levels.console_level, 3);
	{
		without_privilege unprivileged;
		KT_EXPECT_EQ(t, syslog_action(10, nullptr, 0), 1024);
		// Allowed without privilege; the result is 0 because the log was cleared and nothing was
		// printed since. Commands that clear or consume text are refused.
		KT_EXPECT_EQ(t, syslog_action(3, ktest_kbuf(buf), 10), 0);
		KT_EXPECT_EQ(t, syslog_action(5, nullptr, 0), -EPERM);
		KT_EXPECT_EQ(t, syslog_action(2, ktest_kbuf(buf), 10), -EPERM);
	}
	printk_levels = saved;
}

KTEST_SUITE(syslog, KTEST_CASE(test_syslog_commands));

} // namespace
