/* System V shared memory through call 117: page charging and size
 * limits, SHM_RND, removal while attached, attach counts across fork and
 * exec, shmdt of a split attachment, read-only attaches, the SHM_LOCK
 * rules, the old shminfo and /proc/sysvipc/shm. */
#include "ipc_probe.h"

static long nattch(long id)
{
	struct k_shmid64_ds ds;
	long r = k_shmctl(id, K_IPC_STAT | K_IPC_64, &ds);
	return r < 0 ? r : (long)ds.nattch;
}

static uint32_t shm_tot(void)
{
	struct k_shm_info si;
	CHECK(k_shmctl(0, K_SHM_INFO, &si) >= 0);
	return si.shm_tot;
}

static void test_sizes(void)
{
	struct k_shminfo64 i64;
	CHECK_EQ(k_shmctl(0, K_IPC_INFO | K_IPC_64, &i64), 0);   /* empty table */
	CHECK_EQ(i64.shmmax, 0x2000000);
	CHECK_EQ(i64.shmmin, 1);
	CHECK_EQ(i64.shmmni, 4096);
	CHECK_EQ(i64.shmall, 0x200000);
	CHECK_EQ(shm_tot(), 0);
	long id = k_shmget(0, 1, 0600);
	CHECK_EQ(id, 0);
	CHECK_EQ(shm_tot(), 1);   /* one byte charges a page */
	CHECK_EQ(k_shmget(0, 0, 0600), -EINVAL);
	CHECK_EQ(k_shmget(0, 0x2000001, 0600), -EINVAL);
	CHECK_EQ(k_shmget(0, 0x2000000, 0600) >= 0, 1);
	CHECK_EQ(shm_tot(), 1 + 0x2000);
	/* An existing segment smaller than asked for. */
	long k = k_shmget(0x99, 100, K_IPC_CREAT | 0600);
	CHECK(k >= 0);
	CHECK_EQ(k_shmget(0x99, 100, 0), k);
	CHECK_EQ(k_shmget(0x99, 101, 0), -EINVAL);
	CHECK_EQ(k_shmctl(k, K_IPC_RMID, NULL), 0);
	struct k_shm_info si;
	CHECK_EQ(k_shmctl(0, K_SHM_INFO, &si), 1);
	CHECK_EQ(si.used_ids, 2);
	struct k_shmid64_ds ds;
	CHECK_EQ(k_shmctl(1, K_SHM_STAT | K_IPC_64, &ds), 32769);
	CHECK_EQ(k_shmctl(32769, K_IPC_RMID, NULL), 0);
	CHECK_EQ(k_shmctl(id, K_IPC_RMID, NULL), 0);
	CHECK_EQ(shm_tot(), 0);

	/* shmmax of 3 GiB: the old record says 2147483647, the new one the value. */
	CHECK(put_text("/proc/sys/kernel/shmmax", "3221225472") > 0);
	struct k_shminfo old;
	CHECK_EQ(k_shmctl(0, K_IPC_INFO, &old), 0);
	CHECK_EQ(old.shmmax, 2147483647);
	CHECK_EQ(k_shmctl(0, K_IPC_INFO | K_IPC_64, &i64), 0);
	CHECK_EQ(i64.shmmax, 3221225472u);
	CHECK(put_text("/proc/sys/kernel/shmmax", "33554432") > 0);
}

static void test_attach(void)
{
	long id = k_shmget(0x4242, 3 * 4096, K_IPC_CREAT | 0600);
	CHECK(id >= 0);
	long a = k_shmat(id, NULL, 0);
	CHECK(attach_ok(a) && !(a & 4095));
	char* p = (char*)a;
	strcpy(p, "shared");
	CHECK_EQ(nattch(id), 1);
	/* A second attach sees the same pages. */
	long b = k_shmat(id, NULL, K_SHM_RDONLY);
	CHECK(attach_ok(b) && b != a);
	CHECK(!strcmp((char*)b, "shared"));
	CHECK_EQ(nattch(id), 2);
	CHECK_EQ(k_shmdt((void*)b), 0);
	CHECK_EQ(k_shmdt((void*)b), -EINVAL);
	CHECK_EQ(k_shmdt((void*)(a + 1)), -EINVAL);
	CHECK_EQ(nattch(id), 1);

	/* Address rules: misaligned needs SHM_RND; an occupied range needs SHM_REMAP. */
	void* hole = mmap(NULL, 8 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(hole != MAP_FAILED);
	munmap(hole, 8 * 4096);
	char* want = (char*)hole + 4096;
	CHECK_EQ(k_shmat(id, want + 0x123, 0), -EINVAL);
	CHECK_EQ(k_shmat(id, want + 0x123, K_SHM_RND), (long)want);
	CHECK(!strcmp(want, "shared"));
	CHECK_EQ(k_shmat(id, want, 0), -EINVAL);   /* overlaps the attach above */
	CHECK_EQ(k_shmat(id, NULL, K_SHM_REMAP), -EINVAL);
	CHECK_EQ(k_shmat(id, want, K_SHM_REMAP), (long)want);
	CHECK_EQ(nattch(id), 2);
	CHECK_EQ(k_shmdt(want), 0);
	CHECK_EQ(nattch(id), 1);

	/* Fork adds one per inherited mapping; the child's shmdt takes one away. */
	int pipefd[2];
	CHECK_EQ(pipe(pipefd), 0);
	pid_t c = fork();
	if (c == 0) {
		char x;
		close(pipefd[1]);
		(void)!read(pipefd[0], &x, 1);
		p[0] = 'S';
		_exit(k_shmdt(p) == 0 && nattch(id) == 1 ? 0 : 1);
	}
	close(pipefd[0]);
	CHECK_EQ(nattch(id), 2);
	close(pipefd[1]);
	CHECK_EQ(child_status(c), 0);
	CHECK_EQ(p[0], 'S');
	CHECK_EQ(nattch(id), 1);

	/* An mprotect that splits the attachment: shmdt at its start removes all pieces. */
	CHECK_EQ(mprotect(p + 4096, 4096, PROT_READ), 0);
	CHECK_EQ(nattch(id), 3);
	CHECK_EQ(k_shmdt(p), 0);
	CHECK_EQ(nattch(id), 0);
	CHECK_EQ(mprotect(p + 2 * 4096, 4096, PROT_READ), -1);   /* nothing left there */

	/* A read-only attach cannot be made writable. */
	long r = k_shmat(id, NULL, K_SHM_RDONLY);
	CHECK(attach_ok(r));
	CHECK_EQ(mprotect((void*)r, 4096, PROT_READ | PROT_WRITE), -1);
	CHECK_EQ(errno, EACCES);
	CHECK_EQ(k_shmdt((void*)r), 0);

	/* Removal while attached: the key is free at once, the mapping keeps
	 * working, the listing shows it until the last detach destroys it. */
	a = k_shmat(id, NULL, 0);
	p = (char*)a;
	CHECK_EQ(k_shmctl(id, K_IPC_RMID, NULL), 0);
	struct k_shmid64_ds ds;
	CHECK_EQ(k_shmctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	CHECK_EQ(ds.perm.key, 0);
	CHECK_EQ(ds.perm.mode & 0x200, 0x200);
	long fresh = k_shmget(0x4242, 4096, K_IPC_CREAT | K_IPC_EXCL | 0600);
	CHECK(fresh >= 0 && fresh != id);
	CHECK(!strcmp(p, "Shared"));
	strcpy(p, "still here");
	CHECK(!strcmp(p, "still here"));
	static char view[4096];
	char idtext[32];
	snprintf(idtext, sizeof(idtext), " %10ld ", id);
	CHECK(slurp("/proc/sysvipc/shm", view, sizeof(view)) > 0 && strstr(view, idtext));
	CHECK_EQ(k_shmdt(p), 0);
	CHECK_EQ(k_shmctl(id, K_IPC_STAT | K_IPC_64, &ds), -EINVAL);
	CHECK(slurp("/proc/sysvipc/shm", view, sizeof(view)) > 0 && !strstr(view, idtext));
	CHECK_EQ(k_shmctl(fresh, K_IPC_RMID, NULL), 0);
}

/* The exec'd half: the attachment of the process before exec is gone. */
static int exec_half(long id)
{
	if (nattch(id) != 1)
		return 3;
	long a = k_shmat(id, NULL, 0);
	if (!attach_ok(a))
		return 4;
	((char*)a)[0] = 42;
	return nattch(id) == 2 ? 0 : 5;
}

static void test_exec(const char* self)
{
	long id = k_shmget(0, 4096, 0600);
	char* p = (char*)k_shmat(id, NULL, 0);
	pid_t c = fork();
	if (c == 0) {
		char arg[32];
		snprintf(arg, sizeof(arg), "%ld", id);
		if (nattch(id) != 2)
			_exit(2);
		execl(self, self, "exec-half", arg, (char*)NULL);
		_exit(6);
	}
	CHECK_EQ(child_status(c), 0);
	CHECK_EQ(p[0], 42);
	CHECK_EQ(nattch(id), 1);
	CHECK_EQ(k_shmctl(id, K_IPC_RMID, NULL), 0);
	CHECK_EQ(k_shmdt(p), 0);
}

static int user_attach_rw(long id) { long r = k_shmat(id, NULL, 0); return !attach_ok(r) ? (int)-r : 0; }
static int user_attach_ro(long id) { long r = k_shmat(id, NULL, K_SHM_RDONLY); return !attach_ok(r) ? (int)-r : 0; }
static int user_lock(long id) { long r = k_shmctl(id, K_SHM_LOCK, NULL); return r < 0 ? (int)-r : 0; }
static int user_lock_nolimit(long id)
{
	struct { unsigned long cur, max; } lim = { 0, 0 };
	if (syscall(SYS_setrlimit, 8 /* RLIMIT_MEMLOCK */, &lim))
		return 90;
	long r = k_shmctl(id, K_SHM_LOCK, NULL);
	return r < 0 ? (int)-r : 0;
}

static void test_rights(void)
{
	long id = k_shmget(0, 8192, 0444);
	CHECK_EQ(as_user(user_attach_ro, id), 0);
	CHECK_EQ(as_user(user_attach_rw, id), EACCES);
	/* SHM_LOCK: a non-owner without CAP_IPC_LOCK is refused; so is the
	 * owner with a zero RLIMIT_MEMLOCK. */
	CHECK_EQ(as_user(user_lock, id), EPERM);
	struct k_shmid64_ds ds;
	CHECK_EQ(k_shmctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	ds.perm.uid = 1000;
	CHECK_EQ(k_shmctl(id, K_IPC_SET | K_IPC_64, &ds), 0);
	CHECK_EQ(as_user(user_lock_nolimit, id), EPERM);
	CHECK_EQ(as_user(user_lock, id), 0);
	CHECK_EQ(k_shmctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	CHECK_EQ(ds.perm.mode & 0x400, 0x400);
	/* Pages touched while locked stay readable after the unlock. */
	long a = k_shmat(id, NULL, 0);
	CHECK(attach_ok(a));
	if (attach_ok(a))
		memset((void*)a, 1, 8192);
	CHECK_EQ(k_shmctl(id, K_SHM_UNLOCK, NULL), 0);
	if (attach_ok(a)) {
		CHECK_EQ(((volatile char*)a)[8191], 1);
		CHECK_EQ(k_shmdt((void*)a), 0);
	}
	CHECK_EQ(k_shmctl(id, K_IPC_STAT | K_IPC_64, &ds), 0);
	CHECK_EQ(ds.perm.mode & 0x400, 0);
	CHECK_EQ(k_shmctl(id, K_SHM_LOCK, NULL), 0);
	/* The old layout. */
	struct k_shmid_ds old;
	CHECK_EQ(k_shmctl(id, K_IPC_STAT, &old), 0);
	CHECK_EQ(old.segsz, 8192);
	CHECK_EQ(old.perm.uid, 1000);
	CHECK_EQ(old.cpid, getpid());
	CHECK_EQ(k_shmctl(id, K_IPC_RMID, NULL), 0);
	CHECK_EQ(k_shmctl(id, 7, NULL), -EINVAL);
	CHECK_EQ(k_shmctl(-1, K_IPC_STAT, &ds), -EINVAL);
}

static void test_proc_view(void)
{
	long id = k_shmget(0x7c7c, 5000, K_IPC_CREAT | 0640);
	long a = k_shmat(id, NULL, 0);
	static char buf[4096];
	CHECK(slurp("/proc/sysvipc/shm", buf, sizeof(buf)) > 0);
	const char* header =
		"       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid      atime      dtime      ctime\n";
	CHECK(!strncmp(buf, header, strlen(header)));
	char want[128];
	snprintf(want, sizeof(want), "%10d %10ld  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u ", 0x7c7c, id, 0640, 5000ul,
		getpid(), getpid(), 1ul, 0, 0, 0, 0);
	CHECK(strstr(buf, want) != NULL);
	if (!strstr(buf, want))
		printf("view:\n%swanted:\n%s\n", buf, want);
	CHECK_EQ(k_shmdt((void*)a), 0);
	CHECK_EQ(k_shmctl(id, K_IPC_RMID, NULL), 0);
	CHECK(slurp("/proc/sysvipc/shm", buf, sizeof(buf)) > 0 && !strcmp(buf, header));
}

int main(int argc, char** argv)
{
	if (argc == 3 && !strcmp(argv[1], "exec-half"))
		return exec_half(atol(argv[2]));
	mount_proc();
	test_sizes();
	test_attach();
	test_exec(argv[0]);
	test_rights();
	test_proc_view();
	printf("l_sysv_shm: %d failed\n", failures);
	return failures ? 1 : 0;
}
