/* ESP in UDP from a host peer (tests/host/xfrm-encap-peer-test) through QEMU's
 * user network: a socket on port 4500 with UDP_ENCAP 2 (ESP in UDP) tells
 * the host where it is, then takes what the host sends in batches.  The
 * kernel eats NAT keep-alives (one byte 0xFF) and hands datagrams that
 * look like ESP (more than 8 bytes, non-zero first word) to the transform
 * framework, which drops them: there are no SAs; everything else (IKE
 * messages with the zero marker, short datagrams) reaches the socket.
 * The probe answers each batch's "SYNC" message, and at "END" prints the
 * count and a hash of what it got, which the host compares with its own
 * reckoning.  The secpath_cache objects are back to their start after. */
#include <errno.h>
#include <netinet/udp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include "eth0_config.h"

#ifndef UDP_ENCAP
#define UDP_ENCAP 100
#endif
#define UDP_ENCAP_ESPINUDP 2

static int peer_port(void)
{
	if (slurp("/proc/cmdline") <= 0)
		return -1;
	char* p = strstr(buf, "encap_peer_port=");
	return p ? atoi(p + 16) : -1;
}

/* Active objects of a slab cache, from /proc/slabinfo (-1: not there),
 * and the limit of its per-processor array (freed objects parked there
 * still count as active). */
static long slab_active(const char* name, long* limit)
{
	if (slurp("/proc/slabinfo") <= 0)
		return -1;
	size_t n = strlen(name);
	for (char* line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL)
		if (!strncmp(line, name, n) && line[n] == ' ') {
			char* t = strstr(line, ": tunables");
			if (limit)
				*limit = t ? strtol(t + 10, NULL, 10) : 0;
			return strtol(line + n, NULL, 10);
		}
	return -1;
}

static unsigned fnv(unsigned h, const unsigned char* p, long n)
{
	for (long i = 0; i < n; i++)
		h = (h ^ p[i]) * 16777619u;
	return h;
}

int main(void)
{
	setvbuf(stdout, NULL, _IONBF, 0);
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	int port = peer_port();
	CHECK_MSG(port > 0, "no peer port on the command line");
	configure();
	long sp0 = slab_active("secpath_cache", NULL);
	CHECK_MSG(sp0 >= 0, "no secpath_cache in /proc/slabinfo");
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in me = sin_of("0.0.0.0", 4500);
	CHECK_MSG(bind(s, (struct sockaddr*)&me, sizeof(me)) == 0, "bind %d", errno);
	int type = UDP_ENCAP_ESPINUDP;
	CHECK_MSG(setsockopt(s, IPPROTO_UDP, UDP_ENCAP, &type, sizeof(type)) == 0, "UDP_ENCAP %d", errno);
	int got = 0;
	socklen_t gl = sizeof(got);
	CHECK_MSG(getsockopt(s, IPPROTO_UDP, UDP_ENCAP, &got, &gl) == 0 && got == UDP_ENCAP_ESPINUDP, "UDP_ENCAP reads %d", got);
	struct sockaddr_in peer = sin_of("10.0.2.2", (unsigned short)port);
	static unsigned char in[70000];
	unsigned hash = 2166136261u;
	long count = 0;
	int ended = 0;
	/* The user network learns the guest from its first datagram; the host
	 * starts once a HELLO arrived (repeated until it answers). */
	for (int attempt = 0; attempt < 20 && !ended; attempt++) {
		CHECK_MSG(sendto(s, "HELLO", 5, 0, (struct sockaddr*)&peer, sizeof(peer)) == 5, "hello %d", errno);
		for (;;) {
			struct pollfd p = { s, POLLIN, 0 };
			if (poll(&p, 1, attempt == 0 && count == 0 ? 2000 : 30000) != 1)
				break;
			long n = recv(s, in, sizeof(in), 0);
			CHECK_MSG(n >= 0, "recv %d", errno);
			if (n < 0)
				break;
			if (n >= 8 && !memcmp(in, "\0\0\0\0SYNC", 8)) {
				CHECK_MSG(sendto(s, in, n, 0, (struct sockaddr*)&peer, sizeof(peer)) == n, "ack %d", errno);
				continue;
			}
			if (n == 7 && !memcmp(in, "\0\0\0\0END", 7)) {
				ended = 1;
				break;
			}
			count++;
			unsigned char len[4] = { (unsigned char)n, (unsigned char)(n >> 8), 0, 0 };
			hash = fnv(fnv(hash, len, 4), in, n);
		}
	}
	CHECK_MSG(ended, "the host never ended");
	printf("encap: received %ld hash %08x\n", count, hash);
	/* Freed objects wait in the slab's per-processor cache until the
	 * periodic drain: a bounded wait for it. */
	long limit = 0;
	long sp1 = slab_active("secpath_cache", &limit);
	for (int i = 0; i < 40 && sp1 != sp0; i++) {
		usleep(250000);
		sp1 = slab_active("secpath_cache", &limit);
	}
	/* Every ESP-shaped datagram took a security path before its SPI was
	 * looked up (hundreds in ten seconds): at most the per-processor
	 * array's worth may still be parked (ktest.xfrm_path counts live
	 * paths exactly). */
	printf("encap: secpath_cache objects %ld before, %ld after (array limit %ld)\n", sp0, sp1, limit);
	CHECK_MSG(limit > 0 && sp1 <= sp0 + limit, "secpath_cache grew from %ld to %ld objects", sp0, sp1);
	close(s);
	printf("l_xfrm_encap: %d failures\n", failures);
	return failures != 0;
}
