// IPv4 state of network devices: the per-device record with its address
// list and settings, address changes with their notifier chain and
// routing-netlink messages, source-address selection, the address ioctls
// and /proc/sys/net/ipv4/conf (net/ipv4/devinet.cpp).
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/rcupdate.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

struct neigh_parms;
struct sysctl_table_header;
struct net_namespace;
struct notifier;
struct nlmsghdr;
struct ip_mc_group;

// The 21 per-device settings, numbered from 1.
enum ipv4_devconf_id : unsigned {
	IPV4_DEVCONF_FORWARDING = 1,
	IPV4_DEVCONF_MC_FORWARDING,
	IPV4_DEVCONF_PROXY_ARP,
	IPV4_DEVCONF_ACCEPT_REDIRECTS,
	IPV4_DEVCONF_SECURE_REDIRECTS,
	IPV4_DEVCONF_SEND_REDIRECTS,
	IPV4_DEVCONF_SHARED_MEDIA,
	IPV4_DEVCONF_RP_FILTER,
	IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
	IPV4_DEVCONF_BOOTP_RELAY,
	IPV4_DEVCONF_LOG_MARTIANS,
	IPV4_DEVCONF_TAG,
	IPV4_DEVCONF_ARPFILTER,
	IPV4_DEVCONF_MEDIUM_ID,
	IPV4_DEVCONF_NOXFRM,
	IPV4_DEVCONF_NOPOLICY,
	IPV4_DEVCONF_FORCE_IGMP_VERSION,
	IPV4_DEVCONF_ARP_ANNOUNCE,
	IPV4_DEVCONF_ARP_IGNORE,
	IPV4_DEVCONF_PROMOTE_SECONDARIES,
	IPV4_DEVCONF_ARP_ACCEPT,
};
constexpr unsigned IPV4_DEVCONF_MAX = 21;

struct inet_dev_settings {
	void* sysctl;
	int data[IPV4_DEVCONF_MAX];
	u32 state;   // bit (number - 1): set explicitly
};

struct inet_ifaddr;

struct in_device {
	net_device* device;
	atomic_t refcnt;
	int dead;
	inet_ifaddr* ifa_list;
	ip_mc_group* mc_list;      // multicast groups (IGMP state)
	int mc_count;
	void* mc_state;
	neigh_parms* arp_parms;
	inet_dev_settings cnf;
	rcu_head rcu_link;
};

constexpr u8 IFA_F_SECONDARY = 0x01, IFA_F_PERMANENT = 0x80;
// Scopes.
constexpr u8 RT_SCOPE_UNIVERSE = 0, RT_SCOPE_SITE = 200, RT_SCOPE_LINK = 253, RT_SCOPE_HOST = 254,
	RT_SCOPE_NOWHERE = 255;

struct inet_ifaddr {
	inet_ifaddr* ifa_next;
	in_device* ifa_dev;
	u32 ifa_local;
	u32 ifa_address;
	u32 ifa_mask;
	u32 ifa_broadcast;
	u8 ifa_scope;
	u8 ifa_flags;
	u8 ifa_prefixlen;
	char ifa_label[IFNAMSIZ];
	rcu_head rcu_link;
};

// Settings of a device, of "all" and of "default".
inline int in_dev_conf(const in_device* d, ipv4_devconf_id id) { return d->cnf.data[id - 1]; }
inline void in_dev_conf_set(in_device* d, ipv4_devconf_id id, int v)
{
	d->cnf.data[id - 1] = v;
	d->cnf.state |= 1u << (id - 1);
}
extern inet_dev_settings ipv4_devconf_all;
extern inet_dev_settings ipv4_devconf_dflt;
inline int ipv4_conf_all(ipv4_devconf_id id) { return ipv4_devconf_all.data[id - 1]; }
// Whether a setting counts as on for the device (the rules differ per
// setting: "all" or device, the larger of the two, or the device alone).
inline bool in_dev_any(const in_device* d, ipv4_devconf_id id)
{
	return ipv4_conf_all(id) || in_dev_conf(d, id);
}
inline bool in_dev_both(const in_device* d, ipv4_devconf_id id)
{
	return ipv4_conf_all(id) && in_dev_conf(d, id);
}
inline int in_dev_max(const in_device* d, ipv4_devconf_id id)
{
	int a = ipv4_conf_all(id), b = in_dev_conf(d, id);
	return a > b ? a : b;
}
inline bool in_dev_forward(const in_device* d) { return in_dev_conf(d, IPV4_DEVCONF_FORWARDING); }
inline bool in_dev_rx_redirects(const in_device* d)
{
	return in_dev_forward(d) ? in_dev_both(d, IPV4_DEVCONF_ACCEPT_REDIRECTS)
				 : in_dev_any(d, IPV4_DEVCONF_ACCEPT_REDIRECTS);
}
inline bool in_dev_sec_redirects(const in_device* d) { return in_dev_any(d, IPV4_DEVCONF_SECURE_REDIRECTS); }
inline bool in_dev_shared_media(const in_device* d) { return in_dev_any(d, IPV4_DEVCONF_SHARED_MEDIA); }
inline bool in_dev_tx_redirects(const in_device* d) { return in_dev_any(d, IPV4_DEVCONF_SEND_REDIRECTS); }
inline bool in_dev_rpfilter(const in_device* d) { return in_dev_both(d, IPV4_DEVCONF_RP_FILTER); }
inline bool in_dev_proxy_arp(const in_device* d) { return in_dev_any(d, IPV4_DEVCONF_PROXY_ARP); }
inline bool in_dev_arpfilter(const in_device* d) { return in_dev_any(d, IPV4_DEVCONF_ARPFILTER); }
inline bool in_dev_log_martians(const in_device* d) { return in_dev_any(d, IPV4_DEVCONF_LOG_MARTIANS); }
inline bool in_dev_promote_secondaries(const in_device* d)
{
	return in_dev_any(d, IPV4_DEVCONF_PROMOTE_SECONDARIES);
}
inline int in_dev_arp_announce(const in_device* d) { return in_dev_max(d, IPV4_DEVCONF_ARP_ANNOUNCE); }
inline int in_dev_arp_ignore(const in_device* d) { return in_dev_max(d, IPV4_DEVCONF_ARP_IGNORE); }

// References.
void in_dev_finish_destroy(in_device* idev);
inline void in_dev_put(in_device* idev)
{
	if (atomic_dec_and_test(&idev->refcnt))
		in_dev_finish_destroy(idev);
}
inline void in_dev_hold(in_device* idev) { atomic_inc(&idev->refcnt); }
// The device's record without a reference (caller holds the
// configuration mutex or soft interrupts off).
inline in_device* __in_dev_get(const net_device* dev) { return static_cast<in_device*>(dev->ipv4_data); }
// The device's record with a reference, or none.
[[nodiscard]] in_device* in_dev_get(const net_device* dev);
[[nodiscard]] in_device* inetdev_by_index(net_namespace* net, int ifindex);

// Address helpers (network-order values).
constexpr u32 inet_make_mask(unsigned logmask) { return logmask ? __builtin_bswap32(~0u << (32 - logmask)) : 0; }
constexpr bool inet_ifa_match(u32 addr, const inet_ifaddr* ifa) { return !((addr ^ ifa->ifa_address) & ifa->ifa_mask); }
constexpr bool inet_addr_same_net(u32 a, u32 b, u32 mask) { return !((a ^ b) & mask); }
// Prefix length of a contiguous mask, or -1.
[[nodiscard]] int inet_mask_len(u32 mask);
[[nodiscard]] bool bad_mask(u32 mask, u32 addr);

[[nodiscard]] u32 inet_select_addr(const net_device* dev, u32 dst, int scope);
[[nodiscard]] u32 inet_confirm_local_addr(in_device* idev, u32 dst, u32 local, int scope);
[[nodiscard]] bool inet_addr_on_link(in_device* idev, u32 a, u32 b);
inet_ifaddr* inet_ifaddr_by_prefix(in_device* idev, u32 prefix, u32 mask);

// Address events (NETDEV_UP 1, NETDEV_DOWN 2 with the inet_ifaddr).
int register_inetaddr_notifier(notifier* nb);
int unregister_inetaddr_notifier(notifier* nb);

// Changes (configuration mutex held).
[[nodiscard]] inet_ifaddr* inet_alloc_ifa();
void inet_free_ifa(inet_ifaddr* ifa);
[[nodiscard]] int inet_insert_addr(inet_ifaddr* ifa);
// Deletes the address at *ifap (announcing it); frees it when destroy.
void inet_delete_addr(in_device* idev, inet_ifaddr** ifap, int destroy);

constexpr unsigned SIOCGIFADDR = 0x8915, SIOCSIFADDR = 0x8916, SIOCGIFDSTADDR = 0x8917, SIOCSIFDSTADDR = 0x8918,
	SIOCGIFBRDADDR = 0x8919, SIOCSIFBRDADDR = 0x891a, SIOCGIFNETMASK = 0x891b, SIOCSIFNETMASK = 0x891c;
// The address ioctls (SIOCGIFADDR .. SIOCSIFNETMASK, SIOCSIFFLAGS).
[[nodiscard]] int inet_dev_ioctl(net_namespace* net, unsigned cmd, user_ptr<struct ifreq> arg);
// The same on a kernel-space request record (boot-time configuration).
[[nodiscard]] int inet_dev_ioctl_kernel(net_namespace* net, unsigned cmd, struct ifreq* ifr);

// Routing-netlink address messages.
struct ifaddrmsg {
	u8 ifa_family;
	u8 ifa_prefixlen;
	u8 ifa_flags;
	u8 ifa_scope;
	u32 ifa_index;
};
static_assert(sizeof(ifaddrmsg) == 8);
constexpr unsigned IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_LABEL = 3, IFA_BROADCAST = 4, IFA_ANYCAST = 5,
	IFA_CACHEINFO = 6, IFA_MULTICAST = 7, IFA_MAX = 7;
constexpr u16 RTM_DELADDR = 21;
constexpr unsigned RTNLGRP_IPV4_IFADDR = 5;

// Start-up (run by the route set-up).
void devinet_init();
