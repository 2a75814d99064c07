// The filesystem-type registry: one record per type name, kept in
// registration order.
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/module.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/kernel.h>

namespace {

fs_type* fs_type_list;

// The link that points at the type of that name, or the final empty link.
fs_type** fs_type_find_slot(const char* name, size_t len)
{
	fs_type** p = &fs_type_list;
	for (; *p; p = &(*p)->fs_next)
		if (strlen((*p)->fs_name) == len && !strncmp((*p)->fs_name, name, len))
			break;
	return p;
}

fs_type* fs_type_get_by_name(const char* name, size_t len)
{
	fs_type* t = *fs_type_find_slot(name, len);
	return t && fs_type_hold(t) ? t : nullptr;
}

} // namespace

int register_filesystem(fs_type* type)
{
	BUG_ON(strchr(type->fs_name, '.'));
	if (type->fs_next)
		return -EBUSY;
	INIT_LIST_HEAD(&type->fs_instances);
	fs_type** p = fs_type_find_slot(type->fs_name, strlen(type->fs_name));
	if (*p)
		return -EBUSY;
	*p = type;
	return 0;
}
EXPORT_SYMBOL_GPL(register_filesystem);

int unregister_filesystem(fs_type* type)
{
	for (fs_type** p = &fs_type_list; *p; p = &(*p)->fs_next) {
		if (*p == type) {
			*p = type->fs_next;
			type->fs_next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}
EXPORT_SYMBOL_GPL(unregister_filesystem);

// A type a module registered keeps its module loaded while it is held
// (by a mount being made, and by each of its superblocks); a module on its
// way out gives no new hold.  Built-in types have no owner.
bool fs_type_hold(fs_type* type)
{
	return !type->fs_owner || module_try_get(static_cast<module*>(type->fs_owner));
}

void fs_type_put(fs_type* type)
{
	if (type->fs_owner)
		module_put(static_cast<module*>(type->fs_owner));
}

fs_type* get_fs_type(const char* name)
{
	const char* dot = strchr(name, '.');
	size_t len = dot ? static_cast<size_t>(dot - name) : strlen(name);
	fs_type* t = fs_type_get_by_name(name, len);
	if (t && dot && !(t->fs_flags & FST_HAS_SUBTYPE)) {
		fs_type_put(t);
		t = nullptr;
	}
	return t;
}

int filesystem_list_text(char* page)
{
	int len = 0;
	for (fs_type* t = fs_type_list; t && len < 4096 - 80; t = t->fs_next)
		len += sprintf(page + len, "%s\t%s\n", (t->fs_flags & FST_REQUIRES_DEV) ? "" : "nodev", t->fs_name);
	return len;
}

// sysfs(2) options 1 to 3.
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
	switch (option) {
	case 1: {
		char* name = getname(reinterpret_cast<const char*>(arg1));
		if (IS_ERR(name))
			return PTR_ERR(name);
		int i = 0, found = -EINVAL;
		for (fs_type* t = fs_type_list; t; t = t->fs_next, i++)
			if (!strcmp(t->fs_name, name)) {
				found = i;
				break;
			}
		putname(name);
		return found;
	}
	case 2: {
		fs_type* t = fs_type_list;
		for (unsigned long i = 0; t && i < arg1; i++)
			t = t->fs_next;
		if (!t)
			return -EINVAL;
		if (copy_to_user(reinterpret_cast<char*>(arg2), t->fs_name, strlen(t->fs_name) + 1))
			return -EFAULT;
		return 0;
	}
	case 3: {
		int n = 0;
		for (fs_type* t = fs_type_list; t; t = t->fs_next)
			n++;
		return n;
	}
	default:
		return -EINVAL;
	}
}
