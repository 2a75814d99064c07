// Console requests on the console terminals and console switching:
// automatic, or controlled by a process through release and acquire
// signals; the wait for activation and the secure-attention work.
#include <zuvex/capability.h>
#include <zuvex/console.h>
#include <zuvex/consolemap.h>
#include <zuvex/errno.h>
#include <zuvex/kbd.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/syscalls.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>
#include <zuvex/vt.h>

// Serves the control calls of the console terminals and hands the screen from one console to
// another. vt_console_ioctl packs a call into a vt_call, finds its row in vt_ioctl_rows, checks
// permission and runs the handler; commands without a row go to the keyboard code. A switch enters
// at vt_switch_request: if a process controls the front console, it is sent its release signal and
// the target waits in vt_newvt until VT_RELDISP answers, otherwise vt_switch_complete runs at
// once. Completion redraws, signals the new owner and wakes the sleepers in vt_wait_active.
// Switching runs under the console semaphore, which the handlers take themselves.
waitqueue_head vt_activate_queue = { {}, { &vt_activate_queue.task_list, &vt_activate_queue.task_list } };
// Tested when a switch is requested and again in vt_switch_request, so a request queued before the
// lock was set is dropped.
bool vt_switching_locked;

namespace {

// User programs are built with these numbers, so they cannot be changed.
enum : unsigned {
	KDGETMODE = 0x4B3B, KDSETMODE = 0x4B3A, KDGKBMODE = 0x4B44, KDSKBMODE = 0x4B45,
	KDGKBTYPE = 0x4B33, KDGETLED = 0x4B31, KDSETLED = 0x4B32,
	VT_OPENQRY = 0x5600, VT_GETMODE = 0x5601, VT_SETMODE = 0x5602, VT_GETSTATE = 0x5603,
	VT_RELDISP = 0x5605, VT_ACTIVATE = 0x5606, VT_WAITACTIVE = 0x5607, VT_DISALLOCATE = 0x5608,
	VT_RESIZE = 0x5609, VT_LOCKSWITCH = 0x560B, VT_UNLOCKSWITCH = 0x560C,
	VT_GETHIFONTMASK = 0x560D, VT_RESIZEX = 0x560A,
	KIOCSOUND = 0x4B2F, KDMKTONE = 0x4B30, KDADDIO = 0x4B34, KDDELIO = 0x4B35, KDENABIO = 0x4B36,
	KDDISABIO = 0x4B37, KDMAPDISP = 0x4B3C, KDUNMAPDISP = 0x4B3D, GIO_SCRNMAP = 0x4B40,
	PIO_SCRNMAP = 0x4B41, KDSIGACCEPT = 0x4B4E, GIO_FONT = 0x4B60, PIO_FONT = 0x4B61,
	KDGKBMETA = 0x4B62, KDSKBMETA = 0x4B63, KDGKBLED = 0x4B64, KDSKBLED = 0x4B65,
	GIO_UNIMAP = 0x4B66, PIO_UNIMAP = 0x4B67, PIO_UNIMAPCLR = 0x4B68, GIO_UNISCRNMAP = 0x4B69,
	PIO_UNISCRNMAP = 0x4B6A, GIO_FONTX = 0x4B6B, PIO_FONTX = 0x4B6C, PIO_FONTRESET = 0x4B6D,
	GIO_CMAP = 0x4B70, PIO_CMAP = 0x4B71, KDFONTOP = 0x4B72, TIOCLINUX_REQ = 0x541C,
};

constexpr u32 KD_FONT_OP_SET = 0, KD_FONT_OP_GET = 1, KD_FONT_OP_SET_DEFAULT = 2,
	KD_FONT_OP_COPY = 3;
// KD_FONT_FLAG_OLD marks requests from the older font commands: a height of 0 is then measured
// from the glyphs, and a font read back must be 8 wide.
constexpr u32 KD_FONT_FLAG_DONT_RECALC = 1, KD_FONT_FLAG_OLD = 0x80000000u;
// 0x3b4 to 0x3df inclusive makes 44 ports.
constexpr unsigned GPFIRST = 0x3b4, GPLAST = 0x3df, GPNUM = GPLAST - GPFIRST + 1;
// Exactly the largest font the other limits allow: 512 glyphs of 32 rows with 4 bytes each.
constexpr unsigned max_font_size = 65536;

struct consolefontdesc {
	u16 charcount, charheight;
	user_ptr<u8> chardata;
};
// User programs share these layouts, so the sizes are pinned: here two 16-bit counts and a 4-byte
// address.
static_assert(sizeof(consolefontdesc) == 8);
// In vt_resizex a zero field means not given. Rows follow from v_vlin / v_clin and columns from
// v_vcol / v_ccol.
struct vt_consize {
	u16 v_rows, v_cols, v_vlin, v_clin, v_vcol, v_ccol;
};
static_assert(sizeof(vt_consize) == 12);

struct vt_stat {
	u16 v_active, v_signal, v_state;
};
static_assert(sizeof(vt_stat) == 6);
struct vt_sizes {
	u16 v_rows, v_cols, v_scrollsize;
};


// A console driver's font operation under the console semaphore, or
// -ENOSYS from a driver without it.
template <auto Op, typename... Args>
int font_driver_call(vc_record* vc, Args... args)
{
	// Op names the driver's member at compile time. The semaphore is taken here, so callers must
	// not hold it; they copy user memory before or after the call.
	auto fn = vc->driver->*Op;
	if (!fn)
		return -ENOSYS;
	console_sem_guard guard;
	return fn(vc, args...);
}

int font_set(vc_record* vc, console_font_op* op)
{
	// User data holds each glyph in a cell of 32 rows whatever the font's height, which is why
	// sizes and offsets count 32 rows.
	if (vc->mode != KD_TEXT)
		return -EINVAL;
	if (!op->data || op->charcount > 512)
		return -EINVAL;
	if (!op->height) {
		if (!(op->flags & KD_FONT_FLAG_OLD))
			return -EINVAL;
		// Measure the height: the last row any glyph uses.
		int h = 0;
		// Each glyph is searched upwards from row 31, but only down to the height found so far. If
		// one glyph's last used row is 13, h becomes 14 and the next glyph is checked from row 31
		// to 14. A font of empty glyphs leaves 0 and is refused.
		for (unsigned i = 0; i < op->charcount; i++) {
			for (int row = 31; row >= h; row--) {
				u8 b;
				if (get_user(b, op->data + 32 * i + row))
					return -EFAULT;
				if (b) {
					h = row + 1;
					break;
				}
			}
		}
		if (!h)
			return -EINVAL;
		op->height = h;
	}
	if (op->width <= 0 || op->width > 32 || op->height > 32)
		return -EINVAL;
	// A row is rounded up to whole bytes: 256 glyphs 8 wide take 1 * 32 * 256 = 8192 bytes, and 9
	// wide take 16384.
	unsigned size = (op->width + 7) / 8 * 32 * op->charcount;
	if (size > max_font_size)
		return -ENOSPC;
	auto* buf = static_cast<u8*>(kmalloc(size ? size : 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	if (copy_from_user(buf, op->data, size)) {
		kfree(buf);
		return -EFAULT;
	}
	console_font font { op->width, op->height, op->charcount, buf };
	int rc = font_driver_call<&con_driver_ops::set_font>(vc, &font, op->flags);
	kfree(buf);
	return rc;
}

int font_get(vc_record* vc, console_font_op* op)
{
	if (vc->mode != KD_TEXT)
		return -EINVAL;
	u8* buf = nullptr;
	// Without a data address the caller wants just the dimensions, and the driver gets a null
	// buffer.
	if (op->data) {
		// Zeroed, and only the driver's own figures decide what is
		// copied out: a driver that fills nothing reports an empty font.
		buf = static_cast<u8*>(kzalloc(max_font_size, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}
	console_font font { 0, 0, 0, buf };
	int rc = font_driver_call<&con_driver_ops::get_font>(vc, &font);
	if (!rc) {
		// The driver's figures are bounded before a size is worked out from them, so the copy
		// below cannot run past the max_font_size buffer.
		if (font.charcount > 512 || font.width > 32 || font.height > 32)
			rc = -EIO;
		else if (op->data && font.charcount > op->charcount)
			rc = -ENOSPC;
		else if (!(op->flags & KD_FONT_FLAG_OLD)) {
			if (font.width > op->width || font.height > op->height)
				rc = -ENOSPC;
		} else {
			if (font.width != 8)
				rc = -EIO;
			else if ((op->height && font.height > op->height) || font.height > 32)
				rc = -ENOSPC;
		}
	}
	// The request is updated only on success; before that its fields mean the room the caller has,
	// afterwards the font's real size.
	if (!rc) {
		op->width = font.width;
		op->height = font.height;
		op->charcount = font.charcount;
		unsigned size = (font.width + 7) / 8 * 32 * font.charcount;
		if (op->data && size && copy_to_user(op->data, buf, size))
			rc = -EFAULT;
	}
	kfree(buf);
	return rc;
}

int font_default(vc_record* vc, console_font_op* op)
{
	if (vc->mode != KD_TEXT)
		return -EINVAL;
	char name[32];
	char* s = nullptr;
	if (op->data) {
		// At most 31 characters are read, which leaves room for the closing zero; a longer name is
		// cut off. Without a name the driver gets a null pointer.
		long n = strncpy_from_user(name, op->data.cast<const char>(), sizeof(name) - 1);
		if (n < 0)
			return -EFAULT;
		name[n] = 0;
		s = name;
	}
	console_font font { op->width, op->height, 0, nullptr };
	int rc = font_driver_call<&con_driver_ops::default_font>(vc, &font, s);
	if (!rc) {
		op->width = font.width;
		op->height = font.height;
	}
	return rc;
}

int font_copy(vc_record* vc, console_font_op* op)
{
	if (vc->mode != KD_TEXT)
		return -EINVAL;
	if (!vc->driver->copy_font)
		return -ENOSYS;
	// For this operation height carries the zero-based number of the other console, not a height.
	int con = op->height;
	if (con < 0 || !vc_is_allocated(con))
		return -ENOTTY;
	if (con == vc->number)
		return 0;
	return font_driver_call<&con_driver_ops::copy_font>(vc, con);
}

} // namespace

int vt_font_op(vc_record* vc, console_font_op* op)
{
	switch (op->op) {
	case KD_FONT_OP_SET: return font_set(vc, op);
	case KD_FONT_OP_GET: return font_get(vc, op);
	case KD_FONT_OP_SET_DEFAULT: return font_default(vc, op);
	case KD_FONT_OP_COPY: return font_copy(vc, op);
	}
	return -ENOSYS;
}

namespace {

int do_fontx(vc_record* fg, unsigned cmd, user_ptr<consolefontdesc> user, bool perm)
{
	// Turns the older descriptor into a general font request with a fixed width of 8. charcount
	// goes in as the room available and comes back as the number of glyphs.
	consolefontdesc d;
	if (copy_in(&d, user))
		return -EFAULT;
	console_font_op op {};
	op.flags = KD_FONT_FLAG_OLD;
	op.width = 8;
	op.height = d.charheight;
	op.charcount = d.charcount;
	op.data = d.chardata;
	if (cmd == PIO_FONTX) {
		// Checked here because the PIO_FONTX row does not ask for permission.
		if (!perm)
			return -EPERM;
		op.op = KD_FONT_OP_SET;
		return vt_font_op(fg, &op);
	}
	op.op = KD_FONT_OP_GET;
	int r = vt_font_op(fg, &op);
	if (r)
		return r;
	d.charheight = static_cast<u16>(op.height);
	d.charcount = static_cast<u16>(op.charcount);
	return copy_out(user, d) ? -EFAULT : 0;
}

int do_unimap(vc_record* vc, unsigned cmd, user_ptr<unimapdesc> user, bool perm)
{
	unimapdesc d;
	if (copy_in(&d, user))
		return -EFAULT;
	if (!access_ok(d.entries, d.entry_ct * sizeof(unipair)))
		return -EFAULT;
	if (cmd == PIO_UNIMAP) {
		if (!perm)
			return -EPERM;
		console_sem_guard guard;
		return con_add_unimap_pairs(vc, d.entry_ct, d.entries);
	}
	// Without permission the map can still be read, but only for the console in front.
	if (!perm && static_cast<int>(vc->number) != fg_console)
		return -EPERM;
	console_sem_guard guard;
	// Gets the address of the caller's own entry_ct field, so the count can be reported there.
	return con_list_unimap_pairs(vc, d.entry_ct, user.field(&unimapdesc::entry_ct), d.entries);
}

int subcode_ioctl(tty* tp, user_ptr<u8> up)
{
	// The first byte at the address selects the function; arguments follow it, and one-byte
	// results overwrite it. The permission differs from vt_call's: the caller's own terminal or
	// CAP_SYS_ADMIN.
	if (task_ctty(current) != tp && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	u8 type;
	if (get_user(type, up))
		return -EFAULT;
	// Nests inside the kernel lock vt_console_ioctl already holds.
	kernel_lock_guard bkl;
	switch (type) {
	case 2: {
		console_sem_guard guard;
		return vt_set_selection(up + 1, tp);
	}
	case 3:
		return vt_paste_selection(tp);
	case 4: {
		console_sem_guard guard;
		vt_unblank_screen();
		return 0;
	}
	case 5:
		return vt_sel_load_classes(up);
	case 6:
		return put_user(static_cast<u8>(kbd_shift_state_get()), up) ? -EFAULT : 0;
	case 7:
		return put_user(static_cast<u8>(vt_mouse_reporting()), up) ? -EFAULT : 0;
	case 10: {
		u8 level;
		if (get_user(level, up + 1))
			return -EFAULT;
		vt_set_blank_level(level);
		return 0;
	}
	case 11: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		u8 target;
		if (get_user(target, up + 1))
			return -EFAULT;
		vt_message_redirect = target;
		return 0;
	}
	case 12:
		return fg_console;
	case 13: {
		s32 lines;
		// The line count is a signed 32-bit value at offset 4, aligned past the function byte.
		if (copy_in(&lines, (up + 4).cast<const s32>()))
			return -EFAULT;
		vt_scroll_forward(vc_cons[fg_console].d, lines);
		return 0;
	}
	case 14: {
		console_sem_guard guard;
		// Set together with the blanking, so that key presses do not light the screen again until
		// something unblanks it explicitly.
		vt_blank_ignore_pokes();
		do_blank_screen(0);
		return 0;
	}
	case 15:
		return console_blanked;
	case 17:
		return put_user(static_cast<u8>(vt_message_redirect), up) ? -EFAULT : 0;
	}
	return -EINVAL;
}

// Every allocated console resized as the user asked, after prepare has
// set its figures; the first failure stops the walk.
template <typename Prepare>
int resize_all_consoles(unsigned cols, unsigned rows, Prepare prepare)
{
	// Held for the whole walk. Consoles resized before a failure keep their new size, and the
	// failing one keeps what prepare set.
	console_sem_guard guard;
	for (unsigned i = 0; i < MAX_NR_CONSOLES; i++) {
		vc_record* v = vc_cons[i].d;
		if (!v)
			continue;
		prepare(v);
		v->resize_user = 1;
		int r = vc_resize(v, cols, rows);
		if (r)
			return r;
	}
	return 0;
}

constexpr int KD_SIGNAL_BY_PRIVILEGED = 1;

bool console_busy(unsigned i)
{
	// The console in front counts as busy even when nobody has it open. One that holds the
	// selection does too, since freeing it would take the selected text away.
	vc_record* vc = vc_cons[i].d;
	return (vc && vc->tp && unguarded_read(vc->tp->count)) || static_cast<int>(i) == fg_console ||
		vt_selection_holds(vc);
}

// Sends a switch signal to the owner; false when the owner is gone.
bool signal_owner(vc_record* vc, int sig)
{
	// On false both callers reset the console to automatic switching, so a vanished owner cannot
	// hold up a switch.
	if (!vc->vt_pid)
		return false;
	return kill_pid(vc->vt_pid, sig, KD_SIGNAL_BY_PRIVILEGED) == 0;
}

} // namespace

// Puts a console back to text mode, default keyboard mode and automatic switching without an
// owner. This drops the reference vt_setmode took on the owner's pid and forgets a switch still
// waiting for an answer. In interrupt context the palette is left as it is.
void vt_switch_state_reset(vc_record* vc)
{
	vc->mode = KD_TEXT;
	kbd_table[vc->number].kbdmode = vt_default_utf8 ? VC_UNICODE : VC_XLATE;
	vc->vt_mode_rec = { VT_AUTO, 0, 0, 0, 0 };
	put_pid(vc->vt_pid);
	vc->vt_pid = nullptr;
	vc->vt_newvt = -1;
	if (!in_interrupt())
		vc_palette_reset(vc);
}

// Needs the console semaphore. The old console, its mode and last_console are taken first because
// redraw_screen moves fg_console to the target.
void vt_switch_complete(vc_record* target)
{
	vc_record* old = vc_cons[fg_console].d;
	last_console = fg_console;
	u8 old_mode = old ? old->mode : KD_TEXT;
	redraw_screen(target, 1);
	// Going to text lights the screen; going to graphics blanks it as a mode change, leaving the
	// picture to the process.
	if (old_mode != target->mode) {
		if (target->mode == KD_TEXT)
			do_unblank_screen(1);
		else
			do_blank_screen(1);
	}
	if (target->vt_mode_rec.mode == VT_PROCESS) {
		if (!signal_owner(target, target->vt_mode_rec.acqsig)) {
			vt_switch_state_reset(target);
			// The reset may have changed the target's mode. Between two graphics consoles the
			// first comparison does nothing, but if the target's owner is gone the target is now
			// text and has to be unblanked.
			if (old_mode != target->mode) {
				if (target->mode == KD_TEXT)
					do_unblank_screen(1);
				else
					do_blank_screen(1);
			}
		}
	}
	// Wakes every waiter whatever console came forward; each one checks for its own number.
	wake_up_interruptible_all(&vt_activate_queue);
}

// Does nothing for a null target, for the console already in front, or while switching is locked.
void vt_switch_request(vc_record* target)
{
	if (!target || target->number == fg_console || vt_switching_locked)
		return;
	vc_record* fg = vc_cons[fg_console].d;
	if (fg && fg->vt_mode_rec.mode == VT_PROCESS) {
		// Stored before the signal goes out, so the owner's VT_RELDISP finds it. With the signal
		// delivered the switch stops here until that answer.
		fg->vt_newvt = target->number;
		if (signal_owner(fg, fg->vt_mode_rec.relsig))
			return;
		// The reset also returns the console to text mode, so the graphics test below lets the
		// switch through.
		vt_switch_state_reset(fg);
	}
	// A graphics console under automatic switching has no process to restore its picture, so the
	// request is dropped.
	if (fg && fg->mode == KD_GRAPHICS)
		return;
	vt_switch_complete(target);
}

// Takes a zero-based number and returns 0 at once if that console is already in front.
int vt_wait_active(unsigned number)
{
	wait_queue w;
	init_wait(&w);
	int ret = 0;
	for (;;) {
		// Queued before the test, so a switch that completes between the test and schedule() still
		// wakes this task.
		prepare_to_wait(&vt_activate_queue, &w, TASK_INTERRUPTIBLE);
		acquire_console_sem();
		bool done = fg_console == static_cast<int>(number);
		release_console_sem();
		if (done)
			break;
		if (signal_pending(current)) {
			// The call is restarted unless a signal handler runs, in which case the caller sees an
			// interrupted call.
			ret = -ERESTARTNOHAND;
			break;
		}
		schedule();
	}
	finish_wait(&vt_activate_queue, &w);
	return ret;
}

void vt_sak_work(work* w)
{
	// The work sits in the slot, not in the console record, so the slot can be followed even if
	// the console was freed meanwhile; its pointer is read under the semaphore. Users are killed
	// first, then the console is reset.
	vc_slot* slot = container_of(w, &vc_slot::SAK_work);
	console_sem_guard guard;
	vc_record* vc = slot->d;
	if (vc) {
		if (vc->tp)
			tty_sak_kill(vc->tp);
		vt_switch_state_reset(vc);
	}
}

namespace {

// What one console control call works with.
struct vt_call {
	tty* tp;
	vc_record* vc;
	unsigned cmd;
	unsigned long arg;
	user_ptr<void> up; // arg as the caller's address
	bool perm;         // the caller's own terminal, or CAP_SYS_TTY_CONFIG
	// Zero-based number of vc, used as the index into kbd_table.
	unsigned console;
};

int vt_kdgkbtype(vt_call& c) { return put_user(static_cast<u8>(2), c.up.cast<u8>()) ? -EFAULT : 0; }

int vt_kdgetled(vt_call& c)
{
	return put_user(static_cast<u8>(kbd_led_state_get()), c.up.cast<u8>()) ? -EFAULT : 0;
}

int vt_kdsetled(vt_call& c)
{
	kbd_led_state_set(c.vc, c.arg);
	return 0;
}

int vt_kdsetmode(vt_call& c)
{
	u8 mode;
	// Three argument values mean text, and anything unknown is refused before the console is
	// touched.
	switch (c.arg) {
	case KD_GRAPHICS: mode = KD_GRAPHICS; break;
	case 0: case 2: case 3: mode = KD_TEXT; break;
	default: return -EINVAL;
	}
	if (c.vc->mode == mode)
		return 0;
	// Stored before the screen is changed, since do_unblank_screen gives up unless the console is
	// in text mode. For a console in the background this is all; vt_switch_complete sets the
	// screen right when it comes forward.
	c.vc->mode = mode;
	if (static_cast<int>(c.console) != fg_console)
		return 0;
	console_sem_guard guard;
	if (mode == KD_TEXT)
		do_unblank_screen(1);
	else
		do_blank_screen(1);
	return 0;
}

int vt_kdgetmode(vt_call& c) { return put_user(static_cast<u32>(c.vc->mode), c.up.cast<u32>()) ? -EFAULT : 0; }

int vt_kdgkbmode(vt_call& c)
{
	// Indexed by the stored mode and must stay the inverse of from_user in vt_kdskbmode; the mask
	// keeps the index inside the table.
	static constexpr u32 to_user[4] = { 1, 2, 0, 3 };
	return put_user(to_user[kbd_table[c.console].kbdmode & 3], c.up.cast<u32>()) ? -EFAULT : 0;
}

int vt_kdskbmode(vt_call& c)
{
	static constexpr u8 from_user[4] = { VC_RAW, VC_XLATE, VC_MEDIUMRAW, VC_UNICODE };
	if (c.arg > 3)
		return -EINVAL;
	kbd_table[c.console].kbdmode = from_user[c.arg];
	// These two modes depend on the shift keys, whose state may have changed unnoticed in a raw
	// mode. The flush after it discards input that was queued in the old mode.
	if (c.arg == 1 || c.arg == 3)
		kbd_shift_recompute();
	tty_ldisc_flush(c.tp);
	return 0;
}

int vt_openqry(vt_call& c)
{
	// Answers with the number, counted from 1, of the first console nobody has open, or 255 if
	// there is none: with tty1 and tty2 open and tty3 not, it is 3.
	u32 r = 255;
	for (unsigned i = 0; i < MAX_NR_CONSOLES; i++) {
		vc_record* v = vc_cons[i].d;
		if (!v || !v->tp || !unguarded_read(v->tp->count)) {
			r = i + 1;
			break;
		}
	}
	return put_user(r, c.up.cast<u32>()) ? -EFAULT : 0;
}

int vt_getmode(vt_call& c)
{
	vt_mode m;
	{
		// The record is copied under the semaphore and handed to the user after its release, so a
		// page fault does not hold up the consoles.
		console_sem_guard guard;
		m = c.vc->vt_mode_rec;
	}
	return copy_out(c.up.cast<vt_mode>(), m) ? -EFAULT : 0;
}

int vt_setmode(vt_call& c)
{
	vt_mode m;
	if (copy_in(&m, c.up.cast<vt_mode>()))
		return -EFAULT;
	if (m.mode > VT_PROCESS)
		return -EINVAL;
	console_sem_guard guard;
	m.frsig = 0;
	c.vc->vt_mode_rec = m;
	put_pid(c.vc->vt_pid);
	// The caller becomes the owner that gets the switch signals. The reference keeps the pid
	// structure valid after the process exits, until the next VT_SETMODE or vt_switch_state_reset
	// drops it. A switch still waiting for the former owner is forgotten.
	c.vc->vt_pid = get_pid(task_pid(current));
	c.vc->vt_newvt = -1;
	return 0;
}

int vt_getstate(vt_call& c)
{
	vt_stat st {};
	st.v_active = static_cast<u16>(fg_console + 1);
	// Bit n stands for ttyn, and bit 0 is always set. The field has 16 bits, so only tty1 to tty15
	// fit: with tty1 and tty3 open the result is 1 + 2 + 8 = 11.
	u16 state = 1;
	for (unsigned i = 0; i < 15; i++) {
		vc_record* v = vc_cons[i].d;
		if (v && v->tp && unguarded_read(v->tp->count))
			state |= 1 << (i + 1);
	}
	st.v_state = state;
	auto u = c.up.cast<vt_stat>();
	if (put_user(st.v_active, u.field(&vt_stat::v_active)) || put_user(st.v_state, u.field(&vt_stat::v_state)))
		return -EFAULT;
	return 0;
}

int vt_activate(vt_call& c)
{
	if (c.arg == 0 || c.arg > MAX_NR_CONSOLES)
		return -ENXIO;
	acquire_console_sem();
	// The console is created first, because vt_request_switch refuses one that is not allocated.
	int r = vc_slot_allocate(c.arg - 1);
	release_console_sem();
	if (r)
		return r;
	return vt_request_switch(c.arg - 1) ? 0 : 0;
}

int vt_waitactive(vt_call& c)
{
	if (c.arg == 0 || c.arg > MAX_NR_CONSOLES)
		return -ENXIO;
	return vt_wait_active(c.arg - 1);
}

// The owner's answer to a switch signal. While a switch waits, 0 refuses it and any other value
// lets it go ahead; with none waiting, only VT_ACKACQ is accepted, the confirmation of an acquire
// signal.
int vt_reldisp(vt_call& c)
{
	vc_record* vc = c.vc;
	if (vc->vt_mode_rec.mode != VT_PROCESS)
		return -EINVAL;
	console_sem_guard guard;
	int r = 0;
	if (vc->vt_newvt >= 0) {
		if (c.arg == 0) {
			vc->vt_newvt = -1;
		} else {
			int target = vc->vt_newvt;
			// Cleared before the switch, so a second answer cannot trigger it again. The target
			// may have been freed during the wait, hence the new allocation.
			vc->vt_newvt = -1;
			r = vc_slot_allocate(target);
			if (!r)
				vt_switch_complete(vc_cons[target].d);
		}
	} else if (c.arg != VT_ACKACQ) {
		r = -EINVAL;
	}
	return r;
}

// Argument 0 frees whatever is not busy and skips the busy ones quietly; a single busy console
// gives -EBUSY. Console 0 lives in start-up memory and is not freed either way: argument 1 returns
// 0 without freeing it when it is idle.
int vt_disallocate(vt_call& c)
{
	if (c.arg > MAX_NR_CONSOLES)
		return -ENXIO;
	console_sem_guard guard;
	int r = 0;
	if (c.arg == 0) {
		for (unsigned i = 1; i < MAX_NR_CONSOLES; i++)
			if (!console_busy(i))
				vc_slot_free(i);
	} else {
		unsigned i = c.arg - 1;
		if (console_busy(i))
			r = -EBUSY;
		else if (i)
			vc_slot_free(i);
	}
	return r;
}

// Reads just rows and columns; v_scrollsize is ignored.
int vt_resize(vt_call& c)
{
	auto u = c.up.cast<vt_sizes>();
	u16 rows, cols;
	if (get_user(rows, u.field(&vt_sizes::v_rows)) || get_user(cols, u.field(&vt_sizes::v_cols)))
		return -EFAULT;
	return resize_all_consoles(cols, rows, [](vc_record*) {});
}

int vt_lockswitch(vt_call& c)
{
	// Locking affects all consoles, so owning the terminal is not enough. The row therefore asks
	// for no permission and the capability is tested here, for both commands.
	if (!capable(CAP_SYS_TTY_CONFIG))
		return -EPERM;
	vt_switching_locked = c.cmd == VT_LOCKSWITCH;
	return 0;
}

int vt_gethifontmask(vt_call& c) { return put_user(c.vc->hi_font_mask, c.up.cast<u16>()) ? -EFAULT : 0; }

int vt_resizex(vt_call& c)
{
	vt_consize cs;
	if (copy_in(&cs, c.up.cast<vt_consize>()))
		return -EFAULT;
	// Without a screen height the console's current one is used. 400 scan lines at 16 per
	// character give 25 rows; a caller who also passes v_rows must pass 25 or gets -EINVAL.
	if (!cs.v_vlin)
		cs.v_vlin = static_cast<u16>(c.vc->scan_lines);
	if (cs.v_clin) {
		int rows = cs.v_vlin / cs.v_clin;
		if (cs.v_rows && cs.v_rows != rows)
			return -EINVAL;
		cs.v_rows = static_cast<u16>(rows);
	}
	if (cs.v_vcol && cs.v_ccol) {
		int cols = cs.v_vcol / cs.v_ccol;
		if (cs.v_cols && cs.v_cols != cols)
			return -EINVAL;
		cs.v_cols = static_cast<u16>(cols);
	}
	// Glyph cells have 32 rows, so taller characters cannot exist.
	if (cs.v_clin > 32)
		return -EINVAL;
	// Scan lines and font height are set on each console before its vc_resize. cs is captured by
	// reference, which holds because the walk ends before this function returns.
	return resize_all_consoles(cs.v_cols, cs.v_rows, [&cs](vc_record* v) {
		if (cs.v_vlin)
			v->scan_lines = cs.v_vlin;
		if (cs.v_clin)
			v->font.height = cs.v_clin;
	});
}

int vt_kiocsound(vt_call& c)
{
	// The argument is a divisor, not a pitch: 1193 gives 1000. An argument of 0 passes 0 on and
	// avoids the division.
	kd_mksound(c.arg ? 1193182 / c.arg : 0, 0);
	return 0;
}

int vt_kdmktone(vt_call& c)
{
	// The upper half is the length in milliseconds, the lower half the divisor. At an HZ of 100,
	// 125 ms become 12 ticks. If either comes to 0, the pitch passed is 0.
	unsigned ticks = (c.arg >> 16) * HZ / 1000;
	unsigned count = c.arg & 0xffff;
	kd_mksound(ticks && count ? 1193182 / count : 0, ticks);
	return 0;
}

int vt_kdaddio(vt_call& c)
{
	// Opens or closes one port within the display's range; a failure of sys_ioperm is reported as
	// -ENXIO.
	if (c.arg < GPFIRST || c.arg > GPLAST)
		return -EINVAL;
	return sys_ioperm(c.arg, 1, c.cmd == KDADDIO) ? -ENXIO : 0;
}

int vt_kdenabio(vt_call& c) { return sys_ioperm(GPFIRST, GPNUM, c.cmd == KDENABIO) ? -ENXIO : 0; }

int vt_kdmapdisp(vt_call&) { return -EINVAL; }

int vt_gio_scrnmap(vt_call& c) { return con_get_trans_bytes(c.up.cast<u8>()); }
int vt_pio_scrnmap(vt_call& c) { return con_set_trans_bytes(c.up.cast<const u8>()); }
int vt_gio_uniscrnmap(vt_call& c) { return con_get_trans_unicode(c.up.cast<u16>()); }
int vt_pio_uniscrnmap(vt_call& c) { return con_set_trans_unicode(c.up.cast<const u16>()); }

int vt_kdsigaccept(vt_call& c)
{
	// Needed on top of the row's own permission. Signals 1 to 64 are accepted except 9, SIGKILL.
	if (!capable(CAP_KILL))
		return -EPERM;
	if (c.arg < 1 || c.arg > 64 || c.arg == 9)
		return -EINVAL;
	kbd_spawn_set(static_cast<int>(c.arg));
	return 0;
}

int vt_gio_font(vt_call& c)
{
	// Works on the console in front, not on the caller's. With room for 256 glyphs of 32 bytes,
	// the caller's buffer must hold up to 8192 bytes.
	console_font_op op { KD_FONT_OP_GET, KD_FONT_FLAG_OLD, 8, 32, 256, c.up.cast<u8>() };
	return vt_font_op(vc_cons[fg_console].d, &op);
}

int vt_pio_font(vt_call& c)
{
	// The height of 0 makes font_set measure it from the glyph data.
	console_font_op op { KD_FONT_OP_SET, KD_FONT_FLAG_OLD | KD_FONT_FLAG_DONT_RECALC, 8, 0, 256,
		c.up.cast<u8>() };
	return vt_font_op(vc_cons[fg_console].d, &op);
}

int vt_fontx(vt_call& c) { return do_fontx(vc_cons[fg_console].d, c.cmd, c.up.cast<consolefontdesc>(), c.perm); }

int vt_pio_fontreset(vt_call&)
{
	console_font_op op { KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr };
	vc_record* fg = vc_cons[fg_console].d;
	int r = vt_font_op(fg, &op);
	if (r)
		return r;
	// Taken only now, because vt_font_op takes the semaphore itself. The character map is reset
	// after the font so that the two match again.
	console_sem_guard guard;
	return con_set_default_unimap(fg);
}

// Reading the font needs no permission; changing it does.
int vt_kdfontop(vt_call& c)
{
	console_font_op op;
	// Copied in before the permission test, because the operation inside decides whether
	// permission is needed.
	if (copy_in(&op, c.up.cast<console_font_op>()))
		return -EFAULT;
	if (!c.perm && op.op != KD_FONT_OP_GET)
		return -EPERM;
	int r = vt_font_op(c.vc, &op);
	if (r)
		return r;
	return copy_out(c.up.cast<console_font_op>(), op) ? -EFAULT : 0;
}

int vt_gio_cmap(vt_call& c) { return vc_colormap_get(c.up.cast<u8>()); }
int vt_pio_cmap(vt_call& c) { return vc_colormap_set(c.up.cast<const u8>()); }

int vt_kdgkbmeta(vt_call& c)
{
	// The same two numbers vt_kdskbmeta accepts.
	return put_user(static_cast<u32>(vc_kbd_mode(&kbd_table[c.console], VC_META) ? 4 : 3),
		c.up.cast<u32>()) ? -EFAULT : 0;
}

int vt_kdskbmeta(vt_call& c)
{
	if (c.arg == 3)
		clr_vc_kbd_mode(&kbd_table[c.console], VC_META);
	else if (c.arg == 4)
		set_vc_kbd_mode(&kbd_table[c.console], VC_META);
	else
		return -EINVAL;
	return 0;
}

int vt_kdgkbled(vt_call& c)
{
	const kbd_state& k = kbd_table[c.console];
	// The low half holds the current lock flags, the high half the defaults: current 2 and default
	// 1 read as 0x12.
	u8 v = static_cast<u8>(k.ledflagstate | (k.default_ledflagstate << 4));
	return put_user(v, c.up.cast<u8>()) ? -EFAULT : 0;
}

int vt_kdskbled(vt_call& c)
{
	// Same layout as vt_kdgkbled returns. Three flags in each half are valid, so a value with bit
	// 3, bit 7 or anything higher is refused.
	if (c.arg & ~0x77UL)
		return -EINVAL;
	kbd_table[c.console].ledflagstate = c.arg & 7;
	kbd_table[c.console].default_ledflagstate = (c.arg >> 4) & 7;
	kbd_led_refresh_schedule();
	return 0;
}

int vt_unimap(vt_call& c) { return do_unimap(c.vc, c.cmd, c.up.cast<unimapdesc>(), c.perm); }

int vt_pio_unimapclr(vt_call& c)
{
	unimapinit ui;
	if (copy_in(&ui, c.up.cast<unimapinit>()))
		return -EFAULT;
	console_sem_guard guard;
	return con_unimap_reset(c.vc);
}

int vt_tioclinux(vt_call& c) { return subcode_ioctl(c.tp, c.up.cast<u8>()); }

// The console's own commands; the rest go to the keyboard's.  A row
// that needs permission refuses a caller for whom the console is neither
// its controlling terminal nor allowed by CAP_SYS_TTY_CONFIG, before the
// argument is looked at.
struct vt_ioctl_row {
	unsigned cmd;
	int (*run)(vt_call& c);
	// Also false where the handler makes its own check, as for PIO_FONTX, PIO_UNIMAP, KDFONTOP and
	// VT_LOCKSWITCH.
	bool needs_perm;
};

constexpr vt_ioctl_row vt_ioctl_rows[] = {
	{ KDGKBTYPE, vt_kdgkbtype, false }, { KDGETLED, vt_kdgetled, false }, { KDSETLED, vt_kdsetled, true },
	{ KDSETMODE, vt_kdsetmode, true }, { KDGETMODE, vt_kdgetmode, false }, { KDGKBMODE, vt_kdgkbmode, false },
	{ KDSKBMODE, vt_kdskbmode, true }, { VT_OPENQRY, vt_openqry, false }, { VT_GETMODE, vt_getmode, false },
	{ VT_SETMODE, vt_setmode, true }, { VT_GETSTATE, vt_getstate, false }, { VT_ACTIVATE, vt_activate, true },
	{ VT_WAITACTIVE, vt_waitactive, true }, { VT_RELDISP, vt_reldisp, true },
	{ VT_DISALLOCATE, vt_disallocate, false }, { VT_RESIZE, vt_resize, true },
	{ VT_LOCKSWITCH, vt_lockswitch, false }, { VT_UNLOCKSWITCH, vt_lockswitch, false },
	{ VT_GETHIFONTMASK, vt_gethifontmask, false }, { VT_RESIZEX, vt_resizex, true },
	{ KIOCSOUND, vt_kiocsound, true }, { KDMKTONE, vt_kdmktone, true }, { KDADDIO, vt_kdaddio, false },
	{ KDDELIO, vt_kdaddio, false }, { KDENABIO, vt_kdenabio, false }, { KDDISABIO, vt_kdenabio, false },
	{ KDMAPDISP, vt_kdmapdisp, false }, { KDUNMAPDISP, vt_kdmapdisp, false },
	{ GIO_SCRNMAP, vt_gio_scrnmap, false }, { PIO_SCRNMAP, vt_pio_scrnmap, true },
	{ GIO_UNISCRNMAP, vt_gio_uniscrnmap, false }, { PIO_UNISCRNMAP, vt_pio_uniscrnmap, true },
	{ KDSIGACCEPT, vt_kdsigaccept, true }, { GIO_FONT, vt_gio_font, false }, { PIO_FONT, vt_pio_font, true },
	{ GIO_FONTX, vt_fontx, false }, { PIO_FONTX, vt_fontx, false }, { PIO_FONTRESET, vt_pio_fontreset, true },
	{ KDFONTOP, vt_kdfontop, false }, { GIO_CMAP, vt_gio_cmap, false }, { PIO_CMAP, vt_pio_cmap, true },
	{ KDGKBMETA, vt_kdgkbmeta, false }, { KDSKBMETA, vt_kdskbmeta, false }, { KDGKBLED, vt_kdgkbled, false },
	{ KDSKBLED, vt_kdskbled, true }, { GIO_UNIMAP, vt_unimap, false }, { PIO_UNIMAP, vt_unimap, false },
	{ PIO_UNIMAPCLR, vt_pio_unimapclr, true }, { TIOCLINUX_REQ, vt_tioclinux, false },
};

} // namespace

int vt_console_ioctl(tty* tp, file*, unsigned cmd, unsigned long arg)
{
	// Null once vt_tty_shutdown has detached the console; -ENOIOCTLCMD then tells the caller that
	// the command was not handled here.
	auto* vc = static_cast<vc_record*>(tp->driver_data);
	if (!vc || !vc_is_allocated(vc->number))
		return -ENOIOCTLCMD;
	kernel_lock_guard bkl;
	// Permission is worked out once per call and also passed on to kbd_ioctl for commands without
	// a row.
	vt_call c{ tp, vc, cmd, arg, user_ptr<void>::from_addr(arg),
		task_ctty(current) == tp || capable(CAP_SYS_TTY_CONFIG), vc->number };
	for (const vt_ioctl_row& r : vt_ioctl_rows) {
		if (r.cmd != cmd)
			continue;
		if (r.needs_perm && !c.perm)
			return -EPERM;
		return r.run(c);
	}
	return kbd_ioctl(tp, vc, cmd, arg, c.perm);
}
