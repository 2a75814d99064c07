/* The System V IPC calls made by hand through the multiplexer (call 117),
 * with the records in the layouts the calls copy, so that each case sees
 * the exact error the kernel gives (no C-library conversions). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include "../check.h"

/* Gives test programs thin wrappers for the semaphore, message queue and shared memory calls, plus
   helpers for children and /proc. Each wrapper places its arguments in the slots that k_ipc hands
   to the one multiplexed system call, and k_ipc folds errno into the result, so a case compares a
   single number. The structs are buffers owned by the caller that the kernel fills or reads
   through a pointer. wait_sleeping reads /proc, so mount_proc must come first where it is not
   mounted yet. */
static int failures __attribute__((unused));

enum { SEMOP = 1, SEMGET = 2, SEMCTL = 3, SEMTIMEDOP = 4, MSGSND = 11, MSGRCV = 12, MSGGET = 13, MSGCTL = 14,
	SHMAT = 21, SHMDT = 22, SHMGET = 23, SHMCTL = 24 };
enum { K_IPC_CREAT = 0x200, K_IPC_EXCL = 0x400, K_IPC_NOWAIT = 0x800, K_IPC_RMID = 0, K_IPC_SET = 1,
	K_IPC_STAT = 2, K_IPC_INFO = 3, K_IPC_64 = 0x100 };
/* Command numbers overlap between families: 11 is K_MSG_STAT, K_GETPID and K_SHM_LOCK, so a
   command has meaning only with its own control call. */
enum { K_MSG_STAT = 11, K_MSG_INFO = 12, K_MSG_NOERROR = 0x1000, K_MSG_EXCEPT = 0x2000 };
enum { K_GETPID = 11, K_GETVAL = 12, K_GETALL = 13, K_GETNCNT = 14, K_GETZCNT = 15, K_SETVAL = 16,
	K_SETALL = 17, K_SEM_STAT = 18, K_SEM_INFO = 19, K_SEM_UNDO = 0x1000 };
enum { K_SHM_LOCK = 11, K_SHM_UNLOCK = 12, K_SHM_STAT = 13, K_SHM_INFO = 14, K_SHM_RDONLY = 0x1000,
	K_SHM_RND = 0x2000, K_SHM_REMAP = 0x4000 };

/* The 64 records are used when K_IPC_64 is set in the command; without it the kernel copies the
   old ones, whose ids are 16 bits wide. */
struct k_ipc64_perm { int32_t key; uint32_t uid, gid, cuid, cgid; uint16_t mode, pad1, seq, pad2; uint32_t u1, u2; };
struct k_ipc_perm { int32_t key; uint16_t uid, gid, cuid, cgid, mode, seq; };
struct k_msqid64_ds { struct k_ipc64_perm perm; uint32_t stime, u1, rtime, u2, ctime, u3, cbytes, qnum, qbytes,
	lspid, lrpid, u4, u5; };
struct k_msqid_ds { struct k_ipc_perm perm; uint32_t first, last, stime, rtime, ctime, lcbytes, lqbytes;
	uint16_t cbytes, qnum, qbytes, lspid, lrpid, pad; };
struct k_msginfo { int32_t msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql; uint16_t msgseg, pad; };
struct k_sembuf { uint16_t num; int16_t op; int16_t flg; };
struct k_semid64_ds { struct k_ipc64_perm perm; uint32_t otime, u1, ctime, u2, nsems, u3, u4; };
struct k_seminfo { int32_t semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem; };
struct k_shmid64_ds { struct k_ipc64_perm perm; uint32_t segsz, atime, u1, dtime, u2, ctime, u3, cpid, lpid,
	nattch, u4, u5; };
struct k_shmid_ds { struct k_ipc_perm perm; uint32_t segsz, atime, dtime, ctime; uint16_t cpid, lpid, nattch,
	u; uint32_t u2, u3; };
struct k_shminfo { int32_t shmmax, shmmin, shmmni, shmseg, shmall; };
struct k_shminfo64 { uint32_t shmmax, shmmin, shmmni, shmseg, shmall, u1, u2, u3, u4; };
struct k_shm_info { int32_t used_ids; uint32_t shm_tot, shm_rss, shm_swp, a, b; };
/* For example 36 bytes of permissions and 13 words make 88; a field of the wrong width stops the
   build here instead of shifting what the kernel copies. */
_Static_assert(sizeof(struct k_msqid64_ds) == 88 && sizeof(struct k_msqid_ds) == 56, "msqid layouts");
_Static_assert(sizeof(struct k_semid64_ds) == 64 && sizeof(struct k_shmid64_ds) == 84, "sem/shm layouts");
_Static_assert(sizeof(struct k_shmid_ds) == 48 && sizeof(struct k_msginfo) == 32, "old layouts");

static inline long k_ipc(unsigned call, long first, long second, long third, void* ptr, long fifth)
{
	long r = syscall(SYS_ipc, call, first, second, third, ptr, fifth);
	/* syscall gives -1 and sets errno, so a failed call becomes, say, -22 for EINVAL. */
	return r < 0 ? -errno : r;
}

static inline long k_msgget(int key, int flags) { return k_ipc(MSGGET, key, flags, 0, NULL, 0); }
static inline long k_msgctl(int id, int cmd, void* buf) { return k_ipc(MSGCTL, id, cmd, 0, buf, 0); }
static inline long k_msgsnd(int id, const void* buf, long size, int flags) { return k_ipc(MSGSND, id, size, flags, (void*)buf, 0); }
static inline long k_msgrcv(int id, void* buf, long size, long type, int flags)
{
	/* Version 1 in the upper 16 bits makes the kernel take ptr as the buffer and the fifth
	   argument as the type; version 0 expects ptr to lead to a pair holding both. */
	return k_ipc(MSGRCV | (1 << 16), id, size, flags, buf, type);
}
static inline long k_semget(int key, int n, int flags) { return k_ipc(SEMGET, key, n, flags, NULL, 0); }
/* The multiplexer reads the semctl argument through ptr, hence the address of arg even when it
   holds a plain value. */
static inline long k_semctl(int id, int num, int cmd, unsigned long arg) { return k_ipc(SEMCTL, id, num, cmd, &arg, 0); }
static inline long k_semop(int id, struct k_sembuf* s, int n) { return k_ipc(SEMOP, id, n, 0, s, 0); }
static inline long k_semtimedop(int id, struct k_sembuf* s, int n, const struct timespec* ts)
{
	return k_ipc(SEMTIMEDOP, id, n, 0, s, (long)ts);
}
static inline long k_shmget(int key, unsigned long size, int flags) { return k_ipc(SHMGET, key, (long)size, flags, NULL, 0); }
static inline long k_shmctl(int id, int cmd, void* buf) { return k_ipc(SHMCTL, id, cmd, 0, buf, 0); }
static inline long k_shmdt(void* addr) { return k_ipc(SHMDT, 0, 0, 0, addr, 0); }
/* The attach address, or a negative error (addresses may be above 2 GiB:
 * test with attach_ok). */
#define attach_ok(a) ((unsigned long)(a) < -4095ul)
static inline long k_shmat(int id, void* addr, int flags)
{
	/* The kernel stores the address through the third argument, which keeps the return value free
	   for the error. */
	unsigned long out = 0;
	long r = k_ipc(SHMAT, id, flags, (long)&out, addr, 0);
	/* With a 32-bit long, 0xb7700000 comes back negative, yet attach_ok accepts it, since only the
	   top 4095 values count as errors. */
	return r < 0 ? r : (long)out;
}

/* A message buffer: the type word and up to 16 KiB of text. */
struct kmsg { int32_t type; char text[16384]; };

/* Reads until end of file, a read error or size - 1 bytes, then terminates the text, so size must
   be at least 1. When the open fails, dst is left untouched. */
static inline int slurp(const char* path, char* dst, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = 0, r;
	while (n < size - 1 && (r = read(fd, dst + n, size - 1 - n)) > 0)
		n += r;
	close(fd);
	dst[n] = 0;
	return n;
}

static inline int put_text(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	int n = write(fd, text, strlen(text));
	/* Saved before close, which may change errno. */
	int e = errno;
	close(fd);
	return n < 0 ? -e : n;
}

/* Waits until the task sleeps interruptibly (state S in /proc/PID/stat):
 * a child about to be woken by the case is then inside its call. */
static inline void wait_sleeping(pid_t pid)
{
	char path[64], st[512];
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	for (int i = 0; i < 100000; i++) {
		if (slurp(path, st, sizeof(st)) > 0) {
			/* The command name may itself contain spaces or ')', so the state is looked for after
			   the last one. */
			char* p = strrchr(st, ')');
			if (p && p[1] == ' ' && p[2] == 'S')
				return;
		}
		sched_yield();
	}
	printf("wait_sleeping: %d never slept\n", pid);
}

/* Runs fn in a child with uid and gid 1000 and no capabilities; the
 * child's exit status is fn's result. */
static inline int as_user(int (*fn)(long), long arg)
{
	pid_t p = fork();
	if (p == 0) {
		/* The group goes first: after the change of uid the process may no longer change its gid. */
		if (syscall(SYS_setgid32, 1000) || syscall(SYS_setuid32, 1000))
			_exit(99);
		_exit(fn(arg));
	}
	int st;
	waitpid(p, &st, 0);
	/* Only the low 8 bits of fn's result survive: -22 would arrive as 234. Death by SIGSEGV gives
	   111, and 99 means that the ids could not be changed. */
	return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

/* A child's result travels as its exit status: an error number, or 0. */
static inline int child_status(pid_t p)
{
	int st;
	waitpid(p, &st, 0);
	/* Linux error numbers stay below 200, so a killed child (209 for SIGKILL) cannot look like
	   one. */
	return WIFEXITED(st) ? WEXITSTATUS(st) : 200 + WTERMSIG(st);
}

static inline void mount_proc(void)
{
	mkdir("/proc", 0555);
	/* EBUSY means that proc is already mounted there, which serves as well. */
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		printf("mount /proc failed: %d\n", errno);
}
