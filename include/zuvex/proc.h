// User processes: creation (fork, vfork, clone), program execution, exit
// and wait, and the namespace set every task points to.
#pragma once
#include <asm/ptrace.h>
#include <zuvex/sched.h>
#include <zuvex/cred.h>
#include <zuvex/spinlock.h>

struct pid;
struct pid_space;
struct fs_struct;

// The task-list lock: the process tree, exit states and parent links.
extern rwlock_t tasklist_lock;
extern int max_threads;
extern int nr_threads;
extern unsigned long total_forks;

long fork_new_process(unsigned long clone_flags, unsigned long stack_start, entry_regs* regs,
	unsigned long stack_size, user_ptr<int> parent_tid, int* child_tid);
task_struct* task_copy_for_fork(unsigned long clone_flags, unsigned long stack_start,
	entry_regs* regs, unsigned long stack_size, int* child_tid, pid* given_pid, int trace);
int process_count_get();
void free_task(task_struct* p);
void task_struct_destroy(task_struct* p);

// Architecture halves (process_32.cpp).
int fork_setup_child_thread(unsigned long clone_flags, unsigned long sp, unsigned long unused,
	task_struct* p, entry_regs* regs);
void fpu_save_before_fork(task_struct* parent);
// The task record copied, with a copy of the source's FPU state when it
// has one (-ENOMEM: the destination then has none).
[[nodiscard]] int task_struct_arch_copy(task_struct* dst, const task_struct* src);
// The user register frame at the top of the current task's kernel stack.
entry_regs* current_user_regs();
entry_regs* task_user_regs(task_struct* p);
void start_thread(entry_regs* regs, unsigned long ip, unsigned long sp);
void thread_reset_for_exec();
// Where a sleeping task waits (0 when running or unknown).
unsigned long task_wait_channel(task_struct* p);
void thread_exit_release_io(task_struct* p);
// Fatal when a dead task still owns an address space.
void thread_release_check(const task_struct* dead);
// Leaves the kernel thread for the user program whose frame is given.
[[noreturn]] void exec_return_to_user(const entry_regs* regs);

// Exit and wait.
void complete_and_exit(struct completion* c, long code);
[[noreturn]] void thread_group_exit(int code);
void exited_task_release(task_struct* p);
int allow_signal(int sig);
int disallow_signal(int sig);
// Turns the calling task into a kernel daemon: named from the format, no
// address space, the boot task's namespaces, files, limits and credentials,
// all signals blocked, a child of kthreadd.
void daemonize(const char* name, ...) __attribute__((format(printf, 1, 2)));
// Raised on every child report; waiters re-check their children.
void child_exit_wake();

constexpr int WNOHANG = 0x1, WUNTRACED = 0x2, WSTOPPED = 0x2, WEXITED = 0x4, WCONTINUED = 0x8,
	WNOWAIT = 0x01000000, __WNOTHREAD = 0x20000000, __WALL = 0x40000000, __WCLONE = 0x80000000;

// The soft RLIMIT_NPROC of a task (infinite until limits exist).
unsigned long task_rlimit_nproc(task_struct* p);
// Whether p ignores its children's exit signal, so they are released at once.
bool task_ignores_child_exit(task_struct* p);

// Namespace sets.
struct uts_namespace;
struct ipc_namespace;
struct mount_namespace;
struct net_namespace;
struct nsproxy {
	atomic_t count;
	uts_namespace* uts_ns;
	ipc_namespace* ipc_ns;
	mount_namespace* mnt_ns;
	pid_space* pid_ns;
	net_namespace* net_ns;
};
extern nsproxy init_nsproxy;
[[nodiscard]] int nsproxy_copy_for_fork(unsigned long flags, task_struct* child);
[[nodiscard]] int nsproxy_unshare(unsigned long flags, nsproxy** out, fs_struct* fs);
nsproxy* nsproxy_create(unsigned long flags, task_struct* task, fs_struct* fs);
void task_set_nsproxy(task_struct* task, nsproxy* n);
void task_drop_nsproxy(task_struct* task);
void nsproxy_free(nsproxy* n);
void nsproxy_cache_init();

// Program execution.
[[nodiscard]] int exec_program(const char* filename, user_ptr<const char* const> argv, user_ptr<const char* const> envp,
	entry_regs* regs);
// Runs a program in the calling kernel thread; returns only on failure.
int kernel_exec_program(const char* path, const char* const* argv, const char* const* envp);
void task_set_comm(task_struct* p, const char* name);
char* task_get_comm(char* buf, task_struct* p);
