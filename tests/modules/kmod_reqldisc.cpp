// Line discipline 17 registered on load ("tty-ldisc-17" finds it); a
// terminal that uses it holds the module.
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/printk.h>
#include <zuvex/tty.h>

MODULE_LICENSE("GPL");

namespace {

constexpr int REQLDISC_NUM = 17;

int reqldisc_open(tty*)
{
	printk(KERN_INFO "kmod_reqldisc: open\n");
	return 0;
}

void reqldisc_close(tty*) { printk(KERN_INFO "kmod_reqldisc: close\n"); }

ldisc_ops reqldisc_ops = { .magic = TTY_LDISC_MAGIC, .name = "reqldisc", .num = 0, .flags = 0,
	.open = reqldisc_open, .close = reqldisc_close, .owner = THIS_MODULE };

int reqldisc_init() { return tty_register_ldisc(REQLDISC_NUM, &reqldisc_ops); }
void reqldisc_exit() { (void)tty_unregister_ldisc(REQLDISC_NUM); }

} // namespace

module_init(reqldisc_init);
module_exit(reqldisc_exit);
