/* Huge pages from a program, booted with hugepages=8: the pool in
 * /proc/meminfo, sysctl and sysfs, hugetlbfs files mapped by two processes,
 * reservations, surplus pages, the owner's copy-on-write under an empty
 * pool, quota faults, mount options and statfs. */
#define _FILE_OFFSET_BITS 64
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/shm.h>
#include <sys/klog.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include "meminfo.h"

static int failures;
#include "../check.h"

#define HP (4ul << 20)
static const char* M = "/huge";


static long read_long(const char* path)
{
	FILE* f = fopen(path, "r");
	long v = -1;
	if (f) {
		if (fscanf(f, "%ld", &v) != 1)
			v = -2;
		fclose(f);
	}
	return v;
}

static int write_str(const char* path, const char* s)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	ssize_t w = write(fd, s, strlen(s));
	close(fd);
	return w < 0 ? -errno : (int)w;
}

static const char* SYS = "/sys/kernel/mm/hugepages/hugepages-4096kB/";
static long sysfs(const char* name)
{
	char p[128];
	snprintf(p, sizeof(p), "%s%s", SYS, name);
	return read_long(p);
}

/* Whether the kernel log holds the text. */
static int log_has(const char* text)
{
	static char buf[1 << 16];
	int n = klogctl(3, buf, sizeof(buf) - 1);
	if (n < 0)
		return 0;
	buf[n] = 0;
	return strstr(buf, text) != 0;
}

static int run_child(void (*fn)(void* arg), void* arg)
{
	pid_t c = fork();
	if (c == 0) {
		fn(arg);
		_exit(0);
	}
	int st;
	waitpid(c, &st, 0);
	return st;
}

static void boot_pool_and_reports(void)
{
	CHECK(log_has("HugeTLB registered 4 MB page size, pre-allocated 8 pages\n"));
	CHECK_EQ(meminfo_kb("HugePages_Total"), 8);
	CHECK_EQ(meminfo_kb("HugePages_Free"), 8);
	CHECK_EQ(meminfo_kb("HugePages_Rsvd"), 0);
	CHECK_EQ(meminfo_kb("HugePages_Surp"), 0);
	CHECK_EQ(meminfo_kb("Hugepagesize"), 4096);
	CHECK_EQ(read_long("/proc/sys/vm/nr_hugepages"), 8);
	CHECK_EQ(sysfs("nr_hugepages"), 8);
	CHECK_EQ(sysfs("free_hugepages"), 8);
	CHECK_EQ(sysfs("resv_hugepages"), 0);
	CHECK_EQ(sysfs("surplus_hugepages"), 0);
	CHECK_EQ(sysfs("nr_overcommit_hugepages"), 0);
}

static void read_pattern(void* arg)
{
	int fd = open("/huge/data", O_RDWR);
	unsigned* p = mmap(0, 4 * HP, PROT_READ, MAP_SHARED, fd, 0);
	if (p == MAP_FAILED)
		_exit(2);
	for (unsigned i = 0; i < 4 * HP / 4; i += 1024)
		if (p[i] != i * 7 + 1)
			_exit(3);
	(void)arg;
	_exit(0);
}

/* A 16 MiB file: four huge pages written through one process's mapping
 * are there for another process, and for read(). */
static void file_mapped_by_two_processes(void)
{
	int fd = open("/huge/data", O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0);
	unsigned* p = mmap(0, 4 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p == MAP_FAILED)
		return;
	CHECK_EQ((unsigned long)p % HP, 0);
	CHECK_EQ(meminfo_kb("HugePages_Rsvd"), 4);
	CHECK_EQ(meminfo_kb("HugePages_Free"), 8);
	for (unsigned i = 0; i < 4 * HP / 4; i += 1024)
		p[i] = i * 7 + 1;
	CHECK_EQ(meminfo_kb("HugePages_Rsvd"), 0);
	CHECK_EQ(meminfo_kb("HugePages_Free"), 4);
	struct stat st;
	CHECK_EQ(fstat(fd, &st), 0);
	CHECK_EQ(st.st_size, 4 * HP);
	CHECK_EQ(st.st_blocks, 4 * HP / 512);
	printf("l_hugetlb: mapped at %p\n", (void*)p);
	CHECK_EQ(munmap(p, 4 * HP), 0);
	int status = run_child(read_pattern, 0);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	unsigned v = 0;
	CHECK_EQ(pread(fd, &v, 4, 3 * HP + 4096 * 4), 4);
	CHECK_EQ(v, (3 * HP / 4 + 4096) * 7 + 1);
	/* No write calls, no unaligned truncation or offsets. */
	CHECK_EQ(write(fd, &v, 4) < 0 ? errno : 0, EINVAL);
	CHECK_EQ(ftruncate(fd, HP + 4096) ? errno : 0, EINVAL);
	CHECK(mmap(0, HP, PROT_READ, MAP_SHARED, fd, 4096) == MAP_FAILED && errno == EINVAL);
	/* Shrinking gives the pages back. */
	CHECK_EQ(ftruncate(fd, HP), 0);
	CHECK_EQ(meminfo_kb("HugePages_Free"), 7);
	close(fd);
	CHECK_EQ(unlink("/huge/data"), 0);
	CHECK_EQ(meminfo_kb("HugePages_Free"), 8);
	CHECK_EQ(meminfo_kb("HugePages_Rsvd"), 0);
}

/* Holes read as zeroes, the end as nothing. */
static void holes_and_end_of_file(void)
{
	int fd = open("/huge/holes", O_RDWR | O_CREAT, 0644);
	CHECK_EQ(ftruncate(fd, 2 * HP), 0);
	char buf[8192];
	memset(buf, 1, sizeof(buf));
	CHECK_EQ(pread(fd, buf, sizeof(buf), HP - 4096), (long)sizeof(buf));
	int zero = 1;
	for (unsigned i = 0; i < sizeof(buf); i++)
		zero &= buf[i] == 0;
	CHECK(zero);
	CHECK_EQ(pread(fd, buf, sizeof(buf), 2 * HP), 0);
	CHECK_EQ(meminfo_kb("HugePages_Free"), 8);
	close(fd);
	unlink("/huge/holes");
}

/* A read pin of a private area's hole hands out the zero page for that huge
 * page only and allocates nothing; a populated huge page after it gives its
 * own data, and a huge page the file holds gives the file's data. */
static void private_hole_pins_the_zero_page(void)
{
	int fd = open("/huge/private", O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(ftruncate(fd, 3 * HP), 0);
	char* s = mmap(0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 2 * HP);
	CHECK(s != MAP_FAILED);
	strcpy(s + 8, "the file's third huge page");
	munmap(s, HP);
	char* p = mmap(0, 3 * HP, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(p != MAP_FAILED);
	strcpy(p + HP + 16, "a private copy");
	int mem = open("/proc/self/mem", O_RDONLY);
	CHECK(mem >= 0);
	long free_before = meminfo_kb("HugePages_Free");
	static char b[2 * 4096 + 64];
	memset(b, 1, sizeof(b));
	/* The hole: the first huge page, across small-page boundaries. */
	CHECK_EQ(pread(mem, b, sizeof(b), (off_t)(uintptr_t)(p + HP - sizeof(b))), (long)sizeof(b));
	int zero = 1;
	for (unsigned i = 0; i < sizeof(b); i++)
		zero &= b[i] == 0;
	CHECK(zero);
	CHECK_EQ(meminfo_kb("HugePages_Free"), free_before);
	/* From the hole's end into the populated huge page. */
	char c[64] = { 0 };
	CHECK_EQ(pread(mem, c, 32, (off_t)(uintptr_t)(p + HP - 2)), 32);
	CHECK(c[0] == 0 && c[1] == 0 && !strcmp(c + 18, "a private copy"));
	/* The file's own page, not the zero page. */
	memset(c, 0, sizeof(c));
	CHECK_EQ(pread(mem, c, 40, (off_t)(uintptr_t)(p + 2 * HP)), 40);
	CHECK(!strcmp(c + 8, "the file's third huge page"));
	CHECK_EQ(meminfo_kb("HugePages_Free"), free_before);
	close(mem);
	munmap(p, 3 * HP);
	close(fd);
	unlink("/huge/private");
}

/* Pinning a huge-page area's pieces: /proc/self/mem reads it through the
 * kernel's page pinning (which refused huge-page areas), and the pin
 * faults in a huge page that is not there yet. */
static void huge_area_is_pinned_for_proc_mem(void)
{
	int fd = open("/huge/pinned", O_RDWR | O_CREAT, 0644);
	char* p = mmap(0, 2 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	strcpy(p + 4090, "in the first huge page");
	int mem = open("/proc/self/mem", O_RDONLY);
	CHECK(mem >= 0);
	char b[64] = { 0 };
	/* Across a 4 KiB boundary inside the huge page. */
	CHECK_EQ(pread(mem, b, 22, (off_t)(uintptr_t)(p + 4090)), 22);
	CHECK(!strcmp(b, "in the first huge page"));
	long free_before = meminfo_kb("HugePages_Free");
	memset(b, 1, sizeof(b));
	CHECK_EQ(pread(mem, b, 64, (off_t)(uintptr_t)(p + HP + 100)), 64);
	int zero = 1;
	for (int i = 0; i < 64; i++)
		zero &= b[i] == 0;
	CHECK(zero);
	CHECK_EQ(meminfo_kb("HugePages_Free"), free_before - 1);
	close(mem);
	munmap(p, 2 * HP);
	close(fd);
	unlink("/huge/pinned");
}

static void touch_ten(void* arg)
{
	char* p = arg;
	for (int i = 0; i < 10; i++)
		p[i * HP] = 1;
}

/* Without a reservation, a fault past the last free huge page fails the
 * faulting task with SIGBUS: it used to go to the out-of-memory handling,
 * which kills tasks for memory that would not have helped. */
static void fault_beyond_an_empty_pool_was_handled_as_out_of_memory(void)
{
	int fd = open("/huge/noreserve", O_RDWR | O_CREAT, 0644);
	char* p = mmap(0, 10 * HP, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
	CHECK(p != MAP_FAILED);
	CHECK_EQ(meminfo_kb("HugePages_Rsvd"), 0);
	int status = run_child(touch_ten, p);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	CHECK_EQ(meminfo_kb("HugePages_Free"), 0);
	CHECK_EQ(munmap(p, 10 * HP), 0);
	close(fd);
	CHECK_EQ(unlink("/huge/noreserve"), 0);
	CHECK_EQ(meminfo_kb("HugePages_Free"), 8);
}

/* More than the pool with its reservation fails at mmap; the pool grows
 * and shrinks; overcommit supplies surplus pages that go when unmapped. */
static void pool_resize_and_surplus(void)
{
	int fd = open("/huge/big", O_RDWR | O_CREAT, 0644);
	CHECK(mmap(0, 10 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED && errno == ENOMEM);
	CHECK_EQ(meminfo_kb("HugePages_Rsvd"), 0);
	CHECK(write_str("/proc/sys/vm/nr_hugepages", "10\n") > 0);
	CHECK_EQ(read_long("/proc/sys/vm/nr_hugepages"), 10);
	CHECK_EQ(meminfo_kb("HugePages_Total"), 10);
	char* p = mmap(0, 10 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	CHECK_EQ(meminfo_kb("HugePages_Rsvd"), 10);
	/* Shrinking below what is reserved keeps the reserved pages. */
	CHECK(write_str("/sys/kernel/mm/hugepages/hugepages-4096kB/nr_hugepages", "6") > 0);
	CHECK_EQ(meminfo_kb("HugePages_Total"), 10);
	CHECK_EQ(meminfo_kb("HugePages_Surp"), 4);
	CHECK_EQ(munmap(p, 10 * HP), 0);
	close(fd);
	CHECK_EQ(unlink("/huge/big"), 0);
	CHECK_EQ(meminfo_kb("HugePages_Total"), 6);
	CHECK_EQ(meminfo_kb("HugePages_Surp"), 0);
	/* Not a number: ignored. */
	CHECK_EQ(write_str("/sys/kernel/mm/hugepages/hugepages-4096kB/nr_hugepages", "lots"), 0);
	CHECK_EQ(sysfs("nr_hugepages"), 6);
	/* Surplus on demand. */
	CHECK(write_str("/proc/sys/vm/nr_overcommit_hugepages", "3") > 0);
	CHECK_EQ(sysfs("nr_overcommit_hugepages"), 3);
	fd = open("/huge/over", O_RDWR | O_CREAT, 0644);
	p = mmap(0, 8 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	CHECK_EQ(meminfo_kb("HugePages_Total"), 8);
	CHECK_EQ(meminfo_kb("HugePages_Surp"), 2);
	CHECK_EQ(sysfs("surplus_hugepages"), 2);
	CHECK_EQ(sysfs("resv_hugepages"), 8);
	for (int i = 0; i < 8; i++)
		p[i * HP] = 1;
	CHECK_EQ(sysfs("free_hugepages"), 0);
	CHECK(mmap(0, 2 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, open("/huge/more", O_RDWR | O_CREAT, 0644), 0) ==
		MAP_FAILED);
	CHECK_EQ(munmap(p, 8 * HP), 0);
	close(fd);
	unlink("/huge/over");
	unlink("/huge/more");
	CHECK_EQ(meminfo_kb("HugePages_Total"), 6);
	CHECK_EQ(meminfo_kb("HugePages_Surp"), 0);
	CHECK(write_str("/proc/sys/vm/nr_overcommit_hugepages", "0") > 0);
	CHECK(write_str("/proc/sys/vm/nr_hugepages", "8") > 0);
	CHECK_EQ(meminfo_kb("HugePages_Total"), 8);
}

static char* cow_area;
static void child_touches(void* arg)
{
	(void)arg;
	sleep(1);     /* the parent writes first */
	volatile char c = cow_area[100];
	(void)c;
	_exit(0);
}

/* A private mapping's owner writes a page it shares with its child while
 * every other page is reserved: the pool has no copy to give, so the child
 * loses the page and its later fault is a bus error with a message. */
static void owner_cow_under_empty_pool_kills_child(void)
{
	int fd = open("/huge/priv", O_RDWR | O_CREAT, 0644);
	CHECK_EQ(ftruncate(fd, 8 * HP), 0);
	cow_area = mmap(0, 8 * HP, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(cow_area != MAP_FAILED);
	if (cow_area == MAP_FAILED)
		return;
	CHECK_EQ(meminfo_kb("HugePages_Rsvd"), 8);
	cow_area[100] = 5;
	pid_t c = fork();
	if (c == 0)
		child_touches(0);
	cow_area[100] = 6;     /* no page left outside the reserves */
	CHECK_EQ(cow_area[100], 6);
	int st;
	waitpid(c, &st, 0);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGBUS);
	char line[64];
	snprintf(line, sizeof(line), "PID %d killed due to inadequate hugepage pool\n", (int)c);
	CHECK(log_has(line));
	CHECK_EQ(munmap(cow_area, 8 * HP), 0);
	close(fd);
	unlink("/huge/priv");
	CHECK_EQ(meminfo_kb("HugePages_Free"), 8);
	CHECK_EQ(meminfo_kb("HugePages_Rsvd"), 0);
}

static void touch_pages(void* arg)
{
	char* p = arg;
	for (int i = 0; i < 3; i++)
		p[i * HP] = 1;
}

/* The mount's block limit, options and statistics. */
static void mount_limits_and_options(void)
{
	CHECK_EQ(mount("none", "/lim", "hugetlbfs", 0, "size=8M,nr_inodes=2,mode=1770"), 0);
	struct statfs s;
	CHECK_EQ(statfs("/lim", &s), 0);
	CHECK_EQ((unsigned)s.f_type, 0x958458F6u);
	CHECK_EQ(s.f_bsize, HP);
	CHECK_EQ(s.f_blocks, 2);
	CHECK_EQ(s.f_bfree, 2);
	CHECK_EQ(s.f_files, 2);
	CHECK_EQ(s.f_namelen, 255);
	struct stat st;
	CHECK_EQ(stat("/lim", &st), 0);
	CHECK_EQ(st.st_mode & 07777, 01770);
	int fd = open("/lim/f", O_RDWR | O_CREAT, 0644);
	CHECK(fd >= 0);
	CHECK(open("/lim/g", O_RDWR | O_CREAT, 0644) < 0 && errno == ENOSPC);
	/* A reservation beyond the limit fails; without one the fault past
	 * the limit is a bus error. */
	CHECK(mmap(0, 3 * HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED);
	char* p = mmap(0, 3 * HP, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
	CHECK(p != MAP_FAILED);
	int status = run_child(touch_pages, p);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	CHECK_EQ(statfs("/lim", &s), 0);
	CHECK_EQ(s.f_bfree, 0);
	munmap(p, 3 * HP);
	close(fd);
	unlink("/lim/f");
	CHECK_EQ(statfs("/lim", &s), 0);
	CHECK_EQ(s.f_bfree, 2);
	FILE* mf = fopen("/proc/mounts", "r");
	char line[256];
	int shown = 0;
	while (mf && fgets(line, sizeof(line), mf))
		if (strstr(line, " /lim hugetlbfs rw,size=8M,nr_inodes=2,mode=1770 "))
			shown = 1;
	if (mf)
		fclose(mf);
	CHECK(shown);
	CHECK_EQ(umount("/lim"), 0);
	/* Only 4 MiB pages exist: size=3M is a limit of no page at all. */
	CHECK_EQ(mount("none", "/lim", "hugetlbfs", 0, "size=3M"), 0);
	CHECK_EQ(statfs("/lim", &s), 0);
	CHECK_EQ(s.f_blocks, 0);
	fd = open("/lim/f", O_RDWR | O_CREAT, 0644);
	CHECK(mmap(0, HP, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED);
	close(fd);
	CHECK_EQ(umount("/lim"), 0);
	/* 50% of the pool's 8 pages. */
	CHECK_EQ(mount("none", "/lim", "hugetlbfs", 0, "size=50%"), 0);
	CHECK_EQ(statfs("/lim", &s), 0);
	CHECK_EQ(s.f_blocks, 4);
	CHECK_EQ(umount("/lim"), 0);
	/* Without a size only the type, block size and name length. */
	CHECK_EQ(statfs(M, &s), 0);
	CHECK_EQ(s.f_blocks, 0);
	CHECK_EQ(s.f_files, 0);
	CHECK_EQ(s.f_bsize, HP);
	static const char* bad[] = { "pagesize=1M", "size=abc", "colour=red", "mode=9x", "nr_inodes=x" };
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int r = mount("none", "/lim", "hugetlbfs", 0, bad[i]) ? errno : 0;
		if (r != EINVAL) {
			printf("option %s: %d\n", bad[i], r);
			failures++;
			if (!r)
				umount("/lim");
		}
	}
	CHECK_EQ(mount("none", "/lim", "hugetlbfs", 0, "pagesize=4M"), 0);
	CHECK_EQ(umount("/lim"), 0);
}

/* System V segments on huge pages: reserved at creation, faulted from the
 * pool, shared across fork, whole huge pages even for one byte, SHM_LOCK a
 * no-op, SHM_INFO counting small pages, the pool back after IPC_RMID; a
 * user who may not lock memory is refused. */
static void sysv_segment_on_huge_pages(void)
{
	long free0 = sysfs("free_hugepages"), resv0 = sysfs("resv_hugepages");
	int id = shmget(IPC_PRIVATE, HP, IPC_CREAT | SHM_HUGETLB | 0600);
	CHECK(id >= 0);
	CHECK_EQ(sysfs("resv_hugepages"), resv0 + 1);
	char* p = shmat(id, 0, 0);
	CHECK(p != (char*)-1 && ((unsigned long)p & (HP - 1)) == 0);
	if (p == (char*)-1)
		return;
	p[0] = 1;
	p[HP - 1] = 2;
	CHECK_EQ(sysfs("free_hugepages"), free0 - 1);
	pid_t c = fork();
	if (c == 0) {
		char* q = shmat(id, 0, SHM_RDONLY);
		_exit(q != (char*)-1 && q[0] == 1 && q[HP - 1] == 2 ? 0 : 1);
	}
	int st;
	CHECK(waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(shmctl(id, SHM_LOCK, 0), 0);
	struct shmid_ds ds;
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.shm_perm.mode & SHM_LOCKED, 0);
	CHECK_EQ(ds.shm_nattch, 1);
	struct shm_info info;
	CHECK(shmctl(0, SHM_INFO, (struct shmid_ds*)&info) >= 0);
	CHECK(info.shm_rss >= HP / 4096);
	/* One byte still takes a whole huge page, and maps. */
	int one = shmget(IPC_PRIVATE, 1, IPC_CREAT | SHM_HUGETLB | 0600);
	CHECK(one >= 0);
	char* r = shmat(one, 0, 0);
	CHECK(r != (char*)-1);
	if (r != (char*)-1) {
		r[HP - 1] = 3;
		CHECK_EQ(shmdt(r), 0);
	}
	CHECK_EQ(shmctl(one, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.shm_segsz, 1);
	CHECK_EQ(shmctl(one, IPC_RMID, 0), 0);
	CHECK_EQ(shmdt(p), 0);
	CHECK_EQ(shmctl(id, IPC_RMID, 0), 0);
	CHECK_EQ(sysfs("free_hugepages"), free0);
	CHECK_EQ(sysfs("resv_hugepages"), resv0);
	/* Neither the capability, the group nor a memory-lock limit. */
	c = fork();
	if (c == 0) {
		unsigned long none[2] = { 0, 0 };   /* the classic call: no prlimit64 here */
		if (syscall(SYS_setrlimit, RLIMIT_MEMLOCK, none))
			_exit(2);
		if (setgid(1000) || setuid(1000))
			_exit(3);
		int r = shmget(IPC_PRIVATE, HP, IPC_CREAT | SHM_HUGETLB | 0600);
		_exit(r < 0 ? (errno & 0x7f) : 100);
	}
	CHECK(waitpid(c, &st, 0) == c && WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), EPERM);
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, 0);
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, 0);
	mkdir(M, 0755);
	mkdir("/lim", 0755);
	CHECK_EQ(mount("none", M, "hugetlbfs", 0, 0), 0);
	boot_pool_and_reports();
	file_mapped_by_two_processes();
	holes_and_end_of_file();
	huge_area_is_pinned_for_proc_mem();
	private_hole_pins_the_zero_page();
	fault_beyond_an_empty_pool_was_handled_as_out_of_memory();
	pool_resize_and_surplus();
	owner_cow_under_empty_pool_kills_child();
	mount_limits_and_options();
	sysv_segment_on_huge_pages();
	printf("l_hugetlb: %s\n", failures ? "FAIL" : "ok");
	return failures != 0;
}
