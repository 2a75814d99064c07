// Read as text by the private-include check's own test: the first include
// climbs out of block/ into kernel/'s own header and must be refused.
#include "../kernel/signal_internal.h"
#include <zuvex/sched.h>
