// The generic netlink road to the TIPC configuration service: family
// "TIPC" with one command whose family header names the node the request
// is for and the configuration command; the TLVs follow.
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/net/genetlink.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>

namespace {

constexpr u32 TIPC_GENL_HDRLEN = sizeof(tipc_genlmsghdr);
// Netlink, generic and family headers.
constexpr u32 TIPC_HDR_SPACE = NLMSG_HDRLEN + GENL_HDRLEN + TIPC_GENL_HDRLEN;
static_assert(TIPC_HDR_SPACE == 28);

genl_family tipc_genl_family = {
	.id = GENL_ID_GENERATE,
	.hdrsize = TIPC_GENL_HDRLEN,
	.name = "TIPC",
	.version = TIPC_GENL_VERSION,
	.maxattr = 0,
	.attrbuf = nullptr,
	.ops_list = {},
	.family_list = {},
	.mcast_groups = {},
};

int handle_cmd(skbuff* skb, genl_info* info)
{
	nlmsghdr* req_nlh = info->nlhdr;
	// The request area is what follows the three headers: a message that
	// does not even hold them is refused.
	if (req_nlh->nlmsg_len < TIPC_HDR_SPACE)
		return -EINVAL;
	tipc_genlmsghdr req_userhdr;
	memcpy(&req_userhdr, info->userhdr, sizeof(req_userhdr));
	u16 cmd = req_userhdr.cmd;
	if ((cmd & 0xC000) && !(NETLINK_CB(skb)->eff_cap & (1ull << CAP_NET_ADMIN)))
		cmd = TIPC_CMD_NOT_NET_ADMIN;
	skbuff* rep_buf = tipc_config_execute(req_userhdr.dest, cmd, reinterpret_cast<char*>(req_nlh) + TIPC_HDR_SPACE,
		req_nlh->nlmsg_len - TIPC_HDR_SPACE, TIPC_HDR_SPACE);
	if (rep_buf) {
		auto* rep_nlh = reinterpret_cast<nlmsghdr*>(skb_push(rep_buf, TIPC_HDR_SPACE));
		memcpy(rep_nlh, req_nlh, TIPC_HDR_SPACE);
		rep_nlh->nlmsg_len = rep_buf->len;
		genlmsg_unicast(rep_buf, NETLINK_CB(skb)->pid);
	}
	return 0;
}

genl_ops tipc_genl_ops = {
	.cmd = TIPC_GENL_CMD,
	.flags = 0,
	.policy = nullptr,
	.doit = handle_cmd,
	.dumpit = nullptr,
	.done = nullptr,
	.ops_list = {},
};

int tipc_genl_family_registered;

} // namespace

int tipc_netlink_start()
{
	if (genl_register_family(&tipc_genl_family))
		goto err;
	tipc_genl_family_registered = 1;
	if (genl_register_ops(&tipc_genl_family, &tipc_genl_ops))
		goto err_unregister;
	return 0;
err_unregister:
	genl_unregister_family(&tipc_genl_family);
	tipc_genl_family_registered = 0;
err:
	tipc_printf(&tipc_log, KERN_ERR "TIPC: Failed to register netlink interface\n");
	return -EFAULT;
}

void tipc_netlink_stop()
{
	if (!tipc_genl_family_registered)
		return;
	genl_unregister_family(&tipc_genl_family);
	tipc_genl_family_registered = 0;
}
