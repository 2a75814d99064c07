// The TIPC message header: up to fifteen 32-bit big-endian words whose
// fields depend on the message's user; accessors for every field, the
// header sizes, users, types and error codes, and the checks applied to a
// received packet (net/tipc/msg.cpp).
#pragma once
#include <zuvex/byteorder.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_addr.h>
#include <zuvex/types.h>


// Treats a message header as an array of big-endian words, with every field read and written
// through msg_word and msg_set_word, so callers work in host byte order. msg_bits and msg_set_bits
// add a shift and a mask for fields narrower than a word. Many fields occupy the same bits under
// different names, so the user and type in words 0 and 1 must be known before the rest can be
// interpreted, and writing one field destroys those it overlaps. Setters read the word back first,
// so a fresh header needs its words initialised, and concurrent writers of one word would lose
// updates.
constexpr u32 TIPC_VERSION = 2;

// Users.
constexpr u32 TIPC_LOW_IMPORTANCE = 0, TIPC_MEDIUM_IMPORTANCE = 1, TIPC_HIGH_IMPORTANCE = 2,
	TIPC_CRITICAL_IMPORTANCE = 3, BCAST_PROTOCOL = 5, MSG_BUNDLER = 6, LINK_PROTOCOL = 7, CONN_MANAGER = 8,
	ROUTE_DISTRIBUTOR = 9, CHANGEOVER_PROTOCOL = 10, NAME_DISTRIBUTOR = 11, MSG_FRAGMENTER = 12, LINK_CONFIG = 13;

// Data message types.
constexpr u32 TIPC_CONN_MSG = 0, TIPC_MCAST_MSG = 1, TIPC_NAMED_MSG = 2, TIPC_DIRECT_MSG = 3;
// Connection-manager types.
constexpr u32 CONN_PROBE = 0, CONN_PROBE_REPLY = 1, CONN_ACK = 2;

// Error codes.
constexpr u32 TIPC_OK = 0, TIPC_ERR_NO_NAME = 1, TIPC_ERR_NO_PORT = 2, TIPC_ERR_NO_NODE = 3, TIPC_ERR_OVERLOAD = 4,
	TIPC_CONN_SHUTDOWN = 5;

// Header sizes.
constexpr u32 SHORT_H_SIZE = 24, DIR_MSG_H_SIZE = 32, LONG_H_SIZE = 40, MCAST_H_SIZE = 44, INT_H_SIZE = 40,
	MAX_H_SIZE = 60;
// The sum is 66060, which fits the 17-bit size field of word 0 (at most 131071).
constexpr u32 TIPC_MAX_USER_MSG_SIZE = 66000, MAX_MSG_SIZE = TIPC_MAX_USER_MSG_SIZE + MAX_H_SIZE;

// This is the largest header, not the length of each one: a 24-byte header has only hdr[0] to
// hdr[5], and the following words are already message data. Use msg_hdr_sz for the real length.
struct tipc_msg {
	u32 hdr[15];
};
static_assert(sizeof(tipc_msg) == MAX_H_SIZE);

// Gives a view into the buffer, not a copy, so it must be taken again after anything that moves
// skb->data. The header bytes have to be linear before they are read through it.
inline tipc_msg* buf_msg(skbuff* skb) { return reinterpret_cast<tipc_msg*>(skb->data); }

// The index is not checked: w must be below 15 and inside the header the message really has.
inline u32 msg_word(const tipc_msg* m, unsigned w) { return ntohl(m->hdr[w]); }
inline void msg_set_word(tipc_msg* m, unsigned w, u32 v) { m->hdr[w] = htonl(v); }
inline u32 msg_bits(const tipc_msg* m, unsigned w, unsigned pos, u32 mask) { return (msg_word(m, w) >> pos) & mask; }
// The mask is given unshifted. The old field is cleared and the new value masked, so excess high
// bits are dropped instead of spilling into neighbouring fields: storing 0x12 in a 4-bit field
// leaves 2.
inline void msg_set_bits(tipc_msg* m, unsigned w, unsigned pos, u32 mask, u32 v)
{
	u32 word = msg_word(m, w) & ~(mask << pos);
	msg_set_word(m, w, word | ((v & mask) << pos));
}

// Word 0.
inline u32 msg_version(const tipc_msg* m) { return msg_bits(m, 0, 29, 7); }
inline void msg_set_version(tipc_msg* m) { msg_set_bits(m, 0, 29, 7, TIPC_VERSION); }
inline u32 msg_user(const tipc_msg* m) { return msg_bits(m, 0, 25, 0xf); }
inline void msg_set_user(tipc_msg* m, u32 n) { msg_set_bits(m, 0, 25, 0xf, n); }
// Importance is the user field itself: users 0 to 3 are data messages of that importance. Setting
// it on an internal message would therefore turn that message into a data message.
inline u32 msg_importance(const tipc_msg* m) { return msg_user(m); }
inline void msg_set_importance(tipc_msg* m, u32 i) { msg_set_user(m, i); }
// Held as a count of words in four bits: 40 bytes is stored as 10, and 15 gives the limit of 60.
// The setter drops a remainder below 4, so sizes must be multiples of four.
inline u32 msg_hdr_sz(const tipc_msg* m) { return msg_bits(m, 0, 21, 0xf) << 2; }
inline void msg_set_hdr_sz(tipc_msg* m, u32 n) { msg_set_bits(m, 0, 21, 0xf, n >> 2); }
inline u32 msg_non_seq(const tipc_msg* m) { return msg_bits(m, 0, 20, 1); }
inline void msg_set_non_seq(tipc_msg* m, u32 n) { msg_set_bits(m, 0, 20, 1, n); }
inline u32 msg_dest_droppable(const tipc_msg* m) { return msg_bits(m, 0, 19, 1); }
inline void msg_set_dest_droppable(tipc_msg* m, u32 d) { msg_set_bits(m, 0, 19, 1, d); }
inline u32 msg_src_droppable(const tipc_msg* m) { return msg_bits(m, 0, 18, 1); }
inline void msg_set_src_droppable(tipc_msg* m, u32 d) { msg_set_bits(m, 0, 18, 1, d); }
inline u32 msg_size(const tipc_msg* m) { return msg_bits(m, 0, 0, 0x1ffff); }
inline void msg_set_size(tipc_msg* m, u32 sz) { msg_set_bits(m, 0, 0, 0x1ffff, sz); }
// Unsigned, so the total size must be at least the header size; 20 minus 24 would give a huge
// number.
inline u32 msg_data_sz(const tipc_msg* m) { return msg_size(m) - msg_hdr_sz(m); }
// The data start follows the stored header size, so that must be set before the data is located or
// filled.
inline unsigned char* msg_data(tipc_msg* m) { return reinterpret_cast<unsigned char*>(m) + msg_hdr_sz(m); }
inline bool msg_short(const tipc_msg* m) { return msg_hdr_sz(m) == SHORT_H_SIZE; }
inline bool msg_isdata(const tipc_msg* m) { return msg_user(m) <= TIPC_CRITICAL_IMPORTANCE; }

// Word 1.
inline u32 msg_type(const tipc_msg* m) { return msg_bits(m, 1, 29, 7); }
inline void msg_set_type(tipc_msg* m, u32 n) { msg_set_bits(m, 1, 29, 7, n); }
inline u32 msg_errcode(const tipc_msg* m) { return msg_bits(m, 1, 25, 0xf); }
inline void msg_set_errcode(tipc_msg* m, u32 e) { msg_set_bits(m, 1, 25, 0xf, e); }
// Four bits wide: a count of 15 plus one is stored as 0.
inline u32 msg_reroute_cnt(const tipc_msg* m) { return msg_bits(m, 1, 21, 0xf); }
inline void msg_set_reroute_cnt(tipc_msg* m, u32 n) { msg_set_bits(m, 1, 21, 0xf, n); }
inline u32 msg_lookup_scope(const tipc_msg* m) { return msg_bits(m, 1, 19, 3); }
inline void msg_set_lookup_scope(tipc_msg* m, u32 n) { msg_set_bits(m, 1, 19, 3, n); }
// Thirteen bits, 16 to 28, covering the error code, reroute count and lookup scope; setting a gap
// overwrites all three but leaves the type above and the broadcast acknowledgement below intact.
inline u32 msg_seq_gap(const tipc_msg* m) { return msg_bits(m, 1, 16, 0x1fff); }
inline void msg_set_seq_gap(tipc_msg* m, u32 n) { msg_set_bits(m, 1, 16, 0x1fff, n); }
inline u32 msg_req_links(const tipc_msg* m) { return msg_bits(m, 1, 16, 0xfff); }
inline void msg_set_req_links(tipc_msg* m, u32 n) { msg_set_bits(m, 1, 16, 0xfff, n); }
inline u32 msg_bcast_ack(const tipc_msg* m) { return msg_bits(m, 1, 0, 0xffff); }
inline void msg_set_bcast_ack(tipc_msg* m, u32 n) { msg_set_bits(m, 1, 0, 0xffff, n); }
// The user is tested too because type 0 has other meanings elsewhere, such as CONN_PROBE. The
// three tests below look at the type alone, so they are meaningful only once the message is known
// to be data.
inline bool msg_connected(const tipc_msg* m) { return msg_isdata(m) && msg_type(m) == TIPC_CONN_MSG; }
inline bool msg_is_mcast(const tipc_msg* m) { return msg_type(m) == TIPC_MCAST_MSG; }
inline bool msg_named(const tipc_msg* m) { return msg_type(m) == TIPC_NAMED_MSG; }
inline bool msg_direct(const tipc_msg* m) { return msg_type(m) == TIPC_DIRECT_MSG; }

// Word 2.
inline u32 msg_ack(const tipc_msg* m) { return msg_bits(m, 2, 16, 0xffff); }
inline void msg_set_ack(tipc_msg* m, u32 n) { msg_set_bits(m, 2, 16, 0xffff, n); }
inline u32 msg_seqno(const tipc_msg* m) { return msg_bits(m, 2, 0, 0xffff); }
inline void msg_set_seqno(tipc_msg* m, u32 n) { msg_set_bits(m, 2, 0, 0xffff, n); }
// Takes the whole of word 2, so setting it replaces both the acknowledgement and the sequence
// number.
inline u32 msg_dest_domain(const tipc_msg* m) { return msg_word(m, 2); }
inline void msg_set_dest_domain(tipc_msg* m, u32 n) { msg_set_word(m, 2, n); }

// Words 3 to 7.
inline u32 msg_prevnode(const tipc_msg* m) { return msg_word(m, 3); }
inline void msg_set_prevnode(tipc_msg* m, u32 a) { msg_set_word(m, 3, a); }
inline u32 msg_origport(const tipc_msg* m) { return msg_word(m, 4); }
inline void msg_set_origport(tipc_msg* m, u32 p) { msg_set_word(m, 4, p); }
// The lowest bit of the originating port's word, so messages from one port get the same selector,
// 0 or 1.
inline u32 msg_link_selector(const tipc_msg* m) { return msg_bits(m, 4, 0, 1); }
inline u32 msg_destport(const tipc_msg* m) { return msg_word(m, 5); }
inline void msg_set_destport(tipc_msg* m, u32 p) { msg_set_word(m, 5, p); }
// A short header ends before word 6, so the previous node stands for the origin. The setter has no
// such case: on a short header it would write into the data.
inline u32 msg_orignode(const tipc_msg* m) { return msg_short(m) ? msg_prevnode(m) : msg_word(m, 6); }
inline void msg_set_orignode(tipc_msg* m, u32 a) { msg_set_word(m, 6, a); }
inline u32 msg_destnode(const tipc_msg* m) { return msg_word(m, 7); }
inline void msg_set_destnode(tipc_msg* m, u32 a) { msg_set_word(m, 7, a); }
// A short header carries no destination node, so it counts as addressed to whichever node asks.
// The test must come first, as word 7 would be data there.
inline bool msg_is_dest(const tipc_msg* m, u32 addr) { return msg_short(m) || msg_destnode(m) == addr; }
inline bool msg_routed(const tipc_msg* m)
{
	// True when the two addresses differ in bit 11 or above. 0x01001001 and 0x01001002 differ by
	// 3, which shifts to 0 (not routed); 0x01001001 and 0x01002001 differ by 0x3000, which shifts
	// to 6 (routed).
	return !msg_short(m) && ((msg_destnode(m) ^ msg_orignode(m)) >> 11) != 0;
}

// Words 8 to 10.
inline u32 msg_nametype(const tipc_msg* m) { return msg_word(m, 8); }
inline void msg_set_nametype(tipc_msg* m, u32 n) { msg_set_word(m, 8, n); }
inline u32 msg_transp_seqno(const tipc_msg* m) { return msg_word(m, 8); }
inline void msg_set_transp_seqno(tipc_msg* m, u32 n) { msg_set_word(m, 8, n); }
inline u32 msg_nameinst(const tipc_msg* m) { return msg_word(m, 9); }
inline void msg_set_nameinst(tipc_msg* m, u32 n) { msg_set_word(m, 9, n); }
inline u32 msg_namelower(const tipc_msg* m) { return msg_nameinst(m); }
inline void msg_set_namelower(tipc_msg* m, u32 n) { msg_set_nameinst(m, n); }
// Word 10 starts at byte 40, so it exists only in headers of at least 44 bytes, such as the
// multicast one; in a 40-byte header it is the first data word.
inline u32 msg_nameupper(const tipc_msg* m) { return msg_word(m, 10); }
inline void msg_set_nameupper(tipc_msg* m, u32 n) { msg_set_word(m, 10, n); }
inline u32 msg_msgcnt(const tipc_msg* m) { return msg_bits(m, 9, 16, 0xffff); }
inline void msg_set_msgcnt(tipc_msg* m, u32 n) { msg_set_bits(m, 9, 16, 0xffff, n); }

// Link protocol fields (words 4, 5, 8 and 9).
inline u32 msg_last_bcast(const tipc_msg* m) { return msg_bits(m, 4, 16, 0xffff); }
inline void msg_set_last_bcast(tipc_msg* m, u32 n) { msg_set_bits(m, 4, 16, 0xffff, n); }
inline u32 msg_next_sent(const tipc_msg* m) { return msg_bits(m, 4, 0, 0xffff); }
inline void msg_set_next_sent(tipc_msg* m, u32 n) { msg_set_bits(m, 4, 0, 0xffff, n); }
// At most 0xffff, so a received session can never equal TIPC_INVALID_SESSION (0x10000).
inline u32 msg_session(const tipc_msg* m) { return msg_bits(m, 5, 16, 0xffff); }
inline void msg_set_session(tipc_msg* m, u32 n) { msg_set_bits(m, 5, 16, 0xffff, n); }
inline u32 msg_redundant_link(const tipc_msg* m) { return msg_bits(m, 5, 12, 1); }
inline void msg_set_redundant_link(tipc_msg* m, u32 n) { msg_set_bits(m, 5, 12, 1, n); }
inline u32 msg_bearer_id(const tipc_msg* m) { return msg_bits(m, 5, 9, 7); }
inline void msg_set_bearer_id(tipc_msg* m, u32 n) { msg_set_bits(m, 5, 9, 7, n); }
inline u32 msg_linkprio(const tipc_msg* m) { return msg_bits(m, 5, 4, 0x1f); }
inline void msg_set_linkprio(tipc_msg* m, u32 n) { msg_set_bits(m, 5, 4, 0x1f, n); }
// Stored as an offset from 'A' in three bits: 'C' is kept as 2, and the range is 'A' to 'H'. A
// letter past that wraps, 'I' reading back as 'A'.
inline u32 msg_net_plane(const tipc_msg* m) { return msg_bits(m, 5, 1, 7) + 'A'; }
inline void msg_set_net_plane(tipc_msg* m, char n) { msg_set_bits(m, 5, 1, 7, static_cast<u32>(n - 'A')); }
inline u32 msg_probe(const tipc_msg* m) { return msg_bits(m, 5, 0, 1); }
inline void msg_set_probe(tipc_msg* m, u32 n) { msg_set_bits(m, 5, 0, 1, n); }
inline u32 msg_timestamp(const tipc_msg* m) { return msg_word(m, 8); }
inline void msg_set_timestamp(tipc_msg* m, u32 n) { msg_set_word(m, 8, n); }
// Kept in units of four bytes, so a size is rounded down: 1500 is stored as 375 and returns as
// 1500, while 1503 also returns as 1500.
inline u32 msg_max_pkt(const tipc_msg* m) { return msg_bits(m, 9, 16, 0xffff) * 4; }
inline void msg_set_max_pkt(tipc_msg* m, u32 n) { msg_set_bits(m, 9, 16, 0xffff, n / 4); }
// Values above 65535 lose their high bits: 70000 would read back as 4464.
inline u32 msg_link_tolerance(const tipc_msg* m) { return msg_bits(m, 9, 0, 0xffff); }
inline void msg_set_link_tolerance(tipc_msg* m, u32 n) { msg_set_bits(m, 9, 0, 0xffff, n); }
// Changes the lowest bit of word 4, which is also part of the originating port, so that port must
// be written first or it replaces the selector.
inline void msg_set_link_selector(tipc_msg* m, u32 n) { msg_set_bits(m, 4, 0, 1, n & 1); }
// Fragments (word 4).
inline u32 msg_fragm_no(const tipc_msg* m) { return msg_bits(m, 4, 16, 0xffff); }
inline void msg_set_fragm_no(tipc_msg* m, u32 n) { msg_set_bits(m, 4, 16, 0xffff, n); }
inline u32 msg_long_msgno(const tipc_msg* m) { return msg_bits(m, 4, 0, 0xffff); }
inline void msg_set_long_msgno(tipc_msg* m, u32 n) { msg_set_bits(m, 4, 0, 0xffff, n); }
// Broadcast NACKs (word 2) and the sender's broadcast tag (word 9).
inline u32 msg_bcgap_after(const tipc_msg* m) { return msg_bits(m, 2, 16, 0xffff); }
inline void msg_set_bcgap_after(tipc_msg* m, u32 n) { msg_set_bits(m, 2, 16, 0xffff, n); }
inline u32 msg_bcgap_to(const tipc_msg* m) { return msg_bits(m, 2, 0, 0xffff); }
inline void msg_set_bcgap_to(tipc_msg* m, u32 n) { msg_set_bits(m, 2, 0, 0xffff, n); }
inline u32 msg_bcast_tag(const tipc_msg* m) { return msg_bits(m, 9, 16, 0xffff); }
inline void msg_set_bcast_tag(tipc_msg* m, u32 n) { msg_set_bits(m, 9, 16, 0xffff, n); }
// Fills word 5, where other messages hold the destination port or the link protocol's session,
// priority and probe fields.
inline u32 msg_bc_netid(const tipc_msg* m) { return msg_word(m, 5); }
inline void msg_set_bc_netid(tipc_msg* m, u32 n) { msg_set_word(m, 5, n); }

// Starts a header: version, user, type, size and the node words.
void tipc_msg_init(tipc_msg* m, u32 user, u32 type, u32 hsize, u32 destnode);
// The checks applied to every received packet; true when it may be routed
// (the header is then linear).
[[nodiscard]] bool tipc_msg_validate(skbuff* skb);
// A buffer of header room plus size bytes, header room reserved; none
// when memory is short (never sleeps).
[[nodiscard]] skbuff* tipc_buf_acquire(u32 size);
// Frees a chain of buffers linked through their next fields.
void tipc_buf_chain_free(skbuff* buf);
