// Core tunables, the network message rate limit and the address
// utilities: dotted-quad and IPv6 text, incremental checksum updates.
#include <zuvex/net/core.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/mmzone.h>
#include <zuvex/ratelimit.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

// Keeps the default socket buffer limits, which a boot hook adjusts to the number of memory pages,
// and the shared state that throttles network log messages. The parsers below keep no state:
// in_aton converts a dotted quad without reporting errors, while in4_pton and in6_pton validate,
// report where they stopped and write the destination only on success. in6_pton hands a trailing
// dotted quad to in4_pton. The checksum helper corrects a transport checksum after a 32-bit field
// changed, without summing the payload again.
int sysctl_wmem_max = 106496;
int sysctl_rmem_max = 106496;
int sysctl_wmem_default = 106496;
int sysctl_rmem_default = 106496;
int sysctl_optmem_max = 10240;

// Ten messages every five seconds.
rate_limit_record net_ratelimit_state = { .interval = 5 * 1000, .burst = 10 };
int net_msg_warn = 1;

namespace {

// Up to 4096 pages, all four sizes drop to 32767. From 131072 pages on, only the two maxima rise,
// to 131071, and the defaults stay at 106496. Between these bounds the static values stand.
int __init net_buffer_sizes_init()
{
	if (num_physpages <= 4096) {
		sysctl_wmem_max = sysctl_rmem_max = 32767;
		sysctl_wmem_default = sysctl_rmem_default = 32767;
	} else if (num_physpages >= 131072) {
		sysctl_wmem_max = sysctl_rmem_max = 131071;
	}
	return 0;
}

} // namespace

core_initcall(net_buffer_sizes_init);

int net_ratelimit() { return __ratelimit(&net_ratelimit_state); }

const char* net_device_name(const net_device* dev) { return dev ? dev->name : "<NULL>"; }


u32 in_aton(const char* str)
{
	u32 l = 0;
	for (int i = 0; i < 4; i++) {
		l <<= 8;
		if (*str) {
			u32 val = 0;
			while (*str >= '0' && *str <= '9') {
				val = val * 10 + (*str - '0');
				str++;
			}
			l |= val;
			if (*str != 0 && *str != '\n')
				str++;
		}
	}
	return __builtin_bswap32(l);
}

int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end)
{
	if (srclen < 0)
		srclen = static_cast<int>(strlen(src));
	const char* s = src;
	int field = 0;
	u8 out[4] = {};
	int ret = 0;
	for (;;) {
		int digits = 0;
		unsigned val = 0;
		while (s < src + srclen && *s >= '0' && *s <= '9') {
			val = val * 10 + (*s - '0');
			if (val > 255)
				goto done;
			digits++;
			s++;
		}
		if (!digits)
			goto done;
		out[field++] = static_cast<u8>(val);
		bool at_end = s >= src + srclen;
		char c = at_end ? 0 : *s;
		// With a negative delim, whatever is not a dot may follow the fourth octet; otherwise it
		// must be delim, a colon, NUL or the end of the input.
		bool terminator = at_end || c == 0 || c == ':' || (delim >= 0 ? c == delim : c != '.');
		if (field == 4) {
			if (terminator)
				ret = 1;
			goto done;
		}
		if (c != '.')
			goto done;
		s++;
	}
done:
	if (end)
		*end = s;
	if (ret)
		memcpy(dst, out, 4);
	return ret;
}

int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end)
{
	if (srclen < 0)
		srclen = static_cast<int>(strlen(src));
	const char* s = src;
	const char* lim = src + srclen;
	u8 out[16] = {};
	int groups = 0;          // 16-bit groups written
	int gap = -1;            // group index where "::" stands
	int ret = 0;
	auto ends_here = [&](const char* p) {
		if (p >= lim)
			return true;
		char c = *p;
		return c == 0 || (delim >= 0 ? c == delim : hex_to_bin(c) < 0 && c != ':' && c != '.');
	};
	if (s + 1 < lim && s[0] == ':' && s[1] == ':') {
		gap = 0;
		s += 2;
		if (ends_here(s)) {
			ret = 1;
			goto done;
		}
	} else if (s < lim && *s == ':') {
		goto done;   // one colon cannot begin an address
	}
	for (;;) {
		// A dotted quad as the last 32 bits.
		const char* q = s;
		// Looks ahead without consuming: a dot after decimal digits means that s stands at a
		// quad's first octet, as in ::ffff:10.0.0.1.
		while (q < lim && hex_to_bin(*q) >= 0 && *q <= '9')
			q++;
		if (q < lim && *q == '.') {
			if (groups > 6)
				goto done;
			const char* e4;
			if (!in4_pton(s, static_cast<int>(lim - s), out + 2 * groups, delim, &e4)) {
				s = e4;
				goto done;
			}
			s = e4;
			groups += 2;
			ret = 1;
			goto check;
		}
		int digits = 0;
		unsigned val = 0;
		while (s < lim && hex_to_bin(*s) >= 0) {
			if (++digits > 4)
				goto done;
			val = val << 4 | static_cast<unsigned>(hex_to_bin(*s));
			s++;
		}
		if (!digits || groups >= 8)
			goto done;
		out[2 * groups] = static_cast<u8>(val >> 8);
		out[2 * groups + 1] = static_cast<u8>(val);
		groups++;
		if (ends_here(s)) {
			ret = 1;
			goto check;
		}
		if (*s != ':')
			goto done;
		s++;
		if (s < lim && *s == ':') {
			if (gap >= 0)
				goto done;   // a second "::"
			gap = groups;
			s++;
			if (ends_here(s)) {
				ret = 1;
				goto check;
			}
		}
	}
check:
	// Without "::" all eight groups are needed; with it at least one is
	// left for it to stand for.
	if (gap < 0 ? groups != 8 : groups > 7) {
		ret = 0;
		goto done;
	}
	// Moves the groups after the gap to the end and clears the space between. For 1::2, groups is
	// 2 and gap is 1, so bytes 2-3 move to 14-15 and bytes 2-13 become zero. The ranges can
	// overlap, hence memmove.
	if (gap >= 0) {
		int tail = groups - gap;
		memmove(out + 16 - 2 * tail, out + 2 * gap, 2 * tail);
		memset(out + 2 * gap, 0, 16 - 2 * groups);
	}
done:
	if (end)
		*end = s;
	if (ret)
		memcpy(dst, out, 16);
	return ret;
}

void inet_proto_csum_replace4(u16* sum, skbuff* skb, u32 from, u32 to, bool pseudohdr)
{
	// In one's complement, adding ~from removes the old value and adding to brings in the new one.
	const u32 diff[2] = { ~from, to };
	if (skb->ip_summed != CHECKSUM_PARTIAL) {
		*sum = csum_fold(csum_partial(diff, sizeof(diff), ~static_cast<u32>(*sum)));
		if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
			skb->csum = ~csum_partial(diff, sizeof(diff), ~skb->csum);
	} else if (pseudohdr) {
		// A partial checksum's field holds the pseudo-header sum itself.
		*sum = static_cast<u16>(~csum_fold(csum_partial(diff, sizeof(diff), *sum)));
	}
}
