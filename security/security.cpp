// The security hook table in force, its registration and the wrappers the
// rest of the kernel calls.
#include <zuvex/bug.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/string.h>

// Routes the kernel's security questions to one table of hooks: a wrapper fetches the table in
// force through ops() and calls the matching slot, passing its arguments on and handing back the
// answer. Start-up completes the default table, puts it in force and then runs the module
// initcalls. A module may replace the default table once, through register_security, which
// completes the module's own table first so that wrappers find its empty slots filled. Many inode
// wrappers answer for private inodes themselves and do not reach the table.
security_operations* security_active_ops;
// Only the first member is given; the rest start as zero, so the hook slots are null until
// security_fill_defaults runs. The table's address also serves as the mark that no module has
// registered yet.
security_operations security_default_ops = { "default" };
// Empty means that no module has been chosen. The extra byte leaves room for the terminator after
// a name of full length.
char security_chosen_name[SECURITY_NAME_MAX + 1];

namespace {

// Never returns null. The pointer is read again at each hook call, so a table put in force by
// register_security is used from the next call on.
security_operations* ops()
{
	// The table is put in force early in start-up; the wrappers must not
	// run before that, but answering with the defaults is the safe choice.
	if (!security_active_ops) [[unlikely]] {
		// Filled before it is published, so that nobody who finds the pointer set can meet a null
		// slot. When security_framework_init repeats the fill later, it changes nothing.
		security_fill_defaults(&security_default_ops);
		security_active_ops = &security_default_ops;
	}
	return security_active_ops;
}

// A null inode counts as not private, so such a call goes on to the hook instead of being waved
// through.
bool is_private(const inode* i) { return i && (i->i_flags & S_PRIVATE); }
// A dentry without an inode, such as a name that does not exist yet, is not private either.
// Wrappers that create a name therefore test the directory.
bool is_private(const dentry* d) { return d && is_private(d->d_inode); }

// The security modules started by security_framework_init; no module is
// built into this image.
using security_initcall_t = int (*)();
// An array needs at least one element, so a null entry stands in the empty list and the loop in
// security_framework_init skips it.
constexpr security_initcall_t security_initcalls[] = { nullptr };

// security=<name>: the one module that may register.
int __init security_option_handler(char* str)
{
	// strncpy writes no terminator when the name fills the whole count, so the next line sets it.
	// A longer name is cut to SECURITY_NAME_MAX characters.
	strncpy(security_chosen_name, str, SECURITY_NAME_MAX);
	security_chosen_name[SECURITY_NAME_MAX] = '\0';
	return 1;
}

} // namespace

__setup("security=", security_option_handler);

// The order matters: fill the default table, put it in force, then start the modules.
int __init security_framework_init()
{
	printk(KERN_INFO "Security Framework initialized\n");
	security_fill_defaults(&security_default_ops);
	// Has to come before the initcalls: register_security accepts a table only while the default
	// one is in force, and a pointer still null would make it answer -EAGAIN.
	security_active_ops = &security_default_ops;
	// The results are not looked at, so a module that fails to start does not keep later ones from
	// being called, and start-up still returns 0.
	for (security_initcall_t call : security_initcalls)
		if (call)
			call();
	return 0;
}

// Returns 0 when the table is now in force, -EINVAL for a null table and -EAGAIN when the default
// table is not the one in force. The pointer is kept, not a copy, so the table must stay valid
// while it is in force. The chosen name is not compared here; that question belongs to
// security_module_is_chosen.
int register_security(security_operations* o)
{
	if (!o) {
		printk(KERN_DEBUG "%s could not verify security_operations structure.\n", "register_security");
		return -EINVAL;
	}
	// A refused table is still completed, so its owner may use it itself.
	security_fill_defaults(o);
	// The first module wins. If A registers it gets 0; B then gets -EAGAIN and A stays in force.
	// Registering A a second time is refused in the same way.
	if (security_active_ops != &security_default_ops)
		return -EAGAIN;
	// Published only after the fill above, so wrappers running from now on find the default
	// answers in the slots the module left empty.
	security_active_ops = o;
	return 0;
}

// Asking can also decide. With no security= option, the first module to ask has its name stored
// and gets true; a second one with another name gets false, while the first gets true again if it
// repeats the question. With security=beta, a module named alpha gets false and beta gets true.
bool security_module_is_chosen(security_operations* o)
{
	// An empty name means that neither the option nor an earlier caller has made a choice.
	if (!security_chosen_name[0]) {
		strncpy(security_chosen_name, o->name, SECURITY_NAME_MAX);
		security_chosen_name[SECURITY_NAME_MAX] = '\0';
		return true;
	}
	// The stored name holds at most SECURITY_NAME_MAX characters, so the comparison stops there
	// too; a longer module name still matches its own cut form.
	return strncmp(o->name, security_chosen_name, SECURITY_NAME_MAX) == 0;
}

// The plain wrappers from here on add no check of their own: the slot's result is the caller's
// result, 0 to permit or a negative errno to refuse in the default answers.
int security_task_may_ptrace(task_struct* c, unsigned m) { return ops()->task_may_ptrace(c, m); }
int security_task_may_be_ptraced(task_struct* p) { return ops()->task_may_be_ptraced(p); }
int security_caps_get(task_struct* t, cap_set* e, cap_set* i, cap_set* p) { return ops()->caps_get(t, e, i, p); }
int security_caps_set(cred* n, const cred* o, const cap_set* e, const cap_set* i, const cap_set* p)
{
	return ops()->caps_set(n, o, e, i, p);
}
// The running task's own credentials are passed without taking a reference, unlike those of
// another task in task_capable below.
int security_current_capable(int cap) { return ops()->task_capable(current, current_cred(), cap, SECURITY_CAP_AUDIT); }

namespace {

// Another task's own credentials, held across the hook.
int task_capable(task_struct* t, int cap, int audit)
{
	// The other task may replace its credentials while the hook runs. The reference keeps this set
	// alive until c goes out of scope, which is after the hook has returned.
	cred_ref c = task_real_cred_ref(t);
	return ops()->task_capable(t, c.get(), cap, audit);
}

} // namespace

int security_task_capable(task_struct* t, int cap) { return task_capable(t, cap, SECURITY_CAP_AUDIT); }
// Asks the same question as security_task_capable with the same credentials; only the audit
// argument handed to the hook differs.
int security_task_capable_noaudit(task_struct* t, int cap) { return task_capable(t, cap, SECURITY_CAP_NOAUDIT); }
int security_syslog_may_access(int type) { return ops()->syslog_may_access(type); }
int security_sysctl_may_access(sysctl_table* table, int op) { return ops()->sysctl_may_access(table, op); }
int security_time_may_set() { return ops()->time_may_set(); }
// With the default hooks this succeeds without attaching anything, and security_cred_free_blob
// correspondingly does nothing.
int security_cred_copy_blob(cred* n, const cred* o, gfp_t g) { return ops()->cred_copy_blob(n, o, g); }
void security_cred_free_blob(cred* c) { ops()->cred_free_blob(c); }
void security_cred_note_commit(cred* n, const cred* o) { ops()->cred_note_commit(n, o); }
int security_task_may_setnice(task_struct* p, int n) { return ops()->task_may_setnice(p, n); }
int security_task_may_setscheduler(task_struct* p, int pol) { return ops()->task_may_setscheduler(p, pol); }
int security_task_may_setioprio(task_struct* p, int io) { return ops()->task_may_setioprio(p, io); }
int security_task_may_getioprio(task_struct* p) { return ops()->task_may_getioprio(p); }
int security_file_may_fcntl(file* f, unsigned c, unsigned long a) { return ops()->file_may_fcntl(f, c, a); }
int security_file_may_lock(file* f, unsigned c) { return ops()->file_may_lock(f, c); }
int security_file_note_owner(file* f) { return ops()->file_note_owner(f); }
int security_file_may_send_sigio(task_struct* t, file_owner* o, int s) { return ops()->file_may_send_sigio(t, o, s); }
int security_task_may_setuid(uid_t a, uid_t b, uid_t c, int k) { return ops()->task_may_setuid(a, b, c, k); }
int security_task_may_setgid(gid_t a, gid_t b, gid_t c, int k) { return ops()->task_may_setgid(a, b, c, k); }
int security_task_update_setuid_caps(cred* n, const cred* o, int k) { return ops()->task_update_setuid_caps(n, o, k); }
int security_task_may_setgroups(group_set* g) { return ops()->task_may_setgroups(g); }
int security_task_may_create(unsigned long f) { return ops()->task_may_create(f); }
int security_task_may_setpgid(task_struct* p, int pgid) { return ops()->task_may_setpgid(p, pgid); }
int security_task_may_getpgid(task_struct* p) { return ops()->task_may_getpgid(p); }
int security_task_may_getsid(task_struct* p) { return ops()->task_may_getsid(p); }
int security_task_may_setrlimit(unsigned r, rlimit* n) { return ops()->task_may_setrlimit(r, n); }
int security_may_kill(task_struct* t, siginfo* info, int sig, u32 secid) { return ops()->task_may_kill(t, info, sig, secid); }
int security_task_handle_prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5)
{
	return ops()->task_handle_prctl(option, a2, a3, a4, a5);
}
void security_task_note_proc_inode(task_struct* p, inode* i) { ops()->task_note_proc_inode(p, i); }
int security_proc_get_attr(task_struct* p, char* name, char** value) { return ops()->proc_get_attr(p, name, value); }
int security_proc_set_attr(task_struct* p, char* name, void* value, size_t size)
{
	return ops()->proc_set_attr(p, name, value, size);
}
int security_vm_may_commit(mm_struct* mm, long pages) { return ops()->vm_may_commit(mm, pages); }
int security_vm_may_commit_mm(mm_struct* mm, long pages)
{
	// The warning only reports. Execution continues, and a null mm is still handed to the hook.
	WARN_ON(!mm);
	return ops()->vm_may_commit(mm, pages);
}
// Charges the question to the running task's mm. That is null for a kernel thread, which is why
// this variant has no warning about it.
int security_vm_may_commit_kernel(long pages) { return ops()->vm_may_commit(current->mm, pages); }
int security_inode_alloc_blob(inode* i) { return ops()->inode_alloc_blob(i); }
// Counterpart of security_inode_alloc_blob. Neither of the two tests for a private inode, so both
// ends of a blob's life reach the module.
void security_inode_free_blob(inode* i) { ops()->inode_free_blob(i); }
int security_inode_needs_priv_drop(dentry* d) { return ops()->inode_needs_priv_drop(d); }
int security_inode_drop_priv(dentry* d) { return ops()->inode_drop_priv(d); }
int security_sb_copy_data(char* orig, char* copy) { return ops()->sb_copy_data(orig, copy); }
void security_sb_clone_mnt_opts(const superblock* o, superblock* n) { ops()->sb_clone_mnt_opts(o, n); }
int security_sb_parse_opts_str(char* options, security_mnt_opts* opts) { return ops()->sb_parse_opts_str(options, opts); }
// The id comes back through secid, not as a result; the default hook stores 0 there.
void security_task_getsecid(task_struct* p, u32* secid) { ops()->task_getsecid(p, secid); }
int security_netlink_may_send(sock* sk, skbuff* skb) { return ops()->netlink_may_send(sk, skb); }
int security_netlink_recv(skbuff* skb, int cap) { return ops()->netlink_recv(skb, cap); }
// A string obtained here is given back through security_release_secctx, so a module has to supply
// the two hooks as a pair.
int security_secid_to_secctx(u32 secid, char** secdata, u32* seclen) { return ops()->secid_to_secctx(secid, secdata, seclen); }
int security_secctx_to_secid(const char* secdata, u32 seclen, u32* secid)
{
	return ops()->secctx_to_secid(secdata, seclen, secid);
}
int security_unix_stream_connect(socket* so, socket* other, sock* newsk)
{
	return ops()->unix_stream_connect(so, other, newsk);
}
int security_unix_may_send(socket* so, socket* other) { return ops()->unix_may_send(so, other); }
int security_sock_rcv_skb(sock* sk, skbuff* skb) { return ops()->sock_rcv_skb(sk, skb); }
int security_socket_getpeersec_dgram(socket* so, skbuff* skb, u32* secid)
{
	return ops()->socket_getpeersec_dgram(so, skb, secid);
}
// Goes to the sk_get_secid slot despite the different name. The default there stores nothing, so
// the caller has to set *flow_secid beforehand if it reads it afterwards.
void security_sk_classify_flow(sock* sk, u32* flow_secid) { ops()->sk_get_secid(sk, flow_secid); }
void security_req_classify_flow(const request_sock* req, flow_info* fl) { ops()->req_classify_flow(req, fl); }
void security_sock_graft(sock* sk, socket* parent) { ops()->sock_graft(sk, parent); }
int security_inet_conn_request(sock* sk, skbuff* skb, request_sock* req)
{
	return ops()->inet_conn_request(sk, skb, req);
}
int security_file_may_mprotect(vm_area_struct* v, unsigned long r, unsigned long p)
{
	return ops()->file_may_mprotect(v, r, p);
}
int security_file_may_ioctl(file* f, unsigned c, unsigned long a) { return ops()->file_may_ioctl(f, c, a); }
int security_file_may_access(file* f, int mask) { return ops()->file_may_access(f, mask); }
int security_bprm_compute_creds(binprm* b) { return ops()->bprm_compute_creds(b); }
int security_bprm_may_exec(binprm* b) { return ops()->bprm_may_exec(b); }
int security_bprm_is_secure_exec(binprm* b) { return ops()->bprm_is_secure_exec(b); }
void security_bprm_before_commit_creds(binprm* b) { ops()->bprm_before_commit_creds(b); }
void security_bprm_after_commit_creds(binprm* b) { ops()->bprm_after_commit_creds(b); }
int security_sb_print_options(seq_stream* m, superblock* sb) { return ops()->sb_print_options(m, sb); }
int security_sb_may_mount(const char* dev, path* p, const char* type, unsigned long flags, void* data)
{
	return ops()->sb_may_mount(dev, p, type, flags, data);
}
int security_sb_may_graft(vfsmount* mnt, path* p) { return ops()->sb_may_graft(mnt, p); }
int security_sb_may_umount(vfsmount* mnt, int flags) { return ops()->sb_may_umount(mnt, flags); }
int security_sb_may_pivotroot(path* o, path* n) { return ops()->sb_may_pivotroot(o, n); }
void security_sb_note_add_mount(vfsmount* mnt, path* p) { ops()->sb_note_add_mount(mnt, p); }
void security_sb_note_remount(vfsmount* mnt, unsigned long flags, void* data) { ops()->sb_note_remount(mnt, flags, data); }
void security_sb_note_umount_close(vfsmount* mnt) { ops()->sb_note_umount_close(mnt); }
void security_sb_note_umount_busy(vfsmount* mnt) { ops()->sb_note_umount_busy(mnt); }
void security_sb_note_pivotroot(path* o, path* n) { ops()->sb_note_pivotroot(o, n); }

int security_inode_init_security(inode* i, inode* dir, char** name, void** value, size_t* len)
{
	// The same answer as the default hook gives, so a caller treats a private inode like one for
	// which no module has a label. name, value and len are left unwritten.
	if (is_private(i))
		return -EOPNOTSUPP;
	return ops()->inode_init_security(i, dir, name, value, len);
}

int security_inode_may_create(inode* dir, dentry* d, int mode)
{
	// The directory is tested because the new dentry may have no inode yet and would then never
	// count as private.
	if (is_private(dir))
		return 0;
	return ops()->inode_may_create(dir, d, mode);
}

// Names in a filesystem kept from users (S_PRIVATE) are not the module's
// business: it never sees them.
int security_inode_may_mknod(inode* dir, dentry* d, int mode, u32 dev)
{
	if (is_private(dir))
		return 0;
	return ops()->inode_may_mknod(dir, d, mode, dev);
}

int security_inode_may_mkdir(inode* dir, dentry* d, int mode)
{
	if (is_private(dir))
		return 0;
	return ops()->inode_may_mkdir(dir, d, mode);
}

int security_inode_may_symlink(inode* dir, dentry* d, const char* target)
{
	if (is_private(dir))
		return 0;
	return ops()->inode_may_symlink(dir, d, target);
}

int security_inode_may_link(dentry* old_dentry, inode* dir, dentry* new_dentry)
{
	// The source dentry already has an inode, the one that gains a name, so it decides here rather
	// than the directory.
	if (is_private(old_dentry))
		return 0;
	return ops()->inode_may_link(old_dentry, dir, new_dentry);
}

int security_inode_may_unlink(inode* dir, dentry* d)
{
	// Removal looks at the object being removed, not at the directory that holds it;
	// security_inode_may_rmdir does the same.
	if (is_private(d))
		return 0;
	return ops()->inode_may_unlink(dir, d);
}

int security_inode_may_rmdir(inode* dir, dentry* d)
{
	if (is_private(d))
		return 0;
	return ops()->inode_may_rmdir(dir, d);
}

int security_inode_may_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
	// Either side is enough to skip the hook. new_dentry has an inode only when the rename
	// replaces an existing name; otherwise it counts as not private and old_dentry alone decides.
	if (is_private(old_dentry) || is_private(new_dentry))
		return 0;
	return ops()->inode_may_rename(old_dir, old_dentry, new_dir, new_dentry);
}

int security_inode_setattr(dentry* d, inode_attr_change* attr)
{
	// For a private inode the 0 lets the change go ahead without the module being asked.
	if (is_private(d))
		return 0;
	return ops()->inode_may_setattr(d, attr);
}

int security_inode_may_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags)
{
	if (is_private(d))
		return 0;
	return ops()->inode_may_setxattr(d, name, value, size, flags);
}

void security_inode_note_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags)
{
	// Mirrors the test in security_inode_may_setxattr, so a module is not told of a change it was
	// never asked about.
	if (is_private(d))
		return;
	ops()->inode_note_setxattr(d, name, value, size, flags);
}

int security_inode_may_getxattr(dentry* d, const char* name)
{
	if (is_private(d))
		return 0;
	return ops()->inode_may_getxattr(d, name);
}

int security_inode_may_listxattr(dentry* d)
{
	if (is_private(d))
		return 0;
	return ops()->inode_may_listxattr(d);
}

int security_inode_may_removexattr(dentry* d, const char* name)
{
	if (is_private(d))
		return 0;
	return ops()->inode_may_removexattr(d, name);
}

int security_inode_get_sec_xattr(const inode* i, const char* name, void** buffer, u8 alloc)
{
	if (is_private(i))
		return 0;
	return ops()->inode_get_sec_xattr(i, name, buffer, alloc);
}

int security_inode_set_sec_xattr(inode* i, const char* name, const void* value, size_t size, int flags)
{
	if (is_private(i))
		return 0;
	return ops()->inode_set_sec_xattr(i, name, value, size, flags);
}

int security_inode_list_sec_xattrs(inode* i, char* buffer, size_t size)
{
	// Zero reads as an empty list, which is also what the default hook reports.
	if (is_private(i))
		return 0;
	return ops()->inode_list_sec_xattrs(i, buffer, size);
}

void security_release_secctx(char* secdata, u32 seclen) { ops()->release_secctx(secdata, seclen); }

void security_d_instantiate(dentry* d, inode* i)
{
	// Tests the inode passed in, not the one in the dentry, which may not be attached yet. A null
	// inode is not private, so the hook can be called with i null and a module has to cope with
	// that.
	if (is_private(i))
		return;
	ops()->d_note_instantiate(d, i);
}

int security_sb_set_mnt_opts(superblock* sb, security_mnt_opts* o) { return ops()->sb_set_mnt_opts(sb, o); }

// addr is the value that the default hook holds against mmap_min_addr. addr_only is passed on for
// a module's use; the default ignores it.
int security_file_may_mmap(file* f, unsigned long reqprot, unsigned long prot, unsigned long flags,
	unsigned long addr, unsigned long addr_only)
{
	return ops()->file_may_mmap(f, reqprot, prot, flags, addr, addr_only);
}

int security_ipc_may_access(ipc_object* o, s16 flag) { return ops()->ipc_may_access(o, flag); }
// Messages have blobs of their own, apart from those of the queue they travel in. The queue,
// shared memory and semaphore hooks below all take an ipc_object, so the compiler does not notice
// when one kind is passed to the wrapper of another.
int security_msg_alloc_blob(ipc_message* m) { return ops()->msg_alloc_blob(m); }
void security_msg_free_blob(ipc_message* m) { ops()->msg_free_blob(m); }
int security_msq_alloc_blob(ipc_object* q) { return ops()->msq_alloc_blob(q); }
void security_msq_free_blob(ipc_object* q) { ops()->msq_free_blob(q); }
int security_msq_may_associate(ipc_object* q, int flags) { return ops()->msq_may_associate(q, flags); }
int security_msq_may_msgctl(ipc_object* q, int cmd) { return ops()->msq_may_msgctl(q, cmd); }
int security_msq_may_msgsnd(ipc_object* q, ipc_message* m, int flags) { return ops()->msq_may_msgsnd(q, m, flags); }
int security_msq_may_msgrcv(ipc_object* q, ipc_message* m, task_struct* target, long type, int mode)
{
	return ops()->msq_may_msgrcv(q, m, target, type, mode);
}
int security_shm_alloc_blob(ipc_object* s) { return ops()->shm_alloc_blob(s); }
void security_shm_free_blob(ipc_object* s) { ops()->shm_free_blob(s); }
int security_shm_may_associate(ipc_object* s, int flags) { return ops()->shm_may_associate(s, flags); }
int security_shm_may_shmctl(ipc_object* s, int cmd) { return ops()->shm_may_shmctl(s, cmd); }
int security_shm_may_shmat(ipc_object* s, char* addr, int flags) { return ops()->shm_may_shmat(s, addr, flags); }
int security_sem_alloc_blob(ipc_object* s) { return ops()->sem_alloc_blob(s); }
void security_sem_free_blob(ipc_object* s) { ops()->sem_free_blob(s); }
int security_sem_may_associate(ipc_object* s, int flags) { return ops()->sem_may_associate(s, flags); }
int security_sem_may_semctl(ipc_object* s, int cmd) { return ops()->sem_may_semctl(s, cmd); }
// nsops is the number of entries behind sops. The wrapper checks neither, so a hook has to rely on
// the caller for a matching pair.
int security_sem_may_semop(ipc_object* s, sembuf* sops, unsigned nsops, int alter)
{
	return ops()->sem_may_semop(s, sops, nsops, alter);
}
