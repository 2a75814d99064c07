// The executable-file link of an address space, behind /proc/<pid>/exe: set
// at exec, copied at fork, and dropped with the last executable mapping, so
// that a program which unmapped its own image no longer pins the file.
// Callers hold the address space's mapping semaphore for writing (or own
// the space alone, as at fork and exec); readers take it for reading.
#include <zuvex/mm.h>
#include <zuvex/proc_fs.h>

void mm_exe_file_replace(mm_struct* mm, file* f)
{
	if (f)
		file_get(f);
	file* old = mm->exe_file;
	mm->exe_file = f;
	if (old)
		fput(old);
}

void mm_exe_file_copy(mm_struct* oldmm, mm_struct* mm)
{
	mm->exe_file = nullptr;
	mm_exe_file_replace(mm, oldmm->exe_file);
}

void mm_exe_file_vma_added(mm_struct* mm)
{
	mm->num_exe_file_vmas++;
}

void mm_exe_file_vma_removed(mm_struct* mm)
{
	if (mm->num_exe_file_vmas && --mm->num_exe_file_vmas == 0)
		mm_exe_file_replace(mm, nullptr);
}
