// The TCP handler of socket diagnostics: TCP's tables, the queue figures
// of a connection or listener and the TCP information block.
#include <zuvex/net/inet_diag.h>
#include <zuvex/net/tcp.h>
#include <zuvex/init.h>

namespace {

void tcp_diag_fill_info(sock* sk, inet_diag_msg* r, void* info)
{
	const tcp_conn_sock* tp = tcp_sk(sk);
	if (sk->sk_state == TCP_LISTEN) {
		r->rqueue = sk->sk_ack_backlog;
		r->wqueue = sk->sk_max_ack_backlog;
	} else {
		r->rqueue = tp->rcv_nxt - tp->read_seq;
		r->wqueue = tp->write_end_seq - tp->snd_una;
	}
	if (info)
		tcp_get_info(sk, static_cast<tcp_conn_info*>(info));
}

const inet_diag_handler tcp_diag_handler = {
	.hashinfo = &tcp_hashinfo,
	.fill_info = tcp_diag_fill_info,
	.type = TCPDIAG_GETSOCK,
	.info_size = sizeof(tcp_conn_info),
};

int __init tcp_diag_setup() { return inet_diag_register(&tcp_diag_handler); }

} // namespace

device_initcall(tcp_diag_setup);
