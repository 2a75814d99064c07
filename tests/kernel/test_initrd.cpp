// The loader's RAM disk, made by the host's cpio and gzip from a test tree:
// the rootfs initcall unpacks the built-in archive and the RAM disk into
// the boot's rootfs, which must then hold exactly the tree the build
// recorded.  Runs only in boots given a RAM disk; a corrupt one panics
// with its message inside the initcall.
#include <asm/bootparam.h>
#include <asm/setup.h>
#include <zuvex/fs.h>
#include <zuvex/initramfs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include "vfs_tree.h"

extern const char initrd_manifest[];

namespace {

// The suites run after the initcalls: the rootfs initcall has already
// unpacked the RAM disk the loader gave.
bool have_initrd() { return boot_params.ramdisk_size != 0; }

void test_populate_gives_recorded_tree(ktest_ctx* t)
{
	// The boot log (checked by the CTest case) shows the unpacking and the
	// freeing of the RAM disk.
	KT_EXPECT_EQ(t, initrd_start, 0);
	expect_tree(t, "rootfs", initrd_manifest);
}

} // namespace

KTEST_SUITE_ENABLED(initrd, have_initrd, KTEST_CASE(test_populate_gives_recorded_tree));
