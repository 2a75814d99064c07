// Thread-local storage descriptors: three per-thread segment descriptors
// (GDT entries 6-8, selectors 0x33, 0x3b, 0x43) written from the user's
// 16-byte descriptor record and copied into the GDT at every switch.
#include <asm/desc.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <asm/segment_desc.h>

namespace {

constexpr int ESRCH_NONE_FREE = -ESRCH;

bool tls_slot_empty(u64 d) { return d == 0; }

int tls_free_slot(task_struct* p)
{
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		if (tls_slot_empty(p->thread.tls_array[i]))
			return GDT_ENTRY_TLS_MIN + i;
	return -ESRCH;
}

} // namespace

void tls_load_for_task(task_struct* next)
{
	tls_descriptors_load(next->thread.tls_array);
}

namespace {

// Puts a checked record into slot idx of p.
int tls_install(task_struct* p, int idx, const descriptor_info& info)
{
	if (idx < GDT_ENTRY_TLS_MIN || idx >= GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES)
		return -EINVAL;
	u64 d = descriptor_info_is_empty(&info) ? 0 : descriptor_from_info(&info);
	irq_save_guard g;
	p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN] = d;
	if (p == current)
		tls_load_for_task(p);
	return 0;
}

} // namespace

// Writes slot idx (or the record's own entry number when idx is -1).
int tls_descriptor_write(task_struct* p, int idx, user_ptr<const descriptor_info> u_info)
{
	descriptor_info info;
	if (copy_in(&info, u_info))
		return -EFAULT;
	if (!descriptor_info_acceptable(&info, false))
		return -EINVAL;
	return tls_install(p, idx == -1 ? info.entry_number : idx, info);
}

int tls_descriptor_read(task_struct* p, int idx, user_ptr<descriptor_info> u_info)
{
	if (idx == -1 && get_user(idx, u_info.field(&descriptor_info::entry_number)))
		return -EFAULT;
	if (idx < GDT_ENTRY_TLS_MIN || idx >= GDT_ENTRY_TLS_MIN + GDT_ENTRY_TLS_ENTRIES)
		return -EINVAL;
	descriptor_info info;
	descriptor_to_info(p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN], &info);
	info.entry_number = idx;
	return copy_to_user(u_info, &info, sizeof(info)) ? -EFAULT : 0;
}

// clone with CLONE_SETTLS: the record's address is the frame's ESI.
void tls_copy_for_fork(task_struct* p, const entry_regs* regs, int* err)
{
	*err = tls_descriptor_write(p, -1, user_ptr<const descriptor_info>::from_addr(regs->esi));
}

// Entry number -1 takes a free slot and tells the caller which, once the
// record has passed every check.
asmlinkage long sys_set_thread_area(user_ptr<descriptor_info> u_info)
{
	descriptor_info info;
	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (!descriptor_info_acceptable(&info, false))
		return -EINVAL;
	int idx = info.entry_number;
	if (idx == -1) {
		idx = tls_free_slot(current);
		if (idx < 0)
			return idx;
		if (put_user(idx, u_info.field(&descriptor_info::entry_number)))
			return -EFAULT;
	}
	return tls_install(current, idx, info);
}

asmlinkage long sys_get_thread_area(user_ptr<descriptor_info> u_info)
{
	return tls_descriptor_read(current, -1, u_info);
}
