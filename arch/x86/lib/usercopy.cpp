// User-memory access: each load or store of user memory has an
// exception-table entry whose fix-up makes the routine report the fault.
#include <asm/traps.h>
#include <zuvex/preempt.h>
#include <zuvex/errno.h>
#include <zuvex/extable.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

// As raw_copy: a fault in the double words goes on a byte at a time, so
// the count left is exact.
[[gnu::always_inline]] inline unsigned long raw_clear(void* to, unsigned long n)
{
	unsigned long d0, d1;
	asm volatile(
		"0:	rep; stosl\n"
		"	movl %3, %0\n"
		"1:	rep; stosb\n"
		"2:\n"
		".section .fixup, \"ax\"\n"
		"3:	leal 0(%3, %0, 4), %0\n"
		"	jmp 1b\n"
		".previous\n"
		ZUVEX_ASM_EXTABLE(0b, 3b)
		ZUVEX_ASM_EXTABLE(1b, 2b)
		: "=&c"(d0), "=&D"(d1)
		: "a"(0), "r"(n & 3), "0"(n / 4), "1"(to)
		: "memory");
	return d0;
}

unsigned long copy_zeroing(void* to, const void* from, unsigned long n)
{
	return uaccess_detail::copy_zeroing(to, from, n);
}

} // namespace

// The out-of-line forms, for callers that want a call (assembly, tables
// of function pointers); the typed inline forms are in uaccess.h.
int __get_user_1(const void* addr, u8* val) { return uaccess_detail::load(addr, val); }
int __get_user_2(const void* addr, u16* val) { return uaccess_detail::load(addr, val); }
int __get_user_4(const void* addr, u32* val) { return uaccess_detail::load(addr, val); }
int __put_user_1(u8 val, void* addr) { return uaccess_detail::store(val, addr); }
int __put_user_2(u16 val, void* addr) { return uaccess_detail::store(val, addr); }
int __put_user_4(u32 val, void* addr) { return uaccess_detail::store(val, addr); }

// The low word first: a fault on the high word leaves the low one stored.
int __put_user_8(u64 val, void* addr)
{
	if (!uaccess_detail::single_ok(addr, 8))
		return -EFAULT;
	u32* p = static_cast<u32*>(addr);
	int err = uaccess_detail::store(static_cast<u32>(val), p);
	if (!err)
		err = uaccess_detail::store(static_cast<u32>(val >> 32), p + 1);
	return err;
}

unsigned long __copy_from_user_ll(void* to, const void* from, unsigned long n)
{
	return copy_zeroing(to, from, n);
}

unsigned long __copy_from_user_ll_nozero(void* to, const void* from, unsigned long n)
{
	return uaccess_detail::raw_copy(to, from, n);
}

// Non-temporal stores would need SSE2 in the kernel, which is built
// without SIMD code: these take the string-move copy.
unsigned long __copy_from_user_ll_nocache(void* to, const void* from, unsigned long n)
{
	return copy_zeroing(to, from, n);
}

unsigned long __copy_from_user_ll_nocache_nozero(void* to, const void* from, unsigned long n)
{
	return uaccess_detail::raw_copy(to, from, n);
}

unsigned long __copy_to_user_ll(void* to, const void* from, unsigned long n)
{
	return uaccess_detail::raw_copy(to, from, n);
}

unsigned long __clear_user(void* to, unsigned long n)
{
	return raw_clear(to, n);
}

unsigned long uaccess_detail::clear_user_raw(void* to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return raw_clear(to, n);
}

unsigned long clear_user(void* to, unsigned long n)
{
	return uaccess_detail::clear_user_raw(to, n);
}

long uaccess_detail::strncpy_from_user_raw(char* dst, const char* src, long count)
{
	if (!access_ok(src, 1))
		return -EFAULT;
	return __strncpy_from_user(dst, src, count);
}

long strncpy_from_user(char* dst, const char* src, long count)
{
	return uaccess_detail::strncpy_from_user_raw(dst, src, count);
}

long strnlen_user(const char* s, long n)
{
	return uaccess_detail::strnlen_user_raw(s, n);
}

long uaccess_detail::strnlen_user_raw(const char* s, long n)
{
	if (reinterpret_cast<unsigned long>(s) >= get_fs())
		return 0;
	for (long i = 0; i < n; i++) {
		u8 c;
		if (__get_user_1(s + i, &c))
			return 0;
		if (!c)
			return i + 1;
	}
	return n + 1;
}

// Ones'-complement sum of the buffer's little-endian 16-bit words from its
// first byte, with end-around carry.  The words are added 32 bits at a
// time (2^16 is 1 modulo 0xffff, so a sum of 32-bit words folds to the
// sum of their 16-bit halves) in one add-with-carry chain, each carry
// out of a step added back at its end: one instruction per word, where
// a 64-bit accumulator took five.  x86 loads need no alignment, so the
// start address does not matter.  Every packet byte a checksum covers
// comes through here.
u32 csum_partial(const void* buff, int len, u32 sum)
{
	const u8* p = static_cast<const u8*>(buff);
	u32 acc = sum;
	for (; len >= 32; p += 32, len -= 32)
		__asm__("addl 0(%[p]), %[a]\n\t"
			"adcl 4(%[p]), %[a]\n\t"
			"adcl 8(%[p]), %[a]\n\t"
			"adcl 12(%[p]), %[a]\n\t"
			"adcl 16(%[p]), %[a]\n\t"
			"adcl 20(%[p]), %[a]\n\t"
			"adcl 24(%[p]), %[a]\n\t"
			"adcl 28(%[p]), %[a]\n\t"
			"adcl $0, %[a]"
			: [a] "+r"(acc)
			: [p] "r"(p), "m"(*reinterpret_cast<const u8(*)[32]>(p))
			: "cc");
	auto add = [&acc](u32 w) { __asm__("addl %[w], %[a]\n\tadcl $0, %[a]" : [a] "+r"(acc) : [w] "rm"(w) : "cc"); };
	for (; len >= 4; p += 4, len -= 4) {
		u32 w;
		__builtin_memcpy(&w, p, sizeof(w));
		add(w);
	}
	if (len >= 2) {
		add(static_cast<u32>(p[0] | (p[1] << 8)));
		p += 2;
		len -= 2;
	}
	if (len > 0)
		add(*p);
	return acc;
}

u32 csum_partial_copy_generic(const void* src, void* dst, int len, u32 sum, int* src_err, int* dst_err)
{
	if (len <= 0)
		return sum;
	// Read the source into the destination first; a read fault zeroes the
	// whole destination.
	if (uaccess_detail::raw_copy(dst, src, static_cast<unsigned long>(len))) {
		if (src_err)
			*src_err = -EFAULT;
		memset(dst, 0, static_cast<size_t>(len));
		return 0;
	}
	(void)dst_err;
	return csum_partial(dst, len, sum);
}

// Faults during a probe are caught by the exception table, never serviced.
long probe_kernel_read(void* dst, const void* src, size_t n)
{
	addr_limit_guard g(KERNEL_DS);
	pagefault_off_scope nf;
	return uaccess_detail::raw_copy(dst, src, n) ? -EFAULT : 0;
}

long probe_kernel_write(void* dst, const void* src, size_t n)
{
	addr_limit_guard g(KERNEL_DS);
	pagefault_off_scope nf;
	return uaccess_detail::raw_copy(dst, src, n) ? -EFAULT : 0;
}
