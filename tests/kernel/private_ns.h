// A fresh mount namespace for the scope of a test: a new ramfs is its root
// and the test's root and working directory; on leaving, the namespace is
// dropped and every dentry, inode, file, mount and superblock taken must
// have been given back.
#pragma once
#include <zuvex/kernel.h>
#include <zuvex/proc_fs.h>
#include <zuvex/mount.h>
#include <zuvex/syscalls.h>
#include "private_root.h"

namespace {

class private_ns {
public:
	explicit private_ns(ktest_ctx* t) : t_(t), before_(vfs_object_counts_settled())
	{
		(void)ramfs_type();
		vfsmount* mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
		if (IS_ERR(mnt))
			return;
		ns_ = mount_namespace_create(mnt);
		if (!ns_) {
			mntput(mnt);
			return;
		}
		old_ns_ = mount_namespace_switch(ns_);
		swap_.enter(mnt);
	}
	~private_ns()
	{
		if (!ns_)
			return;
		swap_.leave();
		(void)mount_namespace_switch(old_ns_);
		mount_namespace_free(ns_);
		vfs_object_counts_expect(t_, before_);
	}
	bool ok() const { return ns_ != nullptr; }
	mount_namespace* ns() const { return ns_; }
	private_ns(const private_ns&) = delete;
	private_ns& operator=(const private_ns&) = delete;

private:
	ktest_ctx* t_;
	vfs_object_counts before_;
	mount_namespace* ns_ = nullptr;
	mount_namespace* old_ns_ = nullptr;
	root_swap swap_;
};

// Small file helpers over the system calls (kernel pointers: the test
// thread's address limit covers kernel memory).
inline long mt_write_file(const char* name, const char* text)
{
	long fd = sys_open(ktest_kbuf(name), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	long n = sys_write(fd, ktest_kbuf(text), strlen(text));
	sys_close(fd);
	return n;
}

// The file's text (up to 63 bytes), or "" when it cannot be read.
struct mt_text {
	char s[64];
};
inline mt_text mt_read_file(const char* name)
{
	mt_text r = {};
	long fd = sys_open(ktest_kbuf(name), O_RDONLY, 0);
	if (fd < 0)
		return r;
	long n = sys_read(fd, ktest_kbuf(r.s), sizeof(r.s) - 1);
	if (n < 0)
		n = 0;
	r.s[n] = 0;
	sys_close(fd);
	return r;
}

inline bool mt_file_is(const char* name, const char* text)
{
	mt_text r = mt_read_file(name);
	return strcmp(r.s, text) == 0;
}

inline bool mt_exists(const char* name)
{
	kstat st;
	return vfs_stat_at(AT_FDCWD, ktest_kbuf(name), &st, 0) == 0;
}

inline long mt_mount(const char* dev, const char* dir, const char* type, unsigned long flags)
{
	return sys_mount(ktest_kbuf(dev), ktest_kbuf(dir), ktest_kbuf(type), flags, nullptr);
}

// The mount a path names (its mount after crossing), referenced.
inline vfsmount* mt_mount_of(const char* name)
{
	path p;
	if (kern_path(name, LOOKUP_FOLLOW, &p))
		return nullptr;
	dput(p.dentry);
	return p.mnt;
}

// A /proc/sys file (its name below /proc/sys) written with text, or read
// into buf (NUL-terminated): the call's result, or a negative error.
inline long proc_sys_write(const char* name, const char* text)
{
	char path[128];
	snprintf(path, sizeof(path), "/proc/sys/%s", name);
	long fd = sys_open(ktest_kbuf(path), O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys_write(static_cast<unsigned>(fd), ktest_kbuf(text), strlen(text));
	sys_close(static_cast<unsigned>(fd));
	return n;
}

inline long proc_sys_read(const char* name, char* buf, size_t size)
{
	char path[128];
	snprintf(path, sizeof(path), "/proc/sys/%s", name);
	long fd = sys_open(ktest_kbuf(path), O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf), size - 1);
	sys_close(static_cast<unsigned>(fd));
	buf[n > 0 ? n : 0] = 0;
	return n;
}

// /proc mounted in a private namespace for one case, gone at its end
// (with the entries /proc/sys keeps cached while their tables live).
struct private_proc_mount {
	// The unused entries earlier cases left cached in /proc go before the
	// counts are taken, as the case's own go at its end: otherwise the
	// end's shrink takes them too and the counts come back short.
	struct proc_cache_shrunk {
		proc_cache_shrunk() { shrink_dcache_sb(proc_boot_mount->mnt_sb); }
	} shrunk;
	private_ns ns;
	bool ok = false;
	explicit private_proc_mount(ktest_ctx* t) : ns(t)
	{
		ok = ns.ok() && sys_mkdir(ktest_kbuf("/proc"), 0555) == 0 && mt_mount("proc", "/proc", "proc", 0) == 0;
	}
	~private_proc_mount()
	{
		shrink_dcache_sb(proc_boot_mount->mnt_sb);
		(void)sys_umount(ktest_kbuf("/proc"));
	}
	private_proc_mount(const private_proc_mount&) = delete;
	private_proc_mount& operator=(const private_proc_mount&) = delete;
};

} // namespace
