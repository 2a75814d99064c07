// Permission checks: owner, group and other bits, the override
// capabilities (gone once the filesystem uid leaves 0), execute on files
// without execute bits, and writes on read-only filesystems.
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>

namespace {

constexpr int X = 1, W = 2, R = 4;

void test_permission_table(ktest_ctx* t)
{
	superblock sb = {};
	inode ino = {};
	ino.i_sb = &sb;
	struct {
		unsigned mode;
		unsigned who;           // filesystem uid and gid
		int mask;
		bool rdonly;
		int result;
	} cases[] = {
		{ S_IFREG | 0640, 100, R | W, false, 0 },            // owner
		{ S_IFREG | 0640, 200, R, false, 0 },                // group (gid 200 below)
		{ S_IFREG | 0640, 200, W, false, -EACCES },
		{ S_IFREG | 0604, 300, R, false, 0 },                // other
		{ S_IFREG | 0460, 100, R | W, false, -EACCES },      // owner bits only, not group's
		{ S_IFREG | 0000, 0, R | W, false, 0 },              // root overrides
		{ S_IFREG | 0644, 0, X, false, -EACCES },            // but needs some execute bit
		{ S_IFREG | 0744, 0, X, false, 0 },
		{ S_IFDIR | 0000, 0, X, false, 0 },                  // directories are searchable
		{ S_IFREG | 0666, 100, W, true, -EROFS },
		{ S_IFCHR | 0666, 100, W, true, 0 },                 // devices write on a read-only mount
		{ S_IFREG | 0666, 0, R, true, 0 },
	};
	for (auto& c : cases) {
		ino.i_mode = c.mode;
		ino.i_uid = 100;
		ino.i_gid = 200;
		sb.s_flags = c.rdonly ? MF_RDONLY : 0;
		vfs_set_identity(c.who, c.who == 100 ? 100 : c.who);
		int r = inode_permission(&ino, c.mask);
		if (r != c.result)
			ktest_fail(t, __FILE__, __LINE__, "mode %o uid %u mask %d: %d, expected %d", c.mode, c.who, c.mask, r,
				c.result);
	}
	vfs_set_identity(0, 0);
}

} // namespace

KTEST_SUITE(vfs_permission, KTEST_CASE(test_permission_table));
