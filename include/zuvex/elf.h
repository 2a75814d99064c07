// The ELF32 records the kernel reads (module sections).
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
