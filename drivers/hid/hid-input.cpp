// HID input mapping: each usage of a HID device's input and output fields
// becomes an input event type and code, the input device gets its
// capabilities and axis ranges, and decoded usage events become input
// events.
#include <zuvex/bitops.h>
#include <zuvex/errno.h>
#include <zuvex/hid.h>
#include <zuvex/input.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>

namespace {

// Indexed by keyboard usage id, giving the key code: id 4 gives 30 and id 224 gives 29. A 0 means
// the usage is ignored, as for ids 0 to 3. Many ids share 240, which works because these codes are
// mapped as fixed.
constexpr unsigned char hid_keyboard[256] = {
	0, 0, 0, 0, 30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38,
	50, 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44, 2, 3,
	4, 5, 6, 7, 8, 9, 10, 11, 28, 1, 14, 15, 57, 12, 13, 26,
	27, 43, 43, 39, 40, 41, 51, 52, 53, 58, 59, 60, 61, 62, 63, 64,
	65, 66, 67, 68, 87, 88, 99, 70, 119, 110, 102, 104, 111, 107, 109, 106,
	105, 108, 103, 69, 98, 55, 74, 78, 96, 79, 80, 81, 75, 76, 77, 71,
	72, 73, 82, 83, 86, 127, 116, 117, 183, 184, 185, 186, 187, 188, 189, 190,
	191, 192, 193, 194, 134, 138, 130, 132, 128, 129, 131, 137, 133, 135, 136, 113,
	115, 114, 240, 240, 240, 121, 240, 89, 93, 124, 92, 94, 95, 240, 240, 240,
	122, 123, 90, 91, 85, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 179, 180, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240, 240,
	29, 42, 56, 125, 97, 54, 100, 126, 164, 166, 165, 163, 161, 115, 114, 113,
	150, 158, 159, 128, 136, 177, 178, 176, 142, 152, 173, 140, 240, 240, 240, 240,
};

struct hat_axis {
	s8 x, y;
};
// Entry 0 is the centre and entries 1 to 8 go clockwise from up, with y growing downwards: 1 is up
// (0, -1), 3 is right (1, 0), 5 is down (0, 1). hidinput_hid_event indexes it, so a direction must
// be brought into 0..8 first.
constexpr hat_axis hid_hat_to_axis[9] = { { 0, 0 }, { 0, -1 }, { 1, -1 }, { 1, 0 }, { 1, 1 }, { 0, 1 }, { -1, 1 },
	{ -1, 0 }, { -1, -1 } };

// A usage id and the code it maps to, for the pages whose mapping is a
// plain table.
struct usage_code {
	u16 usage;
	u16 code;
};

// Consumer-page keys (all fixed); 0x0e0 and 0x238 are axes, mapped apart.
constexpr usage_code consumer_keys[] = {
	{ 0x034, 142 }, { 0x036, 256 }, { 0x040, 139 }, { 0x045, 385 }, { 0x083, 405 }, { 0x088, 376 },
	{ 0x089, 377 }, { 0x08a, 150 }, { 0x08b, 389 }, { 0x08c, 169 }, { 0x08d, 362 }, { 0x08e, 416 },
	{ 0x08f, 417 }, { 0x090, 396 }, { 0x091, 383 }, { 0x092, 379 }, { 0x093, 386 }, { 0x094, 174 },
	{ 0x095, 138 }, { 0x096, 384 }, { 0x097, 378 }, { 0x098, 381 }, { 0x09a, 366 }, { 0x09c, 402 },
	{ 0x09d, 403 }, { 0x0a0, 380 }, { 0x0b0, 207 }, { 0x0b1, 119 }, { 0x0b2, 167 }, { 0x0b3, 208 },
	{ 0x0b4, 168 }, { 0x0b5, 163 }, { 0x0b6, 165 }, { 0x0b7, 166 }, { 0x0b8, 161 }, { 0x0bc, 439 },
	{ 0x0cd, 164 }, { 0x0e2, 113 }, { 0x0e5, 209 }, { 0x0e9, 115 }, { 0x0ea, 114 }, { 0x182, 156 },
	{ 0x183, 171 }, { 0x184, 421 }, { 0x185, 422 }, { 0x186, 423 }, { 0x187, 424 }, { 0x188, 425 },
	{ 0x189, 426 }, { 0x18a, 155 }, { 0x18b, 427 }, { 0x18c, 428 }, { 0x18d, 429 }, { 0x18e, 397 },
	{ 0x191, 219 }, { 0x192, 140 }, { 0x194, 144 }, { 0x196, 150 }, { 0x19c, 433 }, { 0x19e, 152 },
	{ 0x1a6, 138 }, { 0x1a7, 235 }, { 0x1ab, 432 }, { 0x1b6, 226 }, { 0x1b7, 213 }, { 0x1bc, 430 },
	{ 0x1bd, 358 }, { 0x201, 181 }, { 0x202, 134 }, { 0x203, 206 }, { 0x204, 174 }, { 0x207, 234 },
	{ 0x208, 210 }, { 0x209, 130 }, { 0x21a, 131 }, { 0x21b, 133 }, { 0x21c, 137 }, { 0x21d, 135 },
	{ 0x21f, 136 }, { 0x221, 217 }, { 0x222, 354 }, { 0x223, 172 }, { 0x224, 158 }, { 0x225, 159 },
	{ 0x226, 128 }, { 0x227, 173 }, { 0x22a, 156 }, { 0x22d, 418 }, { 0x22e, 419 }, { 0x22f, 420 },
	{ 0x233, 177 }, { 0x234, 178 }, { 0x25f, 223 }, { 0x279, 182 }, { 0x289, 232 }, { 0x28b, 233 },
	{ 0x28c, 231 },
};

constexpr unsigned ABS_X = 0, ABS_Y = 1, ABS_HAT0X = 16, ABS_VOLUME = 32;
constexpr s64 HID_MAX_VOLUME_STEPS = 255;
constexpr unsigned KEY_VOLUMEDOWN = 114, KEY_VOLUMEUP = 115, BTN_TOOL_RUBBER = 321, BTN_TOUCH = 330;

// Decides whether a collection's usage is one that hidinput_connect accepts without being forced.
// The full usage is compared, page included, so an equal id on another page does not match.
bool is_input_application(unsigned usage)
{
	return (usage >= HID_UP_GENDESK && usage <= HID_UP_GENDESK + 8) || usage == HID_UP_GENDESK + 0x80 ||
		usage == HID_UP_CONSUMER + 1 || usage == HID_UP_DIGITIZER + 2;
}

// Where a usage's mapping goes: its bitmap and top code.
struct mapping_target {
	hid_usage_rec* usage;
	input_dev* input;
	unsigned long* bit = nullptr;
	int max = 0;

	void map(u8 type, unsigned code, bool fixed)
	{
		usage->type = type;
		usage->code = static_cast<u16>(code);
		switch (type) {
		case EV_KEY:
			bit = input->keybit;
			max = KEY_MAX;
			break;
		case EV_ABS:
			bit = input->absbit;
			max = ABS_MAX;
			break;
		case EV_REL:
			bit = input->relbit;
			max = REL_MAX;
			break;
		case EV_LED:
			bit = input->ledbit;
			max = LED_MAX;
			break;
		}
		// A fixed code has its bit cleared so that the later search for a free code finds it
		// unused and keeps it, even when another usage already has it. Codes that are not fixed
		// move to the next free one. The range check keeps the clear inside the bitmap.
		if (fixed && code <= static_cast<unsigned>(max))
			__clear_bit(code, bit);
	}
	void key(unsigned c) { map(EV_KEY, c, false); }
	void key_fixed(unsigned c) { map(EV_KEY, c, true); }
	void abs(unsigned c) { map(EV_ABS, c, false); }
	void abs_fixed(unsigned c) { map(EV_ABS, c, true); }
	void rel(unsigned c) { map(EV_REL, c, false); }
	void led(unsigned c) { map(EV_LED, c, false); }
};

// Simulation-page axes.
constexpr usage_code simulation_axes[] = { { 0xba, 7 }, { 0xbb, 6 }, { 0xc4, 9 }, { 0xc5, 10 }, { 0xc8, 8 } };
// Generic-desktop keys (all fixed): system controls and menu keys.
constexpr usage_code gendesk_keys[] = { { 0x3d, 315 }, { 0x3e, 314 }, { 0x81, 116 }, { 0x82, 142 }, { 0x83, 143 } };
constexpr usage_code leds[] = { { 0x01, 0 }, { 0x02, 1 }, { 0x03, 2 }, { 0x04, 3 }, { 0x05, 4 }, { 0x09, 7 },
	{ 0x19, 9 }, { 0x27, 5 }, { 0x4b, 8 }, { 0x4c, 6 }, { 0x4d, 10 } };

template <size_t N>
int code_of(const usage_code (&table)[N], unsigned id)
{
	for (const usage_code& k : table)
		if (k.usage == id)
			return k.code;
	return -1;
}

enum class mapped_as { yes, ignore };

// The table of usage pages; `m` holds the usage and receives its mapping.
mapped_as map_by_page(hid_dev* device, input_dev* input, hid_report_field* field, hid_usage_rec* usage,
	mapping_target& m)
{
	unsigned id = usage->hid & HID_USAGE;
	// Fallback for usages without an entry of their own. The codes are only starting points, as
	// none is fixed: a second absolute usage that asks for 40 gets the next free axis above it.
	auto default_mapping = [&] {
		if (field->report_size == 1) {
			if (field->report_type == HID_OUTPUT_REPORT)
				m.led(8);
			else
				m.key(256);
		} else if (field->flags & HID_MAIN_ITEM_RELATIVE) {
			m.rel(9);
		} else {
			m.abs(40);
		}
		return mapped_as::yes;
	};
	switch (usage->hid & HID_USAGE_PAGE) {
	case 0:
		return mapped_as::ignore;
	case HID_UP_KEYBOARD:
		__set_bit(EV_REP, input->evbit);
		if (id < 256) {
			if (!hid_keyboard[id])
				return mapped_as::ignore;
			m.key_fixed(hid_keyboard[id]);
		} else {
			// Ids beyond the table start at 240 without being fixed, so several of them spread
			// over free codes, unlike the table's own 240 entries, which share that code.
			m.key(240);
		}
		return mapped_as::yes;
	case HID_UP_BUTTON: {
		// Button numbers start at 1 and wrap every 16, so buttons 1 and 17 both ask for offset 0.
		// On a mouse whose first 16 buttons hold 0x110 to 0x11f, the free-code search then gives
		// button 17 the next free code from 0x120 on.
		unsigned code = ((id - 1) & 0xf);
		unsigned app = field->application, phys = field->physical;
		auto base_of = [](unsigned u) -> int {
			switch (u) {
			case HID_GD_MOUSE:
			case HID_GD_POINTER:
				return 0x110;
			case HID_GD_JOYSTICK:
				return 0x120;
			case HID_GD_GAMEPAD:
				return 0x130;
			default:
				return -1;
			}
		};
		// The application usage decides the code range first, and the physical one is asked only
		// if the application is not a known kind. With neither known, the buttons start at 0x100.
		int base = base_of(app);
		if (base < 0)
			base = base_of(phys);
		if (base < 0)
			base = 0x100;
		m.key(code + static_cast<unsigned>(base));
		return mapped_as::yes;
	}
	case HID_UP_SIMULATION:
		if (int code = code_of(simulation_axes, id); code >= 0) {
			m.abs(static_cast<unsigned>(code));
			return mapped_as::yes;
		}
		return mapped_as::ignore;
	case HID_UP_GENDESK:
		// The low four bits of the id are the axis number, for relative and absolute fields alike:
		// 0x30 gives 0 and 0x38 gives 8. The code is not fixed, so a repeated axis moves to a free
		// one.
		if (id >= 0x30 && id <= 0x38) {
			if (field->flags & HID_MAIN_ITEM_RELATIVE)
				m.rel(id & 0xf);
			else
				m.abs(id & 0xf);
			return mapped_as::yes;
		}
		if (int key = code_of(gendesk_keys, id); key >= 0) {
			m.key_fixed(static_cast<unsigned>(key));
			return mapped_as::yes;
		}
		switch (id) {
		case 0x39:
			// A range with hat_min below hat_max is what marks the usage as a hat later on, both
			// when its axis ranges are set and when its events are decoded.
			usage->hat_min = static_cast<s8>(field->logical_minimum);
			usage->hat_max = static_cast<s8>(field->logical_maximum);
			m.abs(ABS_HAT0X);
			return mapped_as::yes;
		case 0x90:
		case 0x91:
		case 0x92:
		case 0x93: {
			// These are indexes into hid_hat_to_axis for ids 0x90 to 0x93: up, down, right and
			// left.
			static constexpr s8 dirs[] = { 1, 5, 3, 7 };
			usage->hat_dir = dirs[id - 0x90];
			// The first direction of a field picks the hat axis and the later ones reuse it from
			// dpad. Returning ignore here still keeps the type and code just set. It only skips
			// the free-code search, which would find the axis taken and move this direction to
			// another one.
			if (field->dpad) {
				m.abs(field->dpad);
				return mapped_as::ignore;
			}
			m.abs(ABS_HAT0X);
			return mapped_as::yes;
		}
		default:
			return default_mapping();
		}
	case HID_UP_LED:
		if (int led = code_of(leds, id); led >= 0) {
			m.led(static_cast<unsigned>(led));
			return mapped_as::yes;
		}
		return mapped_as::ignore;
	case HID_UP_DIGITIZER:
		switch (id) {
		case 0x30:
			// Until a real touch usage turns up, pressure has to stand in for touch, so the touch
			// key is announced here and the quirk makes hidinput_hid_event derive it from the
			// pressure value.
			if (!test_bit(BTN_TOUCH, input->keybit)) {
				device->quirks |= HID_QUIRK_NOTOUCH;
				__set_bit(EV_KEY, input->evbit);
				__set_bit(BTN_TOUCH, input->keybit);
			}
			m.abs_fixed(24);
			return mapped_as::yes;
		case 0x32:
			switch (field->physical & 0xff) {
			case 0x21:
				m.key(326);
				break;
			case 0x22:
				m.key(325);
				break;
			default:
				m.key(320);
				break;
			}
			return mapped_as::yes;
		case 0x3c:
			m.key_fixed(BTN_TOOL_RUBBER);
			return mapped_as::yes;
		case 0x33:
		case 0x42:
		case 0x43:
			// A real touch usage ends the derived touch, whichever of the two is mapped first. The
			// code must be fixed: a pressure usage may already have set bit 330, and a plain key
			// would then slide to another code.
			device->quirks &= ~HID_QUIRK_NOTOUCH;
			m.key_fixed(BTN_TOUCH);
			return mapped_as::yes;
		case 0x44:
			m.key_fixed(331);
			return mapped_as::yes;
		default:
			return default_mapping();
		}
	case HID_UP_CONSUMER:
		if (id == 0x0e0) {
			m.abs_fixed(ABS_VOLUME);
			return mapped_as::yes;
		}
		if (id == 0x238) {
			m.rel(6);
			return mapped_as::yes;
		}
		if (int key = code_of(consumer_keys, id); key >= 0) {
			m.key_fixed(static_cast<unsigned>(key));
			return mapped_as::yes;
		}
		return mapped_as::ignore;
	case HID_UP_PID:
		if (id == 0xa4) {
			m.key_fixed(303);
			return mapped_as::yes;
		}
		return mapped_as::ignore;
	case 0x00ff0000:
		__set_bit(EV_REP, input->evbit);
		return mapped_as::ignore;
	case 0xff000000:
	case 0xffbc0000:
		return mapped_as::ignore;
	case 0xff7f0000: {
		__set_bit(EV_REP, input->evbit);
		static constexpr u16 ids[] = { 0x21, 0x70, 0x71, 0x72, 0x73, 0x80, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86 };
		// The position in the list gives the code: 0x21 is entry 0 and becomes 210, 0x70 becomes
		// 211, and 0x86, the last, becomes 221. Reordering the list would change the key codes.
		for (unsigned i = 0; i < array_size(ids); i++) {
			if (ids[i] == id) {
				m.key_fixed(210 + i);
				return mapped_as::yes;
			}
		}
		return mapped_as::ignore;
	}
	default:
		return default_mapping();
	}
}

// Gives one usage its final type and code and announces them on the input device. It must run
// before that device is registered. The driver's hooks come before and after the page table, and a
// type of 0 marks a usage as unmapped for all later readers.
void hidinput_configure_usage(hid_input_link* hidinput, hid_report_field* field, hid_usage_rec* usage)
{
	input_dev* input = hidinput->input;
	hid_dev* device = static_cast<hid_dev*>(input->driver_data);
	// Set ahead of the early returns, so a field can have a link while its usages have no mapping.
	// Event decoding therefore checks the usage type as well.
	field->hidinput = hidinput;
	if (field->flags & HID_MAIN_ITEM_CONSTANT)
		return;
	if (field->report_type == HID_OUTPUT_REPORT && (usage->hid & HID_USAGE_PAGE) != HID_UP_LED)
		return;
	mapping_target m{ usage, input };
	bool by_driver = false;
	if (device->driver && device->driver->input_mapping) {
		// A negative result drops the usage, 0 leaves it to the page table, and a positive one
		// means the driver has filled in the mapping, bitmap and top code itself.
		int ret = device->driver->input_mapping(device, hidinput, field, usage, &m.bit, &m.max);
		if (ret < 0)
			return;
		by_driver = ret > 0;
	}
	if (!by_driver && map_by_page(device, input, field, usage, m) == mapped_as::ignore)
		return;
	// Runs for mappings from the table and from the driver alike. It can still replace the bitmap
	// or top code, or stop the usage before any capability bit is set.
	if (device->driver && device->driver->input_mapped &&
		device->driver->input_mapped(device, hidinput, field, usage, &m.bit, &m.max) < 0)
		return;
	if (!m.bit) {
		usage->type = 0;
		return;
	}
	__set_bit(usage->type, input->evbit);
	unsigned max = static_cast<unsigned>(m.max);
	// Claims the first free code at or above the wanted one. The loop tests and sets again after
	// each search, so the bit of the code finally chosen is set. When nothing is free the search
	// yields max + 1, which ends the loop and is caught below.
	while (usage->code <= max && __test_and_set_bit(usage->code, m.bit))
		usage->code = static_cast<u16>(find_next_zero_bit(m.bit, max + 1, usage->code));
	if (usage->code > max) {
		// No code left for it: it stays unmapped.
		usage->type = 0;
		return;
	}
	if (usage->type == EV_ABS) {
		s32 a = field->logical_minimum, b = field->logical_maximum;
		if ((device->quirks & HID_QUIRK_FIXED_XY_RANGE) && (usage->code == ABS_X || usage->code == ABS_Y)) {
			// The range is changed in the field itself and not only in the axis parameters, so
			// later readers of the field's logical limits see 0 to 255 too.
			a = field->logical_minimum = 0;
			b = field->logical_maximum = 255;
		}
		// The subtraction is done unsigned because the limits may span more than a signed 32-bit
		// value holds, and signed overflow would be undefined.
		s32 range = static_cast<s32>(static_cast<u32>(b) - static_cast<u32>(a));
		// Game controllers get two tolerances scaled to the range, other devices get none. For 0
		// to 1023 the range is 1023, which gives 3 and 63.
		if (field->application == HID_GD_GAMEPAD || field->application == HID_GD_JOYSTICK)
			input_set_abs_params(input, usage->code, a, b, range >> 8, range >> 4);
		else
			input_set_abs_params(input, usage->code, a, b, 0, 0);
	}
	if (usage->type == EV_ABS && (usage->hat_min < usage->hat_max || usage->hat_dir)) {
		// A hat fills two neighbouring axes, x at the code and y at the next one. Both report only
		// -1, 0 or 1, so this replaces the logical range set above. The check against max keeps
		// the second axis within the bitmap.
		for (unsigned i = usage->code; i < usage->code + 2u && i <= max; i++)
			input_set_abs_params(input, i, -1, 1, 0, 0);
		// Saved only now because the free-code search may have moved the hat away from the axis
		// first asked for.
		if (usage->hat_dir && !field->dpad)
			field->dpad = usage->code;
	}
	// The presses that stand for a relative volume need the key type as
	// well, or a device without other keys would have them all dropped.
	if (usage->type == EV_ABS && (field->flags & HID_MAIN_ITEM_RELATIVE) && usage->code == ABS_VOLUME) {
		__set_bit(EV_KEY, input->evbit);
		__set_bit(KEY_VOLUMEUP, input->keybit);
		__set_bit(KEY_VOLUMEDOWN, input->keybit);
	}
	// Key events are accompanied by a scan event carrying the usage, so the device has to announce
	// that as well.
	if (usage->type == EV_KEY) {
		__set_bit(EV_MSC, input->evbit);
		__set_bit(MSC_SCAN, input->mscbit);
	}
}

// The scancode is the full usage, page included, the same value that hidinput_hid_event sends as
// MSC_SCAN. It is compared unsigned because pages such as 0xff7f0000 are negative as an int. The
// first match wins, and a usage not mapped as a key is not found.
hid_usage_rec* hidinput_find_key(hid_dev* hid, int scancode)
{
	for (unsigned k = HID_INPUT_REPORT; k <= HID_OUTPUT_REPORT; k++) {
		list_for_each(p, &hid->report_enum[k].report_list) {
			hid_report_rec* report = list_entry(p, &hid_report_rec::list);
			for (unsigned i = 0; i < report->maxfield; i++)
				for (unsigned j = 0; j < report->field[i]->maxusage; j++) {
					hid_usage_rec* usage = &report->field[i]->usage[j];
					if (usage->type == EV_KEY && usage->hid == static_cast<u32>(scancode))
						return usage;
				}
		}
	}
	return nullptr;
}

// Tells hidinput_setkeycode whether a code given up by one usage is still produced by another.
bool other_key_has(hid_dev* hid, const hid_usage_rec* except, unsigned code)
{
	for (unsigned k = HID_INPUT_REPORT; k <= HID_OUTPUT_REPORT; k++) {
		list_for_each(p, &hid->report_enum[k].report_list) {
			hid_report_rec* report = list_entry(p, &hid_report_rec::list);
			for (unsigned i = 0; i < report->maxfield; i++)
				for (unsigned j = 0; j < report->field[i]->maxusage; j++) {
					hid_usage_rec* usage = &report->field[i]->usage[j];
					if (usage != except && usage->type == EV_KEY && usage->code == code)
						return true;
				}
		}
	}
	return false;
}

int hidinput_getkeycode(input_dev* dev, int scancode, int* keycode)
{
	hid_usage_rec* usage = hidinput_find_key(static_cast<hid_dev*>(dev->driver_data), scancode);
	if (!usage)
		return -EINVAL;
	*keycode = usage->code;
	return 0;
}

int hidinput_setkeycode(input_dev* dev, int scancode, int keycode)
{
	hid_dev* hid = static_cast<hid_dev*>(dev->driver_data);
	if (keycode < 0 || keycode > static_cast<int>(KEY_MAX))
		return -EINVAL;
	hid_usage_rec* usage = hidinput_find_key(hid, scancode);
	if (!usage)
		return -EINVAL;
	unsigned old = usage->code;
	// The new code must be stored before the bits are rebuilt. Clearing the old bit before setting
	// the new one leaves it set when both are the same code, and the last step restores the old
	// bit if another key still sends it.
	usage->code = static_cast<u16>(keycode);
	__clear_bit(old, dev->keybit);
	__set_bit(usage->code, dev->keybit);
	if (other_key_has(hid, usage, old))
		__set_bit(old, dev->keybit);
	return 0;
}

// The transport's open hook is optional and its absence counts as success. It is called for each
// input device opened, so a device split into several inputs can see more than one open.
int hidinput_open(input_dev* dev)
{
	hid_dev* hid = static_cast<hid_dev*>(dev->driver_data);
	return hid->ll_driver->open ? hid->ll_driver->open(hid) : 0;
}

void hidinput_close(input_dev* dev)
{
	hid_dev* hid = static_cast<hid_dev*>(dev->driver_data);
	if (hid->ll_driver->close)
		hid->ll_driver->close(hid);
}

} // namespace

// Turns one decoded usage value into input events. The special cases come first and mostly return.
// What reaches the end is sent with its mapped type and code. Apart from the volume steps no sync
// is sent here; hidinput_report_event does that.
void hidinput_hid_event(hid_dev* hid, hid_report_field* field, hid_usage_rec* usage, s32 value)
{
	if (!field->hidinput || !usage->type)
		return;
	input_dev* input = field->hidinput->input;
	if (usage->hat_min < usage->hat_max || usage->hat_dir) {
		s64 dir = usage->hat_dir;
		if (!dir)
			dir = (static_cast<s64>(value) - usage->hat_min) * 8 / (usage->hat_max - usage->hat_min + 1) + 1;
		// Values outside the hat's range mean it is at rest: with 0 to 7, a value of 8 gives 9 and
		// becomes the centre. This also keeps the table index valid.
		if (dir < 0 || dir > 8)
			dir = 0;
		input_event(input, usage->type, usage->code, hid_hat_to_axis[dir].x);
		input_event(input, usage->type, usage->code + 1u, hid_hat_to_axis[dir].y);
		return;
	}
	// Sends no event of its own and only records the state in the quirks. The in-range usage below
	// reads it, so it takes effect for in-range values processed after it.
	if (usage->hid == (HID_UP_DIGITIZER | 0x3c)) {
		if (value)
			hid->quirks |= HID_QUIRK_INVERT;
		else
			hid->quirks &= ~HID_QUIRK_INVERT;
		return;
	}
	if (usage->hid == (HID_UP_DIGITIZER | 0x32)) {
		if (value) {
			input_event(input, usage->type, (hid->quirks & HID_QUIRK_INVERT) ? BTN_TOOL_RUBBER : usage->code, 1);
			return;
		}
		// Both tools are released, since the invert state may have changed since the press and
		// would no longer tell which one was reported.
		input_event(input, usage->type, usage->code, 0);
		input_event(input, usage->type, BTN_TOOL_RUBBER, 0);
		return;
	}
	if (usage->hid == (HID_UP_DIGITIZER | 0x30) && (hid->quirks & HID_QUIRK_NOTOUCH)) {
		s64 a = field->logical_minimum, b = field->logical_maximum;
		// Touch begins above one eighth of the range: with 0 to 1023 that is 127, so 128 counts as
		// touching and 127 does not. The 64-bit limits keep the subtraction from overflowing.
		input_event(input, EV_KEY, BTN_TOUCH, value > a + ((b - a) >> 3));
	}
	if (usage->hid == (HID_UP_PID | 0x83) || usage->hid == (HID_UP_PID | 0x7f))
		return;
	// Code 0 silences a key. hidinput_setkeycode can store it, and since the type stays EV_KEY the
	// key can still be found and remapped afterwards.
	if (usage->type == EV_KEY && !usage->code)
		return;
	if (usage->type == EV_ABS && (field->flags & HID_MAIN_ITEM_RELATIVE) && usage->code == ABS_VOLUME) {
		// One press and release per step; a device cannot ask for more
		// steps than its logical range holds, nor for more than a
		// bounded number in one report (this runs in interrupt context).
		s64 count = value < 0 ? -static_cast<s64>(value) : value;
		s64 lo = field->logical_minimum, hi = field->logical_maximum;
		// The larger magnitude of the two limits bounds the steps: for -8 to 7 a value of 200
		// gives 8 presses. The 64-bit types allow the lowest 32-bit value to be negated.
		s64 limit = lo < 0 ? -lo : lo;
		if (hi > limit)
			limit = hi;
		if (limit > HID_MAX_VOLUME_STEPS)
			limit = HID_MAX_VOLUME_STEPS;
		if (count > limit)
			count = limit;
		unsigned direction = value > 0 ? KEY_VOLUMEUP : KEY_VOLUMEDOWN;
		for (s64 i = 0; i < count; i++) {
			// Press and release each get their own sync, as a reader must see them as separate
			// states for every step to count.
			input_event(input, EV_KEY, direction, 1);
			input_sync(input);
			input_event(input, EV_KEY, direction, 0);
			input_sync(input);
		}
		return;
	}
	// The scan event is sent only when the key's state differs from the reported value, so a key
	// held over many reports does not repeat it. The bound on the code keeps test_bit inside the
	// key bitmap.
	if (usage->type == EV_KEY && usage->code <= KEY_MAX && (test_bit(usage->code, input->key) ? 1 : 0) != value)
		input_event(input, EV_MSC, MSC_SCAN, static_cast<int>(usage->hid));
	input_event(input, usage->type, usage->code, value);
	// A relative field reports that a key was hit, not that it is held, so the release follows at
	// once.
	if ((field->flags & HID_MAIN_ITEM_RELATIVE) && usage->type == EV_KEY)
		input_event(input, usage->type, usage->code, 0);
}

// Closes the batch of events from one report. The links are not matched to the report, so every
// input device of the HID device gets a sync.
void hidinput_report_event(hid_dev* hid, hid_report_rec*)
{
	list_for_each(p, &hid->inputs)
		input_sync(list_entry(p, &hid_input_link::list)->input);
}

// The reverse of the mapping: finds the output field and usage index that belong to an event type
// and code, such as an LED. On a miss it returns -1 and leaves *field untouched.
int hidinput_find_field(hid_dev* hid, unsigned type, unsigned code, hid_report_field** field)
{
	list_for_each(p, &hid->report_enum[HID_OUTPUT_REPORT].report_list) {
		hid_report_rec* report = list_entry(p, &hid_report_rec::list);
		for (unsigned i = 0; i < report->maxfield; i++) {
			hid_report_field* f = report->field[i];
			for (unsigned j = 0; j < f->maxusage; j++)
				if (f->usage[j].type == type && f->usage[j].code == code) {
					*field = f;
					return static_cast<int>(j);
				}
		}
	}
	return -1;
}

int hidinput_connect(hid_dev* hid, unsigned force)
{
	// Done before the first return, so that hidinput_disconnect finds a valid empty list even if
	// the device is refused below.
	INIT_LIST_HEAD(&hid->inputs);
	if (!force) {
		unsigned i;
		for (i = 0; i < hid->maxcollection; i++) {
			const hid_collection_rec* col = &hid->collection[i];
			if ((col->type == HID_COLLECTION_APPLICATION || col->type == HID_COLLECTION_PHYSICAL) &&
				is_input_application(col->usage))
				break;
		}
		if (i == hid->maxcollection)
			return -1;
	}
	unsigned report_types = (hid->quirks & HID_QUIRK_SKIP_OUTPUT_REPORTS) ? 1 : 2;
	hid_input_link* hidinput = nullptr;
	for (unsigned k = HID_INPUT_REPORT; k < report_types; k++) {
		list_for_each(p, &hid->report_enum[k].report_list) {
			hid_report_rec* report = list_entry(p, &hid_report_rec::list);
			if (!report->maxfield)
				continue;
			// Without HID_QUIRK_MULTI_INPUT the first report with fields creates the link and all
			// others share it. With the quirk, hidinput is null again after each report, so each
			// gets its own.
			if (!hidinput) {
				hidinput = kzalloc_obj<hid_input_link>(GFP_KERNEL);
				input_dev* input = input_allocate_device();
				if (!hidinput || !input) {
					kfree(hidinput);
					input_free_device(input);
					printk(KERN_ERR "%s: Out of memory during hid input probe\n", "drivers/hid/hid-input");
					// A new link is needed only when none is pending, so whatever is on the list
					// at this point has been registered and can be unregistered.
					hidinput_disconnect(hid);
					return -1;
				}
				// Must be set before any usage is configured, since hidinput_configure_usage gets
				// the HID device from here, as do the open, close and keycode callbacks.
				input->driver_data = hid;
				input->event = hid->ll_driver->hidinput_input_event;
				input->open = hidinput_open;
				input->close = hidinput_close;
				input->setkeycode = hidinput_setkeycode;
				input->getkeycode = hidinput_getkeycode;
				input->name = hid->name;
				input->phys = hid->phys;
				input->uniq = hid->uniq;
				input->id = { static_cast<u16>(hid->bus), static_cast<u16>(hid->vendor),
					static_cast<u16>(hid->product), static_cast<u16>(hid->version) };
				input->dev.parent = hid->dev.parent;
				hidinput->input = input;
				list_add_tail(&hidinput->list, &hid->inputs);
			}
			for (unsigned i = 0; i < report->maxfield; i++)
				for (unsigned j = 0; j < report->field[i]->maxusage; j++)
					hidinput_configure_usage(hidinput, report->field[i], &report->field[i]->usage[j]);
			if (hid->quirks & HID_QUIRK_MULTI_INPUT) {
				hidinput->report = report;
				if (input_register_device(hidinput->input))
					goto out_cleanup;
				// The link now belongs to the list alone. Clearing the pointer makes the next
				// report allocate a new one and keeps the registration after the loop from
				// repeating this one.
				hidinput = nullptr;
			}
		}
	}
	if (hidinput && input_register_device(hidinput->input))
		goto out_cleanup;
	return 0;

out_cleanup:
	// The link that failed leaves the list before the registered ones
	// are undone.
	list_del(&hidinput->list);
	// This device was never registered, so it is freed directly, while hidinput_disconnect
	// unregisters the others.
	input_free_device(hidinput->input);
	kfree(hidinput);
	hidinput_disconnect(hid);
	return -1;
}

void hidinput_disconnect(hid_dev* hid)
{
	list_head* p = hid->inputs.next;
	while (p != &hid->inputs) {
		// The next entry is read first because the link that holds it is freed before the loop
		// moves on.
		list_head* next = p->next;
		auto* link = list_entry(p, &hid_input_link::list);
		list_del(&link->list);
		input_unregister_device(link->input);
		kfree(link);
		p = next;
	}
}
