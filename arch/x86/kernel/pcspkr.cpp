// The PC speaker's platform device, for a speaker driver to bind to.
#include <zuvex/err.h>
#include <zuvex/init.h>
#include <zuvex/platform_device.h>

namespace {

int pcspkr_device_init()
{
	platform_device* pd = platform_device_register_simple("pcspkr", -1, nullptr, 0);
	return IS_ERR(pd) ? static_cast<int>(PTR_ERR(pd)) : 0;
}
device_initcall(pcspkr_device_init);

} // namespace
