// File locks: every inode keeps one list of lock records, leases first,
// then whole-file (flock) locks, then POSIX byte-range locks.  This header
// offers the records, the POSIX and flock back ends with waiting and
// deadlock detection, the mandatory-locking checks, the removal at close,
// and leases (fs/locks.cpp, fs/leases.cpp).  The big kernel lock guards
// every list and every waiting record.
#pragma once
#include <zuvex/fs.h>
#include <zuvex/list.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>
#include <zuvex/wait.h>

struct fasync_struct;
struct files_table;
struct pid;

// The last byte of a lock that runs to the end of the file.
constexpr loff_t OFFSET_MAX = 0x7fffffffffffffffLL;

// lock_flags.
constexpr u8 FL_POSIX = 0x01, FL_FLOCK = 0x02, FL_ACCESS = 0x08, FL_EXISTS = 0x10, FL_LEASE = 0x20,
	FL_CLOSE = 0x40, FL_SLEEP = 0x80;
// lock_type, and the bits a lease being broken or a share-mode flock adds.
constexpr u8 F_RDLCK = 0, F_WRLCK = 1, F_UNLCK = 2, F_INPROGRESS = 0x10, LOCK_MAND = 0x20, LOCK_READ = 0x40,
	LOCK_WRITE = 0x80;
// flock operations.
constexpr unsigned LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8;
// An attempt that queued its request behind a conflicting lock.
constexpr int FILE_LOCK_DEFERRED = 1;
// The lock slot's command that withdraws a blocked request.
constexpr int F_CANCELLK = 1029;

struct file_lock;

// A filesystem's hooks for the private part of its lock records.
struct file_lock_fs_ops {
	void (*copy)(file_lock* to, file_lock* from);
	void (*release_private)(file_lock* fl);
};

// A lock manager's hooks (leases use lease_lock_manager_ops).  The slot
// that tells a lease holder of a break is lm_break: `break` is a keyword.
struct lock_manager_ops {
	int (*compare_owner)(file_lock* a, file_lock* b);
	void (*notify)(file_lock* request);
	int (*grant)(file_lock* request, file_lock* conflict, int result);
	void (*copy)(file_lock* to, file_lock* from);
	void (*release_private)(file_lock* fl);
	void (*lm_break)(file_lock* lease);
	int (*is_mine)(file_lock* lease, file_lock* request);
	int (*change)(file_lock** link, int type);
};
static_assert(sizeof(lock_manager_ops) == 8 * sizeof(void*));

// Room a lock manager or a network filesystem keeps in each record.
constexpr unsigned FILE_LOCK_PRIVATE_WORDS = 4;

// One lock, lease or waiting request ("file_lock_cache").
struct file_lock {
	// Next lock on the inode; for a blocked request, the lock it waits
	// for (cleared when it is unblocked).
	file_lock* next_on_inode;
	// In all_locks_list while held, in blocked_posix_list while waiting
	// behind a POSIX lock.
	list_head global_link;
	// Held: the requests blocked on it, in blocking order; blocked: its
	// link in its blocker's list.
	list_head block_link;
	void* lock_owner;           // the files_table (POSIX locks, leases)
	u8 lock_flags;
	u8 lock_type;
	u32 lock_pid;               // the requester's thread-group id
	pid* pid_ref;               // the holder's process id while inserted
	waitqueue_head lock_wait;
	file* lock_file;
	loff_t lock_start, lock_end;    // inclusive; lock_end OFFSET_MAX: to the end
	fasync_struct* lease_fasync;
	unsigned long lease_break_deadline;     // jiffies; 0: none
	const file_lock_fs_ops* fs_ops;
	const lock_manager_ops* lm_ops;
	unsigned long lm_private[FILE_LOCK_PRIVATE_WORDS];
};

// The fcntl records of user space.
struct flock_record {
	s16 l_type;
	s16 l_whence;
	s32 l_start;
	s32 l_len;
	s32 l_pid;
};
static_assert(sizeof(flock_record) == 16 && __builtin_offsetof(flock_record, l_pid) == 12);
struct __attribute__((packed)) flock64_record {
	s16 l_type;
	s16 l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_pid;
};
static_assert(sizeof(flock64_record) == 24 && __builtin_offsetof(flock64_record, l_start) == 4
	&& __builtin_offsetof(flock64_record, l_len) == 12 && __builtin_offsetof(flock64_record, l_pid) == 20);

// Whether reads, writes and truncation of the inode obey POSIX locks: a
// mount that allows it and set-group-id without group execute.
inline bool inode_mandatory_locking(const inode* ino)
{
	return (ino->i_sb->s_flags & MF_MANDLOCK) && (ino->i_mode & (S_ISGID | 010)) == S_ISGID;
}

// Records.
void locks_init_lock(file_lock* fl);
void __locks_copy_lock(file_lock* to, const file_lock* from);
void locks_copy_lock(file_lock* to, file_lock* from);
[[nodiscard]] file_lock* locks_alloc_lock();
void locks_free_lock(file_lock* fl);
void file_lock_release_private(file_lock* fl);

// POSIX locks.
void posix_test_lock(file* f, file_lock* request);
[[nodiscard]] int vfs_test_lock(file* f, file_lock* request);
[[nodiscard]] int posix_lock_file(file* f, file_lock* request, file_lock* conflict);
[[nodiscard]] int vfs_lock_file(file* f, unsigned cmd, file_lock* request, file_lock* conflict);
[[nodiscard]] int posix_lock_file_wait(file* f, file_lock* request);
int posix_unblock_lock(file* f, file_lock* request);
[[nodiscard]] int vfs_cancel_lock(file* f, file_lock* request);

// The fcntl back ends.
long fcntl_get_lock(file* f, user_ptr<flock_record> l);
long fcntl_get_lock64(file* f, user_ptr<flock64_record> l);
long fcntl_set_lock(unsigned fd, file* f, unsigned cmd, user_ptr<flock_record> l);
long fcntl_set_lock64(unsigned fd, file* f, unsigned cmd, user_ptr<flock64_record> l);
long fcntl_set_lease(unsigned fd, file* f, long type);
long lease_get_type(file* f);

// flock.
[[nodiscard]] int flock_lock_file_wait(file* f, file_lock* request);

// Mandatory locking: 2 for a write, anything else for a read.
[[nodiscard]] int locks_mandatory_area(int read_write, inode* ino, file* f, loff_t offset, size_t count);
[[nodiscard]] int locks_foreign_posix_held(inode* ino);
int lock_may_read(inode* ino, loff_t start, unsigned long len);
int lock_may_write(inode* ino, loff_t start, unsigned long len);

// Close: every descriptor close, and the last release of a file.  Both
// are inline tests first: a file whose inode has no lock record (nearly
// every file closed) costs the test and no call.
inline bool locks_file_inode_locked(const file* f)
{
	return f->f_path.dentry && f->f_path.dentry->d_inode &&
		__atomic_load_n(&f->f_path.dentry->d_inode->i_flock, __ATOMIC_RELAXED);
}
void __locks_remove_posix(file* f, files_table* owner);
inline void locks_remove_posix(file* f, files_table* owner)
{
	if (locks_file_inode_locked(f))
		__locks_remove_posix(f, owner);
}
void __locks_file_release(file* f);
inline void locks_file_release(file* f)
{
	if (locks_file_inode_locked(f))
		__locks_file_release(f);
}

// Leases.
extern int leases_enable, lease_break_time;
extern const lock_manager_ops lease_lock_manager_ops;
[[nodiscard]] int generic_setlease(file* f, long type, file_lock** lease);
[[nodiscard]] int vfs_setlease(file* f, long type, file_lock** lease);
int lease_modify(file_lock** link, int type);
void leases_time_out(inode* ino);
// Breaks the leases an open (or truncation) with these flags conflicts
// with: the access bits as file mode bits (FMODE_WRITE asks for write
// access) plus O_NONBLOCK.
[[nodiscard]] int __break_lease(inode* ino, unsigned mode);
[[nodiscard]] inline int break_lease(inode* ino, unsigned mode)
{
	if (__atomic_load_n(&ino->i_flock, __ATOMIC_RELAXED))
		return __break_lease(ino, mode);
	return 0;
}
void lease_get_mtime(inode* ino, timespec* time);

// Shared by the lock and lease code, under the big kernel lock.
void lock_insert(file_lock** link, file_lock* fl);
void file_lock_delete(file_lock** link);
void lock_wake_waiters(file_lock* blocker);
void lock_block_on(file_lock* blocker, file_lock* waiter);
void lock_waiter_unblock(file_lock* waiter);
void file_lock_cache_init();
