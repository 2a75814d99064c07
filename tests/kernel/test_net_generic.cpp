// The network namespace's generic pointer array and registrations: slot
// ids from 1, a registration's init storing its slot, a slot beyond the
// array growing it with the old pointers kept, a failing init giving its
// id back, and a second namespace refused.
#include <zuvex/net/net_namespace.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>

namespace {

int gen_id;
int gen_value = 42, far_value = 7;
bool grow_ok;
u32 len_before, len_after;
void* old_slots[NET_GENERIC_INITIAL_SLOTS];

int gen_init(net_namespace* net) { return net_assign_generic(net, gen_id, &gen_value); }
void gen_exit(net_namespace* net) { (void)net_assign_generic(net, gen_id, nullptr); }

// Asks for slot 14 from inside a registration (under the namespace lock).
int grow_init(net_namespace* net)
{
	len_before = net->gen->len;
	for (u32 i = 0; i < NET_GENERIC_INITIAL_SLOTS && i < len_before; i++)
		old_slots[i] = net->gen->ptr[i];
	grow_ok = net_assign_generic(net, 14, &far_value) == 0;
	len_after = net->gen->len;
	return 0;
}
void grow_exit(net_namespace* net) { (void)net_assign_generic(net, 14, nullptr); }

int failing_init(net_namespace*) { return -ENOSPC; }

void test_slots_grow_and_keep_their_pointers(ktest_ctx* t)
{
	pernet_operations gen_ops = {};
	gen_ops.init = gen_init;
	gen_ops.exit = gen_exit;
	KT_ASSERT_EQ(t, register_pernet_gen_subsys(&gen_id, &gen_ops), 0);
	KT_EXPECT(t, gen_id >= 1);
	KT_EXPECT(t, net_generic_slot(&init_net, gen_id) == &gen_value);

	pernet_operations grow_ops = {};
	grow_ops.init = grow_init;
	grow_ops.exit = grow_exit;
	int grow_id;
	KT_ASSERT_EQ(t, register_pernet_gen_device(&grow_id, &grow_ops), 0);
	KT_EXPECT(t, grow_id != gen_id);
	KT_EXPECT(t, grow_ok);
	KT_EXPECT(t, len_before >= NET_GENERIC_INITIAL_SLOTS);
	KT_EXPECT_EQ(t, len_after, len_before < 14 ? 14u : len_before);
	bool kept = true;
	for (u32 i = 0; i < NET_GENERIC_INITIAL_SLOTS; i++)
		kept &= init_net.gen->ptr[i] == old_slots[i];
	KT_EXPECT(t, kept);
	KT_EXPECT(t, net_generic_slot(&init_net, 14) == &far_value);
	KT_EXPECT(t, net_generic_slot(&init_net, gen_id) == &gen_value);
	KT_EXPECT(t, net_generic_slot(&init_net, 0) == nullptr);
	KT_EXPECT(t, net_generic_slot(&init_net, 1000) == nullptr);

	// A failing init: its error, and its id is free again.
	pernet_operations failing = {};
	failing.init = failing_init;
	int fail_id = 0;
	KT_EXPECT_EQ(t, register_pernet_gen_subsys(&fail_id, &failing), -ENOSPC);
	unregister_pernet_gen_device(grow_id, &grow_ops);
	KT_EXPECT(t, net_generic_slot(&init_net, 14) == nullptr);
	int again;
	pernet_operations none = {};
	KT_ASSERT_EQ(t, register_pernet_gen_subsys(&again, &none), 0);
	KT_EXPECT(t, again == fail_id || again == grow_id);
	unregister_pernet_gen_subsys(again, &none);
	unregister_pernet_gen_subsys(gen_id, &gen_ops);
	KT_EXPECT(t, net_generic_slot(&init_net, gen_id) == nullptr);
}

void test_second_namespace_refused(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, PTR_ERR(net_ns_for_clone(0x40000000, &init_net)), -EINVAL);
	KT_EXPECT(t, net_ns_for_clone(0, &init_net) == &init_net);
}

} // namespace

KTEST_SUITE(net_generic, KTEST_CASE(test_slots_grow_and_keep_their_pointers), KTEST_CASE(test_second_namespace_refused));
