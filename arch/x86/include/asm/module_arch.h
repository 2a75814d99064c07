// What the module loader asks of the architecture: executable memory
// for a module's areas, its relocations, and the finishing steps
// (arch/x86/kernel/module.cpp).
#pragma once
#include <zuvex/module.h>

[[nodiscard]] void* module_memory_alloc(unsigned long size);
void module_memory_free(void* area);
[[nodiscard]] int module_apply_relocations(elf32_shdr* sechdrs, const char* strtab, unsigned symindex,
	unsigned relsec, module* m);
[[nodiscard]] int module_apply_relocations_add(elf32_shdr* sechdrs, const char* strtab, unsigned symindex,
	unsigned relsec, module* m);
[[nodiscard]] int module_arch_finalize(const elf32_ehdr* hdr, const elf32_shdr* sechdrs, module* m);
void module_arch_cleanup(module* m);
