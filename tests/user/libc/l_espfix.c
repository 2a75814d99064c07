#define _GNU_SOURCE
/* Returns to a stack segment in the LDT.  The program installs 16-bit and
 * 32-bit data segments with modify_ldt, switches SS to one with a chosen
 * ESP, and enters the kernel from there (a system call, a signal that runs
 * a handler on the alternate stack and comes back through sigreturn, timer
 * interrupts during a loop).  Afterwards all of ESP must be its own: a
 * 16-bit stack segment only reloads SP on return, so the upper half would
 * otherwise show the kernel's stack address.  A stack segment that the
 * program breaks from inside the call makes the return fault: it must get
 * SIGILL (ILL_BADSTK) and the kernel must go on. */
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

enum { NR_getpid = 20, NR_kill = 37, NR_modify_ldt = 123, MODIFY_LDT_WRITE = 0x11 };
enum { SEG_32BIT = 1, SEG_READ_ONLY = 1 << 3, SEG_IN_PAGES = 1 << 4, SEG_NOT_PRESENT = 1 << 5, SEG_USEABLE = 1 << 6 };

/* The kernel's 16-byte descriptor record for modify_ldt. */
struct ldt_record {
	uint32_t entry_number, base_addr, limit, flags;
};

static unsigned char stack_area[65536] __attribute__((aligned(4096)));

/* Inputs and outputs of ldt_stack_call (globals: the code between the SS
 * switches must not touch the C stack). */
volatile uint32_t in_ss, in_esp, in_eax, in_ebx, in_ecx, in_edx, in_loops;
volatile uint32_t out_esp, out_eax, saved_esp, saved_ss;
void ldt_stack_call(void);
__asm__(".text\n"
	".globl ldt_stack_call\n"
	"ldt_stack_call:\n"
	"	pushl %ebx\n"
	"	pushl %esi\n"
	"	pushl %edi\n"
	"	pushl %ebp\n"
	"	movl %esp, saved_esp\n"
	"	movl %ss, %eax\n"
	"	movl %eax, saved_ss\n"
	"	movl in_ebx, %ebx\n"
	"	movl in_ecx, %ecx\n"
	"	movl in_edx, %edx\n"
	"	movl in_loops, %esi\n"
	"	movl in_ss, %edi\n"
	"	movl in_esp, %ebp\n"
	"	movl in_eax, %eax\n"
	"	movl %edi, %ss\n"
	"	movl %ebp, %esp\n"
	"	testl %esi, %esi\n"
	"	jz 2f\n"
	"1:	decl %esi\n"          /* interrupts return here with the LDT stack */
	"	jnz 1b\n"
	"	jmp 3f\n"
	"2:	int $0x80\n"
	"3:	movl %esp, out_esp\n"
	"	movl %eax, out_eax\n"
	"	movl saved_ss, %eax\n"
	"	movl %eax, %ss\n"
	"	movl saved_esp, %esp\n"
	"	popl %ebp\n"
	"	popl %edi\n"
	"	popl %esi\n"
	"	popl %ebx\n"
	"	ret\n");

static int failures;
#define EXPECT(c, ...) do { if (!(c)) { printf("FAIL %s:%d: ", __FILE__, __LINE__); printf(__VA_ARGS__); printf("\n"); failures++; } } while (0)

static long modify_ldt_write(uint32_t entry, uint32_t base, uint32_t limit, uint32_t flags)
{
	struct ldt_record r = { entry, base, limit, flags };
	return syscall(NR_modify_ldt, MODIFY_LDT_WRITE, &r, sizeof(r));
}

static uint32_t ldt_selector(uint32_t entry) { return entry << 3 | 4 | 3; }

static volatile int usr1_seen;
static void on_usr1(int sig) { (void)sig; usr1_seen++; }

static sigjmp_buf ill_jump;
static volatile int ill_code;
static void* volatile ill_addr;
static void on_ill(int sig, siginfo_t* info, void* uc)
{
	(void)sig;
	(void)uc;
	ill_code = info->si_code;
	ill_addr = info->si_addr;
	siglongjmp(ill_jump, 1);
}

/* Entry 0: a 16-bit data segment over stack_area; entry 1: a flat 32-bit
 * one (the same kind as the user data segment, but in the LDT). */
static void install_segments(void)
{
	EXPECT(modify_ldt_write(0, (uint32_t)(uintptr_t)stack_area, 0xffff, SEG_USEABLE) == 0, "16-bit entry");
	EXPECT(modify_ldt_write(1, 0, 0xfffff, SEG_32BIT | SEG_USEABLE | SEG_IN_PAGES) == 0, "32-bit entry");
}

struct ldt_case {
	const char* what;
	uint32_t entry, esp, eax, loops;
	int signal;   /* send SIGUSR1 to ourselves from the LDT stack */
};

static void run_case(const struct ldt_case* c)
{
	in_ss = ldt_selector(c->entry);
	in_esp = c->esp;
	in_loops = c->loops;
	in_eax = c->signal ? NR_kill : c->eax;
	in_ebx = c->signal ? (uint32_t)getpid() : 0;
	in_ecx = c->signal ? SIGUSR1 : 0;
	in_edx = 0;
	usr1_seen = 0;
	ldt_stack_call();
	EXPECT(out_esp == c->esp, "%s: esp %#x after the return, was %#x", c->what, out_esp, c->esp);
	if (c->loops)
		return;
	if (c->signal) {
		EXPECT(out_eax == 0, "%s: kill returned %d", c->what, (int)out_eax);
		EXPECT(usr1_seen == 1, "%s: handler ran %d times", c->what, usr1_seen);
	} else {
		EXPECT(out_eax == (uint32_t)getpid(), "%s: getpid gave %d", c->what, (int)out_eax);
	}
}

/* The call rewrites the descriptor of its own stack segment, so the
 * return's IRET cannot load it. */
static void broken_stack_return(const char* what, uint32_t flags, uint32_t limit, uint32_t base)
{
	install_segments();
	static struct ldt_record r;
	r = (struct ldt_record){ 0, base, limit, flags };
	in_ss = ldt_selector(0);
	in_esp = 0x12348000;
	in_loops = 0;
	in_eax = NR_modify_ldt;
	in_ebx = MODIFY_LDT_WRITE;
	in_ecx = (uint32_t)(uintptr_t)&r;
	in_edx = sizeof(r);
	ill_code = 0;
	ill_addr = (void*)1;
	if (sigsetjmp(ill_jump, 1) == 0) {
		ldt_stack_call();
		EXPECT(0, "%s: the return did not fault", what);
	}
	EXPECT(ill_code == 8, "%s: SIGILL code %d, want ILL_BADSTK", what, ill_code);
	EXPECT(ill_addr == 0, "%s: SIGILL address %p, want none", what, ill_addr);
}

int main(void)
{
	static unsigned char alt[65536];
	stack_t ss = { .ss_sp = alt, .ss_size = sizeof(alt), .ss_flags = 0 };
	EXPECT(sigaltstack(&ss, NULL) == 0, "sigaltstack");
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	sa.sa_flags = SA_ONSTACK;
	EXPECT(sigaction(SIGUSR1, &sa, NULL) == 0, "sigaction USR1");
	sa.sa_sigaction = on_ill;
	sa.sa_flags = SA_ONSTACK | SA_SIGINFO | SA_NODEFER;
	EXPECT(sigaction(SIGILL, &sa, NULL) == 0, "sigaction ILL");

	install_segments();
	static const struct ldt_case cases[] = {
		{ "16-bit stack, system call", 0, 0x5a5a8000, NR_getpid, 0, 0 },
		{ "16-bit stack, SP at the start of its 64 KiB", 0, 0xa5a50000, NR_getpid, 0, 0 },
		/* The fix-up must not carry into the upper half when SP is
		 * just below the end of its 64 KiB block. */
		{ "16-bit stack, SP near the end of its 64 KiB", 0, 0x5a5afff0, NR_getpid, 0, 0 },
		{ "16-bit stack, signal handler and sigreturn", 0, 0x13378000, 0, 0, 1 },
		{ "16-bit stack, interrupts during a loop", 0, 0x7e7e4000, 0, 5000000, 0 },
		{ "32-bit LDT stack, system call", 1, 0, NR_getpid, 0, 0 },
		{ "32-bit LDT stack, signal handler and sigreturn", 1, 0, 0, 0, 1 },
	};
	static uint32_t flat_stack[1024];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct ldt_case c = cases[i];
		if (c.entry == 1)
			c.esp = (uint32_t)(uintptr_t)&flat_stack[1000];
		run_case(&c);
	}

	broken_stack_return("stack segment made not present", SEG_USEABLE | SEG_NOT_PRESENT, 0xffff,
		(uint32_t)(uintptr_t)stack_area);
	broken_stack_return("stack segment made read-only", SEG_USEABLE | SEG_READ_ONLY, 0xffff,
		(uint32_t)(uintptr_t)stack_area);
	broken_stack_return("stack segment emptied", SEG_READ_ONLY | SEG_NOT_PRESENT, 0, 0);
	/* The kernel and this process go on: the segments work again. */
	install_segments();
	struct ldt_case again = { "16-bit stack after the faults", 0, 0x5a5a8000, NR_getpid, 0, 0 };
	run_case(&again);

	printf("l_espfix: %d failures\n", failures);
	return failures ? 1 : 0;
}
