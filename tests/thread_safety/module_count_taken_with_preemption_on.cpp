// Must be refused by the lock analysis: a module reference taken with a
// plain increment outside the preemption-off section of module_try_get (a
// preempting module_put lost its decrement, and the module could never be
// removed, or was removed in use).
#include <zuvex/module.h>

void module_get_with_preemption_on(module* m)
{
	m->ref++;
}
