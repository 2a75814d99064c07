/* The vDSO as each mode shows it.  Usage: t_vdso_modes MODE IMAGE [switched]
 * MODE 0: no vDSO, the vector starts with AT_HWCAP, signal handlers return
 * through the frame's own code; 1: the page at a searched address, its
 * headers naming the fixed address (load bias = base - 0xffffe000);
 * 2: the page at 0xffffe000 for everyone, shown in maps as "[vdso]".
 * IMAGE is "sysenter" or "int80".  "switched" marks a program started after
 * the mode changed at run time (the fixed slot may then still be open).
 * In mode 2 the program also changes vm.vdso_enabled and runs itself in
 * the other modes, then keeps using its own fixed vDSO. */
#include "zrt.h"

enum { NR_mount = 21, NR_sigaction = 67, NR_rt_sigaction = 174, NR_uselib = 86 };
enum { AT_HWCAP = 16, AT_SYSINFO = 32, AT_SYSINFO_EHDR = 33 };
enum { SA_SIGINFO = 4, SA_RESTART = 0x10000000 };
enum { EBUSY = 16 };
#define FIXED 0xffffe000u

struct ehdr { unsigned char ident[16]; uint16_t type, machine; uint32_t version, entry, phoff, shoff, flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx; };
struct phdr { uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align; };
struct dyn { int32_t tag; uint32_t val; };
struct sym { uint32_t name, value, size; unsigned char info, other; uint16_t shndx; };
struct k_sigaction { void* handler; unsigned long flags; void* restorer; uint32_t mask[2]; };
struct old_sigaction { void* handler; uint32_t mask; unsigned long flags; void* restorer; };

static int mode;
static int sysenter_image;
static int switched;
static uint32_t base, vsys, bias;

static long vcall(long nr, long a, long b, long c)
{
	long r;
	__asm__ volatile("call *%4" : "=a"(r), "+b"(a), "+c"(b), "+d"(c) : "m"(vsys), "0"(nr) : "memory");
	return r;
}

/* Looks a dynamic symbol up through the image's own tables; its value. */
static uint32_t vdso_sym(const char* name, uint32_t* size)
{
	struct ehdr* h = (struct ehdr*)base;
	struct phdr* ph = (struct phdr*)(base + h->phoff);
	struct dyn* d = 0;
	for (int i = 0; i < h->phnum; i++)
		if (ph[i].type == 2)
			d = (struct dyn*)(bias + ph[i].vaddr);
	if (!d)
		return 0;
	const char* str = 0;
	struct sym* syms = 0;
	uint32_t* hash = 0;
	for (; d->tag; d++) {
		if (d->tag == 4) hash = (uint32_t*)(bias + d->val);
		if (d->tag == 5) str = (const char*)(bias + d->val);
		if (d->tag == 6) syms = (struct sym*)(bias + d->val);
	}
	if (!str || !syms || !hash)
		return 0;
	for (uint32_t i = 0; i < hash[1]; i++)
		if (!z_strcmp(str + syms[i].name, name)) {
			if (size)
				*size = syms[i].size;
			return syms[i].value;
		}
	return 0;
}

/* The call-frame table: three entries, the trampolines' under a CIE with
 * augmentation "zRS" starting one byte before them, the entry's under "zR". */
static void eh_frame_checks(void)
{
	struct ehdr* h = (struct ehdr*)base;
	struct phdr* ph = (struct phdr*)(base + h->phoff);
	const unsigned char* hdr = 0;
	for (int i = 0; i < h->phnum; i++)
		if (ph[i].type == 0x6474e550)
			hdr = (const unsigned char*)(bias + ph[i].vaddr);
	CHECK(hdr != 0);
	if (!hdr)
		return;
	CHECK(hdr[0] == 1 && hdr[1] == 0x1b && hdr[2] == 0x03 && hdr[3] == 0x3b);
	const int32_t* w = (const int32_t*)(hdr + 4);
	CHECK_EQ(w[1], 3);
	static const uint32_t starts[3] = { 0x3ff, 0x40f, 0x420 };
	static const char* augs[3] = { "zRS", "zRS", "zR" };
	uint32_t ranges[3] = { 9, 8, sysenter_image ? 20 : 3 };
	for (int i = 0; i < 3; i++) {
		uint32_t loc = (uint32_t)hdr + (uint32_t)w[2 + 2 * i];
		const unsigned char* fde = hdr + w[3 + 2 * i];
		CHECK_EQ(loc, base + starts[i]);
		const int32_t* f = (const int32_t*)fde;
		CHECK_EQ((uint32_t)&f[2] + (uint32_t)f[2], base + starts[i]);   /* pc-relative start */
		CHECK_EQ(f[3], ranges[i]);
		const char* cie = (const char*)&f[1] - f[1];
		CHECK_EQ(*(const int32_t*)(cie + 4), 0);
		CHECK(!z_strcmp(cie + 9, augs[i]));
	}
}

static volatile uint32_t handler_return;
static volatile int handled;

static void rt_handler(int sig, void* info, void* uc)
{
	handler_return = (uint32_t)__builtin_return_address(0);
	handled++;
}

static void old_handler(int sig)
{
	handler_return = (uint32_t)__builtin_return_address(0);
	handled++;
}

/* Handlers without a restorer return through the vDSO's trampolines, or
 * without a vDSO through the code in their frame on the stack (below the
 * interrupted code's stack pointer). */
static void signal_return_checks(void)
{
	int local;
	struct k_sigaction ka = { (void*)rt_handler, SA_SIGINFO, 0, { 0, 0 } };
	CHECK_EQ(SYS4(NR_rt_sigaction, SIGUSR1, &ka, 0, 8), 0);
	handled = 0;
	CHECK_EQ(z_kill(z_getpid(), SIGUSR1), 0);
	CHECK_EQ(handled, 1);
	if (mode)
		CHECK_EQ(handler_return, base + 0x410);
	else
		CHECK(handler_return < (uint32_t)&local && handler_return > (uint32_t)&local - 65536);
	struct old_sigaction oa = { (void*)old_handler, 0, 0, 0 };
	CHECK_EQ(SYS3(NR_sigaction, SIGUSR1, &oa, 0), 0);
	handled = 0;
	CHECK_EQ(z_kill(z_getpid(), SIGUSR1), 0);
	CHECK_EQ(handled, 1);
	if (mode)
		CHECK_EQ(handler_return, base + 0x400);
	else
		CHECK(handler_return < (uint32_t)&local && handler_return > (uint32_t)&local - 65536);
	struct k_sigaction def = { 0, 0, 0, { 0, 0 } };
	SYS4(NR_rt_sigaction, SIGUSR1, &def, 0, 8);
}

/* Status of a child that touches addr (read, or write). */
static int touch_status(uint32_t addr, int write)
{
	long pid = z_fork();
	if (pid == 0) {
		if (write)
			*(volatile char*)addr = 1;
		else
			(void)*(volatile char*)addr;
		z_exit(0);
	}
	int st = -1;
	z_waitpid((pid_t)pid, &st, 0);
	return st;
}

/* The maps line that starts at addr (its text after the address range). */
static int maps_line(uint32_t addr, char* out, int n)
{
	long r = SYS5(NR_mount, "proc", "/proc", "proc", 0, 0);
	CHECK(r == 0 || r == -EBUSY);
	static char buf[8192];
	long fd = z_open("/proc/self/maps", O_RDONLY, 0);
	CHECK(fd >= 0);
	if (fd < 0)
		return 0;
	long len = 0, k;
	while ((k = z_read((int)fd, buf + len, sizeof(buf) - 1 - len)) > 0)
		len += k;
	z_close((int)fd);
	buf[len] = 0;
	/* Read in small pieces the stream resumes after the last line shown,
	 * the gate area included, and gives the same text. */
	static char pieces[8192];
	fd = z_open("/proc/self/maps", O_RDONLY, 0);
	long plen = 0;
	while (fd >= 0 && plen < (long)sizeof(pieces) - 37 && (k = z_read((int)fd, pieces + plen, 37)) > 0)
		plen += k;
	z_close((int)fd);
	CHECK_EQ(plen, len);
	CHECK(!memcmp(pieces, buf, (size_t)len));
	char want[12];
	z_snprintf(want, sizeof(want), "%08x-", addr);
	int found = 0, last = 0;
	for (char* line = buf; *line;) {
		char* nl = z_strchr(line, '\n');
		if (nl)
			*nl = 0;
		if (!z_strncmp(line, want, 9)) {
			z_strcpy(out, line);
			found = 1;
			last = !nl || !nl[1];
		}
		if (!nl)
			break;
		line = nl + 1;
	}
	(void)n;
	return found ? (last ? 2 : 1) : 0;
}

static int contains(const char* s, const char* w)
{
	size_t n = z_strlen(w);
	for (; *s; s++)
		if (!z_strncmp(s, w, n))
			return 1;
	return 0;
}

/* SYSENTER entry: ECX, EDX and EBP survive, and a read interrupted by a
 * SA_RESTART handler enters again from the jump before the return point. */
static void entry_checks(void)
{
	CHECK_EQ(vcall(NR_getpid, 0, 0, 0), z_getpid());
	CHECK_EQ(vcall(NR_write, 1, (long)"vdso entry\n", 11), 11);
	long ecx = 0x1234, edx = 0x5678, ebp = 0x9abc, r;
	__asm__ volatile("pushl %%ebp\n\tmovl %5, %%ebp\n\tcall *%4\n\tmovl %%ebp, %1\n\tpopl %%ebp"
			 : "=a"(r), "=m"(ebp), "+c"(ecx), "+d"(edx)
			 : "m"(vsys), "m"(ebp), "0"((long)NR_getppid)
			 : "memory", "ebx");
	CHECK_EQ(ecx, 0x1234);
	CHECK_EQ(edx, 0x5678);
	CHECK_EQ(ebp, 0x9abc);
	int fds[2];
	CHECK_EQ(z_pipe(fds), 0);
	struct k_sigaction ka = { (void*)rt_handler, SA_SIGINFO | SA_RESTART, 0, { 0, 0 } };
	CHECK_EQ(SYS4(NR_rt_sigaction, SIGUSR1, &ka, 0, 8), 0);
	handled = 0;
	long parent = z_getpid();
	long pid = z_fork();
	if (pid == 0) {
		struct { long s, ns; } t = { 0, 30000000 };
		SYS2(NR_nanosleep, &t, 0);
		z_kill((pid_t)parent, SIGUSR1);
		SYS2(NR_nanosleep, &t, 0);
		z_write(fds[1], "x", 1);
		z_exit(0);
	}
	char c = 0;
	CHECK_EQ(vcall(NR_read, fds[0], (long)&c, 1), 1);
	CHECK_EQ(c, 'x');
	CHECK_EQ(handled, 1);
	int st;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	z_close(fds[0]);
	z_close(fds[1]);
	struct k_sigaction def = { 0, 0, 0, { 0, 0 } };
	SYS4(NR_rt_sigaction, SIGUSR1, &def, 0, 8);
}

static void write_mode(const char* v)
{
	long fd = z_open("/proc/sys/vm/vdso_enabled", O_WRONLY, 0);
	CHECK(fd >= 0);
	CHECK_EQ(z_write((int)fd, v, 2), 2);
	z_close((int)fd);
}

static int run_self(const char* m)
{
	long pid = z_fork();
	if (pid == 0) {
		char* argv[] = { (char*)"/tests/t_vdso_modes", (char*)m, sysenter_image ? (char*)"sysenter" : (char*)"int80",
			(char*)"switched", 0 };
		z_execve(argv[0], argv, z_environ);
		z_exit(127);
	}
	int st = -1;
	z_waitpid((pid_t)pid, &st, 0);
	return st;
}

/* Programs started after vm.vdso_enabled changes get the new mode, while
 * this one, started in the fixed mode, keeps calling and returning from
 * handlers through the fixed page (closing the slot again would kill it at
 * its next system call). */
static void mode_change_keeps_the_fixed_page_for_running_programs(void)
{
	long fd = z_open("/proc/sys/vm/vdso_enabled", O_RDONLY, 0);
	char v[4] = { 0 };
	CHECK(fd >= 0);
	CHECK_EQ(z_read((int)fd, v, sizeof(v)), 2);
	CHECK(v[0] == '2' && v[1] == '\n');
	z_close((int)fd);
	write_mode("1\n");
	CHECK_EQ(run_self("1"), 0);
	entry_checks();
	signal_return_checks();
	write_mode("0\n");
	CHECK_EQ(run_self("0"), 0);
	entry_checks();
	signal_return_checks();
	write_mode("2\n");
	CHECK_EQ(run_self("2"), 0);
}

int main(int argc, char** argv, char** envp)
{
	CHECK(argc >= 3);
	if (argc < 3)
		z_test_done();
	mode = (int)z_atol(argv[1]);
	sysenter_image = !z_strcmp(argv[2], "sysenter");
	switched = argc > 3 && !z_strcmp(argv[3], "switched");
	base = z_getauxval(AT_SYSINFO_EHDR);
	vsys = z_getauxval(AT_SYSINFO);
	char line[256];
	if (mode == 0) {
		CHECK_EQ(base, 0);
		CHECK_EQ(vsys, 0);
		CHECK_EQ(z_auxv[0], AT_HWCAP);
		if (!switched)
			CHECK_EQ(touch_status(FIXED, 0), SIGSEGV);
		CHECK(!maps_line(FIXED, line, sizeof(line)));
		signal_return_checks();
		z_test_done();
	}
	CHECK_EQ(z_auxv[0], AT_SYSINFO);
	CHECK_EQ(z_auxv[2], AT_SYSINFO_EHDR);
	CHECK_EQ(vsys, base + 0x420);
	CHECK((base & 4095) == 0);
	struct ehdr* h = (struct ehdr*)base;
	CHECK(!memcmp(h->ident, "\177ELF", 4));
	/* The copy is relocated to the fixed address in every mode. */
	struct phdr* ph = (struct phdr*)(base + h->phoff);
	CHECK_EQ(ph[0].type, 1);
	CHECK_EQ(ph[0].vaddr, FIXED);
	CHECK_EQ(h->entry, FIXED + 0x420);
	bias = base - ph[0].vaddr;
	uint32_t size = 0;
	CHECK_EQ(vdso_sym("__kernel_vsyscall", &size) + bias, base + 0x420);
	CHECK_EQ(size, sysenter_image ? 20 : 3);
	CHECK_EQ(vdso_sym("__kernel_sigreturn", &size) + bias, base + 0x400);
	CHECK_EQ(size, 9);
	CHECK_EQ(vdso_sym("__kernel_rt_sigreturn", &size) + bias, base + 0x410);
	CHECK_EQ(size, 8);
	CHECK_EQ(vdso_sym("ZUVEX_2.5", 0), 0);   /* absolute: not relocated */
	const unsigned char* code = (const unsigned char*)(base + 0x425);
	if (sysenter_image)
		CHECK(code[0] == 0x0f && code[1] == 0x34);
	eh_frame_checks();
	if (mode == 2) {
		CHECK_EQ(base, FIXED);
		CHECK_EQ(bias, 0);
		CHECK_EQ(maps_line(FIXED, line, sizeof(line)), 2);   /* the gate follows every area */
		CHECK(!z_strncmp(line, "ffffe000-fffff000 r-xp 00000000 00:00 0 ", 40));
		CHECK(contains(line, " [vdso]"));
		CHECK_EQ(touch_status(FIXED, 1), SIGSEGV);
		CHECK_EQ(touch_status(FIXED + 0x420, 0), 0);
		CHECK_EQ(SYS2(NR_munmap, FIXED, 4096), -EINVAL);
		long m = SYS6(NR_mmap2, FIXED, 4096, 3, 0x32, -1, 0);
		CHECK((unsigned long)m >= 0xfffff000ul);
	} else {
		CHECK(base < 0xdd000000u);
		CHECK(maps_line(base, line, sizeof(line)) != 0);
		CHECK(contains(line, " r-xp 00000000 00:00 0 "));
		CHECK(contains(line, " [vdso]"));
		if (!switched)
			CHECK_EQ(touch_status(FIXED, 0), SIGSEGV);
	}
	entry_checks();
	signal_return_checks();
	if (mode == 2 && !switched)
		mode_change_keeps_the_fixed_page_for_running_programs();
	z_test_done();
}
