// The character-device registry: number ranges reserved under driver
// names (for /proc/devices and dynamic majors), and the map from numbers
// to the device records whose operations serve opens.
#include <zuvex/backing-dev.h>
#include <zuvex/cdev.h>
#include <zuvex/devt_map.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/kmod.h>
#include <zuvex/mutex.h>
#include <zuvex/preempt.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

backing_dev_info directly_mappable_cdev_bdi = {
	.capabilities = BDI_CAP_MAP_COPY | BDI_CAP_MAP_DIRECT | BDI_CAP_READ_MAP | BDI_CAP_WRITE_MAP | BDI_CAP_EXEC_MAP,
	.unplug_io_fn = default_unplug_io_fn,
	.max_ratio = 100,
	.max_prop_frac = 128,
};

namespace {

chrdev_region* chrdev_hash[CHRDEV_MAJOR_HASH_SIZE];
mutex chrdev_lock;
bool chrdev_lock_ready;

unsigned major_slot(unsigned major) { return major % CHRDEV_MAJOR_HASH_SIZE; }

void registry_lock() __acquires(chrdev_lock)
{
	if (!chrdev_lock_ready) {
		mutex_init(&chrdev_lock);
		chrdev_lock_ready = true;
	}
	mutex_lock(&chrdev_lock);
}
void registry_unlock() __releases(chrdev_lock)
{ mutex_unlock(&chrdev_lock); }

// Numbers to device records; the map shares the registry's mutex.
devt_map* chrdev_map;

// Numbers no range covers: ask for the module of the exact number, then
// (when that request fails) for the module of the whole major.  Nothing is
// returned: the map looks again at the ranges a loaded module added.
kobject* chrdev_probe_module(u32 dev, int*, void*)
{
	if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		(void)request_module("char-major-%d", MAJOR(dev));
	return nullptr;
}

devt_map* chrdev_map_get()
{
	if (!chrdev_map) {
		registry_lock();
		registry_unlock();
		devt_map* m = devt_map_create(chrdev_probe_module, &chrdev_lock);
		preempt_disable();
		if (!chrdev_map) {
			chrdev_map = m;
			m = nullptr;
		}
		preempt_enable();
		if (m) {
			kfree(m->probes[0]);
			kfree(m);
		}
	}
	return chrdev_map;
}

kobject* cdev_map_match(u32, int*, void* data) { return &static_cast<cdev*>(data)->kobj; }
int cdev_map_lock(u32, void* data) { return cdev_get_ref(static_cast<cdev*>(data)) ? 0 : -1; }

// The record covering dev, narrowest range first, with a reference.
cdev* map_lookup(u32 dev, int* index)
{
	devt_map* m = chrdev_map_get();
	if (!m)
		return nullptr;
	kobject* k = devt_map_lookup(m, dev, index);
	return k ? container_of(k, &cdev::kobj) : nullptr;
}

void cdev_detach_inodes(cdev* c)
{
	preempt_disable();
	while (!list_empty(&c->inode_list)) {
		inode* ino = list_entry(c->inode_list.next, &inode::i_devices_link);
		list_del_init(&ino->i_devices_link);
		ino->i_cdev = nullptr;
	}
	preempt_enable();
}

// The last reference: inodes bound to the record look their number up
// again at their next open.  A record embedded in a driver's structure is
// the driver's to free; one from cdev_alloc goes with its last reference.
void cdev_static_release(kobject* k) { cdev_detach_inodes(container_of(k, &cdev::kobj)); }
void cdev_dynamic_release(kobject* k)
{
	cdev* c = container_of(k, &cdev::kobj);
	cdev_detach_inodes(c);
	kfree(c);
}
ktype cdev_static_ktype = { cdev_static_release, nullptr, nullptr };
ktype cdev_dynamic_ktype = { cdev_dynamic_release, nullptr, nullptr };

// The record's own count alone (its initial reference, dropped by cdev_del).
void cdev_drop_ref(cdev* c)
{
	{
		preempt_guard g;
		if (--c->refcount)
			return;
	}
	c->kobj.type->release(&c->kobj);
}

// The registry's mutex and number map exist before any driver registers;
// the map is still made on first use for anything that comes earlier.
int __init chrdev_registry_init()
{
	registry_lock();
	registry_unlock();
	(void)chrdev_map_get();
	return 0;
}
core_initcall(chrdev_registry_init);

} // namespace

chrdev_region* chrdev_region_register(unsigned major, unsigned baseminor, int count, const char* name)
{
	auto* cd = kzalloc_obj<chrdev_region>(GFP_KERNEL);
	if (!cd)
		return ERR_PTR<chrdev_region>(-ENOMEM);
	registry_lock();
	int ret = 0;
	if (!major) {
		for (unsigned i = CHRDEV_MAJOR_HASH_SIZE - 1; i > 0; i--) {
			if (!chrdev_hash[i]) {
				major = i;
				break;
			}
		}
		if (!major)
			ret = -EBUSY;
	}
	if (!ret) {
		cd->major = major;
		cd->first_minor = baseminor;
		cd->minor_count = count;
		strlcpy(cd->name, name, sizeof(cd->name));
		chrdev_region** cp = &chrdev_hash[major_slot(major)];
		for (; *cp; cp = &(*cp)->next) {
			chrdev_region* o = *cp;
			if (o->major > major || (o->major == major &&
			    (o->first_minor >= baseminor || o->first_minor + static_cast<unsigned>(o->minor_count) > baseminor)))
				break;
		}
		chrdev_region* o = *cp;
		if (o && o->major == major) {
			unsigned old_end = o->first_minor + static_cast<unsigned>(o->minor_count);
			unsigned new_end = baseminor + static_cast<unsigned>(count);
			if (o->first_minor < new_end && baseminor < old_end)
				ret = -EBUSY;
		}
		if (!ret) {
			cd->next = *cp;
			*cp = cd;
		}
	}
	registry_unlock();
	if (ret) {
		kfree(cd);
		return ERR_PTR<chrdev_region>(ret);
	}
	return cd;
}

chrdev_region* chrdev_region_unregister(unsigned major, unsigned baseminor, int count)
{
	registry_lock();
	chrdev_region* cd = nullptr;
	for (chrdev_region** cp = &chrdev_hash[major_slot(major)]; *cp; cp = &(*cp)->next) {
		chrdev_region* o = *cp;
		if (o->major == major && o->first_minor == baseminor && o->minor_count == count) {
			*cp = o->next;
			cd = o;
			break;
		}
	}
	registry_unlock();
	return cd;
}

int register_chrdev_region(u32 from, unsigned count, const char* name)
{
	u32 to = from + count;
	u32 n;
	for (u32 dev = from; dev < to; dev = n) {
		n = MKDEV(MAJOR(dev) + 1, 0);
		if (n > to)
			n = to;
		chrdev_region* cd = chrdev_region_register(MAJOR(dev), MINOR(dev), static_cast<int>(n - dev), name);
		if (IS_ERR(cd)) {
			int err = static_cast<int>(PTR_ERR(cd));
			// Undo the pieces already registered.
			for (u32 d = from; d < dev; d = n) {
				n = MKDEV(MAJOR(d) + 1, 0);
				kfree(chrdev_region_unregister(MAJOR(d), MINOR(d), static_cast<int>(n - d)));
			}
			return err;
		}
	}
	return 0;
}

int alloc_chrdev_region(u32* dev, unsigned baseminor, unsigned count, const char* name)
{
	chrdev_region* cd = chrdev_region_register(0, baseminor, static_cast<int>(count), name);
	if (IS_ERR(cd))
		return static_cast<int>(PTR_ERR(cd));
	*dev = MKDEV(cd->major, cd->first_minor);
	return 0;
}

void unregister_chrdev_region(u32 from, unsigned count)
{
	u32 to = from + count;
	u32 n;
	for (u32 dev = from; dev < to; dev = n) {
		n = MKDEV(MAJOR(dev) + 1, 0);
		if (n > to)
			n = to;
		kfree(chrdev_region_unregister(MAJOR(dev), MINOR(dev), static_cast<int>(n - dev)));
	}
}

int register_chrdev_owned(unsigned major, const char* name, const file_ops* fops, module* owner)
{
	chrdev_region* cd = chrdev_region_register(major, 0, 256, name);
	if (IS_ERR(cd))
		return static_cast<int>(PTR_ERR(cd));
	cdev* c = cdev_alloc();
	int err = -ENOMEM;
	if (c) {
		c->fops = fops;
		c->owner_module = owner;
		strlcpy(c->name, name, sizeof(c->name));
		for (char* s = c->name; *s; s++)
			if (*s == '/')
				*s = '!';
		err = cdev_add(c, MKDEV(cd->major, 0), 256);
		if (!err) {
			cd->cdev_link = c;
			return major ? 0 : static_cast<int>(cd->major);
		}
		cdev_drop_ref(c);
	}
	kfree(chrdev_region_unregister(cd->major, 0, 256));
	return err;
}
EXPORT_SYMBOL_GPL(register_chrdev_owned);

void unregister_chrdev(unsigned major, const char*)
{
	chrdev_region* cd = chrdev_region_unregister(major, 0, 256);
	if (cd && cd->cdev_link)
		cdev_del(cd->cdev_link);
	kfree(cd);
}
EXPORT_SYMBOL_GPL(unregister_chrdev);

void chrdev_proc_show(seq_stream* s, unsigned slot)
{
	if (slot >= CHRDEV_MAJOR_HASH_SIZE)
		return;
	registry_lock();
	for (chrdev_region* cd = chrdev_hash[slot]; cd; cd = cd->next)
		seq_printf(s, "%3d %s\n", cd->major, cd->name);
	registry_unlock();
}

cdev* cdev_alloc()
{
	auto* c = kzalloc_obj<cdev>(GFP_KERNEL);
	if (!c)
		return nullptr;
	unguarded_init(c->refcount, 1);
	c->kobj.type = &cdev_dynamic_ktype;
	INIT_LIST_HEAD(&c->inode_list);
	return c;
}

void cdev_init(cdev* c, const file_ops* fops)
{
	memset(c, 0, sizeof(*c));
	unguarded_init(c->refcount, 1);
	INIT_LIST_HEAD(&c->inode_list);
	c->kobj.type = &cdev_static_ktype;
	c->fops = fops;
}

int cdev_add(cdev* c, u32 dev, unsigned count)
{
	c->first_dev = dev;
	c->dev_count = count;
	devt_map* m = chrdev_map_get();
	if (!m)
		return -ENOMEM;
	return devt_map_add(m, dev, count, nullptr, cdev_map_match, cdev_map_lock, c);
}

void cdev_del(cdev* c)
{
	if (chrdev_map && c->dev_count)
		devt_map_remove(chrdev_map, c->first_dev, c->dev_count);
	cdev_drop_ref(c);
}

// The count changes with preemption off: opens and closes of one device
// preempt each other, and a lost update freed a record still in use
// (stress-ng's dev and null stressors: an open linked its inode into a
// freed record's list).
// A reference for an opener also holds the owner module, so the module
// that serves an open file cannot be removed under it; a module on its way
// out gives none.
cdev* cdev_get_ref(cdev* c)
{
	if (!c)
		return nullptr;
	module* owner = static_cast<module*>(c->owner_module);
	if (!module_try_get(owner))
		return nullptr;
	{
		preempt_guard g;
		if (c->refcount > 0) {
			c->refcount++;
			return c;
		}
	}
	module_put(owner);
	return nullptr;
}

void cdev_put_ref(cdev* c)
{
	if (!c)
		return;
	module* owner = static_cast<module*>(c->owner_module);
	cdev_drop_ref(c);
	module_put(owner);
}

void char_device_forget_inode(inode* ino)
{
	preempt_disable();
	list_del_init(&ino->i_devices_link);
	ino->i_cdev = nullptr;
	preempt_enable();
}

int char_device_open(inode* ino, file* f)
{
	cdev* p;
	bool attached;
	{
		preempt_guard guard;
		p = ino->i_cdev;
		attached = p != nullptr;
		if (attached)
			p = cdev_get_ref(p);
	}
	if (attached) {
		if (!p)
			return -ENXIO;
	} else {
		int idx = 0;
		cdev* found = map_lookup(ino->i_rdev, &idx);
		if (!found)
			return -ENXIO;
		{
			preempt_guard guard;
			p = ino->i_cdev;
			if (!p) {
				ino->i_cdev = p = found;
				ino->i_cindex = idx;
				list_add(&ino->i_devices_link, &p->inode_list);
				found = nullptr;
			} else {
				p = cdev_get_ref(p);
			}
		}
		cdev_put_ref(found);
		if (!p)
			return -ENXIO;
	}
	f->f_op = p->fops;
	if (!f->f_op) {
		cdev_put_ref(p);
		return -ENXIO;
	}
	if (f->f_op->open) {
		if (int ret = f->f_op->open(ino, f)) {
			cdev_put_ref(p);
			return ret;
		}
	}
	return 0;
}

const file_ops char_device_fops = {
	.open = char_device_open,
};
