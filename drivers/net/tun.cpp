// The universal TUN/TAP driver: each open file of the misc device "tun" can
// be bound to one interface; what the system transmits through the
// interface is read from the file, and what is written to the file is
// received by the system.  Interfaces live on their namespace's list and,
// when persistent, outlast the file.
#include <zuvex/net/if_tun.h>
#include <zuvex/byteorder.h>
#include <zuvex/capability.h>
#include <zuvex/crc32.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/highmem.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/miscdevice.h>
#include <zuvex/aio.h>
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/ethtool.h>
#include <zuvex/net/if.h>
#include <zuvex/net/mii.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/socket.h>
#include <zuvex/pid.h>
#include <zuvex/poll.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/signal_types.h>
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/uio.h>
#include <zuvex/wait.h>

namespace {

// Carries packets between the network stack and a process. tun_net_xmit() puts outgoing packets on
// readq and wakes the readers, tun_chr_aio_read() takes them off and restarts a stopped transmit
// queue, and tun_chr_aio_write() builds a buffer from the caller's bytes for the receive path.
// None of this works on a file until TUNSETIFF binds it through tun_set_iff(), which stores the
// tun_struct in private_data. Closing the file undoes the binding and removes the interface unless
// it is persistent. Binding, unbinding and changes to a namespace's interface list run under the
// rtnl lock.
constexpr const char* DRV_NAME = "tun";
constexpr const char* DRV_DESCRIPTION = "Universal TUN/TAP device driver";
constexpr const char* DRV_VERSION = "1.6";
// TUN_MAX_FRAME bounds the MTU plus the link header, not the MTU alone.
constexpr unsigned TUN_MIN_MTU = 68, TUN_MAX_FRAME = 65535;

// The transmit filter of a tap interface: exact addresses first, then a
// hash of further multicast addresses.  count 0 means no filter.
struct tap_filter {
	// Number of valid entries in addr. It also switches the whole filter: while it is 0 neither
	// addr nor mask is looked at.
	unsigned count;
	u32 mask[2];
	u8 addr[TUN_FLT_EXACT][ETH_ALEN];
};

// The driver's part of the interface (its private area).
struct tun_struct {
	list_head list;             // on the namespace's list
	// Holds the interface kind (under TUN_TYPE_MASK), the settings made by TUNSETIFF and later
	// requests, and TUN_FASYNC.
	unsigned flags;
	bool attached;              // a file is bound
	// Counted with get_net() on binding and given back in tun_chr_close(), which also clears it.
	net_namespace* bound_net;   // the namespace referenced by the bound file
	uid_t owner;                // -1: anyone
	gid_t group;                // -1: any group
	// Packets from the stack waiting for a reader; tun_net_xmit() measures it against the device's
	// tx_queue_len.
	skb_list readq;
	waitqueue_head read_wait;
	net_device* dev;
	fasync_struct* fasync;
	tap_filter txflt;
};

// The tun_struct lies in the net_device's own allocation, so it is gone once free_netdev() has
// run.
tun_struct* tun_of(net_device* dev) { return static_cast<tun_struct*>(netdev_priv(dev)); }

// The interfaces of a namespace (this system has only the initial one,
// but the list is its own record all the same).
struct tun_net {
	list_head link;
	net_namespace* net;
	list_head dev_list;
};
// Pointing at itself makes this a valid empty list from the start, with no initialisation call.
list_head tun_nets = { &tun_nets, &tun_nets };

tun_net* tun_net_of(net_namespace* net)
{
	for (tun_net* tn : list_items(&tun_nets, &tun_net::link))
		if (tn->net == net)
			return tn;
	return nullptr;
}

// --- transmit filter -------------------------------------------------------

unsigned addr_hash_bit(const u8* addr) { return crc32_be(~0u, addr, ETH_ALEN) >> 26; }

// The hash is the top six bits of the CRC, 0 to 63. Bit 37, for example, is bit 5 of word 1.
void addr_hash_set(u32* mask, const u8* addr)
{
	unsigned n = addr_hash_bit(addr);
	mask[n >> 5] |= 1u << (n & 31);
}

bool addr_hash_test(const u32* mask, const u8* addr)
{
	unsigned n = addr_hash_bit(addr);
	return mask[n >> 5] & (1u << (n & 31));
}

// Installs a new filter from user space: the number of exact entries, or
// an error; the filter is off while it changes.
int update_filter(tap_filter* filter, user_ptr<const tun_filter> arg)
{
	tun_filter uf;
	if (copy_in(&uf, arg))
		return -EFAULT;
	if (!uf.count) {
		filter->count = 0;
		return 0;
	}
	// The addresses follow the header directly in user memory. They are fetched in full before the
	// live filter is touched, so -ENOMEM or -EFAULT leaves the old filter in force.
	size_t alen = ETH_ALEN * static_cast<size_t>(uf.count);
	auto* addr = static_cast<u8*>(kmalloc(alen, GFP_KERNEL));
	if (!addr)
		return -ENOMEM;
	if (copy_from_user(addr, arg + 1, alen)) {
		kfree(addr);
		return -EFAULT;
	}
	// Readers test count first: switch the filter off before the entries
	// change, and on again only after they are all in place.
	filter->count = 0;
	barrier();
	unsigned n;
	// The first TUN_FLT_EXACT addresses, of any kind, become exact entries; the loop below
	// continues with the same n for the rest.
	for (n = 0; n < uf.count && n < TUN_FLT_EXACT; n++)
		memcpy(filter->addr[n], addr + n * ETH_ALEN, ETH_ALEN);
	int nexact = static_cast<int>(n);
	u32 mask[2] = {};
	for (; n < uf.count; n++) {
		// run_filter() consults the hash for multicast destinations only, so a unicast address
		// beyond the exact entries cannot be represented. The filter then stays off, everything
		// passes, and 0 is returned.
		if (!is_multicast_ether_addr(addr + n * ETH_ALEN)) {
			kfree(addr);
			return 0;
		}
		addr_hash_set(mask, addr + n * ETH_ALEN);
	}
	// With all 64 bits set, every multicast destination passes the hash test.
	if (uf.flags & TUN_FLT_ALLMULTI)
		mask[0] = mask[1] = ~0u;
	filter->mask[0] = mask[0];
	filter->mask[1] = mask[1];
	barrier();   // one processor: ordering the compiler's stores is enough
	filter->count = static_cast<unsigned>(nexact);
	kfree(addr);
	return nexact;
}

// True lets the frame through. The hash can also pass multicast addresses nobody asked for, when
// they share a bit with a wanted one.
bool run_filter(const tap_filter* filter, const skbuff* skb)
{
	const auto* eh = reinterpret_cast<const ethhdr*>(skb->data);
	// compare_ether_addr() returns zero for equal addresses.
	for (unsigned i = 0; i < filter->count; i++)
		if (!compare_ether_addr(eh->h_dest, filter->addr[i]))
			return true;
	return is_multicast_ether_addr(eh->h_dest) && addr_hash_test(filter->mask, eh->h_dest);
}

// A frame may go out when there is no filter or the filter takes it.
bool check_filter(const tap_filter* filter, const skbuff* skb)
{
	if (!filter->count)
		return true;
	return run_filter(filter, skb);
}

// --- interface operations --------------------------------------------------

int tun_net_open(net_device* dev)
{
	netdev_tx_start(dev);
	return 0;
}

int tun_net_close(net_device* dev)
{
	netdev_tx_stop(dev);
	return 0;
}

// A dropped packet is freed here and still answered NETDEV_TX_OK: it has been consumed, and the
// stack must not send it again.
int tun_net_xmit(skbuff* skb, net_device* dev)
{
	tun_struct* tun = tun_of(dev);
	if (!tun->attached)
		goto drop;
	if (tun->flags & TUN_TAP_DEV && !check_filter(&tun->txflt, skb))
		goto drop;
	// With a tx_queue_len of 500, the packet that finds 500 waiting is dropped under
	// TUN_ONE_QUEUE. Otherwise it stops the transmit queue but is itself still queued, so readq
	// goes one past the limit.
	if (skb_queue_len(&tun->readq) >= dev->tx_queue_len) {
		if (tun->flags & TUN_ONE_QUEUE)
			goto drop;
		// The queue discipline holds what follows until a reader makes room.
		netdev_tx_stop(dev);
		dev->stats.tx_fifo_errors++;
	}
	skb_queue_tail(&tun->readq, skb);
	dev->last_tx_jiffies = static_cast<u32>(jiffies);
	// Signals are sent only while tun_chr_fasync() has the flag set; sleeping and polling readers
	// are woken in either case.
	if (tun->flags & TUN_FASYNC)
		kill_fasync(&tun->fasync, SIGIO, POLL_IN);
	wake_up_interruptible(&tun->read_wait);
	return NETDEV_TX_OK;

drop:
	dev->stats.tx_dropped++;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

// There is no hardware filter to program; what a reader gets is decided by txflt, which
// TUNSETTXFILTER sets.
void tun_net_mclist(net_device*) {}

// The link header counts towards the limit: a tap interface with its 14-byte header can go up to
// 65521, a tun interface with none up to 65535.
int tun_net_change_mtu(net_device* dev, int new_mtu)
{
	if (new_mtu < static_cast<int>(TUN_MIN_MTU) ||
	    new_mtu + static_cast<int>(dev->link_header_len) > static_cast<int>(TUN_MAX_FRAME))
		return -EINVAL;
	dev->mtu = static_cast<u32>(new_mtu);
	return 0;
}

const net_device_ops tun_netdev_ops = [] {
	net_device_ops o = {};
	o.open = tun_net_open;
	o.stop = tun_net_close;
	o.transmit = tun_net_xmit;
	o.set_mtu = tun_net_change_mtu;
	return o;
}();

// Starts as a copy of tun_netdev_ops, so that table must stay defined before this one in the file.
// The additions concern Ethernet addresses, which tun interfaces do not have.
const net_device_ops tap_netdev_ops = [] {
	net_device_ops o = tun_netdev_ops;
	o.program_multicast = tun_net_mclist;
	o.set_hw_address = eth_mac_addr;
	o.check_hw_address = eth_validate_addr;
	return o;
}();

// --- ethtool ---------------------------------------------------------------

int tun_get_settings(net_device*, ethtool_cmd* cmd)
{
	// Fixed answers, since no physical link stands behind the interface; the speed limits nothing
	// here.
	cmd->supported = 0;
	cmd->advertising = 0;
	cmd->speed = SPEED_10;
	cmd->duplex = DUPLEX_FULL;
	cmd->port = PORT_TP;
	cmd->phy_address = 0;
	cmd->transceiver = XCVR_INTERNAL;
	cmd->autoneg = AUTONEG_DISABLE;
	cmd->maxtxpkt = 0;
	cmd->maxrxpkt = 0;
	return 0;
}

void tun_get_drvinfo(net_device* dev, ethtool_drvinfo* info)
{
	strlcpy(info->driver, DRV_NAME, sizeof(info->driver));
	strlcpy(info->version, DRV_VERSION, sizeof(info->version));
	strlcpy(info->fw_version, "N/A", sizeof(info->fw_version));
	strlcpy(info->bus_info, tun_of(dev)->flags & TUN_TUN_DEV ? "tun" : "tap", sizeof(info->bus_info));
}

// There is no message level to report: without a get operation the request
// is answered -EOPNOTSUPP, instead of the error code read back as a level
// (ethtool showed "Current message level: 0xffffffa1 (-95)").  Setting it is
// accepted and ignored.
void tun_set_msglevel(net_device*, u32) {}
// The link counts as up while a file is bound.
u32 tun_get_link(net_device* dev) { return tun_of(dev)->attached ? 1 : 0; }
u32 tun_get_rx_csum(net_device* dev) { return (tun_of(dev)->flags & TUN_NOCHECKSUM) == 0; }

// The flag is the inverse of the setting: turning receive checksumming off sets TUN_NOCHECKSUM,
// and tun_get_user() then marks packets as needing no check.
int tun_set_rx_csum(net_device* dev, u32 data)
{
	tun_struct* tun = tun_of(dev);
	if (data)
		tun->flags &= ~TUN_NOCHECKSUM;
	else
		tun->flags |= TUN_NOCHECKSUM;
	return 0;
}

const ethtool_ops tun_ethtool_ops = [] {
	ethtool_ops o = {};
	o.get_settings = tun_get_settings;
	o.get_driver_info = tun_get_drvinfo;
	o.set_msglevel = tun_set_msglevel;
	o.get_link = tun_get_link;
	o.get_rx_csum = tun_get_rx_csum;
	o.set_rx_csum = tun_set_rx_csum;
	return o;
}();

// --- creation --------------------------------------------------------------

void tun_setup(net_device* dev)
{
	tun_struct* tun = tun_of(dev);
	INIT_LIST_HEAD(&tun->list);
	skb_queue_head_init(&tun->readq);
	init_waitqueue_head(&tun->read_wait);
	tun->owner = static_cast<uid_t>(-1);
	tun->group = static_cast<gid_t>(-1);
	tun->dev = dev;
	dev->ethtool_table = &tun_ethtool_ops;
	// Unregistering the device thus also ends in freeing it, along with the tun_struct inside it.
	dev->destructor = free_netdev;
	// Keeps the interface from being moved to another namespace, which would leave it on the wrong
	// tun_net list.
	dev->features |= NETIF_F_NETNS_LOCAL;
}

// Fills in the kind the request asked for.
void tun_net_init(net_device* dev)
{
	tun_struct* tun = tun_of(dev);
	// A tun interface carries bare network-layer packets: no link header, no hardware address and
	// no ARP. Needs tun->flags to be set already.
	if ((tun->flags & TUN_TYPE_MASK) == TUN_TUN_DEV) {
		dev->ops = &tun_netdev_ops;
		dev->link_header_len = 0;
		dev->addr_len = 0;
		dev->mtu = 1500;
		dev->type = ARPHRD_NONE;
		dev_flags_init(dev, IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST);
		dev->tx_queue_len = TUN_READQ_SIZE;
	} else {
		ether_setup(dev);
		dev->ops = &tap_netdev_ops;
		// Gives the interface a usable address at once; SIOCSIFHWADDR can replace it.
		random_ether_addr(dev->address);
		dev->tx_queue_len = TUN_READQ_SIZE;
	}
}

// An owner or group of -1 is not checked, and when both are set both must match. With owner 1000
// and no group, effective user 1000 passes and anyone else needs CAP_NET_ADMIN.
bool tun_not_capable(const tun_struct* tun)
{
	const cred* c = current_cred();
	return ((tun->owner != static_cast<uid_t>(-1) && c->euid != tun->owner) ||
		(tun->group != static_cast<gid_t>(-1) && c->egid != tun->group)) &&
		!capable(CAP_NET_ADMIN);
}

tun_struct* tun_get_by_name(tun_net* tn, const char* name)
{
	for (tun_struct* tun : list_items(&tn->dev_list, &tun_struct::list))
		if (!strncmp(tun->dev->name, name, IFNAMSIZ))
			return tun;
	return nullptr;
}

// Binds the file to the interface the request names, creating it if it
// does not exist; the final name goes back into the request.
int tun_set_iff(net_namespace* net, file* f, ifreq* ifr) __no_lock_analysis
{
	tun_net* tn = tun_net_of(net);
	if (!tn)
		return -ENODEV;
	// An existing interface can be bound again without CAP_NET_ADMIN if its owner and group
	// settings allow it; creating one needs the capability.
	tun_struct* tun = tun_get_by_name(tn, ifr->ifr_name);
	if (tun) {
		// An interface serves one file at a time.
		if (tun->attached)
			return -EBUSY;
		if (tun_not_capable(tun))
			return -EPERM;
	} else if (__dev_get_by_name(net, ifr->ifr_name)) {
		// The name belongs to a device that is not on this driver's list.
		return -EINVAL;
	} else {
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		unsigned flags;
		const char* name;
		if (ifr->ifr_flags & IFF_TUN) {
			flags = TUN_TUN_DEV;
			name = "tun%d";
		} else if (ifr->ifr_flags & IFF_TAP) {
			flags = TUN_TAP_DEV;
			name = "tap%d";
		} else {
			return -EINVAL;
		}
		// The caller's name may itself hold a %d pattern; it goes through the same numbering below
		// as the default names.
		if (ifr->ifr_name[0])
			name = ifr->ifr_name;
		net_device* dev = alloc_netdev(sizeof(tun_struct), name, tun_setup);
		if (!dev)
			return -ENOMEM;
		tun = tun_of(dev);
		tun->flags = flags;
		tun_net_init(dev);
		int err = 0;
		// dev_alloc_name() fills in the first free number and returns it, so success is any value
		// from 0 up. If tun0 is taken, "tun%d" becomes tun1 and err is 1, which is why the tests
		// compare with zero.
		if (strchr(dev->name, '%'))
			err = dev_alloc_name(dev, dev->name);
		if (err >= 0)
			err = register_netdevice(dev);
		// The device never got registered, so it is freed directly. It is not on the list yet, and
		// tun goes with it.
		if (err < 0) {
			free_netdev(dev);
			return err;
		}
		list_add(&tun->list, &tn->dev_list);
	}

	// Clears as well as sets, so binding a persistent interface again replaces the settings of its
	// previous user.
	auto set = [&](bool on, unsigned bit) {
		if (on)
			tun->flags |= bit;
		else
			tun->flags &= ~bit;
	};
	set(ifr->ifr_flags & IFF_NO_PI, TUN_NO_PI);
	set(ifr->ifr_flags & IFF_ONE_QUEUE, TUN_ONE_QUEUE);
	set(ifr->ifr_flags & IFF_VNET_HDR, TUN_VNET_HDR);

	f->private_data = tun;
	tun->attached = true;
	// Keeps the namespace alive for as long as the file is bound.
	tun->bound_net = get_net(net);
	// A persistent interface may have been left with its transmit queue stopped: closing empties
	// readq but does not wake the queue.
	if (netif_running(tun->dev))
		netdev_tx_wake(tun->dev);
	strlcpy(ifr->ifr_name, tun->dev->name, IFNAMSIZ);
	return 0;
}

void tun_get_iff(const tun_struct* tun, ifreq* ifr)
{
	strlcpy(ifr->ifr_name, tun->dev->name, IFNAMSIZ);
	u16 flags = (tun->flags & TUN_TYPE_MASK) == TUN_TUN_DEV ? IFF_TUN : IFF_TAP;
	if (tun->flags & TUN_NO_PI)
		flags |= IFF_NO_PI;
	if (tun->flags & TUN_ONE_QUEUE)
		flags |= IFF_ONE_QUEUE;
	if (tun->flags & TUN_VNET_HDR)
		flags |= IFF_VNET_HDR;
	ifr->ifr_flags = static_cast<short>(flags);
}

// The offload features TUNSETOFFLOAD may turn on: checksumming first, and
// segmentation only on top of it.
int set_offload(net_device* dev, unsigned long arg)
{
	u32 old = dev->features;
	// Starts with all these offloads off, so each call replaces the previous choice instead of
	// adding to it. Other feature bits are kept.
	u32 features = old & ~(NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_FRAGLIST | NETIF_F_TSO_ECN | NETIF_F_TSO |
		NETIF_F_TSO6);
	if (arg & TUN_F_CSUM) {
		features |= NETIF_F_HW_CSUM | NETIF_F_SG | NETIF_F_FRAGLIST;
		arg &= ~TUN_F_CSUM;
		// ECN is accepted only together with TSO4 or TSO6. Each accepted bit is removed from arg.
		if (arg & (TUN_F_TSO4 | TUN_F_TSO6)) {
			if (arg & TUN_F_TSO_ECN) {
				features |= NETIF_F_TSO_ECN;
				arg &= ~TUN_F_TSO_ECN;
			}
			if (arg & TUN_F_TSO4)
				features |= NETIF_F_TSO;
			if (arg & TUN_F_TSO6)
				features |= NETIF_F_TSO6;
			arg &= ~(TUN_F_TSO4 | TUN_F_TSO6);
		}
	}
	// What remains is unknown or lacks what it depends on. TUN_F_CSUM with TUN_F_TSO4 leaves 0,
	// while TUN_F_TSO4 alone is left over and refused. The device is unchanged on refusal.
	if (arg)
		return -EINVAL;
	dev->features = features;
	if (old != features)
		netdev_features_change(dev);
	return 0;
}

// --- reading ---------------------------------------------------------------

// A copy of the caller's vector that the copy routines may advance.
class iovec_copy {
public:
	iovec_copy(const iovec* iv, unsigned long n) : n_(n)
	{
		// Short vectors use the array inside the object and longer ones are allocated. If that
		// fails get() returns null, which callers must check.
		v_ = n <= UIO_FASTIOV ? fast_ : static_cast<iovec*>(kmalloc(n * sizeof(iovec), GFP_KERNEL));
		if (v_)
			memcpy(v_, iv, n * sizeof(iovec));
	}
	~iovec_copy()
	{
		// Only an allocated vector is freed; fast_ is part of the object.
		if (v_ != fast_)
			kfree(v_);
	}
	iovec_copy(const iovec_copy&) = delete;
	iovec_copy& operator=(const iovec_copy&) = delete;
	iovec* get() { return v_; }

private:
	unsigned long n_;
	iovec fast_[UIO_FASTIOV];
	iovec* v_;
};

size_t iov_total(const iovec* iv, unsigned long n)
{
	size_t len = 0;
	for (unsigned long i = 0; i < n; i++)
		len += iv[i].iov_len;
	return len;
}

// Writes one queued packet to the reader's vector, with the headers the
// interface's flags ask for; the bytes written in all.
ssize_t tun_put_user(tun_struct* tun, const skbuff* skb, iovec* iv, size_t len)
{
	ssize_t total = 0;
	if (!(tun->flags & TUN_NO_PI)) {
		// The protocol is already in network byte order and is passed on as it is.
		tun_pi pi = { 0, skb->protocol };
		if (len < sizeof(pi))
			return -EINVAL;
		len -= sizeof(pi);
		// Tells the reader that the packet was cut. With a 4-byte header, a 100-byte buffer leaves
		// 96 bytes, so a 200-byte packet sets the flag.
		if (len < skb->len)
			pi.flags |= TUN_PKT_STRIP;
		if (memcpy_toiovec(iv, reinterpret_cast<const unsigned char*>(&pi), sizeof(pi)))
			return -EFAULT;
		total += sizeof(pi);
	}
	if (tun->flags & TUN_VNET_HDR) {
		virtio_net_hdr gso = {};
		if (len < sizeof(gso))
			return -EINVAL;
		len -= sizeof(gso);
		const skb_data_info* sh = skb_shinfo(skb);
		if (sh->gso_size) {
			gso.hdr_len = static_cast<u16>(skb_headlen(skb));
			gso.gso_size = sh->gso_size;
			if (sh->gso_type & SKB_GSO_TCPV4)
				gso.gso_type = VIRTIO_NET_HDR_GSO_TCPV4;
			else if (sh->gso_type & SKB_GSO_TCPV6)
				gso.gso_type = VIRTIO_NET_HDR_GSO_TCPV6;
			if (sh->gso_type & SKB_GSO_TCP_ECN)
				gso.gso_type |= VIRTIO_NET_HDR_GSO_ECN;
		}
		if (skb->ip_summed == CHECKSUM_PARTIAL) {
			gso.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
			// csum_start counts from the start of the buffer, while the reader needs it from the
			// start of the packet. With 64 bytes of headroom, 98 becomes 34.
			gso.csum_start = static_cast<u16>(skb->csum_start - skb_headroom(skb));
			gso.csum_offset = skb->csum_offset;
		}
		if (memcpy_toiovec(iv, reinterpret_cast<const unsigned char*>(&gso), sizeof(gso)))
			return -EFAULT;
		total += sizeof(gso);
	}
	// Bytes beyond the reader's space are not kept for the next read; each read delivers one
	// packet.
	size_t n = min_t<size_t>(skb->len, len);
	if (skb_copy_datagram_iovec(skb, 0, iv, static_cast<int>(n)))
		return -EFAULT;
	total += static_cast<ssize_t>(n);
	// Transmit counters advance when a packet reaches the reader, not when it is queued, and count
	// packet bytes without the headers added above.
	tun->dev->stats.tx_packets++;
	tun->dev->stats.tx_bytes += static_cast<u32>(n);
	return total;
}

ssize_t tun_chr_aio_read(kiocb* iocb, const iovec* iv, unsigned long count, loff_t)
{
	file* f = iocb->req_file;
	auto* tun = static_cast<tun_struct*>(f->private_data);
	if (!tun)
		return -EBADFD;
	size_t len = iov_total(iv, count);
	// A sum that does not fit the signed return type is refused.
	if (static_cast<ssize_t>(len) < 0)
		return -EINVAL;
	// The copy routines advance the vector they fill, so they work on this copy and the caller's
	// own, which is const, stays intact.
	iovec_copy vec(iv, count);
	if (!vec.get())
		return -ENOMEM;

	wait_queue w;
	init_waitqueue_entry(&w, current);
	add_wait_queue(&tun->read_wait, &w);
	ssize_t ret = 0;
	for (;;) {
		// The state must be set before the queue is checked. A packet queued between the check and
		// schedule() then makes the task runnable again; in the other order that wake-up would be
		// lost and the reader could sleep with a packet waiting.
		set_current_state(TASK_INTERRUPTIBLE);
		skbuff* skb = skb_dequeue(&tun->readq);
		if (!skb) {
			if (f->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				ret = -ERESTARTSYS;
				break;
			}
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		// One packet has left readq, so the transmit queue can run again if tun_net_xmit() had
		// stopped it.
		netdev_tx_wake(tun->dev);
		ret = tun_put_user(tun, skb, vec.get(), len);
		// The packet is gone even when copying failed; it is not put back on the queue.
		kfree_skb(skb);
		break;
	}
	// The -EAGAIN and -ERESTARTSYS exits leave the loop still marked as sleeping.
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&tun->read_wait, &w);
	return ret;
}

// --- writing ---------------------------------------------------------------

// A buffer for len bytes after prepad: linear if it can be, else the
// first linear bytes in the head and the rest in zero-filled pages.
skbuff* tun_alloc_skb(size_t prepad, size_t len, size_t linear)
{
	skbuff* skb = alloc_skb(static_cast<unsigned>(prepad + len), GFP_KERNEL);
	if (skb) {
		skb_reserve(skb, static_cast<int>(prepad));
		skb_put(skb, static_cast<unsigned>(len));
		return skb;
	}
	// Under memory pressure only packets of a page or more try the pages.
	if (prepad + len < PAGE_SIZE || !linear)
		return nullptr;
	size_t rest = len - linear;
	// Bounds the loop below to MAX_SKB_FRAGS pages, the number of slots a buffer has.
	if (rest > MAX_SKB_FRAGS * PAGE_SIZE)
		return nullptr;
	skb = alloc_skb(static_cast<unsigned>(prepad + linear), GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, static_cast<int>(prepad));
	skb_put(skb, static_cast<unsigned>(linear));
	// With 4096-byte pages, a length of 10000 and 100 linear bytes, the rest of 9900 fills
	// fragments of 4096, 4096 and 1708 bytes.
	for (int i = 0; rest; i++) {
		page* pg = alloc_page(GFP_KERNEL | GFP_ZERO_FILL);
		if (!pg) {
			kfree_skb(skb);
			return nullptr;
		}
		unsigned size = static_cast<unsigned>(min_t<size_t>(rest, PAGE_SIZE));
		skb_fill_page_desc(skb, i, pg, 0, static_cast<int>(size));
		// len counts the whole packet and data_len the part held in pages. The footprint grows by
		// a full page even when the last one is partly used.
		skb->len += size;
		skb->data_len += size;
		skb->footprint += PAGE_SIZE;
		rest -= size;
	}
	return skb;
}

// Copies len bytes of the vector, from offset on, into the buffer.
int copy_from_iovec_into(skbuff* skb, const iovec* iv, int offset, size_t len)
{
	// For a linear buffer this is the whole packet and the loop below has nothing to do; for a
	// paged one it is only the linear part.
	size_t head = skb_headlen(skb);
	if (memcpy_fromiovecend(skb->data, iv, offset, static_cast<int>(head)))
		return -EFAULT;
	offset += static_cast<int>(head);
	const skb_data_info* sh = skb_shinfo(skb);
	for (unsigned i = 0; i < sh->frag_count; i++) {
		const skb_frag* fr = &sh->frags[i];
		// A page must be mapped before it can be written. The error is checked after kunmap() so
		// that the mapping is released on both paths.
		auto* vaddr = static_cast<unsigned char*>(kmap(fr->frag_page));
		int err = memcpy_fromiovecend(vaddr + fr->page_offset, iv, offset, static_cast<int>(fr->size));
		kunmap(fr->frag_page);
		if (err)
			return -EFAULT;
		offset += static_cast<int>(fr->size);
	}
	(void)len;
	return 0;
}

ssize_t tun_get_user(tun_struct* tun, const iovec* iv, size_t count)
{
	net_device* dev = tun->dev;
	tun_pi pi = { 0, htons(ETH_P_IP) };
	virtio_net_hdr gso = {};
	// len is what remains of the packet after the headers, offset is the position in the vector.
	// memcpy_fromiovecend() does not advance the vector, so offset has to follow each header read.
	size_t len = count, offset = 0, align = 0;

	if (!(tun->flags & TUN_NO_PI)) {
		if (len < sizeof(pi))
			return -EINVAL;
		len -= sizeof(pi);
		if (memcpy_fromiovecend(reinterpret_cast<unsigned char*>(&pi), iv, 0, sizeof(pi)))
			return -EFAULT;
		offset += sizeof(pi);
	}
	if (tun->flags & TUN_VNET_HDR) {
		if (len < sizeof(gso))
			return -EINVAL;
		len -= sizeof(gso);
		if (memcpy_fromiovecend(reinterpret_cast<unsigned char*>(&gso), iv, static_cast<int>(offset),
				       sizeof(gso)))
			return -EFAULT;
		offset += sizeof(gso);
		// hdr_len becomes the linear size in tun_alloc_skb(), which subtracts it from the unsigned
		// len; a larger value would wrap.
		if (gso.hdr_len > len)
			return -EINVAL;
	}
	if ((tun->flags & TUN_TYPE_MASK) == TUN_TAP_DEV) {
		if (len < ETH_HLEN)
			return -EINVAL;
		// Moves the frame so that the IP header is aligned: with 2 bytes in front, the 14-byte
		// Ethernet header ends at offset 16.
		align = NET_IP_ALIGN;
	} else if (!len && (tun->flags & TUN_NO_PI)) {
		// Nothing to tell the version from.
		dev->stats.rx_dropped++;
		return -EINVAL;
	}

	skbuff* skb = tun_alloc_skb(align, len, gso.hdr_len);
	if (!skb) {
		dev->stats.rx_dropped++;
		return -ENOMEM;
	}
	// Every refusal below frees the buffer; the receive queue takes it.
	skb_ref held = skb_ref::adopt(skb);
	if (copy_from_iovec_into(skb, iv, static_cast<int>(offset), len)) {
		dev->stats.rx_dropped++;
		return -EFAULT;
	}

	if (gso.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
		// The offsets come from the writer, so they are accepted only if they fit the buffer.
		if (!skb_partial_csum_set(skb, gso.csum_start, gso.csum_offset)) {
			dev->stats.rx_frame_errors++;
			return -EINVAL;
		}
	} else if (tun->flags & TUN_NOCHECKSUM) {
		skb->ip_summed = CHECKSUM_UNNECESSARY;
	}

	if ((tun->flags & TUN_TYPE_MASK) == TUN_TUN_DEV) {
		if (tun->flags & TUN_NO_PI) {
			// Without a tun_pi header the protocol is read from the IP version in the top four
			// bits: a first byte of 0x45 is IPv4, 0x60 IPv6. The empty packet was refused above,
			// so there is a first byte to read.
			switch (skb->data[0] & 0xf0) {
			case 0x40:
				pi.proto = htons(ETH_P_IP);
				break;
			case 0x60:
				pi.proto = htons(ETH_P_IPV6);
				break;
			default:
				dev->stats.rx_dropped++;
				return -EINVAL;
			}
		}
		// There is no link header to strip, so the fields that eth_type_trans() sets for a tap
		// frame are filled in by hand.
		skb_reset_mac_header(skb);
		skb->protocol = pi.proto;
		skb->dev = dev;
	} else {
		skb->protocol = eth_type_trans(skb, dev);
	}

	if (gso.gso_type != VIRTIO_NET_HDR_GSO_NONE) {
		// Segments get their checksums completed from the partial one: a
		// packet to be segmented without it is malformed, and segmenting it
		// would have the core warn about the writer's bad packet.
		if (!(gso.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM)) {
			dev->stats.rx_frame_errors++;
			return -EINVAL;
		}
		skb_data_info* sh = skb_shinfo(skb);
		// ECN is a modifier on top of the type, so it is masked out here and handled separately
		// below.
		switch (gso.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) {
		case VIRTIO_NET_HDR_GSO_TCPV4:
			sh->gso_type = SKB_GSO_TCPV4;
			break;
		case VIRTIO_NET_HDR_GSO_TCPV6:
			sh->gso_type = SKB_GSO_TCPV6;
			break;
		default:
			dev->stats.rx_frame_errors++;
			return -EINVAL;
		}
		if (gso.gso_type & VIRTIO_NET_HDR_GSO_ECN)
			sh->gso_type |= SKB_GSO_TCP_ECN;
		sh->gso_size = gso.gso_size;
		// A packet cannot be cut into segments of size zero.
		if (!sh->gso_size) {
			dev->stats.rx_frame_errors++;
			return -EINVAL;
		}
		// From user space: the segment count is the stack's to work out.
		sh->gso_type |= SKB_GSO_DODGY;
		sh->gso_segs = 0;
	}

	(void)netif_rx_ni(held.release());
	dev->stats.rx_packets++;
	// The counter leaves out the tun_pi and virtio headers, but the return value includes them, so
	// the writer sees its whole write accepted.
	dev->stats.rx_bytes += static_cast<u32>(len);
	return static_cast<ssize_t>(count);
}

ssize_t tun_chr_aio_write(kiocb* iocb, const iovec* iv, unsigned long count, loff_t)
{
	auto* tun = static_cast<tun_struct*>(iocb->req_file->private_data);
	if (!tun)
		return -EBADFD;
	return tun_get_user(tun, iv, iov_total(iv, count));
}

// The plain calls go through the aio operations, so single buffers and vectors share one path.
ssize_t tun_chr_read(file* f, user_ptr<char> buf, size_t n, loff_t* pos) { return do_sync_read(f, buf, n, pos); }
ssize_t tun_chr_write(file* f, user_ptr<const char> buf, size_t n, loff_t* pos) { return do_sync_write(f, buf, n, pos); }

[[gnu::regparm(2)]] unsigned tun_chr_poll(file* f, poll_hook* wait)
{
	auto* tun = static_cast<tun_struct*>(f->private_data);
	if (!tun)
		return POLLERR;
	// Registers on the wait queue before looking at readq, so that a packet arriving in between
	// still wakes the poller.
	poll_wait(f, &tun->read_wait, wait);
	// Always writable: a write does not wait for room in any queue of this driver.
	unsigned mask = POLLOUT | POLLWRNORM;
	if (skb_queue_len(&tun->readq))
		mask |= POLLIN | POLLRDNORM;
	return mask;
}

// --- control ---------------------------------------------------------------

int tun_chr_ioctl(inode*, file* f, unsigned cmd, unsigned long arg)
{
	auto* tun = static_cast<tun_struct*>(f->private_data);
	auto argp = user_ptr<void>::from_addr(arg);
	ifreq ifr;
	// TUNSETIFF and the socket requests of the 0x89xx range, such as SIOCGIFHWADDR (0x8927), bring
	// an ifreq from the caller.
	if (cmd == TUNSETIFF || (cmd >> 8) == 0x89) {
		if (copy_in(&ifr, argp.cast<ifreq>()))
			return -EFAULT;
	}
	// Answered before the binding is checked, so a program can ask for the features first.
	if (cmd == TUNGETFEATURES)
		return put_user(TUN_FEATURES, argp.cast<u32>());

	// Only an unbound file can be bound. On a bound one the request falls through to the switch
	// and ends in -EINVAL.
	if (cmd == TUNSETIFF && !tun) {
		// The name comes from user space and may lack its terminating zero.
		ifr.ifr_name[IFNAMSIZ - 1] = 0;
		int err;
		{
			rtnl_guard g;
			err = tun_set_iff(current_net(), f, &ifr);
		}
		if (err)
			return err;
		return copy_out(argp.cast<ifreq>(), ifr) ? -EFAULT : 0;
	}
	if (!tun)
		return -EBADFD;

	net_device* dev = tun->dev;
	switch (cmd) {
	case TUNGETIFF:
		tun_get_iff(tun, &ifr);
		return copy_out(argp.cast<ifreq>(), ifr) ? -EFAULT : 0;
	case TUNSETNOCSUM:
		if (arg)
			tun->flags |= TUN_NOCHECKSUM;
		else
			tun->flags &= ~TUN_NOCHECKSUM;
		return 0;
	// Takes effect when the file is closed: tun_chr_close() removes the interface unless the flag
	// is set. Clearing it on a persistent interface is how that interface gets removed.
	case TUNSETPERSIST:
		if (arg)
			tun->flags |= TUN_PERSIST;
		else
			tun->flags &= ~TUN_PERSIST;
		return 0;
	// Consulted when a file next asks to bind the interface, not for the file already bound. A
	// value of -1 lifts the restriction.
	case TUNSETOWNER:
		tun->owner = static_cast<uid_t>(arg);
		return 0;
	case TUNSETGROUP:
		tun->group = static_cast<gid_t>(arg);
		return 0;
	case TUNSETLINK: {
		rtnl_guard g;
		// The link type may change only while the interface is down.
		if (dev_flags(dev) & IFF_UP)
			return -EBUSY;
		dev->type = static_cast<u16>(arg);
		return 0;
	}
	case TUNSETOFFLOAD: {
		rtnl_guard g;
		return set_offload(dev, arg);
	}
	case TUNSETTXFILTER: {
		// The filter compares Ethernet destinations, which packets of a tun interface do not have.
		if ((tun->flags & TUN_TYPE_MASK) != TUN_TAP_DEV)
			return -EINVAL;
		rtnl_guard g;
		return update_filter(&tun->txflt, argp.cast<const tun_filter>());
	}
	case SIOCGIFHWADDR:
		memcpy(ifr.ifr_hwaddr.sa_data, dev->address, min_t<size_t>(sizeof(ifr.ifr_hwaddr.sa_data), ETH_ALEN));
		ifr.ifr_hwaddr.sa_family = dev->type;
		return copy_out(argp.cast<ifreq>(), ifr) ? -EFAULT : 0;
	case SIOCSIFHWADDR: {
		rtnl_guard g;
		return dev_set_mac_address(dev, &ifr.ifr_hwaddr);
	}
	default:
		return -EINVAL;
	}
}

// Also called by tun_chr_close() with fd -1 and on 0, to take the file off the notification list.
int tun_chr_fasync(int fd, file* f, int on)
{
	auto* tun = static_cast<tun_struct*>(f->private_data);
	kernel_lock_guard g;
	if (!tun)
		return -EBADFD;
	int ret = fasync_helper(fd, f, on, &tun->fasync);
	if (ret < 0)
		return ret;
	if (on) {
		// Directs SIGIO to the calling process; the final 0 leaves an owner that was set earlier
		// in place.
		ret = __f_setown(f, task_pid(current), PIDTYPE_PID, 0);
		if (ret)
			return ret;
		tun->flags |= TUN_FASYNC;
	} else {
		tun->flags &= ~TUN_FASYNC;
	}
	return 0;
}

int tun_chr_open(inode*, file* f)
{
	kernel_lock_guard g;
	// Null marks the file as unbound. The other operations test for it, and TUNSETIFF replaces it.
	f->private_data = nullptr;
	return 0;
}

// A persistent interface stays on its namespace's list without a file. Its outgoing packets are
// dropped, and a later TUNSETIFF finds it again by name.
int tun_chr_close(inode*, file* f)
{
	auto* tun = static_cast<tun_struct*>(f->private_data);
	if (!tun)
		return 0;
	(void)tun_chr_fasync(-1, f, 0);
	rtnl_guard g;
	f->private_data = nullptr;
	// Cleared before the purge below, so that tun_net_xmit() drops further packets instead of
	// refilling the queue.
	tun->attached = false;
	put_net(tun->bound_net);
	tun->bound_net = nullptr;
	skb_queue_purge(&tun->readq);
	if (!(tun->flags & TUN_PERSIST)) {
		list_del(&tun->list);
		// Must come last: the device's destructor frees the memory that holds tun.
		unregister_netdevice(tun->dev);
	}
	return 0;
}

const file_ops tun_fops = {
	.read = tun_chr_read,
	.write = tun_chr_write,
	.aio_read = tun_chr_aio_read,
	.aio_write = tun_chr_aio_write,
	.poll = tun_chr_poll,
	.ioctl = tun_chr_ioctl,
	.open = tun_chr_open,
	.release = tun_chr_close,
	.fasync = tun_chr_fasync,
};

misc_device tun_miscdev = { TUN_MINOR, "tun", &tun_fops, {}, nullptr, nullptr };

// --- namespaces and start-up -----------------------------------------------

int tun_init_net(net_namespace* net)
{
	auto* tn = static_cast<tun_net*>(kzalloc(sizeof(tun_net), GFP_KERNEL));
	if (!tn)
		return -ENOMEM;
	tn->net = net;
	INIT_LIST_HEAD(&tn->dev_list);
	// Linked only once complete, since tun_net_of() finds the record through this list.
	list_add(&tn->link, &tun_nets);
	return 0;
}

// A bound file holds a reference on the namespace, so what is still listed here are persistent
// interfaces without a file.
void tun_exit_net(net_namespace* net)
{
	tun_net* tn = tun_net_of(net);
	if (!tn)
		return;
	{
		rtnl_guard g;
		while (!list_empty(&tn->dev_list)) {
			tun_struct* tun = list_first_entry(&tn->dev_list, &tun_struct::list);
			// Unlinked before unregistering, because that leads to the memory holding the link
			// being freed.
			list_del(&tun->list);
			unregister_netdevice(tun->dev);
		}
	}
	list_del(&tn->link);
	kfree(tn);
}

pernet_operations tun_net_ops = { {}, tun_init_net, tun_exit_net };

int __init tun_init()
{
	printk("<6>tun: %s, %s\n", DRV_DESCRIPTION, DRV_VERSION);
	// Comes before the misc device: the namespace records must exist by the time a file can be
	// opened and bound, or tun_set_iff() answers -ENODEV.
	int ret = register_pernet_subsys(&tun_net_ops);
	if (ret) {
		printk("<3>tun: Can't register pernet ops\n");
		return ret;
	}
	ret = misc_register(&tun_miscdev);
	if (ret) {
		printk("<3>tun: Can't register misc device %d\n", TUN_MINOR);
		// Undoes the first registration, so a failed start leaves nothing registered.
		unregister_pernet_subsys(&tun_net_ops);
	}
	return ret;
}

} // namespace

device_initcall(tun_init);
