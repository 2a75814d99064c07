// Network devices as the socket core sees them: a name and an interface
// index.  The device registry (registration, state, transmit and receive)
// builds on this record; until it exists no device is ever found by name.
#pragma once
#include <zuvex/types.h>

constexpr unsigned IFNAMSIZ = 16;

struct net_namespace;

struct net_device {
	char name[IFNAMSIZ];
	int ifindex;
};

// The interface index of the device called name in the namespace, or
// -ENODEV.
[[nodiscard]] int dev_ifindex_by_name(net_namespace* net, const char* name);
