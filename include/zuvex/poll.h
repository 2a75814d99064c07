// Waiting for readiness: the registration hook a file's poll method gets,
// the per-call wait table of select and poll, and their system calls.
#pragma once
#include <asm/page.h>
#include <zuvex/fs.h>
#include <zuvex/ktime.h>
#include <zuvex/user_ptr.h>
#include <zuvex/wait.h>

// Event bits of poll masks.
constexpr unsigned POLLIN = 0x1, POLLPRI = 0x2, POLLOUT = 0x4, POLLERR = 0x8, POLLHUP = 0x10,
	POLLNVAL = 0x20, POLLRDNORM = 0x40, POLLRDBAND = 0x80, POLLWRNORM = 0x100,
	POLLWRBAND = 0x200, POLLMSG = 0x400;
// The peer shut its sending side (a read would see the end).
constexpr unsigned POLLRDHUP = 0x2000;
// What a file without a poll method always reports.
constexpr unsigned DEFAULT_POLLMASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

// A poll method calls the hook (when it got one) for every wait queue it
// would be woken through, and returns its current mask without sleeping.
struct poll_hook {
	void (*add)(file* f, waitqueue_head* q, poll_hook* hook);
};

// f is the file being polled: the wait table keeps a reference on it for
// as long as the entry stays on q.
inline void poll_wait(file* f, waitqueue_head* q, poll_hook* hook)
{
	if (hook && hook->add && q)
		hook->add(f, q, hook);
}
void poll_wait(decltype(nullptr), waitqueue_head*, poll_hook*) = delete;

struct poll_wait_table;

struct poll_wait_entry {
	file* filp;                 // one reference held
	wait_queue wait;            // private_data: the table
	waitqueue_head* head;
};

// Extra entries beyond the inline ones, a page each.
struct poll_table_page {
	poll_table_page* next;
	poll_wait_entry* entry;     // next free
	poll_wait_entry entries[];

	// The entries that fit in the page behind its header.
	static constexpr unsigned capacity = (PAGE_SIZE - sizeof(poll_wait_entry*) * 2) / sizeof(poll_wait_entry);
	[[nodiscard]] bool full() const { return entry == entries + capacity; }
};
static_assert(sizeof(poll_table_page) == 2 * sizeof(poll_wait_entry*) &&
	sizeof(poll_table_page) + poll_table_page::capacity * sizeof(poll_wait_entry) <= PAGE_SIZE);

constexpr int POLL_INLINE_ENTRIES = 20;

struct poll_wait_table {
	poll_hook hook;
	poll_table_page* pages;
	task_struct* polling_task;
	int triggered;
	int error;
	int inline_count;
	poll_wait_entry inline_entries[POLL_INLINE_ENTRIES];
};

// The user poll record.
struct pollfd {
	s32 fd;
	s16 events;
	s16 revents;
};
static_assert(sizeof(pollfd) == 8);

void poll_initwait(poll_wait_table* table);
void poll_freewait(poll_wait_table* table);
// 0 when the expiry passed, -EINTR otherwise (woken or signalled).
int poll_schedule_timeout(poll_wait_table* table, long state, const ktime_t* expires, unsigned long slack_ns);
// end time: monotonic ns; 0 means "do not wait"; null pointers mean forever.
[[nodiscard]] int poll_set_end_time(ktime_t* end, s64 sec, s64 nsec);
unsigned long poll_timeout_slack(ktime_t end);
int poll_wait_fds(user_ptr<pollfd> ufds, unsigned count, ktime_t* end);
int select_copy_sets(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp, ktime_t* end);

// The signal mask of one call (pselect, ppoll, epoll_pwait): installed
// from an 8-byte user set without SIGKILL and SIGSTOP, the caller's saved
// (0, -EINVAL or -EFAULT); put back at the end, or kept until the handler
// of the signal that interrupted the call (ret -EINTR or -ERESTARTNOHAND)
// has run.
[[nodiscard]] int call_sigmask_install(user_ptr<const u64> user, size_t size, sigset_t* saved);
void call_sigmask_restore(const sigset_t* saved, int ret);

// Sleeping on the monotonic clock until an expiry (the caller set its task
// state): -EINTR when woken early or without an expiry, 0 when the time came.
int schedule_hrtimeout_range(const ktime_t* expires, unsigned long slack_ns, int mode);
int schedule_hrtimeout(const ktime_t* expires, int mode);
