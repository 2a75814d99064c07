// /proc/mtrr: the registers as text, "base=... size=... type=..." and
// "disable=N" lines written by the administrator, and the ioctl records.
// Additions made through an open file are counted for it and undone when
// it is closed.
#include <asm/mtrr.h>
#include <asm/processor.h>
#include <zuvex/capability.h>
#include <zuvex/ctype.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

// Presents the MTRR core to user space as a readable listing, text commands and ioctls. Opening
// binds the listing to a sequence stream, and additions and deletions through the counted ioctls
// are recorded in an array attached to that stream. Release walks the array and gives back what
// the file still holds. Text commands and the set and kill ioctls call the core directly and leave
// those counts alone.
constexpr size_t LINE_MAX = 80;

// The per-file counts hang off the sequence stream; one lock for all files
// keeps the first allocation and the counts consistent between threads
// sharing a file.
mutex file_counts_mutex = { { 1 }, {}, { &file_counts_mutex.wait_list, &file_counts_mutex.wait_list } };

// Returns the count array, indexed by register, or null when none exists and create is false or
// the allocation fails. Call it with file_counts_mutex held, or two threads could both allocate.
int* file_counts(file* f, bool create)
{
	auto* m = static_cast<seq_stream*>(f->private_data);
	if (!m->owner_data && create)
		m->owner_data = kzalloc_array<int>(MTRR_MAX_VAR_RANGES, GFP_KERNEL);
	return static_cast<int*>(m->owner_data);
}

int file_add(unsigned long base, unsigned long size, unsigned type, file* f, bool pages)
{
	mutex_guard g(&file_counts_mutex);
	// The array is obtained before the range is added, so running out of memory cannot leave a
	// range that release would not undo.
	int* counts = file_counts(f, true);
	if (!counts)
		return -ENOMEM;
	if (!pages) {
		if ((base & 0xfff) || (size & 0xfff))
			return -EINVAL;
		base >>= 12;
		size >>= 12;
	}
	// The core takes mtrr_mutex inside this call, so the lock order is file_counts_mutex first,
	// then mtrr_mutex.
	int reg = mtrr_add_range_pages(base, size, type, true);
	if (reg >= 0)
		++counts[reg];
	return reg;
}

int file_del(unsigned long base, unsigned long size, file* f, bool pages)
{
	mutex_guard g(&file_counts_mutex);
	if (!pages) {
		if ((base & 0xfff) || (size & 0xfff))
			return -EINVAL;
		base >>= 12;
		size >>= 12;
	}
	// Find the register by base and size first, so a register this file
	// never counted is refused before anything changes.
	int reg = -1;
	for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++) {
		unsigned long b, s;
		u8 t;
		mtrr_active.ops->get_range(r, &b, &s, &t);
		if (b == base && s == size) {
			reg = static_cast<int>(r);
			break;
		}
	}
	int* counts = file_counts(f, false);
	// An unused register reads as base 0 and size 0 and can match such a request; the count test
	// then refuses it unless this file holds a use of that register.
	if (reg < 0 || !counts || counts[reg] < 1)
		return -EINVAL;
	reg = mtrr_del_range_pages(reg, base, size);
	if (reg >= 0)
		--counts[reg];
	return reg;
}

int mtrr_proc_show(seq_stream* m, void*)
{
	for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++) {
		unsigned long base, size;
		u8 type;
		mtrr_active.ops->get_range(r, &base, &size, &type);
		if (!size) {
			// A register found unused no longer counts a use, so a later
			// delete of it is refused.
			mtrr_usage_clear(r);
			continue;
		}
		char unit = 'M';
		unsigned long shown = size >> 8;
		// Sizes under 256 pages, which is 1 MiB, are shown in kilobytes: 16 pages print as 64KB
		// and 0x40000 pages as 1024MB.
		if (size < 256) {
			unit = 'K';
			shown = size << 2;
		}
		seq_printf(m, "reg%02i: base=0x%06lx000 (%5luMB), size=%5lu%cB, count=%d: %s\n", static_cast<int>(r), base, base >> 8,
			shown, unit, mtrr_use_count(r), mtrr_type_name(type));
	}
	return 0;
}

int mtrr_proc_open(inode*, file* f)
{
	// With no driver chosen at boot there is nothing to list, and the show routine relies on this
	// check when it calls through ops.
	if (!mtrr_active.ops)
		return -EIO;
	if (!mtrr_active.ops->get_range)
		return -ENXIO;
	return single_open(f, mtrr_proc_show, nullptr);
}

int mtrr_proc_release(inode* ino, file* f)
{
	auto* m = static_cast<seq_stream*>(f->private_data);
	// One delete is issued per counted use, so uses held by others keep the register programmed.
	// This has to precede single_release, because the array is reached through the stream.
	if (int* counts = static_cast<int*>(m->owner_data)) {
		for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++)
			for (int n = counts[r]; n > 0; n--)
				(void)mtrr_del_range_pages(static_cast<int>(r), 0, 0);
		kfree(counts);
		m->owner_data = nullptr;
	}
	return single_release(ino, f);
}

// The text must equal a type name exactly, so trailing characters on the line make it fail.
bool type_from_name(const char* s, unsigned* type)
{
	for (unsigned t = 0; t < MTRR_NUM_TYPES; t++)
		if (!strcmp(s, mtrr_type_name(t))) {
			*type = t;
			return true;
		}
	return false;
}

const char* skip_blanks(const char* p)
{
	while (*p == ' ' || *p == '\t')
		p++;
	return p;
}

ssize_t mtrr_proc_write(file*, user_ptr<const char> ubuf, size_t len, loff_t*)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!len)
		return -EINVAL;
	char line[LINE_MAX] = {};
	// At most 79 bytes are taken, leaving room for the terminator. The return value is this count,
	// so a longer write is reported as partial.
	size_t n = len < LINE_MAX - 1 ? len : LINE_MAX - 1;
	if (copy_from_user(line, ubuf, n))
		return -EFAULT;
	line[n] = '\0';
	if (n && line[n - 1] == '\n')
		line[n - 1] = '\0';
	if (!strncmp(line, "disable=", 8)) {
		unsigned long reg = simple_strtoul(line + 8, nullptr, 0);
		int err = mtrr_del_range_pages(static_cast<int>(reg), 0, 0);
		return err < 0 ? err : static_cast<ssize_t>(n);
	}
	if (strncmp(line, "base=", 5))
		return -EINVAL;
	char* end;
	// Parsed as 64 bits and only then turned into pages, so an address above 4 GiB survives a
	// 32-bit unsigned long: 0x100000000 becomes page 0x100000.
	u64 base = simple_strtoull(line + 5, &end, 0);
	const char* p = skip_blanks(end);
	if (strncmp(p, "size=", 5))
		return -EINVAL;
	u64 size = simple_strtoull(p + 5, &end, 0);
	if ((base & 0xfff) || (size & 0xfff))
		return -EINVAL;
	p = skip_blanks(end);
	if (strncmp(p, "type=", 5))
		return -EINVAL;
	p = skip_blanks(p + 5);
	unsigned type;
	if (!type_from_name(p, &type))
		return -EINVAL;
	// No per-file count is made here, unlike file_add, so the range outlives the close of the
	// file.
	int err = mtrr_add_range_pages(static_cast<unsigned long>(base >> 12), static_cast<unsigned long>(size >> 12),
		type, true);
	return err < 0 ? err : static_cast<ssize_t>(n);
}

bool fits_bytes(unsigned long base, unsigned long size)
{
	// The byte-sized record has 32-bit fields, so the range must end within 4 GiB. A size of
	// exactly 4 GiB at base 0 passes the first test but would shift to 0, hence the second.
	return base + size - 1 < (1ul << 20) && size != (1ul << 20);
}

long mtrr_proc_ioctl(file* f, unsigned cmd, unsigned long arg)
{
	auto uarg = user_ptr<void>::from_addr(arg);
	mtrr_sentry s = {};
	mtrr_gentry g = {};
	bool get = cmd == MTRRIOC_GET_ENTRY || cmd == MTRRIOC_GET_PAGE_ENTRY;
	// The argument is copied in before the privilege check, so an unreadable pointer gives EFAULT
	// even to an unprivileged caller. Unknown commands leave here with ENOTTY.
	switch (cmd) {
	case MTRRIOC_ADD_ENTRY: case MTRRIOC_SET_ENTRY: case MTRRIOC_DEL_ENTRY: case MTRRIOC_KILL_ENTRY:
	case MTRRIOC_ADD_PAGE_ENTRY: case MTRRIOC_SET_PAGE_ENTRY: case MTRRIOC_DEL_PAGE_ENTRY:
	case MTRRIOC_KILL_PAGE_ENTRY:
		if (copy_from_user(&s, uarg, sizeof(s)))
			return -EFAULT;
		break;
	case MTRRIOC_GET_ENTRY: case MTRRIOC_GET_PAGE_ENTRY:
		if (copy_from_user(&g, uarg, sizeof(g)))
			return -EFAULT;
		break;
	default:
		return -ENOTTY;
	}
	// Reading an entry needs no privilege; the remaining commands do.
	if (!get && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	int err = 0;
	switch (cmd) {
	case MTRRIOC_ADD_ENTRY:
		err = file_add(s.base, s.size, s.type, f, false);
		break;
	case MTRRIOC_SET_ENTRY:
		err = mtrr_add(s.base, s.size, s.type, false);
		break;
	case MTRRIOC_DEL_ENTRY:
		err = file_del(s.base, s.size, f, false);
		break;
	case MTRRIOC_KILL_ENTRY:
		// Register -1 makes the core search by base and size, without asking whether this file
		// added the range.
		err = mtrr_del(-1, s.base, s.size);
		break;
	case MTRRIOC_ADD_PAGE_ENTRY:
		err = file_add(s.base, s.size, s.type, f, true);
		break;
	case MTRRIOC_SET_PAGE_ENTRY:
		err = mtrr_add_range_pages(s.base, s.size, s.type, false);
		break;
	case MTRRIOC_DEL_PAGE_ENTRY:
		err = file_del(s.base, s.size, f, true);
		break;
	case MTRRIOC_KILL_PAGE_ENTRY:
		err = mtrr_del_range_pages(-1, s.base, s.size);
		break;
	// Only the two get commands reach this case, as the first switch has turned unknown ones away.
	default: {
		if (g.regnum >= mtrr_active.num_var_ranges)
			return -EINVAL;
		unsigned long base, size;
		u8 type;
		mtrr_active.ops->get_range(g.regnum, &base, &size, &type);
		if (cmd == MTRRIOC_GET_ENTRY) {
			// A range that 32-bit byte fields cannot hold is reported as an empty entry; the page
			// variant below returns it in 4 KiB units.
			if (size && fits_bytes(base, size)) {
				g.base = static_cast<u32>(base << 12);
				g.size = static_cast<u32>(size << 12);
				g.type = type;
			} else {
				g.base = g.size = g.type = 0;
			}
		} else {
			g.base = static_cast<u32>(base);
			g.size = static_cast<u32>(size);
			g.type = type;
		}
		if (copy_to_user(uarg, &g, sizeof(g)))
			return -EFAULT;
		return 0;
	}
	}
	// The core returns the register number on success, which is reduced to 0 for the ioctl caller.
	return err < 0 ? err : 0;
}

const file_ops mtrr_proc_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = mtrr_proc_write,
	.ioctl_nolock = mtrr_proc_ioctl,
	.open = mtrr_proc_open,
	.release = mtrr_proc_release,
};

int __init mtrr_proc_init()
{
	const x86_cpu_info* c = &boot_cpu_data;
	if (!mtrr_active.ops)
		return -ENODEV;
	// The file is created only if a driver was chosen and the processor reports one of the four
	// range-register features.
	if (!cpu_has(c, X86_FEATURE_MTRR) && !cpu_has(c, X86_FEATURE_K6_MTRR) && !cpu_has(c, X86_FEATURE_CYRIX_ARR) &&
	    !cpu_has(c, X86_FEATURE_CENTAUR_MCR))
		return -ENODEV;
	if (!proc_create("mtrr", 0644, nullptr, &mtrr_proc_fops))
		return -ENOMEM;
	return 0;
}
arch_initcall(mtrr_proc_init);

} // namespace
