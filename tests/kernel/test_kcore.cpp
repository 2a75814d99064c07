// /proc/kcore over the vmalloc range: a vmalloc'ed buffer's bytes read
// through its load segment, while guard pages, holes, I/O remappings and
// areas not mapped yet read as zeros.
#include <asm/mm_init.h>
#include <asm/pgtable.h>
#include <zuvex/elf.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/vmalloc.h>
#include "private_ns.h"

namespace {

char header[16384];
char got[3 * 4096 + 16];

// The file offset of the load segment that starts at vaddr, or 0.
u32 segment_offset(long fd, unsigned long vaddr, unsigned long size)
{
	if (sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(header), sizeof(header), 0) != sizeof(header))
		return 0;
	u32 phoff;
	u16 phnum;
	memcpy(&phoff, header + 28, 4);
	memcpy(&phnum, header + 44, 2);
	for (unsigned i = 1; i < phnum; i++) {
		elf32_phdr ph;
		memcpy(&ph, header + phoff + i * sizeof(ph), sizeof(ph));
		if (ph.p_type == 1 && ph.p_vaddr == vaddr && ph.p_filesz == size)
			return ph.p_offset;
	}
	return 0;
}

bool all_zero(const char* p, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

bool in_some_area(unsigned long a)
{
	bool found = false;
	read_lock(&vmlist_lock);
	for (vm_area* v = vmlist; v && !found; v = v->next) {
		unsigned long s = reinterpret_cast<unsigned long>(v->addr);
		found = a >= s && a < s + v->size;
	}
	read_unlock(&vmlist_lock);
	return found;
}

void test_vmalloc_through_kcore(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/proc"), 0555), 0);
	KT_ASSERT_EQ(t, mt_mount("proc", "/proc", "proc", 0), 0);
	long fd = sys_open(ktest_kbuf("/proc/kcore"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	unsigned long vstart = vmalloc_start(), vsize = vmalloc_end() - vmalloc_start();
	u32 base = segment_offset(fd, vstart, vsize);
	KT_EXPECT(t, base != 0 && base % 4096 == 0);

	// A buffer with known bytes.
	auto* buf = static_cast<unsigned char*>(vmalloc(3 * 4096));
	KT_ASSERT(t, buf);
	for (unsigned i = 0; i < 3 * 4096; i++)
		buf[i] = static_cast<unsigned char>(i * 7 + 3);
	// An I/O remapping of a page with known bytes, and an area with no
	// pages behind it yet.
	page* pg = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, pg);
	memset(page_address(pg), 0x5a, 4096);
	void* io = vmap(&pg, 1, KVA_IOREMAP, PAGE_KERNEL);
	KT_ASSERT(t, io);
	vm_area* bare = vmalloc_reserve_area_std(2 * 4096, KVA_VMALLOC);
	KT_ASSERT(t, bare);
	unsigned long hole = vmalloc_end() - 4096;
	KT_EXPECT(t, !in_some_area(hole));

	auto off = [&](const void* p, unsigned long add = 0) {
		return static_cast<loff_t>(base) + (reinterpret_cast<unsigned long>(p) + add - vstart);
	};
	KT_EXPECT_EQ(t, sys_pread64(fd, ktest_kbuf(got), 3 * 4096, off(buf)), 3 * 4096);
	KT_EXPECT(t, !memcmp(got, buf, 3 * 4096));
	// Unaligned, across a page boundary, in pieces.
	KT_EXPECT_EQ(t, sys_pread64(fd, ktest_kbuf(got), 11, off(buf, 4093)), 11);
	KT_EXPECT(t, !memcmp(got, buf + 4093, 11));
	struct { const char* what; loff_t at; } zeros[] = {
		{ "guard page", off(buf, 3 * 4096) },
		{ "I/O remapping", off(io) },
		{ "area without pages", off(bare->addr) },
		{ "hole", off(reinterpret_cast<void*>(hole)) },
	};
	for (auto& z : zeros) {
		memset(got, 0xff, 4096);
		long n = sys_pread64(fd, ktest_kbuf(got), 4096, z.at);
		if (n != 4096 || !all_zero(got, 4096))
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld bytes, not all zero", z.what, n);
	}
	// A read running from the buffer's last bytes into its guard page.
	KT_EXPECT_EQ(t, sys_pread64(fd, ktest_kbuf(got), 16, off(buf, 3 * 4096 - 8)), 16);
	KT_EXPECT(t, !memcmp(got, buf + 3 * 4096 - 8, 8) && all_zero(got + 8, 8));

	free_vm_area(bare);
	vunmap(io);
	__free_page(pg);
	vfree(buf);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/proc")), 0);
}

} // namespace

KTEST_SUITE(kcore, KTEST_CASE(test_vmalloc_through_kcore));
