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
#include <zuvex/mm.h>
#include <zuvex/pipe_fs.h>
#include <zuvex/timekeeping.h>
#include <zuvex/kernel.h>
#include <zuvex/user_account.h>
#include <zuvex/vmscan.h>
#include "internal.h"

namespace {

// The hash table: sized at boot (ihash_entries= or one bucket per 16 KiB
// of low memory), a power of two of chains.
list_head* inode_hashtable;
unsigned i_hash_shift, i_hash_mask;
unsigned long ihash_entries;
// The in-use and unused lists, the hash chains, the superblocks' inode
// lists and the inode total change with preemption off: opens, lookups and
// last puts of threads sharing a filesystem preempt each other, and a torn
// list change left a freed inode linked.
list_head inode_in_use __guarded_by(preempt_off) = { &inode_in_use, &inode_in_use };
list_head inode_unused __guarded_by(preempt_off) = { &inode_unused, &inode_unused };
// The last inode number handed out: a preempted increment gave two inodes
// one number.
unsigned long last_ino __guarded_by(preempt_off);
int nr_inodes __guarded_by(preempt_off);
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

void destroy_inode(inode* ino)
{
	{
		preempt_guard g;
		nr_inodes--;
	}
	if (ino->i_sb->s_ops->destroy_inode)
		ino->i_sb->s_ops->destroy_inode(ino);
	else
		kmem_cache_free(inode_cachep, ino);
}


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
	INIT_LIST_HEAD(&ino->i_hash_link);
	INIT_LIST_HEAD(&ino->i_list_link);
	INIT_LIST_HEAD(&ino->i_sb_link);
	INIT_LIST_HEAD(&ino->i_dentry);
	INIT_LIST_HEAD(&ino->i_devices);
	INIT_LIST_HEAD(&ino->i_inotify_watches);
	mutex_init(&ino->i_mutex);
	init_rwsem(&ino->i_alloc_sem);
	mutex_init(&ino->i_inotify_mutex);
	mapping_init(&ino->i_data, ino);
	ino->i_mapping = &ino->i_data;
}

inode* new_inode(superblock* sb)
{
	inode* ino = sb->s_ops->inode_alloc ? sb->s_ops->inode_alloc(sb)
					    : kmem_cache_alloc_obj<inode>(inode_cachep, GFP_KERNEL);
	if (!ino)
		return nullptr;
	inode_init_once(ino);
	ino->i_sb = sb;
	unguarded_init(ino->i_count, 1);
	ino->i_nlink = 1;
	ino->i_blkbits = sb->s_blocksize_bits;
	ino->i_uid = current_fsuid();
	ino->i_gid = current_fsgid();
	preempt_guard g;
	ino->i_ino = ++last_ino;
	list_add(&ino->i_list_link, &inode_in_use);
	list_add(&ino->i_sb_link, &sb->s_inodes);
	nr_inodes++;
	return ino;
}

// Like the dentry count, with preemption off so that sharing threads keep it
// exact.
void iget(inode* ino)
{
	preempt_guard g;
	// A dirty or syncing inode stays on its superblock's writeback lists.
	if (ino->i_count++ == 0 && !(ino->i_state & (ISTATE_DIRTY | ISTATE_SYNC)))
		list_move(&ino->i_list_link, &inode_in_use);
}

void inode_list_settle(inode* ino)
{
	list_move(&ino->i_list_link, ino->i_count ? &inode_in_use : &inode_unused);
}

// A count on an inode that is not on its way out; the test and the count
// are one step (preemption off) against a last iput.
inode* igrab(inode* ino)
{
	preempt_guard g;
	if (ino->i_state & (ISTATE_FREEING | ISTATE_CLEAR | ISTATE_WILL_FREE))
		return nullptr;
	iget(ino);
	return ino;
}

void __insert_inode_hash(inode* ino, unsigned long hashval)
{
	preempt_guard g;
	list_add(&ino->i_hash_link, hash_head(ino->i_sb, hashval));
	inode_hashed_while_dirty(ino);
}

void remove_inode_hash(inode* ino)
{
	preempt_guard g;
	list_del_init(&ino->i_hash_link);
}

// The chain is searched with preemption off, so the search sees whole
// chains and its test and grab are one step against a last iput (the
// test functions only compare).
inode* ilookup5(superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data)
{
	list_head* head = hash_head(sb, hashval);
	preempt_guard g;
	list_for_each(p, head) {
		inode* ino = list_entry(p, &inode::i_hash_link);
		if (ino->i_sb == sb && test(ino, data))
			if (inode* found = igrab(ino))
				return found;
	}
	return nullptr;
}

// Drops the cached pages beyond size and zeroes the tail of the page that
// straddles it, so the file reads zeros there if it grows again.
void truncate_inode_data(inode* ino, loff_t size)
{
	truncate_inode_pages(ino->i_mapping, size);
}

void clear_inode(inode* ino)
{
	if (ino->i_cdev)
		char_device_forget_inode(ino);
	if (ino->i_bdev)
		bdev_inode_forget(ino);
	if (ino->i_sb->s_ops->clear_inode)
		ino->i_sb->s_ops->clear_inode(ino);
	ino->i_state = ISTATE_CLEAR;
}

static void evict(inode* ino)
{
	{
		preempt_guard g;
		list_del_init(&ino->i_list_link);
		list_del_init(&ino->i_sb_link);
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
	kfree(ino->i_link);
	ino->i_link = nullptr;
	destroy_inode(ino);
}

void generic_delete_inode(inode* ino) { evict(ino); }

void generic_drop_inode(inode* ino)
{
	if (!ino->i_nlink || list_empty(&ino->i_hash_link) || !(ino->i_sb->s_flags & MF_ACTIVE)) {
		evict(ino);
		return;
	}
	// Kept for reuse: lookups may take it again.
	preempt_guard g;
	ino->i_state &= ~ISTATE_WILL_FREE;
	if (ino->i_count)
		return;    // taken again since the last put
	// A dirty one stays on its superblock's lists until written.
	if (!(ino->i_state & (ISTATE_DIRTY | ISTATE_SYNC)))
		list_move(&ino->i_list_link, &inode_unused);
}

void iput(inode* ino)
{
	if (!ino)
		return;
	// A lookup that found the inode between the last count's drop and its
	// eviction took a count on an inode about to be freed: from the drop on,
	// lookups leave it alone (until a drop keeps it cached).
	preempt_guard g;
	if (--ino->i_count)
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
	int busy = 0;
	list_head* next;
	for (list_head* p = sb->s_inodes.next; p != &sb->s_inodes; p = next) {
		next = p->next;
		inode* ino = list_entry(p, &inode::i_sb_link);
		{
			// The idle test and the mark that keeps lookups off are one step.
			preempt_guard g;
			if (ino->i_count) {
				busy++;
				continue;
			}
			ino->i_state |= ISTATE_WILL_FREE;
		}
		evict(ino);
	}
	return busy;
}

void init_special_inode(inode* ino, unsigned mode, u32 dev)
{
	ino->i_mode = mode;
	ino->i_rdev = dev;
	// Socket operations arrive with their subsystem.
	if ((mode & S_IFMT) == S_IFCHR)
		ino->i_fop = &char_device_fops;
	else if ((mode & S_IFMT) == S_IFBLK)
		ino->i_fop = &blkdev_file_ops;
	else if ((mode & S_IFMT) == S_IFIFO)
		ino->i_fop = &fifo_default_fops;
}

int inodes_in_use() { return unguarded_read(nr_inodes); }

int inodes_unused()
{
	preempt_guard g;
	int n = 0;
	list_for_each(p, &inode_unused)
		n++;
	return n;
}

namespace {

// Frees up to count unused inodes, oldest first.  Inodes with cached pages
// stay (page reclaim takes their pages, then they go too), as do dirty
// ones, which their filesystem still has to write.
void prune_icache(int count)
{
	list_head freeable = { &freeable, &freeable };
	{
		preempt_guard g;
		int scanned = 0, listed = 0;
		list_for_each(p, &inode_unused)
			listed++;
		while (scanned++ < listed && count > 0 && !list_empty(&inode_unused)) {
			inode* ino = list_entry(inode_unused.prev, &inode::i_list_link);
			if (ino->i_count || (ino->i_state & (ISTATE_DIRTY | ISTATE_LOCK | ISTATE_FREEING | ISTATE_WILL_FREE)) ||
			    ino->i_data.nrpages) {
				list_move(&ino->i_list_link, &inode_unused);
				continue;
			}
			// From here lookups leave it alone.
			ino->i_state |= ISTATE_WILL_FREE;
			list_move(&ino->i_list_link, &freeable);
			count--;
		}
	}
	while (!list_empty(&freeable))
		evict(list_entry(freeable.next, &inode::i_list_link));
}

int inode_cache_shrink(int n, gfp_t gfp)
{
	if (n) {
		if (!(gfp & GFP_MAY_FS))
			return -1;
		prune_icache(n);
	}
	return (inodes_unused() / 100) * sysctl_vfs_cache_pressure;
}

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
	if (ino->i_op && ino->i_op->permission)
		return ino->i_op->permission(ino, mask);
	return mode_permission(ino, mask, nullptr);
}

int file_permission(file* f, int mask) { return inode_permission(f->f_path.dentry->d_inode, mask); }

// Whether the caller may make a change: owners, and the capabilities.
int inode_change_ok(inode* ino, iattr* attr)
{
	unsigned v = attr->ia_valid;
	uid_t uid = current_fsuid();
	if (v & ATTR_FORCE)
		return 0;
	if ((v & ATTR_UID) && (uid != ino->i_uid || attr->ia_uid != ino->i_uid) && !capable(CAP_CHOWN))
		return -EPERM;
	if ((v & ATTR_GID) && (uid != ino->i_uid || (!fs_in_group(attr->ia_gid) && attr->ia_gid != ino->i_gid)) &&
	    !capable(CAP_CHOWN))
		return -EPERM;
	if (v & ATTR_MODE) {
		if (uid != ino->i_uid && !capable(CAP_FOWNER))
			return -EPERM;
		gid_t g = (v & ATTR_GID) ? attr->ia_gid : ino->i_gid;
		if (!fs_in_group(g) && !capable(CAP_FSETID))
			attr->ia_mode &= ~S_ISGID;
	}
	if ((v & (ATTR_MTIME_SET | ATTR_ATIME_SET)) && uid != ino->i_uid && !capable(CAP_FOWNER))
		return -EPERM;
	return 0;
}

int inode_setattr(inode* ino, iattr* attr)
{
	unsigned v = attr->ia_valid;
	if ((v & ATTR_SIZE) && attr->ia_size != ino->i_size) {
		// The size changes first so that nothing refills the pages dropped;
		// every mapping of the range beyond the new end is taken down.
		if (int err = vmtruncate(ino, attr->ia_size))
			return err;
	}
	if (v & ATTR_UID)
		ino->i_uid = attr->ia_uid;
	if (v & ATTR_GID)
		ino->i_gid = attr->ia_gid;
	if (v & ATTR_ATIME)
		ino->i_atime = attr->ia_atime;
	if (v & ATTR_MTIME)
		ino->i_mtime = attr->ia_mtime;
	if (v & ATTR_CTIME)
		ino->i_ctime = attr->ia_ctime;
	if (v & ATTR_MODE)
		ino->i_mode = (ino->i_mode & S_IFMT) | (attr->ia_mode & S_IALLUGO);
	return 0;
}

int notify_change(dentry* d, iattr* attr)
{
	inode* ino = d->d_inode;
	timespec now = current_fs_time(ino->i_sb);
	attr->ia_ctime = now;
	if (!(attr->ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	if (!(attr->ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;
	attr->ia_valid |= ATTR_CTIME;
	if (attr->ia_valid & ATTR_MODE)
		attr->ia_mode &= S_IALLUGO;
	unsigned valid = attr->ia_valid;
	int err;
	if (ino->i_op && ino->i_op->setattr) {
		err = ino->i_op->setattr(d, attr);
	} else {
		err = inode_change_ok(ino, attr);
		if (!err)
			err = inode_setattr(ino, attr);
	}
	if (!err)
		fsnotify_change(d, valid);
	return err;
}

// A write through a file (or its mapping) moves the data times.
void file_update_time(file* f)
{
	inode* ino = f->f_path.dentry->d_inode;
	timespec now = current_fs_time(ino->i_sb);
	if (ino->i_mtime.tv_sec == now.tv_sec && ino->i_mtime.tv_nsec == now.tv_nsec &&
	    ino->i_ctime.tv_sec == now.tv_sec && ino->i_ctime.tv_nsec == now.tv_nsec)
		return;
	ino->i_mtime = ino->i_ctime = now;
	mark_inode_dirty(ino);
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
