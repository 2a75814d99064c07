// The spurious-interrupt detector (the sample rule on a private
// descriptor and on the PIT's real line 0, bogus results, misrouted-
// interrupt polling, noirqdebug) and the /proc/irq tree with its
// "spurious" and "irq" files.
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <zuvex/fcntl.h>
#include <zuvex/irq.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/poll.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "log_capture.h"
#include "private_ns.h"
#include "timer_irq_borrow.h"

// A plain symbol name for the handler report.
extern "C" int ktest_spurious_claims_nothing(unsigned, void*)
{
	return IRQ_NONE;
}

namespace {

struct counter {
	volatile unsigned calls;
	int result;
};

int counting_handler(unsigned, void* dev)
{
	auto* c = static_cast<counter*>(dev);
	c->calls = c->calls + 1;
	return c->result;
}

// PIT channel 0 as a 1 kHz rate generator, and stopped without an edge.
void pit_start()
{
	outb(0x34, 0x43);
	outb(1193 & 0xff, 0x40);
	outb(1193 >> 8, 0x40);
}
void pit_stop() { outb(0x30, 0x43); }

bool wait_until(bool (*done)(void*), void* arg)
{
	for (unsigned long i = 0; i < 400000000ul; i++) {
		if (done(arg))
			return true;
		asm volatile("pause");
	}
	return false;
}

bool calls_at_least(volatile unsigned* c, unsigned n)
{
	struct arg { volatile unsigned* c; unsigned n; } a = { c, n };
	return wait_until([](void* p) { auto* x = static_cast<arg*>(p); return *x->c >= x->n; }, &a);
}

// A descriptor of its own on the dummy chip: the rule runs on it without
// touching a real line.
struct private_line {
	irq_descriptor d = {};
	irq_action a = {};
	explicit private_line(unsigned irq)
	{
		d.irq = irq;
		d.chip = &irq_chip_dummy;
		d.last_unhandled = jiffies;
		a.handler = ktest_spurious_claims_nothing;
		a.name = "kt-private";
		d.action = &a;
	}
	// n results in a row, each within the 0.1 s window of the previous
	// unhandled one unless spread is set.
	void feed(unsigned n, int result, bool spread = false)
	{
		unsigned long flags = local_irq_save();
		for (unsigned i = 0; i < n; i++) {
			if (spread)
				d.last_unhandled = jiffies - 101;
			irq_note_result(d.irq, &d, result);
		}
		local_irq_restore(flags);
	}
};

void test_sample_rule(ktest_ctx* t)
{
	struct {
		unsigned unhandled, handled;
		bool spread;
		bool off;
	} cases[] = {
		{ 100000, 0, false, true },     // a whole sample unhandled
		{ 99900, 100, false, false },   // at the limit: stays on
		{ 99901, 99, false, true },     // one beyond it
		{ 100000, 0, true, false },     // sporadic: never adds up
	};
	for (auto& c : cases) {
		private_line l(5);
		log_capture log;
		l.feed(c.handled, IRQ_HANDLED);
		l.feed(c.unhandled, IRQ_NONE, c.spread);
		KT_EXPECT_EQ(t, l.d.count, 0);
		KT_EXPECT_EQ(t, l.d.unhandled, 0);
		bool off = l.d.status & IRQ_SPURIOUS_OFF;
		KT_EXPECT_EQ(t, off, c.off);
		KT_EXPECT_EQ(t, !!(l.d.status & IRQ_DISABLED), c.off);
		KT_EXPECT_EQ(t, l.d.depth, c.off ? 1 : 0);
		const char* text = log.text();
		KT_EXPECT_EQ(t, strstr(text, "<0>Disabling IRQ #5\n") != nullptr, c.off);
		if (c.off) {
			KT_EXPECT(t, strstr(text, "<3>irq 5: nobody cared (try booting with the \"irqpoll\" option)\n"));
			KT_EXPECT(t, strstr(text, "<3>handlers:\n"));
			KT_EXPECT(t, strstr(text, "] (ktest_spurious_claims_nothing)\n"));
		}
	}
	// Spread out, the count restarts at 1 on every unhandled interrupt.
	// Both feeds run in one stretch with interrupts off: a host that
	// stalls the guest for a tenth of a second between them (a loaded
	// check) would otherwise let the tick move jiffies past the window
	// and restart the count (3 instead of 4).
	private_line l(5);
	unsigned spread_count, joined_count;
	{
		unsigned long flags = local_irq_save();
		l.feed(3, IRQ_NONE, true);
		spread_count = l.d.unhandled;
		l.feed(3, IRQ_NONE);
		joined_count = l.d.unhandled;
		local_irq_restore(flags);
	}
	KT_EXPECT_EQ(t, spread_count, 1u);
	KT_EXPECT_EQ(t, joined_count, 4u);
	KT_EXPECT_EQ(t, l.d.count, 6);
}

void test_bogus_result_is_reported_and_unhandled(ktest_ctx* t)
{
	private_line l(6);
	log_capture log;
	l.feed(1, 2);
	KT_EXPECT(t, strstr(log.text(), "<3>irq event 6: bogus return value 2\n"));
	KT_EXPECT_EQ(t, l.d.unhandled, 1);
	// Handled interrupts neither count as unhandled nor report.
	log.reset();
	l.feed(5, IRQ_HANDLED);
	KT_EXPECT_EQ(t, l.d.unhandled, 1);
	KT_EXPECT_EQ(t, log.text()[0], 0);
}

bool line_off(void* arg)
{
	return irq_desc[reinterpret_cast<unsigned long>(arg)].status & IRQ_SPURIOUS_OFF;
}

// The PIT interrupts on line 0 and nobody claims it: the line is turned
// off at the end of the sample and stays quiet.
void test_real_line_turned_off(ktest_ctx* t)
{
	timer_irq_borrow borrow;
	counter c = { 0, IRQ_NONE };
	pit_stop();
	KT_ASSERT_EQ(t, request_irq(0, counting_handler, 0, "kt-nobody", &c), 0);
	{
		log_capture log;
		// Start near the end of a sample so a few real interrupts close it.
		unsigned long flags = local_irq_save();
		irq_desc[0].count = 100000 - 20;
		irq_desc[0].unhandled = 99900 - 10;
		irq_desc[0].last_unhandled = jiffies;
		c.calls = 0;   // an edge latched while the tick was off may have come in
		local_irq_restore(flags);
		pit_start();
		KT_EXPECT(t, wait_until(line_off, reinterpret_cast<void*>(0ul)));
		unsigned seen = c.calls;
		KT_EXPECT_EQ(t, seen, 20);
		KT_EXPECT(t, strstr(log.text(), "<0>Disabling IRQ #0\n"));
		KT_EXPECT(t, strstr(log.text(), "<3>irq 0: nobody cared"));
		KT_EXPECT(t, irq_desc[0].status & IRQ_DISABLED);
		KT_EXPECT(t, i8259_cached_mask & 1);
		for (unsigned long i = 0; i < 3000000ul; i++)
			asm volatile("pause");
		KT_EXPECT_EQ(t, c.calls, seen);
	}
	pit_stop();
	free_irq(0, &c);
}

void test_noirqdebug_skips_the_detector(ktest_ctx* t)
{
	timer_irq_borrow borrow;
	counter c = { 0, IRQ_NONE };
	pit_stop();
	KT_ASSERT_EQ(t, request_irq(0, counting_handler, 0, "kt-nodebug", &c), 0);
	noirqdebug = 1;
	pit_start();
	KT_EXPECT(t, calls_at_least(&c.calls, 5));
	pit_stop();
	// Read while the detector is still off: an interrupt the timer raised
	// before it stopped can still come in, and would count once it is on.
	unsigned count = irq_desc[0].count, unhandled = irq_desc[0].unhandled;
	noirqdebug = 0;
	KT_EXPECT_EQ(t, count, 0u);
	KT_EXPECT_EQ(t, unhandled, 0u);
	free_irq(0, &c);
}

// Lines 10 and 11 have no device in the guest: their handlers only run
// when the detector polls them.
void test_misrouted_polling(ktest_ctx* t)
{
	timer_irq_borrow borrow;
	counter pit = {}, shared = {}, alone = {};
	shared.result = IRQ_HANDLED;
	alone.result = IRQ_HANDLED;
	pit_stop();
	KT_ASSERT_EQ(t, request_irq(10, counting_handler, IRQF_SHAREABLE, "kt-shared", &shared), 0);
	KT_ASSERT_EQ(t, request_irq(11, counting_handler, 0, "kt-alone", &alone), 0);
	KT_ASSERT_EQ(t, request_irq(0, counting_handler, 0, "kt-pit", &pit), 0);
	struct { int fixup; int pit_result; bool polled; } cases[] = {
		{ 0, IRQ_NONE, false },
		{ 1, IRQ_HANDLED, false },
		{ 1, IRQ_NONE, true },
		{ 2, IRQ_HANDLED, true },   // line 0 polls on every interrupt
	};
	for (auto& k : cases) {
		pit.result = k.pit_result;
		shared.calls = 0;
		alone.calls = 0;
		pit.calls = 0;
		unsigned unhandled = irq_desc[0].unhandled;
		irqfixup = k.fixup;
		pit_start();
		KT_EXPECT(t, calls_at_least(&pit.calls, 4));
		pit_stop();
		irqfixup = 0;
		KT_EXPECT_EQ(t, shared.calls != 0, k.polled);
		if (k.polled)
			KT_EXPECT(t, shared.calls >= 3);
		KT_EXPECT_EQ(t, alone.calls, 0);
		// A handled poll takes the interrupt off the unhandled count.
		if (k.polled || k.pit_result == IRQ_HANDLED)
			KT_EXPECT_EQ(t, irq_desc[0].unhandled, unhandled);
		else
			KT_EXPECT(t, irq_desc[0].unhandled > unhandled);
	}
	free_irq(0, &pit);
	free_irq(10, &shared);
	free_irq(11, &alone);
}

// A line turned off keeps being polled from the timer (its shareable
// handlers run); another shareable action brings it back.
void test_turned_off_line_is_polled_and_revived(ktest_ctx* t)
{
	counter a = { 0, IRQ_HANDLED }, b = { 0, IRQ_HANDLED };
	KT_ASSERT_EQ(t, request_irq(10, counting_handler, IRQF_SHAREABLE, "kt-polled", &a), 0);
	{
		log_capture log;
		unsigned long flags = local_irq_save();
		irq_desc[10].last_unhandled = jiffies;
		for (unsigned i = 0; i < 100000; i++)
			irq_note_result(10, &irq_desc[10], IRQ_NONE);
		local_irq_restore(flags);
		KT_EXPECT(t, strstr(log.text(), "<0>Disabling IRQ #10\n"));
	}
	KT_EXPECT(t, irq_desc[10].status & IRQ_SPURIOUS_OFF);
	KT_EXPECT(t, irq_desc[10].status & IRQ_DISABLED);
	KT_EXPECT_EQ(t, irq_desc[10].depth, 1);
	KT_EXPECT(t, i8259_cached_mask & (1u << 10));
	// The poll runs every 0.1 s.
	KT_EXPECT(t, calls_at_least(&a.calls, 2));
	KT_ASSERT_EQ(t, request_irq(10, counting_handler, IRQF_SHAREABLE, "kt-revive", &b), 0);
	KT_EXPECT(t, !(irq_desc[10].status & (IRQ_SPURIOUS_OFF | IRQ_DISABLED)));
	KT_EXPECT_EQ(t, irq_desc[10].depth, 0);
	KT_EXPECT(t, !(i8259_cached_mask & (1u << 10)));
	free_irq(10, &b);
	free_irq(10, &a);
}

struct proc_mount {
	private_ns ns;
	bool ok = false;
	explicit proc_mount(ktest_ctx* t) : ns(t)
	{
		ok = ns.ok() && sys_mkdir(ktest_kbuf("/proc"), 0555) == 0 && mt_mount("proc", "/proc", "proc", 0) == 0;
	}
	~proc_mount() { (void)sys_umount(ktest_kbuf("/proc")); }
};

void test_proc_tree(ktest_ctx* t)
{
	proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	// Lines with a controller have a directory; the tick's action has one.
	KT_EXPECT(t, mt_exists("/proc/irq/0/spurious"));
	KT_EXPECT(t, mt_exists("/proc/irq/15/irq"));
	KT_EXPECT(t, mt_exists("/proc/irq/0/timer"));
	kstat st;
	KT_ASSERT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/proc/irq/3/spurious"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.mode & 07777, 0444);
	KT_ASSERT_EQ(t, vfs_stat_at(AT_FDCWD, ktest_kbuf("/proc/irq/3/irq"), &st, 0), 0);
	KT_EXPECT_EQ(t, st.mode & 07777, 0600);

	unsigned long flags = local_irq_save();
	u32 saved[3] = { irq_desc[9].count, irq_desc[9].unhandled, static_cast<u32>(irq_desc[9].last_unhandled) };
	irq_desc[9].count = 12;
	irq_desc[9].unhandled = 3;
	irq_desc[9].last_unhandled = 4567;
	local_irq_restore(flags);
	KT_EXPECT(t, mt_file_is("/proc/irq/9/spurious", "count 12\nunhandled 3\nlast_unhandled 4567 ms\n"));
	irq_desc[9].count = saved[0];
	irq_desc[9].unhandled = saved[1];
	irq_desc[9].last_unhandled = saved[2];

	// Same-named actions share the first one's directory.
	counter a = {}, b = {};
	KT_ASSERT_EQ(t, request_irq(10, counting_handler, IRQF_SHAREABLE, "kt-dup", &a), 0);
	KT_ASSERT_EQ(t, request_irq(10, counting_handler, IRQF_SHAREABLE, "kt-dup", &b), 0);
	KT_EXPECT(t, mt_exists("/proc/irq/10/kt-dup"));
	KT_EXPECT(t, irq_desc[10].action->dir && !irq_desc[10].action->next->dir);
	free_irq(10, &b);
	KT_EXPECT(t, mt_exists("/proc/irq/10/kt-dup"));
	free_irq(10, &a);
	KT_EXPECT(t, !mt_exists("/proc/irq/10/kt-dup"));
}

void test_irq_file(ktest_ctx* t)
{
	proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	// The tick's action is not shareable.
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/proc/irq/0/irq"), O_RDONLY, 0), -EBUSY);
	timer_irq_borrow borrow;
	pit_stop();
	long fd = sys_open(ktest_kbuf("/proc/irq/0/irq"), O_RDONLY | O_NONBLOCK, 0);
	KT_ASSERT(t, fd >= 0);
	// The action is named after the opener.
	KT_ASSERT(t, irq_desc[0].action);
	KT_EXPECT_STREQ(t, irq_desc[0].action->name, current->comm);
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/proc/irq/0/irq"), O_RDONLY, 0), -EBUSY);
	int n = 0;
	// A tick edge latched while the line was masked may arrive at the
	// request: take it, until the line is on and quiet.
	for (int round = 0; round < 5; round++) {
		long r = sys_read(fd, ktest_kbuf(reinterpret_cast<char*>(&n)), sizeof(n));
		for (unsigned long i = 0; i < 3000000ul; i++)
			asm volatile("pause");
		if (r == -EAGAIN && !(irq_desc[0].status & IRQ_DISABLED))
			break;
	}
	char small[3];
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(small), sizeof(small)), -EINVAL);
	disable_irq(0);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(reinterpret_cast<char*>(&n)), sizeof(n)), -EAGAIN);
	KT_EXPECT(t, !(irq_desc[0].status & IRQ_DISABLED));
	// One interrupt: counted, and the line is off until read again.
	pit_start();
	KT_EXPECT(t, wait_until([](void*) { return (irq_desc[0].status & IRQ_DISABLED) != 0; }, nullptr));
	pit_stop();
	file* f = fget(fd);
	KT_ASSERT(t, f);
	KT_EXPECT_EQ(t, f->f_op->poll(f, nullptr), 65);
	fput(f);
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(reinterpret_cast<char*>(&n)), sizeof(n)), 4);
	KT_EXPECT_EQ(t, n, 1);
	KT_EXPECT(t, irq_desc[0].status & IRQ_DISABLED);
	// A blocking read turns the line back on and sleeps until the next
	// interrupt.
	KT_EXPECT_EQ(t, sys_fcntl(static_cast<unsigned>(fd), F_SETFL, 0), 0);
	pit_start();
	n = 0;
	KT_EXPECT_EQ(t, sys_read(fd, ktest_kbuf(reinterpret_cast<char*>(&n)), sizeof(n)), 4);
	pit_stop();
	KT_EXPECT(t, n >= 1);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT(t, !irq_desc[0].action);
}

} // namespace

KTEST_SUITE(irq_spurious,
	KTEST_CASE(test_sample_rule),
	KTEST_CASE(test_bogus_result_is_reported_and_unhandled),
	KTEST_CASE(test_real_line_turned_off),
	KTEST_CASE(test_noirqdebug_skips_the_detector),
	KTEST_CASE(test_misrouted_polling),
	KTEST_CASE(test_turned_off_line_is_polled_and_revived),
	KTEST_CASE(test_proc_tree),
	KTEST_CASE(test_irq_file));
