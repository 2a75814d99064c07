// What the address code and its settings directories share.
#pragma once
#include <zuvex/net/inetdevice.h>
#include <zuvex/net/neighbour.h>

// The settings directory and neighbour tunables of a device (configuration
// mutex held), and the "all"/"default" directories with ip_forward.
void devinet_sysctl_register(in_device* idev);
void devinet_sysctl_unregister(in_device* idev);
void devinet_sysctl_init();
