// What the address code and its settings directories share.
#pragma once
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/neighbour.h>

// The settings directory and neighbour tunables of a device (configuration
// mutex held), both or neither: 0 or -ENOBUFS; and the "all"/"default"
// directories with ip_forward.
[[nodiscard]] int devinet_sysctl_register(in_device* idev);
void devinet_sysctl_unregister(in_device* idev);
void devinet_sysctl_init();
