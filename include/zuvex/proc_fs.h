// The proc filesystem: a registry of entries that any subsystem creates
// and removes at run time, shown as files and directories below /proc
// (fs/proc/*).
#pragma once
#include <zuvex/user_ptr.h>
#include <zuvex/completion.h>
#include <zuvex/fs.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>

struct pid;
struct pid_space;
struct task_struct;
struct proc_dir_entry;

// Legacy page-by-page read: (page, start out, offset, count, end-of-file
// out, data) → bytes.
using proc_read_callback = int (*)(char* page, char** start, long off, int count, int* eof, void* data);
using proc_write_callback = int (*)(file* f, user_ptr<const char> buffer, unsigned long count, void* data);

struct proc_dir_entry {
	u32 low_ino;
	u16 namelen;
	const char* name;
	u16 mode;
	u16 nlink;
	u32 uid, gid;
	loff_t size;
	const inode_operations* proc_iops;
	const file_ops* proc_fops;          // none: not registered yet, or being removed
	void* owner;
	proc_dir_entry* next;
	proc_dir_entry* parent;
	proc_dir_entry* subdir;
	void* data;
	proc_read_callback read_callback;
	proc_write_callback write_callback;
	atomic_t count;                     // use count
	int pde_users __guarded_by(pde_lock);                      // calls running inside the file operations
	spinlock_t pde_lock;
	completion* pde_unload_completion;
	list_head pde_openers __guarded_by(pde_lock);
};

// What an inode of the proc filesystem carries besides the inode.
struct proc_inode_info {
	pid* task_pid;
	int fd;
	void* op;                           // link getter, read or show function
	proc_dir_entry* pde;
	void* sysctl_header;
	void* sysctl_entry;
	inode vfs_inode;
};

inline proc_inode_info* PROC_I(inode* ino) { return container_of(ino, &proc_inode_info::vfs_inode); }
inline proc_dir_entry* PDE(inode* ino) { return PROC_I(ino)->pde; }

constexpr u32 PROC_DYNAMIC_FIRST = 0xF0000000;
constexpr unsigned long PROC_SUPER_MAGIC = 0x9FA0;

extern proc_dir_entry proc_root_entry;

[[nodiscard]] proc_dir_entry* create_proc_entry(const char* name, unsigned mode, proc_dir_entry* parent);
[[nodiscard]] proc_dir_entry* proc_create_data(const char* name, unsigned mode, proc_dir_entry* parent, const file_ops* fops,
	void* data);
[[nodiscard]] inline proc_dir_entry* proc_create(const char* name, unsigned mode, proc_dir_entry* parent, const file_ops* fops)
{
	return proc_create_data(name, mode, parent, fops, nullptr);
}
[[nodiscard]] proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
[[nodiscard]] proc_dir_entry* proc_mkdir_perm(const char* name, unsigned mode, proc_dir_entry* parent);
[[nodiscard]] proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* target);
void remove_proc_entry(const char* name, proc_dir_entry* parent);
void de_put(proc_dir_entry* de);
inline proc_dir_entry* de_get(proc_dir_entry* de)
{
	atomic_inc(&de->count);
	return de;
}

inode* proc_entry_inode_get(superblock* sb, u32 ino, proc_dir_entry* de);
[[nodiscard]] int proc_read_super(superblock* sb, void* data, int silent);
// The internal mount of the (only) pid namespace, made at boot.
extern vfsmount* proc_boot_mount;
int proc_mount_for_pid_ns(pid_space* ns);
void proc_release_pid_ns_mount(pid_space* ns);

// Registry directory operations (for entries with inode operations of
// their own that still list registry children).
dentry* proc_entry_lookup(proc_dir_entry* de, inode* dir, dentry* d);
int proc_entry_readdir(proc_dir_entry* de, file* f, void* buf, filldir_t filldir);
int proc_entries_in_use();

// /proc/tty: drivers with a read_proc slot publish tty/driver/<name>.
struct tty_driver;
void proc_tty_tree_init();
void proc_tty_add_driver_entry(tty_driver* d);
void proc_tty_remove_driver_entry(tty_driver* d);

// The process part of the root directory (process directories); the
// root asks it after the registry.
dentry* proc_process_lookup(inode* dir, dentry* d);
int proc_process_readdir(file* f, void* buf, filldir_t filldir);
int proc_process_count();
// Called when a task is reaped: its cached process and thread entries go.
void proc_drop_task_dentries(task_struct* task);

struct mm_struct;
// The address space's executable-file link (/proc/<pid>/exe): replace takes
// a reference to the new file (null clears) and drops the old one; copy
// gives a forked space its parent's link; the mapping counters drop the
// link with the last executable mapping.
void mm_exe_file_replace(mm_struct* mm, file* f);
void mm_exe_file_copy(mm_struct* oldmm, mm_struct* mm);
void mm_exe_file_vma_added(mm_struct* mm);
void mm_exe_file_vma_removed(mm_struct* mm);

// /proc/net (fs/proc/proc_net.cpp): the files of a network namespace.
// A seq_open_net stream's private area starts with the namespace pointer.
struct net_namespace;
struct seq_ops;
struct seq_stream;
[[nodiscard]] proc_dir_entry* proc_net_fops_create(net_namespace* net, const char* name, unsigned mode, const file_ops* fops);
void proc_net_remove(net_namespace* net, const char* name);
[[nodiscard]] proc_dir_entry* proc_net_mkdir(net_namespace* net, const char* name, proc_dir_entry* parent);
[[nodiscard]] int seq_open_net(inode* ino, file* f, const seq_ops* ops, int size);
[[nodiscard]] int single_open_net(inode* ino, file* f, int (*show)(seq_stream*, void*));
int seq_release_net(inode* ino, file* f);
int single_release_net(inode* ino, file* f);
// The process-level "net" directory: the task's namespace's /proc/net.
dentry* proc_net_task_lookup(task_struct* task, inode* dir, dentry* d);
int proc_net_task_readdir(task_struct* task, file* f, void* buf, filldir_t filldir);
