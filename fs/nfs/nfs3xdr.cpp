// NFS version 3 messages: the argument encoders and reply decoders of the
// procedure table and the directory-entry decoder that walks the READDIR
// replies kept in a directory's pages.  Every decoder reads through a
// bounded reader: a reply shorter than its own counts gives -EIO, never a
// read past what arrived.
#include "internal.h"
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/debug.h>

namespace {

// Sizes in words.
constexpr unsigned FH_SZ = 1 + NFS3_FHSIZE / 4, FATTR_SZ = 21, POSTOP_SZ = 1 + FATTR_SZ, PREOP_SZ = 1 + 6,
	WCC_SZ = PREOP_SZ + POSTOP_SZ, SATTR_SZ = 15, DIROP_SZ = FH_SZ + 1 + NFS_MAXNAMLEN / 4 + 1, STAT_SZ = 1;
// Reply room for the entries of one READDIR (the transfer size is capped
// at a page) and for link text.
constexpr unsigned READDIR_DATA_SZ = XDR_PAGE_SIZE / 4, READLINK_DATA_SZ = NFS3_MAXPATHLEN / 4;

// One row per file type a server can send: the S_IF bits that go into the mode, and the type
// constant kept in nfs_attributes.
struct type_map {
	u32 mode_bits;
	u32 v2_type;
};
// Indexed directly by the type number on the wire, so the order of the rows matters: 1 gives a
// regular file, 2 a directory, 5 a symbolic link. Row 8 is the catch-all to which
// nfs3_decode_fattr brings larger numbers; like row 0 it adds no type bits to the mode.
constexpr type_map nfs3_types[9] = {
	{ 0, NFNON }, { S_IFREG, NFREG }, { S_IFDIR, NFDIR }, { S_IFBLK, NFBLK }, { S_IFCHR, NFCHR },
	{ S_IFLNK, NFLNK }, { S_IFSOCK, NFSOCK }, { S_IFIFO, NFFIFO }, { 0, NFBAD },
};

// Goes out as a variable-length opaque, a length word and then the bytes, because version 3
// handles differ in size.
xdr_word* encode_fh(xdr_word* p, const nfs_file_handle* fh)
{
	return xdr_encode_opaque(p, fh->data, fh->size);
}

xdr_word* encode_name(xdr_word* p, const char* name, unsigned len) { return xdr_encode_opaque(p, name, len); }

xdr_word* encode_time(xdr_word* p, const timespec& t)
{
	p = xdr_put_word(p, static_cast<u32>(t.tv_sec));
	return xdr_put_word(p, static_cast<u32>(t.tv_nsec));
}

// A 64-bit number travels as two words, the high half first: 0x100000002 is sent as 1 and then 2.
xdr_word* encode_hyper(xdr_word* p, u64 v)
{
	p = xdr_put_word(p, static_cast<u32>(v >> 32));
	return xdr_put_word(p, static_cast<u32>(v));
}

// A set-it word, then the value where it is set.
xdr_word* encode_optional(xdr_word* p, bool set, u32 v)
{
	p = xdr_put_word(p, set ? 1 : 0);
	return set ? xdr_put_word(p, v) : p;
}

// A time to set: 2 with the client's time, else 1 for the server's time or 0.
xdr_word* encode_set_time(xdr_word* p, unsigned valid, unsigned now_bit, unsigned set_bit, const timespec& t)
{
	if (valid & set_bit)
		return encode_time(xdr_put_word(p, 2), t);
	return xdr_put_word(p, (valid & now_bit) ? 1 : 0);
}

// Each field has its own set-it word, so the length varies with a->valid. With everything set it
// is 2 words each for mode, uid and gid, and 3 each for size, atime and mtime: 15 in all, which is
// SATTR_SZ. The server reads the fields by position, so their order is fixed.
xdr_word* encode_sattr(xdr_word* p, const inode_attr_change* a)
{
	// Only the permission, set-id and sticky bits are sent; the file type is masked off, so
	// 0100644 goes out as 0644.
	p = encode_optional(p, a->valid & CHG_MODE, a->new_mode & 07777);
	p = encode_optional(p, a->valid & CHG_UID, a->new_uid);
	p = encode_optional(p, a->valid & CHG_GID, a->new_gid);
	// The size is a hyper, which encode_optional's single word cannot hold, so its set-it word is
	// written here.
	if (a->valid & CHG_SIZE)
		p = encode_hyper(xdr_put_word(p, 1), static_cast<u64>(a->new_size));
	else
		p = xdr_put_word(p, 0);
	// The _SET bit wins over the plain one: with both present the client's own time is sent, with
	// CHG_ATIME alone the server uses its clock.
	p = encode_set_time(p, a->valid, CHG_ATIME, CHG_ATIME_SET, a->new_atime);
	return encode_set_time(p, a->valid, CHG_MTIME, CHG_MTIME_SET, a->new_mtime);
}

timespec decode_time(nfs_reply_reader& r)
{
	timespec t;
	t.tv_sec = static_cast<long>(r.word());
	t.tv_nsec = static_cast<long>(r.word());
	return t;
}

// Reads a length word and that many bytes. On false the target handle is unchanged and r.bad tells
// of the failure, so callers may return -EIO at once.
bool decode_fh(nfs_reply_reader& r, nfs_file_handle* fh)
{
	u32 len = r.word();
	if (r.bad)
		return false;
	// The length comes from the server and sizes the memcpy below, so it is checked before any
	// byte is copied.
	if (len > NFS3_FHSIZE) {
		nfs_trace(NFSDBG_XDR, "NFS: file handle size (%u) too big\n", len);
		// The word itself was read without trouble, so the reader would not know of this failure;
		// marking it bad keeps later checks of the reader from passing.
		r.bad = true;
		return false;
	}
	const u8* b = r.bytes(len);
	if (!b)
		return false;
	fh->size = static_cast<u16>(len);
	memcpy(fh->data, b, len);
	// Clears the tail, so that a short handle read over a longer one leaves none of the old bytes
	// behind.
	memset(fh->data + len, 0, sizeof(fh->data) - len);
	return true;
}

// Attributes are optional in a reply. When the leading word is 0 nothing more is read and attrs
// stays as it was, so the caller must have cleared attrs->present beforehand to tell the two cases
// apart.
void decode_post_op_attr(nfs_reply_reader& r, nfs_attributes* attrs)
{
	if (r.word())
		nfs3_decode_fattr(r, attrs);
}

// Reads the attributes from before the operation (size, mtime, ctime) and then those from after
// it; each half may be absent without the other.
void decode_wcc_data(nfs_reply_reader& r, nfs_attributes* attrs)
{
	if (r.word()) {
		attrs->size_before = r.hyper();
		attrs->mtime_before = decode_time(r);
		attrs->ctime_before = decode_time(r);
		// The fields above may have been filled from a reply that ran out, so they are declared
		// valid only if the reader is still good.
		if (!r.bad)
			attrs->present |= NFS_ATTR_WCC;
	}
	decode_post_op_attr(r, attrs);
}

// Encoders -------------------------------------------------------------------------------

xdr_word* put_sattrargs(xdr_word* p, const nfs_sattrargs& a)
{
	p = encode_fh(p, a.fh);
	p = encode_sattr(p, a.sattr);
	return xdr_put_word(p, 0);   // no guard
}

xdr_word* put_accessargs(xdr_word* p, const nfs_accessargs& a) { return xdr_put_word(encode_fh(p, a.fh), a.access); }

xdr_word* put_createargs(xdr_word* p, const nfs_createargs& a)
{
	p = encode_fh(p, a.fh);
	p = encode_name(p, a.name, a.len);
	// The mode decides what follows: an exclusive create sends the two verifier words in place of
	// attributes, so a.sattr is ignored for it. The verifier words are stored as they are, with no
	// byte-order conversion, since the server only compares them.
	p = xdr_put_word(p, static_cast<u32>(a.createmode));
	if (a.createmode != NFS3_CREATE_EXCLUSIVE)
		return encode_sattr(p, a.sattr);
	*p++ = a.verifier[0];
	*p++ = a.verifier[1];
	return p;
}

// The attributes stand between the name and the link text, so the nfs_put_name_sattr_args body
// used for MKDIR would cover only the first part.
xdr_word* put_symlinkargs(xdr_word* p, const nfs_symlinkargs& a)
{
	p = encode_fh(p, a.fromfh);
	p = encode_name(p, a.fromname, a.fromlen);
	p = encode_sattr(p, a.sattr);
	return xdr_encode_opaque(p, a.target, a.tolen);
}

xdr_word* put_mknodargs(xdr_word* p, const nfs_mknodargs& a)
{
	p = encode_fh(p, a.fh);
	p = encode_name(p, a.name, a.len);
	p = xdr_put_word(p, a.type);
	p = encode_sattr(p, a.sattr);
	if (a.type == 3 || a.type == 4) {   // block and character devices
		// Splits the device number into a major above 20 bits of minor, the same layout
		// nfs3_decode_fattr builds: 0x800001 is sent as 8 and 1.
		p = xdr_put_word(p, a.rdev >> 20);
		p = xdr_put_word(p, a.rdev & 0xfffff);
	}
	return p;
}

// Serves both READDIR and READDIRPLUS. The plain call takes 5 words after the handle (cookie 2,
// verifier 2, count 1) and the plus call 6, matching the sizes in nfs3_procedures.
xdr_word* put_readdirargs(xdr_word* p, const nfs_readdirargs& a)
{
	p = encode_fh(p, a.fh);
	p = encode_hyper(p, a.cookie);
	// The verifier is the server's opaque value and goes back byte for byte, so it is copied
	// without conversion; p then moves on by its two words.
	memcpy(p, a.verifier, 8);
	p += 2;
	// READDIRPLUS has two limits: one for the names and cookies alone, and one for the whole
	// reply. The first is set to an eighth of the second, so a count of 4096 sends 512 and then
	// 4096.
	if (a.plus)
		p = xdr_put_word(p, a.count >> 3);
	return xdr_put_word(p, a.count);
}

// The reply words before READ data: status, attributes, count, eof and
// the data's length.
constexpr unsigned READ3RES_SZ = STAT_SZ + POSTOP_SZ + 3;

xdr_word* put_readargs(xdr_word* p, const nfs_readargs& a)
{
	p = encode_fh(p, a.fh);
	p = encode_hyper(p, a.offset);
	return xdr_put_word(p, a.count);
}

// Writes only the head of a WRITE. The count appears twice on purpose: first as the argument of
// the call, then as the length word of the opaque data that has to follow directly.
xdr_word* put_writeargs(xdr_word* p, const nfs_writeargs& a)
{
	p = encode_fh(p, a.fh);
	p = encode_hyper(p, a.offset);
	p = xdr_put_word(p, a.count);
	p = xdr_put_word(p, a.stable);
	return xdr_put_word(p, a.count);
}

// Version 3 for the bodies both versions share.
struct nfs3_xdr {
	// The :: is needed because the member has the same name as the function and would otherwise
	// hide it inside the struct.
	static constexpr nfs_fh_encoder encode_fh = ::encode_fh;
	static constexpr nfs_sattr_encoder encode_sattr = ::encode_sattr;
	static constexpr nfs_fattr_decoder decode_fattr = nfs3_decode_fattr;
	static constexpr auto put_read_head = put_readargs;
	static constexpr auto put_write_head = put_writeargs;
	// 1 status word, 22 for the optional attributes and 3 for count, eof and length: 26 words
	// before the data when the attributes are present.
	static constexpr unsigned read_res_words = READ3RES_SZ;
};

// Each constant wraps a typed body into the untyped kxdrproc_t of the procedure table, so the
// argument type named here must be the one callers pass for that procedure; the table itself
// cannot check it. MKDIR takes an nfs_createargs, and LOOKUP, REMOVE and RMDIR share
// enc_diropargs.
constexpr kxdrproc_t enc_fhandle = nfs_xdr_encoder<nfs_file_handle, nfs_put_fhandle<nfs3_xdr>>,
		     enc_sattrargs = nfs_xdr_encoder<nfs_sattrargs, put_sattrargs>,
		     enc_diropargs = nfs_xdr_encoder<nfs_diropargs, nfs_put_diropargs<nfs3_xdr>>,
		     enc_accessargs = nfs_xdr_encoder<nfs_accessargs, put_accessargs>,
		     enc_createargs = nfs_xdr_encoder<nfs_createargs, put_createargs>,
		     enc_mkdirargs = nfs_xdr_encoder<nfs_createargs, nfs_put_name_sattr_args<nfs3_xdr>>,
		     enc_symlinkargs = nfs_xdr_encoder<nfs_symlinkargs, put_symlinkargs>,
		     enc_mknodargs = nfs_xdr_encoder<nfs_mknodargs, put_mknodargs>,
		     enc_renameargs = nfs_xdr_encoder<nfs_renameargs, nfs_put_renameargs<nfs3_xdr>>,
		     enc_linkargs = nfs_xdr_encoder<nfs_linkargs, nfs_put_linkargs<nfs3_xdr>>,
		     enc_readdirargs = nfs_xdr_encoder<nfs_readdirargs, put_readdirargs>;

constexpr kxdrproc_t enc_readargs = nfs_enc_readargs<nfs3_xdr>, enc_writeargs = nfs_enc_writeargs<nfs3_xdr>;

// COMMIT borrows the WRITE arguments but sends only the handle, offset and count; a.stable is not
// used.
xdr_word* put_commitargs(xdr_word* p, const nfs_writeargs& a)
{
	return xdr_put_word(encode_hyper(encode_fh(p, a.fh), a.offset), a.count);
}

constexpr kxdrproc_t enc_commitargs = nfs_xdr_encoder<nfs_writeargs, put_commitargs>;

// Decoders -------------------------------------------------------------------------------

// The replies whose object attributes come whatever the status and the
// rest only on success.
template <typename Res, nfs_attributes* Res::*Attrs, int (*Ok)(nfs_reply_reader&, Res&)>
int get_attrs_then(nfs_reply_reader& r, Res& res, int status)
{
	// Read before the status is looked at, because the attributes are in the reply of a failed
	// call too and the reader must pass them to reach the rest.
	decode_post_op_attr(r, res.*Attrs);
	if (status)
		return r.finish(status);
	return Ok(r, res);
}

// Attrs names the member that receives the attributes and Ok the body that reads the rest, so a
// reply type needs only its success part written out.
template <typename Res, nfs_attributes* Res::*Attrs, int (*Ok)(nfs_reply_reader&, Res&)>
constexpr kxdrproc_t attrs_decoder = nfs_xdr_decoder<Res, get_attrs_then<Res, Attrs, Ok>>;

int get_wccstat(nfs_reply_reader& r, nfs_attributes& attrs, int status)
{
	decode_wcc_data(r, &attrs);
	return r.finish(status);
}

// On success the reply holds the handle, the object's attributes and the directory's attributes;
// on failure only the last of these. The directory's are therefore read on both paths.
int get_lookupres(nfs_reply_reader& r, nfs_diropres& res, int status)
{
	if (!status) {
		if (!decode_fh(r, res.fh))
			return -EIO;
		decode_post_op_attr(r, res.attrs);
	}
	decode_post_op_attr(r, res.dir_attrs);
	return r.finish(status);
}

int get_access(nfs_reply_reader& r, nfs_accessres& res)
{
	res.access = r.word();
	return r.finish(0);
}

// Shared by CREATE, MKDIR, SYMLINK and MKNOD. A server may succeed without returning a handle, so
// callers must be ready for a zeroed res.fh together with a result of 0.
int get_createres(nfs_reply_reader& r, nfs_diropres& res, int status)
{
	if (!status) {
		if (r.word()) {
			if (!decode_fh(r, res.fh))
				return -EIO;
			decode_post_op_attr(r, res.attrs);
		} else {
			// No handle was sent: it is zeroed, giving size 0, and the attributes are still
			// decoded, only to move the reader on to the directory's data. Their present bits are
			// then cleared so that nobody uses attributes that have no handle to go with them.
			memset(res.fh, 0, sizeof(*res.fh));
			decode_post_op_attr(r, res.attrs);
			res.attrs->present = 0;
		}
	}
	// Sent for failed calls as well, so it stands outside the success branch.
	decode_wcc_data(r, res.dir_attrs);
	return r.finish(status);
}

int get_renameres(nfs_reply_reader& r, nfs_renameres& res, int status)
{
	// The two directories come in the order source, target, whatever the status; swapping these
	// lines would give each directory the other's attributes.
	decode_wcc_data(r, res.from_attrs);
	decode_wcc_data(r, res.to_attrs);
	return r.finish(status);
}

int get_linkres(nfs_reply_reader& r, nfs_linkres& res, int status)
{
	decode_post_op_attr(r, res.attrs);
	decode_wcc_data(r, res.dir_attrs);
	return r.finish(status);
}

// What READDIRPLUS adds to an entry after its cookie, checked in place:
// the attributes and the handle, each behind its value-follows word.
int check_plus_part(nfs_reply_reader& t)
{
	// The attributes are only stepped over here. Their contents are decoded later, by
	// nfs3_decode_dirent, when the page is walked.
	if (t.word())
		t.take(FATTR_SZ);
	if (t.word()) {
		u32 fhlen = t.word();
		// A length word that did not arrive gives 1, kept apart from the -EIO of a handle that is
		// too long. Other shortfalls return 0 and show only in t.bad.
		if (t.bad)
			return 1;
		if (fhlen > NFS3_FHSIZE) {
			nfs_trace(NFSDBG_XDR, "NFS: giant filehandle in readdir (len 0x%x)!\n", fhlen);
			return -EIO;
		}
		t.bytes(fhlen);
	}
	return 0;
}

// A version-3 entry: hypers for the file id and the cookie, then the
// READDIRPLUS part.
int get_readdir(nfs_reply_reader& r, nfs_readdirres& res)
{
	// The directory's cookie verifier, 8 bytes, stands before the first entry. It must be taken
	// even if the caller has no place for it, or the entries would be read from the wrong word.
	xdr_word* verf = r.take(2);
	if (!verf)
		return -EIO;
	if (res.verifier)
		memcpy(res.verifier, verf, 8);
	// The entry checker is handed down as nested lambdas; res.plus is captured by value, and for a
	// plain READDIR the plus part is passed as 0 without reading a word.
	return nfs_copy_dir_entries(r, res, [plus = res.plus](nfs_reply_reader& e) {
		return nfs_check_dir_entry<2>(e, [plus](nfs_reply_reader& t) { return plus ? check_plus_part(t) : 0; });
	});
}

// Six hypers, 12 words. The reply size in the table has one word more, which is not read here.
int get_fsstat(nfs_reply_reader& r, nfs_fsstat& res)
{
	res.tbytes = r.hyper();
	res.fbytes = r.hyper();
	res.abytes = r.hyper();
	res.tfiles = r.hyper();
	res.ffiles = r.hyper();
	res.afiles = r.hyper();
	return r.finish(0);
}

int get_fsinfo(nfs_reply_reader& r, nfs_fsinfo& res)
{
	res.rtmax = r.word();
	res.rtpref = r.word();
	res.rtmult = r.word();
	res.wtmax = r.word();
	res.wtpref = r.word();
	res.wtmult = r.word();
	res.dtpref = r.word();
	res.maxfilesize = r.hyper();
	// This reply's decoder reads no lease time, so the field is set to 0 instead of keeping what
	// the caller had there. Reading stops after maxfilesize; the words behind it are left alone.
	res.lease_time = 0;
	return r.finish(0);
}

// Takes the first two of the reply's words; the table leaves room for 6.
int get_pathconf(nfs_reply_reader& r, nfs_pathconf& res)
{
	res.max_link = r.word();
	res.max_namelen = r.word();
	return r.finish(0);
}

// READ: the bytes the server claims are cut to what arrived; a data
// length other than the count is refused.
int dec_readres(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	// Written against the slot directly, not through nfs_xdr_decoder, because nfs_read_reply_data
	// needs the slot to deal with the data behind the head.
	auto* res = static_cast<nfs_readres*>(obj);
	nfs_reply_reader r(slot, p);
	int status = r.status();
	// Without a status word there is nothing more to decode, so what status() gave is returned as
	// it is.
	if (r.bad)
		return status;
	decode_post_op_attr(r, res->attrs);
	if (status)
		return r.finish(status);
	u32 count = r.word();
	res->eof = static_cast<int>(r.word());
	u32 ocount = r.word();
	// Checked once after the three words: count and ocount mean nothing if the reader ran out on
	// the way.
	if (r.bad)
		return -EIO;
	// The count is given twice, as a result and as the length of the opaque data. If they differ
	// there is no telling how much is data, so the reply is refused before any of it is used.
	if (ocount != count) {
		nfs_trace(NFSDBG_XDR, "NFS: READ count doesn't match RPC opaque count.\n");
		return -EIO;
	}
	bool cut;
	int got = nfs_read_reply_data(slot, r, count, res, &cut);
	if (cut)
		res->eof = 0;   // the end of the file was not among what arrived
	return got;
}

// The server's write verifier of a WRITE or COMMIT reply.
bool get_verifier(nfs_reply_reader& r, nfs_write_verifier* verf)
{
	const u8* v = r.bytes(8);
	if (!v)
		return false;
	memcpy(verf->verifier, v, 8);
	return true;
}

// The result of a good WRITE is the number of bytes the server took, not 0, so callers can see a
// short write from the return value.
int get_writeres(nfs_reply_reader& r, nfs_writeres& res, int status)
{
	decode_wcc_data(r, res.attrs);
	if (status)
		return r.finish(status);
	res.count = r.word();
	// How firmly the server stored the data, which may differ from the a.stable asked for.
	res.verf->committed = r.word();
	if (!get_verifier(r, res.verf))
		return -EIO;
	return r.finish(static_cast<int>(res.count));
}

int get_commitres(nfs_reply_reader& r, nfs_writeres& res, int status)
{
	decode_wcc_data(r, res.attrs);
	if (status)
		return r.finish(status);
	return get_verifier(r, res.verf) ? 0 : -EIO;
}

// The reply side of the table. SETATTR, REMOVE and RMDIR share dec_wccstat, and both directory
// reads share dec_readdirres, which looks at res.plus to tell them apart.
constexpr kxdrproc_t dec_attrstat = nfs_xdr_decoder<nfs_attributes, nfs_get_attrstat<nfs3_xdr>>,
		     dec_wccstat = nfs_xdr_decoder<nfs_attributes, get_wccstat>,
		     dec_lookupres = nfs_xdr_decoder<nfs_diropres, get_lookupres>,
		     dec_accessres = attrs_decoder<nfs_accessres, &nfs_accessres::attrs, get_access>,
		     dec_readlinkres = attrs_decoder<nfs_readlinkres, &nfs_readlinkres::attrs, nfs_get_link_text>,
		     dec_createres = nfs_xdr_decoder<nfs_diropres, get_createres>,
		     dec_renameres = nfs_xdr_decoder<nfs_renameres, get_renameres>,
		     dec_linkres = nfs_xdr_decoder<nfs_linkres, get_linkres>,
		     dec_readdirres = attrs_decoder<nfs_readdirres, &nfs_readdirres::dir_attrs, get_readdir>,
		     dec_fsstatres = attrs_decoder<nfs_fsstat, &nfs_fsstat::attrs, get_fsstat>,
		     dec_fsinfores = attrs_decoder<nfs_fsinfo, &nfs_fsinfo::attrs, get_fsinfo>,
		     dec_pathconfres = attrs_decoder<nfs_pathconf, &nfs_pathconf::attrs, get_pathconf>,
		     dec_writeres = nfs_xdr_decoder<nfs_writeres, get_writeres>,
		     dec_commitres = nfs_xdr_decoder<nfs_writeres, get_commitres>;

} // namespace

void nfs3_decode_fattr(nfs_reply_reader& r, nfs_attributes* attrs)
{
	// All 21 words are claimed at once: either the whole structure is there or attrs is left
	// untouched, with no half-filled state.
	xdr_word* q = r.take(FATTR_SZ);
	if (!q)
		return;
	// A second reader over just those words, so the single reads below need no checks: they add up
	// to exactly FATTR_SZ.
	nfs_reply_reader f(q, q + FATTR_SZ);
	u32 type = f.word();
	// The type comes from the server and indexes a nine-row table; 12, say, becomes 8 and so
	// NFBAD.
	if (type > 8)
		type = 8;
	attrs->type = nfs3_types[type].v2_type;
	// Type bits in the server's mode are dropped and rebuilt from the type, so the two cannot
	// disagree: type 2 with mode 0755 gives 040755.
	attrs->mode = (f.word() & ~S_IFMT) | nfs3_types[type].mode_bits;
	attrs->nlink = f.word();
	attrs->uid = f.word();
	attrs->gid = f.word();
	attrs->size = f.hyper();
	attrs->used = f.hyper();
	u32 major = f.word(), minor = f.word();
	// A device number fits only with a major below 4096 and a minor below 1048576. Larger ones
	// become 0, since shifting them together would name some other device.
	attrs->rdev = (major < (1u << 12) && minor < (1u << 20)) ? (major << 20 | minor) : 0;
	attrs->fsid.major = f.hyper();
	attrs->fsid.minor = 0;
	attrs->fileid = f.hyper();
	attrs->atime = decode_time(f);
	attrs->mtime = decode_time(f);
	attrs->ctime = decode_time(f);
	// Bits are added, not assigned, so an NFS_ATTR_WCC set earlier by decode_wcc_data survives.
	attrs->present |= NFS_ATTR_FATTR | NFS_ATTR_FATTR_V3;
}

// The argument encoders' tables keep the procedure numbers of the wire.
rpc_procedure_entry nfs3_procedures[NFS3PROC_COUNT] = {
	{},
	rpc_proc(NFS3PROC_GETATTR, "GETATTR", enc_fhandle, dec_attrstat, FH_SZ, STAT_SZ + FATTR_SZ, 1),
	rpc_proc(NFS3PROC_SETATTR, "SETATTR", enc_sattrargs, dec_wccstat, FH_SZ + SATTR_SZ + 3, STAT_SZ + WCC_SZ, 0),
	rpc_proc(NFS3PROC_LOOKUP, "LOOKUP", enc_diropargs, dec_lookupres, DIROP_SZ, STAT_SZ + FH_SZ + POSTOP_SZ * 2, 2),
	rpc_proc(NFS3PROC_ACCESS, "ACCESS", enc_accessargs, dec_accessres, FH_SZ + 1, STAT_SZ + POSTOP_SZ + 1, 1),
	rpc_proc(NFS3PROC_READLINK, "READLINK", enc_fhandle, dec_readlinkres, FH_SZ, STAT_SZ + POSTOP_SZ + 1 + READLINK_DATA_SZ,
		3),
	rpc_proc(NFS3PROC_READ, "READ", enc_readargs, dec_readres, FH_SZ + 3, READ3RES_SZ, 3),
	rpc_proc(NFS3PROC_WRITE, "WRITE", enc_writeargs, dec_writeres, FH_SZ + 5, STAT_SZ + WCC_SZ + 4, 4),
	rpc_proc(NFS3PROC_CREATE, "CREATE", enc_createargs, dec_createres, DIROP_SZ + 1 + SATTR_SZ,
		STAT_SZ + 1 + FH_SZ + POSTOP_SZ + WCC_SZ, 0),
	rpc_proc(NFS3PROC_MKDIR, "MKDIR", enc_mkdirargs, dec_createres, DIROP_SZ + SATTR_SZ, STAT_SZ + 1 + FH_SZ + POSTOP_SZ + WCC_SZ,
		0),
	rpc_proc(NFS3PROC_SYMLINK, "SYMLINK", enc_symlinkargs, dec_createres, DIROP_SZ + SATTR_SZ + 1 + NFS3_MAXPATHLEN / 4,
		STAT_SZ + 1 + FH_SZ + POSTOP_SZ + WCC_SZ, 0),
	rpc_proc(NFS3PROC_MKNOD, "MKNOD", enc_mknodargs, dec_createres, DIROP_SZ + 1 + SATTR_SZ + 2,
		STAT_SZ + 1 + FH_SZ + POSTOP_SZ + WCC_SZ, 0),
	rpc_proc(NFS3PROC_REMOVE, "REMOVE", enc_diropargs, dec_wccstat, DIROP_SZ, STAT_SZ + WCC_SZ, 0),
	rpc_proc(NFS3PROC_RMDIR, "RMDIR", enc_diropargs, dec_wccstat, DIROP_SZ, STAT_SZ + WCC_SZ, 0),
	rpc_proc(NFS3PROC_RENAME, "RENAME", enc_renameargs, dec_renameres, DIROP_SZ * 2, STAT_SZ + WCC_SZ * 2, 0),
	rpc_proc(NFS3PROC_LINK, "LINK", enc_linkargs, dec_linkres, FH_SZ + DIROP_SZ, STAT_SZ + POSTOP_SZ + WCC_SZ, 0),
	rpc_proc(NFS3PROC_READDIR, "READDIR", enc_readdirargs, dec_readdirres, FH_SZ + 5, STAT_SZ + POSTOP_SZ + 2 + READDIR_DATA_SZ,
		3),
	rpc_proc(NFS3PROC_READDIRPLUS, "READDIRPLUS", enc_readdirargs, dec_readdirres, FH_SZ + 6,
		STAT_SZ + POSTOP_SZ + 2 + READDIR_DATA_SZ, 3),
	rpc_proc(NFS3PROC_FSSTAT, "FSSTAT", enc_fhandle, dec_fsstatres, FH_SZ, STAT_SZ + POSTOP_SZ + 13, 0),
	rpc_proc(NFS3PROC_FSINFO, "FSINFO", enc_fhandle, dec_fsinfores, FH_SZ, STAT_SZ + POSTOP_SZ + 12, 0),
	rpc_proc(NFS3PROC_PATHCONF, "PATHCONF", enc_fhandle, dec_pathconfres, FH_SZ, STAT_SZ + POSTOP_SZ + 6, 0),
	rpc_proc(NFS3PROC_COMMIT, "COMMIT", enc_commitargs, dec_commitres, FH_SZ + 3, STAT_SZ + WCC_SZ + 2, 5),
};

// Slot 0 of nfs3_procedures is an empty entry, which lets a procedure number index the table
// directly.
const rpc_version_entry nfs_version3 = { 3, NFS3PROC_COUNT, nfs3_procedures };

// Directory entries in a page: the reply's entries as checked by the
// READDIR decoder, so the walk only needs to stay inside the page.
xdr_word* nfs3_decode_dirent(xdr_word* p, xdr_word* end, nfs_dir_entry* entry, int plus)
{
	auto plus_part = [entry, plus](nfs_reply_reader& r) {
		if (!plus)
			return true;
		// nfs3_decode_fattr only adds bits, so without this reset an entry that has no attributes
		// would seem to have those of the entry before it.
		entry->attrs->present = 0;
		if (r.word())
			nfs3_decode_fattr(r, entry->attrs);
		// Likewise for the handle: an entry without one ends up with size 0.
		memset(entry->fh, 0, sizeof(*entry->fh));
		if (r.word() && !decode_fh(r, entry->fh)) {
			nfs_trace(NFSDBG_XDR, "NFS: FH truncated\n");
			return false;
		}
		return true;
	};
	// The first callback reads the 64-bit numbers of a version 3 entry, the second what follows
	// the cookie; the walk over the entry is shared code.
	return nfs_decode_dirent_with(p, end, entry, [](nfs_reply_reader& r) { return r.hyper(); }, plus_part);
}
