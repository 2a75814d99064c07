// Per-user accounts: one shared, reference-counted record per uid in use.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/cred.h>

struct user_namespace;

struct user_account {
	atomic_t count;
	atomic_t processes;
	atomic_t open_files;
	atomic_t pending_signals;
	atomic_t inotify_watch_count;
	atomic_t inotify_instance_count;
	atomic_t epoll_watch_count;
	unsigned long mqueue_bytes;
	unsigned long locked_shm_pages;
	user_account* hash_next;
	user_account** hash_pprev;
	uid_t uid;
	user_namespace* ns;
};
static_assert(sizeof(user_account) == 52);

struct user_namespace {
	atomic_t count;
	user_account* buckets[256];
	user_account* creator;
};

extern user_account root_user_account;
extern user_namespace init_user_ns;

[[nodiscard]] user_account* user_account_find(uid_t uid);
[[nodiscard]] user_account* user_account_get(user_namespace* ns, uid_t uid);
void user_account_put(user_account* up);
inline user_account* user_account_ref(user_account* up)
{
	atomic_inc(&up->count);
	return up;
}
int task_can_switch_user_account(user_account* up, task_struct* t);

// Supplementary groups: an immutable, shared, reference-counted set of
// gids, sorted once installed.  Gid i lives at index i % 1024 of block
// i / 1024; up to 32 gids use the inline block.
constexpr int NGROUPS_SMALL = 32, NGROUPS_PER_BLOCK = 1024, NGROUPS_MAX = 65536;
struct group_set {
	atomic_t usage;
	int ngroups;
	int nblocks;
	gid_t small_block[NGROUPS_SMALL];
	gid_t* blocks[];
};
extern group_set initial_group_set;
inline group_set* get_group_info(group_set* g)
{
	atomic_inc(&g->usage);
	return g;
}
void put_group_info(group_set* g);
inline gid_t group_at(const group_set* g, int i) { return g->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK]; }

[[nodiscard]] group_set* groups_alloc(int count);
void groups_free(group_set* g);
[[nodiscard]] int set_groups(cred* n, group_set* g);
[[nodiscard]] int set_current_groups(group_set* g);
int groups_contains(const group_set* g, gid_t gid);
int in_group_p(gid_t gid);
int in_egroup_p(gid_t gid);
// Moves prepared credentials to the account of their real uid: 0, -EAGAIN
// (no account, or its process limit reached) or -EINVAL.
[[nodiscard]] int cred_switch_user_account(cred* n);
// How 32-bit ids show through the 16-bit calls.
extern int overflowuid, overflowgid;
// What filesystems store for ids their format cannot hold (sysctl fs.overflowuid).
extern int fs_overflowuid, fs_overflowgid;
