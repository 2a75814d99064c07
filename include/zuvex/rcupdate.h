// Read-copy-update: lock-free readers, updaters that defer frees past a
// grace period.  Classic readers disable preemption; the soft-interrupt
// flavour's readers disable soft interrupts.
#pragma once
#include <zuvex/interrupt.h>
#include <zuvex/preempt.h>

struct rcu_head {
	rcu_head* next;
	void (*func)(rcu_head* head);
};

inline void rcu_read_lock() { preempt_disable(); }
inline void rcu_read_unlock() { preempt_enable(); }
// The soft-interrupt flavour: soft interrupts held off (in line: a received
// segment passes several such sections).  Leaving the section is leaving a
// bottom-half-disabled region: what was raised inside it runs now, as after
// local_bh_enable, not at the next interrupt's exit.
inline void rcu_read_lock_bh() { local_bh_disable(); }
inline void rcu_read_unlock_bh() { local_bh_enable(); }
// A classic read-side section for a scope: preemption off, with its
// capability for the lock rules.
using rcu_read_guard = preempt_guard;
// The soft-interrupt flavour's read-side section for a scope.
class rcu_read_bh_guard {
public:
	rcu_read_bh_guard() { rcu_read_lock_bh(); }
	~rcu_read_bh_guard()
	{
		if (held_)
			rcu_read_unlock_bh();
	}
	// Ends the section before the scope does.
	void unlock()
	{
		held_ = false;
		rcu_read_unlock_bh();
	}
	rcu_read_bh_guard(const rcu_read_bh_guard&) = delete;
	rcu_read_bh_guard& operator=(const rcu_read_bh_guard&) = delete;

private:
	bool held_ = true;
};

template <typename T>
inline T* rcu_dereference(T* const& p)
{
	T* v = *const_cast<T* const volatile*>(&p);
	return v;
}
template <typename T>
inline void rcu_assign_pointer(T*& p, T* v)
{
	asm volatile("" ::: "memory");
	*const_cast<T* volatile*>(&p) = v;
}

void call_rcu(rcu_head* head, void (*func)(rcu_head*));
void call_rcu_bh(rcu_head* head, void (*func)(rcu_head*));
void synchronize_rcu();
void synchronize_sched();
void rcu_barrier();
void rcu_barrier_bh();
void rcu_barrier_sched();
long rcu_batches_completed();
long rcu_batches_completed_bh();

void rcu_init();
void rcu_mark_scheduler_active();
// One flavour's state on the processor.
struct rcu_flavour_data {
	int quiescbatch;
	int passed_quiesc;
	int qs_pending;
	int batch;
	rcu_head* nxtlist;
	rcu_head** nxttail[3];
	long qlen;
	rcu_head* donelist;
	rcu_head** donetail;
	long blimit;
	int cpu;
	rcu_head barrier;
};
// The classic flavour's, whose quiescent-state mark every switch sets.
extern rcu_flavour_data rcu_data;
// The scheduler's, the tick's and the soft-interrupt loop's hooks.  The
// switch's mark is in line: schedule's call of it made it keep the thread
// information pointer in a stack slot.
inline void rcu_note_context_switch() { rcu_data.passed_quiesc = 1; }
// The bottom-half flavour's, whose mark each soft-interrupt handler's
// return sets (in line: the loop passes it on every packet).
extern rcu_flavour_data rcu_bh_data;
inline void rcu_note_softirq_done() { rcu_bh_data.passed_quiesc = 1; }
void rcu_note_tick(int cpu, int user);
void rcu_tick_check(int user);
int rcu_callbacks_pending(int cpu);
int rcu_needs_processor(int cpu);
// The soft interrupt's work, run by the caller (soft interrupts held off
// meanwhile).
void rcu_softirq_run();


// Sleepable RCU.
struct mutex;
struct srcu_struct {
	int completed;
	int* per_cpu_ref;   // two counters
	struct mutex* mutex;
};
[[nodiscard]] int init_srcu_struct(srcu_struct* sp);
void cleanup_srcu_struct(srcu_struct* sp);
int srcu_read_lock(srcu_struct* sp);
void srcu_read_unlock(srcu_struct* sp, int idx);
void synchronize_srcu(srcu_struct* sp);
long srcu_batches_completed(srcu_struct* sp);

// A soft-interrupt pass is a quiescent state for the bottom-half flavour.
inline void rcu_bh_quiescent_state() { rcu_note_softirq_done(); }
