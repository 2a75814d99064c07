// Slab object caches and general-purpose allocation (mm/slab.cpp,
// mm/util.cpp).
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/thread_safety.h>
#include <zuvex/list.h>
#include <zuvex/types.h>

constexpr unsigned SLAB_HW_ALIGN = 0x2000;
constexpr unsigned SLAB_DMA_MEMORY = 0x4000;
constexpr unsigned SLAB_RECLAIM_COUNTED = 0x20000;
constexpr unsigned SLAB_PANIC_IF_FAILED = 0x40000;
constexpr unsigned SLAB_RCU_RELEASE = 0x80000;
constexpr unsigned SLAB_SPREAD_HINT = 0x100000;
constexpr unsigned SLAB_MGMT_OFF_SLAB = 0x80000000;

constexpr unsigned long KMALLOC_MAX_SIZE = 4194304;
inline void* const ZERO_SIZE_PTR = reinterpret_cast<void*>(16);
inline bool zero_or_null_ptr(const void* p) { return reinterpret_cast<unsigned long>(p) <= 16; }

struct slab_array {
	unsigned avail;
	unsigned limit;
	unsigned batchcount;
	unsigned touched;
	void* entry[];
};

struct slab_lists {
	list_head slabs_partial;
	list_head slabs_full;
	list_head slabs_free;
	unsigned long free_objects;
	unsigned free_limit;
	unsigned colour_next;
	slab_array* shared;
	void** alien;
	unsigned long next_reap;
	int free_touched;
};

struct kmem_cache {
	slab_array* array;
	unsigned batchcount;
	unsigned limit;
	unsigned shared;
	unsigned buffer_size;
	u32 reciprocal_buffer_size;
	unsigned flags;
	unsigned num;
	unsigned gfporder;
	gfp_t gfpflags;
	unsigned colour;
	unsigned colour_off;
	kmem_cache* slabp_cache;
	unsigned slab_size;
	unsigned dflags;
	void (*ctor)(void*);
	const char* name;
	list_head next;
	slab_lists* nodelists;
};

struct cache_sizes {
	unsigned long cs_size;
	kmem_cache* cs_cachep;
	kmem_cache* cs_dmacachep;
};
extern cache_sizes malloc_sizes[];
extern list_head cache_chain;

[[nodiscard]] kmem_cache* kmem_cache_create(const char* name, size_t size, size_t align, unsigned flags,
	void (*ctor)(void*));
// A cache's allocation and free take their arguments in registers: their
// fast paths are a dozen instructions.  (The exported __kmalloc and kfree
// keep the stack convention of the module interface.)
[[nodiscard, gnu::regparm(2)]] void* kmem_cache_alloc(kmem_cache* c, gfp_t flags);
[[nodiscard]] inline void* kmem_cache_zalloc(kmem_cache* c, gfp_t flags) { return kmem_cache_alloc(c, flags | GFP_ZERO_FILL); }
// Typed forms for a cache made for T.
template <typename T>
[[nodiscard]] inline T* kmem_cache_alloc_obj(kmem_cache* c, gfp_t flags)
{
	return static_cast<T*>(kmem_cache_alloc(c, flags));
}
template <typename T>
[[nodiscard]] inline T* kmem_cache_zalloc_obj(kmem_cache* c, gfp_t flags)
{
	return static_cast<T*>(kmem_cache_zalloc(c, flags));
}
[[gnu::regparm(2)]] void kmem_cache_free(kmem_cache* c, void* obj);
int kmem_cache_shrink(kmem_cache* c);
// Every cache gives its cached objects and empty slabs back.  A slab of
// large objects keeps its record off the slab in a small general cache,
// so until then an empty slab of one cache shows as an object of another.
void kmem_cache_shrink_all();
void kmem_cache_destroy(kmem_cache* c);
unsigned kmem_cache_size(kmem_cache* c);
const char* kmem_cache_name(kmem_cache* c);
int slab_pointer_is_valid(kmem_cache* c, const void* p);
bool slab_fully_up();
void slab_bootstrap();
int slab_tune_arrays(kmem_cache* c, unsigned limit, unsigned batchcount, unsigned shared);
void slab_reap_run();
// The reaper's work item on the shared work queue, requeued every 2 s, and
// the number of passes it has made.
struct delayed_work;
extern delayed_work slab_reap_work;
extern unsigned long slab_reap_passes;
// Held around every walk or change of the cache chain.
struct mutex;
extern mutex cache_chain_mutex;
kmem_cache* kmalloc_cache_for(size_t size, gfp_t flags);

[[nodiscard]] void* __kmalloc(size_t size, gfp_t flags);
[[nodiscard]] inline void* kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
[[nodiscard]] inline void* kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | GFP_ZERO_FILL); }
[[nodiscard]] inline void* kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size && n > ~0u / size)
		return nullptr;
	return kzalloc(n * size, flags);
}

// Typed allocations: storage for one T, or for n of them with the size's
// overflow refused (null) instead of wrapping to a small block; a record
// with a trailing array of n E takes kmalloc_flex.  The storage is raw
// (no constructor runs); the _z forms zero it.
template <typename T>
[[nodiscard]] inline T* kmalloc_obj(gfp_t flags)
{
	return static_cast<T*>(kmalloc(sizeof(T), flags));
}
template <typename T>
[[nodiscard]] inline T* kzalloc_obj(gfp_t flags)
{
	return static_cast<T*>(kzalloc(sizeof(T), flags));
}
template <typename T>
[[nodiscard]] inline T* kmalloc_array(size_t n, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, sizeof(T), &bytes))
		return nullptr;
	return static_cast<T*>(kmalloc(bytes, flags));
}
template <typename T>
[[nodiscard]] inline T* kzalloc_array(size_t n, gfp_t flags)
{
	return kmalloc_array<T>(n, flags | GFP_ZERO_FILL);
}
template <typename T, typename E>
[[nodiscard]] inline T* kmalloc_flex(size_t n, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, sizeof(E), &bytes) || __builtin_add_overflow(bytes, sizeof(T), &bytes))
		return nullptr;
	return static_cast<T*>(kmalloc(bytes, flags));
}
template <typename T, typename E>
[[nodiscard]] inline T* kzalloc_flex(size_t n, gfp_t flags)
{
	return kmalloc_flex<T, E>(n, flags | GFP_ZERO_FILL);
}

void kfree(const void* p);

// Owns one kmalloc'd record for a scope: freed at its end, on every path,
// unless released to a new owner first.
template <typename T>
class [[nodiscard]] kmalloc_owner {
public:
	explicit kmalloc_owner(T* p = nullptr) : p_(p) {}
	~kmalloc_owner() { kfree(p_); }
	kmalloc_owner(kmalloc_owner&& o) : p_(o.release()) {}
	kmalloc_owner& operator=(kmalloc_owner&& o)
	{
		if (this != &o) {
			kfree(p_);
			p_ = o.release();
		}
		return *this;
	}
	kmalloc_owner(const kmalloc_owner&) = delete;
	kmalloc_owner& operator=(const kmalloc_owner&) = delete;
	T* get() const { return p_; }
	T* operator->() const { return p_; }
	explicit operator bool() const { return p_ != nullptr; }
	[[nodiscard]] T* release()
	{
		T* p = p_;
		p_ = nullptr;
		return p;
	}

private:
	T* p_;
};

size_t ksize(const void* p);
void kzfree(const void* p);
[[nodiscard]] char* kstrdup(const char* s, gfp_t flags);
[[nodiscard]] char* kstrndup(const char* s, size_t max, gfp_t flags);
[[nodiscard]] void* kmemdup(const void* src, size_t len, gfp_t flags);
[[nodiscard]] void* __krealloc(const void* p, size_t new_size, gfp_t flags);
[[nodiscard]] void* krealloc(const void* p, size_t new_size, gfp_t flags);

// The /proc/slabinfo text and its tuning write (errors as negative errno);
// the write takes the chain lock itself; readers of the text hold it.
void slab_chain_lock() __acquires(cache_chain_mutex);
void slab_chain_unlock() __releases(cache_chain_mutex);
int slabinfo_header(char* buf, size_t size);
int slabinfo_show_cache(kmem_cache* c, char* buf, size_t size);
long slabinfo_write(const char* text, size_t count);
