// The request queue and its schedulers on a test disk whose request
// function records the order in which requests reach it and completes
// them only when the test says so (a scripted service delay).  Times are
// moved by setting deadlines and wait stamps, never by sleeping.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/delay.h>
#include <zuvex/elevator.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/iocontext.h>
#include <zuvex/ioprio.h>
#include <zuvex/rcupdate.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>
#include "ktest_util.h"
#include "ktest_threads.h"
#include <initializer_list>
#include "log_capture.h"

namespace {

constexpr unsigned MAX_LOG = 512;
constexpr unsigned long DATA_BYTES = 4ul << 20;   // the first 8192 sectors hold data

struct rq_disk {
	blk_queue* q;
	gendisk* disk;
	bdev* bd;
	unsigned char* data;
	u32 sectors;
	// Requests taken by the request function and not yet completed.
	request* inflight[64];
	unsigned ninflight;
	unsigned depth;   // how many the "hardware" holds at once
	// Every request the request function took: start sector and direction.
	u32 log_sector[MAX_LOG];
	u8 log_dir[MAX_LOG];
	u8 log_kind[MAX_LOG];
	unsigned nlog;
};

int rq_major;

void rq_disk_request_fn(blk_queue* q) __must_hold(q->guard_lock)
{
	auto* d = static_cast<rq_disk*>(q->queuedata);
	while (d->ninflight < d->depth) {
		request* rq = elv_next_request(q);
		if (!rq)
			break;
		blkdev_dequeue_request(rq);
		if (d->nlog < MAX_LOG) {
			d->log_sector[d->nlog] = rq->pos_sector;
			d->log_dir[d->nlog] = static_cast<u8>(rq_data_dir(rq));
			d->log_kind[d->nlog] = static_cast<u8>(rq->kind);
			d->nlog++;
		}
		d->inflight[d->ninflight++] = rq;
	}
}

// Moves the data of a file-system request and ends it.
void rq_disk_serve(rq_disk* d, request* rq)
{
	if (blk_fs_request(rq)) {
		u64 pos = static_cast<u64>(rq->pos_sector) << 9;
		for (bio* b = rq->first_bio; b; b = b->queue_next) {
			for (unsigned i = b->vec_index; i < b->vec_count; i++) {
				biovec* v = &b->vec_array[i];
				char* p = static_cast<char*>(kmap(v->vec_page)) + v->vec_offset;
				if (pos + v->vec_len > DATA_BYTES)
					;
				else if (rq_data_dir(rq))
					memcpy(d->data + pos, p, v->vec_len);
				else
					memcpy(p, d->data + pos, v->vec_len);
				kunmap(v->vec_page);
				pos += v->vec_len;
			}
		}
	}
	(void)__blk_end_request(rq, 0, blk_rq_bytes(rq));
}

// Completes the oldest request in flight; false when none is.
bool rq_disk_complete_one(rq_disk* d)
{
	spin_irq_guard g(d->q->guard_lock);
	if (!d->ninflight)
		return false;
	request* rq = d->inflight[0];
	memmove(d->inflight, d->inflight + 1, --d->ninflight * sizeof(request*));
	rq_disk_serve(d, rq);
	// The driver looks for more work after each completion.
	blk_start_queueing(d->q);
	return true;
}

void rq_disk_run(rq_disk* d)
{
	spin_irq_guard g(d->q->guard_lock);
	blk_start_queueing(d->q);
}

// Serves everything; a scheduler that holds requests back (waiting for a
// task's next request) is given the few milliseconds its timer needs.
void rq_disk_drain(rq_disk* d)
{
	for (int i = 0; i < 4096; i++) {
		rq_disk_run(d);
		if (rq_disk_complete_one(d))
			continue;
		bool empty;
		{
			spin_irq_guard g(d->q->guard_lock);
			empty = elv_queue_empty(d->q);
		}
		if (empty)
			break;
		msleep(2);
	}
}

const blkdev_ops rq_disk_ops = {};

bool rq_disk_create(rq_disk* d, const char* sched, u32 sectors = 1 << 20)
{
	memset(d, 0, sizeof(*d));
	if (!rq_major)
		rq_major = register_blkdev(0, "ktestrq");
	d->sectors = sectors;
	d->depth = 1;
	d->data = static_cast<unsigned char*>(vmalloc(DATA_BYTES));
	if (!d->data)
		return false;
	d->q = blk_init_queue(rq_disk_request_fn, nullptr);
	if (!d->q)
		return false;
	d->q->queuedata = d;
	if (sched && elv_switch(d->q, sched))
		return false;
	d->disk = alloc_disk(1);
	d->disk->major_no = rq_major;
	d->disk->minor_base = 0;
	d->disk->dev_ops = &rq_disk_ops;
	d->disk->queue = d->q;
	d->disk->driver_private = d;
	scnprintf(d->disk->name, sizeof(d->disk->name), "krq0");
	set_capacity(d->disk, sectors);
	add_disk(d->disk);
	d->bd = bdget_disk(d->disk, 0);
	return d->bd && !blkdev_get(d->bd, BLK_MODE_READ | BLK_MODE_WRITE);
}

void rq_disk_destroy(rq_disk* d)
{
	rq_disk_drain(d);
	if (d->bd)
		blkdev_put(d->bd, BLK_MODE_READ | BLK_MODE_WRITE);
	del_gendisk(d->disk);
	put_disk(d->disk);
	blk_cleanup_queue(d->q);
	vfree(d->data);
}

// A test request (no bios) of n sectors at a sector, from the pool.
request* make_rq(rq_disk* d, u32 sector, int dir, u32 n = 8)
{
	request* rq = blk_get_request(d->q, dir, GFP_KERNEL);
	rq->kind = REQ_TYPE_FS;
	rq->pos_sector = rq->hw_pos_sector = sector;
	rq->sector_count = rq->hw_sector_count = n;
	rq->cur_sector_count = rq->hw_cur_sector_count = n;
	rq->disk = d->disk;
	rq->created_at = jiffies;
	return rq;
}

void add_sorted(rq_disk* d, request* rq)
{
	spin_irq_guard g(d->q->guard_lock);
	__elv_add_request(d->q, rq, ELEVATOR_INSERT_SORT, 0);
}

// Bios whose completion is counted.
int bios_done, bios_failed;
void count_bio_done(bio* b, int error)
{
	bios_done++;
	if (error)
		bios_failed++;
	__free_page(static_cast<page*>(b->done_private));
	bio_put(b);
}

bio* make_bio(rq_disk* d, u32 sector, int rw, u8 fill)
{
	bio* b = bio_alloc(GFP_KERNEL, 1);
	page* p = alloc_page(GFP_KERNEL);
	memset(page_address(p), fill, PAGE_SIZE);
	b->start_sector = sector;
	b->target_bdev = d->bd;
	b->done_private = p;
	if (bio_add_page(b, p, PAGE_SIZE, 0) != static_cast<int>(PAGE_SIZE))
		ktest_fail(ktest_current(), __FILE__, __LINE__, "bio_add_page refused a page");
	b->on_done = count_bio_done;
	b->rw_flags |= static_cast<u32>(rw);
	return b;
}

elv_fs_entry* iosched_attr(blk_queue* q, const char* name)
{
	for (elv_fs_entry* e = q->elevator->type->attrs; e && e->attr.name; e++)
		if (!strcmp(e->attr.name, name))
			return e;
	return nullptr;
}

int attr_read(blk_queue* q, const char* name)
{
	char buf[32];
	elv_fs_entry* e = iosched_attr(q, name);
	if (!e || e->show(q->elevator, buf) <= 0)
		return -1;
	return static_cast<int>(simple_strtol(buf, nullptr, 10));
}

void attr_write(blk_queue* q, const char* name, const char* value)
{
	elv_fs_entry* e = iosched_attr(q, name);
	if (e)
		(void)e->store(q->elevator, value, strlen(value));
}

// ---- The framework ----

void test_dispatch_sort_boundary_1000(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	struct { u32 sector; int dir; u32 expect[4]; } cases[] = {
		{ 1300, 0, { 1200, 1300, 1500, 300 } },
		{ 200, 0, { 1200, 1500, 200, 300 } },
		{ 400, 0, { 1200, 1500, 300, 400 } },
		{ 100, 1, { 1200, 1500, 300, 100 } },
	};
	for (auto& c : cases) {
		request* list[4];
		spin_irq_guard g(d.q->guard_lock);
		d.q->boundary_end_sector = 1000;
		const u32 present[] = { 1200, 1500, 300 };
		for (int i = 0; i < 3; i++) {
			g.unlock();
			list[i] = make_rq(&d, present[i], 0);
			g.lock();
			list_add_tail(&list[i]->queue_link, &d.q->dispatch_list);
		}
		g.unlock();
		list[3] = make_rq(&d, c.sector, c.dir);
		g.lock();
		d.q->nr_sorted++;
		elv_dispatch_sort(d.q, list[3]);
		int i = 0;
		for (request* rq : list_items(&d.q->dispatch_list, &request::queue_link)) {
			if (i < 4)
				KT_EXPECT_EQ(t, rq->pos_sector, c.expect[i]);
			i++;
		}
		KT_EXPECT_EQ(t, i, 4);
		for (request* rq : list) {
			list_del_init(&rq->queue_link);
			__blk_put_request(d.q, rq);
		}
	}
	rq_disk_destroy(&d);
}

void test_noop_leaves_in_arrival_order_through_the_sort(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	d.depth = 0;   // the "hardware" takes nothing until the test opens it
	const u32 sectors[] = { 5000, 9000, 100, 7000 };
	for (u32 s : sectors)
		add_sorted(&d, make_rq(&d, s, 0));
	{
		// All four leave the scheduler before the driver takes any.
		spin_irq_guard g(d.q->guard_lock);
		int moved = 0;
		while (d.q->elevator->type_ops->dispatch(d.q, 0))
			moved++;
		KT_EXPECT_EQ(t, moved, 4);
	}
	d.depth = 64;
	rq_disk_run(&d);
	// Arrival order, each placed by the sector sort: the later 100 and
	// 7000 pass requests already waiting.
	const u32 expect[] = { 100, 5000, 7000, 9000 };
	KT_ASSERT(t, d.nlog == 4);
	for (unsigned i = 0; i < 4; i++)
		KT_EXPECT_EQ(t, d.log_sector[i], expect[i]);
	rq_disk_destroy(&d);
}

void test_back_merge_through_the_hash_not_the_hint(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	d.depth = 0;
	bios_done = bios_failed = 0;
	generic_make_request(make_bio(&d, 0, WRITE, 1));
	generic_make_request(make_bio(&d, 1000, WRITE, 2));
	// The hint is the request at 1000; a bio at 8 back-merges with the one
	// at 0 through the hash.
	generic_make_request(make_bio(&d, 8, WRITE, 3));
	KT_EXPECT_EQ(t, unguarded_read(d.q->nr_sorted), 2u);
	d.depth = 64;
	rq_disk_drain(&d);
	KT_EXPECT_EQ(t, d.nlog, 2u);
	KT_EXPECT_EQ(t, bios_done, 3);
	KT_EXPECT_EQ(t, bios_failed, 0);
	KT_EXPECT_EQ(t, d.data[8 * 512], 3);
	KT_EXPECT_EQ(t, d.data[1000 * 512], 2);
	rq_disk_destroy(&d);
}

void test_scheduler_attribute_lists_types_and_switches(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	char buf[128];
	elv_scheduler_show(d.q, buf);
	KT_EXPECT_STREQ(t, buf, "[noop] anticipatory deadline cfq \n");
	KT_EXPECT_EQ(t, elv_scheduler_store(d.q, "deadline\n", 9), 9);
	elv_scheduler_show(d.q, buf);
	KT_EXPECT_STREQ(t, buf, "noop anticipatory [deadline] cfq \n");
	// The current name: success, no switch.
	elevator* e = d.q->elevator;
	KT_EXPECT_EQ(t, elv_scheduler_store(d.q, " deadline ", 10), 10);
	KT_EXPECT(t, d.q->elevator == e);
	{
		log_capture cap;
		KT_EXPECT_EQ(t, elv_scheduler_store(d.q, "nosuch", 6), -EINVAL);
		KT_EXPECT(t, strstr(cap.text(), "elevator: type nosuch not found\n"));
	}
	rq_disk_destroy(&d);
}

struct switch_job {
	rq_disk* d;
	const char* name;
	int result;
};

void run_switch(void* p)
{
	auto* job = static_cast<switch_job*>(p);
	job->result = elv_switch(job->d->q, job->name);
}

// Requests in flight and queued while the scheduler changes under them:
// every bio completes with its data, and the old instance leaves empty.
void switch_under_io(ktest_ctx* t, std::initializer_list<const char*> order)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	d.depth = 2;
	bios_done = bios_failed = 0;
	int submitted = 0;
	for (const char* name : order) {
		for (int i = 0; i < 20; i++, submitted++)
			generic_make_request(make_bio(&d, static_cast<u32>(submitted) * 64, WRITE,
				static_cast<u8>(submitted + 1)));
		rq_disk_complete_one(&d);
		// The switch waits for the requests the old instance gave out;
		// the "hardware" goes on completing them meanwhile.
		switch_job job = { &d, name, 1 };
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_run(&th, run_switch, &job, "kt_switch"));
		while (!ktest_thread_ended(&th)) {
			if (!rq_disk_complete_one(&d))
				schedule();
		}
		ktest_thread_join(&th);
		KT_EXPECT_EQ(t, job.result, 0);
		KT_EXPECT_EQ(t, unguarded_read(d.q->nr_sorted), 0u);
		KT_EXPECT_STREQ(t, d.q->elevator->type->name, name);
	}
	rq_disk_drain(&d);
	KT_EXPECT_EQ(t, bios_done, submitted);
	KT_EXPECT_EQ(t, bios_failed, 0);
	for (int i = 0; i < submitted; i++)
		KT_EXPECT_EQ(t, d.data[static_cast<u32>(i) * 64 * 512 + 100], static_cast<u8>(i + 1));
	KT_EXPECT_EQ(t, unguarded_read(d.q->nr_sorted), 0u);
	rq_disk_destroy(&d);
}

void test_switch_under_io_loses_nothing(ktest_ctx* t) { switch_under_io(t, { "deadline", "noop", "deadline" }); }

void test_switch_to_and_from_cfq_under_io_loses_nothing(ktest_ctx* t)
{
	switch_under_io(t, { "cfq", "deadline", "cfq", "noop", "cfq", "anticipatory" });
}

// A driver completing a request in pieces: 1 while bytes remain, 0 at the
// last, the bio completed once with all its bytes.
void test_partial_completion_returns_until_the_last_byte(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	bios_done = bios_failed = 0;
	generic_make_request(make_bio(&d, 64, READ, 0));
	rq_disk_run(&d);
	KT_ASSERT(t, d.ninflight == 1);
	request* rq = d.inflight[0];
	d.ninflight = 0;
	spin_irq_guard g(d.q->guard_lock);
	KT_EXPECT_EQ(t, rq->sector_count, 8u);
	KT_EXPECT_EQ(t, __blk_end_request(rq, 0, 1024), 1);
	KT_EXPECT_EQ(t, rq->pos_sector, 66u);
	KT_EXPECT_EQ(t, rq->sector_count, 6u);
	KT_EXPECT_EQ(t, __blk_end_request(rq, 0, 2048), 1);
	KT_EXPECT_EQ(t, bios_done, 0);
	KT_EXPECT_EQ(t, __blk_end_request(rq, 0, 1024), 0);
	KT_EXPECT_EQ(t, bios_done, 1);
	KT_EXPECT_EQ(t, bios_failed, 0);
	KT_EXPECT_EQ(t, d.q->allocated[0], 0);
	g.unlock();
	rq_disk_destroy(&d);
}

// Giving a started request back puts it at the head and leaves the plug.
void test_requeue_goes_first_and_never_unplugs(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	d.depth = 0;
	add_sorted(&d, make_rq(&d, 500, READ));
	add_sorted(&d, make_rq(&d, 100, READ));
	d.depth = 1;
	rq_disk_run(&d);
	KT_ASSERT(t, d.ninflight == 1);
	request* first = d.inflight[0];
	d.ninflight = 0;
	{
		spin_irq_guard g(d.q->guard_lock);
		blk_plug_device(d.q);
		blk_requeue_request(d.q, first);
		KT_EXPECT(t, blk_queue_flag(d.q, QUEUE_FLAG_PLUGGED));
		KT_EXPECT(t, rq_entry_fifo(d.q->dispatch_list.next) == first);
		KT_EXPECT(t, !blk_rq_started(first));
	}
	rq_disk_drain(&d);
	KT_ASSERT(t, d.nlog == 3);
	KT_EXPECT_EQ(t, d.log_sector[1], d.log_sector[0]);
	rq_disk_destroy(&d);
}

// ---- The request pool ----

void test_pool_congestion_full_mark_and_batching(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	static request* got[200];
	unsigned n = 0;
	io_context* ioc = io_context_current(GFP_KERNEL, -1);
	KT_ASSERT(t, ioc);
	ioc->batch_left = 0;
	// 112 allocations leave the direction uncongested; the 113th marks it.
	for (; n < 112; n++)
		got[n] = blk_get_request(d.q, WRITE, GFP_ATOMIC);
	KT_EXPECT(t, !bdi_write_congested(&d.q->backing_info));
	got[n++] = blk_get_request(d.q, WRITE, GFP_ATOMIC);
	KT_EXPECT(t, bdi_write_congested(&d.q->backing_info));
	for (; n < 127; n++)
		got[n] = blk_get_request(d.q, WRITE, GFP_ATOMIC);
	KT_EXPECT(t, !blk_queue_flag(d.q, QUEUE_FLAG_WRITEFULL));
	// The 128th sets the full mark and makes this task a batcher.
	got[n++] = blk_get_request(d.q, WRITE, GFP_ATOMIC);
	KT_EXPECT(t, blk_queue_flag(d.q, QUEUE_FLAG_WRITEFULL));
	KT_EXPECT_EQ(t, ioc->batch_left, 31);
	// Within 20 ms of its wait a batcher takes the rest of its 32.
	unsigned batch = 0;
	for (;;) {
		ioc->waited_at = jiffies;
		request* rq = blk_get_request(d.q, WRITE, GFP_ATOMIC);
		if (!rq)
			break;
		got[n++] = rq;
		batch++;
	}
	KT_EXPECT_EQ(t, batch, 31u);
	// Past its batch, or 20 ms after the wait, a task is refused.
	ioc->batch_left = 5;
	ioc->waited_at = jiffies - 21;
	KT_EXPECT(t, !blk_get_request(d.q, WRITE, GFP_ATOMIC));
	// Reads are a direction of their own.
	request* r = blk_get_request(d.q, READ, GFP_ATOMIC);
	KT_EXPECT(t, r);
	blk_put_request(r);
	// No direction ever holds more than 192, batching or not.
	ioc->batch_left = 100;
	for (;;) {
		ioc->waited_at = jiffies;
		request* rq = blk_get_request(d.q, WRITE, GFP_ATOMIC);
		if (!rq)
			break;
		got[n++] = rq;
	}
	KT_EXPECT_EQ(t, n, 192u);
	KT_EXPECT_EQ(t, d.q->allocated[1], 192);
	// Freeing: the mark clears at 127 (one below the limit), congestion
	// below 103.
	while (n > 103) {
		blk_put_request(got[--n]);
		if (n == 127)
			KT_EXPECT(t, !blk_queue_flag(d.q, QUEUE_FLAG_WRITEFULL));
		if (n == 103)
			KT_EXPECT(t, bdi_write_congested(&d.q->backing_info));
	}
	blk_put_request(got[--n]);
	KT_EXPECT(t, !bdi_write_congested(&d.q->backing_info));
	while (n)
		blk_put_request(got[--n]);
	ioc->batch_left = 0;
	rq_disk_destroy(&d);
}

void test_nr_requests_floor_and_thresholds(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	KT_EXPECT_EQ(t, d.q->congestion_on, 113u);
	KT_EXPECT_EQ(t, d.q->congestion_off, 103u);
	{
		spin_irq_guard g(d.q->guard_lock);
		d.q->nr_requests = 4;
		blk_queue_nr_requests_changed(d.q);
	}
	KT_EXPECT_EQ(t, d.q->congestion_on, 4u);
	KT_EXPECT_EQ(t, d.q->congestion_off, 3u);
	rq_disk_destroy(&d);
}

// A request function running its own queue is not re-entered.
int reentries;
void reentering_request_fn(blk_queue* q) __must_hold(q->guard_lock)
{
	reentries++;
	if (reentries == 1)
		__blk_run_queue(q);
}

void test_request_fn_running_its_queue_is_deferred(ktest_ctx* t)
{
	blk_queue* q = blk_init_queue(reentering_request_fn, nullptr);
	KT_ASSERT(t, q);
	reentries = 0;
	{
		spin_irq_guard g(q->guard_lock);
		request rq;
		blk_rq_init(q, &rq);
		rq.kind = REQ_TYPE_SPECIAL;
		list_add_tail(&rq.queue_link, &q->dispatch_list);
		__blk_run_queue(q);
		KT_EXPECT_EQ(t, reentries, 1);
		KT_EXPECT(t, blk_queue_flag(q, QUEUE_FLAG_PLUGGED));
		list_del_init(&rq.queue_link);
		// Plugging a stopped queue does nothing; stopping removes the plug.
		blk_stop_queue(q);
		KT_EXPECT(t, !blk_queue_flag(q, QUEUE_FLAG_PLUGGED));
		blk_plug_device(q);
		KT_EXPECT(t, !blk_queue_flag(q, QUEUE_FLAG_PLUGGED));
	}
	blk_sync_queue(q);
	blk_cleanup_queue(q);
}

// ---- Deadline ----

void test_deadline_batches_read_read_write(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "deadline"));
	d.depth = 0;
	for (u32 i = 0; i < 40; i++)
		add_sorted(&d, make_rq(&d, i * 8, READ));
	for (u32 i = 0; i < 40; i++)
		add_sorted(&d, make_rq(&d, 500000 + i * 8, WRITE));
	d.depth = 1;
	rq_disk_drain(&d);
	KT_ASSERT(t, d.nlog == 80);
	// Runs of one direction: at most 16 each; a read sweep that runs out
	// of sectors ends its batch early.
	const struct { int dir; unsigned len; } runs[] = { { 0, 32 }, { 1, 16 }, { 0, 8 }, { 1, 24 } };
	unsigned pos = 0;
	for (auto& r : runs) {
		for (unsigned i = 0; i < r.len; i++, pos++)
			KT_EXPECT_EQ(t, d.log_dir[pos], r.dir);
	}
	// Within a read batch the sectors ascend.
	for (unsigned i = 1; i < 32; i++)
		KT_EXPECT(t, d.log_sector[i] > d.log_sector[i - 1]);
	rq_disk_destroy(&d);
}

void test_deadline_expired_write_served_first(ktest_ctx* t)
{
	// One request per batch, so every batch looks at the FIFO again.
	struct { bool expired; u32 expect[4]; } cases[] = {
		{ false, { 1000, 1008, 1016, 90000 } },
		{ true, { 1000, 90000, 1008, 1016 } },
	};
	for (auto& c : cases) {
		rq_disk d;
		KT_ASSERT(t, rq_disk_create(&d, "deadline"));
		attr_write(d.q, "fifo_batch", "1");
		d.depth = 0;
		add_sorted(&d, make_rq(&d, 1000, WRITE));
		request* old = make_rq(&d, 90000, WRITE);
		add_sorted(&d, old);
		add_sorted(&d, make_rq(&d, 1008, WRITE));
		add_sorted(&d, make_rq(&d, 1016, WRITE));
		if (c.expired) {
			// Its 5 s have passed.
			spin_irq_guard g(d.q->guard_lock);
			old->fifo_time = jiffies - 1;
		}
		d.depth = 1;
		rq_disk_drain(&d);
		KT_EXPECT_EQ(t, d.nlog, 4u);
		for (unsigned i = 0; i < 4 && i < d.nlog; i++)
			KT_EXPECT_EQ(t, d.log_sector[i], c.expect[i]);
		rq_disk_destroy(&d);
	}
}

// The FIFO windows a queued request gets: 500 ms for a read, 5 s for a
// write.  Aged by 501 ms, a read is past its window and served ahead of
// the sector order; a write of the same age is not.
void test_deadline_fifo_windows_500_ms_and_5_s(ktest_ctx* t)
{
	struct { int dir; unsigned window_ms; u32 expect[4]; } cases[] = {
		{ READ, 500, { 1000, 90000, 1008, 1016 } },
		{ WRITE, 5000, { 1000, 1008, 1016, 90000 } },
	};
	const unsigned long age = msecs_to_jiffies(501);
	for (auto& c : cases) {
		rq_disk d;
		KT_ASSERT(t, rq_disk_create(&d, "deadline"));
		attr_write(d.q, "fifo_batch", "1");
		d.depth = 0;
		add_sorted(&d, make_rq(&d, 1000, c.dir));
		request* old = make_rq(&d, 90000, c.dir);
		unsigned long before = jiffies;
		add_sorted(&d, old);
		unsigned long after = jiffies;
		add_sorted(&d, make_rq(&d, 1008, c.dir));
		add_sorted(&d, make_rq(&d, 1016, c.dir));
		unsigned long window = msecs_to_jiffies(c.window_ms);
		{
			spin_irq_guard g(d.q->guard_lock);
			KT_EXPECT(t, old->fifo_time - before >= window && old->fifo_time - after <= window);
			old->fifo_time -= age;
		}
		d.depth = 1;
		rq_disk_drain(&d);
		KT_EXPECT_EQ(t, d.nlog, 4u);
		for (unsigned i = 0; i < 4 && i < d.nlog; i++)
			KT_EXPECT_EQ(t, d.log_sector[i], c.expect[i]);
		rq_disk_destroy(&d);
	}
}

void test_deadline_tunable_bounds(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "deadline"));
	KT_EXPECT_EQ(t, attr_read(d.q, "read_expire"), 500);
	KT_EXPECT_EQ(t, attr_read(d.q, "write_expire"), 5000);
	KT_EXPECT_EQ(t, attr_read(d.q, "fifo_batch"), 16);
	KT_EXPECT_EQ(t, attr_read(d.q, "writes_starved"), 2);
	attr_write(d.q, "front_merges", "7");
	KT_EXPECT_EQ(t, attr_read(d.q, "front_merges"), 1);
	attr_write(d.q, "front_merges", "-3");
	KT_EXPECT_EQ(t, attr_read(d.q, "front_merges"), 0);
	attr_write(d.q, "read_expire", "-5");
	KT_EXPECT_EQ(t, attr_read(d.q, "read_expire"), 0);
	attr_write(d.q, "writes_starved", "-2");
	KT_EXPECT_EQ(t, attr_read(d.q, "writes_starved"), -2);
	attr_write(d.q, "fifo_batch", "-1");
	KT_EXPECT_EQ(t, attr_read(d.q, "fifo_batch"), 0);
	rq_disk_destroy(&d);
}

// ---- CFQ ----

// A request of 8 sectors made and queued as the given task context.
void add_rq_ioc(rq_disk* d, io_context* ioc, u32 sector, int dir)
{
	io_context* saved = current->io_context;
	current->io_context = ioc;
	add_sorted(d, make_rq(d, sector, dir));
	current->io_context = saved;
}

io_context* ioc_with_prio(unsigned prio)
{
	io_context* ioc = io_context_alloc(GFP_KERNEL, -1);
	if (ioc)
		ioc->io_prio = static_cast<u16>(prio);
	return ioc;
}

unsigned log_count(const rq_disk* d, int dir)
{
	unsigned n = 0;
	for (unsigned i = 0; i < d->nlog; i++)
		n += d->log_dir[i] == dir;
	return n;
}

// The slice starts at a queue's first completion and lasts by its kind
// and level: base + base/5 * (4 - level).
void test_cfq_slice_length_by_kind_and_level(ktest_ctx* t)
{
	struct {
		int dir;
		unsigned prio;
		long ms;
	} cases[] = {
		{ READ, ioprio_value(IOPRIO_CLASS_BE, 0), 180 },
		{ READ, ioprio_value(IOPRIO_CLASS_BE, 4), 100 },
		{ READ, ioprio_value(IOPRIO_CLASS_BE, 7), 40 },
		{ READ, 0, 100 },   // no priority: nice 0 gives level 4
		{ READ, ioprio_value(IOPRIO_CLASS_RT, 0), 180 },
		{ WRITE, ioprio_value(IOPRIO_CLASS_BE, 0), 72 },
		{ WRITE, ioprio_value(IOPRIO_CLASS_BE, 4), 40 },
		{ WRITE, ioprio_value(IOPRIO_CLASS_BE, 7), 16 },
	};
	for (auto& c : cases) {
		rq_disk d;
		KT_ASSERT(t, rq_disk_create(&d, "cfq"));
		// A second busy queue keeps each pass at one request, so the
		// queue under test stays active with a request left.
		attr_write(d.q, "quantum", "1");
		io_context* a = ioc_with_prio(c.prio);
		io_context* other = ioc_with_prio(ioprio_value(IOPRIO_CLASS_BE, 5));
		KT_ASSERT(t, a && other);
		add_rq_ioc(&d, a, 1000, c.dir);
		add_rq_ioc(&d, a, 5000, c.dir);
		add_rq_ioc(&d, a, 7000, c.dir);
		add_rq_ioc(&d, other, 900000, WRITE);
		rq_disk_run(&d);
		KT_EXPECT_EQ(t, cfq_test_active_slice_left(d.q), -1l);
		unsigned long before = jiffies;
		rq_disk_complete_one(&d);
		long left = cfq_test_active_slice_left(d.q);
		long passed = static_cast<long>(jiffies - before);
		KT_EXPECT(t, left <= c.ms && left >= c.ms - passed - 1);
		rq_disk_destroy(&d);
		put_io_context(a);
		put_io_context(other);
	}
}

// A pass ends at the quantum; when another queue is busy an asynchronous
// queue that sent 2 * slice_async_rq * (8 - level) requests in the pass
// expires and lets the other in, one that sent fewer keeps the disk.  An idle-class queue sends one request a pass while others wait;
// synchronous requests in flight hold asynchronous ones back.
void test_cfq_async_limit_and_idle_class_single_dispatch(ktest_ctx* t)
{
	struct {
		unsigned writes, write_level, quantum;
		unsigned readers, read_prio;   // each reader reads 3 times
		unsigned want_writes, want_reads;
	} cases[] = {
		{ 40, 4, 16, 0, 0, 40, 0 },
		{ 40, 4, 16, 1, ioprio_value(IOPRIO_CLASS_BE, 4), 16, 3 },
		{ 40, 4, 15, 1, ioprio_value(IOPRIO_CLASS_BE, 4), 15, 0 },
		{ 40, 7, 4, 1, ioprio_value(IOPRIO_CLASS_BE, 4), 4, 3 },
		{ 40, 7, 3, 1, ioprio_value(IOPRIO_CLASS_BE, 4), 3, 0 },
		{ 40, 0, 32, 1, ioprio_value(IOPRIO_CLASS_BE, 4), 32, 3 },
		{ 40, 0, 31, 1, ioprio_value(IOPRIO_CLASS_BE, 4), 31, 0 },
		{ 0, 0, 4, 1, ioprio_value(IOPRIO_CLASS_IDLE, 0), 0, 3 },
		{ 0, 0, 4, 2, ioprio_value(IOPRIO_CLASS_IDLE, 0), 0, 2 },
	};
	for (auto& c : cases) {
		rq_disk d;
		KT_ASSERT(t, rq_disk_create(&d, "cfq"));
		d.depth = 64;
		char quantum[12];
		scnprintf(quantum, sizeof(quantum), "%u", c.quantum);
		attr_write(d.q, "quantum", quantum);
		io_context* w = ioc_with_prio(ioprio_value(IOPRIO_CLASS_BE, c.write_level));
		io_context* r[2] = { ioc_with_prio(c.read_prio), ioc_with_prio(c.read_prio) };
		KT_ASSERT(t, w && r[0] && r[1]);
		for (unsigned i = 0; i < c.writes; i++)
			add_rq_ioc(&d, w, 8 * i, WRITE);
		for (unsigned k = 0; k < c.readers; k++)
			for (unsigned i = 0; i < 3; i++)
				add_rq_ioc(&d, r[k], 600000 + 100000 * k + 8 * i, READ);
		rq_disk_run(&d);
		KT_EXPECT_EQ(t, log_count(&d, WRITE), c.want_writes);
		KT_EXPECT_EQ(t, log_count(&d, READ), c.want_reads);
		rq_disk_drain(&d);
		KT_EXPECT_EQ(t, d.nlog, c.writes + 3 * c.readers);
		KT_EXPECT_EQ(t, unguarded_read(d.q->nr_sorted), 0u);
		rq_disk_destroy(&d);
		put_io_context(w);
		put_io_context(r[0]);
		put_io_context(r[1]);
	}
}

// After a read ending at sector 4,008, one request 1,000 sectors behind
// and one 2,500 ahead: the one behind costs 2,000 with penalty 2 and goes
// first; with penalty 3 (3,000) the one ahead does; beyond back_seek_max
// the one behind counts as a wrap and loses.
void test_cfq_back_seek_penalty_and_limit(ktest_ctx* t)
{
	struct {
		const char* penalty;
		const char* max_kb;
		u32 want_first;
	} cases[] = {
		{ nullptr, nullptr, 3008 },
		{ "3", nullptr, 6508 },
		{ nullptr, "499", 6508 },   // 998 sectors back at most
		{ nullptr, "500", 3008 },
	};
	for (auto& c : cases) {
		rq_disk d;
		KT_ASSERT(t, rq_disk_create(&d, "cfq"));
		if (c.penalty)
			attr_write(d.q, "back_seek_penalty", c.penalty);
		if (c.max_kb)
			attr_write(d.q, "back_seek_max", c.max_kb);
		attr_write(d.q, "quantum", "1");
		// The reader's queue stays active, waiting, until its next request.
		attr_write(d.q, "slice_idle", "1000");
		io_context* a = ioc_with_prio(0);
		io_context* other = ioc_with_prio(0);
		KT_ASSERT(t, a && other);
		add_rq_ioc(&d, a, 4000, READ);
		rq_disk_run(&d);
		rq_disk_complete_one(&d);
		// A second busy queue keeps the pass at one request.
		d.depth = 0;
		add_rq_ioc(&d, other, 900000, READ);
		add_rq_ioc(&d, a, 6508, READ);
		add_rq_ioc(&d, a, 3008, READ);
		d.depth = 1;
		rq_disk_run(&d);
		KT_ASSERT(t, d.nlog == 2);
		KT_EXPECT_EQ(t, d.log_sector[1], c.want_first);
		attr_write(d.q, "slice_idle", "0");
		rq_disk_drain(&d);
		KT_EXPECT_EQ(t, d.nlog, 4u);
		rq_disk_destroy(&d);
		put_io_context(a);
		put_io_context(other);
	}
}

// The oldest request goes first once its FIFO time has passed, but the
// FIFO is looked at only once per slice: the next pick is the sorted one
// (100), not the FIFO's next expired request (200).
void test_cfq_fifo_expired_request_first_once_per_slice(ktest_ctx* t)
{
	struct {
		const char* expire_ms;
		u32 want[3];
	} cases[] = {
		{ nullptr, { 100, 200, 3000 } },
		{ "1", { 3000, 100, 200 } },
	};
	for (auto& c : cases) {
		rq_disk d;
		KT_ASSERT(t, rq_disk_create(&d, "cfq"));
		attr_write(d.q, "quantum", "1");
		if (c.expire_ms)
			attr_write(d.q, "fifo_expire_sync", c.expire_ms);
		io_context* a = ioc_with_prio(0);
		io_context* other = ioc_with_prio(ioprio_value(IOPRIO_CLASS_BE, 7));
		KT_ASSERT(t, a && other);
		for (u32 sector : { 3000u, 200u, 100u })
			add_rq_ioc(&d, a, sector, READ);
		add_rq_ioc(&d, other, 900000, WRITE);
		if (c.expire_ms)
			msleep(5);
		rq_disk_run(&d);
		for (int i = 0; i < 3; i++) {
			KT_ASSERT(t, d.nlog == static_cast<unsigned>(i + 1));
			KT_EXPECT_EQ(t, d.log_sector[i], c.want[i]);
			rq_disk_complete_one(&d);
		}
		attr_write(d.q, "slice_idle", "0");
		rq_disk_drain(&d);
		KT_EXPECT_EQ(t, d.nlog, 4u);
		rq_disk_destroy(&d);
		put_io_context(a);
		put_io_context(other);
	}
}

// A best-effort reader is served while a real-time reader becomes busy:
// the real-time one preempts and goes first.
void test_cfq_real_time_preempts_best_effort(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "cfq"));
	io_context* be = ioc_with_prio(ioprio_value(IOPRIO_CLASS_BE, 0));
	io_context* rt = ioc_with_prio(ioprio_value(IOPRIO_CLASS_RT, 7));
	KT_ASSERT(t, be && rt);
	add_rq_ioc(&d, be, 1000, READ);
	rq_disk_run(&d);
	d.depth = 0;
	add_rq_ioc(&d, be, 1016, READ);
	add_rq_ioc(&d, rt, 5000, READ);
	d.depth = 1;
	rq_disk_complete_one(&d);
	KT_ASSERT(t, d.nlog == 2);
	KT_EXPECT_EQ(t, d.log_sector[1], 5000u);
	rq_disk_drain(&d);
	KT_EXPECT_EQ(t, d.nlog, 3u);
	rq_disk_destroy(&d);
	put_io_context(be);
	put_io_context(rt);
}

// After a reader's request completes the disk waits slice_idle for the
// same reader; another reader's request is not served meanwhile.  With
// slice_idle 0 it never waits.
void test_cfq_idles_for_the_same_reader(ktest_ctx* t)
{
	for (const char* idle : { static_cast<const char*>(nullptr), "0" }) {
		rq_disk d;
		KT_ASSERT(t, rq_disk_create(&d, "cfq"));
		// Long enough that the wait cannot end before the test looks.
		attr_write(d.q, "slice_idle", idle ? idle : "1000");
		io_context* a = ioc_with_prio(0);
		io_context* b = ioc_with_prio(0);
		KT_ASSERT(t, a && b);
		add_rq_ioc(&d, a, 1000, READ);
		rq_disk_run(&d);
		add_rq_ioc(&d, b, 900000, READ);
		rq_disk_complete_one(&d);
		KT_EXPECT_EQ(t, d.nlog, idle ? 2u : 1u);
		if (!idle) {
			// The reader's next nearby request ends the wait and goes first.
			add_rq_ioc(&d, a, 1008, READ);
			KT_ASSERT(t, d.nlog == 2);
			KT_EXPECT_EQ(t, d.log_sector[1], 1008u);
		}
		attr_write(d.q, "slice_idle", "0");
		rq_disk_drain(&d);
		rq_disk_destroy(&d);
		put_io_context(a);
		put_io_context(b);
	}
}

void test_cfq_tunables_defaults_and_bounds(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "cfq"));
	struct {
		const char* name;
		int def;
		const char* write;
		int stored;
	} cases[] = {
		{ "quantum", 4, "0", 1 },
		{ "fifo_expire_sync", 125, "0", 1 },
		{ "fifo_expire_async", 250, "0", 1 },
		{ "back_seek_max", 16384, "0", 0 },
		{ "back_seek_penalty", 2, "0", 1 },
		{ "slice_sync", 100, "0", 1 },
		{ "slice_async", 40, "0", 1 },
		{ "slice_async_rq", 2, "0", 1 },
		{ "slice_idle", 8, "0", 0 },
		{ "slice_sync", 1, "250 ms", 250 },   // trailing text ignored
	};
	for (auto& c : cases) {
		KT_EXPECT_EQ(t, attr_read(d.q, c.name), c.def);
		elv_fs_entry* e = iosched_attr(d.q, c.name);
		KT_ASSERT(t, e);
		KT_EXPECT_EQ(t, e->store(d.q->elevator, c.write, strlen(c.write)), static_cast<ssize_t>(strlen(c.write)));
		KT_EXPECT_EQ(t, attr_read(d.q, c.name), c.stored);
	}
	rq_disk_destroy(&d);
}

struct cfq_io_job {
	rq_disk* d;
	u32 sector;
};

void run_cfq_io(void* p)
{
	auto* job = static_cast<cfq_io_job*>(p);
	generic_make_request(make_bio(job->d, job->sector, READ, 0));
}

// Each task that did I/O has its own record; when the task exits the
// record is detached, and freed with the task's context.
void test_cfq_contexts_freed_when_their_tasks_exit(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "cfq"));
	d.depth = 8;
	rcu_barrier();
	int start = cfq_test_live_contexts();
	bios_done = bios_failed = 0;
	for (int i = 0; i < 20; i++) {
		cfq_io_job job = { &d, static_cast<u32>(i) * 1000 };
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_run(&th, run_cfq_io, &job, "kt_cfqio"));
		while (!ktest_thread_ended(&th)) {
			if (!rq_disk_complete_one(&d))
				schedule();
		}
		ktest_thread_join(&th);
	}
	rq_disk_drain(&d);
	KT_EXPECT_EQ(t, bios_done, 20);
	synchronize_rcu();
	rcu_barrier();
	KT_EXPECT_EQ(t, cfq_test_live_contexts(), start);
	rq_disk_destroy(&d);
}

// Sets an io_context's priority as ioprio_set does for its task.
void set_ioc_prio(ktest_ctx* t, io_context* ioc, unsigned prio)
{
	io_context* saved = current->io_context;
	current->io_context = ioc;
	KT_EXPECT_EQ(t, set_task_ioprio(current, static_cast<int>(prio)), 0);
	current->io_context = saved;
}

// Two writers of one class and level share an asynchronous queue, and each
// has its own synchronous one.  A priority change takes effect at the
// context's next request: its asynchronous queue becomes the shared queue
// of the new class and level (the other writer keeps the old one; a new
// writer of the new class and level joins the moved one), and its
// synchronous queue takes the new class and level when it is next used.
// Everything queued before and after the change is served.  The context's
// old asynchronous queue used to be handed back as the "new" one, so the
// writer never moved and the old queue was pinned in the new slot.
void test_cfq_priority_change_kept_the_old_async_queue(ktest_ctx* t)
{
	constexpr int BE0 = ioprio_value(IOPRIO_CLASS_BE, 0);
	struct {
		unsigned to;
		int want;
	} cases[] = {
		{ ioprio_value(IOPRIO_CLASS_BE, 7), ioprio_value(IOPRIO_CLASS_BE, 7) },
		{ ioprio_value(IOPRIO_CLASS_RT, 2), ioprio_value(IOPRIO_CLASS_RT, 2) },
		{ ioprio_value(IOPRIO_CLASS_IDLE, 0), ioprio_value(IOPRIO_CLASS_IDLE, 7) },
		{ 0, ioprio_value(IOPRIO_CLASS_BE, 4) },   // none: nice 0
	};
	for (auto& c : cases) {
		rq_disk d;
		KT_ASSERT(t, rq_disk_create(&d, "cfq"));
		d.depth = 0;
		io_context* a = ioc_with_prio(BE0);
		io_context* b = ioc_with_prio(BE0);
		KT_ASSERT(t, a && b);
		add_rq_ioc(&d, a, 1000, WRITE);
		add_rq_ioc(&d, b, 2000, WRITE);
		add_rq_ioc(&d, a, 3000, READ);
		add_rq_ioc(&d, b, 4000, READ);
		const void* shared = cfq_test_queue(d.q, a, false);
		KT_EXPECT(t, shared && shared == cfq_test_queue(d.q, b, false));
		KT_EXPECT(t, cfq_test_queue(d.q, a, true) != cfq_test_queue(d.q, b, true));
		KT_EXPECT_EQ(t, cfq_test_queue_prio(d.q, a, false), BE0);
		set_ioc_prio(t, a, c.to);
		KT_EXPECT(t, cfq_test_queue(d.q, a, false) == shared);
		add_rq_ioc(&d, a, 5000, WRITE);
		KT_EXPECT(t, cfq_test_queue(d.q, a, false) != shared);
		KT_EXPECT_EQ(t, cfq_test_queue_prio(d.q, a, false), c.want);
		KT_EXPECT(t, cfq_test_queue(d.q, b, false) == shared);
		KT_EXPECT_EQ(t, cfq_test_queue_prio(d.q, b, false), BE0);
		io_context* n = ioc_with_prio(c.to);
		KT_ASSERT(t, n);
		add_rq_ioc(&d, n, 7000, WRITE);
		KT_EXPECT(t, cfq_test_queue(d.q, n, false) == cfq_test_queue(d.q, a, false));
		KT_EXPECT_EQ(t, cfq_test_queue_prio(d.q, a, true), BE0);
		add_rq_ioc(&d, a, 6000, READ);
		KT_EXPECT_EQ(t, cfq_test_queue_prio(d.q, a, true), c.want);
		KT_EXPECT_EQ(t, cfq_test_queue_prio(d.q, b, true), BE0);
		d.depth = 1;
		attr_write(d.q, "slice_idle", "0");
		rq_disk_drain(&d);
		KT_EXPECT_EQ(t, d.nlog, 7u);
		KT_EXPECT_EQ(t, unguarded_read(d.q->nr_sorted), 0u);
		rq_disk_destroy(&d);
		put_io_context(a);
		put_io_context(b);
		put_io_context(n);
	}
}

// A queue whose class changes while it waits in the service tree (its
// context's priority changed between two of its requests): once it has
// been served and left the tree, a best-effort reader still keeps its
// slice and the disk waits for its next request.  The real-time count was
// raised or lowered by the class a queue had when it joined and left, so a
// change in between left it one off for good -- wrapped below zero, every
// best-effort slice was cut after a request as if real-time work waited.
void test_cfq_class_change_on_the_tree_left_a_real_time_count_behind(ktest_ctx* t)
{
	constexpr unsigned BE0 = ioprio_value(IOPRIO_CLASS_BE, 0), RT2 = ioprio_value(IOPRIO_CLASS_RT, 2);
	struct {
		unsigned from, to;
	} cases[] = { { BE0, RT2 }, { RT2, BE0 }, { BE0, ioprio_value(IOPRIO_CLASS_IDLE, 0) } };
	for (auto& c : cases) {
		rq_disk d;
		KT_ASSERT(t, rq_disk_create(&d, "cfq"));
		d.depth = 0;
		io_context* a = ioc_with_prio(c.from);
		KT_ASSERT(t, a);
		add_rq_ioc(&d, a, 3000, READ);
		set_ioc_prio(t, a, c.to);
		add_rq_ioc(&d, a, 3008, READ);
		d.depth = 1;
		attr_write(d.q, "slice_idle", "0");
		rq_disk_drain(&d);
		KT_EXPECT_EQ(t, d.nlog, 2u);
		// The idling case of test_cfq_idles_for_the_same_reader.
		attr_write(d.q, "slice_idle", "1000");
		io_context* x = ioc_with_prio(BE0);
		io_context* y = ioc_with_prio(BE0);
		KT_ASSERT(t, x && y);
		add_rq_ioc(&d, x, 1000, READ);
		rq_disk_run(&d);
		add_rq_ioc(&d, y, 900000, READ);
		rq_disk_complete_one(&d);
		KT_EXPECT_EQ(t, d.nlog, 3u);
		attr_write(d.q, "slice_idle", "0");
		rq_disk_drain(&d);
		KT_EXPECT_EQ(t, d.nlog, 4u);
		rq_disk_destroy(&d);
		put_io_context(a);
		put_io_context(x);
		put_io_context(y);
	}
}

// Two sequential readers, each with one request at a time that the disk
// serves in 250 us and whose next request follows the completion at once:
// best-effort level 0 at the start of the disk, level 7 32 MiB in.  With
// slice_sync 10 ms their slices are 18 and 4 ms, counted from each slice's
// first completion, so a round serves them (18 + 0.25) : (4 + 0.25), about
// 4.3 : 1 (the 180 : 40 of the default slices is the same 4.5 before the
// first request's share).
//
// The far reader starts seeky: its first request is 65,536 sectors from
// the context's zero start position, the seek mean decays by 7/8 per
// request (65,536, 30,583, 19,115, 13,380, 9,914, 7,683) and stays above
// 8,192 for five requests, and while the hardware-queues flag keeps its
// first value 1 (it is judged only with more than 5 requests queued or in
// the driver, which two such readers never reach) a seeky context has no
// idle window.  Until then each of its turns ends with its one request:
// the disk does not wait for its next.  That start is what made a short
// read on hda look like 17 : 1 or worse; the steady share is measured
// after it.
struct share_reader {
	io_context* ioc;
	u32 next;
	unsigned served;
	unsigned turns;   // times it followed the other reader on the disk
};

void test_cfq_two_readers_share_the_disk_by_slice_length(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "cfq"));
	attr_write(d.q, "slice_sync", "10");
	share_reader r[2] = {
		{ ioc_with_prio(ioprio_value(IOPRIO_CLASS_BE, 0)), 0, 0, 0 },
		{ ioc_with_prio(ioprio_value(IOPRIO_CLASS_BE, 7)), 65536, 0, 0 },
	};
	KT_ASSERT(t, r[0].ioc && r[1].ioc);
	for (auto& x : r) {
		add_rq_ioc(&d, x.ioc, x.next, READ);
		x.next += 8;
	}
	rq_disk_run(&d);
	// The first requests of the far reader, one per turn while it is seeky.
	unsigned early[8] = {};
	unsigned far_turns = 0;
	int last = -1;
	unsigned long warm = jiffies + msecs_to_jiffies(150), end = warm + msecs_to_jiffies(440);
	while (time_before(jiffies, end)) {
		if (!d.ninflight) {
			// The scheduler waits for a reader: its timer and kick need a
			// moment.
			msleep(1);
			rq_disk_run(&d);
			continue;
		}
		int k = d.inflight[0]->pos_sector >= 65536;
		udelay(250);
		rq_disk_complete_one(&d);
		if (k != last) {
			if (k == 1)
				far_turns++;
			if (!time_before(jiffies, warm))
				r[k].turns++;
			last = k;
		}
		if (k == 1 && far_turns <= sizeof(early) / sizeof(early[0]))
			early[far_turns - 1]++;
		if (!time_before(jiffies, warm))
			r[k].served++;
		add_rq_ioc(&d, r[k].ioc, r[k].next, READ);
		r[k].next += 8;
		rq_disk_run(&d);
	}
	unsigned ratio100 = r[1].served ? r[0].served * 100 / r[1].served : 0;
	printk("<6>cfq share: level 0 served %u in %u turns, level 7 %u in %u turns: %u.%02u to 1; far reader's "
	       "first turns %u %u %u %u %u %u %u %u requests\n", r[0].served, r[0].turns, r[1].served, r[1].turns,
	       ratio100 / 100, ratio100 % 100, early[0], early[1], early[2], early[3], early[4], early[5], early[6],
	       early[7]);
	// Seeky for its first five requests: one a turn; from the sixth its
	// whole slice, several a turn.
	for (unsigned i = 0; i < 5; i++)
		KT_EXPECT_EQ(t, early[i], 1u);
	// How many requests fit a slice, and so the share, is a matter of the
	// disk's service time against the tick: checked only where both run on
	// the instruction count (the suite's own boot), not where the host's
	// load stretches one against the other (ktest=all).
	if (ktest_exact_clocks_enabled()) {
		KT_EXPECT(t, early[5] > 4 && early[6] > 4 && early[7] > 4);
		// Each reader keeps coming back, and the share follows the slices.
		KT_EXPECT(t, r[1].turns >= 10 && r[0].turns >= 10);
		KT_EXPECT(t, ratio100 >= 350 && ratio100 <= 550);
	}
	rq_disk_destroy(&d);
	put_io_context(r[0].ioc);
	put_io_context(r[1].ioc);
}

// ---- Anticipatory ----

// A read of 8 sectors submitted as the given task context.
void add_read_as(rq_disk* d, io_context* ioc, u32 sector)
{
	io_context* saved = current->io_context;
	current->io_context = ioc;
	add_sorted(d, make_rq(d, sector, READ));
	current->io_context = saved;
}

// Reader A reads twice (think time between), then reader B asks for a
// far sector while A's second read completes: whether the disk waits for A.
void test_as_idles_for_the_same_reader(ktest_ctx* t)
{
	struct {
		unsigned think_ms;
		const char* antic_expire;
		bool waits;
	} cases[] = {
		{ 0, nullptr, true },    // A thinks little: B waits for A's next read
		{ 15, nullptr, false },  // A's think time is past 6 jiffies: B is served
		{ 0, "0", false },       // anticipation turned off
	};
	for (auto& c : cases) {
		rq_disk d;
		KT_ASSERT(t, rq_disk_create(&d, "anticipatory"));
		if (c.antic_expire)
			attr_write(d.q, "antic_expire", c.antic_expire);
		io_context* a = io_context_alloc(GFP_KERNEL, -1);
		io_context* b = io_context_alloc(GFP_KERNEL, -1);
		KT_ASSERT(t, a && b);
		add_read_as(&d, a, 1000);
		rq_disk_run(&d);
		rq_disk_complete_one(&d);
		if (c.think_ms)
			msleep(c.think_ms);
		add_read_as(&d, a, 1008);
		rq_disk_run(&d);
		rq_disk_complete_one(&d);
		add_read_as(&d, b, 900000);
		rq_disk_run(&d);
		KT_EXPECT_EQ(t, d.nlog, c.waits ? 2u : 3u);
		KT_EXPECT_EQ(t, as_test_antic_state(d.q), c.waits ? 2 : 0);
		if (c.waits) {
			// A's next nearby read ends the wait at once and goes first.
			add_read_as(&d, a, 1016);
			rq_disk_run(&d);
			KT_ASSERT(t, d.nlog == 3);
			KT_EXPECT_EQ(t, d.log_sector[2], 1016u);
		}
		rq_disk_destroy(&d);
		put_io_context(a);
		put_io_context(b);
	}
}

// A reader that does not come back: the disk waits for it for antic_expire
// (6 ms) and no longer, then serves the other reader.  Only the lower bound
// is exact; the other reader is served once the wait's timer has run.
void test_as_gives_up_waiting_after_antic_expire(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "anticipatory"));
	KT_EXPECT_EQ(t, attr_read(d.q, "antic_expire"), 6);
	io_context* a = io_context_alloc(GFP_KERNEL, -1);
	io_context* b = io_context_alloc(GFP_KERNEL, -1);
	KT_ASSERT(t, a && b);
	add_read_as(&d, a, 1000);
	rq_disk_run(&d);
	rq_disk_complete_one(&d);
	add_read_as(&d, a, 1008);
	rq_disk_run(&d);
	rq_disk_complete_one(&d);
	unsigned long start = jiffies;
	add_read_as(&d, b, 900000);
	rq_disk_run(&d);
	KT_EXPECT_EQ(t, as_test_antic_state(d.q), 2);
	for (int i = 0; i < 200 && d.nlog < 3; i++)
		msleep(1);
	unsigned long waited = jiffies - start;
	KT_EXPECT_EQ(t, d.nlog, 3u);
	KT_EXPECT_EQ(t, d.log_sector[2], 900000u);
	// The wait began at A's completion, at most a tick before start.
	KT_EXPECT(t, waited >= msecs_to_jiffies(6) - 1);
	rq_disk_destroy(&d);
	put_io_context(a);
	put_io_context(b);
}

void test_as_write_batch_adjustments(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "anticipatory"));
	// The asynchronous batch window is 125 jiffies.
	struct { long late; int count_left; int starved; long size, expect; } cases[] = {
		{ 300, 0, 0, 12, 6 },     // more than three windows late: halved
		{ 100, 0, 0, 12, 11 },    // late: one less
		{ 100, 0, 1, 12, 12 },    // late but starved of writes: kept
		{ -100, 0, 0, 12, 24 },   // early and used up: doubled
		{ -50, 0, 0, 12, 13 },    // a little early: one more
		{ -50, 3, 0, 12, 12 },    // early with writes left: kept
		{ 300, 0, 0, 1, 1 },      // never below 1
	};
	for (auto& c : cases) {
		spin_irq_guard g(d.q->guard_lock);
		KT_EXPECT_EQ(t, as_test_write_batch(d.q, static_cast<unsigned long>(c.late), c.count_left, c.starved,
			c.size), c.expect);
	}
	rq_disk_destroy(&d);
}

void test_as_same_sector_sends_the_older_on(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "anticipatory"));
	d.depth = 0;
	io_context* a = io_context_alloc(GFP_KERNEL, -1);
	io_context* b = io_context_alloc(GFP_KERNEL, -1);
	add_read_as(&d, a, 5000);
	KT_EXPECT(t, list_empty(unguarded_read(&d.q->dispatch_list)));
	add_read_as(&d, b, 5000);
	{
		spin_irq_guard g(d.q->guard_lock);
		KT_ASSERT(t, !list_empty(&d.q->dispatch_list));
		request* first = rq_entry_fifo(d.q->dispatch_list.next);
		KT_EXPECT_EQ(t, first->pos_sector, 5000u);
		KT_EXPECT(t, first->sched_private == a);
	}
	d.depth = 8;
	rq_disk_destroy(&d);
	put_io_context(a);
	put_io_context(b);
}

void test_as_tunables_in_milliseconds(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "anticipatory"));
	const struct { const char* name; int value; } defaults[] = {
		{ "read_expire", 125 }, { "write_expire", 250 }, { "antic_expire", 6 },
		{ "read_batch_expire", 500 }, { "write_batch_expire", 125 },
	};
	for (auto& c : defaults)
		KT_EXPECT_EQ(t, attr_read(d.q, c.name), c.value);
	attr_write(d.q, "read_expire", "9999999999");
	KT_EXPECT_EQ(t, attr_read(d.q, "read_expire"), 2147483647);
	char buf[256];
	elv_fs_entry* est = iosched_attr(d.q, "est_time");
	KT_ASSERT(t, est && est->show(d.q->elevator, buf) > 0);
	KT_EXPECT(t, strstr(buf, "% exit probability\n"));
	KT_EXPECT(t, strstr(buf, " sectors new seek distance\n"));
	rq_disk_destroy(&d);
}

// ---- Tags ----

void test_tags_keep_the_lowest_quarter_for_sync(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	KT_ASSERT(t, blk_queue_init_tags(d.q, 32, nullptr) == 0);
	static request* async[24];
	int got = 0;
	spin_irq_guard g(d.q->guard_lock);
	for (int i = 0; i < 25; i++) {
		g.unlock();
		request* rq = make_rq(&d, static_cast<u32>(i) * 8, WRITE);
		g.lock();
		list_add_tail(&rq->queue_link, &d.q->dispatch_list);
		int busy = blk_queue_start_tag(d.q, rq);
		if (i < 24) {
			KT_EXPECT_EQ(t, busy, 0);
			KT_EXPECT(t, rq->tag_number >= 8 && rq->tag_number <= 31);
			async[got++] = rq;
		} else {
			// The 25th asynchronous request finds no tag of its range.
			KT_EXPECT_EQ(t, busy, 1);
			list_del_init(&rq->queue_link);
			__blk_put_request(d.q, rq);
		}
	}
	g.unlock();
	request* sync = make_rq(&d, 4096, READ);
	g.lock();
	list_add_tail(&sync->queue_link, &d.q->dispatch_list);
	KT_EXPECT_EQ(t, blk_queue_start_tag(d.q, sync), 0);
	KT_EXPECT(t, sync->tag_number >= 0 && sync->tag_number < 8);
	KT_EXPECT(t, blk_queue_find_tag(d.q, sync->tag_number) == sync);
	blk_queue_end_tag(d.q, sync);
	KT_EXPECT_EQ(t, sync->tag_number, -1);
	__blk_put_request(d.q, sync);
	for (int i = 0; i < got; i++) {
		blk_queue_end_tag(d.q, async[i]);
		__blk_put_request(d.q, async[i]);
	}
	KT_EXPECT(t, list_empty(&d.q->busy_tags));
	g.unlock();
	rq_disk_destroy(&d);
}

// ---- Ordered sequences ----

int flushes_prepared;
void test_prepare_flush(blk_queue*, request* rq)
{
	flushes_prepared++;
	rq->kind = REQ_TYPE_SPECIAL;
}

struct flush_job {
	rq_disk* d;
	int result;
};

void run_flush(void* p)
{
	auto* job = static_cast<flush_job*>(p);
	job->result = blkdev_issue_flush(job->d->bd, nullptr);
}

// blkdev_issue_flush in each ordered mode: what reaches the driver.
void test_empty_barrier_in_each_mode(ktest_ctx* t)
{
	struct {
		unsigned mode;
		int result;
		unsigned specials;   // flush requests the driver saw
	} cases[] = {
		{ QUEUE_ORDERED_NONE, -EOPNOTSUPP, 0 },
		{ QUEUE_ORDERED_TAG_FLUSH, 0, 1 },    // 114: only the pre-flush
		{ QUEUE_ORDERED_TAG, 0, 0 },          // 34: served by draining
		{ QUEUE_ORDERED_DRAIN_FLUSH, 0, 1 },  // 113
		{ QUEUE_ORDERED_DRAIN, 0, 0 },        // 33
	};
	for (auto& c : cases) {
		rq_disk d;
		KT_ASSERT(t, rq_disk_create(&d, "noop"));
		KT_EXPECT_EQ(t, blk_queue_ordered(d.q, c.mode, test_prepare_flush), 0);
		flushes_prepared = 0;
		d.depth = 4;
		flush_job job = { &d, 1 };
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_run(&th, run_flush, &job, "kt_flush"));
		while (!ktest_thread_ended(&th)) {
			if (!rq_disk_complete_one(&d))
				schedule();
		}
		ktest_thread_join(&th);
		KT_EXPECT_EQ(t, job.result, c.result);
		KT_EXPECT_EQ(t, d.nlog, c.specials);
		KT_EXPECT_EQ(t, static_cast<unsigned>(flushes_prepared), c.specials);
		rq_disk_destroy(&d);
	}
}

void test_ordered_mode_values(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	log_capture cap;
	KT_EXPECT_EQ(t, blk_queue_ordered(d.q, QUEUE_ORDERED_DRAIN_FLUSH, nullptr), -EINVAL);
	KT_EXPECT(t, strstr(cap.text(), "blk_queue_ordered: prepare_flush_fn required\n"));
	KT_EXPECT_EQ(t, blk_queue_ordered(d.q, 35, test_prepare_flush), -EINVAL);
	KT_EXPECT(t, strstr(cap.text(), "blk_queue_ordered: bad value 35\n"));
	for (unsigned m : { 0u, 33u, 113u, 177u, 34u, 114u, 178u })
		KT_EXPECT_EQ(t, blk_queue_ordered(d.q, m, test_prepare_flush), 0);
	rq_disk_destroy(&d);
}

// A data barrier in drain mode with pre- and post-flush: the driver sees
// the earlier write, then (only once it completed) pre-flush, barrier,
// post-flush, then the later write.
void test_drain_barrier_waits_for_earlier_requests(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	KT_ASSERT(t, blk_queue_ordered(d.q, QUEUE_ORDERED_DRAIN_FLUSH, test_prepare_flush) == 0);
	d.depth = 8;
	bios_done = bios_failed = 0;
	generic_make_request(make_bio(&d, 100, WRITE, 1));
	bio* bar = make_bio(&d, 200, WRITE, 2);
	bar->rw_flags |= 1u << BIO_RW_BARRIER;
	generic_make_request(bar);
	generic_make_request(make_bio(&d, 300, WRITE, 3));
	rq_disk_run(&d);
	// Only the earlier write is out while the sequence drains.
	KT_EXPECT_EQ(t, d.nlog, 1u);
	rq_disk_drain(&d);
	KT_ASSERT(t, d.nlog == 5);
	KT_EXPECT_EQ(t, d.log_sector[0], 100u);
	KT_EXPECT_EQ(t, d.log_kind[1], REQ_TYPE_SPECIAL);
	KT_EXPECT_EQ(t, d.log_sector[2], 200u);
	KT_EXPECT_EQ(t, d.log_kind[3], REQ_TYPE_SPECIAL);
	KT_EXPECT_EQ(t, d.log_sector[4], 300u);
	KT_EXPECT_EQ(t, bios_done, 3);
	KT_EXPECT_EQ(t, bios_failed, 0);
	KT_EXPECT_EQ(t, d.data[200 * 512], 2);
	rq_disk_destroy(&d);
}

// A data barrier to a queue without an ordered mode is refused at
// submission, before it becomes a request.
void test_data_barrier_without_ordered_mode_is_refused(ktest_ctx* t)
{
	rq_disk d;
	KT_ASSERT(t, rq_disk_create(&d, "noop"));
	bios_done = bios_failed = 0;
	bio* bar = make_bio(&d, 200, WRITE, 2);
	bar->rw_flags |= 1u << BIO_RW_BARRIER;
	generic_make_request(bar);
	KT_EXPECT_EQ(t, bios_done, 1);
	KT_EXPECT_EQ(t, bios_failed, 1);
	KT_EXPECT_EQ(t, d.nlog, 0u);
	rq_disk_destroy(&d);
}

// ---- I/O contexts ----

void test_io_context_reference_rules(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, put_io_context(nullptr), 1);
	io_context* a = io_context_alloc(GFP_KERNEL, -1);
	KT_ASSERT(t, a);
	io_context* dst = a;
	io_context* empty = nullptr;
	copy_io_context(&dst, &empty);
	KT_EXPECT(t, dst == a);
	KT_EXPECT_EQ(t, atomic_read(&a->ctx_refs), 1);
	io_context* b = io_context_alloc(GFP_KERNEL, -1);
	copy_io_context(&dst, &b);
	KT_EXPECT(t, dst == b);
	KT_EXPECT_EQ(t, atomic_read(&b->ctx_refs), 2);
	KT_EXPECT_EQ(t, put_io_context(b), 0);
	KT_EXPECT_EQ(t, put_io_context(b), 1);
}

// A context whose count reached 0 is not handed out again.
void test_get_io_context_skips_a_dying_context(ktest_ctx* t)
{
	io_context* saved = current->io_context;
	io_context* dying = io_context_alloc(GFP_KERNEL, -1);
	KT_ASSERT(t, dying);
	atomic_set(&dying->ctx_refs, 0);
	current->io_context = dying;
	io_context* got = get_io_context(GFP_KERNEL, -1);
	KT_EXPECT(t, got && got != dying);
	current->io_context = saved;
	atomic_set(&dying->ctx_refs, 1);
	put_io_context(dying);
	if (got) {
		put_io_context(got);
		put_io_context(got);
	}
}


// Booted with "elevator=": a new queue gets the chosen scheduler.
bool elevator_option_given() { return *elv_chosen_name() != 0; }

void test_new_queue_gets_the_chosen_scheduler(ktest_ctx* t)
{
	blk_queue* q = blk_init_queue(reentering_request_fn, nullptr);
	KT_ASSERT(t, q);
	KT_EXPECT_STREQ(t, q->elevator->type->name, elv_chosen_name());
	char buf[128];
	elv_scheduler_show(q, buf);
	printk("<6>iosched_default: %s", buf);
	blk_cleanup_queue(q);
}

} // namespace

KTEST_SUITE_ENABLED(iosched_default, elevator_option_given, KTEST_CASE(test_new_queue_gets_the_chosen_scheduler));

namespace {
} // namespace

KTEST_SUITE(iosched,
	KTEST_CASE(test_dispatch_sort_boundary_1000),
	KTEST_CASE(test_noop_leaves_in_arrival_order_through_the_sort),
	KTEST_CASE(test_back_merge_through_the_hash_not_the_hint),
	KTEST_CASE(test_scheduler_attribute_lists_types_and_switches),
	KTEST_CASE(test_switch_under_io_loses_nothing),
	KTEST_CASE(test_switch_to_and_from_cfq_under_io_loses_nothing),
	KTEST_CASE(test_cfq_slice_length_by_kind_and_level),
	KTEST_CASE(test_cfq_async_limit_and_idle_class_single_dispatch),
	KTEST_CASE(test_cfq_back_seek_penalty_and_limit),
	KTEST_CASE(test_cfq_fifo_expired_request_first_once_per_slice),
	KTEST_CASE(test_cfq_real_time_preempts_best_effort),
	KTEST_CASE(test_cfq_idles_for_the_same_reader),
	KTEST_CASE(test_cfq_tunables_defaults_and_bounds),
	KTEST_CASE(test_cfq_contexts_freed_when_their_tasks_exit),
	KTEST_CASE(test_cfq_two_readers_share_the_disk_by_slice_length),
	KTEST_CASE(test_cfq_priority_change_kept_the_old_async_queue),
	KTEST_CASE(test_cfq_class_change_on_the_tree_left_a_real_time_count_behind),
	KTEST_CASE(test_partial_completion_returns_until_the_last_byte),
	KTEST_CASE(test_requeue_goes_first_and_never_unplugs),
	KTEST_CASE(test_pool_congestion_full_mark_and_batching),
	KTEST_CASE(test_nr_requests_floor_and_thresholds),
	KTEST_CASE(test_request_fn_running_its_queue_is_deferred),
	KTEST_CASE(test_deadline_batches_read_read_write),
	KTEST_CASE(test_deadline_expired_write_served_first),
	KTEST_CASE(test_deadline_fifo_windows_500_ms_and_5_s),
	KTEST_CASE(test_deadline_tunable_bounds),
	KTEST_CASE(test_as_idles_for_the_same_reader),
	KTEST_CASE(test_as_gives_up_waiting_after_antic_expire),
	KTEST_CASE(test_as_write_batch_adjustments),
	KTEST_CASE(test_as_same_sector_sends_the_older_on),
	KTEST_CASE(test_as_tunables_in_milliseconds),
	KTEST_CASE(test_tags_keep_the_lowest_quarter_for_sync),
	KTEST_CASE(test_empty_barrier_in_each_mode),
	KTEST_CASE(test_ordered_mode_values),
	KTEST_CASE(test_drain_barrier_waits_for_earlier_requests),
	KTEST_CASE(test_data_barrier_without_ordered_mode_is_refused),
	KTEST_CASE(test_io_context_reference_rules),
	KTEST_CASE(test_get_io_context_skips_a_dying_context));
