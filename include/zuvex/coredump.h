// Core dumps: the dump of a process killed by a signal whose default
// action dumps core, and the helpers a format's dump operation writes with.
#pragma once
#include <asm/ptrace.h>
#include <zuvex/completion.h>
#include <zuvex/elf.h>
#include <zuvex/ktime.h>
#include <zuvex/types.h>

struct file;
struct task_struct;
struct vm_area_struct;

// One task that waits in its exit path while the dump runs; the dumper is
// the first link, each task leaving the address space adds its own.
struct core_thread {
	task_struct* task;
	core_thread* next;
};

// The dumping task's wait record (on its stack); the address space points
// to it while a dump is in progress.
struct core_state {
	atomic_t nr_threads;   // tasks still to reach their exit path
	core_thread dumper;
	completion startup;    // signalled by the last of them
};

extern char core_pattern[128];
extern int core_uses_pid;
extern int suid_dumpable;

constexpr int CORENAME_MAX_SIZE = 128;

void do_coredump(long signr, int exit_code, entry_regs* regs);
// The file or helper name for a dump; true when it names a pipe helper.
// out holds CORENAME_MAX_SIZE characters and the terminator.
bool core_name_format(char* out, long signr, unsigned long limit);
// Called by a task leaving its address space while a dump collects it.
void core_thread_join(core_state* cs);

[[nodiscard]] bool core_dump_write(file* f, const void* addr, unsigned long count);
[[nodiscard]] bool core_dump_seek(file* f, unsigned long count);
[[nodiscard]] bool core_align_file(file* f);

// The status note of a thread and the process-information note of a core
// file (and of /proc/kcore).
constexpr int ELF_NGREG = 17;

struct elf_prstatus {
	s32 si_signo, si_code, si_errno;
	s16 cursig;
	u16 pad;
	u32 sigpend, sighold;
	s32 pid, ppid, pgrp, sid;
	timeval utime, stime, cutime, cstime;
	u32 regs[ELF_NGREG];
	s32 fpvalid;
};
static_assert(sizeof(elf_prstatus) == 144);
static_assert(__builtin_offsetof(elf_prstatus, regs) == 72);

struct elf_prpsinfo {
	u8 state;
	char sname;
	u8 zombie;
	s8 nice;
	u32 flags;
	u16 uid, gid;
	s32 pid, ppid, pgrp, sid;
	char fname[16];
	char psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 124);
static_assert(__builtin_offsetof(elf_prpsinfo, fname) == 28 && __builtin_offsetof(elf_prpsinfo, psargs) == 44);

struct core_note {
	const char* name;
	u32 type;
	u32 datasz;
	const void* data;
};
constexpr u32 core_note_size(const core_note& n)
{
	u32 name = 0;
	while (n.name[name])
		name++;
	return sizeof(elf32_note) + ((name + 1 + 3) & ~3u) + ((n.datasz + 3) & ~3u);
}
[[nodiscard]] bool core_write_note(const core_note& n, file* f);

// Dump filter bits of an address space's flag word.
constexpr unsigned MMF_DUMP_ANON_PRIVATE = 2, MMF_DUMP_ANON_SHARED = 3, MMF_DUMP_MAPPED_PRIVATE = 4,
	MMF_DUMP_MAPPED_SHARED = 5, MMF_DUMP_ELF_HEADERS = 6, MMF_DUMP_HUGETLB_PRIVATE = 7,
	MMF_DUMP_HUGETLB_SHARED = 8;
// Bytes of the area a dump with these filter bits (the flag word) writes.
unsigned long core_vma_dump_size(vm_area_struct* v, unsigned long mm_flags);
