// File handles: the generic encoder and decoders and the calls that pick a
// filesystem's own export operations or them.
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/exportfs.h>
#include <zuvex/fs.h>

namespace {

// Inode number and generation, with the parent's when asked for and d is
// not a directory (a directory's parent is found through its "..").
int export_encode_fh(dentry* d, u32* fh, int* max_len, int connectable)
{
	inode* ino = d->d_inode;
	const bool with_parent = connectable && !S_ISDIR(ino->i_mode);
	const int len = with_parent ? 4 : 2;
	if (*max_len < len) {
		*max_len = len;
		return FILEID_INVALID;
	}
	fh[0] = static_cast<u32>(ino->i_ino);
	fh[1] = ino->i_generation;
	if (with_parent) {
		inode* parent = d->d_parent->d_inode;
		fh[2] = static_cast<u32>(parent->i_ino);
		fh[3] = parent->i_generation;
	}
	*max_len = len;
	return with_parent ? FILEID_INO32_GEN_PARENT : FILEID_INO32_GEN;
}

} // namespace

dentry* generic_fh_to_dentry(superblock* sb, const u32* fh, int len, int type, export_inode_getter get_inode)
{
	if (len < 2)
		return nullptr;
	inode* ino = nullptr;
	if (type == FILEID_INO32_GEN || type == FILEID_INO32_GEN_PARENT)
		ino = get_inode(sb, fh[0], fh[1]);
	return d_obtain_alias(ino);
}

dentry* generic_fh_to_parent(superblock* sb, const u32* fh, int len, int type, export_inode_getter get_inode)
{
	if (len <= 2)
		return nullptr;
	inode* ino = nullptr;
	if (type == FILEID_INO32_GEN_PARENT)
		ino = get_inode(sb, fh[2], len > 3 ? fh[3] : 0);
	return d_obtain_alias(ino);
}

int exportfs_encode_fh(dentry* d, u32* fh, int* max_len, int connectable)
{
	const export_ops* ops = d->d_sb->s_export_ops;
	if (ops && ops->encode_fh)
		return ops->encode_fh(d, fh, max_len, connectable);
	return export_encode_fh(d, fh, max_len, connectable);
}

dentry* exportfs_decode_fh(vfsmount* mnt, const u32* fh, int len, int type)
{
	const export_ops* ops = mnt->mnt_sb->s_export_ops;
	if (!ops || !ops->fh_to_dentry)
		return ERR_PTR<dentry>(-ESTALE);
	dentry* d = ops->fh_to_dentry(mnt->mnt_sb, fh, len, type);
	return d ? d : ERR_PTR<dentry>(-ESTALE);
}
