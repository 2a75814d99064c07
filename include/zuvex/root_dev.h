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
char* __bdevname(u32 dev, char* buf);
