// NFS version 2 messages: the argument encoders and reply decoders of the
// version-2 procedure table, the directory-entry decoder of its READDIR
// replies, and what both protocol versions share: the NFS status numbers
// as local error numbers (the MOUNT client's too: MOUNT statuses use the
// same numbers), the link text of READLINK and the data of READ replies.
#include "internal.h"
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/debug.h>

namespace {

struct status_errno {
	int status;
	int errnum;
};
constexpr status_errno nfs_errtbl[] = {
	{ 0, 0 }, { 1, -EPERM }, { 2, -ENOENT }, { 5, -EIO }, { 6, -ENXIO }, { 13, -EACCES }, { 17, -EEXIST },
	{ 18, -EXDEV }, { 19, -ENODEV }, { 20, -ENOTDIR }, { 21, -EISDIR }, { 22, -EINVAL }, { 27, -EFBIG },
	{ 28, -ENOSPC }, { 30, -EROFS }, { 31, -EMLINK }, { 63, -ENAMETOOLONG }, { 66, -ENOTEMPTY },
	{ 69, -EDQUOT }, { 70, -ESTALE }, { 71, -EREMOTE }, { 10001, -EBADHANDLE }, { 10002, -ENOTSYNC },
	{ 10003, -EBADCOOKIE }, { 10004, -ENOTSUPP }, { 10005, -ETOOSMALL }, { 10006, -ESERVERFAULT },
	{ 10007, -EBADTYPE }, { 10008, -EJUKEBOX },
};

} // namespace

int nfs_stat_to_errno(int status)
{
	for (const status_errno& e : nfs_errtbl)
		if (e.status == status)
			return e.errnum;
	nfs_trace(NFSDBG_XDR, "nfs_stat_to_errno: bad nfs status return value: %d\n", status);
	return -EIO;
}

int nfs_get_link_text(nfs_reply_reader& r, nfs_readlinkres& res)
{
	u32 len = r.word();
	if (r.bad)
		return -EIO;
	if (len >= res.maxlen) {
		nfs_trace(NFSDBG_XDR, "nfs: server returned giant symlink!\n");
		return -ENAMETOOLONG;
	}
	u32 left = r.words_left() * 4;
	const u8* text = r.bytes(len);
	if (!text) {
		nfs_trace(NFSDBG_XDR, "NFS: server cheating in readlink reply: count %u > recvd %u\n", len, left);
		return -EIO;
	}
	memcpy(res.buf, text, len);
	res.buf[len] = 0;
	return 0;
}

int nfs_read_reply_data(rpc_request_slot* slot, const nfs_reply_reader& r, u32 count, nfs_readres* res, bool* cut)
{
	*cut = false;
	xdr_buf* buf = &slot->rcv_buf;
	u32 hdrlen = static_cast<u32>(reinterpret_cast<u8*>(r.p) - static_cast<u8*>(buf->head.base));
	if (buf->head.len < hdrlen) {
		nfs_trace(NFSDBG_XDR, "NFS: READ reply header overflowed:length %u > %u\n", hdrlen, buf->head.len);
		return -EIO;
	}
	if (buf->head.len != hdrlen) {
		nfs_trace(NFSDBG_XDR, "NFS: READ header is short. iovec will be shifted.\n");
		xdr_shift_buf(buf, buf->head.len - hdrlen);
	}
	u32 recvd = buf->len > hdrlen ? buf->len - hdrlen : 0;
	if (count > recvd) {
		nfs_trace(NFSDBG_XDR, "NFS: server cheating in read reply: count %u > recvd %u\n", count, recvd);
		count = recvd;
		*cut = true;
	}
	if (count > buf->page_len) {
		// More than was asked for: only the pages are ours to fill.
		count = buf->page_len;
		*cut = true;
	}
	if (count < res->count)
		res->count = count;
	return static_cast<int>(count);
}

// Version-2 messages (RFC 1094): fixed 32-byte handles, 32-bit sizes and
// offsets, microsecond times.  The decoders read through the same bounded
// reader as version 3's: a reply shorter than its own counts gives -EIO.
namespace {

// Sizes in words.
constexpr unsigned FH2_SZ = NFS2_FHSIZE / 4, FATTR2_SZ = 17, SATTR2_SZ = 8, NAME2_SZ = 1 + NFS_MAXNAMLEN / 4,
	DIROP2_SZ = FH2_SZ + NAME2_SZ, PATH2_SZ = 1 + NFS_MAXPATHLEN / 4, STAT2_SZ = 1;
static_assert(DIROP2_SZ == 72 && FH2_SZ + SATTR2_SZ == 16);
constexpr unsigned READDIR2_DATA_SZ = XDR_PAGE_SIZE / 4;
// The reply words before READ data: status, attributes and the data's length.
constexpr unsigned READ2RES_SZ = STAT2_SZ + FATTR2_SZ + 1;
// A time field that is not being set.
constexpr u32 NFS2_UNSET = 0xffffffffu;

xdr_word* encode_fh2(xdr_word* p, const nfs_file_handle* fh)
{
	// A version-2 handle is 32 bytes on the wire, whatever was stored.
	u8 raw[NFS2_FHSIZE] = {};
	memcpy(raw, fh->data, fh->size < NFS2_FHSIZE ? fh->size : NFS2_FHSIZE);
	return xdr_encode_opaque_fixed(p, raw, NFS2_FHSIZE);
}

xdr_word* encode_time2(xdr_word* p, u32 sec, u32 usec) { return xdr_put_word(xdr_put_word(p, sec), usec); }

// A time to set: the given one, the server's ("now": microseconds of a
// whole second), or unset.
xdr_word* encode_set_time2(xdr_word* p, unsigned valid, unsigned now_bit, unsigned set_bit, const timespec& t)
{
	if (valid & set_bit)
		return encode_time2(p, static_cast<u32>(t.tv_sec), static_cast<u32>(t.tv_nsec / 1000));
	if (valid & now_bit)
		return encode_time2(p, static_cast<u32>(t.tv_sec), 1000000);
	return encode_time2(p, NFS2_UNSET, NFS2_UNSET);
}

xdr_word* encode_sattr2(xdr_word* p, const inode_attr_change* a)
{
	p = xdr_put_word(p, (a->valid & CHG_MODE) ? a->new_mode : NFS2_UNSET);
	p = xdr_put_word(p, (a->valid & CHG_UID) ? a->new_uid : NFS2_UNSET);
	p = xdr_put_word(p, (a->valid & CHG_GID) ? a->new_gid : NFS2_UNSET);
	p = xdr_put_word(p, (a->valid & CHG_SIZE) ? static_cast<u32>(a->new_size) : NFS2_UNSET);
	p = encode_set_time2(p, a->valid, CHG_ATIME, CHG_ATIME_SET, a->new_atime);
	return encode_set_time2(p, a->valid, CHG_MTIME, CHG_MTIME_SET, a->new_mtime);
}

timespec decode_time2(nfs_reply_reader& r)
{
	timespec t;
	t.tv_sec = static_cast<long>(r.word());
	t.tv_nsec = static_cast<long>(r.word() * 1000);
	return t;
}

bool decode_fh2(nfs_reply_reader& r, nfs_file_handle* fh)
{
	const u8* b = r.bytes(NFS2_FHSIZE);
	if (!b)
		return false;
	memset(fh, 0, sizeof(*fh));
	fh->size = NFS2_FHSIZE;
	memcpy(fh->data, b, NFS2_FHSIZE);
	return true;
}

// Encoders -------------------------------------------------------------------------------

xdr_word* put_sattrargs2(xdr_word* p, const nfs_sattrargs& a) { return encode_sattr2(encode_fh2(p, a.fh), a.sattr); }

xdr_word* put_symlinkargs2(xdr_word* p, const nfs_symlinkargs& a)
{
	p = encode_fh2(p, a.fromfh);
	p = xdr_encode_opaque(p, a.fromname, a.fromlen);
	p = xdr_encode_opaque(p, a.target, a.tolen);
	return encode_sattr2(p, a.sattr);
}

xdr_word* put_readdirargs2(xdr_word* p, const nfs_readdirargs& a)
{
	p = encode_fh2(p, a.fh);
	p = xdr_put_word(p, static_cast<u32>(a.cookie));
	return xdr_put_word(p, a.count);
}

xdr_word* put_readargs2(xdr_word* p, const nfs_readargs& a)
{
	p = encode_fh2(p, a.fh);
	p = xdr_put_word(p, static_cast<u32>(a.offset));
	p = xdr_put_word(p, a.count);
	return xdr_put_word(p, a.count);   // totalcount
}

xdr_word* put_writeargs2(xdr_word* p, const nfs_writeargs& a)
{
	u32 offset = static_cast<u32>(a.offset);
	p = encode_fh2(p, a.fh);
	p = xdr_put_word(p, offset);     // beginoffset
	p = xdr_put_word(p, offset);
	p = xdr_put_word(p, a.count);    // totalcount
	return xdr_put_word(p, a.count); // the data's length
}

// Version 2 for the bodies both versions share.
struct nfs2_xdr {
	static constexpr nfs_fh_encoder encode_fh = encode_fh2;
	static constexpr nfs_sattr_encoder encode_sattr = encode_sattr2;
	static constexpr nfs_fattr_decoder decode_fattr = nfs2_decode_fattr;
	static constexpr auto put_read_head = put_readargs2;
	static constexpr auto put_write_head = put_writeargs2;
	static constexpr unsigned read_res_words = READ2RES_SZ;
};

constexpr kxdrproc_t enc2_fhandle = nfs_xdr_encoder<nfs_file_handle, nfs_put_fhandle<nfs2_xdr>>,
		     enc2_sattrargs = nfs_xdr_encoder<nfs_sattrargs, put_sattrargs2>,
		     enc2_diropargs = nfs_xdr_encoder<nfs_diropargs, nfs_put_diropargs<nfs2_xdr>>,
		     enc2_createargs = nfs_xdr_encoder<nfs_createargs, nfs_put_name_sattr_args<nfs2_xdr>>,
		     enc2_renameargs = nfs_xdr_encoder<nfs_renameargs, nfs_put_renameargs<nfs2_xdr>>,
		     enc2_linkargs = nfs_xdr_encoder<nfs_linkargs, nfs_put_linkargs<nfs2_xdr>>,
		     enc2_symlinkargs = nfs_xdr_encoder<nfs_symlinkargs, put_symlinkargs2>,
		     enc2_readdirargs = nfs_xdr_encoder<nfs_readdirargs, put_readdirargs2>,
		     enc2_readargs = nfs_enc_readargs<nfs2_xdr>, enc2_writeargs = nfs_enc_writeargs<nfs2_xdr>;

// Decoders -------------------------------------------------------------------------------

int dec2_stat(rpc_request_slot* slot, xdr_word* p, void*)
{
	nfs_reply_reader r(slot, p);
	return r.status();
}

int get_diropres2(nfs_reply_reader& r, nfs_diropres& res, int status)
{
	if (status)
		return status;
	if (!decode_fh2(r, res.fh))
		return -EIO;
	nfs2_decode_fattr(r, res.attrs);
	return r.finish(0);
}

int get_writeres2(nfs_reply_reader& r, nfs_writeres& res, int status)
{
	// Every version-2 write is on stable storage when it is answered.
	res.verf->committed = NFS_FILE_SYNC;
	memset(res.verf->verifier, 0, sizeof(res.verf->verifier));
	return nfs_get_attrstat<nfs2_xdr>(r, *res.attrs, status);
}

int get_statfsres2(nfs_reply_reader& r, nfs2_statfs& res, int status)
{
	if (status)
		return status;
	res.tsize = r.word();
	res.bsize = r.word();
	res.blocks = r.word();
	res.bfree = r.word();
	res.bavail = r.word();
	return r.finish(0);
}

int get_readlinkres2(nfs_reply_reader& r, nfs_readlinkres& res, int status)
{
	if (status)
		return status;
	return nfs_get_link_text(r, res);
}

// A version-2 entry: a word each for the file id and the cookie, nothing
// after them.
int get_readdirres2(nfs_reply_reader& r, nfs_readdirres& res, int status)
{
	if (status)
		return status;
	return nfs_copy_dir_entries(
		r, res, [](nfs_reply_reader& e) { return nfs_check_dir_entry<1>(e, [](nfs_reply_reader&) { return 0; }); });
}

// READ: the bytes the server claims are cut to what arrived; end of file
// is the procedure's to find (from the attributes).
int dec2_readres(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* res = static_cast<nfs_readres*>(obj);
	nfs_reply_reader r(slot, p);
	int status = r.status();
	if (r.bad)
		return status;
	if (status)
		return status;
	nfs2_decode_fattr(r, res->attrs);
	u32 count = r.word();
	if (r.bad)
		return -EIO;
	bool cut;
	int got = nfs_read_reply_data(slot, r, count, res, &cut);
	if (got < 0)
		return got;
	nfs_trace(NFSDBG_XDR, "RPC:      readres OK count %u\n", static_cast<u32>(got));
	res->eof = 0;
	return got;
}

constexpr kxdrproc_t dec2_attrstat = nfs_xdr_decoder<nfs_attributes, nfs_get_attrstat<nfs2_xdr>>,
		     dec2_diropres = nfs_xdr_decoder<nfs_diropres, get_diropres2>,
		     dec2_writeres = nfs_xdr_decoder<nfs_writeres, get_writeres2>,
		     dec2_statfsres = nfs_xdr_decoder<nfs2_statfs, get_statfsres2>,
		     dec2_readlinkres = nfs_xdr_decoder<nfs_readlinkres, get_readlinkres2>,
		     dec2_readdirres = nfs_xdr_decoder<nfs_readdirres, get_readdirres2>;

} // namespace

void nfs2_decode_fattr(nfs_reply_reader& r, nfs_attributes* attrs)
{
	xdr_word* q = r.take(FATTR2_SZ);
	if (!q)
		return;
	nfs_reply_reader f(q, q + FATTR2_SZ);
	u32 type = f.word();
	attrs->type = type <= NFFIFO ? type : NFBAD;
	attrs->mode = f.word();
	attrs->nlink = f.word();
	attrs->uid = f.word();
	attrs->gid = f.word();
	attrs->size = f.word();
	attrs->v2_blocksize = f.word();
	u32 rdev = f.word();
	attrs->v2_blocks = f.word();
	attrs->fsid.major = f.word();
	attrs->fsid.minor = 0;
	attrs->fileid = f.word();
	attrs->atime = decode_time2(f);
	attrs->mtime = decode_time2(f);
	attrs->ctime = decode_time2(f);
	// The "new" 32-bit device encoding: major in bits 8-19, minor in
	// bits 0-7 and 20-31.
	u32 major = (rdev >> 8) & 0xfff, minor = (rdev & 0xff) | ((rdev >> 12) & 0xfff00);
	attrs->rdev = major << 20 | minor;
	if (attrs->type == NFCHR && rdev == NFS2_UNSET) {
		// How a version-2 server says FIFO.
		attrs->type = NFFIFO;
		attrs->mode = (attrs->mode & ~S_IFMT) | S_IFIFO;
		attrs->rdev = 0;
	}
	attrs->present |= NFS_ATTR_FATTR;
}

rpc_procedure_entry nfs2_procedures[NFS2PROC_COUNT] = {
	{},
	rpc_proc(NFS2PROC_GETATTR, "GETATTR", enc2_fhandle, dec2_attrstat, FH2_SZ, STAT2_SZ + FATTR2_SZ, 1),
	rpc_proc(NFS2PROC_SETATTR, "SETATTR", enc2_sattrargs, dec2_attrstat, FH2_SZ + SATTR2_SZ, STAT2_SZ + FATTR2_SZ, 0),
	{},
	rpc_proc(NFS2PROC_LOOKUP, "LOOKUP", enc2_diropargs, dec2_diropres, DIROP2_SZ, STAT2_SZ + FH2_SZ + FATTR2_SZ, 2),
	rpc_proc(NFS2PROC_READLINK, "READLINK", enc2_fhandle, dec2_readlinkres, FH2_SZ, STAT2_SZ + PATH2_SZ, 3),
	rpc_proc(NFS2PROC_READ, "READ", enc2_readargs, dec2_readres, FH2_SZ + 3, READ2RES_SZ, 3),
	{},
	rpc_proc(NFS2PROC_WRITE, "WRITE", enc2_writeargs, dec2_writeres, FH2_SZ + 4, STAT2_SZ + FATTR2_SZ, 4),
	rpc_proc(NFS2PROC_CREATE, "CREATE", enc2_createargs, dec2_diropres, DIROP2_SZ + SATTR2_SZ, STAT2_SZ + FH2_SZ + FATTR2_SZ, 0),
	rpc_proc(NFS2PROC_REMOVE, "REMOVE", enc2_diropargs, dec2_stat, DIROP2_SZ, STAT2_SZ, 0),
	rpc_proc(NFS2PROC_RENAME, "RENAME", enc2_renameargs, dec2_stat, DIROP2_SZ * 2, STAT2_SZ, 0),
	rpc_proc(NFS2PROC_LINK, "LINK", enc2_linkargs, dec2_stat, FH2_SZ + DIROP2_SZ, STAT2_SZ, 0),
	rpc_proc(NFS2PROC_SYMLINK, "SYMLINK", enc2_symlinkargs, dec2_stat, DIROP2_SZ + PATH2_SZ + SATTR2_SZ, STAT2_SZ, 0),
	rpc_proc(NFS2PROC_MKDIR, "MKDIR", enc2_createargs, dec2_diropres, DIROP2_SZ + SATTR2_SZ, STAT2_SZ + FH2_SZ + FATTR2_SZ, 0),
	rpc_proc(NFS2PROC_RMDIR, "RMDIR", enc2_diropargs, dec2_stat, DIROP2_SZ, STAT2_SZ, 0),
	rpc_proc(NFS2PROC_READDIR, "READDIR", enc2_readdirargs, dec2_readdirres, FH2_SZ + 2, STAT2_SZ + READDIR2_DATA_SZ, 3),
	rpc_proc(NFS2PROC_STATFS, "STATFS", enc2_fhandle, dec2_statfsres, FH2_SZ, STAT2_SZ + 5, 0),
};

const rpc_version_entry nfs_version2 = { 2, NFS2PROC_COUNT, nfs2_procedures };

// Directory entries in a page, as checked by the READDIR decoder.
xdr_word* nfs2_decode_dirent(xdr_word* p, xdr_word* end, nfs_dir_entry* entry, int)
{
	return nfs_decode_dirent_with(
		p, end, entry, [](nfs_reply_reader& r) -> u64 { return r.word(); }, [](nfs_reply_reader&) { return true; });
}
