// The "vlan" link kind of routing netlink: id, flags and priority maps.
#include "vlan.h"
#include <zuvex/errno.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netlink.h>

namespace {

// The position in the table is the attribute number, so the order must follow the IFLA_VLAN_
// numbering. For NLA_UNSPEC the size is the least length accepted, which lets the flags be read as
// a whole structure.
const nla_policy vlan_policy[IFLA_VLAN_MAX + 1] = {
	{},
	{ NLA_U16, 0 },
	{ NLA_UNSPEC, sizeof(ifla_vlan_flags) },
	{ NLA_NESTED, 0 },
	{ NLA_NESTED, 0 },
};

const nla_policy vlan_map_policy[IFLA_VLAN_QOS_MAPPING + 1] = {
	{},
	{ NLA_UNSPEC, sizeof(ifla_vlan_qos_mapping) },
};

// A list of mappings holds nothing but 8-byte mapping attributes.
int vlan_validate_qos_map(const nlattr* attr)
{
	if (!attr)
		return 0;
	return nla_validate(static_cast<const nlattr*>(nla_data(attr)), nla_len(attr), IFLA_VLAN_QOS_MAPPING,
		vlan_map_policy);
}

template <typename Fn>
void for_each_mapping(const nlattr* list, Fn fn)
{
	// rem starts as the list's payload length and nla_next lowers it; the walk ends when no
	// further attribute fits, so an empty list never calls fn.
	int rem = nla_len(list);
	for (const nlattr* a = static_cast<const nlattr*>(nla_data(list)); nla_ok(a, rem); a = nla_next(a, &rem))
		fn(*static_cast<const ifla_vlan_qos_mapping*>(nla_data(a)));
}

int vlan_validate(const nlattr* tb[], const nlattr* data[])
{
	if (tb[IFLA_ADDRESS]) {
		if (nla_len(tb[IFLA_ADDRESS]) != static_cast<int>(ETH_ALEN))
			return -EINVAL;
		if (!is_valid_ether_addr(static_cast<const u8*>(nla_data(tb[IFLA_ADDRESS]))))
			return -EADDRNOTAVAIL;
	}
	if (!data)
		return -EINVAL;
	// The mask itself, 4095, is refused too; 4094 is the highest id let through.
	if (data[IFLA_VLAN_ID] && nla_get_u16(data[IFLA_VLAN_ID]) >= VLAN_VID_MASK)
		return -ERANGE;
	if (data[IFLA_VLAN_FLAGS]) {
		const auto* f = static_cast<const ifla_vlan_flags*>(nla_data(data[IFLA_VLAN_FLAGS]));
		if ((f->flags & f->mask) & ~static_cast<u32>(VLAN_FLAG_REORDER_HDR | VLAN_FLAG_GVRP))
			return -EINVAL;
	}
	int err = vlan_validate_qos_map(data[IFLA_VLAN_INGRESS_QOS]);
	if (err < 0)
		return err;
	return vlan_validate_qos_map(data[IFLA_VLAN_EGRESS_QOS]);
}

// Steps done before a failure are not rolled back: new flags and ingress mappings stay when an
// egress mapping fails. data is used without a null test, which vlan_validate makes first.
int vlan_changelink(net_device* dev, const nlattr*[], const nlattr* data[])
{
	if (data[IFLA_VLAN_FLAGS]) {
		const auto* f = static_cast<const ifla_vlan_flags*>(nla_data(data[IFLA_VLAN_FLAGS]));
		int err = vlan_dev_change_flags(dev, f->flags, f->mask);
		if (err < 0)
			return err;
	}
	if (data[IFLA_VLAN_INGRESS_QOS])
		for_each_mapping(data[IFLA_VLAN_INGRESS_QOS], [&](const ifla_vlan_qos_mapping& m) {
			// The two directions mirror each other: for ingress, from is the tag priority and to
			// the buffer priority; for egress it is the other way round.
			vlan_dev_set_ingress_priority(dev, m.to, static_cast<u16>(m.from));
		});
	int err = 0;
	if (data[IFLA_VLAN_EGRESS_QOS])
		for_each_mapping(data[IFLA_VLAN_EGRESS_QOS], [&](const ifla_vlan_qos_mapping& m) {
			// The walk can't be stopped from inside the callback, so after the first error the
			// remaining mappings are passed over and that error is returned.
			if (!err)
				err = vlan_dev_set_egress_priority(dev, m.from, static_cast<u16>(m.to));
		});
	return err;
}

int vlan_newlink(net_device* dev, const nlattr* tb[], const nlattr* data[])
{
	if (!data[IFLA_VLAN_ID] || !tb[IFLA_LINK])
		return -EINVAL;
	net_device* real_dev = __dev_get_by_index(&init_net, static_cast<int>(nla_get_u32(tb[IFLA_LINK])));
	if (!real_dev)
		return -ENODEV;
	vlan_private* vlan = vlan_dev_info(dev);
	// Set before vlan_dev_register, since vlan_dev_init reads the lower device. The default flag
	// likewise precedes vlan_changelink, so that the message can clear it.
	vlan->lower_dev = real_dev;
	vlan->vid = nla_get_u16(data[IFLA_VLAN_ID]);
	vlan->vlan_flags = VLAN_FLAG_REORDER_HDR;
	int err = vlan_check_lower(real_dev, vlan->vid);
	if (err < 0)
		return err;
	// Without an MTU attribute the lower device's value is taken. With one, dev->mtu must already
	// hold it: 1504 over a lower 1500 is refused.
	if (!tb[IFLA_MTU])
		dev->mtu = real_dev->mtu;
	else if (dev->mtu > real_dev->mtu)
		return -EINVAL;
	err = vlan_changelink(dev, tb, data);
	if (err < 0)
		return err;
	return vlan_dev_register(dev);
}

// One nest header plus n mappings of 8 bytes, each with a 4-byte header: three mappings need 4 + 3
// * 12 = 40 bytes. No mappings means no nest, as in vlan_fill_info.
size_t vlan_qos_map_size(unsigned n) { return n ? nla_total_size(0) + n * nla_total_size(sizeof(ifla_vlan_qos_mapping)) : 0; }

size_t vlan_get_size(const net_device* dev)
{
	const vlan_private* vlan = vlan_dev_info(dev);
	return nla_total_size(2) + vlan_qos_map_size(vlan->ingress_count) + vlan_qos_map_size(vlan->egress_count);
}

int vlan_fill_info(skbuff* skb, const net_device* dev)
{
	const vlan_private* vlan = vlan_dev_info(dev);
	if (nla_put_u16(skb, IFLA_VLAN_ID, vlan->vid) < 0)
		return -EMSGSIZE;
	if (vlan->vlan_flags) {
		ifla_vlan_flags f = { vlan->vlan_flags, ~0u };
		if (nla_put(skb, IFLA_VLAN_FLAGS, sizeof(f), &f) < 0)
			return -EMSGSIZE;
	}
	if (vlan->ingress_count) {
		nlattr* nest = nla_nest_start(skb, IFLA_VLAN_INGRESS_QOS);
		if (!nest)
			return -EMSGSIZE;
		for (u32 i = 0; i < 8; i++) {
			if (!vlan->ingress_map[i])
				continue;
			ifla_vlan_qos_mapping m = { i, vlan->ingress_map[i] };
			if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m) < 0)
				return -EMSGSIZE;
		}
		nla_nest_end(skb, nest);
	}
	if (vlan->egress_count) {
		nlattr* nest = nla_nest_start(skb, IFLA_VLAN_EGRESS_QOS);
		if (!nest)
			return -EMSGSIZE;
		for (const auto* pm : vlan->egress_map) {
			for (; pm; pm = pm->next) {
				// Entries mapped to 0 stay in the list but are not in egress_count, so they are
				// left out here as well.
				if (!pm->vlan_qos)
					continue;
				// Shifted back to the plain priority, so 0xa000 is reported as 5.
				ifla_vlan_qos_mapping m = { pm->priority, static_cast<u32>(pm->vlan_qos >> VLAN_PRIO_SHIFT) };
				if (nla_put(skb, IFLA_VLAN_QOS_MAPPING, sizeof(m), &m) < 0)
					return -EMSGSIZE;
			}
		}
		nla_nest_end(skb, nest);
	}
	return 0;
}

} // namespace

rtnl_link_ops vlan_link_ops = [] {
	rtnl_link_ops o = {};
	o.kind = "vlan";
	// Asks for room for a vlan_private with each new device; vlan_newlink fills it in.
	o.priv_size = sizeof(vlan_private);
	o.setup = vlan_dev_setup;
	o.maxtype = IFLA_VLAN_MAX;
	o.policy = vlan_policy;
	o.validate = vlan_validate;
	o.newlink = vlan_newlink;
	o.changelink = vlan_changelink;
	o.dellink = vlan_dev_unregister;
	o.get_size = vlan_get_size;
	o.fill_info = vlan_fill_info;
	return o;
}();

int vlan_netlink_init() { return rtnl_link_register(&vlan_link_ops); }
void vlan_netlink_fini() { rtnl_link_unregister(&vlan_link_ops); }
