// System V IPC: message queues, semaphore sets and shared-memory segments
// found by key in per-kind identifier tables of the IPC namespace (ipc/),
// and the records their calls copy to and from user space.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/idr.h>
#include <zuvex/list.h>
#include <zuvex/notifier.h>
#include <zuvex/owned_ref.h>
#include <zuvex/rwsem.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct task_struct;
struct file;
struct user_account;
struct seq_stream;

// --- flags and commands of the user interface ------------------------------

constexpr int IPC_PRIVATE = 0;
constexpr int IPC_CREAT = 0x200, IPC_EXCL = 0x400, IPC_NOWAIT = 0x800;
constexpr int IPC_RMID = 0, IPC_SET = 1, IPC_STAT = 2, IPC_INFO = 3;
constexpr int IPC_64 = 0x100;

constexpr int MSG_STAT = 11, MSG_INFO = 12;
constexpr int MSG_NOERROR = 0x1000, MSG_EXCEPT = 0x2000;

constexpr int GETPID = 11, GETVAL = 12, GETALL = 13, GETNCNT = 14, GETZCNT = 15, SETVAL = 16, SETALL = 17,
	      SEM_STAT = 18, SEM_INFO = 19;
constexpr int SEM_UNDO = 0x1000;
constexpr int SEMVMX = 32767;
constexpr int SEMAEM = SEMVMX;

constexpr int SHM_LOCK = 11, SHM_UNLOCK = 12, SHM_STAT = 13, SHM_INFO = 14;
constexpr int SHM_HUGETLB = 0x800, SHM_NORESERVE = 0x1000;
constexpr int SHM_RDONLY = 0x1000, SHM_RND = 0x2000, SHM_REMAP = 0x4000, SHM_EXEC = 0x8000;
// Mode bits a segment keeps beside its access bits.
constexpr u16 SHM_DEST = 0x200, SHM_LOCKED = 0x400;

// Slots per table: id = seq * IPC_SLOTS + slot.
constexpr int IPC_SLOTS = 32768;
constexpr u16 IPC_SEQ_MAX = 65535;

// --- user-visible records (little-endian, i386 layout) ---------------------

struct ipc64_perm {
	s32 key;
	u32 uid, gid, cuid, cgid;
	u16 mode, pad1;
	u16 seq, pad2;
	u32 unused1, unused2;
};
static_assert(sizeof(ipc64_perm) == 36 && __builtin_offsetof(ipc64_perm, mode) == 20 &&
	__builtin_offsetof(ipc64_perm, seq) == 24);

struct ipc_perm {
	s32 key;
	u16 uid, gid, cuid, cgid;
	u16 mode, seq;
};
static_assert(sizeof(ipc_perm) == 16 && __builtin_offsetof(ipc_perm, mode) == 12);

struct msqid64_ds {
	ipc64_perm perm;
	u32 stime, unused1, rtime, unused2, ctime, unused3;
	u32 cbytes, qnum, qbytes, lspid, lrpid, unused4, unused5;
};
static_assert(sizeof(msqid64_ds) == 88 && __builtin_offsetof(msqid64_ds, cbytes) == 60 &&
	__builtin_offsetof(msqid64_ds, lrpid) == 76);

struct msqid_ds {
	ipc_perm perm;
	u32 first, last;
	u32 stime, rtime, ctime;
	u32 lcbytes, lqbytes;
	u16 cbytes, qnum, qbytes, lspid, lrpid, pad;
};
static_assert(sizeof(msqid_ds) == 56 && __builtin_offsetof(msqid_ds, lcbytes) == 36 &&
	__builtin_offsetof(msqid_ds, cbytes) == 44 && __builtin_offsetof(msqid_ds, lrpid) == 52);

struct msginfo {
	s32 msgpool, msgmap, msgmax, msgmnb, msgmni, msgssz, msgtql;
	u16 msgseg, pad;
};
static_assert(sizeof(msginfo) == 32 && __builtin_offsetof(msginfo, msgseg) == 28);

struct sembuf {
	u16 sem_num;
	s16 sem_op;
	s16 sem_flg;
};
static_assert(sizeof(sembuf) == 6);

struct semid64_ds {
	ipc64_perm perm;
	u32 otime, unused1, ctime, unused2, nsems, unused3, unused4;
};
static_assert(sizeof(semid64_ds) == 64 && __builtin_offsetof(semid64_ds, nsems) == 52);

struct semid_ds {
	ipc_perm perm;
	u32 otime, ctime;
	u32 base, pending, pending_last, undo;
	u16 nsems, pad;
};
static_assert(sizeof(semid_ds) == 44 && __builtin_offsetof(semid_ds, nsems) == 40);

struct seminfo {
	s32 semmap, semmni, semmns, semmnu, semmsl, semopm, semume, semusz, semvmx, semaem;
};
static_assert(sizeof(seminfo) == 40);

struct shmid64_ds {
	ipc64_perm perm;
	u32 segsz, atime, unused1, dtime, unused2, ctime, unused3;
	u32 cpid, lpid, nattch, unused4, unused5;
};
static_assert(sizeof(shmid64_ds) == 84 && __builtin_offsetof(shmid64_ds, cpid) == 64 &&
	__builtin_offsetof(shmid64_ds, nattch) == 72);

struct shmid_ds {
	ipc_perm perm;
	u32 segsz, atime, dtime, ctime;
	u16 cpid, lpid, nattch, unused;
	u32 unused2, unused3;
};
static_assert(sizeof(shmid_ds) == 48 && __builtin_offsetof(shmid_ds, cpid) == 32);

struct shminfo64 {
	u32 shmmax, shmmin, shmmni, shmseg, shmall, unused1, unused2, unused3, unused4;
};
static_assert(sizeof(shminfo64) == 36);

struct shminfo {
	s32 shmmax, shmmin, shmmni, shmseg, shmall;
};
static_assert(sizeof(shminfo) == 20);

struct shm_info {
	s32 used_ids;
	u32 shm_tot, shm_rss, shm_swp, swap_attempts, swap_successes;
};
static_assert(sizeof(shm_info) == 24);

// --- the namespace and its tables ------------------------------------------

// The header at the start of every queue, set and segment.
struct ipc_object {
	int deleted;
	int id;
	s32 key;
	uid_t uid;
	gid_t gid;
	uid_t cuid;
	gid_t cgid;
	u16 mode;
	unsigned long seq;
	void* security;
	// The object lock (preemption off on this kernel): the object's fields
	// and its queues change under it.
	spinlock_t lock;
};

struct ipc_id_table {
	int in_use;
	u16 seq;
	u16 seq_max;
	rwsem rw_mutex;
	idr_of<ipc_object> slots;
};

enum ipc_kind : int { IPC_KIND_SEM = 0, IPC_KIND_MSG = 1, IPC_KIND_SHM = 2 };

struct ipc_ns {
	atomic_t count;
	ipc_id_table ids[3];
	int sem_ctls[4];   // semmsl, semmns, semopm, semmni
	int used_sems;
	int msg_ctlmax, msg_ctlmnb, msg_ctlmni;
	atomic_t msg_bytes, msg_hdrs;
	int auto_msgmni;
	u32 shm_ctlmax, shm_ctlall, shm_ctlmni;
	u32 shm_tot;
	notifier ipcns_nb;
};

extern ipc_ns init_ipc_ns;
ipc_ns* current_ipc_ns();

inline int& sem_semmsl(ipc_ns* ns) { return ns->sem_ctls[0]; }
inline int& sem_semmns(ipc_ns* ns) { return ns->sem_ctls[1]; }
inline int& sem_semopm(ipc_ns* ns) { return ns->sem_ctls[2]; }
inline int& sem_semmni(ipc_ns* ns) { return ns->sem_ctls[3]; }

// --- the shared machinery (ipc/util.cpp) -----------------------------------

struct ipc_get_params {
	s32 key;
	int flags;
	unsigned long size;   // semaphores in the set, or bytes of the segment
};

struct ipc_kind_ops {
	int (*create)(ipc_ns* ns, ipc_get_params* params);
	int (*associate)(ipc_object* o, int flags);
	int (*more_checks)(ipc_object* o, ipc_get_params* params);
};

// Object memory: a reference count in front of each record, the block
// freed after a grace period when the last count goes.
[[nodiscard]] ipc_object* ipc_object_alloc(size_t size);
bool ipc_object_get(ipc_object* o);
void ipc_object_put(ipc_object* o);
// A count held across a sleep, so that the object can be locked again.
using ipc_object_ref = owned_ref<ipc_object, ipc_object_put>;
[[nodiscard]] inline ipc_object_ref ipc_object_keep(ipc_object* o)
{
	(void)ipc_object_get(o);
	return ipc_object_ref::adopt(o);
}
// Temporary buffers: small ones from kmalloc, large ones from vmalloc.
[[nodiscard]] void* ipc_buffer_alloc(size_t size);
void ipc_buffer_free(void* p, size_t size);

// --- locked objects ------------------------------------------------------------

// What a locked-object handle holds, as the lock analysis names it: each
// handle its own (q.held()), so a function that needs the object locked
// says __must_hold(q.held()) and one that lets it go __releases(q.held()).
struct __capability("ipc object lock") ipc_object_lock_capability {};

// How a lookup finds its object: by slot alone (the STAT commands, and
// attachments, which keep their segment in its slot), or by identifier,
// where a reused slot's old sequence gives -EIDRM.
enum class ipc_find : int { slot, id };
// By identifier for IPC_SET and IPC_RMID, under the table's write lock:
// -EPERM unless the caller owns or created the object or may administer.
struct ipc_for_change_t {
	explicit ipc_for_change_t() = default;
};
inline constexpr ipc_for_change_t ipc_for_change{};
// By key, under the table's write lock (-ENOENT when no object has it).
struct ipc_by_key_t {
	explicit ipc_by_key_t() = default;
};
inline constexpr ipc_by_key_t ipc_by_key{};

// An object locked for the handle's scope: the lookup is the constructor
// (an object not found holds nothing and tells why through error()), the
// destructor lets the lock go.  unlock() and lock() are for the places
// that must sleep or call something that may: the object's memory then
// stays through an ipc_object_ref (or the RCU read side), and whether the
// object was removed meanwhile is the caller's check (->deleted).
//
//	ipc_locked q(msg_ids(ns), id, ipc_find::id);
//	if (!q)
//		return q.error();
//
// The lock is the object's spin lock inside an RCU read section (a found
// object stays in memory, its fields stay still).  Neither copied nor
// moved: the analysis follows a lock only within the scope that took it.
class __scoped_capability ipc_locked {
public:
	ipc_locked(ipc_id_table* t, int id, ipc_find how) __acquires(cap_) __no_lock_analysis;
	// These two want the table's write lock (a requirement on a guard's
	// constructor would read to the analysis as adopting that lock, so
	// the debug build checks it instead).
	ipc_locked(ipc_id_table* t, int id, ipc_for_change_t) __acquires(cap_) __no_lock_analysis;
	ipc_locked(ipc_id_table* t, s32 key, ipc_by_key_t) __acquires(cap_) __no_lock_analysis;
	// An object the caller keeps in memory (a new one not in a table yet,
	// or one held by a count).
	explicit ipc_locked(ipc_object* o) __acquires(cap_) __no_lock_analysis;
	~ipc_locked() __releases_generic() __no_lock_analysis;
	ipc_locked(const ipc_locked&) = delete;
	ipc_locked& operator=(const ipc_locked&) = delete;

	// Found (and so locked, until unlock()).
	explicit operator bool() const { return o_ != nullptr; }
	// Why the lookup found nothing: -EINVAL, -EIDRM, -EPERM or -ENOENT.
	[[nodiscard]] int error() const { return err_; }
	ipc_object* get() const { return o_; }
	ipc_object* operator->() const { return o_; }
	const ipc_object_lock_capability& held() const __returns_capability(cap_) { return cap_; }

	void unlock() __releases(cap_) __no_lock_analysis;
	// Locks the found object again after an unlock().
	void lock() __acquires(cap_) __no_lock_analysis;

private:
	void take() __no_lock_analysis;
	void fail(int err) __no_lock_analysis;
	ipc_object* o_ = nullptr;
	int err_ = 0;
	bool locked_ = false;
	int count_ = 0;
	ipc_object_lock_capability cap_;
};

void ipc_id_table_init(ipc_id_table* t);
[[nodiscard]] int ipc_get_or_create(ipc_ns* ns, ipc_id_table* t, const ipc_kind_ops* ops, ipc_get_params* params);
// A new object (locked by the caller, so that nobody sees it half made)
// into a free slot of the table: the slot, or -ENOSPC beyond the limit.
[[nodiscard]] int ipc_id_insert(ipc_id_table* t, ipc_locked& q, int limit) __must_hold(&t->rw_mutex, q.held());
void ipc_id_remove(ipc_id_table* t, ipc_locked& q) __must_hold(&t->rw_mutex, q.held());
// 0, or non-zero when the caller may not access o with the requested mode.
[[nodiscard]] int ipc_check_mode(ipc_object* o, u16 requested);
void ipc_perm_update(const ipc64_perm* in, ipc_object* o);
void ipc_perm_fill64(ipc_object* o, ipc64_perm* out);
void ipc_perm_to_old(const ipc64_perm* in, ipc_perm* out);
int ipc_cmd_version(int* cmd);
int ipc_highest_slot(ipc_id_table* t);

// The read-only listing /proc/sysvipc/<name>.
void sysvipc_view_register(const char* path, const char* header, int kind, int (*show)(seq_stream*, ipc_object*));

// --- the kinds' boot steps and calls ---------------------------------------

void sem_boot_init();
void msg_boot_init();
void shm_boot_init();
void msgmni_recompute(ipc_ns* ns);

// The tunables' notifier chain.
constexpr unsigned long IPCNS_MEMCHANGED = 1, IPCNS_CREATED = 2, IPCNS_REMOVED = 3;
int ipc_ns_notifier_register(ipc_ns* ns);
int ipc_ns_notifier_register_once(ipc_ns* ns);
int ipc_ns_notifier_unregister(ipc_ns* ns);
int ipc_ns_notify(unsigned long event);

long sys_msgget(s32 key, int flags);
long sys_msgsnd(int id, user_ptr<void> buf, long size, int flags);
long sys_msgrcv(int id, user_ptr<void> buf, long size, long type, int flags);
long sys_msgctl(int id, int cmd, user_ptr<void> buf);

long sys_semget(s32 key, int nsems, int flags);
long sys_semtimedop(int id, user_ptr<sembuf> sops, unsigned nsops, user_ptr<const void> timeout);
long sys_semctl(int id, int semnum, int cmd, unsigned long arg);

long sys_shmget(s32 key, unsigned long size, int flags);
[[nodiscard]] long shm_do_attach(int id, unsigned long addr, int flags, unsigned long* out);
long sys_shmdt(unsigned long addr);
long sys_shmctl(int id, int cmd, user_ptr<void> buf);

// The task life-cycle hooks of semaphore undo.
struct sem_undo_list;
[[nodiscard]] int sem_fork_undo_list(unsigned long clone_flags, task_struct* child);
void sem_exit_undo(task_struct* t);

// The message record shared with the POSIX queues.
struct ipc_msg_segment;
struct ipc_message {
	list_head link;
	long type;
	size_t size;
	ipc_msg_segment* next;
	void* security;
	// text follows
};
constexpr size_t IPC_MSG_FIRST_TEXT = 4096 - sizeof(ipc_message);
[[nodiscard]] ipc_message* ipc_message_load(user_ptr<const void> src, size_t len);
[[nodiscard]] int ipc_message_store(user_ptr<void> dst, ipc_message* m, size_t len);
void ipc_message_free(ipc_message* m);
