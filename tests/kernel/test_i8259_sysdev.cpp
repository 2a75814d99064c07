// The 8259 pair as the system device "i8259": registered at boot, its
// shutdown masks both chips, suspend and resume keep edge/level control.
#include <asm/i8259.h>
#include <asm/io.h>
#include <zuvex/ktest.h>
#include <zuvex/sysdev.h>

namespace {

constexpr u16 MASTER_IMR = 0x21, SLAVE_IMR = 0xa1, ELCR_MASTER = 0x4d0, ELCR_SLAVE = 0x4d1;

void test_i8259_system_device(ktest_ctx* t)
{
	KT_EXPECT_STREQ(t, kobject_name(&i8259_sysdev.kobj), "i82590");
	KT_EXPECT(t, i8259_sysdev.kobj.set == &i8259_sysdev_class.kset_);
	KT_EXPECT_STREQ(t, kobject_name(&i8259_sysdev_class.kset_.kobj), "i8259");

	unsigned long f = local_irq_save();
	KT_ASSERT(t, i8259_sysdev_class.shutdown);
	KT_EXPECT_EQ(t, i8259_sysdev_class.shutdown(&i8259_sysdev), 0);
	u8 m = inb(MASTER_IMR), s = inb(SLAVE_IMR);
	i8259_unmask_all();
	u8 m_after = inb(MASTER_IMR), s_after = inb(SLAVE_IMR);
	local_irq_restore(f);
	KT_EXPECT_EQ(t, m, 0xff);
	KT_EXPECT_EQ(t, s, 0xff);
	KT_EXPECT_EQ(t, m_after, i8259_cached_mask & 0xff);
	KT_EXPECT_EQ(t, s_after, (i8259_cached_mask >> 8) & 0xff);
}

void test_i8259_resume_lost_edge_level(ktest_ctx* t)
{
	u8 old_master = inb(ELCR_MASTER), old_slave = inb(ELCR_SLAVE);
	// Line 10 (masked, unused) level-triggered.
	outb(old_slave | 0x04, ELCR_SLAVE);
	// As the system suspends: with interrupts off (timekeeping's resume
	// hook insists on it).
	unsigned long f = local_irq_save();
	int suspended = sysdev_suspend(3);
	outb(0, ELCR_SLAVE);
	int resumed = sysdev_resume();
	local_irq_restore(f);
	KT_EXPECT_EQ(t, suspended, 0);
	KT_EXPECT_EQ(t, resumed, 0);
	u8 got = inb(ELCR_SLAVE);
	u8 m = inb(MASTER_IMR), s = inb(SLAVE_IMR);
	outb(old_master, ELCR_MASTER);
	outb(old_slave, ELCR_SLAVE);
	KT_EXPECT_EQ(t, got & 0x04, 0x04);
	// Re-initialising the chips keeps the lines' masks.
	KT_EXPECT_EQ(t, m, i8259_cached_mask & 0xff);
	KT_EXPECT_EQ(t, s, (i8259_cached_mask >> 8) & 0xff);
}

} // namespace

KTEST_SUITE(i8259_sysdev, KTEST_CASE(test_i8259_system_device), KTEST_CASE(test_i8259_resume_lost_edge_level));
