// UDP and UDP-Lite (net/ipv4/udp.cpp, net/ipv4/udplite.cpp): the tables of
// bound socks, port selection, lookup, receive with checksum and coverage
// checks, broadcast delivery, corked sending, the options, ICMP errors and
// /proc/net/udp and udplite.
#pragma once
#include <zuvex/net/inet_sock.h>
#include <zuvex/spinlock.h>

struct poll_hook;
struct file;
struct socket;

struct udphdr {
	u16 source;
	u16 dest;
	u16 len;
	u16 check;
};
static_assert(sizeof(udphdr) == 8);
inline udphdr* udp_hdr(const skbuff* skb) { return reinterpret_cast<udphdr*>(skb->transport_header); }

constexpr unsigned UDP_HTABLE_SIZE = 128;

// A chain ends in a marker whose value names the chain, so a lock-free
// reader that was moved to another chain notices and starts again.
struct udp_hslot {
	hlist_link* first;
	spinlock_t lock;
};
struct udp_table {
	udp_hslot hash[UDP_HTABLE_SIZE];
};
extern udp_table udp_table_v4;
extern udp_table udplite_table;
constexpr bool udp_chain_end(const hlist_link* p) { return reinterpret_cast<uintptr>(p) & 1; }
constexpr unsigned udp_chain_index(const hlist_link* p) { return static_cast<unsigned>(reinterpret_cast<uintptr>(p) >> 1); }

struct udp_sock {
	inet_sock inet;
	int pending;         // 0 or AF_INET while data is corked
	unsigned corkflag;   // UDP_CORK
	u16 encap_type;
	int (*encap_rcv)(sock* sk, skbuff* skb);
	int len;             // corked bytes including the header
	u8 pcflag;           // UDPLITE_BIT, UDPLITE_SEND_CC, UDPLITE_RECV_CC
	u16 pcslen;          // sender coverage
	u16 pcrlen;          // receiver minimum coverage
};
inline udp_sock* udp_sk(const sock* sk) { return reinterpret_cast<udp_sock*>(const_cast<sock*>(sk)); }
constexpr u8 UDPLITE_BIT = 1, UDPLITE_SEND_CC = 2, UDPLITE_RECV_CC = 4;

// The receive control block: behind the IP block.
struct udp_skb_cb {
	ip_skb_cb h;
	u16 cscov;
	u8 partial_cov;
};
inline udp_skb_cb* UDP_SKB_CB(skbuff* skb) { return reinterpret_cast<udp_skb_cb*>(skb->cb); }

constexpr int SOL_UDP = 17, SOL_UDPLITE = 136;
constexpr int UDP_CORK = 1, UDP_ENCAP = 100, UDPLITE_SEND_CSCOV = 10, UDPLITE_RECV_CSCOV = 11;
constexpr int UDP_ENCAP_ESPINUDP_NON_IKE = 1, UDP_ENCAP_ESPINUDP = 2, UDP_ENCAP_L2TPINUDP = 3;

extern proto udp_prot;
extern proto udplite_prot;
extern int sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min;
extern int sysctl_udp_wmem_min;
extern atomic_t udp_memory_allocated;

[[nodiscard]] int udp_lib_get_port(sock* sk, unsigned short snum, int (*saddr_comp)(const sock*, const sock*));
int udp_v4_get_port(sock* sk, unsigned short snum);
void udp_lib_unhash(sock* sk);
[[nodiscard]] sock* udp4_lib_lookup(net_namespace* net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif);
int udp_receive(skbuff* skb);
int udplite_receive(skbuff* skb);
void udp_icmp_error(skbuff* skb, u32 info);
void udplite_icmp_error(skbuff* skb, u32 info);
int udp_sendmsg(kiocb* iocb, sock* sk, msghdr* msg, size_t len);
int udp_receive_message(kiocb* iocb, sock* sk, msghdr* msg, size_t len, int noblock, int flags, int* addr_len);
unsigned udp_poll(file* f, socket* so, poll_hook* wait);
int udp_ioctl(sock* sk, int cmd, unsigned long arg);
int udp_disconnect(sock* sk, int flags);
void udp_flush_pending_frames(sock* sk);
int udp_lib_setsockopt(sock* sk, int level, int optname, user_ptr<char> optval, int optlen, int (*push)(sock*));
int udp_lib_getsockopt(sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
int udp_queue_to_sock(sock* sk, skbuff* skb);
int udp4_lib_rcv(skbuff* skb, udp_table* table, int proto);
void udp4_lib_err(skbuff* skb, u32 info, udp_table* table);
void udp_destroy(sock* sk);
int udp_setsockopt_entry(sock* sk, int level, int optname, user_ptr<char> optval, int optlen);
int udp_getsockopt_entry(sock* sk, int level, int optname, user_ptr<char> optval, user_ptr<int> optlen);
int udp_send_page(sock* sk, page* pg, int offset, size_t size, int flags);
void udp_table_setup(udp_table* table);
void udp_setup();
// /proc/net/udp (mode 0444): 0 or -ENOMEM; the exit removes it.
[[nodiscard]] int udp4_proc_net_init(net_namespace* net);
void udp4_proc_net_exit(net_namespace* net);
bool udp_lib_checksum_bad(skbuff* skb);
void udplite4_register();
[[nodiscard]] int udp_proc_register(udp_table* table, const char* name);
void udp_proc_unregister(const char* name);
