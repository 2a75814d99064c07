// /proc/kpagecount and /proc/kpageflags: one 64-bit value per page frame.
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/mm_types.h>
#include <zuvex/mmzone.h>
#include <zuvex/proc_fs.h>
#include <zuvex/uaccess.h>

namespace {

// The field is kept one below the number of mappings, so -1 reads as 0 and 0 as 1.
u64 frame_count(page* p) { return static_cast<u64>(p->mapcount + 1); }

u64 frame_flags(page* p)
{
	// Bits 0-8 are the first flags as they are; 9 reclaim, 10 free.
	u64 v = p->flags & 0x7f;                              // locked .. active, slab at 7
	// From bit 7 up each flag is tested by name and placed by hand, so these positions do not
	// depend on the kernel's own flag numbers. A slab page adds 0x80, a page under writeback
	// 0x100.
	v |= static_cast<u64>(page_test(p, PAGE_SLAB)) << 7;
	v |= static_cast<u64>(page_test(p, PAGE_WRITEBACK)) << 8;
	v |= static_cast<u64>(page_test(p, PAGE_RECLAIM)) << 9;
	v |= static_cast<u64>(page_test(p, PAGE_BUDDY_FREE)) << 10;
	return v;
}

template <u64 (*Value)(page*)>
ssize_t frames_read(file*, user_ptr<char> buf, size_t count, loff_t* ppos)
{
	u64 limit = static_cast<u64>(max_pfn) * 8;
	// As unsigned, a negative position becomes a huge one and reads as end of file.
	u64 pos = static_cast<u64>(*ppos);
	if (pos >= limit)
		return 0;
	// Cut before the alignment test: 16 bytes from the end, a count of 100 becomes 16 and is
	// accepted, while the same count further from the end is refused.
	if (count > limit - pos)
		count = static_cast<size_t>(limit - pos);
	if ((pos & 7) || (count & 7))
		return -EINVAL;
	size_t done = 0;
	// The position picks the frame: 80 starts at frame 10.
	for (unsigned long pfn = static_cast<unsigned long>(pos / 8); done < count; pfn++, done += 8) {
		// A frame number without a page descriptor still gets its eight bytes, as zero, so the
		// offset of every later frame holds.
		u64 v = pfn_valid(pfn) ? Value(pfn_to_page(pfn)) : 0;
		if (copy_to_user(buf + done, &v, 8))
			return done ? static_cast<ssize_t>(done) : -EFAULT;
	}
	*ppos += static_cast<loff_t>(done);
	return static_cast<ssize_t>(done);
}

// Absolute or relative seeks only.
loff_t frames_llseek(file* f, loff_t off, int whence)
{
	if (whence == 1)
		off += f->f_pos;
	else if (whence != 0)
		return -EINVAL;
	// The sum is checked before it is stored, so a refused seek leaves the position alone. Seeking
	// past the last frame is allowed, and a read there returns 0.
	if (off < 0)
		return -EINVAL;
	f->f_pos = off;
	return off;
}

const file_ops kpagecount_fops = { .llseek = frames_llseek, .read = frames_read<frame_count> };
const file_ops kpageflags_fops = { .llseek = frames_llseek, .read = frames_read<frame_flags> };

int kpage_init()
{
	(void)proc_create("kpagecount", S_IFREG | 0400, nullptr, &kpagecount_fops);
	(void)proc_create("kpageflags", S_IFREG | 0400, nullptr, &kpageflags_fops);
	return 0;
}
fs_initcall(kpage_init);

} // namespace
