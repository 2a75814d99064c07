// The virtual file system: filesystem types, superblocks, inodes, dentries,
// mounts, open files and descriptor tables, and the file system calls.
#pragma once
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/ktime.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/pagemap.h>
#include <zuvex/radix-tree.h>
#include <zuvex/rwsem.h>
#include <zuvex/seqlock.h>
#include <zuvex/spinlock.h>
#include <zuvex/stat.h>
#include <zuvex/timekeeping.h>
#include <zuvex/types.h>
#include <zuvex/wait.h>
#include <zuvex/user_ptr.h>
#include <zuvex/uio.h>
#include <zuvex/user_ptr.h>

struct dentry;
struct file;
struct inode;
struct superblock;
struct vfsmount;
struct fs_type;
struct vm_area_struct;
struct poll_hook;
struct pipe_info;
struct path_walk_state;

// Open flags.
constexpr int O_ACCMODE = 03, O_RDONLY = 0, O_WRONLY = 01, O_RDWR = 02, O_CREAT = 0100,
	O_EXCL = 0200, O_NOCTTY = 0400, O_TRUNC = 01000, O_APPEND = 02000, O_NONBLOCK = 04000,
	O_SYNC = 010000, O_DIRECT = 040000, O_LARGEFILE = 0100000, O_DIRECTORY = 0200000,
	O_NOFOLLOW = 0400000, O_NOATIME = 01000000, O_CLOEXEC = 02000000, FASYNC = 020000;
// File mode bits of an open file.
constexpr unsigned FMODE_READ = 1, FMODE_WRITE = 2, FMODE_LSEEK = 4, FMODE_PREAD = 8, FMODE_PWRITE = 0x10;
constexpr int SEEK_SET = 0, SEEK_CUR = 1, SEEK_END = 2;
constexpr int AT_FDCWD = -100, AT_SYMLINK_NOFOLLOW = 0x100, AT_REMOVEDIR = 0x200,
	AT_SYMLINK_FOLLOW = 0x400;
constexpr int MAX_NESTED_LINKS = 8;     // nested symbolic links followed
constexpr int MAX_TOTAL_LINKS = 40;     // links followed in one walk
constexpr int MAX_CREATE_LINKS = 32;    // final links a creating open follows

// Mount and superblock flags.
constexpr unsigned MF_RDONLY = 0x1, MF_NOSUID = 0x2, MF_NODEV = 0x4, MF_NOEXEC = 0x8,
	MF_SYNCHRONOUS = 0x10, MF_MANDLOCK = 0x40, MF_DIRSYNC = 0x80, MF_NOATIME = 0x400,
	MF_NODIRATIME = 0x800, MF_SILENT = 0x8000, MF_POSIXACL = 0x10000, MF_KERNMOUNT = 0x400000,
	MF_I_VERSION = 0x800000, MF_ACTIVE = 0x40000000, MF_NOUSER = 0x80000000;

// Filesystem-type flags.
constexpr unsigned FST_REQUIRES_DEV = 0x1, FST_BINARY_MOUNTDATA = 0x2, FST_HAS_SUBTYPE = 0x4,
	FST_REVAL_DOT = 0x4000, FST_RENAME_DOES_MOVE = 0x8000;

struct hashed_name {
	const char* name;
	u32 len;
	u32 hash;
};

struct path {
	vfsmount* mnt;
	struct dentry* dentry;
};

struct fs_type {
	const char* fs_name;
	unsigned fs_flags;
	int (*get_sb)(fs_type* type, unsigned flags, const char* dev_name, void* data, vfsmount* mnt);
	void (*kill_super)(superblock* sb);
	void* fs_owner;
	fs_type* fs_next;
	list_head fs_instances;
};

// Laid out as the user's 84-byte statfs64 record, which it is copied to.
struct fs_statistics {
	long f_type, f_bsize;
	u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
	u32 f_fsid[2];
	long f_namelen, f_frsize;
	long f_spare[5];
};
static_assert(sizeof(fs_statistics) == 84);

struct super_ops {
	inode* (*inode_alloc)(superblock*);
	void (*destroy_inode)(inode*);
	void (*inode_dirtied)(inode*);
	int (*write_inode)(inode*, int wait);
	void (*drop_inode)(inode*);
	void (*delete_inode)(inode*);
	void (*sb_release)(superblock*);
	void (*sb_write)(superblock*);
	int (*sb_sync)(superblock*, int wait);
	int (*freeze)(superblock*);
	int (*thaw)(superblock*);
	int (*statfs)(dentry*, fs_statistics*);
	int (*sb_remount)(superblock*, unsigned* flags, char* data);
	void (*clear_inode)(inode*);
	void (*umount_start)(superblock*);
	int (*show_options)(void* seq, vfsmount*);
	int (*show_stats)(void* seq, vfsmount*);
	int (*release_bdev_page)(superblock*, void* page, unsigned gfp);
};
static_assert(sizeof(super_ops) == 18 * sizeof(void*));

// The inode cache's lock.  It guards the hash chains, the in-use and unused
// lists, every superblock's inode list and its dirty/I/O lists, the inode
// counts, each inode's reference count and its state bits (i_state).  On
// this one processor taking it only turns preemption off, so nothing may
// sleep under it: allocations, I/O, the filesystem's hooks and the waits
// for a locked or syncing inode all run with it let go.
//
// Order: i_mutex, then inode_prune_mutex, then inode_lock; inside it only
// the bit-wait queues' locks (a waiter queued before the lock is let go)
// and the dentry cache's preemption-off sections; i_lock (i_version,
// i_blocks/i_bytes) is never taken with inode_lock held, nor the other
// way round.
extern spinlock_t inode_lock;
// The dentry cache's hash chains and disconnected lists (fs/dcache.cpp).
extern spinlock_t dcache_lock;

struct superblock {
	list_head s_list_link __guarded_by(preempt_off);   // on superblock_list
	u32 s_dev;
	unsigned s_blocksize;
	u8 s_blocksize_bits;
	u8 s_dirty_flag;
	u64 s_maxbytes;
	fs_type* s_type;
	const super_ops* s_ops;
	// File-handle export (zuvex/exportfs.h); none for filesystems that
	// cannot be served by handle.
	const struct export_ops* s_export_ops;
	unsigned s_flags;
	unsigned long s_magic;
	dentry* s_root;
	int s_umount;           // writer depth of the interim lock
	int s_refcount __guarded_by(preempt_off);   // passive references, biased while active
	int s_pruners __guarded_by(preempt_off);    // dentry pruners at work on it: the shutdown waits for them
	atomic_t s_active;      // mounts and pins keeping it alive: changed from any task, so atomic
	list_head s_inodes __guarded_by(inode_lock);
	// Dirty inodes, newest first: not yet picked, picked for the current
	// writeback pass (taken from the tail), waiting for another go.
	list_head s_dirty_inodes __guarded_by(inode_lock);
	list_head s_io_inodes __guarded_by(inode_lock);
	list_head s_more_io_inodes __guarded_by(inode_lock);
	list_head s_files __guarded_by(preempt_off);   // open files (file_list_add)
	list_head s_unused_dentries __guarded_by(preempt_off);   // the dentry LRU
	int s_nr_unused_dentries;
	// Disconnected dentries (made from file handles), linked through
	// d_hash_link instead of a hash chain.
	list_head s_anon __guarded_by(dcache_lock);
	list_head s_instances_link __guarded_by(preempt_off);   // on its type's fs_instances
	char s_id[32];
	void* s_fs_info;
	unsigned s_time_gran;
	char* s_subtype;
	char* s_options;
	// Extended-attribute namespaces, NULL-terminated, in listing order.
	const struct xattr_prefix_handler* const* s_xattr_handlers;
	// Cross-directory renames of this filesystem, one at a time.
	mutex s_vfs_rename_mutex;
	// The block device of a filesystem mounted from one (get_sb_bdev).
	struct bdev* s_bdev;
	unsigned s_bdev_mode;       // the mode it was opened with
	// Freeze level (SB_FREEZE_*), set by freeze_bdev; writers wait on
	// s_frozen_wait while it is at least SB_FREEZE_WRITE.
	int s_frozen;
	waitqueue_head s_frozen_wait;
	// Serialises a filesystem's own changes of its directories.
	mutex s_lock;
};
inline void lock_super(superblock* sb) __no_lock_analysis { mutex_lock(&sb->s_lock); }
inline void unlock_super(superblock* sb) __no_lock_analysis { mutex_unlock(&sb->s_lock); }

struct kstat {
	u64 ino;
	u32 dev;
	unsigned mode;
	unsigned nlink;
	unsigned uid, gid;
	u32 rdev;
	loff_t size;
	timespec atime, mtime, ctime;
	unsigned long blksize;
	u64 blocks;
};

// Attribute changes (notify_change).
constexpr unsigned CHG_MODE = 1, CHG_UID = 2, CHG_GID = 4, CHG_SIZE = 8, CHG_ATIME = 16,
	CHG_MTIME = 32, CHG_CTIME = 64, CHG_ATIME_SET = 128, CHG_MTIME_SET = 256, CHG_FORCE = 512;
// A write or truncation by someone who may not keep them drops the set-id
// bits (KILL_SUID, KILL_SGID; never together with CHG_MODE) and the
// file's privileges as the security module keeps them (KILL_PRIV).
constexpr unsigned CHG_KILL_SUID = 0x800, CHG_KILL_SGID = 0x1000, CHG_KILL_PRIV = 0x4000;
// The caller gave times of its own (utimes with times, even "now" for one
// of them): only the owner may, and never on a file that may not change.
constexpr unsigned CHG_TIMES_SET = 0x10000;
struct inode_attr_change {
	unsigned valid;
	unsigned new_mode;
	unsigned new_uid, new_gid;
	loff_t new_size;
	timespec new_atime, new_mtime, new_ctime;
};

struct inode_operations {
	// Both see the walk they serve (none for a kernel caller's lookup):
	// its lookup flags and, for an open, its intent (walk_intent_flags,
	// lookup_instantiate_filp).
	int (*create)(inode* dir, dentry*, int mode, path_walk_state* nd);
	dentry* (*lookup)(inode* dir, dentry*, path_walk_state* nd);
	int (*link)(dentry* old, inode* dir, dentry*);
	int (*unlink)(inode* dir, dentry*);
	int (*symlink)(inode* dir, dentry*, const char* target);
	int (*mkdir)(inode* dir, dentry*, int mode);
	int (*rmdir)(inode* dir, dentry*);
	int (*mknod)(inode* dir, dentry*, int mode, u32 dev);
	int (*rename)(inode* old_dir, dentry* old, inode* new_dir, dentry* new_dentry);
	int (*readlink)(dentry*, user_ptr<char> buf, int len);
	// Follows the link for a walk: records the target text in the walk
	// (vfs_follow_link), or moves the walk onto the target itself
	// (walk_bind_path); returns what put_link needs to release the text,
	// or an error pointer.  The text belongs to this one walk: other
	// walkers of the same link have texts of their own.
	void* (*follow_link)(dentry*, path_walk_state*);
	void (*put_link)(dentry*, path_walk_state*, void* cookie);
	void (*truncate)(inode*);
	int (*permission)(inode*, int mask);
	int (*setattr)(dentry*, inode_attr_change*);
	int (*getattr)(vfsmount*, dentry*, kstat*);
	// Extended attributes (fs/xattr.cpp calls them; generic_*xattr
	// dispatches them over the superblock's handler table).
	int (*setxattr)(dentry*, const char* name, const void* value, size_t size, int flags);
	ssize_t (*getxattr)(dentry*, const char* name, void* buffer, size_t size);
	ssize_t (*listxattr)(dentry*, char* buffer, size_t size);
	int (*removexattr)(dentry*, const char* name);
	// The extent map of a byte range (ioctl FS_IOC_FIEMAP).
	int (*fiemap)(inode*, struct fiemap_request*, u64 start, u64 len);
	// Frees the bytes [start, end] (end inclusive) of a file whose data
	// lives only in memory, leaving a hole (MADV_REMOVE).
	void (*punch_range)(inode*, loff_t start, loff_t end);
	// Reserves the space of a byte range (fallocate; mode bit 0x1 keeps
	// the size); no slot: the filesystem reserves nothing (-EOPNOTSUPP).
	long (*allocate_range)(inode*, int mode, loff_t offset, loff_t len);
};

// File data lives in the page cache, in pages of this size.
constexpr unsigned FILE_BLOCK_SHIFT = PAGE_CACHE_SHIFT, FILE_BLOCK_SIZE = 1u << FILE_BLOCK_SHIFT;

struct inode {
	// The hash chain, the in-use/unused or writeback list, and the
	// superblock's list it is on: all under inode_lock.
	list_head i_hash_link __guarded_by(inode_lock);
	list_head i_list_link __guarded_by(inode_lock);
	list_head i_sb_list_link __guarded_by(inode_lock);
	list_head i_aliases;         // aliases
	unsigned long i_ino;
	// Changes with its in-use/unused list move, under inode_lock.
	int i_refcount __guarded_by(inode_lock);
	unsigned i_nlink;
	unsigned i_uid, i_gid;
	u32 i_rdev;
	loff_t i_size;
	timespec i_atime, i_mtime, i_ctime;
	// Counts changes of the data for filesystems mounted with MF_I_VERSION
	// (file_update_time), under i_lock.
	u64 i_version;
	unsigned i_blkbits;
	u64 i_blocks;
	unsigned i_mode;
	spinlock_t i_lock;          // guards i_version
	const inode_operations* i_ops;
	const struct file_ops* i_fops;
	superblock* i_sb;
	unsigned long i_state __guarded_by(inode_lock);   // ISTATE_* below
	// Writers when positive, deniers (running programs) when negative: a test
	// and a change together, preemption off.
	int i_writecount __guarded_by(preempt_off);
	mapping* i_mapping;         // the cache of this inode's data (normally i_data)
	mapping i_data;
	char* i_link;               // symbolic link target
	void* i_private;
	u32 i_generation;
	unsigned i_flags;           // INODE_* below
	void* i_security;           // the security module's data
	mutex i_mutex;              // serialises data writes and attribute changes
	rwsem i_alloc_sem;          // size changes hold it for writing, direct I/O in flight for reading
	struct cdev* i_cdev;        // character device bound at open
	int i_cindex;               // index of i_rdev in its range
	list_head i_devices_link;        // on the bound device's inode list
	struct bdev* i_bdev;        // block device a device node is linked to
	unsigned long i_dirtied_when;   // jiffies when its pages went from clean to dirty
	// A FIFO's or pipe's queue, attached at its first open.
	pipe_info* i_pipe;
	unsigned i_bytes;           // bytes used beyond i_blocks' 512-byte units
	// Leases, flock locks, then POSIX locks (zuvex/locks.h), under the
	// big kernel lock.
	struct file_lock* i_flock;
	// Inotify watches, newest first, under inotify_mutex.
	list_head i_inotify_watches __guarded_by(inotify_mutex);
	mutex inotify_mutex;
	// A directory's F_NOTIFY requests and the OR of their events, changed
	// with preemption off.
	struct dnotify_entry* i_dnotify;
	unsigned long i_dnotify_mask;
};

// Behaviour flags (i_flags).  SYNC: every write is synchronous; NOATIME:
// reads leave the access time; APPEND: writes only append; IMMUTABLE: no
// change at all; DEAD: a removed directory; NOQUOTA: not counted against
// quotas; DIRSYNC: directory changes are synchronous; NOCMTIME: the
// filesystem keeps the modification and change times itself; SWAPFILE:
// in use for swap, never removed; PRIVATE: the filesystem's own, out of
// the security module's view.  AUTOMOUNT is this system's own: a
// directory that stands for something mounted on demand (an automount
// point, a server's submount).  A walk through it, or ending on it with
// LOOKUP_FOLLOW, first calls its follow_link with the walk standing on
// it; the filesystem may mount there and move the walk on with
// walk_bind_path or walk_follow_mounts.
constexpr unsigned INODE_SYNC = 0x1, INODE_NOATIME = 0x2, INODE_APPEND = 0x4, INODE_IMMUTABLE = 0x8,
	INODE_DEAD = 0x10, INODE_NOQUOTA = 0x20, INODE_DIRSYNC = 0x40, INODE_NOCMTIME = 0x80,
	INODE_SWAPFILE = 0x100, INODE_PRIVATE = 0x200, INODE_AUTOMOUNT = 0x400;

// Inode states.
// Dirty: the record (SYNC), the record as the data needs it (DATASYNC),
// pages; SYNC: being written back (waiters sleep on the bit).
constexpr unsigned long ISTATE_DIRTY_SYNC = 0x1, ISTATE_DIRTY_DATASYNC = 0x2, ISTATE_DIRTY_PAGES = 0x4;
// NEW: just made, its fields not yet read (LOCK set too); WILL_FREE: being
// written before it is freed; LOCK: being filled, waiters sleep on bit 7.
constexpr unsigned long ISTATE_DIRTY = 0x7, ISTATE_NEW = 0x8, ISTATE_WILL_FREE = 0x10,
	ISTATE_FREEING = 0x20, ISTATE_CLEAR = 0x40, ISTATE_LOCK = 0x80, ISTATE_SYNC = 0x100;
constexpr int ISTATE_LOCK_BIT = 7;
static_assert(ISTATE_LOCK == 1ul << ISTATE_LOCK_BIT);

struct dentry_ops {
	// nd: the walk the cached name serves (its lookup flags and intent,
	// walk_lookup_flags), none for a kernel caller's lookup.
	int (*d_revalidate)(dentry*, path_walk_state* nd);
	int (*d_hash)(dentry*, hashed_name*);
	int (*d_compare)(dentry*, hashed_name*, hashed_name*);
	int (*drop_unused)(dentry*);
	void (*d_release)(dentry*);
	void (*d_iput)(dentry*, inode*);
	char* (*d_dname)(dentry*, char*, int);
};
static_assert(sizeof(dentry_ops) == 7 * sizeof(void*));

// Names of up to 39 bytes live in the dentry itself.
constexpr unsigned DNAME_INLINE_LEN = 40;
// Dentry flags.
constexpr unsigned D_REFERENCED = 0x8, D_UNHASHED = 0x10, D_LRU = 0x20;
// Renamed away by its filesystem while still in use (NFS: removed at the last put).
constexpr unsigned D_FS_RENAMED = 0x2;
// Made from a file handle: its own parent, not (yet) placed in the tree.
constexpr unsigned D_DISCONNECTED = 0x4;
// Set while the parent directory's inode has inotify watches.
constexpr unsigned D_PARENT_WATCHED = 0x40;

struct dentry {
	// Changes with the unused-list move, preemption off.
	int d_count __guarded_by(preempt_off);
	unsigned d_flags;
	inode* d_inode;
	list_head d_hash_link;
	dentry* d_parent;
	hashed_name d_name;
	list_head d_lru;
	list_head d_child;          // on the parent's d_subdirs
	list_head d_subdirs;
	list_head d_alias;          // on the inode's i_aliases
	unsigned long d_time;
	const dentry_ops* d_op;
	superblock* d_sb;
	void* d_fsdata;
	int d_mounted;
	char d_iname[DNAME_INLINE_LEN];
};

struct mount_namespace;
// One attachment of a filesystem tree (or a subtree of it) in the mount
// tree; fs/namespace.cpp and fs/pnode.cpp own every field.
struct vfsmount {
	list_head mnt_hash_link;    // hash chain; reused for kill lists
	vfsmount* mnt_parent;       // itself when detached
	dentry* mnt_mountpoint;     // its own root when detached
	dentry* mnt_root;
	superblock* mnt_sb;         // one active reference
	list_head mnt_children;
	list_head mnt_child_link;
	unsigned mnt_flags;
	const char* mnt_devname;
	list_head mnt_list_link;    // in the namespace's list
	list_head mnt_expire_link;
	list_head mnt_share_link;   // ring of peers
	list_head mnt_slaves;
	list_head mnt_slave_link;
	vfsmount* mnt_master;
	mount_namespace* mnt_ns;    // none while new or after removal
	int mnt_id;
	int mnt_group_id;           // 0 when not shared
	atomic_t mnt_refcount;
	int mnt_expiry_mark;
	int mnt_pinned;
	int mnt_ghosts;             // detached children not yet released
	atomic_t mnt_writers;
};

struct dirent_sink;
// filldir: (buffer, name, length, offset, inode number, type) → 0 to go on.
using filldir_t = int (*)(void* buf, const char* name, int len, loff_t off, u64 ino, unsigned type);

// The poll method takes the file and the hook in registers: it runs for
// every descriptor of every poll, select and epoll pass, and stack
// arguments cost the caller its pushes and the method its loads.  Every
// poll method is declared [[gnu::regparm(2)]]; the compiler refuses one
// that is not.
typedef unsigned (__attribute__((regparm(2))) * file_poll_method)(file*, poll_hook*);

struct file_ops {
	loff_t (*llseek)(file*, loff_t, int);
	ssize_t (*read)(file*, user_ptr<char> buf, size_t, loff_t*);
	ssize_t (*write)(file*, user_ptr<const char> buf, size_t, loff_t*);
	ssize_t (*aio_read)(struct kiocb*, const iovec*, unsigned long nr_segs, loff_t pos);
	ssize_t (*aio_write)(struct kiocb*, const iovec*, unsigned long nr_segs, loff_t pos);
	int (*readdir)(file*, void* buf, filldir_t);
	file_poll_method poll;
	int (*ioctl)(inode*, file*, unsigned cmd, unsigned long arg);
	long (*ioctl_nolock)(file*, unsigned cmd, unsigned long arg);
	// The entry for callers of another word size: never called, as every
	// program this kernel runs is a 32-bit one.
	long (*ioctl32)(file*, unsigned cmd, unsigned long arg);
	int (*mmap)(file*, vm_area_struct*);
	int (*open)(inode*, file*);
	int (*flush)(file*);
	int (*release)(inode*, file*);
	int (*fsync)(file*, dentry*, int datasync);
	void* aio_fsync;
	int (*fasync)(int fd, file*, int on);
	// POSIX locks the filesystem keeps itself (commands F_GETLK, F_SETLK,
	// F_SETLKW, F_CANCELLK).
	int (*lock)(file*, int cmd, struct file_lock*);
	// A page sent from a file (sockets): bytes sent or an error.
	ssize_t (*sendpage)(file*, page*, int offset, size_t len, loff_t* pos, int more);
	void* get_unmapped_area;
	int (*check_flags)(int flags);
	void* dir_notify;
	int (*flock)(file*, int cmd, struct file_lock*);
	// Pipe to file and file to pipe (fs/splice.cpp).
	ssize_t (*splice_write)(struct pipe_info*, file*, loff_t* pos, size_t len, unsigned flags);
	ssize_t (*splice_read)(file*, loff_t* pos, struct pipe_info*, size_t len, unsigned flags);
	int (*setlease)(file*, long type, struct file_lock** lease);
};
static_assert(sizeof(file_ops) == 26 * sizeof(void*));

// The process or process group signalled for asynchronous I/O on a file.
struct file_owner {
	rwlock_t lock;
	struct pid* pid;            // null: no owner
	int pid_type;               // PIDTYPE_PID or PIDTYPE_PGID
	unsigned uid, euid;         // of the task that set the owner
	int signum;                 // 0: plain SIGIO
};

struct file {
	list_head f_list_link __guarded_by(preempt_off);   // on the superblock's s_files (or a tty's)
	path f_path;
	const file_ops* f_op;
	int f_count __guarded_by(locked_instruction_only);
	unsigned f_flags;
	unsigned f_mode;
	loff_t f_pos;
	// Orders the position's read-modify-write in read, write and seek
	// while tasks share the description (fd_pos_file).
	mutex f_pos_lock;
	void* private_data;
	void* f_dir_cursor;         // directory-reading position (a cursor dentry)
	mapping* f_mapping;
	file_ra_state f_ra;
	u64 f_version;              // iterators' resume hint
	// Who receives SIGIO and SIGURG for this open file.
	file_owner f_owner;
	// The epoll items that watch this file (fs/eventpoll.cpp), under f_ep_lock.
	list_head epoll_links __guarded_by(f_ep_lock);
	spinlock_t f_ep_lock;
};

// An open file's references change in one locked instruction: threads that
// share it (a descriptor table, a mapping) preempt each other mid-update, and
// a split load/add/store lost references or freed the file under a user.
inline void file_get(file* f) __no_lock_analysis { asm volatile("lock; incl %0" : "+m"(f->f_count) : : "memory"); }
// An open file on its superblock's (or tty's, file_list_move_tty) list of
// open files; the changes are made with preemption off (fs/file_table.cpp).
inline void file_list_add(file* f, superblock* sb)
{
	preempt_guard g;
	list_add(&f->f_list_link, &sb->s_files);
}
void file_list_del(file* f);

// The count as it is now (a report or a sanity check).
[[nodiscard]] inline int file_count(const file* f) __no_lock_analysis
{
	return __atomic_load_n(&f->f_count, __ATOMIC_RELAXED);
}
// Drops one reference; true when it was the last.
[[nodiscard]] inline bool file_ref_drop(file* f) __no_lock_analysis
{
	int old = -1;
	asm volatile("lock; xaddl %0, %1" : "+r"(old), "+m"(f->f_count) : : "memory");
	return old == 1;
}

// A task's root, working directory and creation mask; shared by tasks
// cloned with CLONE_FS.
struct fs_struct {
	int users __guarded_by(lock);
	rwlock_t lock;
	unsigned umask;
	int in_exec;                // an exec owns the record: no new sharers
	path root, pwd;
};

// A task's descriptor table; shared by tasks cloned with CLONE_FILES.  All
// reads and changes of the arrays hold file_lock, so arrays replaced by
// growth can be freed at once.
constexpr int NR_OPEN_DEFAULT = 32;
struct files_table {
	// Changed under file_lock; the owner's "am I the only user" tests read
	// it without (files_table_users_now).
	int users __guarded_by(file_lock);
	spinlock_t file_lock;
	int max_fds;
	file** fd;
	unsigned long* open_fds;
	unsigned long* close_on_exec;
	int next_fd;
	file* fd_array[NR_OPEN_DEFAULT];
	unsigned long open_fds_init, close_on_exec_init;
};

// The users of the caller's own table or root record, for the tests of
// sharing made without the lock: only the owner's own clone makes a
// sharer it would race with; another task's reference (task_files_get)
// only reads.
inline int files_table_users_now(const files_table* t) { return unguarded_read(t->users); }
inline int fs_struct_users_now(const fs_struct* fs) { return unguarded_read(fs->users); }

// Filesystem-type registry.
[[nodiscard]] int register_filesystem(fs_type* type);
int unregister_filesystem(fs_type* type);
// A held type (get_fs_type's result too) is given back with fs_type_put.
fs_type* get_fs_type(const char* name);
[[nodiscard]] bool fs_type_hold(fs_type* type);
void fs_type_put(fs_type* type);
int filesystem_list_text(char* page);

// Superblocks.
superblock* sget(fs_type* type, int (*test)(superblock*, void*), int (*set)(superblock*, void*), void* data);
int set_anon_super(superblock* sb, void* data);
void kill_anon_super(superblock* sb);
void kill_litter_super(superblock* sb);
void generic_shutdown_super(superblock* sb);
void deactivate_super(superblock* sb);
int get_sb_nodev(fs_type* type, unsigned flags, void* data, int (*fill)(superblock*, void*, int), vfsmount* mnt);
int get_sb_single(fs_type* type, unsigned flags, void* data, int (*fill)(superblock*, void*, int), vfsmount* mnt);
// A filesystem on the block device named dev_name, opened exclusively for
// the superblock (one superblock per device: a second mount shares it).
int get_sb_bdev(fs_type* type, unsigned flags, const char* dev_name, void* data,
	int (*fill)(superblock*, void*, int), vfsmount* mnt);
void kill_block_super(superblock* sb);
// The superblock mounted on bd, with a passive reference, or null;
// drop_super lets it go.
[[nodiscard]] superblock* get_super(struct bdev* bd);
// The same found by device number (any mounted instance with that s_dev).
[[nodiscard]] superblock* superblock_get_by_dev(u32 dev);
void drop_super(superblock* sb);
constexpr int SB_UNFROZEN = 0, SB_FREEZE_WRITE = 1, SB_FREEZE_TRANS = 2;
// Sleeps while the filesystem is frozen for writes.
void vfs_check_frozen(superblock* sb, int level);
vfsmount* vfs_kern_mount(fs_type* type, unsigned flags, const char* name, void* data);
vfsmount* kern_mount_data(fs_type* type, void* data);
vfsmount* do_kern_mount(const char* fstype, unsigned flags, const char* name, void* data);
int superblock_count();

// Inode cache.
inode* new_inode(superblock* sb);
inode* igrab(inode* ino);
// The same for a walker that already holds inode_lock.
inode* igrab_locked(inode* ino) __must_hold(inode_lock);
void iput(inode* ino);
// An owning reference on an inode (igrab's, inode_get_ref's or new_inode's count).
using inode_ref = owned_ref<inode, iput>;
void inode_get_ref(inode* ino);
void inode_get_ref_locked(inode* ino) __must_hold(inode_lock);
void clear_inode(inode* ino);
void generic_delete_inode(inode* ino);
void generic_drop_inode(inode* ino);
inode* ilookup5(superblock* sb, unsigned long hash, int (*test)(inode*, void*), void* data);
// Without waiting for an inode still being filled (ISTATE_NEW).
inode* ilookup5_nowait(superblock* sb, unsigned long hash, int (*test)(inode*, void*), void* data);
inode* ilookup(superblock* sb, unsigned long number);
// The cached inode of a number, or a new hashed one in ISTATE_LOCK |
// ISTATE_NEW that the caller fills and passes to unlock_new_inode (or to
// iget_failed when reading it fails); null without memory.
inode* iget_locked(superblock* sb, unsigned long number);
// The same with a test (match: non-zero) and a set (fills a new inode's
// identity: 0 or negative errno, the new inode then freed and null given).
// Both are called under inode_lock: they compare and copy, never sleep.
inode* iget5_locked(superblock* sb, unsigned long hash, int (*test)(inode*, void*), int (*set)(inode*, void*),
	void* data);
void unlock_new_inode(inode* ino);
// Hashes the caller's new inode in ISTATE_LOCK | ISTATE_NEW: 0, or -EBUSY
// (left unhashed) when a live inode of the same identity is cached.
[[nodiscard]] int insert_inode_locked(inode* ino);
[[nodiscard]] int insert_inode_locked4(inode* ino, unsigned long hash, int (*test)(inode*, void*), void* data);
// A number above reserved that no hashed inode of sb has.
unsigned long iunique(superblock* sb, unsigned long reserved);
void inode_add_to_lists(superblock* sb, inode* ino);
// A fresh object's fields as every new inode starts (null when it cannot
// be set up: it is then given back).
inode* inode_init_always(superblock* sb, inode* ino);
// Whether writes to ino must be synchronous: a sync mount or INODE_SYNC,
// and for a directory also a dirsync mount or INODE_DIRSYNC.  The write
// paths (file_is_sync) and the filesystems' directory operations ask it.
int inode_needs_sync(const inode* ino);
// Both i_mutexes, the lower address first (one when equal or one missing).
void inode_double_lock(inode* a, inode* b) __no_lock_analysis;
void inode_double_unlock(inode* a, inode* b) __no_lock_analysis;
// The action of bit waits on i_state: one sleep.
int inode_wait(void* word);
// For a new locked inode its filesystem could not read: made bad, its
// waiters woken, the reference dropped.
void iget_failed(inode* ino);
// Stacked filesystems: an upper inode takes a lower one's attributes (the
// link count from nlink_of(dest) when given) or its size.
void fsstack_copy_attr_all(inode* dest, const inode* src, unsigned (*nlink_of)(inode*));
void fsstack_copy_inode_size(inode* dest, const inode* src);
void __insert_inode_hash(inode* ino, unsigned long hash);
void remove_inode_hash(inode* ino);
void init_special_inode(inode* ino, unsigned mode, u32 dev);
int invalidate_inodes(superblock* sb);
void inode_init_once(inode* ino);
int inodes_in_use();
// The inode cache's shrinker: with n, up to n unused inodes freed; the cache's size as the memory manager weighs it (-1 where filesystems may not be entered).
int inode_cache_shrink(int n, gfp_t gfp);
int inode_change_ok(inode* ino, inode_attr_change* attr);
int inode_setattr(inode* ino, inode_attr_change* attr);
int notify_change(dentry* d, inode_attr_change* attr);
// The kill bits a write or truncation by the caller adds to its change
// (0: none); file_remove_suid applies them before a write.
[[nodiscard]] unsigned should_remove_suid(dentry* d);
[[nodiscard]] int file_remove_suid(file* f);
// Sets the size as truncate does (inode mutex taken): 0 or negative errno.
int file_truncate_dentry(dentry* d, loff_t length);
// Access bits of a permission check.
constexpr int MAY_EXEC = 1, MAY_WRITE = 2, MAY_READ = 4;
// In registers: every open and every uncached walk step asks it.
[[gnu::regparm(2)]] int inode_permission(inode* ino, int mask);
int generic_permission(inode* ino, int mask, int (*check_acl)(inode*, int));
int file_permission(file* f, int mask);
void truncate_inode_data(inode* ino, loff_t size);
// The coarse time cut to the filesystem's granularity.  In line: a
// timespec returned from a call comes through a temporary that makes
// every caller realign its stack frame.
// Most filesystems keep nanoseconds, so one test passes them.
inline timespec current_fs_time(superblock* sb)
{
	timespec now = current_kernel_time();
	if (sb->s_time_gran > 1) [[unlikely]] {
		if (sb->s_time_gran >= 1000000000)
			now.tv_nsec = 0;
		else
			now.tv_nsec -= now.tv_nsec % static_cast<s32>(sb->s_time_gran);
	}
	return now;
}

// Dentry cache.
dentry* d_alloc(dentry* parent, const hashed_name* name);
dentry* d_alloc_root(inode* root);
dentry* d_alloc_name(dentry* parent, const char* name);
void d_instantiate(dentry* d, inode* ino);
// Binds ino (its reference taken) to d unless ino already has an alias of
// d's parent and name: then that alias, referenced, with the inode
// reference dropped; null when d was bound.
[[nodiscard]] dentry* d_instantiate_unique(dentry* d, inode* ino);
// Binds ino to d and hashes it; a directory that already has a
// disconnected alias gets that alias moved into d's place instead, which
// is returned (the caller's inode reference is dropped then).
[[nodiscard]] dentry* d_splice_alias(inode* ino, dentry* d);
// A dentry for an inode found by handle: an alias it has, or a new
// disconnected one.  Takes the inode reference; null gives -ESTALE, an
// error passes through.
[[nodiscard]] dentry* d_obtain_alias(inode* ino);
// Binds what a lookup found to the unhashed dentry d (inode reference
// taken; none makes d negative) without ever giving a directory a second
// name: a directory's existing alias is moved onto d and returned,
// referenced (a disconnected one is grafted in; one elsewhere in the tree
// only when the rename locks are free, else -EBUSY, and never below itself,
// -ELOOP); so is an alias of ino that already has d's name and parent.
// Null when d itself was bound and hashed.
[[nodiscard]] dentry* d_materialise_unique(dentry* d, inode* ino);
// For a filesystem whose names match without regard to case: the dentry
// of the name as stored on disk (name) in d's directory, bound to ino
// (whose reference it takes): the cached one, a negative one made
// positive, a directory's alias moved there, or a new one; -ENOMEM, or
// -EIO when the cached name already names another inode.
[[nodiscard]] dentry* d_add_ci(dentry* d, inode* ino, hashed_name* name);
void d_add(dentry* d, inode* ino);
void d_rehash(dentry* d);
void d_drop(dentry* d);
void d_delete(dentry* d);
// The count and the unused list change together with preemption off
// (fs/dcache.cpp); the common cases, a count that neither starts nor
// ends, are inline: every step of a path walk takes one and drops one.
void dentry_unused_take(dentry* d) __must_hold(preempt_off);
void dput_slow(dentry* d);
inline dentry* dget(dentry* d)
{
	preempt_guard g;
	if (d->d_count++ == 0)
		dentry_unused_take(d);
	return d;
}
inline void dput(dentry* d)
{
	if (!d)
		return;
	{
		preempt_guard g;
		if (d->d_count > 1) {
			d->d_count--;
			return;
		}
	}
	dput_slow(d);
}
// An owning reference on a directory entry: every exit of the holder drops
// it, and release() hands it on.
using dentry_ref = owned_ref<dentry, dput>;
[[nodiscard]] inline dentry_ref dget_ref(dentry* d) { return dentry_ref::adopt(dget(d)); }
dentry* d_lookup(dentry* parent, const hashed_name* name);
// d_lookup of name after hashing it (with the directory's own hash when
// it has one, whose failure gives null).
dentry* d_lookup_with_hash(dentry* parent, hashed_name* name);
// The inode number of the cached positive child `name` of dir (hashed by
// the directory's own hash when it has one), else 0.
[[nodiscard]] unsigned long inode_lookup_by_number(dentry* dir, hashed_name* name);
// 1 with a reference taken when d points at a live entry of the entry
// cache whose parent is `parent` and that is in its hash chain, else 0: a
// pointer a caller kept without a reference is checked before it is used.
[[nodiscard]] int d_validate(dentry* d, dentry* parent);
dentry* d_find_alias(inode* ino);
// d takes target's name, hash and parent; target, unhashed, is left with
// d's old ones.
void d_move(dentry* d, dentry* target);
// Odd while a move is under way; each move advances it by two.
extern seq_counter rename_seq;
void d_genocide(dentry* root);
// 1 when d or anything below it is a mount point.
int have_submounts(dentry* d);
// Drops d from the hash unless it is a directory someone else uses
// (-EBUSY); unused children go first.
[[nodiscard]] int d_invalidate(dentry* d);
// Drops and frees every unused alias of the inode.
void d_prune_aliases(inode* ino);
void shrink_dcache_sb(superblock* sb);
void shrink_dcache_parent(dentry* parent);
int prune_dcache(int count);
int dentry_lru_shrink(superblock* sb, int count, bool second_chance);
int dentry_cache_shrink(int n, unsigned gfp);
extern int sysctl_vfs_cache_pressure;
void shrink_dcache_for_umount(superblock* sb);
inline int d_unhashed(const dentry* d) { return (d->d_flags & D_UNHASHED) != 0; }
inline bool d_mountpoint(const dentry* d) { return d->d_mounted > 0; }
// The name hash, a byte at a time so that the path walk can hash a
// component while it looks for its end: h * 31 + byte, a shift, a
// subtraction and an addition per byte.  d_hash adds the parent and
// multiplies, and the product's top bits pick the chain.
constexpr u32 NAME_HASH_INIT = 0;
constexpr u32 name_hash_step(u32 h, char c) { return (h << 5) - h + static_cast<u8>(c); }
constexpr u32 full_name_hash(const char* name, u32 len)
{
	u32 h = NAME_HASH_INIT;
	while (len--)
		h = name_hash_step(h, *name++);
	return h;
}
// Hashes the component at name, up to the next '/' or the end, into
// *hash; returns where it stopped.  Each byte is loaded once, already
// widened, which the step's char argument would make the compiler
// widen a second time in the walk's busiest loop.
inline const char* name_hash_component(const char* name, u32* hash)
{
	const u8* p = reinterpret_cast<const u8*>(name);
	u32 h = NAME_HASH_INIT;
	for (u32 c = *p; c && c != '/'; c = *++p)
		h = (h << 5) - h + c;
	*hash = h;
	return reinterpret_cast<const char*>(p);
}
char* d_path(const path* p, char* buf, int buflen);
// The path of d from the root of its own filesystem, built at the end of
// buf ("//deleted" follows the path of a removed entry); -ENAMETOOLONG
// when it does not fit.
char* dentry_path_from_root(dentry* d, char* buf, int buflen);
int dentries_in_use();
int dentries_unused();
int inodes_unused();
// The inode cache's counters as the inode-nr and inode-state sysctls show
// them: in existence, unused, five spare words.
constexpr int INODE_COUNTER_WORDS = 7;
void inode_counters_read(int words[INODE_COUNTER_WORDS]);

// Mounts (the rest of the mount tree is in zuvex/mount.h).
vfsmount* vfsmount_alloc(const char* name);
void vfsmount_free(vfsmount* mnt);
inline vfsmount* alloc_vfsmnt(const char* name) { return vfsmount_alloc(name); }
inline void free_vfsmnt(vfsmount* mnt) { vfsmount_free(mnt); }
inline vfsmount* mount_get(vfsmount* mnt)
{
	if (mnt)
		atomic_inc(&mnt->mnt_refcount);
	return mnt;
}
void mntput_no_expire(vfsmount* mnt);
// A reference that is not the last goes in one compare-and-exchange,
// retried if the count moved under it, so that no interrupt or other task
// can split the test from the drop; the last goes through the locked
// release.  Every path_put drops one.
inline void mount_put(vfsmount* mnt)
{
	if (!mnt)
		return;
	mnt->mnt_expiry_mark = 0;
	for (int c = atomic_read(&mnt->mnt_refcount); c > 1;) {
		int seen = atomic_cmpxchg(&mnt->mnt_refcount, c, c - 1);
		if (seen == c)
			return;
		c = seen;
	}
	mntput_no_expire(mnt);
}
// Drops a reference the caller knows is not the last one (it holds
// another on the same mount): no release can follow, so the locked
// last-reference test is not needed.
inline void mount_put_not_last(vfsmount* mnt)
{
	mnt->mnt_expiry_mark = 0;
	atomic_dec(&mnt->mnt_refcount);
}
inline vfsmount* mntget(vfsmount* mnt) { return mount_get(mnt); }
inline void mntput(vfsmount* mnt) { mount_put(mnt); }
vfsmount* mnt_find_child(vfsmount* mnt, dentry* d);
inline vfsmount* lookup_mnt(vfsmount* mnt, dentry* d) { return mnt_find_child(mnt, d); }
int simple_set_mnt(vfsmount* mnt, superblock* sb);
bool follow_down(vfsmount** mnt, dentry** d);
bool follow_up(vfsmount** mnt, dentry** d);
int __mnt_is_readonly(vfsmount* mnt);
// Whether an open for writing of ino counts as a write access to its
// mount (device nodes, FIFOs and sockets write elsewhere).
inline bool file_counts_mount_writes(const inode* ino)
{
	unsigned t = ino->i_mode & S_IFMT;
	return t != S_IFCHR && t != S_IFBLK && t != S_IFIFO && t != S_IFSOCK;
}
[[nodiscard]] int mnt_want_write(vfsmount* mnt);
void mnt_drop_write(vfsmount* mnt);
void mount_boot_init();
inline void mnt_init() { mount_boot_init(); }
extern vfsmount* root_mount;
// Superblock flag changes of a mounted instance (remount).
[[nodiscard]] int superblock_remount(superblock* sb, unsigned flags, void* data, int force);

// Path lookup.
// LOOKUP_CONTINUE: the name is not the walk's last (as a lookup, a
// revalidation or a trigger sees it).  LOOKUP_OPEN: the walk serves an
// open (walk_intent_flags); LOOKUP_CREATE: its last name is to be made
// when missing; LOOKUP_EXCL: and must not exist.  LOOKUP_REVAL: the walk
// runs again after a stale answer, and filesystems check with their
// server rather than trust what they cached.
constexpr unsigned LOOKUP_FOLLOW = 1, LOOKUP_DIRECTORY = 2, LOOKUP_CONTINUE = 4, LOOKUP_PARENT = 16,
	LOOKUP_REVAL = 0x40, LOOKUP_OPEN = 0x100, LOOKUP_CREATE = 0x200, LOOKUP_EXCL = 0x400;
[[nodiscard]] int kern_path(const char* name, unsigned flags, path* out);
[[nodiscard]] int path_lookup_at(int dfd, const char* name, unsigned flags, path* out);
// A walk of name that starts at (d, mnt) instead of the root or the
// working directory; the start's references are taken, the state holds the
// result (or nothing after an error).
[[nodiscard]] int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, unsigned flags, path_walk_state* nd);
[[nodiscard]] int user_path_at(int dfd, user_ptr<const char> user_name, unsigned flags, path* out);
dentry* lookup_one_len(const char* name, dentry* parent, int len);
void path_get(const path* p);
void path_put(const path* p);
// For a link's follow_link: the text the walk goes on with, valid until
// put_link; an error pointer fails the walk with its error, which is also
// the result (0 otherwise).  Or walk_bind_path: the place the link stands
// for, which becomes the walk's position (references taken).
[[nodiscard]] int vfs_follow_link(path_walk_state* nd, const char* text);
void walk_bind_path(path_walk_state* nd, const path* target);
// For a trigger's follow_link: where the walk stands, its lookup flags
// (with LOOKUP_CONTINUE when names follow), and a step down the mounts on
// its place (false when nothing is mounted there).
const path* walk_path(const path_walk_state* nd);
unsigned walk_lookup_flags(const path_walk_state* nd);
// For a lookup or create: the intent flags of the open the walk serves
// (the open flags with the access mode plus one, 1 read, 2 write, 3 both),
// O_EXCL for the exclusive create of a name call (mknod of a socket), 0
// otherwise.
unsigned walk_intent_flags(const path_walk_state* nd);
// For a filesystem's lookup or create that opens the file at once: opens
// the walk's intent file on d (new references on d and the walk's mount)
// through open (none: the file operations' open).  The opened file, or
// the error, which the walk's open then returns: an error the intent
// already held, d's own error (the unopened file released), or the
// open's.
[[nodiscard]] file* lookup_instantiate_filp(path_walk_state* nd, dentry* d, int (*open)(inode*, file*));
bool walk_follow_mounts(path_walk_state* nd);
char* getname(user_ptr<const char> user_name);
void putname(const char* name);
// A user name for the length of one call: a name shorter than the inline
// buffer stays in the caller's frame (most names are), a longer one is
// completed in a names-cache buffer.  `name` is the name or an error
// pointer, with getname's errors.
struct user_path_name {
	static constexpr long INLINE_LEN = 64;
	char* name;
	char inline_buf[INLINE_LEN];
	// In registers: the first step of every call that takes a path.
	[[gnu::regparm(2)]] explicit user_path_name(user_ptr<const char> user_name);
	// In line: most names stay in the frame and the test is all there is.
	~user_path_name()
	{
		if (name != inline_buf && !IS_ERR(name))
			putname(name);
	}
	user_path_name(const user_path_name&) = delete;
	user_path_name& operator=(const user_path_name&) = delete;
};

// Open files and descriptors.
file* get_empty_filp();
// Fills a new file: takes a mount reference (and a mount write access for
// FMODE_WRITE on inodes that count), adopts the caller's dentry reference.
[[nodiscard]] int init_file(file* f, vfsmount* mnt, dentry* d, unsigned mode, const file_ops* ops);
// A pseudo file (pipes and the like); null leaves the dentry to the caller.
file* alloc_file(vfsmount* mnt, dentry* d, unsigned mode, const file_ops* ops);
// Drops a file whose open never completed: no operation, path untouched.
void file_put_unopened(file* f);
file* fget(unsigned fd);
// The release of a file whose last reference the caller dropped itself
// (file_ref_drop), in process context.
[[gnu::regparm(1)]] void __fput(file* f);
inline void fput(file* f)
{
	if (file_ref_drop(f))
		__fput(f);
}
// An owning reference on an open file: file_ref f = fget_ref(fd).
using file_ref = owned_ref<file, fput>;
[[nodiscard]] inline file_ref fget_ref(unsigned fd) { return file_ref::adopt(fget(fd)); }
void fd_install(unsigned fd, file* f);
// fd_install into a table the caller has at hand (the opener's own, whose
// descriptor alloc_fd reserved), in line.
inline void fd_install_table(files_table* t, unsigned fd, file* f)
{
	spin_guard guard(&t->file_lock);
	BUG_ON(t->fd[fd] != nullptr);
	t->fd[fd] = f;
}
int get_unused_fd();
// In registers: every open, pipe, socket and dup reserves one.
[[gnu::regparm(2)]] int alloc_fd(int start, int flags);
int fd_table_expand(files_table* t, int nr);
int files_table_size();
void put_unused_fd(unsigned fd);
int filp_close(file* f, files_table* owner);
int files_in_use();
file* dentry_open(dentry* d, vfsmount* mnt, int flags);
file* filp_open(const char* name, int flags, int mode);
files_table* current_files();
fs_struct* current_fs();

// Per-task tables: fork, exit, exec and unshare.
struct task_struct;
files_table* files_table_dup(files_table* old, int* error);
void files_table_put(files_table* t);
files_table* task_files_get(task_struct* task);
void task_files_exit(task_struct* task);
void task_files_replace(files_table* t);
[[nodiscard]] int files_unshare_for_task(files_table** displaced);
void files_close_on_exec();
fs_struct* fs_struct_copy(fs_struct* old);
void fs_struct_free(fs_struct* fs);
void fs_struct_exit(task_struct* task);
void fs_struct_reset_to_init();
[[nodiscard]] int unshare_fs_struct();
void fs_set_root(fs_struct* fs, const path* p);
void fs_set_pwd(fs_struct* fs, const path* p);
void fs_get_root(fs_struct* fs, path* out);
void fs_get_pwd(fs_struct* fs, path* out);
// Another task's root or working directory, with references (-ENOENT once
// it has no filesystem context).
[[nodiscard]] int task_fs_get_path(task_struct* task, bool root, path* out);
int fs_roots_replace_all(const path* old_root, const path* new_root);
// The fork and exit steps: CLONE_FILES / CLONE_FS share the parent's
// record (one more user), otherwise the child gets a copy.  0 or -ENOMEM,
// -EMFILE (files) or -EAGAIN (fs record inside an exec).
[[nodiscard]] int copy_files(unsigned long clone_flags, task_struct* child);
[[nodiscard]] int copy_fs(unsigned long clone_flags, task_struct* child);
void exit_files(task_struct* task);
void exit_fs(task_struct* task);
extern fs_struct init_fs;
extern int sysctl_nr_open;
// The open-file limit (fs/file_table.cpp; the fs.file-max setting).
int get_max_files();

// Name operations for kernel callers holding the parent's i_mutex (both
// parents' through lock_rename for a rename).
// nd: the open a create serves (none for other callers), which the
// filesystem's create sees.
[[nodiscard]] int vfs_create(inode* dir, dentry* d, int mode, path_walk_state* nd = nullptr);
[[nodiscard]] int vfs_mkdir(inode* dir, dentry* d, int mode);
[[nodiscard]] int vfs_mknod(inode* dir, dentry* d, int mode, u32 dev);
// Makes a node without a device number (a bound socket's) at a kernel path
// name, relative to the working directory; the new name's place, with
// references, in out.  -EEXIST when the name is taken.
[[nodiscard]] int vfs_mknod_path(const char* name, int mode, path* out);
[[nodiscard]] int vfs_symlink(inode* dir, dentry* d, const char* target);
[[nodiscard]] int vfs_link(dentry* old, inode* dir, dentry* d);
[[nodiscard]] int vfs_unlink(inode* dir, dentry* d);
[[nodiscard]] int vfs_rmdir(inode* dir, dentry* d);
void dentry_unhash(dentry* d);
[[nodiscard]] int vfs_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* new_dentry);
dentry* lock_rename(dentry* p1, dentry* p2) __no_lock_analysis;
void unlock_rename(dentry* p1, dentry* p2) __no_lock_analysis;

// Writers and deniers of an inode; lookups of descriptors without a
// reference when the table is private; small file helpers.
[[nodiscard]] int get_write_access(inode* ino);
void put_write_access(inode* ino);
[[nodiscard]] int inode_deny_writers(file* f);
void inode_allow_writers(file* f);
file* fget_fast(unsigned fd, int* fput_needed);
void fput_fast(file* f, int fput_needed);
// A descriptor's file for the length of one call, through fget_fast:
// without a count when the table is not shared; puts the one it took.
// The second form is for loops over many descriptors of the caller's own
// table t (current_files()): the test that nobody shares it is inline.
class [[nodiscard]] file_ref_fast {
public:
	explicit file_ref_fast(unsigned fd) : f_(fget_fast(fd, &needed_)) {}
	file_ref_fast(files_table* t, unsigned fd)
	{
		if (t && t->users == 1) {
			f_ = fd < static_cast<unsigned>(t->max_fds) ? t->fd[fd] : nullptr;
		} else {
			f_ = fget(fd);
			needed_ = f_ != nullptr;
		}
	}
	file_ref_fast(const file_ref_fast&) = delete;
	file_ref_fast& operator=(const file_ref_fast&) = delete;
	~file_ref_fast()
	{
		if (needed_)
			fput(f_);
	}
	file* get() const { return f_; }
	file* operator->() const { return f_; }
	explicit operator bool() const { return f_ != nullptr; }

private:
	int needed_ = 0;
	file* f_ = nullptr;
};
int nonseekable_open(inode* ino, file* f);
int generic_file_open(inode* ino, file* f);
extern const file_ops generic_ro_fops;
int vfs_getattr(vfsmount* mnt, dentry* d, kstat* st);
long vfs_stat(const char* name, kstat* st);
long vfs_lstat(const char* name, kstat* st);
// Inode writeback (fs/fs-writeback.cpp).  bits: ISTATE_DIRTY_SYNC,
// _DATASYNC, _PAGES; a first dirtying queues a hashed inode (or a block
// device's) on its superblock's dirty list.  The record bits run the
// filesystem's inode_dirtied hook.
void __mark_inode_dirty(inode* ino, unsigned long bits);
inline void mark_inode_dirty(inode* ino) { __mark_inode_dirty(ino, ISTATE_DIRTY); }
inline void mark_inode_dirty_sync(inode* ino) { __mark_inode_dirty(ino, ISTATE_DIRTY_SYNC); }
// Only its pages became dirty: no filesystem hook runs (a journalling
// filesystem's hook would start a transaction under the page's dirtying).
inline void mark_inode_dirty_pages(inode* ino) { __mark_inode_dirty(ino, ISTATE_DIRTY_PAGES); }
// An inode dirtied before it was hashed joins the dirty list when hashed.
void inode_hashed_while_dirty(inode* ino) __must_hold(inode_lock);
// A clean inode back on the in-use or unused list by its count
// (fs/inode.cpp).
void inode_list_settle(inode* ino) __must_hold(inode_lock);
[[nodiscard]] bool sb_has_dirty_inodes(const superblock* sb) __must_hold(inode_lock);
struct writeback_request;
// One writeback pass over sb's dirty inodes as the request asks.
void generic_sync_sb_inodes(superblock* sb, writeback_request* wbc);
// Every dirty inode of sb (wait: and waited for); of every filesystem.
void superblock_inodes_sync(superblock* sb, int wait);
void all_inodes_sync(int wait);
[[nodiscard]] int sync_inode(inode* ino, writeback_request* wbc);
void file_update_time(file* f);
// The access time of a read through mnt (callers test O_NOATIME).
void touch_atime(vfsmount* mnt, dentry* d);
void inode_add_bytes(inode* ino, loff_t bytes);
void inode_sub_bytes(inode* ino, loff_t bytes);
loff_t inode_get_bytes(const inode* ino);
void inode_set_bytes(inode* ino, loff_t bytes);
extern files_table init_files;
void vfs_caches_init();

// The filesystem identity is the task's credentials' (current_fsuid and
// current_fsgid).

// Generic helpers for in-memory filesystems.
// The dentry operations simple_lookup installs: an unused entry is dropped.
extern const dentry_ops simple_dentry_ops;
int simple_dentry_drop_always(dentry* d);
dentry* simple_lookup(inode* dir, dentry* d, path_walk_state* nd);
int simple_link(dentry* old, inode* dir, dentry* d);
int simple_unlink(inode* dir, dentry* d);
int simple_rmdir(inode* dir, dentry* d);
int simple_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* new_dentry);
int simple_empty(dentry* d);
int simple_statfs(dentry* d, fs_statistics* buf);
// Statistics only: the operations of a pseudo filesystem that names none.
extern const super_ops simple_super_ops;
// The superblock of an internal filesystem never mounted by users: a
// root directory named `name` (the prefix of its objects' paths), the
// given operations or simple_super_ops.
[[nodiscard]] int get_sb_pseudo(fs_type* type, const char* name, const super_ops* ops, unsigned long magic,
	vfsmount* mnt);
// A pseudo filesystem's entries are never looked up: each is marked
// unhashed for its name alone, so that its last put frees it.
int pseudo_dentry_delete(dentry* d);
// The path of a pseudo filesystem's object, "kind:[inode number]", built at
// the end of buf as d_dname gives it.
char* pseudo_dentry_name(dentry* d, char* buf, int buflen, const char* kind);
int simple_getattr(vfsmount* mnt, dentry* d, kstat* stat);
int dcache_readdir(file* f, void* buf, filldir_t filldir);
int dcache_dir_open(inode* ino, file* f);
int dcache_dir_close(inode* ino, file* f);
loff_t dcache_dir_lseek(file* f, loff_t off, int whence);
ssize_t generic_read_dir(file* f, user_ptr<char> buf, size_t n, loff_t* pos);
loff_t generic_file_llseek(file* f, loff_t off, int whence);
// Absolute and relative positions only, under the inode's mutex: for device
// files whose position names an address, a port or a register.
loff_t memory_lseek(file* f, loff_t off, int whence);
int simple_readpage(file* f, page* p);
int simple_prepare_write(file* f, page* p, unsigned from, unsigned to);
int simple_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata);
int simple_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata);
int simple_sync_file(file* f, dentry* d, int datasync);
void generic_fillattr(inode* ino, kstat* stat);
extern const file_ops simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
// Sets a new in-memory inode's operations by its type: the file system's
// for files and directories (read as simple directories), page-cache
// symlinks, and device or pipe nodes for the rest.
void simple_inode_set_ops(inode* ino, u32 dev, const inode_operations* file_iops, const file_ops* file_fops,
	const inode_operations* dir_iops);

// Copies from a kernel buffer of available bytes at *ppos to user (or, for
// memory_read_from_buffer, kernel) memory: the count copied, 0 at the end,
// -EINVAL for a negative position.
[[nodiscard]] ssize_t simple_read_from_buffer(user_ptr<char> to, size_t count, loff_t* ppos, const void* from,
	size_t available);
[[nodiscard]] ssize_t memory_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from,
	size_t available);

// One internal mount of a filesystem type, pinned once per user.
[[nodiscard]] int simple_pin_fs(fs_type* type, vfsmount** mount, int* count);
void simple_release_fs(vfsmount** mount, int* count);

// A superblock from a table of files: the index is the inode number (1 is
// the root's), a null name an empty slot, an empty name the end.
struct simple_tree_entry {
	const char* name;
	const file_ops* ops;
	u32 mode;
};
[[nodiscard]] int simple_fill_super(superblock* s, unsigned long magic, const simple_tree_entry* files);

// Transaction files: one write per open (the request), then reads of the
// reply that the owner writes over it.
struct transaction_page {
	u32 size;
	char data[4096 - sizeof(u32)];
};
static_assert(sizeof(transaction_page) == 4096);
constexpr size_t SIMPLE_TRANSACTION_LIMIT = sizeof(transaction_page::data) - 1;
inline void simple_transaction_set(file* f, size_t n)
{
	static_cast<transaction_page*>(f->private_data)->size = static_cast<u32>(n);
}
[[nodiscard]] char* simple_transaction_get(file* f, user_ptr<const char> buf, size_t size);
ssize_t simple_transaction_read(file* f, user_ptr<char> buf, size_t size, loff_t* pos);
int simple_transaction_release(inode* ino, file* f);

// Attribute files: one number read with a format and written as text
// (base 0), through a get and a set callback on the inode's data.
struct simple_attr_file {
	int (*get)(void*, u64*);
	int (*set)(void*, u64);
	char get_text[24];
	char set_text[24];
	void* data;
	const char* fmt;
	struct mutex lock;
};
[[nodiscard]] int simple_attr_open(inode* ino, file* f, int (*get)(void*, u64*), int (*set)(void*, u64),
	const char* fmt);
int simple_attr_release(inode* ino, file* f);
ssize_t simple_attr_read(file* f, user_ptr<char> buf, size_t len, loff_t* ppos);
ssize_t simple_attr_write(file* f, user_ptr<const char> buf, size_t len, loff_t* ppos);

// The file operations of an attribute file over Get and Set (either may be
// null) with the read format Fmt.
template <int (*Get)(void*, u64*), int (*Set)(void*, u64), const char* Fmt> struct simple_attribute {
	static int open(inode* ino, file* f) { return simple_attr_open(ino, f, Get, Set, Fmt); }
	static constexpr file_ops fops = {
		.read = simple_attr_read,
		.write = simple_attr_write,
		.open = open,
		.release = simple_attr_release,
	};
};
extern const file_ops bad_file_ops;
extern const inode_operations bad_inode_ops;
void make_bad_inode(inode* ino);
int is_bad_inode(inode* ino);
extern const inode_operations simple_symlink_inode_operations;
// Symbolic links kept in page 0 of the link's page cache (len counts the
// terminating zero; nofs keeps the write from recursing into filesystems).
[[nodiscard]] int __page_symlink(inode* ino, const char* text, int len, int nofs);
[[nodiscard]] int page_symlink(inode* ino, const char* text, int len);
void* page_follow_link_light(dentry* d, path_walk_state* nd);
void page_put_link(dentry* d, path_walk_state* nd, void* cookie);
int page_readlink(dentry* d, user_ptr<char> buf, int size);
int generic_readlink(dentry* d, user_ptr<char> buf, int size);
int vfs_readlink(dentry* d, user_ptr<char> buf, int size, const char* link);
extern const inode_operations page_symlink_inode_operations;

// ramfs and rootfs.
inode* ramfs_inode_new(superblock* sb, unsigned mode, u32 dev);
int ramfs_super_fill(superblock* sb, void* data, int silent);
int rootfs_register();
int ramfs_register();

// sendfile: count bytes from in_fd (at *ppos or its own position) to
// out_fd; max bounds the input position (0: the filesystems' limit).
ssize_t file_sendfile_core(int out_fd, int in_fd, loff_t* ppos, size_t count, loff_t max);

int do_sync_mapping_range(mapping* m, loff_t start, loff_t end, unsigned flags);
// Single-inode syncs (O_SYNC writes).  INODE_SYNC makes every write of
// the inode synchronous, as does a synchronous mount.
constexpr int OSYNC_METADATA = 0x1, OSYNC_DATA = 0x2, OSYNC_INODE = 0x4;
bool file_is_sync(const file* f, const inode* ino);
// Every dirty inode of the filesystem written and waited for, its record
// and sync hooks, its device's cache (the freeze runs this first);
// superblock_fsync returns the device's write and wait.
void superblock_sync_all(superblock* sb);
[[nodiscard]] int superblock_fsync(superblock* sb);
// sync without waiting, on a writeback thread; prints "Emergency Sync
// complete" when done.  With then, the thread waits for what the sync
// wrote to reach the devices and calls then (a forced power-off from a
// caller that cannot sleep).  -EBUSY when no writeback thread is free.
[[nodiscard]] int emergency_sync_schedule(void (*then)() = nullptr);
// Every file system written out and waited for, in the caller (which may
// sleep); prints "Emergency Sync complete".
void emergency_sync();
// The fsync method of simple block filesystems: the inode, the superblock
// record, the device.
[[nodiscard]] int file_fsync(file* f, dentry* d, int datasync);
[[nodiscard]] int write_inode_now(inode* ino, int sync);
[[nodiscard]] int generic_osync_inode(inode* ino, mapping* m, int what);
[[nodiscard]] int sync_page_range(inode* ino, mapping* m, loff_t pos, loff_t count);
[[nodiscard]] int sync_page_range_nolock(inode* ino, mapping* m, loff_t pos, loff_t count);
struct utimbuf_user {
	long actime, modtime;
};
struct timeval_user {
	long tv_sec, tv_usec;
};
constexpr long UTIME_NOW = 0x3fffffff, UTIME_OMIT = 0x3ffffffe;
// The stat family (layouts of 32, 64 and 96 bytes) and filesystem statistics.
int vfs_statfs(dentry* d, fs_statistics* buf);
int vfs_fsync(file* f, dentry* d, int datasync);
long vfs_stat_at(int dfd, user_ptr<const char> name, kstat* st, int flags);
long vfs_fstat(unsigned fd, kstat* st);
long utimes_set(int dfd, user_ptr<const char> name, const timespec* times, int flags);
long vfs_readdir(file* f, filldir_t filldir, void* buf);
long sys_getdents_kernel(unsigned fd, filldir_t filldir, void* buf);
loff_t vfs_llseek(file* f, loff_t offset, int whence);
// The buffer is the caller's memory under the current address limit (a
// kernel buffer only inside an addr_limit_guard of KERNEL_DS).
[[nodiscard]] ssize_t vfs_read(file* f, user_ptr<char> buf, size_t count, loff_t* pos);
[[nodiscard]] ssize_t vfs_write(file* f, user_ptr<const char> buf, size_t count, loff_t* pos);
ssize_t vfs_readv(file* f, const iovec* vec, unsigned long vlen, loff_t* pos);
ssize_t vfs_writev(file* f, const iovec* vec, unsigned long vlen, loff_t* pos);
// One synchronous request over a whole checked vector (aio_read/aio_write).
ssize_t sync_kiocb_vector_transfer(file* f, const iovec* iov, unsigned long nr_segs, size_t total, loff_t* ppos,
	bool write);
int mounts_in_use();
void vfs_set_identity(unsigned uid, unsigned gid);
