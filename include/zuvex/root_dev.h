// The root device and root mounting (when the RAM filesystem holds no
// early program).
#pragma once
#include <zuvex/types.h>

// Major in the high 12 bits, minor in the low 20.
extern u32 root_dev_number;
// The device an initial RAM disk's program names as the real root
// (kernel.real-root-dev).
extern int real_root_dev;
constexpr unsigned BDEVNAME_SIZE = 32;

// The device a root= name gives, 0 when it cannot be parsed or found.
u32 root_dev_from_name(const char* name);
// Mounts the root on /root, moves it over "/" and enters it; panics when
// nothing mounts.
void root_fs_prepare_mount();
void root_fs_mount_block(const char* devpath, unsigned flags);
// The walk over the filesystem type names (NUL-separated, an empty name
// last) that root_fs_mount_block makes: each name is tried with *flags;
// -EINVAL moves on to the next name; -EACCES on a read-write attempt adds
// the read-only flag to *flags and starts again from the first name (once:
// a read-only -EACCES ends the walk).  0 with the type in *mounted, -EINVAL
// when every name refused, or the error that ended the walk.
using root_mount_fn = int (*)(const char* type, unsigned flags, void* ctx);
[[nodiscard]] int root_fs_try_types(const char* names, unsigned* flags, root_mount_fn try_mount, void* ctx,
	const char** mounted);
char* __bdevname(u32 dev, char* buf);
