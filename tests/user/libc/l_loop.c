/* Loop devices and block ioctls from a program: an XOR round trip whose key
 * a non-root caller does not see, capacities from offsets and size limits
 * (an offset beyond the file refused), unbinding while held open, auto-clear
 * at the last close, LOOP_CHANGE_FD, exclusive opens, BLKPG add/delete with
 * an overlapping add refused, administrator-only ioctls refused to a
 * non-root caller, /sys/block/loopN/stat counting reads exactly, and, when
 * booted with max_loop=4, no device behind minor 5 (loop9 appears on demand
 * otherwise), mappings of the device: faults read as the area's access
 * advice says, shared stores reach the backing file, and the device's
 * debugfs "bdi" statistics.  The records and request numbers are written out here: the
 * program uses no kernel headers. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"
#define ERRNO_OF(call) ((call) < 0 ? errno : 0)

struct loop_info64 {
	uint64_t lo_device, lo_inode, lo_rdevice, lo_offset, lo_sizelimit;
	uint32_t lo_number, lo_encrypt_type, lo_encrypt_key_size, lo_flags;
	uint8_t lo_file_name[64], lo_crypt_name[64], lo_encrypt_key[32];
	uint64_t lo_init[2];
};
_Static_assert(sizeof(struct loop_info64) == 232, "loop_info64");
struct blkpg_partition {
	long long start, length;
	int pno;
	char devname[64], volname[64];
} __attribute__((packed));
_Static_assert(sizeof(struct blkpg_partition) == 148, "blkpg_partition");
struct blkpg_ioctl_arg {
	int op, flags, datalen;
	void* data;
};

enum { LOOP_SET_FD = 0x4C00, LOOP_CLR_FD = 0x4C01, LOOP_SET_STATUS64 = 0x4C04, LOOP_GET_STATUS64 = 0x4C05,
	LOOP_CHANGE_FD = 0x4C06, LO_FLAGS_READ_ONLY = 1, LO_FLAGS_AUTOCLEAR = 4, LO_CRYPT_XOR = 1 };
#ifndef BLKROSET
#define BLKROSET 0x125D
#endif
#ifndef BLKRRPART
#define BLKRRPART 0x125F
#endif
#ifndef BLKGETSIZE
#define BLKGETSIZE 0x1260
#endif
#ifndef BLKFLSBUF
#define BLKFLSBUF 0x1261
#endif
#ifndef BLKRASET
#define BLKRASET 0x1262
#endif
#ifndef BLKPG
#define BLKPG 0x1269
#endif
#ifndef FIGETBSZ
#define FIGETBSZ 2
#endif
#ifndef BLKBSZGET
#define BLKBSZGET 0x80041270u
#endif
#ifndef BLKGETSIZE64
#define BLKGETSIZE64 0x80041272u
#endif

static int minors_per_device = 1;

static const char* loop_node(int n)
{
	static char buf[8][32];
	static int k;
	char* b = buf[k++ & 7];
	snprintf(b, 32, "/dev/tloop%d", n);
	unlink(b);
	mknod(b, S_IFBLK | 0666, makedev(7, n * minors_per_device));
	return b;
}

static void make_file(const char* path, size_t size, unsigned char seed)
{
	int fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
	unsigned char buf[4096];
	for (size_t off = 0; off < size; off += sizeof(buf)) {
		for (size_t i = 0; i < sizeof(buf); i++)
			buf[i] = (unsigned char)((off + i) * 7 + seed);
		if (write(fd, buf, sizeof(buf)) != sizeof(buf))
			abort();
	}
	close(fd);
}

static int bind(const char* dev, const char* file, int file_flags)
{
	int d = open(dev, O_RDWR);
	int f = open(file, file_flags);
	int r = ioctl(d, LOOP_SET_FD, f);
	int e = errno;
	close(f);
	if (r < 0) {
		close(d);
		errno = e;
		return -1;
	}
	return d;
}

static long long get_size(int fd)
{
	unsigned long sectors = 0;
	if (ioctl(fd, BLKGETSIZE, &sectors) < 0)
		return -errno;
	return (long long)sectors;
}

/* A set-status whose new transfer refused to start (XOR with no key)
 * had already released the old one and left the device without any: the
 * next read oopsed in the worker.  Now the call fails, the device stays
 * bound, and its I/O fails until a status is set that works. */
static void test_refused_status_left_no_transfer(int d)
{
	check_case = "refused_status_left_no_transfer";
	struct loop_info64 li;
	memset(&li, 0, sizeof(li));
	li.lo_encrypt_type = LO_CRYPT_XOR;
	li.lo_encrypt_key_size = 0;
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_SET_STATUS64, &li)), EINVAL);
	unsigned char b[512];
	CHECK_EQ(ioctl(d, BLKFLSBUF, 0), 0);
	CHECK_EQ(ERRNO_OF(pread(d, b, sizeof(b), 0)), EIO);
	memset(&li, 0, sizeof(li));
	CHECK_EQ(ioctl(d, LOOP_GET_STATUS64, &li), 0);
	CHECK_EQ(li.lo_encrypt_type, 0);
	/* A type that is not registered is refused before anything changes. */
	li.lo_encrypt_type = 7;
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_SET_STATUS64, &li)), EINVAL);
	li.lo_encrypt_type = 20;
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_SET_STATUS64, &li)), EINVAL);
	/* The key set again, the data reads back as it was written. */
	memset(&li, 0, sizeof(li));
	li.lo_encrypt_type = LO_CRYPT_XOR;
	li.lo_encrypt_key_size = 3;
	memcpy(li.lo_encrypt_key, "abc", 3);
	CHECK_EQ(ioctl(d, LOOP_SET_STATUS64, &li), 0);
	CHECK_EQ(ioctl(d, BLKFLSBUF, 0), 0);
	CHECK_EQ(pread(d, b, sizeof(b), 0), sizeof(b));
	int bad = 0;
	for (int i = 0; i < 512; i++)
		bad += b[i] != (unsigned char)(i * 13 + 5);
	CHECK_EQ(bad, 0);
}

static void test_xor_round_trip_and_hidden_key(void)
{
	check_case = "xor";
	make_file("/tmp/lx", 65536, 1);
	const char* dev = loop_node(0);
	int d = bind(dev, "/tmp/lx", O_RDWR);
	CHECK(d >= 0);
	struct loop_info64 li;
	memset(&li, 0, sizeof(li));
	li.lo_encrypt_type = LO_CRYPT_XOR;
	li.lo_encrypt_key_size = 3;
	memcpy(li.lo_encrypt_key, "abc", 3);
	strcpy((char*)li.lo_file_name, "/tmp/lx");
	CHECK_EQ(ioctl(d, LOOP_SET_STATUS64, &li), 0);
	unsigned char plain[1024], back[1024], raw[1024];
	for (int i = 0; i < 1024; i++)
		plain[i] = (unsigned char)(i * 13 + 5);
	CHECK_EQ(pwrite(d, plain, sizeof(plain), 0), sizeof(plain));
	CHECK_EQ(fsync(d), 0);
	int f = open("/tmp/lx", O_RDONLY);
	CHECK_EQ(pread(f, raw, sizeof(raw), 0), sizeof(raw));
	close(f);
	const char key[] = "abc";
	int bad = 0;
	for (int i = 0; i < 1024; i++)
		bad += raw[i] != (unsigned char)(plain[i] ^ key[(i & 511) % 3]);
	CHECK_EQ(bad, 0);
	/* Bytes 510, 511, 512 use key[0], key[1] and key[0] again. */
	CHECK_EQ(raw[510], plain[510] ^ 'a');
	CHECK_EQ(raw[511], plain[511] ^ 'b');
	CHECK_EQ(raw[512], plain[512] ^ 'a');
	CHECK_EQ(ioctl(d, BLKFLSBUF, 0), 0);
	CHECK_EQ(pread(d, back, sizeof(back), 0), sizeof(back));
	CHECK(memcmp(back, plain, sizeof(plain)) == 0);
	/* The administrator sees the key. */
	memset(&li, 0, sizeof(li));
	CHECK_EQ(ioctl(d, LOOP_GET_STATUS64, &li), 0);
	CHECK_EQ(li.lo_encrypt_key_size, 3);
	CHECK(memcmp(li.lo_encrypt_key, "abc", 3) == 0);
	CHECK_EQ(li.lo_encrypt_type, LO_CRYPT_XOR);
	CHECK(strcmp((char*)li.lo_file_name, "/tmp/lx") == 0);
	/* Another user does not, and may not change the owner's status nor
	 * use the administrator's requests. */
	pid_t c = fork();
	if (c == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(10);
		int r = open(dev, O_RDONLY);
		if (r < 0)
			_exit(11);
		struct loop_info64 u;
		memset(&u, 0xEE, sizeof(u));
		if (ioctl(r, LOOP_GET_STATUS64, &u) < 0)
			_exit(12);
		if (u.lo_encrypt_key_size != 0 || u.lo_encrypt_type != LO_CRYPT_XOR)
			_exit(13);
		for (int i = 0; i < 32; i++)
			if (u.lo_encrypt_key[i])
				_exit(14);
		if (ioctl(r, LOOP_SET_STATUS64, &u) != -1 || errno != EPERM)
			_exit(15);
		if (ioctl(r, BLKFLSBUF, 0) != -1 || errno != EACCES)
			_exit(16);
		int one = 1;
		if (ioctl(r, BLKROSET, &one) != -1 || errno != EACCES)
			_exit(17);
		if (ioctl(r, BLKRASET, 8) != -1 || errno != EACCES)
			_exit(18);
		_exit(0);
	}
	int st;
	waitpid(c, &st, 0);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);
	test_refused_status_left_no_transfer(d);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_GET_STATUS64, &li)), ENXIO);
	close(d);
}

static void test_sizes_offsets_and_limits(void)
{
	check_case = "sizes";
	make_file("/tmp/lm", 1 << 20, 2);
	const char* dev = loop_node(1);
	int d = bind(dev, "/tmp/lm", O_RDWR);
	CHECK(d >= 0);
	CHECK_EQ(get_size(d), 2048);
	struct loop_info64 li;
	memset(&li, 0, sizeof(li));
	li.lo_offset = 1024;
	CHECK_EQ(ioctl(d, LOOP_SET_STATUS64, &li), 0);
	CHECK_EQ(get_size(d), 2046);
	li.lo_sizelimit = 4096;
	CHECK_EQ(ioctl(d, LOOP_SET_STATUS64, &li), 0);
	CHECK_EQ(get_size(d), 8);
	unsigned long long bytes = 0;
	CHECK_EQ(ioctl(d, BLKGETSIZE64, &bytes), 0);
	CHECK_EQ(bytes, 4096);
	/* The data starts at the offset in the file. */
	unsigned char a, b;
	CHECK_EQ(pread(d, &a, 1, 5), 1);
	int f = open("/tmp/lm", O_RDONLY);
	CHECK_EQ(pread(f, &b, 1, 1024 + 5), 1);
	close(f);
	CHECK_EQ(a, b);
	/* An offset beyond the end of the file gives no huge capacity. */
	li.lo_sizelimit = 0;
	li.lo_offset = 2 << 20;
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_SET_STATUS64, &li)), EINVAL);
	CHECK_EQ(get_size(d), 8);
	/* Unbinding while another opener holds the device fails. */
	int d2 = open(dev, O_RDONLY);
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_CLR_FD, 0)), EBUSY);
	close(d2);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
	/* Binding the device to its own node is refused; so is a chain
	 * through an unbound loop device. */
	d = open(dev, O_RDWR);
	int self = open(dev, O_RDWR);
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_SET_FD, self)), EBUSY);
	const char* other = loop_node(2);
	int o = open(other, O_RDWR);
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_SET_FD, o)), EINVAL);
	close(o);
	/* The device reads its backing file through splice: a regular file
	 * whose operations cannot splice-read (a /proc file) is refused. */
	int pf = open("/proc/version", O_RDONLY);
	CHECK(pf >= 0);
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_SET_FD, pf)), EINVAL);
	close(pf);
	close(self);
	close(d);
}

static void test_read_only_auto_clear_and_change_fd(void)
{
	check_case = "autoclear";
	make_file("/tmp/la", 65536, 3);
	make_file("/tmp/lb", 65536, 4);
	make_file("/tmp/lc", 32768, 5);
	const char* dev = loop_node(3);
	int d = bind(dev, "/tmp/la", O_RDONLY);
	CHECK(d >= 0);
	struct loop_info64 li;
	memset(&li, 0, sizeof(li));
	CHECK_EQ(ioctl(d, LOOP_GET_STATUS64, &li), 0);
	CHECK(li.lo_flags & LO_FLAGS_READ_ONLY);
	/* A write into a read-only binding fails at the device. */
	char x[512] = "written";
	int w = open(dev, O_RDWR);
	CHECK(w >= 0);
	CHECK_EQ(pwrite(w, x, sizeof(x), 0), sizeof(x));
	CHECK_EQ(ERRNO_OF(fsync(w)), EIO);
	close(w);
	/* Change the backing file: same size only. */
	int c = open("/tmp/lc", O_RDONLY);
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_CHANGE_FD, c)), EINVAL);
	close(c);
	int nb = open("/tmp/lb", O_RDONLY);
	CHECK_EQ(ioctl(d, LOOP_CHANGE_FD, nb), 0);
	close(nb);
	CHECK_EQ(ioctl(d, BLKFLSBUF, 0), 0);
	unsigned char got, want;
	CHECK_EQ(pread(d, &got, 1, 100), 1);
	int f = open("/tmp/lb", O_RDONLY);
	CHECK_EQ(pread(f, &want, 1, 100), 1);
	close(f);
	CHECK_EQ(got, want);
	/* Auto-clear: unbound at the last close. */
	li.lo_flags = LO_FLAGS_AUTOCLEAR;
	CHECK_EQ(ioctl(d, LOOP_SET_STATUS64, &li), 0);
	close(d);
	d = open(dev, O_RDONLY);
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_GET_STATUS64, &li)), ENXIO);
	close(d);
	/* CHANGE_FD needs a read-only binding. */
	d = bind(dev, "/tmp/la", O_RDWR);
	nb = open("/tmp/lb", O_RDONLY);
	CHECK_EQ(ERRNO_OF(ioctl(d, LOOP_CHANGE_FD, nb)), EINVAL);
	close(nb);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
}

static void test_exclusive_open(void)
{
	check_case = "excl";
	make_file("/tmp/le", 65536, 6);
	const char* dev = loop_node(4);
	int d = bind(dev, "/tmp/le", O_RDWR);
	CHECK(d >= 0);
	int e1 = open(dev, O_RDONLY | O_EXCL);
	CHECK(e1 >= 0);
	CHECK_EQ(ERRNO_OF(open(dev, O_RDONLY | O_EXCL)), EBUSY);
	close(e1);
	/* The refused open left no count behind: the binding's own open is
	 * the only one, so unbinding works. */
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
}

static void test_blkpg_add_delete(void)
{
	check_case = "blkpg";
	if (minors_per_device == 1)
		return;
	make_file("/tmp/lp", 4 << 20, 7);
	const char* dev = loop_node(5);
	int d = bind(dev, "/tmp/lp", O_RDWR);
	CHECK(d >= 0);
	struct blkpg_partition p;
	memset(&p, 0, sizeof(p));
	struct blkpg_ioctl_arg a = { 1, 0, sizeof(p), &p };
	p.pno = 1;
	p.start = 1 << 20;
	p.length = 1 << 20;
	CHECK_EQ(ioctl(d, BLKPG, &a), 0);
	p.pno = 2;
	p.start = (1 << 20) + 512 * 100;
	CHECK_EQ(ERRNO_OF(ioctl(d, BLKPG, &a)), EBUSY);
	p.start = 2 << 20;
	CHECK_EQ(ioctl(d, BLKPG, &a), 0);
	char path[64];
	snprintf(path, sizeof(path), "/sys/block/loop5/loop5p2/start");
	FILE* s = fopen(path, "r");
	long start = -1;
	CHECK(s && fscanf(s, "%ld", &start) == 1);
	if (s)
		fclose(s);
	CHECK_EQ(start, 4096);
	a.op = 2;
	p.pno = 1;
	CHECK_EQ(ioctl(d, BLKPG, &a), 0);
	CHECK_EQ(ERRNO_OF(ioctl(d, BLKPG, &a)), ENXIO);
	CHECK(access("/sys/block/loop5/loop5p1", F_OK) != 0);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
}

static int read_stat(const char* disk, unsigned long* reads, unsigned long* sectors)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/block/%s/stat", disk);
	FILE* f = fopen(path, "r");
	if (!f)
		return -1;
	unsigned long merged;
	int n = fscanf(f, "%lu %lu %lu", reads, &merged, sectors);
	fclose(f);
	return n == 3 ? 0 : -1;
}

static void test_stat_counts_reads(void)
{
	check_case = "stat";
	make_file("/tmp/ls", 1 << 20, 8);
	const char* dev = loop_node(6);
	int d = bind(dev, "/tmp/ls", O_RDWR);
	CHECK(d >= 0);
	CHECK_EQ(ioctl(d, BLKRASET, 0), 0);
	CHECK_EQ(ioctl(d, BLKFLSBUF, 0), 0);
	unsigned long r0, s0, r1, s1;
	CHECK_EQ(read_stat("loop6", &r0, &s0), 0);
	char buf[8192];
	CHECK_EQ(pread(d, buf, sizeof(buf), 65536), sizeof(buf));
	CHECK_EQ(read_stat("loop6", &r1, &s1), 0);
	/* Two pages of 4096-byte blocks, read ahead together (the request is
	 * read as it stands: not sequential): one read of sixteen sectors. */
	CHECK_EQ(r1 - r0, 1);
	CHECK_EQ(s1 - s0, 16);
	/* Cached now: reading again costs nothing. */
	CHECK_EQ(pread(d, buf, sizeof(buf), 65536), sizeof(buf));
	CHECK_EQ(read_stat("loop6", &r0, &s0), 0);
	CHECK_EQ(r0, r1);
	/* BLKFLSBUF drops the clean cache: the next read is counted again. */
	CHECK_EQ(ioctl(d, BLKFLSBUF, 0), 0);
	CHECK_EQ(pread(d, buf, 4096, 65536), 4096);
	CHECK_EQ(read_stat("loop6", &r0, &s0), 0);
	CHECK_EQ(r0 - r1, 1);
	CHECK_EQ(s0 - s1, 8);
	int bsz = 0;
	CHECK_EQ(ioctl(d, BLKBSZGET, &bsz), 0);
	CHECK_EQ(bsz, 4096);
	/* FIGETBSZ answers for regular files only: on the device it reaches
	 * the loop driver, which knows no such command; the backing file gives
	 * its filesystem's block size. */
	bsz = -1;
	CHECK_EQ(ERRNO_OF(ioctl(d, FIGETBSZ, &bsz)), EINVAL);
	CHECK_EQ(bsz, -1);
	int backing = open("/tmp/ls", O_RDONLY);
	CHECK(backing >= 0);
	CHECK_EQ(ioctl(backing, FIGETBSZ, &bsz), 0);
	CHECK_EQ(bsz, 4096);
	close(backing);
	/* Seeks reach exactly the end of the device, never beyond it. */
	CHECK_EQ(lseek(d, 0, SEEK_END), 1 << 20);
	CHECK_EQ(lseek(d, 1 << 20, SEEK_SET), 1 << 20);
	CHECK_EQ(ERRNO_OF(lseek(d, (1 << 20) + 1, SEEK_SET)), EINVAL);
	CHECK_EQ(lseek(d, 0, SEEK_CUR), 1 << 20);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
}

/* Waits until every listed page of the mapping is cached and up to date.
 * A fault waits for its own page only: the rest of the window it started is
 * still being read by the loop device's thread when the fault returns, and
 * residency counts up-to-date pages, so the edges of a just-started window
 * can show absent for a moment.  The bound is generous and only keeps a
 * page that is never read from hanging the test. */
static void wait_up_to_date(const unsigned char* map, size_t len, const int* pages)
{
	unsigned char vec[64];
	for (int tries = 0; tries < 2000; tries++) {
		if (mincore((void*)map, len, vec) != 0)
			return;
		int missing = 0;
		for (int i = 0; pages[i] >= 0; i++)
			missing += !(vec[pages[i]] & 1);
		if (!missing)
			return;
		usleep(5000);
	}
}

/* Faults on a mapping of the device follow the area's access advice: no
 * advice reads a window around the faulting page, random advice reads the
 * page alone, and sequential advice grows the read path's window forward
 * from the first page, the next part read when the marked page is reached
 * (that hint was ignored: its faults read around like any other).  The
 * device could not be mapped at all before. */
static void test_mapping_advice_reads(void)
{
	check_case = "advice";
	enum { PAGES = 64, WINDOW = 32 };
	make_file("/tmp/lm", PAGES * 4096, 10);
	const char* dev = loop_node(7);
	int d = bind(dev, "/tmp/lm", O_RDWR);
	CHECK(d >= 0);
	/* The window in sectors, taken by descriptors opened afterwards. */
	CHECK_EQ(ioctl(d, BLKRASET, WINDOW * 8), 0);
	static const struct {
		const char* name;
		int advice;
		int touch[3];           /* pages touched in turn (-1: none) */
		int resident[4];        /* pages that must be cached after */
		int absent[4];          /* and pages that must not be */
	} cases[] = {
		{ "normal", MADV_NORMAL, { 40, -1 }, { 24, 40, 55, -1 }, { 23, 56, -1 } },
		{ "random", MADV_RANDOM, { 40, -1 }, { 40, -1 }, { 39, 41, -1 } },
		{ "sequential start", MADV_SEQUENTIAL, { 0, -1 }, { 0, 3, -1 }, { 4, 20, -1 } },
		/* Page 1 carries the mark: reaching it starts the read of the next
		 * eight pages without waiting; touching the last of them waits for
		 * that read, and finds it there (not marked itself, it starts no
		 * more). */
		{ "sequential mark", MADV_SEQUENTIAL, { 0, 1, 11 }, { 4, 11, -1 }, { 12, 20, -1 } },
	};
	for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		check_case = cases[c].name;
		CHECK_EQ(ioctl(d, BLKFLSBUF, 0), 0);
		int fd = open(dev, O_RDONLY);
		CHECK(fd >= 0);
		unsigned char* map = mmap(NULL, PAGES * 4096, PROT_READ, MAP_SHARED, fd, 0);
		CHECK(map != MAP_FAILED);
		if (map == MAP_FAILED) {
			close(fd);
			continue;
		}
		CHECK_EQ(madvise(map, PAGES * 4096, cases[c].advice), 0);
		unsigned char vec[PAGES];
		CHECK_EQ(mincore(map, PAGES * 4096, vec), 0);
		for (int i = 0; i < PAGES; i++)
			CHECK_EQ(vec[i] & 1, 0);
		for (int t = 0; t < 3 && cases[c].touch[t] >= 0; t++) {
			size_t off = (size_t)cases[c].touch[t] * 4096 + 5;
			CHECK_EQ(map[off], (unsigned char)(off * 7 + 10));
		}
		/* Once the window's read is over, its pages are all there and the
		 * pages beyond it were never asked for. */
		wait_up_to_date(map, PAGES * 4096, cases[c].resident);
		CHECK_EQ(mincore(map, PAGES * 4096, vec), 0);
		for (int i = 0; i < 4 && cases[c].resident[i] >= 0; i++)
			CHECK_EQ(vec[cases[c].resident[i]] & 1, 1);
		for (int i = 0; i < 4 && cases[c].absent[i] >= 0; i++)
			CHECK_EQ(vec[cases[c].absent[i]] & 1, 0);
		munmap(map, PAGES * 4096);
		close(fd);
	}
	/* A store through a shared mapping of the device reaches the backing
	 * file once synced. */
	check_case = "shared store";
	int fd = open(dev, O_RDWR);
	unsigned char* map = mmap(NULL, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	if (map != MAP_FAILED) {
		memset(map + 9 * 4096 + 100, 0xA5, 300);
		CHECK_EQ(msync(map, PAGES * 4096, MS_SYNC), 0);
		munmap(map, PAGES * 4096);
		int b = open("/tmp/lm", O_RDONLY);
		unsigned char buf[512];
		CHECK_EQ(pread(b, buf, sizeof(buf), 9 * 4096), sizeof(buf));
		for (int i = 0; i < 512; i++)
			CHECK_EQ(buf[i], i >= 100 && i < 400 ? 0xA5 : (unsigned char)((9 * 4096 + i) * 7 + 10));
		close(b);
	}
	close(fd);
	check_case = "advice";
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
}

static void test_device_count(int max_loop)
{
	check_case = "count";
	make_file("/tmp/ln", 65536, 9);
	if (max_loop) {
		/* max_loop=4: loop3 exists, minor 5 has no device behind it. */
		const char* d3 = loop_node(3);
		int d = open(d3, O_RDONLY);
		CHECK(d >= 0);
		close(d);
		const char* d5 = loop_node(5);
		CHECK_EQ(ERRNO_OF(open(d5, O_RDONLY)), ENXIO);
		CHECK(access("/sys/block/loop5", F_OK) != 0);
		return;
	}
	CHECK(access("/sys/block/loop9", F_OK) != 0);
	const char* d9 = loop_node(9);
	int d = bind(d9, "/tmp/ln", O_RDWR);
	CHECK(d >= 0);
	CHECK(access("/sys/block/loop9", F_OK) == 0);
	CHECK_EQ(get_size(d), 128);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
}

/* The debugfs statistics of a loop device's backing record: every line in
 * its fixed layout, the dirty pages of a buffered write counted against the
 * device until fsync writes them out, and the device's part of the dirty
 * limit within the system's. */
static int read_bdi_stats(const char* name, unsigned long v[5])
{
	static const char* const fmt[5] = { "BdiWriteback:     %8lu kB\n", "BdiReclaimable:   %8lu kB\n",
		"BdiDirtyThresh:   %8lu kB\n", "DirtyThresh:      %8lu kB\n", "BackgroundThresh: %8lu kB\n" };
	char path[96], line[128], again[128];
	snprintf(path, sizeof(path), "/sys/kernel/debug/bdi/%s/stats", name);
	FILE* f = fopen(path, "r");
	if (!f)
		return -1;
	int n = 0;
	while (fgets(line, sizeof(line), f)) {
		if (n >= 5 || sscanf(line, fmt[n], &v[n]) != 1) {
			n = -1;
			break;
		}
		/* Printed back with the same layout it must be the same text. */
		snprintf(again, sizeof(again), fmt[n], v[n]);
		if (strcmp(again, line)) {
			printf("stats line %d: '%s'\n", n, line);
			n = -1;
			break;
		}
		n++;
	}
	fclose(f);
	return n == 5 ? 0 : -1;
}

static void test_bdi_stats(void)
{
	check_case = "bdi stats";
	mkdir("/sys/kernel/debug", 0755);
	CHECK_EQ(mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL), 0);
	struct stat st;
	CHECK_EQ(stat("/sys/kernel/debug/bdi/default/stats", &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0444);
	unsigned long v[5];
	CHECK_EQ(read_bdi_stats("default", v), 0);
	make_file("/tmp/lb", 1 << 20, 9);
	const char* dev = loop_node(6);
	char name[32];
	snprintf(name, sizeof(name), "7:%d", 6 * minors_per_device);
	int d = bind(dev, "/tmp/lb", O_RDWR);
	CHECK(d >= 0);
	CHECK_EQ(fsync(d), 0);
	CHECK_EQ(read_bdi_stats(name, v), 0);
	CHECK_EQ(v[0], 0);
	CHECK_EQ(v[1], 0);
	char buf[65536];
	memset(buf, 0x5a, sizeof(buf));
	CHECK_EQ(pwrite(d, buf, sizeof(buf), 0), sizeof(buf));
	CHECK_EQ(read_bdi_stats(name, v), 0);
	/* Dirty or already on its way out: all 64 KiB belong to this device. */
	CHECK_EQ(v[0] + v[1], 64);
	CHECK(v[2] <= v[3]);
	CHECK(v[4] <= v[3]);
	CHECK(v[3] > 0);
	CHECK_EQ(fsync(d), 0);
	CHECK_EQ(read_bdi_stats(name, v), 0);
	CHECK_EQ(v[0], 0);
	CHECK_EQ(v[1], 0);
	/* Written pages completed on this device: it now has a share. */
	CHECK(v[2] > 0);
	CHECK_EQ(ioctl(d, LOOP_CLR_FD, 0), 0);
	close(d);
	CHECK_EQ(umount("/sys/kernel/debug"), 0);
}

int main(void)
{
	char cmdline[1024] = "";
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	FILE* c = fopen("/proc/cmdline", "r");
	if (c) {
		if (!fgets(cmdline, sizeof(cmdline), c))
			cmdline[0] = 0;
		fclose(c);
	}
	if (strstr(cmdline, "loop.max_part=15"))
		minors_per_device = 16;
	int max_loop = strstr(cmdline, "max_loop=4") != NULL;
	mkdir("/dev", 0755);
	if (max_loop) {
		test_device_count(1);
	} else {
		test_xor_round_trip_and_hidden_key();
		test_sizes_offsets_and_limits();
		test_read_only_auto_clear_and_change_fd();
		test_exclusive_open();
		test_blkpg_add_delete();
		test_stat_counts_reads();
		test_bdi_stats();
		test_mapping_advice_reads();
		test_device_count(0);
	}
	printf("l_loop: %d failures\n", failures);
	return failures ? 1 : 0;
}
