// Fast user mutexes: user space keeps a lock in a 32-bit word and enters
// the kernel only to sleep on it or to wake its sleepers; robust lists let
// the kernel mark the locks of a dying thread.
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/ktime.h>
#include <zuvex/list.h>
#include <zuvex/types.h>

struct task_struct;
struct mm_struct;

// Operation numbers and flags of the futex call.
constexpr int FUTEX_WAIT = 0, FUTEX_WAKE = 1, FUTEX_FD = 2, FUTEX_REQUEUE = 3, FUTEX_CMP_REQUEUE = 4,
	FUTEX_WAKE_OP = 5, FUTEX_LOCK_PI = 6, FUTEX_UNLOCK_PI = 7, FUTEX_TRYLOCK_PI = 8,
	FUTEX_WAIT_BITSET = 9, FUTEX_WAKE_BITSET = 10;
constexpr int FUTEX_PRIVATE_FLAG = 128, FUTEX_CLOCK_REALTIME = 256;
constexpr int FUTEX_CMD_MASK = ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME);
constexpr u32 FUTEX_BITSET_MATCH_ANY = 0xffffffff;

// The word of a priority-inheritance or robust lock.
constexpr u32 FUTEX_TID_MASK = 0x3fffffff, FUTEX_OWNER_DIED = 0x40000000, FUTEX_WAITERS = 0x80000000;
// The walk of a robust list stops after this many entries (a cycle).
constexpr int ROBUST_LIST_LIMIT = 2048;

// Offset bits of a shared key (futex words are 4-byte aligned): a file
// page (the inode referenced), an anonymous page (the address space
// referenced), a page of shared anonymous memory (its page cache, which
// has no inode and is not referenced).
constexpr unsigned long FUTEX_KEY_INODE = 1, FUTEX_KEY_MM = 2, FUTEX_KEY_OBJECT = 3;

// The identity of a futex word: (page address, address space, offset)
// for a private word or an anonymous page, (page index, inode, offset|1)
// for a file page, (page index, page cache, offset|3) for shared anonymous
// memory.  Shared keys hold a reference on the address space
// (offset|2) or the inode until they are put.
struct futex_ident {
	unsigned long word;
	void* ptr;
	unsigned long offset;
};
static_assert(sizeof(futex_ident) == 12);

// The user-space robust-list head.
struct robust_list_head {
	u32 first;            // the first entry (bit 0: PI futex)
	s32 futex_offset;     // from an entry to its futex word
	u32 list_op_pending;  // the entry being added or removed now
};
static_assert(sizeof(robust_list_head) == 12);

// Set at boot when user-word compare-and-exchange works.
extern bool futex_cmpxchg_ok;

[[nodiscard]] int futex_key_get(u32* uaddr, bool shared, futex_ident* key, bool write);
void futex_key_put(futex_ident* key);
[[nodiscard]] bool futex_key_match(const futex_ident* a, const futex_ident* b);
// The bucket (0-255) a key hashes to.
[[nodiscard]] unsigned futex_bucket_index(const futex_ident* key);

// The operation behind the call, with a decoded absolute expiry (or null)
// and value2 in place of the timeout for the requeue and wake-op commands.
[[nodiscard]] long futex_dispatch_op(u32* uaddr, int op, u32 val, const ktime_t* expiry, u32* uaddr2, u32 val2,
	u32 val3);

// Thread exit: mark the robust locks the task holds as orphaned; hand
// back the priority-inheritance states it owns.
void futex_exit_robust(task_struct* t);
void futex_exit_pi(task_struct* t);

