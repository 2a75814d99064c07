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
    "user_stub_end:\n");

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

} // namespace

KTEST_SUITE(usermode, KTEST_CASE(system_calls_from_ring3));
