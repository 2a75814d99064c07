// The ELF format's core dump: an ELF core file with one PT_NOTE header
// (a status note per thread, the process information and the aux vector)
// and one PT_LOAD header per memory area, followed by the areas' contents
// as the address space's dump filter selects them.
#include <asm/i387.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/segment_desc.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>
#include <zuvex/binfmts.h>
#include <zuvex/coredump.h>
#include <zuvex/cred.h>
#include <zuvex/elf.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/ktime.h>
#include <zuvex/mm.h>
#include <zuvex/mm_exec.h>
#include <zuvex/pagevec.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/time.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_account.h>

namespace {


// The general registers in the order of the status record.
void fill_gregs(u32* out, task_struct* t, const entry_regs* r)
{
	unsigned long gs;
	if (t == current)
		asm volatile("movl %%gs, %0" : "=r"(gs));
	else
		gs = t->thread.gs;
	const unsigned long v[ELF_NGREG] = {r->ebx, r->ecx, r->edx, r->esi, r->edi, r->ebp, r->eax, r->ds & 0xffff,
		r->es & 0xffff, r->fs & 0xffff, gs & 0xffff, static_cast<unsigned long>(r->orax), r->eip, r->cs & 0xffff,
		r->eflags, r->esp, r->ss & 0xffff};
	for (int i = 0; i < ELF_NGREG; i++)
		out[i] = static_cast<u32>(v[i]);
}

void to_timeval(unsigned long ticks, timeval* tv) { jiffies_to_timeval(ticks, tv); }

void fill_prstatus(elf_prstatus* s, task_struct* t, long signr, const entry_regs* regs)
{
	pid_space* ns = task_active_pid_ns(current);
	s->cursig = static_cast<s16>(signr);
	s->si_signo = static_cast<s32>(signr);
	s->sigpend = static_cast<u32>(t->pending.signal.sig[0]);
	s->sighold = static_cast<u32>(t->blocked.sig[0]);
	s->pid = task_pid_nr_ns(t, ns);
	s->ppid = t->real_parent ? task_tgid_nr_ns(t->real_parent, ns) : 0;
	s->pgrp = pid_number_in_ns(task_pgrp(t), ns);
	s->sid = pid_number_in_ns(task_session(t), ns);
	unsigned long ut = t->utime, st = t->stime;
	if (t == t->group_leader) {
		// The leader reports the whole process: dead threads and live ones.
		ut = t->signal->utime;
		st = t->signal->stime;
		task_struct* o = t;
		do {
			ut += o->utime;
			st += o->stime;
			o = container_of(o->thread_group.next, &task_struct::thread_group);
		} while (o != t);
	}
	to_timeval(ut, &s->utime);
	to_timeval(st, &s->stime);
	to_timeval(t->signal->cutime, &s->cutime);
	to_timeval(t->signal->cstime, &s->cstime);
	fill_gregs(s->regs, t, regs);
}

void fill_prpsinfo(elf_prpsinfo* p, task_struct* t, mm_struct* mm)
{
	unsigned long len = mm->arg_end - mm->arg_start;
	if (len >= sizeof(p->psargs))
		len = sizeof(p->psargs) - 1;
	if (!copy_from_user(p->psargs, user_ptr<const char>::from_addr(mm->arg_start), len)) {
		for (unsigned long i = 0; i < len; i++)
			if (!p->psargs[i])
				p->psargs[i] = ' ';
		p->psargs[len] = 0;
	} else {
		memset(p->psargs, 0, sizeof(p->psargs));
	}
	pid_space* ns = task_active_pid_ns(current);
	p->pid = task_pid_nr_ns(t, ns);
	p->ppid = t->real_parent ? task_tgid_nr_ns(t->real_parent, ns) : 0;
	p->pgrp = pid_number_in_ns(task_pgrp(t), ns);
	p->sid = pid_number_in_ns(task_session(t), ns);
	long state = t->state;
	int idx = 0;
	if (state > 0)
		idx = 1 + __builtin_ctzl(static_cast<unsigned long>(state));
	p->state = static_cast<u8>(idx);
	p->sname = idx > 5 ? '.' : "RSDTZW"[idx];
	p->zombie = p->sname == 'Z';
	p->nice = static_cast<s8>(task_nice(t));
	p->flags = static_cast<u32>(t->flags);
	const cred* c = t->cred;   // the leader's, stable while the process is stopped
	p->uid = static_cast<u16>(c->uid & ~0xffffu ? overflowuid : c->uid);
	p->gid = static_cast<u16>(c->gid & ~0xffffu ? overflowgid : c->gid);
	char comm[TASK_COMM_LEN];
	memcpy(p->fname, task_get_comm(comm, t), sizeof(p->fname));
}

constexpr u32 NT_PRXFPREG = 0x46E62B7F, NT_ZUVEX_TLS = 0x200, NT_ZUVEX_IOPERM = 0x201;
constexpr int TLS_FIRST_ENTRY = 6, TLS_ENTRIES = 3;
constexpr int MAX_THREAD_NOTES = 5;

// The notes of one thread: its status, then each register set that is in
// use (floating point, extended floating point, TLS descriptors, I/O
// permission bitmap), in that order.
struct thread_notes {
	thread_notes* next;
	elf_prstatus status;
	int nnotes;
	core_note notes[MAX_THREAD_NOTES];
	fpu_legacy_record fp;
	u8 xfp[512];
	descriptor_info tls[TLS_ENTRIES];
};
static_assert(sizeof(descriptor_info) * TLS_ENTRIES == 48);

void fill_thread_notes(thread_notes* tn, task_struct* t, long signr, const entry_regs* regs)
{
	fill_prstatus(&tn->status, t, signr, regs);
	tn->notes[tn->nnotes++] = {"CORE", NT_PRSTATUS, sizeof(elf_prstatus), &tn->status};
	int fpu = dump_fpu(&t->thread.fpu, t == current, &tn->fp, tn->xfp);
	if (fpu) {
		tn->notes[tn->nnotes++] = {"CORE", NT_FPREGSET, sizeof(tn->fp), &tn->fp};
		tn->status.fpvalid = 1;
	}
	if (fpu == 2)
		tn->notes[tn->nnotes++] = {"ZUVEX", NT_PRXFPREG, sizeof(tn->xfp), tn->xfp};
	bool any_tls = false;
	for (int i = 0; i < TLS_ENTRIES; i++) {
		descriptor_to_info(t->thread.tls_array[i], &tn->tls[i]);
		tn->tls[i].entry_number = TLS_FIRST_ENTRY + i;
		any_tls |= t->thread.tls_array[i] != 0;
	}
	if (any_tls)
		tn->notes[tn->nnotes++] = {"ZUVEX", NT_ZUVEX_TLS, sizeof(tn->tls), tn->tls};
	if (t->thread.io_bitmap_ptr)
		tn->notes[tn->nnotes++] = {"ZUVEX", NT_ZUVEX_IOPERM, IO_BITMAP_BYTES, t->thread.io_bitmap_ptr};
}

unsigned long area_dump_bytes(vm_area_struct* v, unsigned long filter)
{
	return core_vma_dump_size(v, filter);
}

u32 area_flags(const vm_area_struct* v)
{
	return ((v->vm_flags & VM_PERM_READ) ? 4 : 0) | ((v->vm_flags & VM_PERM_WRITE) ? 2 : 0) |
		((v->vm_flags & VM_PERM_EXEC) ? 1 : 0);
}

// The areas of the dump: the mapping list, then the gate area if any.
vm_area_struct* next_area(vm_area_struct* v, vm_area_struct* gate)
{
	if (v == gate)
		return nullptr;
	return v->vm_succ ? v->vm_succ : gate;
}

// The writes of one dump, each counted against the size limit.
struct dump_out {
	file* f;
	unsigned long limit;
	unsigned long size = 0;
	bool ok = true;
	bool write(const void* p, unsigned long n)
	{
		if (!ok || size + n > limit || !core_dump_write(f, p, n))
			return ok = false;
		size += n;
		return true;
	}
};

} // namespace

int elf_write_core(long signr, entry_regs* regs, file* f, unsigned long limit)
{
	task_struct* self = current;
	mm_struct* mm = self->mm;
	auto* cs = static_cast<core_state*>(mm->core_state);
	// The vDSO at the fixed address is one more area, after the others.
	vm_area_struct* gate = task_gate_vma(self);
	// The other users are stopped; the count is read under the semaphore
	// all the same, as every area walk of another space is.
	int segs;
	{
		rwsem_read_guard map(&mm->mmap_sem);
		segs = mm->vma_count + (gate ? 1 : 0);
	}
	auto* info = kzalloc_obj<elf_prpsinfo>(GFP_KERNEL);
	auto* ehdr = kzalloc_obj<elf32_ehdr>(GFP_KERNEL);
	thread_notes* threads = nullptr;
	thread_notes** tail = &threads;
	int ret = 0;
	if (!info || !ehdr)
		goto out;
	// The dumping thread first, then the others in the order they joined.
	for (core_thread* ct = &cs->dumper; ct; ct = ct->next) {
		auto* tn = kzalloc_obj<thread_notes>(GFP_KERNEL);
		if (!tn)
			goto out;
		task_struct* t = ct->task;
		fill_thread_notes(tn, t, signr, t == self ? regs : task_user_regs(t));
		*tail = tn;
		tail = &tn->next;
	}
	fill_prpsinfo(info, self->group_leader, mm);
	{
		unsigned long* auxv = exec_mm_saved_auxv(mm);
		u32 auxv_words = 0;
		while (auxv_words + 2 <= MM_SAVED_AUXV_WORDS && auxv[auxv_words] != 0)
			auxv_words += 2;
		auxv_words += 2;   // up to and including AT_NULL
		if (auxv_words > MM_SAVED_AUXV_WORDS)
			auxv_words = MM_SAVED_AUXV_WORDS;
		const core_note psinfo_note{"CORE", NT_PRPSINFO, sizeof(elf_prpsinfo), info};
		const core_note auxv_note{"CORE", NT_AUXV, static_cast<u32>(auxv_words * sizeof(unsigned long)), auxv};
		u32 notes_size = core_note_size(psinfo_note) + core_note_size(auxv_note);
		for (thread_notes* tn = threads; tn; tn = tn->next)
			for (int i = 0; i < tn->nnotes; i++)
				notes_size += core_note_size(tn->notes[i]);

		memcpy(ehdr->e_ident, ELF_IDENT_I386, sizeof(ELF_IDENT_I386));
		ehdr->e_type = ET_CORE;
		ehdr->e_machine = EM_386;
		ehdr->e_version = EV_CURRENT;
		ehdr->e_phoff = sizeof(elf32_ehdr);
		ehdr->e_ehsize = sizeof(elf32_ehdr);
		ehdr->e_phentsize = sizeof(elf32_phdr);
		ehdr->e_phnum = static_cast<u16>(segs + 1);
		ret = 1;

		self->flags |= PF_DUMPCORE;
		addr_limit_guard kernel_limit(KERNEL_DS);
		dump_out out{f, limit};
		u32 offset = sizeof(elf32_ehdr) + (segs + 1) * sizeof(elf32_phdr);
		elf32_phdr note_hdr = {PT_NOTE, offset, 0, 0, notes_size, 0, 0, 0};
		if (!out.write(ehdr, sizeof(*ehdr)) || !out.write(&note_hdr, sizeof(note_hdr)))
			goto out;
		offset += notes_size;
		u32 data_start = (offset + PAGE_SIZE - 1) & PAGE_MASK;
		unsigned long filter = mm->flags;
		u32 data = data_start;
		for (vm_area_struct* v = mm->vma_list ? mm->vma_list : gate; v; v = next_area(v, gate)) {
			u32 sz = static_cast<u32>(area_dump_bytes(v, filter));
			elf32_phdr ph = {PT_LOAD, data, static_cast<u32>(v->vm_begin), 0, sz,
				static_cast<u32>(v->vm_limit - v->vm_begin), area_flags(v), PAGE_SIZE};
			if (!out.write(&ph, sizeof(ph)))
				goto out;
			data += sz;
		}
		// Notes are not counted against the limit.
		// The dumping thread's status, the process-wide notes, then the
		// rest of its notes and every other thread's.
		if (!core_write_note(threads->notes[0], f) || !core_write_note(psinfo_note, f) ||
			!core_write_note(auxv_note, f))
			goto out;
		for (thread_notes* tn = threads; tn; tn = tn->next)
			for (int i = tn == threads ? 1 : 0; i < tn->nnotes; i++)
				if (!core_write_note(tn->notes[i], f))
					goto out;
		if (!core_dump_seek(f, data_start - static_cast<u32>(f->f_pos)))
			goto out;
		for (vm_area_struct* v = mm->vma_list ? mm->vma_list : gate; v; v = next_area(v, gate)) {
			unsigned long end = v->vm_begin + area_dump_bytes(v, filter);
			for (unsigned long a = v->vm_begin; a < end; a += PAGE_SIZE) {
				page* pg = nullptr;
				down_read(&mm->mmap_sem);
				int n = mm_pin_user_pages(self, mm, a, 1, PIN_FORCE | PIN_IGNORE_KILL, &pg, nullptr);
				up_read(&mm->mmap_sem);
				if (n != 1 || pg == zero_page()) {
					if (n == 1)
						put_page(pg);
					if (!core_dump_seek(f, PAGE_SIZE))
						goto out;
					continue;
				}
				void* k = kmap(pg);
				bool ok = out.write(k, PAGE_SIZE);
				kunmap(pg);
				put_page(pg);
				if (!ok)
					goto out;
			}
		}
	}
out:
	self->flags &= ~PF_DUMPCORE;
	while (threads) {
		thread_notes* n = threads->next;
		kfree(threads);
		threads = n;
	}
	kfree(info);
	kfree(ehdr);
	return ret;
}
