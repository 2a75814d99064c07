// The generic file paths behind the calls: vectors through one request,
// the synchronous bridge onto the asynchronous slots (retry and queued
// results), and O_DIRECT reads and writes through a recording direct_IO.
#include <zuvex/aio.h>
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/pagemap.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include "mm_user.h"
#include "private_ns.h"
#include "private_root.h"

namespace {

char big[3 * 4096];
char back[3 * 4096];

void fill(char* p, size_t n, unsigned seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = static_cast<char>((i * 7 + seed) & 0xff);
}

// Vectors go through the file's aio slots in one request: segments of
// odd sizes across page boundaries land in order, and read back so.
void test_vectors_across_pages(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int fd = static_cast<int>(sys_open(ktest_kbuf("/v"), O_RDWR | O_CREAT, 0644));
	KT_ASSERT(t, fd >= 0);
	fill(big, sizeof(big), 3);
	iovec w[] = { { ktest_kbuf(big), 1 }, { ktest_kbuf(big + 1), 4094 }, { ktest_kbuf(big + 4095), 0 }, { ktest_kbuf(big + 4095), 4098 }, { ktest_kbuf(big + 8193), 4095 } };
	KT_EXPECT_EQ(t, sys_writev(fd, ktest_kbuf(w), 5), static_cast<ssize_t>(sizeof(big)));
	KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_CUR), static_cast<long>(sizeof(big)));
	memset(back, 0, sizeof(back));
	iovec r[] = { { ktest_kbuf(back), 5000 }, { ktest_kbuf(back + 5000), 0 }, { ktest_kbuf(back + 5000), 7288 } };
	KT_EXPECT_EQ(t, sys_lseek(fd, 0, SEEK_SET), 0);
	KT_EXPECT_EQ(t, sys_readv(fd, ktest_kbuf(r), 3), static_cast<ssize_t>(sizeof(big)));
	KT_EXPECT(t, !memcmp(big, back, sizeof(big)));
	// A vector longer than the file stops at its end.
	iovec r2[] = { { ktest_kbuf(back), 4096 }, { ktest_kbuf(back + 4096), 8192 } };
	KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(back), 0, 0), 0);
	KT_EXPECT_EQ(t, sys_lseek(fd, 8192, SEEK_SET), 8192);
	KT_EXPECT_EQ(t, sys_readv(fd, ktest_kbuf(r2), 2), 4096);
	KT_EXPECT_EQ(t, sys_readv(fd, ktest_kbuf(r2), 0), 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/v")), 0);
}

// A file with only asynchronous slots: the bridge retries a request that
// asks to be kicked and waits for one that was queued.
int retries_left;
bool queue_it;
ssize_t bridge_aio_read(kiocb* k, const iovec* iov, unsigned long nr, loff_t pos)
{
	if (retries_left > 0) {
		retries_left--;
		k->req_flags |= KIOCB_KICKED;     // kicked at once: no sleep
		return -EIOCBRETRY;
	}
	ssize_t r = generic_file_aio_read(k, iov, nr, pos);
	if (queue_it) {
		aio_complete_sync(k, r);          // "completes" before the wait
		return -EIOCBQUEUED;
	}
	return r;
}
const file_ops aio_only_ops = { .llseek = generic_file_llseek, .aio_read = bridge_aio_read };

void test_sync_bridge(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int fd = static_cast<int>(sys_open(ktest_kbuf("/b"), O_RDWR | O_CREAT, 0644));
	KT_ASSERT(t, fd >= 0);
	KT_ASSERT_EQ(t, sys_write(fd, ktest_kbuf("bridged"), 7), 7);
	file* f = fget(fd);
	KT_ASSERT(t, f);
	const file_ops* saved = f->f_op;
	f->f_op = &aio_only_ops;
	struct { int retries; bool queue; } cases[] = { { 0, false }, { 3, false }, { 0, true }, { 2, true } };
	for (auto& c : cases) {
		retries_left = c.retries;
		queue_it = c.queue;
		char buf[16] = {};
		KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(buf), sizeof(buf), 1), 6);
		KT_EXPECT_STREQ(t, buf, "ridged");
		KT_EXPECT_EQ(t, retries_left, 0);
	}
	queue_it = false;
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("x"), 1), -EINVAL);     // no write slot at all
	f->f_op = saved;
	fput(f);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/b")), 0);
}

// O_DIRECT through a direct_IO slot that records its calls and moves at
// most `direct_limit` bytes.
struct direct_call {
	int rw;
	loff_t pos;
	unsigned long segs;
	size_t bytes;
};
direct_call direct_calls[8];
int nr_direct;
size_t direct_limit;
char device[3 * 4096];

ssize_t recording_direct_IO(int rw, kiocb*, const iovec* iov, loff_t pos, unsigned long nr)
{
	size_t total = 0;
	for (unsigned long i = 0; i < nr; i++)
		total += iov[i].iov_len;
	size_t n = total < direct_limit ? total : direct_limit;
	if (nr_direct < 8)
		direct_calls[nr_direct] = { rw, pos, nr, n };
	nr_direct++;
	// One segment is enough for the cases below.
	if (rw)
		memcpy(device + pos, iov[0].iov_base.unchecked(), n);
	else
		memcpy(iov[0].iov_base.unchecked(), device + pos, n);
	return static_cast<ssize_t>(n);
}

void test_direct_io(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int fd = static_cast<int>(sys_open(ktest_kbuf("/d"), O_RDWR | O_CREAT, 0644));
	KT_ASSERT(t, fd >= 0);
	// ramfs cannot do direct access: such opens fail.
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/d"), O_RDONLY | O_DIRECT, 0), -EINVAL);
	KT_ASSERT_EQ(t, sys_write(fd, ktest_kbuf(big), 4096), 4096);     // cached data, then direct access
	file* f = fget(fd);
	KT_ASSERT(t, f);
	mapping* m = f->f_mapping;
	const mapping_ops* saved = m->a_ops;
	static mapping_ops direct_ops;
	direct_ops = *saved;
	direct_ops.direct_IO = recording_direct_IO;
	m->a_ops = &direct_ops;
	f->f_flags |= O_DIRECT;
	fill(device, sizeof(device), 9);
	nr_direct = 0;
	direct_limit = ~size_t(0);

	static char buf[4096];
	KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(buf), 0, 0), 0);
	KT_EXPECT_EQ(t, nr_direct, 0);                       // a zero-length read touches nothing
	KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(buf), 100, 50), 100);
	KT_ASSERT_EQ(t, nr_direct, 1);
	KT_EXPECT_EQ(t, direct_calls[0].rw, 0);
	KT_EXPECT_EQ(t, direct_calls[0].pos, 50);
	KT_EXPECT(t, !memcmp(buf, device + 50, 100));
	// At or past the size the read is buffered (and finds nothing).
	KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(buf), 100, 4096), 0);
	KT_EXPECT_EQ(t, nr_direct, 1);

	// A direct write that moves only part: the rest is written through the
	// page cache, and the size covers both.
	direct_limit = 1000;
	fill(big, sizeof(big), 5);
	KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), ktest_kbuf(big), 3000, 4096), 3000);
	KT_ASSERT_EQ(t, nr_direct, 2);
	KT_EXPECT_EQ(t, direct_calls[1].rw, 1);
	KT_EXPECT_EQ(t, direct_calls[1].pos, 4096);
	KT_EXPECT_EQ(t, direct_calls[1].bytes, 1000u);
	KT_EXPECT(t, !memcmp(device + 4096, big, 1000));
	KT_EXPECT_EQ(t, m->host->i_size, 4096 + 3000);
	// The buffered tail is in the file's pages: read it back without O_DIRECT.
	f->f_flags &= ~O_DIRECT;
	m->a_ops = saved;
	KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(fd), ktest_kbuf(buf), 2000, 5096), 2000);
	KT_EXPECT(t, !memcmp(buf, big + 1000, 2000));
	fput(f);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/d")), 0);
}

// RLIMIT_FSIZE: a write is cut at the limit; one starting at it fails
// with EFBIG and SIGXFSZ.
void test_file_size_limit(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int fd = static_cast<int>(sys_open(ktest_kbuf("/l"), O_RDWR | O_CREAT, 0644));
	KT_ASSERT(t, fd >= 0);
	rlimit* lim = &current->signal->rlim[RLIMIT_FSIZE];
	rlimit saved = *lim;
	lim->rlim_cur = 100;
	fill(big, 150, 1);
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(big), 150), 100);
	KT_EXPECT(t, !sigismember(&current->pending.signal, SIGXFSZ));
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(big), 1), -EFBIG);
	KT_EXPECT(t, sigismember(&current->pending.signal, SIGXFSZ));
	flush_signals(current);
	*lim = saved;
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf(big), 1), 1);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/l")), 0);
}

// Writers and deniers exclude each other (ETXTBSY both ways); a
// nonseekable file refuses seeks and positioned I/O.
void test_writers_deniers_and_seeks(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int rfd = static_cast<int>(sys_open(ktest_kbuf("/x"), O_RDONLY | O_CREAT, 0755));
	KT_ASSERT(t, rfd >= 0);
	file* f = fget(rfd);
	KT_ASSERT(t, f);
	KT_ASSERT_EQ(t, inode_deny_writers(f), 0);
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/x"), O_WRONLY, 0), -ETXTBSY);
	KT_EXPECT_EQ(t, sys_open(ktest_kbuf("/x"), O_RDWR | O_TRUNC, 0), -ETXTBSY);
	inode_allow_writers(f);
	int wfd = static_cast<int>(sys_open(ktest_kbuf("/x"), O_WRONLY, 0));
	KT_EXPECT(t, wfd >= 0);
	KT_EXPECT_EQ(t, inode_deny_writers(f), -ETXTBSY);
	KT_EXPECT_EQ(t, sys_close(wfd), 0);
	KT_EXPECT_EQ(t, unguarded_read(f->f_path.dentry->d_inode->i_writecount), 0);

	KT_EXPECT_EQ(t, nonseekable_open(f->f_path.dentry->d_inode, f), 0);
	char c;
	KT_EXPECT_EQ(t, sys_lseek(rfd, 0, SEEK_SET), -ESPIPE);
	KT_EXPECT_EQ(t, sys_pread64(static_cast<unsigned>(rfd), ktest_kbuf(&c), 1, 0), -ESPIPE);
	KT_EXPECT_EQ(t, sys_read(rfd, ktest_kbuf(&c), 1), 0);
	fput(f);
	KT_EXPECT_EQ(t, sys_close(rfd), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/x")), 0);
}

void test_byte_accounting(ktest_ctx* t)
{
	inode ino = {};
	struct { loff_t add, sub; u64 blocks; unsigned bytes; } steps[] = {
		{ 100, 0, 0, 100 }, { 500, 0, 1, 88 }, { 0, 89, 0, 511 }, { 1, 0, 1, 0 }, { 4096, 512, 8, 0 },
	};
	for (auto& s : steps) {
		if (s.add)
			inode_add_bytes(&ino, s.add);
		if (s.sub)
			inode_sub_bytes(&ino, s.sub);
		KT_EXPECT_EQ(t, ino.i_blocks, s.blocks);
		KT_EXPECT_EQ(t, ino.i_bytes, s.bytes);
		KT_EXPECT_EQ(t, inode_get_bytes(&ino), static_cast<loff_t>(s.blocks * 512 + s.bytes));
	}
	inode_set_bytes(&ino, 1025);
	KT_EXPECT_EQ(t, ino.i_blocks, 2ull);
	KT_EXPECT_EQ(t, ino.i_bytes, 1u);
}

// Every mode with more than the keep-size bit was refused before the
// filesystem saw it; only a mode without that bit is refused here, and
// the rest is the filesystem's to take or refuse.
void fallocate_refused_keep_size_with_more_mode_bits(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int fd = static_cast<int>(sys_open(ktest_kbuf("/k"), O_RDWR | O_CREAT, 0644));
	KT_ASSERT(t, fd >= 0);
	inode* ino = inode_of("/k");
	KT_ASSERT(t, ino);
	static inode_operations with_range;
	static int seen_mode;
	const inode_operations* saved = ino->i_ops;
	with_range = *saved;
	with_range.allocate_range = [](inode*, int mode, loff_t, loff_t) -> long {
		seen_mode = mode;
		return 0;
	};
	ino->i_ops = &with_range;
	static const struct { int mode; long result; int seen; } rows[] = {
		{ 0, 0, 0 }, { 1, 0, 1 }, { 3, 0, 3 }, { 0x11, 0, 0x11 },
		{ 2, -EOPNOTSUPP, -1 }, { 4, -EOPNOTSUPP, -1 }, { 0x10, -EOPNOTSUPP, -1 },
	};
	for (const auto& r : rows) {
		seen_mode = -1;
		long got = sys_fallocate(fd, r.mode, 0, 4096);
		if (got != r.result || seen_mode != r.seen)
			ktest_fail(t, __FILE__, __LINE__, "mode %#x: %ld, filesystem saw %#x", r.mode, got, seen_mode);
	}
	ino->i_ops = saved;
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/k")), 0);
}

void test_fallocate_sync_range_and_one_name(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	int fd = static_cast<int>(sys_open(ktest_kbuf("/s"), O_RDWR | O_CREAT, 0644));
	int rfd = static_cast<int>(sys_open(ktest_kbuf("/s"), O_RDONLY, 0));
	KT_ASSERT(t, fd >= 0 && rfd >= 0);
	struct { int fd, mode; loff_t off, len; long result; } fa[] = {
		{ fd, 0, 0, 0, -EINVAL }, { fd, 0, -1, 10, -EINVAL }, { fd, 2, 0, 10, -EOPNOTSUPP },
		{ rfd, 0, 0, 10, -EBADF }, { -1, 0, 0, 10, -EBADF }, { fd, 1, 0, 4096, -EOPNOTSUPP },
		{ fd, 0, 0x7fffffffffffffffll, 2, -EFBIG },
	};
	for (auto& c : fa)
		KT_EXPECT_EQ(t, sys_fallocate(c.fd, c.mode, c.off, c.len), c.result);
	// A filesystem with the slot gets the request once the checks pass.
	{
		inode* ino = inode_of("/s");
		KT_ASSERT(t, ino);
		static inode_operations with_range;
		static struct { inode* ino; int mode; loff_t off, len; } got;
		const inode_operations* saved = ino->i_ops;
		with_range = *saved;
		with_range.allocate_range = [](inode* i, int mode, loff_t off, loff_t len) -> long {
			got = { i, mode, off, len };
			return 7;
		};
		ino->i_ops = &with_range;
		KT_EXPECT_EQ(t, sys_fallocate(fd, 1, 4096, 8192), 7);
		KT_EXPECT(t, got.ino == ino && got.mode == 1 && got.off == 4096 && got.len == 8192);
		KT_EXPECT_EQ(t, sys_fallocate(fd, 2, 0, 10), -EOPNOTSUPP);
		ino->i_ops = saved;
	}
	struct { int fd; loff_t off, n; unsigned flags; long result; } sr[] = {
		{ fd, 0, 100, 8, -EINVAL }, { fd, -1, 100, 2, -EINVAL }, { fd, 100, -200, 2, -EINVAL },
		{ fd, 1ll << 44, 100, 7, 0 }, { -1, 0, 100, 7, -EBADF }, { fd, 0, 0, 7, 0 }, { fd, 0, 4096, 2, 0 },
	};
	for (auto& c : sr)
		KT_EXPECT_EQ(t, sys_sync_file_range(c.fd, c.off, c.n, c.flags), c.result);
	path p;
	KT_ASSERT_EQ(t, kern_path("/", 0, &p), 0);
	mutex_lock(&p.dentry->d_inode->i_mutex);
	KT_EXPECT_EQ(t, PTR_ERR(lookup_one_len("", p.dentry, 0)), -EACCES);
	KT_EXPECT_EQ(t, PTR_ERR(lookup_one_len("a/b", p.dentry, 3)), -EACCES);
	dentry* d = lookup_one_len("sx", p.dentry, 1);     // "s": the length counts
	KT_EXPECT(t, !IS_ERR(d) && d->d_inode && d->d_name.len == 1);
	if (!IS_ERR(d))
		dput(d);
	dentry* n = lookup_one_len("nothing", p.dentry, 7);
	KT_EXPECT(t, !IS_ERR(n) && !n->d_inode);
	if (!IS_ERR(n))
		dput(n);
	mutex_unlock(&p.dentry->d_inode->i_mutex);
	path_put(&p);
	KT_EXPECT_EQ(t, sys_close(rfd), 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/s")), 0);
}

// A vector read of a plain file and of a tmpfs file alike: empty segments
// skipped, the bytes read before a segment that faults, -EFAULT when the
// first one does, a segment left short at the end of the file ending the
// read.
void vector_reads_stop_at_a_faulting_or_short_segment(ktest_ctx* t)
{
	using namespace ktest_mm_user;
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/t"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("tmpfs"), ktest_kbuf("/t"), ktest_kbuf("tmpfs"), 0, nullptr), 0);
	constexpr size_t FILE_SIZE = 6000;
	fill(big, FILE_SIZE, 9);
	const char* const paths[] = { "/plain", "/t/shm" };
	int fds[2];
	for (int i = 0; i < 2; i++) {
		fds[i] = static_cast<int>(sys_open(ktest_kbuf(paths[i]), O_RDWR | O_CREAT, 0644));
		KT_ASSERT(t, fds[i] >= 0);
		KT_ASSERT_EQ(t, sys_write(static_cast<unsigned>(fds[i]), ktest_kbuf(big), FILE_SIZE), static_cast<ssize_t>(FILE_SIZE));
	}
	constexpr unsigned long BAD = ~0ul;   // a segment in the hole after the buffer
	struct seg {
		unsigned long off;
		size_t len;
	};
	struct {
		const char* what;
		loff_t pos;
		seg segs[3];
		unsigned n;
		long want;
	} const cases[] = {
		{ "empty segment skipped", 0, { { 0, 100 }, { 100, 0 }, { 100, 200 } }, 3, 300 },
		{ "fault after bytes", 0, { { 0, 4096 }, { BAD, 16 } }, 2, 4096 },
		{ "fault first", 0, { { BAD, 16 }, { 0, 16 } }, 2, -EFAULT },
		{ "short at the end", 5000, { { 0, 2000 }, { 2000, 100 } }, 2, 1000 },
	};
	{
		user_space us;
		KT_ASSERT(t, us.ok());
		constexpr unsigned long VEC = 0x30000000, BUF = VEC + PAGE_SIZE;
		KT_ASSERT_EQ(t, map(VEC, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE | MAP_FIXED), VEC);
		for (int i = 0; i < 2; i++) {
			for (const auto& c : cases) {
				iovec v[3];
				for (unsigned k = 0; k < c.n; k++) {
					unsigned long a = c.segs[k].off == BAD ? BUF + 4 * PAGE_SIZE : BUF + c.segs[k].off;
					v[k] = { user_ptr<void>::from_addr(a), c.segs[k].len };
				}
				KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(VEC), v, sizeof(v)), 0ul);
				KT_ASSERT_EQ(t, sys_lseek(fds[i], c.pos, SEEK_SET), c.pos);
				long r = sys_readv(static_cast<unsigned>(fds[i]), user_ptr<const iovec>::from_addr(VEC), c.n);
				if (r != c.want) {
					ktest_fail(t, __FILE__, __LINE__, "%s, %s: %ld, wanted %ld", paths[i], c.what, r, c.want);
					continue;
				}
				if (r <= 0)
					continue;
				memset(back, 0, sizeof(back));
				KT_EXPECT_EQ(t, copy_from_user(back, reinterpret_cast<void*>(BUF), static_cast<unsigned long>(r)), 0ul);
				KT_EXPECT(t, !memcmp(back, big + c.pos, static_cast<size_t>(r)));
				KT_EXPECT_EQ(t, sys_lseek(fds[i], 0, SEEK_CUR), c.pos + r);
			}
		}
	}
	for (int i = 0; i < 2; i++)
		KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fds[i])), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/t/shm")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/plain")), 0);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/t")), 0);
}

} // namespace

KTEST_SUITE(file_io,
	KTEST_CASE(test_vectors_across_pages),
	KTEST_CASE(test_sync_bridge),
	KTEST_CASE(test_direct_io),
	KTEST_CASE(test_file_size_limit),
	KTEST_CASE(test_writers_deniers_and_seeks),
	KTEST_CASE(test_byte_accounting),
	KTEST_CASE(test_fallocate_sync_range_and_one_name),
	KTEST_CASE(fallocate_refused_keep_size_with_more_mode_bits),
	KTEST_CASE(vector_reads_stop_at_a_faulting_or_short_segment));
