/* The ELF loader's checks, on copies of a small program with one header
 * field changed: refusals before the point of no return come back from
 * execve, faults after it kill the new program. */
#include "zrt.h"

struct ehdr { unsigned char ident[16]; uint16_t type, machine; uint32_t version, entry, phoff, shoff, flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx; };
struct phdr { uint32_t type, offset, vaddr, paddr, filesz, memsz, flags, align; };

static char image[65536];
static long image_len;
static char work[65536 + 4096];

static int write_file(const char* path, const char* data, long len)
{
	z_unlink(path);
	long fd = z_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	if (fd < 0)
		return -1;
	long w = z_write((int)fd, data, (size_t)len);
	z_close((int)fd);
	return w == len ? 0 : -1;
}

/* Runs path; 100 + errno when execve failed, 200 + signal when the new
 * program was killed, else its exit status. */
static int run(const char* path)
{
	long pid = z_fork();
	if (pid == 0) {
		char* argv[] = { (char*)path, "9", 0 };
		char* envp[] = { 0 };
		long r = z_execve(path, argv, envp);
		z_exit((int)(100 - r));
	}
	int st = 0;
	z_waitpid((pid_t)pid, &st, 0);
	if (st & 0x7f)
		return 200 + (st & 0x7f);
	return (st >> 8) & 0xff;
}

static struct phdr* phdrs(char* img) { return (struct phdr*)(img + ((struct ehdr*)img)->phoff); }

/* A copy with one change; returns the length written. */
static long variant(int which)
{
	memcpy(work, image, (size_t)image_len);
	long len = image_len;
	struct ehdr* h = (struct ehdr*)work;
	struct phdr* ph = phdrs(work);
	int other = -1;   /* a header that is not loaded (the stack's serves) */
	for (int i = 0; i < h->phnum; i++)
		if (ph[i].type != 1)
			other = i;
	static const char interp_txt[] = "/tests/data/long.txt";
	switch (which) {
	case 0: break;                                   /* unchanged */
	case 1: h->phnum = 0; break;
	case 2: h->phentsize = 33; break;
	case 3: h->machine = 62; break;
	case 4: h->type = 1; break;                      /* relocatable */
	case 5: work[1] = 'X'; break;                    /* magic */
	case 6: case 7: case 8: case 9:
		if (other < 0)
			return -1;
		ph[other].type = 3;                          /* PT_INTERP */
		memcpy(work + len, interp_txt, sizeof(interp_txt));
		ph[other].offset = (uint32_t)len;
		ph[other].filesz = sizeof(interp_txt);
		if (which == 6)
			ph[other].filesz = 1;                    /* too short */
		else if (which == 7)
			ph[other].filesz = 4097;                 /* too long */
		else if (which == 8)
			work[len + sizeof(interp_txt) - 1] = 'x'; /* not terminated */
		len += sizeof(interp_txt) + (which == 7 ? 4097 : 0);
		if (which == 7)
			memset(work + len - 4097, 'a', 4097);
		break;
	case 10:
		for (int i = 0; i < h->phnum; i++)
			if (ph[i].type == 1) {
				ph[i].filesz = ph[i].memsz + 4096;  /* more file than memory */
				break;
			}
		break;
	case 11: h->entry = 0xDD000010u; break;        /* entry in kernel space */
	case 12:
		/* A zero-filled tail in the read-only first segment, ending
		 * inside its page, with more segments after it. */
		for (int i = 0; i < h->phnum; i++)
			if (ph[i].type == 1) {
				if ((ph[i].flags & 2) || !((ph[i].vaddr + ph[i].filesz) & 4095))
					return -1;
				ph[i].memsz = ph[i].filesz + 16;
				break;
			}
		break;
	}
	return len;
}

int main(int argc, char** argv, char** envp)
{
	long fd = z_open("/tests/t_exit_arg", O_RDONLY, 0);
	CHECK(fd >= 0);
	image_len = z_read((int)fd, image, sizeof(image));
	z_close((int)fd);
	CHECK(image_len > 0 && image_len < (long)sizeof(image));
	static const struct { int which; int expect; } cases[] = {
		{ 0, 9 },
		{ 1, 100 + ENOEXEC }, { 2, 100 + ENOEXEC }, { 3, 100 + ENOEXEC }, { 4, 100 + ENOEXEC },
		{ 5, 100 + ENOEXEC },
		{ 6, 100 + ENOEXEC }, { 7, 100 + ENOEXEC }, { 8, 100 + ENOEXEC },
		{ 9, 100 + 80 /* ELIBBAD: the interpreter is not ELF */ },
		{ 10, 200 + SIGKILL }, { 11, 200 + SIGSEGV },
		/* The loader zeroes the tail of one segment's last page before
		 * mapping the next; a fault there let the program run with file
		 * bytes in its zero-filled data. */
		{ 12, 200 + SIGSEGV },
	};
	/* The cases that reproduce a fault, by the fault's name. */
	static const char* const fault_name[] = { [12] = "bss_zeroing_fault_was_ignored" };
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long len = variant(cases[i].which);
		CHECK(len > 0);
		if (len <= 0)
			continue;
		CHECK_EQ(write_file("/tmp/elfcase", work, len), 0);
		int r = run("/tmp/elfcase");
		if (r != cases[i].expect) {
			const char* name = cases[i].which < (int)(sizeof(fault_name) / sizeof(fault_name[0]))
				? fault_name[cases[i].which] : 0;
			z_printf("ELF case %d%s%s: %d, expected %d\n", cases[i].which, name ? " " : "", name ? name : "", r,
				cases[i].expect);
		}
		CHECK_EQ(r, cases[i].expect);
	}
	z_unlink("/tmp/elfcase");
	z_test_done();
}
