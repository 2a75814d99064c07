// Helpers for the device-model suites: an event recorder, and a scope in
// which the root directory is the sysfs tree, so files are read through
// the ordinary file calls.
#pragma once
#include <zuvex/err.h>
#include <zuvex/fs.h>
#include <zuvex/kobject.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>

namespace {

// Records the events sent while it lives; the helper program stays off.
class uevent_recorder {
public:
	static constexpr int MAX = 16;
	struct event {
		char action[12];
		char env[512];   // the variables, separated by '|'
	};
	// The records live outside the (8 KiB) kernel stack.
	uevent_recorder() : saved_(uevent_observer)
	{
		memset(ev_, 0, sizeof(ev_));
		n_ = 0;
		strlcpy(helper_, uevent_helper, sizeof(helper_));
		uevent_helper[0] = 0;
		current_ = this;
		uevent_observer = record;
	}
	~uevent_recorder()
	{
		uevent_observer = saved_;
		current_ = nullptr;
		strlcpy(uevent_helper, helper_, sizeof(uevent_helper));
	}
	int count() const { return n_; }
	// One recorder at a time.
	int count(const char* action) const
	{
		int c = 0;
		for (int i = 0; i < n_ && i < MAX; i++)
			c += !strcmp(ev_[i].action, action);
		return c;
	}
	const event& at(int i) const { return ev_[i]; }
	// True when the i-th event carries exactly this variable.
	bool has(int i, const char* var) const
	{
		const char* s = ev_[i].env;
		size_t n = strlen(var);
		while (*s) {
			const char* e = strchr(s, '|');
			size_t len = e ? static_cast<size_t>(e - s) : strlen(s);
			if (len == n && !strncmp(s, var, n))
				return true;
			if (!e)
				break;
			s = e + 1;
		}
		return false;
	}
	uevent_recorder(const uevent_recorder&) = delete;
	uevent_recorder& operator=(const uevent_recorder&) = delete;

private:
	static void record(kobject*, const char* action, uevent_env* env)
	{
		uevent_recorder* r = current_;
		if (!r || r->n_ >= MAX) {
			if (r)
				r->n_++;
			return;
		}
		event& e = r->ev_[r->n_++];
		strlcpy(e.action, action, sizeof(e.action));
		e.env[0] = 0;
		for (int i = 0; i < env->envp_idx; i++) {
			if (i)
				strlcat(e.env, "|", sizeof(e.env));
			strlcat(e.env, env->envp[i], sizeof(e.env));
		}
	}
	static inline uevent_recorder* current_;
	void (*saved_)(kobject*, const char*, uevent_env*);
	static inline char helper_[UEVENT_HELPER_PATH_LEN];
	static inline event ev_[MAX];
	static inline int n_;
};

// The sysfs tree (or another pseudo filesystem's) as root directory for
// the scope.
class sysfs_as_root {
public:
	explicit sysfs_as_root(const char* type = "sysfs")
	{
		mnt_ = vfs_kern_mount(get_fs_type(type), 0, type, nullptr);
		if (IS_ERR(mnt_)) {
			mnt_ = nullptr;
			return;
		}
		fs_struct* fs = current_fs();
		old_root_ = fs->root;
		old_pwd_ = fs->pwd;
		fs->root = { mntget(mnt_), dget(mnt_->mnt_root) };
		fs->pwd = { mntget(mnt_), dget(mnt_->mnt_root) };
	}
	~sysfs_as_root()
	{
		if (!mnt_)
			return;
		fs_struct* fs = current_fs();
		path_put(&fs->root);
		path_put(&fs->pwd);
		fs->root = old_root_;
		fs->pwd = old_pwd_;
		// Leave no cached names behind for suites that count dentries.
		shrink_dcache_sb(mnt_->mnt_sb);
		mntput(mnt_);
	}
	bool ok() const { return mnt_ != nullptr; }
	sysfs_as_root(const sysfs_as_root&) = delete;
	sysfs_as_root& operator=(const sysfs_as_root&) = delete;

private:
	vfsmount* mnt_ = nullptr;
	path old_root_{}, old_pwd_{};
};

// Reads a whole file in pieces of `step` bytes; returns the length or an error.
inline long read_file(const char* name, char* buf, size_t size, size_t step = 4096)
{
	long fd = sys_open(ktest_kbuf(name), O_RDONLY, 0);
	if (fd < 0)
		return fd;
	size_t total = 0;
	for (;;) {
		size_t want = size - 1 - total < step ? size - 1 - total : step;
		if (!want)
			break;
		ssize_t n = sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf + total), want);
		if (n < 0) {
			(void)sys_close(static_cast<unsigned>(fd));
			return n;
		}
		if (!n)
			break;
		total += static_cast<size_t>(n);
	}
	buf[total] = 0;
	(void)sys_close(static_cast<unsigned>(fd));
	return static_cast<long>(total);
}

inline long write_file(const char* name, const char* text)
{
	long fd = sys_open(ktest_kbuf(name), O_WRONLY, 0);
	if (fd < 0)
		return fd;
	ssize_t n = sys_write(static_cast<unsigned>(fd), ktest_kbuf(text), strlen(text));
	(void)sys_close(static_cast<unsigned>(fd));
	return n;
}

inline bool exists(const char* name)
{
	kstat st;
	return vfs_stat_at(AT_FDCWD, ktest_kbuf(name), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace
