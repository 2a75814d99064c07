// Loop transfer registration: the table's refusals, a registered transfer
// (adding the key's first byte) used through the status calls by a loop
// device over a ramfs file, and unregistering it while a device uses it.
// The plain copy's read of the backing file, with bios submitted to the
// device: holes, a file shorter than the read, an error of the backing
// file's read.  The plain copy's write of the backing file: bios of many
// segments at odd offsets, several queued bios joined into one write, a
// bio beyond the segments one write takes, and a backing file that runs
// out of space under a run of bios.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/completion.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/loop.h>
#include <zuvex/mount.h>
#include <zuvex/pagemap.h>
#include <zuvex/preempt.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "private_ns.h"
#include "private_root.h"

namespace {

constexpr int ADD_NUMBER = 5;
constexpr unsigned LOOP_MINOR = 7;
constexpr unsigned BLKFLSBUF_CMD = 0x1261;
int inits, releases;

int transfer_add(loop_dev* lo, int cmd, page* raw, unsigned raw_off, page* lp, unsigned loop_off, int size, u32)
{
	int key_size;
	const u8* key = loop_transfer_key(lo, &key_size);
	u8* r = static_cast<u8*>(kmap_atomic(raw, KM_USER0)) + raw_off;
	u8* l = static_cast<u8*>(kmap_atomic(lp, KM_USER1)) + loop_off;
	for (int i = 0; i < size; i++) {
		if (cmd == READ)
			l[i] = static_cast<u8>(r[i] - key[0]);
		else
			r[i] = static_cast<u8>(l[i] + key[0]);
	}
	kunmap_atomic(l - loop_off, KM_USER1);
	kunmap_atomic(r - raw_off, KM_USER0);
	return 0;
}

int add_init(loop_dev*, const loop_info64* info)
{
	inits++;
	return info->lo_encrypt_key_size ? 0 : -EINVAL;
}

int add_release(loop_dev*)
{
	releases++;
	return 0;
}

loop_transfer add_transfer = { ADD_NUMBER, transfer_add, add_init, add_release, nullptr, nullptr };

void test_registration_refusals(ktest_ctx* t)
{
	loop_transfer numbered[] = { { 20, transfer_add }, { -1, transfer_add }, { LO_CRYPT_XOR, transfer_add } };
	for (auto& x : numbered)
		KT_EXPECT_EQ(t, loop_register_transfer(&x), -EINVAL);
	KT_ASSERT_EQ(t, loop_register_transfer(&add_transfer), 0);
	KT_EXPECT_EQ(t, loop_register_transfer(&add_transfer), -EINVAL);
	const int empty[] = { 0, 20, ADD_NUMBER + 1 };
	for (int n : empty)
		KT_EXPECT_EQ(t, loop_unregister_transfer(n), -EINVAL);
	KT_EXPECT_EQ(t, loop_unregister_transfer(ADD_NUMBER), 0);
	KT_EXPECT_EQ(t, loop_unregister_transfer(ADD_NUMBER), -EINVAL);
}

long read_at(unsigned fd, u8* buf, size_t n)
{
	if (sys_lseek(fd, 0, 0) != 0)
		return -EIO;
	return sys_read(fd, ktest_kbuf(reinterpret_cast<char*>(buf)), n);
}

void test_registered_transfer_used_and_unregistered_while_bound(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	inits = releases = 0;
	KT_ASSERT_EQ(t, loop_register_transfer(&add_transfer), 0);
	static u8 plain[4096], buf[4096];
	memset(buf, 0, sizeof(buf));
	long f = sys_open(ktest_kbuf("/backing"), O_CREAT | O_RDWR, 0600);
	KT_ASSERT(t, f >= 0);
	for (int i = 0; i < 16; i++)
		KT_ASSERT_EQ(t, sys_write(static_cast<unsigned>(f), ktest_kbuf(reinterpret_cast<char*>(buf)), sizeof(buf)), 4096);
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/loop"), S_IFBLK | 0600, (7u << 8) | LOOP_MINOR), 0);
	long d = sys_open(ktest_kbuf("/loop"), O_RDWR, 0);
	KT_ASSERT(t, d >= 0);
	unsigned fd = static_cast<unsigned>(d), ff = static_cast<unsigned>(f);
	KT_ASSERT_EQ(t, sys_ioctl(fd, LOOP_SET_FD, ff), 0);
	static loop_info64 li;
	memset(&li, 0, sizeof(li));
	li.lo_encrypt_type = ADD_NUMBER;
	li.lo_encrypt_key_size = 1;
	li.lo_encrypt_key[0] = 3;
	KT_ASSERT_EQ(t, sys_ioctl(fd, LOOP_SET_STATUS64, reinterpret_cast<unsigned long>(&li)), 0);
	KT_EXPECT_EQ(t, inits, 1);
	for (unsigned i = 0; i < sizeof(plain); i++)
		plain[i] = static_cast<u8>(i * 13 + 5);
	KT_ASSERT_EQ(t, sys_write(fd, ktest_kbuf(reinterpret_cast<char*>(plain)), sizeof(plain)), 4096);
	KT_ASSERT_EQ(t, sys_fsync(fd), 0);
	// The backing file holds the data plus 3.
	KT_ASSERT_EQ(t, read_at(ff, buf, sizeof(buf)), 4096);
	unsigned bad = 0;
	for (unsigned i = 0; i < sizeof(buf); i++)
		bad += buf[i] != static_cast<u8>(plain[i] + 3);
	KT_EXPECT_EQ(t, bad, 0u);
	KT_ASSERT_EQ(t, sys_ioctl(fd, BLKFLSBUF_CMD, 0), 0);
	KT_ASSERT_EQ(t, read_at(fd, buf, sizeof(buf)), 4096);
	KT_EXPECT_EQ(t, memcmp(buf, plain, sizeof(buf)), 0);
	memset(&li, 0, sizeof(li));
	KT_ASSERT_EQ(t, sys_ioctl(fd, LOOP_GET_STATUS64, reinterpret_cast<unsigned long>(&li)), 0);
	KT_EXPECT_EQ(t, li.lo_encrypt_type, static_cast<u32>(ADD_NUMBER));
	// Unregistered under the bound device: it lets the transfer go, and its
	// reads fail instead of handing out the stored bytes as data.
	KT_EXPECT_EQ(t, loop_unregister_transfer(ADD_NUMBER), 0);
	KT_EXPECT_EQ(t, releases, 1);
	KT_ASSERT_EQ(t, sys_ioctl(fd, BLKFLSBUF_CMD, 0), 0);
	KT_EXPECT_EQ(t, read_at(fd, buf, sizeof(buf)), -EIO);
	memset(&li, 0, sizeof(li));
	KT_ASSERT_EQ(t, sys_ioctl(fd, LOOP_GET_STATUS64, reinterpret_cast<unsigned long>(&li)), 0);
	KT_EXPECT_EQ(t, li.lo_encrypt_type, 0u);
	li.lo_encrypt_type = ADD_NUMBER;
	li.lo_encrypt_key_size = 1;
	KT_EXPECT_EQ(t, sys_ioctl(fd, LOOP_SET_STATUS64, reinterpret_cast<unsigned long>(&li)), -EINVAL);
	// The plain copy shows the stored bytes.
	memset(&li, 0, sizeof(li));
	KT_ASSERT_EQ(t, sys_ioctl(fd, LOOP_SET_STATUS64, reinterpret_cast<unsigned long>(&li)), 0);
	KT_ASSERT_EQ(t, sys_ioctl(fd, BLKFLSBUF_CMD, 0), 0);
	KT_ASSERT_EQ(t, read_at(fd, buf, sizeof(buf)), 4096);
	KT_EXPECT_EQ(t, buf[100], static_cast<u8>(plain[100] + 3));
	KT_EXPECT_EQ(t, inits, 1);
	KT_EXPECT_EQ(t, sys_ioctl(fd, LOOP_CLR_FD, 0), 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_close(ff), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/loop")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/backing")), 0);
}

// A bio read of the device, waited for.
struct bio_wait {
	completion done;
	int error = 1;
};

void bio_wait_done(bio* b, int error)
{
	auto* w = static_cast<bio_wait*>(b->done_private);
	w->error = error;
	bio_put(b);
	complete(&w->done);
}

constexpr unsigned READ_PAGES = 16;
constexpr u8 STALE = 0xA5;

// Reads nr pages of the device from sector 0 into pages that held STALE
// bytes before; the bio's error.
int read_device_bio(bdev* bd, page** pages, unsigned nr)
{
	bio* b = bio_alloc(GFP_KERNEL, static_cast<int>(nr));
	if (!b)
		return -ENOMEM;
	b->target_bdev = bd;
	b->start_sector = 0;
	for (unsigned i = 0; i < nr; i++) {
		memset(kmap(pages[i]), STALE, PAGE_SIZE);
		kunmap(pages[i]);
		if (bio_add_page(b, pages[i], PAGE_SIZE, 0) != static_cast<int>(PAGE_SIZE)) {
			bio_put(b);
			return -E2BIG;
		}
	}
	bio_wait w;
	init_completion(&w.done);
	b->on_done = bio_wait_done;
	b->done_private = &w;
	submit_bio(READ, b);
	wait_for_completion(&w.done);
	return w.error;
}

// The expected byte at offset off of a backing file written with
// byte_of(off) over the given ranges and nothing (a hole) elsewhere, cut
// to size.
struct written_range {
	unsigned from, len;
};
u8 byte_of(unsigned off) { return static_cast<u8>(off * 7 + 3); }

// The pages a test reads the device into, freed at its end.
struct read_pages {
	page* pages[READ_PAGES] = {};
	read_pages()
	{
		for (page*& p : pages)
			p = alloc_page(GFP_KERNEL);
	}
	bool ok() const { return pages[READ_PAGES - 1]; }
	~read_pages()
	{
		for (page* p : pages)
			if (p)
				__free_page(p);
	}
};

// The offset of the first byte of pages[0..nr) that is not want(offset),
// else ~0u.
template <typename Want>
unsigned first_wrong_byte(page* const* pages, unsigned nr, Want want)
{
	for (unsigned off = 0; off < nr * PAGE_SIZE; off++) {
		const u8* a = static_cast<const u8*>(kmap(pages[off / PAGE_SIZE]));
		const bool wrong = a[off % PAGE_SIZE] != want(off);
		kunmap(pages[off / PAGE_SIZE]);
		if (wrong)
			return off;
	}
	return ~0u;
}

// A loop device bound to a backing file, unbound at the end.
struct bound_loop {
	ktest_ctx* t;
	const char* node;
	long dev = -1;
	file* f = nullptr;
	bound_loop(ktest_ctx* tc, const char* name, unsigned minor, unsigned backing_fd, int mode = O_RDONLY)
		: t(tc), node(name)
	{
		if (sys_mknod(ktest_kbuf(name), S_IFBLK | 0600, (7u << 8) | minor))
			return;
		dev = sys_open(ktest_kbuf(name), mode, 0);
		if (dev < 0)
			return;
		if (sys_ioctl(static_cast<unsigned>(dev), LOOP_SET_FD, backing_fd)) {
			(void)sys_close(static_cast<unsigned>(dev));
			dev = -1;
			return;
		}
		f = fget(static_cast<unsigned>(dev));
	}
	bool ok() const { return f; }
	bdev* bd() const { return I_BDEV(f->f_mapping->host); }
	~bound_loop()
	{
		if (f)
			fput(f);
		if (dev >= 0) {
			KT_EXPECT_EQ(t, sys_ioctl(static_cast<unsigned>(dev), LOOP_CLR_FD, 0), 0);
			(void)sys_close(static_cast<unsigned>(dev));
		}
		(void)sys_unlink(ktest_kbuf(node));
	}
};

// Every byte of a bio read straight from the backing file: the file's
// data, zeroes over its holes and past its end (a file that shrank under
// the bound device), never the bytes the bio's pages held before.  On
// ramfs and on tmpfs (the benchmark's backing), whose reads differ.
void test_plain_read_fills_holes_and_the_end_past_a_short_file(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/t"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("tmpfs"), ktest_kbuf("/t"), ktest_kbuf("tmpfs"), 0, nullptr), 0);
	const written_range written[] = { { 8192, 4096 }, { 20000, 100 }, { 40960, 4096 + 10 }, { 61000, 536 } };
	struct backing_case {
		const char* path;
		unsigned size_after;   // the file cut to this after binding (0: kept at 64 KiB)
	};
	const backing_case cases[] = {
		{ "/backing", 0 }, { "/t/backing", 0 }, { "/backing", 20050 }, { "/t/backing", 20050 },
		{ "/t/backing", 4096 }, { "/t/backing", 1 },
	};
	read_pages rp;
	page** const pages = rp.pages;
	static u8 buf[8192];
	for (const backing_case& c : cases) {
		long fd = sys_open(ktest_kbuf(c.path), O_CREAT | O_RDWR | O_TRUNC, 0600);
		KT_ASSERT(t, fd >= 0);
		const unsigned ff = static_cast<unsigned>(fd);
		KT_ASSERT_EQ(t, sys_ftruncate(ff, READ_PAGES * PAGE_SIZE), 0);
		for (const written_range& w : written) {
			for (unsigned i = 0; i < w.len; i++)
				buf[i] = byte_of(w.from + i);
			KT_ASSERT_EQ(t, sys_lseek(ff, w.from, 0), static_cast<long>(w.from));
			KT_ASSERT_EQ(t, sys_write(ff, ktest_kbuf(reinterpret_cast<char*>(buf)), w.len), static_cast<long>(w.len));
		}
		{
			bound_loop lo(t, "/loop", LOOP_MINOR, ff);
			KT_ASSERT(t, lo.ok());
			const unsigned size = c.size_after ? c.size_after : READ_PAGES * PAGE_SIZE;
			if (c.size_after)
				KT_ASSERT_EQ(t, sys_ftruncate(ff, c.size_after), 0);
			KT_ASSERT(t, rp.ok());
			KT_EXPECT_EQ(t, read_device_bio(lo.bd(), pages, READ_PAGES), 0);
			KT_EXPECT_EQ(t, first_wrong_byte(pages, READ_PAGES, [&](unsigned off) {
				u8 want = 0;
				for (const written_range& w : written)
					if (off >= w.from && off - w.from < w.len && off < size)
						want = byte_of(off);
				return want;
			}), ~0u);
		}
		KT_EXPECT_EQ(t, sys_close(ff), 0);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(c.path)), 0);
	}
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/t")), 0);
}

// A device bound at an offset that is not a page's: each page of a bio
// is the backing file's bytes from two of its pages, taken from its page
// cache where it holds them and zeroes over the one page left a hole:
// every byte is the file's.  On ramfs and on tmpfs.
void test_plain_read_at_an_offset_takes_each_page_from_two(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/t"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("tmpfs"), ktest_kbuf("/t"), ktest_kbuf("tmpfs"), 0, nullptr), 0);
	constexpr unsigned OFFSET = 1000, PAGES = READ_PAGES - 1, HOLE = 5;
	const char* const paths[] = { "/backing", "/t/backing" };
	read_pages rp;
	KT_ASSERT(t, rp.ok());
	page** const pages = rp.pages;
	static u8 buf[PAGE_SIZE];
	for (const char* path : paths) {
		long fd = sys_open(ktest_kbuf(path), O_CREAT | O_RDWR | O_TRUNC, 0600);
		KT_ASSERT(t, fd >= 0);
		const unsigned ff = static_cast<unsigned>(fd);
		KT_ASSERT_EQ(t, sys_ftruncate(ff, READ_PAGES * PAGE_SIZE), 0);
		for (unsigned pg = 0; pg < READ_PAGES; pg++) {
			if (pg == HOLE)
				continue;
			for (unsigned i = 0; i < PAGE_SIZE; i++)
				buf[i] = byte_of(pg * PAGE_SIZE + i);
			KT_ASSERT_EQ(t, sys_lseek(ff, pg * PAGE_SIZE, 0), static_cast<long>(pg * PAGE_SIZE));
			KT_ASSERT_EQ(t, sys_write(ff, ktest_kbuf(reinterpret_cast<char*>(buf)), PAGE_SIZE), static_cast<long>(PAGE_SIZE));
		}
		{
			bound_loop lo(t, "/loop", LOOP_MINOR, ff);
			KT_ASSERT(t, lo.ok());
			static loop_info64 li;
			memset(&li, 0, sizeof(li));
			li.lo_offset = OFFSET;
			KT_ASSERT_EQ(t, sys_ioctl(static_cast<unsigned>(lo.dev), LOOP_SET_STATUS64, reinterpret_cast<unsigned long>(&li)), 0);
			KT_EXPECT_EQ(t, read_device_bio(lo.bd(), pages, PAGES), 0);
			KT_EXPECT_EQ(t, first_wrong_byte(pages, PAGES, [](unsigned off) {
				const unsigned at = off + OFFSET;
				return at / PAGE_SIZE == HOLE ? u8(0) : byte_of(at);
			}), ~0u);
		}
		KT_EXPECT_EQ(t, sys_close(ff), 0);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(path)), 0);
	}
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/t")), 0);
}

// The queue's limit split each read-ahead window of a bound device into a
// bio of 31 pages and one of 1, two trips through the worker a window: a
// whole window fits one bio.
void read_ahead_window_split_into_two_loop_bios(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long f = sys_open(ktest_kbuf("/backing"), O_CREAT | O_RDWR, 0600);
	KT_ASSERT(t, f >= 0);
	const unsigned ff = static_cast<unsigned>(f);
	KT_ASSERT_EQ(t, sys_ftruncate(ff, 64 * PAGE_SIZE), 0);
	{
		bound_loop lo(t, "/loop", LOOP_MINOR, ff);
		KT_ASSERT(t, lo.ok());
		blk_queue* q = bdev_get_queue(lo.bd());
		KT_ASSERT(t, q);
		const unsigned window = static_cast<unsigned>(q->backing_info.ra_pages);
		KT_EXPECT(t, window >= 2);
		KT_EXPECT(t, static_cast<unsigned>(bio_get_nr_vecs(lo.bd())) >= window);
		KT_EXPECT(t, (static_cast<unsigned>(q->max_sectors) << 9) >= window * PAGE_SIZE);
	}
	KT_EXPECT_EQ(t, sys_close(ff), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/backing")), 0);
}

// A loop device over another whose reads fail (its transfer was
// unregistered under it): the outer device's read of its backing block
// device fails, and the failure reaches the outer bio and its reader
// instead of pages of whatever the bio's pages held.
void test_backing_read_error_fails_the_bio(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, loop_register_transfer(&add_transfer), 0);
	static u8 buf[4096];
	memset(buf, 0x11, sizeof(buf));
	long f = sys_open(ktest_kbuf("/backing"), O_CREAT | O_RDWR, 0600);
	KT_ASSERT(t, f >= 0);
	const unsigned ff = static_cast<unsigned>(f);
	for (unsigned i = 0; i < READ_PAGES; i++)
		KT_ASSERT_EQ(t, sys_write(ff, ktest_kbuf(reinterpret_cast<char*>(buf)), sizeof(buf)), 4096);
	read_pages rp;
	KT_ASSERT(t, rp.ok());
	page** const pages = rp.pages;
	{
		bound_loop inner(t, "/inner", LOOP_MINOR, ff);
		KT_ASSERT(t, inner.ok());
		static loop_info64 li;
		memset(&li, 0, sizeof(li));
		li.lo_encrypt_type = ADD_NUMBER;
		li.lo_encrypt_key_size = 1;
		li.lo_encrypt_key[0] = 1;
		KT_ASSERT_EQ(t, sys_ioctl(static_cast<unsigned>(inner.dev), LOOP_SET_STATUS64, reinterpret_cast<unsigned long>(&li)),
			0);
		long in = sys_open(ktest_kbuf("/inner"), O_RDONLY, 0);
		KT_ASSERT(t, in >= 0);
		{
			bound_loop outer(t, "/outer", LOOP_MINOR - 1, static_cast<unsigned>(in));
			KT_ASSERT(t, outer.ok());
			// Readable while the transfer is there.
			KT_EXPECT_EQ(t, read_device_bio(outer.bd(), pages, READ_PAGES), 0);
			const u8* a = static_cast<const u8*>(kmap(pages[3]));
			KT_EXPECT_EQ(t, a[100], static_cast<u8>(0x11 - 1));
			kunmap(pages[3]);
			KT_EXPECT_EQ(t, loop_unregister_transfer(ADD_NUMBER), 0);
			KT_ASSERT_EQ(t, sys_ioctl(static_cast<unsigned>(in), BLKFLSBUF_CMD, 0), 0);
			KT_EXPECT_EQ(t, read_device_bio(outer.bd(), pages, READ_PAGES), -EIO);
			KT_ASSERT_EQ(t, sys_ioctl(static_cast<unsigned>(outer.dev), BLKFLSBUF_CMD, 0), 0);
			KT_EXPECT_EQ(t, read_at(static_cast<unsigned>(outer.dev), buf, sizeof(buf)), -EIO);
		}
		KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(in)), 0);
	}
	KT_EXPECT_EQ(t, sys_close(ff), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/backing")), 0);
}

// ---- the plain copy's write ----

// One write bio of the test: its sector, its segments (source page, offset
// in it, length).
struct write_segment {
	unsigned src, offset, len;
};
constexpr unsigned SRC_PAGES = 4;
constexpr unsigned MAX_SEGMENTS = 48;
struct write_bio {
	unsigned sector;
	unsigned nr;
	write_segment seg[MAX_SEGMENTS];
};

u8 src_byte(unsigned page, unsigned off) { return static_cast<u8>(page * 37 + off * 7 + 1); }

// Submits every bio of the table with the worker kept off the processor,
// so that they are all queued when it looks (and a run may join them);
// then waits for each and gives its error in errors[].
void submit_writes_together(ktest_ctx* t, bdev* bd, page** src, const write_bio* table, unsigned n, int* errors)
{
	static bio_wait waits[16];
	KT_ASSERT(t, n <= 16);
	bio* bios[16] = {};
	for (unsigned i = 0; i < n; i++) {
		const write_bio& w = table[i];
		bio* b = bio_alloc(GFP_KERNEL, static_cast<int>(w.nr));
		KT_ASSERT(t, b);
		b->target_bdev = bd;
		b->start_sector = w.sector;
		for (unsigned k = 0; k < w.nr; k++)
			KT_ASSERT_EQ(t, bio_add_page(b, src[w.seg[k].src], w.seg[k].len, w.seg[k].offset),
				static_cast<int>(w.seg[k].len));
		init_completion(&waits[i].done);
		waits[i].error = 1;
		b->on_done = bio_wait_done;
		b->done_private = &waits[i];
		bios[i] = b;
	}
	{
		preempt_guard all_queued;
		for (unsigned i = 0; i < n; i++)
			submit_bio(WRITE, bios[i]);
	}
	for (unsigned i = 0; i < n; i++) {
		wait_for_completion(&waits[i].done);
		errors[i] = waits[i].error;
	}
}

// The bytes of the backing file a bio of the table leaves, into image.
void apply_write(u8* image, const write_bio& w)
{
	unsigned at = w.sector * 512;
	for (unsigned k = 0; k < w.nr; k++)
		for (unsigned i = 0; i < w.seg[k].len; i++)
			image[at++] = src_byte(w.seg[k].src, w.seg[k].offset + i);
}

// Sector-sized segments from the four source pages in turn (no two
// neighbours merge), at offsets that move through the page.
void fill_small_segments(write_bio& w, unsigned nr)
{
	w.nr = nr;
	for (unsigned k = 0; k < nr; k++)
		w.seg[k] = { k % SRC_PAGES, ((k * 3) % 8) * 512, 512 };
}

constexpr unsigned WRITE_FILE_PAGES = 32;

// Every byte a run of write bios gives the backing file reaches it, at its
// place, and nothing else changes: segments at odd offsets and lengths, a
// bio of more segments than one write takes, bios queued back to back
// (joined), and more after a gap.  On ramfs and on tmpfs.
void test_plain_write_of_queued_bios_reads_back_byte_for_byte(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/t"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("tmpfs"), ktest_kbuf("/t"), ktest_kbuf("tmpfs"), 0, nullptr), 0);
	page* src[SRC_PAGES] = {};
	for (unsigned j = 0; j < SRC_PAGES; j++) {
		src[j] = alloc_page(GFP_KERNEL | GFP_ZONE_HIGHMEM);
		KT_ASSERT(t, src[j]);
		u8* a = static_cast<u8*>(kmap(src[j]));
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			a[i] = src_byte(j, i);
		kunmap(src[j]);
	}
	static write_bio table[6];
	memset(table, 0, sizeof(table));
	// A: whole page, then pieces at odd offsets: 15 sectors.
	table[0].sector = 0;
	table[0].nr = 3;
	table[0].seg[0] = { 0, 0, 4096 };
	table[0].seg[1] = { 1, 512, 1024 };
	table[0].seg[2] = { 2, 1536, 2560 };
	// B: right behind A, 40 sector-sized segments (more than one write's).
	table[1].sector = 15;
	fill_small_segments(table[1], 40);
	// C: right behind B, one page from a page's middle and the next.
	table[2].sector = 55;
	table[2].nr = 2;
	table[2].seg[0] = { 3, 2048, 2048 };
	table[2].seg[1] = { 2, 0, 2048 };
	// D: after a gap, E and F right behind it.
	table[3].sector = 80;
	fill_small_segments(table[3], 6);
	table[4].sector = 86;
	table[4].nr = 1;
	table[4].seg[0] = { 1, 0, 4096 };
	table[5].sector = 94;
	fill_small_segments(table[5], 30);
	static u8 image[WRITE_FILE_PAGES * PAGE_SIZE], got[WRITE_FILE_PAGES * PAGE_SIZE];
	const char* const paths[] = { "/backing", "/t/backing" };
	for (const char* path : paths) {
		long fd = sys_open(ktest_kbuf(path), O_CREAT | O_RDWR | O_TRUNC, 0600);
		KT_ASSERT(t, fd >= 0);
		const unsigned ff = static_cast<unsigned>(fd);
		// Old data under part of it, holes elsewhere.
		memset(image, 0, sizeof(image));
		memset(image + 4 * PAGE_SIZE, 0x5C, 20 * PAGE_SIZE);
		KT_ASSERT_EQ(t, sys_ftruncate(ff, sizeof(image)), 0);
		KT_ASSERT_EQ(t, sys_lseek(ff, 4 * PAGE_SIZE, 0), static_cast<long>(4 * PAGE_SIZE));
		KT_ASSERT_EQ(t, sys_write(ff, ktest_kbuf(reinterpret_cast<char*>(image + 4 * PAGE_SIZE)), 20 * PAGE_SIZE),
			static_cast<long>(20 * PAGE_SIZE));
		for (const write_bio& w : table)
			apply_write(image, w);
		{
			bound_loop lo(t, "/loop", LOOP_MINOR, ff, O_RDWR);
			KT_ASSERT(t, lo.ok());
			int errors[6];
			submit_writes_together(t, lo.bd(), src, table, 6, errors);
			for (int e : errors)
				KT_EXPECT_EQ(t, e, 0);
		}
		KT_ASSERT_EQ(t, read_at(ff, got, sizeof(got)), static_cast<long>(sizeof(got)));
		unsigned bad = 0, first_bad = ~0u;
		for (unsigned i = 0; i < sizeof(got); i++)
			if (got[i] != image[i]) {
				bad++;
				if (first_bad == ~0u)
					first_bad = i;
			}
		KT_EXPECT_EQ(t, bad, 0u);
		KT_EXPECT_EQ(t, first_bad, ~0u);
		KT_EXPECT_EQ(t, sys_close(ff), 0);
		KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf(path)), 0);
	}
	for (page* p : src)
		__free_page(p);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/t")), 0);
}

// A run of write bios into a sparse backing file on a tmpfs with room for
// FULL_PAGES pages: the write stops short, and every bio not wholly
// written fails (the one it stopped in, and each behind it) with the
// backing file's error; the bios wholly written before complete as
// written, their bytes in the file.
void test_backing_write_out_of_space_fails_the_bios_not_written(ktest_ctx* t)
{
	constexpr unsigned FULL_PAGES = 16, BIO_PAGES = 3, NR_BIOS = 8;
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/t"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mount(ktest_kbuf("tmpfs"), ktest_kbuf("/t"), ktest_kbuf("tmpfs"), 0, ktest_kbuf("nr_blocks=16")),
		0);
	page* src[SRC_PAGES] = {};
	for (unsigned j = 0; j < SRC_PAGES; j++) {
		src[j] = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, src[j]);
		u8* a = static_cast<u8*>(kmap(src[j]));
		for (unsigned i = 0; i < PAGE_SIZE; i++)
			a[i] = src_byte(j, i);
		kunmap(src[j]);
	}
	static write_bio table[NR_BIOS];
	memset(table, 0, sizeof(table));
	for (unsigned i = 0; i < NR_BIOS; i++) {
		table[i].sector = i * BIO_PAGES * 8;
		table[i].nr = BIO_PAGES;
		for (unsigned k = 0; k < BIO_PAGES; k++)
			table[i].seg[k] = { (i + k) % SRC_PAGES, 0, 4096 };
	}
	long fd = sys_open(ktest_kbuf("/t/backing"), O_CREAT | O_RDWR, 0600);
	KT_ASSERT(t, fd >= 0);
	const unsigned ff = static_cast<unsigned>(fd);
	KT_ASSERT_EQ(t, sys_ftruncate(ff, NR_BIOS * BIO_PAGES * PAGE_SIZE), 0);
	int errors[NR_BIOS];
	{
		bound_loop lo(t, "/loop", LOOP_MINOR, ff, O_RDWR);
		KT_ASSERT(t, lo.ok());
		submit_writes_together(t, lo.bd(), src, table, NR_BIOS, errors);
	}
	// Five bios fit whole; the sixth holds the last page there is room for.
	for (unsigned i = 0; i < NR_BIOS; i++) {
		if ((i + 1) * BIO_PAGES <= FULL_PAGES)
			KT_EXPECT_EQ(t, errors[i], 0);
		else
			KT_EXPECT_EQ(t, errors[i], -ENOSPC);
	}
	static u8 image[NR_BIOS * BIO_PAGES * PAGE_SIZE], got[NR_BIOS * BIO_PAGES * PAGE_SIZE];
	memset(image, 0, sizeof(image));
	for (unsigned i = 0; (i + 1) * BIO_PAGES <= FULL_PAGES; i++)
		apply_write(image, table[i]);
	const unsigned whole = FULL_PAGES / BIO_PAGES * BIO_PAGES * PAGE_SIZE;
	KT_EXPECT_EQ(t, read_at(ff, got, whole), static_cast<long>(whole));
	KT_EXPECT_EQ(t, memcmp(got, image, whole), 0);
	KT_EXPECT_EQ(t, sys_close(ff), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/t/backing")), 0);
	for (page* p : src)
		__free_page(p);
	KT_EXPECT_EQ(t, sys_umount(ktest_kbuf("/t")), 0);
}

} // namespace

KTEST_SUITE(loop_transfer, KTEST_CASE(test_registration_refusals),
	KTEST_CASE(test_registered_transfer_used_and_unregistered_while_bound),
	KTEST_CASE(test_plain_read_fills_holes_and_the_end_past_a_short_file),
	KTEST_CASE(test_plain_read_at_an_offset_takes_each_page_from_two),
	KTEST_CASE(read_ahead_window_split_into_two_loop_bios),
	KTEST_CASE(test_backing_read_error_fails_the_bio),
	KTEST_CASE(test_plain_write_of_queued_bios_reads_back_byte_for_byte),
	KTEST_CASE(test_backing_write_out_of_space_fails_the_bios_not_written));
