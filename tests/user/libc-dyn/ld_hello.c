/* A dynamically linked program: the kernel loads the program interpreter
 * named by PT_INTERP (the host C library's ld.so) at its own address and
 * starts there; the interpreter maps the C library and runs main. */
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

static __thread int tls_word = 3;

int main(int argc, char** argv)
{
	int failures = 0;
	unsigned long base = getauxval(AT_BASE), entry = getauxval(AT_ENTRY), phdr = getauxval(AT_PHDR);
	if (!base) {
		printf("FAIL AT_BASE is 0 for a program with an interpreter\n");
		failures++;
	}
	if (entry == 0 || phdr == 0) {
		printf("FAIL AT_ENTRY/AT_PHDR missing\n");
		failures++;
	}
	if (tls_word != 3 || strcmp(argv[0], "/tests/ld_hello")) {
		printf("FAIL start-up state\n");
		failures++;
	}
	printf("%s: interpreter at %#lx, %s\n", argv[0], base, failures ? "FAILED" : "all checks passed");
	return failures ? 1 : 0;
}
