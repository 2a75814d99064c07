// The boot-time allocator: a bitmap over low memory, one bit per frame
// (set = reserved or allocated), handed to the page allocator at the end.
#include <asm/page.h>
#include <zuvex/bootmem.h>
#include <zuvex/bug.h>
#include <zuvex/debug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>

// Hands out memory during start-up from bitmaps of page frames. Each record starts with every
// frame reserved; the caller then frees the usable ranges, reserves the ones in use and allocates
// from what remains. Allocation searches a node from its goal or hint, marks frames through the
// same reserve routine, and can fall back to other nodes on bdata_list. The final release gives
// the unreserved frames and the bitmap itself to the page allocator, after which bootmem_active
// reports false.
unsigned long min_low_pfn, max_low_pfn;
bool bootmem_debug;

namespace {

bootmem_record bootmem_node_data[1];
// Kept sorted by min_pfn, which the walks over it rely on.
list_head bdata_list = { &bdata_list, &bdata_list };
bool bootmem_released;

#define bdebug(fmt, ...) \
	do { if (bootmem_debug) printk(KERN_INFO "bootmem::%s " fmt, __func__, ##__VA_ARGS__); } while (0)

ptrdiff_t nid_of(const bootmem_record* b) { return b - bootmem_node_data; }

// Rounds up to whole 32-bit words, because freeing and the final release work on the map by words:
// 33 pages need 5 bytes and get 8.
unsigned long bitmap_bytes(unsigned long pages) { return align_up((pages + 7) / 8, 4ul); }

bool bit_test(const bootmem_record* b, unsigned long i)
{
	return static_cast<const u8*>(b->bitmap)[i / 8] & (1u << (i % 8));
}
bool bit_test_set(bootmem_record* b, unsigned long i)
{
	u8* m = static_cast<u8*>(b->bitmap) + i / 8;
	bool old = *m & (1u << (i % 8));
	*m |= 1u << (i % 8);
	return old;
}
bool bit_test_clear(bootmem_record* b, unsigned long i)
{
	u8* m = static_cast<u8*>(b->bitmap) + i / 8;
	bool old = *m & (1u << (i % 8));
	*m &= ~(1u << (i % 8));
	return old;
}

// Clears the bits of [sidx, eidx), which are indexes from min_pfn and not frame numbers. A frame
// that is already free stops the kernel with BUG.
void __free(bootmem_record* b, unsigned long sidx, unsigned long eidx)
{
	bdebug("nid=%td start=%lx end=%lx\n", nid_of(b), sidx + b->min_pfn, eidx + b->min_pfn);
	// Lowering the hint lets the next search see the frames freed here.
	if (b->hint_idx > sidx)
		b->hint_idx = sidx;
	// Whole bytes of the range at once (the start-up frees all of memory
	// here); each cleared bit must have been set, as bit by bit.
	unsigned long i = sidx;
	// Single bits up to a byte boundary, bytes up to a word boundary, words, then the same
	// downwards. For 5 to 77 that is bits 5-7, bytes for 8-31, one word for 32-63, one byte for
	// 64-71 and bits 72-76.
	for (; i < eidx && (i % 8); i++)
		if (!bit_test_clear(b, i))
			BUG();
	u8* m = static_cast<u8*>(b->bitmap);
	for (; i + 8 <= eidx && (i % 32); i += 8) {
		if (m[i / 8] != 0xff)
			BUG();
		m[i / 8] = 0;
	}
	for (; i + 32 <= eidx; i += 32) {
		u32* w = reinterpret_cast<u32*>(m + i / 8);
		if (*w != ~0u)
			BUG();
		*w = 0;
	}
	for (; i + 8 <= eidx; i += 8) {
		if (m[i / 8] != 0xff)
			BUG();
		m[i / 8] = 0;
	}
	for (; i < eidx; i++)
		if (!bit_test_clear(b, i))
			BUG();
}

// Without BOOTMEM_EXCLUSIVE a frame that is already reserved is accepted, so overlapping
// reservations succeed.
int __reserve(bootmem_record* b, unsigned long sidx, unsigned long eidx, int flags)
{
	bool exclusive = flags & BOOTMEM_EXCLUSIVE;
	bdebug("nid=%td start=%lx end=%lx flags=%x\n", nid_of(b), sidx + b->min_pfn, eidx + b->min_pfn, flags);
	for (unsigned long i = sidx; i < eidx; i++) {
		if (bit_test_set(b, i)) {
			if (exclusive) {
				// Frames sidx to i - 1 were all free before this call, or it would have stopped
				// sooner, so they can be given back. Frame i stays with its earlier holder.
				__free(b, sidx, i);
				return -EBUSY;
			}
			bdebug("silent double reserve of PFN %lx\n", i + b->min_pfn);
		}
	}
	return 0;
}

// Turns frame numbers into bitmap indexes. The range must lie wholly inside this node;
// bootmem_mark_range splits ranges that cross nodes.
int mark_bootmem_node(bootmem_record* b, unsigned long start, unsigned long end, int reserve, int flags)
{
	bdebug("nid=%td start=%lx end=%lx reserve=%d flags=%x\n", nid_of(b), start, end, reserve, flags);
	BUG_ON(start < b->min_pfn);
	BUG_ON(end > b->low_pfn);
	unsigned long sidx = start - b->min_pfn, eidx = end - b->min_pfn;
	if (reserve)
		return __reserve(b, sidx, eidx, flags);
	__free(b, sidx, eidx);
	return 0;
}

// Aligns the frame number, not the index. With min_pfn 3, index 2 and step 4, frame 5 rounds up to
// 8, which is index 5.
unsigned long align_idx(const bootmem_record* b, unsigned long idx, unsigned long step)
{
	unsigned long base = b->min_pfn;
	return align_up(base + idx, step) - base;
}

// Cleared unless the caller writes every byte itself (zero false); the
// debug build fills such memory with a pattern, so a byte it leaves
// unwritten shows.
void* alloc_bootmem_core(bootmem_record* b, unsigned long size, unsigned long align, unsigned long goal,
	unsigned long limit, bool zero = true)
{
	bdebug("nid=%td size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", nid_of(b), size,
		align_up(size, PAGE_SIZE) >> PAGE_SHIFT, align, goal, limit);
	BUG_ON(!size);
	BUG_ON(align & (align - 1));
	// A nonzero limit must leave room for the request above the goal; 0 means no limit.
	BUG_ON(limit && goal + size > limit);
	if (!b->bitmap)
		return nullptr;
	unsigned long min = b->min_pfn, max = b->low_pfn;
	goal >>= PAGE_SHIFT;
	limit >>= PAGE_SHIFT;
	if (limit && max > limit)
		max = limit;
	if (max <= min)
		return nullptr;
	// From here on goal, limit and step count frames. An alignment smaller than a page gives a
	// step of 1.
	unsigned long step = max_t(align >> PAGE_SHIFT, 1ul);
	unsigned long start;
	// A goal outside this node is dropped and the search starts at the node's first frame.
	if (goal && min < goal && goal < max)
		start = align_up(goal, step);
	else
		start = align_up(min, step);
	unsigned long sidx = start - b->min_pfn, midx = max - b->min_pfn;
	unsigned long fallback = 0;
	// Starting at the hint skips frames that were probably handed out already. The skipped start
	// is kept plus one, so that index 0 differs from no fallback.
	if (b->hint_idx > sidx) {
		fallback = sidx + 1;
		sidx = align_idx(b, b->hint_idx, step);
	}
restart:
	for (;;) {
		unsigned long eidx;
	find_block:
		while (sidx < midx && bit_test(b, sidx))
			sidx++;
		sidx = align_idx(b, sidx, step);
		eidx = sidx + (align_up(size, PAGE_SIZE) >> PAGE_SHIFT);
		if (sidx >= midx || eidx > midx)
			break;
		for (unsigned long i = sidx; i < eidx; i++) {
			if (bit_test(b, i)) {
				unsigned long n = align_idx(b, i, step);
				// Frame i is taken, so the next try must start beyond it. With min_pfn 0 and step
				// 4, a taken frame 9 leads to 12, and a taken frame 8, itself aligned, also leads
				// to 12.
				sidx = n == i ? n + step : n;
				goto find_block;
			}
		}
		unsigned long start_off;
		// A small request can go into the unused tail of the last allocated page when the frame
		// found directly follows it. With 4096-byte pages, last_end_off 0x1200, align 16 and size
		// 0x100, sidx 2 gives the bytes from 0x1200 to 0x1300.
		if ((b->last_end_off & (PAGE_SIZE - 1)) && PFN_DOWN(b->last_end_off) + 1 == sidx)
			start_off = align_up(b->last_end_off, align ? align : 1ul);
		else
			start_off = sidx << PAGE_SHIFT;
		unsigned long end_off = start_off + size;
		b->last_end_off = end_off;
		b->hint_idx = PFN_UP(end_off);
		// sidx is the first frame not yet reserved, even when the start lies in the page before
		// it. If the request fits in that tail, the range is empty and no frame is marked. A
		// conflict here would contradict the search just made, hence BUG.
		if (__reserve(b, sidx, PFN_UP(end_off), BOOTMEM_EXCLUSIVE))
			BUG();
		void* region = __va((b->min_pfn << PAGE_SHIFT) + start_off);
		if (zero)
			memset(region, 0, size);
		else if constexpr (zuvex_debug)
			memset(region, 0x6b, size);
		return region;
	}
	// One more pass from the original start covers the free frames below the hint. Clearing
	// fallback makes it the last.
	if (fallback) {
		sidx = align_idx(b, fallback - 1, step);
		fallback = 0;
		goto restart;
	}
	return nullptr;
}

// The goal is a wish: a first pass honours it, and if that fails a second pass runs without it.
// The limit holds in both.
void* alloc_any_node(unsigned long size, unsigned long align, unsigned long goal, unsigned long limit,
	bool zero = true)
{
	BUG_ON(bootmem_released);
	for (;;) {
		list_for_each(l, &bdata_list) {
			bootmem_record* b = list_entry(l, &bootmem_record::list);
			if (goal && b->low_pfn <= PFN_DOWN(goal))
				continue;
			// The nodes are sorted, so the later ones lie above the limit too.
			if (limit && b->min_pfn >= PFN_DOWN(limit))
				break;
			if (void* r = alloc_bootmem_core(b, size, align, goal, limit, zero))
				return r;
		}
		if (!goal)
			return nullptr;
		goal = 0;
	}
}

void* alloc_or_panic(void* r, unsigned long size)
{
	if (r)
		return r;
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

} // namespace

unsigned long bootmem_bitmap_pages(unsigned long pages)
{
	return align_up(bitmap_bytes(pages), PAGE_SIZE) >> PAGE_SHIFT;
}

// mapstart is the frame that holds the bitmap. The caller has to keep the bitmap's own frames
// reserved, since the final release frees them separately. Returns the size of the map in bytes.
unsigned long init_bootmem_core(bootmem_record* b, unsigned long mapstart, unsigned long start,
	unsigned long end)
{
	b->bitmap = __va(mapstart << PAGE_SHIFT);
	b->min_pfn = start;
	b->low_pfn = end;
	b->last_end_off = 0;
	b->hint_idx = 0;
	// Inserting before the first node with a higher start keeps the order; with no such node, pos
	// is the head and the record goes last.
	list_head* pos = &bdata_list;
	list_for_each(l, &bdata_list) {
		if (list_entry(l, &bootmem_record::list)->min_pfn > start) {
			pos = l;
			break;
		}
	}
	list_add_tail(&b->list, pos);
	unsigned long mapsize = bitmap_bytes(end - start);
	// All frames begin as reserved, so memory that is never freed explicitly is never handed out.
	memset(b->bitmap, 0xff, mapsize);
	bdebug("nid=%td start=%lx map=%lx end=%lx mapsize=%lx\n", nid_of(b), start, mapstart, end, mapsize);
	return mapsize;
}

unsigned long bootmem_init_node(pglist_data* pgdat, unsigned long freepfn, unsigned long startpfn,
	unsigned long endpfn)
{
	return init_bootmem_core(pgdat->bdata, freepfn, startpfn, endpfn);
}

// The node covers frames 0 up to pages, while start only says where the bitmap goes.
unsigned long bootmem_init(unsigned long start, unsigned long pages)
{
	max_low_pfn = pages;
	min_low_pfn = start;
	contig_page_data.bdata = &bootmem_node_data[0];
	bootmem_released = false;
	return init_bootmem_core(&bootmem_node_data[0], start, 0, pages);
}

bool bootmem_active()
{
	return !bootmem_released && bootmem_node_data[0].bitmap;
}

// Walks the nodes in order and marks the part of the range in each. With nodes 0-0x100 and
// 0x100-0x200, the range 0xf0-0x110 is marked as 0xf0-0x100 and then 0x100-0x110.
int bootmem_mark_range(unsigned long start, unsigned long end, int reserve, int flags)
{
	unsigned long pos = start;
	list_for_each(l, &bdata_list) {
		bootmem_record* b = list_entry(l, &bootmem_record::list);
		if (pos < b->min_pfn || pos >= b->low_pfn) {
			// Once part of the range is marked, the next node must continue it without a hole.
			BUG_ON(pos != start);
			continue;
		}
		unsigned long max = min_t(b->low_pfn, end);
		int err = mark_bootmem_node(b, pos, max, reserve, flags);
		// The failing node has undone its own part, so only the nodes before it, start to pos,
		// remain to be freed.
		if (reserve && err) {
			(void)bootmem_mark_range(start, pos, 0, 0);
			return err;
		}
		if (max == end)
			return 0;
		pos = b->low_pfn;
	}
	BUG();
}

void bootmem_free_range(unsigned long addr, unsigned long size)
{
	// Rounds inwards, so a partly covered frame stays reserved. With 4096-byte pages, address
	// 0x1800 and size 0x1800 free only frame 2.
	unsigned long start = PFN_UP(addr), end = PFN_DOWN(addr + size);
	if (start < end)
		(void)bootmem_mark_range(start, end, 0, 0);
}

void bootmem_free_node(pglist_data* pgdat, unsigned long addr, unsigned long size)
{
	unsigned long start = PFN_UP(addr), end = PFN_DOWN(addr + size);
	if (start < end)
		(void)mark_bootmem_node(pgdat->bdata, start, end, 0, 0);
}

int bootmem_reserve_range(unsigned long addr, unsigned long size, int flags)
{
	// Rounds outwards, so every touched frame is reserved: address 0x1800 and size 0x1000 take
	// frames 1 and 2.
	return bootmem_mark_range(PFN_DOWN(addr), PFN_UP(addr + size), 1, flags);
}

int bootmem_reserve_node(pglist_data* pgdat, unsigned long addr, unsigned long size, int flags)
{
	return mark_bootmem_node(pgdat->bdata, PFN_DOWN(addr), PFN_UP(addr + size), 1, flags);
}

void* bootmem_alloc_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_any_node(size, align, goal, 0);
}
void* bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_or_panic(alloc_any_node(size, align, goal, 0), size);
}
void* bootmem_alloc_low(unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_or_panic(alloc_any_node(size, align, goal, BOOTMEM_LOW_LIMIT), size);
}
// The node is a preference: when it has no room, any node may serve the request.
void* bootmem_alloc_node_nopanic(pglist_data* pgdat, unsigned long size, unsigned long align,
	unsigned long goal)
{
	if (void* r = alloc_bootmem_core(pgdat->bdata, size, align, goal, 0))
		return r;
	return alloc_any_node(size, align, goal, 0);
}
void* bootmem_alloc_node(pglist_data* pgdat, unsigned long size, unsigned long align, unsigned long goal)
{
	return alloc_or_panic(bootmem_alloc_node_nopanic(pgdat, size, align, goal), size);
}
// The contents are not cleared, so the caller must write every byte before reading it.
void* bootmem_alloc_node_unzeroed(pglist_data* pgdat, unsigned long size, unsigned long align, unsigned long goal)
{
	if (void* r = alloc_bootmem_core(pgdat->bdata, size, align, goal, 0, false))
		return r;
	return alloc_or_panic(alloc_any_node(size, align, goal, 0, false), size);
}
void* bootmem_alloc_unzeroed_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	// Returns null here because alloc_any_node would stop with BUG once the memory has been
	// released.
	if (!bootmem_active())
		return nullptr;
	return alloc_any_node(size, align, goal, 0, false);
}
void* bootmem_alloc_node_low(pglist_data* pgdat, unsigned long size, unsigned long align,
	unsigned long goal)
{
	if (void* r = alloc_bootmem_core(pgdat->bdata, size, align, goal, BOOTMEM_LOW_LIMIT))
		return r;
	return alloc_or_panic(alloc_any_node(size, align, goal, BOOTMEM_LOW_LIMIT), size);
}
void* __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	return bootmem_alloc(size, align, goal);
}
void* __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	if (!bootmem_active())
		return nullptr;
	return bootmem_alloc_nopanic(size, align, goal);
}

namespace {
constexpr unsigned long BOOT_FREE_SPAN = 1ul << (MAX_ORDER - 1);
// A span must cover whole bitmap words for the word check to describe exactly its frames.
static_assert(BOOT_FREE_SPAN % 32 == 0);

bool bitmap_words_clear(const u32* w, unsigned long n)
{
	for (unsigned long i = 0; i < n; i++)
		if (w[i])
			return false;
	return true;
}
} // namespace

unsigned long free_all_bootmem_core(bootmem_record* b)
{
	if (!b->bitmap)
		return 0;
	unsigned long start = b->min_pfn, end = b->low_pfn;
	// Frame numbers and bitmap words line up only if the node starts on a multiple of 32;
	// otherwise everything goes frame by frame.
	bool aligned = !(start & 31);
	unsigned long count = 0;
	bdebug("nid=%td start=%lx end=%lx aligned=%d\n", nid_of(b), start, end, aligned);
	const u32* map = static_cast<const u32*>(b->bitmap);
	while (start < end) {
		unsigned long idx = start - b->min_pfn;
		// Inverted, so a set bit means a free frame.
		u32 vec = ~map[idx / 32];
		// A free span as large as the buddy lists' largest block, on its
		// alignment, goes in whole: one free (every page still checked)
		// instead of thirty-two groups merged back into the same block.
		if (aligned && vec == ~0u && !(start & (BOOT_FREE_SPAN - 1)) && start + BOOT_FREE_SPAN < end &&
			bitmap_words_clear(map + idx / 32, BOOT_FREE_SPAN / 32)) {
			page_free_boot_pages(pfn_to_page(start), MAX_ORDER - 1);
			count += BOOT_FREE_SPAN;
			start += BOOT_FREE_SPAN;
			continue;
		}
		if (aligned && vec == ~0u && start + 32 < end) {
			page_free_boot_pages(pfn_to_page(start), 5);
			count += 32;
			start += 32;
			continue;
		}
		// A partial group: free frame by frame (the group need not be
		// word-aligned when min_pfn is not a multiple of 32).
		unsigned long gend = min_t(end, start + 32);
		for (unsigned long pfn = start; pfn < gend; pfn++) {
			if (!bit_test(b, pfn - b->min_pfn)) {
				page_free_boot_pages(pfn_to_page(pfn), 0);
				count++;
			}
		}
		start = gend;
	}
	// The bitmap's own frames go last, since the loop above still reads them. They are marked
	// reserved in the map, so the loop has not freed them already.
	page* p = virt_to_page(b->bitmap);
	unsigned long pages = bootmem_bitmap_pages(b->low_pfn - b->min_pfn);
	for (unsigned long i = 0; i < pages; i++, p++)
		page_free_boot_pages(p, 0);
	count += pages;
	bdebug("nid=%td released=%lx\n", nid_of(b), count);
	return count;
}

unsigned long bootmem_release_node(pglist_data* pgdat)
{
	unsigned long n = free_all_bootmem_core(pgdat->bdata);
	bootmem_released = true;
	return n;
}

unsigned long bootmem_release_all()
{
	return bootmem_release_node(&contig_page_data);
}

static int __init bootmem_debug_setup(char*)
{
	bootmem_debug = true;
	return 0;
}
// Messages from before this option is parsed are not printed.
early_param("bootmem_debug", bootmem_debug_setup);
