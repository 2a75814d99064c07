// Extended attributes from the kernel side: the argument checks of the
// calls on a filesystem without attribute slots (ramfs), special files
// without inode operations, and the namespace rules, the generic
// dispatchers and the change events on a ramfs whose inodes are given a
// small per-namespace handler table.
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/inotify.h>
#include <zuvex/ktest.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/xattr.h>
#include "private_root.h"
#include "xattr_test_store.h"

namespace {

dentry* cached_dentry(const char* name, unsigned follow = 0)
{
	path p;
	if (kern_path(name, follow, &p))
		return nullptr;
	dentry* d = p.dentry;
	path_put(&p);
	return d;
}

// The store of the test filesystem: a few attributes per inode.
xattr_test_store<16, 32, 64> store;

// Listing order: user, trusted, security.
const xattr_prefix_handler* const test_handlers[] = { &xattr_test_handler<store, XATTR_USER_PREFIX>,
	&xattr_test_handler<store, XATTR_TRUSTED_PREFIX>, &xattr_test_handler<store, XATTR_SECURITY_PREFIX>, nullptr };

// ramfs's own tables with the generic slots added, one per file type; the
// directory's copy leaves removexattr out.
inode_operations file_iops, dir_iops, link_iops;

void give_slots(const char* name, inode_operations* table, bool removable)
{
	dentry* d = cached_dentry(name);
	if (!d || !d->d_inode)
		return;
	inode* ino = d->d_inode;
	*table = ino->i_ops ? *ino->i_ops : inode_operations{};
	table->setxattr = generic_setxattr;
	table->getxattr = generic_getxattr;
	table->listxattr = generic_listxattr;
	table->removexattr = removable ? generic_removexattr : nullptr;
	ino->i_ops = table;
	d->d_sb->s_xattr_handlers = test_handlers;
}

// Acting as an ordinary user: filesystem ids changed, the administrator
// and owner capabilities gone, for the scope.
class as_user {
public:
	explicit as_user(unsigned uid)
	{
		cred* n = prepare_creds();
		if (!n)
			return;
		n->fsuid = uid;
		n->fsgid = uid;
		static constexpr int dropped[] = { CAP_SYS_ADMIN, CAP_FOWNER, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH };
		for (int c : dropped)
			cap_lower(n->effective, c);
		old_ = override_creds(n);
		put_cred(n);
	}
	~as_user()
	{
		if (old_)
			revert_creds(old_);
	}
	as_user(const as_user&) = delete;
	as_user& operator=(const as_user&) = delete;

private:
	const cred* old_ = nullptr;
};

void make_file(const char* name, int mode)
{
	long fd = sys_open(ktest_kbuf(name), O_CREAT | O_WRONLY, mode);
	if (fd >= 0)
		(void)sys_close(static_cast<unsigned>(fd));
}

struct arg_case {
	const char* what;
	int flags;
	unsigned name_len;      // characters of "user.xxx..." (0: empty name)
	size_t size;
	long want;
};

// ramfs has no attribute slots: every call that passes the argument
// checks ends in -EOPNOTSUPP, so the checks and their order show alone.
void argument_checks_come_before_the_filesystem(ktest_ctx* t)
{
	private_root root(t);
	make_file("/f", 0644);
	static char value[XATTR_SIZE_MAX + 1];
	static const arg_case cases[] = {
		{ "flags 4 before the name", 4, 0, 1, -EINVAL },
		{ "flags 3 passed on", 3, 6, 1, -EOPNOTSUPP },
		{ "255 characters", 0, 255, 1, -EOPNOTSUPP },
		{ "256 characters", 0, 256, 1, -ERANGE },
		{ "empty name", 0, 0, 1, -ERANGE },
		{ "65536 bytes", 0, 6, XATTR_SIZE_MAX, -EOPNOTSUPP },
		{ "65537 bytes", 0, 6, XATTR_SIZE_MAX + 1, -E2BIG },
		{ "size 0", 0, 6, 0, -EOPNOTSUPP },
	};
	for (const arg_case& c : cases) {
		char name[300] = "user.";
		for (unsigned i = 5; i < c.name_len; i++)
			name[i] = 'a';
		name[c.name_len] = 0;
		long r = sys_setxattr(ktest_kbuf("/f"), ktest_kbuf(name), ktest_kbuf(value), c.size, c.flags);
		if (r != c.want)
			ktest_fail(t, __FILE__, __LINE__, c.what);
	}
	// The flags are refused before the name is read at all.
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), nullptr, ktest_kbuf(value), 1, 4), -EINVAL);
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), nullptr, ktest_kbuf(value), 1, 0), -EFAULT);
	char buf[16];
	KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/f"), ktest_kbuf("user.a"), ktest_kbuf(buf), sizeof(buf)), -EOPNOTSUPP);
	KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/f"), ktest_kbuf(""), ktest_kbuf(buf), sizeof(buf)), -ERANGE);
	KT_EXPECT_EQ(t, sys_listxattr(ktest_kbuf("/f"), ktest_kbuf(buf), sizeof(buf)), 0);
	KT_EXPECT_EQ(t, sys_removexattr(ktest_kbuf("/f"), ktest_kbuf("user.a")), -EOPNOTSUPP);
	KT_EXPECT_EQ(t, sys_fgetxattr(99, ktest_kbuf("user.a"), ktest_kbuf(buf), sizeof(buf)), -EBADF);
	KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/missing"), ktest_kbuf("user.a"), ktest_kbuf(buf), sizeof(buf)), -ENOENT);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
}

// A ramfs FIFO or device node has no inode operation table: every path
// read the slot through a null table.
void special_file_without_inode_operations_faulted(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/p"), S_IFIFO | 0666, 0), 0);
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/c"), S_IFCHR | 0666, (1 << 8) | 3), 0);
	static const char* const names[] = { "/p", "/c" };
	for (const char* name : names) {
		dentry* d = cached_dentry(name);
		KT_ASSERT(t, d && d->d_inode && !d->d_inode->i_ops);
		char buf[16];
		KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf(name), ktest_kbuf("system.x"), ktest_kbuf("v"), 1, 0), -EOPNOTSUPP);
		KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf(name), ktest_kbuf("system.x"), ktest_kbuf(buf), sizeof(buf)), -EOPNOTSUPP);
		KT_EXPECT_EQ(t, sys_listxattr(ktest_kbuf(name), ktest_kbuf(buf), sizeof(buf)), 0);
		KT_EXPECT_EQ(t, sys_removexattr(ktest_kbuf(name), ktest_kbuf("system.x")), -EOPNOTSUPP);
		// User attributes are refused on special files first.
		KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf(name), ktest_kbuf("user.x"), ktest_kbuf("v"), 1, 0), -EPERM);
	}
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/p")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/c")), 0);
}

void generic_dispatchers_store_list_and_remove(ktest_ctx* t)
{
	private_root root(t);
	store.reset();
	make_file("/f", 0644);
	give_slots("/f", &file_iops, true);
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), ktest_kbuf("user.colour"), ktest_kbuf("blue"), 4, XATTR_CREATE), 0);
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), ktest_kbuf("user.colour"), ktest_kbuf("red"), 3, XATTR_CREATE), -EEXIST);
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), ktest_kbuf("user.shape"), ktest_kbuf("x"), 1, XATTR_REPLACE), -ENODATA);
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), ktest_kbuf("trusted.t"), ktest_kbuf("1"), 1, 0), 0);
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), ktest_kbuf("security.s"), ktest_kbuf("22"), 2, 0), 0);
	// No handler for the prefix.
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), ktest_kbuf("os2.x"), ktest_kbuf("1"), 1, 0), -EOPNOTSUPP);
	char buf[64];
	// Size 0 only tells the length; a short buffer is -ERANGE.
	KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/f"), ktest_kbuf("user.colour"), nullptr, 0), 4);
	KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/f"), ktest_kbuf("user.colour"), ktest_kbuf(buf), 2), -ERANGE);
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/f"), ktest_kbuf("user.colour"), ktest_kbuf(buf), sizeof(buf)), 4);
	KT_EXPECT_STREQ(t, buf, "blue");
	KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/f"), ktest_kbuf("user.none"), ktest_kbuf(buf), sizeof(buf)), -ENODATA);
	// The list follows the handler table's order.
	static const char want[] = "user.colour\0trusted.t\0security.s";
	KT_EXPECT_EQ(t, sys_listxattr(ktest_kbuf("/f"), nullptr, 0), static_cast<long>(sizeof(want)));
	KT_EXPECT_EQ(t, sys_listxattr(ktest_kbuf("/f"), ktest_kbuf(buf), sizeof(want) - 1), -ERANGE);
	memset(buf, 0x55, sizeof(buf));
	KT_EXPECT_EQ(t, sys_listxattr(ktest_kbuf("/f"), ktest_kbuf(buf), sizeof(buf)), static_cast<long>(sizeof(want)));
	KT_EXPECT(t, memcmp(buf, want, sizeof(want)) == 0);
	// An empty value is stored, not a removal.
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), ktest_kbuf("user.colour"), nullptr, 0, XATTR_REPLACE), 0);
	KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/f"), ktest_kbuf("user.colour"), ktest_kbuf(buf), sizeof(buf)), 0);
	KT_EXPECT_EQ(t, sys_removexattr(ktest_kbuf("/f"), ktest_kbuf("user.colour")), 0);
	KT_EXPECT_EQ(t, sys_removexattr(ktest_kbuf("/f"), ktest_kbuf("user.colour")), -ENODATA);
	KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/f"), ktest_kbuf("user.colour"), ktest_kbuf(buf), sizeof(buf)), -ENODATA);
	// By descriptor.
	long fd = sys_open(ktest_kbuf("/f"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	KT_EXPECT_EQ(t, sys_fsetxattr(static_cast<int>(fd), ktest_kbuf("user.fd"), ktest_kbuf("abc"), 3, 0), 0);
	KT_EXPECT_EQ(t, sys_fgetxattr(static_cast<int>(fd), ktest_kbuf("user.fd"), ktest_kbuf(buf), sizeof(buf)), 3);
	KT_EXPECT_EQ(t, sys_flistxattr(static_cast<int>(fd), nullptr, 0), static_cast<long>(sizeof("user.fd") +
		sizeof("trusted.t") + sizeof("security.s")));
	KT_EXPECT_EQ(t, sys_fremovexattr(static_cast<int>(fd), ktest_kbuf("user.fd")), 0);
	(void)sys_close(static_cast<unsigned>(fd));
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
}

void namespace_rules(ktest_ctx* t)
{
	private_root root(t);
	store.reset();
	make_file("/f", 0644);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/sticky"), 01777), 0);
	KT_ASSERT_EQ(t, sys_symlink(ktest_kbuf("f"), ktest_kbuf("/l")), 0);
	give_slots("/f", &file_iops, true);
	give_slots("/sticky", &dir_iops, true);
	give_slots("/l", &link_iops, true);
	char buf[16];
	// User attributes only on plain files and directories.
	KT_EXPECT_EQ(t, sys_lsetxattr(ktest_kbuf("/l"), ktest_kbuf("user.a"), ktest_kbuf("1"), 1, 0), -EPERM);
	KT_EXPECT_EQ(t, sys_lgetxattr(ktest_kbuf("/l"), ktest_kbuf("user.a"), ktest_kbuf(buf), sizeof(buf)), -EPERM);
	KT_EXPECT_EQ(t, sys_lremovexattr(ktest_kbuf("/l"), ktest_kbuf("user.a")), -EPERM);
	// The plain form follows the link to the file.
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/l"), ktest_kbuf("user.a"), ktest_kbuf("1"), 1, 0), 0);
	KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/f"), ktest_kbuf("user.a"), ktest_kbuf(buf), sizeof(buf)), 1);
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), ktest_kbuf("trusted.t"), ktest_kbuf("2"), 1, 0), 0);
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/sticky"), ktest_kbuf("user.d"), ktest_kbuf("3"), 1, 0), 0);
	{
		as_user u(1000);
		// Read by others but not changed: the mode allows reading only.
		KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/f"), ktest_kbuf("user.a"), ktest_kbuf(buf), sizeof(buf)), 1);
		KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), ktest_kbuf("user.a"), ktest_kbuf("9"), 1, 0), -EACCES);
		// Trusted attributes are the administrator's, even to read.
		KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/f"), ktest_kbuf("trusted.t"), ktest_kbuf(buf), sizeof(buf)), -EPERM);
		KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), ktest_kbuf("trusted.u"), ktest_kbuf("1"), 1, 0), -EPERM);
		// Security attributes need the administrator to change.
		KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/f"), ktest_kbuf("security.s"), ktest_kbuf("1"), 1, 0), -EPERM);
		// A sticky directory writable by all: a non-owner reads, but
		// neither sets nor removes.
		KT_EXPECT_EQ(t, sys_getxattr(ktest_kbuf("/sticky"), ktest_kbuf("user.d"), ktest_kbuf(buf), sizeof(buf)), 1);
		KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/sticky"), ktest_kbuf("user.d"), ktest_kbuf("4"), 1, 0), -EPERM);
		KT_EXPECT_EQ(t, sys_removexattr(ktest_kbuf("/sticky"), ktest_kbuf("user.d")), -EPERM);
	}
	{
		// Its owner may.
		as_user u(0);
		KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/sticky"), ktest_kbuf("user.d"), ktest_kbuf("5"), 1, 0), 0);
	}
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/l")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/f")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/sticky")), 0);
}

// Without a removexattr slot the answer is -EOPNOTSUPP, before any
// permission test.
void removal_without_a_slot_is_not_supported(ktest_ctx* t)
{
	private_root root(t);
	store.reset();
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	give_slots("/d", &dir_iops, false);
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/d"), ktest_kbuf("trusted.t"), ktest_kbuf("1"), 1, 0), 0);
	{
		as_user u(1000);
		KT_EXPECT_EQ(t, sys_removexattr(ktest_kbuf("/d"), ktest_kbuf("trusted.t")), -EOPNOTSUPP);
	}
	KT_EXPECT_EQ(t, sys_removexattr(ktest_kbuf("/d"), ktest_kbuf("trusted.t")), -EOPNOTSUPP);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/d")), 0);
}

struct event_log {
	int count;
	u32 masks[4];
	s32 wds[4];
	char names[4][8];
};
event_log events;

void log_event(inotify_watch*, u32 wd, u32 mask, u32, const char* name, inode*)
{
	if (events.count < 4) {
		events.masks[events.count] = mask;
		events.wds[events.count] = static_cast<s32>(wd);
		strlcpy(events.names[events.count], name ? name : "", sizeof(events.names[0]));
	}
	events.count++;
}
void drop_watch(inotify_watch*) {}
const inotify_ops log_ops = { log_event, drop_watch };

void attribute_change_reaches_the_inode_and_parent_watchers(ktest_ctx* t)
{
	private_root root(t);
	store.reset();
	events = {};
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/p"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/p/d"), 0755), 0);
	give_slots("/p/d", &dir_iops, true);
	inotify_handle* ih = inotify_init(&log_ops);
	KT_ASSERT(t, !IS_ERR(ih));
	inotify_watch parent_w, dir_w;
	inotify_init_watch(&parent_w);
	inotify_init_watch(&dir_w);
	s32 pwd = inotify_add_watch(ih, &parent_w, cached_dentry("/p")->d_inode, IN_ATTRIB);
	s32 dwd = inotify_add_watch(ih, &dir_w, cached_dentry("/p/d")->d_inode, IN_ATTRIB);
	KT_ASSERT(t, pwd > 0 && dwd > 0);
	// A refused change reports nothing.
	KT_EXPECT_EQ(t, sys_removexattr(ktest_kbuf("/p/d"), ktest_kbuf("user.none")), -ENODATA);
	KT_EXPECT_EQ(t, events.count, 0);
	KT_EXPECT_EQ(t, sys_setxattr(ktest_kbuf("/p/d"), ktest_kbuf("user.a"), ktest_kbuf("1"), 1, 0), 0);
	KT_EXPECT_EQ(t, events.count, 2);
	KT_EXPECT_EQ(t, events.wds[0], pwd);
	KT_EXPECT_EQ(t, events.masks[0], IN_ATTRIB | IN_ISDIR);
	KT_EXPECT_STREQ(t, events.names[0], "d");
	KT_EXPECT_EQ(t, events.wds[1], dwd);
	KT_EXPECT_EQ(t, events.masks[1], IN_ATTRIB | IN_ISDIR);
	KT_EXPECT_STREQ(t, events.names[1], "");
	KT_EXPECT_EQ(t, sys_removexattr(ktest_kbuf("/p/d"), ktest_kbuf("user.a")), 0);
	KT_EXPECT_EQ(t, events.count, 4);
	inotify_destroy(ih);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/p/d")), 0);
	KT_EXPECT_EQ(t, sys_rmdir(ktest_kbuf("/p")), 0);
}

} // namespace

KTEST_SUITE(xattr,
	KTEST_CASE(argument_checks_come_before_the_filesystem),
	KTEST_CASE(special_file_without_inode_operations_faulted),
	KTEST_CASE(generic_dispatchers_store_list_and_remove),
	KTEST_CASE(namespace_rules),
	KTEST_CASE(removal_without_a_slot_is_not_supported),
	KTEST_CASE(attribute_change_reaches_the_inode_and_parent_watchers));
