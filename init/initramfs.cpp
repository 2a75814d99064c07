// The initial RAM filesystem unpacker: a state machine over newc cpio
// data, fed either directly from an uncompressed archive or window by
// window from the gzip inflater, creating entries through the sink table.
#include <asm/mm_init.h>
#include <zuvex/init.h>
#include <zuvex/inflate.h>
#include <zuvex/initramfs.h>
#include <zuvex/kernel.h>
#include <zuvex/list.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>

bool initramfs_retain_initrd;
// The file system calls on the init thread's root, once the VFS offers them.

namespace {

constexpr unsigned HEADER_SIZE = 110;

// The padded name size: header plus name end on a multiple of 4.
constexpr unsigned name_padded(unsigned n) { return ((n + 1) & ~3u) + 2; }
static_assert((HEADER_SIZE + name_padded(1)) % 4 == 0 && (HEADER_SIZE + name_padded(4)) % 4 == 0);
constexpr unsigned NAME_BUF_SIZE = name_padded(PATH_MAX);              // 4098
constexpr unsigned SYMLINK_BUF_SIZE = PATH_MAX + NAME_BUF_SIZE + 1;    // 8195

enum cpio_state : int { Start, Collect, GotHeader, SkipIt, GotName, CopyFile, GotSymlink, Reset };

struct link_entry {
	link_entry* next;
	unsigned ino, minor, major, mode;
	char name[NAME_BUF_SIZE];
};
constexpr unsigned LINK_BUCKETS = 32;

struct dir_entry {
	list_head list;
	char* name;
	u32 mtime;
};

// One unpack at a time: the state lives here.
struct unpacker {
	cpio_state state, next_state;
	const char* victim;         // input cursor
	unsigned long count;        // input bytes left
	u64 archive_offset, next_header_offset;
	const char* message;

	// Parsed header fields.
	unsigned ino, mode, uid, gid, nlink, major, minor, rdev_major, rdev_minor, name_len;
	u32 mtime;
	unsigned long body_len;

	// Fields spanning input chunks are collected here.
	char* collect;
	unsigned long remains;
	const char* collected;

	int wfd;
	char* vcollected;

	char *header_buf, *name_buf, *symlink_buf;
	u8* window;
	link_entry* links[LINK_BUCKETS];
	list_head dirs;
};

unpacker up;

const initramfs_sink* sink;

void __init error(const char* msg)
{
	if (!up.message)
		up.message = msg;
}

void __init eat(unsigned long n)
{
	up.victim += n;
	up.archive_offset += n;
	up.count -= n;
}

void __init read_into(char* buf, unsigned size, cpio_state next)
{
	if (up.count >= size) {
		up.collected = up.victim;
		eat(size);
		up.state = next;
	} else {
		up.collect = buf;
		up.collected = buf;
		up.remains = size;
		up.next_state = next;
		up.state = Collect;
	}
}

void __init parse_header(const char* s)
{
	unsigned long v[12];
	char buf[9];
	buf[8] = '\0';
	s += 6;
	for (auto& field : v) {
		memcpy(buf, s, 8);
		field = simple_strtoul(buf, nullptr, 16);
		s += 8;
	}
	up.ino = v[0];
	up.mode = v[1];
	up.uid = v[2];
	up.gid = v[3];
	up.nlink = v[4];
	up.mtime = v[5];
	up.body_len = v[6];
	up.major = v[7];
	up.minor = v[8];
	up.rdev_major = v[9];
	up.rdev_minor = v[10];
	up.name_len = v[11];
}

unsigned __init rdev() { return (up.rdev_minor & 0xff) | (up.rdev_major << 8) | ((up.rdev_minor & ~0xffu) << 12); }

// A directory removed to make way for another type must not have its
// recorded time set on whatever takes its name.
void __init dir_forget(const char* name)
{
	list_head* next;
	for (list_head* p = up.dirs.next; p != &up.dirs; p = next) {
		next = p->next;
		dir_entry* d = list_entry(p, &dir_entry::list);
		if (!strcmp(d->name, name)) {
			list_del(&d->list);
			kfree(d->name);
			kfree(d);
		}
	}
}

// An existing entry of another type is removed first.
void __init clean_path(const char* path, unsigned mode)
{
	unsigned old;
	if (sink->lstat_mode(path, &old) == 0 && ((old ^ mode) & S_IFMT)) {
		if ((old & S_IFMT) == S_IFDIR) {
			if (sink->rmdir(path) == 0)
				dir_forget(path);
		} else
			(void)sink->unlink(path);
	}
}

// Hard links: entries with the same inode and device become links to the
// first name seen.
void __init free_links()
{
	for (auto& head : up.links) {
		while (link_entry* p = head) {
			head = p->next;
			kfree(p);
		}
	}
}

const char* __init find_link(const char* name)
{
	unsigned h = up.ino + up.minor + 8 * up.major;
	link_entry** p = &up.links[(h + (h >> 5)) & (LINK_BUCKETS - 1)];
	for (; *p; p = &(*p)->next) {
		link_entry* e = *p;
		if (e->ino == up.ino && e->minor == up.minor && e->major == up.major &&
		    !((e->mode ^ up.mode) & S_IFMT))
			return e->name;
	}
	auto* e = kmalloc_obj<link_entry>(GFP_KERNEL);
	if (!e)
		panic("can't allocate link hash entry");
	e->ino = up.ino;
	e->minor = up.minor;
	e->major = up.major;
	e->mode = up.mode;
	e->next = nullptr;
	strlcpy(e->name, name, sizeof(e->name));
	*p = e;
	return nullptr;
}

// 1: linked to an earlier name; 0: nothing done; -1: the link failed.
int __init maybe_link(const char* name)
{
	if (up.nlink < 2)
		return 0;
	const char* old = find_link(name);
	if (!old)
		return 0;
	// Whatever has the name already (an earlier archive's copy) goes.
	clean_path(name, 0);
	return sink->link(old, name) < 0 ? -1 : 1;
}

void __init dir_add(const char* name, u32 mtime)
{
	auto* d = kmalloc_obj<dir_entry>(GFP_KERNEL);
	char* copy = kstrdup(name, GFP_KERNEL);
	if (!d || !copy)
		panic("can't allocate dir_entry buffer");
	d->name = copy;
	d->mtime = mtime;
	list_add_tail(&d->list, &up.dirs);
}

void __init dir_utime()
{
	while (!list_empty(&up.dirs)) {
		dir_entry* d = list_entry(up.dirs.next, &dir_entry::list);
		list_del(&d->list);
		(void)sink->utimes(d->name, d->mtime);
		kfree(d->name);
		kfree(d);
	}
}

int __init do_start()
{
	read_into(up.header_buf, HEADER_SIZE, GotHeader);
	return 0;
}

int __init do_collect()
{
	unsigned long n = up.remains < up.count ? up.remains : up.count;
	memcpy(up.collect, up.victim, n);
	eat(n);
	up.collect += n;
	if ((up.remains -= n) != 0)
		return 1;
	up.state = up.next_state;
	return 0;
}

int __init do_header()
{
	if (!memcmp(up.collected, "070707", 6)) {
		error("incorrect cpio method used: use -H newc option");
		return 1;
	}
	if (memcmp(up.collected, "070701", 6)) {
		error("no cpio magic");
		return 1;
	}
	parse_header(up.collected);
	up.next_header_offset = (up.archive_offset + name_padded(up.name_len) + up.body_len + 3) & ~3ull;
	up.state = SkipIt;
	if (up.name_len == 0 || up.name_len > PATH_MAX)
		return 0;
	if ((up.mode & S_IFMT) == S_IFLNK) {
		if (up.body_len > PATH_MAX)
			return 0;
		up.collect = up.symlink_buf;
		up.collected = up.symlink_buf;
		up.remains = name_padded(up.name_len) + up.body_len;
		up.next_state = GotSymlink;
		up.state = Collect;
		return 0;
	}
	if ((up.mode & S_IFMT) == S_IFREG || !up.body_len)
		read_into(up.name_buf, name_padded(up.name_len), GotName);
	return 0;
}

int __init do_skip()
{
	if (up.archive_offset + up.count < up.next_header_offset) {
		eat(up.count);
		return 1;
	}
	eat(static_cast<unsigned long>(up.next_header_offset - up.archive_offset));
	up.state = up.next_state;
	return 0;
}

int __init do_reset()
{
	while (up.count && *up.victim == '\0')
		eat(1);
	if (up.count && (up.archive_offset & 3))
		error("broken padding");
	return 1;
}

int __init do_name()
{
	up.state = SkipIt;
	up.next_state = Reset;
	const char* name = up.collected;
	// A name not ending in its NUL is as unusable as an overlong one.
	if (name[up.name_len - 1] != '\0')
		return 0;
	if (!strcmp(name, "TRAILER!!!")) {
		free_links();
		return 0;
	}
	clean_path(name, up.mode);
	switch (up.mode & S_IFMT) {
	case S_IFREG: {
		int ml = maybe_link(name);
		if (ml < 0)
			break;
		int flags = INITRAMFS_O_WRONLY | INITRAMFS_O_CREAT;
		if (ml != 1)
			flags |= INITRAMFS_O_TRUNC;
		up.wfd = sink->open(name, flags, up.mode);
		if (up.wfd < 0)
			break;
		(void)sink->fchown(up.wfd, up.uid, up.gid);
		(void)sink->fchmod(up.wfd, up.mode);
		// Size the file before its data arrives.  A hard link's
		// empty entry must not cut the data the other name has.
		if (up.body_len)
			(void)sink->ftruncate(up.wfd, up.body_len);
		up.vcollected = kstrdup(name, GFP_KERNEL);
		if (!up.vcollected)
			panic("can't allocate buffers");
		up.state = CopyFile;
		break;
	}
	case S_IFDIR:
		(void)sink->mkdir(name, up.mode);
		(void)sink->chown(name, up.uid, up.gid);
		(void)sink->chmod(name, up.mode);
		dir_add(name, up.mtime);
		break;
	case S_IFBLK:
	case S_IFCHR:
	case S_IFIFO:
	case S_IFSOCK:
		if (maybe_link(name) == 0) {
			(void)sink->mknod(name, up.mode, rdev());
			(void)sink->chown(name, up.uid, up.gid);
			(void)sink->chmod(name, up.mode);
			(void)sink->utimes(name, up.mtime);
		}
		break;
	default:
		break;
	}
	return 0;
}

int __init do_copy()
{
	if (up.count >= up.body_len) {
		(void)sink->write(up.wfd, up.victim, up.body_len);
		(void)sink->close(up.wfd);
		(void)sink->utimes(up.vcollected, up.mtime);
		kfree(up.vcollected);
		up.vcollected = nullptr;
		eat(up.body_len);
		up.state = SkipIt;
		return 0;
	}
	(void)sink->write(up.wfd, up.victim, up.count);
	up.body_len -= up.count;
	eat(up.count);
	return 1;
}

int __init do_symlink()
{
	char* buf = up.symlink_buf;
	unsigned target = name_padded(up.name_len);
	buf[target + up.body_len] = '\0';
	up.state = SkipIt;
	up.next_state = Reset;
	if (buf[up.name_len - 1] != '\0')
		return 0;
	// Whatever has the name goes: the link cannot replace it otherwise.
	clean_path(buf, 0);
	(void)sink->symlink(buf + target, buf);
	(void)sink->lchown(buf, up.uid, up.gid);
	(void)sink->utimes(buf, up.mtime);
	return 0;
}

// Indexed by cpio_state, in its order.
int (*const actions[])() = {
	do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};
static_assert(sizeof(actions) / sizeof(actions[0]) == Reset + 1);

// Runs the state machine on a chunk; returns the bytes consumed.
unsigned long __init write_buffer(const char* buf, unsigned long len)
{
	up.count = len;
	up.victim = buf;
	while (!actions[up.state]())
		;
	return len - up.count;
}

void __init flush_output(void*, const u8* window, size_t len)
{
	const char* buf = reinterpret_cast<const char*>(window);
	if (up.message)
		return;
	unsigned long written;
	while ((written = write_buffer(buf, len)) < len && !up.message) {
		char c = buf[written];
		if (c == '0') {
			buf += written;
			len -= written;
			up.state = Start;
		} else if (c == 0) {
			buf += written;
			len -= written;
			up.state = Reset;
		} else {
			error("junk in compressed archive");
		}
	}
}

void __init gunzip_error(void*, const char* msg) { error(msg); }

} // namespace

const initramfs_sink* initramfs_set_sink(const initramfs_sink* s)
{
	const initramfs_sink* old = sink;
	sink = s;
	return old;
}

const char* __init initramfs_unpack(const char* buf, unsigned long len)
{
	if (!sink)
		sink = &initramfs_syscall_sink;
	if (!sink)
		return "no filesystem to unpack into";
	up = unpacker{};
	up.header_buf = kmalloc_array<char>(HEADER_SIZE, GFP_KERNEL);
	up.name_buf = kmalloc_array<char>(NAME_BUF_SIZE, GFP_KERNEL);
	up.symlink_buf = kmalloc_array<char>(SYMLINK_BUF_SIZE, GFP_KERNEL);
	up.window = kmalloc_array<u8>(GUNZIP_WINDOW_SIZE, GFP_KERNEL);
	if (!up.header_buf || !up.name_buf || !up.symlink_buf || !up.window)
		panic("can't allocate buffers");
	INIT_LIST_HEAD(&up.dirs);
	up.state = Start;

	const gunzip_io io = { up.window, flush_output, gunzip_error, nullptr };
	bool plain = false;     // the last chunk was an uncompressed archive
	while (!up.message && len) {
		u64 saved_offset = up.archive_offset;
		if (*buf == '0' && !(up.archive_offset & 3)) {
			up.state = Start;
			unsigned long written = write_buffer(buf, len);
			buf += written;
			len -= written;
			plain = true;
			continue;
		}
		if (!*buf) {
			buf++;
			len--;
			up.archive_offset++;
			continue;
		}
		plain = false;
		up.archive_offset = 0;
		size_t used = initramfs_gunzip(reinterpret_cast<const u8*>(buf), len, &io);
		if (up.state != Reset)
			error("junk in gzipped archive");
		up.archive_offset = saved_offset + used;
		buf += used;
		len -= used;
	}
	// An uncompressed archive that ends inside an entry would otherwise
	// leave a partial tree without a word.
	if (plain && up.state != Reset)
		error("truncated archive");
	if (up.state == CopyFile) {
		(void)sink->close(up.wfd);
		kfree(up.vcollected);
	}
	free_links();
	dir_utime();
	kfree(up.header_buf);
	kfree(up.name_buf);
	kfree(up.symlink_buf);
	kfree(up.window);
	return up.message;
}

int __init initramfs_populate()
{
	if (const char* err = initramfs_unpack(reinterpret_cast<const char*>(initramfs_builtin), initramfs_builtin_size))
		panic("%s", err);
	if (initrd_start) {
		printk(KERN_INFO "Unpacking initramfs...");
		const char* err = initramfs_unpack(reinterpret_cast<const char*>(initrd_start),
			initrd_end - initrd_start);
		if (err)
			panic("%s", err);
		printk(" done\n");
		if (!initramfs_retain_initrd)
			initrd_memory_free(initrd_start, initrd_end);
		initrd_start = initrd_end = 0;
	}
	return 0;
}
rootfs_initcall(initramfs_populate);

static int __init retain_initrd_setup(char* str)
{
	if (*str)
		return 0;
	initramfs_retain_initrd = true;
	return 1;
}
__setup("retain_initrd", retain_initrd_setup);
