// The input core: the registry of devices and handlers, binding by match
// tables, the event path (filtering against capabilities and state,
// autorepeat, grabs), keycode tables and the character major 13 whose
// minors belong to handlers.
#include "input_internal.h"
#include <zuvex/bitops.h>
#include <zuvex/bug.h>
#include <zuvex/cdev.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/rcupdate.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/uaccess.h>

// The count starts at 1, unlocked, and the wait list is linked to itself, so the mutex works
// without an init call. Lock order is this mutex, then a device's lock, then its event lock.
mutex input_registry_lock = { { 1 }, {}, { &input_registry_lock.wait_list, &input_registry_lock.wait_list } };
list_head input_dev_list = { &input_dev_list, &input_dev_list };
list_head input_handler_list = { &input_handler_list, &input_handler_list };
unsigned input_change_count;
waitqueue_head input_change_wait = { {}, { &input_change_wait.task_list, &input_change_wait.task_list } };

class_ input_class = { .name = "input" };

namespace {

// Indexed by minor / 32, so a handler with fops owns a block of 32 minors: minor 64 lands in slot
// 2. Entries change under the registry mutex.
input_event_handler* input_table[INPUT_HANDLER_SLOTS];
unsigned long input_device_number;

void input_changed()
{
	input_change_count++;
	wake_up_interruptible(&input_change_wait);
}

// The event path walks the binding list without the device's mutex: a
// binding is linked completely before it becomes reachable, and unlinking
// waits for a grace period before the binding may be freed.
void list_add_tail_published(list_head* n, list_head* head)
{
	n->next = head;
	n->prev = head->prev;
	// A compiler barrier: the node's own links must be written before the store below lets a
	// reader reach it.
	asm volatile("" ::: "memory");
	*const_cast<list_head* volatile*>(&head->prev->next) = n;
	head->prev = n;
}

void list_del_published(list_head* n)
{
	n->next->prev = n->prev;
	*const_cast<list_head* volatile*>(&n->prev->next) = n->next;
	n->prev = n;   // next stays valid for a reader standing on this node
}

bool is_event_supported(unsigned code, const unsigned long* bm, unsigned max)
{
	return code <= max && test_bit(code, bm);
}

// Fuzz filtering of an absolute value against the stored one.
int input_defuzz_abs_event(int value, int old, int fuzz)
{
	// With fuzz 8 and a stored 100: 102 stays 100, 106 becomes (300 + 106) / 4 = 101, 112 becomes
	// (100 + 112) / 2 = 106, and 120 passes unchanged. Fuzz 0 turns the filter off.
	if (fuzz) {
		if (value > old - fuzz / 2 && value < old + fuzz / 2)
			return old;
		if (value > old - fuzz && value < old + fuzz)
			return (old * 3 + value) / 4;
		if (value > old - fuzz * 2 && value < old + fuzz * 2)
			return (old + value) / 2;
	}
	return value;
}

// The event path holds neither the device's lock nor the registry mutex:
// it walks the bindings in an RCU read section (their changes publish and
// wait for readers, input_register_handle).
const list_head* bindings_for_rcu_walk(input_dev* dev) __no_lock_analysis { return &dev->bindings; }

// A grab takes the whole stream: its binding gets the event whatever its open count, and the
// others see nothing. The callers hold the event lock and the callbacks run inside a read section,
// so a handler's event callback must not sleep.
void input_pass_event(input_dev* dev, unsigned type, unsigned code, int value)
{
	rcu_read_lock();
	input_binding* grab = rcu_dereference(dev->grab);
	if (grab) {
		grab->handler->event(grab, type, code, value);
	} else {
		const list_head* head = bindings_for_rcu_walk(dev);
		for (list_head* p = rcu_dereference(head->next); p != head; p = rcu_dereference(p->next)) {
			input_binding* b = list_entry(p, &input_binding::d_node);
			if (b->open)
				b->handler->event(b, type, code, value);
		}
	}
	rcu_read_unlock();
}

// Repeat needs both times non-zero and a timer function, which input_register_device installs for
// drivers that preset neither time. One key repeats at a time: a new press replaces repeat_key and
// pushes the timer back.
void input_start_autorepeat(input_dev* dev, unsigned code)
{
	if (test_bit(EV_REP, dev->evbit) && dev->rep[REP_PERIOD] && dev->rep[REP_DELAY] && dev->timer.function) {
		dev->repeat_key = code;
		mod_timer(&dev->timer, jiffies + msecs_to_jiffies(static_cast<unsigned>(dev->rep[REP_DELAY])));
	}
}

void input_repeat_key(unsigned long data)
{
	auto* dev = reinterpret_cast<input_dev*>(data);
	spin_irqsave_guard guard(&dev->event_lock);
	// A release does not cancel the timer. A key that is no longer down or supported fails this
	// test instead, and the timer is not rearmed.
	if (test_bit(dev->repeat_key, dev->key) && is_event_supported(dev->repeat_key, dev->keybit, KEY_MAX)) {
		input_pass_event(dev, EV_KEY, dev->repeat_key, 2);
		// A set sync means that the last packet was closed, so the repeat needs a report of its
		// own. When it is clear, a packet is still open and its coming SYN_REPORT covers the
		// repeat.
		if (dev->sync)
			input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
		if (dev->rep[REP_PERIOD])
			mod_timer(&dev->timer, jiffies + msecs_to_jiffies(static_cast<unsigned>(dev->rep[REP_PERIOD])));
	}
}

constexpr int INPUT_IGNORE = 0, INPUT_PASS_TO_HANDLERS = 1, INPUT_PASS_TO_DEVICE = 2,
	INPUT_PASS_TO_ALL = INPUT_PASS_TO_HANDLERS | INPUT_PASS_TO_DEVICE;

// Filters one event against the device's capabilities and state and
// delivers it; the event lock is held.
void input_handle_event(input_dev* dev, unsigned type, unsigned code, int value)
{
	int disposition = INPUT_IGNORE;
	switch (type) {
	case EV_SYN:
		if (code == SYN_CONFIG) {
			disposition = INPUT_PASS_TO_ALL;
		} else if (code == SYN_REPORT && !dev->sync) {
			// sync stays set until another event passes, so a second report with nothing before it
			// is dropped.
			dev->sync = 1;
			disposition = INPUT_PASS_TO_HANDLERS;
		}
		break;
	case EV_KEY:
		// A press or release that matches the stored state is a duplicate and is dropped. A
		// repeat, value 2, differs from both 0 and 1, so it passes without touching the state or
		// the timer.
		if (is_event_supported(code, dev->keybit, KEY_MAX) && (test_bit(code, dev->key) ? 1 : 0) != value) {
			if (value != 2) {
				__change_bit(code, dev->key);
				if (value)
					input_start_autorepeat(dev, code);
			}
			disposition = INPUT_PASS_TO_HANDLERS;
		}
		break;
	case EV_SW:
		if (is_event_supported(code, dev->swbit, SW_MAX) && (test_bit(code, dev->sw) ? 1 : 0) != value) {
			__change_bit(code, dev->sw);
			disposition = INPUT_PASS_TO_HANDLERS;
		}
		break;
	case EV_ABS:
		if (is_event_supported(code, dev->absbit, ABS_MAX)) {
			// The filtered value is what gets compared and stored, so small jitter yields the old
			// value and is dropped.
			value = input_defuzz_abs_event(value, dev->abs[code], dev->absfuzz[code]);
			if (dev->abs[code] != value) {
				dev->abs[code] = value;
				disposition = INPUT_PASS_TO_HANDLERS;
			}
		}
		break;
	case EV_REL:
		if (is_event_supported(code, dev->relbit, REL_MAX) && value)
			disposition = INPUT_PASS_TO_HANDLERS;
		break;
	case EV_MSC:
		if (is_event_supported(code, dev->mscbit, MSC_MAX))
			disposition = INPUT_PASS_TO_ALL;
		break;
	case EV_LED:
		if (is_event_supported(code, dev->ledbit, LED_MAX) && (test_bit(code, dev->led) ? 1 : 0) != value) {
			__change_bit(code, dev->led);
			disposition = INPUT_PASS_TO_ALL;
		}
		break;
	case EV_SND:
		if (is_event_supported(code, dev->sndbit, SND_MAX)) {
			// The bit records on or off, but two non-zero values may differ, so a supported sound
			// event is passed on even when the bit stays: 440 followed by 880 reaches the driver
			// twice.
			if (!!test_bit(code, dev->snd) != !!value)
				__change_bit(code, dev->snd);
			disposition = INPUT_PASS_TO_ALL;
		}
		break;
	case EV_REP:
		if (code <= REP_MAX && value >= 0 && dev->rep[code] != value) {
			dev->rep[code] = value;
			disposition = INPUT_PASS_TO_ALL;
		}
		break;
	case EV_FF:
		// Negative values stop here, so the gain and auto-centre cases of input_ff_event test just
		// the upper bound.
		if (value >= 0)
			disposition = INPUT_PASS_TO_ALL;
		break;
	case EV_PWR:
		disposition = INPUT_PASS_TO_ALL;
		break;
	default:
		break;
	}
	if (disposition != INPUT_IGNORE && type != EV_SYN)
		dev->sync = 0;
	// The driver sees the event before the handlers do. Its callback runs with the event lock held
	// and interrupts off, so it must not sleep.
	if ((disposition & INPUT_PASS_TO_DEVICE) && dev->event)
		dev->event(dev, type, code, value);
	if (disposition & INPUT_PASS_TO_HANDLERS)
		input_pass_event(dev, type, code, value);
}

// The keycode table's entry at scancode, read by its entry size.
unsigned input_fetch_keycode(input_dev* dev, int scancode)
{
	switch (dev->keycodesize) {
	case 1:
		return static_cast<u8*>(dev->keycode)[scancode];
	case 2:
		return static_cast<u16*>(dev->keycode)[scancode];
	default:
		return static_cast<u32*>(dev->keycode)[scancode];
	}
}

int input_default_getkeycode(input_dev* dev, int scancode, int* keycode)
{
	// An entry size of 0 means that there is no table to read. The cast makes a negative scancode
	// huge, so one comparison covers both ends.
	if (!dev->keycodesize || static_cast<u32>(scancode) >= dev->keycodemax)
		return -EINVAL;
	*keycode = static_cast<int>(input_fetch_keycode(dev, scancode));
	return 0;
}

int input_default_setkeycode(input_dev* dev, int scancode, int keycode)
{
	if (static_cast<u32>(scancode) >= dev->keycodemax || !dev->keycodesize)
		return -EINVAL;
	// The keycode must fit an entry: 0x100 >> 8 is 1, so a one-byte table refuses it. Four-byte
	// entries skip the test, since a shift by the full width is undefined.
	if (dev->keycodesize < sizeof(int) && (keycode >> (dev->keycodesize * 8)))
		return -EINVAL;
	int old;
	switch (dev->keycodesize) {
	case 1: {
		u8* k = static_cast<u8*>(dev->keycode);
		old = k[scancode];
		k[scancode] = static_cast<u8>(keycode);
		break;
	}
	case 2: {
		u16* k = static_cast<u16*>(dev->keycode);
		old = k[scancode];
		k[scancode] = static_cast<u16>(keycode);
		break;
	}
	default: {
		u32* k = static_cast<u32*>(dev->keycode);
		old = static_cast<int>(k[scancode]);
		k[scancode] = static_cast<u32>(keycode);
		break;
	}
	}
	// The old keycode loses its capability bit first. The scan below gives it back if some
	// scancode still maps to it, which includes the case where old and new are equal.
	if (static_cast<unsigned>(old) <= KEY_MAX)
		__clear_bit(static_cast<unsigned>(old), dev->keybit);
	__set_bit(static_cast<unsigned>(keycode), dev->keybit);
	for (u32 i = 0; i < dev->keycodemax; i++) {
		if (static_cast<int>(input_fetch_keycode(dev, static_cast<int>(i))) == old) {
			if (static_cast<unsigned>(old) <= KEY_MAX)
				__set_bit(static_cast<unsigned>(old), dev->keybit);
			break;
		}
	}
	return 0;
}

bool bitmap_subset_words(const unsigned long* sub, const unsigned long* set, unsigned words)
{
	for (unsigned i = 0; i < words; i++)
		if ((sub[i] & set[i]) != sub[i])
			return false;
	return true;
}

// The table ends at an entry whose flags and driver_info are both zero, so an entry that matches
// by bitmaps alone needs a non-zero driver_info.
const input_match_entry* input_match_device(const input_match_entry* table, input_dev* dev)
{
	for (const input_match_entry* id = table; id->flags || id->driver_info; id++)
		if (input_match_device_entry(id, dev))
			return id;
	return nullptr;
}

// -ENODEV stands for a blacklisted device, no match, or a refusal by connect, and is not logged.
// Callers hold the registry mutex and ignore the result, so one failed pairing does not stop the
// rest.
int input_attach_handler(input_dev* dev, input_event_handler* handler)
{
	if (handler->blacklist && input_match_device(handler->blacklist, dev))
		return -ENODEV;
	const input_match_entry* id = input_match_device(handler->id_table, dev);
	if (!id)
		return -ENODEV;
	int error = handler->connect(handler, dev, id);
	if (error && error != -ENODEV)
		printk(KERN_ERR "input: failed to attach handler %s to device %s, error: %d\n", handler->name,
			dev_name(&dev->dev), error);
	return error;
}

void input_release_grab_locked(input_dev* dev, input_binding* b) __must_hold(dev->lock)
{
	if (dev->grab != b)
		return;
	// The grab is cleared and current readers are waited for before start runs, so the other
	// handlers resume once no event is still being routed by the old grab.
	rcu_assign_pointer(dev->grab, static_cast<input_binding*>(nullptr));
	synchronize_rcu();
	list_for_each(p, &dev->bindings) {
		input_binding* o = list_entry(p, &input_binding::d_node);
		if (o->open && o->handler->start)
			o->handler->start(o);
	}
}

// Runs when the last reference is dropped, so the force feedback state lives as long as the device
// does.
void input_dev_release(device* d)
{
	input_dev* dev = to_input_dev(d);
	input_ff_destroy(dev);
	kfree(dev);
}

} // namespace

// An identity field counts when its flag is set. The bitmaps are compared regardless of flags: an
// empty one in the entry is a subset of anything and so demands nothing.
bool input_match_device_entry(const input_match_entry* id, const input_dev* dev)
{
	if ((id->flags & INPUT_MATCH_BUS) && id->bustype != dev->id.bustype)
		return false;
	if ((id->flags & INPUT_MATCH_VENDOR) && id->vendor != dev->id.vendor)
		return false;
	if ((id->flags & INPUT_MATCH_PRODUCT) && id->product != dev->id.product)
		return false;
	if ((id->flags & INPUT_MATCH_VERSION) && id->version != dev->id.version)
		return false;
	return bitmap_subset_words(id->evbit, dev->evbit, input_words(EV_MAX)) &&
		bitmap_subset_words(id->keybit, dev->keybit, input_words(KEY_MAX)) &&
		bitmap_subset_words(id->relbit, dev->relbit, input_words(REL_MAX)) &&
		bitmap_subset_words(id->absbit, dev->absbit, input_words(ABS_MAX)) &&
		bitmap_subset_words(id->mscbit, dev->mscbit, input_words(MSC_MAX)) &&
		bitmap_subset_words(id->ledbit, dev->ledbit, input_words(LED_MAX)) &&
		bitmap_subset_words(id->sndbit, dev->sndbit, input_words(SND_MAX)) &&
		bitmap_subset_words(id->ffbit, dev->ffbit, input_words(FF_MAX)) &&
		bitmap_subset_words(id->swbit, dev->swbit, input_words(SW_MAX));
}

void input_event(input_dev* dev, unsigned type, unsigned code, int value)
{
	if (type > EV_MAX || !test_bit(type, dev->evbit))
		return;
	add_input_randomness(type, code, static_cast<unsigned>(value));
	spin_irqsave_guard guard(&dev->event_lock);
	input_handle_event(dev, type, code, value);
}

// While another binding holds the grab, an injected event is dropped without an error. The
// holder's own events still go through the usual filter.
void input_inject_event(input_binding* b, unsigned type, unsigned code, int value)
{
	input_dev* dev = b->dev;
	if (type > EV_MAX || !test_bit(type, dev->evbit))
		return;
	spin_irqsave_guard guard(&dev->event_lock);
	rcu_read_lock();
	input_binding* grab = rcu_dereference(dev->grab);
	if (!grab || grab == b)
		input_handle_event(dev, type, code, value);
	rcu_read_unlock();
}

input_dev* input_allocate_device()
{
	auto* dev = kzalloc_obj<input_dev>(GFP_KERNEL);
	if (!dev)
		return nullptr;
	device_initialize(&dev->dev);
	dev->dev.kind = &input_dev_kind;
	dev->dev.cls = &input_class;
	dev->dev.release = input_dev_release;
	mutex_init(&dev->lock);
	INIT_LIST_HEAD(unshared_addr(dev->bindings));
	INIT_LIST_HEAD(unshared_addr(dev->node));
	init_timer(&dev->timer);
	return dev;
}

void input_free_device(input_dev* dev)
{
	if (dev)
		put_device(&dev->dev);
}

// An unknown type returns before evbit changes. EV_PWR has no code bitmap, so its code is ignored;
// for the other types code must lie within the type's range, which is not checked here.
void input_set_capability(input_dev* dev, unsigned type, unsigned code)
{
	switch (type) {
	case EV_KEY:
		__set_bit(code, dev->keybit);
		break;
	case EV_REL:
		__set_bit(code, dev->relbit);
		break;
	case EV_ABS:
		__set_bit(code, dev->absbit);
		break;
	case EV_MSC:
		__set_bit(code, dev->mscbit);
		break;
	case EV_SW:
		__set_bit(code, dev->swbit);
		break;
	case EV_LED:
		__set_bit(code, dev->ledbit);
		break;
	case EV_SND:
		__set_bit(code, dev->sndbit);
		break;
	case EV_FF:
		__set_bit(code, dev->ffbit);
		break;
	case EV_PWR:
		break;
	default:
		printk(KERN_ERR "input_set_capability: unknown type %u (code %u)\n", type, code);
		dump_stack();
		return;
	}
	__set_bit(type, dev->evbit);
}

int input_register_device(input_dev* dev)
{
	__set_bit(EV_SYN, dev->evbit);
	// A driver that presets either time keeps its values and gets no timer function from here. The
	// defaults are in milliseconds: a quarter of a second, then about 30 repeats a second.
	if (!dev->rep[REP_DELAY] && !dev->rep[REP_PERIOD]) {
		dev->timer.data = reinterpret_cast<unsigned long>(dev);
		dev->timer.function = input_repeat_key;
		dev->rep[REP_DELAY] = 250;
		dev->rep[REP_PERIOD] = 33;
	}
	if (!dev->getkeycode)
		dev->getkeycode = input_default_getkeycode;
	if (!dev->setkeycode)
		dev->setkeycode = input_default_setkeycode;
	dev_set_name(&dev->dev, "input%ld", static_cast<long>(input_device_number++));
	if (int error = device_add(&dev->dev))
		return error;
	char* path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
	printk(KERN_INFO "input: %s as %s\n", dev->name ? dev->name : "Unspecified device", path ? path : "N/A");
	kfree(path);
	// The device was added before this wait, so an interrupted one has to take it out again. On an
	// error the caller still holds its reference, to be dropped with input_free_device.
	mutex_guard guard(&input_registry_lock, lock_wait::interruptible);
	if (int error = guard.error()) {
		device_del(&dev->dev);
		return error;
	}
	list_add_tail(&dev->node, &input_dev_list);
	list_for_each(p, &input_handler_list)
		(void)input_attach_handler(dev, list_entry(p, &input_event_handler::node));
	input_changed();
	return 0;
}

void input_unregister_device(input_dev* dev)
{
	{
		mutex_guard guard(&dev->lock);
		// Set under the device's lock, which input_open_device also takes, so opens are refused
		// from here on.
		dev->going_away = 1;
		spin_irq_guard ev(&dev->event_lock);
		// Keys still down are released and closed with a report while the bindings are open; once
		// open is cleared below, ungrabbed handlers would miss the releases and keep the keys
		// pressed.
		if (test_bit(EV_KEY, dev->evbit)) {
			for (unsigned code = 0; code <= KEY_MAX; code++) {
				if (is_event_supported(code, dev->keybit, KEY_MAX) && test_bit(code, dev->key)) {
					__clear_bit(code, dev->key);
					input_pass_event(dev, EV_KEY, code, 0);
				}
			}
			input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
		}
		list_for_each(p, &dev->bindings)
			list_entry(p, &input_binding::d_node)->open = 0;
	}
	{
		mutex_guard guard(&input_registry_lock);
		list_head* bindings = input_bindings_for_registry(dev);
		list_head* p = bindings->next;
		while (p != bindings) {
			// disconnect is expected to unlink the binding and may free it, so the next pointer is
			// read first.
			list_head* next = p->next;
			input_binding* b = list_entry(p, &input_binding::d_node);
			b->handler->disconnect(b);
			p = next;
		}
		WARN_ON(!list_empty(bindings));
		// input_repeat_key takes the event lock, so waiting for it while holding that lock would
		// deadlock. It must have finished before the device can be freed.
		del_timer_sync(&dev->timer);
		list_del_init(&dev->node);
		input_changed();
	}
	device_unregister(&dev->dev);
}

int input_register_handler(input_event_handler* handler)
{
	mutex_guard guard(&input_registry_lock, lock_wait::interruptible);
	if (int error = guard.error())
		return error;
	INIT_LIST_HEAD(&handler->bindings);
	// A handler without fops takes no minors. A taken slot is refused before the handler is
	// linked, so there is nothing to undo.
	if (handler->fops) {
		unsigned slot = static_cast<unsigned>(handler->minor) / 32;
		if (slot >= INPUT_HANDLER_SLOTS || input_table[slot])
			return -EBUSY;
		input_table[slot] = handler;
	}
	list_add_tail(&handler->node, &input_handler_list);
	list_for_each(p, &input_dev_list)
		(void)input_attach_handler(list_entry(p, &input_dev::node), handler);
	input_changed();
	return 0;
}

void input_unregister_handler(input_event_handler* handler)
{
	mutex_guard guard(&input_registry_lock);
	list_head* p = handler->bindings.next;
	while (p != &handler->bindings) {
		list_head* next = p->next;
		input_binding* b = list_entry(p, &input_binding::h_node);
		handler->disconnect(b);
		p = next;
	}
	WARN_ON(!list_empty(&handler->bindings));
	list_del_init(&handler->node);
	if (handler->fops)
		input_table[static_cast<unsigned>(handler->minor) / 32] = nullptr;
	input_changed();
}

int input_register_handle(input_binding* b) __must_hold(input_registry_lock)
{
	input_dev* dev = b->dev;
	{
		mutex_guard guard(&dev->lock, lock_wait::interruptible);
		if (int error = guard.error())
			return error;
		list_add_tail_published(&b->d_node, &dev->bindings);
	}
	synchronize_rcu();
	list_add_tail(&b->h_node, &b->handler->bindings);
	if (b->handler->start)
		b->handler->start(b);
	return 0;
}

void input_unregister_handle(input_binding* b) __must_hold(input_registry_lock)
{
	input_dev* dev = b->dev;
	list_del_init(&b->h_node);
	{
		mutex_guard guard(&dev->lock);
		list_del_published(&b->d_node);
	}
	synchronize_rcu();
}

int input_open_device(input_binding* b)
{
	input_dev* dev = b->dev;
	mutex_guard guard(&dev->lock, lock_wait::interruptible);
	if (int error = guard.error())
		return error;
	if (dev->going_away)
		return -ENODEV;
	// b->open counts this binding's opens and users those of the whole device, so the driver's
	// open runs for the first user. Both counts are raised before that call and taken back if it
	// fails; the grace period then lets a reader that saw the binding open finish.
	b->open++;
	if (!dev->users++ && dev->open) {
		if (int error = dev->open(dev)) {
			dev->users--;
			if (!--b->open)
				synchronize_rcu();
			return error;
		}
	}
	return 0;
}

void input_close_device(input_binding* b)
{
	input_dev* dev = b->dev;
	mutex_guard guard(&dev->lock);
	// The grab goes first: a closed binding that kept it would cut the other handlers off.
	input_release_grab_locked(dev, b);
	if (!--dev->users && dev->close)
		dev->close(dev);
	// After this wait no event callback that saw the binding open is still running.
	if (!--b->open)
		synchronize_rcu();
}

int input_grab_device(input_binding* b)
{
	input_dev* dev = b->dev;
	mutex_guard guard(&dev->lock, lock_wait::interruptible);
	if (int error = guard.error())
		return error;
	// A second grab is refused even from the binding that already holds it. The wait below lets
	// events already on their way to other handlers finish before the caller is told that it has
	// the device.
	if (dev->grab)
		return -EBUSY;
	rcu_assign_pointer(dev->grab, b);
	synchronize_rcu();
	return 0;
}

void input_release_device(input_binding* b)
{
	input_dev* dev = b->dev;
	mutex_guard guard(&dev->lock);
	input_release_grab_locked(dev, b);
}

int input_flush_device(input_binding* b, file* f)
{
	input_dev* dev = b->dev;
	mutex_guard guard(&dev->lock, lock_wait::interruptible);
	if (int error = guard.error())
		return error;
	return dev->flush ? dev->flush(dev, f) : 0;
}

int input_get_keycode(input_dev* dev, int scancode, int* keycode)
{
	if (scancode < 0)
		return -EINVAL;
	return dev->getkeycode(dev, scancode, keycode);
}

int input_set_keycode(input_dev* dev, int scancode, int keycode)
{
	if (scancode < 0 || keycode < 0 || keycode > static_cast<int>(KEY_MAX))
		return -EINVAL;
	// The event lock keeps the event path from seeing the table and keybit half changed. A
	// driver's own getkeycode and setkeycode run under it here and must not sleep.
	spin_irqsave_guard guard(&dev->event_lock);
	int old;
	if (int error = dev->getkeycode(dev, scancode, &old))
		return error;
	if (int error = dev->setkeycode(dev, scancode, keycode))
		return error;
	// If the old keycode is no longer produced by any scancode while its key is down,
	// input_handle_event would drop the release as unsupported. The release is therefore sent from
	// here.
	if (test_bit(EV_KEY, dev->evbit) && static_cast<unsigned>(old) <= KEY_MAX &&
		!test_bit(static_cast<unsigned>(old), dev->keybit) &&
		test_bit(static_cast<unsigned>(old), dev->key)) {
		__clear_bit(static_cast<unsigned>(old), dev->key);
		input_pass_event(dev, EV_KEY, static_cast<unsigned>(old), 0);
		if (dev->sync)
			input_pass_event(dev, EV_SYN, SYN_REPORT, 1);
	}
	return 0;
}

int input_event_from_user(user_ptr<const char> buf, input_event_record* ev)
{
	return copy_from_user(ev, buf, sizeof(*ev)) ? -EFAULT : 0;
}

int input_event_to_user(user_ptr<char> buf, const input_event_record* ev)
{
	return copy_to_user(buf, ev, sizeof(*ev)) ? -EFAULT : 0;
}

int input_ff_effect_from_user(user_ptr<const char> buf, size_t size, input_ff_effect* effect)
{
	if (size != sizeof(input_ff_effect))
		return -EINVAL;
	return copy_from_user(effect, buf, sizeof(*effect)) ? -EFAULT : 0;
}

namespace {

// Major 13: the file goes to the handler that owns the minor's slot.
int input_open_file(inode* ino, file* f)
{
	kernel_lock_guard bkl;
	input_event_handler* handler = input_table[MINOR(ino->i_rdev) / 32];
	if (!handler || !handler->fops || !handler->fops->open)
		return -ENODEV;
	// The switch sends later calls on this file straight to the handler; a failed open puts the
	// old table back.
	const file_ops* old = f->f_op;
	f->f_op = handler->fops;
	int err = f->f_op->open(ino, f);
	if (err)
		f->f_op = old;
	return err;
}

const file_ops input_fops = { .open = input_open_file };

int __init input_init()
{
	if (int err = class_register(&input_class)) {
		printk(KERN_ERR "input: unable to register input_dev class\n");
		return err;
	}
	// Each failure undoes the earlier steps in reverse order. The character device comes last, so
	// no open arrives before the class and the /proc files exist.
	if (input_proc_init()) {
		class_unregister(&input_class);
		return -ENOMEM;
	}
	if (int err = register_chrdev(INPUT_MAJOR, "input", &input_fops)) {
		printk(KERN_ERR "input: unable to register char major %d", INPUT_MAJOR);
		input_proc_exit();
		class_unregister(&input_class);
		return err;
	}
	return 0;
}
subsys_initcall(input_init);

} // namespace

// What loadable device drivers call.
EXPORT_SYMBOL(input_allocate_device);
EXPORT_SYMBOL(input_free_device);
EXPORT_SYMBOL(input_set_capability);
EXPORT_SYMBOL(input_register_device);
EXPORT_SYMBOL(input_unregister_device);
EXPORT_SYMBOL(input_event);
