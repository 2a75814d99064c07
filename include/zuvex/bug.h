// Fatal consistency checks and warnings.
#pragma once
#include <zuvex/compiler.h>

[[noreturn]] void kernel_bug(const char* file, int line);
void warn_slowpath(const char* file, int line, const char* fmt, ...);

#define BUG() kernel_bug(__FILE__, __LINE__)
#define BUG_ON(cond) do { if (unlikely(cond)) kernel_bug(__FILE__, __LINE__); } while (0)
#define WARN_ON(cond) ({ bool __w = !!(cond); if (unlikely(__w)) warn_slowpath(__FILE__, __LINE__, nullptr); __w; })
