/* The flags line of /proc/cpuinfo against what the processor model offers:
 * every named bit of CPUID leaf 1 (EDX, ECX) and leaf 0x80000001 (EDX,
 * ECX) is shown exactly when the processor reports it, except where the
 * vendor set-up changes it on purpose (sep on early Pentium Pros, the
 * serial number switched off, bit 31 of leaf 1 EDX on non-Intel parts,
 * the K5's apic, machine checks before the Athlon, the Athlon's SSE turned
 * back on).  Booted on each QEMU processor model that runs i686 code. */
#include <cpuid.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

static int failures;

struct name { int word, bit; const char* name; };
static const struct name names[] = {
	{ 0, 0, "fpu" }, { 0, 1, "vme" }, { 0, 2, "de" }, { 0, 3, "pse" }, { 0, 4, "tsc" }, { 0, 5, "msr" },
	{ 0, 6, "pae" }, { 0, 7, "mce" }, { 0, 8, "cx8" }, { 0, 9, "apic" }, { 0, 11, "sep" }, { 0, 12, "mtrr" },
	{ 0, 13, "pge" }, { 0, 14, "mca" }, { 0, 15, "cmov" }, { 0, 16, "pat" }, { 0, 17, "pse36" }, { 0, 18, "pn" },
	{ 0, 19, "clflush" }, { 0, 21, "dts" }, { 0, 22, "acpi" }, { 0, 23, "mmx" }, { 0, 24, "fxsr" },
	{ 0, 25, "sse" }, { 0, 26, "sse2" }, { 0, 27, "ss" }, { 0, 28, "ht" }, { 0, 29, "tm" }, { 0, 30, "ia64" },
	{ 0, 31, "pbe" },
	{ 1, 11, "syscall" }, { 1, 19, "mp" }, { 1, 20, "nx" }, { 1, 22, "mmxext" }, { 1, 25, "fxsr_opt" },
	{ 1, 26, "pdpe1gb" }, { 1, 27, "rdtscp" }, { 1, 29, "lm" }, { 1, 30, "3dnowext" }, { 1, 31, "3dnow" },
	{ 4, 0, "pni" }, { 4, 1, "pclmulqdq" }, { 4, 2, "dtes64" }, { 4, 3, "monitor" }, { 4, 4, "ds_cpl" },
	{ 4, 5, "vmx" }, { 4, 6, "smx" }, { 4, 7, "est" }, { 4, 8, "tm2" }, { 4, 9, "ssse3" }, { 4, 10, "cid" },
	{ 4, 12, "fma" }, { 4, 13, "cx16" }, { 4, 14, "xtpr" }, { 4, 15, "pdcm" }, { 4, 18, "dca" },
	{ 4, 19, "sse4_1" }, { 4, 20, "sse4_2" }, { 4, 21, "x2apic" }, { 4, 25, "aes" }, { 4, 26, "xsave" },
	{ 4, 28, "avx" }, { 4, 31, "hypervisor" },
	{ 6, 0, "lahf_lm" }, { 6, 1, "cmp_legacy" }, { 6, 2, "svm" }, { 6, 3, "extapic" }, { 6, 4, "cr8_legacy" },
	{ 6, 5, "abm" }, { 6, 6, "sse4a" }, { 6, 7, "misalignsse" }, { 6, 8, "3dnowprefetch" }, { 6, 9, "osvw" },
	{ 6, 10, "ibs" }, { 6, 11, "sse5" }, { 6, 12, "skinit" }, { 6, 13, "wdt" },
};

static int shown(const char* flags, const char* name)
{
	size_t n = strlen(name);
	for (const char* p = flags; (p = strstr(p, name)); p += n)
		if (p[-1] == ' ' && (p[n] == ' ' || p[n] == '\n' || !p[n]))
			return 1;
	return 0;
}

int main(void)
{
	unsigned a, b, c, d, words[7] = { 0 };
	char vendor[13];
	__cpuid(0, a, b, c, d);
	unsigned level = a;
	memcpy(vendor, &b, 4);
	memcpy(vendor + 4, &d, 4);
	memcpy(vendor + 8, &c, 4);
	vendor[12] = 0;
	unsigned family = 4, model = 0, stepping = 0;
	if (level >= 1) {
		__cpuid(1, a, b, c, d);
		words[0] = d;
		words[4] = c;
		family = (a >> 8) & 0xf;
		model = (a >> 4) & 0xf;
		stepping = a & 0xf;
		if (family == 0xf)
			family += (a >> 20) & 0xff;
		if (family >= 6)
			model += ((a >> 16) & 0xf) << 4;
	}
	__cpuid(0x80000000, a, b, c, d);
	if ((a & 0xffff0000) == 0x80000000 && a > 0x80000000) {
		__cpuid(0x80000001, a, b, c, d);
		words[1] = d;
		words[6] = c;
	}
	int intel = !strcmp(vendor, "GenuineIntel"), amd = !strcmp(vendor, "AuthenticAMD");
	/* The vendor set-up's deliberate changes. */
	words[0] &= ~(1u << 18);
	if (intel && (family << 8 | model << 4 | stepping) < 0x633)
		words[0] &= ~(1u << 11);
	if (!intel)
		words[0] &= ~(1u << 31);
	if (amd && family == 5 && model == 0)
		words[0] &= ~(1u << 9);
	if (amd && family < 6)
		words[0] &= ~(1u << 7);
	if (amd && family == 6 && model >= 6 && model <= 10)
		words[0] |= 1u << 25;

	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	FILE* f = fopen("/proc/cpuinfo", "r");
	char line[4096], flags[4096] = "";
	while (f && fgets(line, sizeof(line), f))
		if (!strncmp(line, "flags\t\t:", 8))
			snprintf(flags, sizeof(flags), "%s", line + 7);
	if (f)
		fclose(f);
	if (!flags[0]) {
		printf("FAIL: no flags line\n");
		return 1;
	}
	printf("l_cpuinfo_flags: %s family %u model %u stepping %u\n", vendor, family, model, stepping);
	for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); i++) {
		int want = !!(words[names[i].word] & (1u << names[i].bit)), got = shown(flags, names[i].name);
		if (want != got) {
			printf("FAIL: %s is %s, the processor %s it\n", names[i].name, got ? "shown" : "not shown",
				want ? "offers" : "does not offer");
			failures++;
		}
	}
	printf("l_cpuinfo_flags: %d failures\n", failures);
	return failures ? 1 : 0;
}
