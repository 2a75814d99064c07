// Neighbour tables seen from user space: routing-netlink neighbour
// messages (add, delete, dump, notifications) and /proc/net/stat/<table>.
#include <zuvex/net/neighbour.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/net_sysctl.h>
#include <zuvex/net/netlink.h>
#include <zuvex/net/rtnetlink.h>
#include <zuvex/net/socket.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/string.h>
#include <zuvex/slab.h>
#include <zuvex/sysctl.h>

namespace {

// Carries neighbour entries, table settings and tunables between the kernel and user space over
// routing netlink, a proc statistics file and sysctl directories. Add and delete requests pass
// through nd_parse_request and then end in neigh_update or the proxy-entry calls, while dumps and
// notifications share neigh_fill_msg. A dump keeps its position in cb->args, so the next call
// resumes at the message that did not fit. The tunables in neigh_parms can be written two ways:
// through sysctl entries that point straight at the fields, and through neightbl_set. The proc
// file and the sysctl entries hold plain pointers to the table and its parameters, so both must be
// removed before that memory is freed.
void neigh_table_netlink_init();

constexpr u32 USER_HZ = 100;
// Divides by 10, which converts 1000 Hz ticks to 100 Hz units and drops the remainder: 1009 ticks
// become 100.
u32 ticks_to_user(unsigned long j) { return static_cast<u32>(j / (1000 / USER_HZ)); }

// Upper bound for one message built by neigh_fill_msg: the header, a destination and a link-layer
// address at their maximum length, the cache info and a 4-byte probe count. An attribute added
// there needs room here too, or neigh_notify_msg hits its warning.
size_t neigh_nlmsg_size()
{
	return nlmsg_total_size(sizeof(ndmsg)) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(MAX_ADDR_LEN) +
	       nla_total_size(sizeof(nda_cacheinfo)) + nla_total_size(4);
}

// Appends one neighbour message to skb and returns a positive length, or -EMSGSIZE with the
// partial message cancelled, so a dump buffer keeps just whole messages. It takes n->lock itself,
// so the caller must not hold that lock.
int neigh_fill_msg(skbuff* skb, neighbour* n, u32 pid, u32 seq, int type, unsigned flags)
{
	nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto* ndm = static_cast<ndmsg*>(nlmsg_data(nlh));
	// An entry may have no ops_ref yet, in which case the family comes from its table.
	ndm->ndm_family = n->ops_ref ? n->ops_ref->family : n->table->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = n->ntf_flags;
	ndm->ndm_type = n->addr_type;
	ndm->ndm_ifindex = n->device->ifindex;
	int err = nla_put(skb, NDA_DST, n->table->key_len, n->key);
	unsigned long now = jiffies;
	nda_cacheinfo ci;
	u8 lladdr[MAX_ADDR_LEN];
	bool valid;
	{
		bh_guard bh;
		// State, address and times are copied under one hold of the lock, so the reported state
		// belongs to the reported address. The attributes are then written from the copies after
		// the lock is dropped.
		spin_guard g(&n->lock);
		ndm->ndm_state = n->state;
		valid = n->state & NUD_VALID;
		memcpy(lladdr, n->lladdr, sizeof(lladdr));
		ci.ndm_used = ticks_to_user(now - n->last_used);
		ci.ndm_confirmed = ticks_to_user(now - n->last_confirmed);
		ci.ndm_updated = ticks_to_user(now - n->last_updated);
		// One reference is left out of the reported count, so a count of 3 is sent as 2.
		ci.ndm_refcnt = atomic_read(&n->refs) - 1;
	}
	// The address is sent just for states within NUD_VALID; in other states lladdr may hold
	// nothing meaningful.
	if (valid)
		err |= nla_put(skb, NDA_LLADDR, n->device->addr_len, lladdr);
	err |= nla_put_u32(skb, NDA_PROBES, atomic_read(&n->probe_count));
	err |= nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci);
	// The results were ORed together, so err says that something failed but is no longer a usable
	// error code. That is why a fixed -EMSGSIZE is returned.
	if (err) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

const nlattr* nd_attrs(const nlmsghdr* nlh)
{
	return reinterpret_cast<const nlattr*>(static_cast<const char*>(nlmsg_data(nlh)) + nla_align(sizeof(ndmsg)));
}
// Bytes left for attributes after the netlink header and the aligned ndmsg. The length check at
// the top of nd_parse_request has to come first, since a shorter message would give a negative
// result.
int nd_attrlen(const nlmsghdr* nlh) { return static_cast<int>(nlh->nlmsg_len) - nlmsg_total_size(sizeof(ndmsg)); }

// What an add and a delete request both check, in this order: the header,
// the attributes, a destination, the device if one is named (for an add,
// with a link-layer address at least as long as the device's), and the
// family's table with a destination of its key length.
struct nd_request {
	const ndmsg* ndm;
	const nlattr* tb[NDA_MAX + 1];
	// Null when the request names no device. Proxy entries accept that; ordinary entries are
	// refused later by the add and delete handlers.
	net_device* dev;
	neigh_table* tbl;
	// Points into the request message, as tb and ndm do, so the struct must not outlive the
	// message.
	const void* dst;
};

[[nodiscard]] int nd_parse_request(const nlmsghdr* nlh, bool adding, nd_request* r)
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_length(sizeof(ndmsg))))
		return -EINVAL;
	*r = {};
	// No policy is passed, so attribute lengths are not checked by the parser. The comparisons
	// with addr_len and key_len below do that work.
	int err = nla_parse(r->tb, NDA_MAX, nd_attrs(nlh), nd_attrlen(nlh), nullptr);
	if (err < 0)
		return err;
	if (!r->tb[NDA_DST])
		return -EINVAL;
	r->ndm = static_cast<const ndmsg*>(nlmsg_data(nlh));
	if (r->ndm->ndm_ifindex) {
		r->dev = __dev_get_by_index(&init_net, r->ndm->ndm_ifindex);
		if (!r->dev)
			return -ENODEV;
		if (adding && r->tb[NDA_LLADDR] && nla_len(r->tb[NDA_LLADDR]) < r->dev->addr_len)
			return -EINVAL;
	}
	r->tbl = neigh_table_by_family(r->ndm->ndm_family);
	if (!r->tbl)
		return -EAFNOSUPPORT;
	// A destination longer than the key is accepted; the lookups receive just the pointer and take
	// the key length from the table.
	if (nla_len(r->tb[NDA_DST]) < r->tbl->key_len)
		return -EINVAL;
	r->dst = nla_data(r->tb[NDA_DST]);
	return 0;
}

int neigh_rtm_add(skbuff*, nlmsghdr* nlh, const nlattr**)
{
	nd_request r;
	int err = nd_parse_request(nlh, true, &r);
	if (err)
		return err;
	const u8* lladdr = r.tb[NDA_LLADDR] ? static_cast<const u8*>(nla_data(r.tb[NDA_LLADDR])) : nullptr;
	// Proxy entries take a separate path: the last argument of 1 asks pneigh_lookup to create a
	// missing entry, and the flags of an existing one are overwritten. The NLM_F_ flags and any
	// link-layer address play no part here.
	if (r.ndm->ndm_flags & NTF_PROXY) {
		pneigh_entry* pn = pneigh_lookup(r.tbl, &init_net, r.dst, r.dev, 1);
		if (!pn)
			return -ENOBUFS;
		pn->flags = r.ndm->ndm_flags;
		return 0;
	}
	if (!r.dev)
		return -EINVAL;
	u32 flags = NEIGH_UPDATE_F_ADMIN;
	// A found or newly created entry comes with a reference, which each later exit has to give
	// back through neigh_release.
	neighbour* n = neigh_lookup(r.tbl, r.dst, r.dev);
	if (n) {
		if (nlh->nlmsg_flags & NLM_F_EXCL) {
			neigh_release(n);
			return -EEXIST;
		}
		// An existing entry gets the override flag just when the request says replace. With
		// NLM_F_CREATE alone, neigh_update is called with NEIGH_UPDATE_F_ADMIN and nothing more.
		if (nlh->nlmsg_flags & NLM_F_REPLACE)
			flags |= NEIGH_UPDATE_F_OVERRIDE;
	} else {
		if (!(nlh->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
		n = neigh_create(r.tbl, r.dst, r.dev);
		// neigh_create reports failure as an error pointer, not as null, and there is then no
		// reference to release.
		if (IS_ERR(n))
			return PTR_ERR(n);
		flags |= NEIGH_UPDATE_F_OVERRIDE;
	}
	err = neigh_update(n, lladdr, r.ndm->ndm_state, flags);
	neigh_release(n);
	return err;
}

int neigh_rtm_delete(skbuff*, nlmsghdr* nlh, const nlattr**)
{
	nd_request r;
	int err = nd_parse_request(nlh, false, &r);
	if (err)
		return err;
	if (r.ndm->ndm_flags & NTF_PROXY)
		return pneigh_remove_entry(r.tbl, &init_net, r.dst, r.dev);
	if (!r.dev)
		return -EINVAL;
	neighbour* n = neigh_lookup(r.tbl, r.dst, r.dev);
	if (!n)
		return -ENOENT;
	// Deletion is a state change: the entry is forced to NUD_FAILED with no address, and this
	// function does not unlink it from the table.
	err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
	return err;
}

// Dump state: args[0] table, args[1] bucket, args[2] index in the chain.
int neigh_rtm_dump(skbuff* skb, netlink_callback* cb)
{
	// The first payload byte is the address family; 0 selects all families.
	int family = static_cast<const u8*>(nlmsg_data(cb->nlh))[0];
	int t = 0, s_t = cb->args[0];
	for (neigh_table* tbl = neigh_table_first(); tbl; tbl = tbl->next, t++) {
		// Skipped tables still advance t, so args[0] is a position in the full table list,
		// whatever the family filter.
		if (t < s_t || (family && tbl->family != family))
			continue;
		// The saved bucket and index belong to table s_t alone and would make a later table start
		// in the middle.
		if (t > s_t) {
			cb->args[1] = 0;
			cb->args[2] = 0;
		}
		int s_h = cb->args[1];
		bh_guard bh;
		// The table lock is taken before the n->lock inside neigh_fill_msg; other code needing
		// both must keep that order. Guards unwind in reverse, so the lock is dropped before
		// bottom halves are enabled again, on the early return too.
		read_lock_guard g(&tbl->lock);
		// hash_mask is the last bucket number, so the bound is inclusive: a mask of 7 means
		// buckets 0 to 7.
		for (int h = s_h; h <= static_cast<int>(tbl->hash_mask); h++) {
			if (h > s_h)
				cb->args[2] = 0;
			int idx = 0, s_idx = cb->args[2];
			for (neighbour* n = tbl->buckets[h]; n; n = n->chain, idx++) {
				if (idx < s_idx)
					continue;
				if (neigh_fill_msg(skb, n, NETLINK_CB(cb->skb)->pid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
					NLM_F_MULTI) <= 0) {
					// Records the entry that did not fit, so that it is sent first next time. If
					// the third entry of bucket 3 in table 1 fails, the cursor becomes 1, 3, 2.
					cb->args[0] = t;
					cb->args[1] = h;
					cb->args[2] = idx;
					return static_cast<int>(skb->len);
				}
			}
		}
		cb->args[1] = 0;
		cb->args[2] = 0;
	}
	// t now equals the number of tables, so a further call skips them all and adds nothing, which
	// ends the dump.
	cb->args[0] = t;
	return static_cast<int>(skb->len);
}

// Prints a heading and one row in hexadecimal. No lock is taken, so counters that change meanwhile
// may come from slightly different moments. Header and row must keep the same column order.
int neigh_stat_show(seq_stream* seq, void*)
{
	auto* tbl = static_cast<neigh_table*>(seq->owner_data);
	seq_printf(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast rcv_probes_ucast  "
			"periodic_gc_runs forced_gc_runs unresolved_discards\n");
	const neigh_statistics& s = tbl->stats;
	seq_printf(seq, "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
		atomic_read(&tbl->entries), s.allocs, s.destroys, s.hash_grows, s.lookups, s.hits, s.res_failed,
		s.rcv_probes_mcast, s.rcv_probes_ucast, s.periodic_gc_runs, s.forced_gc_runs, s.unresolved_discards);
	return 0;
}

// The data pointer is the table given to proc_create_data; single_open hands it on to
// neigh_stat_show.
int neigh_stat_open(inode* ino, file* f) { return single_open(f, neigh_stat_show, PDE(ino)->data); }
const file_ops neigh_stat_fops = [] {
	file_ops o = {};
	o.open = neigh_stat_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = single_release;
	return o;
}();

} // namespace

// Tells listeners of the neighbour group about a change. The message is allocated with GFP_ATOMIC,
// so this does not sleep, but the caller must not hold n->lock because neigh_fill_msg takes it.
void neigh_notify_msg(neighbour* n, int type, int flags)
{
	skbuff* skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC);
	int err = -ENOBUFS;
	if (skb) {
		err = neigh_fill_msg(skb, n, 0, 0, type, flags);
		if (err < 0) {
			// The buffer was sized by neigh_nlmsg_size, so running out of room means that the size
			// and the attributes written no longer agree.
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			(void)rtnl_notify(skb, &init_net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
			// rtnl_notify has taken over the buffer, so it must not be freed or touched here.
			return;
		}
	}
	// Reached when no message could be sent. Listeners get the error on their sockets and can
	// learn that they missed a change.
	rtnl_set_sk_err(&init_net, RTNLGRP_NEIGH, err);
}

int neigh_stat_proc_create(neigh_table* tbl)
{
	// Without the statistics directory there is nothing to create, and this counts as success.
	if (!init_net.proc_net_stat)
		return 0;
	return proc_create_data(tbl->id, 0444, init_net.proc_net_stat, &neigh_stat_fops, tbl) ? 0 : -ENOMEM;
}

void neigh_stat_proc_remove(neigh_table* tbl)
{
	if (init_net.proc_net_stat)
		remove_proc_entry(tbl->id, init_net.proc_net_stat);
}

// Add and delete are registered as request handlers and GETNEIGH as a dump handler. Family 0 makes
// them the fallback for families with no handler of their own.
void neigh_netlink_init()
{
	rtnl_register(0, RTM_NEWNEIGH, neigh_rtm_add, nullptr);
	rtnl_register(0, RTM_DELNEIGH, neigh_rtm_delete, nullptr);
	rtnl_register(0, RTM_GETNEIGH, nullptr, neigh_rtm_dump);
	neigh_table_netlink_init();
}

// The neighbour tunables under /proc/sys/net/<protocol>/neigh -------------------

namespace {

// Number of rows in neigh_vars and of slots in the fields array of neigh_sysctl_register. The last
// four are table-wide garbage-collection settings, so a new per-device row belongs before them.
constexpr unsigned NEIGH_VARS = 18;

// One allocation holds everything the registered sysctl tree points to, so it must live until the
// tree is unregistered. The spare element in entries and in path stays zero from kzalloc and ends
// each list.
struct neigh_sysctl_dir {
	sysctl_table entries[NEIGH_VARS + 1];
	sysctl_path path[5];
	char name[IFNAMSIZ];
	sysctl_table_header* header;
};

struct neigh_var {
	int id;
	const char* name;
	sysctl_proc_handler_t handler;
	sysctl_strategy_t strategy;
};

// Rows are matched to the fields array by position, not by id: retrans_time_ms has id 17 but sits
// at index 12. The two _ms rows show the same stored tick counts as their namesakes in another
// unit, so 30 seconds reads as 30 in base_reachable_time and 30000 in base_reachable_time_ms.
const neigh_var neigh_vars[NEIGH_VARS] = {
	{ 1, "mcast_solicit", proc_dointvec, nullptr },
	{ 2, "ucast_solicit", proc_dointvec, nullptr },
	{ 3, "app_solicit", proc_dointvec, nullptr },
	{ 4, "retrans_time", proc_dointvec_userhz_jiffies, nullptr },
	{ 5, "base_reachable_time", proc_dointvec_jiffies, sysctl_jiffies },
	{ 6, "delay_first_probe_time", proc_dointvec_jiffies, sysctl_jiffies },
	{ 7, "gc_stale_time", proc_dointvec_jiffies, sysctl_jiffies },
	{ 8, "unres_qlen", proc_dointvec, nullptr },
	{ 9, "proxy_qlen", proc_dointvec, nullptr },
	{ 10, "anycast_delay", proc_dointvec_userhz_jiffies, nullptr },
	{ 11, "proxy_delay", proc_dointvec_userhz_jiffies, nullptr },
	{ 12, "locktime", proc_dointvec_userhz_jiffies, nullptr },
	{ 17, "retrans_time_ms", proc_dointvec_ms_jiffies, sysctl_ms_jiffies },
	{ 18, "base_reachable_time_ms", proc_dointvec_ms_jiffies, sysctl_ms_jiffies },
	{ 13, "gc_interval", proc_dointvec_jiffies, sysctl_jiffies },
	{ 14, "gc_thresh1", proc_dointvec, nullptr },
	{ 15, "gc_thresh2", proc_dointvec, nullptr },
	{ 16, "gc_thresh3", proc_dointvec, nullptr },
};

} // namespace

// Builds the directory for one parameter set: a device's own, or the table's default set when dev
// is null. The entries point into p and, for the default set, into its table, so a write through
// sysctl changes the live values and p must outlive the registration.
int neigh_sysctl_register(net_device* dev, neigh_parms* p, int p_id, int, const char* p_name, void*, void*)
{
	auto* d = static_cast<neigh_sysctl_dir*>(kzalloc(sizeof(neigh_sysctl_dir), GFP_KERNEL));
	if (!d)
		return -ENOBUFS;
	int* fields[NEIGH_VARS] = { &p->mcast_solicit, &p->ucast_solicit, &p->app_solicit, &p->retrans_time,
		&p->base_reachable_time, &p->delay_first_probe_time, &p->gc_stale_time, &p->unres_qlen, &p->proxy_qlen,
		&p->anycast_delay, &p->proxy_delay, &p->locktime, &p->retrans_time, &p->base_reachable_time, nullptr,
		nullptr, nullptr, nullptr };
	unsigned n = NEIGH_VARS;
	if (dev) {
		// A device gets 18 - 4 = 14 entries, and the zeroed entry at index 14 ends its list. The
		// four null slots are therefore not registered.
		n = NEIGH_VARS - 4;
	} else {
		// The default set lives in its table, followed by these four.
		neigh_table* tbl = p->table;
		fields[14] = &tbl->gc_interval;
		fields[15] = &tbl->gc_thresh1;
		fields[16] = &tbl->gc_thresh2;
		fields[17] = &tbl->gc_thresh3;
	}
	for (unsigned i = 0; i < n; i++) {
		sysctl_table& e = d->entries[i];
		e.ctl_name = neigh_vars[i].id;
		e.procname = neigh_vars[i].name;
		e.data = fields[i];
		// The handlers treat the data as a single int, so each field named above has to be an int.
		e.maxlen = sizeof(int);
		e.mode = 0644;
		e.proc_handler = neigh_vars[i].handler;
		e.strategy = neigh_vars[i].strategy;
	}
	// The name is copied because path[3] keeps a pointer to it for as long as the directory is
	// registered. For a device eth0 and protocol ipv4 the path is net/ipv4/neigh/eth0.
	strlcpy(d->name, dev ? dev->name : "default", IFNAMSIZ);
	d->path[0] = { 3, "net" };
	d->path[1] = { p_id, p_name };
	d->path[2] = { 17, "neigh" };
	d->path[3] = { dev ? dev->ifindex : -3, d->name };
	// Devices live in the first namespace, and so do their tables.
	d->header = register_net_sysctl_table(&init_net, d->path, d->entries);
	if (!d->header) {
		kfree(d);
		return -ENOBUFS;
	}
	// Set after registration has succeeded, so a failed attempt leaves nothing for
	// neigh_sysctl_unregister to undo.
	p->sysctl_dir = d;
	return 0;
}

// Does nothing for a set that has no directory, and clearing the pointer makes a second call
// harmless. The tree is unregistered before the memory is freed, because its entries and names lie
// inside d.
void neigh_sysctl_unregister(neigh_parms* p)
{
	auto* d = static_cast<neigh_sysctl_dir*>(p->sysctl_dir);
	if (!d)
		return;
	p->sysctl_dir = nullptr;
	unregister_net_sysctl_table(d->header);
	kfree(d);
}

// Neighbour-table messages (GETNEIGHTBL dumps, SETNEIGHTBL) -------------------

namespace {

struct ndtmsg {
	u8 ndtm_family;
	u8 ndtm_pad1;
	u16 ndtm_pad2;
};
// User space reads this layout directly, so its size must not change; the same goes for the two
// structures below.
static_assert(sizeof(ndtmsg) == 4);
constexpr unsigned NDTA_NAME = 1, NDTA_THRESH1 = 2, NDTA_THRESH2 = 3, NDTA_THRESH3 = 4, NDTA_CONFIG = 5,
	NDTA_PARMS = 6, NDTA_STATS = 7, NDTA_GC_INTERVAL = 8, NDTA_MAX = 8;
// These numbers are the attribute types on the wire and also the indexes into the parsed arrays
// and policies, so the order of the policy rows depends on them.
constexpr unsigned NDTPA_IFINDEX = 1, NDTPA_REFCNT = 2, NDTPA_REACHABLE_TIME = 3, NDTPA_BASE_REACHABLE_TIME = 4,
	NDTPA_RETRANS_TIME = 5, NDTPA_GC_STALETIME = 6, NDTPA_DELAY_PROBE_TIME = 7, NDTPA_QUEUE_LEN = 8,
	NDTPA_APP_PROBES = 9, NDTPA_UCAST_PROBES = 10, NDTPA_MCAST_PROBES = 11, NDTPA_ANYCAST_DELAY = 12,
	NDTPA_PROXY_DELAY = 13, NDTPA_PROXY_QLEN = 14, NDTPA_LOCKTIME = 15, NDTPA_MAX = 15;

// Two 16-bit and seven 32-bit fields, 4 + 28 = 32 bytes, with no padding. The flush and rand
// fields are ages in milliseconds, not points in time.
struct ndt_config {
	u16 ndtc_key_len;
	u16 ndtc_entry_size;
	u32 ndtc_entries;
	u32 ndtc_last_flush;
	u32 ndtc_last_rand;
	u32 ndtc_hash_rnd;
	u32 ndtc_hash_mask;
	u32 ndtc_hash_chain_gc;
	u32 ndtc_proxy_qlen;
};
static_assert(sizeof(ndt_config) == 32);

// Ten 64-bit counters. neightbl_fill_info fills them by position, and the order differs from the
// proc file, where lookups and hits come before res_failed.
struct ndt_stats {
	u64 allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast,
		periodic_gc_runs, forced_gc_runs;
};
static_assert(sizeof(ndt_stats) == 80);

// Times travel as 64-bit milliseconds; msecs_attr is the reverse for values coming in.
int put_msecs(skbuff* skb, int type, unsigned long j)
{
	u64 ms = jiffies_to_msecs(j);
	return nla_put(skb, type, sizeof(ms), &ms);
}

// Writes one parameter set as a nested attribute. On failure the unfinished nest is left in place,
// and both callers cancel the whole message around it.
int neightbl_fill_parms(skbuff* skb, neigh_parms* p)
{
	nlattr* nest = nla_nest_start(skb, NDTA_PARMS);
	if (!nest)
		return -ENOBUFS;
	int err = 0;
	// The default set has no device, so it carries no interface index. neightbl_set reads a
	// missing index as 0 in the same way.
	if (p->device)
		err |= nla_put_u32(skb, NDTPA_IFINDEX, p->device->ifindex);
	err |= nla_put_u32(skb, NDTPA_REFCNT, atomic_read(&p->refcount));
	err |= nla_put_u32(skb, NDTPA_QUEUE_LEN, p->unres_qlen);
	err |= nla_put_u32(skb, NDTPA_PROXY_QLEN, p->proxy_qlen);
	err |= nla_put_u32(skb, NDTPA_APP_PROBES, p->app_solicit);
	err |= nla_put_u32(skb, NDTPA_UCAST_PROBES, p->ucast_solicit);
	err |= nla_put_u32(skb, NDTPA_MCAST_PROBES, p->mcast_solicit);
	err |= put_msecs(skb, NDTPA_REACHABLE_TIME, p->reachable_time);
	err |= put_msecs(skb, NDTPA_BASE_REACHABLE_TIME, p->base_reachable_time);
	err |= put_msecs(skb, NDTPA_GC_STALETIME, p->gc_stale_time);
	err |= put_msecs(skb, NDTPA_DELAY_PROBE_TIME, p->delay_first_probe_time);
	err |= put_msecs(skb, NDTPA_RETRANS_TIME, p->retrans_time);
	err |= put_msecs(skb, NDTPA_ANYCAST_DELAY, p->anycast_delay);
	err |= put_msecs(skb, NDTPA_PROXY_DELAY, p->proxy_delay);
	err |= put_msecs(skb, NDTPA_LOCKTIME, p->locktime);
	if (err)
		return -EMSGSIZE;
	return nla_nest_end(skb, nest);
}

// Describes a whole table in one message: thresholds, configuration, statistics and the default
// parameter set, which is why the dump does not send that set again.
int neightbl_fill_info(skbuff* skb, neigh_table* tbl, u32 pid, u32 seq, int type, unsigned flags)
{
	nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto* ndtmsg_ = static_cast<ndtmsg*>(nlmsg_data(nlh));
	ndtmsg_->ndtm_family = tbl->family;
	ndtmsg_->ndtm_pad1 = 0;
	ndtmsg_->ndtm_pad2 = 0;
	int err = nla_put(skb, NDTA_NAME, strlen(tbl->id) + 1, tbl->id);
	err |= put_msecs(skb, NDTA_GC_INTERVAL, tbl->gc_interval);
	err |= nla_put_u32(skb, NDTA_THRESH1, tbl->gc_thresh1);
	err |= nla_put_u32(skb, NDTA_THRESH2, tbl->gc_thresh2);
	err |= nla_put_u32(skb, NDTA_THRESH3, tbl->gc_thresh3);
	unsigned long now = jiffies;
	ndt_config cfg = {};
	cfg.ndtc_key_len = tbl->key_len;
	cfg.ndtc_entry_size = tbl->entry_size;
	cfg.ndtc_entries = atomic_read(&tbl->entries);
	cfg.ndtc_last_flush = jiffies_to_msecs(now - tbl->last_flush);
	cfg.ndtc_last_rand = jiffies_to_msecs(now - tbl->last_rand);
	cfg.ndtc_hash_rnd = tbl->hash_rnd;
	cfg.ndtc_hash_mask = tbl->hash_mask;
	cfg.ndtc_hash_chain_gc = tbl->hash_chain_gc;
	cfg.ndtc_proxy_qlen = tbl->proxy_queue.qlen;
	err |= nla_put(skb, NDTA_CONFIG, sizeof(cfg), &cfg);
	const neigh_statistics& s = tbl->stats;
	ndt_stats st = { s.allocs, s.destroys, s.hash_grows, s.res_failed, s.lookups, s.hits, s.rcv_probes_mcast,
		s.rcv_probes_ucast, s.periodic_gc_runs, s.forced_gc_runs };
	err |= nla_put(skb, NDTA_STATS, sizeof(st), &st);
	if (err || neightbl_fill_parms(skb, &tbl->parms) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// A shorter message for one further parameter set: the table name tells the reader which table it
// belongs to, and the table-wide values are left out.
int neightbl_fill_param_info(skbuff* skb, neigh_table* tbl, neigh_parms* p, u32 pid, u32 seq, int type,
	unsigned flags)
{
	nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(ndtmsg), flags);
	if (!nlh)
		return -EMSGSIZE;
	auto* m = static_cast<ndtmsg*>(nlmsg_data(nlh));
	m->ndtm_family = tbl->family;
	m->ndtm_pad1 = 0;
	m->ndtm_pad2 = 0;
	if (nla_put(skb, NDTA_NAME, strlen(tbl->id) + 1, tbl->id) || neightbl_fill_parms(skb, p) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// args[0] table, args[1] parameter set.
int neightbl_dump_info(skbuff* skb, netlink_callback* cb)
{
	int family = static_cast<const u8*>(nlmsg_data(cb->nlh))[0];
	int tidx = 0, s_t = cb->args[0];
	for (neigh_table* tbl = neigh_table_first(); tbl; tbl = tbl->next, tidx++) {
		if (tidx < s_t || (family && tbl->family != family))
			continue;
		// The saved position applies just to the table where the last call stopped; later tables
		// start from 0.
		int s_n = tidx == s_t ? cb->args[1] : 0;
		int nidx = 0;
		// Position 0 is the table message itself. With args of 1 and 2, table 1 skips that message
		// and its first further set and resumes with the second.
		if (nidx >= s_n && neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb)->pid, cb->nlh->nlmsg_seq,
			RTM_NEWNEIGHTBL, NLM_F_MULTI) <= 0) {
			cb->args[0] = tidx;
			cb->args[1] = nidx;
			return static_cast<int>(skb->len);
		}
		nidx++;
		bh_guard bh;
		read_lock_guard g(&tbl->lock);
		// Starts after the default set, already sent within position 0. The lock keeps the chain
		// steady during the walk.
		for (neigh_parms* p = tbl->parms.next; p; p = p->next, nidx++) {
			if (nidx < s_n)
				continue;
			if (neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb)->pid, cb->nlh->nlmsg_seq,
				RTM_NEWNEIGHTBL, NLM_F_MULTI) <= 0) {
				cb->args[0] = tidx;
				cb->args[1] = nidx;
				return static_cast<int>(skb->len);
			}
		}
	}
	cb->args[0] = tidx;
	cb->args[1] = 0;
	return static_cast<int>(skb->len);
}

// Rows are indexed by attribute type. The empty rows for the configuration and statistics leave
// those attributes unchecked, and neightbl_set does not read them.
const nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
	{}, { NLA_STRING, 0 }, { NLA_U32, 0 }, { NLA_U32, 0 }, { NLA_U32, 0 }, {}, { NLA_NESTED, 0 }, {},
	{ NLA_U64, 0 },
};
// These types let neightbl_set read values without checking lengths itself: 32 bits for counts, 64
// bits for times. The reference count and the current reachable time have empty rows because they
// are reported but cannot be set.
const nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
	{}, { NLA_U32, 0 }, {}, {}, { NLA_U64, 0 }, { NLA_U64, 0 }, { NLA_U64, 0 }, { NLA_U64, 0 }, { NLA_U32, 0 },
	{ NLA_U32, 0 }, { NLA_U32, 0 }, { NLA_U32, 0 }, { NLA_U64, 0 }, { NLA_U64, 0 }, { NLA_U32, 0 },
	{ NLA_U64, 0 },
};

// A time in milliseconds from a 64-bit attribute, kept within an int.
int msecs_attr(const nlattr* a)
{
	u64 ms;
	// Copied bytewise because attributes are aligned to 4 bytes, which may not suit a 64-bit load.
	memcpy(&ms, nla_data(a), sizeof(ms));
	// The limit must come before the cast to 32 bits, which would otherwise cut off the high half:
	// 4294967297 ms would turn into 1 ms.
	if (ms > 0x7fffffff)
		ms = 0x7fffffff;
	return static_cast<int>(msecs_to_jiffies(static_cast<unsigned>(ms)));
}

// Changes a table found by name, and by family if one is given. Each check that can fail comes
// before the first assignment, so a refused request leaves the table as it was.
int neightbl_set(skbuff*, nlmsghdr* nlh, const nlattr**)
{
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_length(sizeof(ndtmsg))))
		return -EINVAL;
	const nlattr* tb[NDTA_MAX + 1] = {};
	auto* attrs = reinterpret_cast<const nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + nla_align(sizeof(ndtmsg)));
	int err = nla_parse(tb, NDTA_MAX, attrs, static_cast<int>(nlh->nlmsg_len) - nlmsg_total_size(sizeof(ndtmsg)),
		nl_neightbl_policy);
	if (err < 0)
		return err;
	if (!tb[NDTA_NAME])
		return -EINVAL;
	int family = static_cast<const ndtmsg*>(nlmsg_data(nlh))->ndtm_family;
	neigh_table* tbl;
	for (tbl = neigh_table_first(); tbl; tbl = tbl->next) {
		if (family && tbl->family != family)
			continue;
		if (!nla_strcmp(tb[NDTA_NAME], tbl->id))
			break;
	}
	if (!tbl)
		return -ENOENT;
	bh_guard bh;
	// Held to the end of the function, which keeps the parameter chain steady for the lookup and
	// shuts out dumps walking it.
	write_lock_guard g(&tbl->lock);
	if (tb[NDTA_PARMS]) {
		const nlattr* tbp[NDTPA_MAX + 1] = {};
		err = nla_parse(tbp, NDTPA_MAX, static_cast<const nlattr*>(nla_data(tb[NDTA_PARMS])), nla_len(tb[NDTA_PARMS]),
			nl_ntbl_parm_policy);
		if (err < 0)
			return err;
		// A missing index means 0, which asks neigh_parms_lookup for the set not tied to a device.
		int ifindex = tbp[NDTPA_IFINDEX] ? static_cast<int>(nla_get_u32(tbp[NDTPA_IFINDEX])) : 0;
		neigh_parms* p = neigh_parms_lookup(tbl, ifindex);
		if (!p)
			return -ENOENT;
		for (unsigned i = 1; i <= NDTPA_MAX; i++) {
			const nlattr* a = tbp[i];
			if (!a)
				continue;
			// Attributes without a case, such as the interface index, the reference count and the
			// current reachable time, are passed over without an error.
			switch (i) {
			case NDTPA_QUEUE_LEN:
				p->unres_qlen = nla_get_u32(a);
				break;
			case NDTPA_PROXY_QLEN:
				p->proxy_qlen = nla_get_u32(a);
				break;
			case NDTPA_APP_PROBES:
				p->app_solicit = nla_get_u32(a);
				break;
			case NDTPA_UCAST_PROBES:
				p->ucast_solicit = nla_get_u32(a);
				break;
			case NDTPA_MCAST_PROBES:
				p->mcast_solicit = nla_get_u32(a);
				break;
			case NDTPA_BASE_REACHABLE_TIME:
				p->base_reachable_time = msecs_attr(a);
				break;
			case NDTPA_GC_STALETIME:
				p->gc_stale_time = msecs_attr(a);
				break;
			case NDTPA_DELAY_PROBE_TIME:
				p->delay_first_probe_time = msecs_attr(a);
				break;
			case NDTPA_RETRANS_TIME:
				p->retrans_time = msecs_attr(a);
				break;
			case NDTPA_ANYCAST_DELAY:
				p->anycast_delay = msecs_attr(a);
				break;
			case NDTPA_PROXY_DELAY:
				p->proxy_delay = msecs_attr(a);
				break;
			case NDTPA_LOCKTIME:
				p->locktime = msecs_attr(a);
				break;
			}
		}
	}
	if (tb[NDTA_THRESH1])
		tbl->gc_thresh1 = nla_get_u32(tb[NDTA_THRESH1]);
	if (tb[NDTA_THRESH2])
		tbl->gc_thresh2 = nla_get_u32(tb[NDTA_THRESH2]);
	if (tb[NDTA_THRESH3])
		tbl->gc_thresh3 = nla_get_u32(tb[NDTA_THRESH3]);
	if (tb[NDTA_GC_INTERVAL])
		tbl->gc_interval = msecs_attr(tb[NDTA_GC_INTERVAL]);
	return 0;
}

// Reading tables is offered as a dump alone and changing them as a plain request alone.
// neigh_netlink_init calls this through the declaration at the top.
void neigh_table_netlink_init()
{
	rtnl_register(0, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info);
	rtnl_register(0, RTM_SETNEIGHTBL, neightbl_set, nullptr);
}

} // namespace
