// A forced orderly power-off (the power-off helper cannot start) must put
// the file systems on their disks before the power goes.  Run only by
// tests/host/poweroff-sync-test, which gives a host-made ext3 volume on hda and
// reads it after the power-off: "ktest_forced_poweroff" syncs in the
// caller, "ktest_forced_poweroff=atomic" calls with preemption off, so
// the sync and the power-off go to a writeback thread;
// "ktest_forced_poweroff=empty" leaves the helper able to start but the
// power-off command blank, which must be forced the same way.
#include <zuvex/fcntl.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/preempt.h>
#include <zuvex/reboot.h>
#include <zuvex/sched.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/workqueue.h>
#include "private_ns.h"

namespace {

enum class poweroff_mode { none, sleeping, atomic, empty };
poweroff_mode mode = poweroff_mode::none;

int __init forced_poweroff_setup(char* str)
{
	if (str && !strcmp(str, "=atomic"))
		mode = poweroff_mode::atomic;
	else if (str && !strcmp(str, "=empty"))
		mode = poweroff_mode::empty;
	else
		mode = poweroff_mode::sleeping;
	return 1;
}
__setup("ktest_forced_poweroff", forced_poweroff_setup);

bool asked() { return mode != poweroff_mode::none; }

// The file's lines, as the host tool expects them.
constexpr int LINES = 600;

void forced_poweroff_writes_dirty_file_out(ktest_ctx* t)
{
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/pwr_hda"), S_IFBLK | 0600, (3 << 8) | 0), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/pwr"), 0755), 0);
	KT_ASSERT_EQ(t, mt_mount("/pwr_hda", "/pwr", "ext3", 0), 0);
	long fd = sys_open(ktest_kbuf("/pwr/dirty.txt"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	KT_ASSERT(t, fd >= 0);
	for (int i = 0; i < LINES; i++) {
		char line[48];
		int n = snprintf(line, sizeof(line), "zuvex forced power-off line %05d\n", i);
		KT_ASSERT_EQ(t, sys_write(static_cast<int>(fd), ktest_kbuf(line), n), n);
	}
	KT_ASSERT_EQ(t, sys_close(static_cast<int>(fd)), 0);
	// The helper cannot start, or there is no command for it to run: the
	// power-off is forced.
	if (mode == poweroff_mode::empty)
		poweroff_cmd[0] = 0;
	else
		khelper_wq = nullptr;
	printk(KERN_INFO "ktest: forcing the power-off (%s)\n",
		mode == poweroff_mode::atomic ? "atomic" : mode == poweroff_mode::empty ? "empty command" : "sleeping");
	if (mode == poweroff_mode::atomic) {
		preempt_disable();
		(void)orderly_poweroff(true);
		preempt_enable();
	} else {
		(void)orderly_poweroff(true);
	}
	// No power-off routine on this machine: the host stops QEMU at
	// "Power down."; until then nothing else may touch the disk.
	for (;;)
		(void)schedule_timeout_uninterruptible(1000);
}

} // namespace

KTEST_SUITE_ENABLED(forced_poweroff, asked, KTEST_CASE(forced_poweroff_writes_dirty_file_out));
