// Symbolic links between kobject directories; they resolve to relative
// paths built from the tree at the time of the lookup.
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/workqueue.h>
#include "sysfs.h"

// Creates and removes links between kobject directories, builds the path a link resolves to, and
// defers callbacks to a work queue. Creation takes a reference on the target's entry, stores it in
// a new link entry and adds that to the parent in a transaction; the link then owns the reference,
// so a failed add puts only the link. sysfs_link_path later starts from that stored target. A null
// kobject stands for the sysfs root.
int sysfs_link_create(kobject* k, kobject* target, const char* name, bool warn)
{
	sysfs_dir_entry* parent = k ? k->sd : &sysfs_root_entry;
	if (!parent)
		return -EFAULT;
	preempt_disable();
	sysfs_dir_entry* target_sd = target->sd ? sysfs_get(target->sd) : nullptr;
	preempt_enable();
	if (!target_sd)
		return -ENOENT;
	sysfs_dir_entry* sd = sysfs_entry_new(name, static_cast<u16>(S_IFLNK | 0777), SYSFS_KOBJ_LINK);
	if (!sd) {
		sysfs_put(target_sd);
		return -ENOMEM;
	}
	sd->s.link.target = target_sd;
	sysfs_tx tx;
	sysfs_tx_begin(&tx, parent);
	int err = warn ? sysfs_tx_add_warn(&tx, sd) : sysfs_tx_add(&tx, sd);
	sysfs_tx_end(&tx);
	if (err)
		sysfs_put(sd);
	return err;
}

int sysfs_create_link(kobject* k, kobject* target, const char* name)
{
	return sysfs_link_create(k, target, name, true);
}

int sysfs_create_link_quiet(kobject* k, kobject* target, const char* name)
{
	return sysfs_link_create(k, target, name, false);
}

void sysfs_remove_link(kobject* k, const char* name)
{
	sysfs_dir_entry* parent = k ? k->sd : &sysfs_root_entry;
	(void)sysfs_remove_named_child(parent, name);
}

namespace {

// True when base is a proper ancestor of sd.
bool is_ancestor(sysfs_dir_entry* base, sysfs_dir_entry* sd)
{
	// The walk starts at the parent, so an entry is not its own ancestor; a link in b to b itself
	// therefore climbs once and gives ../b.
	for (sd = sd->parent; sd; sd = sd->parent)
		if (sd == base)
			return true;
	return false;
}

} // namespace

// Climbs from the link's directory until it is an ancestor of the target, then names the way down:
// a link in /a/b to /a/c/d gives ../c/d. buf must hold 4096 bytes, terminator included.
int sysfs_link_path(sysfs_dir_entry* link, char* buf)
{
	mutex_lock(&sysfs_tree_mutex);
	sysfs_dir_entry* target = link->s.link.target;
	sysfs_dir_entry* base = link->parent;
	char* s = buf;
	int err = 0;
	while (base->parent && !is_ancestor(base, target)) {
		if (s - buf + 3 > 4096) {
			err = -ENAMETOOLONG;
			goto out;
		}
		memcpy(s, "../", 3);
		s += 3;
		base = base->parent;
	}
	{
		size_t len = 0;
		for (sysfs_dir_entry* sd = target; sd != base && sd->parent; sd = sd->parent)
			len += strlen(sd->name) + 1;
		// A target that is the root itself adds no names.
		if (len < 2) {
			err = -EINVAL;
			goto out;
		}
		// One slash too many was counted: c and d sum to 4, leaving 3. Filling runs backwards, d
		// at 2, the slash at 1, c at 0.
		len--;
		if (static_cast<size_t>(s - buf) + len + 1 > 4096) {
			err = -ENAMETOOLONG;
			goto out;
		}
		s[len] = 0;
		for (sysfs_dir_entry* sd = target; sd != base && sd->parent; sd = sd->parent) {
			size_t n = strlen(sd->name);
			len -= n;
			memcpy(s + len, sd->name, n);
			if (len)
				s[--len] = '/';
		}
	}
out:
	mutex_unlock(&sysfs_tree_mutex);
	return err;
}

// Deferred owner callbacks: an attribute's own callback cannot remove its
// entry (removal waits for that callback to leave).
namespace {

struct sysfs_callback_record {
	work w;
	kobject* k;
	void (*func)(void*);
	void* data;
};

void sysfs_callback_work(work* w)
{
	auto* r = container_of(w, &sysfs_callback_record::w);
	r->func(r->data);
	kobject_put(r->k);
	kfree(r);
}

} // namespace

// Returns once the work is queued, so data must stay valid until func has run.
int sysfs_schedule_callback(kobject* k, void (*func)(void*), void* data, module*)
{
	auto* r = kzalloc_obj<sysfs_callback_record>(GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	// Keeps k alive until func has returned.
	r->k = kobject_get(k);
	r->func = func;
	r->data = data;
	INIT_WORK(&r->w, sysfs_callback_work);
	schedule_work(&r->w);
	return 0;
}
