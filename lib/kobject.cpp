// Kernel objects and sets: naming, attaching to the tree (sysfs directory,
// set membership, parent reference), renaming, moving and the last put.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/kobject.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

bool kobject_get_unless_zero(kobject* k)
{
	int old = atomic_read(&k->ref.refcount);
	while (old)
		if (atomic_try_cmpxchg(&k->ref.refcount, &old, old + 1))
			return true;
	return false;
}

namespace {

void kobject_init_internal(kobject* k)
{
	kref_init(&k->ref);
	INIT_LIST_HEAD(&k->entry);
	k->state_in_sysfs = 0;
	k->state_add_uevent_sent = 0;
	k->state_remove_uevent_sent = 0;
	k->state_initialized = 1;
}

void kobject_kset_join(kobject* k)
{
	if (!k->set)
		return;
	kset_get(k->set);
	spin_lock(&k->set->list_lock);
	list_add_tail(&k->entry, &k->set->list);
	spin_unlock(&k->set->list_lock);
}

void kobject_kset_leave(kobject* k)
{
	if (!k->set)
		return;
	spin_lock(&k->set->list_lock);
	list_del_init(&k->entry);
	spin_unlock(&k->set->list_lock);
	kset_put(k->set);
}

int populate_dir(kobject* k)
{
	ktype* t = k->type;
	if (t && t->default_attrs) {
		for (sysfs_attr** a = t->default_attrs; *a; a++)
			if (int err = sysfs_create_file(k, *a))
				return err;
	}
	return 0;
}

int create_dir(kobject* k)
{
	int err = sysfs_create_kobject_dir(k);
	if (!err) {
		err = populate_dir(k);
		if (err)
			sysfs_remove_kobject_dir(k);
	}
	return err;
}

int kobject_add_internal(kobject* k)
{
	if (!k)
		return -ENOENT;
	if (!k->name || !k->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", k);
		return -EINVAL;
	}
	kobject* parent = kobject_get(k->parent);
	if (k->set) {
		if (!parent)
			parent = kobject_get(&k->set->kobj);
		kobject_kset_join(k);
		k->parent = parent;
	}
	int err = create_dir(k);
	if (err) {
		kobject_kset_leave(k);
		kobject_put(parent);
		k->parent = nullptr;
		if (err == -EEXIST)
			printk(KERN_ERR "%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
				"kobject_add_internal", kobject_name(k));
		else
			printk(KERN_ERR "%s failed for %s (%d)\n", "kobject_add_internal", kobject_name(k), err);
		dump_stack();
	} else {
		k->state_in_sysfs = 1;
	}
	return err;
}

int kobject_name_and_attach(kobject* k, kobject* parent, const char* fmt, va_list args)
{
	int err = kobject_set_name_vargs(k, fmt, args);
	if (err) {
		printk(KERN_ERR "kobject: can not set name properly!\n");
		return err;
	}
	k->parent = parent;
	return kobject_add_internal(k);
}

void kobject_teardown(kref* kr)
{
	kobject* k = container_of(kr, &kobject::ref);
	ktype* t = k->type;
	char* name = k->name;
	if (k->state_add_uevent_sent && !k->state_remove_uevent_sent)
		(void)kobject_uevent(k, KOBJ_REMOVE);
	if (k->state_in_sysfs)
		kobject_del(k);
	if (t && t->release)
		t->release(k);
	kfree(name);
}

void dynamic_kobj_release(kobject* k) { kfree(k); }
void kset_release(kobject* k) { kfree(to_kset(k)); }

ssize_t kobj_attr_show(kobject* k, sysfs_attr* attr, char* buf)
{
	auto* ka = container_of(attr, &kobject_attribute::attr);
	return ka->show ? ka->show(k, ka, buf) : -EIO;
}

ssize_t kobj_attr_store(kobject* k, sysfs_attr* attr, const char* buf, size_t count)
{
	auto* ka = container_of(attr, &kobject_attribute::attr);
	return ka->store ? ka->store(k, ka, buf, count) : -EIO;
}

} // namespace

const sysfs_show_store_ops kobject_default_sysfs_ops = { kobj_attr_show, kobj_attr_store };
ktype kobject_dynamic_type = { dynamic_kobj_release, &kobject_default_sysfs_ops, nullptr };
ktype kset_dynamic_type = { kset_release, &kobject_default_sysfs_ops, nullptr };

int kobject_set_name_vargs(kobject* k, const char* fmt, va_list args)
{
	char* old = k->name;
	k->name = kvasprintf(GFP_KERNEL, fmt, args);
	kfree(old);
	if (!k->name)
		return -ENOMEM;
	for (char* s = k->name; *s; s++)
		if (*s == '/')
			*s = '!';
	return 0;
}

int kobject_set_name(kobject* k, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int err = kobject_set_name_vargs(k, fmt, args);
	va_end(args);
	return err;
}

void kobject_init(kobject* k, ktype* t)
{
	const char* err = nullptr;
	if (!k)
		err = "invalid kobject pointer!";
	else if (!t)
		err = "must have a ktype to be initialized properly!\n";
	if (err) {
		printk(KERN_ERR "kobject (%p): %s\n", k, err);
		dump_stack();
		return;
	}
	if (k->state_initialized) {
		printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n", k);
		dump_stack();
	}
	kobject_init_internal(k);
	k->type = t;
}

int kobject_add(kobject* k, kobject* parent, const char* fmt, ...)
{
	if (!k)
		return -EINVAL;
	if (!k->state_initialized) {
		printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
			k->name ? k->name : "", k);
		dump_stack();
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int err = kobject_name_and_attach(k, parent, fmt, args);
	va_end(args);
	return err;
}

int kobject_init_and_add(kobject* k, ktype* t, kobject* parent, const char* fmt, ...)
{
	kobject_init(k, t);
	va_list args;
	va_start(args, fmt);
	int err = kobject_name_and_attach(k, parent, fmt, args);
	va_end(args);
	return err;
}

kobject* kobject_create_and_add(const char* name, kobject* parent)
{
	auto* k = kzalloc_obj<kobject>(GFP_KERNEL);
	if (!k)
		return nullptr;
	kobject_init(k, &kobject_dynamic_type);
	int err = kobject_add(k, parent, "%s", name);
	if (err) {
		printk(KERN_WARNING "%s: kobject_add error: %d\n", "kobject_create_and_add", err);
		kobject_put(k);
		return nullptr;
	}
	return k;
}

kobject* kobject_get(kobject* k)
{
	if (k)
		kref_get(&k->ref);
	return k;
}

void kobject_put(kobject* k)
{
	if (!k)
		return;
	if (!k->state_initialized)
		WARN(1, KERN_WARNING "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
			k->name ? k->name : "", k);
	kref_put(&k->ref, kobject_teardown);
}

void kobject_del(kobject* k)
{
	if (!k)
		return;
	sysfs_remove_kobject_dir(k);
	k->state_in_sysfs = 0;
	kobject_kset_leave(k);
	kobject_put(k->parent);
	k->parent = nullptr;
}

char* kobject_get_path(kobject* k, gfp_t gfp)
{
	size_t len = 1;
	for (kobject* p = k; p; p = p->parent) {
		if (!p->name)
			return nullptr;
		len += strlen(p->name) + 1;
	}
	auto* path = kzalloc_array<char>(len, gfp);
	if (!path)
		return nullptr;
	size_t pos = len - 1;
	for (kobject* p = k; p; p = p->parent) {
		size_t n = strlen(p->name);
		pos -= n;
		memcpy(path + pos, p->name, n);
		path[--pos] = '/';
	}
	return path;
}

int kobject_rename(kobject* k, const char* new_name)
{
	k = kobject_get(k);
	if (!k)
		return -EINVAL;
	int err = -EINVAL;
	char* devpath = nullptr;
	char* devpath_string = nullptr;
	char* name = nullptr;
	if (!k->parent)
		goto out;
	err = -ENOMEM;
	devpath = kobject_get_path(k, GFP_KERNEL);
	if (!devpath)
		goto out;
	devpath_string = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", devpath);
	if (!devpath_string)
		goto out;
	name = kstrdup(new_name, GFP_KERNEL);
	if (!name)
		goto out;
	err = sysfs_rename_kobject_dir(k, new_name);
	if (!err) {
		kfree(k->name);
		k->name = name;
		name = nullptr;
		char* envp[] = { devpath_string, nullptr };
		(void)kobject_uevent_env(k, KOBJ_MOVE, envp);
	}
out:
	kfree(name);
	kfree(devpath_string);
	kfree(devpath);
	kobject_put(k);
	return err;
}

int kobject_reparent(kobject* k, kobject* new_parent)
{
	k = kobject_get(k);
	if (!k)
		return -EINVAL;
	new_parent = kobject_get(new_parent);
	if (!new_parent && k->set)
		new_parent = kobject_get(&k->set->kobj);
	int err = -ENOMEM;
	char* devpath_string = nullptr;
	char* devpath = kobject_get_path(k, GFP_KERNEL);
	if (devpath)
		devpath_string = kasprintf(GFP_KERNEL, "DEVPATH_OLD=%s", devpath);
	if (devpath_string) {
		err = sysfs_move_kobject_dir(k, new_parent);
		if (!err) {
			kobject* old = k->parent;
			k->parent = new_parent;
			new_parent = old;
			char* envp[] = { devpath_string, nullptr };
			(void)kobject_uevent_env(k, KOBJ_MOVE, envp);
		}
	}
	kobject_put(new_parent);
	kfree(devpath_string);
	kfree(devpath);
	kobject_put(k);
	return err;
}

void kset_initialize(kset* s)
{
	kobject_init_internal(&s->kobj);
	INIT_LIST_HEAD(unshared_addr(s->list));   // not yet registered
	spin_lock_init(&s->list_lock);
}

int kset_register(kset* s)
{
	if (!s)
		return -EINVAL;
	kset_initialize(s);
	int err = kobject_add_internal(&s->kobj);
	if (err)
		return err;
	(void)kobject_uevent(&s->kobj, KOBJ_ADD);
	return 0;
}

void kset_unregister(kset* s)
{
	if (s)
		kobject_put(&s->kobj);
}

kobject* kset_lookup_by_name(kset* s, const char* name)
{
	kobject* found = nullptr;
	spin_lock(&s->list_lock);
	list_for_each(p, &s->list) {
		kobject* k = list_entry(p, &kobject::entry);
		if (k->name && !strcmp(k->name, name) && kobject_get_unless_zero(k)) {
			found = k;
			break;
		}
	}
	spin_unlock(&s->list_lock);
	return found;
}

namespace {

int kset_member_count(kset* s)
{
	spin_guard g(&s->list_lock);
	int n = 0;
	for (kobject* k : list_items(&s->list, &kobject::entry)) {
		(void)k;
		n++;
	}
	return n;
}

} // namespace

kset_snapshot::kset_snapshot(kset* s) : set_(s)
{
	for (;;) {
		int room = kset_member_count(s);
		if (!room)
			return;
		auto** objs = kmalloc_array<kobject*>(static_cast<size_t>(room), GFP_KERNEL);
		if (!objs) {
			failed_ = true;
			return;
		}
		int n = 0;
		bool grew = false;
		{
			spin_guard g(&s->list_lock);
			for (kobject* k : list_items(&s->list, &kobject::entry)) {
				if (n == room) {
					grew = true;
					break;
				}
				if (kobject_get_unless_zero(k))
					objs[n++] = k;
			}
		}
		if (!grew) {
			objs_ = objs;
			n_ = n;
			return;
		}
		// Members joined while the copy was allocated: again, larger.
		for (int i = 0; i < n; i++)
			kobject_put(objs[i]);
		kfree(objs);
	}
}

bool kset_snapshot::in_set(int i) const
{
	spin_guard g(&set_->list_lock);
	return !list_empty(&objs_[i]->entry) && objs_[i]->set == set_;
}

kset_snapshot::~kset_snapshot()
{
	for (int i = 0; i < n_; i++)
		kobject_put(objs_[i]);
	kfree(objs_);
}

kset* kset_create_and_add(const char* name, const kset_event_ops* ops, kobject* parent)
{
	auto* s = kzalloc_obj<kset>(GFP_KERNEL);
	if (!s)
		return nullptr;
	if (kobject_set_name(&s->kobj, "%s", name)) {
		kfree(s);
		return nullptr;
	}
	s->event_ops = ops;
	s->kobj.parent = parent;
	s->kobj.type = &kset_dynamic_type;
	s->kobj.set = nullptr;
	int err = kset_register(s);
	if (err) {
		kfree(s->kobj.name);
		kfree(s);
		return nullptr;
	}
	return s;
}
