// Descriptors for kernel objects without a file of their own (epoll,
// signalfd, timerfd, eventfd): each is a file on the one shared inode of
// the internal anon_inodefs filesystem, with the object's operations.
#pragma once
#include <zuvex/fs.h>

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

// A new descriptor for priv with the given operations; its path reads
// "anon_inode:" followed by name.  O_CLOEXEC and O_NONBLOCK of flags are
// honoured.  On failure (negative errno) priv stays the caller's.
[[nodiscard]] int anon_inode_getfd(const char* name, const file_ops* fops, void* priv, int flags);
