// The machinery the three System V kinds share: the namespace, the
// identifier tables with their key lookup and permission checks, object
// memory that outlives removal while sleepers hold it, the two layouts of
// the permission record, and the listings under /proc/sysvipc.
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/ipc.h>
#include <zuvex/kernel.h>
#include <zuvex/proc.h>
#include <zuvex/proc_fs.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/user_account.h>
#include <zuvex/vmalloc.h>
#include <zuvex/workqueue.h>

ipc_ns init_ipc_ns = { .count = { 1 } };

ipc_ns* current_ipc_ns()
{
	// One namespace in this build: every task's nsproxy names it (or none
	// yet, early in boot).
	return &init_ipc_ns;
}

// --- object memory -----------------------------------------------------------

namespace {

// In front of every record: the count while the object lives, then the
// link of its deferred free.  Large records come from vmalloc, whose free
// may sleep and so runs from a work item after the grace period.
struct ipc_block_header {
	union {
		atomic_t refs;
		rcu_head rcu;
		work free_work;
	};
	bool vmalloced;
};
constexpr size_t IPC_HEADER_SIZE = (sizeof(ipc_block_header) + 15) & ~size_t{ 15 };
static_assert(IPC_HEADER_SIZE == 16 || IPC_HEADER_SIZE == 32);

ipc_block_header* header_of(ipc_object* o)
{
	return reinterpret_cast<ipc_block_header*>(reinterpret_cast<char*>(o) - IPC_HEADER_SIZE);
}

void ipc_object_free_work(work* w)
{
	auto* h = container_of(w, &ipc_block_header::free_work);
	vfree(h);
}

void ipc_object_free_now(rcu_head* r)
{
	auto* h = container_of(r, &ipc_block_header::rcu);
	if (h->vmalloced) {
		INIT_WORK(&h->free_work, ipc_object_free_work);
		(void)schedule_work(&h->free_work);
		return;
	}
	kfree(h);
}

} // namespace

ipc_object* ipc_object_alloc(size_t size)
{
	size_t total = size + IPC_HEADER_SIZE;
	if (total < size)
		return nullptr;
	bool vm = total > PAGE_SIZE;
	void* p = vm ? vmalloc(total) : kmalloc(total, GFP_KERNEL);
	if (!p)
		return nullptr;
	memset(p, 0, total);
	auto* h = static_cast<ipc_block_header*>(p);
	atomic_set(&h->refs, 1);
	h->vmalloced = vm;
	auto* o = reinterpret_cast<ipc_object*>(static_cast<char*>(p) + IPC_HEADER_SIZE);
	spin_lock_init(&o->lock);
	return o;
}

bool ipc_object_get(ipc_object* o)
{
	atomic_inc(&header_of(o)->refs);
	return true;
}

void ipc_object_put(ipc_object* o)
{
	ipc_block_header* h = header_of(o);
	if (atomic_dec_and_test(&h->refs))
		call_rcu(&h->rcu, ipc_object_free_now);
}

void* ipc_buffer_alloc(size_t size)
{
	return size > PAGE_SIZE ? vmalloc(size) : kmalloc(size, GFP_KERNEL);
}

void ipc_buffer_free(void* p, size_t size)
{
	if (size > PAGE_SIZE)
		vfree(p);
	else
		kfree(p);
}

// --- identifier tables --------------------------------------------------------

void ipc_id_table_init(ipc_id_table* t)
{
	__init_rwsem(&t->rw_mutex, "&ids->rw_mutex");
	t->in_use = 0;
	t->seq = 0;
	t->seq_max = IPC_SEQ_MAX;
	idr_init(&t->slots.map);
}

namespace {

// The RCU read side keeps a found object in memory, the object lock keeps
// its fields still; on this kernel each is "preemption off", so an object
// lock is held as the pair and let go as the pair.  Only the handle and
// the /proc listing's iterator (which hands a locked object from one call
// to the next) take them.
void object_lock(ipc_object* o) __no_lock_analysis
{
	rcu_read_lock();
	spin_lock(&o->lock);
}

void object_unlock(ipc_object* o) __no_lock_analysis
{
	spin_unlock(&o->lock);
	rcu_read_unlock();
}

// The live object in the slot, locked, or null.
ipc_object* object_lock_slot(ipc_id_table* t, int slot) __no_lock_analysis
{
	rcu_read_lock();
	ipc_object* o = t->slots.find(slot);
	if (!o) {
		rcu_read_unlock();
		return nullptr;
	}
	spin_lock(&o->lock);
	if (o->deleted) {
		object_unlock(o);
		return nullptr;
	}
	return o;
}

int slot_of(int id) { return static_cast<int>(static_cast<unsigned>(id) % IPC_SLOTS); }
bool seq_matches(ipc_object* o, int id)
{
	return static_cast<unsigned long>(static_cast<unsigned>(id) / IPC_SLOTS) == o->seq;
}

} // namespace

void ipc_locked::take()
{
	object_lock(o_);
	locked_ = true;
	count_ = preempt_count();
}

void ipc_locked::fail(int err)
{
	object_unlock(o_);
	locked_ = false;
	o_ = nullptr;
	err_ = err;
}

ipc_locked::ipc_locked(ipc_id_table* t, int id, ipc_find how)
{
	o_ = object_lock_slot(t, slot_of(id));
	if (!o_) {
		err_ = -EINVAL;
		return;
	}
	locked_ = true;
	count_ = preempt_count();
	if (how == ipc_find::id && !seq_matches(o_, id))
		fail(-EIDRM);
}

ipc_locked::ipc_locked(ipc_id_table* t, int id, ipc_for_change_t) : ipc_locked(t, id, ipc_find::id)
{
	debug_lock_check(rwsem_is_locked(&t->rw_mutex), "ipc object changed without its table's lock");
	if (!o_)
		return;
	uid_t euid = current_euid();
	if (euid != o_->cuid && euid != o_->uid && !capable(CAP_SYS_ADMIN))
		fail(-EPERM);
}

// Scanning stops after in_use objects.
ipc_locked::ipc_locked(ipc_id_table* t, s32 key, ipc_by_key_t)
{
	debug_lock_check(rwsem_is_locked(&t->rw_mutex), "ipc key looked up without its table's lock");
	err_ = -ENOENT;
	int seen = 0;
	for (int slot = 0; slot < IPC_SLOTS && seen < t->in_use; slot++) {
		ipc_object* o = t->slots.find(slot);
		if (!o)
			continue;
		seen++;
		if (o->key != key)
			continue;
		o_ = o;
		err_ = 0;
		take();
		return;
	}
}

ipc_locked::ipc_locked(ipc_object* o) : o_(o) { take(); }

ipc_locked::~ipc_locked()
{
	if (locked_)
		unlock();
}

void ipc_locked::unlock()
{
	debug_lock_check(locked_, "ipc object handle released twice");
	if (!locked_)
		return;
	debug_lock_check(preempt_count() == count_, "preemption count changed under an ipc object handle");
	locked_ = false;
	object_unlock(o_);
}

void ipc_locked::lock()
{
	debug_lock_check(o_ && !locked_, "ipc object handle taken twice");
	take();
}

int ipc_get_or_create(ipc_ns* ns, ipc_id_table* t, const ipc_kind_ops* ops, ipc_get_params* params)
{
	int r;
	do {
		bool reserved = idr_pre_get(&t->slots.map, GFP_KERNEL);
		if (params->key == IPC_PRIVATE) {
			if (!reserved)
				return -ENOMEM;
			rwsem_write_guard g(&t->rw_mutex);
			r = ops->create(ns, params);
			continue;
		}
		rwsem_write_guard g(&t->rw_mutex);
		ipc_locked q(t, params->key, ipc_by_key);
		if (!q) {
			if (!(params->flags & IPC_CREAT))
				r = -ENOENT;
			else if (!reserved)
				r = -ENOMEM;
			else
				r = ops->create(ns, params);
			continue;
		}
		if ((params->flags & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL)) {
			r = -EEXIST;
			continue;
		}
		r = ops->more_checks ? ops->more_checks(q.get(), params) : 0;
		if (!r && ipc_check_mode(q.get(), static_cast<u16>(params->flags)))
			r = -EACCES;
		if (!r)
			r = ops->associate(q.get(), params->flags);
		if (!r)
			r = q->id;
	} while (r == -EAGAIN);
	return r;
}

int ipc_id_insert(ipc_id_table* t, ipc_locked& q, int limit)
{
	if (limit > IPC_SLOTS)
		limit = IPC_SLOTS;
	if (t->in_use >= limit)
		return -ENOSPC;
	ipc_object* o = q.get();
	o->deleted = 0;
	int slot;
	int err = t->slots.get_new_above(o, 0, &slot);
	if (err)
		return err;
	t->in_use++;
	const cred* c = current_cred();
	o->uid = o->cuid = c->euid;
	o->gid = o->cgid = c->egid;
	o->seq = t->seq;
	t->seq = t->seq >= t->seq_max ? 0 : static_cast<u16>(t->seq + 1);
	o->id = static_cast<int>(o->seq) * IPC_SLOTS + slot;
	return slot;
}

void ipc_id_remove(ipc_id_table* t, ipc_locked& q)
{
	t->slots.remove(q->id % IPC_SLOTS);
	t->in_use--;
	q->deleted = 1;
}

int ipc_check_mode(ipc_object* o, u16 requested)
{
	int want = (requested >> 6 | requested >> 3 | requested) & 7;
	int granted = o->mode;
	uid_t euid = current_euid();
	if (euid == o->cuid || euid == o->uid)
		granted >>= 6;
	else if (in_group_p(o->cgid) || in_group_p(o->gid))
		granted >>= 3;
	if ((want & ~granted & 7) && !capable(CAP_IPC_OWNER))
		return -1;
	return security_ipc_may_access(o, static_cast<s16>(requested));
}

void ipc_perm_update(const ipc64_perm* in, ipc_object* o)
{
	o->uid = in->uid;
	o->gid = in->gid;
	o->mode = static_cast<u16>((o->mode & ~0777) | (in->mode & 0777));
}

void ipc_perm_fill64(ipc_object* o, ipc64_perm* out)
{
	out->key = o->key;
	out->uid = o->uid;
	out->gid = o->gid;
	out->cuid = o->cuid;
	out->cgid = o->cgid;
	out->mode = o->mode;
	out->seq = static_cast<u16>(o->seq);
}

namespace {
u16 old_uid(u32 id) { return static_cast<u16>(id >= 65536 ? static_cast<u32>(overflowuid) : id); }
u16 old_gid(u32 id) { return static_cast<u16>(id >= 65536 ? static_cast<u32>(overflowgid) : id); }
} // namespace

void ipc_perm_to_old(const ipc64_perm* in, ipc_perm* out)
{
	out->key = in->key;
	out->uid = old_uid(in->uid);
	out->gid = old_gid(in->gid);
	out->cuid = old_uid(in->cuid);
	out->cgid = old_gid(in->cgid);
	out->mode = in->mode;
	out->seq = in->seq;
}

int ipc_cmd_version(int* cmd)
{
	if (*cmd & IPC_64) {
		*cmd ^= IPC_64;
		return IPC_64;
	}
	return 0;
}

int ipc_highest_slot(ipc_id_table* t)
{
	if (!t->in_use)
		return -1;
	if (t->in_use == IPC_SLOTS)
		return IPC_SLOTS - 1;
	int seen = 0, highest = -1;
	for (int slot = 0; slot < IPC_SLOTS && seen < t->in_use; slot++)
		if (t->slots.find(slot)) {
			seen++;
			highest = slot;
		}
	return highest;
}

// --- /proc/sysvipc ------------------------------------------------------------

namespace {

struct sysvipc_view {
	const char* path;
	const char* header;
	int kind;
	int (*show)(seq_stream*, ipc_object*);
};

struct sysvipc_iter {
	ipc_ns* ns;
	sysvipc_view* view;
};

ipc_id_table* iter_table(seq_stream* m)
{
	auto* it = static_cast<sysvipc_iter*>(m->owner_data);
	return &it->ns->ids[it->view->kind];
}

// The first object in a slot at or above s, locked, with the position set
// after it.
ipc_object* sysvipc_find(ipc_id_table* t, loff_t s, loff_t* pos)
{
	int below = 0;
	for (int slot = 0; slot < s && slot < IPC_SLOTS; slot++)
		if (t->slots.find(slot))
			below++;
	if (below >= t->in_use)
		return nullptr;
	for (int slot = static_cast<int>(s); slot < IPC_SLOTS; slot++) {
		ipc_object* o = t->slots.find(slot);
		if (o) {
			object_lock(o);
			*pos = slot + 1;
			return o;
		}
	}
	return nullptr;
}

void* sysvipc_start(seq_stream* m, loff_t* pos) __no_lock_analysis
{
	ipc_id_table* t = iter_table(m);
	down_read(&t->rw_mutex);
	if (*pos < 0)
		return nullptr;
	if (*pos == 0)
		return seq_start_token;
	return sysvipc_find(t, *pos - 1, pos);
}

void* sysvipc_next(seq_stream* m, void* v, loff_t* pos)
{
	if (v && v != seq_start_token)
		object_unlock(static_cast<ipc_object*>(v));
	return sysvipc_find(iter_table(m), *pos, pos);
}

void sysvipc_stop(seq_stream* m, void* v) __no_lock_analysis
{
	if (v && v != seq_start_token)
		object_unlock(static_cast<ipc_object*>(v));
	up_read(&iter_table(m)->rw_mutex);
}

int sysvipc_show(seq_stream* m, void* v)
{
	auto* it = static_cast<sysvipc_iter*>(m->owner_data);
	// A line that does not fit shows as a full buffer, which the reader
	// grows and retries: the printers' overflow answer is not an error.
	if (v == seq_start_token)
		(void)seq_puts(m, it->view->header);
	else
		(void)it->view->show(m, static_cast<ipc_object*>(v));
	return 0;
}

const seq_ops sysvipc_seq_ops = {
	.start = sysvipc_start, .stop = sysvipc_stop, .next = sysvipc_next, .show = sysvipc_show
};

int sysvipc_file_open(inode* ino, file* f)
{
	auto* it = static_cast<sysvipc_iter*>(__seq_open_private(f, &sysvipc_seq_ops, sizeof(sysvipc_iter)));
	if (!it)
		return -ENOMEM;
	it->ns = current_ipc_ns();
	it->view = static_cast<sysvipc_view*>(PDE(ino)->data);
	return 0;
}

const file_ops sysvipc_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = sysvipc_file_open, .release = seq_release_private
};

} // namespace

void sysvipc_view_register(const char* path, const char* header, int kind, int (*show)(seq_stream*, ipc_object*))
{
	auto* v = kmalloc_obj<sysvipc_view>(GFP_KERNEL);
	if (!v)
		return;
	v->path = path;
	v->header = header;
	v->kind = kind;
	v->show = show;
	if (!proc_create_data(path, 0444, nullptr, &sysvipc_fops, v))
		kfree(v);
}

// --- boot ---------------------------------------------------------------------

namespace {

int __init ipc_boot_init()
{
	sem_boot_init();
	msg_boot_init();
	shm_boot_init();
	(void)ipc_ns_notifier_register(&init_ipc_ns);
	return 0;
}
device_initcall(ipc_boot_init);

} // namespace
