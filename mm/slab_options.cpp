// Boot options of the slab allocator.
#include <zuvex/init.h>

namespace {
// Per-node alien arrays are off with it; a one-node system has none, so
// the option is only accepted.
int __init noaliencache_setup(char*) { return 1; }
__setup("noaliencache", noaliencache_setup);
}
