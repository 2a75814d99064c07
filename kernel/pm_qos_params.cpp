// Power-management quality-of-service parameters: per class a list of
// named requirements folded into one target (the smallest latency, the
// largest throughput), a blocking notifier chain told of every change, and
// a misc device through which a process states its own requirement for as
// long as it holds the file open.
#include <zuvex/cdev.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/list.h>
#include <zuvex/miscdevice.h>
#include <zuvex/module.h>
#include <zuvex/notifier.h>
#include <zuvex/pm_qos_params.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

// Keeps one target value per class, folded from a list of requirements. Each add, update or
// removal changes the list under pm_qos_lock, then calls update_target, which folds the list
// afresh and, if the result moved, runs the class's notifiers with the lock released. Kernel
// callers find their entry by class and name, while an open device file keeps a pointer to its
// own. An entry must be unlinked under the lock before it is freed.
struct pm_qos_request_entry {
	list_head list;
	s32 value;
	char* name;
};

// default_value is the starting point of every fold, so it also bounds the target: a ceiling with
// min_compare, a floor with max_compare. comparitor must not depend on the order of its inputs, as
// the list is not sorted.
struct pm_qos_parameter {
	list_head requirements;
	blocking_notifier_head* notifiers;
	misc_device pm_qos_power_miscdev;
	const char* name;
	s32 default_value;
	s32 target_value;
	s32 (*comparitor)(s32, s32);
};

s32 min_compare(s32 a, s32 b) { return a < b ? a : b; }
s32 max_compare(s32 a, s32 b) { return a > b ? a : b; }

blocking_notifier_head cpu_dma_lat_notifier, network_lat_notifier, network_throughput_notifier;

extern const file_ops pm_qos_power_fops;

// The list head points at itself, which is an empty circular list, and the target starts at the
// default that an empty list folds to. Requirements can therefore be added before pm_qos_misc_init
// has run.
pm_qos_parameter cpu_dma_pm_qos = { { &cpu_dma_pm_qos.requirements, &cpu_dma_pm_qos.requirements }, &cpu_dma_lat_notifier, {},
	"cpu_dma_latency", PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE, PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE, min_compare };
pm_qos_parameter network_lat_pm_qos = { { &network_lat_pm_qos.requirements, &network_lat_pm_qos.requirements }, &network_lat_notifier,
	{}, "network_latency", PM_QOS_NETWORK_LAT_DEFAULT_VALUE, PM_QOS_NETWORK_LAT_DEFAULT_VALUE, min_compare };
pm_qos_parameter network_throughput_pm_qos = { { &network_throughput_pm_qos.requirements, &network_throughput_pm_qos.requirements },
	&network_throughput_notifier, {}, "network_throughput", PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
	PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE, max_compare };

// Index 0 is a placeholder no caller may name.
pm_qos_parameter* const pm_qos_array[PM_QOS_NUM_CLASSES] = { nullptr, &cpu_dma_pm_qos, &network_lat_pm_qos,
	&network_throughput_pm_qos };

// Guards every parameter's requirement list and target; notifiers run
// outside it (their chains may sleep).
spinlock_t pm_qos_lock;

// Has to pass before a caller's class number indexes pm_qos_array, whose first slot is null.
bool valid_class(int c) { return c > PM_QOS_RESERVED && c < PM_QOS_NUM_CLASSES; }

s32 value_or_default(const pm_qos_parameter* p, s32 value)
{
	// The marker is replaced before it is stored, so the fold only compares real values.
	return value == PM_QOS_DEFAULT_VALUE ? p->default_value : value;
}

// Must be called without pm_qos_lock, which it takes itself, and where sleeping is allowed. With
// min_compare, a default of 100 and entries 50 and 20, the target becomes 20; removing the 20
// brings it back to 50, which is why the whole list is folded each time.
void update_target(int pm_qos_class)
{
	pm_qos_parameter* p = pm_qos_array[pm_qos_class];
	bool changed = false;
	s32 target;
	{
		spin_irqsave_guard g(&pm_qos_lock);
		target = p->default_value;
		list_for_each(l, &p->requirements)
			target = p->comparitor(target, list_entry(l, &pm_qos_request_entry::list)->value);
		if (target != p->target_value) {
			p->target_value = target;
			changed = true;
		}
	}
	// With the lock released, a callback can call pm_qos_requirement without deadlocking.
	if (changed)
		blocking_notifier_call_chain(p->notifiers, static_cast<unsigned long>(target), nullptr);
}

// The pm_qos_lock held: the first entry with that name.
pm_qos_request_entry* find_entry(pm_qos_parameter* p, const char* name)
{
	// Names need not be unique: adding one twice makes two entries, and an update or removal
	// touches just the first match.
	list_for_each(l, &p->requirements) {
		auto* e = list_entry(l, &pm_qos_request_entry::list);
		if (!strcmp(e->name, name))
			return e;
	}
	return nullptr;
}

pm_qos_request_entry* add_entry(int pm_qos_class, const char* name, s32 value)
{
	pm_qos_parameter* p = pm_qos_array[pm_qos_class];
	auto* e = kzalloc_obj<pm_qos_request_entry>(GFP_KERNEL);
	if (!e)
		return nullptr;
	// The entry owns a copy of the name, so the caller's string may go away. Both allocations come
	// before the lock because they may sleep.
	e->name = kstrdup(name, GFP_KERNEL);
	if (!e->name) {
		kfree(e);
		return nullptr;
	}
	e->value = value_or_default(p, value);
	{
		spin_irqsave_guard g(&pm_qos_lock);
		list_add(&e->list, &p->requirements);
	}
	update_target(pm_qos_class);
	return e;
}

void free_entry(pm_qos_request_entry* e)
{
	kfree(e->name);
	kfree(e);
}

// An open misc file owns its requirement: a process holding two files has
// two, and a file passed to a child still updates the one it created.
struct pm_qos_file {
	int pm_qos_class;
	pm_qos_request_entry* entry;
};

int pm_qos_misc_open(inode* ino, file* f)
{
	kernel_lock_guard bkl;
	int pm_qos_class = PM_QOS_RESERVED;
	// The minor number of the opened device tells which class it belongs to.
	for (int c = PM_QOS_RESERVED + 1; c < PM_QOS_NUM_CLASSES; c++)
		if (pm_qos_array[c]->pm_qos_power_miscdev.minor == static_cast<int>(MINOR(ino->i_rdev)))
			pm_qos_class = c;
	if (pm_qos_class == PM_QOS_RESERVED)
		return -EPERM;
	auto* pf = kzalloc_obj<pm_qos_file>(GFP_KERNEL);
	if (!pf)
		return -EPERM;
	// Nineteen bytes hold "process_", a number of up to ten digits and the terminator.
	char name[19];
	snprintf(name, sizeof(name), "process_%d", current->pid_nr);
	pf->pm_qos_class = pm_qos_class;
	// Starting at the class default leaves the target unchanged until the process writes a value.
	pf->entry = add_entry(pm_qos_class, name, PM_QOS_DEFAULT_VALUE);
	if (!pf->entry) {
		kfree(pf);
		return -EPERM;
	}
	f->private_data = pf;
	return 0;
}

int pm_qos_misc_release(inode*, file* f)
{
	auto* pf = static_cast<pm_qos_file*>(f->private_data);
	{
		spin_irqsave_guard g(&pm_qos_lock);
		// Once unlinked, the entry can no longer be reached by a fold or a name search, so it is
		// freed later without the lock.
		list_del(&pf->entry->list);
	}
	update_target(pf->pm_qos_class);
	free_entry(pf->entry);
	kfree(pf);
	return 0;
}

ssize_t pm_qos_misc_write(file* f, user_ptr<const char> buf, size_t count, loff_t*)
{
	// The value is four raw bytes in native order, not text; any other length is refused.
	if (count != sizeof(s32))
		return -EINVAL;
	s32 value;
	// Copied before the lock is taken, because access to user memory may fault and sleep.
	if (copy_from_user(&value, buf, sizeof(value)))
		return -EFAULT;
	auto* pf = static_cast<pm_qos_file*>(f->private_data);
	{
		spin_irqsave_guard g(&pm_qos_lock);
		pf->entry->value = value_or_default(pm_qos_array[pf->pm_qos_class], value);
	}
	update_target(pf->pm_qos_class);
	return sizeof(s32);
}

const file_ops pm_qos_power_fops = {
	.write = pm_qos_misc_write,
	.open = pm_qos_misc_open,
	.release = pm_qos_misc_release,
};

int __init pm_qos_misc_init()
{
	for (int c = PM_QOS_RESERVED + 1; c < PM_QOS_NUM_CLASSES; c++) {
		pm_qos_parameter* p = pm_qos_array[c];
		p->pm_qos_power_miscdev = { MISC_DYNAMIC_MINOR, p->name, &pm_qos_power_fops, {}, nullptr, nullptr };
		// Registration assigns the dynamic minor that pm_qos_misc_open later compares against. The
		// first failure ends the loop, so later classes get no device, though the in-kernel calls
		// still work for them.
		if (int err = misc_register(&p->pm_qos_power_miscdev)) {
			printk(KERN_ERR "pm_qos_param: %s setup failed\n", p->name);
			return err;
		}
	}
	return 0;
}
late_initcall(pm_qos_misc_init);

} // namespace

int pm_qos_add_requirement(int pm_qos_class, const char* name, s32 value)
{
	if (!valid_class(pm_qos_class))
		return -EINVAL;
	// The class is already checked, so a null entry can only mean that an allocation failed.
	return add_entry(pm_qos_class, name, value) ? 0 : -ENOMEM;
}
EXPORT_SYMBOL_GPL(pm_qos_add_requirement);

int pm_qos_update_requirement(int pm_qos_class, const char* name, s32 new_value)
{
	if (!valid_class(pm_qos_class))
		return -EINVAL;
	{
		spin_irqsave_guard g(&pm_qos_lock);
		pm_qos_request_entry* e = find_entry(pm_qos_array[pm_qos_class], name);
		// An unknown name is not an error: nothing changes and the caller gets 0.
		if (!e)
			return 0;
		e->value = value_or_default(pm_qos_array[pm_qos_class], new_value);
	}
	update_target(pm_qos_class);
	return 0;
}
EXPORT_SYMBOL_GPL(pm_qos_update_requirement);

void pm_qos_remove_requirement(int pm_qos_class, const char* name)
{
	if (!valid_class(pm_qos_class))
		return;
	pm_qos_request_entry* e;
	{
		spin_irqsave_guard g(&pm_qos_lock);
		e = find_entry(pm_qos_array[pm_qos_class], name);
		if (!e)
			return;
		// Finding and unlinking happen under one hold of the lock, so two removals of the same
		// name cannot both get this entry.
		list_del(&e->list);
	}
	update_target(pm_qos_class);
	free_entry(e);
}
EXPORT_SYMBOL_GPL(pm_qos_remove_requirement);

// An invalid class gives -EINVAL through the same s32 as a real target, so callers must tell the
// two apart.
s32 pm_qos_requirement(int pm_qos_class)
{
	if (!valid_class(pm_qos_class))
		return -EINVAL;
	spin_irqsave_guard g(&pm_qos_lock);
	return pm_qos_array[pm_qos_class]->target_value;
}
EXPORT_SYMBOL_GPL(pm_qos_requirement);

// The notifier hears only of later changes, with the new target as the event value and a null data
// pointer; the current target comes from pm_qos_requirement.
int pm_qos_add_notifier(int pm_qos_class, notifier* nb)
{
	if (!valid_class(pm_qos_class))
		return -EINVAL;
	return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->notifiers, nb);
}
EXPORT_SYMBOL_GPL(pm_qos_add_notifier);

int pm_qos_remove_notifier(int pm_qos_class, notifier* nb)
{
	if (!valid_class(pm_qos_class))
		return -EINVAL;
	return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class]->notifiers, nb);
}
EXPORT_SYMBOL_GPL(pm_qos_remove_notifier);
