// A hook "provided" by a kernel source: every image links it.
// Provided by: net/core/net_namespace.cpp
__weak net_namespace* net_ns_for_clone(unsigned long flags, net_namespace* old);
