// Reassembly queues independent of the protocol: hash, LRU, memory account,
// life cycle and the periodic change of the hash seed.
#include <zuvex/net/inet_frag.h>
#include <zuvex/bug.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/mmzone.h>
#include <zuvex/random.h>
#include <zuvex/slab.h>

namespace {

// Finds or creates reassembly queues in a seeded hash, charges their memory to an inet_frags_net
// and frees them by reference count. A new queue leaves inet_frag_find with one reference each for
// the hash, the armed timer and the caller; inet_frag_kill gives back the first two, and whoever
// drops the last one calls inet_frag_destroy. f->lock guards the hash, the LRU list and nqueues,
// while mem is atomic. A second timer redraws the seed at intervals.
void inet_frag_secret_timer(unsigned long data)
{
	auto* f = reinterpret_cast<inet_frags*>(data);
	unsigned long now = jiffies;
	inet_frag_secret_rebuild(f);
	mod_timer(&f->secret_timer, now + *f->secret_interval);
}

// The memory of a buffer held by a queue.
void frag_kfree_skb(inet_frags_net* nf, inet_frags* f, skbuff* skb, int* work)
{
	if (work)
		*work -= skb->footprint;
	atomic_sub(skb->footprint, &nf->mem);
	if (f->skb_free)
		f->skb_free(skb);
	kfree_skb(skb);
}

} // namespace

// A queue moved to a later bucket is met again there, but its hash now names that bucket, so it
// stays.
void inet_frag_secret_rebuild(inet_frags* f)
{
	write_lock_guard g(&f->lock);
	get_random_bytes(&f->rnd, sizeof(f->rnd));
	for (list_head& bucket : f->hash) {
		list_head* p = bucket.next;
		while (p != &bucket) {
			// Read before the move, because list_add rewrites the links of q.
			list_head* next = p->next;
			auto* q = list_entry(p, &inet_frag_queue::hash_link);
			unsigned h = f->hashfn(q);
			if (&f->hash[h] != &bucket) {
				list_del(&q->hash_link);
				list_add(&q->hash_link, &f->hash[h]);
			}
			p = next;
		}
	}
}

void inet_frags_init(inet_frags* f)
{
	for (list_head& b : f->hash)
		INIT_LIST_HEAD(&b);
	unsigned long j = jiffies;
	// A starting seed from memory size and clock, used until the first rebuild draws random bytes.
	f->rnd = static_cast<u32>((num_physpages ^ (num_physpages >> 7)) ^ (j ^ (j >> 6)));
	setup_timer(&f->secret_timer, inet_frag_secret_timer, reinterpret_cast<unsigned long>(f));
	f->secret_timer.expires = jiffies + *f->secret_interval;
	add_timer(&f->secret_timer);
}

void inet_frags_fini(inet_frags* f) { del_timer(&f->secret_timer); }

void inet_frags_init_net(inet_frags_net* nf)
{
	nf->nqueues = 0;
	atomic_set(&nf->mem, 0);
	INIT_LIST_HEAD(&nf->lru_list);
}

void inet_frags_exit_net(inet_frags_net* nf, inet_frags* f)
{
	// With a low mark of 0 the evictor runs until mem is down to 0 or the LRU list is empty.
	nf->low_thresh = 0;
	bh_guard bh;
	inet_frag_evictor(nf, f);
}

void inet_frag_kill(inet_frag_queue* q, inet_frags* f)
{
	// A timer stopped while pending will not run, so its reference is dropped here.
	if (del_timer(&q->timer))
		atomic_dec(&q->refcnt);
	// The flag marks a queue already unlinked; a second call must not unlink or count it again.
	if (!(q->last_in & INET_FRAG_COMPLETE)) {
		{
			write_lock_guard g(&f->lock);
			list_del(&q->hash_link);
			list_del(&q->lru_list);
			q->net->nqueues--;
		}
		atomic_dec(&q->refcnt);
		q->last_in |= INET_FRAG_COMPLETE;
	}
}

void inet_frag_destroy(inet_frag_queue* q, inet_frags* f, int* work)
{
	WARN_ON(!(q->last_in & INET_FRAG_COMPLETE));
	WARN_ON(del_timer(&q->timer) != 0);
	inet_frags_net* nf = q->net;
	skbuff* fp = q->fragments;
	while (fp) {
		skbuff* next = fp->next;
		frag_kfree_skb(nf, f, fp, work);
		fp = next;
	}
	if (work)
		*work -= f->qsize;
	atomic_sub(f->qsize, &nf->mem);
	if (f->destructor)
		f->destructor(q);
	kfree(q);
}

int inet_frag_evictor(inet_frags_net* nf, inet_frags* f)
{
	int evicted = 0;
	// Bytes above the low mark: mem 300 with low_thresh 200 gives 100. Only queues destroyed here
	// reduce it; one that somebody else still holds is just unlinked.
	int work = atomic_read(&nf->mem) - nf->low_thresh;
	while (work > 0) {
		inet_frag_queue* q;
		{
			read_lock_guard g(&f->lock);
			if (list_empty(&nf->lru_list))
				break;
			q = list_first_entry(&nf->lru_list, &inet_frag_queue::lru_list);
			// Keeps q alive between the release of f->lock and the last use below.
			atomic_inc(&q->refcnt);
		}
		{
			spin_guard g(&q->lock);
			if (!(q->last_in & INET_FRAG_COMPLETE))
				inet_frag_kill(q, f);
		}
		if (atomic_dec_and_test(&q->refcnt))
			inet_frag_destroy(q, f, &work);
		evicted++;
	}
	return evicted;
}

// Entered with f->lock held for reading and returns with it released on every path; null means the
// allocation failed.
inet_frag_queue* inet_frag_find(inet_frags_net* nf, inet_frags* f, void* key, unsigned hash)
{
	for (list_head* p = f->hash[hash].next; p != &f->hash[hash]; p = p->next) {
		auto* q = list_entry(p, &inet_frag_queue::hash_link);
		if (q->net == nf && f->match(q, key)) {
			atomic_inc(&q->refcnt);
			read_unlock(&f->lock);
			return q;
		}
	}
	read_unlock(&f->lock);

	auto* q = static_cast<inet_frag_queue*>(kzalloc(f->qsize, GFP_ATOMIC));
	if (!q)
		return nullptr;
	f->constructor(q, key);
	atomic_add(f->qsize, &nf->mem);
	setup_timer(&q->timer, f->frag_expire, reinterpret_cast<unsigned long>(q));
	spin_lock_init(&q->lock);
	atomic_set(&q->refcnt, 1);
	q->net = nf;

	write_lock_guard g(&f->lock);
	// Hashed anew under the write lock, since a rebuild may have changed the seed after the caller
	// computed its hash.
	unsigned h = f->hashfn(q);
	// mod_timer returns 0 for a timer that was idle, so the newly armed timer gets its reference.
	if (!mod_timer(&q->timer, jiffies + nf->timeout))
		atomic_inc(&q->refcnt);
	atomic_inc(&q->refcnt);
	list_add(&q->hash_link, &f->hash[h]);
	list_add_tail(&q->lru_list, &nf->lru_list);
	nf->nqueues++;
	return q;
}
