// What the files of the lock manager share: the debug bits, the bounded
// reader and writer of the XDR code, the wire-range conversions, the server
// argument decoders and reply encoders that the procedure tables bind, and
// the call helpers of the client.
#pragma once
#include <zuvex/lockd.h>
#include <zuvex/byteorder.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/debug.h>

// Bits of nlm_debug.
constexpr unsigned NLMDBG_SVC = 0x0001, NLMDBG_CLIENT = 0x0002, NLMDBG_CLNTLOCK = 0x0004,
	NLMDBG_SVCLOCK = 0x0008, NLMDBG_MONITOR = 0x0010, NLMDBG_CLNTSUBS = 0x0020, NLMDBG_SVCSUBS = 0x0040,
	NLMDBG_HOSTCACHE = 0x0080, NLMDBG_XDR = 0x0100;
void nlm_trace(unsigned bits, const char* fmt, ...) __printf(2, 3);

// Words read from a message, never past the bytes that arrived: every item
// is checked before it is read, and the first short item makes the reader
// bad for good.
struct nlm_xdr_reader {
	const xdr_word* p;
	const xdr_word* end;
	bool bad;

	nlm_xdr_reader(const xdr_word* start, const xdr_word* stop) : p(start), end(stop), bad(start > stop) {}
	const xdr_word* take(u32 n)
	{
		if (bad || static_cast<u32>(end - p) < n) {
			bad = true;
			return nullptr;
		}
		const xdr_word* q = p;
		p += n;
		return q;
	}
	u32 word()
	{
		const xdr_word* q = take(1);
		return q ? ntohl(*q) : 0;
	}
	u64 hyper()
	{
		const xdr_word* q = take(2);
		return q ? (static_cast<u64>(ntohl(q[0])) << 32) | ntohl(q[1]) : 0;
	}
	// A length word and up to max bytes (padded); null and bad otherwise.
	const u8* opaque(u32 max, u32* len)
	{
		*len = word();
		if (bad || *len > max) {
			bad = true;
			return nullptr;
		}
		return reinterpret_cast<const u8*>(take(xdr_quadlen(*len)));
	}
};

// A reader over the bytes a client call received, from start.
nlm_xdr_reader nlm_reply_reader(rpc_request_slot* slot, xdr_word* start);
// A reader over a server request's argument head, from start.
nlm_xdr_reader nlm_args_reader(const svc_rqst* rqstp, const xdr_word* start);

// Words written into a buffer of known room.
struct nlm_xdr_writer {
	xdr_word* p;
	xdr_word* end;
	bool bad;

	void put(u32 v)
	{
		if (bad || p >= end) {
			bad = true;
			return;
		}
		*p++ = htonl(v);
	}
	void hyper(u64 v)
	{
		put(static_cast<u32>(v >> 32));
		put(static_cast<u32>(v));
	}
	void opaque(const void* data, u32 len)
	{
		put(len);
		u32 words = xdr_quadlen(len);
		if (bad || static_cast<u32>(end - p) < words) {
			bad = true;
			return;
		}
		if (words)
			p[words - 1] = 0;
		memcpy(p, data, len);
		p += words;
	}
};

// Wire ranges.  Decoding follows the protocol's wrap-around arithmetic (an
// end that wraps runs to the end of the file) computed in unsigned words;
// a start below zero cannot be a lock and is refused (false).
[[nodiscard]] bool nlm_range_from_wire32(u32 offset, u32 length, file_lock* fl);
[[nodiscard]] bool nlm_range_from_wire64(u64 offset, u64 length, file_lock* fl);
// Encoding for requests: false when version 1 or 3 cannot carry the range.
[[nodiscard]] bool nlm_range_to_wire32(const file_lock* fl, bool check, s32* offset, s32* length);
void nlm_range_to_wire64(const file_lock* fl, s64* offset, s64* length);

// The debug form of a cookie: hex bytes, "..." past 32.
const char* nlmdbg_cookie2a(const nlm_call_cookie* c, char* buf, size_t len);
// The next client cookie.
void nlmclnt_next_cookie(nlm_call_cookie* c);

// The server's argument decoders and reply encoders, per version family
// (v4 = version 4, else versions 1 and 3).  Each returns 1 or 0 as the
// procedure tables expect.
struct nlmsvc_xdr_ops {
	int (*testargs)(svc_rqst*, xdr_word*, void*);
	int (*lockargs)(svc_rqst*, xdr_word*, void*);
	int (*cancargs)(svc_rqst*, xdr_word*, void*);
	int (*unlockargs)(svc_rqst*, xdr_word*, void*);
	int (*shareargs)(svc_rqst*, xdr_word*, void*);
	int (*notify)(svc_rqst*, xdr_word*, void*);   // FREE_ALL
	int (*reboot)(svc_rqst*, xdr_word*, void*);   // SM_NOTIFY
	int (*res)(svc_rqst*, xdr_word*, void*);      // the _RES arguments
	int (*voidargs)(svc_rqst*, xdr_word*, void*);
	int (*testres)(svc_rqst*, xdr_word*, void*);
	int (*enc_res)(svc_rqst*, xdr_word*, void*);
	int (*shareres)(svc_rqst*, xdr_word*, void*);
	int (*voidres)(svc_rqst*, xdr_word*, void*);
};
extern const nlmsvc_xdr_ops nlmsvc_xdr3, nlmsvc_xdr4;

// Server-side argument record of FREE_ALL (name and state).
struct nlm_notify_args {
	const char* name;
	u32 len;
	u32 state;
};

// A decoded request whose range cannot be a lock carries this status in
// its args (set by the decoders, answered by the handlers).
struct nlm_svc_args {
	nlm_call_args args;
	u32 range_status;   // 0: the range is sound
	nlm_notify_args notify;
	nlm_reboot_note reboot;
};

// The client procedure tables (by version) and the calls of the client.
extern const rpc_version_entry nlm_version1, nlm_version3, nlm_version4;

// Client calls (clntproc.cpp).
[[nodiscard]] nlm_call_record* nlm_alloc_call(nlm_host_record* host);
void nlm_call_put(nlm_call_record* call);
[[nodiscard]] int nlm_async_call(nlm_call_record* call, u32 proc, const rpc_task_callbacks* ops);
[[nodiscard]] int nlm_async_reply(nlm_call_record* call, u32 proc, const rpc_task_callbacks* ops);

// The inode of a lock's file.
inline inode* lock_file_inode(file* f) { return f->f_path.dentry->d_inode; }

// The local node name as callers and owners are named.
const char* nlm_node_name();

// Recovery hooks of the client (clntlock.cpp).
void nlmclnt_recovery_wake(nlm_host_record* host);
[[nodiscard]] int nlmclnt_reclaim(nlm_host_record* host, file_lock* fl);
// The client's file_lock_fs_ops.
extern const file_lock_fs_ops nlmclnt_lock_ops;
// Wait records of blocking locks (clntlock.cpp).
struct nlm_wait_record;
[[nodiscard]] nlm_wait_record* nlmclnt_prepare_block(nlm_host_record* host, file_lock* fl);
void nlmclnt_finish_block(nlm_wait_record* block);
[[nodiscard]] int nlmclnt_block_wait(nlm_wait_record* block, nlm_call_record* req, long timeout);

// Service internals (svc.cpp, svcproc.cpp).
extern lock_manager nlmsvc_manager;
// Wakes the "lockd" thread (a block became due), when it runs.
void nlmsvc_wake();

// Server locks, blocked requests and shares (svclock.cpp, svcshare.cpp).
// Wake-up time of a block that waits for a conflicting lock to go.
constexpr unsigned long NLM_NEVER = ~0UL;
// Block flags.
constexpr unsigned B_QUEUED = 1, B_GOT_CALLBACK = 2, B_TIMED_OUT = 4;

struct nlm_block_record {
	atomic_t count;
	list_head link;    // on the blocked list, sorted by wake-up time
	list_head flink;   // on its file's block list
	nlm_call_record* call;   // the GRANTED_MSG call, holding the host
	nlm_file_record* file;   // counted
	unsigned long when;
	bool granted;
	unsigned flags;
	cache_req* creq;                  // the request's deferral handle
	cache_deferred_req* deferred;     // the deferred request, while held
	file_lock* conflict;              // what a deferred TEST found
	u8* owner_buf;                    // an owner handle too long for the call record
};

struct nlm_share_record {
	nlm_share_record* next;
	nlm_host_record* host;
	nlm_file_record* file;
	xdr_netobj owner;   // the bytes follow the record
	u32 access;
	u32 mode;
};

// Whether a lock, block or share of `owner` is one the scan wants; the
// scan's data is passed through.
using nlm_host_match_fn = bool (*)(nlm_host_record* owner, void* data);

// The lock-manager callbacks of every lock held for a remote client.
extern const lock_manager_ops nlmsvc_lock_operations;

[[nodiscard]] u32 nlmsvc_lock(svc_rqst* rqstp, nlm_file_record* file, nlm_host_record* host, nlm_lock_desc* lock,
	bool wait, const nlm_call_cookie* cookie, bool reclaim);
[[nodiscard]] u32 nlmsvc_testlock(svc_rqst* rqstp, nlm_file_record* file, nlm_host_record* host,
	nlm_lock_desc* lock, nlm_lock_desc* conflock, const nlm_call_cookie* cookie);
[[nodiscard]] u32 nlmsvc_cancel(nlm_file_record* file, nlm_lock_desc* lock);
[[nodiscard]] u32 nlmsvc_unlock(nlm_file_record* file, nlm_lock_desc* lock);
// Ticks until the next due block (0x7fffffff when none).
long nlmsvc_retry_blocked();
void nlmsvc_granted_reply(const nlm_call_cookie* cookie, u32 status);
void nlmsvc_blocks_drop_for(nlm_file_record* file, nlm_host_match_fn match, void* data);
// The number of blocks alive (for the suites' leak checks).
unsigned nlmsvc_block_count();
[[nodiscard]] u32 nlmsvc_share(nlm_host_record* host, nlm_file_record* file, const nlm_call_args* args);
[[nodiscard]] u32 nlmsvc_unshare(nlm_host_record* host, nlm_file_record* file, const nlm_call_args* args);
void nlmsvc_shares_drop_for(nlm_file_record* file, nlm_host_match_fn match, void* data);

// The file table (svcsubs.cpp).
[[nodiscard]] u32 nlm_lookup_file(svc_rqst* rqstp, nlm_file_record** result, const nlm_file_handle* fh);
void nlm_release_file(nlm_file_record* file);
void nlm_file_get(nlm_file_record* file);
void nlmsvc_drop_all_clients();
void nlmsvc_free_host_resources(nlm_host_record* host);
void nlmsvc_mark_resources();
// The number of file records (for the suites' leak checks).
unsigned nlm_file_count();
// Fills the server's procedure tables (start-up).
void nlmsvc_tables_init();
// The NSM handle whose private bytes a notification carries, referenced.
[[nodiscard]] nsm_handle* nsm_handle_by_priv(const u8* priv);
