// The network event chain.
#include <zuvex/net/netevent.h>
#include <zuvex/notifier.h>

namespace {
// An atomic chain: listeners may be called where sleeping is not allowed, so their callbacks must
// not block.
atomic_notifier_head netevent_chain = {};
}

int register_netevent_notifier(notifier* nb) { return atomic_notifier_chain_register(&netevent_chain, nb); }
int unregister_netevent_notifier(notifier* nb) { return atomic_notifier_chain_unregister(&netevent_chain, nb); }
int call_netevent_notifiers(unsigned long event, void* arg)
{
	// Hands back the result of the chain, which a listener can influence.
	return atomic_notifier_call_chain(&netevent_chain, event, arg);
}
