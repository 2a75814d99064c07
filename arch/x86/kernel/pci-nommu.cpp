// The direct DMA operations: with no I/O memory-management unit a bus
// address is the physical address, and a mapping only checks that the
// device can reach it.
#include <zuvex/dma-mapping.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>

namespace {

// A device whose mask fits in 32 bits must reach the last byte.
bool reachable(device* dev, u64 addr, size_t size)
{
	if (!dev || !dev->dma_mask || *dev->dma_mask > 0xFFFFFFFFull)
		return true;
	return dma_mask_reaches(*dev->dma_mask, addr, size);
}

} // namespace

dma_addr_t nommu_map_single(device* dev, unsigned long paddr, size_t size, int)
{
	if (!size)
		warn_slowpath("arch/x86/kernel/pci-nommu", __LINE__, nullptr);
	if (!reachable(dev, paddr, size ? size : 1))
		return bad_dma_address;
	return static_cast<dma_addr_t>(paddr);
}

int nommu_map_sg(device* dev, scatterlist* sg, int nents, int)
{
	if (!nents || !sg->length)
		warn_slowpath("arch/x86/kernel/pci-nommu", __LINE__, nullptr);
	scatterlist* s = sg;
	for (int i = 0; i < nents && s; i++, s = sg_next(s)) {
		page* p = sg_page(s);
		BUG_ON(!p);
		u64 addr = (static_cast<u64>(page_to_pfn(p)) << PAGE_SHIFT) + s->offset;
		if (!reachable(dev, addr, s->length ? s->length : 1))
			return 0;
		s->dma_address = static_cast<u32>(addr);
		s->dma_length = s->length;
	}
	return nents;
}

void nommu_free_coherent(device*, size_t size, void* vaddr, dma_addr_t)
{
	free_pages(reinterpret_cast<unsigned long>(vaddr), dma_size_order(size));
}

const dma_ops_table nommu_dma_ops = {
	.alloc_coherent = dma_generic_coherent_alloc,
	.free_coherent = nommu_free_coherent,
	.map_single = nommu_map_single,
	.map_sg = nommu_map_sg,
	.is_phys = 1,
};
