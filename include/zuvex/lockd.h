// The lock manager (fs/lockd): the Network Lock Manager protocol (program
// 100021, versions 1, 3 and 4) as client of NFS servers and as server for
// remote clients, and the status-monitor client (program 100024) through
// which the local statd watches peers for restarts.  The NFS client enters
// it per volume (nlmclnt_init, nlmclnt_done) and per lock operation
// (nlmclnt_proc); the "lockd" thread serves GRANTED callbacks, restart
// notifications and, with a file provider installed (nlmsvc_ops), lock
// requests of remote clients.
#pragma once
#include <zuvex/list.h>
#include <zuvex/locks.h>
#include <zuvex/mutex.h>
#include <zuvex/net/in.h>
#include <zuvex/net/socket.h>
#include <zuvex/atomic.h>
#include <zuvex/rwsem.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/sunrpc/svc.h>
#include <zuvex/types.h>
#include <zuvex/wait.h>

constexpr u32 NLM_PROGRAM = 100021, NSM_PROGRAM = 100024, NSM_VERSION = 1;
// NLM procedures.
constexpr u32 NLMPROC_NULL = 0, NLMPROC_TEST = 1, NLMPROC_LOCK = 2, NLMPROC_CANCEL = 3, NLMPROC_UNLOCK = 4,
	NLMPROC_GRANTED = 5, NLMPROC_TEST_MSG = 6, NLMPROC_LOCK_MSG = 7, NLMPROC_CANCEL_MSG = 8,
	NLMPROC_UNLOCK_MSG = 9, NLMPROC_GRANTED_MSG = 10, NLMPROC_TEST_RES = 11, NLMPROC_LOCK_RES = 12,
	NLMPROC_CANCEL_RES = 13, NLMPROC_UNLOCK_RES = 14, NLMPROC_GRANTED_RES = 15, NLMPROC_NSM_NOTIFY = 16,
	NLMPROC_SHARE = 20, NLMPROC_UNSHARE = 21, NLMPROC_NM_LOCK = 22, NLMPROC_FREE_ALL = 23;
// NSM procedures.
constexpr u32 SM_MON = 2, SM_UNMON = 3;

// NLM statuses (the wire values; 5 and up exist in version 4 only).
constexpr u32 nlm_granted = 0, nlm_lck_denied = 1, nlm_lck_denied_nolocks = 2, nlm_lck_blocked = 3,
	nlm_lck_denied_grace_period = 4, nlm_deadlock = 5, nlm_rofs = 6, nlm_stale_fh = 7, nlm_fbig = 8,
	nlm_failed = 9;
// The internal status of a deferred server request (never sent).
constexpr u32 nlm_drop_reply = 30000;

// Size limits of the wire items.
constexpr u32 NLM_MAXCOOKIELEN = 32, NLM_MAXSTRLEN = 1024, NLM_FHSIZE = 32, NLM4_FHSIZE = 128;
constexpr unsigned NSM_PRIV_SIZE = 16;
// The owner handle text "%u@%s": ten digits, "@", a node name of up to 64
// bytes and the terminator.
constexpr unsigned NLMCLNT_OHSIZE = 10 + 1 + 64 + 1;
static_assert(NLMCLNT_OHSIZE == 76);

struct nlm_call_cookie {
	u8 data[NLM_MAXCOOKIELEN];
	u32 len;
};

struct nlm_file_handle {
	u16 size;
	u8 data[NLM4_FHSIZE];
};

struct nlm_lock_desc {
	const char* caller;
	u32 len;
	nlm_file_handle fh;
	xdr_netobj oh;
	u32 svid;
	file_lock fl;
};

struct nlm_call_args {
	nlm_call_cookie cookie;
	nlm_lock_desc lock;
	u32 block;
	u32 reclaim;
	u32 state;
	u32 monitor;
	u32 fsm_access;
	u32 fsm_mode;
};

struct nlm_call_result {
	nlm_call_cookie cookie;
	u32 status;
	nlm_lock_desc lock;   // the holder of a TEST reply with status 1
};

struct nlm_reboot_note {
	const char* mon;
	u32 len;
	u32 state;
	u8 priv[NSM_PRIV_SIZE];
};

struct nsm_handle {
	list_head link;
	atomic_t count;
	const char* mon_name;
	char* name;
	u32 name_len;
	sockaddr_in addr;   // this build's peers are IPv4
	size_t addrlen;
	u8 monitored : 1, sticky : 1;
	u8 priv[NSM_PRIV_SIZE];
	char addrbuf[51];
};

// The host table's mutex (fs/lockd/host.cpp): the hash chains and each
// host's place on them.
extern mutex nlm_host_mutex;

struct nlm_host_record {
	list_head hash __guarded_by(nlm_host_mutex);
	sockaddr_in addr;
	size_t addrlen;
	sockaddr_in srcaddr;
	size_t srclen;
	rpc_client* rpc;
	const char* name;
	const char* addrstr;
	u32 version;
	int proto;
	u8 reclaiming : 1, server : 1, noresvport : 1, inuse : 1;
	waitqueue_head gracewait;
	rwsem rwsem_locks;   // h_rwsem: read while a local lock changes, write while reclaiming
	u32 state;
	u32 nsmstate;
	u32 pidcount __guarded_by(preempt_off);   // the next lock owner id
	atomic_t count;
	mutex h_mutex;
	unsigned long nextrebind;
	unsigned long expires;
	list_head lockowners __guarded_by(preempt_off);   // nlm_lock_owner, found and dropped with preemption off
	list_head granted;
	list_head reclaim;
	nsm_handle* nsm;
};

// Per local lock owner and host: the id sent as svid.
struct nlm_lock_owner {
	list_head list;
	atomic_t count;
	nlm_host_record* host;
	void* owner;
	u32 pid;
};

struct nlm_block_record;

struct nlm_call_record {
	atomic_t count;
	u16 flags;
	nlm_host_record* host;
	nlm_call_args args;
	nlm_call_result res;
	nlm_block_record* block;
	unsigned retries;
	char owner_name[NLMCLNT_OHSIZE];
};

// The client's private part of a lock record (in file_lock.lm_private).
struct nlm_client_lock_private {
	u32 state;
	nlm_lock_owner* owner;
	list_head link;
};
static_assert(sizeof(nlm_client_lock_private) <= sizeof(file_lock::lm_private));
inline nlm_client_lock_private* nlm_lock_private(file_lock* fl)
{
	return reinterpret_cast<nlm_client_lock_private*>(fl->lm_private);
}

struct nlmclnt_init_args {
	const char* hostname;
	const sockaddr* address;
	size_t addrlen;
	int protocol;
	u32 nfs_version;
	int noresvport;
};

// The file callbacks of an NFS server component (none in this system
// unless one is loaded or a test installs its own).
struct nlmsvc_file_ops {
	u32 (*fopen)(svc_rqst* rqstp, nlm_file_handle* fh, file** filp);
	void (*fclose)(file* filp);
};
extern const nlmsvc_file_ops* nlmsvc_ops;

struct nlm_share_record;
struct super_block;

// A file on which remote clients hold lock state, by file handle (the
// server's file table, fs/lockd/svcsubs.cpp).
// The server's file table mutex (fs/lockd/svcsubs.cpp): the hash chains,
// each file's place on them and its reference count.
extern mutex nlm_file_mutex;

struct nlm_file_record {
	list_head hash __guarded_by(nlm_file_mutex);
	nlm_file_handle handle;
	file* filp;                 // opened through nlmsvc_ops
	nlm_share_record* shares;   // DOS share reservations
	list_head blocks __guarded_by(f_mutex);           // blocked requests on this file
	unsigned locks;             // this lock manager's locks (recounted by scans)
	unsigned count __guarded_by(nlm_file_mutex);   // references
	mutex f_mutex;              // the block list
};

// Drops every lock remote clients hold here through the given local
// address, or on files of the given superblock: 0, or -EIO when some lock
// could not be removed.
[[nodiscard]] int nlmsvc_unlock_all_by_ip(const sockaddr* server_addr);
[[nodiscard]] int nlmsvc_unlock_all_by_sb(super_block* sb);

// The client (fs/lockd/clntlock.cpp, fs/lockd/clntproc.cpp).
// The host or an error pointer.
[[nodiscard]] nlm_host_record* nlmclnt_init(const nlmclnt_init_args* args);
void nlmclnt_done(nlm_host_record* host);
[[nodiscard]] int nlmclnt_proc(nlm_host_record* host, int cmd, file_lock* fl);
[[nodiscard]] u32 nlmclnt_granted(const sockaddr* from, const nlm_lock_desc* lock);
void nlmclnt_start_recovery(nlm_host_record* host);
[[nodiscard]] int nlm_status_to_errno(u32 status);

// Hosts and the status monitor (fs/lockd/host.cpp, fs/lockd/mon.cpp).
struct nlm_lookup_info {
	int server;
	const sockaddr* sap;
	size_t salen;
	int protocol;
	u32 version;
	const char* hostname;
	size_t hostname_len;
	const sockaddr* srcaddr;
	size_t srcaddr_len;
	int noresvport;
};
[[nodiscard]] nlm_host_record* nlm_lookup_host(const nlm_lookup_info* ni);
[[nodiscard]] nlm_host_record* nlmclnt_lookup_host(const sockaddr* sap, size_t salen, int protocol, u32 version,
	const char* hostname, int noresvport);
[[nodiscard]] nlm_host_record* nlmsvc_lookup_host(const svc_rqst* rqstp, const char* hostname, size_t hostname_len);
nlm_host_record* nlm_host_get(nlm_host_record* host);
void nlm_host_release(nlm_host_record* host);
[[nodiscard]] rpc_client* nlm_bind_host(nlm_host_record* host);
void nlm_host_rebind(nlm_host_record* host);
void nlm_gc_hosts();
void nlm_host_shutdown_all();
[[nodiscard]] nsm_handle* nsm_handle_get(const sockaddr* sap, size_t salen, const char* hostname, size_t len);
void nsm_handle_put(nsm_handle* nsm);
[[nodiscard]] int nsm_monitor(nlm_host_record* host);
void nsm_unmonitor(nlm_host_record* host);
void nlm_host_handle_reboot(const nlm_reboot_note* note);
// The number of hosts and NSM handles (for the suites' leak checks).
unsigned nlm_host_count();
unsigned nsm_handle_count();

// The service and grace period (fs/lockd/svc.cpp).
struct lock_manager {
	list_head list;
};
[[nodiscard]] int lockd_up();
void lockd_down();
[[nodiscard]] int locks_in_grace();
void locks_start_grace(lock_manager* lm);
void locks_end_grace(lock_manager* lm);
// The grace period in ticks for the current tunables.
[[nodiscard]] unsigned long nlm_grace_period_ticks();
// The service's thread while it runs (for the suites).
task_struct* lockd_thread();
extern unsigned long nlm_timeout_ticks;
extern unsigned long nlm_timeout, nlm_grace_period;
extern int nsm_use_hostnames, nsm_local_state;

// The programs.
extern const rpc_program_entry nlm_program;
extern const rpc_program_entry nsm_program;
extern svc_program nlmsvc_program;
