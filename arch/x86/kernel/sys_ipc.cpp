// The System V IPC multiplexer (call 117): the operation number in the low
// half of the first argument picks a semaphore, message or shared-memory
// operation, the high half a calling convention.  The operations
// themselves are not built yet: each known one reads what the multiplexer
// must read for it and then answers -ENOSYS, like an unknown one.
#include <zuvex/syscalls.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/uaccess.h>

namespace {

enum ipc_op : unsigned {
	IPC_SEMOP = 1, IPC_SEMGET = 2, IPC_SEMCTL = 3, IPC_SEMTIMEDOP = 4,
	IPC_MSGSND = 11, IPC_MSGRCV = 12, IPC_MSGGET = 13, IPC_MSGCTL = 14,
	IPC_SHMAT = 21, IPC_SHMDT = 22, IPC_SHMGET = 23, IPC_SHMCTL = 24,
};

// The place of an operation that is not built.
long ipc_operation_absent() { return -ENOSYS; }

} // namespace

asmlinkage long sys_ipc(unsigned call, int first, unsigned long second, unsigned long third, void* ptr, long fifth)
{
	(void)first;
	(void)second;
	(void)fifth;
	unsigned version = call >> 16;
	switch (call & 0xffff) {
	case IPC_SEMOP:
	case IPC_SEMTIMEDOP:
	case IPC_SEMGET:
	case IPC_MSGSND:
	case IPC_MSGGET:
	case IPC_MSGCTL:
	case IPC_SHMDT:
	case IPC_SHMGET:
	case IPC_SHMCTL:
		return ipc_operation_absent();
	case IPC_SEMCTL: {
		if (!ptr)
			return -EINVAL;
		u32 arg;
		if (get_user(arg, static_cast<const u32*>(ptr)))
			return -EFAULT;
		(void)arg;
		return ipc_operation_absent();
	}
	case IPC_MSGRCV:
		if (version == 0) {
			// The old convention: a {buffer, type} record at ptr.
			struct {
				u32 buffer;
				s32 type;
			} rec;
			if (!ptr)
				return -EINVAL;
			if (copy_from_user(&rec, ptr, sizeof(rec)))
				return -EFAULT;
		}
		return ipc_operation_absent();
	case IPC_SHMAT:
		// Version 1 stores the address in kernel memory: kernel callers only.
		if (version == 1 && get_fs() != 0xffffffffu)
			return -EINVAL;
		(void)third;
		return ipc_operation_absent();
	default:
		return -ENOSYS;
	}
}
