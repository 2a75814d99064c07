// Kernel objects, sets, klists and object events: names, parents and set
// membership with their references, the last put, paths, renames, klist
// iteration across deletion, and the event environment.
#include <zuvex/errno.h>
#include <initializer_list>
#include <zuvex/klist.h>
#include <zuvex/kobject.h>
#include <zuvex/ktest.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/slab.h>
#include "devmodel_util.h"
#include "ktest_threads.h"
#include "log_capture.h"

namespace {

// Exercises kobjects, ksets, klists and object events in three suites, judging them by sysfs
// entries, reference counts, log text and recorded events. Objects from new_obj share a release
// that counts and frees, so a test clears the counter before the put it watches. Set members get
// their set field before kobject_add, which is when they join, and are put before the set is
// unregistered. Event tests compare uevent_seqnum with an earlier reading, so they count on no
// other event being sent in between.
int released;
// Runs when the last reference goes. It frees the object, so a test must not touch k after the put
// that may end it.
void count_release(kobject* k)
{
	released++;
	kfree(k);
}
ktype counted_type = { count_release, &kobject_default_sysfs_ops, nullptr };

// The object comes back with one reference, owned by the caller, and is not yet in sysfs. It ends
// through kobject_put, so that the release above runs.
kobject* new_obj()
{
	auto* k = kzalloc_obj<kobject>(GFP_KERNEL);
	kobject_init(k, &counted_type);
	return k;
}

// A slash would read as a path separator in sysfs, so the name is changed before it is stored and
// the directory carries the changed form.
void test_slash_in_name_becomes_bang(ktest_ctx* t)
{
	kobject* k = new_obj();
	KT_ASSERT_EQ(t, kobject_add(k, nullptr, "%s", "zt_a/b"), 0);
	KT_EXPECT_STREQ(t, kobject_name(k), "zt_a!b");
	KT_EXPECT(t, sysfs_has_child(nullptr, "zt_a!b"));
	released = 0;
	kobject_put(k);
	KT_EXPECT_EQ(t, released, 1);
	KT_EXPECT(t, !sysfs_has_child(nullptr, "zt_a!b"));
}

// A failed kobject_add does not use up the caller's reference, so the objects that were refused
// still get their own put.
void test_empty_name_and_duplicates_fail(ktest_ctx* t)
{
	// Must exist before the failing adds, since their messages are searched for below.
	log_capture log;
	kobject* k = new_obj();
	KT_EXPECT_EQ(t, kobject_add(k, nullptr, "%s", ""), -EINVAL);
	kobject_put(k);
	kobject* a = new_obj();
	kobject* b = new_obj();
	KT_ASSERT_EQ(t, kobject_add(a, nullptr, "zt_dup"), 0);
	KT_EXPECT_EQ(t, kobject_add(b, nullptr, "zt_dup"), -EEXIST);
	KT_EXPECT(t, strstr(log.text(), "kobject_add_internal failed for zt_dup with -EEXIST") != nullptr);
	KT_EXPECT(t, strstr(log.text(), "sysfs: duplicate filename 'zt_dup' can not be created") != nullptr);
	KT_EXPECT_EQ(t, b->parent, nullptr);
	kobject_put(b);
	kobject_put(a);
}

void test_set_member_holds_two_set_references(ktest_ctx* t)
{
	kset* s = kset_create_and_add("zt_set", nullptr, nullptr);
	KT_ASSERT(t, s);
	int base = kobject_refcount(&s->kobj);
	kobject* k = new_obj();
	k->set = s;
	KT_ASSERT_EQ(t, kobject_add(k, nullptr, "member"), 0);
	KT_EXPECT_EQ(t, k->parent, &s->kobj);
	// One reference stands for the membership and one for the set acting as parent, which it does
	// because the add named no other parent. kobject_del gives both back.
	KT_EXPECT_EQ(t, kobject_refcount(&s->kobj), base + 2);
	KT_EXPECT(t, sysfs_has_child(&s->kobj, "member"));
	kobject* found = kset_lookup_by_name(s, "member");
	KT_EXPECT_EQ(t, found, k);
	// The look-up returned a reference of its own; without this put the object would outlive the
	// test's final one.
	kobject_put(found);
	kobject_del(k);
	KT_EXPECT_EQ(t, kobject_refcount(&s->kobj), base);
	KT_EXPECT_EQ(t, kset_lookup_by_name(s, "member"), nullptr);
	kobject_put(k);
	kset_unregister(s);
}

// The copy a walk with sleeping callbacks goes through: a member removed
// (and put by its owner) meanwhile stays valid until the copy goes, and
// says it left the set.
void test_set_copy_keeps_a_member_removed_during_the_walk(ktest_ctx* t)
{
	kset* s = kset_create_and_add("zt_copy", nullptr, nullptr);
	KT_ASSERT(t, s);
	kobject* k[3];
	for (int i = 0; i < 3; i++) {
		k[i] = new_obj();
		k[i]->set = s;
		KT_ASSERT_EQ(t, kobject_add(k[i], nullptr, "m%d", i), 0);
	}
	released = 0;
	{
		kset_snapshot copy(s);
		KT_ASSERT(t, copy.valid());
		KT_ASSERT_EQ(t, copy.size(), 3);
		for (int i = 0; i < 3; i++)
			KT_EXPECT_EQ(t, copy[i], k[i]);
		kobject_del(k[1]);
		// Gives up the test's only reference. From here the copy alone keeps k[1] alive, so its
		// name can still be read below.
		kobject_put(k[1]);
		KT_EXPECT_EQ(t, released, 0);
		KT_EXPECT(t, copy.in_set(0));
		KT_EXPECT(t, !copy.in_set(1));
		KT_EXPECT(t, copy.in_set(2));
		KT_EXPECT_STREQ(t, kobject_name(copy[1]), "m1");
	}
	// Leaving the block destroyed the copy and with it the last reference to m1; the other two
	// still have the test's.
	KT_EXPECT_EQ(t, released, 1);
	for (int i : { 0, 2 }) {
		kobject_del(k[i]);
		kobject_put(k[i]);
	}
	KT_EXPECT_EQ(t, released, 3);
	kset_unregister(s);
}

// A member whose last reference has gone is still on the set's list until
// its release takes it off: a look-up (or a walk's copy) that took a
// reference on it then brought a freed object back.
void test_lookup_brought_back_a_member_whose_last_reference_went(ktest_ctx* t)
{
	kset* s = kset_create_and_add("zt_dying", nullptr, nullptr);
	KT_ASSERT(t, s);
	kobject* k = new_obj();
	k->set = s;
	KT_ASSERT_EQ(t, kobject_add(k, nullptr, "dying"), 0);
	// As between the last put's decrement and the release's removal.
	atomic_set(&k->ref.refcount, 0);
	kobject* found = kset_lookup_by_name(s, "dying");
	// Declared outside so that the copy itself is both made and destroyed while the count is 0.
	int copied;
	{
		kset_snapshot copy(s);
		copied = copy.size();
	}
	// Restores the test's own reference, so the cleanup below ends in an ordinary last put.
	atomic_set(&k->ref.refcount, 1);
	KT_EXPECT_EQ(t, found, nullptr);
	KT_EXPECT_EQ(t, copied, 0);
	KT_EXPECT_EQ(t, kobject_refcount(k), 1);
	kobject_del(k);
	kobject_put(k);
	kset_unregister(s);
}

// There is no kobject_del here: the last put has to take the object out of sysfs and announce the
// removal by itself.
void test_last_put_sends_one_remove_and_removes_dir(ktest_ctx* t)
{
	kset* s = kset_create_and_add("zt_ev", nullptr, nullptr);
	KT_ASSERT(t, s);
	kobject* k = new_obj();
	k->set = s;
	KT_ASSERT_EQ(t, kobject_add(k, nullptr, "obj"), 0);
	uevent_recorder rec;
	KT_EXPECT_EQ(t, kobject_uevent(k, KOBJ_ADD), 0);
	released = 0;
	kobject_put(k);
	KT_EXPECT_EQ(t, released, 1);
	KT_EXPECT_EQ(t, rec.count("remove"), 1);
	// The add sent by hand and the remove sent by the put.
	KT_EXPECT_EQ(t, rec.count(), 2);
	KT_EXPECT(t, !sysfs_has_child(&s->kobj, "obj"));
	kset_unregister(s);
}

void test_path_of_three_levels(ktest_ctx* t)
{
	kobject* a = kobject_create_and_add("zt_pa", nullptr);
	kobject* b = kobject_create_and_add("b", a);
	kobject* c = kobject_create_and_add("c", b);
	KT_ASSERT(t, a && b && c);
	// The path is joined from the names of all ancestors, topmost first, into allocated memory
	// that the caller frees.
	char* p = kobject_get_path(c, GFP_KERNEL);
	KT_EXPECT_STREQ(t, p, "/zt_pa/b/c");
	kfree(p);
	kobject_put(c);
	kobject_put(b);
	kobject_put(a);
}

// The object has neither a set nor a parent, so the rename is refused. The equal counts show that
// the failing path keeps no reference.
void test_rename_without_parent_fails_and_keeps_count(ktest_ctx* t)
{
	kobject* k = new_obj();
	KT_ASSERT_EQ(t, kobject_add(k, nullptr, "zt_rn"), 0);
	int before = kobject_refcount(k);
	KT_EXPECT_EQ(t, kobject_rename(k, "other"), -EINVAL);
	KT_EXPECT_EQ(t, kobject_refcount(k), before);
	kobject_put(k);
}

void test_rename_sends_move_with_old_path(ktest_ctx* t)
{
	kset* s = kset_create_and_add("zt_mv", nullptr, nullptr);
	KT_ASSERT(t, s);
	kobject* k = new_obj();
	k->set = s;
	KT_ASSERT_EQ(t, kobject_add(k, nullptr, "old"), 0);
	kobject* sib = new_obj();
	sib->set = s;
	KT_ASSERT_EQ(t, kobject_add(sib, nullptr, "taken"), 0);
	uevent_recorder rec;
	// A sibling already has this name. The single event counted below shows that the refused
	// rename announced nothing.
	KT_EXPECT_EQ(t, kobject_rename(k, "taken"), -EEXIST);
	KT_EXPECT_EQ(t, kobject_rename(k, "new"), 0);
	KT_ASSERT_EQ(t, rec.count(), 1);
	KT_EXPECT_STREQ(t, rec.at(0).action, "move");
	KT_EXPECT(t, rec.has(0, "DEVPATH=/zt_mv/new"));
	KT_EXPECT(t, rec.has(0, "DEVPATH_OLD=/zt_mv/old"));
	KT_EXPECT(t, sysfs_has_child(&s->kobj, "new") && !sysfs_has_child(&s->kobj, "old"));
	kobject_put(sib);
	kobject_put(k);
	kset_unregister(s);
}

// The first call takes the count from 2 to 1 and returns without the lock; the second takes it to
// 0 and returns holding it. A held spinlock raises the preempt count by one, which is how the test
// sees the difference.
void test_atomic_dec_and_lock(ktest_ctx* t) __no_lock_analysis
{
	atomic_t c = { 2 };
	spinlock_t lock;
	int pc = preempt_count();
	KT_EXPECT_EQ(t, _atomic_dec_and_lock(&c, &lock), 0);
	KT_EXPECT_EQ(t, preempt_count(), pc);
	KT_EXPECT_EQ(t, _atomic_dec_and_lock(&c, &lock), 1);
	KT_EXPECT_EQ(t, preempt_count(), pc + 1);
	spin_unlock(&lock);
}

KTEST_SUITE(kobject,
	KTEST_CASE(test_slash_in_name_becomes_bang),
	KTEST_CASE(test_empty_name_and_duplicates_fail),
	KTEST_CASE(test_set_member_holds_two_set_references),
	KTEST_CASE(test_set_copy_keeps_a_member_removed_during_the_walk),
	KTEST_CASE(test_lookup_brought_back_a_member_whose_last_reference_went),
	KTEST_CASE(test_last_put_sends_one_remove_and_removes_dir),
	KTEST_CASE(test_path_of_three_levels),
	KTEST_CASE(test_rename_without_parent_fails_and_keeps_count),
	KTEST_CASE(test_rename_sends_move_with_old_path),
	KTEST_CASE(test_atomic_dec_and_lock));

// klists.
struct item {
	// Embedded in the item, so container_of can lead from a list node back to its value.
	klist_node n;
	int v;
};
int puts_seen;
// Runs when a node's last reference goes, which may be later than its klist_del.
void item_put(klist_node*) { puts_seen++; }

void test_klist_deleted_node_waits_for_iterator(ktest_ctx* t)
{
	klist k;
	klist_init(&k, nullptr, item_put);
	item it[3] = { { {}, 1 }, { {}, 2 }, { {}, 3 } };
	for (auto& i : it)
		klist_add_tail(&i.n, &k);
	puts_seen = 0;
	klist_iter holder;
	klist_iter_init(&k, &holder);
	KT_ASSERT_EQ(t, klist_next(&holder), &it[0].n);
	KT_ASSERT_EQ(t, klist_next(&holder), &it[1].n);
	klist_del(&it[1].n);
	// Still linked (dead) while the holder stands on it; nobody else sees it.
	KT_EXPECT(t, klist_node_attached(&it[1].n));
	KT_EXPECT_EQ(t, puts_seen, 0);
	klist_iter other;
	klist_iter_init(&k, &other);
	int seen[4] = {};
	int n = 0;
	while (klist_node* x = klist_next(&other))
		seen[n++] = container_of(x, &item::n)->v;
	klist_iter_exit(&other);
	// Of the values 1, 2 and 3, the second walk passes over the deleted 2.
	KT_EXPECT_EQ(t, n, 2);
	KT_EXPECT_EQ(t, seen[0], 1);
	KT_EXPECT_EQ(t, seen[1], 3);
	// Stepping on drops the holder's reference, the last one on the deleted node, so its put runs
	// now. Because the node stayed linked until then, the walk still finds its successor.
	KT_EXPECT_EQ(t, klist_next(&holder), &it[2].n);
	KT_EXPECT_EQ(t, puts_seen, 1);
	KT_EXPECT(t, !klist_node_attached(&it[1].n));
	// Lets go of the third node. With no iterator left, both deletions below put their nodes at
	// once: 1 + 2 = 3.
	klist_iter_exit(&holder);
	klist_del(&it[0].n);
	klist_del(&it[2].n);
	KT_EXPECT_EQ(t, puts_seen, 3);
}

klist remove_list;
item remove_items[1];
bool holder_ready, holder_released;
// Thread body: starting an iterator on the node pins it, and the yields give the test time to get
// into klist_remove while it is pinned.
void hold_then_move(void*)
{
	klist_iter i;
	klist_iter_init_node(&remove_list, &i, &remove_items[0].n);
	holder_ready = true;
	ktest_yield_n(20);
	// Set before the exit, because the exit lets klist_remove return and the test then checks this
	// flag.
	holder_released = true;
	klist_iter_exit(&i);
}

void test_klist_remove_sleeps_until_released(ktest_ctx* t)
{
	klist_init(&remove_list, nullptr, nullptr);
	klist_add_tail(&remove_items[0].n, &remove_list);
	holder_ready = holder_released = false;
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, hold_then_move, nullptr, "zt_holder"));
	// Without this wait the removal could finish before the iterator had pinned the node, and
	// there would be nothing to sleep for.
	while (!holder_ready)
		ktest_yield();
	klist_remove(&remove_items[0].n);
	KT_EXPECT(t, holder_released);
	KT_EXPECT(t, !klist_node_attached(&remove_items[0].n));
	ktest_thread_join(&th);
}

KTEST_SUITE(klist,
	KTEST_CASE(test_klist_deleted_node_waits_for_iterator),
	KTEST_CASE(test_klist_remove_sleeps_until_released));

// Events.
int filter_calls;
// Returning 0 drops the event.
int deny_filter(kset*, kobject*)
{
	filter_calls++;
	return 0;
}
const kset_event_ops deny_ops = { deny_filter, nullptr, nullptr };
int extra_vars(kset*, kobject*, uevent_env* env) { return add_uevent_var(env, "ZT=%d", 7); }
const char* subsys_name(kset*, kobject*) { return "ztsub"; }
// Without a filter, events go out with SUBSYSTEM=ztsub from the name callback and ZT=7 from the
// extra variables.
const kset_event_ops var_ops = { nullptr, subsys_name, extra_vars };

// The objects a, b and c belong to no set, so the search climbs from c through its parents to m,
// whose set supplies the callbacks. DEVPATH remains that of c.
void test_event_found_by_walking_up(ktest_ctx* t)
{
	kset* s = kset_create_and_add("zt_up", &var_ops, nullptr);
	KT_ASSERT(t, s);
	kobject* m = new_obj();
	m->set = s;
	KT_ASSERT_EQ(t, kobject_add(m, nullptr, "m"), 0);
	kobject* a = kobject_create_and_add("a", m);
	kobject* b = kobject_create_and_add("b", a);
	kobject* c = kobject_create_and_add("c", b);
	KT_ASSERT(t, a && b && c);
	uevent_recorder rec;
	u64 seq = uevent_seqnum;
	KT_EXPECT_EQ(t, kobject_uevent(c, KOBJ_CHANGE), 0);
	KT_ASSERT_EQ(t, rec.count(), 1);
	char want[128];
	// The recorder joins the variables with bars, in the order they were added. The event carries
	// the raised sequence number, hence seq + 1.
	scnprintf(want, sizeof(want), "ACTION=change|DEVPATH=/zt_up/m/a/b/c|SUBSYSTEM=ztsub|ZT=7|SEQNUM=%llu",
		static_cast<unsigned long long>(seq + 1));
	KT_EXPECT_STREQ(t, rec.at(0).env, want);
	kobject* lone = kobject_create_and_add("zt_lone", nullptr);
	// No set is found anywhere above this object, so the event fails and uses up no number.
	KT_EXPECT_EQ(t, kobject_uevent(lone, KOBJ_ADD), -EINVAL);
	KT_EXPECT_EQ(t, uevent_seqnum, seq + 1);
	kobject_put(lone);
	kobject_put(c);
	kobject_put(b);
	kobject_put(a);
	kobject_put(m);
	kset_unregister(s);
}

void test_filtered_event_is_not_numbered(ktest_ctx* t)
{
	kset* s = kset_create_and_add("zt_deny", &deny_ops, nullptr);
	KT_ASSERT(t, s);
	kobject* k = new_obj();
	k->set = s;
	KT_ASSERT_EQ(t, kobject_add(k, nullptr, "m"), 0);
	uevent_recorder rec;
	u64 seq = uevent_seqnum;
	filter_calls = 0;
	// A filtered event counts as success. The call count proves that the filter was asked, and not
	// that the event got lost earlier.
	KT_EXPECT_EQ(t, kobject_uevent(k, KOBJ_ADD), 0);
	KT_EXPECT_EQ(t, filter_calls, 1);
	KT_EXPECT_EQ(t, rec.count(), 0);
	KT_EXPECT_EQ(t, uevent_seqnum, seq);
	// A set's own object belongs to no set: nothing to announce it with.
	KT_EXPECT_EQ(t, kobject_uevent(&s->kobj, KOBJ_ADD), -EINVAL);
	kobject_put(k);
	kset_unregister(s);
}

// The event socket's message is built only while someone listens to its
// group: a listener gets "action@path" and every variable, each with its
// NUL; once it has gone the event still succeeds, without a message.
void test_event_message_reaches_a_listener_and_is_skipped_without_one(ktest_ctx* t)
{
	KT_ASSERT(t, uevent_netlink_sock);
	kset* s = kset_create_and_add("zt_nl", &var_ops, nullptr);
	KT_ASSERT(t, s);
	kobject* m = new_obj();
	m->set = s;
	KT_ASSERT_EQ(t, kobject_add(m, nullptr, "m"), 0);
	socket* so;
	KT_ASSERT_EQ(t, sock_create_kern(AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, &so), 0);
	// The last field is a bit mask of groups: bit 0 stands for group 1, the one asked about below.
	sockaddr_nl group = { AF_NETLINK, 0, 0, 1 };
	KT_ASSERT_EQ(t, kernel_bind(so, &group, sizeof(group)), 0);
	KT_EXPECT(t, netlink_has_listeners(uevent_netlink_sock, 1));
	static char buf[512], want[512];
	{
		uevent_recorder rec;
		// Read before the event, which raises the counter itself.
		u64 seq = uevent_seqnum + 1;
		KT_EXPECT_EQ(t, kobject_uevent(m, KOBJ_ADD), 0);
		KT_EXPECT_EQ(t, rec.count(), 1);
		int n = 0;
		// scnprintf returns the length without the NUL, so the + 1 keeps the NUL as separator:
		// "add@/zt_nl/m" has 12 characters and the next string starts at offset 13.
		for (const char* part : { "add@/zt_nl/m", "ACTION=add", "DEVPATH=/zt_nl/m", "SUBSYSTEM=ztsub", "ZT=7" })
			n += scnprintf(want + n, sizeof(want) - n, "%s", part) + 1;
		n += scnprintf(want + n, sizeof(want) - n, "SEQNUM=%llu", static_cast<unsigned long long>(seq)) + 1;
		msghdr msg = {};
		iovec iov = { ktest_kbuf(buf), sizeof(buf) };
		// The message is already queued when kobject_uevent returns, so a missing one shows up as
		// a failed receive and not as a hang.
		KT_ASSERT_EQ(t, kernel_recvmsg(so, &msg, &iov, 1, sizeof(buf), MSG_DONTWAIT), n);
		KT_EXPECT(t, !memcmp(buf, want, static_cast<size_t>(n)));
	}
	sock_release(so);
	// Holds only while nobody else on the machine listens to this group.
	KT_EXPECT(t, !netlink_has_listeners(uevent_netlink_sock, 1));
	{
		uevent_recorder rec;
		KT_EXPECT_EQ(t, kobject_uevent(m, KOBJ_CHANGE), 0);
		KT_EXPECT_EQ(t, rec.count("change"), 1);
	}
	kobject_put(m);
	kset_unregister(s);
}

void test_add_uevent_var_limits(ktest_ctx* t)
{
	log_capture log;
	auto* env = kzalloc_obj<uevent_env>(GFP_KERNEL);
	KT_ASSERT(t, env);
	// These strings are so short that the pointer slots run out before the text buffer does, so
	// the next call meets the key limit.
	for (int i = 0; i < UEVENT_NUM_ENVP; i++)
		KT_EXPECT_EQ(t, add_uevent_var(env, "K%d=v", i), 0);
	KT_EXPECT_EQ(t, add_uevent_var(env, "ONE=more"), -ENOMEM);
	KT_EXPECT(t, strstr(log.text(), "add_uevent_var: too many keys") != nullptr);
	// Zeroing resets both the slot index and the used length, giving each limit a fresh start.
	memset(env, 0, sizeof(*env));
	// A string that needs exactly the rest (with its NUL) still fits.
	char big[UEVENT_BUFFER_SIZE];
	memset(big, 'x', sizeof(big));
	// The string is now UEVENT_BUFFER_SIZE - 1 characters plus its NUL, an exact fit. The "A" put
	// before it further down makes it one byte too long.
	big[UEVENT_BUFFER_SIZE - 1] = 0;
	KT_EXPECT_EQ(t, add_uevent_var(env, "%s", big), 0);
	KT_EXPECT_EQ(t, env->buflen, UEVENT_BUFFER_SIZE);
	memset(env, 0, sizeof(*env));
	KT_EXPECT_EQ(t, add_uevent_var(env, "A%s", big), -ENOMEM);
	KT_EXPECT(t, strstr(log.text(), "add_uevent_var: buffer size too small") != nullptr);
	// A string that did not fit takes no slot.
	KT_EXPECT_EQ(t, env->envp_idx, 0);
	kfree(env);
}

// One trailing newline or NUL is ignored, then the whole name must match: "online\n" with count 7
// is compared as 6 characters, while "on" and "changes" fail as a shorter and a longer form of
// real names.
void test_parse_action_names(ktest_ctx* t)
{
	struct { const char* text; size_t count; int result; int action; } cases[] = {
		{ "online\n", 7, 0, KOBJ_ONLINE }, { "on", 2, -EINVAL, 0 }, { "\n", 1, -EINVAL, 0 },
		{ "add", 3, 0, KOBJ_ADD }, { "remove", 6, 0, KOBJ_REMOVE }, { "offline", 7, 0, KOBJ_OFFLINE },
		{ "move\0", 5, 0, KOBJ_MOVE }, { "changes", 7, -EINVAL, 0 }, { "", 0, -EINVAL, 0 },
	};
	for (auto& c : cases) {
		// Starts as a value that no row expects, so a success that forgot to store the action is
		// noticed.
		kobject_action a = KOBJ_MAX;
		KT_EXPECT_EQ(t, kobject_parse_action_name(c.text, c.count, &a), c.result);
		// In failing rows the action column is only filler.
		if (!c.result)
			KT_EXPECT_EQ(t, a, c.action);
	}
}

void test_kernel_event_files(ktest_ctx* t)
{
	sysfs_as_root root;
	KT_ASSERT(t, root.ok());
	char buf[300], want[32];
	KT_EXPECT(t, read_file("/kernel/uevent_seqnum", buf, sizeof(buf)) > 0);
	scnprintf(want, sizeof(want), "%llu\n", static_cast<unsigned long long>(uevent_seqnum));
	KT_EXPECT_STREQ(t, buf, want);
	// The helper path is global, so it is saved here and put back at the end; otherwise the test's
	// path would stay in force for later events.
	char saved[UEVENT_HELPER_PATH_LEN];
	strlcpy(saved, uevent_helper, sizeof(saved));
	// The result counts all 15 bytes, newline included, though the stored path drops the newline
	// and reading adds it again.
	KT_EXPECT_EQ(t, write_file("/kernel/uevent_helper", "/bin/zt_helper\n"), 15);
	KT_EXPECT_STREQ(t, uevent_helper, "/bin/zt_helper");
	KT_EXPECT(t, read_file("/kernel/uevent_helper", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(t, buf, "/bin/zt_helper\n");
	strlcpy(uevent_helper, saved, sizeof(uevent_helper));
}

KTEST_SUITE(uevent,
	KTEST_CASE(test_kernel_event_files),
	KTEST_CASE(test_event_found_by_walking_up),
	KTEST_CASE(test_filtered_event_is_not_numbered),
	KTEST_CASE(test_add_uevent_var_limits),
	KTEST_CASE(test_event_message_reaches_a_listener_and_is_skipped_without_one),
	KTEST_CASE(test_parse_action_names));

} // namespace
