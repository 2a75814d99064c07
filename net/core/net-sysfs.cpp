// /sys/class/net: the class "net", each device's attribute files, the
// "statistics" group, the event variables and the class device's life.
#include "dev_internal.h"
#include <zuvex/net/etherdevice.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/kobject.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {


// Goes from the embedded class device back to its net_device. The attribute handlers, the event
// callback and the release callback below all start with this step.
net_device* to_net_dev(device* d) { return netdev_of_class_dev(d); }

// Depends on the order of the registration states: NETREG_REGISTERED and any state with a lower
// value count as alive, a higher one does not. A new state must be placed in that order with this
// test in mind.
bool dev_isalive(const net_device* dev) { return dev->registration_state <= NETREG_REGISTERED; }

// A plain attribute: formatted under the read side of dev_base_lock while
// the device is alive.
template <ssize_t (*Format)(const net_device*, char*)>
ssize_t netdev_show(device* d, device_attr_file*, char* buf)
{
	net_device* dev = to_net_dev(d);
	// The guard covers both the state test and the formatting, so the state is tested and the
	// fields are read in one read-side section. It is released on either return.
	read_lock_guard g(&dev_base_lock);
	if (!dev_isalive(dev))
		return -EINVAL;
	return Format(dev, buf);
}

ssize_t fmt_addr_len(const net_device* dev, char* buf) { return scnprintf(buf, PAGE_SIZE, "%d\n", dev->addr_len); }
ssize_t fmt_dev_id(const net_device* dev, char* buf) { return scnprintf(buf, PAGE_SIZE, "%#x\n", dev->dev_id); }
ssize_t fmt_iflink(const net_device* dev, char* buf) { return scnprintf(buf, PAGE_SIZE, "%d\n", dev->iflink); }
ssize_t fmt_ifindex(const net_device* dev, char* buf) { return scnprintf(buf, PAGE_SIZE, "%d\n", dev->ifindex); }
ssize_t fmt_features(const net_device* dev, char* buf)
{
	// The cast makes the argument match %lx whatever integer type features has. The # flag adds
	// the 0x prefix, so a value of 16 reads as 0x10.
	return scnprintf(buf, PAGE_SIZE, "%#lx\n", static_cast<unsigned long>(dev->features));
}
ssize_t fmt_type(const net_device* dev, char* buf) { return scnprintf(buf, PAGE_SIZE, "%d\n", dev->type); }
ssize_t fmt_link_mode(const net_device* dev, char* buf) { return scnprintf(buf, PAGE_SIZE, "%d\n", dev->link_mode); }
ssize_t fmt_address(const net_device* dev, char* buf) { return sysfs_format_mac(buf, dev->address, dev->addr_len); }
ssize_t fmt_broadcast(const net_device* dev, char* buf)
{
	// The broadcast address has no length of its own. It shares addr_len with the hardware
	// address.
	return sysfs_format_mac(buf, dev->broadcast, dev->addr_len);
}
ssize_t fmt_mtu(const net_device* dev, char* buf) { return scnprintf(buf, PAGE_SIZE, "%d\n", dev->mtu); }
ssize_t fmt_flags(const net_device* dev, char* buf) { return scnprintf(buf, PAGE_SIZE, "%#x\n", dev_flags(dev)); }
ssize_t fmt_tx_queue_len(const net_device* dev, char* buf)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", static_cast<unsigned long>(dev->tx_queue_len));
}

ssize_t carrier_show(device* d, device_attr_file*, char* buf)
{
	net_device* dev = to_net_dev(d);
	// A device that is not running gives -EINVAL rather than 0, so a reader can tell "no carrier"
	// from "not up". The read-side lock is not taken here, unlike in netdev_show.
	if (!netif_running(dev))
		return -EINVAL;
	return scnprintf(buf, PAGE_SIZE, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}

ssize_t dormant_show(device* d, device_attr_file*, char* buf)
{
	net_device* dev = to_net_dev(d);
	if (!netif_running(dev))
		return -EINVAL;
	return scnprintf(buf, PAGE_SIZE, "%d\n", netif_dormant(dev) ? 1 : 0);
}

// Indexed by the numeric operstate value, so the order of the strings is part of the contract.
// Seven names cover the values 0 to 6.
const char* const operstates[] = { "unknown", "notpresent", "down", "lowerlayerdown", "testing", "dormant", "up" };

ssize_t operstate_show(device* d, device_attr_file*, char* buf)
{
	net_device* dev = to_net_dev(d);
	u8 operstate;
	{
		// The lock is held just for the snapshot. The text is formatted from the local copy after
		// the inner block has released it.
		read_lock_guard g(&dev_base_lock);
		operstate = dev->operstate;
		// The stored state may be left over from when the device ran, so a stopped device is
		// reported as down whatever the field says.
		if (!netif_running(dev))
			operstate = IF_OPER_DOWN;
	}
	// The field is a u8 and can hold values past the table. A value of 7 or more is refused here
	// instead of indexing beyond the last name.
	if (operstate >= sizeof(operstates) / sizeof(operstates[0]))
		return -EINVAL;
	return scnprintf(buf, PAGE_SIZE, "%s\n", operstates[operstate]);
}

ssize_t ifalias_show(device* d, device_attr_file*, char* buf)
{
	net_device* dev = to_net_dev(d);
	// The alias is a separately allocated string that dev_store_alias changes under the
	// configuration mutex. Holding the same mutex keeps the pointer valid while it is printed.
	rtnl_lock();
	ssize_t ret = 0;
	// Without an alias ret stays 0 and the reader sees an empty file, not an error.
	if (dev->ifalias)
		ret = scnprintf(buf, PAGE_SIZE, "%s\n", dev->ifalias);
	rtnl_unlock();
	return ret;
}

ssize_t ifalias_store(device* d, device_attr_file*, const char* buf, size_t len)
{
	net_device* dev = to_net_dev(d);
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	size_t count = len;
	// Drops one trailing newline, as left by echo, so it does not become part of the alias. For
	// "lan\n" len is 4 and count is 3. The test for count > 0 keeps an empty write from reading
	// buf[-1].
	if (count > 0 && buf[count - 1] == '\n')
		count--;
	rtnl_lock();
	int ret = dev_store_alias(dev, buf, count);
	rtnl_unlock();
	// Success reports the full len, newline included. Returning the shortened count would look
	// like a partial write and make the caller send the rest again.
	return ret < 0 ? ret : static_cast<ssize_t>(len);
}

// Writing mtu, flags or tx_queue_len: a number with automatic base.
template <int (*Set)(net_device*, unsigned long)>
ssize_t netdev_store(device* d, device_attr_file*, const char* buf, size_t len)
{
	net_device* dev = to_net_dev(d);
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	char* end;
	// Base 0 lets the prefix choose: "1500" is decimal, "0x10" is 16 and "010" is 8.
	unsigned long v = simple_strtoul(buf, &end, 0);
	// end stays at buf when no digit was read. Text after the number is not examined, so the
	// newline in "1500\n" does no harm.
	if (end == buf)
		return -EINVAL;
	// A mutex that is already taken is not waited for: the write gives up here before any value is
	// applied.
	if (!rtnl_trylock())
		return -ERESTARTSYS;
	ssize_t ret = -EINVAL;
	// The state is tested with the mutex held, since the device may have left the registered state
	// between the opening of the file and this write. In that case ret keeps its -EINVAL.
	if (dev_isalive(dev)) {
		int err = Set(dev, v);
		ret = err ? err : static_cast<ssize_t>(len);
	}
	rtnl_unlock();
	return ret;
}

int set_mtu(net_device* dev, unsigned long v) { return dev_set_mtu(dev, static_cast<int>(v)); }
int set_flags(net_device* dev, unsigned long v) { return dev_change_flags(dev, static_cast<unsigned>(v)); }
// Sets the field directly and cannot fail, while the mtu and flags setters go through the device
// core and pass its error on. It returns int to fit the Set parameter of netdev_store.
int set_tx_queue_len(net_device* dev, unsigned long v)
{
	dev->tx_queue_len = static_cast<u32>(v);
	return 0;
}

// One row per file: name, owner, mode, show, store. Mode 0644 goes with a store handler and 0444
// with a null one. The row with a null name ends the table, so new rows belong above it.
device_attr_file net_class_attributes[] = {
	{ { "addr_len", nullptr, 0444 }, netdev_show<fmt_addr_len>, nullptr },
	{ { "dev_id", nullptr, 0444 }, netdev_show<fmt_dev_id>, nullptr },
	{ { "ifalias", nullptr, 0644 }, ifalias_show, ifalias_store },
	{ { "iflink", nullptr, 0444 }, netdev_show<fmt_iflink>, nullptr },
	{ { "ifindex", nullptr, 0444 }, netdev_show<fmt_ifindex>, nullptr },
	{ { "features", nullptr, 0444 }, netdev_show<fmt_features>, nullptr },
	{ { "type", nullptr, 0444 }, netdev_show<fmt_type>, nullptr },
	{ { "link_mode", nullptr, 0444 }, netdev_show<fmt_link_mode>, nullptr },
	{ { "address", nullptr, 0444 }, netdev_show<fmt_address>, nullptr },
	{ { "broadcast", nullptr, 0444 }, netdev_show<fmt_broadcast>, nullptr },
	{ { "carrier", nullptr, 0444 }, carrier_show, nullptr },
	{ { "dormant", nullptr, 0444 }, dormant_show, nullptr },
	{ { "operstate", nullptr, 0444 }, operstate_show, nullptr },
	{ { "mtu", nullptr, 0644 }, netdev_show<fmt_mtu>, netdev_store<set_mtu> },
	{ { "flags", nullptr, 0644 }, netdev_show<fmt_flags>, netdev_store<set_flags> },
	{ { "tx_queue_len", nullptr, 0644 }, netdev_show<fmt_tx_queue_len>, netdev_store<set_tx_queue_len> },
	{ { nullptr, nullptr, 0 }, nullptr, nullptr },
};

// The statistics group: each file reads the counter at its position.
struct stat_attr {
	// stat_show gets a pointer to this member and finds the enclosing stat_attr from it, so the
	// handler must be used just with files embedded in a stat_attr.
	device_attr_file file;
	// Position of the counter in net_device_stats, counted in u32 units and not in bytes.
	unsigned index;
};

ssize_t stat_show(device* d, device_attr_file* attr, char* buf)
{
	net_device* dev = to_net_dev(d);
	auto* sa = container_of(attr, &stat_attr::file);
	// The structure is treated as a plain array of u32 counters, so its size in u32 units is the
	// number of valid indexes.
	constexpr unsigned count = sizeof(net_device_stats) / sizeof(u32);
	// An index out of range is a mistake in the table, hence the warning. The read still fails
	// with -EINVAL below instead of reaching past the structure.
	WARN_ON(sa->index >= count);
	read_lock_guard g(&dev_base_lock);
	if (!dev_isalive(dev) || sa->index >= count)
		return -EINVAL;
	// The counters are fetched after the alive test, with the lock still held. Index 2, for
	// example, picks the third u32, shown as rx_bytes.
	const u32* counters = reinterpret_cast<const u32*>(dev_get_stats(dev));
	return scnprintf(buf, PAGE_SIZE, "%lu\n", static_cast<unsigned long>(counters[sa->index]));
}

// Pastes the name in as the file name and ties it to an index. The numbers must follow the field
// order of net_device_stats, which the compiler does not check.
#define NETSTAT_ENTRY(i, name) { { { #name, nullptr, 0444 }, stat_show, nullptr }, i }
stat_attr stat_attrs[] = {
	NETSTAT_ENTRY(0, rx_packets), NETSTAT_ENTRY(1, tx_packets), NETSTAT_ENTRY(2, rx_bytes),
	NETSTAT_ENTRY(3, tx_bytes), NETSTAT_ENTRY(4, rx_errors), NETSTAT_ENTRY(5, tx_errors),
	NETSTAT_ENTRY(6, rx_dropped), NETSTAT_ENTRY(7, tx_dropped), NETSTAT_ENTRY(8, multicast),
	NETSTAT_ENTRY(9, collisions), NETSTAT_ENTRY(10, rx_length_errors), NETSTAT_ENTRY(11, rx_over_errors),
	NETSTAT_ENTRY(12, rx_crc_errors), NETSTAT_ENTRY(13, rx_frame_errors), NETSTAT_ENTRY(14, rx_fifo_errors),
	NETSTAT_ENTRY(15, rx_missed_errors), NETSTAT_ENTRY(16, tx_aborted_errors),
	NETSTAT_ENTRY(17, tx_carrier_errors), NETSTAT_ENTRY(18, tx_fifo_errors),
	NETSTAT_ENTRY(19, tx_heartbeat_errors), NETSTAT_ENTRY(20, tx_window_errors),
	NETSTAT_ENTRY(21, rx_compressed), NETSTAT_ENTRY(22, tx_compressed),
};
#undef NETSTAT_ENTRY
// Catches a counter added on one side only. It compares the number of entries, not their order.
static_assert(sizeof(stat_attrs) / sizeof(stat_attrs[0]) == sizeof(net_device_stats) / sizeof(u32));

// One slot more than there are files. The array has static storage, so the last slot stays null
// and ends the list. The others are filled by netdev_kobject_init.
sysfs_attr* stat_attr_list[sizeof(stat_attrs) / sizeof(stat_attrs[0]) + 1];
sysfs_group netstat_group = { "statistics", nullptr, stat_attr_list };

int netdev_uevent(device* d, uevent_env* env)
{
	net_device* dev = to_net_dev(d);
	// A failure to add a variable is returned at once, which leaves IFINDEX out as well.
	int ret = add_uevent_var(env, "INTERFACE=%s", dev->name);
	if (ret)
		return ret;
	return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

// Runs when the last reference to the class device is dropped, and frees the net_device itself.
// The device structure is embedded in it, so neither may be touched afterwards.
void netdev_release(device* d)
{
	net_device* dev = to_net_dev(d);
	// Freeing a device in any other state would leave other code with pointers to released memory,
	// so this stops the kernel.
	BUG_ON(dev->registration_state != NETREG_RELEASED);
	kfree(dev->ifalias);
	// dev was moved forward by align_pad bytes inside its allocation to align it. kfree needs the
	// address the allocator returned: with a pad of 16 that is dev minus 16 bytes.
	kfree(reinterpret_cast<char*>(dev) - dev->align_pad);
}

class_ net_class = {
	.name = "net",
	.owner = nullptr,
	.class_files = nullptr,
	.device_files = net_class_attributes,
	.devnum_dir = nullptr,
	.device_uevent = netdev_uevent,
	.release_class = nullptr,
	.release_device = netdev_release,
	.suspend = nullptr,
	.resume = nullptr,
	.state = nullptr,
};

} // namespace

int netdev_kobject_init()
{
	// The list must be complete before a device is added, because netdev_register_kobject hands
	// netstat_group to the driver core, which creates files from it.
	for (unsigned i = 0; i < sizeof(stat_attrs) / sizeof(stat_attrs[0]); i++)
		stat_attr_list[i] = &stat_attrs[i].file.attr;
	return class_register(&net_class);
}

// Sets up the embedded device and its reference count. This has to come before
// netdev_register_kobject, whose device_add expects an initialized device.
void netdev_initialize_kobject(net_device* dev) { device_initialize(&dev->class_dev); }

int netdev_register_kobject(net_device* dev)
{
	device* d = &dev->class_dev;
	d->cls = &net_class;
	d->platform_info = dev;
	// The group list ends with a null entry. It has to be in place before device_add, which
	// creates the files of the groups.
	dev->attribute_groups[0] = &netstat_group;
	dev->attribute_groups[1] = nullptr;
	d->attr_groups = dev->attribute_groups;
	// The name goes through "%s" so that a percent sign in it is not taken as a format directive.
	int err = dev_set_name(d, "%s", dev->name);
	if (err)
		return err;
	return device_add(d);
}

void netdev_unregister_kobject(net_device* dev)
{
	device* d = &dev->class_dev;
	// This reference is not dropped here. It keeps the net_device from being released by
	// device_del, and whoever finishes the unregistration has to put it.
	get_device(d);
	device_del(d);
}

int netdev_class_create_file(class_attr_file* attr) { return class_create_file(&net_class, attr); }

void netdev_class_remove_file(class_attr_file* attr) { class_remove_file(&net_class, attr); }
