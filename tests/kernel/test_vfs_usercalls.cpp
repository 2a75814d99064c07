// The file, directory and stat calls made from real ring-3 code with the
// user address limit: kernel pointers, unmapped pointers, names running
// into unmapped memory, huge lengths and bad descriptors give their errors
// and leave no trace, and good calls work.  A user stub runs a table of
// calls (number and five arguments each) through int $0x80 and stores
// each result; an int3 at the end comes back to the test.
#include <asm/desc.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <zuvex/fs.h>
#include <zuvex/gfp.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "ring3_util.h"
#include "private_root.h"

extern "C" char vfs_call_stub_start[], vfs_call_stub_end[];

// esi = the first call record; records of 8 words: number, ebx, ecx, edx,
// esi, edi, result, unused; a number of -1 ends the table.
asm(".text\n"
    ".globl vfs_call_stub_start, vfs_call_stub_end\n"
    "vfs_call_stub_start:\n"
    "	movl %esi, %ebp\n"
    "1:	movl 0(%ebp), %eax\n"
    "	cmpl $-1, %eax\n"
    "	je 9f\n"
    "	movl 4(%ebp), %ebx\n"
    "	movl 8(%ebp), %ecx\n"
    "	movl 12(%ebp), %edx\n"
    "	movl 16(%ebp), %esi\n"
    "	movl 20(%ebp), %edi\n"
    "	pushl %ebp\n"
    "	int $0x80\n"
    "	popl %ebp\n"
    "	movl %eax, 24(%ebp)\n"
    "	addl $32, %ebp\n"
    "	jmp 1b\n"
    "9:	int3\n"
    "vfs_call_stub_end:\n");

namespace {

constexpr unsigned long U = 0x00400000;     // user base: code, calls, two data pages
constexpr unsigned long CALLS = U + 0x1000, DATA = U + 0x2000, DATA2 = U + 0x3000, UNMAPPED = U + 0x4000;
constexpr unsigned long KERNEL_PTR = 0xDD100000;
constexpr int NPAGES = 4;

alignas(4096) u8 vfs_user_pages[NPAGES][4096];
struct call_record {
	u32 nr, a[5];
	s32 result;
	u32 unused;
};
static_assert(sizeof(call_record) == 32);

// Kernel view of a user address.
template <typename T = char>
T* kview(unsigned long uaddr)
{
	return reinterpret_cast<T*>(vfs_user_pages[(uaddr - U) >> 12] + (uaddr & 0xfff));
}

struct expected_call {
	const char* what;
	u32 nr, a[5];
	s32 result;
};

// Runs the calls from ring 3; false when the user pages could not be set up.
bool run_from_ring3(const expected_call* calls, int n)
{
	memset(vfs_user_pages, 0, sizeof(vfs_user_pages[0]) * 2);
	memcpy(vfs_user_pages[0], vfs_call_stub_start, vfs_call_stub_end - vfs_call_stub_start);
	auto* rec = kview<call_record>(CALLS);
	for (int i = 0; i < n; i++) {
		rec[i].nr = calls[i].nr;
		memcpy(rec[i].a, calls[i].a, sizeof(rec[i].a));
		rec[i].result = 0x5a5a5a5a;
	}
	rec[n].nr = ~0u;

	ring3_mapping m;
	if (!ring3_map_pages(&m, U, vfs_user_pages, NPAGES))
		return false;
	bool ran = ring3_run(U, U + 0xff0, CALLS, 0);
	ring3_unmap_pages(&m);
	return ran;
}

void check_results(ktest_ctx* t, const expected_call* calls, int n)
{
	auto* rec = kview<call_record>(CALLS);
	for (int i = 0; i < n; i++)
		if (rec[i].result != calls[i].result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", calls[i].what, rec[i].result, calls[i].result);
}

// System-call numbers.
enum : u32 {
	NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6, NR_unlink = 10, NR_chdir = 12, NR_access = 33,
	NR_rename = 38, NR_mkdir = 39, NR_rmdir = 40, NR_readlink = 85, NR_stat = 106, NR_llseek = 140,
	NR_readv = 145, NR_writev = 146, NR_pread64 = 180, NR_getcwd = 183, NR_stat64 = 195, NR_fstat64 = 197,
	NR_getdents64 = 220, NR_statfs64 = 268, NR_utimensat = 320, NR_symlink = 83, NR_truncate64 = 193,
	NR_lseek = 19, NR_fsync = 118,
};

s32 neg(int e) { return -e; }
constexpr u32 minus(int n) { return static_cast<u32>(-n); }

// Strings and buffers in the data pages.
constexpr unsigned long P_FILE = DATA, P_DIR = DATA + 0x10, P_ROOT = DATA + 0x20, P_FILE2 = DATA + 0x30,
	P_LINK = DATA + 0x40, SRC = DATA + 0x100, STATBUF = DATA + 0x200, CWDBUF = DATA + 0x300,
	IOV = DATA + 0x400, LLRES = DATA + 0x500, RBUF = DATA + 0x600, IOVDATA = DATA + 0x800,
	DENTS = DATA2, UNTERMINATED = DATA2 + 0xff0, TIMES = DATA + 0x780;

void setup_data()
{
	strcpy(kview(P_FILE), "/ufile");
	strcpy(kview(P_DIR), "/udir");
	strcpy(kview(P_ROOT), "/");
	strcpy(kview(P_FILE2), "/ufile2");
	strcpy(kview(P_LINK), "/ulink");
	memcpy(kview(SRC), "0123456789", 10);
	memset(vfs_user_pages[3], 0, 4096);
	memset(kview(UNTERMINATED), 'a', 16);     // runs into the unmapped page
	auto* iov = kview<u32>(IOV);
	iov[0] = IOVDATA;           iov[1] = 4;
	iov[2] = IOVDATA + 4;       iov[3] = 6;
	iov[4] = KERNEL_PTR;        iov[5] = 4;     // a second vector: kernel base
	auto* ts = kview<s32>(TIMES);
	ts[0] = 0; ts[1] = 1000000000;              // an invalid nanosecond count
}

int next_fd()
{
	int fd = get_unused_fd();
	if (fd >= 0)
		put_unused_fd(fd);
	return fd;
}

void test_bad_user_pointers_and_lengths(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	setup_data();
	u32 fd = static_cast<u32>(next_fd());
	const u32 creat = O_CREAT | O_RDWR, huge = 0x7fffffff;
	const expected_call calls[] = {
		{ "open kernel name", NR_open, { KERNEL_PTR, creat, 0644 }, neg(EFAULT) },
		{ "open null name", NR_open, { 0, creat, 0644 }, neg(EFAULT) },
		{ "open name at the limit", NR_open, { USER_DS - 1, creat, 0644 }, neg(EFAULT) },
		{ "open name into unmapped", NR_open, { UNTERMINATED, creat, 0644 }, neg(EFAULT) },
		{ "mkdir name into unmapped", NR_mkdir, { UNTERMINATED, 0755 }, neg(EFAULT) },
		{ "open", NR_open, { P_FILE, creat, 0644 }, static_cast<s32>(fd) },
		{ "write", NR_write, { fd, SRC, 10 }, 10 },
		{ "write from kernel", NR_write, { fd, KERNEL_PTR, 10 }, neg(EFAULT) },
		{ "write past the limit", NR_write, { fd, USER_DS - 4, 8 }, neg(EFAULT) },
		{ "write huge from the last page", NR_write, { fd, DATA2 + 0xf00, huge }, neg(EFAULT) },
		{ "write negative fd", NR_write, { minus(1), SRC, 10 }, neg(EBADF) },
		{ "write huge fd", NR_write, { 1000000, SRC, 10 }, neg(EBADF) },
		{ "lseek", NR_lseek, { fd, 0, SEEK_SET }, 0 },
		{ "read into kernel", NR_read, { fd, KERNEL_PTR, 10 }, neg(EFAULT) },
		{ "read across the limit", NR_read, { fd, USER_DS - 0x10, 0x20 }, neg(EFAULT) },
		{ "read huge", NR_read, { fd, DATA2, huge }, 10 },
		{ "read into unmapped", NR_pread64, { fd, UNMAPPED, 10, 0, 0 }, neg(EFAULT) },
		{ "pread negative position", NR_pread64, { fd, RBUF, 10, 0, 0x80000000 }, neg(EINVAL) },
		{ "pread", NR_pread64, { fd, RBUF, 4, 6, 0 }, 4 },
		{ "readv too many", NR_readv, { fd, IOV, 1025 }, neg(EINVAL) },
		{ "readv kernel vector", NR_readv, { fd, KERNEL_PTR, 2 }, neg(EFAULT) },
		{ "readv kernel segment", NR_readv, { fd, IOV, 3 }, neg(EFAULT) },
		{ "writev", NR_writev, { fd, IOV, 2 }, 10 },
		{ "llseek to a kernel result moved the position", NR_llseek, { fd, 0, 5, KERNEL_PTR, SEEK_SET }, neg(EFAULT) },
		{ "position after the refused llseek", NR_lseek, { fd, 0, SEEK_CUR }, 20 },
		{ "llseek to unmapped result", NR_llseek, { fd, 0, 5, UNMAPPED, SEEK_SET }, neg(EFAULT) },
		{ "position after the faulting result", NR_lseek, { fd, 0, SEEK_CUR }, 5 },
		{ "llseek to kernel result", NR_llseek, { fd, 0, 0, KERNEL_PTR, SEEK_SET }, neg(EFAULT) },
		{ "llseek", NR_llseek, { fd, 0, 3, LLRES, SEEK_SET }, 0 },
		{ "lseek bad origin", NR_lseek, { fd, 0, 3 }, neg(EINVAL) },
		{ "stat64 to kernel", NR_stat64, { P_FILE, KERNEL_PTR }, neg(EFAULT) },
		{ "stat64", NR_stat64, { P_FILE, STATBUF }, 0 },
		{ "fstat64 negative fd", NR_fstat64, { minus(5), STATBUF }, neg(EBADF) },
		{ "statfs64 bad size", NR_statfs64, { P_FILE, 88, STATBUF }, neg(EINVAL) },
		{ "getcwd to kernel", NR_getcwd, { KERNEL_PTR, 100 }, neg(EFAULT) },
		{ "getcwd", NR_getcwd, { CWDBUF, 100 }, 2 },
		{ "rename to kernel name", NR_rename, { P_FILE, KERNEL_PTR }, neg(EFAULT) },
		{ "rename to unmapped name", NR_rename, { P_FILE, UNTERMINATED }, neg(EFAULT) },
		{ "access after the failed renames", NR_access, { P_FILE, 6 }, 0 },
		{ "symlink from kernel text", NR_symlink, { KERNEL_PTR, P_LINK }, neg(EFAULT) },
		{ "access of the link not made", NR_access, { P_LINK, 0 }, neg(ENOENT) },
		{ "symlink", NR_symlink, { P_FILE, P_LINK }, 0 },
		{ "readlink to kernel", NR_readlink, { P_LINK, KERNEL_PTR, 100 }, neg(EFAULT) },
		{ "readlink", NR_readlink, { P_LINK, RBUF + 0x100, 100 }, 6 },
		{ "utimensat bad nanoseconds", NR_utimensat, { static_cast<u32>(AT_FDCWD), P_FILE, TIMES, 0 }, neg(EINVAL) },
		{ "utimensat kernel times", NR_utimensat, { static_cast<u32>(AT_FDCWD), P_FILE, KERNEL_PTR, 0 }, neg(EFAULT) },
		{ "truncate64 negative", NR_truncate64, { P_FILE, 0, 0x80000000 }, neg(EINVAL) },
		{ "fsync", NR_fsync, { fd }, 0 },
		{ "close", NR_close, { fd }, 0 },
		{ "close again", NR_close, { fd }, neg(EBADF) },
		{ "close negative", NR_close, { minus(1) }, neg(EBADF) },
		{ "open root", NR_open, { P_ROOT, O_RDONLY | O_DIRECTORY, 0 }, static_cast<s32>(fd) },
		{ "getdents64 to kernel", NR_getdents64, { fd, KERNEL_PTR, 4096 }, neg(EFAULT) },
		{ "getdents64 past the limit", NR_getdents64, { fd, USER_DS - 8, 4096 }, neg(EFAULT) },
		{ "close root", NR_close, { fd }, 0 },
		{ "unlink link", NR_unlink, { P_LINK }, 0 },
		{ "unlink", NR_unlink, { P_FILE }, 0 },
	};
	constexpr int n = sizeof(calls) / sizeof(calls[0]);
	KT_ASSERT(t, run_from_ring3(calls, n));
	check_results(t, calls, n);
	// What the good calls left in user memory.
	KT_EXPECT(t, !memcmp(kview(DATA2), "0123456789", 10));
	KT_EXPECT(t, !memcmp(kview(RBUF), "6789", 4));
	KT_EXPECT_EQ(t, *kview<s64>(LLRES), 3);
	KT_EXPECT_EQ(t, *kview<s64>(STATBUF + 44), 20);     // stat64 size after the writev
	KT_EXPECT_EQ(t, *kview<u32>(STATBUF + 16), S_IFREG | 0644u);
	KT_EXPECT_STREQ(t, kview(CWDBUF), "/");
	KT_EXPECT(t, !memcmp(kview(RBUF + 0x100), "/ufile", 6));
}

} // namespace

// A user name may take the bytes up to the user limit and no more: its
// length limit is PATH_MAX or the bytes left below the limit, whichever is
// less, on both sides of the point where the two are equal, for names that
// stay in the caller's buffer and names that need the names cache.
void test_user_names_near_the_user_limit(ktest_ctx* t)
{
	alignas(4096) static u8 top[4096];
	constexpr unsigned long TOP = USER_DS - 4096;
	static_assert(PATH_MAX == 4096, "the last user page is one name's length");
	ring3_mapping m;
	KT_ASSERT(t, ring3_map_pages(&m, TOP, top, 1));
	addr_limit_guard g(USER_DS);
	struct {
		const char* what;
		unsigned long start;    // where the name starts
		long len;               // its length; -1: no terminator below the limit
		int err;
	} cases[] = {
		{ "short name on the last page", TOP + 16, 3, 0 },
		{ "a name of PATH_MAX - 1 bytes ending at the limit", TOP, 4095, 0 },
		{ "a name ending at the limit one byte closer", TOP + 1, 4094, 0 },
		{ "an in-buffer name ending at the limit", USER_DS - 40, 39, 0 },
		{ "a names-cache name ending at the limit", USER_DS - 100, 99, 0 },
		{ "PATH_MAX bytes without a terminator", TOP, -1, -ENAMETOOLONG },
		{ "a short run into the limit", USER_DS - 40, -1, -ENAMETOOLONG },
		{ "a long run into the limit", USER_DS - 100, -1, -ENAMETOOLONG },
		{ "the last byte, a terminator", USER_DS - 1, 0, -ENOENT },
		{ "the last byte, no terminator", USER_DS - 1, -1, -ENAMETOOLONG },
		{ "at the limit", USER_DS, 0, -EFAULT },
	};
	for (auto& c : cases) {
		memset(top, 'n', sizeof(top));
		if (c.len >= 0 && c.start < USER_DS)
			top[c.start - TOP + c.len] = 0;
		user_path_name name(user_ptr<const char>(reinterpret_cast<const char*>(c.start)));
		long got = IS_ERR(name.name) ? PTR_ERR(name.name) : static_cast<long>(strlen(name.name));
		long want = c.err ? c.err : c.len;
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", c.what, got, want);
	}
	ring3_unmap_pages(&m);
}

KTEST_SUITE(vfs_usercalls, KTEST_CASE(test_bad_user_pointers_and_lengths),
	KTEST_CASE(test_user_names_near_the_user_limit));
