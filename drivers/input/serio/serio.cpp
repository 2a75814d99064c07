// The serio bus: port registration, binding and rebinding of protocol
// drivers through the "kseriod" event queue, nested ports, the bytes of
// the interrupt path, and the user's control of binding in sysfs.
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/irq.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/printk.h>
#include <zuvex/serio.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sysfs.h>
#include <zuvex/wait.h>

// Serialises all binding work.
mutex serio_mutex = { { 1 }, {}, { &serio_mutex.wait_list, &serio_mutex.wait_list } };

namespace {

// Binding work is not done where it is requested: callers queue an event, and one kernel thread
// takes events singly and performs them under serio_mutex. The queue has its own spinlock, so
// interrupt code can fill it too, while the port list and the parent and child links change under
// the mutex. A port begins as a queued registration, gets its driver through the bus match and
// probe callbacks, and hands incoming bytes to that driver from serio_open() until serio_close().
// Removing a port takes down its descendants first and purges queued events that still point at
// it.
enum serio_event_type : unsigned {
	SERIO_RESCAN_PORT = 0,
	SERIO_RECONNECT_PORT = 1,
	SERIO_RECONNECT_CHAIN = 2,
	SERIO_REGISTER_PORT = 3,
	SERIO_ATTACH_DRIVER = 4,
};

// The type decides what object points to: a serio_drv for SERIO_ATTACH_DRIVER, a serio for the
// other types. The queue takes no reference on the object, so its events must be purged before it
// goes away.
struct serio_queued_event {
	unsigned type;
	void* object;
	module* owner;
	list_head node;
};

// Ports that serio_add_port() has processed, including any whose device_add() failed. Walked and
// changed with serio_mutex held.
list_head serio_port_list = { &serio_port_list, &serio_port_list };
list_head serio_event_list = { &serio_event_list, &serio_event_list };
// Guards serio_event_list. serio_interrupt() reaches it through serio_rescan() with a port's lock
// already held, so a port lock must not be taken while holding this one.
spinlock_t serio_event_lock;
waitqueue_head serio_wait = { {}, { &serio_wait.task_list, &serio_wait.task_list } };
task_struct* serio_task;
unsigned long serio_port_number;

// Returns 0 both when the event is queued and when an equal one is already waiting. With rescan
// then reconnect queued for a port, another reconnect is dropped, but another rescan is added
// because it must run after the reconnect.
int serio_queue_event(void* object, module* owner, unsigned type)
{
	spin_irqsave_guard guard(&serio_event_lock);
	// Only the newest event for the object counts: the same again is
	// already going to happen.
	for (list_head* p = serio_event_list.prev; p != &serio_event_list; p = p->prev) {
		auto* e = list_entry(p, &serio_queued_event::node);
		if (e->object == object) {
			if (e->type == type)
				return 0;
			break;
		}
	}
	// The allocation must not sleep: the spinlock is held with interrupts off, and the caller may
	// itself be an interrupt handler.
	auto* e = static_cast<serio_queued_event*>(kmalloc(sizeof(serio_queued_event), GFP_ATOMIC));
	if (!e) {
		printk(KERN_ERR "serio: Not enough memory to queue event %d\n", type);
		return -ENOMEM;
	}
	// Modules are not reference counted in this kernel: the owner is
	// recorded for the event's life only.
	e->type = type;
	e->object = object;
	e->owner = owner;
	list_add_tail(&e->node, &serio_event_list);
	wake_up(&serio_wait);
	return 0;
}

// Unlinks the oldest event, or returns null on an empty queue. The caller owns the result and must
// kfree() it.
serio_queued_event* serio_get_event()
{
	spin_irqsave_guard guard(&serio_event_lock);
	if (list_empty(&serio_event_list))
		return nullptr;
	auto* e = list_entry(serio_event_list.next, &serio_queued_event::node);
	list_del_init(&e->node);
	return e;
}

// Drops the events directly following one just handled that would only
// repeat it.
void serio_remove_duplicate_events(serio_queued_event* handled)
{
	// An equal event can arrive while the first is being handled, since that one has already left
	// the queue. If rescan, reconnect, rescan wait behind a handled rescan of the same port, the
	// first is dropped and the walk stops at the reconnect, so the last rescan still runs after
	// it.
	spin_irqsave_guard guard(&serio_event_lock);
	list_head* p = serio_event_list.next;
	while (p != &serio_event_list) {
		// The successor is read first because the entry may be freed below.
		list_head* next = p->next;
		auto* e = list_entry(p, &serio_queued_event::node);
		if (e->object == handled->object) {
			if (e->type != handled->type)
				break;
			list_del(&e->node);
			kfree(e);
		}
		p = next;
	}
}

// Drops every queued event for the object, whatever its type. Callers hold serio_mutex, which
// kseriod also holds from taking an event until it is finished, so no event for the object can be
// in progress meanwhile.
void serio_remove_pending_events(void* object)
{
	spin_irqsave_guard guard(&serio_event_lock);
	list_head* p = serio_event_list.next;
	while (p != &serio_event_list) {
		list_head* next = p->next;
		auto* e = list_entry(p, &serio_queued_event::node);
		if (e->object == object) {
			list_del(&e->node);
			kfree(e);
		}
		p = next;
	}
}

// A child of this port whose registration is still queued.
serio* serio_get_pending_child(serio* parent)
{
	// parent->child is set only when serio_add_port() runs, so a child still waiting for
	// registration can be found only through the queue.
	spin_irqsave_guard guard(&serio_event_lock);
	list_for_each(p, &serio_event_list) {
		auto* e = list_entry(p, &serio_queued_event::node);
		if (e->type == SERIO_REGISTER_PORT) {
			auto* s = static_cast<serio*>(e->object);
			if (s->parent == parent)
				return s;
		}
	}
	return nullptr;
}

// The driver is passed in because port->drv is not set here; serio_open() sets it. drv_mutex keeps
// connect, reconnect, disconnect and cleanup of one port from overlapping.
int serio_connect_driver(serio* port, serio_drv* drv)
{
	mutex_guard guard(&port->drv_mutex);
	return drv->connect(port, drv);
}

int serio_reconnect_driver(serio* port)
{
	mutex_guard guard(&port->drv_mutex);
	if (port->drv && port->drv->reconnect)
		return port->drv->reconnect(port);
	// No driver, or one without a reconnect method, counts as failure, which makes
	// serio_reconnect_port() fall back to a full rebind.
	return -1;
}

void serio_disconnect_driver(serio* port)
{
	mutex_guard guard(&port->drv_mutex);
	if (port->drv)
		port->drv->disconnect(port);
}

// The table ends at the first entry whose type and proto are both zero, so an entry with type 0
// needs a nonzero proto to be seen. Each of the four fields must equal the port's value or be
// SERIO_ANY.
bool serio_match_port(const serio_match_id* ids, const serio* port)
{
	for (; ids->type || ids->proto; ids++) {
		if ((ids->type == SERIO_ANY || ids->type == port->id.type) &&
			(ids->proto == SERIO_ANY || ids->proto == port->id.proto) &&
			(ids->extra == SERIO_ANY || ids->extra == port->id.extra) &&
			(ids->id == SERIO_ANY || ids->id == port->id.id))
			return true;
	}
	return false;
}

// Only a negative result is reported; a port that no driver accepts simply stays unbound until a
// later event or a write to drvctl.
void serio_find_driver(serio* port)
{
	int error = device_attach(&port->dev);
	if (error < 0)
		printk(KERN_WARNING "serio: device_attach() failed for %s (%s), error: %d\n", port->phys, port->name,
			error);
}

// The member pointer selects which id field to print, so the four show functions share one body. A
// value of 6 reads as "06" and a newline.
ssize_t serio_show_id(device* d, char* buf, u8 serio_match_id::*field)
{
	return snprintf(buf, SYSFS_PAGE, "%02x\n", to_serio_port(d)->id.*field);
}
ssize_t type_show(device* d, device_attr_file*, char* buf) { return serio_show_id(d, buf, &serio_match_id::type); }
ssize_t proto_show(device* d, device_attr_file*, char* buf) { return serio_show_id(d, buf, &serio_match_id::proto); }
ssize_t id_show(device* d, device_attr_file*, char* buf) { return serio_show_id(d, buf, &serio_match_id::id); }
ssize_t extra_show(device* d, device_attr_file*, char* buf) { return serio_show_id(d, buf, &serio_match_id::extra); }
device_attr_file attr_type = { { "type", nullptr, 0444 }, type_show, nullptr };
device_attr_file attr_proto = { { "proto", nullptr, 0444 }, proto_show, nullptr };
device_attr_file attr_id = { { "id", nullptr, 0444 }, id_show, nullptr };
device_attr_file attr_extra = { { "extra", nullptr, 0444 }, extra_show, nullptr };
sysfs_attr* serio_id_attrs[] = { &attr_type.attr, &attr_proto.attr, &attr_id.attr, &attr_extra.attr, nullptr };
const sysfs_group serio_id_attr_group = { "id", nullptr, serio_id_attrs };

// Performs the queued half of registration. A port whose device_add() fails stays on the list with
// registered at 0, which tells serio_destroy_port() to skip the sysfs removal and device_del().
void serio_add_port(serio* port) __must_hold(serio_mutex)
{
	if (serio* parent = port->parent) {
		// serio_interrupt() holds this same lock while the parent's driver handles a byte, so the
		// child pointer cannot change under that handler.
		spin_irq_guard guard(&parent->lock);
		parent->child = port;
	}
	list_add_tail(&port->node, &serio_port_list);
	if (port->start)
		(void)port->start(port);
	if (int error = device_add(&port->dev)) {
		printk(KERN_ERR "serio: device_add() failed for %s (%s), error: %d\n", port->phys, port->name, error);
		return;
	}
	// From here on serio_interrupt() may answer a byte on a driverless port with a rescan; before
	// this point such bytes are not handled.
	port->registered = 1;
	if (int error = sysfs_create_group(&port->dev.kobj, &serio_id_attr_group))
		printk(KERN_ERR "serio: sysfs_create_group() failed for %s (%s), error: %d\n", port->phys, port->name,
			error);
}

// Expects the port's driver to be released and its registered children to be gone already. The
// port may be freed by the final put_device(), so callers must not touch it afterwards.
void serio_destroy_port(serio* port) __must_hold(serio_mutex)
{
	// A child that is still queued was never started or added, so dropping its event and its
	// reference is all the teardown it needs.
	if (serio* child = serio_get_pending_child(port)) {
		serio_remove_pending_events(child);
		put_device(&child->dev);
	}
	if (port->stop)
		port->stop(port);
	if (serio* parent = port->parent) {
		spin_irq_guard guard(&parent->lock);
		parent->child = nullptr;
		port->parent = nullptr;
	}
	if (port->registered) {
		sysfs_remove_group(&port->dev.kobj, &serio_id_attr_group);
		device_del(&port->dev);
		port->registered = 0;
	}
	list_del_init(&port->node);
	// This must come before the reference is dropped, or kseriod could later pick up an event
	// pointing at freed memory.
	serio_remove_pending_events(port);
	put_device(&port->dev);
}

// Releases the drivers of the port's descendants from the leaf up,
// destroying each, then the port's own driver (the port stays).
void serio_disconnect_port(serio* port) __must_hold(serio_mutex)
{
	// With ports A, B and C nested in that order and A passed in, C is released and destroyed,
	// then B, and finally A only loses its driver.
	if (port->child) {
		serio* s = port;
		while (s->child)
			s = s->child;
		do {
			// The parent is saved first because serio_destroy_port() clears the link and may free
			// the port.
			serio* parent = s->parent;
			device_release_driver(&s->dev);
			serio_destroy_port(s);
			s = parent;
		} while (s != port);
	}
	device_release_driver(&port->dev);
}

// Asks the current driver to revive the device in place, and rebinds from scratch if that fails.
// The original error is returned even if a new driver was then found, so the caller knows the old
// children are gone.
int serio_reconnect_port(serio* port) __must_hold(serio_mutex)
{
	int error = serio_reconnect_driver(port);
	if (error) {
		serio_disconnect_port(port);
		serio_find_driver(port);
	}
	return error;
}

// Works from the given port down through its children. It stops at the first failure because the
// fallback has destroyed everything below that port, leaving nothing to continue with.
void serio_reconnect_chain(serio* port) __must_hold(serio_mutex)
{
	do {
		if (serio_reconnect_port(port))
			break;
		port = port->child;
	} while (port);
}

// Offers the driver to the ports already on the bus. serio_bus_match() refuses while manual_bind
// is set, so the flag must be cleared before this event is queued.
void serio_attach_driver(serio_drv* drv)
{
	int error = driver_attach(&drv->drv);
	if (error)
		printk(KERN_WARNING "serio: driver_attach() failed for %s with error %d\n", drv->drv.name, error);
}

void serio_handle_event()
{
	// Held from before the event is taken until it is done. Otherwise an unregistering caller
	// could purge the queue and free the port while its event was already in this function's
	// hands.
	mutex_guard guard(&serio_mutex);
	serio_queued_event* e = serio_get_event();
	if (!e)
		return;
	switch (e->type) {
	case SERIO_REGISTER_PORT:
		serio_add_port(static_cast<serio*>(e->object));
		break;
	case SERIO_RECONNECT_PORT:
		(void)serio_reconnect_port(static_cast<serio*>(e->object));
		break;
	case SERIO_RESCAN_PORT:
		serio_disconnect_port(static_cast<serio*>(e->object));
		serio_find_driver(static_cast<serio*>(e->object));
		break;
	case SERIO_RECONNECT_CHAIN:
		serio_reconnect_chain(static_cast<serio*>(e->object));
		break;
	case SERIO_ATTACH_DRIVER:
		serio_attach_driver(static_cast<serio_drv*>(e->object));
		break;
	default:
		break;
	}
	serio_remove_duplicate_events(e);
	kfree(e);
}

// Each pass handles at most one event, releasing serio_mutex in between so that unregistration and
// sysfs writers get a turn. The wait returns at once while events remain.
int serio_thread(void*)
{
	for (;;) {
		serio_handle_event();
		(void)wait_event_interruptible(&serio_wait, [] {
			spin_irqsave_guard guard(&serio_event_lock);
			return kthread_should_stop() || !list_empty(&serio_event_list);
		});
		if (kthread_should_stop())
			break;
	}
	printk(KERN_DEBUG "serio: kseriod exiting\n");
	return 0;
}

// sysfs of ports.
ssize_t description_show(device* d, device_attr_file*, char* buf)
{
	return snprintf(buf, SYSFS_PAGE, "%s\n", to_serio_port(d)->name);
}

// Type 6 with the other three fields zero gives "serio:ty06pr00id00ex00". modalias_show() and
// serio_uevent() share this so that both report the same string.
int serio_print_alias(char* buf, size_t size, const serio* port)
{
	return snprintf(buf, size, "serio:ty%02Xpr%02Xid%02Xex%02X", port->id.type, port->id.proto, port->id.id,
		port->id.extra);
}

ssize_t modalias_show(device* d, device_attr_file*, char* buf)
{
	int len = serio_print_alias(buf, SYSFS_PAGE, to_serio_port(d));
	return len + snprintf(buf + len, SYSFS_PAGE - static_cast<size_t>(len), "\n");
}

// Compares what was written, over its whole length, with a keyword.
bool written_is(const char* buf, size_t count, const char* word) { return !strncmp(buf, word, count); }

// Binds one chosen driver without consulting manual_bind, so a port or driver in manual mode can
// still be bound through drvctl. A driver whose table does not match is not connected, and the
// result is 0.
int serio_bind_driver(serio* port, serio_drv* drv)
{
	if (!serio_match_port(drv->id_table, port))
		return 0;
	// Set before connecting, as on the probe path, where the driver is also already recorded in
	// the device. Both failure paths below clear it again.
	port->dev.drv = &drv->drv;
	if (serio_connect_driver(port, drv)) {
		port->dev.drv = nullptr;
		return -ENODEV;
	}
	if (int error = device_bind_driver(&port->dev)) {
		printk(KERN_WARNING "serio: device_bind_driver() failed for %s (%s) and %s, error: %d\n", port->phys,
			port->name, drv->description ? drv->description : "(none)", error);
		serio_disconnect_driver(port);
		port->dev.drv = nullptr;
		return error;
	}
	return 0;
}

// Takes "none", "reconnect", "rescan" or the name of a driver to bind. The mutex wait can be
// interrupted by a signal, in which case the error is returned and nothing has changed.
ssize_t drvctl_store(device* d, device_attr_file*, const char* buf, size_t count)
{
	serio* port = to_serio_port(d);
	mutex_guard guard(&serio_mutex, lock_wait::interruptible);
	if (int error = guard.error())
		return error;
	int error = 0;
	if (written_is(buf, count, "none")) {
		serio_disconnect_port(port);
	} else if (written_is(buf, count, "reconnect")) {
		serio_reconnect_chain(port);
	} else if (written_is(buf, count, "rescan")) {
		serio_disconnect_port(port);
		serio_find_driver(port);
	} else {
		char name[64];
		size_t n = count < sizeof(name) - 1 ? count : sizeof(name) - 1;
		memcpy(name, buf, n);
		name[n] = 0;
		// The input is copied to get a terminated string. 63 characters still fit with the
		// terminator; from 64 on the lookup is skipped, so a truncated name can never select a
		// driver.
		driver* drv = count < sizeof(name) ? driver_find(name, &serio_bus) : nullptr;
		if (!drv)
			return -EINVAL;
		serio_disconnect_port(port);
		error = serio_bind_driver(port, to_serio_driver(drv));
		// Gives back the reference that driver_find() took.
		put_driver(drv);
	}
	return error ? error : static_cast<ssize_t>(count);
}

ssize_t bind_mode_text(char* buf, unsigned manual)
{
	return snprintf(buf, SYSFS_PAGE, "%s\n", manual ? "manual" : "auto");
}

ssize_t bind_mode_parse(const char* buf, size_t count, unsigned* manual)
{
	if (written_is(buf, count, "manual"))
		*manual = 1;
	else if (written_is(buf, count, "auto"))
		*manual = 0;
	else
		return -EINVAL;
	return static_cast<ssize_t>(count);
}

ssize_t port_bind_mode_show(device* d, device_attr_file*, char* buf)
{
	return bind_mode_text(buf, to_serio_port(d)->manual_bind);
}
ssize_t port_bind_mode_store(device* d, device_attr_file*, const char* buf, size_t count)
{
	return bind_mode_parse(buf, count, &to_serio_port(d)->manual_bind);
}

device_attr_file serio_device_files[] = {
	{ { "description", nullptr, 0444 }, description_show, nullptr },
	{ { "modalias", nullptr, 0444 }, modalias_show, nullptr },
	{ { "drvctl", nullptr, 0200 }, nullptr, drvctl_store },
	{ { "bind_mode", nullptr, 0644 }, port_bind_mode_show, port_bind_mode_store },
	{},
};

ssize_t driver_description_show(driver* drv, char* buf)
{
	const char* d = to_serio_driver(drv)->description;
	return snprintf(buf, SYSFS_PAGE, "%s\n", d ? d : "(none)");
}
ssize_t driver_bind_mode_show(driver* drv, char* buf)
{
	return bind_mode_text(buf, to_serio_driver(drv)->manual_bind);
}
ssize_t driver_bind_mode_store(driver* drv, const char* buf, size_t count)
{
	return bind_mode_parse(buf, count, &to_serio_driver(drv)->manual_bind);
}

driver_attr_file serio_driver_files[] = {
	{ { "description", nullptr, 0444 }, driver_description_show, nullptr },
	{ { "bind_mode", nullptr, 0644 }, driver_bind_mode_show, driver_bind_mode_store },
	{},
};

// Used for automatic binding only: manual mode on either side hides the pair from the driver core.
int serio_bus_match(device* d, driver* drv)
{
	serio* port = to_serio_port(d);
	serio_drv* sdrv = to_serio_driver(drv);
	if (port->manual_bind || sdrv->manual_bind)
		return 0;
	return serio_match_port(sdrv->id_table, port);
}

int serio_uevent(device* d, uevent_env* env)
{
	if (!d)
		return -ENODEV;
	serio* port = to_serio_port(d);
	char alias[40];
	serio_print_alias(alias, sizeof(alias), port);
	if (add_uevent_var(env, "SERIO_TYPE=%02x", port->id.type) ||
		add_uevent_var(env, "SERIO_PROTO=%02x", port->id.proto) ||
		add_uevent_var(env, "SERIO_ID=%02x", port->id.id) ||
		add_uevent_var(env, "SERIO_EXTRA=%02x", port->id.extra) || add_uevent_var(env, "MODALIAS=%s", alias))
		return -ENOMEM;
	return 0;
}

// Relies on the driver core having set d->drv before the probe.
int serio_driver_probe(device* d)
{
	serio* port = to_serio_port(d);
	return serio_connect_driver(port, to_serio_driver(d->drv));
}

int serio_driver_remove(device* d)
{
	serio_disconnect_driver(to_serio_port(d));
	return 0;
}

void serio_shutdown(device* d)
{
	serio* port = to_serio_port(d);
	mutex_guard guard(&port->drv_mutex);
	if (port->drv && port->drv->cleanup)
		port->drv->cleanup(port);
}

// Runs when the last reference goes. It frees the port itself, so ports must be allocated with
// kmalloc() or a relative of it.
void serio_release_port(device* d) { kfree(to_serio_port(d)); }

} // namespace

bus_type serio_bus = {
	.name = "serio",
	.device_files = serio_device_files,
	.driver_files = serio_driver_files,
	.match = serio_bus_match,
	.uevent = serio_uevent,
	.probe = serio_driver_probe,
	.remove = serio_driver_remove,
	.shutdown = serio_shutdown,
};

// Counts the waiting events for one object, or all of them when object is null.
int serio_queued_events(const void* object)
{
	spin_irqsave_guard guard(&serio_event_lock);
	int n = 0;
	list_for_each(p, &serio_event_list) {
		auto* e = list_entry(p, &serio_queued_event::node);
		n += !object || e->object == object;
	}
	return n;
}

// Only prepares the port and queues the rest, so the port is not on the bus when this returns. The
// caller must set parent beforehand: depth is 0 without one, otherwise one more than the parent's.
void __serio_register_port(serio* port, module* owner)
{
	INIT_LIST_HEAD(unshared_addr(port->node));
	mutex_init(&port->drv_mutex);
	device_initialize(&port->dev);
	dev_set_name(&port->dev, "serio%ld", static_cast<long>(serio_port_number++));
	port->dev.bus = &serio_bus;
	port->dev.release = serio_release_port;
	if (port->parent) {
		port->dev.parent = &port->parent->dev;
		port->depth = port->parent->depth + 1;
	} else {
		port->depth = 0;
	}
	(void)serio_queue_event(port, owner, SERIO_REGISTER_PORT);
}

// Runs in the caller's context rather than through the queue. The driver must be released first,
// since serio_destroy_port() does not do that.
void serio_unregister_port(serio* port)
{
	mutex_guard guard(&serio_mutex);
	serio_disconnect_port(port);
	serio_destroy_port(port);
}

void serio_unregister_child_port(serio* port)
{
	mutex_guard guard(&serio_mutex);
	if (port->child) {
		serio_disconnect_port(port->child);
		serio_destroy_port(port->child);
	}
}

int __serio_register_driver(serio_drv* drv, module* owner, const char* mod_name)
{
	drv->drv.bus = &serio_bus;
	drv->drv.owner = owner;
	drv->drv.module_name = mod_name;
	// Registered as manual so that nothing binds in the caller's context;
	// kseriod attaches it afterwards.
	unsigned manual = drv->manual_bind;
	// The caller's wish is kept in a local while the flag is forced on. It is cleared only after
	// driver_register() has succeeded, and then the attach event is queued.
	drv->manual_bind = 1;
	if (int error = driver_register(&drv->drv)) {
		printk(KERN_ERR "serio: driver_register() failed for %s, error: %d\n", drv->drv.name, error);
		return error;
	}
	if (!manual) {
		drv->manual_bind = 0;
		if (int error = serio_queue_event(drv, nullptr, SERIO_ATTACH_DRIVER)) {
			driver_unregister(&drv->drv);
			return error;
		}
	}
	return 0;
}

void serio_unregister_driver(serio_drv* drv)
{
	{
		mutex_guard guard(&serio_mutex);
		// Setting manual mode first keeps serio_find_driver() below from choosing this same driver
		// again, which would make the loop endless.
		drv->manual_bind = 1;
		serio_remove_pending_events(drv);
	again:
		list_for_each(p, &serio_port_list) {
			serio* port = list_entry(p, &serio::node);
			if (port->drv == drv) {
				serio_disconnect_port(port);
				serio_find_driver(port);
				// Disconnecting may have removed child ports from the list, including the next
				// one, so the walk starts over.
				goto again;
			}
		}
	}
	// Done after serio_mutex is released; by then no listed port has this driver in port->drv.
	driver_unregister(&drv->drv);
}

void serio_rescan(serio* port) { (void)serio_queue_event(port, nullptr, SERIO_RESCAN_PORT); }
void serio_reconnect(serio* port) { (void)serio_queue_event(port, nullptr, SERIO_RECONNECT_CHAIN); }

// port->drv is set before the port's open method runs, so bytes arriving during the open already
// reach the driver. A failed open clears it again and returns -1.
int serio_open(serio* port, serio_drv* drv)
{
	{
		spin_irq_guard guard(&port->lock);
		port->drv = drv;
	}
	if (port->open && port->open(port)) {
		spin_irq_guard guard(&port->lock);
		port->drv = nullptr;
		return -1;
	}
	return 0;
}

void serio_close(serio* port)
{
	// The port is closed before the driver is cleared, so a late byte still finds its driver
	// instead of triggering a rescan.
	if (port->close)
		port->close(port);
	spin_irq_guard guard(&port->lock);
	port->drv = nullptr;
}

// Bytes go to the driver under port->lock, so its interrupt method must not sleep or take that
// lock. Without a driver, a byte with no flags on a registered port queues a rescan and counts as
// handled; anything else returns IRQ_NONE.
int serio_interrupt(serio* port, u8 data, unsigned flags)
{
	spin_irqsave_guard guard(&port->lock);
	if (port->drv)
		return port->drv->interrupt(port, data, flags);
	if (!flags && port->registered) {
		serio_rescan(port);
		return IRQ_HANDLED;
	}
	return IRQ_NONE;
}

namespace {

int __init serio_init()
{
	if (int error = bus_register(&serio_bus)) {
		printk(KERN_ERR "serio: failed to register serio bus, error: %d\n", error);
		return error;
	}
	// The bus has to exist before the thread, which attaches devices and drivers to it. If the
	// thread cannot start, the bus is removed again.
	serio_task = kthread_run(serio_thread, nullptr, "kseriod");
	if (IS_ERR(serio_task)) {
		int error = static_cast<int>(PTR_ERR(serio_task));
		serio_task = nullptr;
		bus_unregister(&serio_bus);
		printk(KERN_ERR "serio: Failed to start kseriod, error: %d\n", error);
		return error;
	}
	return 0;
}
subsys_initcall(serio_init);

} // namespace
