// What the files of the NFS client share among themselves: the argument and
// result records of the procedures, the bounded reply reader of the XDR
// decoders, and the version-3 procedure numbers.
#pragma once
#include <zuvex/nfs_fs.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/xprt.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/socket.h>
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/highmem.h>
#include <zuvex/pagevec.h>
#include <zuvex/kref.h>
#include <zuvex/mempool.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/aio.h>
#include <zuvex/writeback.h>

// Argument and result records (both versions).
struct nfs_diropargs {
	nfs_file_handle* fh;
	const char* name;
	unsigned len;
};
struct nfs_diropres {
	nfs_file_handle* fh;
	nfs_attributes* attrs;
	nfs_attributes* dir_attrs;
};
struct nfs_sattrargs {
	nfs_file_handle* fh;
	inode_attr_change* sattr;
};
struct nfs_accessargs {
	nfs_file_handle* fh;
	u32 access;
};
struct nfs_accessres {
	nfs_attributes* attrs;
	u32 access;
};
struct nfs_readlinkres {
	nfs_attributes* attrs;
	char* buf;        // the page
	unsigned maxlen;  // room for the text and its terminator
};
struct nfs_createargs {
	nfs_file_handle* fh;
	const char* name;
	unsigned len;
	inode_attr_change* sattr;
	int createmode;
	u32 verifier[2];
};
struct nfs_symlinkargs {
	nfs_file_handle* fromfh;
	const char* fromname;
	unsigned fromlen;
	const char* target;
	unsigned tolen;
	inode_attr_change* sattr;
};
struct nfs_mknodargs {
	nfs_file_handle* fh;
	const char* name;
	unsigned len;
	u32 type;
	inode_attr_change* sattr;
	u32 rdev;
};
struct nfs_renameargs {
	nfs_file_handle* fromfh;
	const char* fromname;
	unsigned fromlen;
	nfs_file_handle* tofh;
	const char* toname;
	unsigned tolen;
};
struct nfs_renameres {
	nfs_attributes* from_attrs;
	nfs_attributes* to_attrs;
};
struct nfs_linkargs {
	nfs_file_handle* fromfh;
	nfs_file_handle* tofh;
	const char* toname;
	unsigned tolen;
};
struct nfs_linkres {
	nfs_attributes* attrs;
	nfs_attributes* dir_attrs;
};
struct nfs_readdirargs {
	nfs_file_handle* fh;
	u64 cookie;
	const u8* verifier;
	unsigned count;
	int plus;
};
struct nfs_readdirres {
	nfs_attributes* dir_attrs;
	u8* verifier;   // where the reply's cookie verifier goes (may be null)
	u8* buf;        // the page the entries are copied to
	unsigned buflen;
	int plus;
};

constexpr int NFS3_CREATE_UNCHECKED = 0, NFS3_CREATE_GUARDED = 1, NFS3_CREATE_EXCLUSIVE = 2;
// Version-3 access bits.
constexpr u32 NFS3_ACCESS_READ = 0x1, NFS3_ACCESS_LOOKUP = 0x2, NFS3_ACCESS_MODIFY = 0x4, NFS3_ACCESS_EXTEND = 0x8,
	NFS3_ACCESS_DELETE = 0x10, NFS3_ACCESS_EXECUTE = 0x20;

enum nfs3_proc : u32 {
	NFS3PROC_NULL = 0, NFS3PROC_GETATTR, NFS3PROC_SETATTR, NFS3PROC_LOOKUP, NFS3PROC_ACCESS, NFS3PROC_READLINK,
	NFS3PROC_READ, NFS3PROC_WRITE, NFS3PROC_CREATE, NFS3PROC_MKDIR, NFS3PROC_SYMLINK, NFS3PROC_MKNOD,
	NFS3PROC_REMOVE, NFS3PROC_RMDIR, NFS3PROC_RENAME, NFS3PROC_LINK, NFS3PROC_READDIR, NFS3PROC_READDIRPLUS,
	NFS3PROC_FSSTAT, NFS3PROC_FSINFO, NFS3PROC_PATHCONF, NFS3PROC_COMMIT, NFS3PROC_COUNT,
};
extern rpc_procedure_entry nfs3_procedures[NFS3PROC_COUNT];
extern const rpc_version_entry nfs_version3;

enum nfs2_proc : u32 {
	NFS2PROC_NULL = 0, NFS2PROC_GETATTR, NFS2PROC_SETATTR, NFS2PROC_ROOT, NFS2PROC_LOOKUP, NFS2PROC_READLINK,
	NFS2PROC_READ, NFS2PROC_WRITECACHE, NFS2PROC_WRITE, NFS2PROC_CREATE, NFS2PROC_REMOVE, NFS2PROC_RENAME,
	NFS2PROC_LINK, NFS2PROC_SYMLINK, NFS2PROC_MKDIR, NFS2PROC_RMDIR, NFS2PROC_READDIR, NFS2PROC_STATFS,
	NFS2PROC_COUNT,
};
static_assert(NFS2PROC_COUNT == 18);
extern rpc_procedure_entry nfs2_procedures[NFS2PROC_COUNT];
extern const rpc_version_entry nfs_version2;
// A version-2 STATFS reply: transfer size, block size and block counts.
struct nfs2_statfs {
	u32 tsize, bsize, blocks, bfree, bavail;
};

// A reader over the received part of a reply's head: every take is
// checked against what arrived, and a failed one poisons the reader.
struct nfs_reply_reader {
	xdr_word* p;
	xdr_word* end;
	bool bad;

	nfs_reply_reader(rpc_request_slot* slot, xdr_word* start)
	{
		u8* base = static_cast<u8*>(slot->rcv_buf.head.base);
		u32 len = slot->rcv_buf.len < slot->rcv_buf.head.len ? slot->rcv_buf.len : slot->rcv_buf.head.len;
		u8* e = base + (len & ~3u);
		p = start;
		end = reinterpret_cast<xdr_word*>(e);
		bad = reinterpret_cast<u8*>(start) < base || reinterpret_cast<u8*>(start) > e;
	}
	nfs_reply_reader(xdr_word* start, xdr_word* stop) : p(start), end(stop), bad(start > stop) {}
	[[nodiscard]] u32 words_left() const { return bad ? 0 : static_cast<u32>(end - p); }
	// n words, or null (and bad) when fewer arrived.
	xdr_word* take(u32 n)
	{
		if (bad || static_cast<u32>(end - p) < n) {
			bad = true;
			return nullptr;
		}
		xdr_word* q = p;
		p += n;
		return q;
	}
	u32 word()
	{
		xdr_word* q = take(1);
		return q ? ntohl(*q) : 0;
	}
	u64 hyper()
	{
		xdr_word* q = take(2);
		return q ? (static_cast<u64>(ntohl(q[0])) << 32) | ntohl(q[1]) : 0;
	}
	// Opaque bytes of length n (padded on the wire).
	const u8* bytes(u32 n)
	{
		if (n > 0x7ffffff0u) {
			bad = true;
			return nullptr;
		}
		return reinterpret_cast<const u8*>(take(xdr_quadlen(n)));
	}
	// The status word: 0, the mapped errno, or -EIO for a reply too short.
	[[nodiscard]] int status()
	{
		u32 s = word();
		if (bad)
			return -EIO;
		return s ? nfs_stat_to_errno(static_cast<int>(s)) : 0;
	}
	// A decoder's result: -EIO when any take ran past what arrived.
	[[nodiscard]] int finish(int result) const { return bad ? -EIO : result; }
};

// One READDIR entry of a reply kept in a directory page, for both
// versions: number reads the entry's file id and cookie (a word in
// version 2, a hyper in version 3), extra what the version adds after the
// cookie (READDIRPLUS attributes and handle; false when they do not fit).
// The entry is left as it was when the page ends inside it (-EAGAIN);
// the end of the list gives -EBADCOOKIE with eof set.
template <typename Number, typename Extra>
xdr_word* nfs_decode_dirent_with(xdr_word* p, xdr_word* end, nfs_dir_entry* entry, Number number, Extra extra)
{
	nfs_reply_reader r(p, end);
	if (!r.word()) {
		u32 eof = r.word();
		if (r.bad || !eof)
			return ERR_PTR<xdr_word>(-EAGAIN);
		entry->eof = 1;
		return ERR_PTR<xdr_word>(-EBADCOOKIE);
	}
	nfs_dir_entry saved = *entry;
	entry->fileid = number(r);
	u32 len = r.word();
	if (len > NFS_MAXNAMLEN) {
		*entry = saved;
		return ERR_PTR<xdr_word>(-EAGAIN);
	}
	entry->name = reinterpret_cast<const char*>(r.bytes(len));
	entry->len = len;
	entry->prev_cookie = entry->cookie;
	entry->cookie = number(r);
	if (!extra(r) || r.bad) {
		*entry = saved;
		return ERR_PTR<xdr_word>(-EAGAIN);
	}
	entry->eof = r.words_left() >= 2 && !r.p[0] && r.p[1];
	return r.p;
}

// One READDIR entry of a reply checked in place, for both versions (the
// value-follows word already read): the file id and cookie take
// NumberWords words each, extra checks what the version adds after the
// cookie (0, 1 when it does not fit, or -EIO).  The reader moves past the
// entry on 0; 1 when the entry does not fit in what arrived, or -EIO.
template <unsigned NumberWords, typename Extra> int nfs_check_dir_entry(nfs_reply_reader& r, Extra extra)
{
	nfs_reply_reader t = r;
	t.take(NumberWords);   // fileid
	u32 len = t.word();
	if (t.bad)
		return 1;
	if (len > NFS_MAXNAMLEN) {
		nfs_trace(NFSDBG_XDR, "NFS: giant filename in readdir (len 0x%x)!\n", len);
		return -EIO;
	}
	t.bytes(len);
	t.take(NumberWords);   // cookie
	if (int err = extra(t))
		return err;
	// The next value-follows word and the eof word must have room.
	if (t.bad || t.words_left() < 2)
		return 1;
	r = t;
	return 0;
}

// The entries of a READDIR reply, checked one by one with check (as
// nfs_check_dir_entry), copied to the directory page with a terminator of
// their own: the server's (0, eof), or (0, 0) where a cut entry ends the
// list without end of file.  The number of entries, or -EIO.
template <typename Check> int nfs_copy_dir_entries(nfs_reply_reader& r, nfs_readdirres& res, Check check)
{
	xdr_word* start = r.p;
	int count = 0;
	u32 eof = 0;
	for (;;) {
		if (r.words_left() < 2) {
			eof = 0;
			break;
		}
		xdr_word* here = r.p;
		if (!ntohl(*here)) {
			eof = ntohl(here[1]);
			break;
		}
		r.take(1);
		int err = check(r);
		if (err < 0)
			return err;
		if (err) {
			r.p = here;
			if (!count)
				return -EIO;
			eof = 0;
			break;
		}
		count++;
	}
	u32 bytes = static_cast<u32>(reinterpret_cast<u8*>(r.p) - reinterpret_cast<u8*>(start));
	if (bytes + 8 > res.buflen) {
		// Larger than asked for: refuse rather than overrun the page.
		return -EIO;
	}
	if (!count && !eof) {
		nfs_trace(NFSDBG_XDR, "NFS: readdir reply truncated!\n");
		eof = 1;
	}
	memcpy(res.buf, start, bytes);
	auto* tail = reinterpret_cast<xdr_word*>(res.buf + bytes);
	tail[0] = 0;
	tail[1] = htonl(eof ? 1 : 0);
	return count;
}

// The frame of every argument encoder of both versions: the procedure's
// argument record, the words its body writes, then the end of the send.
template <typename Args, xdr_word* (*Put)(xdr_word*, const Args&)>
int nfs_xdr_encoder(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	rpc_xdr_end_send(slot, Put(p, *static_cast<const Args*>(obj)));
	return 0;
}

// What the shared argument and reply bodies need of a protocol version,
// given as a traits record V:
//   V::encode_fh, V::encode_sattr   the handle's and the attributes' encodings;
//   V::decode_fattr                 the attributes' decoding;
//   V::put_read_head(p, args)       READ's arguments before the reply's pages;
//   V::put_write_head(p, args)      WRITE's arguments before the data's pages;
//   V::read_res_words               the reply words before READ data.
using nfs_fh_encoder = xdr_word* (*)(xdr_word*, const nfs_file_handle*);
using nfs_sattr_encoder = xdr_word* (*)(xdr_word*, const inode_attr_change*);
using nfs_fattr_decoder = void (*)(nfs_reply_reader&, nfs_attributes*);

template <typename V> xdr_word* nfs_put_fhandle(xdr_word* p, const nfs_file_handle& fh) { return V::encode_fh(p, &fh); }

template <typename V> xdr_word* nfs_put_diropargs(xdr_word* p, const nfs_diropargs& a)
{
	return xdr_encode_opaque(V::encode_fh(p, a.fh), a.name, a.len);
}

// The directory, the name and the new object's attributes.
template <typename V> xdr_word* nfs_put_name_sattr_args(xdr_word* p, const nfs_createargs& a)
{
	p = V::encode_fh(p, a.fh);
	p = xdr_encode_opaque(p, a.name, a.len);
	return V::encode_sattr(p, a.sattr);
}

template <typename V> xdr_word* nfs_put_renameargs(xdr_word* p, const nfs_renameargs& a)
{
	p = V::encode_fh(p, a.fromfh);
	p = xdr_encode_opaque(p, a.fromname, a.fromlen);
	p = V::encode_fh(p, a.tofh);
	return xdr_encode_opaque(p, a.toname, a.tolen);
}

template <typename V> xdr_word* nfs_put_linkargs(xdr_word* p, const nfs_linkargs& a)
{
	p = V::encode_fh(p, a.fromfh);
	p = V::encode_fh(p, a.tofh);
	return xdr_encode_opaque(p, a.toname, a.tolen);
}

// The attributes of a successful GETATTR (and of a version-2 SETATTR or
// WRITE).
template <typename V> int nfs_get_attrstat(nfs_reply_reader& r, nfs_attributes& attrs, int status)
{
	if (status)
		return status;
	V::decode_fattr(r, &attrs);
	return r.finish(0);
}

// The frame of every reply decoder of both versions: the status word,
// then the body with the procedure's result record and that status.  A
// reply that ends inside the status word is -EIO.
template <typename Res, int (*Get)(nfs_reply_reader&, Res&, int)>
int nfs_xdr_decoder(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	nfs_reply_reader r(slot, p);
	int status = r.status();
	if (r.bad)
		return status;
	return Get(r, *static_cast<Res*>(obj), status);
}

// The link text of a READLINK reply, after the status (and in version 3
// the attributes), copied to res.buf with a terminator: 0, -ENAMETOOLONG
// for text that does not fit, or -EIO.
[[nodiscard]] int nfs_get_link_text(nfs_reply_reader& r, nfs_readlinkres& res);

// The root's handle attributes and transfer sizes asked with `on` of the
// volume's RPC client, and again on the client's own one (where that is
// another) when the first fails.
using nfs_get_root_fn = int (*)(rpc_client* clnt, nfs_file_handle* fh, nfs_fsinfo* info);
inline int nfs_get_root_on_either(nfs_server* server, nfs_file_handle* fh, nfs_fsinfo* info, nfs_get_root_fn on)
{
	int status = on(server->rpc, fh, info);
	if (status && server->client->rpc_handle != server->rpc)
		status = on(server->client->rpc_handle, fh, info);
	return status;
}

// Shared helpers of the per-version procedures and XDR.
void nfs3_decode_fattr(nfs_reply_reader& r, nfs_attributes* attrs);
void nfs2_decode_fattr(nfs_reply_reader& r, nfs_attributes* attrs);
xdr_word* nfs2_decode_dirent(xdr_word* p, xdr_word* end, nfs_dir_entry* entry, int plus);
[[nodiscard]] int nfs3_call_sync(rpc_client* clnt, const rpc_call_message* msg, u16 flags);
// The inode's current credential for a call.
[[nodiscard]] rpc_cred* nfs_current_cred();

// The silly-rename counter and name-cache helpers (dir.cpp).
void nfs_dir_drop_cached(inode* dir);
xdr_word* nfs3_decode_dirent(xdr_word* p, xdr_word* end, nfs_dir_entry* entry, int plus);

// The access cache (access.cpp): 0 when the credential has every right of
// `want` (MAY_READ | MAY_WRITE | MAY_EXEC), -EACCES when not, or the
// ACCESS call's error; answers are kept for the attribute lifetime.
[[nodiscard]] int nfs_access_ask(inode* ino, rpc_cred* cred, unsigned want);
void nfs_access_drop_all(inode* ino);
void nfs_access_cache_init();
void nfs_access_cache_exit();

// The superblock's inode operations (inode.cpp).
inode* nfs_inode_alloc(superblock* sb);
void nfs_destroy_inode(inode* ino);
void nfs_clear_inode(inode* ino);
int nfs_write_inode(inode* ino, int wait);
void nfs_drop_inode(inode* ino);
extern const mapping_ops nfs_symlink_mapping_ops;

// The MOUNT program (mount_clnt.cpp) and the result of its MNT call: the
// decoders give -EIO for a reply that ends before its handle or carries a
// handle length of 0 or above 64.
extern const rpc_program_entry nfs_mnt_program;
struct nfs_mnt_result {
	nfs_file_handle* fh;
	int status;   // the MOUNT status, 0 on success
};

// Silly rename (unlink.cpp).
[[nodiscard]] int nfs_silly_rename(inode* dir, dentry* d);
void nfs_silly_unlink_complete(dentry* d, inode* ino);
// Attaches the removal data of a silly rename to d (-ENOMEM, -EBUSY when
// d carries some already, or the credential lookup's error).
[[nodiscard]] int nfs_silly_unlink_prepare(inode* dir, dentry* d);
// Bracket operations in a directory that must not meet a removal of a
// hidden name in flight: the block waits for those to end, and removals
// that come meanwhile wait for the unblock.
void nfs_silly_block(dentry* dir_dentry);
void nfs_silly_unblock(dentry* dir_dentry);
// An active reference on the superblock for the first of the volume's
// asynchronous users; the last one's release may tear the volume down.
void nfs_super_hold(superblock* sb);
void nfs_super_release(superblock* sb);

// Locks (file_lock.cpp): the file operations' lock and flock slots and the
// versions' lock slot (the lock manager's client).
int nfs_file_posix_lock(file* f, int cmd, file_lock* fl);
int nfs_file_flock(file* f, int cmd, file_lock* fl);
int nfs_proc_lock(file* f, int cmd, file_lock* fl);
// File data ------------------------------------------------------------------------------

// The stability a WRITE asks for and a reply reports, with the server's
// write verifier (it changes when the server restarts).
constexpr u32 NFS_UNSTABLE = 0, NFS_DATA_SYNC = 1, NFS_FILE_SYNC = 2;
struct nfs_write_verifier {
	u32 committed;
	u8 verifier[8];
};
static_assert(sizeof(nfs_write_verifier) == 12);

struct nfs_readargs {
	nfs_file_handle* fh;
	nfs_file_context* context;
	u64 offset;
	u32 count;
	unsigned pgbase;
	page** pages;
};
struct nfs_readres {
	nfs_attributes* attrs;
	u32 count;
	int eof;
};
// The data of a READ reply whose fixed words r has passed: the head is
// shifted so that the data starts the pages, and the count the server
// claims is cut to what arrived and to the pages, and res->count to it.
// The count, or -EIO when the fixed words overflowed the head; *cut tells
// whether the server's count was cut.
[[nodiscard]] int nfs_read_reply_data(rpc_request_slot* slot, const nfs_reply_reader& r, u32 count, nfs_readres* res,
	bool* cut);
// WRITE and COMMIT (which uses only the handle, offset and count).
struct nfs_writeargs {
	nfs_file_handle* fh;
	nfs_file_context* context;
	u64 offset;
	u32 count;
	u32 stable;
	unsigned pgbase;
	page** pages;
};
struct nfs_writeres {
	nfs_attributes* attrs;
	nfs_write_verifier* verf;
	u32 count;
};

// READ: the arguments, then the reply's data is received straight into
// the pages after the fixed words of the reply (and the verifier's slack).
template <typename V> int nfs_enc_readargs(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* a = static_cast<nfs_readargs*>(obj);
	rpc_xdr_end_send(slot, V::put_read_head(p, *a));
	unsigned slack = slot->task && slot->task->msg.cred ? slot->task->msg.cred->auth->rslack : 2;
	xdr_inline_pages(&slot->rcv_buf, (RPC_REPHDRSIZE + slack + V::read_res_words) << 2, a->pages, a->pgbase,
		a->count);
	return 0;
}

// WRITE: the arguments, then the data from the pages.
template <typename V> int nfs_enc_writeargs(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* a = static_cast<nfs_writeargs*>(obj);
	rpc_xdr_end_send(slot, V::put_write_head(p, *a));
	xdr_encode_pages(&slot->snd_buf, a->pages, a->pgbase, a->count);
	return 0;
}

// One byte range of one page of a file, read into or written from the
// page cache under one open context.
struct nfs_page {
	list_head link;   // on one list at a time; points at itself when on none
	page* pg;
	nfs_file_context* context;
	atomic_t pieces;  // calls still carrying a split page
	unsigned long index;
	unsigned offset, base, bytes;
	kref ref;
	unsigned long flags;
	nfs_write_verifier verf;
};
// Bits of nfs_page::flags.
constexpr unsigned PG_BUSY = 0, PG_NEED_COMMIT = 1, PG_VERF_HELD = 2, PG_RESEND = 3;
// Tags of nfs_inode::requests.
constexpr unsigned NFS_PAGE_TAG_LOCKED = 0, NFS_PAGE_TAG_COMMIT = 1;

[[nodiscard]] nfs_page* nfs_page_create(nfs_file_context* ctx, inode* ino, page* pg, unsigned offset,
	unsigned count);
void nfs_page_get(nfs_page* req);
void nfs_page_put(nfs_page* req);
void nfs_page_drop_page(nfs_page* req);
[[nodiscard]] int nfs_page_trylock(nfs_page* req);
void nfs_page_unlock(nfs_page* req);
void nfs_page_unlock_tagged(nfs_page* req);
[[nodiscard]] int nfs_page_wait(nfs_page* req);
[[nodiscard]] int nfs_page_tree_collect(nfs_inode* nfsi, list_head* dst, unsigned long first, unsigned npages,
	unsigned tag);
inline nfs_page* nfs_page_from_link(list_head* l) { return container_of(l, &nfs_page::link); }
inline void nfs_page_list_add(nfs_page* req, list_head* head) { list_add_tail(&req->link, head); }
inline void nfs_page_list_remove(nfs_page* req) { list_del_init(&req->link); }
// Allocation of a request gives up after this many tries, with a message.
constexpr unsigned NFS_PAGE_CREATE_TRIES = 20;
// Tests: the next n request allocations fail; returns how many were still
// to fail.
int nfs_page_test_fail_allocs(int n);
[[nodiscard]] int nfs_page_cache_init();
void nfs_page_cache_exit();

// A batch of requests for consecutive file bytes, sent as one call of at
// most `limit` bytes; the send function empties the list in every case.
using nfs_send_fn = int (*)(inode* ino, list_head* head, unsigned npages, size_t count, int flags);
struct nfs_page_batch {
	list_head list;
	size_t bytes_sent;
	size_t count;
	size_t limit;
	unsigned base;
	inode* ino;
	nfs_send_fn send;
	int flags;
	int error;
};
void nfs_page_batch_init(nfs_page_batch* b, inode* ino, nfs_send_fn send, size_t limit, int flags);
[[nodiscard]] int nfs_page_batch_add(nfs_page_batch* b, nfs_page* req);
void nfs_page_batch_finish(nfs_page_batch* b);
void nfs_page_batch_flush_gap(nfs_page_batch* b, unsigned long index);

// The record of one READ call.
constexpr unsigned NFS_INLINE_PAGES = 8;
struct nfs_read_data {
	inode* ino;
	rpc_cred* cred;
	nfs_attributes attrs;
	list_head pages;   // whole-page requests
	nfs_page* req;     // a split page's request
	page** pagevec;
	unsigned npages;
	nfs_readargs args;
	nfs_readres res;
	void* direct;      // the direct request, for direct reads
	int status;        // of the call, as its completion saw it
	page* page_array[NFS_INLINE_PAGES];
};
// The record of one WRITE or COMMIT call.
struct nfs_write_data {
	inode* ino;
	rpc_cred* cred;
	nfs_attributes attrs;
	nfs_write_verifier verf;
	list_head pages;
	list_head link;    // a direct write's rewrite list
	nfs_page* req;
	page** pagevec;
	unsigned npages;
	nfs_writeargs args;
	nfs_writeres res;
	void* direct;
	int status;
	page* page_array[NFS_INLINE_PAGES];
};
// A READ or WRITE call record from its pool, with room for npages pages
// (inline up to NFS_INLINE_PAGES); and its release.
template <typename Data> [[nodiscard]] Data* nfs_call_data_alloc(mempool* pool, unsigned npages)
{
	auto* d = static_cast<Data*>(mempool_alloc(pool, GFP_STD_NOFS));
	if (!d)
		return nullptr;
	memset(d, 0, sizeof(*d));
	INIT_LIST_HEAD(&d->pages);
	d->npages = npages;
	if (npages <= NFS_INLINE_PAGES) {
		d->pagevec = d->page_array;
	} else {
		d->pagevec = static_cast<page**>(kcalloc(npages, sizeof(page*), GFP_STD_NOFS));
		if (!d->pagevec) {
			mempool_free(d, pool);
			return nullptr;
		}
	}
	return d;
}
template <typename Data> void nfs_call_data_release(mempool* pool, Data* d)
{
	if (d->args.context)
		nfs_file_context_put(d->args.context);
	if (d->pagevec != d->page_array)
		kfree(d->pagevec);
	mempool_free(d, pool);
}
// The call records of a page split into `pieces` calls, all or none (a
// shortage fails the page as a whole), on `records` by their page links.
template <typename Data, Data* (*alloc)(unsigned), void (*release)(Data*)>
[[nodiscard]] bool nfs_piece_records(list_head* records, unsigned pieces)
{
	INIT_LIST_HEAD(records);
	for (unsigned i = 0; i < pieces; i++) {
		Data* d = alloc(1);
		if (!d) {
			while (!list_empty(records)) {
				auto* r = container_of(records->next, &Data::pages);
				list_del_init(&r->pages);
				release(r);
			}
			return false;
		}
		list_add_tail(&d->pages, records);
	}
	return true;
}
// Starts the records of nfs_piece_records for `count` bytes, `size` or
// fewer each: start(record, length, offset in the page); the first error.
template <typename Data, typename Start> int nfs_piece_start(list_head* records, size_t count, unsigned size, Start start)
{
	int ret = 0;
	unsigned offset = 0;
	while (!list_empty(records)) {
		auto* d = container_of(records->next, &Data::pages);
		list_del_init(&d->pages);
		unsigned len = static_cast<unsigned>(count < size ? count : size);
		int err = start(d, len, offset);
		if (err && !ret)
			ret = err;
		offset += len;
		count -= len;
	}
	return ret;
}
// Moves a batch's requests to a record's page list and page vector; the
// first request.
template <typename Data> nfs_page* nfs_batch_take(Data* d, list_head* head)
{
	nfs_page* first = nfs_page_from_link(head->next);
	page** pages = d->pagevec;
	while (!list_empty(head)) {
		nfs_page* req = nfs_page_from_link(head->next);
		list_move_tail(&req->link, &d->pages);
		page_clear(req->pg, PAGE_ERROR);
		*pages++ = req->pg;
	}
	return first;
}
[[nodiscard]] nfs_read_data* nfs_read_data_new(unsigned npages);
void nfs_read_data_free(nfs_read_data* d);
// The read records' cache and pool (read.cpp), set up with the write pools.
[[nodiscard]] int nfs_read_pool_init();
void nfs_read_pool_exit();
// The file-system type (super.cpp).
extern fs_type nfs_fs_type;
// The type submounts are made through (never registered), and what it is
// given: the parent's superblock, the mount point, and the root handle and
// attributes of the file system found there.
extern fs_type nfs_xdev_fs_type;
struct nfs_clone_mount {
	superblock* sb;
	dentry* d;
	nfs_file_handle* fh;
	nfs_attributes* attrs;
};
[[nodiscard]] nfs_write_data* nfs_write_data_new(unsigned npages);
void nfs_write_data_free(nfs_write_data* d);
[[nodiscard]] nfs_write_data* nfs_commit_data_new();
void nfs_commit_data_free(nfs_write_data* d);
[[nodiscard]] int nfs_data_pools_init();
void nfs_data_pools_exit();

// Start-up (nfs_init.cpp): the client's caches, files, type and tunables,
// and their removal in reverse order.
[[nodiscard]] int nfs_client_init();
void nfs_client_exit();
[[nodiscard]] int nfs_sysctl_register();
void nfs_sysctl_unregister();
// The work queue of the asynchronous calls' completions.
extern workqueue* nfsiod_workqueue;
// Records filled for `count` bytes of the file at `offset`, into or from
// their pages from `pgbase`; the status stays -EIO until a reply says
// otherwise.  A COMMIT covers the whole file.
void nfs_read_prepare(nfs_read_data* d, nfs_file_context* ctx, inode* ino, u64 offset, unsigned pgbase, unsigned count);
void nfs_write_prepare(nfs_write_data* d, nfs_file_context* ctx, inode* ino, u64 offset, unsigned pgbase,
	unsigned count, u32 stable);
void nfs_commit_prepare(nfs_write_data* d, nfs_file_context* ctx, inode* ino);
// The WRITE and COMMIT completion steps of page-cache and direct writes.
void nfs_write_call_done(rpc_task* task, void* data);
void nfs_commit_call_done(rpc_task* task, void* data);

// Bytes of the file in page `index`.
[[nodiscard]] unsigned nfs_page_valid_length(inode* ino, unsigned long index);
[[nodiscard]] int nfs_readpage_result(rpc_task* task, nfs_read_data* d);
[[nodiscard]] int nfs_writeback_done(rpc_task* task, nfs_write_data* d);
void nfs_read_zero_tail(nfs_read_data* d);
// Flush flags.
constexpr int FLUSH_SYNC = 1, FLUSH_STABLE = 4, FLUSH_LOWPRI = 8, FLUSH_HIGHPRI = 16, FLUSH_NOCOMMIT = 32,
	FLUSH_INVALIDATE = 64;
[[nodiscard]] s8 nfs_flush_priority(int how);
// Runs the call of a prepared record (the version's setup step picks the
// procedure) on "nfsiod", or in the caller with FLUSH_SYNC; the callbacks
// own the record from here.  The task's pid, or a negative errno.
template <typename Data>
[[nodiscard]] int nfs_data_call_run(Data* d, void (*const nfs_protocol_ops::*setup)(Data*, rpc_call_message*),
	const rpc_task_callbacks* ops, int how)
{
	rpc_call_message msg = { nullptr, &d->args, &d->res, d->cred };
	(NFS_PROTO(d->ino)->*setup)(d, &msg);
	rpc_task_params params = {};
	params.client = NFS_CLIENT(d->ino);
	params.message = &msg;
	params.callbacks = ops;
	params.calldata = d;
	params.wq = (how & FLUSH_SYNC) ? nullptr : nfsiod_workqueue;
	params.flags = (how & FLUSH_SYNC) ? 0 : RPC_TASK_ASYNC;
	params.priority = nfs_flush_priority(how);
	rpc_task* task = rpc_run_task(&params);
	if (IS_ERR(task))
		return static_cast<int>(PTR_ERR(task));
	int pid = task->pid;
	rpc_put_task(task);
	return pid;
}

// The read path (read.cpp), write-back (write.cpp), direct I/O (direct.cpp).
int nfs_readpage(file* f, page* pg);
int nfs_readpages(file* f, mapping* m, list_head* pages, unsigned nr);
[[nodiscard]] int nfs_updatepage(file* f, page* pg, unsigned offset, unsigned count);
[[nodiscard]] int nfs_page_flush_foreign(file* f, page* pg);
[[nodiscard]] int nfs_page_flush_wait(inode* ino, page* pg);
[[nodiscard]] int nfs_page_cancel_write(inode* ino, page* pg);
int nfs_flush_inode(inode* ino);
int nfs_flush_inode_nocommit(inode* ino);
int nfs_flush_inode_stable(inode* ino);
[[nodiscard]] int nfs_commit_inode_requests(inode* ino, int how);
int nfs_write_page_op(page* pg, writeback_request* wbc);
int nfs_write_dirty_pages(mapping* m, writeback_request* wbc);
int nfs_write_inode(inode* ino, int wait);
ssize_t nfs_direct_read(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos);
ssize_t nfs_direct_write(kiocb* iocb, const iovec* iov, unsigned long nr_segs, loff_t pos);
ssize_t nfs_direct_IO(int rw, kiocb* iocb, const iovec* iov, loff_t pos, unsigned long nr_segs);
[[nodiscard]] int nfs_direct_cache_init();
void nfs_direct_cache_exit();
// The open context of a file, or one of the inode's opened with `mode`.
[[nodiscard]] nfs_file_context* nfs_file_context_get(nfs_file_context* ctx);
[[nodiscard]] nfs_file_context* nfs_file_context_find(inode* ino, unsigned mode);
void nfs_inode_data_stale(inode* ino);
// Writes back and commits dirty data, then drops cached pages when the
// inode's data changed on the server.  Takes the inode's mutex: never
// called with it held, nor under an address space's mmap_sem (a write
// faults its user buffer in with the mutex held).
[[nodiscard]] int nfs_data_revalidate(inode* ino, mapping* m);
// Everything the mapping holds reaches the server: user mappings of its
// pages are removed (a later store faults and becomes a write request
// again), dirty pages are written and waited for, and the inode's requests
// are flushed and committed.  Takes no inode lock.
[[nodiscard]] int nfs_mapping_sync(mapping* m);

// The creating process's umask: the client takes it from the modes it sends.
inline unsigned nfs_current_umask() { return current_fs()->umask; }

// A CREATE or MKDIR of a name, made the same way in both versions: the
// version's call records (alloc), the umask taken from the mode, and its
// create call (create) with procedure n; what names it in the trace.
template <typename Alloc, typename Create, typename Proc>
int nfs_create_named(const char* what, inode* dir, dentry* d, inode_attr_change* change, Alloc alloc, Create create,
	Proc n)
{
	nfs_trace(NFSDBG_PROC, "NFS call  %s %s\n", what, d->d_name.name);
	auto c = alloc();
	if (!c)
		return -ENOMEM;
	change->new_mode &= ~nfs_current_umask();
	nfs_createargs args = { NFS_FH(dir), d->d_name.name, d->d_name.len, change, 0, { 0, 0 } };
	int status = create(dir, d, c.get(), n, &args);
	nfs_trace(NFSDBG_PROC, "NFS reply %s: %d\n", what, status);
	return status;
}

// What tells the two protocol versions apart in the procedures whose bodies
// they share: the procedure numbers and table, the synchronous call (version
// 3 asks again while the server answers "try later"), and the mode bits a
// SETATTR may carry.
struct nfs2_version {
	using proc = nfs2_proc;
	static constexpr proc GETATTR = NFS2PROC_GETATTR, SETATTR = NFS2PROC_SETATTR, REMOVE = NFS2PROC_REMOVE,
			      READ = NFS2PROC_READ;
	// Version 2 carries permission bits only.
	static constexpr unsigned setattr_mode_mask = 07777;
	static rpc_procedure_entry* procedures() { return nfs2_procedures; }
	static int call_sync(rpc_client* clnt, const rpc_call_message* msg, u16 flags)
	{
		return rpc_call_sync(clnt, msg, flags);
	}
};
struct nfs3_version {
	using proc = nfs3_proc;
	static constexpr proc GETATTR = NFS3PROC_GETATTR, SETATTR = NFS3PROC_SETATTR, REMOVE = NFS3PROC_REMOVE,
			      READ = NFS3PROC_READ;
	static constexpr unsigned setattr_mode_mask = ~0u;
	static rpc_procedure_entry* procedures() { return nfs3_procedures; }
	static int call_sync(rpc_client* clnt, const rpc_call_message* msg, u16 flags)
	{
		return nfs3_call_sync(clnt, msg, flags);
	}
};

template <typename V>
const rpc_procedure_entry* nfs_proc_entry(typename V::proc n)
{
	return &V::procedures()[n];
}

// One synchronous call of procedure n without credentials of its own.
template <typename V>
int nfs_proc_call(rpc_client* clnt, typename V::proc n, void* args, void* res)
{
	rpc_call_message msg = { nfs_proc_entry<V>(n), args, res, nullptr };
	return V::call_sync(clnt, &msg, 0);
}

template <typename V>
int nfs_proc_getattr(nfs_server* server, nfs_file_handle* fh, nfs_attributes* attrs)
{
	nfs_trace(NFSDBG_PROC, "NFS call  getattr\n");
	nfs_attr_reset(attrs);
	int status = nfs_proc_call<V>(server->rpc, V::GETATTR, fh, attrs);
	nfs_trace(NFSDBG_PROC, "NFS reply getattr: %d\n", status);
	return status;
}

template <typename V>
int nfs_proc_setattr(dentry* d, nfs_attributes* attrs, inode_attr_change* change)
{
	inode* ino = d->d_inode;
	change->new_mode &= V::setattr_mode_mask;
	nfs_sattrargs args = { NFS_FH(ino), change };
	nfs_trace(NFSDBG_PROC, "NFS call  setattr\n");
	nfs_attr_reset(attrs);
	int status = nfs_proc_call<V>(NFS_CLIENT(ino), V::SETATTR, &args, attrs);
	if (status == 0)
		nfs_inode_apply_setattr(ino, change);
	nfs_trace(NFSDBG_PROC, "NFS reply setattr: %d\n", status);
	return status;
}

template <typename V>
void nfs_proc_remove_async_setup(rpc_call_message* msg, inode*)
{
	msg->procedure = nfs_proc_entry<V>(V::REMOVE);
}

template <typename V>
void nfs_proc_read_setup(nfs_read_data*, rpc_call_message* msg)
{
	msg->procedure = nfs_proc_entry<V>(V::READ);
}
