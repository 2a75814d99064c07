// The System V identifier tables: ids are seq * 32768 + slot, a reused
// slot turns the old id stale (-EIDRM) while the slot number still
// reaches the new object, the sequence restarts at 0 after 65536
// creations, and the limit refuses a table that is full.
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/ipc.h>
#include <zuvex/ktest.h>

namespace {

// One creation in the table (its write lock held by the caller): the new
// id, or the insert's error.
int insert(ipc_id_table* t, ipc_object* o, int limit) __must_hold(&t->rw_mutex)
{
	if (!idr_pre_get(&t->slots.map, GFP_KERNEL))
		return -ENOMEM;
	ipc_locked q(o);
	int slot = ipc_id_insert(t, q, limit);
	return slot < 0 ? slot : o->id;
}

void remove(ipc_id_table* t, ipc_object* o) __must_hold(&t->rw_mutex)
{
	ipc_locked q(o);
	ipc_id_remove(t, q);
}

// What a lookup finds: the object, or null with the lookup's error.
struct found {
	ipc_object* o;
	int err;
};
found look_up(ipc_id_table* t, int id, ipc_find how)
{
	ipc_locked q(t, id, how);
	return { q.get(), q.error() };
}

void test_ids_and_stale_slots(ktest_ctx* t)
{
	ipc_id_table ids;
	ipc_id_table_init(&ids);
	ipc_object* a = ipc_object_alloc(sizeof(ipc_object));
	ipc_object* b = ipc_object_alloc(sizeof(ipc_object));
	KT_ASSERT(t, a && b);
	rwsem_write_guard g(&ids.rw_mutex);
	int outside = preempt_count();
	KT_EXPECT(t, insert(&ids, a, 100) == 0);
	KT_EXPECT(t, insert(&ids, b, 100) == 32769);
	KT_EXPECT(t, ipc_highest_slot(&ids) == 1);
	remove(&ids, a);
	found f = look_up(&ids, 0, ipc_find::slot);
	KT_EXPECT(t, !f.o && f.err == -EINVAL);
	KT_EXPECT(t, insert(&ids, a, 100) == 2 * 32768);
	f = look_up(&ids, 0, ipc_find::id);
	KT_EXPECT(t, !f.o && f.err == -EIDRM);
	KT_EXPECT(t, look_up(&ids, 0, ipc_find::slot).o == a);
	KT_EXPECT(t, look_up(&ids, 2 * 32768, ipc_find::id).o == a);
	// A key not in the table, and one that is.
	a->key = 0x77;
	{
		ipc_locked q(&ids, 0x78, ipc_by_key);
		KT_EXPECT(t, !q && q.error() == -ENOENT);
	}
	{
		ipc_locked q(&ids, 0x77, ipc_by_key);
		KT_EXPECT(t, q.get() == a);
		q.unlock();
		KT_EXPECT(t, preempt_count() == outside);
		q.lock();
		KT_EXPECT(t, preempt_count() > outside);
	}
	// Every lookup above, found or not, let its lock go.
	KT_EXPECT(t, preempt_count() == outside);
	// The limit counts the objects in the table.
	ipc_object* c = ipc_object_alloc(sizeof(ipc_object));
	KT_ASSERT(t, c);
	KT_EXPECT(t, insert(&ids, c, 2) == -ENOSPC);
	remove(&ids, a);
	remove(&ids, b);
	KT_EXPECT(t, ipc_highest_slot(&ids) == -1);
	ipc_object_put(a);
	ipc_object_put(b);
	ipc_object_put(c);
	idr_destroy(&ids.slots.map);
}

void test_seq_wraps(ktest_ctx* t)
{
	ipc_id_table ids;
	ipc_id_table_init(&ids);
	ipc_object* o = ipc_object_alloc(sizeof(ipc_object));
	KT_ASSERT(t, o);
	rwsem_write_guard g(&ids.rw_mutex);
	int bad = 0;
	for (int i = 0; i < 65536; i++) {
		if (insert(&ids, o, 32768) != i * 32768)
			bad++;
		remove(&ids, o);
	}
	KT_EXPECT(t, bad == 0);
	// The 65537th creation starts the sequence again.
	KT_EXPECT(t, insert(&ids, o, 32768) == 0);
	KT_EXPECT(t, o->seq == 0);
	remove(&ids, o);
	ipc_object_put(o);
	idr_destroy(&ids.slots.map);
}

} // namespace

KTEST_SUITE(ipc_ids, KTEST_CASE(test_ids_and_stale_slots), KTEST_CASE(test_seq_wraps));
