/* The module loader's refusals: crafted images through call 128 (a table
 * of damaged copies of kmod_fuzz.ko, each with its error and log line),
 * then seeded damage of section headers, symbol tables and relocations:
 * every damaged image is refused or loads and unloads cleanly, and
 * VmallocUsed and /proc/modules are the same afterwards. */
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define DIR "/lib/modules/3.2.0/"

static int fails;
#define FAIL(...) (printf("FAIL l_modules: " __VA_ARGS__), printf("\n"), fails++)

static unsigned char* good;
static size_t good_len;

static long load(const void* img, unsigned long len, const char* args)
{
	long r = syscall(128, img, len, args);
	return r < 0 ? -errno : r;
}

static long unload(const char* name, unsigned flags)
{
	long r = syscall(129, name, flags);
	return r < 0 ? -errno : r;
}

static unsigned char* read_file(const char* path, size_t* len)
{
	FILE* f = fopen(path, "rb");
	if (!f)
		return NULL;
	fseek(f, 0, SEEK_END);
	*len = (size_t)ftell(f);
	fseek(f, 0, SEEK_SET);
	unsigned char* p = malloc(*len);
	if (fread(p, 1, *len, f) != *len)
		*len = 0;
	fclose(f);
	return p;
}

static char logbuf[1 << 16];

static const char* log_text(void)
{
	int n = klogctl(3, logbuf, sizeof(logbuf) - 1);
	logbuf[n > 0 ? n : 0] = 0;
	return logbuf;
}

static long vmalloc_used(void)
{
	char line[128];
	long v = -1;
	FILE* f = fopen("/proc/meminfo", "r");
	while (f && fgets(line, sizeof(line), f))
		if (sscanf(line, "VmallocUsed: %ld", &v) == 1)
			break;
	if (f)
		fclose(f);
	return v;
}

static void modules_text(char* buf, size_t size)
{
	int fd = open("/proc/modules", O_RDONLY);
	ssize_t n = fd >= 0 ? read(fd, buf, size - 1) : -1;
	buf[n > 0 ? n : 0] = 0;
	if (fd >= 0)
		close(fd);
}

/* ---- The image's parts ---- */

static Elf32_Ehdr* eh(unsigned char* img) { return (Elf32_Ehdr*)img; }
static Elf32_Shdr* sh(unsigned char* img, int i) { return (Elf32_Shdr*)(img + eh(img)->e_shoff) + i; }
static const char* secname(unsigned char* img, int i)
{
	return (const char*)img + sh(img, eh(img)->e_shstrndx)->sh_offset + sh(img, i)->sh_name;
}
static int find(unsigned char* img, const char* name)
{
	for (int i = 1; i < eh(img)->e_shnum; i++)
		if (!strcmp(secname(img, i), name))
			return i;
	return -1;
}
static int find_type(unsigned char* img, unsigned type)
{
	for (int i = 1; i < eh(img)->e_shnum; i++)
		if (sh(img, i)->sh_type == type)
			return i;
	return -1;
}

/* The module's record: its name is 4 + 8 bytes in. */
static char* modname(unsigned char* img)
{
	return (char*)img + sh(img, find(img, ".gnu.linkonce.this_module"))->sh_offset + 12;
}

static unsigned char* copy(void)
{
	unsigned char* p = malloc(good_len);
	memcpy(p, good, good_len);
	return p;
}

static void rename_section(unsigned char* img, const char* name)
{
	int i = find(img, name);
	char* n = (char*)img + sh(img, eh(img)->e_shstrndx)->sh_offset + sh(img, i)->sh_name;
	n[1] ^= 0x20; /* ".gnu..." -> ".Gnu..." */
}

static void e_exec(unsigned char* p) { eh(p)->e_type = ET_EXEC; }
static void no_this_module(unsigned char* p) { rename_section(p, ".gnu.linkonce.this_module"); }
static void stripped(unsigned char* p) { sh(p, find_type(p, SHT_SYMTAB))->sh_type = SHT_PROGBITS; }
static void no_versions(unsigned char* p) { rename_section(p, "__versions"); }
static void crc_mismatch(unsigned char* p)
{
	unsigned char* v = p + sh(p, find(p, "__versions"))->sh_offset;
	for (; strcmp((char*)v + 4, "printk"); v += 64)
		;
	v[0] ^= 1;
}
static void replace_in_modinfo(unsigned char* p, const char* from, const char* to)
{
	Elf32_Shdr* s = sh(p, find(p, ".modinfo"));
	for (unsigned char* q = p + s->sh_offset; q < p + s->sh_offset + s->sh_size; q++)
		if (!memcmp(q, from, strlen(from))) {
			memcpy(q, to, strlen(to));
			return;
		}
}
static void magic_features(unsigned char* p) { replace_in_modinfo(p, "preempt", "preemXt"); }
static void magic_release(unsigned char* p) { replace_in_modinfo(p, "=3.2.0", "=9.9.9"); }
static void rela(unsigned char* p) { sh(p, find(p, ".rel.text"))->sh_type = SHT_RELA; }
static void unknown_reloc(unsigned char* p)
{
	Elf32_Rel* r = (Elf32_Rel*)(p + sh(p, find(p, ".rel.text"))->sh_offset);
	r->r_info = (r->r_info & ~0xffu) | 43;
}
static void common_symbol(unsigned char* p)
{
	Elf32_Shdr* s = sh(p, find_type(p, SHT_SYMTAB));
	Elf32_Sym* sym = (Elf32_Sym*)(p + s->sh_offset);
	const char* str = (const char*)p + sh(p, s->sh_link)->sh_offset;
	for (unsigned i = 1; i < s->sh_size / sizeof(*sym); i++)
		if (!strcmp(str + sym[i].st_name, "_Z14kmod_fuzz_calli"))
			sym[i].st_shndx = SHN_COMMON;
}
static void other_name(unsigned char* p) { modname(p)[8] = 'y'; /* kmod_fuzy */ }
static void reloc_out_of_section(unsigned char* p)
{
	Elf32_Rel* r = (Elf32_Rel*)(p + sh(p, find(p, ".rel.text"))->sh_offset);
	r->r_offset = sh(p, find(p, ".text"))->sh_size - 2;
}
static void reloc_symbol_past_table(unsigned char* p)
{
	Elf32_Rel* r = (Elf32_Rel*)(p + sh(p, find(p, ".rel.text"))->sh_offset);
	r->r_info = (r->r_info & 0xff) | (0x7fffffu << 8);
}
static void symbol_section_past_table(unsigned char* p)
{
	Elf32_Shdr* s = sh(p, find_type(p, SHT_SYMTAB));
	Elf32_Sym* sym = (Elf32_Sym*)(p + s->sh_offset);
	sym[s->sh_size / sizeof(*sym) - 1].st_shndx = 0x7f00;
}
static void symtab_link_past_table(unsigned char* p) { sh(p, find_type(p, SHT_SYMTAB))->sh_link = 0x7fff; }

struct refusal {
	const char* name;
	void (*damage)(unsigned char*);
	long err;
	const char* line;
};

static const struct refusal refusals[] = {
	{ "ET_EXEC", e_exec, -ENOEXEC, NULL },
	{ "no this_module", no_this_module, -ENOEXEC, "No module found in object" },
	{ "stripped", stripped, -ENOEXEC, "kmod_fuzz: module has no symbols (stripped?)" },
	{ "no __versions", no_versions, -ENOEXEC, NULL },
	/* A symbol whose version disagrees is not resolved. */
	{ "CRC mismatch", crc_mismatch, -ENOENT, "kmod_fuzz: disagrees about version of symbol printk" },
	{ "vermagic beyond the release", magic_features, -ENOEXEC,
	  "kmod_fuzz: version magic '3.2.0 preemXt mod_unload modversions 586 ' should be "
	  "'3.2.0 preempt mod_unload modversions 586 '" },
	{ "RELA", rela, -ENOEXEC, "module kmod_fuzz: ADD RELOCATION unsupported" },
	{ "unknown relocation", unknown_reloc, -ENOEXEC, "module kmod_fuzz: Unknown relocation: 43" },
	{ "common symbol", common_symbol, -ENOEXEC, "kmod_fuzz: please compile with -fno-common" },
	{ "relocation beyond its section", reloc_out_of_section, -ENOEXEC, NULL },
	{ "relocation symbol beyond the table", reloc_symbol_past_table, -ENOEXEC, NULL },
	{ "symbol section beyond the table", symbol_section_past_table, -ENOEXEC, NULL },
	{ "symbol table link beyond the table", symtab_link_past_table, -ENOEXEC, NULL },
};

static void check(const char* what, unsigned char* img, size_t len, long want, const char* line)
{
	klogctl(5, NULL, 0);
	long r = load(img, len, "");
	if (r != want)
		FAIL("%s: %ld, not %ld", what, r, want);
	if (line && !strstr(log_text(), line))
		FAIL("%s: no log line '%s'", what, line);
	if (r == 0)
		unload(modname(img), O_NONBLOCK);
}

static void table(void)
{
	check("length 51", good, 51, -ENOEXEC, NULL);
	if (load(good, 65ul << 20, "") != -ENOMEM)
		FAIL("65 MiB length");
	for (size_t i = 0; i < sizeof(refusals) / sizeof(refusals[0]); i++) {
		unsigned char* p = copy();
		refusals[i].damage(p);
		check(refusals[i].name, p, good_len, refusals[i].err, refusals[i].line);
		free(p);
	}
	/* Equal from the first blank on: the release may differ. */
	unsigned char* p = copy();
	magic_release(p);
	check("vermagic with another release", p, good_len, 0, NULL);
	free(p);

	if (load(good, good_len, ""))
		FAIL("good image");
	check("the same module twice", good, good_len, -EEXIST, NULL);
	p = copy();
	other_name(p);
	check("duplicate export", p, good_len, -ENOEXEC,
	      "kmod_fuzy: exports duplicate symbol _Z14kmod_fuzz_calli (owned by kmod_fuzz)");
	free(p);
	if (unload("kmod_fuzz", O_NONBLOCK))
		FAIL("unload");

	/* Not root: -EPERM, for loading and removing. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000))
			_exit(2);
		_exit(load(good, good_len, "") == -EPERM && unload("kmod_fuzz", 0) == -EPERM ? 0 : 1);
	}
	int st;
	waitpid(pid, &st, 0);
	if (!WIFEXITED(st) || WEXITSTATUS(st))
		FAIL("non-root caller");
}

/* A reader without CAP_SYS_ADMIN gets address 0 in /proc/modules. */
static void unprivileged_reader(void)
{
	if (load(good, good_len, ""))
		FAIL("load for the reader");
	char root[4096];
	modules_text(root, sizeof(root));
	if (!strstr(root, "kmod_fuzz ") || strstr(root, "Live 0x00000000"))
		FAIL("root's /proc/modules: %s", root);
	pid_t pid = fork();
	if (pid == 0) {
		char text[4096];
		if (setuid(1000))
			_exit(2);
		modules_text(text, sizeof(text));
		_exit(strstr(text, "kmod_fuzz ") && strstr(text, " Live 0x00000000\n") ? 0 : 1);
	}
	int st;
	waitpid(pid, &st, 0);
	if (!WIFEXITED(st) || WEXITSTATUS(st))
		FAIL("unprivileged reader saw an address");
	unload("kmod_fuzz", O_NONBLOCK);
}

/* ---- Seeded damage ---- */

static uint32_t rng;
static uint32_t next(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 17;
	rng ^= rng << 5;
	return rng;
}

/* The places come from the good image's headers (the copy's may be
 * damaged already). */
static void damage(unsigned char* p)
{
	unsigned char* g = good;
	Elf32_Ehdr* h = eh(g);
	int symi = find_type(g, SHT_SYMTAB);
	unsigned n = 1 + next() % 4;
	for (unsigned k = 0; k < n; k++) {
		unsigned char* base;
		size_t size;
		switch (next() % 3) {
		case 0: /* the section header table */
			base = p + h->e_shoff;
			size = h->e_shnum * sizeof(Elf32_Shdr);
			break;
		case 1: /* the symbol table */
			base = p + sh(g, symi)->sh_offset;
			size = sh(g, symi)->sh_size;
			break;
		default: { /* a relocation section */
			int rels[64], nr = 0;
			for (int i = 1; i < h->e_shnum && nr < 64; i++)
				if (sh(g, i)->sh_type == SHT_REL)
					rels[nr++] = i;
			int i = rels[next() % nr];
			base = p + sh(g, i)->sh_offset;
			size = sh(g, i)->sh_size;
			break;
		}
		}
		size_t off = next() % size;
		switch (next() % 3) {
		case 0:
			base[off] ^= (unsigned char)(1u << (next() % 8));
			break;
		case 1:
			base[off] = (unsigned char)next();
			break;
		default: /* a whole word */
			if (off + 4 <= size) {
				uint32_t w = next() % 4 ? next() : 0xffffffffu - next() % 256;
				memcpy(base + off, &w, 4);
			}
			break;
		}
	}
}

static void fuzz(unsigned seed, int count)
{
	char before[4096], after[4096];
	long vm0 = vmalloc_used();
	modules_text(before, sizeof(before));
	printf("l_modules: fuzz seed %u, %d images\n", seed, count);
	rng = seed ? seed : 1;
	int loaded = 0;
	for (int i = 0; i < count; i++) {
		unsigned char* p = copy();
		damage(p);
		long r = load(p, good_len, "");
		if (r == 0) {
			loaded++;
			char text[4096];
			modules_text(text, sizeof(text));
			/* Whatever name it has: every module not there before goes. */
			for (char* l = text; *l;) {
				char* e = strchr(l, '\n');
				if (e)
					*e = 0;
				char name[64];
				if (sscanf(l, "%63s", name) == 1 && !strstr(before, name) && unload(name, O_NONBLOCK | O_TRUNC))
					FAIL("fuzz %d: unloading %s", i, name);
				if (!e)
					break;
				l = e + 1;
			}
		} else if (r != -ENOEXEC && r != -ENOMEM && r != -ENOENT && r != -EINVAL && r != -EEXIST) {
			FAIL("fuzz %d: unexpected %ld", i, r);
		}
		free(p);
	}
	modules_text(after, sizeof(after));
	if (strcmp(before, after))
		FAIL("module list changed by the fuzz:\n%s", after);
	long vm1 = vmalloc_used();
	if (vm0 != vm1)
		FAIL("VmallocUsed %ld kB before, %ld kB after", vm0, vm1);
	printf("l_modules: fuzz done, %d of %d loaded\n", loaded, count);
}

int main(int argc, char** argv)
{
	good = read_file(DIR "kmod_fuzz.ko", &good_len);
	if (!good || !good_len) {
		printf("FAIL l_modules: no kmod_fuzz.ko\n");
		return 1;
	}
	table();
	unprivileged_reader();
	unsigned seed = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 0) : (unsigned)time(NULL);
	fuzz(seed, argc > 2 ? atoi(argv[2]) : 500);
	return fails != 0;
}
