// File handles: a few 32-bit words naming a file of a filesystem, made by
// its export operations and turned back into a dentry later (after the
// inode and its names may have left the caches), for servers that hand
// files out by handle rather than by path (fs/exportfs.cpp).
#pragma once
#include <zuvex/types.h>

struct dentry;
struct inode;
struct superblock;
struct vfsmount;

// Handle types of the generic encoder: (inode number, generation) and the
// same followed by the parent directory's.
constexpr int FILEID_INO32_GEN = 1, FILEID_INO32_GEN_PARENT = 2;
// What an encoder answers when the handle does not fit the room given.
constexpr int FILEID_INVALID = 255;

// Slots a filesystem fills (superblock s_export_ops); empty ones take the
// generic behaviour where there is one.
struct export_ops {
	// Writes the handle of d into fh, sets *max_len to the words used and
	// returns the handle type; room too small: FILEID_INVALID with *max_len
	// the words needed.  connectable asks for the parent too.
	int (*encode_fh)(dentry* d, u32* fh, int* max_len, int connectable);
	// The dentry of the handle (disconnected when the inode had none in
	// the tree), null when nothing matches, or an error.
	dentry* (*fh_to_dentry)(superblock* sb, const u32* fh, int len, int type);
	// The parent directory's dentry from a handle made connectable.
	dentry* (*fh_to_parent)(superblock* sb, const u32* fh, int len, int type);
	// The name under which child sits in parent (at least NAME_MAX + 1 bytes).
	int (*get_name)(dentry* parent, char* name, dentry* child);
	// The parent of a directory, found on the disk (its ".." entry).
	dentry* (*get_parent)(dentry* child);
};
static_assert(sizeof(export_ops) == 5 * sizeof(void*));

// The generic handle decoders: get_inode(sb, number, generation) gives a
// referenced inode, null or an error; the result is d_obtain_alias of it.
using export_inode_getter = inode* (*)(superblock* sb, u64 ino, u32 generation);
[[nodiscard]] dentry* generic_fh_to_dentry(superblock* sb, const u32* fh, int len, int type,
	export_inode_getter get_inode);
[[nodiscard]] dentry* generic_fh_to_parent(superblock* sb, const u32* fh, int len, int type,
	export_inode_getter get_inode);

// The handle of d by its filesystem's encoder, or the generic one (types
// 1 and 2): the type, or FILEID_INVALID when *max_len words are too few.
[[nodiscard]] int exportfs_encode_fh(dentry* d, u32* fh, int* max_len, int connectable);
// The dentry a handle names on mnt's filesystem: -ESTALE when nothing
// matches (or the filesystem exports nothing), else the decoder's error.
[[nodiscard]] dentry* exportfs_decode_fh(vfsmount* mnt, const u32* fh, int len, int type);
