// Managed DMA memory: coherent allocations and declarations of a device's
// own coherent memory, undone when the driver detaches.
#include <zuvex/bug.h>
#include <zuvex/device.h>
#include <zuvex/dma-mapping.h>
#include <zuvex/errno.h>
#include <zuvex/printk.h>

namespace {

struct dma_devres {
	u32 size;
	void* vaddr;
	dma_addr_t dma_handle;
};

void dmam_coherent_release(device* dev, void* res)
{
	auto* r = static_cast<dma_devres*>(res);
	dma_free_coherent(dev, r->size, r->vaddr, r->dma_handle);
}

// On this platform non-coherent memory is coherent memory.
void dmam_noncoherent_release(device* dev, void* res) { dmam_coherent_release(dev, res); }

int dmam_match(device*, void* res, void* match_data)
{
	auto* r = static_cast<dma_devres*>(res);
	auto* want = static_cast<dma_devres*>(match_data);
	if (r->vaddr != want->vaddr)
		return 0;
	if (r->size != want->size || r->dma_handle != want->dma_handle)
		warn_slowpath("drivers/base/dma-mapping", __LINE__, "freeing a managed DMA area with another size or address\n");
	return 1;
}

void* dmam_alloc(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp, devres_release_t release)
{
	auto* dr = static_cast<dma_devres*>(devres_alloc(release, sizeof(dma_devres), gfp));
	if (!dr)
		return nullptr;
	void* vaddr = dma_alloc_coherent(dev, size, dma_handle, gfp);
	if (!vaddr) {
		devres_free(dr);
		return nullptr;
	}
	dr->vaddr = vaddr;
	dr->dma_handle = *dma_handle;
	dr->size = static_cast<u32>(size);
	devres_add(dev, dr);
	return vaddr;
}

void dmam_free(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle, devres_release_t release)
{
	dma_devres match = { static_cast<u32>(size), vaddr, dma_handle };
	dma_free_coherent(dev, size, vaddr, dma_handle);
	if (devres_destroy(dev, release, dmam_match, &match))
		warn_slowpath("drivers/base/dma-mapping", __LINE__, nullptr);
}

void dmam_declare_release(device* dev, void*) { dma_release_declared_memory(dev); }

} // namespace

void* dmam_alloc_coherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, size, dma_handle, gfp, dmam_coherent_release);
}

void dmam_free_coherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle)
{
	dmam_free(dev, size, vaddr, dma_handle, dmam_coherent_release);
}

void* dmam_alloc_noncoherent(device* dev, size_t size, dma_addr_t* dma_handle, gfp_t gfp)
{
	return dmam_alloc(dev, size, dma_handle, gfp, dmam_noncoherent_release);
}

void dmam_free_noncoherent(device* dev, size_t size, void* vaddr, dma_addr_t dma_handle)
{
	dmam_free(dev, size, vaddr, dma_handle, dmam_noncoherent_release);
}

int dmam_declare_coherent_memory(device* dev, unsigned long bus_addr, dma_addr_t device_addr, size_t size, int flags)
{
	void* res = devres_alloc(dmam_declare_release, 0, GFP_KERNEL);
	if (!res)
		return -ENOMEM;
	int rc = dma_declare_coherent_memory(dev, bus_addr, device_addr, size, flags);
	if (rc)
		devres_add(dev, res);
	else
		devres_free(res);
	return rc;
}

void dmam_release_declared_memory(device* dev)
{
	if (devres_destroy(dev, dmam_declare_release, nullptr, nullptr))
		warn_slowpath("drivers/base/dma-mapping", __LINE__, nullptr);
}
