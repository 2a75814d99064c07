/* Holds TCP sockets open over loopback for the tools that list them
 * (tests/user/net/tcp_ss.sh): a listener on port 80 that accepts nothing,
 * a listener on PORT with PAIRS connections accepted from it, TW
 * connections closed by their connecting side first (which then waits in
 * TIME-WAIT), and 64 KiB sent and received on the first pair.  Prints
 * "ready" and sleeps until it is killed. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static struct sockaddr_in lo(unsigned short port)
{
	struct sockaddr_in a;
	memset(&a, 0, sizeof(a));
	a.sin_family = AF_INET;
	a.sin_addr.s_addr = htonl(0x7f000001);
	a.sin_port = htons(port);
	return a;
}

static int listener(unsigned short port)
{
	int s = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	struct sockaddr_in a = lo(port);
	setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof(a)) || listen(s, 1024)) {
		printf("tcp_hold: listener on %u: %d\n", port, errno);
		exit(1);
	}
	return s;
}

static void pair(int ls, unsigned short port, int* c, int* s)
{
	struct sockaddr_in a = lo(port);
	*c = socket(AF_INET, SOCK_STREAM, 0);
	if (*c < 0 || connect(*c, (struct sockaddr*)&a, sizeof(a))) {
		printf("tcp_hold: connect: %d\n", errno);
		exit(1);
	}
	*s = accept(ls, NULL, NULL);
	if (*s < 0) {
		printf("tcp_hold: accept: %d\n", errno);
		exit(1);
	}
}

int main(int argc, char** argv)
{
	if (argc != 4) {
		printf("usage: tcp_hold PORT PAIRS TW\n");
		return 2;
	}
	unsigned short port = (unsigned short)atoi(argv[1]);
	int pairs = atoi(argv[2]), tw = atoi(argv[3]);
	(void)listener(80);
	int ls = listener(port);
	int first_c = -1, first_s = -1;
	for (int i = 0; i < pairs; i++) {
		int c, s;
		pair(ls, port, &c, &s);
		if (!i) {
			first_c = c;
			first_s = s;
		}
	}
	for (int i = 0; i < tw; i++) {
		int c, s;
		char b;
		pair(ls, port, &c, &s);
		close(c);
		/* The accepted side reads the end of file, then closes: the
		 * connecting side moves on to TIME-WAIT. */
		if (read(s, &b, 1) != 0) {
			printf("tcp_hold: no end of file\n");
			return 1;
		}
		close(s);
	}
	if (first_c >= 0) {
		static char buf[65536];
		memset(buf, 'x', sizeof(buf));
		size_t got = 0;
		if (write(first_c, buf, sizeof(buf)) != (ssize_t)sizeof(buf)) {
			printf("tcp_hold: write: %d\n", errno);
			return 1;
		}
		while (got < sizeof(buf)) {
			ssize_t n = read(first_s, buf, sizeof(buf) - got);
			if (n <= 0) {
				printf("tcp_hold: read: %d\n", errno);
				return 1;
			}
			got += (size_t)n;
		}
	}
	printf("ready\n");
	fflush(stdout);
	for (;;)
		pause();
}
