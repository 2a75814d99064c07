// 802.1Q VLAN devices: virtual Ethernet devices stacked on a lower device,
// each carrying one VLAN id (net/8021q).  Frames they send get a 4-byte
// tag; tagged frames arriving on the lower device are untagged and handed
// up as received by the VLAN device.
#pragma once
#include <zuvex/list.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/rcupdate.h>
#include <zuvex/types.h>

constexpr unsigned VLAN_HLEN = 4, VLAN_ETH_HLEN = 18, VLAN_ETH_ALEN = 6;
constexpr u16 VLAN_VID_MASK = 0xfff, VLAN_PRIO_MASK = 0xe000;
constexpr unsigned VLAN_PRIO_SHIFT = 13;
constexpr unsigned VLAN_N_VID = 4096, VLAN_GROUP_ARRAY_SPLIT_PARTS = 8,
	VLAN_GROUP_ARRAY_PART_LEN = VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS;
static_assert(VLAN_GROUP_ARRAY_PART_LEN == 512);

// The tagged Ethernet header.
struct vlan_ethhdr {
	u8 h_dest[ETH_ALEN];
	u8 h_source[ETH_ALEN];
	u16 h_vlan_proto;             // network order, 0x8100
	u16 h_vlan_TCI;               // network order
	u16 h_vlan_encapsulated_proto;
} __attribute__((packed));
static_assert(sizeof(vlan_ethhdr) == VLAN_ETH_HLEN);

// The tag alone (what follows the addresses).
struct vlan_hdr {
	u16 h_vlan_TCI;
	u16 h_vlan_encapsulated_proto;
};
static_assert(sizeof(vlan_hdr) == VLAN_HLEN);

// VLAN device flags.
constexpr u16 VLAN_FLAG_REORDER_HDR = 0x1, VLAN_FLAG_GVRP = 0x2;

// A buffer priority and the tag priority bits it maps to on transmit.
struct vlan_priority_tci_mapping {
	u32 priority;
	u16 vlan_qos;                 // already shifted into the tag's top bits
	vlan_priority_tci_mapping* next;
};

// The VLAN devices of one lower device, by id.
struct vlan_dev_group {
	net_device* real_dev;
	unsigned nr_vlans;
	list_head hash_link;          // in the hash of groups
	net_device** vlan_devices_arrays[VLAN_GROUP_ARRAY_SPLIT_PARTS];
	rcu_head rcu;
};

inline net_device* vlan_group_get_device(const vlan_dev_group* vg, u16 vid)
{
	net_device** array = vg->vlan_devices_arrays[vid / VLAN_GROUP_ARRAY_PART_LEN];
	return array ? array[vid % VLAN_GROUP_ARRAY_PART_LEN] : nullptr;
}

// The private area of a VLAN device.
struct vlan_private {
	u32 ingress_count;
	u32 ingress_map[8];
	u32 egress_count;
	vlan_priority_tci_mapping* egress_map[16];
	u16 vid;
	u16 vlan_flags;
	net_device* lower_dev;
	u8 lower_addr[ETH_ALEN];
	struct proc_dir_entry* proc_entry;
	u32 headroom_inc_count;
	u32 encap_count;
};
static_assert(sizeof(vlan_private) == 132);

inline vlan_private* vlan_dev_info(const net_device* dev) { return static_cast<vlan_private*>(netdev_priv(dev)); }
inline bool is_vlan_dev(const net_device* dev) { return dev->private_flags & IFF_802_1Q_VLAN; }

// The lower device and the id of a VLAN device.
net_device* vlan_dev_real_dev(const net_device* dev);
u16 vlan_dev_vlan_id(const net_device* dev);

// Receive of a frame whose tag the lower device removed (its tag control
// field in vlan_tag); polling selects netif_receive_skb over netif_rx.
int __vlan_hwaccel_rx(skbuff* skb, vlan_dev_group* grp, u16 vlan_tci, int polling);
// The same through receive coalescing, for a buffer or for fragments the
// device filled (Ethernet header first): NET_RX_SUCCESS, or NET_RX_DROP
// when bonding drops the frame or no VLAN of the group has the id.
struct napi_context;
struct napi_gro_fraginfo;
int vlan_gro_receive(napi_context* napi, vlan_dev_group* grp, u16 vlan_tci, skbuff* skb);
int vlan_gro_frags(napi_context* napi, vlan_dev_group* grp, u16 vlan_tci, napi_gro_fraginfo* info);
// The receive path's half of that: gives a buffer carrying a stripped tag
// its VLAN device; false when the buffer was dropped.
[[nodiscard]] bool vlan_hwaccel_do_receive(skbuff* skb);

// The SIOCSIFVLAN request (user-visible, 56 bytes).
constexpr int ADD_VLAN_CMD = 0, DEL_VLAN_CMD = 1, SET_VLAN_INGRESS_PRIORITY_CMD = 2,
	SET_VLAN_EGRESS_PRIORITY_CMD = 3, GET_VLAN_INGRESS_PRIORITY_CMD = 4, GET_VLAN_EGRESS_PRIORITY_CMD = 5,
	SET_VLAN_NAME_TYPE_CMD = 6, SET_VLAN_FLAG_CMD = 7, GET_VLAN_REALDEV_NAME_CMD = 8, GET_VLAN_VID_CMD = 9;
constexpr int VLAN_NAME_TYPE_PLUS_VID = 0, VLAN_NAME_TYPE_RAW_PLUS_VID = 1, VLAN_NAME_TYPE_PLUS_VID_NO_PAD = 2,
	VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD = 3, VLAN_NAME_TYPE_HIGHEST = 4;
struct vlan_ioctl_args {
	int cmd;
	char device1[24];
	union {
		char device2[24];
		int VID;
		unsigned skb_priority;
		unsigned name_type;
		unsigned bind_type;
		unsigned flag;
	} u;
	short vlan_qos;
};
static_assert(sizeof(vlan_ioctl_args) == 56);

// Routing netlink data of the "vlan" link kind.
constexpr int IFLA_VLAN_ID = 1, IFLA_VLAN_FLAGS = 2, IFLA_VLAN_EGRESS_QOS = 3, IFLA_VLAN_INGRESS_QOS = 4,
	IFLA_VLAN_MAX = 4;
constexpr int IFLA_VLAN_QOS_MAPPING = 1;
struct ifla_vlan_flags {
	u32 flags;
	u32 mask;
};
struct ifla_vlan_qos_mapping {
	u32 from;
	u32 to;
};
static_assert(sizeof(ifla_vlan_flags) == 8 && sizeof(ifla_vlan_qos_mapping) == 8);
