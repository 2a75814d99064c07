// Pseudo-terminals: pairs of terminals joined back to back.  Opening
// /dev/ptmx creates a pair and returns its master; the slave appears in
// devpts under the pair's index.
#include <zuvex/bitops.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/pid.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/sysctl.h>
#include <zuvex/tty.h>
#include <zuvex/uaccess.h>

// Each pair is two tty objects joined through their link pointers, and what one end writes goes
// straight into the line discipline of the other. pty_mux_open reserves an index, has the tty
// layer set up the master, where pty_pair_install makes the slave, and then publishes the slave's
// devpts node. The two drivers share their operations except lookup, ioctl and resize, so the code
// asks is_master where the ends differ. A final close flags the other end with TTY_OTHER_CLOSED;
// closing the master also removes the node and hangs up the slave.
int pty_limit = 4096;   // kernel/pty "max"
int pty_count;          // kernel/pty "nr"

namespace {

constexpr int NR_UNIX98_PTY_MAX = 1 << 20;

tty_driver* ptm_driver;
tty_driver* pts_driver;

bool is_master(tty* tp) { return tp->driver->subtype == PTY_TYPE_MASTER; }

void pty_close(tty* tp, file*)
{
	if (is_master(tp)) {
		if (unguarded_read(tp->count) > 1)
			printk(KERN_WARNING "pty_close: bad pty master count %d\n", unguarded_read(tp->count));
	} else if (unguarded_read(tp->count) > 2) {
		// pty_pair_install put one count on the slave for its master, so the last user closing the
		// slave still sees 2. At 3 or more another user remains and nothing is torn down.
		return;
	}
	wake_up_interruptible(&tp->read_wait);
	wake_up_interruptible(&tp->write_wait);
	tp->packet = false;
	tty* o = tp->link;
	if (!o)
		return;
	o->packet = false;
	// Set before the wake-ups, so that a reader or writer woken at the other end finds the flag
	// already there.
	set_bit(TTY_OTHER_CLOSED, &o->flags);
	wake_up_interruptible(&o->read_wait);
	wake_up_interruptible(&o->write_wait);
	if (is_master(tp)) {
		// Now both ends carry the flag, and pty_open refuses either with -EIO.
		set_bit(TTY_OTHER_CLOSED, &tp->flags);
		devpts_remove_pty_node(o);
		tty_vhangup(o);
	}
}

void pty_unthrottle(tty* tp)
{
	tty* o = tp->link;
	if (!o)
		return;
	tty_wakeup(o);
	// Marks the end as throttled again, the state pty_open starts it in.
	set_bit(TTY_THROTTLED, &tp->flags);
}

// Returns how many bytes the other end took, which may be fewer than asked: with 300 to send and a
// receive_room of 100, 100 are delivered and the caller still has 200 to offer. A stopped or
// unlinked end takes 0.
int pty_write(tty* tp, const u8* buf, int count)
{
	tty* to = tp->link;
	if (!to || tp->stopped)
		return 0;
	int c = min_t(count, static_cast<int>(to->receive_room));
	if (c > 0)
		to->ldisc.ops->receive_buf(to, buf, nullptr, c);
	return c;
}

int pty_write_room(tty* tp)
{
	if (!tp->link || tp->stopped)
		return 0;
	return tp->link->receive_room;
}

int pty_chars_in_buffer(tty* tp)
{
	tty* to = tp->link;
	if (!to || !to->ldisc.ops->chars_in_buffer)
		return 0;
	int count = to->ldisc.ops->chars_in_buffer(to);
	if (!is_master(tp))
		return count;
	// The master sees small backlogs as empty: 2047 pending bytes give 0, 2048 give 2048. The
	// slave gets the exact count above.
	return count < 2048 ? 0 : count;
}

void pty_set_termios(tty* tp, termios*)
{
	// No serial line is involved, so a request for another character size or for parity is
	// overridden.
	tp->termios_p->c_cflag &= ~(CSIZE | PARENB);
	tp->termios_p->c_cflag |= CS8 | CREAD;
}

void pty_flush_buffer(tty* tp)
{
	tty* to = tp->link;
	if (!to)
		return;
	if (to->ldisc.ops->flush_buffer)
		to->ldisc.ops->flush_buffer(to);
	if (to->packet) {
		unsigned long f = spin_lock_irqsave(&tp->ctrl_lock);
		tp->ctrl_status |= TIOCPKT_FLUSHWRITE;
		spin_unlock_irqrestore(&tp->ctrl_lock, f);
		// A flush brings no data that would wake a packet-mode reader, so it is woken here to
		// collect the status bit.
		wake_up_interruptible(&to->read_wait);
	}
}

int pty_open(tty* tp, file*)
{
	if (!tp || !tp->link)
		return -ENODEV;
	if (test_bit(TTY_OTHER_CLOSED, &tp->flags))
		return -EIO;
	// The lock bit sits on the master, so this test holds back a slave until TIOCSPTLCK with a
	// zero value clears it.
	if (test_bit(TTY_PTY_LOCK, &tp->link->flags))
		return -EIO;
	// Both directions expect 1: a slave finds its master open once, and a new master finds the
	// count pty_pair_install put on the slave.
	if (unguarded_read(tp->link->count) != 1)
		return -EIO;
	// The last close of a slave left this flag on the master; opening the slave again takes it
	// off.
	clear_bit(TTY_OTHER_CLOSED, &tp->link->flags);
	set_bit(TTY_THROTTLED, &tp->flags);
	return 0;
}

int pty_resize(tty* tp, winsize* ws)
{
	tty* pty = tp->link;
	mutex_lock(&tp->termios_mutex);
	// Setting the same size again sends no signal. After a change both foreground groups get
	// WINCH, but a group that is in front at both ends gets it once.
	if (memcmp(ws, &tp->winsize_, sizeof(*ws))) {
		pid* pgrp = tty_get_pgrp(tp);
		pid* rpgrp = tty_get_pgrp(pty);
		if (pgrp)
			kill_pgrp(pgrp, ttysig::WINCH, 1);
		if (rpgrp && rpgrp != pgrp)
			kill_pgrp(rpgrp, ttysig::WINCH, 1);
		put_pid(pgrp);
		put_pid(rpgrp);
		tp->winsize_ = *ws;
		pty->winsize_ = *ws;
	}
	mutex_unlock(&tp->termios_mutex);
	return 0;
}

// Nothing in tp changes until every allocation has succeeded, so the failure paths have only the
// new partner to undo.
int pty_pair_install(tty_driver* d, tty* tp) __must_hold(tty_mutex)
{
	int idx = tp->index;
	tty* o = tty_alloc_instance_for(d->other, idx);
	if (!o)
		return -ENOMEM;
	// One block holds two termios, the live settings and then the locked ones, so the single kfree
	// in pty_shutdown releases both.
	auto* t1 = kzalloc_array<termios>(2, GFP_KERNEL);
	auto* t2 = kzalloc_array<termios>(2, GFP_KERNEL);
	if (!t1 || !t2) {
		kfree(t1);
		kfree(t2);
		tty_ldisc_release_num(o->ldisc.ops);
		kfree(o);
		return -ENOMEM;
	}
	*t1 = d->init_termios;
	tp->termios_p = t1;
	tp->termios_locked = t1 + 1;
	*t2 = d->other->init_termios;
	o->termios_p = t2;
	o->termios_locked = t2 + 1;
	{
		preempt_guard g;
		d->other->refcount++;
		d->refcount++;
	}
	if (d->subtype == PTY_TYPE_MASTER)
		o->count++;
	tp->link = o;
	o->link = tp;
	tp->count++;
	pty_count++;
	return 0;
}

void pty_pair_remove(tty_driver*, tty*) { pty_count--; }

// The final free runs shutdown instead of remove, so the pair count drops
// here, once per pair (at the master).
void pty_shutdown(tty* tp)
{
	if (is_master(tp))
		pty_pair_remove(tp->driver, tp);
	kfree(tp->termios_p);
	tp->termios_p = nullptr;
}

tty* ptm_lookup(tty_driver*, inode* ino, int idx)
{
	// devpts hands back the slave, so the master is reached over its link.
	tty* slave = devpts_inode_tty(ino, idx);
	return slave ? slave->link : nullptr;
}

tty* pts_lookup(tty_driver*, inode* ino, int idx)
{
	tty* tp = devpts_inode_tty(ino, idx);
	// A missing slave is an error here, not a null as in ptm_lookup: pairs are created through
	// /dev/ptmx, not by opening a slave's name.
	return tp ? tp : reinterpret_cast<tty*>(-EIO);
}

int ptm_ioctl(tty* tp, file*, unsigned cmd, unsigned long arg)
{
	switch (cmd) {
	case TIOCSPTLCK: {
		int v;
		if (get_user(v, user_ptr<int>::from_addr(arg)))
			return -EFAULT;
		if (v)
			set_bit(TTY_PTY_LOCK, &tp->flags);
		else
			clear_bit(TTY_PTY_LOCK, &tp->flags);
		return 0;
	}
	case TIOCGPTN:
		return put_user(static_cast<unsigned>(tp->index), user_ptr<unsigned>::from_addr(arg)) ? -EFAULT : 0;
	}
	return -ENOIOCTLCMD;
}

const tty_driver_ops ptm_ops = {
	.lookup = ptm_lookup, .install = pty_pair_install, .remove = pty_pair_remove,
	.open = pty_open, .close = pty_close, .shutdown = pty_shutdown, .write = pty_write,
	.write_room = pty_write_room, .chars_in_buffer = pty_chars_in_buffer, .ioctl = ptm_ioctl,
	.set_termios = pty_set_termios, .unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer, .resize = pty_resize,
};

const tty_driver_ops pts_ops = {
	.lookup = pts_lookup, .install = pty_pair_install, .remove = pty_pair_remove,
	.open = pty_open, .close = pty_close, .shutdown = pty_shutdown, .write = pty_write,
	.write_room = pty_write_room, .chars_in_buffer = pty_chars_in_buffer,
	.set_termios = pty_set_termios, .unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
};

int pty_mux_open(inode* ino, file* f)
{
	kernel_lock_guard bkl;
	int index = devpts_alloc_index(ino);
	if (index < 0)
		return index;
	tty* tp;
	{
		mutex_guard guard(&tty_mutex);
		tp = tty_init_dev(ptm_driver, index, 1);
	}
	if (IS_ERR(tp)) {
		// Until the tty exists the index must be given back by hand; later failures go through
		// tty_release_dev.
		devpts_release_index(ino, index);
		return PTR_ERR(tp);
	}
	// Locked before the node is added, so a process that finds the name at once still cannot open
	// the slave.
	set_bit(TTY_PTY_LOCK, &tp->flags);
	f->private_data = tp;
	file_list_move_tty(f, tp);
	int retval = devpts_add_pty_node(ino, tp->link);
	if (!retval)
		retval = ptm_driver->ops->open(tp, f);
	if (retval)
		tty_release_dev(f);
	return retval;
}

file_ops ptmx_fops;
cdev ptmx_cdev;

termios pty_init_termios(bool master)
{
	termios t = tty_std_termios;
	// Echo, line editing and character translation are left to the slave, which keeps the standard
	// flags; the master passes bytes unchanged.
	if (master) {
		t.c_iflag = 0;
		t.c_oflag = 0;
		t.c_lflag = 0;
	}
	t.c_cflag = B38400 | CS8 | CREAD;
	t.c_ispeed = t.c_ospeed = 38400;
	return t;
}

// kernel/pty: the index limit devpts applies and the number of pairs.
int pty_limit_min = 0, pty_limit_max = NR_UNIX98_PTY_MAX;
sysctl_table pty_table[] = {
	{ 0, "max", &pty_limit, sizeof(int), 0644, nullptr, nullptr, proc_dointvec_minmax, sysctl_intvec, &pty_limit_min,
		&pty_limit_max },
	{ 0, "nr", &pty_count, sizeof(int), 0444, nullptr, nullptr, proc_dointvec, nullptr, nullptr, nullptr },
	{},
};
const sysctl_path pty_path[] = { { 1, "kernel" }, { 0, "pty" }, {} };

} // namespace

static int __init pty_setup()
{
	ptm_driver = alloc_tty_driver(NR_UNIX98_PTY_MAX);
	if (!ptm_driver)
		panic("Couldn't allocate Unix98 ptm driver");
	pts_driver = alloc_tty_driver(NR_UNIX98_PTY_MAX);
	if (!pts_driver)
		panic("Couldn't allocate Unix98 pts driver");
	constexpr int fl = TTY_DRIVER_RESET_TERMIOS | TTY_DRIVER_REAL_RAW | TTY_DRIVER_DYNAMIC_DEV |
		TTY_DRIVER_DEVPTS_MEM;
	ptm_driver->driver_name = "pty_master";
	ptm_driver->name = "ptm";
	ptm_driver->major = 128;
	ptm_driver->type = TTY_DRIVER_TYPE_PTY;
	ptm_driver->subtype = PTY_TYPE_MASTER;
	ptm_driver->init_termios = pty_init_termios(true);
	ptm_driver->flags = fl;
	ptm_driver->other = pts_driver;
	tty_set_operations(ptm_driver, &ptm_ops);
	pts_driver->driver_name = "pty_slave";
	pts_driver->name = "pts";
	pts_driver->major = 136;
	pts_driver->type = TTY_DRIVER_TYPE_PTY;
	pts_driver->subtype = PTY_TYPE_SLAVE;
	pts_driver->init_termios = pty_init_termios(false);
	pts_driver->flags = fl;
	pts_driver->other = ptm_driver;
	tty_set_operations(pts_driver, &pts_ops);
	{
		preempt_guard g;   // each holds its partner
		ptm_driver->refcount++;
		pts_driver->refcount++;
	}
	// Registration comes after the partner pointers, operations and counts are set, because a
	// registered driver may be used at once.
	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");
	if (!register_sysctl_paths(pty_path, pty_table))
		printk(KERN_ERR "pty: cannot register the kernel/pty tunables\n");
	tty_copy_file_ops(&ptmx_fops, &tty_file_ops);
	ptmx_fops.open = pty_mux_open;
	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(5, 2), 1) || register_chrdev_region(MKDEV(5, 2), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver\n");
	(void)tty_register_device_named(MKDEV(5, 2), "ptmx");
	return 0;
}
device_initcall(pty_setup);
