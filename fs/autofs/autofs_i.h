// The automounter filesystem's own records: a mount's daemon link, the
// information on each of its dentries, and the pending requests.
#pragma once
#include <zuvex/auto_fs.h>
#include <zuvex/completion.h>
#include <zuvex/fs.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/spinlock.h>
#include <zuvex/wait.h>

constexpr u32 AUTOFS_SBI_MAGIC = 0x6D4A556D;

// Entry flags.
constexpr unsigned AUTOFS_INF_EXPIRING = 0x1, AUTOFS_INF_MOUNTPOINT = 0x2,
	// A lookup of the name waits for the daemon.
	AUTOFS_INF_PENDING = 0x4;

struct autofs_sbi;

struct autofs_entry_info {
	dentry* d;
	inode* ino;
	unsigned flags;
	completion expire_complete;
	list_head active_link;
	list_head expiring_link;
	autofs_sbi* sbi;
	unsigned long last_used;
	int count;
	unsigned uid, gid;
	u16 mode;
	size_t size;
	void (*free)(autofs_entry_info*);
	char* target;
};

// Notification kinds of a request.
enum class autofs_notify { none, mount, expire };

struct autofs_request {
	waitqueue_head queue;
	autofs_request* next;
	u32 token;
	hashed_name name;       // name.name is cleared when the request completes
	u32 dev;
	u64 ino;
	unsigned uid, gid;
	int pid, tgid;
	int status;
	int wait_ctr;
};

struct autofs_sbi {
	u32 magic;
	int pipefd;
	file* pipe;
	int oz_pgrp;
	int catatonic;
	int version, sub_version;
	int min_proto, max_proto;
	unsigned long exp_timeout;
	unsigned type;
	superblock* sb;
	mutex wq_mutex;
	autofs_request* queues;
	spinlock_t fs_lock;
	spinlock_t lookup_lock;
	list_head active_list __guarded_by(lookup_lock);
	list_head expiring_list __guarded_by(lookup_lock);
	// Identity of the mount point sent as the key of a direct or offset
	// trigger: unique per mount, carrying no kernel address.
	u32 trigger_id;
};

inline autofs_sbi* autofs_sbi_of(superblock* sb) { return static_cast<autofs_sbi*>(sb->s_fs_info); }
inline autofs_entry_info* autofs_entry_of(const dentry* d) { return static_cast<autofs_entry_info*>(d->d_fsdata); }

// Whether the calling task is the daemon (or nobody listens).
bool autofs_oz_mode(const autofs_sbi* sbi);
bool autofs_dentry_is_ours(const dentry* d);
inline bool autofs_is_root(const dentry* d) { return d->d_sb->s_root == d; }

// Entries and inodes (inode.cpp).
autofs_entry_info* autofs_entry_init(autofs_entry_info* ino, autofs_sbi* sbi, unsigned mode);
void autofs_entry_free(autofs_entry_info* ino);
inode* autofs_inode_new(superblock* sb, autofs_entry_info* ino);
bool autofs_dir_is_empty(dentry* d);

// Operation tables (root.cpp).
extern const inode_operations autofs_indirect_root_inode_operations;
extern const inode_operations autofs_direct_root_inode_operations;
extern const inode_operations autofs_dir_inode_operations;
extern const inode_operations autofs_symlink_inode_operations;
extern const file_ops autofs_root_operations;
extern const file_ops autofs_dir_operations;
extern const dentry_ops autofs_root_dentry_operations;
extern const dentry_ops autofs_dentry_operations;
int autofs_root_ioctl(inode* ino, file* f, unsigned cmd, unsigned long arg);

// Requests (waitq.cpp).
[[nodiscard]] int autofs_request_wait(autofs_sbi* sbi, dentry* d, autofs_notify kind);
[[nodiscard]] int autofs_request_release(autofs_sbi* sbi, u32 token, int status);
void autofs_catatonic_enter(autofs_sbi* sbi);
// Takes the daemon's pipe: 0, or -EBADF / -EPIPE (not a writable file).
[[nodiscard]] int autofs_pipe_take(int fd, file** out);

// Expiry (expire.cpp).
[[nodiscard]] int autofs_expire_wait(dentry* d);
bool autofs_mount_busy(vfsmount* mnt, dentry* d);
dentry* autofs_expire_indirect_pick(superblock* sb, vfsmount* mnt, autofs_sbi* sbi, int how);
dentry* autofs_expire_direct_pick(superblock* sb, vfsmount* mnt, autofs_sbi* sbi, int how);
[[nodiscard]] int autofs_expire_run(superblock* sb, vfsmount* mnt, autofs_sbi* sbi,
	user_ptr<autofs_packet_expire> user_pkt);
[[nodiscard]] int autofs_expire_multi(superblock* sb, vfsmount* mnt, autofs_sbi* sbi, user_ptr<const int> user_how);
// The expire of a picked dentry with the daemon's answer awaited.
[[nodiscard]] int autofs_expire_picked(autofs_sbi* sbi, dentry* d);
int autofs_may_umount(vfsmount* mnt);

// The timeout's seconds as the mount keeps them (0: never), and back.
unsigned long autofs_timeout_from_seconds(u64 seconds);
inline unsigned long autofs_timeout_seconds(const autofs_sbi* sbi) { return sbi->exp_timeout / 1000; }

// Control device (dev-ioctl.cpp).
[[nodiscard]] int autofs_dev_ioctl_init();
void autofs_control_exit();
