// Cross-processor calls.  There is one processor: a call for processor 0
// runs here and now.
#pragma once

using smp_call_func_t = void (*)(void* info);

// Runs func(info) on processor cpu with interrupts off and returns 0; any
// other processor than 0 warns and still runs it here.  wait has no effect:
// the call has always finished on return.
int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait);
