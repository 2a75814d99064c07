// Warnings and fatal internal errors.
#pragma once
#include <zuvex/compiler.h>

void warn_slowpath(const char* file, int line, const char* fmt, ...);
[[noreturn]] void panic(const char* fmt, ...) __printf(1, 2);

#define WARN_ON(cond) \
	({ bool __w = !!(cond); if (unlikely(__w)) warn_slowpath(__FILE__, __LINE__, nullptr); __w; })
// A fatal internal error: report the place and stop.
#define BUG() panic("kernel BUG at %s:%d!", __FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) BUG(); } while (0)
