// ethtool: the command dispatcher behind SIOCETHTOOL and the default
// operations drivers may plug into their tables.
#include "dev_internal.h"
#include <zuvex/net/ethtool.h>
#include <zuvex/net/if.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/slab.h>
#include <zuvex/uaccess.h>

u32 ethtool_op_get_link(net_device* dev) { return netif_carrier_ok(dev) ? 1 : 0; }

u32 ethtool_op_get_tx_csum(net_device* dev) { return (dev->features & NETIF_F_ALL_CSUM) != 0; }

namespace {

int set_feature(net_device* dev, u32 bits, u32 data)
{
	if (data)
		dev->features |= bits;
	else
		dev->features &= ~bits;
	return 0;
}

} // namespace

int ethtool_op_set_tx_csum(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_IP_CSUM, data); }
int ethtool_op_set_tx_hw_csum(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_HW_CSUM, data); }
int ethtool_op_set_tx_ipv6_csum(net_device* dev, u32 data)
{
	return set_feature(dev, NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM, data);
}
u32 ethtool_op_get_sg(net_device* dev) { return (dev->features & NETIF_F_SG) != 0; }
int ethtool_op_set_sg(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_SG, data); }
u32 ethtool_op_get_tso(net_device* dev) { return (dev->features & NETIF_F_TSO) != 0; }
int ethtool_op_set_tso(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_TSO, data); }
u32 ethtool_op_get_ufo(net_device* dev) { return (dev->features & NETIF_F_UFO) != 0; }
int ethtool_op_set_ufo(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_UFO, data); }
u32 ethtool_op_get_flags(net_device* dev) { return dev->features & NETIF_F_LRO; }
int ethtool_op_set_flags(net_device* dev, u32 data) { return set_feature(dev, NETIF_F_LRO, data & ETH_FLAG_LRO); }

bool ethtool_lro_disable(net_device* dev)
{
	const ethtool_ops* ops = dev->ethtool_table;
	if (!ops || !ops->get_flags || !ops->set_flags)
		return false;
	u32 flags = ops->get_flags(dev);
	if (flags & ETH_FLAG_LRO)
		(void)ops->set_flags(dev, flags & ~ETH_FLAG_LRO);
	return true;
}

// ---- The dispatcher ------------------------------------------------------

namespace {

// The command's record at the start of the caller's buffer.
template <typename T>
int record_in(T* rec, user_ptr<char> useraddr)
{
	return copy_in(rec, useraddr.cast<const T>());
}

template <typename T>
int record_out(user_ptr<char> useraddr, const T* rec)
{
	return copy_out(useraddr.cast<T>(), rec);
}

// A "get" command: the record zeroed, its command set, filled, copied out.
template <typename T, typename Fill>
int get_record(u32 cmd, user_ptr<char> useraddr, Fill fill)
{
	T rec = {};
	rec.cmd = cmd;
	int err = fill(&rec);
	if (err < 0)
		return err;
	return record_out(useraddr, &rec);
}

// A "set" command: the record copied in and handed over.
template <typename T, typename Op>
int set_record(user_ptr<char> useraddr, Op op)
{
	T rec;
	int err = record_in(&rec, useraddr);
	if (err)
		return err;
	return op(&rec);
}

int value_get(net_device* dev, u32 cmd, user_ptr<char> useraddr, u32 (*op)(net_device*))
{
	if (!op)
		return -EOPNOTSUPP;
	ethtool_value v = { cmd, op(dev) };
	return record_out(useraddr, &v);
}

int value_in(user_ptr<char> useraddr, u32* data)
{
	ethtool_value v;
	if (record_in(&v, useraddr))
		return -EFAULT;
	*data = v.data;
	return 0;
}

int sset_count(net_device* dev, const ethtool_ops* ops, int sset)
{
	if (ops->get_sset_count)
		return ops->get_sset_count(dev, sset);
	if (sset == ETH_SS_TEST && ops->self_test_count)
		return ops->self_test_count(dev);
	if (sset == ETH_SS_STATS && ops->get_stats_count)
		return ops->get_stats_count(dev);
	return -EOPNOTSUPP;
}

int get_drvinfo(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr)
{
	if (!ops->get_driver_info)
		return -EOPNOTSUPP;
	ethtool_drvinfo info = {};
	info.cmd = ETHTOOL_GDRVINFO;
	ops->get_driver_info(dev, &info);
	if (ops->get_sset_count) {
		int rc = ops->get_sset_count(dev, ETH_SS_TEST);
		if (rc >= 0)
			info.testinfo_len = rc;
		rc = ops->get_sset_count(dev, ETH_SS_STATS);
		if (rc >= 0)
			info.n_stats = rc;
		rc = ops->get_sset_count(dev, ETH_SS_PRIV_FLAGS);
		if (rc >= 0)
			info.n_priv_flags = rc;
	} else {
		if (ops->self_test_count)
			info.testinfo_len = ops->self_test_count(dev);
		if (ops->get_stats_count)
			info.n_stats = ops->get_stats_count(dev);
	}
	if (ops->get_regs_len)
		info.regdump_len = ops->get_regs_len(dev);
	if (ops->get_eeprom_len)
		info.eedump_len = ops->get_eeprom_len(dev);
	return record_out(useraddr, &info);
}

int get_regs(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr)
{
	if (!ops->get_regs || !ops->get_regs_len)
		return -EOPNOTSUPP;
	ethtool_regs regs;
	if (record_in(&regs, useraddr))
		return -EFAULT;
	u32 reglen = static_cast<u32>(ops->get_regs_len(dev));
	if (regs.len > reglen)
		regs.len = reglen;
	void* buf = kmalloc(reglen ? reglen : 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	ops->get_regs(dev, &regs, buf);
	int ret = 0;
	if (record_out(useraddr, &regs) || copy_to_user(useraddr + sizeof(regs), buf, regs.len))
		ret = -EFAULT;
	kfree(buf);
	return ret;
}

// Reading or writing the EEPROM in page-sized chunks.  The offset and
// length come from the caller: their sum must not wrap.
int eeprom_rw(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr, bool write)
{
	auto op = write ? ops->set_eeprom : ops->get_eeprom;
	if (!op || !ops->get_eeprom_len)
		return -EOPNOTSUPP;
	ethtool_eeprom eeprom;
	if (record_in(&eeprom, useraddr))
		return -EFAULT;
	u32 total = static_cast<u32>(ops->get_eeprom_len(dev));
	if (eeprom.len == 0 || eeprom.offset + eeprom.len <= eeprom.offset || eeprom.offset + eeprom.len > total)
		return -EINVAL;
	u8* data = static_cast<u8*>(kmalloc(ETHTOOL_EEPROM_CHUNK, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	u32 bytes_remaining = eeprom.len;
	user_ptr<char> userbuf = useraddr + sizeof(eeprom);
	int ret = 0;
	u32 start = eeprom.offset;
	while (bytes_remaining > 0) {
		eeprom.len = bytes_remaining < ETHTOOL_EEPROM_CHUNK ? bytes_remaining : ETHTOOL_EEPROM_CHUNK;
		if (write && copy_from_user(data, userbuf, eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		ret = op(dev, &eeprom, data);
		if (ret)
			break;
		if (!write && copy_to_user(userbuf, data, eeprom.len)) {
			ret = -EFAULT;
			break;
		}
		userbuf += eeprom.len;
		eeprom.offset += eeprom.len;
		bytes_remaining -= eeprom.len;
	}
	eeprom.len = userbuf - (useraddr + sizeof(eeprom));
	eeprom.offset = start;
	if (record_out(useraddr, &eeprom) && !ret)
		ret = -EFAULT;
	kfree(data);
	return ret;
}

int set_sg(net_device* dev, const ethtool_ops* ops, u32 data)
{
	if (!data) {
		if (ops->set_tso) {
			int err = ops->set_tso(dev, 0);
			if (err)
				return err;
		}
		if (ops->set_ufo) {
			int err = ops->set_ufo(dev, 0);
			if (err)
				return err;
		}
	}
	return ops->set_sg(dev, data);
}

int self_test(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr)
{
	if (!ops->self_test)
		return -EOPNOTSUPP;
	int count = sset_count(dev, ops, ETH_SS_TEST);
	if (count < 0)
		return count;
	WARN_ON(count == 0);
	ethtool_test test;
	if (record_in(&test, useraddr))
		return -EFAULT;
	test.len = count;
	u64* data = static_cast<u64*>(kmalloc(count ? count * sizeof(u64) : 1, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	ops->self_test(dev, &test, data);
	int ret = 0;
	if (record_out(useraddr, &test) || copy_to_user(useraddr + sizeof(test), data, test.len * sizeof(u64)))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

int get_strings(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr)
{
	if (!ops->get_strings)
		return -EOPNOTSUPP;
	ethtool_gstrings gs;
	if (record_in(&gs, useraddr))
		return -EFAULT;
	int count;
	if (ops->get_sset_count)
		count = ops->get_sset_count(dev, static_cast<int>(gs.string_set));
	else if (gs.string_set == ETH_SS_TEST || gs.string_set == ETH_SS_STATS)
		count = sset_count(dev, ops, static_cast<int>(gs.string_set));
	else
		return -EINVAL;
	if (count < 0)
		return count;
	gs.len = count;
	u8* data = static_cast<u8*>(kzalloc(count ? count * ETH_GSTRING_LEN : 1, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	ops->get_strings(dev, gs.string_set, data);
	int ret = 0;
	if (record_out(useraddr, &gs) || copy_to_user(useraddr + sizeof(gs), data, gs.len * ETH_GSTRING_LEN))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

int get_stats(net_device* dev, const ethtool_ops* ops, user_ptr<char> useraddr)
{
	if (!ops->get_ethtool_stats)
		return -EOPNOTSUPP;
	int count = sset_count(dev, ops, ETH_SS_STATS);
	if (count < 0)
		return count;
	ethtool_stats stats;
	if (record_in(&stats, useraddr))
		return -EFAULT;
	stats.n_stats = count;
	u64* data = static_cast<u64*>(kzalloc(count ? count * sizeof(u64) : 1, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	ops->get_ethtool_stats(dev, &stats, data);
	int ret = 0;
	if (record_out(useraddr, &stats) || copy_to_user(useraddr + sizeof(stats), data, stats.n_stats * sizeof(u64)))
		ret = -EFAULT;
	kfree(data);
	return ret;
}

int get_perm_addr(net_device* dev, user_ptr<char> useraddr)
{
	ethtool_perm_addr epaddr;
	if (record_in(&epaddr, useraddr))
		return -EFAULT;
	if (epaddr.size < dev->addr_len)
		return -ETOOSMALL;
	epaddr.size = dev->addr_len;
	if (record_out(useraddr, &epaddr) || copy_to_user(useraddr + sizeof(epaddr), dev->permanent_addr, dev->addr_len))
		return -EFAULT;
	return 0;
}

bool open_to_anyone(u32 cmd)
{
	switch (cmd) {
	case ETHTOOL_GDRVINFO: case ETHTOOL_GMSGLVL: case ETHTOOL_GCOALESCE: case ETHTOOL_GRINGPARAM:
	case ETHTOOL_GPAUSEPARAM: case ETHTOOL_GRXCSUM: case ETHTOOL_GTXCSUM: case ETHTOOL_GSG:
	case ETHTOOL_GSTRINGS: case ETHTOOL_GTSO: case ETHTOOL_GPERMADDR: case ETHTOOL_GUFO: case ETHTOOL_GGSO:
	case ETHTOOL_GFLAGS: case ETHTOOL_GPFLAGS: case ETHTOOL_GRXFH:
		return true;
	default:
		return false;
	}
}

int run_command(net_device* dev, const ethtool_ops* ops, u32 cmd, user_ptr<char> useraddr)
{
	u32 data;
	int rc;
	switch (cmd) {
	case ETHTOOL_GSET:
		if (!ops->get_settings)
			return -EOPNOTSUPP;
		return get_record<ethtool_cmd>(cmd, useraddr, [&](ethtool_cmd* r) { return ops->get_settings(dev, r); });
	case ETHTOOL_SSET:
		if (!ops->set_settings)
			return -EOPNOTSUPP;
		return set_record<ethtool_cmd>(useraddr, [&](ethtool_cmd* r) { return ops->set_settings(dev, r); });
	case ETHTOOL_GDRVINFO:
		return get_drvinfo(dev, ops, useraddr);
	case ETHTOOL_GREGS:
		return get_regs(dev, ops, useraddr);
	case ETHTOOL_GWOL:
		if (!ops->get_wol)
			return -EOPNOTSUPP;
		return get_record<ethtool_wolinfo>(cmd, useraddr, [&](ethtool_wolinfo* r) {
			ops->get_wol(dev, r);
			return 0;
		});
	case ETHTOOL_SWOL:
		if (!ops->set_wol)
			return -EOPNOTSUPP;
		return set_record<ethtool_wolinfo>(useraddr, [&](ethtool_wolinfo* r) { return ops->set_wol(dev, r); });
	case ETHTOOL_GMSGLVL:
		return value_get(dev, cmd, useraddr, ops->get_msglevel);
	case ETHTOOL_SMSGLVL:
		if (!ops->set_msglevel)
			return -EOPNOTSUPP;
		if (value_in(useraddr, &data))
			return -EFAULT;
		ops->set_msglevel(dev, data);
		return 0;
	case ETHTOOL_NWAY_RST:
		return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
	case ETHTOOL_GLINK:
		return value_get(dev, cmd, useraddr, ops->get_link);
	case ETHTOOL_GEEPROM:
		return eeprom_rw(dev, ops, useraddr, false);
	case ETHTOOL_SEEPROM:
		return eeprom_rw(dev, ops, useraddr, true);
	case ETHTOOL_GCOALESCE:
		if (!ops->get_coalesce)
			return -EOPNOTSUPP;
		return get_record<ethtool_coalesce>(cmd, useraddr,
			[&](ethtool_coalesce* r) { return ops->get_coalesce(dev, r); });
	case ETHTOOL_SCOALESCE:
		if (!ops->set_coalesce)
			return -EOPNOTSUPP;
		return set_record<ethtool_coalesce>(useraddr, [&](ethtool_coalesce* r) { return ops->set_coalesce(dev, r); });
	case ETHTOOL_GRINGPARAM:
		if (!ops->get_ringparam)
			return -EOPNOTSUPP;
		return get_record<ethtool_ringparam>(cmd, useraddr, [&](ethtool_ringparam* r) {
			ops->get_ringparam(dev, r);
			return 0;
		});
	case ETHTOOL_SRINGPARAM:
		if (!ops->set_ringparam)
			return -EOPNOTSUPP;
		return set_record<ethtool_ringparam>(useraddr,
			[&](ethtool_ringparam* r) { return ops->set_ringparam(dev, r); });
	case ETHTOOL_GPAUSEPARAM:
		if (!ops->get_pauseparam)
			return -EOPNOTSUPP;
		return get_record<ethtool_pauseparam>(cmd, useraddr, [&](ethtool_pauseparam* r) {
			ops->get_pauseparam(dev, r);
			return 0;
		});
	case ETHTOOL_SPAUSEPARAM:
		if (!ops->set_pauseparam)
			return -EOPNOTSUPP;
		return set_record<ethtool_pauseparam>(useraddr,
			[&](ethtool_pauseparam* r) { return ops->set_pauseparam(dev, r); });
	case ETHTOOL_GRXCSUM:
		return value_get(dev, cmd, useraddr, ops->get_rx_csum);
	case ETHTOOL_SRXCSUM:
		if (!ops->set_rx_csum)
			return -EOPNOTSUPP;
		if (value_in(useraddr, &data))
			return -EFAULT;
		if (!data && ops->set_sg)
			dev->features &= ~NETIF_F_GRO;
		return ops->set_rx_csum(dev, data);
	case ETHTOOL_GTXCSUM:
		return value_get(dev, cmd, useraddr, ops->get_tx_csum ? ops->get_tx_csum : ethtool_op_get_tx_csum);
	case ETHTOOL_STXCSUM:
		if (!ops->set_tx_csum)
			return -EOPNOTSUPP;
		if (value_in(useraddr, &data))
			return -EFAULT;
		if (!data && ops->set_sg) {
			rc = set_sg(dev, ops, 0);
			if (rc)
				return rc;
		}
		return ops->set_tx_csum(dev, data);
	case ETHTOOL_GSG:
		return value_get(dev, cmd, useraddr, ops->get_sg ? ops->get_sg : ethtool_op_get_sg);
	case ETHTOOL_SSG:
		if (!ops->set_sg)
			return -EOPNOTSUPP;
		if (value_in(useraddr, &data))
			return -EFAULT;
		if (data && !(dev->features & NETIF_F_ALL_CSUM))
			return -EINVAL;
		return set_sg(dev, ops, data);
	case ETHTOOL_TEST:
		return self_test(dev, ops, useraddr);
	case ETHTOOL_GSTRINGS:
		return get_strings(dev, ops, useraddr);
	case ETHTOOL_PHYS_ID:
		if (!ops->phys_id)
			return -EOPNOTSUPP;
		if (value_in(useraddr, &data))
			return -EFAULT;
		return ops->phys_id(dev, data);
	case ETHTOOL_GSTATS:
		return get_stats(dev, ops, useraddr);
	case ETHTOOL_GTSO:
		return value_get(dev, cmd, useraddr, ops->get_tso ? ops->get_tso : ethtool_op_get_tso);
	case ETHTOOL_STSO:
		if (!ops->set_tso)
			return -EOPNOTSUPP;
		if (value_in(useraddr, &data))
			return -EFAULT;
		if (data && !(dev->features & NETIF_F_SG))
			return -EINVAL;
		return ops->set_tso(dev, data);
	case ETHTOOL_GPERMADDR:
		return get_perm_addr(dev, useraddr);
	case ETHTOOL_GUFO:
		return value_get(dev, cmd, useraddr, ops->get_ufo ? ops->get_ufo : ethtool_op_get_ufo);
	case ETHTOOL_SUFO:
		if (!ops->set_ufo)
			return -EOPNOTSUPP;
		if (value_in(useraddr, &data))
			return -EFAULT;
		if (data && (!(dev->features & NETIF_F_SG) || !(dev->features & NETIF_F_HW_CSUM)))
			return -EINVAL;
		return ops->set_ufo(dev, data);
	case ETHTOOL_GGSO: {
		ethtool_value v = { cmd, (dev->features & NETIF_F_GSO) != 0 };
		return record_out(useraddr, &v);
	}
	case ETHTOOL_SGSO:
		if (value_in(useraddr, &data))
			return -EFAULT;
		return set_feature(dev, NETIF_F_GSO, data);
	case ETHTOOL_GFLAGS:
		return value_get(dev, cmd, useraddr, ops->get_flags);
	case ETHTOOL_SFLAGS:
		if (!ops->set_flags)
			return -EOPNOTSUPP;
		if (value_in(useraddr, &data))
			return -EFAULT;
		return ops->set_flags(dev, data);
	case ETHTOOL_GPFLAGS:
		return value_get(dev, cmd, useraddr, ops->get_priv_flags);
	case ETHTOOL_SPFLAGS:
		if (!ops->set_priv_flags)
			return -EOPNOTSUPP;
		if (value_in(useraddr, &data))
			return -EFAULT;
		return ops->set_priv_flags(dev, data);
	case ETHTOOL_GRXFH: {
		if (!ops->get_rxhash)
			return -EOPNOTSUPP;
		ethtool_rxnfc info;
		if (record_in(&info, useraddr))
			return -EFAULT;
		rc = ops->get_rxhash(dev, &info);
		if (rc)
			return rc;
		return record_out(useraddr, &info);
	}
	case ETHTOOL_SRXFH:
		if (!ops->set_rxhash)
			return -EOPNOTSUPP;
		return set_record<ethtool_rxnfc>(useraddr, [&](ethtool_rxnfc* r) { return ops->set_rxhash(dev, r); });
	case ETHTOOL_GGRO: {
		ethtool_value v = { cmd, (dev->features & NETIF_F_GRO) != 0 };
		return record_out(useraddr, &v);
	}
	case ETHTOOL_SGRO:
		if (value_in(useraddr, &data))
			return -EFAULT;
		if (data) {
			if (!ops->get_rx_csum || !ops->get_rx_csum(dev))
				return -EINVAL;
			dev->features |= NETIF_F_GRO;
		} else {
			dev->features &= ~NETIF_F_GRO;
		}
		return 0;
	default:
		return -EOPNOTSUPP;
	}
}

} // namespace

int netdev_ethtool(net_namespace* net, ifreq* ifr)
{
	net_device* dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev || !netif_device_present(dev))
		return -ENODEV;
	const ethtool_ops* ops = dev->ethtool_table;
	if (!ops)
		return -EOPNOTSUPP;
	// The request's own record: its first word says which command.
	user_ptr<char> useraddr(static_cast<char*>(ifr->ifr_data));
	u32 cmd;
	if (get_user(cmd, useraddr.cast<u32>()))
		return -EFAULT;
	if (!open_to_anyone(cmd) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	if (ops->begin) {
		int rc = ops->begin(dev);
		if (rc < 0)
			return rc;
	}
	u32 old_features = dev->features;
	int rc = run_command(dev, ops, cmd, useraddr);
	if (ops->complete)
		ops->complete(dev);
	if (old_features != dev->features)
		netdev_features_change(dev);
	return rc;
}
