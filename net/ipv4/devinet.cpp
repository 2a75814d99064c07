// IPv4 interface addresses: the per-device records, address lists with
// primaries, secondaries and promotion, source selection, the address
// notifier chain, routing-netlink address messages, the address ioctls
// and the device listener.
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/arp.h>
#include <zuvex/net/if.h>
#include <zuvex/net/in.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/route.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/net/core.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/notifier.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include "devinet_internal.h"

inet_dev_settings ipv4_devconf_all = { nullptr,
	{ 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, 0 };
inet_dev_settings ipv4_devconf_dflt = { nullptr,
	{ 0, 0, 0, 1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, 0 };

namespace {

blocking_notifier_head inetaddr_chain = {};

void rtnl_check(int line)
{
	if (!rtnl_is_locked())
		rtnl_assert("net/ipv4/devinet", line);
}

void inet_rcu_free_ifa(rcu_head* head)
{
	inet_ifaddr* ifa = container_of(head, &inet_ifaddr::rcu_link);
	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

void in_dev_rcu_put(rcu_head* head)
{
	in_device* idev = container_of(head, &in_device::rcu_link);
	in_dev_put(idev);
}

// Routing-netlink address messages ----------------------------------------------

constexpr int IFA_MSG_SIZE = 68;

int inet_fill_ifaddr(skbuff* skb, inet_ifaddr* ifa, u32 pid, u32 seq, int event, unsigned flags)
{
	nlmsghdr* nlh = nlmsg_put(skb, pid, seq, event, sizeof(ifaddrmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
	ifm->ifa_family = AF_INET;
	ifm->ifa_prefixlen = ifa->ifa_prefixlen;
	ifm->ifa_flags = ifa->ifa_flags | IFA_F_PERMANENT;
	ifm->ifa_scope = ifa->ifa_scope;
	ifm->ifa_index = ifa->ifa_dev->device->ifindex;
	int err = 0;
	if (ifa->ifa_address)
		err |= nla_put(skb, IFA_ADDRESS, 4, &ifa->ifa_address);
	if (ifa->ifa_local)
		err |= nla_put(skb, IFA_LOCAL, 4, &ifa->ifa_local);
	if (ifa->ifa_broadcast)
		err |= nla_put(skb, IFA_BROADCAST, 4, &ifa->ifa_broadcast);
	if (ifa->ifa_label[0])
		err |= nla_put(skb, IFA_LABEL, strlen(ifa->ifa_label) + 1, ifa->ifa_label);
	if (err) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

void rtmsg_ifa(int event, inet_ifaddr* ifa, const nlmsghdr* nlh, u32 pid)
{
	u32 seq = nlh ? nlh->nlmsg_seq : 0;
	skbuff* skb = nlmsg_new(IFA_MSG_SIZE - NLMSG_HDRLEN, GFP_KERNEL);
	int err = -ENOBUFS;
	if (skb) {
		err = inet_fill_ifaddr(skb, ifa, pid, seq, event, 0);
		if (err < 0) {
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			(void)rtnl_notify(skb, &init_net, pid, RTNLGRP_IPV4_IFADDR, const_cast<nlmsghdr*>(nlh),
				GFP_KERNEL);
			return;
		}
	}
	rtnl_set_sk_err(&init_net, RTNLGRP_IPV4_IFADDR, err);
}

// Address lists --------------------------------------------------------------------

int __inet_insert_ifa(inet_ifaddr* ifa, const nlmsghdr* nlh, u32 pid)
{
	rtnl_check(__LINE__);
	in_device* idev = ifa->ifa_dev;
	if (!ifa->ifa_local) {
		inet_free_ifa(ifa);
		return 0;
	}
	ifa->ifa_flags &= ~IFA_F_SECONDARY;
	inet_ifaddr** last_primary = &idev->ifa_list;
	inet_ifaddr** ifap;
	for (ifap = &idev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
		inet_ifaddr* i = *ifap;
		if (!(i->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= i->ifa_scope)
			last_primary = &i->ifa_next;
		if (i->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa->ifa_address, i)) {
			if (i->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			if (i->ifa_scope != ifa->ifa_scope) {
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
	}
	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		srandom32(ifa->ifa_local);
		ifap = last_primary;
	}
	ifa->ifa_next = *ifap;
	rcu_assign_pointer(*ifap, ifa);
	rtmsg_ifa(RTM_NEWADDR, ifa, nlh, pid);
	(void)blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
	return 0;
}

void __inet_del_ifa(in_device* idev, inet_ifaddr** ifap, int destroy, const nlmsghdr* nlh, u32 pid)
{
	rtnl_check(__LINE__);
	inet_ifaddr* ifa1 = *ifap;
	inet_ifaddr* promote = nullptr;
	inet_ifaddr** last_prim = &idev->ifa_list;
	bool do_promote = in_dev_promote_secondaries(idev);
	inet_ifaddr* prev_prom = nullptr;
	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		inet_ifaddr** ifap1 = &ifa1->ifa_next;
		inet_ifaddr* ifa;
		while ((ifa = *ifap1)) {
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
				last_prim = &ifa->ifa_next;
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
				!inet_ifa_match(ifa1->ifa_address, ifa)) {
				ifap1 = &ifa->ifa_next;
				prev_prom = ifa;
				continue;
			}
			if (!do_promote) {
				*ifap1 = ifa->ifa_next;
				rtmsg_ifa(RTM_DELADDR, ifa, nlh, pid);
				(void)blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
				inet_free_ifa(ifa);
			} else {
				promote = ifa;
				break;
			}
		}
	}
	*ifap = ifa1->ifa_next;
	rtmsg_ifa(RTM_DELADDR, ifa1, nlh, pid);
	(void)blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa1);
	if (promote) {
		// Unlink the promoted one from where it was and put it after the
		// last primary of at least the deleted one's scope.
		inet_ifaddr** pp = &idev->ifa_list;
		while (*pp && *pp != promote)
			pp = &(*pp)->ifa_next;
		if (*pp)
			*pp = promote->ifa_next;
		if (last_prim == &promote->ifa_next)
			last_prim = pp;
		(void)prev_prom;
		promote->ifa_next = *last_prim;
		*last_prim = promote;
		promote->ifa_flags &= ~IFA_F_SECONDARY;
		rtmsg_ifa(RTM_NEWADDR, promote, nlh, pid);
		(void)blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, promote);
		for (inet_ifaddr* ifa = promote->ifa_next; ifa; ifa = ifa->ifa_next) {
			if (ifa1->ifa_mask != ifa->ifa_mask || !inet_ifa_match(ifa1->ifa_address, ifa))
				continue;
			fib_add_ifaddr(ifa);
		}
	}
	if (destroy)
		inet_free_ifa(ifa1);
}

// Creating and destroying the device records --------------------------------------

in_device* inetdev_init(net_device* dev)
{
	rtnl_check(__LINE__);
	auto* idev = static_cast<in_device*>(kzalloc(sizeof(in_device), GFP_KERNEL));
	if (!idev)
		return nullptr;
	memcpy(idev->cnf.data, ipv4_devconf_dflt.data, sizeof(idev->cnf.data));
	idev->cnf.state = 0;
	idev->device = dev;
	idev->arp_parms = arp_parms_alloc(dev);
	if (!idev->arp_parms) {
		kfree(idev);
		return nullptr;
	}
	if (in_dev_forward(idev))
		dev_disable_lro(dev);
	// A device without its settings files could not be configured.
	if (devinet_sysctl_register(idev)) {
		arp_parms_release(idev->arp_parms);
		kfree(idev);
		return nullptr;
	}
	netdev_ref_get(dev);
	atomic_set(&idev->refcnt, 1);
	rcu_assign_pointer(reinterpret_cast<in_device*&>(dev->ipv4_data), idev);
	return idev;
}

void inetdev_destroy(in_device* idev)
{
	rtnl_check(__LINE__);
	net_device* dev = idev->device;
	idev->dead = 1;
	while (idev->ifa_list)
		__inet_del_ifa(idev, &idev->ifa_list, 1, nullptr, 0);
	dev->ipv4_data = nullptr;
	devinet_sysctl_unregister(idev);
	arp_parms_release(idev->arp_parms);
	idev->arp_parms = nullptr;
	arp_device_down(dev);
	call_rcu(&idev->rcu_link, in_dev_rcu_put);
}

// Loopback devices: host-scope 127.0.0.1/8 on up.
void inetdev_loopback_up(net_device* dev, in_device* idev)
{
	inet_ifaddr* ifa = inet_alloc_ifa();
	if (!ifa)
		return;
	ifa->ifa_local = ifa->ifa_address = htonl(INADDR_LOOPBACK);
	ifa->ifa_prefixlen = 8;
	ifa->ifa_mask = inet_make_mask(8);
	in_dev_hold(idev);
	ifa->ifa_dev = idev;
	ifa->ifa_scope = RT_SCOPE_HOST;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	(void)inet_insert_addr(ifa);
}

void inetdev_changename(net_device* dev, in_device* idev)
{
	int named = 0;
	for (inet_ifaddr* ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next) {
		char old[IFNAMSIZ];
		memcpy(old, ifa->ifa_label, IFNAMSIZ);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		if (named++ == 0)
			continue;
		const char* dot = strchr(old, ':');
		char suffix[IFNAMSIZ];
		if (!dot) {
			snprintf(suffix, sizeof(suffix), ":%d", named);
			dot = suffix;
		}
		size_t sl = strlen(dot);
		size_t nl = strlen(ifa->ifa_label);
		if (nl + sl > IFNAMSIZ - 1)
			nl = IFNAMSIZ - 1 - sl;
		memcpy(ifa->ifa_label + nl, dot, sl);
		ifa->ifa_label[nl + sl] = 0;
	}
	for (inet_ifaddr* ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next)
		rtmsg_ifa(RTM_NEWADDR, ifa, nullptr, 0);
}

int inetdev_event(notifier*, unsigned long event, void* ptr)
{
	auto* dev = static_cast<net_device*>(ptr);
	in_device* idev = __in_dev_get(dev);
	rtnl_check(__LINE__);
	if (!idev) {
		if (event == NETDEV_REGISTER) {
			idev = inetdev_init(dev);
			if (!idev)
				return notifier_from_errno(-ENOMEM);
			if (dev_flags(dev) & IFF_LOOPBACK) {
				in_dev_conf_set(idev, IPV4_DEVCONF_NOXFRM, 1);
				in_dev_conf_set(idev, IPV4_DEVCONF_NOPOLICY, 1);
			}
		} else if (event == NETDEV_CHANGEMTU) {
			if (dev->mtu >= 68)
				idev = inetdev_init(dev);
		}
		return NOTIFIER_RESULT_DONE;
	}
	switch (event) {
	case NETDEV_REGISTER:
		printk("<7>inetdev_event: bug\n");
		dev->ipv4_data = nullptr;
		break;
	case NETDEV_UP:
		if (dev->mtu < 68)
			break;
		if (dev_flags(dev) & IFF_LOOPBACK)
			inetdev_loopback_up(dev, idev);
		break;
	case NETDEV_DOWN:
		break;
	case NETDEV_CHANGEMTU:
		if (dev->mtu >= 68)
			break;
		[[fallthrough]];
	case NETDEV_UNREGISTER:
		inetdev_destroy(idev);
		break;
	case NETDEV_CHANGENAME:
		inetdev_changename(dev, idev);
		devinet_sysctl_unregister(idev);
		if (devinet_sysctl_register(idev))
			printk(KERN_ERR "IPv4: cannot register the settings of %s\n", dev->name);
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

notifier ip_netdev_notifier = { inetdev_event, nullptr, 0 };

// Routing-netlink handlers ------------------------------------------------------

const nla_policy ifa_ipv4_policy[IFA_MAX + 1] = {
	{},
	{ NLA_U32, 0 },                // IFA_ADDRESS
	{ NLA_U32, 0 },                // IFA_LOCAL
	{ NLA_STRING, IFNAMSIZ - 1 },  // IFA_LABEL
	{ NLA_U32, 0 },                // IFA_BROADCAST
	{}, {}, {},
};

const nlattr* ifa_attrs(const nlmsghdr* nlh)
{
	return reinterpret_cast<const nlattr*>(static_cast<const char*>(nlmsg_data(nlh)) + nla_align(sizeof(ifaddrmsg)));
}
int ifa_attrlen(const nlmsghdr* nlh)
{
	return static_cast<int>(nlh->nlmsg_len) - nlmsg_total_size(sizeof(ifaddrmsg));
}

// The attributes of an address request, after its header: 0 or an error.
int ifa_parse(const nlmsghdr* nlh, const nlattr* (&tb)[IFA_MAX + 1])
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_length(sizeof(ifaddrmsg))))
		return -EINVAL;
	int err = nla_parse(tb, IFA_MAX, ifa_attrs(nlh), ifa_attrlen(nlh), ifa_ipv4_policy);
	return err < 0 ? err : 0;
}

int inet_rtm_newaddr(skbuff* skb, nlmsghdr* nlh, const nlattr**)
{
	const nlattr* tb[IFA_MAX + 1] = {};
	if (int err = ifa_parse(nlh, tb))
		return err;
	auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
	if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
		return -EINVAL;
	net_device* dev = __dev_get_by_index(&init_net, ifm->ifa_index);
	if (!dev)
		return -ENODEV;
	in_device* idev = __in_dev_get(dev);
	if (!idev)
		return -ENOBUFS;
	inet_ifaddr* ifa = inet_alloc_ifa();
	if (!ifa)
		return -ENOBUFS;
	// Settings of a device that has been configured no longer follow
	// "default".
	idev->cnf.state = (1u << IPV4_DEVCONF_MAX) - 1;
	in_dev_hold(idev);
	ifa->ifa_dev = idev;
	ifa->ifa_local = nla_get_u32(tb[IFA_LOCAL]);
	ifa->ifa_address = tb[IFA_ADDRESS] ? nla_get_u32(tb[IFA_ADDRESS]) : ifa->ifa_local;
	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
	ifa->ifa_flags = ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	if (tb[IFA_BROADCAST])
		ifa->ifa_broadcast = nla_get_u32(tb[IFA_BROADCAST]);
	if (tb[IFA_LABEL])
		nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
	else
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb)->pid);
}

int inet_rtm_deladdr(skbuff* skb, nlmsghdr* nlh, const nlattr**)
{
	const nlattr* tb[IFA_MAX + 1] = {};
	if (int err = ifa_parse(nlh, tb))
		return err;
	auto* ifm = static_cast<ifaddrmsg*>(nlmsg_data(nlh));
	net_device* dev = __dev_get_by_index(&init_net, ifm->ifa_index);
	if (!dev)
		return -ENODEV;
	in_device* idev = __in_dev_get(dev);
	if (!idev)
		return -EADDRNOTAVAIL;
	for (inet_ifaddr** ifap = &idev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
		inet_ifaddr* ifa = *ifap;
		if (tb[IFA_LOCAL] && ifa->ifa_local != nla_get_u32(tb[IFA_LOCAL]))
			continue;
		if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
			continue;
		if (tb[IFA_ADDRESS] && (ifm->ifa_prefixlen != ifa->ifa_prefixlen ||
			!inet_ifa_match(nla_get_u32(tb[IFA_ADDRESS]), ifa)))
			continue;
		__inet_del_ifa(idev, ifap, 1, nlh, NETLINK_CB(skb)->pid);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

int inet_dump_ifaddr(skbuff* skb, netlink_callback* cb)
{
	int s_idx = cb->args[0], s_ip_idx = cb->args[1];
	int idx = 0, ip_idx = 0;
	// Dumps run under the configuration mutex (routing netlink's callback mutex).
	for (net_device* dev = first_net_device(&init_net); dev; dev = next_net_device(dev), idx++) {
		if (idx < s_idx)
			continue;
		if (idx > s_idx)
			s_ip_idx = 0;
		in_device* idev = __in_dev_get(dev);
		if (!idev)
			continue;
		ip_idx = 0;
		for (inet_ifaddr* ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
			if (ip_idx < s_ip_idx)
				continue;
			if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb)->pid, cb->nlh->nlmsg_seq, RTM_NEWADDR,
				NLM_F_MULTI) <= 0)
				goto done;
		}
	}
done:
	cb->args[0] = idx;
	cb->args[1] = ip_idx;
	return static_cast<int>(skb->len);
}

// Source selection and confirmation ---------------------------------------------

u32 confirm_addr_indev(in_device* idev, u32 dst, u32 local, int scope)
{
	int same = 0;
	u32 addr = 0;
	for (inet_ifaddr* ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
			addr = ifa->ifa_local;
			if (same)
				break;
		}
		if (!same) {
			same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
			if (same && addr) {
				if (local || !dst)
					break;
				if (inet_ifa_match(addr, ifa))
					break;
				if (ifa->ifa_scope <= scope) {
					addr = ifa->ifa_local;
					break;
				}
				same = 0;
			}
		}
	}
	return same ? addr : 0;
}

// Interface-configuration listing for SIOCGIFCONF.
int inet_list_addrs(net_device* dev, user_ptr<char> buf, int len)
{
	in_device* idev = __in_dev_get(dev);
	if (!idev)
		return 0;
	int done = 0;
	for (inet_ifaddr* ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!buf) {
			done += sizeof(ifreq);
			continue;
		}
		if (len < static_cast<int>(sizeof(ifreq)))
			break;
		ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		memcpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
		auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_hwaddr);
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = ifa->ifa_local;
		if (copy_out(buf.cast<ifreq>(), ifr))
			return -EFAULT;
		buf += sizeof(ifreq);
		len -= sizeof(ifreq);
		done += sizeof(ifreq);
	}
	return done;
}

unsigned natural_prefix(u32 addr)
{
	u32 h = ntohl(addr);
	if (h >> 24 == 0)
		return 0;
	if (!(h & 0x80000000))
		return 8;
	if ((h & 0xc0000000) == 0x80000000)
		return 16;
	if ((h & 0xe0000000) == 0xc0000000)
		return 24;
	return ~0u;
}

} // namespace

// Exported services ---------------------------------------------------------------

inet_ifaddr* inet_alloc_ifa() { return static_cast<inet_ifaddr*>(kzalloc(sizeof(inet_ifaddr), GFP_KERNEL)); }
void inet_free_ifa(inet_ifaddr* ifa) { call_rcu(&ifa->rcu_link, inet_rcu_free_ifa); }
int inet_insert_addr(inet_ifaddr* ifa) { return __inet_insert_ifa(ifa, nullptr, 0); }
void inet_delete_addr(in_device* idev, inet_ifaddr** ifap, int destroy)
{
	__inet_del_ifa(idev, ifap, destroy, nullptr, 0);
}

int register_inetaddr_notifier(notifier* nb) { return blocking_notifier_chain_register(&inetaddr_chain, nb); }
int unregister_inetaddr_notifier(notifier* nb) { return blocking_notifier_chain_unregister(&inetaddr_chain, nb); }

void in_dev_finish_destroy(in_device* idev)
{
	WARN_ON(idev->ifa_list);
	WARN_ON(idev->mc_list);
	netdev_ref_put(idev->device);
	if (!idev->dead) {
		printk("Freeing alive in_device %p\n", static_cast<void*>(nullptr));
		return;
	}
	kfree(idev);
}

in_device* in_dev_get(const net_device* dev)
{
	rcu_read_lock();
	auto* idev = __in_dev_get(dev);
	if (idev)
		in_dev_hold(idev);
	rcu_read_unlock();
	return idev;
}

in_device* inetdev_by_index(net_namespace* net, int ifindex)
{
	read_lock_guard g(&dev_base_lock);
	net_device* dev = __dev_get_by_index(net, ifindex);
	return dev ? in_dev_get(dev) : nullptr;
}

int inet_mask_len(u32 mask)
{
	u32 h = ntohl(mask);
	if (h == 0)
		return 0;
	u32 inv = ~h;
	if (inv & (inv + 1))
		return -1;
	return __builtin_popcount(h);
}

bool bad_mask(u32 mask, u32 addr)
{
	if (addr & (mask = ~mask))
		return true;
	u32 h = ntohl(mask);
	return (h & (h + 1)) != 0;
}

inet_ifaddr* inet_ifaddr_by_prefix(in_device* idev, u32 prefix, u32 mask)
{
	rtnl_check(__LINE__);
	for (inet_ifaddr* ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	}
	return nullptr;
}

u32 inet_select_addr(const net_device* dev, u32 dst, int scope)
{
	u32 addr = 0;
	rcu_read_lock();
	in_device* idev = __in_dev_get(dev);
	if (idev) {
		for (inet_ifaddr* ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next) {
			if (ifa->ifa_flags & IFA_F_SECONDARY)
				continue;
			if (ifa->ifa_scope > scope)
				continue;
			if (!dst || inet_ifa_match(dst, ifa)) {
				addr = ifa->ifa_local;
				break;
			}
			if (!addr)
				addr = ifa->ifa_local;
		}
	}
	rcu_read_unlock();
	if (addr)
		return addr;
	read_lock_guard g(&dev_base_lock);
	for (net_device* d = first_net_device(&init_net); d; d = next_net_device(d)) {
		in_device* i = __in_dev_get(d);
		if (!i)
			continue;
		for (inet_ifaddr* ifa = i->ifa_list; ifa; ifa = ifa->ifa_next) {
			if (ifa->ifa_flags & IFA_F_SECONDARY)
				continue;
			if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope)
				return ifa->ifa_local;
		}
	}
	return 0;
}

u32 inet_confirm_local_addr(in_device* idev, u32 dst, u32 local, int scope)
{
	if (scope != RT_SCOPE_LINK)
		return confirm_addr_indev(idev, dst, local, scope);
	read_lock_guard g(&dev_base_lock);
	for (net_device* d = first_net_device(&init_net); d; d = next_net_device(d)) {
		in_device* i = __in_dev_get(d);
		if (!i)
			continue;
		if (u32 addr = confirm_addr_indev(i, dst, local, scope))
			return addr;
	}
	return 0;
}

bool inet_addr_on_link(in_device* idev, u32 a, u32 b)
{
	for (inet_ifaddr* ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (ifa->ifa_flags & IFA_F_SECONDARY)
			continue;
		if (inet_ifa_match(a, ifa)) {
			if (!b || inet_ifa_match(b, ifa))
				return true;
		}
	}
	return false;
}

// The address ioctls --------------------------------------------------------------

namespace {

// One address ioctl in flight: the request, the device named in it, and
// the address its label (and, for a read, its given address) picked out.
struct inet_ioctl_call {
	ifreq* ifr;
	sockaddr_in* sin;
	const char* label;
	net_device* dev;
	in_device* idev;
	inet_ifaddr** ifap;
	inet_ifaddr* ifa;
};

// The four reads answer one field of the address each.
template <u32 inet_ifaddr::*FIELD>
int inet_ioc_get(inet_ioctl_call& c)
{
	c.sin->sin_addr.s_addr = c.ifa->*FIELD;
	return 0;
}

// An alias label ("eth0:1") going down drops that address; the device's
// own name changes the device's flags.
int inet_ioc_sifflags(inet_ioctl_call& c)
{
	if (strchr(c.label, ':')) {
		if (!c.ifa)
			return -EADDRNOTAVAIL;
		if (!(c.ifr->ifr_flags & IFF_UP))
			inet_delete_addr(c.idev, c.ifap, 1);
		return 0;
	}
	return dev_change_flags(c.dev, static_cast<u16>(c.ifr->ifr_flags));
}

// A new local address: a fresh record for an unknown label, the old one
// taken out and reset otherwise; mask and broadcast follow its class.
int inet_ioc_sifaddr(inet_ioctl_call& c)
{
	u32 addr = c.sin->sin_addr.s_addr;
	unsigned plen = natural_prefix(addr);
	if (plen == ~0u)
		return -EINVAL;
	inet_ifaddr* ifa = c.ifa;
	if (!ifa) {
		if (!c.idev)
			return -ENOBUFS;
		ifa = inet_alloc_ifa();
		if (!ifa)
			return -ENOBUFS;
		memcpy(ifa->ifa_label, c.label, IFNAMSIZ);
	} else {
		if (ifa->ifa_local == addr)
			return 0;
		inet_delete_addr(c.idev, c.ifap, 0);
		ifa->ifa_broadcast = 0;
		ifa->ifa_scope = 0;
		if (ifa->ifa_dev) {
			in_dev_put(ifa->ifa_dev);
			ifa->ifa_dev = nullptr;
		}
	}
	ifa->ifa_address = ifa->ifa_local = addr;
	if (!(dev_flags(c.dev) & IFF_POINTOPOINT)) {
		ifa->ifa_prefixlen = plen;
		ifa->ifa_mask = inet_make_mask(plen);
		if ((dev_flags(c.dev) & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
			ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
	} else {
		ifa->ifa_prefixlen = 32;
		ifa->ifa_mask = inet_make_mask(32);
	}
	c.idev->cnf.state = (1u << IPV4_DEVCONF_MAX) - 1;
	in_dev_hold(c.idev);
	ifa->ifa_dev = c.idev;
	if (ipv4_is_loopback(ifa->ifa_local))
		ifa->ifa_scope = RT_SCOPE_HOST;
	return inet_insert_addr(ifa);
}

int inet_ioc_sifbrdaddr(inet_ioctl_call& c)
{
	if (c.ifa->ifa_broadcast == c.sin->sin_addr.s_addr)
		return 0;
	inet_delete_addr(c.idev, c.ifap, 0);
	c.ifa->ifa_broadcast = c.sin->sin_addr.s_addr;
	return inet_insert_addr(c.ifa);
}

int inet_ioc_sifdstaddr(inet_ioctl_call& c)
{
	if (c.ifa->ifa_address == c.sin->sin_addr.s_addr)
		return 0;
	if (natural_prefix(c.sin->sin_addr.s_addr) == ~0u)
		return -EINVAL;
	inet_delete_addr(c.idev, c.ifap, 0);
	c.ifa->ifa_address = c.sin->sin_addr.s_addr;
	return inet_insert_addr(c.ifa);
}

// A new mask keeps a broadcast address that followed the old mask in
// step with the new one.
int inet_ioc_sifnetmask(inet_ioctl_call& c)
{
	u32 mask = c.sin->sin_addr.s_addr;
	if (bad_mask(mask, 0))
		return -EINVAL;
	inet_ifaddr* ifa = c.ifa;
	if (ifa->ifa_mask == mask)
		return 0;
	u32 old_mask = ifa->ifa_mask;
	inet_delete_addr(c.idev, c.ifap, 0);
	ifa->ifa_mask = mask;
	ifa->ifa_prefixlen = inet_mask_len(mask);
	if ((dev_flags(c.dev) & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
		ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
		ifa->ifa_broadcast = ifa->ifa_local | ~mask;
	return inet_insert_addr(ifa);
}

// How a command is checked before it runs.  A read answers in the
// request's address (cleared first, matched on the given address when
// it is an AF_INET one) and is copied back; a write needs CAP_NET_ADMIN
// (refused with EACCES) and, when it carries an address, an AF_INET
// one.  Only adding an address or changing flags may find no address
// under the label.
enum class inet_ioc_kind : u8 { read, write_flags, write_addr };

struct inet_ioctl_row {
	unsigned cmd;
	int (*run)(inet_ioctl_call& c);
	inet_ioc_kind kind;
	bool may_lack_addr;
};

constexpr inet_ioctl_row inet_ioctl_rows[] = {
	{ SIOCGIFADDR, inet_ioc_get<&inet_ifaddr::ifa_local>, inet_ioc_kind::read, false },
	{ SIOCGIFBRDADDR, inet_ioc_get<&inet_ifaddr::ifa_broadcast>, inet_ioc_kind::read, false },
	{ SIOCGIFDSTADDR, inet_ioc_get<&inet_ifaddr::ifa_address>, inet_ioc_kind::read, false },
	{ SIOCGIFNETMASK, inet_ioc_get<&inet_ifaddr::ifa_mask>, inet_ioc_kind::read, false },
	{ SIOCSIFFLAGS, inet_ioc_sifflags, inet_ioc_kind::write_flags, true },
	{ SIOCSIFADDR, inet_ioc_sifaddr, inet_ioc_kind::write_addr, true },
	{ SIOCSIFBRDADDR, inet_ioc_sifbrdaddr, inet_ioc_kind::write_addr, false },
	{ SIOCSIFDSTADDR, inet_ioc_sifdstaddr, inet_ioc_kind::write_addr, false },
	{ SIOCSIFNETMASK, inet_ioc_sifnetmask, inet_ioc_kind::write_addr, false },
};

const inet_ioctl_row* inet_ioctl_find(unsigned cmd)
{
	for (const inet_ioctl_row& r : inet_ioctl_rows)
		if (r.cmd == cmd)
			return &r;
	return nullptr;
}

// The address under `label`: for a read, the one holding the given
// address first, then the first with the label.
inet_ifaddr* inet_ioctl_lookup(in_device* idev, const char* label, const sockaddr_in* given,
	inet_ifaddr*** ifapp)
{
	inet_ifaddr** ifap = nullptr;
	inet_ifaddr* ifa = nullptr;
	if (given) {
		for (ifap = &idev->ifa_list; (ifa = *ifap); ifap = &ifa->ifa_next)
			if (!strcmp(label, ifa->ifa_label) && given->sin_addr.s_addr == ifa->ifa_local)
				break;
	}
	if (!ifa) {
		for (ifap = &idev->ifa_list; (ifa = *ifap); ifap = &ifa->ifa_next)
			if (!strcmp(label, ifa->ifa_label))
				break;
	}
	*ifapp = ifap;
	return ifa;
}

} // namespace

int inet_dev_ioctl_kernel(net_namespace* net, unsigned cmd, ifreq* ifr)
{
	auto* sin = reinterpret_cast<sockaddr_in*>(&ifr->ifr_hwaddr);
	ifr->ifr_name[IFNAMSIZ - 1] = 0;
	char label[IFNAMSIZ];
	memcpy(label, ifr->ifr_name, IFNAMSIZ);
	sockaddr_in given = *sin;
	if (char* colon = strchr(ifr->ifr_name, ':'))
		*colon = 0;
	dev_load(net, ifr->ifr_name);
	const inet_ioctl_row* row = inet_ioctl_find(cmd);
	if (!row)
		return -EINVAL;
	bool tryaddrmatch = false;
	if (row->kind == inet_ioc_kind::read) {
		tryaddrmatch = given.sin_family == AF_INET;
		memset(sin, 0, sizeof(*sin));
		sin->sin_family = AF_INET;
	} else {
		if (!capable(CAP_NET_ADMIN))
			return -EACCES;
		if (row->kind == inet_ioc_kind::write_addr && sin->sin_family != AF_INET)
			return -EINVAL;
	}
	rtnl_guard g;
	net_device* dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	inet_ioctl_call c{ ifr, sin, label, dev, __in_dev_get(dev), nullptr, nullptr };
	if (c.idev)
		c.ifa = inet_ioctl_lookup(c.idev, label, tryaddrmatch ? &given : nullptr, &c.ifap);
	if (!c.ifa && !row->may_lack_addr)
		return -EADDRNOTAVAIL;
	return row->run(c);
}

int inet_dev_ioctl(net_namespace* net, unsigned cmd, user_ptr<ifreq> arg)
{
	ifreq ifr;
	if (copy_in(&ifr, arg))
		return -EFAULT;
	int err = inet_dev_ioctl_kernel(net, cmd, &ifr);
	const inet_ioctl_row* row = inet_ioctl_find(cmd);
	if (err == 0 && row && row->kind == inet_ioc_kind::read) {
		if (copy_out(arg, ifr))
			return -EFAULT;
	}
	return err;
}

void devinet_init()
{
	if (register_gifconf(AF_INET, inet_list_addrs))
		panic("devinet: cannot register the interface listing\n");
	devinet_sysctl_init();
	if (register_netdevice_notifier(&ip_netdev_notifier))
		panic("devinet: cannot register the device listener\n");
	rtnl_register(AF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr);
	rtnl_register(AF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr);
	rtnl_register(AF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr);
}
