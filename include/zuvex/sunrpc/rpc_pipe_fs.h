// rpc_pipefs (net/sunrpc/rpc_pipe.cpp): the small in-memory filesystem
// through which the RPC code talks to user-space agents — fixed service
// directories, one directory with an "info" file per RPC client, and named
// pipes whose owners queue upcall messages that an agent reads and answers
// by writing.
#pragma once
#include <zuvex/user_ptr.h>
#include <zuvex/fs.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>
#include <zuvex/wait.h>
#include <zuvex/workqueue.h>

struct rpc_client;

constexpr unsigned long RPCAUTH_GSSMAGIC = 0x67596969;

// One upcall message, owned by the pipe's owner; errno is what the owner's
// destroy callback learns when the message is discarded.
struct rpc_pipe_msg {
	list_head list;
	void* data;
	size_t len;
	size_t copied;
	int errno_;
};

struct rpc_pipe_ops {
	// Copies (part of) the message to the reader, advancing copied.
	ssize_t (*upcall)(file* f, rpc_pipe_msg* msg, user_ptr<char> ubuf, size_t len);
	ssize_t (*downcall)(file* f, user_ptr<const char> ubuf, size_t len);
	void (*release_pipe)(inode* ino);
	int (*open_pipe)(inode* ino);
	void (*destroy_msg)(rpc_pipe_msg* msg);
};

// Pipe flags: upcalls are queued while nobody has the pipe open (for 30 s).
constexpr int RPC_PIPE_WAIT_FOR_OPEN = 1;
constexpr unsigned long RPC_UPCALL_TIMEOUT = 30000;

struct rpc_inode {
	inode vfs_inode;
	void* private_data;
	list_head pipe __guarded_by(lock);        // messages not yet read
	list_head in_upcall __guarded_by(lock);   // messages being read
	list_head in_downcall __guarded_by(lock);
	int pipelen;           // bytes queued in pipe
	int nreaders, nwriters, nkern_readwriters;
	waitqueue_head waitq;
	int flags;
	const rpc_pipe_ops* ops;   // none once the pipe is shut down
	delayed_work queue_timeout;
	spinlock_t lock;       // pipe, in_upcall and pipelen (upcalls come from tasks)
};

inline rpc_inode* RPC_I(inode* ino) { return container_of(ino, &rpc_inode::vfs_inode); }

[[nodiscard]] int register_rpc_pipefs();
void unregister_rpc_pipefs();

// Pins the internal mount: the mount or an error pointer.
[[nodiscard]] vfsmount* rpc_get_mount();
void rpc_put_mount();

// A client directory (path relative to the root, its parent existing)
// holding "info": the entry with a reference, or an error pointer.
[[nodiscard]] dentry* rpc_mkdir(const char* path, rpc_client* clnt);
int rpc_rmdir(dentry* d);
[[nodiscard]] dentry* rpc_mkpipe(dentry* parent, const char* name, void* priv, const rpc_pipe_ops* ops, int flags);
int rpc_unlink(dentry* d);
[[nodiscard]] int rpc_queue_upcall(inode* ino, rpc_pipe_msg* msg);
