// The network namespace: the one initial namespace and the per-namespace
// operations, run for it at registration.
#include <zuvex/net/net_namespace.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/bug.h>
#include <zuvex/idr.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/printk.h>
#include <zuvex/proc.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>

net_namespace init_net;

namespace {

// Built statically as unlocked (count 1) with an empty wait list pointing at itself, so it is
// usable before any initcall has run. It is held while the init and exit hooks run, so a hook must
// not register or unregister other operations.
mutex net_mutex = { {1}, {}, { &net_mutex.wait_list, &net_mutex.wait_list } };
list_head net_namespace_list = { &net_namespace_list, &net_namespace_list };

// Clone flag asking for a new network namespace.
constexpr unsigned long CLONE_NEWNET_FLAG = 0x40000000;

// Slot ids of the generic array.
ida net_generic_ids;
// The first device registration: devices are set up after the subsystems.
pernet_operations* first_device;

// Allocates the header and len pointer slots in one zeroed block, so an unassigned slot reads as
// null. Returns null if memory is short.
net_generic* net_generic_alloc(u32 len)
{
	auto* ng = static_cast<net_generic*>(kzalloc(sizeof(net_generic) + len * sizeof(void*), GFP_KERNEL));
	if (ng)
		ng->len = len;
	return ng;
}

void net_generic_free_rcu(rcu_head* h) { kfree(container_of(h, &net_generic::rcu)); }

int __init net_ns_init()
{
	printk(KERN_INFO "net_namespace: %zd bytes\n", static_cast<ssize_t>(sizeof(net_namespace)));
	ida_init(&net_generic_ids);
	net_generic* ng = net_generic_alloc(NET_GENERIC_INITIAL_SLOTS);
	if (!ng)
		panic("Could not allocate generic netns");
	// The array is published after it has been filled in, so a reader that sees the pointer also
	// sees a valid len.
	rcu_assign_pointer(init_net.gen, ng);
	mutex_guard g(&net_mutex);
	atomic_set(&init_net.count, 1);
	// Listening sockets may come before the core tunables are registered.
	init_net.core.sysctl_somaxconn = 128;
	list_add_tail(&init_net.list, &net_namespace_list);
	init_nsproxy.net_ns = &init_net;
	return 0;
}

} // namespace

// Pure initcalls come before the core initcalls, so init_net has its slot array and its count
// before other subsystems register operations for it.
pure_initcall(net_ns_init);

namespace {

int pernet_register(pernet_operations* ops, bool device)
{
	// The hook runs at once, for init_net. A missing hook counts as success, and an error is
	// returned with nothing recorded.
	int err = ops->init ? ops->init(&init_net) : 0;
	if (!err && device && !first_device)
		first_device = ops;
	return err;
}

void pernet_unregister(pernet_operations* ops)
{
	if (first_device == ops)
		first_device = nullptr;
	if (ops->exit)
		ops->exit(&init_net);
}

int net_generic_id_get(int* id)
{
	for (;;) {
		// Ids start at 1. -EAGAIN means the allocator needs memory, which ida_pre_get supplies
		// before the next try; other results, success included, end the loop.
		int err = ida_get_new_above(&net_generic_ids, 1, id);
		if (err != -EAGAIN)
			return err;
		if (!ida_pre_get(&net_generic_ids, GFP_KERNEL))
			return -ENOMEM;
	}
}

int pernet_gen_register(int* id, pernet_operations* ops, bool device)
{
	mutex_guard g(&net_mutex);
	// The id is stored before the init hook runs, so the hook can already pass it to
	// net_assign_generic. If the hook fails the id is given back.
	int err = net_generic_id_get(id);
	if (err)
		return err;
	err = pernet_register(ops, device);
	if (err)
		ida_remove(&net_generic_ids, *id);
	return err;
}

void pernet_gen_unregister(int id, pernet_operations* ops)
{
	mutex_guard g(&net_mutex);
	// The exit hook runs first, while the id is still reserved. Releasing the id earlier would let
	// it be handed out while the hook still uses its slot.
	pernet_unregister(ops);
	ida_remove(&net_generic_ids, id);
}

} // namespace

int register_pernet_subsys(pernet_operations* ops)
{
	mutex_guard g(&net_mutex);
	return pernet_register(ops, false);
}

void unregister_pernet_subsys(pernet_operations* ops)
{
	mutex_guard g(&net_mutex);
	pernet_unregister(ops);
}

int register_pernet_device(pernet_operations* ops)
{
	mutex_guard g(&net_mutex);
	return pernet_register(ops, true);
}

void unregister_pernet_device(pernet_operations* ops)
{
	mutex_guard g(&net_mutex);
	pernet_unregister(ops);
}

int register_pernet_gen_subsys(int* id, pernet_operations* ops) { return pernet_gen_register(id, ops, false); }
void unregister_pernet_gen_subsys(int id, pernet_operations* ops) { pernet_gen_unregister(id, ops); }
int register_pernet_gen_device(int* id, pernet_operations* ops) { return pernet_gen_register(id, ops, true); }
void unregister_pernet_gen_device(int id, pernet_operations* ops) { pernet_gen_unregister(id, ops); }

// Stores a pointer in the slot of an id, growing the array when needed. The caller must hold
// net_mutex, which is the case inside an init hook.
int net_assign_generic(net_namespace* net, int id, void* data)
{
	BUG_ON(!mutex_is_locked(&net_mutex));
	BUG_ON(id <= 0);
	net_generic* ng = net->gen;
	// With 4 slots and id 5 a new array of 5 is made and the 4 old pointers are copied. Readers
	// may still be walking the old array, so it is freed after a grace period, not here.
	if (ng->len < static_cast<u32>(id)) {
		net_generic* grown = net_generic_alloc(static_cast<u32>(id));
		if (!grown)
			return -ENOMEM;
		for (u32 i = 0; i < ng->len; i++)
			grown->ptr[i] = ng->ptr[i];
		rcu_assign_pointer(net->gen, grown);
		call_rcu(&ng->rcu, net_generic_free_rcu);
		ng = grown;
	}
	// Ids count from 1 and slots from 0: id 1 lives in ptr[0].
	ng->ptr[id - 1] = data;
	return 0;
}

void* net_generic_slot(const net_namespace* net, int id)
{
	rcu_read_lock();
	net_generic* ng = rcu_dereference(net->gen);
	// An id that is not positive or lies beyond the array gives null. The read-side section
	// protects the array alone; the object behind the pointer must be kept alive by its owner.
	void* p = id > 0 && static_cast<u32>(id) <= ng->len ? ng->ptr[id - 1] : nullptr;
	rcu_read_unlock();
	return p;
}

net_namespace* current_net()
{
	nsproxy* ns = current->nsproxy;
	// A task may have no nsproxy, for instance while it exits. It then counts as part of the
	// initial namespace.
	return ns && ns->net_ns ? ns->net_ns : &init_net;
}

net_namespace* net_ns_for_clone(unsigned long flags, net_namespace* old)
{
	// Asking for a new namespace fails with an encoded error pointer, so callers must test with
	// IS_ERR and not for null. Other clones share the old one, and no reference is taken here.
	if (flags & CLONE_NEWNET_FLAG)
		return ERR_PTR<net_namespace>(-EINVAL);
	return old ? old : &init_net;
}
