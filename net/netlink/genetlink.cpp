// Generic netlink: the family table, operations and multicast groups,
// request dispatch, and the controller family "nlctrl".
#include <zuvex/security.h>
#include <zuvex/net/genetlink.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/socket.h>
#include <zuvex/bitops.h>
#include <zuvex/bug.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/mutex.h>
#include <zuvex/panic.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Keeps the registered generic netlink families and routes each request to the operation it names.
// A message enters at genl_rcv, which takes genl_mutex; genl_rcv_msg then finds the family by
// message type and the operation by command, parses the attributes and calls doit or starts a
// dump. Registration changes the same tables under the same mutex and announces changes through
// genl_ctrl_event. The controller is itself a family here, so user space looks up other families
// through the ordinary request path. genl_init must set up the hash chains before the first
// registration.
sock* genl_sock;

namespace {

// Guards the family chains, each family's operation and group lists, the group bitmap, and the
// attrbuf tables that requests parse into.
mutex genl_mutex = { {1}, {}, { &genl_mutex.wait_list, &genl_mutex.wait_list } };

constexpr unsigned GENL_FAM_TAB_SIZE = 16;
constexpr unsigned GENL_FAM_TAB_MASK = GENL_FAM_TAB_SIZE - 1;
// Chains are chosen by the low four bits of the id, so ids 16 and 32 share chain 0. Names are not
// hashed, and a lookup by name walks all chains.
list_head family_ht[GENL_FAM_TAB_SIZE];

// Used multicast group ids: group 0 is never handed out.
unsigned long mc_group_start = 0x1;
// Points at the static word until more ids are needed, then at heap memory. mc_groups_longs is its
// length in longs and must change with it.
unsigned long* mc_groups = &mc_group_start;
unsigned long mc_groups_longs = 1;

unsigned genl_family_hash(unsigned id) { return id & GENL_FAM_TAB_MASK; }

genl_family* genl_family_find_byid(unsigned id)
{
	for (genl_family* f : list_items(&family_ht[genl_family_hash(id)], &genl_family::family_list))
		if (f->id == id)
			return f;
	return nullptr;
}

genl_family* genl_family_find_byname(const char* name)
{
	for (unsigned i = 0; i < GENL_FAM_TAB_SIZE; i++)
		for (genl_family* f : list_items(&family_ht[i], &genl_family::family_list))
			if (strcmp(f->name, name) == 0)
				return f;
	return nullptr;
}

genl_ops* genl_get_cmd(u8 cmd, genl_family* family)
{
	for (genl_ops* ops : list_items(&family->ops_list, &genl_ops::ops_list))
		if (ops->cmd == cmd)
			return ops;
	return nullptr;
}

// The next automatic id: counting from 17, one wrap to 16 allowed.
unsigned genl_generate_id()
{
	// Static, so the search goes on from the last id given out and a freed id is not reused at
	// once.
	static unsigned id_gen_idx = GENL_ID_CTRL;
	// The count equals the size of the id range, so each id is tried once. The 0 returned when all
	// are taken cannot be mistaken for an id, since ids start at GENL_MIN_ID.
	for (int i = 0; i <= static_cast<int>(GENL_MAX_ID - GENL_MIN_ID); i++) {
		if (++id_gen_idx > GENL_MAX_ID)
			id_gen_idx = GENL_MIN_ID;
		if (!genl_family_find_byid(id_gen_idx))
			return id_gen_idx;
	}
	return 0;
}

genl_family genl_ctrl = {
	.id = GENL_ID_CTRL,
	.hdrsize = 0,
	.name = "nlctrl",
	.version = 0x2,
	.maxattr = CTRL_ATTR_MAX,
};

genl_multicast_group notify_grp = {
	.name = "notify",
};

// Filling controller messages --------------------------------------------------------

// One multicast group as the idx-th entry of a group list: its id and name.
[[nodiscard]] int ctrl_put_mcgrp(skbuff* skb, int idx, const genl_multicast_group* grp)
{
	// A failure leaves a half-written nest behind; the callers cancel the whole message, which
	// removes it.
	nlattr* nest = nla_nest_start(skb, idx);
	if (!nest || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp->id) ||
		nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
		return -EMSGSIZE;
	nla_nest_end(skb, nest);
	return 0;
}

// Writes one family description, for a reply, an event or a dump. The operation and group lists
// are nested with entries numbered from 1, and an empty list is left out altogether. On failure
// the message is cancelled, so an skb that already holds other families keeps only complete ones.
int ctrl_fill_info(genl_family* family, u32 pid, u32 seq, int flags, skbuff* skb, u8 cmd)
{
	void* hdr = genlmsg_put(skb, pid, seq, &genl_ctrl, flags, cmd);
	if (!hdr)
		return -1;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
		nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, family->id) || nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
		nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->hdrsize) || nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->maxattr))
		goto nla_put_failure;
	if (!list_empty(&family->ops_list)) {
		nlattr* nla_ops = nla_nest_start(skb, CTRL_ATTR_OPS);
		if (!nla_ops)
			goto nla_put_failure;
		int idx = 1;
		for (genl_ops* ops : list_items(&family->ops_list, &genl_ops::ops_list)) {
			nlattr* nest = nla_nest_start(skb, idx++);
			if (!nest || nla_put_u32(skb, CTRL_ATTR_OP_ID, ops->cmd) || nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, ops->flags))
				goto nla_put_failure;
			nla_nest_end(skb, nest);
		}
		nla_nest_end(skb, nla_ops);
	}
	if (!list_empty(&family->mcast_groups)) {
		nlattr* nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
		if (!nla_grps)
			goto nla_put_failure;
		int idx = 1;
		for (genl_multicast_group* grp : list_items(&family->mcast_groups, &genl_multicast_group::list))
			if (ctrl_put_mcgrp(skb, idx++, grp))
				goto nla_put_failure;
		nla_nest_end(skb, nla_grps);
	}
	return genlmsg_end(skb, hdr);
nla_put_failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

// Describes one group in the same nested form as a full family message, as entry 1. It reads
// grp->family, so the group must still be attached.
int ctrl_fill_mcgrp_info(genl_multicast_group* grp, u32 pid, u32 seq, int flags, skbuff* skb, u8 cmd)
{
	void* hdr = genlmsg_put(skb, pid, seq, &genl_ctrl, flags, cmd);
	if (!hdr)
		return -1;
	nlattr* nla_grps;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, grp->family->name) ||
		nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, grp->family->id))
		goto nla_put_failure;
	nla_grps = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
	if (!nla_grps || ctrl_put_mcgrp(skb, 1, grp))
		goto nla_put_failure;
	nla_nest_end(skb, nla_grps);
	return genlmsg_end(skb, hdr);
nla_put_failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

// Returns an skb the caller owns, or an error pointer, never null.
skbuff* ctrl_build_family_msg(genl_family* family, u32 pid, int seq, u8 cmd)
{
	skbuff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!skb)
		return ERR_PTR<skbuff>(-ENOBUFS);
	int err = ctrl_fill_info(family, pid, seq, 0, skb, cmd);
	if (err < 0) {
		kfree_skb(skb);
		return ERR_PTR<skbuff>(err);
	}
	return skb;
}

skbuff* ctrl_build_mcgrp_msg(genl_multicast_group* grp, u32 pid, int seq, u8 cmd)
{
	skbuff* skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
	if (!skb)
		return ERR_PTR<skbuff>(-ENOBUFS);
	int err = ctrl_fill_mcgrp_info(grp, pid, seq, 0, skb, cmd);
	if (err < 0) {
		kfree_skb(skb);
		return ERR_PTR<skbuff>(err);
	}
	return skb;
}

// Tells listeners on the notify group about a change. data is a family or a group depending on the
// event. A message that cannot be built is dropped, as the change itself has already been made.
void genl_ctrl_event(int event, void* data)
{
	// The controller registers itself before the socket exists, and there is nobody to tell yet.
	if (!genl_sock)
		return;
	skbuff* msg;
	switch (event) {
	case CTRL_CMD_NEWFAMILY:
	case CTRL_CMD_DELFAMILY:
		msg = ctrl_build_family_msg(static_cast<genl_family*>(data), 0, 0, event);
		break;
	case CTRL_CMD_NEWMCAST_GRP:
	case CTRL_CMD_DELMCAST_GRP:
		msg = ctrl_build_mcgrp_msg(static_cast<genl_multicast_group*>(data), 0, 0, event);
		break;
	default:
		return;     // operations events send nothing
	}
	if (IS_ERR(msg))
		return;
	(void)netlink_broadcast(genl_sock, msg, 0, GENL_ID_CTRL, GFP_KERNEL);
}

const nla_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
	[CTRL_ATTR_UNSPEC] = {},
	[CTRL_ATTR_FAMILY_ID] = { NLA_U16, 0 },
	[CTRL_ATTR_FAMILY_NAME] = { NLA_NUL_STRING, GENL_NAMSIZ - 1 },
};

// Fills one skb with as many families as fit and records where to go on. If chain 3 has two
// families written and the third does not fit, args become 3 and 2, and the next call skips those
// two. After the last chain args[0] is 16, so a further call adds nothing and returns the length
// of an empty skb, which ends the dump.
int ctrl_dumpfamily(skbuff* skb, netlink_callback* cb)
{
	int chains_to_skip = cb->args[0];
	int fams_to_skip = cb->args[1];
	int i, n = 0;
	for (i = chains_to_skip; i < static_cast<int>(GENL_FAM_TAB_SIZE); i++) {
		n = 0;
		for (genl_family* rt : list_items(&family_ht[i], &genl_family::family_list)) {
			if (i == chains_to_skip && n < fams_to_skip) {
				n++;
				continue;
			}
			if (ctrl_fill_info(rt, NETLINK_CB(cb->skb)->pid, cb->nlh->nlmsg_seq, NLM_F_MULTI, skb,
				    CTRL_CMD_NEWFAMILY) < 0)
				goto errout;
			n++;
		}
		fams_to_skip = 0;
	}
errout:
	cb->args[0] = i;
	cb->args[1] = n;
	return skb->len;
}

int ctrl_getfamily(skbuff*, genl_info* info)
{
	genl_family* res = nullptr;
	if (info->attrs[CTRL_ATTR_FAMILY_ID])
		res = genl_family_find_byid(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
	// With both attributes present the name decides, even if it finds nothing.
	if (info->attrs[CTRL_ATTR_FAMILY_NAME])
		res = genl_family_find_byname(static_cast<const char*>(nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME])));
	if (!res)
		return -ENOENT;
	skbuff* msg = ctrl_build_family_msg(res, info->snd_pid, info->snd_seq, CTRL_CMD_NEWFAMILY);
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	int err = genlmsg_unicast(msg, info->snd_pid);
	// A positive result from the unicast counts as success.
	return err > 0 ? 0 : err;
}

genl_ops genl_ctrl_ops = {
	.cmd = CTRL_CMD_GETFAMILY,
	.policy = ctrl_policy,
	.doit = ctrl_getfamily,
	.dumpit = ctrl_dumpfamily,
};

// Request handling ---------------------------------------------------------------------

// Runs with genl_mutex held (genl_rcv); a dump lets it go while it starts.
int genl_rcv_msg(skbuff* skb, nlmsghdr* nlh) __no_lock_analysis
{
	// The netlink message type is the family id.
	genl_family* family = genl_family_find_byid(nlh->nlmsg_type);
	if (!family)
		return -ENOENT;
	int hdrlen = GENL_HDRLEN + family->hdrsize;
	if (nlh->nlmsg_len < static_cast<u32>(nlmsg_length(hdrlen)))
		return -EINVAL;
	auto* hdr = static_cast<genlmsghdr*>(nlmsg_data(nlh));
	genl_ops* ops = genl_get_cmd(hdr->cmd, family);
	if (!ops)
		return -EOPNOTSUPP;
	if ((ops->flags & GENL_ADMIN_PERM) && security_netlink_recv(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (nlh->nlmsg_flags & NLM_F_DUMP) {
		if (!ops->dumpit)
			return -EOPNOTSUPP;
		// genl_init gives this same mutex to the socket for its dump callbacks, so it must be free
		// while the dump starts.
		mutex_unlock(&genl_mutex);
		int err = netlink_dump_start(genl_sock, skb, nlh, ops->dumpit, ops->done);
		// Taken again because genl_rcv unlocks it at the end.
		mutex_lock(&genl_mutex);
		return err;
	}
	if (!ops->doit)
		return -EOPNOTSUPP;
	if (family->attrbuf) {
		// The first length check used the unaligned header, so this can be negative. With hdrsize
		// 2, hdrlen is 6 and a 22-byte message passes there, but the attributes would begin at 16
		// + 8 = 24, giving -2.
		int attrlen = nlh->nlmsg_len - nlmsg_length(nla_align(hdrlen));
		if (attrlen < 0)
			return -EINVAL;
		int err = nla_parse(family->attrbuf, family->maxattr,
			reinterpret_cast<const nlattr*>(static_cast<char*>(nlmsg_data(nlh)) + nla_align(hdrlen)), attrlen,
			ops->policy);
		if (err < 0)
			return err;
	}
	genl_info info;
	info.snd_seq = nlh->nlmsg_seq;
	info.snd_pid = NETLINK_CB(skb)->pid;
	info.nlhdr = nlh;
	info.genlhdr = hdr;
	info.userhdr = static_cast<char*>(nlmsg_data(nlh)) + GENL_HDRLEN;
	// The table belongs to the family and is overwritten by its next request, so doit may use it
	// only while genl_mutex is held. It is null for a family with maxattr 0.
	info.attrs = family->attrbuf;
	return ops->doit(skb, &info);
}

void genl_rcv(skbuff* skb) __no_lock_analysis
{
	mutex_lock(&genl_mutex);
	(void)netlink_rcv_skb(skb, genl_rcv_msg);
	mutex_unlock(&genl_mutex);
}

} // namespace

// Registration --------------------------------------------------------------------------

int genl_register_mc_group(genl_family* family, genl_multicast_group* grp)
{
	BUG_ON(grp->name[0] == '\0');
	mutex_guard g(&genl_mutex);
	unsigned long id;
	// The notify group takes the fixed id that genl_ctrl_event broadcasts to; other groups get the
	// lowest free one.
	if (grp == &notify_grp) {
		id = GENL_ID_CTRL;
	} else {
		id = find_first_zero_bit(mc_groups, mc_groups_longs * BITS_PER_LONG);
	}
	// With 32-bit longs and one full word the search returns 32, which is past the end, so a
	// second word is added and 32 becomes the id.
	if (id >= mc_groups_longs * BITS_PER_LONG) {
		size_t nlen = (mc_groups_longs + 1) * sizeof(unsigned long);
		unsigned long* n;
		// The first word is static and must not be passed to krealloc, so its content is copied
		// into a zeroed heap block.
		if (mc_groups == &mc_group_start) {
			n = static_cast<unsigned long*>(kzalloc(nlen, GFP_KERNEL));
			if (!n)
				return -ENOMEM;
			mc_groups = n;
			*mc_groups = mc_group_start;
		} else {
			n = static_cast<unsigned long*>(krealloc(mc_groups, nlen, GFP_KERNEL));
			if (!n)
				return -ENOMEM;
			mc_groups = n;
			// krealloc does not clear the added word, and stray bits would look like ids in use.
			mc_groups[mc_groups_longs] = 0;
		}
		mc_groups_longs++;
	}
	// The socket must accept the larger group count before the id is handed out. On failure the
	// bit is still clear, so the id stays free.
	if (genl_sock) {
		int err = netlink_change_ngroups(genl_sock, mc_groups_longs * BITS_PER_LONG);
		if (err)
			return err;
	}
	grp->id = id;
	__set_bit(id, mc_groups);
	list_add_tail(&grp->list, &family->mcast_groups);
	grp->family = family;
	genl_ctrl_event(CTRL_CMD_NEWMCAST_GRP, grp);
	return 0;
}

namespace {

void __genl_unregister_mc_group(genl_family* family, genl_multicast_group* grp)
{
	BUG_ON(grp->family != family);
	// Subscribers are removed before the bit is cleared; otherwise the id's next owner would
	// inherit them.
	netlink_clear_multicast_users(genl_sock, grp->id);
	__clear_bit(grp->id, mc_groups);
	list_del(&grp->list);
	// Sent before id and family are reset, because the message is built from both.
	genl_ctrl_event(CTRL_CMD_DELMCAST_GRP, grp);
	grp->id = 0;
	grp->family = nullptr;
}

void genl_unregister_mc_groups(genl_family* family)
{
	// The safe walk is needed since each step unlinks the current entry.
	list_for_each_safe(pos, nx, &family->mcast_groups)
		__genl_unregister_mc_group(family, list_entry(pos, &genl_multicast_group::list));
}

} // namespace

void genl_unregister_mc_group(genl_family* family, genl_multicast_group* grp)
{
	mutex_guard g(&genl_mutex);
	__genl_unregister_mc_group(family, grp);
}

int genl_register_ops(genl_family* family, genl_ops* ops)
{
	if (!ops->dumpit && !ops->doit)
		return -EINVAL;
	mutex_guard g(&genl_mutex);
	if (genl_get_cmd(ops->cmd, family))
		return -EEXIST;
	// The capability flags are derived from the filled-in members, and user space sees them in the
	// controller's replies.
	if (ops->dumpit)
		ops->flags |= GENL_CMD_CAP_DUMP;
	if (ops->doit)
		ops->flags |= GENL_CMD_CAP_DO;
	if (ops->policy)
		ops->flags |= GENL_CMD_CAP_HASPOL;
	list_add_tail(&ops->ops_list, &family->ops_list);
	genl_ctrl_event(CTRL_CMD_NEWOPS, ops);
	return 0;
}

int genl_unregister_ops(genl_family* family, genl_ops* ops)
{
	mutex_guard g(&genl_mutex);
	for (genl_ops* rc : list_items(&family->ops_list, &genl_ops::ops_list)) {
		if (rc == ops) {
			list_del(&ops->ops_list);
			genl_ctrl_event(CTRL_CMD_DELOPS, ops);
			return 0;
		}
	}
	return -ENOENT;
}

int genl_register_family(genl_family* family)
{
	// Id 0 passes here, as it asks for an automatic id below.
	if (family->id && family->id < GENL_MIN_ID)
		return -EINVAL;
	if (family->id > GENL_MAX_ID)
		return -EINVAL;
	INIT_LIST_HEAD(&family->ops_list);
	INIT_LIST_HEAD(&family->mcast_groups);
	{
		mutex_guard g(&genl_mutex);
		if (genl_family_find_byname(family->name))
			return -EEXIST;
		if (family->id == GENL_ID_GENERATE) {
			unsigned newid = genl_generate_id();
			if (!newid)
				return -ENOMEM;
			family->id = newid;
		} else if (genl_family_find_byid(family->id)) {
			return -EEXIST;
		}
		if (family->maxattr) {
			// One slot more than maxattr, because nla_parse writes indexes 0 to maxattr.
			family->attrbuf = static_cast<const nlattr**>(kmalloc((family->maxattr + 1) * sizeof(nlattr*), GFP_KERNEL));
			if (!family->attrbuf)
				return -ENOMEM;
		} else {
			family->attrbuf = nullptr;
		}
		list_add_tail(&family->family_list, &family_ht[genl_family_hash(family->id)]);
	}
	genl_ctrl_event(CTRL_CMD_NEWFAMILY, family);
	return 0;
}

int genl_unregister_family(genl_family* family)
{
	{
		mutex_guard g(&genl_mutex);
		genl_unregister_mc_groups(family);
	}
	mutex_guard g(&genl_mutex);
	// The mutex was released after the groups were removed, so the family is looked up afresh; a
	// family that is not registered gives -ENOENT.
	for (genl_family* rc : list_items(&family_ht[genl_family_hash(family->id)], &genl_family::family_list)) {
		if (family->id != rc->id || strcmp(rc->name, family->name))
			continue;
		list_del(&rc->family_list);
		// Emptied so that the DELFAMILY message below lists no operations.
		INIT_LIST_HEAD(&family->ops_list);
		g.unlock();
		// The family was unlinked under the mutex, so genl_rcv_msg can no longer find it and parse
		// into this table.
		kfree(family->attrbuf);
		family->attrbuf = nullptr;
		genl_ctrl_event(CTRL_CMD_DELFAMILY, family);
		return 0;
	}
	return -ENOENT;
}

namespace {

int __init genl_init()
{
	for (auto& h : family_ht)
		INIT_LIST_HEAD(&h);
	int err = genl_register_family(&genl_ctrl);
	if (err < 0)
		goto problem;
	err = genl_register_ops(&genl_ctrl, &genl_ctrl_ops);
	if (err < 0)
		goto problem;
	netlink_set_nonroot(NETLINK_GENERIC, NL_NONROOT_RECV);
	genl_sock = netlink_kernel_create(&init_net, NETLINK_GENERIC, 0, genl_rcv, &genl_mutex, nullptr);
	if (!genl_sock)
		panic("GENL: Cannot initialize generic netlink\n");
	init_net.genl_sock = genl_sock;
	// Comes after the socket exists, so that its group count can be raised to include the fixed
	// id.
	err = genl_register_mc_group(&genl_ctrl, &notify_grp);
	if (err < 0)
		goto problem;
	return 0;
problem:
	(void)genl_unregister_family(&genl_ctrl);
	panic("GENL: Cannot register controller: %d\n", err);
}

} // namespace

subsys_initcall(genl_init);
