// The status and memory views of a process directory (array.cpp,
// task_mmu.cpp), hooked into its table by base.cpp.
#pragma once
#include <zuvex/fs.h>

struct seq_stream;
struct mm_struct;
struct pid;
struct pid_space;
struct task_struct;

int proc_stat_show_common(seq_stream* m, pid_space* ns, pid* p, task_struct* task, int whole);
int proc_tgid_stat_show(seq_stream* m, pid_space* ns, pid* p, task_struct* task);
int proc_tid_stat_show(seq_stream* m, pid_space* ns, pid* p, task_struct* task);
int proc_status_show(seq_stream* m, pid_space* ns, pid* p, task_struct* task);
int proc_statm_show(seq_stream* m, pid_space* ns, pid* p, task_struct* task);
void proc_status_mem_show(seq_stream* m, mm_struct* mm);
unsigned long proc_statm_counts(mm_struct* mm, unsigned long* shared, unsigned long* text, unsigned long* data,
	unsigned long* resident);

extern const file_ops proc_tgid_stat_fops, proc_tid_stat_fops, proc_status_fops, proc_statm_fops, proc_maps_fops;
extern const file_ops proc_smaps_fops, proc_clear_refs_fops, proc_pagemap_fops;
loff_t proc_any_pos_lseek(file* f, loff_t off, int whence);

// Whether the current task may read (mode 1) or attach to (mode 2) task
// under the tracing rules.
bool ptrace_access_permitted(task_struct* task, unsigned mode);
// The address space of a task for its memory views, with the mapping
// semaphore held for reading; null when it has none or the reader may not
// look into it.
mm_struct* proc_maps_mm_get(task_struct* task);
