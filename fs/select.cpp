// select and poll: registering on files' wait queues through the wait
// table, the sleeping loop shared by both, and their system calls with
// their time-outs, signal masks and restarts.
#include <asm/page.h>
#include <zuvex/bitops.h>
#include <zuvex/errno.h>
#include <zuvex/hrtimer.h>
#include <zuvex/kernel.h>
#include <zuvex/personality.h>
#include <zuvex/poll.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

namespace {

constexpr unsigned long TASK_TIMER_SLACK_NS = 50000;
constexpr unsigned long MAX_SLACK_NS = 100 * NSEC_PER_MSEC;

poll_wait_table* table_of(poll_hook* hook) { return reinterpret_cast<poll_wait_table*>(hook); }
static_assert(__builtin_offsetof(poll_wait_table, hook) == 0);

int poll_wake_entry(wait_queue* wait, unsigned mode, int sync, void* key)
{
	auto* table = static_cast<poll_wait_table*>(wait->private_data);
	table->triggered = 1;
	asm volatile("" ::: "memory");
	// Wake the poller as an ordinary entry for it would.
	wait_queue dummy;
	init_waitqueue_entry(&dummy, table->polling_task);
	return default_wake_function(&dummy, mode, sync, key);
}

poll_wait_entry* poll_get_entry(poll_wait_table* table)
{
	if (table->inline_count < POLL_INLINE_ENTRIES)
		return &table->inline_entries[table->inline_count++];
	poll_table_page* pg = table->pages;
	if (!pg || pg->full()) {
		auto* n = kmalloc_flex<poll_table_page, poll_wait_entry>(poll_table_page::capacity, GFP_KERNEL);
		if (!n) {
			table->error = -ENOMEM;
			return nullptr;
		}
		n->entry = n->entries;
		n->next = pg;
		table->pages = n;
		pg = n;
	}
	return pg->entry++;
}

void poll_table_add_wait(file* f, waitqueue_head* q, poll_hook* hook)
{
	poll_wait_table* table = table_of(hook);
	poll_wait_entry* e = poll_get_entry(table);
	if (!e)
		return;
	file_get(f);
	e->filp = f;
	e->head = q;
	e->wait.flags = 0;
	e->wait.private_data = table;
	e->wait.func = poll_wake_entry;
	INIT_LIST_HEAD(&e->wait.task_list);
	add_wait_queue(q, &e->wait);
}

void poll_free_entry(poll_wait_entry* e)
{
	remove_wait_queue(e->head, &e->wait);
	fput(e->filp);
}

[[gnu::always_inline]] inline unsigned file_poll_mask(file* f, poll_hook* hook)
{
	if (f->f_op && f->f_op->poll) [[likely]]
		return f->f_op->poll(f, hook);
	return DEFAULT_POLLMASK;
}

// Descriptor look-ups for one stretch of a pass (a chunk of poll records,
// a word of select bits).  A table nobody shares is changed only by its
// own task, which is in this call, so its slots are read in place without
// references, the size and the array taken once per stretch; a shared
// table is read through fget, one reference per file for the length of
// its poll.  Each stretch runs the loop of its kind: the private loop
// tests nothing about sharing per descriptor.
struct private_slots {
	file* const* slots;
	unsigned size;

	explicit private_slots(files_table* t) : slots(t->fd), size(static_cast<unsigned>(t->max_fds)) {}

	[[gnu::always_inline]] file* get(unsigned fd) const { return fd < size ? slots[fd] : nullptr; }
	[[gnu::always_inline]] static void put(file*) {}

	// The 32 descriptors from base on, as select's words see them: the
	// bits of descriptors past the table are dropped from *bits, so the
	// window's look-ups need no bound test.
	struct window {
		file* const* base;
		[[gnu::always_inline]] file* get(unsigned j) const { return base[j]; }
		[[gnu::always_inline]] static void put(file*) {}
	};
	[[gnu::always_inline]] window word(unsigned base, u32* bits) const
	{
		unsigned left = size > base ? size - base : 0;
		if (left < 32) [[unlikely]]
			*bits &= left ? (1u << left) - 1 : 0;
		return { slots + base };
	}
};

struct counted_slots {
	explicit counted_slots(files_table*) {}

	[[gnu::always_inline]] static file* get(unsigned fd) { return fget(fd); }
	[[gnu::always_inline]] static void put(file* f) { fput(f); }

	struct window {
		unsigned base;
		[[gnu::always_inline]] file* get(unsigned j) const { return fget(base + j); }
		[[gnu::always_inline]] static void put(file* f) { fput(f); }
	};
	[[gnu::always_inline]] window word(unsigned base, u32*) const { return { base }; }
};

[[gnu::always_inline]] inline bool files_private(const files_table* t) { return t && files_table_users_now(t) == 1; }

} // namespace

void poll_initwait(poll_wait_table* table)
{
	table->hook.add = poll_table_add_wait;
	table->pages = nullptr;
	table->polling_task = current;
	table->triggered = 0;
	table->error = 0;
	table->inline_count = 0;
}

void poll_freewait(poll_wait_table* table)
{
	for (int i = 0; i < table->inline_count; i++)
		poll_free_entry(&table->inline_entries[i]);
	poll_table_page* p = table->pages;
	while (p) {
		poll_wait_entry* e = p->entry;
		while (e > p->entries)
			poll_free_entry(--e);
		poll_table_page* next = p->next;
		kfree(p);
		p = next;
	}
	table->pages = nullptr;
	table->inline_count = 0;
}

int poll_schedule_timeout(poll_wait_table* table, long state, const ktime_t* expires, unsigned long slack)
{
	int rc = -EINTR;
	set_current_state(state);
	if (!table->triggered)
		rc = schedule_hrtimeout_range(expires, slack, HRTIMER_MODE_ABS);
	__set_current_state(TASK_RUNNING);
	// A wake-up after this point must be seen by the next pass.
	asm volatile("" ::: "memory");
	table->triggered = 0;
	return rc;
}

int poll_set_end_time(ktime_t* end, s64 sec, s64 nsec)
{
	if (sec < 0 || nsec < 0 || nsec >= NSEC_PER_SEC)
		return -EINVAL;
	if (!sec && !nsec) {
		*end = 0;
		return 0;
	}
	*end = ktime_add_saturating(ktime_get(), ktime_add_saturating(sec * NSEC_PER_SEC, nsec));
	return 0;
}

unsigned long poll_timeout_slack(ktime_t end)
{
	if (rt_task(current))
		return 0;
	ktime_t rem = end - ktime_get();
	s64 slack = task_nice(current) > 0 ? rem / 200 : rem / 1000;
	if (slack < 0)
		slack = 0;
	if (slack > static_cast<s64>(MAX_SLACK_NS))
		slack = MAX_SLACK_NS;
	if (slack < static_cast<s64>(TASK_TIMER_SLACK_NS))
		slack = TASK_TIMER_SLACK_NS;
	return static_cast<unsigned long>(slack);
}

// The sleep of one pass.  Shared state of the loop: the hook (null after
// the first pass), the timed-out flag and the expiry.
namespace {

struct poll_loop {
	poll_wait_table table;
	poll_hook* hook;
	bool timed_out = false;
	unsigned long slack = 0;
	ktime_t* end;

	explicit poll_loop(ktime_t* end_time) : end(end_time)
	{
		poll_initwait(&table);
		hook = &table.hook;
		if (end && *end == 0) {
			hook = nullptr;
			timed_out = true;
		} else if (end) {
			slack = poll_timeout_slack(*end);
		}
	}
	~poll_loop() { poll_freewait(&table); }

	void sleep()
	{
		if (!poll_schedule_timeout(&table, TASK_INTERRUPTIBLE, end, slack))
			timed_out = true;
	}
};

} // namespace

// select ------------------------------------------------------------------

namespace {

struct fd_bitmaps {
	u32 *in, *out, *ex, *res_in, *res_out, *res_ex;
};

constexpr int words_for(int n) { return (n + 31) / 32; }

// The highest requested descriptor + 1, or -EBADF when one is not open.
int max_select_fd(int n, const fd_bitmaps* fds)
{
	files_table* t = current_files();
	if (!t)
		return n ? -EBADF : 0;
	spin_guard guard(&t->file_lock);
	int max = 0;
	int words = words_for(n);
	for (int i = words - 1; i >= 0; i--) {
		u32 set = fds->in[i] | fds->out[i] | fds->ex[i];
		if (i == words - 1 && (n % 32))
			set &= (1u << (n % 32)) - 1;
		if (!set)
			continue;
		u32 open = 0;
		if (i * 32 < t->max_fds)
			open = static_cast<u32>(t->open_fds[i * 32 / BITS_PER_LONG] >> ((i * 32) % BITS_PER_LONG));
		if (set & ~open)
			return -EBADF;
		if (!max)
			max = i * 32 + 32 - __builtin_clz(set);
	}
	return max;
}

constexpr unsigned POLLIN_SET = POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR;
constexpr unsigned POLLOUT_SET = POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR;
constexpr unsigned POLLEX_SET = POLLPRI;
static_assert(POLLIN_SET == 0xd9 && POLLOUT_SET == 0x30c);

constexpr unsigned POLL_SELECT_SETS = POLLIN_SET | POLLOUT_SET | POLLEX_SET;

// Descriptor j of word i: its mask against the three sets, the matches
// set in res (in, out, except) and counted.
template <typename Window>
[[gnu::always_inline]] inline int select_poll_bit(const Window& w, const fd_bitmaps* fds, int i, unsigned j,
	poll_hook* hook, u32* res)
{
	file* f = w.get(j);
	if (!f)
		return 0;
	unsigned mask = file_poll_mask(f, hook);
	w.put(f);
	// Most descriptors of a pass are not ready for anything.
	if (!(mask & POLL_SELECT_SETS)) [[likely]]
		return 0;
	u32 bit = 1u << j;
	int n = 0;
	if ((mask & POLLIN_SET) && (fds->in[i] & bit)) {
		res[0] |= bit;
		n++;
	}
	if ((mask & POLLOUT_SET) && (fds->out[i] & bit)) {
		res[1] |= bit;
		n++;
	}
	if ((mask & POLLEX_SET) && (fds->ex[i] & bit)) {
		res[2] |= bit;
		n++;
	}
	return n;
}

// One word of a pass: the requested descriptors of word i (all), lowest
// first; the result words stored when non-zero; the count of matches.
// The hook goes to the methods up to the first match, then the rest of
// the word (and of the pass) runs the loop without one.
template <typename Slots>
int select_word_pass(const Slots& slots, fd_bitmaps* fds, int i, u32 all, poll_hook*& hook)
{
	auto w = slots.word(static_cast<unsigned>(i) * 32, &all);
	u32 res[3] = {};
	int count = 0;
	u32 left = all;
	if (hook) {
		for (; left; left &= left - 1) {
			count = select_poll_bit(w, fds, i, __builtin_ctz(left), hook, res);
			if (count) {
				hook = nullptr;
				left &= left - 1;
				break;
			}
		}
	}
	for (; left; left &= left - 1)
		count += select_poll_bit(w, fds, i, __builtin_ctz(left), nullptr, res);
	if (res[0])
		fds->res_in[i] = res[0];
	if (res[1])
		fds->res_out[i] = res[1];
	if (res[2])
		fds->res_ex[i] = res[2];
	return count;
}

int select_wait_fds(int n, fd_bitmaps* fds, ktime_t* end)
{
	int max = max_select_fd(n, fds);
	if (max < 0)
		return max;
	n = max;
	files_table* files = current_files();
	poll_loop loop(end);
	int words = words_for(n);
	// Bits of the last word at or above n are not looked at.
	u32 last_mask = (n % 32) ? (1u << (n % 32)) - 1 : ~0u;
	int count;
	for (;;) {
		count = 0;
		for (int i = 0; i < words; i++) {
			u32 all = fds->in[i] | fds->out[i] | fds->ex[i];
			if (i == words - 1)
				all &= last_mask;
			if (!all)
				continue;
			if (files_private(files)) [[likely]]
				count += select_word_pass(private_slots(files), fds, i, all, loop.hook);
			else
				count += select_word_pass(counted_slots(files), fds, i, all, loop.hook);
			cond_resched();
		}
		loop.hook = nullptr;
		if (count || loop.timed_out || signal_pending(current))
			break;
		if (loop.table.error) {
			count = loop.table.error;
			break;
		}
		loop.sleep();
	}
	return count;
}

// A null user set reads as empty.
int get_fd_set(int words, user_ptr<const u32> user, u32* kset)
{
	if (!user) {
		memset(kset, 0, words * 4);
		return 0;
	}
	return copy_from_user(kset, user, words * 4) ? -EFAULT : 0;
}

int set_fd_set(int words, user_ptr<u32> user, const u32* kset)
{
	if (!user)
		return 0;
	return copy_to_user(user, kset, words * 4) ? -EFAULT : 0;
}

// Writes the time left back for the calls that report it; a call that
// cannot report it is not restarted with its original time-out.
int poll_copy_remaining_time(const ktime_t* end, user_ptr<void> user, bool as_timeval, int ret)
{
	if (!user || (current->personality & STICKY_TIMEOUTS))
		goto sticky;
	if (!end || !*end)
		return ret;
	{
		ktime_t rem = *end - ktime_get();
		if (rem < 0)
			rem = 0;
		timespec ts = ns_to_timespec(rem);
		unsigned long left;
		if (as_timeval) {
			timeval tv = { ts.tv_sec, ts.tv_nsec / 1000 };
			left = copy_to_user(user, &tv, sizeof(tv));
		} else {
			left = copy_to_user(user, &ts, sizeof(ts));
		}
		if (!left)
			return ret;
	}
sticky:
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

} // namespace

int call_sigmask_install(user_ptr<const u64> user, size_t size, sigset_t* saved)
{
	if (size != sizeof(sigset_t))
		return -EINVAL;
	sigset_t mask;
	if (copy_from_user(&mask, user, sizeof(mask)))
		return -EFAULT;
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	(void)sigprocmask(SIG_SETMASK, &mask, saved);
	return 0;
}

// Puts the caller's mask back; a call about to run a handler keeps the
// call's mask until the handler frame is built.
void call_sigmask_restore(const sigset_t* saved, int ret)
{
	if (ret == -ERESTARTNOHAND || ret == -EINTR) {
		current->saved_sigmask = *saved;
		current_thread_info()->status |= TS_RESTORE_SIGMASK;
		set_thread_flag(TIF_SIGPENDING);
		return;
	}
	(void)sigprocmask(SIG_SETMASK, saved, nullptr);
}

int select_copy_sets(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp, ktime_t* end)
{
	if (n < 0)
		return -EINVAL;
	int max = files_table_size();
	if (n > max)
		n = max;
	int words = words_for(n);
	size_t size = words * 4;
	long stack_sets[256 / sizeof(long)];
	u32* bits = reinterpret_cast<u32*>(stack_sets);
	if (6 * size > sizeof(stack_sets)) {
		bits = kmalloc_array<u32>(6 * static_cast<size_t>(words), GFP_KERNEL);
		if (!bits)
			return -ENOMEM;
	}
	fd_bitmaps fds = { bits, bits + words, bits + 2 * words, bits + 3 * words, bits + 4 * words, bits + 5 * words };
	int ret;
	if ((ret = get_fd_set(words, inp, fds.in)) || (ret = get_fd_set(words, outp, fds.out))
		|| (ret = get_fd_set(words, exp, fds.ex)))
		goto out;
	memset(fds.res_in, 0, 3 * size);
	ret = select_wait_fds(n, &fds, end);
	if (ret < 0)
		goto out;
	if (!ret && signal_pending(current)) {
		ret = -ERESTARTNOHAND;
		goto out;
	}
	if (set_fd_set(words, inp, fds.res_in) || set_fd_set(words, outp, fds.res_out)
		|| set_fd_set(words, exp, fds.res_ex))
		ret = -EFAULT;
out:
	if (bits != reinterpret_cast<u32*>(stack_sets))
		kfree(bits);
	return ret;
}

extern "C" long sys_select(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp, user_ptr<timeval> tvp)
{
	ktime_t end = 0, *to = nullptr;
	if (tvp) {
		timeval tv;
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end;
		if (poll_set_end_time(to, static_cast<s64>(tv.tv_sec) + tv.tv_usec / 1000000,
			    static_cast<s64>(tv.tv_usec % 1000000) * 1000))
			return -EINVAL;
	}
	int ret = select_copy_sets(n, inp, outp, exp, to);
	return poll_copy_remaining_time(to, tvp, true, ret);
}

// The packed form: one user record of five words.
extern "C" long sys_old_select(user_ptr<const unsigned long> args)
{
	unsigned long a[5];
	if (copy_from_user(a, args, sizeof(a)))
		return -EFAULT;
	return sys_select(static_cast<int>(a[0]), user_ptr<u32>::from_addr(a[1]), user_ptr<u32>::from_addr(a[2]),
		user_ptr<u32>::from_addr(a[3]), user_ptr<timeval>::from_addr(a[4]));
}

extern "C" long sys_pselect(int n, user_ptr<u32> inp, user_ptr<u32> outp, user_ptr<u32> exp, user_ptr<timespec> tsp,
	user_ptr<const void> sig)
{
	ktime_t end = 0, *to = nullptr;
	if (tsp) {
		timespec ts;
		if (copy_from_user(&ts, tsp, sizeof(ts)))
			return -EFAULT;
		to = &end;
		if (poll_set_end_time(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	user_ptr<const u64> up;
	size_t sigsetsize = 0;
	if (sig) {
		u32 pair[2];
		if (copy_from_user(pair, sig, sizeof(pair)))
			return -EFAULT;
		up = user_ptr<const u64>::from_addr(pair[0]);
		sigsetsize = pair[1];
	}
	sigset_t saved = {};
	if (up) {
		if (int err = call_sigmask_install(up, sigsetsize, &saved))
			return err;
	}
	int ret = select_copy_sets(n, inp, outp, exp, to);
	ret = poll_copy_remaining_time(to, tsp, false, ret);
	if (up)
		call_sigmask_restore(&saved, ret);
	return ret;
}

// poll -------------------------------------------------------------------

namespace {

struct poll_chunk {
	poll_chunk* next;
	int len;
	pollfd entries[];
};
static_assert(sizeof(poll_chunk) == 8);
constexpr int POLL_STACK_BYTES = 256;
constexpr int POLL_STACK_ENTRIES = (POLL_STACK_BYTES - sizeof(poll_chunk)) / sizeof(pollfd);
constexpr int POLL_CHUNK_ENTRIES = (PAGE_SIZE - sizeof(poll_chunk)) / sizeof(pollfd);
static_assert(POLL_STACK_ENTRIES == 31 && POLL_CHUNK_ENTRIES == 511);

// One record of a pass: its revents, stored in the record.
template <typename Slots>
[[gnu::always_inline]] inline unsigned poll_record(const Slots& slots, pollfd* p, poll_hook* hook)
{
	// A negative descriptor is a huge index, past every table: the one
	// bound test serves both, and only a miss asks which it was.
	unsigned mask;
	if (file* f = slots.get(static_cast<unsigned>(p->fd))) [[likely]] {
		mask = file_poll_mask(f, hook) & (static_cast<u16>(p->events) | POLLERR | POLLHUP);
		slots.put(f);
	} else {
		mask = p->fd < 0 ? 0 : POLLNVAL;
	}
	p->revents = static_cast<s16>(mask);
	return mask;
}

// One pass over a chunk: every record's revents, the count of non-zero
// ones.  The hook goes to the methods up to the first such record, then
// the rest runs the loop without one.
template <typename Slots>
int poll_records_pass(const Slots& slots, pollfd* p, pollfd* end, poll_hook*& hook)
{
	int count = 0;
	if (hook) {
		while (p < end) {
			if (poll_record(slots, p++, hook)) {
				count = 1;
				hook = nullptr;
				break;
			}
		}
	}
	for (; p < end; p++)
		if (poll_record(slots, p, nullptr))
			count++;
	return count;
}

int poll_chunk_pass(files_table* files, poll_chunk* c, poll_hook*& hook)
{
	pollfd* p = c->entries;
	if (files_private(files)) [[likely]]
		return poll_records_pass(private_slots(files), p, p + c->len, hook);
	return poll_records_pass(counted_slots(files), p, p + c->len, hook);
}

int poll_loop_run(poll_chunk* list, ktime_t* end)
{
	// The task's own table for the whole call (only the task itself could
	// replace it); whether it is shared is tested at each chunk.
	files_table* files = current_files();
	poll_loop loop(end);
	int count;
	for (;;) {
		count = 0;
		for (poll_chunk* c = list; c; c = c->next) {
			count += poll_chunk_pass(files, c, loop.hook);
			cond_resched();
		}
		loop.hook = nullptr;
		if (!count) {
			count = loop.table.error;
			if (signal_pending(current))
				count = -EINTR;
		}
		if (count || loop.timed_out)
			break;
		loop.sleep();
	}
	return count;
}

long poll_restart(restart_block* rb);

} // namespace

int poll_wait_fds(user_ptr<pollfd> ufds, unsigned count, ktime_t* end)
{
	if (count > task_rlimit(current, RLIMIT_NOFILE))
		return -EINVAL;
	long stack_area[POLL_STACK_BYTES / sizeof(long)];
	auto* head = reinterpret_cast<poll_chunk*>(stack_area);
	poll_chunk* walk = head;
	head->next = nullptr;
	head->len = count < static_cast<unsigned>(POLL_STACK_ENTRIES) ? count : POLL_STACK_ENTRIES;
	unsigned left = count;
	int err = -EFAULT;
	user_ptr<pollfd> src = ufds;
	for (;;) {
		if (copy_from_user(walk->entries, src, walk->len * sizeof(pollfd)))
			goto out;
		src += walk->len;
		left -= walk->len;
		if (!left)
			break;
		unsigned len = left < static_cast<unsigned>(POLL_CHUNK_ENTRIES) ? left : POLL_CHUNK_ENTRIES;
		auto* c = kmalloc_flex<poll_chunk, pollfd>(len, GFP_KERNEL);
		if (!c) {
			err = -ENOMEM;
			goto out;
		}
		c->next = nullptr;
		c->len = static_cast<int>(len);
		walk->next = c;
		walk = c;
	}
	err = poll_loop_run(head, end);
	{
		// Only the result fields are written: the caller's fd and events
		// stay as they are.
		user_ptr<pollfd> dst = ufds;
		for (poll_chunk* c = head; c; c = c->next) {
			if (put_user_field_each(dst, c->entries, c->len, &pollfd::revents)) {
				err = -EFAULT;
				goto out;
			}
			dst += c->len;
		}
	}
out:
	walk = head->next;
	while (walk) {
		poll_chunk* next = walk->next;
		kfree(walk);
		walk = next;
	}
	return err;
}

namespace {

// arg0: the array; arg1: the count, bit 31 set when there is a deadline;
// arg2, arg3: the deadline's low and high words.
constexpr unsigned long RESTART_HAS_TIMEOUT = 0x80000000ul;

int poll_arm_restart(user_ptr<pollfd> ufds, unsigned count, const ktime_t* end)
{
	restart_block* rb = &current_thread_info()->restart;
	rb->fn = poll_restart;
	rb->arg0 = ufds.addr();
	rb->arg1 = count | (end ? RESTART_HAS_TIMEOUT : 0);
	u64 e = end ? static_cast<u64>(*end) : 0;
	rb->arg2 = static_cast<unsigned long>(e);
	rb->arg3 = static_cast<unsigned long>(e >> 32);
	return -ERESTART_RESTARTBLOCK;
}

long poll_restart(restart_block* rb)
{
	auto ufds = user_ptr<pollfd>::from_addr(rb->arg0);
	unsigned count = rb->arg1 & ~RESTART_HAS_TIMEOUT;
	ktime_t end = static_cast<ktime_t>((static_cast<u64>(rb->arg3) << 32) | rb->arg2);
	ktime_t* to = (rb->arg1 & RESTART_HAS_TIMEOUT) ? &end : nullptr;
	int ret = poll_wait_fds(ufds, count, to);
	if (ret == -EINTR)
		ret = poll_arm_restart(ufds, count, to);
	return ret;
}

} // namespace

extern "C" long sys_poll(user_ptr<pollfd> ufds, unsigned count, long timeout_ms)
{
	ktime_t end = 0, *to = nullptr;
	if (timeout_ms >= 0) {
		to = &end;
		(void)poll_set_end_time(to, timeout_ms / 1000, static_cast<s64>(timeout_ms % 1000) * NSEC_PER_MSEC);
	}
	int ret = poll_wait_fds(ufds, count, to);
	if (ret == -EINTR)
		ret = poll_arm_restart(ufds, count, to);
	return ret;
}

extern "C" long sys_ppoll(user_ptr<pollfd> ufds, unsigned count, user_ptr<timespec> tsp, user_ptr<const u64> sigmask,
	size_t sigsetsize)
{
	ktime_t end = 0, *to = nullptr;
	if (tsp) {
		timespec ts;
		if (copy_from_user(&ts, tsp, sizeof(ts)))
			return -EFAULT;
		to = &end;
		if (poll_set_end_time(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	sigset_t saved = {};
	if (sigmask) {
		if (int err = call_sigmask_install(sigmask, sigsetsize, &saved))
			return err;
	}
	int ret = poll_wait_fds(ufds, count, to);
	if (ret == -EINTR)
		ret = -ERESTARTNOHAND;
	if (sigmask)
		call_sigmask_restore(&saved, ret);
	return poll_copy_remaining_time(to, tsp, false, ret);
}
