/* tmpfs limits and accounting seen from a program: the block and inode
 * limits, remounts, inline and page symbolic links, holes, index pages and
 * truncation, option errors. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

enum { PG = 4096 };
static const char* M = "/mnt";

static long long free_blocks(void)
{
	struct statfs s;
	if (statfs(M, &s))
		return -1;
	return (long long)s.f_bfree;
}

static long long free_files(void)
{
	struct statfs s;
	if (statfs(M, &s))
		return -1;
	return (long long)s.f_ffree;
}

static long long blocks_of(const char* p)
{
	struct stat st;
	if (lstat(p, &st))
		return -1;
	return (long long)st.st_blocks;
}

static int do_mount(const char* opts) { return mount("tmpfs", M, "tmpfs", 0, opts) ? -errno : 0; }
static int do_remount(const char* opts) { return mount("tmpfs", M, "tmpfs", MS_REMOUNT, opts) ? -errno : 0; }
static void do_umount(void) { CHECK_EQ(umount(M), 0); }

static int write_at(const char* p, off_t off, size_t n)
{
	static char buf[16 * PG];
	memset(buf, 'x', sizeof(buf));
	int fd = open(p, O_WRONLY | O_CREAT, 0644);
	if (fd < 0)
		return -errno;
	ssize_t w = pwrite(fd, buf, n, off);
	int err = w < 0 ? -errno : (size_t)w != n ? -EIO : 0;
	close(fd);
	return err;
}

/* The statistics report the mount's limits; the block limit ends writes
 * with ENOSPC and truncation gives every block back. */
static void block_limit_gives_enospc_and_truncation_returns_blocks(void)
{
	CHECK_EQ(do_mount("size=64k,nr_inodes=100"), 0);
	struct statfs s;
	CHECK_EQ(statfs(M, &s), 0);
	CHECK_EQ(s.f_type, 0x01021994);
	CHECK_EQ(s.f_bsize, PG);
	CHECK_EQ(s.f_blocks, 16);
	CHECK_EQ(s.f_bfree, 16);
	CHECK_EQ(s.f_files, 100);
	CHECK_EQ(s.f_ffree, 99);          /* the root directory */
	/* 16 pages fill the direct entries and the limit exactly. */
	CHECK_EQ(write_at("/mnt/f", 0, 16 * PG), 0);
	CHECK_EQ(free_blocks(), 0);
	CHECK_EQ(blocks_of("/mnt/f"), 16 * 8);
	CHECK_EQ(write_at("/mnt/f", 16 * PG, 1), -ENOSPC);
	CHECK_EQ(write_at("/mnt/g", 0, 1), -ENOSPC);
	struct stat st;
	CHECK_EQ(stat("/mnt/f", &st), 0);
	CHECK_EQ(st.st_size, 16 * PG);
	CHECK_EQ(truncate("/mnt/f", 0), 0);
	CHECK_EQ(blocks_of("/mnt/f"), 0);
	CHECK_EQ(free_blocks(), 16);
	CHECK_EQ(unlink("/mnt/f"), 0);
	unlink("/mnt/g");
	do_umount();
}

/* A write of several new pages takes their blocks together: a write
 * the limit cannot hold whole still writes the pages that fit, a write
 * that stops at a fault gives back the blocks of the pages it did not
 * write, and a write past the direct entries still finds the blocks of
 * its index pages. */
static void multi_page_writes_take_exactly_the_blocks_they_use(void)
{
	CHECK_EQ(do_mount("size=64k"), 0);
	CHECK_EQ(write_at("/mnt/f", 0, 8 * PG), 0);
	CHECK_EQ(free_blocks(), 8);
	CHECK_EQ(blocks_of("/mnt/f"), 8 * 8);
	/* 12 pages into 8 free blocks: a short write of 8 pages. */
	static char buf[12 * PG];
	memset(buf, 'y', sizeof(buf));
	int fd = open("/mnt/f", O_WRONLY);
	CHECK_EQ(pwrite(fd, buf, sizeof(buf), 8 * PG), 8 * PG);
	close(fd);
	CHECK_EQ(free_blocks(), 0);
	CHECK_EQ(blocks_of("/mnt/f"), 16 * 8);
	CHECK_EQ(truncate("/mnt/f", 0), 0);
	CHECK_EQ(free_blocks(), 16);
	/* A source whose second half is not mapped: 4 of 8 pages written,
	 * 4 blocks taken. */
	char* src = mmap(NULL, 8 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(src != MAP_FAILED);
	memset(src, 'z', 4 * PG);
	CHECK_EQ(munmap(src + 4 * PG, 4 * PG), 0);
	fd = open("/mnt/f", O_WRONLY);
	CHECK_EQ(pwrite(fd, src, 8 * PG, 0), 4 * PG);
	close(fd);
	munmap(src, 4 * PG);
	CHECK_EQ(free_blocks(), 12);
	CHECK_EQ(blocks_of("/mnt/f"), 4 * 8);
	CHECK_EQ(unlink("/mnt/f"), 0);
	CHECK_EQ(free_blocks(), 16);
	do_umount();
	/* 20 pages: 16 direct ones, then the top index page and one index
	 * page with pages 16 to 19; rewriting the end and adding two pages
	 * takes two blocks more. */
	CHECK_EQ(do_mount("size=1m"), 0);
	long long before = free_blocks();
	CHECK_EQ(write_at("/mnt/g", 0, 12 * PG), 0);
	fd = open("/mnt/g", O_WRONLY | O_APPEND);
	CHECK_EQ(write(fd, buf, 8 * PG), 8 * PG);
	close(fd);
	CHECK_EQ(free_blocks(), before - 22);
	CHECK_EQ(blocks_of("/mnt/g"), 22 * 8);
	CHECK_EQ(write_at("/mnt/g", 18 * PG, 4 * PG), 0);
	CHECK_EQ(free_blocks(), before - 24);
	CHECK_EQ(unlink("/mnt/g"), 0);
	CHECK_EQ(free_blocks(), before);
	do_umount();
}

/* Page 16 is the first beyond the direct entries: it costs the top index
 * page and one index page besides itself, and truncation frees all three. */
static void index_pages_count_as_blocks(void)
{
	CHECK_EQ(do_mount("size=1m"), 0);
	long long before = free_blocks();
	CHECK_EQ(write_at("/mnt/sparse", 16 * PG, 1), 0);
	CHECK_EQ(blocks_of("/mnt/sparse"), 24);
	CHECK_EQ(free_blocks(), before - 3);
	/* Reading the hole before it gives zeroes and allocates nothing. */
	int fd = open("/mnt/sparse", O_RDONLY);
	char buf[PG];
	memset(buf, 1, sizeof(buf));
	CHECK_EQ(pread(fd, buf, sizeof(buf), 5 * PG), PG);
	int zero = 1;
	for (int i = 0; i < PG; i++)
		zero &= buf[i] == 0;
	CHECK(zero);
	close(fd);
	CHECK_EQ(blocks_of("/mnt/sparse"), 24);
	/* Down to 10 pages: only the direct entries are left. */
	CHECK_EQ(truncate("/mnt/sparse", 10 * PG), 0);
	CHECK_EQ(blocks_of("/mnt/sparse"), 0);
	CHECK_EQ(free_blocks(), before);
	unlink("/mnt/sparse");
	/* With one block left a page needing an index page fails; a direct
	 * page still fits. */
	CHECK_EQ(do_remount("size=1m"), 0);
	long long left = free_blocks();
	CHECK_EQ(write_at("/mnt/fill", 0, 16 * PG), 0);
	long long i = 0;
	char name[32];
	while (free_blocks() > 1 && i < 1000) {
		snprintf(name, sizeof(name), "/mnt/p%lld", i++);
		CHECK_EQ(write_at(name, 0, 1), 0);
	}
	CHECK_EQ(free_blocks(), 1);
	CHECK_EQ(write_at("/mnt/fill", 16 * PG, 1), -ENOSPC);
	CHECK_EQ(write_at("/mnt/last", 0, 1), 0);
	CHECK_EQ(free_blocks(), 0);
	(void)left;
	do_umount();
}

/* Every name costs an inode of the limit, hard links included. */
static void inode_limit_counts_hard_links(void)
{
	CHECK_EQ(do_mount("nr_inodes=4"), 0);
	CHECK_EQ(free_files(), 3);
	int fd = open("/mnt/a", O_CREAT | O_WRONLY, 0644);
	CHECK(fd >= 0);
	close(fd);
	CHECK_EQ(link("/mnt/a", "/mnt/b"), 0);
	CHECK_EQ(link("/mnt/a", "/mnt/c"), 0);
	CHECK_EQ(free_files(), 0);
	CHECK_EQ(link("/mnt/a", "/mnt/d") ? -errno : 0, -ENOSPC);
	CHECK_EQ(open("/mnt/e", O_CREAT | O_WRONLY, 0644) < 0 ? -errno : 0, -ENOSPC);
	CHECK_EQ(mkdir("/mnt/dir", 0755) ? -errno : 0, -ENOSPC);
	CHECK_EQ(symlink("a", "/mnt/s") ? -errno : 0, -ENOSPC);
	CHECK_EQ(unlink("/mnt/b"), 0);
	CHECK_EQ(free_files(), 1);
	CHECK_EQ(mkdir("/mnt/dir", 0755), 0);
	CHECK_EQ(rmdir("/mnt/dir"), 0);
	CHECK_EQ(unlink("/mnt/a"), 0);
	CHECK_EQ(unlink("/mnt/c"), 0);
	CHECK_EQ(free_files(), 3);
	do_umount();
}

/* A remount below what is in use, or from unlimited to limited, is
 * refused and changes nothing; mode, uid and gid are ignored. */
static void remount_below_usage_or_to_limited_is_refused(void)
{
	CHECK_EQ(do_mount("size=64k,nr_inodes=10,mode=700"), 0);
	CHECK_EQ(write_at("/mnt/f", 0, 10 * PG), 0);
	CHECK_EQ(do_remount("size=32k"), -EINVAL);
	struct statfs s;
	CHECK_EQ(statfs(M, &s), 0);
	CHECK_EQ(s.f_blocks, 16);
	CHECK_EQ(s.f_bfree, 6);
	CHECK_EQ(do_remount("nr_inodes=1"), -EINVAL);
	CHECK_EQ(do_remount("size=40k,nr_inodes=5,mode=755"), 0);
	CHECK_EQ(statfs(M, &s), 0);
	CHECK_EQ(s.f_blocks, 10);
	CHECK_EQ(s.f_bfree, 0);
	CHECK_EQ(s.f_files, 5);
	CHECK_EQ(s.f_ffree, 3);
	struct stat st;
	CHECK_EQ(stat(M, &st), 0);
	CHECK_EQ(st.st_mode & 07777, 0700);
	do_umount();
	/* size=0 and nr_inodes=0 mean no limit. */
	CHECK_EQ(do_mount("size=0,nr_inodes=0"), 0);
	CHECK_EQ(do_remount("size=1m"), -EINVAL);
	CHECK_EQ(do_remount("nr_inodes=10"), -EINVAL);
	CHECK_EQ(statfs(M, &s), 0);
	CHECK_EQ(s.f_blocks, 0);
	CHECK_EQ(s.f_files, 0);
	do_umount();
}

/* A target of 91 characters (92 bytes with its zero) is kept in the inode;
 * one of 92 takes a page. */
static void symlink_of_91_is_inline_and_92_takes_a_page(void)
{
	CHECK_EQ(do_mount("size=1m"), 0);
	char t91[92], t92[93], back[200];
	memset(t91, 'a', 91);
	t91[91] = 0;
	memset(t92, 'b', 92);
	t92[92] = 0;
	long long b0 = free_blocks();
	CHECK_EQ(symlink(t91, "/mnt/l91"), 0);
	CHECK_EQ(blocks_of("/mnt/l91"), 0);
	CHECK_EQ(free_blocks(), b0);
	CHECK_EQ(symlink(t92, "/mnt/l92"), 0);
	CHECK_EQ(blocks_of("/mnt/l92"), 8);
	CHECK_EQ(free_blocks(), b0 - 1);
	CHECK_EQ(readlink("/mnt/l91", back, sizeof(back)), 91);
	CHECK(!memcmp(back, t91, 91));
	CHECK_EQ(readlink("/mnt/l92", back, sizeof(back)), 92);
	CHECK(!memcmp(back, t92, 92));
	/* Both are followed. */
	CHECK_EQ(symlink("l92", "/mnt/via"), 0);
	CHECK_EQ(write_at("/mnt/target", 0, 5), 0);
	CHECK_EQ(unlink("/mnt/l92"), 0);
	CHECK_EQ(free_blocks(), b0 - 1);       /* only the target's page */
	CHECK_EQ(symlink("target", "/mnt/l92"), 0);
	struct stat st;
	CHECK_EQ(stat("/mnt/via", &st), 0);
	CHECK_EQ(st.st_size, 5);
	char long_target[4097];
	memset(long_target, 'c', 4096);
	long_target[4096] = 0;
	CHECK_EQ(symlink(long_target, "/mnt/toolong") ? -errno : 0, -ENAMETOOLONG);
	unlink("/mnt/l91");
	unlink("/mnt/l92");
	unlink("/mnt/via");
	unlink("/mnt/target");
	do_umount();
}

/* Rejected option lists fail the mount with EINVAL. */
static void bad_options_are_refused(void)
{
	static const char* bad[] = { "size", "size=10q", "nr_inodes=1x", "mode=9", "mpol=default", "colour=blue",
		"uid=abc", "size=", "nr_blocks=", "=5", "size=1,2", "mpol=bind:0,1", "nr_inodes=4,mode=755,9" };
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int err = do_mount(bad[i]);
		if (err != -EINVAL) {
			printf("option %s: %d\n", bad[i], err);
			failures++;
			if (!err)
				do_umount();
		}
	}
	/* uid and gid in any base, the mode in octal; empty words skipped. */
	CHECK_EQ(do_mount("uid=0x10,,gid=010,mode=0750,size=50%"), 0);
	struct stat st;
	CHECK_EQ(stat(M, &st), 0);
	CHECK_EQ(st.st_uid, 16);
	CHECK_EQ(st.st_gid, 8);
	CHECK_EQ(st.st_mode & 07777, 0750);
	do_umount();
	/* size=1000 rounds up to one block. */
	CHECK_EQ(do_mount("size=1000"), 0);
	struct statfs s;
	CHECK_EQ(statfs(M, &s), 0);
	CHECK_EQ(s.f_blocks, 1);
	do_umount();
}

/* A file mapped shared by parent and child: what the child writes through
 * its mapping is in the file afterwards, and a fault beyond the end is a
 * bus error. */
static void mapped_tmpfs_file_is_shared_with_a_child(void)
{
	CHECK_EQ(do_mount("size=1m"), 0);
	int fd = open("/mnt/m", O_RDWR | O_CREAT, 0644);
	CHECK_EQ(ftruncate(fd, 2 * PG), 0);
	char* p = mmap(0, 3 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	pid_t c = fork();
	if (c == 0) {
		strcpy(p + PG, "from the child");
		_exit(0);
	}
	int status;
	waitpid(c, &status, 0);
	char buf[32] = { 0 };
	CHECK_EQ(pread(fd, buf, 14, PG), 14);
	CHECK(!strcmp(buf, "from the child"));
	c = fork();
	if (c == 0) {
		p[2 * PG] = 1;
		_exit(0);
	}
	waitpid(c, &status, 0);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	munmap(p, 3 * PG);
	close(fd);
	unlink("/mnt/m");
	do_umount();
}

/* MADV_REMOVE over a shared writable mapping punches a hole: the pages go
 * from the mapping and the file (zeroes read back, blocks returned), the
 * pages around stay, the size does not change; a read-only shared mapping
 * is refused. */
static void madvise_remove_punches_a_hole_and_unmaps_it(void)
{
	CHECK_EQ(do_mount("size=1m"), 0);
	int fd = open("/mnt/h", O_RDWR | O_CREAT, 0644);
	char* p = mmap(0, 8 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_EQ(ftruncate(fd, 8 * PG), 0);
	CHECK(p != MAP_FAILED);
	for (int i = 0; i < 8; i++)
		memset(p + i * PG, 'a' + i, PG);
	long long blocks = blocks_of("/mnt/h"), free0 = free_blocks();
	CHECK_EQ(blocks, 8 * 8);
	CHECK_EQ(madvise(p + 2 * PG, 3 * PG, MADV_REMOVE), 0);
	CHECK_EQ(blocks_of("/mnt/h"), blocks - 3 * 8);
	CHECK_EQ(free_blocks(), free0 + 3);
	char b[4];
	CHECK_EQ(pread(fd, b, 1, 3 * PG), 1);
	CHECK_EQ(b[0], 0);
	CHECK_EQ(pread(fd, b, 1, 5 * PG), 1);
	CHECK_EQ(b[0], 'f');
	CHECK_EQ(blocks_of("/mnt/h"), blocks - 3 * 8);   /* reading a hole allocates nothing */
	int zero = 1, kept = 1;
	for (int i = 0; i < 8; i++)
		for (int j = 0; j < PG; j += 512) {
			if (i >= 2 && i < 5)
				zero &= p[i * PG + j] == 0;
			else
				kept &= p[i * PG + j] == 'a' + i;
		}
	CHECK(zero);
	CHECK(kept);
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 8 * PG);
	munmap(p, 8 * PG);
	CHECK_EQ(fstat(fd, &st), 0);
	long long after = blocks_of("/mnt/h");
	CHECK_EQ(madvise(p, PG, MADV_REMOVE), -1);   /* nothing mapped there now */
	char* q = mmap(0, 8 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK_EQ(madvise(q + 6 * PG, 2 * PG, MADV_REMOVE), 0);
	CHECK_EQ(blocks_of("/mnt/h"), after - 2 * 8);
	munmap(q, 8 * PG);
	char* r = mmap(0, PG, PROT_READ, MAP_SHARED, fd, 0);
	CHECK_EQ(madvise(r, PG, MADV_REMOVE), -1);
	CHECK_EQ(errno, EACCES);
	munmap(r, PG);
	close(fd);
	unlink("/mnt/h");
	do_umount();
}

/* A vectored read whose segment ends inside a page, the next one going on
 * in that page, met the page the read had already taken from the run it
 * pinned ahead (the kernel followed a null page).  Every layout must read
 * back exactly the file's bytes. */
static void readv_segment_ending_inside_a_page_oopsed(void)
{
	CHECK_EQ(do_mount("size=1m"), 0);
	int fd = open("/mnt/v", O_RDWR | O_CREAT, 0644);
	static char data[6 * PG], got[6 * PG];
	for (int i = 0; i < 6 * PG; i++)
		data[i] = (char)(i * 7 + i / PG);
	CHECK_EQ(write(fd, data, sizeof(data)), (long)sizeof(data));
	static const struct { size_t len[4]; } cases[] = {
		{ { 100, 100, 5000, 0 } },            /* two segments inside page 0 */
		{ { PG - 1, 1, 1, PG } },             /* page end, then page start twice */
		{ { 3 * PG + 5, 7, PG, 2 * PG } },    /* across pages, then within one */
		{ { 1, 1, 1, 6 * PG } },              /* tiny segments, then the rest */
	};
	for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		memset(got, 0, sizeof(got));
		struct iovec v[4];
		size_t at = 0, want = 0;
		for (int k = 0; k < 4; k++) {
			size_t n = cases[c].len[k];
			if (at + n > sizeof(got))
				n = sizeof(got) - at;
			v[k].iov_base = got + at;
			v[k].iov_len = n;
			at += n;
			want += n;
		}
		CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
		CHECK_EQ(readv(fd, v, 4), (long)want);
		CHECK_EQ(memcmp(got, data, want), 0);
	}
	close(fd);
	unlink("/mnt/v");
	do_umount();
}

int main(void)
{
	mkdir(M, 0755);
	block_limit_gives_enospc_and_truncation_returns_blocks();
	index_pages_count_as_blocks();
	multi_page_writes_take_exactly_the_blocks_they_use();
	inode_limit_counts_hard_links();
	remount_below_usage_or_to_limited_is_refused();
	symlink_of_91_is_inline_and_92_takes_a_page();
	bad_options_are_refused();
	mapped_tmpfs_file_is_shared_with_a_child();
	madvise_remove_punches_a_hole_and_unmaps_it();
	readv_segment_ending_inside_a_page_oopsed();
	printf("l_tmpfs: %s\n", failures ? "FAIL" : "ok");
	return failures != 0;
}
