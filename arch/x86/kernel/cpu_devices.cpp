// The register devices of processor 0: the MSR device (major 202; the
// position names the register, every 8-byte slot reads or writes the same
// one) and the CPUID device (major 203; the position's low half is the leaf
// and its high half the sub-leaf, each 16-byte slot advances it by one).
// Both run their instruction on processor 0 through the cross-call, so a
// multi-processor design needs no other change here.
#include <asm/msr.h>
#include <asm/processor.h>
#include <zuvex/capability.h>
#include <zuvex/cdev.h>
#include <zuvex/device.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/smp.h>
#include <zuvex/smp_lock.h>
#include <zuvex/uaccess.h>

namespace {

constexpr unsigned MSR_MAJOR = 202, CPUID_MAJOR = 203;
constexpr size_t MSR_SLOT = 8, CPUID_SLOT = 16;

struct msr_call {
	u32 reg;
	u64 value;
	bool ok;
};

void msr_call_read(void* p)
{
	auto* c = static_cast<msr_call*>(p);
	c->ok = msr_read_safe(c->reg, &c->value);
}

void msr_call_write(void* p)
{
	auto* c = static_cast<msr_call*>(p);
	c->ok = msr_write_safe(c->reg, c->value);
}

struct cpuid_call {
	u32 leaf, subleaf;
	u32 regs[4];   // EAX, EBX, ECX, EDX: the slot's layout
};
static_assert(sizeof(cpuid_call::regs) == CPUID_SLOT);

void cpuid_call_run(void* p)
{
	auto* c = static_cast<cpuid_call*>(p);
	asm volatile("cpuid"
		     : "=a"(c->regs[0]), "=b"(c->regs[1]), "=c"(c->regs[2]), "=d"(c->regs[3])
		     : "0"(c->leaf), "2"(c->subleaf));
}

// What a slot loop returns: the bytes done, or the error when none were.
ssize_t slots_result(size_t done, int err) { return done ? static_cast<ssize_t>(done) : err; }

ssize_t msr_dev_read(file*, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	if (count % MSR_SLOT)
		return -EINVAL;
	msr_call c = { static_cast<u32>(*ppos), 0, false };
	size_t done = 0;
	int err = 0;
	for (; done < count; done += MSR_SLOT) {
		(void)smp_call_function_single(0, msr_call_read, &c, 1);
		if (!c.ok) {
			err = -EIO;
			break;
		}
		if (copy_to_user(buf + done, &c.value, MSR_SLOT)) {
			err = -EFAULT;
			break;
		}
	}
	return slots_result(done, err);
}

ssize_t msr_dev_write(file*, user_ptr<const char> buf, size_t count, loff_t* ppos)
{
	if (count % MSR_SLOT)
		return -EINVAL;
	// Reading registers is what the node's permissions grant; a write can
	// reprogram the processor, so it needs raw-I/O rights as well.
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	msr_call c = { static_cast<u32>(*ppos), 0, false };
	size_t done = 0;
	int err = 0;
	for (; done < count; done += MSR_SLOT) {
		if (copy_from_user(&c.value, buf + done, MSR_SLOT)) {
			err = -EFAULT;
			break;
		}
		(void)smp_call_function_single(0, msr_call_write, &c, 1);
		if (!c.ok) {
			err = -EIO;
			break;
		}
	}
	return slots_result(done, err);
}

ssize_t cpuid_dev_read(file*, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	if (count % CPUID_SLOT)
		return -EINVAL;
	size_t done = 0;
	int err = 0;
	for (; done < count; done += CPUID_SLOT) {
		auto pos = static_cast<u64>(*ppos);
		cpuid_call c = { static_cast<u32>(pos), static_cast<u32>(pos >> 32), {} };
		(void)smp_call_function_single(0, cpuid_call_run, &c, 1);
		if (copy_to_user(buf + done, c.regs, CPUID_SLOT)) {
			err = -EFAULT;
			break;
		}
		++*ppos;
	}
	return slots_result(done, err);
}

// Only processor 0 exists; a device on a processor without the feature
// cannot be opened.
int cpu_dev_open(inode* ino, bool has_feature)
{
	kernel_lock_guard g;
	if (MINOR(ino->i_rdev) != 0)
		return -ENXIO;
	return has_feature ? 0 : -EIO;
}

int msr_dev_open(inode* ino, file*) { return cpu_dev_open(ino, cpu_has(&boot_cpu_data, X86_FEATURE_MSR)); }
int cpuid_dev_open(inode* ino, file*) { return cpu_dev_open(ino, boot_cpu_data.cpuid_level >= 0); }

const file_ops msr_fops = { .llseek = memory_lseek, .read = msr_dev_read, .write = msr_dev_write, .open = msr_dev_open };
const file_ops cpuid_fops = { .llseek = memory_lseek, .read = cpuid_dev_read, .open = cpuid_dev_open };

struct cpu_device_kind {
	unsigned major;
	const char* chrdev_name;
	const char* class_name;
	const char* device_format;
	const file_ops* fops;
};

// Registers the major, the class and device 0; any failure undoes the
// steps before it.
int cpu_device_register(const cpu_device_kind& k, class_** out)
{
	if (register_chrdev(k.major, k.chrdev_name, k.fops) < 0) {
		printk(KERN_ERR "%s: unable to get major %u for %s\n", k.class_name, k.major, k.class_name);
		return -EBUSY;
	}
	class_* cls = class_create(nullptr, k.class_name);
	if (IS_ERR(cls)) {
		unregister_chrdev(k.major, k.chrdev_name);
		return static_cast<int>(PTR_ERR(cls));
	}
	device* d = device_create(cls, nullptr, MKDEV(k.major, 0), nullptr, k.device_format, 0);
	if (IS_ERR(d)) {
		class_destroy(cls);
		unregister_chrdev(k.major, k.chrdev_name);
		return static_cast<int>(PTR_ERR(d));
	}
	*out = cls;
	return 0;
}

class_* msr_class;
class_* cpuid_class;

int msr_init()
{
	return cpu_device_register({ MSR_MAJOR, "cpu/msr", "msr", "msr%d", &msr_fops }, &msr_class);
}
device_initcall(msr_init);

int cpuid_init()
{
	return cpu_device_register({ CPUID_MAJOR, "cpu/cpuid", "cpuid", "cpu%d", &cpuid_fops }, &cpuid_class);
}
device_initcall(cpuid_init);

} // namespace
