// IPv4 reassembly: the queue record, its key and hash, insertion with the
// new data winning every overlap, the anti-wrap distance check, the time-out,
// the final glueing into one buffer with a chain, and the tunables.
#include <zuvex/net/net_sysctl.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/icmp.h>
#include <zuvex/net/inet_frag.h>
#include <zuvex/net/inetpeer.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/core.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jhash.h>
#include <zuvex/jiffies.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/sysctl.h>

int sysctl_ipfrag_secret_interval = 600000;
int sysctl_ipfrag_max_dist = 64;

namespace {

struct ipv4_frag_queue {
	inet_frag_queue q;
	u32 user;
	u32 saddr;
	u32 daddr;
	u16 id;
	u8 protocol;
	int iif;
	unsigned rid;
	inet_peer* peer;
};

// A queued fragment remembers its payload offset behind the IP control block.
struct ipfrag_skb_cb {
	ip_skb_cb h;
	int offset;
};
static_assert(sizeof(ipfrag_skb_cb) <= sizeof(skbuff::cb));
ipfrag_skb_cb* FRAG_CB(skbuff* skb) { return reinterpret_cast<ipfrag_skb_cb*>(skb->cb); }

struct ip4_create_arg {
	const iphdr* iph;
	u32 user;
};

inet_frags ip4_frags;
inet_frags_net ip4_frags_net = { .timeout = 30000, .high_thresh = 256 * 1024, .low_thresh = 192 * 1024 };

unsigned ipqhashfn(u16 id, u32 saddr, u32 daddr, u8 prot)
{
	return jhash_3words((static_cast<u32>(id) << 16) | prot, saddr, daddr, ip4_frags.rnd) & (INETFRAGS_HASHSZ - 1);
}

unsigned ip4_hashfn(inet_frag_queue* q)
{
	auto* ipq = reinterpret_cast<ipv4_frag_queue*>(q);
	return ipqhashfn(ipq->id, ipq->saddr, ipq->daddr, ipq->protocol);
}

int ip4_frag_match(inet_frag_queue* q, void* a)
{
	auto* qp = reinterpret_cast<ipv4_frag_queue*>(q);
	auto* arg = static_cast<ip4_create_arg*>(a);
	return qp->id == arg->iph->id && qp->saddr == arg->iph->saddr && qp->daddr == arg->iph->daddr &&
		qp->protocol == arg->iph->protocol && qp->user == arg->user;
}

void ip4_frag_init(inet_frag_queue* q, void* a)
{
	auto* qp = reinterpret_cast<ipv4_frag_queue*>(q);
	auto* arg = static_cast<ip4_create_arg*>(a);
	qp->protocol = arg->iph->protocol;
	qp->id = arg->iph->id;
	qp->saddr = arg->iph->saddr;
	qp->daddr = arg->iph->daddr;
	qp->user = arg->user;
	qp->peer = sysctl_ipfrag_max_dist ? inet_peer_find(arg->iph->saddr, 1) : nullptr;
}

void ip4_frag_free(inet_frag_queue* q)
{
	auto* qp = reinterpret_cast<ipv4_frag_queue*>(q);
	if (qp->peer)
		inet_peer_release(qp->peer);
}

void ipq_put(ipv4_frag_queue* ipq) { inet_frag_put(&ipq->q, &ip4_frags); }
void ipq_kill(ipv4_frag_queue* ipq) { inet_frag_kill(&ipq->q, &ip4_frags); }

void frag_kfree_skb(skbuff* skb, int* work)
{
	if (work)
		*work -= skb->footprint;
	atomic_sub(skb->footprint, &ip4_frags_net.mem);
	kfree_skb(skb);
}

void ip_evictor()
{
	int evicted = inet_frag_evictor(&ip4_frags_net, &ip4_frags);
	if (evicted)
		ip_stats_add(IPSTATS_MIB_REASMFAILS, evicted);
}

void ip_expire(unsigned long data)
{
	auto* qp = reinterpret_cast<ipv4_frag_queue*>(data);
	{
		spin_guard g(&qp->q.lock);
		if (!(qp->q.last_in & INET_FRAG_COMPLETE)) {
			ipq_kill(qp);
			ip_stats_inc(IPSTATS_MIB_REASMTIMEOUT);
			ip_stats_inc(IPSTATS_MIB_REASMFAILS);
			// Time exceeded only when the first fragment came, through
			// the device it came by.
			if ((qp->q.last_in & INET_FRAG_FIRST_IN) && qp->q.fragments) {
				skbuff* head = qp->q.fragments;
				if (net_device* dev = dev_get_by_index(&init_net, qp->iif)) {
					head->dev = dev;
					icmp_send(head, ICMP_TIME_EXCEEDED, ICMP_EXC_FRAGTIME, 0);
					head->dev = nullptr;
					netdev_ref_put(dev);
				}
			}
		}
	}
	ipq_put(qp);
}

ipv4_frag_queue* ip_find(const iphdr* iph, u32 user) __no_lock_analysis
{
	ip4_create_arg arg = { iph, user };
	read_lock(&ip4_frags.lock);
	unsigned hash = ipqhashfn(iph->id, iph->saddr, iph->daddr, iph->protocol);
	inet_frag_queue* q = inet_frag_find(&ip4_frags_net, &ip4_frags, &arg, hash);
	if (!q) {
		if (net_msg_warn && net_ratelimit())
			printk(KERN_ERR "ip_frag_create: no memory left !\n");
		return nullptr;
	}
	return reinterpret_cast<ipv4_frag_queue*>(q);
}

// Re-initialises a queue whose source sent too many other fragments in
// between; false when the queue is being expired and must be killed.
bool ip_frag_reinit(ipv4_frag_queue* qp)
{
	if (!mod_timer(&qp->q.timer, jiffies + qp->q.net->timeout)) {
		atomic_inc(&qp->q.refcnt);
		return false;
	}
	skbuff* fp = qp->q.fragments;
	while (fp) {
		skbuff* next = fp->next;
		frag_kfree_skb(fp, nullptr);
		fp = next;
	}
	qp->q.last_in = 0;
	qp->q.len = 0;
	qp->q.meat = 0;
	qp->q.fragments = nullptr;
	qp->q.fragments_tail = nullptr;
	qp->iif = 0;
	return true;
}

bool ip_frag_too_far(ipv4_frag_queue* qp)
{
	inet_peer* peer = qp->peer;
	unsigned max = static_cast<unsigned>(sysctl_ipfrag_max_dist);
	if (!peer || !max)
		return false;
	unsigned start = qp->rid;
	unsigned end = static_cast<unsigned>(atomic_inc_return(&peer->frag_count));
	qp->rid = end;
	bool rc = qp->q.fragments && (end - start) > max;
	if (rc)
		ip_stats_inc(IPSTATS_MIB_REASMFAILS);
	return rc;
}

// Trims to len bytes; a complete hardware sum no longer covers the data.
[[nodiscard]] int pskb_trim_rcsum(skbuff* skb, unsigned len)
{
	if (len >= skb->len)
		return 0;
	if (skb->ip_summed == CHECKSUM_COMPLETE)
		skb->ip_summed = CHECKSUM_NONE;
	return pskb_trim(skb, len);
}

int ip_frag_reasm(ipv4_frag_queue* qp, skbuff* prev, net_device* dev)
{
	skbuff* head = qp->q.fragments;
	ipq_kill(qp);
	if (prev) {
		head = prev->next;
		skbuff* fp = skb_clone(head, GFP_ATOMIC);
		if (!fp)
			goto out_nomem;
		fp->next = head->next;
		if (!fp->next)
			qp->q.fragments_tail = fp;
		prev->next = fp;
		skb_morph(head, qp->q.fragments);
		head->next = qp->q.fragments->next;
		kfree_skb(qp->q.fragments);
		qp->q.fragments = head;
	}
	WARN_ON(!head);
	WARN_ON(FRAG_CB(head)->offset != 0);
	{
		unsigned ihlen = ip_hdrlen(head);
		unsigned len = ihlen + qp->q.len;
		if (len > 65535) {
			if (net_ratelimit())
				printk(KERN_INFO "Oversized IP packet from %pI4.\n", &qp->saddr);
			ip_stats_inc(IPSTATS_MIB_REASMFAILS);
			return -E2BIG;
		}
		if (skb_cloned(head) && pskb_expand_head(head, 0, 0, GFP_ATOMIC))
			goto out_nomem;
		// A head with a chain of its own hands it to an empty buffer
		// behind it, so the fragments can become the head's chain.
		if (skb_shinfo(head)->frag_chain) {
			skbuff* clone = alloc_skb(0, GFP_ATOMIC);
			if (!clone)
				goto out_nomem;
			clone->next = head->next;
			head->next = clone;
			skb_shinfo(clone)->frag_chain = skb_shinfo(head)->frag_chain;
			skb_shinfo(head)->frag_chain = nullptr;
			u32 plen = 0;
			for (unsigned i = 0; i < skb_shinfo(head)->frag_count; i++)
				plen += skb_shinfo(head)->frags[i].size;
			clone->len = clone->data_len = head->data_len - plen;
			head->data_len -= clone->len;
			head->len -= clone->len;
			clone->csum = 0;
			clone->ip_summed = head->ip_summed;
			atomic_add(clone->footprint, &ip4_frags_net.mem);
		}
		skb_shinfo(head)->frag_chain = head->next;
		skb_push(head, static_cast<unsigned>(head->data - head->network_header));
		atomic_sub(head->footprint, &ip4_frags_net.mem);
		for (skbuff* fp = head->next; fp; fp = fp->next) {
			head->data_len += fp->len;
			head->len += fp->len;
			if (head->ip_summed != fp->ip_summed)
				head->ip_summed = CHECKSUM_NONE;
			else if (head->ip_summed == CHECKSUM_COMPLETE)
				head->csum = csum_add(head->csum, fp->csum);
			head->footprint += fp->footprint;
			atomic_sub(fp->footprint, &ip4_frags_net.mem);
		}
		head->next = nullptr;
		head->dev = dev;
		head->stamp = qp->q.stamp;
		iphdr* iph = ip_hdr(head);
		iph->frag_off = 0;
		iph->tot_len = htons(static_cast<u16>(len));
		ip_send_check(iph);
		ip_stats_inc(IPSTATS_MIB_REASMOKS);
		qp->q.fragments = nullptr;
		qp->q.fragments_tail = nullptr;
		return 0;
	}
out_nomem:
	if (net_msg_warn && net_ratelimit())
		printk(KERN_ERR "IP: queue_glue: no memory for gluing queue %p\n", static_cast<void*>(nullptr));
	ip_stats_inc(IPSTATS_MIB_REASMFAILS);
	return -ENOMEM;
}

int ip_frag_queue(ipv4_frag_queue* qp, skbuff* skb)
{
	int err = -ENOENT;
	skbuff* prev = nullptr;
	skbuff* next;
	net_device* dev;
	int offset, end, flags, ihl;

	if (qp->q.last_in & INET_FRAG_COMPLETE)
		goto err;
	if (!(IPCB(skb)->flags & IPSKB_FRAG_COMPLETE) && ip_frag_too_far(qp) && !ip_frag_reinit(qp)) {
		ipq_kill(qp);
		err = -ETIMEDOUT;
		goto err;
	}
	offset = ntohs(ip_hdr(skb)->frag_off);
	flags = offset & ~IP_OFFSET;
	offset = (offset & IP_OFFSET) << 3;
	ihl = static_cast<int>(ip_hdrlen(skb));
	end = offset + static_cast<int>(skb->len) - ihl;
	err = -EINVAL;
	if (!(flags & IP_MF)) {
		if (end < static_cast<int>(qp->q.len) ||
			((qp->q.last_in & INET_FRAG_LAST_IN) && end != static_cast<int>(qp->q.len)))
			goto err;
		qp->q.last_in |= INET_FRAG_LAST_IN;
		qp->q.len = end;
	} else {
		if (end & 7) {
			end &= ~7;
			if (skb->ip_summed != CHECKSUM_UNNECESSARY)
				skb->ip_summed = CHECKSUM_NONE;
		}
		if (end > static_cast<int>(qp->q.len)) {
			if (qp->q.last_in & INET_FRAG_LAST_IN)
				goto err;
			qp->q.len = end;
		}
	}
	if (end == offset)
		goto err;
	err = -ENOMEM;
	if (!pskb_may_pull(skb, ihl))
		goto err;
	skb_pull(skb, ihl);
	err = pskb_trim_rcsum(skb, end - offset);
	if (err)
		goto err;

	for (next = qp->q.fragments; next; next = next->next) {
		if (FRAG_CB(next)->offset >= offset)
			break;
		prev = next;
	}
	if (prev) {
		int i = FRAG_CB(prev)->offset + static_cast<int>(prev->len) - offset;
		if (i > 0) {
			offset += i;
			err = -EINVAL;
			if (end <= offset)
				goto err;
			err = -ENOMEM;
			if (!pskb_may_pull(skb, i))
				goto err;
			skb_pull(skb, i);
			if (skb->ip_summed != CHECKSUM_UNNECESSARY)
				skb->ip_summed = CHECKSUM_NONE;
		}
	}
	err = -ENOMEM;
	while (next && FRAG_CB(next)->offset < end) {
		int i = end - FRAG_CB(next)->offset;
		if (i < static_cast<int>(next->len)) {
			if (!pskb_may_pull(next, i))
				goto err;
			skb_pull(next, i);
			FRAG_CB(next)->offset += i;
			qp->q.meat -= i;
			if (next->ip_summed != CHECKSUM_UNNECESSARY)
				next->ip_summed = CHECKSUM_NONE;
			break;
		}
		skbuff* free_it = next;
		next = next->next;
		if (prev)
			prev->next = next;
		else
			qp->q.fragments = next;
		qp->q.meat -= free_it->len;
		frag_kfree_skb(free_it, nullptr);
	}
	FRAG_CB(skb)->offset = offset;
	skb->next = next;
	if (!next)
		qp->q.fragments_tail = skb;
	if (prev)
		prev->next = skb;
	else
		qp->q.fragments = skb;
	dev = skb->dev;
	if (dev) {
		qp->iif = dev->ifindex;
		skb->dev = nullptr;
	}
	qp->q.stamp = skb->stamp;
	qp->q.meat += skb->len;
	atomic_add(skb->footprint, &ip4_frags_net.mem);
	if (offset == 0)
		qp->q.last_in |= INET_FRAG_FIRST_IN;
	if (qp->q.last_in == (INET_FRAG_FIRST_IN | INET_FRAG_LAST_IN) && qp->q.meat == qp->q.len)
		return ip_frag_reasm(qp, prev, dev);
	{
		write_lock_guard g(&ip4_frags.lock);
		list_move_tail(&qp->q.lru_list, &ip4_frags_net.lru_list);
	}
	return -EINPROGRESS;
err:
	kfree_skb(skb);
	return err;
}

int zero = 0;

sysctl_table ip4_frags_ns_table[] = {
	{ .ctl_name = 27, .procname = "ipfrag_high_thresh", .data = &ip4_frags_net.high_thresh,
		.maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
	{ .ctl_name = 28, .procname = "ipfrag_low_thresh", .data = &ip4_frags_net.low_thresh, .maxlen = sizeof(int),
		.mode = 0644, .proc_handler = proc_dointvec },
	{ .ctl_name = 29, .procname = "ipfrag_time", .data = &ip4_frags_net.timeout, .maxlen = sizeof(int),
		.mode = 0644, .proc_handler = proc_dointvec_jiffies },
	{},
};

sysctl_table ip4_frags_ctl_table[] = {
	{ .ctl_name = 101, .procname = "ipfrag_secret_interval", .data = &sysctl_ipfrag_secret_interval,
		.maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_jiffies },
	{ .ctl_name = 102, .procname = "ipfrag_max_dist", .data = &sysctl_ipfrag_max_dist, .maxlen = sizeof(int),
		.mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &zero },
	{},
};

const sysctl_path net_ipv4_path[] = { { 3, "net" }, { 5, "ipv4" }, {} };

sysctl_table_header* ip4_frags_ctl_header;
sysctl_table_header* ip4_frags_ns_header;

} // namespace

int ip_defrag(skbuff* skb, u32 user)
{
	ip_stats_inc(IPSTATS_MIB_REASMREQDS);
	if (atomic_read(&ip4_frags_net.mem) > ip4_frags_net.high_thresh)
		ip_evictor();
	ipv4_frag_queue* qp = ip_find(ip_hdr(skb), user);
	if (!qp) {
		ip_stats_inc(IPSTATS_MIB_REASMFAILS);
		kfree_skb(skb);
		return -ENOMEM;
	}
	int ret;
	{
		spin_guard g(&qp->q.lock);
		ret = ip_frag_queue(qp, skb);
	}
	ipq_put(qp);
	return ret;
}

int ip_reasm_queue_count(net_namespace*) { return ip4_frags_net.nqueues; }
int ip_reasm_memory(net_namespace*) { return atomic_read(&ip4_frags_net.mem); }
inet_frags_net* ip_reasm_net(net_namespace*) { return &ip4_frags_net; }

// The system's and the first namespace's fragment tunables, both or
// neither: a half registered set is taken back.
int ip_reasm_sysctl_register()
{
	sysctl_table_header* ctl = register_net_sysctl_rotable(net_ipv4_path, ip4_frags_ctl_table);
	if (!ctl)
		return -ENOMEM;
	sysctl_table_header* ns = register_net_sysctl_table(&init_net, net_ipv4_path, ip4_frags_ns_table);
	if (!ns) {
		unregister_net_sysctl_table(ctl);
		return -ENOMEM;
	}
	ip4_frags_ctl_header = ctl;
	ip4_frags_ns_header = ns;
	return 0;
}

void ip_reasm_sysctl_unregister()
{
	if (ip4_frags_ns_header)
		unregister_net_sysctl_table(ip4_frags_ns_header);
	if (ip4_frags_ctl_header)
		unregister_net_sysctl_table(ip4_frags_ctl_header);
	ip4_frags_ns_header = ip4_frags_ctl_header = nullptr;
}

void __init ip_reasm_boot_init()
{
	// Reassembly works with its defaults without the files.
	if (ip_reasm_sysctl_register())
		printk(KERN_ERR "IP: cannot register the fragment tunables\n");
	inet_frags_init_net(&ip4_frags_net);
	ip4_frags.hashfn = ip4_hashfn;
	ip4_frags.constructor = ip4_frag_init;
	ip4_frags.destructor = ip4_frag_free;
	ip4_frags.skb_free = nullptr;
	ip4_frags.qsize = sizeof(ipv4_frag_queue);
	ip4_frags.match = ip4_frag_match;
	ip4_frags.frag_expire = ip_expire;
	ip4_frags.secret_interval = &sysctl_ipfrag_secret_interval;
	inet_frags_init(&ip4_frags);
}
