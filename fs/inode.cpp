// The inode cache: every inode is on its superblock's list and on the
// in-use or unused list; hashed inodes are found by (superblock, number).
#include <zuvex/bdev.h>
#include <zuvex/preempt.h>
#include <zuvex/bootmem.h>
#include <zuvex/init.h>
#include <zuvex/cdev.h>
#include <zuvex/capability.h>
#include <zuvex/fs.h>
#include <zuvex/fsnotify.h>
#include <zuvex/buffer_head.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/mutex.h>
#include <zuvex/pagemap.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/mount.h>
#include <zuvex/pipe_fs.h>
#include <zuvex/timekeeping.h>
#include <zuvex/kernel.h>
#include <zuvex/user_account.h>
#include <zuvex/vmscan.h>
#include <zuvex/wait.h>
#include "internal.h"

// Taken through spin_guard; what it guards and the lock order are in
// zuvex/fs.h.
spinlock_t inode_lock;

namespace {

// The hash table: sized at boot (ihash_entries= or one bucket per 16 KiB
// of low memory), a power of two of chains.
list_head* inode_hashtable;
unsigned i_hash_shift, i_hash_mask;
unsigned long ihash_entries;
// The in-use and unused lists, the hash chains, the superblocks' inode
// lists and the inode total change under inode_lock: opens, lookups and
// last puts of threads sharing a filesystem preempt each other, and a torn
// list change left a freed inode linked.
list_head inode_in_use_list __guarded_by(inode_lock) = { &inode_in_use_list, &inode_in_use_list };
list_head inode_unused_list __guarded_by(inode_lock) = { &inode_unused_list, &inode_unused_list };
// The last inode number handed out: a preempted increment gave two inodes
// one number.
unsigned long last_ino __guarded_by(inode_lock);
// The counters the sysctls show: inodes in existence, inodes unused (counted
// from the unused list when read) and five words kept at zero.
struct {
	int nr_inodes;
	int nr_unused;
	int spare[5];
} inode_counters __guarded_by(inode_lock);
static_assert(sizeof(inode_counters) == INODE_COUNTER_WORDS * sizeof(int));
kmem_cache* inode_cachep;

list_head* hash_head(superblock* sb, unsigned long hashval)
{
	u32 s = static_cast<u32>(reinterpret_cast<unsigned long>(sb));
	u32 v = static_cast<u32>(hashval);
	u32 t = (v * s) ^ ((0x9e370001u + v) >> 7);
	t ^= (t ^ 0x9e370001u) >> i_hash_shift;
	return &inode_hashtable[t & i_hash_mask];
}

int __init ihash_entries_option(char* str)
{
	if (str)
		ihash_entries = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("ihash_entries=", ihash_entries_option);

// An object back to its filesystem or the cache.
void destroy_inode_object(inode* ino)
{
	if (ino->i_sb->s_ops->destroy_inode)
		ino->i_sb->s_ops->destroy_inode(ino);
	else
		kmem_cache_free(inode_cachep, ino);
}

void destroy_inode(inode* ino)
{
	{
		spin_guard g(&inode_lock);
		inode_counters.nr_inodes--;
	}
	security_inode_free_blob(ino);
	destroy_inode_object(ino);
}

unsigned long last_iunique __guarded_by(inode_lock);
// Keeps pruning and an unmount's invalidation from freeing one inode twice.
mutex inode_prune_mutex = { { 1 }, {}, { &inode_prune_mutex.wait_list, &inode_prune_mutex.wait_list } };


} // namespace

void inode_init()
{
	inode_hashtable = static_cast<list_head*>(boot_alloc_hash_table("Inode-cache", sizeof(list_head), ihash_entries,
		14, 0, &i_hash_shift, &i_hash_mask, 0));
	list_heads_init(inode_hashtable, i_hash_mask + 1ul);
	inode_cachep = kmem_cache_create("inode_cache", sizeof(inode), 0, SLAB_RECLAIM_COUNTED | SLAB_PANIC_IF_FAILED, nullptr);
}

void inode_init_once(inode* ino)
{
	memset(ino, 0, sizeof(*ino));
	INIT_LIST_HEAD(unshared_addr(ino->i_hash_link));
	INIT_LIST_HEAD(unshared_addr(ino->i_list_link));
	INIT_LIST_HEAD(unshared_addr(ino->i_sb_list_link));
	INIT_LIST_HEAD(&ino->i_aliases);
	INIT_LIST_HEAD(&ino->i_devices_link);
	INIT_LIST_HEAD(unshared_addr(ino->i_inotify_watches));
	mutex_init(&ino->i_mutex);
	init_rwsem(&ino->i_alloc_sem);
	mutex_init(&ino->inotify_mutex);
	mapping_init(&ino->i_data, ino);
	ino->i_mapping = &ino->i_data;
	spin_lock_init(&ino->i_lock);
}

inode* inode_init_always(superblock* sb, inode* ino)
{
	// Every field from zero, the lists and locks fresh: an object the
	// cache hands out again keeps nothing of its last inode.
	inode_init_once(ino);
	ino->i_sb = sb;
	unguarded_init(ino->i_refcount, 1);
	ino->i_nlink = 1;
	ino->i_blkbits = sb->s_blocksize_bits;
	// The data of a disk filesystem is written to its device.
	if (sb->s_bdev && sb->s_bdev->bd_cache_inode)
		ino->i_data.backing_dev = sb->s_bdev->bd_cache_inode->i_data.backing_dev;
	// Without its security data the inode cannot be checked: the object
	// goes back where it came from.
	if (security_inode_alloc_blob(ino)) {
		destroy_inode_object(ino);
		return nullptr;
	}
	return ino;
}

namespace {

inode* inode_new_object(superblock* sb)
{
	inode* ino = sb->s_ops->inode_alloc ? sb->s_ops->inode_alloc(sb)
					    : kmem_cache_alloc_obj<inode>(inode_cachep, GFP_KERNEL);
	return ino ? inode_init_always(sb, ino) : nullptr;
}

void inode_add_to_lists_locked(superblock* sb, inode* ino) __must_hold(inode_lock)
{
	inode_counters.nr_inodes++;
	list_add(&ino->i_list_link, &inode_in_use_list);
	list_add(&ino->i_sb_list_link, &sb->s_inodes);
}

} // namespace

void inode_add_to_lists(superblock* sb, inode* ino)
{
	spin_guard g(&inode_lock);
	inode_add_to_lists_locked(sb, ino);
	list_add(&ino->i_hash_link, hash_head(sb, ino->i_ino));
}

inode* new_inode(superblock* sb)
{
	inode* ino = inode_new_object(sb);
	if (!ino)
		return nullptr;
	ino->i_uid = current_fsuid();
	ino->i_gid = current_fsgid();
	spin_guard g(&inode_lock);
	ino->i_ino = ++last_ino;
	inode_add_to_lists_locked(sb, ino);
	return ino;
}

// The count and the list move are one step under inode_lock, so that
// sharing threads keep both exact.
void inode_get_ref(inode* ino)
{
	spin_guard g(&inode_lock);
	inode_get_ref_locked(ino);
}

void inode_get_ref_locked(inode* ino)
{
	// A dirty or syncing inode stays on its superblock's writeback lists.
	if (ino->i_refcount++ == 0 && !(ino->i_state & (ISTATE_DIRTY | ISTATE_SYNC)))
		list_move(&ino->i_list_link, &inode_in_use_list);
}

void inode_list_settle(inode* ino)
{
	list_move(&ino->i_list_link, ino->i_refcount ? &inode_in_use_list : &inode_unused_list);
}

// A count on an inode that is not on its way out; the test and the count
// are one step (under inode_lock) against a last iput.
inode* igrab(inode* ino)
{
	spin_guard g(&inode_lock);
	return igrab_locked(ino);
}

inode* igrab_locked(inode* ino)
{
	if (ino->i_state & (ISTATE_FREEING | ISTATE_CLEAR | ISTATE_WILL_FREE))
		return nullptr;
	inode_get_ref_locked(ino);
	return ino;
}

void __insert_inode_hash(inode* ino, unsigned long hashval)
{
	spin_guard g(&inode_lock);
	list_add(&ino->i_hash_link, hash_head(ino->i_sb, hashval));
	inode_hashed_while_dirty(ino);
}

void remove_inode_hash(inode* ino)
{
	spin_guard g(&inode_lock);
	list_del_init(&ino->i_hash_link);
}

int inode_wait(void*)
{
	schedule();
	return 0;
}

namespace {

bool inode_going(const inode* ino) __must_hold(inode_lock)
{
	return ino->i_state & (ISTATE_FREEING | ISTATE_CLEAR | ISTATE_WILL_FREE);
}

// One sleep until an inode on its way out is woken for (its last put
// keeping it, or its freeing done); inode_lock is held on entry and on
// return (let go for the sleep, after the waiter is queued so that the
// wake-up cannot be missed), and the caller searches again.
void wait_on_freeing_inode(inode* ino, spin_guard& g) __must_hold(inode_lock) __no_lock_analysis
{
	wait_bit_queue w;
	w.key = { &ino->i_state, ISTATE_LOCK_BIT };
	w.wait.flags = 0;
	w.wait.private_data = current;
	w.wait.func = wake_bit_function;
	INIT_LIST_HEAD(&w.wait.task_list);
	waitqueue_head* wq = bit_waitqueue(&ino->i_state, ISTATE_LOCK_BIT);
	prepare_to_wait(wq, &w.wait, TASK_UNINTERRUPTIBLE);
	g.unlock();
	schedule();
	finish_wait(wq, &w.wait);
	g.lock();
}

void wake_inode_waiters(inode* ino) { wake_up_bit(&ino->i_state, ISTATE_LOCK_BIT); }

void wait_on_new_inode(inode* ino)
{
	might_sleep();
	(void)out_of_line_wait_on_bit(&ino->i_state, ISTATE_LOCK_BIT, inode_wait, TASK_UNINTERRUPTIBLE);
}

// The chain is searched under inode_lock, so the search sees whole
// chains and its test and count are one step against a last iput (the
// test functions only compare).  An inode on its way out is waited for
// and the search starts over; the result carries a reference.
template <typename Match>
inode* find_inode(superblock* sb, list_head* head, Match match, spin_guard& g) __must_hold(inode_lock)
{
repeat:
	list_for_each(p, head) {
		inode* ino = list_entry(p, &inode::i_hash_link);
		if (ino->i_sb != sb || !match(ino))
			continue;
		if (inode_going(ino)) {
			wait_on_freeing_inode(ino, g);
			goto repeat;
		}
		inode_get_ref_locked(ino);
		return ino;
	}
	return nullptr;
}

inode* find_inode_test(superblock* sb, list_head* head, int (*test)(inode*, void*), void* data, spin_guard& g)
	__must_hold(inode_lock)
{
	return find_inode(sb, head, [&](inode* ino) { return test(ino, data) != 0; }, g);
}

inode* inode_lookup_by_number(superblock* sb, list_head* head, unsigned long nr, spin_guard& g)
	__must_hold(inode_lock)
{
	return find_inode(sb, head, [&](inode* ino) { return ino->i_ino == nr; }, g);
}

// A cached inode's reference, after it has been filled.
inode* found_ready(inode* ino)
{
	if (ino)
		wait_on_new_inode(ino);
	return ino;
}

} // namespace

inode* ilookup5_nowait(superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data)
{
	list_head* head = hash_head(sb, hashval);
	spin_guard g(&inode_lock);
	return find_inode_test(sb, head, test, data, g);
}

inode* ilookup5(superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data)
{
	return found_ready(ilookup5_nowait(sb, hashval, test, data));
}

inode* ilookup(superblock* sb, unsigned long nr)
{
	list_head* head = hash_head(sb, nr);
	inode* ino;
	{
		spin_guard g(&inode_lock);
		ino = inode_lookup_by_number(sb, head, nr, g);
	}
	return found_ready(ino);
}

namespace {

// A miss allocates (which may sleep), then searches again: another task
// may have made the same inode meanwhile, and the first one made wins.
// find(g) searches the hash chain; fill(fresh) gives the new inode its
// identity before it is hashed, false refusing it.
template <typename Find, typename Fill>
inode* iget_common(superblock* sb, list_head* head, Find find, Fill fill)
{
	{
		spin_guard g(&inode_lock);
		if (inode* ino = find(g)) {
			g.unlock();
			return found_ready(ino);
		}
	}
	inode* fresh = inode_new_object(sb);
	if (!fresh)
		return nullptr;
	spin_guard g(&inode_lock);
	if (inode* ino = find(g)) {
		g.unlock();
		destroy_inode_object(fresh);
		return found_ready(ino);
	}
	if (!fill(fresh)) {
		g.unlock();
		destroy_inode_object(fresh);
		return nullptr;
	}
	inode_add_to_lists_locked(sb, fresh);
	list_add(&fresh->i_hash_link, head);
	fresh->i_state = ISTATE_LOCK | ISTATE_NEW;
	return fresh;
}

} // namespace

inode* iget_locked(superblock* sb, unsigned long nr)
{
	list_head* head = hash_head(sb, nr);
	return iget_common(sb, head, [&](spin_guard& g) __must_hold(inode_lock) { return inode_lookup_by_number(sb, head, nr, g); },
		[&](inode* fresh) {
			fresh->i_ino = nr;
			return true;
		});
}

inode* iget5_locked(superblock* sb, unsigned long hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
	void* data)
{
	list_head* head = hash_head(sb, hashval);
	return iget_common(sb, head, [&](spin_guard& g) __must_hold(inode_lock) { return find_inode_test(sb, head, test, data, g); },
		[&](inode* fresh) { return !set || !set(fresh, data); });
}

void unlock_new_inode(inode* ino)
{
	{
		spin_guard g(&inode_lock);
		WARN_ON((ino->i_state & (ISTATE_LOCK | ISTATE_NEW)) != (ISTATE_LOCK | ISTATE_NEW));
		ino->i_state &= ~(ISTATE_LOCK | ISTATE_NEW);
	}
	wake_inode_waiters(ino);
}

namespace {

// The caller's inode goes into the chain unless a live one of the same
// identity is there: that one is waited for while locked, and if it is
// still hashed then the caller's is refused.
template <typename Match>
int insert_locked(inode* ino, list_head* head, Match match)
{
	superblock* sb = ino->i_sb;
	{
		spin_guard g(&inode_lock);
		ino->i_state |= ISTATE_LOCK | ISTATE_NEW;
	}
	for (;;) {
		inode* old;
		{
			spin_guard g(&inode_lock);
			old = find_inode(sb, head, match, g);
			if (!old) {
				list_add(&ino->i_hash_link, head);
				inode_hashed_while_dirty(ino);
				return 0;
			}
		}
		wait_on_new_inode(old);
		bool hashed;
		{
			spin_guard g(&inode_lock);
			hashed = !list_empty(&old->i_hash_link);
		}
		iput(old);
		if (hashed)
			return -EBUSY;
	}
}

} // namespace

int insert_inode_locked(inode* ino)
{
	unsigned long nr = ino->i_ino;
	return insert_locked(ino, hash_head(ino->i_sb, nr), [nr](inode* other) { return other->i_ino == nr; });
}

int insert_inode_locked4(inode* ino, unsigned long hashval, int (*test)(inode*, void*), void* data)
{
	return insert_locked(ino, hash_head(ino->i_sb, hashval),
		[&](inode* other) { return other != ino && test(other, data) != 0; });
}

unsigned long iunique(superblock* sb, unsigned long reserved)
{
	for (;;) {
		unsigned long nr;
		{
			spin_guard g(&inode_lock);
			if (last_iunique <= reserved)
				last_iunique = reserved;
			nr = ++last_iunique;
			if (nr <= reserved)    // wrapped
				continue;
			bool used = false;
			list_for_each(p, hash_head(sb, nr)) {
				inode* ino = list_entry(p, &inode::i_hash_link);
				if (ino->i_sb == sb && ino->i_ino == nr) {
					used = true;
					break;
				}
			}
			if (!used)
				return nr;
		}
	}
}

void iget_failed(inode* ino)
{
	make_bad_inode(ino);
	unlock_new_inode(ino);
	iput(ino);
}

int inode_needs_sync(const inode* ino)
{
	if ((ino->i_sb->s_flags & MF_SYNCHRONOUS) || (ino->i_flags & INODE_SYNC))
		return 1;
	return S_ISDIR(ino->i_mode) && ((ino->i_sb->s_flags & MF_DIRSYNC) || (ino->i_flags & INODE_DIRSYNC));
}

void inode_double_lock(inode* a, inode* b)
{
	if (!a || !b || a == b) {
		if (inode* one = a ? a : b)
			mutex_lock(&one->i_mutex);
		return;
	}
	if (a > b) {
		inode* t = a;
		a = b;
		b = t;
	}
	mutex_lock(&a->i_mutex);
	mutex_lock(&b->i_mutex);
}

void inode_double_unlock(inode* a, inode* b)
{
	if (a)
		mutex_unlock(&a->i_mutex);
	if (b && b != a)
		mutex_unlock(&b->i_mutex);
}

// Drops the cached pages beyond size and zeroes the tail of the page that
// straddles it, so the file reads zeros there if it grows again.
void truncate_inode_data(inode* ino, loff_t size)
{
	truncate_inode_pages(ino->i_mapping, size);
}

void clear_inode(inode* ino)
{
	// Metadata buffers marked dirty for this inode live in the device's
	// cache and outlive it (writeback still takes them): their link back
	// to its mapping goes with it, whichever path evicts it (last put,
	// pruning, or invalidation at unmount and device change).
	invalidate_inode_buffers(ino);
	if (ino->i_cdev)
		char_device_forget_inode(ino);
	if (ino->i_bdev)
		bdev_inode_forget(ino);
	if (ino->i_sb->s_ops->clear_inode)
		ino->i_sb->s_ops->clear_inode(ino);
	spin_guard g(&inode_lock);
	ino->i_state = ISTATE_CLEAR;
}

static void evict(inode* ino)
{
	{
		spin_guard g(&inode_lock);
		list_del_init(&ino->i_list_link);
		list_del_init(&ino->i_sb_list_link);
		ino->i_state |= ISTATE_FREEING;
	}
	if (ino->i_sb->s_ops->delete_inode) {
		ino->i_sb->s_ops->delete_inode(ino);
	} else {
		// The inode's own pages: a device node's i_mapping is its block
		// device's cache, which other openers still use.
		truncate_inode_pages(&ino->i_data, 0);
		clear_inode(ino);
	}
	remove_inode_hash(ino);
	wake_inode_waiters(ino);
	kfree(ino->i_link);
	ino->i_link = nullptr;
	destroy_inode(ino);
}

void generic_delete_inode(inode* ino) { evict(ino); }

// Frees the inodes that pruning or invalidation took off the lists; lookups
// already leave each of them alone.
static void inode_dispose_list(list_head* head)
{
	while (!list_empty(head))
		evict(list_entry(head->next, &inode::i_list_link));
}

void generic_drop_inode(inode* ino)
{
	// Kept for reuse, if linked and hashed on a live superblock: lookups
	// may take it again (those that met it on its way out are woken to
	// search again).
	{
		spin_guard g(&inode_lock);
		if (!ino->i_nlink || list_empty(&ino->i_hash_link)) {
			g.unlock();
			evict(ino);
			return;
		}
		if (!(ino->i_sb->s_flags & MF_ACTIVE)) {
			// The superblock is shutting down (or not filled yet): the
			// inode goes instead of staying cached, and nothing would
			// write it after this, so its record and pages are written
			// (waiting) first.  A filesystem's own release may have
			// dirtied it after the unmount's sync.  Lookups leave it alone
			// meanwhile (the will-free mark from iput).
			WARN_ON(ino->i_state & ISTATE_NEW);
			ino->i_state |= ISTATE_WILL_FREE;
			g.unlock();
			(void)write_inode_now(ino, 1);
			evict(ino);
			return;
		}
		ino->i_state &= ~ISTATE_WILL_FREE;
		// A dirty one stays on its superblock's lists until written.
		if (!ino->i_refcount && !(ino->i_state & (ISTATE_DIRTY | ISTATE_SYNC)))
			list_move(&ino->i_list_link, &inode_unused_list);
	}
	wake_inode_waiters(ino);
}

void iput(inode* ino)
{
	if (!ino)
		return;
	// A lookup that found the inode between the last count's drop and its
	// eviction took a count on an inode about to be freed: from the drop on,
	// lookups leave it alone (until a drop keeps it cached).
	spin_guard g(&inode_lock);
	if (--ino->i_refcount)
		return;
	ino->i_state |= ISTATE_WILL_FREE;
	g.unlock();
	if (ino->i_sb->s_ops->drop_inode)
		ino->i_sb->s_ops->drop_inode(ino);
	else
		generic_drop_inode(ino);
}

int invalidate_inodes(superblock* sb)
{
	mutex_guard pm(&inode_prune_mutex);
	int busy = 0;
	list_head dispose = { &dispose, &dispose };
	{
		// The whole walk under the lock: the idle test and the mark that
		// keeps lookups off are one step, and the next entry cannot leave
		// the list under the walk.
		spin_guard g(&inode_lock);
		list_head* next;
		for (list_head* p = sb->s_inodes.next; p != &sb->s_inodes; p = next) {
			next = p->next;
			inode* ino = list_entry(p, &inode::i_sb_list_link);
			if (ino->i_refcount) {
				busy++;
				continue;
			}
			// Its last put is already freeing it (its drop_inode runs with
			// the lock let go): taken here too, it was freed twice.
			if (inode_going(ino))
				continue;
			WARN_ON(ino->i_state & ISTATE_NEW);
			ino->i_state |= ISTATE_WILL_FREE;
			list_move(&ino->i_list_link, &dispose);
		}
	}
	inode_dispose_list(&dispose);
	return busy;
}

void init_special_inode(inode* ino, unsigned mode, u32 dev)
{
	ino->i_mode = mode;
	ino->i_rdev = dev;
	// Socket operations arrive with their subsystem.
	if ((mode & S_IFMT) == S_IFCHR)
		ino->i_fops = &char_device_fops;
	else if ((mode & S_IFMT) == S_IFBLK)
		ino->i_fops = &blkdev_file_ops;
	else if ((mode & S_IFMT) == S_IFIFO)
		ino->i_fops = &fifo_default_fops;
}

int inodes_in_use() { return unguarded_read(inode_counters.nr_inodes); }

int inodes_unused()
{
	spin_guard g(&inode_lock);
	int n = 0;
	list_for_each(p, &inode_unused_list)
		n++;
	return n;
}

void inode_counters_read(int words[INODE_COUNTER_WORDS])
{
	int unused = inodes_unused();
	spin_guard g(&inode_lock);
	inode_counters.nr_unused = unused;
	memcpy(words, &inode_counters, sizeof(inode_counters));
}

namespace {

// Whether a pruned inode whose buffers and pages were let go may now be
// freed.
bool can_unuse(const inode* ino) __must_hold(inode_lock)
{
	return !ino->i_state && !ino->i_refcount && list_empty(&ino->i_data.private_list) && !ino->i_data.nrpages;
}

// Frees up to count unused inodes, oldest first.  An inode that still has
// clean buffers or pages lets them go first (the pages count as reclaimed
// memory) and is freed if nothing took it meanwhile; busy, dirty or
// locked ones go back to the recent end.  Pruning and an unmount's
// invalidation exclude each other; a prune met while one runs (an
// allocation inside it) does nothing.
void prune_icache(int count)
{
	mutex_guard pm(&inode_prune_mutex, try_to_lock);
	if (!pm.held())
		return;
	list_head freeable = { &freeable, &freeable };
	unsigned long reaped = 0;
	{
		spin_guard g(&inode_lock);
		for (int scanned = 0; scanned < count && !list_empty(&inode_unused_list); scanned++) {
			inode* ino = list_entry(inode_unused_list.prev, &inode::i_list_link);
			// Busy, dirty, locked or already on its way out (any state bit).
			if (ino->i_refcount || ino->i_state) {
				list_move(&ino->i_list_link, &inode_unused_list);
				continue;
			}
			if (inode_has_assoc_buffers(ino) || ino->i_data.nrpages) {
				inode_get_ref_locked(ino);
				g.unlock();
				if (remove_inode_buffers(ino))
					reaped += invalidate_mapping_pages(&ino->i_data, 0, ~0ul);
				iput(ino);
				g.lock();
				// The put put it back at the recent end; anywhere else (or
				// freed) it is no longer this scan's.
				if (list_empty(&inode_unused_list) || ino != list_entry(inode_unused_list.next, &inode::i_list_link) ||
				    !can_unuse(ino))
					continue;
			}
			// From here lookups leave it alone.
			ino->i_state |= ISTATE_WILL_FREE;
			list_move(&ino->i_list_link, &freeable);
		}
	}
	count_vm_events((current->flags & PF_KSWAPD) ? KSWAPD_INODESTEAL : PGINODESTEAL, reaped);
	inode_dispose_list(&freeable);
}

} // namespace

int inode_cache_shrink(int n, gfp_t gfp)
{
	if (n) {
		if (!(gfp & GFP_MAY_FS))
			return -1;
		prune_icache(n);
	}
	return (inodes_unused() / 100) * sysctl_vfs_cache_pressure;
}

namespace {

shrinker icache_shrinker = { inode_cache_shrink, DEFAULT_SEEKS, {}, 0 };

int __init icache_shrinker_init()
{
	register_shrinker(&icache_shrinker);
	return 0;
}
fs_initcall(icache_shrinker_init);

} // namespace

// Access rights: owner, then group, then others; the superuser passes
// read and write always and execute when anyone may execute.
// Supplementary groups belong to the identity calls; without them the
// filesystem gid is the only group.

static bool fs_in_group(gid_t gid)
{
	return in_group_p(gid) != 0;
	return current_fsgid() == gid;
}

namespace {

// Owner, group or other bits; then the override capabilities.  In line
// in inode_permission, which every open and every walk step that leaves
// the cached stretch asks.
[[gnu::always_inline]] inline int mode_permission(inode* ino, int mask, int (*check_acl)(inode*, int))
{
	unsigned mode = ino->i_mode;
	bool check_bits = true;
	if (current_fsuid() == ino->i_uid) {
		mode >>= 6;
	} else {
		int acl = -EAGAIN;
		if (check_acl && (mode & 070))
			acl = check_acl(ino, mask);
		if (!acl)
			return 0;
		if (acl != -EAGAIN && acl != -EACCES)
			return acl;
		check_bits = acl == -EAGAIN;    // a refusing ACL leaves only the capabilities
		if (check_bits && fs_in_group(ino->i_gid))
			mode >>= 3;
	}
	if (check_bits && (static_cast<unsigned>(mask) & ~mode & 7) == 0)
		return 0;
	// Execute needs at least one execute bit, except on directories.
	if ((!(mask & MAY_EXEC) || (ino->i_mode & 0111) || S_ISDIR(ino->i_mode)) && capable(CAP_DAC_OVERRIDE))
		return 0;
	if ((mask == MAY_READ || (S_ISDIR(ino->i_mode) && !(mask & MAY_WRITE))) && capable(CAP_DAC_READ_SEARCH))
		return 0;
	return -EACCES;
}

} // namespace

int generic_permission(inode* ino, int mask, int (*check_acl)(inode*, int))
{
	return mode_permission(ino, mask, check_acl);
}

int inode_permission(inode* ino, int mask)
{
	if (mask & MAY_WRITE) {
		unsigned m = ino->i_mode;
		if ((S_ISREG(m) || S_ISDIR(m) || S_ISLNK(m)) && ino->i_sb && (ino->i_sb->s_flags & MF_RDONLY))
			return -EROFS;
		if (ino->i_flags & INODE_IMMUTABLE)
			return -EACCES;
	}
	if (ino->i_ops && ino->i_ops->permission)
		return ino->i_ops->permission(ino, mask);
	return mode_permission(ino, mask, nullptr);
}

int file_permission(file* f, int mask) { return inode_permission(f->f_path.dentry->d_inode, mask); }

// Whether the caller may make a change: owners, and the capabilities.
int inode_change_ok(inode* ino, inode_attr_change* attr)
{
	unsigned v = attr->valid;
	uid_t uid = current_fsuid();
	if (v & CHG_FORCE)
		return 0;
	if ((v & CHG_UID) && (uid != ino->i_uid || attr->new_uid != ino->i_uid) && !capable(CAP_CHOWN))
		return -EPERM;
	if ((v & CHG_GID) && (uid != ino->i_uid || (!fs_in_group(attr->new_gid) && attr->new_gid != ino->i_gid)) &&
	    !capable(CAP_CHOWN))
		return -EPERM;
	if (v & CHG_MODE) {
		if (uid != ino->i_uid && !capable(CAP_FOWNER))
			return -EPERM;
		gid_t g = (v & CHG_GID) ? attr->new_gid : ino->i_gid;
		if (!fs_in_group(g) && !capable(CAP_FSETID))
			attr->new_mode &= ~S_ISGID;
	}
	if ((v & (CHG_MTIME_SET | CHG_ATIME_SET | CHG_TIMES_SET)) && uid != ino->i_uid && !capable(CAP_FOWNER))
		return -EPERM;
	return 0;
}

int inode_setattr(inode* ino, inode_attr_change* attr)
{
	unsigned v = attr->valid;
	if ((v & CHG_SIZE) && attr->new_size != ino->i_size) {
		// The size changes first so that nothing refills the pages dropped;
		// every mapping of the range beyond the new end is taken down.
		if (int err = vmtruncate(ino, attr->new_size))
			return err;
	}
	if (v & CHG_UID)
		ino->i_uid = attr->new_uid;
	if (v & CHG_GID)
		ino->i_gid = attr->new_gid;
	if (v & CHG_ATIME)
		ino->i_atime = attr->new_atime;
	if (v & CHG_MTIME)
		ino->i_mtime = attr->new_mtime;
	if (v & CHG_CTIME)
		ino->i_ctime = attr->new_ctime;
	if (v & CHG_MODE)
		ino->i_mode = (ino->i_mode & S_IFMT) | (attr->new_mode & S_IALLUGO);
	return 0;
}

namespace {
// The file privileges the security module keeps, dropped on request.
int drop_file_privileges(dentry* d)
{
	int need = security_inode_needs_priv_drop(d);
	if (need <= 0)
		return need;
	return security_inode_drop_priv(d);
}
} // namespace

unsigned should_remove_suid(dentry* d)
{
	const unsigned mode = d->d_inode->i_mode;
	unsigned kill = 0;
	if (mode & S_ISUID)
		kill |= CHG_KILL_SUID;
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
		kill |= CHG_KILL_SGID;
	if (!kill || !S_ISREG(mode) || capable(CAP_FSETID))
		return 0;
	return kill;
}

// Before a write, under the inode's i_mutex.
int file_remove_suid(file* f)
{
	dentry* d = f->f_path.dentry;
	unsigned kill = should_remove_suid(d);
	if (int err = drop_file_privileges(d))
		return err;
	if (!kill)
		return 0;
	inode_attr_change a = {};
	a.valid = kill | CHG_FORCE;
	return notify_change(d, &a);
}

int notify_change(dentry* d, inode_attr_change* attr)
{
	inode* ino = d->d_inode;
	// An immutable or append-only file keeps its mode, owner and chosen
	// times; times set to "now" and sizes are the callers' to refuse
	// (utimes, truncate).
	if ((attr->valid & (CHG_MODE | CHG_UID | CHG_GID | CHG_TIMES_SET)) &&
	    (ino->i_flags & (INODE_IMMUTABLE | INODE_APPEND)))
		return -EPERM;
	// A mode given together with kill bits is the caller's mistake: which
	// of the two would win is undefined.
	BUG_ON((attr->valid & CHG_MODE) && (attr->valid & (CHG_KILL_SUID | CHG_KILL_SGID)));
	if (attr->valid & CHG_KILL_PRIV) {
		attr->valid &= ~CHG_KILL_PRIV;
		if (int err = drop_file_privileges(d))
			return err;
	}
	if ((attr->valid & CHG_KILL_SUID) && (ino->i_mode & S_ISUID)) {
		attr->valid |= CHG_MODE;
		attr->new_mode = ino->i_mode & ~S_ISUID;
	}
	if ((attr->valid & CHG_KILL_SGID) && (ino->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
		if (!(attr->valid & CHG_MODE)) {
			attr->valid |= CHG_MODE;
			attr->new_mode = ino->i_mode;
		}
		attr->new_mode &= ~S_ISGID;
	}
	attr->valid &= ~(CHG_KILL_SUID | CHG_KILL_SGID);
	if (!attr->valid)
		return 0;
	timespec now = current_fs_time(ino->i_sb);
	attr->new_ctime = now;
	if (!(attr->valid & CHG_ATIME_SET))
		attr->new_atime = now;
	if (!(attr->valid & CHG_MTIME_SET))
		attr->new_mtime = now;
	attr->valid |= CHG_CTIME;
	if (attr->valid & CHG_MODE)
		attr->new_mode &= S_IALLUGO;
	unsigned valid = attr->valid;
	int err;
	if (ino->i_ops && ino->i_ops->setattr) {
		err = ino->i_ops->setattr(d, attr);
	} else {
		err = inode_change_ok(ino, attr);
		if (!err)
			err = inode_setattr(ino, attr);
	}
	if (!err)
		fsnotify_change(d, valid);
	return err;
}

namespace {
bool timespec_same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
bool timespec_before(const timespec& a, const timespec& b)
{
	return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Whether a read leaves the access time as it is: the inode's, the
// filesystem's and the mount's no-atime settings; relative atime moves it
// only when it is not newer than both other times.
bool atime_kept(const vfsmount* mnt, const inode* ino)
{
	const unsigned long sf = ino->i_sb->s_flags;
	const bool dir = S_ISDIR(ino->i_mode);
	if ((ino->i_flags & INODE_NOATIME) || (sf & (MF_RDONLY | MF_NOATIME)) || (dir && (sf & MF_NODIRATIME)))
		return true;
	if ((mnt->mnt_flags & MOUNT_NOATIME) || (dir && (mnt->mnt_flags & MOUNT_NODIRATIME)))
		return true;
	return (mnt->mnt_flags & MOUNT_RELATIME) && timespec_before(ino->i_mtime, ino->i_atime) &&
	       timespec_before(ino->i_ctime, ino->i_atime);
}
} // namespace

// A read moves the access time, and the change is written back with the
// inode's other fields.  Most reads leave it as it is (relative atime, a
// coarse clock that has not ticked since the last read): those are answered
// before write access is taken, as neither the flags nor the clock need it,
// so a read that changes nothing costs no trip through the mount's write
// count.  With write access held the tests are made again, as the inode or
// the mount may have changed while the caller waited for it.
void touch_atime(vfsmount* mnt, dentry* d)
{
	inode* ino = d->d_inode;
	if (!mnt || atime_kept(mnt, ino) || timespec_same(current_fs_time(ino->i_sb), ino->i_atime))
		return;
	if (mnt_want_write(mnt))
		return;
	if (!atime_kept(mnt, ino)) {
		timespec now = current_fs_time(ino->i_sb);
		if (!timespec_same(now, ino->i_atime)) {
			ino->i_atime = now;
			mark_inode_dirty_sync(ino);
		}
	}
	mnt_drop_write(mnt);
}

// A write through a file (or its mapping) moves the data times, unless
// the filesystem keeps them itself.
void file_update_time(file* f)
{
	inode* ino = f->f_path.dentry->d_inode;
	if (ino->i_flags & INODE_NOCMTIME)
		return;
	vfsmount* mnt = f->f_path.mnt;
	if (!mnt || mnt_want_write(mnt))
		return;
	timespec now = current_fs_time(ino->i_sb);
	bool changed = false;
	if (!timespec_same(ino->i_mtime, now)) {
		ino->i_mtime = now;
		changed = true;
	}
	if (!timespec_same(ino->i_ctime, now)) {
		ino->i_ctime = now;
		changed = true;
	}
	if (ino->i_sb->s_flags & MF_I_VERSION) {
		spin_guard g(&ino->i_lock);
		ino->i_version++;
		changed = true;
	}
	// Dirty as the data is: a synchronous write writes the inode only when
	// its data-sync bit is set, and the new times are part of that write.
	if (changed)
		mark_inode_dirty(ino);
	mnt_drop_write(mnt);
}

// Space used: i_blocks in 512-byte units plus i_bytes below 512.
void inode_add_bytes(inode* ino, loff_t bytes)
{
	ino->i_blocks += static_cast<u64>(bytes >> 9);
	ino->i_bytes += static_cast<unsigned>(bytes & 511);
	if (ino->i_bytes >= 512) {
		ino->i_blocks++;
		ino->i_bytes -= 512;
	}
}

void inode_sub_bytes(inode* ino, loff_t bytes)
{
	ino->i_blocks -= static_cast<u64>(bytes >> 9);
	unsigned rest = static_cast<unsigned>(bytes & 511);
	if (ino->i_bytes < rest) {
		ino->i_blocks--;
		ino->i_bytes += 512;
	}
	ino->i_bytes -= rest;
}

loff_t inode_get_bytes(const inode* ino) { return static_cast<loff_t>(ino->i_blocks << 9) + ino->i_bytes; }

void inode_set_bytes(inode* ino, loff_t bytes)
{
	ino->i_blocks = static_cast<u64>(bytes >> 9);
	ino->i_bytes = static_cast<unsigned>(bytes & 511);
}
