#define _GNU_SOURCE
/* The FPU and SSE state in the save format the boot chose (XSAVE where the
 * processor has it, else FXSAVE): a signal frame's FPU area shows the
 * interrupted registers and, with XSAVE, the extended block (magic words,
 * sizes, component bitmap); what the handler writes into the frame is
 * what the program continues with, and a frame whose extended block is
 * damaged still restores x87 and SSE, while a valid one's component
 * bitmap decides what is loaded.  Processes switching back and forth
 * keep their own SSE registers.  The areas come from the "task_xstate"
 * cache, of the size the format needs; the boot log names the set-up. */
#include <cpuid.h>
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

static int failures;
#define EXPECT(c, ...) do { if (!(c)) { printf("FAIL %s:%d: ", __FILE__, __LINE__); printf(__VA_ARGS__); printf("\n"); failures++; } } while (0)

enum { IMAGE = 112, SW = IMAGE + 464, MAGIC1 = 0x46505853, MAGIC2 = 0x46505845 };

static int xsave;               /* the kernel enabled XSAVE (CR4.OSXSAVE) */
static unsigned xsave_size;     /* the XSAVE area for the enabled components */

/* The registers are only touched inside single asm blocks: the C
 * library's string functions use XMM registers on processors with SSE2.
 * (This file is built for a target without SSE, so the compiler itself
 * does not, and asm blocks cannot name XMM clobbers.) */
static void pattern(uint32_t* v, uint32_t seed)
{
	v[0] = seed;
	v[1] = seed ^ 0x11111111;
	v[2] = seed + 0x01020304;
	v[3] = ~seed;
}
static void xmm_in_image(uint8_t* image, int reg, uint32_t seed)
{
	uint32_t w[4];
	pattern(w, seed);
	memcpy(image + 160 + 16 * reg, w, 16);
}
static void spoil_registers(void)
{
	static const uint32_t junk[4] = { 0xdead, 0xdead, 0xdead, 0xdead };
	static const uint32_t mx = 0x1f80;
	static const uint16_t cw = 0x37f;
	__asm__ volatile("movups %0, %%xmm0; movups %0, %%xmm1; ldmxcsr %1; fldcw %2"
		: : "m"(junk), "m"(mx), "m"(cw));
}

/* What the handler does to the extended block: 0 nothing, 1 breaks
 * magic1 (the FXSAVE part is used alone), 2 clears the SSE bit of the
 * image's component bitmap (the XMM registers start from their initial
 * state, zero). */
static volatile int damage;
static volatile int seen;

static void on_usr1(int sig, siginfo_t* si, void* ctx)
{
	(void)sig; (void)si;
	ucontext_t* uc = ctx;
	uint8_t* fp = (uint8_t*)uc->uc_mcontext.fpregs;
	seen = 1;
	EXPECT(fp != NULL, "no FPU area in the frame");
	if (!fp)
		return;
	EXPECT((uc->uc_flags & 1) == (unsigned long)xsave, "uc_flags %#lx with xsave %d", uc->uc_flags, xsave);
	uint16_t magic;
	memcpy(&magic, fp + 110, 2);
	EXPECT(magic == 0, "magic %#x: no FXSR data marked", magic);
	uint32_t mxcsr;
	memcpy(&mxcsr, fp + IMAGE + 24, 4);
	EXPECT(mxcsr == 0x3f80, "frame MXCSR %#x", mxcsr);
	uint16_t cw;
	memcpy(&cw, fp + IMAGE, 2);
	EXPECT(cw == 0x27f, "frame control word %#x", cw);
	uint32_t want[4] = { 0xa0a0a0a0, 0xa0a0a0a0 ^ 0x11111111, 0xa0a0a0a0 + 0x01020304, ~0xa0a0a0a0u };
	EXPECT(!memcmp(fp + IMAGE + 160, want, 16), "frame XMM0 differs");
	if (xsave) {
		uint32_t m1, ext, size, m2;
		uint64_t bv, hdr;
		memcpy(&m1, fp + SW, 4);
		memcpy(&ext, fp + SW + 4, 4);
		memcpy(&bv, fp + SW + 8, 8);
		memcpy(&size, fp + SW + 16, 4);
		memcpy(&hdr, fp + IMAGE + 512, 8);
		EXPECT(m1 == MAGIC1, "magic1 %#x", m1);
		EXPECT(size == xsave_size, "state size %u, the processor's %u", size, xsave_size);
		EXPECT(ext == size + 116 && ext > 624, "extended size %u", ext);
		EXPECT(bv == 3, "features %#llx", (unsigned long long)bv);
		EXPECT((hdr & 3) == 3, "image bitmap %#llx", (unsigned long long)hdr);
		memcpy(&m2, fp + ext - 4, 4);
		EXPECT(m2 == MAGIC2, "magic2 %#x", m2);
		if (damage == 1)
			memset(fp + SW, 0xee, 4);
		if (damage == 2) {
			hdr &= ~2ull;
			memcpy(fp + IMAGE + 512, &hdr, 8);
		}
	}
	/* The program continues with what the frame says: a new XMM1 and
	 * MXCSR; the live registers the handler spoils do not matter. */
	xmm_in_image(fp + IMAGE, 1, 0x5eed0000u + damage);
	mxcsr = 0x1f80 | 0x6000;
	memcpy(fp + IMAGE + 24, &mxcsr, 4);
	spoil_registers();
}

static pid_t self;

/* Sets XMM0, XMM1, XMM7, MXCSR and the control word, sends itself SIGUSR1
 * and reads them back, all in one block. */
struct regs { uint32_t xmm0[4], xmm1[4], xmm7[4], mxcsr; uint16_t cw; };

static void signal_with(const struct regs* in, struct regs* out)
{
	int ret;
	__asm__ volatile(
		"fldcw %c[cw](%%esi)\n\t"
		"ldmxcsr %c[mx](%%esi)\n\t"
		"movups %c[x0](%%esi), %%xmm0\n\t"
		"movups %c[x1](%%esi), %%xmm1\n\t"
		"movups %c[x7](%%esi), %%xmm7\n\t"
		"int $0x80\n\t"
		"fnstcw %c[cw](%%edi)\n\t"
		"stmxcsr %c[mx](%%edi)\n\t"
		"movups %%xmm0, %c[x0](%%edi)\n\t"
		"movups %%xmm1, %c[x1](%%edi)\n\t"
		"movups %%xmm7, %c[x7](%%edi)"
		: "=a"(ret)
		: "0"(SYS_kill), "b"(self), "c"(SIGUSR1), "S"(in), "D"(out),
		  [cw] "i"(__builtin_offsetof(struct regs, cw)), [mx] "i"(__builtin_offsetof(struct regs, mxcsr)),
		  [x0] "i"(__builtin_offsetof(struct regs, xmm0)), [x1] "i"(__builtin_offsetof(struct regs, xmm1)),
		  [x7] "i"(__builtin_offsetof(struct regs, xmm7))
		: "memory");
}

static void frame_round_trip(int damaged)
{
	damage = damaged;
	seen = 0;
	struct regs in, out, want;
	memset(&in, 0, sizeof(in));
	memset(&out, 0, sizeof(out));
	in.cw = 0x27f;
	in.mxcsr = 0x3f80;
	pattern(in.xmm0, 0xa0a0a0a0);
	pattern(in.xmm1, 0xb1b1b1b1);
	pattern(in.xmm7, 0xc7c7c7c7);
	signal_with(&in, &out);
	want = in;
	pattern(want.xmm1, 0x5eed0000u + damaged);
	want.mxcsr = 0x7f80;
	if (damaged == 2) {
		memset(want.xmm0, 0, 16);
		memset(want.xmm1, 0, 16);
		memset(want.xmm7, 0, 16);
	}
	EXPECT(seen, "handler did not run");
	EXPECT(!memcmp(out.xmm0, want.xmm0, 16), "XMM0 not restored (damaged %d)", damaged);
	EXPECT(!memcmp(out.xmm1, want.xmm1, 16), "XMM1 not taken from the frame (damaged %d)", damaged);
	EXPECT(!memcmp(out.xmm7, want.xmm7, 16), "XMM7 not restored (damaged %d)", damaged);
	EXPECT(out.mxcsr == want.mxcsr, "MXCSR %#x after the handler (damaged %d)", out.mxcsr, damaged);
	EXPECT(out.cw == want.cw, "control word %#x after the handler (damaged %d)", out.cw, damaged);
	static const uint32_t mx = 0x1f80;
	__asm__ volatile("ldmxcsr %0" : : "m"(mx));
}

enum { PROCS = 3, ROUNDS = 300 };

/* Its own XMM0, XMM7 and MXCSR through ROUNDS yields, in one block. */
static int switcher(int i)
{
	struct regs in, out;
	memset(&in, 0, sizeof(in));
	memset(&out, 0, sizeof(out));
	pattern(in.xmm0, 0x1000 * (i + 1));
	pattern(in.xmm7, 0x1000 * (i + 1) + 7);
	in.mxcsr = 0x1f80 | (uint32_t)i << 13;
	int n = ROUNDS, ret;
	__asm__ volatile(
		"ldmxcsr %c[mx](%%esi)\n\t"
		"movups %c[x0](%%esi), %%xmm0\n\t"
		"movups %c[x7](%%esi), %%xmm7\n"
		"1:\tmovl %[yield], %%eax\n\t"
		"int $0x80\n\t"
		"decl %%ecx\n\t"
		"jnz 1b\n\t"
		"stmxcsr %c[mx](%%edi)\n\t"
		"movups %%xmm0, %c[x0](%%edi)\n\t"
		"movups %%xmm7, %c[x7](%%edi)"
		: "=&a"(ret), "+c"(n)
		: "S"(&in), "D"(&out), [yield] "i"(SYS_sched_yield),
		  [mx] "i"(__builtin_offsetof(struct regs, mxcsr)), [x0] "i"(__builtin_offsetof(struct regs, xmm0)),
		  [x7] "i"(__builtin_offsetof(struct regs, xmm7))
		: "memory");
	return memcmp(out.xmm0, in.xmm0, 16) || memcmp(out.xmm7, in.xmm7, 16) || out.mxcsr != in.mxcsr;
}

static long slab_objsize(const char* name)
{
	FILE* f = fopen("/proc/slabinfo", "r");
	if (!f)
		return -1;
	char line[512];
	long size = -1;
	while (fgets(line, sizeof(line), f)) {
		char n[64];
		long active, total, objsize;
		if (sscanf(line, "%63s %ld %ld %ld", n, &active, &total, &objsize) == 4 && !strcmp(n, name))
			size = active > 0 ? objsize : 0;
	}
	fclose(f);
	return size;
}

static char log_text[1 << 17];

int main(void)
{
	setvbuf(stdout, 0, _IONBF, 0);
	unsigned a, b, c, d;
	__cpuid(1, a, b, c, d);
	if (!(d & (1u << 25))) {
		printf("l_xstate: the processor has no SSE\n");
		return 1;
	}
	xsave = !!(c & (1u << 27));
	EXPECT(xsave == !!(c & (1u << 26)), "the processor %s XSAVE, the kernel %s it",
		c & (1u << 26) ? "has" : "lacks", xsave ? "enabled" : "did not enable");
	if (xsave) {
		__cpuid_count(0xd, 0, a, b, c, d);
		xsave_size = b;
	}
	printf("l_xstate: xsave %d, area %u\n", xsave, xsave_size);

	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_usr1;
	sa.sa_flags = SA_SIGINFO;
	sigaction(SIGUSR1, &sa, 0);
	self = getpid();
	frame_round_trip(0);
	frame_round_trip(1);
	if (xsave)
		frame_round_trip(2);

	pid_t pids[PROCS];
	for (int i = 0; i < PROCS; i++)
		if ((pids[i] = fork()) == 0)
			_exit(switcher(i));
	for (int i = 0; i < PROCS; i++) {
		int st = -1;
		EXPECT(waitpid(pids[i], &st, 0) == pids[i] && WIFEXITED(st) && WEXITSTATUS(st) == 0,
			"process %d lost its SSE state (status %#x)", i, st);
	}

	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	long objsize = slab_objsize("task_xstate");
	long want = xsave ? (long)((xsave_size + 63) & ~63u) : 512;
	EXPECT(objsize == want, "task_xstate objects of %ld bytes in use, wanted %ld", objsize, want);

	int n = klogctl(3, log_text, sizeof(log_text) - 1);
	EXPECT(n > 0, "klogctl: %d", errno);
	if (n > 0) {
		log_text[n] = 0;
		EXPECT(strstr(log_text, "Enabling fast FPU save and restore... done.\n"), "no FXSR line");
		EXPECT(strstr(log_text, "Enabling unmasked SIMD FPU exception support... done.\n"), "no SIMD line");
		char line[96];
		snprintf(line, sizeof(line), "xsave/xrstor: enabled xstate_bv 0x3, cntxt size 0x%x\n", xsave_size);
		EXPECT(!xsave || strstr(log_text, line), "no line \"%s\"", line);
		EXPECT(xsave || !strstr(log_text, "xsave/xrstor"), "an xsave line without xsave");
	}
	printf("l_xstate: %d failures\n", failures);
	return failures ? 1 : 0;
}
