// The IPv4 header checksum and the transport pseudo-header sum.
#include <zuvex/net/ip.h>

// The header's 32-bit words in one chain of add-with-carry (a header is
// five to fifteen words: the general sum's set-up would cost more than the
// adding), folded to 16 bits and complemented.
u16 ip_fast_csum(const void* iph, unsigned ihl)
{
	if (ihl < 5)
		return csum_fold(csum_partial(iph, static_cast<int>(ihl * 4), 0));
	u32 sum;
	const void* p = iph;
	unsigned n = ihl - 4;
	asm("movl (%1), %0\n\t"
	    "addl 4(%1), %0\n\t"
	    "adcl 8(%1), %0\n\t"
	    "adcl 12(%1), %0\n"
	    "1:\tadcl 16(%1), %0\n\t"
	    "leal 4(%1), %1\n\t"
	    "decl %2\n\t"
	    "jne 1b\n\t"
	    "adcl $0, %0"
	    : "=&r"(sum), "+r"(p), "+r"(n)
	    : "m"(*static_cast<const char(*)[60]>(iph))
	    : "cc");
	return csum_fold(sum);
}

void ip_send_check(iphdr* iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

