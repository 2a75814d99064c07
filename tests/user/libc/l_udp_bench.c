/* UDP over loopback and ICMP echo through the PCnet32 device, under
 * -icount shift=0 (the TSC counts guest instructions; figures are printed,
 * never asserted): 64-byte datagrams sent and received by one process in
 * batches of 16, and raw-socket echo requests to the user network's
 * virtual host 10.0.2.2, one at a time.  Marker instructions (xchg
 * %bx,%bx) enclose window 1, the datagrams, and 2, the echoes. */
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include "probe_check.h"
#include "lo_net.h"

enum { DGRAMS = 20000, BATCH = 16, SIZE = 64, ECHOES = 200 };

static uint64_t tsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((uint64_t)hi << 32) | lo;
}

static void marker(void) { __asm__ volatile("xchg %%bx, %%bx" : : : "memory"); }

static unsigned short icmp_sum(const void* p, int n)
{
	const unsigned char* b = p;
	unsigned long s = 0;
	for (int i = 0; i + 1 < n; i += 2)
		s += b[i] << 8 | b[i + 1];
	if (n & 1)
		s += b[n - 1] << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return htons((unsigned short)~s);
}

/* eth0 up as 10.0.2.15/24 through the classic calls. */
static void eth0_up(void)
{
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	strcpy(ifr.ifr_name, "eth0");
	struct sockaddr_in* a = (struct sockaddr_in*)&ifr.ifr_addr;
	a->sin_family = AF_INET;
	a->sin_addr.s_addr = htonl(0x0a00020f);
	CHECK_MSG(ioctl(s, SIOCSIFADDR, &ifr) == 0, "SIOCSIFADDR %d", errno);
	a->sin_addr.s_addr = htonl(0xffffff00);
	CHECK_MSG(ioctl(s, SIOCSIFNETMASK, &ifr) == 0, "SIOCSIFNETMASK %d", errno);
	CHECK_MSG(ioctl(s, SIOCGIFFLAGS, &ifr) == 0, "SIOCGIFFLAGS %d", errno);
	ifr.ifr_flags |= IFF_UP;
	CHECK_MSG(ioctl(s, SIOCSIFFLAGS, &ifr) == 0, "SIOCSIFFLAGS %d", errno);
	close(s);
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	lo_up();
	int r = socket(AF_INET, SOCK_DGRAM, 0), w = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in a = lo_addr(0);
	CHECK_MSG(bind(r, (struct sockaddr*)&a, sizeof(a)) == 0, "bind %d", errno);
	socklen_t len = sizeof(a);
	getsockname(r, (struct sockaddr*)&a, &len);
	CHECK_MSG(connect(w, (struct sockaddr*)&a, sizeof(a)) == 0, "connect %d", errno);
	char d[SIZE];
	memset(d, 'u', sizeof(d));
	int got = 0;
	marker();
	uint64_t t0 = tsc();
	for (int sent = 0; sent < DGRAMS; sent += BATCH) {
		for (int i = 0; i < BATCH; i++)
			if (send(w, d, SIZE, 0) != SIZE)
				break;
		for (int i = 0; i < BATCH; i++)
			if (recv(r, d, sizeof(d), 0) == SIZE)
				got++;
	}
	double per = (double)(tsc() - t0) / DGRAMS;
	marker();
	CHECK_MSG(got == DGRAMS, "received %d of %d datagrams", got, DGRAMS);
	printf("bench: UDP over lo, 64-byte datagrams: %.0f guest instructions each sent and received, "
	       "%.0f per guest second\n", per, 1e9 / per);
	close(r);
	close(w);

	eth0_up();
	int ic = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	CHECK_MSG(ic >= 0, "raw socket %d", errno);
	struct sockaddr_in host = { AF_INET, 0, { htonl(0x0a000202) }, { 0 } };
	unsigned char req[64], rep[128];
	int echoes = 0;
	/* The first echo resolves the host's address (ARP) outside the window. */
	for (int i = 0; i <= ECHOES; i++) {
		if (i == 1) {
			marker();
			t0 = tsc();
		}
		memset(req, 0, sizeof(req));
		req[0] = 8;
		req[4] = 0x12;
		req[6] = (unsigned char)(i >> 8);
		req[7] = (unsigned char)i;
		unsigned short sum = icmp_sum(req, sizeof(req));
		memcpy(req + 2, &sum, 2);
		if (sendto(ic, req, sizeof(req), 0, (struct sockaddr*)&host, sizeof(host)) != sizeof(req))
			break;
		int ok = 0;
		struct pollfd p = { ic, POLLIN, 0 };
		while (!ok && poll(&p, 1, 2000) > 0) {
			long n = recv(ic, rep, sizeof(rep), 0);
			int hl = (rep[0] & 15) * 4;
			ok = n >= hl + 8 && rep[hl] == 0 && rep[hl + 6] == req[6] && rep[hl + 7] == req[7];
		}
		if (!ok)
			break;
		if (i)
			echoes++;
	}
	per = (double)(tsc() - t0) / ECHOES;
	marker();
	CHECK_MSG(echoes == ECHOES, "%d of %d echoes answered", echoes, ECHOES);
	printf("bench: ICMP echo to the user network's host through pcnet32: %.0f guest instructions each\n", per);
	close(ic);
	printf("l_udp_bench: %s\n", failures ? "failed" : "done");
	return failures ? 1 : 0;
}
