// The lock manager's wire formats on crafted messages: server argument
// decoders of versions 1/3 and 4 (cookies of 0 and 33 bytes, handles of
// 28, 32 and 129 bytes, names of 1025 bytes, ranges that wrap or start
// below zero, arguments cut at every word), the client's encoders (ranges
// at and past 2^31) and reply decoders (holders, cut replies, negative
// starts), the NSM reply decoders, the status table, the grace lengths and
// the tunables' bounds.
#include "../../fs/lockd/internal.h"
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/moduleparam.h>
#include <zuvex/string.h>

namespace {

// One buffer backs every msg, so filling a second message overwrites the first: a message has to
// be decoded before the next one is built. Nothing checks the 700-word size. The longest message
// here, a version 4 lock with a 1024-byte caller and a 1024-byte owner, takes 534 words.
xdr_word msg_words[700];
xdr_word out_words[1024];
// Shared by the server tests. The address, port and version that one test sets stay until
// something writes them again.
svc_rqst fake_rqst{};
nlm_svc_args svc_args;
nlm_call_result svc_res;

// A message body, word by word.
struct msg {
	using dec_fn_t = int (*)(svc_rqst*, xdr_word*, void*);
	// Copying a msg copies this pointer and the count, not the words, so copies still refer to the
	// shared buffer.
	xdr_word* w = msg_words;
	unsigned n = 0;

	// Appends one word in network order. There is no bounds check, so the caller has to keep the
	// message within msg_words.
	msg& put(u32 v)
	{
		w[n++] = htonl(v);
		return *this;
	}
	// A 64-bit value goes out as two words, high half first.
	msg& hyper(u64 v) { return put(static_cast<u32>(v >> 32)).put(static_cast<u32>(v)); }
	msg& opaque(const void* data, u32 len)
	{
		// The padded area is cleared before the copy, so the pad bytes are zero and not leftovers
		// of an earlier message. 33 bytes give a length word plus 9 words, the last 3 bytes being
		// padding.
		put(len);
		memset(&w[n], 0, xdr_round_up(len));
		memcpy(&w[n], data, len);
		n += xdr_quadlen(len);
		return *this;
	}
	msg& filler(u32 len)
	{
		// The padding is filled with 'a' as well, unlike in opaque(): 5 bytes become a length word
		// and two words holding eight 'a's.
		put(len);
		memset(&w[n], 'a', xdr_round_up(len));
		n += xdr_quadlen(len);
		return *this;
	}
	// A lock item: caller, handle, owner, svid, range.
	msg& lock(bool v4, u32 fhlen, u64 off, u64 len, u32 caller_len = 4, u32 oh_len = 6)
	{
		// 77 is the svid that the lock test later expects in both svid and lock_pid.
		filler(caller_len).filler(fhlen).filler(oh_len).put(77);
		if (v4)
			return hyper(off).hyper(len);
		// Versions 1/3 carry 32-bit ranges, so the upper halves of off and len are dropped here.
		return put(static_cast<u32>(off)).put(static_cast<u32>(len));
	}
	// Server decode of the first `bytes` bytes.
	int svc_decode(dec_fn_t dec, u32 bytes)
	{
		// The words past `bytes` stay in the buffer and are still well formed. A decoder that
		// ignored the length would therefore succeed on a cut message, which is what the cut tests
		// detect.
		fake_rqst.arg.head = { w, bytes };
		fake_rqst.arg.len = bytes;
		// Cleared first so that a value left by an earlier decode cannot satisfy a later check.
		// The result stays in svc_args for the test to read, or to hand on to a procedure.
		memset(&svc_args, 0, sizeof(svc_args));
		return dec(&fake_rqst, w, &svc_args);
	}
	int svc_decode(dec_fn_t dec) { return svc_decode(dec, n * 4); }
	// Client decode of the first `bytes` bytes.
	int clnt_decode(kxdrproc_t dec, void* obj, u32 bytes)
	{
		rpc_request_slot slot = {};
		// The head and buflen describe the whole buffer and just len gives the bytes received, so
		// a decoder has to take its limit from len. Client decoders return 0 or a negative errno,
		// while the server ones return 1 or 0.
		slot.rcv_buf.head = { w, sizeof(msg_words) };
		slot.rcv_buf.buflen = sizeof(msg_words);
		slot.rcv_buf.len = bytes;
		// obj is not cleared here, so after a failed decode it can still hold values of an earlier
		// reply.
		return dec(&slot, w, obj);
	}
	int clnt_decode(kxdrproc_t dec, void* obj) { return clnt_decode(dec, obj, n * 4); }
};

using dec_fn_t = msg::dec_fn_t;

const u8 cookie8[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };

msg lock_args(bool v4, u32 fhlen, u64 off, u64 len, u32 caller_len = 4, u32 oh_len = 6)
{
	msg m;
	// Word order: cookie, block = 1, exclusive = 1, the lock item, reclaim = 0, state = 3. The
	// lock test checks block, state and F_WRLCK against these.
	m.opaque(cookie8, 8).put(1).put(1).lock(v4, fhlen, off, len, caller_len, oh_len).put(0).put(3);
	return m;
}

void test_lock_args_and_ranges(ktest_ctx* t)
{
	// The largest signed 64-bit offset. big + 1 is 2^63, which is negative when read as a loff_t.
	constexpr u64 big = 0x7fffffffffffffffull;
	// Ends are inclusive: offset 10 with length 5 gives 10 + 5 - 1 = 14, and length 0 means up to
	// OFFSET_MAX. For rows with a nonzero range_status, start and end are not compared.
	struct {
		bool v4;
		u64 off, len;
		int ok;
		loff_t start, end;
		u32 range_status;
	} cases[] = {
		{ false, 0, 0, 1, 0, OFFSET_MAX, 0 },
		{ false, 10, 5, 1, 10, 14, 0 },
		// The 32-bit end wraps: the lock runs to the end of the file.
		{ false, 0x7fffffff, 2, 1, 0x7fffffff, OFFSET_MAX, 0 },
		{ false, 0x80000000u, 1, 1, 0, OFFSET_MAX, nlm_lck_denied_nolocks },
		{ false, 0xffffffffu, 4, 1, 0, OFFSET_MAX, nlm_lck_denied_nolocks },
		{ true, 0, 0, 1, 0, OFFSET_MAX, 0 },
		{ true, 0x80000000u, 16, 1, 0x80000000LL, 0x8000000fLL, 0 },
		{ true, big, 2, 1, static_cast<loff_t>(big), OFFSET_MAX, 0 },
		{ true, big + 1, 1, 1, 0, OFFSET_MAX, nlm_fbig },
		{ true, ~0ull, 1, 1, 0, OFFSET_MAX, nlm_fbig },
	};
	for (auto& c : cases) {
		// Version 3 takes handles of exactly 32 bytes, while version 4 takes shorter ones, so 24
		// is enough there.
		msg m = lock_args(c.v4, c.v4 ? 24 : 32, c.off, c.len);
		const nlmsvc_xdr_ops* x = c.v4 ? &nlmsvc_xdr4 : &nlmsvc_xdr3;
		// A range that starts below zero still decodes successfully. The refusal is kept in
		// range_status, so that the procedure can answer with a lock status instead of the call
		// failing as garbage.
		KT_EXPECT_EQ(t, m.svc_decode(x->lockargs), c.ok);
		KT_EXPECT_EQ(t, svc_args.range_status, c.range_status);
		if (!c.range_status) {
			KT_EXPECT_EQ(t, svc_args.args.lock.fl.lock_start, c.start);
			KT_EXPECT_EQ(t, svc_args.args.lock.fl.lock_end, c.end);
		}
		KT_EXPECT_EQ(t, svc_args.args.lock.fl.lock_type, F_WRLCK);
		KT_EXPECT_EQ(t, svc_args.args.lock.svid, 77u);
		KT_EXPECT_EQ(t, svc_args.args.lock.fl.lock_pid, 77u);
		KT_EXPECT_EQ(t, svc_args.args.state, 3u);
		KT_EXPECT_EQ(t, svc_args.args.block, 1u);
		// No word of the message carries this flag; the lock decoder sets it itself.
		KT_EXPECT_EQ(t, svc_args.args.monitor, 1u);
	}
}

void test_cookie_handle_and_name_limits(ktest_ctx* t)
{
	static const u8 zeros[40] = {};
	// Cookies: 0 bytes gives a 4-byte zero cookie, 32 pass, 33 fail.
	struct {
		u32 len;
		int ok;
		u32 stored;
	} cookies[] = { { 0, 1, 4 }, { 32, 1, 32 }, { 33, 0, 0 } };
	for (auto& c : cookies) {
		msg m;
		// TEST arguments have one flag between cookie and lock, the exclusive one, where LOCK has
		// two.
		m.opaque(zeros, c.len).put(0).lock(true, 28, 0, 0);
		KT_EXPECT_EQ(t, m.svc_decode(nlmsvc_xdr4.testargs), c.ok);
		if (c.ok)
			KT_EXPECT_EQ(t, svc_args.args.cookie.len, c.stored);
	}
	// Each limit is tried from both sides: a version 3 handle must be 32 bytes (28 and 33 fail), a
	// version 4 handle may have up to 128, and caller and owner names up to 1024 in either
	// version.
	struct {
		bool v4;
		u32 fh, caller, oh;
		int ok;
	} items[] = {
		{ false, 32, 4, 6, 1 }, { false, 28, 4, 6, 0 }, { false, 33, 4, 6, 0 },
		{ true, 28, 4, 6, 1 }, { true, 128, 4, 6, 1 }, { true, 129, 4, 6, 0 },
		{ true, 28, 1024, 1024, 1 }, { true, 28, 1025, 6, 0 }, { true, 28, 4, 1025, 0 },
		{ false, 32, 1025, 6, 0 }, { false, 32, 4, 1025, 0 },
	};
	for (auto& c : items) {
		msg m = lock_args(c.v4, c.fh, 0, 0, c.caller, c.oh);
		const nlmsvc_xdr_ops* x = c.v4 ? &nlmsvc_xdr4 : &nlmsvc_xdr3;
		KT_EXPECT_EQ(t, m.svc_decode(x->lockargs), c.ok);
		// A refused message may have been decoded in part, so its sizes mean nothing.
		if (c.ok) {
			KT_EXPECT_EQ(t, svc_args.args.lock.fh.size, c.fh);
			KT_EXPECT_EQ(t, svc_args.args.lock.len, c.caller);
			KT_EXPECT_EQ(t, svc_args.args.lock.oh.len, c.oh);
		}
	}
}

// Every decoder refuses its arguments cut at any word, and accepts them whole.
void test_arguments_cut_at_every_offset(ktest_ctx* t)
{
	for (int v4 = 0; v4 < 2; v4++) {
		const nlmsvc_xdr_ops* x = v4 ? &nlmsvc_xdr4 : &nlmsvc_xdr3;
		// 40 bytes makes the version 4 handle differ from the fixed 32 of version 3.
		u32 fh = v4 ? 40 : 32;
		// One message at a time: they share the message buffer.
		auto check = [&](msg m, dec_fn_t dec) {
			// The whole message has to pass first, otherwise the refusals below could come from a
			// badly built message. The TEST arguments, for instance, are 21 words in version 3 and
			// 25 in version 4, and are then cut at 0, 4, 8 and so on up to one word short.
			KT_EXPECT_EQ(t, m.svc_decode(dec), 1);
			for (u32 cut = 0; cut < m.n * 4; cut += 4)
				KT_EXPECT_EQ(t, m.svc_decode(dec, cut), 0);
		};
		check(msg().opaque(cookie8, 8).put(1).lock(v4, fh, 1, 2), x->testargs);
		check(lock_args(v4, fh, 1, 2), x->lockargs);
		check(msg().opaque(cookie8, 8).put(1).put(0).lock(v4, fh, 1, 2), x->cancargs);
		check(msg().opaque(cookie8, 8).lock(v4, fh, 1, 2), x->unlockargs);
		// Share arguments have neither svid nor range: after caller, handle and owner come two
		// plain words.
		check(msg().opaque(cookie8, 8).filler(5).filler(fh).filler(7).put(1).put(2), x->shareargs);
		check(msg().filler(9).put(4), x->notify);
		check(msg().opaque(cookie8, 8).put(0), x->res);
	}
	// SM_NOTIFY: name, state, 16 private bytes without a length word.
	msg sm;
	sm.filler(9).put(4);
	// The multiples make the bytes distinguishable by position: the first word is 01 02 03 04 and
	// the fourth is 04 08 0c 10, hence priv[0] = 1 and priv[15] = 16.
	for (int i = 0; i < 4; i++)
		sm.put(0x01020304u * static_cast<u32>(i + 1));
	KT_EXPECT_EQ(t, sm.svc_decode(nlmsvc_xdr3.reboot), 1);
	KT_EXPECT_EQ(t, svc_args.reboot.state, 4u);
	KT_EXPECT_EQ(t, svc_args.reboot.priv[0], 1);
	KT_EXPECT_EQ(t, svc_args.reboot.priv[15], 16);
	for (u32 cut = 0; cut < sm.n * 4; cut += 4)
		KT_EXPECT_EQ(t, sm.svc_decode(nlmsvc_xdr3.reboot, cut), 0);
	// A name of 1025 bytes.
	msg longname;
	longname.filler(1025).put(4);
	KT_EXPECT_EQ(t, longname.svc_decode(nlmsvc_xdr4.notify), 0);
	// A length word near 2^32 does not wrap the bounds check.
	msg huge;
	// Added to the 4 bytes of the length word itself, 0xfffffffc gives 0 in 32 bits, so a check on
	// that sum would let the name through.
	huge.put(0xfffffffcu).put(1).put(2);
	KT_EXPECT_EQ(t, huge.svc_decode(nlmsvc_xdr4.notify), 0);
}

// Server replies: TEST with a holder, the share sequence word.
void test_server_replies(ktest_ctx* t)
{
	static u8 reply_page[4096] __attribute__((aligned(4)));
	// The length starts at 0 and is not reset between the three encodings below. Each is expected
	// to set it to its own size: 32, then 40, then 16 bytes.
	fake_rqst.res.head = { reply_page, 0 };
	memset(&svc_res, 0, sizeof(svc_res));
	svc_res.cookie.len = 4;
	memset(svc_res.cookie.data, 0xab, 4);
	svc_res.status = nlm_lck_denied;
	locks_init_lock(&svc_res.lock.fl);
	svc_res.lock.fl.lock_type = F_WRLCK;
	svc_res.lock.fl.lock_start = 100;
	svc_res.lock.fl.lock_end = 199;
	svc_res.lock.svid = 5;
	KT_EXPECT_EQ(t, nlmsvc_xdr3.testres(&fake_rqst, reinterpret_cast<xdr_word*>(reply_page), &svc_res), 1);
	auto* w = reinterpret_cast<xdr_word*>(reply_page);
	// Cookie length and data, status, exclusive, svid, an empty owner, offset 100, and length 199
	// - 100 + 1 = 100.
	u32 want3[] = { 4, 0xabababab, 1, 1, 5, 0, 100, 100 };
	KT_EXPECT_EQ(t, fake_rqst.res.head.len, sizeof(want3));
	for (unsigned i = 0; i < array_size(want3); i++)
		KT_EXPECT_EQ(t, ntohl(w[i]), want3[i]);
	svc_res.lock.fl.lock_end = OFFSET_MAX;
	KT_EXPECT_EQ(t, nlmsvc_xdr4.testres(&fake_rqst, w, &svc_res), 1);
	// Offset and length now take two words each, and an end of OFFSET_MAX goes out as length 0.
	u32 want4[] = { 4, 0xabababab, 1, 1, 5, 0, 0, 100, 0, 0 };
	KT_EXPECT_EQ(t, fake_rqst.res.head.len, sizeof(want4));
	for (unsigned i = 0; i < array_size(want4); i++)
		KT_EXPECT_EQ(t, ntohl(w[i]), want4[i]);
	svc_res.status = nlm_granted;
	KT_EXPECT_EQ(t, nlmsvc_xdr3.shareres(&fake_rqst, w, &svc_res), 1);
	KT_EXPECT_EQ(t, fake_rqst.res.head.len, 16u);
	// The word after the status is the sequence. The TEST replies left a 1 in this position, so
	// reading 0 shows that the encoder wrote it.
	KT_EXPECT_EQ(t, ntohl(w[3]), 0u);
}

// Client requests: ranges that version 1/3 cannot carry fail with -EIO.
void test_client_ranges(ktest_ctx* t)
{
	static nlm_call_args args;
	static char owner[] = "1@zuvex";
	// off and len are the values expected on the wire, and are ignored in rows that want an error.
	// Bytes 10 to 19 go out as offset 10, length 10. In versions 1/3 a start or a finite end past
	// 0x7fffffff is refused, but OFFSET_MAX is allowed because it is sent as length 0.
	struct {
		u32 vers;
		loff_t start, end;
		int want;
		u64 off, len;
	} cases[] = {
		{ 1, 0, OFFSET_MAX, 0, 0, 0 },
		{ 3, 0, OFFSET_MAX, 0, 0, 0 },
		{ 4, 0, OFFSET_MAX, 0, 0, 0 },
		{ 3, 10, 19, 0, 10, 10 },
		{ 3, 0x7fffffff, OFFSET_MAX, 0, 0x7fffffff, 0 },
		{ 3, 0x80000000LL, OFFSET_MAX, -EIO, 0, 0 },
		{ 1, 0, 0x80000000LL, -EIO, 0, 0 },
		{ 4, 0x80000000LL, OFFSET_MAX, 0, 0x80000000ull, 0 },
		{ 4, 0x80000000LL, 0x80000000LL + 99, 0, 0x80000000ull, 100 },
	};
	for (auto& c : cases) {
		// Clearing the arguments also leaves block at 0, which is checked on the wire below.
		memset(&args, 0, sizeof(args));
		args.cookie.len = 4;
		args.lock.caller = "zuvex";
		args.lock.len = 5;
		args.lock.fh.size = 24;
		args.lock.oh.data = reinterpret_cast<u8*>(owner);
		// The length of "1@zuvex" without its terminating null.
		args.lock.oh.len = 7;
		args.lock.svid = 1;
		locks_init_lock(&args.lock.fl);
		args.lock.fl.lock_type = F_WRLCK;
		args.lock.fl.lock_start = c.start;
		args.lock.fl.lock_end = c.end;
		const rpc_version_entry* v = nlm_program.version[c.vers];
		rpc_request_slot slot = {};
		slot.snd_buf.head = { out_words, sizeof(out_words) };
		slot.snd_buf.buflen = sizeof(out_words);
		KT_EXPECT_EQ(t, v->procs[NLMPROC_LOCK].encode(&slot, out_words, &args), c.want);
		// After a refusal out_words may hold words of an earlier row, so there is no range to
		// compare.
		if (c.want)
			continue;
		// cookie(2) block excl caller(3) fh svid range reclaim state
		unsigned fh_words = c.vers == 4 ? 1 + 6 : 1 + 8;
		// The position of the offset. The terms are cookie, two flags, caller (5 bytes: 1 + 2
		// words), handle, owner (7 bytes: 1 + 2 words) and svid. That is word 18 in version 4; it
		// is word 20 in versions 1/3, where the 24-byte handle still occupies a 32-byte field.
		unsigned at = 2 + 2 + 3 + fh_words + 3 + 1;
		if (c.vers == 4) {
			KT_EXPECT_EQ(t, (static_cast<u64>(ntohl(out_words[at])) << 32) | ntohl(out_words[at + 1]), c.off);
			KT_EXPECT_EQ(t, (static_cast<u64>(ntohl(out_words[at + 2])) << 32) | ntohl(out_words[at + 3]), c.len);
		} else {
			KT_EXPECT_EQ(t, ntohl(out_words[at]), static_cast<u32>(c.off));
			KT_EXPECT_EQ(t, ntohl(out_words[at + 1]), static_cast<u32>(c.len));
		}
		KT_EXPECT_EQ(t, ntohl(out_words[2]), 0u);   // block
		KT_EXPECT_EQ(t, ntohl(out_words[3]), 1u);   // exclusive
	}
}

// Client TEST replies: the holder, cut replies, bad cookies, negative starts.
void test_client_test_replies(ktest_ctx* t)
{
	static nlm_call_result res;
	kxdrproc_t dec3 = nlm_version3.procs[NLMPROC_TEST].decode, dec4 = nlm_version4.procs[NLMPROC_TEST].decode;
	msg m3;
	// Cookie, status, exclusive, svid 9, a 5-byte owner, then offset 100 and length 50, so the
	// holder's last byte is 149.
	m3.opaque(cookie8, 4).put(nlm_lck_denied).put(1).put(9).filler(5).put(100).put(50);
	KT_EXPECT_EQ(t, m3.clnt_decode(dec3, &res), 0);
	KT_EXPECT_EQ(t, res.lock.fl.lock_type, F_WRLCK);
	KT_EXPECT_EQ(t, res.lock.fl.lock_start, 100);
	KT_EXPECT_EQ(t, res.lock.fl.lock_end, 149);
	KT_EXPECT_EQ(t, res.lock.svid, 9u);
	// The reply is 10 words long, and each of the 10 shorter lengths, the empty reply included,
	// has to fail.
	for (u32 cut = 0; cut < m3.n * 4; cut += 4)
		KT_EXPECT_EQ(t, m3.clnt_decode(dec3, &res, cut), -EIO);
	msg m4;
	// A shared holder whose offset does not fit in 32 bits; length 0 has to come back as
	// OFFSET_MAX.
	m4.opaque(cookie8, 4).put(nlm_lck_denied).put(0).put(9).filler(0).hyper(1ull << 40).hyper(0);
	KT_EXPECT_EQ(t, m4.clnt_decode(dec4, &res), 0);
	KT_EXPECT_EQ(t, res.lock.fl.lock_type, F_RDLCK);
	KT_EXPECT_EQ(t, res.lock.fl.lock_start, 1LL << 40);
	KT_EXPECT_EQ(t, res.lock.fl.lock_end, OFFSET_MAX);
	for (u32 cut = 0; cut < m4.n * 4; cut += 4)
		KT_EXPECT_EQ(t, m4.clnt_decode(dec4, &res, cut), -EIO);
	// A holder starting below zero is no lock.
	msg neg3, neg4;
	// 0xfffffff0 is -16 as a signed 32-bit offset. neg3 has to be decoded before neg4 is filled,
	// as both write to the same buffer.
	neg3.opaque(cookie8, 4).put(nlm_lck_denied).put(1).put(9).filler(0).put(0xfffffff0u).put(4);
	KT_EXPECT_EQ(t, neg3.clnt_decode(dec3, &res), -EIO);
	neg4.opaque(cookie8, 4).put(nlm_lck_denied).put(1).put(9).filler(0).hyper(1ull << 63).hyper(4);
	KT_EXPECT_EQ(t, neg4.clnt_decode(dec4, &res), -EIO);
	// A granted TEST has no holder; a 33-byte cookie fails.
	msg ok, bad;
	// The empty cookie is stored as a 4-byte one, as the server decoder does.
	ok.opaque(cookie8, 0).put(nlm_granted);
	KT_EXPECT_EQ(t, ok.clnt_decode(dec4, &res), 0);
	KT_EXPECT_EQ(t, res.cookie.len, 4u);
	static const u8 c33[33] = {};
	bad.opaque(c33, 33).put(0);
	KT_EXPECT_EQ(t, bad.clnt_decode(dec4, &res), -EIO);
	KT_EXPECT_EQ(t, bad.clnt_decode(nlm_version4.procs[NLMPROC_LOCK].decode, &res), -EIO);
}

// NSM replies shorter than their words fail with -EIO.
void test_nsm_replies(ktest_ctx* t)
{
	struct {
		u32 status, state;
	} res;
	kxdrproc_t mon = nsm_program.version[1]->procs[SM_MON].decode;
	kxdrproc_t unmon = nsm_program.version[1]->procs[SM_UNMON].decode;
	msg m;
	// One message serves both decoders: SM_MON needs two words, status and state, while SM_UNMON
	// is satisfied with the first 4 bytes.
	m.put(0).put(7);
	KT_EXPECT_EQ(t, m.clnt_decode(mon, &res), 0);
	KT_EXPECT_EQ(t, res.state, 7u);
	KT_EXPECT_EQ(t, m.clnt_decode(mon, &res, 4), -EIO);
	KT_EXPECT_EQ(t, m.clnt_decode(mon, &res, 0), -EIO);
	KT_EXPECT_EQ(t, m.clnt_decode(unmon, &res, 4), 0);
	KT_EXPECT_EQ(t, m.clnt_decode(unmon, &res, 0), -EIO);
}

void test_status_table(ktest_ctx* t)
{
	// Wire statuses against the negative errno the client reports. Several map to -ENOLCK, among
	// them 10, which lies past the last status that NLM version 4 defines.
	struct {
		u32 status;
		int err;
	} cases[] = { { 0, 0 }, { 1, -EAGAIN }, { 2, -ENOLCK }, { 3, -ENOLCK }, { 4, -ENOLCK }, { 5, -EDEADLK },
		{ 6, -EROFS }, { 7, -ESTALE }, { 8, -EOVERFLOW }, { 9, -ENOLCK }, { 10, -ENOLCK } };
	for (auto& c : cases)
		KT_EXPECT_EQ(t, nlm_status_to_errno(c.status), c.err);
}

const param_desc* lockd_param(const char* name)
{
	// Walks the descriptors that the linker gathers between the two section symbols. Names are
	// compared whole, with the "lockd." prefix, and an unknown name gives a null pointer that the
	// caller has to check.
	for (const param_desc* p = __start___param; p < __stop___param; p++)
		if (!strcmp(p->name, name))
			return p;
	return nullptr;
}

// Grace lengths follow nlm_timeout; the parameters refuse values outside
// their ranges and leave the old value.
void test_grace_lengths_and_tunable_bounds(ktest_ctx* t)
{
	// Both tunables are globals used by the lock manager itself, so they are saved here and put
	// back at the end.
	unsigned long saved_grace = nlm_grace_period, saved_timeout = nlm_timeout;
	nlm_timeout = 10;
	// With a timeout of 10, a grace length is rounded up to a multiple of it: 45 becomes 50, 1
	// becomes 10, and 40 stays. An unset length (0) gives 50.
	struct {
		unsigned long grace, seconds;
	} cases[] = { { 45, 50 }, { 0, 50 }, { 40, 40 }, { 1, 10 }, { 240, 240 } };
	for (auto& c : cases) {
		nlm_grace_period = c.grace;
		KT_EXPECT_EQ(t, nlm_grace_period_ticks(), c.seconds * HZ);
	}
	const param_desc* timeout = lockd_param("lockd.nlm_timeout");
	const param_desc* grace = lockd_param("lockd.nlm_grace_period");
	const param_desc* udp = lockd_param("lockd.nlm_udpport");
	KT_ASSERT(t, timeout && grace && udp);
	// The order matters for the checks after the loop. The last accepted values are 20 for the
	// timeout and 240 for the grace length, and each is followed by a refused one ("7x" and "-1")
	// that must not change it.
	struct {
		const param_desc* p;
		const char* text;
		int want;
	} sets[] = { { timeout, "2", -EINVAL }, { timeout, "21", -EINVAL }, { timeout, "3", 0 }, { timeout, "20", 0 },
		{ timeout, "7x", -EINVAL }, { grace, "241", -EINVAL }, { grace, "240", 0 }, { grace, "-1", -EINVAL },
		{ udp, "65536", -EINVAL }, { udp, "4045", 0 } };
	for (auto& s : sets) {
		char buf[16];
		// The setter is given a writable copy, since the table's texts are constants.
		strlcpy(buf, s.text, sizeof(buf));
		KT_EXPECT_EQ(t, s.p->set(buf, s.p), s.want);
	}
	KT_EXPECT_EQ(t, nlm_timeout, 20ul);
	KT_EXPECT_EQ(t, nlm_grace_period, 240ul);
	char zero[] = "0";
	// Sets the port back to 0, so that the accepted 4045 does not outlast the test.
	KT_EXPECT_EQ(t, udp->set(zero, udp), 0);
	nlm_grace_period = saved_grace;
	nlm_timeout = saved_timeout;
}

// The procedures without a file provider: server-role requests answer "no
// locks", CANCEL and UNLOCK answer 4 during a grace period, ranges that
// start below zero answer 8 in version 4, and restart notices are taken
// only from privileged loopback ports.
void test_procedures_without_a_file_provider(ktest_ctx* t)
{
	// The "no locks" answers expected below depend on no provider being registered.
	KT_ASSERT(t, !nlmsvc_ops);
	svc_procedure_entry* v3 = nlmsvc_program.vers[3]->procs;
	svc_procedure_entry* v4 = nlmsvc_program.vers[4]->procs;
	KT_EXPECT_EQ(t, nlmsvc_program.vers[1]->nproc, 17u);
	KT_EXPECT_EQ(t, nlmsvc_program.vers[4]->nproc, 24u);
	// Sizes in words of the largest TEST reply: cookie 1 + 8, status, exclusive, svid, owner 1 +
	// 256, offset and length add up to 271. The 64-bit range adds two more in version 4.
	KT_EXPECT_EQ(t, v3[NLMPROC_TEST].xdrressize, 271u);
	KT_EXPECT_EQ(t, v4[NLMPROC_TEST].xdrressize, 273u);
	KT_EXPECT_EQ(t, v4[NLMPROC_FREE_ALL].xdrressize, 1u);
	KT_EXPECT_EQ(t, v3[NLMPROC_FREE_ALL].xdrressize, 0u);
	fake_rqst.addr.sin.sin_family = AF_INET;
	fake_rqst.addr.sin.sin_addr.s_addr = htonl(0x0a000301);
	fake_rqst.addr.sin.sin_port = htons(800);
	fake_rqst.vers = 4;
	fake_rqst.prot = IPPROTO_UDP;
	// The list node points to itself, so that locks_end_grace() can unlink it even in rounds where
	// no grace period was started. The object lives on the stack and must be off the list before
	// the function returns.
	lock_manager lm = { { &lm.list, &lm.list } };
	// The version 4 LOCK with a bad range answers nlm_fbig although there is no provider, so the
	// range status takes precedence. In version 3 both reasons give the same status.
	struct {
		u32 proc;
		bool v4, grace, bad_range;
		u32 want;
	} cases[] = {
		{ NLMPROC_TEST, false, false, false, nlm_lck_denied_nolocks },
		{ NLMPROC_LOCK, true, false, false, nlm_lck_denied_nolocks },
		{ NLMPROC_NM_LOCK, true, false, false, nlm_lck_denied_nolocks },
		{ NLMPROC_CANCEL, true, true, false, nlm_lck_denied_grace_period },
		{ NLMPROC_UNLOCK, false, true, false, nlm_lck_denied_grace_period },
		{ NLMPROC_SHARE, true, true, false, nlm_lck_denied_grace_period },
		{ NLMPROC_UNLOCK, false, false, false, nlm_lck_denied_nolocks },
		{ NLMPROC_LOCK, true, false, true, nlm_fbig },
		{ NLMPROC_LOCK, false, false, true, nlm_lck_denied_nolocks },
	};
	for (auto& c : cases) {
		// The LOCK layout serves all rows, TEST, CANCEL, UNLOCK and SHARE included, because the
		// procedures are called directly with decoded arguments and never see the wire form.
		msg m = lock_args(c.v4, c.v4 ? 24 : 32, c.bad_range ? (c.v4 ? 1ull << 63 : 0x80000000u) : 0, 0);
		const nlmsvc_xdr_ops* x = c.v4 ? &nlmsvc_xdr4 : &nlmsvc_xdr3;
		KT_ASSERT_EQ(t, m.svc_decode(x->lockargs), 1);
		if (c.grace)
			locks_start_grace(&lm);
		KT_EXPECT_EQ(t, locks_in_grace(), c.grace ? 1 : 0);
		memset(&svc_res, 0, sizeof(svc_res));
		svc_procedure_entry* procs = c.v4 ? v4 : v3;
		// The return value is the RPC accept status in network order. A refused lock is still a
		// successful call, and its answer is in svc_res.status.
		KT_EXPECT_EQ(t, procs[c.proc].func(&fake_rqst, &svc_args, &svc_res), htonl(RPC_SUCCESS));
		KT_EXPECT_EQ(t, svc_res.status, c.want);
		// The result was cleared above, so a length of 8 shows that the procedure copied the
		// caller's cookie into the reply.
		KT_EXPECT_EQ(t, svc_res.cookie.len, 8u);
		locks_end_grace(&lm);
	}
	KT_EXPECT_EQ(t, locks_in_grace(), 0);
	// SM_NOTIFY: from a privileged port of a loopback address only.
	struct {
		// Two senders pass, one of them at a loopback address other than the usual one. The other
		// two each break one condition: port 2000 is not below 1024, and the last address is not
		// loopback.
		u32 addr;
		u16 port;
		u32 want;
	} senders[] = { { 0x7f000002, 900, RPC_SUCCESS }, { 0x7f000001, 1023, RPC_SUCCESS },
		{ 0x7f000001, 2000, RPC_SYSTEM_ERR }, { 0x0a000301, 900, RPC_SYSTEM_ERR } };
	for (auto& s : senders) {
		memset(&svc_args, 0, sizeof(svc_args));
		svc_args.reboot.mon = "10.0.3.1";
		svc_args.reboot.len = 8;
		svc_args.reboot.priv[0] = 0xee;   // no handle has these bytes
		fake_rqst.addr.sin.sin_addr.s_addr = htonl(s.addr);
		fake_rqst.addr.sin.sin_port = htons(s.port);
		KT_EXPECT_EQ(t, v3[NLMPROC_NSM_NOTIFY].func(&fake_rqst, &svc_args, &svc_res), htonl(s.want));
	}
	// None of the requests above, answered or refused, may leave a host or monitor handle behind.
	KT_EXPECT_EQ(t, nlm_host_count(), 0u);
	KT_EXPECT_EQ(t, nsm_handle_count(), 0u);
}

// A caller name with a slash makes no handle (and so no host).
void test_caller_name_with_a_slash_is_refused(ktest_ctx* t)
{
	sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_addr.s_addr = htonl(0x0a000309);
	KT_EXPECT(t, !nsm_handle_get(reinterpret_cast<sockaddr*>(&sin), sizeof(sin), "a/b", 3));
	KT_EXPECT_EQ(t, nsm_handle_count(), 0u);
	// The lookup goes by address, so the second call, with another name, returns the same handle
	// and takes another reference. That is why the count stays at 1 and two puts are needed before
	// it is 0.
	nsm_handle* a = nsm_handle_get(reinterpret_cast<sockaddr*>(&sin), sizeof(sin), "peer", 4);
	nsm_handle* b = nsm_handle_get(reinterpret_cast<sockaddr*>(&sin), sizeof(sin), "other", 5);
	KT_ASSERT(t, a && b);
	// By address the two are one handle; its private bytes carry no address.
	KT_EXPECT(t, a == b);
	KT_EXPECT_EQ(t, nsm_handle_count(), 1u);
	u32 id;
	memcpy(&id, a->priv + 8, 4);
	KT_EXPECT(t, id != reinterpret_cast<uintptr_t>(a));
	// The OR is 0 only if all four bytes are.
	KT_EXPECT_EQ(t, a->priv[12] | a->priv[13] | a->priv[14] | a->priv[15], 0);
	nsm_handle_put(b);
	nsm_handle_put(a);
	KT_EXPECT_EQ(t, nsm_handle_count(), 0u);
}

} // namespace

// The cases share the message buffer, the fake request and the decoded arguments, so they have to
// run one after another.
KTEST_SUITE(nlm_xdr, KTEST_CASE(test_procedures_without_a_file_provider),
	KTEST_CASE(test_caller_name_with_a_slash_is_refused), KTEST_CASE(test_lock_args_and_ranges), KTEST_CASE(test_cookie_handle_and_name_limits),
	KTEST_CASE(test_arguments_cut_at_every_offset), KTEST_CASE(test_server_replies), KTEST_CASE(test_client_ranges),
	KTEST_CASE(test_client_test_replies), KTEST_CASE(test_nsm_replies), KTEST_CASE(test_status_table),
	KTEST_CASE(test_grace_lengths_and_tunable_bounds));
