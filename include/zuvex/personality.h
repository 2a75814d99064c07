// Execution domains: how the system presents itself to programs of a
// personality, and the personality word's flag bits.
#pragma once
#include <zuvex/types.h>

struct entry_regs;

// Flag bits above the domain byte.
constexpr unsigned long UNAME26 = 0x0020000, ADDR_NO_RANDOMIZE = 0x0040000, FDPIC_FUNCPTRS = 0x0080000,
	MMAP_PAGE_ZERO = 0x0100000, ADDR_COMPAT_LAYOUT = 0x0200000, READ_IMPLIES_EXEC = 0x0400000,
	ADDR_LIMIT_32BIT = 0x0800000, SHORT_INODE = 0x1000000, WHOLE_SECONDS = 0x2000000,
	STICKY_TIMEOUTS = 0x4000000, ADDR_LIMIT_3GB = 0x8000000;
constexpr unsigned long PER_LINUX = 0, PER_MASK = 0xff;
// The flags an exec of a set-id program clears.
constexpr unsigned long PER_CLEAR_ON_SETID = READ_IMPLIES_EXEC | ADDR_NO_RANDOMIZE;
static_assert(PER_CLEAR_ON_SETID == 0x440000);

struct exec_domain {
	const char* name;
	void (*handler)(int segment, entry_regs* regs);
	unsigned char pers_low, pers_high;
	const unsigned long* signal_map;
	const unsigned long* signal_invmap;
	void* err_map;
	void* socktype_map;
	void* sockopt_map;
	void* af_map;
	void* module;
	exec_domain* next;
};

extern exec_domain default_exec_domain;
// How a personality change asks for a missing domain's module (request_module;
// the tests count the requests through it).
extern int (*exec_domain_module_request)(const char* name);

[[nodiscard]] int register_exec_domain(exec_domain* ed);
int unregister_exec_domain(exec_domain* ed);
int __set_personality(unsigned long personality);
exec_domain* current_exec_domain();
void exec_domain_default_handler(int segment, entry_regs* regs);
// The /proc "execdomains" text: one line per registered domain.
int exec_domains_text(char* buf, int size);
int exec_domains_proc_read(char* page, char** start, long off, int count, int* eof, void* data);
