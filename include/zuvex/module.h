// Loadable modules: the module record every image carries, the export
// tables with their CRCs, reference counts and the loader's services.
//
// A module is a relocatable i386 ELF object.  Its record (section
// ".gnu.linkonce.this_module") is generated at build time by tools/modpost
// together with the "__versions" table (the CRC of every symbol it takes
// from the kernel or another module) and its ".modinfo" texts.
#pragma once
#include <zuvex/bug.h>
#include <zuvex/compiler.h>
#include <zuvex/elf.h>
#include <zuvex/extable.h>
#include <zuvex/init.h>
#include <zuvex/kobject.h>
#include <zuvex/list.h>
#include <zuvex/notifier.h>
#include <zuvex/owned_ref.h>
#include <zuvex/thread_safety.h>
#include <zuvex/types.h>

struct task_struct;
struct param_desc;
struct module_param_attrs;
struct module_sect_attrs;
struct module_notes_attrs;

constexpr size_t MODULE_NAME_LEN = 60;

enum module_state : u32 { MODULE_LIVE = 0, MODULE_COMING = 1, MODULE_GOING = 2 };

// One exported symbol: its address and its name (8 bytes, the image format).
struct ksymtab_entry {
	unsigned long value;
	const char* name;
};
static_assert(sizeof(ksymtab_entry) == 8);

// The five export tables of an owner, searched in this order.
enum module_export_kind : unsigned {
	EXPORT_PLAIN, EXPORT_GPL, EXPORT_GPL_FUTURE, EXPORT_UNUSED, EXPORT_UNUSED_GPL, EXPORT_KINDS
};

struct module_export_table {
	const ksymtab_entry* syms;
	unsigned num;
	const u32* crcs;   // null when the table carries no CRCs
};

// One "__versions" record: the CRC a module was built against.
struct modversion_info {
	u32 crc;
	char name[MODULE_NAME_LEN];
};
static_assert(sizeof(modversion_info) == 64);

struct module;

// /sys/module/<name>.
struct module_kobject {
	kobject kobj;
	module* mod;
	kobject* drivers_dir;
};

// A module that resolved a symbol of the module whose list holds this.
struct module_use {
	list_head list;
	module* user;
};

struct module {
	u32 state;
	list_head list;
	char name[MODULE_NAME_LEN];
	module_kobject mkobj;
	kobject* holders_dir;
	module_param_attrs* param_attrs;
	char* version;
	char* srcversion;
	module_export_table exports[EXPORT_KINDS];
	const exception_table_entry* extable;
	unsigned num_exentries;
	int (*init)();
	void* module_init;
	void* module_core;
	unsigned init_size, core_size;
	unsigned init_text_size, core_text_size;
	u32 taints;
	module_bug_info bug;
	elf32_sym* symtab;
	unsigned num_symtab;
	char* strtab;
	module_sect_attrs* sect_attrs;
	module_notes_attrs* notes_attrs;
	char* args;
	list_head modules_which_use_me;
	task_struct* waiter;
	void (*exit)();
	unsigned ref __guarded_by(preempt_off);
	const param_desc* kp;
	unsigned num_kp;
};

// Exported only for its CRC, which versions the record's layout: modules
// built against another layout fail its version check.
void struct_module(module* m);

// The version magic every module must carry: the release, then the build's
// features (with a trailing blank).
#define MODULE_VERMAGIC_FEATURES " preempt mod_unload modversions 586 "

// ---- Export tables ----

namespace module_export_detail {

constexpr u32 crc32_text(u32 crc, const char* s)
{
	for (; *s; s++) {
		crc ^= static_cast<u8>(*s);
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
	}
	return crc;
}

// The compiler's text of a type: the prototype of a function pointer (its
// return and parameter types), the pointee of a data pointer.
template <typename T> constexpr const char* type_text() { return __PRETTY_FUNCTION__; }

// The CRC of an export: its name and its complete type, so that a change of
// the return type or a parameter changes it.
template <typename T> constexpr u32 symbol_crc(const char* name)
{
	return ~crc32_text(crc32_text(~0u, name), type_text<T>());
}

} // namespace module_export_detail

// Places {address, linkage name} and the CRC in one table pair, and the
// name with its CRC in the unallocated ".export_versions" list that
// tools/modpost reads to write the "__versions" of modules using it.  The
// function that carries the assembly is discarded at link time.
#define __EXPORT_SYMBOL_CRC(addr, crc_value, suffix) \
	[[gnu::used, gnu::section(".discard.exports")]] static void ZUVEX_CAT(__export_, __COUNTER__)() \
	{ \
		constexpr u32 crc = (crc_value); \
		asm volatile(".pushsection __ksymtab_strings,\"a\"\n" \
			     "99: .asciz \"%c0\"\n" \
			     ".popsection\n" \
			     ".pushsection __ksymtab" suffix ",\"a\"\n.balign 4\n.long %c0, 99b\n.popsection\n" \
			     ".pushsection __kcrctab" suffix ",\"a\"\n.balign 4\n.long %c1\n.popsection\n" \
			     ".pushsection .export_versions,\"\",@progbits\n.asciz \"%c0\"\n.long %c1\n.popsection\n" \
			     :: "i"(addr), "i"(crc)); \
	}

#define __EXPORT_SYMBOL_TABLE(sym, type, suffix) \
	__EXPORT_SYMBOL_CRC(&(sym), module_export_detail::symbol_crc<type>(#sym), suffix)
#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL_TABLE(sym, decltype(&(sym)), "")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL_TABLE(sym, decltype(&(sym)), "_gpl")
#define EXPORT_SYMBOL_GPL_FUTURE(sym) __EXPORT_SYMBOL_TABLE(sym, decltype(&(sym)), "_gpl_future")
#define EXPORT_UNUSED_SYMBOL(sym) __EXPORT_SYMBOL_TABLE(sym, decltype(&(sym)), "_unused")
// An overloaded function: the overload of the given pointer type.
#define EXPORT_SYMBOL_TYPED(sym, type) \
	__EXPORT_SYMBOL_CRC(static_cast<type>(&(sym)), module_export_detail::symbol_crc<type>(#sym), "")

// ---- Module source side ----

#ifdef MODULE
extern module __this_module;
#define THIS_MODULE (&__this_module)
// The loader calls init_module and cleanup_module (tools/modpost puts them
// into the record when the module defines them).
#define module_init(fn) extern "C" int init_module() { return fn(); }
#define module_exit(fn) extern "C" void cleanup_module() { fn(); }
#define __MODULE_INFO(tag, value) \
	static const char ZUVEX_CAT(__modinfo_, __COUNTER__)[] __used __section(".modinfo") __aligned(1) = \
		#tag "=" value
#else
#define THIS_MODULE (static_cast<module*>(nullptr))
#define __MODULE_INFO(tag, value)
#endif
#define MODULE_LICENSE(text) __MODULE_INFO(license, text)
#define MODULE_VERSION(text) __MODULE_INFO(version, text)
#define MODULE_DESCRIPTION(text) __MODULE_INFO(description, text)
#define MODULE_AUTHOR(text) __MODULE_INFO(author, text)

// ---- Loader services ----

// References: module_try_get is false for a module being removed; null
// stands for the kernel itself.
[[nodiscard]] bool module_try_get(module* m);
void module_put(module* m);
unsigned module_refcount(module* m);
// A reference module_try_get took, put by the handle (null: the kernel's
// own code, nothing to put).
using module_ref = owned_ref<module, module_put>;
void __module_put_and_exit(module* m, long code) __attribute__((noreturn));

// The address of an exported symbol with a reference on its owner, or 0.
[[nodiscard]] unsigned long __symbol_get(const char* name);
void __symbol_put(const char* name);
void symbol_put_addr(void* addr);

// Searches the kernel's tables, then every module's (newest first): the
// value, or -ENOENT as an unsigned long (see IS_ERR_VALUE).
[[nodiscard]] unsigned long module_symbol_find(const char* name, module** owner, const u32** crc);

int register_module_notifier(notifier* nb);
int unregister_module_notifier(notifier* nb);

// Address questions, lock-free (trap handlers, reports).
[[nodiscard]] module* module_text_owner(unsigned long addr);
[[nodiscard]] module* module_text_address_safe(unsigned long addr);
[[nodiscard]] bool module_core_contains(unsigned long addr);
[[nodiscard]] bool module_text_address_known(unsigned long addr);
[[nodiscard]] const exception_table_entry* module_exception_table_lookup(unsigned long addr);

// "Modules linked in: ..." of oops and warning reports.
void module_list_print();
const char* module_taint_string(const module* m, char buf[8]);

// The module half of the symbol lookups.
const char* module_address_lookup_sym(unsigned long addr, unsigned long* size, unsigned long* offset,
	const char** modname, char* namebuf);
[[nodiscard]] unsigned long module_address_of_name(const char* name);
// Symbol i over all modules' kept tables in list order: 0, or -ERANGE past
// the last.
[[nodiscard]] int module_kallsym_by_index(unsigned i, unsigned long* value, char* type, char* name,
	char* modname, bool* exported);

// /sys/module/<name>/parameters of a loaded module (kernel/module_sysfs.cpp).
[[nodiscard]] int module_param_sysfs_setup(module* m, const param_desc* kp, unsigned num);
void module_param_sysfs_remove(module* m);
// The "module" set of /sys/module, null before it exists.
kset* module_sysfs_kset();
// The /sys/module directory of a loaded module, or of the built-in name when
// there is no module (only built-in names with a directory, those with
// parameters, have one), and the slot that holds its "drivers" directory.
// No reference is taken: the directory lives as long as the module or, for
// built-in names, the system.  False when there is no such directory.
[[nodiscard]] bool module_sysfs_dir_find(module* owner, const char* builtin_name, kobject** dir,
	kobject*** drivers_dir);

// Version magic and the release of this kernel, for the loader and tests.
extern const char module_vermagic[];

// The module list's lock, for walkers that may sleep.
struct mutex;
extern mutex module_mutex;
extern list_head module_list;
