// The optional hooks: services that some builds provide and others do not,
// referenced weakly so that a caller tests `&hook` before calling it.  No
// other weak reference may stay unresolved: tools/check-weak-refs, run after
// each image links, fails the build when one does.  Each group says who
// may provide its hooks.
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/types.h>

struct cgroup_subsys;
struct net_namespace;

// The test image's suites (tests/kernel): the runner the init thread calls
// after the initcalls, and the panic path that turns a panic into a failing
// QEMU exit instead of a hang.
__weak void ktest_run_all();
__weak void ktest_on_panic();

// A platform layer with time-source set-up of its own (none on a PC).
__weak int platform_pre_time_init();
__weak int platform_time_init();

// A PCI layer: the AMD northbridge's configuration space (the cache
// index-disable files of family 0x10 processors).
__weak int amd_nb_config_read(unsigned offset, u32* value);
__weak int amd_nb_config_write(unsigned offset, u32 value);

// A tickless idle: the interrupt entry from the idle task catches up the
// stopped tick.
__weak void tick_idle_irq_enter();

// A network core: the network namespace a clone with CLONE_NEWNET gets.
__weak net_namespace* net_ns_for_clone(unsigned long flags, net_namespace* old);

// Block-device writeback: the emergency sync a forced orderly power-off
// runs when its helper could not start.
__weak void emergency_sync();
