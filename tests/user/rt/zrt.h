/* The project's own small user-space runtime for test programs: system
 * calls through int $0x80, strings, formatted output and test checks. */
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

typedef int pid_t;

enum {
	NR_exit = 1, NR_fork = 2, NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6,
	NR_waitpid = 7, NR_execve = 11, NR_chdir = 12, NR_getpid = 20, NR_access = 33,
	NR_kill = 37, NR_mkdir = 39, NR_dup = 41, NR_pipe = 42, NR_brk = 45, NR_ioctl = 54,
	NR_dup2 = 63, NR_getppid = 64, NR_reboot = 88, NR_munmap = 91, NR_ioperm = 101,
	NR_iopl = 110, NR_wait4 = 114, NR_sysinfo = 116, NR_clone = 120, NR_uname = 122,
	NR_modify_ldt = 123, NR_mprotect = 125, NR_vfork = 190, NR_mmap2 = 192,
	NR_gettid = 224, NR_set_thread_area = 243, NR_get_thread_area = 244,
	NR_exit_group = 252, NR_set_tid_address = 258, NR_waitid = 284, NR_unlink = 10,
	NR_unshare = 310, NR_sched_yield = 158, NR_nanosleep = 162, NR_gettimeofday = 78,
	NR_clock_gettime = 265,
};

long zsys(long nr, long a, long b, long c, long d, long e, long f);
#define SYS0(n) zsys((n), 0, 0, 0, 0, 0, 0)
#define SYS1(n, a) zsys((n), (long)(a), 0, 0, 0, 0, 0)
#define SYS2(n, a, b) zsys((n), (long)(a), (long)(b), 0, 0, 0, 0)
#define SYS3(n, a, b, c) zsys((n), (long)(a), (long)(b), (long)(c), 0, 0, 0)
#define SYS4(n, a, b, c, d) zsys((n), (long)(a), (long)(b), (long)(c), (long)(d), 0, 0)
#define SYS5(n, a, b, c, d, e) zsys((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), 0)
#define SYS6(n, a, b, c, d, e, f) zsys((n), (long)(a), (long)(b), (long)(c), (long)(d), (long)(e), (long)(f))

/* Raw calls: results are the kernel's (negative errno on failure). */
static inline long z_write(int fd, const void* b, size_t n) { return SYS3(NR_write, fd, b, n); }
static inline long z_read(int fd, void* b, size_t n) { return SYS3(NR_read, fd, b, n); }
static inline long z_open(const char* p, int fl, int mode) { return SYS3(NR_open, p, fl, mode); }
static inline long z_close(int fd) { return SYS1(NR_close, fd); }
static inline long z_fork(void) { return SYS0(NR_fork); }
static inline long z_getpid(void) { return SYS0(NR_getpid); }
static inline long z_getppid(void) { return SYS0(NR_getppid); }
static inline long z_gettid(void) { return SYS0(NR_gettid); }
static inline long z_wait4(pid_t p, int* st, int opt, void* ru) { return SYS4(NR_wait4, p, st, opt, ru); }
static inline long z_waitpid(pid_t p, int* st, int opt) { return SYS3(NR_waitpid, p, st, opt); }
static inline long z_waitid(int which, int id, void* info, int opt) { return SYS5(NR_waitid, which, id, info, opt, 0); }
static inline long z_execve(const char* p, char* const* a, char* const* e) { return SYS3(NR_execve, p, a, e); }
static inline long z_kill(pid_t p, int sig) { return SYS2(NR_kill, p, sig); }
static inline long z_pipe(int* fds) { return SYS1(NR_pipe, fds); }
static inline long z_unlink(const char* p) { return SYS1(NR_unlink, p); }
static inline long z_sched_yield(void) { return SYS0(NR_sched_yield); }
__attribute__((noreturn)) void z_exit(int code);
__attribute__((noreturn)) void z_exit_group(int code);
long z_vfork(void);   /* in assembly: the child shares the caller's stack */
/* clone with a new stack: the child runs fn(arg) and exits with its result. */
long z_clone(unsigned long flags, void* stack_top, int* ptid, void* tls, int* ctid, int (*fn)(void*), void* arg);

enum { O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_CREAT = 0100, O_TRUNC = 01000, O_APPEND = 02000 };
enum { WNOHANG = 1, WUNTRACED = 2, WEXITED = 4, WCONTINUED = 8, WNOWAIT = 0x01000000, __WALL = 0x40000000, __WCLONE = (int)0x80000000 };
enum { P_ALL = 0, P_PID = 1, P_PGID = 2 };
enum { SIGKILL = 9, SIGSEGV = 11, SIGTERM = 15, SIGCHLD = 17, SIGUSR1 = 10 };
enum {
	EPERM = 1, ENOENT = 2, ESRCH = 3, EINTR = 4, E2BIG = 7, ENOEXEC = 8, EBADF = 9, ECHILD = 10,
	EAGAIN = 11, ENOMEM = 12, EACCES = 13, EFAULT = 14, EINVAL = 22, ENOSYS = 38,
};

/* Strings and memory. */
size_t z_strlen(const char* s);
int z_strcmp(const char* a, const char* b);
int z_strncmp(const char* a, const char* b, size_t n);
char* z_strcpy(char* d, const char* s);
char* z_strchr(const char* s, int c);
void* memcpy(void* d, const void* s, size_t n);
void* memset(void* d, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
long z_atol(const char* s);
const char* z_getenv(const char* name);

/* Formatted output: %d %i %u %x %X %s %c %p %%, with l, ll, 0 and widths. */
int z_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);
int z_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int z_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int z_dprintf(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/* The start-up state. */
extern char** z_environ;
extern uint32_t* z_auxv;
extern unsigned long zrt_initial_sp;
extern const char* z_progname;
unsigned long z_getauxval(unsigned long type);

/* Checks: each failed one prints a line; z_test_done exits 0 when all passed. */
extern int z_checks, z_failures;
void z_check(int ok, const char* file, int line, const char* expr);
/* Not ../check.h: this runtime has no C library (no printf, errno). */
#define CHECK(e) z_check(!!(e), __FILE__, __LINE__, #e)
#define CHECK_EQ(a, b) do { long _a = (long)(a), _b = (long)(b); \
	if (_a != _b) z_printf("%s:%d: FAIL %s == %s: %ld != %ld\n", __FILE__, __LINE__, #a, #b, _a, _b); \
	z_check(_a == _b, 0, 0, 0); } while (0)
__attribute__((noreturn)) void z_test_done(void);

/* The program's own main. */
int main(int argc, char** argv, char** envp);
