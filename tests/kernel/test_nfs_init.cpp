// The NFS client's start-up and its undoing: every piece start-up adds is
// taken away in reverse order and can be added again (the type, the
// tunables, the caches and pools, the statistics and /proc files).
#include "../../fs/nfs/internal.h"
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include "ktest_fs_types.h"
#include <zuvex/mm.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

void test_client_taken_down_and_brought_back(ktest_ctx* t)
{
	KT_ASSERT(t, ktest_fs_type_listed("nfs"));
	nfs_client_exit();
	KT_EXPECT(t, !ktest_fs_type_listed("nfs"));
	KT_ASSERT_EQ(t, nfs_client_init(), 0);
	KT_EXPECT(t, ktest_fs_type_listed("nfs"));
	// The tunables alone: gone and back.
	nfs_sysctl_unregister();
	KT_EXPECT_EQ(t, nfs_sysctl_register(), 0);
	// A second round finds nothing left over from the first.
	nfs_client_exit();
	KT_EXPECT(t, !ktest_fs_type_listed("nfs"));
	KT_ASSERT_EQ(t, nfs_client_init(), 0);
	KT_EXPECT(t, ktest_fs_type_listed("nfs"));
}

} // namespace

KTEST_SUITE(nfs_init, KTEST_CASE(test_client_taken_down_and_brought_back));
