// The TIPC message router: every message produced on this node or
// received that no link consumes goes through tipc_net_dispatch to its
// port, its node-internal user, or towards its destination node.
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_core.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/net/tipc_name_table.h>
#include <zuvex/net/tipc_port.h>

namespace {

constexpr u32 TIPC_MAX_REROUTES = 6;

} // namespace

int tipc_net_route_remote(skbuff* buf, u32 dest, u32 selector)
{
	if (tipc_mode != TIPC_NET_MODE)
		return tipc_reject_msg(buf, TIPC_ERR_NO_NODE);
	return tipc_link_send(buf, dest, selector);
}

void tipc_net_dispatch(skbuff* buf)
{
	// Each exit hands the message on or drops it.
	skb_ref held = skb_ref::adopt(buf);
	while (buf) {
		tipc_msg* msg = buf_msg(buf);
		msg_set_reroute_cnt(msg, msg_reroute_cnt(msg) + 1);
		if (msg_reroute_cnt(msg) > TIPC_MAX_REROUTES) {
			if (!msg_errcode(msg))
				tipc_reject_msg(held.release(), msg_destport(msg) ? TIPC_ERR_NO_PORT : TIPC_ERR_NO_NAME);
			return;
		}
		// A multicast is for the ports of its range on whichever node it
		// reaches; only a returned one goes back to its sender.
		if (msg_isdata(msg) && msg_is_mcast(msg) && !msg_errcode(msg)) {
			tipc_port_recv_mcast(held.release(), nullptr);
			return;
		}
		u32 dnode = msg_short(msg) ? tipc_own_addr : msg_destnode(msg);
		if (!tipc_in_scope(dnode, tipc_own_addr)) {
			tipc_net_route_remote(held.release(), dnode, msg_link_selector(msg));
			return;
		}
		if (msg_isdata(msg)) {
			if (msg_is_mcast(msg)) {
				tipc_port_recv_mcast(held.release(), nullptr);
				return;
			}
			if (msg_destport(msg)) {
				tipc_port_recv_msg(held.release());
				return;
			}
			if (!msg_named(msg))
				return;
			u32 scope = msg_lookup_scope(msg);
			u32 dnode2 = scope == TIPC_NODE_SCOPE ? tipc_own_addr
				: scope == TIPC_CLUSTER_SCOPE ? tipc_cluster_of(tipc_own_addr) : tipc_zone_of(tipc_own_addr);
			u32 dport = tipc_name_lookup(msg_nametype(msg), msg_nameinst(msg), &dnode2);
			if (!dport) {
				tipc_reject_msg(held.release(), TIPC_ERR_NO_NAME);
				return;
			}
			msg_set_destnode(msg, dnode2);
			msg_set_destport(msg, dport);
			continue;
		}
		switch (msg_user(msg)) {
		case CONN_MANAGER:
			tipc_port_recv_conn_mgr(held.release());
			return;
		case ROUTE_DISTRIBUTOR:
			tipc_cluster_recv_routes(held.release());
			return;
		case NAME_DISTRIBUTOR:
			tipc_named_recv(held.release());
			return;
		default:
			return;
		}
	}
}
