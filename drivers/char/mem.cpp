// The memory devices of major 1: physical and kernel memory, I/O ports,
// the null, zero and full devices, the random devices and the kernel-log
// input; one open routine picks the operations of the minor.
#include <asm/pageattr.h>
#include <asm/io.h>
#include <asm/page.h>
#include <zuvex/backing-dev.h>
#include <zuvex/capability.h>
#include <zuvex/cdev.h>
#include <zuvex/device.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/random.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/splice.h>
#include <zuvex/uaccess.h>

loff_t memory_lseek(file* f, loff_t offset, int orig)
{
	mutex_guard g(&f->f_path.dentry->d_inode->i_mutex);
	switch (orig) {
	case SEEK_SET:
		f->f_pos = offset;
		return f->f_pos;
	case SEEK_CUR:
		f->f_pos += offset;
		return f->f_pos;
	default:
		return -EINVAL;
	}
}

namespace {

constexpr unsigned MEM_MAJOR = 1;

unsigned long lowmem_end_phys() { return __pa(high_memory); }

// Bytes from p to the next page boundary, at most count.
size_t piece(unsigned long p, size_t count)
{
	size_t n = PAGE_SIZE - (p & (PAGE_SIZE - 1));
	return n < count ? n : count;
}

ssize_t read_mem(file*, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	u64 p = static_cast<u64>(*ppos);
	if (p + count > lowmem_end_phys() || p + count < p)
		return -EFAULT;
	size_t done = 0;
	while (done < count) {
		unsigned long addr = static_cast<unsigned long>(p + done);
		size_t n = piece(addr, count - done);
		if (copy_to_user(buf + done, __va<char>(addr), n))
			return -EFAULT;
		done += n;
	}
	*ppos += done;
	return static_cast<ssize_t>(done);
}

ssize_t write_mem(file*, user_ptr<const char> buf, size_t count, loff_t* ppos)
{
	u64 p = static_cast<u64>(*ppos);
	if (p + count > lowmem_end_phys() || p + count < p)
		return -EFAULT;
	size_t done = 0;
	while (done < count) {
		unsigned long addr = static_cast<unsigned long>(p + done);
		size_t n = piece(addr, count - done);
		unsigned long left = copy_from_user(__va<char>(addr), buf + done, n);
		done += n - left;
		if (left) {
			if (!done)
				return -EFAULT;
			break;
		}
	}
	*ppos += done;
	return static_cast<ssize_t>(done);
}

// Kernel-virtual positions: the direct map is copied directly; the vmalloc
// area has no readers yet and reads as the end of the device.
ssize_t read_kmem(file*, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	unsigned long p = static_cast<unsigned long>(*ppos);
	unsigned long end = reinterpret_cast<unsigned long>(high_memory);
	size_t done = 0;
	if (p < PAGE_OFFSET)
		return -EFAULT;
	while (done < count && p + done < end) {
		unsigned long addr = p + done;
		size_t n = piece(addr, count - done);
		if (n > end - addr)
			n = end - addr;
		if (copy_to_user(buf + done, reinterpret_cast<char*>(addr), n))
			return -EFAULT;
		done += n;
	}
	*ppos = static_cast<loff_t>(p + done);
	return static_cast<ssize_t>(done);
}

ssize_t write_kmem(file*, user_ptr<const char> buf, size_t count, loff_t* ppos)
{
	unsigned long p = static_cast<unsigned long>(*ppos);
	unsigned long end = reinterpret_cast<unsigned long>(high_memory);
	size_t done = 0;
	if (p < PAGE_OFFSET)
		return -EFAULT;
	while (done < count && p + done < end) {
		unsigned long addr = p + done;
		size_t n = piece(addr, count - done);
		if (n > end - addr)
			n = end - addr;
		unsigned long left = copy_from_user(reinterpret_cast<char*>(addr), buf + done, n);
		done += n - left;
		if (left)
			break;
	}
	if (!done && count)
		return -EFAULT;
	*ppos = static_cast<loff_t>(p + done);
	return static_cast<ssize_t>(done);
}

ssize_t read_port(file*, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	unsigned long i = static_cast<unsigned long>(*ppos);
	if (!access_ok(buf, count))
		return -EFAULT;
	user_ptr<char> tmp = buf;
	while (count-- > 0 && i < 65536) {
		if (put_user(static_cast<char>(inb(static_cast<u16>(i))), tmp))
			return -EFAULT;
		i++;
		tmp++;
	}
	*ppos = static_cast<loff_t>(i);
	return tmp - buf;
}

ssize_t write_port(file*, user_ptr<const char> buf, size_t count, loff_t* ppos)
{
	unsigned long i = static_cast<unsigned long>(*ppos);
	if (!access_ok(buf, count))
		return -EFAULT;
	user_ptr<const char> tmp = buf;
	while (count-- > 0 && i < 65536) {
		char c;
		if (get_user(c, tmp)) {
			if (tmp > buf)
				break;
			return -EFAULT;
		}
		outb(static_cast<u8>(c), static_cast<u16>(i));
		i++;
		tmp++;
	}
	*ppos = static_cast<loff_t>(i);
	return tmp - buf;
}


loff_t null_lseek(file* f, loff_t, int) { return f->f_pos = 0; }
ssize_t read_null(file*, user_ptr<char>, size_t, loff_t*) { return 0; }
ssize_t write_null(file*, user_ptr<const char>, size_t count, loff_t*) { return static_cast<ssize_t>(count); }

ssize_t read_zero(file*, user_ptr<char> buf, size_t count, loff_t*)
{
	size_t done = 0;
	while (done < count) {
		size_t n = count - done < PAGE_SIZE ? count - done : PAGE_SIZE;
		unsigned long left = clear_user(buf + done, n);
		done += n - left;
		if (left)
			return done ? static_cast<ssize_t>(done) : -EFAULT;
		cond_resched();
	}
	return static_cast<ssize_t>(done);
}

ssize_t write_full(file*, user_ptr<const char>, size_t, loff_t*) { return -ENOSPC; }

ssize_t kmsg_write(file*, user_ptr<const char> buf, size_t count, loff_t*)
{
	char* tmp = kmalloc_array<char>(count + 1, GFP_KERNEL);
	if (!tmp)
		return -ENOMEM;
	ssize_t ret = -EFAULT;
	if (!copy_from_user(tmp, buf, count)) {
		tmp[count] = 0;
		ret = printk("%s", tmp);
		if (ret > static_cast<ssize_t>(count))
			ret = static_cast<ssize_t>(count);
	}
	kfree(tmp);
	return ret;
}

// Process tracing and /proc/<pid>/mem reach the frames through the entry.
const vm_operations mmap_mem_ops = { .open = nullptr, .close = nullptr, .fault = nullptr, .page_mkwrite = nullptr,
	.access = vma_access_phys };

// Mappings of physical frames: the memory-type policy decides whether the
// range may be mapped and with which cache type; the frames are then
// mapped straight in.
int mmap_mem(file* f, vm_area_struct* v)
{
	unsigned long size = v->vm_limit - v->vm_begin;
	unsigned long pfn = v->vm_file_pgoff;
	u32 prot = v->vm_prot_bits;
	if (!devmem_access_allowed(f, pfn, size, &prot))
		return -EINVAL;
	prot = devmem_access_prot(f, pfn, size, prot);
	devmem_map_memtype_check(pfn, size, prot);
	v->vm_prot_bits = prot;
	v->vm_ops = &mmap_mem_ops;
	if (remap_pfn_range(v, v->vm_begin, pfn, size, prot)) {
		devmem_unmap_memtype(pfn, size);
		return -EAGAIN;
	}
	return 0;
}

// Kernel-virtual mappings: the offset names a page of the direct map.
int mmap_kmem(file* f, vm_area_struct* v)
{
	unsigned long vaddr = v->vm_file_pgoff << PAGE_SHIFT;
	if (vaddr < PAGE_OFFSET)
		return -EIO;
	unsigned long pfn = (vaddr - PAGE_OFFSET) >> PAGE_SHIFT;
	unsigned long pages = (v->vm_limit - v->vm_begin) >> PAGE_SHIFT;
	if (pfn + pages > max_low_pfn)
		return -EIO;
	v->vm_file_pgoff = pfn;
	return mmap_mem(f, v);
}

// A private mapping of zeros is anonymous memory; shared ones need the
// shared-memory files, which this system does not have yet.
int mmap_zero(file*, vm_area_struct* v)
{
	if (v->vm_flags & VM_PERM_SHARED)
		return -ENODEV;
	v->vm_ops = nullptr;
	return 0;
}

int open_raw(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// The bit bucket takes whole pipe buffers without looking at them.
int pipe_to_null(pipe_info*, pipe_page_buf*, splice_actor_desc* sd) { return static_cast<int>(sd->len); }

ssize_t splice_write_null(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags)
{
	return splice_from_pipe_locked(pipe, out, ppos, len, flags, pipe_to_null);
}

const file_ops mem_fops = { .llseek = memory_lseek, .read = read_mem, .write = write_mem, .mmap = mmap_mem, .open = open_raw };
const file_ops kmem_fops = { .llseek = memory_lseek, .read = read_kmem, .write = write_kmem, .mmap = mmap_kmem, .open = open_raw };
const file_ops null_fops = {
	.llseek = null_lseek,
	.read = read_null,
	.write = write_null,
	.splice_write = splice_write_null,
};
const file_ops port_fops = { .llseek = memory_lseek, .read = read_port, .write = write_port, .open = open_raw };
const file_ops zero_fops = { .llseek = null_lseek, .read = read_zero, .write = write_null, .mmap = mmap_zero };
const file_ops full_fops = { .llseek = null_lseek, .read = read_zero, .write = write_full };
const file_ops kmsg_fops = { .write = kmsg_write };

struct memdev_entry {
	unsigned minor;
	const char* name;
	const file_ops* fops;
};

const memdev_entry devlist[] = {
	{ 1, "mem", &mem_fops }, { 2, "kmem", &kmem_fops }, { 3, "null", &null_fops },
	{ 4, "port", &port_fops }, { 5, "zero", &zero_fops }, { 7, "full", &full_fops },
	{ 8, "random", &random_fops }, { 9, "urandom", &urandom_fops }, { 11, "kmsg", &kmsg_fops },
};



int memory_open(inode* ino, file* f)
{
	unsigned minor = MINOR(ino->i_rdev);
	lock_kernel();
	const file_ops* fops = nullptr;
	for (const auto& e : devlist)
		if (e.minor == minor)
			fops = e.fops;
	int ret = -ENXIO;
	if (fops) {
		f->f_op = fops;
		if (minor == 1 || minor == 2)
			f->f_mapping->backing_dev = &directly_mappable_cdev_bdi;
		ret = fops->open ? fops->open(ino, f) : 0;
	}
	unlock_kernel();
	return ret;
}

const file_ops memory_fops = { .open = memory_open };

class_* mem_class;

int __init chr_dev_init()
{
	if (register_chrdev(MEM_MAJOR, "mem", &memory_fops))
		printk("unable to get major %d for memory devs\n", MEM_MAJOR);
	mem_class = class_create(nullptr, "mem");
	if (IS_ERR(mem_class))
		return static_cast<int>(PTR_ERR(mem_class));
	for (const auto& e : devlist)
		(void)device_create(mem_class, nullptr, MKDEV(MEM_MAJOR, e.minor), nullptr, "%s", e.name);
	return 0;
}
fs_initcall(chr_dev_init);

} // namespace
