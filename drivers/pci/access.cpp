// Configuration accessors: one lock around every bus operation, alignment
// checks, the user-facing accessors that wait while a function is being
// reset, and Vital Product Data through the VPD capability.
#include <asm/irqflags.h>
#include <zuvex/bug.h>
#include <zuvex/delay.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/pci.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/sysfs.h>
#include <zuvex/wait.h>

spinlock_t pci_config_lock;
waitqueue_head pci_user_config_waitq = { {}, { &pci_user_config_waitq.task_list, &pci_user_config_waitq.task_list } };

namespace {

constexpr bool misaligned(int where, int size) { return (size == 2 && (where & 1)) || (size == 4 && (where & 3)); }

int bus_read(pci_bus* bus, unsigned devfn, int where, int size, u32* out)
{
	if (misaligned(where, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	u32 v = 0;
	int r;
	{
		spin_irqsave_guard g(&pci_config_lock);
		r = bus->ops->read(bus, devfn, where, size, &v);
	}
	*out = v;
	return r;
}

int bus_write(pci_bus* bus, unsigned devfn, int where, int size, u32 v)
{
	if (misaligned(where, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	spin_irqsave_guard g(&pci_config_lock);
	return bus->ops->write(bus, devfn, where, size, v);
}

} // namespace

namespace {
// A misaligned or refused register leaves the caller's value alone.
template <typename T>
int read_sized(pci_bus* bus, unsigned devfn, int where, T* val)
{
	u32 v;
	int r = bus_read(bus, devfn, where, sizeof(T), &v);
	if (r != PCIBIOS_BAD_REGISTER_NUMBER)
		*val = static_cast<T>(v);
	return r;
}
} // namespace

int pci_bus_read_config_byte(pci_bus* bus, unsigned devfn, int where, u8* val) { return read_sized(bus, devfn, where, val); }
int pci_bus_read_config_word(pci_bus* bus, unsigned devfn, int where, u16* val) { return read_sized(bus, devfn, where, val); }
int pci_bus_read_config_dword(pci_bus* bus, unsigned devfn, int where, u32* val) { return read_sized(bus, devfn, where, val); }
int pci_bus_write_config_byte(pci_bus* bus, unsigned devfn, int where, u8 val) { return bus_write(bus, devfn, where, 1, val); }
int pci_bus_write_config_word(pci_bus* bus, unsigned devfn, int where, u16 val) { return bus_write(bus, devfn, where, 2, val); }
int pci_bus_write_config_dword(pci_bus* bus, unsigned devfn, int where, u32 val) { return bus_write(bus, devfn, where, 4, val); }

u8 pci_cfg8(pci_dev* d, int where)
{
	u8 v = 0;
	(void)pci_read_config_byte(d, where, &v);
	return v;
}
u16 pci_cfg16(pci_dev* d, int where)
{
	u16 v = 0;
	(void)pci_read_config_word(d, where, &v);
	return v;
}
u32 pci_cfg32(pci_dev* d, int where)
{
	u32 v = 0;
	(void)pci_read_config_dword(d, where, &v);
	return v;
}

// User accessors.

namespace {

// Sleeps until the function is unblocked; entered and left with the
// caller's guard holding the lock (interrupts off).
void pci_user_config_wait(pci_dev* d, spin_irqsave_guard& g) __no_lock_analysis
{
	wait_queue w;
	init_waitqueue_entry(&w, current);
	__add_wait_queue(&pci_user_config_waitq, &w);
	do {
		set_current_state(TASK_UNINTERRUPTIBLE);
		g.unlock();
		schedule();
		g.lock();
	} while (d->user_config_blocked);
	__set_current_state(TASK_RUNNING);
	__remove_wait_queue(&pci_user_config_waitq, &w);
}

int user_read(pci_dev* d, int where, int size, u32* out)
{
	if (misaligned(where, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	u32 v = 0xFFFFFFFF;
	int r;
	{
		spin_irqsave_guard g(&pci_config_lock);
		if (d->user_config_blocked)
			pci_user_config_wait(d, g);
		r = d->bus->ops->read(d->bus, d->slot_function, where, size, &v);
	}
	*out = v;
	return r;
}

int user_write(pci_dev* d, int where, int size, u32 v)
{
	if (misaligned(where, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	spin_irqsave_guard g(&pci_config_lock);
	if (d->user_config_blocked)
		pci_user_config_wait(d, g);
	return d->bus->ops->write(d->bus, d->slot_function, where, size, v);
}

// A misaligned access leaves *val untouched: the caller keeps whatever it
// had rather than a value no cycle produced.
template <typename T>
int user_read_as(pci_dev* d, int where, T* val)
{
	constexpr int size = sizeof(T);
	if (misaligned(where, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	u32 v;
	int r = user_read(d, where, size, &v);
	*val = static_cast<T>(v);
	return r;
}

} // namespace

int pci_user_config_read8(pci_dev* d, int where, u8* val) { return user_read_as(d, where, val); }
int pci_user_config_read16(pci_dev* d, int where, u16* val) { return user_read_as(d, where, val); }
int pci_user_config_read32(pci_dev* d, int where, u32* val) { return user_read_as(d, where, val); }
int pci_user_config_write8(pci_dev* d, int where, u8 val) { return user_write(d, where, 1, val); }
int pci_user_config_write16(pci_dev* d, int where, u16 val) { return user_write(d, where, 2, val); }
int pci_user_config_write32(pci_dev* d, int where, u32 val) { return user_write(d, where, 4, val); }

void pci_block_user_cfg_access(pci_dev* d)
{
	bool was_blocked;
	{
		spin_irqsave_guard g(&pci_config_lock);
		was_blocked = d->user_config_blocked;
		d->user_config_blocked = 1;
	}
	// Blocks never nest: a second one would be released by the first unblock.
	BUG_ON(was_blocked);
}

void pci_unblock_user_cfg_access(pci_dev* d)
{
	spin_irqsave_guard g(&pci_config_lock);
	WARN_ON(!d->user_config_blocked);
	d->user_config_blocked = 0;
	__wake_up(&pci_user_config_waitq, TASK_NORMAL, 0, nullptr);
}

// Vital product data.

namespace {

constexpr int VPD_ADDR = 2, VPD_DATA = 4;
constexpr u16 VPD_ADDR_F = 0x8000;

int pci_vpd_wait(pci_dev* d)
{
	pci_vpd_record* vpd = d->vpd;
	if (!vpd->busy)
		return 0;
	unsigned long deadline = jiffies + HZ / 20 + 2;
	for (;;) {
		u16 status;
		int r = pci_user_config_read16(d, vpd->cap + VPD_ADDR, &status);
		if (r)
			return r;
		if ((status & VPD_ADDR_F) == vpd->wait_flag) {
			vpd->busy = false;
			return 0;
		}
		if (time_after(jiffies, deadline))
			return -ETIMEDOUT;
		if (fatal_signal_pending(current))
			return -EINTR;
		if (need_resched())
			schedule();
		else
			udelay(10);
	}
}

ssize_t vpd_read(pci_dev* d, int pos, int count, void* arg)
{
	pci_vpd_record* vpd = d->vpd;
	if (pos < 0 || static_cast<u32>(pos) > vpd->length || count < 0 ||
		static_cast<u32>(count) > vpd->length - static_cast<u32>(pos))
		return -EINVAL;
	mutex_guard g(&vpd->lock, lock_wait::killable);
	if (!g.held())
		return -EINTR;
	int r = pci_vpd_wait(d);
	if (r < 0)
		return r;
	auto* buf = static_cast<u8*>(arg);
	int end = pos + count;
	while (pos < end) {
		int skip = pos & 3;
		r = pci_user_config_write16(d, vpd->cap + VPD_ADDR, static_cast<u16>(pos & ~3));
		if (r < 0)
			break;
		vpd->busy = true;
		vpd->wait_flag = VPD_ADDR_F;
		r = pci_vpd_wait(d);
		if (r < 0)
			break;
		u32 val;
		r = pci_user_config_read32(d, vpd->cap + VPD_DATA, &val);
		if (r < 0)
			break;
		for (int i = 0; i < 4; i++) {
			if (i >= skip) {
				*buf++ = static_cast<u8>(val);
				if (++pos == end)
					break;
			}
			val >>= 8;
		}
	}
	return r ? r : count;
}

ssize_t vpd_write(pci_dev* d, int pos, int count, const void* arg)
{
	pci_vpd_record* vpd = d->vpd;
	if (pos < 0 || (pos & 3) || (count & 3) || count < 0 || static_cast<u32>(pos) > vpd->length ||
		static_cast<u32>(count) > vpd->length - static_cast<u32>(pos))
		return -EINVAL;
	mutex_guard g(&vpd->lock, lock_wait::killable);
	if (!g.held())
		return -EINTR;
	int r = pci_vpd_wait(d);
	if (r < 0)
		return r;
	const auto* buf = static_cast<const u8*>(arg);
	int end = pos + count;
	while (pos < end) {
		u32 val = buf[0] | (buf[1] << 8) | (buf[2] << 16) | (static_cast<u32>(buf[3]) << 24);
		buf += 4;
		r = pci_user_config_write32(d, vpd->cap + VPD_DATA, val);
		if (r < 0)
			break;
		r = pci_user_config_write16(d, vpd->cap + VPD_ADDR, static_cast<u16>(pos | VPD_ADDR_F));
		if (r < 0)
			break;
		vpd->busy = true;
		vpd->wait_flag = 0;
		r = pci_vpd_wait(d);
		if (r < 0)
			break;
		pos += 4;
	}
	return r ? r : count;
}

void vpd_release(pci_dev* d) { kfree(d->vpd); }

const pci_vpd_ops vpd_pci22_ops = { vpd_read, vpd_write, vpd_release };

} // namespace

void pci_vpd_init(pci_dev* d)
{
	int cap = pci_find_capability(d, PCI_CAP_ID_VPD);
	if (!cap)
		return;
	auto* vpd = kzalloc_obj<pci_vpd_record>(GFP_ATOMIC);
	if (!vpd)
		return;
	vpd->length = 32768;
	vpd->ops = &vpd_pci22_ops;
	mutex_init(&vpd->lock);
	vpd->cap = static_cast<u8>(cap);
	vpd->busy = false;
	d->vpd = vpd;
}

void pci_vpd_release(pci_dev* d)
{
	if (d->vpd && d->vpd->ops)
		d->vpd->ops->release(d);
	d->vpd = nullptr;
}

ssize_t pci_read_vpd(pci_dev* d, loff_t pos, size_t count, void* buf)
{
	if (!d->vpd || !d->vpd->ops)
		return -ENODEV;
	if (pos < 0 || pos > 0x7FFFFFFF || count > 0x7FFFFFFF)
		return -EINVAL;
	return d->vpd->ops->read(d, static_cast<int>(pos), static_cast<int>(count), buf);
}

ssize_t pci_write_vpd(pci_dev* d, loff_t pos, size_t count, const void* buf)
{
	if (!d->vpd || !d->vpd->ops)
		return -ENODEV;
	if (pos < 0 || pos > 0x7FFFFFFF || count > 0x7FFFFFFF)
		return -EINVAL;
	return d->vpd->ops->write(d, static_cast<int>(pos), static_cast<int>(count), buf);
}

int pci_vpd_truncate(pci_dev* d, size_t size)
{
	if (!d->vpd || size > d->vpd->length)
		return -EINVAL;
	d->vpd->length = static_cast<u32>(size);
	if (d->vpd->file)
		d->vpd->file->size = static_cast<u32>(size);
	return 0;
}
