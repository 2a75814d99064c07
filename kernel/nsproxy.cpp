// Namespace sets: the shared record naming a task's namespaces.  Only the
// mount namespace can be replaced here; new host-name, IPC and pid
// namespaces are refused.
#include <zuvex/capability.h>
#include <zuvex/err.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mount.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/rcupdate.h>
#include <zuvex/slab.h>

// Creates, shares and releases the counted sets that tasks point to through task->nsproxy. A fork
// without namespace flags shares the parent's set, while fork or unshare with such flags builds a
// copy through nsproxy_create. A set owns a reference on its mount namespace, dropped in
// nsproxy_free when the last user is gone. The static initial set is the template for a task that
// has none.
nsproxy init_nsproxy = { { 1 }, nullptr, nullptr, nullptr, &init_pid_ns, nullptr };

namespace {

kmem_cache* nsproxy_cachep;
constexpr unsigned long NEW_NS_FLAGS = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET;
constexpr unsigned long UNSHARE_NS_FLAGS = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWNET;

void nsproxy_put(nsproxy* n)
{
	if (n && atomic_dec_and_test(&n->count)) {
		// Readers may have fetched the pointer under RCU, so the memory has to outlive them. This
		// can sleep, so callers must not be in atomic context.
		synchronize_rcu();
		nsproxy_free(n);
	}
}

int nsproxy_init_cache()
{
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), 0, SLAB_PANIC_IF_FAILED, nullptr);
	return 0;
}

} // namespace

core_initcall(nsproxy_init_cache);

nsproxy* nsproxy_create(unsigned long flags, task_struct* task, fs_struct* fs)
{
	// The cache is made by an initcall; earlier callers get -ENOMEM.
	if (!nsproxy_cachep)
		return ERR_PTR<nsproxy>(-ENOMEM);
	auto* n = kmem_cache_alloc_obj<nsproxy>(nsproxy_cachep, GFP_KERNEL);
	if (!n)
		return ERR_PTR<nsproxy>(-ENOMEM);
	*n = task->nsproxy ? *task->nsproxy : init_nsproxy;
	// The structure copy also brought the old set's count, which must not carry over.
	atomic_set(&n->count, 1);
	// The initial set names the mount tree once it exists.
	if (!n->mnt_ns)
		n->mnt_ns = current_mount_ns();
	int err = 0;
	if (flags & CLONE_NEWNS) {
		mount_namespace* m = mount_namespace_copy(flags, n->mnt_ns, fs);
		if (IS_ERR(m))
			err = static_cast<int>(PTR_ERR(m));
		else
			n->mnt_ns = m;
	} else if (n->mnt_ns) {
		mount_namespace_get(n->mnt_ns);
	}
	if (err) {
		// No mount reference is held yet at this point, so the record alone is freed; the later
		// failure path has to put the mount namespace as well.
		kmem_cache_free(nsproxy_cachep, n);
		return ERR_PTR<nsproxy>(err);
	}
	if (flags & (CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID))
		err = -EINVAL;
	n->pid_ns = task_active_pid_ns(task);
	if (!err) {
		net_namespace* net = net_ns_for_clone(flags, n->net_ns);
		if (IS_ERR(net))
			err = static_cast<int>(PTR_ERR(net));
		else
			n->net_ns = net;
	}
	if (err) {
		if (n->mnt_ns)
			mount_namespace_put(n->mnt_ns);
		kmem_cache_free(nsproxy_cachep, n);
		return ERR_PTR<nsproxy>(err);
	}
	return n;
}

int nsproxy_copy_for_fork(unsigned long flags, task_struct* child)
{
	nsproxy* old = child->nsproxy;
	if (!old)
		return 0;
	// This is the child's own reference. When a new set is built, it keeps the old one alive
	// meanwhile and is dropped at the end, on failure too, where child->nsproxy still names the
	// old set.
	atomic_inc(&old->count);
	if (!(flags & NEW_NS_FLAGS))
		return 0;
	int err = 0;
	if (!capable(CAP_SYS_ADMIN)) {
		err = -EPERM;
	} else if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM)) {
		err = -EINVAL;
	} else {
		nsproxy* n = nsproxy_create(flags, child, nullptr);
		if (IS_ERR(n))
			err = static_cast<int>(PTR_ERR(n));
		else
			child->nsproxy = n;
	}
	nsproxy_put(old);
	return err;
}

// With none of the flags set it returns 0 and leaves *out untouched, so the caller must initialise
// it.
int nsproxy_unshare(unsigned long flags, nsproxy** out, fs_struct* fs)
{
	if (!(flags & UNSHARE_NS_FLAGS))
		return 0;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	nsproxy* n = nsproxy_create(flags, current, fs);
	if (IS_ERR(n))
		return static_cast<int>(PTR_ERR(n));
	*out = n;
	return 0;
}

// Takes over the caller's reference on n without adding one. The pointer is switched before the
// old set is released, so new readers cannot find a set about to be freed.
void task_set_nsproxy(task_struct* task, nsproxy* n)
{
	nsproxy* old = task->nsproxy;
	task->nsproxy = n;
	if (old != &init_nsproxy)
		nsproxy_put(old);
	else if (old)
		atomic_dec(&old->count);
}

void task_drop_nsproxy(task_struct* task)
{
	task_set_nsproxy(task, nullptr);
}

void nsproxy_free(nsproxy* n)
{
	if (n->mnt_ns)
		mount_namespace_put(n->mnt_ns);
	// The initial set is static and did not come from the cache.
	if (n != &init_nsproxy)
		kmem_cache_free(nsproxy_cachep, n);
}
