// JBD, the block journal under ext3 (fs/jbd): the on-disk log format, the
// journal, transaction, handle and journal-head records, the handle API a
// filesystem changes its metadata through, commit and the kjournald thread,
// revoke records and recovery, checkpointing.
#pragma once
#include <zuvex/buffer_head.h>
#include <zuvex/err.h>
#include <zuvex/mutex.h>
#include <zuvex/spinlock.h>
#include <zuvex/thread_safety.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>
#include <zuvex/wait.h>

struct bdev;
struct inode;
struct task_struct;
struct kmem_cache;

// ---- On-disk format (every field big-endian) ----

constexpr u32 JBD_MAGIC = 0xC03B3998;

enum jbd_block_type : u32 {
	JBD_DESCRIPTOR_BLOCK = 1,
	JBD_COMMIT_BLOCK = 2,
	JBD_SUPERBLOCK_V1 = 3,
	JBD_SUPERBLOCK_V2 = 4,
	JBD_REVOKE_BLOCK = 5,
};

struct jbd_header {
	u32 h_magic;
	u32 h_blocktype;
	u32 h_sequence;
};
static_assert(sizeof(jbd_header) == 12);

struct jbd_superblock {
	jbd_header s_header;
	u32 s_blocksize;
	u32 s_maxlen;
	u32 s_first;
	u32 s_sequence;
	u32 s_start;
	s32 s_errno;
	u32 s_feature_compat;
	u32 s_feature_incompat;
	u32 s_feature_ro_compat;
	u8 s_uuid[16];
	u32 s_nr_users;
};
static_assert(__builtin_offsetof(jbd_superblock, s_blocksize) == 12);
static_assert(__builtin_offsetof(jbd_superblock, s_feature_compat) == 36);
static_assert(__builtin_offsetof(jbd_superblock, s_uuid) == 48);
static_assert(sizeof(jbd_superblock) == 68);

struct jbd_block_tag {
	u32 t_blocknr;
	u32 t_flags;
};
static_assert(sizeof(jbd_block_tag) == 8);

struct jbd_revoke_header {
	jbd_header r_header;
	u32 r_count;
};
static_assert(sizeof(jbd_revoke_header) == 16);

constexpr u32 JBD_FLAG_ESCAPE = 0x1;
constexpr u32 JBD_FLAG_SAME_UUID = 0x2;
constexpr u32 JBD_FLAG_DELETED = 0x4;
constexpr u32 JBD_FLAG_LAST_TAG = 0x8;
constexpr unsigned JBD_UUID_SIZE = 16;
constexpr u32 JBD_FEATURE_INCOMPAT_REVOKE = 0x1;
constexpr u32 JBD_KNOWN_COMPAT = 0, JBD_KNOWN_ROCOMPAT = 0, JBD_KNOWN_INCOMPAT = JBD_FEATURE_INCOMPAT_REVOKE;
constexpr int JBD_MIN_JOURNAL_BLOCKS = 1024;
constexpr int JBD_DEFAULT_COMMIT_INTERVAL = 5000;   // jiffies
constexpr int JBD_REVOKE_CHAINS = 256;
constexpr unsigned JBD_CHECKPOINT_BATCH = 64;

inline u32 jbd_be32(u32 v) { return __builtin_bswap32(v); }

// Transaction ids wrap: a is after b when the signed difference is positive.
constexpr bool tid_gt(u32 a, u32 b) { return static_cast<s32>(a - b) > 0; }
constexpr bool tid_geq(u32 a, u32 b) { return static_cast<s32>(a - b) >= 0; }

// ---- Journal flags and JBD's buffer state bits ----

constexpr u32 JBD_UNMOUNT = 0x001, JBD_ABORT = 0x002, JBD_ACK_ERR = 0x004, JBD_FLUSHED = 0x008,
	JBD_LOADED = 0x010, JBD_BARRIER = 0x020, JBD_ABORT_ON_SYNCDATA_ERR = 0x040;

enum jbd_bh_bit : unsigned {
	BH_JBD = BH_PrivateStart,   // 16: has a journal head
	BH_JWrite,                  // 17: being written by the journal
	BH_Freed,                   // 18: truncated while its transaction commits
	BH_Revoked,                 // 19
	BH_RevokeValid,             // 20
	BH_JBDDirty,                // 21: dirty, only the journal may write it
	BH_State,                   // 22: buffer state lock
	BH_JournalHead,             // 23: journal-head lock
	BH_Unshadow,                // 24
};
static_assert(BH_Unshadow == 24);

inline bool jbd_bh_test(const buffer_head* bh, jbd_bh_bit b) { return (bh->b_state >> b) & 1; }
inline void jbd_bh_set(buffer_head* bh, jbd_bh_bit b) { set_bit(b, &bh->b_state); }
inline void jbd_bh_clear(buffer_head* bh, jbd_bh_bit b) { clear_bit(b, &bh->b_state); }
inline bool jbd_bh_test_clear(buffer_head* bh, jbd_bh_bit b) { return test_and_clear_bit(b, &bh->b_state); }
inline bool jbd_bh_test_set(buffer_head* bh, jbd_bh_bit b) { return test_and_set_bit(b, &bh->b_state); }
inline bool buffer_jbd(const buffer_head* bh) { return jbd_bh_test(bh, BH_JBD); }

// ---- In-memory records ----

struct jbd_journal;
struct jbd_transaction;
struct jbd_revoke_table;

enum jbd_list_kind : int {
	BJ_None, BJ_SyncData, BJ_Metadata, BJ_Forget, BJ_IO, BJ_Shadow, BJ_LogCtl, BJ_Reserved, BJ_Locked, BJ_Types,
};

// The journal-head lock: the bit lock of a buffer's journal head
// (jbd_lock_bh_journal_head), one capability for every buffer's since the
// analysis cannot name a bit.  A head's count changes only inside it.
struct __capability("journal head lock") jbd_head_capability {};
inline jbd_head_capability jbd_head_lock;

struct journal_head {
	buffer_head* b_bh;
	int b_jcount __guarded_by(jbd_head_lock);
	int b_jlist;
	int b_modified;
	char* b_frozen_data;
	char* b_committed_data;
	jbd_transaction* b_transaction;
	jbd_transaction* b_next_transaction;
	journal_head* b_tnext;
	journal_head* b_tprev;
	jbd_transaction* b_cp_transaction;
	journal_head* b_cpnext;
	journal_head* b_cpprev;
};
static_assert(sizeof(journal_head) == 52);

enum jbd_transaction_state : int { T_RUNNING, T_LOCKED, T_RUNDOWN, T_FLUSH, T_COMMIT, T_FINISHED };

// A file with ordered data in a transaction: the bytes [i_dirty_start,
// i_dirty_end) written while it was listed go home before the transaction's
// commit block, so a block it allocated never commits with stale contents.
// One record a file (in its in-memory inode) instead of a journal head for
// every data buffer; the commit writes the dirty buffers of the range and
// waits for them and for the range's pages under write-back.
struct jbd_inode {
	jbd_transaction* i_transaction;       // whose inode list holds it, or none
	jbd_transaction* i_next_transaction;  // the running one, while i_transaction commits
	jbd_inode* i_tnext;                   // circular list of i_transaction
	jbd_inode* i_tprev;
	inode* i_vfs_inode;
	loff_t i_dirty_start;
	loff_t i_dirty_end;
	unsigned i_flags;
};
// The commit is writing or waiting on the file's pages: the record stays.
constexpr unsigned JI_COMMIT_RUNNING = 1u << 0;

struct jbd_transaction {
	jbd_journal* t_journal;
	u32 t_tid;
	jbd_transaction_state t_state;
	u32 t_log_start;
	int t_nr_buffers;
	journal_head* t_reserved_list;
	journal_head* t_locked_list;
	journal_head* t_buffers;
	journal_head* t_sync_datalist;
	journal_head* t_forget;
	journal_head* t_checkpoint_list;
	journal_head* t_checkpoint_io_list;
	journal_head* t_iobuf_list;
	journal_head* t_shadow_list;
	journal_head* t_log_list;
	int t_updates;
	int t_outstanding_credits;
	jbd_transaction* t_cpnext;
	jbd_transaction* t_cpprev;
	unsigned long t_expires;
	s64 t_start_time;
	int t_handle_count;
	jbd_inode* t_inode_list;   // files with ordered data (under j_list_lock)
};

struct journal_handle {
	jbd_transaction* h_transaction;
	int h_buffer_credits;
	int h_ref;
	int h_err;
	unsigned h_flags;
};
static_assert(sizeof(journal_handle) == 20);
constexpr unsigned JH_SYNC = 1u << 0, JH_ABORTED = 1u << 2;

struct jbd_journal {
	u32 j_flags;
	int j_errno;
	buffer_head* j_sb_buffer;
	jbd_superblock* j_superblock;
	int j_format_version;
	int j_barrier_count __guarded_by(j_state_lock);
	mutex j_barrier;
	jbd_transaction* j_running_transaction;
	jbd_transaction* j_committing_transaction;
	jbd_transaction* j_checkpoint_transactions;
	waitqueue_head j_wait_transaction_locked;
	waitqueue_head j_wait_logspace;
	waitqueue_head j_wait_done_commit;
	waitqueue_head j_wait_commit;
	waitqueue_head j_wait_updates;
	mutex j_checkpoint_mutex;
	u32 j_head;
	u32 j_tail;
	u32 j_free;
	u32 j_first;
	u32 j_last;
	bdev* j_dev;
	int j_blocksize;
	u32 j_blk_offset;
	bdev* j_fs_dev;
	u32 j_maxlen;
	inode* j_inode;
	u32 j_tail_sequence;
	u32 j_transaction_sequence;
	u32 j_commit_sequence;
	u32 j_commit_request;
	u8 j_uuid[16];
	task_struct* j_task;
	int j_max_transaction_buffers;
	int j_commit_interval;
	wheel_timer j_commit_timer;
	jbd_revoke_table* j_revoke;
	jbd_revoke_table* j_revoke_table[2];
	buffer_head** j_wbuf;
	int j_wbufsize;
	// A file journal's device block of each journal block, filled as
	// journal_bmap meets them (0: not yet asked; the file's blocks never
	// move while it is the journal), or none.
	u32* j_bmap_cache;
	// Log copies' temporary buffer heads, each with its journal head,
	// kept from one commit for the next (linked through b_tnext): only
	// the commit makes and ends log copies.
	journal_head* j_log_spares;
	int j_nr_log_spares;
	int j_last_sync_writer;
	u64 j_average_commit_time;
	void* j_private;
	spinlock_t j_state_lock;
	spinlock_t j_list_lock;
	spinlock_t j_revoke_lock;
};

// ---- The format and the superblock (fs/jbd/journal.cpp) ----

[[nodiscard]] int journal_superblock_read(jbd_journal* j);
[[nodiscard]] int journal_superblock_load(jbd_journal* j);
void journal_superblock_write(jbd_journal* j, int wait);
[[nodiscard]] int journal_update_format(jbd_journal* j);
[[nodiscard]] int journal_create(jbd_journal* j);
int journal_check_used_features(jbd_journal* j, u32 compat, u32 ro, u32 incompat);
int journal_check_available_features(jbd_journal* j, u32 compat, u32 ro, u32 incompat);
int journal_set_features(jbd_journal* j, u32 compat, u32 ro, u32 incompat);
[[nodiscard]] int journal_bmap(jbd_journal* j, u32 block, u32* result);
int journal_blocks_per_page(inode* ino);

// ---- Opening, loading, closing, errors (fs/jbd/journal.cpp) ----

[[nodiscard]] jbd_journal* journal_init_dev(bdev* jdev, bdev* fsdev, u32 start, u32 len, int blocksize);
[[nodiscard]] jbd_journal* journal_init_inode(inode* ino);
[[nodiscard]] jbd_journal* journal_alloc_common();
[[nodiscard]] int journal_load(jbd_journal* j);
[[nodiscard]] int journal_commit_thread_start(jbd_journal* j);
[[nodiscard]] int journal_wipe(jbd_journal* j, int write);
[[nodiscard]] int journal_flush(jbd_journal* j);
[[nodiscard]] int journal_destroy(jbd_journal* j);
void journal_abort(jbd_journal* j, int errno_);
void journal_abort_soft(jbd_journal* j, int errno_);
int journal_errno(jbd_journal* j);
int journal_clear_err(jbd_journal* j);
void journal_ack_err(jbd_journal* j);
int log_commit_request(jbd_journal* j, u32 tid);
int log_commit_request_locked(jbd_journal* j, u32 tid);
int journal_start_commit(jbd_journal* j, u32* tid);
[[nodiscard]] int log_wait_commit(jbd_journal* j, u32 tid);
int journal_force_commit_nested(jbd_journal* j);
[[nodiscard]] int journal_log_next_block(jbd_journal* j, u32* block);
[[nodiscard]] journal_head* journal_log_descriptor_get(jbd_journal* j);
int journal_log_space_left(jbd_journal* j);
[[nodiscard]] int journal_module_init();
void journal_caches_destroy();
void journal_buffer_page_release(buffer_head* bh);
void journal_data_buffer_release(buffer_head* bh);

// ---- Handles and buffer access (fs/jbd/transaction.cpp) ----

[[nodiscard]] journal_handle* journal_start(jbd_journal* j, int credits);
[[nodiscard]] int journal_stop(journal_handle* h);
[[nodiscard]] int journal_extend(journal_handle* h, int credits);
[[nodiscard]] int journal_restart(journal_handle* h, int credits);
[[nodiscard]] int journal_force_commit(jbd_journal* j);
[[nodiscard]] int journal_handle_attach(jbd_journal* j, journal_handle* h);
void journal_lock_updates(jbd_journal* j) __acquires(&j->j_barrier);
void journal_unlock_updates(jbd_journal* j) __releases(&j->j_barrier);
[[nodiscard]] int journal_get_write_access(journal_handle* h, buffer_head* bh);
[[nodiscard]] int journal_get_create_access(journal_handle* h, buffer_head* bh);
[[nodiscard]] int journal_get_undo_access(journal_handle* h, buffer_head* bh);
int journal_dirty_metadata(journal_handle* h, buffer_head* bh);
[[nodiscard]] int journal_dirty_data(journal_handle* h, buffer_head* bh);
int journal_forget(journal_handle* h, buffer_head* bh);
void journal_release_buffer(journal_handle* h, buffer_head* bh);
void journal_invalidatepage(jbd_journal* j, page* p, unsigned long offset);
int journal_try_to_free_buffers(jbd_journal* j, page* p, gfp_t gfp);
// Ordered data by file: the record of a new in-memory inode; the bytes
// [start, end) of its file written under the handle (its transaction's
// commit writes them home first; 0, also for an aborted handle); the record
// taken off its transactions before the inode goes (waits while the commit
// works on the file); before pages from byte from on are dropped, a wait
// for the commit whose ordered data still holds them.
void journal_inode_init(jbd_inode* ji, inode* ino);
[[nodiscard]] int journal_inode_add_range(journal_handle* h, jbd_inode* ji, loff_t start, loff_t end);
void journal_inode_release(jbd_journal* j, jbd_inode* ji);
[[nodiscard]] int journal_inode_truncate_wait(jbd_journal* j, jbd_inode* ji, loff_t from);
inline journal_handle* journal_current_handle();

journal_head* journal_alloc_journal_head(buffer_head* bh);
journal_head* journal_head_grab(buffer_head* bh);
void journal_head_put(journal_head* jh);
void journal_head_remove(buffer_head* bh);
void __journal_remove_journal_head(buffer_head* bh);
inline journal_head* bh2jh(buffer_head* bh) { return static_cast<journal_head*>(bh->b_private); }
inline buffer_head* jh2bh(journal_head* jh) { return jh->b_bh; }

void journal_buffer_file(journal_head* jh, jbd_transaction* t, int kind);
void journal_buffer_file_locked(journal_head* jh, jbd_transaction* t, int kind);
void journal_buffer_unlink(journal_head* jh);
void journal_buffer_unfile(journal_head* jh);
void journal_buffer_unfile_locked(journal_head* jh);
// Unfiles a data buffer, dropping the reference of the committing
// transaction's locked list when it was on it.
void journal_data_buffer_unfile(journal_head* jh);
void journal_buffer_refile(journal_head* jh);
void journal_buffer_refile_locked(journal_head* jh);
int journal_buffer_dispose(journal_head* jh, jbd_transaction* t);

// Buffer state lock and journal-head lock: bit locks in the state word.
void jbd_lock_bh_state(buffer_head* bh);
[[nodiscard]] bool jbd_trylock_bh_state(buffer_head* bh);
void jbd_unlock_bh_state(buffer_head* bh);
class bh_state_guard {
public:
	explicit bh_state_guard(buffer_head* bh) : bh_(bh) { jbd_lock_bh_state(bh); }
	~bh_state_guard()
	{
		if (bh_)
			jbd_unlock_bh_state(bh_);
	}
	void unlock()
	{
		jbd_unlock_bh_state(bh_);
		bh_ = nullptr;
	}
	bh_state_guard(const bh_state_guard&) = delete;
	bh_state_guard& operator=(const bh_state_guard&) = delete;

private:
	buffer_head* bh_;
};

// ---- Commit (fs/jbd/commit.cpp) ----

void journal_transaction_commit(jbd_journal* j);
int journal_log_copy_buffer(jbd_transaction* t, journal_head* jh, journal_head** new_jh, u32 blocknr);
void journal_buffer_write_done(buffer_head* bh, int uptodate);

// ---- Revoke and recovery (fs/jbd/revoke.cpp, fs/jbd/recovery.cpp) ----

struct jbd_revoke_record {
	list_head hash;
	u32 sequence;
	u32 blocknr;
};
static_assert(sizeof(jbd_revoke_record) == 16);

struct jbd_revoke_table {
	int hash_size;
	int hash_shift;
	list_head* hash_table;
};
static_assert(sizeof(jbd_revoke_table) == 12);

struct jbd_recovery_info {
	u32 start_transaction;
	u32 end_transaction;
	int nr_replays;
	int nr_revokes;
	int nr_revoke_hits;
};

enum jbd_pass : int { PASS_SCAN, PASS_REVOKE, PASS_REPLAY };

[[nodiscard]] int journal_revoke(journal_handle* h, u32 blocknr, buffer_head* bh);
int journal_revoke_cancel(journal_handle* h, journal_head* jh);
void journal_revoke_write_records(jbd_journal* j, jbd_transaction* t);
// Clears the revoked marks of the running transaction's revoked buffers, at
// its commit, before the switch.
void journal_revoke_clear_marks(jbd_journal* j);
void journal_revoke_table_switch(jbd_journal* j);
[[nodiscard]] int journal_revoke_init(jbd_journal* j, int hash_size);
void journal_revoke_destroy(jbd_journal* j);
jbd_revoke_table* journal_revoke_table_alloc(int hash_size);
void journal_revoke_table_free(jbd_revoke_table* t);
int journal_revoke_insert(jbd_journal* j, u32 blocknr, u32 seq);
jbd_revoke_record* journal_revoke_find(jbd_journal* j, u32 blocknr);
int journal_revoke_set(jbd_journal* j, u32 blocknr, u32 seq);
int journal_revoke_test(jbd_journal* j, u32 blocknr, u32 seq);
void journal_revoke_clear(jbd_journal* j);
void journal_revoke_block_flush(jbd_journal* j, journal_head* descriptor, int offset);
[[nodiscard]] int journal_revoke_caches_init();
void journal_revoke_caches_destroy();
constexpr u32 journal_revoke_hash(u32 block, int shift, int size)
{
	return ((block << ((shift - 6) & 31)) ^ (block >> 13) ^ (block << ((shift - 12) & 31))) & (size - 1);
}
static_assert(journal_revoke_hash(0x12345, 8, 256) == (((0x12345u << 2) ^ (0x12345u >> 13)) & 255));

[[nodiscard]] int journal_recovery_run(jbd_journal* j);
[[nodiscard]] int journal_recovery_skip(jbd_journal* j);
[[nodiscard]] int journal_recovery_pass(jbd_journal* j, jbd_recovery_info* info, int pass);
[[nodiscard]] int journal_log_read_block(jbd_journal* j, u32 offset, buffer_head** bhp);

// ---- Checkpoint (fs/jbd/checkpoint.cpp) ----

void __log_wait_for_space(jbd_journal* j) __must_hold(&j->j_state_lock);
[[nodiscard]] int journal_checkpoint_run(jbd_journal* j);
int journal_tail_cleanup(jbd_journal* j);
int journal_checkpoint_clean(jbd_journal* j);
int journal_checkpoint_clean_list(journal_head* jh, int* released);
void journal_checkpoint_insert(journal_head* jh, jbd_transaction* t);
int journal_checkpoint_remove(journal_head* jh);
void journal_transaction_drop(jbd_journal* j, jbd_transaction* t);
void journal_checkpoint_flush_batch(jbd_journal* j, buffer_head** batch, int* count);

// The task's open handle (its journal-info word).
#include <zuvex/sched.h>
inline journal_handle* journal_current_handle() { return static_cast<journal_handle*>(current->journal_info); }
