// Classic packet-filter programs on sockets: the checker that accepts a
// program, the interpreter with its ancillary loads, and attach/detach.
#include <zuvex/net/filter.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/sock.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/security.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

// Opcodes taken as they are.
constexpr u16 plain_ops[] = { 0x00, 0x01, 0x04, 0x06, 0x07, 0x0c, 0x14, 0x16, 0x1c, 0x20, 0x24, 0x28, 0x2c, 0x30,
	0x3c, 0x40, 0x44, 0x48, 0x4c, 0x50, 0x54, 0x5c, 0x64, 0x6c, 0x74, 0x7c, 0x80, 0x81, 0x84, 0x87, 0xb1 };
// Kept apart from plain_ops because both branch targets must be checked against the program
// length.
constexpr u16 cond_jumps[] = { 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d };

template <size_t N>
bool op_in(const u16 (&table)[N], u16 code)
{
	for (u16 c : table)
		if (c == code)
			return true;
	return false;
}

// Builds the value byte by byte, so p needs no alignment: bytes 08 00 with size 2 give 0x0800.
u32 get_be(const unsigned char* p, int size)
{
	if (size == 4)
		return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
	if (size == 2)
		return (u32(p[0]) << 8) | p[1];
	return p[0];
}

// A field of size bytes at offset k: from the packet, or from the raw
// headers for the offsets below the ancillary range.  False when it
// cannot be read.
bool load_field(const skbuff* skb, int k, int size, u32* out)
{
	unsigned char buf[4];
	if (k >= 0) {
		if (skb_copy_bits(skb, k, buf, size))
			return false;
		*out = get_be(buf, size);
		return true;
	}
	const unsigned char* base;
	long off;
	// Ranges are tested from the highest down, so one lower bound each is enough. Ancillary
	// offsets fail here and the interpreter then tries load_ancillary.
	if (k >= SKF_AD_OFF)
		return false;
	if (k >= SKF_NET_OFF) {
		base = skb->network_header;
		off = k - SKF_NET_OFF;
	} else if (k >= SKF_LL_OFF) {
		base = skb->mac_header;
		off = k - SKF_LL_OFF;
	} else {
		return false;
	}
	if (!base)
		return false;
	const unsigned char* p = base + off;
	// The whole field must lie in the linear buffer, its last byte included.
	if (p < skb->head || p + size > skb->tail)
		return false;
	*out = get_be(p, size);
	return true;
}

// The attribute of type x in the stream at a, or 0.
u32 nla_search(const unsigned char* data, u32 len, u32 a, u32 x, bool nested)
{
	// With len below 4, len - 4 wraps to a huge value, so the second test is the one that refuses
	// it.
	if (a > len - 4 || len < 4)
		return 0;
	const nlattr* nla = reinterpret_cast<const nlattr*>(data + a);
	int rem = static_cast<int>(len - a);
	if (nested) {
		// The outer attribute must fit the remaining bytes and cover its own header, or the search
		// below would run with a wrong length.
		if (nla->nla_len > rem || nla->nla_len < NLA_HDRLEN)
			return 0;
		rem = nla->nla_len - NLA_HDRLEN;
		nla = reinterpret_cast<const nlattr*>(reinterpret_cast<const unsigned char*>(nla) + NLA_HDRLEN);
	}
	const nlattr* found = nla_find(nla, rem, static_cast<int>(x));
	// Counted from the start of the data, not from a, so the program can use it as a load offset.
	return found ? static_cast<u32>(reinterpret_cast<const unsigned char*>(found) - data) : 0;
}

// An ancillary load; false makes the program return 0.
bool load_ancillary(const skbuff* skb, int k, u32 a, u32 x, u32* out)
{
	switch (k - SKF_AD_OFF) {
	case SKF_AD_PROTOCOL:
		*out = static_cast<u16>((skb->protocol >> 8) | (skb->protocol << 8));
		return true;
	case SKF_AD_PKTTYPE:
		*out = skb->pkt_type;
		return true;
	case SKF_AD_IFINDEX:
		if (!skb->dev)
			return false;
		*out = skb->dev->ifindex;
		return true;
	case SKF_AD_NLATTR:
	case SKF_AD_NLATTR_NEST:
		// The search follows plain pointers, so the message must lie wholly in the linear area.
		if (skb_is_nonlinear(skb))
			return false;
		*out = nla_search(skb->data, skb->len, a, x, k - SKF_AD_OFF == SKF_AD_NLATTR_NEST);
		return true;
	}
	return false;
}

} // namespace

// Checks once, at attach time, what sk_run_filter relies on: known opcodes, scratch indexes in
// range, nonzero constant divisors, jumps that stay inside and a return at the end.
int sk_chk_filter(const sock_filter* filter, unsigned flen)
{
	if (flen == 0 || flen > BPF_MAXINSNS)
		return -EINVAL;
	for (unsigned pc = 0; pc < flen; pc++) {
		const sock_filter* ftest = &filter[pc];
		u16 code = ftest->code;
		if (op_in(plain_ops, code))
			continue;
		switch (code) {
		case 0x02:
		case 0x03:
		case 0x60:
		case 0x61:
			if (ftest->k >= BPF_MEMWORDS)
				return -EINVAL;
			continue;
		case 0x05:
			// The interpreter's loop adds 1 after a jump. In a program of 4, k = 1 at pc 1 lands
			// on 3, the last instruction; k = 2 would land on 4 and is refused.
			if (ftest->k >= flen - pc - 1)
				return -EINVAL;
			continue;
		case 0x34:
			// A constant divisor can be judged here; division by X depends on the run and is
			// tested in the interpreter.
			if (ftest->k == 0)
				return -EINVAL;
			continue;
		}
		if (op_in(cond_jumps, code)) {
			if (pc + ftest->jt + 1 >= flen || pc + ftest->jf + 1 >= flen)
				return -EINVAL;
			continue;
		}
		return -EINVAL;
	}
	// Class 6 is a return. Jumps only go forward, so a program ending in one cannot run off its
	// end.
	return (filter[flen - 1].code & 7) == 6 ? 0 : -EINVAL;
}

// Returns how many bytes of the packet to keep, 0 for none. The program must have passed
// sk_chk_filter, since mem indexes and jumps are used untested.
unsigned sk_run_filter(const skbuff* skb, const sock_filter* filter, int flen)
{
	u32 A = 0, X = 0;
	// Zeroed so that a slot loaded before it is stored gives 0 and not old stack contents.
	u32 mem[BPF_MEMWORDS] = {};
	for (int pc = 0; pc < flen; pc++) {
		const sock_filter* f = &filter[pc];
		u32 k = f->k;
		u32 tmp;
		switch (f->code) {
		case 0x00: A = k; break;
		case 0x01: X = k; break;
		case 0x02: mem[k] = A; break;
		case 0x03: mem[k] = X; break;
		case 0x60: A = mem[k]; break;
		case 0x61: X = mem[k]; break;
		case 0x04: A += k; break;
		case 0x14: A -= k; break;
		case 0x24: A *= k; break;
		case 0x34: A /= k; break;
		case 0x44: A |= k; break;
		case 0x54: A &= k; break;
		// Shifting a 32-bit value by 32 or more is undefined in C++, hence the mask.
		case 0x64: A <<= (k & 31); break;
		case 0x74: A >>= (k & 31); break;
		case 0x0c: A += X; break;
		case 0x1c: A -= X; break;
		case 0x2c: A *= X; break;
		case 0x3c:
			if (X == 0)
				return 0;
			A /= X;
			break;
		case 0x4c: A |= X; break;
		case 0x5c: A &= X; break;
		case 0x6c: A <<= (X & 31); break;
		case 0x7c: A >>= (X & 31); break;
		case 0x84: A = -A; break;
		case 0x05: pc += k; break;
		case 0x15: pc += A == k ? f->jt : f->jf; break;
		case 0x1d: pc += A == X ? f->jt : f->jf; break;
		case 0x25: pc += A > k ? f->jt : f->jf; break;
		case 0x2d: pc += A > X ? f->jt : f->jf; break;
		case 0x35: pc += A >= k ? f->jt : f->jf; break;
		case 0x3d: pc += A >= X ? f->jt : f->jf; break;
		case 0x45: pc += (A & k) ? f->jt : f->jf; break;
		case 0x4d: pc += (A & X) ? f->jt : f->jf; break;
		case 0x20:
		case 0x28:
		case 0x30:
		case 0x40:
		case 0x48:
		case 0x50: {
			// Two opcode bits give the width: 0x20 reads 4 bytes, 0x28 reads 2 and 0x30 reads 1.
			// The next line adds X for the indexed forms, so 0x48 with k = 2 and X = 20 reads 2
			// bytes at offset 22.
			int size = (f->code & 0x18) == 0x00 ? 4 : (f->code & 0x18) == 0x08 ? 2 : 1;
			int off = static_cast<int>(k) + ((f->code & 0xe0) == 0x40 ? static_cast<int>(X) : 0);
			if (load_field(skb, off, size, &tmp)) {
				A = tmp;
				break;
			}
			if (!load_ancillary(skb, off, A, X, &tmp))
				return 0;
			A = tmp;
			break;
		}
		case 0x80: A = skb->len; break;
		case 0x81: X = skb->len; break;
		case 0xb1: {
			unsigned char b;
			if (static_cast<int>(k) < 0 || skb_copy_bits(skb, static_cast<int>(k), &b, 1))
				return 0;
			// The low nibble counts 32-bit words, as in an IPv4 header: 0x45 gives 5 * 4 = 20
			// bytes.
			X = (b & 0xf) << 2;
			break;
		}
		case 0x06: return k;
		case 0x16: return A;
		case 0x07: X = A; break;
		case 0x87: A = X; break;
		default:
			WARN_ON(1);
			return 0;
		}
	}
	return 0;
}

int sk_filter(sock* sk, skbuff* skb)
{
	int err = security_sock_rcv_skb(sk, skb);
	if (err)
		return err;
	// A sock without a program needs no read-side section: there is
	// nothing whose lifetime it would cover.
	if (!__atomic_load_n(&sk->sk_attached_filter, __ATOMIC_RELAXED))
		return 0;
	rcu_read_lock_bh();
	// Read again inside the section, as the program may have been detached since the test above.
	sk_filter_prog* fp = sk->sk_attached_filter;
	if (fp) {
		unsigned pkt_len = sk_run_filter(skb, fp->insns, fp->len);
		// A result beyond the packet's length leaves it whole.
		err = pkt_len ? pskb_trim(skb, pkt_len) : -EPERM;
	}
	rcu_read_unlock_bh();
	return err;
}

namespace {

void sk_filter_rcu_free(rcu_head* rcu) { kfree(container_of(rcu, &sk_filter_prog::rcu)); }

// Drops one reference; the last frees the program after a grace period.
void sk_filter_release(sk_filter_prog* fp)
{
	if (atomic_dec_and_test(&fp->refcnt))
		call_rcu(&fp->rcu, sk_filter_rcu_free);
}

} // namespace

void sk_filter_charge(sock* sk, sk_filter_prog* fp)
{
	atomic_inc(&fp->refcnt);
	atomic_add(sk_filter_len(fp), &sk->sk_omem_alloc);
}

void sk_filter_uncharge(sock* sk, sk_filter_prog* fp)
{
	// The length is read from fp first, because the release may drop the last reference.
	atomic_sub(sk_filter_len(fp), &sk->sk_omem_alloc);
	sk_filter_release(fp);
}

int sock_filter_attach(const sock_fprog* fprog, sock* sk)
{
	if (!fprog->filter)
		return -EINVAL;
	unsigned fsize = sizeof(sock_filter) * fprog->len;
	unsigned total = sizeof(sk_filter_prog) + fsize;
	auto* fp = static_cast<sk_filter_prog*>(sock_kmalloc(sk, total, GFP_KERNEL));
	if (!fp)
		return -ENOMEM;
	if (copy_from_user(fp->insns, fprog->filter, fsize)) {
		// Gives back the sock's memory charge too, so it needs the same total as the allocation.
		sock_kfree_s(sk, fp, total);
		return -EFAULT;
	}
	atomic_set(&fp->refcnt, 1);
	fp->len = fprog->len;
	// Runs on the kernel's copy, which user space can no longer change.
	int err = sk_chk_filter(fp->insns, fp->len);
	if (err) {
		sock_kfree_s(sk, fp, total);
		return err;
	}
	sk_filter_prog* old;
	{
		// sock_kmalloc charged it; the sock's reference keeps that charge.
		local_bh_disable();
		old = sk->sk_attached_filter;
		sk->sk_attached_filter = fp;
		local_bh_enable();
	}
	// Dropped only after the swap, so later packets meet the new program while running ones finish
	// under the grace period.
	if (old)
		sk_filter_uncharge(sk, old);
	return 0;
}

int sock_filter_detach(sock* sk)
{
	local_bh_disable();
	sk_filter_prog* fp = sk->sk_attached_filter;
	sk->sk_attached_filter = nullptr;
	local_bh_enable();
	// Nothing was attached, so there is no charge or reference to give back.
	if (!fp)
		return -ENOENT;
	sk_filter_uncharge(sk, fp);
	return 0;
}
