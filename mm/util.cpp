// Small helpers over the general-purpose allocator.
#include <zuvex/err.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>
#include <zuvex/uaccess.h>

// Copies strings and memory blocks into fresh __kmalloc memory, resizes blocks, and wipes them
// before freeing. The kernel-side helpers report a failed allocation as null, while strndup_user
// returns its error code through ERR_PTR. krealloc builds on __krealloc and frees the old block
// only when a different one has replaced it, so a failed resize leaves the caller's data intact.
char* kstrdup(const char* s, gfp_t flags)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char* p = static_cast<char*>(__kmalloc(len, flags));
	if (p)
		memcpy(p, s, len);
	return p;
}

char* kstrndup(const char* s, size_t max, gfp_t flags)
{
	if (!s)
		return nullptr;
	size_t len = strnlen(s, max);
	char* p = static_cast<char*>(__kmalloc(len + 1, flags));
	if (p) {
		memcpy(p, s, len);
		p[len] = 0;
	}
	return p;
}

void* kmemdup(const void* src, size_t len, gfp_t flags)
{
	void* p = __kmalloc(len, flags);
	if (p)
		memcpy(p, src, len);
	return p;
}

// Hands back p itself while ksize(p) already covers new_size. When it does allocate, the old block
// stays allocated and remains the caller's to free.
void* __krealloc(const void* p, size_t new_size, gfp_t flags)
{
	if (!new_size)
		return ZERO_SIZE_PTR;
	size_t ks = p ? ksize(p) : 0;
	if (ks >= new_size)
		return const_cast<void*>(p);
	void* ret = __kmalloc(new_size, flags);
	if (ret && p)
		memcpy(ret, p, ks);
	return ret;
}

void* krealloc(const void* p, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	void* ret = __krealloc(p, new_size, flags);
	if (ret && p != ret)
		kfree(p);
	return ret;
}

void kzfree(const void* p)
{
	if (zero_or_null_ptr(p))
		return;
	memset(const_cast<void*>(p), 0, ksize(p));
	kfree(p);
}

char* strndup_user(user_ptr<const char> s, long n)
{
	long length = strnlen_user(s, n);
	if (!length)
		return ERR_PTR<char>(-EFAULT);
	if (length > n)
		return ERR_PTR<char>(-EINVAL);
	char* p = kmalloc_array<char>(static_cast<size_t>(length), GFP_KERNEL);
	if (!p)
		return ERR_PTR<char>(-ENOMEM);
	if (copy_in(p, s, static_cast<unsigned long>(length))) {
		kfree(p);
		return ERR_PTR<char>(-EFAULT);
	}
	// User space may change the string between strnlen_user and the copy, so the terminator is
	// written here rather than relied on.
	p[length - 1] = 0;
	return p;
}
