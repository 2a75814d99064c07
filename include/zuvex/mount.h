// The mount tree, mount namespaces, propagation between mounts and the
// mount and unmount calls (fs/namespace.cpp, fs/pnode.cpp).
#pragma once
#include <zuvex/fs.h>
#include <zuvex/rwsem.h>
#include <zuvex/spinlock.h>
#include <zuvex/wait.h>

// mnt_flags.
constexpr unsigned MOUNT_NOSUID = 0x1, MOUNT_NODEV = 0x2, MOUNT_NOEXEC = 0x4, MOUNT_NOATIME = 0x8,
	MOUNT_NODIRATIME = 0x10, MOUNT_RELATIME = 0x20, MOUNT_READONLY = 0x40, MOUNT_SHRINKABLE = 0x100,
	MOUNT_WRITE_IMBALANCE = 0x200, MOUNT_SHARED = 0x1000, MOUNT_UNBINDABLE = 0x2000;
constexpr unsigned MOUNT_PROPAGATION_MASK = MOUNT_SHARED | MOUNT_UNBINDABLE;
// The per-mount options a mount request sets and a remount replaces.
constexpr unsigned MOUNT_OPTION_MASK = MOUNT_NOSUID | MOUNT_NODEV | MOUNT_NOEXEC | MOUNT_NOATIME |
	MOUNT_NODIRATIME | MOUNT_RELATIME | MOUNT_READONLY;

// Copy flags of mount_clone and mount_copy_tree.
constexpr int MCOPY_EXPIRE = 0x1, MCOPY_SLAVE = 0x2, MCOPY_ALL = 0x4, MCOPY_MAKE_SHARED = 0x8,
	MCOPY_PROPAGATION = 0x10, MCOPY_PRIVATE = 0x20;

// Mount request flags beyond the superblock flags of zuvex/fs.h.
constexpr unsigned MF_REMOUNT = 0x20, MF_BIND = 0x1000, MF_MOVE = 0x2000, MF_REC = 0x4000,
	MF_UNBINDABLE = 0x20000, MF_PRIVATE = 0x40000, MF_SLAVE = 0x80000, MF_SHARED = 0x100000,
	MF_RELATIME = 0x200000;
constexpr unsigned MF_MAGIC_MASK = 0xFFFF0000, MF_MAGIC = 0xC0ED0000;

// Unmount flags.
constexpr int UMOUNT_FORCE = 0x1, UMOUNT_DETACH = 0x2, UMOUNT_EXPIRE = 0x4;

struct mount_namespace {
	atomic_t ns_refcount;
	vfsmount* ns_root;
	list_head ns_mounts;        // every mount, in tree order
	waitqueue_head ns_poll;
	unsigned ns_event;
};

extern spinlock_t mount_lock;
extern rwsem namespace_sem;
extern unsigned mount_event_counter;

// References, pins and lookup.
void mnt_pin(vfsmount* mnt);
void mnt_unpin(vfsmount* mnt);
// First (forwards) or last (backwards) mount at (mnt, d); no reference.
vfsmount* mount_hash_lookup(vfsmount* mnt, dentry* d, bool forwards);
vfsmount* mount_tree_next(vfsmount* p, vfsmount* root);
bool dentry_is_below(const dentry* d, const dentry* ancestor);

// Tree changes (namespace_sem held for writing).
vfsmount* mount_clone(vfsmount* old, dentry* root, int flags);
vfsmount* mount_copy_tree(vfsmount* mnt, dentry* d, int flags);
[[nodiscard]] int mount_graft(vfsmount* mnt, path* p);
[[nodiscard]] int do_add_mount(vfsmount* newmnt, path* p, unsigned mnt_flags, list_head* expiry);
void mount_tree_detach(vfsmount* mnt, bool propagate, list_head* kill);
void mounts_release(list_head* kill);
void mount_set_mountpoint(vfsmount* parent, dentry* d, vfsmount* child);
void mount_commit_tree(vfsmount* mnt);
int may_umount_tree(vfsmount* mnt);
int may_umount(vfsmount* mnt);
void mark_mounts_for_expiry(list_head* expiry);
[[nodiscard]] int save_mount_options(superblock* sb, const char* options);
int mount_write_count(vfsmount* mnt);

// Namespaces.
mount_namespace* mount_namespace_copy(unsigned long flags, mount_namespace* ns, fs_struct* fs);
void mount_namespace_free(mount_namespace* ns);
// Reference counting for namespace sets (put is mount_namespace_free).
void mount_namespace_get(mount_namespace* ns);
void mount_namespace_put(mount_namespace* ns);
void namespace_event(mount_namespace* ns);
// A new namespace whose root (and only member) is the detached mount mnt.
mount_namespace* mount_namespace_create(vfsmount* mnt);
// The calling task's namespace.
mount_namespace* current_mount_ns();
// Makes ns the calling task's namespace and gives back the previous one
// (its reference passes to the caller).
mount_namespace* mount_namespace_switch(mount_namespace* ns);
int mounts_in_use();

// Propagation (fs/pnode.cpp; mount_lock held where the tree changes).
inline bool mount_is_shared(const vfsmount* m) { return m->mnt_flags & MOUNT_SHARED; }
inline bool mount_is_slave(const vfsmount* m) { return m->mnt_master != nullptr; }
inline bool mount_is_unbindable(const vfsmount* m) { return m->mnt_flags & MOUNT_UNBINDABLE; }
inline bool mount_is_new(const vfsmount* m) { return m->mnt_ns == nullptr; }
void propagation_change(vfsmount* mnt, unsigned type);
[[nodiscard]] int mount_group_ids_assign(vfsmount* mnt, bool whole_tree);
void mount_group_id_free(vfsmount* mnt);
void mount_group_ids_cleanup(vfsmount* mnt, vfsmount* end);
vfsmount* propagation_walk_next(vfsmount* m, vfsmount* origin);
[[nodiscard]] int propagation_mount(vfsmount* dest, dentry* d, vfsmount* source, list_head* tree_list);
int propagation_mount_busy(vfsmount* mnt, int refs);
void propagation_umount_collect(list_head* kill);
int propagation_dominating_id(vfsmount* mnt, const path* root);

// The mount and unmount calls.  Kernel pages for the in-kernel entry.
[[nodiscard]] int mount_copy_options(user_ptr<const void> user, char** page);
[[nodiscard]] long mount_dispatch(char* dev_name, const char* dir_name, char* type_page, unsigned long flags,
	void* data_page);

// Mount tables as text (fs/proc/mounts.cpp): what an open mounts file
// recorded, kept in its seq_stream's owner_data.
struct seq_stream;
struct seq_ops;
struct mount_table_view {
	mount_namespace* ns;
	path root;
	unsigned event;
};
extern const seq_ops mounts_seq_ops, mountinfo_seq_ops, mountstats_seq_ops;
int mounts_show(seq_stream* m, void* v);
int mountinfo_show(seq_stream* m, void* v);
int mountstats_show(seq_stream* m, void* v);
int generic_show_options(seq_stream* m, vfsmount* mnt);
int superblock_options_show(seq_stream* m, superblock* sb);
// Fills view from the calling task (namespace and root referenced).
[[nodiscard]] int mount_table_view_init(mount_table_view* view);
void mount_table_view_release(mount_table_view* view);
// Whether the namespace changed since the view last looked (and notes it).
bool mount_table_view_changed(mount_table_view* view);
