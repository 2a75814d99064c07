// The ring-3 harness shared by the suites that run user-mode code.
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/notifier.h>
#include <zuvex/sched.h>
#include <zuvex/uaccess.h>
#include "ring3_util.h"

unsigned long user_mode_saved_esp;

asm(".text\n"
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

namespace {


alignas(8192) char ring3_kernel_stack[8192];
int ring3_int3_seen;
bool ring3_entered_elsewhere;

int ring3_int3_returns(notifier*, unsigned long event, void* data)
{
	auto* a = static_cast<die_event_args*>(data);
	if (event != DIE_INT3 || !user_mode(a->regs))
		return NOTIFIER_RESULT_DONE;
	ring3_int3_seen++;
	auto at = reinterpret_cast<unsigned long>(a->regs);
	auto stack = reinterpret_cast<unsigned long>(ring3_kernel_stack);
	if (at < stack || at >= stack + sizeof(ring3_kernel_stack))
		ring3_entered_elsewhere = true;
	a->regs->eip = reinterpret_cast<unsigned long>(user_mode_returned);
	a->regs->cs = KERNEL_CS;
	a->regs->eflags = 0x202;
	return NOTIFIER_RESULT_STOP;
}

} // namespace

bool ring3_map_pages(ring3_mapping* m, unsigned long base, void* pages, unsigned npages)
{
	u32* pgd = ring3_page_dir();
	m->base = base;
	m->page_table = 0;
	if (pgd[base >> 22] & 1 || ((base >> 12) & 1023) + npages > 1024)
		return false;
	m->page_table = get_zeroed_page(GFP_KERNEL);
	if (!m->page_table)
		return false;
	auto* pt = reinterpret_cast<u32*>(m->page_table);
	auto* p = static_cast<u8*>(pages);
	for (unsigned i = 0; i < npages; i++)
		pt[((base >> 12) & 1023) + i] = static_cast<u32>(reinterpret_cast<unsigned long>(p + i * 4096) - PAGE_OFFSET) | 0x7;
	pgd[base >> 22] = static_cast<u32>(m->page_table - PAGE_OFFSET) | 0x67;
	ring3_tlb_flush();
	return true;
}

void ring3_unmap_pages(ring3_mapping* m)
{
	if (!m->page_table)
		return;
	ring3_page_dir()[m->base >> 22] = 0;
	ring3_tlb_flush();
	free_page(m->page_table);
	m->page_table = 0;
}

unsigned long ring3_kernel_stack_top()
{
	return reinterpret_cast<unsigned long>(ring3_kernel_stack) + sizeof(ring3_kernel_stack) - 8;
}

namespace {
// The running task's record changes under it: preempt_enable's copy of the
// need-resched flag follows the record's own, as the switch makes it.
void ring3_task_record_set(task_struct* cur, thread_info_block* ti)
{
	irq_save_guard g;
	cur->stack = ti;
	sched_need_resched = test_ti_thread_flag(ti, TIF_NEED_RESCHED);
}
} // namespace

bool ring3_run(unsigned long eip, unsigned long esp, unsigned long esi, unsigned long edi,
	const ring3_run_options& opts)
{
	auto* ti = reinterpret_cast<thread_info_block*>(ring3_kernel_stack);
	*ti = *current_thread_info();
	ti->flags = 0;
	ti->preempt_count = 0;
	ti->addr_limit = USER_DS;
	if (opts.sysenter_return)
		ti->sysenter_return = reinterpret_cast<void*>(opts.sysenter_return);
	notifier nb = { ring3_int3_returns, nullptr, 0 };
	if (register_die_notifier(&nb))
		return false;
	u32 old_sp0 = main_tss.sp0;
	main_tss.sp0 = static_cast<u32>(ring3_kernel_stack_top());
	ring3_int3_seen = 0;
	ring3_entered_elsewhere = false;
	task_struct* cur = current;
	thread_info_block* saved = cur->stack;
	// The switch back to this task after ring 3 was preempted or yielded
	// loads the entry stack from the task: it must be the harness's too,
	// or the next entry lands on the top of the test's own stack.
	unsigned long saved_top = cur->thread.kernel_stack_top;
	cur->thread.kernel_stack_top = ring3_kernel_stack_top();
	if (opts.task_uses_ring3_stack)
		ring3_task_record_set(cur, ti);
	user_mode_enter(eip, esp, esi, edi);
	if (opts.task_uses_ring3_stack)
		ring3_task_record_set(cur, saved);
	cur->thread.kernel_stack_top = saved_top;
	main_tss.sp0 = old_sp0;
	(void)unregister_die_notifier(&nb);
	return ring3_int3_seen == 1 && !ring3_entered_elsewhere;
}
