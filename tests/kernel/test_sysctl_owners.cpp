// Tunables registered by the subsystems that own them (kernel/random,
// kernel/pty, fs/nr_open) and built-in entries that point at their owner's
// variable: a write through /proc/sys changes what the owner uses, a read
// shows it, out-of-range values are refused and leave it unchanged.
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/kobject.h>
#include <zuvex/ktest.h>
#include <asm/traps.h>
#include <zuvex/mm.h>
#include <zuvex/proc.h>
#include <zuvex/pagevec.h>
#include <zuvex/proc_fs.h>
#include <zuvex/random.h>
#include <zuvex/ratelimit.h>
#include <zuvex/reboot.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/sysctl.h>
#include <zuvex/tty.h>
#include <zuvex/user_account.h>
#include "log_capture.h"
#include "private_ns.h"
#include "without_caps.h"

namespace {

// Each row goes through the same round: the text read must match the variable, a good value
// written must land in the variable, a bad one must be refused without touching it, and the
// variable is then put back. The file limit, mmap_min_addr and the text entries follow separately,
// because they are checked through functions, have another type or hold strings.
void test_writes_reach_the_owner(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	// fs/nr_open has two rows because a row holds one good and one bad value: the first tries 31
	// below the range, the second shows that 1073741792 is still accepted and one more is not.
	struct {
		const char* name;
		int* owner;
		const char* good;     // accepted, the owner then holds good_value
		int good_value;
		const char* bad;      // refused with EINVAL (null: no range)
		// With scale HZ, writing "3" to printk_ratelimit must leave 3 * HZ in the interval. Rows
		// that give no value keep 1.
		int scale = 1;        // the owner holds the shown value times this
	} cases[] = {
		{ "kernel/random/read_wakeup_threshold", &random_read_wakeup_thresh, "96", 96, "7" },
		{ "kernel/random/write_wakeup_threshold", &random_write_wakeup_thresh, "200", 200, "4097" },
		{ "kernel/pty/max", &pty_limit, "77", 77, "1048577" },
		{ "fs/nr_open", &sysctl_nr_open, "2048", 2048, "31" },
		{ "fs/nr_open", &sysctl_nr_open, "1073741792", 1073741792, "1073741793" },
		{ "kernel/overflowuid", &overflowuid, "1234", 1234, "65536" },
		{ "kernel/overflowgid", &overflowgid, "4321", 4321, "-1" },
		{ "kernel/randomize_va_space", &randomize_va_space, "0", 0, nullptr },
		{ "debug/exception-trace", &exception_trace, "0", 0, nullptr },
		{ "vm/page-cluster", &page_cluster, "5", 5, nullptr },
		{ "kernel/threads-max", &max_threads, "321", 321, nullptr },
		{ "kernel/kstack_depth_to_print", &kstack_depth_to_print, "9", 9, nullptr },
		{ "kernel/panic_on_unrecovered_nmi", &panic_on_unrecovered_nmi, "1", 1, nullptr },
		{ "kernel/ctrl-alt-del", &cad_enabled, "0", 0, nullptr },
		{ "kernel/printk_ratelimit", &printk_ratelimit_state.interval, "3", 3 * HZ, nullptr, HZ },
		{ "kernel/printk_ratelimit_burst", &printk_ratelimit_state.burst, "7", 7, nullptr },
	};
	for (auto& c : cases) {
		// The raw variable is saved and later restored through the pointer, not through the file.
		// The shown value is saved / scale, rounded down, so writing it back could lose a
		// remainder.
		int saved = *c.owner;
		char buf[64];
		snprintf(buf, sizeof(buf), "%d\n", saved / c.scale);
		char got[64];
		// The comparison runs only after a successful read, so got is not compared before
		// something was put into it.
		if (proc_sys_read(c.name, got, sizeof(got)) <= 0 || strcmp(got, buf))
			ktest_fail(t, __FILE__, __LINE__, "%s reads \"%s\", owner holds %d", c.name, got, saved);
		// A complete write returns the length of the text, so "96" gives 2. The good values carry
		// no newline, which shows that the entry does not need one.
		long n = proc_sys_write(c.name, c.good);
		if (n != static_cast<long>(strlen(c.good)) || *c.owner != c.good_value)
			ktest_fail(t, __FILE__, __LINE__, "%s: write %s gave %ld, owner %d", c.name, c.good, n, *c.owner);
		// After a refusal the variable must still hold the good value from the step before, not
		// the saved one: "96" is stored, "7" gives EINVAL, and 96 remains.
		if (c.bad) {
			n = proc_sys_write(c.name, c.bad);
			if (n != -EINVAL || *c.owner != c.good_value)
				ktest_fail(t, __FILE__, __LINE__, "%s: write %s gave %ld, owner %d", c.name, c.bad, n, *c.owner);
		}
		*c.owner = saved;
	}
	// The open-file limit and count of the file table.
	char got[64], want[64];
	// The limit is kept as a number for the restore at the end of this part, which goes through
	// the file and so tests a second write as well.
	int max = get_max_files();
	snprintf(want, sizeof(want), "%d\n", max);
	KT_EXPECT(t, proc_sys_read("fs/file-max", got, sizeof(got)) > 0);
	KT_EXPECT_STREQ(t, got, want);
	KT_EXPECT(t, max >= 8192);
	KT_EXPECT_EQ(t, proc_sys_write("fs/file-max", "9000"), 4);
	KT_EXPECT_EQ(t, get_max_files(), 9000);
	// The file reading it is counted too.
	snprintf(want, sizeof(want), "%d\t0\t9000\n", files_in_use() + 1);
	// The count was sampled before this read opened its own file, hence the + 1 in the expected
	// text. The three fields are separated by tabs, and the last is the limit just set to 9000.
	KT_EXPECT(t, proc_sys_read("fs/file-nr", got, sizeof(got)) > 0);
	KT_EXPECT_STREQ(t, got, want);
	snprintf(want, sizeof(want), "%d", max);
	KT_EXPECT_EQ(t, proc_sys_write("fs/file-max", want), static_cast<long>(strlen(want)));
	KT_EXPECT_EQ(t, get_max_files(), max);
	// This variable is an unsigned long, so it does not fit the int pointers of the table above
	// and gets its own save, write and restore.
	unsigned long saved_min = mmap_min_addr;
	KT_EXPECT_EQ(t, proc_sys_write("vm/mmap_min_addr", "65536"), 5);
	KT_EXPECT_EQ(t, mmap_min_addr, 65536);
	mmap_min_addr = saved_min;

	// Text entries of their owners.
	struct { const char* name; char* owner; } texts[] = {
		{ "kernel/modprobe", modprobe_path },
		{ "kernel/hotplug", uevent_helper },
		{ "kernel/poweroff_cmd", poweroff_cmd },
	};
	// The table keeps only char pointers, which no longer carry the array sizes. The fixed
	// 256-byte copies below are right only while the three arrays have exactly this size.
	static_assert(sizeof(modprobe_path) == 256 && sizeof(uevent_helper) == 256 && sizeof(poweroff_cmd) == 256);
	for (auto& x : texts) {
		char saved_text[256];
		// The whole array is copied, not just the string, so the restore also brings back the
		// bytes behind the terminator.
		memcpy(saved_text, x.owner, sizeof(saved_text));
		// An empty owner is expected to read as a lone newline. Text and newline must fit the 64
		// bytes of want and got, so the initial text can have at most 62 characters.
		snprintf(want, sizeof(want), "%s\n", saved_text);
		if (proc_sys_read(x.name, got, sizeof(got)) <= 0 || strcmp(got, want))
			ktest_fail(t, __FILE__, __LINE__, "%s reads \"%s\"", x.name, got);
		// The return value counts the newline, 14 characters plus 1, but the stored string must
		// end before it.
		if (proc_sys_write(x.name, "/bin/kt-helper\n") != 15 || strcmp(x.owner, "/bin/kt-helper"))
			ktest_fail(t, __FILE__, __LINE__, "%s: owner holds \"%s\"", x.name, x.owner);
		memcpy(x.owner, saved_text, sizeof(saved_text));
	}
}

// The numeric views are compared with what their owners report, and writes to two of them must
// fail with EACCES, not with the EINVAL of a value out of range.
void test_read_only_views(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	char got[64], want[64];
	// The expected text is made just before the read, so the check relies on the entropy count
	// staying the same between the two calls.
	snprintf(want, sizeof(want), "%d\n", random_entropy_avail());
	KT_EXPECT(t, proc_sys_read("kernel/random/entropy_avail", got, sizeof(got)) > 0);
	KT_EXPECT_STREQ(t, got, want);
	KT_EXPECT(t, proc_sys_read("kernel/random/poolsize", got, sizeof(got)) > 0);
	KT_EXPECT_STREQ(t, got, "4096\n");
	snprintf(want, sizeof(want), "%d\n", pty_count);
	KT_EXPECT(t, proc_sys_read("kernel/pty/nr", got, sizeof(got)) > 0);
	KT_EXPECT_STREQ(t, got, want);
	KT_EXPECT_EQ(t, proc_sys_write("kernel/pty/nr", "5"), -EACCES);
	KT_EXPECT_EQ(t, proc_sys_write("kernel/random/entropy_avail", "5"), -EACCES);

	// The UUIDs: boot_id is kept, uuid is new at every read; both are
	// version 4.
	char a[64], b[64];
	// A UUID is 36 characters of text, and the newline makes 37.
	KT_EXPECT_EQ(t, proc_sys_read("kernel/random/boot_id", a, sizeof(a)), 37);
	KT_EXPECT_EQ(t, proc_sys_read("kernel/random/boot_id", b, sizeof(b)), 37);
	KT_EXPECT_STREQ(t, a, b);
	// Index 14 is the version digit: eight hex digits, a hyphen, four digits and another hyphen
	// take up indexes 0 to 13.
	KT_EXPECT_EQ(t, a[14], '4');
	KT_EXPECT_EQ(t, a[8], '-');
	// The buffers are used again from here, so the boot_id checks have to come before this read.
	KT_EXPECT_EQ(t, proc_sys_read("kernel/random/uuid", a, sizeof(a)), 37);
	KT_EXPECT_EQ(t, proc_sys_read("kernel/random/uuid", b, sizeof(b)), 37);
	KT_EXPECT(t, strcmp(a, b) != 0);
	KT_EXPECT_EQ(t, b[14], '4');
}

// One name array serves the three random entries, with only its last number changed between calls.
// The results are compared with the owners' own functions and variables.
void test_binary_call_finds_owner_tables(ktest_ctx* t)
{
	// kernel.random.entropy_avail and .boot_id by number.
	int name[3] = { 1, 40, 2 };
	int v = -1;
	// The length works both ways: it passes in the room in the buffer and comes back as the number
	// of bytes stored, so it is set again before each read.
	size_t len = sizeof(v);
	KT_EXPECT_EQ(t, sysctl_binary_call(name, 3, ktest_kbuf(&v), ktest_kbuf(&len), nullptr, 0), 0);
	KT_EXPECT_EQ(t, v, random_entropy_avail());
	KT_EXPECT_EQ(t, len, sizeof(int));
	name[2] = 5;
	// id is larger than the 16 bytes expected, so the check on len shows that the call reported
	// the real size and did not just leave the 20 passed in.
	unsigned char id[20], raw[16];
	len = sizeof(id);
	KT_EXPECT_EQ(t, sysctl_binary_call(name, 3, ktest_kbuf(id), ktest_kbuf(&len), nullptr, 0), 0);
	KT_EXPECT_EQ(t, len, 16);
	// The binary form is the 16 raw bytes, not the 36-character text. Passing true must give the
	// same kept value that the entry returned.
	random_uuid_bytes(raw, true);
	KT_EXPECT(t, !memcmp(id, raw, 16));
	// A threshold by number, its range checked.
	name[2] = 3;
	int saved = random_read_wakeup_thresh;
	int nv = 9000;
	// Null old-value pointers make this a pure write. 9000 is refused, and the 128 that follows is
	// accepted and must reach the variable.
	KT_EXPECT_EQ(t, sysctl_binary_call(name, 3, nullptr, nullptr, ktest_kbuf(&nv), sizeof(nv)), -EINVAL);
	nv = 128;
	KT_EXPECT_EQ(t, sysctl_binary_call(name, 3, nullptr, nullptr, ktest_kbuf(&nv), sizeof(nv)), 0);
	KT_EXPECT_EQ(t, random_read_wakeup_thresh, 128);
	random_read_wakeup_thresh = saved;
	// Built-in entries still answer first.
	int kernel_ngroups[2] = { 1, 63 };
	len = sizeof(v);
	KT_EXPECT_EQ(t, sysctl_binary_call(kernel_ngroups, 2, ktest_kbuf(&v), ktest_kbuf(&len), nullptr, 0), 0);
	KT_EXPECT_EQ(t, v, 65536);
}

// The vector handlers' shapes on private entries: scaling, refused and
// skipped elements, how much of the text a write takes.
void test_vector_handlers(ktest_ctx* t)
{
	int ints[3];
	unsigned long longs[3];
	// The bounds are arrays with one pair for each element: element 0 may be 0 to 100, element 1
	// may be 10 to 20. In the "50 30" row 50 is stored, while 30 is above 20 and leaves 11 in
	// place.
	unsigned long lmin[2] = { 0, 10 }, lmax[2] = { 100, 20 };
	int imax = 10;
	// The jiffies rows rest on 1000 jiffies a second: 5000 reads as 5, and 3000000 seconds would
	// be 3000000000 jiffies, more than an int holds, so that write is refused.
	struct {
		sysctl_proc_handler_t h;
		bool is_long;
		int nvals;
		void* extra1;
		void* extra2;
		long init[3];
		const char* write;    // null: read only
		int result;
		// A bad element after a good one ends an int write early yet successfully: "5 999" takes 2
		// bytes, the 5 and its space. The unsigned long handler skips the bad element instead, so
		// "5 -1" is taken whole, 4 bytes.
		size_t taken;
		long after[3];
		const char* reads;
	} cases[] = {
		{ proc_dointvec_jiffies, false, 1, nullptr, nullptr, { 5000 }, nullptr, 0, 0, { 5000 }, "5\n" },
		{ proc_dointvec_jiffies, false, 1, nullptr, nullptr, { 0 }, "7\n", 0, 2, { 7000 }, "7\n" },
		{ proc_dointvec_jiffies, false, 1, nullptr, nullptr, { 1 }, "3000000", -EINVAL, 0, { 1 }, "0\n" },
		{ proc_dointvec_userhz_jiffies, false, 1, nullptr, nullptr, { 0 }, "-5", 0, 2, { -50 }, "-5\n" },
		{ proc_dointvec_ms_jiffies, false, 1, nullptr, nullptr, { 250 }, nullptr, 0, 0, { 250 }, "250\n" },
		{ proc_dointvec, false, 3, nullptr, nullptr, { 0, 0, 9 }, "1 2 x", 0, 4, { 1, 2, 9 }, "1\t2\t9\n" },
		{ proc_dointvec, false, 2, nullptr, nullptr, { 4, 4 }, "x", -EINVAL, 0, { 4, 4 }, "4\t4\n" },
		{ proc_dointvec_minmax, false, 2, nullptr, &imax, { 0, 0 }, "5 999", 0, 2, { 5, 0 }, "5\t0\n" },
		{ proc_doulongvec_minmax, true, 2, lmin, lmax, { 0, 15 }, "5 -1", 0, 4, { 5, 15 }, "5\t15\n" },
		{ proc_doulongvec_minmax, true, 2, lmin, lmax, { 1, 11 }, "50 30", 0, 5, { 50, 11 }, "50\t11\n" },
		{ proc_doulongvec_minmax, true, 2, lmin, lmax, { 1, 11 }, "?", -EINVAL, 0, { 1, 11 }, "1\t11\n" },
		{ proc_doulongvec_ms_jiffies_minmax, true, 1, nullptr, nullptr, { 42 }, nullptr, 0, 0, { 42 }, "42\n" },
	};
	for (unsigned k = 0; k < array_size(cases); k++) {
		auto& c = cases[k];
		for (int i = 0; i < c.nvals; i++) {
			// Both arrays are filled whatever the row's type, and is_long then decides which one
			// the table entry points at.
			ints[i] = static_cast<int>(c.init[i]);
			longs[i] = static_cast<unsigned long>(c.init[i]);
		}
		// The size field is in bytes and tells the handler how many elements there are: three ints
		// give 12.
		sysctl_table e = { 0, "kt", c.is_long ? static_cast<void*>(longs) : static_cast<void*>(ints),
			c.nvals * static_cast<int>(c.is_long ? sizeof(long) : sizeof(int)), 0644, nullptr, nullptr, c.h,
			nullptr, c.extra1, c.extra2 };
		if (c.write) {
			char w[32];
			strlcpy(w, c.write, sizeof(w));
			size_t len = strlen(w);
			loff_t pos = 0;
			int r = c.h(&e, 1, nullptr, ktest_kbuf(w), &len, &pos);
			// len and pos must both equal the bytes taken, but only after success. For a refused
			// write just the error code is compared here.
			if (r != c.result || (!r && (len != c.taken || pos != static_cast<loff_t>(c.taken))))
				ktest_fail(t, __FILE__, __LINE__, "case %u: write gave %d, took %zu", k, r, len);
		}
		// The elements are checked after refused and read-only rows too, where they must still
		// hold their initial values.
		for (int i = 0; i < c.nvals; i++) {
			long v = c.is_long ? static_cast<long>(longs[i]) : ints[i];
			if (v != c.after[i])
				ktest_fail(t, __FILE__, __LINE__, "case %u: element %d is %ld", k, i, v);
		}
		// The buffer starts zeroed and the handler is offered one byte less than its size, so the
		// text is terminated even if the handler adds no terminator.
		char r[64] = {};
		size_t len = sizeof(r) - 1;
		loff_t pos = 0;
		if (c.h(&e, 0, nullptr, ktest_kbuf(r), &len, &pos) || strcmp(r, c.reads))
			ktest_fail(t, __FILE__, __LINE__, "case %u: reads \"%s\"", k, r);
	}
}

// At the open-file limit every caller was refused, the administrator too
// (who then cannot open what it takes to clean up), and nothing said why.
void file_limit_refused_the_administrator_and_said_nothing(ktest_ctx* t)
{
	private_proc_mount m(t);
	KT_ASSERT(t, m.ok);
	char saved[32], full[32], want[64];
	snprintf(saved, sizeof(saved), "%d", get_max_files());
	// Setting the limit to the number of files already in use means the next allocation meets it
	// at once, without opening thousands of files.
	snprintf(full, sizeof(full), "%d", files_in_use());
	file* admin = nullptr;
	file* user = nullptr;
	file* again = nullptr;
	// said_again starts as true, so the check at the end fails unless the second search of the log
	// really ran and found nothing.
	bool said = false, said_again = true;
	{
		log_capture log;
		KT_EXPECT_EQ(t, proc_sys_write("fs/file-max", full), static_cast<long>(strlen(full)));
		// The number is read back after the write, so the expected message names the limit
		// actually in force.
		snprintf(want, sizeof(want), "VFS: file-max limit %d reached\n", get_max_files());
		admin = get_empty_filp();
		{
			// The capability is missing only inside this block. The write that restores the limit
			// comes after it, because that write has to open a file while the limit is still
			// reached.
			without_caps unprivileged{ CAP_SYS_ADMIN };
			user = get_empty_filp();
			// The result is kept in a bool because the reset on the next line discards the
			// captured text.
			said = strstr(log.text(), want) != nullptr;
			log.reset();
			// Once per new peak: the same count again says nothing.
			again = get_empty_filp();
			said_again = strstr(log.text(), "file-max") != nullptr;
		}
		// The administrator's own way back: the write opens a file.
		KT_EXPECT_EQ(t, proc_sys_write("fs/file-max", saved), static_cast<long>(strlen(saved)));
	}
	// The results are judged only now, with the old limit back and the log capture ended.
	KT_EXPECT(t, admin != nullptr);
	KT_EXPECT(t, user == nullptr);
	KT_EXPECT(t, again == nullptr);
	KT_EXPECT(t, said);
	KT_EXPECT(t, !said_again);
	// Only admin should be set. The other two are in the list so that a file handed out against
	// expectation is released as well.
	for (file* f : { admin, user, again })
		if (f)
			file_put_unopened(f);
	char now[32];
	snprintf(now, sizeof(now), "%d", get_max_files());
	KT_EXPECT_STREQ(t, now, saved);
}

} // namespace

KTEST_SUITE(sysctl_owners,
	KTEST_CASE(test_vector_handlers),
	KTEST_CASE(test_writes_reach_the_owner),
	KTEST_CASE(test_read_only_views),
	KTEST_CASE(test_binary_call_finds_owner_tables),
	KTEST_CASE(file_limit_refused_the_administrator_and_said_nothing));
