// The security hook table and its wrappers.  Every slot of the table in
// force holds a hook: the default policy (the capability rules plus fixed
// answers) fills whatever a module leaves empty.
#pragma once
#include <zuvex/cred.h>
#include <zuvex/slab.h>


constexpr int SECURITY_CAP_NOAUDIT = 0;
constexpr int SECURITY_CAP_AUDIT = 1;
constexpr unsigned SECURITY_NAME_MAX = 10;
// Internal inodes of pseudo filesystems are never shown to the module.
constexpr unsigned S_PRIVATE = 0x200;

struct inode;
struct dentry;
struct file;
struct superblock;
struct vfsmount;
struct inode_attr_change;
struct mm_struct;
struct vm_area_struct;
struct binprm;
struct lookup_state;
struct fs_type;
struct sysctl_table;
struct seq_stream;
struct kstatfs;
struct path;
struct file_owner;
struct siginfo;
struct ipc_object;
struct sembuf;
struct ipc_message;
struct sock;
struct socket;
struct skbuff;
struct sockaddr;
struct msghdr;
struct request_sock;
struct flow_info;
struct rlimit;
struct group_set;

// The parsed security mount options of one mount.
struct security_mnt_opts {
	char** mnt_opts;
	int* mnt_opts_flags;
	int num_mnt_opts;
};

struct security_operations {
	char name[SECURITY_NAME_MAX];
	// Tasks, credentials, system controls and program execution.
	int (*task_may_ptrace)(task_struct* child, unsigned int mode);
	int (*task_may_be_ptraced)(task_struct* parent);
	int (*caps_get)(task_struct* target, cap_set* effective, cap_set* inheritable, cap_set* permitted);
	int (*caps_set)(cred* n, const cred* old, const cap_set* effective, const cap_set* inheritable,
		const cap_set* permitted);
	int (*task_capable)(task_struct* t, const cred* c, int cap, int audit);
	int (*acct_may_switch)(file* f);
	int (*sysctl_may_access)(sysctl_table* table, int op);
	int (*quota_may_control)(int cmds, int type, int id, superblock* sb);
	int (*quota_may_enable)(dentry* d);
	int (*syslog_may_access)(int type);
	int (*time_may_set)();
	int (*vm_may_commit)(mm_struct* mm, long pages);
	int (*bprm_compute_creds)(binprm* b);
	int (*bprm_may_exec)(binprm* b);
	int (*bprm_is_secure_exec)(binprm* b);
	void (*bprm_before_commit_creds)(binprm* b);
	void (*bprm_after_commit_creds)(binprm* b);
	// Superblocks and mounts.
	int (*sb_alloc_blob)(superblock* sb);
	void (*sb_free_blob)(superblock* sb);
	int (*sb_copy_data)(char* orig, char* copy);
	int (*sb_may_kern_mount)(superblock* sb, int flags, void* data);
	int (*sb_print_options)(seq_stream* m, superblock* sb);
	int (*sb_may_statfs)(dentry* d);
	int (*sb_may_mount)(const char* dev_name, path* p, const char* type, unsigned long flags, void* data);
	int (*sb_may_graft)(vfsmount* mnt, path* p);
	int (*sb_may_umount)(vfsmount* mnt, int flags);
	void (*sb_note_umount_close)(vfsmount* mnt);
	void (*sb_note_umount_busy)(vfsmount* mnt);
	void (*sb_note_remount)(vfsmount* mnt, unsigned long flags, void* data);
	void (*sb_note_add_mount)(vfsmount* mnt, path* p);
	int (*sb_may_pivotroot)(path* old_path, path* new_path);
	void (*sb_note_pivotroot)(path* old_path, path* new_path);
	int (*sb_set_mnt_opts)(superblock* sb, security_mnt_opts* opts);
	void (*sb_clone_mnt_opts)(const superblock* old_sb, superblock* new_sb);
	int (*sb_parse_opts_str)(char* options, security_mnt_opts* opts);
	// Inodes.
	int (*inode_alloc_blob)(inode* i);
	void (*inode_free_blob)(inode* i);
	int (*inode_init_security)(inode* i, inode* dir, char** name, void** value, size_t* len);
	int (*inode_may_create)(inode* dir, dentry* d, int mode);
	int (*inode_may_link)(dentry* old_dentry, inode* dir, dentry* new_dentry);
	int (*inode_may_unlink)(inode* dir, dentry* d);
	int (*inode_may_symlink)(inode* dir, dentry* d, const char* target);
	int (*inode_may_mkdir)(inode* dir, dentry* d, int mode);
	int (*inode_may_rmdir)(inode* dir, dentry* d);
	int (*inode_may_mknod)(inode* dir, dentry* d, int mode, u32 dev);
	int (*inode_may_rename)(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
	int (*inode_may_readlink)(dentry* d);
	int (*inode_may_follow_link)(dentry* d, lookup_state* nd);
	int (*inode_may_access)(inode* i, int mask);
	int (*inode_may_setattr)(dentry* d, inode_attr_change* attr);
	int (*inode_may_getattr)(vfsmount* mnt, dentry* d);
	void (*inode_note_delete)(inode* i);
	int (*inode_may_setxattr)(dentry* d, const char* name, const void* value, size_t size, int flags);
	void (*inode_note_setxattr)(dentry* d, const char* name, const void* value, size_t size, int flags);
	int (*inode_may_getxattr)(dentry* d, const char* name);
	int (*inode_may_listxattr)(dentry* d);
	int (*inode_may_removexattr)(dentry* d, const char* name);
	int (*inode_needs_priv_drop)(dentry* d);
	int (*inode_drop_priv)(dentry* d);
	int (*inode_get_sec_xattr)(const inode* i, const char* name, void** buffer, u8 alloc);
	int (*inode_set_sec_xattr)(inode* i, const char* name, const void* value, size_t size, int flags);
	int (*inode_list_sec_xattrs)(inode* i, char* buffer, size_t size);
	void (*inode_get_secid)(const inode* i, u32* secid);
	// Open files.
	int (*file_may_access)(file* f, int mask);
	int (*file_alloc_blob)(file* f);
	void (*file_free_blob)(file* f);
	int (*file_may_ioctl)(file* f, unsigned int cmd, unsigned long arg);
	int (*file_may_mmap)(file* f, unsigned long reqprot, unsigned long prot, unsigned long flags,
		unsigned long addr, unsigned long addr_only);
	int (*file_may_mprotect)(vm_area_struct* vma, unsigned long reqprot, unsigned long prot);
	int (*file_may_lock)(file* f, unsigned int cmd);
	int (*file_may_fcntl)(file* f, unsigned int cmd, unsigned long arg);
	int (*file_note_owner)(file* f);
	int (*file_may_send_sigio)(task_struct* t, file_owner* owner, int signum);
	int (*file_may_receive)(file* f);
	int (*file_may_open)(file* f, const cred* c);
	// Tasks and credentials.
	int (*task_may_create)(unsigned long clone_flags);
	void (*cred_free_blob)(cred* c);
	int (*cred_copy_blob)(cred* n, const cred* old, gfp_t gfp);
	void (*cred_note_commit)(cred* n, const cred* old);
	int (*cred_act_as_secid)(cred* n, u32 secid);
	int (*cred_create_files_as)(cred* n, inode* i);
	int (*task_may_setuid)(uid_t id0, uid_t id1, uid_t id2, int flags);
	int (*task_update_setuid_caps)(cred* n, const cred* old, int flags);
	int (*task_may_setgid)(gid_t id0, gid_t id1, gid_t id2, int flags);
	int (*task_may_setpgid)(task_struct* p, int pgid);
	int (*task_may_getpgid)(task_struct* p);
	int (*task_may_getsid)(task_struct* p);
	void (*task_getsecid)(task_struct* p, u32* secid);
	int (*task_may_setgroups)(group_set* groups);
	int (*task_may_setnice)(task_struct* p, int nice);
	int (*task_may_setioprio)(task_struct* p, int ioprio);
	int (*task_may_getioprio)(task_struct* p);
	int (*task_may_setrlimit)(unsigned int resource, rlimit* new_rlim);
	int (*task_may_setscheduler)(task_struct* p, int policy);
	int (*task_may_getscheduler)(task_struct* p);
	int (*task_may_move_memory)(task_struct* p);
	int (*task_may_kill)(task_struct* p, siginfo* info, int sig, u32 secid);
	int (*task_may_reap)(task_struct* p);
	int (*task_handle_prctl)(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		unsigned long arg5);
	void (*task_note_proc_inode)(task_struct* p, inode* i);
	// System V IPC.
	int (*ipc_may_access)(ipc_object* ipcp, s16 flag);
	void (*ipc_get_secid)(ipc_object* ipcp, u32* secid);
	int (*msg_alloc_blob)(ipc_message* msg);
	void (*msg_free_blob)(ipc_message* msg);
	int (*msq_alloc_blob)(ipc_object* msq);
	void (*msq_free_blob)(ipc_object* msq);
	int (*msq_may_associate)(ipc_object* msq, int msqflg);
	int (*msq_may_msgctl)(ipc_object* msq, int cmd);
	int (*msq_may_msgsnd)(ipc_object* msq, ipc_message* msg, int msqflg);
	int (*msq_may_msgrcv)(ipc_object* msq, ipc_message* msg, task_struct* target, long type, int mode);
	int (*shm_alloc_blob)(ipc_object* shp);
	void (*shm_free_blob)(ipc_object* shp);
	int (*shm_may_associate)(ipc_object* shp, int shmflg);
	int (*shm_may_shmctl)(ipc_object* shp, int cmd);
	int (*shm_may_shmat)(ipc_object* shp, char* shmaddr, int shmflg);
	int (*sem_alloc_blob)(ipc_object* sma);
	void (*sem_free_blob)(ipc_object* sma);
	int (*sem_may_associate)(ipc_object* sma, int semflg);
	int (*sem_may_semctl)(ipc_object* sma, int cmd);
	int (*sem_may_semop)(ipc_object* sma, sembuf* sops, unsigned nsops, int alter);
	// Netlink, dentries, /proc attributes, security contexts, local sockets.
	int (*netlink_may_send)(sock* sk, skbuff* skb);
	int (*netlink_recv)(skbuff* skb, int cap);
	void (*d_note_instantiate)(dentry* d, inode* i);
	int (*proc_get_attr)(task_struct* p, char* name, char** value);
	int (*proc_set_attr)(task_struct* p, char* name, void* value, size_t size);
	int (*secid_to_secctx)(u32 secid, char** secdata, u32* seclen);
	int (*secctx_to_secid)(const char* secdata, u32 seclen, u32* secid);
	void (*release_secctx)(char* secdata, u32 seclen);
	int (*unix_stream_connect)(socket* so, socket* other, sock* newsk);
	int (*unix_may_send)(socket* so, socket* other);
	// Sockets and inet connections.
	int (*socket_may_create)(int family, int type, int protocol, int kern);
	int (*socket_note_create)(socket* so, int family, int type, int protocol, int kern);
	int (*socket_may_bind)(socket* so, sockaddr* address, int addrlen);
	int (*socket_may_connect)(socket* so, sockaddr* address, int addrlen);
	int (*socket_may_listen)(socket* so, int backlog);
	int (*socket_may_accept)(socket* so, socket* newsock);
	void (*socket_note_accept)(socket* so, socket* newsock);
	int (*socket_may_sendmsg)(socket* so, msghdr* msg, int size);
	int (*socket_may_recvmsg)(socket* so, msghdr* msg, int size, int flags);
	int (*socket_may_getsockname)(socket* so);
	int (*socket_may_getpeername)(socket* so);
	int (*socket_may_getsockopt)(socket* so, int level, int optname);
	int (*socket_may_setsockopt)(socket* so, int level, int optname);
	int (*socket_may_shutdown)(socket* so, int how);
	int (*sock_rcv_skb)(sock* sk, skbuff* skb);
	int (*socket_getpeersec_conn)(socket* so, user_ptr<char> optval, user_ptr<int> optlen, unsigned len);
	int (*socket_getpeersec_dgram)(socket* so, skbuff* skb, u32* secid);
	int (*sk_alloc_blob)(sock* sk, int family, gfp_t priority);
	void (*sk_free_blob)(sock* sk);
	void (*sk_clone_blob)(const sock* sk, sock* newsk);
	void (*sk_get_secid)(sock* sk, u32* secid);
	void (*sock_graft)(sock* sk, socket* parent);
	int (*inet_conn_request)(sock* sk, skbuff* skb, request_sock* req);
	void (*inet_csk_note_clone)(sock* newsk, const request_sock* req);
	void (*inet_note_established)(sock* sk, skbuff* skb);
	void (*req_classify_flow)(const request_sock* req, flow_info* fl);
};

// The table is a name followed by exactly 156 hook slots.
constexpr unsigned SECURITY_NR_SLOTS = 156;
static_assert(__builtin_offsetof(security_operations, task_may_ptrace) % sizeof(void*) == 0);
static_assert((sizeof(security_operations) - __builtin_offsetof(security_operations, task_may_ptrace)) / sizeof(void*)
	== SECURITY_NR_SLOTS);
static_assert((__builtin_offsetof(security_operations, req_classify_flow) - __builtin_offsetof(security_operations, task_may_ptrace))
	/ sizeof(void*) == SECURITY_NR_SLOTS - 1);
static_assert((__builtin_offsetof(security_operations, file_may_mmap) - __builtin_offsetof(security_operations, task_may_ptrace))
	/ sizeof(void*) == 67);
static_assert((__builtin_offsetof(security_operations, sk_get_secid) - __builtin_offsetof(security_operations, task_may_ptrace))
	/ sizeof(void*) == 150);

// The default hooks, one slot.
int default_file_may_mmap(file* f, unsigned long reqprot, unsigned long prot, unsigned long flags,
	unsigned long addr, unsigned long addr_only);
// Lowest address a task without CAP_SYS_RAWIO may map (vm tunable; 0 at boot).
extern unsigned long mmap_min_addr;

extern security_operations security_default_ops;
extern security_operations* security_active_ops;
extern char security_chosen_name[SECURITY_NAME_MAX + 1];

int security_framework_init();
void security_fill_defaults(security_operations* ops);
[[nodiscard]] int register_security(security_operations* ops);
bool security_module_is_chosen(security_operations* ops);

int security_task_may_ptrace(task_struct* child, unsigned int mode);
int security_task_may_be_ptraced(task_struct* parent);
int security_caps_get(task_struct* target, cap_set* e, cap_set* i, cap_set* p);
int security_caps_set(cred* n, const cred* old, const cap_set* e, const cap_set* i, const cap_set* p);
int security_current_capable(int cap);
int security_task_capable(task_struct* t, int cap);
int security_task_capable_noaudit(task_struct* t, int cap);
int security_syslog_may_access(int type);
// Whether op (read 4, write 2, execute 1) on a sysctl entry is allowed: 0 or a negative errno.
[[nodiscard]] int security_sysctl_may_access(sysctl_table* table, int op);
int security_time_may_set();
int security_cred_copy_blob(cred* n, const cred* old, gfp_t gfp);
void security_cred_free_blob(cred* c);
void security_cred_note_commit(cred* n, const cred* old);
int security_task_may_setnice(task_struct* p, int nice);
int security_task_may_setscheduler(task_struct* p, int policy);
int security_task_may_setioprio(task_struct* p, int ioprio);
int security_task_may_getioprio(task_struct* p);
int security_inode_init_security(inode* i, inode* dir, char** name, void** value, size_t* len);
int security_inode_may_create(inode* dir, dentry* d, int mode);
int security_inode_may_mknod(inode* dir, dentry* d, int mode, u32 dev);
int security_inode_may_mkdir(inode* dir, dentry* d, int mode);
int security_inode_may_symlink(inode* dir, dentry* d, const char* target);
int security_inode_may_link(dentry* old_dentry, inode* dir, dentry* new_dentry);
int security_inode_may_unlink(inode* dir, dentry* d);
int security_inode_may_rmdir(inode* dir, dentry* d);
int security_inode_may_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry);
int security_inode_setattr(dentry* d, inode_attr_change* attr);
int security_inode_may_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
void security_inode_note_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
int security_inode_may_getxattr(dentry* d, const char* name);
int security_inode_may_listxattr(dentry* d);
int security_inode_may_removexattr(dentry* d, const char* name);
// The module's own attributes (the suffix after "security."): the length,
// with an allocated copy in *buffer when alloc is set.
int security_inode_get_sec_xattr(const inode* i, const char* name, void** buffer, u8 alloc);
int security_inode_set_sec_xattr(inode* i, const char* name, const void* value, size_t size, int flags);
int security_inode_list_sec_xattrs(inode* i, char* buffer, size_t size);
void security_release_secctx(char* secdata, u32 seclen);
void security_d_instantiate(dentry* d, inode* i);
int security_sb_set_mnt_opts(superblock* sb, security_mnt_opts* opts);
int security_file_may_mmap(file* f, unsigned long reqprot, unsigned long prot, unsigned long flags,
	unsigned long addr, unsigned long addr_only);
int security_file_may_fcntl(file* f, unsigned int cmd, unsigned long arg);
int security_file_may_lock(file* f, unsigned int cmd);
// System V IPC objects and messages.
int security_ipc_may_access(ipc_object* o, s16 flag);
int security_msg_alloc_blob(ipc_message* m);
void security_msg_free_blob(ipc_message* m);
int security_msq_alloc_blob(ipc_object* q);
void security_msq_free_blob(ipc_object* q);
int security_msq_may_associate(ipc_object* q, int flags);
int security_msq_may_msgctl(ipc_object* q, int cmd);
int security_msq_may_msgsnd(ipc_object* q, ipc_message* m, int flags);
int security_msq_may_msgrcv(ipc_object* q, ipc_message* m, task_struct* target, long type, int mode);
int security_shm_alloc_blob(ipc_object* s);
void security_shm_free_blob(ipc_object* s);
int security_shm_may_associate(ipc_object* s, int flags);
int security_shm_may_shmctl(ipc_object* s, int cmd);
int security_shm_may_shmat(ipc_object* s, char* addr, int flags);
int security_sem_alloc_blob(ipc_object* s);
void security_sem_free_blob(ipc_object* s);
int security_sem_may_associate(ipc_object* s, int flags);
int security_sem_may_semctl(ipc_object* s, int cmd);
int security_sem_may_semop(ipc_object* s, sembuf* sops, unsigned nsops, int alter);
int security_file_note_owner(file* f);
int security_file_may_send_sigio(task_struct* t, file_owner* owner, int signum);
int security_task_may_setuid(uid_t id0, uid_t id1, uid_t id2, int kind);
int security_task_may_setgid(gid_t id0, gid_t id1, gid_t id2, int kind);
int security_task_update_setuid_caps(cred* n, const cred* old, int kind);
int security_task_may_setgroups(group_set* groups);
int security_task_may_create(unsigned long clone_flags);
int security_task_may_setpgid(task_struct* p, int pgid);
int security_task_may_getpgid(task_struct* p);
int security_task_may_getsid(task_struct* p);
int security_task_may_setrlimit(unsigned int resource, rlimit* new_rlim);
int security_may_kill(task_struct* t, siginfo* info, int sig, u32 secid);
int security_task_handle_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
	unsigned long arg5);
void security_task_note_proc_inode(task_struct* p, inode* i);
int security_proc_get_attr(task_struct* p, char* name, char** value);
int security_proc_set_attr(task_struct* p, char* name, void* value, size_t size);
int security_vm_may_commit(mm_struct* mm, long pages);
// The given address space (a warning when there is none), and the current
// task's, which kernel threads lack, without one.
int security_vm_may_commit_mm(mm_struct* mm, long pages);
int security_vm_may_commit_kernel(long pages);
[[nodiscard]] int security_inode_alloc_blob(inode* i);
void security_inode_free_blob(inode* i);
// Whether a write must drop the file's privileges (negative error, 0 no,
// positive yes), and the drop itself.
[[nodiscard]] int security_inode_needs_priv_drop(dentry* d);
[[nodiscard]] int security_inode_drop_priv(dentry* d);
int security_sb_copy_data(char* orig, char* copy);
void security_sb_clone_mnt_opts(const superblock* old_sb, superblock* new_sb);
int security_sb_parse_opts_str(char* options, security_mnt_opts* opts);
void security_task_getsecid(task_struct* p, u32* secid);
int security_netlink_may_send(sock* sk, skbuff* skb);
int security_netlink_recv(skbuff* skb, int cap);
int security_secid_to_secctx(u32 secid, char** secdata, u32* seclen);
int security_secctx_to_secid(const char* secdata, u32 seclen, u32* secid);
int security_unix_stream_connect(socket* so, socket* other, sock* newsk);
int security_unix_may_send(socket* so, socket* other);
int security_sock_rcv_skb(sock* sk, skbuff* skb);
int security_socket_getpeersec_dgram(socket* so, skbuff* skb, u32* secid);
// The flow's security id is the sock's (the caller passes the flow's field).
void security_sk_classify_flow(sock* sk, u32* flow_secid);
void security_req_classify_flow(const request_sock* req, flow_info* fl);
void security_sock_graft(sock* sk, socket* parent);
int security_inet_conn_request(sock* sk, skbuff* skb, request_sock* req);
int security_file_may_mprotect(vm_area_struct* v, unsigned long reqprot, unsigned long prot);
int security_file_may_ioctl(file* f, unsigned int cmd, unsigned long arg);
int security_file_may_access(file* f, int mask);
int security_bprm_compute_creds(binprm* b);
int security_bprm_may_exec(binprm* b);
int security_bprm_is_secure_exec(binprm* b);
void security_bprm_before_commit_creds(binprm* b);
void security_bprm_after_commit_creds(binprm* b);
int security_sb_print_options(seq_stream* m, superblock* sb);
int security_sb_may_mount(const char* dev_name, path* p, const char* type, unsigned long flags, void* data);
int security_sb_may_graft(vfsmount* mnt, path* p);
int security_sb_may_umount(vfsmount* mnt, int flags);
int security_sb_may_pivotroot(path* old_path, path* new_path);
void security_sb_note_add_mount(vfsmount* mnt, path* p);
void security_sb_note_remount(vfsmount* mnt, unsigned long flags, void* data);
void security_sb_note_umount_close(vfsmount* mnt);
void security_sb_note_umount_busy(vfsmount* mnt);
void security_sb_note_pivotroot(path* old_path, path* new_path);

// The capability rules.
int cap_task_may_ptrace(task_struct* child, unsigned int mode);
int cap_task_may_be_ptraced(task_struct* parent);
int cap_caps_get(task_struct* target, cap_set* e, cap_set* i, cap_set* p);
int cap_caps_set(cred* n, const cred* old, const cap_set* e, const cap_set* i, const cap_set* p);
int cap_cred_capable(task_struct* t, const cred* c, int cap, int audit);
int cap_syslog_may_access(int type);
int cap_time_may_set();
int cap_task_may_setnice(task_struct* p, int nice);
int cap_task_may_setscheduler(task_struct* p, int policy);
int cap_task_may_setioprio(task_struct* p, int ioprio);
int cap_inode_may_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
int cap_inode_may_removexattr(dentry* d, const char* name);
int cap_inode_needs_priv_drop(dentry* d);
int cap_inode_drop_priv(dentry* d);
// The capabilities an executable carries: revision word, then permitted
// and inheritable words for capabilities 0-31 and 32-63.
struct file_cap_record {
	u32 magic_etc;
	struct { u32 permitted, inheritable; } data[2];
};
static_assert(sizeof(file_cap_record) == 20);
// Executables carry none here: the record is cleared and the answer is
// -ENODATA.
[[nodiscard]] int cap_read_file_caps(dentry* d, file_cap_record* out);
int cap_vm_may_commit(mm_struct* mm, long pages);
int cap_task_update_setuid_caps(cred* n, const cred* old, int kind);
int cap_task_handle_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
	unsigned long arg5);

// Memory management's overcommit decision: 0 or -ENOMEM.
int vm_commit_check(mm_struct* mm, long pages, bool admin);
int cap_bprm_compute_creds(binprm* b);
int cap_bprm_is_secure_exec(binprm* b);
int cap_netlink_may_send(sock* sk, skbuff* skb);
int cap_netlink_recv(skbuff* skb, int cap);
