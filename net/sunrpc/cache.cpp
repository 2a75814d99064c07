// The upcall cache framework: hash tables of reference-counted entries,
// upcalls queued for the agent reading /proc/net/rpc/<cache>/channel and
// its answers written back, deferral of requesters until an entry is
// answered, the "content" and "flush" files, the periodic cleaner, and the
// quoted words of the line formats.
#include <zuvex/sunrpc/cache.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/sunrpc/svc.h>
#include <zuvex/ctype.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/poll.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/random.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>
#include <zuvex/workqueue.h>

spinlock_t cache_list_lock;
spinlock_t cache_queue_lock;

namespace {

constexpr long CACHE_CLEAN_PERIOD = 30 * 60;   // seconds between full passes of a cache
constexpr unsigned long CLEANER_STEP = 5, CLEANER_IDLE = 30 * HZ;
constexpr unsigned FLUSH_WRITE_MAX = 20;

list_head cache_list = { &cache_list, &cache_list };
cache_detail* current_detail;
int current_index;
delayed_work cache_cleaner;
bool cache_cleaner_ready;

spinlock_t cache_defer_lock;
list_head cache_defer_list = { &cache_defer_list, &cache_defer_list };
list_head cache_defer_hash[CACHE_DEFER_HASHSIZE];
bool cache_defer_hash_ready;
unsigned cache_defer_cnt;

// Queued upcalls and the readers between them, in order.
struct cache_queue {
	list_head list;
	int reader;
};
struct cache_request {
	cache_queue q;
	cache_head* item;
	char* buf;
	int len;
	int readers;
};
struct cache_reader {
	cache_queue q;
	int offset;
};

waitqueue_head queue_wait = { {}, { &queue_wait.task_list, &queue_wait.task_list } };
mutex queue_io_mutex = { { 1 }, {}, { &queue_io_mutex.wait_list, &queue_io_mutex.wait_list } };
char write_buf[CACHE_WRITE_SIZE];

void cache_trace(const char* fmt, ...) __printf(1, 2);
void cache_trace(const char* fmt, ...)
{
	if (!(rpc_debug & RPCDBG_CACHE))
		return;
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

list_head* defer_chain(const cache_head* item)
{
	if (!cache_defer_hash_ready) {
		for (list_head& h : cache_defer_hash)
			list_init(&h);
		cache_defer_hash_ready = true;
	}
	auto a = reinterpret_cast<unsigned long>(item);
	return &cache_defer_hash[((a >> 4) ^ (a >> 13)) % CACHE_DEFER_HASHSIZE];
}

// Marks an entry refreshed; true when it became valid just now.
bool cache_fresh_locked(cache_head* head, long expiry)
{
	head->expiry_time = expiry;
	head->last_refresh = cache_now();
	return !test_and_set_bit(CACHE_VALID, &head->flags);
}

void cache_revisit_request(cache_head* item)
{
	list_head pending;
	list_init(&pending);
	{
		spin_guard g(&cache_defer_lock);
		list_head* chain = defer_chain(item);
		list_head* lp = chain->next;
		while (lp != chain) {
			list_head* next = lp->next;
			cache_deferred_req* dreq = container_of(lp, &cache_deferred_req::hash);
			if (dreq->item == item) {
				list_del_init(&dreq->hash);
				list_move(&dreq->recent, &pending);
				cache_defer_cnt--;
			}
			lp = next;
		}
	}
	while (!list_empty(&pending)) {
		cache_deferred_req* dreq = container_of(pending.next, &cache_deferred_req::recent);
		list_del_init(&dreq->recent);
		dreq->revisit(dreq, 0);
	}
}

// Drops the first queued upcall of the entry that no reader has started.
void queue_loose(cache_detail* cd, cache_head* ch)
{
	cache_request* found = nullptr;
	{
		spin_guard g(&cache_queue_lock);
		for (cache_queue* cq : list_items(&cd->queue, &cache_queue::list)) {
			if (cq->reader)
				continue;
			cache_request* rq = container_of(cq, &cache_request::q);
			if (rq->item != ch || rq->readers != 0)
				continue;
			list_del(&rq->q.list);
			found = rq;
			break;
		}
	}
	if (found) {
		cache_put(found->item, cd);
		kfree(found->buf);
		kfree(found);
	}
}

void cache_fresh_unlocked(cache_head* head, cache_detail* cd, bool is_new)
{
	if (is_new)
		cache_revisit_request(head);
	if (test_and_clear_bit(CACHE_PENDING, &head->flags)) {
		cache_revisit_request(head);
		queue_loose(cd, head);
	}
}

int cache_defer_req(cache_req* req, cache_head* item)
{
	if (cache_defer_cnt >= CACHE_DEFER_MAX && (random32() & 1))
		return -ETIMEDOUT;   // too much deferred: refuse half of the newcomers
	cache_deferred_req* dreq = req->defer(req);
	if (!dreq)
		return -ETIMEDOUT;
	dreq->item = item;
	cache_deferred_req* discard = nullptr;
	{
		spin_guard g(&cache_defer_lock);
		list_add(&dreq->recent, &cache_defer_list);
		list_add(&dreq->hash, defer_chain(item));
		if (++cache_defer_cnt > CACHE_DEFER_MAX) {
			discard = container_of(cache_defer_list.prev, &cache_deferred_req::recent);
			list_del_init(&discard->recent);
			list_del_init(&discard->hash);
			cache_defer_cnt--;
		}
	}
	if (discard)
		discard->revisit(discard, 1);
	if (!test_bit(CACHE_PENDING, &item->flags))
		cache_revisit_request(item);   // answered meanwhile
	return -EAGAIN;
}

// Queues the upcall of an entry: 0, -EAGAIN (nobody can be asked) or
// -ENOMEM.
int cache_make_upcall(cache_detail* cd, cache_head* h)
{
	if (!cd->cache_request)
		return -EINVAL;
	if (atomic_read(&cd->readers) == 0 && cd->last_close < cache_now() - CACHE_LISTENER_GRACE) {
		if (cd->last_warn != cd->last_close) {
			cd->last_warn = cd->last_close;
			if (cd->warn_no_listener)
				cd->warn_no_listener(cd);
		}
		return -EINVAL;
	}
	char* buf = static_cast<char*>(kmalloc(CACHE_UPCALL_SIZE, GFP_KERNEL));
	if (!buf)
		return -EAGAIN;
	auto* crq = kzalloc_obj<cache_request>(GFP_KERNEL);
	if (!crq) {
		kfree(buf);
		return -EAGAIN;
	}
	char* bp = buf;
	int len = CACHE_UPCALL_SIZE;
	cd->cache_request(cd, h, &bp, &len);
	if (len < 0) {
		kfree(buf);
		kfree(crq);
		return -EAGAIN;
	}
	crq->q.reader = 0;
	crq->item = cache_get(h);
	crq->buf = buf;
	crq->len = static_cast<int>(CACHE_UPCALL_SIZE) - len;
	crq->readers = 0;
	{
		spin_guard g(&cache_queue_lock);
		list_add_tail(&crq->q.list, &cd->queue);
	}
	wake_up(&queue_wait);
	return 0;
}

// One step of the cleaner: -1 when every cache has been looked at, 1 when
// an entry was removed, 0 otherwise.
int cache_clean()
{
	cache_head* removed = nullptr;
	cache_detail* d = nullptr;
	{
		spin_guard g(&cache_list_lock);
		while (!current_detail || current_index >= current_detail->hash_size) {
			list_head* next = current_detail ? current_detail->others.next : cache_list.next;
			if (next == &cache_list) {
				current_detail = nullptr;
				return -1;
			}
			current_detail = container_of(next, &cache_detail::others);
			if (current_detail->nextcheck > cache_now()) {
				current_index = current_detail->hash_size;   // not due: skipped
			} else {
				current_index = 0;
				current_detail->nextcheck = cache_now() + CACHE_CLEAN_PERIOD;
			}
		}
		while (current_index < current_detail->hash_size && !current_detail->hash_table[current_index])
			current_index++;
		if (current_index >= current_detail->hash_size)
			return 0;
		d = current_detail;
		{
			write_lock_guard w(&d->hash_lock);
			cache_head** cp = &d->hash_table[current_index];
			for (cache_head* ch = *cp; ch; cp = &ch->next, ch = *cp) {
				if (d->nextcheck > ch->expiry_time)
					d->nextcheck = ch->expiry_time + 1;
				if (ch->expiry_time >= cache_now() && ch->last_refresh >= d->flush_time)
					continue;
				if (test_and_clear_bit(CACHE_PENDING, &ch->flags))
					queue_loose(d, ch);
				if (atomic_read(&ch->ref.refcount) == 1) {
					*cp = ch->next;
					ch->next = nullptr;
					d->entries--;
					removed = ch;
					break;
				}
			}
		}
		if (!removed)
			current_index++;
	}
	if (!removed)
		return 0;
	cache_put(removed, d);
	return 1;
}

void do_cache_clean(work*)
{
	unsigned long delay = CLEANER_STEP;
	if (cache_clean() == -1)
		delay = CLEANER_IDLE;
	bool any;
	{
		spin_guard g(&cache_list_lock);
		any = !list_empty(&cache_list);
	}
	if (any)
		schedule_delayed_work(&cache_cleaner, delay);
}

void start_cleaner()
{
	if (!cache_cleaner_ready) {
		INIT_DELAYED_WORK(&cache_cleaner, do_cache_clean);
		cache_cleaner_ready = true;
	}
	schedule_delayed_work(&cache_cleaner, 0);
}

cache_detail* file_detail(file* f) { return static_cast<cache_detail*>(PDE(f->f_path.dentry->d_inode)->data); }

ssize_t cache_read(file* filp, user_ptr<char> buf, size_t count, loff_t*)
{
	auto* rp = static_cast<cache_reader*>(filp->private_data);
	cache_detail* cd = file_detail(filp);
	if (count == 0 || !rp)
		return 0;
	mutex_guard io(&queue_io_mutex);
	for (;;) {
		cache_request* rq;
		{
			spin_guard g(&cache_queue_lock);
			while (rp->q.list.next != &cd->queue &&
				container_of(rp->q.list.next, &cache_queue::list)->reader) {
				list_head* next = rp->q.list.next;
				list_move(&rp->q.list, next);
			}
			if (rp->q.list.next == &cd->queue)
				return 0;
			rq = container_of(container_of(rp->q.list.next, &cache_queue::list), &cache_request::q);
			if (rp->offset == 0)
				rq->readers++;
		}
		int err = 0;
		bool again = false;
		if (rp->offset == 0 && !test_bit(CACHE_PENDING, &rq->item->flags)) {
			// Answered before anyone read it: on to the next.
			again = true;
			spin_guard g(&cache_queue_lock);
			list_move(&rp->q.list, &rq->q.list);
		} else {
			if (rp->offset + count > static_cast<size_t>(rq->len))
				count = static_cast<size_t>(rq->len - rp->offset);
			if (copy_to_user(buf, rq->buf + rp->offset, count)) {
				err = -EFAULT;
			} else {
				rp->offset += static_cast<int>(count);
				if (rp->offset >= rq->len) {
					rp->offset = 0;
					spin_guard g(&cache_queue_lock);
					list_move(&rp->q.list, &rq->q.list);
				}
			}
		}
		if (rp->offset == 0) {
			bool release = false;
			{
				spin_guard g(&cache_queue_lock);
				rq->readers--;
				if (rq->readers == 0 && !test_bit(CACHE_PENDING, &rq->item->flags)) {
					list_del(&rq->q.list);
					release = true;
				}
			}
			if (release) {
				cache_put(rq->item, cd);
				kfree(rq->buf);
				kfree(rq);
			}
		}
		if (again)
			continue;
		return err ? err : static_cast<ssize_t>(count);
	}
}

ssize_t cache_write(file* filp, user_ptr<const char> buf, size_t count, loff_t*)
{
	cache_detail* cd = file_detail(filp);
	if (count == 0)
		return 0;
	if (count >= sizeof(write_buf))
		return -EINVAL;
	mutex_guard io(&queue_io_mutex);
	if (copy_from_user(write_buf, buf, count))
		return -EFAULT;
	write_buf[count] = 0;
	if (!cd->cache_parse)
		return -EINVAL;
	int err = cd->cache_parse(cd, write_buf, static_cast<int>(count));
	return err ? err : static_cast<ssize_t>(count);
}

[[gnu::regparm(2)]] unsigned cache_poll(file* filp, poll_hook* wait)
{
	auto* rp = static_cast<cache_reader*>(filp->private_data);
	cache_detail* cd = file_detail(filp);
	poll_wait(filp, &queue_wait, wait);
	unsigned mask = POLLOUT | POLLWRNORM;
	if (!rp)
		return mask;
	spin_guard g(&cache_queue_lock);
	for (list_head* l = rp->q.list.next; l != &cd->queue; l = l->next)
		if (!container_of(l, &cache_queue::list)->reader) {
			mask |= POLLIN | POLLRDNORM;
			break;
		}
	return mask;
}

int cache_ioctl(inode*, file* filp, unsigned cmd, unsigned long arg)
{
	auto* rp = static_cast<cache_reader*>(filp->private_data);
	cache_detail* cd = file_detail(filp);
	if (cmd != FIONREAD || !rp)
		return -EINVAL;
	int len = 0;
	{
		spin_guard g(&cache_queue_lock);
		for (list_head* l = rp->q.list.next; l != &cd->queue; l = l->next) {
			cache_queue* cq = container_of(l, &cache_queue::list);
			if (!cq->reader) {
				len = container_of(cq, &cache_request::q)->len - rp->offset;
				break;
			}
		}
	}
	return put_user(len, user_ptr<int>::from_addr(arg));
}

int cache_open(inode* ino, file* filp)
{
	cache_detail* cd = static_cast<cache_detail*>(PDE(ino)->data);
	int err = nonseekable_open(ino, filp);
	if (err)
		return err;
	cache_reader* rp = nullptr;
	if (filp->f_mode & FMODE_READ) {
		rp = kzalloc_obj<cache_reader>(GFP_KERNEL);
		if (!rp)
			return -ENOMEM;
		rp->offset = 0;
		rp->q.reader = 1;
		atomic_inc(&cd->readers);
		spin_guard g(&cache_queue_lock);
		list_add(&rp->q.list, &cd->queue);
	}
	filp->private_data = rp;
	return 0;
}

int cache_release(inode* ino, file* filp)
{
	auto* rp = static_cast<cache_reader*>(filp->private_data);
	cache_detail* cd = static_cast<cache_detail*>(PDE(ino)->data);
	if (!rp)
		return 0;
	{
		spin_guard g(&cache_queue_lock);
		if (rp->offset) {
			for (list_head* l = rp->q.list.next; l != &cd->queue; l = l->next) {
				cache_queue* cq = container_of(l, &cache_queue::list);
				if (!cq->reader) {
					container_of(cq, &cache_request::q)->readers--;
					break;
				}
			}
			rp->offset = 0;
		}
		list_del(&rp->q.list);
	}
	filp->private_data = nullptr;
	kfree(rp);
	cd->last_close = cache_now();
	atomic_dec(&cd->readers);
	return 0;
}

constexpr file_ops make_channel_fops()
{
	file_ops o = {};
	o.read = cache_read;
	o.write = cache_write;
	o.poll = cache_poll;
	o.ioctl = cache_ioctl;
	o.open = cache_open;
	o.release = cache_release;
	return o;
}
const file_ops cache_channel_fops = make_channel_fops();

// The content file walks the chains in order: position = chain << 16 | entry.
struct content_iter {
	cache_detail* cd;
};

// The first entry of the first non-empty chain from 'hash' on, its position
// left in *pos; nullptr past the last chain.
cache_head* first_entry_from(cache_detail* cd, unsigned hash, loff_t* pos)
{
	*pos = (static_cast<loff_t>(hash) << 16) + 1;
	while (static_cast<int>(hash) < cd->hash_size && !cd->hash_table[hash]) {
		hash++;
		*pos += 1ll << 16;
	}
	if (static_cast<int>(hash) >= cd->hash_size)
		return nullptr;
	return cd->hash_table[hash];
}

void* c_start(seq_stream* m, loff_t* pos) __no_lock_analysis
{
	auto* cd = static_cast<cache_detail*>(m->owner_data);
	read_lock(&cd->hash_lock);
	loff_t n = *pos;
	if (!n--)
		return seq_start_token;
	unsigned hash = static_cast<unsigned>(n >> 16);
	unsigned entry = static_cast<unsigned>(n & 0xffff);
	if (static_cast<int>(hash) >= cd->hash_size)
		return nullptr;
	for (cache_head* ch = cd->hash_table[hash]; ch; ch = ch->next)
		if (!entry--)
			return ch;
	return first_entry_from(cd, hash + 1, pos);
}

void* c_next(seq_stream* m, void* p, loff_t* pos)
{
	auto* cd = static_cast<cache_detail*>(m->owner_data);
	auto* ch = static_cast<cache_head*>(p);
	unsigned hash;
	if (p == seq_start_token) {
		hash = 0;
	} else if (ch->next) {
		++*pos;
		return ch->next;
	} else {
		hash = static_cast<unsigned>(*pos >> 16) + 1;
	}
	return first_entry_from(cd, hash, pos);
}

void c_stop(seq_stream* m, void*) __no_lock_analysis
{
	auto* cd = static_cast<cache_detail*>(m->owner_data);
	read_unlock(&cd->hash_lock);
}

int c_show(seq_stream* m, void* p)
{
	auto* cd = static_cast<cache_detail*>(m->owner_data);
	if (p == seq_start_token)
		return cd->cache_show(m, cd, nullptr);
	auto* cp = static_cast<cache_head*>(p);
	if (rpc_debug & RPCDBG_CACHE)
		seq_printf(m, "# expiry=%ld refcnt=%d flags=%lx\n", cp->expiry_time, atomic_read(&cp->ref.refcount),
			cp->flags);
	cache_get(cp);
	if (cache_check(cd, cp, nullptr))
		seq_printf(m, "# ");   // not usable (the check dropped its reference)
	else
		cache_put(cp, cd);
	return cd->cache_show(m, cd, cp);
}

constexpr seq_ops cache_content_op = { c_start, c_stop, c_next, c_show };

int content_open(inode* ino, file* f)
{
	int err = seq_open(f, &cache_content_op);
	if (err)
		return err;
	static_cast<seq_stream*>(f->private_data)->owner_data = PDE(ino)->data;
	return 0;
}

constexpr file_ops make_content_fops()
{
	file_ops o = {};
	o.open = content_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = seq_release;
	return o;
}
const file_ops content_file_operations = make_content_fops();

ssize_t read_flush(file* f, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	cache_detail* cd = file_detail(f);
	char tbuf[24];
	int len = snprintf(tbuf, sizeof(tbuf), "%lu\n", static_cast<unsigned long>(cd->flush_time));
	if (*ppos < 0 || *ppos >= len)
		return 0;
	size_t p = static_cast<size_t>(*ppos);
	if (count > static_cast<size_t>(len) - p)
		count = static_cast<size_t>(len) - p;
	if (copy_to_user(buf, tbuf + p, count))
		return -EFAULT;
	*ppos += static_cast<loff_t>(count);
	return static_cast<ssize_t>(count);
}

ssize_t write_flush(file* f, user_ptr<const char> buf, size_t count, loff_t* ppos)
{
	cache_detail* cd = file_detail(f);
	char tbuf[FLUSH_WRITE_MAX];
	if (*ppos || count > sizeof(tbuf) - 1)
		return -EINVAL;
	if (copy_from_user(tbuf, buf, count))
		return -EFAULT;
	tbuf[count] = 0;
	char* ep;
	unsigned long flushtime = simple_strtoul(tbuf, &ep, 0);
	if (ep == tbuf || (*ep && *ep != '\n') || (*ep == '\n' && ep[1]))
		return -EINVAL;
	cd->flush_time = static_cast<long>(flushtime);
	cd->nextcheck = cache_now();
	cache_flush();
	*ppos += static_cast<loff_t>(count);
	return static_cast<ssize_t>(count);
}

constexpr file_ops make_flush_fops()
{
	file_ops o = {};
	o.open = nonseekable_open;
	o.read = read_flush;
	o.write = write_flush;
	return o;
}
const file_ops cache_flush_operations = make_flush_fops();

void remove_cache_files(cache_detail* cd)
{
	if (!cd->proc_ent)
		return;
	if (cd->flush_ent)
		remove_proc_entry("flush", cd->proc_ent);
	if (cd->channel_ent)
		remove_proc_entry("channel", cd->proc_ent);
	if (cd->content_ent)
		remove_proc_entry("content", cd->proc_ent);
	cd->flush_ent = cd->channel_ent = cd->content_ent = nullptr;
	remove_proc_entry(cd->name, rpc_proc_dir());
	cd->proc_ent = nullptr;
}

} // namespace

long cache_now() { return static_cast<long>(get_seconds()); }

void cache_init(cache_head* h)
{
	long now = cache_now();
	h->next = nullptr;
	h->flags = 0;
	kref_init(&h->ref);
	h->expiry_time = now + CACHE_NEW_EXPIRY;
	h->last_refresh = now;
}

int cache_register(cache_detail* cd)
{
	proc_dir_entry* root = rpc_proc_dir();
	if (!root)
		return -ENOMEM;
	// Ready before its files exist: an open of the channel file queues
	// its reader at once.
	list_init(unshared_addr(cd->queue));
	cd->nextcheck = 0;
	cd->entries = 0;
	atomic_set(&cd->readers, 0);
	cd->last_close = 0;
	cd->last_warn = -1;
	cd->proc_ent = proc_mkdir(cd->name, root);
	if (!cd->proc_ent)
		return -ENOMEM;
	cd->flush_ent = proc_create_data("flush", S_IFREG | 0600, cd->proc_ent, &cache_flush_operations, cd);
	if (!cd->flush_ent)
		goto out_nomem;
	if (cd->cache_request || cd->cache_parse) {
		cd->channel_ent = proc_create_data("channel", S_IFREG | 0600, cd->proc_ent, &cache_channel_fops, cd);
		if (!cd->channel_ent)
			goto out_nomem;
	}
	if (cd->cache_show) {
		cd->content_ent = proc_create_data("content", S_IFREG | 0600, cd->proc_ent, &content_file_operations, cd);
		if (!cd->content_ent)
			goto out_nomem;
	}
	{
		spin_guard g(&cache_list_lock);
		list_add(&cd->others, &cache_list);
	}
	start_cleaner();
	return 0;
out_nomem:
	remove_cache_files(cd);
	return -ENOMEM;
}

void cache_unregister(cache_detail* cd)
{
	cache_purge(cd);
	bool last;
	{
		spin_guard g(&cache_list_lock);
		write_lock_guard w(&cd->hash_lock);
		if (cd->entries || atomic_read(&cd->inuse)) {
			printk(KERN_ERR "nfsd: failed to unregister %s cache\n", cd->name);
			return;
		}
		if (current_detail == cd)
			current_detail = nullptr;
		list_del_init(&cd->others);
		last = list_empty(&cache_list);
	}
	remove_cache_files(cd);
	if (last)
		cancel_delayed_work_sync(&cache_cleaner);
}

cache_head* sunrpc_cache_lookup(cache_detail* cd, cache_head* key, int hash)
{
	{
		read_lock_guard g(&cd->hash_lock);
		for (cache_head* tmp = cd->hash_table[hash]; tmp; tmp = tmp->next)
			if (cd->match(tmp, key))
				return cache_get(tmp);
	}
	cache_head* n = cd->alloc();
	if (!n)
		return nullptr;
	cache_init(n);
	cd->init(n, key);
	cache_head* found = nullptr;
	{
		write_lock_guard g(&cd->hash_lock);
		for (cache_head* tmp = cd->hash_table[hash]; tmp; tmp = tmp->next)
			if (cd->match(tmp, key)) {
				found = cache_get(tmp);
				break;
			}
		if (!found) {
			n->next = cd->hash_table[hash];
			cd->hash_table[hash] = n;
			cd->entries++;
			return cache_get(n);
		}
	}
	cache_put(n, cd);
	return found;
}

cache_head* sunrpc_cache_update(cache_detail* cd, cache_head* new_h, cache_head* old, int hash)
{
	if (!test_bit(CACHE_VALID, &old->flags)) {
		bool is_new = false, done = false;
		{
			write_lock_guard g(&cd->hash_lock);
			if (!test_bit(CACHE_VALID, &old->flags)) {
				if (test_bit(CACHE_NEGATIVE, &new_h->flags))
					set_bit(CACHE_NEGATIVE, &old->flags);
				else
					cd->update(old, new_h);
				is_new = cache_fresh_locked(old, new_h->expiry_time);
				done = true;
			}
		}
		if (done) {
			cache_fresh_unlocked(old, cd, is_new);
			return old;
		}
	}
	cache_head* tmp = cd->alloc();
	if (!tmp) {
		cache_put(old, cd);
		return nullptr;
	}
	cache_init(tmp);
	cd->init(tmp, old);
	bool is_new;
	{
		write_lock_guard g(&cd->hash_lock);
		if (test_bit(CACHE_NEGATIVE, &new_h->flags))
			set_bit(CACHE_NEGATIVE, &tmp->flags);
		else
			cd->update(tmp, new_h);
		tmp->next = cd->hash_table[hash];
		cd->hash_table[hash] = tmp;
		cd->entries++;
		cache_get(tmp);
		is_new = cache_fresh_locked(tmp, new_h->expiry_time);
		cache_fresh_locked(old, 0);
	}
	cache_fresh_unlocked(tmp, cd, is_new);
	cache_fresh_unlocked(old, cd, false);
	cache_put(old, cd);
	return tmp;
}

int cache_check(cache_detail* cd, cache_head* h, cache_req* rqstp)
{
	long now = cache_now();
	int rv;
	if (!test_bit(CACHE_VALID, &h->flags) || h->expiry_time < now || h->last_refresh < cd->flush_time)
		rv = -EAGAIN;
	else if (test_bit(CACHE_NEGATIVE, &h->flags))
		rv = -ENOENT;
	else
		rv = 0;
	long refresh_age = h->expiry_time - h->last_refresh;
	long age = now - h->last_refresh;
	if (!rqstp) {
		if (rv == -EAGAIN)
			rv = -ENOENT;
	} else if (rv == -EAGAIN || age > refresh_age / 2) {
		cache_trace("RPC:       Want update, refage=%ld, age=%ld\n", refresh_age, age);
		if (!test_and_set_bit(CACHE_PENDING, &h->flags)) {
			switch (cache_make_upcall(cd, h)) {
			case -EINVAL: {
				// Nobody can be asked: a negative entry for two minutes.
				clear_bit(CACHE_PENDING, &h->flags);
				if (rv == -EAGAIN) {
					bool is_new;
					{
						write_lock_guard g(&cd->hash_lock);
						set_bit(CACHE_NEGATIVE, &h->flags);
						is_new = cache_fresh_locked(h, now + CACHE_NEW_EXPIRY);
					}
					cache_fresh_unlocked(h, cd, is_new);
					rv = -ENOENT;
				}
				break;
			}
			case -EAGAIN:
				clear_bit(CACHE_PENDING, &h->flags);
				cache_revisit_request(h);
				break;
			default:
				break;
			}
		}
	}
	if (rv == -EAGAIN)
		rv = cache_defer_req(rqstp, h);
	if (rv)
		cache_put(h, cd);
	return rv;
}

void cache_put(cache_head* h, cache_detail* cd)
{
	if (atomic_read(&h->ref.refcount) <= 2 && h->expiry_time < cd->nextcheck)
		cd->nextcheck = h->expiry_time;
	kref_put(&h->ref, cd->cache_put);
}

void cache_flush()
{
	for (int pass = 0; pass < 2; pass++)
		while (cache_clean() != -1)
			cond_resched();
}

void cache_purge(cache_detail* cd)
{
	cd->flush_time = static_cast<long>(~0ul >> 1);   // the largest time
	cd->nextcheck = cache_now();
	cache_flush();
	cd->flush_time = 1;
}

void cache_clean_deferred(void* owner)
{
	list_head pending;
	list_init(&pending);
	{
		spin_guard g(&cache_defer_lock);
		list_head* lp = cache_defer_list.next;
		while (lp != &cache_defer_list) {
			list_head* next = lp->next;
			cache_deferred_req* dreq = container_of(lp, &cache_deferred_req::recent);
			if (dreq->owner == owner) {
				list_del_init(&dreq->hash);
				list_move(&dreq->recent, &pending);
				cache_defer_cnt--;
			}
			lp = next;
		}
	}
	while (!list_empty(&pending)) {
		cache_deferred_req* dreq = container_of(pending.next, &cache_deferred_req::recent);
		list_del_init(&dreq->recent);
		dreq->revisit(dreq, 1);
	}
}

void qword_add(char** bpp, int* lp, const char* str)
{
	char* bp = *bpp;
	int len = *lp;
	if (len < 0)
		return;
	char c;
	while ((c = *str++) && len)
		switch (c) {
		case ' ':
		case '\t':
		case '\n':
		case '\\':
			if (len >= 4) {
				*bp++ = '\\';
				*bp++ = static_cast<char>('0' + ((c & 0300) >> 6));
				*bp++ = static_cast<char>('0' + ((c & 0070) >> 3));
				*bp++ = static_cast<char>('0' + (c & 0007));
			}
			len -= 4;
			break;
		default:
			*bp++ = c;
			len--;
		}
	if (c || len < 1) {
		len = -1;
	} else {
		*bp++ = ' ';
		len--;
	}
	*bpp = bp;
	*lp = len;
}

void qword_addhex(char** bpp, int* lp, const char* buf, int blen)
{
	char* bp = *bpp;
	int len = *lp;
	if (len < 0)
		return;
	if (len > 2) {
		*bp++ = '\\';
		*bp++ = 'x';
		len -= 2;
		while (blen && len >= 2) {
			unsigned char c = static_cast<unsigned char>(*buf++);
			*bp++ = "0123456789abcdef"[c >> 4];
			*bp++ = "0123456789abcdef"[c & 15];
			len -= 2;
			blen--;
		}
	}
	if (blen || len < 1) {
		len = -1;
	} else {
		*bp++ = ' ';
		len--;
	}
	*bpp = bp;
	*lp = len;
}

int qword_get(char** bpp, char* dest, int bufsize)
{
	char* bp = *bpp;
	int len = 0;
	while (*bp == ' ')
		bp++;
	if (bp[0] == '\\' && bp[1] == 'x') {
		bp += 2;
		while (len < bufsize - 1) {
			int h = hex_to_bin(bp[0]);
			if (h < 0)
				break;
			int l = hex_to_bin(bp[1]);
			if (l < 0)
				break;
			*dest++ = static_cast<char>((h << 4) | l);
			bp += 2;
			len++;
		}
	} else {
		while (*bp != ' ' && *bp != '\n' && *bp && len < bufsize - 1) {
			if (*bp == '\\' && bp[1] >= '0' && bp[1] <= '3' && bp[2] >= '0' && bp[2] <= '7' && bp[3] >= '0' &&
				bp[3] <= '7') {
				*dest++ = static_cast<char>(((bp[1] - '0') << 6) | ((bp[2] - '0') << 3) | (bp[3] - '0'));
				bp += 4;
			} else {
				*dest++ = *bp++;
			}
			len++;
		}
	}
	if (*bp != ' ' && *bp != '\n' && *bp != '\0')
		return -1;
	while (*bp == ' ')
		bp++;
	*bpp = bp;
	*dest = 0;
	return len;
}

int get_int(char** bpp, int* anint)
{
	char buf[50];
	int len = qword_get(bpp, buf, sizeof(buf));
	if (len <= 0)
		return -EINVAL;
	char* ep;
	long rv = simple_strtol(buf, &ep, 0);
	if (*ep)
		return -EINVAL;
	*anint = static_cast<int>(rv);
	return 0;
}

long get_expiry(char** bpp)
{
	int rv;
	if (get_int(bpp, &rv))
		return 0;
	if (rv < 0)
		return 0;
	return rv;
}
