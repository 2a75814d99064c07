/* A helper of the ext3 peer test: the calls busybox does not make.
 *   ext3_tool bmap FILE...    "bmap FILE b0 b1 ..." (FIBMAP of every block)
 *   ext3_tool fiemap FILE...  "fiemap FILE logical:physical:length:flags ..."
 *   ext3_tool statfs PATH     "statfs type bsize blocks bfree bavail files ffree namelen fsid0 fsid1"
 *   ext3_tool list DIR        "list DIR name@offset ..." in getdents order
 *   ext3_tool attrs FILE...   "attrs FILE flags generation setflags-errno" (the flag ioctls)
 *   ext3_tool mount DEV DIR OPTS   mount(2) read-only as ext3: "mount OPTS 0" or the errno
 *   ext3_tool mountrw DEV DIR OPTS the same read-write: "mountrw OPTS 0" or the errno */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#define FIBMAP_CMD 1
#define FIGETBSZ_CMD 2
#define FS_IOC_FIEMAP_CMD 0xC020660Bu

struct fiemap_extent_rec {
	uint64_t fe_logical, fe_physical, fe_length, fe_reserved64[2];
	uint32_t fe_flags, fe_reserved[3];
};
struct fiemap_rec {
	uint64_t fm_start, fm_length;
	uint32_t fm_flags, fm_mapped_extents, fm_extent_count, fm_reserved;
	struct fiemap_extent_rec fm_extents[64];
};

static int do_bmap(const char* path)
{
	int fd = open(path, O_RDONLY);
	struct stat st;
	int bsz;
	if (fd < 0 || fstat(fd, &st) || ioctl(fd, FIGETBSZ_CMD, &bsz)) {
		printf("bmap %s error %d\n", path, errno);
		return 1;
	}
	printf("bmap %s", path);
	long n = (st.st_size + bsz - 1) / bsz;
	for (long i = 0; i < n; i++) {
		int b = (int)i;
		if (ioctl(fd, FIBMAP_CMD, &b)) {
			printf(" error%d", errno);
			break;
		}
		printf(" %d", b);
	}
	printf("\n");
	close(fd);
	return 0;
}

static int do_fiemap(const char* path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		printf("fiemap %s error %d\n", path, errno);
		return 1;
	}
	printf("fiemap %s", path);
	uint64_t start = 0;
	for (;;) {
		static struct fiemap_rec fm;
		memset(&fm, 0, sizeof(fm));
		fm.fm_start = start;
		fm.fm_length = ~0ull - start;
		fm.fm_extent_count = 64;
		if (ioctl(fd, FS_IOC_FIEMAP_CMD, &fm)) {
			printf(" error%d", errno);
			break;
		}
		if (!fm.fm_mapped_extents)
			break;
		int last = 0;
		for (unsigned i = 0; i < fm.fm_mapped_extents; i++) {
			struct fiemap_extent_rec* e = &fm.fm_extents[i];
			printf(" %llu:%llu:%llu:%u", (unsigned long long)e->fe_logical, (unsigned long long)e->fe_physical,
				(unsigned long long)e->fe_length, e->fe_flags);
			start = e->fe_logical + e->fe_length;
			last = e->fe_flags & 1;
		}
		if (last)
			break;
	}
	printf("\n");
	close(fd);
	return 0;
}

struct linux_dirent64_rec {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static int do_list(const char* path)
{
	int fd = open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		printf("list %s error %d\n", path, errno);
		return 1;
	}
	printf("list %s", path);
	char buf[4096];
	for (;;) {
		long n = syscall(SYS_getdents64, fd, buf, sizeof(buf));
		if (n < 0) {
			printf(" error%d", errno);
			break;
		}
		if (n == 0)
			break;
		for (long off = 0; off < n;) {
			struct linux_dirent64_rec* d = (struct linux_dirent64_rec*)(buf + off);
			printf(" %s@%lld:%u", d->d_name, (long long)d->d_off, d->d_type);
			off += d->d_reclen;
		}
	}
	printf("\n");
	close(fd);
	return 0;
}

static int do_attrs(const char* path)
{
	int fd = open(path, O_RDONLY | O_NONBLOCK);
	unsigned flags = 0, version = 0;
	if (fd < 0 || ioctl(fd, 0x80046601u, &flags) || ioctl(fd, 0x80046603u, &version)) {
		printf("attrs %s error %d\n", path, errno);
		return 1;
	}
	int set_errno = ioctl(fd, 0x40046602u, &flags) ? errno : 0;
	printf("attrs %s %x %u %d\n", path, flags, version, set_errno);
	close(fd);
	return 0;
}

int main(int argc, char** argv)
{
	if (argc < 3)
		return 2;
	int rc = 0;
	if (!strcmp(argv[1], "bmap") || !strcmp(argv[1], "fiemap") || !strcmp(argv[1], "list") ||
	    !strcmp(argv[1], "attrs")) {
		for (int i = 2; i < argc; i++)
			rc |= argv[1][0] == 'b' ? do_bmap(argv[i]) : argv[1][0] == 'f' ? do_fiemap(argv[i])
				: argv[1][0] == 'l' ? do_list(argv[i]) : do_attrs(argv[i]);
	} else if (!strcmp(argv[1], "statfs")) {
		struct statfs s;
		if (statfs(argv[2], &s)) {
			printf("statfs error %d\n", errno);
			return 1;
		}
		printf("statfs %lx %ld %llu %llu %llu %llu %llu %ld %08x %08x\n", (long)s.f_type, (long)s.f_bsize,
			(unsigned long long)s.f_blocks, (unsigned long long)s.f_bfree, (unsigned long long)s.f_bavail,
			(unsigned long long)s.f_files, (unsigned long long)s.f_ffree, (long)s.f_namelen,
			(unsigned)s.f_fsid.__val[0], (unsigned)s.f_fsid.__val[1]);
	} else if ((!strcmp(argv[1], "mount") || !strcmp(argv[1], "mountrw")) && argc == 5) {
		int r = mount(argv[2], argv[3], "ext3", argv[1][5] ? 0 : MS_RDONLY, argv[4]);
		printf("%s %s %d\n", argv[1], argv[4], r ? errno : 0);
	} else {
		return 2;
	}
	return rc;
}
