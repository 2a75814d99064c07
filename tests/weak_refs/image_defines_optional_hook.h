// A hook said to be provided by nothing that the image defines all the same.
// Provided by: none (fixture)
__weak net_namespace* net_ns_for_clone(unsigned long flags, net_namespace* old);
