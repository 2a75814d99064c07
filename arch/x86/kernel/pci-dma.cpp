// DMA mapping on this machine: mask checks, the coherent page allocator,
// the iommu= option, the fallback device, and the pools of coherent memory
// that drivers declare for their devices.
#include <asm/io.h>
#include <asm/page.h>
#include <zuvex/bitmap.h>
#include <zuvex/dma-mapping.h>
#include <zuvex/pci.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Drivers' mask requests and coherent allocations are answered here under policy set by the iommu=
// option and by a PCI bridge check. That policy lives in the globals below, which dma_supported
// consults before and after any answer from the installed operations. dma_ops stays null until an
// implementation is set; a late initcall then falls back to the direct operations, whose coherent
// allocator is dma_generic_coherent_alloc. Separately, a device may own a declared pool, tracked
// by a bitmap with one bit per page, from which blocks are handed out and taken back.
dma_ops_table* dma_ops;
dma_addr_t bad_dma_address;

// Three states: positive refuses masks above 32 bits, zero is undecided and lets the bridge check
// set it to 1, and negative keeps that check from changing it.
int iommu_forbid_dac;
int iommu_force_sac;
int force_iommu;
int iommu_merge;
int panic_on_overflow;
int no_iommu;

// A device that can reach the low 4 GiB; its DMA mask is its coherent mask.
device x86_dma_fallback_dev = {
	.name = "fallback device",
	.dma_mask = &x86_dma_fallback_dev.coherent_mask,
	.coherent_mask = 0xFFFFFFFFull,
};

int dma_supported(device* dev, u64 mask)
{
	if (mask > 0xFFFFFFFFull && iommu_forbid_dac > 0) {
		printk(KERN_INFO "%s %s: PCI: Disallowing DAC for device\n", dev_driver_string(dev), dev_name(dev));
		return 0;
	}
	// An installed implementation decides alone; the tests below apply only without one.
	if (dma_ops && dma_ops->dma_supported)
		return dma_ops->dma_supported(dev, mask);
	if (mask < ISA_DMA_MASK)
		return 0;
	if (iommu_force_sac && mask >= DMA_BIT_MASK(40)) {
		printk(KERN_INFO "%s %s: Force SAC with mask %Lx\n", dev_driver_string(dev), dev_name(dev), mask);
		return 0;
	}
	return 1;
}

int dma_set_mask(device* dev, u64 mask)
{
	// On failure the device's old mask stays as it was.
	if (!dev->dma_mask || !dma_supported(dev, mask))
		return -EIO;
	*dev->dma_mask = mask;
	return 0;
}

void* dma_generic_coherent_alloc(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp)
{
	u64 limit = dev->coherent_mask;
	// A device with no coherent mask gets a limit from the requested zone.
	if (!limit)
		limit = (gfp & GFP_ZONE_DMA) ? ISA_DMA_MASK : 0xFFFFFFFFull;
	gfp |= GFP_ZERO_FILL;
	unsigned order = dma_size_order(size);
	if (order > 10)
		return nullptr;
	for (;;) {
		page* p = alloc_pages(gfp, order);
		if (!p)
			return nullptr;
		// Widened before the shift: page frame 0x100000 is address 0x100000000, which does not fit
		// in 32 bits.
		u64 addr = static_cast<u64>(page_to_pfn(p)) << PAGE_SHIFT;
		if (dma_mask_reaches(limit, addr, size)) {
			*handle = static_cast<dma_addr_t>(addr);
			return page_address(p);
		}
		__free_pages(p, order);
		// Pages out of reach are retried once from the DMA zone. The second pass has that flag
		// set, so the loop ends here if it fails too.
		if (limit == 0xFFFFFFFFull || (gfp & GFP_ZONE_DMA))
			return nullptr;
		gfp = (gfp & ~(GFP_ZONE_DMA | 0x4u)) | GFP_ZONE_DMA;
	}
}

void dma_direct_ops_install()
{
	if (dma_ops)
		return;
	force_iommu = 0;
	// nommu_dma_ops is a const object, so nothing may be written through dma_ops despite the cast.
	dma_ops = const_cast<dma_ops_table*>(&nommu_dma_ops);
}

namespace {

int __init dma_ops_late_setup()
{
	dma_direct_ops_install();
	return 0;
}
fs_initcall(dma_ops_late_setup);

} // namespace

// iommu=: comma-separated keywords, each compared by its own length (so
// "forcesac" also acts as "force").
int iommu_option_parse(char* p)
{
	// Set before the null test, so it holds even when the option has no value.
	iommu_merge = 1;
	if (!p)
		return -EINVAL;
	auto is = [&p](const char* kw) { return !strncmp(p, kw, strlen(kw)); };
	while (*p) {
		if (is("off"))
			no_iommu = 1;
		if (is("force"))
			force_iommu = 1;
		if (is("noforce")) {
			iommu_merge = 0;
			force_iommu = 0;
		}
		if (is("biomerge")) {
			iommu_merge = 1;
			force_iommu = 1;
		}
		if (is("panic"))
			panic_on_overflow = 1;
		if (is("nopanic"))
			panic_on_overflow = 0;
		if (is("merge")) {
			iommu_merge = 1;
			force_iommu = 1;
		}
		if (is("nomerge"))
			iommu_merge = 0;
		if (is("forcesac"))
			iommu_force_sac = 1;
		if (is("allowdac"))
			iommu_forbid_dac = 0;
		if (is("nodac"))
			iommu_forbid_dac = -1;
		if (is("usedac")) {
			iommu_forbid_dac = -1;
			// Ends the parse at once: keywords after "usedac" are not read.
			return 1;
		}
		// Moves to the next keyword, known or not. For "noforce,panic" the first pass clears
		// iommu_merge and force_iommu, and the second sets panic_on_overflow.
		p += strcspn(p, ",");
		if (*p == ',')
			p++;
	}
	return 0;
}
early_param("iommu", iommu_option_parse);

void via_bridge_no_dac_check(u32 class_code)
{
	// Dropping the low byte leaves class and subclass; 0x0604 is a PCI-to-PCI bridge, so 0x060400
	// matches.
	if ((class_code >> 8) == 0x0604 && !iommu_forbid_dac) {
		printk(KERN_INFO "PCI: VIA PCI bridge detected. Disabling DAC.\n");
		iommu_forbid_dac = 1;
	}
}

void via_bridge_no_dac_quirk(pci_dev* d) { via_bridge_no_dac_check(d->class_code); }

// Declared coherent memory.

int dma_declare_coherent_memory(device* dev, unsigned long bus_addr, dma_addr_t device_addr, size_t size,
	int flags)
{
	int pages = static_cast<int>(size >> PAGE_SHIFT);
	// A device has one pool at most; a second declaration returns 0, the value for failure.
	if (!(flags & (DMA_MEMORY_MAP | DMA_MEMORY_IO)) || !size || dev->coherent_area)
		return 0;
	void* base = ioremap_nocache(bus_addr, size);
	if (!base)
		return 0;
	auto* mem = kzalloc_obj<dma_coherent_mem>(GFP_KERNEL);
	if (!mem) {
		iounmap(base);
		return 0;
	}
	dev->coherent_area = mem;
	// One bit per page, rounded up to 32-bit words: 33 pages take two words.
	mem->bitmap = kzalloc_array<unsigned long>((pages + 31) / 32, GFP_KERNEL);
	if (!mem->bitmap) {
		dev->coherent_area = nullptr;
		kfree(mem);
		iounmap(base);
		return 0;
	}
	mem->virt_base = base;
	mem->device_base = device_addr;
	mem->size = pages;
	mem->flags = flags;
	return (flags & DMA_MEMORY_MAP) ? DMA_MEMORY_MAP : DMA_MEMORY_IO;
}

void dma_release_declared_memory(device* dev)
{
	auto* mem = static_cast<dma_coherent_mem*>(dev->coherent_area);
	if (!mem)
		return;
	// Detached before anything is freed, so the device no longer refers to the pool.
	dev->coherent_area = nullptr;
	iounmap(mem->virt_base);
	kfree(mem->bitmap);
	kfree(mem);
}

void* dma_mark_declared_memory_occupied(device* dev, dma_addr_t device_addr, size_t size)
{
	auto* mem = static_cast<dma_coherent_mem*>(dev->coherent_area);
	if (!mem)
		return ERR_PTR<void>(-EINVAL);
	// The range must lie inside the pool: the bitmap has no room beyond.
	if (device_addr < mem->device_base)
		return ERR_PTR<void>(-EINVAL);
	unsigned long pos = (device_addr - mem->device_base) >> PAGE_SHIFT;
	// The offset within the first page counts too: 0x1000 bytes starting 0x800 into a page touch
	// two pages, so the order must cover 0x1800 bytes.
	unsigned order = dma_size_order(size + (device_addr & ~PAGE_MASK));
	if (pos + (1ul << order) > static_cast<unsigned long>(mem->size))
		return ERR_PTR<void>(-EINVAL);
	int err = bitmap_allocate_region(mem->bitmap, static_cast<int>(pos), static_cast<int>(order));
	if (err)
		return ERR_PTR<void>(err);
	return static_cast<char*>(mem->virt_base) + (pos << PAGE_SHIFT);
}

// Returns 0 when the caller should allocate elsewhere and 1 when the request is settled here. For
// an exclusive pool that is full, 1 comes with a null *ret, so the caller must check both.
int dma_alloc_from_coherent(device* dev, ssize_t size, dma_addr_t* handle, void** ret)
{
	auto* mem = dev ? static_cast<dma_coherent_mem*>(dev->coherent_area) : nullptr;
	if (!mem)
		return 0;
	*ret = nullptr;
	if (size >= 0 && static_cast<size_t>(size) <= static_cast<size_t>(mem->size) << PAGE_SHIFT) {
		int page = bitmap_find_free_region(mem->bitmap, mem->size,
			static_cast<int>(dma_size_order(static_cast<size_t>(size))));
		if (page >= 0) {
			unsigned long off = static_cast<unsigned long>(page) << PAGE_SHIFT;
			*handle = mem->device_base + off;
			*ret = static_cast<char*>(mem->virt_base) + off;
			memset(*ret, 0, static_cast<size_t>(size));
			return 1;
		}
	}
	// An exclusive pool never falls back to ordinary pages.
	return (mem->flags & DMA_MEMORY_EXCLUSIVE) ? 1 : 0;
}

// Returns 0 for an address outside the pool, leaving the caller to free it another way. The order
// must match the allocation's, as it sets how many pages are released.
int dma_release_from_coherent(device* dev, int order, void* vaddr)
{
	auto* mem = dev ? static_cast<dma_coherent_mem*>(dev->coherent_area) : nullptr;
	if (!mem)
		return 0;
	char* v = static_cast<char*>(vaddr);
	char* base = static_cast<char*>(mem->virt_base);
	if (v < base || v >= base + (static_cast<unsigned long>(mem->size) << PAGE_SHIFT))
		return 0;
	bitmap_release_region(mem->bitmap, static_cast<int>((v - base) >> PAGE_SHIFT), order);
	return 1;
}

