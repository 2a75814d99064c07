// The handler of every system-call number whose call is not built.
#include <asm/entry.h>
#include <zuvex/errno.h>
#include <zuvex/syscalls.h>

asmlinkage long sys_not_implemented()
{
	return -ENOSYS;
}
