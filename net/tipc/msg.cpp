// TIPC message headers: the common start of every header and the checks
// applied to a received packet before it is routed.
#include <zuvex/gfp.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/string.h>

// Sets the size to the header alone; callers with a payload raise it afterwards.
void tipc_msg_init(tipc_msg* m, u32 user, u32 type, u32 hsize, u32 destnode)
{
	memset(m, 0, hsize);
	msg_set_version(m);
	msg_set_user(m, user);
	msg_set_hdr_sz(m, hsize);
	msg_set_size(m, hsize);
	msg_set_prevnode(m, tipc_own_addr);
	msg_set_type(m, type);
	// A short header ends before these fields, and writing them would pass the hsize bytes cleared
	// above.
	if (hsize > SHORT_H_SIZE) {
		msg_set_orignode(m, tipc_own_addr);
		msg_set_destnode(m, destnode);
	}
}

namespace {

// The smallest header a message of this user and type may have.
u32 min_hdr_size(u32 user, u32 type)
{
	if (user > TIPC_CRITICAL_IMPORTANCE)
		return INT_H_SIZE;
	switch (type) {
	case TIPC_CONN_MSG:
		return SHORT_H_SIZE;
	case TIPC_MCAST_MSG:
		return MCAST_H_SIZE;
	case TIPC_NAMED_MSG:
		return LONG_H_SIZE;
	case TIPC_DIRECT_MSG:
		return DIR_MSG_H_SIZE;
	default:
		return MAX_H_SIZE;
	}
}

} // namespace

bool tipc_msg_validate(skbuff* skb)
{
	if (skb->len < SHORT_H_SIZE)
		return false;
	u32 w[2];
	// Copied out because the header may not yet lie in the linear part of the buffer.
	if (skb_copy_bits(skb, 0, w, sizeof(w)))
		return false;
	u32 w0 = ntohl(w[0]), w1 = ntohl(w[1]);
	u32 version = w0 >> 29, user = (w0 >> 25) & 0xf, hsz = ((w0 >> 21) & 0xf) << 2, size = w0 & 0x1ffff;
	u32 type = w1 >> 29;
	if (version != TIPC_VERSION)
		return false;
	if (hsz < min_hdr_size(user, type))
		return false;
	// Testing size < hsz first keeps the subtraction from wrapping. Bytes beyond size are
	// accepted.
	if (size < hsz || skb->len < size || size - hsz > TIPC_MAX_USER_MSG_SIZE)
		return false;
	// Fragments are made fully linear, while for other messages only the header must be.
	if (user == MSG_FRAGMENTER ? !!skb_linearize(skb) : !pskb_may_pull(skb, hsz))
		return false;
	return true;
}

skbuff* tipc_buf_acquire(u32 size)
{
	constexpr u32 headroom = 32;
	// Rounds up to 4 bytes: size 61 gives 32 + 61 = 93, so 96 are allocated.
	u32 buf_size = (headroom + size + 3) & ~3u;
	skbuff* skb = alloc_skb(buf_size, GFP_ATOMIC);
	if (skb) {
		skb_reserve(skb, headroom);
		skb->next = nullptr;
	}
	return skb;
}

void tipc_buf_chain_free(skbuff* buf)
{
	while (buf) {
		// The link must be read before the buffer is freed.
		skbuff* next = buf->next;
		kfree_skb(buf);
		buf = next;
	}
}
