// Binding and listening on TCP ports with kernel sockets: the bind
// conflicts with and without SO_REUSEADDR (a listening owner conflicts even
// when both set it), wildcard and specific listeners, and the listening
// lookup between two listeners of one port.  The addresses need not be
// configured (the sockets bind freely).
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inet_hashtables.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>

namespace {

// Below the local port range: a connection or RPC transport of another
// suite can hold any port inside it (a wildcard bind then meets -EADDRINUSE).
constexpr u16 PORT = 31123;
constexpr u32 A1 = 0x0a000001, A2 = 0x0a000002, A3 = 0x0a000003, ANY = 0;

class tcp_socket {
public:
	explicit tcp_socket(bool reuse)
	{
		if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &so_))
			so_ = nullptr;
		else {
			so_->sk->sk_reuse = reuse;
			inet_sk(so_->sk)->freebind = 1;
		}
	}
	~tcp_socket()
	{
		if (so_)
			sock_release(so_);
	}
	tcp_socket(const tcp_socket&) = delete;
	tcp_socket& operator=(const tcp_socket&) = delete;
	[[nodiscard]] bool ok() const { return so_ != nullptr; }
	int bind(u32 addr)
	{
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_port = htons(PORT);
		a.sin_addr.s_addr = htonl(addr);
		return so_->ops->bind(so_, &a, sizeof(a));
	}
	int listen() { return so_->ops->listen(so_, 5); }
	sock* sk() const { return so_->sk; }

private:
	socket* so_ = nullptr;
};

// Steps on up to three sockets: bind (with or without SO_REUSEADDR) or
// listen, each with the result it must give.
struct step {
	int who;          // 0, 1, 2
	bool listen;      // else bind to addr
	u32 addr;
	int result;
};
struct bind_case {
	const char* name;
	bool reuse[3];
	step steps[4];
	unsigned n;
};

void test_bind_conflicts(ktest_ctx* t)
{
	static const bind_case cases[] = {
		{ "same address, no reuse", { false, false, false }, { { 0, false, A1, 0 }, { 1, false, A1, -EADDRINUSE } }, 2 },
		{ "wildcard then specific, no reuse", { false, false, false }, { { 0, false, ANY, 0 }, { 1, false, A1, -EADDRINUSE } },
			2 },
		{ "two addresses, both listen", { false, false, false },
			{ { 0, false, A1, 0 }, { 1, false, A2, 0 }, { 0, true, 0, 0 }, { 1, true, 0, 0 } }, 4 },
		{ "reuse: two binds, one listens, a third bind fails", { true, true, true },
			{ { 0, false, A1, 0 }, { 1, false, A1, 0 }, { 0, true, 0, 0 }, { 2, false, A1, -EADDRINUSE } }, 4 },
		{ "reuse: wildcard and specific listeners never share a port", { true, true, false },
			{ { 0, false, ANY, 0 }, { 1, false, A1, 0 }, { 0, true, 0, 0 }, { 1, true, 0, -EADDRINUSE } }, 4 },
		{ "reuse on one side only", { true, false, false }, { { 0, false, A1, 0 }, { 1, false, A1, -EADDRINUSE } }, 2 },
	};
	for (const auto& c : cases) {
		tcp_socket s0(c.reuse[0]), s1(c.reuse[1]), s2(c.reuse[2]);
		tcp_socket* s[3] = { &s0, &s1, &s2 };
		KT_ASSERT(t, s0.ok() && s1.ok() && s2.ok());
		for (unsigned i = 0; i < c.n; i++) {
			const step& st = c.steps[i];
			int r = st.listen ? s[st.who]->listen() : s[st.who]->bind(st.addr);
			if (r != st.result)
				ktest_fail(t, __FILE__, __LINE__, "%s: step %u gave %d, not %d", c.name, i, r, st.result);
		}
	}
}

void test_listening_lookup_prefers_the_bound_address(ktest_ctx* t)
{
	tcp_socket s1(false), s2(false);
	KT_ASSERT(t, s1.ok() && s2.ok());
	KT_ASSERT_EQ(t, s1.bind(A1), 0);
	KT_ASSERT_EQ(t, s2.bind(A2), 0);
	KT_ASSERT_EQ(t, s1.listen(), 0);
	KT_ASSERT_EQ(t, s2.listen(), 0);
	static const struct {
		u32 daddr;
		int want;   // 0: s1, 1: s2, -1 none
	} cases[] = { { A1, 0 }, { A2, 1 }, { A3, -1 } };
	for (const auto& c : cases) {
		sock* sk;
		{
			bh_guard bh;
			sk = __inet_lookup_listener(&tcp_hashinfo, htonl(c.daddr), PORT, 0);
		}
		sock* want = c.want < 0 ? nullptr : c.want == 0 ? s1.sk() : s2.sk();
		KT_EXPECT(t, sk == want);
		if (sk)
			sock_put(sk);
	}
}

} // namespace

KTEST_SUITE(tcp_bind, KTEST_CASE(test_bind_conflicts), KTEST_CASE(test_listening_lookup_prefers_the_bound_address));
