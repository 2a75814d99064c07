// Interrupt flag (EFLAGS.IF) access.
#pragma once
#include <zuvex/types.h>

constexpr unsigned long X86_EFLAGS_IF = 0x200;

inline unsigned long native_save_fl()
{
	unsigned long f;
	asm volatile("pushfl; popl %0" : "=rm"(f) : : "memory");
	return f;
}
inline void native_restore_fl(unsigned long f) { asm volatile("pushl %0; popfl" : : "g"(f) : "memory", "cc"); }
inline void local_irq_disable() { asm volatile("cli" ::: "memory"); }
inline void local_irq_enable() { asm volatile("sti" ::: "memory"); }
inline bool irqs_disabled() { return !(native_save_fl() & X86_EFLAGS_IF); }
inline bool irqs_enabled() { return !irqs_disabled(); }
inline unsigned long local_irq_save()
{
	unsigned long f = native_save_fl();
	local_irq_disable();
	return f;
}
inline void local_irq_restore(unsigned long f) { native_restore_fl(f); }

// RAII form: interrupts off for the guard's scope, previous state restored.
class irq_save_guard {
public:
	irq_save_guard() : flags_(local_irq_save()) {}
	~irq_save_guard() { local_irq_restore(flags_); }
	irq_save_guard(const irq_save_guard&) = delete;
	irq_save_guard& operator=(const irq_save_guard&) = delete;
private:
	unsigned long flags_;
};
