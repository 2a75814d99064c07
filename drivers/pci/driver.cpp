// PCI drivers: the bus type "pci", matching by identifier tables and by
// identifiers added at run time ("new_id"), probe, remove and shutdown,
// and the reference-counted searches for functions and buses.
#include "pci_internal.h"
#include <asm/irqflags.h>
#include <zuvex/bug.h>
#include <zuvex/ctype.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

bool id_matches(const pci_id_entry* id, const pci_dev* d)
{
	return (id->vendor == PCI_ANY_ID || id->vendor == d->vendor) &&
		(id->device == PCI_ANY_ID || id->device == d->device) &&
		(id->subvendor == PCI_ANY_ID || id->subvendor == d->subsystem_vendor) &&
		(id->subdevice == PCI_ANY_ID || id->subdevice == d->subsystem_device) &&
		!((id->class_code ^ d->class_code) & id->class_mask);
}

bool id_terminator(const pci_id_entry* id) { return !id->vendor && !id->subvendor && !id->class_mask; }

// The dynamic identifiers first, in the order added, then the static table.
// The match is copied out: the dynamic entry may go once the lock is left.
bool pci_driver_match_entry(pci_driver_record* drv, pci_dev* d, pci_id_entry* out)
{
	{
		spin_guard g(&drv->dynids.lock);
		for (pci_dynamic_id* dyn : list_items(&drv->dynids.list, &pci_dynamic_id::node))
			if (id_matches(&dyn->id, d)) {
				*out = dyn->id;
				return true;
			}
	}
	const pci_id_entry* id = pci_match_id(drv->id_table, d);
	if (!id)
		return false;
	*out = *id;
	return true;
}

int pci_bus_match_driver(device* dev, driver* drv)
{
	pci_id_entry id;
	return pci_driver_match_entry(to_pci_driver(drv), to_pci_dev(dev), &id);
}

int pci_bus_probe_device(device* dev)
{
	pci_dev* d = to_pci_dev(dev);
	pci_driver_record* drv = to_pci_driver(dev->drv);
	(void)pci_dev_get(d);
	if (d->driver || !drv->probe) {
		pci_dev_put(d);
		return 0;
	}
	pci_id_entry id;
	if (!pci_driver_match_entry(drv, d, &id)) {
		pci_dev_put(d);
		return -ENODEV;
	}
	int r = drv->probe(d, &id);
	if (r >= 0) {
		d->driver = drv;
		return 0;
	}
	pci_dev_put(d);
	return r;
}

int pci_bus_remove_device(device* dev)
{
	pci_dev* d = to_pci_dev(dev);
	pci_driver_record* drv = d->driver;
	if (drv) {
		if (drv->remove)
			drv->remove(d);
		d->driver = nullptr;
	}
	// The next driver powers it up anew.
	if (d->power_state == PCI_D0)
		d->power_state = PCI_POWER_UNKNOWN;
	pci_dev_put(d);
	return 0;
}

void pci_bus_shutdown_device(device* dev)
{
	pci_dev* d = to_pci_dev(dev);
	if (d->driver && d->driver->shutdown)
		d->driver->shutdown(d);
}

ssize_t new_id_store(driver* drv, const char* buf, size_t count) { return pci_new_id_store(drv, buf, count); }
driver_attr_file driver_attr_new_id = { { "new_id", nullptr, 0200 }, nullptr, new_id_store };

pci_driver_record pci_compat_record = { {}, "compat", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, {}, {} };

} // namespace

bus_type pci_bus_type = { "pci", nullptr, pci_dev_attr_files, nullptr, pci_bus_match_driver, pci_function_uevent,
	pci_bus_probe_device, pci_bus_remove_device, pci_bus_shutdown_device, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr };

int pci_bus_type_register() { return bus_register(&pci_bus_type); }

const pci_id_entry* pci_match_id(const pci_id_entry* ids, pci_dev* d)
{
	if (!ids)
		return nullptr;
	for (; !id_terminator(ids); ids++)
		if (id_matches(ids, d))
			return ids;
	return nullptr;
}

ssize_t pci_new_id_store(driver* drv, const char* buf, size_t count)
{
	pci_driver_record* pdrv = to_pci_driver(drv);
	u32 f[6] = { 0, 0, PCI_ANY_ID, PCI_ANY_ID, 0, 0 };
	unsigned long driver_data = 0;
	// Up to seven hexadecimal numbers separated by blanks.
	const char* p = buf;
	const char* end = buf + count;
	int fields = 0;
	while (fields < 7) {
		while (p < end && (*p == ' ' || *p == '\t'))
			p++;
		if (p >= end || !isxdigit(*p))
			break;
		char* e;
		unsigned long v = simple_strtoul(p, &e, 16);
		if (e == p)
			break;
		if (fields < 6)
			f[fields] = static_cast<u32>(v);
		else
			driver_data = v;
		fields++;
		p = e;
		if (p < end && *p != ' ' && *p != '\t')
			break;
	}
	if (fields < 2)
		return -EINVAL;
	if (pdrv->id_table) {
		bool known = false;
		for (const pci_id_entry* id = pdrv->id_table; !id_terminator(id); id++)
			if (id->driver_data == driver_data) {
				known = true;
				break;
			}
		if (!known)
			return -EINVAL;
	}
	auto* dyn = kzalloc_obj<pci_dynamic_id>(GFP_KERNEL);
	if (!dyn)
		return -ENOMEM;
	dyn->id = { f[0], f[1], f[2], f[3], f[4], f[5], driver_data };
	{
		spin_guard g(&pdrv->dynids.lock);
		list_add_tail(&dyn->node, &pdrv->dynids.list);
	}
	int r = 0;
	if (get_driver(&pdrv->drv)) {
		r = driver_attach(&pdrv->drv);
		put_driver(&pdrv->drv);
	}
	return r ? r : static_cast<ssize_t>(count);
}

int __pci_register_driver(pci_driver_record* drv, module* owner, const char* mod_name)
{
	drv->drv.name = drv->name;
	drv->drv.bus = &pci_bus_type;
	drv->drv.owner = owner;
	drv->drv.module_name = mod_name;
	spin_lock_init(&drv->dynids.lock);
	{
		spin_guard g(&drv->dynids.lock);
		INIT_LIST_HEAD(&drv->dynids.list);
	}
	int r = driver_register(&drv->drv);
	if (r)
		return r;
	if (drv->probe) {
		r = driver_create_file(&drv->drv, &driver_attr_new_id);
		if (r) {
			driver_unregister(&drv->drv);
			return r;
		}
	}
	return 0;
}

void pci_unregister_driver(pci_driver_record* drv)
{
	if (drv->probe)
		driver_remove_file(&drv->drv, &driver_attr_new_id);
	driver_unregister(&drv->drv);
	spin_guard g(&drv->dynids.lock);
	list_head* p = drv->dynids.list.next;
	while (p != &drv->dynids.list) {
		list_head* n = p->next;
		kfree(container_of(p, &pci_dynamic_id::node));
		p = n;
	}
	INIT_LIST_HEAD(&drv->dynids.list);
}

pci_dev* pci_dev_get(pci_dev* d)
{
	if (d)
		get_device(&d->core_device);
	return d;
}

void pci_dev_put(pci_dev* d)
{
	if (d)
		put_device(&d->core_device);
}

pci_driver_record* pci_dev_driver(pci_dev* d)
{
	if (d->driver)
		return d->driver;
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		if (d->resources[i].flags & RESOURCE_BUSY)
			return &pci_compat_record;
	// A claimed region lies as a busy child inside the function's resource.
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++)
		for (resource* c = d->resources[i].child; c; c = c->sibling)
			if (c->flags & RESOURCE_BUSY)
				return &pci_compat_record;
	return nullptr;
}

// Searches.

namespace {

void warn_if_atomic()
{
	WARN_ON(in_interrupt());
}

struct id_match_data {
	const pci_id_entry* id;
};

int match_pci_dev_by_id(device* dev, void* data)
{
	return id_matches(static_cast<id_match_data*>(data)->id, to_pci_dev(dev));
}

pci_dev* pci_get_dev_by_id(const pci_id_entry* id, pci_dev* from)
{
	id_match_data m = { id };
	device* dev = bus_find_device(&pci_bus_type, from ? &from->core_device : nullptr, &m, match_pci_dev_by_id);
	pci_dev_put(from);
	return dev ? to_pci_dev(dev) : nullptr;
}

} // namespace

pci_dev* pci_get_subsys(u32 vendor, u32 device, u32 ss_vendor, u32 ss_device, pci_dev* from)
{
	warn_if_atomic();
	if (no_pci_devices()) {
		pci_dev_put(from);
		return nullptr;
	}
	pci_id_entry id = { vendor, device, ss_vendor, ss_device, 0, 0, 0 };
	return pci_get_dev_by_id(&id, from);
}

pci_dev* pci_get_device(u32 vendor, u32 device, pci_dev* from)
{
	return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

pci_dev* pci_get_class(u32 class_code, pci_dev* from)
{
	warn_if_atomic();
	pci_id_entry id = { PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_code, PCI_ANY_ID, 0 };
	return pci_get_dev_by_id(&id, from);
}

pci_dev* pci_get_bus_and_slot(unsigned bus, unsigned devfn)
{
	pci_dev* d = nullptr;
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)))
		if (pci_dev_domain(d) == 0 && d->bus->number == bus && d->slot_function == devfn)
			return d;
	return nullptr;
}

pci_dev* pci_get_slot(pci_bus* bus, unsigned devfn)
{
	warn_if_atomic();
	rwsem_read_guard g(&pci_topology_sem);
	for (pci_dev* d : list_items(&bus->devices, &pci_dev::bus_link))
		if (d->slot_function == devfn)
			return pci_dev_get(d);
	return nullptr;
}

int pci_dev_present(const pci_id_entry* ids)
{
	warn_if_atomic();
	for (; !id_terminator(ids); ids++) {
		pci_dev* d = pci_get_dev_by_id(ids, nullptr);
		if (d) {
			pci_dev_put(d);
			return 1;
		}
	}
	return 0;
}

pci_bus* pci_find_next_bus(const pci_bus* from)
{
	warn_if_atomic();
	rwsem_read_guard g(&pci_topology_sem);
	list_head* n = from ? from->bus_link.next : pci_root_buses.next;
	return n != &pci_root_buses ? container_of(n, &pci_bus::bus_link) : nullptr;
}

namespace {
pci_bus* find_bus_below(pci_bus* b, int busnr)
{
	if (b->number == busnr)
		return b;
	for (pci_bus* c : list_items(&b->children, &pci_bus::bus_link)) {
		pci_bus* f = find_bus_below(c, busnr);
		if (f)
			return f;
	}
	return nullptr;
}
} // namespace

pci_bus* pci_find_bus(int domain, int busnr)
{
	for (pci_bus* b : list_items(&pci_root_buses, &pci_bus::bus_link)) {
		if (pci_domain_nr(b) != domain)
			continue;
		pci_bus* f = find_bus_below(b, busnr);
		if (f)
			return f;
	}
	return nullptr;
}
