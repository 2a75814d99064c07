// Spin locks on one processor: taking one only disables preemption (and
// interrupts in the _irq forms); the record holds no data.
#pragma once
#include <asm/irqflags.h>
#include <zuvex/preempt.h>

struct spinlock_t {};
struct rwlock_t {};

inline void spin_lock_init(spinlock_t*) {}
inline void spin_lock(spinlock_t*) { preempt_disable(); }
inline void spin_unlock(spinlock_t*) { preempt_enable(); }
inline void spin_lock_irq(spinlock_t*) { local_irq_disable(); preempt_disable(); }
inline void spin_unlock_irq(spinlock_t*)
{
	preempt_enable_no_resched();
	local_irq_enable();
	preempt_check_resched();
}
[[nodiscard]] inline unsigned long spin_lock_irqsave(spinlock_t*)
{
	unsigned long f = local_irq_save();
	preempt_disable();
	return f;
}
inline void spin_unlock_irqrestore(spinlock_t*, unsigned long flags)
{
	preempt_enable_no_resched();
	local_irq_restore(flags);
	preempt_check_resched();
}
inline void read_lock(rwlock_t*) { preempt_disable(); }
inline void read_unlock(rwlock_t*) { preempt_enable(); }
inline void write_lock(rwlock_t*) { preempt_disable(); }
inline void write_unlock(rwlock_t*) { preempt_enable(); }
inline void write_lock_irq(rwlock_t*) { local_irq_disable(); preempt_disable(); }
inline void write_unlock_irq(rwlock_t*)
{
	preempt_enable_no_resched();
	local_irq_enable();
	preempt_check_resched();
}
