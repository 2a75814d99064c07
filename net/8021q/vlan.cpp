// VLAN devices: the groups of each lower device, registration and removal,
// the lower device's events, the SIOCSIFVLAN request and start-up.
#include "vlan.h"
#include <zuvex/bug.h>
#include <zuvex/byteorder.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/socket.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

// Manages VLAN devices stacked on a lower network device. Each lower device with VLANs has one
// group, found through a hash on its interface index, which maps VLAN ids to devices; the first
// VLAN registered creates it and the last one removed frees it. Requests arrive through the ioctl
// handler, which holds the RTNL lock throughout, while the notifier copies changes of the lower
// device to its VLANs and removes them when it goes away. Start-up registers these entry points
// and undoes them in reverse order on failure.
unsigned vlan_name_type = VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD;

namespace {

constexpr unsigned VLAN_GRP_HASH_SIZE = 32;
list_head vlan_group_hash[VLAN_GRP_HASH_SIZE];

unsigned vlan_grp_hashfn(int ifindex)
{
	unsigned i = static_cast<unsigned>(ifindex);
	// Folds higher bits of the index into the bucket number: index 33 gives 33 ^ 1 = 32, which
	// masks to bucket 0. Different devices can share a bucket, so the lookup compares the device
	// pointer as well.
	return (i ^ (i >> 5)) & (VLAN_GRP_HASH_SIZE - 1);
}

void vlan_group_free(vlan_dev_group* grp)
{
	for (auto* array : grp->vlan_devices_arrays)
		kfree(array);
	kfree(grp);
}

void vlan_rcu_free(rcu_head* rcu) { vlan_group_free(container_of(rcu, &vlan_dev_group::rcu)); }

vlan_dev_group* vlan_group_alloc(net_device* real_dev)
{
	auto* grp = static_cast<vlan_dev_group*>(kzalloc(sizeof(vlan_dev_group), GFP_KERNEL));
	if (!grp)
		return nullptr;
	grp->real_dev = real_dev;
	list_add(&grp->hash_link, &vlan_group_hash[vlan_grp_hashfn(real_dev->ifindex)]);
	return grp;
}

// The id table is split into parts that are allocated on first use, so a group with few VLANs
// stays small. This must succeed before vlan_group_set_device is called for the id, because that
// method silently stores nothing when the part is absent.
int vlan_group_prealloc_vid(vlan_dev_group* vg, u16 vid)
{
	net_device**& array = vg->vlan_devices_arrays[vid / VLAN_GROUP_ARRAY_PART_LEN];
	if (array)
		return 0;
	array = static_cast<net_device**>(kzalloc(sizeof(net_device*) * VLAN_GROUP_ARRAY_PART_LEN, GFP_KERNEL));
	return array ? 0 : -ENOBUFS;
}

void vlan_group_set_device(vlan_dev_group* vg, u16 vid, net_device* dev)
{
	net_device** array = vg->vlan_devices_arrays[vid / VLAN_GROUP_ARRAY_PART_LEN];
	if (array)
		array[vid % VLAN_GROUP_ARRAY_PART_LEN] = dev;
}

} // namespace

vlan_dev_group* vlan_find_group(const net_device* real_dev)
{
	for (vlan_dev_group* grp : list_items(&vlan_group_hash[vlan_grp_hashfn(real_dev->ifindex)], &vlan_dev_group::hash_link))
		if (grp->real_dev == real_dev)
			return grp;
	return nullptr;
}

net_device* __find_vlan_dev(const net_device* real_dev, u16 vid)
{
	vlan_dev_group* grp = vlan_find_group(real_dev);
	return grp ? vlan_group_get_device(grp, vid) : nullptr;
}

// These two read the private area directly, so the argument must be a VLAN device; is_vlan_dev is
// the test for it.
net_device* vlan_dev_real_dev(const net_device* dev) { return vlan_dev_info(dev)->lower_dev; }
u16 vlan_dev_vlan_id(const net_device* dev) { return vlan_dev_info(dev)->vid; }

// Decides whether a VLAN with this id can be put on the device. A driver that announces hardware
// VLAN receive or filtering must also supply the matching callbacks, since registration and
// removal call them without checking again.
int vlan_check_lower(net_device* real_dev, u16 vid)
{
	const net_device_ops* ops = real_dev->ops;
	const char* name = real_dev->name;
	if (real_dev->features & NETIF_F_VLAN_CHALLENGED) {
		printk("<6>8021q: VLANs not supported on %s\n", name);
		return -EOPNOTSUPP;
	}
	if ((real_dev->features & NETIF_F_HW_VLAN_RX) && !ops->vlan_group_set) {
		printk("<6>8021q: device %s has buggy VLAN hw accel\n", name);
		return -EOPNOTSUPP;
	}
	if ((real_dev->features & NETIF_F_HW_VLAN_FILTER) && (!ops->vlan_id_add || !ops->vlan_id_remove)) {
		printk("<6>8021q: Device %s has buggy VLAN hw accel\n", name);
		return -EOPNOTSUPP;
	}
	if (!(dev_flags(real_dev) & IFF_UP))
		return -ENETDOWN;
	if (__find_vlan_dev(real_dev, vid))
		return -EEXIST;
	return 0;
}

int vlan_dev_register(net_device* dev)
{
	vlan_private* vlan = vlan_dev_info(dev);
	net_device* real_dev = vlan->lower_dev;
	u16 vid = vlan->vid;
	vlan_dev_group* grp = vlan_find_group(real_dev);
	vlan_dev_group* ngrp = nullptr;
	if (!grp) {
		ngrp = grp = vlan_group_alloc(real_dev);
		if (!grp)
			return -ENOBUFS;
	}
	// The steps that can fail come first, before the reference is taken or the driver is told, so
	// undoing them only means dropping a group created in this call. A group that existed before
	// is kept, along with any table part just added to it.
	int err = vlan_group_prealloc_vid(grp, vid);
	if (err >= 0)
		err = register_netdevice(dev);
	if (err < 0) {
		if (ngrp) {
			list_del(&ngrp->hash_link);
			vlan_group_free(ngrp);
		}
		return err;
	}
	// The VLAN keeps its lower device.
	netdev_ref_get(real_dev);
	vlan_transfer_operstate(real_dev, dev);
	linkwatch_fire_event(dev);
	vlan_group_set_device(grp, vid, dev);
	grp->nr_vlans++;
	// The driver is given the group only when it is new, but is told about each id when it filters
	// by VLAN.
	if (ngrp && (real_dev->features & NETIF_F_HW_VLAN_RX))
		real_dev->ops->vlan_group_set(real_dev, ngrp);
	if (real_dev->features & NETIF_F_HW_VLAN_FILTER)
		real_dev->ops->vlan_id_add(real_dev, vid);
	return 0;
}

// Takes a VLAN off its lower device, which must have a group. The slot is cleared first and
// synchronize_net waits for receivers that already read it, and only then is the device
// unregistered. Once the last VLAN is gone, the group is unhooked from the driver and the hash,
// and freed after an RCU grace period. The reference on the lower device is dropped at the very
// end, as the device is used until then.
void vlan_dev_unregister(net_device* dev)
{
	vlan_private* vlan = vlan_dev_info(dev);
	net_device* real_dev = vlan->lower_dev;
	u16 vid = vlan->vid;
	vlan_dev_group* grp = vlan_find_group(real_dev);
	BUG_ON(!grp);
	if (real_dev->features & NETIF_F_HW_VLAN_FILTER)
		real_dev->ops->vlan_id_remove(real_dev, vid);
	vlan_group_set_device(grp, vid, nullptr);
	grp->nr_vlans--;
	// Receive may still be looking at the slot.
	synchronize_net();
	unregister_netdevice(dev);
	if (grp->nr_vlans == 0) {
		if (real_dev->features & NETIF_F_HW_VLAN_RX)
			real_dev->ops->vlan_group_set(real_dev, nullptr);
		list_del(&grp->hash_link);
		call_rcu(&grp->rcu, vlan_rcu_free);
	}
	netdev_ref_put(real_dev);
}

// Copies the dormant state and the carrier from the lower device to the VLAN. Both are touched
// only when they differ, so repeated calls with no change raise no link events.
void vlan_transfer_operstate(const net_device* lower, net_device* vlandev)
{
	if (lower->operstate == IF_OPER_DORMANT) {
		if (!test_and_set_bit(__LINK_STATE_DORMANT, &vlandev->state))
			linkwatch_fire_event(vlandev);
	} else if (test_and_clear_bit(__LINK_STATE_DORMANT, &vlandev->state)) {
		linkwatch_fire_event(vlandev);
	}
	if (netif_carrier_ok(lower)) {
		if (!netif_carrier_ok(vlandev))
			netif_carrier_on(vlandev);
	} else if (netif_carrier_ok(vlandev)) {
		netif_carrier_off(vlandev);
	}
}

namespace {

// Makes a VLAN of id vid on real_dev, named by the current name type.
int register_vlan_device(net_device* real_dev, u16 vid)
{
	if (vid >= VLAN_VID_MASK)
		return -ERANGE;
	int err = vlan_check_lower(real_dev, vid);
	if (err < 0)
		return err;
	char name[IFNAMSIZ];
	// For eth0 and id 5 the cases give, in order, eth0.0005, vlan5, eth0.5 and, for every other
	// type, vlan0005. Names too long for IFNAMSIZ are cut off by snprintf.
	switch (vlan_name_type) {
	case VLAN_NAME_TYPE_RAW_PLUS_VID:
		snprintf(name, IFNAMSIZ, "%s.%.4i", real_dev->name, vid);
		break;
	case VLAN_NAME_TYPE_PLUS_VID_NO_PAD:
		snprintf(name, IFNAMSIZ, "vlan%i", vid);
		break;
	case VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD:
		snprintf(name, IFNAMSIZ, "%s.%i", real_dev->name, vid);
		break;
	default:
		snprintf(name, IFNAMSIZ, "vlan%.4i", vid);
		break;
	}
	net_device* dev = alloc_netdev_mq(sizeof(vlan_private), name, vlan_dev_setup, 1);
	if (!dev)
		return -ENOBUFS;
	dev->mtu = real_dev->mtu;
	vlan_private* vlan = vlan_dev_info(dev);
	vlan->vid = vid;
	vlan->lower_dev = real_dev;
	vlan->vlan_flags = VLAN_FLAG_REORDER_HDR;
	dev->link_kind = &vlan_link_ops;
	err = vlan_dev_register(dev);
	if (err < 0)
		free_netdev(dev);
	return err;
}

// The lower device's address changed: the VLAN's own address moves in or
// out of its unicast list.
void vlan_sync_address(net_device* dev, net_device* vlandev)
{
	vlan_private* vlan = vlan_dev_info(vlandev);
	if (!compare_ether_addr(vlan->lower_addr, dev->address))
		return;
	// A nonzero comparison means the addresses differ. The lower device must listen for the VLAN's
	// address only while it is not its own: the entry is deleted when the new address matches the
	// VLAN's, and added when the old one did and the new one doesn't. The saved copy is updated
	// last, as both tests need the old address.
	if (compare_ether_addr(vlandev->address, vlan->lower_addr) && !compare_ether_addr(vlandev->address, dev->address))
		(void)dev_unicast_delete(dev, vlandev->address, ETH_ALEN);
	if (!compare_ether_addr(vlandev->address, vlan->lower_addr) && compare_ether_addr(vlandev->address, dev->address))
		(void)dev_unicast_add(dev, vlandev->address, ETH_ALEN);
	memcpy(vlan->lower_addr, dev->address, ETH_ALEN);
}

void vlan_transfer_features(net_device* dev, net_device* vlandev)
{
	u32 old_features = vlandev->features;
	// Only bits in the lower device's VLAN mask are replaced: with mask 3, lower features 5 and
	// VLAN features 6, the result is 4 | 1 = 5.
	vlandev->features &= ~dev->vlan_feature_mask;
	vlandev->features |= dev->features & dev->vlan_feature_mask;
	vlandev->gso_size_limit = dev->gso_size_limit;
	if (old_features != vlandev->features)
		netdev_features_change(vlandev);
}

int vlan_device_event(notifier*, unsigned long event, void* ptr)
{
	auto* dev = static_cast<net_device*>(ptr);
	// A VLAN can itself carry VLANs, so the device is handled first as a VLAN, for its proc entry,
	// and then as a possible lower device.
	if (is_vlan_dev(dev)) {
		switch (event) {
		case NETDEV_REGISTER:
			if (vlan_proc_add_dev(dev) < 0)
				printk("<4>8021q: failed to add proc entry for %s\n", dev->name);
			break;
		case NETDEV_UNREGISTER:
			vlan_proc_rem_dev(dev);
			break;
		case NETDEV_CHANGENAME:
			vlan_proc_rem_dev(dev);
			if (vlan_proc_add_dev(dev) < 0)
				printk("<4>8021q: failed to change proc name for %s\n", dev->name);
			break;
		}
	}
	vlan_dev_group* grp = vlan_find_group(dev);
	if (!grp)
		return NOTIFIER_RESULT_DONE;
	auto each = [&](auto fn) {
		for (unsigned i = 0; i < VLAN_N_VID && grp; i++) {
			net_device* vlandev = vlan_group_get_device(grp, static_cast<u16>(i));
			if (vlandev && !fn(vlandev))
				break;
		}
	};
	switch (event) {
	case NETDEV_CHANGE:
		each([&](net_device* v) { vlan_transfer_operstate(dev, v); return true; });
		break;
	case NETDEV_CHANGEADDR:
		each([&](net_device* v) {
			if (dev_flags(v) & IFF_UP)
				vlan_sync_address(dev, v);
			return true;
		});
		break;
	case NETDEV_FEAT_CHANGE:
		each([&](net_device* v) { vlan_transfer_features(dev, v); return true; });
		break;
	case NETDEV_DOWN:
		each([&](net_device* v) {
			if (dev_flags(v) & IFF_UP)
				(void)dev_change_flags(v, dev_flags(v) & ~IFF_UP);
			return true;
		});
		break;
	case NETDEV_UP:
		each([&](net_device* v) {
			if (!(dev_flags(v) & IFF_UP))
				(void)dev_change_flags(v, dev_flags(v) | IFF_UP);
			return true;
		});
		break;
	case NETDEV_UNREGISTER:
		// The last unregistration frees the group: stop there.
		each([&](net_device* v) {
			// The count has to be read before the removal, which lowers it and may queue the group
			// for freeing. Clearing grp then stops the loop from looking at it again.
			bool last = grp->nr_vlans == 1;
			vlan_dev_unregister(v);
			if (last)
				grp = nullptr;
			return !last;
		});
		break;
	}
	return NOTIFIER_RESULT_DONE;
}

notifier vlan_notifier_block = { vlan_device_event, nullptr, 0 };

int vlan_ioctl(net_namespace* net, user_ptr<void> argp)
{
	auto arg = argp.cast<vlan_ioctl_args>();
	vlan_ioctl_args args;
	if (copy_in(&args, arg))
		return -EFAULT;
	// The names come from user space and may lack an end, so the last byte is forced to zero
	// before they are used as strings.
	args.device1[23] = 0;
	args.u.device2[23] = 0;

	rtnl_guard g;
	net_device* dev = nullptr;
	// Commands that act on a device have it looked up here. For ADD_VLAN_CMD the name is that of
	// the lower device, for the others it must be a VLAN. The remaining commands go on with a null
	// dev and must not use it.
	switch (args.cmd) {
	case SET_VLAN_INGRESS_PRIORITY_CMD:
	case SET_VLAN_EGRESS_PRIORITY_CMD:
	case SET_VLAN_FLAG_CMD:
	case ADD_VLAN_CMD:
	case DEL_VLAN_CMD:
	case GET_VLAN_REALDEV_NAME_CMD:
	case GET_VLAN_VID_CMD:
		dev = __dev_get_by_name(net, args.device1);
		if (!dev)
			return -ENODEV;
		if (args.cmd != ADD_VLAN_CMD && !is_vlan_dev(dev))
			return -EINVAL;
		break;
	}

	switch (args.cmd) {
	case SET_VLAN_INGRESS_PRIORITY_CMD:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		vlan_dev_set_ingress_priority(dev, args.u.skb_priority, static_cast<u16>(args.vlan_qos));
		return 0;
	case SET_VLAN_EGRESS_PRIORITY_CMD:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		return vlan_dev_set_egress_priority(dev, args.u.skb_priority, static_cast<u16>(args.vlan_qos));
	case SET_VLAN_FLAG_CMD:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		return vlan_dev_change_flags(dev, args.vlan_qos ? args.u.flag : 0, args.u.flag);
	case SET_VLAN_NAME_TYPE_CMD:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		if (args.u.name_type >= VLAN_NAME_TYPE_HIGHEST)
			return -EINVAL;
		vlan_name_type = args.u.name_type;
		return 0;
	case ADD_VLAN_CMD:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		// Checked on the full int before the cast to u16; otherwise 65541 would wrap to 5 and
		// create the wrong VLAN.
		if (args.u.VID < 0 || args.u.VID >= static_cast<int>(VLAN_VID_MASK))
			return -ERANGE;
		return register_vlan_device(dev, static_cast<u16>(args.u.VID));
	case DEL_VLAN_CMD:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		vlan_dev_unregister(dev);
		return 0;
	case GET_VLAN_REALDEV_NAME_CMD:
		vlan_dev_get_realdev_name(dev, args.u.device2);
		return copy_out(arg, args) ? -EFAULT : 0;
	case GET_VLAN_VID_CMD:
		args.u.VID = vlan_dev_vlan_id(dev);
		return copy_out(arg, args) ? -EFAULT : 0;
	default:
		return -EOPNOTSUPP;
	}
}

ptype vlan_packet_type = [] {
	ptype p = {};
	p.protocol = htons(ETH_P_8021Q);
	p.receive = vlan_rcv;
	return p;
}();

int vlan_init_net(net_namespace* net) { return vlan_proc_init(net); }

void vlan_exit_net(net_namespace* net)
{
	// The remaining VLAN links go first, while the proc directory that holds their entries still
	// exists.
	rtnl_kill_links(net, &vlan_link_ops);
	vlan_proc_cleanup(net);
}

pernet_operations vlan_net_ops = { {}, vlan_init_net, vlan_exit_net };

int __init vlan_proto_init()
{
	printk("<6>%s v%s %s\n", vlan_fullname, vlan_version, "for Zuvex");
	printk("<6>%s\n", "802.1Q tagging in software and through hardware offload");
	// The list heads must be valid before the notifier is registered, because events for any
	// device search these lists.
	for (auto& h : vlan_group_hash)
		INIT_LIST_HEAD(&h);
	int err = register_pernet_subsys(&vlan_net_ops);
	if (err < 0)
		return err;
	err = register_netdevice_notifier(&vlan_notifier_block);
	if (err < 0)
		goto err_notifier;
	err = vlan_netlink_init();
	if (err < 0)
		goto err_netlink;
	// Packets and ioctl requests are let in only after every step that can fail has succeeded, so
	// the error path has neither of them to undo.
	dev_add_pack(&vlan_packet_type);
	vlan_ioctl_set(vlan_ioctl);
	return 0;

err_netlink:
	unregister_netdevice_notifier(&vlan_notifier_block);
err_notifier:
	unregister_pernet_subsys(&vlan_net_ops);
	return err;
}

} // namespace

device_initcall(vlan_proto_init);
