/* Frames from a tap writer to a packet-socket reader: each frame written
 * to the tap's file goes up the receive path and is read back from a raw
 * packet socket bound to the interface.  Booted under -icount shift=0,
 * where the TSC counts guest instructions and the monotonic clock runs at
 * one instruction per nanosecond; figures are printed, never asserted. */
#include "tap_probe.h"
#include <time.h>

static unsigned long long tsc(void)
{
	unsigned lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (unsigned long long)hi << 32 | lo;
}

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(void)
{
	tun_make_node();
	int tap = tun_open();
	char name[16];
	CHECK_MSG(tun_bind(tap, "zbench0", IFF_TAP | IFF_NO_PI, name) == 0, "tap");
	int s = socket(AF_PACKET, SOCK_DGRAM, 0);
	CHECK_MSG(set_up(s, name) == 0, "up");
	int peer = peer_of(ifindex_of(s, name));
	CHECK_MSG(peer >= 0, "reader %d", errno);
	static const int sizes[] = { 64, 1514 };
	for (unsigned k = 0; k < 2; k++) {
		unsigned char f[1514];
		memset(f, 0x5a, sizeof(f));
		memset(f, 0xff, 6);
		f[12] = 0x88;
		f[13] = 0xb5;
		const int n = 20000;
		int got = 0;
		struct sockaddr_ll from;
		unsigned long long c0 = tsc();
		double t0 = now();
		for (int i = 0; i < n; i++) {
			if (write(tap, f, (size_t)sizes[k]) != sizes[k])
				break;
			got += peer_recv(peer, &from) == sizes[k];
		}
		double t1 = now();
		unsigned long long c1 = tsc();
		CHECK_MSG(got == n, "%d of %d frames read", got, n);
		printf("bench: tap to packet socket, %d-byte frames: %.0f guest instructions per frame, %.0f frames/s\n",
			sizes[k], (double)(c1 - c0) / n, n / (t1 - t0));
	}
	close(peer);
	close(s);
	close(tap);
	printf("l_tap_bench: %d failures\n", failures);
	return failures != 0;
}
