// Memory figures for the boot-log checker, the end-of-boot freeing and
// write-protection, and the allocator benchmark.  Each suite runs only
// when named on the command line.
#include <asm/early_console.h>
#include <asm/mm_init.h>
#include <asm/setup.h>
#include <zuvex/ktest.h>
#include <zuvex/mmzone.h>
#include <zuvex/slab.h>
#include <zuvex/start.h>

namespace {

bool named(const char* s)
{
	const char* k = strstr(cmdline_saved, "ktest=");
	return k && strstr(k, s);
}

void test_print_free_areas(ktest_ctx*)
{
	mem_print_free_areas();
}
bool report_enabled() { return named("mm_report"); }
KTEST_SUITE_ENABLED(mm_report, report_enabled, KTEST_CASE(test_print_free_areas));

// Frees the start-up sections and write-protects text as the init thread
// will once it exists.  The runner's own code is not start-up code, so it
// still runs afterwards; nothing may return into start_kernel.
// The freed pages are counted by the allocator's free events: the free
// count alone also moves with the pages the boot's other threads take
// meanwhile (a clocksource change's work, kswapd), and one that ran
// between the two readings made the sections look smaller than they are.
void test_free_initmem_poisons(ktest_ctx* t)
{
	unsigned long before = vm_event_states[PGFREE];
	free_initmem();
	mark_rodata_ro();
	const u8* p = reinterpret_cast<const u8*>(__init_begin);
	bool poisoned = true;
	for (unsigned long i = 0; i < static_cast<unsigned long>(__init_end - __init_begin); i++)
		poisoned &= p[i] == 0xcc;
	KT_EXPECT(t, poisoned);
	bool released = true;
	for (const u8* a = p; a < reinterpret_cast<const u8*>(__init_end); a += PAGE_SIZE)
		released &= !page_test(virt_to_page(const_cast<u8*>(a)), PAGE_RESERVED);
	KT_EXPECT(t, released);
	pcp_drain_all();
	KT_EXPECT(t, vm_event_states[PGFREE] - before >= static_cast<unsigned long>((__init_end - __init_begin) >> PAGE_SHIFT));
}
bool endboot_enabled() { return named("mm_endboot"); }
KTEST_SUITE_ENABLED(mm_endboot, endboot_enabled, KTEST_CASE(test_free_initmem_poisons));

// A write to kernel text after write-protection faults; with no trap
// handlers yet the early fault report shows it and the machine halts.
void test_text_write_faults(ktest_ctx*)
{
	mark_rodata_ro();
	early_serial_setup("ttyS0,115200");
	early_console = &early_serial_console;
	printk(KERN_INFO "ktest: writing to kernel text at %p\n", reinterpret_cast<void*>(&kmalloc_cache_for));
	*reinterpret_cast<volatile u8*>(reinterpret_cast<unsigned long>(&kmalloc_cache_for)) = 0x90;
	printk(KERN_ERR "ktest: kernel text write did not fault\n");
}
bool textwp_enabled() { return named("mm_text_wp"); }
KTEST_SUITE_ENABLED(mm_text_wp, textwp_enabled, KTEST_CASE(test_text_write_faults));

inline u64 rdtsc()
{
	u32 lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (static_cast<u64>(hi) << 32) | lo;
}

void test_benchmark(ktest_ctx*)
{
	constexpr unsigned N = 10000;
	// Warm the per-cpu list and the slab array.
	free_page(__get_free_page(GFP_KERNEL));
	kfree(kmalloc(64, GFP_KERNEL));
	u64 t0 = rdtsc();
	for (unsigned i = 0; i < N; i++)
		__free_page(alloc_page(GFP_KERNEL));
	u64 t1 = rdtsc();
	for (unsigned i = 0; i < N; i++)
		kfree(kmalloc(64, GFP_KERNEL));
	u64 t2 = rdtsc();
	printk(KERN_INFO "benchmark: order-0 alloc+free pair: %u cycles\n", static_cast<unsigned>((t1 - t0) / N));
	printk(KERN_INFO "benchmark: kmalloc(64)+kfree pair: %u cycles\n", static_cast<unsigned>((t2 - t1) / N));
}
bool bench_enabled() { return named("mm_bench"); }
KTEST_SUITE_ENABLED(mm_bench, bench_enabled, KTEST_CASE(test_benchmark));

} // namespace
