/* One figure of /proc/meminfo as the file gives it: kB for sizes, a count
 * for the HugePages_ lines; -1 if absent. */
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static __attribute__((unused)) long meminfo_kb(const char* key)
{
	FILE* f = fopen("/proc/meminfo", "r");
	char line[128];
	long v = -1;
	size_t n = strlen(key);
	while (f && fgets(line, sizeof(line), f))
		if (!strncmp(line, key, n) && line[n] == ':')
			v = atol(line + n + 1);
	if (f)
		fclose(f);
	return v;
}
