// Reference counts and klists: lists whose nodes stay valid for an
// iterator standing on them while they are deleted.
#include <zuvex/bug.h>
#include <zuvex/klist.h>
#include <zuvex/list.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>

void kref_init(kref* k) { atomic_set(&k->refcount, 1); }
void kref_set(kref* k, int n) { atomic_set(&k->refcount, n); }

void kref_get(kref* k)
{
	WARN_ON(!atomic_read(&k->refcount));
	atomic_inc(&k->refcount);
}

int kref_put(kref* k, void (*release)(kref*))
{
	WARN_ON(release == nullptr);
	WARN_ON(reinterpret_cast<void*>(release) == reinterpret_cast<void*>(&kfree));
	if (atomic_dec_and_test(&k->refcount)) {
		release(k);
		return 1;
	}
	return 0;
}

int _atomic_dec_and_lock(atomic_t* counter, spinlock_t* lock) __no_lock_analysis
{
	spin_lock(lock);
	if (atomic_dec_and_test(counter))
		return 1;
	spin_unlock(lock);
	return 0;
}

namespace {

constexpr unsigned long KNODE_DEAD = 1;

klist* knode_klist(klist_node* n)
{
	return reinterpret_cast<klist*>(reinterpret_cast<unsigned long>(n->n_klist) & ~KNODE_DEAD);
}
bool knode_dead(klist_node* n) { return reinterpret_cast<unsigned long>(n->n_klist) & KNODE_DEAD; }
void knode_set_klist(klist_node* n, klist* k)
{
	n->n_klist = k;
	WARN_ON(knode_dead(n));
}
void knode_kill(klist_node* n)
{
	WARN_ON(knode_dead(n));
	n->n_klist = reinterpret_cast<void*>(reinterpret_cast<unsigned long>(n->n_klist) | KNODE_DEAD);
}

struct klist_remove_waiter {
	list_head list;
	klist_node* node;
	task_struct* process;
	int woken;
};
list_head klist_remove_waiters = { &klist_remove_waiters, &klist_remove_waiters };
spinlock_t klist_remove_lock;

void klist_node_setup(klist* k, klist_node* n)
{
	INIT_LIST_HEAD(&n->n_node);
	kref_init(&n->n_ref);
	knode_set_klist(n, k);
	if (k->get)
		k->get(n);
}

void klist_node_release(kref* kr)
{
	klist_node* n = container_of(kr, &klist_node::n_ref);
	WARN_ON(!knode_dead(n));
	list_del(&n->n_node);
	spin_lock(&klist_remove_lock);
	list_for_each_safe(p, nx, &klist_remove_waiters) {
		auto* w = list_entry(p, &klist_remove_waiter::list);
		if (w->node != n)
			continue;
		list_del(&w->list);
		w->woken = 1;
		wake_up_process(w->process);
	}
	spin_unlock(&klist_remove_lock);
	knode_set_klist(n, nullptr);
}

int klist_dec_and_del(klist_node* n) { return kref_put(&n->n_ref, klist_node_release); }

void klist_node_put(klist_node* n, bool kill)
{
	klist* k = knode_klist(n);
	void (*put)(klist_node*) = k->put;
	spin_lock(&k->k_lock);
	if (kill)
		knode_kill(n);
	if (!klist_dec_and_del(n))
		put = nullptr;
	spin_unlock(&k->k_lock);
	if (put)
		put(n);
}

klist_node* to_klist_node(list_head* p) { return list_entry(p, &klist_node::n_node); }

} // namespace

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*))
{
	INIT_LIST_HEAD(unshared_addr(k->k_list));
	spin_lock_init(&k->k_lock);
	k->get = get;
	k->put = put;
}

void klist_add_head(klist_node* n, klist* k)
{
	klist_node_setup(k, n);
	spin_lock(&k->k_lock);
	list_add(&n->n_node, &k->k_list);
	spin_unlock(&k->k_lock);
}

void klist_add_tail(klist_node* n, klist* k)
{
	klist_node_setup(k, n);
	spin_lock(&k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
	spin_unlock(&k->k_lock);
}

void klist_add_after(klist_node* n, klist_node* pos)
{
	klist* k = knode_klist(pos);
	klist_node_setup(k, n);
	spin_lock(&k->k_lock);
	list_add(&n->n_node, &pos->n_node);
	spin_unlock(&k->k_lock);
}

void klist_add_before(klist_node* n, klist_node* pos)
{
	klist* k = knode_klist(pos);
	klist_node_setup(k, n);
	spin_lock(&k->k_lock);
	list_add_tail(&n->n_node, &pos->n_node);
	spin_unlock(&k->k_lock);
}

void klist_del(klist_node* n) { klist_node_put(n, true); }

void klist_remove(klist_node* n)
{
	klist_remove_waiter w;
	w.node = n;
	w.process = current;
	w.woken = 0;
	spin_lock(&klist_remove_lock);
	list_add(&w.list, &klist_remove_waiters);
	spin_unlock(&klist_remove_lock);
	klist_del(n);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (w.woken)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

int klist_node_attached(klist_node* n) { return n->n_klist != nullptr; }

void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n)
{
	i->i_klist = k;
	i->i_cur = n;
	if (n)
		kref_get(&n->n_ref);
}

void klist_iter_init(klist* k, klist_iter* i) { klist_iter_init_node(k, i, nullptr); }

void klist_iter_exit(klist_iter* i)
{
	if (i->i_cur) {
		klist_node_put(i->i_cur, false);
		i->i_cur = nullptr;
	}
}

klist_node* klist_next(klist_iter* i)
{
	klist* k = i->i_klist;
	void (*put)(klist_node*) = k->put;
	klist_node* last = i->i_cur;
	klist_node* next;
	spin_lock(&k->k_lock);
	if (last) {
		next = to_klist_node(last->n_node.next);
		if (!klist_dec_and_del(last))
			put = nullptr;
	} else {
		next = to_klist_node(k->k_list.next);
	}
	i->i_cur = nullptr;
	while (&next->n_node != &k->k_list) {
		if (!knode_dead(next)) {
			kref_get(&next->n_ref);
			i->i_cur = next;
			break;
		}
		next = to_klist_node(next->n_node.next);
	}
	spin_unlock(&k->k_lock);
	if (put && last)
		put(last);
	return i->i_cur;
}
