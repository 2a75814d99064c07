// Control-group membership: the controller registry, hierarchies and the
// binding of controllers to them, member sets shared by the tasks that sit
// in the same groups, fork, exit and attach, release notification and
// start-up.
#include <asm/page.h>
#include <zuvex/bug.h>
#include <zuvex/fs.h>
#include <zuvex/cgroup.h>
#include <zuvex/err.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/memcontrol.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/workqueue.h>
#include "signal_internal.h"

// Tracks which control groups a task belongs to. A task points at a counted member set with one
// state per controller; tasks in the same groups share a set, found by hash, and links tie the set
// to its group in each hierarchy. Fork shares the parent's set, attach finds or builds another and
// swaps the pointer, and exit falls back to the initial set. Dropping a set's last reference
// lowers its groups' counts, and an emptied group may be queued for the release agent. Early setup
// must run before main setup, which hashes the initial set.
cgroup_subsys* const cgroup_subsys_table[CGROUP_SUBSYS_COUNT] = {
	&cpu_cgroup_subsys,
	&cpuacct_subsys,
	&mem_cgroup_subsys,
};

cgroup_member_set initial_member_set;
// Home of the controllers that are not bound to an active hierarchy. It is not on the active list
// and not in cgroup_hierarchy_count.
cgroup_hierarchy cgroup_dummy_hierarchy;
list_head cgroup_active_hierarchies = { &cgroup_active_hierarchies, &cgroup_active_hierarchies };
int cgroup_hierarchy_count;
// Taken for reading to walk the member-set lists. Run-time edits of those lists are made with
// preemption off, so an edit must not sleep between its steps.
rwlock_t cgroup_member_lock;
// Stays false until the first cgroup_collect_pids; until then tasks are not put on their set's
// task list, and fork skips that work.
bool cgroup_task_links_enabled;

mutex cgroup_tree_mutex;
spinlock_t cgroup_release_list_lock;

namespace {

constexpr unsigned MEMBER_HASH_SIZE = 128;
list_head member_hash[MEMBER_HASH_SIZE];
int member_set_count;
// Set when a controller has a fork or exit hook, so that otherwise both paths skip the walk over
// the controllers.
bool need_forkexit_callback;
list_head release_list = { &release_list, &release_list };
work release_work;

inline cgroup* dummytop() { return &cgroup_dummy_hierarchy.top_group; }

template <typename Fn> void for_each_subsys(Fn fn)
{
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		if (cgroup_subsys* ss = cgroup_subsys_table[i])
			fn(i, ss);
}

// Adding the pointers ignores their order, so different sets may share a bucket; member_set_get
// settles that by comparing the arrays.
list_head* member_hash_bucket(cgroup_state* const* states)
{
	unsigned long x = 0;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		x += reinterpret_cast<unsigned long>(states[i]);
	u32 v = static_cast<u32>(x);
	// Shifting by 25 leaves 7 bits, 0 to 127, exactly the 128 buckets. A larger table needs a
	// smaller shift, or the extra buckets stay empty.
	u32 h = ((v ^ (v >> 16)) * 0x9e370001u) >> 25;
	return &member_hash[h & (MEMBER_HASH_SIZE - 1)];
}

inline bool notify_on_release(const cgroup* c) { return c->flags & (1ul << CGRP_NOTIFY_ON_RELEASE); }
inline void set_flag(cgroup* c, unsigned bit) { c->flags |= 1ul << bit; }

void member_set_get_ref(cgroup_member_set* s) { atomic_inc(&s->refcount); }

// Unlinks and frees every link of a member set (write side held).
void free_set_links(cgroup_member_set* set)
{
	// A link sits on two lists, its set's and its group's, and must leave both before it is freed.
	while (!list_empty(&set->member_links)) {
		auto* link = list_first_entry(&set->member_links, &cgroup_member_link::set_node);
		list_del(&link->set_node);
		list_del(&link->group_node);
		kfree(link);
	}
}

void release_agent_run(work*);

} // namespace

// A pair for callers that hold the tree across calls.
void cgroup_tree_lock() __no_lock_analysis
{ mutex_lock(&cgroup_tree_mutex); }
void cgroup_tree_unlock() __no_lock_analysis
{ mutex_unlock(&cgroup_tree_mutex); }

int cgroup_member_set_total() { return member_set_count; }

cgroup_member_link* cgroup_member_link_alloc()
{
	return kzalloc_obj<cgroup_member_link>(GFP_KERNEL);
}

void cgroup_link_set_to_group(cgroup_member_link* link, cgroup_member_set* set, cgroup* cgrp)
{
	link->set = set;
	link->group = cgrp;
	list_add(&link->group_node, &cgrp->member_links);
	list_add(&link->set_node, &set->member_links);
}

// Links every hashed member set to a new hierarchy's top group, using
// links allocated beforehand (one per set).
void cgroup_link_all_sets(cgroup* top, list_head* spare_links)
{
	// Preemption stays off for the whole walk so that no set is hashed or dropped midway and the
	// number of spare links still matches.
	preempt_disable();
	for (auto& bucket : member_hash) {
		list_for_each(p, &bucket) {
			cgroup_member_set* set = list_entry(p, &cgroup_member_set::hash_link);
			BUG_ON(list_empty(spare_links));
			// Spare links are chained through group_node, the same node that ties a link to its
			// group, so it has to be unhooked before reuse.
			auto* link = list_first_entry(spare_links, &cgroup_member_link::group_node);
			list_del(&link->group_node);
			cgroup_link_set_to_group(link, set, top);
		}
	}
	preempt_enable();
}

void cgroup_free_member_links(cgroup* cgrp)
{
	preempt_disable();
	while (!list_empty(&cgrp->member_links)) {
		auto* link = list_first_entry(&cgrp->member_links, &cgroup_member_link::group_node);
		list_del(&link->group_node);
		list_del(&link->set_node);
		kfree(link);
	}
	preempt_enable();
}

void cgroup_activate_hierarchy(cgroup_hierarchy* root)
{
	list_add(&root->root_link, &cgroup_active_hierarchies);
	cgroup_hierarchy_count++;
}

void cgroup_deactivate_hierarchy(cgroup_hierarchy* root)
{
	list_del_init(&root->root_link);
	cgroup_hierarchy_count--;
}

void cgroup_group_init(cgroup* cgrp)
{
	INIT_LIST_HEAD(unshared_addr(cgrp->sibling));
	INIT_LIST_HEAD(unshared_addr(cgrp->children));
	INIT_LIST_HEAD(&cgrp->member_links);
	INIT_LIST_HEAD(unshared_addr(cgrp->release_link));
	init_rwsem(&cgrp->pids_mutex);
}

void cgroup_hierarchy_init_fields(cgroup_hierarchy* root)
{
	INIT_LIST_HEAD(&root->controllers);
	INIT_LIST_HEAD(&root->root_link);
	// Counts the top group itself, so a value above 1 means there are child groups;
	// cgroup_rebind_subsystems refuses then.
	root->group_count = 1;
	cgroup* top = &root->top_group;
	cgroup_group_init(top);
	top->root = root;
	top->top = top;
}

cgroup* task_cgroup(task_struct* task, int subsys_id)
{
	return task_subsys_state(task, subsys_id)->group;
}

// Adds up the reference counts of the group's sets instead of walking tasks: sets shared by 3 and
// 2 tasks give 5. A reference that attach holds for a moment is counted too.
int cgroup_count_tasks(const cgroup* cgrp)
{
	int count = 0;
	read_lock(&cgroup_member_lock);
	list_for_each(p, const_cast<list_head*>(&cgrp->member_links))
		count += atomic_read(&list_entry(p, &cgroup_member_link::group_node)->set->refcount);
	read_unlock(&cgroup_member_lock);
	return count;
}

namespace {

// A referenced member set whose states are old's except in cgrp's
// hierarchy, where they are cgrp's; none when it cannot be allocated.
cgroup_member_set* member_set_get(cgroup_member_set* old, cgroup* cgrp) __must_hold(cgroup_tree_mutex)
{
	cgroup_state* tmpl[CGROUP_SUBSYS_COUNT];
	cgroup_hierarchy* root = cgrp->root;
	// If the hierarchy holds just controller 2, the template is old's states 0 and 1 followed by
	// cgrp's state 2.
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		tmpl[i] = (root->controller_bits & (1ul << i)) ? cgrp->subsys[i] : old->subsys[i];

	list_head* bucket = member_hash_bucket(tmpl);
	{
		read_lock_guard guard(&cgroup_member_lock);
		list_for_each(p, bucket) {
			cgroup_member_set* s = list_entry(p, &cgroup_member_set::hash_link);
			if (!memcmp(s->subsys, tmpl, sizeof(tmpl))) {
				// A hashed set still has a holder: member_set_put drops the last reference and
				// unhashes in one stretch with preemption off.
				member_set_get_ref(s);
				return s;
			}
		}
	}

	auto* set = kzalloc_obj<cgroup_member_set>(GFP_KERNEL);
	if (!set)
		return nullptr;
	// The links are allocated up front because GFP_KERNEL may sleep, which is not allowed once
	// preemption is off below. Failure returns the links gathered so far and the set.
	list_head spare;
	INIT_LIST_HEAD(&spare);
	// One link per mounted hierarchy and one for the dummy top group.
	for (int i = 0; i <= cgroup_hierarchy_count; i++) {
		cgroup_member_link* link = cgroup_member_link_alloc();
		if (!link) {
			while (!list_empty(&spare)) {
				auto* l = list_first_entry(&spare, &cgroup_member_link::group_node);
				list_del(&l->group_node);
				kfree(l);
			}
			kfree(set);
			return nullptr;
		}
		list_add(&link->group_node, &spare);
	}
	atomic_set(&set->refcount, 1);
	INIT_LIST_HEAD(&set->hash_link);
	INIT_LIST_HEAD(&set->tasks);
	INIT_LIST_HEAD(&set->member_links);
	memcpy(set->subsys, tmpl, sizeof(tmpl));

	auto take = [&]() {
		auto* l = list_first_entry(&spare, &cgroup_member_link::group_node);
		list_del(&l->group_node);
		return l;
	};
	preempt_disable();
	// A loop, not for_each_subsys: the lock analysis follows the tree
	// mutex into a loop body but not into a lambda.
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		cgroup_subsys* ss = cgroup_subsys_table[i];
		if (!ss)
			continue;
		cgroup* g = tmpl[i]->group;
		// Counted once per controller, not per hierarchy, to match the drop per controller in
		// member_set_put.
		atomic_inc(&g->count);
		// The first controller of each hierarchy links the set there.
		if (ss->root->controllers.next == &ss->sibling)
			cgroup_link_set_to_group(take(), set, g);
	}
	// With no controller left in the dummy hierarchy, the loop above had no reason to link its top
	// group. Linking it here keeps every set reachable from there.
	if (list_empty(&cgroup_dummy_hierarchy.controllers))
		cgroup_link_set_to_group(take(), set, dummytop());
	member_set_count++;
	list_add(&set->hash_link, bucket);
	preempt_enable();
	while (!list_empty(&spare))
		kfree(take());
	return set;
}

// Drops one reference; the last one unhashes the set, frees its links and lowers the count of each
// controller's group. task_exit marks an emptied group releasable, which attach does itself for
// the group a task leaves.
void member_set_put(cgroup_member_set* set, bool task_exit)
{
	{
		preempt_guard guard;
		if (!atomic_dec_and_test(&set->refcount))
			return;
		list_del(&set->hash_link);
		member_set_count--;
		free_set_links(set);
	}
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (!set->subsys[i])
			continue;
		cgroup* g = set->subsys[i]->group;
		if (atomic_dec_and_test(&g->count) && notify_on_release(g)) {
			if (task_exit)
				set_flag(g, CGRP_RELEASABLE);
			cgroup_check_release(g);
		}
	}
	kfree(set);
}

} // namespace

// --- fork and exit ------------------------------------------------------

void cgroup_task_fork(task_struct* child)
{
	// Reading the parent's pointer and taking the reference must not be split, or an attach in
	// between could drop the set.
	preempt_disable();
	child->cgroups = current->cgroups;
	member_set_get_ref(child->cgroups);
	preempt_enable();
	// An empty cg_list is the mark for a task that is not on a set's list; later code tests it
	// before adding or removing.
	INIT_LIST_HEAD(&child->cg_list);
}

void cgroup_run_fork_hooks(task_struct* child)
{
	if (!need_forkexit_callback)
		return;
	for_each_subsys([&](int, cgroup_subsys* ss) {
		if (ss->fork)
			ss->fork(ss, child);
	});
}

void cgroup_task_post_fork(task_struct* child)
{
	if (!cgroup_task_links_enabled)
		return;
	preempt_disable();
	// cgroup_enable_task_links may already have linked the child, and a second add would corrupt
	// the list.
	if (list_empty(&child->cg_list))
		list_add(&child->cg_list, &child->cgroups->tasks);
	preempt_enable();
}

// The task is moved to the initial set before the exit hooks run, so that
// a controller that follows the task's membership (the scheduler's queue
// of a "cpu" group) takes it out of a group that may be freed once the
// old set is dropped.
void cgroup_task_exit(task_struct* task, int run_hooks)
{
	if (!list_empty(&task->cg_list)) {
		preempt_guard g;
		if (!list_empty(&task->cg_list))
			list_del_init(&task->cg_list);
	}
	// A task still in the initial groups is charged there either way.
	if (task == current && task->cgroups != &initial_member_set)
		cpuacct_settle_current();
	cgroup_member_set* old;
	{
		preempt_guard g;
		old = task->cgroups;
		// No reference is taken here: the initial set is static and holds one from early setup.
		task->cgroups = &initial_member_set;
	}
	if (run_hooks && need_forkexit_callback)
		for_each_subsys([&](int, cgroup_subsys* ss) {
			if (ss->exit)
				ss->exit(ss, task);
		});
	if (old)
		member_set_put(old, true);
}

void cgroup_enable_task_links()
{
	preempt_disable();
	if (!cgroup_task_links_enabled) {
		// Raised before the walk, so that a fork finishing later links its own child in
		// cgroup_task_post_fork.
		cgroup_task_links_enabled = true;
		read_lock(&tasklist_lock);
		signal_impl::for_each_process([](task_struct* g) {
			signal_impl::for_each_thread(g, [](task_struct* t) {
				// An exiting task may already be past the unlinking in cgroup_task_exit, and
				// nothing would take it off the list again.
				if (!(t->flags & PF_EXITING) && list_empty(&t->cg_list))
					list_add(&t->cg_list, &t->cgroups->tasks);
			});
		});
		read_unlock(&tasklist_lock);
	}
	preempt_enable();
}

// Fills at most max entries, in list order and unsorted, and returns how many were written.
// Linking is switched on first, since the walk depends on the sets' task lists.
int cgroup_collect_pids(cgroup* cgrp, int* pids, int max)
{
	cgroup_enable_task_links();
	int n = 0;
	read_lock(&cgroup_member_lock);
	list_for_each(l, &cgrp->member_links) {
		cgroup_member_set* set = list_entry(l, &cgroup_member_link::group_node)->set;
		list_for_each(t, &set->tasks) {
			if (n >= max)
				break;
			task_struct* task = list_entry(t, &task_struct::cg_list);
			int nr = pid_vnr(task->pids[PIDTYPE_PID].pid);
			// A number of 0 means the task is not visible in the reader's pid namespace; it is
			// left out.
			if (nr > 0)
				pids[n++] = nr;
		}
	}
	read_unlock(&cgroup_member_lock);
	return n;
}

// --- attach -------------------------------------------------------------

int cgroup_attach_task(cgroup* cgrp, task_struct* task)
{
	cgroup_hierarchy* root = cgrp->root;
	BUG_ON(list_empty(&root->controllers));
	// Controllers of one hierarchy share its groups, so the first one is enough to find the task's
	// present group. An empty controller list would leave nothing to ask, hence the check above.
	int id = list_first_entry(&root->controllers, &cgroup_subsys::sibling)->subsys_id;
	cgroup* old_cgrp = task_cgroup(task, id);
	if (cgrp == old_cgrp)
		return 0;
	// Every controller is asked before the task is moved, so a refusal leaves its membership
	// unchanged.
	list_for_each(p, &root->controllers) {
		cgroup_subsys* ss = list_entry(p, &cgroup_subsys::sibling);
		if (ss->can_attach)
			if (int err = ss->can_attach(ss, cgrp, task))
				return err;
	}
	cgroup_member_set* old;
	{
		preempt_guard g;
		// This extra reference keeps the old set in memory while member_set_get allocates and may
		// sleep. The task's own reference is dropped only at the end.
		old = task->cgroups;
		member_set_get_ref(old);
	}
	cgroup_member_set* set = member_set_get(old, cgrp);
	member_set_put(old, false);
	if (!set)
		return -ENOMEM;
	{
		preempt_guard guard;
		// An exiting task may already have been returned to the initial set; giving it a new one
		// now would leave a reference that exit no longer drops.
		if (task->flags & PF_EXITING) {
			guard.unlock();
			member_set_put(set, false);
			return -ESRCH;
		}
		// The set read above is still the task's: only attach changes it
		// for a live task, and attach runs under the tree mutex.  A task
		// moving itself has its time so far charged where it was spent.
		if (task == current)
			cpuacct_settle_current();
		// The reference from member_set_get passes to the task, so the count is not raised again.
		task->cgroups = set;
	}
	{
		preempt_guard g;
		if (!list_empty(&task->cg_list))
			list_move(&task->cg_list, &set->tasks);
	}
	list_for_each(p, &root->controllers) {
		cgroup_subsys* ss = list_entry(p, &cgroup_subsys::sibling);
		if (ss->attach)
			ss->attach(ss, cgrp, old_cgrp, task);
	}
	// Marked before the last put below, which queues a release only for a group with this flag.
	set_flag(old_cgrp, CGRP_RELEASABLE);
	// Readers under RCU may still be using the old set through the task; the put after this can
	// free it.
	synchronize_rcu();
	member_set_put(old, false);
	return 0;
}

// --- binding controllers ------------------------------------------------

int cgroup_rebind_subsystems(cgroup_hierarchy* root, unsigned long wanted)
{
	// With controllers 0 and 1 bound and 1 and 2 wanted, added holds bit 2 and removed holds bit
	// 0. The checks for the added ones come before the first change, so an error leaves the
	// bindings as they were.
	unsigned long added = wanted & ~root->bound_bits;
	unsigned long removed = root->bound_bits & ~wanted;
	cgroup* top = &root->top_group;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		unsigned long bit = 1ul << i;
		if (!(added & bit))
			continue;
		cgroup_subsys* ss = cgroup_subsys_table[i];
		if (!ss)
			return -EINVAL;
		if (ss->root != &cgroup_dummy_hierarchy)
			return -EBUSY;
	}
	// Only the top group's state is moved below, so a hierarchy with child groups cannot change
	// its controllers.
	if (root->group_count > 1)
		return -EBUSY;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {   // a loop for the lock analysis, as above
		cgroup_subsys* ss = cgroup_subsys_table[i];
		if (!ss)
			continue;
		unsigned long bit = 1ul << i;
		if (added & bit) {
			mutex_guard guard(&ss->hierarchy_mutex);
			BUG_ON(!dummytop()->subsys[i]);
			// The state object itself changes hands. Member sets point at the state, not at the
			// group, so tasks follow the move without being touched.
			top->subsys[i] = dummytop()->subsys[i];
			top->subsys[i]->group = top;
			// In id order: the files and views list them so.
			list_move_tail(&ss->sibling, &root->controllers);
			ss->root = root;
			if (ss->bind)
				ss->bind(ss, top);
			// A controller's top state is held by one top group at a time; the null here marks it
			// as bound elsewhere.
			dummytop()->subsys[i] = nullptr;
		} else if (removed & bit) {
			mutex_guard guard(&ss->hierarchy_mutex);
			if (ss->bind)
				ss->bind(ss, dummytop());
			dummytop()->subsys[i] = top->subsys[i];
			dummytop()->subsys[i]->group = dummytop();
			top->subsys[i] = nullptr;
			ss->root = &cgroup_dummy_hierarchy;
			list_move(&ss->sibling, &cgroup_dummy_hierarchy.controllers);
		}
	}
	root->controller_bits = root->bound_bits = wanted;
	synchronize_rcu();
	return 0;
}

// --- paths and release ----------------------------------------------------

int cgroup_path_build(const cgroup* cgrp, char* buf, int buflen)
{
	if (!cgrp->dir || cgrp == dummytop()) {
		if (buflen < 2)
			return -ENAMETOOLONG;
		strcpy(buf, "/");
		return 0;
	}
	// Built backwards from the end of the buffer, then moved to the front. For b inside a with
	// buflen 16, the terminator goes to 15, b to 14, a slash to 13, a to 12 and a slash to 11; the
	// last step moves 5 bytes.
	char* start = buf + buflen;
	*--start = '\0';
	for (;;) {
		const char* name = reinterpret_cast<const char*>(cgrp->dir->d_name.name);
		int len = static_cast<int>(cgrp->dir->d_name.len);
		if (!cgrp->parent) {
			// The top group's directory is "/": nothing more to add
			// unless nothing was added yet.
			if (*start != '/') {
				if (start - buf < 1)
					return -ENAMETOOLONG;
				*--start = '/';
			}
			break;
		}
		if ((start -= len) < buf)
			return -ENAMETOOLONG;
		memcpy(start, name, len);
		if (--start < buf)
			return -ENAMETOOLONG;
		*start = '/';
		cgrp = cgrp->parent;
		if (!cgrp->parent)
			break;
	}
	memmove(buf, start, buf + buflen - start);
	return 0;
}

void cgroup_check_release(cgroup* cgrp)
{
	if (!(cgrp->flags & (1ul << CGRP_RELEASABLE)) || !notify_on_release(cgrp))
		return;
	// From a reference drop, without the tree mutex: a notification only
	// (the agent's removal of a group that gained a child meanwhile fails).
	if (atomic_read(&cgrp->count) || !list_empty(unguarded_read(&cgrp->children)))
		return;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		cgroup_state* css = cgrp->subsys[i];
		// A count of 1 is the state's resting value; anything above it is a user that still holds
		// the group.
		if (css && (cgrp->root->bound_bits & (1ul << i)) && atomic_read(&css->refcnt) > 1)
			return;
	}
	bool queue = false;
	spin_lock(&cgroup_release_list_lock);
	// A non-empty release_link means the group is already queued, and adding it twice would
	// corrupt the list.
	if (!cgroup_is_removed(cgrp) && list_empty(&cgrp->release_link)) {
		list_add(&cgrp->release_link, &release_list);
		queue = true;
	}
	spin_unlock(&cgroup_release_list_lock);
	if (queue)
		(void)schedule_work(&release_work);
}

void cgroup_state_put(cgroup_state* css)
{
	cgroup* cgrp = css->group;
	// The test is for 1, not 0: going from 3 to 2 does nothing, while 2 to 1 means the last
	// outside user has gone.
	if (atomic_dec_return(&css->refcnt) == 1 && notify_on_release(cgrp)) {
		set_flag(cgrp, CGRP_RELEASABLE);
		cgroup_check_release(cgrp);
	}
}

namespace {

void release_agent_run(work*)
{
	mutex_guard tree(&cgroup_tree_mutex);
	for (;;) {
		cgroup* cgrp;
		{
			spin_guard guard(&cgroup_release_list_lock);
			if (list_empty(&release_list))
				break;
			cgrp = list_first_entry(&release_list, &cgroup::release_link);
			// Reinitialised, not just deleted, so that the group can be queued again later.
			list_del_init(&cgrp->release_link);
		}
		char* pathbuf = kmalloc_array<char>(PAGE_SIZE, GFP_KERNEL);
		char* agent = pathbuf ? kstrdup(cgrp->root->release_agent_path, GFP_KERNEL) : nullptr;
		if (pathbuf && agent && *agent && !cgroup_path_build(cgrp, pathbuf, PAGE_SIZE)) {
			// Both strings are copies made under the tree mutex, so they remain valid when it is
			// dropped for the helper, even if the group goes away.
			char* argv[] = { agent, pathbuf, nullptr };
			char* envp[] = { const_cast<char*>("HOME=/"),
				const_cast<char*>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"), nullptr };
			// The helper may need the tree (its first act is often a
			// write to a control file).
			tree.unlock();
			(void)call_usermodehelper(agent, argv, envp, UMH_WAIT_EXEC);
			tree.lock();
		}
		kfree(agent);
		kfree(pathbuf);
	}
}

void subsys_setup(cgroup_subsys* ss)
{
	printk(KERN_INFO "Initializing cgroup subsys %s\n", ss->name);
	list_add(unshared_addr(ss->sibling), &cgroup_dummy_hierarchy.controllers);   // at boot, alone
	ss->root = &cgroup_dummy_hierarchy;
	cgroup_state* css = ss->create(ss, dummytop());
	if (IS_ERR(css))
		panic("cgroup: subsys %s failed to create its top state\n", ss->name);
	css->group = dummytop();
	atomic_set(&css->refcnt, 1);
	css->flags = CSS_ROOT;
	dummytop()->subsys[ss->subsys_id] = css;
	// The initial set shares the top state, so init_task and the tasks forked from it have a state
	// for this controller.
	initial_member_set.subsys[ss->subsys_id] = css;
	need_forkexit_callback |= ss->fork || ss->exit;
	mutex_init(&ss->hierarchy_mutex);
	ss->active = 1;
}

// Cuts the list at its commas in place, so "a,b" is compared first as a and then as b. A name that
// matches no controller is ignored without a message.
int cgroup_disable_option(char* str)
{
	for (char* tok = str; tok && *tok;) {
		char* comma = strchr(tok, ',');
		if (comma)
			*comma = 0;
		for_each_subsys([&](int, cgroup_subsys* ss) {
			if (!strcmp(tok, ss->name)) {
				ss->disabled = 1;
				printk(KERN_INFO "Disabling %s control group subsystem\n", ss->name);
			}
		});
		tok = comma ? comma + 1 : nullptr;
	}
	return 1;
}

} // namespace

__setup("cgroup_disable=", cgroup_disable_option);

void cgroup_early_setup()
{
	mutex_init(&cgroup_tree_mutex);
	// Stands for init_task, which is pointed at this set below; forked tasks add their own.
	atomic_set(&initial_member_set.refcount, 1);
	INIT_LIST_HEAD(&initial_member_set.hash_link);
	INIT_LIST_HEAD(&initial_member_set.tasks);
	INIT_LIST_HEAD(&initial_member_set.member_links);
	cgroup_hierarchy_init_fields(&cgroup_dummy_hierarchy);
	init_task.cgroups = &initial_member_set;
	INIT_LIST_HEAD(&init_task.cg_list);
	static cgroup_member_link initial_link;
	cgroup_link_set_to_group(&initial_link, &initial_member_set, dummytop());
	for (auto& b : member_hash)
		INIT_LIST_HEAD(&b);
	INIT_WORK(&release_work, release_agent_run);
	for_each_subsys([](int i, cgroup_subsys* ss) {
		if (!ss->name || strlen(ss->name) > 32 || !ss->create || !ss->destroy)
			panic("cgroup: subsys %d is malformed\n", i);
		// States and bits are indexed by table position in some places and by subsys_id in others,
		// so the two must agree.
		if (ss->subsys_id != i) {
			printk(KERN_ERR "cgroup: Subsys %s id == %d\n", ss->name, ss->subsys_id);
			panic("cgroup: wrong subsys id\n");
		}
		if (ss->early_init)
			subsys_setup(ss);
	});
}

int cgroup_main_setup()
{
	for_each_subsys([](int, cgroup_subsys* ss) {
		if (!ss->early_init)
			subsys_setup(ss);
	});
	// The bucket depends on every state pointer, and the loop above has just filled in the late
	// ones. Hashed earlier, the set would sit in a bucket where lookups no longer search for it.
	list_add(&initial_member_set.hash_link, member_hash_bucket(initial_member_set.subsys));
	member_set_count++;
	return cgroup_fs_register();
}
