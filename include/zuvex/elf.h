// The ELF32 records and values the kernel reads and writes: executables
// and their interpreters, core dumps, /proc/kcore, the vDSO image and
// module sections.
#pragma once
#include <zuvex/types.h>

struct elf32_ehdr {
	u8 e_ident[16];
	u16 e_type, e_machine;
	u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
	u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(elf32_ehdr) == 52);

struct elf32_shdr {
	u32 sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info,
		sh_addralign, sh_entsize;
};
static_assert(sizeof(elf32_shdr) == 40);

struct elf32_phdr {
	u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

struct elf32_dyn {
	s32 d_tag;
	u32 d_val;
};
static_assert(sizeof(elf32_dyn) == 8);

struct elf32_sym {
	u32 st_name, st_value, st_size;
	u8 st_info, st_other;
	u16 st_shndx;
};
static_assert(sizeof(elf32_sym) == 16);

// A note's header; its name and its description follow, each padded to
// four bytes.
struct elf32_note {
	u32 n_namesz, n_descsz, n_type;
};
static_assert(sizeof(elf32_note) == 12);

// Note types of core files (the "CORE" notes).
constexpr u32 NT_PRSTATUS = 1, NT_FPREGSET = 2, NT_PRPSINFO = 3, NT_TASKSTRUCT = 4, NT_AUXV = 6;

// File types, machines, segment types and segment permissions.
constexpr u16 ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4;
constexpr u16 EM_386 = 3, EM_486 = 6;
constexpr u32 PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_NOTE = 4, PT_GNU_STACK = 0x6474e551;
constexpr u32 PF_X = 1, PF_W = 2, PF_R = 4;
constexpr u32 EV_CURRENT = 1;

// The identification of the images this kernel writes and accepts: the
// magic, 32-bit, little-endian, version 1.  The magic read as one
// little-endian word is ELF_MAGIC_WORD.
constexpr u8 ELF_IDENT_I386[16] = { 0x7f, 'E', 'L', 'F', 1, 1, 1, 0 };
constexpr unsigned ELF_MAGIC_LEN = 4;
constexpr u32 ELF_MAGIC_WORD = 0x464c457f;
static_assert(ELF_MAGIC_WORD == (ELF_IDENT_I386[0] | ELF_IDENT_I386[1] << 8 | ELF_IDENT_I386[2] << 16 |
	static_cast<u32>(ELF_IDENT_I386[3]) << 24));
inline bool elf_magic_ok(const elf32_ehdr* h) { return !__builtin_memcmp(h->e_ident, ELF_IDENT_I386, ELF_MAGIC_LEN); }
