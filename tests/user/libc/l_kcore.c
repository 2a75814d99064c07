/* /proc/kcore parses as an ELF core whose load segments describe the
 * linear map and the vmalloc range, and a kernel symbol's bytes (address from /proc/kallsyms)
 * read through it are the kernel's; the page-frame files and kmsg. */
#define _GNU_SOURCE
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static unsigned long symbol(const char* want)
{
	FILE* f = fopen("/proc/kallsyms", "r");
	if (!f)
		return 0;
	char line[256], type, name[200];
	unsigned long addr, found = 0;
	while (fgets(line, sizeof(line), f))
		if (sscanf(line, "%lx %c %199s", &addr, &type, name) == 3 && !strcmp(name, want))
			found = addr;
	fclose(f);
	return found;
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		return 1;
	int fd = open("/proc/kcore", O_RDONLY);
	CHECK(fd >= 0);
	static char head[8192];
	CHECK(pread(fd, head, sizeof(head), 0) == sizeof(head));
	Elf32_Ehdr* eh = (Elf32_Ehdr*)head;
	CHECK(!memcmp(eh->e_ident, ELFMAG, SELFMAG) && eh->e_ident[EI_CLASS] == ELFCLASS32 &&
		eh->e_ident[EI_DATA] == ELFDATA2LSB);
	CHECK(eh->e_type == ET_CORE && eh->e_machine == EM_386 && eh->e_phoff == 52 && eh->e_phentsize == 32);
	CHECK(eh->e_phnum >= 2);
	Elf32_Phdr* ph = (Elf32_Phdr*)(head + eh->e_phoff);
	CHECK(ph[0].p_type == PT_NOTE && ph[0].p_filesz > 0);
	/* The notes: CORE status, process information, task. */
	char* note = head + ph[0].p_offset;
	Elf32_Nhdr* nh = (Elf32_Nhdr*)note;
	CHECK(nh->n_namesz == 5 && nh->n_type == 1 && nh->n_descsz == 144 && !strcmp(note + 12, "CORE"));
	Elf32_Phdr* linear = NULL;
	for (int i = 1; i < eh->e_phnum; i++) {
		CHECK(ph[i].p_type == PT_LOAD && ph[i].p_align == 4096 && ph[i].p_flags == 7);
		CHECK(ph[i].p_filesz == ph[i].p_memsz && ph[i].p_offset % 4096 == 0);
		if (ph[i].p_vaddr == 0xDD000000u)
			linear = &ph[i];
	}
	CHECK(linear != NULL);
	/* The vmalloc range is a segment of its own above the linear map. */
	Elf32_Phdr* vmalloc_seg = NULL;
	for (int i = 1; linear && i < eh->e_phnum; i++)
		if (ph[i].p_vaddr >= linear->p_vaddr + linear->p_memsz)
			vmalloc_seg = &ph[i];
	CHECK(vmalloc_seg != NULL);
	if (vmalloc_seg)
		CHECK(vmalloc_seg->p_offset == linear->p_offset + (vmalloc_seg->p_vaddr - linear->p_vaddr));
	struct stat st;
	CHECK(fstat(fd, &st) == 0 && (st.st_mode & 0777) == 0400);

	/* The code of printk, by its symbol, is what physical memory holds
	 * at the same place (read through /dev/mem). */
	unsigned long sym = symbol("printk");
	CHECK(sym >= 0xDD000000ul);
	if (linear && sym) {
		char code[64], phys[64];
		off_t off = linear->p_offset + (sym - linear->p_vaddr);
		CHECK(pread(fd, code, sizeof(code), off) == sizeof(code));
		int zero = 1;
		for (unsigned i = 0; i < sizeof(code); i++)
			zero &= !code[i];
		CHECK(!zero);
		mknod("/tmp/mem", S_IFCHR | 0600, makedev(1, 1));
		int mem = open("/tmp/mem", O_RDONLY);
		CHECK(mem >= 0);
		CHECK(pread(mem, phys, sizeof(phys), sym - 0xDD000000ul) == sizeof(phys));
		CHECK(!memcmp(code, phys, sizeof(code)));
		close(mem);
		/* An odd, unaligned read across a page boundary agrees too. */
		char a[5000], b[5000];
		off_t base = linear->p_offset + 0x100000 + 4093;
		CHECK(pread(fd, a, sizeof(a), base) == sizeof(a));
		CHECK(pread(fd, b, 3, base) == 3 && pread(fd, b + 3, sizeof(b) - 3, base + 3) == sizeof(b) - 3);
		CHECK(!memcmp(a, b, sizeof(a)));
	}
	close(fd);

	/* Frame files: whole entries only; frame 1 at offset 8. */
	int pc = open("/proc/kpagecount", O_RDONLY);
	CHECK(pc >= 0);
	uint64_t v[2];
	CHECK(read(pc, v, 12) == -1 && errno == EINVAL);
	CHECK(pread(pc, v, 4, 0) == -1 && errno == EINVAL);
	CHECK(pread(pc, v, 16, 0) == 16);
	uint64_t one;
	CHECK(pread(pc, &one, 8, 8) == 8 && one == v[1]);
	close(pc);
	int pf = open("/proc/kpageflags", O_RDONLY);
	CHECK(pf >= 0);
	uint64_t flags[64];
	CHECK(read(pf, flags, sizeof(flags)) == sizeof(flags));
	close(pf);

	/* kmsg: a non-blocking read gives log text or nothing-yet. */
	int km = open("/proc/kmsg", O_RDONLY | O_NONBLOCK);
	CHECK(km >= 0);
	char text[512];
	int r = read(km, text, sizeof(text));
	CHECK(r > 0 || (r == -1 && errno == EAGAIN));
	while (read(km, text, sizeof(text)) > 0)
		;
	CHECK(read(km, text, sizeof(text)) == -1 && errno == EAGAIN);
	close(km);

	/* Root only. */
	pid_t child = fork();
	if (child == 0) {
		if (setresgid(1000, 1000, 1000) || setresuid(1000, 1000, 1000))
			_exit(2);
		int bad = open("/proc/kcore", O_RDONLY) >= 0 || open("/proc/kpagecount", O_RDONLY) >= 0 ||
			open("/proc/kmsg", O_RDONLY) >= 0;
		_exit(bad);
	}
	int status;
	CHECK(waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0);
	printf("l_kcore: %d failed\n", failures);
	return failures ? 1 : 0;
}
