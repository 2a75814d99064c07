// The TTY core: terminal drivers and their lines, the terminal record of
// an open line, open and release (with /dev/tty and /dev/console), the
// file operations on an open terminal, hang-up and job control.
#include <zuvex/bitops.h>
#include <zuvex/capability.h>
#include <zuvex/console.h>
#include <zuvex/device.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/tty.h>
#include <zuvex/vt.h>
#include <zuvex/uaccess.h>

// Opening a line finds its driver and either reuses the tty record in use or builds one with
// tty_init_dev; tty_release_dev takes it down at the last close. `count` tracks opens and decides
// when a line closes, while `refcount` decides when the memory goes. tty_mutex covers the driver
// list and the open counts, ctrl_lock the session, process group and stop state. Reads, writes and
// unclaimed ioctls go to the line discipline under a reference held for the call. Hang-up swaps
// the operations of open files for stubs.
class_* tty_class;
mutex tty_mutex = { { 1 }, {}, { &tty_mutex.wait_list, &tty_mutex.wait_list } };

namespace {

list_head tty_drivers = {&tty_drivers, &tty_drivers};
// Guards `redirect`, the open file that receives writes made to the console device. A non-null
// `redirect` owns a reference to its file.
spinlock_t redirect_lock;
file* redirect;

// True means that the record is unusable and the caller must give up. ino may be null; the message
// then shows device 0:0.
bool tty_paranoia_check(tty* tp, inode* ino, const char* routine)
{
	u32 dev = ino ? ino->i_rdev : 0;
	if (!tp) {
		printk(KERN_WARNING "null TTY for (%d:%d) in %s\n", MAJOR(dev), MINOR(dev), routine);
		return true;
	}
	if (tp->magic != TTY_MAGIC) {
		printk(KERN_WARNING "bad magic number for tty struct (%d:%d) in %s\n", MAJOR(dev),
			MINOR(dev), routine);
		return true;
	}
	return false;
}

inode* file_inode(file* f) { return f->f_path.dentry ? f->f_path.dentry->d_inode : nullptr; }

bool is_pty_master(tty* tp)
{
	return tp->driver->type == TTY_DRIVER_TYPE_PTY && tp->driver->subtype == PTY_TYPE_MASTER;
}

void check_tty_count(tty* tp, const char* routine)
{
	int count = 0;
	{
		preempt_guard g;
		list_for_each(p, &tp->tty_files)
			count++;
	}
	// An open pty master raises its slave's count without adding a file to the slave's list. A
	// slave with two files and an open master therefore has a count of 3.
	if (tp->driver->type == TTY_DRIVER_TYPE_PTY && tp->driver->subtype == PTY_TYPE_SLAVE &&
	    tp->link && unguarded_read(tp->link->count))
		count++;
	// A report only: the count is read without the table mutex.
	int opens = unguarded_read(tp->count);
	if (opens != count)
		printk(KERN_WARNING "Warning: dev (%s) tty->count(%d) != #fd's(%d) in %s\n", tp->name,
			opens, count, routine);
}


void file_list_remove_tty(file* f) { file_list_del(f); }

void tty_line_name(tty_driver* d, int index, char* p)
{
	sprintf(p, "%s%d", d->name, index + d->name_base);
}

void tty_driver_final_free(tty_driver* d)
{
	// A driver that did not get through registration has no nodes, /proc entry or character device
	// to take back.
	if (d->flags & TTY_DRIVER_INSTALLED) {
		for (int i = 0; d->termios_table && i < d->num; i++) {
			kfree(d->termios_table[i]);
			d->termios_table[i] = nullptr;
			if (!(d->flags & TTY_DRIVER_DYNAMIC_DEV))
				tty_unregister_device(d, i);
		}
		proc_tty_remove_driver_entry(d);
		// ttys and termios_table are two halves of one allocation, so this frees both.
		kfree(d->ttys);
		d->ttys = nullptr;
		d->termios_table = nullptr;
		cdev_del(&d->cdev_rec);
	}
	d->magic = 0;
	kfree(d);
}

// ---- device nodes -------------------------------------------------------

device* tty_class_device_create(u32 devt, device* parent, const char* name)
{
	if (!tty_class)
		return nullptr;
	return device_create(tty_class, parent, devt, nullptr, "%s", name);
}
void tty_class_device_destroy(u32 devt)
{
	if (tty_class)
		device_destroy(tty_class, devt);
}

} // namespace

// Links the file to its terminal, whose list tty_vhangup later walks to find the files it must
// disable.
void file_list_move_tty(file* f, tty* tp)
{
	preempt_guard g;
	list_move(&f->f_list_link, &tp->tty_files);
}

// The new driver carries one reference, which the caller gives up through put_tty_driver.
tty_driver* alloc_tty_driver(int lines)
{
	auto* d = kzalloc_obj<tty_driver>(GFP_KERNEL);
	if (d) {
		d->magic = TTY_DRIVER_MAGIC;
		unguarded_init(d->refcount, 1);
		d->num = lines;
		INIT_LIST_HEAD(&d->tty_drivers);
	}
	return d;
}

void tty_set_operations(tty_driver* d, const tty_driver_ops* ops) { d->ops = ops; }

// A driver's and a terminal's references are taken and put from opens,
// closes, the controlling-terminal changes and the ports, with no one lock
// held: they change with preemption off.
void tty_driver_kref_put(tty_driver* d)
{
	if (!d)
		return;
	{
		// Only the decrement runs with preemption off. The caller that brings the count to zero
		// frees the driver after the guard has ended.
		preempt_guard g;
		if (--d->refcount)
			return;
	}
	tty_driver_final_free(d);
}
void put_tty_driver(tty_driver* d) { tty_driver_kref_put(d); }
static tty_driver* tty_driver_kref_get(tty_driver* d)
{
	preempt_guard g;
	d->refcount++;
	return d;
}

// Takes the tables, the device numbers and the character device in turn, and a failure gives back
// what was taken before it. Once the driver is on the list the call succeeds, even if single
// device nodes could not be made.
int tty_register_driver(tty_driver* d)
{
	// The minor count shown in /proc/tty/drivers is the line count unless
	// the driver says otherwise.
	if (!d->minor_num)
		d->minor_num = d->num;
	void** p = nullptr;
	// One array of 2 * num pointers: terminals first, termios second. A driver with
	// TTY_DRIVER_DEVPTS_MEM gets no tables and so needs its own install operation, because
	// tty_default_install uses both.
	if (!(d->flags & TTY_DRIVER_DEVPTS_MEM) && d->num) {
		p = kzalloc_array<void*>(d->num * 2, GFP_KERNEL);
		if (!p)
			return -ENOMEM;
	}
	int error;
	u32 dev;
	// Major 0 asks for any free range. The numbers received are stored, since get_tty_driver and
	// tty_devnum compute from them.
	if (!d->major) {
		error = alloc_chrdev_region(&dev, d->minor_start, d->num, d->name);
		if (!error) {
			d->major = MAJOR(dev);
			d->minor_start = MINOR(dev);
		}
	} else {
		dev = MKDEV(d->major, d->minor_start);
		error = register_chrdev_region(dev, d->num, d->name);
	}
	if (error < 0) {
		kfree(p);
		return error;
	}
	if (p) {
		d->ttys = reinterpret_cast<tty**>(p);
		d->termios_table = reinterpret_cast<termios**>(p + d->num);
	} else {
		d->ttys = nullptr;
		d->termios_table = nullptr;
	}
	cdev_init(&d->cdev_rec, &tty_file_ops);
	d->cdev_rec.owner_module = d->owner;
	error = cdev_add(&d->cdev_rec, dev, d->num);
	if (error) {
		unregister_chrdev_region(dev, d->num);
		d->ttys = nullptr;
		d->termios_table = nullptr;
		kfree(p);
		return error;
	}
	mutex_lock(&tty_mutex);
	list_add(&d->tty_drivers, &tty_drivers);
	mutex_unlock(&tty_mutex);
	if (!(d->flags & TTY_DRIVER_DYNAMIC_DEV))
		for (int i = 0; i < d->num; i++)
			(void)tty_register_device(d, i, nullptr);
	proc_tty_add_driver_entry(d);
	// Set last; it tells tty_driver_final_free that there is a registration to undo.
	d->flags |= TTY_DRIVER_INSTALLED;
	return 0;
}

list_head* tty_driver_list() { return &tty_drivers; }

// Taking the driver off the list stops new opens from finding it by number. The tables, nodes and
// character device stay until the last reference goes and tty_driver_final_free runs.
int tty_unregister_driver(tty_driver* d)
{
	unregister_chrdev_region(MKDEV(d->major, d->minor_start), d->num);
	mutex_lock(&tty_mutex);
	list_del(&d->tty_drivers);
	mutex_unlock(&tty_mutex);
	return 0;
}

device* tty_register_device(tty_driver* d, unsigned index, device* parent)
{
	if (index >= static_cast<unsigned>(d->num)) {
		printk(KERN_ERR "Attempt to register invalid tty line number  (%d).\n", index);
		return reinterpret_cast<device*>(-EINVAL);
	}
	char name[64];
	if (d->type == TTY_DRIVER_TYPE_PTY) {
		const char* prefix = d->subtype == PTY_TYPE_SLAVE ? "tty" : d->driver_name;
		int i = index + d->name_base;
		// Bits 4 to 7 choose the letter and the low four bits are a hex digit. A slave with index
		// 18 and name_base 0 has 18 >> 4 = 1 and 18 & 15 = 2, which gives ttyq2.
		sprintf(name, "%s%c%x", prefix, "pqrstuvwxyzabcde"[(i >> 4) & 15], i & 15);
	} else {
		tty_line_name(d, index, name);
	}
	return tty_class_device_create(MKDEV(d->major, d->minor_start) + index, parent, name);
}

device* tty_register_device_named(u32 devt, const char* name)
{
	return tty_class_device_create(devt, nullptr, name);
}

void tty_unregister_device(tty_driver* d, unsigned index)
{
	tty_class_device_destroy(MKDEV(d->major, d->minor_start) + index);
}

u32 tty_devnum(tty* tp) { return MKDEV(tp->driver->major, tp->driver->minor_start) + tp->index; }

char* tty_name(tty* tp, char* buf)
{
	strcpy(buf, tp ? tp->name : "NULL tty");
	return buf;
}

// A hung-up file is recognised only by the table that tty_vhangup put into f_op.
bool tty_hung_up_p(file* f) { return f->f_op == &tty_hungup_file_ops; }

void tty_copy_file_ops(file_ops* dst, const file_ops* src) { *dst = *src; }

// ---- terminal records -----------------------------------------------------

static void tty_init_instance(tty* tp, tty_driver* d, int idx)
{
	// Zeroing comes first, since it would wipe out the locks, lists and work items set up below.
	// The record starts with refcount 1 but count 0; the install step counts the first open.
	memset(tp, 0, sizeof(*tp));
	tp->magic = TTY_MAGIC;
	unguarded_init(tp->refcount, 1);
	tty_ldisc_attach_default(tp);
	tp->overrun_time = jiffies;
	tty_flip_init(tp);
	mutex_init(&tp->termios_mutex);
	mutex_init(&tp->atomic_read_lock);
	mutex_init(&tp->atomic_write_lock);
	mutex_init(&tp->output_lock);
	mutex_init(&tp->echo_lock);
	init_waitqueue_head(&tp->write_wait);
	init_waitqueue_head(&tp->read_wait);
	INIT_WORK(&tp->hangup_work, [](work* w) {
		tty_vhangup(reinterpret_cast<tty*>(reinterpret_cast<char*>(w) - __builtin_offsetof(tty, hangup_work)));
	});
	INIT_WORK(&tp->sak_work, [](work* w) {
		tty_sak_kill(reinterpret_cast<tty*>(reinterpret_cast<char*>(w) - __builtin_offsetof(tty, sak_work)));
	});
	INIT_LIST_HEAD(unshared_addr(tp->tty_files));
	tp->driver = d;
	tp->ops = d->ops;
	tp->index = idx;
	tty_line_name(d, idx, tp->name);
}

tty* tty_alloc_instance_for(tty_driver* d, int idx)
{
	auto* tp = kmalloc_obj<tty>(GFP_KERNEL);
	if (tp)
		tty_init_instance(tp, d, idx);
	return tp;
}

void tty_kref_get(tty* tp)
{
	if (!tp)
		return;
	preempt_guard g;
	tp->refcount++;
}

static void tty_final_free(tty* tp)
{
	// Shutdown needs tp->driver to clear the table slot, so the driver's reference is put only
	// afterwards. That put may free the driver.
	if (tp->ops->shutdown)
		tp->ops->shutdown(tp);
	else
		tty_shutdown(tp);
	tp->magic = 0;
	tty_ldisc_release_num(tp->ldisc.ops);
	tty_driver_kref_put(tp->driver);
	list_del_init(unshared_addr(tp->tty_files));
	kfree(tp->write_buf);
	tty_flip_free_all(tp);
	kfree(tp);
}

void tty_kref_put(tty* tp)
{
	if (!tp)
		return;
	{
		preempt_guard g;
		if (--tp->refcount)
			return;
	}
	tty_final_free(tp);
}

void tty_free_termios(tty* tp)
{
	// Without this flag the settings stay in the driver's table, where the next open of the line
	// finds them; tty_driver_final_free then releases them.
	if (!(tp->driver->flags & TTY_DRIVER_RESET_TERMIOS))
		return;
	int idx = tp->index;
	kfree(tp->termios_p);
	if (tp->driver->termios_table)
		tp->driver->termios_table[idx] = nullptr;
}

void tty_shutdown(tty* tp)
{
	if (tp->ops->remove)
		tp->ops->remove(tp->driver, tp);
	else if (tp->driver->ttys)
		tp->driver->ttys[tp->index] = nullptr;
	tty_free_termios(tp);
}

static int tty_termios_attach(tty* tp)
{
	// One allocation holds two termios, the settings and termios_locked. It belongs to the
	// driver's table, so a record built later for the same line picks up the earlier settings.
	termios* t = tp->driver->termios_table[tp->index];
	if (!t) {
		t = kzalloc_array<termios>(2, GFP_KERNEL);
		if (!t)
			return -ENOMEM;
		*t = tp->driver->init_termios;
		tp->driver->termios_table[tp->index] = t;
	}
	tp->termios_p = t;
	tp->termios_locked = t + 1;
	tty_termios_recompute_speeds(t);
	return 0;
}

static int tty_default_install(tty_driver* d, tty* tp) __must_hold(tty_mutex)
{
	// The only step that can fail comes first, so an error leaves no driver reference, count or
	// table slot behind.
	if (int r = tty_termios_attach(tp))
		return r;
	tty_driver_kref_get(d);
	tp->count++;
	d->ttys[tp->index] = tp;
	return 0;
}

static void tty_release_pair(tty* tp, int idx)
{
	if (tp->index != idx)
		printk(KERN_WARNING "tty_release_pair: index mismatch %d/%d\n", tp->index, idx);
	// Read before the puts, since tp may be freed by its own. Memory goes only when other holders,
	// such as tasks with this controlling terminal, have let go too.
	tty* o = tp->link;
	if (o)
		tty_kref_put(o);
	tty_kref_put(tp);
}

// Returns a terminal or an errno encoded as a pointer, to be tested with IS_ERR. On success the
// open is already counted by the install step, so tty_open does not count it again.
tty* tty_init_dev(tty_driver* d, int idx, int first_ok) __must_hold(tty_mutex)
{
	if (d->subtype == PTY_TYPE_MASTER && (d->flags & TTY_DRIVER_DEVPTS_MEM) && !first_ok)
		return reinterpret_cast<tty*>(-EIO);
	tty* tp = tty_alloc_instance_for(d, idx);
	if (!tp)
		return reinterpret_cast<tty*>(-ENOMEM);
	int r = d->ops->install ? d->ops->install(d, tp) : tty_default_install(d, tp);
	if (r < 0) {
		// Taken apart by hand: tty_kref_put would end in tty_final_free, which also puts the
		// driver reference that tty_default_install takes only when it succeeds.
		tty_ldisc_release_num(tp->ldisc.ops);
		tty_flip_free_all(tp);
		kfree(tp);
		return reinterpret_cast<tty*>(r);
	}
	r = tty_ldisc_open_pair(tp, tp->link);
	if (r) {
		printk(KERN_INFO "tty_init_dev: ldisc open failed, clearing slot %d\n", idx);
		// Install has succeeded by now, so the ordinary reference path does the clean-up.
		tty_release_pair(tp, idx);
		return reinterpret_cast<tty*>(r);
	}
	return tp;
}

// ---- job control -------------------------------------------------------------

static void tty_attach_ctty(tty* tp)
{
	// The terminal takes its own references to the caller's session and group. Both callers have
	// checked under tty_mutex that the current task leads its session.
	unsigned long f = spin_lock_irqsave(&tp->ctrl_lock);
	put_pid(tp->session);
	put_pid(tp->pgrp);
	tp->pgrp = get_pid(task_pgrp_pid(current));
	tp->session = get_pid(task_session_pid(current));
	spin_unlock_irqrestore(&tp->ctrl_lock, f);
	if (tty* old = task_ctty(current)) {
		printk(KERN_DEBUG "tty not NULL!!\n");
		tty_kref_put(old);
	}
	put_pid(task_old_pgrp(current));
	// A task's pointer to its terminal counts as a reference. It is put in tty_clear_task_ctty or,
	// after a hang-up, by tty_vhangup.
	tty_kref_get(tp);
	task_set_ctty(current, tp);
	task_set_old_pgrp(current, nullptr);
}

void tty_clear_task_ctty(task_struct* p)
{
	tty* tp = task_ctty(p);
	// Cleared before the put, so that the task does not point to a record the put may free.
	task_set_ctty(p, nullptr);
	tty_kref_put(tp);
}

static void tty_session_drop_ctty(pid* session)
{
	if (!session)
		return;
	tty_for_each_session_task(session, [](task_struct* p, void*) { tty_clear_task_ctty(p); }, nullptr);
}

// The caller owns the returned reference and must put it; the result is null when the task has no
// controlling terminal.
tty* get_current_tty()
{
	tty* tp = task_ctty(current);
	tty_kref_get(tp);
	return tp;
}

pid* tty_get_pgrp(tty* tp)
{
	unsigned long f = spin_lock_irqsave(&tp->ctrl_lock);
	pid* pg = get_pid(tp->pgrp);
	spin_unlock_irqrestore(&tp->ctrl_lock, f);
	return pg;
}

// 0 lets the change go ahead: the terminal is not the caller's own, the caller is in the
// foreground group, or it ignores or blocks TTOU. Otherwise the caller's group gets TTOU and the
// call is restarted after it continues. An orphaned group has no parent in the session to continue
// it, so it gets -EIO instead of stopping.
int tty_check_change(tty* tp)
{
	if (task_ctty(current) != tp)
		return 0;
	{
		spin_irqsave_guard guard(&tp->ctrl_lock);
		if (!tp->pgrp) {
			printk(KERN_WARNING "tty_check_change: tty->pgrp == NULL!\n");
			return 0;
		}
		if (task_pgrp_pid(current) == tp->pgrp)
			return 0;
	}
	if (tty_current_sig_ignored_or_blocked(ttysig::TTOU))
		return 0;
	if (current_pgrp_is_orphaned())
		return -EIO;
	kill_pgrp(task_pgrp_pid(current), ttysig::TTOU, 1);
	set_thread_flag(TIF_SIGPENDING);
	return -ERESTARTSYS;
}

// Ends a whole session's tie to its terminal. With on_exit 0 the foreground group gets HUP and
// CONT; otherwise the line is hung up, unless it is a pty, and the group gets HUP alone.
void tty_detach_session(int on_exit)
{
	pid* tty_pgrp = nullptr;
	tty* tp = get_current_tty();
	if (tp) {
		// Takes its own reference before the hang-up, because tty_vhangup clears tp->pgrp and the
		// signals below still need the group.
		tty_pgrp = tty_get_pgrp(tp);
		lock_kernel();
		if (on_exit && tp->driver->type != TTY_DRIVER_TYPE_PTY)
			tty_vhangup(tp);
		unlock_kernel();
		tty_kref_put(tp);
	} else if (on_exit) {
		// The terminal may have gone in an earlier hang-up, in which case tty_vhangup left its
		// foreground group here to be signalled when the leader exits.
		pid* old = task_old_pgrp(current);
		task_set_old_pgrp(current, nullptr);
		if (old) {
			kill_pgrp(old, ttysig::HUP, on_exit);
			kill_pgrp(old, ttysig::CONT, on_exit);
			put_pid(old);
		}
		return;
	}
	if (tty_pgrp) {
		kill_pgrp(tty_pgrp, ttysig::HUP, on_exit);
		if (!on_exit)
			kill_pgrp(tty_pgrp, ttysig::CONT, on_exit);
		put_pid(tty_pgrp);
	}
	put_pid(task_old_pgrp(current));
	task_set_old_pgrp(current, nullptr);
	// Looked up again, since the hang-up above may have taken the terminal from this task.
	tp = get_current_tty();
	if (tp) {
		unsigned long f = spin_lock_irqsave(&tp->ctrl_lock);
		put_pid(tp->session);
		put_pid(tp->pgrp);
		tp->session = tp->pgrp = nullptr;
		spin_unlock_irqrestore(&tp->ctrl_lock, f);
		tty_kref_put(tp);
	}
	tty_session_drop_ctty(task_session_pid(current));
}

static void tty_drop_own_ctty()
{
	lock_kernel();
	// A session leader gives the terminal up for its whole session, another task only for itself.
	if (task_session_leader(current))
		tty_detach_session(0);
	tty_clear_task_ctty(current);
	unlock_kernel();
}

// ---- hang-up ---------------------------------------------------------------

static ssize_t hung_up_tty_read(file*, user_ptr<char>, size_t, loff_t*) { return 0; }
static ssize_t hung_up_tty_write(file*, user_ptr<const char>, size_t, loff_t*) { return -EIO; }
[[gnu::regparm(2)]] static unsigned hung_up_tty_poll(file*, poll_hook*)
{
	// Everything is reported ready, so a poller wakes up and then meets the end of file or the
	// error.
	return TTY_POLLIN | TTY_POLLOUT | TTY_POLLERR | TTY_POLLHUP | TTY_POLLRDNORM | TTY_POLLWRNORM;
}
static long hung_up_tty_ioctl(file*, unsigned cmd, unsigned long)
{
	return cmd == TIOCSPGRP ? -ENOTTY : -EIO;
}

// Carries the terminal into a callback that cannot capture, and brings back the number of
// references it detached.
struct hangup_walk {
	tty* tp;
	int refs;
};

// Disables a terminal while files are open on it: files get the stub operations, buffers are
// flushed, sleepers woken, the session signalled and the control state cleared, and then the
// driver is told. The files stay linked to the terminal until their owners release them.
void tty_vhangup(tty* tp)
{
	lock_kernel();
	file* cons_filp = nullptr;
	file* f = nullptr;
	{
		unsigned long fl = spin_lock_irqsave(&redirect_lock);
		if (redirect && file_tty(redirect) == tp) {
			// Takes over the reference that `redirect` held. The fput waits until the end, outside
			// the spinlock and the big kernel lock, because it may be the last one.
			f = redirect;
			redirect = nullptr;
		}
		spin_unlock_irqrestore(&redirect_lock, fl);
	}
	check_tty_count(tp, "do_tty_hangup");
	int closecount = 0;
	{
		// The big kernel lock keeps preemption off already while its
		// holder runs; the guard says so to the analysis (nothing in the
		// loop sleeps: a fasync removal only unlinks and frees).
		preempt_guard g;
		list_for_each(p, &tp->tty_files) {
			file* filp = list_entry(p, &file::f_list_link);
			// A file opened through the console device keeps its operations and goes on working
			// after the hang-up.
			if (filp->f_op->write == console_file_ops.write && filp->f_op == &console_file_ops) {
				cons_filp = filp;
				continue;
			}
			if (filp->f_op->write != tty_write)
				continue;
			closecount++;
			(void)tty_fasync(-1, filp, 0);
			// Release still leads to tty_file_release in the stub table, which keeps the open
			// count right when the owner closes.
			filp->f_op = &tty_hungup_file_ops;
		}
	}
	tty_ldisc* ld = tty_ldisc_ref(tp);
	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tp);
		tty_driver_flush_buffer(tp);
		if (test_bit(TTY_DO_WRITE_WAKEUP, &tp->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tp);
		if (ld->ops->hangup)
			ld->ops->hangup(tp);
	}
	// Sleeping readers and writers have to wake up to notice that their file is hung up.
	wake_up_interruptible(&tp->write_wait);
	wake_up_interruptible(&tp->read_wait);
	if (tp->driver->flags & TTY_DRIVER_RESET_TERMIOS) {
		mutex_lock(&tp->termios_mutex);
		*tp->termios_p = tp->driver->init_termios;
		tty_termios_recompute_speeds(tp->termios_p);
		mutex_unlock(&tp->termios_mutex);
	}
	hangup_walk hw = {tp, 0};
	if (tp->session) {
		tty_for_each_session_task(tp->session, [](task_struct* t, void* data) {
			auto* h = static_cast<hangup_walk*>(data);
			// Tasks in the session may have another terminal or none, so only matching pointers
			// are cleared. The references are put after the walk.
			if (task_ctty(t) == h->tp) {
				task_set_ctty(t, nullptr);
				h->refs++;
			}
			if (!task_session_leader(t))
				return;
			kill_pid(task_pid(t), ttysig::HUP, 1);
			kill_pid(task_pid(t), ttysig::CONT, 1);
			put_pid(task_old_pgrp(t));
			// Kept so that the leader, now without a terminal, can still signal this group from
			// tty_detach_session when it exits.
			task_set_old_pgrp(t, h->tp->pgrp ? get_pid(h->tp->pgrp) : nullptr);
		}, &hw);
	}
	{
		unsigned long fl = spin_lock_irqsave(&tp->ctrl_lock);
		// Clears all flags at once, which is why TTY_HUPPED is set only further down.
		tp->flags = 0;
		put_pid(tp->session);
		put_pid(tp->pgrp);
		tp->session = tp->pgrp = nullptr;
		tp->ctrl_status = 0;
		spin_unlock_irqrestore(&tp->ctrl_lock, fl);
	}
	while (hw.refs-- > 0)
		tty_kref_put(tp);
	if (cons_filp) {
		// With a console file still open the driver gets no hangup call, but one close for each
		// file disabled. Three ordinary files beside the console file give three closes.
		if (tp->ops->close)
			for (int n = 0; n < closecount; n++)
				tp->ops->close(tp, cons_filp);
	} else if (tp->ops->hangup) {
		tp->ops->hangup(tp);
	}
	set_bit(TTY_HUPPED, &tp->flags);
	if (ld) {
		tty_ldisc_allow(tp);
		tty_ldisc_deref(ld);
	} else {
		tty_ldisc_allow(tp);
	}
	unlock_kernel();
	if (f)
		fput(f);
}

// Only queues the work: tty_vhangup takes a mutex and so cannot run in a caller that must not
// sleep.
void tty_hangup(tty* tp) { schedule_work(&tp->hangup_work); }

void tty_hangup_current_ctty()
{
	if (tty* tp = get_current_tty()) {
		tty_vhangup(tp);
		tty_kref_put(tp);
	}
}

void do_SAK(tty* tp)
{
	if (tp)
		schedule_work(&tp->sak_work);
}

// ---- flow control ------------------------------------------------------------

void stop_tty(tty* tp)
{
	{
		spin_irqsave_guard guard(&tp->ctrl_lock);
		// A second stop does nothing, so the driver sees one stop call per change of state. The
		// call itself is made after ctrl_lock is dropped.
		if (tp->stopped)
			return;
		tp->stopped = true;
		// A pty peer in packet mode learns of the change through ctrl_status, where START and STOP
		// replace each other.
		if (tp->link && tp->link->packet) {
			tp->ctrl_status &= ~TIOCPKT_START;
			tp->ctrl_status |= TIOCPKT_STOP;
			wake_up_interruptible(&tp->link->read_wait);
		}
	}
	if (tp->ops->stop)
		tp->ops->stop(tp);
}

void start_tty(tty* tp)
{
	{
		spin_irqsave_guard guard(&tp->ctrl_lock);
		// flow_stopped outranks a start request: while it is set, the terminal stays stopped.
		if (!tp->stopped || tp->flow_stopped)
			return;
		tp->stopped = false;
		if (tp->link && tp->link->packet) {
			tp->ctrl_status &= ~TIOCPKT_STOP;
			tp->ctrl_status |= TIOCPKT_START;
			wake_up_interruptible(&tp->link->read_wait);
		}
	}
	if (tp->ops->start)
		tp->ops->start(tp);
	// Writers that stalled during the stop are told that output can move again.
	tty_wakeup(tp);
}

// Serves two kinds of waiter: a discipline that asked through TTY_DO_WRITE_WAKEUP, and tasks
// asleep on write_wait.
void tty_wakeup(tty* tp)
{
	if (test_bit(TTY_DO_WRITE_WAKEUP, &tp->flags)) {
		if (tty_ldisc* ld = tty_ldisc_ref(tp)) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tp);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible(&tp->write_wait);
}

int tty_put_char(tty* tp, u8 c)
{
	if (tp->ops->put_char)
		return tp->ops->put_char(tp, c);
	return tp->ops->write(tp, &c, 1);
}

// Drops input at both stages, in the discipline and in the flip chain. The discipline is put
// first, because tty_flip_flush may sleep until a running delivery ends.
void tty_ldisc_flush(tty* tp)
{
	if (tty_ldisc* ld = tty_ldisc_ref(tp)) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tp);
		tty_ldisc_deref(ld);
	}
	tty_flip_flush(tp);
}

void tty_write_text(tty* tp, const char* text)
{
	if (!tp)
		return;
	lock_kernel();
	// The lock tty_write holds for a whole call, so the text cannot land between the chunks of
	// another writer.
	mutex_lock(&tp->atomic_write_lock);
	if (!test_bit(TTY_CLOSING, &tp->flags))
		tp->ops->write(tp, reinterpret_cast<const u8*>(text), strlen(text));
	mutex_unlock(&tp->atomic_write_lock);
	unlock_kernel();
}

// ---- open and release ------------------------------------------------------

static tty_driver* get_tty_driver(u32 device, int* index)
{
	list_for_each(p, &tty_drivers) {
		tty_driver* d = list_entry(p, &tty_driver::tty_drivers);
		u32 base = MKDEV(d->major, d->minor_start);
		// With minor_start 64 and num 4, minors 64 to 67 match and minor 66 gives index 2. The
		// caller must hold tty_mutex for the walk and put the returned reference.
		if (device < base || device >= base + d->num)
			continue;
		*index = device - base;
		return tty_driver_kref_get(d);
	}
	return nullptr;
}

// Each round of the loop finds the driver and terminal afresh, since a failed driver open releases
// them again. The driver reference taken here covers only the lookup; an installed terminal has
// its own.
int tty_open(inode* ino, file* f)
{
	unsigned saved_flags = f->f_flags;
	kernel_lock_guard bkl;
	for (;;) {
		bool noctty = f->f_flags & O_NOCTTY;
		int index = -1;
		u32 device = ino->i_rdev;
		tty* tp = nullptr;
		tty_driver* d = nullptr;
		{
			mutex_guard ttys(&tty_mutex);
			if (device == MKDEV(5, 0)) {
				tty* cur = get_current_tty();
				if (!cur)
					return -ENXIO;
				d = tty_driver_kref_get(cur->driver);
				index = cur->index;
				// Lent to the driver's open only; the caller's flags are put back right after it.
				f->f_flags |= O_NONBLOCK;
				tp = cur;
				tty_kref_put(cur);
			} else if (device == MKDEV(VT_MAJOR, 0)) {
				// /dev/tty0: the foreground virtual console.
				tty_driver* vd;
				if (vt_tty0_line(&vd, &index))
					return -ENODEV;
				d = tty_driver_kref_get(vd);
				// An open through this alias does not make the console the caller's controlling
				// terminal; one through /dev/console below does not either.
				noctty = true;
			} else if (device == MKDEV(5, 1)) {
				tty_driver* cd = console_tty_driver_lookup(&index);
				if (!cd)
					return -ENODEV;
				d = tty_driver_kref_get(cd);
				f->f_flags |= O_NONBLOCK;
				noctty = true;
			} else {
				d = get_tty_driver(device, &index);
				if (!d)
					return -ENODEV;
			}
			if (!tp) {
				if (d->ops->lookup) {
					tp = d->ops->lookup(d, ino, index);
					if (IS_ERR(tp)) {
						ttys.unlock();
						tty_driver_kref_put(d);
						return PTR_ERR(tp);
					}
				} else if (d->ttys) {
					tp = d->ttys[index];
				}
			}
			if (tp) {
				// A terminal on its way out cannot be opened again, and a pty master takes one
				// open at a time. Both cases give -EIO.
				if (test_bit(TTY_CLOSING, &tp->flags)) {
					tp = reinterpret_cast<tty*>(-EIO);
				} else if (is_pty_master(tp) && tp->count) {
					tp = reinterpret_cast<tty*>(-EIO);
				} else {
					// The master's open also counts as one on the slave; tty_release_dev takes it
					// back.
					if (is_pty_master(tp))
						tp->link->count++;
					tp->count++;
					if (!test_bit(TTY_LDISC, &tp->flags))
						printk(KERN_WARNING "tty_open: discipline not enabled on reopen of %s\n", tp->name);
				}
			} else {
				tp = tty_init_dev(d, index, 0);
			}
		}
		tty_driver_kref_put(d);
		if (IS_ERR(tp))
			return PTR_ERR(tp);
		// From here on the file is tied to the terminal, so a failure has to go through
		// tty_release_dev to undo the count and the list entry.
		f->private_data = tp;
		file_list_move_tty(f, tp);
		check_tty_count(tp, "tty_open");
		if (is_pty_master(tp))
			noctty = true;
		int retval = tp->ops->open ? tp->ops->open(tp, f) : -ENODEV;
		f->f_flags = saved_flags & 0xffff;
		if (!retval && test_bit(TTY_EXCLUSIVE, &tp->flags) && !capable(CAP_SYS_ADMIN))
			retval = -EBUSY;
		if (retval) {
			tty_release_dev(f);
			// -ERESTARTSYS with no signal pending means trying again here; with a signal it goes
			// back to the caller.
			if (retval != -ERESTARTSYS || signal_pending(current))
				return retval;
			schedule();
			// A hang-up during the failed open may have put in the stubs, and the retry needs the
			// real operations.
			if (f->f_op == &tty_hungup_file_ops)
				f->f_op = &tty_file_ops;
			continue;
		}
		bkl.unlock();
		// Held over both test and attach, so that two session leaders cannot both find the
		// terminal free and claim it.
		mutex_guard ttys(&tty_mutex);
		if (!noctty && task_session_leader(current) && !task_ctty(current) && !tp->session)
			tty_attach_ctty(tp);
		return 0;
	}
}

// Calls the driver's close, then, under tty_mutex, waits for sleepers to leave and lowers the
// counts. The records are released only by the close that finds both ends of a pair finished, or
// the single terminal if there is no pair.
void tty_release_dev(file* f)
{
	tty* tp = file_tty(f);
	inode* ino = file_inode(f);
	if (tty_paranoia_check(tp, ino, "tty_release_dev"))
		return;
	check_tty_count(tp, "tty_release_dev");
	(void)tty_fasync(-1, f, 0);
	int idx = tp->index;
	bool pty_master = is_pty_master(tp);
	bool devpts = tp->driver->flags & TTY_DRIVER_DEVPTS_MEM;
	tty* o = tp->link;
	if (idx < 0 || idx >= tp->driver->num) {
		printk(KERN_DEBUG "tty_release_dev: bad idx when trying to free (%s)\n", tp->name);
		return;
	}
	if (!devpts) {
		// Tearing down a terminal that is not the one in the table would clear a slot belonging to
		// another, so a mismatch ends the release here.
		if (tp != tp->driver->ttys[idx]) {
			printk(KERN_DEBUG "tty_release_dev: driver.table[%d] not tty for (%s)\n", idx, tp->name);
			return;
		}
		if (tp->termios_p != tp->driver->termios_table[idx]) {
			printk(KERN_DEBUG "tty_release_dev: driver.termios[%d] not termios for (%s)\n", idx,
				tp->name);
			return;
		}
	}
	// Called on each release, with tp->count still including this file.
	if (tp->ops->close)
		tp->ops->close(tp, f);
	bool tty_closing, o_closing;
	mutex_guard guard(&tty_mutex);
	for (;;) {
		tty_closing = tp->count <= 1;
		// The master holds one count on the slave, so at a master's close a slave count of 1 means
		// no slave file is left. Seen from the slave, the master must be at 0.
		o_closing = o && (o->count <= (pty_master ? 1 : 0));
		bool do_sleep = false;
		if (tty_closing) {
			// Sleepers still use the record. They are woken and the mutex is dropped so that they
			// can leave, then all is tested again because the counts may have changed meanwhile.
			if (waitqueue_active(&tp->read_wait)) {
				wake_up_all(&tp->read_wait);
				do_sleep = true;
			}
			if (waitqueue_active(&tp->write_wait)) {
				wake_up_all(&tp->write_wait);
				do_sleep = true;
			}
		}
		if (o_closing) {
			if (waitqueue_active(&o->read_wait)) {
				wake_up_all(&o->read_wait);
				do_sleep = true;
			}
			if (waitqueue_active(&o->write_wait)) {
				wake_up_all(&o->write_wait);
				do_sleep = true;
			}
		}
		if (!do_sleep)
			break;
		printk(KERN_WARNING "tty_release_dev: %s: read/write wait queue active!\n", tp->name);
		guard.unlock();
		schedule();
		guard.lock();
	}
	if (pty_master) {
		if (--o->count < 0) {
			printk(KERN_WARNING "tty_release_dev: bad pty slave count (%d) for %s\n", o->count, o->name);
			o->count = 0;
		}
	}
	if (--tp->count < 0) {
		printk(KERN_WARNING "tty_release_dev: bad tty->count (%d) for %s\n", tp->count, tp->name);
		tp->count = 0;
	}
	file_list_remove_tty(f);
	f->private_data = nullptr;
	// Set while tty_mutex is held, so an open that comes next gets -EIO and not a record about to
	// go.
	if (tty_closing)
		set_bit(TTY_CLOSING, &tp->flags);
	if (o_closing)
		set_bit(TTY_CLOSING, &o->flags);
	if (tty_closing || o_closing) {
		// Once either end closes for good, the tasks of both sessions lose their controlling
		// terminal and the references that go with it.
		tty_session_drop_ctty(tp->session);
		if (o)
			tty_session_drop_ctty(o->session);
	}
	guard.unlock();
	// While the other end of a pty is open both records stay; the close of that end releases the
	// pair.
	if (!tty_closing || (o && !o_closing))
		return;
	tty_ldisc_close_final(tp, o);
	tty_release_pair(tp, idx);
	if (devpts)
		devpts_release_index(nullptr, idx);
}

int tty_file_release(inode*, file* f)
{
	lock_kernel();
	tty_release_dev(f);
	unlock_kernel();
	return 0;
}

// ---- file operations ---------------------------------------------------------

ssize_t tty_read(file* f, user_ptr<char> buf, size_t count, loff_t*)
{
	tty* tp = file_tty(f);
	inode* ino = file_inode(f);
	if (tty_paranoia_check(tp, ino, "tty_read") || test_bit(TTY_IO_ERROR, &tp->flags))
		return -EIO;
	// Held across the read, which may sleep for long, so that the discipline is not taken away
	// under it.
	tty_ldisc* ld = tty_ldisc_ref_wait(tp);
	ssize_t i = ld->ops->read ? ld->ops->read(tp, f, buf.cast<u8>(), count) : -EIO;
	tty_ldisc_deref(ld);
	if (i > 0 && ino)
		ino->i_atime = current_fs_time(ino->i_sb);
	return i;
}

// Passes the user's data through tp->write_buf in chunks. atomic_write_lock covers the whole call,
// so the output of two writers does not mix. If some bytes were taken their number is returned,
// and a later error is not reported.
ssize_t tty_write(file* f, user_ptr<const char> buf, size_t count, loff_t*)
{
	tty* tp = file_tty(f);
	inode* ino = file_inode(f);
	if (tty_paranoia_check(tp, ino, "tty_write") || !tp->ops->write ||
	    test_bit(TTY_IO_ERROR, &tp->flags))
		return -EIO;
	if (!tp->ops->write_room)
		printk(KERN_ERR "tty driver %s lacks a write_room method.\n", tp->driver->name);
	tty_ldisc* ld = tty_ldisc_ref_wait(tp);
	ssize_t ret;
	if (!ld->ops->write) {
		ret = -EIO;
	} else {
		if (f->f_flags & O_NONBLOCK) {
			if (!mutex_trylock(&tp->atomic_write_lock)) {
				tty_ldisc_deref(ld);
				return -EAGAIN;
			}
		} else if (mutex_lock_interruptible(&tp->atomic_write_lock)) {
			tty_ldisc_deref(ld);
			return -ERESTARTSYS;
		}
		// A count of 5000 goes out as 2048, 2048 and 904 bytes if the discipline takes each piece
		// whole.
		size_t chunk = test_bit(TTY_NO_WRITE_SPLIT, &tp->flags) ? 65536 : 2048;
		if (count < chunk)
			chunk = count;
		ret = 0;
		if (static_cast<size_t>(tp->write_cnt) < chunk) {
			// At least 1024 bytes, so that a run of small writes does not reallocate each time.
			// The old buffer is freed only after the new one exists, and so survives a failure.
			size_t sz = chunk < 1024 ? 1024 : chunk;
			u8* nb = kmalloc_array<u8>(sz, GFP_KERNEL);
			if (!nb) {
				ret = -ENOMEM;
				goto out;
			}
			kfree(tp->write_buf);
			tp->write_cnt = sz;
			tp->write_buf = nb;
		}
		{
			size_t written = 0;
			for (;;) {
				size_t size = count < chunk ? count : chunk;
				if (copy_from_user(tp->write_buf, buf, size)) {
					ret = -EFAULT;
					break;
				}
				ssize_t r = ld->ops->write(tp, f, tp->write_buf, size);
				if (r <= 0) {
					ret = r;
					break;
				}
				// The discipline may take less than it was offered; the remainder is copied from
				// the user again in the next round.
				written += r;
				buf += r;
				count -= r;
				if (!count)
					break;
				if (signal_pending(current)) {
					ret = -ERESTARTSYS;
					break;
				}
				cond_resched();
			}
			if (written) {
				if (ino)
					ino->i_mtime = current_fs_time(ino->i_sb);
				ret = written;
			}
		}
	out:
		mutex_unlock(&tp->atomic_write_lock);
		wake_up_interruptible(&tp->write_wait);
	}
	tty_ldisc_deref(ld);
	return ret;
}

static ssize_t tty_console_redirect_write(file* f, user_ptr<const char> buf, size_t count, loff_t* pos)
{
	file* p = nullptr;
	unsigned long fl = spin_lock_irqsave(&redirect_lock);
	if (redirect) {
		p = redirect;
		// Taken under the spinlock, so the file survives the write below even if the redirect is
		// undone in the meantime.
		file_get(p);
	}
	spin_unlock_irqrestore(&redirect_lock, fl);
	if (p) {
		ssize_t r = p->f_op->write ? p->f_op->write(p, buf, count, &p->f_pos) : -EINVAL;
		fput(p);
		return r;
	}
	return tty_write(f, buf, count, pos);
}

[[gnu::regparm(2)]] unsigned tty_poll(file* f, poll_hook* wait)
{
	tty* tp = file_tty(f);
	if (tty_paranoia_check(tp, file_inode(f), "tty_poll"))
		return 0;
	tty_ldisc* ld = tty_ldisc_ref_wait(tp);
	unsigned r = ld->ops->poll ? ld->ops->poll(tp, f, wait) : 0;
	tty_ldisc_deref(ld);
	return r;
}

int tty_fasync(int fd, file* f, int on)
{
	tty* tp = file_tty(f);
	if (!tp || tp->magic != TTY_MAGIC)
		return 0;
	kernel_lock_guard bkl;
	int r = fasync_helper(fd, f, on, &tp->fasync);
	// Only a positive result means that an entry was added or removed; otherwise the owner and the
	// wake-up threshold stay as they are.
	if (r <= 0)
		return r;
	if (on) {
		// With a subscriber a single byte is enough to wake; when the last one leaves, the
		// threshold goes back to N_TTY_BUF_SIZE. It is left alone while a reader sleeps.
		if (!waitqueue_active(&tp->read_wait))
			tp->minimum_to_wake = 1;
		pid* owner;
		int type;
		{
			spin_irqsave_guard guard(&tp->ctrl_lock);
			// Signals go to the foreground group, or to the caller if there is none. The reference
			// keeps the pid valid once ctrl_lock is dropped.
			if (tp->pgrp) {
				owner = get_pid(tp->pgrp);
				type = PIDTYPE_PGID;
			} else {
				owner = get_pid(task_pid(current));
				type = PIDTYPE_PID;
			}
		}
		r = __f_setown(f, owner, type, 0);
		put_pid(owner);
		return r;
	} else if (!tp->fasync && !waitqueue_active(&tp->read_wait)) {
		tp->minimum_to_wake = N_TTY_BUF_SIZE;
	}
	return 0;
}

void tty_kill_fasync(tty* tp, int band_out)
{
	if (tp->fasync)
		kill_fasync(&tp->fasync, ttysig::IO, band_out ? POLL_OUT : POLL_IN);
}

int tty_generic_resize(tty* tp, winsize* ws)
{
	mutex_lock(&tp->termios_mutex);
	// An unchanged size sends no signal. WINCH goes out before the new size is stored, but
	// TIOCGWINSZ takes the same mutex, so a signalled task that asks waits and gets the new size.
	if (memcmp(ws, &tp->winsize_, sizeof(*ws))) {
		pid* pg = tty_get_pgrp(tp);
		if (pg)
			kill_pgrp(pg, ttysig::WINCH, 1);
		put_pid(pg);
		tp->winsize_ = *ws;
	}
	mutex_unlock(&tp->termios_mutex);
	return 0;
}

// Succeeds at once if the caller leads the session that has this terminal. Otherwise the caller
// must be a leader without a terminal. One held by another session can be taken only with arg 1
// and CAP_SYS_ADMIN, and that session then loses it.
static int tiocsctty(tty* tp, int arg)
{
	if (task_session_leader(current) && task_session_pid(current) == tp->session)
		return 0;
	mutex_lock(&tty_mutex);
	int ret = 0;
	if (!task_session_leader(current) || task_ctty(current)) {
		ret = -EPERM;
	} else if (tp->session) {
		if (arg == 1 && capable(CAP_SYS_ADMIN))
			tty_session_drop_ctty(tp->session);
		else
			ret = -EPERM;
	}
	if (!ret)
		tty_attach_ctty(tp);
	mutex_unlock(&tty_mutex);
	return ret;
}

static int tiocspgrp(tty* tp, tty* real, user_ptr<const int> up)
{
	// -EIO, the answer to an orphaned background group, becomes -ENOTTY here; a restart request is
	// passed on as it is.
	int r = tty_check_change(real);
	if (r == -EIO)
		return -ENOTTY;
	if (r)
		return r;
	if (task_ctty(current) != real || real->session != task_session_pid(current))
		return -ENOTTY;
	int pgrp_nr;
	if (get_user(pgrp_nr, up))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;
	// Held from the lookup on: the group's last member may exit, and its
	// pid go, while this call is preempted.
	pid_ref pg = find_get_pid_ref(pgrp_nr);
	if (!pg)
		return -ESRCH;
	// The group must still have a member and belong to the caller's session. The two results are
	// taken inside the read section and acted on after it.
	rcu_read_lock();
	bool members = pid_task(pg.get(), PIDTYPE_PGID) != nullptr;
	bool same_session = members && pgrp_session_get(pg.get()) == task_session_pid(current);
	rcu_read_unlock();
	if (!members)
		return -ESRCH;
	if (!same_session)
		return -EPERM;
	(void)tp;
	unsigned long f = spin_lock_irqsave(&real->ctrl_lock);
	put_pid(real->pgrp);
	// Hands the reference held since the lookup to the terminal, which puts it when the group
	// changes. The earlier returns drop it through pid_ref.
	real->pgrp = pg.release();
	spin_unlock_irqrestore(&real->ctrl_lock, f);
	return 0;
}

// Hardware that times the break itself is given the duration. Otherwise the break is switched on
// with -1 and off with 0, with other writers locked out between. A signal shortens the sleep, but
// the break is still switched off before -EINTR is returned.
int tty_send_break(tty* tp, unsigned duration)
{
	if (!tp->ops->break_ctl)
		return 0;
	if (tp->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
		return tp->ops->break_ctl(tp, duration);
	if (mutex_lock_interruptible(&tp->atomic_write_lock))
		return -EINTR;
	int r = tp->ops->break_ctl(tp, -1);
	if (!r) {
		if (!signal_pending(current))
			msleep_interruptible(duration);
		r = tp->ops->break_ctl(tp, 0);
	}
	mutex_unlock(&tp->atomic_write_lock);
	return signal_pending(current) ? -EINTR : r;
}

namespace {

// One terminal ioctl in flight; `real` is the slave end when it comes
// through a pty master, where the session and window size live.
struct tty_ioctl_call {
	file* f;
	tty* tp;
	tty* real;
	unsigned cmd;
	unsigned long arg;
	// The same value as arg, as a user pointer; commands that take a plain number read arg.
	user_ptr<void> up;
};

// With a nonzero arg no break is sent: the gate has already waited for the output to drain, and
// that is the whole effect.
int tty_ioc_tcsbrk(const tty_ioctl_call& c) { return c.arg ? 0 : tty_send_break(c.tp, 250); }

// Flushing the flip buffers is only this layer's part: the driver and the
// line discipline still see the command.
int tty_ioc_tcflsh(const tty_ioctl_call& c)
{
	// 0 selects input and 2 both directions. Flip buffers hold only input, so a flush of output
	// alone leaves them.
	if (c.arg == 0 || c.arg == 2)
		tty_flip_flush(c.tp);
	return 0;
}

int tty_ioc_tiocexcl(const tty_ioctl_call& c)
{
	set_bit(TTY_EXCLUSIVE, &c.tp->flags);
	return 0;
}

int tty_ioc_tiocnxcl(const tty_ioctl_call& c)
{
	clear_bit(TTY_EXCLUSIVE, &c.tp->flags);
	return 0;
}

int tty_ioc_tiocsctty(const tty_ioctl_call& c) { return tiocsctty(c.tp, static_cast<int>(c.arg)); }

int tty_ioc_tiocgpgrp(const tty_ioctl_call& c)
{
	// Ownership is tested only on a direct call. Through a pty master tp and real differ, and the
	// holder of the master may ask without having the slave as its terminal.
	if (c.tp == c.real && task_ctty(current) != c.real)
		return -ENOTTY;
	return put_user(pid_vnr(c.real->pgrp), c.up.cast<int>()) ? -EFAULT : 0;
}

int tty_ioc_tiocspgrp(const tty_ioctl_call& c) { return tiocspgrp(c.tp, c.real, c.up.cast<const int>()); }

// Faking input needs the terminal to be the caller's own or CAP_SYS_ADMIN,
// checked before the byte is read.
int tty_ioc_tiocsti(const tty_ioctl_call& c)
{
	if (task_ctty(current) != c.tp && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	u8 ch;
	if (get_user(ch, c.up.cast<u8>()))
		return -EFAULT;
	// The byte goes straight to the discipline and so overtakes input still waiting in the flip
	// buffers.
	tty_ldisc* ld = tty_ldisc_ref_wait(c.tp);
	char flag = TTY_NORMAL;
	ld->ops->receive_buf(c.tp, &ch, &flag, 1);
	tty_ldisc_deref(ld);
	return 0;
}

int tty_ioc_tiocgwinsz(const tty_ioctl_call& c)
{
	mutex_lock(&c.real->termios_mutex);
	winsize ws = c.real->winsize_;
	mutex_unlock(&c.real->termios_mutex);
	return copy_out(c.up.cast<winsize>(), ws) ? -EFAULT : 0;
}

int tty_ioc_tiocswinsz(const tty_ioctl_call& c)
{
	winsize ws;
	if (copy_in(&ws, c.up.cast<winsize>()))
		return -EFAULT;
	if (c.real->ops->resize)
		return c.real->ops->resize(c.real, &ws);
	return tty_generic_resize(c.real, &ws);
}

int tty_ioc_tiocmget(const tty_ioctl_call& c)
{
	if (!c.tp->ops->tiocmget)
		return -EINVAL;
	int r = c.tp->ops->tiocmget(c.tp, c.f);
	// A result of 0 or more is the state of the lines, not a status: it is stored for the user and
	// the call returns 0.
	if (r >= 0)
		r = put_user(r, c.up.cast<int>()) ? -EFAULT : 0;
	return r;
}

// Set, clear or replace the modem lines the caller may drive.
int tty_ioc_tiocmset(const tty_ioctl_call& c)
{
	if (!c.tp->ops->tiocmset)
		return -EINVAL;
	unsigned v;
	if (get_user(v, c.up.cast<unsigned>()))
		return -EFAULT;
	unsigned set = 0, clear = 0;
	if (c.cmd == TIOCMBIS)
		set = v;
	else if (c.cmd == TIOCMBIC)
		clear = v;
	else {
		set = v;
		// The lines not named in v are switched off. If v holds DTR alone, set is DTR and clear,
		// after the mask, is RTS, OUT1, OUT2 and LOOP.
		clear = ~v;
	}
	constexpr unsigned mask = TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	return c.tp->ops->tiocmset(c.tp, c.f, set & mask, clear & mask);
}

// Console output redirected to this terminal; asked again through the
// redirect itself, the redirect is undone.
int tty_ioc_tioccons(const tty_ioctl_call& c)
{
	if (is_pty_master(c.tp))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Only files opened through the console device have this write method, so it shows which side
	// the request came from.
	if (c.f->f_op->write == tty_console_redirect_write) {
		file* old;
		{
			spin_irqsave_guard guard(&redirect_lock);
			old = redirect;
			redirect = nullptr;
		}
		if (old)
			fput(old);
		return 0;
	}
	spin_irqsave_guard guard(&redirect_lock);
	if (redirect)
		return -EBUSY;
	// `redirect` owns this reference until a later TIOCCONS undoes it or tty_vhangup takes it
	// over.
	file_get(c.f);
	redirect = c.f;
	return 0;
}

int tty_ioc_fionbio(const tty_ioctl_call& c)
{
	int v;
	if (get_user(v, c.up.cast<int>()))
		return -EFAULT;
	kernel_lock_guard bkl;
	if (v)
		c.f->f_flags |= O_NONBLOCK;
	else
		c.f->f_flags &= ~O_NONBLOCK;
	return 0;
}

int tty_ioc_tiocnotty(const tty_ioctl_call& c)
{
	if (task_ctty(current) != c.tp)
		return -ENOTTY;
	tty_drop_own_ctty();
	return 0;
}

int tty_ioc_tiocgetd(const tty_ioctl_call& c)
{
	return put_user(c.tp->ldisc.ops->num, c.up.cast<int>()) ? -EFAULT : 0;
}

int tty_ioc_tiocsetd(const tty_ioctl_call& c)
{
	int ld;
	if (get_user(ld, c.up.cast<int>()))
		return -EFAULT;
	kernel_lock_guard bkl;
	return tty_ldisc_switch(c.tp, ld);
}

// arg counts tenths of a second: 5 becomes 500 ms, and 0 stands for the usual 250 ms.
int tty_ioc_tcsbrkp(const tty_ioctl_call& c) { return tty_send_break(c.tp, c.arg ? c.arg * 100 : 250); }

int tty_ioc_tiocsbrk(const tty_ioctl_call& c)
{
	// The break stays on until TIOCCBRK ends it. A driver without break_ctl reports success and
	// does nothing.
	return c.tp->ops->break_ctl ? c.tp->ops->break_ctl(c.tp, -1) : 0;
}

int tty_ioc_tioccbrk(const tty_ioctl_call& c)
{
	return c.tp->ops->break_ctl ? c.tp->ops->break_ctl(c.tp, 0) : 0;
}

int tty_ioc_tiocgsid(const tty_ioctl_call& c)
{
	if ((c.tp == c.real && task_ctty(current) != c.real) || !c.real->session)
		return -ENOTTY;
	return put_user(pid_vnr(c.real->session), c.up.cast<int>()) ? -EFAULT : 0;
}

// How a command is let through before its handler runs: a line change
// must pass tty_check_change (a background caller is stopped or refused),
// and one that drains waits for queued output first, giving up on a
// signal.  A row that passes on runs and then still goes to the driver
// and line discipline, like a command this table lacks.
enum class tty_ioc_gate : u8 { none, change, change_and_drain };

struct tty_ioctl_row {
	unsigned cmd;
	int (*run)(const tty_ioctl_call& c);
	tty_ioc_gate gate;
	bool passes_on;
};

// The three modem line rows share one handler, which tells them apart by cmd.
constexpr tty_ioctl_row tty_ioctl_rows[] = {
	{ TCSBRK, tty_ioc_tcsbrk, tty_ioc_gate::change_and_drain, false },
	{ TCFLSH, tty_ioc_tcflsh, tty_ioc_gate::none, true },
	{ TIOCEXCL, tty_ioc_tiocexcl, tty_ioc_gate::none, false },
	{ TIOCNXCL, tty_ioc_tiocnxcl, tty_ioc_gate::none, false },
	{ TIOCSCTTY, tty_ioc_tiocsctty, tty_ioc_gate::none, false },
	{ TIOCGPGRP, tty_ioc_tiocgpgrp, tty_ioc_gate::none, false },
	{ TIOCSPGRP, tty_ioc_tiocspgrp, tty_ioc_gate::none, false },
	{ TIOCSTI, tty_ioc_tiocsti, tty_ioc_gate::none, false },
	{ TIOCGWINSZ, tty_ioc_tiocgwinsz, tty_ioc_gate::none, false },
	{ TIOCSWINSZ, tty_ioc_tiocswinsz, tty_ioc_gate::none, false },
	{ TIOCMGET, tty_ioc_tiocmget, tty_ioc_gate::none, false },
	{ TIOCMBIS, tty_ioc_tiocmset, tty_ioc_gate::none, false },
	{ TIOCMBIC, tty_ioc_tiocmset, tty_ioc_gate::none, false },
	{ TIOCMSET, tty_ioc_tiocmset, tty_ioc_gate::none, false },
	{ TIOCCONS, tty_ioc_tioccons, tty_ioc_gate::none, false },
	{ FIONBIO, tty_ioc_fionbio, tty_ioc_gate::none, false },
	{ TIOCNOTTY, tty_ioc_tiocnotty, tty_ioc_gate::none, false },
	{ TIOCGETD, tty_ioc_tiocgetd, tty_ioc_gate::none, false },
	{ TIOCSETD, tty_ioc_tiocsetd, tty_ioc_gate::change_and_drain, false },
	{ TCSBRKP, tty_ioc_tcsbrkp, tty_ioc_gate::change_and_drain, false },
	{ TIOCSBRK, tty_ioc_tiocsbrk, tty_ioc_gate::change_and_drain, false },
	{ TIOCCBRK, tty_ioc_tioccbrk, tty_ioc_gate::change, false },
	{ TIOCGSID, tty_ioc_tiocgsid, tty_ioc_gate::none, false },
};

const tty_ioctl_row* tty_ioctl_find(unsigned cmd)
{
	for (const tty_ioctl_row& r : tty_ioctl_rows)
		if (r.cmd == cmd)
			return &r;
	return nullptr;
}

int tty_ioctl_gate_check(tty* tp, tty_ioc_gate gate)
{
	if (gate == tty_ioc_gate::none)
		return 0;
	// Made on the terminal the call came in on, not on the slave behind a pty master.
	if (int r = tty_check_change(tp))
		return r;
	if (gate == tty_ioc_gate::change_and_drain) {
		tty_wait_until_sent(tp, 0);
		if (signal_pending(current))
			return -EINTR;
	}
	return 0;
}

// A command this layer does not finish: the driver's first, then the
// line discipline's, EINVAL when neither knows it.
long tty_ioctl_pass_on(const tty_ioctl_call& c)
{
	if (c.tp->ops->ioctl) {
		int r = c.tp->ops->ioctl(c.tp, c.f, c.cmd, c.arg);
		if (r != -ENOIOCTLCMD)
			return r;
	}
	tty_ldisc* ld = tty_ldisc_ref_wait(c.tp);
	int r = -EINVAL;
	if (ld->ops->ioctl) {
		r = ld->ops->ioctl(c.tp, c.f, c.cmd, c.arg);
		// ENOIOCTLCMD is only the sign between layers for a command they do not know, and must not
		// reach the user.
		if (r == -ENOIOCTLCMD)
			r = -EINVAL;
	}
	tty_ldisc_deref(ld);
	return r;
}

} // namespace

long tty_ioctl(file* f, unsigned cmd, unsigned long arg)
{
	tty* tp = file_tty(f);
	if (tty_paranoia_check(tp, file_inode(f), "tty_ioctl"))
		return -EINVAL;
	const tty_ioctl_call c{ f, tp, is_pty_master(tp) ? tp->link : tp, cmd, arg, user_ptr<void>::from_addr(arg) };
	const tty_ioctl_row* row = tty_ioctl_find(cmd);
	if (row) {
		if (int r = tty_ioctl_gate_check(tp, row->gate))
			return r;
		// The result of a row that passes on is dropped, so its handler must have nothing to
		// report; tty_ioc_tcflsh returns 0 in each case.
		int r = row->run(c);
		if (!row->passes_on)
			return r;
	}
	return tty_ioctl_pass_on(c);
}

// ---- tables ------------------------------------------------------------------

static loff_t no_llseek(file*, loff_t, int) { return -ESPIPE; }

const file_ops tty_file_ops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.ioctl_nolock = tty_ioctl,
	.open = tty_open,
	.release = tty_file_release,
	.fasync = tty_fasync,
};

// Differs from tty_file_ops only in write, and both tty_vhangup and TIOCCONS recognise console
// files by it.
const file_ops console_file_ops = {
	.llseek = no_llseek,
	.read = tty_read,
	.write = tty_console_redirect_write,
	.poll = tty_poll,
	.ioctl_nolock = tty_ioctl,
	.open = tty_open,
	.release = tty_file_release,
	.fasync = tty_fasync,
};

// Needs no open method, as it is only put into files that are already open.
const file_ops tty_hungup_file_ops = {
	.llseek = no_llseek,
	.read = hung_up_tty_read,
	.write = hung_up_tty_write,
	.poll = hung_up_tty_poll,
	.ioctl_nolock = hung_up_tty_ioctl,
	.release = tty_file_release,
};

// ---- start-up ----------------------------------------------------------------

void run_console_initcalls()
{
	// Comes first, because terminals set up by the console calls attach to the default discipline.
	tty_ldisc_register_default();
	for (initcall_t* call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}

int tty_class_setup()
{
	class_* c = class_create(nullptr, "tty");
	if (IS_ERR(c))
		return PTR_ERR(c);
	// Until this is set, or if the class cannot be made, the device node helpers do nothing.
	tty_class = c;
	return 0;
}
postcore_initcall(tty_class_setup);

namespace {
cdev tty_cdev, console_cdev;
}

static int __init tty_nodes_setup()
{
	// The two fixed numbers set up here are the ones tty_open treats on their own, without
	// searching the driver list. Failing to claim either stops the boot.
	cdev_init(&tty_cdev, &tty_file_ops);
	if (cdev_add(&tty_cdev, MKDEV(5, 0), 1) || register_chrdev_region(MKDEV(5, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	(void)tty_class_device_create(MKDEV(5, 0), nullptr, "tty");
	cdev_init(&console_cdev, &console_file_ops);
	if (cdev_add(&console_cdev, MKDEV(5, 1), 1) ||
	    register_chrdev_region(MKDEV(5, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	(void)tty_class_device_create(MKDEV(5, 1), nullptr, "console");
	vt_tty_driver_init(&tty_file_ops);
	return 0;
}
device_initcall(tty_nodes_setup);
