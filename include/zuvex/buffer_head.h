// Buffer heads: block-sized views of page-cache pages, the block-device
// buffer cache and the block-mapped page-cache operations (fs/buffer.cpp).
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/bitops.h>
#include <zuvex/highmem.h>
#include <zuvex/list.h>
#include <zuvex/mm_types.h>
#include <zuvex/owned_ref.h>
#include <zuvex/pagemap.h>
#include <zuvex/types.h>

struct bdev;
struct inode;
struct buffer_head;
struct vm_area_struct;
struct vm_fault_info;
using bh_end_io_t = void (*)(buffer_head* bh, int uptodate);

struct buffer_head {
	unsigned long b_state;
	buffer_head* b_ring_next;
	page* b_frame;
	u32 b_blocknr;
	u32 b_size;
	char* b_addr;
	bdev* b_device;
	bh_end_io_t b_done;
	void* b_done_arg;
	list_head b_assoc_link;
	mapping* b_assoc_owner;
	atomic_t b_refs;
	void* b_private;   // the journal's head for this buffer (fs/jbd)
};

enum bh_state_bit : unsigned {
	BH_Uptodate, BH_Dirty, BH_Lock, BH_Req, BH_Reserved, BH_Mapped, BH_New, BH_Async_Read, BH_Async_Write,
	BH_Delay, BH_Boundary, BH_Write_EIO, BH_Ordered, BH_Eopnotsupp, BH_Unwritten, BH_Quiet, BH_PrivateStart,
};
static_assert(BH_PrivateStart == 16);

inline unsigned long* bh_word(buffer_head* bh) { return &bh->b_state; }
inline bool bh_test(const buffer_head* bh, bh_state_bit b) { return (bh->b_state >> b) & 1; }
inline void bh_set(buffer_head* bh, bh_state_bit b) { set_bit(b, bh_word(bh)); }
inline void bh_clear(buffer_head* bh, bh_state_bit b) { clear_bit(b, bh_word(bh)); }
inline bool bh_test_set(buffer_head* bh, bh_state_bit b) { return test_and_set_bit(b, bh_word(bh)); }
inline bool bh_test_clear(buffer_head* bh, bh_state_bit b) { return test_and_clear_bit(b, bh_word(bh)); }
inline bool buffer_uptodate(const buffer_head* bh) { return bh_test(bh, BH_Uptodate); }
inline bool buffer_dirty(const buffer_head* bh) { return bh_test(bh, BH_Dirty); }
inline bool buffer_locked(const buffer_head* bh) { return bh_test(bh, BH_Lock); }
inline bool buffer_mapped(const buffer_head* bh) { return bh_test(bh, BH_Mapped); }

inline bool page_has_buffers(const page* p) { return page_test(p, PAGE_HAS_PRIVATE); }
inline buffer_head* page_buffers(page* p) { return reinterpret_cast<buffer_head*>(p->private_word); }
// Every buffer of a page that has buffers marked dirty (the page's own mark
// is the caller's).
inline void page_buffers_set_dirty(page* p)
{
	buffer_head* head = page_buffers(p);
	buffer_head* bh = head;
	do {
		bh_set(bh, BH_Dirty);
		bh = bh->b_ring_next;
	} while (bh != head);
}
inline void get_bh(buffer_head* bh) { atomic_inc(&bh->b_refs); }
inline void put_bh(buffer_head* bh) { atomic_dec(&bh->b_refs); }

// A filesystem's block-mapping callback.  The caller may ask for a run of
// blocks (b_size a multiple of the block size); the callback maps what it
// can from `block` on and says how much in b_size (a mapper of one block
// sets it to one block: map_bh leaves b_size alone).
using get_block_fn = int (*)(inode* ino, u32 block, buffer_head* bh, int create);

// Records and rings.
[[nodiscard]] buffer_head* alloc_buffer_head(gfp_t gfp);
void free_buffer_head(buffer_head* bh);
void set_bh_page(buffer_head* bh, page* p, unsigned long offset);
// The buffer's offset in its page.  b_addr is the kernel address of the
// data for a page of low memory and only this offset for a high one, which
// has no lasting address: its data is reached through bh_data_map.
inline unsigned long bh_offset(const buffer_head* bh)
{
	return reinterpret_cast<unsigned long>(bh->b_addr) & (PAGE_SIZE - 1);
}

// A buffer's data mapped for the scope, in a page of any zone: an atomic
// mapping, so nothing inside may sleep.
class bh_data_map {
public:
	explicit bh_data_map(buffer_head* bh)
		: base_(static_cast<char*>(kmap_atomic(bh->b_frame, KM_USER0))), data_(base_ + bh_offset(bh))
	{
	}
	~bh_data_map() { kunmap_atomic(base_, KM_USER0); }
	bh_data_map(const bh_data_map&) = delete;
	bh_data_map& operator=(const bh_data_map&) = delete;
	char* data() const { return data_; }

private:
	char* base_;
	char* data_;
};
buffer_head* alloc_page_buffers(page* p, unsigned long size, int retry);
void create_empty_buffers(page* p, unsigned long size, unsigned long state);
inline void map_bh(buffer_head* bh, bdev* bd, u32 block)
{
	bh_set(bh, BH_Mapped);
	bh->b_device = bd;
	bh->b_blocknr = block;
}

// The device buffer cache.
constexpr unsigned BH_LRU_SIZE = 8;
buffer_head* __find_get_block(bdev* bd, u32 block, unsigned size);
buffer_head* __find_get_block_slow(bdev* bd, u32 block);
// The buffer of block on the same page as bh (which the caller holds), with
// a reference, or null: a walk over consecutive blocks of a device whose
// blocks are smaller than a page finds most of them beside the last one.
[[nodiscard]] buffer_head* find_get_block_beside(buffer_head* bh, u32 block);
buffer_head* __getblk(bdev* bd, u32 block, unsigned size);
buffer_head* __bread(bdev* bd, u32 block, unsigned size);
void __breadahead(bdev* bd, u32 block, unsigned size);
void __brelse(buffer_head* bh);
void __bforget(buffer_head* bh);
inline void brelse(buffer_head* bh)
{
	if (bh)
		__brelse(bh);
}
// A buffer reference released at the end of its holder's scope.
using bh_ref = owned_ref<buffer_head, __brelse>;
void invalidate_bh_lrus();
// The lookup array's entry i (tests and the buffer statistics).
buffer_head* bh_lru_slot(unsigned i);

void mark_buffer_dirty(buffer_head* bh);
void mark_buffer_dirty_inode(buffer_head* bh, inode* ino);
void __lock_buffer(buffer_head* bh);
void unlock_buffer(buffer_head* bh);
void __wait_on_buffer(buffer_head* bh);
inline void lock_buffer(buffer_head* bh)
{
	if (bh_test_set(bh, BH_Lock))
		__lock_buffer(bh);
}
inline void wait_on_buffer(buffer_head* bh)
{
	if (buffer_locked(bh) || atomic_read(&bh->b_refs) == 0)
		__wait_on_buffer(bh);
}
int bh_uptodate_or_lock(buffer_head* bh);

// I/O.
[[nodiscard]] int submit_bh(int rw, buffer_head* bh);
// Submits nr buffers as submit_bh would each (locked, mapped, b_done set):
// buffers that follow each other on one device, block by block upwards or
// downwards, go as one bio, whose completion calls each one's b_done with
// the bio's result (a bio written in part fails all its buffers).  A
// barrier buffer goes alone.
void submit_bh_run(int rw, buffer_head* const* bhs, int nr);
void ll_rw_block(int rw, int nr, buffer_head* bhs[]);
int bh_submit_read(buffer_head* bh);
int sync_dirty_buffer(buffer_head* bh);
void end_buffer_read_sync(buffer_head* bh, int uptodate);
void end_buffer_write_sync(buffer_head* bh, int uptodate);
void buffer_async_read_complete(buffer_head* bh, int uptodate);
void buffer_async_write_complete(buffer_head* bh, int uptodate);
void mark_buffer_async_write(buffer_head* bh);

// Pages and mappings.
int try_to_free_buffers(page* p);
int sync_mapping_buffers(mapping* m);
void invalidate_inode_buffers(inode* ino);
bool inode_has_assoc_buffers(inode* ino);
// The inode's associated buffers let go, unless one is dirty: 1 when done.
int remove_inode_buffers(inode* ino);
void unmap_underlying_metadata(bdev* bd, u32 block);
// The same for a run of blocks, each page of the device cache looked up once.
void unmap_underlying_metadata_run(bdev* bd, u32 block, u32 count);
// Whether more buffer heads live than memory is meant for (sampled): writers
// that need none on a page free them after writing it.
bool buffer_heads_over_limit();
// Writes the cached block after block if it is dirty.
void boundary_block_flush(bdev* bd, u32 block, unsigned size);

// Block-mapped page-cache operations.
int block_read_full_page(page* p, get_block_fn get_block);
// The mapping slot is_partially_uptodate of buffer-backed files.
int block_is_partially_uptodate(page* p, read_actor_desc* desc, unsigned long from);
int block_write_full_page(page* p, get_block_fn get_block, writeback_request* wbc);
// The buffer-less page writer: one bio through the multi-page writer when
// the page's blocks allow it, else the buffer writer.  A page wholly past
// the end is only unlocked.
[[nodiscard]] int nobh_writepage(page* p, get_block_fn get_block, writeback_request* wbc);
// The buffer-less write pair: write_begin maps the page's blocks with a
// chain of buffer heads that lives only until write_end (or becomes the
// page's ring after a failure or a short copy).
[[nodiscard]] int nobh_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep,
	void** fsdata, get_block_fn get_block);
int nobh_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata);
// Zeroes the new end's block beyond from, in place; a page without buffers
// gets none.
[[nodiscard]] int nobh_truncate_page(mapping* m, loff_t from, get_block_fn get_block);
[[nodiscard]] int block_truncate_page(mapping* m, loff_t from, get_block_fn get_block);
int block_prepare_write(page* p, unsigned from, unsigned to, get_block_fn get_block);
int block_commit_write(page* p, unsigned from, unsigned to);
int block_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata,
	get_block_fn get_block);
int cont_write_begin(file* f, mapping* m, loff_t pos, unsigned len, unsigned flags, page** pagep, void** fsdata,
	get_block_fn get_block, loff_t* bytes);
int generic_cont_expand_simple(inode* ino, loff_t size);
int block_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata);
int generic_write_end(file* f, mapping* m, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata);
void page_zero_new_buffers(page* p, unsigned from, unsigned to);
// A write fault on a shared file mapping: the page's blocks are mapped
// (allocated in holes) and its buffers dirtied now, so a full disk is a bus
// error at the fault rather than data lost at write-out.  Returns
// FAULT_PAGE_LOCKED with the page locked, FAULT_NO_PAGE when truncation
// took the page meanwhile, or FAULT_OUT_OF_MEMORY / FAULT_BUS_ERROR.
unsigned block_page_mkwrite(vm_area_struct* v, vm_fault_info* vmf, get_block_fn get_block);
// block_page_mkwrite's steps for filesystems that map blocks inside their
// own transaction: the page locked and checked (the bytes of it inside the
// file; 0 with the page unlocked when it left the file), and the fault
// result of the preparation's error (the page unlocked unless err is 0).
[[nodiscard]] unsigned block_page_mkwrite_lock(vm_area_struct* v, page* p);
unsigned block_page_mkwrite_result(page* p, int err);
void block_invalidatepage(page* p, unsigned long offset);
void block_sync_page(page* p);
int __set_page_dirty_buffers(page* p);
unsigned long generic_block_bmap(mapping* m, unsigned long block, get_block_fn get_block);

extern long buffer_heads_live;
void buffer_head_cache_init();
