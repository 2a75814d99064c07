// /proc/net/tcp: the listing of TCP socks, one fixed-width line each, read
// through a record iterator so that a listing of any length comes out whole
// however small the reads are.  Order: every listening sock of the listening
// chains followed by its pending requests, then each chain of the
// established table with its connections and then its time-wait socks.
//
// Between two reads the tables may change, so the iterator keeps no pointer
// across them: each read seeks afresh to its record index (tcp_proc_seek)
// and walks on from there while it holds the tables' lock.
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/net/inet_hashtables.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/string.h>
#include <zuvex/thread_safety.h>

namespace {

// Where the iterator stands.
enum class tcp_proc_phase : u8 { listening, pending_requests, established, time_wait };

struct tcp_proc_state {
	net_namespace* net;      // first: the private area of a namespace stream
	u16 family;
	tcp_proc_phase phase;
	u32 bucket;              // listening or established chain
	u32 slot;                // request slot of the listener (pending requests)
	sock* listener;          // the listener whose requests are walked
	int num;                 // index printed in the first column
};

tcp_proc_state* state_of(seq_stream* seq) { return static_cast<tcp_proc_state*>(seq->owner_data); }

bool listed(const tcp_proc_state* st, const sock* sk) { return sk->sk_family == st->family; }

// The first request at or after the state's slot of the listener's table.
request_sock* tcp_proc_first_request(tcp_proc_state* st)
{
	reqsk_syn_table* t = inet_csk(st->listener)->accept_queue.syn_table;
	if (!t)
		return nullptr;
	for (; st->slot < t->slot_count; st->slot++) {
		if (t->slots[st->slot])
			return t->slots[st->slot];
	}
	return nullptr;
}

// The first listed listening sock from the chain link l on, moving on to
// the following chains.
sock* tcp_proc_listener_from(tcp_proc_state* st, hlist_link* l)
{
	for (;;) {
		for (; l; l = l->next) {
			sock* sk = sk_of_node(l);
			if (listed(st, sk))
				return sk;
		}
		if (++st->bucket >= INET_LHTABLE_SIZE)
			return nullptr;
		l = tcp_hashinfo.listening_hash[st->bucket];
	}
}

// The entry after cur in the listening phases (cur null: the first one):
// a listener, or one of its pending requests.  Null when the listening
// table is done.
void* tcp_proc_next_listening(tcp_proc_state* st, void* cur)
{
	if (!cur) {
		st->phase = tcp_proc_phase::listening;
		st->bucket = 0;
		return tcp_proc_listener_from(st, tcp_hashinfo.listening_hash[0]);
	}
	sock* sk;
	if (st->phase == tcp_proc_phase::pending_requests) {
		request_sock* req = static_cast<request_sock*>(cur);
		if (req->dl_next)
			return req->dl_next;
		st->slot++;
		if (request_sock* next = tcp_proc_first_request(st))
			return next;
		sk = st->listener;
	} else {
		sk = static_cast<sock*>(cur);
		st->listener = sk;
		st->slot = 0;
		if (request_sock* req = tcp_proc_first_request(st)) {
			st->phase = tcp_proc_phase::pending_requests;
			return req;
		}
	}
	st->phase = tcp_proc_phase::listening;
	return tcp_proc_listener_from(st, sk->sk_node.next);
}

// The first listed connection or time-wait sock of the established table
// from the state's chain on.
void* tcp_proc_first_established(tcp_proc_state* st)
{
	for (; st->bucket < tcp_hashinfo.ehash_size; st->bucket++) {
		inet_ehash_bucket* b = &tcp_hashinfo.ehash[st->bucket];
		for (hlist_link* l = b->chain; l; l = l->next) {
			if (listed(st, sk_of_node(l))) {
				st->phase = tcp_proc_phase::established;
				return sk_of_node(l);
			}
		}
		for (hlist_link* l = b->twchain; l; l = l->next) {
			if (tw_of_node(l)->tw_family == st->family) {
				st->phase = tcp_proc_phase::time_wait;
				return tw_of_node(l);
			}
		}
	}
	return nullptr;
}

// The entry after cur in the established table.
void* tcp_proc_next_established(tcp_proc_state* st, void* cur)
{
	hlist_link* l;
	if (st->phase == tcp_proc_phase::established) {
		for (l = static_cast<sock*>(cur)->sk_node.next; l; l = l->next) {
			if (listed(st, sk_of_node(l)))
				return sk_of_node(l);
		}
		l = tcp_hashinfo.ehash[st->bucket].twchain;
	} else {
		l = static_cast<tw_sock*>(cur)->tw_node.next;
	}
	for (; l; l = l->next) {
		if (tw_of_node(l)->tw_family == st->family) {
			st->phase = tcp_proc_phase::time_wait;
			return tw_of_node(l);
		}
	}
	st->bucket++;
	return tcp_proc_first_established(st);
}

// The entry after cur (null: the first entry of the listing).
void* tcp_proc_next(tcp_proc_state* st, void* cur)
{
	if (!cur || st->phase == tcp_proc_phase::listening || st->phase == tcp_proc_phase::pending_requests) {
		if (void* v = tcp_proc_next_listening(st, cur))
			return v;
		st->bucket = 0;
		return tcp_proc_first_established(st);
	}
	return tcp_proc_next_established(st, cur);
}

// The entry of index pos (0 the first), counting from the beginning.
void* tcp_proc_seek(tcp_proc_state* st, loff_t pos)
{
	st->num = 0;
	void* v = tcp_proc_next(st, nullptr);
	while (v && pos-- > 0) {
		v = tcp_proc_next(st, v);
		st->num++;
	}
	return v;
}

// The tables' lock (soft interrupts off) is held from start to stop: the
// listing never copies to user space in between.
void* tcp_proc_seq_start(seq_stream* seq, loff_t* pos) __no_lock_analysis
{
	local_bh_disable();
	spin_lock(&tcp_hashinfo.lock);
	if (*pos == 0)
		return seq_start_token;
	return tcp_proc_seek(state_of(seq), *pos - 1);
}

void* tcp_proc_seq_next(seq_stream* seq, void* v, loff_t* pos)
{
	tcp_proc_state* st = state_of(seq);
	++*pos;
	if (v == seq_start_token)
		return tcp_proc_seek(st, 0);
	st->num++;
	return tcp_proc_next(st, v);
}

void tcp_proc_seq_stop(seq_stream*, void*) __no_lock_analysis
{
	spin_unlock(&tcp_hashinfo.lock);
	local_bh_enable();
}

// Times to expiry in clock ticks of 100 per second, never negative.
unsigned long clock_t_of(long ticks) { return ticks < 0 ? 0 : static_cast<unsigned long>(ticks) / (HZ / 100); }

constexpr int TCP_PROC_LINE = 149;

void tcp_proc_line(seq_stream* seq, const char* line, int len)
{
	seq_printf(seq, "%s%*s\n", line, len < TCP_PROC_LINE ? TCP_PROC_LINE - len : 0, "");
}

// The address columns of a sock, request or time-wait sock show 0: a
// kernel address is no business of a reader.
int tcp_proc_sock_line(char* line, size_t size, sock* sk, int num)
{
	inet_sock* inet = inet_sk(sk);
	inet_connection_sock* icsk = inet_csk(sk);
	tcp_conn_sock* tp = tcp_sk(sk);
	int timer_active = 0;
	long timer_expires = 0;
	if (icsk->pending_timer == ICSK_TIME_RETRANS) {
		timer_active = 1;
		timer_expires = static_cast<long>(icsk->timeout - jiffies);
	} else if (icsk->pending_timer == ICSK_TIME_PROBE0) {
		timer_active = 4;
		timer_expires = static_cast<long>(icsk->timeout - jiffies);
	} else if (timer_pending(&sk->sk_timer)) {
		timer_active = 2;
		timer_expires = static_cast<long>(sk->sk_timer.expires - jiffies);
	}
	u32 rx_queue = sk->sk_state == TCP_LISTEN ? static_cast<u32>(sk->sk_ack_backlog) : tp->rcv_nxt - tp->read_seq;
	return snprintf(line, size,
		"%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %d %lu %lu %u %u %d", num,
		inet->rcv_saddr, ntohs(inet->sport), inet->daddr, ntohs(inet->dport), sk->sk_state,
		tp->write_end_seq - tp->snd_una, rx_queue, timer_active, clock_t_of(timer_expires), icsk->retransmits,
		sock_i_uid(sk), icsk->probes_out, sock_i_ino(sk), atomic_read(&sk->sk_refcnt), 0,
		static_cast<unsigned long>(icsk->rto / (HZ / 100)), static_cast<unsigned long>(icsk->ack_delay / (HZ / 100)),
		(icsk->quick_acks << 1) | icsk->interactive, tp->cwnd,
		tp->ssthresh >= 0xFFFF ? -1 : static_cast<int>(tp->ssthresh));
}

int tcp_proc_request_line(char* line, size_t size, const sock* listener, const request_sock* req, int num)
{
	const inet_sock* inet = inet_sk(listener);
	return snprintf(line, size, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %u %d %d", num,
		req->loc_addr, ntohs(inet->sport), req->rmt_addr, ntohs(req->rmt_port), TCP_SYN_RECV, 0, 0, 1,
		clock_t_of(static_cast<long>(req->expires - jiffies)), req->retrans, sock_i_uid(const_cast<sock*>(listener)),
		0, 0u, atomic_read(&listener->sk_refcnt), 0);
}

int tcp_proc_time_wait_line(char* line, size_t size, const tw_sock* tw, int num)
{
	return snprintf(line, size, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %d", num,
		tw->tw_rcv_saddr, ntohs(tw->tw_sport), tw->tw_daddr, ntohs(tw->tw_dport), tw->tw_substate, 0, 0, 3,
		clock_t_of(static_cast<long>(tw->tw_ttd - jiffies)), 0, 0, 0, 0, atomic_read(&tw->tw_refcnt), 0);
}

int tcp_proc_seq_show(seq_stream* seq, void* v)
{
	if (v == seq_start_token) {
		seq_printf(seq, "%-*s\n", TCP_PROC_LINE,
			"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
		return 0;
	}
	tcp_proc_state* st = state_of(seq);
	char line[200];
	int len = 0;
	switch (st->phase) {
	case tcp_proc_phase::listening:
	case tcp_proc_phase::established:
		len = tcp_proc_sock_line(line, sizeof(line), static_cast<sock*>(v), st->num);
		break;
	case tcp_proc_phase::pending_requests:
		len = tcp_proc_request_line(line, sizeof(line), st->listener, static_cast<request_sock*>(v), st->num);
		break;
	case tcp_proc_phase::time_wait:
		len = tcp_proc_time_wait_line(line, sizeof(line), static_cast<tw_sock*>(v), st->num);
		break;
	}
	tcp_proc_line(seq, line, len);
	return 0;
}

constexpr seq_ops tcp_proc_seq_ops = { tcp_proc_seq_start, tcp_proc_seq_stop, tcp_proc_seq_next, tcp_proc_seq_show };

int tcp_proc_seq_open(inode* ino, file* f)
{
	const auto* afinfo = static_cast<const tcp_seq_afinfo*>(PDE(ino)->data);
	int err = seq_open_net(ino, f, &tcp_proc_seq_ops, sizeof(tcp_proc_state));
	if (err)
		return err;
	state_of(static_cast<seq_stream*>(f->private_data))->family = afinfo ? afinfo->family : AF_INET;
	return 0;
}

const file_ops tcp_proc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tcp_proc_seq_open,
	.release = seq_release_net,
};

tcp_seq_afinfo tcp4_seq_afinfo = { "tcp", AF_INET, &tcp_proc_seq_fops };

int tcp4_proc_net_init(net_namespace* net) { return tcp_proc_register(net, &tcp4_seq_afinfo); }
void tcp4_proc_net_exit(net_namespace* net) { tcp_proc_unregister(net, &tcp4_seq_afinfo); }

pernet_operations tcp4_net_ops = { {}, tcp4_proc_net_init, tcp4_proc_net_exit };

} // namespace

int tcp_proc_register(net_namespace* net, tcp_seq_afinfo* afinfo)
{
	return proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo) ? 0 : -ENOMEM;
}

void tcp_proc_unregister(net_namespace* net, tcp_seq_afinfo* afinfo) { proc_net_remove(net, afinfo->name); }

int tcp4_proc_setup() { return register_pernet_subsys(&tcp4_net_ops); }
void tcp4_proc_teardown() { unregister_pernet_subsys(&tcp4_net_ops); }
