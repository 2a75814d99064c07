/* The randomized system-call caller: every call number of the table is
 * called with wild pointers, huge lengths, negative descriptors and
 * invalid flags, from children that are allowed to die of what they do
 * to themselves.  The seed is fixed and printed; the kernel must neither
 * oops nor leak: the free-page count after a second, identical pass must
 * be what it was after the first (the first pass fills the caches), give
 * or take the pages the allocator's per-processor lists hold back. */
#include "zrt.h"

enum { ROUNDS = 40, CALLS_PER_CHILD = 300, NR_CALLS = 333 };
static const unsigned SEED = 0x5eed2026u;

/* Calls that would end or block the caller for good, reach outside it
 * (other processes, the mount tree, the machine), or stop the pass. */
static const short excluded[] = {
	1, 2, 11, 21, 22, 26, 29, 37, 52, 72, 82, 88, 114, 7, 284, 120, 142, 162, 168, 177,
	179, 190, 217, 238, 240, 252, 256, 267, 270, 178, 308, 309, 319, 42, 331, 3, 145, 180,
	27, 104, 111, 36, 118, 148, 158, 163,
	119, 173,   /* sigreturn with a random frame: the child jumps to random code */
};

static uint32_t rng;
static uint32_t next_rand(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 17;
	rng ^= rng << 5;
	return rng;
}

static int by_signal[65];
static char scratch[8192] __attribute__((aligned(4096)));

static long wild_arg(void)
{
	switch (next_rand() % 12) {
	case 0: return 0;
	case 1: return -1;
	case 2: return (long)0xDD000000u + (long)(next_rand() & 0xffffff);   /* kernel space */
	case 3: return (long)0xDCFFFFFFu;                                    /* the last user byte */
	case 4: return (long)(next_rand() & 0x7fffffff);                     /* anywhere */
	case 5: return (long)(scratch + (next_rand() % sizeof(scratch)));    /* valid, random bytes */
	case 6: return (long)0x7fffffff;                                     /* huge length */
	case 7: return -(long)(next_rand() % 200);                           /* negative descriptors, errnos */
	case 8: return (long)(next_rand() % 64);                             /* small numbers, descriptors */
	case 9: return (long)next_rand();                                    /* any flags */
	case 10: return (long)0xFFFFF000u;
	default: return (long)(scratch + sizeof(scratch) - (next_rand() % 8));   /* crossing the end */
	}
}

/* The mapping calls get their address in the free mapping area, so that
 * a child does not unmap or protect its own program and stack at once. */
static int is_mapping_call(unsigned nr)
{
	return nr == 90 || nr == 91 || nr == 125 || nr == 192 || nr == 219 || nr == 257 || nr == 45;
}

static int is_excluded(unsigned nr)
{
	for (unsigned i = 0; i < sizeof(excluded) / sizeof(excluded[0]); i++)
		if ((unsigned)excluded[i] == nr)
			return 1;
	return 0;
}

struct sysinfo_rec {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	unsigned short procs, pad;
	unsigned long totalhigh, freehigh;
	unsigned mem_unit;
	char rest[8];
};

static unsigned long free_pages(void)
{
	struct sysinfo_rec si;
	memset(&si, 0, sizeof(si));
	if (SYS1(NR_sysinfo, &si) != 0)
		return 0;
	unsigned long unit = si.mem_unit ? si.mem_unit : 1;
	return si.freeram * unit / 4096;
}

static int pass(int* deaths)
{
	rng = SEED;
	int ok = 1;
	for (int r = 0; r < ROUNDS; r++) {
		uint32_t child_seed = next_rand();
		long pid = z_fork();
		if (pid < 0) {
			z_printf("fuzz: fork failed: %ld\n", pid);
			return 0;
		}
		if (pid == 0) {
			rng = child_seed;
			/* No output from here on: the console is not a target. */
			z_close(0);
			z_close(1);
			z_close(2);
			for (int i = 0; i < CALLS_PER_CHILD; i++) {
				for (unsigned j = 0; j < sizeof(scratch); j += 4)
					*(uint32_t*)(scratch + j) = next_rand();
				unsigned nr = next_rand() % NR_CALLS;
				if (is_excluded(nr))
					continue;
				long a0 = wild_arg();
				if (is_mapping_call(nr))
					a0 = (long)(0x40000000u + (next_rand() & 0x0fff) * 4096u);
				zsys(nr, a0, wild_arg(), wild_arg(), wild_arg(), wild_arg(), wild_arg());
			}
			SYS1(NR_exit_group, 0);
		}
		int st = 0;
		if (z_wait4((pid_t)pid, &st, 0, 0) != pid)
			ok = 0;
		if (st & 0x7f) {
			(*deaths)++;
			by_signal[st & 0x7f & 63]++;
		}
	}
	return ok;
}

int main(int argc, char** argv, char** envp)
{
	z_printf("fuzz: seed 0x%x, %d children of %d calls\n", SEED, ROUNDS, CALLS_PER_CHILD);
	int deaths = 0;
	CHECK(pass(&deaths));
	/* A reaped child may not have made its last switch yet. */
	for (int i = 0; i < 50; i++)
		z_sched_yield();
	unsigned long before = free_pages();
	CHECK(before > 0);
	int deaths2 = 0;
	CHECK(pass(&deaths2));
	unsigned long after = 0;
	for (int k = 0; k < 5; k++) {
		for (int i = 0; i < 50; i++)
			z_sched_yield();
		unsigned long f = free_pages();
		if (f > after)
			after = f;
	}
	z_printf("fuzz: %d and %d children died of signals; free pages %lu before, %lu after\n", deaths,
		deaths2, before, after);
	for (int i = 1; i < 65; i++)
		if (by_signal[i])
			z_printf("fuzz: signal %d: %d children\n", i, by_signal[i]);
	CHECK_EQ(deaths, deaths2);
	/* The page allocator's per-processor lists keep a few free pages out
	 * of the count, a number that depends on the order of the last frees:
	 * allow that much; a leak of one page in a path shows as hundreds. */
	CHECK(after + 16 >= before);
	z_test_done();
}
