// Binding devices to drivers: match, probe, the binding links, unbinding,
// and the count of probes in progress.
#include <zuvex/bug.h>
#include <zuvex/sched.h>
#include <zuvex/async.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/wait.h>
#include "base.h"

namespace {

atomic_t probes_running;
waitqueue_head probe_waitqueue = { {}, { &probe_waitqueue.task_list, &probe_waitqueue.task_list } };

int driver_sysfs_add(device* d)
{
	int err = sysfs_create_link(&d->drv->state->kobj, &d->kobj, dev_name(d));
	if (!err) {
		err = sysfs_create_link(&d->kobj, &d->drv->state->kobj, "driver");
		if (err)
			sysfs_remove_link(&d->drv->state->kobj, dev_name(d));
	}
	return err;
}

void driver_sysfs_remove(device* d)
{
	if (driver* drv = d->drv) {
		sysfs_remove_link(&drv->state->kobj, dev_name(d));
		sysfs_remove_link(&d->kobj, "driver");
	}
}

void driver_bound(device* d)
{
	if (klist_node_attached(&d->driver_node)) {
		printk(KERN_WARNING "%s: device %s already bound\n", "driver_bound", dev_name(d));
		return;
	}
	bus_notify(d, BUS_DRIVER_BOUND);
	klist_add_tail(&d->driver_node, &d->drv->state->devices);
}

} // namespace

int really_probe(device* d, driver* drv)
{
	if (!d->kobj.state_in_sysfs)
		return -ENODEV;
	if (d->bus->match && !d->bus->match(d, drv))
		return 0;
	atomic_inc(&probes_running);
	// Not bound yet, so nothing adds to the list: a snapshot suffices.
	WARN_ON(!list_empty(unguarded_read(&d->managed_list)));
	d->drv = drv;
	int ret;
	if (driver_sysfs_add(d)) {
		printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", "really_probe", dev_name(d));
		ret = 0;
		goto probe_failed;
	}
	if (d->bus->probe)
		ret = d->bus->probe(d);
	else if (drv->probe)
		ret = drv->probe(d);
	else
		ret = 0;
	if (ret)
		goto probe_failed;
	driver_bound(d);
	ret = 1;
	goto done;
probe_failed:
	(void)devres_unwind_device(d);
	driver_sysfs_remove(d);
	d->drv = nullptr;
	if (ret != -ENODEV && ret != -ENXIO && ret != 0)
		printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(d), ret);
	ret = 0;
done:
	atomic_dec(&probes_running);
	wake_up_all(&probe_waitqueue);
	return ret;
}

int device_bind_driver(device* d)
{
	int err = driver_sysfs_add(d);
	if (!err)
		driver_bound(d);
	return err;
}

int device_attach(device* d)
{
	down(&d->lock);
	int ret = 0;
	if (d->drv) {
		ret = device_bind_driver(d);
		if (ret) {
			d->drv = nullptr;
			ret = 0;
		} else {
			ret = 1;
		}
	} else if (d->bus) {
		klist_iter i;
		klist_iter_init(&d->bus->state->driver_list, &i);
		for (klist_node* n; (n = klist_next(&i));) {
			driver* drv = container_of(n, &driver_state::bus_node)->drv;
			ret = really_probe(d, drv);
			if (ret)
				break;
		}
		klist_iter_exit(&i);
	}
	up(&d->lock);
	return ret;
}

// One device of the bus for a new driver: probed when the bus matches
// them and the device has no driver yet, under the parent's lock and its
// own.  A failed probe leaves the walk going.
static void driver_try_one_device(device* d, driver* drv)
{
	if (drv->bus->match && !drv->bus->match(d, drv))
		return;
	if (d->parent)
		down(&d->parent->lock);
	down(&d->lock);
	if (!d->drv)
		(void)really_probe(d, drv);
	up(&d->lock);
	if (d->parent)
		up(&d->parent->lock);
}

int driver_attach(driver* drv)
{
	klist_iter i;
	klist_iter_init(&drv->bus->state->device_list, &i);
	for (klist_node* n; (n = klist_next(&i));)
		driver_try_one_device(container_of(n, &device::bus_node), drv);
	klist_iter_exit(&i);
	return 0;
}

void device_unbind_locked(device* d)
{
	driver* drv = d->drv;
	if (!drv)
		return;
	driver_sysfs_remove(d);
	bus_notify(d, BUS_DRIVER_UNBINDING);
	if (d->bus && d->bus->remove)
		d->bus->remove(d);
	else if (drv->remove)
		drv->remove(d);
	(void)devres_unwind_device(d);
	d->drv = nullptr;
	klist_remove(&d->driver_node);
}

void device_release_driver(device* d)
{
	down(&d->lock);
	device_unbind_locked(d);
	up(&d->lock);
}

void driver_unbind_all(driver* drv)
{
	for (;;) {
		klist* k = &drv->state->devices;
		device* d;
		{
			spin_guard guard(&k->k_lock);
			if (list_empty(&k->k_list))
				break;
			d = container_of(container_of(k->k_list.prev, &klist_node::n_node), &device::driver_node);
			get_device(d);
		}
		if (d->parent)
			down(&d->parent->lock);
		down(&d->lock);
		if (d->drv == drv)
			device_unbind_locked(d);
		up(&d->lock);
		if (d->parent)
			up(&d->parent->lock);
		put_device(d);
	}
}

int driver_probe_busy() { return atomic_read(&probes_running) ? -EBUSY : 0; }

void device_probe_wait_idle()
{
	while (atomic_read(&probes_running))
		msleep(100);
	async_synchronize_full();
}
