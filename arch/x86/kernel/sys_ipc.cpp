// The System V IPC multiplexer (call 117): the operation number in the low
// half of the first argument picks a semaphore, message or shared-memory
// operation, the high half a calling convention.
#include <zuvex/errno.h>
#include <zuvex/ipc.h>
#include <zuvex/kernel.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>

namespace {

// Unpacks the one multiplexed call and forwards it to the matching System V IPC function, mostly
// by reordering and narrowing arguments. Extra work is needed where an argument sits behind a user
// pointer, as for semctl and the old msgrcv, and where shmat must hand back an address. Unknown
// operations give -ENOSYS.
enum ipc_op : unsigned {
	IPC_SEMOP = 1, IPC_SEMGET = 2, IPC_SEMCTL = 3, IPC_SEMTIMEDOP = 4,
	IPC_MSGSND = 11, IPC_MSGRCV = 12, IPC_MSGGET = 13, IPC_MSGCTL = 14,
	IPC_SHMAT = 21, IPC_SHMDT = 22, IPC_SHMGET = 23, IPC_SHMCTL = 24,
};

// The old msgrcv convention's {buffer, type} record.
struct ipc_msgrcv_args {
	u32 buffer;
	s32 type;
};
static_assert(sizeof(ipc_msgrcv_args) == 8);

} // namespace

asmlinkage long sys_ipc(unsigned call, int first, unsigned long second, unsigned long third, void* ptr, long fifth)
{
	// A call value of 0x10015 means convention 1 and operation 0x15, that is 21, IPC_SHMAT.
	unsigned version = call >> 16;
	auto p = user_ptr<void>(ptr);
	int second_i = static_cast<int>(second);
	int third_i = static_cast<int>(third);
	switch (call & 0xffff) {
	case IPC_SEMOP:
		// The null timeout makes this the plain semop, which waits without limit.
		return sys_semtimedop(first, p.cast<sembuf>(), static_cast<unsigned>(second), nullptr);
	case IPC_SEMTIMEDOP:
		return sys_semtimedop(first, p.cast<sembuf>(), static_cast<unsigned>(second),
			user_ptr<const void>::from_addr(static_cast<unsigned long>(fifth)));
	case IPC_SEMGET:
		return sys_semget(first, second_i, third_i);
	case IPC_SEMCTL: {
		if (!ptr)
			return -EINVAL;
		// ptr addresses the semctl argument rather than being it, so one 32-bit word is fetched
		// first.
		u32 arg;
		if (get_user(arg, p.cast<u32>()))
			return -EFAULT;
		return sys_semctl(first, second_i, third_i, arg);
	}
	case IPC_MSGSND:
		return sys_msgsnd(first, p, second_i, third_i);
	case IPC_MSGRCV:
		// Convention 0 packs buffer and type behind ptr, for lack of arguments; the others pass
		// the buffer in ptr and the type in fifth.
		if (version == 0) {
			ipc_msgrcv_args rec;
			if (!ptr)
				return -EINVAL;
			if (copy_in(&rec, p.cast<ipc_msgrcv_args>()))
				return -EFAULT;
			return sys_msgrcv(first, user_ptr<void>::from_addr(rec.buffer), second_i, rec.type, third_i);
		}
		return sys_msgrcv(first, p, second_i, fifth, third_i);
	case IPC_MSGGET:
		return sys_msgget(first, second_i);
	case IPC_MSGCTL:
		return sys_msgctl(first, second_i, p);
	case IPC_SHMAT: {
		unsigned long addr;
		if (version == 1) {
			// The attach address is stored in kernel memory: kernel callers only.
			if (get_fs() != 0xffffffffu)
				return -EINVAL;
			long err = shm_do_attach(first, reinterpret_cast<unsigned long>(ptr), second_i, &addr);
			if (!err)
				*reinterpret_cast<unsigned long*>(third) = addr;
			return err;
		}
		long err = shm_do_attach(first, reinterpret_cast<unsigned long>(ptr), second_i, &addr);
		if (err)
			return err;
		// The address goes out through third, because the return value only tells success from
		// failure.
		return put_user(static_cast<u32>(addr), user_ptr<u32>::from_addr(third)) ? -EFAULT : 0;
	}
	case IPC_SHMDT:
		return sys_shmdt(reinterpret_cast<unsigned long>(ptr));
	case IPC_SHMGET:
		return sys_shmget(first, second, third_i);
	case IPC_SHMCTL:
		return sys_shmctl(first, second_i, p);
	default:
		return -ENOSYS;
	}
}
