// Netlink: the message channel between user programs and the kernel
// (family 16, net/netlink/af_netlink.cpp), its message and attribute
// formats (net/netlink/attr.cpp) and the helpers kernel users build
// messages with.
#pragma once
#include <zuvex/net/skbuff.h>
#include <zuvex/string.h>
#include <zuvex/types.h>

struct sock;
struct file;
struct mutex;
struct module;
struct net_namespace;
struct notifier;

constexpr int MAX_LINKS = 32;
// Protocols with fixed numbers here.
constexpr int NETLINK_ROUTE = 0, NETLINK_INET_DIAG = 4, NETLINK_KOBJECT_UEVENT = 15, NETLINK_GENERIC = 16;
constexpr int SOL_NETLINK = 270;
constexpr int NETLINK_ADD_MEMBERSHIP = 1, NETLINK_DROP_MEMBERSHIP = 2, NETLINK_PKTINFO = 3;

struct sockaddr_nl {
	u16 nl_family;
	u16 nl_pad;
	u32 nl_pid;
	u32 nl_groups;
};
static_assert(sizeof(sockaddr_nl) == 12);

struct nlmsghdr {
	u32 nlmsg_len;
	u16 nlmsg_type;
	u16 nlmsg_flags;
	u32 nlmsg_seq;
	u32 nlmsg_pid;
};
static_assert(sizeof(nlmsghdr) == 16);

constexpr u16 NLM_F_REQUEST = 0x1, NLM_F_MULTI = 0x2, NLM_F_ACK = 0x4, NLM_F_ECHO = 0x8, NLM_F_ROOT = 0x100,
	NLM_F_MATCH = 0x200, NLM_F_ATOMIC = 0x400, NLM_F_DUMP = 0x300, NLM_F_REPLACE = 0x100, NLM_F_EXCL = 0x200,
	NLM_F_CREATE = 0x400, NLM_F_APPEND = 0x800;
constexpr u16 NLMSG_NOOP = 1, NLMSG_ERROR = 2, NLMSG_DONE = 3, NLMSG_OVERRUN = 4, NLMSG_MIN_TYPE = 16;

struct nlmsgerr {
	int error;
	nlmsghdr msg;
};
static_assert(sizeof(nlmsgerr) == 20);

struct nl_pktinfo {
	u32 group;
};

constexpr int NLMSG_ALIGNTO = 4;
constexpr int nlmsg_align(int len) { return (len + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1); }
constexpr int NLMSG_HDRLEN = nlmsg_align(sizeof(nlmsghdr));
constexpr int nlmsg_length(int payload) { return payload + NLMSG_HDRLEN; }
constexpr int nlmsg_total_size(int payload) { return nlmsg_align(nlmsg_length(payload)); }
inline void* nlmsg_data(const nlmsghdr* nlh) { return reinterpret_cast<char*>(const_cast<nlmsghdr*>(nlh)) + NLMSG_HDRLEN; }
inline int nlmsg_len(const nlmsghdr* nlh) { return nlh->nlmsg_len - NLMSG_HDRLEN; }
// Default and largest sizes of kernel-built messages.
constexpr unsigned NLMSG_GOODSIZE = 4096 - 384;
static_assert(NLMSG_GOODSIZE == 3712);
constexpr unsigned NLMSG_DEFAULT_SIZE = NLMSG_GOODSIZE - NLMSG_HDRLEN;

// What a netlink buffer carries in its control block.
struct netlink_skb_parms {
	u32 creds_pid;
	u32 creds_uid;
	u32 creds_gid;
	u32 pid;                    // sender's port id
	u32 dst_group;
	u64 eff_cap;
	u32 loginuid;
	u32 sessionid;
	u32 sid;
};
static_assert(sizeof(netlink_skb_parms) <= sizeof(skbuff::cb));
inline netlink_skb_parms* NETLINK_CB(skbuff* skb) { return reinterpret_cast<netlink_skb_parms*>(skb->cb); }

// A dump in progress.
struct netlink_callback {
	skbuff* skb;
	const nlmsghdr* nlh;
	int (*dump)(skbuff* skb, netlink_callback* cb);
	int (*done)(netlink_callback* cb);
	int family;
	long args[6];
};

struct netlink_notify {
	net_namespace* net;
	u32 pid;
	int protocol;
};
constexpr unsigned long NETLINK_URELEASE = 1;

sock* netlink_kernel_create(net_namespace* net, int unit, unsigned groups, void (*input)(skbuff* skb),
	mutex* cb_mutex, module* owner);
void netlink_kernel_release(sock* sk);
int netlink_unicast(sock* ssk, skbuff* skb, u32 pid, int nonblock);
// A netlink sock behind a descriptor's file, with a reference; -ENOTSOCK
// or -EINVAL (not netlink).
sock* netlink_sock_from_file(file* f);
// Charges skb to sk, waiting up to *timeo for room: 0 when charged, 1 to
// look the sock up again, or an error (skb and the reference dropped).
[[nodiscard]] int netlink_attach_skb_wait(sock* sk, skbuff* skb, long* timeo);
// Queues an attached buffer for the sock's reader and drops the reference.
void netlink_deliver_attached_skb(sock* sk, skbuff* skb);
// Frees an attached buffer never delivered and drops the reference.
void netlink_release_attached_skb(sock* sk, skbuff* skb);
int netlink_broadcast(sock* ssk, skbuff* skb, u32 pid, u32 group, gfp_t allocation);
int nlmsg_notify(sock* sk, skbuff* skb, u32 pid, unsigned group, int report, gfp_t flags);
void netlink_set_err(sock* ssk, u32 pid, u32 group, int code);
int netlink_has_listeners(sock* sk, unsigned group);
[[nodiscard]] int netlink_change_ngroups(sock* sk, unsigned groups);
void netlink_clear_multicast_users(sock* sk, unsigned group);
int netlink_dump_start(sock* ssk, skbuff* skb, const nlmsghdr* nlh, int (*dump)(skbuff*, netlink_callback*),
	int (*done)(netlink_callback*));
void netlink_ack(skbuff* in_skb, nlmsghdr* nlh, int err);
int netlink_rcv_skb(skbuff* skb, int (*cb)(skbuff*, nlmsghdr*));
constexpr unsigned NL_NONROOT_RECV = 1, NL_NONROOT_SEND = 2;
void netlink_set_nonroot(int protocol, unsigned flags);
int netlink_register_notifier(notifier* nb);
int netlink_unregister_notifier(notifier* nb);
// For tests: the number of netlink socks alive.
int netlink_socks_alive();

// Starts a message at the tail of skb; none when it does not fit.
inline nlmsghdr* nlmsg_put(skbuff* skb, u32 pid, u32 seq, int type, int payload, int flags)
{
	int size = nlmsg_length(payload);
	if (skb_tailroom(skb) < nlmsg_total_size(payload))
		return nullptr;
	auto* nlh = reinterpret_cast<nlmsghdr*>(skb_put(skb, nlmsg_align(size)));
	nlh->nlmsg_type = type;
	nlh->nlmsg_len = size;
	nlh->nlmsg_flags = flags;
	nlh->nlmsg_pid = pid;
	nlh->nlmsg_seq = seq;
	memset(reinterpret_cast<char*>(nlmsg_data(nlh)) + payload, 0, nlmsg_align(size) - size);
	return nlh;
}
inline skbuff* nlmsg_new(unsigned payload, gfp_t flags) { return alloc_skb(nlmsg_total_size(payload), flags); }
inline int nlmsg_end(skbuff* skb, nlmsghdr* nlh)
{
	nlh->nlmsg_len = skb_tail_pointer(skb) - reinterpret_cast<unsigned char*>(nlh);
	return skb->len;
}
inline void nlmsg_cancel(skbuff* skb, nlmsghdr* nlh)
{
	skb_trim(skb, reinterpret_cast<unsigned char*>(nlh) - skb->data);
}

// Attributes -------------------------------------------------------------------------

struct nlattr {
	u16 nla_len;
	u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);
constexpr u16 NLA_F_NESTED = 1 << 15, NLA_F_NET_BYTEORDER = 1 << 14, NLA_TYPE_MASK = 0x3fff;
constexpr int NLA_ALIGNTO = 4;
constexpr int nla_align(int len) { return (len + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }
constexpr int NLA_HDRLEN = nla_align(sizeof(nlattr));
constexpr int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
constexpr int nla_total_size(int payload) { return nla_align(nla_attr_size(payload)); }
inline int nla_type(const nlattr* nla) { return nla->nla_type & NLA_TYPE_MASK; }
inline void* nla_data(const nlattr* nla) { return reinterpret_cast<char*>(const_cast<nlattr*>(nla)) + NLA_HDRLEN; }
inline int nla_len(const nlattr* nla) { return nla->nla_len - NLA_HDRLEN; }
inline bool nla_ok(const nlattr* nla, int remaining)
{
	return remaining >= static_cast<int>(sizeof(*nla)) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
inline const nlattr* nla_next(const nlattr* nla, int* remaining)
{
	int totlen = nla_align(nla->nla_len);
	*remaining -= totlen;
	return reinterpret_cast<const nlattr*>(reinterpret_cast<const char*>(nla) + totlen);
}
inline u16 nla_get_u16(const nlattr* nla) { return *static_cast<const u16*>(nla_data(nla)); }
inline u32 nla_get_u32(const nlattr* nla) { return *static_cast<const u32*>(nla_data(nla)); }

enum nla_policy_type : u16 {
	NLA_UNSPEC, NLA_U8, NLA_U16, NLA_U32, NLA_U64, NLA_STRING, NLA_FLAG, NLA_MSECS, NLA_NESTED,
	NLA_NESTED_COMPAT, NLA_NUL_STRING, NLA_BINARY, NLA_TYPE_MAX = NLA_BINARY,
};

struct nla_policy {
	u16 type;
	u16 len;
};

[[nodiscard]] int nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy);
[[nodiscard]] int nla_parse(const nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy);
const nlattr* nla_find(const nlattr* head, int len, int attrtype);
size_t nla_strlcpy(char* dst, const nlattr* nla, size_t dstsize);
int nla_memcpy(void* dest, const nlattr* src, int count);
int nla_memcmp(const nlattr* nla, const void* data, size_t size);
int nla_strcmp(const nlattr* nla, const char* str);
nlattr* __nla_reserve(skbuff* skb, int attrtype, int attrlen);
void* __nla_reserve_nohdr(skbuff* skb, int attrlen);
nlattr* nla_reserve(skbuff* skb, int attrtype, int attrlen);
void* nla_reserve_nohdr(skbuff* skb, int attrlen);
void __nla_put(skbuff* skb, int attrtype, int attrlen, const void* data);
void __nla_put_nohdr(skbuff* skb, int attrlen, const void* data);
[[nodiscard]] int nla_put(skbuff* skb, int attrtype, int attrlen, const void* data);
[[nodiscard]] int nla_put_nohdr(skbuff* skb, int attrlen, const void* data);
[[nodiscard]] int nla_append(skbuff* skb, int attrlen, const void* data);
[[nodiscard]] inline int nla_put_u16(skbuff* skb, int type, u16 v) { return nla_put(skb, type, sizeof(v), &v); }
[[nodiscard]] inline int nla_put_u32(skbuff* skb, int type, u32 v) { return nla_put(skb, type, sizeof(v), &v); }
[[nodiscard]] inline int nla_put_string(skbuff* skb, int type, const char* s)
{
	return nla_put(skb, type, strlen(s) + 1, s);
}
// A nested attribute: start, fill, end (or cancel).
inline nlattr* nla_nest_start(skbuff* skb, int attrtype)
{
	auto* start = reinterpret_cast<nlattr*>(skb_tail_pointer(skb));
	if (nla_put(skb, attrtype, 0, nullptr) < 0)
		return nullptr;
	return start;
}
inline int nla_nest_end(skbuff* skb, nlattr* start)
{
	start->nla_len = skb_tail_pointer(skb) - reinterpret_cast<unsigned char*>(start);
	return skb->len;
}
inline void nla_nest_cancel(skbuff* skb, nlattr* start)
{
	skb_trim(skb, reinterpret_cast<unsigned char*>(start) - skb->data);
}
