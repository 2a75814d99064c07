/* Every register but EAX comes back from int $0x80 as it went in: the
 * handlers get a copy of the saved registers as their arguments, so a
 * handler that reuses its argument area (a sibling call does) cannot
 * change the caller's registers.  Regression: getdents64 returned with
 * EBX set to 1, and a caller keeping its descriptor in EBX read the
 * console next. */
#include "zrt.h"

struct regs {
	long ebx, ecx, edx, esi, edi, ebp;
};

struct regs zr_in, zr_out;
long zr_nr, zr_ret;

static void call_int80(void)
{
	__asm__ volatile("pushl %%ebp\n\t"
			 "movl zr_in, %%ebx\n\t"
			 "movl zr_in+4, %%ecx\n\t"
			 "movl zr_in+8, %%edx\n\t"
			 "movl zr_in+12, %%esi\n\t"
			 "movl zr_in+16, %%edi\n\t"
			 "movl zr_in+20, %%ebp\n\t"
			 "movl zr_nr, %%eax\n\t"
			 "int $0x80\n\t"
			 "movl %%eax, zr_ret\n\t"
			 "movl %%ebx, zr_out\n\t"
			 "movl %%ecx, zr_out+4\n\t"
			 "movl %%edx, zr_out+8\n\t"
			 "movl %%esi, zr_out+12\n\t"
			 "movl %%edi, zr_out+16\n\t"
			 "movl %%ebp, zr_out+20\n\t"
			 "popl %%ebp"
			 :
			 :
			 : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory");
}

static char buf[4096];
static long llres[2];

int main(int argc, char** argv, char** envp)
{
	long dirfd = z_open("/", 0200000 /* O_DIRECTORY */, 0);
	long filefd = z_open("/tests.list", 0, 0);
	CHECK(dirfd >= 0);
	CHECK(filefd >= 0);
	const struct {
		const char* what;
		long nr;
		struct regs in;
		int ok; /* 1: the call must succeed (result >= 0) */
	} cases[] = {
		{ "getdents64", 220, { dirfd, (long)buf, sizeof(buf), 0x5a5a0001, 0x5a5a0002, 0x5a5a0003 }, 1 },
		{ "getdents", 141, { dirfd, (long)buf, sizeof(buf), 0x5a5a0011, 0x5a5a0012, 0x5a5a0013 }, 1 },
		{ "stat64", 195, { (long)"/", (long)buf, 0x5a5a0021, 0x5a5a0022, 0x5a5a0023, 0x5a5a0024 }, 1 },
		{ "fstat64", 197, { filefd, (long)buf, 0x5a5a0031, 0x5a5a0032, 0x5a5a0033, 0x5a5a0034 }, 1 },
		{ "read", 3, { filefd, (long)buf, 16, 0x5a5a0041, 0x5a5a0042, 0x5a5a0043 }, 1 },
		{ "pread64", 180, { filefd, (long)buf, 16, 0, 0, 0x5a5a0051 }, 1 },
		{ "_llseek", 140, { filefd, 0, 0, (long)llres, 0, 0x5a5a0061 }, 1 },
		{ "poll", 168, { 0, 0, 0, 0x5a5a0071, 0x5a5a0072, 0x5a5a0073 }, 1 },
		{ "sigaltstack", 186, { 0, (long)buf, 0x5a5a0081, 0x5a5a0082, 0x5a5a0083, 0x5a5a0084 }, 1 },
		{ "getppid", 64, { 0x5a5a0091, 0x5a5a0092, 0x5a5a0093, 0x5a5a0094, 0x5a5a0095, 0x5a5a0096 }, 1 },
		{ "sched_yield", 158, { 0x5a5a00a1, 0x5a5a00a2, 0x5a5a00a3, 0x5a5a00a4, 0x5a5a00a5, 0x5a5a00a6 }, 1 },
		{ "close of a bad descriptor", 6, { 999, 0x5a5a00b1, 0x5a5a00b2, 0x5a5a00b3, 0x5a5a00b4, 0x5a5a00b5 }, 0 },
		{ "unknown call", 400, { 0x5a5a00c1, 0x5a5a00c2, 0x5a5a00c3, 0x5a5a00c4, 0x5a5a00c5, 0x5a5a00c6 }, 0 },
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		zr_in = cases[i].in;
		zr_nr = cases[i].nr;
		call_int80();
		int same = !memcmp(&zr_in, &zr_out, sizeof(zr_in));
		if (!same || (cases[i].ok && zr_ret < 0))
			z_printf("t_getdents64_clobbered_the_callers_ebx: %s: result %ld, ebx %lx ecx %lx edx %lx esi %lx edi %lx ebp %lx\n",
				 cases[i].what, zr_ret, zr_out.ebx, zr_out.ecx, zr_out.edx, zr_out.esi, zr_out.edi,
				 zr_out.ebp);
		CHECK(same);
		if (cases[i].ok)
			CHECK(zr_ret >= 0);
	}
	z_test_done();
}
