// Notifier chains and the two chains owned here (reboot, die).
#include <asm/irqflags.h>
#include <zuvex/errno.h>
#include <zuvex/notifier.h>
#include <zuvex/bug.h>
#include <zuvex/preempt.h>
#include <zuvex/start.h>

blocking_notifier_head reboot_notifier_chain;
atomic_notifier_head die_notifier_chain;

namespace {

// Equal priorities keep their registration order; next is set before the
// block is published so a walker sees the old or the complete new chain.
int chain_insert(notifier** nl, notifier* n, bool unique)
{
	while (*nl && (*nl)->priority >= n->priority) {
		if (unique && *nl == n)
			return 0;
		nl = &(*nl)->next;
	}
	if (unique) {
		for (notifier* p = *nl; p; p = p->next)
			if (p == n)
				return 0;
	}
	n->next = *nl;
	__atomic_store_n(nl, n, __ATOMIC_RELEASE);
	return 0;
}

// The removed block keeps its next link, so a walker on it still goes on.
int chain_remove(notifier** nl, notifier* n)
{
	while (*nl) {
		if (*nl == n) {
			__atomic_store_n(nl, n->next, __ATOMIC_RELEASE);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

int chain_call(notifier** nl, unsigned long event, void* data, int max_calls, int* calls_made)
{
	int ret = NOTIFIER_RESULT_DONE;
	notifier* nb = __atomic_load_n(nl, __ATOMIC_ACQUIRE);
	while (nb && max_calls) {
		notifier* next = __atomic_load_n(&nb->next, __ATOMIC_ACQUIRE);
		ret = nb->call(nb, event, data);
		if (calls_made)
			(*calls_made)++;
		if (ret & NOTIFIER_STOP_FLAG)
			break;
		nb = next;
		max_calls--;
	}
	return ret;
}

// Readers of an atomic chain run with preemption off, so once interrupts
// and preemption are back on after a removal no walker can still be on the
// removed block: that is the grace period on one processor.
void atomic_chain_grace_period() {}

} // namespace

int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier* n)
{
	irq_save_guard g;
	preempt_disable();
	int r = chain_insert(&nh->head, n, false);
	preempt_enable_no_resched();
	return r;
}

int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier* n)
{
	int r;
	{
		irq_save_guard g;
		r = chain_remove(&nh->head, n);
	}
	atomic_chain_grace_period();
	return r;
}

int __atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long event, void* data,
	int max_calls, int* calls_made)
{
	preempt_disable();
	int r = chain_call(&nh->head, event, data, max_calls, calls_made);
	preempt_enable();
	return r;
}

int atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long event, void* data)
{
	return __atomic_notifier_call_chain(nh, event, data, -1, nullptr);
}

namespace {

// Heads are often zero-filled (static or inside zeroed records): an empty
// wait list is linked to itself on first use.
rwsem* blocking_head_sem(blocking_notifier_head* nh)
{
	rwsem* sem = &nh->rwsem;
	if (!__atomic_load_n(&sem->wait_list.next, __ATOMIC_ACQUIRE)) {
		irq_save_guard g;
		if (!sem->wait_list.next) {
			sem->wait_list.prev = &sem->wait_list;
			__atomic_store_n(&sem->wait_list.next, &sem->wait_list, __ATOMIC_RELEASE);
		}
	}
	return sem;
}

template <typename Change>
int blocking_chain_write(blocking_notifier_head* nh, bool lock_while_booting, Change change)
{
	// While booting only the boot thread runs: no lock is needed.
	if (system_state == 0 && !lock_while_booting)
		return change();
	rwsem* sem = blocking_head_sem(nh);
	down_write(sem);
	int r = change();
	up_write(sem);
	return r;
}

} // namespace

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier* n)
{
	return blocking_chain_write(nh, false, [&] { return chain_insert(&nh->head, n, false); });
}

int blocking_notifier_chain_cond_register(blocking_notifier_head* nh, notifier* n)
{
	return blocking_chain_write(nh, true, [&] { return chain_insert(&nh->head, n, true); });
}

int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier* n)
{
	return blocking_chain_write(nh, false, [&] { return chain_remove(&nh->head, n); });
}

// An empty chain is answered without the semaphore (cheap for the many
// chains nobody listens to).
int __blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long event, void* data,
	int max_calls, int* calls_made)
{
	if (!__atomic_load_n(&nh->head, __ATOMIC_RELAXED))
		return NOTIFIER_RESULT_DONE;
	rwsem* sem = blocking_head_sem(nh);
	down_read(sem);
	int r = chain_call(&nh->head, event, data, max_calls, calls_made);
	up_read(sem);
	return r;
}

int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long event, void* data)
{
	return __blocking_notifier_call_chain(nh, event, data, -1, nullptr);
}

int raw_notifier_chain_register(raw_notifier_head* nh, notifier* n)
{
	return chain_insert(&nh->head, n, false);
}

int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier* n)
{
	return chain_remove(&nh->head, n);
}

int __raw_notifier_call_chain(raw_notifier_head* nh, unsigned long event, void* data,
	int max_calls, int* calls_made)
{
	return chain_call(&nh->head, event, data, max_calls, calls_made);
}

int raw_notifier_call_chain(raw_notifier_head* nh, unsigned long event, void* data)
{
	return __raw_notifier_call_chain(nh, event, data, -1, nullptr);
}

// While booting only the boot thread runs and nothing can walk the
// chain yet, so registration then takes no lock and waits for nobody.
void srcu_init_notifier_head(srcu_notifier_head* nh)
{
	__mutex_init(&nh->lock, "&nh->mutex");
	if (init_srcu_struct(&nh->srcu) < 0)
		BUG();
	nh->head = nullptr;
}

int srcu_notifier_chain_register(srcu_notifier_head* nh, notifier* n)
{
	if (system_state == 0)
		return chain_insert(&nh->head, n, false);
	mutex_lock(&nh->lock);
	int ret = chain_insert(&nh->head, n, false);
	mutex_unlock(&nh->lock);
	return ret;
}

int srcu_notifier_chain_unregister(srcu_notifier_head* nh, notifier* n)
{
	if (system_state == 0)
		return chain_remove(&nh->head, n);
	mutex_lock(&nh->lock);
	int ret = chain_remove(&nh->head, n);
	mutex_unlock(&nh->lock);
	// The block may be reused once no walker can still hold it.
	synchronize_srcu(&nh->srcu);
	return ret;
}

int __srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long event, void* data,
	int max_calls, int* calls_made)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = chain_call(&nh->head, event, data, max_calls, calls_made);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

int srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long event, void* data)
{
	return __srcu_notifier_call_chain(nh, event, data, -1, nullptr);
}

int register_reboot_notifier(notifier* nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_chain, nb);
}

int unregister_reboot_notifier(notifier* nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_chain, nb);
}

// No vmalloc area is mapped per address space yet, so there is nothing to
// copy into other page directories before registering.
int register_die_notifier(notifier* nb)
{
	return atomic_notifier_chain_register(&die_notifier_chain, nb);
}

int unregister_die_notifier(notifier* nb)
{
	return atomic_notifier_chain_unregister(&die_notifier_chain, nb);
}

int die_chain_notify(unsigned long event, const char* str, entry_regs* regs, long err, int trap,
	int sig)
{
	die_event_args args = { regs, str, err, trap, sig };
	return atomic_notifier_call_chain(&die_notifier_chain, event, &args);
}
