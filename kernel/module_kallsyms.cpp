// The module half of the symbol lookups: each module keeps its ELF symbol
// table with one class letter per symbol.  The walks take no lock (the
// list changes with interrupts off), so they work from trap handlers.
#include "module_internal.h"
#include <zuvex/errno.h>
#include <zuvex/preempt.h>
#include <zuvex/string.h>

namespace {

constexpr size_t KSYM_NAME_LEN = 128;

module* module_of(list_head* l) { return container_of(l, &module::list); }

#define for_each_module(m) \
	for (module* m = module_of(module_list.next); &m->list != &module_list; m = module_of(m->list.next))

bool is_arm_mapping_symbol(const char* s)
{
	return s[0] == '$' && (s[1] == 'a' || s[1] == 't' || s[1] == 'd') && (s[2] == 0 || s[2] == '.');
}

bool within(unsigned long a, const void* base, unsigned size)
{
	auto b = reinterpret_cast<unsigned long>(base);
	return base && a >= b && a < b + size;
}

// The symbol of m covering addr: its name, size and offset.
const char* module_nearest_symbol(const module* m, unsigned long addr, unsigned long* size, unsigned long* offset)
{
	unsigned long end;
	if (within(addr, m->module_init, m->init_size))
		end = reinterpret_cast<unsigned long>(m->module_init) + m->init_text_size;
	else
		end = reinterpret_cast<unsigned long>(m->module_core) + m->core_text_size;
	unsigned best = 0;
	for (unsigned i = 1; i < m->num_symtab; i++) {
		const elf32_sym& s = m->symtab[i];
		const char* name = m->strtab + s.st_name;
		if (s.st_shndx == 0 || !name[0] || is_arm_mapping_symbol(name))
			continue;
		if (s.st_value <= addr && (!best || s.st_value > m->symtab[best].st_value))
			best = i;
		if (s.st_value > addr && s.st_value < end)
			end = s.st_value;
	}
	if (!best)
		return nullptr;
	if (size)
		*size = end - m->symtab[best].st_value;
	if (offset)
		*offset = addr - m->symtab[best].st_value;
	return m->strtab + m->symtab[best].st_name;
}

module* module_containing(unsigned long addr)
{
	if (addr < module_addr_min || addr > module_addr_max)
		return nullptr;
	for_each_module(m)
		if (within(addr, m->module_init, m->init_size) || within(addr, m->module_core, m->core_size))
			return m;
	return nullptr;
}

} // namespace

const char* module_address_lookup_sym(unsigned long addr, unsigned long* size, unsigned long* offset,
	const char** modname, char* namebuf)
{
	preempt_guard g;
	module* m = module_containing(addr);
	if (!m)
		return nullptr;
	const char* name = module_nearest_symbol(m, addr, size, offset);
	if (!name)
		return nullptr;
	if (modname)
		*modname = m->name;
	strlcpy(namebuf, name, KSYM_NAME_LEN);
	return namebuf;
}

unsigned long module_address_of_name(const char* name)
{
	preempt_guard g;
	const char* colon = strchr(name, ':');
	for_each_module(m) {
		const char* sym = name;
		if (colon) {
			size_t n = static_cast<size_t>(colon - name);
			if (strlen(m->name) != n || strncmp(m->name, name, n))
				continue;
			sym = colon + 1;
		}
		for (unsigned i = 1; i < m->num_symtab; i++)
			if (m->symtab[i].st_info != 'U' && !strcmp(m->strtab + m->symtab[i].st_name, sym))
				return m->symtab[i].st_value;
	}
	return 0;
}

int module_kallsym_by_index(unsigned i, unsigned long* value, char* type, char* name, char* modname, bool* exported)
{
	preempt_guard g;
	for_each_module(m) {
		if (i >= m->num_symtab) {
			i -= m->num_symtab;
			continue;
		}
		const elf32_sym& s = m->symtab[i];
		*value = s.st_value;
		*type = static_cast<char>(s.st_info);
		strlcpy(name, m->strtab + s.st_name, KSYM_NAME_LEN);
		strlcpy(modname, m->name, MODULE_NAME_LEN);
		*exported = false;
		const module_export_table& t = m->exports[EXPORT_PLAIN];
		for (unsigned k = 0; k < t.num; k++)
			if (t.syms[k].value == s.st_value && !strcmp(t.syms[k].name, name))
				*exported = true;
		return 0;
	}
	return -ERANGE;
}
