// Whether a filesystem type stands in /proc/filesystems' text, for the
// suites that take a type down and bring it back.
#pragma once
#include <zuvex/fs.h>
#include <zuvex/mm.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

inline bool ktest_fs_type_listed(const char* name)
{
	char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return false;
	int n = filesystem_list_text(page);
	page[n > 0 && n < static_cast<int>(PAGE_SIZE) ? n : 0] = '\0';
	// Each line ends in a tab and the name: "nodev\tproc\n", "\text3\n".
	size_t len = strlen(name);
	bool found = false;
	for (const char* p = strchr(page, '\t'); p && !found; p = strchr(p + 1, '\t'))
		found = strncmp(p + 1, name, len) == 0 && p[1 + len] == '\n';
	kfree(page);
	return found;
}
