// The device registry: allocation of device records, names and indexes,
// lookups, registration and unregistration with the pending list, the
// device event chain, /proc/net/dev and the core's start-up.
#include "dev_internal.h"
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/core.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/ctype.h>
#include <zuvex/errno.h>
#include <zuvex/gfp.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/mm.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Keeps the registered network devices on one list and in two hash tables, by name and by index,
// and moves each through its registration states. A record is allocated and named, then
// register_netdevice publishes it and announces it on the notifier chain. Unregistration unlinks
// it and queues it, and netdev_run_todo finishes the work after dropping RTNL, once the last
// reference is gone. The links change under both RTNL and dev_base_lock, so a reader needs only
// one of them, plus a reference if it keeps the device after unlocking.
rwlock_t dev_base_lock;
unsigned long netdev_todo_rebroadcast_interval = HZ;
unsigned long netdev_todo_warning_interval = 10 * HZ;

namespace {

constexpr unsigned NETDEV_HASHBITS = 8;
// A power of two, so that the hash functions can mask instead of divide.
constexpr unsigned NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;

// True until net_dev_init has built the tables; register_netdevice stops the kernel while it is
// set.
bool dev_boot_phase = true;
raw_notifier_head netdev_chain;
int ifindex_counter;
// Devices unlinked but not yet finished, guarded by RTNL. It points at itself, so it is a valid
// empty list without start-up code.
list_head net_todo_list = { &net_todo_list, &net_todo_list };
// Indexed by address family. The size is repeated in the bounds checks of register_gifconf and
// gifconf_handler, so the three must change together.
gifconf_func_t gifconf_list[36];

// Worked example for "lo": 'l' (108) gives (1728 + 6) * 11 = 19074, then 'o' (111) gives (19074 +
// 1776 + 6) * 11 = 229416, which dev_name_hash masks to bucket 40.
unsigned full_name_hash_partial(const char* name)
{
	unsigned long hash = 0;
	for (unsigned i = 0; i < IFNAMSIZ && name[i]; i++) {
		unsigned long c = static_cast<unsigned char>(name[i]);
		hash = (hash + (c << 4) + (c >> 4)) * 11;
	}
	return static_cast<unsigned>(hash);
}

list_head* dev_name_hash(net_namespace* net, const char* name)
{
	return &net->dev_name_head[full_name_hash_partial(name) & (NETDEV_HASHENTRIES - 1)];
}

// Indexes 1 and 257 share bucket 1, so a lookup must still compare the whole index.
list_head* dev_index_hash(net_namespace* net, int ifindex)
{
	return &net->dev_index_head[ifindex & (NETDEV_HASHENTRIES - 1)];
}

net_namespace* dev_net(const net_device*) { return &init_net; }

// Indexes are positive: after 0x7fffffff the counter restarts and the next candidate is 1. Indexes
// still in use after a wrap are skipped by the lookup. The counter has no lock of its own and
// relies on RTNL.
int dev_new_index(net_namespace* net)
{
	for (;;) {
		if (ifindex_counter >= 0x7fffffff)
			ifindex_counter = 0;
		int index = ++ifindex_counter;
		if (!__dev_get_by_index(net, index))
			return index;
	}
}

// Printing a name template: "%d" is the one conversion allowed.
void print_name(char* buf, const char* templ, int unit)
{
	char out[IFNAMSIZ * 2];
	snprintf(out, sizeof(out), templ, unit);
	// A result that does not fit is cut to IFNAMSIZ - 1 characters; callers must check the name
	// they get back.
	strlcpy(buf, out, IFNAMSIZ);
}

// The unit a name has under a template, or -1.
int scan_unit(const char* templ, const char* name)
{
	// The template must contain a '%', which __dev_alloc_name has checked; without one the pointer
	// would be null.
	const char* pct = strchr(templ, '%');
	size_t plen = pct - templ;
	if (strncmp(templ, name, plen) != 0)
		return -1;
	const char* p = name + plen;
	if (!isdigit(*p))
		return -1;
	long v = 0;
	// Stopping above 32767 keeps a long run of digits from overflowing v.
	while (isdigit(*p) && v <= 32767)
		v = v * 10 + (*p++ - '0');
	if (v > 32767)
		return -1;
	char back[IFNAMSIZ];
	// Printing the unit back rejects names the template would not produce. For "eth%d", "eth12"
	// yields 12, but "eth007" prints back as "eth7" and "eth12x" as "eth12", so both yield -1.
	print_name(back, templ, static_cast<int>(v));
	return strncmp(back, name, IFNAMSIZ) == 0 ? static_cast<int>(v) : -1;
}

int __dev_alloc_name(net_namespace* net, const char* name, char* buf)
{
	const char* p = static_cast<const char*>(memchr(name, '%', strnlen(name, IFNAMSIZ - 1)));
	if (p) {
		// One "%d" and no other conversion.
		if (p[1] != 'd' || strchr(p + 2, '%'))
			return -EINVAL;
		// One zeroed page serves as a bitmap with a bit per unit, hence the limit of 8 * PAGE_SIZE
		// units.
		unsigned long* inuse = reinterpret_cast<unsigned long*>(get_zeroed_page(GFP_ATOMIC));
		if (!inuse)
			return -ENOMEM;
		constexpr int max_netdevices = 8 * PAGE_SIZE;
		list_for_each(pos, &net->dev_base_head) {
			net_device* d = container_of(pos, &net_device::device_list_link);
			int i = scan_unit(name, d->name);
			if (i >= 0 && i < max_netdevices)
				set_bit(i, inuse);
		}
		// Takes the lowest free unit: with eth0 and eth2 present, "eth%d" gives 1. If every bit is
		// set, the result is max_netdevices itself.
		int i = find_first_zero_bit(inuse, max_netdevices);
		free_page(reinterpret_cast<unsigned long>(inuse));
		char tmp[IFNAMSIZ];
		print_name(tmp, name, i);
		// The bitmap alone is not enough: a name cut by print_name may equal an existing one that
		// scan_unit did not count.
		if (!__dev_get_by_name(net, tmp)) {
			strlcpy(buf, tmp, IFNAMSIZ);
			return i;
		}
		return -ENFILE;
	}
	if (!__dev_get_by_name(net, name)) {
		strlcpy(buf, name, IFNAMSIZ);
		// A plain name returns 0 and a template returns its unit, so callers must treat any value
		// from 0 up as success.
		return 0;
	}
	return -ENFILE;
}

void list_netdevice(net_device* dev)
{
	net_namespace* net = dev_net(dev);
	// Bottom halves stay off while the write lock is held, so a softirq on this CPU cannot spin on
	// a lock its own CPU owns.
	bh_guard bh;
	write_lock_guard g(&dev_base_lock);
	list_add_tail(&dev->device_list_link, &net->dev_base_head);
	// The name and index select the buckets, so both must be final before the device is linked.
	list_add(&dev->name_hash_link, dev_name_hash(net, dev->name));
	list_add(&dev->index_hash_link, dev_index_hash(net, dev->ifindex));
}

void unlist_netdevice(net_device* dev)
{
	bh_guard bh;
	write_lock_guard g(&dev_base_lock);
	list_del(&dev->device_list_link);
	list_del(&dev->name_hash_link);
	list_del(&dev->index_hash_link);
}

// Tears a registered device down (unregistration steps 3 to 12; also the
// undo of a refused registration).
void rollback_registered(net_device* dev)
{
	(void)dev_close(dev);
	// Unlinking comes first so that no new lookup finds the device; synchronize_net then waits out
	// receivers that already had it before its queues are torn down.
	unlist_netdevice(dev);
	dev->registration_state = NETREG_UNREGISTERING;
	synchronize_net();
	dev_qdisc_shutdown(dev);
	// Sent before uninit, so that handlers still find the driver's state in place while they
	// release what they hold.
	netdev_event_notify(NETDEV_UNREGISTER, dev);
	dev_addr_discard(dev);
	if (dev->ops->uninit)
		dev->ops->uninit(dev);
	WARN_ON(dev->master_device);
	netdev_unregister_kobject(dev);
	synchronize_net();
	// Drops the reference register_netdevice took for the registry; what remains belongs to other
	// holders, and netdev_wait_allrefs waits for those.
	netdev_ref_put(dev);
}

// Polls every 250 ms until the count reaches zero. It sleeps without RTNL, since a holder may need
// that lock to let go, and it repeats the unregister event at intervals for holders that missed or
// ignored the first.
void netdev_wait_allrefs(net_device* dev)
{
	unsigned long rebroadcast_time = jiffies, warning_time = jiffies;
	while (atomic_read(&dev->refcount) != 0) {
		if (time_after(jiffies, rebroadcast_time + netdev_todo_rebroadcast_interval)) {
			rtnl_lock();
			netdev_event_notify(NETDEV_UNREGISTER, dev);
			if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
				link_event_run_queue();
			rtnl_unlock_only();
			rebroadcast_time = jiffies;
		}
		msleep(250);
		if (time_after(jiffies, warning_time + netdev_todo_warning_interval)) {
			printk("<0>unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
				atomic_read(&dev->refcount));
			warning_time = jiffies;
		}
	}
}

} // namespace

// ---- Allocation and naming ------------------------------------------------

net_device* alloc_netdev_mq(int sizeof_priv, const char* name, void (*setup)(net_device*), unsigned queue_count)
{
	// The strcpy at the end has no bound, so the name must fit here with its terminator.
	BUG_ON(strlen(name) >= IFNAMSIZ);
	size_t alloc_size = sizeof(net_device);
	if (sizeof_priv)
		alloc_size = netdev_record_size() + sizeof_priv;
	// The extra bytes leave room to move the record up to an aligned address. If NETDEV_ALIGN were
	// 32, a block at 0x1008 would put the record at 0x1020 with an align_pad of 24, which
	// free_netdev subtracts to recover the pointer for kfree.
	alloc_size += NETDEV_ALIGN - 1;
	char* p = static_cast<char*>(kzalloc(alloc_size, GFP_KERNEL));
	if (!p) {
		printk("<3>alloc_netdev: Unable to allocate device.\n");
		return nullptr;
	}
	// Refuses zero queues and any count whose array size would not fit in 32 bits.
	if (queue_count == 0 || queue_count > 0xffffffffu / sizeof(net_device_queue)) {
		printk("<3>alloc_netdev: Unable to allocate tx qdiscs.\n");
		kfree(p);
		return nullptr;
	}
	auto* tx = static_cast<net_device_queue*>(kzalloc(queue_count * sizeof(net_device_queue), GFP_KERNEL));
	if (!tx) {
		printk("<3>alloc_netdev: Unable to allocate tx qdiscs.\n");
		kfree(p);
		return nullptr;
	}
	char* aligned = reinterpret_cast<char*>((reinterpret_cast<unsigned long>(p) + NETDEV_ALIGN - 1) &
		~static_cast<unsigned long>(NETDEV_ALIGN - 1));
	auto* dev = reinterpret_cast<net_device*>(aligned);
	dev->align_pad = static_cast<u16>(aligned - p);
	dev->gso_size_limit = 65536;
	dev->receive_queue.dev = dev;
	spin_lock_init(&dev->receive_queue.xmit_lock);
	spin_lock_init(&dev->receive_queue.qdisc_lock);
	dev->tx_queues = tx;
	dev->tx_queue_count = dev->tx_queues_in_use = queue_count;
	for (unsigned i = 0; i < queue_count; i++) {
		tx[i].dev = dev;
		spin_lock_init(&tx[i].xmit_lock);
		spin_lock_init(&tx[i].qdisc_lock);
	}
	INIT_LIST_HEAD(&dev->napi_contexts);
	INIT_LIST_HEAD(&dev->device_list_link);
	INIT_LIST_HEAD(unshared_addr(dev->todo_link));
	spin_lock_init(&dev->addr_lock);
	// Runs after the defaults, so setup may override them, but a name it writes is replaced by the
	// copy below. That name may still be a template such as "eth%d", which register_netdev
	// resolves.
	setup(dev);
	strcpy(dev->name, name);
	return dev;
}

void free_netdev(net_device* dev)
{
	kfree(dev->tx_queues);
	dev->tx_queues = nullptr;
	// Relies on netif_napi_del unlinking the context; otherwise this loop would not end.
	while (!list_empty(&dev->napi_contexts))
		netif_napi_del(container_of(dev->napi_contexts.next, &napi_context::device_link));
	// A record that was never registered is freed directly. After registration the memory belongs
	// to class_dev, and its last reference releases it, since sysfs users may still hold the
	// object.
	if (dev->registration_state == NETREG_UNINITIALIZED) {
		kfree(dev->ifalias);
		kfree(reinterpret_cast<char*>(dev) - dev->align_pad);
		return;
	}
	// A registered device must have gone through unregistration, or have had its registration
	// refused, before it comes here.
	BUG_ON(dev->registration_state != NETREG_UNREGISTERED);
	dev->registration_state = NETREG_RELEASED;
	put_device(&dev->class_dev);
}

bool dev_valid_name(const char* name)
{
	if (*name == '\0')
		return false;
	if (strlen(name) >= IFNAMSIZ)
		return false;
	// The name becomes a single path component in sysfs, which rules out these two as well as any
	// slash.
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (; *name; name++)
		if (*name == '/' || isspace(*name))
			return false;
	return true;
}

int dev_alloc_name(net_device* dev, const char* name)
{
	// Built in a separate buffer because register_netdev passes dev->name itself as the template,
	// which must stay intact during the scan. On failure the device's name is unchanged.
	char buf[IFNAMSIZ];
	int ret = __dev_alloc_name(dev_net(dev), name, buf);
	if (ret >= 0)
		strlcpy(dev->name, buf, IFNAMSIZ);
	return ret;
}

int dev_rename(net_device* dev, const char* newname)
{
	rtnl_assert("net/core/dev", __LINE__);
	if (dev_flags(dev) & IFF_UP)
		return -EBUSY;
	if (!dev_valid_name(newname))
		return -EINVAL;
	if (strncmp(newname, dev->name, IFNAMSIZ) == 0)
		return 0;
	char oldname[IFNAMSIZ];
	memcpy(oldname, dev->name, IFNAMSIZ);
	if (strchr(newname, '%')) {
		int err = dev_alloc_name(dev, newname);
		if (err < 0)
			return err;
	} else if (__dev_get_by_name(dev_net(dev), newname)) {
		return -EEXIST;
	} else {
		strlcpy(dev->name, newname, IFNAMSIZ);
	}
	int first_err = 0;
	// Runs at most twice. The first pass applies the new name; if a notifier refuses it, the old
	// name is restored and the second pass takes it through the same steps. A completed rollback
	// returns the first refusal.
	for (bool rollback = false;; rollback = true) {
		int err = device_rename(&dev->class_dev, dev->name);
		if (err) {
			memcpy(dev->name, oldname, IFNAMSIZ);
			return err;
		}
		{
			bh_guard bh;
			write_lock_guard g(&dev_base_lock);
			// The bucket depends on the name, so the link has to move, under the lock that name
			// lookups take.
			list_del(&dev->name_hash_link);
			list_add(&dev->name_hash_link, dev_name_hash(dev_net(dev), dev->name));
		}
		err = notifier_to_errno(netdev_event_notify(NETDEV_CHANGENAME, dev));
		if (!err)
			return first_err;
		if (rollback) {
			printk("<3>%s: name change rollback failed: %d.\n", dev->name, err);
			return first_err;
		}
		first_err = err;
		memcpy(dev->name, oldname, IFNAMSIZ);
	}
}

int dev_store_alias(net_device* dev, const char* alias, size_t len)
{
	rtnl_assert("net/core/dev", __LINE__);
	if (len >= IFALIASZ)
		return -EINVAL;
	if (!len) {
		kfree(dev->ifalias);
		dev->ifalias = nullptr;
		return 0;
	}
	// The new copy is allocated before the old alias is freed, so a failed allocation leaves the
	// old one in place. The input needs no terminator; one is added after len bytes.
	char* a = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
	if (!a)
		return -ENOMEM;
	kfree(dev->ifalias);
	dev->ifalias = a;
	memcpy(a, alias, len);
	a[len] = '\0';
	return static_cast<int>(len);
}

// ---- Lookup --------------------------------------------------------------

net_device* __dev_get_by_name(net_namespace* net, const char* name)
{
	// Before netdev_init_tables has run there are no tables, and the lookup finds nothing. The
	// result carries no reference: it is good only while the caller holds RTNL or dev_base_lock.
	if (!net->dev_name_head)
		return nullptr;
	list_head* head = dev_name_hash(net, name);
	list_for_each(pos, head) {
		net_device* d = container_of(pos, &net_device::name_hash_link);
		if (!strncmp(d->name, name, IFNAMSIZ))
			return d;
	}
	return nullptr;
}

net_device* __dev_get_by_index(net_namespace* net, int ifindex)
{
	if (!net->dev_index_head)
		return nullptr;
	list_head* head = dev_index_hash(net, ifindex);
	list_for_each(pos, head) {
		net_device* d = container_of(pos, &net_device::index_hash_link);
		if (d->ifindex == ifindex)
			return d;
	}
	return nullptr;
}

net_device* dev_get_by_name(net_namespace* net, const char* name)
{
	// The reference is taken before the lock is dropped, as unregistration could otherwise
	// complete in between. The caller must put it back, or netdev_wait_allrefs will wait for it
	// forever.
	read_lock_guard g(&dev_base_lock);
	net_device* d = __dev_get_by_name(net, name);
	if (d)
		netdev_ref_get(d);
	return d;
}

net_device* dev_get_by_index(net_namespace* net, int ifindex)
{
	read_lock_guard g(&dev_base_lock);
	net_device* d = __dev_get_by_index(net, ifindex);
	if (d)
		netdev_ref_get(d);
	return d;
}

int dev_ifindex_by_name(net_namespace* net, const char* name)
{
	read_lock_guard g(&dev_base_lock);
	net_device* d = __dev_get_by_name(net, name);
	// Only the number leaves the lock, so no reference is needed; the device may be gone by the
	// time it is used.
	return d ? d->ifindex : -ENODEV;
}

net_device* first_net_device(net_namespace* net)
{
	if (list_empty(&net->dev_base_head))
		return nullptr;
	return container_of(net->dev_base_head.next, &net_device::device_list_link);
}

net_device* next_net_device(net_device* dev)
{
	list_head* n = dev->device_list_link.next;
	// The list is circular, so arriving back at its head means the end.
	if (n == &dev_net(dev)->dev_base_head)
		return nullptr;
	return container_of(n, &net_device::device_list_link);
}

int for_each_netdev(net_namespace* net, int (*fn)(net_device* dev, void* arg), void* arg)
{
	for (net_device* d = first_net_device(net); d;) {
		// The successor is read before the call, so fn may unregister the device it is given, but
		// it must not remove the next one.
		net_device* next = next_net_device(d);
		int r = fn(d, arg);
		if (r)
			return r;
		d = next;
	}
	return 0;
}

net_device* dev_getbyhwaddr(net_namespace* net, u16 type, const u8* ha)
{
	rtnl_assert("net/core/dev", __LINE__);
	for (net_device* d = first_net_device(net); d; d = next_net_device(d))
		if (d->type == type && !memcmp(d->address, ha, d->addr_len))
			return d;
	return nullptr;
}

net_device* __dev_getfirstbyhwtype(net_namespace* net, u16 type)
{
	rtnl_assert("net/core/dev", __LINE__);
	for (net_device* d = first_net_device(net); d; d = next_net_device(d))
		if (d->type == type)
			return d;
	return nullptr;
}

net_device* dev_getfirstbyhwtype(net_namespace* net, u16 type)
{
	// Takes RTNL itself, so a caller already holding it must use __dev_getfirstbyhwtype.
	rtnl_lock();
	net_device* d = __dev_getfirstbyhwtype(net, type);
	if (d)
		netdev_ref_get(d);
	rtnl_unlock();
	return d;
}

net_device* dev_get_by_flags(net_namespace* net, unsigned flags, unsigned mask)
{
	read_lock_guard g(&dev_base_lock);
	// The exclusive or leaves the bits that differ, and mask picks those that matter: flags IFF_UP
	// with mask IFF_UP | IFF_LOOPBACK finds a device that is up and is not loopback.
	for (net_device* d = first_net_device(net); d; d = next_net_device(d))
		if (((dev_flags(d) ^ flags) & mask) == 0) {
			netdev_ref_get(d);
			return d;
		}
	return nullptr;
}

// ---- Registration --------------------------------------------------------

void netdev_resync_ops(net_device* dev)
{
	// Copied member by member, so an operation added to the table needs a line here as well.
	const net_device_ops* o = dev->ops;
	net_device_ops& c = dev->compat_ops;
	c.init = o->init;
	c.uninit = o->uninit;
	c.open = o->open;
	c.rx_flags_changed = o->rx_flags_changed;
	c.program_rx_filter = o->program_rx_filter;
	c.program_multicast = o->program_multicast;
	c.set_hw_address = o->set_hw_address;
	c.check_hw_address = o->check_hw_address;
	c.private_ioctl = o->private_ioctl;
	c.set_interface_map = o->set_interface_map;
	c.set_mtu = o->set_mtu;
	c.setup_neighbour_parms = o->setup_neighbour_parms;
	c.tx_timed_out = o->tx_timed_out;
	c.read_stats = o->read_stats;
	c.vlan_group_set = o->vlan_group_set;
	c.vlan_id_add = o->vlan_id_add;
	c.vlan_id_remove = o->vlan_id_remove;
}

u32 netdev_fix_features(u32 features, const char* name)
{
	// The order matters, because each check relies on the ones before it: SG and TSO without any
	// checksum feature lose SG first, and then TSO for lack of SG. A null name makes the same
	// corrections silently.
	if ((features & NETIF_F_SG) && !(features & NETIF_F_ALL_CSUM)) {
		if (name)
			printk("<5>%s: Dropping NETIF_F_SG since no checksum feature.\n", name);
		features &= ~NETIF_F_SG;
	}
	if ((features & NETIF_F_TSO) && !(features & NETIF_F_SG)) {
		if (name)
			printk("<5>%s: Dropping NETIF_F_TSO since no SG feature.\n", name);
		features &= ~NETIF_F_TSO;
	}
	if (features & NETIF_F_UFO) {
		if (!(features & NETIF_F_GEN_CSUM)) {
			if (name)
				printk("<3>%s: Dropping NETIF_F_UFO since no NETIF_F_HW_CSUM feature.\n", name);
			features &= ~NETIF_F_UFO;
		}
		if (!(features & NETIF_F_SG)) {
			if (name)
				printk("<3>%s: Dropping NETIF_F_UFO since no NETIF_F_SG feature.\n", name);
			features &= ~NETIF_F_UFO;
		}
	}
	return features;
}

// Folds the features of one lower device into the running set of a device built on several.
// Checksum bits are settled first, then the rest are intersected, except those that a single
// capable device is enough to provide.
u32 netdev_increment_features(u32 all, u32 one, u32 mask)
{
	if ((all & NETIF_F_NO_CSUM) && !(one & NETIF_F_NO_CSUM)) {
		// The set claimed that no checksum is needed, but this device does need one. With NO_CSUM
		// in all and IP_CSUM in one, the exclusive or clears the first and sets the second.
		all ^= NETIF_F_NO_CSUM | (one & NETIF_F_ALL_CSUM);
	} else if (mask & NETIF_F_ALL_CSUM) {
		if ((one & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) && !(all & NETIF_F_GEN_CSUM)) {
			all &= ~NETIF_F_ALL_CSUM;
			all |= one & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
		}
		if ((one & NETIF_F_GEN_CSUM) && !(all & NETIF_F_GEN_CSUM)) {
			all &= ~NETIF_F_ALL_CSUM;
			all |= NETIF_F_HW_CSUM;
		}
	}
	// Filling in these bits shields the checksum choice just made, and the one-for-all features
	// already gathered, from the intersection below.
	one |= NETIF_F_ALL_CSUM;
	one |= all & NETIF_F_ONE_FOR_ALL;
	all &= one | NETIF_F_LLTX | NETIF_F_GSO;
	// Adds what this device alone can contribute, limited to the features mask allows.
	all |= one & mask & NETIF_F_ONE_FOR_ALL;
	return all;
}

void netdev_driver_name_of(const net_device* dev, char* buf, size_t len)
{
	const device* parent = dev->class_dev.parent;
	// A device without a parent or a bound driver gets an empty name.
	const char* name = parent && parent->drv ? parent->drv->name : "";
	strlcpy(buf, name, len);
}

int register_netdevice(net_device* dev)
{
	BUG_ON(dev_boot_phase);
	rtnl_assert("net/core/dev", __LINE__);
	BUG_ON(dev->registration_state != NETREG_UNINITIALIZED);
	net_namespace* net = dev_net(dev);

	// -1 stands for no owner; the zero left by the allocation would read as CPU 0.
	for (unsigned i = 0; i < dev->tx_queue_count; i++)
		dev->tx_queues[i].xmit_lock_owner = -1;
	dev->receive_queue.xmit_lock_owner = -1;
	// Marks the link as unset, so that init may choose one; otherwise the device's own index is
	// used below.
	dev->iflink = -1;

	if (dev->ops) {
		netdev_resync_ops(dev);
	} else {
		char drv[32];
		netdev_driver_name_of(dev, drv, sizeof(drv));
		printk("<6>%s (%s): not using net_device_ops yet\n", dev->name, drv);
		// Without a table, the operations are taken from those the driver stored in compat_ops.
		dev->ops = &dev->compat_ops;
	}

	int ret = 0;
	if (dev->ops->init) {
		ret = dev->ops->init(dev);
		if (ret) {
			// A positive value would pass for success in register_netdev, so it becomes -EIO. A
			// failed init returns directly, without calling uninit.
			if (ret > 0)
				ret = -EIO;
			return ret;
		}
	}
	// Checked after init, which may still have changed the name.
	if (!dev_valid_name(dev->name)) {
		ret = -EINVAL;
		goto err_uninit;
	}
	dev->ifindex = dev_new_index(net);
	if (dev->iflink == -1)
		dev->iflink = dev->ifindex;
	// RTNL is held from here until list_netdevice, so no other registration can take the name in
	// between.
	if (__dev_get_by_name(net, dev->name)) {
		ret = -EEXIST;
		goto err_uninit;
	}
	// The broader claim wins: HW_CSUM with IP_CSUM keeps only HW_CSUM, and NO_CSUM in the next
	// check displaces all three others.
	if ((dev->features & NETIF_F_HW_CSUM) && (dev->features & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		printk("<5>%s: mixed HW and IP checksum settings.\n", dev->name);
		dev->features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	}
	if ((dev->features & NETIF_F_NO_CSUM) && (dev->features & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		printk("<5>%s: mixed no checksumming and other settings.\n", dev->name);
		dev->features &= ~(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM);
	}
	dev->features = netdev_fix_features(dev->features, dev->name);
	// Tested after the corrections, because netdev_fix_features may just have removed SG.
	if (dev->features & NETIF_F_SG)
		dev->features |= NETIF_F_GSO;

	netdev_initialize_kobject(dev);
	ret = netdev_register_kobject(dev);
	if (ret)
		goto err_uninit;
	dev->registration_state = NETREG_REGISTERED;
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	dev_qdisc_init(dev);
	// The registry's own reference, taken before lookups can find the device and dropped by
	// rollback_registered.
	netdev_ref_get(dev);
	list_netdevice(dev);

	ret = notifier_to_errno(netdev_event_notify(NETDEV_REGISTER, dev));
	if (ret) {
		rollback_registered(dev);
		dev->registration_state = NETREG_UNREGISTERED;
	}
	return ret;

err_uninit:
	if (dev->ops->uninit)
		dev->ops->uninit(dev);
	return ret;
}

int register_netdev(net_device* dev)
{
	rtnl_lock();
	int err = 0;
	// The template is resolved under the same RTNL hold as the registration, so the chosen unit
	// cannot be taken by another device meanwhile.
	if (strchr(dev->name, '%'))
		err = dev_alloc_name(dev, dev->name);
	if (err >= 0)
		err = register_netdevice(dev);
	rtnl_unlock();
	return err < 0 ? err : 0;
}

void unregister_netdevice(net_device* dev)
{
	BUG_ON(dev_boot_phase);
	rtnl_assert("net/core/dev", __LINE__);
	if (dev->registration_state == NETREG_UNINITIALIZED) {
		// The record's address is a kernel address: it is shown as zero.
		printk("<7>unregister_netdevice: device %s/%08x never was registered\n", dev->name, 0u);
		WARN_ON(1);
		return;
	}
	BUG_ON(dev->registration_state != NETREG_REGISTERED);
	rollback_registered(dev);
	// The wait for references is left to netdev_run_todo, since waiting here under RTNL could
	// block the very holders that need the lock to let go.
	list_add_tail(&dev->todo_link, &net_todo_list);
}

void unregister_netdev(net_device* dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}

void netdev_run_todo()
{
	list_head list;
	INIT_LIST_HEAD(&list);
	// Entered with RTNL held. The pending devices move to a private list before the lock is
	// dropped, so that concurrent runs work on separate devices.
	list_splice_init(&net_todo_list, &list);
	rtnl_unlock_only();
	while (!list_empty(&list)) {
		net_device* dev = container_of(list.next, &net_device::todo_link);
		list_del_init(unshared_addr(dev->todo_link));   // on this run's own list now
		if (dev->registration_state != NETREG_UNREGISTERING) {
			printk("<3>network todo '%s' but state %d\n", dev->name, dev->registration_state);
			dump_stack();
			continue;
		}
		dev->registration_state = NETREG_UNREGISTERED;
		// Queued receive packets can still point at the device, so they are flushed before the
		// wait for its references.
		dev_rx_flush_backlog(dev);
		netdev_wait_allrefs(dev);
		BUG_ON(atomic_read(&dev->refcount));
		WARN_ON(dev->ipv4_data);
		WARN_ON(dev->ipv6_data);
		WARN_ON(dev->dn_data);
		if (dev->destructor)
			dev->destructor(dev);
		// class_dev is used after the destructor, so a destructor must not free the memory
		// outright; free_netdev fits, as it only puts a reference for a device in this state.
		put_device(&dev->class_dev);
	}
}

void init_dummy_netdev(net_device* dev)
{
	// Wipes the record, so it must not be in use. A dummy device can carry NAPI contexts but is
	// not listed or given an index, and the bits set below make it look present and running.
	memset(dev, 0, sizeof(*dev));
	INIT_LIST_HEAD(&dev->napi_contexts);
	dev->registration_state = NETREG_DUMMY;
	atomic_set(&dev->refcount, 1);
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	set_bit(__LINK_STATE_START, &dev->state);
}

net_device_stats* dev_get_stats(net_device* dev)
{
	if (dev->ops && dev->ops->read_stats)
		return dev->ops->read_stats(dev);
	return &dev->stats;
}

void dev_load(net_namespace* net, const char* name)
{
	bool found;
	{
		// The lock covers only the lookup, because loading a module sleeps. The outcome is
		// ignored, so the caller has to look the name up again.
		read_lock_guard g(&dev_base_lock);
		found = __dev_get_by_name(net, name) != nullptr;
	}
	if (!found && capable(CAP_SYS_MODULE))
		(void)request_module("%s", name);
}

int dev_move_to_namespace(net_device* dev, net_namespace*, const char*)
{
	if (dev->features & NETIF_F_NETNS_LOCAL)
		return -EINVAL;
	if (dev->class_dev.parent)
		return -EINVAL;
	if (dev->registration_state != NETREG_REGISTERED)
		return -EINVAL;
	// Nothing is moved: dev_net answers init_net for every device, so only the checks have an
	// effect.
	return 0;
}

// ---- The event chain -----------------------------------------------------

int netdev_event_notify(unsigned long event, net_device* dev)
{
	// The raw chain result is returned; callers that honour a refusal convert it with
	// notifier_to_errno.
	return raw_notifier_call_chain(&netdev_chain, event, dev);
}

int register_netdevice_notifier(notifier* nb)
{
	rtnl_guard g;
	int err = raw_notifier_chain_register(&netdev_chain, nb);
	if (err)
		return err;
	if (dev_boot_phase)
		return 0;
	net_namespace* net = &init_net;
	// Existing devices are replayed, so that a late notifier learns the same state as an early
	// one. RTNL keeps the list still meanwhile.
	for (net_device* d = first_net_device(net); d; d = next_net_device(d)) {
		err = notifier_to_errno(nb->call(nb, NETDEV_REGISTER, d));
		if (err) {
			// Undoes the replay for the devices before the refused one. With lo, eth0 and eth1 and
			// a refusal at eth1, lo and eth0 get the down events if they are up, then
			// NETDEV_UNREGISTER; eth1 gets nothing more.
			for (net_device* r = first_net_device(net); r && r != d; r = next_net_device(r)) {
				if (dev_flags(r) & IFF_UP) {
					nb->call(nb, NETDEV_GOING_DOWN, r);
					nb->call(nb, NETDEV_DOWN, r);
				}
				nb->call(nb, NETDEV_UNREGISTER, r);
			}
			raw_notifier_chain_unregister(&netdev_chain, nb);
			return err;
		}
		if (dev_flags(d) & IFF_UP)
			nb->call(nb, NETDEV_UP, d);
	}
	return 0;
}

int unregister_netdevice_notifier(notifier* nb)
{
	rtnl_guard g;
	// Unlike the refusal path above, this sends no closing events, so the notifier must clean up
	// its own per-device state.
	return raw_notifier_chain_unregister(&netdev_chain, nb);
}

int register_gifconf(unsigned family, gifconf_func_t gifconf)
{
	if (family >= 36)
		return -EINVAL;
	gifconf_list[family] = gifconf;
	return 0;
}

gifconf_func_t gifconf_handler(unsigned family) { return family < 36 ? gifconf_list[family] : nullptr; }

// ---- /proc/net/dev and start-up ------------------------------------------

namespace {

int dev_seq_show(seq_stream* seq, void*)
{
	seq_puts(seq, "Inter-|   Receive                                                |  Transmit\n"
		" face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n");
	// Held across the whole table, so a driver's read_stats called from here must not sleep.
	read_lock_guard g(&dev_base_lock);
	for (net_device* d = first_net_device(&init_net); d; d = next_net_device(d)) {
		const net_device_stats* s = dev_get_stats(d);
		// The values follow the header's column order. Some columns are sums: "frame" adds length,
		// overrun, CRC and framing errors, and "drop" on the receive side includes missed packets.
		seq_printf(seq, "%6s:%8lu %7lu %4lu %4lu %4lu %5lu %10lu %9lu %8lu %7lu %4lu %4lu %4lu %5lu %7lu %10lu\n",
			d->name, static_cast<unsigned long>(s->rx_bytes), static_cast<unsigned long>(s->rx_packets),
			static_cast<unsigned long>(s->rx_errors),
			static_cast<unsigned long>(s->rx_dropped + s->rx_missed_errors),
			static_cast<unsigned long>(s->rx_fifo_errors),
			static_cast<unsigned long>(s->rx_length_errors + s->rx_over_errors + s->rx_crc_errors +
				s->rx_frame_errors),
			static_cast<unsigned long>(s->rx_compressed), static_cast<unsigned long>(s->multicast),
			static_cast<unsigned long>(s->tx_bytes), static_cast<unsigned long>(s->tx_packets),
			static_cast<unsigned long>(s->tx_errors), static_cast<unsigned long>(s->tx_dropped),
			static_cast<unsigned long>(s->tx_fifo_errors), static_cast<unsigned long>(s->collisions),
			static_cast<unsigned long>(s->tx_carrier_errors + s->tx_aborted_errors + s->tx_window_errors +
				s->tx_heartbeat_errors),
			static_cast<unsigned long>(s->tx_compressed));
	}
	return 0;
}

int dev_seq_open(inode* ino, file* f) { return single_open_net(ino, f, dev_seq_show); }

const file_ops dev_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dev_seq_open,
	.release = single_release_net,
};

int dev_proc_net_init(net_namespace* net)
{
	if (!proc_net_fops_create(net, "dev", 0444, &dev_seq_fops))
		return -ENOMEM;
	if (dev_rx_proc_init(net)) {
		// Removes the first entry again, so a failed start leaves nothing behind.
		proc_net_remove(net, "dev");
		return -ENOMEM;
	}
	return 0;
}

void dev_proc_net_exit(net_namespace* net)
{
	dev_rx_proc_exit(net);
	proc_net_remove(net, "dev");
}

pernet_operations dev_proc_ops = {
	.init = dev_proc_net_init,
	.exit = dev_proc_net_exit,
};

int netdev_init_tables(net_namespace* net)
{
	INIT_LIST_HEAD(&net->dev_base_head);
	net->dev_name_head = static_cast<list_head*>(kmalloc(NETDEV_HASHENTRIES * sizeof(list_head), GFP_KERNEL));
	net->dev_index_head = static_cast<list_head*>(kmalloc(NETDEV_HASHENTRIES * sizeof(list_head), GFP_KERNEL));
	if (!net->dev_name_head || !net->dev_index_head) {
		// Either allocation may have failed; kfree ignores null, so one path covers both. The
		// pointers are then cleared, which makes lookups report no device.
		kfree(net->dev_name_head);
		kfree(net->dev_index_head);
		net->dev_name_head = net->dev_index_head = nullptr;
		return -ENOMEM;
	}
	for (unsigned i = 0; i < NETDEV_HASHENTRIES; i++) {
		INIT_LIST_HEAD(&net->dev_name_head[i]);
		INIT_LIST_HEAD(&net->dev_index_head[i]);
	}
	return 0;
}

int __init net_dev_init()
{
	BUG_ON(!dev_boot_phase);
	if (register_pernet_subsys(&dev_proc_ops))
		return -ENOMEM;
	if (netdev_kobject_init())
		return -ENOMEM;
	if (dev_rx_init())
		return -ENOMEM;
	if (netdev_init_tables(&init_net))
		return -ENOMEM;
	// Cleared once the tables exist and before the loopback operations are registered, because
	// their start-up registers a device and register_netdevice would stop the kernel otherwise.
	dev_boot_phase = false;
	if (register_pernet_subsys(&loopback_net_ops))
		return -ENOMEM;
	dev_xmit_init();
	if (dev_mcast_proc_init())
		return -ENOMEM;
	return 0;
}

} // namespace

// This level runs before ordinary driver initcalls, so the registry is ready when drivers register
// their devices.
subsys_initcall(net_dev_init);
