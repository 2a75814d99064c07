/* Packet filters on netlink sockets.  The checker's accept/refuse table
 * (every opcode class, jumps past the end, 0 and 4097 instructions, a last
 * instruction that is no return, division by constant 0); the program's
 * size charged to option memory and freed; detach without a program.
 * Then seeded random programs are attached to a receiving socket and the
 * same messages sent to each: every program, message and received length
 * is printed ("BPF P", "BPF M", "BPF R" lines) for tests/host/filter-peer-test,
 * whose own interpreter must keep, trim or drop each message alike.
 * The socket ABI is declared here (no kernel headers). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include "probe_check.h"

typedef unsigned socklen_t;
struct sockaddr;
int socket(int, int, int);
int bind(int, const struct sockaddr*, socklen_t);
int getsockname(int, struct sockaddr*, socklen_t*);
int setsockopt(int, int, int, const void*, socklen_t);
long sendto(int, const void*, unsigned long, int, const struct sockaddr*, socklen_t);
long recvfrom(int, void*, unsigned long, int, struct sockaddr*, socklen_t*);

enum { AF_NETLINK = 16, SOCK_RAW = 3, SOL_SOCKET = 1, SO_ATTACH_FILTER = 26, SO_DETACH_FILTER = 27,
	MSG_DONTWAIT = 0x40 };

struct insn {
	unsigned short code;
	unsigned char jt, jf;
	unsigned k;
};
struct fprog {
	unsigned short len;
	struct insn* filter;
};
struct nladdr {
	unsigned short family, pad;
	unsigned pid, groups;
};


static int attach(int s, struct insn* p, unsigned n)
{
	struct fprog f = { (unsigned short)n, p };
	return setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof(f)) ? -errno : 0;
}

static int detach(int s)
{
	int dummy = 0;
	return setsockopt(s, SOL_SOCKET, SO_DETACH_FILTER, &dummy, sizeof(dummy)) ? -errno : 0;
}

static void test_checker_table(int s)
{
	static const struct {
		struct insn first;
		int ok;
	} cases[] = {
		{ { 0x00, 0, 0, 1 }, 1 },   /* LD imm */
		{ { 0x01, 0, 0, 1 }, 1 },   /* LDX imm */
		{ { 0x20, 0, 0, 0 }, 1 },   /* LD abs word */
		{ { 0x28, 0, 0, 0 }, 1 },   /* LD abs half */
		{ { 0x30, 0, 0, 0 }, 1 },   /* LD abs byte */
		{ { 0x40, 0, 0, 0 }, 1 },   /* LD ind */
		{ { 0x80, 0, 0, 0 }, 1 },   /* LD len */
		{ { 0x81, 0, 0, 0 }, 1 },   /* LDX len */
		{ { 0xb1, 0, 0, 0 }, 1 },   /* LDX msh */
		{ { 0x60, 0, 0, 15 }, 1 },  /* LD mem 15 */
		{ { 0x60, 0, 0, 16 }, 0 },  /* LD mem 16 */
		{ { 0x61, 0, 0, 16 }, 0 },
		{ { 0x02, 0, 0, 3 }, 1 },   /* ST */
		{ { 0x02, 0, 0, 16 }, 0 },
		{ { 0x03, 0, 0, 16 }, 0 },  /* STX */
		{ { 0x04, 0, 0, 5 }, 1 },   /* ALU add k */
		{ { 0x34, 0, 0, 0 }, 0 },   /* div by constant 0 */
		{ { 0x34, 0, 0, 2 }, 1 },
		{ { 0x3c, 0, 0, 0 }, 1 },   /* div by X: checked at run time */
		{ { 0x84, 0, 0, 0 }, 1 },   /* neg */
		{ { 0x94, 0, 0, 1 }, 0 },   /* no such ALU operation */
		{ { 0x05, 0, 0, 0 }, 1 },   /* ja to the return */
		{ { 0x05, 0, 0, 1 }, 0 },   /* ja past the end */
		{ { 0x15, 0, 0, 0 }, 1 },   /* jeq to the next */
		{ { 0x15, 1, 0, 0 }, 0 },   /* jt past the end */
		{ { 0x15, 0, 1, 0 }, 0 },   /* jf past the end */
		{ { 0x0e, 0, 0, 0 }, 0 },   /* return X: not accepted */
		{ { 0x07, 0, 0, 0 }, 1 },   /* tax */
		{ { 0x87, 0, 0, 0 }, 1 },   /* txa */
		{ { 0x47, 0, 0, 0 }, 0 },   /* no such misc */
		{ { 0x08, 0, 0, 0 }, 0 },   /* no such load size */
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct insn p[2] = { cases[i].first, { 0x06, 0, 0, 0xffff } };
		int r = attach(s, p, 2);
		CHECK_MSG(cases[i].ok ? r == 0 : r == -EINVAL, "opcode %#x k %u: %d", p[0].code, p[0].k, r);
	}
	struct insn one = { 0x06, 0, 0, 1 };
	CHECK_MSG(attach(s, &one, 0) == -EINVAL, "0 instructions");
	CHECK_MSG(attach(s, &one, 1) == 0, "1 instruction");
	struct insn notret[2] = { { 0x06, 0, 0, 1 }, { 0x00, 0, 0, 1 } };
	CHECK_MSG(attach(s, notret, 2) == -EINVAL, "last not a return");
	struct fprog nul = { 1, NULL };
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &nul, sizeof(nul)) < 0 && errno == EINVAL, "no instructions");
	CHECK_MSG(setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &nul, 7) < 0 && errno == EINVAL, "length 7");
	/* 4097 instructions (the checker's own refusal is ktest.net's): the
	 * program is charged before it is checked, and 32 KiB exceed the
	 * option memory. */
	static struct insn big[4097];
	for (int i = 0; i < 4097; i++)
		big[i] = (struct insn){ 0x06, 0, 0, 1 };
	CHECK_MSG(attach(s, big, 4097) == -ENOMEM, "4097 instructions");
	/* Size charged: 16 + 8 x 1000 fits the 10240-byte limit once, not
	 * twice (the new program is charged before the old one goes); after a
	 * detach it fits again. */
	CHECK_MSG(detach(s) == 0, "detach");
	CHECK_MSG(detach(s) == -ENOENT, "detach without a program");
	CHECK_MSG(attach(s, big, 1000) == 0, "1000 instructions");
	CHECK_MSG(attach(s, big, 1000) == -ENOMEM, "second program while the first is charged");
	CHECK_MSG(attach(s, big, 10) == 0, "a small replacement");
	CHECK_MSG(attach(s, big, 1000) == 0, "1000 again after the replacement freed its charge");
	CHECK_MSG(detach(s) == 0, "detach");
	CHECK_MSG(attach(s, big, 1200) == 0, "1200 after the detach");
	CHECK_MSG(detach(s) == 0, "detach");
}

static unsigned rng;
static unsigned next_rand(void)
{
	rng ^= rng << 13;
	rng ^= rng >> 17;
	rng ^= rng << 5;
	return rng;
}

/* One random valid program of n instructions. */
static unsigned random_program(struct insn* p, unsigned n)
{
	static const unsigned short loads[] = { 0x20, 0x28, 0x30, 0x40, 0x48, 0x50, 0x80, 0x00, 0x60 };
	static const unsigned short ldx[] = { 0x01, 0x81, 0xb1, 0x61, 0x07 };
	static const unsigned short alu[] = { 0x04, 0x14, 0x24, 0x34, 0x44, 0x54, 0x64, 0x74, 0x0c, 0x1c, 0x2c, 0x3c,
		0x4c, 0x5c, 0x6c, 0x7c, 0x84, 0x87 };
	static const unsigned short jmp[] = { 0x15, 0x1d, 0x25, 0x2d, 0x35, 0x3d, 0x45, 0x4d, 0x05 };
	for (unsigned i = 0; i + 1 < n; i++) {
		struct insn* x = &p[i];
		unsigned r = next_rand();
		x->jt = x->jf = 0;
		switch (r % 6) {
		case 0:
		case 1:
			x->code = loads[(r >> 8) % 9];
			x->k = (r >> 16) % 96;
			if (x->code == 0x60)
				x->k %= 16;
			/* Ancillary loads now and then. */
			if ((r >> 24) % 8 == 0 && x->code == 0x20)
				x->k = (unsigned)(-4096 + 4 * ((r >> 27) % 3));
			break;
		case 2:
			x->code = ldx[(r >> 8) % 5];
			x->k = (r >> 16) % 64;
			if (x->code == 0x61)
				x->k %= 16;
			break;
		case 3:
			x->code = alu[(r >> 8) % 18];
			x->k = (r >> 16) % 300;
			if (x->code == 0x34 && x->k == 0)
				x->k = 3;
			break;
		case 4: {
			x->code = jmp[(r >> 8) % 9];
			unsigned room = n - i - 2;
			x->k = x->code == 0x05 ? (room ? (r >> 16) % (room + 1) : 0) : (r >> 12) % 256;
			x->jt = room ? (r >> 20) % (room + 1) : 0;
			x->jf = room ? (r >> 26) % (room + 1) : 0;
			break;
		}
		default:
			x->code = (r >> 8) & 1 ? 0x02 : 0x03;
			x->k = (r >> 16) % 16;
			break;
		}
	}
	unsigned r = next_rand();
	static const unsigned rets[] = { 0, 0xffff, 20, 37, 64 };
	p[n - 1].code = r & 1 ? 0x06 : 0x16;
	p[n - 1].jt = p[n - 1].jf = 0;
	p[n - 1].k = rets[(r >> 4) % 5];
	/* Returns in the middle too. */
	if (n > 3 && (r >> 8) % 3 == 0) {
		unsigned at = (r >> 12) % (n - 1);
		p[at].code = 0x06;
		p[at].k = rets[(r >> 16) % 5];
		p[at].jt = p[at].jf = 0;
	}
	return n;
}

static void test_random_programs(unsigned seed, int programs, int messages)
{
	rng = seed ? seed : 1;
	printf("BPF seed %u\n", seed);
	int rx = socket(AF_NETLINK, SOCK_RAW, 16), tx = socket(AF_NETLINK, SOCK_RAW, 16);
	struct nladdr zero = { AF_NETLINK, 0, 0, 0 }, to;
	bind(rx, (struct sockaddr*)&zero, sizeof(zero));
	socklen_t len = sizeof(to);
	getsockname(rx, (struct sockaddr*)&to, &len);
	static unsigned char msg[32][128];
	int mlen[32];
	for (int m = 0; m < messages; m++) {
		mlen[m] = 16 + next_rand() % 100;
		printf("BPF M %d ", m);
		for (int i = 0; i < mlen[m]; i++) {
			msg[m][i] = next_rand() & 0xff;
			printf("%02x", msg[m][i]);
		}
		printf("\n");
	}
	struct insn prog[24];
	for (int p = 0; p < programs; p++) {
		unsigned n = 2 + next_rand() % 22;
		random_program(prog, n);
		printf("BPF P %d", p);
		for (unsigned i = 0; i < n; i++)
			printf(" %x:%u:%u:%u", prog[i].code, prog[i].jt, prog[i].jf, prog[i].k);
		printf("\n");
		int r = attach(rx, prog, n);
		CHECK_MSG(r == 0, "program %d refused: %d", p, r);
		if (r)
			continue;
		for (int m = 0; m < messages; m++) {
			/* The send reports the bytes delivered: the message, or
			 * what the filter kept of it. */
			long sent = sendto(tx, msg[m], mlen[m], 0, (struct sockaddr*)&to, sizeof(to));
			CHECK_MSG(sent > 0 && sent <= mlen[m], "send: %ld/%d", sent, errno);
			unsigned char got[256];
			long g = recvfrom(rx, got, sizeof(got), MSG_DONTWAIT, NULL, NULL);
			if (g < 0) {
				CHECK_MSG(errno == EAGAIN && sent == mlen[m], "recv: %d, sent %ld", errno, sent);
				g = 0;
			} else {
				CHECK_MSG(g == sent && !memcmp(got, msg[m], g), "received %ld bytes, sent %ld", g, sent);
			}
			printf("BPF R %d %d %ld\n", p, m, g);
		}
	}
	close(rx);
	close(tx);
	printf("BPF end\n");
}

int main(int argc, char** argv)
{
	unsigned seed = argc > 1 ? (unsigned)strtoul(argv[1], NULL, 0) : 20261227;
	int s = socket(AF_NETLINK, SOCK_RAW, 16);
	test_checker_table(s);
	close(s);
	test_random_programs(seed, 60, 8);
	printf("l_filter: %d failures\n", failures);
	return failures != 0;
}
