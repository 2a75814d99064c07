// Test-only keyboard driver for the PC keyboard controller QEMU emulates:
// the controller's translated (set 1) scan codes from interrupt 1 become
// key events of an input device the console keyboard binds, with the raw
// bytes as raw-code events (the identity of a translated AT keyboard, so
// raw mode passes them through), LED events sent back to the keyboard
// (each logged), and a scan-code table the key-code requests change.  It
// lets the QEMU monitor's sendkey drive the whole keyboard path; it never
// goes into the product image.
#include <asm/io.h>
#include <zuvex/errno.h>
#include <zuvex/input.h>
#include <zuvex/irq.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/printk.h>

MODULE_LICENSE("GPL");

namespace {

constexpr u16 DATA = 0x60, STATUS = 0x64, COMMAND = 0x64;
constexpr u8 STATUS_OUTPUT_FULL = 1, STATUS_INPUT_FULL = 2;
constexpr u8 CTR_KBD_INT = 0x01, CTR_KBD_DISABLE = 0x10, CTR_XLATE = 0x40;
constexpr unsigned KBD_IRQ = 1;
constexpr unsigned MSC_RAW = 3;
constexpr unsigned BUS_I8042 = 0x11;
constexpr unsigned KEY_PAUSE = 119;

// Set-1 code (0x80 | code after the 0xe0 prefix) to key code.
u16 keycodes[256];

void table_init()
{
	for (unsigned c = 1; c <= 0x58; c++)
		keycodes[c] = static_cast<u16>(c);
	static constexpr u8 extended[][2] = {
		{ 0x1c, 96 }, { 0x1d, 97 }, { 0x35, 98 }, { 0x37, 99 }, { 0x38, 100 }, { 0x47, 102 },
		{ 0x48, 103 }, { 0x49, 104 }, { 0x4b, 105 }, { 0x4d, 106 }, { 0x4f, 107 }, { 0x50, 108 },
		{ 0x51, 109 }, { 0x52, 110 }, { 0x53, 111 }, { 0x5b, 125 }, { 0x5c, 126 }, { 0x5d, 127 },
	};
	for (const auto& e : extended)
		keycodes[0x80 | e[0]] = e[1];
}

input_dev* kbd;
bool extended_prefix;
int pause_bytes;   // bytes left of the pause sequence e1 1d 45 (e1 9d c5)

bool wait_input_empty()
{
	for (int i = 0; i < 100000; i++)
		if (!(inb(STATUS) & STATUS_INPUT_FULL))
			return true;
	return false;
}

bool wait_output_full()
{
	for (int i = 0; i < 100000; i++)
		if (inb(STATUS) & STATUS_OUTPUT_FULL)
			return true;
	return false;
}

void flush_output()
{
	for (int i = 0; i < 64 && (inb(STATUS) & STATUS_OUTPUT_FULL); i++)
		(void)inb(DATA);
}

int read_ctr()
{
	if (!wait_input_empty())
		return -EIO;
	outb(0x20, COMMAND);
	if (!wait_output_full())
		return -EIO;
	return inb(DATA);
}

int write_ctr(u8 v)
{
	if (!wait_input_empty())
		return -EIO;
	outb(0x60, COMMAND);
	if (!wait_input_empty())
		return -EIO;
	outb(v, DATA);
	return 0;
}

int kbd_irq(unsigned, void*)
{
	while (inb(STATUS) & STATUS_OUTPUT_FULL) {
		u8 data = inb(DATA);
		// Answers of the keyboard to the LED command are no key bytes.
		if (data == 0xfa || data == 0xfe)
			continue;
		input_event(kbd, EV_MSC, MSC_RAW, data);
		if (pause_bytes) {
			if (!--pause_bytes)
				input_event(kbd, EV_KEY, KEY_PAUSE, (data & 0x80) ? 0 : 1);
			input_sync(kbd);
			continue;
		}
		if (data == 0xe1) {
			pause_bytes = 2;
			continue;
		}
		if (data == 0xe0) {
			extended_prefix = true;
			continue;
		}
		unsigned code = data & 0x7f;
		bool up = data & 0x80;
		unsigned index = (extended_prefix ? 0x80 : 0) | code;
		extended_prefix = false;
		// The controller's fake shifts around the extended keys.
		if (index == 0xaa || index == 0xb6)
			continue;
		unsigned keycode = keycodes[index];
		input_event(kbd, EV_MSC, MSC_SCAN, static_cast<int>(index));
		if (keycode)
			input_event(kbd, EV_KEY, keycode, up ? 0 : test_bit(keycode, kbd->key) ? 2 : 1);
		input_sync(kbd);
	}
	return IRQ_HANDLED;
}

// LED events from the console keyboard: the set-LEDs command and its byte.
int kbd_device_event(input_dev* dev, unsigned type, unsigned, int)
{
	if (type != EV_LED)
		return -1;
	u8 leds = static_cast<u8>((test_bit(2, dev->led) ? 1 : 0) | (test_bit(0, dev->led) ? 2 : 0) |
		(test_bit(1, dev->led) ? 4 : 0));
	if (wait_input_empty())
		outb(0xed, DATA);
	if (wait_input_empty())
		outb(leds, DATA);
	printk(KERN_INFO "kmod_i8042kbd: leds %u\n", leds);
	return 0;
}

int i8042kbd_init()
{
	table_init();
	flush_output();
	int ctr = read_ctr();
	if (ctr < 0)
		return ctr;
	kbd = input_allocate_device();
	if (!kbd)
		return -ENOMEM;
	kbd->name = "AT Translated Set 2 keyboard";
	kbd->phys = "isa0060/serio0/input0";
	kbd->id = { BUS_I8042, 1, 1, 0xab41 };
	kbd->keycode = keycodes;
	kbd->keycodesize = sizeof(keycodes[0]);
	kbd->keycodemax = 256;
	for (u16 k : keycodes)
		if (k)
			input_set_capability(kbd, EV_KEY, k);
	input_set_capability(kbd, EV_MSC, MSC_RAW);
	input_set_capability(kbd, EV_MSC, MSC_SCAN);
	for (unsigned led = 0; led < 3; led++)
		input_set_capability(kbd, EV_LED, led);
	kbd->event = kbd_device_event;
	if (int err = input_register_device(kbd)) {
		input_free_device(kbd);
		return err;
	}
	if (int err = request_irq(KBD_IRQ, kbd_irq, 0, "i8042", kbd)) {
		input_unregister_device(kbd);
		return err;
	}
	// Translated codes, the keyboard's clock on, its interrupt enabled.
	u8 want = static_cast<u8>((ctr | CTR_KBD_INT | CTR_XLATE) & ~CTR_KBD_DISABLE);
	if (int err = write_ctr(want)) {
		free_irq(KBD_IRQ, kbd);
		input_unregister_device(kbd);
		return err;
	}
	printk(KERN_INFO "kmod_i8042kbd: controller 0x%02x -> 0x%02x\n", ctr, want);
	return 0;
}

void i8042kbd_exit()
{
	int ctr = read_ctr();
	if (ctr >= 0)
		(void)write_ctr(static_cast<u8>(ctr & ~CTR_KBD_INT));
	free_irq(KBD_IRQ, kbd);
	input_unregister_device(kbd);
}

} // namespace

module_init(i8042kbd_init);
module_exit(i8042kbd_exit);
