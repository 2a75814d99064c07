/* The vDSO found through AT_SYSINFO_EHDR and AT_SYSINFO: an ELF shared
 * object named zuvex-gate.so.1 with version ZUVEX_2.5 whose
 * __kernel_vsyscall (the AT_SYSINFO entry) makes system calls, six
 * arguments included; TLS descriptors as the C library uses them. */
#include "zrt.h"

struct ehdr { unsigned char ident[16]; uint16_t type, machine; uint32_t version, entry, phoff, shoff, flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx; };
struct phdr { uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align; };
struct dyn { int32_t tag; uint32_t val; };
struct sym { uint32_t name, value, size; unsigned char info, other; uint16_t shndx; };
struct desc_info { int entry; uint32_t base, limit, flags; };

static uint32_t vsys;

/* A system call through the vDSO entry, with all six argument registers. */
static long vcall6(long nr, long a, long b, long c, long d, long e, long f)
{
	long r;
	__asm__ volatile("pushl %%ebp\n\t"
			 "movl %7, %%ebp\n\t"
			 "call *%8\n\t"
			 "popl %%ebp"
			 : "=a"(r), "+b"(a), "+c"(b), "+d"(c), "+S"(d), "+D"(e)
			 : "0"(nr), "m"(f), "m"(vsys)
			 : "memory");
	return r;
}

static void vdso_checks(void)
{
	uint32_t base = z_getauxval(33), entry = z_getauxval(32);
	CHECK(base != 0);
	if (!base)
		return;
	CHECK_EQ(entry, base + 0x420);
	vsys = entry;
	struct ehdr* h = (struct ehdr*)base;
	CHECK(!memcmp(h->ident, "\177ELF", 4));
	CHECK_EQ(h->type, 3);
	CHECK_EQ(h->machine, 3);
	/* The image names its link address; the load bias is the distance
	 * from there to where it is seen. */
	struct phdr* ph = (struct phdr*)(base + h->phoff);
	uint32_t bias = 0;
	for (int i = h->phnum - 1; i >= 0; i--)
		if (ph[i].type == 1)
			bias = base - ph[i].vaddr;
	CHECK_EQ(h->entry + bias, base + 0x420);
	struct dyn* dynamic = 0;
	for (int i = 0; i < h->phnum; i++)
		if (ph[i].type == 2)
			dynamic = (struct dyn*)(bias + ph[i].vaddr);
	CHECK(dynamic != 0);
	if (!dynamic)
		return;
	const char* strtab = 0;
	struct sym* symtab = 0;
	uint32_t* hash = 0;
	uint32_t soname = 0;
	for (struct dyn* d = dynamic; d->tag; d++) {
		if (d->tag == 5) strtab = (const char*)(bias + d->val);
		if (d->tag == 6) symtab = (struct sym*)(bias + d->val);
		if (d->tag == 4) hash = (uint32_t*)(bias + d->val);
		if (d->tag == 14) soname = d->val;
	}
	CHECK(strtab && symtab && hash);
	if (!strtab || !symtab || !hash)
		return;
	CHECK(!z_strcmp(strtab + soname, "zuvex-gate.so.1"));
	int found_vsys = 0, found_version = 0, found_sig = 0;
	for (uint32_t i = 0; i < hash[1]; i++) {
		const char* n = strtab + symtab[i].name;
		if (!z_strcmp(n, "__kernel_vsyscall") && symtab[i].value + bias == base + 0x420)
			found_vsys = 1;
		if (!z_strcmp(n, "ZUVEX_2.5"))
			found_version = 1;
		if (!z_strcmp(n, "__kernel_sigreturn") && symtab[i].value + bias == base + 0x400)
			found_sig = 1;
	}
	CHECK(found_vsys && found_version && found_sig);
	/* Calls through the entry agree with int $0x80. */
	CHECK_EQ(vcall6(NR_getpid, 0, 0, 0, 0, 0, 0), z_getpid());
	CHECK_EQ(vcall6(NR_write, 1, (long)"vdso write\n", 11, 0, 0, 0), 11);
	CHECK_EQ(vcall6(NR_close, -1, 0, 0, 0, 0, 0), -EBADF);
	/* Six arguments: an anonymous mmap2 through the entry. */
	long m = vcall6(NR_mmap2, 0, 8192, 3, 0x22, -1, 0);
	int mapped = (unsigned long)m < 0xfffff000ul && (m & 4095) == 0;
	CHECK(mapped);
	if (mapped) {
		*(volatile int*)m = 5;
		CHECK_EQ(*(volatile int*)m, 5);
		CHECK_EQ(SYS2(NR_munmap, m, 8192), 0);
	}
	/* fork through the entry: the child returns into the vDSO too. */
	long pid = vcall6(NR_fork, 0, 0, 0, 0, 0, 0);
	if (pid == 0)
		z_exit(12);
	int st;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(st, 12 << 8);
}

/* set_thread_area installed a present conforming code segment that
 * modify_ldt refuses, and wrote the slot it took back before checking the
 * record: one rule for both now, and a refused record takes no slot. */
static void set_thread_area_took_a_conforming_code_segment(void)
{
	static const struct desc_info cases[] = {
		{ -1, 0, 1, 0x6 },    /* conforming code, present, a free slot asked for */
		{ 6, 0, 1, 0x6 },     /* the same into a named slot */
		{ -1, 0, 1, 0x7 },    /* 32-bit conforming code */
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct desc_info d = cases[i];
		CHECK_EQ(SYS1(NR_set_thread_area, &d), -EINVAL);
		CHECK_EQ(d.entry, cases[i].entry);
		d.entry = 5;
		CHECK_EQ(SYS3(NR_modify_ldt, 0x11, &d, sizeof(d)), -EINVAL);
	}
	/* Not present, it passes both, as the LDT path always allowed. */
	struct desc_info absent = { 6, 0, 1, 0x26 };
	CHECK_EQ(SYS1(NR_set_thread_area, &absent), 0);
	struct desc_info empty = { 6, 0, 0, 0x28 };
	CHECK_EQ(SYS1(NR_set_thread_area, &empty), 0);
}

static void tls_checks(void)
{
	static uint32_t tls_block[4] = { 0, 0x1234, 0x5678, 0 };
	tls_block[0] = (uint32_t)tls_block;   /* the self pointer a C library keeps at %gs:0 */
	struct desc_info d = { -1, (uint32_t)tls_block, 0xfffff, 0x51 };   /* 32-bit, pages, usable */
	CHECK_EQ(SYS1(NR_set_thread_area, &d), 0);
	CHECK_EQ(d.entry, 6);
	unsigned sel = (unsigned)(d.entry * 8 + 3);
	__asm__ volatile("movl %0, %%gs" : : "r"(sel));
	uint32_t v0, v1;
	__asm__ volatile("movl %%gs:0, %0\n\tmovl %%gs:4, %1" : "=r"(v0), "=r"(v1));
	CHECK_EQ(v0, (uint32_t)tls_block);
	CHECK_EQ(v1, 0x1234);
	/* The selector and its descriptor survive a switch to another task. */
	for (int i = 0; i < 20; i++)
		z_sched_yield();
	long pid = z_fork();
	if (pid == 0) {
		uint32_t c;
		__asm__ volatile("movl %%gs:8, %0" : "=r"(c));
		z_exit(c == 0x5678 ? 0 : 1);
	}
	int st;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(st, 0);
	__asm__ volatile("movl %%gs:4, %0" : "=r"(v1));
	CHECK_EQ(v1, 0x1234);
	/* The other two slots, then none left. */
	struct desc_info d2 = { -1, 0x1000, 1, 0x1 };
	CHECK_EQ(SYS1(NR_set_thread_area, &d2), 0);
	CHECK_EQ(d2.entry, 7);
	d2.entry = -1;
	CHECK_EQ(SYS1(NR_set_thread_area, &d2), 0);
	CHECK_EQ(d2.entry, 8);
	d2.entry = -1;
	CHECK_EQ(SYS1(NR_set_thread_area, &d2), -ESRCH);
	/* Reading back. */
	struct desc_info r = { 6, 0, 0, 0 };
	CHECK_EQ(SYS1(NR_get_thread_area, &r), 0);
	CHECK_EQ(r.base, (uint32_t)tls_block);
	CHECK_EQ(r.limit, 0xfffff);
	CHECK_EQ(r.flags & 0x7f, 0x51);
	/* Clearing a slot: the empty form reads back as 0x28. */
	struct desc_info e = { 8, 0, 0, 0x28 };
	CHECK_EQ(SYS1(NR_set_thread_area, &e), 0);
	struct desc_info r2 = { 8, 1, 1, 1 };
	CHECK_EQ(SYS1(NR_get_thread_area, &r2), 0);
	CHECK(r2.base == 0 && r2.limit == 0 && (r2.flags & 0x7f) == 0x28);
	struct desc_info bad = { 9, 0, 0, 0 };
	CHECK_EQ(SYS1(NR_set_thread_area, &bad), -EINVAL);
	CHECK_EQ(SYS1(NR_set_thread_area, (void*)16), -EFAULT);
	__asm__ volatile("movl %0, %%gs" : : "r"(0));
}

static void ldt_checks(void)
{
	static char ldtbuf[100000];
	/* No table yet: nothing read. */
	CHECK_EQ(SYS3(NR_modify_ldt, 0, ldtbuf, sizeof(ldtbuf)), 0);
	static uint32_t data[4] = { 0xabcd0123, 0x11, 0x22, 0x33 };
	struct desc_info d = { 3, (uint32_t)data, 0xfff, 0x1 };   /* 32-bit data, byte limit */
	CHECK_EQ(SYS3(NR_modify_ldt, 0x11, &d, sizeof(d)), 0);
	CHECK_EQ(SYS3(NR_modify_ldt, 0x11, &d, 15), -EINVAL);
	struct desc_info conf = { 4, 0, 1, 0x6 };   /* conforming code, present: refused */
	CHECK_EQ(SYS3(NR_modify_ldt, 0x11, &conf, sizeof(conf)), -EINVAL);
	conf.flags |= 0x20;                        /* not present: accepted in the new mode only */
	CHECK_EQ(SYS3(NR_modify_ldt, 0x11, &conf, sizeof(conf)), 0);
	CHECK_EQ(SYS3(NR_modify_ldt, 1, &conf, sizeof(conf)), -EINVAL);
	CHECK_EQ(SYS3(NR_modify_ldt, 7, &conf, sizeof(conf)), -ENOSYS);
	/* The table is read back whole, capped at 64 KiB, the rest zeroed. */
	memset(ldtbuf, 0x55, sizeof(ldtbuf));
	CHECK_EQ(SYS3(NR_modify_ldt, 0, ldtbuf, 100000), 65536);
	CHECK(((uint32_t*)ldtbuf)[3 * 2] != 0);
	CHECK_EQ(((uint32_t*)ldtbuf)[512 * 2], 0);
	CHECK_EQ(ldtbuf[65535], 0);
	CHECK_EQ(ldtbuf[65536], 0x55);
	/* Selector 3 in the LDT (table bit 4, privilege 3). */
	unsigned sel = 3 * 8 + 4 + 3;
	uint32_t v;
	__asm__ volatile("movl %1, %%fs\n\tmovl %%fs:0, %0\n\tmovl %2, %%fs" : "=&r"(v) : "r"(sel), "r"(0));
	CHECK_EQ(v, 0xabcd0123);
	/* A forked child has the same table. */
	long pid = z_fork();
	if (pid == 0) {
		uint32_t c;
		__asm__ volatile("movl %1, %%fs\n\tmovl %%fs:4, %0\n\tmovl %2, %%fs" : "=&r"(c) : "r"(sel), "r"(0));
		z_exit(c == 0x11 ? 0 : 1);
	}
	int st;
	CHECK_EQ(z_waitpid((pid_t)pid, &st, 0), pid);
	CHECK_EQ(st, 0);
}

int main(int argc, char** argv, char** envp)
{
	vdso_checks();
	set_thread_area_took_a_conforming_code_segment();
	tls_checks();
	ldt_checks();
	z_test_done();
}
