// DMA mapping: memory a device can reach and the bus addresses it uses.
// There is no I/O memory-management unit: bus addresses are physical
// addresses, and one table of operations (the direct one) is installed at
// boot.  Also the per-device pools of declared coherent memory.
#pragma once
#include <asm/irqflags.h>
#include <asm/page.h>
#include <zuvex/bug.h>
#include <zuvex/device.h>
#include <zuvex/gfp.h>
#include <zuvex/mmzone.h>
#include <zuvex/scatterlist.h>
#include <zuvex/types.h>

using dma_addr_t = u32;   // bus addresses: 32 bits, equal to physical ones

enum dma_data_direction : int { DMA_BIDIRECTIONAL = 0, DMA_TO_DEVICE = 1, DMA_FROM_DEVICE = 2, DMA_NONE = 3 };

constexpr u64 DMA_BIT_MASK(unsigned n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }
constexpr u64 ISA_DMA_MASK = 0xFFFFFF;   // what the DMA zone can serve

struct dma_ops_table {
	int (*mapping_error)(device* dev, dma_addr_t addr);
	void* (*alloc_coherent)(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp);
	void (*free_coherent)(device* dev, size_t size, void* vaddr, dma_addr_t handle);
	dma_addr_t (*map_single)(device* dev, unsigned long paddr, size_t size, int dir);
	void (*unmap_single)(device* dev, dma_addr_t addr, size_t size, int dir);
	void (*sync_single_for_cpu)(device* dev, dma_addr_t addr, size_t size, int dir);
	void (*sync_single_for_device)(device* dev, dma_addr_t addr, size_t size, int dir);
	void (*sync_single_range_for_cpu)(device* dev, dma_addr_t addr, unsigned long offset, size_t size, int dir);
	void (*sync_single_range_for_device)(device* dev, dma_addr_t addr, unsigned long offset, size_t size,
		int dir);
	void (*sync_sg_for_cpu)(device* dev, scatterlist* sg, int nents, int dir);
	void (*sync_sg_for_device)(device* dev, scatterlist* sg, int nents, int dir);
	int (*map_sg)(device* dev, scatterlist* sg, int nents, int dir);
	void (*unmap_sg)(device* dev, scatterlist* sg, int nents, int dir);
	int (*dma_supported)(device* dev, u64 mask);
	int is_phys;   // bus addresses are physical addresses
};

extern dma_ops_table* dma_ops;        // null until the direct table is installed
extern const dma_ops_table nommu_dma_ops;
extern dma_addr_t bad_dma_address;    // returned by a failed single mapping
extern device x86_dma_fallback_dev;   // stands in for a missing device

// Option state (the iommu= boot option).  Only the forbid-DAC value and the
// forced single-address cycles are read on this system.
extern int iommu_forbid_dac;   // > 0 forbid, 0 unset, -1 never forbid
extern int iommu_force_sac;
extern int force_iommu;
extern int iommu_merge;
extern int panic_on_overflow;
extern int no_iommu;

// A mask names the highest byte a device reaches: a buffer of size bytes
// (at least one) at addr is within it when its last byte is.
constexpr bool dma_mask_reaches(u64 mask, u64 addr, size_t size) { return addr + size - 1 <= mask; }

[[nodiscard]] int dma_supported(device* dev, u64 mask);
[[nodiscard]] int dma_set_mask(device* dev, u64 mask);
[[nodiscard]] void* dma_generic_coherent_alloc(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp);
dma_addr_t nommu_map_single(device* dev, unsigned long paddr, size_t size, int dir);
int nommu_map_sg(device* dev, scatterlist* sg, int nents, int dir);
void nommu_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t handle);
void dma_direct_ops_install();
int iommu_option_parse(char* text);
// The VIA bridge check for a device of this 24-bit class code (the PCI
// fixup calls it for vendor 0x1106).
void via_bridge_no_dac_check(u32 class_code);
// The final-pass PCI fix-up of every VIA function: a VIA PCI-to-PCI bridge
// forbids dual-address cycles unless the iommu option decided.
struct pci_dev;
void via_bridge_no_dac_quirk(pci_dev* d);

// Declared coherent memory: a device's own window (memory on the card, or
// carved out for it) handed out before ordinary pages.
constexpr int DMA_MEMORY_MAP = 0x1, DMA_MEMORY_IO = 0x2, DMA_MEMORY_INCLUDES_CHILDREN = 0x4,
	DMA_MEMORY_EXCLUSIVE = 0x8;

struct dma_coherent_mem {
	void* virt_base;
	u32 device_base;
	int size;               // pages
	int flags;
	unsigned long* bitmap;  // one bit a page
};

[[nodiscard]] int dma_declare_coherent_memory(device* dev, unsigned long bus_addr, dma_addr_t device_addr,
	size_t size, int flags);
void dma_release_declared_memory(device* dev);
[[nodiscard]] void* dma_mark_declared_memory_occupied(device* dev, dma_addr_t device_addr, size_t size);
int dma_alloc_from_coherent(device* dev, ssize_t size, dma_addr_t* handle, void** ret);
int dma_release_from_coherent(device* dev, int order, void* vaddr);

// The smallest order whose block holds size bytes.
constexpr unsigned dma_size_order(size_t size)
{
	unsigned order = 0;
	while ((static_cast<size_t>(PAGE_SIZE) << order) < size)
		order++;
	return order;
}

// Coherent memory for a device: its declared pool first, then pages below
// its coherent mask (a missing device means an ISA-capable one).
[[nodiscard]] inline void* dma_alloc_coherent(device* dev, size_t size, dma_addr_t* handle, gfp_t gfp)
{
	void* mem;
	gfp &= ~(GFP_ZONE_DMA | GFP_ZONE_HIGHMEM | 0x4);
	if (dma_alloc_from_coherent(dev, static_cast<ssize_t>(size), handle, &mem))
		return mem;
	if (!dev) {
		dev = &x86_dma_fallback_dev;
		gfp |= GFP_ZONE_DMA;
	}
	if (!dev->dma_mask || !*dev->dma_mask)
		return nullptr;
	if (dev->coherent_mask && dev->coherent_mask <= ISA_DMA_MASK)
		gfp |= GFP_ZONE_DMA;
	if (dma_ops && dma_ops->alloc_coherent)
		return dma_ops->alloc_coherent(dev, size, handle, gfp);
	return nullptr;
}

inline void dma_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t handle)
{
	if (!irqs_enabled())
		warn_slowpath("arch/x86/include/asm/dma-mapping", __LINE__, nullptr);
	if (dma_release_from_coherent(dev, static_cast<int>(dma_size_order(size)), vaddr))
		return;
	if (dma_ops && dma_ops->free_coherent)
		dma_ops->free_coherent(dev, size, vaddr, handle);
}

inline int dma_mapping_error(device* dev, dma_addr_t addr)
{
	if (dma_ops && dma_ops->mapping_error)
		return dma_ops->mapping_error(dev, addr);
	return addr == bad_dma_address;
}

// Streaming mappings of memory in the linear map or of any page.
inline dma_addr_t dma_map_single(device* dev, const void* ptr, size_t size, int dir)
{
	BUG_ON(dir < 0 || dir >= DMA_NONE);
	return dma_ops->map_single(dev, __pa(ptr), size, dir);
}
inline void dma_unmap_single(device* dev, dma_addr_t addr, size_t size, int dir)
{
	BUG_ON(dir < 0 || dir >= DMA_NONE);
	if (dma_ops->unmap_single)
		dma_ops->unmap_single(dev, addr, size, dir);
}
inline dma_addr_t dma_map_page(device* dev, page* p, unsigned long offset, size_t size, int dir)
{
	BUG_ON(dir < 0 || dir >= DMA_NONE);
	return dma_ops->map_single(dev, (page_to_pfn(p) << PAGE_SHIFT) + offset, size, dir);
}
inline void dma_unmap_page(device* dev, dma_addr_t addr, size_t size, int dir) { dma_unmap_single(dev, addr, size, dir); }
inline int dma_map_sg(device* dev, scatterlist* sg, int nents, int dir)
{
	BUG_ON(dir < 0 || dir >= DMA_NONE);
	return dma_ops->map_sg(dev, sg, nents, dir);
}
inline void dma_unmap_sg(device* dev, scatterlist* sg, int nents, int dir)
{
	BUG_ON(dir < 0 || dir >= DMA_NONE);
	if (dma_ops->unmap_sg)
		dma_ops->unmap_sg(dev, sg, nents, dir);
}
inline void dma_sync_single_for_cpu(device* dev, dma_addr_t addr, size_t size, int dir)
{
	if (dma_ops->sync_single_for_cpu)
		dma_ops->sync_single_for_cpu(dev, addr, size, dir);
}
inline void dma_sync_single_for_device(device* dev, dma_addr_t addr, size_t size, int dir)
{
	if (dma_ops->sync_single_for_device)
		dma_ops->sync_single_for_device(dev, addr, size, dir);
}
inline void dma_sync_sg_for_cpu(device* dev, scatterlist* sg, int nents, int dir)
{
	if (dma_ops->sync_sg_for_cpu)
		dma_ops->sync_sg_for_cpu(dev, sg, nents, dir);
}
inline void dma_sync_sg_for_device(device* dev, scatterlist* sg, int nents, int dir)
{
	if (dma_ops->sync_sg_for_device)
		dma_ops->sync_sg_for_device(dev, sg, nents, dir);
}

// Managed forms, undone when the driver detaches.
[[nodiscard]] void* dmam_alloc_coherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp);
void dmam_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle);
[[nodiscard]] void* dmam_alloc_noncoherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp);
void dmam_free_noncoherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle);
[[nodiscard]] int dmam_declare_coherent_memory(device* dev, unsigned long bus_addr, dma_addr_t device_addr,
	size_t size, int flags);
void dmam_release_declared_memory(device* dev);
