/* A call that hands a record back writes that record and nothing past it:
 * the caller's buffer is often exactly the record, on its stack.  Each case
 * fills a buffer with a pattern (twice, with two patterns, so that a byte
 * the call happened to write with the pattern's own value still shows),
 * makes the call into it and finds the last byte that changed; any byte at
 * or past the record's size in the i386 interface is a fault. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

/* Must exceed every size in the table by a good margin, since only changes inside an area are
   seen. The largest row is 772 bytes, which leaves 1276 bytes in which a write that goes too far
   still shows. */
#define AREA 2048

static int failures;
/* Nothing is ever written here, so select finds the read end not ready and hands back a cleared
   set. The two ends also serve as the descriptors passed in c_recvmsg_rights. */
static int fds[2];      /* an empty pipe */
/* The byte is never read out, so poll, epoll_wait and FIONREAD find the same state in both runs of
   their cases. */
static int ready[2];    /* a pipe with a byte in it */
static int epfd;
static int sock;        /* an inet datagram socket, bound */
static int unix_pair[2];
/* While it is -1, the requests made on it are refused with a bad descriptor. */
static int tty = -1;    /* a console terminal, if there is one */
static int pty = -1;
/* The value -1 is also what a failed ipc() returns, so main() removes an object only when its id
   is zero or more. */
static int semid = -1, shmid = -1, msqid = -1;
static int lockfile = -1; /* a regular file, read-write, nobody locks */

/* Returns what the system call returned: a negative value, with the reason in errno, is a refusal,
   and zero or a positive count or id is a success. Each function runs twice per case, so it has to
   release what it creates and leave the shared descriptors and queues as it found them. */
typedef long (*call_fn)(void* buf);

/* One row of the table. last_written() makes the call, and main() compares the highest changed
   offset with size. */
struct record_case {
	const char* what;
	/* Offsets 0 to size - 1 are allowed and offset size is the first forbidden one. Bytes that the
	   function itself puts into the buffer as a request count as changed too, so they must lie
	   within the size. */
	size_t size;   /* bytes the call may write from the buffer's start */
	call_fn call;
	/* Rows that leave it out get 0 from the initialiser, so a refusal counts as a failure unless
	   the row says otherwise. */
	int may_refuse; /* else a refusal fails the case: it showed nothing */
};

/* ---- the calls, each writing into buf ---- */
static long c_stat64(void* b) { return syscall(SYS_stat64, "/", b); }
static long c_lstat64(void* b) { return syscall(SYS_lstat64, "/", b); }
static long c_fstat64(void* b) { return syscall(SYS_fstat64, 0, b); }
static long c_stat(void* b) { return syscall(SYS_stat, "/", b); }
static long c_fstat(void* b) { return syscall(SYS_fstat, 0, b); }
static long c_statfs(void* b) { return syscall(SYS_statfs, "/", b); }
static long c_fstatfs(void* b) { return syscall(SYS_fstatfs, fds[0], b); }
/* The record's size is an argument of this call, and it matches the 84 bytes that the table
   allows. */
static long c_statfs64(void* b) { return syscall(SYS_statfs64, "/", 84, b); }
static long c_fstatfs64(void* b) { return syscall(SYS_fstatfs64, fds[0], 84, b); }
static long c_uname(void* b) { return syscall(SYS_uname, b); }
static long c_olduname(void* b) { return syscall(SYS_olduname, b); }
static long c_oldolduname(void* b) { return syscall(SYS_oldolduname, b); }
static long c_sysinfo(void* b) { return syscall(SYS_sysinfo, b); }
static long c_times(void* b) { return syscall(SYS_times, b); }
static long c_getrusage(void* b) { return syscall(SYS_getrusage, 0, b); }
/* The time and the zone are asked for in separate cases with the other pointer null, so that each
   record's own end can be seen. */
static long c_gettimeofday_tv(void* b) { return syscall(SYS_gettimeofday, b, 0); }
static long c_gettimeofday_tz(void* b) { return syscall(SYS_gettimeofday, 0, b); }
static long c_clock_gettime(void* b) { return syscall(SYS_clock_gettime, 1, b); }
static long c_clock_getres(void* b) { return syscall(SYS_clock_getres, 0, b); }
static long c_getitimer(void* b) { return syscall(SYS_getitimer, 0, b); }
static long c_sched_getparam(void* b) { return syscall(SYS_sched_getparam, 0, b); }
static long c_rr_interval(void* b) { return syscall(SYS_sched_rr_get_interval, 0, b); }
static long c_getrlimit(void* b) { return syscall(SYS_getrlimit, RLIMIT_NOFILE, b); }
static long c_ugetrlimit(void* b) { return syscall(SYS_ugetrlimit, RLIMIT_NOFILE, b); }
static long c_sigpending(void* b) { return syscall(SYS_sigpending, b); }
/* The rt_ calls take the size of the signal set, here 8 bytes, while the older calls have no such
   argument and write a 4-byte set. */
static long c_rt_sigpending(void* b) { return syscall(SYS_rt_sigpending, b, 8); }
/* With a null new set the mask stays as it is, and only the old mask is written. */
static long c_sigprocmask(void* b) { return syscall(SYS_sigprocmask, SIG_BLOCK, 0, b); }
static long c_rt_sigprocmask(void* b) { return syscall(SYS_rt_sigprocmask, SIG_BLOCK, 0, b, 8); }
/* A null new action leaves the handling of the signal unchanged, so only the old action comes
   back. */
static long c_sigaction(void* b) { return syscall(SYS_sigaction, SIGUSR1, 0, b); }
static long c_rt_sigaction(void* b) { return syscall(SYS_rt_sigaction, SIGUSR1, 0, b, 8); }
static long c_sigaltstack(void* b) { return syscall(SYS_sigaltstack, 0, b); }
static long c_time(void* b) { return syscall(SYS_time, b); }
/* On success the two descriptors are in the buffer under test, and they are closed from there.
   Otherwise each run would leave two more open. */
static long c_pipe(void* b)
{
	long r = syscall(SYS_pipe, b);
	if (r == 0) {
		close(((int*)b)[0]);
		close(((int*)b)[1]);
	}
	return r;
}
static long c_adjtimex(void* b)
{
	/* The mode word comes first in the record. Left holding the fill pattern, it would be read as
	   a request to change the clock. */
	memset(b, 0, 4); /* modes 0: read only */
	return syscall(SYS_adjtimex, b);
}
/* The header stays in a local array, so that only the capability data reaches the buffer. Version
   1 has one group of three 4-byte masks (12 bytes), version 3 has two such groups (24 bytes). */
static long c_capget(void* b)
{
	unsigned hdr[2] = { 0x19980330, 0 };
	return syscall(SYS_capget, hdr, b);
}
static long c_capget3(void* b)
{
	unsigned hdr[2] = { 0x20080522, 0 };
	return syscall(SYS_capget, hdr, b);
}
/* The child leaves at once with code 3, which the parent reads as the status 0x300, written as
   four bytes. The child uses _exit so that it does not flush the parent's buffered output a second
   time. */
static long c_wait4_status(void* b)
{
	pid_t p = fork();
	if (p == 0)
		_exit(3);
	return syscall(SYS_wait4, p, b, 0, 0);
}
/* The status goes to a local variable, so that only the usage record lands in the buffer. */
static long c_wait4_rusage(void* b)
{
	pid_t p = fork();
	if (p == 0)
		_exit(3);
	int st;
	return syscall(SYS_wait4, p, &st, 0, b);
}
static long c_waitid(void* b)
{
	pid_t p = fork();
	if (p == 0)
		_exit(3);
	return syscall(SYS_waitid, P_PID, p, b, WEXITED, 0);
}
/* Asks for the descriptor that the gs register selects. The low three bits of a selector are not
   part of its index, so 0x33 gives entry 0x33 >> 3 = 6. The entry number is the first word of the
   record and tells the call which one to return, so it has to replace the fill pattern. */
static long c_get_thread_area(void* b)
{
	unsigned gs;
	__asm__("mov %%gs, %0" : "=r"(gs));
	memset(b, 0, 16);
	*(unsigned*)b = gs >> 3;
	return syscall(SYS_get_thread_area, b);
}
/* There is room for two ids, as many as set_up() gives the process: two 16-bit ids make 4 bytes
   here, and two 32-bit ids make 8 in the next call. With more groups than room the call would
   refuse. */
static long c_getgroups16(void* b) { return syscall(SYS_getgroups, 2, b); }
static long c_getgroups32(void* b) { return syscall(SYS_getgroups32, 2, b); }
/* The first of the three ids into the buffer, the others aside. */
static unsigned aside[2][2];
static long c_getresuid16(void* b) { return syscall(SYS_getresuid, b, aside[0], aside[1]); }
static long c_getresgid16(void* b) { return syscall(SYS_getresgid, b, aside[0], aside[1]); }
static long c_getresuid32(void* b) { return syscall(SYS_getresuid32, b, aside[0], aside[1]); }
/* The raw call returns the number of bytes it copied, not 0, which still counts as a success
   because only negative results are refusals. */
static long c_affinity(void* b) { return syscall(SYS_sched_getaffinity, 0, 4, b); }
/* Two bytes hold just "/" and its NUL, so this succeeds only while the program runs in the root
   directory. */
static long c_getcwd(void* b) { return syscall(SYS_getcwd, b, 2); }
/* The call cuts the target to the room given and adds no NUL, so a terminator at offset 4 would
   show as a byte too many. */
static long c_readlink(void* b) { return syscall(SYS_readlink, "/proc/self/exe", b, 4); }
/* A directory's first entries, by either listing call, into 64 bytes. */
static long list_dir(const char* path, long nr, void* b)
{
	/* A fresh descriptor for every run makes the listing start at the first entry both times. If
	   the open fails, the listing call gets -1 and the case shows up as refused. */
	int d = open(path, O_RDONLY | O_DIRECTORY);
	long r = syscall(nr, d, b, 64);
	close(d);
	return r;
}
static long c_getdents64(void* b) { return list_dir("/proc", SYS_getdents64, b); }
static long c_getdents(void* b) { return list_dir("/proc", SYS_getdents, b); }
static long c_fstatat64_empty(void* b) { return syscall(SYS_fstatat64, lockfile, "", b, 0x1000 /* AT_EMPTY_PATH */); }
static long c_fstatat64_proc(void* b) { return syscall(SYS_fstatat64, AT_FDCWD, "/proc/self/stat", b, AT_SYMLINK_NOFOLLOW); }
static long c_fstatat64_sys(void* b) { return syscall(SYS_fstatat64, AT_FDCWD, "/sys/kernel", b, AT_SYMLINK_NOFOLLOW); }
/* Seeks to offset 3 and gets the new position back as a 64-bit value, so 8 bytes are written. This
   moves the position of lockfile, but the sendfile cases pass their own offset and do not depend
   on it. */
static long c_llseek(void* b) { return syscall(SYS__llseek, lockfile, 0, 3, b, SEEK_SET); }
/* The request goes in the record itself: a write lock nobody holds
 * comes back as F_UNLCK. */
static long c_getlk(void* b)
{
	/* Two shorts, two 4-byte longs and an int make 16 bytes on i386, the size in the table. A
	   start and length of 0 cover the whole file. */
	struct { short type, whence; long start, len; int pid; } req = { F_WRLCK, SEEK_SET, 0, 0, 0 };
	memcpy(b, &req, sizeof req);
	return syscall(SYS_fcntl, lockfile, 5 /* F_GETLK */, b);
}
static long c_getlk64(void* b)
{
	/* Packed, so that no padding can creep in: 2 + 2 + 8 + 8 + 4 = 24 bytes, the size in the
	   table. */
	struct __attribute__((packed)) { short type, whence; long long start, len; int pid; } req = { F_WRLCK, SEEK_SET, 0, 0, 0 };
	memcpy(b, &req, sizeof req);
	return syscall(SYS_fcntl64, lockfile, 12 /* F_GETLK64 */, b);
}
/* Reads of generated files cut short, by the three kinds of source: a
 * task's record, a sysctl value and a sysfs attribute. */
static long read_cut(const char* path, void* b, size_t n)
{
	/* Opened anew for each run, so that both reads start at the beginning. The count n equals the
	   row's size, so a generator that copies its whole text, or adds a NUL, is caught. */
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	long r = read(fd, b, n);
	close(fd);
	return r;
}
static long c_read_proc(void* b) { return read_cut("/proc/self/stat", b, 5); }
static long c_read_sysctl(void* b) { return read_cut("/proc/sys/kernel/pid_max", b, 2); }
static long c_read_sysfs(void* b) { return read_cut("/sys/kernel/uevent_seqnum", b, 1); }
static long c_readlink_fd(void* b) { return syscall(SYS_readlink, "/proc/self/fd/0", b, 3); }
static long c_getdents64_sys(void* b) { return list_dir("/sys", SYS_getdents64, b); }
static long c_select(void* b)
{
	/* The set has to hold just the one descriptor, since any leftover pattern bits below the limit
	   would name others. With fds[0] at 4, bit 4 of byte 0 is set and the limit is 5; the call
	   works in whole 4-byte words, so one word comes back. */
	memset(b, 0, 4);
	((unsigned char*)b)[fds[0] / 8] |= 1 << (fds[0] % 8);
	long tv[2] = { 0, 0 };
	return syscall(SYS__newselect, fds[0] + 1, b, 0, 0, tv);
}
static long c_poll(void* b)
{
	/* The descriptor and the wanted events fill bytes 0 to 5, and the call answers in bytes 6 and
	   7. The time-out of 0 makes it return at once. */
	struct { int fd; short ev, rev; } *p = b;
	p->fd = ready[0];
	p->ev = 1;
	p->rev = 0;
	return syscall(SYS_poll, b, 1, 0);
}
/* On i386 an event is a 4-byte mask followed directly by 8 bytes of data, 12 in all; padding
   before the data would make it 16. */
static long c_epoll_wait(void* b) { return syscall(SYS_epoll_wait, epfd, b, 1, 0); }
/* The length goes in as 2 and limits the copy to the address family. The call stores the address's
   length back into the local variable, outside the buffer. */
static long c_getsockname_short(void* b)
{
	socklen_t len = 2;
	return syscall(SYS_socketcall, 6, (long[]){ sock, (long)b, (long)&len });
}
static long c_getsockname(void* b)
{
	socklen_t len = 16;
	return syscall(SYS_socketcall, 6, (long[]){ sock, (long)b, (long)&len });
}
/* One getsockopt at SOL_SOCKET with the length the table's row allows. */
static long getsockopt_into(int fd, int opt, void* b, socklen_t len)
{
	/* The arguments travel as an array of longs, as the socket multiplexer expects. The length is
	   this function's own copy, so the value written back to it does not touch the buffer. */
	return syscall(SYS_socketcall, 15, (long[]){ fd, SOL_SOCKET, opt, (long)b, (long)&len });
}
static long c_getsockopt_int(void* b) { return getsockopt_into(sock, SO_RCVBUF, b, 4); }
static long c_getsockopt_short(void* b) { return getsockopt_into(sock, SO_RCVBUF, b, 2); }
static long c_getsockopt_linger(void* b) { return getsockopt_into(sock, SO_LINGER, b, 8); }
static long c_getsockopt_timeo(void* b) { return getsockopt_into(sock, SO_RCVTIMEO, b, 8); }
static long c_getsockopt_peercred(void* b) { return getsockopt_into(unix_pair[0], SO_PEERCRED, b, 12); }
static long c_socketpair(void* b)
{
	long r = syscall(SYS_socketcall, 8, (long[]){ AF_UNIX, SOCK_STREAM, 0, (long)b });
	if (r == 0) {
		close(((int*)b)[0]);
		close(((int*)b)[1]);
	}
	return r;
}
/* Sends one byte to the socket's own address and receives it back with room for 6 of the sender
   address's 16 bytes: family, port and half of the IP address. getsockname is needed because
   set_up() binds without naming a port. MSG_DONTWAIT turns a missing datagram into a refusal,
   where a plain receive would hang. */
static long c_recvfrom_addr(void* b)
{
	char byte = 'x';
	struct sockaddr_in to;
	socklen_t tl = sizeof to;
	getsockname(sock, (struct sockaddr*)&to, &tl);
	to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sendto(sock, &byte, 1, 0, (struct sockaddr*)&to, sizeof to);
	char got;
	socklen_t len = 6;
	return syscall(SYS_socketcall, 12, (long[]){ sock, (long)&got, 1, MSG_DONTWAIT, (long)b, (long)&len });
}
static long c_fionread(void* b) { return syscall(SYS_ioctl, ready[0], FIONREAD, b); }
static long c_figetbsz(void* b)
{
	int f = open("/init", O_RDONLY);
	long r = syscall(SYS_ioctl, f, 2 /* FIGETBSZ */, b);
	close(f);
	return r;
}
/* The timer is never started, so the record reads as zeros, but all 16 bytes are still written. It
   is deleted after each run so that timers do not pile up. */
static long c_timer_gettime(void* b)
{
	int id;
	if (syscall(SYS_timer_create, 1, 0, &id))
		return -1;
	long r = syscall(SYS_timer_gettime, id, b);
	syscall(SYS_timer_delete, id);
	return r;
}
static long c_io_setup(void* b)
{
	/* The call refuses a context handle that is not zero on entry, so the fill pattern has to go
	   first. */
	memset(b, 0, 4);
	long r = syscall(SYS_io_setup, 1, b);
	if (r == 0)
		syscall(SYS_io_destroy, *(unsigned long*)b);
	return r;
}
/* The head pointer and the length are tested one at a time, here and in the next function, with
   the other result sent to a local variable. */
static long c_get_robust_list_head(void* b)
{
	size_t len;
	return syscall(SYS_get_robust_list, 0, b, &len);
}
static long c_get_robust_list_len(void* b)
{
	void* head;
	return syscall(SYS_get_robust_list, 0, &head, b);
}
/* The signal is blocked before it is sent, because SIGUSR2 would otherwise end the program by
   default. Blocked, it stays pending until the call takes it, which leaves nothing behind for the
   second run. The one-second limit keeps a lost signal from hanging the test. */
static long c_sigtimedwait(void* b)
{
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, SIGUSR2);
	sigprocmask(SIG_BLOCK, &s, 0);
	kill(getpid(), SIGUSR2);
	long ts[2] = { 1, 0 };
	return syscall(SYS_rt_sigtimedwait, &s, b, ts, 8);
}
/* System V IPC through the multiplexer, as the i386 C library does. */
static long ipc(long call, long a, long b, long c, void* p) { return syscall(SYS_ipc, call, a, b, c, p); }
/* Adding 0x100 to the command selects the 64-bit record (84 bytes here); the same command without
   it writes the old one (48 bytes). */
static long c_shm_stat64(void* b) { return ipc(24, shmid, 2 | 0x100, 0, b); }
static long c_shm_stat(void* b) { return ipc(24, shmid, 2, 0, b); }
static long c_msg_stat64(void* b) { return ipc(14, msqid, 2 | 0x100, 0, b); }
static long c_msg_stat(void* b) { return ipc(14, msqid, 2, 0, b); }
/* For semctl the multiplexer takes a pointer to the argument and not the argument itself, hence &b
   where the shared memory and message calls pass b. */
static long c_sem_stat64(void* b) { return ipc(3, semid, 0, 2 | 0x100, &b); }
static long c_sem_stat(void* b) { return ipc(3, semid, 0, 2, &b); }
/* The set has three semaphores, each returned as a 16-bit value, which makes 6 bytes. */
static long c_sem_getall(void* b) { return ipc(3, semid, 0, 13 /* GETALL */, &b); }
/* Queues a 10-byte message and takes it back with room for 3, so the record is the 4-byte type
   plus 3 bytes of text, 7 in all. MSG_NOERROR drops the rest of the message; without it the call
   would refuse and leave the message queued. The buffer and the wanted type go through a small
   struct, the multiplexer's older form for this call. */
static long c_msgrcv_cut(void* b)
{
	struct { long type; char text[16]; } m = { 1, "0123456789" };
	ipc(11, msqid, 10, 0, &m);                           /* msgsnd */
	struct { void* msgp; long type; } k = { b, 0 };
	return ipc(12, msqid, 3, 010000 /* MSG_NOERROR */, &k); /* msgrcv */
}
/* Terminal requests: a pseudo-terminal's, and a console's where there is one. */
static long c_tcgets(void* b) { return syscall(SYS_ioctl, pty, 0x5401, b); }
static long c_tcgeta(void* b) { return syscall(SYS_ioctl, pty, 0x5405, b); }
static long c_winsz(void* b) { return syscall(SYS_ioctl, pty, 0x5413, b); }
static long c_tiocgptn(void* b) { return syscall(SYS_ioctl, pty, 0x80045430, b); }
static long c_tiocgetd(void* b) { return syscall(SYS_ioctl, pty, 0x5424, b); }
static long c_tiocoutq(void* b) { return syscall(SYS_ioctl, pty, 0x5411, b); }
static long c_kdgkbtype(void* b) { return syscall(SYS_ioctl, tty, 0x4B33, b); }
static long c_kdgetled(void* b) { return syscall(SYS_ioctl, tty, 0x4B31, b); }
static long c_kdgkbled(void* b) { return syscall(SYS_ioctl, tty, 0x4B64, b); }
static long c_kdgetmode(void* b) { return syscall(SYS_ioctl, tty, 0x4B3B, b); }
static long c_kdgkbmode(void* b) { return syscall(SYS_ioctl, tty, 0x4B44, b); }
static long c_kdgkbmeta(void* b) { return syscall(SYS_ioctl, tty, 0x4B62, b); }
static long c_vt_getstate(void* b) { return syscall(SYS_ioctl, tty, 0x5603, b); }
static long c_vt_getmode(void* b) { return syscall(SYS_ioctl, tty, 0x5601, b); }
static long c_vt_openqry(void* b) { return syscall(SYS_ioctl, tty, 0x5600, b); }
/* The first two bytes are the request and replace the pattern; the 16-bit answer follows at offset
   2, which makes 4 bytes. */
static long c_kdgkbent(void* b)
{
	unsigned char* e = b;
	e[0] = 0;
	e[1] = 30;
	return syscall(SYS_ioctl, tty, 0x4B46, b);
}
/* The first byte chooses the string and is part of the record: 1 + 512 = 513 bytes. */
static long c_kdgkbsent(void* b)
{
	*(unsigned char*)b = 0;
	return syscall(SYS_ioctl, tty, 0x4B48, b);
}
static long c_kdgkbdiacr(void* b) { return syscall(SYS_ioctl, tty, 0x4B4A, b); }
static long c_gio_scrnmap(void* b) { return syscall(SYS_ioctl, tty, 0x4B40, b); }
static long c_gio_uniscrnmap(void* b) { return syscall(SYS_ioctl, tty, 0x4B69, b); }
/* The first word is the question and the second the answer, 8 bytes together. */
static long c_getkeycode(void* b)
{
	((unsigned*)b)[0] = 30;
	return syscall(SYS_ioctl, tty, 0x4B4C, b);
}

/* The 16-bit stat records of the oldest interface. */
static long c_oldstat(void* b) { return syscall(SYS_oldstat, "/", b); }
static long c_oldlstat(void* b) { return syscall(SYS_oldlstat, "/", b); }
static long c_oldfstat(void* b) { return syscall(SYS_oldfstat, 0, b); }
/* The call finds a file system by device number, so the number is taken from the mounted /proc. */
static long c_ustat(void* b)
{
	struct stat st;
	if (stat("/proc", &st))
		return -1;
	return syscall(SYS_ustat, (unsigned)st.st_dev, b);
}
static long c_waitpid(void* b)
{
	pid_t p = fork();
	if (p == 0)
		_exit(3);
	return syscall(SYS_waitpid, p, b, 0);
}
static long c_getcpu(void* b) { return syscall(SYS_getcpu, b, aside[0], 0); }
/* One page yields one result byte. The page is aligned because the call requires a page-aligned
   address, and written to first so that it is really in memory. */
static long c_mincore(void* b)
{
	static char page[4096] __attribute__((aligned(4096)));
	page[0] = 1;
	return syscall(SYS_mincore, page, sizeof page, b);
}
/* The old value of a timer set to nothing. */
static const long no_time[4];
/* The four zeros of no_time stand for interval and value, so setting them starts nothing and only
   brings back the previous setting. */
static long c_setitimer_old(void* b) { return syscall(SYS_setitimer, 0, no_time, b); }
/* The new id is read from the buffer itself to delete the timer, as each run creates one. */
static long c_timer_create(void* b)
{
	long r = syscall(SYS_timer_create, 1, 0, b);
	if (r == 0)
		syscall(SYS_timer_delete, *(int*)b);
	return r;
}
static long c_timer_settime_old(void* b)
{
	int id;
	if (syscall(SYS_timer_create, 1, 0, &id))
		return -1;
	long r = syscall(SYS_timer_settime, id, 0, no_time, b);
	syscall(SYS_timer_delete, id);
	return r;
}
static long c_timerfd_gettime(void* b)
{
	int t = syscall(SYS_timerfd_create, 1, 0);
	long r = syscall(SYS_timerfd_gettime, t, b);
	close(t);
	return r;
}
static long c_timerfd_settime_old(void* b)
{
	int t = syscall(SYS_timerfd_create, 1, 0);
	long r = syscall(SYS_timerfd_settime, t, 0, no_time, b);
	close(t);
	return r;
}
/* Reads of the event, timer and signal descriptors, offered more room
 * than one value takes. */
static long c_read_eventfd(void* b)
{
	/* The counter starts at 5 because reading a zero counter would block. One value is 8 bytes, so
	   half of the 16 offered must stay untouched. */
	int e = syscall(SYS_eventfd2, 5, 0);
	long r = read(e, b, 16);
	close(e);
	return r;
}
static long c_read_timerfd(void* b)
{
	int t = syscall(SYS_timerfd_create, 1, 0);
	/* Interval 0 and a first expiry after 1000 ns. An all-zero setting would leave the timer off,
	   and the read below would wait for ever. */
	const long soon[4] = { 0, 0, 0, 1000 };
	syscall(SYS_timerfd_settime, t, 0, soon, 0);
	long r = read(t, b, 16);
	close(t);
	return r;
}
/* As in c_sigtimedwait, the signal must be blocked before it is sent. One record is 128 bytes, and
   the 72 left of the 200 offered cannot hold another. */
static long c_read_signalfd(void* b)
{
	sigset_t s;
	sigemptyset(&s);
	sigaddset(&s, SIGUSR2);
	sigprocmask(SIG_BLOCK, &s, 0);
	int f = syscall(SYS_signalfd4, -1, &s, 8, 0);
	kill(getpid(), SIGUSR2);
	long r = read(f, b, 200);
	close(f);
	return r;
}
/* The offset that sendfile moves, by both widths. */
static long send_one(long nr, void* b, size_t width)
{
	/* The pipe only takes up the byte sent; a single byte fits without blocking, so nobody has to
	   read it. */
	int p[2];
	if (pipe(p))
		return -1;
	/* The offset has to start at 0, where lockfile has data. Only width bytes are cleared, so that
	   a 4-byte call writing an 8-byte offset still shows in bytes 4 to 7. After one byte is sent,
	   the offset comes back as 1. */
	memset(b, 0, width);
	long r = syscall(nr, p[1], lockfile, b, 1);
	close(p[0]);
	close(p[1]);
	return r;
}
static long c_sendfile_off(void* b) { return send_one(SYS_sendfile, b, 4); }
static long c_sendfile64_off(void* b) { return send_one(SYS_sendfile64, b, 8); }
/* The time left that the waiting calls write back into their time-out. */
static long c_select_timeout(void* b)
{
	/* With no descriptors and a zero time-out the call returns at once. The fill pattern would be
	   read as a long or invalid time. */
	memset(b, 0, 8);
	return syscall(SYS__newselect, 0, 0, 0, 0, b);
}
static long c_pselect6_timeout(void* b)
{
	memset(b, 0, 8);
	return syscall(SYS_pselect6, 0, 0, 0, 0, b, 0);
}
static long c_ppoll_timeout(void* b)
{
	memset(b, 0, 8);
	return syscall(SYS_ppoll, 0, 0, b, 0, 8);
}
/* One old directory entry: "." of /proc, ten bytes of header and "." with its NUL. */
static long c_readdir(void* b)
{
	int d = open("/proc", O_RDONLY | O_DIRECTORY);
	long r = syscall(SYS_readdir, d, b, 1);
	close(d);
	return r;
}
/* The name of the file system type "proc" by its index: "proc" and its NUL. */
static long c_sysfs_name(void* b)
{
	/* The index depends on which file systems are registered, so it is looked up by name first and
	   then turned back into the name. */
	long i = syscall(SYS_sysfs, 1, "proc");
	if (i < 0)
		return i;
	return syscall(SYS_sysfs, 2, i, b);
}
static long c_sysctl_ostype(void* b)
{
	int name[2] = { 1, 1 }; /* CTL_KERN, KERN_OSTYPE */
	/* Shorter than the string, so that the copy has to be cut. The call also updates the length,
	   which is local and therefore outside the buffer. */
	size_t len = 3;
	struct { int* name; int nlen; void* oldval; size_t* oldlenp; void* newval; size_t newlen; unsigned long unused[4]; } a = { name, 2, b, &len, 0, 0, { 0 } };
	return syscall(SYS__sysctl, &a);
}
static long c_mq_getsetattr(void* b)
{
	/* The raw call takes the name without the leading slash that the C library strips. The queue
	   is closed and unlinked below, so the second run creates it afresh. */
	int q = syscall(SYS_mq_open, "records-mq", O_CREAT | O_RDWR, 0600, 0);
	if (q < 0)
		return q;
	long r = syscall(SYS_mq_getsetattr, q, 0, b);
	close(q);
	syscall(SYS_mq_unlink, "records-mq");
	return r;
}
static long c_getpeername_short(void* b)
{
	socklen_t len = 1;
	return syscall(SYS_socketcall, 7, (long[]){ unix_pair[0], (long)b, (long)&len });
}
/* Two descriptors passed, room for one: the control record is cut at 16
 * bytes (a 12-byte header and one descriptor). */
static long c_recvmsg_rights(void* b)
{
	int pass[2] = { fds[0], fds[1] };
	char cbuf[32];
	char byte = 'r';
	struct iovec io = { &byte, 1 };
	/* On i386 the control header is three 4-byte fields, so two descriptors make 12 + 8 = 20 bytes
	   sent, against the 16 offered on receipt. The data byte goes along because a stream socket
	   passes descriptors together with data. */
	struct msghdr m = { .msg_iov = &io, .msg_iovlen = 1, .msg_control = cbuf, .msg_controllen = 12 + sizeof pass };
	struct cmsghdr* c = (struct cmsghdr*)cbuf;
	c->cmsg_len = 12 + sizeof pass;
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	memcpy(cbuf + 12, pass, sizeof pass);
	if (syscall(SYS_socketcall, 16, (long[]){ unix_pair[1], (long)&m, 0 }) != 1)
		return -1;
	struct msghdr in = { .msg_iov = &io, .msg_iovlen = 1, .msg_control = b, .msg_controllen = 16 };
	long r = syscall(SYS_socketcall, 17, (long[]){ unix_pair[0], (long)&in, 0 });
	/* The one descriptor that fitted sits at byte 12, which is int number 3. It is a new
	   descriptor in this process and has to be closed after each run. */
	if (r == 1 && in.msg_controllen >= 16)
		close(((int*)b)[3]);
	return r;
}
/* The multiplexer's attach hands the address back through its third argument. */
static long c_shmat_addr(void* b)
{
	/* The result is 0 on success and not the address, which has to be read from the buffer to undo
	   the attach. A segment left attached would also outlive its removal in main(). */
	long r = ipc(21, shmid, 0, (long)b, 0);
	if (r == 0)
		ipc(22, 0, 0, 0, *(void**)b);
	return r;
}
/* These limit and usage queries concern the whole system, so they need no object and pass 0 for
   the id. A success may return a positive number. */
static long c_msg_info64(void* b) { return ipc(14, 0, 3 | 0x100, 0, b); }
static long c_msg_info(void* b) { return ipc(14, 0, 12 /* MSG_INFO */, 0, b); }
static long c_shm_info64(void* b) { return ipc(24, 0, 3 | 0x100, 0, b); }
static long c_shm_info_old(void* b) { return ipc(24, 0, 3, 0, b); }
static long c_shm_info(void* b) { return ipc(24, 0, 14 /* SHM_INFO */, 0, b); }
static long c_sem_info(void* b) { return ipc(3, 0, 0, 3 | 0x100, &b); }
static long c_sem_info2(void* b) { return ipc(3, 0, 0, 19 /* SEM_INFO */, &b); }
/* The interface list with room for one entry, and one entry by index. */
static long c_siocgifconf(void* b)
{
	/* The length field limits the answer to one 32-byte entry. The header with the updated length
	   is local, and only the entry goes to the buffer. */
	struct ifconf ic = { .ifc_len = sizeof(struct ifreq), .ifc_buf = b };
	return syscall(SYS_ioctl, sock, SIOCGIFCONF, &ic);
}
static long c_siocgifname(void* b)
{
	/* The index goes in at byte 16, after the name field, and the call fills in the name before
	   it. Without an interface "lo" the index is 0 and the request is refused. */
	struct ifreq* r = b;
	r->ifr_ifindex = if_nametoindex("lo");
	return syscall(SYS_ioctl, sock, SIOCGIFNAME, b);
}
static long c_tiocgpgrp(void* b) { return syscall(SYS_ioctl, pty, TIOCGPGRP, b); }

/* Sizes are written as numbers because the C library's own types may differ from the i386 records
   the kernel writes. set_up() must have run before any row is used, since many calls need its
   descriptors and ids. A new row needs a size well below AREA and a call that can be made twice. */
static const struct record_case cases[] = {
	{ "stat64", 96, c_stat64 },
	{ "lstat64", 96, c_lstat64 },
	{ "fstat64", 96, c_fstat64 },
	{ "stat", 64, c_stat },
	{ "fstat", 64, c_fstat },
	{ "statfs", 64, c_statfs },
	{ "fstatfs", 64, c_fstatfs },
	{ "statfs64", 84, c_statfs64 },
	{ "fstatfs64", 84, c_fstatfs64 },
	{ "uname", 390, c_uname },
	{ "olduname", 325, c_olduname },
	{ "oldolduname", 45, c_oldolduname },
	{ "sysinfo", 64, c_sysinfo },
	{ "times", 16, c_times },
	{ "getrusage", 72, c_getrusage },
	{ "gettimeofday time", 8, c_gettimeofday_tv },
	{ "gettimeofday zone", 8, c_gettimeofday_tz },
	{ "clock_gettime", 8, c_clock_gettime },
	{ "clock_getres", 8, c_clock_getres },
	{ "getitimer", 16, c_getitimer },
	{ "sched_getparam", 4, c_sched_getparam },
	{ "sched_rr_get_interval", 8, c_rr_interval },
	{ "getrlimit", 8, c_getrlimit },
	{ "ugetrlimit", 8, c_ugetrlimit },
	{ "sigpending", 4, c_sigpending },
	{ "rt_sigpending", 8, c_rt_sigpending },
	{ "sigprocmask", 4, c_sigprocmask },
	{ "rt_sigprocmask", 8, c_rt_sigprocmask },
	{ "sigaction", 16, c_sigaction },
	{ "rt_sigaction", 20, c_rt_sigaction },
	{ "sigaltstack", 12, c_sigaltstack },
	{ "time", 4, c_time },
	{ "pipe", 8, c_pipe },
	{ "adjtimex", 128, c_adjtimex },
	{ "capget version 1", 12, c_capget },
	{ "capget version 3", 24, c_capget3 },
	{ "wait4 status", 4, c_wait4_status },
	{ "wait4 usage", 72, c_wait4_rusage },
	{ "waitid", 128, c_waitid },
	{ "get_thread_area", 16, c_get_thread_area },
	{ "getgroups (16-bit ids)", 4, c_getgroups16 },
	{ "getgroups32", 8, c_getgroups32 },
	{ "getresuid (16-bit ids)", 2, c_getresuid16 },
	{ "getresgid (16-bit ids)", 2, c_getresgid16 },
	{ "getresuid32", 4, c_getresuid32 },
	{ "sched_getaffinity of 4 bytes", 4, c_affinity },
	{ "getcwd into 2 bytes", 2, c_getcwd },
	{ "readlink into 4 bytes", 4, c_readlink },
	{ "getdents64 into 64 bytes", 64, c_getdents64 },
	{ "getdents into 64 bytes", 64, c_getdents },
	{ "getdents64 of /sys into 64 bytes", 64, c_getdents64_sys },
	{ "readlink of a descriptor into 3 bytes", 3, c_readlink_fd },
	{ "fstatat64 of an empty name", 96, c_fstatat64_empty },
	{ "fstatat64 of a task's file", 96, c_fstatat64_proc },
	{ "fstatat64 of a sysfs directory", 96, c_fstatat64_sys },
	{ "_llseek", 8, c_llseek },
	{ "fcntl F_GETLK", 16, c_getlk },
	{ "fcntl64 F_GETLK64", 24, c_getlk64 },
	{ "read of a task's record cut to 5 bytes", 5, c_read_proc },
	{ "read of a sysctl value cut to 2 bytes", 2, c_read_sysctl },
	{ "read of a sysfs attribute cut to 1 byte", 1, c_read_sysfs },
	{ "select of one descriptor", 4, c_select },
	{ "poll of one descriptor", 8, c_poll },
	{ "epoll_wait of one event", 12, c_epoll_wait },
	{ "getsockname into 2 bytes", 2, c_getsockname_short },
	{ "getsockname", 16, c_getsockname },
	{ "getsockopt SO_RCVBUF", 4, c_getsockopt_int },
	{ "getsockopt SO_RCVBUF into 2 bytes", 2, c_getsockopt_short },
	{ "getsockopt SO_LINGER", 8, c_getsockopt_linger },
	{ "getsockopt SO_RCVTIMEO", 8, c_getsockopt_timeo },
	{ "getsockopt SO_PEERCRED", 12, c_getsockopt_peercred },
	{ "socketpair", 8, c_socketpair },
	{ "recvfrom's address into 6 bytes", 6, c_recvfrom_addr },
	{ "FIONREAD", 4, c_fionread },
	{ "FIGETBSZ", 4, c_figetbsz },
	{ "timer_gettime", 16, c_timer_gettime },
	{ "io_setup", 4, c_io_setup },
	{ "get_robust_list head", 4, c_get_robust_list_head },
	{ "get_robust_list length", 4, c_get_robust_list_len },
	{ "rt_sigtimedwait", 128, c_sigtimedwait },
	{ "shmctl IPC_STAT (64-bit record)", 84, c_shm_stat64 },
	{ "shmctl IPC_STAT (old record)", 48, c_shm_stat },
	{ "msgctl IPC_STAT (64-bit record)", 88, c_msg_stat64 },
	{ "msgctl IPC_STAT (old record)", 56, c_msg_stat },
	{ "semctl IPC_STAT (64-bit record)", 64, c_sem_stat64 },
	{ "semctl IPC_STAT (old record)", 44, c_sem_stat },
	{ "semctl GETALL of 3", 6, c_sem_getall },
	{ "msgrcv cut to 3 bytes", 7, c_msgrcv_cut },
	{ "TCGETS", 36, c_tcgets },
	{ "TCGETA", 18, c_tcgeta },
	{ "TIOCGWINSZ", 8, c_winsz },
	{ "TIOCGPTN", 4, c_tiocgptn },
	{ "TIOCGETD", 4, c_tiocgetd },
	{ "TIOCOUTQ", 4, c_tiocoutq },
	{ "KDGKBTYPE", 1, c_kdgkbtype },
	{ "KDGETLED", 1, c_kdgetled },
	{ "KDGKBLED", 1, c_kdgkbled },
	{ "KDGETMODE", 4, c_kdgetmode },
	{ "KDGKBMODE", 4, c_kdgkbmode },
	{ "KDGKBMETA", 4, c_kdgkbmeta },
	{ "VT_GETSTATE", 6, c_vt_getstate },
	{ "VT_GETMODE", 8, c_vt_getmode },
	{ "VT_OPENQRY", 4, c_vt_openqry },
	{ "KDGKBENT", 4, c_kdgkbent },
	{ "KDGKBSENT", 513, c_kdgkbsent },
	{ "KDGKBDIACR", 772, c_kdgkbdiacr },
	{ "GIO_SCRNMAP", 256, c_gio_scrnmap },
	{ "GIO_UNISCRNMAP", 512, c_gio_uniscrnmap },
	{ "KDGETKEYCODE", 8, c_getkeycode, 1 }, /* no keyboard to ask: ENODEV */
	{ "oldstat", 32, c_oldstat },
	{ "oldlstat", 32, c_oldlstat },
	{ "oldfstat", 32, c_oldfstat },
	{ "ustat", 20, c_ustat },
	{ "waitpid status", 4, c_waitpid },
	{ "getcpu", 4, c_getcpu },
	{ "mincore of one page", 1, c_mincore },
	{ "setitimer's old value", 16, c_setitimer_old },
	{ "timer_create", 4, c_timer_create },
	{ "timer_settime's old value", 16, c_timer_settime_old },
	{ "timerfd_gettime", 16, c_timerfd_gettime },
	{ "timerfd_settime's old value", 16, c_timerfd_settime_old },
	{ "read of an event descriptor into 16 bytes", 8, c_read_eventfd },
	{ "read of a timer descriptor into 16 bytes", 8, c_read_timerfd },
	{ "read of a signal descriptor into 200 bytes", 128, c_read_signalfd },
	{ "sendfile's offset", 4, c_sendfile_off },
	{ "sendfile64's offset", 8, c_sendfile64_off },
	{ "select's time-out", 8, c_select_timeout },
	{ "pselect6's time-out", 8, c_pselect6_timeout },
	{ "ppoll's time-out", 8, c_ppoll_timeout },
	{ "readdir of one old entry", 12, c_readdir },
	{ "sysfs name of a type", 5, c_sysfs_name },
	{ "sysctl of a string into 3 bytes", 3, c_sysctl_ostype },
	{ "mq_getsetattr", 32, c_mq_getsetattr },
	{ "getpeername into 1 byte", 1, c_getpeername_short },
	{ "recvmsg of two descriptors with room for one", 16, c_recvmsg_rights },
	{ "shmat's address through the multiplexer", 4, c_shmat_addr },
	{ "msgctl IPC_INFO", 32, c_msg_info64 },
	{ "msgctl MSG_INFO", 32, c_msg_info },
	{ "shmctl IPC_INFO (64-bit record)", 36, c_shm_info64 },
	{ "shmctl IPC_INFO (old record)", 20, c_shm_info_old },
	{ "shmctl SHM_INFO", 24, c_shm_info },
	{ "semctl IPC_INFO", 40, c_sem_info },
	{ "semctl SEM_INFO", 40, c_sem_info2 },
	{ "SIOCGIFCONF with room for one entry", 32, c_siocgifconf },
	{ "SIOCGIFNAME", 32, c_siocgifname },
	{ "TIOCGPGRP", 4, c_tiocgpgrp },
};

/* One buffer per pattern. A write that runs out of the first lands in the second, which is filled
   again before its own run. */
static unsigned char area[2][AREA] __attribute__((aligned(64)));

/* The highest offset the call changed in either pattern's run, or -1. */
static long last_written(const struct record_case* c, long* res, int* err)
{
	/* The two patterns are complements (0xa5 ^ 0x5a = 0xff), so a byte written with the same value
	   in both runs can match at most one of them. */
	static const unsigned char pattern[2] = { 0xa5, 0x5a };
	long last = -1;
	for (int k = 0; k < 2; k++) {
		memset(area[k], pattern[k], AREA);
		errno = 0;
		res[k] = c->call(area[k]);
		/* Saved at once, before any later library call can change it. */
		err[k] = errno;
		/* Scans from the top, so the first difference is the highest one, and stops at the best
		   offset already found. If the first run changed byte 389, the second scan covers only
		   2047 down to 390 and can only raise the result. */
		for (long i = AREA - 1; i > last; i--)
			if (area[k][i] != pattern[k]) {
				last = i;
				break;
			}
	}
	return last;
}

/* Directories, mounts and device nodes may exist already, so those results are ignored, and
   anything really absent appears later as a refused case. Exit code 2 marks a failure to prepare,
   distinct from the 1 for failed cases. */
static void set_up(void)
{
	/* What the initrd lacks: /proc, /sys, a console terminal, devpts and
	 * a file to lock. */
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, 0);
	mkdir("/sys", 0555);
	mount("sysfs", "/sys", "sysfs", 0, 0);
	mkdir("/tmp", 01777);
	lockfile = open("/tmp/records-lockfile", O_RDWR | O_CREAT | O_TRUNC, 0600);
	/* The ten bytes give the seek and sendfile cases something to work on. */
	if (lockfile < 0 || write(lockfile, "0123456789", 10) != 10)
		exit(2);
	mknod("/dev/tty1", S_IFCHR | 0600, makedev(4, 1));
	mknod("/dev/ptmx", S_IFCHR | 0666, makedev(5, 2));
	mkdir("/dev/pts", 0755);
	mount("devpts", "/dev/pts", "devpts", 0, 0);
	if (pipe(fds) || pipe(ready) || write(ready[1], "x", 1) != 1)
		exit(2);
	/* The watch is level-triggered, so the unread byte in ready is reported again by every
	   epoll_wait. */
	epfd = epoll_create(1);
	struct epoll_event ev = { .events = EPOLLIN };
	epoll_ctl(epfd, EPOLL_CTL_ADD, ready[0], &ev);
	sock = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof ifr);
	/* The loopback interface may still be down at this point, and the datagram that
	   c_recvfrom_addr sends to itself needs it up. */
	strcpy(ifr.ifr_name, "lo");
	if (ioctl(sock, SIOCGIFFLAGS, &ifr) == 0) {
		ifr.ifr_flags |= IFF_UP;
		ioctl(sock, SIOCSIFFLAGS, &ifr);
	}
	/* The port stays 0, which lets the system pick a free one. */
	struct sockaddr_in a = { .sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK) };
	if (bind(sock, (struct sockaddr*)&a, sizeof a))
		printf("note: no loopback bind (%s)\n", strerror(errno));
	socketpair(AF_UNIX, SOCK_STREAM, 0, unix_pair);
	/* Exactly two groups, to match the room that the getgroups cases offer. */
	gid_t groups[2] = { 7, 9 };
	setgroups(2, groups);
	pty = posix_openpt(O_RDWR | O_NOCTTY);
	const char* consoles[] = { "/dev/tty1", "/dev/tty0", "/dev/console" };
	/* Takes the first console that opens. O_NOCTTY keeps it from becoming the controlling terminal
	   of the test. */
	for (unsigned i = 0; i < 3 && tty < 0; i++)
		tty = open(consoles[i], O_RDWR | O_NOCTTY);
	shmid = ipc(23, IPC_PRIVATE, 4096, 0600, 0);        /* shmget */
	/* Three semaphores, which the GETALL row relies on for its 6 bytes. */
	semid = ipc(2, IPC_PRIVATE, 3, 0600, 0);            /* semget */
	msqid = ipc(13, IPC_PRIVATE, 0600, 0, 0);           /* msgget */
	printf("set-up: pty %d, console %d, shm %d, sem %d, msg %d\n", pty, tty, shmid, semid, msqid);
}

int main(void)
{
	set_up();
	int ran = 0;
	for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		const struct record_case* c = &cases[i];
		long res[2];
		int err[2];
		long last = last_written(c, res, err);
		/* Only a refusal in both runs counts as one; a single success is enough for the case to
		   have shown something. */
		if (res[0] < 0 && res[1] < 0) {
			printf("%s %s: refused (%s)\n", c->may_refuse ? "note:" : "FAIL", c->what, strerror(err[0]));
			failures += !c->may_refuse;
		} else {
			ran++;
		}
		/* Checked for refused calls as well, since a call can write and then fail; such a row may
		   add two failures. For a 4-byte record, a last offset of 3 passes and 4 fails. */
		if (last >= (long)c->size) {
			printf("FAIL %s: wrote up to byte %ld of a %zu-byte record\n", c->what, last, c->size);
			failures++;
		}
	}
	/* System V objects outlive the process that made them, so they have to be removed by hand. */
	if (shmid >= 0)
		ipc(24, shmid, 0 /* IPC_RMID */, 0, 0);
	if (semid >= 0) {
		/* Removal needs no argument, but semctl through the multiplexer still reads one through
		   the pointer, so it has to point at something. */
		void* none = 0;
		ipc(3, semid, 0, 0 /* IPC_RMID */, &none);
	}
	if (msqid >= 0)
		ipc(14, msqid, 0, 0, 0);
	printf("%d cases made, %d failed\n", ran, failures);
	return failures ? 1 : 0;
}
