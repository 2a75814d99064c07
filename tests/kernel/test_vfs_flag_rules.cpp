// What the append-only and immutable flags forbid of the name and
// attribute calls, and which set-id bits a new directory gets.  The files
// live on a private ramfs, whose inodes take the generic attribute path;
// the flags are set on the inodes directly, as a filesystem's flag ioctl
// would set them.
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/stat.h>
#include <zuvex/stat_user.h>
#include <zuvex/syscalls.h>
#include "private_ns.h"
#include "without_caps.h"

namespace {

bool name_exists(const char* name)
{
	stat64_user st;
	return sys_lstat64(ktest_kbuf(name), ktest_kbuf(&st)) == 0;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A fresh "/f" holding a few bytes, with the flags set; -1 on failure.
// The descriptor is open for appending (what an append-only file allows).
long make_flagged_file(unsigned flags)
{
	long fd = sys_open(ktest_kbuf("/f"), O_WRONLY | O_APPEND | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return -1;
	if (sys_write(static_cast<unsigned>(fd), ktest_kbuf("data"), 4) != 4) {
		(void)sys_close(static_cast<unsigned>(fd));
		return -1;
	}
	inode* ino = inode_of("/f");
	if (!ino) {
		(void)sys_close(static_cast<unsigned>(fd));
		return -1;
	}
	ino->i_flags |= flags;
	return fd;
}

void drop_flagged_file(long fd)
{
	if (inode* ino = inode_of("/f"))
		ino->i_flags &= ~(INODE_APPEND | INODE_IMMUTABLE);
	(void)sys_close(static_cast<unsigned>(fd));
	(void)sys_unlink(ktest_kbuf("/f"));
}

// The flag sets a changing call meets, and what it answers for each.
struct change_row {
	const char* what;
	unsigned flags;
	long result;
};
constexpr change_row change_rows[] = {
	{ "plain", 0, 0 },
	{ "append-only", INODE_APPEND, -EPERM },
	{ "immutable", INODE_IMMUTABLE, -EPERM },
	{ "both", INODE_APPEND | INODE_IMMUTABLE, -EPERM },
};

// A second name for a file that may not change changed it (its link
// count and change time) all the same.
void link_to_an_append_only_or_immutable_file_was_allowed(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	const auto& rows = change_rows;
	for (const auto& r : rows) {
		long fd = make_flagged_file(r.flags);
		KT_ASSERT(t, fd >= 0);
		const unsigned links = inode_of("/f")->i_nlink;
		long got = sys_link(ktest_kbuf("/f"), ktest_kbuf("/l"));
		const bool made = name_exists("/l");
		if (got != r.result || made != (r.result == 0) || inode_of("/f")->i_nlink != links + (made ? 1 : 0))
			ktest_fail(t, __FILE__, __LINE__, "%s: link %ld, second name %d", r.what, got, made);
		(void)sys_unlink(ktest_kbuf("/l"));
		drop_flagged_file(fd);
	}
}

long chmod_f() { return sys_chmod(ktest_kbuf("/f"), 0600); }
long chown_f() { return sys_chown(ktest_kbuf("/f"), 5, 6); }
long utimes_f(const timespec* times)
{
	return sys_utimensat(AT_FDCWD, ktest_kbuf("/f"), ktest_kbuf(times), 0);
}
long chosen_times() { static const timespec ts[2] = { { 5, 0 }, { 6, 0 } }; return utimes_f(ts); }
long one_time_now() { static const timespec ts[2] = { { 0, UTIME_NOW }, { 0, UTIME_OMIT } }; return utimes_f(ts); }
long both_times_now() { static const timespec ts[2] = { { 0, UTIME_NOW }, { 0, UTIME_NOW } }; return utimes_f(ts); }
long no_times() { return sys_utimensat(AT_FDCWD, ktest_kbuf("/f"), user_ptr<const timespec>(), 0); }
long truncate_f() { return sys_truncate(ktest_kbuf("/f"), 1); }

// Mode, owner, times of the caller's choosing and the size of a file that
// may not change all changed: the attribute path never looked at the
// flags.  Times set to "now" stay allowed on an append-only file (its
// writes move them anyway), not on an immutable one.
void attribute_changes_of_append_only_or_immutable_files_went_through(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	constexpr unsigned A = INODE_APPEND, I = INODE_IMMUTABLE;
	static const struct {
		const char* what;
		long (*call)();
		unsigned flags;
		long result;
	} rows[] = {
		{ "chmod", chmod_f, 0, 0 },
		{ "chmod", chmod_f, A, -EPERM },
		{ "chmod", chmod_f, I, -EPERM },
		{ "chown", chown_f, 0, 0 },
		{ "chown", chown_f, A, -EPERM },
		{ "chown", chown_f, I, -EPERM },
		{ "chosen times", chosen_times, 0, 0 },
		{ "chosen times", chosen_times, A, -EPERM },
		{ "chosen times", chosen_times, I, -EPERM },
		{ "one time now", one_time_now, 0, 0 },
		{ "one time now", one_time_now, A, -EPERM },
		{ "one time now", one_time_now, I, -EPERM },
		{ "both times now", both_times_now, A, 0 },
		{ "both times now", both_times_now, I, -EACCES },
		{ "no times", no_times, 0, 0 },
		{ "no times", no_times, A, 0 },
		{ "no times", no_times, I, -EACCES },
		{ "truncate", truncate_f, 0, 0 },
		{ "truncate", truncate_f, A, -EPERM },
		{ "truncate", truncate_f, I, -EACCES },
	};
	const timespec before = { 100, 0 };
	for (const auto& r : rows) {
		long fd = make_flagged_file(r.flags);
		KT_ASSERT(t, fd >= 0);
		inode* ino = inode_of("/f");
		ino->i_mtime = ino->i_atime = ino->i_ctime = before;
		const unsigned mode = ino->i_mode, uid = ino->i_uid;
		const loff_t size = ino->i_size;
		long got = r.call();
		const bool unchanged = ino->i_mode == mode && ino->i_uid == uid && ino->i_size == size &&
			same_time(ino->i_mtime, before) && same_time(ino->i_atime, before) && same_time(ino->i_ctime, before);
		if (got != r.result || unchanged != (r.result != 0))
			ktest_fail(t, __FILE__, __LINE__, "%s on flags %#x: %ld, unchanged %d", r.what, r.flags, got, unchanged);
		drop_flagged_file(fd);
	}
	// The open descriptor of an append-only file cannot cut it either,
	// while a write through it still drops the set-user-id bit.
	long fd = make_flagged_file(0);
	KT_ASSERT(t, fd >= 0);
	inode* ino = inode_of("/f");
	KT_EXPECT_EQ(t, sys_chmod(ktest_kbuf("/f"), 04755), 0);
	ino->i_flags |= INODE_APPEND;
	KT_EXPECT_EQ(t, sys_ftruncate(static_cast<unsigned>(fd), 0), -EPERM);
	KT_EXPECT_EQ(t, ino->i_size, 4);
	{
		without_caps no_fsetid{ CAP_FSETID };
		KT_EXPECT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf("more"), 4), 4);
	}
	KT_EXPECT_EQ(t, ino->i_mode & S_IALLUGO, 0755u);
	drop_flagged_file(fd);
}

// A descriptor opened for writing before the file was made immutable
// still cut it: the truncate looked only for the append-only flag, and
// not under the mutex the flag ioctls hold.
void ftruncate_through_a_descriptor_opened_before_the_file_became_immutable(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	const auto& rows = change_rows;
	for (const auto& r : rows)
		for (int wide = 0; wide < 2; wide++) {
			long fd = sys_open(ktest_kbuf("/f"), O_RDWR | O_CREAT | O_TRUNC, 0644);
			KT_ASSERT(t, fd >= 0);
			KT_ASSERT_EQ(t, sys_write(static_cast<unsigned>(fd), ktest_kbuf("data"), 4), 4);
			inode* ino = inode_of("/f");
			ino->i_flags |= r.flags;
			const unsigned f = static_cast<unsigned>(fd);
			long got = wide ? sys_ftruncate64(f, 1) : sys_ftruncate(f, 1);
			const loff_t size = ino->i_size;
			if (got != r.result || size != (r.result ? 4 : 1))
				ktest_fail(t, __FILE__, __LINE__, "%s, %s: ftruncate %ld, size %lld", r.what,
					wide ? "64-bit" : "32-bit", got, static_cast<long long>(size));
			drop_flagged_file(fd);
		}
}

// mkdir kept every bit of the caller's mode: a set-group-id or
// set-user-id asked for by the caller stuck on the new directory.  Only
// the permissions and the sticky bit are the caller's; set-group-id comes
// from the parent.
void mkdir_kept_the_callers_set_id_bits(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	const long old_umask = sys_umask(0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/plain"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/sgid"), 0755), 0);
	KT_ASSERT_EQ(t, sys_chmod(ktest_kbuf("/sgid"), 02755), 0);
	static const struct {
		const char* name;
		int mode;
		unsigned expect;
	} rows[] = {
		{ "/plain/a", 02777, 0777 },
		{ "/plain/b", 04755, 0755 },
		{ "/plain/c", 06700, 0700 },
		{ "/plain/d", 01777, 01777 },
		{ "/sgid/a", 0755, 02755 },
		{ "/sgid/b", 04755, 02755 },
		{ "/sgid/c", 03777, 03777 },
	};
	for (const auto& r : rows) {
		long got = sys_mkdir(ktest_kbuf(r.name), r.mode);
		inode* ino = got ? nullptr : inode_of(r.name);
		const unsigned mode = ino ? ino->i_mode & S_IALLUGO : 0;
		if (got || !ino || !S_ISDIR(ino->i_mode) || mode != r.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s from %#o: %ld, mode %#o, want %#o", r.name, r.mode, got, mode,
				r.expect);
	}
	for (const auto& r : rows)
		(void)sys_rmdir(ktest_kbuf(r.name));
	(void)sys_rmdir(ktest_kbuf("/plain"));
	(void)sys_rmdir(ktest_kbuf("/sgid"));
	(void)sys_umask(static_cast<int>(old_umask));
}

} // namespace

KTEST_SUITE(vfs_flag_rules,
	KTEST_CASE(link_to_an_append_only_or_immutable_file_was_allowed),
	KTEST_CASE(attribute_changes_of_append_only_or_immutable_files_went_through),
	KTEST_CASE(ftruncate_through_a_descriptor_opened_before_the_file_became_immutable),
	KTEST_CASE(mkdir_kept_the_callers_set_id_bits));
