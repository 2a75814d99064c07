// Tunable kernel variables published as a tree of named entries: shown as
// text files under /proc/sys and addressed by number paths through the
// sysctl system call (kernel/sysctl.cpp).
#pragma once
#include <zuvex/list.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct file;
struct sysctl_table;
struct completion;
struct nsproxy;

using sysctl_proc_handler_t = int (*)(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
using sysctl_strategy_t = int (*)(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen);

// One entry; arrays end with an entry whose number and name are both zero.
struct sysctl_table {
	int ctl_name;
	const char* procname;
	void* data;
	int maxlen;
	u16 mode;
	sysctl_table* child;
	sysctl_table* parent;
	sysctl_proc_handler_t proc_handler;
	sysctl_strategy_t strategy;
	void* extra1;
	void* extra2;
};

inline bool sysctl_table_end(const sysctl_table* t) { return !t->ctl_name && !t->procname; }

struct sysctl_path {
	int ctl_name;
	const char* procname;
};

struct sysctl_root;
struct sysctl_set;

// One registration.
struct sysctl_table_header {
	sysctl_table* ctl_table;
	list_head ctl_entry;        // in its set's list
	int used;
	int count;
	completion* unregistering;
	sysctl_table* ctl_table_arg;
	sysctl_root* root;          // where it is registered
	sysctl_set* set;
};

// A group of registrations seen together, e.g. one network namespace's
// tables; is_seen (none: always) says whether the calling task sees it.
struct sysctl_set {
	list_head list;
	sysctl_set* parent;
	int (*is_seen)(sysctl_set* set);
};

// A root of registrations: the global one, or a subsystem's own root whose
// lookup picks the set for a task's namespaces and whose permissions
// callback (none: the entry's mode) gives the mode the checks use.
struct sysctl_root {
	list_head root_list;
	sysctl_set default_set;
	sysctl_set* (*lookup)(sysctl_root* root, nsproxy* namespaces);
	int (*permissions)(sysctl_root* root, nsproxy* namespaces, sysctl_table* table);
};

[[nodiscard]] sysctl_table_header* register_sysctl_table(sysctl_table* table);
[[nodiscard]] sysctl_table_header* register_sysctl_paths(const sysctl_path* path, sysctl_table* table);
// The general form: under a root, in the set its lookup gives for these
// namespaces (the root's default set without a lookup).
[[nodiscard]] sysctl_table_header* sysctl_register_paths_in_root(sysctl_root* root, nsproxy* namespaces, const sysctl_path* path,
	sysctl_table* table);
// parent none: the global root's default set.
void sysctl_set_init(sysctl_set* set, sysctl_set* parent, int (*is_seen)(sysctl_set*));
// Appends a root to the roots the walks visit after the global one.
void sysctl_root_register(sysctl_root* root);
void unregister_sysctl_table(sysctl_table_header* header);
void sysctl_table_link_parents(sysctl_table* parent, sysctl_table* table);

// Walking the registrations (the /proc/sys view): each header returned is in
// use until the next call or sysctl_header_unuse.
sysctl_table_header* sysctl_header_next(sysctl_table_header* prev);
[[nodiscard]] int sysctl_header_use(sysctl_table_header* h);
void sysctl_header_unuse(sysctl_table_header* h);
void sysctl_header_ref(sysctl_table_header* h);
void sysctl_header_unref(sysctl_table_header* h);
bool sysctl_header_visible(sysctl_table_header* h);
// op: read 4, write 2, execute 1; root none: the entry's own mode.
[[nodiscard]] int sysctl_check_permission(sysctl_root* root, sysctl_table* t, int op);

int proc_dostring(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
int proc_dointvec(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
int proc_dointvec_minmax(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
int proc_dointvec_jiffies(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
int proc_dointvec_userhz_jiffies(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
int proc_dointvec_ms_jiffies(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
int proc_doulongvec_minmax(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
int proc_doulongvec_ms_jiffies_minmax(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
int proc_taint_handler(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);
int proc_uts_string_handler(sysctl_table* t, int write, file* f, user_ptr<char> ubuf, size_t* lenp, loff_t* ppos);

int sysctl_data(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp, user_ptr<void> newval, size_t newlen);
int sysctl_string(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen);
int sysctl_intvec(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen);
int sysctl_jiffies(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen);
int sysctl_ms_jiffies(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen);
int sysctl_uts_string_strategy(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen);

// The argument record of the system call.
struct sysctl_args {
	int* name;
	int nlen;
	void* oldval;
	size_t* oldlenp;
	void* newval;
	size_t newlen;
	unsigned long unused[4];
};
static_assert(sizeof(sysctl_args) == 40);

// The walk of the system call, on kernel-side path numbers (user buffers).
[[nodiscard]] int sysctl_binary_call(const int* name, int nlen, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval,
	size_t newlen);

// The built-in tables' root ("kernel", "vm", "fs", "debug", "dev").
extern sysctl_table sysctl_root_table[];

// The vm "drop_caches" value and its handler (fs/drop_caches.cpp).
extern int sysctl_drop_caches;
int drop_caches_write_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos);
