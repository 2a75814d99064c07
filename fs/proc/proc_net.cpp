// /proc/net: each network namespace's private directory (never linked
// into the registry tree), shown through the "net" directory of every
// process; the files of network code are opened as streams bound to it.
#include <zuvex/net/net_namespace.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/proc.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>

namespace {

// The directory is allocated by hand instead of with proc_mkdir, so its parent never lists it;
// tasks reach it through proc_net_task_lookup and proc_net_task_readdir. If "stat" cannot be made,
// the directory is freed and net's two pointers stay untouched.
int proc_net_ns_create(net_namespace* net)
{
	auto* netd = kzalloc_obj<proc_dir_entry>(GFP_KERNEL);
	if (!netd)
		return -ENOMEM;
	netd->data = net;
	netd->nlink = 2;
	netd->name = "net";
	netd->namelen = 3;
	netd->mode = S_IFDIR | 0555;
	netd->parent = &proc_root_entry;
	atomic_set(&netd->count, 1);
	spin_lock_init(&netd->pde_lock);
	// Zeroed memory is not an empty list: the head has to point at itself before anything walks or
	// adds to it.
	INIT_LIST_HEAD(unshared_addr(netd->pde_openers));
	proc_dir_entry* stat = proc_net_mkdir(net, "stat", netd);
	if (!stat) {
		kfree(netd);
		return -EEXIST;
	}
	net->proc_net = netd;
	net->proc_net_stat = stat;
	return 0;
}

void proc_net_ns_destroy(net_namespace* net)
{
	// "stat" goes first because its parent is the directory freed next. The null pointer left
	// behind makes later task lookups and listings fail cleanly.
	remove_proc_entry("stat", net->proc_net);
	kfree(net->proc_net);
	net->proc_net = nullptr;
}

pernet_operations proc_net_ns_ops = {
	.init = proc_net_ns_create,
	.exit = proc_net_ns_destroy,
};

// Without a task or an nsproxy there is no namespace: a lookup then gives -ENOENT and a listing
// -EINVAL.
net_namespace* task_net(task_struct* task)
{
	if (!task || !task->nsproxy)
		return nullptr;
	return task->nsproxy->net_ns;
}

// The namespace of a /proc/net file: its directory's data.
net_namespace* entry_net(inode* ino)
{
	proc_dir_entry* de = PDE(ino);
	if (!de || !de->parent)
		return nullptr;
	return static_cast<net_namespace*>(de->parent->data);
}

int __init proc_net_setup()
{
	return register_pernet_subsys(&proc_net_ns_ops);
}

} // namespace

// Runs before the network core's own start-up (its files go in here).
pure_initcall(proc_net_setup);

proc_dir_entry* proc_net_fops_create(net_namespace* net, const char* name, unsigned mode, const file_ops* fops)
{
	// The entry's own data stays null, since entry_net reads the namespace from the parent
	// directory.
	return proc_create_data(name, mode, net->proc_net, fops, nullptr);
}

void proc_net_remove(net_namespace* net, const char* name) { remove_proc_entry(name, net->proc_net); }

proc_dir_entry* proc_net_mkdir(net_namespace* net, const char* name, proc_dir_entry* parent)
{
	// Storing net here lets entry_net work one level down too: a file in "stat" has "stat" as its
	// parent, whose data is again the namespace.
	proc_dir_entry* de = proc_mkdir_perm(name, 0555, parent);
	if (de)
		de->data = net;
	return de;
}

// The private record of size bytes must begin with a net_namespace pointer, as its first word is
// overwritten with net.
int seq_open_net(inode* ino, file* f, const seq_ops* ops, int size)
{
	net_namespace* net = entry_net(ino);
	if (!net)
		return -ENXIO;
	void* priv = __seq_open_private(f, ops, size);
	if (!priv)
		return -ENOMEM;
	*static_cast<net_namespace**>(priv) = net;
	return 0;
}

int single_open_net(inode* ino, file* f, int (*show)(seq_stream*, void*))
{
	net_namespace* net = entry_net(ino);
	if (!net)
		return -ENXIO;
	return single_open(f, show, net);
}

int seq_release_net(inode* ino, file* f) { return seq_release_private(ino, f); }
int single_release_net(inode* ino, file* f) { return single_release(ino, f); }

dentry* proc_net_task_lookup(task_struct* task, inode* dir, dentry* d)
{
	net_namespace* net = task_net(task);
	if (!net || !net->proc_net)
		return ERR_PTR<dentry>(-ENOENT);
	return proc_entry_lookup(net->proc_net, dir, d);
}

int proc_net_task_readdir(task_struct* task, file* f, void* buf, filldir_t filldir)
{
	net_namespace* net = task_net(task);
	if (!net || !net->proc_net)
		return -EINVAL;
	return proc_entry_readdir(net->proc_net, f, buf, filldir);
}
