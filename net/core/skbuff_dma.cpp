// Streaming DMA mappings of a socket buffer: the linear part in the first
// address slot, each page fragment in the slot after it.  A failure part
// way leaves nothing mapped.
#include <zuvex/net/skbuff.h>
#include <zuvex/bug.h>
#include <zuvex/dma-mapping.h>
#include <zuvex/errno.h>

namespace {

// Directions are bidirectional, to the device or from it.
constexpr int SKB_DMA_DIR_MAX = DMA_FROM_DEVICE;

void unmap_frags(device* dev, const skb_data_info* sh, unsigned count, int dir)
{
	while (count--)
		dma_unmap_page(dev, sh->dma_addrs[count + 1], sh->frags[count].size, dir);
}

} // namespace

int skb_dma_map(device* dev, skbuff* skb, int dir)
{
	BUG_ON(dir < 0 || dir > SKB_DMA_DIR_MAX);
	skb_data_info* sh = skb_shinfo(skb);
	dma_addr_t head = dma_map_single(dev, skb->data, skb_headlen(skb), dir);
	if (dma_mapping_error(dev, head))
		return -ENOMEM;
	sh->dma_addrs[0] = head;
	for (unsigned i = 0; i < sh->frag_count; i++) {
		const skb_frag& f = sh->frags[i];
		dma_addr_t a = dma_map_page(dev, f.frag_page, f.page_offset, f.size, dir);
		if (dma_mapping_error(dev, a)) {
			unmap_frags(dev, sh, i, dir);
			dma_unmap_single(dev, head, skb_headlen(skb), dir);
			return -ENOMEM;
		}
		sh->dma_addrs[i + 1] = a;
	}
	sh->dma_map_count = sh->frag_count + 1u;
	return 0;
}

void skb_dma_unmap(device* dev, skbuff* skb, int dir)
{
	BUG_ON(dir < 0 || dir > SKB_DMA_DIR_MAX);
	skb_data_info* sh = skb_shinfo(skb);
	dma_unmap_single(dev, sh->dma_addrs[0], skb_headlen(skb), dir);
	for (unsigned i = 0; i < sh->frag_count; i++)
		dma_unmap_page(dev, sh->dma_addrs[i + 1], sh->frags[i].size, dir);
}
