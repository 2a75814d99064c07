// devpts: the one in-memory filesystem instance that holds the slave
// nodes of pseudo-terminals, named by their index.
#include <zuvex/cred.h>
#include <zuvex/fs.h>
#include <zuvex/idr.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/parser.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/tty.h>

namespace {

constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;
constexpr unsigned DEVPTS_DEFAULT_MODE = 0600;

struct pts_mount_opts {
	// These flags tell an explicit uid=0 or gid=0 from no option at all; without the option a node
	// takes the ids of the task that creates it.
	bool setuid, setgid;
	unsigned uid, gid;
	u16 mode;
};

struct pts_fs_info {
	// The pty numbers in use, changed under allocated_ptys_lock.
	struct ida allocated_ptys;
	pts_mount_opts opts;
};

vfsmount* devpts_mnt;
// Built unlocked, with a wait list that points at itself and so is empty; no init call is needed
// before first use.
mutex allocated_ptys_lock = { { 1 }, {}, { &allocated_ptys_lock.wait_list, &allocated_ptys_lock.wait_list } };

pts_fs_info* DEVPTS_SB(superblock* sb) { return static_cast<pts_fs_info*>(sb->s_fs_info); }

using devpts_row = option_row<pts_mount_opts, int>;

// A whole-word number in the given base (uid and gid decimal, mode octal).
bool devpts_number(const option_word& w, unsigned base, unsigned long* out)
{
	char* end;
	*out = simple_strtoul(w.args[0].start, &end, base);
	// The first test rejects a word with no digits, the second one with trailing text: "5" passes,
	// "" and "5x" fail.
	return end != w.args[0].start && !*end;
}

// uid= (arg 0), gid= (arg 1).
int devpts_owner(pts_mount_opts& o, option_word& w, const int& which)
{
	unsigned long v;
	if (!devpts_number(w, 10, &v))
		return -EINVAL;
	// The third column of devpts_rows arrives here as which: 0 for uid, 1 for gid.
	if (which) {
		o.gid = v;
		o.setgid = true;
	} else {
		o.uid = v;
		o.setuid = true;
	}
	return 0;
}

int devpts_mode(pts_mount_opts& o, option_word& w, const int&)
{
	unsigned long v;
	if (!devpts_number(w, 8, &v))
		return -EINVAL;
	// Only permission and special bits are kept, so file type bits in the option cannot clash with
	// the S_IFCHR added later.
	o.mode = v & S_IALLUGO;
	return 0;
}

int devpts_unknown(pts_mount_opts&, option_word&)
{
	printk(KERN_ERR "devpts: called with bogus options\n");
	return -EINVAL;
}

// The values are matched as %s so that devpts_number can check the whole word and choose the base.
constexpr devpts_row devpts_rows[] = {
	{ "uid=%s", devpts_owner, 0 }, { "gid=%s", devpts_owner, 1 }, { "mode=%s", devpts_mode, 0 },
};

// Parses "uid=%u,gid=%u,mode=%o" into opts, starting from the defaults.
// The text stays as it came: one mount hands the same text to the remount
// of the shared instance and then to devpts_fs_get_sb's own apply, so the
// words are split in a copy.
int parse_mount_options(char* data, pts_mount_opts* opts)
{
	// Resetting first means options do not add up: after "uid=3,gid=5", a remount with "gid=5"
	// alone forgets the uid. Null text gives plain defaults.
	opts->setuid = opts->setgid = false;
	opts->uid = opts->gid = 0;
	opts->mode = DEVPTS_DEFAULT_MODE;
	if (!data)
		return 0;
	char* words = kstrdup(data, GFP_KERNEL);
	if (!words)
		return -ENOMEM;
	int r = options_parse(words, *opts, devpts_unknown, devpts_rows);
	kfree(words);
	// A positive result from the parser also counts as success, so callers see 0 or a negative
	// error.
	return r < 0 ? r : 0;
}

// Changes affect only nodes made afterwards, since devpts_add_pty_node reads the options when it
// creates a node.
int devpts_apply_options(superblock* sb, unsigned*, char* data)
{
	return parse_mount_options(data, &DEVPTS_SB(sb)->opts);
}

// Each item starts with a comma because it follows other mount options. Ids appear only if they
// were set, the mode at all times: the default prints ",mode=600".
int devpts_show_mount_options(void* seq, vfsmount* mnt)
{
	auto* s = static_cast<seq_stream*>(seq);
	pts_mount_opts* o = &DEVPTS_SB(mnt->mnt_sb)->opts;
	if (o->setuid)
		seq_printf(s, ",uid=%u", o->uid);
	if (o->setgid)
		seq_printf(s, ",gid=%u", o->gid);
	seq_printf(s, ",mode=%03o", o->mode);
	return 0;
}

const super_ops devpts_sops = {
	.statfs = simple_statfs,
	.sb_remount = devpts_apply_options,
	.show_options = devpts_show_mount_options,
};

// Lookup is the only operation, so user space cannot create, rename or unlink entries here; nodes
// come and go through the functions below.
const inode_operations devpts_dir_iops = {
	.lookup = simple_lookup,
};

int devpts_super_fill(superblock* s, void*, int)
{
	s->s_blocksize = 1024;
	// Must stay the base-2 logarithm of the block size: 1 << 10 is 1024.
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_ops = &devpts_sops;
	s->s_time_gran = 1;
	auto* fsi = kzalloc_obj<pts_fs_info>(GFP_KERNEL);
	if (!fsi)
		return -ENOMEM;
	ida_init(&fsi->allocated_ptys);
	// The allocation is zeroed, so the uid and gid flags start false and only the mode needs a
	// value.
	fsi->opts.mode = DEVPTS_DEFAULT_MODE;
	s->s_fs_info = fsi;
	inode* ino = new_inode(s);
	if (ino) {
		ino->i_ino = 1;
		ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(s);
		ino->i_mode = S_IFDIR | 0755;
		ino->i_op = &devpts_dir_iops;
		ino->i_fop = &simple_dir_operations;
		ino->i_nlink = 2;
		s->s_root = d_alloc_root(ino);
		if (s->s_root)
			return 0;
	}
	printk(KERN_ERR "devpts: get root dentry failed\n");
	// The root dentry would have taken over the inode's reference; without one it must be dropped
	// here.
	if (ino)
		iput(ino);
	kfree(fsi);
	// devpts_fs_kill_sb frees whatever this points to, so null keeps it from freeing the same
	// memory again.
	s->s_fs_info = nullptr;
	return -ENOMEM;
}

int devpts_fs_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	int err = get_sb_single(type, flags, data, devpts_super_fill, mnt);
	if (err)
		return err;
	// Every mount shares the one instance and applies its options afresh.
	return devpts_apply_options(mnt->mnt_sb, &flags, static_cast<char*>(data));
}

void devpts_fs_kill_sb(superblock* sb)
{
	if (pts_fs_info* fsi = DEVPTS_SB(sb)) {
		ida_destroy(&fsi->allocated_ptys);
		kfree(fsi);
		sb->s_fs_info = nullptr;
	}
	kill_litter_super(sb);
}

fs_type devpts_fs_type = {
	.fs_name = "devpts",
	.get_sb = devpts_fs_get_sb,
	.kill_super = devpts_fs_kill_sb,
};

// Looks the number up by its decimal name. A found dentry carries a reference that the caller must
// drop.
dentry* find_node(dentry* root, int idx)
{
	// Twelve bytes hold the longest int, "-2147483648", with its terminating zero.
	char s[12];
	sprintf(s, "%d", idx);
	hashed_name name = {};
	name.name = s;
	name.len = strlen(s);
	name.hash = full_name_hash(s, name.len);
	return d_lookup(root, &name);
}

} // namespace

// Returns the index, or -ENOMEM or -EIO. Memory is set aside before the lock is taken; if other
// callers use it up first, ida_get_new gives -EAGAIN and the loop starts over, with the guard
// already released.
int devpts_alloc_index(inode*)
{
	pts_fs_info* fsi = DEVPTS_SB(devpts_mnt->mnt_sb);
	int index;
	for (;;) {
		if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL))
			return -ENOMEM;
		mutex_guard g(&allocated_ptys_lock);
		int ret = ida_get_new(&fsi->allocated_ptys, &index);
		if (ret == -EAGAIN)
			continue;
		if (ret)
			return -EIO;
		// The allocator knows nothing of the limit, so a number beyond it is given back: with
		// pty_limit 4, indexes 0 to 3 succeed and 4 is refused.
		if (index >= pty_limit) {
			ida_remove(&fsi->allocated_ptys, index);
			return -EIO;
		}
		return index;
	}
}

// The number can be handed out again as soon as the lock is dropped.
void devpts_release_index(inode*, int idx)
{
	pts_fs_info* fsi = DEVPTS_SB(devpts_mnt->mnt_sb);
	mutex_guard g(&allocated_ptys_lock);
	ida_remove(&fsi->allocated_ptys, idx);
}

int devpts_add_pty_node(inode*, tty* tp)
{
	int number = tp->index;
	tty_driver* d = tp->driver;
	// The index counts from the driver's first minor: minor_start 0 and index 5 give minor 5.
	u32 dev = MKDEV(d->major, d->minor_start + number);
	if (d->type != TTY_DRIVER_TYPE_PTY || d->subtype != PTY_TYPE_SLAVE)
		panic("devpts_add_pty_node: not a pseudo-terminal slave");
	superblock* sb = devpts_mnt->mnt_sb;
	pts_mount_opts* opts = &DEVPTS_SB(sb)->opts;
	inode* ino = new_inode(sb);
	if (!ino)
		return -ENOMEM;
	// The offset keeps clear of the root directory's inode number 1; pty 0 gets 3.
	ino->i_ino = number + 3;
	ino->i_uid = opts->setuid ? opts->uid : current_fsuid();
	ino->i_gid = opts->setgid ? opts->gid : current_fsgid();
	ino->i_mtime = ino->i_atime = ino->i_ctime = current_fs_time(sb);
	init_special_inode(ino, S_IFCHR | opts->mode, dev);
	// The two point at each other: devpts_inode_tty goes from node to tty, devpts_remove_pty_node
	// from tty to node. Both links are set before d_add makes the node visible.
	ino->i_private = tp;
	tp->driver_data = ino;
	char s[12];
	sprintf(s, "%d", number);
	dentry* root = sb->s_root;
	mutex_lock(&root->d_inode->i_mutex);
	dentry* de = d_alloc_name(root, s);
	if (de) {
		d_add(de, ino);
	} else {
		iput(ino);
		tp->driver_data = nullptr;
	}
	mutex_unlock(&root->d_inode->i_mutex);
	return 0;
}

void devpts_remove_pty_node(tty* tp)
{
	auto* ino = static_cast<inode*>(tp->driver_data);
	// Nothing to do without a node; the pointer is cleared at the end, so a second call returns
	// here.
	if (!ino)
		return;
	dentry* root = devpts_mnt->mnt_sb->s_root;
	mutex_lock(&root->d_inode->i_mutex);
	dentry* de = find_node(root, tp->index);
	// The name alone is not proof: the entry must still carry this tty's own inode before it is
	// deleted.
	if (de && de->d_inode == ino) {
		ino->i_nlink--;
		// With the lookup and creation references both held, this unhashes the name and leaves the
		// inode attached; the last dput lets go of it.
		d_delete(de);
		dput(de);   // the creation reference
	}
	if (de)
		dput(de);   // the lookup reference
	mutex_unlock(&root->d_inode->i_mutex);
	tp->driver_data = nullptr;
}

// Gives null for inodes of other filesystems, whose i_private would not be a tty. Device 5:2 is
// the multiplexer and must not get this far.
tty* devpts_inode_tty(inode* ino, int)
{
	if (MAJOR(ino->i_rdev) == 5 && MINOR(ino->i_rdev) == 2)
		panic("devpts_inode_tty: the multiplexer is not a slave node");
	if (ino->i_sb && ino->i_sb->s_magic == DEVPTS_SUPER_MAGIC)
		return static_cast<tty*>(ino->i_private);
	return nullptr;
}

static int __init devpts_fs_init()
{
	int err = register_filesystem(&devpts_fs_type);
	if (err)
		return err;
	// The index and node functions work through this internal mount, so they depend on it rather
	// than on a mount made by user space.
	devpts_mnt = kern_mount_data(&devpts_fs_type, nullptr);
	if (IS_ERR(devpts_mnt)) {
		err = PTR_ERR(devpts_mnt);
		// An error pointer is not kept, so devpts_mount returns either a real mount or null.
		devpts_mnt = nullptr;
	}
	return err;
}
fs_initcall(devpts_fs_init);

vfsmount* devpts_mount() { return devpts_mnt; }
