/* A backtrace from a signal handler steps through the signal frame into the
 * interrupted function and on to its caller.  The handlers are installed
 * without a restorer, so they return through the vDSO's trampolines (or,
 * without a vDSO, through the frame's own code), and the unwinder must
 * use the trampolines' call-frame information: the test also asks the
 * unwinder for the entries it found there.  The walk is the C library's
 * backtrace() loop over the compiler runtime's unwinder, called directly.
 * This system has no futexes yet, and the C library's one-time
 * initialisation always wakes waiters through one, so this single-threaded
 * program supplies its own (the unwinder's register-size table uses it).
 * Usage: l_vdso_unwind MODE */
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

struct dwarf_eh_bases {
	void* tbase;
	void* dbase;
	void* func;
};
extern const void* _Unwind_Find_FDE(void* pc, struct dwarf_eh_bases* bases);
struct _Unwind_Context;
typedef int (*unwind_trace_fn)(struct _Unwind_Context*, void*);
extern int _Unwind_Backtrace(unwind_trace_fn fn, void* arg);
extern uintptr_t _Unwind_GetIP(struct _Unwind_Context* ctx);

struct k_sigaction {
	void (*handler)(int);
	unsigned long flags;
	void* restorer;
	uint32_t mask[2];
};
struct old_sigaction {
	void (*handler)(int);
	uint32_t mask;
	unsigned long flags;
	void* restorer;
};

int pthread_once(pthread_once_t* once, void (*fn)(void))
{
	if (!*once) {
		*once = 1;
		fn();
	}
	return 0;
}

static int failures;
#include "../check.h"

extern char interrupted_resume[];
static void* volatile interrupted_caller;
static void* frames[64];
static volatile int nframes;

static int collect(struct _Unwind_Context* ctx, void* arg)
{
	if (nframes >= 64)
		return 5;   /* _URC_END_OF_STACK */
	frames[nframes++] = (void*)_Unwind_GetIP(ctx);
	return 0;
}

static void handler(int sig)
{
	nframes = 0;
	_Unwind_Backtrace(collect, NULL);
}

/* Sends itself the signal with a bare int $0x80: the signal arrives on the
 * way out, so the interrupted address is the label after the instruction. */
__attribute__((noinline, noclone)) static void interrupted(int sig)
{
	interrupted_caller = __builtin_return_address(0);
	long pid = getpid(), r;
	__asm__ volatile("int $0x80\n"
			 ".globl interrupted_resume\n"
			 "interrupted_resume:"
			 : "=a"(r) : "0"(37L), "b"(pid), "c"((long)sig) : "memory");
}

__attribute__((noinline, noclone)) static void outer(int sig)
{
	interrupted(sig);
	__asm__ volatile("" ::: "memory");
}

static void unwind_case(const char* name, int rt, uintptr_t trampoline)
{
	if (rt) {
		struct k_sigaction ka = { handler, SA_SIGINFO, 0, { 0, 0 } };   /* the real-time frame */
		CHECK(syscall(SYS_rt_sigaction, SIGUSR1, &ka, NULL, 8) == 0);
	} else {
		struct old_sigaction oa = { handler, 0, 0, 0 };
		CHECK(syscall(SYS_sigaction, SIGUSR1, &oa, NULL) == 0);
	}
	nframes = 0;
	outer(SIGUSR1);
	int at = -1;
	for (int i = 0; i < nframes; i++)
		if (frames[i] == (void*)interrupted_resume)
			at = i;
	if (at < 0) {
		printf("%s: interrupted function not in the backtrace (%d frames):", name, nframes);
		for (int i = 0; i < nframes; i++)
			printf(" %p", frames[i]);
		printf("\n");
	}
	CHECK(at > 0);
	if (at > 0) {
		CHECK(at + 1 < nframes && frames[at + 1] == interrupted_caller);
		if (trampoline && frames[at - 1] != (void*)trampoline)
			printf("%s: %p before the interrupted function, expected %p\n", name, frames[at - 1],
				(void*)trampoline);
		if (trampoline)
			CHECK(frames[at - 1] == (void*)trampoline);
	}
	signal(SIGUSR1, SIG_DFL);
}

int main(int argc, char** argv)
{
	int mode = argc > 1 ? atoi(argv[1]) : 2;
	uintptr_t base = getauxval(AT_SYSINFO_EHDR);
	CHECK(mode ? base != 0 : base == 0);
	if (base) {
		/* The unwinder finds the trampolines' entries, one byte early. */
		struct dwarf_eh_bases b;
		memset(&b, 0, sizeof(b));
		CHECK(_Unwind_Find_FDE((void*)(base + 0x410 - 1), &b) != NULL);
		CHECK(b.func == (void*)(base + 0x40f));
		memset(&b, 0, sizeof(b));
		CHECK(_Unwind_Find_FDE((void*)(base + 0x400 - 1), &b) != NULL);
		CHECK(b.func == (void*)(base + 0x3ff));
		memset(&b, 0, sizeof(b));
		CHECK(_Unwind_Find_FDE((void*)(base + 0x421), &b) != NULL);
		CHECK(b.func == (void*)(base + 0x420));
	}
	unwind_case("rt frame", 1, base ? base + 0x410 : 0);
	unwind_case("old frame", 0, base ? base + 0x400 : 0);
	printf("l_vdso_unwind: %s\n", failures ? "FAILED" : "ok");
	return failures ? 1 : 0;
}
