// System information files at the top of /proc: the boot command line,
// the device majors, the filesystem types, the version banner, the uptime
// and the load averages.
#include <zuvex/genhd.h>
#include <asm/page.h>
#include <zuvex/cdev.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/hrtimer.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/start.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>

namespace {

// Load averages are fixed-point numbers with 11 fraction bits, so 2048 stands for 1.00.
constexpr unsigned LOAD_SHIFT = 11;
constexpr unsigned long LOAD_FRAC_MASK = (1ul << LOAD_SHIFT) - 1;

int cmdline_show(seq_stream* m, void*)
{
	// Without a saved command line the file is a single newline.
	seq_printf(m, "%s\n", cmdline_saved ? cmdline_saved : "");
	return 0;
}

int version_show(seq_stream* m, void*)
{
	seq_puts(m, zuvex_banner);
	return 0;
}

int loadavg_show(seq_stream* m, void*)
{
	unsigned long a[3];
	for (int i = 0; i < 3; i++)
		a[i] = avenrun[i] + 10;         // rounds to two decimals
	int running = 0, threads = 0;
	{
		// Under the list's lock: a walker preempted on a task that exits
		// meanwhile went on from freed memory.
		read_lock_guard guard(&tasklist_lock);
		task_struct* p = &init_task;
		// The list is a ring, walked once from init_task back to it; init_task itself is in
		// neither count.
		do {
			if (p != &init_task) {
				threads++;
				running += p->state == TASK_RUNNING;
			}
			p = task_list_next(p);
		} while (p != &init_task);
	}
	// An average of 2040 became 2050 above: 2050 >> 11 is 1, the remaining 2 * 100 >> 11 is 0, and
	// "1.00" is printed. The last figure is taken from the reader's own pid namespace.
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %d/%d %d\n", a[0] >> LOAD_SHIFT,
		((a[0] & LOAD_FRAC_MASK) * 100) >> LOAD_SHIFT, a[1] >> LOAD_SHIFT,
		((a[1] & LOAD_FRAC_MASK) * 100) >> LOAD_SHIFT, a[2] >> LOAD_SHIFT,
		((a[2] & LOAD_FRAC_MASK) * 100) >> LOAD_SHIFT, running, threads,
		task_active_pid_ns(current)->last_number);
	return 0;
}

// One open function is made for each show function, so the files below need no open of their own.
template <int (*Show)(seq_stream*, void*)>
int single_file_open(inode*, file* f)
{
	return single_open(f, Show, nullptr);
}

template <int (*Show)(seq_stream*, void*)>
constexpr file_ops single_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = single_file_open<Show>,
	.release = single_release,
};

// Pointer mode of the legacy protocol: the line from the offset on.
int uptime_read(char* page, char** start, long off, int count, int* eof, void*)
{
	timespec up;
	ktime_get_ts(&up);
	timespec_monotonic_to_boot(&up);
	unsigned long idle_ticks = init_task.utime + init_task.stime;
	int len = snprintf(page, PAGE_SIZE, "%lu.%02lu %lu.%02lu\n", static_cast<unsigned long>(up.tv_sec),
		static_cast<unsigned long>(up.tv_nsec / 10000000), idle_ticks / HZ, (idle_ticks % HZ) / (HZ / 100));
	// For a 16-byte line read at offset 10 with room for 4, the end is not reached and 4 bytes are
	// returned; at offset 14 the end is flagged and 2 bytes are returned. Past the line's end len
	// turns negative and 0 is returned.
	if (len <= off + count)
		*eof = 1;
	*start = page + off;
	len -= static_cast<int>(off);
	if (len > count)
		len = count;
	return len < 0 ? 0 : len;
}

// The registered filesystem types, one "nodev"-marked line each.
int filesystems_read(char* page, char**, long, int, int* eof, void*)
{
	*eof = 1;
	// The whole list is written from the start of the page whatever offset was asked for; *start
	// is left alone.
	return filesystem_list_text(page);
}

// Positions 0-254: character majors by hash slot; 255-509: block majors.
constexpr loff_t DEVICE_POSITIONS = 510, BLOCK_FIRST = 255;

// The position doubles as the element: show reads the number through this pointer, and null ends
// the sequence.
void* devices_start(seq_stream*, loff_t* pos) { return *pos < DEVICE_POSITIONS ? pos : nullptr; }

void* devices_next(seq_stream*, void*, loff_t* pos)
{
	++*pos;
	return *pos < DEVICE_POSITIONS ? pos : nullptr;
}

// Nothing to undo, as start takes no lock and allocates nothing.
void devices_stop(seq_stream*, void*) {}

int devices_show(seq_stream* m, void* v)
{
	loff_t i = *static_cast<loff_t*>(v);
	if (i < BLOCK_FIRST) {
		// The headings hang on the first position of each half, so they appear even if that slot
		// prints nothing, and a read resumed further on does not repeat them.
		if (i == 0)
			seq_puts(m, "Character devices:\n");
		chrdev_proc_show(m, static_cast<unsigned>(i));
	} else {
		if (i == BLOCK_FIRST)
			seq_puts(m, "\nBlock devices:\n");
		// Block majors are counted from zero again: position 300 is major 45.
		blkdev_major_show(m, static_cast<unsigned>(i - BLOCK_FIRST));
	}
	return 0;
}

const seq_ops devices_seq_ops = { devices_start, devices_stop, devices_next, devices_show };

int devices_open(inode*, file* f) { return seq_open(f, &devices_seq_ops); }

const file_ops devices_fops = { .llseek = seq_lseek, .read = seq_read, .open = devices_open, .release = seq_release };

int proc_devices_init()
{
	(void)proc_create("devices", 0, nullptr, &devices_fops);
	return 0;
}

int filesystems_proc_init()
{
	// A failed creation leaves the file out and the init call still returns 0; the callback can be
	// set only once the entry exists.
	if (proc_dir_entry* de = create_proc_entry("filesystems", 0, nullptr))
		de->read_callback = filesystems_read;
	return 0;
}

int proc_cmdline_init()
{
	(void)proc_create("cmdline", 0, nullptr, &single_fops<cmdline_show>);
	return 0;
}

int proc_loadavg_init()
{
	(void)proc_create("loadavg", 0, nullptr, &single_fops<loadavg_show>);
	return 0;
}

int proc_uptime_init()
{
	if (proc_dir_entry* de = create_proc_entry("uptime", 0, nullptr))
		de->read_callback = uptime_read;
	return 0;
}

int proc_version_init()
{
	(void)proc_create("version", 0, nullptr, &single_fops<version_show>);
	return 0;
}

} // namespace

// The fs level runs before the device level, so this file is registered ahead of the others.
fs_initcall(filesystems_proc_init);
device_initcall(proc_cmdline_init);
device_initcall(proc_devices_init);
device_initcall(proc_loadavg_init);
device_initcall(proc_uptime_init);
device_initcall(proc_version_init);
