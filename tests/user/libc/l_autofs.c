/* The automounter with a small daemon of our own speaking protocol 5: one
 * request packet for two processes looking up one missing name, tmpfs and
 * mkfs.cramfs and mkfs.ext3 images (through loop devices) mounted on demand, a failed
 * answer giving ENOENT, expiry on the daemon's request (immediate, after
 * the timeout, refused while busy), the daemon's death making the mount
 * catatonic, /dev/autofs (version, openmount, ismountpoint, malformed
 * records), protocol 4 packets, mount refusals and the /proc/mounts
 * options; direct and offset triggers (a multi-mount) met by the path walk,
 * their expiry and the expire of leaves.  The records and request numbers are written out here: the
 * program uses no kernel headers. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

/* The interface, as the kernel lays it out. */
struct pkt_hdr { int proto_version, type; };
struct pkt_v4 { struct pkt_hdr hdr; uint32_t token; int len; char name[256]; };
struct pkt_expire { struct pkt_hdr hdr; int len; char name[256]; };
struct __attribute__((packed)) pkt_v5 {
	struct pkt_hdr hdr;
	uint32_t token, dev;
	uint64_t ino;
	uint32_t uid, gid, pid, tgid, len;
	char name[256];
};
_Static_assert(sizeof(struct pkt_v4) == 272, "v4 packet");
_Static_assert(sizeof(struct pkt_expire) == 268, "expire packet");
_Static_assert(sizeof(struct pkt_v5) == 300, "v5 packet");
enum { T_MISSING = 0, T_EXPIRE = 1, T_EXPIRE_MULTI = 2, T_MISSING_INDIRECT = 3, T_EXPIRE_INDIRECT = 4,
	T_MISSING_DIRECT = 5, T_EXPIRE_DIRECT = 6 };
#define IOC_READY 0x9360
#define IOC_FAIL 0x9361
#define IOC_CATATONIC 0x9362
#define IOC_PROTOVER 0x80049363
#define IOC_SETTIMEOUT 0xC0049364
#define IOC_EXPIRE 0x810C9365
#define IOC_EXPIRE_MULTI 0x40049366
#define IOC_PROTOSUBVER 0x80049367
#define IOC_ASKUMOUNT 0x80049370
#define EXP_IMMEDIATE 1
#define EXP_LEAVES 2

struct dev_ioctl {
	uint32_t ver_major, ver_minor, size;
	int32_t ioctlfd;
	uint32_t arg1, arg2;
	char path[64];
};
#define DEV_CMD(n) (0xC0189300u | (n))
enum { D_VERSION = 0x71, D_PROTOVER = 0x72, D_OPENMOUNT = 0x74, D_CLOSEMOUNT = 0x75, D_READY = 0x76,
	D_FAIL = 0x77, D_SETPIPEFD = 0x78,
	D_CATATONIC = 0x79, D_TIMEOUT = 0x7A, D_REQUESTER = 0x7B, D_ASKUMOUNT = 0x7D, D_ISMOUNTPOINT = 0x7E };
#define AUTOFS_MAGIC 0x0187
#define RAMFS_MAGIC 0x858458F6u
#define TMPFS_MAGIC 0x01021994
#define CRAMFS_MAGIC 0x28cd3d45
#define LOOP_SET_FD 0x4C00
#define LOOP_CLR_FD 0x4C01

static const char* A = "/tmp/auto";
static const char* HELLO = "mounted on demand\n";

/* What the daemon saw, shared with the test through an anonymous shared
 * mapping (which must survive the fork). */
struct shared {
	volatile int ready, go;
	volatile int missing[9], expires[9];
	volatile int packets, bad_size;
	struct pkt_v5 last_missing;
	volatile int die_on_late;
	volatile int answers;   /* answers given and their root descriptor closed */
};
static struct shared* sh;
static const char* names[] = { "foo", "cram", "bad", "slow", "late", "late2", "long", "ext", "other" };

static int name_index(const char* n)
{
	for (int i = 0; i < 9; i++)
		if (!strcmp(n, names[i]))
			return i;
	return 8;
}

static void path_of(char* out, size_t n, const char* name) { snprintf(out, n, "%s/%s", A, name); }

/* An image of the host's mkfs through a loop device. */
static int mount_image(const char* image, const char* loopdev, const char* dir, const char* type,
	unsigned long flags)
{
	int img = open(image, flags & MS_RDONLY ? O_RDONLY : O_RDWR);
	int loop = open(loopdev, O_RDWR);
	if (img < 0 || loop < 0 || ioctl(loop, LOOP_SET_FD, img))
		return -1;
	close(img);
	close(loop);
	return mount(loopdev, dir, type, flags, NULL);
}

static void loop_clear(const char* loopdev)
{
	int loop = open(loopdev, O_RDWR);
	ioctl(loop, LOOP_CLR_FD, 0);
	close(loop);
}

static int write_file(const char* p, const char* text)
{
	int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	int ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
	close(fd);
	return ok ? 0 : -1;
}

/* The daemon: answers missing packets by making the directory and mounting
 * on it, expire packets by unmounting and removing it. */
/* The answer through a descriptor of the root opened for it alone: an
 * open root would keep the mount from ever being unmountable. */
static void answer(unsigned cmd, uint32_t token)
{
	int root = open(A, O_RDONLY | O_DIRECTORY);
	ioctl(root, cmd, token);
	close(root);
	__atomic_add_fetch(&sh->answers, 1, __ATOMIC_SEQ_CST);
}

/* Waits until the daemon has closed the descriptor of an answer given
 * after `before` of them: the woken caller may run first, while that
 * descriptor still holds the mount. */
static void answer_closed(int before)
{
	for (int i = 0; i < 5000 && sh->answers <= before; i++)
		usleep(1000);
}

static void daemon_main(int rd, int mounted_fd_pipe)
{
	setpgid(0, 0);
	char opts[128];
	snprintf(opts, sizeof(opts), "fd=%d,pgrp=%d,minproto=5,maxproto=5", mounted_fd_pipe, getpgrp());
	if (mount("autofs", A, "autofs", 0, opts)) {
		printf("daemon: mount %s: %s\n", opts, strerror(errno));
		_exit(2);
	}
	close(mounted_fd_pipe);
	sh->ready = 1;
	for (;;) {
		struct pkt_v5 p;
		ssize_t n = read(rd, &p, sizeof(p));
		if (n <= 0)
			_exit(0);
		sh->packets++;
		if (n != sizeof(p))
			sh->bad_size = (int)n;
		char dir[300];
		path_of(dir, sizeof(dir), p.name);
		int i = name_index(p.name);
		if (p.hdr.type == T_MISSING_INDIRECT) {
			sh->missing[i]++;
			sh->last_missing = p;
			if (i == 3)
				while (!sh->go)
					usleep(1000);
			if (i == 4 && sh->die_on_late)
				_exit(0);
			int ok = 0;
			if (i == 0 || i == 3 || i == 6) {
				char f[320];
				snprintf(f, sizeof(f), "%s/hello", dir);
				ok = !mkdir(dir, 0555) && !mount("tmpfs", dir, "tmpfs", 0, "size=1m") && !write_file(f, HELLO);
			} else if (i == 1) {
				ok = !mkdir(dir, 0555) &&
					!mount_image("/autofs.cramfs", "/dev/loop0", dir, "cramfs", MS_RDONLY);
			} else if (i == 7) {
				ok = !mkdir(dir, 0555) && !mount_image("/autofs.ext3", "/dev/loop1", dir, "ext3", 0);
			}
			answer(ok ? IOC_READY : IOC_FAIL, p.token);
		} else if (p.hdr.type == T_EXPIRE_INDIRECT) {
			sh->expires[i]++;
			int ok = !umount(dir) && !rmdir(dir);
			if (i == 1)
				loop_clear("/dev/loop0");
			if (i == 7)
				loop_clear("/dev/loop1");
			answer(ok ? IOC_READY : IOC_FAIL, p.token);
		} else {
			answer(IOC_FAIL, p.token);
		}
	}
}

static char klog[1 << 17];
static int log_has(const char* s)
{
	int n = klogctl(3, klog, sizeof(klog) - 1);
	if (n < 0)
		return 0;
	klog[n] = 0;
	return strstr(klog, s) != NULL;
}

static int read_all(const char* p, char* buf, size_t n)
{
	int fd = open(p, O_RDONLY);
	if (fd < 0)
		return -errno;
	size_t got = 0;
	ssize_t r;
	while (got < n - 1 && (r = read(fd, buf + got, n - 1 - got)) > 0)
		got += (size_t)r;
	close(fd);
	buf[got] = 0;
	return (int)got;
}

static int lookup_errno(const char* name)
{
	char p[300];
	path_of(p, sizeof(p), name);
	struct stat st;
	return stat(p, &st) ? errno : 0;
}

/* 0 when the process sleeps in the kernel (state S). */
static int sleeping(pid_t pid)
{
	char p[64], b[256];
	snprintf(p, sizeof(p), "/proc/%d/stat", pid);
	if (read_all(p, b, sizeof(b)) <= 0)
		return 0;
	char* c = strrchr(b, ')');
	return c && c[2] == 'S';
}

static void test_refusals(void)
{
	check_case = "mount refusals";
	int p[2];
	CHECK_EQ(pipe(p), 0);
	char o[96];
	static const struct { const char* fmt; const char* msg; } cases[] = {
		{ "minproto=3,maxproto=5", "autofs: called with bogus options" },
		{ "fd=%d,bogus=1", "autofs: called with bogus options" },
		{ "fd=%d,uid=x", "autofs: called with bogus options" },
		{ "fd=%d,minproto=6,maxproto=7",
		  "autofs: kernel does not match daemon version daemon (6, 7) kernel (3, 5)" },
		{ "fd=%d,maxproto=2", "autofs: kernel does not match daemon version daemon (3, 2) kernel (3, 5)" },
		{ "fd=99,maxproto=5", "autofs: could not open pipe file descriptor" },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		snprintf(o, sizeof(o), cases[i].fmt, p[1]);
		errno = 0;
		CHECK_EQ(mount("autofs", A, "autofs", 0, o), -1);
		CHECK_EQ(errno, EINVAL);
		CHECK(log_has(cases[i].msg));
	}
	/* No text at all. */
	CHECK_EQ(mount("autofs", A, "autofs", 0, NULL), -1);
	/* The protocol in use is the smaller of the daemon's maximum and 5. */
	static const struct { int maxproto, want; } versions[] = { { 4, 4 }, { 9, 5 }, { 3, 3 } };
	for (unsigned i = 0; i < 3; i++) {
		snprintf(o, sizeof(o), "fd=%d,maxproto=%d", p[1], versions[i].maxproto);
		CHECK_EQ(mount("autofs", A, "autofs", 0, o), 0);
		int fd = open(A, O_RDONLY | O_DIRECTORY);
		int v = 0, sub = 0;
		CHECK_EQ(ioctl(fd, IOC_PROTOVER, &v), 0);
		CHECK_EQ(v, versions[i].want);
		CHECK_EQ(ioctl(fd, IOC_PROTOSUBVER, &sub), 0);
		CHECK_EQ(sub, 1);
		/* Not our type byte, or below the first number. */
		CHECK_EQ(ioctl(fd, 0x5401, &v), -1);
		CHECK_EQ(errno, ENOTTY);
		CHECK_EQ(ioctl(fd, 0x935f, 0), -1);
		CHECK_EQ(errno, ENOTTY);
		CHECK_EQ(ioctl(fd, 0x9368, 0), -1);
		CHECK_EQ(errno, ENOSYS);
		/* An unknown token. */
		CHECK_EQ(ioctl(fd, IOC_READY, 12345), -1);
		CHECK_EQ(errno, EINVAL);
		close(fd);
		CHECK_EQ(umount(A), 0);
	}
	close(p[0]);
	close(p[1]);
}

static int mounted_at(const char* where, char* line, size_t n);

/* In a group of its own, which is the daemon's: 0, or the bits of what
 * went wrong. */
static int protocol4_expire(void)
{
	setpgid(0, 0);
	int p[2];
	if (pipe(p))
		return 1;
	char o[96];
	snprintf(o, sizeof(o), "fd=%d,pgrp=%d,minproto=3,maxproto=4", p[1], getpgrp());
	if (mount("autofs", A, "autofs", 0, o) || mkdir("/tmp/auto/v4dir", 0555) ||
		mount("tmpfs", "/tmp/auto/v4dir", "tmpfs", 0, "size=1m"))
		return 2;
	int root = open(A, O_RDONLY | O_DIRECTORY);
	int bad = 0;
	pid_t reader = fork();
	if (reader == 0) {
		/* The daemon's side: one packet, unmount, ready. */
		char raw[512];
		struct pkt_v4 pk;
		ssize_t got = read(p[0], raw, sizeof(raw));
		memcpy(&pk, raw, sizeof(pk));
		int r = (got != 272) | (pk.hdr.proto_version != 4) << 1 | (pk.hdr.type != T_EXPIRE_MULTI) << 2 |
			(pk.len != 5 || strcmp(pk.name, "v4dir")) << 3 | (pk.token == 0) << 4;
		r |= (umount("/tmp/auto/v4dir") || rmdir("/tmp/auto/v4dir")) << 5;
		ioctl(root, IOC_READY, pk.token);
		_exit(r);
	}
	int how = EXP_IMMEDIATE;
	bad |= (ioctl(root, IOC_EXPIRE_MULTI, &how) != 0) << 2;
	int rs = -1;
	waitpid(reader, &rs, 0);
	bad |= (!WIFEXITED(rs) || WEXITSTATUS(rs)) << 3;
	if (WIFEXITED(rs) && WEXITSTATUS(rs))
		printf("  protocol 4 expire packet: reader bits %#x\n", WEXITSTATUS(rs));
	bad |= (mounted_at("/tmp/auto/v4dir", NULL, 0)) << 4;
	/* The single expire: idle past the one-second timeout. */
	if (mkdir("/tmp/auto/v4b", 0555) || mount("tmpfs", "/tmp/auto/v4b", "tmpfs", 0, "size=1m"))
		return 64;
	unsigned long t = 1;
	bad |= (ioctl(root, IOC_SETTIMEOUT, &t) != 0) << 5;
	sleep(2);
	char raw[300];
	memset(raw, 0x5a, sizeof(raw));
	bad |= (ioctl(root, IOC_EXPIRE, raw) != 0) << 6;
	struct pkt_expire ex;
	memcpy(&ex, raw, sizeof(ex));
	if (ex.hdr.proto_version != 4 || ex.hdr.type != T_EXPIRE || ex.len != 3 || strcmp(ex.name, "v4b") ||
		(unsigned char)raw[268] != 0x5a) {
		printf("  protocol 4 expire answer: version %d type %d len %d name %.8s\n", ex.hdr.proto_version,
			ex.hdr.type, ex.len, ex.name);
		bad |= 1 << 7;
	}
	/* The caller unmounts: no packet went to the pipe. */
	umount("/tmp/auto/v4b");
	rmdir("/tmp/auto/v4b");
	close(root);
	if (umount(A))
		bad |= 1;
	int fl = fcntl(p[0], F_GETFL);
	fcntl(p[0], F_SETFL, fl | O_NONBLOCK);
	if (read(p[0], raw, sizeof(raw)) != -1 || errno != EAGAIN)
		bad |= 2;
	return bad;
}

/* Protocol 4: the mounter reads the packet itself; pgrp names nobody, so
 * its own lookups are not the daemon's. */
static void test_protocol4(void)
{
	check_case = "protocol 4";
	int p[2];
	CHECK_EQ(pipe(p), 0);
	char o[96];
	snprintf(o, sizeof(o), "fd=%d,pgrp=999999,minproto=3,maxproto=4", p[1]);
	CHECK_EQ(mount("autofs", A, "autofs", 0, o), 0);
	int root = open(A, O_RDONLY | O_DIRECTORY);
	pid_t c = fork();
	if (c == 0)
		_exit(lookup_errno("v4key"));
	struct pkt_v4 pk;
	char raw[512];
	ssize_t got = read(p[0], raw, sizeof(raw));
	CHECK_EQ(got, 272);
	memcpy(&pk, raw, sizeof(pk));
	CHECK_EQ(pk.hdr.proto_version, 4);
	CHECK_EQ(pk.hdr.type, T_MISSING);
	CHECK_EQ(pk.len, 5);
	CHECK(!strcmp(pk.name, "v4key"));
	CHECK(pk.token != 0);
	CHECK_EQ(ioctl(root, IOC_FAIL, pk.token), 0);
	int st = 0;
	waitpid(c, &st, 0);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), ENOENT);
	/* The token is used up. */
	CHECK_EQ(ioctl(root, IOC_READY, pk.token), -1);
	close(root);
	CHECK_EQ(umount(A), 0);
	close(p[0]);
	close(p[1]);

	/* The expire packets of protocol 4, with a daemon of its own group:
	 * an expire request is a 272-byte type 2 packet, the single expire's
	 * answer a 268-byte type 1 record, both with the key's name. */
	check_case = "protocol 4 expire";
	pid_t a = fork();
	if (a == 0)
		_exit(protocol4_expire());
	int st2 = -1;
	waitpid(a, &st2, 0);
	CHECK(WIFEXITED(st2));
	CHECK_EQ(WEXITSTATUS(st2), 0);
}

static int mounted_at(const char* where, char* line, size_t n)
{
	char b[8192];
	if (read_all("/proc/mounts", b, sizeof(b)) < 0)
		return 0;
	for (char* l = strtok(b, "\n"); l; l = strtok(NULL, "\n")) {
		char dev[64], mp[256];
		if (sscanf(l, "%63s %255s", dev, mp) == 2 && !strcmp(mp, where)) {
			if (line)
				snprintf(line, n, "%s", l);
			return 1;
		}
	}
	return 0;
}

static void dev_init(struct dev_ioctl* r, int fd, const char* path)
{
	memset(r, 0, sizeof(*r));
	r->ver_major = 1;
	r->ioctlfd = fd;
	r->size = 24;
	if (path) {
		snprintf(r->path, sizeof(r->path), "%s", path);
		r->size = 24 + strlen(path) + 1;
	}
}

static int open_control(void)
{
	char b[4096];
	if (read_all("/proc/misc", b, sizeof(b)) < 0)
		return -1;
	int minor = -1;
	for (char* l = strtok(b, "\n"); l; l = strtok(NULL, "\n")) {
		int m;
		char name[32];
		if (sscanf(l, "%d %31s", &m, name) == 2 && !strcmp(name, "autofs"))
			minor = m;
	}
	if (minor < 0)
		return -1;
	unlink("/dev/autofs");
	if (mknod("/dev/autofs", S_IFCHR | 0600, makedev(10, minor)))
		return -1;
	return open("/dev/autofs", O_RDONLY);
}

static void test_control_device(pid_t daemon_pgrp, struct stat* root_st)
{
	check_case = "control device";
	(void)daemon_pgrp;
	int ctl = open_control();
	CHECK(ctl >= 0);
	struct dev_ioctl r;
	dev_init(&r, -1, NULL);
	r.ver_minor = 0;
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_VERSION), &r), 0);
	CHECK_EQ(r.ver_major, 1);
	CHECK_EQ(r.ver_minor, 0);
	/* Malformed records. */
	dev_init(&r, -1, NULL);
	r.ver_major = 2;
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_VERSION), &r), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(r.ver_major, 2);   /* nothing copied back */
	CHECK(log_has("ioctl control interface version mismatch: kernel(1.0), user(2.0), cmd(113)"));
	dev_init(&r, -1, "tmp");
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_ISMOUNTPOINT), &r), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK(log_has("invalid path supplied for cmd(0xc018937e)"));
	dev_init(&r, -1, "/tmp");
	r.size = 24 + 4;        /* no terminator inside */
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_ISMOUNTPOINT), &r), -1);
	CHECK_EQ(errno, EINVAL);
	dev_init(&r, -1, NULL);
	r.size = 20;
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_VERSION), &r), -1);
	CHECK_EQ(errno, EINVAL);
	dev_init(&r, -1, NULL);
	CHECK_EQ(ioctl(ctl, DEV_CMD(0x80), &r), -1);
	CHECK_EQ(errno, ENOTTY);
	CHECK(log_has("unknown command 0xc0189380"));
	CHECK_EQ(ioctl(ctl, DEV_CMD(0x86), &r), -1);
	CHECK_EQ(errno, ENOTTY);
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_PROTOVER), &r), -1);
	CHECK_EQ(errno, EBADF);

	/* Is mount point by path alone: the autofs root, and the system's root. */
	dev_init(&r, -1, A);
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_ISMOUNTPOINT), &r), 1);
	CHECK_EQ(r.arg1, (uint32_t)root_st->st_dev);
	CHECK_EQ(r.arg2, AUTOFS_MAGIC);
	dev_init(&r, -1, "/");
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_ISMOUNTPOINT), &r), 1);
	CHECK_EQ(r.arg2, RAMFS_MAGIC);
	dev_init(&r, -1, "/tmp");
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_ISMOUNTPOINT), &r), 0);
	/* The root of an ext3 filesystem mounted below the automount. */
	dev_init(&r, -1, "/tmp/auto/ext");
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_ISMOUNTPOINT), &r), 1);
	CHECK_EQ(r.arg2, 0xEF53);
	/* With a wanted type: the first indirect autofs mount stacked there. */
	dev_init(&r, -1, A);
	r.arg1 = 1;
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_ISMOUNTPOINT), &r), 1);
	CHECK_EQ(r.arg2, AUTOFS_MAGIC);
	dev_init(&r, -1, A);
	r.arg1 = 2;
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_ISMOUNTPOINT), &r), -1);
	CHECK_EQ(errno, ENOENT);

	/* Open mount by device number. */
	dev_init(&r, -1, A);
	r.arg1 = 0;
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_OPENMOUNT), &r), -1);
	CHECK_EQ(errno, EINVAL);
	dev_init(&r, -1, A);
	r.arg1 = (uint32_t)root_st->st_dev + 1;
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_OPENMOUNT), &r), -1);
	CHECK_EQ(errno, ENOENT);
	dev_init(&r, -1, A);
	r.arg1 = (uint32_t)root_st->st_dev;
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_OPENMOUNT), &r), 0);
	int mfd = r.ioctlfd;
	CHECK(mfd >= 0);
	struct stat st;
	CHECK_EQ(fstat(mfd, &st), 0);
	CHECK_EQ(st.st_ino, root_st->st_ino);
	CHECK_EQ(st.st_dev, root_st->st_dev);
	CHECK_EQ(fcntl(mfd, F_GETFD), FD_CLOEXEC);
	/* Not the daemon: only catatonic would be allowed. */
	dev_init(&r, mfd, NULL);
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_PROTOVER), &r), -1);
	CHECK_EQ(errno, EACCES);
	/* As the daemon's process group. */
	pid_t c = fork();
	if (c == 0) {
		setpgid(0, daemon_pgrp);
		int bad = 0;
		struct dev_ioctl q;
		dev_init(&q, mfd, NULL);
		bad |= ioctl(ctl, DEV_CMD(D_PROTOVER), &q) != 0 || q.arg1 != 5;
		dev_init(&q, mfd, NULL);
		/* Mounts below it: not now. */
		bad |= (ioctl(ctl, DEV_CMD(D_ASKUMOUNT), &q) != 0 || q.arg1 != 0) << 1;
		dev_init(&q, mfd, NULL);
		q.arg1 = 77;
		bad |= (ioctl(ctl, DEV_CMD(D_TIMEOUT), &q) != 0 || q.arg1 != 0) << 2;
		dev_init(&q, mfd, NULL);
		q.arg1 = 0;
		bad |= (ioctl(ctl, DEV_CMD(D_TIMEOUT), &q) != 0 || q.arg1 != 77) << 3;
		/* A daemon is attached: no second pipe. */
		int pp[2];
		if (pipe(pp))
			_exit(100);
		dev_init(&q, mfd, NULL);
		q.arg1 = pp[1];
		bad |= (ioctl(ctl, DEV_CMD(D_SETPIPEFD), &q) != -1 || errno != EBUSY) << 4;
		dev_init(&q, mfd, A);
		/* Through the mount: something is mounted below it. */
		bad |= (ioctl(ctl, DEV_CMD(D_ISMOUNTPOINT), &q) != 1 || q.arg1 != (uint32_t)root_st->st_dev ||
			q.arg2 != 0) << 5;
		_exit(bad);
	}
	int status = 0;
	waitpid(c, &status, 0);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	dev_init(&r, -1, NULL);
	r.ioctlfd = mfd;
	CHECK_EQ(ioctl(ctl, DEV_CMD(D_CLOSEMOUNT), &r), 0);
	CHECK_EQ(fcntl(mfd, F_GETFD), -1);
	close(ctl);
}

static void test_daemon(void)
{
	check_case = "daemon";
	sh = mmap(NULL, sizeof(*sh), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(sh != MAP_FAILED);
	memset(sh, 0, sizeof(*sh));
	/* The daemon mounts with the write end of its pipe; the read end is
	 * its alone, so that its death breaks the pipe. */
	int pk[2];
	CHECK_EQ(pipe(pk), 0);
	pid_t d = fork();
	if (d == 0)
		daemon_main(pk[0], pk[1]);
	close(pk[0]);
	close(pk[1]);
	while (!sh->ready)
		usleep(1000);
	struct stat root_st;
	CHECK_EQ(stat(A, &root_st), 0);
	CHECK_EQ(root_st.st_mode & 07777, 0755);

	check_case = "options in /proc/mounts";
	char line[512], want[160];
	CHECK(mounted_at(A, line, sizeof(line)));
	snprintf(want, sizeof(want), "autofs %s autofs rw,fd=%d,pgrp=%d,timeout=0,minproto=5,maxproto=5,indirect 0 0",
		A, pk[1], d);
	if (strcmp(line, want))
		printf("  /proc/mounts: %s\n  wanted:       %s\n", line, want);
	CHECK(!strcmp(line, want));

	check_case = "two lookups, one request";
	pid_t c1 = fork();
	if (c1 == 0) {
		char b[64];
		_exit(read_all("/tmp/auto/slow/hello", b, sizeof(b)) == (int)strlen(HELLO) && !strcmp(b, HELLO) ? 0 : 1);
	}
	while (!sh->missing[3])
		usleep(1000);
	pid_t c2 = fork();
	if (c2 == 0)
		_exit(lookup_errno("slow"));
	/* Both asleep before the daemon answers. */
	for (int i = 0; i < 5000 && !(sleeping(c1) && sleeping(c2)); i++)
		usleep(1000);
	CHECK(sleeping(c1) && sleeping(c2));
	sh->go = 1;
	int s1 = -1, s2 = -1;
	waitpid(c1, &s1, 0);
	waitpid(c2, &s2, 0);
	CHECK_EQ(s1, 0);
	CHECK_EQ(s2, 0);
	CHECK_EQ(sh->missing[3], 1);
	CHECK_EQ(sh->bad_size, 0);
	struct pkt_v5* m = &sh->last_missing;
	CHECK_EQ(m->hdr.proto_version, 5);
	CHECK_EQ(m->hdr.type, T_MISSING_INDIRECT);
	CHECK_EQ(m->len, 4);
	CHECK(!strcmp(m->name, "slow"));
	CHECK_EQ(m->dev, (uint32_t)root_st.st_dev);
	CHECK_EQ(m->ino, root_st.st_ino);
	CHECK_EQ(m->uid, 0);
	CHECK_EQ(m->gid, 0);
	CHECK_EQ(m->pid, (uint32_t)c1);
	CHECK_EQ(m->tgid, (uint32_t)c1);
	/* Mounted now: no further request. */
	CHECK_EQ(lookup_errno("slow"), 0);
	CHECK_EQ(sh->missing[3], 1);

	check_case = "tmpfs and cramfs on demand";
	char b[256];
	CHECK_EQ(read_all("/tmp/auto/foo/hello", b, sizeof(b)), (int)strlen(HELLO));
	CHECK(!strcmp(b, HELLO));
	CHECK_EQ(sh->missing[0], 1);
	CHECK(mounted_at("/tmp/auto/foo", line, sizeof(line)));
	CHECK(!strncmp(line, "tmpfs /tmp/auto/foo tmpfs", 25));
	CHECK_EQ(read_all("/tmp/auto/cram/greeting", b, sizeof(b)), 22);
	CHECK(!strcmp(b, "from a cramfs image.\n\n"));
	CHECK(mounted_at("/tmp/auto/cram", line, sizeof(line)));
	CHECK(!strncmp(line, "/dev/loop0 /tmp/auto/cram cramfs ro", 35));
	CHECK_EQ(write_file("/tmp/auto/ext/written", HELLO), 0);
	CHECK(mounted_at("/tmp/auto/ext", line, sizeof(line)));
	CHECK(!strncmp(line, "/dev/loop1 /tmp/auto/ext ext3 rw", 32));
	CHECK_EQ(read_all("/tmp/auto/ext/written", b, sizeof(b)), (int)strlen(HELLO));
	CHECK_EQ(access("/tmp/auto/cram/sub/deeper", R_OK), 0);
	/* A listing of the root shows the mounted names and nothing else. */
	DIR* dir = opendir(A);
	CHECK(dir != NULL);
	int seen = 0, others = 0;
	for (struct dirent* e; dir && (e = readdir(dir)) != NULL;) {
		if (!strcmp(e->d_name, "foo") || !strcmp(e->d_name, "cram") || !strcmp(e->d_name, "slow") ||
			!strcmp(e->d_name, "ext"))
			seen++;
		else if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
			others++;
	}
	if (dir)
		closedir(dir);
	CHECK_EQ(seen, 4);
	CHECK_EQ(others, 0);

	check_case = "fail answer";
	CHECK_EQ(lookup_errno("bad"), ENOENT);
	CHECK_EQ(sh->missing[2], 1);
	CHECK_EQ(lookup_errno("bad"), ENOENT);
	CHECK_EQ(sh->missing[2], 2);
	CHECK(!mounted_at("/tmp/auto/bad", NULL, 0));

	check_case = "255-byte key";
	char longname[256];
	memset(longname, 'k', 255);
	longname[255] = 0;
	int before = sh->packets;
	CHECK_EQ(lookup_errno(longname), ENOENT);
	CHECK_EQ(sh->packets, before + 1);
	CHECK_EQ(sh->last_missing.len, 255);

	test_control_device(d, &root_st);

	check_case = "expire";
	int root = open(A, O_RDONLY | O_DIRECTORY);
	unsigned long t = 60;
	CHECK_EQ(ioctl(root, IOC_SETTIMEOUT, &t), 0);
	CHECK_EQ(t, 0);
	int how = 0;
	/* Used just now: not yet. */
	CHECK_EQ(ioctl(root, IOC_EXPIRE_MULTI, &how), -1);
	CHECK_EQ(errno, EAGAIN);
	/* A file open on foo keeps it busy even when immediate. */
	int busy = open("/tmp/auto/foo/hello", O_RDONLY);
	CHECK(busy >= 0);
	how = EXP_IMMEDIATE;
	int expired = 0;
	while (ioctl(root, IOC_EXPIRE_MULTI, &how) == 0)
		expired++;
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(expired, 3);   /* slow, cram and ext */
	CHECK_EQ(sh->expires[3], 1);
	CHECK_EQ(sh->expires[1], 1);
	CHECK_EQ(sh->expires[7], 1);
	CHECK(!mounted_at("/tmp/auto/ext", NULL, 0));
	CHECK_EQ(sh->expires[0], 0);
	CHECK(mounted_at("/tmp/auto/foo", NULL, 0));
	CHECK(!mounted_at("/tmp/auto/cram", NULL, 0));
	CHECK(!mounted_at("/tmp/auto/slow", NULL, 0));
	close(busy);
	/* The timeout: one second idle. */
	t = 1;
	CHECK_EQ(ioctl(root, IOC_SETTIMEOUT, &t), 0);
	CHECK_EQ(t, 60);
	sleep(2);
	how = 0;
	CHECK_EQ(ioctl(root, IOC_EXPIRE_MULTI, &how), 0);
	CHECK_EQ(sh->expires[0], 1);
	CHECK(!mounted_at("/tmp/auto/foo", NULL, 0));
	struct stat st;
	CHECK(stat("/tmp/auto/foo", &st) == 0);     /* mounted again on access */
	CHECK_EQ(sh->missing[0], 2);
	CHECK(mounted_at("/tmp/auto/foo", NULL, 0));
	/* The single expire answers with the name, and the caller unmounts. */
	how = EXP_IMMEDIATE;
	struct pkt_expire ex;
	memset(&ex, 0, sizeof(ex));
	t = 0;
	CHECK_EQ(ioctl(root, IOC_SETTIMEOUT, &t), 0);
	CHECK_EQ(ioctl(root, IOC_EXPIRE, &ex), -1);   /* timeout 0: never */
	CHECK_EQ(errno, EAGAIN);
	int answered = sh->answers;
	CHECK_EQ(ioctl(root, IOC_EXPIRE_MULTI, &how), 0);
	CHECK_EQ(sh->expires[0], 2);
	answer_closed(answered);
	unsigned askum = 9;
	CHECK_EQ(ioctl(root, IOC_ASKUMOUNT, &askum), 0);
	CHECK_EQ(askum, 1);

	check_case = "daemon death";
	sh->die_on_late = 1;
	pid_t c3 = fork();
	if (c3 == 0)
		_exit(lookup_errno("late"));
	int wst = 0;
	waitpid(d, &wst, 0);
	CHECK(WIFEXITED(wst));
	/* The waiter stays until the next packet finds the pipe broken. */
	for (int i = 0; i < 5000 && !sleeping(c3); i++)
		usleep(1000);
	CHECK(sleeping(c3));
	CHECK_EQ(lookup_errno("late2"), ENOENT);
	int s3 = -1;
	waitpid(c3, &s3, 0);
	CHECK(WIFEXITED(s3));
	CHECK_EQ(WEXITSTATUS(s3), ENOENT);
	CHECK(mounted_at(A, line, sizeof(line)));
	CHECK(strstr(line, ",fd=-1,") != NULL);
	/* Catatonic: answered at once, no signal left behind for the caller. */
	CHECK_EQ(lookup_errno("late3"), ENOENT);
	sigset_t pending;
	sigpending(&pending);
	CHECK(!sigismember(&pending, SIGPIPE));
	close(root);
	CHECK_EQ(umount(A), 0);
	munmap(sh, sizeof(*sh));
}

/* Direct and offset triggers: the autofs root itself stands for what is
 * mounted on it.  Trigger 0 is a direct mount, 1 a direct mount whose
 * daemon fails every request, 2 and 3 the offsets a and b of the
 * multi-mount key "m" under the indirect mount MULTI. */
static const char* DIRECT = "/tmp/direct";
static const char* DBAD = "/tmp/dbad";
static const char* MULTI = "/tmp/multi";
enum { NTRIG = 4 };
static const char* trig_paths[NTRIG] = { "/tmp/direct", "/tmp/dbad", "/tmp/multi/m/a", "/tmp/multi/m/b" };

struct trig_shared {
	volatile int ready, go, bad_size, unknown;
	volatile uint32_t dev[NTRIG];
	volatile uint64_t ino[NTRIG];
	volatile int missing[NTRIG], expires[NTRIG];
	volatile int multi_missing, ghost_missing;
	struct pkt_v5 last[NTRIG];
	char expired_keys[8][64];
	volatile int n_expired_keys;
};
static struct trig_shared* ts;

static int trig_index_by_dev(uint32_t dev)
{
	for (int i = 0; i < NTRIG; i++)
		if (ts->dev[i] == dev)
			return i;
	return -1;
}

static int mount_count(const char* where)
{
	char b[8192];
	if (read_all("/proc/mounts", b, sizeof(b)) < 0)
		return 0;
	int n = 0;
	for (char* l = strtok(b, "\n"); l; l = strtok(NULL, "\n")) {
		char dev[64], mp[256];
		if (sscanf(l, "%63s %255s", dev, mp) == 2 && !strcmp(mp, where))
			n++;
	}
	return n;
}

/* A trigger mounted by the daemon: its walk stands on the trigger's root
 * (the daemon's own walks do not trigger), whose identity it keeps. */
static int trig_mount(int pipefd, int i, const char* type)
{
	char o[128];
	snprintf(o, sizeof(o), "fd=%d,pgrp=%d,minproto=5,maxproto=5,%s", pipefd, getpgrp(), type);
	if (mount("autofs", trig_paths[i], "autofs", 0, o))
		return -1;
	struct stat st;
	if (stat(trig_paths[i], &st))
		return -1;
	ts->dev[i] = (uint32_t)st.st_dev;
	ts->ino[i] = st.st_ino;
	return 0;
}

/* The answer to a trigger through the control device: its root may be
 * covered by what was mounted on it. */
static void trig_answer(int ctl, int i, unsigned cmd, uint32_t token)
{
	struct dev_ioctl r;
	dev_init(&r, -1, trig_paths[i]);
	r.arg1 = ts->dev[i];
	if (ioctl(ctl, DEV_CMD(D_OPENMOUNT), &r))
		return;
	int fd = r.ioctlfd;
	ioctl(fd, cmd, token);
	close(fd);
}

static void answer_at(const char* root_path, unsigned cmd, uint32_t token)
{
	int root = open(root_path, O_RDONLY | O_DIRECTORY);
	ioctl(root, cmd, token);
	close(root);
}

/* Unmounts everything stacked on p. */
static int umount_all(const char* p)
{
	while (mount_count(p))
		if (umount(p))
			return -1;
	return 0;
}

static void trigger_daemon_main(int rd, int pipefd)
{
	setpgid(0, 0);
	int ctl = open_control();
	char o[128];
	snprintf(o, sizeof(o), "fd=%d,pgrp=%d,minproto=5,maxproto=5,indirect", pipefd, getpgrp());
	/* "ghost" is made ahead of its mount, as a browsable map's keys are. */
	if (ctl < 0 || trig_mount(pipefd, 0, "direct") || trig_mount(pipefd, 1, "direct") ||
		mount("autofs", MULTI, "autofs", 0, o) || mkdir("/tmp/multi/ghost", 0555)) {
		printf("trigger daemon: setup: %s\n", strerror(errno));
		_exit(2);
	}
	ts->ready = 1;
	for (;;) {
		struct pkt_v5 p;
		ssize_t n = read(rd, &p, sizeof(p));
		if (n <= 0)
			_exit(0);
		if (n != sizeof(p))
			ts->bad_size = (int)n;
		int i = trig_index_by_dev(p.dev);
		if (p.hdr.type == T_MISSING_INDIRECT && !strcmp(p.name, "m")) {
			/* The multi-mount: its offsets, each a trigger of its own. */
			ts->multi_missing++;
			int ok = !mkdir("/tmp/multi/m", 0555) && !mkdir("/tmp/multi/m/a", 0555) &&
				!mkdir("/tmp/multi/m/b", 0555) && !trig_mount(pipefd, 2, "offset") &&
				!trig_mount(pipefd, 3, "offset");
			answer_at(MULTI, ok ? IOC_READY : IOC_FAIL, p.token);
		} else if (p.hdr.type == T_MISSING_INDIRECT && !strcmp(p.name, "ghost")) {
			ts->ghost_missing++;
			int ok = !mount("tmpfs", "/tmp/multi/ghost", "tmpfs", 0, "size=1m") &&
				!write_file("/tmp/multi/ghost/hello", "ghost");
			answer_at(MULTI, ok ? IOC_READY : IOC_FAIL, p.token);
		} else if (p.hdr.type == T_MISSING_DIRECT && i >= 0) {
			ts->missing[i]++;
			ts->last[i] = p;
			if (i == 0)
				while (!ts->go)
					usleep(1000);
			char f[96];
			snprintf(f, sizeof(f), "%s/hello", trig_paths[i]);
			int ok = i != 1 && !mount("tmpfs", trig_paths[i], "tmpfs", 0, "size=1m") &&
				!write_file(f, trig_paths[i]);
			trig_answer(ctl, i, ok ? IOC_READY : IOC_FAIL, p.token);
		} else if (p.hdr.type == T_EXPIRE_DIRECT && i >= 0) {
			/* The walk of the daemon steps onto the mount the expire
			 * hides. */
			ts->expires[i]++;
			trig_answer(ctl, i, umount(trig_paths[i]) ? IOC_FAIL : IOC_READY, p.token);
		} else if (p.hdr.type == T_EXPIRE_INDIRECT) {
			int k = ts->n_expired_keys;
			if (k < 8) {
				snprintf(ts->expired_keys[k], sizeof(ts->expired_keys[k]), "%.63s", p.name);
				ts->n_expired_keys = k + 1;
			}
			char path[300];
			snprintf(path, sizeof(path), "%s/%s", MULTI, p.name);
			int ok;
			if (!strcmp(p.name, "m"))
				ok = !umount_all(trig_paths[2]) && !umount_all(trig_paths[3]) && !rmdir(trig_paths[2]) &&
					!rmdir(trig_paths[3]) && !rmdir(path);
			else    /* a leaf: what is mounted on the offset */
				ok = !umount(path);
			answer_at(MULTI, ok ? IOC_READY : IOC_FAIL, p.token);
		} else {
			ts->unknown++;
			answer_at(MULTI, IOC_FAIL, p.token);
		}
	}
}

static int hexkey(const char* k)
{
	if (strlen(k) != 8)
		return 0;
	for (int i = 0; i < 8; i++)
		if (!strchr("0123456789abcdef", k[i]))
			return 0;
	return 1;
}

static int file_says(const char* file, const char* text)
{
	char b[128];
	return read_all(file, b, sizeof(b)) == (int)strlen(text) && !strcmp(b, text);
}

static int trig_open(int ctl, int i)
{
	struct dev_ioctl r;
	dev_init(&r, -1, trig_paths[i]);
	r.arg1 = ts->dev[i];
	return ioctl(ctl, DEV_CMD(D_OPENMOUNT), &r) ? -1 : r.ioctlfd;
}

static void test_triggers(void)
{
	check_case = "direct trigger";
	ts = mmap(NULL, sizeof(*ts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(ts != MAP_FAILED);
	memset(ts, 0, sizeof(*ts));
	mkdir(DIRECT, 0755);
	mkdir(DBAD, 0755);
	mkdir(MULTI, 0755);
	int pk[2];
	CHECK_EQ(pipe(pk), 0);
	pid_t d = fork();
	if (d == 0)
		trigger_daemon_main(pk[0], pk[1]);
	close(pk[0]);
	close(pk[1]);
	while (!ts->ready)
		usleep(1000);
	char line[512];
	CHECK(mounted_at(DIRECT, line, sizeof(line)));
	CHECK(strstr(line, ",direct 0 0") != NULL);

	/* A look at the trigger itself mounts nothing (a listing of its
	 * parent stays cheap). */
	struct stat st;
	CHECK_EQ(stat(DIRECT, &st), 0);
	CHECK_EQ(lstat(DIRECT, &st), 0);
	CHECK_EQ(st.st_ino, ts->ino[0]);
	CHECK_EQ(ts->missing[0], 0);

	/* Two walks through it: one request, both wait for it. */
	pid_t c1 = fork();
	if (c1 == 0)
		_exit(file_says("/tmp/direct/hello", DIRECT) ? 0 : 1);
	while (!ts->missing[0])
		usleep(1000);
	pid_t c2 = fork();
	if (c2 == 0)
		_exit(file_says("/tmp/direct/hello", DIRECT) ? 0 : 1);
	for (int i = 0; i < 5000 && !(sleeping(c1) && sleeping(c2)); i++)
		usleep(1000);
	CHECK(sleeping(c1) && sleeping(c2));
	ts->go = 1;
	int s1 = -1, s2 = -1;
	waitpid(c1, &s1, 0);
	waitpid(c2, &s2, 0);
	CHECK_EQ(s1, 0);
	CHECK_EQ(s2, 0);
	CHECK_EQ(ts->missing[0], 1);
	CHECK_EQ(ts->bad_size, 0);
	struct pkt_v5* m = &ts->last[0];
	CHECK_EQ(m->hdr.proto_version, 5);
	CHECK_EQ(m->hdr.type, T_MISSING_DIRECT);
	CHECK_EQ(m->ino, ts->ino[0]);
	CHECK_EQ(m->pid, (uint32_t)c1);
	/* The key names the mount point without a kernel address. */
	CHECK_EQ(m->len, 8);
	CHECK(hexkey(m->name));
	CHECK_EQ(mount_count(DIRECT), 2);
	/* Mounted now: walks go on on the tmpfs without a request. */
	CHECK(file_says("/tmp/direct/hello", DIRECT));
	CHECK_EQ(stat(DIRECT, &st), 0);
	CHECK(st.st_ino != ts->ino[0]);
	DIR* dir = opendir(DIRECT);
	int seen = 0;
	for (struct dirent* e; dir && (e = readdir(dir)) != NULL;)
		seen += !strcmp(e->d_name, "hello");
	if (dir)
		closedir(dir);
	CHECK_EQ(seen, 1);
	CHECK_EQ(ts->missing[0], 1);

	check_case = "direct trigger, fail answer";
	CHECK_EQ(open("/tmp/dbad/x", O_RDONLY), -1);
	CHECK_EQ(errno, ENOENT);
	CHECK_EQ(ts->missing[1], 1);
	errno = 0;
	CHECK(opendir(DBAD) == NULL);
	CHECK_EQ(errno, ENOENT);
	CHECK_EQ(ts->missing[1], 2);
	CHECK_EQ(mount_count(DBAD), 1);
	CHECK_EQ(ts->expires[1], 0);

	check_case = "offset triggers of a multi-mount";
	CHECK(file_says("/tmp/multi/m/a/hello", trig_paths[2]));
	CHECK_EQ(ts->multi_missing, 1);
	CHECK_EQ(ts->missing[2], 1);
	CHECK(file_says("/tmp/multi/m/b/hello", trig_paths[3]));
	CHECK_EQ(ts->missing[3], 1);
	CHECK_EQ(ts->last[2].hdr.type, T_MISSING_DIRECT);
	CHECK_EQ(ts->last[3].ino, ts->ino[3]);
	CHECK(mounted_at(trig_paths[2], line, sizeof(line)));
	CHECK(strstr(line, ",offset 0 0") != NULL);
	CHECK(hexkey(ts->last[2].name) && hexkey(ts->last[3].name));
	CHECK(strcmp(ts->last[0].name, ts->last[2].name) && strcmp(ts->last[0].name, ts->last[3].name) &&
		strcmp(ts->last[2].name, ts->last[3].name) && strcmp(ts->last[0].name, ts->last[1].name));
	CHECK_EQ(ts->unknown, 0);

	/* A directory the daemon made before anyone asked: a look at it mounts
	 * nothing, a walk through it or an open of it does. */
	check_case = "walk_through_a_premade_key_stayed_in_the_empty_directory";
	CHECK_EQ(stat("/tmp/multi/ghost", &st), 0);
	CHECK_EQ(ts->ghost_missing, 0);
	CHECK(file_says("/tmp/multi/ghost/hello", "ghost"));
	CHECK_EQ(ts->ghost_missing, 1);
	CHECK_EQ(mount_count("/tmp/multi/ghost"), 1);
	CHECK(file_says("/tmp/multi/ghost/hello", "ghost"));
	CHECK_EQ(ts->ghost_missing, 1);

	check_case = "direct expire";
	int ctl = open_control();
	CHECK(ctl >= 0);
	int dfd = trig_open(ctl, 0);
	CHECK(dfd >= 0);
	int how = EXP_IMMEDIATE;
	int busy = open("/tmp/direct/hello", O_RDONLY);
	CHECK(busy >= 0);
	CHECK_EQ(ioctl(dfd, IOC_EXPIRE_MULTI, &how), -1);
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(ts->expires[0], 0);
	close(busy);
	CHECK_EQ(ioctl(dfd, IOC_EXPIRE_MULTI, &how), 0);
	CHECK_EQ(ts->expires[0], 1);
	CHECK_EQ(mount_count(DIRECT), 1);
	/* Nothing mounted on it any more: no expire of the bare trigger
	 * (whose unmount would have taken the automount away). */
	check_case = "direct_expire_picked_a_trigger_with_nothing_mounted";
	CHECK_EQ(ioctl(dfd, IOC_EXPIRE_MULTI, &how), -1);
	CHECK_EQ(errno, EAGAIN);
	/* Mounted again on the next walk through it. */
	CHECK(file_says("/tmp/direct/hello", DIRECT));
	CHECK_EQ(ts->missing[0], 2);
	close(dfd);

	check_case = "expire of leaves";
	int root = open(MULTI, O_RDONLY | O_DIRECTORY);
	int ghost_busy = open("/tmp/multi/ghost/hello", O_RDONLY);   /* not a leaf of m */
	CHECK(ghost_busy >= 0);
	busy = open("/tmp/multi/m/a/hello", O_RDONLY);
	CHECK(busy >= 0);
	how = EXP_IMMEDIATE | EXP_LEAVES;
	CHECK_EQ(ioctl(root, IOC_EXPIRE_MULTI, &how), 0);
	CHECK_EQ(ts->n_expired_keys, 1);
	CHECK(!strcmp(ts->expired_keys[0], "m/b"));
	CHECK_EQ(mount_count(trig_paths[3]), 1);
	/* The leaf in use stays, and so does the multi-mount. */
	check_case = "leaf_expire_took_an_offset_in_use";
	CHECK_EQ(ioctl(root, IOC_EXPIRE_MULTI, &how), -1);
	CHECK_EQ(errno, EAGAIN);
	CHECK_EQ(ts->n_expired_keys, 1);
	CHECK_EQ(mount_count(trig_paths[2]), 2);
	close(busy);
	CHECK_EQ(ioctl(root, IOC_EXPIRE_MULTI, &how), 0);
	CHECK_EQ(ts->n_expired_keys, 2);
	CHECK(!strcmp(ts->expired_keys[1], "m/a"));
	CHECK_EQ(mount_count(trig_paths[2]), 1);
	CHECK_EQ(ioctl(root, IOC_EXPIRE_MULTI, &how), -1);
	CHECK_EQ(errno, EAGAIN);
	/* The offsets stay triggers: the next walk mounts again. */
	CHECK(file_says("/tmp/multi/m/b/hello", trig_paths[3]));
	CHECK_EQ(ts->missing[3], 2);
	CHECK_EQ(ts->multi_missing, 1);

	/* The whole multi-mount, one offset bare and one mounted and idle:
	 * it goes at once, and comes back on the next walk. */
	check_case = "multi_mount_with_a_bare_offset_never_expired";
	how = EXP_IMMEDIATE;
	CHECK_EQ(ioctl(root, IOC_EXPIRE_MULTI, &how), 0);
	CHECK_EQ(ts->n_expired_keys, 3);
	CHECK(!strcmp(ts->expired_keys[2], "m"));
	CHECK_EQ(mount_count(trig_paths[2]), 0);
	CHECK_EQ(mount_count(trig_paths[3]), 0);
	CHECK(file_says("/tmp/multi/m/a/hello", trig_paths[2]));
	CHECK_EQ(ts->multi_missing, 2);
	close(ghost_busy);
	close(root);

	check_case = "trigger daemon's end";
	kill(d, SIGTERM);
	waitpid(d, NULL, 0);
	CHECK_EQ(umount_all(trig_paths[2]), 0);
	CHECK_EQ(umount_all(trig_paths[3]), 0);
	CHECK_EQ(umount_all("/tmp/multi/ghost"), 0);
	CHECK_EQ(umount_all(MULTI), 0);
	CHECK_EQ(umount_all(DIRECT), 0);
	CHECK_EQ(umount_all(DBAD), 0);
	close(ctl);
	munmap(ts, sizeof(*ts));
}

int main(void)
{
	/* Blocked, a broken-pipe signal the kernel left would stay pending. */
	sigset_t pipe_only;
	sigemptyset(&pipe_only);
	sigaddset(&pipe_only, SIGPIPE);
	sigprocmask(SIG_BLOCK, &pipe_only, NULL);
	mount("proc", "/proc", "proc", 0, NULL);
	mkdir(A, 0755);
	test_refusals();
	test_protocol4();
	test_daemon();
	test_triggers();
	if (failures)
		printf("l_autofs: %d failures\n", failures);
	else
		printf("l_autofs: all passed\n");
	return failures ? 1 : 0;
}
