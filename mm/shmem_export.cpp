// tmpfs file handles.  A tmpfs inode lives only in memory, so a handle
// is good for as long as the inode is: it is put in the inode hash the
// first time a handle is made for it, under its number plus generation,
// and found there again.  Words: generation, inode number (low half, then
// the high half, always 0).
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/exportfs.h>
#include <zuvex/fs.h>
#include <zuvex/preempt.h>
#include <zuvex/shmem_fs.h>

namespace {

constexpr int SHMEM_FH_WORDS = 3;

int shmem_fh_encode(dentry* d, u32* fh, int* max_len, int)
{
	if (*max_len < SHMEM_FH_WORDS) {
		*max_len = SHMEM_FH_WORDS;
		return FILEID_INVALID;
	}
	inode* ino = d->d_inode;
	{
		// Two encoders of one inode must not both insert it: with
		// preemption off nothing comes between the look and the insert
		// (which takes the inode cache's lock itself).
		preempt_guard g;
		if (unguarded_read(list_empty(&ino->i_hash_link)))
			__insert_inode_hash(ino, ino->i_ino + ino->i_generation);
	}
	fh[0] = ino->i_generation;
	fh[1] = static_cast<u32>(ino->i_ino);
	fh[2] = 0;
	*max_len = SHMEM_FH_WORDS;
	return FILEID_INO32_GEN;
}

struct shmem_identity {
	u32 ino, generation;
};

int shmem_inode_is(inode* ino, void* data)
{
	const auto* id = static_cast<const shmem_identity*>(data);
	return ino->i_ino == id->ino && ino->i_generation == id->generation;
}

dentry* shmem_handle_to_dentry(superblock* sb, const u32* fh, int len, int)
{
	if (len < SHMEM_FH_WORDS || fh[2] != 0)
		return nullptr;
	shmem_identity id = { fh[1], fh[0] };
	inode* ino = ilookup5(sb, static_cast<unsigned long>(fh[1]) + fh[0], shmem_inode_is, &id);
	if (!ino)
		return nullptr;
	dentry* d = d_obtain_alias(ino);
	return IS_ERR(d) ? nullptr : d;
}

// A tmpfs directory keeps no entry naming its parent.
dentry* shmem_fh_parent(dentry*) { return ERR_PTR<dentry>(-ESTALE); }

} // namespace

const export_ops shmem_export_ops = {
	.encode_fh = shmem_fh_encode,
	.fh_to_dentry = shmem_handle_to_dentry,
	.get_parent = shmem_fh_parent,
};
