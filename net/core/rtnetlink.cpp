// Routing netlink: the configuration mutex, the handler table with its
// receive dispatcher, link kinds, the link messages (new, delete, get,
// set, dump) and the link notifications sent on device events.
#include "dev_internal.h"
#include <zuvex/security.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/pkt_sched.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/core.h>
#include <zuvex/net/socket.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/module.h>
#include <zuvex/mutex.h>
#include <zuvex/pid.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// Serializes configuration changes. rtnetlink_init also gives it to the netlink socket as the
// mutex for dumps, which is why a dump must not be started with it held.
mutex rtnl_config_mutex = { {1}, {}, { &rtnl_config_mutex.wait_list, &rtnl_config_mutex.wait_list } };

// One table slot for a message type: doit answers a single request, dumpit fills a listing in
// pieces. Either may be null.
struct rtnl_link {
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
};
constexpr int RTM_NR_MSGTYPES = RTM_MAX + 1 - RTM_NEWLINK;
static_assert(RTM_NR_MSGTYPES == 64);
// Each family's table has RTM_NR_MSGTYPES slots and is allocated at its first registration. A null
// entry means the family has no handlers of its own, and lookups fall back to family 0.
rtnl_link* rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

// Per message family: minimum length (header included) and highest attribute.
constexpr u8 rtm_min[RTM_NR_MSGTYPES / 4] = { 32, 24, 28, 28, 28, 36, 36, 36, 20, 0, 0, 0, 20, 0, 0, 0 };
constexpr u8 rta_max[RTM_NR_MSGTYPES / 4] = { 20, 7, 15, 4, 16, 8, 8, 8, 1, 0, 0, 0, 8, 0, 0, 0 };
// Multicast and anycast messages are 17 bytes at least (the header and a
// family byte).
constexpr u8 rtm_min_fixup(int fam) { return fam == 10 || fam == 11 ? 17 : rtm_min[fam]; }
// Must be at least the largest value in rta_max, which is 20: attribute n is kept at index n - 1,
// so 20 lands in the last entry.
constexpr unsigned RTA_BUF_ENTRIES = 20;
// A single buffer shared by all requests. The configuration mutex protects it, and its contents
// point into the message being handled.
const nlattr** rta_buf;

list_head link_ops = { &link_ops, &link_ops };

// Positional: the row number is the attribute number, so a row cannot be dropped or moved. String
// limits are one below the buffer size to leave room for the terminator, and an empty row sets no
// requirement.
const nla_policy ifla_policy[IFLA_MAX + 1] = {
	{},
	{ NLA_BINARY, MAX_ADDR_LEN },   // IFLA_ADDRESS
	{ NLA_BINARY, MAX_ADDR_LEN },   // IFLA_BROADCAST
	{ NLA_STRING, IFNAMSIZ - 1 },   // IFLA_IFNAME
	{ NLA_U32, 0 },                 // IFLA_MTU
	{ NLA_U32, 0 },                 // IFLA_LINK
	{}, {}, {}, {}, {}, {}, {},
	{ NLA_U32, 0 },                 // IFLA_TXQLEN
	{ NLA_UNSPEC, 0 },              // IFLA_MAP (length checked by hand)
	{ NLA_U32, 0 },                 // IFLA_WEIGHT
	{ NLA_U8, 0 },                  // IFLA_OPERSTATE
	{ NLA_U8, 0 },                  // IFLA_LINKMODE
	{ NLA_NESTED, 0 },              // IFLA_LINKINFO
	{ NLA_U32, 0 },                 // IFLA_NET_NS_PID
	{ NLA_STRING, IFALIASZ - 1 },   // IFLA_IFALIAS
};

const nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
	{},
	{ NLA_STRING, 0 },   // IFLA_INFO_KIND
	{ NLA_NESTED, 0 },   // IFLA_INFO_DATA
	{},
};


// Limits a copy to MAX_ADDR_LEN, so an oversized attribute cannot run past the address arrays of
// the device.
size_t attr_copy_len(const nlattr* a)
{
	int n = nla_len(a);
	return n < static_cast<int>(MAX_ADDR_LEN) ? n : MAX_ADDR_LEN;
}

// Looks at the first transmit queue alone, and returns null when there are no queues or no qdisc
// is attached.
const char* qdisc_sleeping_id(const net_device* dev)
{
	const qdisc* q = dev->tx_queue_count ? dev->tx_queues[0].qdisc_sleeping : nullptr;
	return q ? q->ops->id : nullptr;
}

// Linear search by exact name. The list changes under the configuration mutex, so callers hold it
// too.
rtnl_link_ops* rtnl_link_ops_get(const char* kind)
{
	list_for_each(pos, &link_ops) {
		auto* ops = container_of(pos, &rtnl_link_ops::list);
		if (!strcmp(ops->kind, kind))
			return ops;
	}
	return nullptr;
}

sock* rtnl_sock() { return init_net.rtnl_sock; }

// Attributes start after the fixed link header, rounded up to attribute alignment. ifla_attrlen
// subtracts the same amount, so the two must stay in step.
const nlattr* ifla_attrs(const nlmsghdr* nlh)
{
	return reinterpret_cast<const nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + nla_align(sizeof(ifinfomsg)));
}
int ifla_attrlen(const nlmsghdr* nlh)
{
	return static_cast<int>(nlh->nlmsg_len) - nlmsg_length(nla_align(sizeof(ifinfomsg)));
}

// Parses the attributes of a link message into tb (IFLA_MAX + 1 entries).
int parse_ifla(const nlmsghdr* nlh, const nlattr** tb)
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_length(sizeof(ifinfomsg))))
		return -EINVAL;
	int attrlen = ifla_attrlen(nlh);
	if (attrlen < 0)
		attrlen = 0;
	int err = nla_parse(tb, IFLA_MAX, ifla_attrs(nlh), attrlen, ifla_policy);
	if (err < 0)
		return err;
	// setlink_map copies exactly 28 bytes from this attribute, so a shorter one would be read past
	// its end. The policy row carries no length for it.
	if (tb[IFLA_MAP] && nla_len(tb[IFLA_MAP]) != 28)
		return -EINVAL;
	return 0;
}

int validate_linkmsg(const net_device* dev, const nlattr** tb)
{
	// Longer addresses pass and shorter ones fail, because the later copies read addr_len bytes:
	// with addr_len 6 a 4-byte attribute is refused. A link still to be created has no device and
	// no length to compare with.
	if (dev) {
		if (tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len)
			return -EINVAL;
		if (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len)
			return -EINVAL;
	}
	return 0;
}

u8 link_operstate(const net_device* dev) { return netif_running(dev) ? dev->operstate : IF_OPER_DOWN; }

// Applies a requested state if the current one allows it. Up is reached from dormant or unknown,
// and not while the device is marked dormant; dormant is reached from up or unknown. Other
// requests leave the state unchanged, without an error.
void set_operstate(net_device* dev, u8 transition, bool send_notification)
{
	u8 operstate = dev->operstate;
	switch (transition) {
	case IF_OPER_UP:
		if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
			operstate = IF_OPER_UP;
		break;
	case IF_OPER_DORMANT:
		if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
			operstate = IF_OPER_DORMANT;
		break;
	default:
		break;
	}
	if (dev->operstate != operstate) {
		{
			// Readers take dev_base_lock for reading, possibly in bottom halves, so bottom halves
			// are disabled while it is held for writing. The lock is released before the
			// notification goes out.
			bh_guard bh;
			write_lock_guard g(&dev_base_lock);
			dev->operstate = operstate;
		}
		if (send_notification)
			netdev_state_change(dev);
	}
}

// A change through the driver: it has the operation and the device is
// present.
int driver_may_change(net_device* dev, bool has_op)
{
	if (!has_op)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return 0;
}

// The I/O map of the request's record, through the driver.
int setlink_map(net_device* dev, const nlattr* a)
{
	if (int err = driver_may_change(dev, dev->ops->set_interface_map))
		return err;
	rtnl_link_ifmap m;
	// The payload is 28 bytes: three 8-byte numbers, a 2-byte irq and two single bytes. Copying
	// sizeof(m) instead could include tail padding that the message does not carry.
	memcpy(&m, nla_data(a), 28);
	// The driver's structure has narrower fields, so the addresses are cut to 32 bits and the I/O
	// base to 16.
	ifmap k = { static_cast<u32>(m.mem_start), static_cast<u32>(m.mem_end), static_cast<u16>(m.base_addr),
		static_cast<u8>(m.irq), m.dma, m.port };
	return dev->ops->set_interface_map(dev, &k);
}

// The hardware address of the request, through the driver.
int setlink_address(net_device* dev, const nlattr* a)
{
	if (int err = driver_may_change(dev, dev->ops->set_hw_address))
		return err;
	// Room for the longest hardware address after the family.
	struct {
		u16 sa_family;
		char sa_data[MAX_ADDR_LEN];
	} sa;
	// The driver expects a socket address whose family is the device type. The copy relies on
	// validate_linkmsg having checked that the attribute holds at least addr_len bytes.
	sa.sa_family = dev->type;
	memcpy(sa.sa_data, nla_data(a), dev->addr_len);
	return dev->ops->set_hw_address(dev, &sa);
}

// Applies the parts of a request one after another and stops at the first failure. Earlier steps
// are not rolled back; modified records that something has changed already, and a caller passes 1
// if it changed the link beforehand.
int do_setlink(net_device* dev, const ifinfomsg* ifm, const nlattr** tb, const char* ifname, int modified)
{
	bool send_addr_notify = false;
	int err = 0;
	if (tb[IFLA_NET_NS_PID]) {
		// One namespace: a process that exists names it.
		if (!find_task_by_vpid(static_cast<int>(nla_get_u32(tb[IFLA_NET_NS_PID])))) {
			err = -ESRCH;
			goto errout;
		}
		err = dev_move_to_namespace(dev, &init_net, ifname);
		if (err)
			goto errout;
		modified = 1;
	}
	if (tb[IFLA_MAP]) {
		err = setlink_map(dev, tb[IFLA_MAP]);
		if (err < 0)
			goto errout;
		modified = 1;
	}
	if (tb[IFLA_ADDRESS]) {
		err = setlink_address(dev, tb[IFLA_ADDRESS]);
		if (err)
			goto errout;
		send_addr_notify = true;
		modified = 1;
	}
	if (tb[IFLA_MTU]) {
		err = dev_set_mtu(dev, static_cast<int>(nla_get_u32(tb[IFLA_MTU])));
		if (err < 0)
			goto errout;
		modified = 1;
	}
	// A rename needs the device to be named by index. Without an index the name was the search
	// key, so it is already the current one.
	if (ifm->ifi_index > 0 && ifname[0]) {
		err = dev_rename(dev, ifname);
		if (err < 0)
			goto errout;
		modified = 1;
	}
	if (tb[IFLA_IFALIAS]) {
		// The payload need not be terminated, so strnlen stops at a terminator or at the
		// attribute's end, whichever comes first.
		err = dev_store_alias(dev, static_cast<const char*>(nla_data(tb[IFLA_IFALIAS])),
			strnlen(static_cast<const char*>(nla_data(tb[IFLA_IFALIAS])), nla_len(tb[IFLA_IFALIAS])));
		if (err < 0)
			goto errout;
		modified = 1;
	}
	if (tb[IFLA_BROADCAST]) {
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), dev->addr_len);
		send_addr_notify = true;
	}
	if (ifm->ifi_flags || ifm->ifi_change) {
		unsigned flags = ifm->ifi_flags;
		// ifi_change selects the bits to take from the request. With current flags 0x1002,
		// ifi_flags 0x1 and ifi_change 0x1 the result is 0x1003. A zero mask means ifi_flags
		// replaces the whole set.
		if (ifm->ifi_change)
			flags = (flags & ifm->ifi_change) | (dev_flags(dev) & ~ifm->ifi_change);
		err = dev_change_flags(dev, flags);
		if (err < 0)
			goto errout;
	}
	// The remaining settings are plain stores that report no error, which is why they follow the
	// steps that can fail.
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, *static_cast<const u8*>(nla_data(tb[IFLA_OPERSTATE])), true);
	if (tb[IFLA_LINKMODE]) {
		bh_guard bh;
		write_lock_guard g(&dev_base_lock);
		dev->link_mode = *static_cast<const u8*>(nla_data(tb[IFLA_LINKMODE]));
	}
	// Clears a positive result that passed the tests for err < 0, so success is reported as 0.
	err = 0;
errout:
	// Tells the administrator that the link is half changed. The rate limit keeps repeated bad
	// requests from flooding the log.
	if (err < 0 && modified && net_ratelimit())
		printk("<4>A link change request failed with some changes comitted already. Interface %s may have been left with an inconsistent configuration, please check.\n",
			dev->name);
	// Also done when a later step failed: the address has changed by then, and listeners have to
	// learn of it.
	if (send_addr_notify)
		netdev_event_notify(NETDEV_CHANGEADDR, dev);
	return err;
}

// The index wins over the name, and an unknown index does not fall back to it. The lookups take no
// reference, so the result is good while the configuration mutex is held.
net_device* link_target(const ifinfomsg* ifm, const char* ifname)
{
	if (ifm->ifi_index > 0)
		return __dev_get_by_index(&init_net, ifm->ifi_index);
	if (ifname[0])
		return __dev_get_by_name(&init_net, ifname);
	return nullptr;
}

// The attributes of a link request and the name it gives (empty if none).
static int parse_link_request(const nlmsghdr* nlh, const nlattr* (&tb)[IFLA_MAX + 1], char (&ifname)[IFNAMSIZ])
{
	ifname[0] = 0;
	int err = parse_ifla(nlh, tb);
	if (err < 0)
		return err;
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	return 0;
}

// The device a request to change or delete a link names by index or by
// name: -EINVAL if it names neither, -ENODEV if there is no such device.
static int existing_link_target(const nlmsghdr* nlh, const nlattr* (&tb)[IFLA_MAX + 1], char (&ifname)[IFNAMSIZ],
				net_device** devp)
{
	int err = parse_link_request(nlh, tb, ifname);
	if (err < 0)
		return err;
	auto* ifm = static_cast<const ifinfomsg*>(nlmsg_data(nlh));
	// Tested before the lookup, so that a request naming nothing differs from one naming an
	// unknown device.
	if (ifm->ifi_index <= 0 && !ifname[0])
		return -EINVAL;
	*devp = link_target(ifm, ifname);
	return *devp ? 0 : -ENODEV;
}

int rtnl_link_set(skbuff*, nlmsghdr* nlh, const nlattr**)
{
	const nlattr* tb[IFLA_MAX + 1];
	char ifname[IFNAMSIZ];
	net_device* dev;
	int err = existing_link_target(nlh, tb, ifname, &dev);
	if (err < 0)
		return err;
	auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
	// The holder drops a reference at the end of the scope. existing_link_target took none, so one
	// is taken on the next line to balance it.
	netdev_ref d(dev);
	netdev_ref_get(dev);
	err = validate_linkmsg(dev, tb);
	if (err < 0)
		return err;
	return do_setlink(dev, ifm, tb, ifname, 0);
}

int rtnl_link_del(skbuff*, nlmsghdr* nlh, const nlattr**)
{
	const nlattr* tb[IFLA_MAX + 1];
	char ifname[IFNAMSIZ];
	net_device* dev;
	int err = existing_link_target(nlh, tb, ifname, &dev);
	if (err < 0)
		return err;
	// A device not created through a link kind has no ops and cannot be deleted by message. For a
	// registered kind dellink is set, since registration fills in a default.
	const rtnl_link_ops* ops = dev->link_kind;
	if (!ops)
		return -EOPNOTSUPP;
	ops->dellink(dev);
	return 0;
}

int rtnl_link_new(skbuff*, nlmsghdr* nlh, const nlattr**) __no_lock_analysis
{
	// Normally one pass. After a module has been loaded the whole request is parsed and looked up
	// again, because the mutex was released meanwhile and devices or kinds may have changed.
	for (bool retried = false;;) {
		const nlattr* tb[IFLA_MAX + 1];
		char ifname[IFNAMSIZ];
		int err = parse_link_request(nlh, tb, ifname);
		if (err < 0)
			return err;
		auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
		net_device* dev = link_target(ifm, ifname);
		err = validate_linkmsg(dev, tb);
		if (err < 0)
			return err;

		const nlattr* linkinfo[IFLA_INFO_MAX + 1] = {};
		char kind[MODULE_NAME_LEN] = "";
		if (tb[IFLA_LINKINFO]) {
			err = nla_parse(linkinfo, IFLA_INFO_MAX, static_cast<const nlattr*>(nla_data(tb[IFLA_LINKINFO])),
				nla_len(tb[IFLA_LINKINFO]), ifla_info_policy);
			if (err < 0)
				return err;
			if (linkinfo[IFLA_INFO_KIND])
				nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
		}
		// ops stays null both when no kind was given and when the kind is unknown. The creation
		// path tells them apart by looking at kind[0].
		rtnl_link_ops* ops = kind[0] ? rtnl_link_ops_get(kind) : nullptr;

		const nlattr* attr[16] = {};
		// Stays null unless the kind takes attributes and the request brings some, so validate,
		// changelink and newlink must accept a null data.
		const nlattr** data = nullptr;
		if (ops) {
			if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
				// attr has 16 entries and parsing fills index 0 to maxtype, so 15 is the highest
				// that fits.
				if (ops->maxtype > 15)
					return -EINVAL;
				err = nla_parse(attr, ops->maxtype, static_cast<const nlattr*>(nla_data(linkinfo[IFLA_INFO_DATA])),
					nla_len(linkinfo[IFLA_INFO_DATA]), ops->policy);
				if (err < 0)
					return err;
				data = attr;
			}
			if (ops->validate) {
				err = ops->validate(tb, data);
				if (err < 0)
					return err;
			}
		}

		// The device exists, so this is a change. NLM_F_EXCL asks for creation only and fails, and
		// replacing a link is not supported.
		if (dev) {
			int modified = 0;
			if (nlh->nlmsg_flags & NLM_F_EXCL)
				return -EEXIST;
			if (nlh->nlmsg_flags & NLM_F_REPLACE)
				return -EOPNOTSUPP;
			if (linkinfo[IFLA_INFO_DATA]) {
				// Kind-specific data can be applied just by the kind that made the device. A
				// different, unknown or missing kind is refused before anything is changed.
				if (!ops || ops != dev->link_kind || !ops->changelink)
					return -EOPNOTSUPP;
				err = ops->changelink(dev, tb, data);
				if (err < 0)
					return err;
				modified = 1;
			}
			return do_setlink(dev, ifm, tb, ifname, modified);
		}

		// From here on the device does not exist. The caller must have asked for creation,
		// otherwise this is a plain lookup failure.
		if (!(nlh->nlmsg_flags & NLM_F_CREATE))
			return -ENODEV;
		// A new link cannot choose its index or start with flags; a request that sets them is
		// refused rather than partly honoured.
		if (ifm->ifi_index || ifm->ifi_flags || ifm->ifi_change)
			return -EOPNOTSUPP;
		if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
			return -EOPNOTSUPP;
		if (!ops) {
			if (kind[0] && !retried) {
				// Loading a module waits for its init code, which may call rtnl_link_register and
				// take this same mutex. Holding it here would deadlock.
				rtnl_unlock_only();
				(void)request_module("rtnl-link-%s", kind);
				rtnl_lock();
				// The loop restarts if the module brought the kind. Otherwise the request ends
				// with -EOPNOTSUPP.
				if (rtnl_link_ops_get(kind)) {
					retried = true;
					continue;
				}
			}
			return -EOPNOTSUPP;
		}
		// Builds a name template: kind "dummy" gives "dummy%d", and rtnl_create_link has the
		// number filled in, for example dummy0.
		if (!ifname[0])
			snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
		dev = rtnl_create_link(&init_net, ifname, ops, tb, &err);
		if (!dev)
			return err;
		if (ops->newlink)
			err = ops->newlink(dev, tb, data);
		else
			err = register_netdevice(dev);
		// The device still belongs to this function when newlink or registration fails, so newlink
		// must not free it on its error path.
		if (err < 0)
			free_netdev(dev);
		return err;
	}
}

int rtnl_link_get(skbuff* skb, nlmsghdr* nlh, const nlattr**)
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_length(sizeof(ifinfomsg))))
		return -EINVAL;
	auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
	if (ifm->ifi_index <= 0)
		return -EINVAL;
	// Takes a reference, unlike the lookups in link_target. The holder below drops it on each
	// return.
	net_device* d = dev_get_by_index(&init_net, ifm->ifi_index);
	if (!d)
		return -ENODEV;
	netdev_ref dev(d);
	skbuff* nskb = nlmsg_new(rtnl_link_msg_size(d), GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	int err = rtnl_link_fill_msg(nskb, d, RTM_NEWLINK, NETLINK_CB(skb)->pid, nlh->nlmsg_seq, 0, 0);
	if (err < 0) {
		// The buffer was sized by rtnl_link_msg_size, so running out of room means that estimate
		// is too small for what rtnl_link_fill_msg writes.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		return err;
	}
	return rtnl_unicast(nskb, &init_net, NETLINK_CB(skb)->pid);
}

int rtnl_link_dump(skbuff* skb, netlink_callback* cb)
{
	// A dump may need several calls. args[0] holds the position of the next device to send and is
	// 0 on the first call.
	int s_idx = static_cast<int>(cb->args[0]);
	int idx = 0;
	read_lock_guard g(&dev_base_lock);
	for (net_device* d = first_net_device(&init_net); d; d = next_net_device(d), idx++) {
		if (idx < s_idx)
			continue;
		// When the buffer is full the loop stops with idx at the device that did not fit. If
		// devices 0 to 4 fitted, 5 is stored and the next call resumes there.
		if (rtnl_link_fill_msg(skb, d, RTM_NEWLINK, NETLINK_CB(cb->skb)->pid, cb->nlh->nlmsg_seq, 0,
				NLM_F_MULTI) <= 0)
			break;
	}
	cb->args[0] = idx;
	// Once the devices are used up a call adds nothing, and an empty buffer ends the dump.
	return static_cast<int>(skb->len);
}

int rtnl_dump_all(skbuff* skb, netlink_callback* cb)
{
	// cb->family remembers the family at which the last call stopped. Counting starts at 1 because
	// this function is itself registered as a family 0 handler and would otherwise call itself.
	int s_idx = static_cast<int>(cb->family);
	if (s_idx == 0)
		s_idx = 1;
	int type = cb->nlh->nlmsg_type - RTM_NEWLINK;
	int idx;
	for (idx = 1; idx <= static_cast<int>(RTNL_FAMILY_MAX); idx++) {
		if (idx < s_idx || idx == 17)
			continue;
		if (!rtnl_msg_handlers[idx] || !rtnl_msg_handlers[idx][type].dumpit)
			continue;
		// A later family must start from the beginning, so the position left by the previous one
		// is cleared. The family being resumed keeps its args.
		if (idx > s_idx)
			memset(cb->args, 0, sizeof(cb->args));
		// A nonzero result means the family may have more to send. Leaving the loop stores the
		// same family, so it is called again with the next buffer.
		if (rtnl_msg_handlers[idx][type].dumpit(skb, cb))
			break;
	}
	cb->family = idx;
	return static_cast<int>(skb->len);
}

// Prefers the family's own handler and falls back to family 0, also when the family has a table
// but no entry for this type. The type must already be an offset within the table.
rtnl_doit_func rtnl_get_doit(int family, int type)
{
	rtnl_link* tab = family <= static_cast<int>(RTNL_FAMILY_MAX) ? rtnl_msg_handlers[family] : nullptr;
	if (!tab || !tab[type].doit)
		tab = rtnl_msg_handlers[0];
	return tab ? tab[type].doit : nullptr;
}

rtnl_dumpit_func rtnl_get_dumpit(int family, int type)
{
	rtnl_link* tab = family <= static_cast<int>(RTNL_FAMILY_MAX) ? rtnl_msg_handlers[family] : nullptr;
	if (!tab || !tab[type].dumpit)
		tab = rtnl_msg_handlers[0];
	return tab ? tab[type].dumpit : nullptr;
}

// Runs with the configuration mutex held (rtnetlink_rcv).
int rtnetlink_rcv_msg(skbuff* skb, nlmsghdr* nlh) __no_lock_analysis
{
	int type = nlh->nlmsg_type;
	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	type -= RTM_NEWLINK;
	// A message too short to hold even the family byte is passed over without an error.
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_length(1)))
		return 0;
	int family = static_cast<u8*>(nlmsg_data(nlh))[0];
	if (family > static_cast<int>(RTNL_FAMILY_MAX))
		return -EAFNOSUPPORT;
	if (type < 0)
		return -EOPNOTSUPP;
	// Types come in groups of four: new, delete, get, set. Offset 6 gives group 1 and kind 2, the
	// get request of the second group.
	int sz_idx = type >> 2;
	int kind = type & 3;
	// Get requests are open to everyone; the other three kinds need CAP_NET_ADMIN.
	if (kind != 2 && security_netlink_recv(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
		rtnl_dumpit_func dumpit = rtnl_get_dumpit(family, type);
		if (!dumpit)
			return -EOPNOTSUPP;
		// netlink_dump_start takes the configuration mutex itself, as it was given to the socket
		// at creation. It is taken again afterwards because rtnetlink_rcv releases it at the end.
		rtnl_unlock_only();
		int err = netlink_dump_start(rtnl_sock(), skb, nlh, dumpit, nullptr);
		rtnl_lock();
		return err;
	}
	// The buffer still holds pointers into an earlier message. Without clearing, an absent
	// attribute would look present.
	for (unsigned i = 0; i < RTA_BUF_ENTRIES; i++)
		rta_buf[i] = nullptr;
	int min_len = rtm_min_fixup(sz_idx);
	if (nlh->nlmsg_len < static_cast<u32>(min_len))
		return -EINVAL;
	if (nlh->nlmsg_len > static_cast<u32>(min_len)) {
		// Attributes begin at the aligned end of the fixed part: a minimum of 17 puts them at
		// offset 20. An 18-byte message then gives a negative length, which nla_ok rejects, so the
		// loop does not run.
		int attrlen = static_cast<int>(nlh->nlmsg_len) - nla_align(min_len);
		auto* attr = reinterpret_cast<const nlattr*>(reinterpret_cast<char*>(nlh) + nla_align(min_len));
		while (nla_ok(attr, attrlen)) {
			// The mask strips the flag bits from the type. Type 0 is skipped, and when an
			// attribute occurs twice the later one wins.
			unsigned flavor = attr->nla_type & NLA_TYPE_MASK;
			if (flavor) {
				// This bound also protects the write into rta_buf below, since no entry of rta_max
				// exceeds the buffer's size.
				if (flavor > rta_max[sz_idx])
					return -EINVAL;
				rta_buf[flavor - 1] = attr;
			}
			attr = nla_next(attr, &attrlen);
		}
	}
	rtnl_doit_func doit = rtnl_get_doit(family, type);
	if (!doit)
		return -EOPNOTSUPP;
	return doit(skb, nlh, rta_buf);
}

// Holds the mutex across all messages in the buffer, except where a dump or a module load releases
// it for a time. Handlers can therefore count on it being held on entry.
void rtnetlink_rcv(skbuff* skb)
{
	rtnl_lock();
	(void)netlink_rcv_skb(skb, rtnetlink_rcv_msg);
	rtnl_unlock();
}

int rtnetlink_event(notifier*, unsigned long event, void* ptr)
{
	auto* dev = static_cast<net_device*>(ptr);
	// The last argument is the mask of changed flags: all bits when a device appears or goes, the
	// up and running bits when it is switched, and 0 for other events. Two events send no message
	// from here.
	switch (event) {
	case NETDEV_UNREGISTER:
		rtnl_link_notify(RTM_DELLINK, dev, ~0u);
		break;
	case NETDEV_REGISTER:
		rtnl_link_notify(RTM_NEWLINK, dev, ~0u);
		break;
	case NETDEV_UP:
	case NETDEV_DOWN:
		rtnl_link_notify(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING);
		break;
	case NETDEV_CHANGE:
	case NETDEV_GOING_DOWN:
		break;
	default:
		rtnl_link_notify(RTM_NEWLINK, dev, 0);
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

notifier rtnetlink_dev_notifier = { rtnetlink_event, nullptr, 0 };

int __init rtnetlink_init()
{
	// Allocated before the socket is created, because a request can arrive as soon as the socket
	// exists.
	rta_buf = static_cast<const nlattr**>(kmalloc(RTA_BUF_ENTRIES * sizeof(nlattr*), GFP_KERNEL));
	if (!rta_buf)
		panic("rtnetlink_init: cannot allocate rta_buf\n");
	sock* sk = netlink_kernel_create(&init_net, NETLINK_ROUTE, RTNLGRP_MAX, rtnetlink_rcv, &rtnl_config_mutex,
		nullptr);
	if (!sk)
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	init_net.rtnl_sock = sk;
	// Lets unprivileged processes listen to the notification groups.
	netlink_set_nonroot(NETLINK_ROUTE, NL_NONROOT_RECV);
	if (register_netdevice_notifier(&rtnetlink_dev_notifier))
		panic("rtnetlink_init: cannot register the device listener\n");
	// Family 0 entries also serve as the fallback for families without a handler of their own. The
	// address and route types get just a dump, which visits the other families in turn.
	rtnl_register(0, RTM_NEWLINK, rtnl_link_new, nullptr);
	rtnl_register(0, RTM_DELLINK, rtnl_link_del, nullptr);
	rtnl_register(0, RTM_GETLINK, rtnl_link_get, rtnl_link_dump);
	rtnl_register(0, RTM_SETLINK, rtnl_link_set, nullptr);
	rtnl_register(0, RTM_GETADDR, nullptr, rtnl_dump_all);
	rtnl_register(0, RTM_GETROUTE, nullptr, rtnl_dump_all);
	return 0;
}

} // namespace

// ---- The configuration mutex ---------------------------------------------

void rtnl_lock() __no_lock_analysis { mutex_lock(&rtnl_config_mutex); }

int rtnl_trylock() __no_lock_analysis { return mutex_trylock(&rtnl_config_mutex); }

bool rtnl_is_locked() { return mutex_is_locked(&rtnl_config_mutex); }

// Releases the mutex and nothing else, for code that will take it again shortly. rtnl_unlock goes
// through netdev_run_todo, which also deals with postponed device work.
void rtnl_unlock_only() __no_lock_analysis { mutex_unlock(&rtnl_config_mutex); }

void rtnl_unlock() { netdev_run_todo(); }

// Reports the missing lock with a stack trace and lets the caller carry on.
void rtnl_assert(const char* file, int line)
{
	if (!rtnl_is_locked()) {
		printk("<3>RTNL: assertion failed at %s (%d)\n", file, line);
		dump_stack();
	}
}

// ---- The handler table ---------------------------------------------------

int __rtnl_register(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit)
{
	BUG_ON(family < 0 || family > static_cast<int>(RTNL_FAMILY_MAX));
	BUG_ON(msgtype < RTM_NEWLINK || msgtype > RTM_MAX);
	int idx = msgtype - RTM_NEWLINK;
	rtnl_link* tab = rtnl_msg_handlers[family];
	// The first registration for a family allocates its zeroed table, so types not yet registered
	// have null handlers.
	if (!tab) {
		tab = static_cast<rtnl_link*>(kzalloc(RTM_NR_MSGTYPES * sizeof(rtnl_link), GFP_KERNEL));
		if (!tab)
			return -ENOBUFS;
		rtnl_msg_handlers[family] = tab;
	}
	// A null argument leaves the present handler alone, so doit and dumpit can be registered by
	// separate calls.
	if (doit)
		tab[idx].doit = doit;
	if (dumpit)
		tab[idx].dumpit = dumpit;
	return 0;
}

void rtnl_register(int family, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit)
{
	// For callers that cannot go on without the handler. Those able to handle a failure use
	// __rtnl_register.
	if (__rtnl_register(family, msgtype, doit, dumpit) < 0)
		panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", family, msgtype);
}

int rtnl_unregister(int family, int msgtype)
{
	BUG_ON(family < 0 || family > static_cast<int>(RTNL_FAMILY_MAX));
	BUG_ON(msgtype < RTM_NEWLINK || msgtype > RTM_MAX);
	rtnl_link* tab = rtnl_msg_handlers[family];
	if (!tab)
		return -ENOENT;
	// Clears both handlers of the type. The table stays allocated, and requests for this type fall
	// back to family 0.
	tab[msgtype - RTM_NEWLINK] = {};
	return 0;
}

void rtnl_unregister_all(int family)
{
	BUG_ON(family < 0 || family > static_cast<int>(RTNL_FAMILY_MAX));
	// A family without a table is fine here, as kfree accepts null. Resetting the pointer makes
	// lookups fall back to family 0.
	kfree(rtnl_msg_handlers[family]);
	rtnl_msg_handlers[family] = nullptr;
}

// ---- Link kinds ----------------------------------------------------------

int __rtnl_link_register(rtnl_link_ops* ops)
{
	// A kind without its own delete operation gets the plain unregistration, so other code can
	// call dellink without testing it.
	if (!ops->dellink)
		ops->dellink = unregister_netdevice;
	list_add_tail(&ops->list, &link_ops);
	return 0;
}

int rtnl_link_register(rtnl_link_ops* ops)
{
	// Takes the mutex for the caller. Code that already holds it must use __rtnl_link_register,
	// since the mutex cannot be taken twice.
	rtnl_guard g;
	return __rtnl_link_register(ops);
}

void __rtnl_link_unregister(rtnl_link_ops* ops)
{
	for (net_device* d = first_net_device(&init_net); d;) {
		// Fetched before dellink, which may take d off the device list and leave its link
		// unusable.
		net_device* next = next_net_device(d);
		if (d->link_kind == ops)
			ops->dellink(d);
		d = next;
	}
	// The kind leaves the list after its devices have been deleted.
	list_del(&ops->list);
}

void rtnl_link_unregister(rtnl_link_ops* ops)
{
	rtnl_guard g;
	__rtnl_link_unregister(ops);
}

void rtnl_kill_links(net_namespace* net, rtnl_link_ops* ops)
{
	rtnl_guard g;
	// Starts again from the head after each deletion instead of stepping on from a deleted device.
	// It ends when a full walk finds no device of this kind, so dellink must really take the
	// device off the list.
	for (bool again = true; again;) {
		again = false;
		for (net_device* d = first_net_device(net); d; d = next_net_device(d))
			if (d->link_kind == ops) {
				ops->dellink(d);
				again = true;
				break;
			}
	}
}

// Allocates and fills a device but does not register it. The caller owns the result and must
// register it or call free_netdev. On failure it returns null with the reason in errp.
net_device* rtnl_create_link(net_namespace*, const char* ifname, const rtnl_link_ops* ops, const nlattr* tb[],
	int* errp)
{
	net_device* dev = alloc_netdev_mq(static_cast<int>(ops->priv_size), ifname, ops->setup, 1);
	if (!dev) {
		*errp = -ENOMEM;
		return nullptr;
	}
	// A percent sign marks a name template, which dev_alloc_name turns into a free name. A plain
	// name is kept as it is.
	if (strchr(dev->name, '%')) {
		int err = dev_alloc_name(dev, dev->name);
		if (err < 0) {
			free_netdev(dev);
			*errp = err;
			return nullptr;
		}
	}
	dev->link_kind = ops;
	// The device is not registered yet, so values are stored directly, without the driver calls
	// and notifications do_setlink uses.
	if (tb[IFLA_MTU])
		dev->mtu = nla_get_u32(tb[IFLA_MTU]);
	if (tb[IFLA_ADDRESS])
		memcpy(dev->address, nla_data(tb[IFLA_ADDRESS]), attr_copy_len(tb[IFLA_ADDRESS]));
	if (tb[IFLA_BROADCAST])
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]),
			attr_copy_len(tb[IFLA_BROADCAST]));
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = nla_get_u32(tb[IFLA_TXQLEN]);
	// No notification, since nobody can know of the device before it is registered.
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, *static_cast<const u8*>(nla_data(tb[IFLA_OPERSTATE])), false);
	if (tb[IFLA_LINKMODE])
		dev->link_mode = *static_cast<const u8*>(nla_data(tb[IFLA_LINKMODE]));
	return dev;
}

// ---- Link messages -------------------------------------------------------

size_t rtnl_link_msg_size(const net_device* dev)
{
	// Must not be smaller than what rtnl_link_fill_msg can write. An attribute added there has to
	// be allowed for here, or the callers will warn about -EMSGSIZE.
	size_t size = 588;
	const rtnl_link_ops* ops = dev->link_kind;
	if (ops) {
		// The name length is rounded down to a multiple of 4 and the constant covers the rest. For
		// "dummy" this adds 40 + 4, so the size goes from 588 to 632.
		size += 40 + (strlen(ops->kind) & ~3u);
		if (ops->get_size)
			size += 20 + ops->get_size(dev);
		if (ops->get_xstats_size)
			size += ops->get_xstats_size(dev);
	}
	return (size + 3) & ~3u;
}

// Appends one complete link message or nothing. Each step runs just if the earlier ones had room,
// with ok carrying the result to the end. Returns the message length, or -EMSGSIZE when the buffer
// is full.
int rtnl_link_fill_msg(skbuff* skb, net_device* dev, int type, u32 pid, u32 seq, u32 change, unsigned flags)
{
	nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ifinfomsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto* ifm = static_cast<ifinfomsg*>(nlmsg_data(nlh));
	ifm->ifi_family = 0;
	ifm->ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = change;

	bool ok = nla_put_string(skb, IFLA_IFNAME, dev->name) == 0 &&
		nla_put_u32(skb, IFLA_TXQLEN, dev->tx_queue_len) == 0;
	u8 operstate = link_operstate(dev);
	ok = ok && nla_put(skb, IFLA_OPERSTATE, 1, &operstate) == 0 && nla_put(skb, IFLA_LINKMODE, 1, &dev->link_mode) == 0 &&
		nla_put_u32(skb, IFLA_MTU, dev->mtu) == 0;
	// Sent only when the device sits on top of another one; a missing attribute means that the
	// link index equals its own.
	if (ok && dev->ifindex != dev->iflink)
		ok = nla_put_u32(skb, IFLA_LINK, dev->iflink) == 0;
	if (ok && dev->master_device)
		ok = nla_put_u32(skb, IFLA_MASTER, dev->master_device->ifindex) == 0;
	if (ok) {
		const char* id = qdisc_sleeping_id(dev);
		if (id)
			ok = nla_put_string(skb, IFLA_QDISC, id) == 0;
	}
	if (ok && dev->ifalias)
		ok = nla_put_string(skb, IFLA_IFALIAS, dev->ifalias) == 0;
	if (ok) {
		// Built byte by byte to the 28-byte layout that setlink_map reads: numbers at 0, 8 and 16,
		// irq at 24, then dma and port. Going through v widens each field to 8 bytes first.
		u8 map[28] = {};
		u64 v = dev->shmem_start;
		memcpy(map, &v, 8);
		v = dev->shmem_end;
		memcpy(map + 8, &v, 8);
		v = dev->io_base;
		memcpy(map + 16, &v, 8);
		u16 irq = static_cast<u16>(dev->irq_line);
		memcpy(map + 24, &irq, 2);
		map[26] = dev->dma_channel;
		map[27] = dev->media_port;
		ok = nla_put(skb, IFLA_MAP, sizeof(map), map) == 0;
	}
	if (ok && dev->addr_len)
		ok = nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->address) == 0 &&
			nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast) == 0;
	if (ok) {
		const net_device_stats* st = dev_get_stats(dev);
		ok = nla_put(skb, IFLA_STATS, sizeof(*st), st) == 0;
	}
	// The kind's name and data are nested attributes whose length is set by nla_nest_end. On
	// failure they stay open, which does no harm because the whole message is cancelled below.
	if (ok && dev->link_kind) {
		const rtnl_link_ops* ops = dev->link_kind;
		nlattr* linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
		ok = linkinfo && nla_put_string(skb, IFLA_INFO_KIND, ops->kind) == 0;
		if (ok && ops->fill_xstats)
			ok = ops->fill_xstats(skb, dev) >= 0;
		if (ok && ops->fill_info) {
			nlattr* data = nla_nest_start(skb, IFLA_INFO_DATA);
			ok = data && ops->fill_info(skb, dev) >= 0;
			if (ok)
				nla_nest_end(skb, data);
		}
		if (ok)
			nla_nest_end(skb, linkinfo);
	}
	if (!ok) {
		// Cuts the buffer back to where this message began, so a dump keeps the complete messages
		// before it.
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

void rtnl_link_notify(int type, net_device* dev, unsigned change)
{
	sock* sk = rtnl_sock();
	// Device events may come before rtnetlink_init has created the socket. There are no listeners
	// then.
	if (!sk)
		return;
	skbuff* skb = nlmsg_new(rtnl_link_msg_size(dev), GFP_KERNEL);
	int err = -ENOBUFS;
	if (skb) {
		err = rtnl_link_fill_msg(skb, dev, type, 0, 0, change, 0);
		if (err < 0) {
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			(void)rtnl_notify(skb, &init_net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
			return;
		}
	}
	// Reached when the message could not be built. The error is set on the listening sockets so
	// that they learn they missed a change and can ask again.
	rtnl_set_sk_err(&init_net, RTNLGRP_LINK, err);
}

int rtnl_notify(skbuff* skb, net_namespace* net, u32 pid, u32 group, nlmsghdr* nlh, gfp_t flags)
{
	// The sender gets a copy of the notification if its request carried the echo flag. Without a
	// request there is nobody to report to.
	int report = nlh ? (nlh->nlmsg_flags & NLM_F_ECHO) != 0 : 0;
	return nlmsg_notify(net->rtnl_sock, skb, pid, group, report, flags);
}

int rtnl_unicast(skbuff* skb, net_namespace* net, u32 pid)
{
	int err = netlink_unicast(net->rtnl_sock, skb, pid, 1 /* nonblock */);
	// Delivery returns a positive length, which is turned into 0 so callers can treat any nonzero
	// value as an error.
	return err < 0 ? err : 0;
}

void rtnl_set_sk_err(net_namespace* net, u32 group, int error)
{
	if (net->rtnl_sock)
		netlink_set_err(net->rtnl_sock, 0, group, error);
}

int rtnl_send(skbuff* skb, net_namespace* net, u32 pid, unsigned group, int echo)
{
	NETLINK_CB(skb)->dst_group = group;
	// The broadcast uses up one reference to the buffer and the unicast another. Without the extra
	// one the echo would send a buffer that may already be freed.
	if (echo)
		atomic_inc(&skb->users);
	netlink_broadcast(net->rtnl_sock, skb, pid, group, GFP_KERNEL);
	int err = 0;
	if (echo)
		err = netlink_unicast(net->rtnl_sock, skb, pid, 1);
	// Reports the outcome of the echo alone; the result of the broadcast is not returned.
	return err;
}

// Does not check for room, so the caller must have made sure the attribute fits.
void __rta_fill(skbuff* skb, int attrtype, int attrlen, const void* data) { __nla_put(skb, attrtype, attrlen, data); }

// Postcore initcalls run after the pure and core ones, so init_net exists when the socket is
// created in it.
postcore_initcall(rtnetlink_init);
