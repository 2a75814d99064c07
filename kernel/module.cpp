// Module loading: sys_init_module checks a relocatable image, lays its
// allocated sections out in a core and an init area, resolves its symbols
// against the export tables with their CRCs, relocates it, publishes it in
// /sys/module and the module list and runs its init function.
//
// Only CAP_SYS_MODULE may load, but the image is still treated as outside
// input: every offset, index and link it carries is checked against the
// image before it is followed, so that a damaged image is refused with
// -ENOEXEC instead of writing outside the module's areas.
#include "module_internal.h"
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/extable.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>
#include <zuvex/moduleparam.h>
#include <zuvex/mutex.h>
#include <zuvex/panic.h>
#include <zuvex/printk.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/start.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/vmalloc.h>
#include <asm/irqflags.h>

// ZUVEX_RELEASE comes from the build, as for the version banner.
const char module_vermagic[] = ZUVEX_RELEASE MODULE_VERMAGIC_FEATURES;

mutex module_mutex = { { 1 }, {}, { &module_mutex.wait_list, &module_mutex.wait_list } };
list_head module_list = { &module_list, &module_list };
blocking_notifier_head module_notify_chain;
waitqueue_head module_wait_queue = { {}, { &module_wait_queue.task_list, &module_wait_queue.task_list } };
unsigned long module_addr_min = ~0ul, module_addr_max = 0;

namespace {

constexpr u32 SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4, SHT_NOTE = 7, SHT_NOBITS = 8,
	SHT_REL = 9;
constexpr u32 SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
constexpr u16 SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;
constexpr u8 STB_WEAK = 2, STT_OBJECT = 1, STT_FUNC = 2;
constexpr u16 ET_REL = 1;
constexpr unsigned long MODULE_IMAGE_MAX = 64ul << 20;
constexpr unsigned long INIT_OFFSET_MASK = 1ul << 31;
// Sections wider than this alignment are refused: the areas are only page
// aligned.
constexpr u32 MODULE_SECTION_ALIGN_MAX = 4096;

struct load_info {
	elf32_ehdr* hdr;
	unsigned long len;
	elf32_shdr* sechdrs;
	const char* secstrings;
	unsigned symindex, strindex;
	unsigned modindex, versindex, infoindex;
};

inline u8 elf_st_bind(u8 info) { return info >> 4; }
inline u8 elf_st_type(u8 info) { return info & 15; }

// Is [off, off + size) inside the image?
bool in_image(const load_info& info, u64 off, u64 size) { return off <= info.len && size <= info.len - off; }

const char* section_name(const load_info& info, const elf32_shdr& s)
{
	return info.secstrings + s.sh_name;
}

unsigned find_section(const load_info& info, const char* name)
{
	for (unsigned i = 1; i < info.hdr->e_shnum; i++) {
		const elf32_shdr& s = info.sechdrs[i];
		if ((s.sh_flags & SHF_ALLOC) && !strcmp(section_name(info, s), name))
			return i;
	}
	return 0;
}

// The section's objects of the given size (none for section 0).
template <typename T> T* section_objects(const load_info& info, const char* name, unsigned* num)
{
	unsigned i = find_section(info, name);
	*num = i ? info.sechdrs[i].sh_size / sizeof(T) : 0;
	return i ? reinterpret_cast<T*>(info.sechdrs[i].sh_addr) : nullptr;
}

// The value of tag in ".modinfo", or null.  The texts are bounded by the
// section, which need not end with a NUL.
const char* get_modinfo(const load_info& info, const char* tag)
{
	if (!info.infoindex)
		return nullptr;
	const elf32_shdr& s = info.sechdrs[info.infoindex];
	const char* p = reinterpret_cast<const char*>(s.sh_addr);
	const char* end = p + s.sh_size;
	size_t taglen = strlen(tag);
	while (p < end) {
		const char* nul = static_cast<const char*>(memchr(p, 0, end - p));
		if (!nul)
			return nullptr;
		if (static_cast<size_t>(nul - p) > taglen && !strncmp(p, tag, taglen) && p[taglen] == '=')
			return p + taglen + 1;
		p = nul + 1;
	}
	return nullptr;
}

bool module_name_ok(const char* name)
{
	const char* end = static_cast<const char*>(memchr(name, 0, MODULE_NAME_LEN));
	if (!end || end == name)
		return false;
	for (const char* p = name; p < end; p++)
		if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
		      *p == '_' || *p == '-'))
			return false;
	return true;
}

// Checks the header, the section table and its name table, the symbol
// table and its string table: everything later steps follow.
int check_image(load_info& info)
{
	elf32_ehdr* hdr = info.hdr;
	if (!elf_magic_ok(hdr) || hdr->e_type != ET_REL || (hdr->e_machine != EM_386 && hdr->e_machine != EM_486) ||
	    hdr->e_shentsize != sizeof(elf32_shdr))
		return -ENOEXEC;
	if (!in_image(info, hdr->e_shoff, u64(hdr->e_shnum) * sizeof(elf32_shdr)) || !hdr->e_shnum) {
		printk(KERN_ERR "Module len %lu truncated\n", info.len);
		return -ENOEXEC;
	}
	info.sechdrs = reinterpret_cast<elf32_shdr*>(reinterpret_cast<char*>(hdr) + hdr->e_shoff);
	for (unsigned i = 1; i < hdr->e_shnum; i++) {
		elf32_shdr& s = info.sechdrs[i];
		if (s.sh_type != SHT_NOBITS && !in_image(info, s.sh_offset, s.sh_size)) {
			printk(KERN_ERR "Module len %lu truncated\n", info.len);
			return -ENOEXEC;
		}
		if (s.sh_addralign & (s.sh_addralign - 1) || s.sh_addralign > MODULE_SECTION_ALIGN_MAX ||
		    s.sh_size > MODULE_IMAGE_MAX)
			return -ENOEXEC;
	}
	// The section names: a string table inside the image, ending in a NUL.
	if (hdr->e_shstrndx == 0 || hdr->e_shstrndx >= hdr->e_shnum)
		return -ENOEXEC;
	const elf32_shdr& names = info.sechdrs[hdr->e_shstrndx];
	if (names.sh_type == SHT_NOBITS || !names.sh_size ||
	    reinterpret_cast<char*>(hdr)[names.sh_offset + names.sh_size - 1])
		return -ENOEXEC;
	info.secstrings = reinterpret_cast<char*>(hdr) + names.sh_offset;
	info.sechdrs[0].sh_addr = 0;
	for (unsigned i = 1; i < hdr->e_shnum; i++) {
		elf32_shdr& s = info.sechdrs[i];
		if (s.sh_name >= names.sh_size)
			return -ENOEXEC;
		s.sh_addr = reinterpret_cast<u32>(hdr) + s.sh_offset;
		if (s.sh_type == SHT_SYMTAB) {
			info.symindex = i;
			info.strindex = s.sh_link;
		}
		// Relocations name their symbol table and target by index.
		if ((s.sh_type == SHT_REL || s.sh_type == SHT_RELA) && s.sh_link != info.symindex &&
		    s.sh_link >= hdr->e_shnum)
			return -ENOEXEC;
	}
	if (info.symindex) {
		const elf32_shdr& sym = info.sechdrs[info.symindex];
		if (sym.sh_entsize != sizeof(elf32_sym) || sym.sh_size % sizeof(elf32_sym) ||
		    info.strindex == 0 || info.strindex >= hdr->e_shnum)
			return -ENOEXEC;
		const elf32_shdr& str = info.sechdrs[info.strindex];
		if (str.sh_type != SHT_STRTAB || !str.sh_size ||
		    reinterpret_cast<char*>(hdr)[str.sh_offset + str.sh_size - 1])
			return -ENOEXEC;
		// Every symbol's name and section index, before anything reads them.
		auto* syms = reinterpret_cast<elf32_sym*>(sym.sh_addr);
		for (unsigned i = 0; i < sym.sh_size / sizeof(elf32_sym); i++) {
			if (syms[i].st_name >= str.sh_size)
				return -ENOEXEC;
			u16 shndx = syms[i].st_shndx;
			if (shndx != SHN_UNDEF && shndx < SHN_LORESERVE && shndx >= hdr->e_shnum)
				return -ENOEXEC;
		}
	}
	return 0;
}

// A symbol version check against the module's "__versions".
bool check_symbol_version(const load_info& info, const char* symname, const module* m, const u32* crc)
{
	if (!crc)
		return true;
	if (!info.versindex)
		return false;
	const elf32_shdr& s = info.sechdrs[info.versindex];
	auto* versions = reinterpret_cast<const modversion_info*>(s.sh_addr);
	unsigned num = s.sh_size / sizeof(modversion_info);
	for (unsigned i = 0; i < num; i++) {
		if (strncmp(versions[i].name, symname, MODULE_NAME_LEN))
			continue;
		if (versions[i].crc == *crc)
			return true;
		printk("%s: disagrees about version of symbol %s\n", m->name, symname);
		return false;
	}
	printk(KERN_WARNING "%s: no symbol version for %s\n", m->name, symname);
	return false;
}

bool check_modstruct_version(const load_info& info, const module* m)
{
	module* owner;
	const u32* crc;
	const ksymtab_entry* e = module_find_export("_Z13struct_moduleP6module", &owner, &crc);
	BUG_ON(!e);
	return check_symbol_version(info, "_Z13struct_moduleP6module", m, crc);
}

// The version magic must be this kernel's; with symbol versions only the
// part from the first blank on (the release may differ).
bool same_magic(const char* amagic, const char* bmagic, bool has_crcs)
{
	if (has_crcs) {
		const char* a = strchr(amagic, ' ');
		const char* b = strchr(bmagic, ' ');
		if (!a || !b)
			return false;
		return !strcmp(a, b);
	}
	return !strcmp(amagic, bmagic);
}

// Places each allocated section in the core or the init area: text first,
// then read-only data, then writable data, then the rest.
void layout_sections(module* m, const load_info& info)
{
	static constexpr u32 masks[][2] = {
		{ SHF_EXECINSTR | SHF_ALLOC, 0 },
		{ SHF_ALLOC, SHF_WRITE },
		{ SHF_WRITE | SHF_ALLOC, 0 },
		{ SHF_ALLOC, 0 },
	};
	unsigned n = info.hdr->e_shnum;
	for (unsigned i = 0; i < n; i++)
		info.sechdrs[i].sh_entsize = ~0u;
	for (int area = 0; area < 2; area++) {
		u64 size = 0;
		for (unsigned p = 0; p < array_size(masks); p++) {
			for (unsigned i = 0; i < n; i++) {
				elf32_shdr& s = info.sechdrs[i];
				bool init = !strncmp(section_name(info, s), ".init", 5);
				if ((s.sh_flags & masks[p][0]) != masks[p][0] || (s.sh_flags & masks[p][1]) ||
				    s.sh_entsize != ~0u || init != (area == 1))
					continue;
				u32 align = s.sh_addralign ? s.sh_addralign : 1;
				size = (size + align - 1) & ~u64(align - 1);
				s.sh_entsize = static_cast<u32>(size) | (area ? INIT_OFFSET_MASK : 0);
				size += s.sh_size;
			}
			if (p == 0) {
				if (area)
					m->init_text_size = static_cast<unsigned>(size);
				else
					m->core_text_size = static_cast<unsigned>(size);
			}
		}
		// The whole image is at most 64 MiB: an area beyond that (from
		// sizes of NOBITS sections) is refused by the allocation.
		unsigned clipped = size > MODULE_IMAGE_MAX ? ~0u : static_cast<unsigned>(size);
		if (area)
			m->init_size = clipped;
		else
			m->core_size = clipped;
	}
}

char symbol_class(const elf32_sym& sym, const load_info& info)
{
	if (elf_st_bind(sym.st_info) == STB_WEAK)
		return elf_st_type(sym.st_info) == STT_OBJECT ? 'v' : 'w';
	if (sym.st_shndx == SHN_UNDEF)
		return 'U';
	if (sym.st_shndx == SHN_ABS)
		return 'a';
	if (sym.st_shndx >= SHN_LORESERVE)
		return '?';
	const elf32_shdr& s = info.sechdrs[sym.st_shndx];
	if (s.sh_flags & SHF_EXECINSTR)
		return 't';
	if ((s.sh_flags & SHF_ALLOC) && s.sh_type != SHT_NOBITS)
		return (s.sh_flags & SHF_WRITE) ? 'd' : 'r';
	if (s.sh_type == SHT_NOBITS)
		return 'b';
	if (!strncmp(section_name(info, s), ".debug", 6))
		return 'n';
	return '?';
}

int resolve_symbols(module* m, const load_info& info) __must_hold(module_mutex)
{
	const elf32_shdr& symsec = info.sechdrs[info.symindex];
	auto* syms = reinterpret_cast<elf32_sym*>(symsec.sh_addr);
	const char* strtab = reinterpret_cast<const char*>(info.sechdrs[info.strindex].sh_addr);
	unsigned n = symsec.sh_size / sizeof(elf32_sym);
	int ret = 0;
	for (unsigned i = 1; i < n; i++) {
		elf32_sym& sym = syms[i];
		const char* name = strtab + sym.st_name;
		switch (sym.st_shndx) {
		case SHN_COMMON:
			printk("%s: please compile with -fno-common\n", m->name);
			ret = -ENOEXEC;
			break;
		case SHN_ABS:
			break;
		case SHN_UNDEF: {
			module* owner = nullptr;
			const u32* crc = nullptr;
			const ksymtab_entry* e = module_find_export(name, &owner, &crc);
			if (e && check_symbol_version(info, name, m, crc) && !module_use_owner(m, owner)) {
				sym.st_value = e->value;
				break;
			}
			if (elf_st_bind(sym.st_info) == STB_WEAK) {
				sym.st_value = 0;
				break;
			}
			printk(KERN_WARNING "%s: Unknown symbol %s\n", m->name, name);
			ret = -ENOENT;
			break;
		}
		default:
			if (sym.st_shndx < SHN_LORESERVE)
				sym.st_value += info.sechdrs[sym.st_shndx].sh_addr;
			break;
		}
	}
	return ret;
}

// Is p inside the module's areas, with a NUL before their end?
bool string_in_module(const module* m, const char* p)
{
	auto inside = [&](const void* base, unsigned size) -> bool {
		const char* b = static_cast<const char*>(base);
		return b && p >= b && p < b + size && memchr(p, 0, b + size - p);
	};
	return inside(m->module_core, m->core_size) || inside(m->module_init, m->init_size);
}

bool text_in_module(const module* m, unsigned long a)
{
	auto c = reinterpret_cast<unsigned long>(m->module_core), i = reinterpret_cast<unsigned long>(m->module_init);
	return (a >= c && a < c + m->core_text_size) || (i && a >= i && a < i + m->init_text_size);
}

// Parameter setters and getters of a module are its own or the kernel's.
bool kernel_function_start(unsigned long a)
{
	char name[KSYM_SYMBOL_LEN];
	unsigned long size, offset;
	return is_core_kernel_text(a) && kallsyms_address_lookup(a, &size, &offset, nullptr, name) && !offset;
}

int take_export_tables(module* m, const load_info& info)
{
	static constexpr const char* names[EXPORT_KINDS][2] = {
		{ "__ksymtab", "__kcrctab" },
		{ "__ksymtab_gpl", "__kcrctab_gpl" },
		{ "__ksymtab_gpl_future", "__kcrctab_gpl_future" },
		{ "__ksymtab_unused", "__kcrctab_unused" },
		{ "__ksymtab_unused_gpl", "__kcrctab_unused_gpl" },
	};
	for (unsigned k = 0; k < EXPORT_KINDS; k++) {
		module_export_table& t = m->exports[k];
		unsigned ncrc;
		t.syms = section_objects<const ksymtab_entry>(info, names[k][0], &t.num);
		t.crcs = section_objects<const u32>(info, names[k][1], &ncrc);
		if (t.num && !t.crcs) {
			printk(KERN_WARNING "%s: No versions for exported symbols.\n", m->name);
			return -ENOEXEC;
		}
		if (t.crcs && ncrc != t.num)
			return -ENOEXEC;
	}
	return 0;
}

// Does a function symbol of the module start at a?
bool function_start(const module* m, const load_info& info, unsigned long a)
{
	if (!text_in_module(m, a))
		return false;
	const elf32_shdr& symsec = info.sechdrs[info.symindex];
	auto* syms = reinterpret_cast<const elf32_sym*>(symsec.sh_addr);
	for (unsigned i = 1; i < symsec.sh_size / sizeof(elf32_sym); i++)
		if (elf_st_type(syms[i].st_info) == STT_FUNC && syms[i].st_shndx != SHN_UNDEF &&
		    syms[i].st_shndx < SHN_LORESERVE && syms[i].st_value == a)
			return true;
	return false;
}

// After relocation: every export names a string inside the module, and the
// init and exit functions, when set, are functions of its text.
int check_relocated(module* m, const load_info& info)
{
	for (auto& t : m->exports)
		for (unsigned i = 0; i < t.num; i++)
			if (!string_in_module(m, t.syms[i].name))
				return -ENOEXEC;
	if (m->init && !function_start(m, info, reinterpret_cast<unsigned long>(m->init)))
		return -ENOEXEC;
	if (m->exit && !function_start(m, info, reinterpret_cast<unsigned long>(m->exit)))
		return -ENOEXEC;
	for (unsigned i = 0; i < m->num_kp; i++)
		if (!string_in_module(m, m->kp[i].name) ||
		    (m->kp[i].set && !text_in_module(m, reinterpret_cast<unsigned long>(m->kp[i].set)) &&
		     !kernel_function_start(reinterpret_cast<unsigned long>(m->kp[i].set))) ||
		    (m->kp[i].get && !text_in_module(m, reinterpret_cast<unsigned long>(m->kp[i].get)) &&
		     !kernel_function_start(reinterpret_cast<unsigned long>(m->kp[i].get))))
			return -ENOEXEC;
	return 0;
}

int refuse_duplicate_exports(module* m)
{
	for (auto& t : m->exports) {
		for (unsigned i = 0; i < t.num; i++) {
			module* owner;
			const u32* crc;
			if (module_find_export(t.syms[i].name, &owner, &crc)) {
				printk(KERN_ERR "%s: exports duplicate symbol %s (owned by %s)\n", m->name,
					t.syms[i].name, owner ? owner->name : "kernel");
				return -ENOEXEC;
			}
		}
	}
	return 0;
}

// Keeps the symbol table for the lookups, with the class letter in place
// of each symbol's type byte.
void keep_symbols(module* m, const load_info& info)
{
	const elf32_shdr& symsec = info.sechdrs[info.symindex];
	m->symtab = reinterpret_cast<elf32_sym*>(symsec.sh_addr);
	m->num_symtab = symsec.sh_size / sizeof(elf32_sym);
	m->strtab = reinterpret_cast<char*>(info.sechdrs[info.strindex].sh_addr);
	for (unsigned i = 0; i < m->num_symtab; i++)
		m->symtab[i].st_info = static_cast<u8>(symbol_class(m->symtab[i], info));
}

void link_module(module* m)
{
	irq_save_guard g;
	list_add(&m->list, &module_list);
}

void unlink_module(module* m)
{
	irq_save_guard g;
	list_del(&m->list);
}

// Undoes a load that got as far as stage (1: sysfs object, 3: linked).
module* load_undo(module* m, int stage, int err) __must_hold(module_mutex)
{
	if (stage >= 3)
		unlink_module(m);
	if (stage >= 1) {
		module_sysfs_remove(m);
		module_sysfs_kobject_drop(m);
	}
	module_arch_cleanup(m);
	module_free_uses(m);
	module_memory_free(m->module_init);
	module_memory_free(m->module_core);
	return static_cast<module*>(ERR_PTR(err));
}

// The image's module record and the sections the load reads, checked: the
// record itself, its name, the symbol table, the version words.
int find_module_record(load_info& info, module** out)
{
	info.modindex = find_section(info, ".gnu.linkonce.this_module");
	if (!info.modindex || info.sechdrs[info.modindex].sh_size != sizeof(module) ||
	    info.sechdrs[info.modindex].sh_type == SHT_NOBITS) {
		printk(KERN_WARNING "No module found in object\n");
		return -ENOEXEC;
	}
	module* m = reinterpret_cast<module*>(info.sechdrs[info.modindex].sh_addr);
	*out = m;
	// The name becomes a directory under /sys/module and a word of
	// /proc/modules: letters, digits, '_' and '-' only.
	if (!module_name_ok(m->name))
		return -ENOEXEC;
	if (!info.symindex) {
		printk(KERN_WARNING "%s: module has no symbols (stripped?)\n", m->name);
		return -ENOEXEC;
	}
	info.versindex = find_section(info, "__versions");
	info.infoindex = find_section(info, ".modinfo");
	info.sechdrs[info.versindex].sh_flags &= ~SHF_ALLOC;
	info.sechdrs[info.infoindex].sh_flags &= ~SHF_ALLOC;
	info.sechdrs[info.symindex].sh_flags |= SHF_ALLOC;
	info.sechdrs[info.strindex].sh_flags |= SHF_ALLOC;
	if (info.versindex && info.sechdrs[info.versindex].sh_type == SHT_NOBITS)
		info.versindex = 0;
	if (info.infoindex && info.sechdrs[info.infoindex].sh_type == SHT_NOBITS)
		info.infoindex = 0;

	if (!check_modstruct_version(info, m))
		return -ENOEXEC;
	const char* modmagic = get_modinfo(info, "vermagic");
	if (!modmagic)
		return -ENOEXEC;
	if (!same_magic(modmagic, module_vermagic, info.versindex)) {
		printk(KERN_ERR "%s: version magic '%s' should be '%s'\n", m->name, modmagic, module_vermagic);
		return -ENOEXEC;
	}
	return 0;
}

// The sections the module keeps, copied into its core and init areas
// (allocated here); each section header then names its new place.
int move_sections(load_info& info, module* m, void** core_out, void** init_out) __must_hold(module_mutex)
{
	void* core = m->core_size > MODULE_IMAGE_MAX ? nullptr : module_memory_alloc(m->core_size);
	if (!core)
		return -ENOMEM;
	void* init = nullptr;
	if (m->init_size) {
		init = m->init_size > MODULE_IMAGE_MAX ? nullptr : module_memory_alloc(m->init_size);
		if (!init) {
			module_memory_free(core);
			return -ENOMEM;
		}
	}
	{
		unsigned long c = reinterpret_cast<unsigned long>(core);
		module_addr_min = min_t(module_addr_min, c);
		module_addr_max = max_t(module_addr_max, c + m->core_size);
		if (init) {
			unsigned long i = reinterpret_cast<unsigned long>(init);
			module_addr_min = min_t(module_addr_min, i);
			module_addr_max = max_t(module_addr_max, i + m->init_size);
		}
	}
	memset(core, 0, m->core_size);
	if (init)
		memset(init, 0, m->init_size);
	for (unsigned i = 0; i < info.hdr->e_shnum; i++) {
		elf32_shdr& s = info.sechdrs[i];
		if (!(s.sh_flags & SHF_ALLOC))
			continue;
		char* dest = (s.sh_entsize & INIT_OFFSET_MASK)
			? static_cast<char*>(init) + (s.sh_entsize & ~INIT_OFFSET_MASK)
			: static_cast<char*>(core) + s.sh_entsize;
		if (s.sh_type != SHT_NOBITS)
			memcpy(dest, reinterpret_cast<void*>(s.sh_addr), s.sh_size);
		s.sh_addr = reinterpret_cast<u32>(dest);
	}
	*core_out = core;
	*init_out = init;
	return 0;
}

// The record came from the image: nothing of its own state is trusted.
void reset_module_record(module* m, void* core, void* init, bool staging)
{
	m->module_core = core;
	m->module_init = init;
	m->list = {};
	m->mkobj = {};
	m->holders_dir = nullptr;
	m->param_attrs = nullptr;
	m->version = m->srcversion = nullptr;
	m->bug = {};
	m->sect_attrs = nullptr;
	m->notes_attrs = nullptr;
	m->args = nullptr;
	m->taints = staging ? 1u << TAINT_CRAP : 0;
	m->modules_which_use_me.next = m->modules_which_use_me.prev = &m->modules_which_use_me;
	unguarded_init(m->ref, 1u);
	m->waiter = current;
	m->kp = nullptr;
	m->num_kp = 0;
	for (auto& t : m->exports)
		t = {};
	m->extable = nullptr;
	m->num_exentries = 0;
	m->symtab = nullptr;
	m->num_symtab = 0;
}

// The relocation sections of every kept section, applied.
int relocate_sections(module* m, load_info& info)
{
	int err = 0;
	const char* strtab = reinterpret_cast<const char*>(info.sechdrs[info.strindex].sh_addr);
	for (unsigned i = 1; i < info.hdr->e_shnum; i++) {
		const elf32_shdr& s = info.sechdrs[i];
		if (s.sh_info >= info.hdr->e_shnum || !(info.sechdrs[s.sh_info].sh_flags & SHF_ALLOC))
			continue;
		if (s.sh_type == SHT_REL)
			err = module_apply_relocations(info.sechdrs, strtab, info.symindex, i, m);
		else if (s.sh_type == SHT_RELA)
			err = module_apply_relocations_add(info.sechdrs, strtab, info.symindex, i, m);
		if (err < 0)
			return err;
	}
	return 0;
}

// Whether a loaded module has the name already.
bool module_name_taken(const char* name) __must_hold(module_mutex)
{
	for (list_head* l = module_list.next; l != &module_list; l = l->next)
		if (!strcmp(container_of(l, &module::list)->name, name))
			return true;
	return false;
}

// The version strings of the image's information section, copied.
void take_versions(module* m, const load_info& info)
{
	const char* v = get_modinfo(info, "version");
	const char* sv = get_modinfo(info, "srcversion");
	if (v)
		m->version = kstrdup(v, GFP_KERNEL);
	if (sv)
		m->srcversion = kstrdup(sv, GFP_KERNEL);
}

// The exception table, sorted for the fault handler's search.
void take_exception_table(module* m, const load_info& info)
{
	unsigned nex;
	auto* ex = section_objects<exception_table_entry>(info, "__ex_table", &nex);
	if (nex)
		extable_sort(ex, ex + nex);
	m->extable = ex;
	m->num_exentries = nex;
}

// The steps of a load up to (not including) the init call.
module* module_load_image(user_ptr<const void> umod, unsigned long len, user_ptr<const char> uargs) __must_hold(module_mutex)
{
	if (len < sizeof(elf32_ehdr))
		return static_cast<module*>(ERR_PTR(-ENOEXEC));
	if (len > MODULE_IMAGE_MAX)
		return static_cast<module*>(ERR_PTR(-ENOMEM));
	load_info info{};
	info.len = len;
	info.hdr = static_cast<elf32_ehdr*>(vmalloc(len));
	if (!info.hdr)
		return static_cast<module*>(ERR_PTR(-ENOMEM));
	struct image_free {
		void* p;
		~image_free() { vfree(p); }
	} image_guard{ info.hdr };
	if (copy_from_user(info.hdr, umod, len))
		return static_cast<module*>(ERR_PTR(-EFAULT));
	int err = check_image(info);
	if (err)
		return static_cast<module*>(ERR_PTR(err));

	module* m;
	if (int err = find_module_record(info, &m))
		return static_cast<module*>(ERR_PTR(err));
	bool staging = get_modinfo(info, "staging");
	if (staging) {
		add_taint(TAINT_CRAP);
		printk(KERN_WARNING "%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
			m->name);
	}
	char* args = strndup_user(uargs, ~0ul >> 1);
	if (IS_ERR(args))
		return static_cast<module*>(static_cast<void*>(args));
	struct args_free {
		char* p;
		~args_free() { kfree(p); }
	} args_guard{ args };
	if (module_name_taken(m->name))
		return static_cast<module*>(ERR_PTR(-EEXIST));

	m->state = MODULE_COMING;
	layout_sections(m, info);
	void* core;
	void* init;
	if (int err = move_sections(info, m, &core, &init))
		return static_cast<module*>(ERR_PTR(err));
	m = reinterpret_cast<module*>(info.sechdrs[info.modindex].sh_addr);
	reset_module_record(m, core, init, staging);

	// From here on a failure undoes what was done, newest first.
	int stage = 0;
	err = module_sysfs_init(m);
	if (err) {
		module_memory_free(init);
		module_memory_free(core);
		return static_cast<module*>(ERR_PTR(err));
	}
	stage = 1;
	take_versions(m, info);

	err = resolve_symbols(m, info);
	if (err)
		return load_undo(m, stage, err);
	err = take_export_tables(m, info);
	if (err)
		return load_undo(m, stage, err);
	err = relocate_sections(m, info);
	if (err < 0)
		return load_undo(m, stage, err);
	m->kp = section_objects<const param_desc>(info, "__param", &m->num_kp);
	err = check_relocated(m, info);
	if (!err)
		err = refuse_duplicate_exports(m);
	if (err)
		return load_undo(m, stage, err);
	take_exception_table(m, info);
	keep_symbols(m, info);
	err = module_arch_finalize(info.hdr, info.sechdrs, m);
	if (err < 0)
		return load_undo(m, stage, err);
	stage = 2;
	m->args = args;
	args_guard.p = nullptr;
	unsigned nobs;
	(void)section_objects<const char>(info, "__obsparm", &nobs);
	if (nobs)
		printk(KERN_WARNING "%s: Ignoring obsolete parameters\n", m->name);
	link_module(m);
	stage = 3;
	// The text is cut in place: charp parameters keep pointers into it.
	err = parse_args(m->name, m->args, m->kp, m->num_kp, nullptr);
	if (err)
		return load_undo(m, stage, err);
	err = module_sysfs_add(m, m->kp, m->num_kp);
	if (err)
		return load_undo(m, stage, err);
	module_sysfs_add_sections(m, info.hdr, info.sechdrs, info.secstrings);
	return m;
}

} // namespace

void struct_module(module*) {}

namespace {

// The CRC of the record's layout: every field's offset and size.
constexpr u32 module_layout_crc()
{
	const u32 fields[][2] = {
#define F(f) { offsetof(module, f), sizeof(module::f) }
		F(state), F(list), F(name), F(mkobj), F(holders_dir), F(param_attrs), F(version), F(srcversion),
		F(exports), F(extable), F(num_exentries), F(init), F(module_init), F(module_core), F(init_size),
		F(core_size), F(init_text_size), F(core_text_size), F(taints), F(bug), F(symtab), F(num_symtab),
		F(strtab), F(sect_attrs), F(notes_attrs), F(args), F(modules_which_use_me), F(waiter), F(exit),
		F(ref), F(kp), F(num_kp),
#undef F
	};
	u32 crc = ~0u;
	for (auto& f : fields)
		for (u32 w : f)
			for (int b = 0; b < 4; b++) {
				crc ^= (w >> (8 * b)) & 0xff;
				for (int k = 0; k < 8; k++)
					crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
			}
	return ~crc ^ sizeof(module);
}

} // namespace

__EXPORT_SYMBOL_CRC(&struct_module, module_layout_crc(), "")

asmlinkage long sys_init_module(user_ptr<void> umod, unsigned long len, user_ptr<const char> uargs)
{
	if (!capable(CAP_SYS_MODULE))
		return -EPERM;
	module* m;
	{
		mutex_guard g(&module_mutex, lock_wait::interruptible);
		if (g.error())
			return -EINTR;
		m = module_load_image(umod, len, uargs);
	}
	if (IS_ERR(m))
		return PTR_ERR(m);
	(void)blocking_notifier_call_chain(&module_notify_chain, MODULE_COMING, m);
	int ret = 0;
	if (m->init)
		ret = initcall_run_one(m->init);
	if (ret < 0) {
		m->state = MODULE_GOING;
		synchronize_rcu();
		module_put(m);
		(void)blocking_notifier_call_chain(&module_notify_chain, MODULE_GOING, m);
		{
			mutex_guard g(&module_mutex);
			module_free_all(m);
		}
		wake_up_all(&module_wait_queue);
		return ret;
	}
	if (ret > 0) {
		printk(KERN_WARNING "%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
		       KERN_WARNING "%s: loading module anyway...\n", "sys_init_module", m->name, ret, "sys_init_module");
		dump_stack();
	}
	m->state = MODULE_LIVE;
	wake_up_all(&module_wait_queue);
	(void)blocking_notifier_call_chain(&module_notify_chain, MODULE_LIVE, m);
	mutex_guard g(&module_mutex);
	module_put(m);
	void* init = m->module_init;
	m->module_init = nullptr;
	m->init_size = 0;
	m->init_text_size = 0;
	module_memory_free(init);
	return 0;
}

int register_module_notifier(notifier* nb)
{
	return blocking_notifier_chain_register(&module_notify_chain, nb);
}
EXPORT_SYMBOL(register_module_notifier);

int unregister_module_notifier(notifier* nb)
{
	return blocking_notifier_chain_unregister(&module_notify_chain, nb);
}
EXPORT_SYMBOL(unregister_module_notifier);
