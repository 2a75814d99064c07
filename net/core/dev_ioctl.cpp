// Interface ioctls: the request records are checked and copied in before
// anything changes; getters run under dev_base_lock, changes under the
// configuration mutex with the administration capability.
#include "dev_internal.h"
#include <zuvex/net/ethtool.h>
#include <zuvex/net/if.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

// Answers interface ioctls. netdev_ioctl copies the request in, finds the command's cmd_rule,
// checks the privilege it names, runs the handler it selects and copies the record back if the
// rule says so. SIOCGIFCONF and SIOCGIFNAME branch off before the table, since the first uses
// another record type and the second looks a device up by index instead of by name.
int dev_ifconf(net_namespace* net, user_ptr<ifconf> arg)
{
	ifconf ifc;
	if (copy_in(&ifc, arg))
		return -EFAULT;
	user_ptr<char> pos(ifc.ifc_buf);
	int len = ifc.ifc_len;
	int total = 0;
	{
		rtnl_guard g;
		for (net_device* d = first_net_device(net); d; d = next_net_device(d)) {
			for (unsigned family = 0; family < 36; family++) {
				gifconf_func_t fn = gifconf_handler(family);
				if (!fn)
					continue;
				// With a null buffer the handlers get no space and total merely sums what they
				// report. Otherwise each writes at the running offset: with len 128 and 40 bytes
				// done, the next handler gets pos + 40 and 88 bytes.
				int done = pos ? fn(d, pos + total, len - total) : fn(d, nullptr, 0);
				if (done < 0)
					return -EFAULT;
				total += done;
			}
		}
	}
	ifc.ifc_len = total;
	return copy_out(arg, ifc) ? -EFAULT : 0;
}

int dev_ifname(net_namespace* net, user_ptr<ifreq> arg)
{
	ifreq ifr;
	if (copy_in(&ifr, arg))
		return -EFAULT;
	{
		// The lock keeps the device in place while its name is copied. It is dropped before
		// copy_out, which can fault and sleep.
		read_lock_guard g(&dev_base_lock);
		net_device* d = __dev_get_by_index(net, ifr.ifr_ifindex);
		if (!d)
			return -ENODEV;
		memcpy(ifr.ifr_name, d->name, IFNAMSIZ);
	}
	return copy_out(arg, ifr) ? -EFAULT : 0;
}

// Fallback for commands that dev_ifsioc has no case for. The hook is tested first, so a driver
// without one gives -EOPNOTSUPP even when the device is absent.
int driver_ioctl(net_device* dev, ifreq* ifr, unsigned cmd)
{
	if (!dev->ops->private_ioctl)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return dev->ops->private_ioctl(dev, ifr, static_cast<int>(cmd));
}

// The getters anyone may use.
int dev_ifsioc_locked(net_namespace* net, ifreq* ifr, unsigned cmd)
{
	read_lock_guard g(&dev_base_lock);
	net_device* dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCGIFFLAGS:
		ifr->ifr_flags = static_cast<short>(dev_get_flags(dev));
		return 0;
	case SIOCGIFMETRIC:
		ifr->ifr_metric = 0;
		return 0;
	case SIOCGIFMTU:
		ifr->ifr_mtu = static_cast<int>(dev->mtu);
		return 0;
	case SIOCGIFHWADDR:
		// Cleared first so that the bytes after a short address do not keep the caller's data. An
		// address longer than sa_data is reported cut off.
		memset(ifr->ifr_hwaddr.sa_data, 0, sizeof(ifr->ifr_hwaddr.sa_data));
		if (dev->addr_len)
			memcpy(ifr->ifr_hwaddr.sa_data, dev->address,
				dev->addr_len < sizeof(ifr->ifr_hwaddr.sa_data) ? dev->addr_len : sizeof(ifr->ifr_hwaddr.sa_data));
		ifr->ifr_hwaddr.sa_family = dev->type;
		return 0;
	case SIOCGIFSLAVE:
		return -EINVAL;
	case SIOCGIFMAP:
		ifr->ifr_map.mem_start = dev->shmem_start;
		ifr->ifr_map.mem_end = dev->shmem_end;
		// The record's fields are narrower than the device's: base_addr keeps the low 16 bits and
		// irq the low 8, so an irq_line of 300 is reported as 44.
		ifr->ifr_map.base_addr = static_cast<u16>(dev->io_base);
		ifr->ifr_map.irq = static_cast<u8>(dev->irq_line);
		ifr->ifr_map.dma = dev->dma_channel;
		ifr->ifr_map.port = dev->media_port;
		return 0;
	case SIOCGIFINDEX:
		ifr->ifr_ifindex = dev->ifindex;
		return 0;
	case SIOCGIFTXQLEN:
		ifr->ifr_qlen = static_cast<int>(dev->tx_queue_len);
		return 0;
	default:
		return -EINVAL;
	}
}

// Requests run under the configuration mutex.
int dev_ifsioc(net_namespace* net, ifreq* ifr, unsigned cmd)
{
	net_device* dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCSIFFLAGS:
		// Going through u16 avoids sign extension of the top flag bit: a short of -32768 becomes
		// 0x8000, not 0xffff8000 when widened to 32 bits.
		return dev_change_flags(dev, static_cast<u16>(ifr->ifr_flags));
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCSIFMTU:
		return dev_set_mtu(dev, ifr->ifr_mtu);
	case SIOCSIFHWADDR:
		return dev_set_mac_address(dev, &ifr->ifr_hwaddr);
	case SIOCSIFHWBROADCAST:
		if (ifr->ifr_hwaddr.sa_family != dev->type)
			return -EINVAL;
		memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data,
			dev->addr_len < sizeof(ifr->ifr_hwaddr.sa_data) ? dev->addr_len : sizeof(ifr->ifr_hwaddr.sa_data));
		netdev_event_notify(NETDEV_CHANGEADDR, dev);
		return 0;
	case SIOCSIFMAP:
		if (!dev->ops->set_interface_map)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return dev->ops->set_interface_map(dev, &ifr->ifr_map);
	case SIOCADDMULTI:
	case SIOCDELMULTI:
		// Either hook is enough, matching the two ways in which __dev_apply_rx_mode can program
		// multicast addresses.
		if ((!dev->ops->program_multicast && !dev->ops->program_rx_filter) || ifr->ifr_hwaddr.sa_family != 0)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		// The final 1 makes this a glbl entry: repeating the add succeeds without a second user,
		// and one delete undoes all the repeats.
		if (cmd == SIOCADDMULTI)
			return dev_mc_add(dev, ifr->ifr_hwaddr.sa_data, dev->addr_len, 1);
		return dev_mc_delete(dev, ifr->ifr_hwaddr.sa_data, dev->addr_len, 1);
	case SIOCSIFTXQLEN:
		// The field is signed, and a negative length would turn into a huge unsigned one in the
		// cast below.
		if (ifr->ifr_qlen < 0)
			return -EINVAL;
		dev->tx_queue_len = static_cast<u32>(ifr->ifr_qlen);
		return 0;
	case SIOCSIFNAME:
		ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
		return dev_rename(dev, ifr->ifr_newname);
	case SIOCSIFSLAVE:
		return -EINVAL;
	default:
		return driver_ioctl(dev, ifr, cmd);
	}
}

enum class who { anyone, admin };
// back puts the colon cut out of the name in place again before the copy, back_raw returns the
// name as cut, and none leaves the user's record untouched.
enum class copy { none, back, back_raw };

struct cmd_rule {
	who w;
	copy c;
	bool locked_getter;
};

// Returns false for a command not handled here. netdev_ioctl_cmd relies on the same table, so a
// new command needs an entry here as well as a case in the handler its rule selects.
bool rule_of(unsigned cmd, cmd_rule* r)
{
	switch (cmd) {
	case SIOCGIFFLAGS: case SIOCGIFMETRIC: case SIOCGIFMTU: case SIOCGIFHWADDR: case SIOCGIFSLAVE:
	case SIOCGIFMAP: case SIOCGIFINDEX: case SIOCGIFTXQLEN:
		*r = { who::anyone, copy::back, true };
		return true;
	case SIOCETHTOOL:
		*r = { who::anyone, copy::back, false };
		return true;
	case SIOCGMIIPHY: case SIOCGMIIREG: case SIOCSIFNAME:
		*r = { who::admin, copy::back, false };
		return true;
	case SIOCSIFFLAGS: case SIOCSIFMETRIC: case SIOCSIFMTU: case SIOCSIFMAP: case SIOCSIFHWADDR:
	case SIOCSIFSLAVE: case SIOCADDMULTI: case SIOCDELMULTI: case SIOCSIFHWBROADCAST: case SIOCSIFTXQLEN:
	case SIOCSMIIREG: case SIOCBONDENSLAVE: case SIOCBONDRELEASE: case SIOCBONDSETHWADDR:
	case SIOCBONDCHANGEACTIVE: case SIOCBRADDIF: case SIOCBRDELIF:
		*r = { who::admin, copy::none, false };
		return true;
	case SIOCBONDSLAVEINFOQUERY: case SIOCBONDINFOQUERY:
		*r = { who::anyone, copy::none, false };
		return true;
	case SIOCWANDEV:
		*r = { who::anyone, copy::back_raw, false };
		return true;
	default:
		// Sixteen consecutive commands, both ends included. dev_ifsioc has no case for them and
		// passes them to driver_ioctl.
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) {
			*r = { who::anyone, copy::back_raw, false };
			return true;
		}
		return false;
	}
}

} // namespace

bool netdev_ioctl_cmd(unsigned cmd)
{
	cmd_rule r;
	return cmd == SIOCGIFCONF || cmd == SIOCGIFNAME || rule_of(cmd, &r);
}

int netdev_ioctl(net_namespace* net, unsigned cmd, user_ptr<void> arg)
{
	if (cmd == SIOCGIFCONF)
		return dev_ifconf(net, arg.cast<ifconf>());
	if (cmd == SIOCGIFNAME)
		return dev_ifname(net, arg.cast<ifreq>());

	auto user = arg.cast<ifreq>();
	ifreq ifr;
	if (copy_in(&ifr, user))
		return -EFAULT;
	// Must come before strchr, which would otherwise run past a name that fills the whole field.
	ifr.ifr_name[IFNAMSIZ - 1] = '\0';
	// A name such as "eth0:1" is looked up as "eth0". The pointer is kept so that the colon can be
	// restored later.
	char* colon = strchr(ifr.ifr_name, ':');
	if (colon)
		*colon = '\0';

	cmd_rule rule;
	if (!rule_of(cmd, &rule))
		return -EINVAL;
	// Checked before any lookup, so a caller without the capability gets -EPERM whether or not the
	// device exists.
	if (rule.w == who::admin && !capable(CAP_NET_ADMIN))
		return -EPERM;
	dev_load(net, ifr.ifr_name);
	int ret;
	if (rule.locked_getter) {
		ret = dev_ifsioc_locked(net, &ifr, cmd);
	} else {
		rtnl_guard g;
		ret = cmd == SIOCETHTOOL ? netdev_ethtool(net, &ifr) : dev_ifsioc(net, &ifr, cmd);
	}
	// A failed request copies nothing back, which leaves the user's record as it was.
	if (ret || rule.c == copy::none)
		return ret;
	if (rule.c == copy::back && colon)
		*colon = ':';
	return copy_out(user, ifr) ? -EFAULT : 0;
}
