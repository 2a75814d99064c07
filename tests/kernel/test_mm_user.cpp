// User address spaces: ring-3 code faulting anonymous pages in, copy-on-write
// isolation after the fork copy, munmap splits, stack growth and its limit,
// the break, user-page pinning, file mappings through the page cache, and
// every page given back when the address space goes.
#include <asm/processor.h>
#include <zuvex/fs.h>
#include <zuvex/futex.h>
#include <zuvex/gfp.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/mm_exec.h>
#include <zuvex/mm_fault.h>
#include <zuvex/mmzone.h>
#include <zuvex/notifier.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/sched.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include "free_snapshot.h"
#include "ktest_threads.h"
#include "mm_user.h"
#include "private_root.h"

using namespace ktest_mm_user;

// The ring-3 interpreter: esi = the command list.
asm(".text\n"
    ".globl mm_user_stub_start, mm_user_stub_end\n"
    "mm_user_stub_start:\n"
    "1:	movl (%esi), %eax\n"
    "	testl %eax, %eax\n"
    "	jz 9f\n"
    "	movl 4(%esi), %ebx\n"
    "	cmpl $1, %eax\n"
    "	jne 2f\n"
    "	movl 8(%esi), %ecx\n"
    "	movl %ecx, (%ebx)\n"
    "	jmp 4f\n"
    "2:	cmpl $2, %eax\n"
    "	jne 3f\n"
    "	movl (%ebx), %ecx\n"
    "	movl %ecx, 8(%esi)\n"
    "	jmp 4f\n"
    "3:	movl %esp, %edx\n"
    "	movl %ebx, %esp\n"
    "	pushl 8(%esi)\n"
    "	movl %edx, %esp\n"
    "4:	addl $12, %esi\n"
    "	jmp 1b\n"
    "9:	int3\n"
    "mm_user_stub_end:\n");

int ktest_mm_user::run_user_commands(unsigned long code, unsigned long cmds, unsigned long stack_top)
{
	if (copy_to_user(reinterpret_cast<void*>(code), mm_user_stub_start, mm_user_stub_end - mm_user_stub_start))
		return -EFAULT;
	return ring3_run(code, stack_top, cmds, 0) ? 0 : -EIO;
}

namespace {

constexpr unsigned long RWX = PROT_READ | PROT_WRITE | PROT_EXEC;
constexpr unsigned long ANON_PRIVATE = MAP_ANONYMOUS | MAP_PRIVATE;

// Code, command and stack pages for a ring-3 run, mapped once per space.
struct ring3_area {
	unsigned long code, cmds, stack_top;
	bool ok;
	ring3_area()
	{
		code = map(0, 3 * PAGE_SIZE, RWX, ANON_PRIVATE);
		ok = !mm_result_is_error(code);
		cmds = code + PAGE_SIZE;
		stack_top = code + 3 * PAGE_SIZE - 16;
	}
	int run(const user_cmd* list, unsigned n, user_cmd* out)
	{
		if (copy_to_user(reinterpret_cast<void*>(cmds), list, n * sizeof(user_cmd)))
			return -EFAULT;
		int r = run_user_commands(code, cmds, stack_top);
		if (!r && copy_from_user(out, reinterpret_cast<void*>(cmds), n * sizeof(user_cmd)))
			r = -EFAULT;
		return r;
	}
};

void ring3_faults_fill_anonymous_pages(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	ring3_area r3;
	KT_ASSERT(t, r3.ok);
	unsigned long data = map(0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(data));
	// Page 3 is read first: the zero-filled page it gets is writable at once.
	user_cmd cmds[] = {
		{ OP_STORE, static_cast<u32>(data), 0x11111111 },
		{ OP_STORE, static_cast<u32>(data + PAGE_SIZE + 8), 0x22222222 },
		{ OP_STORE, static_cast<u32>(data + 2 * PAGE_SIZE + 4092), 0x33333333 },
		{ OP_LOAD, static_cast<u32>(data + 3 * PAGE_SIZE), 0xdead },
		{ OP_LOAD, static_cast<u32>(data + PAGE_SIZE + 8), 0 },
		{ OP_END, 0, 0 },
	};
	user_cmd out[6];
	KT_ASSERT_EQ(t, r3.run(cmds, 6, out), 0);
	KT_EXPECT_EQ(t, out[3].value, 0u);
	KT_EXPECT_EQ(t, out[4].value, 0x22222222u);
	mm_struct* mm = us.mm();
	for (unsigned i = 0; i < 4; i++) {
		pte_t e = pte_of(mm, data + i * PAGE_SIZE);
		KT_EXPECT(t, e & _PAGE_PRESENT);
		KT_EXPECT(t, e & _PAGE_RW);
		KT_EXPECT(t, e & _PAGE_USER);
	}
	// Code, command list and the four data pages (the stack stays untouched).
	KT_EXPECT_EQ(t, mm->rss_anon, 6);
	KT_EXPECT_EQ(t, mm->rss_file, 0);
	u32 v = 0;
	KT_EXPECT_EQ(t, copy_from_user(&v, reinterpret_cast<void*>(data + 2 * PAGE_SIZE + 4092), 4), 0ul);
	KT_EXPECT_EQ(t, v, 0x33333333u);
	// The data area merged with nothing: the ring-3 area lies elsewhere.
	KT_EXPECT_EQ(t, vma_count_of(mm), 2);
}

// After the fork copy a private page is shared read-only; a write on either
// side copies it, the other side keeps its data; the last sharer reuses.
void cow_isolation_after_dup_mm(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* parent = us.mm();
	unsigned long a = map(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(a));
	u32 v = 0x1234;
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(a), &v, 4), 0ul);
	page* shared = page_of(parent, a);
	KT_ASSERT(t, shared);
	mm_struct* child = dup_mm(current);
	KT_ASSERT(t, child);
	KT_EXPECT_EQ(t, vma_count_of(child), vma_count_of(parent));
	KT_EXPECT_EQ(t, child->total_vm, parent->total_vm);
	KT_EXPECT(t, !(pte_of(parent, a) & _PAGE_RW));
	KT_EXPECT(t, !(pte_of(child, a) & _PAGE_RW));
	KT_EXPECT_EQ(t, page_of(child, a), shared);
	KT_EXPECT_EQ(t, shared->mapcount, 1);
	KT_EXPECT_EQ(t, child->rss_anon, 1);

	use_mm(child);
	u32 got = 0;
	KT_EXPECT_EQ(t, copy_from_user(&got, reinterpret_cast<void*>(a), 4), 0ul);
	KT_EXPECT_EQ(t, got, 0x1234u);
	v = 0x5678;
	KT_EXPECT_EQ(t, copy_to_user(reinterpret_cast<void*>(a), &v, 4), 0ul);
	page* copy = page_of(child, a);
	KT_EXPECT(t, copy && copy != shared);
	KT_EXPECT(t, pte_of(child, a) & _PAGE_RW);
	// The untouched second page was never mapped: nothing shared there.
	KT_EXPECT_EQ(t, pte_of(child, a + PAGE_SIZE), 0u);

	use_mm(parent);
	KT_EXPECT_EQ(t, shared->mapcount, 0);
	KT_EXPECT_EQ(t, copy_from_user(&got, reinterpret_cast<void*>(a), 4), 0ul);
	KT_EXPECT_EQ(t, got, 0x1234u);
	v = 0x9abc;
	KT_EXPECT_EQ(t, copy_to_user(reinterpret_cast<void*>(a), &v, 4), 0ul);
	// The last sharer reuses its page.
	KT_EXPECT_EQ(t, page_of(parent, a), shared);
	KT_EXPECT(t, pte_of(parent, a) & _PAGE_RW);
	mmput(child);
}

// The fault path as a user-mode access meets it: SIGSEGV with the code for
// unmapped addresses and for a permission fault, the task's fault record.
void munmap_middle_splits_area_and_unmapped_faults(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	unsigned long a = map(0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(a));
	for (unsigned i = 0; i < 3; i++)
		KT_EXPECT_EQ(t, clear_user(reinterpret_cast<void*>(a + i * PAGE_SIZE), 4), 0ul);
	KT_EXPECT_EQ(t, mm->rss_anon, 3);
	KT_EXPECT_EQ(t, unmap(a + PAGE_SIZE, PAGE_SIZE), 0);
	KT_EXPECT_EQ(t, vma_count_of(mm), 2);
	KT_EXPECT_EQ(t, mm->rss_anon, 2);
	KT_EXPECT_EQ(t, mm->total_vm, 2ul);
	vm_area_struct* lo = find_vma(mm, a);
	vm_area_struct* hi = find_vma(mm, a + PAGE_SIZE);
	KT_ASSERT(t, lo && hi && lo != hi);
	KT_EXPECT_EQ(t, lo->vm_limit, a + PAGE_SIZE);
	KT_EXPECT_EQ(t, hi->vm_begin, a + 2 * PAGE_SIZE);
	KT_EXPECT_EQ(t, hi->vm_file_pgoff, (a >> PAGE_SHIFT) + 2);
	KT_EXPECT_EQ(t, pte_of(mm, a + PAGE_SIZE), 0u);
	// munmap of a range holding no area.
	KT_EXPECT_EQ(t, unmap(a + PAGE_SIZE, PAGE_SIZE), 0);
	KT_EXPECT_EQ(t, unmap(a + 1, PAGE_SIZE), -EINVAL);

	user_fault(a + PAGE_SIZE + 12, 2, a + 8 * PAGE_SIZE);
	unsigned long si_addr = 0;
	KT_EXPECT_EQ(t, take_pending(SIGSEGV_NR, &si_addr), SEGV_MAPERR);
	KT_EXPECT_EQ(t, si_addr, a + PAGE_SIZE + 12);
	KT_EXPECT_EQ(t, current->thread.cr2, a + PAGE_SIZE + 12);
	KT_EXPECT_EQ(t, current->thread.trap_no, 14ul);
	KT_EXPECT_EQ(t, current->thread.error_code, 6ul);
	// A user write to a read-only area: protection fault.
	unsigned long ro = map(0, PAGE_SIZE, PROT_READ, ANON_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(ro));
	user_fault(ro, 2, ro + 64 * PAGE_SIZE);
	KT_EXPECT_EQ(t, take_pending(SIGSEGV_NR), SEGV_ACCERR);
	KT_EXPECT_EQ(t, current->thread.cr2, ro);
	// A user access to a kernel address always counts as a protection fault.
	user_fault(PAGE_OFFSET + PAGE_SIZE, 0, ro);
	KT_EXPECT_EQ(t, take_pending(SIGSEGV_NR), SEGV_MAPERR);
	KT_EXPECT_EQ(t, current->thread.error_code, 5ul);
	// A read fault is fine on the read-only area: no signal.
	user_fault(ro, 0, ro + 64 * PAGE_SIZE);
	KT_EXPECT(t, !take_pending(SIGSEGV_NR));
	KT_EXPECT(t, pte_of(mm, ro) & _PAGE_PRESENT);
}

// A stack area grows down to a faulting address within 65,536 + 128 bytes
// of the user stack pointer; farther below is SIGSEGV.
void stack_grows_within_the_push_window(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	unsigned long top = 0x40000000;
	unsigned long s = map(top - PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE | MAP_GROWSDOWN | MAP_FIXED);
	KT_ASSERT_EQ(t, s, top - PAGE_SIZE);
	vm_area_struct* v = find_vma(mm, s);
	KT_ASSERT(t, v && (v->vm_flags & VM_STACK_DOWN));
	struct {
		unsigned long below_sp;
		bool grows;
	} cases[] = { { 65665, false }, { 65664, true }, { 4, true } };
	for (auto& c : cases) {
		unsigned long addr = v->vm_begin - PAGE_SIZE;
		unsigned long before = v->vm_begin;
		user_fault(addr, 2, addr + c.below_sp);
		KT_EXPECT_EQ(t, take_pending(SIGSEGV_NR), c.grows ? 0 : SEGV_MAPERR);
		KT_EXPECT_EQ(t, v->vm_begin, c.grows ? before - PAGE_SIZE : before);
		if (c.grows)
			KT_EXPECT(t, pte_of(mm, addr) & _PAGE_RW);
	}
	KT_EXPECT_EQ(t, mm->total_vm, 3ul);
	KT_EXPECT_EQ(t, mm->stack_area_vm, 3ul);
	// A push from ring 3 just below the stack grows it once more.
	ring3_area r3;
	KT_ASSERT(t, r3.ok);
	user_cmd cmds[] = { { OP_PUSH, static_cast<u32>(v->vm_begin), 0x77 }, { OP_END, 0, 0 } };
	user_cmd out[2];
	unsigned long before = v->vm_begin;
	KT_ASSERT_EQ(t, r3.run(cmds, 2, out), 0);
	KT_EXPECT_EQ(t, v->vm_begin, before - PAGE_SIZE);
	u32 got = 0;
	KT_EXPECT_EQ(t, copy_from_user(&got, reinterpret_cast<void*>(before - 4), 4), 0ul);
	KT_EXPECT_EQ(t, got, 0x77u);
}

void brk_grows_shrinks_and_keeps_a_gap(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	unsigned long base = 0x08100000;
	mm->start_code = 0x08048000;
	mm->end_code = 0x08050000;
	mm->heap_start = mm->heap_end = base;
	KT_EXPECT_EQ(t, sys_brk(base + 3 * PAGE_SIZE + 5), static_cast<long>(base + 3 * PAGE_SIZE + 5));
	KT_EXPECT_EQ(t, mm->total_vm, 4ul);
	vm_area_struct* v = find_vma(mm, base);
	KT_ASSERT(t, v);
	KT_EXPECT_EQ(t, v->vm_flags & 0x1000ff, 0x100073ul);
	KT_EXPECT_EQ(t, clear_user(reinterpret_cast<void*>(base + 3 * PAGE_SIZE), 8), 0ul);
	// Below the end of the code: refused, the old break stays.
	KT_EXPECT_EQ(t, sys_brk(0x08040000), static_cast<long>(base + 3 * PAGE_SIZE + 5));
	// Shrinking unmaps.
	KT_EXPECT_EQ(t, sys_brk(base + PAGE_SIZE), static_cast<long>(base + PAGE_SIZE));
	KT_EXPECT_EQ(t, mm->total_vm, 1ul);
	KT_EXPECT_EQ(t, pte_of(mm, base + 3 * PAGE_SIZE), 0u);
	// A mapping 3 pages above: growing to within a page of it is refused.
	unsigned long m = map(base + 4 * PAGE_SIZE, PAGE_SIZE, PROT_READ, ANON_PRIVATE | MAP_FIXED);
	KT_ASSERT_EQ(t, m, base + 4 * PAGE_SIZE);
	KT_EXPECT_EQ(t, sys_brk(base + 3 * PAGE_SIZE + 1), static_cast<long>(base + PAGE_SIZE));
	KT_EXPECT_EQ(t, sys_brk(base + 3 * PAGE_SIZE), static_cast<long>(base + 3 * PAGE_SIZE));
}

void pinning_stops_at_holes_and_reads_zero_page(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	unsigned long a = map(0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(a));
	KT_EXPECT_EQ(t, unmap(a + 2 * PAGE_SIZE, PAGE_SIZE), 0);
	page* pages[4] = {};
	down_read(&mm->mmap_sem);
	int n = get_user_pages(current, mm, a, 4, 0, 0, pages, nullptr);
	int in_hole = get_user_pages(current, mm, a + 2 * PAGE_SIZE, 1, 0, 0, nullptr, nullptr);
	up_read(&mm->mmap_sem);
	KT_EXPECT_EQ(t, n, 2);
	KT_EXPECT_EQ(t, in_hole, -EFAULT);
	// Untouched pages read as the shared zero page, allocating nothing.
	KT_EXPECT_EQ(t, pages[0], zero_page());
	KT_EXPECT_EQ(t, mm->rss_anon, 0);
	for (int i = 0; i < n; i++)
		put_page(pages[i]);
	// For writing they are faulted in.
	down_read(&mm->mmap_sem);
	n = get_user_pages(current, mm, a, 2, 1, 0, pages, nullptr);
	up_read(&mm->mmap_sem);
	KT_EXPECT_EQ(t, n, 2);
	KT_EXPECT_EQ(t, pages[1], page_of(mm, a + PAGE_SIZE));
	KT_EXPECT_EQ(t, mm->rss_anon, 2);
	for (int i = 0; i < n; i++)
		put_page(pages[i]);
	// Another task's memory, read and written through the same pinning.
	char buf[8] = "abcdefg";
	KT_EXPECT_EQ(t, access_process_vm(current, a + PAGE_SIZE - 3, buf, 7, 1), 7);
	char back[8] = {};
	KT_EXPECT_EQ(t, copy_from_user(back, reinterpret_cast<void*>(a + PAGE_SIZE - 3), 7), 0ul);
	KT_EXPECT_STREQ(t, back, "abcdefg");
	KT_EXPECT_EQ(t, access_process_vm(current, a + 2 * PAGE_SIZE - 2, back, 7, 0), 2);
}

// Neighbouring private anonymous mappings become one area; a mapping
// between two compatible ones joins all three.
void adjacent_anonymous_mappings_merge(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	unsigned long base = 0x20000000;
	KT_ASSERT_EQ(t, map(base, PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE | MAP_FIXED), base);
	KT_ASSERT_EQ(t, map(base + 2 * PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE | MAP_FIXED),
		base + 2 * PAGE_SIZE);
	KT_EXPECT_EQ(t, vma_count_of(mm), 2);
	KT_ASSERT_EQ(t, map(base + PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE | MAP_FIXED),
		base + PAGE_SIZE);
	KT_EXPECT_EQ(t, vma_count_of(mm), 1);
	vm_area_struct* v = find_vma(mm, base);
	KT_ASSERT(t, v);
	KT_EXPECT_EQ(t, v->vm_begin, base);
	KT_EXPECT_EQ(t, v->vm_limit, base + 3 * PAGE_SIZE);
	// Different protection: no merge.
	KT_ASSERT_EQ(t, map(base + 3 * PAGE_SIZE, PAGE_SIZE, PROT_READ, ANON_PRIVATE | MAP_FIXED), base + 3 * PAGE_SIZE);
	KT_EXPECT_EQ(t, vma_count_of(mm), 2);
	// MAP_FIXED over the middle replaces what was there.
	KT_EXPECT_EQ(t, clear_user(reinterpret_cast<void*>(base + PAGE_SIZE), 4), 0ul);
	KT_ASSERT_EQ(t, map(base + PAGE_SIZE, PAGE_SIZE, PROT_READ, ANON_PRIVATE | MAP_FIXED), base + PAGE_SIZE);
	KT_EXPECT_EQ(t, pte_of(mm, base + PAGE_SIZE), 0u);
	KT_EXPECT_EQ(t, vma_count_of(mm), 4);
	// Argument checks of the mapping core.
	KT_EXPECT_EQ(t, static_cast<long>(map(0, 0, PROT_READ, ANON_PRIVATE)), -EINVAL);
	KT_EXPECT_EQ(t, static_cast<long>(map(0, TASK_SIZE + 1, PROT_READ, ANON_PRIVATE)), -ENOMEM);
	KT_EXPECT_EQ(t, static_cast<long>(map(0, PAGE_SIZE, PROT_READ, MAP_ANONYMOUS)), -EINVAL);
}

// Top-down placement under the mapping base, then below what is there.
void free_range_search_top_down(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mm = us.mm();
	KT_EXPECT_EQ(t, mm->map_base, TASK_SIZE - (8ul << 20));
	unsigned long a = map(0, 2 * PAGE_SIZE, PROT_READ, ANON_PRIVATE);
	KT_EXPECT_EQ(t, a, mm->map_base - 2 * PAGE_SIZE);
	unsigned long b = map(0, PAGE_SIZE, PROT_READ, ANON_PRIVATE);
	KT_EXPECT_EQ(t, b, a - PAGE_SIZE);
	// A hint on a used range is ignored without MAP_FIXED.
	unsigned long c = map(a, PAGE_SIZE, PROT_WRITE, ANON_PRIVATE);
	KT_EXPECT(t, c != a && !mm_result_is_error(c));
}

// Every page, page table and directory comes back when the spaces go.
void free_pages_return_after_mmput(ktest_ctx* t)
{
	auto scenario = [](ktest_ctx* t) {
		user_space us;
		KT_ASSERT(t, us.ok());
		unsigned long a = map(0, 16 * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
		KT_ASSERT(t, !mm_result_is_error(a));
		for (unsigned i = 0; i < 16; i++)
			KT_EXPECT_EQ(t, clear_user(reinterpret_cast<void*>(a + i * PAGE_SIZE), 4), 0ul);
		unsigned long far = map(0x10000000, PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE | MAP_FIXED);
		KT_EXPECT_EQ(t, clear_user(reinterpret_cast<void*>(far), 4), 0ul);
		mm_struct* child = dup_mm(current);
		KT_ASSERT(t, child);
		use_mm(child);
		KT_EXPECT_EQ(t, clear_user(reinterpret_cast<void*>(a + 3 * PAGE_SIZE), 4), 0ul);
		use_mm(us.mm());
		KT_EXPECT_EQ(t, unmap(a + 4 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
		mmput(child);
	};
	scenario(t);   // warms the caches
	ktest_mm::free_snapshot before, after;
	lru_pagevecs_drain();
	ktest_mm::snapshot(&before);
	scenario(t);
	lru_pagevecs_drain();
	ktest_mm::snapshot(&after);
	KT_EXPECT_EQ(t, after.free_pages, before.free_pages);
}

// A new file of n bytes of the letters' pattern, which buf is filled with
// as well: its descriptor, or a negative error.
inline long patterned_file(const char* name, char* buf, size_t n)
{
	for (size_t i = 0; i < n; i++)
		buf[i] = static_cast<char>('a' + i % 26);
	long fd = sys_open(ktest_kbuf(name), O_RDWR | O_CREAT, 0644);
	if (fd < 0)
		return fd;
	if (sys_write(static_cast<unsigned>(fd), ktest_kbuf(buf), n) != static_cast<ssize_t>(n)) {
		(void)sys_close(static_cast<unsigned>(fd));
		return -EIO;
	}
	return fd;
}

// A private file mapping reads the page cache; a write copies the page;
// a shared mapping writes into the cache itself.
void file_mappings_through_the_page_cache(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	static char buf[2 * 4096];
	long fd = patterned_file("/m", buf, sizeof(buf));
	KT_ASSERT(t, fd >= 0);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	{
		user_space us;
		KT_ASSERT(t, us.ok());
		mm_struct* mm = us.mm();
		unsigned long p = map(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE, f, 0);
		KT_ASSERT(t, !mm_result_is_error(p));
		unsigned long s = map(0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
		KT_ASSERT(t, !mm_result_is_error(s));
		char c = 0;
		KT_EXPECT_EQ(t, copy_from_user(&c, reinterpret_cast<void*>(p + PAGE_SIZE + 1), 1), 0ul);
		KT_EXPECT_EQ(t, c, buf[PAGE_SIZE + 1]);
		KT_EXPECT_EQ(t, mm->rss_file, 1);
		page* cached = find_get_page(f->f_mapping, 1);
		KT_EXPECT_EQ(t, page_of(mm, p + PAGE_SIZE), cached);
		// A private write: an anonymous copy, the cache keeps its data.
		c = 'Z';
		KT_EXPECT_EQ(t, copy_to_user(reinterpret_cast<void*>(p + PAGE_SIZE + 1), &c, 1), 0ul);
		KT_EXPECT(t, page_of(mm, p + PAGE_SIZE) != cached);
		KT_EXPECT_EQ(t, mm->rss_file, 0);
		KT_EXPECT_EQ(t, mm->rss_anon, 1);
		char* k = static_cast<char*>(kmap(cached));
		KT_EXPECT_EQ(t, k[1], buf[PAGE_SIZE + 1]);
		// A shared write lands in the cached page.
		c = 'Q';
		KT_EXPECT_EQ(t, copy_to_user(reinterpret_cast<void*>(s + PAGE_SIZE + 2), &c, 1), 0ul);
		KT_EXPECT_EQ(t, k[2], 'Q');
		KT_EXPECT_EQ(t, page_of(mm, s + PAGE_SIZE), cached);
		kunmap(cached);
		put_page(cached);
		// Beyond the end of the file: SIGBUS.
		user_fault(s + 2 * PAGE_SIZE, 0, s);
		KT_EXPECT_EQ(t, take_pending(SIGBUS_NR), BUS_ADRERR);
		// A shared writable mapping of a read-only descriptor is refused.
		long ro;
		{
			addr_limit_guard kernel_names(KERNEL_DS);
			ro = sys_open(ktest_kbuf("/m"), O_RDONLY, 0);
		}
		KT_ASSERT(t, ro >= 0);
		file* rf = fget(static_cast<unsigned>(ro));
		KT_EXPECT_EQ(t, static_cast<long>(map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, rf, 0)), -EACCES);
		unsigned long r = map(0, PAGE_SIZE, PROT_READ, MAP_SHARED, rf, 0);
		KT_ASSERT(t, !mm_result_is_error(r));
		KT_EXPECT(t, !(find_vma(mm, r)->vm_flags & VM_PERM_SHARED));
		fput(rf);
		addr_limit_guard kernel_names(KERNEL_DS);
		KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(ro)), 0);
	}
	fput(f);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	// The shared write reached the file.
	fd = sys_open(ktest_kbuf("/m"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	char c = 0;
	KT_EXPECT_EQ(t, sys_lseek(static_cast<unsigned>(fd), PAGE_SIZE + 2, SEEK_SET), static_cast<loff_t>(PAGE_SIZE + 2));
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), ktest_kbuf(&c), 1), 1);
	KT_EXPECT_EQ(t, c, 'Q');
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/m")), 0);
}

// The callers that pin user pages, on a page of a shared mapping past the
// end of its file: the fault is a bus error, answered -EFAULT (or the pages
// done before it), never out of memory, with no signal sent and no entry
// left behind.  Arguments: the file's last page, the page past it, and a
// scratch page of anonymous memory.
struct past_end_case {
	const char* what;
	long (*call)(unsigned long last, unsigned long past, unsigned long scratch);
	long want;
};

long pin_locked(unsigned long start, int nr, int write, int force)
{
	mm_struct* mm = current->mm;
	page* pages[2] = {};
	down_read(&mm->mmap_sem);
	int n = get_user_pages(current, mm, start, nr, write, force, pages, nullptr);
	up_read(&mm->mmap_sem);
	for (int i = 0; i < n; i++)
		put_page(pages[i]);
	return n;
}

long pin_fast(unsigned long start, int nr, int write)
{
	page* pages[2] = {};
	int n = get_user_pages_fast(start, nr, write, pages);
	for (int i = 0; i < n; i++)
		put_page(pages[i]);
	return n;
}

const past_end_case past_end_cases[] = {
	{ "read pin", [](unsigned long, unsigned long past, unsigned long) { return pin_locked(past, 1, 0, 0); },
		-EFAULT },
	{ "write pin", [](unsigned long, unsigned long past, unsigned long) { return pin_locked(past, 1, 1, 0); },
		-EFAULT },
	{ "forced write pin", [](unsigned long, unsigned long past, unsigned long) { return pin_locked(past, 1, 1, 1); },
		-EFAULT },
	{ "pin across the end", [](unsigned long last, unsigned long, unsigned long) { return pin_locked(last, 2, 1, 0); },
		1 },
	{ "fast read pin", [](unsigned long, unsigned long past, unsigned long) { return pin_fast(past, 1, 0); },
		-EFAULT },
	{ "fast pin across the end", [](unsigned long last, unsigned long, unsigned long) { return pin_fast(last, 2, 0); },
		1 },
	{ "range fault-in",
		[](unsigned long last, unsigned long past, unsigned long) {
			mm_struct* mm = current->mm;
			down_read(&mm->mmap_sem);
			long r = mm_fault_in_range(last, past + PAGE_SIZE);
			up_read(&mm->mmap_sem);
			return r;
		},
		-EFAULT },
	{ "another task's memory, read",
		[](unsigned long, unsigned long past, unsigned long) {
			char buf[8];
			return static_cast<long>(access_process_vm(current, past - 3, buf, 8, 0));
		},
		3 },
	{ "shared futex wait",
		[](unsigned long, unsigned long past, unsigned long) {
			return sys_futex(user_ptr<u32>::from_addr(past), FUTEX_WAIT, 0, {}, {}, 0);
		},
		-EFAULT },
	{ "vmsplice into a pipe",
		[](unsigned long, unsigned long past, unsigned long scratch) {
			long r = sys_pipe(user_ptr<int>::from_addr(scratch));
			int fds[2];
			if (r || copy_from_user(fds, reinterpret_cast<void*>(scratch), sizeof(fds)))
				return r ? r : -EIO;
			iovec v = { ktest_kbuf(reinterpret_cast<void*>(past)), 16 };
			unsigned long uv = scratch + sizeof(fds);
			r = copy_to_user(reinterpret_cast<void*>(uv), &v, sizeof(v)) ? -EIO
				: sys_vmsplice(fds[1], user_ptr<const iovec>::from_addr(uv), 1, 0);
			(void)sys_close(static_cast<unsigned>(fds[0]));
			(void)sys_close(static_cast<unsigned>(fds[1]));
			return r;
		},
		-EFAULT },
};

void pinning_past_the_end_of_the_file_answers_efault(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	long fd = sys_open(ktest_kbuf("/short"), O_RDWR | O_CREAT, 0644);
	KT_ASSERT(t, fd >= 0);
	KT_ASSERT_EQ(t, sys_ftruncate(static_cast<unsigned>(fd), PAGE_SIZE), 0);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	{
		user_space us;
		KT_ASSERT(t, us.ok());
		mm_struct* mm = us.mm();
		unsigned long s = map(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
		KT_ASSERT(t, !mm_result_is_error(s));
		unsigned long scratch = map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
		KT_ASSERT(t, !mm_result_is_error(scratch));
		unsigned long past = s + PAGE_SIZE;
		for (const past_end_case& c : past_end_cases) {
			long r = c.call(s, past, scratch);
			if (r != c.want)
				ktest_fail(t, __FILE__, __LINE__, "%s: %ld, wanted %ld", c.what, r, c.want);
			KT_EXPECT(t, !pte_present(pte_of(mm, past)));
			KT_EXPECT_EQ(t, take_pending(SIGBUS_NR), 0);
		}
		// The file's own page was pinned and stays mapped.
		KT_EXPECT(t, pte_present(pte_of(mm, s)));
	}
	fput(f);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/short")), 0);
}

// Shared anonymous memory stays shared across the fork copy.
void shared_anonymous_memory_survives_dup_mm(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	unsigned long s = map(0, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
	KT_ASSERT(t, !mm_result_is_error(s));
	mm_struct* child = dup_mm(current);
	KT_ASSERT(t, child);
	use_mm(child);
	u32 v = 0xfeed;
	KT_EXPECT_EQ(t, copy_to_user(reinterpret_cast<void*>(s + PAGE_SIZE), &v, 4), 0ul);
	use_mm(us.mm());
	u32 got = 0;
	KT_EXPECT_EQ(t, copy_from_user(&got, reinterpret_cast<void*>(s + PAGE_SIZE), 4), 0ul);
	KT_EXPECT_EQ(t, got, 0xfeedu);
	mmput(child);
}

// Dirtying an anonymous page (a write through pinning, an unmap of a
// dirty entry) must not take its anon_vma word for a file mapping.
void set_page_dirty_on_anonymous_page_ignores_anon_vma_word(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	unsigned long a = map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
	KT_ASSERT(t, !mm_result_is_error(a));
	KT_EXPECT_EQ(t, clear_user(reinterpret_cast<void*>(a), 4), 0ul);
	page* p = page_of(us.mm(), a);
	KT_ASSERT(t, p && page_is_anon(p));
	page_clear(p, PAGE_DIRTY);
	lock_page(p);
	KT_EXPECT_EQ(t, set_page_dirty(p), 1);
	unlock_page(p);
	KT_EXPECT(t, page_test(p, PAGE_DIRTY));
	KT_EXPECT(t, page_is_anon(p));
}

// A kernel thread that execs runs on a borrowed space until the new one is
// installed. The install first wakes a vfork parent; when that parent runs
// at once, the switch away lets the loan go, and the thread comes back on
// a loan from whoever ran before it. The install used the loan it had read
// before the wake-up: it dropped that space's reference a second time (the
// test thread's own space here, freed while in use) and kept the new loan
// for ever.
struct exec_loan {
	completion parent_wake;
	int result = -1;
};

// The parent: another address space, at a real-time priority so that the
// wake-up preempts the exec at once.
void exec_loan_parent(void* arg)
{
	auto* l = static_cast<exec_loan*>(arg);
	user_space own;
	(void)sched_setscheduler_nocheck(current, SCHED_FIFO, 1);
	wait_for_completion(&l->parent_wake);
}

void exec_loan_child(void* arg)
{
	auto* l = static_cast<exec_loan*>(arg);
	mm_struct* mm = exec_mm_alloc();
	if (!mm)
		return;
	current->vfork_completion = &l->parent_wake;
	l->result = exec_mm_install(mm, nullptr);
}

void exec_woke_a_parent_and_dropped_a_stale_borrowed_space(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mm_struct* mine = current->mm;
	atomic_inc(&mine->count);   // kept whatever the exec does to it
	int before = atomic_read(&mine->count);
	exec_loan l;
	init_completion(&l.parent_wake);
	ktest_thread parent, child;
	KT_ASSERT(t, ktest_thread_run(&parent, exec_loan_parent, &l, "exec-parent"));
	KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(parent.task); }));
	// The child first runs straight after this thread: its loan is ours.
	KT_ASSERT(t, ktest_thread_run(&child, exec_loan_child, &l, "exec-child"));
	ktest_thread_join(&child);
	ktest_thread_join(&parent);
	KT_EXPECT_EQ(t, l.result, 0);
	ktest_yield_n(4);   // the switches away from the ended threads drop their loans
	// A reference dropped twice is made up for by the extra one: the
	// space stays, and the test reports instead of crashing.
	int after = atomic_read(&mine->count);
	KT_EXPECT_EQ(t, after, before);
	if (after == before)
		mmdrop(mine);
}

// The page-fault handler acts on a fault's result by its outcome: a result
// without an error bit is done whatever else it carries, out of memory wins
// over a bus error, and no error result counts as done.  The handler used
// to take every error other than out of memory for a bus error.
void fault_results_map_to_their_outcomes(ktest_ctx* t)
{
	struct {
		unsigned result;
		fault_outcome outcome;
	} const cases[] = {
		{ 0, fault_outcome::done },
		{ FAULT_MAJOR, fault_outcome::done },
		{ FAULT_WROTE, fault_outcome::done },
		{ FAULT_MAJOR | FAULT_WROTE, fault_outcome::done },
		{ FAULT_NO_PAGE | FAULT_PAGE_LOCKED, fault_outcome::done },
		{ FAULT_OUT_OF_MEMORY, fault_outcome::out_of_memory },
		{ FAULT_OUT_OF_MEMORY | FAULT_NO_PAGE, fault_outcome::out_of_memory },
		{ FAULT_OUT_OF_MEMORY | FAULT_MAJOR, fault_outcome::out_of_memory },
		{ FAULT_OUT_OF_MEMORY | FAULT_BUS_ERROR, fault_outcome::out_of_memory },
		{ FAULT_BUS_ERROR, fault_outcome::bus_error },
		{ FAULT_BUS_ERROR | FAULT_NO_PAGE, fault_outcome::bus_error },
		{ FAULT_BUS_ERROR | FAULT_MAJOR | FAULT_WROTE, fault_outcome::bus_error },
	};
	for (const auto& c : cases)
		if (fault_result_outcome(c.result) != c.outcome)
			ktest_fail(t, __FILE__, __LINE__, "result %#x: outcome %u, wanted %u", c.result,
				static_cast<unsigned>(fault_result_outcome(c.result)), static_cast<unsigned>(c.outcome));
	// Every error bit has its own outcome: none reaches the kernel-bug case.
	for (unsigned bit = 1; bit; bit <<= 1)
		if (bit & FAULT_ERROR)
			KT_EXPECT(t, fault_result_outcome(bit) != fault_outcome::kernel_bug &&
				fault_result_outcome(bit) != fault_outcome::done);
}

} // namespace

// A write's copy into its locked page cache page, from a shared mapping of
// that same page whose entry is gone (unmapped between the write's
// fault-in and its copy, as a truncate or madvise in another task does):
// the copy must come back short for the write to retry, where a fault
// serviced under the page's lock waited for that lock for ever.  Then the
// whole write from the same mapping, faulted in by the write itself.
void write_copy_from_a_mapping_of_its_own_locked_page_deadlocked(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	static char buf[4096];
	long fd = patterned_file("/own", buf, sizeof(buf));
	KT_ASSERT(t, fd >= 0);
	file* f = fget(static_cast<unsigned>(fd));
	KT_ASSERT(t, f);
	{
		user_space us;
		KT_ASSERT(t, us.ok());
		mm_struct* mm = us.mm();
		unsigned long s = map(0, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, f, 0);
		KT_ASSERT(t, !mm_result_is_error(s));
		KT_EXPECT_EQ(t, page_of(mm, s), nullptr);
		page* p = find_lock_page(f->f_mapping, 0);
		KT_ASSERT(t, p);
		iovec v = { ktest_kbuf(reinterpret_cast<void*>(s + 100)), 16 };
		iov_iter it;
		iov_iter_init(&it, &v, 1, 16, 0);
		KT_EXPECT_EQ(t, iov_iter_copy_from_user_atomic(p, &it, 0, 16), 0ul);
		KT_EXPECT_EQ(t, page_of(mm, s), nullptr);
		unlock_page(p);
		put_page(p);
		// The write faults its source in before it locks the page.
		KT_EXPECT_EQ(t, sys_pwrite64(static_cast<unsigned>(fd), ktest_kbuf(reinterpret_cast<const char*>(s + 100)), 16, 0), 16);
		char got[16];
		KT_EXPECT_EQ(t, copy_from_user(got, reinterpret_cast<void*>(s), sizeof(got)), 0ul);
		KT_EXPECT_EQ(t, memcmp(got, buf + 100, sizeof(got)), 0);
	}
	fput(f);
	KT_EXPECT_EQ(t, sys_close(static_cast<unsigned>(fd)), 0);
}

KTEST_SUITE(mm_user, KTEST_CASE(set_page_dirty_on_anonymous_page_ignores_anon_vma_word), KTEST_CASE(ring3_faults_fill_anonymous_pages), KTEST_CASE(cow_isolation_after_dup_mm),
	KTEST_CASE(munmap_middle_splits_area_and_unmapped_faults), KTEST_CASE(stack_grows_within_the_push_window),
	KTEST_CASE(brk_grows_shrinks_and_keeps_a_gap), KTEST_CASE(pinning_stops_at_holes_and_reads_zero_page),
	KTEST_CASE(adjacent_anonymous_mappings_merge), KTEST_CASE(free_range_search_top_down),
	KTEST_CASE(free_pages_return_after_mmput), KTEST_CASE(file_mappings_through_the_page_cache), KTEST_CASE(pinning_past_the_end_of_the_file_answers_efault),
	KTEST_CASE(shared_anonymous_memory_survives_dup_mm),
	KTEST_CASE(exec_woke_a_parent_and_dropped_a_stale_borrowed_space),
	KTEST_CASE(fault_results_map_to_their_outcomes),
	KTEST_CASE(write_copy_from_a_mapping_of_its_own_locked_page_deadlocked));
