// How much of low memory the direct map covers with small and large pages.
#include <asm/irqflags.h>
#include <asm/mm_init.h>
#include <zuvex/seq_file.h>

void direct_map_meminfo_show(seq_stream* m)
{
	unsigned long f = local_irq_save();
	unsigned long small = direct_pages_count[0], large = direct_pages_count[1];
	local_irq_restore(f);
	seq_printf(m, "DirectMap4k:    %8lu kB\nDirectMap4M:    %8lu kB\n", small * 4, large * 4096);
}
