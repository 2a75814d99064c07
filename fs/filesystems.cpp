// The filesystem-type registry: one record per type name, kept in
// registration order.
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/module.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/spinlock.h>

namespace {

// Register and unregister write; every walk reads and never sleeps.
rwlock_t fs_type_lock;
fs_type* fs_type_list __guarded_by(fs_type_lock);

// The link that points at the type of that name, or the final empty link.
fs_type** fs_type_find_slot(const char* name, size_t len) __must_hold_shared(fs_type_lock)
{
	fs_type** p = &fs_type_list;
	for (; *p; p = &(*p)->fs_next)
		if (strlen((*p)->fs_name) == len && !strncmp((*p)->fs_name, name, len))
			break;
	return p;
}

// A match whose module is on its way out counts as no match.
fs_type* fs_type_get_by_name(const char* name, size_t len)
{
	read_lock_guard g(&fs_type_lock);
	fs_type* t = *fs_type_find_slot(name, len);
	return t && fs_type_hold(t) ? t : nullptr;
}

} // namespace

int register_filesystem(fs_type* type)
{
	BUG_ON(strchr(type->fs_name, '.'));
	INIT_LIST_HEAD(&type->fs_instances);
	write_lock_guard g(&fs_type_lock);
	if (type->fs_next)
		return -EBUSY;
	fs_type** p = fs_type_find_slot(type->fs_name, strlen(type->fs_name));
	if (*p)
		return -EBUSY;
	*p = type;
	return 0;
}
EXPORT_SYMBOL_GPL(register_filesystem);

int unregister_filesystem(fs_type* type)
{
	write_lock_guard g(&fs_type_lock);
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

// The type name is the text before the first '.'.  An unknown type asks
// the module loader for a module of exactly that name and is looked up once
// more.  The name comes from mount(2): it reaches modprobe only as one
// argument after "--", and only when it is short enough and made of
// characters a module name may hold, so no option, path or oversized text
// of a caller is handed to the helper.
fs_type* get_fs_type(const char* name)
{
	const char* dot = strchr(name, '.');
	size_t len = dot ? static_cast<size_t>(dot - name) : strlen(name);
	fs_type* t = fs_type_get_by_name(name, len);
	if (!t && module_request_name_ok(name, len)) {
		(void)request_module("%.*s", static_cast<int>(len), name);
		t = fs_type_get_by_name(name, len);
	}
	if (t && dot && !(t->fs_flags & FST_HAS_SUBTYPE)) {
		fs_type_put(t);
		t = nullptr;
	}
	return t;
}

int filesystem_list_text(char* page)
{
	int len = 0;
	read_lock_guard g(&fs_type_lock);
	for (fs_type* t = fs_type_list; t && len < 4096 - 80; t = t->fs_next)
		len += sprintf(page + len, "%s\t%s\n", (t->fs_flags & FST_REQUIRES_DEV) ? "" : "nodev", t->fs_name);
	return len;
}

// sysfs(2) options 1 to 3.
long sys_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
	switch (option) {
	case 1: {
		char* name = getname(user_ptr(reinterpret_cast<const char*>(arg1)));
		if (IS_ERR(name))
			return PTR_ERR(name);
		int i = 0, found = -EINVAL;
		{
			read_lock_guard g(&fs_type_lock);
			for (fs_type* t = fs_type_list; t; t = t->fs_next, i++)
				if (!strcmp(t->fs_name, name)) {
					found = i;
					break;
				}
		}
		putname(name);
		return found;
	}
	case 2: {
		// The copy may fault and sleep: the type's module is held over it
		// instead of the lock.
		fs_type* t;
		{
			read_lock_guard g(&fs_type_lock);
			t = fs_type_list;
			for (unsigned long i = 0; t && i < arg1; i++)
				t = t->fs_next;
			if (!t || !fs_type_hold(t))
				return -EINVAL;
		}
		long err = copy_out(user_ptr<char>::from_addr(arg2), t->fs_name, strlen(t->fs_name) + 1);
		fs_type_put(t);
		return err;
	}
	case 3: {
		read_lock_guard g(&fs_type_lock);
		int n = 0;
		for (fs_type* t = fs_type_list; t; t = t->fs_next)
			n++;
		return n;
	}
	default:
		return -EINVAL;
	}
}
