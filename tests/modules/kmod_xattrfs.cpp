// "xattrfs": ramfs whose files, directories, links and special files keep
// extended attributes through the generic dispatchers over a handler
// table of three namespaces (user., trusted., security.), so that the
// VFS rules of each namespace can be driven by ordinary programs.  Like
// a disk filesystem's, the trusted namespace lists its names only to the
// administrator.  With
// the mount option "noremove" the inodes have no removexattr slot.
// Attributes live in a small table of this module, dropped with their
// inode; a mounted instance holds a reference on the module.
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/module.h>
#include <zuvex/mutex.h>
#include <zuvex/printk.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/xattr.h>

MODULE_LICENSE("GPL");

namespace {

constexpr unsigned ATTR_SLOTS = 64, ATTR_NAME = 64, ATTR_VALUE = 256;

struct stored_attr {
	inode* owner;
	const char* prefix;
	char name[ATTR_NAME];
	char value[ATTR_VALUE];
	size_t len;
};
stored_attr store[ATTR_SLOTS];
mutex store_lock;

stored_attr* store_find(inode* ino, const char* prefix, const char* name) __must_hold(&store_lock)
{
	for (auto& a : store)
		if (a.owner == ino && a.prefix == prefix && strcmp(a.name, name) == 0)
			return &a;
	return nullptr;
}

// Trusted names are listed only to the administrator, who alone may read
// them.
template <const char* Prefix>
size_t ns_list(inode* ino, char* list, size_t size, const char*, size_t)
{
	if (Prefix == XATTR_TRUSTED_PREFIX && !capable(CAP_SYS_ADMIN))
		return 0;
	mutex_guard g(&store_lock);
	size_t total = 0, plen = strlen(Prefix);
	for (auto& a : store) {
		if (a.owner != ino || a.prefix != Prefix)
			continue;
		size_t n = plen + strlen(a.name) + 1;
		if (list && total + n <= size) {
			memcpy(list + total, Prefix, plen);
			memcpy(list + total + plen, a.name, n - plen);
		}
		total += n;
	}
	return total;
}

template <const char* Prefix>
int ns_get(inode* ino, const char* name, void* buffer, size_t size)
{
	mutex_guard g(&store_lock);
	stored_attr* a = store_find(ino, Prefix, name);
	if (!a)
		return -ENODATA;
	if (size) {
		if (a->len > size)
			return -ERANGE;
		memcpy(buffer, a->value, a->len);
	}
	return static_cast<int>(a->len);
}

template <const char* Prefix>
int ns_set(inode* ino, const char* name, const void* value, size_t size, int flags)
{
	mutex_guard g(&store_lock);
	stored_attr* a = store_find(ino, Prefix, name);
	if (!value) {
		if (!a)
			return -ENODATA;
		a->owner = nullptr;
		return 0;
	}
	if (a && (flags & XATTR_CREATE))
		return -EEXIST;
	if (!a && (flags & XATTR_REPLACE))
		return -ENODATA;
	if (size > ATTR_VALUE || strlen(name) >= ATTR_NAME)
		return -ENOSPC;
	if (!a) {
		for (auto& s : store)
			if (!s.owner) {
				a = &s;
				break;
			}
		if (!a)
			return -ENOSPC;
		a->owner = ino;
		a->prefix = Prefix;
		strlcpy(a->name, name, sizeof(a->name));
	}
	memcpy(a->value, value, size);
	a->len = size;
	return 0;
}

template <const char* Prefix>
constexpr xattr_prefix_handler ns_handler = { Prefix, ns_list<Prefix>, ns_get<Prefix>, ns_set<Prefix> };

// Listing order: user, trusted, security.
const xattr_prefix_handler* const handlers[] = { &ns_handler<XATTR_USER_PREFIX>, &ns_handler<XATTR_TRUSTED_PREFIX>,
	&ns_handler<XATTR_SECURITY_PREFIX>, nullptr };

// The inode tables: ramfs's own (taken from the first root inode) with
// the attribute slots, per kind of inode, with and without removal.
enum { KIND_DIR, KIND_FILE, KIND_LINK, KIND_SPECIAL, KINDS };
inode_operations tables[2][KINDS];
const inode_operations* ramfs_tables[KINDS];
super_ops sb_ops;
bool tables_made;

int kind_of(unsigned mode)
{
	if (S_ISDIR(mode))
		return KIND_DIR;
	if (S_ISREG(mode))
		return KIND_FILE;
	if (S_ISLNK(mode))
		return KIND_LINK;
	return KIND_SPECIAL;
}

bool noremove_sb(superblock* sb) { return sb->s_fs_info != nullptr; }

// Link and file tables keep ramfs's own operations as well.
void fill_kind(int kind, const inode_operations* ramfs)
{
	for (int r = 0; r < 2; r++) {
		inode_operations& t = tables[r][kind];
		inode_operations x = t;
		t = *ramfs;
		t.setxattr = x.setxattr;
		t.getxattr = x.getxattr;
		t.listxattr = x.listxattr;
		t.removexattr = x.removexattr;
	}
}

// The new inode of d gets this filesystem's table of its kind.
void give_table(dentry* d)
{
	inode* ino = d->d_inode;
	if (!ino)
		return;
	int kind = kind_of(ino->i_mode);
	{
		mutex_guard g(&store_lock);
		if (kind != KIND_SPECIAL && !ramfs_tables[kind]) {
			ramfs_tables[kind] = ino->i_op;
			fill_kind(kind, ino->i_op);
		}
	}
	ino->i_op = &tables[noremove_sb(ino->i_sb)][kind];
}

const inode_operations& ramfs_dir() { return *ramfs_tables[KIND_DIR]; }

int x_create(inode* dir, dentry* d, int mode, void* nd)
{
	int err = ramfs_dir().create(dir, d, mode, nd);
	if (!err)
		give_table(d);
	return err;
}

int x_mkdir(inode* dir, dentry* d, int mode)
{
	int err = ramfs_dir().mkdir(dir, d, mode);
	if (!err)
		give_table(d);
	return err;
}

int x_mknod(inode* dir, dentry* d, int mode, u32 dev)
{
	int err = ramfs_dir().mknod(dir, d, mode, dev);
	if (!err)
		give_table(d);
	return err;
}

int x_symlink(inode* dir, dentry* d, const char* target)
{
	int err = ramfs_dir().symlink(dir, d, target);
	if (!err)
		give_table(d);
	return err;
}

// The tables once ramfs's directory and file tables are known; links take
// ramfs's link table when the first one is made (page_symlink sets it).
void make_tables()
{
	for (int r = 0; r < 2; r++)
		for (int k = 0; k < KINDS; k++) {
			inode_operations& t = tables[r][k];
			if (k == KIND_DIR) {
				t = ramfs_dir();
				t.create = x_create;
				t.mkdir = x_mkdir;
				t.mknod = x_mknod;
				t.symlink = x_symlink;
			}
			t.setxattr = generic_setxattr;
			t.getxattr = generic_getxattr;
			t.listxattr = generic_listxattr;
			t.removexattr = r ? nullptr : generic_removexattr;
		}
}

void drop_attrs(inode* ino)
{
	mutex_guard g(&store_lock);
	for (auto& a : store)
		if (a.owner == ino)
			a.owner = nullptr;
}

// "noremove" or nothing.
int parse_options(const char* data, bool* noremove)
{
	*noremove = false;
	if (!data || !*data)
		return 0;
	if (!strcmp(data, "noremove")) {
		*noremove = true;
		return 0;
	}
	return -EINVAL;
}

int xattrfs_fill(superblock* sb, void* data, int silent)
{
	bool noremove;
	if (parse_options(static_cast<const char*>(data), &noremove)) {
		if (!silent)
			printk(KERN_ERR "xattrfs: unknown options \"%s\"\n", static_cast<const char*>(data));
		return -EINVAL;
	}
	int err = ramfs_super_fill(sb, data, silent);
	if (err)
		return err;
	if (!tables_made) {
		ramfs_tables[KIND_DIR] = sb->s_root->d_inode->i_op;
		sb_ops = *sb->s_ops;
		sb_ops.clear_inode = drop_attrs;
		make_tables();
		tables_made = true;
	}
	sb->s_ops = &sb_ops;
	sb->s_xattr_handlers = handlers;
	sb->s_fs_info = noremove ? &tables[1] : nullptr;
	give_table(sb->s_root);
	return 0;
}

int xattrfs_mount(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	if (!module_try_get(THIS_MODULE))
		return -ENODEV;
	int err = get_sb_nodev(type, flags, data, xattrfs_fill, mnt);
	if (err)
		module_put(THIS_MODULE);
	return err;
}

void xattrfs_kill(superblock* sb)
{
	kill_litter_super(sb);
	module_put(THIS_MODULE);
}

fs_type xattrfs_type = { .fs_name = "xattrfs", .get_sb = xattrfs_mount, .kill_super = xattrfs_kill,
	.fs_owner = THIS_MODULE };

int xattrfs_init()
{
	mutex_init(&store_lock);
	return register_filesystem(&xattrfs_type);
}

void xattrfs_exit() { (void)unregister_filesystem(&xattrfs_type); }

} // namespace

module_init(xattrfs_init);
module_exit(xattrfs_exit);
