// Multicast group state without IGMP messages: device groups with their
// source counts and link-layer filter entries, socket memberships with
// source filters, the receive checks, /proc/net/igmp and mcfilter.
#include <zuvex/net/igmp.h>
#include <zuvex/net/arp.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/ip_fib.h>
#include <zuvex/net/route.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

// Multicast state lives on two levels: each socket keeps a list of memberships with an optional
// source list, and each device keeps groups whose counters add up what the sockets asked for.
// Joins, leaves and filter changes take the configuration mutex, resolve the device with
// ip_mc_find_dev, edit the socket's record and mirror the change into the device group through
// ip_mc_add_src and ip_mc_del_src. Those two work under bh_guard, as does ip_mc_check_group, which
// makes the coarse per-device receive decision; ip_mc_source_allowed then answers for one socket.
// A group's users count decides when it is created, loaded into the device's link-layer filter and
// freed.
int sysctl_igmp_max_msf = IP_SFBLOCK;

namespace {

constexpr u32 IGMP_ALL_HOSTS = 0x010000e0;   // 224.0.0.1, network order

// Does nothing when the address has no link-layer mapping on this device. The result of dev_mc_add
// is dropped, so the group exists whether or not the filter entry was accepted.
void ip_mc_filter_add(in_device* in_dev, u32 addr)
{
	unsigned char buf[MAX_ADDR_LEN];
	net_device* dev = in_dev->device;
	if (arp_multicast_map(addr, buf, dev, 0) == 0)
		(void)dev_mc_add(dev, buf, dev->addr_len, 0);
}

// Recomputes the same mapping that ip_mc_filter_add used, so the link-layer address need not be
// stored in the group.
void ip_mc_filter_del(in_device* in_dev, u32 addr)
{
	unsigned char buf[MAX_ADDR_LEN];
	net_device* dev = in_dev->device;
	if (arp_multicast_map(addr, buf, dev, 0) == 0)
		(void)dev_mc_delete(dev, buf, dev->addr_len, 0);
}

// Frees the source records and puts the filter back to the state of a new group: exclude mode, one
// exclude count, no sources, which accepts every sender. Both callers unlink the group from the
// device first.
void ip_mc_clear_src(ip_mc_group* pmc)
{
	ip_sf_list* psf = pmc->sources;
	pmc->sources = nullptr;
	while (psf) {
		ip_sf_list* next = psf->sf_next;
		kfree(psf);
		psf = next;
	}
	pmc->sfmode = MCAST_EXCLUDE;
	pmc->sfcount[MCAST_INCLUDE] = 0;
	pmc->sfcount[MCAST_EXCLUDE] = 1;
}

// The loaded flag makes this safe to repeat: ip_mc_dev_up calls it again for groups that
// ip_mc_inc_group has just loaded, and the filter entry is still requested once.
void igmp_group_added(ip_mc_group* im)
{
	if (im->loaded == 0) {
		im->loaded = 1;
		ip_mc_filter_add(im->interface, im->multiaddr);
	}
}

// A group that ip_mc_dev_down already unloaded passes here again when it is finally removed; the
// cleared flag turns that second call into a no-op.
void igmp_group_dropped(ip_mc_group* im)
{
	if (im->loaded) {
		im->loaded = 0;
		ip_mc_filter_del(im->interface, im->multiaddr);
	}
}

// The count starts at 1 in ip_mc_inc_group. The last put also gives back the in_device reference
// taken there, and must do so before kfree because the pointer is read from the group.
void ip_ma_put(ip_mc_group* im)
{
	if (--im->refcnt == 0) {
		in_dev_put(im->interface);
		kfree(im);
	}
}

// The source record of psfsrc in the group's list and the one before it
// (null at the head), or null with *prev the list's last record.
ip_sf_list* ip_sf_find(ip_mc_group* pmc, u32 psfsrc, ip_sf_list** prev)
{
	*prev = nullptr;
	for (ip_sf_list* psf = pmc->sources; psf; psf = psf->sf_next) {
		if (psf->sf_inaddr == psfsrc)
			return psf;
		*prev = psf;
	}
	return nullptr;
}

// The device's group of address pmca, or null.
ip_mc_group* ip_mc_group_of(in_device* in_dev, u32 pmca)
{
	for (ip_mc_group* pmc = in_dev->mc_list; pmc; pmc = pmc->next)
		if (pmca == pmc->multiaddr)
			return pmc;
	return nullptr;
}

// Takes one member's count for this source and mode away. A missing record or a count already at
// zero gives -ESRCH, which keeps the counter from wrapping below zero.
int ip_mc_del1_src(ip_mc_group* pmc, int sfmode, u32 psfsrc)
{
	ip_sf_list* psf_prev;
	ip_sf_list* psf = ip_sf_find(pmc, psfsrc, &psf_prev);
	if (!psf || psf->sf_count[sfmode] == 0)
		return -ESRCH;
	psf->sf_count[sfmode]--;
	// Signalled only when the last member of this mode goes, not on each decrement: 2 to 1 is
	// silent, 1 to 0 is not.
	if (psf->sf_count[sfmode] == 0)
		rt_multicast_changed();
	// One record serves both modes, so it is freed only when neither counts it. With include 1 and
	// exclude 1, dropping the include leaves the record in place; dropping the exclude as well
	// removes it.
	if (!psf->sf_count[MCAST_INCLUDE] && !psf->sf_count[MCAST_EXCLUDE]) {
		if (psf_prev)
			psf_prev->sf_next = psf->sf_next;
		else
			pmc->sources = psf->sf_next;
		kfree(psf);
	}
	return 0;
}

// With delta zero a whole membership is withdrawn, so the group's count for that mode drops too.
// With delta nonzero the membership stays and only its sources change. A null in_dev is accepted
// because a socket can leave after its device has gone.
int ip_mc_del_src(in_device* in_dev, u32 pmca, int sfmode, int sfcount, const u32* psfsrc, int delta)
{
	if (!in_dev)
		return -ENODEV;
	bh_guard bh;
	ip_mc_group* pmc = ip_mc_group_of(in_dev, pmca);
	if (!pmc)
		return -ESRCH;
	if (!delta) {
		if (!pmc->sfcount[sfmode])
			return -EINVAL;
		pmc->sfcount[sfmode]--;
	}
	int err = 0;
	// A source that fails does not stop the loop; the rest are still removed and the last error is
	// returned.
	for (int i = 0; i < sfcount; i++) {
		int rv = ip_mc_del1_src(pmc, sfmode, psfsrc[i]);
		if (rv)
			err = rv;
	}
	// Once the last exclude member is gone and include members remain, the group turns to include
	// mode. If both counts are zero the mode is left as it is.
	if (pmc->sfmode == MCAST_EXCLUDE && pmc->sfcount[MCAST_EXCLUDE] == 0 && pmc->sfcount[MCAST_INCLUDE])
		pmc->sfmode = MCAST_INCLUDE;
	return err;
}

int ip_mc_add1_src(ip_mc_group* pmc, int sfmode, u32 psfsrc)
{
	ip_sf_list* psf_prev;
	ip_sf_list* psf = ip_sf_find(pmc, psfsrc, &psf_prev);
	if (!psf) {
		// The caller holds bh_guard, where sleeping is not allowed, hence GFP_ATOMIC. The zeroed
		// record starts with both counts at 0, and psf_prev is the list's tail here, so it is
		// appended.
		psf = static_cast<ip_sf_list*>(kzalloc(sizeof(*psf), GFP_ATOMIC));
		if (!psf)
			return -ENOBUFS;
		psf->sf_inaddr = psfsrc;
		if (psf_prev)
			psf_prev->sf_next = psf;
		else
			pmc->sources = psf;
	}
	psf->sf_count[sfmode]++;
	if (psf->sf_count[sfmode] == 1)
		rt_multicast_changed();
	return 0;
}

// Counterpart of ip_mc_del_src with the same meaning of delta, but all or nothing: on an error the
// mode count and the sources already added are taken back.
int ip_mc_add_src(in_device* in_dev, u32 pmca, int sfmode, int sfcount, const u32* psfsrc, int delta)
{
	if (!in_dev)
		return -ENODEV;
	bh_guard bh;
	ip_mc_group* pmc = ip_mc_group_of(in_dev, pmca);
	if (!pmc)
		return -ESRCH;
	int isexclude = pmc->sfmode == MCAST_EXCLUDE;
	if (!delta)
		pmc->sfcount[sfmode]++;
	int err = 0;
	int i;
	for (i = 0; i < sfcount; i++) {
		err = ip_mc_add1_src(pmc, sfmode, psfsrc[i]);
		if (err)
			break;
	}
	if (err) {
		if (!delta)
			pmc->sfcount[sfmode]--;
		// Only entries before i were counted. If the third source fails, i is 2 and sources 0 and
		// 1 are undone; the failed one left nothing behind.
		for (int j = 0; j < i; j++)
			(void)ip_mc_del1_src(pmc, sfmode, psfsrc[j]);
	} else if (isexclude != (pmc->sfcount[MCAST_EXCLUDE] != 0)) {
		// A single exclude member outweighs any number of include members. With include 2 and
		// exclude 0, one exclude join makes the counts 2 and 1 and switches the group to exclude
		// mode.
		if (pmc->sfcount[MCAST_EXCLUDE])
			pmc->sfmode = MCAST_EXCLUDE;
		else if (pmc->sfcount[MCAST_INCLUDE])
			pmc->sfmode = MCAST_INCLUDE;
	}
	return err;
}

// Picks the device by index if given, else by local interface address, else by the route towards
// the group. The result carries no reference, so it may be used only while the configuration mutex
// is held, as all callers do. For the last two ways the index found is written back into imr, and
// callers rely on it to match memberships.
in_device* ip_mc_find_dev(net_namespace* net, ip_mreqn* imr)
{
	in_device* idev = nullptr;
	if (imr->imr_ifindex) {
		idev = inetdev_by_index(net, imr->imr_ifindex);
		if (idev)
			in_dev_put(idev);
		return idev;
	}
	net_device* dev = nullptr;
	if (imr->imr_address) {
		dev = ip_dev_find(net, imr->imr_address);
		// An address that belongs to no device fails at once; it does not fall back to the route
		// lookup.
		if (!dev)
			return nullptr;
		netdev_ref_put(dev);
	}
	if (!dev) {
		flowi fl = {};
		fl.daddr = imr->imr_multiaddr;
		rtable* rt;
		if (ip_route_output_key(net, &rt, &fl) == 0) {
			dev = rt->u_dst.device;
			ip_rt_put(rt);
		}
	}
	if (dev) {
		imr->imr_ifindex = dev->ifindex;
		idev = __in_dev_get(dev);
	}
	return idev;
}

// Withdraws everything this membership contributed to the device group, its mode count and all its
// sources, and frees the socket's list. It must run before ip_mc_dec_group, which may free the
// group.
int ip_mc_leave_src(sock* sk, ip_mc_socklist* iml, in_device* in_dev)
{
	ip_sf_socklist* psf = iml->sflist;
	if (!psf)
		return ip_mc_del_src(in_dev, iml->multi.imr_multiaddr, static_cast<int>(iml->sfmode), 0, nullptr, 0);
	int err = ip_mc_del_src(in_dev, iml->multi.imr_multiaddr, static_cast<int>(iml->sfmode),
		static_cast<int>(psf->sl_count), psf->sl_addr, 0);
	iml->sflist = nullptr;
	// The size comes from sl_max, the capacity the list was allocated with, and not from sl_count,
	// since sock_kfree_s must be given the allocated size.
	sock_kfree_s(sk, psf, static_cast<int>(IP_SFLSIZE(psf->sl_max)));
	return err;
}

} // namespace

// A further user of an existing group adds one exclude count without sources; a new group is
// created with that same count already set. Either way the caller's membership must start in
// exclude mode.
void ip_mc_inc_group(in_device* in_dev, u32 addr)
{
	ip_mc_group* im;
	for (im = in_dev->mc_list; im; im = im->next) {
		if (im->multiaddr == addr) {
			im->users++;
			(void)ip_mc_add_src(in_dev, addr, MCAST_EXCLUDE, 0, nullptr, 0);
			return;
		}
	}
	im = static_cast<ip_mc_group*>(kzalloc(sizeof(*im), GFP_KERNEL));
	if (!im)
		return;
	im->users = 1;
	im->interface = in_dev;
	in_dev_hold(in_dev);
	im->multiaddr = addr;
	im->sfmode = MCAST_EXCLUDE;
	im->sfcount[MCAST_EXCLUDE] = 1;
	im->refcnt = 1;
	{
		// The allocation above may sleep and so happens outside the guard. The group is filled in
		// completely before it is linked, because ip_mc_check_group may walk the list as soon as
		// the guard ends.
		bh_guard bh;
		im->next = in_dev->mc_list;
		in_dev->mc_list = im;
		in_dev->mc_count++;
	}
	igmp_group_added(im);
	if (!in_dev->dead)
		rt_multicast_changed();
}

// Lowers only the users count. The mode count added by ip_mc_inc_group is taken back by
// ip_mc_leave_src, which the socket paths call first.
void ip_mc_dec_group(in_device* in_dev, u32 addr)
{
	for (ip_mc_group** ip = &in_dev->mc_list; *ip; ip = &(*ip)->next) {
		ip_mc_group* i = *ip;
		if (i->multiaddr == addr) {
			if (--i->users == 0) {
				{
					bh_guard bh;
					*ip = i->next;
					in_dev->mc_count--;
				}
				// The group is off the list by now, so receive lookups no longer find it. The put
				// comes last because the steps before it still use the group.
				igmp_group_dropped(i);
				ip_mc_clear_src(i);
				if (!in_dev->dead)
					rt_multicast_changed();
				ip_ma_put(i);
				return;
			}
			break;
		}
	}
}

void ip_mc_dev_init(in_device* in_dev) { (void)in_dev; }

void ip_mc_dev_up(in_device* in_dev)
{
	ip_mc_inc_group(in_dev, IGMP_ALL_HOSTS);
	// Reloads groups that survived an earlier ip_mc_dev_down, which keeps them listed but takes
	// their filter entries away.
	for (ip_mc_group* i = in_dev->mc_list; i; i = i->next)
		igmp_group_added(i);
}

// Groups with members stay on the list with their counts, so bringing the device up again restores
// them. Only the all-hosts group loses the user that ip_mc_dev_up gave it.
void ip_mc_dev_down(in_device* in_dev)
{
	for (ip_mc_group* i = in_dev->mc_list; i; i = i->next)
		igmp_group_dropped(i);
	ip_mc_dec_group(in_dev, IGMP_ALL_HOSTS);
}

void ip_mc_dev_destroy(in_device* in_dev)
{
	ip_mc_dev_down(in_dev);
	// Remaining groups go regardless of their users count. Each put can release a reference on
	// in_dev, so the caller must hold its own for the loop to keep reading the list head.
	while (ip_mc_group* i = in_dev->mc_list) {
		in_dev->mc_list = i->next;
		in_dev->mc_count--;
		igmp_group_dropped(i);
		ip_mc_clear_src(i);
		ip_ma_put(i);
	}
}

void ip_mc_rejoin_group(ip_mc_group*) {}

// A membership is identified by group and interface index together, so one socket may join the
// same group on several interfaces, while a repeat on the same one gives -EADDRINUSE.
int ip_mc_join_group(sock* sk, ip_mreqn* imr)
{
	u32 addr = imr->imr_multiaddr;
	inet_sock* inet = inet_sk(sk);
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	rtnl_guard rtnl;
	in_device* in_dev = ip_mc_find_dev(sock_net(sk), imr);
	if (!in_dev)
		return -ENODEV;
	// Read after ip_mc_find_dev, which may have filled it in. The memcpy below stores the resolved
	// index too, and later leaves and receive checks compare against it.
	int ifindex = imr->imr_ifindex;
	int count = 0;
	for (ip_mc_socklist* i = inet->mc_list; i; i = i->next) {
		if (i->multi.imr_multiaddr == addr && i->multi.imr_ifindex == ifindex)
			return -EADDRINUSE;
		count++;
	}
	if (count >= IP_MAX_MEMBERSHIPS)
		return -ENOBUFS;
	auto* iml = static_cast<ip_mc_socklist*>(sock_kmalloc(sk, sizeof(ip_mc_socklist), GFP_KERNEL));
	if (!iml)
		return -ENOBUFS;
	memcpy(&iml->multi, imr, sizeof(*imr));
	iml->next = inet->mc_list;
	iml->sflist = nullptr;
	// Exclude mode with no list accepts every source, and matches the exclude count that
	// ip_mc_inc_group adds on the device side.
	iml->sfmode = MCAST_EXCLUDE;
	inet->mc_list = iml;
	ip_mc_inc_group(in_dev, addr);
	return 0;
}

namespace {

// The configuration mutex is held.
int ip_mc_leave_group_locked(sock* sk, ip_mreqn* imr)
{
	inet_sock* inet = inet_sk(sk);
	u32 group = imr->imr_multiaddr;
	in_device* in_dev = ip_mc_find_dev(sock_net(sk), imr);
	int ifindex = imr->imr_ifindex;
	for (ip_mc_socklist** imlp = &inet->mc_list; *imlp; imlp = &(*imlp)->next) {
		ip_mc_socklist* iml = *imlp;
		if (iml->multi.imr_multiaddr != group)
			continue;
		// An index, given or resolved, decides the match alone. It is zero only when no device was
		// found; then a given interface address must equal the one stored at join time, and with
		// neither the first membership of the group is taken.
		if (ifindex) {
			if (iml->multi.imr_ifindex != ifindex)
				continue;
		} else if (imr->imr_address && imr->imr_address != iml->multi.imr_address) {
			continue;
		}
		(void)ip_mc_leave_src(sk, iml, in_dev);
		*imlp = iml->next;
		// With the device gone there is no group to release, but the socket's own record is still
		// unlinked and freed.
		if (in_dev)
			ip_mc_dec_group(in_dev, group);
		sock_kfree_s(sk, iml, sizeof(*iml));
		return 0;
	}
	return in_dev ? -EADDRNOTAVAIL : -ENODEV;
}

} // namespace

// Takes the mutex around the locked form, which ip_mc_source_change and ip_mc_msfilter_set call
// directly because they already hold it.
int ip_mc_leave_group_sock(sock* sk, ip_mreqn* imr)
{
	rtnl_guard rtnl;
	return ip_mc_leave_group_locked(sk, imr);
}

// Adds or removes one source of an existing membership. The socket must have joined already,
// otherwise the result is -EINVAL.
int ip_mc_source_change(int add, int omode, sock* sk, ip_mreq_source* mreqs, int ifindex)
{
	inet_sock* inet = inet_sk(sk);
	u32 addr = mreqs->imr_multiaddr;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	rtnl_guard rtnl;
	ip_mreqn imr = {};
	imr.imr_multiaddr = mreqs->imr_multiaddr;
	imr.imr_address = mreqs->imr_interface;
	imr.imr_ifindex = ifindex;
	in_device* in_dev = ip_mc_find_dev(sock_net(sk), &imr);
	if (!in_dev)
		return -ENODEV;
	ip_mc_socklist* pmc;
	for (pmc = inet->mc_list; pmc; pmc = pmc->next) {
		if (pmc->multi.imr_multiaddr == imr.imr_multiaddr && pmc->multi.imr_ifindex == imr.imr_ifindex)
			break;
	}
	if (!pmc)
		return -EINVAL;
	// The mode can change only while there is no source list. A plain join is in exclude mode, so
	// the first include source switches it: the new mode is counted before the old one is dropped,
	// and the group keeps at least one count throughout.
	if (pmc->sflist) {
		if (static_cast<int>(pmc->sfmode) != omode)
			return -EINVAL;
	} else if (static_cast<int>(pmc->sfmode) != omode) {
		(void)ip_mc_add_src(in_dev, mreqs->imr_multiaddr, omode, 0, nullptr, 0);
		(void)ip_mc_del_src(in_dev, mreqs->imr_multiaddr, static_cast<int>(pmc->sfmode), 0, nullptr, 0);
		pmc->sfmode = static_cast<unsigned>(omode);
	}
	ip_sf_socklist* psl = pmc->sflist;
	if (!add) {
		if (!psl)
			return -EADDRNOTAVAIL;
		unsigned i;
		for (i = 0; i < psl->sl_count; i++)
			if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
				break;
		if (i == psl->sl_count)
			return -EADDRNOTAVAIL;
		// An exclude membership is not left this way: it goes on with an empty list, which blocks
		// nobody.
		if (psl->sl_count == 1 && omode == MCAST_INCLUDE) {
			// Dropping the only included source leaves the group.
			return ip_mc_leave_group_locked(sk, &imr);
		}
		(void)ip_mc_del_src(in_dev, mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
		// Closes the gap and keeps the order: removing the second of A, B, C moves C into its slot
		// and the count becomes 2.
		for (unsigned j = i + 1; j < psl->sl_count; j++)
			psl->sl_addr[j - 1] = psl->sl_addr[j];
		psl->sl_count--;
		return 0;
	}
	if (psl && psl->sl_count >= static_cast<unsigned>(sysctl_igmp_max_msf))
		return -ENOBUFS;
	// The list grows by IP_SFBLOCK entries when full. One that ip_mc_msfilter_set sized for 3
	// sources gets a capacity of IP_SFBLOCK + 3 on the next add.
	if (!psl || psl->sl_count == psl->sl_max) {
		unsigned count = IP_SFBLOCK;
		if (psl)
			count += psl->sl_max;
		auto* newpsl = static_cast<ip_sf_socklist*>(sock_kmalloc(sk, static_cast<int>(IP_SFLSIZE(count)), GFP_KERNEL));
		if (!newpsl)
			return -ENOBUFS;
		newpsl->sl_max = count;
		// This equals the old capacity, which is also the old count because the list was full; for
		// a first list it is 0.
		newpsl->sl_count = count - IP_SFBLOCK;
		if (psl) {
			for (unsigned i = 0; i < psl->sl_count; i++)
				newpsl->sl_addr[i] = psl->sl_addr[i];
			sock_kfree_s(sk, psl, static_cast<int>(IP_SFLSIZE(psl->sl_max)));
		}
		pmc->sflist = psl = newpsl;
	}
	// Rejecting duplicates keeps one socket from counting a source twice in the device group. If
	// the list was just enlarged, the larger one is kept.
	for (unsigned i = 0; i < psl->sl_count; i++)
		if (psl->sl_addr[i] == mreqs->imr_sourceaddr)
			return -EADDRNOTAVAIL;
	psl->sl_addr[psl->sl_count++] = mreqs->imr_sourceaddr;
	(void)ip_mc_add_src(in_dev, mreqs->imr_multiaddr, omode, 1, &mreqs->imr_sourceaddr, 1);
	return 0;
}

// Replaces the whole filter of a membership. The new sources are added to the device group before
// the old ones are removed, so a failed add leaves the old filter in force. Going from A, B to B,
// C in the same mode, B counts 1, 2, 1 and never reaches zero.
int ip_mc_msfilter_set(sock* sk, ip_msfilter* msf, int ifindex)
{
	inet_sock* inet = inet_sk(sk);
	u32 addr = msf->imsf_multiaddr;
	if (!ipv4_is_multicast(addr))
		return -EINVAL;
	// The mode is later used as an index into the sfcount and sf_count arrays, so no other value
	// may pass.
	if (msf->imsf_fmode != MCAST_INCLUDE && msf->imsf_fmode != MCAST_EXCLUDE)
		return -EINVAL;
	rtnl_guard rtnl;
	ip_mreqn imr = {};
	imr.imr_multiaddr = msf->imsf_multiaddr;
	imr.imr_address = msf->imsf_interface;
	imr.imr_ifindex = ifindex;
	in_device* in_dev = ip_mc_find_dev(sock_net(sk), &imr);
	if (!in_dev)
		return -ENODEV;
	// Include with no sources means leaving the group.
	if (msf->imsf_fmode == MCAST_INCLUDE && msf->imsf_numsrc == 0) {
		(void)ip_mc_leave_group_locked(sk, &imr);
		// Returns 0 whatever the leave returned, so a socket that was not a member also gets
		// success.
		return 0;
	}
	ip_mc_socklist* pmc;
	for (pmc = inet->mc_list; pmc; pmc = pmc->next)
		if (pmc->multi.imr_multiaddr == msf->imsf_multiaddr && pmc->multi.imr_ifindex == imr.imr_ifindex)
			break;
	if (!pmc)
		return -EINVAL;
	ip_sf_socklist* newpsl = nullptr;
	if (msf->imsf_numsrc) {
		newpsl = static_cast<ip_sf_socklist*>(sock_kmalloc(sk, static_cast<int>(IP_SFLSIZE(msf->imsf_numsrc)), GFP_KERNEL));
		if (!newpsl)
			return -ENOBUFS;
		newpsl->sl_max = newpsl->sl_count = msf->imsf_numsrc;
		// The caller must make sure that imsf_slist really holds imsf_numsrc addresses.
		memcpy(newpsl->sl_addr, msf->imsf_slist, msf->imsf_numsrc * sizeof(u32));
		int err = ip_mc_add_src(in_dev, msf->imsf_multiaddr, static_cast<int>(msf->imsf_fmode),
			static_cast<int>(newpsl->sl_count), newpsl->sl_addr, 0);
		// ip_mc_add_src has already undone its own partial work, so only the new list needs
		// freeing.
		if (err) {
			sock_kfree_s(sk, newpsl, static_cast<int>(IP_SFLSIZE(newpsl->sl_max)));
			return err;
		}
	} else {
		(void)ip_mc_add_src(in_dev, msf->imsf_multiaddr, static_cast<int>(msf->imsf_fmode), 0, nullptr, 0);
	}
	ip_sf_socklist* psl = pmc->sflist;
	if (psl) {
		(void)ip_mc_del_src(in_dev, msf->imsf_multiaddr, static_cast<int>(pmc->sfmode),
			static_cast<int>(psl->sl_count), psl->sl_addr, 0);
		sock_kfree_s(sk, psl, static_cast<int>(IP_SFLSIZE(psl->sl_max)));
	} else {
		(void)ip_mc_del_src(in_dev, msf->imsf_multiaddr, static_cast<int>(pmc->sfmode), 0, nullptr, 0);
	}
	pmc->sflist = newpsl;
	pmc->sfmode = msf->imsf_fmode;
	return 0;
}

// On entry imsf_numsrc is the room the caller has; on return it is the full number of sources.
// With 5 sources and room for 3, three addresses are copied, imsf_numsrc becomes 5 and optlen is
// the header size plus 12 bytes.
int ip_mc_msfilter_get(sock* sk, ip_msfilter* msf, user_ptr<ip_msfilter> optval, user_ptr<int> optlen)
{
	inet_sock* inet = inet_sk(sk);
	if (!ipv4_is_multicast(msf->imsf_multiaddr))
		return -EINVAL;
	rtnl_guard rtnl;
	ip_mreqn imr = {};
	imr.imr_multiaddr = msf->imsf_multiaddr;
	imr.imr_address = msf->imsf_interface;
	in_device* in_dev = ip_mc_find_dev(sock_net(sk), &imr);
	if (!in_dev)
		return -ENODEV;
	ip_mc_socklist* pmc;
	for (pmc = inet->mc_list; pmc; pmc = pmc->next)
		if (pmc->multi.imr_multiaddr == msf->imsf_multiaddr && pmc->multi.imr_ifindex == imr.imr_ifindex)
			break;
	if (!pmc)
		return -EADDRNOTAVAIL;
	msf->imsf_fmode = pmc->sfmode;
	ip_sf_socklist* psl = pmc->sflist;
	unsigned count = psl ? psl->sl_count : 0;
	unsigned copycount = count < msf->imsf_numsrc ? count : msf->imsf_numsrc;
	int len = static_cast<int>(copycount * sizeof(u32));
	// Overwritten only after copycount was taken from it, since until then it holds the caller's
	// capacity.
	msf->imsf_numsrc = count;
	if (put_user(static_cast<int>(IP_MSFILTER_SIZE(0)) + len, optlen) ||
		copy_to_user(optval, msf, IP_MSFILTER_SIZE(0)))
		return -EFAULT;
	// A length of zero also covers a membership without a list, where psl is null.
	if (len && copy_to_user(optval.field(&ip_msfilter::imsf_slist).cast<u32>(), psl->sl_addr, len))
		return -EFAULT;
	return 0;
}

// Reports the same data as ip_mc_msfilter_get, but finds the membership by the given interface
// index alone, with no lookup by address or route.
int ip_mc_group_filter_get(sock* sk, group_filter* gsf, user_ptr<group_filter> optval, user_ptr<int> optlen)
{
	inet_sock* inet = inet_sk(sk);
	auto* psin = reinterpret_cast<sockaddr_in*>(&gsf->gf_group);
	if (psin->sin_family != AF_INET || !ipv4_is_multicast(psin->sin_addr.s_addr))
		return -EINVAL;
	rtnl_guard rtnl;
	ip_mc_socklist* pmc;
	for (pmc = inet->mc_list; pmc; pmc = pmc->next)
		if (pmc->multi.imr_multiaddr == psin->sin_addr.s_addr &&
			pmc->multi.imr_ifindex == static_cast<int>(gsf->gf_interface))
			break;
	if (!pmc)
		return -EADDRNOTAVAIL;
	gsf->gf_fmode = pmc->sfmode;
	ip_sf_socklist* psl = pmc->sflist;
	unsigned count = psl ? psl->sl_count : 0;
	unsigned copycount = count < gsf->gf_numsrc ? count : gsf->gf_numsrc;
	gsf->gf_numsrc = count;
	if (put_user(static_cast<int>(GROUP_FILTER_SIZE(copycount)), optlen) ||
		copy_to_user(optval, gsf, GROUP_FILTER_SIZE(0)))
		return -EFAULT;
	for (unsigned i = 0; i < copycount; i++) {
		// Each address is returned in a full-size socket address slot. Zeroing it first keeps
		// leftover stack bytes from reaching user space.
		sockaddr_storage128 ss = {};
		auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = psl->sl_addr[i];
		if (copy_to_user(optval.field(&group_filter::gf_slist).cast<decltype(ss)>() + i, &ss, sizeof(ss)))
			return -EFAULT;
	}
	return 0;
}

// Decides for one socket whether a sender may be heard on interface dif. Unicast destinations, and
// groups this socket has not joined on that interface, are let through.
bool ip_mc_source_allowed(sock* sk, u32 loc_addr, u32 rmt_addr, int dif)
{
	inet_sock* inet = inet_sk(sk);
	if (!ipv4_is_multicast(loc_addr))
		return true;
	for (ip_mc_socklist* pmc = inet->mc_list; pmc; pmc = pmc->next) {
		if (pmc->multi.imr_multiaddr == loc_addr && pmc->multi.imr_ifindex == dif) {
			ip_sf_socklist* psl = pmc->sflist;
			if (!psl)
				return pmc->sfmode == MCAST_EXCLUDE;
			unsigned i;
			for (i = 0; i < psl->sl_count; i++)
				if (psl->sl_addr[i] == rmt_addr)
					break;
			// An index equal to sl_count means the sender was not listed: that rejects it in
			// include mode, while in exclude mode being listed does.
			if (pmc->sfmode == MCAST_INCLUDE && i >= psl->sl_count)
				return false;
			if (pmc->sfmode == MCAST_EXCLUDE && i < psl->sl_count)
				return false;
			return true;
		}
	}
	return true;
}

// Decides for the whole device and returns 0 to refuse. IGMP packets and an unknown source
// address, given as 0, need only the group to exist.
int ip_mc_check_group(in_device* in_dev, u32 mc_addr, u32 src_addr, u16 proto)
{
	bh_guard bh;
	ip_mc_group* im;
	for (im = in_dev->mc_list; im; im = im->next)
		if (im->multiaddr == mc_addr)
			break;
	if (!im)
		return 0;
	if (proto == IPPROTO_IGMP)
		return 1;
	if (!src_addr)
		return 1;
	ip_sf_list* psf;
	for (psf = im->sources; psf; psf = psf->sf_next)
		if (psf->sf_inaddr == src_addr)
			break;
	// A listed source passes if some member includes it or not all exclude members block it. With
	// 3 exclude members of which 2 list it, 2 differs from 3 and it passes; if all 3 list it and
	// nobody includes it, it is refused.
	if (psf)
		return psf->sf_count[MCAST_INCLUDE] || psf->sf_count[MCAST_EXCLUDE] != im->sfcount[MCAST_EXCLUDE];
	// An unlisted source is wanted only by members in exclude mode.
	return im->sfcount[MCAST_EXCLUDE] != 0;
}

// Ends all memberships of a socket. With none it returns before taking the mutex.
void ip_mc_leave_all(sock* sk)
{
	inet_sock* inet = inet_sk(sk);
	if (!inet->mc_list)
		return;
	rtnl_guard rtnl;
	while (ip_mc_socklist* iml = inet->mc_list) {
		inet->mc_list = iml->next;
		in_device* in_dev = inetdev_by_index(sock_net(sk), iml->multi.imr_ifindex);
		(void)ip_mc_leave_src(sk, iml, in_dev);
		// The lookup took a reference, held until the group is released. If the device no longer
		// exists, only the socket's memory is freed.
		if (in_dev) {
			ip_mc_dec_group(in_dev, iml->multi.imr_multiaddr);
			in_dev_put(in_dev);
		}
		sock_kfree_s(sk, iml, sizeof(*iml));
	}
}

// /proc/net/igmp and mcfilter --------------------------------------------------------------

namespace {

int igmp_seq_show(seq_stream* seq, void*)
{
	seq_puts(seq, "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n");
	// Joins and leaves take this mutex too, so the group lists hold still during the walk.
	rtnl_guard rtnl;
	for (net_device* dev : list_items(&init_net.dev_base_head, &net_device::device_list_link)) {
		in_device* in_dev = __in_dev_get(dev);
		if (!in_dev || !in_dev->mc_list)
			continue;
		seq_printf(seq, "%d\t%-10s: %5d %7s\n", dev->ifindex, dev->name, in_dev->mc_count, "NONE");
		for (ip_mc_group* im = in_dev->mc_list; im; im = im->next)
			seq_printf(seq, "\t\t\t\t%08X %5d %d:%08lX\t\t%d\n", im->multiaddr, im->users, im->tm_running, 0ul,
				im->reporter);
	}
	return 0;
}

int igmp_mcf_seq_show(seq_stream* seq, void*)
{
	seq_printf(seq, "%3s %6s %10s %10s %6s %6s\n", "Idx", "Device", "MCA", "SRC", "INC", "EXC");
	rtnl_guard rtnl;
	for (net_device* dev : list_items(&init_net.dev_base_head, &net_device::device_list_link)) {
		in_device* in_dev = __in_dev_get(dev);
		if (!in_dev)
			continue;
		for (ip_mc_group* im = in_dev->mc_list; im; im = im->next)
			for (ip_sf_list* psf = im->sources; psf; psf = psf->sf_next)
				seq_printf(seq, "%3d %6.6s 0x%08x 0x%08x %6lu %6lu\n", dev->ifindex, dev->name,
					ntohl(im->multiaddr), ntohl(psf->sf_inaddr), psf->sf_count[MCAST_INCLUDE],
					psf->sf_count[MCAST_EXCLUDE]);
	}
	return 0;
}

int igmp_seq_open(inode* ino, file* f) { return single_open_net(ino, f, igmp_seq_show); }
int igmp_mcf_seq_open(inode* ino, file* f) { return single_open_net(ino, f, igmp_mcf_seq_show); }
const file_ops igmp_seq_fops = { .llseek = seq_lseek, .read = seq_read, .open = igmp_seq_open, .release = single_release_net };
const file_ops igmp_mcf_seq_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = igmp_mcf_seq_open, .release = single_release_net
};

} // namespace

// Creates both entries or none: if the second fails, the first is removed again.
int igmp_proc_init()
{
	if (!proc_net_fops_create(&init_net, "igmp", 0444, &igmp_seq_fops))
		return -ENOMEM;
	if (!proc_net_fops_create(&init_net, "mcfilter", 0444, &igmp_mcf_seq_fops)) {
		proc_net_remove(&init_net, "igmp");
		return -ENOMEM;
	}
	return 0;
}
