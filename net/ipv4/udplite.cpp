// UDP-Lite: the shared UDP code over a table of its own, protocol 136,
// with partial checksum coverage.
#include <zuvex/net/udp.h>
#include <zuvex/net/protocol.h>
#include <zuvex/net/socket.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>

udp_table udplite_table;

namespace {

int udplite_sk_init(sock* sk)
{
	udp_sk(sk)->pcflag = UDPLITE_BIT;
	return 0;
}

void udplite_close(sock* sk, long) { sk_common_release(sk); }
void udplite_hash(sock*) {}

const inet_proto_handler udplite_protocol = {
	.receive = udplite_receive,
	.error = udplite_icmp_error,
	.flags = INET_PROTO_NOPOLICY | INET_PROTO_NETNS_OK,
};

inet_protosw udplite4_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplite_prot,
	.ops = &inet_dgram_ops,
	.capability = -1,
	.no_check = 0,
	.flags = INET_PROTOSW_PERMANENT,
};

} // namespace

int udplite_receive(skbuff* skb) { return udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }
void udplite_icmp_error(skbuff* skb, u32 info) { udp4_lib_err(skb, info, &udplite_table); }

proto udplite_prot = {
	.close = udplite_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udplite_sk_init,
	.destroy = udp_destroy,
	.setsockopt = udp_setsockopt_entry,
	.getsockopt = udp_getsockopt_entry,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_receive_message,
	.sendpage = udp_send_page,
	.backlog_rcv = udp_queue_to_sock,
	.hash = udplite_hash,
	.unhash = udp_lib_unhash,
	.get_port = udp_v4_get_port,
	.obj_size = sizeof(udp_sock),
	.hashinfo = &udplite_table,
	.name = "UDP-Lite",
};

void __init udplite4_register()
{
	udp_table_setup(&udplite_table);
	if (proto_register(&udplite_prot, 1)) {
		printk(KERN_CRIT "%s: Cannot add UDP-Lite protocol.\n", "udplite4_register");
		return;
	}
	if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0) {
		proto_unregister(&udplite_prot);
		printk(KERN_CRIT "%s: Cannot add UDP-Lite protocol.\n", "udplite4_register");
		return;
	}
	inet_register_protosw(&udplite4_protosw);
	if (udp_proc_register(&udplite_table, "udplite"))
		printk(KERN_ERR "%s: Cannot register /proc!\n", "udplite4_register");
}
