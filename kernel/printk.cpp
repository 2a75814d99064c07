// The kernel log: one ring of characters that every printk appends to,
// copied to the consoles and read by syslog.  printk never sleeps and never
// fails visibly; at worst a message is dropped.
#define MODULE_PARAM_PREFIX "printk."
#include <asm/irqflags.h>
#include <zuvex/bootmem.h>
#include <zuvex/console.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/log_ring.h>
#include <zuvex/moduleparam.h>
#include <zuvex/ratelimit.h>
#include <zuvex/sched.h>
#include <zuvex/sched_clock.h>
#include <zuvex/security.h>
#include <zuvex/syscalls.h>
#include <zuvex/uaccess.h>
#include <zuvex/wait.h>

namespace {
constexpr unsigned LOG_BUF_LEN_DEFAULT = 16384;
constexpr unsigned PRINTK_BUF_SIZE = 1024;
char log_ring_default[LOG_BUF_LEN_DEFAULT];
char printk_format_buffer[PRINTK_BUF_SIZE];
bool printk_in_progress;
bool printk_recursion_flag;
bool printk_line_start = true;
unsigned long printk_zap_stamp;
bool printk_wakeup_pending;
constexpr char recursion_bug_msg[] = KERN_CRIT "BUG: recent printk recursion!\n";
} // namespace

rate_limit_record printk_ratelimit_state = { 5 * HZ, 10, 0, 0, 0 };

char* log_ring = log_ring_default;
unsigned log_buf_len = LOG_BUF_LEN_DEFAULT;
unsigned log_write_index, log_read_index, log_console_index, log_logged_chars;
printk_levels_t printk_levels = { 7, 4, 1, 7 };
int oops_in_progress;
bool ignore_loglevel;
bool printk_time;
module_param_named(time, printk_time, bool, 0644);

// The log wait queue's readers (defined with the queue, below).
namespace {
bool log_wait_has_sleepers();
void log_wait_wake_all();
} // namespace
// Monotonic nanoseconds for the time stamps; 0 until a clock exists.

void log_buf_put_char(char c)
{
	log_ring[log_write_index & (log_buf_len - 1)] = c;
	log_write_index++;
	if (log_write_index - log_read_index > log_buf_len)
		log_read_index = log_write_index - log_buf_len;
	if (log_write_index - log_console_index > log_buf_len)
		log_console_index = log_write_index - log_buf_len;
	if (log_logged_chars < log_buf_len)
		log_logged_chars++;
}

namespace {
// n bytes into the ring, as n calls of log_buf_put_char would leave it:
// the oldest bytes beyond the ring's size are given up by the readers.
void log_buf_put(const char* s, unsigned n)
{
	unsigned mask = log_buf_len - 1;
	if (n > log_buf_len) {
		// Only the last log_buf_len bytes survive.
		log_write_index += n - log_buf_len;
		s += n - log_buf_len;
		n = log_buf_len;
	}
	unsigned at = log_write_index & mask;
	unsigned first = n < log_buf_len - at ? n : log_buf_len - at;
	memcpy(log_ring + at, s, first);
	memcpy(log_ring, s + first, n - first);
	log_write_index += n;
	if (log_write_index - log_read_index > log_buf_len)
		log_read_index = log_write_index - log_buf_len;
	if (log_write_index - log_console_index > log_buf_len)
		log_console_index = log_write_index - log_buf_len;
	log_logged_chars = log_buf_len - log_logged_chars > n ? log_logged_chars + n : log_buf_len;
}
} // namespace

static int log_store_stamp()
{
	unsigned long long t = cpu_clock(0);
	unsigned long rem = static_cast<unsigned long>(t % 1000000000ull);
	char stamp[32];
	int n = scnprintf(stamp, sizeof(stamp), "[%5lu.%06lu] ",
		static_cast<unsigned long>(t / 1000000000ull), rem / 1000);
	log_buf_put(stamp, static_cast<unsigned>(n));
	return n;
}

asmlinkage int vprintk(const char* fmt, va_list args)
{
	int current_level = printk_levels.default_message_level;
	unsigned long flags = local_irq_save();

	if (unlikely(printk_in_progress)) {
		if (!oops_in_progress) {
			printk_recursion_flag = true;
			local_irq_restore(flags);
			return 0;
		}
		// During an oops, free the console once per 30 s so that the
		// crash report gets out even if the holder never returns.
		if (!printk_zap_stamp || time_before(jiffies, printk_zap_stamp) ||
		    time_after(jiffies, printk_zap_stamp + 30 * HZ)) {
			console_sem_zap();
			printk_zap_stamp = jiffies;
		}
	}
	printk_in_progress = true;

	int len = 0;
	if (printk_recursion_flag) {
		printk_recursion_flag = false;
		len = strlcpy(printk_format_buffer, recursion_bug_msg, sizeof(printk_format_buffer));
	}
	len += vscnprintf(printk_format_buffer + len, sizeof(printk_format_buffer) - len, fmt, args);

	int count = len;
	for (const char* p = printk_format_buffer; *p; p++) {
		if (printk_line_start) {
			if (p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>') {
				current_level = p[1] - '0';
				p += 3;
				count -= 3;
			}
			log_buf_put_char('<');
			log_buf_put_char('0' + current_level);
			log_buf_put_char('>');
			count += 3;
			printk_line_start = false;
			if (printk_time)
				count += log_store_stamp();
			if (!*p)
				break;
		}
		// The rest of the line, its newline included, in one copy.
		const char* e = p;
		while (*e && *e != '\n')
			e++;
		if (*e == '\n') {
			e++;
			printk_line_start = true;
		}
		log_buf_put(p, static_cast<unsigned>(e - p));
		p = e - 1;
	}

	bool got_sem = try_acquire_console_sem() == 0;
	printk_in_progress = false;
	if (got_sem)
		release_console_sem();
	local_irq_restore(flags);
	return count;
}

asmlinkage int printk(const char* fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = vprintk(fmt, ap);
	va_end(ap);
	return r;
}

int printk_ratelimit()
{
	return __ratelimit(&printk_ratelimit_state);
}

bool printk_timed_ratelimit(unsigned long* caller_jiffies, unsigned int interval_msecs)
{
	if (*caller_jiffies == 0 || time_after(jiffies, *caller_jiffies)) {
		*caller_jiffies = jiffies + msecs_to_jiffies(interval_msecs);
		return true;
	}
	return false;
}

void printk_tick_wakeup()
{
	if (printk_wakeup_pending) {
		printk_wakeup_pending = false;
		log_wait_wake_all();
	}
}

void printk_wakeup_mark()
{
	if (log_wait_has_sleepers())
		printk_wakeup_pending = true;
}

int log_buf_resize(unsigned long size)
{
	if (size > (1ul << 30))
		size = 1ul << 31;   // no allocation of that size can succeed; fail below
	else if (size > 1)
		size = 1ul << (32 - __builtin_clzl(size - 1));
	if (size <= log_buf_len)
		return 0;
	char* nbuf = static_cast<char*>(__alloc_bootmem_nopanic(size, 128, 16ul << 20));
	if (!nbuf) {
		printk(KERN_WARNING "log_buf_len: allocation failed\n");
		return -ENOMEM;
	}
	{
		irq_save_guard guard;
		// Keep everything that a reader or a console has still to see.
		unsigned first = log_write_index - log_console_index > log_write_index - log_read_index ?
			log_console_index : log_read_index;
		unsigned n = log_write_index - first;
		for (unsigned i = 0; i < n; i++)
			nbuf[i] = log_ring[(first + i) & (log_buf_len - 1)];
		log_ring = nbuf;
		log_buf_len = size;
		log_write_index -= first;
		log_read_index -= first;
		log_console_index -= first;
	}
	printk(KERN_NOTICE "log_buf_len: %d\n", log_buf_len);
	return 0;
}

static int __init log_buf_len_setup(char* str)
{
	(void)log_buf_resize(memparse(str, &str));
	return 1;
}
__setup("log_buf_len=", log_buf_len_setup);

static int __init ignore_loglevel_setup(char*)
{
	ignore_loglevel = true;
	printk(KERN_INFO "debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

// The syslog commands: destructive and non-destructive reads of the log,
// clearing it, and the console level.  The log wait queue sleeps readers
// until text arrives.
waitqueue_head log_wait = { {}, { &log_wait.task_list, &log_wait.task_list } };

namespace {

bool log_wait_has_sleepers() { return waitqueue_active(&log_wait); }
void log_wait_wake_all() { wake_up_interruptible_all(&log_wait); }

char log_char_at(unsigned i) { return log_ring[i & (log_buf_len - 1)]; }

bool log_has_unread()
{
	irq_save_guard guard;
	return log_read_index != log_write_index;
}

int syslog_read_destructive(user_ptr<char> buf, int len)
{
	if (wait_event_interruptible(&log_wait, log_has_unread))
		return -ERESTARTSYS;
	int i = 0;
	while (i < len) {
		char c;
		{
			irq_save_guard guard;
			if (log_read_index == log_write_index)
				break;
			c = log_char_at(log_read_index);
			log_read_index++;
		}
		// The character is consumed even when the copy fails.
		if (put_user(c, buf + i))
			return -EFAULT;
		i++;
		cond_resched();
	}
	return i;
}

int syslog_read_all(user_ptr<char> buf, int len, bool clear)
{
	unsigned count = static_cast<unsigned>(len);
	unsigned limit;
	{
		irq_save_guard guard;
		if (count > log_buf_len)
			count = log_buf_len;
		if (count > log_logged_chars)
			count = log_logged_chars;
		if (clear)
			log_logged_chars = 0;
		limit = log_write_index;
	}
	unsigned i;
	for (i = 0; i < count; i++) {
		char c;
		{
			irq_save_guard guard;
			unsigned j = limit - 1 - i;
			// Text overwritten since the copy started ends it.
			if (j + log_buf_len < log_write_index)
				break;
			c = log_char_at(j);
		}
		if (put_user(c, buf + count - 1 - i))
			return -EFAULT;
	}
	if (i < count) {
		unsigned offset = count - i;
		for (unsigned j = 0; j < i; j++) {
			char c;
			if (get_user(c, buf + offset + j) || put_user(c, buf + j))
				return -EFAULT;
		}
	}
	return static_cast<int>(i);
}

} // namespace

int syslog_action(int type, user_ptr<char> buf, int len)
{
	if (int err = security_syslog_may_access(type))
		return err;
	switch (type) {
	case 0:
	case 1:
		return 0;
	case 2:
	case 3:
	case 4:
		if (!buf || len < 0)
			return -EINVAL;
		if (!len)
			return 0;
		if (!access_ok(buf, static_cast<unsigned long>(len)))
			return -EFAULT;
		return type == 2 ? syslog_read_destructive(buf, len) : syslog_read_all(buf, len, type == 4);
	case 5: {
		irq_save_guard guard;
		log_logged_chars = 0;
		return 0;
	}
	case 6:
		printk_levels.console_level = printk_levels.minimum_console_level;
		return 0;
	case 7:
		printk_levels.console_level = printk_levels.default_console_level;
		return 0;
	case 8:
		if (len < 1 || len > 8)
			return -EINVAL;
		if (len < printk_levels.minimum_console_level)
			len = printk_levels.minimum_console_level;
		printk_levels.console_level = len;
		return 0;
	case 9: {
		irq_save_guard guard;
		return static_cast<int>(log_write_index - log_read_index);
	}
	case 10:
		return static_cast<int>(log_buf_len);
	default:
		return -EINVAL;
	}
}

asmlinkage long sys_syslog(int type, user_ptr<char> buf, int len) { return syslog_action(type, buf, len); }
