// What the files of the device core offer one another (not drivers).
#pragma once
#include <zuvex/net/netdevice.h>
#include <zuvex/interrupt.h>

struct net_namespace;
struct pernet_operations;

// Class devices (net/core/net-sysfs.cpp).
[[nodiscard]] int netdev_kobject_init();
void netdev_initialize_kobject(net_device* dev);
[[nodiscard]] int netdev_register_kobject(net_device* dev);
void netdev_unregister_kobject(net_device* dev);

// Receive side (net/core/dev_rx.cpp).
void dev_rx_flush_backlog(net_device* dev);
[[nodiscard]] int dev_rx_init();
[[nodiscard]] int dev_rx_proc_init(net_namespace* net);
void dev_rx_proc_exit(net_namespace* net);
// Whether an all-protocol tap is registered.
[[nodiscard]] bool dev_rx_have_taps();
// Walks the all-protocol taps (under the read side of the handler lists).
void dev_rx_for_each_tap(void (*fn)(ptype* pt, void* arg), void* arg);
// The protocol's handler with segmentation operations bound to no device.
ptype* dev_rx_find_offload(u16 protocol);

// Transmit soft interrupt (net/core/dev_xmit.cpp).
void dev_xmit_init();

// The loopback device of every namespace (drivers/net/loopback.cpp).
extern pernet_operations loopback_net_ops;

// State changes (net/core/dev_state.cpp): the promiscuity step without
// reprogramming the receive filter, for the filter's own emulation.
[[nodiscard]] int __dev_set_promiscuity(net_device* dev, int inc) __must_hold(dev->addr_lock);

// ethtool (net/core/ethtool.cpp): turns large receive offload off through
// the driver's flag operations; false when the driver has none.
[[nodiscard]] bool ethtool_lro_disable(net_device* dev);
