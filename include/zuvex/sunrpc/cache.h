// The upcall cache framework (net/sunrpc/cache.cpp): key-to-content caches
// whose misses a user-space agent resolves through
// /proc/net/rpc/<cache>/channel, with "content" listing the entries and
// "flush" invalidating older ones; requesters that meet a missing entry
// are deferred and revisited when the agent answers; a periodic cleaner
// removes expired entries.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/kref.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct cache_deferred_req;
struct cache_req;
struct proc_dir_entry;
struct seq_stream;

// Bits of cache_head.flags.
constexpr unsigned CACHE_VALID = 0, CACHE_NEGATIVE = 1, CACHE_PENDING = 2;

// Expiry of an entry nobody answered for, and of the negative entry made
// when no agent listens (seconds).
constexpr long CACHE_NEW_EXPIRY = 120;
// A channel closed longer ago than this counts as no agent.
constexpr long CACHE_LISTENER_GRACE = 30;
// The upcall line buffer and the largest downcall write (one byte less).
constexpr unsigned CACHE_UPCALL_SIZE = 4096, CACHE_WRITE_SIZE = 8192;
// Deferred requests kept at most (the oldest is evicted past it).
constexpr unsigned CACHE_DEFER_MAX = 300;
constexpr unsigned CACHE_DEFER_HASHSIZE = 512;

struct cache_head {
	cache_head* next;
	long expiry_time;
	long last_refresh;
	kref ref;
	unsigned long flags;
};

// The list of caches and the lock of every cache's request and reader
// queue (net/sunrpc/cache.cpp).
extern spinlock_t cache_list_lock;
extern spinlock_t cache_queue_lock;

struct cache_detail {
	void* owner;
	int hash_size;
	cache_head** hash_table;
	rwlock_t hash_lock;
	atomic_t inuse;
	const char* name;
	void (*cache_put)(kref* ref);
	void (*cache_request)(cache_detail* cd, cache_head* h, char** bpp, int* blen);
	int (*cache_parse)(cache_detail* cd, char* buf, int len);
	int (*cache_show)(seq_stream* m, cache_detail* cd, cache_head* h);
	cache_head* (*alloc)();
	int (*match)(cache_head* orig, cache_head* key);
	void (*init)(cache_head* orig, cache_head* key);
	void (*update)(cache_head* orig, cache_head* key);

	// The framework's own.
	long flush_time;
	list_head others __guarded_by(cache_list_lock);   // on the list of caches
	long nextcheck;
	int entries;
	list_head queue __guarded_by(cache_queue_lock);   // requests and readers, in order
	proc_dir_entry* proc_ent;
	proc_dir_entry* flush_ent;
	proc_dir_entry* channel_ent;
	proc_dir_entry* content_ent;
	atomic_t readers;
	long last_close;
	long last_warn;
	void (*warn_no_listener)(cache_detail* cd);
};

[[nodiscard]] int cache_register(cache_detail* cd);
void cache_unregister(cache_detail* cd);
[[nodiscard]] cache_head* sunrpc_cache_lookup(cache_detail* cd, cache_head* key, int hash);
[[nodiscard]] cache_head* sunrpc_cache_update(cache_detail* cd, cache_head* new_h, cache_head* old, int hash);
// 0, -ENOENT, -EAGAIN (deferred) or -ETIMEDOUT; every nonzero result has
// dropped the caller's reference.
[[nodiscard]] int cache_check(cache_detail* cd, cache_head* h, cache_req* rqstp);
void cache_put(cache_head* h, cache_detail* cd);
inline cache_head* cache_get(cache_head* h)
{
	kref_get(&h->ref);
	return h;
}
inline bool cache_is_valid_flag(const cache_head* h) { return test_bit(CACHE_VALID, &h->flags); }
void cache_flush();
void cache_purge(cache_detail* cd);
void cache_clean_deferred(void* owner);
// The cache clock: seconds since the epoch.
long cache_now();
// A fresh entry head (one reference, expiring in two minutes).
void cache_init(cache_head* h);

// Quoted words of upcall and downcall lines.
void qword_add(char** bpp, int* lp, const char* str);
void qword_addhex(char** bpp, int* lp, const char* buf, int blen);
int qword_get(char** bpp, char* dest, int bufsize);
// A decimal number word; 0 or -EINVAL.
[[nodiscard]] int get_int(char** bpp, int* anint);
// An expiry word: seconds, 0 when malformed.
long get_expiry(char** bpp);
