// A TCP connection for in-kernel receive tests: a kernel socket bound on
// loopback, put into a chosen state by hand (no handshake, no network), whose
// transmissions are caught on a queue instead of routed, and which takes
// built segments straight into the input path.  The test thread owns the
// sock for the connection's whole life, as a reader would, so the timers
// leave the state alone while a test looks at it.
#pragma once
#include <initializer_list>
#include <zuvex/interrupt.h>
#include <zuvex/ktest.h>
#include <zuvex/net/in.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include "slab_baseline.h"

namespace tcp_test {

// The caches a suite of these connections compares before and after.
struct conn_caches {
	static constexpr const char* caches[] = { "TCP", "tw_sock_TCP", "tcp_bind_bucket", "size-32", "size-64",
		"size-128", "size-256", "size-512", "size-1024", "size-2048", "size-4096", "skbuff_head_cache" };
	static constexpr unsigned exact = 3;
	static constexpr int tries = 10;
	static constexpr unsigned retry_ms = 500;
	static void settle() { general_caches::settle(); }
};

// The peer's first sequence number and ours.
constexpr u32 IRS = 0x10000000, ISS = 0x50000000;
constexpr u32 LOCAL_ADDR = 0x7f000001, PEER_ADDR = 0x7f000002;
constexpr u16 PEER_PORT = 40001;

// A payload byte is the low byte of its sequence number.
constexpr u8 byte_at(u32 seq) { return static_cast<u8>(seq * 7 + 3); }

// Option bytes of a built segment.
struct options {
	u8 b[MAX_TCP_OPTION_SPACE] = {};
	unsigned len = 0;
	options& nop()
	{
		b[len++] = TCPOPT_NOP;
		return *this;
	}
	options& word(u32 v)
	{
		for (int i = 3; i >= 0; i--)
			b[len++] = static_cast<u8>(v >> (8 * i));
		return *this;
	}
	// The aligned form: NOP, NOP, kind 8.
	options& ts(u32 val, u32 ecr)
	{
		nop().nop();
		b[len++] = TCPOPT_TIMESTAMP;
		b[len++] = TCPOLEN_TIMESTAMP;
		return word(val).word(ecr);
	}
	options& sack(std::initializer_list<tcp_sack_block> blocks)
	{
		nop().nop();
		b[len++] = TCPOPT_SACK;
		b[len++] = static_cast<u8>(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK * blocks.size());
		for (const auto& sb : blocks)
			word(sb.start_seq).word(sb.seq_end);
		return *this;
	}
};

// One segment from the peer.
struct segment {
	u32 seq;
	u32 ack = ISS + 1;
	u8 flags = TCPHDR_ACK;
	unsigned len = 0;        // payload bytes, byte_at() of their sequence numbers
	u16 window = 65535;      // as sent (scaled by the peer's shift)
	u16 urg_ptr = 0;
	options opts = {};
	bool bad_checksum = false;
};

inline skbuff* build(const segment& s)
{
	unsigned hl = sizeof(tcphdr) + s.opts.len;
	skbuff* skb = alloc_skb(MAX_TCP_HEADER + hl + s.len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, MAX_TCP_HEADER);
	auto* th = reinterpret_cast<tcphdr*>(skb_put(skb, hl + s.len));
	memset(th, 0, sizeof(*th));
	th->source = htons(PEER_PORT);
	th->dest = 0;
	th->seq = htonl(s.seq);
	th->ack_seq = htonl(s.ack);
	th->doff = static_cast<u8>(hl / 4);
	th->flags = s.flags;
	th->window = htons(s.window);
	th->urg_ptr = htons(s.urg_ptr);
	memcpy(th + 1, s.opts.b, s.opts.len);
	u8* data = reinterpret_cast<u8*>(th) + hl;
	u32 first = s.seq + ((s.flags & TCPHDR_SYN) ? 1 : 0);
	for (unsigned i = 0; i < s.len; i++)
		data[i] = byte_at(first + i);
	skb->transport_header = reinterpret_cast<unsigned char*>(th);
	// A bad checksum: nothing verified and a sum that cannot fold to zero.
	skb->ip_summed = s.bad_checksum ? CHECKSUM_NONE : CHECKSUM_UNNECESSARY;
	skb->csum = s.bad_checksum ? 0x1234 : 0;
	tcp_segment_cb* cb = TCP_SKB_CB(skb);
	cb->seq = s.seq;
	cb->seq_end = s.seq + ((s.flags & TCPHDR_SYN) ? 1 : 0) + ((s.flags & TCPHDR_FIN) ? 1 : 0) + s.len;
	cb->ack_no = s.ack;
	cb->sent_time = 0;
	cb->tcp_segment_flags = 0;
	cb->sack_tags = 0;
	return skb;
}

// What the connection agreed at its start.
struct conn_opts {
	u8 state = TCP_ESTABLISHED;
	bool timestamps = false;
	bool sack = false;
	u8 snd_wscale = 0;
	u32 snd_wnd = 65535;
	u32 rcv_wnd = 65535;
	int rcvbuf = 0;          // 0: the default, else fixed by the user
	u16 receive_mss = 536;
};

inline unsigned long ext_count(unsigned idx) { return snmp_fold_field(&ipv4_mib.ext, idx); }
inline unsigned long tcp_count(unsigned idx) { return snmp_fold_field(&ipv4_mib.tcp, idx); }

class conn {
public:
	explicit conn(const conn_opts& o = {})
	{
		skb_queue_head_init(&sent_);
		if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &so_))
			return;
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		// Any address: the test boot may have no loopback address yet.
		if (so_->ops->bind(so_, &a, sizeof(a))) {
			sock_release(so_);
			so_ = nullptr;
			return;
		}
		sk_ = so_->sk;
		port_ = ntohs(inet_sk(sk_)->sport);
		lock_sock(sk_);
		ops_ = *inet_csk(sk_)->af_ops;
		ops_.queue_xmit = [](skbuff* skb, int) {
			skb_queue_tail(&capture_of(skb->sk)->sent_, skb);
			return 0;
		};
		ops_.rebuild_header = [](sock*) { return 0; };
		inet_csk(sk_)->af_ops = &ops_;
		sk_->sk_user_data = this;
		bh_guard bh;
		spin_guard g(&sk_->sk_lock.slock);
		setup(o);
	}
	~conn()
	{
		if (!so_)
			return;
		{
			bh_guard bh;
			spin_guard g(&sk_->sk_lock.slock);
			__skb_queue_purge(&sk_->sk_receive_queue);
			if (sk_->sk_state != TCP_CLOSE)
				tcp_set_state(sk_, TCP_CLOSE);
			inet_csk_clear_xmit_timers(sk_);
			inet_csk_delete_keepalive_timer(sk_);
		}
		release_sock(sk_);
		sock_release(so_);
		skb_queue_purge(&sent_);
		if (tw_)
			drop_time_wait();
	}
	conn(const conn&) = delete;
	conn& operator=(const conn&) = delete;

	[[nodiscard]] bool ok() const { return sk_ != nullptr; }
	sock* sk() const { return sk_; }
	tcp_conn_sock* tp() const { return tcp_sk(sk_); }
	inet_connection_sock* icsk() const { return inet_csk(sk_); }

	// Hands one segment to the input path as the IPv4 receive entry
	// would; returns 1 when the input path asked for a reset.
	int feed(const segment& s)
	{
		skbuff* skb = build(s);
		if (!skb)
			return -ENOMEM;
		bh_guard bh;
		spin_guard g(&sk_->sk_lock.slock);
		tcphdr* th = tcp_hdr(skb);
		th->dest = inet_sk(sk_)->sport;
		int r = sk_->sk_state == TCP_ESTABLISHED ? tcp_rcv_established(sk_, skb, th, skb->len)
							  : tcp_rcv_state_process(sk_, skb, th, skb->len);
		if (r)
			kfree_skb(skb);
		if (sk_->sk_state == TCP_CLOSE && !tw_)
			tw_ = true;  // a time-wait sock may have taken over
		return r;
	}
	// A data segment of len bytes at the peer's offset off (from IRS + 1).
	int data(u32 off, unsigned len, u8 extra = 0) { return feed({ .seq = IRS + 1 + off, .flags = static_cast<u8>(TCPHDR_ACK | extra), .len = len }); }
	int data_ts(u32 off, unsigned len, u32 tsval)
	{
		segment s = { .seq = IRS + 1 + off, .len = len };
		s.opts.ts(tsval, 0);
		return feed(s);
	}

	// Puts n segments of size bytes on the write queue as sent (each
	// stamped now); returns false when a buffer was missing.
	[[nodiscard]] bool send(unsigned n, unsigned size) { return queue(n, size, true); }
	// The same with room bytes of tail room left in each, as a segment
	// written with less than a full MSS keeps.
	[[nodiscard]] bool send_with_room(unsigned n, unsigned size, unsigned room) { return queue(n, size, true, room); }
	// The same segments queued but not yet sent: the send head is the
	// first of them.
	[[nodiscard]] bool queue_unsent(unsigned n, unsigned size) { return queue(n, size, false); }
	// The peer's acknowledgement of our byte off (from ISS + 1), with SACK
	// blocks given the same way; a pure ACK at rcv_nxt.
	int ack(u32 off, std::initializer_list<tcp_sack_block> blocks = {})
	{
		segment s = { .seq = tp()->rcv_nxt, .ack = ISS + 1 + off };
		if (blocks.size()) {
			tcp_sack_block abs[TCP_NUM_SACKS];
			unsigned n = 0;
			for (const auto& b : blocks)
				if (n < TCP_NUM_SACKS)
					abs[n++] = { ISS + 1 + b.start_seq, ISS + 1 + b.seq_end };
			s.opts.nop().nop();
			s.opts.b[s.opts.len++] = TCPOPT_SACK;
			s.opts.b[s.opts.len++] = static_cast<u8>(TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK * n);
			for (unsigned i = 0; i < n; i++)
				s.opts.word(abs[i].start_seq).word(abs[i].seq_end);
		}
		return feed(s);
	}
	// The tags of the k-th queued segment.
	u8 tags(unsigned k) const
	{
		skbuff* q = reinterpret_cast<skbuff*>(&sk_->sk_write_queue);
		skbuff* skb = q->next;
		for (; k && skb != q; k--)
			skb = skb->next;
		return skb == q ? 0xff : TCP_SKB_CB(skb)->sack_tags;
	}
	// Sequence numbers of the data segments sent since the last look, from ISS + 1.
	unsigned sent_data(u32* offs, unsigned max) const
	{
		unsigned n = 0;
		skbuff* q = reinterpret_cast<skbuff*>(const_cast<skb_list*>(&sent_));
		for (skbuff* skb = q->next; skb != q; skb = skb->next) {
			const tcphdr* th = tcp_hdr(skb);
			if (skb->len > th->doff * 4u && n < max)
				offs[n++] = ntohl(th->seq) - (ISS + 1);
		}
		return n;
	}

	// Segments sent since the last look.
	unsigned sent() const { return skb_queue_len(&sent_); }
	skbuff* sent_last() const { return skb_peek_tail(&sent_); }
	skbuff* sent_first() const { return skb_peek(&sent_); }
	void forget_sent() { skb_queue_purge(&sent_); }
	// The SACK blocks of the last sent segment; n blocks, -1 none.
	int sent_sack_blocks(tcp_sack_block* out, unsigned max) const
	{
		skbuff* skb = sent_last();
		if (!skb)
			return -1;
		const tcphdr* th = tcp_hdr(skb);
		const u8* p = reinterpret_cast<const u8*>(th + 1);
		const u8* end = reinterpret_cast<const u8*>(th) + th->doff * 4;
		while (p < end) {
			if (*p == TCPOPT_NOP) {
				p++;
				continue;
			}
			if (*p == TCPOPT_EOL || p + 1 >= end || p[1] < 2)
				return -1;
			if (*p == TCPOPT_SACK) {
				unsigned n = (p[1] - TCPOLEN_SACK_BASE) / TCPOLEN_SACK_PERBLOCK;
				for (unsigned i = 0; i < n && i < max; i++) {
					out[i].start_seq = get32(p + 2 + 8 * i);
					out[i].seq_end = get32(p + 6 + 8 * i);
				}
				return static_cast<int>(n);
			}
			p += p[1];
		}
		return -1;
	}

	// Bytes of the receive queue from read_seq, checked against byte_at();
	// returns how many were in order and right.
	u32 check_receive_queue() const
	{
		u32 pos = tp()->read_seq;
		skbuff* q = reinterpret_cast<skbuff*>(&sk_->sk_receive_queue);
		for (skbuff* skb = q->next; skb != q; skb = skb->next) {
			u32 seq = TCP_SKB_CB(skb)->seq;
			u32 n = skb->len;
			if (after(seq, pos) || after(pos, seq + n))
				return pos - tp()->read_seq;
			for (u32 off = pos - seq; off < n; off++, pos++) {
				u8 b;
				if (skb_copy_bits(skb, static_cast<int>(off), &b, 1) || b != byte_at(seq + off))
					return pos - tp()->read_seq;
			}
		}
		return pos - tp()->read_seq;
	}
	// Takes the receive queue away as a reader would (read_seq follows).
	void consume()
	{
		bh_guard bh;
		spin_guard g(&sk_->sk_lock.slock);
		__skb_queue_purge(&sk_->sk_receive_queue);
		tp()->read_seq = tp()->rcv_nxt;
	}
	// Recomputes the prediction word after a test changed the state.
	void predict()
	{
		tcp_conn_sock* t = tp();
		t->predict_word = htonl((static_cast<u32>(t->hdr_len) << 26) | 0x00100000 |
					  (t->snd_wnd >> t->rx_opts.snd_wind_scale));
	}

private:
	[[nodiscard]] bool queue(unsigned n, unsigned size, bool sent, unsigned room = 0)
	{
		bh_guard bh;
		spin_guard g(&sk_->sk_lock.slock);
		tcp_conn_sock* t = tp();
		for (unsigned i = 0; i < n; i++) {
			skbuff* skb = alloc_skb(MAX_TCP_HEADER + size + room, GFP_ATOMIC);
			if (!skb)
				return false;
			skb_reserve(skb, MAX_TCP_HEADER);
			memset(skb_put(skb, size), 0x5a, size);
			skb_shinfo(skb)->gso_segs = 1;
			tcp_segment_cb* cb = TCP_SKB_CB(skb);
			cb->seq = t->write_end_seq;
			cb->seq_end = cb->seq + size;
			cb->tcp_segment_flags = TCPHDR_ACK;
			cb->sack_tags = 0;
			if (sent)
				cb->sent_time = static_cast<u32>(jiffies);
			tcp_queue_skb(sk_, skb);
			if (sent) {
				sk_->sk_send_head = nullptr;
				t->snd_nxt = cb->seq_end;
				t->sent_segs++;
			}
		}
		return true;
	}
	static conn* capture_of(sock* sk) { return static_cast<conn*>(sk->sk_user_data); }
	static u32 get32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

	void setup(const conn_opts& o)
	{
		inet_sock* inet = inet_sk(sk_);
		tcp_conn_sock* t = tcp_sk(sk_);
		inet_connection_sock* ic = inet_csk(sk_);
		inet->saddr = inet->rcv_saddr = htonl(LOCAL_ADDR);
		inet->daddr = htonl(PEER_ADDR);
		inet->dport = htons(PEER_PORT);
		t->rcv_nxt = t->read_seq = t->win_update_seq = IRS + 1;
		t->snd_wl1 = IRS + 1;
		t->snd_nxt = t->snd_una = t->last_small_end = t->snd_up = t->write_end_seq = ISS + 1;
		t->rx_opts.ts_ok = o.timestamps;
		t->rx_opts.sack_mode = o.sack;
		t->rx_opts.wscale_agreed = o.snd_wscale != 0;
		t->rx_opts.snd_wind_scale = o.snd_wscale & 0xf;
		t->rx_opts.mss_limit = 1460;
		t->hdr_len = static_cast<u16>(sizeof(tcphdr) + (o.timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0));
		t->adv_mss = 1460;
		t->send_mss = 1460;
		t->snd_wnd = t->max_peer_window = o.snd_wnd;
		t->rcv_wnd = o.rcv_wnd;
		t->rcv_window_max = t->rcv_window_target = o.rcv_wnd;
		ic->receive_mss = o.receive_mss;
		ic->ack_delay = TCP_ATO_MIN;
		if (o.rcvbuf) {
			sk_->sk_rcvbuf = o.rcvbuf;
			sk_->sk_userlocks |= SOCK_RCVBUF_LOCK;
		}
		if (o.timestamps) {
			t->rx_opts.ts_recent = 1000;
			t->rx_opts.ts_recent_time = static_cast<u32>(get_seconds());
		}
		tcp_set_state(sk_, o.state == TCP_ESTABLISHED ? TCP_ESTABLISHED : o.state);
		inet_hash(sk_);
		if (o.state == TCP_ESTABLISHED)
			predict();
	}
	void drop_time_wait()
	{
		sock* s = __inet_lookup_established(&tcp_hashinfo, htonl(PEER_ADDR), htons(PEER_PORT), htonl(LOCAL_ADDR),
			port_, 0);
		if (!s)
			return;
		if (s->sk_state == TCP_TIME_WAIT) {
			inet_twsk_deschedule(tw_of_sk(s), &tcp_death_row);
			inet_twsk_put(tw_of_sk(s));
		} else {
			sock_put(s);
		}
	}

	socket* so_ = nullptr;
	sock* sk_ = nullptr;
	inet_connection_sock_af_ops ops_ = {};
	skb_list sent_;
	bool tw_ = false;
	u16 port_ = 0;

public:
	// Looks for the time-wait sock that took over; true when one was found.
	[[nodiscard]] bool time_wait_present()
	{
		sock* s = __inet_lookup_established(&tcp_hashinfo, htonl(PEER_ADDR), htons(PEER_PORT), htonl(LOCAL_ADDR),
			port_, 0);
		if (!s)
			return false;
		bool tw = s->sk_state == TCP_TIME_WAIT;
		if (tw)
			inet_twsk_put(tw_of_sk(s));
		else
			sock_put(s);
		return tw;
	}
};

} // namespace tcp_test
