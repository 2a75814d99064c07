// Capability sets: 34 capabilities in two 32-bit words.
#pragma once
#include <zuvex/types.h>

struct cap_set {
	u32 cap[2];
};

constexpr int CAP_CHOWN = 0, CAP_DAC_OVERRIDE = 1, CAP_DAC_READ_SEARCH = 2, CAP_FOWNER = 3,
	CAP_FSETID = 4, CAP_KILL = 5, CAP_SETGID = 6, CAP_SETUID = 7, CAP_SETPCAP = 8,
	CAP_LINUX_IMMUTABLE = 9, CAP_NET_BIND_SERVICE = 10, CAP_NET_BROADCAST = 11,
	CAP_NET_ADMIN = 12, CAP_NET_RAW = 13, CAP_IPC_LOCK = 14, CAP_IPC_OWNER = 15,
	CAP_SYS_MODULE = 16, CAP_SYS_RAWIO = 17, CAP_SYS_CHROOT = 18, CAP_SYS_PTRACE = 19,
	CAP_SYS_PACCT = 20, CAP_SYS_ADMIN = 21, CAP_SYS_BOOT = 22, CAP_SYS_NICE = 23,
	CAP_SYS_RESOURCE = 24, CAP_SYS_TIME = 25, CAP_SYS_TTY_CONFIG = 26, CAP_MKNOD = 27,
	CAP_LEASE = 28, CAP_AUDIT_WRITE = 29, CAP_AUDIT_CONTROL = 30, CAP_SETFCAP = 31,
	CAP_MAC_OVERRIDE = 32, CAP_MAC_ADMIN = 33;
constexpr int CAP_LAST_CAP = CAP_MAC_ADMIN;

constexpr bool cap_valid(int c) { return c >= 0 && c <= CAP_LAST_CAP; }
constexpr cap_set cap_empty_set() { return { { 0, 0 } }; }
constexpr cap_set cap_full_set() { return { { 0xffffffffu, 0xffffffffu } }; }
constexpr bool cap_raised(const cap_set& s, int c) { return (s.cap[c / 32] >> (c % 32)) & 1; }
inline void cap_raise(cap_set& s, int c) { s.cap[c / 32] |= 1u << (c % 32); }
inline void cap_lower(cap_set& s, int c) { s.cap[c / 32] &= ~(1u << (c % 32)); }
constexpr cap_set cap_combine(const cap_set& a, const cap_set& b) { return { { a.cap[0] | b.cap[0], a.cap[1] | b.cap[1] } }; }
constexpr cap_set cap_intersect(const cap_set& a, const cap_set& b) { return { { a.cap[0] & b.cap[0], a.cap[1] & b.cap[1] } }; }
constexpr cap_set cap_drop(const cap_set& a, const cap_set& b) { return { { a.cap[0] & ~b.cap[0], a.cap[1] & ~b.cap[1] } }; }
constexpr bool cap_isclear(const cap_set& a) { return !a.cap[0] && !a.cap[1]; }
// a is a subset of b.
constexpr bool cap_issubset(const cap_set& a, const cap_set& b) { return cap_isclear(cap_drop(a, b)); }
constexpr bool cap_equal(const cap_set& a, const cap_set& b) { return a.cap[0] == b.cap[0] && a.cap[1] == b.cap[1]; }

// Whether the current task has capability c in force (sets the
// used-superuser flag when it does).
bool capable(int c);

// Whether a view may show the current task kernel addresses (of code,
// records, areas): only to a reader with CAP_SYS_ADMIN; the others read
// zeros in their place, so the view keeps its shape.  Views decide at open
// where they can, as the opener's right is what counts for a description
// handed on.
[[nodiscard]] inline bool kernel_addresses_visible() { return capable(CAP_SYS_ADMIN); }

// The records of capget and capset: a header naming the layout version and
// the task, and one data record per 32 capabilities.
struct cap_user_header {
	u32 version;
	int pid;
};
struct cap_user_data {
	u32 effective;
	u32 permitted;
	u32 inheritable;
};
static_assert(sizeof(cap_user_header) == 8 && sizeof(cap_user_data) == 12);
