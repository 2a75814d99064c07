/* A position-independent program whose image spans more than a few MiB (a
 * static PIE with a 12 MiB bss) was killed with SIGKILL in execve: the
 * loader placed its first segment top-down below the mapping base and the
 * later ones fixed above it, into the stack.  Reaching main at all is the
 * first check; then the image must be one piece below the stack, its bss
 * zero and writable, and the top-down layout kept (a new mapping goes
 * below the image). */
#include <elf.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

static int failures;
#include "../check.h"

enum { BIG = 12 << 20, PG = 4096 };
static unsigned char big[BIG];
static const unsigned char initialised[PG] = { 1, 2, 3 };

int main(void)
{
	uintptr_t phdr = getauxval(AT_PHDR);
	uintptr_t entry = getauxval(AT_ENTRY);
	const Elf32_Ehdr* eh = (const Elf32_Ehdr*)(phdr & ~(uintptr_t)(PG - 1));
	CHECK(!memcmp(eh->e_ident, ELFMAG, SELFMAG));
	CHECK(eh->e_type == ET_DYN);
	uintptr_t base = (uintptr_t)eh;
	CHECK(phdr == base + eh->e_phoff);
	CHECK(entry == base + eh->e_entry);
	/* The image, from its first byte to the end of its last segment. */
	const Elf32_Phdr* ph = (const Elf32_Phdr*)phdr;
	uintptr_t end = 0;
	for (int i = 0; i < eh->e_phnum; i++)
		if (ph[i].p_type == PT_LOAD && base + ph[i].p_vaddr + ph[i].p_memsz > end)
			end = base + ph[i].p_vaddr + ph[i].p_memsz;
	CHECK(end - base > BIG);
	CHECK((uintptr_t)big >= base && (uintptr_t)big + BIG <= end);
	CHECK((uintptr_t)initialised >= base && (uintptr_t)initialised < end);
	CHECK((uintptr_t)main >= base && (uintptr_t)main < end);
	int on_stack = 0;
	CHECK((uintptr_t)&on_stack > end);
	/* The bss is zero and holds what is written to it. */
	volatile unsigned char* b = big;
	int nonzero = 0;
	for (long i = 0; i < BIG; i += PG / 4)
		nonzero += b[i] != 0;
	nonzero += b[BIG - 1] != 0;
	CHECK(nonzero == 0);
	for (long i = 0; i < BIG; i += PG)
		b[i] = (unsigned char)(i / PG);
	int wrong = 0;
	for (long i = 0; i < BIG; i += PG)
		wrong += b[i] != (unsigned char)(i / PG);
	CHECK(wrong == 0);
	CHECK(initialised[0] == 1 && initialised[2] == 3);
	/* Top-down layout: the image sits under the mapping base, so the next
	 * free area is below it. */
	void* m = mmap(0, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(m != MAP_FAILED);
	CHECK((uintptr_t)m + PG <= base);
	/* The break starts after the image. */
	CHECK((uintptr_t)sbrk(0) >= end);
	printf("large PIE: image %#lx-%#lx, stack near %#lx\n", (unsigned long)base, (unsigned long)end,
		(unsigned long)(uintptr_t)&on_stack);
	if (failures)
		printf("%d checks failed\n", failures);
	return failures ? 1 : 0;
}
