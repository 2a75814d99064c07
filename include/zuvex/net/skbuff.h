// Socket buffers: the one packet descriptor of the network stack.  A small
// header record (skbuff) points into a separately allocated data area that
// holds the linear bytes followed by the shared-info record (skb_data_info),
// which can add up to 18 page fragments and a chain of further buffers.
// Several descriptors may share one data area (clones).
//
// net/core/skbuff.cpp: allocation, freeing, clones, copies, expansion,
// boundaries and queues; net/core/skbuff_paged.cpp: trimming, linearising,
// padding, splitting and rewriting of paged data; net/core/skbuff_walk.cpp:
// walks over the bytes (copies, checksums, segmentation, coalescing, scatter
// lists, pipe splicing, DMA mapping).
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/gfp.h>
#include <zuvex/owned_ref.h>
#include <zuvex/spinlock.h>
#include <zuvex/types.h>

struct sock;
struct net_device;
struct dst;
struct page;
struct skbuff;

// Segmentation kinds of gso_type: a device's feature bits for a kind are
// the kind shifted left by 16.
constexpr u16 SKB_GSO_TCPV4 = 0x1, SKB_GSO_UDP = 0x2, SKB_GSO_DODGY = 0x4, SKB_GSO_TCP_ECN = 0x8,
	SKB_GSO_TCPV6 = 0x10;
// Checksum states of ip_summed.
constexpr unsigned CHECKSUM_NONE = 0, CHECKSUM_UNNECESSARY = 1, CHECKSUM_COMPLETE = 2, CHECKSUM_PARTIAL = 3;
// Packet classes of pkt_type.
constexpr unsigned PACKET_HOST = 0, PACKET_BROADCAST = 1, PACKET_MULTICAST = 2, PACKET_OTHERHOST = 3,
	PACKET_OUTGOING = 4, PACKET_LOOPBACK = 5;
// clone_state values.
constexpr unsigned SKB_FCLONE_UNAVAILABLE = 0, SKB_FCLONE_ORIG = 1, SKB_FCLONE_CLONE = 2;

// 65536 / 4096 + 2: a 64 KiB packet in pages, plus two partial ones.
constexpr unsigned MAX_SKB_FRAGS = 65536 / 4096 + 2;
static_assert(MAX_SKB_FRAGS == 18);
// Data areas are rounded to cache lines.
constexpr unsigned SKB_DATA_ALIGN_BYTES = 128;
constexpr unsigned skb_data_align(unsigned n) { return (n + SKB_DATA_ALIGN_BYTES - 1) & ~(SKB_DATA_ALIGN_BYTES - 1); }
// Headroom of receive buffers.
constexpr unsigned NET_SKB_PAD = 16;
// The payload-only half of data_refs.
constexpr int SKB_DATAREF_SHIFT = 16;
constexpr int SKB_DATAREF_MASK = (1 << SKB_DATAREF_SHIFT) - 1;

struct skb_frag {
	page* frag_page;
	u32 page_offset;
	u32 size;
};

struct skb_data_info {
	atomic_t data_refs;
	u16 frag_count;
	u16 gso_size;
	u16 gso_segs;
	u16 gso_type;
	u32 frag_ident;            // network order
	u32 dma_map_count;
	skbuff* frag_chain;
	skb_frag frags[MAX_SKB_FRAGS];
	u32 dma_addrs[MAX_SKB_FRAGS + 1];
};

using skb_destructor_fn = void (*)(skbuff*);

struct skbuff {
	// The clearable part starts here ...
	skbuff* next;
	skbuff* prev;
	sock* sk;
	s64 stamp;                 // receive time in ns, 0 when not stamped
	net_device* dev;
	struct dst* dst;
	struct sec_path* sec_path;   // the SAs it went through (received IPsec)
	char cb[48];
	u32 len;
	u32 data_len;
	u16 mac_len;
	u16 hdr_len;
	union {
		u32 csum;
		struct {
			u16 csum_start;
			u16 csum_offset;
		};
	};
	u32 priority;
	u8 local_frag_ok : 1, cloned : 1, ip_summed : 2, payload_only : 1, pkt_type : 3;
	u8 clone_state : 2, peeked : 1;
	u16 protocol;              // network order
	skb_destructor_fn destructor;
	s32 in_ifindex;
	u16 tx_queue;
	u32 mark;
	u16 vlan_tag;
	unsigned char* transport_header;
	unsigned char* network_header;
	unsigned char* mac_header;
	// ... and ends here.
	unsigned char* tail;
	unsigned char* end;
	unsigned char* head;
	unsigned char* data;
	u32 footprint;
	atomic_t users;
};
static_assert(sizeof(skbuff::cb) == 48);

// A fast-clone pair: the object of "skbuff_fclone_cache".
struct skb_fclone_pair {
	skbuff first;
	skbuff second;
	atomic_t pair_refs;
};

// A queue of buffers; the locking operations disable interrupts.
struct skb_list {
	skbuff* next;
	skbuff* prev;
	u32 qlen;
	spinlock_t lock;
};

inline skb_data_info* skb_shinfo(const skbuff* skb) { return reinterpret_cast<skb_data_info*>(skb->end); }
inline bool skb_is_nonlinear(const skbuff* skb) { return skb->data_len != 0; }
inline u32 skb_headlen(const skbuff* skb) { return skb->len - skb->data_len; }
inline int skb_headroom(const skbuff* skb) { return static_cast<int>(skb->data - skb->head); }
inline int skb_tailroom(const skbuff* skb) { return skb_is_nonlinear(skb) ? 0 : static_cast<int>(skb->end - skb->tail); }
inline unsigned char* skb_tail_pointer(const skbuff* skb) { return skb->tail; }
inline bool skb_cloned(const skbuff* skb) { return skb->cloned && (atomic_read(&skb_shinfo(skb)->data_refs) & SKB_DATAREF_MASK) != 1; }
inline bool skb_header_cloned(const skbuff* skb)
{
	if (!skb->cloned)
		return false;
	int refs = atomic_read(&skb_shinfo(skb)->data_refs);
	return (refs & SKB_DATAREF_MASK) - (refs >> SKB_DATAREF_SHIFT) != 1;
}
inline bool skb_shared(const skbuff* skb) { return atomic_read(&skb->users) != 1; }
inline skbuff* skb_get(skbuff* skb)
{
	atomic_inc(&skb->users);
	return skb;
}
inline void skb_reserve(skbuff* skb, int n)
{
	skb->data += n;
	skb->tail += n;
}
inline void skb_reset_network_header(skbuff* skb) { skb->network_header = skb->data; }
inline void skb_reset_transport_header(skbuff* skb) { skb->transport_header = skb->data; }
inline void skb_reset_mac_header(skbuff* skb) { skb->mac_header = skb->data; }
// Marks the reference as payload-only (the other holder may rewrite headers).
void skb_header_release(skbuff* skb);

// Allocation and freeing.
[[nodiscard]] skbuff* __alloc_skb(unsigned size, gfp_t gfp, int fclone, int node);
[[nodiscard]] inline skbuff* alloc_skb(unsigned size, gfp_t gfp) { return __alloc_skb(size, gfp, 0, -1); }
[[nodiscard]] inline skbuff* alloc_skb_fclone(unsigned size, gfp_t gfp) { return __alloc_skb(size, gfp, 1, -1); }
[[nodiscard]] skbuff* __netdev_alloc_skb(net_device* dev, unsigned length, gfp_t gfp);
[[nodiscard]] skbuff* dev_alloc_skb(unsigned length);
[[nodiscard]] page* __netdev_alloc_page(net_device* dev, gfp_t gfp);
void kfree_skb(skbuff* skb);
void __kfree_skb(skbuff* skb);
// An owning handle on one buffer reference for the paths that free the
// buffer on every exit but one: skb_ref b = skb_ref::adopt(skb); each early
// return frees it, and the exit that hands it on (a queue, the next layer,
// the caller) says so with b.release().
using skb_ref = owned_ref<skbuff, kfree_skb>;
// Releases the descriptor's head state (route, security path, destructor).
void skb_release_head_state(skbuff* skb);
[[nodiscard]] int skb_recycle_check(skbuff* skb, unsigned skb_size);

// Sharing and copying.
[[nodiscard]] skbuff* skb_clone(skbuff* skb, gfp_t gfp);
skbuff* skb_morph(skbuff* target, skbuff* source);
[[nodiscard]] skbuff* skb_copy(const skbuff* skb, gfp_t gfp);
[[nodiscard]] skbuff* pskb_copy(skbuff* skb, gfp_t gfp);
[[nodiscard]] skbuff* skb_copy_expand(const skbuff* skb, int newheadroom, int newtailroom, gfp_t gfp);
[[nodiscard]] skbuff* skb_realloc_headroom(skbuff* skb, unsigned headroom);
[[nodiscard]] int pskb_expand_head(skbuff* skb, int nhead, int ntail, gfp_t gfp);
// The metadata a clone or copy takes from its source.
void skb_copy_metadata(skbuff* to, const skbuff* from);

// Boundaries.
// The reports of a boundary overrun (they stop the system), out of line
// so that the in-line operations below are the test and the pointer step.
[[gnu::cold, gnu::noinline]] void skb_over_panic(skbuff* skb, int sz, void* here);
[[gnu::cold, gnu::noinline]] void skb_under_panic(skbuff* skb, int sz, void* here);
[[gnu::cold, gnu::noinline]] void skb_pull_past_linear(skbuff* skb, unsigned n);
// In line: every layer of every packet moves a boundary, and each test
// stays in front of the step it guards.
[[gnu::always_inline]] inline unsigned char* skb_put(skbuff* skb, unsigned n)
{
	unsigned char* old = skb->tail;
	if (skb_is_nonlinear(skb) || n > static_cast<unsigned>(skb->end - skb->tail)) [[unlikely]]
		skb_over_panic(skb, static_cast<int>(n), __builtin_return_address(0));
	skb->tail += n;
	skb->len += n;
	return old;
}
[[gnu::always_inline]] inline unsigned char* skb_push(skbuff* skb, unsigned n)
{
	if (n > static_cast<unsigned>(skb->data - skb->head)) [[unlikely]]
		skb_under_panic(skb, static_cast<int>(n), __builtin_return_address(0));
	skb->data -= n;
	skb->len += n;
	return skb->data;
}
// Null when the buffer holds fewer than n bytes; pulling past the linear
// part (into paged data) is a fault of the caller and stops the system.
[[gnu::always_inline]] inline unsigned char* skb_pull(skbuff* skb, unsigned n)
{
	if (n > skb->len) [[unlikely]]
		return nullptr;
	skb->len -= n;
	if (skb->len < skb->data_len) [[unlikely]]
		skb_pull_past_linear(skb, n);
	return skb->data += n;
}
unsigned char* skb_pull_rcsum(skbuff* skb, unsigned n);
void skb_trim(skbuff* skb, unsigned n);
void skb_add_rx_frag(skbuff* skb, int i, page* pg, int offset, int size);
[[nodiscard]] bool skb_partial_csum_set(skbuff* skb, u16 start, u16 off);
void __skb_warn_lro_forwarding(const skbuff* skb);
inline void skb_fill_page_desc(skbuff* skb, int i, page* pg, int off, int size)
{
	skb_frag* f = &skb_shinfo(skb)->frags[i];
	f->frag_page = pg;
	f->page_offset = off;
	f->size = size;
	skb_shinfo(skb)->frag_count = i + 1;
}

// Queues.
inline void skb_queue_head_init(skb_list* q)
{
	q->next = q->prev = reinterpret_cast<skbuff*>(q);
	q->qlen = 0;
	spin_lock_init(&q->lock);
}
inline bool skb_queue_empty(const skb_list* q) { return q->next == reinterpret_cast<const skbuff*>(q); }
inline u32 skb_queue_len(const skb_list* q) { return q->qlen; }
inline skbuff* skb_peek(const skb_list* q)
{
	skbuff* s = q->next;
	return s == reinterpret_cast<const skbuff*>(q) ? nullptr : s;
}
inline skbuff* skb_peek_tail(const skb_list* q)
{
	skbuff* s = q->prev;
	return s == reinterpret_cast<const skbuff*>(q) ? nullptr : s;
}
// Unlocked forms for callers holding the queue lock (in line: the socket
// queues take one of these per segment).
inline void __skb_insert(skbuff* n, skbuff* prev, skbuff* next, skb_list* q)
{
	n->next = next;
	n->prev = prev;
	next->prev = prev->next = n;
	q->qlen++;
}
inline void __skb_queue_tail(skb_list* q, skbuff* skb) { __skb_insert(skb, q->prev, reinterpret_cast<skbuff*>(q), q); }
inline void __skb_queue_head(skb_list* q, skbuff* skb) { __skb_insert(skb, reinterpret_cast<skbuff*>(q), q->next, q); }
inline void __skb_unlink(skbuff* skb, skb_list* q)
{
	q->qlen--;
	skbuff* next = skb->next;
	skbuff* prev = skb->prev;
	skb->next = skb->prev = nullptr;
	next->prev = prev;
	prev->next = next;
}
inline skbuff* __skb_dequeue(skb_list* q)
{
	skbuff* skb = skb_peek(q);
	if (skb)
		__skb_unlink(skb, q);
	return skb;
}
void __skb_queue_purge(skb_list* q);
// Locked forms.
void skb_queue_head(skb_list* q, skbuff* skb);
void skb_queue_tail(skb_list* q, skbuff* skb);
skbuff* skb_dequeue(skb_list* q);
skbuff* skb_dequeue_tail(skb_list* q);
void skb_insert(skbuff* old, skbuff* n, skb_list* q);
void skb_append(skbuff* old, skbuff* n, skb_list* q);
void skb_unlink(skbuff* skb, skb_list* q);
void skb_queue_purge(skb_list* q);

// Paged data (net/core/skbuff_paged.cpp).
[[nodiscard]] int ___pskb_trim(skbuff* skb, unsigned n);
[[nodiscard]] inline int pskb_trim(skbuff* skb, unsigned n)
{
	if (n >= skb->len)
		return 0;
	if (!skb_is_nonlinear(skb)) {
		skb_trim(skb, n);
		return 0;
	}
	return ___pskb_trim(skb, n);
}
unsigned char* __pskb_pull_tail(skbuff* skb, int delta);
// Makes sure the first n bytes are linear; false when they cannot be.
[[nodiscard]] inline bool pskb_may_pull(skbuff* skb, unsigned n)
{
	if (n <= skb_headlen(skb))
		return true;
	if (n > skb->len)
		return false;
	return __pskb_pull_tail(skb, n - skb_headlen(skb)) != nullptr;
}
[[nodiscard]] inline int skb_linearize(skbuff* skb)
{
	return __pskb_pull_tail(skb, skb->data_len) ? 0 : -12;
}
[[nodiscard]] int skb_pad(skbuff* skb, int pad);
void skb_split(skbuff* skb, skbuff* skb1, u32 len);
// Appends length bytes in new page fragments, each filled by getfrag
// (from, destination, offset in the source, bytes, odd, skb): 0, -ENOMEM
// for a page, -EFAULT when the callback fails or the fragment slots run out.
struct sock;
using skb_getfrag_fn = int (*)(void* from, char* to, int offset, int len, int odd, skbuff* skb);
[[nodiscard]] int skb_append_datato_frags(sock* sk, skbuff* skb, skb_getfrag_fn getfrag, void* from, int length);
int skb_move_paged_data(skbuff* to, skbuff* from, int shiftlen);
[[nodiscard]] int skb_cow_data(skbuff* skb, int tailbits, skbuff** trailer);

// Data walks (net/core/skbuff_walk.cpp).  Offsets count from data.
[[nodiscard]] int skb_copy_bits(const skbuff* skb, int offset, void* to, int len);
[[nodiscard]] int skb_store_bits(skbuff* skb, int offset, const void* from, int len);
u32 skb_checksum(const skbuff* skb, int offset, int len, u32 csum);
u32 skb_copy_and_csum_bits(const skbuff* skb, int offset, void* to, int len, u32 csum);
void skb_copy_and_csum_dev(const skbuff* skb, unsigned char* to);
struct scatterlist;
int skb_to_sgvec(skbuff* skb, scatterlist* sg, int offset, int len);
struct skb_seq_state {
	u32 lower_offset;
	u32 upper_offset;
	u32 frag_idx;
	u32 stepped_offset;
	skbuff* root_skb;
	skbuff* cur_skb;
	unsigned char* frag_data;
};
void skb_prepare_seq_read(skbuff* skb, unsigned from, unsigned to, skb_seq_state* st);
unsigned skb_seq_read(unsigned consumed, const unsigned char** data, skb_seq_state* st);
void skb_abort_seq_read(skb_seq_state* st);
struct ts_config;
struct ts_state;
// The first match of the configuration's pattern in the bytes from..to:
// its position counted from from, or 0xffffffff when there is none or it
// starts beyond to - from.  The reader's state lives in the search state.
unsigned skb_find_text(skbuff* skb, unsigned from, unsigned to, ts_config* config, ts_state* state);
[[nodiscard]] skbuff* skb_segment(skbuff* skb, int features);
// The coalescing block at the start of cb while a packet is held.
struct gro_cb {
	s32 same_flow;
	s32 flush;
	s32 count;
	s32 free;
};
static_assert(sizeof(gro_cb) == 16);
inline gro_cb* skb_gro_cb(skbuff* skb) { return reinterpret_cast<gro_cb*>(skb->cb); }
[[nodiscard]] int skb_gro_receive(skbuff** head, skbuff* skb);
struct pipe_info;
[[nodiscard]] int skb_splice_into_pipe(skbuff* skb, unsigned offset, pipe_info* pipe, unsigned tlen,
	unsigned flags);
struct device;
[[nodiscard]] int skb_dma_map(device* dev, skbuff* skb, int dir);
void skb_dma_unmap(device* dev, skbuff* skb, int dir);

// Ones'-complement helpers.
inline u32 csum_add(u32 a, u32 b)
{
	u32 r = a + b;
	return r + (r < b);
}
inline u32 csum_sub(u32 a, u32 b) { return csum_add(a, ~b); }
inline u32 csum_block_add(u32 csum, u32 csum2, int offset)
{
	if (offset & 1)
		csum2 = ((csum2 & 0xff00ff00u) >> 8) | ((csum2 & 0x00ff00ffu) << 8);
	return csum_add(csum, csum2);
}

// The caches, for tests that check every buffer came back.
struct kmem_cache;
extern kmem_cache* skbuff_head_cache;
extern kmem_cache* skbuff_fclone_cache;
void skb_init();
