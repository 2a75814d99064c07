// The NFS client (fs/nfs): shared server clients and mounted volumes, the
// file handles and attributes every reply carries, the per-file inode with
// its attribute cache, open-file contexts, the per-version procedure table
// that turns generic requests into NFS calls, and the MOUNT client.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/backing-dev.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/list.h>
#include <zuvex/net/in.h>
#include <zuvex/radix-tree.h>
#include <zuvex/rbtree.h>
#include <zuvex/spinlock.h>
#include <zuvex/sunrpc/clnt.h>
#include <zuvex/types.h>
#include <zuvex/wait.h>

struct rpc_cred;
struct seq_stream;

constexpr u32 NFS_PROGRAM = 100003, NFS_PORT = 2049;
constexpr u32 NFS_MNT_PROGRAM = 100005;
constexpr unsigned long NFS_SUPER_MAGIC = 0x6969;
constexpr unsigned NFS_MAXFHSIZE = 128, NFS2_FHSIZE = 32, NFS3_FHSIZE = 64;
constexpr unsigned NFS_MAXNAMLEN = 255, NFS_MAXPATHLEN = 1024, NFS3_MAXPATHLEN = 4096;
constexpr unsigned NFS_MAX_FILE_IO_SIZE = 1048576, NFS_DEF_FILE_IO_SIZE = 4096;
constexpr unsigned NFS_MAX_HOSTNAME = 4096;
constexpr u64 NFS_OFFSET_MAX = 0x7FFFFFFFFFFFFFFEull;


// Bits of nfs_debug (zuvex/sunrpc/debug.h).
constexpr unsigned NFSDBG_VFS = 0x0001, NFSDBG_DIRCACHE = 0x0002, NFSDBG_LOOKUPCACHE = 0x0004,
	NFSDBG_PAGECACHE = 0x0008, NFSDBG_PROC = 0x0010, NFSDBG_XDR = 0x0020, NFSDBG_FILE = 0x0040,
	NFSDBG_DIRECTIO = 0x0080, NFSDBG_CLIENT = 0x0200, NFSDBG_MOUNT = 0x0400;
// Prints when one of the bits is set in nfs_debug.
void nfs_trace(unsigned bits, const char* fmt, ...) __printf(2, 3);

// Mount flags (text options, binary nfs_mount_data, the volume record).
constexpr u32 NFS_MOUNT_SOFT = 0x1, NFS_MOUNT_INTR = 0x2, NFS_MOUNT_POSIX = 0x8, NFS_MOUNT_NOCTO = 0x10,
	NFS_MOUNT_NOAC = 0x20, NFS_MOUNT_TCP = 0x40, NFS_MOUNT_VER3 = 0x80, NFS_MOUNT_NONLM = 0x200,
	NFS_MOUNT_NOACL = 0x800, NFS_MOUNT_SECFLAVOUR = 0x2000, NFS_MOUNT_NORDIRPLUS = 0x4000,
	NFS_MOUNT_UNSHARED = 0x8000, NFS_MOUNT_LOOKUP_CACHE_NONEG = 0x10000, NFS_MOUNT_LOOKUP_CACHE_NONE = 0x20000,
	NFS_MOUNT_NORESVPORT = 0x40000;
// Volume capabilities.
constexpr u32 NFS_CAP_READDIRPLUS = 0x1, NFS_CAP_ACLS = 0x8;
constexpr int XPRT_TRANSPORT_RDMA = 256;

struct nfs_file_handle {
	u16 size;
	u8 data[NFS_MAXFHSIZE];
};

inline bool nfs_handle_equal(const nfs_file_handle* a, const nfs_file_handle* b)
{
	if (a->size != b->size)
		return false;
	for (u16 i = 0; i < a->size; i++)
		if (a->data[i] != b->data[i])
			return false;
	return true;
}

struct nfs_fsid {
	u64 major, minor;
};

// Bits of nfs_attributes::present.
constexpr u16 NFS_ATTR_WCC = 0x1, NFS_ATTR_FATTR = 0x2, NFS_ATTR_FATTR_V3 = 0x4, NFS_ATTR_CHANGE = 0x8,
	NFS_ATTR_WCC_CHANGE = 0x10, NFS_ATTR_REFERRAL = 0x20;

// Version-2 numbering of the file types.
enum nfs_ftype : u32 {
	NFNON = 0, NFREG = 1, NFDIR = 2, NFBLK = 3, NFCHR = 4, NFLNK = 5, NFSOCK = 6, NFBAD = 7, NFFIFO = 8,
};

struct nfs_attributes {
	u16 present;
	u64 size_before;
	timespec mtime_before, ctime_before;
	u32 type;
	u32 mode, nlink, uid, gid;
	u32 rdev;
	u64 size;
	u32 v2_blocksize, v2_blocks;   // version 2 space
	u64 used;                      // version 3 space, bytes
	nfs_fsid fsid;
	u64 fileid;
	timespec atime, mtime, ctime;
	u64 change_value, change_before;
	unsigned long fetched_at;
	unsigned long generation;
};

struct nfs_fsinfo {
	nfs_attributes* attrs;
	u32 rtmax, rtpref, rtmult, wtmax, wtpref, wtmult, dtpref;
	u64 maxfilesize;
	u32 lease_time;
};

struct nfs_fsstat {
	nfs_attributes* attrs;
	u64 tbytes, fbytes, abytes, tfiles, ffiles, afiles;
};

struct nfs_pathconf {
	nfs_attributes* attrs;
	u32 max_link, max_namelen;
};

struct nfs_volume_stats {
	u64 bytes[8];
	u32 events[25];
};
// Event counters.
enum nfs_event : unsigned {
	NFSIOS_INODEREVALIDATE = 0, NFSIOS_DENTRYREVALIDATE, NFSIOS_DATAINVALIDATE, NFSIOS_ATTRINVALIDATE,
	NFSIOS_VFSOPEN, NFSIOS_VFSLOOKUP, NFSIOS_VFSACCESS, NFSIOS_VFSUPDATEPAGE, NFSIOS_VFSREADPAGE,
	NFSIOS_VFSREADPAGES, NFSIOS_VFSWRITEPAGE, NFSIOS_VFSWRITEPAGES, NFSIOS_VFSGETDENTS, NFSIOS_VFSSETATTR,
	NFSIOS_VFSFLUSH, NFSIOS_VFSFSYNC, NFSIOS_VFSLOCK, NFSIOS_VFSRELEASE, NFSIOS_CONGESTIONWAIT,
	NFSIOS_SETATTRTRUNC, NFSIOS_EXTENDWRITE, NFSIOS_SILLYRENAME, NFSIOS_SHORTREAD, NFSIOS_SHORTWRITE,
	NFSIOS_DELAY, NFSIOS_COUNT,
};
static_assert(NFSIOS_COUNT == 25);

struct nfs_protocol_ops;
struct nfs_read_data;
struct nfs_write_data;
struct rpc_task;

// One server host at one address, version and transport, shared by its
// mounts.
struct nfs_client {
	atomic_t refcount;
	int state;   // 1 initialising, 0 ready, a negative errno once it failed
	sockaddr_in address;
	size_t address_len;
	char* hostname;
	list_head link;
	list_head volumes;
	rpc_client* rpc_handle;
	const nfs_protocol_ops* ops;
	int transport;
	rpc_cred* machine_cred;
};

// One mounted volume.
struct nfs_server {
	nfs_client* client;
	list_head client_entry;
	list_head global_entry;
	rpc_client* rpc;
	rpc_client* rpc_acl;
	void* lockd_host;
	nfs_volume_stats* stats;
	backing_dev_info backing_dev;
	u32 flags;
	u32 caps;
	unsigned rsize, read_pages, wsize, write_pages, wtmult, dtsize;
	u16 port;
	unsigned bsize;
	unsigned long acregmin, acregmax, acdirmin, acdirmax;
	unsigned namlen;
	nfs_fsid fsid;
	u64 max_file_size;
	unsigned long listed_at;
	u32 dev;
	void (*on_destroy)(nfs_server* server);
	// Users of the volume that keep its superblock active (an
	// asynchronous unlink in flight): nfs_super_hold and nfs_super_release.
	atomic_t active_users;
	atomic_t writeback_pages;
	sockaddr_in mount_addr;
	size_t mount_addr_len;
	u32 mount_vers;
	u16 mount_port, mount_proto;
	u32 flavour;   // the security flavour the mount asked for
};

// Bits of nfs_inode::state_bits and ::invalid.
constexpr unsigned NFS_INO_ADVISE_RDPLUS = 0, NFS_INO_STALE = 1, NFS_INO_ACL_LRU_SET = 2, NFS_INO_MOUNTPOINT = 3;
constexpr unsigned NFS_INO_INVALID_ATTR = 0x1, NFS_INO_INVALID_DATA = 0x2, NFS_INO_INVALID_ATIME = 0x4,
	NFS_INO_INVALID_ACCESS = 0x8, NFS_INO_INVALID_ACL = 0x10, NFS_INO_REVAL_PAGECACHE = 0x20,
	NFS_INO_REVAL_FORCED = 0x40;

// The lock of the list of inodes with access answers (fs/nfs/access.cpp),
// taken before an inode's own lock.
extern spinlock_t nfs_access_lock;

struct nfs_inode {
	u64 fileid;
	nfs_file_handle handle;
	unsigned long state_bits;
	unsigned invalid;
	unsigned long attr_time;
	unsigned long attr_timeout;
	unsigned long attr_timeout_since;
	u64 change_value;
	unsigned long attr_generation;
	unsigned long dir_change_count __guarded_by(lock);   // bumped by the attribute merge
	// The access cache (fs/nfs/access.cpp): answers by credential, oldest
	// first on access_lru; access_inode_link lists an inode with answers
	// for the shrinker.  The tree and the LRU are under lock.
	rb_root access_tree;
	list_head access_lru __guarded_by(lock);
	list_head access_inode_link __guarded_by(nfs_access_lock);
	u8 readdir_verifier[8];
	// The write requests attached to the file's pages, by page index (tag
	// 0: busy, tag 1: waiting for COMMIT), and their counts; under lock.
	radix_tree requests;
	unsigned long request_count __guarded_by(lock);
	unsigned long commit_count __guarded_by(lock);
	list_head open_contexts __guarded_by(lock);
	atomic_t silly_users;
	list_head silly_pending __guarded_by(lock);
	waitqueue_head wait;
	// Guards the attribute merge, invalid and the open contexts.
	spinlock_t lock;
	inode vfs_inode;
};

inline nfs_inode* NFS_I(inode* ino) { return container_of(ino, &nfs_inode::vfs_inode); }
inline nfs_server* NFS_SB(superblock* sb) { return static_cast<nfs_server*>(sb->s_fs_info); }
inline nfs_server* NFS_SERVER(inode* ino) { return NFS_SB(ino->i_sb); }
inline nfs_file_handle* NFS_FH(inode* ino) { return &NFS_I(ino)->handle; }
inline const nfs_protocol_ops* NFS_PROTO(inode* ino) { return NFS_SERVER(ino)->client->ops; }
inline rpc_client* NFS_CLIENT(inode* ino) { return NFS_SERVER(ino)->rpc; }
inline bool nfs_inode_stale(inode* ino) { return test_bit(NFS_INO_STALE, &NFS_I(ino)->state_bits); }
inline void nfs_inc_stats(inode* ino, nfs_event e) { NFS_SERVER(ino)->stats->events[e]++; }

// One open file (reference counted).
struct nfs_file_context {
	atomic_t refcount;
	// READ calls in flight under this context (each holds a reference):
	// the last close waits for them, so that the name and mount the
	// context holds are let go before close returns.
	atomic_t reads;
	path where;
	rpc_cred* cred;
	void* lock_owner;
	unsigned mode;
	unsigned long flags;
	int error;
	list_head link;
	u64 dir_cookie;
};
inline nfs_file_context* nfs_file_ctx(file* f) { return static_cast<nfs_file_context*>(f->private_data); }

// A directory entry decoded from a READDIR reply kept in a page.
struct nfs_dir_entry {
	u64 fileid;
	u64 cookie;
	u64 prev_cookie;
	const char* name;
	unsigned len;
	int eof;
	nfs_file_handle* fh;
	nfs_attributes* attrs;
};

// The procedures of one protocol version.
struct nfs_protocol_ops {
	u32 version;
	const dentry_ops* dentry_table;
	const inode_operations* dir_inode_ops;
	const inode_operations* file_inode_ops;
	int (*get_root)(nfs_server* server, nfs_file_handle* fh, nfs_fsinfo* info);
	int (*getattr)(nfs_server* server, nfs_file_handle* fh, nfs_attributes* attrs);
	int (*setattr)(dentry* d, nfs_attributes* attrs, inode_attr_change* change);
	int (*lookup)(inode* dir, const hashed_name* name, nfs_file_handle* fh, nfs_attributes* attrs);
	int (*access)(inode* ino, rpc_cred* cred, unsigned* mask);
	int (*readlink)(inode* ino, page* p, unsigned base, unsigned len);
	int (*create)(inode* dir, dentry* d, inode_attr_change* change, int open_flags);
	int (*remove)(inode* dir, const hashed_name* name);
	// The asynchronous REMOVE of a hidden name (fs/nfs/unlink.cpp): the
	// procedure into the message, and the end of the call (1 done, 0 when
	// it was restarted).
	void (*remove_async_setup)(rpc_call_message* msg, inode* dir);
	int (*remove_async_done)(rpc_task* task, inode* dir);
	int (*rename)(inode* old_dir, const hashed_name* old_name, inode* new_dir, const hashed_name* new_name);
	int (*link)(inode* ino, inode* dir, const hashed_name* name);
	int (*symlink)(inode* dir, dentry* d, page* p, unsigned len, inode_attr_change* change);
	int (*mkdir)(inode* dir, dentry* d, inode_attr_change* change);
	int (*rmdir)(inode* dir, const hashed_name* name);
	int (*readdir)(dentry* d, rpc_cred* cred, u64 cookie, page* p, unsigned count, int plus);
	int (*mknod)(inode* dir, dentry* d, inode_attr_change* change, u32 rdev);
	int (*statfs)(nfs_server* server, nfs_file_handle* fh, nfs_fsstat* stat);
	int (*fsinfo)(nfs_server* server, nfs_file_handle* fh, nfs_fsinfo* info);
	int (*pathconf)(nfs_server* server, nfs_file_handle* fh, nfs_pathconf* info);
	// Learns the volume's capabilities from the server; may be empty.
	int (*set_caps)(nfs_server* server, nfs_file_handle* fh);
	xdr_word* (*decode_dir_entry)(xdr_word* p, xdr_word* end, nfs_dir_entry* entry, int plus);
	int (*lock)(file* f, int cmd, file_lock* fl);
	// Refuses (-EINVAL) a lock range the version cannot carry; may be empty.
	int (*lock_bounds_check)(file_lock* fl);
	// File data: the setup steps choose the procedure and fill the call
	// message; the done steps return non-zero when they took the task over
	// (a restart after "try later").
	void (*read_setup)(nfs_read_data* d, rpc_call_message* msg);
	int (*read_done)(rpc_task* task, nfs_read_data* d);
	void (*write_setup)(nfs_write_data* d, rpc_call_message* msg);
	int (*write_done)(rpc_task* task, nfs_write_data* d);
	void (*commit_setup)(nfs_write_data* d, rpc_call_message* msg);
	int (*commit_done)(rpc_task* task, nfs_write_data* d);
	// Drops a version's cached ACLs of the inode; may be empty.
	void (*acl_cache_clear)(inode* ino);
};
extern const nfs_protocol_ops nfs_v2_clientops, nfs_v3_clientops;
extern const rpc_program_entry nfs_program;
extern rpc_program_stats nfs_rpcstat;

// The parsed options of one mount.
struct nfs_parsed_mount_data {
	u32 flags;
	int rsize, wsize, timeo, retrans;
	int acregmin, acregmax, acdirmin, acdirmax;
	int namlen;
	unsigned bsize;
	unsigned flavour_count;
	u32 flavour;
	char* client_addr_text;
	struct {
		sockaddr_in address;
		size_t address_len;
		char* hostname;
		u32 version;
		u16 port;
		u16 protocol;
	} mount_server;
	struct {
		sockaddr_in address;
		size_t address_len;
		char* hostname;
		char* export_path;
		u16 port;
		u16 protocol;
	} nfs_server;
};

// The binary mount record.
struct nfs_mount_data {
	int version;
	int fd;
	u8 old_root[NFS2_FHSIZE];
	int flags;
	int rsize, wsize, timeo, retrans, acregmin, acregmax, acdirmin, acdirmax;
	sockaddr_in addr;
	char hostname[256];
	int namlen;
	unsigned bsize;
	struct {
		u16 size;
		u8 data[64];
	} root;
	int pseudoflavor;
	char context[257];
};
static_assert(__builtin_offsetof(nfs_mount_data, flags) == 40 && __builtin_offsetof(nfs_mount_data, addr) == 76 &&
	__builtin_offsetof(nfs_mount_data, hostname) == 92 && __builtin_offsetof(nfs_mount_data, namlen) == 348 &&
	__builtin_offsetof(nfs_mount_data, root) == 356 && __builtin_offsetof(nfs_mount_data, pseudoflavor) == 424 &&
	__builtin_offsetof(nfs_mount_data, context) == 428);

// The MOUNT request of a text mount.
struct nfs_mount_request {
	sockaddr_in* address;
	size_t address_len;
	const char* hostname;
	const char* dirpath;
	u32 version;
	int protocol;
	nfs_file_handle* fh;
	int noresvport;
};
[[nodiscard]] int nfs_mnt_request(nfs_mount_request* req);

// Volumes and clients (fs/nfs/client.cpp).
[[nodiscard]] nfs_server* nfs_create_server(const nfs_parsed_mount_data* data, nfs_file_handle* fh);
void nfs_free_server(nfs_server* server);
// The volume of a submount: the parent volume's settings for the file
// system whose root handle and attributes are given.
[[nodiscard]] nfs_server* nfs_clone_server(nfs_server* source, nfs_file_handle* fh, const nfs_attributes* attrs);
void nfs_put_client(nfs_client* clp);
[[nodiscard]] int nfs_probe_fsinfo(nfs_server* server, nfs_file_handle* fh, nfs_attributes* attrs);
[[nodiscard]] int nfs_proc_files_init();
void nfs_proc_files_exit();
[[nodiscard]] unsigned nfs_block_size(unsigned long bsize, u8* nrbitsp);
extern spinlock_t nfs_list_lock;
extern list_head nfs_clients, nfs_volumes;

// Inodes and the attribute cache (fs/nfs/inode.cpp).
void nfs_attr_reset(nfs_attributes* attrs);
[[nodiscard]] inode* nfs_fhget(superblock* sb, nfs_file_handle* fh, nfs_attributes* attrs);
int nfs_attr_refresh(inode* ino, nfs_attributes* attrs);
int nfs_attr_post_op(inode* ino, nfs_attributes* attrs);
// nfs_attr_post_op for a reply that may lack the before-values of its
// change (write completion): the inode's own values stand in for them.
int nfs_attr_post_op_wcc(inode* ino, nfs_attributes* attrs);
// Clears the ACL cache (the version's hook, when it has one) and its
// invalid bit.
void nfs_inode_acl_reset(inode* ino);
[[nodiscard]] int nfs_attr_revalidate(nfs_server* server, inode* ino);
[[nodiscard]] int nfs_revalidate_inode(nfs_server* server, inode* ino);
[[nodiscard]] int nfs_data_revalidate_nolock(inode* ino, mapping* m);
void nfs_inode_caches_reset(inode* ino);
void nfs_inode_atime_stale(inode* ino);
void nfs_dir_changed(inode* dir) __must_hold(NFS_I(dir)->lock);
// The directory's change count as a version to compare: a change after
// the read shows at the next comparison.
inline unsigned long nfs_dir_version(inode* dir) { return unguarded_read(NFS_I(dir)->dir_change_count); }
void nfs_mark_for_revalidate(inode* ino);
int nfs_inode_setattr(dentry* d, inode_attr_change* change);
void nfs_inode_apply_setattr(inode* ino, inode_attr_change* change);
int nfs_inode_getattr(vfsmount* mnt, dentry* d, kstat* st);
[[nodiscard]] int nfs_file_open(inode* ino, file* f);
// The close-to-open check of an open of the mount's root, which no name
// lookup revalidated (fs/nfs/dir.cpp).
[[nodiscard]] int nfs_open_revalidate_root(inode* ino, file* f);
int nfs_file_release(inode* ino, file* f);
void nfs_file_context_put(nfs_file_context* ctx);
// Drops the reference of a READ call and ends its count in `reads`.
void nfs_file_context_put_read(nfs_file_context* ctx);
[[nodiscard]] u64 nfs_reported_ino(u64 fileid);
[[nodiscard]] inline unsigned long nfs_fold_fileid(u64 fileid)
{
	return static_cast<unsigned long>(static_cast<u32>(fileid) ^ static_cast<u32>(fileid >> 32));
}
extern const super_ops nfs_super_operations;
[[nodiscard]] int nfs_inode_cache_init();
void nfs_inode_cache_exit();
extern bool nfs_enable_ino64;

// Directories and names (fs/nfs/dir.cpp).
extern const inode_operations nfs_dir_inode_operations, nfs_file_inode_operations;
extern const file_ops nfs_dir_operations;
extern const dentry_ops nfs_dentry_operations;
[[nodiscard]] int nfs_dentry_bind(dentry* d, nfs_file_handle* fh, nfs_attributes* attrs);
int nfs_access_check(inode* ino, int mask);

// Server-side mount points (fs/nfs/namespace.cpp): the inode operations of
// a directory of another file system of the server (a referral when the
// server says so), the device-name builder of a submount (the base text,
// then the path from root down to d; -36 when it does not fit), and the
// expiry work's release when a volume goes.
extern const inode_operations nfs_mountpoint_inode_operations, nfs_referral_inode_operations;
[[nodiscard]] char* nfs_build_path(const char* base, dentry* root, dentry* d, char* buffer, size_t buflen);
void nfs_submount_timer_release();
// Whether the submounts' expiry work is waiting or queued.
[[nodiscard]] bool nfs_submount_expiry_pending();

// Symbolic links (fs/nfs/symlink.cpp) and regular files (fs/nfs/file.cpp).
extern const inode_operations nfs_symlink_inode_operations;
extern const file_ops nfs_file_operations;
extern const mapping_ops nfs_file_mapping_ops;
[[nodiscard]] dentry* nfs_get_root(superblock* sb, nfs_file_handle* fh);

// Status numbers to errnos (shared by both versions, fs/nfs/nfs2xdr.cpp).
[[nodiscard]] int nfs_stat_to_errno(int status);

// Tunables (fs/nfs/sysctl.cpp).
extern int nfs_mountpoint_expiry_timeout;
extern int nfs_congestion_kb;
