#define _GNU_SOURCE
/* Each exception hands its handler the saved frame and the processor's
 * error code.  The signal a user fault becomes must show the trap number
 * and that error code in its context (and the page fault's address and
 * code in its information): a table of faulting instructions, each run
 * once, checks them all. */
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

static int failures;
#define EXPECT(c, ...) do { if (!(c)) { printf("FAIL %s:%d: ", __FILE__, __LINE__); printf(__VA_ARGS__); printf("\n"); failures++; } } while (0)

static sigjmp_buf back;
static volatile int got_sig, got_code;
static volatile uint32_t got_trapno, got_err;
static void* volatile got_addr;

static void on_fault(int sig, siginfo_t* si, void* ctx)
{
	ucontext_t* uc = ctx;
	got_sig = sig;
	got_code = si->si_code;
	got_addr = si->si_addr;
	got_trapno = uc->uc_mcontext.gregs[REG_TRAPNO];
	got_err = uc->uc_mcontext.gregs[REG_ERR];
	siglongjmp(back, 1);
}

static char* unmapped;   /* a page that was mapped and let go */
static char* read_only;  /* a read-only page already read (present) */
static volatile int zero;

static void read_unmapped(void) { (void)*(volatile char*)unmapped; }
static void write_unmapped(void) { *(volatile char*)unmapped = 1; }
static void write_read_only(void) { *(volatile char*)read_only = 1; }
static void divide_by_zero(void)
{
	__asm__ volatile("xorl %%edx, %%edx\n\tmovl $1, %%eax\n\tdivl %0" : : "r"(zero) : "eax", "edx");
}
static void invalid_opcode(void) { __asm__ volatile("ud2"); }
/* Vector 13's gate is the kernel's alone: the processor's error code names
 * the gate (vector * 8 + 2, the descriptor-table bit). */
static void kernel_only_gate(void) { __asm__ volatile("int $13"); }
/* A selector past the end of the descriptor table: the error code is the
 * selector without its privilege bits. */
static void selector_past_table(void)
{
	__asm__ volatile("movl %%ds, %%edx\n\tmovl $0xfffb, %%eax\n\tmovl %%eax, %%ds\n\tmovl %%edx, %%ds"
			 : : : "eax", "edx", "memory");
}

struct trap_case {
	const char* what;
	void (*run)(void);
	int sig;
	uint32_t trapno, err;
	int code;        /* -1: not checked */
	char** addr;     /* the fault address expected, or none */
};

int main(void)
{
	long page = sysconf(_SC_PAGESIZE);
	unmapped = mmap(0, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	read_only = mmap(0, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (unmapped == MAP_FAILED || read_only == MAP_FAILED || munmap(unmapped, page)) {
		printf("FAIL: mmap\n");
		return 1;
	}
	(void)*(volatile char*)read_only;

	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_fault;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigemptyset(&sa.sa_mask);
	int sigs[] = { SIGSEGV, SIGBUS, SIGFPE, SIGILL };
	for (unsigned i = 0; i < sizeof(sigs) / sizeof(sigs[0]); i++)
		sigaction(sigs[i], &sa, 0);

	/* Page-fault error code: 1 present, 2 write, 4 user mode. */
	static const struct trap_case cases[] = {
		{ "read of an unmapped page", read_unmapped, SIGSEGV, 14, 4, SEGV_MAPERR, &unmapped },
		{ "write to an unmapped page", write_unmapped, SIGSEGV, 14, 6, SEGV_MAPERR, &unmapped },
		{ "write to a present read-only page", write_read_only, SIGSEGV, 14, 7, SEGV_ACCERR, &read_only },
		{ "divide by zero", divide_by_zero, SIGFPE, 0, 0, FPE_INTDIV, 0 },
		{ "invalid opcode", invalid_opcode, SIGILL, 6, 0, ILL_ILLOPN, 0 },
		{ "int $13 through the kernel's gate", kernel_only_gate, SIGSEGV, 13, 13 * 8 + 2, -1, 0 },
		{ "selector past the descriptor table", selector_past_table, SIGSEGV, 13, 0xfff8, -1, 0 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct trap_case* c = &cases[i];
		got_sig = 0;
		if (!sigsetjmp(back, 1)) {
			c->run();
			EXPECT(0, "%s: no signal", c->what);
			continue;
		}
		EXPECT(got_sig == c->sig, "%s: signal %d, wanted %d", c->what, got_sig, c->sig);
		EXPECT(got_trapno == c->trapno, "%s: trap %u, wanted %u", c->what, got_trapno, c->trapno);
		EXPECT(got_err == c->err, "%s: error code %#x, wanted %#x", c->what, got_err, c->err);
		if (c->code >= 0)
			EXPECT(got_code == c->code, "%s: code %d, wanted %d", c->what, got_code, c->code);
		if (c->addr)
			EXPECT(got_addr == *c->addr, "%s: address %p, wanted %p", c->what, got_addr, (void*)*c->addr);
	}
	printf("l_trap_error_codes: %d failures\n", failures);
	return failures ? 1 : 0;
}
