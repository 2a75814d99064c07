// Start-up sections, initcall levels and boot-option records.
//
// Start-up code and data live in sections that are freed once the init
// thread has finished; initcalls and boot options are collected by the
// linker into tables that the start-up sequence walks.
#pragma once
#include <zuvex/compiler.h>

#define __init __section(".init.text") __attribute__((cold))
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")

using initcall_t = int (*)();

// Levels in run order; the linker script sorts .initcall<N>.init by N.
enum initcall_level : int {
	INITCALL_EARLY = 0, INITCALL_PURE = 1, INITCALL_CORE = 2, INITCALL_POSTCORE = 3,
	INITCALL_ARCH = 4, INITCALL_SUBSYS = 5, INITCALL_FS = 6, INITCALL_ROOTFS = 7,
	INITCALL_DEVICE = 8, INITCALL_LATE = 9,
};

#define ZUVEX_CAT2(a, b) a##b
#define ZUVEX_CAT(a, b) ZUVEX_CAT2(a, b)
#define ZUVEX_STR2(x) #x
#define ZUVEX_STR(x) ZUVEX_STR2(x)

#define __define_initcall(level, fn) \
	static initcall_t ZUVEX_CAT(__initcall_, fn) __used \
		__section(".initcall" ZUVEX_STR(level) ".init") = fn

#define early_initcall(fn) __define_initcall(0, fn)
#define pure_initcall(fn) __define_initcall(1, fn)
#define core_initcall(fn) __define_initcall(2, fn)
#define postcore_initcall(fn) __define_initcall(3, fn)
#define arch_initcall(fn) __define_initcall(4, fn)
#define subsys_initcall(fn) __define_initcall(5, fn)
#define fs_initcall(fn) __define_initcall(6, fn)
#define rootfs_initcall(fn) __define_initcall(7, fn)
#define device_initcall(fn) __define_initcall(8, fn)
#define late_initcall(fn) __define_initcall(9, fn)
#define console_initcall(fn) \
	static initcall_t ZUVEX_CAT(__con_initcall_, fn) __used __section(".con_initcall.init") = fn

extern "C" initcall_t __initcall_start[], __initcall_end[];
// The end of the early initcalls, which run before the others.
extern "C" initcall_t __early_initcall_end[];
extern "C" initcall_t __con_initcall_start[], __con_initcall_end[];

// A boot command-line option (12 bytes): the option string ("console=" for
// options taking a value, a whole word otherwise), its handler and whether
// it runs in the early pass.
struct boot_option {
	const char* str;
	int (*setup_func)(char*);
	int early;
};
static_assert(sizeof(boot_option) == 12);

extern "C" const boot_option __setup_start[], __setup_end[];

#define __setup_param(str, unique_id, fn, early) \
	static const char ZUVEX_CAT(__setup_str_, unique_id)[] __initconst \
		__aligned(1) = str; \
	static const boot_option ZUVEX_CAT(__setup_, unique_id) __used \
		__section(".init.setup") __aligned(4) = { ZUVEX_CAT(__setup_str_, unique_id), fn, early }

// __setup: a non-early option whose handler returns nonzero when it consumed
// the word.  early_param: an early option whose handler returns 0 on success.
#define __setup(str, fn) __setup_param(str, fn, fn, 0)
#define early_param(str, fn) __setup_param(str, fn, fn, 1)
