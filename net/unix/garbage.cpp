// The collector of in-flight unix sockets: a socket whose every file
// reference sits inside buffers queued on sockets that are themselves only
// referenced from buffers can never be received again.  The collector runs
// in the task that releases any unix socket while files are in flight,
// finds such cycles and frees the buffers that hold them together.
#include <zuvex/net/af_unix.h>
#include <zuvex/bug.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>

unsigned unix_tot_inflight;
spinlock_t unix_gc_lock;

namespace {

list_head gc_inflight_list = { &gc_inflight_list, &gc_inflight_list };
list_head gc_candidates = { &gc_candidates, &gc_candidates };
bool gc_in_progress;
waitqueue_head unix_gc_wait = { {}, { &unix_gc_wait.task_list, &unix_gc_wait.task_list } };

using scan_action = void (*)(unix_sock* u);

void dec_inflight(unix_sock* u) { atomic_dec(&u->inflight); }
void inc_inflight(unix_sock* u) { atomic_inc(&u->inflight); }
void inc_inflight_move_tail(unix_sock* u) __must_hold(unix_gc_lock)
{
	atomic_inc(&u->inflight);
	// Reachable after all: the walk must see it again.
	if (u->gc_maybe_cycle)
		list_move_tail(&u->link, &gc_candidates);
}

// Applies the action to every candidate whose file sits in x's queue; with
// a hit list, the buffers carrying one move there.
void scan_inflight(sock* x, scan_action action, skb_list* hitlist) __must_hold(unix_gc_lock)
{
	skb_list* q = &x->sk_receive_queue;
	spin_irqsave_guard g(&q->lock);
	skbuff* next;
	for (skbuff* skb = q->next; skb != reinterpret_cast<skbuff*>(q); skb = next) {
		next = skb->next;
		scm_fp_list* fp = unixcb(skb)->fp;
		if (!fp)
			continue;
		bool hit = false;
		for (int i = 0; i < fp->count; i++) {
			sock* sk = unix_get_socket(fp->fp[i]);
			if (sk && unix_sk(sk)->gc_candidate) {
				hit = true;
				action(unix_sk(sk));
			}
		}
		if (hit && hitlist) {
			__skb_unlink(skb, q);
			__skb_queue_tail(hitlist, skb);
		}
	}
}

// A listener's data sits in the queues of the connections it has not
// accepted yet.
void scan_children(sock* x, scan_action action, skb_list* hitlist) __must_hold(unix_gc_lock)
{
	if (x->sk_state != TCP_LISTEN) {
		scan_inflight(x, action, hitlist);
		return;
	}
	list_head embryos;
	INIT_LIST_HEAD(&embryos);
	{
		skb_list* q = &x->sk_receive_queue;
		spin_irqsave_guard g(&q->lock);
		for (skbuff* skb = q->next; skb != reinterpret_cast<skbuff*>(q); skb = skb->next) {
			unix_sock* u = unix_sk(skb->sk);
			// An embryo is never in flight, so its link is free.
			BUG_ON(!list_empty(&u->link));
			list_add_tail(&u->link, &embryos);
		}
	}
	while (!list_empty(&embryos)) {
		unix_sock* u = container_of(embryos.next, &unix_sock::link);
		scan_inflight(&u->sk, action, hitlist);
		list_del_init(&u->link);
	}
}

} // namespace

sock* unix_get_socket(file* f)
{
	int err;
	socket* so = sock_from_file(f, &err);
	if (!so || !so->sk || !so->ops || so->ops->family != AF_UNIX)
		return nullptr;
	return so->sk;
}

void unix_inflight(file* fp)
{
	sock* s = unix_get_socket(fp);
	if (!s)
		return;
	unix_sock* u = unix_sk(s);
	spin_guard g(&unix_gc_lock);
	if (atomic_inc_return(&u->inflight) == 1) {
		BUG_ON(!list_empty(&u->link));
		list_add_tail(&u->link, &gc_inflight_list);
	} else {
		BUG_ON(list_empty(&u->link));
	}
	unix_tot_inflight++;
}

void unix_notinflight(file* fp)
{
	sock* s = unix_get_socket(fp);
	if (!s)
		return;
	unix_sock* u = unix_sk(s);
	spin_guard g(&unix_gc_lock);
	BUG_ON(list_empty(&u->link));
	BUG_ON(atomic_read(&u->inflight) < 1);
	if (atomic_dec_and_test(&u->inflight))
		list_del_init(&u->link);
	unix_tot_inflight--;
}

void wait_for_unix_gc()
{
	wait_event(&unix_gc_wait, [] { return !__atomic_load_n(&gc_in_progress, __ATOMIC_ACQUIRE); });
}

void unix_gc()
{
	spin_guard g(&unix_gc_lock);
	// A release inside a collection (freeing its buffers) starts no second one.
	if (gc_in_progress)
		return;
	gc_in_progress = true;

	// Candidates: every reference to their file is in flight.
	list_head* pos;
	list_head* n;
	for (pos = gc_inflight_list.next, n = pos->next; pos != &gc_inflight_list; pos = n, n = pos->next) {
		unix_sock* u = container_of(pos, &unix_sock::link);
		int total_refs = file_count(u->sk.sk_socket->file);
		int inflight_refs = atomic_read(&u->inflight);
		BUG_ON(inflight_refs < 1);
		BUG_ON(total_refs < inflight_refs);
		if (total_refs == inflight_refs) {
			list_move_tail(&u->link, &gc_candidates);
			u->gc_candidate = 1;
			u->gc_maybe_cycle = 1;
		}
	}

	// Afterwards a candidate counts only references from outside the candidates.
	for (unix_sock* u : list_items(&gc_candidates, &unix_sock::link))
		scan_children(&u->sk, dec_inflight, nullptr);

	// What is still referenced from outside is reachable, and so is all
	// it holds: those get their counts back and are walked again.
	list_head not_cycle_list;
	INIT_LIST_HEAD(&not_cycle_list);
	list_head cursor;
	list_add(&cursor, &gc_candidates);
	while (cursor.next != &gc_candidates) {
		unix_sock* u = container_of(cursor.next, &unix_sock::link);
		list_move(&cursor, &u->link);
		if (atomic_read(&u->inflight) > 0) {
			list_move_tail(&u->link, &not_cycle_list);
			u->gc_maybe_cycle = 0;
			scan_children(&u->sk, inc_inflight_move_tail, nullptr);
		}
	}
	list_del(&cursor);

	// The rest is garbage.  Its counts come back first, while the
	// survivors still carry their mark: a survivor held by garbage gets
	// back what the first scan took from it.
	skb_list hitlist;
	skb_queue_head_init(&hitlist);
	for (unix_sock* u : list_items(&gc_candidates, &unix_sock::link))
		scan_children(&u->sk, inc_inflight, &hitlist);

	while (!list_empty(&not_cycle_list)) {
		unix_sock* u = container_of(not_cycle_list.next, &unix_sock::link);
		u->gc_candidate = 0;
		list_move_tail(&u->link, &gc_inflight_list);
	}

	// Freeing the buffers releases files and sockets, which calls back
	// into unix_notinflight and unix_gc.
	g.unlock();
	__skb_queue_purge(&hitlist);
	g.lock();

	BUG_ON(!list_empty(&gc_candidates));
	gc_in_progress = false;
	wake_up(&unix_gc_wait);
}

void unix_gc_hold_for_test(bool hold)
{
	spin_guard g(&unix_gc_lock);
	gc_in_progress = hold;
	if (!hold)
		wake_up(&unix_gc_wait);
}
