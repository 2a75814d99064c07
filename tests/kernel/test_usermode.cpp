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
#include "ring3_util.h"
#include <zuvex/notifier.h>

struct hw_tss_sp0 {
	u32 back_link;
	u32 sp0;
};
extern "C" hw_tss_sp0 main_tss;
extern "C" char user_stub_start[], user_stub_end[], user_stub_sysenter_return[];
extern "C" void user_mode_enter(unsigned long eip, unsigned long esp, unsigned long esi,
	unsigned long edi);
extern "C" char user_mode_returned[];
extern "C" unsigned long user_mode_saved_esp;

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
    // Enters ring 3 with an iret frame; comes back at user_mode_returned.
    ".globl user_mode_enter, user_mode_returned\n"
    "user_mode_enter:\n"
    "	pushl %ebp\n"
    "	pushl %ebx\n"
    "	pushl %esi\n"
    "	pushl %edi\n"
    "	movl %esp, user_mode_saved_esp\n"
    "	movl 20(%esp), %eax\n"
    "	movl 24(%esp), %ecx\n"
    "	movl 28(%esp), %esi\n"
    "	movl 32(%esp), %edi\n"
    "	pushl $0x7b\n"
    "	pushl %ecx\n"
    "	pushl $0x202\n"
    "	pushl $0x73\n"
    "	pushl %eax\n"
    "	iret\n"
    "user_mode_returned:\n"
    "	movl user_mode_saved_esp, %esp\n"
    "	popl %edi\n"
    "	popl %esi\n"
    "	popl %ebx\n"
    "	popl %ebp\n"
    "	ret\n");

unsigned long user_mode_saved_esp;

namespace {

// Ring-3 code entering the kernel lands on the TSS's ESP0: a stack of its
// own, with its own thread record, not the one this test runs on.
alignas(8192) char user_kernel_stack[8192];
alignas(4096) u8 user_page[4096];
int user_int3_seen;

int user_int3_returns_to_kernel(notifier*, unsigned long event, void* data)
{
	auto* a = static_cast<die_event_args*>(data);
	if (event != DIE_INT3 || !user_mode(a->regs))
		return NOTIFIER_RESULT_DONE;
	user_int3_seen++;
	a->regs->eip = reinterpret_cast<unsigned long>(user_mode_returned);
	a->regs->cs = KERNEL_CS;
	a->regs->eflags = 0x202;
	return NOTIFIER_RESULT_STOP;
}

// The stub's page appears at this user address, through a page table of
// the test's own in the current page directory.
constexpr unsigned long USER_BASE = 0x00400000;
unsigned long user_page_table;

bool user_page_map()
{
	u32* pgd = ring3_page_dir();
	if (pgd[USER_BASE >> 22] & 1)
		return false;
	user_page_table = get_zeroed_page(GFP_KERNEL);
	if (!user_page_table)
		return false;
	auto* pt = reinterpret_cast<u32*>(user_page_table);
	pt[(USER_BASE >> 12) & 1023] = static_cast<u32>(reinterpret_cast<unsigned long>(user_page) - 0xDD000000ul) | 0x7;
	pgd[USER_BASE >> 22] = static_cast<u32>(user_page_table - 0xDD000000ul) | 0x67;
	ring3_tlb_flush();
	return true;
}

void user_page_unmap()
{
	ring3_page_dir()[USER_BASE >> 22] = 0;
	ring3_tlb_flush();
	free_page(user_page_table);
}

void system_calls_from_ring3(ktest_ctx* t)
{
	unsigned long phys = USER_BASE;
	memset(user_page, 0, sizeof(user_page));
	memcpy(user_page, user_stub_start, user_stub_end - user_stub_start);
	bool sep = cpu_has(&boot_cpu_data, X86_FEATURE_SEP);

	auto* ti = reinterpret_cast<thread_info_block*>(user_kernel_stack);
	*ti = *current_thread_info();
	ti->flags = 0;
	ti->preempt_count = 0;
	ti->addr_limit = USER_DS;
	ti->sysenter_return = reinterpret_cast<void*>(phys + (user_stub_sysenter_return - user_stub_start));
	u32 old_sp0 = main_tss.sp0;
	main_tss.sp0 = reinterpret_cast<u32>(user_kernel_stack) + sizeof(user_kernel_stack) - 8;
	if (sep)
		sysenter_msrs_setup();

	notifier nb = { user_int3_returns_to_kernel, nullptr, 0 };
	KT_ASSERT_EQ(t, register_die_notifier(&nb), 0);
	user_int3_seen = 0;
	bool mapped = user_page_map();
	if (mapped) {
		user_mode_enter(phys, phys + 0xe00, phys, sep ? 1 : 0);
		user_page_unmap();
	}
	(void)unregister_die_notifier(&nb);
	main_tss.sp0 = old_sp0;

	auto result = [](unsigned off) {
		s32 v;
		memcpy(&v, user_page + off, 4);
		return v;
	};
	KT_ASSERT(t, mapped);
	KT_EXPECT_EQ(t, user_int3_seen, 1);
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

} // namespace

KTEST_SUITE(usermode, KTEST_CASE(system_calls_from_ring3));
