/* The whole-system views against what the test can see for itself:
 * /proc/meminfo against sysinfo and its own mappings, /proc/stat against
 * its own forks and processor time, /proc/cpuinfo against CPUID,
 * /proc/slabinfo's counts and its tuning write, /proc/pagetypeinfo against
 * buddyinfo and zoneinfo, and /sys/kernel/mm. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/times.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Raised by hand where a test prints its own diagnosis; main turns a nonzero count into exit
   status 1. */
static int failures;
#include "../check.h"

/* Shared by slurp and the parsers below it, so a new slurp, including the one inside slab_find,
   replaces the text that earlier pointers refer to. */
static char buf[1 << 17];

/* Returns the byte count, or a negative errno when the open fails. The text may arrive in pieces,
   so it reads until a read gives 0; a read error ends the loop the same way and the bytes
   collected so far count as the result. */
static int slurp_into(const char* path, char* dst, int size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = 0, r;
	while (n < size - 1 && (r = read(fd, dst + n, 4096)) > 0)
		n += r;
	close(fd);
	dst[n] = 0;
	return n;
}

static int slurp(const char* path) { return slurp_into(path, buf, sizeof(buf)); }

/* The kB value of a meminfo row, -1 when missing. */
static long meminfo_value(const char* text, const char* name)
{
	char key[64];
	snprintf(key, sizeof(key), "\n%s:", name);
	/* The leading newline keeps "Cached" from matching inside "SwapCached". The first row has no
	   newline before it, so it is compared without one and p steps back by one to keep the same
	   offset: for "MemTotal" the key is 10 long and text - 1 + 10 lands just past the colon. */
	const char* p = !strncmp(text, key + 1, strlen(key + 1)) ? text - 1 : strstr(text, key);
	if (!p)
		return -1;
	return strtol(p + strlen(key), NULL, 10);
}

/* The order matters: test_meminfo steps through the text one line per entry, so a missing, extra
   or swapped row shows up as a mismatch at its position. */
static const char* const meminfo_rows[] = { "MemTotal", "MemFree", "Buffers", "Cached", "SwapCached", "Active",
	"Inactive", "Active(anon)", "Inactive(anon)", "Active(file)", "Inactive(file)", "Unevictable", "Mlocked",
	"HighTotal", "HighFree", "LowTotal", "LowFree", "SwapTotal", "SwapFree", "Dirty", "Writeback", "AnonPages",
	"Mapped", "Slab", "SReclaimable", "SUnreclaim", "PageTables", "NFS_Unstable", "Bounce", "WritebackTmp",
	"CommitLimit", "Committed_AS", "VmallocTotal", "VmallocUsed", "VmallocChunk" };

static void test_meminfo(void)
{
	CHECK(slurp("/proc/meminfo") > 0);
	/* The kB rows in order, each "%-16s%8lu kB" wide, then huge pages and the direct map. */
	const char* p = buf;
	for (unsigned i = 0; i < sizeof(meminfo_rows) / sizeof(meminfo_rows[0]); i++) {
		char head[32];
		snprintf(head, sizeof(head), "%s:", meminfo_rows[i]);
		const char* nl = strchr(p, '\n');
		CHECK(!strncmp(p, head, strlen(head)));
		/* The row must be exactly 27 characters long. Eight digits hold values up to 99999999 kB;
		   a larger one would widen the row. */
		CHECK(nl && nl - p == 16 + 8 + 3 && !strncmp(nl - 3, " kB", 3));
		if (!nl)
			return;
		p = nl + 1;
	}
	CHECK(!strncmp(p, "HugePages_Total:", 16));
	CHECK(strstr(p, "\nHugepagesize:") && strstr(p, "\nDirectMap4k:") && strstr(p, "\nDirectMap4M:"));

	struct sysinfo si;
	CHECK(sysinfo(&si) == 0);
	long total = meminfo_value(buf, "MemTotal"), high = meminfo_value(buf, "HighTotal");
	/* The product is formed in 64 bits because it can exceed a 32-bit long: 1048576 units of 4096
	   bytes are 4 GiB, which then divide down to 4194304 kB. */
	CHECK(total == (long)((unsigned long long)si.totalram * si.mem_unit / 1024));
	CHECK(high == (long)((unsigned long long)si.totalhigh * si.mem_unit / 1024));
	CHECK(meminfo_value(buf, "LowTotal") == total - high);
	long freek = meminfo_value(buf, "MemFree");
	long si_free = (long)((unsigned long long)si.freeram * si.mem_unit / 1024);
	/* Free memory moves between reading the file and calling sysinfo, so the two may differ by
	   just under 4 MiB. */
	CHECK(freek > 0 && freek <= total && labs(freek - si_free) < 4096);
	/* The parts and their sum come from the same read of the file, so equality is expected without
	   a tolerance. */
	CHECK(meminfo_value(buf, "Active") == meminfo_value(buf, "Active(anon)") + meminfo_value(buf, "Active(file)"));
	CHECK(meminfo_value(buf, "Inactive") ==
		meminfo_value(buf, "Inactive(anon)") + meminfo_value(buf, "Inactive(file)"));
	CHECK(meminfo_value(buf, "Slab") == meminfo_value(buf, "SReclaimable") + meminfo_value(buf, "SUnreclaim"));
	CHECK(meminfo_value(buf, "Slab") > 0 && meminfo_value(buf, "PageTables") > 0);
	CHECK(meminfo_value(buf, "SwapTotal") == 0 && meminfo_value(buf, "SwapFree") == 0);
	/* No huge pages: half of the RAM by the default ratio of 50. */
	CHECK(meminfo_value(buf, "CommitLimit") == total / 2 || meminfo_value(buf, "CommitLimit") == total / 2 - 2);
	long vt = meminfo_value(buf, "VmallocTotal"), vu = meminfo_value(buf, "VmallocUsed"),
	     vc = meminfo_value(buf, "VmallocChunk");
	CHECK(vt > 0 && vu >= 0 && vc > 0 && vu + vc <= vt);
	/* The direct map covers all of low memory. */
	CHECK(meminfo_value(buf, "DirectMap4k") + meminfo_value(buf, "DirectMap4M") >= total - high);

	/* A private writable mapping is committed at mmap and released at
	 * munmap; touching it makes anonymous pages. */
	long committed = meminfo_value(buf, "Committed_AS"), anon = meminfo_value(buf, "AnonPages");
	const size_t len = 8 << 20;
	char* m = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(m != MAP_FAILED);
	/* One write per 4096-byte page is enough to have it allocated; 8 MiB makes 2048 pages, or the
	   8192 kB expected below. */
	for (size_t i = 0; i < len; i += 4096)
		m[i] = 1;
	CHECK(slurp("/proc/meminfo") > 0);
	CHECK(meminfo_value(buf, "Committed_AS") - committed >= 8192);
	CHECK(meminfo_value(buf, "AnonPages") - anon >= 8192);
	/* A second baseline, taken while the mapping still exists, so the drop after munmap is
	   measured from here and not from the start of the test. */
	long committed_mapped = meminfo_value(buf, "Committed_AS");
	munmap(m, len);
	CHECK(slurp("/proc/meminfo") > 0);
	CHECK(committed_mapped - meminfo_value(buf, "Committed_AS") >= 8192);
}

/* The nine columns of a cpu row in file order. v[0] is user time, v[1] is niced user time and v[8]
   is guest time. */
struct cpu_line {
	unsigned long long v[9];
};

/* Returns 1 when the row exists and nine numbers were read. The prefix carries its blanks: two
   after "cpu" select the total row, while "cpu0" needs the newline in front and one blank behind. */
static int parse_cpu(const char* prefix, struct cpu_line* c)
{
	const char* p = strstr(buf, prefix);
	if (!p)
		return 0;
	return sscanf(p + strlen(prefix), "%llu %llu %llu %llu %llu %llu %llu %llu %llu", &c->v[0], &c->v[1], &c->v[2],
		&c->v[3], &c->v[4], &c->v[5], &c->v[6], &c->v[7], &c->v[8]) == 9;
}

/* Looks in whatever buf holds now, so /proc/stat must be the last file slurped. A missing row
   gives the largest value, since 0 can be a real count. */
static unsigned long long stat_row(const char* name)
{
	char key[32];
	snprintf(key, sizeof(key), "\n%s ", name);
	const char* p = strstr(buf, key);
	return p ? strtoull(p + strlen(key), NULL, 10) : ~0ull;
}

static void test_stat(void)
{
	CHECK(slurp("/proc/stat") > 0);
	CHECK(!strncmp(buf, "cpu  ", 5));
	struct cpu_line all, cpu0;
	CHECK(parse_cpu("cpu  ", &all) && parse_cpu("\ncpu0 ", &cpu0));
	/* The total row equals the row of processor 0 only while no other processor adds time, so this
	   expects a single-processor machine. */
	CHECK(!memcmp(&all, &cpu0, sizeof(all)));
	/* Every tick is charged once: the sum stays within the time since boot. */
	struct sysinfo si;
	sysinfo(&si);
	unsigned long long sum = 0;
	/* The ninth column is left out because guest time is already contained in user time and would
	   be counted twice. */
	for (int i = 0; i < 8; i++)
		sum += all.v[i];
	/* Ticks come at 100 per second and uptime is in whole seconds. After 12.9 seconds uptime reads
	   12 while up to 1290 ticks may be charged; the extra second raises the bound to 1300. */
	CHECK(sum > 0 && sum <= (unsigned long long)(si.uptime + 1) * 100);

	/* intr: the total first, then one count per line (16 lines). */
	const char* in = strstr(buf, "\nintr ");
	CHECK(in != NULL);
	if (in) {
		char* e;
		unsigned long long total = strtoull(in + 6, &e, 10), lines = 0;
		int n = 0;
		/* strtoull skips the blank and leaves e behind the number, so the loop stops at the
		   newline once the last count is taken. */
		while (*e == ' ') {
			lines += strtoull(e, &e, 10);
			n++;
		}
		CHECK(n == 16 && *e == '\n');
		CHECK(total >= lines && lines > 0);
	}
	const char* order[] = { "\nctxt ", "\nbtime ", "\nprocesses ", "\nprocs_running ", "\nprocs_blocked " };
	/* Starting from the intr row makes ctxt come after it. A missing row leaves prev where it was,
	   so the rows after it are still checked for order. */
	const char* prev = in;
	for (int i = 0; i < 5; i++) {
		const char* q = strstr(buf, order[i]);
		CHECK(q && q > prev);
		prev = q ? q : prev;
	}
	/* Boot time is the wall clock minus the uptime. */
	long btime = (long)stat_row("btime");
	struct timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	if (labs(now.tv_sec - si.uptime - btime) > 2)
		printf("btime %ld, now %ld, uptime %ld\n", btime, (long)now.tv_sec, si.uptime);
	/* Two seconds of slack cover the whole-second rounding of these values and the time between
	   the sysinfo call and reading the clock. */
	CHECK(labs(now.tv_sec - si.uptime - btime) <= 2);
	CHECK(stat_row("procs_running") >= 1);

	/* The fork counter grows by exactly the forks made here (retried in
	 * case a kernel thread was started in between). */
	int exact = 0;
	for (int attempt = 0; attempt < 3 && !exact; attempt++) {
		slurp("/proc/stat");
		unsigned long long before = stat_row("processes"), ctxt = stat_row("ctxt");
		for (int i = 0; i < 5; i++) {
			pid_t c = fork();
			if (c == 0)
				_exit(0);
			/* Blocking here until the child has ended also forces context switches, which is why
			   ctxt must have grown afterwards. */
			waitpid(c, NULL, 0);
		}
		slurp("/proc/stat");
		exact = stat_row("processes") - before == 5;
		CHECK(stat_row("ctxt") > ctxt);
	}
	CHECK(exact);

	/* Processor time spent here in user mode shows in the user column. */
	slurp("/proc/stat");
	parse_cpu("cpu  ", &all);
	struct tms t0, t1;
	times(&t0);
	volatile unsigned long spin = 0;
	/* The loop is bounded by the process's own user ticks, not by wall time, so a busy machine
	   makes it run longer without weakening the result. The volatile counter keeps the work from
	   being optimized away. */
	do {
		for (int i = 0; i < 100000; i++)
			spin++;
		times(&t1);
	} while (t1.tms_utime - t0.tms_utime < 5);
	slurp("/proc/stat");
	struct cpu_line after;
	parse_cpu("cpu  ", &after);
	/* Niced time is added because a process running at positive nice is charged there. One tick of
	   slack covers sampling at different moments: with 5 ticks measured and columns that grew by
	   4, 4 + 1 >= 5 still passes. */
	CHECK(after.v[0] + after.v[1] - all.v[0] - all.v[1] + 1 >= (unsigned long long)(t1.tms_utime - t0.tms_utime));
}

/* Fills r in the order eax, ebx, ecx, edx. ecx goes in as 0, which selects subleaf 0 on leaves
   that have several. */
static void cpuid(unsigned leaf, unsigned r[4])
{
	__asm__ volatile("cpuid" : "=a"(r[0]), "=b"(r[1]), "=c"(r[2]), "=d"(r[3]) : "0"(leaf), "2"(0));
}

/* Returns the text after the colon, or NULL when no row matches. The result lives in one static
   buffer that the next call overwrites, and is cut at 511 characters. The name matches the start
   of a line, so "model" finds its own row because that stands before "model name"; a trailing tab
   in the name, as in "fpu\t", rules out longer names. */
static const char* cpuinfo_field(const char* name)
{
	static char val[512];
	char key[64];
	snprintf(key, sizeof(key), "\n%s", name);
	const char* p = strstr(buf, key);
	if (!p)
		return NULL;
	p = strchr(p, ':');
	if (!p)
		return NULL;
	p += p[1] == ' ' ? 2 : 1;
	size_t n = strcspn(p, "\n");
	memcpy(val, p, n < sizeof(val) - 1 ? n : sizeof(val) - 1);
	val[n < sizeof(val) - 1 ? n : sizeof(val) - 1] = 0;
	return val;
}

/* Matches whole words: looking for "sse" in "fxsr sse2" finds the letters, but the '2' behind them
   rejects the hit and the search goes on. */
static int has_flag(const char* flags, const char* f)
{
	size_t n = strlen(f);
	for (const char* p = flags; (p = strstr(p, f)); p += n)
		if ((p == flags || p[-1] == ' ') && (p[n] == ' ' || !p[n]))
			return 1;
	return 0;
}

static void test_cpuinfo(void)
{
	int n = slurp("/proc/cpuinfo");
	CHECK(n > 0 && !strncmp(buf, "processor\t: 0\nvendor_id\t: ", 26));
	CHECK(n > 2 && !strcmp(buf + n - 2, "\n\n"));
	/* The rows in their order with their tab layout. */
	const char* rows[] = { "processor\t: ", "vendor_id\t: ", "cpu family\t: ", "model\t\t: ", "model name\t: ",
		"stepping\t: ", "cpu MHz\t\t: ", "fdiv_bug\t: ", "hlt_bug\t\t: ", "f00f_bug\t: ", "coma_bug\t: ",
		"fpu\t\t: ", "fpu_exception\t: ", "cpuid level\t: ", "wp\t\t: ", "flags\t\t:", "bogomips\t: ",
		"clflush size\t: ", "power management:" };
	const char* p = buf;
	for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		/* The cache size row is optional, so it is stepped over wherever it appears and does not
		   use up an entry of rows. */
		if (!strncmp(p, "cache size\t: ", 13))
			p = strchr(p, '\n') + 1;
		if (strncmp(p, rows[i], strlen(rows[i]))) {
			printf("cpuinfo row %u: expected '%s' at '%.20s'\n", i, rows[i], p);
			failures++;
			/* After one mismatch the walk has lost its place, and the field checks below rely on
			   these rows being present. */
			return;
		}
		p = strchr(p, '\n') + 1;
	}

	unsigned r[4];
	char vendor[13];
	cpuid(0, r);
	/* Leaf 0 spreads the 12 vendor characters over ebx, edx and ecx in that order, hence indexes
	   1, 3, 2. eax holds the highest basic leaf. */
	memcpy(vendor, &r[1], 4);
	memcpy(vendor + 4, &r[3], 4);
	memcpy(vendor + 8, &r[2], 4);
	vendor[12] = 0;
	unsigned level = r[0];
	CHECK(!strcmp(cpuinfo_field("vendor_id"), vendor));
	CHECK(strtoul(cpuinfo_field("cpuid level"), NULL, 10) == level);
	cpuid(1, r);
	/* Example: eax 0x306a9 gives stepping 9, family 6 and base model 0xa. The extended family
	   counts only when the base is 0xf, so family stays 6; the extended model 3 then makes the
	   model 0x3a, or 58. */
	unsigned family = (r[0] >> 8) & 0xf, model = (r[0] >> 4) & 0xf, stepping = r[0] & 0xf;
	if (family == 0xf)
		family += (r[0] >> 20) & 0xff;
	if (family >= 6)
		model += ((r[0] >> 16) & 0xf) << 4;
	CHECK(strtoul(cpuinfo_field("cpu family"), NULL, 10) == family);
	CHECK(strtoul(cpuinfo_field("model"), NULL, 10) == model);
	CHECK(strtoul(cpuinfo_field("stepping"), NULL, 10) == stepping);
	/* Capabilities the kernel keeps as the processor reports them. */
	const char* flags = cpuinfo_field("flags\t");
	struct { int bit; const char* name; } word0[] = { { 0, "fpu" }, { 4, "tsc" }, { 5, "msr" }, { 8, "cx8" },
		{ 15, "cmov" }, { 23, "mmx" }, { 24, "fxsr" }, { 25, "sse" }, { 26, "sse2" } };
	char flagcopy[512];
	/* The copy outlives later cpuinfo_field calls, which reuse the static buffer. A missing row
	   becomes an empty string and fails the flagcopy[0] check. */
	snprintf(flagcopy, sizeof(flagcopy), "%s", flags ? flags : "");
	/* Compared both ways, so a flag listed without its CPUID bit fails as well as one left out.
	   r[3] still holds edx of leaf 1, and the double negation turns a mask such as 1 << 25 into 1. */
	for (unsigned i = 0; i < sizeof(word0) / sizeof(word0[0]); i++)
		if (has_flag(flagcopy, word0[i].name) != !!(r[3] & (1u << word0[i].bit))) {
			printf("flag %s: cpuinfo %d, cpuid %d\n", word0[i].name, has_flag(flagcopy, word0[i].name),
				!!(r[3] & (1u << word0[i].bit)));
			failures++;
		}
	CHECK(flagcopy[0] && !has_flag(flagcopy, "(null)"));
	CHECK(!strcmp(cpuinfo_field("fpu\t"), "yes") && !strcmp(cpuinfo_field("wp\t"), "yes"));
	CHECK(!strcmp(cpuinfo_field("hlt_bug"), "no"));
	/* The record's delay-loop figure was left 0 by the identification. */
	CHECK(strcmp(cpuinfo_field("bogomips"), "0.00") != 0);
	CHECK(strtoul(cpuinfo_field("clflush size"), NULL, 10) >= 32);
	/* kHz as MHz with three decimals (0.000 when the TSC could not be calibrated). */
	unsigned mhz, frac;
	char end;
	/* For "2400.000" sscanf fills two values and finds nothing for %c. A fourth decimal would land
	   in end and return 3, while "2400.00" returns 2 but leaves ".00", which is 3 long and not 4. */
	CHECK(sscanf(cpuinfo_field("cpu MHz"), "%u.%3u%c", &mhz, &frac, &end) == 2 &&
		strlen(strchr(cpuinfo_field("cpu MHz"), '.')) == 4);
}

struct slab_row {
	char name[64];
	unsigned long active, num, objsize, perslab, pages, limit, batch, shared, aslabs, nslabs, savail;
};

/* Reads the file afresh, so the counts and tunables are current. The column heading line fails the
   12-value scan and is passed over. When 0 is returned, s may hold the values of some other row. */
static int slab_find(const char* name, struct slab_row* s)
{
	if (slurp("/proc/slabinfo") <= 0)
		return 0;
	for (char* line = strchr(buf, '\n'); line; line = strchr(line + 1, '\n')) {
		if (sscanf(line + 1, "%63s %lu %lu %lu %lu %lu : tunables %lu %lu %lu : slabdata %lu %lu %lu", s->name,
			    &s->active, &s->num, &s->objsize, &s->perslab, &s->pages, &s->limit, &s->batch, &s->shared,
			    &s->aslabs, &s->nslabs, &s->savail) == 12 && !strcmp(s->name, name))
			return 1;
	}
	return 0;
}

/* Opens the file anew and issues a single write. Returns the bytes consumed or a negative errno,
   saved before close can change it. */
static long slab_write(const void* text, size_t len)
{
	int fd = open("/proc/slabinfo", O_WRONLY);
	if (fd < 0)
		return -errno;
	long r = write(fd, text, len);
	if (r < 0)
		r = -errno;
	close(fd);
	return r;
}

static void test_slabinfo(void)
{
	CHECK(slurp("/proc/slabinfo") > 0);
	const char* header = "slabinfo - version: 2.1\n# name            <active_objs> <num_objs> <objsize> "
			     "<objperslab> <pagesperslab> : tunables <limit> <batchcount> <sharedfactor> : slabdata "
			     "<active_slabs> <num_slabs> <sharedavail>\n";
	CHECK(!strncmp(buf, header, strlen(header)));
	CHECK(strstr(buf + 1, "slabinfo - version") == NULL);
	/* Every line has the fixed layout and sane counts. */
	int lines = 0;
	struct slab_row s;
	/* Starts at the end of the second header line; the test of line[1] ends the loop at the final
	   newline. */
	for (char* line = strchr(strchr(buf, '\n') + 1, '\n'); line && line[1]; line = strchr(line + 1, '\n')) {
		int ok = sscanf(line + 1, "%63s %lu %lu %lu %lu %lu : tunables %lu %lu %lu : slabdata %lu %lu %lu",
				 s.name, &s.active, &s.num, &s.objsize, &s.perslab, &s.pages, &s.limit, &s.batch,
				 &s.shared, &s.aslabs, &s.nslabs, &s.savail) == 12;
		CHECK(ok);
		if (!ok)
			break;
		lines++;
		/* Objects are counted in whole slabs: 3 slabs of 59 objects must report 177, in use or
		   not. */
		CHECK(s.active <= s.num && s.aslabs <= s.nslabs && s.num == s.nslabs * s.perslab);
		/* A power of two shares no bit with its predecessor: 4 & 3 is 0, while 6 & 5 is 4. */
		CHECK(s.perslab > 0 && (s.pages & (s.pages - 1)) == 0 && s.batch <= s.limit);
	}
	CHECK(lines > 30);
	static const char* sizes[] = { "size-32", "size-64", "size-4096", "size-4194304", "size-128(DMA)" };
	for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++)
		CHECK(slab_find(sizes[i], &s));
	CHECK(slab_find("size-64", &s) && s.objsize == 64 && s.pages == 1 && s.active > 0 && s.perslab >= 32);

	/* The tuning write. */
	struct slab_row before;
	CHECK(slab_find("size-64", &before));
	/* A positive expect is the length of the text: the write counts as consumed although the
	   tunables stay as they were, which the comparison with before confirms after the loop. */
	static const struct { const char* text; long expect; } cases[] = {
		{ "size-64 0 1 0", 13 },            /* out of range: ignored, consumed */
		{ "size-64 8 16 0", 14 },           /* batchcount above limit: ignored */
		{ "size-64 8 4 -1", 14 },           /* negative shared: ignored */
		{ "no-such-cache 10 5 0", -EINVAL },
		{ "size-64", -EINVAL },             /* no blank */
		{ "size-64 10 5", -EINVAL },        /* two numbers */
		{ "size-64 ten 5 0", -EINVAL },
		{ " 10 5 0", -EINVAL },             /* empty name */
		{ "size-6 10 5 0", -EINVAL },       /* a prefix is not a name */
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = slab_write(cases[i].text, strlen(cases[i].text));
		if (r != cases[i].expect) {
			printf("slabinfo write '%s': %ld, expected %ld\n", cases[i].text, r, cases[i].expect);
			failures++;
		}
	}
	CHECK(slab_find("size-64", &s) && s.limit == before.limit && s.batch == before.batch && s.shared == before.shared);
	char longtext[129];
	memset(longtext, ' ', sizeof(longtext));
	memcpy(longtext, "size-64 10 5 0", 14);
	/* The same 14 characters padded with blanks, so length alone decides: 129 bytes are refused
	   and 128 are accepted and take effect. */
	CHECK(slab_write(longtext, 129) == -EINVAL);
	CHECK(slab_write(longtext, 128) == 128);
	/* An address in the unmapped first page must fail as a bad pointer and leave the values of the
	   previous write in place. */
	CHECK(slab_write((const void*)16, 20) == -EFAULT);
	CHECK(slab_find("size-64", &s) && s.limit == 10 && s.batch == 5 && s.shared == 0);
	char restore[64];
	int len = snprintf(restore, sizeof(restore), "size-64 %lu %lu %lu\n", before.limit, before.batch, before.shared);
	/* Puts back the tunables saved in before, so the rest of the run does not continue with the
	   small limits. */
	CHECK(slab_write(restore, len) == len);
	CHECK(slab_find("size-64", &s) && s.limit == before.limit && s.batch == before.batch);

	/* Only root may tune. */
	pid_t c = fork();
	if (c == 0) {
		/* The identity is dropped in a child because the parent needs root for what follows. Exit
		   status 2 tells a failed switch apart from a wrong write result. */
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		_exit(slab_write("size-64 10 5 0", 14) == -EACCES ? 0 : 1);
	}
	int st;
	CHECK(waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 0);

	/* The reads found no accounting error. */
	static char log[1 << 14];
	/* Action 3 reads the kernel log without clearing it. One byte is kept for the terminator, and
	   the check is skipped when nothing can be read. */
	int n = klogctl(3, log, sizeof(log) - 1);
	if (n > 0) {
		log[n] = 0;
		CHECK(strstr(log, "accounting error") == NULL);
	}
}

/* Per zone of buddyinfo: the 11 free-block counts. */
static int buddy_counts(const char* text, const char* zone, unsigned long out[11])
{
	char key[64];
	/* The zone name is right-aligned in 8 columns, so the key has to be padded the same way. A
	   zone that is not listed makes the function return 0. */
	snprintf(key, sizeof(key), "Node 0, zone %8s ", zone);
	const char* p = strstr(text, key);
	if (!p)
		return 0;
	p += strlen(key);
	for (int o = 0; o < 11; o++)
		out[o] = strtoul(p, (char**)&p, 10);
	return 1;
}

static void test_pagetypeinfo(void)
{
	static char buddy[8192], buddy2[8192], zoneinfo[1 << 15];
	int tries = 0, n;
	/* The free lists change constantly, so pagetypeinfo is read between two reads of buddyinfo.
	   Equal texts on both sides suggest nothing moved meanwhile; after five differing rounds the
	   loop gives up. */
	do {
		slurp_into("/proc/buddyinfo", buddy, sizeof(buddy));
		n = slurp("/proc/pagetypeinfo");
		slurp_into("/proc/buddyinfo", buddy2, sizeof(buddy2));
	} while (strcmp(buddy, buddy2) && ++tries < 5);
	CHECK(n > 0 && !strncmp(buf, "Page block order: 10\nPages per block:  1024\n\n"
				     "Free pages count per migrate type at order       0      1 ", 103));
	CHECK(slurp_into("/proc/zoneinfo", zoneinfo, sizeof(zoneinfo)) > 0);
	static const char* zones[] = { "DMA", "Normal", "HighMem" };
	static const char* types[] = { "Unmovable", "Reclaimable", "Movable", "Reserve", "Isolate" };
	int zones_seen = 0;
	for (int z = 0; z < 3; z++) {
		unsigned long want[11], got[11] = { 0 };
		/* A zone may be absent, such as HighMem on a machine with little memory, so it is skipped
		   here and the count of zones seen is checked at the end. */
		if (!buddy_counts(buddy, zones[z], want))
			continue;
		zones_seen++;
		/* The per-type lists add up to the zone's free blocks per order. */
		for (int t = 0; t < 5; t++) {
			char key[96];
			snprintf(key, sizeof(key), "Node %4d, zone %8s, type %12s ", 0, zones[z], types[t]);
			const char* p = strstr(buf, key);
			CHECK(p != NULL);
			if (!p)
				continue;
			p += strlen(key);
			for (int o = 0; o < 11; o++)
				got[o] += strtoul(p, (char**)&p, 10);
		}
		/* The exact comparison is made only if the two buddyinfo reads agreed; otherwise the sums
		   may describe different moments. */
		if (!tries || !strcmp(buddy, buddy2))
			CHECK(!memcmp(want, got, sizeof(want)));
		/* The block table covers the zone's span. */
		char key[64];
		snprintf(key, sizeof(key), "Node %d, zone %8s ", 0, zones[z]);
		const char* blocks = strstr(buf, "Number of blocks type ");
		const char* row = blocks ? strstr(blocks, key) : NULL;
		CHECK(row != NULL);
		snprintf(key, sizeof(key), "Node 0, zone %8s\n", zones[z]);
		const char* zi = strstr(zoneinfo, key);
		const char* sp = zi ? strstr(zi, "spanned  ") : NULL;
		if (row && sp) {
			unsigned long spanned = strtoul(sp + 9, NULL, 10), sum = 0;
			/* Steps over the fixed text, the 8-column zone name and the blank after it, to the
			   first count. */
			row += strlen("Node 0, zone ") + 9;
			for (int t = 0; t < 5; t++)
				sum += strtoul(row, (char**)&row, 10);
			/* A block is 1024 pages and a partial one at the end still counts: 4096 spanned pages
			   make 4 blocks, 4097 make 5. */
			CHECK(sum == (spanned + 1023) / 1024);
		}
	}
	CHECK(zones_seen >= 2);
	CHECK(strstr(buf, "\nNumber of blocks type     Unmovable  Reclaimable      Movable      Reserve      Isolate \n"));
}

int main(void)
{
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	/* EBUSY means that proc is already mounted there, which serves as well. The mkdir results are
	   ignored since the directories may exist. */
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		return 1;
	(void)mount("sysfs", "/sys", "sysfs", 0, NULL);
	test_meminfo();
	test_stat();
	test_cpuinfo();
	test_slabinfo();
	test_pagetypeinfo();
	struct stat st;
	CHECK(stat("/sys/kernel/mm", &st) == 0 && S_ISDIR(st.st_mode));
	/* These mode and owner values are what makes the write by uid 1000 in test_slabinfo fail with
	   EACCES. */
	CHECK(stat("/proc/slabinfo", &st) == 0 && (st.st_mode & 0777) == 0644 && st.st_uid == 0);
	CHECK(stat("/proc/meminfo", &st) == 0 && (st.st_mode & 0777) == 0444);
	printf("l_procsys: %d failed\n", failures);
	return failures ? 1 : 0;
}
