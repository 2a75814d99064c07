// /proc/sys/net/ipv4/conf/{all,default,<device>} and ip_forward: the 21
// per-device settings, "default" values copied to devices that did not set
// their own, the flushing and forwarding handlers.
#include <zuvex/net/net_sysctl.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/route.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/sysctl.h>
#include <zuvex/uaccess.h>
#include "devinet_internal.h"

namespace {

constexpr int CTL_NET = 3, NET_IPV4 = 5, NET_IPV4_CONF = 16, NET_IPV4_FORWARD = 8;
constexpr int NET_PROTO_CONF_ALL = -2, NET_PROTO_CONF_DEFAULT = -3;

enum class conf_kind { plain, flushing, forwarding, readonly };

struct conf_row {
	ipv4_devconf_id id;
	const char* name;
	conf_kind kind;
};

// In the order the directory lists them.
constexpr conf_row conf_rows[IPV4_DEVCONF_MAX] = {
	{ IPV4_DEVCONF_FORWARDING, "forwarding", conf_kind::forwarding },
	{ IPV4_DEVCONF_MC_FORWARDING, "mc_forwarding", conf_kind::readonly },
	{ IPV4_DEVCONF_ACCEPT_REDIRECTS, "accept_redirects", conf_kind::plain },
	{ IPV4_DEVCONF_SECURE_REDIRECTS, "secure_redirects", conf_kind::plain },
	{ IPV4_DEVCONF_SHARED_MEDIA, "shared_media", conf_kind::plain },
	{ IPV4_DEVCONF_RP_FILTER, "rp_filter", conf_kind::plain },
	{ IPV4_DEVCONF_SEND_REDIRECTS, "send_redirects", conf_kind::plain },
	{ IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, "accept_source_route", conf_kind::plain },
	{ IPV4_DEVCONF_PROXY_ARP, "proxy_arp", conf_kind::plain },
	{ IPV4_DEVCONF_MEDIUM_ID, "medium_id", conf_kind::plain },
	{ IPV4_DEVCONF_BOOTP_RELAY, "bootp_relay", conf_kind::plain },
	{ IPV4_DEVCONF_LOG_MARTIANS, "log_martians", conf_kind::plain },
	{ IPV4_DEVCONF_TAG, "tag", conf_kind::plain },
	{ IPV4_DEVCONF_ARPFILTER, "arp_filter", conf_kind::plain },
	{ IPV4_DEVCONF_ARP_ANNOUNCE, "arp_announce", conf_kind::plain },
	{ IPV4_DEVCONF_ARP_IGNORE, "arp_ignore", conf_kind::plain },
	{ IPV4_DEVCONF_ARP_ACCEPT, "arp_accept", conf_kind::plain },
	{ IPV4_DEVCONF_NOXFRM, "disable_xfrm", conf_kind::flushing },
	{ IPV4_DEVCONF_NOPOLICY, "disable_policy", conf_kind::flushing },
	{ IPV4_DEVCONF_FORCE_IGMP_VERSION, "force_igmp_version", conf_kind::flushing },
	{ IPV4_DEVCONF_PROMOTE_SECONDARIES, "promote_secondaries", conf_kind::flushing },
};

// One registered directory.
struct conf_dir {
	sysctl_table entries[IPV4_DEVCONF_MAX + 1];
	sysctl_path path[5];
	char name[IFNAMSIZ];
	sysctl_table_header* header;
};

unsigned index_of(const sysctl_table* t, const inet_dev_settings* cnf)
{
	return static_cast<unsigned>(static_cast<const int*>(t->data) - cnf->data);
}

// A "default" value reaches every device that has not set its own.
void copy_default_to_devices(unsigned i)
{
	for (net_device* dev = first_net_device(&init_net); dev; dev = next_net_device(dev)) {
		in_device* idev = __in_dev_get(dev);
		if (idev && !(idev->cnf.state & (1u << i)))
			idev->cnf.data[i] = ipv4_devconf_dflt.data[i];
	}
}

void after_write(sysctl_table* t, int old_value)
{
	auto* cnf = static_cast<inet_dev_settings*>(t->extra1);
	unsigned i = index_of(t, cnf);
	cnf->state |= 1u << i;
	if (cnf == &ipv4_devconf_dflt) {
		rtnl_guard g;
		copy_default_to_devices(i);
	}
	(void)old_value;
}

int conf_plain_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	int old = *static_cast<int*>(t->data);
	int err = proc_dointvec(t, write, f, buf, lenp, ppos);
	if (!err && write)
		after_write(t, old);
	return err;
}

int conf_flush_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	int old = *static_cast<int*>(t->data);
	int err = conf_plain_handler(t, write, f, buf, lenp, ppos);
	if (!err && write && *static_cast<int*>(t->data) != old)
		rt_cache_drop_all(&init_net, 0);
	return err;
}

void forwarding_changed_all(int on)
{
	ipv4_devconf_dflt.data[IPV4_DEVCONF_FORWARDING - 1] = on;
	ipv4_devconf_all.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = !on;
	for (net_device* dev = first_net_device(&init_net); dev; dev = next_net_device(dev)) {
		in_device* idev = __in_dev_get(dev);
		if (!idev)
			continue;
		if (on)
			dev_disable_lro(dev);
		in_dev_conf_set(idev, IPV4_DEVCONF_FORWARDING, on);
	}
}

int conf_forward_handler(sysctl_table* t, int write, file* f, user_ptr<char> buf, size_t* lenp, loff_t* ppos)
{
	int old = *static_cast<int*>(t->data);
	int err = proc_dointvec(t, write, f, buf, lenp, ppos);
	if (err || !write)
		return err;
	int now = *static_cast<int*>(t->data);
	auto* cnf = static_cast<inet_dev_settings*>(t->extra1);
	cnf->state |= 1u << (IPV4_DEVCONF_FORWARDING - 1);
	if (now == old)
		return 0;
	if (cnf == &ipv4_devconf_dflt)
		return 0;
	{
		rtnl_guard g;
		if (cnf == &ipv4_devconf_all)
			forwarding_changed_all(now);
		else if (now && t->extra2)
			dev_disable_lro(static_cast<in_device*>(t->extra2)->device);
	}
	rt_cache_drop_all(&init_net, 0);
	return 0;
}

// The binary interface: a 4-byte value, marked set when it changed.
int conf_strategy(sysctl_table* t, user_ptr<void> oldval, user_ptr<size_t> oldlenp,
	user_ptr<void> newval, size_t newlen)
{
	if (oldval && oldlenp) {
		size_t len;
		if (copy_from_user(&len, oldlenp, sizeof(len)))
			return -EFAULT;
		if (len) {
			if (len > sizeof(int))
				len = sizeof(int);
			if (copy_to_user(oldval, t->data, len) || copy_to_user(oldlenp, &len, sizeof(len)))
				return -EFAULT;
		}
	}
	if (!newval || !newlen)
		return 0;
	if (newlen != sizeof(int))
		return -EINVAL;
	int v;
	if (copy_from_user(&v, newval, sizeof(v)))
		return -EFAULT;
	int* data = static_cast<int*>(t->data);
	if (*data == v)
		return 0;
	int old = *data;
	*data = v;
	after_write(t, old);
	return 1;
}

sysctl_proc_handler_t handler_of(conf_kind k)
{
	switch (k) {
	case conf_kind::flushing:
		return conf_flush_handler;
	case conf_kind::forwarding:
		return conf_forward_handler;
	default:
		return conf_plain_handler;
	}
}

conf_dir* conf_dir_register(inet_dev_settings* cnf, in_device* idev, const char* name, int dir_id)
{
	auto* d = static_cast<conf_dir*>(kzalloc(sizeof(conf_dir), GFP_KERNEL));
	if (!d)
		return nullptr;
	for (unsigned i = 0; i < IPV4_DEVCONF_MAX; i++) {
		const conf_row& r = conf_rows[i];
		sysctl_table& e = d->entries[i];
		e.ctl_name = r.id;
		e.procname = r.name;
		e.data = &cnf->data[r.id - 1];
		e.maxlen = sizeof(int);
		e.mode = r.kind == conf_kind::readonly ? 0444 : 0644;
		e.proc_handler = handler_of(r.kind);
		e.strategy = conf_strategy;
		e.extra1 = cnf;
		e.extra2 = idev;
	}
	strlcpy(d->name, name, IFNAMSIZ);
	d->path[0] = { CTL_NET, "net" };
	d->path[1] = { NET_IPV4, "ipv4" };
	d->path[2] = { NET_IPV4_CONF, "conf" };
	d->path[3] = { dir_id, d->name };
	d->header = register_net_sysctl_table(&init_net, d->path, d->entries);
	if (!d->header) {
		kfree(d);
		return nullptr;
	}
	return d;
}

void conf_dir_unregister(conf_dir* d)
{
	if (!d)
		return;
	unregister_net_sysctl_table(d->header);
	kfree(d);
}

sysctl_table ip_forward_table[] = {
	{ NET_IPV4_FORWARD, "ip_forward", &ipv4_devconf_all.data[IPV4_DEVCONF_FORWARDING - 1], sizeof(int), 0644,
		nullptr, nullptr, conf_forward_handler, conf_strategy, &ipv4_devconf_all, nullptr },
	{},
};
const sysctl_path net_ipv4_path[] = { { CTL_NET, "net" }, { NET_IPV4, "ipv4" }, {} };

} // namespace

int devinet_sysctl_register(in_device* idev)
{
	net_device* dev = idev->device;
	if (int err = neigh_sysctl_register(dev, idev->arp_parms, NET_IPV4, 0, "ipv4", nullptr, nullptr))
		return err;
	idev->cnf.sysctl = conf_dir_register(&idev->cnf, idev, dev->name, dev->ifindex);
	if (!idev->cnf.sysctl) {
		neigh_sysctl_unregister(idev->arp_parms);
		return -ENOBUFS;
	}
	return 0;
}

void devinet_sysctl_unregister(in_device* idev)
{
	conf_dir_unregister(static_cast<conf_dir*>(idev->cnf.sysctl));
	idev->cnf.sysctl = nullptr;
	neigh_sysctl_unregister(idev->arp_parms);
}

void devinet_sysctl_init()
{
	ipv4_devconf_all.sysctl = conf_dir_register(&ipv4_devconf_all, nullptr, "all", NET_PROTO_CONF_ALL);
	ipv4_devconf_dflt.sysctl = conf_dir_register(&ipv4_devconf_dflt, nullptr, "default", NET_PROTO_CONF_DEFAULT);
	if (!ipv4_devconf_all.sysctl || !ipv4_devconf_dflt.sysctl ||
		!register_net_sysctl_table(&init_net, net_ipv4_path, ip_forward_table))
		printk("<3>IPv4: cannot register the interface settings\n");
}
