// Transactions and handles: starting, extending, restarting and stopping
// handles, the updates barrier, journal heads, the per-transaction buffer
// lists and the buffer access calls a filesystem makes inside a handle.
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/hrtimer.h>
#include <zuvex/jbd.h>
#include <zuvex/jiffies.h>
#include <zuvex/pagevec.h>
#include <zuvex/poll.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/highmem.h>
#include <zuvex/mmzone.h>
#include "jbd_internal.h"

// ---- Bit locks ----

void jbd_lock_bh_state(buffer_head* bh)
{
	preempt_disable();
	while (test_and_set_bit(BH_State, &bh->b_state))
		asm volatile("pause");
}

bool jbd_trylock_bh_state(buffer_head* bh)
{
	preempt_disable();
	if (test_and_set_bit(BH_State, &bh->b_state)) {
		preempt_enable();
		return false;
	}
	return true;
}

void jbd_unlock_bh_state(buffer_head* bh)
{
	clear_bit(BH_State, &bh->b_state);
	preempt_enable();
}

namespace {

void jbd_lock_bh_journal_head(buffer_head* bh) __acquires(jbd_head_lock) __no_lock_analysis
{
	preempt_disable();
	while (test_and_set_bit(BH_JournalHead, &bh->b_state))
		asm volatile("pause");
}

void jbd_unlock_bh_journal_head(buffer_head* bh) __releases(jbd_head_lock) __no_lock_analysis
{
	clear_bit(BH_JournalHead, &bh->b_state);
	preempt_enable();
}

} // namespace

// ---- Copies ----

char* jbd_copy_alloc(jbd_journal*)
{
	return reinterpret_cast<char*>(__get_free_page(GFP_STD_NOFS));
}

void jbd_copy_free(char* p)
{
	if (p)
		free_page(reinterpret_cast<unsigned long>(p));
}

// ---- Transactions ----

void jbd_transaction_free(jbd_transaction* t) { kfree(t); }

namespace {

jbd_transaction* transaction_alloc()
{
	return static_cast<jbd_transaction*>(kzalloc(sizeof(jbd_transaction), GFP_STD_NOFS | GFP_RETRY_HARD));
}

void transaction_make_running(jbd_journal* j, jbd_transaction* t)
{
	t->t_journal = j;
	t->t_state = T_RUNNING;
	t->t_start_time = ktime_get();
	t->t_tid = j->j_transaction_sequence++;
	t->t_expires = jiffies + j->j_commit_interval;
	j->j_running_transaction = t;
	if (j->j_task) {
		j->j_commit_timer.expires = round_jiffies(t->t_expires);
		(void)mod_timer(&j->j_commit_timer, j->j_commit_timer.expires);
	}
}

// Sleeps once on q after dropping the state lock (which the caller holds).
void sleep_once(jbd_journal* j, waitqueue_head* q) __releases(&j->j_state_lock)
{
	wait_queue w;
	init_wait(&w);
	prepare_to_wait(q, &w, TASK_UNINTERRUPTIBLE);
	spin_unlock(&j->j_state_lock);
	schedule();
	finish_wait(q, &w);
}

// Joins handle h to the running transaction from step 3 on; t is a
// preallocated record or none.
int handle_attach_from(jbd_journal* j, journal_handle* h, jbd_transaction* t)
{
	int n = h->h_buffer_credits;
	for (;;) {
		if (!j->j_running_transaction && !t) {
			t = transaction_alloc();
			if (!t)
				return -ENOMEM;
		}
		spin_lock(&j->j_state_lock);
		if ((j->j_flags & JBD_ABORT) || (j->j_errno && !(j->j_flags & JBD_ACK_ERR))) {
			spin_unlock(&j->j_state_lock);
			kfree(t);
			return -EROFS;
		}
		if (j->j_barrier_count) {
			spin_unlock(&j->j_state_lock);
			wait_event(&j->j_wait_transaction_locked, [j] { return unguarded_read(j->j_barrier_count) == 0; });   // tested again under the lock
			continue;
		}
		if (!j->j_running_transaction) {
			if (!t) {
				spin_unlock(&j->j_state_lock);
				continue;
			}
			transaction_make_running(j, t);
			t = nullptr;
		}
		jbd_transaction* run = j->j_running_transaction;
		if (run->t_state == T_LOCKED) {
			sleep_once(j, &j->j_wait_transaction_locked);
			continue;
		}
		if (run->t_outstanding_credits + n > j->j_max_transaction_buffers) {
			log_commit_request(j, run->t_tid);
			sleep_once(j, &j->j_wait_transaction_locked);
			continue;
		}
		int needed = j->j_max_transaction_buffers;
		if (j->j_committing_transaction)
			needed += j->j_committing_transaction->t_outstanding_credits;
		if (journal_log_space_left(j) < needed) {
			__log_wait_for_space(j);
			spin_unlock(&j->j_state_lock);
			continue;
		}
		h->h_transaction = run;
		run->t_outstanding_credits += n;
		run->t_updates++;
		run->t_handle_count++;
		spin_unlock(&j->j_state_lock);
		kfree(t);
		return 0;
	}
}

} // namespace

int journal_handle_attach(jbd_journal* j, journal_handle* h)
{
	if (h->h_buffer_credits > j->j_max_transaction_buffers) {
		printk("<3>JBD: %s wants too many credits (%d > %d)\n", current->comm, h->h_buffer_credits,
			j->j_max_transaction_buffers);
		return -ENOSPC;
	}
	return handle_attach_from(j, h, nullptr);
}

journal_handle* journal_start(jbd_journal* j, int credits)
{
	if (!j)
		return ERR_PTR<journal_handle>(-EROFS);
	if (journal_handle* h = journal_current_handle()) {
		BUG_ON(h->h_transaction->t_journal != j);
		h->h_ref++;
		return h;
	}
	auto* h = kmem_cache_zalloc_obj<journal_handle>(jbd_handle_cache, GFP_STD_NOFS);
	if (!h)
		return ERR_PTR<journal_handle>(-ENOMEM);
	h->h_buffer_credits = credits;
	h->h_ref = 1;
	current->journal_info = h;
	int err = journal_handle_attach(j, h);
	if (err) {
		kmem_cache_free(jbd_handle_cache, h);
		current->journal_info = nullptr;
		return ERR_PTR<journal_handle>(err);
	}
	return h;
}

namespace {

// Gives back the handle's share of its transaction (state lock held).
void handle_detach(jbd_journal* j, journal_handle* h) __must_hold(j->j_state_lock)
{
	jbd_transaction* t = h->h_transaction;
	t->t_outstanding_credits -= h->h_buffer_credits;
	if (--t->t_updates == 0) {
		wake_up_all(&j->j_wait_updates);
		if (j->j_barrier_count)
			wake_up_all(&j->j_wait_transaction_locked);
	}
}

} // namespace

int journal_stop(journal_handle* h)
{
	jbd_transaction* t = h->h_transaction;
	jbd_journal* j = t->t_journal;
	int err = 0;
	if ((h->h_flags & JH_ABORTED) || (j->j_flags & JBD_ABORT))
		err = -EIO;
	BUG_ON(h->h_ref <= 0);
	if (--h->h_ref > 0)
		return err;
	// Synchronous writers arriving together share one commit: the first
	// new writer waits up to one average commit time for the others.
	if ((h->h_flags & JH_SYNC) && j->j_last_sync_writer != current->pid_nr) {
		j->j_last_sync_writer = current->pid_nr;
		u64 commit_time = j->j_average_commit_time < 1000000 ? j->j_average_commit_time : 1000000;
		ktime_t now = ktime_get();
		if (static_cast<u64>(now - t->t_start_time) < commit_time) {
			ktime_t until = now + static_cast<ktime_t>(commit_time);
			set_current_state(TASK_UNINTERRUPTIBLE);
			(void)schedule_hrtimeout(&until, HRTIMER_MODE_ABS);
		}
	}
	current->journal_info = nullptr;
	u32 tid = t->t_tid;
	bool wait = false;
	{
		spin_guard g(&j->j_state_lock);
		handle_detach(j, h);
		if ((h->h_flags & JH_SYNC) || t->t_outstanding_credits > j->j_max_transaction_buffers ||
			time_after_eq(jiffies, t->t_expires)) {
			log_commit_request(j, tid);
			wait = (h->h_flags & JH_SYNC) && !(current->flags & PF_MEMALLOC);
		}
	}
	kmem_cache_free(jbd_handle_cache, h);
	if (wait) {
		int r = log_wait_commit(j, tid);
		if (!err)
			err = r;
	}
	return err;
}

int journal_extend(journal_handle* h, int credits)
{
	jbd_transaction* t = h->h_transaction;
	jbd_journal* j = t->t_journal;
	if ((h->h_flags & JH_ABORTED) || (j->j_flags & JBD_ABORT))
		return -EIO;
	spin_guard g(&j->j_state_lock);
	if (t->t_state != T_RUNNING)
		return 1;
	if (t->t_outstanding_credits + credits > j->j_max_transaction_buffers)
		return 1;
	if (credits > journal_log_space_left(j))
		return 1;
	h->h_buffer_credits += credits;
	t->t_outstanding_credits += credits;
	return 0;
}

int journal_restart(journal_handle* h, int credits)
{
	if (h->h_flags & JH_ABORTED)
		return 0;
	jbd_transaction* t = h->h_transaction;
	jbd_journal* j = t->t_journal;
	{
		spin_guard g(&j->j_state_lock);
		handle_detach(j, h);
		log_commit_request(j, t->t_tid);
	}
	h->h_buffer_credits = credits;
	return handle_attach_from(j, h, nullptr);
}

int journal_force_commit(jbd_journal* j)
{
	journal_handle* h = journal_start(j, 1);
	if (IS_ERR(h))
		return PTR_ERR(h);
	h->h_flags |= JH_SYNC;
	return journal_stop(h);
}

void journal_lock_updates(jbd_journal* j) __acquires(&j->j_barrier)
{
	{
		spin_guard g(&j->j_state_lock);
		j->j_barrier_count++;
	}
	wait_event(&j->j_wait_updates, [j] {
		jbd_transaction* t = jbd_read_once(j->j_running_transaction);
		return !t || jbd_read_once(t->t_updates) == 0;
	});
	mutex_lock(&j->j_barrier);
}

void journal_unlock_updates(jbd_journal* j) __releases(&j->j_barrier)
{
	BUG_ON(!unguarded_read(j->j_barrier_count));
	mutex_unlock(&j->j_barrier);
	{
		spin_guard g(&j->j_state_lock);
		j->j_barrier_count--;
	}
	wake_up_all(&j->j_wait_transaction_locked);
}

// ---- Journal heads ----

namespace {

// Under the head lock: the buffer's head with one count more, or else the
// spare made its head.  Null when the buffer has no head and there is no
// spare: a head the caller saw without the lock was freed before it took
// the lock (another task put its last count in between).
journal_head* head_take_locked(buffer_head* bh, journal_head*& spare) __must_hold(jbd_head_lock)
{
	journal_head* jh;
	if (buffer_jbd(bh)) {
		jh = bh2jh(bh);
	} else {
		if (!spare)
			return nullptr;
		BUG_ON(atomic_read(&bh->b_refs) <= 0 && !bh->b_frame);
		jh = spare;
		spare = nullptr;
		jbd_bh_set(bh, BH_JBD);
		bh->b_private = jh;
		jh->b_bh = bh;
		get_bh(bh);
	}
	jh->b_jcount++;
	return jh;
}

journal_head* head_alloc_retrying()
{
	static unsigned long last_warning;
	journal_head* jh;
	while (!(jh = kmem_cache_zalloc_obj<journal_head>(jbd_head_cache, GFP_STD_NOFS))) {
		if (time_after(jiffies, last_warning + 5000)) {
			printk("<5>ENOMEM in %s, retrying.\n", "journal_alloc_journal_head");
			last_warning = jiffies;
		}
		yield();
	}
	return jh;
}

} // namespace

journal_head* journal_alloc_journal_head(buffer_head* bh)
{
	// The allocation may sleep, so it is made without the head lock when
	// the buffer looks headless; a head seen without the lock may be gone
	// once it is held, and then the look is made again with a spare.
	journal_head* spare = nullptr;
	journal_head* jh = nullptr;
	while (!jh) {
		if (!spare && !buffer_jbd(bh))
			spare = head_alloc_retrying();
		jbd_lock_bh_journal_head(bh);
		jh = head_take_locked(bh, spare);
		jbd_unlock_bh_journal_head(bh);
	}
	if (spare)
		kmem_cache_free(jbd_head_cache, spare);
	return jh;
}

journal_head* journal_head_grab(buffer_head* bh)
{
	journal_head* jh = nullptr;
	jbd_lock_bh_journal_head(bh);
	if (buffer_jbd(bh)) {
		jh = bh2jh(bh);
		jh->b_jcount++;
	}
	jbd_unlock_bh_journal_head(bh);
	return jh;
}

namespace {

void remove_head_locked(buffer_head* bh) __must_hold(jbd_head_lock)
{
	journal_head* jh = bh2jh(bh);
	get_bh(bh);
	if (jh->b_jcount == 0 && !jh->b_transaction && !jh->b_next_transaction && !jh->b_cp_transaction) {
		if (jh->b_frozen_data) {
			printk("<4>%s: freeing b_frozen_data\n", "__journal_remove_journal_head");
			jbd_copy_free(jh->b_frozen_data);
		}
		if (jh->b_committed_data) {
			printk("<4>%s: freeing b_committed_data\n", "__journal_remove_journal_head");
			jbd_copy_free(jh->b_committed_data);
		}
		bh->b_private = nullptr;
		jh->b_bh = nullptr;
		jbd_bh_clear(bh, BH_JBD);
		put_bh(bh);
		kmem_cache_free(jbd_head_cache, jh);
	}
}

} // namespace

void __journal_remove_journal_head(buffer_head* bh)
{
	jbd_lock_bh_journal_head(bh);
	if (buffer_jbd(bh))
		remove_head_locked(bh);
	else
		get_bh(bh);
	jbd_unlock_bh_journal_head(bh);
}

void journal_head_remove(buffer_head* bh)
{
	__journal_remove_journal_head(bh);
	__brelse(bh);
}

void journal_head_put(journal_head* jh)
{
	buffer_head* bh = jh2bh(jh);
	jbd_lock_bh_journal_head(bh);
	BUG_ON(jh->b_jcount <= 0);
	--jh->b_jcount;
	if (!jh->b_jcount && !jh->b_transaction) {
		remove_head_locked(bh);
		jbd_unlock_bh_journal_head(bh);
		__brelse(bh);
		return;
	}
	jbd_unlock_bh_journal_head(bh);
}

// ---- Buffer lists ----

namespace {

// Each kind's list in a transaction, by kind: a move finds both of its
// lists with one load each instead of a jump through a table of cases.
constexpr journal_head* jbd_transaction::* JBD_LISTS[BJ_Types] = {
	nullptr,
	&jbd_transaction::t_sync_datalist,
	&jbd_transaction::t_buffers,
	&jbd_transaction::t_forget,
	&jbd_transaction::t_iobuf_list,
	&jbd_transaction::t_shadow_list,
	&jbd_transaction::t_log_list,
	&jbd_transaction::t_reserved_list,
	&jbd_transaction::t_locked_list,
};
static_assert(BJ_Locked == BJ_Types - 1);

} // namespace

journal_head** jbd_list_of(jbd_transaction* t, int kind)
{
	if (kind <= BJ_None || kind >= BJ_Types)
		return nullptr;
	return &(t->*JBD_LISTS[kind]);
}

namespace {

void list_add_tail_jh(journal_head** list, journal_head* jh)
{
	if (!*list) {
		jh->b_tnext = jh->b_tprev = jh;
		*list = jh;
	} else {
		journal_head* first = *list;
		journal_head* last = first->b_tprev;
		jh->b_tprev = last;
		jh->b_tnext = first;
		last->b_tnext = first->b_tprev = jh;
	}
}

void list_del_jh(journal_head** list, journal_head* jh)
{
	if (*list == jh) {
		*list = jh->b_tnext;
		if (*list == jh)
			*list = nullptr;
	}
	jh->b_tprev->b_tnext = jh->b_tnext;
	jh->b_tnext->b_tprev = jh->b_tprev;
}

} // namespace

namespace {

// Takes jh off its transaction's list (if any) without looking at the
// buffer's dirty bits: the common step of every move.
inline void list_unlink_jh(journal_head* jh, jbd_transaction* t)
{
	const int from = jh->b_jlist;
	if (from != BJ_None) {
		if (from == BJ_Metadata)
			t->t_nr_buffers--;
		list_del_jh(&(t->*JBD_LISTS[from]), jh);
	}
	jh->b_jlist = BJ_None;
}

// The lists whose buffers the journal alone writes: a buffer filed there
// carries its dirtiness as BH_JBDDirty instead of BH_Dirty.
constexpr unsigned JBD_DIRTY_LISTS =
	1u << BJ_Metadata | 1u << BJ_Reserved | 1u << BJ_Shadow | 1u << BJ_Forget;
constexpr unsigned long BH_DIRTY_MASK = 1ul << BH_Dirty;
constexpr unsigned long BH_JBDDIRTY_MASK = 1ul << BH_JBDDirty;

// Off the list, a buffer the journal held dirty goes back to the ordinary
// write-out.
inline void unlink_jh_dirty_back(journal_head* jh)
{
	list_unlink_jh(jh, jh->b_transaction);
	if (jbd_bh_test_clear(jh2bh(jh), BH_JBDDirty))
		mark_buffer_dirty(jh2bh(jh));
}

} // namespace

void journal_buffer_unlink(journal_head* jh)
{
	unlink_jh_dirty_back(jh);
}

// One move from a list to another: the unlink and the link share one look
// at the dirty bits.  A buffer going to a journal-written list keeps (or
// takes) BH_JBDDirty and loses BH_Dirty; one going elsewhere gives a
// BH_JBDDirty back to the ordinary write-out.  The buffer state lock keeps
// other tasks off these bits; interrupts only complete I/O, which touches
// neither of them.
void journal_buffer_file(journal_head* jh, jbd_transaction* t, int kind)
{
	jbd_transaction* const old = jh->b_transaction;
	if (old && jh->b_jlist == kind && old == t)
		return;
	BUG_ON(unsigned(kind) >= BJ_Types);
	buffer_head* bh = jh2bh(jh);
	const bool jbd_written = (JBD_DIRTY_LISTS >> kind) & 1;
	bool was_dirty = false;
	if (jbd_written) {
		const unsigned long state = *static_cast<volatile unsigned long*>(&bh->b_state);
		was_dirty = state & (BH_DIRTY_MASK | BH_JBDDIRTY_MASK);
		if (state & BH_DIRTY_MASK)
			bh_clear(bh, BH_Dirty);
		if (was_dirty && !(state & BH_JBDDIRTY_MASK))
			jbd_bh_set(bh, BH_JBDDirty);
	}
	if (old) {
		list_unlink_jh(jh, old);
		if (!jbd_written && jbd_bh_test_clear(bh, BH_JBDDirty))
			mark_buffer_dirty(bh);
	}
	jh->b_transaction = t;
	if (kind == BJ_None) {
		BUG_ON(jh->b_frozen_data || jh->b_committed_data);
		return;
	}
	if (kind == BJ_Metadata)
		t->t_nr_buffers++;
	list_add_tail_jh(&(t->*JBD_LISTS[kind]), jh);
	jh->b_jlist = kind;
}

void journal_buffer_file_locked(journal_head* jh, jbd_transaction* t, int kind)
{
	bh_state_guard s(jh2bh(jh));
	spin_guard g(&t->t_journal->j_list_lock);
	journal_buffer_file(jh, t, kind);
}

void journal_buffer_unfile(journal_head* jh)
{
	unlink_jh_dirty_back(jh);
	jh->b_transaction = nullptr;
}

void journal_data_buffer_unfile(journal_head* jh)
{
	// The ordered-data write-out files a buffer on the committing
	// transaction's locked list with a reference the list owns (the
	// commit's wait drops it with the buffer); anyone else taking it off
	// that list drops it here.  The journal head still holds the buffer.
	const bool locked_list = jh->b_jlist == BJ_Locked;
	journal_buffer_unfile(jh);
	if (locked_list)
		put_bh(jh2bh(jh));
}

void journal_buffer_unfile_locked(journal_head* jh)
{
	jbd_journal* j = jh->b_transaction->t_journal;
	bh_state_guard s(jh2bh(jh));
	spin_guard g(&j->j_list_lock);
	journal_buffer_unfile(jh);
}

void journal_buffer_refile(journal_head* jh)
{
	buffer_head* bh = jh2bh(jh);
	if (!jh->b_next_transaction) {
		journal_buffer_unfile(jh);
		return;
	}
	bool was_dirty = jbd_bh_test_clear(bh, BH_JBDDirty);
	journal_buffer_unlink(jh);
	jh->b_transaction = jh->b_next_transaction;
	jh->b_next_transaction = nullptr;
	BUG_ON(jh->b_transaction->t_state != T_RUNNING);
	journal_buffer_file(jh, jh->b_transaction, jh->b_modified ? BJ_Metadata : BJ_Reserved);
	if (was_dirty)
		jbd_bh_set(bh, BH_JBDDirty);
}

void journal_buffer_refile_locked(journal_head* jh)
{
	buffer_head* bh = jh2bh(jh);
	jbd_journal* j = jh->b_transaction->t_journal;
	{
		bh_state_guard s(bh);
		spin_guard g(&j->j_list_lock);
		journal_buffer_refile(jh);
	}
	journal_head_remove(bh);
}

// ---- Buffer access ----

namespace {

bool handle_aborted(const journal_handle* h)
{
	return (h->h_flags & JH_ABORTED) || (h->h_transaction->t_journal->j_flags & JBD_ABORT);
}

int do_get_write_access(journal_handle* h, journal_head* jh, bool force_copy)
{
	jbd_transaction* t = h->h_transaction;
	jbd_journal* j = t->t_journal;
	buffer_head* bh = jh2bh(jh);
	char* frozen = nullptr;
	bool need_copy = false;
	if (handle_aborted(h))
		return -EROFS;
repeat:
	lock_buffer(bh);
	jbd_lock_bh_state(bh);
	if (buffer_dirty(bh)) {
		if (jh->b_transaction)
			BUG_ON(jh->b_transaction != t && jh->b_transaction != j->j_committing_transaction);
		bh_clear(bh, BH_Dirty);
		// The dirty state moves to the journal's own bit, which the
		// buffer keeps when it leaves the transaction unchanged, on
		// every list.  A buffer on no list is one an older transaction's
		// checkpoint still has to send home: were its state dropped
		// here, the checkpoint would take it for written and free the
		// log copy the home block still needs.  A data buffer (sync-data
		// or locked list) holds bytes that were never written: the
		// commit's data pass skips a clean one and its leaving the list
		// gives the bit back to the ordinary write-out, so they still go
		// home when the access journals nothing.
		jbd_bh_set(bh, BH_JBDDirty);
	}
	unlock_buffer(bh);
	if (handle_aborted(h)) {
		jbd_unlock_bh_state(bh);
		jbd_copy_free(frozen);
		return -EROFS;
	}
	if (jh->b_transaction == t || jh->b_next_transaction == t)
		goto done;
	jh->b_modified = 0;
	if (jh->b_frozen_data) {
		jh->b_next_transaction = t;
		goto done;
	}
	if (jh->b_transaction && jh->b_transaction != t) {
		if (jh->b_jlist == BJ_Shadow) {
			// Its log copy is being written from the buffer itself: wait
			// for the write so the change cannot reach the log early.
			// The commit wakes the buffer's unshadow bit when it moves the
			// buffer on (not the done-commit queue, whose commit waiters
			// would wake for every buffer of every commit).
			jbd_unlock_bh_state(bh);
			wait_event(bit_waitqueue(&bh->b_state, BH_Unshadow), [jh] {
				return jbd_read_once(jh->b_jlist) != BJ_Shadow;
			});
			goto repeat;
		}
		if (jh->b_jlist != BJ_Forget || force_copy) {
			if (!frozen) {
				jbd_unlock_bh_state(bh);
				frozen = jbd_copy_alloc(j);
				if (!frozen) {
					printk("<0>%s: OOM for frozen_buffer\n", "do_get_write_access");
					return -ENOMEM;
				}
				goto repeat;
			}
			jh->b_frozen_data = frozen;
			frozen = nullptr;
			need_copy = true;
		}
		jh->b_next_transaction = t;
	}
	if (!jh->b_transaction) {
		spin_guard g(&j->j_list_lock);
		journal_buffer_file(jh, t, BJ_Reserved);
	}
done:
	if (need_copy) {
		if (!buffer_uptodate(bh)) {
			printk("<3>EXT3-fs unexpected failure: %s;\n", "buffer_uptodate(jh2bh(jh))");
			printk("<3>Possible IO failure.\n\n");
		}
		// A journalled data page may be a high one.
		bh_data_map m(bh);
		memcpy(jh->b_frozen_data, m.data(), bh->b_size);
	}
	jbd_unlock_bh_state(bh);
	journal_revoke_cancel(h, jh);
	jbd_copy_free(frozen);
	return 0;
}

// Whether the handle's transaction already holds write access to the
// buffer and nothing since asks for more: filed on it, not dirtied behind
// the journal's back, not revoked since the access that filed it (the
// revoke marks are valid and clear).  The full access would change
// nothing then, and a transaction asks again for the same bitmap,
// descriptor, inode-table and directory blocks at every operation.  The
// head cannot go while it is filed on the running transaction, which
// cannot commit under the open handle.
bool write_access_held(journal_handle* h, buffer_head* bh)
{
	if (handle_aborted(h) || !buffer_jbd(bh))
		return false;
	bh_state_guard s(bh);
	jbd_lock_bh_journal_head(bh);
	const bool held = buffer_jbd(bh) && bh2jh(bh)->b_transaction == h->h_transaction && !buffer_dirty(bh) &&
		jbd_bh_test(bh, BH_RevokeValid) && !jbd_bh_test(bh, BH_Revoked);
	jbd_unlock_bh_journal_head(bh);
	return held;
}

} // namespace

int journal_get_write_access(journal_handle* h, buffer_head* bh)
{
	if (write_access_held(h, bh))
		return 0;
	journal_head* jh = journal_alloc_journal_head(bh);
	int err = do_get_write_access(h, jh, false);
	journal_head_put(jh);
	return err;
}

int journal_get_create_access(journal_handle* h, buffer_head* bh)
{
	jbd_transaction* t = h->h_transaction;
	jbd_journal* j = t->t_journal;
	if (handle_aborted(h))
		return -EROFS;
	journal_head* jh = journal_alloc_journal_head(bh);
	{
		bh_state_guard s(bh);
		spin_guard g(&j->j_list_lock);
		BUG_ON(!(jh->b_transaction == t || !jh->b_transaction ||
			(jh->b_transaction == j->j_committing_transaction && jh->b_jlist == BJ_Forget)));
		BUG_ON(jh->b_next_transaction);
		if (!jh->b_transaction) {
			jh->b_modified = 0;
			journal_buffer_file(jh, t, BJ_Reserved);
		} else if (jh->b_transaction == j->j_committing_transaction) {
			jh->b_modified = 0;
			jh->b_next_transaction = t;
		}
	}
	journal_revoke_cancel(h, jh);
	journal_head_put(jh);
	return 0;
}

int journal_get_undo_access(journal_handle* h, buffer_head* bh)
{
	jbd_journal* j = h->h_transaction->t_journal;
	journal_head* jh = journal_alloc_journal_head(bh);
	int err = do_get_write_access(h, jh, true);
	if (err)
		goto out;
	if (!jh->b_committed_data) {
		char* copy = jbd_copy_alloc(j);
		if (!copy) {
			printk("<0>%s: No memory for committed data\n", "journal_get_undo_access");
			err = -ENOMEM;
			goto out;
		}
		bool used = false;
		{
			bh_state_guard s(bh);
			if (!jh->b_committed_data) {
				jh->b_committed_data = copy;
				memcpy(copy, bh->b_addr, bh->b_size);
				used = true;
			}
		}
		if (!used)
			jbd_copy_free(copy);
	}
out:
	journal_head_put(jh);
	return err;
}

int journal_dirty_metadata(journal_handle* h, buffer_head* bh)
{
	jbd_transaction* t = h->h_transaction;
	jbd_journal* j = t->t_journal;
	journal_head* jh = bh2jh(bh);
	if (handle_aborted(h))
		return 0;
	spin_guard g(&j->j_state_lock);
	bh_state_guard s(bh);
	if (jh->b_modified == 0) {
		jh->b_modified = 1;
		BUG_ON(h->h_buffer_credits <= 0);
		h->h_buffer_credits--;
	}
	if (jh->b_transaction == t && jh->b_jlist == BJ_Metadata)
		return 0;
	jbd_bh_set(bh, BH_JBDDirty);
	if (jh->b_transaction != t && jh->b_transaction) {
		BUG_ON(jh->b_transaction != j->j_committing_transaction || jh->b_next_transaction != t);
		return 0;
	}
	BUG_ON(jh->b_frozen_data);
	spin_guard l(&j->j_list_lock);
	journal_buffer_file(jh, t, BJ_Metadata);
	return 0;
}

namespace {

// A data buffer already on this transaction's ordered data (waiting, or
// under its write-out): filing it again changes nothing, so the head's
// reference and the list lock are not taken for it.  This is the case of
// every buffer a page's write-back passes here after the write that
// dirtied it filed it in the same, still running, transaction.  The
// transaction cannot commit while the handle is open, and the head of a
// buffer on one of its lists is not freed, so the look under the buffer's
// state lock is stable.
bool data_buffer_filed_in(buffer_head* bh, const jbd_transaction* t)
{
	if (!buffer_jbd(bh))
		return false;
	bh_state_guard s(bh);
	if (!buffer_jbd(bh) || !buffer_mapped(bh))
		return false;
	const journal_head* jh = bh2jh(bh);
	return jh->b_transaction == t && (jh->b_jlist == BJ_SyncData || jh->b_jlist == BJ_Locked);
}

} // namespace

int journal_dirty_data(journal_handle* h, buffer_head* bh)
{
	if (handle_aborted(h))
		return 0;
	jbd_transaction* t = h->h_transaction;
	jbd_journal* j = t->t_journal;
	if (data_buffer_filed_in(bh, t))
		return 0;
	journal_head* jh = journal_alloc_journal_head(bh);
	int err = 0;
	bool extra_ref = false;
	jbd_lock_bh_state(bh);
	spin_lock(&j->j_list_lock);
	if (!buffer_mapped(bh))
		goto unlock;
	if (jh->b_transaction && jh->b_transaction != t) {
		if (jh->b_jlist != BJ_None && jh->b_jlist != BJ_SyncData && jh->b_jlist != BJ_Locked)
			goto unlock;
		if (buffer_dirty(bh)) {
			get_bh(bh);
			extra_ref = true;
			spin_unlock(&j->j_list_lock);
			jbd_unlock_bh_state(bh);
			(void)sync_dirty_buffer(bh);
			jbd_lock_bh_state(bh);
			spin_lock(&j->j_list_lock);
			if (!buffer_mapped(bh))
				goto unlock;
		}
		if (jbd_data_write_lost(bh)) {
			err = -EIO;
			goto unlock;
		}
		if (jh->b_transaction && jh->b_transaction != t)
			journal_data_buffer_unfile(jh);
	}
	if (jh->b_transaction == t) {
		if (jh->b_jlist != BJ_SyncData && jh->b_jlist != BJ_Locked) {
			BUG_ON(jh->b_jlist == BJ_Shadow);
			journal_buffer_file(jh, t, BJ_SyncData);
		}
	} else if (!jh->b_transaction) {
		journal_buffer_file(jh, t, BJ_SyncData);
	}
unlock:
	spin_unlock(&j->j_list_lock);
	jbd_unlock_bh_state(bh);
	if (extra_ref)
		put_bh(bh);
	journal_head_put(jh);
	return err;
}

// What journal_forget does with the buffer once its locks are let go.
enum class forget_end { forget, release, put_head, committed_data };

int journal_forget(journal_handle* h, buffer_head* bh)
{
	jbd_transaction* t = h->h_transaction;
	jbd_journal* j = t->t_journal;
	journal_head* jh = nullptr;
	forget_end end = forget_end::release;
	{
		bh_state_guard state(bh);
		spin_guard list(&j->j_list_lock);
		if (!buffer_jbd(bh)) {
			end = forget_end::forget;
		} else if (jh = bh2jh(bh); jh->b_committed_data) {
			end = forget_end::committed_data;
		} else {
			int was_modified = jh->b_modified;
			jh->b_modified = 0;
			if (jh->b_transaction == t) {
				bh_clear(bh, BH_Dirty);
				jbd_bh_clear(bh, BH_JBDDirty);
				if (was_modified)
					h->h_buffer_credits++;
				if (jh->b_cp_transaction) {
					journal_buffer_file(jh, t, BJ_Forget);
				} else {
					journal_buffer_unfile(jh);
					journal_head_grab(bh);
					end = forget_end::put_head;
				}
			} else if (jh->b_transaction) {
				BUG_ON(jh->b_transaction != j->j_committing_transaction);
				if (jh->b_next_transaction == t) {
					jh->b_next_transaction = nullptr;
					if (was_modified)
						h->h_buffer_credits++;
				}
			}
		}
	}
	switch (end) {
	case forget_end::committed_data:
		printk("<3>EXT3-fs unexpected failure: %s;\n", "!jh->b_committed_data");
		printk("<3>inconsistent data on disk\n");
		__brelse(bh);
		return -EIO;
	case forget_end::put_head:
		// Our own reference keeps the head until here; put drops it and
		// detaches it, the buffer's contents are then stale.
		journal_head_put(jh);
		if (!buffer_jbd(bh)) {
			__bforget(bh);
			return 0;
		}
		break;
	case forget_end::forget:
		__bforget(bh);
		return 0;
	case forget_end::release:
		break;
	}
	__brelse(bh);
	return 0;
}

void journal_release_buffer(journal_handle*, buffer_head*) {}

// ---- Page-cache operations ----

int journal_buffer_dispose(journal_head* jh, jbd_transaction* t)
{
	buffer_head* bh = jh2bh(jh);
	if (jh->b_cp_transaction) {
		if (jh->b_jlist == BJ_Locked)
			put_bh(bh);   // the locked list's reference (see journal_data_buffer_unfile)
		journal_buffer_file(jh, t, BJ_Forget);
		jbd_bh_clear(bh, BH_JBDDirty);
		return 0;
	}
	journal_data_buffer_unfile(jh);
	journal_head_grab(bh);
	return 1;
}

namespace {

// Whether a buffer of a page being truncated may be freed now.
// Every buffer that may go loses its dirty, mapped, requested and new
// state, a buffer the journal never saw too (a data buffer of an ordered
// file is one: its file, not the buffer, is listed): one left dirty keeps
// its page's buffers, and so the page, for ever once the page leaves the
// cache.
void unmap_buffer_state(buffer_head* bh)
{
	bh_clear(bh, BH_Dirty);
	bh_clear(bh, BH_Mapped);
	bh_clear(bh, BH_Req);
	bh_clear(bh, BH_New);
	bh->b_device = nullptr;
}

bool unmap_buffer(jbd_journal* j, buffer_head* bh)
{
	if (!buffer_jbd(bh)) {
		unmap_buffer_state(bh);
		return true;
	}
	bool may_free = true;
	spin_lock(&j->j_state_lock);
	jbd_lock_bh_state(bh);
	spin_lock(&j->j_list_lock);
	journal_head* jh = journal_head_grab(bh);
	if (!jh) {
		may_free = true;
	} else if (!jh->b_transaction) {
		if (!jh->b_cp_transaction || (!buffer_dirty(bh) && !jbd_bh_test(bh, BH_JBDDirty))) {
			may_free = true;
		} else {
			jbd_transaction* to = j->j_running_transaction ? j->j_running_transaction : j->j_committing_transaction;
			if (to) {
				may_free = journal_buffer_dispose(jh, to);
				if (may_free)
					journal_head_put(jh);
			} else {
				jbd_bh_clear(bh, BH_JBDDirty);
				may_free = true;
			}
		}
	} else if (jh->b_transaction == j->j_committing_transaction) {
		if (jh->b_jlist == BJ_Locked) {
			may_free = journal_buffer_dispose(jh, jh->b_transaction);
			if (may_free)
				journal_head_put(jh);
		} else {
			jbd_bh_set(bh, BH_Freed);
			jh->b_next_transaction = nullptr;
			may_free = false;
		}
	} else {
		may_free = journal_buffer_dispose(jh, jh->b_transaction);
		if (may_free)
			journal_head_put(jh);
	}
	spin_unlock(&j->j_list_lock);
	jbd_unlock_bh_state(bh);
	spin_unlock(&j->j_state_lock);
	if (jh)
		journal_head_put(jh);
	if (may_free)
		unmap_buffer_state(bh);
	return may_free;
}

} // namespace

void journal_invalidatepage(jbd_journal* j, page* p, unsigned long offset)
{
	if (!page_has_buffers(p))
		return;
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	unsigned long cur = 0;
	bool all = true;
	do {
		buffer_head* next = bh->b_ring_next;
		if (offset <= cur) {
			lock_buffer(bh);
			all &= unmap_buffer(j, bh);
			unlock_buffer(bh);
		}
		cur += bh->b_size;
		bh = next;
	} while (bh != head);
	if (!offset && all)
		(void)try_to_free_buffers(p);
}

int journal_try_to_free_buffers(jbd_journal* j, page* p, gfp_t gfp)
{
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	do {
		if (journal_head* jh = journal_head_grab(bh)) {
			{
				bh_state_guard s(bh);
				spin_guard g(&j->j_list_lock);
				if (!buffer_locked(bh) && !buffer_dirty(bh) && !jh->b_next_transaction) {
					if (jh->b_transaction && !jh->b_cp_transaction &&
						(jh->b_jlist == BJ_SyncData || jh->b_jlist == BJ_Locked))
						journal_data_buffer_unfile(jh);
					else if (!jh->b_transaction && jh->b_cp_transaction && jh->b_jlist == BJ_None)
						(void)journal_checkpoint_remove(jh);
				}
			}
			// The last reference detaches a head that no list holds.
			journal_head_put(jh);
		}
		bh = bh->b_ring_next;
	} while (bh != head);
	bh = head;
	do {
		if (buffer_jbd(bh))
			return 0;
		bh = bh->b_ring_next;
	} while (bh != head);
	int ret = try_to_free_buffers(p);
	if (!ret && (gfp & GFP_MAY_WAIT) && (gfp & GFP_MAY_FS)) {
		u32 tid = 0;
		bool wait = false;
		{
			spin_guard g(&j->j_state_lock);
			if (j->j_committing_transaction) {
				tid = j->j_committing_transaction->t_tid;
				wait = true;
			}
		}
		if (wait)
			(void)log_wait_commit(j, tid);
		ret = try_to_free_buffers(p);
	}
	return ret;
}

// ---- Ordered data by file ----

void jbd_inode_link(jbd_transaction* t, jbd_inode* ji)
{
	ji->i_transaction = t;
	if (jbd_inode* first = t->t_inode_list) {
		ji->i_tnext = first;
		ji->i_tprev = first->i_tprev;
		first->i_tprev->i_tnext = ji;
		first->i_tprev = ji;
	} else {
		ji->i_tnext = ji->i_tprev = ji;
		t->t_inode_list = ji;
	}
}

void jbd_inode_unlink(jbd_inode* ji)
{
	jbd_transaction* t = ji->i_transaction;
	if (ji->i_tnext == ji) {
		t->t_inode_list = nullptr;
	} else {
		ji->i_tprev->i_tnext = ji->i_tnext;
		ji->i_tnext->i_tprev = ji->i_tprev;
		if (t->t_inode_list == ji)
			t->t_inode_list = ji->i_tnext;
	}
	ji->i_tnext = ji->i_tprev = nullptr;
	ji->i_transaction = nullptr;
}

void journal_inode_init(jbd_inode* ji, inode* ino)
{
	*ji = {};
	ji->i_vfs_inode = ino;
}

int journal_inode_add_range(journal_handle* h, jbd_inode* ji, loff_t start, loff_t end)
{
	if (handle_aborted(h) || start >= end)
		return 0;
	jbd_transaction* t = h->h_transaction;
	// Listed in this transaction with the range covered: nothing changes
	// (only this transaction's commit takes it off, and that waits for
	// the handle).
	if ((ji->i_transaction == t || ji->i_next_transaction == t) && start >= ji->i_dirty_start &&
		end <= ji->i_dirty_end)
		return 0;
	jbd_journal* j = t->t_journal;
	spin_guard g(&j->j_list_lock);
	if (!ji->i_transaction && !ji->i_next_transaction) {
		ji->i_dirty_start = start;
		ji->i_dirty_end = end;
		jbd_inode_link(t, ji);
		return 0;
	}
	// One range serves both transactions while the older commits: the
	// newer inherits the whole of it, which writes no less than it needs.
	if (start < ji->i_dirty_start)
		ji->i_dirty_start = start;
	if (end > ji->i_dirty_end)
		ji->i_dirty_end = end;
	if (ji->i_transaction != t && !ji->i_next_transaction)
		ji->i_next_transaction = t;
	return 0;
}

void journal_inode_release(jbd_journal* j, jbd_inode* ji)
{
	if (!jbd_read_once(ji->i_transaction) && !jbd_read_once(ji->i_next_transaction))
		return;
	for (;;) {
		{
			spin_guard g(&j->j_list_lock);
			if (!(ji->i_flags & JI_COMMIT_RUNNING)) {
				if (ji->i_transaction)
					jbd_inode_unlink(ji);
				ji->i_next_transaction = nullptr;
				ji->i_dirty_start = ji->i_dirty_end = 0;
				return;
			}
		}
		wait_event(&j->j_wait_done_commit, [ji] { return !(jbd_read_once(ji->i_flags) & JI_COMMIT_RUNNING); });
	}
}

int journal_inode_truncate_wait(jbd_journal* j, jbd_inode* ji, loff_t from)
{
	if (!jbd_read_once(ji->i_transaction))
		return 0;
	u32 tid;
	{
		spin_guard g(&j->j_list_lock);
		jbd_transaction* t = ji->i_transaction;
		// Only a committing transaction is waited for: one still locked
		// waits for handles, and the caller may hold a page lock a
		// handle's owner waits for.  (A page dropped before its
		// transaction commits is dropped as a listed buffer was: the
		// orphan entry of the truncation covers the blocks.)
		if (!t || t->t_state < T_FLUSH || ji->i_dirty_end <= from)
			return 0;
		tid = t->t_tid;
	}
	return log_wait_commit(j, tid);
}
