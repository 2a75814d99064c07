// How interprocessor interrupts are addressed: with the destination
// shorthands (a broadcast) or one processor at a time.  This system runs
// on one processor and sends none; the choice is kept and reported so
// that a command line written for a multiprocessor boot reads the same.
#include <zuvex/init.h>
#include <zuvex/kernel.h>

namespace {

int no_ipi_broadcast;

int __init no_ipi_broadcast_setup(char* s)
{
	int v = 0;
	(void)get_option(&s, &v);
	no_ipi_broadcast = v != 0;
	printk(KERN_INFO "Using %s mode\n", no_ipi_broadcast ? "No IPI Broadcast" : "IPI Broadcast");
	return 1;
}
__setup("no_ipi_broadcast=", no_ipi_broadcast_setup);

int __init print_ipi_mode()
{
	printk(KERN_INFO "Using IPI %s mode\n", no_ipi_broadcast ? "No-Shortcut" : "Shortcut");
	return 0;
}
late_initcall(print_ipi_mode);

} // namespace
