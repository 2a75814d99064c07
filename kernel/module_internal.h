// The module loader's shared state and its architecture operations.
#pragma once
#include <zuvex/module.h>
#include <zuvex/wait.h>
#include <asm/module_arch.h>

struct mutex;

extern blocking_notifier_head module_notify_chain;
extern waitqueue_head module_wait_queue;
// Lowest and highest address of any module area: a quick filter.
extern unsigned long module_addr_min, module_addr_max;
extern char last_removed_module_name[MODULE_NAME_LEN + 1];

// Everything of a module, with module_mutex held.
void module_free_all(module* m) __must_hold(module_mutex);
// The taking of a use on owner by user (waits while owner initialises).
[[nodiscard]] int module_use_owner(module* user, module* owner) __must_hold(module_mutex);
// The kernel's and the live modules' exports: the owner of name, or
// false.  Set *owner to null for the kernel.
[[nodiscard]] const ksymtab_entry* module_find_export(const char* name, module** owner, const u32** crc,
	bool gpl_ok = true);

// Drops the uses a module took on others (and their holder links).
void module_free_uses(module* m) __must_hold(module_mutex);

// The module's sysfs object and attribute files (kernel/module_sysfs.cpp).
[[nodiscard]] int module_sysfs_init(module* m);
[[nodiscard]] int module_sysfs_add(module* m, const param_desc* kp, unsigned num);
void module_sysfs_add_sections(module* m, const elf32_ehdr* hdr, const elf32_shdr* sechdrs,
	const char* secstrings);
void module_sysfs_remove(module* m);
void module_sysfs_kobject_drop(module* m);
[[nodiscard]] int module_holder_link(module* owner, module* user);
void module_holder_unlink(module* owner, module* user);

// /proc/modules (kernel/module_unload.cpp).
int modules_proc_init();
