// Reverse mapping and the file-area index: areas with identical ranges
// share one index node, write-back cleaning finds every shared entry,
// truncation removes mappings (private copies too), and the fork copy
// treats shared and private pages differently.  Also the area limits: map
// count, stack limit, commit limit, special-mapping bounds.
#include <zuvex/backing-dev.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "mm_user.h"
#include "private_root.h"

using namespace ktest_mm_user;

namespace {

constexpr unsigned long RW = PROT_READ | PROT_WRITE;

// A ramfs file of n pages with byte i = 'a' + i % 26, opened read-write.
file* make_file(ktest_ctx* t, const char* name, unsigned pages)
{
	static char buf[4096];
	addr_limit_guard kernel_names(KERNEL_DS);
	long fd = sys_open(ktest_kbuf(name), O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return nullptr;
	for (unsigned p = 0; p < pages; p++) {
		for (unsigned i = 0; i < sizeof(buf); i++)
			buf[i] = static_cast<char>('a' + (p * 4096 + i) % 26);
		KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf)), static_cast<ssize_t>(sizeof(buf)));
	}
	file* f = fget(static_cast<unsigned>(fd));
	(void)sys_close(static_cast<unsigned>(fd));
	return f;
}

void close_file(file* f, const char* name)
{
	fput(f);
	addr_limit_guard kernel_names(KERNEL_DS);
	(void)sys_unlink(ktest_kbuf(name));
}

// A private root holding make_file's file, closed and removed on leaving
// (after the user space a test declares later is gone).
class rmap_file {
public:
	rmap_file(ktest_ctx* t, const char* name, unsigned pages) : root_(t), name_(name)
	{
		if (root_.ok())
			f_ = make_file(t, name, pages);
	}
	~rmap_file()
	{
		if (f_)
			close_file(f_, name_);
	}
	rmap_file(const rmap_file&) = delete;
	rmap_file& operator=(const rmap_file&) = delete;
	bool ok() const { return f_ != nullptr; }
	operator file*() const { return f_; }
	file* operator->() const { return f_; }

private:
	private_root root_;
	const char* name_;
	file* f_ = nullptr;
};

// A shared and a private mapping of the first n pages of f, every page
// read through both, and the last page of the private one copied by a write.
struct shared_and_private {
	unsigned long s, p;
};

shared_and_private map_shared_and_private(ktest_ctx* t, file* f, unsigned n)
{
	shared_and_private m{ map(0, n * PAGE_SIZE, RW, MAP_SHARED, f, 0), map(0, n * PAGE_SIZE, RW, MAP_PRIVATE, f, 0) };
	if (mm_result_is_error(m.s) || mm_result_is_error(m.p))
		return m;
	for (unsigned i = 0; i < n; i++) {
		char c;
		KT_EXPECT_EQ(t, copy_from_user(&c, reinterpret_cast<void*>(m.s + i * PAGE_SIZE), 1), 0ul);
		KT_EXPECT_EQ(t, copy_from_user(&c, reinterpret_cast<void*>(m.p + i * PAGE_SIZE), 1), 0ul);
	}
	char z = 'Z';
	KT_EXPECT_EQ(t, copy_to_user(reinterpret_cast<void*>(m.p + (n - 1) * PAGE_SIZE), &z, 1), 0ul);
	return m;
}

unsigned count_index(mapping* m, unsigned long first, unsigned long last)
{
	prio_tree_iter it;
	prio_tree_iter_init(&it, mapping_area_index(m), first, last);
	unsigned n = 0;
	for (vm_area_struct* v = vma_prio_iter_next(nullptr, &it); v; v = vma_prio_iter_next(v, &it))
		n++;
	return n;
}

void identical_file_areas_share_an_index_node(ktest_ctx* t)
{
	rmap_file f(t, "/d", 4);
	KT_ASSERT(t, f.ok());
	{
		user_space us;
		KT_ASSERT(t, us.ok());
		unsigned long a[4];
		for (auto& x : a) {
			x = map(0, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, f, 1);
			KT_ASSERT(t, !mm_result_is_error(x));
		}
		unsigned long other = map(0, PAGE_SIZE, PROT_READ, MAP_SHARED, f, 3);
		KT_ASSERT(t, !mm_result_is_error(other));
		mapping* m = f->f_mapping;
		KT_EXPECT_EQ(t, count_index(m, 0, 10), 5u);
		KT_EXPECT_EQ(t, count_index(m, 2, 2), 4u);
		KT_EXPECT_EQ(t, count_index(m, 3, 3), 1u);
		KT_EXPECT_EQ(t, count_index(m, 0, 0), 0u);
		// Removing the tree node first, then a middle duplicate: the
		// others stay reachable.
		KT_EXPECT_EQ(t, unmap(a[0], 2 * PAGE_SIZE), 0);
		KT_EXPECT_EQ(t, count_index(m, 1, 1), 3u);
		KT_EXPECT_EQ(t, unmap(a[2], 2 * PAGE_SIZE), 0);
		KT_EXPECT_EQ(t, count_index(m, 1, 2), 2u);
		KT_EXPECT_EQ(t, unmap(a[1], 2 * PAGE_SIZE), 0);
		KT_EXPECT_EQ(t, unmap(a[3], 2 * PAGE_SIZE), 0);
		KT_EXPECT_EQ(t, count_index(m, 0, 10), 1u);
	}
	KT_EXPECT(t, prio_tree_empty(mapping_area_index(f->f_mapping)));
	{
		// The next file range right after the previous one extends it.
		user_space us;
		KT_ASSERT(t, us.ok());
		unsigned long x = 0x30000000;
		KT_ASSERT_EQ(t, map(x, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, f, 0), x);
		KT_ASSERT_EQ(t, map(x + PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, f, 1), x + PAGE_SIZE);
		KT_EXPECT_EQ(t, vma_count_of(us.mm()), 1);
		KT_EXPECT_EQ(t, count_index(f->f_mapping, 0, 3), 1u);
		// Not the next offset: a separate area.
		KT_ASSERT_EQ(t, map(x + 2 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, f, 3), x + 2 * PAGE_SIZE);
		KT_EXPECT_EQ(t, vma_count_of(us.mm()), 2);
		char c = 0;
		KT_EXPECT_EQ(t, copy_from_user(&c, reinterpret_cast<void*>(x + PAGE_SIZE), 1), 0ul);
		KT_EXPECT_EQ(t, c, static_cast<char>('a' + 4096 % 26));
	}
}

void page_mkclean_cleans_every_shared_entry(ktest_ctx* t)
{
	rmap_file f(t, "/c", 1);
	KT_ASSERT(t, f.ok());
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	unsigned long a = map(0, PAGE_SIZE, RW, MAP_SHARED, f, 0);
	unsigned long b = map(0, PAGE_SIZE, RW, MAP_SHARED, f, 0);
	unsigned long c = map(0, PAGE_SIZE, RW, MAP_PRIVATE, f, 0);
	KT_ASSERT(t, !mm_result_is_error(a) && !mm_result_is_error(b) && !mm_result_is_error(c));
	char x = 'X';
	KT_EXPECT_EQ(t, copy_to_user(reinterpret_cast<void*>(a), &x, 1), 0ul);
	KT_EXPECT_EQ(t, copy_to_user(reinterpret_cast<void*>(b + 1), &x, 1), 0ul);
	char y = 0;
	KT_EXPECT_EQ(t, copy_from_user(&y, reinterpret_cast<void*>(c), 1), 0ul);
	KT_EXPECT_EQ(t, y, 'X');
	page* p = page_of(mm, a);
	KT_ASSERT(t, p && p == page_of(mm, b) && p == page_of(mm, c));
	KT_EXPECT_EQ(t, p->mapcount, 2);
	lock_page(p);
	KT_EXPECT_EQ(t, page_mkclean(p), 2);
	unlock_page(p);
	unsigned long both[] = { a, b };
	for (unsigned long addr : both) {
		pte_t e = pte_of(mm, addr);
		KT_EXPECT(t, (e & _PAGE_PRESENT) && !(e & (_PAGE_RW | _PAGE_DIRTY)));
	}
	// The next write faults and makes the entry writable again.
	KT_EXPECT_EQ(t, copy_to_user(reinterpret_cast<void*>(a + 2), &x, 1), 0ul);
	KT_EXPECT(t, pte_of(mm, a) & _PAGE_RW);
	KT_EXPECT_EQ(t, page_of(mm, a), p);
}

// Truncation removes the file's pages from every mapping; with private
// copies included, the copies go as well.
void truncation_unmaps_file_pages_and_private_copies(ktest_ctx* t)
{
	rmap_file f(t, "/t", 3);
	KT_ASSERT(t, f.ok());
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	// Page 2 of the private mapping is a private copy.
	auto [s, p] = map_shared_and_private(t, f, 3);
	KT_ASSERT(t, !mm_result_is_error(s) && !mm_result_is_error(p));
	KT_EXPECT_EQ(t, mm->rss_file, 5);
	KT_EXPECT_EQ(t, mm->rss_anon, 1);
	// Without private copies: the file pages of [1, end) go, the copy stays.
	unmap_mapping_range(f->f_mapping, PAGE_SIZE, 0, 0);
	KT_EXPECT_EQ(t, pte_of(mm, s + PAGE_SIZE), 0u);
	KT_EXPECT_EQ(t, pte_of(mm, p + PAGE_SIZE), 0u);
	KT_EXPECT(t, pte_of(mm, p + 2 * PAGE_SIZE) & _PAGE_PRESENT);
	KT_EXPECT(t, pte_of(mm, s) & _PAGE_PRESENT);
	KT_EXPECT_EQ(t, mm->rss_file, 2);
	// A truncation takes the copies too.
	inode* ino = f->f_path.dentry->d_inode;
	KT_EXPECT_EQ(t, vmtruncate(ino, 100), 0);
	KT_EXPECT_EQ(t, pte_of(mm, p + 2 * PAGE_SIZE), 0u);
	KT_EXPECT_EQ(t, mm->rss_anon, 0);
	KT_EXPECT(t, pte_of(mm, s) & _PAGE_PRESENT);
	KT_EXPECT_EQ(t, f->f_mapping->nrpages, 1ul);
	// Beyond the new end the mapping gives SIGBUS.
	user_fault(s + PAGE_SIZE, 0, s);
	KT_EXPECT_EQ(t, take_pending(SIGBUS_NR), BUS_ADRERR);
}

// Taking cache pages out while page tables still mapped them hit the page
// cache's removal check (truncation without its caller's unmapping, and
// invalidation): each mapped page is now unmapped from every address space
// first, while a private copy is the process's own and stays.
void removing_mapped_cache_pages_hit_the_removal_check(ktest_ctx* t)
{
	rmap_file f(t, "/t", 4);
	KT_ASSERT(t, f.ok());
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	auto [s, p] = map_shared_and_private(t, f, 4);
	KT_ASSERT(t, !mm_result_is_error(s) && !mm_result_is_error(p));
	KT_EXPECT_EQ(t, mm->rss_file, 7);
	KT_EXPECT_EQ(t, mm->rss_anon, 1);
	mapping* m = f->f_mapping;
	truncate_inode_pages(m, 2 * PAGE_SIZE);
	KT_EXPECT_EQ(t, m->nrpages, 2ul);
	for (unsigned i = 2; i < 4; i++)
		KT_EXPECT_EQ(t, pte_of(mm, s + i * PAGE_SIZE), 0u);
	KT_EXPECT_EQ(t, pte_of(mm, p + 2 * PAGE_SIZE), 0u);
	KT_EXPECT(t, pte_of(mm, p + 3 * PAGE_SIZE) & _PAGE_PRESENT);
	KT_EXPECT(t, pte_of(mm, s + PAGE_SIZE) & _PAGE_PRESENT);
	KT_EXPECT_EQ(t, mm->rss_file, 4);
	KT_EXPECT_EQ(t, mm->rss_anon, 1);
	// Invalidation unmaps the rest of its range at the first mapped
	// page; the file's dirty pages then stay cached (-EBUSY).
	int r = invalidate_inode_pages2_range(m, 0, ~0ul);
	KT_EXPECT(t, r == 0 || r == -EBUSY);
	for (unsigned i = 0; i < 2; i++) {
		KT_EXPECT_EQ(t, pte_of(mm, s + i * PAGE_SIZE), 0u);
		KT_EXPECT_EQ(t, pte_of(mm, p + i * PAGE_SIZE), 0u);
	}
	KT_EXPECT(t, pte_of(mm, p + 3 * PAGE_SIZE) & _PAGE_PRESENT);
	KT_EXPECT_EQ(t, mm->rss_file, 0);
	KT_EXPECT_EQ(t, mm->rss_anon, 1);
}

// After the fork copy a shared writable page stays writable in the parent
// and is clean in the child; a private one is read-only in both.
void fork_copy_keeps_shared_writable_and_protects_private(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	unsigned long s = map(0, PAGE_SIZE, RW, MAP_SHARED | MAP_ANONYMOUS);
	unsigned long p = map(0, PAGE_SIZE, RW, MAP_PRIVATE | MAP_ANONYMOUS);
	KT_ASSERT(t, !mm_result_is_error(s) && !mm_result_is_error(p));
	KT_EXPECT_EQ(t, clear_user(reinterpret_cast<void*>(s), 4), 0ul);
	KT_EXPECT_EQ(t, clear_user(reinterpret_cast<void*>(p), 4), 0ul);
	mm_struct* child = dup_mm(current);
	KT_ASSERT(t, child);
	KT_EXPECT(t, pte_of(mm, s) & _PAGE_RW);
	KT_EXPECT(t, !(pte_of(mm, p) & _PAGE_RW));
	KT_EXPECT(t, !(pte_of(child, p) & _PAGE_RW));
	// The shared area has no anonymous pages: the child refills it by
	// faults and sees the same object.
	KT_EXPECT_EQ(t, pte_of(child, s), 0u);
	mmput(child);
	KT_EXPECT_EQ(t, page_of(mm, p)->mapcount, 0);
}

void area_limits(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	// The map count: a split at the limit fails.
	unsigned long a = map(0x30000000, 3 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
	KT_ASSERT_EQ(t, a, 0x30000000ul);
	int saved = sysctl_max_map_count;
	sysctl_max_map_count = vma_count_of(mm);
	KT_EXPECT_EQ(t, unmap(a + PAGE_SIZE, PAGE_SIZE), -ENOMEM);
	KT_EXPECT_EQ(t, vma_count_of(mm), 1);
	sysctl_max_map_count = saved;
	// The stack limit: growing one page past it fails, the area stays.
	unsigned long top = 0x40000000;
	KT_ASSERT_EQ(t, map(top - PAGE_SIZE, PAGE_SIZE, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN | MAP_FIXED),
		top - PAGE_SIZE);
	vm_area_struct* v = find_vma(mm, top - PAGE_SIZE);
	rlimit saved_stack = current->signal->rlim[RLIMIT_STACK];
	current->signal->rlim[RLIMIT_STACK].rlim_cur = 2 * PAGE_SIZE;
	KT_EXPECT_EQ(t, vma_grow_stack(v, top - 2 * PAGE_SIZE), 0);
	KT_EXPECT_EQ(t, vma_grow_stack(v, top - 3 * PAGE_SIZE), -ENOMEM);
	KT_EXPECT_EQ(t, v->vm_begin, top - 2 * PAGE_SIZE);
	current->signal->rlim[RLIMIT_STACK] = saved_stack;
	// Strict overcommit: a private writable mapping past the limit fails,
	// with or without the no-reserve flag; so does a shared one, whose tmpfs
	// file is charged for its whole size (given back with the last area).
	int saved_mode = sysctl_overcommit_memory;
	sysctl_overcommit_memory = 2;
	unsigned long big = (totalram_pages / 2 + 16) * PAGE_SIZE;
	long committed = vm_committed_pages;
	KT_EXPECT_EQ(t, static_cast<long>(map(0, big, RW, MAP_PRIVATE | MAP_ANONYMOUS)), -ENOMEM);
	KT_EXPECT_EQ(t, static_cast<long>(map(0, big, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE)), -ENOMEM);
	KT_EXPECT_EQ(t, static_cast<long>(map(0, big, RW, MAP_SHARED | MAP_ANONYMOUS)), -ENOMEM);
	KT_EXPECT_EQ(t, vm_committed_pages, committed);
	unsigned long small = 64 * PAGE_SIZE;
	unsigned long sh = map(0, small, RW, MAP_SHARED | MAP_ANONYMOUS);
	KT_EXPECT(t, !mm_result_is_error(sh));
	KT_EXPECT_EQ(t, vm_committed_pages, committed + 64);
	KT_EXPECT_EQ(t, unmap(sh, small), 0);
	KT_EXPECT_EQ(t, vm_committed_pages, committed);
	sysctl_overcommit_memory = saved_mode;
}

void special_mapping_faults_beyond_its_pages(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	page* pg = alloc_page(GFP_KERNEL | GFP_ZERO_FILL);
	KT_ASSERT(t, pg);
	*static_cast<u32*>(lowmem_page_address(pg)) = 0x5eed;
	static page* pages[2];
	pages[0] = pg;
	pages[1] = nullptr;
	down_write(&mm->mmap_sem);
	int r = install_special_mapping(mm, 0x50000000, 2 * PAGE_SIZE, VM_PERM_READ | VM_ALLOW_READ, pages);
	up_write(&mm->mmap_sem);
	KT_ASSERT_EQ(t, r, 0);
	u32 v = 0;
	KT_EXPECT_EQ(t, copy_from_user(&v, reinterpret_cast<void*>(0x50000000), 4), 0ul);
	KT_EXPECT_EQ(t, v, 0x5eedu);
	user_fault(0x50001000, 0, 0x50000000);
	KT_EXPECT_EQ(t, take_pending(SIGBUS_NR), BUS_ADRERR);
	// Locking everything leaves a fixed-size area unlocked (only faulted in).
	KT_EXPECT_EQ(t, sys_mlockall(1), 0);
	KT_EXPECT(t, !(find_vma(mm, 0x50000000)->vm_flags & VM_MLOCKED));
	KT_EXPECT_EQ(t, mm->mlocked_vm, 0ul);
	KT_EXPECT(t, !page_test(pg, PAGE_MLOCKED));
	KT_EXPECT_EQ(t, sys_munlockall(), 0);
	KT_EXPECT_EQ(t, mm->total_vm, 2ul);
	KT_EXPECT_EQ(t, unmap(0x50000000, 2 * PAGE_SIZE), 0);
	KT_EXPECT_EQ(t, page_count(pg), 1);
	__free_page(pg);
}

// A forced write (as ptrace does) into a read-only private file mapping
// writes a private copy; the file and the area's protection stay.
void forced_write_copies_read_only_private_page(ktest_ctx* t)
{
	rmap_file f(t, "/x", 1);
	KT_ASSERT(t, f.ok());
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	unsigned long a = map(0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_PRIVATE, f, 0);
	KT_ASSERT(t, !mm_result_is_error(a));
	char patch[2] = { '\xcc', '\xcc' };
	KT_EXPECT_EQ(t, access_process_vm(current, a + 10, patch, 2, 1), 2);
	char back[3] = {};
	KT_EXPECT_EQ(t, copy_from_user(back, reinterpret_cast<void*>(a + 9), 3), 0ul);
	KT_EXPECT_EQ(t, back[0], 'j');
	KT_EXPECT_EQ(t, back[1], '\xcc');
	KT_EXPECT_EQ(t, back[2], '\xcc');
	pte_t e = pte_of(mm, a);
	KT_EXPECT(t, (e & _PAGE_PRESENT) && !(e & _PAGE_RW));
	KT_EXPECT(t, page_is_anon(page_of(mm, a)));
	KT_EXPECT(t, !(find_vma(mm, a)->vm_flags & VM_PERM_WRITE));
	page* cached = find_get_page(f->f_mapping, 0);
	KT_ASSERT(t, cached);
	KT_EXPECT_EQ(t, static_cast<char*>(kmap(cached))[10], 'k');
	kunmap(cached);
	put_page(cached);
	// Without force the same write is refused.
	down_read(&mm->mmap_sem);
	int r = get_user_pages(current, mm, a, 1, 1, 0, nullptr, nullptr);
	up_read(&mm->mmap_sem);
	KT_EXPECT_EQ(t, r, -EFAULT);
}

// Driver helpers: frames and pages put into areas.
void driver_mapping_helpers(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	unsigned long a = map(0, 2 * PAGE_SIZE, RW, MAP_SHARED | MAP_ANONYMOUS);
	unsigned long priv = map(0, 2 * PAGE_SIZE, RW, MAP_PRIVATE | MAP_ANONYMOUS);
	KT_ASSERT(t, !mm_result_is_error(a) && !mm_result_is_error(priv));
	page* pg = alloc_page(GFP_KERNEL | GFP_ZERO_FILL);
	KT_ASSERT(t, pg);
	down_write(&mm->mmap_sem);
	vm_area_struct* v = find_vma(mm, a);
	KT_EXPECT_EQ(t, vm_insert_page(v, a, pg), 0);
	KT_EXPECT_EQ(t, vm_insert_page(v, a, pg), -EBUSY);
	KT_EXPECT_EQ(t, vm_insert_page(v, a + 2 * PAGE_SIZE, pg), -EFAULT);
	vm_area_struct* pv = find_vma(mm, priv);
	KT_EXPECT_EQ(t, remap_pfn_range(pv, priv, page_to_pfn(pg), PAGE_SIZE, pv->vm_prot_bits), -EINVAL);
	// The whole area (one page once the tail goes) may be remapped.
	KT_EXPECT_EQ(t, do_munmap(mm, priv + PAGE_SIZE, PAGE_SIZE), 0);
	pv = find_vma(mm, priv);
	KT_EXPECT_EQ(t, remap_pfn_range(pv, priv, page_to_pfn(pg), PAGE_SIZE, pv->vm_prot_bits), 0);
	KT_EXPECT_EQ(t, pv->vm_file_pgoff, page_to_pfn(pg));
	KT_EXPECT(t, pv->vm_flags & VM_RAW_FRAMES);
	up_write(&mm->mmap_sem);
	KT_EXPECT_EQ(t, page_count(pg), 2);
	*static_cast<u32*>(lowmem_page_address(pg)) = 0x600d;
	u32 v1 = 0, v2 = 0;
	KT_EXPECT_EQ(t, copy_from_user(&v1, reinterpret_cast<void*>(a), 4), 0ul);
	KT_EXPECT_EQ(t, copy_from_user(&v2, reinterpret_cast<void*>(priv), 4), 0ul);
	KT_EXPECT_EQ(t, v1, 0x600du);
	KT_EXPECT_EQ(t, v2, 0x600du);
	// The fast pinning path stops at raw frames and pins through the slow
	// path, which refuses them.
	page* pages[2] = {};
	KT_EXPECT_EQ(t, get_user_pages_fast(a, 1, 0, pages), 1);
	KT_EXPECT_EQ(t, pages[0], pg);
	put_page(pages[0]);
	KT_EXPECT_EQ(t, get_user_pages_fast(priv, 1, 0, pages), -EFAULT);
	KT_EXPECT_EQ(t, unmap(a, 2 * PAGE_SIZE), 0);
	KT_EXPECT_EQ(t, unmap(priv, PAGE_SIZE), 0);
	KT_EXPECT_EQ(t, page_count(pg), 1);
	KT_EXPECT_EQ(t, mm->rss_file, 0);
	__free_page(pg);
}

// remap_file_pages: the linear offset changes nothing; another offset makes
// the page show the file page its entry names, also after the fault.
void nonlinear_remap_shows_the_named_file_page(ktest_ctx* t)
{
	rmap_file f(t, "/n", 4);
	KT_ASSERT(t, f.ok());
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	unsigned long a = map(0, 4 * PAGE_SIZE, RW, MAP_SHARED, f, 0);
	KT_ASSERT(t, !mm_result_is_error(a));
	KT_EXPECT_EQ(t, sys_remap_file_pages(a, PAGE_SIZE, PROT_READ, 3, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_remap_file_pages(a + PAGE_SIZE, PAGE_SIZE, 0, 1, 0), 0);
	KT_EXPECT(t, !(find_vma(mm, a)->vm_flags & VM_NONLINEAR_FILE));
	KT_EXPECT_EQ(t, sys_remap_file_pages(a, PAGE_SIZE, 0, 3, MAP_NONBLOCK), 0);
	KT_EXPECT(t, find_vma(mm, a)->vm_flags & VM_NONLINEAR_FILE);
	KT_EXPECT(t, !list_empty(&f->f_mapping->i_mmap_nonlinear));
	KT_EXPECT(t, pte_is_file(pte_of(mm, a)));
	KT_EXPECT_EQ(t, pte_to_pgoff(pte_of(mm, a)), 3ul);
	char c = 0;
	KT_EXPECT_EQ(t, copy_from_user(&c, reinterpret_cast<void*>(a + 1), 1), 0ul);
	KT_EXPECT_EQ(t, c, static_cast<char>('a' + (3 * 4096 + 1) % 26));
	page* p3 = find_get_page(f->f_mapping, 3);
	KT_EXPECT_EQ(t, page_of(mm, a), p3);
	if (p3)
		put_page(p3);
	// Faulted in at once without the non-blocking flag.
	KT_EXPECT_EQ(t, sys_remap_file_pages(a + 2 * PAGE_SIZE, PAGE_SIZE, 0, 0, 0), 0);
	KT_EXPECT(t, pte_of(mm, a + 2 * PAGE_SIZE) & _PAGE_PRESENT);
	KT_EXPECT_EQ(t, copy_from_user(&c, reinterpret_cast<void*>(a + 2 * PAGE_SIZE), 1), 0ul);
	KT_EXPECT_EQ(t, c, 'a');
	KT_EXPECT_EQ(t, unmap(a, 4 * PAGE_SIZE), 0);
	KT_EXPECT(t, list_empty(&f->f_mapping->i_mmap_nonlinear));
	KT_EXPECT_EQ(t, mm->rss_file, 0);
}

// Will-need advice reads the area's file pages in; anonymous areas refuse it.
// The ramfs file stands for a disk file here (read-ahead leaves files whose
// pages are never written back alone): it gets the default backing device.
void madvise_willneed_reads_file_pages(ktest_ctx* t)
{
	rmap_file f(t, "/w", 0);
	KT_ASSERT(t, f.ok());
	inode* ino = f->f_path.dentry->d_inode;
	backing_dev_info* saved_bdi = f->f_mapping->backing_dev;
	f->f_mapping->backing_dev = &default_backing_dev_info;
	KT_ASSERT_EQ(t, vmtruncate(ino, 6 * PAGE_SIZE), 0);
	KT_EXPECT_EQ(t, f->f_mapping->nrpages, 0ul);
	{
		user_space us;
		KT_ASSERT(t, us.ok());
		unsigned long a = map(0, 6 * PAGE_SIZE, PROT_READ, MAP_SHARED, f, 0);
		KT_ASSERT(t, !mm_result_is_error(a));
		KT_EXPECT_EQ(t, sys_madvise(a + PAGE_SIZE, 3 * PAGE_SIZE, 3), 0);
		KT_EXPECT_EQ(t, f->f_mapping->nrpages, 3ul);
		page* p = find_get_page(f->f_mapping, 1);
		KT_EXPECT(t, p && page_test(p, PAGE_UPTODATE));
		if (p)
			put_page(p);
		unsigned long anon = map(0, PAGE_SIZE, RW, MAP_PRIVATE | MAP_ANONYMOUS);
		KT_EXPECT_EQ(t, sys_madvise(anon, PAGE_SIZE, 3), -EBADF);
		// A fault on an uncached page reads the pages around it.
		KT_ASSERT_EQ(t, vmtruncate(ino, 32 * PAGE_SIZE), 0);
		unsigned long b = map(0, 32 * PAGE_SIZE, PROT_READ, MAP_SHARED, f, 0);
		KT_ASSERT(t, !mm_result_is_error(b));
		f->f_ra.ra_pages = 8;
		char c = 1;
		KT_EXPECT_EQ(t, copy_from_user(&c, reinterpret_cast<void*>(b + 20 * PAGE_SIZE), 1), 0ul);
		KT_EXPECT_EQ(t, c, 0);
		KT_EXPECT_EQ(t, f->f_mapping->nrpages, 3ul + 8ul);
		for (unsigned long i = 16; i < 24; i++) {
			page* q = find_get_page(f->f_mapping, i);
			KT_EXPECT(t, q);
			if (q)
				put_page(q);
		}
		f->f_ra.ra_pages = 0;
	}
	f->f_mapping->backing_dev = saved_bdi;
}

} // namespace

// Two faults of one fresh area (threads under the read side of mmap_sem)
// may both find it without an anon_vma and both go for one.  The second
// install must keep the first's: taking its own linked the area on two
// lists and left the pages already mapped pointing at a record the area
// had left.
void second_anon_vma_install_keeps_the_first(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	auto list_length = [](anon_vma* av) {
		unsigned n = 0;
		list_for_each(l, &av->head)
			n++;
		return n;
	};
	// Three one-page areas far apart: no neighbour to share a record with.
	constexpr unsigned long base = 0x40000000;
	const unsigned long at[3] = { base, base + 0x100000, base + 0x200000 };
	for (unsigned long a : at)
		KT_ASSERT_EQ(t, map(a, PAGE_SIZE, RW, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), a);
	char c = 'x';
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(at[0]), &c, 1), 0ul);
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(at[1]), &c, 1), 0ul);
	vm_area_struct* v0 = find_vma(mm, at[0]);
	vm_area_struct* v1 = find_vma(mm, at[1]);
	vm_area_struct* v2 = find_vma(mm, at[2]);
	KT_ASSERT(t, v0 && v1 && v2 && v0 != v1 && v1 != v2);
	anon_vma* first = v0->anon_vma;
	KT_ASSERT(t, first && v1->anon_vma && first != v1->anon_vma);
	KT_EXPECT(t, !v2->anon_vma);
	// An area that got one meanwhile keeps it, and neither list changes.
	KT_EXPECT(t, !anon_vma_install(v0, v1->anon_vma));
	KT_EXPECT_EQ(t, v0->anon_vma, first);
	KT_EXPECT_EQ(t, list_length(first), 1u);
	KT_EXPECT_EQ(t, list_length(v1->anon_vma), 1u);
	KT_EXPECT_EQ(t, page_anon_vma(page_of(mm, at[0])), first);
	// An area without one takes it, and its first fault uses it.
	KT_EXPECT(t, anon_vma_install(v2, first));
	KT_EXPECT_EQ(t, v2->anon_vma, first);
	KT_EXPECT_EQ(t, list_length(first), 2u);
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(at[2]), &c, 1), 0ul);
	KT_EXPECT_EQ(t, v2->anon_vma, first);
	KT_EXPECT_EQ(t, page_anon_vma(page_of(mm, at[2])), first);
	KT_EXPECT_EQ(t, list_length(first), 2u);
	// The unmap takes each area off the list it is on.
	KT_EXPECT_EQ(t, unmap(at[2], PAGE_SIZE), 0);
	KT_EXPECT_EQ(t, list_length(first), 1u);
}

KTEST_SUITE(mm_rmap, KTEST_CASE(madvise_willneed_reads_file_pages), KTEST_CASE(nonlinear_remap_shows_the_named_file_page), KTEST_CASE(forced_write_copies_read_only_private_page), KTEST_CASE(driver_mapping_helpers), KTEST_CASE(identical_file_areas_share_an_index_node),
	KTEST_CASE(removing_mapped_cache_pages_hit_the_removal_check),
	KTEST_CASE(page_mkclean_cleans_every_shared_entry), KTEST_CASE(truncation_unmaps_file_pages_and_private_copies),
	KTEST_CASE(fork_copy_keeps_shared_writable_and_protects_private), KTEST_CASE(area_limits),
	KTEST_CASE(special_mapping_faults_beyond_its_pages),
	KTEST_CASE(second_anon_vma_install_keeps_the_first));
