// Boot-time IP configuration from ip= (or nfsaddrs=): brings the devices
// up, picks the one to use, sets its address, netmask and broadcast
// through the address ioctls, adds the default route through the route
// ioctl, restores the other devices and reports; /proc/net/pnp.
#include <zuvex/net/core.h>
#include <zuvex/net/if.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/ctype.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/utsname.h>

namespace {

// Boot options are parsed into the variables below, and a late initcall turns them into a working
// interface. ip_auto_config opens the candidate devices, insists on an address and exactly one
// candidate, fills in defaults, then sets up the interface and the route in that order. Each step
// reads what earlier ones left in the shared ic_ variables, so the order matters. Addresses stay
// in network byte order, with NONE marking an unset one.
constexpr u32 NONE = 0xffffffff;   // "not set"

bool ic_enable;
bool ic_set_manually;
u32 ic_myaddr = NONE;
u32 ic_servaddr = NONE;
u32 ic_gateway = NONE;
u32 ic_netmask = NONE;
bool ic_host_name_set;
char user_dev_name[IFNAMSIZ];
u32 root_server_addr = NONE;
char root_server_path[256];
char ic_domain[64];
char ic_nisdomain[65];
char ic_hostname[65];
u32 ic_nameservers[3] = { NONE, NONE, NONE };
int ic_proto_used;
char vendor_class_identifier[253];
net_device* ic_dev;

struct ic_device {
	ic_device* next;
	net_device* dev;
	// Flags from before the device was opened; putting them back leaves a device up if it was up
	// already.
	u16 flags;
	u16 able;
	u32 xid;
};
ic_device* ic_first_dev;

u32 parse_addr(const char* s)
{
	u8 b[4];
	const char* end = nullptr;
	if (!in4_pton(s, -1, b, -1, &end) || *end)
		return NONE;
	u32 a;
	memcpy(&a, b, 4);
	return a ? a : NONE;
}

int ip_auto_config_setup(char* addrs)
{
	ic_set_manually = true;
	ic_enable = true;
	if (!strcmp(addrs, "on") || !strcmp(addrs, "any"))
		return 1;
	if (!*addrs || !strcmp(addrs, "off") || !strcmp(addrs, "none")) {
		ic_enable = false;
		return 1;
	}
	char* ip = addrs;
	int num = 0;
	while (ip && *ip) {
		char* cp = strchr(ip, ':');
		if (cp)
			*cp++ = 0;
		if (*ip) {
			switch (num) {
			case 0:
				ic_myaddr = parse_addr(ip);
				break;
			case 1:
				ic_servaddr = parse_addr(ip);
				break;
			case 2:
				ic_gateway = parse_addr(ip);
				break;
			case 3:
				ic_netmask = parse_addr(ip);
				break;
			case 4: {
				// Cut at the first dot before copying: host.lab.example leaves host as the host
				// name and lab.example as the NIS domain.
				char* dp = strchr(ip, '.');
				if (dp) {
					*dp++ = 0;
					strlcpy(ic_nisdomain, dp, sizeof(ic_nisdomain));
				}
				strlcpy(ic_hostname, ip, sizeof(ic_hostname));
				ic_host_name_set = true;
				break;
			}
			case 5:
				strlcpy(user_dev_name, ip, sizeof(user_dev_name));
				break;
			case 6:
				// Field 0 is parsed by now, so a static address keeps configuration enabled even
				// with off here; without one, anything but on or any disables it.
				if (strcmp(ip, "on") && strcmp(ip, "any") && ic_myaddr == NONE)
					ic_enable = false;
				break;
			}
		}
		ip = cp;
		num++;
	}
	return 1;
}
__setup("ip=", ip_auto_config_setup);

int nfsaddrs_config_setup(char* addrs) { return ip_auto_config_setup(addrs); }
__setup("nfsaddrs=", nfsaddrs_config_setup);

int vendor_class_identifier_setup(char* addrs)
{
	// strlcpy returns the full source length, so 253 or more means the text was cut to 252
	// characters.
	if (strlcpy(vendor_class_identifier, addrs, sizeof(vendor_class_identifier)) >= sizeof(vendor_class_identifier))
		printk("<4>DHCP: vendorclass too long, truncated to \"%s\"", vendor_class_identifier);
	return 1;
}
__setup("dhcpclass=", vendor_class_identifier_setup);

bool ic_is_init_dev(const net_device* dev)
{
	// Loopback is refused before the name is compared, so naming it does not select it. A given
	// name overrides the type test below.
	if (dev_flags(dev) & IFF_LOOPBACK)
		return false;
	if (user_dev_name[0])
		return !strcmp(dev->name, user_dev_name);
	return (dev_flags(dev) & (IFF_POINTOPOINT | IFF_BROADCAST)) && strncmp(dev->name, "dummy", 5);
}

int ic_open_devs()
{
	rtnl_guard g;
	for (net_device* dev = first_net_device(&init_net); dev; dev = next_net_device(dev))
		if ((dev_flags(dev) & IFF_LOOPBACK) && dev_change_flags(dev, dev_flags(dev) | IFF_UP) < 0)
			printk("<3>IP-Config: Failed to open %s\n", dev->name);
	ic_device** last = &ic_first_dev;
	for (net_device* dev = first_net_device(&init_net); dev; dev = next_net_device(dev)) {
		if (!ic_is_init_dev(dev))
			continue;
		if (dev->mtu < 364)
			printk("<4>DHCP/BOOTP: Ignoring device %s, MTU %d too small", dev->name, dev->mtu);
		u16 oflags = dev_flags(dev);
		if (dev_change_flags(dev, oflags | IFF_UP) < 0) {
			printk("<3>IP-Config: Failed to open %s\n", dev->name);
			continue;
		}
		auto* d = static_cast<ic_device*>(kzalloc(sizeof(ic_device), GFP_KERNEL));
		if (!d)
			return -1;
		// The tail pointer keeps the list in device order, and the zeroed next from kzalloc ends
		// it. ic_dev is overwritten on each pass, so it ends as the last device opened.
		d->dev = dev;
		*last = d;
		last = &d->next;
		d->flags = oflags;
		ic_dev = dev;
	}
	if (!ic_first_dev) {
		if (user_dev_name[0])
			printk("<3>IP-Config: Device `%s' not found.\n", user_dev_name);
		else
			printk("<3>IP-Config: No network devices available.\n");
		return -1;
	}
	return 0;
}

// Restores the saved flags on all listed devices but ic_dev and frees the list. With ic_dev null
// every one is restored. ic_dev points to the device, not to a list record, so it outlives the
// list.
void ic_close_devs()
{
	rtnl_guard g;
	ic_device* next;
	for (ic_device* d = ic_first_dev; d; d = next) {
		next = d->next;
		if (d->dev != ic_dev)
			(void)dev_change_flags(d->dev, d->flags);
		kfree(d);
	}
	ic_first_dev = nullptr;
}

void set_sockaddr(sockaddr_in* sin, u32 addr)
{
	memset(sin, 0, sizeof(*sin));
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = addr;
}

// One request serves three ioctls, with the name rewritten so that no call depends on what the
// previous one left there. The address goes first because netmask and broadcast apply to an
// address already on the interface.
int ic_setup_if()
{
	ifreq ir;
	memset(&ir, 0, sizeof(ir));
	strlcpy(ir.ifr_name, ic_dev->name, sizeof(ir.ifr_name));
	auto* sin = reinterpret_cast<sockaddr_in*>(&ir.ifr_hwaddr);
	set_sockaddr(sin, ic_myaddr);
	int err = inet_dev_ioctl_kernel(&init_net, SIOCSIFADDR, &ir);
	if (err < 0) {
		printk("<3>IP-Config: Unable to set interface address (%d).\n", err);
		return -1;
	}
	strlcpy(ir.ifr_name, ic_dev->name, sizeof(ir.ifr_name));
	set_sockaddr(sin, ic_netmask);
	err = inet_dev_ioctl_kernel(&init_net, SIOCSIFNETMASK, &ir);
	if (err < 0) {
		printk("<3>IP-Config: Unable to set interface netmask (%d).\n", err);
		return -1;
	}
	strlcpy(ir.ifr_name, ic_dev->name, sizeof(ir.ifr_name));
	set_sockaddr(sin, ic_myaddr | ~ic_netmask);
	err = inet_dev_ioctl_kernel(&init_net, SIOCSIFBRDADDR, &ir);
	if (err < 0) {
		printk("<3>IP-Config: Unable to set interface broadcast address (%d).\n", err);
		return -1;
	}
	return 0;
}

int ic_setup_routes()
{
	if (ic_gateway == NONE)
		return 0;
	if ((ic_gateway ^ ic_myaddr) & ic_netmask) {
		printk("<3>IP-Config: Gateway not on directly connected network.\n");
		return -1;
	}
	rtentry rm;
	memset(&rm, 0, sizeof(rm));
	// A zero destination with a zero mask matches every address, which makes this the default
	// route.
	set_sockaddr(reinterpret_cast<sockaddr_in*>(rm.rt_dst), 0);
	set_sockaddr(reinterpret_cast<sockaddr_in*>(rm.rt_genmask), 0);
	set_sockaddr(reinterpret_cast<sockaddr_in*>(rm.rt_gateway), ic_gateway);
	rm.rt_flags = RTF_UP | RTF_GATEWAY;
	int err = ip_route_ioctl_kernel(&init_net, SIOCADDRT, &rm);
	if (err < 0) {
		printk("<3>IP-Config: Cannot add default route (%d).\n", err);
		return -1;
	}
	return 0;
}

int ic_defaults()
{
	if (!ic_host_name_set) {
		snprintf(ic_hostname, sizeof(ic_hostname), "%pI4", &ic_myaddr);
	}
	strlcpy(utsname()->nodename, ic_hostname, UTS_FIELD_LEN);
	if (ic_nisdomain[0])
		strlcpy(utsname()->domainname, ic_nisdomain, UTS_FIELD_LEN);
	if (root_server_addr == NONE)
		root_server_addr = ic_servaddr;
	if (ic_netmask == NONE) {
		u32 h = ntohl(ic_myaddr);
		if (!(h & 0x80000000))
			ic_netmask = htonl(0xff000000);
		else if ((h & 0xc0000000) == 0x80000000)
			ic_netmask = htonl(0xffff0000);
		else if ((h & 0xe0000000) == 0xc0000000)
			ic_netmask = htonl(0xffffff00);
		else {
			printk("<3>IP-Config: Unable to guess netmask for address %pI4\n", &ic_myaddr);
			return -1;
		}
		printk("IP-Config: Guessing netmask %pI4\n", &ic_netmask);
	}
	return 0;
}

int pnp_seq_show(seq_stream* seq, void*)
{
	if (ic_proto_used)
		seq_printf(seq, "#PROTO: %s\n", ic_proto_used == 1 ? "RARP" : ic_proto_used == 2 ? "DHCP" : "BOOTP");
	else
		seq_printf(seq, "#MANUAL\n");
	if (ic_domain[0])
		seq_printf(seq, "domain %s\n", ic_domain);
	for (u32 ns : ic_nameservers)
		if (ns != NONE)
			seq_printf(seq, "nameserver %pI4\n", &ns);
	if (ic_servaddr != NONE)
		seq_printf(seq, "bootserver %pI4\n", &ic_servaddr);
	return 0;
}
int pnp_seq_open(inode* ino, file* f) { return single_open_net(ino, f, pnp_seq_show); }
const file_ops pnp_seq_fops = [] {
	file_ops o = {};
	o.open = pnp_seq_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = single_release_net;
	return o;
}();

// The proc entry is made before the enable test, so it is there even when configuration is off.
int ip_auto_config()
{
	(void)proc_net_fops_create(&init_net, "pnp", 0444, &pnp_seq_fops);
	if (!ic_enable)
		return 0;
	msleep(500);
	if (ic_open_devs() < 0)
		return -1;
	msleep(1000);
	// With two candidates nothing says which one gets the address; naming the device in field 5
	// settles it. ic_dev is cleared to make ic_close_devs restore them all.
	if (ic_myaddr == NONE || (ic_first_dev && ic_first_dev->next)) {
		printk("<3>IP-Config: Incomplete network configuration information.\n");
		ic_dev = nullptr;
		ic_close_devs();
		return -1;
	}
	// Must precede ic_setup_if: an unset netmask is all ones, which would make the broadcast
	// address equal to the host's own.
	if (ic_defaults() < 0) {
		ic_close_devs();
		return -1;
	}
	ic_close_devs();
	if (ic_setup_if() < 0 || ic_setup_routes() < 0)
		return -1;
	printk("IP-Config: Complete:");
	printk("\n     device=%s", ic_dev->name);
	printk(", addr=%pI4", &ic_myaddr);
	printk(", mask=%pI4", &ic_netmask);
	printk(", gw=%pI4", &ic_gateway);
	printk(",\n     host=%s, domain=%s, nis-domain=%s", utsname()->nodename, ic_domain, utsname()->domainname);
	printk(",\n     bootserver=%pI4", &ic_servaddr);
	printk(", rootserver=%pI4", &root_server_addr);
	printk(", rootpath=%s", root_server_path);
	printk("\n");
	return 0;
}

} // namespace

late_initcall(ip_auto_config);
