// The HID core and input mapping through a test transport: the parser's
// refusals, real report descriptors (the boot keyboard and wheel mouse,
// a joystick with a hat, a consumer-control volume) decoded into input
// events, output reports, keycodes, and seeded corrupt descriptors.
#include "input_util.h"
#include "log_capture.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/hid.h>
#include <zuvex/input.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// The boot-protocol keyboard: modifiers, a reserved byte, five LEDs out,
// six key slots.
const u8 boot_keyboard[] = {
	0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7, 0x15, 0x00, 0x25, 0x01,
	0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
	0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
	0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xc0,
};
// A three-button mouse with relative X, Y and wheel.
const u8 wheel_mouse[] = {
	0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
	0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
	0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03,
	0x81, 0x06, 0xc0, 0xc0,
};
// A joystick: X and Y 0..1023, an 8-way hat 0..7, four buttons.
const u8 hat_joystick[] = {
	0x05, 0x01, 0x09, 0x04, 0xa1, 0x01, 0xa1, 0x00, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff,
	0x03, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x09, 0x39, 0x15, 0x00, 0x25, 0x07, 0x35, 0x00, 0x46,
	0x3b, 0x01, 0x65, 0x14, 0x75, 0x04, 0x95, 0x01, 0x81, 0x42, 0x75, 0x04, 0x95, 0x01, 0x81, 0x01,
	0x05, 0x09, 0x19, 0x01, 0x29, 0x04, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x04, 0x81, 0x02,
	0x75, 0x04, 0x95, 0x01, 0x81, 0x01, 0xc0, 0xc0,
};
// Consumer control: a relative volume (-127..127) and volume keys.
const u8 consumer_volume[] = {
	0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x09, 0xe0, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x01,
	0x81, 0x06, 0x09, 0xe9, 0x09, 0xea, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x02, 0x81, 0x02,
	0x75, 0x06, 0x95, 0x01, 0x81, 0x01, 0xc0,
};

// The test transport: hands out its descriptor and records output reports.
struct test_transport {
	// Borrowed, not copied: the descriptor array must outlive the device. The arrays used here
	// have static storage.
	const u8* rdesc;
	unsigned rsize;
	int starts, stops, opens, closes;
	u8 out[16];
	int out_len;
};

// Valid only for devices built by test_hid, which points driver_data at its own transport. The
// fuzz devices leave it unset and use fuzz_ll instead.
test_transport* transport_of(hid_dev* h) { return static_cast<test_transport*>(h->driver_data); }

int tt_parse(hid_dev* h) { return hid_parse_report(h, transport_of(h)->rdesc, transport_of(h)->rsize); }
int tt_start(hid_dev* h)
{
	transport_of(h)->starts++;
	return 0;
}
// Input is disconnected only if it was claimed, since a bind that claims nothing is stopped too.
// Clearing claimed keeps a later stop from disconnecting again.
void tt_stop(hid_dev* h)
{
	transport_of(h)->stops++;
	if (h->claimed & HID_CLAIMED_INPUT)
		hidinput_disconnect(h);
	h->claimed = 0;
}
int tt_open(hid_dev* h)
{
	transport_of(h)->opens++;
	return 0;
}
void tt_close(hid_dev* h) { transport_of(h)->closes++; }
// LED events become the output report that carries them.
int tt_input_event(input_dev* dev, unsigned type, unsigned code, int value)
{
	if (type != EV_LED)
		return -1;
	// The input device's driver_data leads back to the HID device; the lookup then turns the LED
	// code into a field and an index in it.
	hid_dev* h = static_cast<hid_dev*>(dev->driver_data);
	hid_report_field* field;
	int offset = hidinput_find_field(h, type, code, &field);
	if (offset < 0)
		return -1;
	(void)hid_set_field(field, static_cast<unsigned>(offset), value);
	test_transport* tt = transport_of(h);
	// Clearing first means that bits seen in out come from this report and not from an earlier
	// one.
	memset(tt->out, 0, sizeof(tt->out));
	hid_output_report(field->report, tt->out);
	// Bits rounded up to bytes, plus one for a report ID. The keyboard's five LEDs and three
	// filler bits give (8 + 7) / 8 = 1 with no ID.
	tt->out_len = static_cast<int>((field->report->size + 7) / 8 + (field->report->id ? 1 : 0));
	return 0;
}
// The initialisers are positional: start, stop, open, close, event, parse. fuzz_ll below follows
// the same order.
const hid_ll_ops test_ll = { tt_start, tt_stop, tt_open, tt_close, tt_input_event, tt_parse };

// Matches by bus alone, so each USB device added here can bind whatever its vendor and product;
// the empty entry ends the table.
const hid_id_entry any_usb[] = { { BUS_USB, HID_ANY_ID, HID_ANY_ID, 0 }, {} };
hid_drv generic_drv = { .name = "generic-ktest", .id_table = any_usb };

// A HID device on the test transport, added (and so bound) by add().
class test_hid {
public:
	// The product number also makes phys distinct: 0x10 becomes "ktest/hid16", in decimal. If the
	// allocation fails, hdev_ stays null, which the cases can see through get().
	test_hid(const u8* rdesc, unsigned rsize, const char* name, u32 product = 0x1)
	{
		tt_ = {};
		tt_.rdesc = rdesc;
		tt_.rsize = rsize;
		hdev_ = hid_allocate_device();
		if (IS_ERR(hdev_)) {
			hdev_ = nullptr;
			return;
		}
		// The operations and driver_data must be in place before add(), because binding calls
		// tt_parse and tt_start, and these reach the transport through driver_data.
		hdev_->ll_driver = &test_ll;
		hdev_->driver_data = &tt_;
		hdev_->bus = BUS_USB;
		hdev_->vendor = 0x1d6b;
		hdev_->product = product;
		hdev_->version = 0x0110;
		strlcpy(hdev_->name, name, sizeof(hdev_->name));
		snprintf(hdev_->phys, sizeof(hdev_->phys), "ktest/hid%u", product);
	}
	// The device goes in the destructor's body, while tt_ still exists: members are destroyed only
	// afterwards, and tearing down may still call tt_stop and tt_close.
	~test_hid()
	{
		if (hdev_)
			hid_destroy_device(hdev_);
	}
	[[nodiscard]] int add() { return hid_add_device(hdev_); }
	hid_dev* get() { return hdev_; }
	hid_dev* operator->() { return hdev_; }
	test_transport& transport() { return tt_; }
	// Returns the first input device mapped from this HID device, or null when none was.
	input_dev* input()
	{
		if (list_empty(&hdev_->inputs))
			return nullptr;
		return list_entry(hdev_->inputs.next, &hid_input_link::list)->input;
	}
	// Feeds the bytes in as one input report whose length is the number listed, at most 32. An
	// empty list gives length 0. For numbered reports the first byte is the ID.
	int report(std::initializer_list<u8> bytes)
	{
		u8 buf[32] = {};
		unsigned n = 0;
		for (u8 b : bytes)
			buf[n++] = b;
		return hid_input_report(hdev_, HID_INPUT_REPORT, buf, static_cast<int>(n), 1);
	}
	// driver_data points into this object and the destructor destroys the device, so a copy would
	// share one device and destroy it twice.
	test_hid(const test_hid&) = delete;
	test_hid& operator=(const test_hid&) = delete;

private:
	hid_dev* hdev_;
	test_transport tt_;
};

// Parses a descriptor of at most 128 bytes on a device that is never added, so no driver is
// involved. With out given, the caller receives the device even when parsing fails and must
// destroy it; if the allocation fails, *out is left untouched.
int parse(std::initializer_list<u8> bytes, hid_dev** out = nullptr)
{
	hid_dev* h = hid_allocate_device();
	if (IS_ERR(h))
		return -ENOMEM;
	u8 buf[128];
	unsigned n = 0;
	for (u8 b : bytes)
		buf[n++] = b;
	int ret = hid_parse_report(h, buf, n);
	if (out)
		*out = h;
	else
		hid_destroy_device(h);
	return ret;
}

using ev = recorded_event;

// Listed first in the suite: the later cases that expect a bound device depend on this
// registration, which lasts until unregister_generic_driver.
void register_generic_driver(ktest_ctx* t) { KT_ASSERT_EQ(t, hid_register_driver(&generic_drv), 0); }

void parser_refusals(ktest_ctx* t)
{
	// Many rows sit on both sides of a limit: size 32 and 33, nesting 4 and 5, count 12288 and
	// 12289. Item data is little-endian, so 0x96, 0x00, 0x30 is a count of 0x3000 = 12288. In
	// "item past the end", 0x26 announces two data bytes and only one follows.
	struct {
		const char* what;
		std::initializer_list<u8> desc;
		int want;
	} cases[] = {
		{ "collection left open", { 0x05, 0x01, 0x09, 0x06, 0xa1, 0x01 }, -EINVAL },
		{ "closed", { 0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0xc0 }, 0 },
		{ "end without begin", { 0xc0 }, -EINVAL },
		{ "report size 33", { 0x75, 0x21 }, -EINVAL },
		{ "report size 32", { 0x75, 0x20 }, 0 },
		{ "four nested", { 0xa1, 0x01, 0xa1, 0x00, 0xa1, 0x00, 0xa1, 0x00, 0xc0, 0xc0, 0xc0, 0xc0 }, 0 },
		{ "fifth nested", { 0xa1, 0x01, 0xa1, 0x00, 0xa1, 0x00, 0xa1, 0x00, 0xa1, 0x00, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0 },
			-EINVAL },
		{ "report id 0", { 0x85, 0x00 }, -EINVAL },
		{ "report id 255", { 0x85, 0xff }, 0 },
		{ "delimiter left open", { 0xa9, 0x01 }, -EINVAL },
		{ "delimiter closed", { 0xa9, 0x01, 0x09, 0x01, 0xa9, 0x00 }, 0 },
		{ "delimiter closed twice", { 0xa9, 0x01, 0xa9, 0x00, 0xa9, 0x00 }, -EINVAL },
		{ "local without data", { 0x08 }, -EINVAL },
		{ "long item", { 0xfe, 0x00, 0x10 }, -EINVAL },
		{ "item past the end", { 0x05, 0x01, 0x26, 0xff }, -EINVAL },
		{ "empty", {}, -EINVAL },
		{ "fifth push", { 0xa4, 0xa4, 0xa4, 0xa4, 0xa4 }, -EINVAL },
		{ "pop without push", { 0xb4 }, -EINVAL },
		{ "reserved global tag", { 0xc4 }, -EINVAL },
		{ "count 12288", { 0x96, 0x00, 0x30 }, 0 },
		{ "count 12289", { 0x96, 0x01, 0x30 }, -EINVAL },
		{ "max below min", { 0x15, 0x05, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02 }, -EINVAL },
		{ "reserved item type", { 0x0c }, 0 },
	};
	for (auto& c : cases) {
		// Each row gets a fresh device, so an open collection or pushed state cannot leak into the
		// next.
		int got = parse(c.desc);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", c.what, got, c.want);
	}
}

// An ID above 255 names no slot of a report table.
void report_id_above_255_fails_the_parse(ktest_ctx* t)
{
	// The low two bits of the prefix give the data size: 0x86 carries two bytes, 0x87 four. Both
	// of these hold 256, while the last holds 255 in two bytes, which shows that the value decides
	// and not the width.
	KT_EXPECT_EQ(t, parse({ 0x86, 0x00, 0x01 }), -EINVAL);
	KT_EXPECT_EQ(t, parse({ 0x87, 0x00, 0x01, 0x00, 0x00 }), -EINVAL);
	KT_EXPECT_EQ(t, parse({ 0x86, 0xff, 0x00 }), 0);
}

void parsed_structure(ktest_ctx* t)
{
	hid_dev* h = nullptr;
	// Usage min 4 max 6; report count 2 with one usage; a filler.
	KT_ASSERT_EQ(t, parse({ 0x05, 0x07, 0x19, 0x04, 0x29, 0x06, 0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x03,
				  0x81, 0x02, 0x09, 0x07, 0x95, 0x02, 0x81, 0x02, 0x75, 0x05, 0x95, 0x01, 0x81, 0x01 },
			   &h),
		0);
	// Slot 0, because this descriptor sets no report ID.
	hid_report_rec* r = h->report_enum[HID_INPUT_REPORT].report_id_hash[0];
	KT_ASSERT(t, r);
	// The constant filler adds its bits to the size but no field, so three input items leave two
	// fields.
	KT_EXPECT_EQ(t, r->maxfield, 2u);
	KT_EXPECT_EQ(t, r->size, 10u);   // 3 + 2 + the 5-bit filler
	hid_report_field* f = r->field[0];
	// A full usage is the page in the upper 16 bits and the usage below: page 7, usage 4 is
	// 0x70004.
	KT_EXPECT(t, f->maxusage == 3 && f->usage[0].hid == 0x70004 && f->usage[1].hid == 0x70005 &&
			f->usage[2].hid == 0x70006);
	f = r->field[1];
	// The single usage 7 is repeated to fill both slots of the report count.
	KT_EXPECT(t, f->maxusage == 2 && f->usage[0].hid == 0x70007 && f->usage[1].hid == 0x70007);
	KT_EXPECT_EQ(t, f->report_offset, 3u);
	// The next parse overwrites h, so this device has to be destroyed first.
	hid_destroy_device(h);

	// Numbered reports; the keyboard's collections.
	KT_ASSERT_EQ(t, parse({ 0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x85, 0x02, 0x05, 0x07, 0x09, 0x04, 0x75, 0x08, 0x95,
				  0x01, 0x81, 0x00, 0xc0 },
			   &h),
		0);
	// The ID item both marks the input reports as numbered and moves the report to slot 2.
	KT_EXPECT(t, h->report_enum[HID_INPUT_REPORT].numbered == 1);
	r = h->report_enum[HID_INPUT_REPORT].report_id_hash[2];
	KT_ASSERT(t, r);
	KT_EXPECT_EQ(t, r->field[0]->application, HID_GD_KEYBOARD);
	KT_EXPECT(t, h->maxcollection == 1 && h->maxapplication == 1 && h->collection[0].usage == HID_GD_KEYBOARD);
	hid_destroy_device(h);
}

void boot_keyboard_keys(ktest_ctx* t)
{
	// Registered before the device is added, so that it attaches during the bind, and declared
	// first, so that the device is destroyed before the handler.
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_hid kbd(boot_keyboard, sizeof(boot_keyboard), "ktest keyboard", 0x10);
	KT_ASSERT(t, kbd.get());
	{
		log_capture log;
		KT_ASSERT_EQ(t, kbd.add(), 0);
		char want[160];
		// Built after add(), since the expected line contains the device's name. Version 0x0110
		// prints as v1.10.
		snprintf(want, sizeof(want), "generic-ktest %s: input: USB HID v1.10 Keyboard [ktest keyboard] on ktest/hid16\n",
			dev_name(&kbd->dev));
		KT_EXPECT(t, strstr(log.text(), want));
	}
	KT_EXPECT_EQ(t, kbd->claimed, HID_CLAIMED_INPUT);
	// Bus, vendor and product with their separators make 15 characters; whatever follows the dot
	// is not compared.
	KT_EXPECT(t, !strncmp(dev_name(&kbd->dev), "0003:1D6B:0010.", 15));
	input_dev* in = kbd.input();
	KT_ASSERT(t, in);
	KT_EXPECT(t, test_bit(EV_REP, in->evbit) && test_bit(EV_LED, in->evbit) && test_bit(EV_MSC, in->evbit));
	KT_EXPECT(t, test_bit(30, in->keybit) && test_bit(29, in->keybit) && test_bit(0x7d, in->keybit));
	// The LED page's usages 1 to 5 become LED bits 0 to 4, so bit 5 must stay clear.
	KT_EXPECT(t, test_bit(0, in->ledbit) && test_bit(4, in->ledbit) && !test_bit(5, in->ledbit));
	KT_EXPECT_EQ(t, kbd.transport().opens, 1);   // the recording handler opened it

	rec.clear();
	// Byte 0 holds the modifiers, byte 1 is reserved, then come the slots. Two new keys give two
	// scan and key pairs but one closing sync.
	KT_EXPECT_EQ(t, kbd.report({ 0, 0, 4, 5, 0, 0, 0, 0 }), 0);
	KT_EXPECT(t, rec.equals({ { nullptr, EV_MSC, MSC_SCAN, 0x70004 }, { nullptr, EV_KEY, 30, 1 },
		{ nullptr, EV_MSC, MSC_SCAN, 0x70005 }, { nullptr, EV_KEY, 48, 1 }, { nullptr, EV_SYN, SYN_REPORT, 0 } }));
	rec.clear();
	// Usage 5 moves from the second slot to the first and emits nothing: slots are compared as a
	// set. Usage 4 has gone and is released before the new 6 is pressed.
	KT_EXPECT_EQ(t, kbd.report({ 0, 0, 5, 6, 0, 0, 0, 0 }), 0);
	KT_EXPECT(t, rec.equals({ { nullptr, EV_MSC, MSC_SCAN, 0x70004 }, { nullptr, EV_KEY, 30, 0 },
		{ nullptr, EV_MSC, MSC_SCAN, 0x70006 }, { nullptr, EV_KEY, 46, 1 }, { nullptr, EV_SYN, SYN_REPORT, 0 } }));
	// Roll-over: nothing changes, nothing is emitted.
	rec.clear();
	KT_EXPECT_EQ(t, kbd.report({ 0, 0, 1, 1, 1, 1, 1, 1 }), 0);
	KT_EXPECT_EQ(t, rec.count(), 0);
	KT_EXPECT(t, test_bit(48, in->key) && test_bit(46, in->key));
	// Left shift as a modifier bit.
	rec.clear();
	// Modifier bit 1 is usage 0xe0 + 1 = 0xe1. Usages 5 and 6 emit nothing, so the roll-over
	// report did not replace the slots remembered before it.
	KT_EXPECT_EQ(t, kbd.report({ 0x02, 0, 5, 6, 0, 0, 0, 0 }), 0);
	KT_EXPECT(t, rec.equals({ { nullptr, EV_MSC, MSC_SCAN, 0x700e1 }, { nullptr, EV_KEY, 42, 1 },
		{ nullptr, EV_SYN, SYN_REPORT, 0 } }));
	// A short report reads as zero-padded: everything released.
	rec.clear();
	KT_EXPECT_EQ(t, kbd.report({ 0 }), 0);
	KT_EXPECT(t, !test_bit(42, in->key) && !test_bit(48, in->key) && !test_bit(46, in->key));
	// Only a report with no bytes at all is refused; one byte was enough above.
	KT_EXPECT_EQ(t, kbd.report({}), -1);

	// LEDs: caps lock from a handler becomes output report 0x02.
	input_binding* b = rec.binding_of(in);
	KT_ASSERT(t, b);
	// LED code 1 sits at bit 1 of the output byte, giving 0x02.
	input_inject_event(b, EV_LED, 1, 1);
	KT_EXPECT_EQ(t, kbd.transport().out_len, 1);
	KT_EXPECT_EQ(t, kbd.transport().out[0], 0x02);
	// 0x01 joins the 0x02 set before. tt_input_event clears its buffer each time, so the earlier
	// LED survives in the field's stored values.
	input_inject_event(b, EV_LED, 0, 1);
	KT_EXPECT_EQ(t, kbd.transport().out[0], 0x03);

	// Keycodes by usage: remap 7:04 from A to Z.
	int code = -1;
	KT_EXPECT_EQ(t, input_get_keycode(in, 0x70004, &code), 0);
	KT_EXPECT_EQ(t, code, 30);
	KT_EXPECT_EQ(t, input_set_keycode(in, 0x70004, 44), 0);
	// Remapping also moves the capability bits: 44 is announced and 30, which no usage produces
	// any more, is withdrawn.
	KT_EXPECT(t, test_bit(44, in->keybit) && !test_bit(30, in->keybit));
	// The refused code must leave the mapping alone, which is why it is read back as 44.
	KT_EXPECT_EQ(t, input_set_keycode(in, 0x70004, 0x300), -EINVAL);
	KT_EXPECT_EQ(t, input_get_keycode(in, 0x70004, &code), 0);
	KT_EXPECT_EQ(t, code, 44);
	// No usage of this keyboard has that number, so there is nothing to look up.
	KT_EXPECT_EQ(t, input_get_keycode(in, 0x12345, &code), -EINVAL);
	rec.clear();
	// The short report released usage 4's neighbours, so this is a fresh press. The scan code is
	// still the usage; only the key follows the new mapping.
	KT_EXPECT_EQ(t, kbd.report({ 0, 0, 4, 0, 0, 0, 0, 0 }), 0);
	KT_EXPECT(t, rec.equals({ { nullptr, EV_MSC, MSC_SCAN, 0x70004 }, { nullptr, EV_KEY, 44, 1 },
		{ nullptr, EV_SYN, SYN_REPORT, 0 } }));
}

void wheel_mouse_axes(ktest_ctx* t)
{
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_hid mouse(wheel_mouse, sizeof(wheel_mouse), "ktest mouse", 0x20);
	KT_ASSERT(t, mouse.get());
	KT_ASSERT_EQ(t, mouse.add(), 0);
	input_dev* in = mouse.input();
	KT_ASSERT(t, in);
	// X, Y and wheel are relative codes 0, 1 and 8. Comparing the whole word also proves that no
	// other axis in it is announced.
	KT_EXPECT_EQ(t, in->relbit[0], (1ul << 0) | (1ul << 1) | (1ul << 8));
	KT_EXPECT(t, test_bit(0x110, in->keybit) && test_bit(0x111, in->keybit) && test_bit(0x112, in->keybit));
	KT_EXPECT(t, !test_bit(EV_ABS, in->evbit));
	rec.clear();
	// Button 1 is bit 0 of the first byte; the axes follow as signed bytes, so 0xfe is -2. Buttons
	// 2 and 3 stay at 0 and emit nothing.
	KT_EXPECT_EQ(t, mouse.report({ 0x01, 0x05, 0xfe, 0x01 }), 0);
	KT_EXPECT(t, rec.equals({ { nullptr, EV_MSC, MSC_SCAN, 0x90001 }, { nullptr, EV_KEY, 0x110, 1 },
		{ nullptr, EV_REL, 0, 5 }, { nullptr, EV_REL, 1, -2 }, { nullptr, EV_REL, 8, 1 },
		{ nullptr, EV_SYN, SYN_REPORT, 0 } }));
}

void joystick_hat_and_axes(ktest_ctx* t)
{
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_hid joy(hat_joystick, sizeof(hat_joystick), "ktest joystick", 0x30);
	KT_ASSERT(t, joy.get());
	{
		log_capture log;
		KT_ASSERT_EQ(t, joy.add(), 0);
		KT_EXPECT(t, strstr(log.text(), ": input: USB HID v1.10 Joystick [ktest joystick] on ktest/hid48\n"));
	}
	input_dev* in = joy.input();
	KT_ASSERT(t, in);
	// Fuzz and flat agree with the range divided by 256 and by 16: 1023 / 256 = 3 and 1023 / 16 =
	// 63.
	KT_EXPECT(t, in->absmin[0] == 0 && in->absmax[0] == 1023 && in->absfuzz[0] == 3 && in->absflat[0] == 63);
	// The one hat field appears as two axes, 16 and 17, each running from -1 to 1.
	KT_EXPECT(t, in->absmin[16] == -1 && in->absmax[16] == 1 && in->absmin[17] == -1 && in->absmax[17] == 1);
	KT_EXPECT(t, test_bit(16, in->absbit) && test_bit(17, in->absbit));
	KT_EXPECT(t, test_bit(0x120, in->keybit) && test_bit(0x123, in->keybit));
	// X 512, Y 0, hat 2 (right), button 2.
	rec.clear();
	// X is little-endian, 0x0200 = 512. The hat is the low half of the fifth byte, the buttons
	// that of the sixth. Y and axis 17 are still 0, so neither emits an event.
	KT_EXPECT_EQ(t, joy.report({ 0x00, 0x02, 0x00, 0x00, 0x02, 0x02 }), 0);
	KT_EXPECT(t, rec.equals({ { nullptr, EV_ABS, 0, 512 }, { nullptr, EV_ABS, 16, 1 },
		{ nullptr, EV_MSC, MSC_SCAN, 0x90002 }, { nullptr, EV_KEY, 0x121, 1 },
		{ nullptr, EV_SYN, SYN_REPORT, 0 } }));
	// Hat 8 lies outside 0..7: centred.
	rec.clear();
	// The other fields repeat the last report, so the only change is axis 16 returning from 1 to
	// 0.
	KT_EXPECT_EQ(t, joy.report({ 0x00, 0x02, 0x00, 0x00, 0x08, 0x02 }), 0);
	KT_EXPECT(t, rec.equals({ { nullptr, EV_ABS, 16, 0 }, { nullptr, EV_SYN, SYN_REPORT, 0 } }));
}

void consumer_volume_steps(ktest_ctx* t)
{
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_hid cc(consumer_volume, sizeof(consumer_volume), "ktest volume", 0x40);
	KT_ASSERT(t, cc.get());
	KT_ASSERT_EQ(t, cc.add(), 0);
	input_dev* in = cc.input();
	KT_ASSERT(t, in);
	KT_EXPECT(t, test_bit(114, in->keybit) && test_bit(115, in->keybit) && test_bit(32, in->absbit));
	rec.clear();
	// 0xfe is -2 in a signed byte. Each step is a press and a release with a sync after both, so a
	// handler sees two separate strokes of key 114 and not one long one.
	KT_EXPECT_EQ(t, cc.report({ 0xfe, 0x00 }), 0);   // volume -2
	KT_EXPECT(t, rec.equals({ { nullptr, EV_KEY, 114, 1 }, { nullptr, EV_SYN, SYN_REPORT, 0 },
		{ nullptr, EV_KEY, 114, 0 }, { nullptr, EV_SYN, SYN_REPORT, 0 }, { nullptr, EV_KEY, 114, 1 },
		{ nullptr, EV_SYN, SYN_REPORT, 0 }, { nullptr, EV_KEY, 114, 0 }, { nullptr, EV_SYN, SYN_REPORT, 0 } }));
	rec.clear();
	// A volume of 0 makes no steps. Bit 0 of the second byte is the key with usage 0xe9, and
	// unlike the steps it comes with a scan code and stays pressed.
	KT_EXPECT_EQ(t, cc.report({ 0x00, 0x01 }), 0);   // the volume-up key
	KT_EXPECT(t, rec.equals({ { nullptr, EV_MSC, MSC_SCAN, 0xc00e9 }, { nullptr, EV_KEY, 115, 1 },
		{ nullptr, EV_SYN, SYN_REPORT, 0 } }));
}

// A relative volume as wide as 32 bits asks for at most its logical range
// of steps, not 2^31 presses in interrupt context; alone on its device it
// still gets the key type its presses need.
void relative_volume_steps_are_bounded(ktest_ctx* t)
{
	// The logical range is -3..3 (0xfd is -3) in a 32-bit field, so far larger values fit into the
	// report than the range allows.
	static const u8 desc[] = { 0x05, 0x0c, 0x09, 0x01, 0xa1, 0x01, 0x09, 0xe0, 0x15, 0xfd, 0x25, 0x03, 0x75, 0x20,
		0x95, 0x01, 0x81, 0x06, 0xc0 };
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_hid cc(desc, sizeof(desc), "ktest wide volume", 0x41);
	KT_ASSERT_EQ(t, cc.add(), 0);
	rec.clear();
	KT_EXPECT_EQ(t, cc.report({ 0x00, 0x00, 0x00, 0x80 }), 0);   // -2^31
	// Three steps of four events each: press, sync, release, sync.
	KT_EXPECT_EQ(t, rec.count(), 3 * 4);
}

// An array value inside the logical range but past the field's usages
// has no usage: it emits nothing and reads nothing beyond the array.
void array_value_past_usages_emits_nothing(ktest_ctx* t)
{
	// The logical range is 0..127 but only usages 4 and 5 are listed, so the values 2 to 127 pass
	// the range check and name no usage.
	static const u8 desc[] = { 0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x05, 0x07, 0x15, 0x00, 0x25, 0x7f, 0x09, 0x04,
		0x09, 0x05, 0x75, 0x08, 0x95, 0x01, 0x81, 0x00, 0xc0 };
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_hid kbd(desc, sizeof(desc), "ktest short array", 0x42);
	KT_ASSERT_EQ(t, kbd.add(), 0);
	hid_report_field* f = kbd->report_enum[0].report_id_hash[0]->field[0];
	KT_EXPECT_EQ(t, f->maxusage, 2u);
	rec.clear();
	// The value less the logical minimum is the index: 1 - 0 picks the second usage, 5.
	KT_EXPECT_EQ(t, kbd.report({ 0x01 }), 0);   // usage 7:05
	KT_EXPECT(t, rec.equals({ { nullptr, EV_MSC, MSC_SCAN, 0x70005 }, { nullptr, EV_KEY, 48, 1 },
		{ nullptr, EV_SYN, SYN_REPORT, 0 } }));
	rec.clear();
	// The old value 1 is gone, so its key is released; 127 adds no press.
	KT_EXPECT_EQ(t, kbd.report({ 0x7f }), 0);   // index 127 of 2 usages
	KT_EXPECT(t, rec.equals({ { nullptr, EV_MSC, MSC_SCAN, 0x70005 }, { nullptr, EV_KEY, 48, 0 },
		{ nullptr, EV_SYN, SYN_REPORT, 0 } }));
	rec.clear();
	// Here 0 is a real key, since usage 4 is the first one listed. Leaving 127 must not release
	// anything.
	KT_EXPECT_EQ(t, kbd.report({ 0x00 }), 0);   // from 127 (no usage) to 7:04
	KT_EXPECT(t, rec.equals({ { nullptr, EV_MSC, MSC_SCAN, 0x70004 }, { nullptr, EV_KEY, 30, 1 },
		{ nullptr, EV_SYN, SYN_REPORT, 0 } }));
}

void output_report_saturation(ktest_ctx* t)
{
	hid_dev* h = nullptr;
	// Output report 3: a 4-bit field of -8..7 at bit 0, two 2-bit LEDs.
	KT_ASSERT_EQ(t, parse({ 0x85, 0x03, 0x05, 0x01, 0x09, 0x30, 0x15, 0xf8, 0x25, 0x07, 0x75, 0x04, 0x95, 0x01,
				  0x91, 0x02, 0x05, 0x08, 0x19, 0x01, 0x29, 0x02, 0x15, 0x00, 0x25, 0x03, 0x75, 0x02,
				  0x95, 0x02, 0x91, 0x02 },
			   &h),
		0);
	hid_report_rec* r = h->report_enum[HID_OUTPUT_REPORT].report_id_hash[3];
	KT_ASSERT(t, r);
	// Each row gives the value, what hid_set_field returns and the four bits written. 9 saturates
	// to 7, and -9 to -8, which is 0x8 in four-bit two's complement.
	struct {
		s32 value;
		int set_result;
		u8 bits;
	} cases[] = { { -1, 0, 0xf }, { 9, -1, 0x7 }, { -9, -1, 0x8 }, { 7, 0, 0x7 }, { -8, 0, 0x8 } };
	for (auto& c : cases) {
		KT_EXPECT_EQ(t, hid_set_field(r->field[0], 0, c.value), c.set_result);
		r->field[0]->value[0] = c.value;   // as a driver that skipped the check
		u8 out[4];
		// Filling with ones shows bits that the call clears as well as those it sets. The report
		// ID takes the first byte, so the fields start at out[1].
		memset(out, 0xff, sizeof(out));
		hid_output_report(r, out);
		KT_EXPECT_EQ(t, out[0], 3);
		if ((out[1] & 0xf) != c.bits)
			ktest_fail(t, __FILE__, __LINE__, "value %d wrote %x", c.value, out[1] & 0xf);
	}
	// The field holds one value, so index 1 is past its end even though the value 0 is in range.
	KT_EXPECT_EQ(t, hid_set_field(r->field[0], 1, 0), -1);
	// The LEDs' bits beyond the report are cleared; a too-large value
	// writes only its masked bits, with a warning.
	r->field[0]->value[0] = 0;
	// The two LED values lie above the 4-bit field: 1 << 4 plus 2 << 6 is 0x10 + 0x80 = 0x90.
	r->field[1]->value[0] = 1;
	r->field[1]->value[1] = 2;
	u8 out[4];
	memset(out, 0xff, sizeof(out));
	hid_output_report(r, out);
	KT_EXPECT_EQ(t, out[1], 0x90);
	// 6 is binary 110; its low two bits are 2, so the byte must come out as 0x90 again.
	r->field[1]->value[1] = 6;
	{
		log_capture log;
		ktest_expected_reports expected;
		hid_output_report(r, out);
		KT_EXPECT(t, strstr(log.text(), "HID: implement() called with too large value 6! ("));
	}
	KT_EXPECT_EQ(t, out[1], 0x90);
	hid_destroy_device(h);
}

void numbered_reports_and_unknown_ids(ktest_ctx* t)
{
	static const u8 desc[] = { 0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x85, 0x05, 0x05, 0x09, 0x19, 0x01, 0x29, 0x01,
		0x15, 0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x01, 0x81, 0x02, 0x75, 0x07, 0x81, 0x01, 0xc0 };
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_hid m(desc, sizeof(desc), "ktest numbered", 0x43);
	KT_ASSERT_EQ(t, m.add(), 0);
	rec.clear();
	// The descriptor declares only ID 5, so a report starting with 6 is refused before any event
	// is made.
	KT_EXPECT_EQ(t, m.report({ 0x06, 0x01 }), -1);
	KT_EXPECT_EQ(t, rec.count(), 0);
	KT_EXPECT_EQ(t, m.report({ 0x05, 0x01 }), 0);
	KT_EXPECT(t, rec.equals({ { nullptr, EV_MSC, MSC_SCAN, 0x90001 }, { nullptr, EV_KEY, 0x110, 1 },
		{ nullptr, EV_SYN, SYN_REPORT, 0 } }));
	// Without a driver a report is refused.
	hid_dev* unbound = hid_allocate_device();
	KT_ASSERT(t, !IS_ERR(unbound));
	// The bytes that were accepted above; this time no driver is bound, and that alone decides the
	// result.
	u8 b[2] = { 5, 1 };
	KT_EXPECT_EQ(t, hid_input_report(unbound, 0, b, 2, 1), -ENODEV);
	hid_destroy_device(unbound);
}

void not_an_input_application(ktest_ctx* t)
{
	// A vendor-page application claims nothing: the bind fails.
	static const u8 desc[] = { 0x06, 0x00, 0xff, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x01, 0x15, 0x00, 0x25, 0x01, 0x75,
		0x08, 0x95, 0x01, 0x81, 0x02, 0xc0 };
	test_hid v(desc, sizeof(desc), "ktest vendor", 0x44);
	// Capturing starts before add(), because the message appears during the failed bind.
	log_capture log;
	// add() reports whether the device was added and not whether a driver took it, so the failure
	// shows only in the null driver.
	KT_EXPECT_EQ(t, v.add(), 0);   // added, not bound
	KT_EXPECT(t, v->driver == nullptr);
	KT_EXPECT(t, strstr(log.text(), ": claimed by neither input, hiddev nor hidraw\n"));
	// The transport was already started when the claim failed, so it has to be stopped once on the
	// way out.
	KT_EXPECT_EQ(t, v.transport().stops, 1);
}

void ignored_devices_and_names(ktest_ctx* t)
{
	test_hid ignored(boot_keyboard, sizeof(boot_keyboard), "ignored", 0xc120);
	// The vendor is replaced before add(), which is where the ignored devices are turned away.
	ignored->vendor = 0x046d;
	KT_EXPECT_EQ(t, ignored.add(), -ENODEV);
	test_hid listed(boot_keyboard, sizeof(boot_keyboard), "listed", 0x0008);
	listed->vendor = 0x0460;
	KT_EXPECT_EQ(t, listed.add(), -ENODEV);
	test_hid once(boot_keyboard, sizeof(boot_keyboard), "once", 0x50);
	KT_ASSERT_EQ(t, once.add(), 0);
	{
		ktest_expected_reports expected;
		log_capture log;
		// The second add must leave the first intact: the device is still registered once, and the
		// destructor destroys it once.
		KT_EXPECT_EQ(t, once.add(), -EBUSY);
	}
}

// Seeded corrupt descriptors: item streams of every kind with extreme
// values, parsed, mapped when they parse, and fed random reports.
u32 fuzz_state;
// A xorshift step: each state follows from the last alone, so a fixed seed repeats the whole run.
// The seed must not be zero, because zero maps to itself.
u32 fuzz_next()
{
	fuzz_state ^= fuzz_state << 13;
	fuzz_state ^= fuzz_state >> 17;
	fuzz_state ^= fuzz_state << 5;
	return fuzz_state;
}

// Writes one item stream into out and returns its length. Most streams are kept well nested; a few
// are wild and may contain any prefix. Prefix and data are drawn separately, so a valid prefix can
// still carry an extreme value.
unsigned fuzz_descriptor(u8* out, unsigned room)
{
	static const u8 prefixes[] = { 0x05, 0x09, 0x19, 0x29, 0x15, 0x25, 0x75, 0x95, 0x85, 0x81, 0x91, 0xb1, 0xa1,
		0xc0, 0xa4, 0xb4, 0xa9, 0x06, 0x0a, 0x16, 0x26, 0x27, 0x86, 0x96, 0x35, 0x45, 0x09, 0x81 };
	unsigned n = 0;
	int depth = 0, pushed = 0;
	unsigned items = 4 + fuzz_next() % 40;
	bool wild = fuzz_next() % 8 == 0;   // a few streams of anything at all
	// The longest item takes 5 bytes, a prefix and four of data, so n + 5 < room keeps an item
	// from running past the buffer.
	for (unsigned i = 0; i < items && n + 5 < room; i++) {
		u32 r = fuzz_next();
		// The low two bits of r decide whether a wild stream takes an arbitrary prefix, about one
		// item in four; the prefix comes from higher bits, so the two choices do not overlap.
		u8 prefix = wild && (r & 3) == 0 ? static_cast<u8>(r >> 8) : prefixes[(r >> 8) % sizeof(prefixes)];
		if (!wild) {
			// Mostly well nested, so that most streams parse.
			if ((prefix == 0xc0 && depth == 0) || (prefix == 0xa1 && depth == 4) ||
				(prefix == 0xb4 && pushed == 0) || (prefix == 0xa4 && pushed == 4) || prefix == 0xa9)
				prefix = 0x09;
			// Counted after the replacement, so depth and pushed describe what is really written.
			// In wild streams both stay 0.
			depth += prefix == 0xa1 ? 1 : prefix == 0xc0 ? -1 : 0;
			pushed += prefix == 0xa4 ? 1 : prefix == 0xb4 ? -1 : 0;
		}
		out[n++] = prefix;
		// The size code 3 means four data bytes: 0x27 is followed by four, 0x26 by two.
		unsigned size = prefix & 3;
		if (size == 3)
			size = 4;
		u32 v = fuzz_next();
		// Two of the four choices give small numbers, 0..7 or 0..63, one gives
		// 0xfffffffc..0xffffffff, and the last keeps any 32-bit value.
		switch (fuzz_next() % 4) {
		case 0:
			v &= 0x7;
			break;
		case 1:
			v &= 0x3f;
			break;
		case 2:
			v = 0xffffffff - (v & 3);
			break;
		default:
			break;
		}
		// Three times in four a one-byte size, count or ID is brought into 1..32, or too few
		// descriptors would parse. The two-byte forms 0x86 and 0x96 keep their extreme values.
		if (!wild && (prefix == 0x75 || prefix == 0x95 || prefix == 0x85) && fuzz_next() % 4)
			v = 1 + (v & 0x1f);
		// Low byte first; bits beyond the item's size are dropped, so 0xffffffff in a one-byte
		// item is 0xff.
		for (unsigned b = 0; b < size; b++)
			out[n++] = static_cast<u8>(v >> (8 * b));
	}
	// Closes each collection still open: depth 2 appends two end items. Wild streams have depth 0
	// and get none.
	while (depth-- > 0 && n < room)
		out[n++] = 0xc0;
	// About one stream in eight loses its last one or two bytes. n > 1 keeps the subtraction from
	// wrapping.
	if (fuzz_next() % 8 == 0 && n > 1)
		n -= 1 + fuzz_next() % 2;   // cut inside an item
	return n;
}

// These stubs do not touch driver_data, which the fuzz devices never set. Parsing is a no-op
// because the case calls hid_parse_report itself.
int fuzz_ll_start(hid_dev*) { return 0; }
void fuzz_ll_stop(hid_dev*) {}
int fuzz_ll_parse(hid_dev*) { return 0; }
const hid_ll_ops fuzz_ll = { fuzz_ll_start, fuzz_ll_stop, nullptr, nullptr, nullptr, fuzz_ll_parse };

void corrupt_descriptors_do_no_harm(ktest_ctx* t)
{
	// Set at the start of the case, so iteration i gets the same descriptor in each run.
	fuzz_state = 0x51a7e5u;
	static u8 desc[256];
	static u8 report[600];
	int parsed = 0, mapped = 0;
	for (int i = 0; i < 500; i++) {
		unsigned len = fuzz_descriptor(desc, sizeof(desc));
		hid_dev* h = hid_allocate_device();
		KT_ASSERT(t, !IS_ERR(h));
		h->ll_driver = &fuzz_ll;
		h->bus = BUS_USB;
		int ret = hid_parse_report(h, desc, len);
		// A corrupt descriptor may be accepted or refused with -EINVAL; any other result is a
		// failure.
		KT_EXPECT(t, ret == 0 || ret == -EINVAL);
		if (ret == 0) {
			parsed++;
			// Only every fifth index is tried for mapping. The claimed flag is set after a
			// successful connect alone, and the disconnect below relies on it.
			if (i % 5 == 0 && !hidinput_connect(h, 1)) {
				h->claimed |= HID_CLAIMED_INPUT;
				mapped++;
			}
			for (int k = 0; k < 4; k++) {
				// Lengths run from 0 to 599 whatever the descriptor declares, so reports arrive
				// both too short and too long.
				unsigned rlen = fuzz_next() % sizeof(report);
				for (unsigned b = 0; b < rlen; b++)
					report[b] = static_cast<u8>(fuzz_next());
				for (unsigned type = 0; type < HID_REPORT_TYPES; type++)
					hid_report_raw_event(h, type, report, static_cast<int>(rlen), 1);
			}
			for (unsigned type = 0; type < HID_REPORT_TYPES; type++) {
				list_for_each(p, &h->report_enum[type].report_list) {
					hid_report_rec* r = list_entry(p, &hid_report_rec::list);
					// The bits rounded up plus one byte for an ID must fit into report: 4792 bits
					// need 599 + 1 = 600 and pass, 4793 need 601 and are skipped.
					if ((r->size + 7) / 8 + 1 > sizeof(report))
						continue;
					// Values in the fields' widths (larger ones are the
					// caller's fault and warned about).
					for (unsigned f = 0; f < r->maxfield; f++) {
						hid_report_field* fl = r->field[f];
						// Shifting a 32-bit 1 by 32 is undefined, so full-width fields get their
						// mask directly; a 4-bit field gets 0xf.
						u32 mask = fl->report_size >= 32 ? ~0u : (1u << fl->report_size) - 1;
						for (unsigned v = 0; v < fl->report_count; v++) {
							// Signed fields take the raw number, unsigned ones only the bits that
							// fit. hid_set_field may refuse a value, and its result is dropped
							// since either outcome will do here.
							u32 x = fuzz_next();
							(void)hid_set_field(fl, v,
								fl->logical_minimum < 0 ? static_cast<s32>(x) : static_cast<s32>(x & mask));
						}
					}
					hid_output_report(r, report);
				}
			}
			// The case connected the input side by hand, so it has to undo that itself before
			// destroying the device; fuzz_ll_stop does nothing.
			if (h->claimed & HID_CLAIMED_INPUT)
				hidinput_disconnect(h);
		}
		hid_destroy_device(h);
	}
	printk(KERN_INFO "ktest: hid fuzz: %d of 500 parsed, %d mapped\n", parsed, mapped);
	// Without this floor the case could pass with every descriptor refused, and the mapping and
	// report paths would never run.
	KT_EXPECT(t, parsed > 50);
}

// Counterpart of register_generic_driver, listed last because the cases between them need the
// driver.
void unregister_generic_driver(ktest_ctx*) { hid_unregister_driver(&generic_drv); }

} // namespace

// The order of this list matters: registration first, then the cases that bind devices, then
// removal.
KTEST_SUITE(hid, KTEST_CASE(register_generic_driver), KTEST_CASE(parser_refusals),
	KTEST_CASE(report_id_above_255_fails_the_parse), KTEST_CASE(parsed_structure), KTEST_CASE(boot_keyboard_keys),
	KTEST_CASE(wheel_mouse_axes), KTEST_CASE(joystick_hat_and_axes), KTEST_CASE(consumer_volume_steps),
	KTEST_CASE(relative_volume_steps_are_bounded), KTEST_CASE(array_value_past_usages_emits_nothing),
	KTEST_CASE(output_report_saturation), KTEST_CASE(numbered_reports_and_unknown_ids),
	KTEST_CASE(not_an_input_application), KTEST_CASE(ignored_devices_and_names),
	KTEST_CASE(corrupt_descriptors_do_no_harm), KTEST_CASE(unregister_generic_driver));
