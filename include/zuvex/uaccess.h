// Access to user memory.  Every access checks the range against the
// current address limit and runs under exception-table fix-ups: a fault
// gives -EFAULT or the count of bytes not done, never an oops.
#pragma once
#include <asm/thread_info.h>
#include <zuvex/errno.h>
#include <zuvex/extable.h>
#include <zuvex/preempt.h>
#include <zuvex/string.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

// The copies that take a plain address as user memory.  They stay for the
// paths not yet carried on user_ptr; the check build (build.raw_user_access,
// tools/check-raw-user-access) compiles with them deprecated, so that the
// compiler lists every caller left, and holds that list to
// tools/raw-user-access.allow.
#ifdef ZUVEX_RAW_USER_ACCESS_CHECK
#define __raw_user_access [[deprecated("a plain address as user memory: take a user_ptr")]]
#else
#define __raw_user_access
#endif

// The nesting of sections in which a user-page fault fails at once instead
// of sleeping (atomic kmaps, copies under a spin lock).
extern int pagefault_disabled_count;

// Such a section for a scope: a fault on a user page is left to the
// exception table's fix-up (a short copy), never serviced.  The count is
// global, so the holder is not preempted until it leaves.
class pagefault_off_scope {
public:
	pagefault_off_scope()
	{
		preempt_disable();
		pagefault_disabled_count++;
	}
	~pagefault_off_scope()
	{
		pagefault_disabled_count--;
		preempt_enable();
	}
	pagefault_off_scope(const pagefault_off_scope&) = delete;
	pagefault_off_scope& operator=(const pagefault_off_scope&) = delete;
};

// (addr, size) is acceptable when it neither wraps nor ends above the limit.
inline bool access_ok(const void* addr, unsigned long size)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	unsigned long end = a + size;
	return end >= a && end <= get_fs();
}

[[nodiscard]] int __get_user_1(const void* addr, u8* val);
[[nodiscard]] int __get_user_2(const void* addr, u16* val);
[[nodiscard]] int __get_user_4(const void* addr, u32* val);
[[nodiscard]] int __put_user_1(u8 val, void* addr);
[[nodiscard]] int __put_user_2(u16 val, void* addr);
[[nodiscard]] int __put_user_4(u32 val, void* addr);
[[nodiscard]] int __put_user_8(u64 val, void* addr);

// The inline forms the typed calls below use: a range check and one
// load or store with its own exception-table entry, no call.
namespace uaccess_detail {

// The last byte of an N-byte access must lie below the limit.
[[gnu::always_inline]] inline bool single_ok(const void* addr, unsigned long n)
{
	unsigned long a = reinterpret_cast<unsigned long>(addr);
	return a + (n - 1) >= a && a + (n - 1) < get_fs();
}

// The load itself, for an address whose range was checked.
template <typename U>
[[gnu::always_inline]] inline int load_in_range(const void* addr, U* val)
{
	static_assert(sizeof(U) == 1 || sizeof(U) == 2 || sizeof(U) == 4);
	int err = 0;
	unsigned long v;
	if constexpr (sizeof(U) == 1)
		asm volatile("1:	movzbl (%2), %k1\n2:\n"
			     ".section .fixup, \"ax\"\n3:	movl %3, %0\n	xorl %k1, %k1\n	jmp 2b\n.previous\n"
			     ZUVEX_ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "=&q"(v) : "r"(addr), "i"(-EFAULT));
	else if constexpr (sizeof(U) == 2)
		asm volatile("1:	movzwl (%2), %k1\n2:\n"
			     ".section .fixup, \"ax\"\n3:	movl %3, %0\n	xorl %k1, %k1\n	jmp 2b\n.previous\n"
			     ZUVEX_ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "=&q"(v) : "r"(addr), "i"(-EFAULT));
	else
		asm volatile("1:	movl (%2), %k1\n2:\n"
			     ".section .fixup, \"ax\"\n3:	movl %3, %0\n	xorl %k1, %k1\n	jmp 2b\n.previous\n"
			     ZUVEX_ASM_EXTABLE(1b, 3b)
			     : "+r"(err), "=&q"(v) : "r"(addr), "i"(-EFAULT));
	*val = static_cast<U>(v);
	return err;
}

// Reads one byte of a checked address for its fault alone (a fault-in):
// a fault goes straight to the caller's error path.
[[gnu::always_inline]] inline int touch_in_range(const void* addr)
{
	asm goto("1:	cmpb $0, (%0)\n" ZUVEX_ASM_EXTABLE(1b, %l[fault]) : : "r"(addr) : "cc" : fault);
	return 0;
fault:
	return -EFAULT;
}

template <typename U>
[[gnu::always_inline]] inline int load(const void* addr, U* val)
{
	if (!single_ok(addr, sizeof(U))) {
		*val = 0;
		return -EFAULT;
	}
	return load_in_range(addr, val);
}

// The store itself, for an address whose range was checked.
template <typename U>
[[gnu::always_inline]] inline int store_in_range(U val, void* addr)
{
	static_assert(sizeof(U) == 1 || sizeof(U) == 2 || sizeof(U) == 4);
	int err = 0;
	if constexpr (sizeof(U) == 1)
		asm volatile("1:	movb %b1, (%2)\n2:\n"
			     ".section .fixup, \"ax\"\n3:	movl %3, %0\n	jmp 2b\n.previous\n"
			     ZUVEX_ASM_EXTABLE(1b, 3b)
			     : "+r"(err) : "q"(val), "r"(addr), "i"(-EFAULT) : "memory");
	else if constexpr (sizeof(U) == 2)
		asm volatile("1:	movw %w1, (%2)\n2:\n"
			     ".section .fixup, \"ax\"\n3:	movl %3, %0\n	jmp 2b\n.previous\n"
			     ZUVEX_ASM_EXTABLE(1b, 3b)
			     : "+r"(err) : "q"(val), "r"(addr), "i"(-EFAULT) : "memory");
	else
		asm volatile("1:	movl %k1, (%2)\n2:\n"
			     ".section .fixup, \"ax\"\n3:	movl %3, %0\n	jmp 2b\n.previous\n"
			     ZUVEX_ASM_EXTABLE(1b, 3b)
			     : "+r"(err) : "q"(val), "r"(addr), "i"(-EFAULT) : "memory");
	return err;
}

template <typename U>
[[gnu::always_inline]] inline int store(U val, void* addr)
{
	if (!single_ok(addr, sizeof(U)))
		return -EFAULT;
	return store_in_range(val, addr);
}

// Double words, then bytes; a fault leaves the count not copied.  Inline:
// most copies are a few dozen bytes, where a call costs as much as the move.
// A fault in the double words goes on a byte at a time from the double
// word that faulted, so the copy ends at the first byte it cannot move
// and the count is exact (a double word across the end of the mapping
// would otherwise lose its readable bytes).
[[gnu::always_inline]] inline unsigned long raw_copy(void* to, const void* from, unsigned long n)
{
	unsigned long d0, d1, d2;
	asm volatile(
		"0:	rep; movsl\n"
		"	movl %3, %0\n"
		"1:	rep; movsb\n"
		"2:\n"
		".section .fixup, \"ax\"\n"
		"3:	leal 0(%3, %0, 4), %0\n"
		"	jmp 1b\n"
		".previous\n"
		ZUVEX_ASM_EXTABLE(0b, 3b)
		ZUVEX_ASM_EXTABLE(1b, 2b)
		: "=&c"(d0), "=&D"(d1), "=&S"(d2)
		: "r"(n & 3), "0"(n / 4), "1"(to), "2"(from)
		: "memory");
	return d0;
}

// The same copy for a count that is a whole number of double words (a
// page): without the byte tail, which costs a move and a string step on
// every call.  A fault goes on a byte at a time as above, so the count
// left is as exact.  Both pointers come back past the bytes moved (all
// of them, or up to the fault), as the string registers leave them: a
// loop over pages keeps its cursor there instead of adding the count.
template <typename To, typename From>
[[gnu::always_inline]] inline unsigned long raw_copy_dwords(To*& to, From*& from, unsigned long n)
{
	static_assert(sizeof(To) == 1 && sizeof(From) == 1);
	unsigned long d0;
	asm volatile(
		"0:	rep; movsl\n"
		"	jmp 2f\n"
		// The byte continuation stays in the copy's own text: an
		// exception-table entry for an instruction in the fixup
		// section comes out of address order, and the whole table
		// would then be sorted at every start.
		"1:	rep; movsb\n"
		"2:\n"
		".section .fixup, \"ax\"\n"
		"3:	shll $2, %0\n"
		"	jmp 1b\n"
		".previous\n"
		ZUVEX_ASM_EXTABLE(0b, 3b)
		ZUVEX_ASM_EXTABLE(1b, 2b)
		: "=&c"(d0), "+D"(to), "+S"(from)
		: "0"(n / 4)
		: "memory");
	return d0;
}

// The copy in: on a fault the bytes not copied are zeroed.
[[gnu::always_inline]] inline unsigned long copy_zeroing(void* to, const void* from, unsigned long n)
{
	unsigned long left = raw_copy(to, from, n);
	if (left)
		memset(static_cast<char*>(to) + (n - left), 0, left);
	return left;
}

} // namespace uaccess_detail

namespace uaccess_detail {

template <typename T>
[[nodiscard]] inline int get_user_raw(T& x, const T* ptr)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4);
	int r;
	if constexpr (sizeof(T) == 1) {
		u8 v; r = load(ptr, &v); x = static_cast<T>(v);
	} else if constexpr (sizeof(T) == 2) {
		u16 v; r = load(ptr, &v); x = static_cast<T>(v);
	} else {
		u32 v; r = load(ptr, &v); x = (T)v;
	}
	return r;
}

template <typename T>
[[nodiscard]] inline int put_user_raw(T x, T* ptr)
{
	static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
	if constexpr (sizeof(T) == 1)
		return store(static_cast<u8>(x), ptr);
	else if constexpr (sizeof(T) == 2)
		return store(static_cast<u16>(x), ptr);
	else if constexpr (sizeof(T) == 4)
		return store((u32)x, ptr);
	else
		return __put_user_8((u64)x, ptr);
}

[[nodiscard]] inline unsigned long copy_from_user_raw(void* to, const void* from, unsigned long n)
{
	if (!access_ok(from, n)) {
		memset(to, 0, n);
		return n;
	}
	return copy_zeroing(to, from, n);
}
[[nodiscard]] inline unsigned long copy_to_user_raw(void* to, const void* from, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return raw_copy(to, from, n);
}
} // namespace uaccess_detail

// Block copies return the number of bytes NOT copied (0 on success).
template <typename T>
__raw_user_access [[nodiscard]] inline int get_user(T& x, const T* ptr)
{
	return uaccess_detail::get_user_raw(x, ptr);
}
template <typename T>
__raw_user_access [[nodiscard]] inline int put_user(T x, T* ptr)
{
	return uaccess_detail::put_user_raw(x, ptr);
}
__raw_user_access [[nodiscard]] inline unsigned long copy_from_user(void* to, const void* from, unsigned long n)
{
	return uaccess_detail::copy_from_user_raw(to, from, n);
}
__raw_user_access [[nodiscard]] inline unsigned long copy_to_user(void* to, const void* from, unsigned long n)
{
	return uaccess_detail::copy_to_user_raw(to, from, n);
}
[[nodiscard]] unsigned long __copy_from_user_ll(void* to, const void* from, unsigned long n);
[[nodiscard]] unsigned long __copy_from_user_ll_nozero(void* to, const void* from, unsigned long n);
[[nodiscard]] unsigned long __copy_from_user_ll_nocache(void* to, const void* from, unsigned long n);
[[nodiscard]] unsigned long __copy_from_user_ll_nocache_nozero(void* to, const void* from, unsigned long n);
[[nodiscard]] unsigned long __copy_to_user_ll(void* to, const void* from, unsigned long n);
__raw_user_access [[nodiscard]] unsigned long clear_user(void* to, unsigned long n);
namespace uaccess_detail {
// The same for the typed form (the definition is clear_user's).
[[nodiscard]] unsigned long clear_user_raw(void* to, unsigned long n);
} // namespace uaccess_detail
[[nodiscard]] unsigned long __clear_user(void* to, unsigned long n);

__raw_user_access [[nodiscard]] long strncpy_from_user(char* dst, const char* src, long count);
namespace uaccess_detail {
[[nodiscard]] long strncpy_from_user_raw(char* dst, const char* src, long count);
} // namespace uaccess_detail
// Bytes until the source is aligned, then aligned double words (one
// never spans two pages, so no load past the terminator reaches a page
// the string does not touch) until one holds a zero byte, then bytes: the
// same bytes copied and the same answer as a copy a byte at a time.  A
// double word that faults goes to the byte loop, which reports the fault.
//
// In line: a name copy is the first step of every call that takes a path,
// and most names are a few bytes.
[[nodiscard]] inline long __strncpy_from_user(char* dst, const char* src, long count)
{
	if (count <= 0)
		return 0;
	char* d = dst;
	long left = count;
	int state;
	asm volatile(
		"0:	testl $3, %%esi\n"
		"	jz 2f\n"
		"1:	lodsb\n"
		"	stosb\n"
		"	testb %%al, %%al\n"
		"	jz 7f\n"
		"	decl %%ecx\n"
		"	jnz 0b\n"
		"	jmp 8f\n"
		"2:	cmpl $4, %%ecx\n"
		"	jb 5f\n"
		"3:	movl (%%esi), %%eax\n"
		"	movl %%eax, %%edx\n"
		"	notl %%edx\n"
		"	leal -0x01010101(%%eax), %%ebx\n"
		"	andl %%ebx, %%edx\n"
		"	testl $0x80808080, %%edx\n"
		"	jnz 5f\n"
		"	movl %%eax, (%%edi)\n"
		"	addl $4, %%esi\n"
		"	addl $4, %%edi\n"
		"	subl $4, %%ecx\n"
		"	cmpl $4, %%ecx\n"
		"	jae 3b\n"
		"	testl %%ecx, %%ecx\n"
		"	jz 8f\n"
		"5:	lodsb\n"
		"	stosb\n"
		"	testb %%al, %%al\n"
		"	jz 7f\n"
		"	decl %%ecx\n"
		"	jnz 5b\n"
		"8:	movl $1, %%eax\n"
		"	jmp 6f\n"
		"7:	xorl %%eax, %%eax\n"
		"6:\n"
		".section .fixup, \"ax\"\n"
		"9:	movl %[efault], %%eax\n"
		"	jmp 6b\n"
		".previous\n"
		ZUVEX_ASM_EXTABLE(1b, 9b)
		ZUVEX_ASM_EXTABLE(3b, 5b)
		ZUVEX_ASM_EXTABLE(5b, 9b)
		: "=&a"(state), "+S"(src), "+D"(d), "+c"(left)
		: [efault] "i"(-EFAULT)
		: "edx", "ebx", "memory");
	if (state == 0)
		return d - dst - 1;
	return state > 0 ? count : state;
}

// The length of a user string with its terminator; 0 on a fault, n + 1
// when none of the first n bytes ends it.
__raw_user_access [[nodiscard]] long strnlen_user(const char* s, long n);
namespace uaccess_detail {
[[nodiscard]] long strnlen_user_raw(const char* s, long n);
} // namespace uaccess_detail
[[nodiscard]] inline long strnlen_user(user_ptr<const char> s, long n)
{
	return uaccess_detail::strnlen_user_raw(s.unchecked(), n);
}
// A kernel copy of a user string of at most n bytes with its terminator:
// -EFAULT, -EINVAL (longer) or -ENOMEM as error pointers.
[[nodiscard]] char* strndup_user(user_ptr<const char> s, long n);

// Internet checksums (partial 32-bit sums, not folded).
u32 csum_partial(const void* buff, int len, u32 sum);
u32 csum_partial_copy_generic(const void* src, void* dst, int len, u32 sum, int* src_err, int* dst_err);
inline u16 csum_fold(u32 sum)
{
	sum = (sum & 0xffff) + (sum >> 16);
	sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<u16>(~sum);
}

// The same operations on typed user pointers.  copy_in and copy_out move
// one T (or n of them, the byte count checked for overflow) and answer 0
// or -EFAULT.
template <typename T>
inline bool access_ok(user_ptr<T> p, unsigned long size)
{
	return access_ok(p.unchecked(), size);
}
// Stores one field of each of n records into the user array of those
// records, the other fields left as the user has them: one range test for
// the array, then a load and a store per record with a single fix-up.
// 0, or -EFAULT when a store faults (the records before it are stored).
template <typename R, typename F>
[[nodiscard]] inline int put_user_field_each(user_ptr<R> dst, const R* src, unsigned long n, F R::*field)
{
	static_assert(sizeof(F) == 2 || sizeof(F) == 4);
	unsigned long bytes;
	if (__builtin_mul_overflow(n, sizeof(R), &bytes) || !access_ok(dst, bytes))
		return -EFAULT;
	if (!n)
		return 0;
	const char* s = reinterpret_cast<const char*>(&(src->*field));
	const char* e = s + bytes;
	// The user record's address less the kernel one's: one index register
	// serves both arrays.
	unsigned long delta = dst.addr() - reinterpret_cast<unsigned long>(src);
	int err = 0;
	unsigned long v;
	if constexpr (sizeof(F) == 2)
		asm volatile("1:	movw (%[s]), %w[v]\n"
			     "2:	movw %w[v], (%[s], %[d])\n"
			     "	addl %[stride], %[s]\n"
			     "	cmpl %[e], %[s]\n"
			     "	jb 1b\n"
			     "3:\n"
			     ".section .fixup, \"ax\"\n4:	movl %[efault], %[err]\n	jmp 3b\n.previous\n"
			     ZUVEX_ASM_EXTABLE(2b, 4b)
			     : [err] "+r"(err), [s] "+r"(s), [v] "=&q"(v)
			     : [d] "r"(delta), [e] "r"(e), [stride] "i"(sizeof(R)), [efault] "i"(-EFAULT)
			     : "memory");
	else
		asm volatile("1:	movl (%[s]), %[v]\n"
			     "2:	movl %[v], (%[s], %[d])\n"
			     "	addl %[stride], %[s]\n"
			     "	cmpl %[e], %[s]\n"
			     "	jb 1b\n"
			     "3:\n"
			     ".section .fixup, \"ax\"\n4:	movl %[efault], %[err]\n	jmp 3b\n.previous\n"
			     ZUVEX_ASM_EXTABLE(2b, 4b)
			     : [err] "+r"(err), [s] "+r"(s), [v] "=&r"(v)
			     : [d] "r"(delta), [e] "r"(e), [stride] "i"(sizeof(R)), [efault] "i"(-EFAULT)
			     : "memory");
	return err;
}
template <typename T>
[[nodiscard]] inline int get_user(T& x, user_ptr<T> p)
{
	return uaccess_detail::get_user_raw(x, static_cast<const T*>(p.unchecked()));
}
template <typename T>
[[nodiscard]] inline int get_user(T& x, user_ptr<const T> p)
{
	return uaccess_detail::get_user_raw(x, p.unchecked());
}
template <typename T>
[[nodiscard]] inline int put_user(T x, user_ptr<T> p)
{
	return uaccess_detail::put_user_raw(x, p.unchecked());
}
template <typename T>
[[nodiscard]] inline unsigned long copy_from_user(void* to, user_ptr<T> from, unsigned long n)
{
	return uaccess_detail::copy_from_user_raw(to, from.unchecked(), n);
}
template <typename T>
[[nodiscard]] inline unsigned long copy_to_user(user_ptr<T> to, const void* from, unsigned long n)
{
	return uaccess_detail::copy_to_user_raw(to.unchecked(), from, n);
}
template <typename T>
[[nodiscard]] inline unsigned long clear_user(user_ptr<T> to, unsigned long n)
{
	return uaccess_detail::clear_user_raw(to.unchecked(), n);
}
[[nodiscard]] inline long strncpy_from_user(char* dst, user_ptr<const char> src, long count)
{
	return uaccess_detail::strncpy_from_user_raw(dst, src.unchecked(), count);
}

template <typename T>
[[nodiscard]] inline int copy_in(T* dst, user_ptr<const T> src, unsigned long n = 1)
{
	unsigned long bytes;
	if (__builtin_mul_overflow(n, sizeof(T), &bytes))
		return -EFAULT;
	return uaccess_detail::copy_from_user_raw(dst, src.unchecked(), bytes) ? -EFAULT : 0;
}
template <typename T>
[[nodiscard]] inline int copy_in(T* dst, user_ptr<T> src, unsigned long n = 1)
{
	return copy_in(dst, user_ptr<const T>(src), n);
}
template <typename T>
[[nodiscard]] inline int copy_out(user_ptr<T> dst, const T* src, unsigned long n = 1)
{
	unsigned long bytes;
	if (__builtin_mul_overflow(n, sizeof(T), &bytes))
		return -EFAULT;
	return uaccess_detail::copy_to_user_raw(dst.unchecked(), src, bytes) ? -EFAULT : 0;
}
template <typename T>
[[nodiscard]] inline int copy_out(user_ptr<T> dst, const T& src)
{
	return copy_out(dst, &src, 1);
}
