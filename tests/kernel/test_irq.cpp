// The interrupt core on real lines: the PIT on line 0 through the 8259,
// shared handlers, disable/enable nesting, free_irq, spurious lines 7/15.
#include <asm/desc.h>
#include <asm/entry.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/setup.h>
#include <zuvex/irq.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "timer_irq_borrow.h"
#include <zuvex/preempt.h>

namespace {

struct pit_probe {
	volatile unsigned calls;
	volatile bool saw_irqs_on;
	volatile bool saw_in_irq;
	volatile bool saw_line_masked;
	int result;
};

int pit_handler(unsigned irq, void* dev)
{
	auto* p = static_cast<pit_probe*>(dev);
	p->calls = p->calls + 1;
	p->saw_irqs_on = irqs_enabled();
	p->saw_in_irq = in_irq();
	p->saw_line_masked = i8259_cached_mask & (1u << irq);
	return p->result;
}

// PIT channel 0 as a 1 kHz rate generator.
void pit_start()
{
	outb(0x34, 0x43);
	outb(1193 & 0xff, 0x40);
	outb(1193 >> 8, 0x40);
}

void pit_stop()
{
	// Mode 0 waits with its output low until a count is written: no edge.
	outb(0x30, 0x43);
}

// Waits until *counter reaches target; false when it never does.
bool wait_for(volatile unsigned* counter, unsigned target)
{
	for (unsigned long i = 0; i < 400000000ul; i++) {
		if (*counter >= target)
			return true;
		asm volatile("pause");
	}
	return false;
}

// Lets about `ms` PIT periods pass, counted by a private handler-free spin.
void spin_a_while()
{
	for (unsigned long i = 0; i < 3000000ul; i++)
		asm volatile("pause");
}

void pit_line_fires_and_is_masked_while_handled(ktest_ctx* t)
{
	timer_irq_borrow borrow;   // line 0 and the PIT are this test's
	pit_probe p = {};
	p.result = IRQ_HANDLED;
	pit_stop();
	unsigned before = kstat_irqs_cpu(0, 0);
	KT_ASSERT_EQ(t, request_irq(0, pit_handler, 0, "ktest-pit", &p), 0);
	KT_EXPECT(t, !(irq_desc[0].status & IRQ_DISABLED));
	KT_EXPECT(t, !(i8259_cached_mask & 1));
	KT_EXPECT(t, !(inb(0x21) & 1));
	pit_start();
	KT_EXPECT(t, wait_for(&p.calls, 5));
	pit_stop();
	free_irq(0, &p);
	KT_EXPECT(t, kstat_irqs_cpu(0, 0) - before >= p.calls);
	KT_EXPECT(t, p.saw_irqs_on);
	KT_EXPECT(t, p.saw_in_irq);
	KT_EXPECT(t, p.saw_line_masked);
	KT_EXPECT(t, irq_desc[0].status & IRQ_DISABLED);
	KT_EXPECT(t, i8259_cached_mask & 1);
	KT_EXPECT(t, inb(0x21) & 1);
	KT_EXPECT(t, !irq_desc[0].action);
}

void irqf_disabled_runs_handler_with_interrupts_off(ktest_ctx* t)
{
	timer_irq_borrow borrow;   // line 0 and the PIT are this test's
	pit_probe p = {};
	p.result = IRQ_HANDLED;
	KT_ASSERT_EQ(t, request_irq(0, pit_handler, IRQF_DISABLED, "ktest-pit", &p), 0);
	pit_start();
	KT_EXPECT(t, wait_for(&p.calls, 2));
	pit_stop();
	free_irq(0, &p);
	KT_EXPECT(t, !p.saw_irqs_on);
}

void shared_handlers_all_run(ktest_ctx* t)
{
	timer_irq_borrow borrow;   // line 0 and the PIT are this test's
	pit_probe a = {}, b = {};
	a.result = IRQ_NONE;
	b.result = IRQ_HANDLED;
	KT_ASSERT_EQ(t, request_irq(0, pit_handler, IRQF_SHAREABLE, "ktest-a", &a), 0);
	KT_ASSERT_EQ(t, request_irq(0, pit_handler, IRQF_SHAREABLE, "ktest-b", &b), 0);
	pit_probe c = {};
	KT_EXPECT_EQ(t, request_irq(0, pit_handler, 0, "ktest-c", &c), -EBUSY);
	KT_EXPECT_EQ(t, request_irq(0, pit_handler, IRQF_SHAREABLE | IRQ_TYPE_LEVEL_HIGH, "ktest-c", &c), -EBUSY);
	KT_EXPECT(t, irq_line_requestable(0, IRQF_SHAREABLE));
	KT_EXPECT(t, !irq_line_requestable(0, 0));
	pit_start();
	KT_EXPECT(t, wait_for(&b.calls, 3));
	KT_EXPECT(t, a.calls >= 3);
	// A device id no action carries changes nothing.
	free_irq(0, &c);
	KT_EXPECT(t, irq_desc[0].action && irq_desc[0].action->next);
	free_irq(0, &a);
	unsigned seen = b.calls, a_seen = a.calls;
	KT_EXPECT(t, wait_for(&b.calls, seen + 3));
	KT_EXPECT_EQ(t, a.calls, a_seen);
	KT_EXPECT(t, !(irq_desc[0].status & IRQ_DISABLED));
	pit_stop();
	free_irq(0, &b);
	KT_EXPECT(t, irq_desc[0].status & IRQ_DISABLED);
}

void request_refuses_bad_arguments(ktest_ctx* t)
{
	pit_probe p = {};
	struct { unsigned irq; irq_handler_t h; unsigned long flags; void* dev; int err; } cases[] = {
		{ 16, pit_handler, 0, &p, -EINVAL },
		{ 0xffffffffu, pit_handler, 0, &p, -EINVAL },
		{ 3, nullptr, 0, &p, -EINVAL },
		{ 3, pit_handler, IRQF_SHAREABLE, nullptr, -EINVAL },
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, request_irq(c.irq, c.h, c.flags, "ktest", c.dev), c.err);
	irq_desc[3].status |= IRQ_NOREQUEST;
	KT_EXPECT_EQ(t, request_irq(3, pit_handler, 0, "ktest", &p), -EINVAL);
	irq_desc[3].status &= ~IRQ_NOREQUEST;
	KT_EXPECT(t, !irq_desc[3].action);
}

void disable_enable_nest(ktest_ctx* t)
{
	timer_irq_borrow borrow;   // line 0 and the PIT are this test's
	pit_probe p = {};
	p.result = IRQ_HANDLED;
	KT_ASSERT_EQ(t, request_irq(0, pit_handler, 0, "ktest-pit", &p), 0);
	pit_start();
	KT_EXPECT(t, wait_for(&p.calls, 2));
	disable_irq(0);
	disable_irq(0);
	KT_EXPECT_EQ(t, irq_desc[0].depth, 2);
	unsigned frozen = p.calls;
	spin_a_while();
	enable_irq(0);
	spin_a_while();
	KT_EXPECT_EQ(t, p.calls, frozen);
	KT_EXPECT(t, irq_desc[0].status & IRQ_DISABLED);
	KT_EXPECT(t, i8259_cached_mask & 1);
	irq_desc[0].status &= ~IRQ_NOPROBE;
	enable_irq(0);
	KT_EXPECT(t, !(irq_desc[0].status & IRQ_DISABLED));
	KT_EXPECT(t, irq_desc[0].status & IRQ_NOPROBE);
	KT_EXPECT(t, wait_for(&p.calls, frozen + 2));
	pit_stop();
	free_irq(0, &p);
	// Unbalanced: reported, nothing changes.
	unsigned depth = irq_desc[0].depth;
	u32 status = irq_desc[0].status;
	irq_desc[0].depth = 0;
	{
		ktest_expected_reports expected;
		enable_irq(0);
	}
	KT_EXPECT_EQ(t, irq_desc[0].depth, 0);
	KT_EXPECT_EQ(t, irq_desc[0].status, status);
	irq_desc[0].depth = depth;
}

// On one processor a handler runs only inside the flow handler; free_irq
// from process context therefore returns with none running, and the
// handler is never called afterwards.
void free_irq_returns_with_no_handler_running(ktest_ctx* t)
{
	timer_irq_borrow borrow;   // line 0 and the PIT are this test's
	pit_probe p = {};
	p.result = IRQ_HANDLED;
	KT_ASSERT_EQ(t, request_irq(0, pit_handler, 0, "ktest-pit", &p), 0);
	pit_start();
	KT_EXPECT(t, wait_for(&p.calls, 3));
	free_irq(0, &p);
	KT_EXPECT(t, !(irq_desc[0].status & IRQ_INPROGRESS));
	unsigned after = p.calls;
	spin_a_while();
	pit_stop();
	KT_EXPECT_EQ(t, p.calls, after);
}

void spurious_line_reported_once_and_counted(ktest_ctx* t)
{
	static const unsigned lines[] = { 7, 15 };
	for (unsigned line : lines) {
		KT_ASSERT(t, !irq_desc[line].action);
		KT_ASSERT(t, i8259_cached_mask & (1u << line));
		unsigned errors = error_irq_count;
		unsigned counted = kstat_irqs_cpu(line, 0);
		i8259_spurious_reported &= ~(1u << line);
		{
			irq_save_guard g;
			// What do_IRQ does for the vector of a spurious interrupt.
			irq_desc[line].handle_irq(line, &irq_desc[line]);
			irq_desc[line].handle_irq(line, &irq_desc[line]);
		}
		KT_EXPECT_EQ(t, error_irq_count - errors, 2);
		KT_EXPECT_EQ(t, kstat_irqs_cpu(line, 0) - counted, 2);
		KT_EXPECT(t, i8259_spurious_reported & (1u << line));
		KT_EXPECT(t, i8259_cached_mask & (1u << line));
	}
}

void slave_line_mask_writes_slave_only(ktest_ctx* t)
{
	u8 master = inb(0x21);
	i8259_line_unmask(10);
	KT_EXPECT(t, !(inb(0xa1) & (1u << 2)));
	KT_EXPECT_EQ(t, inb(0x21), master);
	i8259_line_mask(10);
	KT_EXPECT(t, inb(0xa1) & (1u << 2));
	KT_EXPECT_EQ(t, inb(0x21), master);
	KT_EXPECT_EQ(t, inb(0xa1), (i8259_cached_mask >> 8) & 0xff);
}

// The PIT is the device: started after probe_irq_on, line 0 is found.
void autoprobe_finds_the_pit_line(ktest_ctx* t)
{
	timer_irq_borrow borrow;   // line 0 and the PIT are this test's
	pit_stop();
	// enable_irq in the earlier cases marked line 0 as not probeable.
	irq_desc[0].status &= ~IRQ_NOPROBE;
	unsigned long mask = probe_irq_on();
	KT_EXPECT(t, mask & 1);
	KT_EXPECT(t, !(mask & (1u << 2)));   // the cascade has an action
	pit_start();
	for (unsigned long i = 0; i < 400000000ul && (irq_desc[0].status & IRQ_WAITING); i++)
		asm volatile("pause");
	pit_stop();
	KT_EXPECT_EQ(t, probe_irq_off(mask), 0);
	KT_EXPECT(t, !(irq_desc[0].status & IRQ_WAITING));
	KT_EXPECT(t, !(irq_desc[0].status & IRQ_AUTODETECT));
	KT_EXPECT(t, i8259_cached_mask & 1);
	// Nothing fires: probe_irq_off gives 0 and probe_irq_mask no bits.
	mask = probe_irq_on();
	KT_EXPECT_EQ(t, probe_irq_mask(mask), 0);
	KT_EXPECT_EQ(t, i8259_cached_mask & 0xfffb, 0xfffb & 0xffff);
}

// After resume the cached mask, not the chips' state before suspend,
// decides which lines are masked.
void resume_restores_the_cached_mask(ktest_ctx* t)
{
	i8259_suspend();
	outb(0x00, 0x21);
	outb(0x00, 0xa1);
	{
		irq_save_guard g;
		i8259_resume();
	}
	KT_EXPECT_EQ(t, inb(0x21), i8259_cached_mask & 0xff);
	KT_EXPECT_EQ(t, inb(0xa1), (i8259_cached_mask >> 8) & 0xff);
}

void lines_start_on_the_8259_with_level_flow(ktest_ctx* t)
{
	for (unsigned i = 0; i < NR_IRQS; i++) {
		KT_EXPECT(t, irq_desc[i].chip == &i8259A_chip);
		KT_EXPECT(t, irq_desc[i].handle_irq == handle_level_irq);
		KT_EXPECT_STREQ(t, irq_desc[i].name, "XT");
		KT_EXPECT_EQ(t, irq_desc[i].irq, i);
	}
	KT_EXPECT_STREQ(t, irq_desc[2].action ? irq_desc[2].action->name : nullptr, "cascade");
	KT_EXPECT_EQ(t, vector_to_irq_table[0x30], 0);
	KT_EXPECT_EQ(t, vector_to_irq_table[0x3f], 15);
	KT_EXPECT_EQ(t, vector_to_irq_table[0x2f], -1);
	KT_EXPECT_EQ(t, vector_to_irq_table[0x80], -1);
	KT_EXPECT(t, irq_descriptor_lookup(16) == nullptr);
}

// The device gates must not land on the vectors the trap set-up took: a
// device gate over 0x80 would turn every system call into an interrupt.
void device_gates_skip_used_vectors(ktest_ctx* t)
{
	static const struct {
		unsigned vector;
		bool used;
		u32 flags;   // the gate's present/privilege/type bits
	} cases[] = {
		{ 0, true, idt_gate_flags(GATE_INTERRUPT, 0) },
		{ 3, true, idt_gate_flags(GATE_INTERRUPT, 3) },
		{ 8, true, idt_gate_flags(GATE_TASK, 0) },
		{ 14, true, idt_gate_flags(GATE_INTERRUPT, 0) },
		{ 31, true, 0 },
		{ FIRST_EXTERNAL_VECTOR, false, idt_gate_flags(GATE_INTERRUPT, 0) },
		{ 0x30, false, idt_gate_flags(GATE_INTERRUPT, 0) },
		{ 0x7f, false, idt_gate_flags(GATE_INTERRUPT, 0) },
		{ SYSCALL_VECTOR, true, idt_gate_flags(GATE_TRAP, 3) },
		{ 0x81, false, idt_gate_flags(GATE_INTERRUPT, 0) },
		{ 0xff, false, idt_gate_flags(GATE_INTERRUPT, 0) },
	};
	for (const auto& c : cases) {
		KT_EXPECT_EQ(t, test_bit(c.vector, used_vectors.bits), c.used);
		if (c.flags)
			KT_EXPECT_EQ(t, kernel_idt[c.vector].b & 0xff00u, c.flags);
	}
	KT_EXPECT_EQ(t, bitmap_weight(used_vectors.bits, 256), FIRST_EXTERNAL_VECTOR + 1);
}

int time_hook_calls;
int time_hook_result;
int counting_time_hook()
{
	time_hook_calls++;
	return time_hook_result;
}

// A PC sets no platform hook; a set time hook runs first, and only a
// non-zero return keeps the "timer" action off line 0.
void time_hook_replaces_timer_action_only_when_it_says_so(ktest_ctx* t)
{
	KT_EXPECT(t, !x86_platform_hooks.pre_time_init && !x86_platform_hooks.time_init &&
		!x86_platform_hooks.pre_intr_init && !x86_platform_hooks.intr_init && !x86_platform_hooks.trap_init);
	timer_irq_borrow borrow;
	KT_ASSERT(t, !irq_desc[0].action);
	time_hook_calls = 0;
	x86_platform_hooks.time_init = counting_time_hook;
	time_hook_result = 1;
	timer_irq_setup();
	KT_EXPECT_EQ(t, time_hook_calls, 1);
	KT_EXPECT(t, !irq_desc[0].action);
	time_hook_result = 0;
	timer_irq_setup();
	x86_platform_hooks.time_init = nullptr;
	KT_EXPECT_EQ(t, time_hook_calls, 2);
	KT_EXPECT_STREQ(t, irq_desc[0].action ? irq_desc[0].action->name : nullptr, "timer");
	timer_irq_teardown();   // the borrow puts it back
}

void proc_interrupts_rows(ktest_ctx* t)
{
	timer_irq_borrow borrow;   // line 0 and the PIT are this test's
	char buf[256];
	KT_ASSERT(t, !irq_desc[0].action);
	unsigned c0 = kstat_irqs_cpu(0, 0);
	arch_interrupts_row(buf, sizeof(buf), 0);
	char want[256];
	if (c0)
		snprintf(want, sizeof(want), "           CPU0       \n  0: %10u    XT-PIC-XT      \n", c0);
	else
		snprintf(want, sizeof(want), "           CPU0       \n");
	KT_EXPECT_STREQ(t, buf, want);
	snprintf(want, sizeof(want), "  2: %10u    XT-PIC-XT        cascade\n", kstat_irqs_cpu(2, 0));
	arch_interrupts_row(buf, sizeof(buf), 2);
	KT_EXPECT_STREQ(t, buf, want);
	pit_probe a = {}, b = {};
	KT_ASSERT_EQ(t, request_irq(5, pit_handler, IRQF_SHAREABLE, "first", &a), 0);
	KT_ASSERT_EQ(t, request_irq(5, pit_handler, IRQF_SHAREABLE, "second", &b), 0);
	arch_interrupts_row(buf, sizeof(buf), 5);
	snprintf(want, sizeof(want), "  5: %10u    XT-PIC-XT        first, second\n", kstat_irqs_cpu(5, 0));
	KT_EXPECT_STREQ(t, buf, want);
	free_irq(5, &a);
	free_irq(5, &b);
	KT_EXPECT_EQ(t, arch_interrupts_row(buf, sizeof(buf), 17), 0);
	arch_interrupts_row(buf, sizeof(buf), 16);
	KT_EXPECT(t, !strncmp(buf, "NMI: ", 5) && strstr(buf, "   Non-maskable interrupts\nTRM: "));
}

} // namespace

KTEST_SUITE(irq,
	KTEST_CASE(proc_interrupts_rows),
	KTEST_CASE(lines_start_on_the_8259_with_level_flow),
	KTEST_CASE(device_gates_skip_used_vectors),
	KTEST_CASE(time_hook_replaces_timer_action_only_when_it_says_so),
	KTEST_CASE(pit_line_fires_and_is_masked_while_handled),
	KTEST_CASE(irqf_disabled_runs_handler_with_interrupts_off),
	KTEST_CASE(shared_handlers_all_run),
	KTEST_CASE(request_refuses_bad_arguments),
	KTEST_CASE(disable_enable_nest),
	KTEST_CASE(free_irq_returns_with_no_handler_running),
	KTEST_CASE(spurious_line_reported_once_and_counted),
	KTEST_CASE(slave_line_mask_writes_slave_only),
	KTEST_CASE(resume_restores_the_cached_mask),
	KTEST_CASE(autoprobe_finds_the_pit_line));
