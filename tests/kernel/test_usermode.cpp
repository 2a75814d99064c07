// System calls from real ring-3 code (call 17, which stays without a
// handler): a small stub runs in user mode on a
// page mapped at a user address, calls int $0x80 and
// SYSENTER, and comes back to the test through an int3 that a die
// notifier turns into a return to kernel mode.
#include <asm/desc.h>
#include <asm/entry.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include "ktest_threads.h"
#include "ring3_util.h"

extern "C" char user_stub_start[], user_stub_end[], user_stub_sysenter_return[];

// The stub (copied to the user page).  esi = the page, edi = 1 to try
// SYSENTER; results go to the page at 0xf00.
asm(".text\n"
    ".globl user_stub_start, user_stub_end, user_stub_sysenter_return\n"
    "user_stub_start:\n"
    "	movl $17, %eax\n"
    "	movl $0x11, %ebx\n"
    "	int $0x80\n"
    "	movl %eax, 0xf00(%esi)\n"
    "	movl %ebx, 0xf04(%esi)\n"
    "	movl $333, %eax\n"
    "	int $0x80\n"
    "	movl %eax, 0xf08(%esi)\n"
    "	testl %edi, %edi\n"
    "	jz 9f\n"
    "	movl %esp, %edi\n"
    "	pushl %ecx\n"
    "	pushl %edx\n"
    "	pushl %ebp\n"
    "	movl %esp, %ebp\n"
    "	movl $17, %eax\n"
    "	sysenter\n"
    "user_stub_sysenter_return:\n"
    "	movl %edi, %esp\n"
    "	cmpl $0, 0xf10(%esi)\n"
    "	jne 2f\n"
    "	movl %eax, 0xf0c(%esi)\n"
    "	movl $1, 0xf10(%esi)\n"
    "	movl %esp, %edi\n"
    "	movl $0xdcfffffd, %ebp\n"   // the sixth-argument word would reach the limit
    "	movl $17, %eax\n"
    "	sysenter\n"
    "2:	movl %eax, 0xf14(%esi)\n"
    "9:	int3\n"
    "user_stub_end:\n"
    // SYSENTER with the trap flag set: POPF arms it for the instruction
    // after the next, so the first trap is the kernel's.
    ".globl step_stub_start, step_stub_end, step_stub_sysenter_return\n"
    "step_stub_start:\n"
    "	movl %esp, %edi\n"
    "	pushl %ecx\n"
    "	pushl %edx\n"
    "	pushl %ebp\n"
    "	movl %esp, %ebp\n"
    "	movl $17, %eax\n"
    "	pushl $0x302\n"
    "	popfl\n"
    "	sysenter\n"
    "step_stub_sysenter_return:\n"
    "	movl %edi, %esp\n"
    "	movl %eax, 0xf00(%esi)\n"
    "	int3\n"
    "step_stub_end:\n");
extern "C" char step_stub_start[], step_stub_end[], step_stub_sysenter_return[];

// SYSENTER with the user stack pointer just low enough for the sixth
// argument (the word at 0xDCFFFFFC): pselect6 with no sets, a zero
// time-out at 0x400f40 and the signal-mask record the sixth argument
// points to.  Absolute addresses: every register is an argument.
asm(".text\n"
    ".globl edge_stub_start, edge_stub_end, edge_stub_sysenter_return\n"
    "edge_stub_start:\n"
    "	movl %esp, 0x400f20\n"
    "	movl $308, %eax\n"
    "	xorl %ebx, %ebx\n"
    "	xorl %ecx, %ecx\n"
    "	xorl %edx, %edx\n"
    "	xorl %esi, %esi\n"
    "	movl $0x400f40, %edi\n"
    "	movl $0xdcfffffc, %ebp\n"
    "	sysenter\n"
    "edge_stub_sysenter_return:\n"
    "	movl 0x400f20, %esp\n"
    "	movl %eax, 0x400f00\n"
    "	int3\n"
    "edge_stub_end:\n");
extern "C" char edge_stub_start[], edge_stub_end[], edge_stub_sysenter_return[];

// sched_yield from ring 3, then the int3 (esi = the page).
asm(".text\n"
    ".globl yield_stub_start, yield_stub_end\n"
    "yield_stub_start:\n"
    "	movl $158, %eax\n"
    "	int $0x80\n"
    "	movl %eax, 0xf00(%esi)\n"
    "	int3\n"
    "yield_stub_end:\n");
extern "C" char yield_stub_start[], yield_stub_end[];

namespace {

alignas(4096) u8 user_page[4096];
// The stub's page appears at this user address.
constexpr unsigned long USER_BASE = 0x00400000;

void system_calls_from_ring3(ktest_ctx* t)
{
	unsigned long phys = USER_BASE;
	memset(user_page, 0, sizeof(user_page));
	memcpy(user_page, user_stub_start, user_stub_end - user_stub_start);
	bool sep = cpu_has(&boot_cpu_data, X86_FEATURE_SEP);

	if (sep)
		sysenter_msrs_setup();
	ring3_mapping m;
	bool mapped = ring3_map_pages(&m, USER_BASE, user_page, 1);
	bool ran = false;
	if (mapped) {
		ring3_run_options o;
		o.sysenter_return = phys + (user_stub_sysenter_return - user_stub_start);
		ran = ring3_run(phys, phys + 0xe00, phys, sep ? 1 : 0, o);
		ring3_unmap_pages(&m);
	}

	auto result = [](unsigned off) {
		s32 v;
		memcpy(&v, user_page + off, 4);
		return v;
	};
	KT_ASSERT(t, mapped);
	KT_EXPECT(t, ran);
	KT_EXPECT_EQ(t, result(0xf00), -ENOSYS);
	KT_EXPECT_EQ(t, result(0xf04), 0x11);
	KT_EXPECT_EQ(t, result(0xf08), -ENOSYS);
	if (sep) {
		KT_EXPECT_EQ(t, result(0xf0c), -ENOSYS);
		KT_EXPECT_EQ(t, result(0xf10), 1);
		// A user stack pointer of 0xDCFFFFFD or above: -EFAULT.
		KT_EXPECT_EQ(t, result(0xf14), -EFAULT);
	}
}

// The debug trap after a single-stepped SYSENTER arrives on the small
// SYSENTER stack; handled there, it would take a thread record that is
// none and flag it.  Moved to the task's stack, the trap flags the
// record ring 3 entered on and the call completes.
void single_stepped_sysenter_traps_on_the_task_stack(ktest_ctx* t)
{
	if (!cpu_has(&boot_cpu_data, X86_FEATURE_SEP))
		return;
	sysenter_msrs_setup();
	memset(user_page, 0, sizeof(user_page));
	memcpy(user_page, step_stub_start, step_stub_end - step_stub_start);
	ring3_mapping m;
	KT_ASSERT(t, ring3_map_pages(&m, USER_BASE, user_page, 1));
	ring3_run_options o;
	o.sysenter_return = USER_BASE + (step_stub_sysenter_return - step_stub_start);
	bool ran = ring3_run(USER_BASE, USER_BASE + 0xe00, USER_BASE, 0, o);
	ring3_unmap_pages(&m);
	KT_EXPECT(t, ran);
	s32 r;
	memcpy(&r, user_page + 0xf00, 4);
	KT_EXPECT_EQ(t, r, -ENOSYS);
	auto* ti = reinterpret_cast<thread_info_block*>(ring3_kernel_stack_top() & ~8191ul);
	KT_EXPECT(t, ti->flags & (1ul << TIF_SINGLESTEP));
	// The tracing entry keeps a stepping task's trap flag on across the
	// call, so the stub trapped once more in ring 3: that SIGTRAP and the
	// stepping flag must not reach the next case.
	__atomic_and_fetch(&ti->flags, ~(1ul << TIF_SINGLESTEP), __ATOMIC_RELAXED);
	flush_signals(current);
}

alignas(4096) u8 top_user_page[4096];

void sysenter_sixth_argument_in_the_last_user_word(ktest_ctx* t)
{
	if (!cpu_has(&boot_cpu_data, X86_FEATURE_SEP))
		return;
	sysenter_msrs_setup();
	constexpr unsigned long TOP_PAGE = 0xDCFFF000;
	struct edge_case {
		u32 sixth;   // the word at 0xDCFFFFFC
		s32 want;
	};
	static constexpr edge_case cases[] = {
		{ USER_BASE + 0xf50, 0 },       // a readable mask record (no mask)
		{ 0x10, -EFAULT },               // the word really is the argument
	};
	for (const edge_case& c : cases) {
		memset(user_page, 0, sizeof(user_page));
		memcpy(user_page, edge_stub_start, edge_stub_end - edge_stub_start);
		memset(top_user_page, 0, sizeof(top_user_page));
		memcpy(top_user_page + 0xffc, &c.sixth, 4);
		u32 mask_record[2] = { 0, 8 };
		memcpy(user_page + 0xf50, mask_record, sizeof(mask_record));
		ring3_mapping low, top;
		KT_ASSERT(t, ring3_map_pages(&low, USER_BASE, user_page, 1));
		if (!ring3_map_pages(&top, TOP_PAGE, top_user_page, 1)) {
			ring3_unmap_pages(&low);
			KT_ASSERT(t, false);
		}
		ring3_run_options o;
		o.sysenter_return = USER_BASE + (edge_stub_sysenter_return - edge_stub_start);
		bool ran = ring3_run(USER_BASE, USER_BASE + 0xe00, 0, 0, o);
		ring3_unmap_pages(&top);
		ring3_unmap_pages(&low);
		KT_EXPECT(t, ran);
		s32 r;
		memcpy(&r, user_page + 0xf00, 4);
		KT_EXPECT_EQ(t, r, c.want);
	}
}

} // namespace

// The regression: the switch back to a test whose ring-3 code was
// rescheduled loaded the entry stack from the task record, still the
// test's own; the next entry from ring 3 landed on the top of that stack
// instead of the harness's (a later sigreturn then restored a stale frame
// of the harness stack and the code ran off its end).
volatile bool yield_partner_stop;
void yield_partner(void*)
{
	while (!yield_partner_stop)
		ktest_yield();
}

void ring3_rescheduled_entered_on_the_tests_own_stack(ktest_ctx* t)
{
	memset(user_page, 0, sizeof(user_page));
	memcpy(user_page, yield_stub_start, yield_stub_end - yield_stub_start);
	yield_partner_stop = false;
	ktest_thread partner;
	KT_ASSERT(t, ktest_thread_run(&partner, yield_partner, nullptr, "yield_partner"));
	ring3_mapping m;
	bool mapped = ring3_map_pages(&m, USER_BASE, user_page, 1);
	bool ran = false;
	u64 switches = 0;
	if (mapped) {
		u64 before = sched_switch_count();
		ran = ring3_run(USER_BASE, USER_BASE + 0xe00, USER_BASE, 0);
		switches = sched_switch_count() - before;
		ring3_unmap_pages(&m);
	}
	yield_partner_stop = true;
	ktest_thread_join(&partner);
	KT_ASSERT(t, mapped);
	s32 r;
	memcpy(&r, user_page + 0xf00, 4);
	KT_EXPECT_EQ(t, r, 0);
	KT_EXPECT(t, switches > 0);   // the yield did switch away and back
	KT_EXPECT(t, ran);
}

KTEST_SUITE(usermode, KTEST_CASE(system_calls_from_ring3),
	KTEST_CASE(ring3_rescheduled_entered_on_the_tests_own_stack),
	KTEST_CASE(single_stepped_sysenter_traps_on_the_task_stack),
	KTEST_CASE(sysenter_sixth_argument_in_the_last_user_word));
