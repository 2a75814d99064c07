// sysfs internals shared by the directory, file, group, link and inode code.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/completion.h>
#include <zuvex/fs.h>
#include <zuvex/kobject.h>
#include <zuvex/mutex.h>
#include <zuvex/sysfs.h>

struct sysfs_attr_open_set;
struct backing_dev_info;

// The backing device of every sysfs inode (inode.cpp; mount.cpp sets it up).
extern backing_dev_info sysfs_backing_dev_info;
struct sysfs_persist_attrs {
	unsigned mode, uid, gid;
	timespec atime, mtime, ctime;
};

struct sysfs_dir_entry {
	atomic_t count;
	atomic_t active;
	sysfs_dir_entry* parent;
	// Children are kept in ascending inode-number order.  While the entry
	// is being deactivated this holds the remover's completion instead.
	sysfs_dir_entry* sibling;
	const char* name;
	union {
		struct { kobject* kobj; sysfs_dir_entry* children; } dir;
		struct { sysfs_dir_entry* target; void* unused; } link;
		struct { sysfs_attr* attr; sysfs_attr_open_set* open; } attr;
		struct { sysfs_bin_file* bin; void* unused; } bin;
	} s;
	u32 flags;
	u32 ino;
	u16 mode;
	// A 16-bit digest of the name (sysfs_name_hash), in the space the
	// mode leaves: the sibling searches compare it before the name.
	u16 name_hash;
	sysfs_persist_attrs* inode_attr_change;
	sysfs_dir_entry* removed_next;   // chain of a removal transaction
};

inline u32 sysfs_type(const sysfs_dir_entry* sd) { return sd->flags & SYSFS_TYPE_MASK; }

// The name digest the sibling searches compare first: the length with
// the first and the last two bytes.  Numbered siblings (tty1 ... tty63)
// share long prefixes, so a byte compare from the front would run into
// most of them; their ends differ.  One scan of the name, no hash loop.
inline u16 sysfs_name_hash(const char* name)
{
	size_t len = strlen(name);
	if (!len)
		return 0;
	auto byte = [name](size_t i) { return static_cast<unsigned>(static_cast<u8>(name[i])); };
	unsigned d = (static_cast<unsigned>(len) << 10) ^ (byte(0) << 5) ^ (byte(len - 1)) ^
		(len > 1 ? byte(len - 2) << 2 : 0);
	return static_cast<u16>(d);
}

// Whether two names are equal, in line (the digests matched already).
inline bool sysfs_names_equal(const char* a, const char* b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}
// The kobject that owns a directory entry or, for files, the parent's.
inline kobject* sysfs_owner_kobj(sysfs_dir_entry* sd)
{
	return sysfs_type(sd) == SYSFS_DIR ? sd->s.dir.kobj : sd->parent->s.dir.kobj;
}

struct sysfs_tx {
	sysfs_dir_entry* parent;
	inode* parent_inode;
	sysfs_dir_entry* removed;
	int changes;
};

extern mutex sysfs_tree_mutex;
extern mutex sysfs_move_mutex;
extern sysfs_dir_entry sysfs_root_entry;
extern superblock* sysfs_superblock;
extern vfsmount* sysfs_internal_mount;

void sysfs_lock_init();
sysfs_dir_entry* sysfs_entry_new(const char* name, u16 mode, u32 type);
void sysfs_tx_begin(sysfs_tx* tx, sysfs_dir_entry* parent);
[[nodiscard]] int sysfs_tx_add(sysfs_tx* tx, sysfs_dir_entry* sd);
[[nodiscard]] int sysfs_tx_add_warn(sysfs_tx* tx, sysfs_dir_entry* sd);
void sysfs_tx_remove(sysfs_tx* tx, sysfs_dir_entry* sd);
void sysfs_tx_end(sysfs_tx* tx);
sysfs_dir_entry* sysfs_child_find(sysfs_dir_entry* parent, const char* name);
[[nodiscard]] int sysfs_remove_named_child(sysfs_dir_entry* dir, const char* name);
[[nodiscard]] int sysfs_group_dir_create(kobject* k, const char* name, sysfs_dir_entry** out);
void sysfs_group_dir_remove(sysfs_dir_entry* sd);
sysfs_dir_entry* sysfs_active_get_pair(sysfs_dir_entry* sd);
void sysfs_active_put_pair(sysfs_dir_entry* sd);
[[nodiscard]] int sysfs_make_file_entry(sysfs_dir_entry* dir, const sysfs_attr* attr, u32 type, u16 mode);
int sysfs_link_create(kobject* k, kobject* target, const char* name, bool warn);
// Builds the relative path from the link's directory to its target.
[[nodiscard]] int sysfs_link_path(sysfs_dir_entry* link, char* buf);

// The inode side (inode.cpp, mount.cpp).
void sysfs_drop_entry_dentries(sysfs_dir_entry* sd);
// Renames and moves: names are looked up again, the inode stays as it is.
void sysfs_unhash_entry_dentries(sysfs_dir_entry* sd);
inode* sysfs_inode_get(sysfs_dir_entry* sd);
int sysfs_inode_setattr(dentry* d, inode_attr_change* attr);
dentry* sysfs_entry_dentry(sysfs_dir_entry* sd);
inode* sysfs_cached_inode(sysfs_dir_entry* sd);
extern const file_ops sysfs_file_operations;
extern const file_ops sysfs_bin_operations;
extern const file_ops sysfs_dir_operations;
extern const inode_operations sysfs_dir_inode_operations;
extern const inode_operations sysfs_link_inode_operations;
void sysfs_file_release_open_set(sysfs_dir_entry* sd);
