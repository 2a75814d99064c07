// /sys/module: a directory per module name of the built-in parameters
// ("printk" for printk.time, "kernel" for the core's unprefixed ones), each
// with a "parameters" group holding one file per parameter that has a mode.
// Reading a file runs the parameter's getter, writing it the setter.
// Loaded modules get theirs here too, with their information attributes,
// "holders", "sections" and "notes".
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kobject.h>
#include "module_internal.h"
#include <zuvex/module.h>
#include <zuvex/moduleparam.h>
#include <zuvex/mutex.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sysfs.h>

namespace {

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
	kobject* drivers_dir;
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

} // namespace

// A loaded module's parameter files: one group like the built-in ones.
struct module_param_attrs {
	module_params params;
};

kset* module_sysfs_kset() { return module_kset; }

int module_param_sysfs_setup(module* m, const param_desc* kp, unsigned num)
{
	auto* pa = kzalloc_obj<module_param_attrs>(GFP_KERNEL);
	if (!pa)
		return -ENOMEM;
	module_params* mp = &pa->params;
	for (unsigned i = 0; i < num; i++) {
		if (!kp[i].perm)
			continue;
		int err = module_dir_add_param(mp, &kp[i], kp[i].name);
		if (err) {
			kfree(mp->attrs);
			kfree(mp->list);
			kfree(pa);
			return err;
		}
	}
	if (mp->count) {
		int err = sysfs_create_group(&m->mkobj.kobj, &mp->group);
		if (err) {
			kfree(mp->attrs);
			kfree(mp->list);
			kfree(pa);
			return err;
		}
	}
	m->param_attrs = pa;
	return 0;
}

void module_param_sysfs_remove(module* m)
{
	module_param_attrs* pa = m->param_attrs;
	if (!pa)
		return;
	if (pa->params.count)
		sysfs_remove_group(&m->mkobj.kobj, &pa->params.group);
	kfree(pa->params.attrs);
	kfree(pa->params.list);
	kfree(pa);
	m->param_attrs = nullptr;
}

// ---- The module's own directory ----

namespace {

module* module_of_kobj(kobject* k) { return container_of(k, &module_kobject::kobj)->mod; }

void module_kobj_release(kobject*) {}

ktype module_ktype = { .release = module_kobj_release, .sysfs_ops = &kobject_default_sysfs_ops,
	.default_attrs = nullptr };

ssize_t refcnt_show(kobject* k, kobject_attribute*, char* buf)
{
	return sprintf(buf, "%u\n", module_refcount(module_of_kobj(k)));
}

ssize_t initstate_show(kobject* k, kobject_attribute*, char* buf)
{
	static constexpr const char* names[] = { "live", "coming", "going" };
	u32 st = module_of_kobj(k)->state;
	return sprintf(buf, "%s\n", st < array_size(names) ? names[st] : "unknown");
}

ssize_t version_show(kobject* k, kobject_attribute*, char* buf)
{
	return sprintf(buf, "%s\n", module_of_kobj(k)->version);
}

ssize_t srcversion_show(kobject* k, kobject_attribute*, char* buf)
{
	return sprintf(buf, "%s\n", module_of_kobj(k)->srcversion);
}

kobject_attribute attr_refcnt = { { "refcnt", nullptr, 0444 }, refcnt_show, nullptr };
kobject_attribute attr_initstate = { { "initstate", nullptr, 0444 }, initstate_show, nullptr };
kobject_attribute attr_version = { { "version", nullptr, 0444 }, version_show, nullptr };
kobject_attribute attr_srcversion = { { "srcversion", nullptr, 0444 }, srcversion_show, nullptr };

bool info_attr_wanted(const module* m, const kobject_attribute* a)
{
	if (a == &attr_version)
		return m->version;
	if (a == &attr_srcversion)
		return m->srcversion;
	return true;
}

kobject_attribute* const info_attrs[] = { &attr_version, &attr_srcversion, &attr_initstate, &attr_refcnt };

} // namespace

// "sections": one file per allocated section with its address, readable by
// root only (it shows kernel addresses).
struct module_sect_attr {
	kobject_attribute kattr;
	unsigned long address;
	char* name;
};

struct module_sect_attrs {
	sysfs_group group;
	unsigned count;
	sysfs_attr** list;
	module_sect_attr attrs[];
};

// "notes": the module's note sections as binary files.
struct module_notes_attrs {
	kobject* dir;
	unsigned count;
	sysfs_bin_file attrs[];
};

namespace {

ssize_t section_show(kobject*, kobject_attribute* a, char* buf)
{
	return sprintf(buf, "0x%lx\n", container_of(a, &module_sect_attr::kattr)->address);
}

ssize_t notes_read(kobject*, sysfs_bin_file* b, char* buf, loff_t pos, size_t count)
{
	if (pos < 0 || static_cast<u64>(pos) >= b->size)
		return 0;
	count = min_t<size_t>(count, b->size - static_cast<size_t>(pos));
	memcpy(buf, static_cast<const char*>(b->priv) + pos, count);
	return static_cast<ssize_t>(count);
}

// A section name usable as a file name, and not one already taken.
bool section_file_name_ok(const char* name, const module_sect_attrs* sa)
{
	if (!name[0] || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (unsigned i = 0; i < sa->count; i++)
		if (!strcmp(sa->attrs[i].name, name))
			return false;
	return true;
}

constexpr u32 SHF_ALLOC_FLAG = 2, SHT_NOTE_TYPE = 7, SHT_NOBITS_TYPE = 8;

} // namespace

int module_sysfs_init(module* m)
{
	if (!module_kset) {
		printk(KERN_ERR "%s: module sysfs not initialized\n", m->name);
		return -EINVAL;
	}
	if (kobject* k = kset_lookup_by_name(module_kset, m->name)) {
		printk(KERN_ERR "%s: module is already loaded\n", m->name);
		kobject_put(k);
		return -EINVAL;
	}
	m->mkobj.mod = m;
	m->mkobj.kobj.set = module_kset;
	int err = kobject_init_and_add(&m->mkobj.kobj, &module_ktype, nullptr, "%s", m->name);
	if (err)
		kobject_put(&m->mkobj.kobj);
	return err;
}

int module_sysfs_add(module* m, const param_desc* kp, unsigned num)
{
	m->holders_dir = kobject_create_and_add("holders", &m->mkobj.kobj);
	if (!m->holders_dir)
		return -ENOMEM;
	int err = module_param_sysfs_setup(m, kp, num);
	if (err)
		return err;
	for (kobject_attribute* a : info_attrs) {
		if (!info_attr_wanted(m, a))
			continue;
		err = sysfs_create_file(&m->mkobj.kobj, &a->attr);
		if (err)
			return err;
	}
	(void)kobject_uevent(&m->mkobj.kobj, KOBJ_ADD);
	return 0;
}

void module_sysfs_add_sections(module* m, const elf32_ehdr* hdr, const elf32_shdr* sechdrs, const char* secstrings)
{
	unsigned n = 0, notes = 0;
	for (unsigned i = 1; i < hdr->e_shnum; i++)
		if (sechdrs[i].sh_flags & SHF_ALLOC_FLAG) {
			n++;
			if (sechdrs[i].sh_type == SHT_NOTE_TYPE)
				notes++;
		}
	auto* sa = static_cast<module_sect_attrs*>(kzalloc(sizeof(module_sect_attrs) + n * sizeof(module_sect_attr),
		GFP_KERNEL));
	sysfs_attr** list = kzalloc_array<sysfs_attr*>(n + 1, GFP_KERNEL);
	if (!sa || !list) {
		kfree(sa);
		kfree(list);
	} else {
		sa->list = list;
		for (unsigned i = 1; i < hdr->e_shnum; i++) {
			const char* name = secstrings + sechdrs[i].sh_name;
			if (!(sechdrs[i].sh_flags & SHF_ALLOC_FLAG) || !section_file_name_ok(name, sa))
				continue;
			module_sect_attr& a = sa->attrs[sa->count];
			a.name = kstrdup(name, GFP_KERNEL);
			if (!a.name)
				break;
			a.address = sechdrs[i].sh_addr;
			a.kattr.attr.name = a.name;
			a.kattr.attr.mode = 0400;
			a.kattr.show = section_show;
			list[sa->count] = &a.kattr.attr;
			sa->count++;
		}
		sa->group.name = "sections";
		sa->group.attrs = list;
		if (sysfs_create_group(&m->mkobj.kobj, &sa->group)) {
			for (unsigned i = 0; i < sa->count; i++)
				kfree(sa->attrs[i].name);
			kfree(list);
			kfree(sa);
		} else {
			m->sect_attrs = sa;
		}
	}
	if (!notes)
		return;
	auto* na = static_cast<module_notes_attrs*>(kzalloc(sizeof(module_notes_attrs) + notes * sizeof(sysfs_bin_file),
		GFP_KERNEL));
	if (!na)
		return;
	na->dir = kobject_create_and_add("notes", &m->mkobj.kobj);
	if (!na->dir) {
		kfree(na);
		return;
	}
	m->notes_attrs = na;
	for (unsigned i = 1; i < hdr->e_shnum; i++) {
		const elf32_shdr& s = sechdrs[i];
		const char* name = secstrings + s.sh_name;
		if (!(s.sh_flags & SHF_ALLOC_FLAG) || s.sh_type != SHT_NOTE_TYPE || !name[0] || strchr(name, '/'))
			continue;
		sysfs_bin_file& b = na->attrs[na->count];
		b.attr.name = kstrdup(name, GFP_KERNEL);
		if (!b.attr.name)
			break;
		b.attr.mode = 0444;
		b.size = s.sh_size;
		b.priv = reinterpret_cast<void*>(s.sh_addr);
		b.read = notes_read;
		if (sysfs_create_bin_file(na->dir, &b)) {
			kfree(const_cast<char*>(b.attr.name));
			b = {};
			continue;
		}
		na->count++;
	}
}

void module_sysfs_remove(module* m)
{
	if (module_notes_attrs* na = m->notes_attrs) {
		for (unsigned i = 0; i < na->count; i++) {
			sysfs_remove_bin_file(na->dir, &na->attrs[i]);
			kfree(const_cast<char*>(na->attrs[i].attr.name));
		}
		kobject_put(na->dir);
		kfree(na);
		m->notes_attrs = nullptr;
	}
	if (module_sect_attrs* sa = m->sect_attrs) {
		sysfs_remove_group(&m->mkobj.kobj, &sa->group);
		for (unsigned i = 0; i < sa->count; i++)
			kfree(sa->attrs[i].name);
		kfree(sa->list);
		kfree(sa);
		m->sect_attrs = nullptr;
	}
	if (m->mkobj.kobj.state_in_sysfs)
		for (kobject_attribute* a : info_attrs)
			if (info_attr_wanted(m, a))
				sysfs_remove_file(&m->mkobj.kobj, &a->attr);
	module_param_sysfs_remove(m);
	if (m->mkobj.drivers_dir) {
		kobject_put(m->mkobj.drivers_dir);
		m->mkobj.drivers_dir = nullptr;
	}
	if (m->holders_dir) {
		kobject_put(m->holders_dir);
		m->holders_dir = nullptr;
	}
}

void module_sysfs_kobject_drop(module* m)
{
	if (!m->mkobj.kobj.state_initialized)
		return;
	kobject_del(&m->mkobj.kobj);
	kobject_put(&m->mkobj.kobj);
}

bool module_sysfs_dir_find(module* owner, const char* builtin_name, kobject** dir, kobject*** drivers_dir)
{
	if (owner) {
		if (!owner->mkobj.kobj.state_in_sysfs)
			return false;
		*dir = &owner->mkobj.kobj;
		*drivers_dir = &owner->mkobj.drivers_dir;
		return true;
	}
	if (!builtin_name)
		return false;
	for (module_params* m = module_dirs; m; m = m->next)
		if (!strcmp(m->name, builtin_name)) {
			*dir = m->kobj;
			*drivers_dir = &m->drivers_dir;
			return true;
		}
	return false;
}

int module_holder_link(module* owner, module* user)
{
	if (!owner->holders_dir)
		return 0;
	return sysfs_create_link(owner->holders_dir, &user->mkobj.kobj, user->name);
}

void module_holder_unlink(module* owner, module* user)
{
	if (owner->holders_dir)
		sysfs_remove_link(owner->holders_dir, user->name);
}

namespace {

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
