// The I/O scheduler framework: registered scheduler types, one instance per
// request-based queue, the dispatch list discipline, the back-merge hash,
// insertion, and the loop through which a driver takes its next request.
// A live queue switches type through its "scheduler" attribute.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/ctype.h>
#include <zuvex/delay.h>
#include <zuvex/elevator.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/init.h>
#include <zuvex/iocontext.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/module.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

spinlock_t elv_list_lock;
list_head elv_list = { &elv_list, &elv_list };
char chosen_elevator[ELV_NAME_MAX];
constexpr const char* DEFAULT_IOSCHED = "anticipatory";

iosched_type* elv_find(const char* name) __must_hold(elv_list_lock)
{
	for (iosched_type* t : list_items(&elv_list, &iosched_type::list))
		if (!strcmp(t->name, name))
			return t;
	return nullptr;
}

// A registered type with a reference on its module; a module on its way
// out counts as absent.
iosched_type* elv_type_find_get(const char* name)
{
	spin_guard g(&elv_list_lock);
	iosched_type* t = elv_find(name);
	return t && module_try_get(t->owner) ? t : nullptr;
}

// An unregistered type is looked up once more after asking for its module
// ("as-iosched" for the anticipatory scheduler, "<name>-iosched" for the
// others).  Names written to a queue's "scheduler" file reach the request
// only when they are plain module-name words.
iosched_type* elv_type_get(const char* name)
{
	iosched_type* t = elv_type_find_get(name);
	if (t)
		return t;
	if (!strcmp(name, "anticipatory"))
		(void)request_module("%s", "as-iosched");
	else if (module_request_name_ok(name, strlen(name)))
		(void)request_module("%s-iosched", name);
	else
		return nullptr;
	return elv_type_find_get(name);
}

void elv_type_put(iosched_type* t) { module_put(t->owner); }

// ---- The "iosched" directory ----

elv_fs_entry* to_elv_entry(sysfs_attr* a) { return container_of(a, &elv_fs_entry::attr); }
elevator* to_elevator(kobject* k) { return container_of(k, &elevator::sysfs_node); }

ssize_t elv_attr_show(kobject* k, sysfs_attr* a, char* page)
{
	elv_fs_entry* entry = to_elv_entry(a);
	elevator* e = to_elevator(k);
	if (!entry->show)
		return -EIO;
	mutex_guard g(&e->sysfs_lock);
	return e->type_ops ? entry->show(e, page) : -ENOENT;
}

ssize_t elv_attr_store(kobject* k, sysfs_attr* a, const char* page, size_t count)
{
	elv_fs_entry* entry = to_elv_entry(a);
	elevator* e = to_elevator(k);
	if (!entry->store)
		return -EIO;
	mutex_guard g(&e->sysfs_lock);
	return e->type_ops ? entry->store(e, page, count) : -ENOENT;
}

const sysfs_show_store_ops elv_sysfs_ops = { elv_attr_show, elv_attr_store };

// The last reference to an instance gives back its type's module.
void elevator_release(kobject* k)
{
	elevator* e = to_elevator(k);
	iosched_type* t = e->type;
	kfree(e->merge_hash);
	kfree(e);
	elv_type_put(t);
}

ktype elv_ktype = { elevator_release, &elv_sysfs_ops, nullptr };

// Takes over the caller's reference on the type's module: it is dropped
// here on failure, else with the instance's last reference.
elevator* elv_instance_alloc(iosched_type* t)
{
	auto* e = kzalloc_obj<elevator>(GFP_KERNEL);
	if (!e) {
		elv_type_put(t);
		return nullptr;
	}
	e->type_ops = &t->ops;
	e->type = t;
	kobject_init(&e->sysfs_node, &elv_ktype);
	__mutex_init(&e->sysfs_lock, "&eq->sysfs_lock");
	e->merge_hash = static_cast<list_head*>(kmalloc(sizeof(list_head) * ELV_HASH_ENTRIES, GFP_KERNEL));
	if (!e->merge_hash) {
		kobject_put(&e->sysfs_node);
		return nullptr;
	}
	for (unsigned i = 0; i < ELV_HASH_ENTRIES; i++)
		INIT_LIST_HEAD(&e->merge_hash[i]);
	return e;
}

int elv_sysfs_add_instance(blk_queue* q, elevator* e)
{
	int err = kobject_add(&e->sysfs_node, &q->kobj, "%s", "iosched");
	if (err)
		return err;
	if (elv_fs_entry* attr = e->type->attrs) {
		for (; attr->attr.name; attr++)
			if (sysfs_create_file(&e->sysfs_node, &attr->attr))
				break;
	}
	kobject_uevent(&e->sysfs_node, KOBJ_ADD);
	e->sysfs_added = true;
	return 0;
}

void elv_sysfs_remove_instance(elevator* e)
{
	if (!e->sysfs_added)
		return;
	kobject_uevent(&e->sysfs_node, KOBJ_REMOVE);
	kobject_del(&e->sysfs_node);
	e->sysfs_added = false;
}

// ---- The back-merge hash ----

unsigned elv_hash_bucket(u32 end_sector) { return ((end_sector >> 3) * 0x9E370001u) >> (32 - ELV_HASH_SHIFT); }

bool rq_hashed(const request* rq) { return list_linked(&rq->merge_hash_link) && !list_empty(&rq->merge_hash_link); }

void elv_rqhash_del(request* rq)
{
	if (rq_hashed(rq))
		list_del_init(&rq->merge_hash_link);
}

void elv_rqhash_add(blk_queue* q, request* rq)
{
	BUG_ON(rq_hashed(rq));
	list_add(&rq->merge_hash_link, &q->elevator->merge_hash[elv_hash_bucket(rq_end_sector(rq))]);
}

void elv_rqhash_reposition(blk_queue* q, request* rq)
{
	elv_rqhash_del(rq);
	elv_rqhash_add(q, rq);
}

request* elv_rqhash_find(blk_queue* q, u32 sector)
{
	list_head* bucket = &q->elevator->merge_hash[elv_hash_bucket(sector)];
	list_for_each_safe(pos, nx, bucket) {
		request* rq = list_entry(pos, &request::merge_hash_link);
		if (!rq_mergeable(rq)) {
			list_del_init(&rq->merge_hash_link);
			continue;
		}
		if (rq_end_sector(rq) == sector)
			return rq;
	}
	return nullptr;
}

const iosched_ops* ops_of(blk_queue* q) { return q->elevator->type_ops; }

int forced_broken_reports;

unsigned ordered_step_of(blk_queue* q, request* rq) { return blk_ordered_request_step(q, rq); }

} // namespace

// ---- Registration ----

const char* elv_chosen_name() { return chosen_elevator; }

void elv_set_chosen_name(const char* value)
{
	// "as" is the anticipatory scheduler's short name.
	if (!strcmp(value, "as"))
		value = "anticipatory";
	strlcpy(chosen_elevator, value, sizeof(chosen_elevator));
}

namespace {

int __init elevator_setup(char* str)
{
	elv_set_chosen_name(str);
	return 1;
}

} // namespace

__setup("elevator=", elevator_setup);

void elv_register(iosched_type* t)
{
	{
		spin_guard g(&elv_list_lock);
		BUG_ON(elv_find(t->name));
		list_add_tail(&t->list, &elv_list);
	}
	const char* def = "";
	if (!strcmp(t->name, chosen_elevator) || (!*chosen_elevator && !strcmp(t->name, DEFAULT_IOSCHED)))
		def = " (default)";
	printk("<6>io scheduler %s registered%s\n", t->name, def);
}
EXPORT_SYMBOL_GPL(elv_register);

void elv_unregister(iosched_type* t)
{
	if (t->ops.trim)
		io_context_for_each_task(t->ops.trim);
	spin_guard g(&elv_list_lock);
	list_del_init(&t->list);
}
EXPORT_SYMBOL_GPL(elv_unregister);

// ---- Per queue ----

int elevator_init(blk_queue* q, const char* name)
{
	INIT_LIST_HEAD(unshared_addr(q->dispatch_list));
	q->merge_hint = nullptr;
	q->boundary_end_sector = 0;
	q->boundary_request = nullptr;
	iosched_type* t = nullptr;
	if (name) {
		t = elv_type_get(name);
		if (!t)
			return -EINVAL;
	}
	if (!t && *chosen_elevator) {
		t = elv_type_get(chosen_elevator);
		if (!t)
			printk("<3>I/O scheduler %s not found\n", chosen_elevator);
	}
	if (!t)
		t = elv_type_get(DEFAULT_IOSCHED);
	if (!t) {
		printk("<3>Default I/O scheduler not found. Using noop.\n");
		t = elv_type_get("noop");
	}
	if (!t)
		return -EINVAL;
	elevator* e = elv_instance_alloc(t);
	if (!e)
		return -ENOMEM;
	q->elevator = e;
	void* data = t->ops.init(q);
	if (!data) {
		q->elevator = nullptr;
		kobject_put(&e->sysfs_node);
		return -ENOMEM;
	}
	e->sched_data = data;
	return 0;
}

void elevator_exit(elevator* e)
{
	{
		mutex_guard g(&e->sysfs_lock);
		if (e->type_ops && e->type_ops->exit)
			e->type_ops->exit(e);
		e->type_ops = nullptr;
	}
	kobject_put(&e->sysfs_node);
}

int elv_sysfs_add(blk_queue* q) { return elv_sysfs_add_instance(q, q->elevator); }
void elv_sysfs_remove(blk_queue* q) { elv_sysfs_remove_instance(q->elevator); }

ssize_t elv_scheduler_show(blk_queue* q, char* page)
{
	size_t len = 0;
	elevator* e = q->elevator;
	spin_guard g(&elv_list_lock);
	for (iosched_type* t : list_items(&elv_list, &iosched_type::list)) {
		const char* fmt = e && e->type == t ? "[%s] " : "%s ";
		len += scnprintf(page + len, SYSFS_PAGE - len, fmt, t->name);
	}
	len += scnprintf(page + len, SYSFS_PAGE - len, "\n");
	return static_cast<ssize_t>(len);
}

int elv_switch(blk_queue* q, const char* name)
{
	iosched_type* t = elv_type_get(name);
	if (!t)
		return -EINVAL;
	elevator* old = q->elevator;
	if (old->type == t) {
		elv_type_put(t);
		return 0;
	}
	elevator* e = elv_instance_alloc(t);
	if (!e)
		return -ENOMEM;
	// init may look at the queue's scheduler; it sees the old one.
	void* data = t->ops.init(q);
	if (!data) {
		kobject_put(&e->sysfs_node);
		return -ENOMEM;
	}
	e->sched_data = data;
	{
		spin_irq_guard g(q->guard_lock);
		// New requests get no private data while the old instance drains.
		blk_queue_flag_set(q, QUEUE_FLAG_ELVSWITCH);
		elv_force_dispatch_all(q);
		while (q->elv_private_count) {
			blk_start_queueing(q);
			g.unlock();
			msleep(10);
			g.lock();
			elv_force_dispatch_all(q);
		}
		q->elevator = e;
	}
	bool registered = q->kobj_in_sysfs;
	if (registered) {
		elv_sysfs_remove_instance(old);
		if (elv_sysfs_add_instance(q, e)) {
			// Put the old instance back.
			{
				spin_irq_guard g(q->guard_lock);
				q->elevator = old;
			}
			elevator_exit(e);
			(void)elv_sysfs_add_instance(q, old);
			spin_irq_guard g(q->guard_lock);
			blk_queue_flag_clear(q, QUEUE_FLAG_ELVSWITCH);
			return -ENOMEM;
		}
	}
	elevator_exit(old);
	spin_irq_guard g(q->guard_lock);
	blk_queue_flag_clear(q, QUEUE_FLAG_ELVSWITCH);
	return 0;
}

ssize_t elv_scheduler_store(blk_queue* q, const char* page, size_t count)
{
	if (!q->elevator)
		return static_cast<ssize_t>(count);
	char name[ELV_NAME_MAX];
	size_t n = count < ELV_NAME_MAX - 1 ? count : ELV_NAME_MAX - 1;
	memcpy(name, page, n);
	name[n] = 0;
	char* s = name;
	while (*s && isspace(*s))
		s++;
	size_t len = strlen(s);
	while (len && isspace(s[len - 1]))
		s[--len] = 0;
	iosched_type* t = elv_type_get(s);
	if (!t) {
		printk("<3>elevator: type %s not found\n", s);
		return -EINVAL;
	}
	bool same = q->elevator->type == t;
	elv_type_put(t);
	if (same)
		return static_cast<ssize_t>(count);
	if (elv_switch(q, s))
		printk("<3>elevator: switch to %s failed\n", s);
	return static_cast<ssize_t>(count);
}

// ---- Merging ----

bool elv_rq_merge_ok(request* rq, bio* b)
{
	if (!rq_mergeable(rq))
		return false;
	if (blk_discard_rq(rq) != static_cast<bool>(b->rw_flags & (1u << BIO_RW_DISCARD)))
		return false;
	if (rq_data_dir(rq) != static_cast<int>(bio_data_dir_write(b)))
		return false;
	if (!b->target_bdev || rq->disk != b->target_bdev->bd_gendisk || rq->driver_data)
		return false;
	blk_queue* q = rq->queue;
	if (q->elevator->type_ops->allow_merge)
		return q->elevator->type_ops->allow_merge(q, rq, b);
	return true;
}

int elv_find_merge(blk_queue* q, request** out, bio* b)
{
	u32 nr = b->residual_size >> 9;
	if (request* h = q->merge_hint; h && elv_rq_merge_ok(h, b)) {
		if (rq_end_sector(h) == b->start_sector) {
			*out = h;
			return ELEVATOR_BACK_MERGE;
		}
		if (h->pos_sector - nr == b->start_sector) {
			*out = h;
			return ELEVATOR_FRONT_MERGE;
		}
	}
	if (blk_queue_flag(q, QUEUE_FLAG_NOMERGES))
		return ELEVATOR_NO_MERGE;
	if (request* rq = elv_rqhash_find(q, b->start_sector); rq && elv_rq_merge_ok(rq, b)) {
		*out = rq;
		return ELEVATOR_BACK_MERGE;
	}
	if (ops_of(q)->merge)
		return ops_of(q)->merge(q, out, b);
	return ELEVATOR_NO_MERGE;
}

void elv_request_merged(blk_queue* q, request* rq, int kind)
{
	if (ops_of(q)->merged)
		ops_of(q)->merged(q, rq, kind);
	if (kind == ELEVATOR_BACK_MERGE)
		elv_rqhash_reposition(q, rq);
	q->merge_hint = rq;
}

void elv_requests_joined(blk_queue* q, request* rq, request* next)
{
	if (ops_of(q)->merge_req)
		ops_of(q)->merge_req(q, rq, next);
	elv_rqhash_reposition(q, rq);
	elv_rqhash_del(next);
	q->nr_sorted--;
	q->merge_hint = rq;
}

request* elv_request_next_sorted(blk_queue* q, request* rq)
{
	return ops_of(q)->latter ? ops_of(q)->latter(q, rq) : nullptr;
}

request* elv_request_prev_sorted(blk_queue* q, request* rq)
{
	return ops_of(q)->former ? ops_of(q)->former(q, rq) : nullptr;
}

// ---- Insertion ----

void elv_force_dispatch_all(blk_queue* q)
{
	while (ops_of(q)->dispatch(q, 1))
		;
	if (q->nr_sorted && forced_broken_reports < 10) {
		forced_broken_reports++;
		printk("<3>%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
			q->elevator->type->name, q->nr_sorted);
	}
}

void elv_insert(blk_queue* q, request* rq, int kind)
{
	rq->queue = q;
	switch (kind) {
	case ELEVATOR_INSERT_FRONT:
		rq_flag_set(rq, REQ_SOFTBARRIER);
		list_add(&rq->queue_link, &q->dispatch_list);
		break;
	case ELEVATOR_INSERT_BACK:
		rq_flag_set(rq, REQ_SOFTBARRIER);
		elv_force_dispatch_all(q);
		list_add_tail(&rq->queue_link, &q->dispatch_list);
		(void)blk_remove_plug(q);
		blk_start_queueing(q);
		break;
	case ELEVATOR_INSERT_SORT:
		BUG_ON(!blk_fs_request(rq) && !blk_discard_rq(rq));
		rq_flag_set(rq, REQ_SORTED);
		q->nr_sorted++;
		if (rq_mergeable(rq)) {
			elv_rqhash_add(q, rq);
			if (!q->merge_hint)
				q->merge_hint = rq;
		}
		ops_of(q)->add_req(q, rq);
		break;
	case ELEVATOR_INSERT_REQUEUE: {
		rq_flag_set(rq, REQ_SOFTBARRIER);
		if (!q->ordered_seq) {
			list_add(&rq->queue_link, &q->dispatch_list);
			break;
		}
		// Keep the dispatch list in the order of the sequence's steps.
		unsigned step = ordered_step_of(q, rq);
		list_head* pos = q->dispatch_list.next;
		for (; pos != &q->dispatch_list; pos = pos->next)
			if (ordered_step_of(q, rq_entry_fifo(pos)) >= step)
				break;
		list_add_tail(&rq->queue_link, pos);
		return;
	}
	default:
		printk("<3>%s: bad insertion point %d\n", "elv_insert", kind);
		BUG();
	}
	if (blk_queue_flag(q, QUEUE_FLAG_PLUGGED)) {
		int queued = q->allocated[0] + q->allocated[1] - static_cast<int>(q->driver_count);
		if (queued >= static_cast<int>(q->plug_threshold))
			blk_unplug_run_locked(q);
	}
}

void __elv_add_request(blk_queue* q, request* rq, int kind, int plug)
{
	if (q->ordered_color)
		rq_flag_set(rq, REQ_ORDERED_COLOR);
	if (rq->req_flags & ((1u << REQ_SOFTBARRIER) | (1u << REQ_HARDBARRIER))) {
		if (blk_barrier_rq(rq))
			q->ordered_color ^= 1;
		if (kind == ELEVATOR_INSERT_SORT)
			kind = ELEVATOR_INSERT_BACK;
		if (blk_fs_request(rq) || blk_discard_rq(rq)) {
			q->boundary_end_sector = rq_end_sector(rq);
			q->boundary_request = rq;
		}
	} else if (!rq_flag(rq, REQ_ELVPRIV) && kind == ELEVATOR_INSERT_SORT) {
		kind = ELEVATOR_INSERT_BACK;
	}
	if (plug)
		blk_plug_device(q);
	elv_insert(q, rq, kind);
}

void elv_add_request(blk_queue* q, request* rq, int kind, int plug)
{
	spin_irqsave_guard g(q->guard_lock);
	__elv_add_request(q, rq, kind, plug);
}

// ---- For schedulers ----

namespace {

void dispatch_unhash(blk_queue* q, request* rq) __must_hold(q->guard_lock)
{
	if (q->merge_hint == rq)
		q->merge_hint = nullptr;
	elv_rqhash_del(rq);
	q->nr_sorted--;
}

} // namespace

void elv_dispatch_sort(blk_queue* q, request* rq)
{
	dispatch_unhash(q, rq);
	u32 boundary = q->boundary_end_sector;
	list_head* entry = q->dispatch_list.prev;
	for (; entry != &q->dispatch_list; entry = entry->prev) {
		request* pos = rq_entry_fifo(entry);
		if (blk_discard_rq(rq) != blk_discard_rq(pos))
			break;
		if (rq_data_dir(rq) != rq_data_dir(pos))
			break;
		if (pos->req_flags & ((1u << REQ_SOFTBARRIER) | (1u << REQ_HARDBARRIER) | (1u << REQ_STARTED)))
			break;
		if (rq->pos_sector >= boundary) {
			if (pos->pos_sector < boundary)
				continue;
		} else {
			if (pos->pos_sector >= boundary)
				break;
		}
		if (rq->pos_sector >= pos->pos_sector)
			break;
	}
	list_add(&rq->queue_link, entry);
}
EXPORT_SYMBOL_GPL(elv_dispatch_sort);

void elv_dispatch_add_tail(blk_queue* q, request* rq)
{
	dispatch_unhash(q, rq);
	q->boundary_end_sector = rq_end_sector(rq);
	q->boundary_request = rq;
	list_add_tail(&rq->queue_link, &q->dispatch_list);
}

request* elv_rb_add(rb_root* root, request* rq)
{
	rbtree_node** p = &root->rb_node;
	rbtree_node* parent = nullptr;
	while (*p) {
		parent = *p;
		request* r = rb_entry_rq(parent);
		if (rq->pos_sector < r->pos_sector)
			p = &(*p)->rb_left;
		else if (rq->pos_sector > r->pos_sector)
			p = &(*p)->rb_right;
		else
			return r;
	}
	rb_link_node(&rq->sort_node, parent, p);
	rb_insert_color(&rq->sort_node, root);
	return nullptr;
}

void elv_rb_del(rb_root* root, request* rq)
{
	BUG_ON(RB_EMPTY_NODE(&rq->sort_node));
	rb_erase(&rq->sort_node, root);
	RB_CLEAR_NODE(&rq->sort_node);
}

request* elv_rb_find(rb_root* root, u32 sector)
{
	rbtree_node* n = root->rb_node;
	while (n) {
		request* rq = rb_entry_rq(n);
		if (sector < rq->pos_sector)
			n = n->rb_left;
		else if (sector > rq->pos_sector)
			n = n->rb_right;
		else
			return rq;
	}
	return nullptr;
}

request* elv_rb_former_request(blk_queue*, request* rq)
{
	rbtree_node* p = rb_prev(&rq->sort_node);
	return p ? rb_entry_rq(p) : nullptr;
}

request* elv_rb_latter_request(blk_queue*, request* rq)
{
	rbtree_node* n = rb_next(&rq->sort_node);
	return n ? rb_entry_rq(n) : nullptr;
}

// ---- The driver's side ----

namespace {

// The head of the dispatch list after the ordered-sequence filter, asking
// the scheduler for more while the list is empty.
request* elv_head_request(blk_queue* q) __must_hold(q->guard_lock)
{
	for (;;) {
		while (list_empty(&q->dispatch_list)) {
			if (!ops_of(q)->dispatch(q, 0))
				return nullptr;
		}
		bool again = false;
		request* rq = blk_ordered_filter(q, rq_entry_fifo(q->dispatch_list.next), &again);
		if (rq || !again)
			return rq;
	}
}

} // namespace

request* elv_next_request(blk_queue* q)
{
	request* rq;
	while ((rq = elv_head_request(q))) {
		if (!blk_rq_started(rq)) {
			if (blk_sorted_rq(rq) && ops_of(q)->activate)
				ops_of(q)->activate(q, rq);
			rq_flag_set(rq, REQ_STARTED);
		}
		if (!q->boundary_request || q->boundary_request == rq) {
			q->boundary_end_sector = rq_end_sector(rq);
			q->boundary_request = nullptr;
		}
		if (rq_flag(rq, REQ_DONTPREP))
			break;
		bool drained = q->drain_buffer && blk_rq_bytes(rq);
		if (drained)
			rq->phys_segments++;
		if (!q->prep_handler)
			break;
		int ret = q->prep_handler(q, rq);
		if (ret == BLKPREP_OK)
			break;
		if (ret == BLKPREP_DEFER) {
			if (drained && !rq_flag(rq, REQ_DONTPREP))
				rq->phys_segments--;
			return nullptr;
		}
		if (ret == BLKPREP_KILL) {
			rq_flag_set(rq, REQ_QUIET);
			(void)__blk_end_request(rq, -EIO, blk_rq_bytes(rq));
			continue;
		}
		printk("<3>%s: bad return=%d\n", "elv_next_request", ret);
		break;
	}
	return rq;
}

void elv_request_dequeue(blk_queue* q, request* rq)
{
	BUG_ON(list_empty(&rq->queue_link));
	BUG_ON(rq_hashed(rq));
	list_del_init(&rq->queue_link);
	if (blk_account_rq(rq))
		q->driver_count++;
}

void blkdev_dequeue_request(request* rq)
{
	blk_queue_lock_held(rq->queue);
	elv_request_dequeue(rq->queue, rq);
	blk_timeout_start(rq);
}

void elv_request_requeue(blk_queue* q, request* rq)
{
	if (blk_account_rq(rq)) {
		q->driver_count--;
		if (blk_sorted_rq(rq) && ops_of(q)->deactivate)
			ops_of(q)->deactivate(q, rq);
	}
	rq_flag_clear(rq, REQ_STARTED);
	elv_insert(q, rq, ELEVATOR_INSERT_REQUEUE);
}

void elv_request_completed(blk_queue* q, request* rq)
{
	if (blk_account_rq(rq)) {
		q->driver_count--;
		if (blk_sorted_rq(rq) && q->elevator && q->elevator->type_ops && ops_of(q)->completed)
			ops_of(q)->completed(q, rq);
	}
	// A sequence waiting for its drain step goes on once the driver holds
	// nothing of the earlier requests.
	if (q->ordered_seq && !q->driver_count && blk_ordered_cur_seq(q) == QUEUE_ORDSEQ_DRAIN) {
		bool later = list_empty(&q->dispatch_list) ||
			ordered_step_of(q, rq_entry_fifo(q->dispatch_list.next)) > QUEUE_ORDSEQ_DRAIN;
		if (later) {
			(void)blk_ordered_steps_done(q, QUEUE_ORDSEQ_DRAIN, 0);
			blk_start_queueing(q);
		}
	}
}

bool elv_queue_empty(blk_queue* q)
{
	if (!list_empty(&q->dispatch_list))
		return false;
	if (ops_of(q)->queue_empty)
		return ops_of(q)->queue_empty(q);
	return true;
}

void elv_abort_queue(blk_queue* q)
{
	while (!list_empty(&q->dispatch_list)) {
		request* rq = rq_entry_fifo(q->dispatch_list.next);
		rq_flag_set(rq, REQ_QUIET);
		(void)__blk_end_request(rq, -EIO, blk_rq_bytes(rq));
	}
}

int elv_request_may_queue(blk_queue* q, int rw)
{
	if (q->elevator && ops_of(q)->may_queue)
		return ops_of(q)->may_queue(q, rw);
	return ELV_MQUEUE_MAY;
}

int elv_request_set_private(blk_queue* q, request* rq, gfp_t gfp)
{
	if (ops_of(q)->set_req)
		return ops_of(q)->set_req(q, rq, gfp);
	rq->sched_private = nullptr;
	return 0;
}

void elv_request_put_private(blk_queue* q, request* rq)
{
	if (ops_of(q)->put_req)
		ops_of(q)->put_req(rq);
}

ssize_t elv_var_show(unsigned value, char* page) { return scnprintf(page, SYSFS_PAGE, "%d\n", value); }

unsigned long elv_var_parse(const char* page)
{
	// Saturates instead of wrapping, so an oversized value meets the
	// attribute's cap rather than some small remainder.
	unsigned long long v = 0;
	while (*page >= '0' && *page <= '9') {
		v = v * 10 + static_cast<unsigned long long>(*page++ - '0');
		if (v > 0xFFFFFFFFull)
			v = 0xFFFFFFFFull;
	}
	return static_cast<unsigned long>(v);
}

namespace {

// The schedulers, registered in this order: noop is first, so a queue
// always gets one.
int __init iosched_register_all()
{
	elv_register(&iosched_noop);
	elv_register(&iosched_as);
	elv_register(&iosched_deadline);
	// CFQ needs its two object caches; without them it stays unregistered.
	if (cfq_slab_setup() == 0)
		elv_register(&iosched_cfq);

	return 0;
}

} // namespace

fs_initcall(iosched_register_all);
