// Flip buffers: received bytes and their flags travel from the driver
// (often in interrupt context) through a bounded chain of buffers to the
// line discipline, delivered later by work on the shared queue.
#include <zuvex/bitops.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/tty.h>

namespace {

// A producer asks for room at the tail of the chain, fills it past `used` and then commits;
// tty_flip_work_deliver reads from the head only up to `commit`, so it does not see bytes still
// being copied. tp->buf.lock guards the links, the free list and the accounting, but the copying
// runs outside it, which relies on one producer at a time. A push or schedule call has to follow
// an insertion to commit its last bytes and start delivery.
constexpr int TTY_BUFFER_KEEP = 512;   // smaller buffers are recycled

void tty_buffer_recycle(tty* tp, tty_flip_buf* b)
{
	// Recycled buffers leave the count too, so idle ones do not use up TTY_BUFFER_LIMIT;
	// tty_buffer_find adds the size again on reuse.
	tp->buf.memory_used -= b->size;
	if (tp->buf.memory_used < 0) {
		printk(KERN_WARNING "tty_buffer: memory accounting went negative\n");
		tp->buf.memory_used = 0;
	}
	if (b->size >= TTY_BUFFER_KEEP) {
		kfree(b);
	} else {
		b->next = tp->buf.free;
		tp->buf.free = b;
	}
}

void tty_buffer_reset(tty_flip_buf* b, int size)
{
	b->next = nullptr;
	b->used = b->commit = b->read = 0;
	b->size = size;
	b->char_buf_ptr = reinterpret_cast<u8*>(b->data);
	// One allocation holds `size` characters followed by `size` flags.
	b->flag_buf_ptr = b->char_buf_ptr + size;
}

tty_flip_buf* tty_buffer_find(tty* tp, size_t size)
{
	for (tty_flip_buf** pp = &tp->buf.free; *pp; pp = &(*pp)->next) {
		tty_flip_buf* b = *pp;
		if (static_cast<size_t>(b->size) >= size) {
			*pp = b->next;
			tty_buffer_reset(b, b->size);
			tp->buf.memory_used += b->size;
			return b;
		}
	}
	// Rounds up to a multiple of 256, so 300 becomes 512. The caller holds a spinlock, hence
	// GFP_ATOMIC below.
	int rounded = static_cast<int>((size + 0xFF) & ~size_t(0xFF));
	if (tp->buf.memory_used + rounded > TTY_BUFFER_LIMIT)
		return nullptr;
	auto* b = kmalloc_flex<tty_flip_buf, u8>(2 * rounded, GFP_ATOMIC);
	if (!b)
		return nullptr;
	tty_buffer_reset(b, rounded);
	tp->buf.memory_used += rounded;
	return b;
}

void flip_free_chain(tty* tp)
{
	while (tty_flip_buf* b = tp->buf.head) {
		tp->buf.head = b->next;
		tty_buffer_recycle(tp, b);
	}
	tp->buf.tail = nullptr;
}

} // namespace

void tty_flip_init(tty* tp)
{
	spin_lock_init(&tp->buf.lock);
	tp->buf.head = tp->buf.tail = tp->buf.free = nullptr;
	tp->buf.memory_used = 0;
	INIT_DELAYED_WORK(&tp->buf.work, tty_flip_work_deliver);
}

// Takes no lock and also empties the free list, so the caller must be the terminal's last user.
void tty_flip_free_all(tty* tp)
{
	while (tty_flip_buf* b = tp->buf.head) {
		tp->buf.head = b->next;
		kfree(b);
	}
	while (tty_flip_buf* b = tp->buf.free) {
		tp->buf.free = b->next;
		kfree(b);
	}
	tp->buf.tail = nullptr;
	tp->buf.memory_used = 0;
}

// Returns the contiguous room at the tail, which may be less than asked, even 0, when no new
// buffer can be had. The room is claimed only when the caller raises `used`.
int tty_buffer_request_room(tty* tp, size_t size)
{
	unsigned long flags = spin_lock_irqsave(&tp->buf.lock);
	tty_flip_buf* t = tp->buf.tail;
	size_t left = t ? t->size - t->used : 0;
	if (left < size) {
		tty_flip_buf* n = tty_buffer_find(tp, size);
		if (n) {
			if (t) {
				t->next = n;
				// Later commits touch only the new tail, so the old one needs its final commit
				// here or its last bytes would stay undelivered.
				t->commit = t->used;
			} else {
				tp->buf.head = n;
			}
			tp->buf.tail = n;
		} else {
			size = left;
		}
	}
	spin_unlock_irqrestore(&tp->buf.lock, flags);
	return static_cast<int>(size);
}

int tty_insert_flip_string_flags(tty* tp, const u8* chars, const char* flags, size_t size)
{
	size_t copied = 0;
	while (copied < size) {
		int space = tty_buffer_request_room(tp, size - copied);
		if (space <= 0)
			break;
		tty_flip_buf* tb = tp->buf.tail;
		memcpy(tb->char_buf_ptr + tb->used, chars + copied, space);
		if (flags)
			memcpy(tb->flag_buf_ptr + tb->used, flags + copied, space);
		else
			memset(tb->flag_buf_ptr + tb->used, TTY_NORMAL, space);
		tb->used += space;
		copied += space;
	}
	return static_cast<int>(copied);
}

int tty_insert_flip_string(tty* tp, const u8* chars, size_t size)
{
	return tty_insert_flip_string_flags(tp, chars, nullptr, size);
}

// `used` is raised before the caller has filled the returned areas, so they must be filled before
// the next push commits them.
int tty_prepare_flip_string_flags(tty* tp, u8** chars, char** flags, size_t size)
{
	int space = tty_buffer_request_room(tp, size);
	if (space) {
		tty_flip_buf* tb = tp->buf.tail;
		*chars = tb->char_buf_ptr + tb->used;
		*flags = reinterpret_cast<char*>(tb->flag_buf_ptr + tb->used);
		tb->used += space;
	}
	return space;
}

int tty_prepare_flip_string(tty* tp, u8** chars, size_t size)
{
	int space = tty_buffer_request_room(tp, size);
	if (space) {
		tty_flip_buf* tb = tp->buf.tail;
		*chars = tb->char_buf_ptr + tb->used;
		memset(tb->flag_buf_ptr + tb->used, TTY_NORMAL, space);
		tb->used += space;
	}
	return space;
}

static void flip_commit(tty* tp)
{
	unsigned long flags = spin_lock_irqsave(&tp->buf.lock);
	if (tp->buf.tail)
		tp->buf.tail->commit = tp->buf.tail->used;
	spin_unlock_irqrestore(&tp->buf.lock, flags);
}

void tty_schedule_flip(tty* tp)
{
	flip_commit(tp);
	schedule_delayed_work(&tp->buf.work, 1);
}

void tty_flip_push_now(tty* tp)
{
	flip_commit(tp);
	schedule_delayed_work(&tp->buf.work, 0);
}

void tty_flip_buffer_push(tty* tp)
{
	flip_commit(tp);
	if (tp->low_latency)
		tty_flip_work_deliver(&tp->buf.work.w);
	else
		schedule_delayed_work(&tp->buf.work, 1);
}

void tty_flip_work_deliver(work* w)
{
	// The work item is embedded in the tty, which is found by subtracting the member's offset.
	tty* tp = reinterpret_cast<tty*>(reinterpret_cast<char*>(w) - __builtin_offsetof(tty, buf.work.w));
	tty_ldisc* ld = tty_ldisc_ref(tp);
	if (!ld)
		return;
	spin_irqsave_guard guard(&tp->buf.lock);
	// Keeps a second delivery out while the lock is dropped around receive_buf, and tells
	// tty_flip_flush that a buffer may be in use.
	if (!test_and_set_bit(TTY_FLUSHING, &tp->flags)) {
		tty_flip_buf* head;
		while ((head = tp->buf.head)) {
			int count = head->commit - head->read;
			if (!count) {
				// The last buffer stays even when it is read to its end, as the producer may still
				// be filling it.
				if (!head->next)
					break;
				tp->buf.head = head->next;
				tty_buffer_recycle(tp, head);
				continue;
			}
			if (test_bit(TTY_FLUSHPENDING, &tp->flags))
				break;
			// The bytes stay queued and delivery is tried again one tick later.
			if (!tp->receive_room) {
				schedule_delayed_work(&tp->buf.work, 1);
				break;
			}
			if (static_cast<unsigned>(count) > tp->receive_room)
				count = tp->receive_room;
			u8* cp = head->char_buf_ptr + head->read;
			char* fp = reinterpret_cast<char*>(head->flag_buf_ptr) + head->read;
			// Advanced before the lock is dropped; cp and fp already point at the piece being
			// handed over.
			head->read += count;
			guard.unlock();
			if (ld->ops->receive_buf)
				ld->ops->receive_buf(tp, cp, fp, count);
			guard.lock();
		}
		// A flush asked for during delivery is carried out here, and its waiter sleeps on
		// read_wait.
		if (test_bit(TTY_FLUSHPENDING, &tp->flags)) {
			flip_free_chain(tp);
			clear_bit(TTY_FLUSHPENDING, &tp->flags);
			wake_up(&tp->read_wait);
		}
		clear_bit(TTY_FLUSHING, &tp->flags);
	}
	guard.unlock();
	tty_ldisc_deref(ld);
}

void tty_flip_flush(tty* tp)
{
	spin_irqsave_guard guard(&tp->buf.lock);
	// Freeing now could pull a buffer from under receive_buf, so the running delivery is asked to
	// do it and this call sleeps until it has.
	if (test_bit(TTY_FLUSHING, &tp->flags)) {
		set_bit(TTY_FLUSHPENDING, &tp->flags);
		guard.unlock();
		wait_event(&tp->read_wait, [&] { return !test_bit(TTY_FLUSHPENDING, &tp->flags); });
		return;
	}
	flip_free_chain(tp);
}
