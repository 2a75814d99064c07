// The string and memory routines that map directly onto the x86 string
// instructions.  The direction flag is clear on entry to every function
// (entry code clears it); the one routine that sets it clears it again.
#include <asm/page.h>
#include <asm/string.h>
#include <zuvex/string.h>

namespace {

inline size_t string_length(const char* s)
{
	int d0;
	size_t res;
	asm volatile("repne scasb"
		     : "=c"(res), "=&D"(d0)
		     : "1"(s), "a"(0), "0"(0xffffffffu)
		     : "memory");
	return ~res - 1;
}

} // namespace

extern "C" {

void* memcpy(void* dst, const void* src, size_t n)
{
	memcpy_inline(dst, src, n);
	return dst;
}

void* memmove(void* dst, const void* src, size_t n)
{
	if (dst < src) {
		memcpy_inline(dst, src, n);
	} else {
		// The areas may overlap with dst above src: copy from the last
		// byte down so no source byte is overwritten before it is read:
		// the 0-3 odd bytes at the end first, then double words.
		int d0, d1, d2;
		asm volatile("std\n\t"
			     "rep movsb\n\t"
			     "subl $3, %%esi\n\t"
			     "subl $3, %%edi\n\t"
			     "movl %6, %%ecx\n\t"
			     "rep movsl\n\t"
			     "cld"
			     : "=&c"(d0), "=&S"(d1), "=&D"(d2)
			     : "0"(n & 3), "1"(static_cast<const char*>(src) + n - 1),
			       "2"(static_cast<char*>(dst) + n - 1), "g"(n / 4)
			     : "memory");
	}
	return dst;
}

// Double words for the bulk: a byte store per iteration costs four times
// the instructions on processors without fast byte strings.  The head
// bytes align the double-word stores.
void* memset(void* s, int c, size_t n)
{
	unsigned long v = static_cast<unsigned char>(c) * 0x01010101ul;
	int d0, d1;
	if (n < 16) {
		asm volatile("rep stosb"
			     : "=&c"(d0), "=&D"(d1)
			     : "a"(v), "1"(s), "0"(n)
			     : "memory");
		return s;
	}
	size_t head = -reinterpret_cast<unsigned long>(s) & 3;
	n -= head;
	asm volatile("rep stosb\n\t"
		     "movl %4, %%ecx\n\t"
		     "rep stosl\n\t"
		     "movl %5, %%ecx\n\t"
		     "rep stosb"
		     : "=&c"(d0), "=&D"(d1)
		     : "a"(v), "1"(s), "g"(n / 4), "g"(n & 3), "0"(head)
		     : "memory");
	return s;
}

char* strcpy(char* dst, const char* src)
{
	int d0, d1, d2;
	asm volatile("1:\tlodsb\n\t"
		     "stosb\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b"
		     : "=&S"(d0), "=&D"(d1), "=&a"(d2)
		     : "0"(src), "1"(dst)
		     : "memory");
	return dst;
}

char* strncpy(char* dst, const char* src, size_t n)
{
	// Once the NUL is copied, the remaining count is filled with it.
	int d0, d1, d2, d3;
	asm volatile("1:\tdecl %2\n\t"
		     "js 2f\n\t"
		     "lodsb\n\t"
		     "stosb\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b\n\t"
		     "rep stosb\n"
		     "2:"
		     : "=&S"(d0), "=&D"(d1), "=&c"(d2), "=&a"(d3)
		     : "0"(src), "1"(dst), "2"(n)
		     : "memory");
	return dst;
}

char* strcat(char* dst, const char* src)
{
	int d0, d1, d2, d3;
	asm volatile("repne scasb\n\t"
		     "decl %1\n"
		     "1:\tlodsb\n\t"
		     "stosb\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b"
		     : "=&S"(d0), "=&D"(d1), "=&a"(d2), "=&c"(d3)
		     : "0"(src), "1"(dst), "2"(0), "3"(0xffffffffu)
		     : "memory");
	return dst;
}

char* strncat(char* dst, const char* src, size_t n)
{
	// At most n characters of src, then the NUL: up to n + 1 bytes.
	int d0, d1, d2, d3;
	asm volatile("repne scasb\n\t"
		     "decl %1\n\t"
		     "movl %8, %3\n"
		     "1:\tdecl %3\n\t"
		     "js 2f\n\t"
		     "lodsb\n\t"
		     "stosb\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b\n\t"
		     "jmp 3f\n"
		     "2:\txorl %2, %2\n\t"
		     "stosb\n"
		     "3:"
		     : "=&S"(d0), "=&D"(d1), "=&a"(d2), "=&c"(d3)
		     : "0"(src), "1"(dst), "2"(0), "3"(0xffffffffu), "g"(n)
		     : "memory");
	return dst;
}

int strcmp(const char* a, const char* b)
{
	int res, d0, d1;
	asm volatile("1:\tlodsb\n\t"
		     "scasb\n\t"
		     "jne 2f\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b\n\t"
		     "xorl %%eax, %%eax\n\t"
		     "jmp 3f\n"
		     "2:\tsbbl %%eax, %%eax\n\t"
		     "orb $1, %%al\n"
		     "3:"
		     : "=a"(res), "=&S"(d0), "=&D"(d1)
		     : "1"(a), "2"(b)
		     : "memory");
	return res;
}

int strncmp(const char* a, const char* b, size_t n)
{
	int res, d0, d1, d2;
	asm volatile("1:\tdecl %3\n\t"
		     "js 2f\n\t"
		     "lodsb\n\t"
		     "scasb\n\t"
		     "jne 3f\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b\n"
		     "2:\txorl %%eax, %%eax\n\t"
		     "jmp 4f\n"
		     "3:\tsbbl %%eax, %%eax\n\t"
		     "orb $1, %%al\n"
		     "4:"
		     : "=a"(res), "=&S"(d0), "=&D"(d1), "=&c"(d2)
		     : "1"(a), "2"(b), "3"(n)
		     : "memory");
	return res;
}

char* strchr(const char* s, int c)
{
	int d0;
	char* res;
	asm volatile("movb %%al, %%ah\n"
		     "1:\tlodsb\n\t"
		     "cmpb %%ah, %%al\n\t"
		     "je 2f\n\t"
		     "testb %%al, %%al\n\t"
		     "jne 1b\n\t"
		     "movl $1, %1\n"
		     "2:\tmovl %1, %0\n\t"
		     "decl %0"
		     : "=a"(res), "=&S"(d0)
		     : "1"(s), "0"(c)
		     : "memory");
	return res;
}

size_t strlen(const char* s)
{
	return string_length(s);
}

void* memchr(const void* s, int c, size_t n)
{
	if (!n)
		return nullptr;
	int d0;
	void* res;
	asm volatile("repne scasb\n\t"
		     "je 1f\n\t"
		     "movl $1, %0\n"
		     "1:\tdecl %0"
		     : "=D"(res), "=&c"(d0)
		     : "a"(c), "0"(s), "1"(n)
		     : "memory");
	return res;
}

void* memscan(void* s, int c, size_t n)
{
	if (!n)
		return s;
	asm volatile("repnz scasb\n\t"
		     "jnz 1f\n\t"
		     "decl %%edi\n"
		     "1:"
		     : "=D"(s), "=c"(n)
		     : "0"(s), "1"(n), "a"(c)
		     : "memory");
	return s;
}

// One scan instruction, as strlen: it stops after the first NUL or after
// n bytes; the byte before where it stopped tells which.
size_t strnlen(const char* s, size_t n)
{
	if (!n)
		return 0;
	const char* end;
	size_t left;
	asm volatile("repne scasb"
		     : "=D"(end), "=c"(left)
		     : "0"(s), "1"(n), "a"(0)
		     : "memory", "cc");
	(void)left;
	size_t len = static_cast<size_t>(end - s);
	return end[-1] ? len : len - 1;
}

char* strstr(const char* h, const char* needle)
{
	size_t len = string_length(needle);
	if (!len)
		return const_cast<char*>(h);
	// At each position whose first byte matches, compare the whole needle
	// with repe cmpsb; the haystack's NUL ends a too-short match early
	// because the needle holds no NUL within len bytes.
	for (; *h; h++) {
		if (*h != *needle)
			continue;
		int d0, d1, d2;
		bool equal;
		asm volatile("repe cmpsb"
			     : "=@cce"(equal), "=&S"(d0), "=&D"(d1), "=&c"(d2)
			     : "1"(h), "2"(needle), "3"(len)
			     : "memory");
		if (equal)
			return const_cast<char*>(h);
	}
	return nullptr;
}

} // extern "C"
