// What user space sees of input devices: the sysfs files of the class
// "input", the device events with their capability variables, the module
// alias, and the two listings under /proc/bus/input.
#include "input_internal.h"
#include <zuvex/bitops.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/poll.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// Bitmap text: the words from the highest non-zero one down to word 0,
// "%lx" each, separated by spaces.  Returns the length it needed (what
// fits in size is written, always terminated when size is non-zero).
int input_print_bitmap(char* buf, int size, const unsigned long* bitmap, unsigned max)
{
	int words = static_cast<int>(input_words(max));
	int i = words - 1;
	// Word 0 is kept even when it is zero, so an empty bitmap reads "0". Inner words are not
	// padded: 1, 0x10 and 0 from low to high give "10 1".
	while (i > 0 && !bitmap[i])
		i--;
	int len = 0;
	for (; i >= 0; i--) {
		// len counts what the whole text needs and may pass size. From then on room is 0, snprintf
		// writes nothing, and the pointer stays at buf instead of running past the end.
		int room = len < size ? size - len : 0;
		len += snprintf(buf + (room ? len : 0), static_cast<size_t>(room), "%lx%s", bitmap[i], i > 0 ? " " : "");
	}
	return len;
}

// The module alias: identity, then per event class every set code of its
// range (the top code of each range is never listed).
int input_print_modalias_bits(char* buf, int size, int len, char letter, const unsigned long* bm, unsigned min,
	unsigned max)
{
	auto put = [&](const char* fmt, unsigned v) {
		int room = len < size ? size - len : 0;
		len += snprintf(buf + (room ? len : 0), static_cast<size_t>(room), fmt, v);
	};
	// The letter is written even when no code is set, so each class keeps its place in the alias.
	// Event types 0 and 1 alone give "e0,1,".
	put("%c", static_cast<unsigned>(letter));
	for (unsigned i = min; i < max; i++)
		if (test_bit(i, bm))
			put("%X,", i);
	return len;
}

// Ids of 3, 0x1234, 5 and 0x110 start the alias as "input:b0003v1234p0005e0110-", and the classes
// follow in fixed order. The result is the length needed and may exceed size, so callers have to
// check it.
int input_print_modalias(char* buf, int size, const input_dev* dev, bool newline)
{
	int len = snprintf(buf, static_cast<size_t>(size), "input:b%04Xv%04Xp%04Xe%04X-", dev->id.bustype,
		dev->id.vendor, dev->id.product, dev->id.version);
	len = input_print_modalias_bits(buf, size, len, 'e', dev->evbit, 0, EV_MAX);
	// Key codes below 0x71 are left out, so a device that has just such codes shows a bare "k".
	len = input_print_modalias_bits(buf, size, len, 'k', dev->keybit, 0x71, KEY_MAX);
	len = input_print_modalias_bits(buf, size, len, 'r', dev->relbit, 0, REL_MAX);
	len = input_print_modalias_bits(buf, size, len, 'a', dev->absbit, 0, ABS_MAX);
	len = input_print_modalias_bits(buf, size, len, 'm', dev->mscbit, 0, MSC_MAX);
	len = input_print_modalias_bits(buf, size, len, 'l', dev->ledbit, 0, LED_MAX);
	len = input_print_modalias_bits(buf, size, len, 's', dev->sndbit, 0, SND_MAX);
	len = input_print_modalias_bits(buf, size, len, 'f', dev->ffbit, 0, FF_MAX);
	len = input_print_modalias_bits(buf, size, len, 'w', dev->swbit, 0, SW_MAX);
	if (newline) {
		int room = len < size ? size - len : 0;
		len += snprintf(buf + (room ? len : 0), static_cast<size_t>(room), "\n");
	}
	return len;
}

// snprintf returns the length it wanted, while a show function must return what is in the page. An
// overlong text therefore counts as SYSFS_PAGE - 1, the page without its terminator.
ssize_t cut(int len) { return len < static_cast<int>(SYSFS_PAGE) ? len : static_cast<int>(SYSFS_PAGE) - 1; }

// A device may leave its name, phys or uniq null; the file then reads as an empty line.
const char* text_or_empty(const char* s) { return s ? s : ""; }

ssize_t name_show(device* d, device_attr_file*, char* buf)
{
	return cut(snprintf(buf, SYSFS_PAGE, "%s\n", text_or_empty(to_input_dev(d)->name)));
}
ssize_t phys_show(device* d, device_attr_file*, char* buf)
{
	return cut(snprintf(buf, SYSFS_PAGE, "%s\n", text_or_empty(to_input_dev(d)->phys)));
}
ssize_t uniq_show(device* d, device_attr_file*, char* buf)
{
	return cut(snprintf(buf, SYSFS_PAGE, "%s\n", text_or_empty(to_input_dev(d)->uniq)));
}
ssize_t modalias_show(device* d, device_attr_file*, char* buf)
{
	return cut(input_print_modalias(buf, SYSFS_PAGE, to_input_dev(d), true));
}

device_attr_file attr_name = { { "name", nullptr, 0444 }, name_show, nullptr };
device_attr_file attr_phys = { { "phys", nullptr, 0444 }, phys_show, nullptr };
device_attr_file attr_uniq = { { "uniq", nullptr, 0444 }, uniq_show, nullptr };
device_attr_file attr_modalias = { { "modalias", nullptr, 0444 }, modalias_show, nullptr };
sysfs_attr* input_dev_attrs[] = { &attr_name.attr, &attr_phys.attr, &attr_uniq.attr, &attr_modalias.attr, nullptr };
const sysfs_group input_dev_attr_group = { nullptr, nullptr, input_dev_attrs };

// One instance per identity field, since a show function is not told which field to print. Four
// hex digits and a newline cannot overrun the page, so cut is not needed: 3 reads "0003".
template <u16 input_ident::*field>
ssize_t id_show(device* d, device_attr_file*, char* buf)
{
	return snprintf(buf, SYSFS_PAGE, "%04x\n", to_input_dev(d)->id.*field);
}
device_attr_file attr_bustype = { { "bustype", nullptr, 0444 }, id_show<&input_ident::bustype>, nullptr };
device_attr_file attr_vendor = { { "vendor", nullptr, 0444 }, id_show<&input_ident::vendor>, nullptr };
device_attr_file attr_product = { { "product", nullptr, 0444 }, id_show<&input_ident::product>, nullptr };
device_attr_file attr_version = { { "version", nullptr, 0444 }, id_show<&input_ident::version>, nullptr };
sysfs_attr* input_id_attrs[] = { &attr_bustype.attr, &attr_vendor.attr, &attr_product.attr, &attr_version.attr,
	nullptr };
const sysfs_group input_id_attr_group = { "id", nullptr, input_id_attrs };

// bm points to a bitmap member of input_dev and max is its highest code, both fixed at compile
// time. If the bitmap text already fills the page, the newline is left out and cut limits the
// result.
template <auto bm, unsigned max>
ssize_t cap_show(device* d, device_attr_file*, char* buf)
{
	int len = input_print_bitmap(buf, SYSFS_PAGE, &(to_input_dev(d)->*bm)[0], max);
	int room = len < static_cast<int>(SYSFS_PAGE) ? static_cast<int>(SYSFS_PAGE) - len : 0;
	len += snprintf(buf + (room ? len : 0), static_cast<size_t>(room), "\n");
	return cut(len);
}
device_attr_file attr_ev = { { "ev", nullptr, 0444 }, cap_show<&input_dev::evbit, EV_MAX>, nullptr };
device_attr_file attr_key = { { "key", nullptr, 0444 }, cap_show<&input_dev::keybit, KEY_MAX>, nullptr };
device_attr_file attr_rel = { { "rel", nullptr, 0444 }, cap_show<&input_dev::relbit, REL_MAX>, nullptr };
device_attr_file attr_abs = { { "abs", nullptr, 0444 }, cap_show<&input_dev::absbit, ABS_MAX>, nullptr };
device_attr_file attr_msc = { { "msc", nullptr, 0444 }, cap_show<&input_dev::mscbit, MSC_MAX>, nullptr };
device_attr_file attr_led = { { "led", nullptr, 0444 }, cap_show<&input_dev::ledbit, LED_MAX>, nullptr };
device_attr_file attr_snd = { { "snd", nullptr, 0444 }, cap_show<&input_dev::sndbit, SND_MAX>, nullptr };
device_attr_file attr_ff = { { "ff", nullptr, 0444 }, cap_show<&input_dev::ffbit, FF_MAX>, nullptr };
device_attr_file attr_sw = { { "sw", nullptr, 0444 }, cap_show<&input_dev::swbit, SW_MAX>, nullptr };
sysfs_attr* input_caps_attrs[] = { &attr_ev.attr, &attr_key.attr, &attr_rel.attr, &attr_abs.attr, &attr_msc.attr,
	&attr_led.attr, &attr_snd.attr, &attr_ff.attr, &attr_sw.attr, nullptr };
const sysfs_group input_caps_attr_group = { "capabilities", nullptr, input_caps_attrs };

// The unnamed group puts its files in the device's own directory; the named ones become the
// subdirectories "id" and "capabilities".
const sysfs_group* input_dev_attr_groups[] = { &input_dev_attr_group, &input_id_attr_group, &input_caps_attr_group,
	nullptr };

// Device events.  A bitmap or the alias is written straight after its
// "NAME=" in the event's buffer; one that does not fit fails the event.
int add_uevent_text(uevent_env* env, const char* name, auto print)
{
	if (int err = add_uevent_var(env, "%s=", name))
		return err;
	// buflen counts the terminator. In an empty buffer "EV=" makes it 4, so the text starts at 3;
	// writing "3" there adds 1, and the resulting 5 covers "EV=3" with its single terminator.
	int start = env->buflen - 1;   // over the terminator
	int room = UEVENT_BUFFER_SIZE - start;
	int len = print(env->buf + start, room);
	// len leaves out the terminator, so a len equal to room already means that the last character
	// was cut.
	if (len >= room)
		return -ENOMEM;
	env->buflen += len;
	return 0;
}

int add_uevent_bitmap(uevent_env* env, const char* name, const unsigned long* bm, unsigned max)
{
	return add_uevent_text(env, name, [&](char* buf, int room) { return input_print_bitmap(buf, room, bm, max); });
}

// The first variable that does not fit ends the sequence, and its error fails the event. A null
// name, phys or uniq leaves its variable out instead of sending an empty one.
int input_dev_uevent(device* d, uevent_env* env)
{
	input_dev* dev = to_input_dev(d);
	if (int err = add_uevent_var(env, "PRODUCT=%x/%x/%x/%x", dev->id.bustype, dev->id.vendor, dev->id.product,
		    dev->id.version))
		return err;
	if (dev->name)
		if (int err = add_uevent_var(env, "NAME=\"%s\"", dev->name))
			return err;
	if (dev->phys)
		if (int err = add_uevent_var(env, "PHYS=\"%s\"", dev->phys))
			return err;
	if (dev->uniq)
		if (int err = add_uevent_var(env, "UNIQ=\"%s\"", dev->uniq))
			return err;
	if (int err = add_uevent_bitmap(env, "EV", dev->evbit, EV_MAX))
		return err;
	struct cap {
		unsigned type;
		const char* name;
		const unsigned long* bm;
		unsigned max;
	};
	// Pairs each event type with its own bitmap. A type missing from evbit gets no variable, even
	// if bits are set in its bitmap.
	const cap caps[] = {
		{ EV_KEY, "KEY", dev->keybit, KEY_MAX }, { EV_REL, "REL", dev->relbit, REL_MAX },
		{ EV_ABS, "ABS", dev->absbit, ABS_MAX }, { EV_MSC, "MSC", dev->mscbit, MSC_MAX },
		{ EV_LED, "LED", dev->ledbit, LED_MAX }, { EV_SND, "SND", dev->sndbit, SND_MAX },
		{ EV_FF, "FF", dev->ffbit, FF_MAX }, { EV_SW, "SW", dev->swbit, SW_MAX },
	};
	for (const cap& c : caps)
		if (test_bit(c.type, dev->evbit))
			if (int err = add_uevent_bitmap(env, c.name, c.bm, c.max))
				return err;
	return add_uevent_text(env, "MODALIAS",
		[&](char* buf, int room) { return input_print_modalias(buf, room, dev, false); });
}

} // namespace

// The kind every input device gets (the core sets the release itself).
const device_kind input_dev_kind = { "input", input_dev_attr_groups, input_dev_uevent, nullptr };

namespace {

// /proc/bus/input: each listing holds the registry mutex from start to
// stop; a start interrupted while waiting lists nothing.
struct listing_state {
	// Tells list_stop whether there is a mutex to release: the seq_file core calls stop even after
	// a start that returned null.
	bool locked;
	unsigned seen_changes;   // the change count this open file has reported
};

// *pos is the index to resume at. It is counted anew from the head because the mutex is dropped
// between reads and the list may have changed. An index past the end returns null with the mutex
// still held, for list_stop to release.
void* list_start(seq_stream* s, loff_t* pos, list_head* head)
{
	auto* st = static_cast<listing_state*>(s->owner_data);
	st->locked = mutex_lock_interruptible(&input_registry_lock) == 0;
	if (!st->locked)
		return nullptr;
	loff_t i = 0;
	list_for_each(p, head)
		if (i++ == *pos)
			return p;
	return nullptr;
}

// The position moves on even at the end of the list, so the next list_start finds nothing there
// and the last entry is not shown again.
void* list_next(seq_stream*, void* v, loff_t* pos, list_head* head)
{
	++*pos;
	list_head* p = static_cast<list_head*>(v)->next;
	return p == head ? nullptr : p;
}

void list_stop(seq_stream* s, void*) __no_lock_analysis
{
	auto* st = static_cast<listing_state*>(s->owner_data);
	if (st->locked)
		mutex_unlock(&input_registry_lock);
	st->locked = false;
}

void seq_bitmap(seq_stream* s, const char* name, const unsigned long* bm, unsigned max)
{
	// Room for 24 words of eight hex digits, each followed by a space, and a terminator: 24 * 9 +
	// 1 = 217. Longer text would be cut, as the returned length is not looked at.
	char buf[24 * 9 + 1];
	input_print_bitmap(buf, sizeof(buf), bm, max);
	seq_printf(s, "B: %s=%s\n", name, buf);
}

void* devices_start(seq_stream* s, loff_t* pos) __no_lock_analysis { return list_start(s, pos, &input_dev_list); }
void* devices_next(seq_stream* s, void* v, loff_t* pos) { return list_next(s, v, pos, &input_dev_list); }

// Between list_start and list_stop: under the registry mutex.
int devices_show(seq_stream* s, void* v) __must_hold(input_registry_lock)
{
	input_dev* dev = list_entry(static_cast<list_head*>(v), &input_dev::node);
	// The path is allocated for this call and may be null, which leaves the Sysfs line empty;
	// kfree at the end accepts that too.
	char* path = kobject_get_path(&dev->dev.kobj, GFP_KERNEL);
	seq_printf(s, "I: Bus=%04x Vendor=%04x Product=%04x Version=%04x\n", dev->id.bustype, dev->id.vendor,
		dev->id.product, dev->id.version);
	seq_printf(s, "N: Name=\"%s\"\n", text_or_empty(dev->name));
	seq_printf(s, "P: Phys=%s\n", text_or_empty(dev->phys));
	seq_printf(s, "S: Sysfs=%s\n", path ? path : "");
	seq_printf(s, "U: Uniq=%s\n", text_or_empty(dev->uniq));
	seq_puts(s, "H: Handlers=");
	list_for_each(p, input_bindings_for_registry(dev))
		seq_printf(s, "%s ", list_entry(p, &input_binding::d_node)->name);
	seq_puts(s, "\n");
	seq_bitmap(s, "EV", dev->evbit, EV_MAX);
	if (test_bit(EV_KEY, dev->evbit))
		seq_bitmap(s, "KEY", dev->keybit, KEY_MAX);
	if (test_bit(EV_REL, dev->evbit))
		seq_bitmap(s, "REL", dev->relbit, REL_MAX);
	if (test_bit(EV_ABS, dev->evbit))
		seq_bitmap(s, "ABS", dev->absbit, ABS_MAX);
	if (test_bit(EV_MSC, dev->evbit))
		seq_bitmap(s, "MSC", dev->mscbit, MSC_MAX);
	if (test_bit(EV_LED, dev->evbit))
		seq_bitmap(s, "LED", dev->ledbit, LED_MAX);
	if (test_bit(EV_SND, dev->evbit))
		seq_bitmap(s, "SND", dev->sndbit, SND_MAX);
	if (test_bit(EV_FF, dev->evbit))
		seq_bitmap(s, "FF", dev->ffbit, FF_MAX);
	if (test_bit(EV_SW, dev->evbit))
		seq_bitmap(s, "SW", dev->swbit, SW_MAX);
	seq_puts(s, "\n");
	kfree(path);
	return 0;
}

void* handlers_start(seq_stream* s, loff_t* pos) __no_lock_analysis
{
	return list_start(s, pos, &input_handler_list);
}
void* handlers_next(seq_stream* s, void* v, loff_t* pos) { return list_next(s, v, pos, &input_handler_list); }

// The number is the handler's place in registration order, counted on each call: the third prints
// Number=2 and moves down when an earlier one leaves. The mutex taken in list_start keeps the list
// still during the count.
int handlers_show(seq_stream* s, void* v)
{
	input_event_handler* h = list_entry(static_cast<list_head*>(v), &input_event_handler::node);
	long number = 0;
	list_for_each(p, &input_handler_list) {
		if (p == &h->node)
			break;
		number++;
	}
	seq_printf(s, "N: Number=%ld Name=%s", number, h->name);
	// A minor is shown for handlers with fops, the ones that own a slot in the core's minor table.
	if (h->fops)
		seq_printf(s, " Minor=%d", h->minor);
	seq_puts(s, "\n");
	return 0;
}

const seq_ops devices_seq_ops = { devices_start, list_stop, devices_next, devices_show };
const seq_ops handlers_seq_ops = { handlers_start, list_stop, handlers_next, handlers_show };

int listing_open(file* f, const seq_ops* ops)
{
	auto* st = kzalloc_obj<listing_state>(GFP_KERNEL);
	if (!st)
		return -ENOMEM;
	// seq_open puts its stream into f->private_data, so the state can be attached only after it
	// succeeds. Until then st belongs to this function, which frees it on failure.
	if (int err = seq_open(f, ops)) {
		kfree(st);
		return err;
	}
	st->seen_changes = input_change_count;
	static_cast<seq_stream*>(f->private_data)->owner_data = st;
	return 0;
}

int listing_release(inode* ino, file* f)
{
	// The state is freed first because seq_release frees the stream that points to it.
	kfree(static_cast<seq_stream*>(f->private_data)->owner_data);
	return seq_release(ino, f);
}

int devices_open(inode*, file* f) { return listing_open(f, &devices_seq_ops); }
int handlers_open(inode*, file* f) { return listing_open(f, &handlers_seq_ops); }

// Readable once after each change of the registry since the file's open
// or its last poll that reported one.
[[gnu::regparm(2)]] unsigned devices_poll(file* f, poll_hook* hook)
{
	auto* st = static_cast<listing_state*>(static_cast<seq_stream*>(f->private_data)->owner_data);
	// The caller is queued before the counts are compared. input_changed bumps the count and then
	// wakes, so a change at this moment is caught by the comparison or by the wakeup.
	poll_wait(f, &input_change_wait, hook);
	if (st->seen_changes != input_change_count) {
		st->seen_changes = input_change_count;
		return POLLIN | POLLRDNORM;
	}
	return 0;
}

// Handler changes move the same count, so they also make this file readable; they can alter its
// Handlers lines. The handlers listing itself offers no poll.
const file_ops devices_fops = { .llseek = seq_lseek, .read = seq_read, .poll = devices_poll, .open = devices_open,
	.release = listing_release };
const file_ops handlers_fops = { .llseek = seq_lseek, .read = seq_read, .open = handlers_open,
	.release = listing_release };

proc_dir_entry* proc_bus_input_dir;

} // namespace

int input_proc_init()
{
	// The directory is kept in a global because both files are created in it and input_proc_exit
	// removes them from it. A failure below removes what was already made, files before the
	// directory.
	proc_bus_input_dir = proc_mkdir("bus/input", nullptr);
	if (!proc_bus_input_dir)
		return -ENOMEM;
	if (!proc_create("devices", 0, proc_bus_input_dir, &devices_fops)) {
		remove_proc_entry("bus/input", nullptr);
		return -ENOMEM;
	}
	if (!proc_create("handlers", 0, proc_bus_input_dir, &handlers_fops)) {
		remove_proc_entry("devices", proc_bus_input_dir);
		remove_proc_entry("bus/input", nullptr);
		return -ENOMEM;
	}
	return 0;
}

void input_proc_exit()
{
	// The files go before the directory that holds them.
	remove_proc_entry("devices", proc_bus_input_dir);
	remove_proc_entry("handlers", proc_bus_input_dir);
	remove_proc_entry("bus/input", nullptr);
}
