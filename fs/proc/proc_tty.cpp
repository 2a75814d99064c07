// /proc/tty: the list of terminal drivers and the directories where line
// disciplines and drivers publish their own status files.
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/tty.h>
#include "internal.h"

// The terminal layer's list of registered drivers (walked under
// tty_mutex); until it offers it, only the fixed lines are shown.

namespace {

// Null until proc_tty_tree_init has run, or if making the directory failed;
// proc_tty_add_driver_entry checks for that.
proc_dir_entry* proc_tty_ldisc;
proc_dir_entry* proc_tty_driver;

constexpr u32 MINOR_BITS = 20;
// Subtypes of system drivers.
constexpr u16 SYSTEM_SUBTYPE_TTY = 1, SYSTEM_SUBTYPE_VTMASTER = 2, SYSTEM_SUBTYPE_CONSOLE = 3;
constexpr int MINORS_PER_MAJOR = 1 << MINOR_BITS;

// One line covers minors within a single major. The printed range includes both ends: minor 64
// with count 4 gives 64-67.
void show_range(seq_stream* m, tty_driver* d, int major, int minor, int count)
{
	seq_printf(m, "%-20s ", d->driver_name ? d->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", d->name);
	if (count == 1)
		seq_printf(m, "%3d %7d ", major, minor);
	else
		seq_printf(m, "%3d %d-%d ", major, minor, minor + count - 1);
	switch (d->type) {
	case TTY_DRIVER_TYPE_SYSTEM:
		seq_puts(m, "system");
		if (d->subtype == SYSTEM_SUBTYPE_TTY)
			seq_puts(m, ":/dev/tty");
		else if (d->subtype == SYSTEM_SUBTYPE_VTMASTER)
			seq_puts(m, ":vtmaster");
		else if (d->subtype == SYSTEM_SUBTYPE_CONSOLE)
			seq_puts(m, ":console");
		break;
	case TTY_DRIVER_TYPE_CONSOLE:
		seq_puts(m, "console");
		break;
	case TTY_DRIVER_TYPE_SERIAL:
		seq_puts(m, "serial");
		break;
	case TTY_DRIVER_TYPE_PTY:
		if (d->subtype == PTY_TYPE_MASTER)
			seq_puts(m, "pty:master");
		else if (d->subtype == PTY_TYPE_SLAVE)
			seq_puts(m, "pty:slave");
		else
			seq_puts(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", d->type, d->subtype);
	}
	seq_putc(m, '\n');
}

// Prints the fixed lines for the start token, otherwise the lines of one driver. The token has to
// be tested first, as it is not a list node.
int drivers_show(seq_stream* m, void* v)
{
	if (v == seq_start_token) {
		struct fixed {
			const char* path;
			const char* name;
			int major, minor;
			const char* type;
		};
		static constexpr fixed lines[] = {
			{ "/dev/tty", "tty", 5, 0, "system:/dev/tty\n" },
			{ "/dev/console", "console", 5, 1, "system:console\n" },
			{ "/dev/ptmx", "ptmx", 5, 2, "system\n" },
			{ "/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n" },
		};
		for (const fixed& l : lines) {
			seq_printf(m, "%-20s /dev/%-8s ", l.path, l.name);
			seq_printf(m, "%3d %7d ", l.major, l.minor);
			seq_puts(m, l.type);
		}
		return 0;
	}
	tty_driver* d = list_entry(static_cast<list_head*>(v), &tty_driver::tty_drivers);
	// A device number is major << 20 | minor: ranges split at majors.
	int major = d->major, minor = d->minor_start, left = d->minor_num;
	// Example: 10 devices from minor 1048570 leave room for 6 in the first major, printed as
	// 1048570-1048575; the other 4 become 0-3 of the next major. A driver with no minors prints
	// nothing.
	while (left > 0) {
		int count = MINORS_PER_MAJOR - minor;
		if (count > left)
			count = left;
		show_range(m, d, major, minor, count);
		left -= count;
		major++;
		minor = 0;
	}
	return 0;
}

list_head* driver_list() { return tty_driver_list(); }

// Held from start to stop, across the sequence calls.
void* drivers_start(seq_stream*, loff_t* pos) __no_lock_analysis
{
	// Taken before any return, even a null one, because the sequence code calls drivers_stop after
	// every start and that unlocks unconditionally.
	mutex_lock(&tty_mutex);
	if (*pos == 0)
		return seq_start_token;
	// Position 0 is the start token, so position n stands for driver n - 1 of the list.
	list_head* list = driver_list();
	return list ? seq_list_start(list, *pos - 1) : nullptr;
}

void* drivers_next(seq_stream*, void* v, loff_t* pos)
{
	list_head* list = driver_list();
	if (!list) {
		++*pos;
		return nullptr;
	}
	// The step from the token to the first driver is done by hand, since seq_list_next needs a
	// real node. A list whose head points at itself is empty. The position advances on every path,
	// or the reader would get the same record again.
	if (v == seq_start_token) {
		++*pos;
		return list->next == list ? nullptr : list->next;
	}
	return seq_list_next(v, list, pos);
}

void drivers_stop(seq_stream*, void*) __no_lock_analysis
{ mutex_unlock(&tty_mutex); }

// The initialisers are positional: stop comes before next.
const seq_ops drivers_seq_ops = { drivers_start, drivers_stop, drivers_next, drivers_show };

int drivers_open(inode*, file* f) { return seq_open(f, &drivers_seq_ops); }

const file_ops drivers_fops = { .llseek = seq_lseek, .read = seq_read, .open = drivers_open, .release = seq_release };

} // namespace

void proc_tty_tree_init()
{
	// "tty" must exist before the paths below it can be created, so nothing else is tried without
	// it.
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_tty_ldisc = proc_mkdir("tty/ldisc", nullptr);
	proc_tty_driver = proc_mkdir_perm("tty/driver", 0500, nullptr);
	(void)proc_create("tty/drivers", 0, nullptr, &drivers_fops);
}

void proc_tty_add_driver_entry(tty_driver* d)
{
	// A driver gets a file only if it can fill one and has a name. The proc_entry test makes a
	// repeated call harmless.
	if (!d->ops || !d->ops->read_proc || !d->driver_name || d->proc_entry || !proc_tty_driver)
		return;
	proc_dir_entry* de = create_proc_entry(d->driver_name, 0, proc_tty_driver);
	if (!de)
		return;
	de->read_callback = d->ops->read_proc;
	de->data = d;
	de->owner = d->owner;
	d->proc_entry = de;
}

void proc_tty_remove_driver_entry(tty_driver* d)
{
	if (!d->proc_entry)
		return;
	// The entry is found by name, so driver_name must still be what it was when the file was made.
	// Clearing proc_entry allows the driver to be added again.
	remove_proc_entry(d->driver_name, proc_tty_driver);
	d->proc_entry = nullptr;
}
