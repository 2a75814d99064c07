// Console registry: which consoles are registered and enabled, which one
// is /dev/console, and the release loop that pushes log text to them.
#include <asm/irqflags.h>
#include <zuvex/console.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/log_ring.h>
#include <zuvex/bug.h>
#include <zuvex/interrupt.h>
#include <zuvex/mutex.h>
#include <zuvex/sched.h>

namespace {

// Log text in the ring reaches the consoles when the holder of console_sem lets go:
// release_console_sem drains the ring, splits it into lines and filters each by level. Enabled
// consoles hang on the console_drivers list, whose head is the preferred one and carries
// CONSOLE_DEVICE when it has that role. The "console=" options fill a table that register_console
// matches new consoles against. While consoles_suspended is set, the semaphore can still be taken
// and released, but nothing is drained.
constexpr int MAX_CMDLINECONSOLES = 8;

struct console_cmdline_entry {
	char name[8];
	int index;
	char* options;
};

// Filled from the front without gaps; an empty name ends the used part, and the searches rely on
// that.
console_cmdline_entry console_cmdline_table[MAX_CMDLINECONSOLES];
// Slot of the entry named last by console_add_preferred, or -1 when there is none.
int console_cmdline_selected = -1;
int console_preferred_index = -1;

// The console semaphore: tasks that want the consoles sleep on it; printk
// only tries it, so its holder prints for everybody.
counting_semaphore console_sem = { {}, 1, { &console_sem.wait_list, &console_sem.wait_list } };
bool console_held;
bool consoles_suspended;
bool console_holder_may_schedule;
// Level read from the "<n>" prefix of a line whose newline has not come yet, else -1. It outlives
// the call, so a line drained in two parts keeps its level.
int console_pending_level = -1;

void console_sem_down()
{
	BUG_ON(in_interrupt());
	down(&console_sem);
}

void console_sem_up() { up(&console_sem); }

void call_consoles(const char* text, unsigned len)
{
	for (console* con = console_drivers; con; con = con->next)
		if ((con->flags & CONSOLE_ENABLED) && con->write)
			con->write(con, text, len);
}

// Emits ring characters [start, end) of one line piece with its level.
void emit_piece(unsigned start, unsigned end, int level)
{
	if (start == end || !console_drivers)
		return;
	// Lower numbers are more urgent: with a console level of 7, levels 0 to 6 are printed.
	if (!(level < printk_levels.console_level || ignore_loglevel))
		return;
	// The indices run freely and are masked here, which needs a power-of-two length. With length
	// 16, start 14 and end 19 give s = 14 and e = 3, so 2 characters are written and then 3. An
	// end of 16 gives e = 0, meaning the top of the buffer, and one write of 2 is enough.
	unsigned mask = log_buf_len - 1;
	unsigned s = start & mask, e = end & mask;
	if (e > s || e == 0) {
		call_consoles(log_ring + s, (e ? e : log_buf_len) - s);
	} else {
		call_consoles(log_ring + s, log_buf_len - s);
		call_consoles(log_ring, e);
	}
}

char log_char(unsigned i) { return log_ring[i & (log_buf_len - 1)]; }

void write_range_to_consoles(unsigned start, unsigned end)
{
	unsigned cur = start;
	while (cur != end) {
		// A prefix counts only at the start of a line: "<4>hi" sets level 4 and printing starts at
		// the "h".
		if (console_pending_level == -1 && end - cur >= 3 && log_char(cur) == '<' &&
		    log_char(cur + 1) >= '0' && log_char(cur + 1) <= '7' && log_char(cur + 2) == '>') {
			console_pending_level = log_char(cur + 1) - '0';
			cur += 3;
		}
		unsigned line_start = cur;
		while (cur != end && log_char(cur) != '\n')
			cur++;
		if (cur != end) {
			cur++;   // include the newline
			int level = console_pending_level == -1 ? printk_levels.default_message_level
								: console_pending_level;
			emit_piece(line_start, cur, level);
			console_pending_level = -1;
		} else {
			// An unfinished line goes out at once. Without a prefix its level is -1, which is
			// below any console level from 0 up.
			emit_piece(line_start, cur, console_pending_level);
		}
	}
}

} // namespace

console* console_drivers;
int console_set_on_cmdline;
int console_suspend_enabled = 1;

void acquire_console_sem()
{
	console_sem_down();
	// The semaphore is held even on this path, so the caller still has to release it.
	if (consoles_suspended)
		return;
	console_held = true;
	console_holder_may_schedule = true;
}

int try_acquire_console_sem()
{
	if (down_trylock(&console_sem))
		return -1;
	if (consoles_suspended) {
		console_sem_up();
		return -1;
	}
	console_held = true;
	// A caller that could only try may be in atomic context, so console_conditional_schedule must
	// not reschedule for it.
	console_holder_may_schedule = false;
	return 0;
}

void console_sem_zap()
{
	// Sets the count to one without regard to a holder or sleepers, so it suits only a state where
	// neither will carry on.
	sema_init(&console_sem, 1);
}

void release_console_sem()
{
	if (consoles_suspended) {
		console_sem_up();
		return;
	}
	console_holder_may_schedule = false;
	bool unread = log_read_index != log_write_index;
	unsigned long flags;
	for (;;) {
		flags = local_irq_save();
		// The loop is left with interrupts still off, so an interrupt here cannot log text between
		// this check and the release of the semaphore, where it would find the consoles taken and
		// its text would wait for the next holder.
		if (log_console_index == log_write_index)
			break;
		unsigned start = log_console_index, end = log_write_index;
		// The range is claimed before it is written, so no later round prints it again.
		log_console_index = end;
		write_range_to_consoles(start, end);
		local_irq_restore(flags);
	}
	console_held = false;
	console_sem_up();
	local_irq_restore(flags);
	if (unread)
		printk_wakeup_mark();
}

int console_lock_held() { return console_held; }

int unregister_console(console* con)
{
	int res = 1;
	acquire_console_sem();
	// Walking the links instead of the nodes lets the head be removed like any other entry.
	for (console** pp = &console_drivers; *pp; pp = &(*pp)->next) {
		if (*pp == con) {
			*pp = con->next;
			res = 0;
			break;
		}
	}
	if (!res && console_drivers && (con->flags & CONSOLE_DEVICE))
		console_drivers->flags |= CONSOLE_DEVICE;
	release_console_sem();
	return res;
}

void register_console(console* con)
{
	console* bootcon = nullptr;
	if (console_drivers) {
		// Boot consoles are welcome only while the list is empty.
		if (con->flags & CONSOLE_BOOT)
			return;
		if (console_drivers->flags & CONSOLE_BOOT)
			bootcon = console_drivers;
	}
	if (console_preferred_index < 0 || bootcon || !console_drivers)
		console_preferred_index = console_cmdline_selected;
	if (con->early_setup)
		con->early_setup();

	// With no choice from the command line, the first console that sets up and has a device
	// becomes the preferred one; index 0 then keeps later consoles out of this block.
	if (console_preferred_index < 0) {
		if (con->index < 0)
			con->index = 0;
		if (!con->setup || con->setup(con, nullptr) == 0) {
			con->flags |= CONSOLE_ENABLED;
			if (con->device) {
				con->flags |= CONSOLE_DEVICE;
				console_preferred_index = 0;
			}
		}
	}

	for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline_table[i].name[0]; i++) {
		console_cmdline_entry& e = console_cmdline_table[i];
		if (strcmp(e.name, con->name) != 0)
			continue;
		// A driver with a fixed index must match the entry, while a negative index takes the
		// entry's: "console=ttyS1" gives such a ttyS driver index 1.
		if (con->index >= 0 && con->index != e.index)
			continue;
		if (con->index < 0)
			con->index = e.index;
		if (con->setup && con->setup(con, e.options) != 0)
			break;
		con->flags |= CONSOLE_ENABLED;
		con->index = e.index;
		if (i == console_cmdline_selected) {
			con->flags |= CONSOLE_DEVICE;
			console_preferred_index = i;
		}
		break;
	}

	if (!(con->flags & CONSOLE_ENABLED))
		return;

	if (bootcon && (con->flags & CONSOLE_DEVICE)) {
		// Printed before the boot console goes, so it can still show the message. It has already
		// shown the earlier log, hence the replay flag is cleared for its successor.
		printk(KERN_INFO "console handover: boot [%s%d] -> real [%s%d]\n",
			bootcon->name, bootcon->index, con->name, con->index);
		unregister_console(bootcon);
		con->flags &= ~CONSOLE_PRINT_BUFFER;
	} else {
		printk(KERN_INFO "console [%s%d] enabled\n", con->name, con->index);
	}

	acquire_console_sem();
	// A preferred console, or the first one, becomes the head and takes CONSOLE_DEVICE from the
	// old head; others go right behind the head.
	if ((con->flags & CONSOLE_DEVICE) || !console_drivers) {
		con->next = console_drivers;
		console_drivers = con;
		if (con->next)
			con->next->flags &= ~CONSOLE_DEVICE;
	} else {
		con->next = console_drivers->next;
		console_drivers->next = con;
	}
	if (con->flags & CONSOLE_PRINT_BUFFER) {
		irq_save_guard guard;
		// Moves the console position back to the unread log text, which the release below then
		// prints to the enabled consoles.
		log_console_index = log_read_index;
	}
	release_console_sem();
}

void console_start(console* con)
{
	acquire_console_sem();
	con->flags |= CONSOLE_ENABLED;
	release_console_sem();
}

void console_stop(console* con)
{
	acquire_console_sem();
	con->flags &= ~CONSOLE_ENABLED;
	release_console_sem();
}

void console_print(const char* text)
{
	printk(KERN_EMERG "%s", text);
}

int console_add_preferred(const char* name, int idx, char* options)
{
	int i;
	for (i = 0; i < MAX_CMDLINECONSOLES && console_cmdline_table[i].name[0]; i++) {
		// Naming a known console again only makes it the selected one; its first options stay.
		if (!strcmp(console_cmdline_table[i].name, name) && console_cmdline_table[i].index == idx) {
			console_cmdline_selected = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	console_cmdline_selected = i;
	console_cmdline_entry& e = console_cmdline_table[i];
	strlcpy(e.name, name, sizeof(e.name));
	e.options = options;
	e.index = idx;
	return 0;
}

int console_cmdline_rename(const char* name, int idx, const char* name_new, int idx_new, char* options)
{
	for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline_table[i].name[0]; i++) {
		console_cmdline_entry& e = console_cmdline_table[i];
		if (!strcmp(e.name, name) && e.index == idx) {
			strlcpy(e.name, name_new, sizeof(e.name));
			e.options = options;
			e.index = idx_new;
			// The entry is changed in place, so console_cmdline_selected stays valid.
			return i;
		}
	}
	return -1;
}

static int __init console_option_setup(char* str)
{
	char buf[12];
	// A bare number means a serial port: "1,9600" becomes "ttyS1,9600" in buf. The options "9600"
	// are cut from str, buf is cut at its own comma, and the digits are split off, leaving name
	// "ttyS" and index 1. A name without digits gets index 0.
	if (str[0] >= '0' && str[0] <= '9') {
		strcpy(buf, "ttyS");
		strlcpy(buf + 4, str, 8);
	} else {
		strlcpy(buf, str, sizeof(buf));
	}
	char* options = strchr(str, ',');
	if (options)
		*options++ = 0;
	if (char* c = strchr(buf, ','))
		*c = 0;
	char* s = buf;
	while (*s && !(*s >= '0' && *s <= '9') && *s != ',')
		s++;
	int idx = simple_strtoul(s, nullptr, 10);
	*s = 0;
	(void)console_add_preferred(buf, idx, options);
	console_set_on_cmdline = 1;
	return 1;
}
__setup("console=", console_option_setup);

static int __init boot_consoles_disable()
{
	if (console_drivers && (console_drivers->flags & CONSOLE_BOOT)) {
		printk(KERN_INFO "turn off boot console %s%d\n", console_drivers->name, console_drivers->index);
		return unregister_console(console_drivers);
	}
	return 0;
}
late_initcall(boot_consoles_disable);

bool console_cmdline_names(const char* name)
{
	for (int i = 0; i < MAX_CMDLINECONSOLES && console_cmdline_table[i].name[0]; i++)
		if (!strcmp(console_cmdline_table[i].name, name))
			return true;
	return false;
}

tty_driver* console_tty_driver_lookup(int* index)
{
	tty_driver* drv = nullptr;
	acquire_console_sem();
	for (console* c = console_drivers; c && !drv; c = c->next)
		if (c->device)
			drv = c->device(c, index);
	release_console_sem();
	return drv;
}

void console_conditional_schedule()
{
	if (console_holder_may_schedule)
		cond_resched();
}

void console_unblank_all()
{
	// In an oops the holder may never let go, so the semaphore is only tried.
	if (oops_in_progress) {
		if (try_acquire_console_sem())
			return;
	} else {
		acquire_console_sem();
	}
	console_held = true;
	console_holder_may_schedule = false;
	for (console* c = console_drivers; c; c = c->next)
		if ((c->flags & CONSOLE_ENABLED) && c->unblank)
			c->unblank();
	release_console_sem();
}

void console_suspend_all()
{
	if (!console_suspend_enabled)
		return;
	printk("Suspending console(s) (use no_console_suspend to debug)\n");
	acquire_console_sem();
	consoles_suspended = true;
	// A plain up, since the drain is not wanted here; text logged from now on stays in the ring.
	up(&console_sem);
}

void console_resume_all()
{
	if (!console_suspend_enabled)
		return;
	// Taken directly, and the flag cleared before the release, so that release_console_sem drains
	// what gathered during the suspend.
	down(&console_sem);
	consoles_suspended = false;
	release_console_sem();
}

static int __init console_suspend_disable(char*)
{
	console_suspend_enabled = 0;
	return 1;
}
__setup("no_console_suspend", console_suspend_disable);
