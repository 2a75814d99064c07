// The capable test used throughout the kernel.
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/security.h>

bool capable(int cap)
{
	if (unlikely(!cap_valid(cap))) {
		printk(KERN_CRIT "capable() called with invalid cap=%u\n", static_cast<unsigned>(cap));
		BUG();
	}
	if (security_current_capable(cap) == 0) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}
