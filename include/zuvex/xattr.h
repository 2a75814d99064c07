// Extended attributes: name/value pairs on inodes in the "security.",
// "system.", "trusted." and "user." namespaces.  The VFS entry points
// check permissions, ask the security module and report changes; the
// filesystem stores the attributes through its inode's xattr slots, which
// it may fill with the generic dispatchers over its superblock's
// per-namespace handler table.
#pragma once
#include <zuvex/types.h>

struct dentry;
struct inode;

// Set flags: fail when the name exists / does not exist yet.
constexpr int XATTR_CREATE = 1, XATTR_REPLACE = 2;
constexpr unsigned XATTR_NAME_MAX = 255;        // characters of a name
constexpr unsigned XATTR_SIZE_MAX = 65536;      // bytes of a value
constexpr unsigned XATTR_LIST_MAX = 65536;      // bytes of a name list

inline constexpr char XATTR_SECURITY_PREFIX[] = "security.";
inline constexpr char XATTR_SYSTEM_PREFIX[] = "system.";
inline constexpr char XATTR_TRUSTED_PREFIX[] = "trusted.";
inline constexpr char XATTR_USER_PREFIX[] = "user.";
constexpr unsigned XATTR_SECURITY_PREFIX_LEN = sizeof(XATTR_SECURITY_PREFIX) - 1;

// One namespace of a filesystem.  list writes this namespace's form of
// the name (prefix, name, terminator) when it fits in size and returns the
// bytes it takes either way (a NULL list only counts); get and set see the
// name after the prefix; set with no value removes.
struct xattr_prefix_handler {
	const char* prefix;
	size_t (*list)(inode*, char* list, size_t size, const char* name, size_t name_len);
	int (*get)(inode*, const char* name, void* buffer, size_t size);
	int (*set)(inode*, const char* name, const void* value, size_t size, int flags);
};

[[nodiscard]] int vfs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
[[nodiscard]] ssize_t vfs_getxattr(dentry* d, const char* name, void* buffer, size_t size);
[[nodiscard]] ssize_t vfs_listxattr(dentry* d, char* buffer, size_t size);
[[nodiscard]] int vfs_removexattr(dentry* d, const char* name);
// The security module's value of "security.<name>" (name is the suffix).
[[nodiscard]] ssize_t xattr_getsecurity(inode* ino, const char* name, void* buffer, size_t size);

// Dispatchers over d->d_sb->s_xattr_handlers, for the inode slots.
[[nodiscard]] ssize_t generic_getxattr(dentry* d, const char* name, void* buffer, size_t size);
[[nodiscard]] int generic_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
[[nodiscard]] int generic_removexattr(dentry* d, const char* name);
[[nodiscard]] ssize_t generic_listxattr(dentry* d, char* buffer, size_t size);
