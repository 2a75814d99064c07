// Secondary unicast and multicast address lists of a device, their copies
// into lower devices, the receive-filter programming and /proc/net/dev_mcast.
#include "dev_internal.h"
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// Keeps reference-counted linked lists of secondary addresses, one entry per distinct address and
// length, and reprograms a device's receive filter when an add, delete or sync call succeeds.
// Those calls take the device's addr_lock, change a list through the shared helpers and call
// __dev_apply_rx_mode with the lock still held. In an entry, users counts the holders, gusers
// marks the one holder that came in with glbl set, and synced marks an entry that has been copied
// to another device. Deletion unlinks through the link pointer that the search hands back.
dev_addr_entry* find_entry(dev_addr_entry** list, const void* addr, int alen, dev_addr_entry*** link)
{
	for (dev_addr_entry** p = list; *p; p = &(*p)->next) {
		dev_addr_entry* e = *p;
		if (e->addrlen == alen && !memcmp(e->addr, addr, alen)) {
			if (link)
				*link = p;
			return e;
		}
	}
	return nullptr;
}

// Copying an entry takes an extra user on the source. An address added by one caller thus has
// users 2 after the sync; when that caller deletes it, users falls to 1 and the next sync removes
// it from both lists. On failure the entries copied so far stay synced, so a later call carries on
// with the rest.
int list_sync(dev_addr_entry** to, int* to_count, dev_addr_entry** from, int* from_count)
{
	dev_addr_entry** p = from;
	while (*p) {
		dev_addr_entry* e = *p;
		if (!e->synced) {
			int err = dev_addr_list_add(to, to_count, e->addr, e->addrlen, 0);
			if (err < 0)
				return err;
			e->synced++;
			e->users++;
		} else if (e->users == 1) {
			(void)dev_addr_list_delete(to, to_count, e->addr, e->addrlen, 0);
			(void)dev_addr_list_delete(from, from_count, e->addr, e->addrlen, 0);
			continue;   // *p now holds the next entry
		}
		p = &e->next;
	}
	return 0;
}

// Undoes list_sync: each synced entry gives up its copy in the target and the user the sync took
// on the source. Entries with other users stay in the source list.
void list_unsync(dev_addr_entry** to, int* to_count, dev_addr_entry** from, int* from_count)
{
	dev_addr_entry** p = from;
	while (*p) {
		dev_addr_entry* e = *p;
		if (e->synced) {
			(void)dev_addr_list_delete(to, to_count, e->addr, e->addrlen, 0);
			e->synced--;
			// Read before the delete, which frees the entry if this was the last user. In that
			// case *p already holds the next entry, and advancing through e would touch freed
			// memory.
			bool freed = e->users == 1;
			(void)dev_addr_list_delete(from, from_count, e->addr, e->addrlen, 0);
			if (freed)
				continue;
		}
		p = &e->next;
	}
}

void discard_list(dev_addr_entry** list, int* count)
{
	while (*list) {
		dev_addr_entry* e = *list;
		*list = e->next;
		// gusers is 0 or 1, so a larger users count means that a holder other than the glbl one
		// never released the address. The entry is freed all the same.
		if (e->users > e->gusers)
			printk("__dev_addr_discard: address leakage! da_users=%d\n", e->users);
		kfree(e);
	}
	*count = 0;
}

} // namespace

// The count grows only for a new entry. A repeated glbl add takes no further user: two glbl adds
// and one plain add give users 2 and gusers 1, and one glbl delete undoes both glbl adds.
int dev_addr_list_add(dev_addr_entry** list, int* count, const void* addr, int alen, int glbl)
{
	if (alen < 0 || alen > static_cast<int>(MAX_ADDR_LEN))
		return -EINVAL;
	dev_addr_entry* e = find_entry(list, addr, alen, nullptr);
	if (e) {
		if (glbl) {
			if (e->gusers)
				return 0;
			e->gusers = 1;
		}
		e->users++;
		return 0;
	}
	// The entry points hold addr_lock with bottom halves off, so the allocation must not sleep.
	// Zeroed memory makes the entry start as not synced.
	e = static_cast<dev_addr_entry*>(kzalloc(sizeof(*e), GFP_ATOMIC));
	if (!e)
		return -ENOMEM;
	memcpy(e->addr, addr, alen);
	e->addrlen = static_cast<u8>(alen);
	e->users = 1;
	e->gusers = glbl ? 1 : 0;
	e->next = *list;
	*list = e;
	(*count)++;
	return 0;
}

// Drops one user and frees the entry with the last one. A glbl delete fails with -ENOENT unless
// the glbl mark is set, so it cannot use up a plain holder's reference.
int dev_addr_list_delete(dev_addr_entry** list, int* count, const void* addr, int alen, int glbl)
{
	dev_addr_entry** link = nullptr;
	dev_addr_entry* e = find_entry(list, addr, alen, &link);
	if (!e)
		return -ENOENT;
	if (glbl) {
		if (!e->gusers)
			return -ENOENT;
		e->gusers = 0;
	}
	if (--e->users == 0) {
		*link = e->next;
		kfree(e);
		(*count)--;
	}
	return 0;
}

void __dev_apply_rx_mode(net_device* dev) __must_hold(dev->addr_lock)
{
	if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
		return;
	// A driver with this hook takes over completely: neither the promiscuity fallback nor
	// program_multicast runs for it.
	if (dev->ops->program_rx_filter) {
		dev->ops->program_rx_filter(dev);
		return;
	}
	// Without a unicast filter the device listens to everything while it
	// has secondary addresses.  The promiscuity step used here does not
	// reprogram the filter (it is being programmed).
	if (dev->unicast_count > 0 && !dev->unicast_promisc) {
		(void)__dev_set_promiscuity(dev, 1);
		// Limits the fallback to one promiscuity step: a second secondary address adds none, and
		// the step is given back when the count returns to 0.
		dev->unicast_promisc = 1;
	} else if (dev->unicast_count == 0 && dev->unicast_promisc) {
		(void)__dev_set_promiscuity(dev, -1);
		dev->unicast_promisc = 0;
	}
	if (dev->ops->program_multicast)
		dev->ops->program_multicast(dev);
}

void dev_apply_rx_mode(net_device* dev)
{
	bh_spin_guard g(&dev->addr_lock);
	__dev_apply_rx_mode(dev);
}

int dev_unicast_add(net_device* dev, const void* addr, int alen)
{
	// Unicast changes are expected under the configuration mutex; the multicast calls make no such
	// check and rely on addr_lock.
	rtnl_assert("net/core/dev", __LINE__);
	bh_spin_guard g(&dev->addr_lock);
	int err = dev_addr_list_add(&dev->unicast_list, &dev->unicast_count, addr, alen, 0);
	if (!err)
		__dev_apply_rx_mode(dev);
	return err;
}

int dev_unicast_delete(net_device* dev, const void* addr, int alen)
{
	rtnl_assert("net/core/dev", __LINE__);
	bh_spin_guard g(&dev->addr_lock);
	int err = dev_addr_list_delete(&dev->unicast_list, &dev->unicast_count, addr, alen, 0);
	if (!err)
		__dev_apply_rx_mode(dev);
	return err;
}

int dev_mc_add(net_device* dev, const void* addr, int alen, int glbl)
{
	bh_spin_guard g(&dev->addr_lock);
	int err = dev_addr_list_add(&dev->multicast_list, &dev->multicast_count, addr, alen, glbl);
	if (!err)
		__dev_apply_rx_mode(dev);
	return err;
}

int dev_mc_delete(net_device* dev, const void* addr, int alen, int glbl)
{
	bh_spin_guard g(&dev->addr_lock);
	int err = dev_addr_list_delete(&dev->multicast_list, &dev->multicast_count, addr, alen, glbl);
	if (!err)
		__dev_apply_rx_mode(dev);
	return err;
}

int dev_unicast_sync(net_device* to, net_device* from)
{
	// Only the target's lock is taken, although the source list changes too, so the caller has to
	// keep the source list stable.
	bh_spin_guard g(&to->addr_lock);
	int err = list_sync(&to->unicast_list, &to->unicast_count, &from->unicast_list, &from->unicast_count);
	if (!err)
		__dev_apply_rx_mode(to);
	return err;
}

void dev_unicast_unsync(net_device* to, net_device* from)
{
	if (to->addr_len != from->addr_len)
		return;
	bh_spin_guard g(&to->addr_lock);
	list_unsync(&to->unicast_list, &to->unicast_count, &from->unicast_list, &from->unicast_count);
	__dev_apply_rx_mode(to);
}

int dev_mc_sync(net_device* to, net_device* from)
{
	bh_spin_guard g(&to->addr_lock);
	int err = list_sync(&to->multicast_list, &to->multicast_count, &from->multicast_list, &from->multicast_count);
	if (!err)
		__dev_apply_rx_mode(to);
	return err;
}

void dev_mc_unsync(net_device* to, net_device* from)
{
	if (to->addr_len != from->addr_len)
		return;
	bh_spin_guard g(&to->addr_lock);
	list_unsync(&to->multicast_list, &to->multicast_count, &from->multicast_list, &from->multicast_count);
	__dev_apply_rx_mode(to);
}

void dev_addr_discard(net_device* dev)
{
	bh_spin_guard g(&dev->addr_lock);
	discard_list(&dev->unicast_list, &dev->unicast_count);
	discard_list(&dev->multicast_list, &dev->multicast_count);
}

// ---- /proc/net/dev_mcast -------------------------------------------------

namespace {

int dev_mc_seq_show(seq_stream* seq, void*)
{
	// The outer lock keeps the device list still, and each device's addr_lock, taken inside it,
	// keeps the entries from being freed during the walk.
	read_lock_guard rg(&dev_base_lock);
	for (net_device* d = first_net_device(&init_net); d; d = next_net_device(d)) {
		bh_spin_guard g(&d->addr_lock);
		for (dev_addr_entry* e = d->multicast_list; e; e = e->next) {
			seq_printf(seq, "%-4d %-15s %-5d %-5d ", d->ifindex, d->name, e->users, e->gusers);
			for (int i = 0; i < e->addrlen; i++)
				seq_printf(seq, "%02x", e->addr[i]);
			seq_putc(seq, '\n');
		}
	}
	return 0;
}

int dev_mc_seq_open(inode* ino, file* f) { return single_open_net(ino, f, dev_mc_seq_show); }

const file_ops dev_mc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = dev_mc_seq_open,
	.release = single_release_net,
};

int dev_mc_net_init(net_namespace* net)
{
	return proc_net_fops_create(net, "dev_mcast", 0444, &dev_mc_seq_fops) ? 0 : -ENOMEM;
}

void dev_mc_net_exit(net_namespace* net) { proc_net_remove(net, "dev_mcast"); }

pernet_operations dev_mc_net_ops = {
	.init = dev_mc_net_init,
	.exit = dev_mc_net_exit,
};

} // namespace

int dev_mcast_proc_init() { return register_pernet_subsys(&dev_mc_net_ops); }
