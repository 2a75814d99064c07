// The input core: event filtering per type, fuzz, autorepeat on a
// hand-driven timer, keycode tables, matching, binding order, grabs and
// unregistration.
#include "input_util.h"
#include "log_capture.h"
#include <asm/timer.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>

namespace {

constexpr unsigned KEY_A = 30, KEY_B = 48, KEY_C = 46, BTN_LEFT = 0x110, BTN_RIGHT = 0x111;

using ev = recorded_event;

void filter_keys_and_sync(ktest_ctx* t)
{
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_input_dev dev;
	dev.keys({ KEY_A });
	dev->rep[REP_DELAY] = 1;   // no software repeat in this test
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	KT_EXPECT_EQ(t, rec.connects, 1);

	input_event(dev.get(), EV_KEY, KEY_A, 1);
	input_event(dev.get(), EV_KEY, KEY_A, 1);   // already down: dropped
	input_event(dev.get(), EV_KEY, KEY_A, 2);   // repeat passes, down
	input_sync(dev.get());
	input_sync(dev.get());                      // second report dropped
	input_event(dev.get(), EV_KEY, KEY_A, 0);
	input_event(dev.get(), EV_KEY, KEY_A, 0);   // already up: dropped
	input_event(dev.get(), EV_KEY, KEY_A, 2);   // repeat passes, up too
	input_event(dev.get(), EV_KEY, KEY_B, 1);   // not in the key bitmap
	input_event(dev.get(), EV_REL, 0, 5);       // type not supported
	KT_EXPECT(t, rec.equals({ { nullptr, EV_KEY, KEY_A, 1 }, { nullptr, EV_KEY, KEY_A, 2 },
		{ nullptr, EV_SYN, SYN_REPORT, 0 }, { nullptr, EV_KEY, KEY_A, 0 }, { nullptr, EV_KEY, KEY_A, 2 } }));
	KT_EXPECT(t, !test_bit(KEY_A, dev->key));
}

int device_events[4];
int record_device_event(input_dev*, unsigned type, unsigned code, int value)
{
	if (type == EV_SYN)
		device_events[0]++;
	if (type == EV_LED)
		device_events[1] += value ? 1 : 0;
	(void)code;
	return 0;
}

void sync_config_passes_to_device(ktest_ctx* t)
{
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	// A button, not a key: the console keyboard binds no such device, so
	// the report flag is the test's own.
	test_input_dev dev;
	dev.keys({ BTN_LEFT }).caps(EV_LED, { 1 });
	dev->event = record_device_event;
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	memset(device_events, 0, sizeof(device_events));
	input_sync(dev.get());
	// A configuration event goes both ways; being of type 0 it leaves the
	// report flag set, so the next report is still a repeated one.
	input_event(dev.get(), EV_SYN, SYN_CONFIG, 0);
	input_sync(dev.get());
	input_event(dev.get(), EV_LED, 1, 1);            // clears the flag
	input_event(dev.get(), EV_LED, 1, 1);            // same state: dropped
	input_sync(dev.get());
	KT_EXPECT(t, rec.equals({ { nullptr, EV_SYN, SYN_REPORT, 0 }, { nullptr, EV_SYN, SYN_CONFIG, 0 },
		{ nullptr, EV_LED, 1, 1 }, { nullptr, EV_SYN, SYN_REPORT, 0 } }));
	KT_EXPECT_EQ(t, device_events[0], 1);
	KT_EXPECT_EQ(t, device_events[1], 1);
	KT_EXPECT(t, dev->sync == 1);
}

void rel_zero_and_abs_fuzz(ktest_ctx* t)
{
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_input_dev dev;
	dev.caps(EV_REL, { 0, 1 });
	input_set_abs_params(dev.get(), 0, 0, 255, 4, 0);
	input_set_capability(dev.get(), EV_ABS, 0);
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	input_event(dev.get(), EV_REL, 0, 0);    // dropped
	input_event(dev.get(), EV_REL, 1, -3);
	input_event(dev.get(), EV_ABS, 0, 100);
	struct {
		int in, out;   // out -1: dropped
	} fuzz_cases[] = { { 101, -1 }, { 103, -1 }, { 106, 103 }, { 120, 120 } };
	for (auto& c : fuzz_cases) {
		dev->abs[0] = 100;
		rec.clear();
		input_event(dev.get(), EV_ABS, 0, c.in);
		if (c.out < 0) {
			KT_EXPECT_EQ(t, rec.count(), 0);
		} else {
			KT_EXPECT(t, rec.equals({ { nullptr, EV_ABS, 0, c.out } }));
		}
		KT_EXPECT_EQ(t, dev->abs[0], c.out < 0 ? 100 : c.out);
	}
}

void switches_sounds_misc(ktest_ctx* t)
{
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_input_dev dev;
	dev.caps(EV_SW, { 0 }).caps(EV_SND, { 1 }).caps(EV_MSC, { MSC_SCAN });
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	input_event(dev.get(), EV_SW, 0, 1);
	input_event(dev.get(), EV_SW, 0, 1);   // dropped
	input_event(dev.get(), EV_SND, 1, 5);  // passes, state on
	input_event(dev.get(), EV_SND, 1, 7);  // passes, state stays
	input_event(dev.get(), EV_MSC, MSC_SCAN, 0x70004);
	input_event(dev.get(), EV_MSC, 7, 1);  // not in the misc bitmap
	input_event(dev.get(), 0x17, 0, 1);    // never passes
	KT_EXPECT(t, rec.equals({ { nullptr, EV_SW, 0, 1 }, { nullptr, EV_SND, 1, 5 }, { nullptr, EV_SND, 1, 7 },
		{ nullptr, EV_MSC, MSC_SCAN, 0x70004 } }));
	KT_EXPECT(t, test_bit(1, dev->snd));
}

void unknown_capability_type_changes_nothing(ktest_ctx* t)
{
	test_input_dev dev;
	unsigned long before = dev->evbit[0];
	{
		log_capture log;
		ktest_expected_reports expected;
		input_set_capability(dev.get(), 0x13, 2);
		KT_EXPECT(t, strstr(log.text(), "input_set_capability: unknown type 19 (code 2)\n"));
	}
	KT_EXPECT_EQ(t, dev->evbit[0], before);
	input_set_capability(dev.get(), EV_PWR, 3);
	KT_EXPECT(t, test_bit(EV_PWR, dev->evbit));
}

// The repeat timer driven by hand: the test reads where the core armed it
// and runs its function as the expiry would.
void fire_repeat(input_dev* dev)
{
	(void)del_timer(&dev->timer);
	dev->timer.function(dev->timer.data);
}

void autorepeat_on_a_hand_driven_timer(ktest_ctx* t)
{
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_input_dev dev;
	dev.keys({ KEY_A, KEY_B });
	__set_bit(EV_REP, dev->evbit);
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	KT_EXPECT_EQ(t, dev->rep[REP_DELAY], 250);
	KT_EXPECT_EQ(t, dev->rep[REP_PERIOD], 33);

	unsigned long before = jiffies;
	input_event(dev.get(), EV_KEY, KEY_A, 1);
	unsigned long after = jiffies;
	KT_ASSERT(t, timer_pending(&dev->timer));
	KT_EXPECT(t, dev->timer.expires - before >= 250 && dev->timer.expires - after <= 250);
	KT_EXPECT_EQ(t, dev->repeat_key, KEY_A);

	// Without a report since the press, the repeat carries none either.
	rec.clear();
	fire_repeat(dev.get());
	KT_EXPECT(t, rec.equals({ { nullptr, EV_KEY, KEY_A, 2 } }));
	KT_EXPECT(t, timer_pending(&dev->timer));
	input_sync(dev.get());
	rec.clear();
	before = jiffies;
	fire_repeat(dev.get());
	after = jiffies;
	KT_EXPECT(t, rec.equals({ { nullptr, EV_KEY, KEY_A, 2 }, { nullptr, EV_SYN, SYN_REPORT, 1 } }));
	KT_EXPECT(t, dev->timer.expires - before >= 33 && dev->timer.expires - after <= 33);

	// A release leaves the timer running; its next expiry stops it.
	input_event(dev.get(), EV_KEY, KEY_A, 0);
	KT_EXPECT(t, timer_pending(&dev->timer));
	rec.clear();
	fire_repeat(dev.get());
	KT_EXPECT_EQ(t, rec.count(), 0);
	KT_EXPECT(t, !timer_pending(&dev->timer));

	// A negative period is dropped; delay 0 switches repeat off.
	input_event(dev.get(), EV_REP, REP_PERIOD, -5);
	KT_EXPECT_EQ(t, dev->rep[REP_PERIOD], 33);
	input_event(dev.get(), EV_REP, REP_DELAY, 0);
	KT_EXPECT_EQ(t, dev->rep[REP_DELAY], 0);
	input_event(dev.get(), EV_KEY, KEY_B, 1);
	KT_EXPECT(t, !timer_pending(&dev->timer));
}

void driver_repeat_settings_get_no_software_repeat(ktest_ctx* t)
{
	test_input_dev dev;
	dev.keys({ KEY_A });
	__set_bit(EV_REP, dev->evbit);
	dev->rep[REP_PERIOD] = 100;
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	KT_EXPECT_EQ(t, dev->rep[REP_DELAY], 0);
	KT_EXPECT(t, dev->timer.function == nullptr);
	input_event(dev.get(), EV_REP, REP_DELAY, 200);
	input_event(dev.get(), EV_KEY, KEY_A, 1);
	KT_EXPECT(t, !timer_pending(&dev->timer));
}

void keycode_tables(ktest_ctx* t)
{
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	static u8 table8[4];
	table8[0] = KEY_A;
	table8[1] = KEY_B;
	table8[2] = KEY_A;
	table8[3] = 0;
	test_input_dev dev;
	dev->keycode = table8;
	dev->keycodesize = 1;
	dev->keycodemax = 4;
	dev.keys({ KEY_A, KEY_B });
	dev->rep[REP_DELAY] = 1;
	KT_ASSERT_EQ(t, dev.register_now(), 0);

	int code = -1;
	KT_EXPECT_EQ(t, input_get_keycode(dev.get(), 1, &code), 0);
	KT_EXPECT_EQ(t, code, static_cast<int>(KEY_B));
	KT_EXPECT_EQ(t, input_get_keycode(dev.get(), -1, &code), -EINVAL);
	KT_EXPECT_EQ(t, input_get_keycode(dev.get(), 4, &code), -EINVAL);
	KT_EXPECT_EQ(t, input_set_keycode(dev.get(), 0, 256), -EINVAL);   // does not fit a byte
	KT_EXPECT_EQ(t, input_set_keycode(dev.get(), 0, 0x300), -EINVAL);
	KT_EXPECT_EQ(t, input_set_keycode(dev.get(), -1, KEY_C), -EINVAL);
	KT_EXPECT_EQ(t, table8[0], KEY_A);

	// Scancode 0 moves from A to C while A is down: scancode 2 still
	// gives A, so nothing is released.
	input_event(dev.get(), EV_KEY, KEY_A, 1);
	input_sync(dev.get());
	rec.clear();
	KT_EXPECT_EQ(t, input_set_keycode(dev.get(), 0, KEY_C), 0);
	KT_EXPECT_EQ(t, rec.count(), 0);
	KT_EXPECT(t, test_bit(KEY_A, dev->keybit) && test_bit(KEY_C, dev->keybit));
	// Scancode 2 moves too: A leaves the bitmap and is released.
	KT_EXPECT_EQ(t, input_set_keycode(dev.get(), 2, KEY_C), 0);
	KT_EXPECT(t, rec.equals({ { nullptr, EV_KEY, KEY_A, 0 }, { nullptr, EV_SYN, SYN_REPORT, 1 } }));
	KT_EXPECT(t, !test_bit(KEY_A, dev->keybit) && !test_bit(KEY_A, dev->key));

	// 2-byte entries take codes up to 0x2ff; an entry size of 0 refuses.
	static u16 table16[2] = { KEY_A, KEY_B };
	test_input_dev wide;
	wide->keycode = table16;
	wide->keycodesize = 2;
	wide->keycodemax = 2;
	KT_ASSERT_EQ(t, wide.register_now(), 0);
	KT_EXPECT_EQ(t, input_set_keycode(wide.get(), 1, 0x2ff), 0);
	KT_EXPECT_EQ(t, table16[1], 0x2ff);
	wide->keycodesize = 0;
	KT_EXPECT_EQ(t, input_get_keycode(wide.get(), 0, &code), -EINVAL);
	KT_EXPECT_EQ(t, input_set_keycode(wide.get(), 0, KEY_C), -EINVAL);
	wide->keycodesize = 2;
}

void matching_and_blacklist(ktest_ctx* t)
{
	static input_match_entry mice[] = {
		{ .flags = INPUT_MATCH_VENDOR, .vendor = 0x1234, .evbit = { 1ul << EV_REL } },
		{ .flags = INPUT_MATCH_BUS | INPUT_MATCH_PRODUCT, .bustype = 3, .product = 9, .driver_info = 2 },
		{},
	};
	static input_match_entry blacklist[] = { { .flags = INPUT_MATCH_VERSION, .version = 0x66 }, {} };
	mice[0].relbit[0] = 3;
	recording_handler rec("mice", mice);
	rec.handler()->blacklist = blacklist;
	KT_ASSERT_EQ(t, rec.register_now(), 0);

	struct {
		u16 bus, vendor, product, version;
		bool rel01;
		bool bound;
	} cases[] = {
		{ 1, 0x1234, 1, 1, true, true },    // vendor and both axes
		{ 1, 0x1234, 1, 1, false, false },  // missing axis bits
		{ 1, 0x1235, 1, 1, true, false },   // other vendor
		{ 3, 0x1, 9, 1, false, true },      // second entry
		{ 3, 0x1234, 9, 0x66, true, false }, // blacklisted
	};
	for (auto& c : cases) {
		test_input_dev dev;
		dev->id = { c.bus, c.vendor, c.product, c.version };
		dev.caps(EV_REL, c.rel01 ? std::initializer_list<unsigned>{ 0, 1 } : std::initializer_list<unsigned>{ 0 });
		int before = rec.connects;
		KT_ASSERT_EQ(t, dev.register_now(), 0);
		KT_EXPECT_EQ(t, rec.connects - before, c.bound ? 1 : 0);
	}
	KT_EXPECT_EQ(t, rec.disconnects, 2);
}

void binding_in_registration_order(ktest_ctx* t)
{
	test_input_dev first("first"), second("second");
	KT_ASSERT_EQ(t, first.register_now(), 0);
	KT_ASSERT_EQ(t, second.register_now(), 0);
	recording_handler a("a"), b("b");
	KT_ASSERT_EQ(t, a.register_now(), 0);
	KT_EXPECT_EQ(t, a.connects, 2);
	KT_EXPECT(t, a.connected[0] == first.get() && a.connected[1] == second.get());
	KT_ASSERT_EQ(t, b.register_now(), 0);
	list_head* bindings = unguarded_read(&first->bindings);   // the test's own devices, nothing connects meanwhile
	list_head* p = bindings->next;
	KT_ASSERT(t, p != bindings);
	KT_EXPECT(t, list_entry(p, &input_binding::d_node)->handler == a.handler());
	KT_EXPECT(t, list_entry(p->next, &input_binding::d_node)->handler == b.handler());

	// A connect error other than -19 is reported and fails nothing.
	recording_handler c("c");
	c.connect_error = -5;
	log_capture log;
	KT_EXPECT_EQ(t, c.register_now(), 0);
	KT_EXPECT(t, strstr(log.text(), "input: failed to attach handler c to device input"));
	KT_EXPECT(t, strstr(log.text(), ", error: -5\n"));
}

void grabs(ktest_ctx* t)
{
	recording_handler a("a"), b("b");
	KT_ASSERT_EQ(t, a.register_now(), 0);
	KT_ASSERT_EQ(t, b.register_now(), 0);
	// Buttons: the console keyboard's binding would take part in the grab.
	test_input_dev dev;
	dev.keys({ BTN_LEFT, BTN_RIGHT }).caps(EV_LED, { 0 });
	dev->rep[REP_DELAY] = 1;
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	input_binding* ba = a.binding_of(dev.get());
	input_binding* bb = b.binding_of(dev.get());
	KT_ASSERT(t, ba && bb);

	KT_EXPECT_EQ(t, input_grab_device(ba), 0);
	KT_EXPECT_EQ(t, input_grab_device(bb), -EBUSY);
	input_event(dev.get(), EV_KEY, BTN_LEFT, 1);
	KT_EXPECT_EQ(t, a.count(), 1);
	KT_EXPECT_EQ(t, b.count(), 0);
	input_inject_event(bb, EV_LED, 0, 1);   // not the grabber: dropped
	KT_EXPECT(t, !test_bit(0, dev->led));
	input_inject_event(ba, EV_LED, 0, 1);
	KT_EXPECT(t, test_bit(0, dev->led));
	int starts = a.starts + b.starts;
	input_release_device(bb);               // not the holder: nothing
	KT_EXPECT(t, dev->grab == ba);
	input_release_device(ba);
	KT_EXPECT(t, dev->grab == nullptr);
	KT_EXPECT_EQ(t, a.starts + b.starts - starts, 2);
	input_event(dev.get(), EV_KEY, BTN_RIGHT, 1);
	KT_EXPECT_EQ(t, a.count(), 3);
	KT_EXPECT_EQ(t, b.count(), 1);
	// Closing the holder releases its grab.
	KT_EXPECT_EQ(t, input_grab_device(bb), 0);
	KT_EXPECT_EQ(t, input_open_device(bb), 0);
	input_close_device(bb);
	KT_EXPECT(t, dev->grab == nullptr);
}

void unregistration_releases_keys(ktest_ctx* t)
{
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_input_dev dev;
	dev.keys({ KEY_A, KEY_B, BTN_LEFT });
	dev->rep[REP_DELAY] = 1;
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	input_event(dev.get(), EV_KEY, KEY_B, 1);
	input_event(dev.get(), EV_KEY, BTN_LEFT, 1);
	input_sync(dev.get());
	rec.clear();
	dev.unregister_now();
	KT_EXPECT(t, rec.equals({ { nullptr, EV_KEY, KEY_B, 0 }, { nullptr, EV_KEY, BTN_LEFT, 0 },
		{ nullptr, EV_SYN, SYN_REPORT, 1 } }));
	KT_EXPECT_EQ(t, rec.disconnects, 1);
}

int open_calls, close_calls;
int count_open(input_dev*)
{
	open_calls++;
	return 0;
}
void count_close(input_dev*) { close_calls++; }

void open_close_and_going_away(ktest_ctx* t)
{
	recording_handler a("a"), b("b");
	KT_ASSERT_EQ(t, a.register_now(), 0);
	KT_ASSERT_EQ(t, b.register_now(), 0);
	open_calls = close_calls = 0;
	test_input_dev dev;
	dev->open = count_open;
	dev->close = count_close;
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	KT_EXPECT_EQ(t, open_calls, 1);   // the first of two users
	KT_EXPECT_EQ(t, unguarded_read(dev->users), 2u);
	b.unregister_now();
	KT_EXPECT_EQ(t, close_calls, 0);
	a.unregister_now();
	KT_EXPECT_EQ(t, close_calls, 1);
	input_binding probe{};
	probe.dev = dev.get();
	dev->going_away = 1;
	KT_EXPECT_EQ(t, input_open_device(&probe), -ENODEV);
	dev->going_away = 0;
}

void handler_minor_slots(ktest_ctx* t)
{
	static const file_ops fops = {};
	recording_handler a("slot_a"), b("slot_b");
	a.handler()->fops = &fops;
	a.handler()->minor = 224;
	b.handler()->fops = &fops;
	b.handler()->minor = 255;   // same slot 7
	KT_ASSERT_EQ(t, a.register_now(), 0);
	KT_EXPECT_EQ(t, b.register_now(), -EBUSY);
	a.unregister_now();
	KT_EXPECT_EQ(t, b.register_now(), 0);
}

} // namespace

KTEST_SUITE(input_core, KTEST_CASE(filter_keys_and_sync), KTEST_CASE(sync_config_passes_to_device),
	KTEST_CASE(rel_zero_and_abs_fuzz), KTEST_CASE(switches_sounds_misc),
	KTEST_CASE(unknown_capability_type_changes_nothing), KTEST_CASE(autorepeat_on_a_hand_driven_timer),
	KTEST_CASE(driver_repeat_settings_get_no_software_repeat), KTEST_CASE(keycode_tables),
	KTEST_CASE(matching_and_blacklist), KTEST_CASE(binding_in_registration_order), KTEST_CASE(grabs),
	KTEST_CASE(unregistration_releases_keys), KTEST_CASE(open_close_and_going_away),
	KTEST_CASE(handler_minor_slots));

// ---- Benchmark (guest instructions: the TSC under -icount shift=0) ----

namespace {

void bench_key_events(ktest_ctx* t)
{
	constexpr int N = 100000;
	recording_handler rec("bench");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	test_input_dev dev("ktest bench");
	dev.keys({ KEY_A });
	dev->rep[REP_DELAY] = 1;   // no repeat timer in the measurement
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	rec.clear();
	u64 start = native_read_tsc();
	for (int i = 0; i < N; i++)
		input_event(dev.get(), EV_KEY, KEY_A, ~i & 1);
	u64 spent = native_read_tsc() - start;
	KT_EXPECT_EQ(t, rec.count(), N);
	printk(KERN_INFO "input bench: %llu instructions per key event through the core to one handler\n",
		static_cast<unsigned long long>(spent / N));
}

} // namespace

KTEST_SUITE(input_bench, KTEST_CASE(bench_key_events));
