// Core tunables and the network message rate limit.
#include <zuvex/net/core.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/mmzone.h>
#include <zuvex/ratelimit.h>

int sysctl_wmem_max = 106496;
int sysctl_rmem_max = 106496;
int sysctl_wmem_default = 106496;
int sysctl_rmem_default = 106496;
int sysctl_optmem_max = 10240;
int sysctl_somaxconn = 128;

// Ten messages every five seconds.
rate_limit_record net_ratelimit_state = { .interval = 5 * 1000, .burst = 10 };
int net_msg_warn = 1;

namespace {

int __init net_buffer_sizes_init()
{
	if (num_physpages <= 4096) {
		sysctl_wmem_max = sysctl_rmem_max = 32767;
		sysctl_wmem_default = sysctl_rmem_default = 32767;
	} else if (num_physpages >= 131072) {
		sysctl_wmem_max = sysctl_rmem_max = 131071;
	}
	return 0;
}

} // namespace

core_initcall(net_buffer_sizes_init);

int net_ratelimit() { return __ratelimit(&net_ratelimit_state); }

const char* net_device_name(const net_device* dev) { return dev ? dev->name : "<NULL>"; }

