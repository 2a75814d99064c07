// Attribute groups: sets of files created at once, optionally in their own
// subdirectory and filtered by a visibility callback.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include "sysfs.h"

namespace {

// Creates and removes sets of attribute files by walking a null-terminated array. Creation picks
// the directory, the object's own or a new one named by the group, asks the visibility callback
// about each attribute and undoes the work on an error. Removal goes by name and ignores names
// that are absent, so it also suits groups that are partly hidden or partly created.
void remove_group_files(sysfs_dir_entry* dir, const sysfs_group* grp)
{
	for (sysfs_attr** a = grp->attrs; *a; a++)
		(void)sysfs_remove_named_child(dir, (*a)->name);
}

int create_group_files(sysfs_dir_entry* dir, kobject* k, const sysfs_group* grp, bool update)
{
	int err = 0;
	int i = 0;
	for (sysfs_attr** a = grp->attrs; *a && !err; a++, i++) {
		// An update removes the old file first, so that an attribute which has become hidden
		// disappears and a visible one gets its new mode.
		if (update)
			(void)sysfs_remove_named_child(dir, (*a)->name);
		u16 extra = 0;
		if (grp->is_visible) {
			extra = grp->is_visible(k, *a, i);
			if (!extra)
				continue;
		}
		// The callback's bits are added to the attribute's own: 0444 with 0200 gives 0644. It
		// cannot take bits away, except by returning 0 to hide the file.
		err = sysfs_make_file_entry(dir, *a, SYSFS_KOBJ_ATTR, static_cast<u16>((*a)->mode | extra));
	}
	if (err)
		remove_group_files(dir, grp);
	return err;
}

int sysfs_create_group_common(kobject* k, bool update, const sysfs_group* grp)
{
	BUG_ON(!k || (!update && !k->sd));
	if (update && !k->sd)
		return -EINVAL;
	sysfs_dir_entry* dir = k->sd;
	if (grp->name) {
		int err = sysfs_group_dir_create(k, grp->name, &dir);
		if (err)
			return err;
	}
	// Removing the group's directory drops its creation reference; this one keeps dir valid until
	// the end.
	sysfs_get(dir);
	int err = create_group_files(dir, k, grp, update);
	if (err && grp->name)
		sysfs_group_dir_remove(dir);
	sysfs_put(dir);
	return err;
}

} // namespace

int sysfs_create_group(kobject* k, const sysfs_group* grp) { return sysfs_create_group_common(k, false, grp); }
int sysfs_update_group(kobject* k, const sysfs_group* grp) { return sysfs_create_group_common(k, true, grp); }

void sysfs_remove_group(kobject* k, const sysfs_group* grp)
{
	sysfs_dir_entry* dir;
	if (grp->name) {
		dir = sysfs_get_dirent(k->sd, grp->name);
		if (!dir) {
			printk(KERN_WARNING "sysfs group %p not found for kobject '%s'\n", grp, kobject_name(k));
			WARN(1, nullptr);
			return;
		}
	} else {
		dir = sysfs_get(k->sd);
	}
	if (!dir)
		return;
	remove_group_files(dir, grp);
	// An unnamed group shares the object's own directory, which must stay.
	if (grp->name)
		sysfs_group_dir_remove(dir);
	sysfs_put(dir);
}
