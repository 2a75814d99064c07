// The root filesystem when the RAM filesystem holds no early program: the
// root= device name, its node in the RAM filesystem, the filesystem types
// tried on it, and the move of that mount over "/".
#include <zuvex/async.h>
#include <zuvex/cdev.h>
#include <zuvex/device.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/panic.h>
#include <zuvex/printk.h>
#include <zuvex/root_dev.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>

u32 root_dev_number;
int real_root_dev;


namespace {

char root_name_saved[64];
const char* root_display_name;
unsigned root_mflags = MF_RDONLY | MF_SILENT;
char* root_fs_options;
char* root_fs_type_list;
unsigned long root_delay_seconds;
int root_wait_flag;
int initrd_node_wanted = 1;
int load_ramdisk_value;

constexpr unsigned long MOUNT_MOVE = 0x2000;

// The three bare flags take no value; with one they are not consumed.
int __init readonly_setup(char* s)
{
	if (*s)
		return 0;
	root_mflags |= MF_RDONLY;
	return 1;
}
__setup("ro", readonly_setup);

int __init readwrite_setup(char* s)
{
	if (*s)
		return 0;
	root_mflags &= ~MF_RDONLY;
	return 1;
}
__setup("rw", readwrite_setup);

int __init rootwait_setup(char* s)
{
	if (*s)
		return 0;
	root_wait_flag = 1;
	return 1;
}
__setup("rootwait", rootwait_setup);

int __init rootflags_setup(char* s)
{
	root_fs_options = s;
	return 1;
}
__setup("rootflags=", rootflags_setup);

int __init rootfstype_setup(char* s)
{
	root_fs_type_list = s;
	return 1;
}
__setup("rootfstype=", rootfstype_setup);

int __init root_setup(char* s)
{
	strlcpy(root_name_saved, s, sizeof(root_name_saved));
	return 1;
}
__setup("root=", root_setup);

int __init rootdelay_setup(char* s)
{
	root_delay_seconds = simple_strtoul(s, nullptr, 0);
	return 1;
}
__setup("rootdelay=", rootdelay_setup);

int __init load_ramdisk_setup(char* s)
{
	load_ramdisk_value = static_cast<int>(simple_strtol(s, nullptr, 0)) & 3;
	return 1;
}
__setup("load_ramdisk=", load_ramdisk_setup);

int __init noinitrd_setup(char*)
{
	initrd_node_wanted = 0;
	return 1;
}
__setup("noinitrd", noinitrd_setup);

void __init root_node_create(const char* name, u32 dev)
{
	(void)sys_unlink(user_ptr(name));
	(void)sys_mknod(user_ptr(name), S_IFBLK | 0600, new_encode_dev(dev));
}

} // namespace

u32 root_dev_from_name(const char* name)
{
	if (strncmp(name, "/dev/", 5) != 0) {
		unsigned major, minor;
		char extra;
		if (sscanf(name, "%u:%u%c", &major, &minor, &extra) == 2) {
			if (major >= (1u << 12) || minor >= (1u << MINORBITS))
				return 0;
			return MKDEV(major, minor);
		}
		char* end;
		unsigned long v = simple_strtoul(name, &end, 16);
		if (*end || end == name)
			return 0;
		// The old 16-bit encoding widened: the new 32-bit form.
		return new_decode_dev(static_cast<u32>(v));
	}
	name += 5;
	if (!strcmp(name, "nfs"))
		return MKDEV(0, 255);
	if (!strcmp(name, "ram"))
		return MKDEV(1, 0);
	char s[32];
	if (strlen(name) > 31)
		return 0;
	strcpy(s, name);
	for (char* p = s; *p; p++)
		if (*p == '/')
			*p = '!';
	if (u32 dev = blk_lookup_devt(s, 0))
		return dev;
	// A trailing partition number: not all digits, not starting with 0.
	char* p = s + strlen(s);
	while (p > s && p[-1] >= '0' && p[-1] <= '9')
		p--;
	if (p == s || !*p || *p == '0')
		return 0;
	int part = static_cast<int>(simple_strtoul(p, nullptr, 10));
	*p = '\0';
	if (u32 dev = blk_lookup_devt(s, part))
		return dev;
	// "diskNpM": the disk is named diskN.
	if (p >= s + 2 && p[-1] == 'p' && p[-2] >= '0' && p[-2] <= '9') {
		p[-1] = '\0';
		return blk_lookup_devt(s, part);
	}
	return 0;
}

int root_fs_try_types(const char* names, unsigned* flags, root_mount_fn try_mount, void* ctx, const char** mounted)
{
	// An access refusal of a read-write mount (a write-protected device)
	// starts the walk again read-only; a refusal of the read-only mount
	// too is final, so it cannot go round for ever.
	for (;;) {
		bool retry = false;
		for (const char* p = names; *p; p += strlen(p) + 1) {
			int err = try_mount(p, *flags, ctx);
			if (!err) {
				*mounted = p;
				return 0;
			}
			if (err == -EACCES && !(*flags & MF_RDONLY)) {
				*flags |= MF_RDONLY;
				retry = true;
				break;
			}
			if (err != -EINVAL)
				return err;
		}
		if (!retry)
			return -EINVAL;
	}
}

namespace {

struct root_mount_try {
	const char* devpath;
};

int root_mount_on_root(const char* type, unsigned flags, void* ctx)
{
	auto* t = static_cast<root_mount_try*>(ctx);
	return static_cast<int>(sys_mount(user_ptr(t->devpath), user_ptr("/root"), user_ptr(type), flags, user_ptr(root_fs_options)));
}

} // namespace

// Tries the filesystem types on the device, mounting on /root; panics
// when none mounts.
void __init root_fs_mount_block(const char* devpath, unsigned flags)
{
	char* page = kmalloc_array<char>(PAGE_CACHE_SIZE, GFP_KERNEL);
	if (!page)
		panic("VFS: Unable to mount root fs");
	// The names, NUL-separated, an empty name at the end.
	char* out = page;
	if (root_fs_type_list) {
		for (const char* s = root_fs_type_list; *s;) {
			const char* comma = strchr(s, ',');
			size_t n = comma ? static_cast<size_t>(comma - s) : strlen(s);
			memcpy(out, s, n);
			out[n] = '\0';
			out += n + 1;
			s += n;
			if (*s)
				s++;
		}
	} else {
		char* list = kmalloc_array<char>(PAGE_CACHE_SIZE, GFP_KERNEL);
		if (list) {
			filesystem_list_text(list);
			for (char* line = list; *line;) {
				char* nl = strchr(line, '\n');
				size_t len = nl ? static_cast<size_t>(nl - line) : strlen(line);
				// Lines of types that need a device begin with the tab.
				if (line[0] == '\t' && len > 1) {
					memcpy(out, line + 1, len - 1);
					out[len - 1] = '\0';
					out += len;
				}
				line += len;
				if (*line)
					line++;
			}
			kfree(list);
		}
	}
	*out = '\0';

	char b[BDEVNAME_SIZE];
	root_mount_try ctx = { devpath };
	const char* mounted = nullptr;
	int err = root_fs_try_types(page, &flags, root_mount_on_root, &ctx, &mounted);
	if (!err) {
		(void)sys_chdir(user_ptr("/root"));
		superblock* sb = current_fs()->pwd.mnt->mnt_sb;
		root_dev_number = sb->s_dev;
		printk("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", mounted,
			(sb->s_flags & MF_RDONLY) ? " readonly" : "", MAJOR(sb->s_dev), MINOR(sb->s_dev));
		kfree(page);
		return;
	}
	if (err != -EINVAL) {
		__bdevname(root_dev_number, b);
		printk("VFS: Cannot open root device \"%s\" or %s\n", root_display_name, b);
		printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
		disk_print_all_partitions();
		panic("VFS: Unable to mount root fs on %s", b);
	}
	printk("List of all partitions:\n");
	disk_print_all_partitions();
	printk("No filesystem could mount root, tried: ");
	for (char* p = page; *p; p += strlen(p) + 1)
		printk(" %s", p);
	printk("\n");
	__bdevname(root_dev_number, b);
	panic("VFS: Unable to mount root fs on %s", b);
}

void __init root_fs_prepare_mount()
{
	if (root_delay_seconds) {
		printk(KERN_INFO "Waiting %dsec before mounting root device...\n", static_cast<int>(root_delay_seconds));
		msleep(static_cast<unsigned>(root_delay_seconds) * 1000);
	}
	device_probe_wait_idle();
	bool direct = false;
	if (root_name_saved[0]) {
		root_display_name = root_name_saved;
		if (!strncmp(root_name_saved, "mtd", 3) || !strncmp(root_name_saved, "ubi", 3)) {
			root_fs_mount_block(root_name_saved, root_mflags);
			direct = true;
		} else {
			root_dev_number = root_dev_from_name(root_name_saved);
			if (!strncmp(root_display_name, "/dev/", 5))
				root_display_name += 5;
		}
	}
	if (!direct) {
		// No RAM-disk loader exists: only a leftover image is removed.
		if (initrd_node_wanted)
			root_node_create("/dev/ram", MKDEV(1, 0));
		(void)sys_unlink(user_ptr("/initrd.image"));
		if (!root_dev_number && root_wait_flag) {
			printk(KERN_INFO "Waiting for root device %s...\n", root_name_saved);
			for (;;) {
				if (!driver_probe_busy() && (root_dev_number = root_dev_from_name(root_name_saved)))
					break;
				msleep(100);
			}
			async_synchronize_full();
		}
		root_node_create("/dev/root", root_dev_number);
		root_fs_mount_block("/dev/root", root_mflags);
	}
	(void)sys_mount(user_ptr("."), user_ptr("/"), nullptr, MOUNT_MOVE, nullptr);
	(void)sys_chroot(user_ptr("."));
}
