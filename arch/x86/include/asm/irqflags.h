// Interrupt flag (EFLAGS.IF) access.
#pragma once
#include <zuvex/debug.h>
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

// RAII form for a caller that runs with interrupts on (one that may sleep):
// off for the guard's scope and on again after it, one instruction each
// way, where irq_save_guard keeps the flags.  The debug build checks both
// states.
class irq_off_guard {
public:
	irq_off_guard()
	{
		debug_lock_check_with([] { return irqs_enabled(); }, "interrupts off at an irq_off_guard");
		local_irq_disable();
	}
	~irq_off_guard()
	{
		debug_lock_check_with([] { return irqs_disabled(); }, "interrupts on under an irq_off_guard");
		local_irq_enable();
	}
	irq_off_guard(const irq_off_guard&) = delete;
	irq_off_guard& operator=(const irq_off_guard&) = delete;
};
