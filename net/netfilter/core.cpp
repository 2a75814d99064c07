// Netfilter core: the hook lists with their traversal and verdicts,
// queueing to a back end and reinjection, the loggers, the per-family
// operations, the socket-option ranges, /proc/net/netfilter and
// skb_make_writable.  In this system nothing registers yet; everything
// works for whatever does.
#include <zuvex/net/netfilter.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/panic.h>
#include <zuvex/proc_fs.h>
#include <zuvex/rcupdate.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Runs packets through the functions registered for their family and hook point, in priority
// order, and acts on the first verdict other than accept or repeat. nf_hook_slow starts a walk; a
// queued packet is kept in a record with its place in the list, and nf_reinject resumes there once
// the back end has decided. Writers change the tables under mutexes while packet paths read them
// under rcu_read_lock, so removing a hook, family, queue back end or logger ends with
// synchronize_rcu. Socket-option ranges rely on their mutex instead. netfilter_init must run
// before the first hook is registered.
list_head nf_hooks[NPROTO_NF][NF_MAX_HOOKS];

namespace {

mutex nf_hook_mutex = { {1}, {}, { &nf_hook_mutex.wait_list, &nf_hook_mutex.wait_list } };
const nf_family_ops* nf_afinfo[NPROTO_NF];
mutex afinfo_mutex = { {1}, {}, { &afinfo_mutex.wait_list, &afinfo_mutex.wait_list } };
const nf_queue_backend* queue_handler[NPROTO_NF];
mutex queue_handler_mutex = { {1}, {}, { &queue_handler_mutex.wait_list, &queue_handler_mutex.wait_list } };
const nf_log_backend* nf_loggers[NPROTO_NF];
mutex nf_log_mutex = { {1}, {}, { &nf_log_mutex.wait_list, &nf_log_mutex.wait_list } };
list_head nf_sockopts = { &nf_sockopts, &nf_sockopts };
mutex nf_sockopt_mutex = { {1}, {}, { &nf_sockopt_mutex.wait_list, &nf_sockopt_mutex.wait_list } };

nf_hook_entry* entry_of(list_head* l) { return container_of(l, &nf_hook_entry::list); }

// Continues after *i through head: the first verdict other than accept,
// with *i at its entry; the end of the list gives accept.
unsigned nf_iterate(list_head* head, skbuff* skb, unsigned hook, const net_device* indev,
	const net_device* outdev, list_head** i, nf_okfn okfn, int hook_thresh)
{
	// Moving on first lets one loop serve both uses: with *i at head it begins with the first
	// hook, with *i at an entry it resumes after it.
	for (*i = (*i)->next; *i != head; *i = (*i)->next) {
		nf_hook_entry* elem = entry_of(*i);
		if (hook_thresh > elem->priority)
			continue;
	repeat:
		unsigned verdict = elem->hook(hook, skb, indev, outdev, okfn);
		if (verdict != NF_ACCEPT) {
			if (verdict != NF_REPEAT)
				return verdict;
			// Asks the same hook again without limit, so a hook must not answer NF_REPEAT for
			// ever.
			goto repeat;
		}
	}
	return NF_ACCEPT;
}

// Queues one packet: 1 when it is gone (queued or dropped), 0 when the
// hook's owner is going away and traversal goes on.
int nf_queue_one(skbuff* skb, list_head* elem, u8 pf, unsigned hook, net_device* indev, net_device* outdev,
	nf_okfn okfn, unsigned queuenum)
{
	const nf_queue_backend* qh = queue_handler[pf];
	const nf_family_ops* afinfo = nf_afinfo[pf];
	nf_queued_packet* entry = nullptr;
	// The extra route_key_size bytes give saveroute room behind the record, and one kfree releases
	// both. Callers hold the RCU read lock, so the allocation must not sleep.
	if (qh && afinfo)
		entry = static_cast<nf_queued_packet*>(kmalloc(sizeof(*entry) + afinfo->route_key_size, GFP_ATOMIC));
	// With no back end, no family operations or no memory the packet is dropped, which also counts
	// as gone.
	if (!entry) {
		kfree_skb(skb);
		return 1;
	}
	entry->skb = skb;
	entry->elem = entry_of(elem);
	entry->pf = pf;
	entry->hook = hook;
	entry->indev = indev;
	entry->outdev = outdev;
	entry->okfn = okfn;
	if (afinfo->saveroute)
		afinfo->saveroute(skb, entry);
	// A negative result leaves the record here to be freed with the packet; otherwise the back end
	// keeps both until nf_reinject.
	if (qh->outfn(entry, queuenum) < 0) {
		kfree_skb(skb);
		kfree(entry);
	}
	return 1;
}

} // namespace

int nf_register_hook(nf_hook_entry* reg)
{
	mutex_guard g(&nf_hook_mutex, lock_wait::interruptible);
	if (g.error())
		return g.error();
	list_head* head = &nf_hooks[reg->pf][reg->hooknum];
	list_head* pos = head->next;
	// Stops at the first entry with a larger priority number, so equal priorities keep their order
	// of registration: a new 0 in -100, 0, 100 goes just before 100. If none is larger, pos ends
	// at head and the entry goes last.
	for (; pos != head; pos = pos->next)
		if (reg->priority < entry_of(pos)->priority)
			break;
	// Published with preemption off: readers walk with it off too.
	preempt_guard pg;
	list_add_tail(&reg->list, pos);
	return 0;
}

void nf_unregister_hook(nf_hook_entry* reg)
{
	{
		mutex_guard g(&nf_hook_mutex);
		preempt_guard pg;
		list_del(&reg->list);
	}
	// Waits, with the mutex and the preemption guard already released, until walks that may have
	// reached the entry are over.
	synchronize_rcu();
}

int nf_register_hooks(nf_hook_entry* reg, unsigned n)
{
	for (unsigned i = 0; i < n; i++) {
		int err = nf_register_hook(&reg[i]);
		if (err) {
			// Entries 0 to i - 1 are in place and come out again, so the caller gets all or none.
			if (i > 0)
				nf_unregister_hooks(reg, i);
			return err;
		}
	}
	return 0;
}

void nf_unregister_hooks(nf_hook_entry* reg, unsigned n)
{
	while (n-- > 0)
		nf_unregister_hook(&reg[n]);
}


// Returns 1 when the packet is still the caller's to pass on, -1 when it was dropped and freed, 0
// when it was queued or stolen; after -1 or 0 the caller must not touch it. okfn is not called
// here, only handed to the hooks and the queue record.
int nf_hook_slow(int pf, unsigned hook, skbuff* skb, net_device* indev, net_device* outdev, nf_okfn okfn,
	int hook_thresh)
{
	rcu_read_lock();
	list_head* head = &nf_hooks[pf][hook];
	list_head* elem = head;
	int ret;
next_hook:
	unsigned verdict = nf_iterate(head, skb, hook, indev, outdev, &elem, okfn, hook_thresh);
	if (verdict == NF_ACCEPT || verdict == NF_STOP) {
		ret = 1;
	} else if ((verdict & NF_VERDICT_MASK) == NF_DROP) {
		kfree_skb(skb);
		ret = -1;
	} else if ((verdict & NF_VERDICT_MASK) == NF_QUEUE) {
		// The upper bits carry the queue number: (3 << NF_VERDICT_BITS) | NF_QUEUE means queue 3.
		// elem still stands at the hook that asked, which is where nf_reinject picks up.
		if (!nf_queue_one(skb, elem, pf, hook, indev, outdev, okfn, verdict >> NF_VERDICT_BITS))
			goto next_hook;
		ret = 0;
	} else {
		ret = 0;    // stolen
	}
	rcu_read_unlock();
	return ret;
}

void nf_reinject(nf_queued_packet* entry, unsigned verdict)
{
	skbuff* skb = entry->skb;
	list_head* elem = &entry->elem->list;
	rcu_read_lock();
	if (verdict == NF_REPEAT) {
		// nf_iterate moves on before it calls, so stepping back one entry makes it call the same
		// hook again.
		elem = elem->prev;
		verdict = NF_ACCEPT;
	}
	if (verdict == NF_ACCEPT) {
		// The family may have to route the packet anew after its time in the queue; if that fails,
		// or there are no family operations, it is dropped.
		const nf_family_ops* afinfo = nf_afinfo[entry->pf];
		if (!afinfo || (afinfo->reroute && afinfo->reroute(skb, entry) < 0))
			verdict = NF_DROP;
	}
next_hook:
	// Accept walks the remaining hooks, while NF_STOP goes straight to okfn.
	if (verdict == NF_ACCEPT)
		verdict = nf_iterate(&nf_hooks[entry->pf][entry->hook], skb, entry->hook, entry->indev, entry->outdev,
			&elem, entry->okfn, NF_IP_PRI_FIRST);
	switch (verdict & NF_VERDICT_MASK) {
	case NF_ACCEPT:
	case NF_STOP:
		// okfn runs with bottom halves off, whatever context the back end calls from.
		local_bh_disable();
		entry->okfn(skb);
		local_bh_enable();
		break;
	case NF_STOLEN:
		break;
	case NF_QUEUE:
		if (!nf_queue_one(skb, elem, entry->pf, entry->hook, entry->indev, entry->outdev, entry->okfn,
			    verdict >> NF_VERDICT_BITS)) {
			verdict = NF_ACCEPT;
			goto next_hook;
		}
		break;
	default:
		kfree_skb(skb);
	}
	rcu_read_unlock();
	kfree(entry);
}

int nf_register_afinfo(const nf_family_ops* afinfo)
{
	mutex_guard g(&afinfo_mutex, lock_wait::interruptible);
	if (g.error())
		return g.error();
	nf_afinfo[afinfo->family] = afinfo;
	return 0;
}

void nf_unregister_afinfo(const nf_family_ops* afinfo)
{
	{
		mutex_guard g(&afinfo_mutex);
		nf_afinfo[afinfo->family] = nullptr;
	}
	synchronize_rcu();
}

int nf_register_queue_handler(int pf, const nf_queue_backend* qh)
{
	if (pf < 0 || pf >= NPROTO_NF)
		return -EINVAL;
	mutex_guard g(&queue_handler_mutex);
	// -EEXIST says that this back end already has the family, -EBUSY that another one does.
	if (queue_handler[pf] == qh)
		return -EEXIST;
	if (queue_handler[pf])
		return -EBUSY;
	queue_handler[pf] = qh;
	return 0;
}

int nf_unregister_queue_handler(int pf, const nf_queue_backend* qh)
{
	if (pf < 0 || pf >= NPROTO_NF)
		return -EINVAL;
	{
		mutex_guard g(&queue_handler_mutex);
		// A back end cannot clear a slot held by another; a slot that is already empty counts as
		// success.
		if (queue_handler[pf] && queue_handler[pf] != qh)
			return -EINVAL;
		queue_handler[pf] = nullptr;
	}
	synchronize_rcu();
	return 0;
}

void nf_unregister_queue_handlers(const nf_queue_backend* qh)
{
	{
		mutex_guard g(&queue_handler_mutex);
		for (auto& h : queue_handler)
			if (h == qh)
				h = nullptr;
	}
	synchronize_rcu();
}

int nf_log_register(int pf, const nf_log_backend* logger)
{
	if (pf < 0 || pf >= NPROTO_NF)
		return -EINVAL;
	mutex_guard g(&nf_log_mutex, lock_wait::interruptible);
	if (g.error())
		return g.error();
	if (nf_loggers[pf] == logger)
		return -EEXIST;
	if (nf_loggers[pf])
		return -EBUSY;
	nf_loggers[pf] = logger;
	return 0;
}

void nf_log_unregister(const nf_log_backend* logger)
{
	{
		mutex_guard g(&nf_log_mutex);
		for (auto& l : nf_loggers)
			if (l == logger)
				l = nullptr;
	}
	synchronize_rcu();
}

void nf_log_unregister_pf(int pf)
{
	if (pf < 0 || pf >= NPROTO_NF)
		return;
	{
		mutex_guard g(&nf_log_mutex);
		nf_loggers[pf] = nullptr;
	}
	synchronize_rcu();
}

void nf_log_packet(int pf, unsigned hooknum, const skbuff* skb, const net_device* in, const net_device* out,
	const void* loginfo, const char* fmt, ...)
{
	rcu_read_lock();
	// An out-of-range pf is treated like a family without a logger, and nothing is formatted.
	const nf_log_backend* logger = pf >= 0 && pf < NPROTO_NF ? nf_loggers[pf] : nullptr;
	if (logger) {
		char prefix[128];
		va_list args;
		va_start(args, fmt);
		vsnprintf(prefix, sizeof(prefix), fmt, args);
		va_end(args);
		logger->logfn(pf, hooknum, skb, in, out, loginfo, prefix);
	}
	rcu_read_unlock();
}

namespace {

// Upper ends are exclusive: 64 to 68 and 68 to 70 give 68 < 68, which is false, so neighbouring
// ranges may coexist.
bool ranges_overlap(int a, int b, int c, int d) { return a < d && c < b; }

} // namespace

int nf_register_sockopt(nf_sockopt_range* reg)
{
	mutex_guard g(&nf_sockopt_mutex, lock_wait::interruptible);
	if (g.error())
		return -EINTR;
	for (nf_sockopt_range* ops : list_items(&nf_sockopts, &nf_sockopt_range::list)) {
		// Set and get ranges are compared separately, so one owner's set numbers may equal
		// another's get numbers.
		if (ops->pf == reg->pf &&
			(ranges_overlap(ops->set_optmin, ops->set_optmax, reg->set_optmin, reg->set_optmax) ||
				ranges_overlap(ops->get_optmin, ops->get_optmax, reg->get_optmin, reg->get_optmax)))
			return -EBUSY;
	}
	list_add(&reg->list, &nf_sockopts);
	return 0;
}

void nf_unregister_sockopt(nf_sockopt_range* reg)
{
	mutex_guard g(&nf_sockopt_mutex);
	list_del(&reg->list);
}

namespace {

// Writes *err only when it returns null: -EINTR if the wait for the lock was broken off,
// -ENOPROTOOPT if no range of the family covers val.
nf_sockopt_range* nf_sockopt_find(int pf, int val, bool get, int* err)
{
	mutex_guard g(&nf_sockopt_mutex, lock_wait::interruptible);
	if (g.error()) {
		*err = -EINTR;
		return nullptr;
	}
	for (nf_sockopt_range* ops : list_items(&nf_sockopts, &nf_sockopt_range::list)) {
		if (ops->pf != pf)
			continue;
		if (get ? (val >= ops->get_optmin && val < ops->get_optmax)
			: (val >= ops->set_optmin && val < ops->set_optmax))
			return ops;
	}
	*err = -ENOPROTOOPT;
	return nullptr;
}

} // namespace

int nf_setsockopt(sock* sk, int pf, int val, user_ptr<char> opt, unsigned len)
{
	int err;
	nf_sockopt_range* ops = nf_sockopt_find(pf, val, false, &err);
	if (!ops)
		return err;
	return ops->set(sk, val, opt, len);
}

int nf_getsockopt(sock* sk, int pf, int val, user_ptr<char> opt, int* len)
{
	int err;
	nf_sockopt_range* ops = nf_sockopt_find(pf, val, true, &err);
	if (!ops)
		return err;
	return ops->get(sk, val, opt, len);
}

// Makes the first writable_len bytes linear and private to this skb; returns 1 on success and 0 on
// failure. Header pointers taken before the call must be read again, since the data may have
// moved.
int skb_make_writable(skbuff* skb, unsigned writable_len)
{
	if (writable_len > skb->len)
		return 0;
	if (!skb_cloned(skb) && writable_len <= skb_headlen(skb))
		return 1;
	if (writable_len <= skb_headlen(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return 0;
	if (writable_len > skb_headlen(skb)) {
		if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
			return 0;
		// With 100 linear bytes and a writable_len of 140, this pulls in 40 more from the rest of
		// the packet.
		if (!__pskb_pull_tail(skb, writable_len - skb_headlen(skb)))
			return 0;
	}
	return 1;
}

// /proc/net/netfilter ---------------------------------------------------------------------

namespace {

// The position is the family number, and the element handed on is pos itself, which the show
// functions read back as the family.
void* nf_seq_start(seq_stream*, loff_t* pos) { return *pos < NPROTO_NF ? pos : nullptr; }
void* nf_seq_next(seq_stream*, void* v, loff_t* pos)
{
	(*pos)++;
	return *pos < NPROTO_NF ? pos : nullptr;
}
void nf_seq_stop(seq_stream*, void*) {}

int nf_log_seq_show(seq_stream* s, void* v)
{
	loff_t pf = *static_cast<loff_t*>(v);
	rcu_read_lock();
	const nf_log_backend* logger = nf_loggers[pf];
	if (logger)
		seq_printf(s, "%2lld %s\n", static_cast<long long>(pf), logger->name);
	else
		seq_printf(s, "%2lld NONE\n", static_cast<long long>(pf));
	rcu_read_unlock();
	return 0;
}

int nf_queue_seq_show(seq_stream* s, void* v)
{
	loff_t pf = *static_cast<loff_t*>(v);
	rcu_read_lock();
	const nf_queue_backend* qh = queue_handler[pf];
	if (qh)
		seq_printf(s, "%2lld %s\n", static_cast<long long>(pf), qh->name);
	else
		seq_printf(s, "%2lld NONE\n", static_cast<long long>(pf));
	rcu_read_unlock();
	return 0;
}

const seq_ops nflog_seq_ops = { nf_seq_start, nf_seq_stop, nf_seq_next, nf_log_seq_show };
const seq_ops nfqueue_seq_ops = { nf_seq_start, nf_seq_stop, nf_seq_next, nf_queue_seq_show };

int nflog_open(inode*, file* f) { return seq_open(f, &nflog_seq_ops); }
int nfqueue_open(inode*, file* f) { return seq_open(f, &nfqueue_seq_ops); }

const file_ops nflog_file_ops = { .llseek = seq_lseek, .read = seq_read, .open = nflog_open, .release = seq_release };
const file_ops nfqueue_file_ops = { .llseek = seq_lseek, .read = seq_read, .open = nfqueue_open, .release = seq_release };

int __init netfilter_init()
{
	// A static head starts as all zeros; it must point at itself before nf_register_hook or
	// nf_iterate can walk the list.
	for (auto& pf : nf_hooks)
		for (auto& h : pf)
			INIT_LIST_HEAD(&h);
	proc_dir_entry* dir = proc_mkdir("netfilter", init_net.proc_net);
	if (!dir)
		panic("cannot create netfilter proc entry");
	if (!proc_create("nf_log", 0444, dir, &nflog_file_ops))
		panic("cannot initialize nf_log");
	if (!proc_create("nf_queue", 0444, dir, &nfqueue_file_ops))
		panic("cannot initialize nf_queue");
	return 0;
}

} // namespace

// This initcall level runs before device_initcall, so the lists are ready for hooks registered
// from there.
core_initcall(netfilter_init);
