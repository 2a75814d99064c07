// The flow cache: 1024 chains of entries keyed by the whole flow key,
// family and direction, each holding a reference on its resolved object;
// stale generations resolve again, the seed changes every ten minutes,
// and the cache shrinks to two entries a chain above 4096 entries.
#include <zuvex/net/flow_cache.h>
#include <zuvex/err.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/jhash.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/random.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timer.h>

// Answers flow lookups from memory and calls the supplied resolver when it has no current answer.
// An entry is current while its genid equals this counter, so changing the counter outdates all
// entries without touching them. flow_cache_flush then drops the object references that outdated
// entries still hold. Lookups and flushes work on the chains with soft interrupts off.
atomic_t flow_cache_genid;

namespace {

struct flow_cache_entry {
	flow_cache_entry* next;
	u16 family;
	u8 dir;
	u32 genid;
	flowi key;
	void* object;
	// The counter to adjust for object; used only while object is not null.
	atomic_t* object_ref;
};

constexpr unsigned FLOW_HASH_SHIFT = 10, FLOW_HASH_SIZE = 1u << FLOW_HASH_SHIFT;
constexpr unsigned FLOW_LOW_WATER = 2 * FLOW_HASH_SIZE, FLOW_HIGH_WATER = 4 * FLOW_HASH_SIZE;
constexpr unsigned long FLOW_HASH_RND_PERIOD = 10 * 60 * 1000;
constexpr unsigned FLOW_KEY_WORDS = sizeof(flowi) / sizeof(u32);
static_assert(sizeof(flowi) % sizeof(u32) == 0);

kmem_cache* flow_cachep;
flow_cache_entry** flow_table;
u32 flow_hash_rnd;
bool flow_hash_rnd_recalc = true;
unsigned flow_count;
wheel_timer flow_hash_rnd_timer;
mutex flow_flush_sem;

// Does not unlink the entry; the caller must have detached it from its chain.
void flow_entry_kill(flow_cache_entry* fle)
{
	if (fle->object)
		atomic_dec(fle->object_ref);
	kmem_cache_free(flow_cachep, fle);
	flow_count--;
}

// Keeps at most `keep` entries at the head of every chain.
void flow_cache_shrink(unsigned keep)
{
	for (unsigned i = 0; i < FLOW_HASH_SIZE; i++) {
		flow_cache_entry** tail = &flow_table[i];
		for (unsigned k = 0; k < keep && *tail; k++)
			tail = &(*tail)->next;
		flow_cache_entry* fle = *tail;
		*tail = nullptr;
		while (fle) {
			flow_cache_entry* next = fle->next;
			flow_entry_kill(fle);
			fle = next;
		}
	}
}

// All entries are dropped because their buckets were computed with the old seed and would no
// longer be found.
void flow_new_hash_rnd()
{
	get_random_bytes(&flow_hash_rnd, sizeof(flow_hash_rnd));
	flow_hash_rnd_recalc = false;
	flow_cache_shrink(0);
}

unsigned flow_hash_code(const flowi* key)
{
	u32 words[FLOW_KEY_WORDS];
	memcpy(words, key, sizeof(words));
	return jhash2(words, FLOW_KEY_WORDS, flow_hash_rnd) & (FLOW_HASH_SIZE - 1);
}

// Compares raw bytes, as the hash does, so callers must clear the whole key, unused fields
// included, before filling it.
bool flow_key_equal(const flowi* a, const flowi* b) { return memcmp(a, b, sizeof(*a)) == 0; }

// Only raises a flag; the next lookup changes the seed and empties the table.
void flow_cache_random_timer(unsigned long)
{
	flow_hash_rnd_recalc = true;
	mod_timer(&flow_hash_rnd_timer, jiffies + FLOW_HASH_RND_PERIOD);
}

// Outdated entries stay in their chains without an object and keep their old genid, so the next
// lookup for the key resolves again and reuses them.
void flow_cache_flush_step()
{
	u32 genid = static_cast<u32>(atomic_read(&flow_cache_genid));
	for (unsigned i = 0; i < FLOW_HASH_SIZE; i++) {
		for (flow_cache_entry* fle = flow_table[i]; fle; fle = fle->next) {
			if (fle->genid == genid || !fle->object)
				continue;
			fle->object = nullptr;
			atomic_dec(fle->object_ref);
		}
	}
}

} // namespace

// A current entry may hold a null object, which is a remembered empty answer and is returned as
// null. Resolver errors come back as error pointers and are not stored.
void* flow_cache_lookup(net_namespace* net, const flowi* key, u16 family, u8 dir, flow_resolve_t resolver)
{
	flow_cache_entry* fle = nullptr;
	bh_guard bh;
	if (flow_table) {
		if (flow_hash_rnd_recalc)
			flow_new_hash_rnd();
		unsigned hash = flow_hash_code(key);
		flow_cache_entry** head = &flow_table[hash];
		for (flow_cache_entry* f = *head; f; f = f->next) {
			if (f->family == family && f->dir == dir && flow_key_equal(&f->key, key)) {
				if (f->genid == static_cast<u32>(atomic_read(&flow_cache_genid))) {
					void* ret = f->object;
					if (ret)
						atomic_inc(f->object_ref);
					return ret;
				}
				fle = f;
				break;
			}
		}
		if (!fle) {
			// Trimming may free entries of this chain too, but head points at the table slot and
			// stays valid.
			if (flow_count > FLOW_HIGH_WATER)
				flow_cache_shrink(FLOW_LOW_WATER / FLOW_HASH_SIZE);
			fle = static_cast<flow_cache_entry*>(kmem_cache_alloc(flow_cachep, GFP_ATOMIC));
			// Without memory for an entry the lookup still resolves, just uncached.
			if (fle) {
				fle->next = *head;
				fle->family = family;
				fle->dir = dir;
				memcpy(&fle->key, key, sizeof(*key));
				fle->object = nullptr;
				fle->object_ref = nullptr;
				// One behind the current generation, 6 when it is 7, so the entry stays outdated
				// if the resolver fails.
				fle->genid = static_cast<u32>(atomic_read(&flow_cache_genid)) - 1;
				*head = fle;
				flow_count++;
			}
		}
	}
	void* obj = nullptr;
	atomic_t* obj_ref = nullptr;
	int err = resolver(net, key, family, dir, &obj, &obj_ref);
	if (fle && !err) {
		fle->genid = static_cast<u32>(atomic_read(&flow_cache_genid));
		if (fle->object)
			atomic_dec(fle->object_ref);
		fle->object = obj;
		fle->object_ref = obj_ref;
		// This reference is the cache's own, given back when the entry is replaced, flushed or
		// killed.
		if (obj)
			atomic_inc(fle->object_ref);
	}
	if (err)
		return ERR_PTR<void>(err);
	return obj;
}

void flow_cache_flush()
{
	mutex_guard g(&flow_flush_sem);
	// One processor: the flush step runs here, soft interrupts off.
	bh_guard bh;
	flow_cache_flush_step();
}

unsigned flow_cache_count() { return flow_count; }
void flow_cache_renew_seed_for_test() { flow_hash_rnd_recalc = true; }

namespace {

int __init flow_cache_init()
{
	flow_cachep = kmem_cache_create("flow_cache", sizeof(flow_cache_entry), 0, SLAB_PANIC_IF_FAILED, nullptr);
	// Zeroed memory makes every chain empty. With 8-byte pointers the 1024 slots take exactly 4096
	// bytes.
	flow_table = reinterpret_cast<flow_cache_entry**>(get_zeroed_page(GFP_KERNEL));
	if (!flow_table)
		panic("NET: failed to allocate flow cache order %lu\n", 0ul);
	static_assert(FLOW_HASH_SIZE * sizeof(flow_cache_entry*) <= 4096);
	mutex_init(&flow_flush_sem);
	setup_timer(&flow_hash_rnd_timer, flow_cache_random_timer, 0);
	flow_hash_rnd_timer.expires = jiffies + FLOW_HASH_RND_PERIOD;
	add_timer(&flow_hash_rnd_timer);
	return 0;
}

} // namespace

core_initcall(flow_cache_init);
