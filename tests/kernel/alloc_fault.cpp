// The allocation-failure hooks of the test image and their scopes.
#include <asm/irqflags.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include "alloc_fault.h"

namespace {

// The innermost armed scope; one test task arms at a time.
alloc_fault_scope* armed;

} // namespace

bool alloc_fault_armed;

alloc_fault_scope::alloc_fault_scope(unsigned pass, unsigned fail, alloc_fault_kind kind, kmem_cache* only)
	: task_(current), only_(only), kinds_(static_cast<unsigned>(kind)), pass_(pass), fail_(fail), outer_(armed)
{
	armed = this;
	alloc_fault_armed = true;
}

alloc_fault_scope::~alloc_fault_scope()
{
	armed = outer_;
	alloc_fault_armed = armed != nullptr;
}

bool alloc_fault_scope::take(bool slab, kmem_cache* c)
{
	if (in_interrupt() || current != task_)
		return false;
	if (!(kinds_ & static_cast<unsigned>(slab ? alloc_fault_kind::slab : alloc_fault_kind::pages)))
		return false;
	if (slab && only_ && c != only_)
		return false;
	seen_++;
	if (pass_) {
		pass_--;
		return false;
	}
	if (!fail_)
		return false;
	fail_--;
	failed_++;
	return true;
}

namespace {

// With interrupts off between the read of the armed scope and its use,
// another task cannot see a scope whose owner has left it in between.
bool armed_take(bool slab, kmem_cache* c)
{
	unsigned long f = local_irq_save();
	bool fail = armed && armed->take(slab, c);
	local_irq_restore(f);
	return fail;
}

} // namespace

bool slab_alloc_fault(kmem_cache* c, gfp_t) { return armed_take(true, c); }

bool page_alloc_fault(gfp_t, unsigned) { return armed_take(false, nullptr); }

int alloc_fault_each_point(const alloc_fault_steps& steps, void* arg, unsigned limit)
{
	for (unsigned n = 0; n < limit; n++) {
		int rc;
		bool failed;
		{
			alloc_fault_scope s(n);
			rc = steps.run(arg);
			failed = s.failed() != 0;
		}
		if (!steps.check(arg, n, rc == 0))
			return -1;
		if (!failed)
			return rc ? -1 : static_cast<int>(n);
		if (!rc)
			steps.undo(arg);   // recovered from the failure
	}
	return -1;
}
