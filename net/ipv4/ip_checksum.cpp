// The IPv4 header checksum and the transport pseudo-header sum.
#include <zuvex/net/ip.h>

u16 ip_fast_csum(const void* iph, unsigned ihl) { return csum_fold(csum_partial(iph, static_cast<int>(ihl * 4), 0)); }

void ip_send_check(iphdr* iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

u32 csum_tcpudp_nofold(u32 saddr, u32 daddr, u16 len, u8 proto, u32 sum)
{
	// In memory order on this little-endian machine the length and
	// protocol word reads as (len + proto) << 8.
	u64 s = static_cast<u64>(sum) + saddr + daddr + (static_cast<u32>(len + proto) << 8);
	s = (s & 0xffffffffu) + (s >> 32);
	s = (s & 0xffffffffu) + (s >> 32);
	return static_cast<u32>(s);
}
