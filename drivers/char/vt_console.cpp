// The consoles' place in the system: the display-driver table and its
// "vtconsole" class, blanking and the deferred console work, the console
// record for kernel messages, and the console terminals tty1-tty63 with
// /dev/tty0.
#include <asm/irqflags.h>
#include <zuvex/bootmem.h>
#include <zuvex/bug.h>
#include <zuvex/cdev.h>
#include <zuvex/console.h>
#include <zuvex/consolemap.h>
#include <zuvex/device.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kbd.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/panic.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timer.h>
#include <zuvex/tty.h>
#include <zuvex/vt.h>

// Connects the virtual consoles to the rest of the kernel: keeps the table of display drivers,
// prints kernel messages, offers the consoles as terminals and blanks an idle screen. Timer
// expiry, key presses and switch requests just leave a flag or a number behind and queue one work
// item; console_work_fn acts on them later under the console semaphore. Blanking is a small state
// machine driven through blank_state and console_blanked. Start-up comes in stages:
// vt_console_init brings up the first driver and console 0, vtconsole_class_setup then gives
// drivers already in the table their devices, and vt_tty_driver_init registers the terminals.
int (*console_blank_hook)(int);
int vt_message_redirect;
tty_driver* vt_tty_driver;

namespace {

// MODULE marks drivers added by register_con_driver, the ones that may be unregistered again. INIT
// means startup() has run. ATTR means both sysfs files exist and have to be removed with the
// device.
constexpr u32 CON_DRIVER_FLAG_MODULE = 1, CON_DRIVER_FLAG_INIT = 2, CON_DRIVER_FLAG_ATTR = 4;

// A slot is free while con is null. The range first to last is zero-based and inclusive; node is
// the slot's own index and serves as device minor and as the number in "vtcon%i".
struct con_driver_slot {
	const con_driver_ops* con;
	const char* desc;
	device* dev;
	int node;
	int first;
	int last;
	u32 flag;
};
con_driver_slot registered_con_driver[MAX_NR_CON_DRIVER];
class_* vtconsole_class;

// What the next timer expiry means: nothing, the first blanking of an idle screen, or the move of
// an already blank screen to vesa_blank_mode.
enum blank_states { blank_off = 0, blank_normal_wait, blank_vesa_wait };
int blank_state;
// In jiffies; 0 turns idle blanking off.
unsigned long blankinterval = 10 * 60 * HZ;
// Jiffies between the first blanking and the second stage; with 0 the first blanking goes straight
// to the final level.
unsigned long vesa_off_interval;
// Kept as 0 to 3 and handed to the driver plus one, because level 0 in the driver's blank call
// means unblank.
int vesa_blank_mode;
// While set, vt_blank_poke neither unblanks nor restarts the timer; do_unblank_screen clears it.
bool ignore_poke;
bool blank_timer_expired;
wheel_timer console_timer;
// Zero-based console asked for, or -1 for none. A second request made before the work runs
// replaces the first.
int want_console = -1;
bool do_poke_blanked_console;
// Stays false until console 0 is set up; vt_console_write drops its text until then.
bool printable;
work console_work_item;

void blank_screen_t(unsigned long);

// One timer serves both blanking stages; mod_timer moves it if it is already pending.
void arm_blank_timer(unsigned long interval)
{
	(void)mod_timer(&console_timer, jiffies + interval);
}

// Carries out what was noted elsewhere, in a fixed order. The switch comes first, so the later
// steps work on the new foreground console. The poke comes before the blanking because
// vt_blank_poke clears blank_timer_expired: a key pressed just as the timer ran out keeps the
// screen lit.
void console_work_fn(work*)
{
	acquire_console_sem();
	if (want_console >= 0) {
		// Checked again here, since the foreground may have changed or the console been freed
		// after the request was made.
		if (want_console != fg_console && vc_is_allocated(want_console)) {
			vc_cursor_hide(vc_cons[fg_console].d);
			vt_switch_request(vc_cons[want_console].d);
		}
		want_console = -1;
	}
	if (do_poke_blanked_console) {
		do_poke_blanked_console = false;
		vt_blank_poke();
	}
	// A reference to the pending count itself, so setting it to 0 below uses up the request, even
	// when the console is not in text mode and nothing was scrolled.
	int& delta = vc_scrollback_delta();
	if (delta) {
		vc_record* vc = vc_cons[fg_console].d;
		vt_clear_selection();
		if (vc && vc->mode == KD_TEXT)
			vc->driver->scroll_back(vc, delta);
		delta = 0;
	}
	if (blank_timer_expired) {
		do_blank_screen(0);
		blank_timer_expired = false;
	}
	vt_notify(VT_UPDATE, vc_cons[fg_console].d, 0);
	release_console_sem();
}

// Timer callback, so it may not sleep for the console semaphore and leaves the blanking to the
// work item. Before the event workqueue is up, vt_schedule_work would drop the request, so the
// timer is simply started again.
void blank_screen_t(unsigned long)
{
	if (!events_workqueue_up()) {
		arm_blank_timer(blankinterval);
		return;
	}
	blank_timer_expired = true;
	vt_schedule_work();
}

// ---- "vtconsole" class devices ----------------------------------------------

con_driver_slot* slot_of(device* d) { return static_cast<con_driver_slot*>(dev_get_drvdata(d)); }

ssize_t bind_show(device* d, device_attr_file*, char* buf)
{
	// Reads 1 as soon as one console is mapped to the driver, else 0.
	con_driver_slot* s = slot_of(d);
	return snprintf(buf, 4096, "%i\n", s->con ? con_is_bound(s->con) : 0);
}

ssize_t bind_store(device*, device_attr_file*, const char*, size_t count)
{
	// Rebinding between drivers is not offered: the write is accepted
	// whole and changes nothing.
	return count;
}

ssize_t name_show(device* d, device_attr_file*, char* buf)
{
	con_driver_slot* s = slot_of(d);
	return snprintf(buf, 4096, "%s %s\n", (s->flag & CON_DRIVER_FLAG_MODULE) ? "(M)" : "(S)",
		s->desc ? s->desc : "");
}

device_attr_file vtcon_attr_bind = { { "bind", nullptr, 0644 }, bind_show, bind_store };
device_attr_file vtcon_attr_name = { { "name", nullptr, 0444 }, name_show, nullptr };

// Leaves both files or neither: if the second cannot be made, the first is taken away and the flag
// cleared, so unregister_con_driver does not remove files that are not there.
void vtconsole_attrs_add(con_driver_slot* s)
{
	s->flag |= CON_DRIVER_FLAG_ATTR;
	if (device_create_file(s->dev, &vtcon_attr_bind)) {
		s->flag &= ~CON_DRIVER_FLAG_ATTR;
		return;
	}
	if (device_create_file(s->dev, &vtcon_attr_name)) {
		device_remove_file(s->dev, &vtcon_attr_bind);
		s->flag &= ~CON_DRIVER_FLAG_ATTR;
	}
}

void vtconsole_device_create(con_driver_slot* s)
{
	// Before the class exists this does nothing; vtconsole_class_setup comes back for such slots.
	// A device that cannot be made costs only the sysfs entry, and the driver stays registered.
	if (!vtconsole_class)
		return;
	device* d = device_create(vtconsole_class, nullptr, MKDEV(0, s->node), s, "vtcon%i", s->node);
	if (IS_ERR(d)) {
		printk(KERN_WARNING "Unable to create device for %s; errno = %ld\n", s->desc, PTR_ERR(d));
		s->dev = nullptr;
		return;
	}
	s->dev = d;
	vtconsole_attrs_add(s);
}

// ---- console record for kernel messages -------------------------------------

void vt_console_write(console* co, const char* b, unsigned count)
{
	// Characters go into the screen buffer one by one but are drawn in runs. start, start_x and
	// run describe the cells stored since the last flush, all on line vc->y, so flush has to come
	// before the position leaves that line. For "ab" and a line feed at column 0, two cells are
	// stored, drawn in one call, and then the line moves down.
	preempt_guard nopreempt;
	if (!printable)
		return;
	vc_record* vc = vc_cons[fg_console].d;
	// The redirect number counts from 1, with 0 for the foreground console; a target that is not
	// allocated falls back to the foreground as well.
	if (vt_message_redirect && vc_is_allocated(vt_message_redirect - 1))
		vc = vc_cons[vt_message_redirect - 1].d;
	if (!vc_is_allocated(fg_console) || !vc || vc->mode != KD_TEXT)
		return;
	(void)co;
	if (vc->number == fg_console)
		vc_cursor_hide(vc);
	const u16* start = vc->pos;
	int start_x = vc->x;
	int run = 0;
	// A hidden or blanked console still gets the text in its buffer; just the drawing is left out.
	bool visible = vc_is_visible(vc) && !console_blanked;
	auto flush = [&]() {
		if (run && visible)
			vc->driver->draw_run(vc, start, run, vc->y, start_x);
		run = 0;
	};
	while (count--) {
		u8 c = static_cast<u8>(*b++);
		// need_wrap means the last column was filled and the move to the next line is still owed.
		// An ordinary character pays it here and is then stored at the start of the new line.
		if (c == 10 || c == 13 || c == 8 || vc->need_wrap) {
			flush();
			if (c == 8) {
				if (vc->x > 0) {
					vc->x--;
					vc->pos--;
					vc->need_wrap = 0;
					vt_notify(VT_WRITE, vc, 8);
				}
				start = vc->pos;
				start_x = vc->x;
				continue;
			}
			// A carriage return stays on its line. A line feed right after a full line goes down
			// once, not twice, so a message of exactly 80 characters on an 80-column console
			// leaves no empty line behind.
			if (c != 13)
				vc_line_feed(vc);
			vc_carriage_return(vc);
			start = vc->pos;
			start_x = vc->x;
			if (c == 10 || c == 13)
				continue;
		}
		*vc->pos = static_cast<u16>((vc->attr << 8) | c);
		vt_notify(VT_WRITE, vc, c);
		run++;
		// In the last column x and pos stay where they are; advancing would put pos on the next
		// line while y still names this one.
		if (vc->x == vc->columns - 1) {
			vc->need_wrap = 1;
			continue;
		}
		vc->x++;
		vc->pos++;
	}
	flush();
	vc_cursor_show(vc);
	vt_notify(VT_UPDATE, vc, 0);
}

tty_driver* vt_console_device(console* c, int* index)
{
	*index = c->index ? c->index - 1 : fg_console;
	return vt_tty_driver;
}

console vt_console_record = {
	"tty", vt_console_write, nullptr, vt_console_device, vt_unblank_screen, nullptr, nullptr,
	CONSOLE_PRINT_BUFFER, -1, 0, nullptr, nullptr,
};

// ---- the console terminals --------------------------------------------------

int vt_tty_open(tty* tp, file*)
{
	// The first open allocates the console and links terminal and console to each other; later
	// opens find driver_data set and return 0. The semaphore keeps this apart from
	// vt_tty_shutdown, which undoes the link.
	acquire_console_sem();
	int ret = 0;
	unsigned currcons = tp->index;
	if (!tp->driver_data) {
		ret = vc_slot_allocate(currcons);
		if (!ret) {
			vc_record* vc = vc_cons[currcons].d;
			if (vc->tp) {
				// Still attached to a terminal being closed: open again.
				release_console_sem();
				return -ERESTARTSYS;
			}
			tp->driver_data = vc;
			vc->tp = tp;
			// Filled in only when both figures are 0, so a size that was already set survives.
			if (!tp->winsize_.ws_row && !tp->winsize_.ws_col) {
				tp->winsize_.ws_row = static_cast<u16>(vc->rows);
				tp->winsize_.ws_col = static_cast<u16>(vc->columns);
			}
			if (vc->utf)
				tp->termios_p->c_iflag |= IUTF8;
			else
				tp->termios_p->c_iflag &= ~IUTF8;
			release_console_sem();
			vcs_nodes_add(tp);
			return 0;
		}
	}
	release_console_sem();
	return ret;
}

// Nothing happens on a single close; the console is detached in vt_tty_shutdown.
void vt_tty_close(tty*, file*) {}

void vt_tty_shutdown(tty* tp)
{
	// Cuts the link in both directions, after which vt_tty_open can attach the console again. The
	// console record stays allocated; after the semaphore is released vc is just tested, not
	// followed.
	acquire_console_sem();
	auto* vc = static_cast<vc_record*>(tp->driver_data);
	if (vc)
		vc->tp = nullptr;
	tp->driver_data = nullptr;
	release_console_sem();
	if (vc)
		vcs_nodes_remove(tp);
	tty_shutdown(tp);
}

void vt_tty_flush_chars(tty* tp)
{
	// Taking the console semaphore may sleep, which an interrupt handler must not do.
	if (in_interrupt())
		return;
	acquire_console_sem();
	auto* vc = static_cast<vc_record*>(tp->driver_data);
	if (vc)
		vc_cursor_show(vc);
	release_console_sem();
}

int vt_tty_write(tty* tp, const u8* buf, int count)
{
	int n = con_write(tp, buf, count);
	vt_tty_flush_chars(tp);
	return n;
}

int vt_tty_put_char(tty* tp, u8 c)
{
	// 0 tells the caller that the character was not taken.
	if (in_interrupt())
		return 0;
	return con_write(tp, &c, 1);
}

// No output is held back here, so the room is a constant figure, and 0 while output is stopped.
int vt_tty_write_room(tty* tp) { return tp->stopped ? 0 : 32768; }
int vt_tty_chars_in_buffer(tty*) { return 0; }
void vt_tty_throttle(tty*) {}

// The terminal takes input again, so whoever sleeps on paste_wait may go on.
void vt_tty_unthrottle(tty* tp)
{
	auto* vc = static_cast<vc_record*>(tp->driver_data);
	if (vc)
		wake_up_interruptible(&vc->paste_wait);
}

// Stopping and starting output also sets and clears the console's scroll lock light.
void vt_tty_stop(tty* tp) { vt_set_scroll_lock(tp->index, true); }
void vt_tty_start(tty* tp) { vt_set_scroll_lock(tp->index, false); }

int vt_tty_resize(tty* tp, winsize* ws)
{
	console_sem_guard guard;
	return vc_resize_locked(tp, static_cast<vc_record*>(tp->driver_data), ws->ws_col, ws->ws_row);
}

const tty_driver_ops vt_tty_ops = {
	.open = vt_tty_open,
	.close = vt_tty_close,
	.shutdown = vt_tty_shutdown,
	.write = vt_tty_write,
	.put_char = vt_tty_put_char,
	.flush_chars = vt_tty_flush_chars,
	.write_room = vt_tty_write_room,
	.chars_in_buffer = vt_tty_chars_in_buffer,
	.ioctl = vt_console_ioctl,
	.throttle = vt_tty_throttle,
	.unthrottle = vt_tty_unthrottle,
	.stop = vt_tty_stop,
	.start = vt_tty_start,
	.resize = vt_tty_resize,
};

// Minor 0, /dev/tty0, is a character device of its own; the terminal driver's lines begin at minor
// 1.
cdev vc0_cdev;

} // namespace

void vt_set_scroll_lock(unsigned number, bool on)
{
	if (!vc_is_allocated(number))
		return;
	if (on)
		set_vc_kbd_led(&kbd_table[number], VC_SCROLLOCK);
	else
		clr_vc_kbd_led(&kbd_table[number], VC_SCROLLOCK);
	kbd_led_refresh_schedule();
}

void vt_schedule_work()
{
	// Before the workqueue is up nothing is queued, but the callers' flags stay set and the next
	// run of the work picks them up.
	if (events_workqueue_up())
		schedule_work(&console_work_item);
}

// Takes effect the next time the timer is armed; a running one is left alone.
void vt_set_blank_interval(unsigned long j) { blankinterval = j; }
void vt_set_powerdown_interval(unsigned long j) { vesa_off_interval = j; }
// A level of 4 or more becomes 0.
void vt_set_blank_level(int level) { vesa_blank_mode = level < 4 ? level : 0; }

// Jiffies value at which the blank timer runs out, or 0 when it is not armed.
unsigned long vt_blank_timer_expiry()
{
	// Read with the timer's interrupt kept out, so that expiry and pending
	// agree; an expiry that happens to be 0 is given as 1.
	unsigned long flags = local_irq_save();
	bool pending = timer_pending(&console_timer);
	unsigned long e = console_timer.expires;
	local_irq_restore(flags);
	if (!pending)
		return 0;
	return e ? e : 1;
}

int vt_mouse_reporting()
{
	vc_record* vc = vc_cons[fg_console].d;
	return vc ? vc->report_mouse : 0;
}

int vt_wanted_console() { return want_console; }

// Takes a zero-based number and only notes the wish; 0 means accepted, not switched.
int vt_request_switch(unsigned number)
{
	if (number >= MAX_NR_CONSOLES || !vc_is_allocated(number) || vt_switching_locked)
		return -EINVAL;
	vc_record* fg = vc_cons[fg_console].d;
	// Under VT_AUTO no process has offered to save and restore a graphics screen, so leaving it is
	// refused. Under VT_PROCESS the request passes and vt_switch_request asks the owner.
	if (fg && fg->vt_mode_rec.mode == VT_AUTO && fg->mode == KD_GRAPHICS)
		return -EINVAL;
	want_console = number;
	vt_schedule_work();
	return 0;
}

// ---- display drivers ----------------------------------------------------------

int con_is_bound(const con_driver_ops* drv)
{
	// The map also covers consoles that are not allocated, so a driver can be bound without any of
	// them existing.
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		if (vc_driver_map_entry(i) == drv)
			return 1;
	return 0;
}

int register_con_driver(const con_driver_ops* drv, int first, int last)
{
	acquire_console_sem();
	int ret = 0;
	for (auto& s : registered_con_driver) {
		if (s.con == drv) {
			release_console_sem();
			return -EINVAL;
		}
	}
	const char* desc = drv->startup();
	// A driver that finds nothing to drive is no error here, but it gets no slot;
	// take_over_console notices that and returns -ENODEV.
	if (!desc) {
		release_console_sem();
		return 0;
	}
	con_driver_slot* slot = nullptr;
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
		if (!registered_con_driver[i].con) {
			slot = &registered_con_driver[i];
			slot->con = drv;
			slot->desc = desc;
			slot->node = i;
			slot->flag = CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT;
			slot->first = first;
			slot->last = last;
			break;
		}
	}
	if (!slot)
		ret = -EINVAL;
	release_console_sem();
	// The device is made after the semaphore is released; the slot is already taken because con is
	// set.
	if (slot)
		vtconsole_device_create(slot);
	return ret;
}

int take_over_console(const con_driver_ops* drv, int first, int last, int deflt)
{
	// The driver must not be registered yet, since a duplicate is an error. The semaphore is
	// dropped in between, so the slot is looked up afresh below.
	int err = register_con_driver(drv, first, last);
	if (err)
		return err;
	acquire_console_sem();
	con_driver_slot* slot = nullptr;
	for (auto& s : registered_con_driver)
		if (s.con == drv)
			slot = &s;
	if (!slot) {
		release_console_sem();
		return -ENODEV;
	}
	if (!(slot->flag & CON_DRIVER_FLAG_INIT)) {
		(void)drv->startup();
		slot->flag |= CON_DRIVER_FLAG_INIT;
	}
	if (deflt)
		conswitchp = drv;
	if (first < slot->first)
		first = slot->first;
	if (last > slot->last)
		last = slot->last;
	vc_record* last_bound = nullptr;
	vc_record* visible = nullptr;
	for (int i = first; i <= last; i++) {
		// Unallocated consoles are mapped too, so con_is_bound counts them.
		vc_driver_map_entry(i) = drv;
		vc_record* vc = vc_cons[i].d;
		if (!vc || !vc->driver)
			continue;
		last_bound = vc;
		// vc->driver is still the outgoing driver until vc_setup_visual, so its picture has to be
		// saved before its deinit.
		if (vc_is_visible(vc)) {
			visible = vc;
			if (vc->driver->save_screen)
				vc->driver->save_screen(vc);
		}
		u8 old_colour = vc->can_do_color;
		vc->driver->deinit(vc);
		vc->origin = vc->screenbuf;
		vc_setup_visual(vc, i, 0);
		vc_origin_reset(vc);
		vc_refresh_attr(vc);
		// Old attributes make no sense after a change between colour and mono. Each cell keeps its
		// character, with the high font bit, and takes the erase attribute: with no high font mask
		// and erase attribute 0x0f00, 0x0741 becomes 0x0f41. screenbuf_size is in bytes, hence the
		// halving.
		if (old_colour != vc->can_do_color) {
			u16 a = vc->video_erase_char & 0xff00;
			for (u16* p = vc->screenbuf; p < vc->screenbuf + vc->screenbuf_size / 2; p++)
				*p = (*p & (0xff | vc->hi_font_mask)) | (a & ~vc->hi_font_mask);
		}
	}
	printk("Console: switching ");
	if (!deflt)
		printk("consoles %d-%d ", first + 1, last + 1);
	if (last_bound) {
		printk("to %s %s %dx%d\n", last_bound->can_do_color ? "colour" : "mono", slot->desc,
			last_bound->columns, last_bound->rows);
		redraw_screen(visible, 0);
	} else {
		printk("to %s\n", slot->desc);
	}
	release_console_sem();
	return 0;
}

int unregister_con_driver(const con_driver_ops* drv)
{
	acquire_console_sem();
	// A driver still mapped to a console stays. So does the start-up driver, whose slot lacks the
	// MODULE flag.
	if (con_is_bound(drv)) {
		release_console_sem();
		return -ENODEV;
	}
	for (auto& s : registered_con_driver) {
		if (s.con != drv || !(s.flag & CON_DRIVER_FLAG_MODULE))
			continue;
		// Copied out first, because the slot is cleared and may be reused once the semaphore is
		// released, while the device is removed after that.
		device* d = s.dev;
		u32 flag = s.flag;
		int node = s.node;
		s = {};
		release_console_sem();
		if (d) {
			if (flag & CON_DRIVER_FLAG_ATTR) {
				device_remove_file(d, &vtcon_attr_bind);
				device_remove_file(d, &vtcon_attr_name);
			}
			device_destroy(vtconsole_class, MKDEV(0, node));
		}
		return 0;
	}
	release_console_sem();
	return -ENODEV;
}

// ---- blanking ----------------------------------------------------------------

void do_blank_screen(int entering_gfx)
{
	// Called for an idle expiry, a forced blank or, with entering_gfx, a change to graphics.
	// console_blanked holds the console number plus one, so it is non-zero for console 0 too.
	vc_require_console_sem("do_blank_screen");
	vc_record* vc = vc_cons[fg_console].d;
	if (console_blanked) {
		// Second stage. With vesa_blank_mode 2 and an off interval set, the first blanking passes
		// level 1 and this one passes 3.
		if (blank_state == blank_vesa_wait) {
			blank_state = blank_off;
			vc->driver->blank(vc, vesa_blank_mode + 1, 0);
		}
		return;
	}
	if (entering_gfx) {
		vc_cursor_hide(vc);
		if (vc->driver->save_screen)
			vc->driver->save_screen(vc);
		// The idle timer may still be running; its expiry then finds console_blanked set and
		// blank_state off, and does nothing.
		vc->driver->blank(vc, -1, 1);
		console_blanked = fg_console + 1;
		blank_state = blank_off;
		vc_origin_reset(vc);
		return;
	}
	if (blank_state != blank_normal_wait)
		return;
	blank_state = blank_off;
	// The picture belongs to a process here, so the console is just marked as blanked.
	if (vc->mode != KD_TEXT) {
		console_blanked = fg_console + 1;
		return;
	}
	vc_cursor_hide(vc);
	(void)del_timer_sync(&console_timer);
	// Cleared after del_timer_sync, which waits for a running callback that might just have set
	// it.
	blank_timer_expired = false;
	if (vc->driver->save_screen)
		vc->driver->save_screen(vc);
	int i = vc->driver->blank(vc, vesa_off_interval ? 1 : vesa_blank_mode + 1, 0);
	console_blanked = fg_console + 1;
	if (i)
		vc_origin_reset(vc);
	// A non-zero answer from the hook leaves out the second stage.
	if (console_blank_hook && console_blank_hook(1))
		return;
	if (vesa_off_interval && vesa_blank_mode) {
		blank_state = blank_vesa_wait;
		arm_blank_timer(vesa_off_interval);
	}
}

void do_unblank_screen(int leaving_gfx)
{
	vc_require_console_sem("do_unblank_screen");
	// Cleared even if the screen is not blanked, so pokes count again from here on.
	ignore_poke = false;
	if (!console_blanked)
		return;
	if (!vc_is_allocated(fg_console)) {
		printk("unblank_screen: tty %d not allocated ??\n", fg_console + 1);
		return;
	}
	vc_record* vc = vc_cons[fg_console].d;
	if (vc->mode != KD_TEXT)
		return;
	if (blankinterval) {
		arm_blank_timer(blankinterval);
		blank_state = blank_normal_wait;
	}
	// Must come before the redraw, as output is not drawn while this is set.
	console_blanked = 0;
	// Non-zero means the driver could not bring the picture back itself.
	if (vc->driver->blank(vc, 0, leaving_gfx))
		redraw_screen(vc, 0);
	if (console_blank_hook)
		console_blank_hook(0);
	vc_palette_apply(vc);
	vc_cursor_show(vc);
}

void vt_unblank_screen() { do_unblank_screen(0); }

// Restarts the idle time. The timer is stopped even when pokes are ignored or a graphics console
// is in front; it is then not armed again here.
void vt_blank_poke()
{
	(void)del_timer(&console_timer);
	blank_timer_expired = false;
	vc_record* vc = vc_cons[fg_console].d;
	if (ignore_poke || !vc || vc->mode == KD_GRAPHICS)
		return;
	if (console_blanked) {
		vt_unblank_screen();
	} else if (blankinterval) {
		arm_blank_timer(blankinterval);
		blank_state = blank_normal_wait;
	}
}

void vt_blank_ignore_pokes() { ignore_poke = true; }
// Just sets a flag, so it can be called where the console semaphore cannot be taken.
void vt_poke_from_keyboard()
{
	do_poke_blanked_console = true;
	vt_schedule_work();
}

// ---- start-up ------------------------------------------------------------------

static int __init vt_console_init()
{
	acquire_console_sem();
	const char* desc = conswitchp->startup();
	// With no display there are no consoles: printable stays false and the console record is not
	// registered.
	if (!desc) {
		fg_console = 0;
		release_console_sem();
		return 0;
	}
	for (int i = 0; i < MAX_NR_CON_DRIVER; i++) {
		con_driver_slot& s = registered_con_driver[i];
		if (!s.con) {
			s.con = conswitchp;
			s.desc = desc;
			s.flag = CON_DRIVER_FLAG_INIT;
			s.first = 0;
			s.last = MAX_NR_CONSOLES - 1;
			s.node = i;
			break;
		}
	}
	for (int i = 0; i < MAX_NR_CONSOLES; i++)
		vc_driver_map_entry(i) = conswitchp;
	// Work item and timer must be ready before the timer is first armed below.
	INIT_WORK(&console_work_item, console_work_fn);
	setup_timer(&console_timer, blank_screen_t, 0);
	if (blankinterval) {
		blank_state = blank_normal_wait;
		arm_blank_timer(blankinterval);
	}
	// Console 0 comes from start-up memory: the heap does not exist yet.
	auto* vc = static_cast<vc_record*>(bootmem_alloc(sizeof(vc_record), 128, 0));
	memset(vc, 0, sizeof(*vc));
	vc_cons[0].d = vc;
	INIT_WORK(&vc_cons[0].SAK_work, vt_sak_work);
	vc_setup_visual(vc, 0, 1);
	vc->screenbuf = static_cast<u16*>(bootmem_alloc(vc->screenbuf_size, 128, 0));
	// Records that the buffer did not come from kmalloc.
	vc->kmalloced = 0;
	vc_setup_state(vc, vc->rows, vc->columns, !vc->driver->save_screen);
	fg_console = 0;
	vc_master_display_fg() = vc;
	vc_origin_reset(vc);
	if (vc->driver->save_screen)
		vc->driver->save_screen(vc);
	vc_cursor_goto(vc, vc->x, vc->y);
	vc_erase_display(vc, 0);
	redraw_screen(vc, 0);
	printk("Console: %s %s %dx%d", vc->can_do_color ? "colour" : "mono", desc, vc->columns, vc->rows);
	printable = true;
	printk("\n");
	release_console_sem();
	// The serial line stays the system console unless the command line
	// asks for the virtual consoles (console=tty0 or console=ttyN).
	if (console_cmdline_names("tty")) {
		// With another console already printing, the backlog is on its
		// line: a replay goes to every console and would print the whole
		// log there twice.
		if (console_drivers)
			vt_console_record.flags &= ~CONSOLE_PRINT_BUFFER;
		register_console(&vt_console_record);
	}
	return 0;
}
console_initcall(vt_console_init);

static int __init vtconsole_class_setup()
{
	class_* c = class_create(nullptr, "vtconsole");
	if (IS_ERR(c)) {
		printk(KERN_WARNING "Unable to create vt console class; errno = %ld\n", PTR_ERR(c));
		vtconsole_class = nullptr;
		return 0;
	}
	vtconsole_class = c;
	// Catches drivers registered before the class existed, such as the start-up one; later ones
	// get their device in register_con_driver.
	for (auto& s : registered_con_driver)
		if (s.con && !s.dev)
			vtconsole_device_create(&s);
	return 0;
}
postcore_initcall(vtconsole_class_setup);

void vt_tty_driver_init(const file_ops* console_fops)
{
	cdev_init(&vc0_cdev, console_fops);
	if (cdev_add(&vc0_cdev, MKDEV(VT_MAJOR, 0), 1) ||
	    register_chrdev_region(MKDEV(VT_MAJOR, 0), 1, "/dev/vc/0") < 0)
		panic("Couldn't register /dev/tty0 driver\n");
	(void)tty_register_device_named(MKDEV(VT_MAJOR, 0), "tty0");
	vcs_chrdev_init();
	tty_driver* d = alloc_tty_driver(MAX_NR_CONSOLES);
	if (!d)
		panic("Couldn't allocate console driver\n");
	d->owner = nullptr;
	d->driver_name = "/dev/vc/0";
	d->name = "tty";
	d->name_base = 1;
	d->major = VT_MAJOR;
	d->minor_start = 1;
	d->type = TTY_DRIVER_TYPE_CONSOLE;
	d->init_termios = tty_std_termios;
	if (vt_default_utf8)
		d->init_termios.c_iflag |= IUTF8;
	d->flags = TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS;
	tty_set_operations(d, &vt_tty_ops);
	if (tty_register_driver(d))
		panic("Couldn't register console driver\n");
	// Set only after registration succeeded; until then vt_tty0_line returns -ENODEV.
	vt_tty_driver = d;
	vt_keyboard_init();
	acquire_console_sem();
	vt_unimaps_init();
	release_console_sem();
}

// Resolves /dev/tty0 to the console in front at the moment of the call.
int vt_tty0_line(tty_driver** driver, int* index)
{
	if (!vt_tty_driver)
		return -ENODEV;
	*driver = vt_tty_driver;
	*index = fg_console;
	return 0;
}

// What loadable display drivers call.
EXPORT_SYMBOL(register_con_driver);
EXPORT_SYMBOL(take_over_console);
EXPORT_SYMBOL(unregister_con_driver);
