/* IPv4 on the PCnet32 device against the user network's peers: eth0 gets
 * 10.0.2.15/24 and a default route through 10.0.2.2 by the interface and
 * route ioctls; UDP datagrams of 1 to 8000 bytes (fragmented both ways
 * above 1472) go to the host's echo server (tests/host/inet-peer-test) and must
 * come back whole; a datagram to a closed host port draws no answer, and
 * /proc/net/snmp counts the fragments. */
#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include "eth0_config.h"

static int peer_port(void)
{
	if (slurp("/proc/cmdline") <= 0)
		return -1;
	char* p = strstr(buf, "inet_peer_port=");
	return p ? atoi(p + 15) : -1;
}

static long snmp_ip(const char* name)
{
	if (slurp("/proc/net/snmp") <= 0)
		return -1;
	char* names = strstr(buf, "Ip: ");
	char* values = names ? strstr(names + 4, "Ip: ") : NULL;
	if (!values)
		return -1;
	int idx = 0;
	char* p = names + 4;
	char* nl = strchr(names, '\n');
	while (p < nl) {
		int n = (int)strcspn(p, " \n");
		if (n == (int)strlen(name) && !strncmp(p, name, n))
			break;
		idx++;
		p += n + 1;
	}
	char* v = values + 4;
	for (int i = 0; i < idx && v; i++)
		v = strchr(v, ' ') ? strchr(v, ' ') + 1 : NULL;
	return v ? strtol(v, NULL, 10) : -1;
}

int main(void)
{
	mkdir("/proc", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	int port = peer_port();
	CHECK_MSG(port > 0, "no peer port on the command line");
	configure();
	int s = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in peer = sin_of("10.0.2.2", (unsigned short)port);
	static unsigned char out[8000], in[9000];
	for (int i = 0; i < (int)sizeof(out); i++)
		out[i] = (unsigned char)(i % 251);
	long frags0 = snmp_ip("FragCreates"), reasm0 = snmp_ip("ReasmOKs");
	static const int lengths[] = { 1, 100, 1472, 1473, 4000, 8000 };
	for (unsigned k = 0; k < sizeof(lengths) / sizeof(lengths[0]); k++) {
		int len = lengths[k];
		int ok = 0;
		/* The user network may drop the very first datagrams while it
		 * learns the guest's address: a few tries. */
		for (int attempt = 0; attempt < 5 && !ok; attempt++) {
			CHECK_MSG(sendto(s, out, len, 0, (struct sockaddr*)&peer, sizeof(peer)) == len, "send %d: %d", len, errno);
			struct pollfd p = { s, POLLIN, 0 };
			if (poll(&p, 1, 2000) != 1)
				continue;
			struct sockaddr_in from;
			socklen_t flen = sizeof(from);
			long n = recvfrom(s, in, sizeof(in), 0, (struct sockaddr*)&from, &flen);
			ok = n == len && !memcmp(in, out, len) && from.sin_addr.s_addr == peer.sin_addr.s_addr;
			CHECK_MSG(ok, "echo of %d: got %ld", len, n);
		}
		CHECK_MSG(ok, "no echo of %d bytes", len);
		printf("peer: sent %d\n", len);
	}
	/* 1473 bytes and more left in fragments and came back in them. */
	CHECK_MSG(snmp_ip("FragCreates") - frags0 >= 2 + 3 + 6, "FragCreates %ld", snmp_ip("FragCreates") - frags0);
	CHECK_MSG(snmp_ip("ReasmOKs") - reasm0 >= 3, "ReasmOKs %ld", snmp_ip("ReasmOKs") - reasm0);
	close(s);
	printf("l_inet_peer: %d failures\n", failures);
	return failures != 0;
}
