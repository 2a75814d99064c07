// The default hooks: what every slot of the table does when no security
// module supplies it.  Most slots are the capability rules or a fixed
// answer; one guards mappings at low addresses.
#include <zuvex/compiler.h>
#include <zuvex/kernel.h>
#include <zuvex/security.h>
#include <asm/page.h>

// The lowest address an unprivileged program may map starts at one page:
// were page zero mappable, a null pointer the kernel follows would read
// memory a user placed there, and a user program's own null dereference
// reads its page instead of faulting (trinity's children spun for ever on
// a null list head read through a page they had mapped at 0).  Root may
// lower it through vm/mmap_min_addr.
unsigned long mmap_min_addr = PAGE_SIZE;

// The limit is read at each call, so a changed mmap_min_addr applies to the next mapping. The
// fifth argument is the start address; the others are ignored. With a 4096-byte page and the
// initial limit, addr 4095 needs CAP_SYS_RAWIO while addr 4096 passes without asking. At a limit
// of 0 no unsigned address lies below it, so the capability is never consulted.
int default_file_may_mmap(file*, unsigned long, unsigned long, unsigned long, unsigned long addr, unsigned long)
{
	// Only a mapping below the limit asks for (and records) the capability.
	if (addr < mmap_min_addr && !capable(CAP_SYS_RAWIO))
		return -EACCES;
	// Reached for an address at or above the limit, or for a low one whose task holds the
	// capability.
	return 0;
}

namespace {

// Left undefined on purpose of use: only the specialisation for function pointers has a body, so a
// slot of another type fails to compile.
template <typename F, int V>
struct answer;
// Splits the slot's own pointer type into result and parameters, so that fn gets exactly the
// signature the slot needs and no cast is involved. For a slot of type int (*)(inode*) and V = 0,
// fn is an int function that takes an inode* and returns 0.
template <typename R, typename... A, int V>
struct answer<R (*)(A...), V> {
	// V is returned as R, so this fits only slots with a result; a void slot has to go through
	// nothing instead.
	static R fn(A...) { return V; }
};

template <typename F>
struct nothing;
// Matches void slots only. A slot that returns a value does not compile here, which keeps a hook
// with an answer from being filled without one.
template <typename... A>
struct nothing<void (*)(A...)> {
	static void fn(A...) {}
};

// The slots that give a security id: there is none, so id 0.
template <typename F>
struct no_secid;
// The shape is fixed at two parameters with the id's address second; any other slot type is
// refused at compile time.
template <typename T>
struct no_secid<void (*)(T, u32*)> {
	// Writes through secid without a null test, so the caller has to pass a real address. The
	// store matters: the caller reads the id afterwards and would otherwise see whatever was there
	// before.
	static void fn(T, u32* secid) { *secid = 0; }
};

// Looks only at the option count and leaves the superblock alone: a count of 0 gives 0, a count of
// 2 gives -EOPNOTSUPP. opts is dereferenced untested and so must not be null.
int default_sb_set_mnt_opts(superblock*, security_mnt_opts* opts)
{
	// No option means nothing to refuse; any option is one we cannot honour.
	return opts->num_mnt_opts ? -EOPNOTSUPP : 0;
}

// F is deduced from both arguments and the two must agree, so a default whose signature differs
// from the slot's is a compile error rather than a bad call later.
template <typename F>
void fill(F& slot, F def)
{
	// A null slot is one the module did not supply. Keeping the others lets a module override
	// single hooks, and makes a second fill of the same table harmless.
	if (!slot)
		slot = def;
}
// V comes first so that a caller names just the answer, as in fill_answer<0>(slot), and F follows
// from the slot.
template <int V, typename F>
void fill_answer(F& slot)
{
	fill(slot, &answer<F, V>::fn);
}
template <typename F>
void fill_nothing(F& slot)
{
	fill(slot, &nothing<F>::fn);
}
template <typename F>
void fill_no_secid(F& slot)
{
	fill(slot, &no_secid<F>::fn);
}

} // namespace

// Completes the table in place. The wrappers call through their slots without a null test, so a
// slot added to the table needs a line here too; without it, a module that does not supply the
// hook leaves a null pointer to be called.
void security_fill_defaults(security_operations* o)
{
	fill(o->task_may_ptrace, cap_task_may_ptrace);
	fill(o->task_may_be_ptraced, cap_task_may_be_ptraced);
	fill(o->caps_get, cap_caps_get);
	fill(o->caps_set, cap_caps_set);
	fill(o->task_capable, cap_cred_capable);
	// An answer of 0 permits: with no module there is no rule beyond the capability ones.
	fill_answer<0>(o->acct_may_switch);
	fill_answer<0>(o->sysctl_may_access);
	fill_answer<0>(o->quota_may_control);
	fill_answer<0>(o->quota_may_enable);
	fill(o->syslog_may_access, cap_syslog_may_access);
	fill(o->time_may_set, cap_time_may_set);
	fill(o->vm_may_commit, cap_vm_may_commit);
	fill(o->bprm_compute_creds, cap_bprm_compute_creds);
	fill_answer<0>(o->bprm_may_exec);
	fill(o->bprm_is_secure_exec, cap_bprm_is_secure_exec);
	fill_nothing(o->bprm_before_commit_creds);
	fill_nothing(o->bprm_after_commit_creds);
	// Success with nothing allocated, matched by a free that does nothing. Slots are filled one by
	// one, so a module that supplies an alloc hook without its free hook gets the empty free, and
	// its blobs are not released there.
	fill_answer<0>(o->sb_alloc_blob);
	fill_nothing(o->sb_free_blob);
	fill_answer<0>(o->sb_copy_data);
	fill_answer<0>(o->sb_may_kern_mount);
	fill_answer<0>(o->sb_print_options);
	fill_answer<0>(o->sb_may_statfs);
	fill_answer<0>(o->sb_may_mount);
	fill_answer<0>(o->sb_may_graft);
	fill_answer<0>(o->sb_may_umount);
	fill_nothing(o->sb_note_umount_close);
	fill_nothing(o->sb_note_umount_busy);
	fill_nothing(o->sb_note_remount);
	fill_nothing(o->sb_note_add_mount);
	fill_answer<0>(o->sb_may_pivotroot);
	fill_nothing(o->sb_note_pivotroot);
	fill(o->sb_set_mnt_opts, default_sb_set_mnt_opts);
	fill_nothing(o->sb_clone_mnt_opts);
	fill_answer<0>(o->sb_parse_opts_str);
	fill_answer<0>(o->inode_alloc_blob);
	fill_nothing(o->inode_free_blob);
	// Says that there is no security attribute to give a new inode, the same answer the wrapper
	// gives for a private inode.
	fill_answer<-EOPNOTSUPP>(o->inode_init_security);
	fill_answer<0>(o->inode_may_create);
	fill_answer<0>(o->inode_may_link);
	fill_answer<0>(o->inode_may_unlink);
	fill_answer<0>(o->inode_may_symlink);
	fill_answer<0>(o->inode_may_mkdir);
	fill_answer<0>(o->inode_may_rmdir);
	fill_answer<0>(o->inode_may_mknod);
	fill_answer<0>(o->inode_may_rename);
	fill_answer<0>(o->inode_may_readlink);
	fill_answer<0>(o->inode_may_follow_link);
	fill_answer<0>(o->inode_may_access);
	fill_answer<0>(o->inode_may_setattr);
	fill_answer<0>(o->inode_may_getattr);
	fill_nothing(o->inode_note_delete);
	fill(o->inode_may_setxattr, cap_inode_may_setxattr);
	fill_nothing(o->inode_note_setxattr);
	fill_answer<0>(o->inode_may_getxattr);
	fill_answer<0>(o->inode_may_listxattr);
	fill(o->inode_may_removexattr, cap_inode_may_removexattr);
	fill(o->inode_needs_priv_drop, cap_inode_needs_priv_drop);
	fill(o->inode_drop_priv, cap_inode_drop_priv);
	fill_answer<-EOPNOTSUPP>(o->inode_get_sec_xattr);
	fill_answer<-EOPNOTSUPP>(o->inode_set_sec_xattr);
	// Zero here means that no names were listed; the buffer is not touched.
	fill_answer<0>(o->inode_list_sec_xattrs);
	fill_no_secid(o->inode_get_secid);
	fill_answer<0>(o->file_may_access);
	fill_answer<0>(o->file_alloc_blob);
	fill_nothing(o->file_free_blob);
	fill_answer<0>(o->file_may_ioctl);
	fill(o->file_may_mmap, default_file_may_mmap);
	fill_answer<0>(o->file_may_mprotect);
	fill_answer<0>(o->file_may_lock);
	fill_answer<0>(o->file_may_fcntl);
	fill_answer<0>(o->file_note_owner);
	fill_answer<0>(o->file_may_send_sigio);
	fill_answer<0>(o->file_may_receive);
	fill_answer<0>(o->file_may_open);
	fill_answer<0>(o->task_may_create);
	fill_nothing(o->cred_free_blob);
	fill_answer<0>(o->cred_copy_blob);
	fill_nothing(o->cred_note_commit);
	fill_answer<0>(o->cred_act_as_secid);
	fill_answer<0>(o->cred_create_files_as);
	fill_answer<0>(o->task_may_setuid);
	fill(o->task_update_setuid_caps, cap_task_update_setuid_caps);
	fill_answer<0>(o->task_may_setgid);
	fill_answer<0>(o->task_may_setpgid);
	fill_answer<0>(o->task_may_getpgid);
	fill_answer<0>(o->task_may_getsid);
	fill_no_secid(o->task_getsecid);
	fill_answer<0>(o->task_may_setgroups);
	fill(o->task_may_setnice, cap_task_may_setnice);
	fill(o->task_may_setioprio, cap_task_may_setioprio);
	fill_answer<0>(o->task_may_getioprio);
	fill_answer<0>(o->task_may_setrlimit);
	fill(o->task_may_setscheduler, cap_task_may_setscheduler);
	fill_answer<0>(o->task_may_getscheduler);
	fill_answer<0>(o->task_may_move_memory);
	fill_answer<0>(o->task_may_kill);
	fill_answer<0>(o->task_may_reap);
	fill(o->task_handle_prctl, cap_task_handle_prctl);
	fill_nothing(o->task_note_proc_inode);
	fill_answer<0>(o->ipc_may_access);
	fill_no_secid(o->ipc_get_secid);
	fill_answer<0>(o->msg_alloc_blob);
	fill_nothing(o->msg_free_blob);
	fill_answer<0>(o->msq_alloc_blob);
	fill_nothing(o->msq_free_blob);
	fill_answer<0>(o->msq_may_associate);
	fill_answer<0>(o->msq_may_msgctl);
	fill_answer<0>(o->msq_may_msgsnd);
	fill_answer<0>(o->msq_may_msgrcv);
	fill_answer<0>(o->shm_alloc_blob);
	fill_nothing(o->shm_free_blob);
	fill_answer<0>(o->shm_may_associate);
	fill_answer<0>(o->shm_may_shmctl);
	fill_answer<0>(o->shm_may_shmat);
	fill_answer<0>(o->sem_alloc_blob);
	fill_nothing(o->sem_free_blob);
	fill_answer<0>(o->sem_may_associate);
	fill_answer<0>(o->sem_may_semctl);
	fill_answer<0>(o->sem_may_semop);
	fill(o->netlink_may_send, cap_netlink_may_send);
	fill(o->netlink_recv, cap_netlink_recv);
	fill_nothing(o->d_note_instantiate);
	// These two slots refuse with -EINVAL, since no module is there to know any attribute name.
	fill_answer<-EINVAL>(o->proc_get_attr);
	fill_answer<-EINVAL>(o->proc_set_attr);
	// Neither direction of the conversion exists without a module. As the default hands out no
	// context string, the default release_secctx below has nothing to free.
	fill_answer<-EOPNOTSUPP>(o->secid_to_secctx);
	fill_answer<-EOPNOTSUPP>(o->secctx_to_secid);
	fill_nothing(o->release_secctx);
	fill_answer<0>(o->unix_stream_connect);
	fill_answer<0>(o->unix_may_send);
	fill_answer<0>(o->socket_may_create);
	fill_answer<0>(o->socket_note_create);
	fill_answer<0>(o->socket_may_bind);
	fill_answer<0>(o->socket_may_connect);
	fill_answer<0>(o->socket_may_listen);
	fill_answer<0>(o->socket_may_accept);
	fill_nothing(o->socket_note_accept);
	fill_answer<0>(o->socket_may_sendmsg);
	fill_answer<0>(o->socket_may_recvmsg);
	fill_answer<0>(o->socket_may_getsockname);
	fill_answer<0>(o->socket_may_getpeername);
	fill_answer<0>(o->socket_may_getsockopt);
	fill_answer<0>(o->socket_may_setsockopt);
	fill_answer<0>(o->socket_may_shutdown);
	fill_answer<0>(o->sock_rcv_skb);
	fill_answer<-ENOPROTOOPT>(o->socket_getpeersec_conn);
	fill_answer<-ENOPROTOOPT>(o->socket_getpeersec_dgram);
	fill_answer<0>(o->sk_alloc_blob);
	fill_nothing(o->sk_free_blob);
	fill_nothing(o->sk_clone_blob);
	// Unlike the fill_no_secid slots, this one stores nothing, so the id the caller passed in
	// keeps its value.
	fill_nothing(o->sk_get_secid);
	fill_nothing(o->sock_graft);
	fill_answer<0>(o->inet_conn_request);
	fill_nothing(o->inet_csk_note_clone);
	fill_nothing(o->inet_note_established);
	fill_nothing(o->req_classify_flow);
}
