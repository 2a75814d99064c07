// Entry and traps from kernel code: the system-call gate and table,
// exception-table fix-ups, the die chain, BUG detection, symbol lookup.
#include <asm/entry.h>
#include <asm/i8259.h>
#include <asm/ptrace.h>
#include <asm/setup.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zuvex/extable.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/notifier.h>
#include <zuvex/panic.h>
#include <zuvex/syscalls.h>

namespace {

struct syscall_result {
	long eax;
	unsigned long ebx, ecx, edx, esi, edi;
};

// An int $0x80 from ring 0: the gate, the frame and the dispatch are the
// real ones; the return takes the kernel-mode branch.
syscall_result int80(unsigned long nr)
{
	syscall_result r;
	asm volatile("pushl %%ebp\n\t"
		     "movl $0x66, %%ebp\n\t"
		     "int $0x80\n\t"
		     "cmpl $0x66, %%ebp\n\t"
		     "je 1f\n\t"
		     "movl $0xbad, %%ebx\n"
		     "1:\tpopl %%ebp"
		     : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx), "=S"(r.esi), "=D"(r.edi)
		     : "0"(nr), "1"(0x11), "2"(0x22), "3"(0x33), "4"(0x44), "5"(0x55)
		     : "memory");
	return r;
}

void syscall_numbers_without_handler_return_enosys(ktest_ctx* t)
{
	// Slots that stay empty for good (old calls never built), and numbers past the table.
	static const unsigned long numbers[] = { 17, 31, 222, 285, 333, 334, 0x7fffffff, 0xffffffff };
	for (unsigned long nr : numbers) {
		syscall_result r = int80(nr);
		KT_EXPECT_EQ(t, r.eax, -ENOSYS);
		KT_EXPECT_EQ(t, r.ebx, 0x11);
		KT_EXPECT_EQ(t, r.ecx, 0x22);
		KT_EXPECT_EQ(t, r.edx, 0x33);
		KT_EXPECT_EQ(t, r.esi, 0x44);
		KT_EXPECT_EQ(t, r.edi, 0x55);
	}
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(syscall_handler_table[285]),
		reinterpret_cast<unsigned long>(&sys_not_implemented));
}

// With the trace flag set the call goes through the tracing entry and the
// exit work; without a tracer attached the result is the same.
void traced_call_takes_the_tracing_entry(ktest_ctx* t)
{
	set_thread_flag(TIF_SYSCALL_TRACE);
	syscall_result r = int80(17);   // a number that stays without a call
	syscall_result big = int80(400);
	clear_thread_flag(TIF_SYSCALL_TRACE);
	KT_EXPECT_EQ(t, r.eax, -ENOSYS);
	KT_EXPECT_EQ(t, r.ebx, 0x11);
	KT_EXPECT_EQ(t, r.edi, 0x55);
	KT_EXPECT_EQ(t, big.eax, -ENOSYS);
}

// A kernel-mode divide error and general protection fault with
// exception-table entries resume at the fix-up, silently.
void kernel_faults_with_fixup_resume(ktest_ctx* t)
{
	int resumed = 0;
	asm volatile("xorl %%ecx, %%ecx\n"
		     "1:\tdivl %%ecx\n\t"
		     "jmp 3f\n"
		     "2:\tmovl $1, %0\n"
		     "3:\n"
		     ZUVEX_ASM_EXTABLE(1b, 2b)
		     : "+r"(resumed) : "a"(1), "d"(0) : "ecx", "memory");
	KT_EXPECT_EQ(t, resumed, 1);
	resumed = 0;
	asm volatile("movl $0x1234, %%ecx\n"
		     "1:\tmovl %%ecx, %%fs\n\t"
		     "jmp 3f\n"
		     "2:\tmovl $2, %0\n"
		     "3:\n"
		     ZUVEX_ASM_EXTABLE(1b, 2b)
		     : "+r"(resumed) : : "ecx", "memory");
	KT_EXPECT_EQ(t, resumed, 2);
	resumed = 0;
	asm volatile("1:\tmovl 0xc0000000, %%ecx\n\t"
		     "jmp 3f\n"
		     "2:\tmovl $3, %0\n"
		     "3:\n"
		     ZUVEX_ASM_EXTABLE(1b, 2b)
		     : "+r"(resumed) : : "ecx", "memory");
	KT_EXPECT_EQ(t, resumed, 3);
}

struct die_probe {
	notifier nb;
	int calls;
	unsigned long last_event;
	int last_trap;
};
die_probe dprobe;

// Consumes divide errors: steps over the two-byte divl and stops the walk.
int die_consume_divide(notifier*, unsigned long event, void* data)
{
	auto* a = static_cast<die_event_args*>(data);
	dprobe.calls++;
	dprobe.last_event = event;
	dprobe.last_trap = a->trapnr;
	if (event == DIE_TRAP && a->trapnr == 0) {
		a->regs->eip += 2;
		return NOTIFIER_RESULT_STOP;
	}
	if (event == DIE_INT3)
		return NOTIFIER_RESULT_STOP;
	return NOTIFIER_RESULT_DONE;
}

void die_chain_consumes_traps(ktest_ctx* t)
{
	dprobe = {};
	dprobe.nb.call = die_consume_divide;
	KT_ASSERT_EQ(t, register_die_notifier(&dprobe.nb), 0);
	asm volatile("xorl %%ecx, %%ecx; divl %%ecx" : : "a"(1), "d"(0) : "ecx");
	KT_EXPECT_EQ(t, dprobe.calls, 1);
	KT_EXPECT_EQ(t, dprobe.last_trap, 0);
	asm volatile("int3");
	KT_EXPECT_EQ(t, dprobe.calls, 2);
	KT_EXPECT_EQ(t, dprobe.last_event, DIE_INT3);
	KT_EXPECT_EQ(t, unregister_die_notifier(&dprobe.nb), 0);
	KT_EXPECT_EQ(t, unregister_die_notifier(&dprobe.nb), -ENOENT);
}

__attribute__((noinline)) void has_ud2()
{
	asm volatile("jmp 1f; ud2; 1:");
}

void ud2_detection(ktest_ctx* t)
{
	auto f = reinterpret_cast<unsigned long>(has_ud2);
	const u8* p = reinterpret_cast<const u8*>(f);
	unsigned long at = 0;
	for (int i = 0; i < 32; i++)
		if (p[i] == 0x0f && p[i + 1] == 0x0b) {
			at = f + i;
			break;
		}
	KT_ASSERT(t, at);
	KT_EXPECT(t, bug_address_is_ud2(at));
	KT_EXPECT(t, !bug_address_is_ud2(at + 1));
	KT_EXPECT(t, !bug_address_is_ud2(0x1000));
	KT_EXPECT(t, !bug_address_is_ud2(0xC0000000));
	u8 b;
	KT_EXPECT_EQ(t, probe_kernel_read(&b, reinterpret_cast<void*>(0xC0000000), 1), -EFAULT);
	KT_EXPECT_EQ(t, probe_kernel_read(&b, p, 1), 0);
}

void symbol_lookup(ktest_ctx* t)
{
	char buf[KSYM_SYMBOL_LEN];
	auto irq = reinterpret_cast<unsigned long>(do_IRQ);
	sprint_symbol(buf, irq);
	KT_EXPECT(t, !strncmp(buf, "do_IRQ+0x0/0x", 13));
	sprint_symbol(buf, irq + 3);
	KT_EXPECT(t, !strncmp(buf, "do_IRQ+0x3/0x", 13));
	KT_EXPECT_EQ(t, kallsyms_address_of_name("do_IRQ"), irq);
	KT_EXPECT_EQ(t, kallsyms_address_of_name("no_such_symbol_anywhere"), 0);
	sprint_symbol(buf, 0x1234);
	KT_EXPECT_STREQ(t, buf, "0x1234");
	KT_EXPECT(t, !kallsyms_address_known(0x1234));
	KT_EXPECT_EQ(t, kallsyms_lookup_text(0x1234, buf, sizeof(buf)), 0);
	// %pS goes through the same table.
	snprintf(buf, sizeof(buf), "%pS", reinterpret_cast<void*>(irq + 1));
	KT_EXPECT(t, !strncmp(buf, "do_IRQ+0x1/0x", 13));
	// The last text address belongs to the last symbol, sized to the end.
	unsigned long last = reinterpret_cast<unsigned long>(_etext) - 1;
	KT_EXPECT(t, kallsyms_lookup_text(last, buf, sizeof(buf)) > 0);
}

// A single step in kernel mode marks the thread instead of signalling and
// turns the trap flag off again.
void kernel_single_step_sets_thread_flag(ktest_ctx* t)
{
	clear_thread_flag(TIF_SINGLESTEP);
	unsigned long flags;
	asm volatile("pushfl\n\t"
		     "orl $0x100, (%%esp)\n\t"
		     "popfl\n\t"
		     "nop\n\t"
		     "nop\n\t"
		     "pushfl\n\t"
		     "popl %0" : "=r"(flags) : : "memory", "cc");
	KT_EXPECT(t, test_thread_flag(TIF_SINGLESTEP));
	KT_EXPECT(t, !(flags & 0x100));
	clear_thread_flag(TIF_SINGLESTEP);
}

// A ud2 whose bug-table entry is flagged as a warning reports and
// continues after the instruction.
void warning_ud2_continues(ktest_ctx* t)
{
	int after = 0;
	ktest_expected_reports expected;
	asm volatile("1:\tud2\n\t"
		     ".pushsection __bug_table, \"a\"\n\t.balign 4\n\t.long 1b\n\t.word 1, 0\n\t.popsection\n\t"
		     "movl $1, %0" : "+r"(after) : : "memory");
	KT_EXPECT_EQ(t, after, 1);
	KT_EXPECT(t, tainted_mask & (1u << TAINT_WARN));
}

int nmi_calls;
int nmi_stopper(notifier*, unsigned long event, void*)
{
	if (event != DIE_NMI_IPI)
		return NOTIFIER_RESULT_DONE;
	nmi_calls++;
	return NOTIFIER_RESULT_STOP;
}

// A software NMI through the vector-2 gate: no reason bits in port 0x61,
// so it is offered to the die chain as an unknown NMI, which stops it.
void nmi_of_unknown_reason_goes_to_die_chain(ktest_ctx* t)
{
	notifier nb = { nmi_stopper, nullptr, 0 };
	nmi_calls = 0;
	KT_ASSERT_EQ(t, register_die_notifier(&nb), 0);
	asm volatile("int $2" ::: "memory");
	(void)unregister_die_notifier(&nb);
	KT_EXPECT_EQ(t, nmi_calls, 1);
}

void taint_string_and_end_marker(ktest_ctx* t)
{
	unsigned long before = taint_mask_get();
	{
		ktest_expected_reports expected;
		warn_slowpath(__FILE__, __LINE__, "ktest warning %d\n", 1);
	}
	KT_EXPECT(t, taint_mask_get() & (1u << TAINT_WARN));
	KT_EXPECT_EQ(t, test_taint(TAINT_WARN), -1);
	if (!(before & ~(1ul << TAINT_WARN)))
		KT_EXPECT_STREQ(t, tainted_flags_string(), "Tainted:         W ");
	u64 id = oops_id;
	oops_end_marker_print();
	KT_EXPECT(t, oops_id == id + 1);
}

} // namespace

KTEST_SUITE(traps,
	KTEST_CASE(syscall_numbers_without_handler_return_enosys),
	KTEST_CASE(traced_call_takes_the_tracing_entry),
	KTEST_CASE(kernel_faults_with_fixup_resume),
	KTEST_CASE(die_chain_consumes_traps),
	KTEST_CASE(ud2_detection),
	KTEST_CASE(symbol_lookup),
	KTEST_CASE(kernel_single_step_sets_thread_flag),
	KTEST_CASE(warning_ud2_continues),
	KTEST_CASE(nmi_of_unknown_reason_goes_to_die_chain),
	KTEST_CASE(taint_string_and_end_marker));
