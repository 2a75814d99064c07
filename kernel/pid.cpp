// Pid objects, the per-namespace number bitmap and the global hash.
#include <asm/e820.h>
#include <asm/irqflags.h>
#include <zuvex/bug.h>
#include <zuvex/debug.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/spinlock.h>

// Hands out process numbers from a one-page bitmap and finds the pid object for a number and
// namespace through a hash table. pid_alloc claims a number and hashes the object; tasks are then
// linked to it by type, and detaching the last one unhashes it, releases the number and drops the
// initial reference after an RCU grace period. Lookups take no lock and rely on the caller's
// read-side section, so a result that outlives it needs a reference. pid_hash_table_init and
// pid_map_init have to run before the first pid_alloc.
int pid_max = PID_MAX_DEFAULT;
int cad_pid;

pid_space init_pid_ns = {
	.count = { 2 },
	.pidmap = { { { BITS_PER_PAGE }, nullptr } },
	.last_number = 0,
	.orphan_reaper = &init_task,
	.level = 0,
	.parent = nullptr,
};

namespace {

constexpr int PIDHASH_MAX_SHIFT = 12;
list_head pid_hash[1 << PIDHASH_MAX_SHIFT];
unsigned pidhash_shift = 4;
spinlock_t pidmap_lock;

unsigned pid_hashfn(int nr, pid_space* ns)
{
	// The namespace address is mixed in so that equal numbers in different namespaces tend to land
	// in different buckets. The top pidhash_shift bits of the product choose the bucket: with a
	// sum of 1 and a shift of 4 that is bucket 9. Changing the shift once pids are hashed would
	// make them unfindable.
	u32 v = static_cast<u32>(nr) + static_cast<u32>(reinterpret_cast<uintptr>(ns));
	return (v * 0x9E370001u) >> (32 - pidhash_shift);
}

kmem_cache* pid_cachep;

pid* pid_cache_alloc() { return kmem_cache_zalloc_obj<pid>(pid_cachep, GFP_KERNEL); }
void pid_cache_free(pid* p) { kmem_cache_free(pid_cachep, p); }

void free_pidmap_nr(pid_space* ns, int nr)
{
	pid_map_entry* map = &ns->pidmap[nr / BITS_PER_PAGE];
	clear_bit(nr % BITS_PER_PAGE, map->page);
	atomic_inc(&map->nr_free);
}

int find_next_zero(const unsigned long* page, int from, int limit)
{
	for (int i = from; i < limit; i++)
		if (!test_bit(i, page))
			return i;
	return limit;
}

int alloc_pidmap(pid_space* ns)
{
	// last_number only says where to start, so a freed number is not reused until the search wraps
	// round to it. The claim itself is made by test_and_set_bit.
	int last = ns->last_number;
	int nr = last + 1;
	if (nr >= pid_max)
		nr = RESERVED_PIDS;
	pid_map_entry* map = &ns->pidmap[0];
	if (!map->page) {
		// Allocated before the lock is taken because GFP_KERNEL may sleep. The pointer is checked
		// again under the lock, and a caller that lost the race frees its own page.
		auto* page = kzalloc_array<unsigned long>(4096 / sizeof(unsigned long), GFP_KERNEL);
		unsigned long flags = spin_lock_irqsave(&pidmap_lock);
		if (!map->page) {
			map->page = page;
			page = nullptr;
		}
		spin_unlock_irqrestore(&pidmap_lock, flags);
		kfree(page);
		if (!map->page)
			return -1;
	}
	// One page covers the whole range: scan from the candidate to the
	// end, then from the reserved limit back up to the start.
	int start = nr;
	// With last at 500, the first pass tries 501 up to pid_max - 1 and the second RESERVED_PIDS up
	// to 500. Both rely on pid_max not exceeding the bits in the page.
	for (int pass = 0; pass < 2; pass++) {
		int limit = pass == 0 ? pid_max : start;
		if (pass == 1) {
			if (last == RESERVED_PIDS && start == RESERVED_PIDS)
				break;
			nr = RESERVED_PIDS;
		}
		while (atomic_read(&map->nr_free) && nr < limit) {
			if (!test_and_set_bit(nr, map->page)) {
				atomic_dec(&map->nr_free);
				ns->last_number = nr;
				return nr;
			}
			// The bit found may be taken before the loop claims it, in which case the search
			// simply goes on from there.
			nr = find_next_zero(map->page, nr, limit);
		}
		if (start <= RESERVED_PIDS)
			break;
	}
	return -1;
}

void delayed_put_pid(rcu_head* rhp)
{
	put_pid(container_of(rhp, &pid::rcu));
}

} // namespace

void put_pid(pid* p)
{
	if (!p)
		return;
	// A count of 1 means the caller holds the last reference, which spares the atomic decrement.
	if (atomic_read(&p->count) == 1 || atomic_dec_and_test(&p->count))
		pid_cache_free(p);
}

pid* pid_alloc(pid_space* ns)
{
	pid* p = pid_cache_alloc();
	if (!p)
		return nullptr;
	int nr = alloc_pidmap(ns);
	if (nr < 0) {
		pid_cache_free(p);
		return nullptr;
	}
	p->numbers[0].nr = nr;
	p->numbers[0].ns = ns;
	p->level = ns->level;
	atomic_set(&p->count, 1);
	for (auto& l : p->tasks)
		INIT_LIST_HEAD(&l);
	// Hashed last, when the number, namespace and task lists are already set, since a lookup can
	// find the object from here on.
	unsigned long flags = spin_lock_irqsave(&pidmap_lock);
	list_add(&p->numbers[0].hash_link, &pid_hash[pid_hashfn(nr, ns)]);
	spin_unlock_irqrestore(&pidmap_lock, flags);
	return p;
}

void pid_free(pid* p)
{
	unsigned long flags = spin_lock_irqsave(&pidmap_lock);
	list_del(&p->numbers[0].hash_link);
	spin_unlock_irqrestore(&pidmap_lock, flags);
	// The number is released only after unhashing, so a new pid with the same number never shares
	// the hash with this one. The reference goes after a grace period, because a reader may still
	// be looking at the object.
	free_pidmap_nr(p->numbers[0].ns, p->numbers[0].nr);
	call_rcu(&p->rcu, delayed_put_pid);
}

pid* find_pid_ns(int nr, pid_space* ns)
{
	// A walk preempted while the pid it stands on is freed (a reaped
	// process's, after the grace period its own preemption ends) goes on
	// into freed memory: the caller holds a read-side section.
	debug_lock_check_with([] { return in_atomic() || irqs_disabled(); }, "pid hash walked outside a read-side section");
	list_head* bucket = &pid_hash[pid_hashfn(nr, ns)];
	if (!bucket->next)
		return nullptr;
	for (pid_number* n : list_items(bucket, &pid_number::hash_link))
		if (n->nr == nr && n->ns == ns)
			return reinterpret_cast<pid*>(reinterpret_cast<char*>(n) - __builtin_offsetof(pid, numbers));
	return nullptr;
}

pid* find_vpid(int nr) { return find_pid_ns(nr, &init_pid_ns); }

pid* find_get_pid(int nr)
{
	rcu_read_lock();
	pid* p = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return p;
}

task_struct* pid_task(pid* p, pid_type type)
{
	if (!p || list_empty(&p->tasks[type]))
		return nullptr;
	auto* link = container_of(p->tasks[type].next, &pid_link::node);
	// link is element type of the task's pids array; link - type is element 0, from which the
	// array's offset leads back to the task. No reference is taken.
	return reinterpret_cast<task_struct*>(reinterpret_cast<char*>(link - type) -
		__builtin_offsetof(task_struct, pids));
}

task_struct* pid_task_get_ref(pid* p, pid_type type)
{
	rcu_read_lock();
	task_struct* t = pid_task(p, type);
	if (t)
		get_task_struct(t);
	rcu_read_unlock();
	return t;
}

pid* task_pid_get_ref(task_struct* t, pid_type type)
{
	rcu_read_lock();
	if (type != PIDTYPE_PID)
		t = t->group_leader;
	pid* p = get_pid(t->pids[type].pid);
	rcu_read_unlock();
	return p;
}

task_struct* find_task_by_pid_type_ns(pid_type type, int nr, pid_space* ns)
{
	return pid_task(find_pid_ns(nr, ns), type);
}
task_struct* find_task_by_vpid(int nr) { return find_task_by_pid_type_ns(PIDTYPE_PID, nr, &init_pid_ns); }
task_struct* find_task_by_pid_ns(int nr, pid_space* ns) { return find_task_by_pid_type_ns(PIDTYPE_PID, nr, ns); }

task_ref find_get_task_by_pid_ns(int nr, pid_space* ns)
{
	rcu_read_lock();
	task_struct* t = find_task_by_pid_ns(nr, ns);
	if (t)
		get_task_struct(t);
	rcu_read_unlock();
	return task_ref::adopt(t);
}
task_ref find_get_task_by_vpid(int nr) { return find_get_task_by_pid_ns(nr, &init_pid_ns); }

int pid_number_in_ns(pid* p, pid_space* ns)
{
	// The level test comes first so that numbers is not indexed beyond the pid's own level. A pid
	// not visible in ns gives 0.
	if (p && ns->level <= p->level && p->numbers[ns->level].ns == ns)
		return p->numbers[ns->level].nr;
	return 0;
}
int pid_vnr(pid* p) { return pid_number_in_ns(p, &init_pid_ns); }
int task_pid_nr_ns(task_struct* t, pid_space* ns) { return pid_number_in_ns(t->pids[PIDTYPE_PID].pid, ns); }
int task_tgid_nr_ns(task_struct* t, pid_space* ns)
{
	return pid_number_in_ns(t->group_leader->pids[PIDTYPE_PID].pid, ns);
}
pid_space* task_active_pid_ns(task_struct* t)
{
	pid* p = task_pid(t);
	return p ? p->numbers[p->level].ns : &init_pid_ns;
}
bool is_container_init(task_struct* t)
{
	pid* p = task_pid(t);
	return p && p->numbers[p->level].nr == 1;
}

// Takes neither a lock nor a reference: callers must serialise, and the pid stays alive because
// its task list is not empty. A link still in use has to be detached first, or its old list is
// corrupted.
void pid_attach_task(task_struct* t, pid_type type, pid* p)
{
	t->pids[type].pid = p;
	list_add(&t->pids[type].node, &p->tasks[type]);
}

void pid_detach_task(task_struct* t, pid_type type)
{
	pid_link* link = &t->pids[type];
	pid* p = link->pid;
	if (!p)
		return;
	list_del(&link->node);
	link->pid = nullptr;
	// The pid is freed only when the lists of all types are empty, as a group or session may
	// outlive the process that gave it its number.
	for (auto& l : p->tasks)
		if (!list_empty(&l))
			return;
	pid_free(p);
}

void pid_change_for_task(task_struct* t, pid_type type, pid* p)
{
	pid_detach_task(t, type);
	pid_attach_task(t, type, p);
}

pid* pid_find_next_at_or_above(int nr, pid_space* ns)
{
	for (;;) {
		if (pid* p = find_pid_ns(nr, ns))
			return p;
		const unsigned long* page = ns->pidmap[0].page;
		if (!page)
			return nullptr;
		// The bitmap skips unused numbers without a hash lookup. A set bit whose pid is not hashed
		// just fails the next lookup and the scan moves on.
		do {
			if (++nr >= pid_max)
				return nullptr;
		} while (!test_bit(nr, page));
	}
}

void pid_hash_table_init()
{
	u64 low = 0;
	for (u32 i = 0; i < e820_map.count; i++) {
		const e820_entry& e = e820_map.entries[i];
		if (e.type != E820_RAM || e.addr >= 0x38000000ull)
			continue;
		u64 end = e.addr + e.size;
		low += (end > 0x38000000ull ? 0x38000000ull : end) - e.addr;
	}
	unsigned long megabytes = static_cast<unsigned long>(low >> 20);
	// The shift is the bit length of four times the megabytes, given a 32-bit unsigned long: 128
	// MB gives 513, so 10 and 1024 buckets. The OR with 1 keeps the argument nonzero, for which
	// the builtin is undefined.
	unsigned shift = 32 - __builtin_clzl(megabytes * 4 | 1);
	if (shift < 4)
		shift = 4;
	if (shift > PIDHASH_MAX_SHIFT)
		shift = PIDHASH_MAX_SHIFT;
	pidhash_shift = shift;
	unsigned entries = 1u << shift;
	printk(KERN_INFO "PID hash table entries: %d (order: %d, %zd bytes)\n", entries, shift,
		static_cast<ssize_t>(entries * sizeof(list_head*)));
	list_heads_init(pid_hash, entries);
}

void pid_map_init()
{
	init_pid_ns.pidmap[0].page = kzalloc_array<unsigned long>(4096 / sizeof(unsigned long), GFP_KERNEL);
	if (!init_pid_ns.pidmap[0].page)
		panic("Could not alloc pidmap!");
	// Number 0 is marked used, and nr_free lowered to match, because 0 stands for "no number" in
	// pid_number_in_ns.
	set_bit(0, init_pid_ns.pidmap[0].page);
	atomic_dec(&init_pid_ns.pidmap[0].nr_free);
	pid_cachep = kmem_cache_create("pid", sizeof(pid), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED, nullptr);
}
