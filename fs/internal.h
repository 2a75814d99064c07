// What the VFS files share among themselves.
#pragma once
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/slab.h>
#include <zuvex/errno.h>
#include <zuvex/wait.h>


// A single transfer is cut to this many bytes.
constexpr size_t MAX_RW_COUNT = 0x7ffff000;
constexpr int RW_READ = 1, RW_WRITE = 2;
// The usable count of a transfer of count bytes at *pos (read or write), or an error.
[[nodiscard]] ssize_t rw_check_area(int read_write, file* f, const loff_t* pos, size_t count);

// The entry cache's hash table (fs/dcache.cpp): a power of two of chains.
extern list_head* dentry_hashtable;
extern unsigned d_hash_shift, d_hash_mask;
// The chain of a name under parent: the name's hash plus the parent's
// address, multiplied by the golden ratio's constant, whose top
// d_hash_shift bits pick the chain (multiplicative hashing: sums that
// differ in any bit land in chains far apart).  The mask keeps a table of
// one chain (a shift of 0) in range.
constexpr u32 D_HASH_MULTIPLIER = 0x9e370001u;
inline list_head* d_hash(const dentry* parent, u32 hash)
{
	u32 h = (hash + static_cast<u32>(reinterpret_cast<unsigned long>(parent))) * D_HASH_MULTIPLIER;
	return &dentry_hashtable[(h >> (32 - d_hash_shift)) & d_hash_mask];
}

// Names are short: a byte loop costs less than the call.
inline bool names_equal(const char* a, const char* b, u32 len)
{
	for (u32 i = 0; i < len; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

// The look-up under a directory whose filesystem compares names itself.
dentry* d_lookup_compared(dentry* parent, const hashed_name* name) __must_hold(preempt_off);

// The hash-chain search of a cached entry under a directory whose names
// compare byte for byte, without taking a count: the caller keeps
// preemption off until it has taken one or is done with the entry (only a
// task unhashes or prunes an entry, so none can go meanwhile).
inline dentry* d_chain_search(const dentry* parent, const char* name, u32 len, u32 hash) __must_hold(preempt_off)
{
	list_head* head = d_hash(parent, hash);
	for (list_head* p = head->next; p != head; p = p->next) {
		dentry* d = list_entry(p, &dentry::d_hash_link);
		if (d->d_name.hash == hash && d->d_parent == parent && d->d_name.len == len &&
		    names_equal(d->d_name.name, name, len))
			return d;
	}
	return nullptr;
}

// A cached entry without taking a count, under the same rule.  In line:
// the path walk takes one for every component.
inline dentry* d_lookup_uncounted(dentry* parent, const hashed_name* name) __must_hold(preempt_off)
{
	if (parent->d_op && parent->d_op->d_compare) [[unlikely]]
		return d_lookup_compared(parent, name);
	return d_chain_search(parent, name->name, name->len, name->hash);
}

// LAST_BIND: the last step was a link whose filesystem moved the walk
// onto its target by itself.
enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT, LAST_BIND };

struct path_walk_state {
	path p;
	hashed_name last;
	int last_type;
	unsigned flags;
	int depth;
	int total_links;
	bool trailing_slash;
	// The text of the link being followed at each depth (none when its
	// filesystem bound the walk to the target instead).
	const char* saved_links[MAX_NESTED_LINKS + 1];
	// The open this walk is for (LOOKUP_OPEN): the intent flags (the open
	// flags with the access mode plus one: 1 read, 2 write, 3 both, and
	// mode 3 stays 3; O_EXCL alone for the exclusive create of a name
	// call), the open flags themselves (mode 3 gives neither read nor
	// write access, which the intent flags cannot tell from O_RDWR), the
	// creation mode, and the file the open fills: still unopened (no
	// dentry), opened by a filesystem during its lookup or create
	// (lookup_instantiate_filp), or the error that open left.
	unsigned intent_flags;
	int intent_open_flags;
	int intent_mode;
	file* intent_file;
	// Where a create's final link leaves the last name of its text
	// (NAME_MAX + 1 bytes; walk_follow_final_link).
	char* last_name_copy;
};

[[nodiscard]] int path_walk_start(int dfd, const char* name, unsigned flags, path_walk_state* nd);
// Follows the final link at link (in the directory the walk stands on)
// for a create: the walk ends at the parent of what the text names, with
// its last name copied to last_name_copy, or bound to the target
// (LAST_BIND) by a filesystem that resolved the link itself.
[[nodiscard]] int walk_follow_final_link(path* link, path_walk_state* nd);

// The intent flags of open flags: the access mode plus one (1 read, 2
// write, 3 both), mode 3 kept as it is; the other bits unchanged.
constexpr unsigned open_intent_flags(int open_flags)
{
	unsigned f = static_cast<unsigned>(open_flags);
	return (f & O_ACCMODE) == O_ACCMODE ? f : f + 1;
}
static_assert(open_intent_flags(O_RDONLY) == 1 && open_intent_flags(O_WRONLY) == 2 && open_intent_flags(O_RDWR) == 3 &&
	open_intent_flags(O_ACCMODE) == 3 && open_intent_flags(O_RDWR | O_EXCL) == (3 | O_EXCL));
// Makes the walk one for an open: the intent file f (unopened), the open
// flags and the creation mode.
void open_intent_set(path_walk_state* nd, file* f, int open_flags, int mode);
// A walk for an open (LOOKUP_OPEN added to flags) of name with open_flags,
// whose filesystems may open the file while they look its last name up:
// the intent file is allocated first (-ENFILE without one).  On success
// the state holds the place and the intent file, opened or not; an error
// a filesystem left in the intent is returned with the place dropped,
// and a failed walk releases the intent file.
// The first three arguments in registers: every open of a name makes this walk.
[[nodiscard, gnu::regparm(3)]] int open_intent_lookup(int dfd, const char* name, unsigned flags, path_walk_state* nd,
	int open_flags);
// The same walk for the intent nd already holds (open_intent_set), which
// it keeps; the rest of the state starts afresh.
[[nodiscard]] int open_intent_walk(int dfd, const char* name, unsigned flags, path_walk_state* nd);
// Drops the walk's intent file: unopened (no dentry) as such, an opened
// one as an open file; nothing for none or an error.
void open_intent_release(path_walk_state* nd);
// The file of an open's walk that ended well: the intent file opened
// with open_flags on the walk's place (which it takes over), or the file
// a filesystem already opened during the walk (the place is dropped).
[[nodiscard]] file* lookup_result_to_file(path_walk_state* nd, int open_flags);
// Fills the new file f for (d, mnt) with open_flags and runs its open
// (the given one, else the file operations'): the file, or an error with
// f given back.  It takes over the dentry and mount references in every
// case.
[[nodiscard]] file* file_open_dentry(dentry* d, vfsmount* mnt, int open_flags, file* f, int (*open)(inode*, file*));
// With preemption off: the entry a name leads to from the root or the
// working directory when the walk's cached stretch takes every component,
// borrowed (no count, valid while preemption stays off; every component
// still gets its search check); false when the name needs the full walk,
// which gives the same answer or the error.
[[nodiscard]] bool path_lookup_borrowed(const char* name, unsigned flags, path* out) __must_hold(preempt_off);
// nd: the walk the look-up is for, which the filesystem sees (none for a
// kernel caller's look-up).
[[nodiscard]] int lookup_component(const path* parent, const hashed_name* q, path* out, path_walk_state* nd = nullptr);
// The same with the parent's i_mutex held by the caller.
[[nodiscard]] int lookup_component_locked(const path* parent, const hashed_name* q, path* out,
	path_walk_state* nd = nullptr);
void dcache_init();
void inode_init();
void fdtable_init();
void fs_struct_init();
extern kmem_cache* names_cachep;
// Every superblock, in creation order; changed and walked with preemption
// off.
extern list_head superblock_list __guarded_by(preempt_off);
// Drops a passive reference (fs/super.cpp); the last one frees the record.
void superblock_put(superblock* s);
// For walks that sleep on each superblock: the one after prev (the first
// when prev is null, or when prev has left the list meanwhile), held by a
// passive reference so that it outlives an unmount while the walk works on
// it; prev's reference is dropped.  Null at the end (nothing held then).
//   for (superblock* sb = nullptr; (sb = superblock_next_held(sb));) ...
// A loop left early drops its superblock with superblock_put.
[[nodiscard]] superblock* superblock_next_held(superblock* prev);
// The dentry pruner's part in a superblock's life: begin refuses one being
// mounted, remounted or unmounted (its interim lock held) or without a
// root; a shutdown that starts meanwhile waits for the end before it frees
// the dentry tree (an entry the pruner is freeing still counts in its
// parent).
[[nodiscard]] bool superblock_prune_begin(superblock* s);
void superblock_prune_end(superblock* s);

// Sleeps interruptibly on q until ready() holds, for state guarded by q's
// own lock: the caller holds it with interrupts off, and it is dropped
// only around each sleep.  0, or -ERESTARTSYS when a signal came first.
template <typename Ready>
int wait_event_locked_interruptible(waitqueue_head* q, Ready ready) __must_hold(&q->lock)
{
	if (ready())
		return 0;
	wait_queue w;
	init_waitqueue_entry(&w, current);
	__add_wait_queue_tail(q, &w);
	int err = 0;
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (ready())
			break;
		if (signal_pending(current)) {
			err = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&q->lock);
		schedule();
		spin_lock_irq(&q->lock);
	}
	__remove_wait_queue(q, &w);
	__set_current_state(TASK_RUNNING);
	return err;
}

// Calls working on a path name or on an open descriptor: op gets the
// looked-up path (released after it) or the file (-EBADF when the
// descriptor is not open).
template <typename Op>
long on_path_at(int dfd, user_ptr<const char> user_name, unsigned lookup_flags, Op op)
{
	path p;
	long err;
	{
		user_path_name name(user_name);
		if (IS_ERR(name.name))
			return PTR_ERR(name.name);
		err = path_lookup_at(dfd, name.name, lookup_flags, &p);
	}
	if (err)
		return err;
	err = op(p);
	path_put(&p);
	return err;
}

template <typename Op>
long on_fd(unsigned fd, Op op)
{
	file_ref f = fget_ref(fd);
	if (!f)
		return -EBADF;
	return op(f.get());
}

// Copies and checks a user vector: the total length, or an error.  More
// than fast_len segments go to an allocated copy in *out (the caller
// frees it when it is not fast).
[[nodiscard]] ssize_t iovec_copy_checked(user_ptr<const iovec> uvec, unsigned long vlen, iovec* fast,
	unsigned long fast_len, iovec** out);
