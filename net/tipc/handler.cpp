// Deferred calls: code that holds TIPC locks, or runs in a context where
// it must not call back into its users, queues a function with an
// argument; one tasklet calls them in order with no TIPC lock held.
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/list.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>

namespace {

struct queue_item {
	list_head next_signal;
	tipc_k_signal_fn handler;
	unsigned long data;
};

spinlock_t qitem_lock;
int handler_enabled;
kmem_cache* tipc_queue_item_cache;
list_head signal_queue_head = { &signal_queue_head, &signal_queue_head };
tasklet tipc_tasklet;

// Calls queued while it runs are called in the same run.
void process_signal_queue(unsigned long) __no_lock_analysis
{
	local_bh_disable();
	spin_lock(&qitem_lock);
	while (!list_empty(&signal_queue_head)) {
		queue_item* item = list_first_entry(&signal_queue_head, &queue_item::next_signal);
		list_del(&item->next_signal);
		spin_unlock(&qitem_lock);
		item->handler(item->data);
		spin_lock(&qitem_lock);
		kmem_cache_free(tipc_queue_item_cache, item);
	}
	spin_unlock(&qitem_lock);
	local_bh_enable();
}

} // namespace

int tipc_k_signal(tipc_k_signal_fn fn, unsigned long argument)
{
	if (!handler_enabled) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Signal request ignored by handler\n");
		return -ENOPROTOOPT;
	}
	bh_guard bh;
	spin_guard g(&qitem_lock);
	auto* item = kmem_cache_alloc_obj<queue_item>(tipc_queue_item_cache, GFP_ATOMIC);
	if (!item) {
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Signal queue out of memory\n");
		return -ENOMEM;
	}
	item->handler = fn;
	item->data = argument;
	list_add_tail(&item->next_signal, &signal_queue_head);
	tasklet_schedule(&tipc_tasklet);
	return 0;
}

int tipc_handler_start()
{
	tipc_queue_item_cache = kmem_cache_create("tipc_queue_items", sizeof(queue_item), 0, SLAB_HW_ALIGN, nullptr);
	if (!tipc_queue_item_cache)
		return -ENOMEM;
	INIT_LIST_HEAD(&signal_queue_head);
	tasklet_init(&tipc_tasklet, process_signal_queue, 0);
	handler_enabled = 1;
	return 0;
}

void tipc_handler_stop()
{
	if (!handler_enabled)
		return;
	handler_enabled = 0;
	tasklet_kill(&tipc_tasklet);
	{
		bh_guard bh;
		spin_guard g(&qitem_lock);
		while (!list_empty(&signal_queue_head)) {
			queue_item* item = list_first_entry(&signal_queue_head, &queue_item::next_signal);
			list_del(&item->next_signal);
			kmem_cache_free(tipc_queue_item_cache, item);
		}
	}
	kmem_cache_destroy(tipc_queue_item_cache);
	tipc_queue_item_cache = nullptr;
}
