// Block I/O descriptors: one bio is a start sector, a direction and a list
// of page segments.  Bios come from bio sets whose memory pools keep
// writeback going under memory pressure (fs/bio.cpp).
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/gfp.h>
#include <zuvex/types.h>

struct page;
struct bdev;
struct blk_queue;
struct kmem_cache;
struct mempool;

struct biovec {
	page* vec_page;
	u32 vec_len;
	u32 vec_offset;
};
static_assert(sizeof(biovec) == 12);

struct bio;
using bio_end_io_t = void (*)(bio* b, int error);
using bio_destructor_t = void (*)(bio* b);

constexpr unsigned BIO_INLINE_VECS = 4;

struct bio {
	u32 start_sector;
	bio* queue_next;
	bdev* target_bdev;
	u32 status_flags;
	u32 rw_flags;
	u16 vec_count;
	u16 vec_index;
	u32 phys_segments;
	u32 residual_size;
	u32 seg_front_size;
	u32 seg_back_size;
	u32 max_vecs;
	s32 completion_cpu;
	atomic_t pin_count;
	biovec* vec_array;
	bio_end_io_t on_done;
	void* done_private;
	bio_destructor_t destructor;
	biovec inline_vecs[BIO_INLINE_VECS];
};

// status_flags bits.
constexpr unsigned BIO_UPTODATE = 0;
constexpr unsigned BIO_RW_BLOCK = 1;
constexpr unsigned BIO_EOF = 2;
constexpr unsigned BIO_SEG_VALID = 3;
constexpr unsigned BIO_CLONED = 4;
constexpr unsigned BIO_BOUNCED = 5;
constexpr unsigned BIO_USER_MAPPED = 6;
constexpr unsigned BIO_EOPNOTSUPP = 7;
constexpr unsigned BIO_CPU_AFFINE = 8;
constexpr unsigned BIO_NULL_MAPPED = 9;
constexpr unsigned BIO_QUIET = 11;
// Bits 28-31 name the vector pool the array came from.
constexpr unsigned BIO_POOL_SHIFT = 28;
constexpr u32 BIO_POOL_MASK = 0xFu << BIO_POOL_SHIFT;

// rw_flags bits.
constexpr unsigned BIO_RW = 0;          // set: write to the device
constexpr unsigned BIO_RW_AHEAD = 1;
constexpr unsigned BIO_RW_BARRIER = 2;
constexpr unsigned BIO_RW_SYNC = 3;
constexpr unsigned BIO_RW_UNPLUG = 4;
constexpr unsigned BIO_RW_META = 5;
constexpr unsigned BIO_RW_DISCARD = 6;
// Submission directions.
constexpr int READ = 0, WRITE = 1, READA = 2, SWRITE = 3, WRITE_SYNC = 25, SWRITE_SYNC = 27;

inline bool bio_flagged(const bio* b, unsigned bit) { return (b->status_flags >> bit) & 1; }
inline void bio_set_flag(bio* b, unsigned bit) { b->status_flags |= 1u << bit; }
inline void bio_clear_flag(bio* b, unsigned bit) { b->status_flags &= ~(1u << bit); }
inline bool bio_data_dir_write(const bio* b) { return b->rw_flags & (1u << BIO_RW); }
inline bool bio_has_data(const bio* b) { return b && b->vec_array && b->vec_count; }
inline biovec* bio_iovec_idx(bio* b, unsigned i) { return &b->vec_array[i]; }
inline unsigned bio_pool_index(const bio* b) { return b->status_flags >> BIO_POOL_SHIFT; }

// Vector pools: arrays of 1, 4, 16, 64, 128 and 256 entries.
constexpr unsigned BIOVEC_NR_POOLS = 6;
constexpr unsigned BIO_MAX_PAGES = 256;
constexpr unsigned BIOVEC_MAX_IDX = BIOVEC_NR_POOLS - 1;
struct biovec_slab {
	unsigned nr_vecs;
	const char* name;
	kmem_cache* slab;
};
extern biovec_slab bvec_slabs[BIOVEC_NR_POOLS];
// Pool index for a vector count, or -1 above 256.
int biovec_pool_index(unsigned nr);

struct bioset {
	kmem_cache* bio_cache;
	u32 front_reserve;
	mempool* bio_reserve;
	mempool* vec_reserve;
};

// Caches that bio sets of equal object size share.
struct bio_slab_entry {
	kmem_cache* slab;
	unsigned users;
	unsigned size;
	char name[8];
};
struct bio_slab_registry_view {
	bio_slab_entry** entries;   // each entry stays put while the table grows
	unsigned nr;
	unsigned max;
};
const bio_slab_registry_view* bio_slab_registry_get();

struct bio_pair {
	bio bio1, bio2;
	biovec bv1, bv2;
	atomic_t pending;
	int error;
};

extern bioset* filesystem_bio_set;
extern mempool* bio_pair_reserve;

[[nodiscard]] bioset* bioset_create(unsigned pool_size, unsigned front_reserve);
void bioset_free(bioset* bs);
[[nodiscard]] bio* bio_alloc_bioset(gfp_t mask, int nr_vecs, bioset* bs);
[[nodiscard]] bio* bio_alloc(gfp_t mask, int nr_vecs);
[[nodiscard]] bio* bio_kmalloc(gfp_t mask, int nr_vecs);
// Page vectors one bio to the device can carry, from its queue limits.
int bio_get_nr_vecs(bdev* bd);
void bio_init(bio* b);
inline void bio_get(bio* b) { atomic_inc(&b->pin_count); }
void bio_put(bio* b);
void bio_free(bio* b, bioset* bs);

// Merge-check data handed to a queue's callback.
struct bvec_merge_data {
	bdev* merge_bdev;
	u32 merge_sector;
	u32 merge_size;
	u32 merge_rw;
};

[[nodiscard]] int bio_add_page(bio* b, page* p, unsigned len, unsigned offset);
[[nodiscard]] int bio_add_pc_page(blk_queue* q, bio* b, page* p, unsigned len, unsigned offset);
// The segment-adding core under a sector limit; bio_add_page uses the
// device's queue with its soft sector limit.
[[nodiscard]] int __bio_add_page(blk_queue* q, bio* b, page* p, unsigned len, unsigned offset,
	unsigned max_sectors);
// Whole pages at the bio's end, as many of pages[0..nr) as it has room
// for (vectors, the queue's sector and segment limits); each is what
// bio_add_page(b, page, PAGE_SIZE, 0) would add, the limits tested once
// for the run.  Returns how many were added, from the first on.
[[nodiscard]] unsigned bio_add_pages(bio* b, page* const* pages, unsigned nr);
[[nodiscard]] unsigned __bio_add_pages(blk_queue* q, bio* b, page* const* pages, unsigned nr, unsigned max_sectors);
unsigned bio_phys_segments(blk_queue* q, bio* b);
void __bio_clone(bio* target, bio* source);
[[nodiscard]] bio* bio_clone(bio* b, gfp_t mask);
[[nodiscard]] bio_pair* bio_split(bio* b, unsigned first_sectors);
void bio_pair_release(bio_pair* bp);
unsigned bio_sector_offset(bio* b, unsigned short index, unsigned offset);
void zero_fill_bio(bio* b);

void bio_endio(bio* b, int error);

// Kernel buffers for requests that bypass the filesystem: mapped in place,
// or copied through pages the queue can reach (error pointers on failure).
struct bio_copy_segment {
	u32 address;
	u32 length;
};
// One allocation: the record, then its copy of the bounce bio's vector
// array (nr_vecs entries), then the caller's nr_segments segments.
struct bio_copy_record {
	unsigned nr_vecs;
	unsigned nr_segments;
	bool pages_are_ours;
	biovec vec_area[];

	biovec* vecs() { return vec_area; }
	bio_copy_segment* segments() { return reinterpret_cast<bio_copy_segment*>(vec_area + nr_vecs); }
	// The trailing bytes of both arrays (false when the size overflows).
	[[nodiscard]] static bool tail_bytes(unsigned nr_vecs, unsigned nr_segments, size_t* bytes)
	{
		size_t vec_bytes, seg_bytes;
		return !__builtin_mul_overflow(static_cast<size_t>(nr_vecs), sizeof(biovec), &vec_bytes) &&
			!__builtin_mul_overflow(static_cast<size_t>(nr_segments), sizeof(bio_copy_segment), &seg_bytes) &&
			!__builtin_add_overflow(vec_bytes, seg_bytes, bytes);
	}
};
// The segments start right after the vector entries.
static_assert(alignof(bio_copy_segment) <= alignof(biovec) && sizeof(biovec) % alignof(bio_copy_segment) == 0);
[[nodiscard]] bio* bio_map_kern(blk_queue* q, void* data, unsigned len, gfp_t mask);
// User buffers mapped straight into a bio (pages pinned); the unmap dirties
// the pages of a read and drops the pins and both bio references.
struct iovec;
[[nodiscard]] bio* bio_map_user(blk_queue* q, bdev* bd, unsigned long uaddr, unsigned len, bool write_to_vm,
	gfp_t mask);
[[nodiscard]] bio* bio_map_user_vector(blk_queue* q, bdev* bd, const iovec* iov, int count, bool write_to_vm,
	gfp_t mask);
void bio_unmap_user(bio* b);

// User data copied through kernel pages: the copy bio keeps a record of the
// segments on done_private; the uncopy copies a read back and frees all.
struct rq_map_data;
[[nodiscard]] bio* bio_copy_user(blk_queue* q, rq_map_data* map, unsigned long uaddr, unsigned len, bool write_to_vm,
	gfp_t mask);
[[nodiscard]] bio* bio_copy_user_vector(blk_queue* q, rq_map_data* map, const iovec* iov, int count,
	bool write_to_vm, gfp_t mask);
[[nodiscard]] int bio_uncopy_user(bio* b);

// Pages read from a device into user memory by direct I/O are dirtied
// before the read and, in completion, any page cleaned meanwhile is
// dirtied again from process context.
void bio_pages_mark_dirty(bio* b);
void bio_pages_settle_dirty(bio* b);
[[nodiscard]] bio* bio_copy_kern(blk_queue* q, void* data, unsigned len, gfp_t mask, bool reading);

blk_queue* bdev_get_queue(bdev* bd);
