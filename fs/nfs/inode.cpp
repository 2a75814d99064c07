// NFS inodes and their attribute cache: one inode per (file id, handle),
// refreshed by the attributes every reply carries.  Cached attributes are
// trusted for a lifetime that starts at the mount's minimum and doubles up
// to its maximum while the file does not change; a reply that shows a
// change marks attributes, data or the access cache invalid.  Also the open
// file contexts and the superblock's inode operations.
#define MODULE_PARAM_PREFIX "nfs."
#include "internal.h"
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/moduleparam.h>
#include <zuvex/mount.h>
#include <zuvex/pagemap.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/slab.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/wait.h>

// 0: stat and readdir report file ids folded to 32 bits, for programs
// that cannot take larger inode numbers.
bool nfs_enable_ino64 = true;
module_param_named(enable_ino64, nfs_enable_ino64, bool, 0644);

namespace {

kmem_cache* nfs_inode_cachep;
// Changed with preemption off or under an inode lock (one processor).
unsigned long nfs_attr_generation;

unsigned long next_attr_generation()
{
	preempt_guard g;
	return ++nfs_attr_generation;
}

bool time_newer(const timespec& a, const timespec& b)
{
	return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

bool time_equal(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

u64 capped_size(u64 size) { return size > NFS_OFFSET_MAX ? NFS_OFFSET_MAX : size; }

unsigned long attr_min(inode* ino)
{
	nfs_server* s = NFS_SERVER(ino);
	return S_ISDIR(ino->i_mode) ? s->acdirmin : s->acregmin;
}

unsigned long attr_max(inode* ino)
{
	nfs_server* s = NFS_SERVER(ino);
	return S_ISDIR(ino->i_mode) ? s->acdirmax : s->acregmax;
}

bool attrs_timed_out(inode* ino)
{
	nfs_inode* nfsi = NFS_I(ino);
	unsigned long now = jiffies;
	return static_cast<long>(now - nfsi->attr_time) < 0 || now - nfsi->attr_time >= nfsi->attr_timeout;
}

bool data_kept(unsigned mode) { return S_ISREG(mode) || S_ISDIR(mode) || S_ISLNK(mode); }

u64 blocks_of(const nfs_attributes* a)
{
	if (a->present & NFS_ATTR_FATTR_V3)
		return (a->used + 511) >> 9;
	return a->v2_blocks;
}

void inode_ctor(void* obj)
{
	auto* nfsi = static_cast<nfs_inode*>(obj);
	inode_init_once(&nfsi->vfs_inode);
	INIT_LIST_HEAD(unshared_addr(nfsi->open_contexts));
	nfsi->access_tree.rb_node = nullptr;
	INIT_LIST_HEAD(unshared_addr(nfsi->access_lru));
	INIT_LIST_HEAD(unshared_addr(nfsi->access_inode_link));
	INIT_LIST_HEAD(unshared_addr(nfsi->silly_pending));
	atomic_set(&nfsi->silly_users, 1);
	init_waitqueue_head(&nfsi->wait);
	spin_lock_init(&nfsi->lock);
}

struct fh_match {
	u64 fileid;
	nfs_file_handle* fh;
};

int inode_matches(inode* ino, void* data)
{
	auto* m = static_cast<fh_match*>(data);
	nfs_inode* nfsi = NFS_I(ino);
	return nfsi->fileid == m->fileid && nfs_handle_equal(&nfsi->handle, m->fh) && !is_bad_inode(ino) &&
		!nfs_inode_stale(ino);
}

// A new inode's identity, set before it is hashed (no sleeping).
int inode_identity_set(inode* ino, void* data)
{
	auto* m = static_cast<fh_match*>(data);
	NFS_I(ino)->fileid = m->fileid;
	NFS_I(ino)->handle = *m->fh;
	ino->i_ino = nfs_fold_fileid(m->fileid);
	return 0;
}

// The doubling rule: an unchanged reply after the lifetime passed doubles it.
void stretch_lifetime(inode* ino)
{
	nfs_inode* nfsi = NFS_I(ino);
	unsigned long now = jiffies;
	if (now - nfsi->attr_timeout_since >= nfsi->attr_timeout) {
		unsigned long t = nfsi->attr_timeout << 1;
		if (t > attr_max(ino))
			t = attr_max(ino);
		if (t < attr_min(ino))
			t = attr_min(ino);
		nfsi->attr_timeout = t;
		nfsi->attr_timeout_since = now;
	}
}

// Attributes not newer than the inode's: only checked.
int check_inode_attributes(inode* ino, nfs_attributes* a) __must_hold(NFS_I(ino)->lock)
{
	nfs_inode* nfsi = NFS_I(ino);
	if (nfsi->fileid != a->fileid || (ino->i_mode & S_IFMT) != (a->mode & S_IFMT))
		return -EIO;
	unsigned invalid = 0;
	if (!time_equal(ino->i_mtime, a->mtime))
		invalid |= NFS_INO_INVALID_ATTR | NFS_INO_REVAL_PAGECACHE;
	if (static_cast<u64>(ino->i_size) != capped_size(a->size) && NFS_I(ino)->request_count == 0)
		invalid |= NFS_INO_INVALID_ATTR | NFS_INO_REVAL_PAGECACHE;
	if ((ino->i_mode & 07777) != (a->mode & 07777) || ino->i_uid != a->uid || ino->i_gid != a->gid)
		invalid |= NFS_INO_INVALID_ATTR | NFS_INO_INVALID_ACCESS | NFS_INO_INVALID_ACL;
	if (ino->i_nlink != a->nlink)
		invalid |= NFS_INO_INVALID_ATTR;
	if (!time_equal(ino->i_atime, a->atime))
		invalid |= NFS_INO_INVALID_ATIME;
	nfsi->invalid |= invalid;
	nfsi->attr_time = a->fetched_at;
	return 0;
}

// A full merge of newer attributes (the inode lock held).
int update_inode(inode* ino, nfs_attributes* a) __must_hold(NFS_I(ino)->lock)
{
	nfs_inode* nfsi = NFS_I(ino);
	nfs_server* server = NFS_SERVER(ino);
	nfs_trace(NFSDBG_VFS, "NFS: %s(%s/%ld ct=%d info=0x%x)\n", "nfs_update_inode", ino->i_sb->s_id, ino->i_ino,
		unguarded_read(ino->i_refcount), a->present);
	if (nfsi->fileid != a->fileid) {
		printk(KERN_ERR "NFS: server %s error: fileid changed\nfsid %s: expected fileid 0x%llx, got 0x%llx\n",
			server->client->hostname ? server->client->hostname : "", ino->i_sb->s_id,
			static_cast<unsigned long long>(nfsi->fileid), static_cast<unsigned long long>(a->fileid));
		goto out_err;
	}
	if ((ino->i_mode & S_IFMT) != (a->mode & S_IFMT)) {
		printk(KERN_DEBUG "%s: inode %ld mode changed, %07o to %07o\n", "nfs_update_inode", ino->i_ino,
			ino->i_mode, a->mode);
		goto out_err;
	}
	if (S_ISDIR(ino->i_mode) && (a->fsid.major != server->fsid.major || a->fsid.minor != server->fsid.minor) &&
		!test_bit(NFS_INO_MOUNTPOINT, &nfsi->state_bits))
		server->fsid = a->fsid;
	{
		nfsi->attr_time = a->fetched_at;
		unsigned save = nfsi->invalid;
		nfsi->invalid &= ~(NFS_INO_INVALID_ATTR | NFS_INO_INVALID_ATIME | NFS_INO_REVAL_PAGECACHE);
		unsigned invalid = 0;
		// Weak cache consistency: the server's before-values match ours,
		// so the change is our own.
		if (a->present & NFS_ATTR_WCC) {
			if (time_equal(ino->i_ctime, a->ctime_before))
				ino->i_ctime = a->ctime;
			if (time_equal(ino->i_mtime, a->mtime_before)) {
				ino->i_mtime = a->mtime;
				if (S_ISDIR(ino->i_mode))
					nfsi->invalid |= NFS_INO_INVALID_DATA;
			}
			if (static_cast<u64>(ino->i_size) == a->size_before && NFS_I(ino)->request_count == 0)
				ino->i_size = static_cast<loff_t>(capped_size(a->size));
		}
		if (!time_equal(ino->i_mtime, a->mtime)) {
			nfs_trace(NFSDBG_VFS, "NFS: mtime change on server for file %s/%ld\n", ino->i_sb->s_id,
				ino->i_ino);
			invalid |= NFS_INO_INVALID_ATTR | NFS_INO_INVALID_DATA;
			if (S_ISDIR(ino->i_mode))
				nfs_dir_changed(ino);
		}
		if (!time_equal(ino->i_ctime, a->ctime))
			invalid |= NFS_INO_INVALID_ATTR | NFS_INO_INVALID_ACCESS | NFS_INO_INVALID_ACL;
		u64 new_size = capped_size(a->size);
		if (new_size != static_cast<u64>(ino->i_size)) {
			if (NFS_I(ino)->request_count == 0 || new_size > static_cast<u64>(ino->i_size)) {
				ino->i_size = static_cast<loff_t>(new_size);
				invalid |= NFS_INO_INVALID_ATTR | NFS_INO_INVALID_DATA;
			}
			nfs_trace(NFSDBG_VFS, "NFS: isize change on server for file %s/%ld\n", ino->i_sb->s_id,
				ino->i_ino);
		}
		ino->i_mtime = a->mtime;
		ino->i_ctime = a->ctime;
		ino->i_atime = a->atime;
		if ((ino->i_mode & 07777) != (a->mode & 07777) || ino->i_uid != a->uid || ino->i_gid != a->gid)
			invalid |= NFS_INO_INVALID_ATTR | NFS_INO_INVALID_ACCESS | NFS_INO_INVALID_ACL;
		if (ino->i_nlink != a->nlink)
			invalid |= NFS_INO_INVALID_ATTR;
		ino->i_mode = a->mode;
		ino->i_nlink = a->nlink;
		ino->i_uid = a->uid;
		ino->i_gid = a->gid;
		ino->i_blocks = blocks_of(a);
		if (invalid & NFS_INO_INVALID_ATTR) {
			server->stats->events[NFSIOS_ATTRINVALIDATE]++;
			nfsi->attr_timeout = attr_min(ino);
			nfsi->attr_timeout_since = jiffies;
			nfsi->attr_generation = next_attr_generation();
		} else {
			stretch_lifetime(ino);
		}
		(void)save;
		invalid &= ~NFS_INO_INVALID_ATTR;
		if (!data_kept(ino->i_mode))
			invalid &= ~NFS_INO_INVALID_DATA;
		nfsi->invalid |= invalid;
		nfsi->invalid &= ~NFS_INO_REVAL_FORCED;
	}
	return 0;

out_err:
	set_bit(NFS_INO_STALE, &nfsi->state_bits);
	nfs_inode_caches_reset(ino);
	return -ESTALE;
}

bool nfs_attr_newer(inode* ino, const nfs_attributes* a)
{
	nfs_inode* nfsi = NFS_I(ino);
	return static_cast<long>(a->generation - nfsi->attr_generation) > 0 || time_newer(a->ctime, ino->i_ctime) ||
		capped_size(a->size) > static_cast<u64>(ino->i_size) ||
		static_cast<long>(nfsi->attr_generation - nfs_attr_generation) > 0;
}

int refresh_locked(inode* ino, nfs_attributes* a) __must_hold(NFS_I(ino)->lock)
{
	if (nfs_attr_newer(ino, a))
		return update_inode(ino, a);
	return check_inode_attributes(ino, a);
}

} // namespace

inode* nfs_inode_alloc(superblock*)
{
	auto* nfsi = kmem_cache_alloc_obj<nfs_inode>(nfs_inode_cachep, GFP_KERNEL);
	if (!nfsi)
		return nullptr;
	nfsi->state_bits = 0;
	nfsi->invalid = 0;
	unguarded_init(nfsi->request_count, 0ul);
	unguarded_init(nfsi->commit_count, 0ul);
	INIT_RADIX_TREE(&nfsi->requests, GFP_ATOMIC);
	return &nfsi->vfs_inode;
}

void nfs_destroy_inode(inode* ino) { kmem_cache_free(nfs_inode_cachep, NFS_I(ino)); }

void nfs_clear_inode(inode* ino)
{
	nfs_inode* nfsi = NFS_I(ino);
	WARN_ON(!list_empty(unshared_addr(nfsi->open_contexts)));   // the last reference has gone
	nfs_inode_acl_reset(ino);
	nfs_access_drop_all(ino);
}


void nfs_drop_inode(inode* ino) { generic_drop_inode(ino); }

void nfs_attr_reset(nfs_attributes* attrs)
{
	attrs->present = 0;
	attrs->fetched_at = jiffies;
	attrs->generation = next_attr_generation();
}

u64 nfs_reported_ino(u64 fileid)
{
	if (nfs_enable_ino64)
		return fileid;
	return static_cast<u64>(static_cast<s64>(static_cast<s32>(nfs_fold_fileid(fileid))));
}

void nfs_inode_caches_reset(inode* ino)
{
	nfs_inode* nfsi = NFS_I(ino);
	NFS_SERVER(ino)->stats->events[NFSIOS_ATTRINVALIDATE]++;
	nfsi->attr_timeout = attr_min(ino);
	nfsi->attr_timeout_since = jiffies;
	memset(nfsi->readdir_verifier, 0, sizeof(nfsi->readdir_verifier));
	nfsi->invalid |= NFS_INO_INVALID_ATTR | NFS_INO_INVALID_ACCESS | NFS_INO_INVALID_ACL | NFS_INO_REVAL_PAGECACHE;
	if (data_kept(ino->i_mode))
		nfsi->invalid |= NFS_INO_INVALID_DATA;
}

void nfs_inode_atime_stale(inode* ino)
{
	spin_guard g(&NFS_I(ino)->lock);
	NFS_I(ino)->invalid |= NFS_INO_INVALID_ATIME;
}

void nfs_dir_changed(inode* dir) { NFS_I(dir)->dir_change_count++; }

void nfs_mark_for_revalidate(inode* ino)
{
	nfs_inode* nfsi = NFS_I(ino);
	spin_guard g(&nfsi->lock);
	nfsi->invalid |= NFS_INO_INVALID_ATTR | NFS_INO_INVALID_ACCESS;
	if (S_ISDIR(ino->i_mode))
		nfsi->invalid |= NFS_INO_REVAL_PAGECACHE | NFS_INO_INVALID_DATA;
}

int nfs_attr_refresh(inode* ino, nfs_attributes* attrs)
{
	if (!(attrs->present & NFS_ATTR_FATTR))
		return 0;
	spin_guard g(&NFS_I(ino)->lock);
	return refresh_locked(ino, attrs);
}

namespace {

// After an operation that changed the inode: its attributes are stale
// (and a directory's contents), and the reply's attributes, if any, are
// taken in.  The inode's lock is held.
int post_op_locked(inode* ino, nfs_attributes* attrs) __must_hold(NFS_I(ino)->lock)
{
	nfs_inode* nfsi = NFS_I(ino);
	nfsi->invalid |= NFS_INO_INVALID_ATTR | NFS_INO_REVAL_PAGECACHE;
	if (S_ISDIR(ino->i_mode))
		nfsi->invalid |= NFS_INO_INVALID_DATA;
	if (!(attrs->present & NFS_ATTR_FATTR))
		return 0;
	return refresh_locked(ino, attrs);
}

} // namespace

int nfs_attr_post_op(inode* ino, nfs_attributes* attrs)
{
	spin_guard g(&NFS_I(ino)->lock);
	return post_op_locked(ino, attrs);
}

// A reply that carries no before-values (every version-2 WRITE, and a
// version-3 server that leaves them out) would look like someone else's
// change and throw the cached data away.  When its attributes are newer
// than ours, our own ctime, mtime, size (and change value) stand in for the
// before-values, so our own change is taken as ours; older attributes must
// not be matched against anything, so their before-values are dropped.
int nfs_attr_post_op_wcc(inode* ino, nfs_attributes* attrs)
{
	nfs_inode* nfsi = NFS_I(ino);
	spin_guard g(&NFS_I(ino)->lock);
	if (attrs->present & NFS_ATTR_FATTR) {
		if (nfs_attr_newer(ino, attrs)) {
			if (!(attrs->present & NFS_ATTR_WCC)) {
				attrs->ctime_before = ino->i_ctime;
				attrs->mtime_before = ino->i_mtime;
				attrs->size_before = static_cast<u64>(ino->i_size);
				attrs->present |= NFS_ATTR_WCC;
			}
			if ((attrs->present & NFS_ATTR_CHANGE) && !(attrs->present & NFS_ATTR_WCC_CHANGE)) {
				attrs->change_before = nfsi->change_value;
				attrs->present |= NFS_ATTR_WCC_CHANGE;
			}
		} else {
			attrs->present &= static_cast<u16>(~(NFS_ATTR_WCC | NFS_ATTR_WCC_CHANGE));
		}
	}
	return post_op_locked(ino, attrs);
}

void nfs_inode_acl_reset(inode* ino)
{
	if (auto clear = NFS_PROTO(ino)->acl_cache_clear)
		clear(ino);
	spin_guard g(&NFS_I(ino)->lock);
	NFS_I(ino)->invalid &= ~NFS_INO_INVALID_ACL;
}

inode* nfs_fhget(superblock* sb, nfs_file_handle* fh, nfs_attributes* attrs)
{
	if (!(attrs->present & NFS_ATTR_FATTR))
		return ERR_PTR<inode>(-ENOENT);
	if (attrs->nlink == 0) {
		printk(KERN_INFO "NFS: Buggy server - nlink == 0!\n");
		return ERR_PTR<inode>(-ENOENT);
	}
	unsigned long hash = nfs_fold_fileid(attrs->fileid);
	fh_match m = { attrs->fileid, fh };
	// Two lookups of one file (a READDIRPLUS and a LOOKUP reply) build it
	// once: the second waits while the first fills it.
	inode* ino = iget5_locked(sb, hash, inode_matches, inode_identity_set, &m);
	if (!ino)
		return ERR_PTR<inode>(-ENOMEM);
	// Only this caller clears the new bit of the inode it was given, so
	// it reads it without the lock.
	if (!(unguarded_read(ino->i_state) & ISTATE_NEW)) {
		nfs_attr_refresh(ino, attrs);
		return ino;
	}
	nfs_server* server = NFS_SB(sb);
	nfs_inode* nfsi = NFS_I(ino);
	ino->i_mode = attrs->mode;
	ino->i_ops = server->client->ops->file_inode_ops;
	if (S_ISREG(ino->i_mode)) {
		ino->i_fops = &nfs_file_operations;
		ino->i_data.a_ops = &nfs_file_mapping_ops;
		ino->i_data.backing_dev = &server->backing_dev;
	} else if (S_ISDIR(ino->i_mode)) {
		ino->i_ops = server->client->ops->dir_inode_ops;
		ino->i_fops = &nfs_dir_operations;
		if ((server->caps & NFS_CAP_READDIRPLUS) && attrs->size <= 32768)
			set_bit(NFS_INO_ADVISE_RDPLUS, &nfsi->state_bits);
		// READDIR replies are decoded straight into the cached pages
		// and walked through their kernel addresses: low memory only.
		mapping_set_gfp_mask(&ino->i_data, GFP_KERNEL);
		// Another file system of the server: the walk mounts it here.
		if (attrs->fsid.major != server->fsid.major || attrs->fsid.minor != server->fsid.minor) {
			ino->i_ops = (attrs->present & NFS_ATTR_REFERRAL) ? &nfs_referral_inode_operations
									 : &nfs_mountpoint_inode_operations;
			ino->i_fops = nullptr;
			ino->i_flags |= INODE_AUTOMOUNT;
			set_bit(NFS_INO_MOUNTPOINT, &nfsi->state_bits);
		}
	} else if (S_ISLNK(ino->i_mode)) {
		ino->i_ops = &nfs_symlink_inode_operations;
		ino->i_data.a_ops = &nfs_symlink_mapping_ops;
		// The same for the READLINK reply's text.
		mapping_set_gfp_mask(&ino->i_data, GFP_KERNEL);
	} else {
		init_special_inode(ino, ino->i_mode, attrs->rdev);
	}
	nfsi->attr_time = attrs->fetched_at;
	nfsi->attr_generation = attrs->generation;
	ino->i_atime = attrs->atime;
	ino->i_mtime = attrs->mtime;
	ino->i_ctime = attrs->ctime;
	ino->i_size = static_cast<loff_t>(capped_size(attrs->size));
	ino->i_nlink = attrs->nlink;
	ino->i_uid = attrs->uid;
	ino->i_gid = attrs->gid;
	ino->i_blocks = blocks_of(attrs);
	nfsi->attr_timeout = attr_min(ino);
	nfsi->attr_timeout_since = jiffies;
	memset(nfsi->readdir_verifier, 0, sizeof(nfsi->readdir_verifier));
	nfs_trace(NFSDBG_VFS, "NFS: nfs_fhget(%s/%lld ct=%d)\n", sb->s_id,
		static_cast<long long>(attrs->fileid), unguarded_read(ino->i_refcount));
	unlock_new_inode(ino);
	return ino;
}

int nfs_revalidate_inode(nfs_server* server, inode* ino)
{
	if (is_bad_inode(ino) || nfs_inode_stale(ino))
		return -ESTALE;
	nfs_trace(NFSDBG_PAGECACHE, "NFS: revalidating (%s/%lld)\n", ino->i_sb->s_id,
		static_cast<long long>(NFS_I(ino)->fileid));
	server->stats->events[NFSIOS_INODEREVALIDATE]++;
	nfs_attributes attrs;
	int status = NFS_PROTO(ino)->getattr(server, NFS_FH(ino), &attrs);
	if (status != 0) {
		nfs_trace(NFSDBG_PAGECACHE, "nfs_revalidate_inode: (%s/%lld) getattr failed, error=%d\n",
			ino->i_sb->s_id, static_cast<long long>(NFS_I(ino)->fileid), status);
		if (status == -ESTALE) {
			spin_guard g(&NFS_I(ino)->lock);
			nfs_inode_caches_reset(ino);
			if (!S_ISDIR(ino->i_mode))
				set_bit(NFS_INO_STALE, &NFS_I(ino)->state_bits);
		}
		return status;
	}
	status = nfs_attr_refresh(ino, &attrs);
	if (status)
		nfs_trace(NFSDBG_PAGECACHE, "nfs_revalidate_inode: (%s/%lld) refresh failed, error=%d\n",
			ino->i_sb->s_id, static_cast<long long>(NFS_I(ino)->fileid), status);
	else if (NFS_I(ino)->invalid & NFS_INO_INVALID_ACL)
		nfs_inode_acl_reset(ino);
	return status;
}

int nfs_attr_revalidate(nfs_server* server, inode* ino)
{
	if (!(NFS_I(ino)->invalid & NFS_INO_INVALID_ATTR) && !attrs_timed_out(ino))
		return nfs_inode_stale(ino) ? -ESTALE : 0;
	return nfs_revalidate_inode(server, ino);
}

int nfs_mapping_sync(mapping* m)
{
	if (!m->nrpages)
		return 0;
	unmap_mapping_range(m, 0, 0, 0);
	if (int err = filemap_write_and_wait(m))
		return err;
	int err = nfs_flush_inode(m->host);
	return err < 0 ? err : 0;
}

int nfs_data_revalidate(inode* ino, mapping* m)
{
	mutex_guard g(&ino->i_mutex);
	if (int err = nfs_mapping_sync(m))
		return err;
	return nfs_data_revalidate_nolock(ino, m);
}

void nfs_inode_data_stale(inode* ino)
{
	spin_guard g(&NFS_I(ino)->lock);
	if (ino->i_mapping->nrpages)
		NFS_I(ino)->invalid |= NFS_INO_INVALID_DATA;
}

int nfs_data_revalidate_nolock(inode* ino, mapping* m)
{
	nfs_inode* nfsi = NFS_I(ino);
	if ((nfsi->invalid & NFS_INO_REVAL_PAGECACHE) || attrs_timed_out(ino) || nfs_inode_stale(ino)) {
		if (int err = nfs_revalidate_inode(NFS_SERVER(ino), ino))
			return err;
	}
	if (nfsi->invalid & NFS_INO_INVALID_DATA) {
		if (m->nrpages) {
			// Pages still carrying write requests cannot go: their data
			// reaches the server first.
			if (S_ISREG(ino->i_mode))
				if (int err = nfs_flush_inode(ino); err < 0)
					return err;
			// A page dirtied again (through a mapping or another
			// writer) or still in I/O since the flush cannot go yet: it
			// holds local data newer than the server's, no failure of
			// the caller's read or mapping.  The cache stays marked
			// invalid, so the next revalidation tries again.
			if (int err = invalidate_inode_pages2(m))
				return err == -EBUSY ? 0 : err;
		}
		spin_guard g(&nfsi->lock);
		nfsi->invalid &= ~NFS_INO_INVALID_DATA;
		if (S_ISDIR(ino->i_mode))
			memset(nfsi->readdir_verifier, 0, sizeof(nfsi->readdir_verifier));
		NFS_SERVER(ino)->stats->events[NFSIOS_DATAINVALIDATE]++;
		nfs_trace(NFSDBG_PAGECACHE, "NFS: (%s/%lld) data cache invalidated\n", ino->i_sb->s_id,
			static_cast<long long>(nfsi->fileid));
	}
	return 0;
}

int nfs_inode_setattr(dentry* d, inode_attr_change* change)
{
	inode* ino = d->d_inode;
	nfs_inc_stats(ino, NFSIOS_VFSSETATTR);
	if (change->valid & CHG_SIZE) {
		if (!S_ISREG(ino->i_mode) || change->new_size == ino->i_size)
			change->valid &= ~CHG_SIZE;
	}
	change->valid &= CHG_MODE | CHG_UID | CHG_GID | CHG_SIZE | CHG_ATIME | CHG_ATIME_SET | CHG_MTIME |
		CHG_MTIME_SET;
	if (change->valid == 0)
		return 0;
	if (S_ISREG(ino->i_mode))
		(void)filemap_write_and_wait(ino->i_mapping);
	nfs_attributes attrs;
	nfs_attr_reset(&attrs);
	int error = NFS_PROTO(ino)->setattr(d, &attrs, change);
	if (error == 0)
		error = nfs_attr_refresh(ino, &attrs);
	return error;
}

void nfs_inode_apply_setattr(inode* ino, inode_attr_change* change)
{
	if (change->valid & (CHG_MODE | CHG_UID | CHG_GID)) {
		spin_guard g(&NFS_I(ino)->lock);
		if (change->valid & CHG_MODE)
			ino->i_mode = (ino->i_mode & S_IFMT) | (change->new_mode & 07777);
		if (change->valid & CHG_UID)
			ino->i_uid = change->new_uid;
		if (change->valid & CHG_GID)
			ino->i_gid = change->new_gid;
		NFS_I(ino)->invalid |= NFS_INO_INVALID_ACCESS | NFS_INO_INVALID_ACL;
	}
	if (change->valid & CHG_SIZE) {
		nfs_inc_stats(ino, NFSIOS_SETATTRTRUNC);
		loff_t old = ino->i_size;
		ino->i_size = change->new_size;
		if (change->new_size < old)
			truncate_inode_pages(ino->i_mapping, change->new_size);
	}
}

int nfs_inode_getattr(vfsmount* mnt, dentry* d, kstat* st)
{
	inode* ino = d->d_inode;
	int err;
	// Data still in the cache goes to the server first (without a COMMIT),
	// so that the size and times the server reports include it.
	if (S_ISREG(ino->i_mode) && ino->i_mapping->nrpages)
		(void)nfs_flush_inode_nocommit(ino);
	bool need_atime = NFS_I(ino)->invalid & NFS_INO_INVALID_ATIME;
	if (need_atime && !(mnt->mnt_flags & MOUNT_NOATIME) &&
		!(S_ISDIR(ino->i_mode) && (mnt->mnt_flags & MOUNT_NODIRATIME)))
		err = nfs_revalidate_inode(NFS_SERVER(ino), ino);
	else
		err = nfs_attr_revalidate(NFS_SERVER(ino), ino);
	if (!err) {
		generic_fillattr(ino, st);
		st->ino = nfs_reported_ino(NFS_I(ino)->fileid);
	}
	return err;
}

// Open contexts -------------------------------------------------------------------------

int nfs_file_open(inode* ino, file* f)
{
	rpc_cred* cred = rpc_lookup_cred();
	if (IS_ERR(cred))
		return static_cast<int>(PTR_ERR(cred));
	auto* ctx = kzalloc_obj<nfs_file_context>(GFP_KERNEL);
	if (!ctx) {
		put_rpccred(cred);
		return -ENOMEM;
	}
	atomic_set(&ctx->refcount, 1);
	ctx->where = f->f_path;
	path_get(&ctx->where);
	ctx->cred = cred;
	ctx->lock_owner = current_files();
	ctx->mode = f->f_mode;
	f->private_data = ctx;
	spin_guard g(&NFS_I(ino)->lock);
	list_add(&ctx->link, &NFS_I(ino)->open_contexts);
	return 0;
}

nfs_file_context* nfs_file_context_get(nfs_file_context* ctx)
{
	if (ctx)
		atomic_inc(&ctx->refcount);
	return ctx;
}

nfs_file_context* nfs_file_context_find(inode* ino, unsigned mode)
{
	spin_guard g(&NFS_I(ino)->lock);
	for (nfs_file_context* ctx : list_items(&NFS_I(ino)->open_contexts, &nfs_file_context::link)) {
		if ((ctx->mode & mode) == mode)
			return nfs_file_context_get(ctx);
	}
	return nullptr;
}

namespace {

// Closers waiting for the READ calls of their contexts.  One queue for
// all: a context may be freed the moment its count reaches zero, so the
// waker touches nothing of it after that.
waitqueue_head nfs_context_reads_wait = { {}, { &nfs_context_reads_wait.task_list, &nfs_context_reads_wait.task_list } };

void nfs_file_context_free(nfs_file_context* ctx)
{
	put_rpccred(ctx->cred);
	path_put(&ctx->where);
	kfree(ctx);
}

} // namespace

void nfs_file_context_put(nfs_file_context* ctx)
{
	inode* ino = ctx->where.dentry->d_inode;
	{
		spin_guard g(&NFS_I(ino)->lock);
		if (!atomic_dec_and_test(&ctx->refcount))
			return;
		list_del(&ctx->link);
	}
	nfs_file_context_free(ctx);
}

void nfs_file_context_put_read(nfs_file_context* ctx)
{
	inode* ino = ctx->where.dentry->d_inode;
	bool last;
	{
		spin_guard g(&NFS_I(ino)->lock);
		last = atomic_dec_and_test(&ctx->refcount);
		if (last)
			list_del(&ctx->link);
		atomic_dec(&ctx->reads);
	}
	if (last)
		nfs_file_context_free(ctx);
	wake_up_all(&nfs_context_reads_wait);
}

int nfs_file_release(inode* ino, file* f)
{
	nfs_file_context* ctx = nfs_file_ctx(f);
	if (!ctx)
		return 0;
	f->private_data = nullptr;
	{
		spin_guard g(&NFS_I(ino)->lock);
		list_move_tail(&ctx->link, &NFS_I(ino)->open_contexts);
	}
	// Reads the read-ahead started hold the context, and with it the
	// file's name and mount: were they let go after close returned, a
	// removed file's hidden ".nfs" name would outlive the close (rmdir of
	// its directory answering ENOTEMPTY) and so would the mount's use
	// count (umount answering EBUSY).  The last close waits for them, as
	// it waits for its writes on a hard mount; killed processes too, so
	// that nothing of theirs is left once they are gone.
	wait_event(&nfs_context_reads_wait, [ctx] { return atomic_read(&ctx->reads) == 0; });
	nfs_file_context_put(ctx);
	return 0;
}

int nfs_inode_cache_init()
{
	nfs_inode_cachep = kmem_cache_create("nfs_inode_cache", sizeof(nfs_inode), 0,
		SLAB_RECLAIM_COUNTED | SLAB_SPREAD_HINT, inode_ctor);
	return nfs_inode_cachep ? 0 : -ENOMEM;
}

void nfs_inode_cache_exit() { kmem_cache_destroy(nfs_inode_cachep); }
