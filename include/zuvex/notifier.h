// Notifier chains: callback blocks called in descending priority order
// when their owner announces an event.
#pragma once
#include <zuvex/mutex.h>
#include <zuvex/rcupdate.h>
#include <zuvex/rwsem.h>
#include <zuvex/types.h>

struct notifier;
using notifier_fn = int (*)(notifier* nb, unsigned long event, void* data);

struct notifier {
	notifier_fn call;
	notifier* next;
	int priority;
};

constexpr int NOTIFIER_RESULT_DONE = 0;
constexpr int NOTIFIER_RESULT_OK = 1;
constexpr int NOTIFIER_STOP_FLAG = 0x8000;
constexpr int NOTIFIER_RESULT_STOP = 0x8001;
constexpr int NOTIFIER_RESULT_BAD = 0x8002;

// On one processor the atomic chain's lock is "interrupts and preemption
// off"; readers walk with preemption off.
struct atomic_notifier_head {
	int lock;
	notifier* head;
};
// Walkers of a blocking chain hold its semaphore for reading (their
// callbacks may sleep), writers for writing.  A zero-filled head is valid:
// the semaphore's wait list is set up on first use.
struct blocking_notifier_head {
	struct rwsem rwsem;
	notifier* head;
};
struct raw_notifier_head {
	notifier* head;
};

int atomic_notifier_chain_register(atomic_notifier_head* nh, notifier* nb);
int atomic_notifier_chain_unregister(atomic_notifier_head* nh, notifier* nb);
int __atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long event, void* data,
	int max_calls, int* calls_made);
int atomic_notifier_call_chain(atomic_notifier_head* nh, unsigned long event, void* data);

int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier* nb);
int blocking_notifier_chain_cond_register(blocking_notifier_head* nh, notifier* nb);
int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier* nb);
int __blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long event, void* data,
	int max_calls, int* calls_made);
int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long event, void* data);

int raw_notifier_chain_register(raw_notifier_head* nh, notifier* nb);
int raw_notifier_chain_unregister(raw_notifier_head* nh, notifier* nb);
int __raw_notifier_call_chain(raw_notifier_head* nh, unsigned long event, void* data,
	int max_calls, int* calls_made);
int raw_notifier_call_chain(raw_notifier_head* nh, unsigned long event, void* data);

// Callbacks of an SRCU chain may sleep; unregistering waits for every
// walker of that chain. The domain needs memory, so the head must be set
// up by srcu_init_notifier_head before use.
struct srcu_notifier_head {
	mutex lock;
	srcu_struct srcu;
	notifier* head;
};
void srcu_init_notifier_head(srcu_notifier_head* nh);
int srcu_notifier_chain_register(srcu_notifier_head* nh, notifier* nb);
int srcu_notifier_chain_unregister(srcu_notifier_head* nh, notifier* nb);
int __srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long event, void* data,
	int max_calls, int* calls_made);
int srcu_notifier_call_chain(srcu_notifier_head* nh, unsigned long event, void* data);

extern blocking_notifier_head reboot_notifier_chain;
int register_reboot_notifier(notifier* nb);
int unregister_reboot_notifier(notifier* nb);

// The die chain: traps and oopses offer themselves to it first.
struct entry_regs;
struct die_event_args {
	entry_regs* regs;
	const char* str;
	long err;
	int trapnr;
	int signr;
};
enum die_event : unsigned long {
	DIE_OOPS = 1, DIE_INT3, DIE_DEBUG, DIE_PANIC, DIE_NMI, DIE_DIE, DIE_NMIWATCHDOG,
	DIE_KERNELDEBUG, DIE_TRAP, DIE_GPF, DIE_CALL, DIE_NMI_IPI, DIE_PAGE_FAULT, DIE_NMIUNKNOWN,
};
extern atomic_notifier_head die_notifier_chain;
int register_die_notifier(notifier* nb);
int unregister_die_notifier(notifier* nb);
int die_chain_notify(unsigned long event, const char* str, entry_regs* regs, long err,
	int trap, int sig);
