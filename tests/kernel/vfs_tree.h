// Test helper: the tree of the current root, walked through the file
// system calls, in the manifest form the build records (one line per path
// in byte order), and its comparison with a manifest.
#pragma once
#include <zuvex/crc32.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/syscalls.h>
#include "ktest_util.h"

// Directory listing through getdents.
struct name_list {
	// The names take 160 * 64 = 10240 bytes, so dump allocates the list on the heap, one for each
	// directory level.
	char names[160][64];
	int n;
	int limit;      // stop after this many (0: no limit)
};

inline int collect(void* buf, const char* name, int len, loff_t, u64, unsigned)
{
	auto* l = static_cast<name_list*>(buf);
	// A nonzero return ends the directory walk; the entry that finds the table full is not stored.
	if ((l->limit && l->n >= l->limit) || l->n >= 160)
		return 1;
	if (len >= 64)
		len = 63;
	memcpy(l->names[l->n], name, len);
	l->names[l->n][len] = '\0';
	l->n++;
	return 0;
}

// The minor's low 8 bits stay at the bottom, the major starts at bit 8 and the rest of the minor
// at bit 20: major 4, minor 300 (0x12c) gives 0x10042c.
inline unsigned encode_dev(u32 kdev)
{
	unsigned major = kdev >> 20, minor = kdev & 0xfffff;
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}

inline u32 file_crc(const char* p, ktest_ctx* t, loff_t size)
{
	long fd = sys_open(ktest_kbuf(p), O_RDONLY, 0);
	if (fd < 0) {
		ktest_fail(t, __FILE__, __LINE__, "open %s: %ld", p, fd);
		return 0;
	}
	static char buf[1000];
	// Starting from all ones and inverting at the end gives the usual CRC-32; an empty file yields
	// 0.
	u32 crc = ~0u;
	loff_t total = 0;
	for (;;) {
		ssize_t n = sys_read(fd, ktest_kbuf(buf), sizeof(buf));
		// End of file and a read error both end the loop, which is why the total is then compared
		// with the expected size.
		if (n <= 0)
			break;
		crc = crc32_le(crc, buf, n);
		total += n;
	}
	KT_EXPECT_EQ(t, total, size);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	return ~crc;
}

// The tree below dir in the manifest's form, appended to out.
inline void dump(ktest_ctx* t, const char* dir, char* out, size_t cap, size_t* len)
{
	// The root comes in as an empty string, so its children are named "/bin" and not "//bin".
	long fd = sys_open(ktest_kbuf(dir[0] ? dir : "/"), O_RDONLY | O_DIRECTORY, 0);
	if (fd < 0) {
		ktest_fail(t, __FILE__, __LINE__, "open %s: %ld", dir, fd);
		return;
	}
	auto* l = kzalloc_obj<name_list>(GFP_KERNEL);
	if (!l)
		return;
	(void)sys_getdents_kernel(fd, collect, l);
	(void)sys_close(fd);
	// Byte order, as the manifest.
	for (int i = 1; i < l->n; i++)
		for (int j = i; j > 0 && strcmp(l->names[j - 1], l->names[j]) > 0; j--) {
			char tmp[64];
			strcpy(tmp, l->names[j]);
			strcpy(l->names[j], l->names[j - 1]);
			strcpy(l->names[j - 1], tmp);
		}
	for (int i = 0; i < l->n; i++) {
		if (!strcmp(l->names[i], ".") || !strcmp(l->names[i], ".."))
			continue;
		char p[256];
		snprintf(p, sizeof(p), "%s/%s", dir, l->names[i]);
		kstat st;
		if (long err = vfs_stat_at(AT_FDCWD, ktest_kbuf(p), &st, AT_SYMLINK_NOFOLLOW)) {
			ktest_fail(t, __FILE__, __LINE__, "lstat %s: %ld", p, err);
			continue;
		}
		// Indexed by the mode's file type bits: 0100644 gives 8, hence 'f'.
		static const char kinds[] = "?pc?d?b?f?l?s???";
		char k = kinds[(st.mode >> 12) & 15];
		if (k == 'l') {
			char target[128];
			// readlink adds no terminator, so one byte is held back for it.
			long n = sys_readlink(ktest_kbuf(p), ktest_kbuf(target), sizeof(target) - 1);
			target[n > 0 ? n : 0] = '\0';
			*len += scnprintf(out + *len, cap - *len, "l %s %u:%u m%ld -> %s\n", p, st.uid, st.gid,
				static_cast<long>(st.mtime.tv_sec), target);
			continue;
		}
		*len += scnprintf(out + *len, cap - *len, "%c %s %04o %u:%u m%ld", k, p, st.mode & 07777,
			st.uid, st.gid, static_cast<long>(st.mtime.tv_sec));
		if (k == 'f')
			*len += scnprintf(out + *len, cap - *len, " n%u s%lld c%08x", st.nlink, st.size,
				file_crc(p, t, st.size));
		else if (k == 'c' || k == 'b')
			*len += scnprintf(out + *len, cap - *len, " %x", encode_dev(st.rdev));
		*len += scnprintf(out + *len, cap - *len, "\n");
		// The directory's own line is complete by now, so its children follow it; symbolic links
		// never get here, which keeps the recursion from looping.
		if (k == 'd')
			dump(t, p, out, cap, len);
	}
	kfree(l);
}

inline void expect_tree(ktest_ctx* t, const char* what, const char* expected)
{
	// The text stops growing at 16383 characters, so a larger tree is compared cut short.
	size_t cap = 16384, len = 0;
	char* got = kzalloc_array<char>(cap, GFP_KERNEL);
	KT_ASSERT(t, got);
	dump(t, "", got, cap, &len);
	ktest_util::expect_same_lines(t, what, got, expected);
	kfree(got);
}

