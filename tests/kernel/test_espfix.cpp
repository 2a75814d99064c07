// Which returns to ring 3 go through the 16-bit stack fix-up: a user
// program on an LDT stack segment makes a system call; a 16-bit segment
// rewrites the fix-up descriptor for exactly that frame, a 32-bit one
// leaves it alone.  Either way the program gets its whole ESP back.
// Traps and NMIs taken while on the fix-up stack run their handlers on
// the flat stack; a trap resumes there (at the same linear address: the
// fix-up code after a faulting pop or IRET runs on it), an NMI returns to
// the fix-up stack it interrupted.
#include <asm/espfix.h>
#include <asm/segment_desc.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/syscalls.h>
#include "mm_user.h"

extern "C" char ldt_stack_stub_start[], ldt_stack_stub_end[];
extern "C" void fixup_stack_trap(unsigned long sp, int nmi);
extern "C" unsigned long trap_saved_esp, trap_esp_after, trap_ss_after;
unsigned long trap_saved_esp, trap_esp_after, trap_ss_after;

// On the fix-up stack at offset sp (interrupts off): int3, or int $2
// standing in for an NMI; records ESP and SS after the trap.
asm(".text\n"
    ".globl fixup_stack_trap\n"
    "fixup_stack_trap:\n"
    "	movl 4(%esp), %eax\n"
    "	movl 8(%esp), %ecx\n"
    "	pushfl\n"
    "	cli\n"
    "	movl %esp, trap_saved_esp\n"
    "	pushl $0xd0\n"
    "	pushl %eax\n"
    "	lss (%esp), %esp\n"
    "	testl %ecx, %ecx\n"
    "	jz 1f\n"
    "	int $2\n"
    "	jmp 2f\n"
    "1:	int3\n"
    "2:	movl %esp, trap_esp_after\n"
    "	movl %ss, %eax\n"
    "	movl %eax, trap_ss_after\n"
    "	movl $0x68, %eax\n"
    "	movl %eax, %ss\n"
    "	movl trap_saved_esp, %esp\n"
    "	popfl\n"
    "	ret\n");

// esi = the data words: selector, ESP to use; results: ESP after the
// call, its result.
asm(".text\n"
    ".globl ldt_stack_stub_start, ldt_stack_stub_end\n"
    "ldt_stack_stub_start:\n"
    "	movl 0(%esi), %ecx\n"
    "	movl 4(%esi), %edx\n"
    "	movl %esp, %ebp\n"
    "	movl %ecx, %ss\n"
    "	movl %edx, %esp\n"
    "	movl $17, %eax\n"
    "	int $0x80\n"
    "	movl %esp, 8(%esi)\n"
    "	movl %eax, 12(%esi)\n"
    "	movl $0x7b, %ecx\n"
    "	movl %ecx, %ss\n"
    "	movl %ebp, %esp\n"
    "	int3\n"
    "ldt_stack_stub_end:\n");

namespace {

using namespace ktest_mm_user;

constexpr u32 FRAME_BYTES = 16 * 4;   // the entry_regs frame of a call from ring 3

struct stack_case {
	const char* what;
	u32 flags;        // descriptor flags of LDT entry 0
	u32 limit;
	u32 esp;          // 0: a flat stack address in the data page
	bool fixup;       // the return goes through the fix-up segment
};

void only_16bit_ldt_stacks_use_the_fixup_segment(ktest_ctx* t)
{
	static constexpr stack_case cases[] = {
		{ "16-bit", DESC_USEABLE, 0xffff, 0x5a5a8000, true },
		{ "16-bit, SP near the end of its 64 KiB", DESC_USEABLE, 0xffff, 0x5a5afff0, true },
		{ "32-bit", DESC_USEABLE | DESC_SEG_32BIT | DESC_LIMIT_IN_PAGES, 0xfffff, 0, false },
	};
	user_space us;
	KT_ASSERT(t, us.ok());
	unsigned long code = map(0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_ANONYMOUS | MAP_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(code));
	unsigned long data = code + PAGE_SIZE, stack_top = code + 3 * PAGE_SIZE - 16;
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(code), ldt_stack_stub_start,
		ldt_stack_stub_end - ldt_stack_stub_start), 0ul);
	for (const stack_case& c : cases) {
		// 16-bit segments are based at the data page, so the CPU's SP
		// addresses stay inside the mapping.
		descriptor_info d = { 0, static_cast<u32>(data), c.limit, c.flags };
		KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(data + 0x800), &d, sizeof(d)), 0ul);
		KT_ASSERT_EQ(t, sys_modify_ldt(0x11, ktest_kbuf(reinterpret_cast<void*>(data + 0x800)), sizeof(d)), 0);
		u32 esp = c.esp ? c.esp : static_cast<u32>(stack_top);
		if (!c.esp) {
			d.base_addr = 0;
			KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(data + 0x800), &d, sizeof(d)), 0ul);
			KT_ASSERT_EQ(t, sys_modify_ldt(0x11, ktest_kbuf(reinterpret_cast<void*>(data + 0x800)), sizeof(d)), 0);
		}
		u32 words[4] = { 0 << 3 | 4 | 3, esp, 0, 0 };
		KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(data), words, sizeof(words)), 0ul);
		// A base no return from ring 3 makes: a patch shows as a change.
		(void)espfix_descriptor_patch(0x00010000, 0x12340000);
		unsigned long sentinel = espfix_segment_base();
		KT_EXPECT(t, ring3_run(code, stack_top, data, 0));
		KT_ASSERT_EQ(t, copy_from_user(words, reinterpret_cast<void*>(data), sizeof(words)), 0ul);
		if (words[2] != esp)
			ktest_fail(t, __FILE__, __LINE__, "%s: ESP %#x after the call, was %#x", c.what, words[2], esp);
		KT_EXPECT_EQ(t, static_cast<s32>(words[3]), -ENOSYS);
		unsigned long k = ring3_kernel_stack_top() - FRAME_BYTES;
		unsigned long want = c.fixup ? (k & ~0xfffful) - (esp & ~0xfffful) : sentinel;
		if (espfix_segment_base() != want)
			ktest_fail(t, __FILE__, __LINE__, "%s: fix-up base %#lx, want %#lx", c.what, espfix_segment_base(),
				want);
	}
	// The table goes with the address space; leave no stale LDT loaded.
	asm volatile("lldt %w0" : : "r"(0));
}

struct trap_seen {
	bool armed;
	int hits;
	unsigned long regs, ss, cs;
} seen;

int record_trap(notifier*, unsigned long event, void* data)
{
	if (!seen.armed || (event != DIE_INT3 && event != DIE_NMI_IPI))
		return NOTIFIER_RESULT_DONE;
	auto* a = static_cast<die_event_args*>(data);
	seen.hits++;
	seen.regs = reinterpret_cast<unsigned long>(a->regs);
	seen.cs = a->regs->cs;
	asm volatile("movl %%ss, %0" : "=r"(seen.ss));
	return NOTIFIER_RESULT_STOP;
}

void traps_on_the_fixup_stack_run_on_the_flat_stack(ktest_ctx* t)
{
	notifier nb = { record_trap, nullptr, 100 };
	KT_ASSERT_EQ(t, register_die_notifier(&nb), 0);
	for (int nmi = 0; nmi < 2; nmi++) {
		unsigned long here;
		asm volatile("movl %%esp, %0" : "=r"(here));
		// The fix-up stack addresses free stack 512 bytes below this frame.
		unsigned long k = (here & ~3ul) - 512;
		unsigned long sp = espfix_descriptor_patch(0x5a5a8000, k);
		seen = {};
		seen.armed = true;
		fixup_stack_trap(sp, nmi);
		seen.armed = false;
		const char* what = nmi ? "NMI" : "int3";
		if (seen.hits != 1) {
			ktest_fail(t, __FILE__, __LINE__, "%s: handler ran %d times", what, seen.hits);
			continue;
		}
		// The handler's frame is the flat view of the words just below k.
		if (seen.regs >= k || seen.regs < k - 128)
			ktest_fail(t, __FILE__, __LINE__, "%s: frame at %#lx, fix-up stack at %#lx", what, seen.regs, k);
		KT_EXPECT_EQ(t, seen.ss, 0x68ul);
		KT_EXPECT_EQ(t, seen.cs, static_cast<unsigned long>(KERNEL_CS));
		KT_EXPECT_EQ(t, trap_ss_after, nmi ? 0xd0ul : 0x68ul);
		KT_EXPECT_EQ(t, trap_esp_after, nmi ? sp : k);
	}
	(void)unregister_die_notifier(&nb);
}

} // namespace

KTEST_SUITE(espfix, KTEST_CASE(only_16bit_ldt_stacks_use_the_fixup_segment),
	KTEST_CASE(traps_on_the_fixup_stack_run_on_the_flat_stack));
