// The NFS client's reply decoders on crafted replies: MNT handles of
// lengths 0, 24 and 65 and replies cut before the handle, version-3
// handles above 64 bytes, READDIR names of 256 bytes and READDIRPLUS
// handles of 65, a READDIR cut inside its third entry, an empty list
// without end of file, attribute types and device numbers out of range,
// giant link text, and status numbers the table does not hold.  Version 2
// the same way: its READDIR lists, device numbers and FIFOs in attributes,
// time and size fields not being set, READ counts beyond the data, WRITE
// replies and the lock ranges it cannot carry.
#include "../../fs/nfs/internal.h"
#include <zuvex/locks.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>

namespace {

// The words of the reply being built (one at a time: kernel stacks are small).
xdr_word reply_words[1200];

// A reply body after the RPC header, word by word.
struct reply {
	xdr_word* w = reply_words;
	unsigned n = 0;
	rpc_request_slot slot = {};

	reply& put(u32 v)
	{
		w[n++] = htonl(v);
		return *this;
	}
	reply& hyper(u64 v) { return put(static_cast<u32>(v >> 32)).put(static_cast<u32>(v)); }
	reply& opaque(const void* data, u32 len)
	{
		put(len);
		memset(&w[n], 0, xdr_round_up(len));
		memcpy(&w[n], data, len);
		n += xdr_quadlen(len);
		return *this;
	}
	reply& name(const char* s) { return opaque(s, static_cast<u32>(strlen(s))); }
	// A fattr3 of the given type, rdev and file id.
	reply& fattr(u32 type, u32 major, u32 minor, u64 fileid)
	{
		put(type).put(0644).put(1).put(0).put(0).hyper(10).hyper(4096).put(major).put(minor).hyper(7).hyper(fileid);
		for (int i = 0; i < 6; i++)
			put(static_cast<u32>(i));
		return *this;
	}
	// The slot as the transport leaves it: bytes received = what was put.
	rpc_request_slot* received()
	{
		slot.rcv_buf.head = { w, sizeof(reply_words) };
		slot.rcv_buf.buflen = sizeof(reply_words);
		slot.rcv_buf.len = n * 4;
		return &slot;
	}
	int decode(kxdrproc_t dec, void* obj) { return dec(received(), w, obj); }
};

kxdrproc_t mnt3_decoder() { return nfs_mnt_program.version[3]->procs[1].decode; }
kxdrproc_t mnt1_decoder() { return nfs_mnt_program.version[1]->procs[1].decode; }

void test_mnt3_handle_lengths(ktest_ctx* t)
{
	static const u8 bytes[80] = { 1, 2, 3 };
	struct {
		u32 len;
		int want;
	} cases[] = { { 0, -EIO }, { 24, 0 }, { 64, 0 }, { 65, -EIO } };
	for (auto& c : cases) {
		reply r;
		r.put(0).opaque(bytes, c.len).put(2).put(1).put(0);
		nfs_file_handle fh = {};
		nfs_mnt_result res = { &fh, 0 };
		KT_EXPECT_EQ(t, r.decode(mnt3_decoder(), &res), c.want);
		if (c.want == 0)
			KT_EXPECT_EQ(t, fh.size, c.len);
	}
}

void test_mnt_reply_cut_before_the_handle_is_eio(ktest_ctx* t)
{
	// The handle's bytes never arrived: no handle of stale buffer bytes.
	static const u8 bytes[32] = { 9 };
	reply r;
	r.put(0).opaque(bytes, 24);
	r.n -= 3;
	nfs_file_handle fh = {};
	nfs_mnt_result res = { &fh, 0 };
	KT_EXPECT_EQ(t, r.decode(mnt3_decoder(), &res), -EIO);
	KT_EXPECT_EQ(t, fh.size, 0);
	reply v1;
	v1.put(0);
	for (int i = 0; i < 4; i++)
		v1.put(0x41414141);
	KT_EXPECT_EQ(t, v1.decode(mnt1_decoder(), &res), -EIO);
	KT_EXPECT_EQ(t, fh.size, 0);
	reply status;
	status.put(13);
	KT_EXPECT_EQ(t, status.decode(mnt1_decoder(), &res), 0);
	KT_EXPECT_EQ(t, res.status, 13);
	KT_EXPECT_EQ(t, nfs_stat_to_errno(res.status), -EACCES);
}

void test_status_table(ktest_ctx* t)
{
	struct {
		int status, want;
	} cases[] = { { 0, 0 }, { 2, -ENOENT }, { 13, -EACCES }, { 45, -EIO }, { 63, -ENAMETOOLONG },
		{ 70, -ESTALE }, { 10008, -EJUKEBOX }, { 10009, -EIO } };
	for (auto& c : cases)
		KT_EXPECT_EQ(t, nfs_stat_to_errno(c.status), c.want);
}

void test_lookup_handles(ktest_ctx* t)
{
	static const u8 bytes[80] = {};
	struct {
		u32 len;
		int want;
	} cases[] = { { 32, 0 }, { 64, 0 }, { 65, -EIO } };
	for (auto& c : cases) {
		reply r;
		r.put(0).opaque(bytes, c.len).put(1).fattr(1, 0, 0, 42).put(0);
		nfs_file_handle fh = {};
		nfs_attributes a, dir;
		nfs_attr_reset(&a);
		nfs_attr_reset(&dir);
		nfs_diropres res = { &fh, &a, &dir };
		KT_EXPECT_EQ(t, r.decode(nfs3_procedures[NFS3PROC_LOOKUP].decode, &res), c.want);
		if (!c.want)
			KT_EXPECT_EQ(t, a.fileid, 42u);
	}
	// A reply that ends inside the attributes is refused too.
	reply cut;
	cut.put(0).opaque(bytes, 32).put(1).fattr(1, 0, 0, 42);
	cut.n -= 5;
	nfs_file_handle fh = {};
	nfs_attributes a, dir;
	nfs_attr_reset(&a);
	nfs_attr_reset(&dir);
	nfs_diropres res = { &fh, &a, &dir };
	KT_EXPECT_EQ(t, cut.decode(nfs3_procedures[NFS3PROC_LOOKUP].decode, &res), -EIO);
}

void test_fattr_type_and_rdev_limits(ktest_ctx* t)
{
	struct {
		u32 type, major, minor;
		u32 want_type, want_mode_type, want_rdev;
	} cases[] = {
		{ 9, 0, 0, NFBAD, 0, 0 },
		{ 7, 0, 0, NFFIFO, S_IFIFO, 0 },
		{ 4, 5000, 1, NFCHR, S_IFCHR, 0 },
		{ 3, 8, 1u << 20, NFBLK, S_IFBLK, 0 },
		{ 4, 4095, 7, NFCHR, S_IFCHR, 4095u << 20 | 7 },
	};
	for (auto& c : cases) {
		reply r;
		r.put(0).fattr(c.type, c.major, c.minor, 1);
		nfs_attributes a;
		nfs_attr_reset(&a);
		KT_EXPECT_EQ(t, r.decode(nfs3_procedures[NFS3PROC_GETATTR].decode, &a), 0);
		KT_EXPECT_EQ(t, a.type, c.want_type);
		KT_EXPECT_EQ(t, a.mode & S_IFMT, c.want_mode_type);
		KT_EXPECT_EQ(t, a.mode & 07777, 0644u);
		KT_EXPECT_EQ(t, a.rdev, c.want_rdev);
	}
}

// The page a READDIR decodes into, and its walk with the entry decoder.
struct dir_page {
	page* p = alloc_page(GFP_KERNEL);
	u8 verf[8] = {};
	nfs_attributes dir;
	~dir_page()
	{
		if (p)
			__free_page(p);
	}
	int decode(reply& r, int plus)
	{
		memset(page_address(p), 0xcc, PAGE_SIZE);
		nfs_attr_reset(&dir);
		nfs_readdirres res = { &dir, verf, static_cast<u8*>(page_address(p)), PAGE_SIZE, plus };
		return r.decode(nfs3_procedures[plus ? NFS3PROC_READDIRPLUS : NFS3PROC_READDIR].decode, &res);
	}
	// Entries the page walk gives, and how it ended.
	int walk(int plus, int* end)
	{
		auto* q = static_cast<xdr_word*>(page_address(p));
		auto* e = q + PAGE_SIZE / 4;
		nfs_file_handle fh;
		nfs_attributes a;
		nfs_dir_entry entry = {};
		entry.fh = &fh;
		entry.attrs = &a;
		int n = 0;
		for (;;) {
			xdr_word* next = nfs3_decode_dirent(q, e, &entry, plus);
			if (IS_ERR(next)) {
				*end = static_cast<int>(PTR_ERR(next));
				return n;
			}
			q = next;
			n++;
		}
	}
};

reply& dir_head(reply& r)
{
	return r.put(0).put(0).put(0x11111111).put(0x22222222);   // status, no dir attrs, verifier
}

reply& entry(reply& r, u64 fileid, const char* name, u64 cookie)
{
	return r.put(1).hyper(fileid).name(name).hyper(cookie);
}

void test_readdir_entries_and_end(ktest_ctx* t)
{
	dir_page d;
	KT_ASSERT(t, d.p);
	reply r;
	dir_head(r);
	entry(r, 10, "a", 1);
	entry(r, 11, "bb", 2);
	entry(r, 12, "ccc", 3);
	r.put(0).put(1);
	KT_EXPECT_EQ(t, d.decode(r, 0), 3);
	KT_EXPECT_EQ(t, d.verf[0], 0x11);
	int end = 0;
	KT_EXPECT_EQ(t, d.walk(0, &end), 3);
	KT_EXPECT_EQ(t, end, -EBADCOOKIE);
}

void test_readdir_cut_inside_the_third_entry(ktest_ctx* t)
{
	dir_page d;
	KT_ASSERT(t, d.p);
	reply r;
	dir_head(r);
	entry(r, 10, "first", 1);
	entry(r, 11, "second", 2);
	entry(r, 12, "third-entry-name", 3);
	r.n -= 4;   // the reply ends inside the third name
	KT_EXPECT_EQ(t, d.decode(r, 0), 2);
	int end = 0;
	KT_EXPECT_EQ(t, d.walk(0, &end), 2);
	KT_EXPECT_EQ(t, end, -EAGAIN);   // no end of file: the next page asks on
}

void test_readdir_empty_without_eof_ends(ktest_ctx* t)
{
	dir_page d;
	KT_ASSERT(t, d.p);
	reply r;
	dir_head(r).put(0).put(0);
	KT_EXPECT_EQ(t, d.decode(r, 0), 0);
	int end = 0;
	KT_EXPECT_EQ(t, d.walk(0, &end), 0);
	KT_EXPECT_EQ(t, end, -EBADCOOKIE);
}

void test_readdir_giant_name_and_handle(ktest_ctx* t)
{
	dir_page d;
	KT_ASSERT(t, d.p);
	char big[257];
	memset(big, 'n', 256);
	big[256] = 0;
	reply r;
	dir_head(r);
	entry(r, 10, "ok", 1);
	entry(r, 11, big, 2);
	r.put(0).put(1);
	KT_EXPECT_EQ(t, d.decode(r, 0), -EIO);
	// READDIRPLUS: attributes, then a handle of 65 bytes.
	static const u8 fh[80] = {};
	reply p;
	dir_head(p);
	p.put(1).hyper(10).name("x").hyper(1).put(1).fattr(1, 0, 0, 10).put(1).opaque(fh, 65);
	p.put(0).put(1);
	KT_EXPECT_EQ(t, d.decode(p, 1), -EIO);
	reply ok;
	dir_head(ok);
	ok.put(1).hyper(10).name("x").hyper(1).put(1).fattr(1, 0, 0, 10).put(1).opaque(fh, 64);
	ok.put(0).put(1);
	KT_EXPECT_EQ(t, d.decode(ok, 1), 1);
	int end = 0;
	KT_EXPECT_EQ(t, d.walk(1, &end), 1);
	KT_EXPECT_EQ(t, end, -EBADCOOKIE);
}

void test_readlink_giant_text(ktest_ctx* t)
{
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	static char text[4100];
	memset(text, 'l', sizeof(text));
	struct {
		u32 len;
		int want;
	} cases[] = { { 4095, 0 }, { 4096, -ENAMETOOLONG }, { 4097, -ENAMETOOLONG } };
	for (auto& c : cases) {
		reply r;
		r.put(0).put(0).opaque(text, c.len);
		nfs_attributes a;
		nfs_attr_reset(&a);
		nfs_readlinkres res = { &a, static_cast<char*>(page_address(p)), PAGE_SIZE };
		KT_EXPECT_EQ(t, r.decode(nfs3_procedures[NFS3PROC_READLINK].decode, &res), c.want);
		if (!c.want)
			KT_EXPECT_EQ(t, strlen(static_cast<char*>(page_address(p))), c.len);
	}
	// A count larger than the text that arrived.
	reply cheat;
	cheat.put(0).put(0).put(100).put(0x61616161);
	nfs_attributes a;
	nfs_attr_reset(&a);
	nfs_readlinkres res = { &a, static_cast<char*>(page_address(p)), PAGE_SIZE };
	KT_EXPECT_EQ(t, cheat.decode(nfs3_procedures[NFS3PROC_READLINK].decode, &res), -EIO);
	__free_page(p);
}

// A READ reply as the transport leaves it: the fixed words (with
// attributes) in the head, the bytes after them in the page.
struct read_reply {
	reply r;
	page* pg;
	nfs_attributes attrs;
	nfs_readres res;

	explicit read_reply(page* p) : pg(p)
	{
		nfs_attr_reset(&attrs);
		res = { &attrs, 4096, 0 };
		memset(page_address(pg), 0xee, PAGE_SIZE);
	}
	int decode(u32 asked)
	{
		constexpr u32 fixed = (1 + 22 + 3) * 4;
		res.count = asked;
		u8* body = reinterpret_cast<u8*>(r.w);
		u32 total = r.n * 4;
		rpc_request_slot* slot = r.received();
		static u8 head[fixed];
		u32 in_head = total < fixed ? total : fixed;
		memcpy(head, body, in_head);
		// What the page has no room for goes to the (empty) tail: dropped.
		if (total > fixed)
			memcpy(page_address(pg), body + fixed, total - fixed < asked ? total - fixed : asked);
		slot->rcv_buf.head = { head, fixed };
		static page* pages[1];
		pages[0] = pg;
		slot->rcv_buf.pages = pages;
		slot->rcv_buf.page_base = 0;
		slot->rcv_buf.page_len = asked;
		slot->rcv_buf.tail = { head + fixed, 0 };
		slot->rcv_buf.buflen = fixed + asked;
		slot->rcv_buf.len = total;
		return nfs3_procedures[NFS3PROC_READ].decode(slot, reinterpret_cast<xdr_word*>(head), &res);
	}
	const u8* data() { return static_cast<const u8*>(page_address(pg)); }
};

void test_read_reply_counts(ktest_ctx* t)
{
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	static u8 bytes[4096];
	for (unsigned i = 0; i < sizeof(bytes); i++)
		bytes[i] = static_cast<u8>(i * 7 + 1);
	// Attributes present; 100 bytes and end of file.
	{
		read_reply rr(p);
		rr.r.put(0).put(1).fattr(1, 0, 0, 5).put(100).put(1).opaque(bytes, 100);
		KT_EXPECT_EQ(t, rr.decode(4096), 100);
		KT_EXPECT_EQ(t, rr.res.count, 100u);
		KT_EXPECT_EQ(t, rr.res.eof, 1);
		KT_EXPECT_EQ(t, memcmp(rr.data(), bytes, 100), 0);
	}
	// No attributes: the data arrives partly in the head and is moved
	// into the page.
	{
		read_reply rr(p);
		rr.r.put(0).put(0).put(2048).put(0).opaque(bytes, 2048);
		KT_EXPECT_EQ(t, rr.decode(4096), 2048);
		KT_EXPECT_EQ(t, rr.res.eof, 0);
		KT_EXPECT_EQ(t, memcmp(rr.data(), bytes, 2048), 0);
	}
	// The data's length differs from the count.
	{
		read_reply rr(p);
		rr.r.put(0).put(0).put(200).put(0).opaque(bytes, 100);
		KT_EXPECT_EQ(t, rr.decode(4096), -EIO);
	}
	// A count larger than the data that arrived is cut to the data and
	// loses its end of file.
	{
		read_reply rr(p);
		rr.r.put(0).put(0).put(1000).put(1).put(1000);
		for (unsigned i = 0; i < 100; i++)
			rr.r.put(0x61626364);
		KT_EXPECT_EQ(t, rr.decode(4096), 400);
		KT_EXPECT_EQ(t, rr.res.count, 400u);
		KT_EXPECT_EQ(t, rr.res.eof, 0);
	}
	// More than was asked for fills only the asked bytes.
	{
		read_reply rr(p);
		rr.r.put(0).put(0).put(3000).put(1).opaque(bytes, 3000);
		KT_EXPECT_EQ(t, rr.decode(1000), 1000);
		KT_EXPECT_EQ(t, rr.res.eof, 0);
		KT_EXPECT_EQ(t, rr.data()[1000], 0xee);
	}
	// Cut before the count; an error status with attributes.
	{
		read_reply rr(p);
		rr.r.put(0).put(0).put(10);
		KT_EXPECT_EQ(t, rr.decode(4096), -EIO);
		read_reply st(p);
		st.r.put(70).put(0);
		KT_EXPECT_EQ(t, st.decode(4096), -ESTALE);
	}
	__free_page(p);
}

void test_write_and_commit_replies(ktest_ctx* t)
{
	nfs_attributes a;
	nfs_write_verifier verf = {};
	nfs_writeres res = { &a, &verf, 0 };
	// wcc (none before, none after), count, committed, verifier.
	{
		reply r;
		nfs_attr_reset(&a);
		r.put(0).put(0).put(0).put(512).put(1).put(0x11223344).put(0x55667788);
		KT_EXPECT_EQ(t, r.decode(nfs3_procedures[NFS3PROC_WRITE].decode, &res), 512);
		KT_EXPECT_EQ(t, res.count, 512u);
		KT_EXPECT_EQ(t, verf.committed, 1u);
		static const u8 want[8] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
		KT_EXPECT_EQ(t, memcmp(verf.verifier, want, 8), 0);
	}
	// A reply cut inside the verifier.
	{
		reply r;
		nfs_attr_reset(&a);
		r.put(0).put(0).put(0).put(512).put(0).put(1);
		KT_EXPECT_EQ(t, r.decode(nfs3_procedures[NFS3PROC_WRITE].decode, &res), -EIO);
	}
	// No space: the status, after the wcc data.
	{
		reply r;
		nfs_attr_reset(&a);
		r.put(28).put(0).put(0);
		KT_EXPECT_EQ(t, r.decode(nfs3_procedures[NFS3PROC_WRITE].decode, &res), -ENOSPC);
	}
	// COMMIT: wcc and the verifier; cut before it.
	{
		reply r;
		nfs_attr_reset(&a);
		r.put(0).put(0).put(0).put(0x0a0b0c0d).put(0x01020304);
		KT_EXPECT_EQ(t, r.decode(nfs3_procedures[NFS3PROC_COMMIT].decode, &res), 0);
		KT_EXPECT_EQ(t, verf.verifier[0], 0x0a);
		KT_EXPECT_EQ(t, verf.verifier[7], 0x04);
		reply cut;
		nfs_attr_reset(&a);
		cut.put(0).put(0).put(0).put(1);
		KT_EXPECT_EQ(t, cut.decode(nfs3_procedures[NFS3PROC_COMMIT].decode, &res), -EIO);
	}
}

// Version 2 -----------------------------------------------------------------------------

// A version-2 fattr: type, mode, nlink, uid, gid, size, blocksize, rdev,
// blocks, fsid, fileid and three times of (seconds, microseconds).
reply& fattr2(reply& r, u32 type, u32 mode, u32 rdev, u32 fileid)
{
	r.put(type).put(mode).put(1).put(0).put(0).put(10).put(4096).put(rdev).put(2).put(7).put(fileid);
	for (int i = 0; i < 3; i++)
		r.put(1000 + static_cast<u32>(i)).put(250);
	return r;
}

void test_v2_fattr_fifo_and_device_numbers(ktest_ctx* t)
{
	struct {
		u32 type, mode, rdev;
		u32 want_type, want_mode_type, want_rdev;
	} cases[] = {
		// A character device of the "unset" number is how version 2 says FIFO.
		{ NFCHR, S_IFCHR | 0644, 0xffffffffu, NFFIFO, S_IFIFO, 0 },
		// major in bits 8-19, minor in bits 0-7 and 20-31.
		{ NFCHR, S_IFCHR | 0644, 0x12300504u, NFCHR, S_IFCHR, 5u << 20 | 0x12304 },
		{ NFBLK, S_IFBLK | 0644, 0x0301, NFBLK, S_IFBLK, 3u << 20 | 1 },
		{ 12, S_IFREG | 0644, 0, NFBAD, S_IFREG, 0 },
	};
	for (auto& c : cases) {
		reply r;
		fattr2(r.put(0), c.type, c.mode, c.rdev, 9);
		nfs_attributes a;
		nfs_attr_reset(&a);
		KT_EXPECT_EQ(t, r.decode(nfs2_procedures[NFS2PROC_GETATTR].decode, &a), 0);
		KT_EXPECT_EQ(t, a.type, c.want_type);
		KT_EXPECT_EQ(t, a.mode & S_IFMT, c.want_mode_type);
		KT_EXPECT_EQ(t, a.mode & 07777, 0644u);
		KT_EXPECT_EQ(t, a.rdev, c.want_rdev);
		KT_EXPECT_EQ(t, a.fileid, 9ull);
		KT_EXPECT_EQ(t, a.mtime.tv_nsec, 250000l);
		KT_EXPECT(t, (a.present & (NFS_ATTR_FATTR | NFS_ATTR_FATTR_V3)) == NFS_ATTR_FATTR);
	}
	// Attributes cut short, and a status outside the table.
	reply cut;
	fattr2(cut.put(0), NFREG, S_IFREG | 0644, 0, 9).n -= 3;
	nfs_attributes a;
	nfs_attr_reset(&a);
	KT_EXPECT_EQ(t, cut.decode(nfs2_procedures[NFS2PROC_GETATTR].decode, &a), -EIO);
	reply odd;
	odd.put(45);
	KT_EXPECT_EQ(t, odd.decode(nfs2_procedures[NFS2PROC_GETATTR].decode, &a), -EIO);
}

void test_v2_lookup_handle_is_32_bytes(ktest_ctx* t)
{
	static const u8 bytes[32] = { 0xaa, 0xbb };
	reply r;
	r.put(0);
	for (unsigned i = 0; i < 8; i++)
		r.put(ntohl(reinterpret_cast<const xdr_word*>(bytes)[i]));
	fattr2(r, NFDIR, S_IFDIR | 0755, 0, 5);
	nfs_file_handle fh;
	nfs_attributes a;
	nfs_attr_reset(&a);
	nfs_diropres res = { &fh, &a, nullptr };
	KT_EXPECT_EQ(t, r.decode(nfs2_procedures[NFS2PROC_LOOKUP].decode, &res), 0);
	KT_EXPECT_EQ(t, fh.size, 32);
	KT_EXPECT_EQ(t, memcmp(fh.data, bytes, 32), 0);
	// Cut inside the handle: no handle of stale bytes.
	reply cut;
	cut.put(0).put(1).put(2);
	memset(&fh, 0, sizeof(fh));
	KT_EXPECT_EQ(t, cut.decode(nfs2_procedures[NFS2PROC_LOOKUP].decode, &res), -EIO);
	KT_EXPECT_EQ(t, fh.size, 0);
}

// A version-2 READDIR into a page, and the page's walk.
struct dir_page2 {
	page* p = alloc_page(GFP_KERNEL);
	~dir_page2()
	{
		if (p)
			__free_page(p);
	}
	int decode(reply& r)
	{
		memset(page_address(p), 0xcc, PAGE_SIZE);
		nfs_readdirres res = { nullptr, nullptr, static_cast<u8*>(page_address(p)), PAGE_SIZE, 0 };
		return r.decode(nfs2_procedures[NFS2PROC_READDIR].decode, &res);
	}
	int walk(int* end, u64* last_cookie)
	{
		auto* q = static_cast<xdr_word*>(page_address(p));
		auto* e = q + PAGE_SIZE / 4;
		nfs_dir_entry entry = {};
		int n = 0;
		for (;;) {
			xdr_word* next = nfs2_decode_dirent(q, e, &entry, 0);
			if (IS_ERR(next)) {
				*end = static_cast<int>(PTR_ERR(next));
				*last_cookie = entry.cookie;
				return n;
			}
			q = next;
			n++;
		}
	}
};

reply& entry2(reply& r, u32 fileid, const char* name, u32 cookie)
{
	return r.put(1).put(fileid).name(name).put(cookie);
}

void test_v2_readdir_lists(ktest_ctx* t)
{
	dir_page2 d;
	KT_ASSERT(t, d.p);
	int end = 0;
	u64 cookie = 0;
	// Three entries and end of file.
	{
		reply r;
		entry2(entry2(entry2(r.put(0), 10, "a", 1), 11, "bb", 2), 12, "ccc", 3).put(0).put(1);
		KT_EXPECT_EQ(t, d.decode(r), 3);
		KT_EXPECT_EQ(t, d.walk(&end, &cookie), 3);
		KT_EXPECT_EQ(t, end, -EBADCOOKIE);
		KT_EXPECT_EQ(t, cookie, 3ull);
	}
	// Cut inside the third entry: two entries, no end of file.
	{
		reply r;
		entry2(entry2(entry2(r.put(0), 10, "first", 1), 11, "second", 2), 12, "third-entry-name", 3);
		r.n -= 3;
		KT_EXPECT_EQ(t, d.decode(r), 2);
		KT_EXPECT_EQ(t, d.walk(&end, &cookie), 2);
		KT_EXPECT_EQ(t, end, -EAGAIN);
		KT_EXPECT_EQ(t, cookie, 2ull);
	}
	// No entries and eof 0: an empty list that ends.
	{
		reply r;
		r.put(0).put(0).put(0);
		KT_EXPECT_EQ(t, d.decode(r), 0);
		KT_EXPECT_EQ(t, d.walk(&end, &cookie), 0);
		KT_EXPECT_EQ(t, end, -EBADCOOKIE);
	}
	// A name of 256 bytes; a first entry cut short; an error status.
	{
		char big[257];
		memset(big, 'n', 256);
		big[256] = 0;
		reply r;
		entry2(entry2(r.put(0), 10, "ok", 1), 11, big, 2).put(0).put(1);
		KT_EXPECT_EQ(t, d.decode(r), -EIO);
		reply cut;
		cut.put(0).put(1).put(10);
		KT_EXPECT_EQ(t, d.decode(cut), -EIO);
		reply st;
		st.put(20);
		KT_EXPECT_EQ(t, d.decode(st), -ENOTDIR);
	}
}

// The words an encoder wrote into a send buffer.
struct sent {
	xdr_word words[128] = {};
	rpc_request_slot slot = {};
	int encode(const rpc_procedure_entry& p, void* args)
	{
		slot.snd_buf.head = { words, sizeof(words) };
		return p.encode(&slot, words, args);
	}
	u32 word(unsigned i) const { return ntohl(words[i]); }
	unsigned count() const { return slot.snd_buf.head.len / 4; }
};

void test_v2_setattr_fields_not_set(ktest_ctx* t)
{
	nfs_file_handle fh = {};
	fh.size = 32;
	fh.data[0] = 0x42;
	inode_attr_change change = {};
	change.valid = CHG_MTIME;   // "now": the server's clock
	change.new_mtime.tv_sec = 1234;
	nfs_sattrargs args = { &fh, &change };
	sent s;
	KT_EXPECT_EQ(t, s.encode(nfs2_procedures[NFS2PROC_SETATTR], &args), 0);
	KT_ASSERT_EQ(t, s.count(), 16u);
	KT_EXPECT_EQ(t, s.word(0), 0x42000000u);
	for (unsigned i = 8; i < 14; i++)
		KT_EXPECT_EQ(t, s.word(i), 0xffffffffu);
	KT_EXPECT_EQ(t, s.word(14), 1234u);
	KT_EXPECT_EQ(t, s.word(15), 1000000u);
	// Mode, size and an explicit atime.
	change.valid = CHG_MODE | CHG_SIZE | CHG_ATIME | CHG_ATIME_SET;
	change.new_mode = 0640;
	change.new_size = 0x100000005ll;
	change.new_atime = { 77, 5000 };
	sent m;
	KT_EXPECT_EQ(t, m.encode(nfs2_procedures[NFS2PROC_SETATTR], &args), 0);
	KT_EXPECT_EQ(t, m.word(8), 0640u);
	KT_EXPECT_EQ(t, m.word(9), 0xffffffffu);
	KT_EXPECT_EQ(t, m.word(11), 5u);
	KT_EXPECT_EQ(t, m.word(12), 77u);
	KT_EXPECT_EQ(t, m.word(13), 5u);
	KT_EXPECT_EQ(t, m.word(14), 0xffffffffu);
}

void test_v2_read_count_beyond_the_data(ktest_ctx* t)
{
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	constexpr u32 fixed = (1 + 17 + 1) * 4;
	struct {
		u32 count, carried, asked, want;
	} cases[] = { { 100, 100, 4096, 100 }, { 1000, 400, 4096, 400 }, { 3000, 3000, 1000, 1000 } };
	for (auto& c : cases) {
		reply r;
		fattr2(r.put(0), NFREG, S_IFREG | 0644, 0, 5).put(c.count);
		static u8 head[fixed];
		memcpy(head, r.w, fixed);
		memset(page_address(p), 0xee, PAGE_SIZE);
		memset(page_address(p), 0x61, c.carried < c.asked ? c.carried : c.asked);
		rpc_request_slot* slot = r.received();
		static page* pages[1];
		pages[0] = p;
		slot->rcv_buf.head = { head, fixed };
		slot->rcv_buf.pages = pages;
		slot->rcv_buf.page_base = 0;
		slot->rcv_buf.page_len = c.asked;
		slot->rcv_buf.tail = { head + fixed, 0 };
		slot->rcv_buf.buflen = fixed + c.asked;
		slot->rcv_buf.len = fixed + c.carried;
		nfs_attributes a;
		nfs_attr_reset(&a);
		nfs_readres res = { &a, c.asked, 1 };
		KT_EXPECT_EQ(t, nfs2_procedures[NFS2PROC_READ].decode(slot, reinterpret_cast<xdr_word*>(head), &res),
			static_cast<int>(c.want));
		KT_EXPECT_EQ(t, res.count, c.want);
		// End of file is the procedure's to find, from the attributes.
		KT_EXPECT_EQ(t, res.eof, 0);
		KT_EXPECT_EQ(t, a.size, 10ull);
	}
	__free_page(p);
}

void test_v2_write_reply_is_stable(ktest_ctx* t)
{
	nfs_attributes a;
	nfs_attr_reset(&a);
	nfs_write_verifier verf = { 0, { 1, 2, 3, 4, 5, 6, 7, 8 } };
	nfs_writeres res = { &a, &verf, 4096 };
	reply r;
	fattr2(r.put(0), NFREG, S_IFREG | 0644, 0, 5);
	KT_EXPECT_EQ(t, r.decode(nfs2_procedures[NFS2PROC_WRITE].decode, &res), 0);
	KT_EXPECT_EQ(t, verf.committed, NFS_FILE_SYNC);
	KT_EXPECT_EQ(t, res.count, 4096u);
	KT_EXPECT(t, a.present & NFS_ATTR_FATTR);
	reply full;
	full.put(28);
	KT_EXPECT_EQ(t, full.decode(nfs2_procedures[NFS2PROC_WRITE].decode, &res), -ENOSPC);
}

void test_v2_lock_ranges_beyond_32_bits_refused(ktest_ctx* t)
{
	struct {
		loff_t start, end;
		int want;
		loff_t want_end;
	} cases[] = {
		{ 0, OFFSET_MAX, 0, 0x7fffffff },              // to end of file
		{ 0x7fffffff, OFFSET_MAX, 0, 0x7fffffff },
		{ 0x80000000ll, OFFSET_MAX, -EINVAL, 0 },       // from 2^31
		{ 0, 0x80000000ll, -EINVAL, 0 },
		{ 100, 99, -EINVAL, 0 },
		{ 10, 20, 0, 20 },
	};
	for (auto& c : cases) {
		file_lock fl = {};
		fl.lock_start = c.start;
		fl.lock_end = c.end;
		KT_EXPECT_EQ(t, nfs_v2_clientops.lock_bounds_check(&fl), c.want);
		if (!c.want)
			KT_EXPECT_EQ(t, fl.lock_end, c.want_end);
	}
	KT_EXPECT(t, !nfs_v3_clientops.lock_bounds_check);
}

} // namespace

KTEST_SUITE(nfs_xdr, KTEST_CASE(test_mnt3_handle_lengths), KTEST_CASE(test_mnt_reply_cut_before_the_handle_is_eio),
	KTEST_CASE(test_status_table), KTEST_CASE(test_lookup_handles), KTEST_CASE(test_fattr_type_and_rdev_limits),
	KTEST_CASE(test_readdir_entries_and_end), KTEST_CASE(test_readdir_cut_inside_the_third_entry),
	KTEST_CASE(test_readdir_empty_without_eof_ends), KTEST_CASE(test_readdir_giant_name_and_handle),
	KTEST_CASE(test_readlink_giant_text), KTEST_CASE(test_read_reply_counts),
	KTEST_CASE(test_write_and_commit_replies), KTEST_CASE(test_v2_fattr_fifo_and_device_numbers),
	KTEST_CASE(test_v2_lookup_handle_is_32_bytes), KTEST_CASE(test_v2_readdir_lists),
	KTEST_CASE(test_v2_setattr_fields_not_set), KTEST_CASE(test_v2_read_count_beyond_the_data),
	KTEST_CASE(test_v2_write_reply_is_stable), KTEST_CASE(test_v2_lock_ranges_beyond_32_bits_refused));
