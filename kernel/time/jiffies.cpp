// The tick counter itself; the tick handler advances it.
#include <zuvex/jiffies.h>

volatile unsigned long jiffies = INITIAL_JIFFIES;
