// Network devices: the interface record every driver fills, its operation
// table, the registry of the namespace (names, indexes, registration and
// the event chain), the state changes (up, down, flags, MTU, address,
// promiscuity), the transmit entry points and the receive side (packet-type
// handlers, the backlog and NAPI polling).
//
// net/core/dev.cpp: allocation, naming, lookup, registration and the event
// chain; net/core/dev_state.cpp: state changes and boot settings;
// net/core/dev_xmit.cpp and net/sched/sch_generic.cpp: transmit and queue
// disciplines; net/core/dev_rx.cpp: receive, NAPI and GRO;
// net/core/link_watch.cpp and net/core/dev_addr_lists.cpp: link events and
// address lists.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/device.h>
#include <zuvex/list.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/notifier.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

constexpr unsigned IFNAMSIZ = 16;
constexpr unsigned IFALIASZ = 256;
constexpr unsigned MAX_ADDR_LEN = 32;
// Receive buffers are offset so that the network header is aligned; a
// fragment-based coalescing buffer keeps this much linear header room.
constexpr unsigned NET_IP_ALIGN = 2;
constexpr unsigned GRO_MAX_HEAD = 160;

struct net_namespace;
struct net_device;
struct qdisc;
struct ethtool_ops;
struct link_header_ops;
struct rtnl_link_ops;
struct ifreq;
struct ifmap;
struct neigh_parms;
struct sockaddr;
struct seq_stream;
struct vlan_dev_group;

// Interface flags (user space sees them).
constexpr unsigned IFF_UP = 0x1, IFF_BROADCAST = 0x2, IFF_DEBUG = 0x4, IFF_LOOPBACK = 0x8,
	IFF_POINTOPOINT = 0x10, IFF_NOTRAILERS = 0x20, IFF_RUNNING = 0x40, IFF_NOARP = 0x80,
	IFF_PROMISC = 0x100, IFF_ALLMULTI = 0x200, IFF_MASTER = 0x400, IFF_SLAVE = 0x800,
	IFF_MULTICAST = 0x1000, IFF_PORTSEL = 0x2000, IFF_AUTOMEDIA = 0x4000, IFF_DYNAMIC = 0x8000,
	IFF_LOWER_UP = 0x10000, IFF_DORMANT = 0x20000, IFF_ECHO = 0x40000;
// What dev_change_flags takes from the caller, and what it keeps.
constexpr unsigned IFF_CHANGEABLE = IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC | IFF_MULTICAST |
	IFF_PORTSEL | IFF_AUTOMEDIA;
static_assert(IFF_CHANGEABLE == 0xf0a4);
constexpr unsigned IFF_VOLATILE = IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | IFF_MASTER |
	IFF_SLAVE | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT;
static_assert((IFF_VOLATILE | IFF_UP | IFF_PROMISC | IFF_ALLMULTI) == 0x70f5b);

// Flags user space never sees.
constexpr u16 IFF_802_1Q_VLAN = 0x1, IFF_SLAVE_INACTIVE = 0x4, IFF_MASTER_8023AD = 0x8, IFF_MASTER_ALB = 0x10,
	IFF_SLAVE_NEEDARP = 0x40, IFF_MASTER_ARPMON = 0x100;

// Offload feature bits.
constexpr u32 NETIF_F_SG = 0x1, NETIF_F_IP_CSUM = 0x2, NETIF_F_NO_CSUM = 0x4, NETIF_F_HW_CSUM = 0x8,
	NETIF_F_IPV6_CSUM = 0x10, NETIF_F_HIGHDMA = 0x20, NETIF_F_FRAGLIST = 0x40, NETIF_F_HW_VLAN_TX = 0x80,
	NETIF_F_HW_VLAN_RX = 0x100, NETIF_F_HW_VLAN_FILTER = 0x200, NETIF_F_VLAN_CHALLENGED = 0x400,
	NETIF_F_GSO = 0x800, NETIF_F_LLTX = 0x1000, NETIF_F_NETNS_LOCAL = 0x2000, NETIF_F_GRO = 0x4000,
	NETIF_F_LRO = 0x8000, NETIF_F_TSO = 0x10000, NETIF_F_UFO = 0x20000, NETIF_F_GSO_ROBUST = 0x40000,
	NETIF_F_TSO_ECN = 0x80000, NETIF_F_TSO6 = 0x100000;
constexpr u32 NETIF_F_GSO_SHIFT = 16;
static_assert(NETIF_F_TSO == SKB_GSO_TCPV4 << NETIF_F_GSO_SHIFT && NETIF_F_UFO == SKB_GSO_UDP << NETIF_F_GSO_SHIFT &&
	NETIF_F_GSO_ROBUST == SKB_GSO_DODGY << NETIF_F_GSO_SHIFT && NETIF_F_TSO_ECN == SKB_GSO_TCP_ECN << NETIF_F_GSO_SHIFT &&
	NETIF_F_TSO6 == SKB_GSO_TCPV6 << NETIF_F_GSO_SHIFT);
// The largest buffer a device that segments is given.
constexpr u32 GSO_MAX_SIZE = 65536;
constexpr u32 NETIF_F_ALL_CSUM = NETIF_F_IP_CSUM | NETIF_F_NO_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM;
static_assert(NETIF_F_ALL_CSUM == 0x1e);
constexpr u32 NETIF_F_GEN_CSUM = NETIF_F_NO_CSUM | NETIF_F_HW_CSUM;
constexpr u32 NETIF_F_V4_CSUM = NETIF_F_GEN_CSUM | NETIF_F_IP_CSUM;
constexpr u32 NETIF_F_ONE_FOR_ALL = NETIF_F_TSO | NETIF_F_UFO | NETIF_F_GSO_ROBUST | NETIF_F_TSO_ECN |
	NETIF_F_TSO6 | NETIF_F_SG | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST;
static_assert(NETIF_F_ONE_FOR_ALL == 0x1f0061);

// Device events on the event chain.
constexpr unsigned long NETDEV_UP = 1, NETDEV_DOWN = 2, NETDEV_REBOOT = 3, NETDEV_CHANGE = 4,
	NETDEV_REGISTER = 5, NETDEV_UNREGISTER = 6, NETDEV_CHANGEMTU = 7, NETDEV_CHANGEADDR = 8,
	NETDEV_GOING_DOWN = 9, NETDEV_CHANGENAME = 10, NETDEV_FEAT_CHANGE = 11, NETDEV_BONDING_FAILOVER = 12;

// Device state bits.
constexpr unsigned __LINK_STATE_START = 0, __LINK_STATE_PRESENT = 1, __LINK_STATE_NOCARRIER = 2,
	__LINK_STATE_LINKWATCH_PENDING = 3, __LINK_STATE_DORMANT = 4;

enum netdev_reg_state : u32 {
	NETREG_UNINITIALIZED = 0, NETREG_REGISTERED, NETREG_UNREGISTERING, NETREG_UNREGISTERED, NETREG_RELEASED,
	NETREG_DUMMY,
};

// RFC 2863 operational states and the link modes.
constexpr u8 IF_OPER_UNKNOWN = 0, IF_OPER_NOTPRESENT = 1, IF_OPER_DOWN = 2, IF_OPER_LOWERLAYERDOWN = 3,
	IF_OPER_TESTING = 4, IF_OPER_DORMANT = 5, IF_OPER_UP = 6;
constexpr u8 IF_LINK_MODE_DEFAULT = 0, IF_LINK_MODE_DORMANT = 1;

// ARP hardware types used here.
constexpr u16 ARPHRD_ETHER = 1, ARPHRD_NONE = 0xfffe, ARPHRD_LOOPBACK = 772, ARPHRD_VOID = 0xffff;

// Transmit results.
constexpr int NET_XMIT_SUCCESS = 0, NET_XMIT_DROP = 1, NET_XMIT_CN = 2, NET_XMIT_MASK = 0xffff;
constexpr int NETDEV_TX_OK = 0, NETDEV_TX_BUSY = 1, NETDEV_TX_LOCKED = -1;
// Receive results.
constexpr int NET_RX_SUCCESS = 0, NET_RX_DROP = 1;

struct net_device_stats {
	u32 rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped, multicast,
		collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors, rx_fifo_errors,
		rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors,
		tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(net_device_stats) == 23 * 4);

// An entry of a device's unicast or multicast address list.
struct dev_addr_entry {
	dev_addr_entry* next;
	u8 addr[MAX_ADDR_LEN];
	u8 addrlen;
	u8 synced;
	int users;
	int gusers;
};

// Queue state bits.
constexpr unsigned __QUEUE_STATE_XOFF = 0, __QUEUE_STATE_FROZEN = 1;

struct net_device_queue {
	net_device* dev;
	qdisc* qdisc_cur;
	unsigned long state;
	spinlock_t xmit_lock;
	int xmit_lock_owner;       // -1 none, else the processor
	qdisc* qdisc_sleeping;
	spinlock_t qdisc_lock;     // guards replacing qdisc_cur
};

struct net_device_ops {
	int (*init)(net_device* dev);
	void (*uninit)(net_device* dev);
	int (*open)(net_device* dev);
	int (*stop)(net_device* dev);
	int (*transmit)(skbuff* skb, net_device* dev);
	u16 (*pick_tx_queue)(net_device* dev, skbuff* skb);
	void (*rx_flags_changed)(net_device* dev, int flags);
	void (*program_rx_filter)(net_device* dev);
	void (*program_multicast)(net_device* dev);
	int (*set_hw_address)(net_device* dev, void* addr);
	int (*check_hw_address)(net_device* dev);
	int (*private_ioctl)(net_device* dev, ifreq* ifr, int cmd);
	int (*set_interface_map)(net_device* dev, ifmap* map);
	int (*set_mtu)(net_device* dev, int mtu);
	int (*setup_neighbour_parms)(net_device* dev, neigh_parms* parms);
	void (*tx_timed_out)(net_device* dev);
	net_device_stats* (*read_stats)(net_device* dev);
	void (*vlan_group_set)(net_device* dev, vlan_dev_group* grp);
	void (*vlan_id_add)(net_device* dev, unsigned short vid);
	void (*vlan_id_remove)(net_device* dev, unsigned short vid);
};

// A polled receive source.
constexpr unsigned NAPI_STATE_SCHED = 0, NAPI_STATE_DISABLE = 1, NAPI_STATE_NPSVC = 2;
constexpr unsigned MAX_GRO_SKBS = 8;

struct napi_context {
	list_head poll_link;
	unsigned long napi_state;
	int weight;
	int (*poll)(napi_context* ctx, int budget);
	net_device* device;
	list_head device_link;
	skbuff* gro_held;
	skbuff* reusable_skb;
};

struct net_device {
	char name[IFNAMSIZ];
	list_head name_hash_link;
	char* ifalias;
	u32 shmem_end, shmem_start;
	u32 io_base;
	u32 irq_line;
	u8 media_port;
	u8 dma_channel;
	unsigned long state;
	list_head device_list_link;
	list_head napi_contexts;
	u32 features;
	int ifindex;
	int iflink;
	net_device_stats stats;
	const net_device_ops* ops;
	const ethtool_ops* ethtool_table;
	const link_header_ops* link_header_ops_;
	// Changed under the address lock on every path: the receive filter's
	// unicast emulation changes the promiscuous bit from the multicast
	// list calls, which hold no other lock.  Read as one word through
	// dev_flags().
	u32 flags __guarded_by(addr_lock);
	u16 user_flags;
	u16 private_flags;
	u16 align_pad;
	u8 operstate;
	u8 link_mode;
	u32 mtu;
	u16 type;
	u16 link_header_len;
	u16 extra_headroom, extra_tailroom;
	net_device* master_device;
	u8 permanent_addr[MAX_ADDR_LEN];
	u8 addr_len;
	u16 dev_id;
	dev_addr_entry* unicast_list;
	int unicast_count __guarded_by(addr_lock);
	int unicast_promisc;
	dev_addr_entry* multicast_list;
	int multicast_count __guarded_by(addr_lock);
	u32 promisc_count __guarded_by(addr_lock);
	u32 allmulti_count __guarded_by(addr_lock);
	void* atalk_data;
	void* ipv4_data;
	void* dn_data;
	void* ipv6_data;
	void* ec_data;
	void* ax25_data;
	void* wireless_data;
	u32 last_rx_jiffies;
	u8 address[MAX_ADDR_LEN];
	u8 broadcast[MAX_ADDR_LEN];
	net_device_queue receive_queue;
	net_device_queue* tx_queues;
	u32 tx_queue_count;
	u32 tx_queues_in_use;
	u32 tx_queue_len;
	u32 last_tx_jiffies;
	int watchdog_interval;
	wheel_timer tx_watchdog;
	atomic_t refcount;
	list_head todo_link __guarded_by(rtnl_held);   // on the unregistration list
	list_head index_hash_link;
	net_device* link_event_next;
	netdev_reg_state registration_state;
	void (*destructor)(net_device* dev);
	void* mid_layer_private;
	void* br_port;
	void* macvlan_port;
	void* garp_port;
	device class_dev;
	const sysfs_group* attribute_groups[3];
	const rtnl_link_ops* link_kind;
	u32 vlan_feature_mask;
	u32 gso_size_limit;
	spinlock_t addr_lock;      // the address lists and receive filter
	// Drivers that fill the record directly put their operations here;
	// registration points ops at it.
	net_device_ops compat_ops;
};

// The driver-private area follows the record at a 32-byte boundary.
constexpr unsigned NETDEV_ALIGN = 32;
constexpr unsigned netdev_record_size() { return (sizeof(net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1); }
inline void* netdev_priv(const net_device* dev)
{
	return reinterpret_cast<char*>(const_cast<net_device*>(dev)) + netdev_record_size();
}
inline net_device* netdev_of_class_dev(device* d) { return container_of(d, &net_device::class_dev); }

// The flags word as it is now: one load of a word whose changes are all
// made under the address lock (a decision on it taken later can see a
// change made since, as with any flag read without the lock).
inline u32 dev_flags(const net_device* dev) { return unguarded_read(dev->flags); }
// The flags word's set-up by a driver's or link type's set-up routine,
// before the device is registered and any other thread can see it.
inline void dev_flags_init(net_device* dev, u32 flags) { unguarded_init(dev->flags, flags); }

inline bool netif_running(const net_device* dev) { return test_bit(__LINK_STATE_START, &dev->state); }
inline bool netif_device_present(const net_device* dev) { return test_bit(__LINK_STATE_PRESENT, &dev->state); }
inline bool netif_carrier_ok(const net_device* dev) { return !test_bit(__LINK_STATE_NOCARRIER, &dev->state); }
inline bool netif_dormant(const net_device* dev) { return test_bit(__LINK_STATE_DORMANT, &dev->state); }
inline bool netif_oper_up(const net_device* dev)
{
	return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}
inline net_device_queue* netdev_get_tx_queue(const net_device* dev, unsigned i) { return &dev->tx_queues[i]; }

// References.
inline void netdev_ref_get(net_device* dev) { atomic_inc(&dev->refcount); }
inline void netdev_ref_put(net_device* dev) { atomic_dec(&dev->refcount); }
// An owning reference on a device (dropped when it goes out of scope).
class netdev_ref {
public:
	netdev_ref() = default;
	explicit netdev_ref(net_device* dev) : dev_(dev) {}   // adopts a taken reference
	netdev_ref(const netdev_ref&) = delete;
	netdev_ref& operator=(const netdev_ref&) = delete;
	netdev_ref(netdev_ref&& o) : dev_(o.dev_) { o.dev_ = nullptr; }
	~netdev_ref()
	{
		if (dev_)
			netdev_ref_put(dev_);
	}
	net_device* get() const { return dev_; }
	net_device* operator->() const { return dev_; }
	explicit operator bool() const { return dev_ != nullptr; }
	net_device* release()
	{
		net_device* d = dev_;
		dev_ = nullptr;
		return d;
	}

private:
	net_device* dev_ = nullptr;
};

// Allocation and naming.
[[nodiscard]] net_device* alloc_netdev_mq(int sizeof_priv, const char* name, void (*setup)(net_device*),
	unsigned queue_count);
[[nodiscard]] inline net_device* alloc_netdev(int sizeof_priv, const char* name, void (*setup)(net_device*))
{
	return alloc_netdev_mq(sizeof_priv, name, setup, 1);
}
void free_netdev(net_device* dev);
[[nodiscard]] bool dev_valid_name(const char* name);
[[nodiscard]] int dev_alloc_name(net_device* dev, const char* name);
[[nodiscard]] int dev_rename(net_device* dev, const char* newname);
[[nodiscard]] int dev_store_alias(net_device* dev, const char* alias, size_t len);

// Lookup.
net_device* __dev_get_by_name(net_namespace* net, const char* name);
net_device* __dev_get_by_index(net_namespace* net, int ifindex);
[[nodiscard]] net_device* dev_get_by_name(net_namespace* net, const char* name);
[[nodiscard]] net_device* dev_get_by_index(net_namespace* net, int ifindex);
net_device* dev_getbyhwaddr(net_namespace* net, u16 type, const u8* ha);
net_device* __dev_getfirstbyhwtype(net_namespace* net, u16 type);
[[nodiscard]] net_device* dev_getfirstbyhwtype(net_namespace* net, u16 type);
[[nodiscard]] net_device* dev_get_by_flags(net_namespace* net, unsigned flags, unsigned mask);
// The interface index of the device called name, or -ENODEV.
[[nodiscard]] int dev_ifindex_by_name(net_namespace* net, const char* name);
// Walks the namespace's devices in registration order (caller holds the
// configuration mutex or dev_base_lock); fn returning non-zero stops.
int for_each_netdev(net_namespace* net, int (*fn)(net_device* dev, void* arg), void* arg);
net_device* first_net_device(net_namespace* net);
net_device* next_net_device(net_device* dev);
extern rwlock_t dev_base_lock;

// Registration.
[[nodiscard]] int register_netdevice(net_device* dev);
[[nodiscard]] int register_netdev(net_device* dev);
void unregister_netdevice(net_device* dev);
void unregister_netdev(net_device* dev);
void netdev_resync_ops(net_device* dev);
void init_dummy_netdev(net_device* dev);
// The unregistration wait's intervals, in jiffies (the tests shorten them).
extern unsigned long netdev_todo_rebroadcast_interval;
extern unsigned long netdev_todo_warning_interval;

// Class-level files of /sys/class/net.
[[nodiscard]] int netdev_class_create_file(class_attr_file* attr);
void netdev_class_remove_file(class_attr_file* attr);

// Other device operations.
net_device_stats* dev_get_stats(net_device* dev);
void dev_load(net_namespace* net, const char* name);
[[nodiscard]] u32 netdev_fix_features(u32 features, const char* name);
[[nodiscard]] u32 netdev_increment_features(u32 all, u32 one, u32 mask);
void netdev_driver_name_of(const net_device* dev, char* buf, size_t len);
[[nodiscard]] int dev_move_to_namespace(net_device* dev, net_namespace* net, const char* pat);

// The event chain.
[[nodiscard]] int register_netdevice_notifier(notifier* nb);
int unregister_netdevice_notifier(notifier* nb);
int netdev_event_notify(unsigned long event, net_device* dev);
using gifconf_func_t = int (*)(net_device* dev, user_ptr<char> buf, int len);
[[nodiscard]] int register_gifconf(unsigned family, gifconf_func_t gifconf);
gifconf_func_t gifconf_handler(unsigned family);
// The notifier error convention: a chain result as an error (0 when none).
constexpr int notifier_to_errno(int ret)
{
	ret &= ~NOTIFIER_STOP_FLAG;
	return ret > NOTIFIER_RESULT_OK ? NOTIFIER_RESULT_OK - ret : 0;
}
constexpr int notifier_from_errno(int err) { return NOTIFIER_STOP_FLAG | (NOTIFIER_RESULT_OK - err); }

// State changes (net/core/dev_state.cpp).
[[nodiscard]] int dev_open(net_device* dev);
int dev_close(net_device* dev);
[[nodiscard]] int dev_change_flags(net_device* dev, unsigned flags);
[[nodiscard]] unsigned dev_get_flags(const net_device* dev);
// Clears and sets bits of a registered device's flags word under its
// address lock (a read-modify-write of the word made without it could
// lose a promiscuity change of the receive filter's emulation).
void dev_flags_change(net_device* dev, u32 clear, u32 set) __must_not_hold(dev->addr_lock);
[[nodiscard]] int dev_set_mtu(net_device* dev, int mtu);
[[nodiscard]] int dev_set_mac_address(net_device* dev, sockaddr* sa);
[[nodiscard]] int dev_set_promiscuity(net_device* dev, int inc) __must_not_hold(dev->addr_lock);
[[nodiscard]] int dev_set_allmulti(net_device* dev, int inc) __must_not_hold(dev->addr_lock);
[[nodiscard]] int netdev_set_master(net_device* slave, net_device* master);
void dev_disable_lro(net_device* dev);
void netdev_state_change(net_device* dev);
void netdev_features_change(net_device* dev);
void netdev_bonding_change(net_device* dev);
void netif_device_detach(net_device* dev);
void netif_device_attach(net_device* dev);
// Boot settings given with netdev= and ether=.
constexpr unsigned NETDEV_BOOT_SETUP_MAX = 8;
struct ifmap {
	u32 mem_start;
	u32 mem_end;
	u16 base_addr;
	u8 irq;
	u8 dma;
	u8 port;
};
struct netdev_boot_setup {
	char name[IFNAMSIZ];
	ifmap map;
};
[[nodiscard]] int netdev_boot_setup_check(net_device* dev);
[[nodiscard]] unsigned long netdev_boot_io_base(const char* prefix, int unit);
[[nodiscard]] int netdev_boot_setup_parse(const char* str);

// Transmit (net/core/dev_xmit.cpp).
[[nodiscard]] int dev_queue_xmit(skbuff* skb);
[[nodiscard]] int dev_xmit_to_driver(skbuff* skb, net_device* dev, net_device_queue* txq);
[[nodiscard]] int skb_checksum_help(skbuff* skb);
[[nodiscard]] skbuff* skb_gso_segment(skbuff* skb, u32 features);
void __netif_schedule(qdisc* q);
void dev_kfree_skb_irq(skbuff* skb);
void dev_kfree_skb_any(skbuff* skb);
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
void dev_tx_watchdog_arm(net_device* dev);
void dev_tx_watchdog(unsigned long data);
inline void netdev_tx_start(net_device* dev) { clear_bit(__QUEUE_STATE_XOFF, &dev->tx_queues[0].state); }
inline void netdev_tx_stop(net_device* dev) { set_bit(__QUEUE_STATE_XOFF, &dev->tx_queues[0].state); }
void netdev_tx_wake(net_device* dev);
inline bool netdev_tx_stopped(const net_device* dev) { return test_bit(__QUEUE_STATE_XOFF, &dev->tx_queues[0].state); }
inline bool netif_tx_queue_stopped(const net_device_queue* q) { return test_bit(__QUEUE_STATE_XOFF, &q->state); }
inline bool netif_tx_queue_frozen(const net_device_queue* q) { return test_bit(__QUEUE_STATE_FROZEN, &q->state); }
// Whether the buffer needs software segmentation on this device (in line:
// every transmitted buffer asks).
[[nodiscard]] inline bool netif_needs_gso(const net_device* dev, const skbuff* skb)
{
	const skb_data_info* sh = skb_shinfo(skb);
	if (!sh->gso_size)
		return false;
	u32 feature = static_cast<u32>(sh->gso_type) << NETIF_F_GSO_SHIFT;
	return (dev->features & feature) != feature || (sh->frag_chain && !(dev->features & NETIF_F_FRAGLIST)) ||
		skb->ip_summed != CHECKSUM_PARTIAL;
}
// The once-per-boot watchdog report has been printed (tests read it).
extern bool dev_watchdog_reported;

// Packet-type handlers and receive (net/core/dev_rx.cpp).
constexpr u16 ETH_P_ALL = 0x0003;
struct ptype {
	u16 protocol;            // network order
	net_device* device;
	int (*receive)(skbuff* skb, net_device* dev, ptype* pt, net_device* orig_dev);
	int (*gso_check)(skbuff* skb);
	skbuff* (*gso_segment)(skbuff* skb, u32 features);
	skbuff** (*gro_receive)(skbuff** head, skbuff* skb);
	int (*gro_complete)(skbuff* skb);
	void* private_;
	list_head list_link;
};
void dev_add_pack(ptype* pt);
void __dev_remove_pack(ptype* pt);
void dev_remove_pack(ptype* pt);
int netif_rx(skbuff* skb);
int netif_rx_ni(skbuff* skb);
// Whether a bonding slave's buffer must be dropped for its master.
[[nodiscard]] bool skb_bond_should_drop(const skbuff* skb, const net_device* dev, const net_device* master);
int netif_receive_skb(skbuff* skb);
void netif_nit_deliver(skbuff* skb);
void netdev_rx_csum_fault(net_device* dev);
void net_enable_timestamp();
void net_disable_timestamp();
void synchronize_net();
// Shows an outgoing buffer to the all-protocol taps.
void dev_queue_xmit_nit(skbuff* skb, net_device* dev);

void netif_napi_add(net_device* dev, napi_context* napi, int (*poll)(napi_context*, int), int weight);
void netif_napi_del(napi_context* napi);
void __napi_schedule(napi_context* napi);
void __napi_complete(napi_context* napi);
void napi_complete(napi_context* napi);
inline bool napi_schedule_prep(napi_context* n)
{
	return !test_bit(NAPI_STATE_DISABLE, &n->napi_state) && !test_and_set_bit(NAPI_STATE_SCHED, &n->napi_state);
}
inline void napi_schedule(napi_context* n)
{
	if (napi_schedule_prep(n))
		__napi_schedule(n);
}
inline void napi_enable(napi_context* n) { clear_bit(NAPI_STATE_SCHED, &n->napi_state); }
void napi_disable(napi_context* n);
struct napi_gro_fraginfo {
	skb_frag frags[MAX_SKB_FRAGS];
	unsigned nr_frags;
	unsigned ip_summed;
	unsigned len;
	u32 csum;
};
int dev_gro_receive(napi_context* napi, skbuff* skb);
// Before a frame enters the coalescing core: marks the held buffers that
// may be its flow (same device and VLAN).
void napi_gro_mark_held(napi_context* napi, const skbuff* skb);
int napi_gro_receive(napi_context* napi, skbuff* skb);
skbuff* napi_fraginfo_skb(napi_context* napi, napi_gro_fraginfo* info);
int napi_gro_frags(napi_context* napi, napi_gro_fraginfo* info);
void napi_reuse_skb(napi_context* napi, skbuff* skb);
void napi_gro_flush(napi_context* napi);

// Receive tunables and per-processor statistics.
extern int netdev_max_backlog;
extern int netdev_budget;
extern int weight_p;   // dev_weight
struct netif_rx_stats {
	u32 total;
	u32 dropped;
	u32 time_squeeze;
	u32 cpu_collision;
};
extern netif_rx_stats netdev_rx_stat;
// The backlog's length (tests read it).
[[nodiscard]] u32 netdev_backlog_len();

// Link events and address lists (net/core/link_watch.cpp,
// net/core/dev_addr_lists.cpp).
void linkwatch_fire_event(net_device* dev);
void link_event_run_queue();
void netdev_dormant_on(net_device* dev);
void netdev_dormant_off(net_device* dev);
// The earliest time of the next full run of link events.
extern unsigned long link_event_next_run;
// The address-list calls take the device's address lock themselves (with
// soft interrupts off), so they are called without it: never from the
// receive-filter programming of the same device.  The unicast calls also
// want the routing-netlink mutex (they assert it); the multicast calls and
// the syncs into a lower device do not, as the protocols' group joins and
// the upper devices' filter programming call them without it.  Everything
// they change, the promiscuity count and the flags word included, is
// changed under the address lock on every path.
[[nodiscard]] int dev_unicast_add(net_device* dev, const void* addr, int alen) __must_not_hold(dev->addr_lock);
[[nodiscard]] int dev_unicast_delete(net_device* dev, const void* addr, int alen) __must_not_hold(dev->addr_lock);
[[nodiscard]] int dev_mc_add(net_device* dev, const void* addr, int alen, int glbl) __must_not_hold(dev->addr_lock);
[[nodiscard]] int dev_mc_delete(net_device* dev, const void* addr, int alen, int glbl)
	__must_not_hold(dev->addr_lock);
[[nodiscard]] int dev_unicast_sync(net_device* to, net_device* from) __must_not_hold(to->addr_lock);
void dev_unicast_unsync(net_device* to, net_device* from) __must_not_hold(to->addr_lock);
[[nodiscard]] int dev_mc_sync(net_device* to, net_device* from) __must_not_hold(to->addr_lock);
void dev_mc_unsync(net_device* to, net_device* from) __must_not_hold(to->addr_lock);
void dev_apply_rx_mode(net_device* dev) __must_not_hold(dev->addr_lock);
void __dev_apply_rx_mode(net_device* dev) __must_hold(dev->addr_lock);
[[nodiscard]] int dev_addr_list_add(dev_addr_entry** list, int* count, const void* addr, int alen, int glbl);
[[nodiscard]] int dev_addr_list_delete(dev_addr_entry** list, int* count, const void* addr, int alen, int glbl);
void dev_addr_discard(net_device* dev);
[[nodiscard]] int dev_mcast_proc_init();

// Queue disciplines per device (net/sched/sch_generic.cpp).
void dev_qdisc_init(net_device* dev);
void dev_qdisc_activate(net_device* dev);
void dev_qdisc_deactivate(net_device* dev);
void dev_qdisc_shutdown(net_device* dev);
