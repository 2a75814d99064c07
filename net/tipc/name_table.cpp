// The TIPC name table: 1024 chains of name sequences (one per type), each
// an array of non-overlapping sub-sequences sorted by lower bound, each
// holding three rings of publications (this node's, the own cluster's,
// all).  Lookups take the publication at a ring's position and move the
// position on, so successive lookups go round the publishers.
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/net/tipc_name_table.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/net/tipc_subscr.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Binds names to the ports that publish them and answers which port, or which set of ports, a name
// leads to. Local publishes and withdrawals take tipc_nametbl_lock for writing and pass through
// the add and remove functions, which take no lock themselves, down to the name sequence; that
// edits its rings and then reports the change to its subscriptions. A name sequence is created by
// the first publication or subscription of its type and freed when a removal leaves it with
// neither sub-sequences nor subscriptions. Lookups and the configuration dump hold the same lock
// for reading. tipc_nametbl_init must build the table before anything is added.
rwlock_t tipc_nametbl_lock;
u32 tipc_nametbl_local_publ_count;
// Nonzero while tipc_publish_reserved runs; it lets tipc_nametbl_publish_local accept types below
// TIPC_RESERVED_TYPES.
int tipc_nametbl_reserved_exempt;

namespace {

// One range of instances; the publications in it all have exactly these bounds. The zone ring
// holds each of them, the cluster ring those from the own cluster, the node ring those from this
// node, so a publication can sit in three rings at once through three separate links.
struct tipc_subseq {
	u32 lower;
	u32 upper;
	// A ring pointer is null when the ring is empty. Otherwise it names the publication the next
	// lookup takes, so the head has no meaning beyond that turn.
	tipc_publication* node_list;
	tipc_publication* cluster_list;
	tipc_publication* zone_list;
	u32 node_list_size;
	u32 cluster_list_size;
	u32 zone_list_size;
};
// Two bounds, three pointers and three counts at four bytes each make 8 + 12 + 12 = 32, so this
// holds only with 32-bit pointers.
static_assert(sizeof(tipc_subseq) == 32);

struct name_seq {
	u32 type;
	// The first first_free of alloc slots are in use. Insertion may replace the array and removal
	// shifts its entries, so a tipc_subseq pointer is good only until the next change under the
	// write lock.
	tipc_subseq* sseqs;
	u32 alloc;
	u32 first_free;
	name_seq* next;             // chain link
	list_head subscriptions;
};

name_seq** table;

// The mask works as a modulo only while the table size is a power of two. With 1024 chains, types
// 1 and 1025 both land in chain 1, so a chain walk must still compare the type.
u32 hash(u32 type) { return type & (TIPC_NAMETBL_SIZE - 1); }

name_seq* nametbl_find_seq(u32 type)
{
	// The table is null before tipc_nametbl_init and after tipc_nametbl_stop; a search then finds
	// nothing.
	if (!table)
		return nullptr;
	for (name_seq* seq = table[hash(type)]; seq; seq = seq->next)
		if (seq->type == type)
			return seq;
	return nullptr;
}

name_seq* nameseq_create(u32 type)
{
	auto* seq = kzalloc_obj<name_seq>(GFP_ATOMIC);
	auto* sseq = kzalloc_array<tipc_subseq>(1, GFP_ATOMIC);
	// Either allocation may have succeeded alone; kfree ignores null, so both are handed to it.
	if (!seq || !sseq) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Name sequence creation failed, no memory\n");
		kfree(seq);
		kfree(sseq);
		return nullptr;
	}
	seq->type = type;
	seq->sseqs = sseq;
	seq->alloc = 1;
	INIT_LIST_HEAD(&seq->subscriptions);
	seq->next = table[hash(type)];
	table[hash(type)] = seq;
	return seq;
}

// The caller makes sure that no sub-sequence and no subscription is left, since neither is
// released here.
void nameseq_free(name_seq* seq)
{
	// Walking the links rather than the entries lets the chain head and a later entry be unlinked
	// by the same assignment.
	name_seq** pp = &table[hash(seq->type)];
	while (*pp && *pp != seq)
		pp = &(*pp)->next;
	if (*pp)
		*pp = seq->next;
	kfree(seq->sseqs);
	kfree(seq);
}

// Where a sub-sequence starting at instance goes (or the one holding it).
u32 nameseq_locate_subseq(name_seq* seq, u32 instance)
{
	// Signed bounds matter: with first_free 0, high is -1 and the loop is skipped, and high may
	// also fall to -1 when instance lies below the first range.
	int low = 0, high = static_cast<int>(seq->first_free) - 1;
	while (low <= high) {
		int mid = (low + high) / 2;
		tipc_subseq* s = &seq->sseqs[mid];
		if (instance < s->lower)
			high = mid - 1;
		else if (instance > s->upper)
			low = mid + 1;
		else
			return mid;
	}
	// With ranges 0-9, 20-29 and 40-49, instance 15 goes left of the middle range, then right of
	// the first, and ends with low at 1, the slot where it would be inserted. Instance 50 gives 3,
	// which equals first_free.
	return low;
}

// The sub-sequence holding instance, or none.
tipc_subseq* nameseq_find_subseq(name_seq* seq, u32 instance)
{
	u32 i = nameseq_locate_subseq(seq, instance);
	if (i >= seq->first_free)
		return nullptr;
	tipc_subseq* s = &seq->sseqs[i];
	// The position may be a mere insertion point: in the example above, instance 15 yields the
	// range 20-29, which does not hold it.
	return instance >= s->lower && instance <= s->upper ? s : nullptr;
}

// The member pointer chooses which of a publication's three links is used, so one function serves
// the three rings.
void ring_insert(tipc_publication** ring, tipc_publication* publ, tipc_publication* tipc_publication::*next,
	u32* size)
{
	if (!*ring) {
		publ->*next = publ;
		*ring = publ;
	} else {
		// The newcomer goes right behind the head: A, B becomes A, C, B, and C is taken on the
		// turn after A.
		publ->*next = (*ring)->*next;
		(*ring)->*next = publ;
	}
	(*size)++;
}

// Unlinks publ from a ring; false when it is not there.
bool ring_remove(tipc_publication** ring, tipc_publication* publ, tipc_publication* tipc_publication::*next,
	u32* size)
{
	tipc_publication* first = *ring;
	if (!first)
		return false;
	tipc_publication* prev = first;
	// The search looks for the predecessor, as the rings are singly linked. A lone publication is
	// its own predecessor and is found at once.
	do {
		if (prev->*next == publ)
			break;
		prev = prev->*next;
	} while (prev != first);
	if (prev->*next != publ)
		return false;
	prev->*next = publ->*next;
	// The link of publ is still intact here. Pointing to itself means it was alone and the ring
	// becomes empty; otherwise the head moves on, so it never keeps naming an unlinked entry.
	if (*ring == publ)
		*ring = publ->*next == publ ? nullptr : publ->*next;
	(*size)--;
	return true;
}

tipc_publication* nameseq_insert_publ(name_seq* seq, u32 type, u32 lower, u32 upper, u32 scope, u32 node, u32 port,
	u32 key)
{
	int created_subseq = 0;
	tipc_subseq* sseq = nameseq_find_subseq(seq, lower);
	if (sseq) {
		// A range already holding lower is shared only if both bounds agree. With 20-29 present,
		// 20-29 is accepted again but 20-25 and 25-29 are refused.
		if (sseq->lower != lower || sseq->upper != upper) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Cannot publish {%u,%u,%u}, overlap error\n", type, lower, upper);
			return nullptr;
		}
	} else {
		u32 inspos = nameseq_locate_subseq(seq, lower);
		// No range holds lower, so only the next one up can collide: with 20-29 present,
		// publishing 10-20 fails as 20 >= 20, while 10-19 fits. Later ranges start higher still
		// and need no test.
		if (inspos < seq->first_free && upper >= seq->sseqs[inspos].lower) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Cannot publish {%u,%u,%u}, overlap error\n", type, lower, upper);
			return nullptr;
		}
		// Doubling comes before the shift below, which needs one free slot at the end.
		// Sub-sequences are copied by value, and the rings survive this because publications link
		// to each other and not to the array.
		if (seq->first_free == seq->alloc) {
			auto* sseqs = kzalloc_array<tipc_subseq>(seq->alloc * 2, GFP_ATOMIC);
			if (!sseqs) {
				tipc_printf(&tipc_log, KERN_WARNING "TIPC: Cannot publish {%u,%u,%u}, no memory\n", type, lower, upper);
				return nullptr;
			}
			memcpy(sseqs, seq->sseqs, seq->alloc * sizeof(tipc_subseq));
			kfree(seq->sseqs);
			seq->sseqs = sseqs;
			seq->alloc *= 2;
		}
		sseq = &seq->sseqs[inspos];
		memmove(sseq + 1, sseq, (seq->first_free - inspos) * sizeof(tipc_subseq));
		// The slot still holds a copy of the entry just shifted up; without clearing, the new
		// range would take over its rings and counts.
		memset(sseq, 0, sizeof(*sseq));
		seq->first_free++;
		sseq->lower = lower;
		sseq->upper = upper;
		created_subseq = 1;
	}
	auto* publ = kzalloc_obj<tipc_publication>(GFP_ATOMIC);
	if (!publ) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Publication creation failure, no memory\n");
		return nullptr;
	}
	publ->type = type;
	publ->lower = lower;
	publ->upper = upper;
	publ->scope = scope;
	publ->node = node;
	publ->ref = port;
	publ->key = key;
	INIT_LIST_HEAD(&publ->local_list);
	INIT_LIST_HEAD(&publ->pport_list);
	INIT_LIST_HEAD(&publ->subscr.nodesub_list);
	ring_insert(&sseq->zone_list, publ, &tipc_publication::zone_list_next, &sseq->zone_list_size);
	if (tipc_in_own_cluster(node))
		ring_insert(&sseq->cluster_list, publ, &tipc_publication::cluster_list_next, &sseq->cluster_list_size);
	if (node == tipc_own_addr)
		ring_insert(&sseq->node_list, publ, &tipc_publication::node_list_next, &sseq->node_list_size);
	// created_subseq tells the subscription whether this publication opened the range or joined
	// one that already had publishers. The safe form of the walk keeps the next link at hand
	// before the call.
	list_for_each_safe(pos, nx, &seq->subscriptions)
		tipc_subscr_report_overlap(container_of(pos, &tipc_subscription::nameseq_list), publ->lower, publ->upper, TIPC_PUBLISHED, publ->ref, publ->node,
			created_subseq);
	return publ;
}

// Unlinks the matching publication from its rings and returns it without freeing it; from then on
// it belongs to the caller.
tipc_publication* nameseq_remove_publ(name_seq* seq, u32 inst, u32 node, u32 ref, u32 key)
{
	tipc_subseq* sseq = nameseq_find_subseq(seq, inst);
	if (!sseq)
		return nullptr;
	tipc_publication* publ = sseq->zone_list;
	if (!publ)
		return nullptr;
	tipc_publication* first = publ;
	// Key and port must both match; the node is compared only when the publication carries a
	// nonzero one. Coming round to the first entry means there is no match.
	while (publ->key != key || publ->ref != ref || (publ->node && publ->node != node)) {
		publ = publ->zone_list_next;
		if (publ == first)
			return nullptr;
	}
	(void)ring_remove(&sseq->zone_list, publ, &tipc_publication::zone_list_next, &sseq->zone_list_size);
	if (tipc_in_own_cluster(node) &&
		!ring_remove(&sseq->cluster_list, publ, &tipc_publication::cluster_list_next, &sseq->cluster_list_size))
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Unable to de-list cluster publication\n{%u%u}, node=0x%x, ref=%u, key=%u)\n",
			publ->type, publ->lower, publ->node, publ->ref, publ->key);
	if (node == tipc_own_addr &&
		!ring_remove(&sseq->node_list, publ, &tipc_publication::node_list_next, &sseq->node_list_size))
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Unable to de-list node publication\n{%u%u}, node=0x%x, ref=%u, key=%u)\n",
			publ->type, publ->lower, publ->node, publ->ref, publ->key);
	int removed_subseq = 0;
	u32 lower = sseq->lower, upper = sseq->upper;
	// The zone ring holds every publication of the range, so once it is empty the range itself is
	// closed up.
	if (!sseq->zone_list) {
		u32 index = sseq - seq->sseqs;
		memmove(sseq, sseq + 1, (seq->first_free - index - 1) * sizeof(tipc_subseq));
		seq->first_free--;
		removed_subseq = 1;
	}
	(void)lower;
	(void)upper;
	// The bounds are read from publ because after the shift sseq may already describe the
	// following range.
	list_for_each_safe(pos, nx, &seq->subscriptions)
		tipc_subscr_report_overlap(container_of(pos, &tipc_subscription::nameseq_list), publ->lower, publ->upper, TIPC_WITHDRAWN, publ->ref, publ->node,
			removed_subseq);
	return publ;
}

} // namespace

// Adds a port once to a list built of chunks of PLSIZE entries. Only the head's count is kept, and
// it covers the whole chain.
void tipc_port_list_add(tipc_port_list* pl, u32 port)
{
	constexpr int chunk = PLSIZE;
	tipc_port_list* item = pl;
	int cnt = pl->count;
	for (;;) {
		int n = cnt < chunk ? cnt : chunk;
		for (int i = 0; i < n; i++)
			if (item->ports[i] == port)
				return;
		// The free slot lies in this chunk. When the total is exactly PLSIZE, the first chunk is
		// searched in full, cnt drops to 0, and the port goes into slot 0 of the next one.
		if (cnt < chunk) {
			item->ports[cnt] = port;
			pl->count++;
			return;
		}
		cnt -= chunk;
		if (!item->next) {
			item->next = kzalloc_obj<tipc_port_list>(GFP_ATOMIC);
			if (!item->next) {
				tipc_printf(&tipc_log, KERN_WARNING "TIPC: Incomplete multicast delivery, no memory\n");
				return;
			}
		}
		item = item->next;
	}
}

// Frees the chained chunks only; the head belongs to the caller.
void tipc_port_list_free(tipc_port_list* pl)
{
	for (tipc_port_list* item = pl->next; item;) {
		tipc_port_list* next = item->next;
		kfree(item);
		item = next;
	}
	pl->next = nullptr;
}

int tipc_nametbl_init()
{
	table = kzalloc_array<name_seq*>(TIPC_NAMETBL_SIZE, GFP_ATOMIC);
	if (!table)
		return -ENOMEM;
	tipc_nametbl_local_publ_count = 0;
	return 0;
}

void tipc_nametbl_stop()
{
	if (!table)
		return;
	bh_guard bh;
	write_lock_guard g(&tipc_nametbl_lock);
	for (u32 i = 0; i < TIPC_NAMETBL_SIZE; i++)
		if (table[i])
			tipc_printf(&tipc_log, KERN_ERR "TIPC: tipc_nametbl_stop(): hash chain %u is non-null\n", i);
	kfree(table);
	table = nullptr;
}

tipc_publication* tipc_nametbl_add_publication(u32 type, u32 lower, u32 upper, u32 scope, u32 node, u32 port,
	u32 key)
{
	name_seq* seq = nametbl_find_seq(type);
	if (lower > upper) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Failed to publish illegal {%u,%u,%u}\n", type, lower, upper);
		return nullptr;
	}
	if (!seq && !(seq = nameseq_create(type)))
		return nullptr;
	return nameseq_insert_publ(seq, type, lower, upper, scope, node, port, key);
}

tipc_publication* tipc_nametbl_remove_publication(u32 type, u32 lower, u32 node, u32 ref, u32 key)
{
	name_seq* seq = nametbl_find_seq(type);
	if (!seq)
		return nullptr;
	tipc_publication* publ = nameseq_remove_publ(seq, lower, node, ref, key);
	// The last range may just have gone, but waiting subscriptions keep the sequence alive so that
	// later publications can be reported to them.
	if (!seq->first_free && list_empty(&seq->subscriptions))
		nameseq_free(seq);
	return publ;
}

tipc_publication* tipc_nametbl_publish_local(u32 type, u32 lower, u32 upper, u32 scope, u32 port_ref, u32 key)
{
	if (tipc_nametbl_local_publ_count >= tipc_max_publications) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Publication failed, local publication limit reached (%u)\n",
			tipc_max_publications);
		return nullptr;
	}
	if (type < TIPC_RESERVED_TYPES && !tipc_nametbl_reserved_exempt) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Publication failed, reserved name {%u,%u,%u}\n", type, lower, upper);
		return nullptr;
	}
	bh_guard bh;
	write_lock_guard g(&tipc_nametbl_lock);
	tipc_publication* publ = tipc_nametbl_add_publication(type, lower, upper, scope, tipc_own_addr, port_ref, key);
	if (publ) {
		tipc_nametbl_local_publ_count++;
		// Publications of node scope concern no other node, so the name distributor is not told of
		// them; withdrawal makes the same test.
		if (scope != TIPC_NODE_SCOPE)
			tipc_named_publish(publ);
	}
	return publ;
}

int tipc_nametbl_withdraw_local(u32 type, u32 lower, u32 ref, u32 key)
{
	tipc_publication* publ;
	{
		bh_guard bh;
		write_lock_guard g(&tipc_nametbl_lock);
		publ = tipc_nametbl_remove_publication(type, lower, tipc_own_addr, ref, key);
		if (publ) {
			tipc_nametbl_local_publ_count--;
			if (publ->scope != TIPC_NODE_SCOPE)
				tipc_named_withdraw(publ);
			list_del_init(&publ->pport_list);
		}
	}
	if (publ) {
		// Freed only once it is out of the rings, the distributor and the port's list are done
		// with it, and the lock is dropped.
		kfree(publ);
		return 1;
	}
	tipc_printf(&tipc_log, KERN_ERR "TIPC: Unable to remove local publication\n(type=%u, lower=%u, ref=%u, key=%u)\n", type, lower,
		ref, key);
	return 0;
}

// On entry *destnode is the domain to search, on return the node of the chosen port. A result of 0
// means no port was chosen.
u32 tipc_name_lookup(u32 type, u32 instance, u32* destnode)
{
	// The domain does not include this node, so this table is not asked; *destnode stays as it
	// was, unlike on a failed search, which sets it to 0.
	if (!tipc_in_scope(*destnode, tipc_own_addr))
		return 0;
	bh_guard bh;
	read_lock_guard g(&tipc_nametbl_lock);
	name_seq* seq = nametbl_find_seq(type);
	tipc_subseq* sseq = seq ? nameseq_find_subseq(seq, instance) : nullptr;
	if (!sseq) {
		*destnode = 0;
		return 0;
	}
	tipc_publication** ring;
	tipc_publication* tipc_publication::*next;
	auto pick = [&](tipc_publication** r, tipc_publication* tipc_publication::*n) {
		ring = r;
		next = n;
	};
	// With no domain given, the nearest non-empty ring wins: this node, then the cluster, then the
	// rest. A given domain is strict, so an empty node ring is a miss even if the cluster has
	// publishers.
	if (!*destnode) {
		if (sseq->node_list)
			pick(&sseq->node_list, &tipc_publication::node_list_next);
		else if (sseq->cluster_list)
			pick(&sseq->cluster_list, &tipc_publication::cluster_list_next);
		else
			pick(&sseq->zone_list, &tipc_publication::zone_list_next);
	} else if (*destnode == tipc_own_addr) {
		pick(&sseq->node_list, &tipc_publication::node_list_next);
	} else if (*destnode == tipc_cluster_of(tipc_own_addr)) {
		pick(&sseq->cluster_list, &tipc_publication::cluster_list_next);
	} else {
		pick(&sseq->zone_list, &tipc_publication::zone_list_next);
	}
	tipc_publication* publ = *ring;
	if (!publ) {
		*destnode = 0;
		return 0;
	}
	*ring = publ->*next;
	*destnode = publ->node;
	return publ->ref;
}

// Collects this node's ports for a multicast range and returns 1 when other nodes of the cluster
// publish in it too.
int tipc_name_mc_lookup(u32 type, u32 lower, u32 upper, u32 limit, tipc_port_list* dports)
{
	int res = 0;
	bh_guard bh;
	read_lock_guard g(&tipc_nametbl_lock);
	name_seq* seq = nametbl_find_seq(type);
	if (!seq)
		return 0;
	// If no range holds lower, the search gives the next one up, which is just where the overlap
	// with lower..upper can begin.
	for (u32 i = nameseq_locate_subseq(seq, lower); i < seq->first_free; i++) {
		tipc_subseq* sseq = &seq->sseqs[i];
		if (sseq->lower > upper)
			break;
		if (tipc_publication* publ = sseq->node_list) {
			do {
				if (publ->scope <= limit)
					tipc_port_list_add(dports, publ->ref);
				publ = publ->node_list_next;
			} while (publ != sseq->node_list);
		}
		// This node's publications are all in the cluster ring as well, so differing sizes mean
		// that some publisher is elsewhere in the cluster: 3 against 2 leaves one remote.
		if (sseq->cluster_list_size != sseq->node_list_size)
			res = 1;
	}
	return res;
}

void tipc_nametbl_add_subscription(tipc_subscription* s)
{
	u32 type = s->seq.type;
	bh_guard bh;
	write_lock_guard g(&tipc_nametbl_lock);
	name_seq* seq = nametbl_find_seq(type);
	// A subscription may precede the first publication of its type, so it gets an empty sequence
	// to wait on.
	if (!seq)
		seq = nameseq_create(type);
	if (!seq) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Failed to create subscription for {%u,%u,%u}\n", s->seq.type, s->seq.lower,
			s->seq.upper);
		return;
	}
	list_add(&s->nameseq_list, &seq->subscriptions);
	for (u32 i = 0; i < seq->first_free; i++) {
		tipc_subseq* sseq = &seq->sseqs[i];
		if (!tipc_subscr_overlap(s, sseq->lower, sseq->upper))
			continue;
		tipc_publication* crs = sseq->zone_list;
		if (!crs)
			continue;
		// Only the first publication reported from each range carries the flag; the others join a
		// range that is already known to be up.
		int must_report = 1;
		do {
			tipc_subscr_report_overlap(s, sseq->lower, sseq->upper, TIPC_PUBLISHED, crs->ref, crs->node,
				must_report);
			must_report = 0;
			crs = crs->zone_list_next;
		} while (crs != sseq->zone_list);
	}
}

void tipc_nametbl_drop_subscription(tipc_subscription* s)
{
	bh_guard bh;
	write_lock_guard g(&tipc_nametbl_lock);
	name_seq* seq = nametbl_find_seq(s->seq.type);
	if (!seq)
		return;
	list_del_init(&s->nameseq_list);
	if (!seq->first_free && list_empty(&seq->subscriptions))
		nameseq_free(seq);
}

// The configuration dump ----------------------------------------------------------------

namespace {

void subseq_list(tipc_subseq* sseq, tipc_print_buf* buf, u32 depth)
{
	tipc_printf(buf, "%-10u %-10u ", sseq->lower, sseq->upper);
	tipc_publication* publ = sseq->zone_list;
	if (depth == 2 || !publ) {
		tipc_printf(buf, "\n");
		return;
	}
	for (;;) {
		// Room for 26 characters and the terminator, matching the column width printed below.
		char port_id[27];
		snprintf(port_id, sizeof(port_id), "<%u.%u.%u:%u>", tipc_zone_num(publ->node), tipc_cluster_num(publ->node),
			tipc_node_num(publ->node), publ->ref);
		tipc_printf(buf, "%-26s ", port_id);
		if (depth > 3) {
			const char* scope = "";
			if (publ->node == tipc_own_addr)
				scope = publ->scope == TIPC_NODE_SCOPE ? "node"
					: publ->scope == TIPC_CLUSTER_SCOPE ? "cluster" : "zone";
			tipc_printf(buf, "%-10u %s", publ->key, scope);
		}
		publ = publ->zone_list_next;
		if (publ == sseq->zone_list)
			break;
		// 33 blanks skip the type, lower and upper columns, each 10 wide plus a space, so further
		// ports line up under the first.
		tipc_printf(buf, "\n%33s", " ");
	}
	tipc_printf(buf, "\n");
}

void nameseq_list(name_seq* seq, tipc_print_buf* buf, u32 depth, u32 lowbound, u32 upbound)
{
	if (!seq->first_free)
		return;
	char typearea[11];
	snprintf(typearea, sizeof(typearea), "%-10u", seq->type);
	if (depth == 1) {
		tipc_printf(buf, "%s\n", typearea);
		return;
	}
	for (u32 i = 0; i < seq->first_free; i++) {
		tipc_subseq* sseq = &seq->sseqs[i];
		if (lowbound <= sseq->upper && upbound >= sseq->lower) {
			tipc_printf(buf, "%s ", typearea);
			subseq_list(sseq, buf, depth);
			// The type is shown on the first matching line only; later lines get ten blanks in its
			// place.
			snprintf(typearea, sizeof(typearea), "%10s", " ");
		}
	}
}

void nametbl_header(tipc_print_buf* buf, u32 depth)
{
	tipc_printf(buf, "Type       ");
	if (depth > 1)
		tipc_printf(buf, "Lower      Upper      ");
	if (depth > 2)
		tipc_printf(buf, "Port Identity              ");
	if (depth > 3)
		tipc_printf(buf, "Publication");
	tipc_printf(buf, "\n-----------");
	if (depth > 1)
		tipc_printf(buf, "--------------------- ");
	if (depth > 2)
		tipc_printf(buf, "-------------------------- ");
	if (depth > 3)
		tipc_printf(buf, "------------------");
	tipc_printf(buf, "\n");
}

void nametbl_list(tipc_print_buf* buf, u32 depth_info, u32 type, u32 lowbound, u32 upbound)
{
	// The top-level flag shares a word with the depth. Depth 1 lists types, 2 adds bounds, 3 adds
	// ports, and more adds keys and the scope of own publications; 0 prints nothing.
	u32 depth = depth_info & ~TIPC_NTQ_ALLTYPES;
	if (!depth || !table)
		return;
	if (depth_info & TIPC_NTQ_ALLTYPES) {
		nametbl_header(buf, depth);
		for (u32 i = 0; i < TIPC_NAMETBL_SIZE; i++)
			for (name_seq* seq = table[i]; seq; seq = seq->next)
				nameseq_list(seq, buf, depth, 0, ~0u);
		return;
	}
	if (upbound < lowbound) {
		tipc_printf(buf, "invalid name sequence specified\n");
		return;
	}
	nametbl_header(buf, depth);
	if (name_seq* seq = nametbl_find_seq(type))
		nameseq_list(seq, buf, depth, lowbound, upbound);
}

} // namespace

skbuff* tipc_nametbl_query(const void* req_tlv_area, int req_tlv_space)
{
	if (!tipc_tlv_check(req_tlv_area, req_tlv_space, TIPC_TLV_NAME_TBL_QUERY, sizeof(tipc_name_table_query)))
		return tipc_cfg_reply_error_string(TIPC_CFG_TLV_ERROR);
	constexpr u32 max_query = TIPC_TLV_ULTRA_STRING_MAX;
	skbuff* buf = tipc_cfg_reply_alloc(tlv_space(max_query));
	if (!buf)
		return nullptr;
	// The text is printed straight into the buffer's tail behind space left for the descriptor;
	// skb_put claims it afterwards, when the length is known.
	auto* rep_tlv = reinterpret_cast<tipc_tlv_desc*>(skb_tail_pointer(buf));
	tipc_print_buf b;
	tipc_printbuf_init(&b, reinterpret_cast<char*>(rep_tlv + 1), max_query);
	tipc_name_table_query q;
	memcpy(&q, static_cast<const char*>(req_tlv_area) + sizeof(tipc_tlv_desc), sizeof(q));
	{
		bh_guard bh;
		read_lock_guard g(&tipc_nametbl_lock);
		nametbl_list(&b, ntohl(q.depth), ntohl(q.type), ntohl(q.lowbound), ntohl(q.upbound));
	}
	int str_len = tipc_printbuf_validate(&b);
	rep_tlv->tlv_type = htons(TIPC_TLV_ULTRA_STRING);
	rep_tlv->tlv_len = htons(static_cast<u16>(tlv_length(str_len)));
	skb_put(buf, tlv_space(str_len));
	return buf;
}

int tipc_publish_reserved(u32 ref, unsigned scope, const tipc_name_seq* seq)
{
	// A count rather than a flag lets overlapping calls end in any order without cutting short
	// each other's exemption.
	tipc_nametbl_reserved_exempt++;
	int res = tipc_publish(ref, scope, seq);
	tipc_nametbl_reserved_exempt--;
	return res;
}
