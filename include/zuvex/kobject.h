// Kernel objects: named, reference-counted objects in a parent-child
// hierarchy, shown as sysfs directories and announced to user space by
// events; sets of them (kset) share event callbacks.
#pragma once
#include <stdarg.h>
#include <zuvex/gfp.h>
#include <zuvex/kref.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>
#include <zuvex/sysfs.h>
#include <zuvex/types.h>

struct kobject;
struct kset;

struct ktype {
	void (*release)(kobject*);
	const sysfs_show_store_ops* sysfs_ops;
	sysfs_attr** default_attrs;
};

struct kobject {
	char* name;
	list_head entry;
	kobject* parent;
	kset* set;   // the set this object belongs to
	ktype* type;
	sysfs_dir_entry* sd;
	kref ref;
	unsigned state_initialized : 1;
	unsigned state_in_sysfs : 1;
	unsigned state_add_uevent_sent : 1;
	unsigned state_remove_uevent_sent : 1;
};

// Event actions, by number.
enum kobject_action : int {
	KOBJ_ADD, KOBJ_REMOVE, KOBJ_CHANGE, KOBJ_MOVE, KOBJ_ONLINE, KOBJ_OFFLINE, KOBJ_MAX
};

constexpr int UEVENT_NUM_ENVP = 32;
constexpr int UEVENT_BUFFER_SIZE = 2048;
constexpr int UEVENT_HELPER_PATH_LEN = 256;

struct uevent_env {
	char* envp[UEVENT_NUM_ENVP];
	int envp_idx;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};

struct kset_event_ops {
	int (*filter)(kset*, kobject*);
	const char* (*name)(kset*, kobject*);
	int (*uevent)(kset*, kobject*, uevent_env*);
};

struct kset {
	list_head list __guarded_by(list_lock);
	spinlock_t list_lock;
	kobject kobj;
	const kset_event_ops* event_ops;
};

struct kobject_attribute {
	sysfs_attr attr;
	ssize_t (*show)(kobject*, kobject_attribute*, char*);
	ssize_t (*store)(kobject*, kobject_attribute*, const char*, size_t);
};

extern const sysfs_show_store_ops kobject_default_sysfs_ops;
extern ktype kobject_dynamic_type;
extern ktype kset_dynamic_type;

inline const char* kobject_name(const kobject* k) { return k->name; }

void kobject_init(kobject* k, ktype* t);
int kobject_set_name(kobject* k, const char* fmt, ...) __printf(2, 3);
int kobject_set_name_vargs(kobject* k, const char* fmt, va_list args);
[[nodiscard]] int kobject_add(kobject* k, kobject* parent, const char* fmt, ...) __printf(3, 4);
[[nodiscard]] int kobject_init_and_add(kobject* k, ktype* t, kobject* parent, const char* fmt, ...) __printf(4, 5);
kobject* kobject_create_and_add(const char* name, kobject* parent);
kobject* kobject_get(kobject* k);
// A reference unless the last one has gone already (an object still on a
// set's list on its way out): for the walks of a set's members.
[[nodiscard]] bool kobject_get_unless_zero(kobject* k);
void kobject_put(kobject* k);
void kobject_del(kobject* k);
[[nodiscard]] char* kobject_get_path(kobject* k, gfp_t gfp);
[[nodiscard]] int kobject_rename(kobject* k, const char* new_name);
[[nodiscard]] int kobject_reparent(kobject* k, kobject* new_parent);
inline int kobject_refcount(kobject* k) { return atomic_read(&k->ref.refcount); }

void kset_initialize(kset* s);
[[nodiscard]] int kset_register(kset* s);
void kset_unregister(kset* s);
kset* kset_create_and_add(const char* name, const kset_event_ops* ops, kobject* parent);
kobject* kset_lookup_by_name(kset* s, const char* name);
// The members of a set, each held by a reference, in list order: for the
// walks whose callbacks may sleep or change the set, which cannot keep
// the set's list_lock across them.  A member whose last reference has
// gone (on its way out of the set) is left out, and in_set() tells
// whether a member is still in the set (not removed since the copy).
// valid() is false when no memory was left for the copy.
class kset_snapshot {
public:
	explicit kset_snapshot(kset* s);
	~kset_snapshot();
	kset_snapshot(const kset_snapshot&) = delete;
	kset_snapshot& operator=(const kset_snapshot&) = delete;
	[[nodiscard]] bool valid() const { return !failed_; }
	int size() const { return n_; }
	kobject* operator[](int i) const { return objs_[i]; }
	[[nodiscard]] bool in_set(int i) const;

private:
	kset* set_;
	kobject** objs_ = nullptr;
	int n_ = 0;
	bool failed_ = false;
};
inline kset* to_kset(kobject* k) { return k ? container_of(k, &kset::kobj) : nullptr; }
inline kset* kset_get(kset* s) { return s ? to_kset(kobject_get(&s->kobj)) : nullptr; }
inline void kset_put(kset* s) { kobject_put(&s->kobj); }

// Events.
[[nodiscard]] int add_uevent_var(uevent_env* env, const char* fmt, ...) __printf(2, 3);
int kobject_uevent_env(kobject* k, kobject_action action, char* extra[]);
int kobject_uevent(kobject* k, kobject_action action);
[[nodiscard]] int kobject_parse_action_name(const char* buf, size_t count, kobject_action* type);
extern u64 uevent_seqnum;
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];

// Test hook: called with every finished environment (before delivery).
extern void (*uevent_observer)(kobject* k, const char* action, uevent_env* env);
// The netlink socket (protocol 15) every event is broadcast on.
struct sock;
extern sock* uevent_netlink_sock;

// The top-level sets of the object tree.
extern kobject* kernel_kobj;
extern kobject* firmware_kobj;
// /sys/kernel/mm (mm/mm_sysfs.cpp), made by vm_sysfs_dir_init (-ENOMEM on failure).
extern kobject* mm_kobj;
int vm_sysfs_dir_init();
