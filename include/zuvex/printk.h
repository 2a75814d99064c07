// The kernel log: printk and its levels (kernel/printk.cpp).
#pragma once
#include <zuvex/user_ptr.h>
#include <zuvex/compiler.h>
#include <stdarg.h>

#define KERN_EMERG "<0>"
#define KERN_ALERT "<1>"
#define KERN_CRIT "<2>"
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_NOTICE "<5>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

asmlinkage int printk(const char* fmt, ...) __printf(1, 2);
asmlinkage int vprintk(const char* fmt, va_list args);

// The four tunables shown together as kernel.printk.
struct printk_levels_t {
	int console_level;
	int default_message_level;
	int minimum_console_level;
	int default_console_level;
};
extern printk_levels_t printk_levels;
extern int oops_in_progress;
struct waitqueue_head;
// Readers of the kernel log (syslog, /proc/kmsg) wait here for new text.
extern waitqueue_head log_wait;

int printk_ratelimit();
// Its interval (jiffies) and burst are kernel/printk_ratelimit and _burst.
struct rate_limit_record;
extern rate_limit_record printk_ratelimit_state;
bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned int interval_msecs);
void printk_tick_wakeup();
void printk_wakeup_mark();

// The syslog command interpreter (the syslog call and /proc/kmsg).
[[nodiscard]] int syslog_action(int type, user_ptr<char> buf, int len);
