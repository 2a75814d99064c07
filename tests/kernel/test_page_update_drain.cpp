// A page's flags and count are changed by tasks that do not own it: the
// LRU batch drain, run by whichever task fills the batch, marks every
// queued page PAGE_ON_LRU and drops the batch's reference.  When the
// owner's own update of the same word was a load, modify and store, a
// preemption between them let the drain run and the owner's store undo it:
// the page lost its PAGE_ON_LRU mark while linked on its list, and was
// freed still linked (two ramfs writers filling memory corrupted the free
// lists within seconds).  The map count is the same: the processes
// mapping a shared page each change it under their own locks only.
//
// Here each update the owner makes is single-stepped, and the others'
// changes are made from the debug trap at every instruction boundary in
// turn, so every interleaving a preemption could produce is tried, without
// depending on when the timer fires.
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/notifier.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <asm/irqflags.h>

namespace {

constexpr unsigned long DR6_SINGLE_STEP = 1ul << 14;
constexpr int START_COUNT = 2;   // the owner's reference and the batch's
constexpr int START_MAPCOUNT = 1;   // mapped twice: no statistics change

struct step_injection {
	page* target;
	unsigned inject_at;   // the trap after which the drain runs; 0 is off
	unsigned steps;
	bool injected;
};
step_injection inj;

// What the drain does to a queued page it did not queue, and another
// process mapping the page.
void others_update(page* p)
{
	p->flags |= 1u << PAGE_ON_LRU;
	p->count--;
	p->mapcount++;
}

int step_trap(notifier*, unsigned long event, void* data)
{
	auto* a = static_cast<die_event_args*>(data);
	if (event != DIE_DEBUG || !inj.inject_at || !(a->err & DR6_SINGLE_STEP))
		return NOTIFIER_RESULT_DONE;
	if (++inj.steps == inj.inject_at) {
		others_update(inj.target);
		inj.injected = true;
	}
	return NOTIFIER_RESULT_STOP;
}

[[gnu::noinline]] void run_stepped(void (*op)(page*), page* p)
{
	unsigned long f = local_irq_save();
	asm volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl" : : : "memory", "cc");
	op(p);
	asm volatile("pushfl\n\tandl $~0x100, (%%esp)\n\tpopfl" : : : "memory", "cc");
	local_irq_restore(f);
}

struct owner_update {
	const char* name;
	void (*op)(page*);
	u32 own_set;      // the flags the update must leave set
	u32 own_cleared;  // the flags it must leave clear
	int own_count;    // the references it adds
	int own_maps;     // the mappings it adds
};

const owner_update updates[] = {
	{ "page_set", [](page* p) { page_set(p, PAGE_UPTODATE); }, 1u << PAGE_UPTODATE, 0, 0, 0 },
	{ "page_clear", [](page* p) { page_clear(p, PAGE_ERROR); }, 0, 1u << PAGE_ERROR, 0, 0 },
	{ "test_then_set", [](page* p) {
		  if (!page_test(p, PAGE_UPTODATE))
			  page_set(p, PAGE_UPTODATE);
	  }, 1u << PAGE_UPTODATE, 0, 0, 0 },
	{ "set_page_dirty", [](page* p) { (void)set_page_dirty(p); }, 1u << PAGE_DIRTY, 0, 0, 0 },
	{ "mark_page_accessed", [](page* p) { mark_page_accessed(p); }, 1u << PAGE_REFERENCED, 0, 0, 0 },
	{ "get_page", [](page* p) { get_page(p); }, 0, 0, 1, 0 },
	{ "rmap_add_file_page", [](page* p) { rmap_add_file_page(p); }, 0, 0, 0, 1 },
	{ "rmap_remove_page", [](page* p) { rmap_remove_page(p); }, 0, 0, 0, -1 },
};

void prepare(page* p)
{
	p->flags &= ~PAGE_FLAGS_MASK;
	page_set(p, PAGE_ERROR);
	p->count = START_COUNT;
	p->mapcount = START_MAPCOUNT;
}

// Every instruction boundary of every update: the others' changes all
// survive, and so does the owner's own.
void drain_mark_lost_to_preempted_page_update(ktest_ctx* t)
{
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	notifier nb = { step_trap, nullptr, 0 };
	KT_ASSERT_EQ(t, register_die_notifier(&nb), 0);
	for (const owner_update& u : updates) {
		unsigned lost_mark = 0, lost_count = 0, lost_maps = 0, lost_own = 0, tried = 0;
		for (unsigned at = 1;; at++) {
			prepare(p);
			inj = { p, at, 0, false };
			run_stepped(u.op, p);
			bool injected = inj.injected;
			inj.inject_at = 0;
			if (!injected)
				break;
			tried++;
			lost_mark += !page_test(p, PAGE_ON_LRU);
			lost_count += p->count != START_COUNT - 1 + u.own_count;
			lost_maps += p->mapcount != START_MAPCOUNT + 1 + u.own_maps;
			lost_own += (p->flags & u.own_set) != u.own_set || (p->flags & u.own_cleared);
		}
		if (lost_mark || lost_count || lost_maps || lost_own || !tried)
			printk("page_update_drain: %s: %u boundaries, wrong at: mark %u, count %u, map count %u, own change %u\n",
				u.name, tried, lost_mark, lost_count, lost_maps, lost_own);
		KT_EXPECT(t, tried > 0);
		KT_EXPECT_EQ(t, lost_mark, 0u);
		KT_EXPECT_EQ(t, lost_count, 0u);
		KT_EXPECT_EQ(t, lost_maps, 0u);
		KT_EXPECT_EQ(t, lost_own, 0u);
	}
	(void)unregister_die_notifier(&nb);
	p->flags &= ~PAGE_FLAGS_MASK;
	p->count = 1;
	p->mapcount = -1;
	__free_page(p);
}

} // namespace

KTEST_SUITE(page_update_drain,
	KTEST_CASE(drain_mark_lost_to_preempted_page_update));
