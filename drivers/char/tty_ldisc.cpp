// Line-discipline registry: the table of disciplines, the per-terminal
// instance with its short-term references, and switching a terminal from
// one discipline to another with nobody inside the old one.
#include <zuvex/bitops.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/module.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/tty.h>

// Keeps two kinds of count under one lock: a discipline's own count says how many terminals or
// callers hold it, and a terminal's ldisc.refcount says how many callers are inside it right now.
// TTY_LDISC gates the second: while it is clear no new reference is given, so a switch or final
// close clears it, waits for the count to reach zero and then replaces the discipline.
// ldisc_enable opens the gate again and wakes the waiters on tty_ldisc_wait. TTY_LDISC_CHANGING
// marks a switch in progress.
spinlock_t tty_ldisc_lock;

namespace {

waitqueue_head tty_ldisc_wait = { {}, {&tty_ldisc_wait.task_list, &tty_ldisc_wait.task_list} };
ldisc_ops* tty_ldiscs[NR_LDISCS];

// A discipline of a module on its way out cannot be taken (-EAGAIN); one
// taken keeps its module until it is given back.
int ldisc_try_acquire(int disc, tty_ldisc* ld)
{
	unsigned long flags = spin_lock_irqsave(&tty_ldisc_lock);
	ldisc_ops* ops = tty_ldiscs[disc];
	int ret = -EINVAL;
	if (ops && !module_try_get(static_cast<module*>(ops->owner))) {
		ret = -EAGAIN;
	} else if (ops) {
		ops->refcount++;
		ld->ops = ops;
		ld->refcount = 0;
		ret = 0;
	}
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
	return ret;
}

bool ldisc_try_ref(tty* tp)
{
	unsigned long flags = spin_lock_irqsave(&tty_ldisc_lock);
	// Flag and count are handled under the same lock, so once a switch has cleared the flag and
	// seen a zero count under it, nobody can slip in.
	bool ok = test_bit(TTY_LDISC, &tp->flags);
	if (ok)
		tp->ldisc.refcount++;
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
	return ok;
}

void ldisc_enable(tty* tp)
{
	set_bit(TTY_LDISC, &tp->flags);
	// Both bits change before the wake-up, since the woken tasks test them again.
	clear_bit(TTY_LDISC_CHANGING, &tp->flags);
	wake_up_all(&tty_ldisc_wait);
}

void ldisc_wait_idle(tty* tp)
{
	for (;;) {
		unsigned long flags = spin_lock_irqsave(&tty_ldisc_lock);
		int c = tp->ldisc.refcount;
		spin_unlock_irqrestore(&tty_ldisc_lock, flags);
		if (!c)
			return;
		wait_event(&tty_ldisc_wait, [&] { return unguarded_read(tp->ldisc.refcount) == 0; });
	}
}

void ldisc_install(tty* tp, const tty_ldisc& ld)
{
	tp->ldisc = ld;
	// The count starts from zero for the new discipline, so this may run only with TTY_LDISC clear
	// and the old references gone.
	unguarded_init(tp->ldisc.refcount, 0);   // the terminal's discipline is switched off
	// Takes termios_mutex, so the caller must not hold it.
	tty_termios_record_ldisc(tp, ld.ops->num);
}

} // namespace

int tty_register_ldisc(int disc, ldisc_ops* ops)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	unsigned long flags = spin_lock_irqsave(&tty_ldisc_lock);
	tty_ldiscs[disc] = ops;
	ops->num = disc;
	ops->refcount = 0;
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
	return 0;
}
EXPORT_SYMBOL_GPL(tty_register_ldisc);

int tty_unregister_ldisc(int disc)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	unsigned long flags = spin_lock_irqsave(&tty_ldisc_lock);
	int ret = 0;
	// A discipline still held anywhere cannot be removed; the caller gets -EBUSY. Removing an
	// empty slot succeeds.
	if (tty_ldiscs[disc] && tty_ldiscs[disc]->refcount)
		ret = -EBUSY;
	else
		tty_ldiscs[disc] = nullptr;
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
	return ret;
}
EXPORT_SYMBOL_GPL(tty_unregister_ldisc);

int tty_ldisc_acquire(int disc, tty_ldisc* out)
{
	if (disc < N_TTY || disc >= NR_LDISCS)
		return -EINVAL;
	int ret = ldisc_try_acquire(disc, out);
	// An empty slot may just mean that the module is not loaded, so the lookup is tried once more
	// after asking for it.
	if (ret) {
		(void)request_module("tty-ldisc-%d", disc);
		ret = ldisc_try_acquire(disc, out);
	}
	return ret;
}

void tty_ldisc_release_num(ldisc_ops* ops)
{
	unsigned long flags = spin_lock_irqsave(&tty_ldisc_lock);
	ops->refcount--;
	spin_unlock_irqrestore(&tty_ldisc_lock, flags);
	// The module reference goes last, because ops may live in that module.
	module_put(static_cast<module*>(ops->owner));
}

tty_ldisc* tty_ldisc_ref(tty* tp)
{
	return ldisc_try_ref(tp) ? &tp->ldisc : nullptr;
}

tty_ldisc* tty_ldisc_ref_wait(tty* tp)
{
	wait_event(&tty_ldisc_wait, [&] { return ldisc_try_ref(tp); });
	if (unguarded_read(tp->ldisc.refcount) == 0)
		printk(KERN_WARNING "tty_ldisc_ref_wait: no references after taking one\n");
	return &tp->ldisc;
}

void tty_ldisc_deref(tty_ldisc* ld)
{
	spin_irqsave_guard guard(&tty_ldisc_lock);
	if (ld->refcount == 0) {
		printk(KERN_ERR "tty_ldisc_deref: no references.\n");
	} else if (--ld->refcount == 0) {
		// The lock is dropped before waking, as the waiters check the count that just reached
		// zero.
		guard.unlock();
		wake_up_all(&tty_ldisc_wait);
	}
}

void tty_ldisc_attach_default(tty* tp)
{
	tty_ldisc ld;
	if (tty_ldisc_acquire(N_TTY, &ld) < 0)
		panic("n_tty: init_tty");
	tp->ldisc = ld;
}

void tty_ldisc_allow(tty* tp) { ldisc_enable(tp); }

int tty_ldisc_open_pair(tty* tp, tty* o)
{
	if (tp->ldisc.ops->open) {
		int ret = tp->ldisc.ops->open(tp);
		if (ret)
			return ret;
	}
	if (o && o->ldisc.ops->open) {
		int ret = o->ldisc.ops->open(o);
		if (ret) {
			// The pair opens together or not at all: if the second end fails, the first is closed
			// again. Neither end has been enabled by then.
			if (tp->ldisc.ops->close)
				tp->ldisc.ops->close(tp);
			return ret;
		}
		ldisc_enable(o);
	} else if (o) {
		ldisc_enable(o);
	}
	ldisc_enable(tp);
	return 0;
}

static void ldisc_reset_to_ntty(tty* tp)
{
	if (tp->ldisc.ops->close)
		tp->ldisc.ops->close(tp);
	tty_ldisc_release_num(tp->ldisc.ops);
	tty_ldisc ld;
	if (tty_ldisc_acquire(N_TTY, &ld) < 0) {
		printk(KERN_WARNING "tty_ldisc_close_final: cannot get N_TTY\n");
		return;
	}
	ldisc_install(tp, ld);
}

void tty_ldisc_close_final(tty* tp, tty* o)
{
	// The order matters: first no new references, then no more buffer work, then wait for the
	// users still inside. Only after that may the discipline be closed and replaced.
	clear_bit(TTY_LDISC, &tp->flags);
	cancel_delayed_work_sync(&tp->buf.work);
	flush_scheduled_work();
	ldisc_wait_idle(tp);
	ldisc_reset_to_ntty(tp);
	if (o) {
		clear_bit(TTY_LDISC, &o->flags);
		cancel_delayed_work_sync(&o->buf.work);
		ldisc_wait_idle(o);
		ldisc_reset_to_ntty(o);
	}
}

int tty_ldisc_switch(tty* tp, int disc)
{
// Every retry comes back here without new_ld, which was given back before sleeping, and so
// acquires it afresh.
restart:
	tty_ldisc new_ld;
	int ret = tty_ldisc_acquire(disc, &new_ld);
	if (ret)
		return ret;
	tty_wait_until_sent(tp, 0);
	// Checked again on each pass, because another task may have made the same switch while this
	// one slept.
	if (tp->ldisc.ops->num == disc) {
		tty_ldisc_release_num(new_ld.ops);
		return 0;
	}
	tp->receive_room = 0;
	tty_ldisc o_ldisc = tp->ldisc;
	tty* o_tty = tp->link;
	// Both ends of a pair are closed to new users, since the old discipline may be reached through
	// either.
	clear_bit(TTY_LDISC, &tp->flags);
	if (o_tty)
		clear_bit(TTY_LDISC, &o_tty->flags);

	{
		spin_irqsave_guard guard(&tty_ldisc_lock);
		if (tp->ldisc.refcount || (o_tty && o_tty->ldisc.refcount)) {
			tty* busy = tp->ldisc.refcount ? tp : o_tty;
			guard.unlock();
			tty_ldisc_release_num(new_ld.ops);
			// Waits for one busy end at a time; the restart then checks both. If a signal arrives,
			// both ends are enabled again and the old discipline stays in use.
			if (wait_event_interruptible(&tty_ldisc_wait, [&] { return unguarded_read(busy->ldisc.refcount) == 0; }) < 0) {
				ldisc_enable(tp);
				if (o_tty)
					ldisc_enable(o_tty);
				tp->receive_room = 1;   // recomputed by the discipline on its next event
				if (tp->ldisc.ops->set_termios)
					tp->ldisc.ops->set_termios(tp, nullptr);
				return -ERESTARTSYS;
			}
			goto restart;
		}
		// Another switch is under way. Taking and dropping a reference sleeps until that one has
		// enabled the terminal again.
		if (test_bit(TTY_LDISC_CHANGING, &tp->flags)) {
			guard.unlock();
			tty_ldisc_release_num(new_ld.ops);
			tty_ldisc_deref(tty_ldisc_ref_wait(tp));
			goto restart;
		}
		set_bit(TTY_LDISC_CHANGING, &tp->flags);
		if (o_tty)
			set_bit(TTY_LDISC_CHANGING, &o_tty->flags);
	}

	// Read before the cancel, which would wipe out the answer; pending input work is rescheduled
	// at the end.
	bool work_was_pending = work_pending(&tp->buf.work.w);
	cancel_delayed_work_sync(&tp->buf.work);
	flush_scheduled_work();

	if (o_ldisc.ops->close)
		o_ldisc.ops->close(tp);
	ldisc_install(tp, new_ld);
	ret = tp->ldisc.ops->open ? tp->ldisc.ops->open(tp) : 0;
	// The new discipline refused to open. The old one is tried first, then N_TTY, and if that
	// fails too the kernel panics, since the terminal would have no discipline. The caller still
	// gets the original error.
	if (ret < 0) {
		tty_ldisc_release_num(new_ld.ops);
		tty_ldisc back;
		if (tty_ldisc_acquire(o_ldisc.ops->num, &back) == 0) {
			ldisc_install(tp, back);
			if (!tp->ldisc.ops->open || tp->ldisc.ops->open(tp) == 0)
				goto reopened;
			tty_ldisc_release_num(back.ops);
		}
		if (tty_ldisc_acquire(N_TTY, &back) < 0)
			panic("n_tty: get");
		ldisc_install(tp, back);
		if (int r = tp->ldisc.ops->open(tp); r < 0)
			panic("Couldn't open N_TTY ldisc for %s --- error %d.", tp->name, r);
	}
reopened:
	if (tp->ldisc.ops->num != o_ldisc.ops->num && tp->ops->set_ldisc)
		tp->ops->set_ldisc(tp);
	// Drops the reference held since before the switch. If the old discipline was put back, "back"
	// holds one of its own.
	tty_ldisc_release_num(o_ldisc.ops);
	ldisc_enable(tp);
	if (o_tty)
		ldisc_enable(o_tty);
	if (work_was_pending)
		schedule_delayed_work(&tp->buf.work, 1);
	return ret;
}

void tty_ldisc_register_default()
{
	(void)tty_register_ldisc(N_TTY, &n_tty_ops);
}

int tty_ldiscs_text(char* buf, int size)
{
	int len = 0;
	for (int i = 0; i < NR_LDISCS; i++) {
		tty_ldisc ld;
		if (tty_ldisc_acquire(i, &ld) < 0)
			continue;
		// A name of up to ten characters, a space, two digits and a newline make 14 bytes, within
		// the 16 per slot that the /proc buffer allows.
		len += snprintf(buf + len, size - len, "%-10s %2d\n", ld.ops->name ? ld.ops->name : "???", i);
		tty_ldisc_release_num(ld.ops);
		if (len >= size)
			return size;
	}
	return len;
}

// /proc/tty/ldiscs: one line per discipline that can be acquired.
static int ldiscs_read_proc(char* page, char** start, long off, int count, int* eof, void*)
{
	static char text[NR_LDISCS * 16];
	int len = tty_ldiscs_text(text, sizeof(text));
	if (off >= len) {
		*eof = 1;
		return 0;
	}
	// With 40 bytes of text, an offset of 30 and a count of 100, the 10 remaining bytes are copied
	// and the end is flagged.
	int n = len - off < count ? len - off : count;
	memcpy(page, text + off, n);
	*start = page;
	if (off + n >= len)
		*eof = 1;
	return n;
}

static int __init tty_ldiscs_proc_init()
{
	if (proc_dir_entry* de = create_proc_entry("tty/ldiscs", 0, nullptr))
		de->read_callback = ldiscs_read_proc;
	return 0;
}
device_initcall(tty_ldiscs_proc_init);
