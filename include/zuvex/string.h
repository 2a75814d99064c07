// String and memory routines (lib/string.cpp, arch/x86/lib/string.cpp).
#pragma once
#include <zuvex/types.h>

extern "C" {
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* s, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
void* memscan(void* s, int c, size_t n);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);
size_t strlcpy(char* dst, const char* src, size_t size);
char* strcat(char* dst, const char* src);
char* strncat(char* dst, const char* src, size_t n);
size_t strlcat(char* dst, const char* src, size_t size);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
int strnicmp(const char* a, const char* b, size_t n);
int strcasecmp(const char* a, const char* b);
int strncasecmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strnchr(const char* s, size_t n, int c);
char* strstr(const char* haystack, const char* needle);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t n);
size_t strspn(const char* s, const char* accept);
size_t strcspn(const char* s, const char* reject);
char* strpbrk(const char* s, const char* accept);
char* strsep(char** s, const char* delim);
char* strstrip(char* s);
bool sysfs_streq(const char* a, const char* b);
}

// Clears a block whose size is known when compiling, in line: this build is
// freestanding, so a plain memset is always a call with its fixed cost of
// about two dozen instructions (the packet path clears a few small
// records every packet).
template <size_t N>
inline void memzero_fixed(void* p)
{
	__builtin_memset(p, 0, N);
}
