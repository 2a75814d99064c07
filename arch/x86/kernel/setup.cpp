// The first C++ code: early reservations, then the architecture set-up
// that start_kernel calls.
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/mtrr.h>
#include <asm/pci_x86.h>
#include <asm/early_console.h>
#include <asm/fixmap.h>
#include <asm/mm_init.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/thread_info.h>
#include <zuvex/init.h>
#include <zuvex/ioport.h>
#include <zuvex/mmzone.h>
#include <zuvex/kernel.h>
#include <zuvex/start.h>

// Filled by the entry code before anything else runs; page-directory and
// fixmap tables must be the first two pages of the uninitialised data.
extern "C" {
boot_param_page boot_params;
char boot_cmdline[COMMAND_LINE_SIZE];
unsigned long early_pgtable_start, early_pgtable_end, mapped_pfn_limit;
unsigned early_fault_count;
x86_cpu_info new_cpu_data;
__section(".bss..page_dir") __aligned(4096) u32 kernel_page_dir[1024];
__section(".bss..fixmap") __aligned(4096) u32 fixmap_page_table[1024];
// The boot task's 8 KiB kernel stack.  The linker script puts it on an
// 8 KiB boundary; a larger alignment here would break the image's flat
// file layout that the loader relies on.
__section(".data..init_task") __aligned(16) char init_thread_union[8192];
}

x86_cpu_info boot_cpu_data;
u32 cleared_cpu_caps[NCAPINTS];
unsigned long initrd_start, initrd_end;
bool initrd_below_start_ok;
x86_platform_hooks_table x86_platform_hooks = {
	.pre_time_init = nullptr,
	.time_init = nullptr,
	.pre_intr_init = nullptr,
	.intr_init = nullptr,
	.trap_init = nullptr,
};
apm_bios_block apm_info;

static_assert(__builtin_offsetof(x86_cpu_info, family) == 0);
static_assert(__builtin_offsetof(x86_cpu_info, model) == 2);
static_assert(__builtin_offsetof(x86_cpu_info, stepping) == 3);
static_assert(__builtin_offsetof(x86_cpu_info, cpuid_level) == 4);
static_assert(__builtin_offsetof(x86_cpu_info, x86_capability) == 8);
static_assert(__builtin_offsetof(x86_cpu_info, vendor_id) == 44);
static_assert(__builtin_offsetof(x86_cpu_info, fpu_present) == 124);

namespace {
char command_line[COMMAND_LINE_SIZE];
}

// The pushal frame the early fault stubs leave.
struct early_fault_frame {
	u32 edi, esi, ebp, esp, ebx, edx, ecx, eax;
	u32 vector, error, eip, cs, eflags;
};

asmlinkage void early_fault_print(early_fault_frame* f)
{
	unsigned long cr2;
	asm volatile("movl %%cr2, %0" : "=r"(cr2));
	early_console_print("BUG: Int %d: CR2 %p\n     EDI %p  ESI %p  EBP %p  ESP %p\n"
		"     EBX %p  EDX %p  ECX %p  EAX %p\n     err %p  EIP %p   CS %p  flg %p\n",
		f->vector, (void*)cr2, (void*)f->edi, (void*)f->esi, (void*)f->ebp, (void*)f->esp,
		(void*)f->ebx, (void*)f->edx, (void*)f->ecx, (void*)f->eax, (void*)f->error,
		(void*)f->eip, (void*)f->cs, (void*)f->eflags);
	dump_stack();
}

asmlinkage void early_unknown_interrupt_print(const u32* iret_frame)
{
	early_console_print("Unknown interrupt or fault at EIP %p %p %p\n", (void*)iret_frame[0],
		(void*)iret_frame[1], (void*)iret_frame[2]);
}

void ebda_region_reserve()
{
	u32 lowmem = *__va<u16>(0x413) * 1024u;
	u32 ebda = *__va<u16>(0x40e) * 16u;
	if (lowmem - ebda <= 0x10000)
		lowmem = ebda;
	if (!ebda && lowmem >= 0x9f000)
		lowmem = 0x9f000;
	if (!lowmem || lowmem >= 0x100000)
		lowmem = 0x9f000;
	early_reservation_take_shared(lowmem, 0x100000, "BIOS reserved");
}

asmlinkage __noreturn void __init early_arch_start()
{
	// The boot task is a kernel thread: kernel data passes as user data.
	current_thread_info()->addr_limit = KERNEL_DS;
	early_reservation_take(__pa(_text), __pa(_end), "TEXT DATA BSS");
	if (boot_params.type_of_loader && boot_params.ramdisk_image) {
		u64 start = boot_params.ramdisk_image;
		early_reservation_take(start, start + boot_params.ramdisk_size, "RAMDISK");
	}
	early_reservation_take(early_pgtable_start, early_pgtable_end, "INIT_PG_TABLE");
	ebda_region_reserve();
	start_kernel();
}

// Keeps the RAM disk where the loader put it when it lies inside low
// memory, else moves it there.
static void __init reserve_initrd()
{
	initrd_start = 0;
	u64 image = boot_params.ramdisk_image, size = boot_params.ramdisk_size;
	if (!boot_params.type_of_loader || !image || !size)
		return;
	u64 end_of_lowmem = static_cast<u64>(mapped_pfn_limit) << PAGE_SHIFT;
	if (size >= end_of_lowmem / 2) {
		free_early(image, image + size);
		printk(KERN_ERR "initrd too large to handle, disabling initrd\n");
		return;
	}
	printk(KERN_INFO "RAMDISK: %08llx - %08llx\n", image, image + size);
	if (image + size <= end_of_lowmem) {
		initrd_start = image + PAGE_OFFSET;
		initrd_end = initrd_start + size;
		return;
	}
	u64 addr = e820_find_free_area(0, end_of_lowmem, size, PAGE_SIZE);
	if (addr == static_cast<u64>(-1))
		panic("Cannot find place for new RAMDISK of size %lld\n", size);
	early_reservation_take(addr, addr + size, "NEW RAMDISK");
	initrd_start = addr + PAGE_OFFSET;
	initrd_end = initrd_start + size;
	printk(KERN_INFO "Allocated new RAMDISK: %08llx - %08llx\n", addr, addr + size);
	// The part below the end of low memory is copied through the linear
	// map, the rest through temporary early mappings.
	u64 q = image, copied = 0;
	char* dst = __va<char>(static_cast<unsigned long>(addr));
	if (q < end_of_lowmem) {
		u64 n = min_t(end_of_lowmem - q, size);
		memcpy(dst, __va<char>(static_cast<unsigned long>(q)), n);
		copied = n;
	}
	while (copied < size) {
		u64 src = image + copied;
		unsigned long off = src & ~PAGE_MASK;
		unsigned long n = static_cast<unsigned long>(min_t<u64>(size - copied, 0x40000 - off));
		void* p = early_memremap(static_cast<unsigned long>(src), n);
		memcpy(dst + copied, p, n);
		early_iounmap(p, n);
		copied += n;
	}
	printk(KERN_INFO "Move RAMDISK from %016llx - %016llx to %08llx - %08llx\n", image, image + size - 1,
		addr, addr + size - 1);
	free_early(image, image + size);
}

// Setup-data blocks are reached through the linear map; one beyond it
// needs the early mappings of the kernel page tables and is skipped.
static const setup_data_hdr* setup_data_map(u64 pa)
{
	if (pa + sizeof(setup_data_hdr) > static_cast<u64>(mapped_pfn_limit) << PAGE_SHIFT)
		return nullptr;
	const setup_data_hdr* d = __va<const setup_data_hdr>(static_cast<unsigned long>(pa));
	if (pa + sizeof(*d) + d->len > static_cast<u64>(mapped_pfn_limit) << PAGE_SHIFT)
		return nullptr;
	return d;
}

static void __init setup_data_parse()
{
	if (boot_params.version < 0x209)
		return;
	bool any = false;
	for (u64 pa = boot_params.setup_data; pa;) {
		const setup_data_hdr* d = setup_data_map(pa);
		if (!d)
			break;
		if (d->type == SETUP_E820_EXT)
			e820_setup_data_extend(d);
		pa = d->next;
	}
	for (u64 pa = boot_params.setup_data; pa;) {
		const setup_data_hdr* d = setup_data_map(pa);
		if (!d)
			break;
		e820_range_retype(pa, sizeof(*d) + d->len, E820_RAM, E820_RESERVED_KERN);
		any = true;
		pa = d->next;
	}
	if (any) {
		(void)e820_map_sanitize();
		e820_saved_map = e820_map;
		printk(KERN_INFO "extended physical RAM map:\n");
		e820_print("reserve setup_data");
	}
}

static void __init setup_data_reserve()
{
	if (boot_params.version < 0x209)
		return;
	for (u64 pa = boot_params.setup_data; pa;) {
		const setup_data_hdr* d = setup_data_map(pa);
		if (!d)
			break;
		static char names[8][16] __initdata;
		static unsigned n __initdata;
		char* name = names[n++ % 8];
		snprintf(name, 16, "setup data %x", d->type);
		early_reservation_take(pa, pa + sizeof(*d) + d->len, name);
		pa = d->next;
	}
}

namespace {
resource code_resource = { "Kernel code", 0, 0, RESOURCE_MEM | RESOURCE_BUSY, nullptr, nullptr, nullptr };
resource data_resource = { "Kernel data", 0, 0, RESOURCE_MEM | RESOURCE_BUSY, nullptr, nullptr, nullptr };
resource bss_resource = { "Kernel bss", 0, 0, RESOURCE_MEM | RESOURCE_BUSY, nullptr, nullptr, nullptr };
resource video_ram_resource = { "Video RAM area", 0xa0000, 0xbffff, RESOURCE_MEM | RESOURCE_BUSY, nullptr,
	nullptr, nullptr };
constexpr u32 IO_BUSY = RESOURCE_IO | RESOURCE_BUSY;
resource standard_io_resources[] = {
	{ "dma1", 0x00, 0x1f, IO_BUSY, nullptr, nullptr, nullptr },
	{ "pic1", 0x20, 0x21, IO_BUSY, nullptr, nullptr, nullptr },
	{ "timer0", 0x40, 0x43, IO_BUSY, nullptr, nullptr, nullptr },
	{ "timer1", 0x50, 0x53, IO_BUSY, nullptr, nullptr, nullptr },
	{ "keyboard", 0x60, 0x60, IO_BUSY, nullptr, nullptr, nullptr },
	{ "keyboard", 0x64, 0x64, IO_BUSY, nullptr, nullptr, nullptr },
	{ "dma page reg", 0x80, 0x8f, IO_BUSY, nullptr, nullptr, nullptr },
	{ "pic2", 0xa0, 0xa1, IO_BUSY, nullptr, nullptr, nullptr },
	{ "dma2", 0xc0, 0xdf, IO_BUSY, nullptr, nullptr, nullptr },
	{ "fpu", 0xf0, 0xff, IO_BUSY, nullptr, nullptr, nullptr },
};
} // namespace

void __init arch_setup_machine(char** cmdline_p)
{
	boot_cpu_data = new_cpu_data;
	early_ioremap_init();
	cpu_early_identify();
	memcpy(apm_info.bytes, boot_params.apm_bios_info, sizeof(apm_info.bytes));
	e820_setup_and_print();
	setup_data_parse();
	code_resource.start = __pa(_text);
	code_resource.end = __pa(_etext) - 1;
	data_resource.start = __pa(_etext);
	data_resource.end = __pa(_edata) - 1;
	bss_resource.start = __pa(__bss_start);
	bss_resource.end = __pa(__bss_stop) - 1;
	strlcpy(command_line, boot_cmdline, COMMAND_LINE_SIZE);
	*cmdline_p = command_line;
	early_options_parse();
	setup_data_reserve();
	e820_finish_user_map();
	// The memory-type ranges are read before the memory map is used, so
	// that RAM they leave uncovered can be taken out of it.
	mtrr_boot_setup();
	(void)mtrr_trim_ram(e820_ram_end_frame());
	bios_rom_probe();
	(void)resource_insert(&iomem_resource, &code_resource);
	(void)resource_insert(&iomem_resource, &data_resource);
	(void)resource_insert(&iomem_resource, &bss_resource);
	e820_ppro_ram_bug_fix();

	// Low and high memory, and the direct map of low memory.
	low_high_pfn_split();
	max_low_pfn_mapped = max_pfn_mapped = kernel_direct_map_init(0, max_low_pfn << PAGE_SHIFT);
	mapped_pfn_limit = max_pfn_mapped;
	reserve_initrd();

	boot_memory_init();
	stale_highmem_entries_clear();
	boot_paging_init();
	early_pci_quirks_run();
	if (pci_early_dump)
		early_pci_dump_devices();
	e820_resources_register();
	(void)request_resource(&iomem_resource, &video_ram_resource);
	for (resource& r : standard_io_resources)
		(void)request_resource(&ioport_resource, &r);
	e820_pci_gap_find();
}
