// /proc/kcore: kernel memory as an ELF core file whose load segments are
// the exported regions (the linear map of low memory and the vmalloc
// range), for debuggers.
#include <asm/mm_init.h>
#include <asm/page.h>
#include <asm/traps.h>
#include <zuvex/capability.h>
#include <zuvex/coredump.h>
#include <zuvex/elf.h>
#include <zuvex/start.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kcore.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/vmalloc.h>


namespace {


// Each note is named "CORE" (five bytes with the terminator, padded to
// eight).
struct elf_note_head {
	elf32_note n;
	// Eight bytes keep the descriptor that follows on a four-byte boundary; put_note fills the
	// bytes after "CORE" with zeros.
	char name[8];
};
// Twelve bytes of note header and eight of name, with no padding between them: put_note copies the
// struct into the file as it is.
static_assert(sizeof(elf_note_head) == 20);

rwlock_t kcore_lock;
kcore_region* kcore_regions;
kcore_region linear_region;
kcore_region vmalloc_region;
proc_dir_entry* kcore_entry;

u32 notes_size()
{
	// Must agree with what put_note writes for the three notes of build_header, as it sizes both
	// the buffer and the PT_NOTE segment. The task_struct part is rounded up to four: 1730 bytes
	// would count as 1732.
	return 3 * sizeof(elf_note_head) + sizeof(elf_prstatus) + sizeof(elf_prpsinfo) + ((sizeof(task_struct) + 3) & ~3u);
}

// Header size and file size for the current list (read lock held).
size_t kcore_sizes(int* nregions, size_t* fsize)
{
	int n = 0;
	size_t top = 0;
	for (kcore_region* r = kcore_regions; r; r = r->next) {
		n++;
		// Offsets in the file follow addresses, so the list's order does not matter and the
		// highest region end sets the size. With one region at PAGE_OFFSET of 0x1000000 bytes and
		// one 0x2000000 above PAGE_OFFSET of 0x100000 bytes, top is 0x2100000, and the gap between
		// them is part of the file.
		size_t end = r->addr + r->size - PAGE_OFFSET;
		if (end > top)
			top = end;
	}
	*nregions = n;
	// One program header more than there are regions, for the note segment. The sum is rounded up
	// to whole pages, so page offsets within the file match those of the addresses: 5000 bytes of
	// headers take 8192.
	size_t hdr = sizeof(elf32_ehdr) + (n + 1) * sizeof(elf32_phdr) + notes_size();
	hdr = (hdr + PAGE_SIZE - 1) & ~static_cast<size_t>(PAGE_SIZE - 1);
	*fsize = hdr + top;
	return hdr;
}

char* put_note(char* p, u32 type, const void* desc, u32 size)
{
	const elf_note_head h = { { 5, size, type }, { 'C', 'O', 'R', 'E', 0, 0, 0, 0 } };
	memcpy(p, &h, sizeof(h));
	p += sizeof(h);
	// A null desc leaves the descriptor bytes as they are, so the caller's buffer must be zeroed
	// beforehand. The return value is where the next note starts.
	if (desc)
		memcpy(p, desc, size);
	return p + ((size + 3) & ~3u);
}

// Needs kcore_lock held since the kcore_sizes call that gave nregions and hdr_size: a region added
// in between would put one program header too many over the notes.
void build_header(char* buf, int nregions, size_t hdr_size)
{
	auto* eh = reinterpret_cast<elf32_ehdr*>(buf);
	memcpy(eh->e_ident, ELF_IDENT_I386, sizeof(ELF_IDENT_I386));
	eh->e_type = ET_CORE;
	eh->e_machine = EM_386;
	eh->e_version = EV_CURRENT;
	eh->e_phoff = sizeof(elf32_ehdr);
	eh->e_ehsize = sizeof(elf32_ehdr);
	eh->e_phentsize = sizeof(elf32_phdr);
	eh->e_phnum = static_cast<u16>(nregions + 1);
	auto* ph = reinterpret_cast<elf32_phdr*>(buf + sizeof(elf32_ehdr));
	u32 notes_at = sizeof(elf32_ehdr) + (nregions + 1) * sizeof(elf32_phdr);
	ph[0] = { PT_NOTE, notes_at, 0, 0, notes_size(), 0, 0, 0 };
	int i = 1;
	// The file offset is the inverse of the address that kcore_read computes from a position; the
	// two must change together.
	for (kcore_region* r = kcore_regions; r; r = r->next, i++)
		ph[i] = { PT_LOAD, static_cast<u32>(r->addr - PAGE_OFFSET + hdr_size), static_cast<u32>(r->addr), 0,
			static_cast<u32>(r->size), static_cast<u32>(r->size), PF_R | PF_W | PF_X, PAGE_SIZE };
	char* p = buf + notes_at;
	p = put_note(p, NT_PRSTATUS, nullptr, sizeof(elf_prstatus));
	elf_prpsinfo psinfo = {};
	psinfo.sname = 'R';
	memcpy(psinfo.fname, "vevoviv", 7);
	if (cmdline_saved)
		strlcpy(psinfo.psargs, cmdline_saved, sizeof(psinfo.psargs));
	p = put_note(p, NT_PRPSINFO, &psinfo, sizeof(psinfo));
	put_note(p, NT_TASKSTRUCT, current, sizeof(task_struct));
}

kcore_region* region_of(unsigned long addr)
{
	// Comparing the distance from the start, not addr with the end, also works for a region that
	// ends at the very top of the address space, where the end would wrap to zero.
	for (kcore_region* r = kcore_regions; r; r = r->next)
		if (addr >= r->addr && addr - r->addr < r->size)
			return r;
	return nullptr;
}

// The chunk [addr, addr + len) of the vmalloc range (within one page) into
// buf: bytes of mapped areas are copied, guard pages, holes and I/O
// remappings (device registers must not be read behind a driver's back)
// read as zeros.  The list lock keeps every area alive meanwhile.
void kcore_fill_from_vmalloc(char* buf, unsigned long addr, size_t len)
{
	// Zeroing first means that whatever no area below covers needs no further work.
	memset(buf, 0, len);
	unsigned long end = addr + len;
	read_lock(&vmlist_lock);
	for (vm_area* a = vmlist; a; a = a->next) {
		unsigned long start = reinterpret_cast<unsigned long>(a->addr);
		unsigned long stop = start + a->size - PAGE_SIZE;   // the guard page excluded
		if (a->flags & KVA_IOREMAP || stop <= addr || start >= end)
			continue;
		// Clips the area to the chunk: for the chunk 0x5100 to 0x5300 and an area usable from
		// 0x5200 to 0x6000, 0x100 bytes are copied to buf + 0x100.
		unsigned long from = start > addr ? start : addr;
		unsigned long to = stop < end ? stop : end;
		// An area reserved but not mapped yet reads as zeros too.
		if (probe_kernel_read(buf + (from - addr), reinterpret_cast<const void*>(from), to - from))
			memset(buf + (from - addr), 0, to - from);
	}
	read_unlock(&vmlist_lock);
}

// The 0400 mode is not enough by itself: the opener must also hold CAP_SYS_RAWIO.
int kcore_open(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

ssize_t kcore_read(file*, user_ptr<char> ubuf, size_t count, loff_t* ppos)
{
	// Held until the header is built, so that its size, its region count and the list it describes
	// belong together.
	read_lock_guard guard(&kcore_lock);
	int nregions;
	size_t fsize;
	size_t hdr = kcore_sizes(&nregions, &fsize);
	// Regions may have been added since the entry was made, so each read refreshes the size it
	// shows.
	kcore_entry->size = static_cast<loff_t>(fsize);
	if (!count || *ppos < 0 || static_cast<u64>(*ppos) >= fsize)
		return 0;
	if (count > fsize - static_cast<size_t>(*ppos))
		count = fsize - static_cast<size_t>(*ppos);
	size_t done = 0;
	if (static_cast<size_t>(*ppos) < hdr) {
		// The lock is a spinning one, so this allocation must not sleep. It is zeroed for the
		// notes' padding and the PRSTATUS note, which has no contents.
		char* buf = kzalloc_array<char>(hdr, GFP_ATOMIC);
		if (!buf)
			return -ENOMEM;
		build_header(buf, nregions, hdr);
		// copy_to_user may fault and sleep, so the lock has to go first; from here on only the
		// private buffer is used.
		guard.unlock();
		size_t n = hdr - static_cast<size_t>(*ppos);
		if (n > count)
			n = count;
		bool fault = copy_to_user(ubuf, buf + *ppos, n);
		kfree(buf);
		if (fault)
			return -EFAULT;
		*ppos += static_cast<loff_t>(n);
		done = n;
		if (done == count)
			return static_cast<ssize_t>(done);
	} else {
		guard.unlock();
	}
	// After a read that began in the header the position is now hdr, which gives PAGE_OFFSET. With
	// hdr at 8192, position 12292 gives PAGE_OFFSET + 4100, and with 4096-byte pages the first
	// chunk is 4092 bytes, up to the next page boundary.
	unsigned long addr = static_cast<unsigned long>(*ppos) - hdr + PAGE_OFFSET;
	char* bounce = nullptr;
	while (done < count) {
		size_t chunk = PAGE_SIZE - (addr & (PAGE_SIZE - 1));
		if (chunk > count - done)
			chunk = count - done;
		kcore_region* r;
		{
			read_lock_guard regions(&kcore_lock);
			r = region_of(addr);
		}
		// Addresses in no region, such as the gap between the linear map and the vmalloc range,
		// read as zeros.
		static const char zeros[PAGE_SIZE] = {};
		const void* src = zeros;
		if (r == &vmalloc_region) {
			// The vmalloc range goes through a bounce page, as vmlist_lock must not be held over a
			// copy to user space that can sleep. The page is allocated on first need and reused
			// for later chunks.
			if (!bounce && !(bounce = kmalloc_array<char>(PAGE_SIZE, GFP_KERNEL)))
				return done ? static_cast<ssize_t>(done) : -ENOMEM;
			kcore_fill_from_vmalloc(bounce, addr, chunk);
			src = bounce;
		} else if (r) {
			src = reinterpret_cast<const void*>(addr);
		}
		// The position has moved only past whole chunks already copied, so it agrees with the
		// short count returned here.
		if (copy_to_user(ubuf + done, src, chunk)) {
			kfree(bounce);
			return done ? static_cast<ssize_t>(done) : -EFAULT;
		}
		done += chunk;
		addr += chunk;
		*ppos += static_cast<loff_t>(chunk);
	}
	kfree(bounce);
	return static_cast<ssize_t>(done);
}

const file_ops kcore_fops = { .read = kcore_read, .open = kcore_open };

int kcore_init()
{
	// The linear map of low memory.
	kcore_add_region(&linear_region, PAGE_OFFSET, max_low_pfn * PAGE_SIZE);
	kcore_add_region(&vmalloc_region, vmalloc_start(), vmalloc_end() - vmalloc_start());
	// Created after both regions are listed, so no reader finds the list empty.
	kcore_entry = proc_create("kcore", S_IFREG | 0400, nullptr, &kcore_fops);
	// A first estimate from low memory alone, until a read computes the real size.
	if (kcore_entry)
		kcore_entry->size = static_cast<loff_t>(max_low_pfn * PAGE_SIZE + PAGE_SIZE);
	return 0;
}
fs_initcall(kcore_init);

} // namespace

void kcore_add_region(kcore_region* r, unsigned long addr, size_t size)
{
	r->addr = addr;
	r->size = size;
	write_lock_irq(&kcore_lock);
	// The list links r itself, not a copy: r must stay in place while listed and must not be added
	// twice, or its next pointer could close a loop that the walkers never leave.
	r->next = kcore_regions;
	kcore_regions = r;
	write_unlock_irq(&kcore_lock);
}
