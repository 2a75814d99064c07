// Netlink attributes: building them into messages, finding and comparing
// them, and checking a received stream against a policy.
#include <zuvex/net/netlink.h>
#include <zuvex/net/core.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>

namespace {

// Builds netlink attributes into an skb, walks received streams, and checks payload lengths
// against a policy. On the receive side nla_validate and nla_parse both rely on validate_nla, and
// nla_parse also fills a table indexed by type. On the build side the functions with leading
// underscores do not test for room, so their caller must have done so; the plain ones test the
// tailroom first and then call them.
constexpr u16 nla_attr_minlen[NLA_TYPE_MAX + 1] = {
	[NLA_UNSPEC] = 0, [NLA_U8] = 1, [NLA_U16] = 2, [NLA_U32] = 4, [NLA_U64] = 8,
	[NLA_STRING] = 0, [NLA_FLAG] = 0, [NLA_MSECS] = 0, [NLA_NESTED] = 4,
};

// Checks one payload against the policy entry for its type. Types outside 1..maxtype pass, so
// attributes the receiver does not know are ignored, not refused.
int validate_nla(const nlattr* nla, int maxtype, const nla_policy* policy)
{
	int minlen = 0, attrlen = nla_len(nla), type = nla_type(nla);
	if (type <= 0 || type > maxtype)
		return 0;
	const nla_policy* pt = &policy[type];
	BUG_ON(pt->type > NLA_TYPE_MAX);
	switch (pt->type) {
	case NLA_FLAG:
		if (attrlen > 0)
			return -ERANGE;
		break;
	case NLA_NUL_STRING:
		// With a len of 15 the terminator must be among the first 16 bytes, or within the payload
		// if that is shorter.
		minlen = pt->len ? pt->len + 1 : attrlen;
		if (minlen > attrlen)
			minlen = attrlen;
		if (!minlen || memchr(nla_data(nla), '\0', minlen) == nullptr)
			return -EINVAL;
		[[fallthrough]];
	case NLA_STRING:
		if (attrlen < 1)
			return -ERANGE;
		// One trailing zero is not counted: with len 4, "abcd" plus its zero is 5 bytes and
		// passes.
		if (pt->len) {
			const char* buf = static_cast<const char*>(nla_data(nla));
			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				return -ERANGE;
		}
		break;
	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			return -ERANGE;
		break;
	case NLA_NESTED_COMPAT: {
		if (attrlen < pt->len)
			return -ERANGE;
		// A payload ending before the aligned offset holds the fixed part alone and is accepted.
		// From that offset on, a whole inner header must fit, and then the length it states.
		if (attrlen < nla_align(pt->len))
			break;
		if (attrlen < nla_align(pt->len) + NLA_HDRLEN)
			return -ERANGE;
		const nlattr* inner =
			reinterpret_cast<const nlattr*>(static_cast<const char*>(nla_data(nla)) + nla_align(pt->len));
		if (attrlen < nla_align(pt->len) + inner->nla_len)
			return -ERANGE;
		break;
	}
	case NLA_NESTED:
		if (attrlen == 0)
			break;
		[[fallthrough]];
	default:
		if (pt->len)
			minlen = pt->len;
		else if (pt->type != NLA_UNSPEC && pt->type != NLA_MSECS)
			minlen = nla_attr_minlen[pt->type];
		if (attrlen < minlen)
			return -ERANGE;
	}
	return 0;
}

} // namespace

int nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy)
{
	int rem = len;
	for (const nlattr* nla = head; nla_ok(nla, rem); nla = nla_next(nla, &rem)) {
		int err = validate_nla(nla, maxtype, policy);
		if (err < 0)
			return err;
	}
	return 0;
}

int nla_parse(const nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy)
{
	// Clearing first makes an absent attribute read as null. tb needs maxtype + 1 slots.
	for (int i = 0; i <= maxtype; i++)
		tb[i] = nullptr;
	int rem = len;
	const nlattr* nla;
	for (nla = head; nla_ok(nla, rem); nla = nla_next(nla, &rem)) {
		int type = nla_type(nla);
		if (type > 0 && type <= maxtype) {
			if (policy) {
				int err = validate_nla(nla, maxtype, policy);
				if (err < 0)
					return err;
			}
			// The entry points into the message, so it lives no longer than the message does. If a
			// type repeats, the last one wins.
			tb[type] = nla;
		}
	}
	// Received messages can make this as often as they come.
	if (rem > 0 && net_ratelimit())
		printk(KERN_WARNING "netlink: %d bytes leftover after parsing attributes.\n", rem);
	return 0;
}

const nlattr* nla_find(const nlattr* head, int len, int attrtype)
{
	int rem = len;
	for (const nlattr* nla = head; nla_ok(nla, rem); nla = nla_next(nla, &rem))
		if (nla_type(nla) == attrtype)
			return nla;
	return nullptr;
}

// Returns the source length without a trailing zero, so a result of dstsize or more means the copy
// was cut.
size_t nla_strlcpy(char* dst, const nlattr* nla, size_t dstsize)
{
	size_t srclen = nla_len(nla);
	const char* src = static_cast<const char*>(nla_data(nla));
	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	if (dstsize > 0) {
		size_t len = srclen >= dstsize ? dstsize - 1 : srclen;
		memset(dst, 0, dstsize);
		memcpy(dst, src, len);
	}
	return srclen;
}

int nla_memcpy(void* dest, const nlattr* src, int count)
{
	int minlen = min_t<int>(count, nla_len(src));
	memcpy(dest, nla_data(src), minlen);
	return minlen;
}

// Lengths are compared first, so the sign is not a lexical order.
int nla_memcmp(const nlattr* nla, const void* data, size_t size)
{
	int d = nla_len(nla) - static_cast<int>(size);
	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

int nla_strcmp(const nlattr* nla, const char* str)
{
	// The terminator counts: "lo" stored without its zero has length 2 against 3 and differs.
	int len = strlen(str) + 1;
	int d = nla_len(nla) - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, len);
	return d;
}

nlattr* __nla_reserve(skbuff* skb, int attrtype, int attrlen)
{
	auto* nla = reinterpret_cast<nlattr*>(skb_put(skb, nla_total_size(attrlen)));
	nla->nla_type = attrtype;
	nla->nla_len = nla_attr_size(attrlen);
	// Clears the padding so that stale buffer bytes are not sent: a 5-byte payload has nla_len 9
	// and takes 12, leaving 3 to zero.
	memset(reinterpret_cast<unsigned char*>(nla) + nla->nla_len, 0, nla_total_size(attrlen) - nla->nla_len);
	return nla;
}

void* __nla_reserve_nohdr(skbuff* skb, int attrlen)
{
	void* start = skb_put(skb, nla_align(attrlen));
	memset(start, 0, nla_align(attrlen));
	return start;
}

nlattr* nla_reserve(skbuff* skb, int attrtype, int attrlen)
{
	if (skb_tailroom(skb) < nla_total_size(attrlen))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

void* nla_reserve_nohdr(skbuff* skb, int attrlen)
{
	if (skb_tailroom(skb) < nla_align(attrlen))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(skbuff* skb, int attrtype, int attrlen, const void* data)
{
	nlattr* nla = __nla_reserve(skb, attrtype, attrlen);
	if (attrlen)
		memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_nohdr(skbuff* skb, int attrlen, const void* data)
{
	void* start = __nla_reserve_nohdr(skb, attrlen);
	if (attrlen)
		memcpy(start, data, attrlen);
}

int nla_put(skbuff* skb, int attrtype, int attrlen, const void* data)
{
	if (skb_tailroom(skb) < nla_total_size(attrlen))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

int nla_put_nohdr(skbuff* skb, int attrlen, const void* data)
{
	if (skb_tailroom(skb) < nla_align(attrlen))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

int nla_append(skbuff* skb, int attrlen, const void* data)
{
	if (skb_tailroom(skb) < nla_align(attrlen))
		return -EMSGSIZE;
	// Adds exactly attrlen bytes with no padding, although the test above asks for the aligned
	// size.
	memcpy(skb_put(skb, attrlen), data, attrlen);
	return 0;
}
