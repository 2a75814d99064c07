// The IP-level option reads of a UDP socket, as a table of the caller's
// lengths: what length comes back, which bytes are written (none beyond
// it), the order of the checks (the length before the option, the option
// before the socket state), and the socket lock let go on every answer.
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/sock.h>
#include <zuvex/net/socket.h>
#include <zuvex/string.h>

namespace {

constexpr u8 untouched = 0xaa;

struct get_case {
	const char* what;
	int optname;
	int len;           // the caller's length
	int rc;
	int len_back;      // the length written back (when rc is 0)
	u8 first;          // the first byte answered (when len_back > 0)
};

// A fresh socket: TTL 64, multicast loop on, TOS 0x10 (set below), no
// options, no multicast interface, not connected.
const get_case cases[] = {
	{ "an int for an int", IP_TTL, 4, 0, 4, 64 },
	{ "one byte for one", IP_TTL, 1, 0, 1, 64 },
	{ "one byte for three", IP_TTL, 3, 0, 1, 64 },
	{ "nothing for nothing", IP_TTL, 0, 0, 0, 0 },
	{ "an int for more", IP_TTL, 8, 0, 4, 64 },
	{ "a negative length", IP_TTL, -1, -EINVAL, 0, 0 },
	{ "the length before the option", IP_PKTOPTIONS, -1, -EINVAL, 0, 0 },
	{ "stream sockets only", IP_PKTOPTIONS, 4, -ENOPROTOOPT, 0, 0 },
	{ "no such option", 12345, 4, -ENOPROTOOPT, 0, 0 },
	{ "no options set", IP_OPTIONS, 40, 0, 0, 0 },
	{ "part of the interface address", IP_MULTICAST_IF, 2, 0, 2, 0 },
	{ "the whole interface address", IP_MULTICAST_IF, 8, 0, 4, 0 },
	{ "a filter buffer shorter than its header", IP_MSFILTER, 4, -EINVAL, 0, 0 },
	{ "no route, no MTU", IP_MTU, 4, -ENOTCONN, 0, 0 },
	{ "a flag as a byte", IP_MULTICAST_LOOP, 1, 0, 1, 1 },
	{ "the type of service as a byte", IP_TOS, 2, 0, 1, 0x10 },
	{ "a receive flag off", IP_PKTINFO, 4, 0, 4, 0 },
};

void test_ip_option_reads_answer_the_callers_length(ktest_ctx* t)
{
	socket* so = nullptr;
	KT_ASSERT_EQ(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &so), 0);
	int tos = 0x10;
	KT_EXPECT_EQ(t, kernel_setsockopt(so, SOL_IP, IP_TOS, reinterpret_cast<char*>(&tos), sizeof(tos)), 0);
	for (const get_case& c : cases) {
		u8 buf[16];
		memset(buf, untouched, sizeof(buf));
		int len = c.len;
		int rc = kernel_getsockopt(so, SOL_IP, c.optname, reinterpret_cast<char*>(buf), &len);
		if (rc != c.rc)
			ktest_fail(t, __FILE__, __LINE__, "%s: rc %d, expected %d", c.what, rc, c.rc);
		if (c.rc == 0) {
			if (len != c.len_back)
				ktest_fail(t, __FILE__, __LINE__, "%s: length %d back, expected %d", c.what, len, c.len_back);
			if (c.len_back > 0 && buf[0] != c.first)
				ktest_fail(t, __FILE__, __LINE__, "%s: first byte %u, expected %u", c.what, buf[0], c.first);
			for (int i = c.len_back; i < static_cast<int>(sizeof(buf)); i++)
				if (buf[i] != untouched) {
					ktest_fail(t, __FILE__, __LINE__, "%s: byte %d written beyond the length", c.what, i);
					break;
				}
		} else if (len != c.len) {
			ktest_fail(t, __FILE__, __LINE__, "%s: the length changed on an error (%d)", c.what, len);
		}
		if (so->sk->sk_lock.owned)
			ktest_fail(t, __FILE__, __LINE__, "%s: the socket lock is still held", c.what);
	}
	sock_release(so);
}

} // namespace

KTEST_SUITE(ip_getsockopt, KTEST_CASE(test_ip_option_reads_answer_the_callers_length));
