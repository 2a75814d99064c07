// Boot and module parameters (kernel/params.cpp): typed variables that the
// command line, module arguments and /sys/module set by name.
//
// Built-in parameters are collected by the linker in the "__param" section
// (__start___param .. __stop___param); start_kernel hands that table to
// parse_args.  A file whose parameters belong to a module name defines
// MODULE_PARAM_PREFIX (for example "printk.") before including any header;
// the default is no prefix, as for the kernel core's own parameters.
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/init.h>
#include <type_traits>

#ifndef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX ""
#endif

struct param_desc;

// Setters receive the value text (NULL when the word had no '='); the text
// is writable and may be kept (charp) or cut (arrays).  Getters write into a
// page-sized buffer and return the number of characters written.
using param_set_fn = int (*)(char* val, const param_desc* kp);
using param_get_fn = int (*)(char* buffer, const param_desc* kp);

struct param_desc {
	const char* name;   // "printk.time", "pause_on_oops"
	u32 perm;           // mode of its /sys/module file; 0: no file
	param_set_fn set;
	param_get_fn get;
	void* arg;          // the variable, a param_string_desc or a param_array_desc
};
static_assert(sizeof(param_desc) == 20, "parameter tables are laid out by the linker");

// A string copied into a fixed buffer.
struct param_string_desc {
	u32 maxlen;         // buffer size including the terminator
	char* string;
};

// A comma-separated list of elements of one type.
struct param_array_desc {
	u32 max;            // element capacity
	unsigned* num;      // elements set, or NULL
	param_set_fn elem_set;
	param_get_fn elem_get;
	u32 elem_size;
	void* elem;         // first element
};

extern "C" const param_desc __start___param[], __stop___param[];

// Splits args into words ("name" or "name=value", double quotes group
// blanks) and sets each through the table entry of that name ('-' in the
// word matches '_'); words no entry claims go to unknown, or fail with
// -ENOENT.  Returns 0 or the first error; later words are then not applied.
// The text is cut in place and setters get pointers into it.
[[nodiscard]] int parse_args(const char* name, char* args, const param_desc* params, unsigned num,
	int (*unknown)(char* param, char* val));

// Typed setters and getters: the variable is at kp->arg.  Numbers are in
// base 0 and must be the whole text (one trailing newline allowed) and fit
// the type, else -EINVAL with the variable unchanged.
int param_set_byte(char* val, const param_desc* kp);
int param_get_byte(char* buffer, const param_desc* kp);
int param_set_short(char* val, const param_desc* kp);
int param_get_short(char* buffer, const param_desc* kp);
int param_set_ushort(char* val, const param_desc* kp);
int param_get_ushort(char* buffer, const param_desc* kp);
int param_set_int(char* val, const param_desc* kp);
int param_get_int(char* buffer, const param_desc* kp);
int param_set_uint(char* val, const param_desc* kp);
int param_get_uint(char* buffer, const param_desc* kp);
int param_set_long(char* val, const param_desc* kp);
int param_get_long(char* buffer, const param_desc* kp);
int param_set_ulong(char* val, const param_desc* kp);
int param_get_ulong(char* buffer, const param_desc* kp);
// bool/invbool: no value means yes; else the first character y/Y/1 or
// n/N/0.  These store a 32-bit 0 or 1; the _native forms store a C++ bool.
int param_set_bool(char* val, const param_desc* kp);
int param_get_bool(char* buffer, const param_desc* kp);
int param_set_invbool(char* val, const param_desc* kp);
int param_get_invbool(char* buffer, const param_desc* kp);
int param_set_bool_native(char* val, const param_desc* kp);
int param_get_bool_native(char* buffer, const param_desc* kp);
int param_set_invbool_native(char* val, const param_desc* kp);
int param_get_invbool_native(char* buffer, const param_desc* kp);
// charp keeps a pointer to the value text itself (at most 1024 characters).
int param_set_charp(char* val, const param_desc* kp);
int param_get_charp(char* buffer, const param_desc* kp);
// string copies into a param_string_desc buffer.
int param_set_copystring(char* val, const param_desc* kp);
int param_get_string(char* buffer, const param_desc* kp);
// array: kp->arg is a param_array_desc.
int param_array_set(char* val, const param_desc* kp);
int param_array_get(char* buffer, const param_desc* kp);

// Parameter types by the names the registration macros take; param_ops
// picks the setter and getter for a type and the C++ type of the variable,
// and refuses to compile for a variable of the wrong type.
struct param_type_byte;
struct param_type_short;
struct param_type_ushort;
struct param_type_int;
struct param_type_uint;
struct param_type_long;
struct param_type_ulong;
struct param_type_bool;
struct param_type_invbool;
struct param_type_charp;

template <typename Type, typename Var> struct param_ops {
	static_assert(!std::is_same_v<Var, Var>, "variable type does not fit the parameter type");
};

template <param_set_fn Set, param_get_fn Get> struct param_ops_of {
	static constexpr param_set_fn set = Set;
	static constexpr param_get_fn get = Get;
};

template <> struct param_ops<param_type_byte, u8> : param_ops_of<param_set_byte, param_get_byte> {};
template <> struct param_ops<param_type_short, short> : param_ops_of<param_set_short, param_get_short> {};
template <> struct param_ops<param_type_ushort, unsigned short> : param_ops_of<param_set_ushort, param_get_ushort> {};
template <> struct param_ops<param_type_int, int> : param_ops_of<param_set_int, param_get_int> {};
template <> struct param_ops<param_type_uint, unsigned> : param_ops_of<param_set_uint, param_get_uint> {};
template <> struct param_ops<param_type_long, long> : param_ops_of<param_set_long, param_get_long> {};
template <> struct param_ops<param_type_ulong, unsigned long> : param_ops_of<param_set_ulong, param_get_ulong> {};
template <> struct param_ops<param_type_bool, int> : param_ops_of<param_set_bool, param_get_bool> {};
template <> struct param_ops<param_type_bool, unsigned> : param_ops_of<param_set_bool, param_get_bool> {};
template <> struct param_ops<param_type_bool, bool> : param_ops_of<param_set_bool_native, param_get_bool_native> {};
template <> struct param_ops<param_type_invbool, int> : param_ops_of<param_set_invbool, param_get_invbool> {};
template <> struct param_ops<param_type_invbool, unsigned> : param_ops_of<param_set_invbool, param_get_invbool> {};
template <> struct param_ops<param_type_invbool, bool> : param_ops_of<param_set_invbool_native, param_get_invbool_native> {};
template <> struct param_ops<param_type_charp, char*> : param_ops_of<param_set_charp, param_get_charp> {};
template <> struct param_ops<param_type_charp, const char*> : param_ops_of<param_set_charp, param_get_charp> {};

// A parameter record for variable *var of the given parameter type.
template <typename Type, typename Var>
constexpr param_desc param_desc_for(const char* name, Var* var, u32 perm)
{
	using ops = param_ops<Type, Var>;
	return param_desc{ name, perm, ops::set, ops::get, var };
}

// The element setter and getter of an array of Elem.
template <typename Type, typename Elem>
constexpr param_array_desc param_array_desc_for(Elem* first, u32 max, unsigned* num)
{
	using ops = param_ops<Type, Elem>;
	return param_array_desc{ max, num, ops::set, ops::get, sizeof(Elem), first };
}

// Files under /sys/module must not be writable by everybody.
template <u32 Perm> constexpr u32 param_perm_check()
{
	static_assert((Perm & ~0777u) == 0, "parameter mode is a permission mask");
	static_assert((Perm & 0002u) == 0, "parameter writable by everybody");
	return Perm;
}

// Places one record in the built-in table.
#define __module_param_desc(prefix, name, desc_expr) \
	static const char ZUVEX_CAT(__param_str_, name)[] = prefix #name; \
	static constinit const param_desc ZUVEX_CAT(__param_, name) __used \
		__section("__param") __aligned(4) = desc_expr

// A parameter with its own setter and getter.
#define module_param_call(name, set, get, arg, perm) \
	__module_param_desc(MODULE_PARAM_PREFIX, name, (param_desc{ ZUVEX_CAT(__param_str_, name), \
		param_perm_check<perm>(), set, get, arg }))

// Parameter "<prefix>name" of the given type (byte, short, ushort, int,
// uint, long, ulong, bool, invbool, charp) stored in value.
#define module_param_named(name, value, type, perm) \
	__module_param_desc(MODULE_PARAM_PREFIX, name, param_desc_for<param_type_##type>( \
		ZUVEX_CAT(__param_str_, name), &(value), param_perm_check<perm>()))

#define module_param(name, type, perm) module_param_named(name, name, type, perm)

// A kernel-core parameter: no module prefix whatever MODULE_PARAM_PREFIX says.
#define core_param(name, value, type, perm) \
	__module_param_desc("", name, param_desc_for<param_type_##type>( \
		ZUVEX_CAT(__param_str_, name), &(value), param_perm_check<perm>()))

// A string copied into the char array string (len bytes of it, terminator
// included).
#define module_param_string(name, string, len, perm) \
	static_assert(std::is_array_v<decltype(string)> && sizeof(string) >= (len) && (len) > 0, \
		"string parameter buffer smaller than its length"); \
	static constinit param_string_desc ZUVEX_CAT(__param_string_, name) = { (len), (string) }; \
	__module_param_desc(MODULE_PARAM_PREFIX, name, (param_desc{ ZUVEX_CAT(__param_str_, name), \
		param_perm_check<perm>(), param_set_copystring, param_get_string, \
		&ZUVEX_CAT(__param_string_, name) }))

// A comma-separated list into the array array (of the given element type);
// nump (an unsigned*, or nullptr) receives the number of elements set.
#define module_param_array_named(name, array, type, nump, perm) \
	static_assert(std::is_array_v<decltype(array)>, "array parameter needs an array"); \
	static constinit param_array_desc ZUVEX_CAT(__param_arr_, name) = \
		param_array_desc_for<param_type_##type>(&(array)[0], array_size(array), (nump)); \
	__module_param_desc(MODULE_PARAM_PREFIX, name, (param_desc{ ZUVEX_CAT(__param_str_, name), \
		param_perm_check<perm>(), param_array_set, param_array_get, &ZUVEX_CAT(__param_arr_, name) }))

#define module_param_array(name, type, nump, perm) module_param_array_named(name, name, type, nump, perm)
