// Socket diagnostics over netlink: the family's kernel socket, the table of
// transport handlers, exact requests for one sock and dumps of every sock
// in the requested states (listeners with their pending requests, then
// connections and time-wait socks), filtered by an audited program.
//
// Cookies name a sock to a later exact request.  They are opaque numbers:
// a connection's own (given when it was made, kept by its time-wait sock,
// or given here the first time a sock without one is shown) and, for
// pending requests, a keyed hash of the request — never an address, which
// would tell every user where kernel objects live.
#include <zuvex/net/inet_diag.h>
#include <zuvex/net/inet_hashtables.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>
#include <zuvex/bug.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/jhash.h>
#include <zuvex/jiffies.h>
#include <zuvex/kmod.h>
#include <zuvex/mutex.h>
#include <zuvex/random.h>
#include <zuvex/string.h>

sock* inet_diag_nl;

namespace {

const inet_diag_handler* inet_diag_table[INET_DIAG_HANDLERS];
// Guards the table; held from a handler's lookup to the end of the
// request or dump step that uses it.
mutex inet_diag_table_mutex = { { 1 }, {}, { &inet_diag_table_mutex.wait_list, &inet_diag_table_mutex.wait_list } };
// Serialises the requests of the family.
mutex inet_diag_mutex = { { 1 }, {}, { &inet_diag_mutex.wait_list, &inet_diag_mutex.wait_list } };
// The key of request cookies.
u32 request_cookie_key[2];
// Numbers for socks that came without one (accepted children), kept apart
// from the numbers given at creation by the top bit.  Under the table mutex.
u64 late_cookies;

u64 sock_cookie(u64* cookie)
{
	if (!*cookie)
		*cookie = 1ull << 63 | ++late_cookies;
	return *cookie;
}

constexpr u32 state_bit(u8 state) { return 1u << state; }

// The handler of a request type with the table's mutex held for the
// scope (a module is asked for first when none is registered); get() is
// null when there is still none.
class inet_diag_handler_hold {
public:
	explicit inet_diag_handler_hold(int type) : g_(load_for(type)), handler_(inet_diag_table[type]) {}
	const inet_diag_handler* get() const { return handler_; }

private:
	static mutex* load_for(int type)
	{
		if (!inet_diag_table[type])
			(void)request_module("net-pf-%d-proto-%d-type-%d", AF_NETLINK, NETLINK_INET_DIAG, type);
		return &inet_diag_table_mutex;
	}
	mutex_guard g_;
	const inet_diag_handler* handler_;
};

// Milliseconds until a tick, rounded up; 0 once it has passed.
u32 ms_until(unsigned long when)
{
	long d = static_cast<long>(when - jiffies);
	return d > 0 ? static_cast<u32>((static_cast<u64>(d) * 1000 + HZ - 1) / HZ) : 0;
}

void set_cookie(inet_diag_sockid* id, u64 cookie)
{
	id->cookie[0] = static_cast<u32>(cookie);
	id->cookie[1] = static_cast<u32>(cookie >> 32);
}

u64 request_cookie(const request_sock* req)
{
	u32 v = static_cast<u32>(reinterpret_cast<uintptr>(req));
	return static_cast<u64>(jhash_1word(v, request_cookie_key[1])) << 32 | jhash_1word(v, request_cookie_key[0]);
}

bool cookie_matches(const inet_diag_sockid* id, u64 cookie)
{
	if (id->cookie[0] == INET_DIAG_NOCOOKIE && id->cookie[1] == INET_DIAG_NOCOOKIE)
		return true;
	return id->cookie[0] == static_cast<u32>(cookie) && id->cookie[1] == static_cast<u32>(cookie >> 32);
}

const nlattr* request_bytecode(const nlmsghdr* nlh)
{
	int hdrlen = sizeof(inet_diag_req);
	if (nlmsg_len(nlh) <= hdrlen)
		return nullptr;
	const auto* attrs = reinterpret_cast<const nlattr*>(static_cast<const char*>(nlmsg_data(nlh)) + hdrlen);
	return nla_find(attrs, nlmsg_len(nlh) - hdrlen, INET_DIAG_REQ_BYTECODE);
}

int inet_diag_fill_sock(skbuff* skb, sock* sk, const inet_diag_handler* handler, int ext, u32 pid, u32 seq,
	u16 flags, const nlmsghdr* unlh)
{
	const inet_sock* inet = inet_sk(sk);
	const inet_connection_sock* icsk = inet_csk(sk);
	nlmsghdr* nlh = nlmsg_put(skb, pid, seq, unlh->nlmsg_type, sizeof(inet_diag_msg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto* r = static_cast<inet_diag_msg*>(nlmsg_data(nlh));
	inet_diag_meminfo* minfo = nullptr;
	void* info = nullptr;
	if (ext & (1 << (INET_DIAG_MEMINFO - 1))) {
		nlattr* a = nla_reserve(skb, INET_DIAG_MEMINFO, sizeof(*minfo));
		if (!a)
			goto cancel;
		minfo = static_cast<inet_diag_meminfo*>(nla_data(a));
	}
	if (ext & (1 << (INET_DIAG_INFO - 1))) {
		nlattr* a = nla_reserve(skb, INET_DIAG_INFO, handler->info_size);
		if (!a)
			goto cancel;
		info = nla_data(a);
		memset(info, 0, handler->info_size);
	}
	if ((ext & (1 << (INET_DIAG_CONG - 1))) && icsk->ca_ops &&
		nla_put_string(skb, INET_DIAG_CONG, icsk->ca_ops->name))
		goto cancel;

	memset(r, 0, sizeof(*r));
	r->family = static_cast<u8>(sk->sk_family);
	r->state = sk->sk_state;
	r->id.sport = inet->sport;
	r->id.dport = inet->dport;
	r->id.src[0] = inet->rcv_saddr;
	r->id.dst[0] = inet->daddr;
	r->id.ifindex = static_cast<u32>(sk->sk_bound_dev_if);
	set_cookie(&r->id, sock_cookie(&tcp_sk(sk)->cookie));
	if (icsk->pending_timer == ICSK_TIME_RETRANS) {
		r->timer = 1;
		r->retrans = icsk->retransmits;
		r->expires = ms_until(icsk->timeout);
	} else if (icsk->pending_timer == ICSK_TIME_PROBE0) {
		r->timer = 4;
		r->retrans = icsk->probes_out;
		r->expires = ms_until(icsk->timeout);
	} else if (timer_pending(&sk->sk_timer)) {
		r->timer = 2;
		r->retrans = icsk->probes_out;
		r->expires = ms_until(sk->sk_timer.expires);
	}
	r->uid = sock_i_uid(sk);
	r->inode = static_cast<u32>(sock_i_ino(sk));
	if (minfo) {
		minfo->rmem = static_cast<u32>(atomic_read(&sk->sk_rmem_alloc));
		minfo->wmem = static_cast<u32>(sk->sk_wmem_queued);
		minfo->fmem = static_cast<u32>(sk->sk_forward_alloc);
		minfo->tmem = static_cast<u32>(atomic_read(&sk->sk_wmem_alloc));
	}
	handler->fill_info(sk, r, info);
	if (sk->sk_state < TCP_TIME_WAIT && icsk->ca_ops && icsk->ca_ops->info)
		icsk->ca_ops->info(sk, ext, skb);
	return nlmsg_end(skb, nlh);

cancel:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

int inet_diag_fill_timewait(skbuff* skb, tw_sock* tw, u32 pid, u32 seq, u16 flags, const nlmsghdr* unlh)
{
	nlmsghdr* nlh = nlmsg_put(skb, pid, seq, unlh->nlmsg_type, sizeof(inet_diag_msg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto* r = static_cast<inet_diag_msg*>(nlmsg_data(nlh));
	memset(r, 0, sizeof(*r));
	r->family = static_cast<u8>(tw->tw_family);
	r->state = tw->tw_substate;
	r->timer = 3;
	r->id.sport = tw->tw_sport;
	r->id.dport = tw->tw_dport;
	r->id.src[0] = tw->tw_rcv_saddr;
	r->id.dst[0] = tw->tw_daddr;
	r->id.ifindex = static_cast<u32>(tw->tw_bound_dev_if);
	set_cookie(&r->id, sock_cookie(&tw->tw_cookie));
	r->expires = ms_until(tw->tw_ttd);
	return nlmsg_end(skb, nlh);
}

int inet_diag_fill_request(skbuff* skb, sock* listener, const request_sock* req, u32 pid, u32 seq,
	const nlmsghdr* unlh)
{
	nlmsghdr* nlh = nlmsg_put(skb, pid, seq, unlh->nlmsg_type, sizeof(inet_diag_msg), NLM_F_MULTI);
	if (!nlh)
		return -EMSGSIZE;
	auto* r = static_cast<inet_diag_msg*>(nlmsg_data(nlh));
	memset(r, 0, sizeof(*r));
	r->family = static_cast<u8>(listener->sk_family);
	r->state = TCP_SYN_RECV;
	r->timer = 1;
	r->retrans = req->retrans;
	r->id.ifindex = static_cast<u32>(listener->sk_bound_dev_if);
	set_cookie(&r->id, request_cookie(req));
	r->id.sport = inet_sk(listener)->sport;
	r->id.dport = req->rmt_port;
	r->id.src[0] = req->loc_addr;
	r->id.dst[0] = req->rmt_addr;
	r->expires = ms_until(req->expires);
	r->uid = sock_i_uid(listener);
	return nlmsg_end(skb, nlh);
}

// The reply to an exact request for sk, found and held by the caller.
int inet_diag_reply_exact(skbuff* in_skb, const nlmsghdr* nlh, const inet_diag_req* req,
	const inet_diag_handler* handler, sock* sk)
{
	bool tw = sk->sk_state == TCP_TIME_WAIT;
	if (!cookie_matches(&req->id, sock_cookie(tw ? &tw_of_sk(sk)->tw_cookie : &tcp_sk(sk)->cookie)))
		return -ESTALE;
	skbuff* rep = alloc_skb(nlmsg_total_size(sizeof(inet_diag_msg) + sizeof(inet_diag_meminfo) +
		handler->info_size + 64), GFP_KERNEL);
	if (!rep)
		return -ENOMEM;
	u32 pid = NETLINK_CB(in_skb)->pid;
	int err = tw ? inet_diag_fill_timewait(rep, tw_of_sk(sk), pid, nlh->nlmsg_seq, 0, nlh)
		     : inet_diag_fill_sock(rep, sk, handler, req->ext, pid, nlh->nlmsg_seq, 0, nlh);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(rep);
		return err;
	}
	err = netlink_unicast(inet_diag_nl, rep, pid, MSG_DONTWAIT);
	return err > 0 ? 0 : err;
}

int inet_diag_get_exact(skbuff* in_skb, const nlmsghdr* nlh)
{
	const auto* req = static_cast<const inet_diag_req*>(nlmsg_data(nlh));
	inet_diag_handler_hold held(nlh->nlmsg_type);
	const inet_diag_handler* handler = held.get();
	if (!handler)
		return -ENOENT;
	if (req->family != AF_INET)
		return -EINVAL;
	sock* sk;
	{
		bh_guard bh;
		sk = __inet_lookup_established(handler->hashinfo, req->id.dst[0], req->id.dport, req->id.src[0],
			ntohs(req->id.sport), static_cast<int>(req->id.ifindex));
		if (!sk)
			sk = __inet_lookup_listener(handler->hashinfo, req->id.src[0], ntohs(req->id.sport),
				static_cast<int>(req->id.ifindex));
	}
	if (!sk)
		return -ENOENT;
	int err = inet_diag_reply_exact(in_skb, nlh, req, handler, sk);
	if (sk->sk_state == TCP_TIME_WAIT)
		inet_twsk_put(tw_of_sk(sk));
	else
		sock_put(sk);
	return err;
}

// The dump's state between calls (netlink_callback::args).
enum : unsigned { DUMP_PHASE = 0, DUMP_CHAIN = 1, DUMP_ENTRY = 2, DUMP_REQ_BUCKET = 3, DUMP_REQ_INDEX = 4 };

struct dump_step {
	skbuff* skb;
	netlink_callback* cb;
	const inet_diag_req* r;
	const inet_diag_handler* handler;
	const nlattr* bc;
};

bool filter_accepts(const dump_step& d, const inet_diag_entry& entry)
{
	return !d.bc || inet_diag_bc_run(nla_data(d.bc), nla_len(d.bc), &entry);
}

int dump_sock(const dump_step& d, sock* sk)
{
	const inet_sock* inet = inet_sk(sk);
	inet_diag_entry entry = { &inet->rcv_saddr, &inet->daddr, inet->num, ntohs(inet->dport), sk->sk_family,
		sk->sk_userlocks };
	if (!filter_accepts(d, entry))
		return 0;
	return inet_diag_fill_sock(d.skb, sk, d.handler, d.r->ext, NETLINK_CB(d.cb->skb)->pid, d.cb->nlh->nlmsg_seq,
		NLM_F_MULTI, d.cb->nlh);
}

int dump_timewait(const dump_step& d, tw_sock* tw)
{
	inet_diag_entry entry = { &tw->tw_rcv_saddr, &tw->tw_daddr, tw->tw_num, ntohs(tw->tw_dport), tw->tw_family, 0 };
	if (!filter_accepts(d, entry))
		return 0;
	return inet_diag_fill_timewait(d.skb, tw, NETLINK_CB(d.cb->skb)->pid, d.cb->nlh->nlmsg_seq, NLM_F_MULTI,
		d.cb->nlh);
}

// The pending requests of a listener, resuming at the saved bucket and
// index (the bucket is saved plus one: 0 means no walk in progress).
int dump_requests(const dump_step& d, sock* sk)
{
	const reqsk_syn_table* t = inet_csk(sk)->accept_queue.syn_table;
	if (!t || !t->pending_count)
		return 0;
	long* args = d.cb->args;
	u32 j = static_cast<u32>(args[DUMP_REQ_BUCKET]);
	long s_reqnum = args[DUMP_REQ_INDEX];
	if (j > 0)
		j--;
	const inet_sock* inet = inet_sk(sk);
	for (; j < t->slot_count; j++) {
		long reqnum = 0;
		for (const request_sock* req = t->slots[j]; req; req = req->dl_next, reqnum++) {
			if (reqnum < s_reqnum)
				continue;
			if (d.r->id.dport != req->rmt_port && d.r->id.dport)
				continue;
			inet_diag_entry entry = { &req->loc_addr, &req->rmt_addr, inet->num, ntohs(req->rmt_port),
				sk->sk_family, sk->sk_userlocks };
			if (!filter_accepts(d, entry))
				continue;
			if (inet_diag_fill_request(d.skb, sk, req, NETLINK_CB(d.cb->skb)->pid, d.cb->nlh->nlmsg_seq,
				    d.cb->nlh) < 0) {
				args[DUMP_REQ_BUCKET] = j + 1;
				args[DUMP_REQ_INDEX] = reqnum;
				return -EMSGSIZE;
			}
		}
		s_reqnum = 0;
	}
	return 0;
}

int inet_diag_dump(skbuff* skb, netlink_callback* cb)
{
	const auto* r = static_cast<const inet_diag_req*>(nlmsg_data(cb->nlh));
	inet_diag_handler_hold held(cb->nlh->nlmsg_type);
	const inet_diag_handler* handler = held.get();
	if (!handler)
		return skb->len;
	dump_step d = { skb, cb, r, handler, request_bytecode(cb->nlh) };
	inet_hashinfo* h = handler->hashinfo;
	long* args = cb->args;
	u32 i = static_cast<u32>(args[DUMP_CHAIN]);
	long num = 0, s_num = args[DUMP_ENTRY];

	if (args[DUMP_PHASE] == 0) {
		if (r->states & (state_bit(TCP_LISTEN) | state_bit(TCP_SYN_RECV))) {
			bh_guard bh;
			spin_guard g(&h->lock);
			for (; i < INET_LHTABLE_SIZE; i++) {
				num = 0;
				for (hlist_link* n = h->listening_hash[i]; n; n = n->next, num++) {
					sock* sk = sk_of_node(n);
					const inet_sock* inet = inet_sk(sk);
					if (num < s_num)
						continue;
					if (r->id.sport != inet->sport && r->id.sport)
						continue;
					if ((r->states & state_bit(TCP_LISTEN)) && !r->id.dport && args[DUMP_REQ_BUCKET] == 0 &&
						dump_sock(d, sk) < 0)
						goto done;
					if ((r->states & state_bit(TCP_SYN_RECV)) && dump_requests(d, sk) < 0)
						goto done;
					args[DUMP_REQ_BUCKET] = 0;
					args[DUMP_REQ_INDEX] = 0;
				}
				s_num = 0;
			}
		}
		args[DUMP_PHASE] = 1;
		i = 0;
		num = s_num = 0;
	}

	if (!(r->states & ~(state_bit(TCP_LISTEN) | state_bit(TCP_SYN_RECV))))
		goto finished;
	for (; i < h->ehash_size; i++) {
		inet_ehash_bucket* head = &h->ehash[i];
		if (!head->chain && !head->twchain)
			continue;
		if (static_cast<long>(i) > args[DUMP_CHAIN])
			s_num = 0;
		bh_guard bh;
		spin_guard g(&h->lock);
		num = 0;
		for (hlist_link* n = head->chain; n; n = n->next, num++) {
			sock* sk = sk_of_node(n);
			const inet_sock* inet = inet_sk(sk);
			if (num < s_num)
				continue;
			if (!(r->states & state_bit(sk->sk_state)))
				continue;
			if (r->id.sport != inet->sport && r->id.sport)
				continue;
			if (r->id.dport != inet->dport && r->id.dport)
				continue;
			if (dump_sock(d, sk) < 0)
				goto done;
		}
		if (r->states & state_bit(TCP_TIME_WAIT)) {
			for (hlist_link* n = head->twchain; n; n = n->next, num++) {
				tw_sock* tw = tw_of_node(n);
				if (num < s_num)
					continue;
				if (r->id.sport != tw->tw_sport && r->id.sport)
					continue;
				if (r->id.dport != tw->tw_dport && r->id.dport)
					continue;
				if (dump_timewait(d, tw) < 0)
					goto done;
			}
		}
	}
	goto finished;

done:
	// The buffer is full: the next call resumes at this entry.
	args[DUMP_CHAIN] = i;
	args[DUMP_ENTRY] = num;
	return skb->len;

finished:
	args[DUMP_CHAIN] = i;
	args[DUMP_ENTRY] = 0;
	return skb->len;
}

int inet_diag_request(skbuff* skb, nlmsghdr* nlh)
{
	if (nlh->nlmsg_type >= INET_DIAG_HANDLERS || nlmsg_len(nlh) < static_cast<int>(sizeof(inet_diag_req)))
		return -EINVAL;
	if ((nlh->nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
		if (nlmsg_len(nlh) > static_cast<int>(sizeof(inet_diag_req))) {
			const nlattr* bc = request_bytecode(nlh);
			if (!bc || inet_diag_bc_audit(nla_data(bc), nla_len(bc)))
				return -EINVAL;
		}
		return netlink_dump_start(inet_diag_nl, skb, nlh, inet_diag_dump, nullptr);
	}
	return inet_diag_get_exact(skb, nlh);
}

void inet_diag_receive(skbuff* skb)
{
	mutex_guard g(&inet_diag_mutex);
	(void)netlink_rcv_skb(skb, inet_diag_request);
}

int __init inet_diag_setup()
{
	get_random_bytes(request_cookie_key, sizeof(request_cookie_key));
	// No callback mutex of the family's own: dumps run in the reader's
	// receive calls and take the handler table's mutex for each step.
	inet_diag_nl = netlink_kernel_create(&init_net, NETLINK_INET_DIAG, 0, inet_diag_receive, nullptr, nullptr);
	if (!inet_diag_nl)
		return -ENOMEM;
	return 0;
}

} // namespace

int inet_diag_register(const inet_diag_handler* h)
{
	if (h->type >= INET_DIAG_HANDLERS)
		return -EINVAL;
	mutex_guard g(&inet_diag_table_mutex);
	if (inet_diag_table[h->type])
		return -EEXIST;
	inet_diag_table[h->type] = h;
	return 0;
}

void inet_diag_unregister(const inet_diag_handler* h)
{
	if (h->type >= INET_DIAG_HANDLERS)
		return;
	mutex_guard g(&inet_diag_table_mutex);
	inet_diag_table[h->type] = nullptr;
}

device_initcall(inet_diag_setup);
