// What the parts of the VLAN code share: the group table, the device set-up
// and operations, the name type, the views and the link kind.
#pragma once
#include <zuvex/net/if_vlan.h>
#include <zuvex/net/rtnetlink.h>

// Groups by lower device (under the configuration mutex; receive reads
// them under read-copy-update).
vlan_dev_group* vlan_find_group(const net_device* real_dev);
net_device* __find_vlan_dev(const net_device* real_dev, u16 vid);

// The checks on a lower device before a VLAN goes on it.
[[nodiscard]] int vlan_check_lower(net_device* real_dev, u16 vid);
[[nodiscard]] int vlan_dev_register(net_device* dev);
void vlan_dev_unregister(net_device* dev);
void vlan_dev_setup(net_device* dev);
// Copies the lower device's carrier and dormant state.
void vlan_transfer_operstate(const net_device* lower, net_device* vlandev);

// Priority maps (under the configuration mutex).
void vlan_dev_set_ingress_priority(net_device* dev, u32 skb_prio, u16 vlan_prio);
[[nodiscard]] int vlan_dev_set_egress_priority(net_device* dev, u32 skb_prio, u16 vlan_prio);
[[nodiscard]] int vlan_dev_change_flags(net_device* dev, u32 flags, u32 mask);
void vlan_dev_get_realdev_name(const net_device* dev, char* result);

// The software receive handler of type 0x8100.
int vlan_rcv(skbuff* skb, net_device* dev, ptype* pt, net_device* orig_dev);

// The naming rule of new devices made by ioctl.
extern unsigned vlan_name_type;

// /proc/net/vlan.
[[nodiscard]] int vlan_proc_init(net_namespace* net);
void vlan_proc_cleanup(net_namespace* net);
[[nodiscard]] int vlan_proc_add_dev(net_device* vlandev);
void vlan_proc_rem_dev(net_device* vlandev);

// The "vlan" link kind.
extern rtnl_link_ops vlan_link_ops;
[[nodiscard]] int vlan_netlink_init();
void vlan_netlink_fini();

constexpr const char* vlan_fullname = "802.1Q VLAN Support";
constexpr const char* vlan_version = "1.8";
