// The vDSO: the option's number bases, the relocation of dynamic entries,
// sections and symbols, and the gate area as page pinning and the copies
// to and from another task's memory see it in both mapping modes.
#include <asm/thread_info.h>
#include <asm/vdso.h>
#include <zuvex/elf.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/mm.h>
#include <zuvex/moduleparam.h>
#include <zuvex/pagevec.h>
#include <zuvex/start.h>
#include <zuvex/string.h>
#include "log_capture.h"
#include "mm_user.h"

using namespace ktest_mm_user;

namespace {

struct phdr {
	u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
struct dyn {
	s32 tag;
	u32 val;
};
struct sym {
	u32 name, value, size;
	u8 info, other;
	u16 shndx;
};

// Both option names, numbers with base detection, fed as the start-up
// sequence feeds the command line.
void option_parses_with_base_detection(ktest_ctx* t)
{
	int saved = vdso_enabled;
	struct {
		const char* line;
		int mode;
	} cases[] = {
		{ "vdso=0", 0 }, { "vdso=1", 1 }, { "vdso32=2", 2 }, { "vdso=0x10", 16 }, { "vdso32=010", 8 },
		{ "vdso=0", 0 }, { "vdso=7abc", 7 },
	};
	for (auto& c : cases) {
		char line[32];
		strlcpy(line, c.line, sizeof(line));
		(void)parse_args("ktest", line, nullptr, 0, boot_option_unknown);
		if (vdso_enabled != c.mode)
			ktest_fail(t, __FILE__, __LINE__, "%s: mode %d, expected %d", c.line, vdso_enabled, c.mode);
	}
	vdso_enabled = saved;
}

// Dynamic tags and whether relocation adds the base (1), keeps the value
// (0) or keeps it and reports the tag (2).
struct tag_case {
	s32 tag;
	int action;
};
constexpr tag_case TAGS[] = {
	{ 1, 0 }, { 2, 0 }, { 3, 1 }, { 4, 1 }, { 5, 1 }, { 6, 1 }, { 7, 1 }, { 8, 0 }, { 11, 0 }, { 12, 1 },
	{ 13, 1 }, { 14, 0 }, { 16, 0 }, { 17, 1 }, { 18, 0 }, { 20, 0 }, { 21, 1 }, { 22, 0 }, { 23, 1 },
	{ 24, 0 }, { 31, 0 }, { 32, 1 }, { 33, 0 }, { 0x5ffffffe, 1 }, { 0x5fffffff, 0 },
	{ 0x60000000, 2 }, { 0x6000000c, 2 }, { 0x6000000d, 0 }, { 0x6000000e, 1 }, { 0x6fffeffe, 1 },
	{ 0x6ffff000, 2 }, { 0x6ffffcff, 2 }, { 0x6ffffd00, 0 }, { 0x6ffffdff, 0 }, { 0x6ffffe00, 1 },
	{ 0x6ffffef5, 1 }, { 0x6ffffeff, 1 }, { 0x6fffff00, 2 }, { 0x6fffffef, 2 }, { 0x6ffffff0, 1 },
	{ 0x6ffffff8, 2 }, { 0x6ffffff9, 0 }, { 0x6ffffffa, 0 }, { 0x6ffffffb, 0 }, { 0x6ffffffc, 1 },
	{ 0x6ffffffd, 0 }, { 0x6ffffffe, 1 }, { 0x6fffffff, 0 }, { 0x70000000, 2 }, { 0x7fffffff, 2 },
	{ -1, 0 }, { -0x70000000, 0 },
};
constexpr unsigned NTAGS = sizeof(TAGS) / sizeof(TAGS[0]);

// Symbols: (section index, type, relocated?)
struct sym_case {
	u16 shndx;
	u8 type;
	bool relocated;
};
constexpr sym_case SYMS[] = {
	{ 0, 2, false }, { 0xfff1, 1, false }, { 5, 0, false }, { 5, 1, true }, { 5, 2, true }, { 5, 3, true },
	{ 5, 4, true }, { 5, 5, false }, { 5, 6, false }, { 0xff00, 2, true }, { 0xff01, 2, false },
	{ 0xfff2, 2, false },
};
constexpr unsigned NSYMS = sizeof(SYMS) / sizeof(SYMS[0]);

constexpr unsigned long BASE = 0x12340000;
constexpr unsigned PHOFF = 52, DYNOFF = 0x100, SYMOFF = 0x400, SHOFF = 0x600;

// An image with the two program headers (LOAD, DYNAMIC), the tag table,
// and sections: an allocated dynamic symbol table, an unallocated symbol
// table and an unallocated string section.
void build_image(u8* img)
{
	memset(img, 0, PAGE_SIZE);
	auto* h = reinterpret_cast<elf32_ehdr*>(img);
	memcpy(h->e_ident, "\177ELF\1\1\1", 7);
	h->e_type = 3;
	h->e_machine = 3;
	h->e_entry = 0x420;
	h->e_phoff = PHOFF;
	h->e_phnum = 2;
	h->e_phentsize = 32;
	h->e_shoff = SHOFF;
	h->e_shnum = 3;
	h->e_shentsize = 40;
	auto* ph = reinterpret_cast<phdr*>(img + PHOFF);
	ph[0] = { 1, 0, 0, 0, 0x500, 0x500, 5, 4096 };
	ph[1] = { 2, DYNOFF, DYNOFF, DYNOFF, (NTAGS + 2) * 8, (NTAGS + 2) * 8, 4, 4 };
	auto* d = reinterpret_cast<dyn*>(img + DYNOFF);
	for (unsigned i = 0; i < NTAGS; i++)
		d[i] = { TAGS[i].tag, 0x100 + i };
	d[NTAGS] = { 0, 0 };
	d[NTAGS + 1] = { 5, 0x777 };   // after the end: never looked at
	auto* s = reinterpret_cast<sym*>(img + SYMOFF);
	for (unsigned i = 0; i < NSYMS; i++)
		s[i] = { 0, 0x40 + i, 0, static_cast<u8>(0x10 | SYMS[i].type), 0, SYMS[i].shndx };
	auto* sh = reinterpret_cast<elf32_shdr*>(img + SHOFF);
	sh[0] = { 0, 11, 2, SYMOFF, SYMOFF, NSYMS * 16, 0, 0, 4, 16 };        // .dynsym, allocated
	sh[1] = { 0, 2, 0, 0, SYMOFF, NSYMS * 16, 0, 0, 4, 16 };              // .symtab, not allocated
	sh[2] = { 0, 3, 0, 0x50, 0x500, 0x10, 0, 0, 1, 0 };                   // a string table
}

void relocation_follows_the_tag_and_symbol_rules(ktest_ctx* t)
{
	u8* img = static_cast<u8*>(page_address(alloc_page(GFP_KERNEL)));
	KT_ASSERT(t, img);
	build_image(img);
	bool ok;
	{
		log_capture log;
		ok = vdso_relocate_image(img, PAGE_SIZE, BASE);
		const char* text = log.text();
		KT_EXPECT(t, strstr(text, "VDSO: unexpected DT_tag 60000000\n"));
		KT_EXPECT(t, strstr(text, "VDSO: unexpected DT_tag 7fffffff\n"));
		KT_EXPECT(t, strstr(text, "VDSO: unexpected st_shndx ff01\n"));
		KT_EXPECT(t, !strstr(text, "DT_tag 6ffffd00"));
		KT_EXPECT(t, !strstr(text, "st_shndx fff1"));
	}
	KT_ASSERT(t, ok);
	auto* h = reinterpret_cast<elf32_ehdr*>(img);
	KT_EXPECT_EQ(t, h->e_entry, BASE + 0x420);
	auto* ph = reinterpret_cast<phdr*>(img + PHOFF);
	KT_EXPECT_EQ(t, ph[0].p_vaddr, BASE);
	KT_EXPECT_EQ(t, ph[1].p_vaddr, BASE + DYNOFF);
	KT_EXPECT_EQ(t, ph[1].p_paddr, DYNOFF);
	auto* d = reinterpret_cast<dyn*>(img + DYNOFF);
	for (unsigned i = 0; i < NTAGS; i++) {
		u32 want = 0x100 + i + (TAGS[i].action == 1 ? BASE : 0);
		if (d[i].val != want)
			ktest_fail(t, __FILE__, __LINE__, "tag %x: %x, expected %x", static_cast<unsigned>(TAGS[i].tag),
				d[i].val, want);
	}
	KT_EXPECT_EQ(t, d[NTAGS + 1].val, 0x777);
	auto* s = reinterpret_cast<sym*>(img + SYMOFF);
	for (unsigned i = 0; i < NSYMS; i++) {
		u32 want = 0x40 + i + (SYMS[i].relocated ? BASE : 0);
		if (s[i].value != want)
			ktest_fail(t, __FILE__, __LINE__, "symbol %u (index %x, type %u): %x, expected %x", i, SYMS[i].shndx,
				SYMS[i].type, s[i].value, want);
	}
	auto* sh = reinterpret_cast<elf32_shdr*>(img + SHOFF);
	KT_EXPECT_EQ(t, sh[0].sh_addr, BASE + SYMOFF);
	KT_EXPECT_EQ(t, sh[1].sh_addr, 0);
	KT_EXPECT_EQ(t, sh[2].sh_addr, 0x50);
	free_page(reinterpret_cast<unsigned long>(img));
}

void relocation_refuses_other_files_and_tables_outside(ktest_ctx* t)
{
	u8* img = static_cast<u8*>(page_address(alloc_page(GFP_KERNEL)));
	KT_ASSERT(t, img);
	auto* h = reinterpret_cast<elf32_ehdr*>(img);
	struct {
		const char* what;
		void (*spoil)(elf32_ehdr*);
	} cases[] = {
		{ "magic", [](elf32_ehdr* e) { e->e_ident[1] = 'e'; } },
		{ "executable", [](elf32_ehdr* e) { e->e_type = 2; } },
		{ "machine", [](elf32_ehdr* e) { e->e_machine = 62; } },
		{ "headers past the end", [](elf32_ehdr* e) { e->e_phoff = PAGE_SIZE - 40; } },
		{ "sections past the end", [](elf32_ehdr* e) { e->e_shnum = 200; } },
	};
	for (auto& c : cases) {
		build_image(img);
		c.spoil(h);
		if (vdso_relocate_image(img, PAGE_SIZE, BASE))
			ktest_fail(t, __FILE__, __LINE__, "%s: accepted", c.what);
		KT_EXPECT_EQ(t, h->e_entry, 0x420);
	}
	// Machine 6 is as good as 3.
	build_image(img);
	h->e_machine = 6;
	KT_EXPECT(t, vdso_relocate_image(img, PAGE_SIZE, BASE));
	free_page(reinterpret_cast<unsigned long>(img));
}

// The installed page: relocated to the fixed address, with its symbols
// already at their run-time addresses there.
void installed_image_names_the_fixed_address(ktest_ctx* t)
{
	page* p = vdso_image_page();
	KT_ASSERT(t, p);
	auto* h = static_cast<elf32_ehdr*>(page_address(p));
	KT_EXPECT(t, !memcmp(h->e_ident, "\177ELF", 4));
	KT_EXPECT_EQ(t, vdso_fixed_address(), 0xffffe000);
	KT_EXPECT_EQ(t, h->e_entry, 0xffffe420);
	auto* ph = reinterpret_cast<phdr*>(reinterpret_cast<u8*>(h) + h->e_phoff);
	KT_EXPECT_EQ(t, ph[0].p_vaddr, 0xffffe000);
}

class mode_scope {
public:
	explicit mode_scope(int mode) : saved_(vdso_enabled), ret_(current_thread_info()->sysenter_return)
	{
		vdso_enabled = mode;
	}
	~mode_scope()
	{
		vdso_enabled = saved_;
		current_thread_info()->sysenter_return = ret_;
	}

private:
	int saved_;
	void* ret_;
};

void gate_area_pins_read_only_in_fixed_mode(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mode_scope m(2);
	KT_ASSERT_EQ(t, vdso_map_into_mm(nullptr, 0), 0);
	mm_struct* mm = us.mm();
	unsigned long fixed = vdso_fixed_address();
	KT_EXPECT_EQ(t, mm->context.vdso_base, fixed);
	KT_EXPECT_EQ(t, vma_count_of(mm), 0);   // no area: the gate stands for it
	KT_EXPECT(t, task_gate_vma(current) == mm_gate_vma(mm));
	vm_area_struct* g = task_gate_vma(current);
	KT_ASSERT(t, g);
	KT_EXPECT_EQ(t, g->vm_begin, fixed);
	KT_EXPECT_EQ(t, g->vm_limit, fixed + PAGE_SIZE);
	KT_EXPECT_EQ(t, g->vm_flags, 0x4000055);
	KT_EXPECT_EQ(t, g->vm_prot_bits, 0x025);
	KT_EXPECT(t, task_addr_in_gate(current, fixed + 0x420));
	KT_EXPECT(t, !task_addr_in_gate(current, fixed - 1));
	KT_EXPECT(t, !task_addr_in_gate(current, fixed + PAGE_SIZE));
	KT_EXPECT(t, !addr_in_gate_notask(fixed));
	KT_EXPECT_EQ(t, current_thread_info()->sysenter_return, reinterpret_cast<void*>(fixed + 0x430));

	page* pages[2] = {};
	vm_area_struct* vmas[2] = {};
	down_read(&mm->mmap_sem);
	int n = mm_pin_user_pages(current, mm, fixed + 0x10, 1, 0, pages, vmas);
	int w = mm_pin_user_pages(current, mm, fixed, 1, PIN_WRITE | PIN_FORCE, nullptr, nullptr);
	int wi = mm_pin_user_pages(current, mm, fixed, 1, PIN_WRITE | PIN_IGNORE_PERMS, nullptr, nullptr);
	up_read(&mm->mmap_sem);
	KT_EXPECT_EQ(t, n, 1);
	KT_EXPECT(t, pages[0] == vdso_image_page());
	KT_EXPECT(t, vmas[0] == g);
	KT_EXPECT_EQ(t, w, -EFAULT);
	KT_EXPECT_EQ(t, wi, 1);
	if (n == 1)
		put_page(pages[0]);

	// Another task's view (a tracer's peeks): reads come from the page,
	// writes are refused even when forced.
	char buf[8] = {};
	KT_EXPECT_EQ(t, access_process_vm(current, fixed, buf, 4, 0), 4);
	KT_EXPECT(t, !memcmp(buf, "\177ELF", 4));
	KT_EXPECT_EQ(t, access_process_vm(current, fixed + 1, const_cast<char*>("xyz"), 3, 1), 0);
	KT_EXPECT(t, !memcmp(static_cast<char*>(page_address(vdso_image_page())) + 1, "ELF", 3));
}

void searched_mapping_copies_on_a_forced_write(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mode_scope m(1);
	KT_ASSERT_EQ(t, vdso_map_into_mm(nullptr, 0), 0);
	mm_struct* mm = us.mm();
	unsigned long base = mm->context.vdso_base;
	KT_EXPECT(t, base && base < TASK_SIZE && !(base & ~PAGE_MASK));
	KT_EXPECT(t, !mm_gate_vma(mm));
	KT_EXPECT(t, !task_addr_in_gate(current, vdso_fixed_address()));
	vm_area_struct* v = find_vma(mm, base);
	KT_ASSERT(t, v && v->vm_begin == base);
	KT_EXPECT_EQ(t, v->vm_flags & 0x4000077, 0x4000075);   // readable, executable, not writable
	KT_EXPECT_STREQ(t, vdso_vma_name(v), "[vdso]");
	char buf[8] = {};
	KT_EXPECT_EQ(t, access_process_vm(current, base, buf, 4, 0), 4);
	KT_EXPECT(t, !memcmp(buf, "\177ELF", 4));
	// The fixed address is nothing here.
	KT_EXPECT_EQ(t, access_process_vm(current, vdso_fixed_address(), buf, 4, 0), 0);
	// A forced write (a breakpoint) lands in a private copy, never in the
	// page every process shares.
	KT_EXPECT_EQ(t, access_process_vm(current, base + 0x420, const_cast<char*>("\xcc"), 1, 1), 1);
	KT_EXPECT_EQ(t, access_process_vm(current, base + 0x420, buf, 1, 0), 1);
	KT_EXPECT_EQ(t, static_cast<u8>(buf[0]), 0xcc);
	KT_EXPECT(t, static_cast<u8*>(page_address(vdso_image_page()))[0x420] != 0xcc);
}

void mode_zero_maps_nothing(ktest_ctx* t)
{
	user_space us;
	KT_ASSERT(t, us.ok());
	mode_scope m(0);
	KT_EXPECT_EQ(t, vdso_map_into_mm(nullptr, 0), 0);
	KT_EXPECT_EQ(t, us.mm()->context.vdso_base, 0);
	KT_EXPECT_EQ(t, vma_count_of(us.mm()), 0);
	KT_EXPECT(t, !task_gate_vma(current));
}

} // namespace

KTEST_SUITE(vdso, KTEST_CASE(option_parses_with_base_detection), KTEST_CASE(relocation_follows_the_tag_and_symbol_rules),
	KTEST_CASE(relocation_refuses_other_files_and_tables_outside), KTEST_CASE(installed_image_names_the_fixed_address),
	KTEST_CASE(gate_area_pins_read_only_in_fixed_mode), KTEST_CASE(searched_mapping_copies_on_a_forced_write),
	KTEST_CASE(mode_zero_maps_nothing));
