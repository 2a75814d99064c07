// /sys/module: a directory per module name of the built-in parameters
// ("printk" for printk.time, "kernel" for the core's unprefixed ones), each
// with a "parameters" group holding one file per parameter that has a mode.
// Reading a file runs the parameter's getter, writing it the setter.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kobject.h>
#include <zuvex/moduleparam.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sysfs.h>

namespace {

constexpr size_t MODULE_NAME_LEN = 60;

struct param_attribute {
	kobject_attribute kattr;
	const param_desc* param;
};

// One /sys/module/<name> directory and its parameter files.
struct module_params {
	char name[MODULE_NAME_LEN];
	kobject* kobj;
	param_attribute* attrs;
	sysfs_attr** list;   // null-terminated, into attrs
	unsigned count;
	sysfs_group group;
	module_params* next;
};

kset* module_kset;
module_params* module_dirs;

const param_desc* param_of(kobject_attribute* a) { return container_of(a, &param_attribute::kattr)->param; }

ssize_t param_attr_show(kobject*, kobject_attribute* a, char* buf)
{
	const param_desc* p = param_of(a);
	if (!p->get)
		return -EPERM;
	int n = p->get(buf, p);
	if (n > 0) {
		buf[n] = '\n';
		buf[n + 1] = '\0';
		n++;
	}
	return n;
}

// Setters may keep the text (string pointers), so each write gets a copy
// of its own; the copy goes again when the setter did not take it.
ssize_t param_attr_store(kobject*, kobject_attribute* a, const char* buf, size_t count)
{
	const param_desc* p = param_of(a);
	if (!p->set)
		return -EPERM;
	char* text = kmalloc_array<char>(count + 1, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	memcpy(text, buf, count);
	text[count] = '\0';
	int err = p->set(text, p);
	if (err || p->set != param_set_charp)
		kfree(text);
	return err ? err : static_cast<ssize_t>(count);
}

module_params* module_dir_find_or_add(const char* name)
{
	for (module_params* m = module_dirs; m; m = m->next)
		if (!strcmp(m->name, name))
			return m;
	auto* m = kzalloc_obj<module_params>(GFP_KERNEL);
	if (!m)
		return nullptr;
	strlcpy(m->name, name, sizeof(m->name));
	m->kobj = kobject_create_and_add(m->name, &module_kset->kobj);
	if (!m->kobj) {
		printk(KERN_ERR "Module '%s' failed add to sysfs, error number %d\n", m->name, -ENOMEM);
		printk(KERN_ERR "The system will be unstable now.\n");
		kfree(m);
		return nullptr;
	}
	m->next = module_dirs;
	module_dirs = m;
	return m;
}

// Grows the module's attribute set by one; the pointer list is rebuilt
// because the array may have moved.
int module_dir_add_param(module_params* m, const param_desc* p, const char* file)
{
	auto* attrs = kzalloc_array<param_attribute>(m->count + 1, GFP_KERNEL);
	auto* list = kzalloc_array<sysfs_attr*>(m->count + 2, GFP_KERNEL);
	if (!attrs || !list) {
		kfree(attrs);
		kfree(list);
		return -ENOMEM;
	}
	if (m->count)
		memcpy(attrs, m->attrs, m->count * sizeof(param_attribute));
	param_attribute* a = &attrs[m->count];
	a->kattr.attr.name = file;
	a->kattr.attr.mode = static_cast<u16>(p->perm);
	a->kattr.show = param_attr_show;
	a->kattr.store = param_attr_store;
	a->param = p;
	m->count++;
	for (unsigned i = 0; i < m->count; i++)
		list[i] = &attrs[i].kattr.attr;
	kfree(m->attrs);
	kfree(m->list);
	m->attrs = attrs;
	m->list = list;
	m->group.name = "parameters";
	m->group.attrs = list;
	return 0;
}

int __init module_sysfs_boot_init()
{
	module_kset = kset_create_and_add("module", nullptr, nullptr);
	if (!module_kset) {
		printk(KERN_WARNING "%s (%d): error creating kset\n", __FILE__, __LINE__);
		return -ENOMEM;
	}
	for (const param_desc* p = __start___param; p < __stop___param; p++) {
		if (!p->perm)
			continue;
		char name[MODULE_NAME_LEN];
		const char* dot = strchr(p->name, '.');
		const char* file = p->name;
		if (dot) {
			size_t n = static_cast<size_t>(dot - p->name);
			strlcpy(name, p->name, n + 1 < sizeof(name) ? n + 1 : sizeof(name));
			file = dot + 1;
		} else {
			strlcpy(name, "kernel", sizeof(name));
		}
		module_params* m = module_dir_find_or_add(name);
		if (!m)
			continue;
		if (m->count)
			sysfs_remove_group(m->kobj, &m->group);
		BUG_ON(module_dir_add_param(m, p, file));
		BUG_ON(sysfs_create_group(m->kobj, &m->group));
		(void)kobject_uevent(m->kobj, KOBJ_ADD);
	}
	return 0;
}
subsys_initcall(module_sysfs_boot_init);

} // namespace
