// Module symbols, reference counts and removal: the export search over
// the kernel's and the modules' tables, the use records that tie a module
// to the modules it resolved symbols from, sys_delete_module, the address
// questions the trap code asks, /proc/modules and the "Modules linked in"
// line of reports.
#include "module_internal.h"
#include <zuvex/async.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kthread.h>
#include <zuvex/mutex.h>
#include <zuvex/panic.h>
#include <zuvex/preempt.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <asm/irqflags.h>

extern "C" {
// Each start and stop pair bounds one table, and the entry count is their pointer difference. The
// crc arrays have no stop symbol because they are indexed with the position found in the matching
// table.
extern const ksymtab_entry __start___ksymtab[], __stop___ksymtab[];
extern const ksymtab_entry __start___ksymtab_gpl[], __stop___ksymtab_gpl[];
extern const ksymtab_entry __start___ksymtab_gpl_future[], __stop___ksymtab_gpl_future[];
extern const ksymtab_entry __start___ksymtab_unused[], __stop___ksymtab_unused[];
extern const ksymtab_entry __start___ksymtab_unused_gpl[], __stop___ksymtab_unused_gpl[];
extern const u32 __start___kcrctab[], __start___kcrctab_gpl[], __start___kcrctab_gpl_future[],
	__start___kcrctab_unused[], __start___kcrctab_unused_gpl[];
}

// Keeps the name after the module's own memory is freed, so module_list_print can still report it;
// an empty first byte means nothing has been unloaded yet.
char last_removed_module_name[MODULE_NAME_LEN + 1];

namespace {

struct kernel_table {
	const ksymtab_entry* start;
	const ksymtab_entry* stop;
	const u32* crcs;
};

const kernel_table kernel_tables[EXPORT_KINDS] = {
	{ __start___ksymtab, __stop___ksymtab, __start___kcrctab },
	{ __start___ksymtab_gpl, __stop___ksymtab_gpl, __start___kcrctab_gpl },
	{ __start___ksymtab_gpl_future, __stop___ksymtab_gpl_future, __start___kcrctab_gpl_future },
	{ __start___ksymtab_unused, __stop___ksymtab_unused, __start___kcrctab_unused },
	{ __start___ksymtab_unused_gpl, __stop___ksymtab_unused_gpl, __start___kcrctab_unused_gpl },
};

const ksymtab_entry* search(const ksymtab_entry* first, unsigned num, const char* name)
{
	for (unsigned i = 0; i < num; i++)
		if (!strcmp(first[i].name, name))
			return &first[i];
	return nullptr;
}

module* module_of(list_head* l) { return container_of(l, &module::list); }

// The list is circular and the walk ends at the head, which is compared by address but never used
// as a module. The step reads m->list.next after the body, so a body must not free m and carry on.
#define for_each_module(m) \
	for (module* m = module_of(module_list.next); &m->list != &module_list; m = module_of(m->list.next))

} // namespace

// Searches the kernel tables before the modules, so a kernel export wins over a module export of
// the same name. The owner and crc pointers must not be null; they are written on a hit alone,
// with a null owner meaning the kernel itself. No reference is taken on the owner.
const ksymtab_entry* module_find_export(const char* name, module** owner, const u32** crc, bool)
{
	preempt_guard g;
	for (auto& t : kernel_tables) {
		unsigned num = static_cast<unsigned>(t.stop - t.start);
		if (const ksymtab_entry* e = search(t.start, num, name)) {
			*owner = nullptr;
			*crc = &t.crcs[e - t.start];
			return e;
		}
	}
	for_each_module(m) {
		for (auto& t : m->exports) {
			// Symbols and checksums share an index, so a hit at t.syms[3] takes t.crcs[3]; a table
			// without checksums gives a null crc.
			if (const ksymtab_entry* e = search(t.syms, t.num, name)) {
				*owner = m;
				*crc = t.crcs ? &t.crcs[e - t.syms] : nullptr;
				return e;
			}
		}
	}
	return nullptr;
}

// Failure comes back in the address itself, as -ENOENT cast to unsigned long, so a test for zero
// does not catch it. Either out pointer may be null, which is why the search fills locals first.
unsigned long module_symbol_find(const char* name, module** owner, const u32** crc)
{
	module* o;
	const u32* c;
	const ksymtab_entry* e = module_find_export(name, &o, &c);
	if (!e)
		return static_cast<unsigned long>(-ENOENT);
	if (owner)
		*owner = o;
	if (crc)
		*crc = c;
	return e->value;
}

// ---- References ----

bool module_try_get(module* m)
{
	// Null stands for the kernel, which cannot be unloaded, so there is nothing to count.
	if (!m)
		return true;
	// The state test and the increment share one section with preemption off. sys_delete_module
	// sets MODULE_GOING and then waits for such sections, so afterwards the count can no longer
	// rise.
	preempt_guard g;
	// A module that is still coming passes this test; callers that need a finished init check for
	// that themselves.
	if (m->state == MODULE_GOING)
		return false;
	m->ref++;
	return true;
}
EXPORT_SYMBOL(module_try_get);

void module_put(module* m)
{
	if (!m)
		return;
	// Without this the remover could run right after the decrement and free m before its state and
	// waiter are read below.
	preempt_guard g;
	m->ref--;
	// The waiter is stored before the state leaves MODULE_LIVE, so a put that sees MODULE_GOING
	// also finds the task to wake.
	if (m->state != MODULE_LIVE && m->waiter)
		wake_up_process(m->waiter);
}
EXPORT_SYMBOL(module_put);

unsigned module_refcount(module* m) { return unguarded_read(m->ref); }
EXPORT_SYMBOL(module_refcount);

// Both steps run in kernel text, so a thread of the module can drop the last reference to its own
// code without returning into it.
void __module_put_and_exit(module* m, long code)
{
	module_put(m);
	do_exit(code);
}
EXPORT_SYMBOL(__module_put_and_exit);

unsigned long __symbol_get(const char* name)
{
	preempt_guard g;
	module* owner;
	const u32* crc;
	const ksymtab_entry* e = module_find_export(name, &owner, &crc);
	// The order matters: module_try_get comes last, so no reference is left behind when 0 is
	// returned. It accepts the null owner of a kernel symbol.
	if (!e || (owner && owner->state == MODULE_COMING) || !module_try_get(owner))
		return 0;
	return e->value;
}
EXPORT_SYMBOL_GPL(__symbol_get);

// Repeats the search by name to find the owner, so the name must still resolve; for a kernel
// symbol the put does nothing.
void __symbol_put(const char* name)
{
	preempt_guard g;
	module* owner;
	const u32* crc;
	BUG_ON(!module_find_export(name, &owner, &crc));
	module_put(owner);
}
EXPORT_SYMBOL(__symbol_put);

// Works for code addresses: kernel text holds no reference, and an address outside module text
// stops at the BUG_ON.
void symbol_put_addr(void* addr)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	if (is_core_kernel_text(a))
		return;
	preempt_guard g;
	module* m = module_text_owner(a);
	BUG_ON(!m);
	module_put(m);
}
EXPORT_SYMBOL_GPL(symbol_put_addr);

// ---- Uses ----

namespace {

bool already_uses(module* user, module* owner)
{
	for (list_head* l = owner->modules_which_use_me.next; l != &owner->modules_which_use_me; l = l->next)
		if (container_of(l, &module_use::list)->user == user)
			return true;
	return false;
}

// Waits, at most 30 s and interruptibly, until owner is no longer coming.
bool wait_for_owner_init(module* owner) __must_hold(module_mutex)
{
	long left = 30000;
	wait_queue w;
	init_wait(&w);
	bool ok = true;
	for (;;) {
		prepare_to_wait(&module_wait_queue, &w, TASK_INTERRUPTIBLE);
		// Tested before the signal and the timeout, so an owner that finishes at the last moment
		// still counts. MODULE_GOING ends the wait too and is then refused by module_try_get.
		if (owner->state != MODULE_COMING)
			break;
		if (signal_pending(current) || !left) {
			ok = false;
			break;
		}
		// Carries the remaining time over, so wakeups meant for other modules do not restart the
		// limit.
		left = schedule_timeout(left);
	}
	finish_wait(&module_wait_queue, &w);
	return ok;
}

} // namespace

// Ties user to owner with one record and one reference, however many symbols are resolved: five
// symbols from the same owner still raise its count by one. The reference comes before the
// allocation and is given back if that fails.
int module_use_owner(module* user, module* owner)
{
	if (!owner || already_uses(user, owner))
		return 0;
	if (!wait_for_owner_init(owner)) {
		printk("%s: gave up waiting for init of module %s.\n", user->name, owner->name);
		return -ENOENT;
	}
	if (!module_try_get(owner))
		return -ENOENT;
	auto* use = kzalloc_obj<module_use>(GFP_KERNEL);
	if (!use) {
		printk("%s: out of memory loading\n", user->name);
		module_put(owner);
		return -ENOMEM;
	}
	use->user = user;
	list_add(&use->list, &owner->modules_which_use_me);
	(void)module_holder_link(owner, user);
	return 0;
}

// Use records hang on the owner's list, not the user's, so every listed module is searched for
// records naming m.
void module_free_uses(module* m)
{
	for_each_module(owner) {
		for (list_head* l = owner->modules_which_use_me.next; l != &owner->modules_which_use_me;) {
			module_use* use = container_of(l, &module_use::list);
			// Steps on before the record can be freed below.
			l = l->next;
			if (use->user != m)
				continue;
			module_put(owner);
			list_del(&use->list);
			kfree(use);
			module_holder_unlink(owner, m);
		}
	}
}

void module_free_all(module* m)
{
	{
		// Interrupts are off so that an address lookup from a trap or interrupt never meets a
		// half-changed list. A null next means m was never linked.
		irq_save_guard g;
		if (m->list.next)
			list_del(&m->list);
	}
	module_sysfs_remove(m);
	module_sysfs_kobject_drop(m);
	module_arch_cleanup(m);
	module_free_uses(m);
	module_memory_free(m->module_init);
	kfree(m->args);
	kfree(m->version);
	kfree(m->srcversion);
	// Comes last, after the remaining fields of m have been read.
	module_memory_free(m->module_core);
}

// ---- Removal ----

asmlinkage long sys_delete_module(user_ptr<const char> name_user, unsigned flags)
{
	if (!capable(CAP_SYS_MODULE))
		return -EPERM;
	char name[MODULE_NAME_LEN];
	// Copies one byte less than the buffer holds, leaving room for the terminator set below.
	if (strncpy_from_user(name, name_user, MODULE_NAME_LEN - 1) < 0)
		return -EFAULT;
	name[MODULE_NAME_LEN - 1] = 0;
	mutex_guard g(&module_mutex, lock_wait::interruptible);
	if (g.error())
		return -EINTR;
	module* m = nullptr;
	for_each_module(it)
		if (!strcmp(it->name, name)) {
			m = it;
			break;
		}
	if (!m)
		return -ENOENT;
	// Modules that resolved symbols from m must go first; O_TRUNC does not override this.
	if (!list_empty(&m->modules_which_use_me))
		return -EAGAIN;
	if (m->state != MODULE_LIVE)
		return -EBUSY;
	bool forced = false;
	// An init without an exit marks a module that cannot undo its setup, so removal needs O_TRUNC
	// and taints the kernel.
	if (m->init && !m->exit) {
		if (!(flags & O_TRUNC))
			return -EBUSY;
		add_taint(TAINT_FORCED_RMMOD);
		forced = true;
	}
	m->waiter = current;
	if (flags & O_NONBLOCK) {
		irq_save_guard ig;
		// With interrupts off, no reference can be taken between this test and the change to
		// MODULE_GOING.
		if (unguarded_read(m->ref)) {
			if (!(flags & O_TRUNC))
				return -EAGAIN;
			add_taint(TAINT_FORCED_RMMOD);
			forced = true;
		}
		m->state = MODULE_GOING;
	} else {
		m->state = MODULE_GOING;
		// Waits out any module_try_get that still saw the module live, so the count read below can
		// only fall.
		synchronize_rcu();
	}
	if (!forced && unguarded_read(m->ref)) {
		g.unlock();
		for (;;) {
			// The state is set before the count is read, so a module_put between the test and
			// schedule() still wakes this task.
			set_current_state(TASK_UNINTERRUPTIBLE);
			if (!unguarded_read(m->ref))
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
		g.lock();
	}
	// The exit function and the notifiers run without module_mutex. Meanwhile m stays valid,
	// because a second removal finds MODULE_GOING and returns -EBUSY.
	g.unlock();
	if (m->exit)
		m->exit();
	(void)blocking_notifier_call_chain(&module_notify_chain, MODULE_GOING, m);
	// Pending async calls may still run code of the module, so they must finish before its memory
	// is freed.
	async_synchronize_full();
	g.lock();
	strlcpy(last_removed_module_name, m->name, sizeof(last_removed_module_name));
	module_free_all(m);
	return 0;
}

// ---- Address questions (no lock: the list changes with interrupts off) ----

struct module* module_text_owner(unsigned long addr)
{
	// Rejects addresses outside the range spanned by modules without walking the list.
	if (addr < module_addr_min || addr > module_addr_max)
		return nullptr;
	for_each_module(m) {
		auto i = reinterpret_cast<unsigned long>(m->module_init), c = reinterpret_cast<unsigned long>(m->module_core);
		// The end is exclusive: text at 0x1000 with size 0x200 covers 0x11ff but not 0x1200. The
		// init part is skipped when its pointer is null.
		if ((i && addr >= i && addr < i + m->init_text_size) || (addr >= c && addr < c + m->core_text_size))
			return m;
	}
	return nullptr;
}

// Preemption is off for the walk alone and no reference is taken on the result.
struct module* module_text_address_safe(unsigned long addr)
{
	preempt_guard g;
	return module_text_owner(addr);
}

// Covers the whole core area, data included, but not the init area.
bool module_core_contains(unsigned long addr)
{
	preempt_guard g;
	for_each_module(m) {
		auto c = reinterpret_cast<unsigned long>(m->module_core);
		if (addr >= c && addr < c + m->core_size)
			return true;
	}
	return false;
}

bool module_text_address_known(unsigned long addr) { return module_text_owner(addr) != nullptr; }

const exception_table_entry* module_exception_table_lookup(unsigned long addr)
{
	for_each_module(m) {
		// The search takes the address of the last entry, which an empty table does not have.
		if (!m->num_exentries)
			continue;
		if (auto* e = extable_bsearch(m->extable, m->extable + m->num_exentries - 1, addr))
			return e;
	}
	return nullptr;
}

// A module going away with taint bit 1 set gives "(F-)", and a live untainted one an empty string.
// Going and coming exclude each other, so at most five characters and the terminator are written.
const char* module_taint_string(const module* m, char buf[8])
{
	int n = 0;
	if (m->taints || m->state != MODULE_LIVE) {
		buf[n++] = '(';
		if (m->taints & (1u << 1))
			buf[n++] = 'F';
		if (m->taints & (1u << TAINT_CRAP))
			buf[n++] = 'C';
		if (m->state == MODULE_GOING)
			buf[n++] = '-';
		if (m->state == MODULE_COMING)
			buf[n++] = '+';
		buf[n++] = ')';
	}
	buf[n] = 0;
	return buf;
}

void module_list_print()
{
	printk("Modules linked in:");
	for_each_module(m) {
		char buf[8];
		printk(" %s%s", m->name, module_taint_string(m, buf));
	}
	if (last_removed_module_name[0])
		printk(" [last unloaded: %s]", last_removed_module_name);
	printk("\n");
}

// ---- /proc/modules ----

namespace {

// Takes module_mutex even when it returns null; m_stop releases it in either case.
void* m_start(seq_stream*, loff_t* pos) __no_lock_analysis
{
	mutex_lock(&module_mutex);
	// Counts down to the wanted module: position 2 skips two entries and returns the third.
	loff_t n = *pos;
	for_each_module(m)
		if (!n--)
			return m;
	return nullptr;
}

void* m_next(seq_stream*, void* v, loff_t* pos)
{
	++*pos;
	module* m = static_cast<module*>(v);
	return m->list.next == &module_list ? nullptr : module_of(m->list.next);
}

void m_stop(seq_stream*, void*) __no_lock_analysis { mutex_unlock(&module_mutex); }

// Prints name, size, count, users, state and address. A module used by b alone shows "b,", and one
// with neither users nor a permanent mark shows "-".
int m_show(seq_stream* s, void* v)
{
	module* m = static_cast<module*>(v);
	seq_printf(s, "%s %u", m->name, m->init_size + m->core_size);
	seq_printf(s, " %u ", unguarded_read(m->ref));
	bool printed = false;
	for (list_head* l = m->modules_which_use_me.next; l != &m->modules_which_use_me; l = l->next) {
		seq_printf(s, "%s,", container_of(l, &module_use::list)->user->name);
		printed = true;
	}
	if (m->init && !m->exit) {
		seq_printf(s, "[permanent],");
		printed = true;
	}
	if (!printed)
		seq_printf(s, "-");
	seq_printf(s, " %s", m->state == MODULE_GOING ? "Unloading" : m->state == MODULE_COMING ? "Loading" : "Live");
	// The address only for those who may see kernel addresses.
	seq_printf(s, " 0x%08lx", kernel_addresses_visible() ? reinterpret_cast<unsigned long>(m->module_core) : 0ul);
	if (m->taints) {
		char buf[8];
		seq_printf(s, " %s", module_taint_string(m, buf));
	}
	seq_printf(s, "\n");
	return 0;
}

const seq_ops modules_ops = { .start = m_start, .stop = m_stop, .next = m_next, .show = m_show };

int modules_open(inode*, file* f) { return seq_open(f, &modules_ops); }

const file_ops modules_fops = { .llseek = seq_lseek, .read = seq_read, .open = modules_open, .release = seq_release };

} // namespace

int modules_proc_init()
{
	(void)proc_create("modules", 0, nullptr, &modules_fops);
	return 0;
}
fs_initcall(modules_proc_init);
