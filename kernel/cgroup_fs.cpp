// The "cgroup" filesystem: a mount is a hierarchy with the controllers
// named in its options, each directory a group (mkdir creates one, rmdir
// removes an empty one), each group's control files the core's "tasks",
// "notify_on_release" and "release_agent" and those of the bound
// controllers; /proc/cgroups and /proc/<pid>/cgroup report them.
#include <asm/page.h>
#include <zuvex/backing-dev.h>
#include <zuvex/bug.h>
#include <zuvex/cgroup.h>
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/sort.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/workqueue.h>

namespace {

// Implements the cgroup filesystem on top of the core's group tree. Mount options select or create
// a hierarchy, which its superblock holds and cgroup_kill_sb frees; mkdir and rmdir then add and
// take away groups, tying each to its directory through d_fsdata. Opening a control file finds its
// cgroup_control_file through that same field, and reads and writes go to whichever handler the
// entry fills in. Tree changes are made under the tree mutex, with the hierarchy mutexes of the
// bound subsystems added around edits to a sibling list. A removed group outlives its rmdir: its
// dentry's release destroys the states, and a work item frees the memory and drops the superblock
// reference taken at mkdir.
constexpr unsigned long CGROUP_SUPER_MAGIC = 0x27e0eb;
constexpr int CGROUP_FILE_TASKS = 2, CGROUP_FILE_NOTIFY_ON_RELEASE = 3, CGROUP_FILE_RELEASE_AGENT = 4;
// Counts the final NUL, so parse_options copies at most 4095 characters of a path into its zeroed
// buffer.
constexpr int RELEASE_AGENT_MAX = 4096;

// Result of parse_options. release_agent is a heap buffer or null, and the caller frees it whether
// or not parsing succeeded, since an error in a later option leaves it allocated.
struct cgroup_mount_options {
	// One bit per index in cgroup_subsys_table: the subsystem at index 3 is bit value 8.
	unsigned long subsys_bits;
	unsigned long flags;
	char* release_agent;
};

// What seqfile_show needs to find its handler. Allocated in cgroup_file_open, then owned by the
// seq stream as owner_data until seqfile_release frees it.
struct cgroup_file_seq_state {
	cgroup_control_file* cft;
	cgroup* cgrp;
};

// Shared by the inodes cgroup_new_inode makes. Their contents come from handlers and not from
// storage, so there is nothing to read ahead or write back.
backing_dev_info cgroup_backing_dev_info = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK,
};

extern const inode_operations cgroup_dir_iops;
extern const file_ops cgroup_file_ops;
extern const dentry_ops cgroup_dops;
extern const super_ops cgroup_sops;
extern cgroup_control_file core_files[];
extern cgroup_control_file release_agent_file;

// d_fsdata has two meanings: a directory's dentry holds its cgroup, a control file's dentry its
// cgroup_control_file. The casts check nothing, so each accessor must be used on the right kind of
// dentry.
inline cgroup* dentry_cgroup(dentry* d) { return static_cast<cgroup*>(d->d_fsdata); }
inline cgroup_control_file* dentry_cft(dentry* d) { return static_cast<cgroup_control_file*>(d->d_fsdata); }
// A control file doesn't store its group; the group is that of the directory it lies in.
inline cgroup* file_cgroup(file* f) { return dentry_cgroup(f->f_path.dentry->d_parent); }
inline cgroup_hierarchy* sb_root(superblock* sb) { return static_cast<cgroup_hierarchy*>(sb->s_fs_info); }

// Visits the whole list with no way to stop early, so callbacks that can fail keep an error flag
// outside and do nothing once it is set.
template <typename Fn> void for_each_bound(cgroup_hierarchy* root, Fn fn)
{
	list_for_each(p, &root->controllers)
		fn(list_entry(p, &cgroup_subsys::sibling));
}

// Every bound subsystem's hierarchy mutex, taken and let go in the loop
// above (beyond the lock analysis).
void hierarchy_lock(cgroup_subsys* ss) __no_lock_analysis { mutex_lock(&ss->hierarchy_mutex); }
void hierarchy_unlock(cgroup_subsys* ss) __no_lock_analysis { mutex_unlock(&ss->hierarchy_mutex); }

// Takes the tree mutex when the group is still alive.
bool lock_live_group(cgroup* cgrp) __try_acquires(true, cgroup_tree_mutex)
{
	cgroup_tree_lock();
	// rmdir sets the removed flag under this mutex, so the answer holds for as long as the caller
	// keeps the lock. On false the mutex has already been released.
	if (cgroup_is_removed(cgrp)) {
		cgroup_tree_unlock();
		return false;
	}
	return true;
}

// --- mount options --------------------------------------------------------

int parse_options(char* data, cgroup_mount_options* opts)
{
	*opts = {};
	// A mount without options means every enabled subsystem. The default is a local array and not
	// a literal because the parser writes into the string it walks.
	char all[] = "all";
	if (!data)
		data = all;
	char* p = data;
	for (;;) {
		// Each option is cut off by overwriting its comma with a NUL, and the comma is put back
		// before moving on.
		char* comma = strchr(p, ',');
		if (comma)
			*comma = 0;
		// An empty option is refused, so "a,,b", a trailing comma and an empty string all give
		// -EINVAL.
		if (!*p)
			return -EINVAL;
		if (!strcmp(p, "all")) {
			opts->subsys_bits = 0;
			for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
				if (cgroup_subsys* ss = cgroup_subsys_table[i]; ss && !ss->disabled)
					opts->subsys_bits |= 1ul << i;
		} else if (!strcmp(p, "noprefix")) {
			opts->flags |= ROOT_NOPREFIX;
		} else if (!strncmp(p, "release_agent=", 14)) {
			// The path may be given once; a second one would also leak the first buffer.
			if (opts->release_agent)
				return -EINVAL;
			opts->release_agent = kzalloc_array<char>(RELEASE_AGENT_MAX, GFP_KERNEL);
			if (!opts->release_agent)
				return -ENOMEM;
			// 14 is the length of "release_agent=". The buffer is zeroed and its last byte is left
			// alone, so the copy stays terminated even when a longer path is cut.
			strncpy(opts->release_agent, p + 14, RELEASE_AGENT_MAX - 1);
		} else {
			int i;
			for (i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
				cgroup_subsys* ss = cgroup_subsys_table[i];
				if (ss && !strcmp(p, ss->name)) {
					// The name of a disabled subsystem is accepted but sets no bit, while an
					// unknown name runs the loop to its end and gives -ENOENT.
					if (!ss->disabled)
						opts->subsys_bits |= 1ul << i;
					break;
				}
			}
			if (i == CGROUP_SUBSYS_COUNT)
				return -ENOENT;
		}
		if (!comma)
			break;
		*comma = ',';
		p = comma + 1;
	}
	// A hierarchy needs at least one controller: "noprefix" alone, or only disabled names, ends
	// here with -EINVAL.
	return opts->subsys_bits ? 0 : -EINVAL;
}

// --- nodes ----------------------------------------------------------------

inode* cgroup_new_inode(unsigned mode, superblock* sb)
{
	inode* ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = mode;
	ino->i_uid = current_fsuid();
	ino->i_gid = current_fsgid();
	ino->i_atime = ino->i_mtime = ino->i_ctime = current_fs_time(sb);
	ino->i_mapping->backing_dev = &cgroup_backing_dev_info;
	return ino;
}

// A new directory's inode is left locked for the caller's population.
int make_file_node(dentry* d, unsigned mode, superblock* sb) __no_lock_analysis
{
	// Turns a negative dentry into a directory or a control file. The caller sets d_fsdata
	// afterwards, once this has succeeded.
	if (!d)
		return -ENOENT;
	// Reached, for example, when two subsystems offer a file of the same name in a hierarchy
	// mounted with noprefix.
	if (d->d_inode)
		return -EEXIST;
	inode* ino = cgroup_new_inode(mode, sb);
	if (!ino)
		return -ENOMEM;
	if (S_ISDIR(mode)) {
		ino->i_ops = &cgroup_dir_iops;
		ino->i_fops = &simple_dir_operations;
		// A directory has a second link for its own "." entry, and its ".." adds one to the
		// parent; cgroup_rmdir takes both back.
		ino->i_nlink++;
		d->d_parent->d_inode->i_nlink++;
		mutex_lock(&ino->i_mutex);
	} else if (S_ISREG(mode)) {
		ino->i_size = 0;
		ino->i_fops = &cgroup_file_ops;
	}
	d->d_op = &cgroup_dops;
	d_instantiate(d, ino);
	// No storage could bring the node back, so this extra reference keeps the dentry in memory
	// until simple_unlink drops it.
	dget(d);     // the pin
	return 0;
}

// Creates one control file in the group's directory. The entry itself is not copied: d_fsdata
// points at cft, which must therefore outlive the dentry.
int add_file(cgroup* cgrp, cgroup_subsys* ss, cgroup_control_file* cft)
{
	dentry* dir = cgrp->dir;
	char name[64 + 32 + 2];
	// A subsystem's file is prefixed with its name, so "shares" of "cpu" becomes "cpu.shares".
	// Core files pass a null ss and stay bare, as do all files under noprefix.
	if (ss && !(cgrp->root->flags & ROOT_NOPREFIX))
		snprintf(name, sizeof(name), "%s.%s", ss->name, cft->name);
	else
		strlcpy(name, cft->name, sizeof(name));
	dentry* d = lookup_one_len(name, dir, static_cast<int>(strlen(name)));
	if (IS_ERR(d))
		return PTR_ERR(d);
	int err = make_file_node(d, S_IFREG | 0644, dir->d_sb);
	if (!err)
		d->d_fsdata = cft;
	// Drops only the lookup's reference. On success the pin from make_file_node keeps the dentry;
	// on failure nothing else holds it for us.
	dput(d);
	return err;
}

// Removes every control file of a group's directory.
void clear_directory(dentry* dir)
{
	for (list_head* p = dir->d_subdirs.next; p != &dir->d_subdirs;) {
		dentry* d = list_entry(p, &dentry::d_child);
		p = p->next;
		// Negative and already unhashed entries are not live files and are stepped over.
		if (!d->d_inode || d_unhashed(d))
			continue;
		// Only control files may be left here; a child directory stops the kernel.
		BUG_ON(S_ISDIR(d->d_inode->i_mode));
		// Keeps the dentry valid through d_delete and simple_unlink, the latter giving up the pin
		// from make_file_node.
		dget(d);
		d_delete(d);
		(void)simple_unlink(dir->d_inode, d);
		dput(d);
		// The walk resumes at the first entry: this one is gone.
		p = dir->d_subdirs.next;
	}
}

// Rebuilds the directory from empty, which lets a remount swap one set of controller files for
// another. Callers hold the directory's inode mutex and the tree mutex.
int populate_dir(cgroup* cgrp)
{
	clear_directory(cgrp->dir);
	// The count is written out, so a new entry in core_files appears only if this 2 is raised as
	// well.
	if (int err = cgroup_add_control_files(cgrp, nullptr, core_files, 2))
		return err;
	// The agent path belongs to the whole hierarchy, so only the top group shows the file.
	if (!cgrp->parent)
		if (int err = add_file(cgrp, nullptr, &release_agent_file))
			return err;
	int err = 0;
	// After the first failing hook the remaining subsystems are skipped, and files already made
	// stay in place.
	for_each_bound(cgrp->root, [&](cgroup_subsys* ss) {
		if (!err && ss->populate)
			err = ss->populate(ss, cgrp);
	});
	return err;
}

// --- superblocks --------------------------------------------------------

int test_super(superblock* sb, void* data)
{
	// Two mounts share a hierarchy only if both the controller set and the flags are equal. The
	// release agent is not compared.
	auto* mine = static_cast<cgroup_hierarchy*>(data);
	cgroup_hierarchy* theirs = sb_root(sb);
	return theirs->controller_bits == mine->controller_bits && theirs->flags == mine->flags;
}

int set_super(superblock* sb, void* data)
{
	// Once s_fs_info is set, the superblock owns the hierarchy and cgroup_kill_sb frees it, so
	// later failures in cgroup_get_sb must not free root themselves.
	if (int err = set_anon_super(sb, nullptr))
		return err;
	auto* root = static_cast<cgroup_hierarchy*>(data);
	sb->s_fs_info = root;
	root->sb = sb;
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = CGROUP_SUPER_MAGIC;
	sb->s_ops = &cgroup_sops;
	sb->s_time_gran = 1;
	return 0;
}

// Builds a candidate hierarchy first and lets sget compare it with the mounted ones. A match
// discards the candidate; otherwise the new superblock gets a root directory, its controllers and
// its control files.
int cgroup_get_sb(fs_type* type, unsigned flags, const char*, void* data, vfsmount* mnt)
{
	cgroup_mount_options opts;
	int err = parse_options(static_cast<char*>(data), &opts);
	if (err) {
		kfree(opts.release_agent);
		return err;
	}
	auto* root = kzalloc_obj<cgroup_hierarchy>(GFP_KERNEL);
	if (!root) {
		kfree(opts.release_agent);
		return -ENOMEM;
	}
	cgroup_hierarchy_init_fields(root);
	root->controller_bits = opts.subsys_bits;
	root->flags = opts.flags;
	if (opts.release_agent)
		strlcpy(root->release_agent_path, opts.release_agent, sizeof(root->release_agent_path));
	kfree(opts.release_agent);

	superblock* sb = sget(type, test_super, set_super, root);
	if (IS_ERR(sb)) {
		kfree(root);
		return PTR_ERR(sb);
	}
	// sget returned somebody else's superblock. The candidate goes away with its
	// release_agent_path, so an agent named in this mount's options has no effect.
	if (sb_root(sb) != root) {
		// The same controllers and flags: the existing hierarchy again.
		kfree(root);
		return simple_set_mnt(mnt, sb);
	}
	sb->s_flags = flags;
	inode* ino = cgroup_new_inode(S_IFDIR | 0755, sb);
	if (ino) {
		ino->i_ops = &cgroup_dir_iops;
		ino->i_fops = &simple_dir_operations;
		ino->i_nlink++;
		sb->s_root = d_alloc_root(ino);
		if (!sb->s_root)
			iput(ino);
	}
	if (!sb->s_root) {
		err = -ENOMEM;
		goto drop;
	}
	{
		cgroup* top = &root->top_group;
		// The inode mutex comes before the tree mutex, as in cgroup_remount; reversing the two in
		// one place could deadlock.
		mutex_lock(&ino->i_mutex);
		cgroup_tree_lock();
		list_head links;
		INIT_LIST_HEAD(&links);
		// The top group needs a link to every existing member set. Allocating them before the
		// rebind means that running out of memory is noticed while no subsystem has moved yet.
		for (int i = 0; i < cgroup_member_set_total(); i++) {
			cgroup_member_link* l = cgroup_member_link_alloc();
			if (!l) {
				err = -ENOMEM;
				break;
			}
			list_add(&l->group_node, &links);
		}
		// The requested bits stay in the hierarchy while it is set up:
		// they are its identity, which a mount of the same controllers
		// running meanwhile compares and then waits for this one on.
		if (!err)
			err = cgroup_rebind_subsystems(root, opts.subsys_bits);
		if (!err) {
			cgroup_activate_hierarchy(root);
			sb->s_root->d_fsdata = top;
			top->dir = sb->s_root;
			cgroup_link_all_sets(top, &links);
		}
		// Frees the links cgroup_link_all_sets left on the list, or all of them when an earlier
		// step failed.
		while (!list_empty(&links)) {
			auto* l = list_first_entry(&links, &cgroup_member_link::group_node);
			list_del(&l->group_node);
			kfree(l);
		}
		if (!err)
			(void)populate_dir(top);
		cgroup_tree_unlock();
		mutex_unlock(&ino->i_mutex);
		if (err)
			goto drop;
	}
	sb->s_flags |= MF_ACTIVE;
	return simple_set_mnt(mnt, sb);
// The superblock already owns root here, so shutting it down through cgroup_kill_sb also releases
// the hierarchy.
drop:
	sb->s_umount--;
	deactivate_super(sb);
	return err;
}

void cgroup_kill_sb(superblock* sb)
{
	cgroup_hierarchy* root = sb_root(sb);
	if (root) {
		cgroup_tree_lock();
		// The count includes the top group, so 1 means that no other group is left. Each child
		// holds an active reference on the superblock, which keeps this from running before they
		// are gone.
		BUG_ON(root->group_count != 1);
		BUG_ON(!list_empty(&root->top_group.children));
		// Asking for no controllers at all unbinds the ones this hierarchy still has.
		int err = cgroup_rebind_subsystems(root, 0);
		BUG_ON(err);
		cgroup_free_member_links(&root->top_group);
		// A mount that failed before cgroup_activate_hierarchy also ends up here, with root_link
		// still unlinked.
		if (!list_empty(&root->root_link))
			cgroup_deactivate_hierarchy(root);
		cgroup_tree_unlock();
	}
	kill_litter_super(sb);
	// Must follow kill_litter_super: the root dentry's d_fsdata points at top_group, which lies
	// inside root, and cgroup_dentry_release reads it.
	kfree(root);
}

// Changes the controllers and the agent of a mounted hierarchy. The flags are fixed at mount, so
// the options must repeat noprefix if it was given then.
int cgroup_remount(superblock* sb, unsigned*, char* data)
{
	cgroup_hierarchy* root = sb_root(sb);
	cgroup* top = &root->top_group;
	mutex_lock(&top->dir->d_inode->i_mutex);
	cgroup_tree_lock();
	cgroup_mount_options opts;
	int err = parse_options(data, &opts);
	if (!err && opts.flags != root->flags)
		err = -EINVAL;
	else if (!err) {
		err = cgroup_rebind_subsystems(root, opts.subsys_bits);
		if (!err)
			(void)populate_dir(top);
		// The agent changes even when the controllers could not.
		if (opts.release_agent)
			strlcpy(root->release_agent_path, opts.release_agent, sizeof(root->release_agent_path));
	}
	kfree(opts.release_agent);
	cgroup_tree_unlock();
	mutex_unlock(&top->dir->d_inode->i_mutex);
	return err;
}

int cgroup_show_options(void* seq, vfsmount* mnt)
{
	auto* m = static_cast<seq_stream*>(seq);
	cgroup_hierarchy* root = sb_root(mnt->mnt_sb);
	// Each item brings its own leading comma, because the text continues an option list that has
	// already begun.
	for_each_bound(root, [&](cgroup_subsys* ss) { seq_printf(m, ",%s", ss->name); });
	if (root->flags & ROOT_NOPREFIX)
		seq_puts(m, ",noprefix");
	if (root->release_agent_path[0])
		seq_printf(m, ",release_agent=%s", root->release_agent_path);
	return 0;
}

const super_ops cgroup_sops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.sb_remount = cgroup_remount,
	.show_options = cgroup_show_options,
};

fs_type cgroup_fs_type = { .fs_name = "cgroup", .get_sb = cgroup_get_sb, .kill_super = cgroup_kill_sb };

// --- directories ------------------------------------------------------------

// Each bound subsystem's hierarchy mutex is taken and let go in a loop, and
// the new directory's inode comes locked from make_file_node.
int cgroup_dir_create(inode* dir, dentry* d, int mode) __no_lock_analysis
{
	// Creates the group in stages, states first, then the tree, then the directory, and a failure
	// undoes the finished stages in reverse.
	cgroup* parent = dentry_cgroup(d->d_parent);
	cgroup_hierarchy* root = parent->root;
	superblock* sb = root->sb;
	auto* cgrp = kzalloc_obj<cgroup>(GFP_KERNEL);
	if (!cgrp)
		return -ENOMEM;
	// The group keeps the superblock active until it is freed.
	atomic_inc(&sb->s_active);
	cgroup_tree_lock();
	cgroup_group_init(cgrp);
	cgrp->parent = parent;
	cgrp->root = root;
	cgrp->top = parent->top;
	// Notification is inherited once, at creation; later changes in the parent do not reach
	// existing children.
	if (parent->flags & (1ul << CGRP_NOTIFY_ON_RELEASE))
		cgrp->flags |= 1ul << CGRP_NOTIFY_ON_RELEASE;

	int err = 0;
	for_each_bound(root, [&](cgroup_subsys* ss) {
		// After one create has failed the others are not called. Their subsys slots stay null from
		// the zeroed allocation, which is how undo_states knows what to destroy.
		if (err)
			return;
		cgroup_state* css = ss->create(ss, cgrp);
		if (IS_ERR(css)) {
			err = PTR_ERR(css);
			return;
		}
		css->group = cgrp;
		// The count of 1 is the idle value that clear_states looks for at removal.
		atomic_set(&css->refcnt, 1);
		css->flags = 0;
		cgrp->subsys[ss->subsys_id] = css;
	});
	auto undo_states = [&]() {
		for_each_bound(root, [&](cgroup_subsys* ss) {
			if (cgrp->subsys[ss->subsys_id])
				ss->destroy(ss, cgrp);
		});
	};
	if (err) {
		undo_states();
		cgroup_tree_unlock();
		deactivate_super(sb);
		kfree(cgrp);
		return err;
	}
	// The children list changes only with the tree mutex and all bound hierarchy mutexes held, so
	// a subsystem holding just its own can walk the list.
	for_each_bound(root, hierarchy_lock);
	list_add(&cgrp->sibling, &parent->children);
	for_each_bound(root, hierarchy_unlock);
	root->group_count++;

	err = make_file_node(d, static_cast<unsigned>(mode) | S_IFDIR, sb);
	if (err) {
		for_each_bound(root, hierarchy_lock);
		list_del(&cgrp->sibling);
		for_each_bound(root, hierarchy_unlock);
		root->group_count--;
		undo_states();
		cgroup_tree_unlock();
		deactivate_super(sb);
		kfree(cgrp);
		return err;
	}
	// Set before populate_dir, which reaches the directory through cgrp->dir, and before the locks
	// are released and others can look the group up.
	d->d_fsdata = cgrp;
	cgrp->dir = d;
	(void)dir;
	// A failing populate hook leaves a partly filled directory.
	(void)populate_dir(cgrp);
	cgroup_tree_unlock();
	mutex_unlock(&d->d_inode->i_mutex);
	return 0;
}

// Takes a dying group off the pending release list. Being absent from the list is fine.
void remove_release_link(cgroup* cgrp)
{
	spin_guard guard(&cgroup_release_list_lock);
	if (!list_empty(&cgrp->release_link))
		list_del_init(&cgrp->release_link);
}

// Every bound state must be idle (count 1): it is then marked removed.
bool clear_states(cgroup* cgrp)
{
	// All or nothing, in two passes. With counts 1, 2, 1 the first pass sets the first to 0 and
	// fails on the second; the second pass then restores the first to 1, and the result is false.
	irq_save_guard guard;
	bool ok = true;
	for_each_bound(cgrp->root, [&](cgroup_subsys* ss) {
		cgroup_state* css = cgrp->subsys[ss->subsys_id];
		if (ok && atomic_cmpxchg(&css->refcnt, 1, 0) != 1)
			ok = false;
	});
	for_each_bound(cgrp->root, [&](cgroup_subsys* ss) {
		cgroup_state* css = cgrp->subsys[ss->subsys_id];
		if (!ok) {
			if (atomic_read(&css->refcnt) == 0)
				atomic_set(&css->refcnt, 1);
		} else {
			css->flags |= CSS_REMOVED;
		}
	});
	return ok;
}

// The bound subsystems' hierarchy mutexes are taken and let go in loops.
int cgroup_rmdir(inode* dir, dentry* d) __no_lock_analysis
{
	// Removes a group that has no tasks, no children and no busy state. Its memory stays until the
	// dentry is released.
	cgroup* cgrp = dentry_cgroup(d);
	cgroup_tree_lock();
	if (atomic_read(&cgrp->count) || !list_empty(&cgrp->children)) {
		cgroup_tree_unlock();
		return -EBUSY;
	}
	// The pre_destroy hooks run without the tree mutex. Tasks or child groups may arrive
	// meanwhile, which is why the same checks are repeated below.
	cgroup_tree_unlock();
	for_each_bound(cgrp->root, [&](cgroup_subsys* ss) {
		if (ss->pre_destroy)
			ss->pre_destroy(ss, cgrp);
	});
	cgroup_tree_lock();
	// clear_states comes last because its success already marks the states removed. A refusal here
	// leaves a living group whose pre_destroy has run, so that hook must not make the group
	// unusable.
	if (atomic_read(&cgrp->count) || !list_empty(&cgrp->children) || !clear_states(cgrp)) {
		cgroup_tree_unlock();
		return -EBUSY;
	}
	cgrp->flags |= 1ul << CGRP_REMOVED;
	remove_release_link(cgrp);
	cgroup* parent = cgrp->parent;
	for_each_bound(cgrp->root, hierarchy_lock);
	list_del_init(&cgrp->sibling);
	for_each_bound(cgrp->root, hierarchy_unlock);
	clear_directory(d);
	// The directory's own pin and links; the caller turns it negative.
	if (d->d_inode->i_nlink)
		d->d_inode->i_nlink--;
	(void)simple_unlink(dir, d);
	if (dir->i_nlink)
		dir->i_nlink--;
	// Losing a child may have left the parent empty, so it is marked and checked for its own
	// release notification.
	parent->flags |= 1ul << CGRP_RELEASABLE;
	cgroup_check_release(parent);
	cgroup_tree_unlock();
	return 0;
}

// The group's last step runs from the shared work queue: dropping its
// superblock reference may shut the superblock down, which must not
// happen inside the dentry code that released the directory.
void group_free_work(work* w)
{
	auto* fw = container_of(w, &cgroup::free_work);
	// Read before kfree, since the group is the only way to the superblock here. The reference is
	// dropped last because root may be freed along with it.
	superblock* sb = fw->root->sb;
	synchronize_rcu();
	kfree(fw);
	deactivate_super(sb);
}

void cgroup_dentry_release(dentry* d, inode* ino)
{
	// Only a removed group's directory needs work. Control files skip this branch, so
	// clear_directory can drop them while its caller holds the tree mutex; the top group has no
	// parent and is freed with its hierarchy.
	if (S_ISDIR(ino->i_mode) && d->d_fsdata && dentry_cgroup(d)->parent) {
		cgroup* cgrp = dentry_cgroup(d);
		BUG_ON(!cgroup_is_removed(cgrp));
		// Waits for RCU readers that may still be using the states before the subsystems destroy
		// them.
		synchronize_rcu();
		cgroup_tree_lock();
		for_each_bound(cgrp->root, [&](cgroup_subsys* ss) { ss->destroy(ss, cgrp); });
		cgrp->root->group_count--;
		cgroup_tree_unlock();
		kfree(cgrp->tasks_pids);
		cgrp->tasks_pids = nullptr;
		INIT_WORK(&cgrp->free_work, group_free_work);
		(void)schedule_work(&cgrp->free_work);
	}
	iput(ino);
}

int cgroup_rename(inode* old_dir, dentry* old, inode* new_dir, dentry* new_dentry)
{
	// A rename may change only the last name of a group: control files keep theirs, an existing
	// target is refused, and moving to another parent gives -EIO.
	if (!S_ISDIR(old->d_inode->i_mode))
		return -ENOTDIR;
	if (new_dentry->d_inode)
		return -EEXIST;
	if (old->d_parent != new_dentry->d_parent)
		return -EIO;
	return simple_rename(old_dir, old, new_dir, new_dentry);
}

const inode_operations cgroup_dir_iops = {
	.lookup = simple_lookup,
	.mkdir = cgroup_dir_create,
	.rmdir = cgroup_rmdir,
	.rename = cgroup_rename,
};

const dentry_ops cgroup_dops = {
	.d_iput = cgroup_dentry_release,
};

// --- control files ----------------------------------------------------------

int seqfile_show(seq_stream* m, void*)
{
	auto* st = static_cast<cgroup_file_seq_state*>(m->owner_data);
	cgroup_control_file* cft = st->cft;
	if (cft->read_map) {
		// Adapts a map handler to text: each pair passed to fill becomes a line such as "hits 42".
		cgroup_map_writer cb = {
			.fill = [](cgroup_map_writer* w, const char* key, u64 value) {
				return seq_printf(static_cast<seq_stream*>(w->state), "%s %llu\n", key,
					static_cast<unsigned long long>(value));
			},
			.state = m,
		};
		return cft->read_map(st->cgrp, cft, &cb);
	}
	return cft->read_seq_string(st->cgrp, cft, m);
}

int seqfile_release(inode* ino, file* f)
{
	auto* m = static_cast<seq_stream*>(f->private_data);
	// Must come before single_release, which frees the stream that holds this pointer.
	kfree(m->owner_data);
	return single_release(ino, f);
}

// Replaces cgroup_file_ops on an open file whose entry has read_map or read_seq_string. Writes are
// forwarded so that such a file, release_agent for one, stays writable.
const file_ops cgroup_seqfile_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = [](file* f, user_ptr<const char> buf, size_t n, loff_t* pos) -> ssize_t {
		return cgroup_file_ops.write(f, buf, n, pos);
	},
	.release = seqfile_release,
};

int cgroup_file_open(inode* ino, file* f)
{
	if (int err = generic_file_open(ino, f))
		return err;
	cgroup_control_file* cft = dentry_cft(f->f_path.dentry);
	if (cft->read_map || cft->read_seq_string) {
		auto* st = kzalloc_obj<cgroup_file_seq_state>(GFP_KERNEL);
		if (!st)
			return -ENOMEM;
		st->cft = cft;
		st->cgrp = file_cgroup(f);
		f->f_op = &cgroup_seqfile_ops;
		int err = single_open(f, seqfile_show, st);
		// On failure no stream took over st, so it is freed here.
		if (err)
			kfree(st);
		return err;
	}
	return cft->open ? cft->open(ino, f) : 0;
}

// Serves a short text across several reads. For "42\n" a read of 100 bytes returns 3 and moves the
// position to 3; the next finds nothing left and returns 0, the end of file.
ssize_t read_from_buffer(user_ptr<char> to, size_t count, loff_t* ppos, const char* from, size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if (static_cast<size_t>(pos) >= available || !count)
		return 0;
	size_t n = available - static_cast<size_t>(pos);
	if (n > count)
		n = count;
	if (copy_to_user(to, from + pos, n))
		return -EFAULT;
	*ppos = pos + static_cast<loff_t>(n);
	return static_cast<ssize_t>(n);
}

ssize_t cgroup_file_read_number(file* f, user_ptr<char> buf, size_t n, loff_t* ppos)
{
	cgroup_control_file* cft = dentry_cft(f->f_path.dentry);
	cgroup* cgrp = file_cgroup(f);
	if (cgroup_is_removed(cgrp))
		return -ENODEV;
	// A raw read handler gets the user buffer and the position itself and takes precedence over
	// the number handlers.
	if (cft->read)
		return cft->read(cgrp, cft, f, buf, n, ppos);
	char tmp[64];
	int len;
	if (cft->read_u64)
		len = snprintf(tmp, sizeof(tmp), "%llu\n", static_cast<unsigned long long>(cft->read_u64(cgrp, cft)));
	else if (cft->read_s64)
		len = snprintf(tmp, sizeof(tmp), "%lld\n", static_cast<long long>(cft->read_s64(cgrp, cft)));
	else
		return -EINVAL;
	// The number is fetched and formatted anew on each call, and only the part from *ppos on is
	// copied out.
	return read_from_buffer(buf, n, ppos, tmp, static_cast<size_t>(len));
}

// Parses a whole number (0x.. hexadecimal, 0.. octal, else decimal).
int parse_number(char* text, bool is_signed, u64* out)
{
	char* s = strstrip(text);
	char* end;
	if (is_signed)
		*out = static_cast<u64>(simple_strtoll(s, &end, 0));
	else
		*out = simple_strtoull(s, &end, 0);
	// Fails if no digit was read or if anything follows the number: " 12\n" is stripped and gives
	// 12, while "12x" and an empty text give -EINVAL.
	if (end == s || *end)
		return -EINVAL;
	return 0;
}

// Uses the first handler the entry has, in the order write, number, string, trigger. Except for
// write, a handler returns 0 or an error, and success reports all n bytes as consumed.
ssize_t cgroup_file_write(file* f, user_ptr<const char> ubuf, size_t n, loff_t* ppos)
{
	cgroup_control_file* cft = dentry_cft(f->f_path.dentry);
	cgroup* cgrp = file_cgroup(f);
	if (cgroup_is_removed(cgrp))
		return -ENODEV;
	int ret;
	if (cft->write)
		return cft->write(cgrp, cft, f, ubuf, n, ppos);
	if (cft->write_u64 || cft->write_s64) {
		char buf[64];
		if (!n)
			return -EINVAL;
		// Leaves room for the NUL, so at most 63 bytes are accepted.
		if (n >= sizeof(buf))
			return -E2BIG;
		if (copy_from_user(buf, ubuf, n))
			return -EFAULT;
		buf[n] = 0;
		u64 v;
		// write_u64 wins if both are set; the text is parsed as signed only when write_s64 is the
		// sole number handler.
		if ((ret = parse_number(buf, !cft->write_u64, &v)))
			return ret;
		ret = cft->write_u64 ? cft->write_u64(cgrp, cft, v) : cft->write_s64(cgrp, cft, static_cast<s64>(v));
	} else if (cft->write_string) {
		size_t limit = cft->max_write_len ? static_cast<size_t>(cft->max_write_len) : 63;
		// The limit itself is already too long: 62 bytes pass by default, and 4094 for
		// release_agent with its max_write_len of 4095.
		if (n >= limit)
			return -E2BIG;
		char local[64];
		char* buf = local;
		// Up to 63 bytes plus the NUL fit the stack buffer; longer text goes to the heap and is
		// freed below once the handler has returned.
		if (n >= sizeof(local)) {
			buf = kmalloc_array<char>(n + 1, GFP_KERNEL);
			if (!buf)
				return -ENOMEM;
		}
		if (copy_from_user(buf, ubuf, n)) {
			ret = -EFAULT;
		} else {
			buf[n] = 0;
			ret = cft->write_string(cgrp, cft, strstrip(buf));
		}
		if (buf != local)
			kfree(buf);
	} else if (cft->trigger) {
		// The written bytes are ignored; the write itself is the event.
		ret = cft->trigger(cgrp, static_cast<unsigned>(cft->private_value));
	} else {
		return -EINVAL;
	}
	return ret ? ret : static_cast<ssize_t>(n);
}

int cgroup_file_release(inode* ino, file* f)
{
	cgroup_control_file* cft = dentry_cft(f->f_path.dentry);
	return cft->release ? cft->release(ino, f) : 0;
}

const file_ops cgroup_file_ops = {
	.llseek = generic_file_llseek,
	.read = cgroup_file_read_number,
	.write = cgroup_file_write,
	.open = cgroup_file_open,
	.release = cgroup_file_release,
};

// --- the core files -----------------------------------------------------------

int pid_cmp(const void* a, const void* b)
{
	// Compares instead of subtracting, which could overflow.
	int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
	return x < y ? -1 : x > y;
}

int tasks_open(inode*, file* f)
{
	// Write-only opens take no snapshot and no use count; tasks_release makes the same test, so
	// the two stay balanced.
	if (!(f->f_mode & FMODE_READ))
		return 0;
	cgroup* cgrp = file_cgroup(f);
	// The group can change between counting and collecting, so the array's capacity is passed
	// along and the number actually collected is what counts.
	int max = cgroup_count_tasks(cgrp);
	int* pids = nullptr;
	if (max > 0) {
		pids = kmalloc_array<int>(static_cast<unsigned>(max), GFP_KERNEL);
		if (!pids)
			return -ENOMEM;
	}
	int n = max > 0 ? cgroup_collect_pids(cgrp, pids, max) : 0;
	// tasks_read finds its place by binary search and needs ascending pids.
	sort(pids, static_cast<size_t>(n), sizeof(int), pid_cmp, nullptr);
	down_write(&cgrp->pids_mutex);
	// A group has one snapshot, shared by its readers: each new open replaces it for those already
	// reading. pids_use_count tells tasks_release when the last one has gone.
	kfree(cgrp->tasks_pids);
	cgrp->tasks_pids = pids;
	cgrp->pids_length = n;
	cgrp->pids_use_count++;
	up_write(&cgrp->pids_mutex);
	return 0;
}

// The position names the next pid to print (pid << 4) and how much of its
// line was already given (the low 4 bits; a line is at most 12 bytes), so
// a re-opened snapshot does not disturb a reader and no pid is printed
// twice.
ssize_t tasks_read(cgroup* cgrp, cgroup_control_file*, file*, user_ptr<char> ubuf, size_t n, loff_t* ppos)
{
	char line[16];
	size_t done = 0;
	if (*ppos < 0)
		return -EINVAL;
	loff_t want = *ppos >> 4;
	size_t skip = static_cast<size_t>(*ppos & 15);
	// Keeps an open or a release from freeing the array during the copy, while several readers may
	// proceed together.
	rwsem_read_guard guard(&cgrp->pids_mutex);
	int lo = 0, hi = cgrp->pids_length;
	// Finds the first pid not below the wanted one, so reading goes on even if that pid is missing
	// from a newer snapshot.
	while (lo < hi) {
		int mid = (lo + hi) / 2;
		if (cgrp->tasks_pids[mid] < want)
			lo = mid + 1;
		else
			hi = mid;
	}
	for (int i = lo; i < cgrp->pids_length && done < n; i++) {
		int pid = cgrp->tasks_pids[i];
		size_t len = static_cast<size_t>(snprintf(line, sizeof(line), "%d\n", pid));
		// The wanted pid has gone, so the bytes already given belonged to another line and this
		// one starts from its beginning.
		if (pid != want)
			skip = 0;
		size_t take = len - skip;
		if (take > n - done)
			take = n - done;
		if (copy_to_user(ubuf + done, line + skip, take))
			return done ? static_cast<ssize_t>(done) : -EFAULT;
		done += take;
		// The user buffer ended inside a line. For pid 123 and n = 2, "12" is copied and the
		// position becomes 123 * 16 + 2 = 1970; the next read continues with "3\n" and stores 124
		// * 16 = 1984.
		if (skip + take < len) {
			*ppos = (static_cast<loff_t>(pid) << 4) | static_cast<loff_t>(skip + take);
			break;
		}
		*ppos = static_cast<loff_t>(pid + 1) << 4;
		skip = 0;
	}
	return static_cast<ssize_t>(done);
}

int tasks_release(inode*, file* f)
{
	if (!(f->f_mode & FMODE_READ))
		return 0;
	cgroup* cgrp = file_cgroup(f);
	down_write(&cgrp->pids_mutex);
	if (!--cgrp->pids_use_count) {
		kfree(cgrp->tasks_pids);
		cgrp->tasks_pids = nullptr;
		cgrp->pids_length = 0;
	}
	up_write(&cgrp->pids_mutex);
	return 0;
}

int tasks_write(cgroup* cgrp, cgroup_control_file*, u64 value)
{
	// Checked before the cast to int, which would otherwise turn a large value into some other
	// pid.
	if (value > 0x7fffffff)
		return -ESRCH;
	int pid = static_cast<int>(value);
	if (!lock_live_group(cgrp))
		return -ENODEV;
	// Writing 0 moves the writer itself. The task_ref holds the task until the function returns.
	task_ref task = pid ? find_get_task_by_vpid(pid) : task_ref_get(current);
	if (!task || (task->flags & PF_EXITING)) {
		cgroup_tree_unlock();
		return -ESRCH;
	}
	const cred* mine = current_cred();
	const cred* theirs = task->cred;
	// A caller whose effective uid is not 0 may move another task only if that uid equals the
	// task's real or saved uid. Moving oneself skips the test.
	if (pid && mine->euid && mine->euid != theirs->uid && mine->euid != theirs->suid) {
		cgroup_tree_unlock();
		return -EACCES;
	}
	int err = cgroup_attach_task(cgrp, task.get());
	cgroup_tree_unlock();
	return err;
}

u64 notify_read(cgroup* cgrp, cgroup_control_file*)
{
	return (cgrp->flags >> CGRP_NOTIFY_ON_RELEASE) & 1;
}

int notify_write(cgroup* cgrp, cgroup_control_file*, u64 value)
{
	// Any write, whether 0 or not, also clears the releasable mark.
	cgrp->flags &= ~(1ul << CGRP_RELEASABLE);
	if (value)
		cgrp->flags |= 1ul << CGRP_NOTIFY_ON_RELEASE;
	else
		cgrp->flags &= ~(1ul << CGRP_NOTIFY_ON_RELEASE);
	return 0;
}

int release_agent_show(cgroup* cgrp, cgroup_control_file*, seq_stream* m)
{
	// The tree mutex keeps the path from changing while it is printed, since release_agent_write
	// and remount replace it under the same lock.
	if (!lock_live_group(cgrp))
		return -ENODEV;
	seq_puts(m, cgrp->root->release_agent_path);
	seq_putc(m, '\n');
	cgroup_tree_unlock();
	return 0;
}

int release_agent_write(cgroup* cgrp, cgroup_control_file*, const char* text)
{
	if (!lock_live_group(cgrp))
		return -ENODEV;
	strlcpy(cgrp->root->release_agent_path, text, sizeof(cgrp->root->release_agent_path));
	cgroup_tree_unlock();
	return 0;
}

cgroup_control_file core_files[] = {
	{ .name = "tasks", .private_value = CGROUP_FILE_TASKS, .open = tasks_open, .read = tasks_read,
	  .write_u64 = tasks_write, .release = tasks_release },
	{ .name = "notify_on_release", .private_value = CGROUP_FILE_NOTIFY_ON_RELEASE, .read_u64 = notify_read,
	  .write_u64 = notify_write },
};

cgroup_control_file release_agent_file = {
	.name = "release_agent",
	.private_value = CGROUP_FILE_RELEASE_AGENT,
	.max_write_len = RELEASE_AGENT_MAX - 1,
	.read_seq_string = release_agent_show,
	.write_string = release_agent_write,
};

// --- /proc ----------------------------------------------------------------

int cgroups_proc_show(seq_stream* m, void*)
{
	// One line per registered subsystem, disabled ones included. The hierarchy column is the
	// controller bit mask, so subsystems 0 and 2 mounted together both show 5, and one in the
	// dummy hierarchy shows 0.
	seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
	cgroup_tree_lock();
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		cgroup_subsys* ss = cgroup_subsys_table[i];
		if (!ss)
			continue;
		cgroup_hierarchy* root = ss->root;
		seq_printf(m, "%s\t%lu\t%d\t%d\n", ss->name,
			root == &cgroup_dummy_hierarchy ? 0ul : root->controller_bits, root->group_count, !ss->disabled);
	}
	cgroup_tree_unlock();
	return 0;
}

const file_ops proc_cgroupstats_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = [](inode*, file* f) { return single_open(f, cgroups_proc_show, nullptr); },
	.release = single_release,
};

int pid_cgroup_show(seq_stream* m, void*)
{
	auto* ino = static_cast<inode*>(m->owner_data);
	pid* p = PROC_I(ino)->task_pid;
	// The inode remembers a pid, not a task, so the task may have exited since the open; that
	// gives -ESRCH. The reference is held until the output is done.
	task_struct* task = p ? pid_task_get_ref(p, PIDTYPE_PID) : nullptr;
	if (!task)
		return -ESRCH;
	int err = proc_pid_cgroup_show(m, task);
	put_task_struct(task);
	return err;
}

} // namespace

// Adds count entries in order and stops at the first failure, leaving the files already added. The
// entries must stay valid as long as the files exist.
int cgroup_add_control_files(cgroup* cgrp, cgroup_subsys* ss, cgroup_control_file* files, int count)
{
	for (int i = 0; i < count; i++)
		if (int err = add_file(cgrp, ss, &files[i]))
			return err;
	return 0;
}

// Prints one line per active hierarchy: bit mask, controller names, and the path of the task's
// group. With subsystems 0 and 2 bound, it starts with "5:" and ends with the path.
int proc_pid_cgroup_show(seq_stream* m, task_struct* task)
{
	char* buf = kmalloc_array<char>(PAGE_SIZE, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	int err = 0;
	cgroup_tree_lock();
	list_for_each(l, &cgroup_active_hierarchies) {
		cgroup_hierarchy* root = list_entry(l, &cgroup_hierarchy::root_link);
		seq_printf(m, "%lu:", root->controller_bits);
		bool first = true;
		int id = -1;
		for_each_bound(root, [&](cgroup_subsys* ss) {
			seq_printf(m, "%s%s", first ? "" : ",", ss->name);
			// The controllers of a hierarchy share one tree of groups, so the id of the first is
			// enough to look up the task's group.
			if (first)
				id = ss->subsys_id;
			first = false;
		});
		seq_putc(m, ':');
		err = cgroup_path_build(task_cgroup(task, id), buf, PAGE_SIZE);
		// A path that cannot be built ends the listing, and the error is returned after the lock
		// and buffer are released.
		if (err)
			break;
		seq_puts(m, buf);
		seq_putc(m, '\n');
	}
	cgroup_tree_unlock();
	kfree(buf);
	return err;
}

const file_ops proc_cgroup_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = [](inode* ino, file* f) { return single_open(f, pid_cgroup_show, ino); },
	.release = single_release,
};

int cgroup_fs_register()
{
	// Comes before registration because a mount could follow at once, and its inodes point at this
	// structure. If registration fails, it is torn down again.
	if (int err = bdi_init(&cgroup_backing_dev_info))
		return err;
	if (int err = register_filesystem(&cgroup_fs_type)) {
		bdi_destroy(&cgroup_backing_dev_info);
		return err;
	}
	(void)proc_create("cgroups", 0, nullptr, &proc_cgroupstats_ops);
	// The result of creating /proc/cgroups is ignored, so the filesystem stays registered without
	// that report.
	return 0;
}
