// The input core: input devices (keyboards, mice, joysticks...) described by
// their identity and event-code bitmaps, event handlers bound to them by
// table matching, the filtering and state of every event on its way from a
// driver to the handlers, software autorepeat, grabs, keycode tables, the
// character major 13, and the force-feedback layer that plugs into a device.
#pragma once
#include <zuvex/device.h>
#include <zuvex/list.h>
#include <zuvex/mutex.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>
#include <zuvex/wait.h>

struct file;
struct file_ops;

// Event types.
constexpr unsigned EV_SYN = 0x00, EV_KEY = 0x01, EV_REL = 0x02, EV_ABS = 0x03, EV_MSC = 0x04, EV_SW = 0x05,
	EV_LED = 0x11, EV_SND = 0x12, EV_REP = 0x14, EV_FF = 0x15, EV_PWR = 0x16, EV_FF_STATUS = 0x17;
constexpr unsigned EV_MAX = 0x1f;
constexpr unsigned SYN_REPORT = 0, SYN_CONFIG = 1;
constexpr unsigned KEY_MAX = 0x2ff, REL_MAX = 0x0f, ABS_MAX = 0x3f, MSC_MAX = 0x07, SW_MAX = 0x0f,
	LED_MAX = 0x0f, SND_MAX = 0x07, REP_MAX = 0x01, FF_MAX = 0x7f;
constexpr unsigned REP_DELAY = 0, REP_PERIOD = 1;
constexpr unsigned MSC_SCAN = 4;
// The handler slots of major 13: one per 32 minors.
constexpr unsigned INPUT_MAJOR = 13;
constexpr unsigned INPUT_HANDLER_SLOTS = 8;

// Force-feedback codes: effect kinds, periodic waveforms, device controls.
constexpr unsigned FF_RUMBLE = 0x50, FF_PERIODIC = 0x51, FF_EFFECT_MIN = 0x50, FF_EFFECT_MAX = 0x57;
constexpr unsigned FF_SQUARE = 0x58, FF_SINE = 0x5a, FF_WAVEFORM_MIN = 0x58, FF_WAVEFORM_MAX = 0x5d;
constexpr unsigned FF_GAIN = 0x60, FF_AUTOCENTER = 0x61;

constexpr unsigned input_words(unsigned max) { return max / 32 + 1; }

// Match-table flags.
constexpr u32 INPUT_MATCH_BUS = 1, INPUT_MATCH_VENDOR = 2, INPUT_MATCH_PRODUCT = 4, INPUT_MATCH_VERSION = 8;

struct input_ident {
	u16 bustype, vendor, product, version;
};
static_assert(sizeof(input_ident) == 8);

// The record exchanged with user space: the time of the event, then type,
// code and value.
struct input_event_record {
	s32 sec;
	s32 usec;
	u16 type;
	u16 code;
	s32 value;
};
static_assert(sizeof(input_event_record) == 16);

// A force-feedback effect as user space writes it (little-endian).  Bytes
// 4-15 are the kind-independent parameters, words[] the kind's own: for a
// rumble the strong and weak strengths at words[0..1]; for a periodic
// effect the waveform at words[0] and the wave's parameters after it.
struct input_ff_effect {
	u16 type;
	s16 id;
	u8 common[12];
	u16 words[14];
};
static_assert(sizeof(input_ff_effect) == 44);
static_assert(__builtin_offsetof(input_ff_effect, words) == 16);

struct input_dev;
struct input_binding;
struct input_match_entry;

// The device-independent force-feedback state of one device.
struct input_ff_state {
	int (*upload)(input_dev*, input_ff_effect* effect, input_ff_effect* old);
	int (*erase)(input_dev*, int effect_id);
	int (*playback)(input_dev*, int effect_id, int value);
	void (*set_gain)(input_dev*, u16 gain);
	void (*set_autocenter)(input_dev*, u16 magnitude);
	void (*destroy)(input_ff_state*);
	void* private_data;
	unsigned long native[input_words(FF_MAX)];
	mutex lock;
	int max_effects;
	input_ff_effect* effects;
	file** owners;
};

// The registry of devices and handlers (drivers/input/input_internal.h
// has its lists): registration, connect and disconnect run under it.
extern mutex input_registry_lock;

struct input_dev {
	const char* name;
	const char* phys;
	const char* uniq;
	input_ident id;

	unsigned long evbit[input_words(EV_MAX)];
	unsigned long keybit[input_words(KEY_MAX)];
	unsigned long relbit[input_words(REL_MAX)];
	unsigned long absbit[input_words(ABS_MAX)];
	unsigned long mscbit[input_words(MSC_MAX)];
	unsigned long ledbit[input_words(LED_MAX)];
	unsigned long sndbit[input_words(SND_MAX)];
	unsigned long ffbit[input_words(FF_MAX)];
	unsigned long swbit[input_words(SW_MAX)];

	u32 keycodemax;
	u32 keycodesize;
	void* keycode;
	int (*setkeycode)(input_dev*, int scancode, int keycode);
	int (*getkeycode)(input_dev*, int scancode, int* keycode);

	input_ff_state* ff;

	u32 repeat_key;
	wheel_timer timer;
	int sync;
	s32 abs[ABS_MAX + 1];
	s32 rep[REP_MAX + 1];

	unsigned long key[input_words(KEY_MAX)];
	unsigned long led[input_words(LED_MAX)];
	unsigned long snd[input_words(SND_MAX)];
	unsigned long sw[input_words(SW_MAX)];

	s32 absmax[ABS_MAX + 1];
	s32 absmin[ABS_MAX + 1];
	s32 absfuzz[ABS_MAX + 1];
	s32 absflat[ABS_MAX + 1];

	int (*open)(input_dev*);
	void (*close)(input_dev*);
	int (*flush)(input_dev*, file*);
	int (*event)(input_dev*, unsigned type, unsigned code, int value);

	input_binding* grab;
	spinlock_t event_lock;
	mutex lock;
	unsigned users __guarded_by(lock);
	int going_away;

	device dev;
	// Changed under the device's lock by the connect and disconnect of a
	// handler, which the registry mutex serialises: so the event path
	// walks it under RCU, the device's own paths under its lock, and the
	// registry's under the registry mutex (input_bindings_for_registry).
	list_head bindings __guarded_by(lock);
	list_head node __guarded_by(input_registry_lock);
	// The driver's own pointer (the HID mapping keeps its device here).
	void* driver_data;
};

inline input_dev* to_input_dev(device* d) { return container_of(d, &input_dev::dev); }

struct input_event_handler {
	void* private_data;
	void (*event)(input_binding*, unsigned type, unsigned code, int value);
	int (*connect)(input_event_handler*, input_dev*, const input_match_entry*);
	void (*disconnect)(input_binding*);
	void (*start)(input_binding*);
	const file_ops* fops;
	int minor;
	const char* name;
	const input_match_entry* id_table;
	const input_match_entry* blacklist;
	list_head bindings;
	list_head node;
};

struct input_binding {
	void* private_data;
	int open;
	const char* name;
	input_dev* dev;
	input_event_handler* handler;
	list_head d_node;
	list_head h_node;
};

struct input_match_entry {
	u32 flags;
	u16 bustype, vendor, product, version;
	unsigned long evbit[input_words(EV_MAX)];
	unsigned long keybit[input_words(KEY_MAX)];
	unsigned long relbit[input_words(REL_MAX)];
	unsigned long absbit[input_words(ABS_MAX)];
	unsigned long mscbit[input_words(MSC_MAX)];
	unsigned long ledbit[input_words(LED_MAX)];
	unsigned long sndbit[input_words(SND_MAX)];
	unsigned long ffbit[input_words(FF_MAX)];
	unsigned long swbit[input_words(SW_MAX)];
	u32 driver_info;
};

extern class_ input_class;

[[nodiscard]] input_dev* input_allocate_device();
void input_free_device(input_dev* dev);
void input_set_capability(input_dev* dev, unsigned type, unsigned code);
inline void input_set_abs_params(input_dev* dev, unsigned axis, int min, int max, int fuzz, int flat)
{
	dev->absmin[axis] = min;
	dev->absmax[axis] = max;
	dev->absfuzz[axis] = fuzz;
	dev->absflat[axis] = flat;
	dev->absbit[axis / 32] |= 1ul << (axis % 32);
}
[[nodiscard]] int input_register_device(input_dev* dev);
void input_unregister_device(input_dev* dev);

void input_event(input_dev* dev, unsigned type, unsigned code, int value);
void input_inject_event(input_binding* b, unsigned type, unsigned code, int value);
inline void input_sync(input_dev* dev) { input_event(dev, EV_SYN, SYN_REPORT, 0); }

[[nodiscard]] int input_register_handler(input_event_handler* handler);
void input_unregister_handler(input_event_handler* handler);
// From a handler's connect and disconnect, which run under the registry mutex.
[[nodiscard]] int input_register_handle(input_binding* b) __must_hold(input_registry_lock);
void input_unregister_handle(input_binding* b) __must_hold(input_registry_lock);

[[nodiscard]] int input_open_device(input_binding* b);
void input_close_device(input_binding* b);
[[nodiscard]] int input_grab_device(input_binding* b);
void input_release_device(input_binding* b);
[[nodiscard]] int input_flush_device(input_binding* b, file* f);

[[nodiscard]] int input_get_keycode(input_dev* dev, int scancode, int* keycode);
[[nodiscard]] int input_set_keycode(input_dev* dev, int scancode, int keycode);

[[nodiscard]] int input_event_from_user(user_ptr<const char> buf, input_event_record* ev);
[[nodiscard]] int input_event_to_user(user_ptr<char> buf, const input_event_record* ev);
[[nodiscard]] int input_ff_effect_from_user(user_ptr<const char> buf, size_t size, input_ff_effect* effect);

// Whether an entry of a match table matches the device.
[[nodiscard]] bool input_match_device_entry(const input_match_entry* id, const input_dev* dev);

// Force feedback.
[[nodiscard]] int input_ff_create(input_dev* dev, int max_effects);
void input_ff_destroy(input_dev* dev);
[[nodiscard]] int input_ff_upload(input_dev* dev, input_ff_effect* effect, file* f);
[[nodiscard]] int input_ff_erase(input_dev* dev, int effect_id, file* f);
int input_ff_event(input_dev* dev, unsigned type, unsigned code, int value);
