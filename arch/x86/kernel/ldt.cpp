// Local descriptor tables: one per address space, up to 8192 entries,
// written from the user's 16-byte descriptor record (modify_ldt) and
// loaded through GDT entry 17 (selector 0x88) when the space is switched in.
#include <asm/desc.h>
#include <asm/page.h>
#include <asm/segment_desc.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mutex.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/vmalloc.h>

namespace {

// 512 entries of 8 bytes fill one 4096-byte page, so tables grow by whole pages.
constexpr int LDT_ENTRIES = 8192, LDT_GROW = 512;
constexpr unsigned GDT_ENTRY_LDT = 17;

// The writers and the reader of every address space's table (one
// processor: one lock serves them all).
mutex ldt_lock = { { 1 }, {}, { &ldt_lock.wait_list, &ldt_lock.wait_list } };

// The size picks the allocator: one zeroed page up to PAGE_SIZE, vmalloc above it. Zeroed entries
// are empty descriptors.
void* ldt_table_alloc(int entries)
{
	size_t bytes = static_cast<size_t>(entries) * 8;
	if (bytes <= PAGE_SIZE)
		return get_zeroed_page_as<void>(GFP_KERNEL);
	void* p = vmalloc(bytes);
	if (p)
		memset(p, 0, bytes);
	return p;
}

// The entry count must be the one the table was allocated with, since it decides which allocator
// gets the memory back.
void ldt_table_free(void* t, int entries)
{
	if (!t)
		return;
	if (static_cast<size_t>(entries) * 8 <= PAGE_SIZE)
		free_page(reinterpret_cast<unsigned long>(t));
	else
		vfree(t);
}

void ldt_load(const mm_context* c)
{
	if (!c || !c->ldt_entries) {
		// The null selector leaves no table in force, so using a selector into the LDT faults.
		asm volatile("lldt %w0" : : "r"(0));
		return;
	}
	unsigned long base = reinterpret_cast<unsigned long>(c->ldt);
	u32 limit = static_cast<u32>(c->ldt_entries) * 8 - 1;
	// Packs base and limit into the split fields of a system descriptor; 0x82 marks a present LDT.
	// Base 0xc1234000 with 512 entries has limit 0xfff and gives 0xc100822340000fff.
	u64 d = (limit & 0xffff) | (static_cast<u64>(base & 0xffffff) << 16) | (0x82ull << 40) |
		(static_cast<u64>((limit >> 16) & 0xf) << 48) | (static_cast<u64>(base >> 24) << 56);
	// The descriptor must be in the GDT before lldt, which reads it and caches base and limit. A
	// moved or enlarged table therefore takes effect only after another load.
	gdt_page[GDT_ENTRY_LDT] = d;
	asm volatile("lldt %w0" : : "r"(LDT_SEL));
}

// Grows the table and never shrinks it; the callers hold ldt_lock. On -ENOMEM the old table stays
// in place untouched.
int ldt_alloc_resize(mm_context* c, int needed, bool reload)
{
	if (needed <= c->ldt_entries)
		return 0;
	// Rounds up to a multiple of 512: 1 gives 512, 513 gives 1024, and 8192 stays 8192.
	int count = (needed + LDT_GROW - 1) / LDT_GROW * LDT_GROW;
	void* n = ldt_table_alloc(count);
	if (!n)
		return -ENOMEM;
	void* old = c->ldt;
	int old_count = c->ldt_entries;
	if (old)
		memcpy(n, old, static_cast<size_t>(old_count) * 8);
	// The pointer is published before the larger count, with barriers holding the order, so the
	// new count is never paired with the old, smaller table.
	c->ldt = n;
	asm volatile("" ::: "memory");
	c->ldt_entries = count;
	asm volatile("" ::: "memory");
	if (reload) {
		preempt_disable();
		ldt_load(c);
		preempt_enable();
	}
	// Freed only after the reload, because until then the processor may still read descriptors
	// from the old memory.
	ldt_table_free(old, old_count);
	return 0;
}

int ldt_entry_write(user_ptr<const descriptor_info> u, unsigned long count, bool old_mode)
{
	if (count != sizeof(descriptor_info))
		return -EINVAL;
	descriptor_info info;
	if (copy_from_user(&info, u, sizeof(info)))
		return -EFAULT;
	if (info.entry_number < 0 || info.entry_number >= LDT_ENTRIES)
		return -EINVAL;
	if (!descriptor_info_acceptable(&info, old_mode))
		return -EINVAL;
	mm_struct* mm = current->mm;
	if (!mm)
		return -EINVAL;
	mutex_lock(&ldt_lock);
	int err = 0;
	if (info.entry_number >= mm->context.ldt_entries)
		err = ldt_alloc_resize(&mm->context, info.entry_number + 1, true);
	if (!err) {
		u64 d;
		// A zero base and limit clear the entry. The old mode needs no more than that; the new
		// mode also requires the rest of the record to describe an empty descriptor.
		if (info.base_addr == 0 && info.limit == 0 && (old_mode || descriptor_info_is_empty(&info))) {
			d = 0;
		} else {
			if (old_mode)
				info.flags &= ~DESC_USEABLE;
			d = descriptor_from_info(&info);
		}
		static_cast<u64*>(mm->context.ldt)[info.entry_number] = d;
	}
	mutex_unlock(&ldt_lock);
	return err;
}

long ldt_read(user_ptr<void> buf, unsigned long count)
{
	mm_struct* mm = current->mm;
	if (!mm || !mm->context.ldt_entries)
		return 0;
	// 65536 bytes is the largest table, 8192 entries of 8 bytes.
	if (count > 65536)
		count = 65536;
	mutex_lock(&ldt_lock);
	unsigned long size = static_cast<unsigned long>(mm->context.ldt_entries) * 8;
	if (size > count)
		size = count;
	bool fault = copy_to_user(buf, mm->context.ldt, size) != 0;
	mutex_unlock(&ldt_lock);
	if (fault)
		return -EFAULT;
	// The rest of the request is zero-filled and counted as read: with a 4096-byte table and a
	// count of 10000, 5904 bytes are cleared and 10000 is returned.
	if (size != count && clear_user(buf.cast<char>() + static_cast<long>(size), count - size))
		return -EFAULT;
	return static_cast<long>(count);
}

} // namespace

asmlinkage long sys_modify_ldt(int func, user_ptr<void> ptr, unsigned long bytecount)
{
	switch (func) {
	case 0:
		return ldt_read(ptr, bytecount);
	case 1:
		return ldt_entry_write(ptr.cast<const descriptor_info>(), bytecount, true);
	case 2: {
		// Function 2 copies no table: it clears at most 40 bytes of the caller's buffer and
		// returns how many.
		unsigned long n = bytecount < 40 ? bytecount : 40;
		return clear_user(ptr, n) ? -EFAULT : static_cast<long>(n);
	}
	case 0x11:
		return ldt_entry_write(ptr.cast<const descriptor_info>(), bytecount, false);
	default:
		return -ENOSYS;
	}
}

// Fork: the child's space gets a copy of the parent's table, and the vDSO base.
int mm_context_copy(mm_struct* mm, mm_struct* oldmm)
{
	// Must precede the resize, which would keep whatever table these fields named if its count
	// were large enough.
	mm->context.ldt = nullptr;
	mm->context.ldt_entries = 0;
	mm->context.vdso_base = oldmm->context.vdso_base;
	if (!oldmm->context.ldt_entries)
		return 0;
	mutex_lock(&ldt_lock);
	// No reload, since the child's table is not the one the processor is using.
	int err = ldt_alloc_resize(&mm->context, oldmm->context.ldt_entries, false);
	if (!err)
		memcpy(mm->context.ldt, oldmm->context.ldt, static_cast<size_t>(oldmm->context.ldt_entries) * 8);
	mutex_unlock(&ldt_lock);
	return err;
}

void mm_context_free_ldt(mm_struct* mm)
{
	if (!mm->context.ldt_entries)
		return;
	// The processor must let go of the table before its memory is freed.
	if (current->running_mm == mm)
		ldt_load(nullptr);
	ldt_table_free(mm->context.ldt, mm->context.ldt_entries);
	mm->context.ldt = nullptr;
	mm->context.ldt_entries = 0;
}

void mm_context_switch_ldt(mm_struct*, mm_struct* next)
{
	// Loaded at each call, because all address spaces share the one GDT slot.
	ldt_load(next ? &next->context : nullptr);
}
