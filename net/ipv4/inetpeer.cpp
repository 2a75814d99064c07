// The inet peer store.
#include <zuvex/net/inetpeer.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/net/core.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/jiffies.h>
#include <zuvex/mmzone.h>
#include <zuvex/panic.h>
#include <zuvex/random.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <zuvex/time.h>
#include <zuvex/timer.h>

int inet_peer_threshold = 65536 + 128;
int inet_peer_minttl = 120000;
int inet_peer_maxttl = 600000;
int inet_peer_gc_mintime = 10000;
int inet_peer_gc_maxtime = 120000;

namespace {

constexpr int PEER_MAXDEPTH = 40;

inet_peer peer_fake_node = { &peer_fake_node, &peer_fake_node, 0, 0, 0, {}, 0, { 0 }, { 0 }, 0, 0 };
inet_peer* const peer_avl_empty = &peer_fake_node;
inet_peer* peer_root = peer_avl_empty;
int peer_total;
list_head unused_peers = { &unused_peers, &unused_peers };
kmem_cache* peer_cachep;
wheel_timer peer_periodic_timer;
bool peer_ready;

int node_height(const inet_peer* p) { return p->height; }

void ensure_ready()
{
	if (peer_ready)
		return;
	peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, SLAB_HW_ALIGN | SLAB_PANIC_IF_FAILED,
		nullptr);
	peer_ready = true;
}

void unlink_from_unused(inet_peer* p)
{
	bh_guard bh;
	if (!list_empty(&p->unused_link))
		list_del_init(&p->unused_link);
}

// Looks addr up, recording the slots of the path: stack[i] is the link
// to the i-th node; when not found stack[depth] is the empty slot.
inet_peer* lookup(u32 addr, inet_peer*** stack, int* depth)
{
	*depth = 0;
	inet_peer** v = &peer_root;
	while (*v != peer_avl_empty) {
		BUG_ON(*depth >= PEER_MAXDEPTH);
		stack[(*depth)++] = v;
		if (addr == (*v)->addr)
			return *v;
		v = addr < (*v)->addr ? &(*v)->left : &(*v)->right;
	}
	stack[*depth] = v;
	return nullptr;
}

// One rebalancing step of a node whose Heavy side is two deeper than its
// other side; the mirror case swaps the two members.
template <inet_peer* inet_peer::*Heavy, inet_peer* inet_peer::*Light>
void peer_avl_rotate(inet_peer** nodep, int heavy_height)
{
	inet_peer* node = *nodep;
	inet_peer* h = node->*Heavy;
	inet_peer* outer = h->*Heavy;
	inet_peer* inner = h->*Light;
	int inner_height = node_height(inner);
	if (inner_height <= node_height(outer)) {
		node->*Heavy = inner;
		node->height = inner_height + 1;
		h->*Light = node;
		h->height = node->height + 1;
		*nodep = h;
	} else {
		node->*Heavy = inner->*Light;
		node->height = heavy_height - 1;
		h->*Light = inner->*Heavy;
		h->height = heavy_height - 1;
		inner->*Heavy = h;
		inner->*Light = node;
		inner->height = heavy_height;
		*nodep = inner;
	}
}

void peer_avl_rebalance(inet_peer*** stack, int depth)
{
	while (depth > 0) {
		inet_peer** nodep = stack[--depth];
		inet_peer* node = *nodep;
		int lh = node_height(node->left), rh = node_height(node->right);
		if (lh > rh + 1)
			peer_avl_rotate<&inet_peer::left, &inet_peer::right>(nodep, lh);
		else if (rh > lh + 1)
			peer_avl_rotate<&inet_peer::right, &inet_peer::left>(nodep, rh);
		else
			node->height = (lh > rh ? lh : rh) + 1;
	}
}

void unlink_from_pool(inet_peer* p)
{
	bool do_free = false;
	{
		bh_guard bh;
		if (atomic_read(&p->refs) == 1) {
			inet_peer** stack[PEER_MAXDEPTH + 1];
			int depth;
			if (lookup(p->addr, stack, &depth) != p)
				panic("inet_peer: the record to unlink is not in the tree\n");
			int d = depth;
			inet_peer** delp = stack[d - 1];
			if (p->left == peer_avl_empty) {
				*delp = p->right;
				depth = d - 1;
			} else {
				// The rightmost node of the left subtree takes p's place.
				inet_peer** t = &p->left;
				int k = d;
				while ((*t)->right != peer_avl_empty) {
					stack[k++] = t;
					t = &(*t)->right;
				}
				inet_peer* m = *t;
				*t = m->left;
				m->left = p->left;
				m->right = p->right;
				m->height = p->height;
				*delp = m;
				if (k > d)
					stack[d] = &m->left;
				depth = k;
			}
			peer_avl_rebalance(stack, depth);
			peer_total--;
			do_free = true;
		}
	}
	if (do_free)
		kmem_cache_free(peer_cachep, p);
	else
		inet_peer_release(p);
}

void peer_check_expire(unsigned long)
{
	(void)inet_peer_cleanup_run();
}

} // namespace

int inet_peer_total() { return peer_total; }

int inet_peer_tree_height() { return peer_root->height; }

int inet_peer_prune_once(int ttl)
{
	inet_peer* p;
	{
		bh_guard bh;
		if (list_empty(&unused_peers))
			return -1;
		p = container_of(unused_peers.next, &inet_peer::unused_link);
		if (jiffies - p->released_at < static_cast<unsigned long>(ttl))
			return -1;
		list_del_init(&p->unused_link);
		atomic_inc(&p->refs);
	}
	unlink_from_pool(p);
	return 0;
}

unsigned long inet_peer_cleanup_run()
{
	unsigned long now = jiffies;
	int total = peer_total;
	int ttl;
	if (total >= inet_peer_threshold)
		ttl = inet_peer_minttl;
	else
		ttl = inet_peer_maxttl - (inet_peer_maxttl - inet_peer_minttl) / 1000 * total / inet_peer_threshold * 1000;
	while (!inet_peer_prune_once(ttl))
		if (jiffies != now)
			break;
	total = peer_total;
	unsigned long next;
	if (total >= inet_peer_threshold)
		next = inet_peer_gc_mintime;
	else
		next = inet_peer_gc_maxtime -
		       (inet_peer_gc_maxtime - inet_peer_gc_mintime) / 1000 * total / inet_peer_threshold * 1000;
	if (peer_periodic_timer.function)
		(void)mod_timer(&peer_periodic_timer, jiffies + next);
	return next;
}

inet_peer* inet_peer_find(u32 addr, int create)
{
	ensure_ready();
	inet_peer** stack[PEER_MAXDEPTH + 1];
	int depth;
	inet_peer* p;
	{
		bh_guard bh;
		p = lookup(addr, stack, &depth);
		if (p)
			atomic_inc(&p->refs);
	}
	if (p) {
		unlink_from_unused(p);
		return p;
	}
	if (!create)
		return nullptr;
	auto* n = static_cast<inet_peer*>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC));
	if (!n)
		return nullptr;
	n->addr = addr;
	atomic_set(&n->refs, 1);
	atomic_set(&n->frag_count, 0);
	n->ip_id = secure_ipv4_ident(addr) & 0xffff;
	n->last_tcp_ts = 0;
	n->last_tcp_ts_time = 0;
	n->released_at = 0;
	{
		bh_guard bh;
		p = lookup(addr, stack, &depth);
		if (p) {
			atomic_inc(&p->refs);
		} else {
			n->left = n->right = peer_avl_empty;
			n->height = 1;
			*stack[depth] = n;
			peer_avl_rebalance(stack, depth);
			INIT_LIST_HEAD(&n->unused_link);
			peer_total++;
		}
	}
	if (p) {
		unlink_from_unused(p);
		kmem_cache_free(peer_cachep, n);
		return p;
	}
	if (peer_total >= inet_peer_threshold)
		(void)inet_peer_prune_once(0);
	return n;
}

void inet_peer_release(inet_peer* p)
{
	bh_guard bh;
	if (atomic_dec_and_test(&p->refs)) {
		list_add_tail(&p->unused_link, &unused_peers);
		p->released_at = jiffies;
	}
}

u16 inet_peer_next_id(inet_peer* p, int more)
{
	bh_guard bh;
	u16 id = p->ip_id;
	p->ip_id += 1 + more;
	return id;
}

void inet_peer_init()
{
	ensure_ready();
	if (num_physpages <= 2048)
		inet_peer_threshold >>= 4;
	else if (num_physpages <= 4096)
		inet_peer_threshold >>= 2;
	else if (num_physpages <= 8192)
		inet_peer_threshold >>= 1;
	setup_timer(&peer_periodic_timer, peer_check_expire, 0);
	peer_periodic_timer.expires = jiffies + random32() % inet_peer_gc_maxtime + inet_peer_gc_maxtime;
	add_timer(&peer_periodic_timer);
}
