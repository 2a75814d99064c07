// The optional hooks: services that some builds provide and others do not,
// referenced weakly so that a caller tests `&hook` before calling it.  No
// other weak reference may stay unresolved: tools/check-weak-refs, run after
// each image links, fails the build when one does.
//
// Each group says who may provide its hooks on a line of its comment:
// "Provided by: <source>, ..." names the sources outside the kernel proper
// (a kernel source is in every image, so a hook it defines is no optional
// hook: declare it in its owner's header) that define them; "Provided by:
// none (<why>)" says why a hook nothing in this tree defines is kept.  The
// check refuses a hook without such a line, a provider that does not define
// it, a hook an image defines outside its providers, and one that nothing
// in the tree provides without a reason.
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/gfp.h>
#include <zuvex/types.h>

struct cgroup_subsys;
struct net_namespace;

// The test image's suites (tests/kernel): the runner the init thread calls
// after the initcalls, and the panic path that turns a panic into a failing
// QEMU exit instead of a hang.
// Provided by: tests/kernel/ktest_runner.cpp
__weak void ktest_run_all();
__weak void ktest_on_panic();

// The window between get_task_mm's read of a task's address space and its
// user reference: a suite runs the task's exit there when the window could
// be preempted, as an exit on another task could.
// Provided by: tests/kernel/test_get_task_mm.cpp
struct task_struct;
__weak void get_task_mm_window(task_struct* t);

// The test image's allocation faults: a suite makes its own task's
// allocations fail on demand to reach the failure paths behind them.  The
// allocators call a hook only while a scope is armed (the flag set); true:
// this allocation fails.  The normal image has no provider, so there the
// test of the flag's address is all it costs.
// Provided by: tests/kernel/alloc_fault.cpp
struct kmem_cache;
extern bool alloc_fault_armed __weak;
__weak bool slab_alloc_fault(kmem_cache* c, gfp_t flags);
__weak bool page_alloc_fault(gfp_t mask, unsigned order);
inline bool alloc_fault_is_armed() { return &alloc_fault_armed && alloc_fault_armed; }

// A PCI layer: the AMD northbridge's configuration space (the cache
// index-disable files of family 0x10 processors).
// Provided by: none (no northbridge configuration access is built; without
// it the cache index-disable files report that they cannot act)
__weak int amd_nb_config_read(unsigned offset, u32* value);
__weak int amd_nb_config_write(unsigned offset, u32 value);

// A tickless idle: the interrupt entry from the idle task catches up the
// stopped tick.
// Provided by: none (the tick never stops in idle in this kernel)
__weak void tick_idle_irq_enter();
