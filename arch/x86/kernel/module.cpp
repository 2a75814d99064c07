// The i386 side of module loading: executable memory for the areas, REL
// relocations (R_386_32 and R_386_PC32), and the finishing steps (the
// alternative instructions and the warning table).
#include <asm/alternative.h>
#include <asm/module_arch.h>
#include <zuvex/errno.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>

namespace {

constexpr u32 R_386_NONE = 0, R_386_32 = 1, R_386_PC32 = 2;

// A REL entry has no addend field; the addend is the value already stored at the place to be
// patched.
struct elf32_rel {
	u32 r_offset;
	u32 r_info;
};
static_assert(sizeof(elf32_rel) == 8);

} // namespace

void* module_memory_alloc(unsigned long size)
{
	if (!size)
		return nullptr;
	return vmalloc_executable(size);
}

void module_memory_free(void* area)
{
	vfree(area);
}

// Every place must lie inside its target section and every symbol inside
// the table: a damaged image is refused, never written outside the areas.
int module_apply_relocations(elf32_shdr* sechdrs, const char*, unsigned symindex, unsigned relsec, module* m)
{
	const elf32_shdr& rs = sechdrs[relsec];
	const elf32_shdr& target = sechdrs[rs.sh_info];
	const elf32_shdr& symsec = sechdrs[symindex];
	// The section must refer to the symbol table passed in and hold whole entries only.
	if (rs.sh_link != symindex || rs.sh_size % sizeof(elf32_rel))
		return -ENOEXEC;
	auto* rel = reinterpret_cast<const elf32_rel*>(rs.sh_addr);
	auto* syms = reinterpret_cast<const elf32_sym*>(symsec.sh_addr);
	unsigned nsyms = symsec.sh_size / sizeof(elf32_sym);
	for (unsigned i = 0; i < rs.sh_size / sizeof(elf32_rel); i++) {
		// The low byte is the type and the rest the symbol index: 0x502 is type 2 with symbol 5.
		u32 type = rel[i].r_info & 0xff, symi = rel[i].r_info >> 8;
		if (type == R_386_NONE)
			continue;
		// The size test comes first because sh_size - 4 would wrap for a smaller section. In a
		// 16-byte section the last offset allowed is 12.
		if (target.sh_size < 4 || rel[i].r_offset > target.sh_size - 4 || symi >= nsyms) {
			printk(KERN_ERR "module %s: relocation %u out of bounds\n", m->name, i);
			return -ENOEXEC;
		}
		u32* place = reinterpret_cast<u32*>(target.sh_addr + rel[i].r_offset);
		// Taken as a final address, so symbols must be resolved before this runs.
		u32 value = syms[symi].st_value;
		switch (type) {
		case R_386_32:
			*place += value;
			break;
		// With -4 stored at 0xd0001000 and a symbol at 0xd0002000 the result is 0xffc, which a
		// call adds to the next instruction's address, 0xd0001004, to reach the symbol.
		case R_386_PC32:
			*place += value - reinterpret_cast<u32>(place);
			break;
		default:
			printk(KERN_ERR "module %s: Unknown relocation: %u\n", m->name, type);
			// Entries already handled stay patched, so after an error the areas are only partly
			// relocated.
			return -ENOEXEC;
		}
	}
	return 0;
}

int module_apply_relocations_add(elf32_shdr*, const char*, unsigned, unsigned, module* m)
{
	printk(KERN_ERR "module %s: ADD RELOCATION unsupported\n", m->name);
	return -ENOEXEC;
}

int module_arch_finalize(const elf32_ehdr* hdr, const elf32_shdr* sechdrs, module* m)
{
	const char* secstrings = reinterpret_cast<const char*>(sechdrs[hdr->e_shstrndx].sh_addr);
	for (unsigned i = 1; i < hdr->e_shnum; i++) {
		const elf32_shdr& s = sechdrs[i];
		// Flag 2 is SHF_ALLOC: sections that are not part of the loaded image are passed over.
		if (!(s.sh_flags & 2) || strcmp(secstrings + s.sh_name, ".altinstructions"))
			continue;
		const alt_text_range text[] = { { m->module_core, m->core_text_size }, { m->module_init, m->init_text_size } };
		int err = apply_module_alternatives(reinterpret_cast<void*>(s.sh_addr), s.sh_size, text, 2);
		if (err)
			return err;
	}
	// Linked last, so a failure in the alternatives returns with no table linked.
	return bug_table_link_module(hdr, sechdrs, &m->bug);
}

void module_arch_cleanup(module* m)
{
	// A null next pointer means the table was never linked, and there is nothing to undo.
	if (m->bug.bug_list.next)
		bug_table_unlink_module(&m->bug);
}
