/* uselib: a one-segment ELF library file is mapped where its header says,
 * readable, writable and executable, with the rest of its last file page
 * and the memory size beyond it zero; files that are not such libraries
 * give ENOEXEC, directories EINVAL, files without execute permission or on
 * a noexec mount EACCES.  The library files are written here. */
#include "zrt.h"

enum { NR_uselib = 86, NR_mount = 21, NR_umount = 22 };
enum { MS_NOEXEC = 8, ETXTBSY = 26 };

struct ehdr { unsigned char ident[16]; uint16_t type, machine; uint32_t version, entry, phoff, shoff, flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx; };
struct phdr { uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align; };

static unsigned char file_buf[3 * 4096];

struct lib_case {
	const char* name;
	uint16_t type, machine, phnum;
	int loads;               /* PT_LOAD headers among phnum */
	uint32_t offset, vaddr, filesz, memsz;
	long size;               /* bytes written (0: the whole image) */
	long expect;
};

#define LIBADDR 0x50000000u

static const struct lib_case cases[] = {
	/* name            type mach phnum loads offset  vaddr            filesz  memsz    size expect */
	{ "good",            2, 3, 1, 1, 0x1000, LIBADDR + 0x1000, 0x1234, 0x4000, 0, 0 },
	{ "two headers",     2, 6, 2, 1, 0x1000, LIBADDR + 0x8000, 0x100, 0x100, 0, 0 },
	{ "shared object",   3, 3, 1, 1, 0x1000, LIBADDR + 0x10000, 0x100, 0x100, 0, -ENOEXEC },
	{ "x86-64",          2, 62, 1, 1, 0x1000, LIBADDR + 0x10000, 0x100, 0x100, 0, -ENOEXEC },
	{ "three headers",   2, 3, 3, 1, 0x1000, LIBADDR + 0x10000, 0x100, 0x100, 0, -ENOEXEC },
	{ "no load",         2, 3, 1, 0, 0x1000, LIBADDR + 0x10000, 0x100, 0x100, 0, -ENOEXEC },
	{ "two loads",       2, 3, 2, 2, 0x1000, LIBADDR + 0x10000, 0x100, 0x100, 0, -ENOEXEC },
	{ "no headers",      2, 3, 0, 0, 0x1000, LIBADDR + 0x10000, 0x100, 0x100, 0, -ENOEXEC },
	{ "short header",    2, 3, 1, 1, 0x1000, LIBADDR + 0x10000, 0x100, 0x100, 40, -ENOEXEC },
	{ "short table",     2, 3, 1, 1, 0x1000, LIBADDR + 0x10000, 0x100, 0x100, 60, -ENOEXEC },
	{ "misaligned",      2, 3, 1, 1, 0x1010, LIBADDR + 0x10000, 0x100, 0x100, 0, -EINVAL },
	{ "wrapping size",   2, 3, 1, 1, 0x1010, LIBADDR + 0x10010, 0xfffffff8u, 0xfffffff8u, 0, -EINVAL },
	{ "kernel address",  2, 3, 1, 1, 0x1000, 0xdd000000u, 0x100, 0x100, 0, -ENOMEM },
};

static long write_lib(const char* path, const struct lib_case* c, int mode)
{
	memset(file_buf, 0, sizeof(file_buf));
	struct ehdr* h = (struct ehdr*)file_buf;
	memcpy(h->ident, "\177ELF\1\1\1", 7);
	h->type = c->type;
	h->machine = c->machine;
	h->version = 1;
	h->phoff = 52;
	h->ehsize = 52;
	h->phentsize = 32;
	h->phnum = c->phnum;
	struct phdr* ph = (struct phdr*)(file_buf + 52);
	for (int i = 0; i < c->phnum; i++) {
		ph[i].type = i < c->loads ? 1 : 4;   /* PT_LOAD, else PT_NOTE */
		ph[i].offset = c->offset;
		ph[i].vaddr = c->vaddr + (uint32_t)i * 0x10000;
		ph[i].filesz = c->filesz;
		ph[i].memsz = c->memsz;
		ph[i].flags = 5;
		ph[i].align = 4096;
	}
	/* The segment's bytes: a pattern through the first 0x1234 bytes at
	 * offset 0x1000, then bytes that must not show up in memory. */
	for (int i = 0; i < 0x1234; i++)
		file_buf[0x1000 + i] = (unsigned char)(i * 7 + 1);
	for (int i = 0x2234; i < (int)sizeof(file_buf); i++)
		file_buf[i] = 0xee;
	z_unlink(path);
	long fd = z_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return fd;
	long n = c->size ? c->size : (long)sizeof(file_buf);
	long w = z_write((int)fd, file_buf, (size_t)n);
	z_close((int)fd);
	return w == n ? 0 : -1;
}

static void good_library_checks(void)
{
	const unsigned char* p = (const unsigned char*)(LIBADDR + 0x1000);
	int bad = 0;
	for (int i = 0; i < 0x1234; i++)
		bad += p[i] != (unsigned char)(i * 7 + 1);
	CHECK_EQ(bad, 0);
	/* The rest of the last file page is zero, and so are the pages up to
	 * the memory size (file bytes beyond the segment never show). */
	for (uint32_t a = LIBADDR + 0x1000 + 0x1234; a < LIBADDR + 0x5000; a++)
		bad += *(const unsigned char*)a != 0;
	CHECK_EQ(bad, 0);
	/* Writable and private. */
	*(volatile unsigned char*)(LIBADDR + 0x1000) = 0x55;
	CHECK_EQ(*(volatile unsigned char*)(LIBADDR + 0x1000), 0x55);
	*(volatile unsigned char*)(LIBADDR + 0x4fff) = 0x66;
	CHECK_EQ(*(volatile unsigned char*)(LIBADDR + 0x4fff), 0x66);
	long fd = z_open("/tmp/lib-good", O_RDONLY, 0);
	unsigned char c = 0;
	CHECK(fd >= 0);
	SYS3(19, fd, 0x1000, 0);   /* lseek */
	CHECK_EQ(z_read((int)fd, &c, 1), 1);
	CHECK_EQ(c, 1);
	z_close((int)fd);
	/* Executable: a "ret" placed in the library runs. */
	*(volatile unsigned char*)(LIBADDR + 0x2000) = 0xc3;
	((void (*)(void))(LIBADDR + 0x2000))();
}

int main(int argc, char** argv, char** envp)
{
	char path[64];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const struct lib_case* c = &cases[i];
		z_snprintf(path, sizeof(path), "/tmp/lib-%s", c->name);
		for (char* s = path; *s; s++)
			if (*s == ' ')
				*s = '-';
		CHECK_EQ(write_lib(path, c, 0755), 0);
		long r = SYS1(NR_uselib, path);
		if (r != c->expect)
			z_printf("case %s: uselib %ld, expected %ld\n", c->name, r, c->expect);
		CHECK_EQ(r, c->expect);
	}
	good_library_checks();

	/* Path errors. */
	CHECK_EQ(SYS1(NR_uselib, "/tmp"), -EINVAL);
	CHECK_EQ(SYS1(NR_uselib, "/tmp/none"), -ENOENT);
	CHECK_EQ(SYS1(NR_uselib, (void*)16), -EFAULT);
	/* Without any execute permission even the superuser may not load it. */
	CHECK_EQ(write_lib("/tmp/lib-noexec", &cases[1], 0644), 0);
	CHECK_EQ(SYS1(NR_uselib, "/tmp/lib-noexec"), -EACCES);
	/* The call itself does not deny writers, but its mapping does: a
	 * library open for writing cannot be mapped, and a mapped one cannot
	 * be opened for writing. */
	CHECK_EQ(write_lib("/tmp/lib-open", &cases[1], 0755), 0);
	long wfd = z_open("/tmp/lib-open", O_WRONLY, 0);
	CHECK(wfd >= 0);
	CHECK_EQ(SYS1(NR_uselib, "/tmp/lib-open"), -ETXTBSY);
	z_close((int)wfd);
	CHECK_EQ(SYS1(NR_uselib, "/tmp/lib-open"), 0);
	CHECK_EQ(z_open("/tmp/lib-open", O_WRONLY, 0), -ETXTBSY);
	CHECK_EQ(SYS2(NR_munmap, LIBADDR + 0x8000, 4096), 0);
	wfd = z_open("/tmp/lib-open", O_WRONLY, 0);
	CHECK(wfd >= 0);
	z_close((int)wfd);
	/* On a noexec mount. */
	SYS2(NR_mkdir, "/tmp/nx", 0755);
	long m = SYS5(NR_mount, "none", "/tmp/nx", "ramfs", MS_NOEXEC, 0);
	CHECK_EQ(m, 0);
	if (m == 0) {
		CHECK_EQ(write_lib("/tmp/nx/lib", &cases[1], 0755), 0);
		CHECK_EQ(SYS1(NR_uselib, "/tmp/nx/lib"), -EACCES);
		SYS1(NR_umount, "/tmp/nx");
	}
	z_test_done();
}
