// /proc/net/vlan: "config" lists every VLAN device; each device has a file
// of its own with its counters and priority maps.
#include "vlan.h"
#include <zuvex/errno.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>

namespace {

proc_dir_entry* proc_vlan_dir;
proc_dir_entry* proc_vlan_conf;

// Indexed by vlan_name_type, so the order must match the numbering of the name types.
constexpr const char* name_types[VLAN_NAME_TYPE_HIGHEST] = {
	"VLAN_NAME_TYPE_PLUS_VID",
	"VLAN_NAME_TYPE_RAW_PLUS_VID",
	"VLAN_NAME_TYPE_PLUS_VID_NO_PAD",
	"VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD",
};

int show_vlan_dev(net_device* dev, void* arg)
{
	// The walk passes over every device of the namespace, so those that are not VLANs are skipped
	// here.
	if (is_vlan_dev(dev)) {
		const vlan_private* vlan = vlan_dev_info(dev);
		seq_printf(static_cast<seq_stream*>(arg), "%-15s| %d  | %s\n", dev->name, vlan->vid, vlan->lower_dev->name);
	}
	return 0;
}

int vlan_config_show(seq_stream* seq, void*)
{
	seq_puts(seq, "VLAN Dev name\t | VLAN ID\n");
	// The range test comes before the lookup, so a value past the table prints UNKNOWN and is
	// never used as an index.
	seq_printf(seq, "Name-Type: %s\n", vlan_name_type < VLAN_NAME_TYPE_HIGHEST ? name_types[vlan_name_type] : "UNKNOWN");
	// Held until return, so the device list can't change while it is walked.
	rtnl_guard g;
	for_each_netdev(&init_net, show_vlan_dev, seq);
	return 0;
}

int vlan_dev_show(seq_stream* seq, void*)
{
	// The device pointer was given to proc_create_data in vlan_proc_add_dev and came through
	// PDE(ino)->data and single_open. The entry must therefore be removed before the device is
	// freed.
	auto* dev = static_cast<net_device*>(seq->owner_data);
	if (!is_vlan_dev(dev))
		return 0;
	const vlan_private* vlan = vlan_dev_info(dev);
	const net_device_stats& st = dev->stats;
	// REORDER_HDR prints the masked bit itself and not a yes or no.
	seq_printf(seq, "%s  VID: %d\t REORDER_HDR: %i  dev->priv_flags: %hx\n", dev->name, vlan->vid,
		static_cast<int>(vlan->vlan_flags & VLAN_FLAG_REORDER_HDR), dev->private_flags);
	const char* fmt = "%30s %12lu\n";
	seq_printf(seq, fmt, "total frames received", static_cast<unsigned long>(st.rx_packets));
	seq_printf(seq, fmt, "total bytes received", static_cast<unsigned long>(st.rx_bytes));
	seq_printf(seq, fmt, "Broadcast/Multicast Rcvd", static_cast<unsigned long>(st.multicast));
	seq_puts(seq, "\n");
	seq_printf(seq, fmt, "total frames transmitted", static_cast<unsigned long>(st.tx_packets));
	seq_printf(seq, fmt, "total bytes transmitted", static_cast<unsigned long>(st.tx_bytes));
	seq_printf(seq, fmt, "total headroom inc", static_cast<unsigned long>(vlan->headroom_inc_count));
	seq_printf(seq, fmt, "total encap on xmit", static_cast<unsigned long>(vlan->encap_count));
	seq_printf(seq, "Device: %s", vlan->lower_dev->name);
	const u32* m = vlan->ingress_map;
	seq_printf(seq, "\nINGRESS priority mappings: 0:%u  1:%u  2:%u  3:%u  4:%u  5:%u  6:%u 7:%u\n", m[0], m[1], m[2],
		m[3], m[4], m[5], m[6], m[7]);
	seq_printf(seq, " EGRESS priority mappings: ");
	// Unlike the netlink dump, this also lists priorities mapped to 0. A buffer priority of 6
	// stored as 0xa000 prints as 6:5.
	for (const auto* mp : vlan->egress_map)
		for (; mp; mp = mp->next)
			seq_printf(seq, "%u:%hu ", mp->priority, static_cast<unsigned short>((mp->vlan_qos >> VLAN_PRIO_SHIFT) & 7));
	seq_puts(seq, "\n");
	return 0;
}

int vlan_config_open(inode*, file* f) { return single_open(f, vlan_config_show, nullptr); }
int vlan_dev_open(inode* ino, file* f) { return single_open(f, vlan_dev_show, PDE(ino)->data); }

// The open function is a template argument, so both files share the other operations.
// single_release is the partner of single_open and frees what that allocated.
template <int (*Open)(inode*, file*)>
constexpr file_ops seq_file_ops()
{
	file_ops o = {};
	o.open = Open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = single_release;
	return o;
}
const file_ops vlan_config_fops = seq_file_ops<vlan_config_open>();
const file_ops vlan_dev_fops = seq_file_ops<vlan_dev_open>();

} // namespace

int vlan_proc_init(net_namespace* net)
{
	proc_vlan_dir = proc_mkdir("vlan", net->proc_net);
	if (proc_vlan_dir)
		proc_vlan_conf = proc_create("config", 0600, proc_vlan_dir, &vlan_config_fops);
	// If the directory can't be made, the config file is not tried. Either failure goes through
	// vlan_proc_cleanup, which removes whatever was made.
	if (!proc_vlan_dir || !proc_vlan_conf) {
		printk("<3>%s: can't create entry in proc filesystem!\n", "vlan_proc_init");
		vlan_proc_cleanup(net);
		return -ENOBUFS;
	}
	return 0;
}

void vlan_proc_cleanup(net_namespace* net)
{
	// The file goes before its directory. The null tests allow a call after a partial set-up, and
	// clearing both pointers makes a second call do nothing and vlan_proc_add_dev return -ENOENT.
	if (proc_vlan_conf)
		remove_proc_entry("config", proc_vlan_dir);
	if (proc_vlan_dir)
		remove_proc_entry("vlan", net->proc_net);
	proc_vlan_conf = proc_vlan_dir = nullptr;
}

int vlan_proc_add_dev(net_device* vlandev)
{
	vlan_private* vlan = vlan_dev_info(vlandev);
	if (!proc_vlan_dir)
		return -ENOENT;
	vlan->proc_entry = proc_create_data(vlandev->name, 0600, proc_vlan_dir, &vlan_dev_fops, vlandev);
	return vlan->proc_entry ? 0 : -ENOBUFS;
}

void vlan_proc_rem_dev(net_device* vlandev)
{
	vlan_private* vlan = vlan_dev_info(vlandev);
	// A device whose entry was never made, or is already removed, is passed over, so calling this
	// twice does no harm.
	if (vlan->proc_entry && proc_vlan_dir) {
		remove_proc_entry(vlan->proc_entry->name, proc_vlan_dir);   // the name it was made with
		vlan->proc_entry = nullptr;
	}
}
