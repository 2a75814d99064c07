// /proc/ide: a directory per port (chipset kind, channel, mate and the
// hot-swap control), a directory per drive (driver, identification, media,
// model and the settings file), a link per drive and the list of IDE
// subdrivers.
#include "ide-internal.h"
#include <zuvex/capability.h>
#include <zuvex/ctype.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

// Null until proc_ide_create makes the directory, and null again after proc_ide_destroy.
// ide_proc_register_port does nothing while it is null, which also leaves the port's proc_dir null
// and so keeps its drives from registering.
proc_dir_entry* proc_ide_root;
bool settings_warned;

// Called on both reads and writes of a settings file; the flag is shared by all drives, so the
// message is not repeated for each one.
void warn_obsolete()
{
	if (settings_warned)
		return;
	settings_warned = true;
	printk("<4>Warning: /proc/ide/hd?/settings interface is obsolete, and will be removed soon!\n");
}

// A write's text copied into a kernel page, terminated.
char* copy_text(user_ptr<const char> ubuf, unsigned long count, int* err)
{
	// On success the page belongs to the caller, who must hand it to free_text. On failure the
	// result is null, *err holds the code and nothing is left allocated.
	char* buf = reinterpret_cast<char*>(get_zeroed_page(GFP_KERNEL));
	if (!buf) {
		*err = -ENOMEM;
		return nullptr;
	}
	if (copy_from_user(buf, ubuf, count)) {
		free_page(reinterpret_cast<unsigned long>(buf));
		*err = -EFAULT;
		return nullptr;
	}
	// Needs count below PAGE_SIZE, or this terminator lands past the page. Both callers refuse
	// longer writes before they get here.
	buf[count] = 0;
	return buf;
}

void free_text(char* buf) { free_page(reinterpret_cast<unsigned long>(buf)); }

// Callback for bus_for_each_drv. It appends at the current end of the string in data, so the page
// must already hold a terminated string when the walk starts. Returning 0 keeps the walk going.
int drivers_line(driver* drv, void* data)
{
	auto* out = static_cast<char*>(data);
	size_t len = strlen(out);
	ide_subdriver* sd = to_ide_subdriver(drv);
	scnprintf(out + len, PAGE_SIZE - len, "%s version %s\n", drv->name, sd->version);
	return 0;
}

int proc_drivers(char* page, char** start, long off, int count, int* eof, void*)
{
	// Gives drivers_line an empty string to append to; with no drivers registered the file then
	// reads as empty.
	page[0] = 0;
	int err = bus_for_each_drv(&ide_bus_type, nullptr, page, drivers_line);
	if (err < 0)
		printk("<4>IDE: %s: bus_for_each_drv error: %d\n", "ide_drivers_show", err);
	return proc_ide_page_result(page, start, off, count, eof, static_cast<int>(strlen(page)));
}

// Port files.

int proc_channel(char* page, char** start, long off, int count, int* eof, void* data)
{
	auto* port = static_cast<ide_port*>(data);
	int len = scnprintf(page, PAGE_SIZE, "%c\n", port->channel ? '1' : '0');
	return proc_ide_page_result(page, start, off, count, eof, len);
}

int proc_mate(char* page, char** start, long off, int count, int* eof, void* data)
{
	auto* port = static_cast<ide_port*>(data);
	int len = port->mate ? scnprintf(page, PAGE_SIZE, "%s\n", port->mate->name)
			     : scnprintf(page, PAGE_SIZE, "(none)\n");
	return proc_ide_page_result(page, start, off, count, eof, len);
}

int proc_port_model(char* page, char** start, long off, int count, int* eof, void* data)
{
	static const char* const kinds[] = { "(unknown)", "generic", "pci", "cmd640", "dtc2278", "ali14xx", "qd65xx",
		"umc8672", "ht6560b", "4drives", "mac-io", "acorn", "au1xxx", "palm3710" };
	auto* port = static_cast<ide_port*>(data);
	// Entry 0 and values past the table both read as "(unknown)", while chipset 2 gives "pci". The
	// order of kinds has to follow the numbering of port->chipset.
	const char* name = port->chipset < array_size(kinds) && port->chipset ? kinds[port->chipset] : "(unknown)";
	int len = scnprintf(page, PAGE_SIZE, "%s\n", name);
	return proc_ide_page_result(page, start, off, count, eof, len);
}

// Takes "SCAN:n" or "DELE:n", with leading blanks allowed. SCAN probes unit n of the port and DELE
// removes it.
int write_hotswap(file*, user_ptr<const char> ubuf, unsigned long count, void* data)
{
	auto* port = static_cast<ide_port*>(data);
	// Tested on every write, on top of the file's 0200 mode, so holding an open descriptor is not
	// enough by itself.
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (!port || !port->present || count > PAGE_SIZE - 1)
		return -EINVAL;
	int err = 0;
	char* buf = copy_text(ubuf, count, &err);
	if (!buf)
		return err;
	char* s = buf;
	while (*s && isspace(*s))
		s++;
	long skipped = s - buf;
	if (!*s) {
		free_text(buf);
		return 0;
	}
	char* colon = strchr(s, ':');
	// Only bounds the length of the word: "DEL:0" passes here with a length of 3 and is refused by
	// the string compares below.
	bool ok = colon && colon - s <= 4;
	bool scan = false;
	long unit = 0;
	if (ok) {
		*colon = 0;
		if (!strcmp(s, "SCAN"))
			scan = true;
		else if (strcmp(s, "DELE"))
			ok = false;
		if (ok)
			unit = simple_strtol(colon + 1, nullptr, 10);
	}
	if (!ok) {
		printk("proc_ide_write_hotswap(): parse error\n");
		free_text(buf);
		return -EINVAL;
	}
	// The command and unit are already held in locals, so the page can go before the probe or
	// removal starts.
	free_text(buf);
	// Other unit numbers parse correctly but do nothing, and the write still reports success.
	if (unit == 0 || unit == 1) {
		if (scan)
			ide_probe_drive(port, static_cast<unsigned>(unit));
		else
			ide_remove_drive(port, static_cast<unsigned>(unit));
	}
	return static_cast<int>(count - skipped);
}

// The entry with a null name ends the table; add_entries and remove_entries rely on it instead of
// a count.
const ide_proc_entry port_entries[] = {
	{ "channel", 0444, proc_channel, nullptr },
	{ "mate", 0444, proc_mate, nullptr },
	{ "model", 0444, proc_port_model, nullptr },
	{ "hotswap", 0200, nullptr, write_hotswap },
	{ nullptr, 0, nullptr, nullptr },
};

// Creates one file per table entry, each carrying data for its callbacks. A null dir, as after a
// failed proc_mkdir, is a no-op. When one file cannot be created the loop stops and the earlier
// files stay in place.
void add_entries(proc_dir_entry* dir, const ide_proc_entry* p, void* data)
{
	if (!dir || !p)
		return;
	for (; p->name; p++) {
		proc_dir_entry* ent = create_proc_entry(p->name, p->mode | S_IFREG, dir);
		if (!ent)
			return;
		ent->data = data;
		ent->read_callback = p->read_proc;
		ent->write_callback = p->write_proc;
	}
}

// Must be given the same table that add_entries got, since files are found by name alone.
void remove_entries(proc_dir_entry* dir, const ide_proc_entry* p)
{
	if (!dir || !p)
		return;
	for (; p->name; p++)
		remove_proc_entry(p->name, dir);
}

// Drive files.

int proc_identify(char* page, char** start, long off, int count, int* eof, void* data)
{
	auto* drive = static_cast<ide_drive*>(data);
	int len;
	u16* buf = kzalloc_array<u16>(ATA_ID_WORDS, GFP_KERNEL);
	// The data is requested from the drive on each read, not taken from drive->id. If the
	// allocation or the request fails, the file holds a single newline.
	if (buf && !ide_identify_through_queue(drive, buf)) {
		len = 0;
		for (unsigned i = 0; i < ATA_ID_WORDS; i++)
			len += scnprintf(page + len, PAGE_SIZE - len, "%04x%c", buf[i], (i % 8) == 7 ? '\n' : ' ');
	} else {
		len = scnprintf(page, PAGE_SIZE, "\n");
	}
	kfree(buf);
	return proc_ide_page_result(page, start, off, count, eof, len);
}

int proc_media(char* page, char** start, long off, int count, int* eof, void* data)
{
	int len = scnprintf(page, PAGE_SIZE, "%s\n", ide_media_string(static_cast<ide_drive*>(data)));
	return proc_ide_page_result(page, start, off, count, eof, len);
}

int proc_dmodel(char* page, char** start, long off, int count, int* eof, void* data)
{
	auto* drive = static_cast<ide_drive*>(data);
	// The model field in the identify data is 40 bytes and need not be terminated, hence the %.40s
	// below. A drive without identify data falls through to "(none)".
	const char* m = drive->id ? reinterpret_cast<const char*>(&drive->id[ATA_ID_PROD]) : "";
	int len = *m ? scnprintf(page, PAGE_SIZE, "%.40s\n", m) : scnprintf(page, PAGE_SIZE, "(none)");
	return proc_ide_page_result(page, start, off, count, eof, len);
}

int proc_driver(char* page, char** start, long off, int count, int* eof, void* data)
{
	auto* drive = static_cast<ide_drive*>(data);
	device* dev = &drive->dev;
	int len;
	if (dev->drv) {
		ide_subdriver* sd = to_ide_subdriver(dev->drv);
		len = scnprintf(page, PAGE_SIZE, "%s version %s\n", dev->drv->name, sd->version);
	} else {
		len = scnprintf(page, PAGE_SIZE, "ide-default version 0.9.newide\n");
	}
	return proc_ide_page_result(page, start, off, count, eof, len);
}

// Rebinds the drive to the driver named in the text. The current driver is released before the new
// name is tried, so a failed write can still leave the drive with a different driver, or with
// none.
int write_driver(file*, user_ptr<const char> ubuf, unsigned long count, void* data)
{
	auto* drive = static_cast<ide_drive*>(data);
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	char name[32];
	// Keeps one byte of name for the terminator; longer text is cut to 31 characters.
	unsigned long n = count > 31 ? 31 : count;
	if (copy_from_user(name, ubuf, n))
		return -EFAULT;
	name[n] = 0;
	device* dev = &drive->dev;
	device_release_driver(dev);
	strlcpy(drive->requested_driver, name, sizeof(drive->requested_driver));
	int err = device_attach(dev);
	if (err < 0)
		printk("<4>IDE: %s: device_attach error: %d\n", "ide_replace_subdriver", err);
	// The request lasts for the first attach only. If that bound nothing, the second attach runs
	// with no name requested, so the drive may still end up with a driver.
	drive->requested_driver[0] = 0;
	if (!dev->drv) {
		err = device_attach(dev);
		if (err < 0)
			printk("<4>IDE: %s: device_attach(2) error: %d\n", "ide_replace_subdriver", err);
	}
	// Success means the named driver itself is bound. A fallback driver picked up by the second
	// attach still gives -EINVAL.
	if (dev->drv && !strcmp(dev->drv->name, name))
		return static_cast<int>(count);
	return -EINVAL;
}

// Accepts a null table, which is what a drive has when no subdriver supplied settings.
const ide_proc_setting* find_setting(const ide_proc_setting* p, const char* name)
{
	for (; p && p->name; p++)
		if (!strcmp(p->name, name))
			return p;
	return nullptr;
}

int setting_value(ide_drive* drive, const ide_proc_setting* s)
{
	if (!s->ops->get)
		return -EINVAL;
	// The getter runs under the port lock with interrupts off, so it must not sleep.
	spin_irqsave_guard g(&drive->port->lock);
	return s->ops->get(drive);
}

int proc_settings(char* page, char** start, long off, int count, int* eof, void* data)
{
	auto* drive = static_cast<ide_drive*>(data);
	warn_obsolete();
	// Held for the whole listing so that ide_proc_register_driver and ide_proc_unregister_driver
	// cannot change drive->proc_settings during the walk.
	mutex_guard g(&ide_setting_mtx);
	int len = scnprintf(page, PAGE_SIZE, "name\t\t\tvalue\t\tmin\t\tmax\t\tmode\n");
	len += scnprintf(page + len, PAGE_SIZE - len, "----\t\t\t-----\t\t---\t\t---\t\t----\n");
	const ide_proc_setting* a = ide_generic_settings;
	const ide_proc_setting* b = drive->proc_settings;
	// Merges the generic and the subdriver table into one list by name. Each table must itself be
	// sorted in strcmp order for the output to be sorted; on equal names the generic entry comes
	// first.
	while ((a && a->name) || (b && b->name)) {
		const ide_proc_setting* s;
		if (a && a->name && b && b->name)
			s = strcmp(b->name, a->name) < 0 ? b++ : a++;
		else if (a && a->name)
			s = a++;
		else
			s = b++;
		int mul = s->mulf ? s->mulf(drive) : 1;
		int div = s->divf ? s->divf(drive) : 1;
		len += scnprintf(page + len, PAGE_SIZE - len, "%-24s", s->name);
		int v = setting_value(drive, s);
		// A negative result from the getter prints the same as having no getter.
		if (s->ops->get && v >= 0)
			len += scnprintf(page + len, PAGE_SIZE - len, "%-16d", v * mul / div);
		else
			len += scnprintf(page + len, PAGE_SIZE - len, "%-16s", "write-only");
		// The minimum is rounded up and the maximum down, so the printed limits stay inside the
		// real ones. With mul 1, div 2 and a range of 3 to 7, this prints 2 and 3, which
		// write_settings turns back into 4 and 6.
		len += scnprintf(page + len, PAGE_SIZE - len, "%-16d%-16d", (s->min * mul + div - 1) / div,
			s->max * mul / div);
		if (s->ops->get)
			len += scnprintf(page + len, PAGE_SIZE - len, "r");
		if (s->ops->set)
			len += scnprintf(page + len, PAGE_SIZE - len, "w");
		len += scnprintf(page + len, PAGE_SIZE - len, "\n");
	}
	return proc_ide_page_result(page, start, off, count, eof, len);
}

// Takes "name:value" items separated by whitespace, in the units that proc_settings prints.
int write_settings(file*, user_ptr<const char> ubuf, unsigned long count, void* data)
{
	auto* drive = static_cast<ide_drive*>(data);
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	warn_obsolete();
	if (count >= PAGE_SIZE)
		return -EINVAL;
	int err = 0;
	char* buf = copy_text(ubuf, count, &err);
	if (!buf)
		return err;
	char* start = buf;
	while (*start && isspace(*start))
		start++;
	long skipped = start - buf;
	// Validate everything first, then apply: a bad item anywhere refuses
	// the whole text.
	for (int pass = 0; pass < 2; pass++) {
		char* s = start;
		while (*s) {
			char* colon = strchr(s, ':');
			// A name of at most 30 characters fits name[32] with its terminator. A missing colon,
			// or nothing after it, is an error.
			if (!colon || colon - s > 30 || !colon[1])
				goto parse_error;
			char name[32];
			memcpy(name, s, static_cast<size_t>(colon - s));
			name[colon - s] = 0;
			char* end;
			long val = simple_strtol(colon + 1, &end, 10);
			// The number needs at least one digit and must be followed by whitespace or the end of
			// the text, so "x:12k" is refused.
			if (end == colon + 1 || (*end && !isspace(*end)))
				goto parse_error;
			while (*end && isspace(*end))
				end++;
			s = end;
			// Generic settings are searched first, so a subdriver setting of the same name cannot
			// be reached from here.
			const ide_proc_setting* st = find_setting(ide_generic_settings, name);
			if (!st)
				st = find_setting(drive->proc_settings, name);
			if (!st)
				goto parse_error;
			if (pass == 1) {
				mutex_guard g(&ide_setting_mtx);
				int mul = st->mulf ? st->mulf(drive) : 1;
				int div = st->divf ? st->divf(drive) : 1;
				// Reverses the scaling done on reading: with mul 1 and div 2, a written 2 becomes
				// 4.
				int v = static_cast<int>(val) * div / mul;
				// A setting that cannot be written is passed over without an error, and the items
				// after it are still applied.
				if (!capable(CAP_SYS_ADMIN) || !st->ops->set)
					continue;
				if ((st->ops->flags & DS_SYNC) && (v < st->min || v > st->max))
					continue;
				(void)ide_devset_execute(drive, st->ops, v);
			}
		}
	}
	free_text(buf);
	return static_cast<int>(count - skipped);
parse_error:
	free_text(buf);
	printk("proc_ide_write_settings(): parse error\n");
	return -EINVAL;
}

const ide_proc_entry drive_entries[] = {
	{ "driver", 0644, proc_driver, write_driver },
	{ "identify", 0400, proc_identify, nullptr },
	{ "media", 0444, proc_media, nullptr },
	{ "model", 0444, proc_dmodel, nullptr },
	{ "settings", 0600, proc_settings, write_settings },
	{ nullptr, 0, nullptr, nullptr },
};

} // namespace

// Common tail of the read callbacks: turns len bytes in page into the window the reader asked for.
// With len 100, off 80 and count 50 it sets *eof, points *start at byte 80 and returns 20. With
// off 0 and count 50, *eof is left alone and 50 is returned. An offset past the end gives 0.
int proc_ide_page_result(char* page, char** start, long off, int count, int* eof, int len)
{
	if (len <= off + count)
		*eof = 1;
	*start = page + off;
	len -= static_cast<int>(off);
	if (len > count)
		len = count;
	if (len < 0)
		len = 0;
	return len;
}

int proc_ide_read_geometry(char* page, char** start, long off, int count, int* eof, void* data)
{
	auto* drive = static_cast<ide_drive*>(data);
	int len = scnprintf(page, PAGE_SIZE, "physical     %d/%d/%d\n", drive->cylinders, drive->heads,
		drive->sectors);
	len += scnprintf(page + len, PAGE_SIZE - len, "logical      %d/%d/%d\n", drive->bios_cyl, drive->bios_head,
		drive->bios_sect);
	return proc_ide_page_result(page, start, off, count, eof, len);
}

int proc_ide_read_capacity(char* page, char** start, long off, int count, int* eof, void*)
{
	// A fixed number, the same for every drive; the data argument is not used.
	int len = scnprintf(page, PAGE_SIZE, "%llu\n", 2147483647ull);
	return proc_ide_page_result(page, start, off, count, eof, len);
}

void proc_ide_create()
{
	proc_ide_root = proc_mkdir("ide", nullptr);
	if (!proc_ide_root)
		return;
	if (proc_dir_entry* e = create_proc_entry("drivers", 0444 | S_IFREG, proc_ide_root))
		e->read_callback = proc_drivers;
}

void proc_ide_destroy()
{
	// The file goes before the directory that holds it.
	remove_proc_entry("drivers", proc_ide_root);
	remove_proc_entry("ide", nullptr);
	proc_ide_root = nullptr;
}

// Calling it again for a port that already has a directory is harmless. If proc_mkdir fails,
// proc_dir stays null, no files are made and a later call can try again.
void ide_proc_register_port(ide_port* port)
{
	if (port->proc_dir || !proc_ide_root)
		return;
	port->proc_dir = proc_mkdir(port->name, proc_ide_root);
	add_entries(port->proc_dir, port_entries, port);
}

// Drives must be unregistered first: their directories sit inside this one, and
// ide_proc_unregister_device passes port->proc_dir when it removes them.
void ide_proc_unregister_port(ide_port* port)
{
	if (!port->proc_dir)
		return;
	remove_entries(port->proc_dir, port_entries);
	remove_proc_entry(port->name, proc_ide_root);
	port->proc_dir = nullptr;
}

void ide_proc_register_drive(ide_drive* drive)
{
	ide_port* port = drive->port;
	// The port has to be registered before its drives. Absent drives and those already registered
	// are skipped, so ide_proc_port_register_devices can be run again after a probe.
	if (!drive_flag(drive, IDE_DFLAG_PRESENT) || drive->proc_dir || !port->proc_dir)
		return;
	drive->proc_dir = proc_mkdir(drive->name, port->proc_dir);
	add_entries(drive->proc_dir, drive_entries, drive);
	// Entries of a subdriver bound before the directory existed.
	if (drive->dev.drv) {
		ide_subdriver* sd = to_ide_subdriver(drive->dev.drv);
		if (sd->proc_entries)
			add_entries(drive->proc_dir, sd->proc_entries(drive), drive);
	}
	char target[16];
	// Relative link target, with two drive letters to a port: for "hdc", ('c' - 'a') / 2 is 1,
	// giving "ide1/hdc". It resolves only if the port's own name follows the same numbering.
	scnprintf(target, sizeof(target), "ide%d/%s", (drive->name[2] - 'a') / 2, drive->name);
	if (proc_symlink(drive->name, proc_ide_root, target))
		drive->link_created = true;
}

void ide_proc_port_register_devices(ide_port* port)
{
	for (ide_drive& d : port->drives)
		ide_proc_register_drive(&d);
}

void ide_proc_unregister_device(ide_drive* drive)
{
	if (drive->proc_dir) {
		// A bound subdriver's files share this directory, so they are removed along with the
		// standard ones before the directory itself.
		if (drive->dev.drv) {
			ide_subdriver* sd = to_ide_subdriver(drive->dev.drv);
			if (sd->proc_entries)
				remove_entries(drive->proc_dir, sd->proc_entries(drive));
		}
		remove_entries(drive->proc_dir, drive_entries);
		remove_proc_entry(drive->name, drive->port->proc_dir);
		drive->proc_dir = nullptr;
	}
	// The link lives in the root directory, not the drive's, so it is tracked by its own flag and
	// removed even when proc_dir is null.
	if (drive->link_created) {
		remove_proc_entry(drive->name, proc_ide_root);
		drive->link_created = false;
	}
}

int ide_proc_register_driver(ide_drive* drive, ide_subdriver* drv)
{
	{
		mutex_guard g(&ide_setting_mtx);
		// Recorded even when the drive has no directory yet. The subdriver's files are then added
		// later by ide_proc_register_drive.
		drive->proc_settings = drv->proc_devsets ? drv->proc_devsets(drive) : nullptr;
	}
	if (drive->proc_dir && drv->proc_entries)
		add_entries(drive->proc_dir, drv->proc_entries(drive), drive);
	return 0;
}

void ide_proc_unregister_driver(ide_drive* drive, ide_subdriver* drv)
{
	if (drive->proc_dir && drv->proc_entries)
		remove_entries(drive->proc_dir, drv->proc_entries(drive));
	// Taking the mutex waits for a settings listing in progress, which may still be walking the
	// subdriver's table.
	mutex_guard g(&ide_setting_mtx);
	drive->proc_settings = nullptr;
}
