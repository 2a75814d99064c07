// Exports of the core services that modules use (the log, formatting,
// strings, memory, sleeping and parameters); subsystems with modules of
// their own export beside their definitions.
#include <zuvex/capability.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/moduleparam.h>
#include <zuvex/mutex.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/vmalloc.h>

// Puts core functions into the kernel's export table, where module loading looks up a module's
// undefined symbols. A module that needs a name missing from the exports is refused with -ENOENT,
// unless its reference is weak, so removing a line here can stop modules from loading.
EXPORT_SYMBOL(printk);
EXPORT_SYMBOL(vprintk);
EXPORT_SYMBOL(sprintf);
EXPORT_SYMBOL(snprintf);
EXPORT_SYMBOL(scnprintf);
EXPORT_SYMBOL(vsprintf);
EXPORT_SYMBOL(vscnprintf);
EXPORT_SYMBOL(dump_stack);

EXPORT_SYMBOL(memcpy);
EXPORT_SYMBOL(memmove);
EXPORT_SYMBOL(memset);
EXPORT_SYMBOL(memcmp);
EXPORT_SYMBOL(strcmp);
EXPORT_SYMBOL(strncmp);
EXPORT_SYMBOL(strlen);
EXPORT_SYMBOL(strlcpy);
// The signature is written out, which fixes the export to the form that takes a const char* and
// returns a char*.
EXPORT_SYMBOL_TYPED(strchr, char* (*)(const char*, int));

EXPORT_SYMBOL(__kmalloc);
EXPORT_SYMBOL(kfree);
EXPORT_SYMBOL(kstrdup);
EXPORT_SYMBOL(vmalloc);
EXPORT_SYMBOL(vfree);

EXPORT_SYMBOL(msleep);
EXPORT_SYMBOL(__mutex_init);
EXPORT_SYMBOL(mutex_lock);
EXPORT_SYMBOL(mutex_unlock);
EXPORT_SYMBOL(mutex_lock_contended);
EXPORT_SYMBOL(mutex_unlock_contended);
EXPORT_SYMBOL(capable);
EXPORT_SYMBOL(__copy_from_user_ll);
EXPORT_SYMBOL(__copy_to_user_ll);

// Setters and getters go in pairs because a module's parameter record can point to both; the
// loader accepts kernel functions there as well as the module's own.
EXPORT_SYMBOL(param_set_int);
EXPORT_SYMBOL(param_get_int);
EXPORT_SYMBOL(param_set_uint);
EXPORT_SYMBOL(param_get_uint);
EXPORT_SYMBOL(param_set_long);
EXPORT_SYMBOL(param_get_long);
EXPORT_SYMBOL(param_set_ulong);
EXPORT_SYMBOL(param_get_ulong);
EXPORT_SYMBOL(param_set_bool);
EXPORT_SYMBOL(param_get_bool);
EXPORT_SYMBOL(param_set_bool_native);
EXPORT_SYMBOL(param_get_bool_native);
EXPORT_SYMBOL(param_set_charp);
EXPORT_SYMBOL(param_get_charp);
EXPORT_SYMBOL(param_set_copystring);
EXPORT_SYMBOL(param_get_string);
EXPORT_SYMBOL(param_array_set);
EXPORT_SYMBOL(param_array_get);
