// The memory controller in-kernel: charges against a group's limit through
// an address space its test thread owns (a page charged twice counts once,
// a refused charge without waiting counts a failure and leaves no record),
// and the boot with cgroup_disable=memory, where every entry point
// returns at once.
#include <zuvex/cgroup.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/memcontrol.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/panic.h>
#include <zuvex/readahead.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/vmalloc.h>
#include <zuvex/vmscan.h>
#include <zuvex/workqueue.h>
#include "disk_file.h"
#include "mm_user.h"
#include "private_ns.h"
#include "ktest_util.h"

namespace {

u64 read_number(const char* path)
{
	char buf[32];
	long fd = sys_open(ktest_kbuf(path), O_RDONLY, 0);
	if (fd < 0)
		return ~0ull;
	long n = sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf) - 1);
	(void)sys_close(static_cast<unsigned>(fd));
	if (n <= 0)
		return ~0ull;
	buf[n] = 0;
	return simple_strtoull(buf, nullptr, 10);
}

// The test thread in group /cg/g of a private "memory" mount, with an
// address space record it owns (only its owner matters to a charge).
struct group_scope {
	ktest_ctx* t;
	private_ns ns;
	long mounted = -1;
	mm_struct* mm = nullptr;
	explicit group_scope(ktest_ctx* tc) : t(tc), ns(tc)
	{
		if (!ns.ok())
			return;
		(void)sys_mkdir(ktest_kbuf("/cg"), 0755);
		mounted = sys_mount(ktest_kbuf("cgroup"), ktest_kbuf("/cg"), ktest_kbuf("cgroup"), 0, ktest_kbuf("memory"));
		if (mounted)
			return;
		(void)sys_mkdir(ktest_kbuf("/cg/g"), 0755);
		char pid[16];
		snprintf(pid, sizeof(pid), "%d", current->pid_nr);
		KT_EXPECT(t, ktest_util::write_file_text("/cg/g/tasks", pid) > 0);
		mm = kzalloc_obj<mm_struct>(GFP_KERNEL);
		if (mm)
			mm->owner = current;
	}
	bool ok() const { return mm != nullptr; }
	~group_scope()
	{
		kfree(mm);
		if (mounted)
			return;
		char pid[16];
		snprintf(pid, sizeof(pid), "%d", current->pid_nr);
		KT_EXPECT(t, ktest_util::write_file_text("/cg/tasks", pid) > 0);
		KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/g")), 0);
		KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/cg")), 0);
		flush_scheduled_work();
	}
};

// A page charged as cache twice (as tmpfs does before inserting) counts
// once; the uncharge gives it back and a second uncharge changes nothing.
void page_charged_twice_counts_once(ktest_ctx* t)
{
	group_scope g(t);
	KT_ASSERT(t, g.ok());
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	page_set(p, PAGE_SWAP_BACKED);
	KT_EXPECT_EQ(t, memcg_cache_charge(p, g.mm, GFP_KERNEL), 0);
	KT_EXPECT_EQ(t, memcg_cache_charge(p, g.mm, GFP_KERNEL), 0);
	KT_EXPECT_EQ(t, read_number("/cg/g/memory.usage_in_bytes"), 4096u);
	page_cgroup* pc = page_cgroup_lookup(p);
	KT_ASSERT(t, pc);
	KT_EXPECT_EQ(t, pc->flags & (PCG_USED | PCG_CACHE), PCG_USED | PCG_CACHE);
	KT_EXPECT_EQ(t, pc->pg, p);
	memcg_uncharge_cache_page(p);
	memcg_uncharge_cache_page(p);
	KT_EXPECT_EQ(t, read_number("/cg/g/memory.usage_in_bytes"), 0u);
	KT_EXPECT_EQ(t, pc->flags & PCG_USED, 0u);
	page_clear(p, PAGE_SWAP_BACKED);
	__free_page(p);
}

// At the limit a charge that may not wait fails at once with a failure
// counted; an anonymous page's charge counts as rss.  The same through both
// entries of the mapped charge: the general one and the one for a page
// just allocated.
void refused_charge_counts_a_failure(ktest_ctx* t)
{
	using charge_fn = decltype(&memcg_charge_new_page);
	const charge_fn charges[] = { &memcg_charge_new_page, &memcg_charge_fresh_page };
	for (charge_fn charge : charges) {
		group_scope g(t);
		KT_ASSERT(t, g.ok());
		KT_ASSERT(t, ktest_util::write_file_text("/cg/g/memory.limit_in_bytes", "8K") > 0);
		page* pages[3] = { alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL) };
		KT_ASSERT(t, pages[0] && pages[1] && pages[2]);
		KT_EXPECT_EQ(t, charge(pages[0], g.mm, GFP_ATOMIC), 0);
		KT_EXPECT_EQ(t, charge(pages[1], g.mm, GFP_ATOMIC), 0);
		KT_EXPECT_EQ(t, charge(pages[2], g.mm, GFP_ATOMIC), -ENOMEM);
		KT_EXPECT_EQ(t, page_cgroup_lookup(pages[0])->flags & (PCG_USED | PCG_CACHE), PCG_USED);
		KT_EXPECT_EQ(t, page_cgroup_lookup(pages[2])->flags & PCG_USED, 0u);
		KT_EXPECT_EQ(t, read_number("/cg/g/memory.failcnt"), 1u);
		KT_EXPECT_EQ(t, read_number("/cg/g/memory.usage_in_bytes"), 8192u);
		KT_EXPECT_EQ(t, read_number("/cg/g/memory.max_usage_in_bytes"), 8192u);
		// A limit below the usage is refused while nothing can be reclaimed.
		KT_EXPECT_EQ(t, ktest_util::write_file_text("/cg/g/memory.limit_in_bytes", "4K"), -EBUSY);
		for (page* p : pages) {
			memcg_uncharge_page(p);
			__free_page(p);
		}
		KT_EXPECT_EQ(t, read_number("/cg/g/memory.usage_in_bytes"), 0u);
	}
}

// The end of the two-level cases: their pages and stand-in space freed,
// the task back in the root group, /cg/h/c and /cg/h removed, /cg
// unmounted.
void hierarchy_teardown(ktest_ctx* t, page* (&pages)[3], mm_struct* mm, const char* pid)
{
	for (page* p : pages)
		if (p)
			__free_page(p);
	kfree(mm);
	KT_EXPECT(t, ktest_util::write_file_text("/cg/tasks", pid) > 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/h/c")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/h")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/cg")), 0);
	flush_scheduled_work();
}

// A charge through a child of a hierarchical group is refused at the
// parent's limit, with the failure counted there and nothing left charged
// anywhere, and the usage of every level reads exactly the pages charged
// (a charge taken in one step with interrupts off once checked only the
// child's own counters and let the subtree pass its parent's limit).
void child_charge_passed_the_limit_of_its_hierarchical_parent(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	(void)sys_mkdir(ktest_kbuf("/cg"), 0755);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("cgroup"), ktest_kbuf("/cg"), ktest_kbuf("cgroup"), 0, ktest_kbuf("memory")), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/cg/h"), 0755), 0);
	KT_EXPECT(t, ktest_util::write_file_text("/cg/h/memory.use_hierarchy", "1") > 0);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/cg/h/c"), 0755), 0);
	KT_EXPECT(t, ktest_util::write_file_text("/cg/h/memory.limit_in_bytes", "8K") > 0);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", current->pid_nr);
	KT_EXPECT(t, ktest_util::write_file_text("/cg/h/c/tasks", pid) > 0);
	auto* mm = kzalloc_obj<mm_struct>(GFP_KERNEL);
	page* pages[3] = { alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL) };
	if (mm && pages[0] && pages[1] && pages[2]) {
		mm->owner = current;
		// Both kinds of charge take the same step: cache, anonymous, cache.
		KT_EXPECT_EQ(t, memcg_cache_charge(pages[0], mm, GFP_ATOMIC), 0);
		KT_EXPECT_EQ(t, memcg_charge_new_page(pages[1], mm, GFP_ATOMIC), 0);
		KT_EXPECT_EQ(t, memcg_cache_charge(pages[2], mm, GFP_ATOMIC), -ENOMEM);
		KT_EXPECT_EQ(t, page_cgroup_lookup(pages[2])->flags & PCG_USED, 0u);
		struct level {
			const char* dir;
			u64 usage, peak, failcnt;
		};
		const level levels[] = { { "/cg/h", 8192, 8192, 1 }, { "/cg/h/c", 8192, 8192, 0 } };
		for (const level& l : levels) {
			char path[64];
			snprintf(path, sizeof(path), "%s/memory.usage_in_bytes", l.dir);
			KT_EXPECT_EQ(t, read_number(path), l.usage);
			snprintf(path, sizeof(path), "%s/memory.max_usage_in_bytes", l.dir);
			KT_EXPECT_EQ(t, read_number(path), l.peak);
			snprintf(path, sizeof(path), "%s/memory.failcnt", l.dir);
			KT_EXPECT_EQ(t, read_number(path), l.failcnt);
		}
		memcg_uncharge_cache_page(pages[0]);
		memcg_uncharge_page(pages[1]);
		memcg_uncharge_cache_page(pages[2]);
		KT_EXPECT_EQ(t, read_number("/cg/h/memory.usage_in_bytes"), 0u);
		KT_EXPECT_EQ(t, read_number("/cg/h/c/memory.usage_in_bytes"), 0u);
	} else {
		KT_EXPECT(t, false);
	}
	hierarchy_teardown(t, pages, mm, pid);
}

// A charge of a child refused by its hierarchical parent leaves the
// child's usage and peak as they were: the peak once kept the refused
// page, so max_usage_in_bytes reported a use the group never had.  The
// parent is filled by a page charged to itself, so the child's peak equals
// its usage before the refusal and any raise shows.
void parent_refusal_rolls_the_child_back(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	(void)sys_mkdir(ktest_kbuf("/cg"), 0755);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("cgroup"), ktest_kbuf("/cg"), ktest_kbuf("cgroup"), 0, ktest_kbuf("memory")), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/cg/h"), 0755), 0);
	KT_EXPECT(t, ktest_util::write_file_text("/cg/h/memory.use_hierarchy", "1") > 0);
	KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/cg/h/c"), 0755), 0);
	KT_EXPECT(t, ktest_util::write_file_text("/cg/h/memory.limit_in_bytes", "8K") > 0);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", current->pid_nr);
	auto* mm = kzalloc_obj<mm_struct>(GFP_KERNEL);
	page* pages[3] = { alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL) };
	if (mm && pages[0] && pages[1] && pages[2]) {
		mm->owner = current;
		KT_EXPECT(t, ktest_util::write_file_text("/cg/h/c/tasks", pid) > 0);
		KT_EXPECT_EQ(t, memcg_charge_new_page(pages[0], mm, GFP_ATOMIC), 0);
		KT_EXPECT(t, ktest_util::write_file_text("/cg/h/tasks", pid) > 0);
		KT_EXPECT_EQ(t, memcg_charge_new_page(pages[1], mm, GFP_ATOMIC), 0);
		KT_EXPECT(t, ktest_util::write_file_text("/cg/h/c/tasks", pid) > 0);
		// Both charge paths: the anonymous page's and the cache page's.
		KT_EXPECT_EQ(t, memcg_charge_new_page(pages[2], mm, GFP_ATOMIC), -ENOMEM);
		KT_EXPECT_EQ(t, memcg_cache_charge(pages[2], mm, GFP_ATOMIC), -ENOMEM);
		KT_EXPECT_EQ(t, page_cgroup_lookup(pages[2])->flags & PCG_USED, 0u);
		struct level {
			const char* file;
			u64 value;
		};
		const level levels[] = {
			{ "/cg/h/c/memory.usage_in_bytes", 4096 },
			{ "/cg/h/c/memory.max_usage_in_bytes", 4096 },
			{ "/cg/h/c/memory.failcnt", 0 },
			{ "/cg/h/memory.usage_in_bytes", 8192 },
			{ "/cg/h/memory.max_usage_in_bytes", 8192 },
			{ "/cg/h/memory.failcnt", 2 },
		};
		for (const level& l : levels)
			KT_EXPECT_EQ(t, read_number(l.file), l.value);
		memcg_uncharge_page(pages[0]);
		memcg_uncharge_page(pages[1]);
		KT_EXPECT_EQ(t, read_number("/cg/h/memory.usage_in_bytes"), 0u);
	} else {
		KT_EXPECT(t, false);
	}
	hierarchy_teardown(t, pages, mm, pid);
}

// Three levels of a hierarchy, /cg/a/b/c, with the task in c: a charge
// refused at any level leaves the usage and the peak of every level as
// they were and counts the failure at the refusing level alone, through
// both charge paths; a charge that every level takes raises every level's
// peak.  Before each refused charge every level's peak equals its usage,
// so a level charged or raised ahead of the refusal shows.
void refusal_at_any_level_of_three_leaves_every_level_as_before(ktest_ctx* t)
{
	enum level_index : int { A, B, C, NONE };
	static const struct {
		const char* limits[3];    // a, b, c; null: no limit
		level_index refused;
	} rows[] = {
		{ { "4K", nullptr, nullptr }, A },
		{ { nullptr, "4K", nullptr }, B },
		{ { nullptr, nullptr, "4K" }, C },
		{ { "12K", "12K", "12K" }, NONE },
	};
	static const char* const dirs[] = { "/cg/a", "/cg/a/b", "/cg/a/b/c" };
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	(void)sys_mkdir(ktest_kbuf("/cg"), 0755);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("cgroup"), ktest_kbuf("/cg"), ktest_kbuf("cgroup"), 0, ktest_kbuf("memory")), 0);
	char pid[16];
	snprintf(pid, sizeof(pid), "%d", current->pid_nr);
	auto* mm = kzalloc_obj<mm_struct>(GFP_KERNEL);
	page* pages[3] = { alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL) };
	KT_EXPECT(t, mm && pages[0] && pages[1] && pages[2]);
	for (const auto& r : rows) {
		if (!mm || !pages[0] || !pages[1] || !pages[2])
			break;
		mm->owner = current;
		KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/cg/a"), 0755), 0);
		KT_EXPECT(t, ktest_util::write_file_text("/cg/a/memory.use_hierarchy", "1") > 0);
		KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/cg/a/b"), 0755), 0);
		KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/cg/a/b/c"), 0755), 0);
		char path[64];
		for (int i = 0; i < 3; i++) {
			if (!r.limits[i])
				continue;
			snprintf(path, sizeof(path), "%s/memory.limit_in_bytes", dirs[i]);
			KT_EXPECT(t, ktest_util::write_file_text(path, r.limits[i]) > 0);
		}
		KT_EXPECT(t, ktest_util::write_file_text("/cg/a/b/c/tasks", pid) > 0);
		KT_EXPECT_EQ(t, memcg_charge_new_page(pages[0], mm, GFP_ATOMIC), 0);
		u64 usage = 4096;
		if (r.refused == NONE) {
			KT_EXPECT_EQ(t, memcg_charge_new_page(pages[1], mm, GFP_ATOMIC), 0);
			KT_EXPECT_EQ(t, memcg_cache_charge(pages[2], mm, GFP_ATOMIC), 0);
			usage = 3 * 4096;
		} else {
			KT_EXPECT_EQ(t, memcg_charge_new_page(pages[1], mm, GFP_ATOMIC), -ENOMEM);
			KT_EXPECT_EQ(t, memcg_cache_charge(pages[1], mm, GFP_ATOMIC), -ENOMEM);
			KT_EXPECT_EQ(t, page_cgroup_lookup(pages[1])->flags & PCG_USED, 0u);
		}
		for (int i = 0; i < 3; i++) {
			snprintf(path, sizeof(path), "%s/memory.usage_in_bytes", dirs[i]);
			KT_EXPECT_EQ(t, read_number(path), usage);
			snprintf(path, sizeof(path), "%s/memory.max_usage_in_bytes", dirs[i]);
			KT_EXPECT_EQ(t, read_number(path), usage);
			snprintf(path, sizeof(path), "%s/memory.failcnt", dirs[i]);
			KT_EXPECT_EQ(t, read_number(path), r.refused == i ? 2u : 0u);
		}
		memcg_uncharge_page(pages[0]);
		memcg_uncharge_page(pages[1]);
		memcg_uncharge_cache_page(pages[2]);
		bool empty = true;
		for (const char* d : dirs) {
			snprintf(path, sizeof(path), "%s/memory.usage_in_bytes", d);
			empty = empty && read_number(path) == 0;
		}
		// A usage left behind with no page to move would keep the
		// removal below waiting for ever.
		KT_ASSERT(t, empty);
		KT_EXPECT(t, ktest_util::write_file_text("/cg/tasks", pid) > 0);
		KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/a/b/c")), 0);
		KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/a/b")), 0);
		KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/cg/a")), 0);
	}
	for (page* p : pages)
		if (p)
			__free_page(p);
	kfree(mm);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/cg")), 0);
	flush_scheduled_work();
}

u64 stat_value(const char* key)
{
	char buf[512];
	long fd = sys_open(ktest_kbuf("/cg/g/memory.stat"), O_RDONLY, 0);
	if (fd < 0)
		return ~0ull;
	long n = sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf) - 1);
	(void)sys_close(static_cast<unsigned>(fd));
	if (n <= 0)
		return ~0ull;
	buf[n] = 0;
	size_t len = strlen(key);
	for (const char* p = buf; p && *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : nullptr)
		if (!strncmp(p, key, len) && p[len] == ' ')
			return simple_strtoull(p + len + 1, nullptr, 10);
	return ~0ull;
}

// An uncharged page that stays on an LRU list must not keep its record on
// the group's list: the group may be removed first, and the page's later
// removal from the LRU would then unlink from a freed group.
void uncharged_page_on_the_lru_outlived_its_group(ktest_ctx* t)
{
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	{
		group_scope g(t);
		KT_ASSERT(t, g.ok());
		KT_ASSERT_EQ(t, memcg_cache_charge(p, g.mm, GFP_KERNEL), 0);
		lru_add_page_to_list(p, LRU_INACTIVE_FILE);
		lru_pagevecs_drain();
		KT_EXPECT_EQ(t, stat_value("inactive_file"), 4096u);
		memcg_uncharge_cache_page(p);
		KT_EXPECT_EQ(t, stat_value("inactive_file"), 0u);
		KT_EXPECT_EQ(t, stat_value("cache"), 0u);
	}
	// The group is gone; the last reference takes the page off the LRU.
	KT_EXPECT(t, page_test(p, PAGE_ON_LRU));
	put_page(p);
}

// Reclaim of a group must age a shared page by its own tasks' use only:
// a page of the group mapped also by an address space outside it was kept
// active by that outside use (rmap_count_references ignored the group),
// and the scan cleared the outsider's accessed bit besides.
void reference_from_outside_the_group_kept_the_page_active(ktest_ctx* t)
{
	using namespace ktest_mm_user;
	group_scope g(t);
	KT_ASSERT(t, g.ok());
	long fd = sys_open(ktest_kbuf("/shared"), O_RDWR | O_CREAT, 0600);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_ftruncate(static_cast<unsigned>(fd), PAGE_SIZE), 0);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	{
		// The group's address space: its owner is the test thread.
		user_space inside;
		KT_ASSERT(t, inside.ok());
		unsigned long a = map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, f);
		KT_ASSERT(t, !(a & ~PAGE_MASK));
		page* p = nullptr;
		KT_ASSERT_EQ(t, get_user_pages(current, inside.mm(), a, 1, 1, 0, &p, nullptr), 1);
		page_cgroup* pc = page_cgroup_lookup(p);
		KT_ASSERT(t, pc && (pc->flags & PCG_USED) && pc->owner);
		memory_cgroup* group = pc->owner;
		{
			// An address space owned by no task of the group.
			user_space outside;
			KT_ASSERT(t, outside.ok());
			outside.mm()->owner = nullptr;
			unsigned long b = map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, f);
			KT_ASSERT(t, !(b & ~PAGE_MASK));
			page* q = nullptr;
			KT_ASSERT_EQ(t, get_user_pages(current, outside.mm(), b, 1, 0, 0, &q, nullptr), 1);
			KT_EXPECT_EQ(t, q, p);
			pte_t* in = mm_pte_lookup(inside.mm(), a);
			pte_t* out = mm_pte_lookup(outside.mm(), b);
			KT_ASSERT(t, in && out);
			struct step {
				bool in_used, out_used;
				void* group;
				int refs;
				bool out_left;   // the outsider's accessed bit afterwards
			};
			const step steps[] = {
				{ false, true, group, 0, true },     // only the outsider used it
				{ true, true, group, 1, true },      // the group's use counts, the outsider's stays
				{ false, true, nullptr, 1, false },  // global reclaim sees every use
				{ true, true, nullptr, 2, false },
				{ false, false, group, 0, false },
			};
			for (const step& s : steps) {
				page_clear(p, PAGE_REFERENCED);
				*in = s.in_used ? (*in | _PAGE_ACCESSED) : (*in & ~_PAGE_ACCESSED);
				*out = s.out_used ? (*out | _PAGE_ACCESSED) : (*out & ~_PAGE_ACCESSED);
				KT_EXPECT_EQ(t, rmap_count_references(p, 0, s.group), s.refs);
				KT_EXPECT_EQ(t, (*out & _PAGE_ACCESSED) != 0, s.out_left);
				KT_EXPECT_EQ(t, *in & _PAGE_ACCESSED, 0u);
			}
			put_page(q);
			KT_EXPECT_EQ(t, unmap(b, PAGE_SIZE), 0);
		}
		put_page(p);
		KT_EXPECT_EQ(t, unmap(a, PAGE_SIZE), 0);
	}
	fput(f);
	(void)sys_close(static_cast<unsigned>(fd));
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/shared")), 0);
}

// A run charged through a child of a hierarchical group: the run goes in
// whole when every level has room (each level's usage and peak then count
// it), else page by page up to the parent's limit, with the failure
// counted at the parent and nothing of the refused pages left anywhere.
void cache_run_through_a_child_stops_at_the_parents_limit(ktest_ctx* t)
{
	struct run_case {
		const char* parent_limit;
		unsigned charged;
		u64 parent_failcnt;
	};
	const run_case cases[] = { { "8K", 2, 1 }, { "16K", 3, 0 } };
	for (const run_case& c : cases) {
		private_ns ns(t);
		KT_ASSERT(t, ns.ok());
		(void)sys_mkdir(ktest_kbuf("/cg"), 0755);
		KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("cgroup"), ktest_kbuf("/cg"), ktest_kbuf("cgroup"), 0, ktest_kbuf("memory")),
			0);
		KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/cg/h"), 0755), 0);
		KT_EXPECT(t, ktest_util::write_file_text("/cg/h/memory.use_hierarchy", "1") > 0);
		KT_EXPECT_EQ(t, sys_mkdir(ktest_kbuf("/cg/h/c"), 0755), 0);
		KT_EXPECT(t, ktest_util::write_file_text("/cg/h/memory.limit_in_bytes", c.parent_limit) > 0);
		char pid[16];
		snprintf(pid, sizeof(pid), "%d", current->pid_nr);
		KT_EXPECT(t, ktest_util::write_file_text("/cg/h/c/tasks", pid) > 0);
		auto* mm = kzalloc_obj<mm_struct>(GFP_KERNEL);
		page* pages[3] = { alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL) };
		if (mm && pages[0] && pages[1] && pages[2]) {
			mm->owner = current;
			KT_EXPECT_EQ(t, memcg_cache_charge_run(pages, 3, mm, GFP_ATOMIC), c.charged);
			for (unsigned i = 0; i < 3; i++)
				KT_EXPECT_EQ(t, page_cgroup_lookup(pages[i])->flags & PCG_USED, i < c.charged ? PCG_USED : 0u);
			const u64 bytes = static_cast<u64>(c.charged) * 4096;
			struct level {
				const char* file;
				u64 value;
			};
			const level levels[] = {
				{ "/cg/h/c/memory.usage_in_bytes", bytes }, { "/cg/h/c/memory.max_usage_in_bytes", bytes },
				{ "/cg/h/c/memory.failcnt", 0 }, { "/cg/h/memory.usage_in_bytes", bytes },
				{ "/cg/h/memory.max_usage_in_bytes", bytes }, { "/cg/h/memory.failcnt", c.parent_failcnt },
			};
			for (const level& l : levels)
				KT_EXPECT_EQ(t, read_number(l.file), l.value);
			for (page* p : pages)
				memcg_uncharge_cache_page(p);
			KT_EXPECT_EQ(t, read_number("/cg/h/memory.usage_in_bytes"), 0u);
			KT_EXPECT_EQ(t, read_number("/cg/h/c/memory.usage_in_bytes"), 0u);
		} else {
			KT_EXPECT(t, false);
		}
		hierarchy_teardown(t, pages, mm, pid);
	}
}

// A run of new pages inserted into the page cache of a group with room for
// only part of it: the pages charged are those from the first on, only they
// go in, and the others come back as they were (not locked, not charged,
// in no mapping, only the caller's reference); the truncation gives every
// charge back.  A run that fits is charged as a whole, with no failure
// counted and the peak at the run's end.
void cache_run_past_the_limit_inserts_only_the_charged_pages(ktest_ctx* t)
{
	using namespace ktest_mm_user;
	struct run_case {
		const char* limit;
		int inserted;
		u64 failcnt;
	};
	const run_case cases[] = { { "8K", 2, 1 }, { "16K", 4, 0 }, { "32K", 4, 0 } };
	for (const run_case& c : cases) {
		group_scope g(t);
		KT_ASSERT(t, g.ok());
		KT_ASSERT(t, ktest_util::write_file_text("/cg/g/memory.limit_in_bytes", c.limit) > 0);
		mapping m;
		mapping_init(&m, nullptr);
		page* pages[4] = {};
		for (page*& p : pages)
			p = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, pages[0] && pages[1] && pages[2] && pages[3]);
		int n;
		{
			// The group's address space, owned by the test thread.  No
			// waiting: a refused page is refused at once, with no reclaim.
			user_space inside;
			KT_ASSERT(t, inside.ok());
			n = add_to_page_cache_run(pages, 4, &m, 10, GFP_ATOMIC);
		}
		KT_EXPECT_EQ(t, n, c.inserted);
		KT_EXPECT_EQ(t, m.nrpages, static_cast<unsigned long>(c.inserted));
		KT_EXPECT_EQ(t, read_number("/cg/g/memory.usage_in_bytes"), static_cast<u64>(c.inserted) * 4096);
		KT_EXPECT_EQ(t, read_number("/cg/g/memory.max_usage_in_bytes"), static_cast<u64>(c.inserted) * 4096);
		KT_EXPECT_EQ(t, read_number("/cg/g/memory.failcnt"), c.failcnt);
		for (int i = 0; i < 4; i++) {
			page* p = pages[i];
			page_cgroup* pc = page_cgroup_lookup(p);
			if (i < n) {
				KT_EXPECT_EQ(t, pc->flags & (PCG_USED | PCG_CACHE), PCG_USED | PCG_CACHE);
				KT_EXPECT(t, page_test(p, PAGE_LOCKED) && p->mapping_ptr == &m);
				unlock_page(p);
			} else {
				KT_EXPECT_EQ(t, pc->flags & PCG_USED, 0u);
				KT_EXPECT(t, !page_test(p, PAGE_LOCKED) && !p->mapping_ptr);
				KT_EXPECT_EQ(t, page_count(p), 1);
				KT_EXPECT(t, find_get_page(&m, 10 + static_cast<unsigned long>(i)) == nullptr);
			}
			put_page(p);
		}
		truncate_inode_pages(&m, 0);
		lru_pagevecs_drain();
		KT_EXPECT_EQ(t, m.nrpages, 0ul);
		KT_EXPECT_EQ(t, read_number("/cg/g/memory.usage_in_bytes"), 0u);
	}
}

// The group's recent scanned and rotated counts (the share of reclaim's
// balance that is the group's own) were never counted: the zone's moved
// with every flush, activation and aging while the group's stayed 0.  Each
// charged page must count in its group as it counts in its zone; an
// uncharged page only in the zone.
struct recent_counts {
	unsigned long scanned[2], rotated[2];
};
recent_counts zone_counts(zone* z)
{
	return { { z->recent_scanned[0], z->recent_scanned[1] }, { z->recent_rotated[0], z->recent_rotated[1] } };
}
recent_counts group_counts(memory_cgroup* g, zone* z)
{
	memcg_reclaim_stat* rs = memcg_zone_reclaim_stat(g, z);
	return { { rs->recent_scanned[0], rs->recent_scanned[1] }, { rs->recent_rotated[0], rs->recent_rotated[1] } };
}
// after - before, for kind k.
unsigned long scanned_delta(const recent_counts& a, const recent_counts& b, unsigned k) { return b.scanned[k] - a.scanned[k]; }
unsigned long rotated_delta(const recent_counts& a, const recent_counts& b, unsigned k) { return b.rotated[k] - a.rotated[k]; }

// Takes a test page off its LRU list, uncharged, and frees it.
void release_lru_page(page* p, bool anon)
{
	if (anon)
		memcg_uncharge_page(p);
	else
		memcg_uncharge_cache_page(p);
	if (lru_isolate_page(p) == 0)
		put_page(p);
	page_clear(p, PAGE_ACTIVE);
	page_clear(p, PAGE_UNEVICTABLE);
	page_clear(p, PAGE_SWAP_BACKED);
	put_page(p);
}

void group_recent_scanned_and_rotated_were_never_counted(ktest_ctx* t)
{
	group_scope g(t);
	KT_ASSERT(t, g.ok());
	struct add_case {
		unsigned list;
		bool charged;
		unsigned long scanned, rotated;   // expected in the kind of the list
	};
	const add_case adds[] = {
		{ LRU_INACTIVE_ANON, true, 1, 0 },  { LRU_ACTIVE_ANON, true, 1, 1 },
		{ LRU_INACTIVE_FILE, true, 1, 0 },  { LRU_ACTIVE_FILE, true, 1, 1 },
		{ LRU_UNEVICTABLE, true, 0, 0 },    { LRU_INACTIVE_ANON, false, 1, 0 },
		{ LRU_ACTIVE_FILE, false, 1, 1 },
	};
	// The group, named by a page charged and given back at once.
	memory_cgroup* group = nullptr;
	{
		page* q = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, q);
		KT_ASSERT_EQ(t, memcg_cache_charge(q, g.mm, GFP_KERNEL), 0);
		group = page_cgroup_lookup(q)->owner;
		memcg_uncharge_cache_page(q);
		__free_page(q);
	}
	KT_ASSERT(t, group);
	for (const add_case& c : adds) {
		const bool anon = c.list == LRU_INACTIVE_ANON || c.list == LRU_ACTIVE_ANON;
		const unsigned kind = lru_is_file(c.list);
		page* p = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, p);
		zone* z = page_zone(p);
		if (anon)
			page_set(p, PAGE_SWAP_BACKED);
		if (c.charged)
			KT_ASSERT_EQ(t, anon ? memcg_charge_new_page(p, g.mm, GFP_KERNEL) : memcg_cache_charge(p, g.mm, GFP_KERNEL), 0);
		KT_EXPECT_EQ(t, memcg_page_reclaim_stat(p) != nullptr, c.charged);
		recent_counts zb = zone_counts(z), gb = group_counts(group, z);
		const unsigned long listed = memcg_zone_list_count(group, z, c.list);
		lru_add_page_to_list(p, c.list);
		lru_pagevecs_drain();
		recent_counts za = zone_counts(z), ga = group_counts(group, z);
		// The record is on the group's list of the same kind, and comes
		// off that list (by the list its flags name) when the page does.
		KT_EXPECT_EQ(t, memcg_zone_list_count(group, z, c.list), listed + (c.charged ? 1 : 0));
		KT_EXPECT(t, scanned_delta(zb, za, kind) >= c.scanned);
		KT_EXPECT(t, rotated_delta(zb, za, kind) >= c.rotated);
		KT_EXPECT_EQ(t, scanned_delta(gb, ga, kind), c.charged ? c.scanned : 0);
		KT_EXPECT_EQ(t, rotated_delta(gb, ga, kind), c.charged ? c.rotated : 0);
		KT_EXPECT_EQ(t, scanned_delta(gb, ga, !kind) + rotated_delta(gb, ga, !kind), 0u);
		release_lru_page(p, anon);
		KT_EXPECT_EQ(t, memcg_zone_list_count(group, z, c.list), listed);
	}
	// Activation counts the page scanned and rotated, in the group too;
	// aging the group's active list counts what it took as scanned.
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	zone* z = page_zone(p);
	KT_ASSERT_EQ(t, memcg_cache_charge(p, g.mm, GFP_KERNEL), 0);
	lru_add_page_to_list(p, LRU_INACTIVE_FILE);
	lru_pagevecs_drain();
	recent_counts gb = group_counts(group, z);
	lru_activate_page(p);
	recent_counts ga = group_counts(group, z);
	KT_EXPECT(t, page_test(p, PAGE_ACTIVE));
	KT_EXPECT_EQ(t, scanned_delta(gb, ga, 1), 1u);
	KT_EXPECT_EQ(t, rotated_delta(gb, ga, 1), 1u);
	reclaim_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.swap_cluster_max = SWAP_CLUSTER_MAX;
	sc.mem_cgroup = group;
	sc.isolate_pages = memcg_isolate_pages;
	vmscan_age_active_list(SWAP_CLUSTER_MAX, z, &sc, DEF_PRIORITY, 1);
	recent_counts gc = group_counts(group, z);
	KT_EXPECT(t, !page_test(p, PAGE_ACTIVE));
	KT_EXPECT_EQ(t, scanned_delta(ga, gc, 1), 1u);
	KT_EXPECT_EQ(t, rotated_delta(ga, gc, 1), 0u);   // not mapped: not rotated
	release_lru_page(p, false);
}

// A run straight onto the lists (read-ahead's insertion) links the pages
// of one zone and one group's new records as one chain: a run broken by an
// uncharged page and a page of another zone must leave both lists whole
// (every link's neighbour pointing back), in the order page-by-page adds
// give (each page in front of the one before it), with each zone and the
// group counting exactly their own pages.
void lru_run_broken_by_an_uncharged_page_and_another_zone_kept_the_lists_whole(ktest_ctx* t)
{
	group_scope g(t);
	KT_ASSERT(t, g.ok());
	constexpr unsigned N = 12;
	struct run_case {
		const char* what;
		int uncharged;    // index of the page left uncharged, or -1
		int other_zone;   // index of the page from the DMA zone, or -1
	};
	const run_case cases[] = { { "one chain", -1, -1 }, { "broken", 5, 8 }, { "broken at the start", 0, 1 } };
	for (const run_case& c : cases) {
		page* pages[N];
		for (unsigned i = 0; i < N; i++) {
			pages[i] = alloc_page(static_cast<int>(i) == c.other_zone ? GFP_KERNEL | GFP_ZONE_DMA : GFP_KERNEL);
			KT_ASSERT(t, pages[i]);
			if (static_cast<int>(i) != c.uncharged)
				KT_ASSERT_EQ(t, memcg_cache_charge(pages[i], g.mm, GFP_KERNEL), 0);
		}
		page* first_charged = pages[c.uncharged == 0 ? 1 : 0];
		memory_cgroup* group = page_cgroup_lookup(first_charged)->owner;
		zone* normal = page_zone(pages[c.other_zone == 0 ? 1 : 0]);
		zone* dma = c.other_zone >= 0 ? page_zone(pages[c.other_zone]) : nullptr;
		KT_ASSERT(t, normal != dma);
		lru_pagevecs_drain();
		const unsigned long zone_before = zone_page_state(normal, NR_INACTIVE_FILE);
		const unsigned long dma_before = dma ? zone_page_state(dma, NR_INACTIVE_FILE) : 0;
		const unsigned long group_before = memcg_zone_list_count(group, normal, LRU_INACTIVE_FILE);
		const recent_counts gb = group_counts(group, normal);
		{
			preempt_guard off;
			lru_add_run_preempt_off(pages, N, LRU_INACTIVE_FILE);
		}
		unsigned in_normal = 0, charged_normal = 0;
		page* prev_normal = nullptr;
		for (unsigned i = 0; i < N; i++) {
			page* p = pages[i];
			page_cgroup* pc = page_cgroup_lookup(p);
			const bool charged = static_cast<int>(i) != c.uncharged;
			KT_EXPECT(t, page_test(p, PAGE_ON_LRU) && !page_test(p, PAGE_ACTIVE));
			KT_EXPECT(t, p->list_link.next->prev == &p->list_link && p->list_link.prev->next == &p->list_link);
			if (charged)
				KT_EXPECT(t, pc->lru.next->prev == &pc->lru && pc->lru.prev->next == &pc->lru);
			if (page_zone(p) != normal)
				continue;
			in_normal++;
			charged_normal += charged ? 1 : 0;
			// The page added after it in the same zone is right in front.
			if (prev_normal && prev_normal->list_link.prev != &p->list_link)
				ktest_fail(t, __FILE__, __LINE__, "%s: page %u not in front of the one before it", c.what, i);
			prev_normal = p;
		}
		KT_EXPECT_EQ(t, zone_page_state(normal, NR_INACTIVE_FILE), zone_before + in_normal);
		if (dma)
			KT_EXPECT_EQ(t, zone_page_state(dma, NR_INACTIVE_FILE), dma_before + 1);
		KT_EXPECT_EQ(t, memcg_zone_list_count(group, normal, LRU_INACTIVE_FILE), group_before + charged_normal);
		KT_EXPECT_EQ(t, scanned_delta(gb, group_counts(group, normal), 1), static_cast<unsigned long>(charged_normal));
		for (page* p : pages)
			release_lru_page(p, false);
		KT_EXPECT_EQ(t, memcg_zone_list_count(group, normal, LRU_INACTIVE_FILE), group_before);
		KT_EXPECT_EQ(t, zone_page_state(normal, NR_INACTIVE_FILE), zone_before);
	}
}

// One flush of a vector with charged pages, uncharged ones and one the
// caller let go while it was queued: each page's zone part and its
// record's mirror run in the same pass, so a record must follow its own
// page only.  Every page is on the zone's list with the vector's
// reference dropped, the let-go page is taken off again and freed, and
// the group gains exactly its charged pages, on its list and in its
// recent counts.
void mixed_add_vector_moves_only_charged_records(ktest_ctx* t)
{
	group_scope g(t);
	KT_ASSERT(t, g.ok());
	enum kind { CHARGED, UNCHARGED, LET_GO };
	const kind order[] = { CHARGED, UNCHARGED, CHARGED, LET_GO, CHARGED, UNCHARGED, LET_GO, CHARGED };
	constexpr unsigned nr = sizeof(order) / sizeof(order[0]);
	static_assert(nr < PAGEVEC_SIZE);
	lru_pagevecs_drain();
	page* pages[nr];
	for (unsigned i = 0; i < nr; i++) {
		pages[i] = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, pages[i]);
		if (order[i] == CHARGED)
			KT_ASSERT_EQ(t, memcg_cache_charge(pages[i], g.mm, GFP_KERNEL), 0);
	}
	memory_cgroup* group = page_cgroup_lookup(pages[0])->owner;
	KT_ASSERT(t, group);
	zone* z = page_zone(pages[0]);
	for (page* p : pages)
		KT_ASSERT(t, page_zone(p) == z);
	// No other task adds to or takes from the zone's lists in between.
	unsigned long zone_listed, zone_after;
	const unsigned long group_listed = memcg_zone_list_count(group, z, LRU_INACTIVE_FILE);
	recent_counts zb, gb;
	{
		preempt_guard quiet;
		lru_pagevecs_drain();
		zone_listed = zone_page_state(z, NR_INACTIVE_FILE);
		zb = zone_counts(z);
		gb = group_counts(group, z);
		for (unsigned i = 0; i < nr; i++) {
			lru_add_page_to_list(pages[i], LRU_INACTIVE_FILE);
			if (order[i] == LET_GO)
				put_page(pages[i]);   // the vector's reference is now the last
		}
		lru_pagevecs_drain();
		zone_after = zone_page_state(z, NR_INACTIVE_FILE);
	}
	unsigned charged = 0, kept = 0;
	for (unsigned i = 0; i < nr; i++) {
		if (order[i] == LET_GO)
			continue;
		page* p = pages[i];
		kept++;
		charged += order[i] == CHARGED;
		KT_EXPECT(t, page_test(p, PAGE_ON_LRU));
		KT_EXPECT(t, !page_test(p, PAGE_ACTIVE));
		KT_EXPECT_EQ(t, page_count(p), 1);
		KT_EXPECT_EQ(t, memcg_page_reclaim_stat(p) != nullptr, order[i] == CHARGED);
	}
	const recent_counts za = zone_counts(z), ga = group_counts(group, z);
	KT_EXPECT_EQ(t, zone_after, zone_listed + kept);
	KT_EXPECT_EQ(t, memcg_zone_list_count(group, z, LRU_INACTIVE_FILE), group_listed + charged);
	KT_EXPECT(t, scanned_delta(zb, za, 1) >= nr);
	KT_EXPECT_EQ(t, scanned_delta(gb, ga, 1), static_cast<unsigned long>(charged));
	KT_EXPECT_EQ(t, rotated_delta(gb, ga, 1) + scanned_delta(gb, ga, 0) + rotated_delta(gb, ga, 0), 0u);
	for (unsigned i = 0; i < nr; i++)
		if (order[i] != LET_GO)
			release_lru_page(pages[i], false);
	KT_EXPECT_EQ(t, memcg_zone_list_count(group, z, LRU_INACTIVE_FILE), group_listed);
}

bool memcg_is_on() { return !mem_cgroup_subsys.disabled; }
bool memcg_is_off() { return mem_cgroup_subsys.disabled; }

// cgroup_disable=memory: no page records, charges do nothing, and the
// controller cannot be mounted.
void disabled_controller_short_circuits(ktest_ctx* t)
{
	KT_EXPECT(t, !memcg_enabled());
	KT_EXPECT_EQ(t, node_data_first()->node_page_cgroup, nullptr);
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	KT_EXPECT_EQ(t, page_cgroup_lookup(p), nullptr);
	auto* mm = kzalloc_obj<mm_struct>(GFP_KERNEL);
	KT_ASSERT(t, mm);
	mm->owner = current;
	KT_EXPECT_EQ(t, memcg_charge_new_page(p, mm, GFP_KERNEL), 0);
	KT_EXPECT_EQ(t, memcg_cache_charge(p, mm, GFP_KERNEL), 0);
	memcg_uncharge_page(p);
	memcg_uncharge_cache_page(p);
	kfree(mm);
	__free_page(p);
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	(void)sys_mkdir(ktest_kbuf("/cg"), 0755);
	KT_EXPECT_EQ(t, sys_mount(ktest_kbuf("cgroup"), ktest_kbuf("/cg"), ktest_kbuf("cgroup"), 0, ktest_kbuf("memory")), -EINVAL);
}

} // namespace

// A group with room for 20 pages holds 12 cached pages of one file when a
// 16-page read-ahead window of another starts: the window's run cannot be
// charged whole, so its pages are charged one at a time, the first 8 into
// the room left and the rest each after the group's reclaim took back
// pages of the first file.  Afterwards the whole window is cached and
// read, every cached page of both files is charged once, and the group's
// usage, its cache and inactive file counts, the mappings' page counts and
// the node's file and inactive file counts (what /proc/vmstat shows) all
// agree, never past the limit; the truncations give every page back.
int filling_readpage(file*, page* p)
{
	ktest_fill_with_index(p);
	return 0;
}
const mapping_ops filling_ops = { .readpage = filling_readpage };

// How many of the first n pages of m are cached, and of those how many
// are not charged as cache or not read (uptodate, unlocked, holding their
// index).
struct cached_pages {
	unsigned long found = 0, uncharged = 0, wrong = 0;
};
cached_pages look_at_cached(mapping* m, unsigned long n)
{
	cached_pages c;
	for (unsigned long i = 0; i < n; i++) {
		page* p = find_get_page(m, i);
		if (!p)
			continue;
		c.found++;
		c.uncharged += (page_cgroup_lookup(p)->flags & (PCG_USED | PCG_CACHE)) != (PCG_USED | PCG_CACHE);
		auto* w = static_cast<u32*>(kmap_atomic(p, KM_USER0));
		const bool holds_index = w[0] == i && w[PAGE_SIZE / 4 - 1] == i;
		kunmap_atomic(w, KM_USER0);
		c.wrong += !page_test(p, PAGE_UPTODATE) || page_test(p, PAGE_LOCKED) || !holds_index;
		put_page(p);
	}
	return c;
}

void readahead_window_past_the_group_limit_counts_each_cached_page_once(ktest_ctx* t)
{
	using namespace ktest_mm_user;
	constexpr unsigned long LIMIT_PAGES = 20, FIRST = 12, WINDOW = 16;
	group_scope g(t);
	KT_ASSERT(t, g.ok());
	KT_ASSERT(t, ktest_util::write_file_text("/cg/g/memory.limit_in_bytes", "80K") > 0);
	ktest_disk_file a(t, "/ra", FIRST, FIRST, &filling_ops);
	ktest_disk_file b(t, "/rb", WINDOW, WINDOW, &filling_ops);
	KT_ASSERT(t, a.ok() && b.ok());
	lru_pagevecs_drain();
	const unsigned long file_before = global_page_state(NR_FILE_PAGES);
	const unsigned long inactive_before = global_page_state(NR_INACTIVE_FILE);
	{
		user_space inside;
		KT_ASSERT(t, inside.ok());
		KT_EXPECT_EQ(t, readahead_force_range(a.m, a.f, 0, FIRST), static_cast<long>(FIRST));
	}
	lru_pagevecs_drain();
	KT_EXPECT_EQ(t, read_number("/cg/g/memory.failcnt"), 0u);
	KT_EXPECT_EQ(t, read_number("/cg/g/memory.usage_in_bytes"), FIRST * PAGE_SIZE);
	{
		user_space inside;
		KT_ASSERT(t, inside.ok());
		KT_EXPECT_EQ(t, readahead_force_range(b.m, b.f, 0, WINDOW), static_cast<long>(WINDOW));
	}
	lru_pagevecs_drain();
	const cached_pages ca = look_at_cached(a.m, FIRST), cb = look_at_cached(b.m, WINDOW);
	KT_EXPECT_EQ(t, cb.found, WINDOW);
	KT_EXPECT_EQ(t, ca.found, a.m->nrpages);
	KT_EXPECT_EQ(t, cb.found, b.m->nrpages);
	KT_EXPECT(t, ca.found < FIRST);
	KT_EXPECT_EQ(t, ca.uncharged + cb.uncharged, 0ul);
	KT_EXPECT_EQ(t, ca.wrong + cb.wrong, 0ul);
	const unsigned long cached = ca.found + cb.found;
	const u64 bytes = static_cast<u64>(cached) * PAGE_SIZE;
	KT_EXPECT(t, cached <= LIMIT_PAGES);
	KT_EXPECT_EQ(t, read_number("/cg/g/memory.usage_in_bytes"), bytes);
	KT_EXPECT_EQ(t, read_number("/cg/g/memory.max_usage_in_bytes"), LIMIT_PAGES * PAGE_SIZE);
	KT_EXPECT(t, read_number("/cg/g/memory.failcnt") > 0);
	KT_EXPECT_EQ(t, stat_value("cache"), bytes);
	KT_EXPECT_EQ(t, stat_value("inactive_file"), bytes);
	KT_EXPECT_EQ(t, global_page_state(NR_FILE_PAGES) - file_before, cached);
	KT_EXPECT_EQ(t, global_page_state(NR_INACTIVE_FILE) - inactive_before, cached);
	truncate_inode_pages(a.m, 0);
	truncate_inode_pages(b.m, 0);
	lru_pagevecs_drain();
	KT_EXPECT_EQ(t, read_number("/cg/g/memory.usage_in_bytes"), 0u);
	KT_EXPECT_EQ(t, stat_value("cache"), 0u);
	KT_EXPECT_EQ(t, global_page_state(NR_FILE_PAGES), file_before);
}

// A reader alone in a group with room for 8 pages reads a 64-page file
// whose read-ahead window is 32 pages.  The window's pages are charged
// while locked and before any is on a list the group's reclaim looks at,
// so past the room the group has nothing to take back: read-ahead ended
// its window there instead of running the group's out-of-memory handling
// (which chose the reader, the suite itself, and warned that it could not
// kill it).  Each read then finds its pages read, every byte right; what
// read-ahead gave up the reader reads again later, by which time the
// earlier pages can be reclaimed.  Afterwards the group's usage, cache and
// file counts equal the cached pages, each charged once, never past the
// limit.  The same with reads of one page (windows growing from 4 pages)
// and of 16.
void readahead_past_the_room_of_a_group_with_nothing_to_reclaim_ran_its_oom_kill(ktest_ctx* t)
{
	using namespace ktest_mm_user;
	constexpr unsigned long LIMIT_PAGES = 8, FILE_PAGES = 64, RA_PAGES = 32;
	constexpr unsigned long requests[] = { 16, 1 };
	const bool warned_before = test_taint(TAINT_WARN);
	auto* buf = static_cast<u32*>(vmalloc(16 * PAGE_SIZE));
	KT_ASSERT(t, buf);
	for (const unsigned long request : requests) {
		group_scope g(t);
		KT_ASSERT(t, g.ok());
		KT_ASSERT(t, ktest_util::write_file_text("/cg/g/memory.limit_in_bytes", "32K") > 0);
		ktest_disk_file a(t, "/rf", FILE_PAGES, RA_PAGES, &filling_ops);
		KT_ASSERT(t, a.ok());
		unsigned long wrong = 0, oom_seen = 0;
		{
			user_space inside;
			KT_ASSERT(t, inside.ok());
			// The reader's pages are charged to its space's group; the
			// buffer is the suite's own.
			addr_limit_guard kernel_buffer(KERNEL_DS);
			for (unsigned long at = 0; at < FILE_PAGES; at += request) {
				const long n = sys_read(static_cast<unsigned>(a.fd), ktest_kbuf(reinterpret_cast<char*>(buf)),
					request * PAGE_SIZE);
				KT_ASSERT_EQ(t, n, static_cast<long>(request * PAGE_SIZE));
				for (unsigned long w = 0; w < request * PAGE_SIZE / 4; w++)
					wrong += buf[w] != at + w / (PAGE_SIZE / 4);
				oom_seen += memcg_oom_recent(current) || test_thread_flag(TIF_MEMDIE) ||
					    fatal_signal_pending(current);
			}
			KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(a.fd), ktest_kbuf(reinterpret_cast<char*>(buf)),
						PAGE_SIZE), 0l);
		}
		KT_EXPECT_EQ(t, wrong, 0ul);
		KT_EXPECT_EQ(t, oom_seen, 0ul);
		// The window did meet the limit.
		KT_EXPECT(t, read_number("/cg/g/memory.failcnt") > 0);
		lru_pagevecs_drain();
		const cached_pages c = look_at_cached(a.m, FILE_PAGES);
		KT_EXPECT_EQ(t, c.found, a.m->nrpages);
		KT_EXPECT(t, c.found > 0 && c.found <= LIMIT_PAGES);
		KT_EXPECT_EQ(t, c.uncharged + c.wrong, 0ul);
		const u64 bytes = static_cast<u64>(c.found) * PAGE_SIZE;
		KT_EXPECT_EQ(t, read_number("/cg/g/memory.usage_in_bytes"), bytes);
		KT_EXPECT_EQ(t, read_number("/cg/g/memory.max_usage_in_bytes"), LIMIT_PAGES * PAGE_SIZE);
		KT_EXPECT_EQ(t, stat_value("cache"), bytes);
		KT_EXPECT_EQ(t, stat_value("inactive_file") + stat_value("active_file"), bytes);
		truncate_inode_pages(a.m, 0);
		lru_pagevecs_drain();
		KT_EXPECT_EQ(t, read_number("/cg/g/memory.usage_in_bytes"), 0u);
	}
	vfree(buf);
	if (!warned_before)
		KT_EXPECT(t, !test_taint(TAINT_WARN));
}

KTEST_SUITE_ENABLED(memcg, memcg_is_on,
	KTEST_CASE(readahead_past_the_room_of_a_group_with_nothing_to_reclaim_ran_its_oom_kill),
	KTEST_CASE(readahead_window_past_the_group_limit_counts_each_cached_page_once),
	KTEST_CASE(page_charged_twice_counts_once),
	KTEST_CASE(refused_charge_counts_a_failure),
	KTEST_CASE(child_charge_passed_the_limit_of_its_hierarchical_parent),
	KTEST_CASE(parent_refusal_rolls_the_child_back),
	KTEST_CASE(refusal_at_any_level_of_three_leaves_every_level_as_before),
	KTEST_CASE(uncharged_page_on_the_lru_outlived_its_group),
	KTEST_CASE(reference_from_outside_the_group_kept_the_page_active),
	KTEST_CASE(group_recent_scanned_and_rotated_were_never_counted),
	KTEST_CASE(mixed_add_vector_moves_only_charged_records),
	KTEST_CASE(lru_run_broken_by_an_uncharged_page_and_another_zone_kept_the_lists_whole),
	KTEST_CASE(cache_run_past_the_limit_inserts_only_the_charged_pages),
	KTEST_CASE(cache_run_through_a_child_stops_at_the_parents_limit));
KTEST_SUITE_ENABLED(memcg_disable, memcg_is_off, KTEST_CASE(disabled_controller_short_circuits));
