// Processor devices: the "cpu" system-device class with its processor
// list files, and the record of each processor's system device.
#include <zuvex/bitmap.h>
#include <zuvex/cpumask.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/sysdev.h>
#include "base.h"

sysdev_class cpu_sysdev_class = { .name = "cpu" };
int cpus_reported = 1;

namespace {

sysdev* cpu_sys_devices[NR_CPUS];

ssize_t print_map(const cpumask_t& m, char* buf)
{
	int n = bitmap_scnlistprintf(buf, 4094, m.bits, NR_CPUS);
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

ssize_t show_online(sysdev_class*, char* buf) { return print_map(cpu_online_map, buf); }
ssize_t show_possible(sysdev_class*, char* buf) { return print_map(cpu_possible_map, buf); }
ssize_t show_present(sysdev_class*, char* buf) { return print_map(cpu_present_map, buf); }
ssize_t show_kernel_max(sysdev_class*, char* buf) { return scnprintf(buf, 4096, "%d\n", NR_CPUS - 1); }

ssize_t show_offline(sysdev_class*, char* buf)
{
	cpumask_t off = { { cpu_possible_map.bits[0] & ~cpu_online_map.bits[0] } };
	int n = bitmap_scnlistprintf(buf, 4094, off.bits, NR_CPUS);
	if (cpus_reported > NR_CPUS) {
		if (n)
			buf[n++] = ',';
		if (cpus_reported == NR_CPUS + 1)
			n += scnprintf(buf + n, 4094 - n, "%d", NR_CPUS);
		else
			n += scnprintf(buf + n, 4094 - n, "%d-%d", NR_CPUS, cpus_reported - 1);
	}
	buf[n++] = '\n';
	buf[n] = 0;
	return n;
}

sysdev_class_attr_file cpu_attrs[] = {
	{ { "online", nullptr, 0444 }, show_online, nullptr },
	{ { "possible", nullptr, 0444 }, show_possible, nullptr },
	{ { "present", nullptr, 0444 }, show_present, nullptr },
	{ { "kernel_max", nullptr, 0444 }, show_kernel_max, nullptr },
	{ { "offline", nullptr, 0444 }, show_offline, nullptr },
};

} // namespace

int cpu_sysdev_register(cpu_device* cpu, int num)
{
	cpu->node = 0;
	cpu->sysdev_.id = static_cast<u32>(num);
	cpu->sysdev_.sys_class = &cpu_sysdev_class;
	int err = sysdev_register(&cpu->sysdev_);
	if (!err && num >= 0 && num < NR_CPUS)
		cpu_sys_devices[num] = &cpu->sysdev_;
	return err;
}

sysdev* get_cpu_sysdev(unsigned cpu) { return cpu < NR_CPUS ? cpu_sys_devices[cpu] : nullptr; }

int cpu_dev_init()
{
	int err = sysdev_class_register(&cpu_sysdev_class);
	for (auto& a : cpu_attrs)
		if (!err)
			err = sysdev_class_create_file(&cpu_sysdev_class, &a);
	return err;
}

namespace {

cpu_device boot_cpu_device;

// The one processor gets its system device once the classes exist.
int __init topology_init() { return cpu_sysdev_register(&boot_cpu_device, 0); }
subsys_initcall(topology_init);

} // namespace
