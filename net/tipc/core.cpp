// TIPC start-up and its modes: single-node mode from boot (ports, sockets,
// names, the configuration and topology services) and network mode once
// the configuration service gives the node an address.
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/interrupt.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/net/tipc_core.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_name_table.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/net/tipc_ref.h>
#include <zuvex/net/tipc_socket.h>
#include <zuvex/net/tipc_subscr.h>
#include <zuvex/printk.h>
#include <zuvex/random.h>

namespace {

void subscr_start_deferred(unsigned long) { (void)tipc_subscr_start(); }
void cfg_init_deferred(unsigned long) { (void)tipc_cfg_init(); }

} // namespace

int tipc_mode_start_node()
{
	if (tipc_mode != TIPC_NOT_RUNNING)
		return -ENOPROTOOPT;
	get_random_bytes(&tipc_random, sizeof(tipc_random));
	tipc_mode = TIPC_NODE_MODE;
	int res;
	if ((res = tipc_handler_start()) || (res = tipc_ref_table_create(tipc_max_ports, tipc_random)) ||
		(res = tipc_reg_start()) || (res = tipc_nametbl_init()) ||
		(res = tipc_k_signal(subscr_start_deferred, 0)) || (res = tipc_k_signal(cfg_init_deferred, 0)) ||
		(res = tipc_netlink_start()) || (res = tipc_socket_init())) {
		tipc_mode_stop_node();
		return res;
	}
	return 0;
}

void tipc_mode_stop_node()
{
	if (tipc_mode != TIPC_NODE_MODE)
		return;
	tipc_mode = TIPC_NOT_RUNNING;
	tipc_netlink_stop();
	tipc_handler_stop();
	tipc_cfg_stop();
	tipc_subscr_stop();
	tipc_reg_stop();
	tipc_nametbl_stop();
	tipc_ref_table_destroy();
	tipc_socket_stop();
}

int tipc_net_enter(u32 addr)
{
	if (tipc_mode != TIPC_NODE_MODE)
		return -ENOPROTOOPT;
	// The services are published under the node's address: they start
	// again once it is set.
	tipc_subscr_stop();
	tipc_cfg_stop();
	tipc_own_addr = addr;
	tipc_mode = TIPC_NET_MODE;
	tipc_named_reinit();
	tipc_port_readdress_all();
	int res;
	if ((res = tipc_bearers_init()) || (res = tipc_cluster_init()) || (res = tipc_bcast_init()))
		return res;
	(void)tipc_k_signal(subscr_start_deferred, 0);
	(void)tipc_k_signal(cfg_init_deferred, 0);
	char addr_string[16];
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Started in network mode\n");
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Own node address %s, network identity %u\n",
		tipc_addr_string_fill(addr_string, tipc_own_addr), tipc_net_id);
	return 0;
}

void tipc_net_leave()
{
	if (tipc_mode != TIPC_NET_MODE)
		return;
	{
		bh_guard bh;
		write_lock_guard g(&tipc_net_lock);
		tipc_bearers_stop();
		tipc_mode = TIPC_NODE_MODE;
		tipc_bcast_stop();
		tipc_net_free_zones();
	}
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Left network mode \n");
}

int tipc_mode_start_net(u32 addr)
{
	int res = tipc_net_enter(addr);
	if (!res)
		res = eth_media_start();
	if (res)
		tipc_mode_stop_net();
	return res;
}

void tipc_mode_stop_net()
{
	eth_media_stop();
	tipc_net_leave();
}

int tipc_module_init()
{
	tipc_log_resize(0);
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Activated (version 1.6.4 compiled " __DATE__ " " __TIME__ ")\n");
	tipc_own_addr = 0;
	tipc_remote_management = 1;
	tipc_max_publications = 10000;
	tipc_max_subscriptions = 2000;
	tipc_max_ports = 8191;
	tipc_max_zones = 3;
	tipc_max_clusters = 1;
	tipc_max_nodes = 255;
	tipc_max_slaves = 0;
	tipc_net_id = 4711;
	if (eth_media_init())
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Unable to listen for device events\n");
	int res = tipc_mode_start_node();
	if (res)
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Unable to start in single node mode\n");
	else
		tipc_printf(&tipc_log, KERN_INFO "TIPC: Started in single node mode\n");
	return res;
}

void tipc_module_exit()
{
	tipc_mode_stop_net();
	tipc_mode_stop_node();
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Deactivated\n");
	tipc_log_resize(0);
}

device_initcall(tipc_module_init);
