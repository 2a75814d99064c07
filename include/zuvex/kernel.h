// Formatted output and input, number conversion (lib/vsprintf.cpp), and the
// small helpers nearly every file wants.
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <stdarg.h>

int vsnprintf(char* buf, size_t size, const char* fmt, va_list args);
int snprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
int vscnprintf(char* buf, size_t size, const char* fmt, va_list args);
int scnprintf(char* buf, size_t size, const char* fmt, ...) __printf(3, 4);
int vsprintf(char* buf, const char* fmt, va_list args);
int sprintf(char* buf, const char* fmt, ...) __printf(2, 3);
int vsscanf(const char* buf, const char* fmt, va_list args);
int sscanf(const char* buf, const char* fmt, ...) __attribute__((format(scanf, 2, 3)));
// A new kmalloc'ed buffer of exactly the text's length + 1, or nullptr.
[[nodiscard]] char* kvasprintf(gfp_t gfp, const char* fmt, va_list args);
[[nodiscard]] char* kasprintf(gfp_t gfp, const char* fmt, ...) __printf(2, 3);
// What "%pt" prints for an object instead of its address (logs are no place
// for kernel addresses): a hash of the address under a key chosen at the
// first use, the same for the same object, so a trace can still be followed.
[[nodiscard]] u32 ptr_trace_id(const void* p);

unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base);
long simple_strtol(const char* cp, char** endp, unsigned int base);
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base);
long long simple_str_to_s64(const char* cp, char** endp, unsigned int base);
inline long long simple_strtoll(const char* cp, char** endp, unsigned int base)
{
	return simple_str_to_s64(cp, endp, base);
}
[[nodiscard]] int strict_strtoul(const char* cp, unsigned int base, unsigned long* res);
[[nodiscard]] int strict_strtol(const char* cp, unsigned int base, long* res);
[[nodiscard]] int strict_strtoull(const char* cp, unsigned int base, unsigned long long* res);
[[nodiscard]] int strict_strtoll(const char* cp, unsigned int base, long long* res);

// The value of a hexadecimal digit of either case, or -1.
constexpr int hex_to_bin(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}
static_assert(hex_to_bin('7') == 7 && hex_to_bin('b') == 11 && hex_to_bin('F') == 15 && hex_to_bin('g') == -1);

// Hex dumps: one row of up to rowsize (16 or 32) bytes per line, in groups
// of groupsize (1, 2, 4 or 8) bytes, optionally with an ASCII column.
constexpr int DUMP_PREFIX_NONE = 0;
constexpr int DUMP_PREFIX_ADDRESS = 1;
constexpr int DUMP_PREFIX_OFFSET = 2;
void hex_dump_to_buffer(const void* buf, size_t len, int rowsize, int groupsize,
	char* linebuf, size_t linebuflen, bool ascii);
void print_hex_dump(const char* level, const char* prefix_str, int prefix_type, int rowsize,
	int groupsize, const void* buf, size_t len, bool ascii);
void print_hex_dump_bytes(const char* prefix_str, int prefix_type, const void* buf, size_t len);

// Number, option and argument parsing (lib/cmdline.cpp, lib/parser.cpp).
unsigned long long memparse(const char* ptr, char** retptr);
int get_option(char** str, int* pint);
char* get_options(const char* str, int nints, int* ints);

[[noreturn]] void panic(const char* fmt, ...) __printf(1, 2);
// Prints the current task and the call trace from the caller on.
void dump_stack();
