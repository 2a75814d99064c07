// NLM wire formats: the client's argument encoders and reply decoders with
// their procedure tables (versions 1 and 3 with 32-bit ranges and 32-byte
// handles, version 4 with 64-bit ranges and handles of up to 128 bytes),
// and the server's argument decoders and reply encoders.  Every decoder
// checks each item against the bytes that arrived before it reads it.
#include "internal.h"
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>

// Turns NLM calls and results into XDR words and back, for both ends of the protocol. A client
// encoder opens a writer over the slot's send buffer, puts the cookie and the lock items and ends
// through finish; client decoders open a reader over the received head. Server decoders fill an
// nlm_svc_args and server encoders write an nlm_call_result into the reply. Readers and writers
// carry a bad flag that is tested after a run of items, before the values are relied on. Templates
// over nlm_v3 and nlm_v4 choose widths and handle sizes, and the tables at the end hand the
// functions to the RPC layer.
nlm_xdr_reader nlm_reply_reader(rpc_request_slot* slot, xdr_word* start)
{
	u8* base = static_cast<u8*>(slot->rcv_buf.head.base);
	// The limit is the smaller of what arrived and what the head holds: with 120 bytes received
	// into a 200-byte head, the reader gets 120.
	u32 len = slot->rcv_buf.len < slot->rcv_buf.head.len ? slot->rcv_buf.len : slot->rcv_buf.head.len;
	// Rounding down to whole words keeps a trailing fragment out of reach: 103 bytes become 100,
	// so the reader ends after 25 words.
	auto* end = reinterpret_cast<xdr_word*>(base + (len & ~3u));
	// A start below the base gets a reader placed one word past its end, which has nothing to
	// give, instead of one that runs up from outside the buffer.
	if (reinterpret_cast<u8*>(start) < base)
		return nlm_xdr_reader(end + 1, end);
	return nlm_xdr_reader(start, end);
}

// The server's counterpart, bounded by the length of the argument head with the same rounding.
// Data held outside the head segment cannot be reached through it.
nlm_xdr_reader nlm_args_reader(const svc_rqst* rqstp, const xdr_word* start)
{
	auto* base = static_cast<const u8*>(rqstp->arg.head.base);
	auto* end = reinterpret_cast<const xdr_word*>(base + (rqstp->arg.head.len & ~3u));
	if (reinterpret_cast<const u8*>(start) < base)
		return nlm_xdr_reader(end + 1, end);
	return nlm_xdr_reader(start, end);
}

namespace {

// A range from the wire in the version's width: a start below zero is
// refused, a length of 0 or an end past the width's largest offset is "to
// the end of the file".
template <typename Signed, typename Wire> bool range_from_wire(Wire offset, Wire length, file_lock* fl)
{
	// The sign has to be judged in the version's own width: offset 0x80000000 is negative as s32,
	// but widened to 64 bits it would pass as 2 GiB.
	Signed start = static_cast<Signed>(offset);
	// On refusal fl keeps the range it had, so the caller has to fail or, as get_lock does, put in
	// a range of its own.
	if (start < 0)
		return false;
	// The sum is formed unsigned, where wrapping is defined, and then read as signed. Offset 100
	// with length 50 gives the inclusive end 149. In 32 bits, offset 0x7ffffff0 with length 0x20
	// gives 0x8000000f, which is negative and so becomes OFFSET_MAX.
	Signed end = static_cast<Signed>(offset + length - 1);
	fl->lock_start = start;
	fl->lock_end = (length == 0 || end < 0) ? OFFSET_MAX : end;
	return true;
}

} // namespace

bool nlm_range_from_wire32(u32 offset, u32 length, file_lock* fl) { return range_from_wire<s32>(offset, length, fl); }

bool nlm_range_from_wire64(u64 offset, u64 length, file_lock* fl) { return range_from_wire<s64>(offset, length, fl); }

namespace {

// The limits are symmetric, so the lowest value of T does not come out: for s32, -2^31 is returned
// as -0x7fffffff.
template <typename T> T clamp_to(s64 v, T max)
{
	if (v > static_cast<s64>(max))
		return max;
	if (v < -static_cast<s64>(max))
		return static_cast<T>(-max);
	return static_cast<T>(v);
}

} // namespace

// With check set, a start or end above 2^31 - 1 returns false and leaves both outputs unset, so
// they must not be read then. An end of OFFSET_MAX passes, because it travels as length 0.
bool nlm_range_to_wire32(const file_lock* fl, bool check, s32* offset, s32* length)
{
	constexpr s64 max32 = 0x7fffffff;
	if (check && (fl->lock_start > max32 || (fl->lock_end > max32 && fl->lock_end != OFFSET_MAX)))
		return false;
	*offset = clamp_to<s32>(fl->lock_start, 0x7fffffff);
	// The end is inclusive, hence the + 1 below: bytes 100 to 149 give length 50. Length 0 is what
	// range_from_wire reads back as "to the end of the file".
	if (fl->lock_end == OFFSET_MAX)
		*length = 0;
	else
		*length = clamp_to<s32>(static_cast<s64>(static_cast<u64>(fl->lock_end) - static_cast<u64>(fl->lock_start) + 1),
			0x7fffffff);
	return true;
}

void nlm_range_to_wire64(const file_lock* fl, s64* offset, s64* length)
{
	constexpr s64 max64 = 0x7fffffffffffffffLL;
	*offset = fl->lock_start < -max64 ? -max64 : fl->lock_start;
	if (fl->lock_end == OFFSET_MAX)
		*length = 0;
	else {
		// Subtracting as u64 avoids signed overflow when a very low start meets a very high end;
		// the count is then cut to max64.
		u64 n = static_cast<u64>(fl->lock_end) - static_cast<u64>(fl->lock_start) + 1;
		*length = n > static_cast<u64>(max64) ? max64 : static_cast<s64>(n);
	}
}

// Writes the cookie as hex digits into the caller's buffer and returns that buffer, cutting off
// what does not fit. With len 0 nothing is written, not even the terminator.
const char* nlmdbg_cookie2a(const nlm_call_cookie* c, char* buf, size_t len)
{
	size_t at = 0;
	u32 n = c->len > NLM_MAXCOOKIELEN ? NLM_MAXCOOKIELEN : c->len;
	// Two digits and the terminator must fit before a byte is printed. With len 10, four bytes
	// bring at to 8, then 8 + 3 < 10 fails and room for the closing zero remains.
	for (u32 i = 0; i < n && at + 3 < len; i++)
		at += static_cast<size_t>(snprintf(buf + at, len - at, "%02x", c->data[i]));
	if (c->len > NLM_MAXCOOKIELEN && at + 4 < len)
		at += static_cast<size_t>(snprintf(buf + at, len - at, "..."));
	if (at < len)
		buf[at] = 0;
	return buf;
}

namespace {

// The two version families.
struct nlm_v3 {
	static constexpr bool v4 = false;
	// Sizes count 4-byte words: a 32-byte handle takes 8, and the offset and length take one word
	// apiece here but two apiece in version 4.
	static constexpr u32 fh_words = xdr_quadlen(NLM_FHSIZE), range_words = 2;
};
struct nlm_v4 {
	static constexpr bool v4 = true;
	static constexpr u32 fh_words = xdr_quadlen(NLM4_FHSIZE), range_words = 4;
};

// The heads of the test, lock and cancel arguments: the lock and cancel
// ones carry the block flag, the lock one the reclaim flag and the
// caller's status-monitor state after the lock.
struct test_head {
	static constexpr bool with_block = false, lock_call = false;
};
struct lock_head {
	static constexpr bool with_block = true, lock_call = true;
};
struct cancel_head {
	static constexpr bool with_block = true, lock_call = false;
};

// Argument and reply sizes in words.
constexpr u32 cookie_words = 1 + xdr_quadlen(NLM_MAXCOOKIELEN);
// A variable-length item needs one more word for its length: a caller name of up to 64 bytes takes
// 1 + 16 = 17 words.
constexpr u32 caller_words = 1 + xdr_quadlen(64);
constexpr u32 owner_words = 1 + xdr_quadlen(NLMCLNT_OHSIZE);
// The terms follow put_lock: caller, handle with its length word, owner, svid, range. An item
// added there has to be counted here too, since these totals become the sizes in the procedure
// table.
template <typename V> constexpr u32 lock_words = caller_words + 1 + V::fh_words + owner_words + 1 + V::range_words;
template <typename V> constexpr u32 holder_words = 1 + 1 + owner_words + V::range_words;
template <typename V> constexpr u32 testargs_words = cookie_words + 1 + lock_words<V>;
template <typename V> constexpr u32 lockargs_words = cookie_words + 2 + lock_words<V> + 2;
template <typename V> constexpr u32 cancargs_words = cookie_words + 2 + lock_words<V>;
template <typename V> constexpr u32 unlockargs_words = cookie_words + lock_words<V>;
template <typename V> constexpr u32 testres_words = cookie_words + 1 + holder_words<V>;
constexpr u32 res_words = cookie_words + 1;
// Pins the sums. Cookie and owner together account for 29 words in all three: 29 + 30 = 59 for
// TEST, 29 + 33 = 62 for LOCK with its block, reclaim and state words, and 29 + 5 = 34 for a TEST
// reply with a holder.
static_assert(testargs_words<nlm_v3> == 59 && lockargs_words<nlm_v3> == 62 && testres_words<nlm_v3> == 34);

// Client encoders --------------------------------------------------------------------------

nlm_xdr_writer writer_for(rpc_request_slot* slot, xdr_word* p)
{
	auto* end = reinterpret_cast<xdr_word*>(static_cast<u8*>(slot->snd_buf.head.base) + slot->snd_buf.buflen);
	return nlm_xdr_writer{ p, end, false };
}

// Ends an encoding. A writer gone bad gives -EIO and the send is not ended; otherwise the final
// position goes to rpc_xdr_end_send. The encoders test for lack of room nowhere else, so one that
// skipped this could pass off a cut message as whole.
int finish(rpc_request_slot* slot, nlm_xdr_writer& w)
{
	if (w.bad)
		return -EIO;
	rpc_xdr_end_send(slot, w.p);
	return 0;
}

void put_cookie(nlm_xdr_writer& w, const nlm_call_cookie* c) { w.opaque(c->data, c->len); }

// Versions 1 and 3 send NLM_FHSIZE bytes whatever fh->size says, because get_fh accepts no other
// length for them; version 4 sends the handle's own size.
template <typename V> void put_fh(nlm_xdr_writer& w, const nlm_file_handle* fh)
{
	if constexpr (V::v4)
		w.opaque(fh->data, fh->size);
	else
		w.opaque(fh->data, NLM_FHSIZE);
}

// A lock's offset and length in the version's width.  A range beyond 32
// bits is false when checked (nothing written), else clamped.
template <typename V> bool put_range(nlm_xdr_writer& w, const file_lock* fl, bool check)
{
	if constexpr (V::v4) {
		s64 off, len;
		nlm_range_to_wire64(fl, &off, &len);
		w.hyper(static_cast<u64>(off));
		w.hyper(static_cast<u64>(len));
	} else {
		s32 off, len;
		if (!nlm_range_to_wire32(fl, check, &off, &len))
			return false;
		w.put(static_cast<u32>(off));
		w.put(static_cast<u32>(len));
	}
	return true;
}

// The request's lock: false when its range does not fit the version.
template <typename V> bool put_lock(nlm_xdr_writer& w, const nlm_lock_desc* lock)
{
	w.opaque(lock->caller, lock->len);
	put_fh<V>(w, &lock->fh);
	w.opaque(lock->oh.data, lock->oh.len);
	w.put(lock->svid);
	// Checked, so a 32-bit version refuses a lock that starts or ends beyond 2^31 - 1, unless it
	// runs to OFFSET_MAX, rather than ask the server for another range.
	return put_range<V>(w, &lock->fl, true);
}

// A holder's range is reported clamped to what the version can say.
template <typename V> void put_holder(nlm_xdr_writer& w, const nlm_lock_desc* lock)
{
	// Anything but a read lock is reported as exclusive. Flag, svid, owner and range must keep
	// this order, in which dec_testres reads them back.
	w.put(lock->fl.lock_type != F_RDLCK);
	w.put(lock->svid);
	w.opaque(lock->oh.data, lock->oh.len);
	(void)put_range<V>(w, &lock->fl, false);
}

// Test, lock and cancel arguments, the mirror of the server's decoding.
template <typename V, typename H> int enc_head_args(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* a = static_cast<nlm_call_args*>(obj);
	nlm_xdr_writer w = writer_for(slot, p);
	put_cookie(w, &a->cookie);
	if constexpr (H::with_block)
		w.put(a->block);
	w.put(a->lock.fl.lock_type == F_WRLCK);
	// Cookie and flags are already in the buffer at this point; returning without finish means
	// that the send is not ended with half a message.
	if (!put_lock<V>(w, &a->lock))
		return -EIO;
	if constexpr (H::lock_call) {
		w.put(a->reclaim);
		w.put(a->state);
	}
	return finish(slot, w);
}

template <typename V> constexpr kxdrproc_t enc_testargs = enc_head_args<V, test_head>;
template <typename V> constexpr kxdrproc_t enc_lockargs = enc_head_args<V, lock_head>;
template <typename V> constexpr kxdrproc_t enc_cancargs = enc_head_args<V, cancel_head>;

template <typename V> int enc_unlockargs(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* a = static_cast<nlm_call_args*>(obj);
	nlm_xdr_writer w = writer_for(slot, p);
	put_cookie(w, &a->cookie);
	if (!put_lock<V>(w, &a->lock))
		return -EIO;
	return finish(slot, w);
}

// The _RES messages carry a result as arguments.
// A result as the client's _RES messages and the server's replies carry
// it: cookie and status, and for TEST the holder of a denied lock.
void put_res(nlm_xdr_writer& w, const nlm_call_result* r)
{
	put_cookie(w, &r->cookie);
	w.put(r->status);
}

template <typename V> void put_testres(nlm_xdr_writer& w, const nlm_call_result* r)
{
	put_res(w, r);
	// dec_testres expects a holder under this same condition, so the two tests have to change
	// together.
	if (r->status == nlm_lck_denied)
		put_holder<V>(w, &r->lock);
}

int enc_res(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	nlm_xdr_writer w = writer_for(slot, p);
	put_res(w, static_cast<nlm_call_result*>(obj));
	return finish(slot, w);
}

template <typename V> int enc_testres(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	nlm_xdr_writer w = writer_for(slot, p);
	put_testres<V>(w, static_cast<nlm_call_result*>(obj));
	return finish(slot, w);
}

// Client decoders ---------------------------------------------------------------------------

// A cookie of a call or a reply; an empty one reads as four zero bytes.
bool get_cookie(nlm_xdr_reader& r, nlm_call_cookie* c)
{
	u32 len = r.word();
	if (r.bad)
		return false;
	// The length is bounded before it is rounded to words and used for the copy. Setting bad as
	// well lets code that looks at the reader alone see the failure.
	if (len > NLM_MAXCOOKIELEN) {
		nlm_trace(NLMDBG_XDR, "lockd: bad cookie size %d (only cookies under %d bytes are supported.)\n",
			static_cast<int>(len), static_cast<int>(NLM_MAXCOOKIELEN));
		r.bad = true;
		return false;
	}
	// take steps over the padding while the copy uses the exact length: a 5-byte cookie uses up 2
	// words, and 5 bytes are copied.
	const xdr_word* q = r.take(xdr_quadlen(len));
	if (!q)
		return false;
	if (len == 0) {
		c->len = 4;
		memset(c->data, 0, 4);
	} else {
		c->len = len;
		memcpy(c->data, q, len);
	}
	return true;
}

// Serves the LOCK, CANCEL, UNLOCK and GRANTED replies of both version families, since neither
// cookie nor status depends on the version's width.
int dec_res(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* res = static_cast<nlm_call_result*>(obj);
	nlm_xdr_reader r = nlm_reply_reader(slot, p);
	if (!get_cookie(r, &res->cookie))
		return -EIO;
	res->status = r.word();
	return r.bad ? -EIO : 0;
}

template <typename V> int dec_testres(rpc_request_slot* slot, xdr_word* p, void* obj)
{
	auto* res = static_cast<nlm_call_result*>(obj);
	nlm_xdr_reader r = nlm_reply_reader(slot, p);
	if (!get_cookie(r, &res->cookie))
		return -EIO;
	res->status = r.word();
	if (r.bad)
		return -EIO;
	// For another status res->lock stays as it was, so callers must look at the status before they
	// read a holder from it.
	if (res->status != nlm_lck_denied)
		return 0;
	file_lock* fl = &res->lock.fl;
	// Clears the whole record, so it has to come before pid, range, flags and type are filled in.
	locks_init_lock(fl);
	u32 excl = r.word();
	res->lock.svid = r.word();
	fl->lock_pid = res->lock.svid;
	u32 ohlen;
	const u8* oh = r.opaque(XDR_MAX_NETOBJ, &ohlen);
	res->lock.oh.len = ohlen;
	// The pointer is kept, not the bytes, so the owner handle is good only while the memory it
	// points into lasts.
	res->lock.oh.data = const_cast<u8*>(oh);
	bool ok;
	if constexpr (V::v4) {
		u64 off = r.hyper(), len = r.hyper();
		ok = nlm_range_from_wire64(off, len, fl);
	} else {
		u32 off = r.word(), len = r.word();
		ok = nlm_range_from_wire32(off, len, fl);
	}
	if (r.bad || !ok)
		return -EIO;
	fl->lock_flags = FL_POSIX;
	fl->lock_type = excl ? F_WRLCK : F_RDLCK;
	return 0;
}

// Client procedure tables.
template <typename V> struct client_table {
	// Indexed by procedure number, so the order is fixed and slot 0 stays empty. The _MSG and _RES
	// entries have no decoder and a reply size of 0, as results travel in calls of their own.
	// GRANTED takes the TEST encoder because it too carries cookie, exclusive flag and lock.
	static inline rpc_procedure_entry procs[16] = {
		{},
		rpc_proc(1, "TEST", enc_testargs<V>, dec_testres<V>, testargs_words<V>, testres_words<V>),
		rpc_proc(2, "LOCK", enc_lockargs<V>, dec_res, lockargs_words<V>, res_words),
		rpc_proc(3, "CANCEL", enc_cancargs<V>, dec_res, cancargs_words<V>, res_words),
		rpc_proc(4, "UNLOCK", enc_unlockargs<V>, dec_res, unlockargs_words<V>, res_words),
		rpc_proc(5, "GRANTED", enc_testargs<V>, dec_res, testargs_words<V>, res_words),
		rpc_proc(6, "TEST_MSG", enc_testargs<V>, nullptr, testargs_words<V>, 0),
		rpc_proc(7, "LOCK_MSG", enc_lockargs<V>, nullptr, lockargs_words<V>, 0),
		rpc_proc(8, "CANCEL_MSG", enc_cancargs<V>, nullptr, cancargs_words<V>, 0),
		rpc_proc(9, "UNLOCK_MSG", enc_unlockargs<V>, nullptr, unlockargs_words<V>, 0),
		rpc_proc(10, "GRANTED_MSG", enc_testargs<V>, nullptr, testargs_words<V>, 0),
		rpc_proc(11, "TEST_RES", enc_testres<V>, nullptr, testres_words<V>, 0),
		rpc_proc(12, "LOCK_RES", enc_res, nullptr, res_words, 0),
		rpc_proc(13, "CANCEL_RES", enc_res, nullptr, res_words, 0),
		rpc_proc(14, "UNLOCK_RES", enc_res, nullptr, res_words, 0),
		rpc_proc(15, "GRANTED_RES", enc_res, nullptr, res_words, 0),
	};
};

// Server decoders ---------------------------------------------------------------------------

template <typename V> bool get_fh(nlm_xdr_reader& r, nlm_file_handle* fh)
{
	u32 len = r.word();
	if (r.bad)
		return false;
	// Version 4 takes any length up to its limit, 0 included, the older versions exactly
	// NLM_FHSIZE. In both cases the length is settled before it is used for the copy below.
	if constexpr (V::v4) {
		if (len > NLM4_FHSIZE) {
			nlm_trace(NLMDBG_XDR, "lockd: bad fhandle size %d (should be <=%d)\n", static_cast<int>(len),
				static_cast<int>(NLM4_FHSIZE));
			r.bad = true;
			return false;
		}
	} else if (len != NLM_FHSIZE) {
		nlm_trace(NLMDBG_XDR, "lockd: bad fhandle size %d (should be %d)\n", static_cast<int>(len),
			static_cast<int>(NLM_FHSIZE));
		r.bad = true;
		return false;
	}
	const xdr_word* q = r.take(xdr_quadlen(len));
	if (!q)
		return false;
	// Wiping first leaves no bytes of an earlier handle behind a short one: with a 20-byte version
	// 4 handle the rest of data reads as zero.
	memset(fh, 0, sizeof(*fh));
	fh->size = static_cast<u16>(len);
	memcpy(fh->data, q, len);
	return true;
}

// A lock item; *range_ok false when its start lies below zero.
template <typename V> bool get_lock(nlm_xdr_reader& r, nlm_lock_desc* lock, bool* range_ok)
{
	file_lock* fl = &lock->fl;
	u32 len;
	// Kept as pointer and length with no terminator added, so users of the name have to go by
	// lock->len.
	lock->caller = reinterpret_cast<const char*>(r.opaque(NLM_MAXSTRLEN, &len));
	lock->len = len;
	if (r.bad || !get_fh<V>(r, &lock->fh))
		return false;
	const u8* oh = r.opaque(XDR_MAX_NETOBJ, &len);
	lock->oh.data = const_cast<u8*>(oh);
	lock->oh.len = len;
	lock->svid = r.word();
	if (r.bad)
		return false;
	locks_init_lock(fl);
	// The owner is the descriptor table of the decoding thread, which says nothing about the
	// remote process; the wire's own holder id is svid, copied to lock_pid.
	fl->lock_owner = current->files;
	fl->lock_pid = lock->svid;
	fl->lock_flags = FL_POSIX;
	// A default for the callers to override: get_lock_head raises it to F_WRLCK and the unlock
	// decoder sets F_UNLCK. Both must do so after this call.
	fl->lock_type = F_RDLCK;
	if constexpr (V::v4) {
		u64 off = r.hyper(), n = r.hyper();
		if (r.bad)
			return false;
		*range_ok = nlm_range_from_wire64(off, n, fl);
	} else {
		u32 off = r.word(), n = r.word();
		if (r.bad)
			return false;
		*range_ok = nlm_range_from_wire32(off, n, fl);
	}
	// A refused range does not fail the decoding. The whole file takes its place and the refusal
	// travels in *range_ok, so that it ends up as a status in range_status.
	if (!*range_ok) {
		fl->lock_start = 0;
		fl->lock_end = OFFSET_MAX;
	}
	return true;
}

template <typename V> constexpr u32 bad_range_status = V::v4 ? nlm_fbig : nlm_lck_denied_nolocks;

// Returns 1 for success and 0 for failure, unlike the client decoders with their 0 and -EIO.
// range_status is 0 for a usable range, else the version's error code.
template <typename V> int svc_finish_args(nlm_svc_args* a, nlm_xdr_reader& r, bool range_ok)
{
	if (r.bad)
		return 0;
	a->range_status = range_ok ? 0 : bad_range_status<V>;
	return 1;
}

// The head the test, lock and cancel arguments share: the cookie, the
// block flag (lock and cancel only), the exclusive flag and the lock.
template <typename V, typename H> bool get_lock_head(nlm_xdr_reader& r, nlm_svc_args* a, bool* range_ok)
{
	if (!get_cookie(r, &a->args.cookie))
		return false;
	if constexpr (H::with_block)
		a->args.block = r.word() != 0;
	u32 excl = r.word();
	if (r.bad || !get_lock<V>(r, &a->args.lock, range_ok))
		return false;
	// Read before the lock but applied after it, because get_lock resets the type to F_RDLCK.
	if (excl)
		a->args.lock.fl.lock_type = F_WRLCK;
	return true;
}

// Test, cancel and lock arguments: the shared head, then (lock only) the
// reclaim flag and the caller's status-monitor state.
template <typename V, typename H> int dec_svc_head_args(svc_rqst* rqstp, xdr_word* p, void* obj)
{
	auto* a = static_cast<nlm_svc_args*>(obj);
	nlm_xdr_reader r = nlm_args_reader(rqstp, p);
	bool range_ok = true;
	if (!get_lock_head<V, H>(r, a, &range_ok))
		return 0;
	if constexpr (H::lock_call) {
		a->args.reclaim = r.word() != 0;
		a->args.state = r.word();
		// Set for LOCK calls without a word on the wire to match.
		a->args.monitor = 1;
	}
	return svc_finish_args<V>(a, r, range_ok);
}

using svc_decoder = decltype(nlmsvc_xdr_ops::testargs);
template <typename V> constexpr svc_decoder dec_svc_testargs = dec_svc_head_args<V, test_head>;
template <typename V> constexpr svc_decoder dec_svc_lockargs = dec_svc_head_args<V, lock_head>;
template <typename V> constexpr svc_decoder dec_svc_cancargs = dec_svc_head_args<V, cancel_head>;

template <typename V> int dec_svc_unlockargs(svc_rqst* rqstp, xdr_word* p, void* obj)
{
	auto* a = static_cast<nlm_svc_args*>(obj);
	nlm_xdr_reader r = nlm_args_reader(rqstp, p);
	bool range_ok = true;
	if (!get_cookie(r, &a->args.cookie) || !get_lock<V>(r, &a->args.lock, &range_ok))
		return 0;
	a->args.lock.fl.lock_type = F_UNLCK;
	return svc_finish_args<V>(a, r, range_ok);
}

template <typename V> int dec_svc_shareargs(svc_rqst* rqstp, xdr_word* p, void* obj)
{
	auto* a = static_cast<nlm_svc_args*>(obj);
	nlm_xdr_reader r = nlm_args_reader(rqstp, p);
	nlm_lock_desc* lock = &a->args.lock;
	// SHARE arguments hold neither svid nor range, so the record is initialised here and the
	// holder id set to all ones, leaving nothing from an earlier request.
	locks_init_lock(&lock->fl);
	lock->svid = ~0u;
	lock->fl.lock_pid = ~0u;
	if (!get_cookie(r, &a->args.cookie))
		return 0;
	u32 len;
	lock->caller = reinterpret_cast<const char*>(r.opaque(NLM_MAXSTRLEN, &len));
	lock->len = len;
	if (r.bad || !get_fh<V>(r, &lock->fh))
		return 0;
	lock->oh.data = const_cast<u8*>(r.opaque(XDR_MAX_NETOBJ, &len));
	lock->oh.len = len;
	a->args.fsm_mode = r.word();
	a->args.fsm_access = r.word();
	return svc_finish_args<V>(a, r, true);
}

int dec_svc_notify(svc_rqst* rqstp, xdr_word* p, void* obj)
{
	auto* a = static_cast<nlm_svc_args*>(obj);
	nlm_xdr_reader r = nlm_args_reader(rqstp, p);
	u32 len;
	a->notify.name = reinterpret_cast<const char*>(r.opaque(NLM_MAXSTRLEN, &len));
	a->notify.len = len;
	a->notify.state = r.word();
	return r.bad ? 0 : 1;
}

int dec_svc_reboot(svc_rqst* rqstp, xdr_word* p, void* obj)
{
	auto* a = static_cast<nlm_svc_args*>(obj);
	nlm_xdr_reader r = nlm_args_reader(rqstp, p);
	u32 len;
	a->reboot.mon = reinterpret_cast<const char*>(r.opaque(NLM_MAXSTRLEN, &len));
	a->reboot.len = len;
	a->reboot.state = r.word();
	const xdr_word* q = r.take(xdr_quadlen(NSM_PRIV_SIZE));
	if (!q)
		return 0;
	// The private bytes are copied into the arguments, whereas mon remains a pointer to the name
	// as the reader returned it.
	memcpy(a->reboot.priv, q, NSM_PRIV_SIZE);
	return 1;
}

int dec_svc_res(svc_rqst* rqstp, xdr_word* p, void* obj)
{
	auto* a = static_cast<nlm_svc_args*>(obj);
	nlm_xdr_reader r = nlm_args_reader(rqstp, p);
	// The result of a GRANTED_MSG: cookie and status, kept in the args'
	// cookie and the block flag's place.
	if (!get_cookie(r, &a->args.cookie))
		return 0;
	// The status lands in args.state, the field a LOCK call uses for the caller's monitor state,
	// so what it means depends on the procedure.
	a->args.state = r.word();
	return r.bad ? 0 : 1;
}

int dec_svc_void(svc_rqst* rqstp, xdr_word* p, void*) { return svc_argsize_check(rqstp, p); }

// Server encoders.
nlm_xdr_writer reply_writer(svc_rqst* rqstp, xdr_word* p)
{
	// The limit is one page counted from the base of the reply head, so whatever stands in front
	// of p already uses up part of it.
	auto* end = reinterpret_cast<xdr_word*>(static_cast<u8*>(rqstp->res.head.base) + RPCSVC_PAGE_SIZE);
	return nlm_xdr_writer{ p, end, false };
}

// A bad writer is tested first: its position does not mark the end of a whole reply, so it is not
// passed to the size check.
int svc_finish_reply(svc_rqst* rqstp, nlm_xdr_writer& w) { return !w.bad && svc_ressize_check(rqstp, w.p); }

template <typename V> int enc_svc_testres(svc_rqst* rqstp, xdr_word* p, void* obj)
{
	nlm_xdr_writer w = reply_writer(rqstp, p);
	put_testres<V>(w, static_cast<nlm_call_result*>(obj));
	return svc_finish_reply(rqstp, w);
}

int enc_svc_res(svc_rqst* rqstp, xdr_word* p, void* obj)
{
	nlm_xdr_writer w = reply_writer(rqstp, p);
	put_res(w, static_cast<nlm_call_result*>(obj));
	return svc_finish_reply(rqstp, w);
}

int enc_svc_shareres(svc_rqst* rqstp, xdr_word* p, void* obj)
{
	nlm_xdr_writer w = reply_writer(rqstp, p);
	put_res(w, static_cast<nlm_call_result*>(obj));
	w.put(0);   // sequence
	return svc_finish_reply(rqstp, w);
}

int enc_svc_void(svc_rqst* rqstp, xdr_word* p, void*) { return svc_ressize_check(rqstp, p); }

} // namespace

// Filled by position, so the order must match the members of nlmsvc_xdr_ops. The test, lock and
// cancel decoders have the same type, and swapping them would still compile.
const nlmsvc_xdr_ops nlmsvc_xdr3 = { dec_svc_testargs<nlm_v3>, dec_svc_lockargs<nlm_v3>, dec_svc_cancargs<nlm_v3>,
	dec_svc_unlockargs<nlm_v3>, dec_svc_shareargs<nlm_v3>, dec_svc_notify, dec_svc_reboot, dec_svc_res,
	dec_svc_void, enc_svc_testres<nlm_v3>, enc_svc_res, enc_svc_shareres, enc_svc_void };
const nlmsvc_xdr_ops nlmsvc_xdr4 = { dec_svc_testargs<nlm_v4>, dec_svc_lockargs<nlm_v4>, dec_svc_cancargs<nlm_v4>,
	dec_svc_unlockargs<nlm_v4>, dec_svc_shareargs<nlm_v4>, dec_svc_notify, dec_svc_reboot, dec_svc_res,
	dec_svc_void, enc_svc_testres<nlm_v4>, enc_svc_res, enc_svc_shareres, enc_svc_void };

// Versions 1 and 3 share one table; calls use procedures 1..15 only.
const rpc_version_entry nlm_version1 = { 1, 16, client_table<nlm_v3>::procs };
const rpc_version_entry nlm_version3 = { 3, 16, client_table<nlm_v3>::procs };
const rpc_version_entry nlm_version4 = { 4, 16, client_table<nlm_v4>::procs };

namespace {
// Indexed by version number, with holes at 0 and 2. The 5 in nlm_program is the length of this
// array, holes included.
const rpc_version_entry* const nlm_versions[] = { nullptr, &nlm_version1, nullptr, &nlm_version3, &nlm_version4 };
rpc_program_stats nlm_stats = { &nlm_program, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
} // namespace

const rpc_program_entry nlm_program = { "lockd", NLM_PROGRAM, 5, nlm_versions, &nlm_stats, nullptr };
