// epoll: persistent sets of watched descriptors whose wake-ups queue them
// on a ready list, so that a wait does not rescan the set.
#pragma once
#include <zuvex/types.h>

struct file;
struct waitqueue_head;

constexpr int EPOLL_CTL_ADD = 1, EPOLL_CTL_DEL = 2, EPOLL_CTL_MOD = 3;
constexpr unsigned EPOLLONESHOT = 1u << 30, EPOLLET = 1u << 31;
// The bits that are not poll events.
constexpr unsigned EP_PRIVATE_BITS = EPOLLONESHOT | EPOLLET;

// The user's event record: the mask and a value handed back unchanged.
struct [[gnu::packed]] epoll_event {
	u32 events;
	u64 data;
};
static_assert(sizeof(epoll_event) == 12);

// Watches one user may hold (fs.epoll.max_user_watches).
extern int epoll_max_user_watches;

// A file being released leaves every epoll set that watches it.
void epoll_file_release(file* f);
// Wakes q's waiters (the pollers of an epoll descriptor) unless the
// wake-up already passed through q further down the calling chain (epoll
// descriptors watching each other in a cycle) or this task already has
// five such wake-ups in progress.
void epoll_safe_wake(waitqueue_head* q);
