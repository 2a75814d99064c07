// Checkpointing: committed transactions keep their log space until every
// buffer they logged is written home; this writes them, retires finished
// transactions and moves the log tail so the space can be used again.
#include <zuvex/errno.h>
#include <zuvex/jbd.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/highmem.h>
#include <zuvex/mmzone.h>
#include "jbd_internal.h"

namespace {

// Unlinks jh from the circular list that *list heads. jh's own links keep their old values;
// cp_list_add sets both anew.
void cp_list_del(journal_head** list, journal_head* jh)
{
	if (*list == jh) {
		*list = jh->b_cpnext;
		// A lone entry points to itself, so stepping on from it still gives jh: the list is now
		// empty.
		if (*list == jh)
			*list = nullptr;
	}
	jh->b_cpprev->b_cpnext = jh->b_cpnext;
	jh->b_cpnext->b_cpprev = jh->b_cpprev;
}

// Puts jh between the tail and the first entry and makes it the new first.
void cp_list_add(journal_head** list, journal_head* jh)
{
	if (!*list) {
		jh->b_cpnext = jh->b_cpprev = jh;
	} else {
		journal_head* first = *list;
		jh->b_cpnext = first;
		jh->b_cpprev = first->b_cpprev;
		first->b_cpprev->b_cpnext = jh;
		first->b_cpprev = jh;
	}
	*list = jh;
}

bool on_list(journal_head* list, journal_head* jh)
{
	if (!list)
		return false;
	journal_head* p = list;
	do {
		if (p == jh)
			return true;
		p = p->b_cpnext;
	} while (p != list);
	return false;
}

} // namespace

// Puts jh on t's list of buffers still to be written home. A head belongs to one checkpoint
// transaction at a time, so it must have left the former one.
void journal_checkpoint_insert(journal_head* jh, jbd_transaction* t)
{
	buffer_head* bh = jh2bh(jh);
	// A buffer that is dirty in neither sense has nothing left to write and would hold log space
	// for no reason.
	BUG_ON(!buffer_dirty(bh) && !jbd_bh_test(bh, BH_JBDDirty));
	BUG_ON(jh->b_cp_transaction);
	jh->b_cp_transaction = t;
	cp_list_add(&t->t_checkpoint_list, jh);
}

// Takes jh off its checkpoint transaction, and drops that transaction when this was the last
// buffer of a finished one. After a return of 1 the transaction is freed and the caller must not
// touch it or its lists.
int journal_checkpoint_remove(journal_head* jh)
{
	jbd_transaction* t = jh->b_cp_transaction;
	if (!t)
		return 0;
	// Both lists use the same links and jh does not record which one it is on. The right one must
	// be found, since its head pointer has to move when jh is first.
	if (on_list(t->t_checkpoint_io_list, jh))
		cp_list_del(&t->t_checkpoint_io_list, jh);
	else
		cp_list_del(&t->t_checkpoint_list, jh);
	jh->b_cp_transaction = nullptr;
	if (t->t_checkpoint_list || t->t_checkpoint_io_list || t->t_state != T_FINISHED)
		return 0;
	jbd_journal* j = t->t_journal;
	journal_transaction_drop(j, t);
	// The log space this transaction held can now be reclaimed. Only j is used here, as t is gone.
	wake_up_all(&j->j_wait_logspace);
	return 1;
}

// Unlinks a finished transaction from the journal's circular checkpoint list and frees it. The
// checks insist that no buffer list, update or journal pointer still refers to it.
void journal_transaction_drop(jbd_journal* j, jbd_transaction* t)
{
	// Null links mean it was not on the checkpoint list.
	if (t->t_cpnext) {
		t->t_cpnext->t_cpprev = t->t_cpprev;
		t->t_cpprev->t_cpnext = t->t_cpnext;
		if (j->j_checkpoint_transactions == t)
			j->j_checkpoint_transactions = t->t_cpnext == t ? nullptr : t->t_cpnext;
	}
	BUG_ON(t->t_state != T_FINISHED);
	BUG_ON(t->t_buffers || t->t_sync_datalist || t->t_forget || t->t_iobuf_list || t->t_shadow_list ||
		t->t_log_list || t->t_checkpoint_list || t->t_checkpoint_io_list || t->t_reserved_list ||
		t->t_locked_list);
	BUG_ON(t->t_updates || j->j_running_transaction == t || j->j_committing_transaction == t);
	jbd_transaction_free(t);
}

// One pass over a list, dropping heads whose buffers are already written; it starts no I/O.
// Returns the number dropped, and sets *released when the transaction that owns the list was freed
// with the last of them.
int journal_checkpoint_clean_list(journal_head* jh, int* released)
{
	*released = 0;
	if (!jh)
		return 0;
	int n = 0;
	journal_head* last = jh->b_cpprev;
	journal_head* next = jh;
	do {
		jh = next;
		// Read before jh may be removed and its links lost.
		next = jh->b_cpnext;
		buffer_head* bh = jh2bh(jh);
		// Most heads a pass meets are still to be written: one still
		// under I/O or dirty is passed over without its lock (taking it
		// would find the same), the rest are judged under it.
		if (buffer_locked(bh) || buffer_dirty(bh)) {
			if (need_resched())
				break;
			continue;
		}
		// A busy state lock is not waited for; the head stays for a later pass.
		if (!jbd_trylock_bh_state(bh))
			continue;
		// A buffer with a write error stays listed, so that journal_checkpoint_run finds it and
		// reports -EIO.
		if (jh->b_jlist == BJ_None && !buffer_locked(bh) && !buffer_dirty(bh) && !bh_test(bh, BH_Write_EIO)) {
			int dropped = journal_checkpoint_remove(jh);
			jbd_unlock_bh_state(bh);
			journal_head_remove(bh);   // drops the head's buffer reference
			n++;
			if (dropped) {
				*released = 1;
				return n;
			}
		} else {
			jbd_unlock_bh_state(bh);
		}
		if (need_resched())
			break;
	} while (jh != last);
	return n;
}

int journal_checkpoint_clean(jbd_journal* j)
{
	jbd_transaction* t = j->j_checkpoint_transactions;
	if (!t)
		return 0;
	jbd_transaction* last = t->t_cpprev;
	jbd_transaction* next = t;
	int n = 0;
	do {
		t = next;
		next = t->t_cpnext;
		// Taken before the cleaning, which may free t.
		bool was_last = t == last;
		int released;
		n += journal_checkpoint_clean_list(t->t_checkpoint_list, &released);
		// The I/O list lies inside t, so it is looked at only if t survived the first pass.
		if (!released)
			n += journal_checkpoint_clean_list(t->t_checkpoint_io_list, &released);
		if (need_resched() || was_last)
			break;
		if (!j->j_checkpoint_transactions)
			break;
	} while (true);
	return n;
}

void journal_checkpoint_flush_batch(jbd_journal*, buffer_head** batch, int* count)
{
	ll_rw_block(SWRITE, *count, batch);
	for (int i = 0; i < *count; i++) {
		// The mark is cleared while the batch's reference, taken in journal_checkpoint_run, still
		// holds the buffer.
		jbd_bh_clear(batch[i], BH_JWrite);
		__brelse(batch[i]);
	}
	*count = 0;
}

// Moves the log tail up to the oldest transaction that still needs its log blocks: the first one
// in checkpoint, else the committing one, else the current head. Returns 0 when the tail moved, 1
// when there was nothing to free or the journal is aborted.
int journal_tail_cleanup(jbd_journal* j)
{
	if (j->j_flags & JBD_ABORT)
		return 1;
	u32 first_tid, blocknr;
	{
		spin_guard g(&j->j_state_lock);
		spin_guard l(&j->j_list_lock);
		if (jbd_transaction* t = j->j_checkpoint_transactions) {
			first_tid = t->t_tid;
			blocknr = t->t_log_start;
		} else if ((t = j->j_committing_transaction)) {
			first_tid = t->t_tid;
			blocknr = t->t_log_start;
		} else if ((t = j->j_running_transaction)) {
			first_tid = t->t_tid;
			blocknr = j->j_head;
		} else {
			first_tid = j->j_transaction_sequence;
			blocknr = j->j_head;
		}
		BUG_ON(blocknr == 0);
		if (j->j_tail_sequence == first_tid)
			return 1;
		// The log is a ring from j_first up to j_last. With first 1, last 1001, tail 900 and a new
		// tail of 100, the unsigned difference wraps and adding 1000 gives 200 freed blocks.
		u32 freed = blocknr - j->j_tail;
		if (blocknr < j->j_tail)
			freed += j->j_last - j->j_first;
		j->j_free += freed;
		j->j_tail_sequence = first_tid;
		j->j_tail = blocknr;
	}
	// Written after the block above ends, so that neither spinlock is held across the superblock
	// write.
	if (!(j->j_flags & JBD_ABORT))
		journal_superblock_write(j, 1);
	return 0;
}

namespace {

// Sleeps until bh is unlocked, with the list lock (held) dropped meanwhile.
void wait_unlocked(jbd_journal* j, buffer_head* bh) __must_hold(&j->j_list_lock)
{
	// The reference keeps bh alive while the lock is dropped. The lists may change meanwhile, so
	// callers start their scan again.
	get_bh(bh);
	spin_unlock(&j->j_list_lock);
	wait_on_buffer(bh);
	__brelse(bh);
	spin_lock(&j->j_list_lock);
}

// A buffer written home leaves its checkpoint list and its journal head;
// 1 when that dropped its transaction.
int release_checkpointed(journal_head* jh)
{
	buffer_head* bh = jh2bh(jh);
	// Held across the removal because bh is still needed to unlock its state and detach its head.
	get_bh(bh);
	jbd_lock_bh_state(bh);
	int dropped = journal_checkpoint_remove(jh);
	jbd_unlock_bh_state(bh);
	journal_head_remove(bh);
	__brelse(bh);
	return dropped;
}

// Waits for the I/O list of t while it stays first; the list lock is held
// on entry and exit.  Returns 0 or -EIO.
int wait_checkpoint_io(jbd_journal* j, jbd_transaction* t, u32 tid) __must_hold(&j->j_list_lock)
{
	int ret = 0;
restart:
	// The order of the tests matters: t may have been freed while the lock was dropped, so it is
	// read only once it is known to be first. The tid tells it from a new transaction at the same
	// address.
	while (j->j_checkpoint_transactions == t && t->t_tid == tid && t->t_checkpoint_io_list) {
		journal_head* jh = t->t_checkpoint_io_list;
		buffer_head* bh = jh2bh(jh);
		if (buffer_locked(bh)) {
			wait_unlocked(j, bh);
			goto restart;
		}
		if (bh_test(bh, BH_Write_EIO))
			ret = -EIO;
		// t is freed, so its list must not be read again.
		if (release_checkpointed(jh))
			break;
	}
	return ret;
}

} // namespace

// Writes home the buffers of the oldest checkpoint transaction, waits for them, then moves the
// tail. Each buffer goes from t_checkpoint_list to t_checkpoint_io_list as it is batched, and
// leaves that list once written. Returns 0 or a negative error.
int journal_checkpoint_run(jbd_journal* j)
{
	int result = journal_tail_cleanup(j);
	// 0 means the tail could already move, which frees space without any writing.
	if (result <= 0)
		return result;
	result = 0;
	buffer_head* batch[JBD_CHECKPOINT_BATCH];
	int count = 0;
	spin_lock(&j->j_list_lock);
	jbd_transaction* t = j->j_checkpoint_transactions;
	if (t) {
		u32 tid = t->t_tid;
	restart:
		while (j->j_checkpoint_transactions == t && t->t_tid == tid && t->t_checkpoint_list) {
			journal_head* jh = t->t_checkpoint_list;
			buffer_head* bh = jh2bh(jh);
			if (buffer_locked(bh)) {
				wait_unlocked(j, bh);
				goto restart;
			}
			if (jh->b_transaction) {
				// Logged again by a later transaction: that commit
				// must finish before this copy can be given up.
				u32 later = jh->b_transaction->t_tid;
				spin_unlock(&j->j_list_lock);
				(void)log_commit_request_locked(j, later);
				(void)log_wait_commit(j, later);
				spin_lock(&j->j_list_lock);
				goto restart;
			}
			// Already written by someone else: it only has to leave the list.
			if (!buffer_dirty(bh)) {
				if (bh_test(bh, BH_Write_EIO))
					result = -EIO;
				(void)release_checkpointed(jh);
				continue;
			}
			// The batch's own reference, dropped by journal_checkpoint_flush_batch.
			get_bh(bh);
			BUG_ON(jbd_bh_test(bh, BH_JWrite));
			jbd_bh_set(bh, BH_JWrite);
			batch[count++] = bh;
			cp_list_del(&t->t_checkpoint_list, jh);
			cp_list_add(&t->t_checkpoint_io_list, jh);
			// The lock is dropped to submit, when the batch is full or another task wants the
			// processor; the scan then starts again.
			if (count == int(JBD_CHECKPOINT_BATCH) || need_resched()) {
				spin_unlock(&j->j_list_lock);
				journal_checkpoint_flush_batch(j, batch, &count);
				spin_lock(&j->j_list_lock);
				goto restart;
			}
		}
		// The rest of the batch must be submitted before the wait below, which would otherwise
		// take the buffers for written.
		if (count) {
			spin_unlock(&j->j_list_lock);
			journal_checkpoint_flush_batch(j, batch, &count);
			spin_lock(&j->j_list_lock);
			goto restart;
		}
		int r = wait_checkpoint_io(j, t, tid);
		if (r)
			result = r;
	}
	spin_unlock(&j->j_list_lock);
	// After a failed write home the log may hold the only good copy, so the tail is not moved.
	if (result < 0)
		journal_abort(j, result);
	else
		result = journal_tail_cleanup(j);
	return result < 0 ? result : 0;
}

// Gives up every checkpoint buffer without writing it: the dirty bit is cleared first.
void journal_checkpoint_drop_all(jbd_journal* j)
{
	spin_guard l(&j->j_list_lock);
	while (jbd_transaction* t = j->j_checkpoint_transactions) {
		journal_head** lists[] = { &t->t_checkpoint_list, &t->t_checkpoint_io_list };
		for (journal_head** list : lists) {
			while (journal_head* jh = *list) {
				buffer_head* bh = jh2bh(jh);
				bh_clear(bh, BH_Dirty);
				get_bh(bh);
				int dropped = journal_checkpoint_remove(jh);
				journal_head_remove(bh);
				__brelse(bh);
				// The transaction was freed together with its lists, so both inner loops are left
				// at once.
				if (dropped)
					goto next;
			}
		}
	next:;
	}
}

// Waits until the log can take a full transaction. The state lock is held on entry and exit, but
// dropped in between, so callers must check again what they read before.
void __log_wait_for_space(jbd_journal* j) __must_hold(&j->j_state_lock)
{
	// A full transaction plus what the committing one may still write: 1000 and 200 outstanding
	// credits need 1200 blocks.
	auto needed = [j] {
		int n = j->j_max_transaction_buffers;
		if (j->j_committing_transaction)
			n += j->j_committing_transaction->t_outstanding_credits;
		return n;
	};
	while (journal_log_space_left(j) < needed() && !(j->j_flags & JBD_ABORT)) {
		spin_unlock(&j->j_state_lock);
		mutex_lock(&j->j_checkpoint_mutex);
		spin_lock(&j->j_state_lock);
		spin_lock(&j->j_list_lock);
		// Measured again, since another task may have made space while this one waited for the
		// mutex.
		int n = needed();
		int left = journal_log_space_left(j);
		if (left < n) {
			jbd_transaction* cp = j->j_checkpoint_transactions;
			jbd_transaction* committing = j->j_committing_transaction;
			// Copied under the locks, because the committing transaction may be gone once they are
			// dropped.
			u32 tid = committing ? committing->t_tid : 0;
			spin_unlock(&j->j_list_lock);
			spin_unlock(&j->j_state_lock);
			if (cp) {
				(void)journal_checkpoint_run(j);
			} else if (journal_tail_cleanup(j) == 0) {
				// The tail moved: the space is there.
			} else if (committing) {
				(void)log_wait_commit(j, tid);
			} else {
				// Nothing to checkpoint, no tail to move and no commit to wait for: waiting longer
				// could not help.
				printk("<3>%s: needed %d blocks and only had %d space available\n", "__log_wait_for_space", n,
					left);
				printk("<3>%s: no way to get more journal space\n", "__log_wait_for_space");
				WARN_ON(1);
				journal_abort(j, 0);
			}
		} else {
			spin_unlock(&j->j_list_lock);
			spin_unlock(&j->j_state_lock);
		}
		mutex_unlock(&j->j_checkpoint_mutex);
		spin_lock(&j->j_state_lock);
	}
}
