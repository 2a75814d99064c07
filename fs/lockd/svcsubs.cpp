// The server's table of files on which remote clients hold lock state: one
// record per file handle in 128 chains (the chain is the byte sum of the
// handle's first 32 bytes), opened and closed through the NFS server
// component's callbacks; and the scans that drop a host's locks, blocks
// and shares, or mark the hosts that still own something.
#include "internal.h"
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>

mutex nlm_file_mutex = { { 1 }, {}, { &nlm_file_mutex.wait_list, &nlm_file_mutex.wait_list } };

namespace {

constexpr unsigned FILE_NRHASH = 128, FILE_HASH_BYTES = 32;

list_head nlm_files[FILE_NRHASH];
bool nlm_files_ready;
unsigned nfiles;

void files_init() __must_hold(&nlm_file_mutex)
{
	if (nlm_files_ready)
		return;
	for (auto& h : nlm_files)
		INIT_LIST_HEAD(&h);
	nlm_files_ready = true;
}

unsigned file_hash(const nlm_file_handle* fh)
{
	unsigned sum = 0;
	for (unsigned i = 0; i < FILE_HASH_BYTES; i++)
		sum += fh->data[i];
	return sum % FILE_NRHASH;
}

bool same_handle(const nlm_file_handle* a, const nlm_file_handle* b)
{
	return a->size == b->size && !memcmp(a->data, b->data, a->size);
}

void trace_handle(const char* what, const nlm_file_handle* fh)
{
	u32 w[8];
	memcpy(w, fh->data, sizeof(w));
	nlm_trace(NLMDBG_SVCSUBS, "lockd: %s (%08x %08x %08x %08x %08x %08x %08x %08x)\n", what, w[0], w[1], w[2],
		w[3], w[4], w[5], w[6], w[7]);
}

// Under the table mutex: a block holds a count of its file, so with no
// count left no block can be added while the blocks are looked at.
bool file_unused(const nlm_file_record* file) __must_hold(&nlm_file_mutex)
{
	return unguarded_read(list_empty(&file->blocks)) && !file->locks && !file->shares && !file->count;
}

void file_close_and_free(nlm_file_record* file) __must_hold(&nlm_file_mutex)
{
	inode* ino = lock_file_inode(file->filp);
	nlm_trace(NLMDBG_SVCSUBS, "lockd: %s %s/%ld\n", "closing file", ino->i_sb->s_id, static_cast<long>(ino->i_ino));
	list_del_init(&file->hash);
	nlmsvc_ops->fclose(file->filp);
	kfree(file);
	nfiles--;
}

// Recounts this lock manager's locks on the file and removes those whose
// owner matches: true when one could not be removed.
bool traverse_locks(nlm_file_record* file, nlm_host_match_fn match, void* data)
{
	inode* ino = lock_file_inode(file->filp);
	kernel_lock_guard g;
again:
	file->locks = 0;
	for (file_lock* fl = ino->i_flock; fl; fl = fl->next_on_inode) {
		if (fl->lm_ops != &nlmsvc_lock_operations)
			continue;
		file->locks++;
		auto* owner = static_cast<nlm_host_record*>(fl->lock_owner);
		if (!match(owner, data))
			continue;
		// A whole-file unlock for the owner: it allocates nothing.
		file_lock lock;
		locks_init_lock(&lock);
		__locks_copy_lock(&lock, fl);
		lock.lm_ops = fl->lm_ops;
		lock.lock_file = file->filp;
		lock.lock_type = F_UNLCK;
		lock.lock_start = 0;
		lock.lock_end = OFFSET_MAX;
		if (vfs_lock_file(file->filp, F_SETLK, &lock, nullptr)) {
			printk("lockd: unlock failure in %s:%d\n", "fs/lockd/svcsubs", __LINE__);
			return true;
		}
		goto again;
	}
	return false;
}

bool inspect_file(nlm_file_record* file, nlm_host_match_fn match, void* data)
{
	nlmsvc_blocks_drop_for(file, match, data);
	nlmsvc_shares_drop_for(file, match, data);
	return traverse_locks(file, match, data);
}

// Runs the scan on every file the filter passes: true when an unlock
// failed.  The table mutex is let go while one (counted) file is worked
// on; files left without any state are closed.
bool traverse_files(nlm_host_match_fn match, void* data, bool (*filter)(nlm_file_record*, void*))
{
	bool failed = false;
	mutex_guard g(&nlm_file_mutex);
	files_init();
	for (auto& chain : nlm_files) {
		list_head* p = chain.next;
		while (p != &chain) {
			nlm_file_record* file = list_entry(p, &nlm_file_record::hash);
			if (filter && !filter(file, data)) {
				p = p->next;
				continue;
			}
			file->count++;
			g.unlock();
			failed |= inspect_file(file, match, data);
			g.lock();
			file->count--;
			// The counted file stayed hashed: its successor is current.
			p = p->next;
			if (file_unused(file))
				file_close_and_free(file);
		}
	}
	return failed;
}

bool same_host(nlm_host_record* owner, void* data) { return owner == data; }

bool mark_host(nlm_host_record* owner, void*)
{
	owner->inuse = 1;
	return false;
}

bool is_client(nlm_host_record* owner, void*)
{
	if (!owner->server)
		return false;
	if (owner->nsm)
		owner->nsm->sticky = 1;
	return true;
}

bool through_address(nlm_host_record* owner, void* data)
{
	return owner->srcaddr.sin_addr.s_addr == static_cast<const sockaddr_in*>(data)->sin_addr.s_addr;
}

bool any_host(nlm_host_record*, void*) { return true; }

bool on_superblock(nlm_file_record* file, void* data) { return lock_file_inode(file->filp)->i_sb == data; }

} // namespace

u32 nlm_lookup_file(svc_rqst* rqstp, nlm_file_record** result, const nlm_file_handle* fh)
{
	trace_handle("nlm_lookup_file", fh);
	unsigned hash = file_hash(fh);
	mutex_guard g(&nlm_file_mutex);
	files_init();
	nlm_file_record* file = nullptr;
	list_for_each(p, &nlm_files[hash]) {
		nlm_file_record* f = list_entry(p, &nlm_file_record::hash);
		if (same_handle(&f->handle, fh)) {
			file = f;
			break;
		}
	}
	if (!file) {
		trace_handle("creating file for", fh);
		file = static_cast<nlm_file_record*>(kzalloc(sizeof(nlm_file_record), GFP_KERNEL));
		if (!file)
			return nlm_lck_denied_nolocks;
		file->handle = *fh;
		mutex_init(&file->f_mutex);
		INIT_LIST_HEAD(&file->hash);
		INIT_LIST_HEAD(unshared_addr(file->blocks));
		if (u32 nfserr = nlmsvc_ops->fopen(rqstp, &file->handle, &file->filp)) {
			nlm_trace(NLMDBG_SVCSUBS, "lockd: open failed (error %d)\n", static_cast<int>(nfserr));
			kfree(file);
			return nfserr;
		}
		list_add(&file->hash, &nlm_files[hash]);
		nfiles++;
	}
	nlm_trace(NLMDBG_SVCSUBS, "lockd: found file %pt (count %d)\n", file,
		static_cast<int>(file->count));
	file->count++;
	*result = file;
	return 0;
}

void nlm_file_get(nlm_file_record* file)
{
	mutex_guard g(&nlm_file_mutex);
	file->count++;
}

void nlm_release_file(nlm_file_record* file)
{
	mutex_guard g(&nlm_file_mutex);
	nlm_trace(NLMDBG_SVCSUBS, "lockd: nlm_release_file(%pt, ct = %d)\n", file, static_cast<int>(file->count));
	if (list_empty(&file->hash)) {
		printk(KERN_WARNING "lockd: attempt to release unknown file!\n");
		return;
	}
	WARN_ON(!file->count);
	if (--file->count)
		return;
	// Our locks are recounted first: the count of the last scan may be
	// stale (a client unlocked since).
	(void)traverse_locks(file, [](nlm_host_record*, void*) { return false; }, nullptr);
	if (file_unused(file))
		file_close_and_free(file);
}

unsigned nlm_file_count()
{
	mutex_guard g(&nlm_file_mutex);
	return nfiles;
}

void nlmsvc_free_host_resources(nlm_host_record* host)
{
	nlm_trace(NLMDBG_SVCSUBS, "lockd: nlmsvc_free_host_resources\n");
	if (traverse_files(same_host, host, nullptr))
		printk(KERN_WARNING "lockd: couldn't remove all locks held by %s\n", host->name);
}

void nlmsvc_mark_resources()
{
	nlm_trace(NLMDBG_SVCSUBS, "lockd: nlmsvc_mark_resources\n");
	(void)traverse_files(mark_host, nullptr, nullptr);
}

void nlmsvc_drop_all_clients() { (void)traverse_files(is_client, nullptr, nullptr); }

int nlmsvc_unlock_all_by_ip(const sockaddr* server_addr)
{
	if (server_addr->sa_family != AF_INET)
		return -EINVAL;
	return traverse_files(through_address, const_cast<sockaddr*>(server_addr), nullptr) ? -EIO : 0;
}

int nlmsvc_unlock_all_by_sb(super_block* sb) { return traverse_files(any_host, sb, on_superblock) ? -EIO : 0; }
