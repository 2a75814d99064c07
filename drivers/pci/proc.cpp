// /proc/bus/pci: the device list and one configuration file per function,
// with its lseek, ioctl and mmap.
#include "pci_internal.h"
#include <zuvex/kernel.h>
#include <asm/page.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/mm.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/user_ptr.h>

// Publishes PCI configuration space to user programs as proc files and lets them map a function's
// BARs. At start-up the directory is made, this flag is raised and a file is attached to the
// devices found; an attach that comes earlier fails with -EACCES. Reads and writes share one
// splitter that cuts a transfer into aligned pieces, while ioctl stores settings in per-open state
// for a later mmap. A separate sequence file walks the device list, handing a device reference on
// from step to step.
bool pci_proc_ready;

namespace {

// Parent of the device list and of the bus directories. It is set in pci_proc_start before
// pci_proc_ready lets an attach use it.
proc_dir_entry* proc_bus_pci_dir;

constexpr unsigned PCIIOC_CONTROLLER = 0x50434900, PCIIOC_MMAP_IS_IO = 0x50434901,
	PCIIOC_MMAP_IS_MEM = 0x50434902, PCIIOC_WRITE_COMBINE = 0x50434903;

// Settings of one open file: allocated in open, changed by ioctl, read by mmap, freed in release.
// Two opens of the same device file keep separate settings.
struct pci_proc_open {
	int mmap_kind;       // 0 I/O, 1 memory
	int write_combine;
};

// The data pointer is the one pci_proc_file_attach gave to proc_create_data, so the cast holds
// just for inodes of those files.
pci_dev* proc_dev(file* f) { return static_cast<pci_dev*>(PDE(f->f_path.dentry->d_inode)->data); }

// The full size needs CAP_SYS_ADMIN; others get the 64-byte standard header, or 128 bytes for a
// CardBus bridge. It is evaluated on each read, not at open.
unsigned readable_size(pci_dev* d)
{
	if (capable(CAP_SYS_ADMIN))
		return static_cast<unsigned>(d->config_size);
	return d->header_type == PCI_HEADER_CARDBUS ? 128 : 64;
}

loff_t proc_bus_pci_lseek(file* f, loff_t off, int whence)
{
	inode* ino = f->f_path.dentry->d_inode;
	// Serialises seeks on this inode, so two relative seeks cannot both start from the same f_pos.
	mutex_guard g(&ino->i_mutex);
	loff_t n;
	switch (whence) {
	case 0: n = off; break;
	case 1: n = f->f_pos + off; break;
	case 2: n = ino->i_size + off; break;
	default: return -EINVAL;
	}
	// Landing exactly on i_size is allowed.
	if (n < 0 || n > ino->i_size)
		return -EINVAL;
	f->f_pos = n;
	return n;
}

// Config space moves in naturally aligned pieces of the widest size that
// fits, so a device sees the same cycles whatever the user's buffer
// boundaries are.  step(offset, width) handles one piece; the first
// failing piece ends the transfer.
template <typename Step>
bool config_pieces(unsigned p, size_t cnt, Step step)
{
	// Advances only after a piece succeeded. p and cnt are config_pieces' own copies, so the
	// caller's values stay as they were.
	auto one = [&](unsigned w) {
		if (!step(p, w))
			return false;
		p += w;
		cnt -= w;
		return true;
	};
	// With p = 1 and cnt = 6 the pieces are 1 byte at 1, 2 at 2, 2 at 4 and 1 at 6.
	if ((p & 1) && cnt && !one(1))
		return false;
	// With just two bytes left at p = 2 this is skipped, and the tail step below issues the same
	// 2-byte access.
	if ((p & 3) && cnt > 2 && !one(2))
		return false;
	// Here p is a multiple of 4 unless fewer than 4 bytes remain, so each dword access is aligned.
	while (cnt >= 4)
		if (!one(4))
			return false;
	if (cnt >= 2 && !one(2))
		return false;
	if (cnt && !one(1))
		return false;
	return true;
}

u32 config_read_width(pci_dev* d, unsigned at, unsigned w)
{
	int where = static_cast<int>(at);
	if (w == 1) {
		u8 v;
		(void)pci_user_config_read8(d, where, &v);
		return v;
	}
	if (w == 2) {
		u16 v;
		(void)pci_user_config_read16(d, where, &v);
		return v;
	}
	u32 v;
	(void)pci_user_config_read32(d, where, &v);
	return v;
}

// w is 1, 2 or 4, as config_pieces supplies it. The narrowing casts keep the low bytes, which is
// where the write path puts the user's data.
void config_write_width(pci_dev* d, unsigned at, unsigned w, u32 v)
{
	int where = static_cast<int>(at);
	if (w == 1)
		(void)pci_user_config_write8(d, where, static_cast<u8>(v));
	else if (w == 2)
		(void)pci_user_config_write16(d, where, static_cast<u16>(v));
	else
		(void)pci_user_config_write32(d, where, v);
}

ssize_t proc_bus_pci_read(file* f, user_ptr<char> ubuf, size_t nbytes, loff_t* ppos)
{
	pci_dev* d = proc_dev(f);
	unsigned size = readable_size(d);
	loff_t pos = *ppos;
	if (pos < 0 || pos >= size)
		return 0;
	// Clamping first keeps the sum below small. With size 64, pos 60 and nbytes 100, nbytes
	// becomes 64, then 4.
	if (nbytes >= size)
		nbytes = size;
	if (pos + static_cast<loff_t>(nbytes) > size)
		nbytes = size - static_cast<size_t>(pos);
	user_ptr<u8> buf = ubuf.cast<u8>();
	if (!access_ok(buf, nbytes))
		return -EINVAL;
	unsigned p = static_cast<unsigned>(pos);
	size_t cnt = nbytes;
	// Stores the lowest byte first whatever the CPU's byte order: 0x12345678 reaches the user as
	// 78 56 34 12.
	auto put = [&](u32 v, int n) -> bool {
		for (int i = 0; i < n; i++) {
			if (put_user(static_cast<u8>(v >> (8 * i)), buf))
				return false;
			buf += 1;
		}
		return true;
	};
	auto step = [&](unsigned at, unsigned w) { return put(config_read_width(d, at, w), static_cast<int>(w)); };
	if (!config_pieces(p, cnt, step))
		return -EFAULT;
	*ppos = pos + static_cast<loff_t>(nbytes);
	return static_cast<ssize_t>(nbytes);
}

// Works like the read but is bounded by config_size instead of readable_size. When a user page
// faults, *ppos stays put although earlier pieces have already gone to the device.
ssize_t proc_bus_pci_write(file* f, user_ptr<const char> ubuf, size_t nbytes, loff_t* ppos)
{
	inode* ino = f->f_path.dentry->d_inode;
	pci_dev* d = proc_dev(f);
	unsigned size = static_cast<unsigned>(d->config_size);
	loff_t pos = *ppos;
	if (pos < 0 || pos >= size)
		return 0;
	if (nbytes >= size)
		nbytes = size;
	if (pos + static_cast<loff_t>(nbytes) > size)
		nbytes = size - static_cast<size_t>(pos);
	user_ptr<const u8> buf = ubuf.cast<const u8>();
	if (!access_ok(buf, nbytes))
		return -EINVAL;
	unsigned p = static_cast<unsigned>(pos);
	size_t cnt = nbytes;
	// Inverse of put in the read path: bytes 78 56 34 12 become 0x12345678.
	auto get = [&](u32* v, int n) -> bool {
		*v = 0;
		for (int i = 0; i < n; i++) {
			u8 b;
			if (get_user(b, buf))
				return false;
			*v |= static_cast<u32>(b) << (8 * i);
			buf += 1;
		}
		return true;
	};
	auto step = [&](unsigned at, unsigned w) {
		u32 v;
		// All bytes of a piece are fetched before the device is touched, so a fault never sends a
		// half-filled value.
		if (!get(&v, static_cast<int>(w)))
			return false;
		config_write_width(d, at, w, v);
		return true;
	};
	if (!config_pieces(p, cnt, step))
		return -EFAULT;
	*ppos = pos + static_cast<loff_t>(nbytes);
	ino->i_size = d->config_size;
	return static_cast<ssize_t>(nbytes);
}

// The controller query answers at once with the domain number; the other commands just record a
// choice that mmap picks up later.
int proc_bus_pci_ioctl(inode*, file* f, unsigned cmd, unsigned long arg)
{
	pci_dev* d = proc_dev(f);
	auto* fpriv = static_cast<pci_proc_open*>(f->private_data);
	switch (cmd) {
	case PCIIOC_CONTROLLER:
		return pci_dev_domain(d);
	case PCIIOC_MMAP_IS_IO:
		fpriv->mmap_kind = 0;
		return 0;
	case PCIIOC_MMAP_IS_MEM:
		fpriv->mmap_kind = 1;
		return 0;
	case PCIIOC_WRITE_COMBINE:
		fpriv->write_combine = arg ? 1 : 0;
		return 0;
	default:
		return -EINVAL;
	}
}

int proc_bus_pci_mmap(file* f, vm_area_struct* vma)
{
	pci_dev* d = proc_dev(f);
	auto* fpriv = static_cast<pci_proc_open*>(f->private_data);
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	// The page offset is a physical page number: the mapping must lie
	// wholly inside one BAR.
	unsigned long start = vma->vm_file_pgoff, npages = vma_pages(vma);
	int bar = -1;
	for (int i = 0; i < 6; i++) {
		resource* r = &d->resources[i];
		if (!pci_resource_len(d, i))
			continue;
		unsigned long first = r->start >> PAGE_SHIFT;
		// Rounds up, so a partly used last page counts: with 4 KiB pages, a length of 0x1800 gives
		// 2.
		unsigned long len = (pci_resource_len(d, i) + PAGE_SIZE - 1) >> PAGE_SHIFT;
		// Comparing by subtraction avoids a wrap in start + npages. With first 0xF0000, len 4 and
		// npages 2, starts 0xF0000 to 0xF0002 fit.
		if (start >= first && npages <= len && start - first <= len - npages) {
			bar = i;
			break;
		}
	}
	if (bar < 0)
		return -ENODEV;
	return pci_resource_mmap(d, vma, fpriv->mmap_kind, fpriv->write_combine);
}

int proc_bus_pci_open(inode*, file* f)
{
	// The memory comes zeroed, so write combining is off until an ioctl asks for it.
	auto* fpriv = kzalloc_obj<pci_proc_open>(GFP_KERNEL);
	if (!fpriv)
		return -ENOMEM;
	fpriv->mmap_kind = 0;
	f->private_data = fpriv;
	return 0;
}

int proc_bus_pci_release(inode*, file* f)
{
	kfree(f->private_data);
	f->private_data = nullptr;
	return 0;
}

const file_ops proc_bus_pci_ops = {
	.llseek = proc_bus_pci_lseek,
	.read = proc_bus_pci_read,
	.write = proc_bus_pci_write,
	.ioctl = proc_bus_pci_ioctl,
	.mmap = proc_bus_pci_mmap,
	.open = proc_bus_pci_open,
	.release = proc_bus_pci_release,
};

// The device list.

void* devices_start(seq_stream*, loff_t* pos)
{
	pci_dev* d = nullptr;
	// Steps one device further than n: *pos = 0 yields the first device, 1 the second. Running off
	// the end yields null, which ends the sequence.
	for (loff_t n = *pos; (d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)) && n > 0; n--) {
	}
	return d;
}

void* devices_next(seq_stream*, void* v, loff_t* pos)
{
	(*pos)++;
	return pci_get_device(PCI_ANY_ID, PCI_ANY_ID, static_cast<pci_dev*>(v));
}

// Drops the reference to the device the walk stopped on; v is null when the walk reached the end,
// and then nothing is held.
void devices_stop(seq_stream*, void* v)
{
	if (v)
		pci_dev_put(static_cast<pci_dev*>(v));
}

int devices_show(seq_stream* m, void* v)
{
	pci_dev* d = static_cast<pci_dev*>(v);
	pci_driver_record* drv = pci_dev_driver(d);
	seq_printf(m, "%02x%02x\t%04x%04x\t%x", d->bus->number, d->slot_function, d->vendor, d->device, d->irq);
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		resource* r = &d->resources[i];
		seq_printf(m, "\t%16llx", static_cast<unsigned long long>(r->start | (r->flags & 0xF)));
	}
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		resource* r = &d->resources[i];
		// A resource with start equal to end counts as empty. 0xE000 to 0xE0FF prints 100.
		unsigned long long len = r->start < r->end ? r->end - r->start + 1ull : 0;
		seq_printf(m, "\t%16llx", len);
	}
	seq_printf(m, "\t");
	if (drv)
		seq_printf(m, "%s", drv->name);
	seq_printf(m, "\n");
	return 0;
}

const seq_ops devices_seq_ops = { devices_start, devices_stop, devices_next, devices_show };

int devices_open(inode*, file* f) { return seq_open(f, &devices_seq_ops); }

const file_ops devices_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = devices_open,
	.release = seq_release,
};

} // namespace

int pci_proc_file_attach(pci_dev* d)
{
	if (!pci_proc_ready)
		return -EACCES;
	pci_bus* bus = d->bus;
	// The first function attached on a bus creates the directory; later ones reuse it. Domain 0
	// gives a name like 02, another domain one like 0001:02.
	if (!bus->proc_dir) {
		char name[16];
		if (pci_domain_nr(bus))
			snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(bus), bus->number);
		else
			snprintf(name, sizeof(name), "%02x", bus->number);
		bus->proc_dir = proc_mkdir(name, proc_bus_pci_dir);
		if (!bus->proc_dir)
			return -ENOMEM;
	}
	char name[8];
	snprintf(name, sizeof(name), "%02x.%x", pci_slot_of(d->slot_function), pci_func_of(d->slot_function));
	proc_dir_entry* e = proc_create_data(name, S_IFREG | 0644, bus->proc_dir, &proc_bus_pci_ops, d);
	if (!e)
		return -ENOMEM;
	// Gives the file the length that lseek uses as its upper bound.
	e->size = d->config_size;
	d->proc_entry = e;
	return 0;
}

// Returns 0 when no entry was attached, so a repeated call is harmless. The name must be built
// exactly as in attach, since removal goes by name.
int pci_proc_file_detach(pci_dev* d)
{
	proc_dir_entry* e = d->proc_entry;
	if (!e)
		return 0;
	if (unguarded_read(e->pde_users) > 0)
		return -EBUSY;
	char name[8];
	snprintf(name, sizeof(name), "%02x.%x", pci_slot_of(d->slot_function), pci_func_of(d->slot_function));
	remove_proc_entry(name, d->bus->proc_dir);
	d->proc_entry = nullptr;
	return 0;
}

// Clearing proc_dir lets a later attach on this bus create the directory again.
void pci_proc_bus_detach(pci_bus* b)
{
	if (!b->proc_dir)
		return;
	char name[16];
	if (pci_domain_nr(b))
		snprintf(name, sizeof(name), "%04x:%02x", pci_domain_nr(b), b->number);
	else
		snprintf(name, sizeof(name), "%02x", b->number);
	remove_proc_entry(name, proc_bus_pci_dir);
	b->proc_dir = nullptr;
}

namespace {
int __init pci_proc_start()
{
	proc_bus_pci_dir = proc_mkdir("bus/pci", nullptr);
	if (!proc_bus_pci_dir)
		return -ENOMEM;
	(void)proc_create("devices", 0, proc_bus_pci_dir, &devices_ops);
	// Must precede the loop, because pci_proc_file_attach refuses to work until it is set.
	pci_proc_ready = true;
	pci_dev* d = nullptr;
	// Attach results are ignored, so one device's failure does not keep the others from getting
	// their files.
	while ((d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)))
		(void)pci_proc_file_attach(d);
	return 0;
}
} // namespace
device_initcall(pci_proc_start);
