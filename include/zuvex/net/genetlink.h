// Generic netlink (net/netlink/genetlink.cpp): many small kernel services
// over netlink protocol 16, each a family with commands, attribute
// policies and multicast groups, and the controller "nlctrl" that
// resolves family names.
#pragma once
#include <zuvex/list.h>
#include <zuvex/net/netlink.h>

// Lays out the 4-byte header behind the netlink header, the records a service registers, and
// inline helpers that build messages. A sender calls genlmsg_put, adds its payload, and hands the
// pointer it got to genlmsg_end, or to genlmsg_cancel to give up. Both find the netlink header by
// stepping back from that pointer, and genlmsg_unicast sends the buffer through the shared
// genl_sock.
constexpr unsigned GENL_NAMSIZ = 16;
constexpr unsigned GENL_MIN_ID = NLMSG_MIN_TYPE, GENL_MAX_ID = 1023, GENL_ID_GENERATE = 0, GENL_ID_CTRL = 16;
constexpr unsigned GENL_ADMIN_PERM = 1, GENL_CMD_CAP_DO = 2, GENL_CMD_CAP_DUMP = 4, GENL_CMD_CAP_HASPOL = 8;

struct genlmsghdr {
	u8 cmd;
	u8 version;
	u16 reserved;
};
static_assert(sizeof(genlmsghdr) == 4);
constexpr int GENL_HDRLEN = nlmsg_align(sizeof(genlmsghdr));

// Controller commands and attributes.
enum : u8 {
	CTRL_CMD_UNSPEC, CTRL_CMD_NEWFAMILY, CTRL_CMD_DELFAMILY, CTRL_CMD_GETFAMILY, CTRL_CMD_NEWOPS, CTRL_CMD_DELOPS,
	CTRL_CMD_GETOPS, CTRL_CMD_NEWMCAST_GRP, CTRL_CMD_DELMCAST_GRP,
};
enum : int {
	CTRL_ATTR_UNSPEC, CTRL_ATTR_FAMILY_ID, CTRL_ATTR_FAMILY_NAME, CTRL_ATTR_VERSION, CTRL_ATTR_HDRSIZE,
	// The maximum repeats the last attribute, 7, so a table indexed by attribute number needs 8
	// entries.
	CTRL_ATTR_MAXATTR, CTRL_ATTR_OPS, CTRL_ATTR_MCAST_GROUPS, CTRL_ATTR_MAX = CTRL_ATTR_MCAST_GROUPS,
};
enum : int { CTRL_ATTR_OP_UNSPEC, CTRL_ATTR_OP_ID, CTRL_ATTR_OP_FLAGS };
enum : int { CTRL_ATTR_MCAST_GRP_UNSPEC, CTRL_ATTR_MCAST_GRP_NAME, CTRL_ATTR_MCAST_GRP_ID };

struct genl_family;

struct genl_multicast_group {
	genl_family* family;
	list_head list;
	char name[GENL_NAMSIZ];
	u32 id;
};

struct genl_family {
	unsigned id;
	// Bytes genlmsg_put reserves between the generic header and the attributes; 0 reserves none.
	unsigned hdrsize;
	char name[GENL_NAMSIZ];
	unsigned version;
	unsigned maxattr;
	const nlattr** attrbuf;
	list_head ops_list;
	list_head family_list;
	list_head mcast_groups;
};

struct genl_info {
	u32 snd_seq;
	u32 snd_pid;
	nlmsghdr* nlhdr;
	genlmsghdr* genlhdr;
	void* userhdr;
	const nlattr** attrs;
};

struct genl_ops {
	u8 cmd;
	unsigned flags;
	const nla_policy* policy;
	int (*doit)(skbuff* skb, genl_info* info);
	int (*dumpit)(skbuff* skb, netlink_callback* cb);
	int (*done)(netlink_callback* cb);
	list_head ops_list;
};

[[nodiscard]] int genl_register_family(genl_family* family);
int genl_unregister_family(genl_family* family);
[[nodiscard]] int genl_register_ops(genl_family* family, genl_ops* ops);
int genl_unregister_ops(genl_family* family, genl_ops* ops);
[[nodiscard]] int genl_register_mc_group(genl_family* family, genl_multicast_group* grp);
void genl_unregister_mc_group(genl_family* family, genl_multicast_group* grp);
extern sock* genl_sock;

// Starts a generic message (netlink and generic headers) at skb's tail.
inline void* genlmsg_put(skbuff* skb, u32 pid, u32 seq, const genl_family* family, int flags, u8 cmd)
{
	nlmsghdr* nlh = nlmsg_put(skb, pid, seq, family->id, GENL_HDRLEN + family->hdrsize, flags);
	// Nothing is written on failure, so callers must test for null before adding to the message or
	// ending it.
	if (!nlh)
		return nullptr;
	auto* hdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
	hdr->cmd = cmd;
	hdr->version = family->version;
	hdr->reserved = 0;
	// With a nonzero hdrsize this is the family's own header, not the first attribute.
	return reinterpret_cast<char*>(hdr) + GENL_HDRLEN;
}
inline int genlmsg_end(skbuff* skb, void* hdr)
{
	// Undoes both header lengths: with 4 and 16 bytes, the nlmsghdr lies 20 before hdr. A pointer
	// already moved past the family's header would miss it.
	return nlmsg_end(skb, reinterpret_cast<nlmsghdr*>(static_cast<char*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
}
inline void genlmsg_cancel(skbuff* skb, void* hdr)
{
	nlmsg_cancel(skb, reinterpret_cast<nlmsghdr*>(static_cast<char*>(hdr) - GENL_HDRLEN - NLMSG_HDRLEN));
}
inline int genlmsg_unicast(skbuff* skb, u32 pid) { return netlink_unicast(genl_sock, skb, pid, 0x40); }
