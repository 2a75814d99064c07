// The /proc/irq tree: a directory per line with its detector statistics
// ("spurious") and a file ("irq") through which a user program waits for
// the line's interrupts, and a directory per named action.
#include <asm/irqflags.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/irq.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/poll.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/wait.h>

namespace {

proc_dir_entry* root_irq_dir;

constexpr unsigned READABLE = POLLIN | POLLRDNORM;
static_assert(READABLE == 65);

unsigned line_of(inode* ino)
{
	return static_cast<unsigned>(reinterpret_cast<unsigned long>(PDE(ino)->data));
}

int spurious_show(seq_stream* m, void*)
{
	irq_descriptor* d = &irq_desc[reinterpret_cast<unsigned long>(m->owner_data)];
	seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", d->count, d->unhandled,
		jiffies_to_msecs(d->last_unhandled));
	return 0;
}

int spurious_open(inode* ino, file* f)
{
	return single_open(f, spurious_show, PDE(ino)->data);
}

const file_ops spurious_fops = { .llseek = seq_lseek, .read = seq_read, .open = spurious_open,
	.release = single_release };

// One open "irq" file; the record is also the action's device id.
struct irq_user_waiter {
	unsigned irq;
	waitqueue_head wait;
	int count;
	char name[16];
};
static_assert(sizeof(irq_user_waiter::name) == TASK_COMM_LEN);

int irq_user_handler(unsigned irq, void* dev_id)
{
	auto* w = static_cast<irq_user_waiter*>(dev_id);
	if (w->irq != irq)
		BUG();
	// Off until the user side has seen it and asks again.
	disable_irq_nosync(irq);
	w->count++;
	wake_up(&w->wait);
	return IRQ_HANDLED;
}

int count_read(irq_user_waiter* w)
{
	return __atomic_load_n(&w->count, __ATOMIC_RELAXED);
}

void reenable_if_off(unsigned irq)
{
	if (irq_desc[irq].status & IRQ_DISABLED)
		enable_irq(irq);
}

int irq_file_open(inode* ino, file* f)
{
	auto* w = kzalloc_obj<irq_user_waiter>(GFP_KERNEL);
	if (!w)
		return -ENOMEM;
	strlcpy(w->name, current->comm, sizeof(w->name));
	init_waitqueue_head(&w->wait);
	w->irq = line_of(ino);
	if (int r = request_irq(w->irq, irq_user_handler, IRQF_DISABLED, w->name, w)) {
		kfree(w);
		return r;
	}
	f->private_data = w;
	return 0;
}

ssize_t irq_file_read(file* f, user_ptr<char> buf, size_t len, loff_t* pos)
{
	auto* w = static_cast<irq_user_waiter*>(f->private_data);
	if (len < 4)
		return -EINVAL;
	if (!count_read(w)) {
		reenable_if_off(w->irq);
		if (f->f_flags & O_NONBLOCK)
			return -EAGAIN;
	}
	while (!count_read(w)) {
		wait_queue wq;
		init_wait(&wq);
		prepare_to_wait(&w->wait, &wq, TASK_INTERRUPTIBLE);
		if (!count_read(w))
			schedule();
		finish_wait(&w->wait, &wq);
		if (signal_pending(current))
			return -ERESTARTSYS;
	}
	int n = count_read(w);
	if (copy_to_user(buf, &n, sizeof(n)))
		return -EFAULT;
	*pos += sizeof(n);
	// Interrupts that arrived after the copy stay counted.
	unsigned long flags = local_irq_save();
	w->count -= n;
	local_irq_restore(flags);
	return sizeof(n);
}

[[gnu::regparm(2)]] unsigned irq_file_poll(file* f, poll_hook* hook)
{
	auto* w = static_cast<irq_user_waiter*>(f->private_data);
	if (count_read(w) > 0)
		return READABLE;
	reenable_if_off(w->irq);
	poll_wait(f, &w->wait, hook);
	return count_read(w) > 0 ? READABLE : 0;
}

int irq_file_release(inode*, file* f)
{
	auto* w = static_cast<irq_user_waiter*>(f->private_data);
	free_irq(w->irq, w);
	f->private_data = nullptr;
	kfree(w);
	return 0;
}

const file_ops irq_file_fops = { .read = irq_file_read, .poll = irq_file_poll, .open = irq_file_open,
	.release = irq_file_release };

} // namespace

void irq_proc_register_line(unsigned irq, irq_descriptor* d)
{
	if (!root_irq_dir || d->chip == &irq_chip_none || d->dir)
		return;
	char name[11];
	snprintf(name, sizeof(name), "%u", irq);
	proc_dir_entry* dir = proc_mkdir(name, root_irq_dir);
	if (!dir)
		return;
	// The directory with both files or not at all: the line's next
	// registration tries again.
	void* data = reinterpret_cast<void*>(static_cast<unsigned long>(irq));
	if (!proc_create_data("spurious", 0444, dir, &spurious_fops, data) ||
		!proc_create_data("irq", 0600, dir, &irq_file_fops, data)) {
		remove_proc_entry("spurious", dir);
		remove_proc_entry(name, root_irq_dir);
		return;
	}
	d->dir = dir;
}

namespace {

// Action directories are made and removed under it: the test for a
// same-named directory and the (sleeping) creation are one step, and so is
// a removal, so that one name never has two directories (the removal by
// name took the other action's, whose pointer then dangled).
mutex action_dirs_mutex = { { 1 }, {}, { &action_dirs_mutex.wait_list, &action_dirs_mutex.wait_list } };

// The directory name of an action: a '/' in it (the name may be a
// process's, the "irq" file's opener) would place the directory under
// another entry, where the removal by its last component never finds it.
constexpr unsigned ACTION_DIR_NAME_SIZE = 128;

void action_dir_name(const char* action_name, char* name)
{
	strlcpy(name, action_name, ACTION_DIR_NAME_SIZE);
	for (char* c = name; *c; c++)
		if (*c == '/')
			*c = '!';
}

// Whether another action of the line already has the directory.
bool action_dir_taken(irq_descriptor* d, const irq_action* a, const char* name)
{
	irq_save_guard g;
	for (irq_action* o = d->action; o; o = o->next) {
		if (o == a || !o->dir || !o->name)
			continue;
		char other[ACTION_DIR_NAME_SIZE];
		action_dir_name(o->name, other);
		if (!strcmp(other, name))
			return true;
	}
	return false;
}

// Another action of the line with a's directory name and none of its own
// (it found a's when it came), to take a's over.
irq_action* action_dir_heir(irq_descriptor* d, const irq_action* a, const char* name)
{
	irq_save_guard g;
	for (irq_action* o = d->action; o; o = o->next) {
		if (o == a || o->dir || !o->name)
			continue;
		char other[ACTION_DIR_NAME_SIZE];
		action_dir_name(o->name, other);
		if (!strcmp(other, name))
			return o;
	}
	return nullptr;
}

} // namespace

// Same-named actions share the first one's directory.
void irq_proc_register_action(unsigned irq, irq_action* a)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d || !a->name)
		return;
	char name[ACTION_DIR_NAME_SIZE];
	action_dir_name(a->name, name);
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return;
	mutex_lock(&action_dirs_mutex);
	if (d->dir && !a->dir && !action_dir_taken(d, a, name))
		a->dir = proc_mkdir(name, static_cast<proc_dir_entry*>(d->dir));
	mutex_unlock(&action_dirs_mutex);
}

// Called while the action is still on the line's list, so that a new
// same-named action waits for the directory to go before making its own.
// A directory whose owner goes while another action of its name stays is
// handed to that one (removing it left the other action without one, while
// a process of that name still held the line).
void irq_proc_unregister_action(unsigned irq, irq_action* a)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d)
		return;
	mutex_lock(&action_dirs_mutex);
	if (a->dir && d->dir) {
		char name[ACTION_DIR_NAME_SIZE];
		strlcpy(name, static_cast<proc_dir_entry*>(a->dir)->name, sizeof(name));
		irq_action* heir = action_dir_heir(d, a, name);
		if (heir)
			heir->dir = a->dir;
		else
			remove_proc_entry(name, static_cast<proc_dir_entry*>(d->dir));
		a->dir = nullptr;
	}
	mutex_unlock(&action_dirs_mutex);
}

void irq_proc_init()
{
	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return;
	// Actions installed before the tree existed get their directories too.
	for (unsigned i = 0; i < NR_IRQS; i++) {
		irq_proc_register_line(i, &irq_desc[i]);
		for (irq_action* a = irq_desc[i].action; a; a = a->next)
			irq_proc_register_action(i, a);
	}
}
