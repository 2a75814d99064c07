// The user-space driver device (drivers/base/udrv.cpp): /dev/udma0 and
// /dev/udma1 (major 63) map physically contiguous buffers from the big
// physical area of memory node 0 or 1 into a program that drives hardware
// from user space.  A mapping uses a 4 MiB directory entry for each whole
// 4 MiB of its buffer and small entries for the rest, and is marked
// VM_UDRV; the memory manager calls the three hooks below for such areas.
#pragma once
#include <zuvex/types.h>

struct mm_struct;
struct page;
struct vm_area_struct;

constexpr unsigned UDRV_MAJOR = 63;

// Clears the entries of [start, end) of the area; the buffer goes back to
// its node when the range covers the whole area.
void udrv_unmap_area(vm_area_struct* v, unsigned long start, unsigned long end);
// The page-pinning loop's step over a buffer area: from *pos, while pages
// remain, stores each page (with a reference) and the area; advances *pos
// and lowers *remaining.  Returns the new index.
[[nodiscard]] int udrv_get_user_pages(mm_struct* mm, vm_area_struct* v, page** pages, vm_area_struct** vmas,
	unsigned long* pos, int* remaining, int index);
// Rewrites the entries of [start, end) with prot (the huge ones and the
// small ones past the last whole 4 MiB).
void udrv_change_protection(vm_area_struct* v, unsigned long start, unsigned long end, u32 prot);
