// The architecture's memory set-up (arch/x86/mm/init_32.cpp): the direct
// map of low memory, the boot allocator's bitmap, paging set-up, the
// memory report and the freeing of start-up memory.
#pragma once
#include <zuvex/types.h>

extern unsigned long vmalloc_reserve;
extern bool after_bootmem;
// The page frames the early page tables are taken from: first, next free, end.
extern unsigned long table_start, table_end, table_top;
extern unsigned long max_pfn_mapped, max_low_pfn_mapped;

unsigned long lowmem_limit_pfn();
unsigned long pkmap_base();
unsigned long vmalloc_end();
unsigned long vmalloc_start();

void low_high_pfn_split();
unsigned long kernel_direct_map_init(unsigned long start, unsigned long end);
void boot_pgtable_range_init(unsigned long start, unsigned long end);
void stale_highmem_entries_clear();
void boot_memory_init();
void boot_paging_init();
void memory_init_report();
void init_memory_free();
void initrd_memory_free(unsigned long start, unsigned long end);
void kernel_text_write_protect();
int devmem_page_allowed(unsigned long pfn);
// The names the end of boot uses.
inline void free_initmem() { init_memory_free(); }
inline void mark_rodata_ro() { kernel_text_write_protect(); }
// The direct map's page sizes as /proc/meminfo lines.
struct seq_stream;
extern unsigned long direct_pages_count[2];   // 4 KiB and 4 MiB mappings
void direct_map_meminfo_show(seq_stream* m);
