// The system names (uname): one record per host-name namespace, read and
// written under the names semaphore.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/rwsem.h>

constexpr unsigned UTS_FIELD_LEN = 65;

struct new_utsname {
	char sysname[UTS_FIELD_LEN];
	char nodename[UTS_FIELD_LEN];
	char release[UTS_FIELD_LEN];
	char version[UTS_FIELD_LEN];
	char machine[UTS_FIELD_LEN];
	char domainname[UTS_FIELD_LEN];
};
static_assert(sizeof(new_utsname) == 390);

struct uts_namespace {
	atomic_t count;
	new_utsname name;
};

extern uts_namespace init_uts_ns;
extern rwsem uts_sem;

// The names of the current task's namespace.
new_utsname* utsname();
