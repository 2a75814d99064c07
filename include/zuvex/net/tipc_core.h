// TIPC start-up and modes (net/tipc/core.cpp) and the message router
// (net/tipc/net.cpp).  TIPC starts in single-node mode at boot: ports,
// sockets, names and the configuration and topology services work on this
// node; network mode (a node address, bearers, links) is entered by the
// configuration service.
#pragma once
#include <zuvex/net/tipc_addr.h>

struct skbuff;

[[nodiscard]] int tipc_mode_start_node();
void tipc_mode_stop_node();
// Network mode: entered when the configuration service is given a node
// address.
[[nodiscard]] int tipc_mode_start_net(u32 addr);
void tipc_mode_stop_net();
[[nodiscard]] int tipc_net_enter(u32 addr);
void tipc_net_leave();
int tipc_module_init();
void tipc_module_exit();

// Routes a message to its port, its internal user or towards its node;
// consumes the buffer (none is ignored).
void tipc_net_dispatch(skbuff* buf);
// Hands a message for another node to the link layer, or returns it with
// "no node" when no link leads there: the data size, or -11 when the
// sending port must wait for the link (the buffer is then freed).
int tipc_net_route_remote(skbuff* buf, u32 dest, u32 selector);
