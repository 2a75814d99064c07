// The big physical area (see zuvex/bigphysarea.h).  The free list is kept
// sorted by address with neighbours merged; the used list is unordered.
// A mutex serialises the lists: the device that uses them may be opened
// and mapped by several tasks at once.
#include <asm/page.h>
#include <zuvex/bigphysarea.h>
#include <zuvex/bootmem.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/ioport.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// Sets aside one large contiguous stretch of memory at boot, sized in pages by the bigphysarea=
// option, and hands out page runs from it later. The option handler takes the memory from the boot
// allocator; the block lists are made only on the first allocation or the first read of the proc
// file. Allocation carves a run out of the free list and records it in the used list, and freeing
// moves that record back and merges it with its neighbours. These paths work on the lists under
// area_mutex, and setup_level tells how far the set-up has come.
constexpr unsigned long BIG_PAGE = 4096;
constexpr unsigned long AREA_ALIGN = 0x400000;
constexpr int MAX_NODES = 1;

struct bigphys_range {
	bigphys_range* next;
	unsigned long base;
	unsigned long size;
};
// Three 4-byte fields: this holds only where pointers and unsigned long are 32 bits wide.
static_assert(sizeof(bigphys_range) == 12);

struct node_area {
	unsigned long base;
	bigphys_range* free_list;
	bigphys_range* used_list;
	resource res;
};

unsigned long area_pages;
int area_nodes;
node_area nodes[MAX_NODES];
int setup_level;               // 0 none, 1 reserved, 2 lists built
bool proc_made;
mutex area_mutex;

// Only the DMA zone bit of the caller's mask is used; the rest becomes GFP_KERNEL, so the
// allocation may sleep whatever mask was passed.
bigphys_range* range_alloc(gfp_t mask)
{
	return kmalloc_obj<bigphys_range>((mask & GFP_ZONE_DMA) ? GFP_KERNEL | GFP_ZONE_DMA : GFP_KERNEL);
}

int __init bigphysarea_option(char* str)
{
	memset(nodes, 0, sizeof(nodes));
	area_nodes = 1;
	char* end;
	// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. With no digits, end stays at
	// str and setup_level stays 0, so there is no area.
	unsigned long pages = simple_strtoul(str, &end, 0);
	if (end == str)
		return 1;
	area_pages = pages;
	for (int n = 0; n < area_nodes; n++) {
		// For 1024 pages this asks for 4 MB on a 4 MB boundary. It gives null, not a panic, when
		// memory is short or the boot allocator is not active.
		void* p = __alloc_bootmem_nopanic(pages * BIG_PAGE, AREA_ALIGN, 0);
		if (!p) {
			printk(KERN_CRIT "bigphysarea: not enough memory for %lu pages on node %d\n", pages, n);
			area_nodes = 0;
			return -ENOMEM;
		}
		nodes[n].base = reinterpret_cast<unsigned long>(p);
	}
	setup_level = 1;
	return 1;
}

// Level 1 to 2: one free block per node over its whole area.
bool build_lists(gfp_t mask)
{
	if (setup_level == 2)
		return true;
	if (setup_level == 0)
		return false;
	for (int n = 0; n < area_nodes; n++) {
		if (nodes[n].free_list || nodes[n].used_list)
			continue;
		bigphys_range* r = range_alloc(mask);
		if (!r) {
			printk(KERN_CRIT "bigphysarea: not enough memory to allocate free_list for node %d\n", n);
			force_sig(SIGKILL, current);
			return false;
		}
		r->next = nullptr;
		r->base = nodes[n].base;
		r->size = area_pages * BIG_PAGE;
		nodes[n].free_list = r;
	}
	setup_level = 2;
	return true;
}

} // namespace

__setup("bigphysarea=", bigphysarea_option);

int bigphysarea_nodes() { return setup_level ? area_nodes : 0; }
unsigned long bigphysarea_node_base(int node)
{
	return setup_level && node >= 0 && node < area_nodes ? nodes[node].base : 0;
}
unsigned long bigphysarea_node_size(int node)
{
	return bigphysarea_node_base(node) ? area_pages * BIG_PAGE : 0;
}

unsigned long bigphysarea_alloc_pages_node(int node, unsigned long count, unsigned long align, gfp_t mask)
{
	if (node < 0 || node >= MAX_NODES || !count || !setup_level)
		return 0;
	mutex_guard guard(&area_mutex);
	// At level 1 the memory is reserved but free_list is still null, so the lists must be built
	// before the search.
	if (!build_lists(mask) || node >= area_nodes)
		return 0;
	node_area* na = &nodes[node];
	// align counts pages, with 0 taken as 1, and must be a power of two for the rounding mask in
	// the search to work.
	unsigned long alignment = (align ? align : 1) * BIG_PAGE;
	if (count > area_pages)
		return 0;
	unsigned long want = count * BIG_PAGE;
	bigphys_range** link = &na->free_list;
	bigphys_range* r = na->free_list;
	unsigned long a = 0;
	// First fit by address, with link trailing at the pointer that leads to r. For a block at
	// 0x401000 of size 0x3ff000 and an align of 4, a becomes 0x404000. Two pages then leave a gap
	// of 0x3000 at 0x401000 and a rest of 0x3fa000 at 0x406000.
	for (; r; link = &r->next, r = r->next) {
		a = (r->base + alignment - 1) & ~(alignment - 1);
		// The first test rejects a rounding that wrapped past the top of the address space; the
		// others compare by subtraction so that no sum can wrap.
		if (a >= r->base && a - r->base <= r->size && want <= r->size - (a - r->base))
			break;
	}
	if (!r)
		return 0;
	// Both records a split may need are obtained before the list changes, so a failure returns 0
	// with the free list as it was. A run that ends exactly where r ends needs no new used record.
	bigphys_range* used = nullptr;
	if (a + want - r->base < r->size) {
		used = range_alloc(mask);
		if (!used)
			return 0;
	}
	if (a != r->base) {
		bigphys_range* gap = range_alloc(mask);
		if (!gap) {
			kfree(used);
			return 0;
		}
		gap->base = r->base;
		gap->size = a - r->base;
		gap->next = r;
		*link = gap;
		// The gap now precedes r, so link must move on to it, or unlinking r below would drop the
		// gap too.
		link = &gap->next;
		r->size -= gap->size;
		r->base = a;
	}
	if (used) {
		used->base = a;
		used->size = want;
		r->base += want;
		r->size -= want;
	} else {
		*link = r->next;
		// Nothing of r is left over, so its own record becomes the used entry.
		used = r;
	}
	used->next = na->used_list;
	na->used_list = used;
	return used->base;
}

namespace {

// The area mutex held: false when no used block starts at addr.
bool free_locked(int node, unsigned long addr)
{
	node_area* na = &nodes[node];
	bigphys_range** ul = &na->used_list;
	while (*ul && (*ul)->base != addr)
		ul = &(*ul)->next;
	bigphys_range* b = *ul;
	if (!b)
		return false;
	*ul = b->next;
	bigphys_range* prev = nullptr;
	bigphys_range** fl = &na->free_list;
	while (*fl && (*fl)->base < b->base) {
		prev = *fl;
		fl = &(*fl)->next;
	}
	// The same record moves from one list to the other, so freeing needs no memory.
	b->next = *fl;
	*fl = b;
	// Merging forward first lets the backward merge take the combined size, so a block freed
	// between two free neighbours ends as one record.
	if (b->next && b->base + b->size == b->next->base) {
		bigphys_range* n = b->next;
		b->size += n->size;
		b->next = n->next;
		kfree(n);
	}
	if (prev && prev->base + prev->size == b->base) {
		prev->size += b->size;
		prev->next = b->next;
		kfree(b);
	}
	return true;
}

} // namespace

void bigphysarea_free_pages_node(int node, unsigned long addr)
{
	if (node < 0 || node >= MAX_NODES)
		return;
	if (!setup_level) {
		printk("bigphysarea_free_pages(%p),node %d not allocated\n", reinterpret_cast<void*>(addr), node);
		return;
	}
	mutex_guard guard(&area_mutex);
	if (node >= area_nodes || !free_locked(node, addr))
		printk("bigphysarea_free_pages(%p),node %d not allocated\n", reinterpret_cast<void*>(addr), node);
}

unsigned long bigphysarea_alloc_pages(unsigned long count, unsigned long align, gfp_t mask)
{
	for (int n = 0; n < MAX_NODES; n++)
		if (unsigned long a = bigphysarea_alloc_pages_node(n, count, align, mask))
			return a;
	return 0;
}

void bigphysarea_free_pages(unsigned long addr)
{
	if (setup_level) {
		mutex_guard guard(&area_mutex);
		for (int n = 0; n < area_nodes; n++)
			if (free_locked(n, addr))
				return;
	}
	printk("bigphysarea_free_pages(%p), not allocated\n", reinterpret_cast<void*>(addr));
}

unsigned long bigphysarea_alloc(unsigned long size)
{
	// Rounds up to whole pages: 4097 bytes take 2 pages. A size of 0 gives a count of 0, which
	// fails with 0.
	return bigphysarea_alloc_pages((size + BIG_PAGE - 1) / BIG_PAGE, 1, GFP_STD);
}

// The size is ignored; the used record holds the real one.
void bigphysarea_free(unsigned long addr, unsigned long) { bigphysarea_free_pages(addr); }

namespace {

struct list_summary {
	unsigned long blocks, largest, total;
};

list_summary summarise(const bigphys_range* r)
{
	list_summary s = {};
	for (; r; r = r->next) {
		s.blocks++;
		s.total += r->size;
		if (r->size > s.largest)
			s.largest = r->size;
	}
	return s;
}

ssize_t bigphysarea_proc_read(file*, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	char text[512];
	int len = 0;
	{
		// The scope ends the lock before the copy to user space, which works from the finished
		// text.
		mutex_guard guard(&area_mutex);
		(void)build_lists(GFP_STD);
		for (int n = 0; n < area_nodes; n++) {
			if (!area_pages) {
				len += scnprintf(text + len, sizeof(text) - len, "No big physical area allocated!\n");
				continue;
			}
			list_summary f = summarise(nodes[n].free_list), u = summarise(nodes[n].used_list);
			// scnprintf returns what it really stored, so len stays below the size of text even
			// when the output is cut short.
			len += scnprintf(text + len, sizeof(text) - len,
				"Big physical area, size %lu kB, node %d\n"
				"                       free list:             used list:\n"
				"number of blocks:      %8lu               %8lu\n"
				"size of largest block: %8lu kB            %8lu kB\n"
				"total:                 %8lu kB            %8lu kB\n",
				area_pages * BIG_PAGE / 1024, n, f.blocks, u.blocks, f.largest / 1024, u.largest / 1024,
				f.total / 1024, u.total / 1024);
		}
	}
	return simple_read_from_buffer(buf, count, ppos, text, static_cast<size_t>(len));
}

const file_ops bigphysarea_proc_fops = { .read = bigphysarea_proc_read };

// The resource names the physical range, end inclusive, under the RAM
// range it lies in.
int __init bigphysarea_report()
{
	// No area asked for is no failure of the start-up.
	if (!area_pages || setup_level == 0)
		return 0;
	for (int n = 0; n < area_nodes; n++) {
		resource* r = &nodes[n].res;
		r->name = "Bigphysarea";
		r->start = static_cast<u32>(__pa(reinterpret_cast<void*>(nodes[n].base)));
		// An area of 1024 pages at physical 0x400000 ends at 0x7fffff.
		r->end = static_cast<u32>(r->start + area_pages * BIG_PAGE - 1);
		r->flags = RESOURCE_MEM | RESOURCE_BUSY;
		// A collision is only reported; the area stays usable.
		if (resource_insert(&iomem_resource, r))
			printk(KERN_WARNING "bigphysarea: range %#x-%#x collides in the memory map\n", r->start, r->end);
	}
	if (proc_create("bigphysarea", 0444, nullptr, &bigphysarea_proc_fops))
		proc_made = true;
	// The physical address: the log is no place for kernel addresses.
	for (int n = 0; n < area_nodes; n++)
		printk(KERN_INFO "bigphysarea: Allocated %lu pages at 0x%08x.\n", area_pages, nodes[n].res.start);
	return 0;
}
device_initcall(bigphysarea_report);

// Sets up the mutex at the core level, ahead of the device-level step that makes the proc file.
// The option handler takes no lock and does not depend on this.
int __init bigphysarea_lock_init()
{
	mutex_init(&area_mutex);
	return 0;
}
core_initcall(bigphysarea_lock_init);

} // namespace
