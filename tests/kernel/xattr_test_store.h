// A small attribute store for test filesystems: a fixed table of
// (inode, namespace, name, value) slots and the list/get/set methods of a
// namespace handler over it.  Each user (an in-kernel suite, a test
// module) keeps its own store object and builds its handler table from
// xattr_test_handler<store, prefix>.
#pragma once
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/mutex.h>
#include <zuvex/string.h>
#include <zuvex/xattr.h>

template <unsigned Slots, unsigned NameLen, unsigned ValueLen>
struct xattr_test_store {
	struct slot {
		inode* owner;
		const char* prefix;
		char name[NameLen];
		char value[ValueLen];
		size_t len;
	};
	slot slots[Slots];
	mutex lock;

	// Empties the store; only while no filesystem of its own is in use.
	void reset()
	{
		mutex_init(&lock);
		for (auto& s : slots)
			s.owner = nullptr;
	}

	// The inode goes: its attributes with it.
	void drop(inode* ino)
	{
		mutex_guard g(&lock);
		for (auto& s : slots)
			if (s.owner == ino)
				s.owner = nullptr;
	}

	// Like a disk filesystem's, the trusted namespace lists its names only
	// to the administrator, who alone may read them.
	size_t list(inode* ino, const char* prefix, char* out, size_t size)
	{
		if (prefix == XATTR_TRUSTED_PREFIX && !capable(CAP_SYS_ADMIN))
			return 0;
		mutex_guard g(&lock);
		size_t total = 0, plen = strlen(prefix);
		for (auto& s : slots) {
			if (s.owner != ino || s.prefix != prefix)
				continue;
			size_t n = plen + strlen(s.name) + 1;
			if (out && total + n <= size) {
				memcpy(out + total, prefix, plen);
				memcpy(out + total + plen, s.name, n - plen);
			}
			total += n;
		}
		return total;
	}

	int get(inode* ino, const char* prefix, const char* name, void* buffer, size_t size)
	{
		mutex_guard g(&lock);
		slot* s = find(ino, prefix, name);
		if (!s)
			return -ENODATA;
		if (size) {
			if (s->len > size)
				return -ERANGE;
			memcpy(buffer, s->value, s->len);
		}
		return static_cast<int>(s->len);
	}

	// A null value removes the attribute.
	int set(inode* ino, const char* prefix, const char* name, const void* value, size_t size, int flags)
	{
		mutex_guard g(&lock);
		slot* s = find(ino, prefix, name);
		if (!value) {
			if (!s)
				return -ENODATA;
			s->owner = nullptr;
			return 0;
		}
		if (s && (flags & XATTR_CREATE))
			return -EEXIST;
		if (!s && (flags & XATTR_REPLACE))
			return -ENODATA;
		if (size > ValueLen || strlen(name) >= NameLen)
			return -ENOSPC;
		if (!s) {
			s = free_slot();
			if (!s)
				return -ENOSPC;
			s->owner = ino;
			s->prefix = prefix;
			strlcpy(s->name, name, sizeof(s->name));
		}
		memcpy(s->value, value, size);
		s->len = size;
		return 0;
	}

private:
	slot* find(inode* ino, const char* prefix, const char* name) __must_hold(&lock)
	{
		for (auto& s : slots)
			if (s.owner == ino && s.prefix == prefix && strcmp(s.name, name) == 0)
				return &s;
		return nullptr;
	}

	slot* free_slot() __must_hold(&lock)
	{
		for (auto& s : slots)
			if (!s.owner)
				return &s;
		return nullptr;
	}
};

template <auto& Store, const char* Prefix>
constexpr xattr_prefix_handler xattr_test_handler = {
	Prefix,
	[](inode* ino, char* list, size_t size, const char*, size_t) { return Store.list(ino, Prefix, list, size); },
	[](inode* ino, const char* name, void* buffer, size_t size) {
		return Store.get(ino, Prefix, name, buffer, size);
	},
	[](inode* ino, const char* name, const void* value, size_t size, int flags) {
		return Store.set(ino, Prefix, name, value, size, flags);
	},
};
