// The automounter filesystem: mounting with the daemon's options, the
// entries kept on each dentry, inodes, and the mount's end.
#include <zuvex/cred.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/parser.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "autofs_i.h"

namespace {

struct autofs_options {
	int pipefd = -1;
	unsigned uid, gid;
	int pgrp;
	unsigned type = AUTOFS_TYPE_INDIRECT;
	int minproto = AUTOFS_MIN_PROTO_VERSION, maxproto = AUTOFS_MAX_PROTO_VERSION;
};

// A row's constant: the number field it sets (signed or not), or the
// mount type it picks.
struct autofs_opt_arg {
	int autofs_options::*number = nullptr;
	unsigned autofs_options::*unsigned_number = nullptr;
	unsigned type = 0;
};
using autofs_row = option_row<autofs_options, autofs_opt_arg>;

int autofs_number(autofs_options& o, option_word& w, const autofs_opt_arg& a)
{
	int v;
	if (match_int(&w.args[0], &v))
		return -EINVAL;
	if (a.number)
		o.*a.number = v;
	else
		o.*a.unsigned_number = static_cast<unsigned>(v);
	return 0;
}

int autofs_type(autofs_options& o, option_word&, const autofs_opt_arg& a)
{
	o.type = a.type;
	return 0;
}

int autofs_unknown(autofs_options&, option_word&) { return -EINVAL; }

using opts = autofs_options;
constexpr autofs_row autofs_rows[] = {
	{ "fd=%u", autofs_number, { .number = &opts::pipefd } },
	{ "uid=%u", autofs_number, { .unsigned_number = &opts::uid } },
	{ "gid=%u", autofs_number, { .unsigned_number = &opts::gid } },
	{ "pgrp=%u", autofs_number, { .number = &opts::pgrp } },
	{ "minproto=%u", autofs_number, { .number = &opts::minproto } },
	{ "maxproto=%u", autofs_number, { .number = &opts::maxproto } },
	{ "indirect", autofs_type, { .type = AUTOFS_TYPE_INDIRECT } },
	{ "direct", autofs_type, { .type = AUTOFS_TYPE_DIRECT } },
	{ "offset", autofs_type, { .type = AUTOFS_TYPE_OFFSET } },
};

// 0, or -EINVAL for an unknown option, a value that is no number, or no
// descriptor.
int parse_options(char* text, autofs_options* o)
{
	if (!text)
		return -EINVAL;
	int r = options_parse(text, *o, autofs_unknown, autofs_rows);
	if (r < 0)
		return r;
	return o->pipefd < 0 ? -EINVAL : 0;
}

int autofs_show_options(void* seq, vfsmount* mnt)
{
	auto* s = static_cast<seq_stream*>(seq);
	autofs_sbi* sbi = autofs_sbi_of(mnt->mnt_sb);
	if (!sbi)
		return 0;
	inode* root = mnt->mnt_sb->s_root->d_inode;
	seq_printf(s, ",fd=%d", sbi->pipefd);
	if (root->i_uid)
		seq_printf(s, ",uid=%u", root->i_uid);
	if (root->i_gid)
		seq_printf(s, ",gid=%u", root->i_gid);
	seq_printf(s, ",pgrp=%d", sbi->oz_pgrp);
	seq_printf(s, ",timeout=%lu", autofs_timeout_seconds(sbi));
	seq_printf(s, ",minproto=%d", sbi->min_proto);
	seq_printf(s, ",maxproto=%d", sbi->max_proto);
	if (sbi->type & AUTOFS_TYPE_OFFSET)
		seq_puts(s, ",offset");
	else if (sbi->type & AUTOFS_TYPE_DIRECT)
		seq_puts(s, ",direct");
	else
		seq_puts(s, ",indirect");
	return 0;
}

const super_ops autofs_sops = {
	.statfs = simple_statfs,
	.show_options = autofs_show_options,
};

// Drops the references mkdir and symlink took for the entries, deepest
// first, so that the tree can be freed with the superblock.
void release_entry_pins(dentry* parent)
{
	list_head* next;
	for (list_head* p = parent->d_subdirs.next; p != &parent->d_subdirs; p = next) {
		next = p->next;
		dentry* d = list_entry(p, &dentry::d_child);
		if (!d->d_inode || d_unhashed(d))
			continue;
		release_entry_pins(d);
		autofs_entry_info* ino = autofs_entry_of(d);
		if (ino && ino->count > 0) {
			ino->count = 0;
			d_drop(d);
			dput(d);
		}
	}
}

// Ids of direct and offset triggers: unique per mount for the life of
// the system, never a kernel address.
u32 next_trigger_id = 1;

void free_symlink_target(autofs_entry_info* ino)
{
	kfree(ino->target);
	ino->target = nullptr;
}

} // namespace

bool autofs_oz_mode(const autofs_sbi* sbi)
{
	return sbi->catatonic || current->signal->pgrp_nr == sbi->oz_pgrp;
}

bool autofs_dentry_is_ours(const dentry* d)
{
	return d->d_inode && (d->d_op == &autofs_dentry_operations || d->d_op == &autofs_root_dentry_operations) &&
		d->d_fsdata;
}

autofs_entry_info* autofs_entry_init(autofs_entry_info* ino, autofs_sbi* sbi, unsigned mode)
{
	bool reinit = ino != nullptr;
	if (!reinit) {
		ino = kzalloc_obj<autofs_entry_info>(GFP_KERNEL);
		if (!ino)
			return nullptr;
		INIT_LIST_HEAD(&ino->active_link);
		INIT_LIST_HEAD(&ino->expiring_link);
		init_completion(&ino->expire_complete);
	}
	ino->uid = ino->gid = 0;
	ino->mode = static_cast<u16>(mode);
	ino->last_used = jiffies;
	ino->sbi = sbi;
	if (reinit && ino->free)
		ino->free(ino);
	ino->target = nullptr;
	ino->free = S_ISLNK(mode) ? free_symlink_target : nullptr;
	return ino;
}

void autofs_entry_free(autofs_entry_info* ino)
{
	if (dentry* d = ino->d) {
		d->d_fsdata = nullptr;
		ino->d = nullptr;
		if (d->d_inode && ino->count > 0) {
			dentry* parent = d->d_parent;
			if (--ino->count == 0 && parent != d) {
				if (autofs_entry_info* p = autofs_entry_of(parent))
					p->count--;
			}
			dput(d);
		}
	}
	if (ino->free)
		ino->free(ino);
	kfree(ino);
}

inode* autofs_inode_new(superblock* sb, autofs_entry_info* ino)
{
	inode* i = new_inode(sb);
	if (!i)
		return nullptr;
	i->i_mode = ino->mode;
	if (sb->s_root) {
		i->i_uid = sb->s_root->d_inode->i_uid;
		i->i_gid = sb->s_root->d_inode->i_gid;
	}
	i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(sb);
	if (S_ISDIR(ino->mode)) {
		i->i_nlink = 2;
		i->i_ops = &autofs_dir_inode_operations;
		i->i_fops = &autofs_dir_operations;
		// A directory the daemon made ahead of its mount (a browsable
		// map's key) is mounted when a walk goes on through it, as a
		// direct trigger is; the root gets its own operations.
		if (sb->s_root)
			i->i_flags |= INODE_AUTOMOUNT;
	} else if (S_ISLNK(ino->mode)) {
		i->i_size = static_cast<loff_t>(ino->size);
		i->i_ops = &autofs_symlink_inode_operations;
	}
	ino->ino = i;
	return i;
}

bool autofs_dir_is_empty(dentry* d)
{
	list_for_each(p, &d->d_subdirs) {
		dentry* c = list_entry(p, &dentry::d_child);
		if (c->d_inode && !d_unhashed(c))
			return false;
	}
	return true;
}

unsigned long autofs_timeout_from_seconds(u64 seconds)
{
	// Beyond this the jiffies would not fit: such a timeout means never.
	return seconds >= 4294968 ? 0 : static_cast<unsigned long>(seconds) * 1000;
}

namespace {

int autofs_super_fill(superblock* sb, void* data, int)
{
	autofs_sbi* sbi = kzalloc_obj<autofs_sbi>(GFP_KERNEL);
	if (!sbi)
		return -EINVAL;
	sbi->magic = AUTOFS_SBI_MAGIC;
	sbi->pipefd = -1;
	sbi->catatonic = 1;
	sbi->type = AUTOFS_TYPE_INDIRECT;
	sbi->oz_pgrp = current->signal->pgrp_nr;
	sbi->sb = sb;
	mutex_init(&sbi->wq_mutex);
	spin_lock_init(&sbi->fs_lock);
	spin_lock_init(&sbi->lookup_lock);
	INIT_LIST_HEAD(unshared_addr(sbi->active_list));
	INIT_LIST_HEAD(unshared_addr(sbi->expiring_list));
	sb->s_fs_info = sbi;
	sb->s_blocksize = 1024;
	sb->s_blocksize_bits = 10;
	sb->s_magic = AUTOFS_SUPER_MAGIC;
	sb->s_ops = &autofs_sops;
	sb->s_time_gran = 1;

	// From here on a failure leaves the rest to autofs_super_kill, which
	// the failed mount calls.
	autofs_entry_info* ri = autofs_entry_init(nullptr, sbi, S_IFDIR | 0755);
	if (!ri)
		return -EINVAL;
	inode* root = autofs_inode_new(sb, ri);
	dentry* rd = root ? d_alloc_root(root) : nullptr;
	if (!rd) {
		printk("autofs: get root dentry failed\n");
		if (root)
			iput(root);
		kfree(ri);
		return -EINVAL;
	}
	rd->d_op = &autofs_root_dentry_operations;
	rd->d_fsdata = ri;
	ri->d = rd;
	sb->s_root = rd;

	autofs_options o;
	o.uid = current_uid();
	o.gid = current_gid();
	o.pgrp = sbi->oz_pgrp;
	if (parse_options(static_cast<char*>(data), &o)) {
		printk("autofs: called with bogus options\n");
		return -EINVAL;
	}
	root->i_uid = o.uid;
	root->i_gid = o.gid;
	sbi->oz_pgrp = o.pgrp;
	sbi->type = o.type;
	sbi->min_proto = o.minproto;
	sbi->max_proto = o.maxproto;
	root->i_fops = &autofs_root_operations;
	if (o.type == AUTOFS_TYPE_INDIRECT) {
		root->i_ops = &autofs_indirect_root_inode_operations;
	} else {
		// The root itself is the trigger a walk meets.
		root->i_ops = &autofs_direct_root_inode_operations;
		root->i_flags |= INODE_AUTOMOUNT;
	}
	if (o.maxproto < AUTOFS_MIN_PROTO_VERSION || o.minproto > AUTOFS_MAX_PROTO_VERSION) {
		printk("autofs: kernel does not match daemon version daemon (%d, %d) kernel (%d, %d)\n", o.minproto,
			o.maxproto, AUTOFS_MIN_PROTO_VERSION, AUTOFS_MAX_PROTO_VERSION);
		return -EINVAL;
	}
	sbi->version = o.maxproto > AUTOFS_MAX_PROTO_VERSION ? AUTOFS_MAX_PROTO_VERSION : o.maxproto;
	sbi->sub_version = AUTOFS_PROTO_SUBVERSION;
	file* pipe = nullptr;
	int err = autofs_pipe_take(o.pipefd, &pipe);
	if (err == -EBADF) {
		printk("autofs: could not open pipe file descriptor\n");
		return -EINVAL;
	}
	if (err) {
		printk("autofs: pipe file descriptor does not contain proper ops\n");
		return -EINVAL;
	}
	sbi->pipefd = o.pipefd;
	sbi->pipe = pipe;
	sbi->catatonic = 0;
	sbi->trigger_id = next_trigger_id++;
	if (!next_trigger_id)
		next_trigger_id = 1;
	return 0;
}

int autofs_mount(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	return get_sb_nodev(type, flags, data, autofs_super_fill, mnt);
}

void autofs_super_kill(superblock* sb)
{
	autofs_sbi* sbi = autofs_sbi_of(sb);
	if (sbi) {
		autofs_catatonic_enter(sbi);
		if (sb->s_root)
			release_entry_pins(sb->s_root);
	}
	kill_anon_super(sb);
	kfree(sbi);
}

fs_type autofs_fs_type = { .fs_name = "autofs", .get_sb = autofs_mount, .kill_super = autofs_super_kill };

} // namespace

int __init autofs_register()
{
	int err = register_filesystem(&autofs_fs_type);
	if (err)
		return err;
	// The filesystem works without the control device; a daemon then
	// cannot reconnect to covered mounts.
	(void)autofs_dev_ioctl_init();
	return 0;
}
fs_initcall(autofs_register);
