// The I/O-port and memory resource trees: no two users claim overlapping
// ranges; busy regions nest inside the windows that hold them.
#include <zuvex/bug.h>
#include <zuvex/device.h>
#include <zuvex/init.h>
#include <zuvex/ioport.h>
#include <zuvex/kernel.h>
#include <zuvex/errno.h>
#include <zuvex/spinlock.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>

// Keeps the port and memory address spaces as trees of inclusive ranges: children lie within their
// parent, and siblings are sorted by start and never overlap. The tree helpers hand back the node
// that stands in the way, and most public functions take resource_lock around them and turn such a
// node into -EBUSY. __request_region claims a busy range by going down through windows that are
// not busy, and __release_region finds it again from the same numbers. The devm pair ties such a
// claim to a device, while boot options and proc files work on the same two trees.
resource ioport_resource = { "PCI IO", 0, 0xffff, RESOURCE_IO, nullptr, nullptr, nullptr };
// Guards both trees: changes write-lock it, walks read-lock it (on one
// processor either only turns preemption off).
rwlock_t resource_lock;
resource iomem_resource = { "PCI mem", 0, 0xffffffff, RESOURCE_MEM, nullptr, nullptr, nullptr };
int iomem_strict_checks;

namespace {

// Links n among root's children and returns nullptr, or returns the obstacle: root itself when n
// is inverted or sticks out of root, else the first child that overlaps. Beside a child 0x60-0x6f,
// a request for 0x68-0x77 returns that child, while 0x70-0x77 is linked after it. The caller holds
// resource_lock for writing.
resource* __request_resource(resource* root, resource* n)
{
	u32 start = n->start, end = n->end;
	if (end < start || start < root->start || end > root->end)
		return root;
	resource** p = &root->child;
	for (;;) {
		resource* tmp = *p;
		if (!tmp || tmp->start > end) {
			n->sibling = tmp;
			*p = n;
			n->parent = root;
			return nullptr;
		}
		p = &tmp->sibling;
		if (tmp->end < start)
			continue;
		return tmp;
	}
}

// Takes old out with its children still attached to it. A null parent marks a node that is in no
// tree, so releasing twice gives -EINVAL.
int __release_resource(resource* old)
{
	if (!old->parent)
		return -EINVAL;
	for (resource** p = &old->parent->child; *p; p = &(*p)->sibling) {
		if (*p == old) {
			*p = old->sibling;
			old->parent = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

// Can slip n in above existing nodes: it goes down while the conflict contains n, then adopts the
// run of siblings that n covers. With siblings 0x1000-0x1fff and 0x3000-0x3fff, n 0x1000-0x3fff
// becomes parent of both; a sibling 0x3000-0x4fff would be returned as the conflict instead. n
// must bring no children, as its child pointer is overwritten.
resource* __insert_resource(resource* parent, resource* n)
{
	resource* first;
	for (;;) {
		first = __request_resource(parent, n);
		if (!first)
			return nullptr;
		if (first == parent)
			return first;
		if (first->start > n->start || first->end < n->end)
			break;
		// An equal range ends the descent too, so n becomes the parent of its twin and not its
		// child.
		if (first->start == n->start && first->end == n->end)
			break;
		parent = first;
	}
	resource* next;
	for (next = first;; next = next->sibling) {
		if (next->start < n->start || next->end > n->end)
			return next;
		if (!next->sibling)
			break;
		if (next->sibling->start > n->end)
			break;
	}
	n->parent = parent;
	n->sibling = next->sibling;
	n->child = first;
	// n has just taken over the tail of the list, so the adopted run must end here or later
	// siblings would hang under both.
	next->sibling = nullptr;
	for (resource* r = first; r; r = r->sibling)
		r->parent = n;
	if (parent->child == first) {
		parent->child = n;
	} else {
		resource* r = parent->child;
		while (r->sibling != first)
			r = r->sibling;
		r->sibling = n;
	}
	return nullptr;
}

} // namespace

int request_resource(resource* root, resource* n)
{
	write_lock_guard g(&resource_lock);
	return __request_resource(root, n) ? -EBUSY : 0;
}

int release_resource(resource* old)
{
	write_lock_guard g(&resource_lock);
	return __release_resource(old);
}

int resource_insert(resource* parent, resource* n)
{
	write_lock_guard g(&resource_lock);
	return __insert_resource(parent, n) ? -EBUSY : 0;
}

// Grows n until it covers each node it partly overlaps: 0x1000-0x1fff meeting 0x1800-0x27ff
// becomes 0x1000-0x27ff and is tried again. A conflict sticks out of n on at least one side, so
// each retry widens n. If n does not fit in root it stays out of the tree, with any growth kept.
void resource_insert_expand(resource* root, resource* n)
{
	write_lock_guard g(&resource_lock);
	if (n->parent)
		return;
	for (;;) {
		resource* conflict = __insert_resource(root, n);
		if (!conflict || conflict == root)
			break;
		if (conflict->start < n->start)
			n->start = conflict->start;
		if (conflict->end > n->end)
			n->end = conflict->end;
		printk("Expanded resource %s due to conflict with %s\n", n->name, conflict->name);
	}
}

// Takes the first gap between root's children that fits. With children 0-0xfff and 0x2000-0x2fff,
// size 0x100, min 0x1234 and align 0x400, start goes 0x1000, 0x1234, 0x1400, and n becomes
// 0x1400-0x14ff. n->start is overwritten even when no gap fits.
int allocate_resource(resource* root, resource* n, u32 size, u32 min, u32 max, u32 align,
	resource_align_fn alignf, void* alignf_data)
{
	write_lock_guard g(&resource_lock);
	resource* this_r = root->child;
	u32 start = root->start;
	// A child at 0 has no gap before it, and its start - 1 would wrap to 0xffffffff, so the search
	// begins behind it.
	if (this_r && this_r->start == 0) {
		start = this_r->end + 1;
		this_r = this_r->sibling;
	}
	for (;;) {
		u32 end = this_r ? this_r->start - 1 : root->end;
		if (start < min)
			start = min;
		if (end > max)
			end = max;
		n->start = align ? align_up(start, align) : start;
		if (alignf)
			alignf(alignf_data, n, size, align);
		// Clamping and alignment can push start past end; the first test keeps the unsigned
		// subtraction from wrapping then.
		if (n->start < end && end - n->start >= size - 1) {
			n->end = n->start + size - 1;
			return __request_resource(root, n) ? -EBUSY : 0;
		}
		if (!this_r)
			break;
		start = this_r->end + 1;
		this_r = this_r->sibling;
	}
	return -EBUSY;
}

// Moves or resizes a node in place; res must already be in a tree. The new range has to stay
// inside the parent, hold all children and keep clear of both neighbours, so the sibling order
// holds without relinking.
int adjust_resource(resource* res, u32 start, u32 size)
{
	write_lock_guard g(&resource_lock);
	resource* parent = res->parent;
	u32 end = start + size - 1;
	if (start < parent->start || end > parent->end)
		return -EBUSY;
	for (resource* c = res->child; c; c = c->sibling)
		if (c->start < start || c->end > end)
			return -EBUSY;
	if (res->sibling && res->sibling->start <= end)
		return -EBUSY;
	resource* prev = parent->child;
	if (prev != res) {
		while (prev->sibling != res)
			prev = prev->sibling;
		if (start <= prev->end)
			return -EBUSY;
	}
	res->start = start;
	res->end = end;
	return 0;
}

// A range 0x1000-0x1fff under RESOURCE_SIZE_ALIGN yields its size, 0x1000. The size flag wins if
// both are set, and 0 means neither is.
u32 resource_required_alignment(const resource* res)
{
	if (res->flags & RESOURCE_SIZE_ALIGN)
		return res->end - res->start + 1;
	if (res->flags & RESOURCE_START_ALIGN)
		return res->start;
	return 0;
}

resource* __request_region(resource* parent, u32 start, u32 n, const char* name, u32 flags)
{
	// Allocated before the lock is taken, since GFP_KERNEL may sleep.
	resource* res = kzalloc_obj<resource>(GFP_KERNEL);
	if (!res)
		return nullptr;
	res->name = name;
	res->start = start;
	res->end = start + n - 1;
	res->flags = RESOURCE_BUSY | flags;
	write_lock_guard g(&resource_lock);
	for (;;) {
		resource* conflict = __request_resource(parent, res);
		if (!conflict)
			return res;
		// A window that is not busy becomes the new parent and the claim is tried inside it. A
		// busy node, or a parent too small for the range, ends the attempt.
		if (conflict != parent) {
			parent = conflict;
			if (!(conflict->flags & RESOURCE_BUSY))
				continue;
		}
		g.unlock();
		kfree(res);
		return nullptr;
	}
}

// Frees only an exact match: for a busy region 0x300-0x31f, asking for 0x300-0x30f frees nothing
// and ends in the warning.
void __release_region(resource* parent, u32 start, u32 n)
{
	u32 end = start + n - 1;
	write_lock_guard g(&resource_lock);
	resource** p = &parent->child;
	for (;;) {
		resource* res = *p;
		if (!res)
			break;
		if (res->start <= start && res->end >= end) {
			if (!(res->flags & RESOURCE_BUSY)) {
				p = &res->child;
				continue;
			}
			if (res->start != start || res->end != end)
				break;
			*p = res->sibling;
			g.unlock();
			kfree(res);
			return;
		}
		p = &res->sibling;
	}
	printk(KERN_WARNING "Trying to free nonexistent resource <%016llx-%016llx>\n",
		static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
}

// Probes by claiming the range and giving it back, so a 0 reserves nothing and may be outdated
// once it is returned.
int __check_region(resource* parent, u32 start, u32 n)
{
	resource* r = __request_region(parent, start, n, "check-region", 0);
	if (!r)
		return -EBUSY;
	release_resource(r);
	kfree(r);
	return 0;
}

int iomem_range_exclusive(u32 addr)
{
	if (!iomem_strict_checks)
		return 0;
	// Widens the address to its 4 KiB page: 0x12345 gives 0x12000-0x12fff.
	addr &= ~0xfffu;
	u32 end = addr + 0xfff;
	read_lock_guard g(&resource_lock);
	resource* p = iomem_resource.child;
	while (p) {
		if (p->start > end)
			break;
		if (p->end < addr) {
			p = p->sibling;
			continue;
		}
		if ((p->flags & RESOURCE_BUSY) && (p->flags & RESOURCE_EXCLUSIVE))
			return 1;
		p = p->child ? p->child : p->sibling;
	}
	return 0;
}

namespace {
// Next node in pre-order, or nullptr after the last: climbing ends at the root, which has no
// sibling. The caller holds the lock across the whole walk.
resource* next_resource(resource* p)
{
	if (p->child)
		return p->child;
	while (!p->sibling && p->parent)
		p = p->parent;
	return p->sibling;
}
}

int iomem_mapping_conflict_check(u32 addr, u32 size)
{
	u32 end = addr + size - 1;
	read_lock_guard g(&resource_lock);
	for (resource* p = iomem_resource.child; p; p = next_resource(p)) {
		if (p->start >= addr + size || p->end < addr)
			continue;
		// A mapping rounded out to pages may lie wholly within a node. For 0x1f800 with size
		// 0x1000 the rounded range is 0x1f000-0x20fff, which sticks out of a window
		// 0x10000-0x1ffff and conflicts unless that node is busy.
		if ((addr & ~0xfffu) >= p->start && ((end | 0xfffu)) <= p->end)
			continue;
		if (p->flags & RESOURCE_BUSY)
			continue;
		printk(KERN_WARNING "resource map sanity check conflict: 0x%llx 0x%llx 0x%llx 0x%llx %s\n",
			static_cast<unsigned long long>(addr), static_cast<unsigned long long>(end),
			static_cast<unsigned long long>(p->start), static_cast<unsigned long long>(p->end), p->name);
		return -1;
	}
	return 0;
}

static int __init iomem_option(char* str)
{
	// If both words are given, strict wins because it is tested last.
	if (strstr(str, "relaxed"))
		iomem_strict_checks = 0;
	if (strstr(str, "strict"))
		iomem_strict_checks = 1;
	return 1;
}
__setup("iomem=", iomem_option);

static resource reserve_nodes[4];
static int __init reserve_option(char* str)
{
	static int reserved;
	for (;;) {
		int io_start, io_num;
		int x = reserved;
		if (get_option(&str, &io_start) != 2)
			break;
		if (get_option(&str, &io_num) == 0)
			break;
		// "reserve=0x300,32" claims ports 0x300-0x31f; starts from 0x10000 up go to memory. The
		// index moves on only after success, so a refused pair leaves its slot to the next one,
		// and pairs after four successes are parsed but dropped.
		if (x < 4) {
			resource* res = &reserve_nodes[x];
			res->name = "reserved";
			res->start = io_start;
			res->end = io_start + io_num - 1;
			res->flags = RESOURCE_BUSY;
			res->child = nullptr;
			if (request_resource(res->start >= 0x10000 ? &iomem_resource : &ioport_resource, res) == 0)
				reserved = x + 1;
		}
	}
	return 1;
}
__setup("reserve=", reserve_option);

// /proc/ioports and /proc/iomem: one line per node in pre-order, indented
// two blanks per level below the root's children (at most 5 levels), with
// 4 hex digits for the port space and 8 for memory.
namespace {

int resource_tree_show(seq_stream* m, void*)
{
	auto* root = static_cast<resource*>(m->owner_data);
	int width = root->end < 0x10000 ? 4 : 8;
	read_lock_guard g(&resource_lock);
	for (resource* p = root->child; p; p = next_resource(p)) {
		int depth = 0;
		for (resource* q = p->parent; q && q != root && depth < 5; q = q->parent)
			depth++;
		seq_printf(m, "%*s%0*llx-%0*llx : %s\n", depth * 2, "", width, static_cast<unsigned long long>(p->start),
			width, static_cast<unsigned long long>(p->end), p->name ? p->name : "<BAD>");
	}
	return 0;
}

int ioports_proc_open(inode*, file* f) { return single_open(f, resource_tree_show, &ioport_resource); }
int iomem_proc_open(inode*, file* f) { return single_open(f, resource_tree_show, &iomem_resource); }

const file_ops ioports_fops = { .llseek = seq_lseek, .read = seq_read, .open = ioports_proc_open, .release = single_release };
const file_ops iomem_fops = { .llseek = seq_lseek, .read = seq_read, .open = iomem_proc_open, .release = single_release };

int __init resource_proc_init()
{
	(void)proc_create("ioports", 0, nullptr, &ioports_fops);
	(void)proc_create("iomem", 0, nullptr, &iomem_fops);
	return 0;
}
fs_initcall(resource_proc_init);

} // namespace

// --- regions of a device ------------------------------------------------------

namespace {

// Serves both as the stored record and as the search key; all three members must be equal for a
// match.
struct managed_region_record {
	resource* parent;
	u32 start, n;
};

void region_devres_release(device*, void* res)
{
	auto* r = static_cast<managed_region_record*>(res);
	__release_region(r->parent, r->start, r->n);
}

int region_devres_match(device*, void* res, void* data)
{
	auto* a = static_cast<managed_region_record*>(res);
	auto* b = static_cast<managed_region_record*>(data);
	return a->parent == b->parent && a->start == b->start && a->n == b->n;
}

} // namespace

resource* __devm_request_region(device* dev, resource* parent, u32 start, u32 n, const char* name)
{
	// Allocated before the claim, so running out of memory leaves no region to give back; it is
	// attached to the device only once the claim stands.
	auto* r = static_cast<managed_region_record*>(devres_alloc(region_devres_release, sizeof(managed_region_record), GFP_KERNEL));
	if (!r)
		return nullptr;
	*r = { parent, start, n };
	resource* res = __request_region(parent, start, n, name, 0);
	if (res)
		devres_add(dev, r);
	else
		devres_free(r);
	return res;
}

void __devm_release_region(device* dev, resource* parent, u32 start, u32 n)
{
	__release_region(parent, start, n);
	managed_region_record key = { parent, start, n };
	WARN_ON(devres_destroy(dev, region_devres_release, region_devres_match, &key));
}
