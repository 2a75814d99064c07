// /proc/stat: processor time by kind, interrupt counts, context switches,
// boot time and the process counters.
#include <zuvex/init.h>
#include <zuvex/irq.h>
#include <zuvex/proc.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/time.h>
#include <zuvex/timekeeping.h>

namespace {

// Readers tell the nine values apart by position, so their order must not change. Each is
// converted from jiffies to clock ticks.
void print_cpu_line(seq_stream* m, const char* prefix, const cpu_time_counters& t)
{
	seq_printf(m, "%s %llu %llu %llu %llu %llu %llu %llu %llu %llu\n", prefix,
		static_cast<unsigned long long>(jiffies_64_to_clock_t(t.user)),
		static_cast<unsigned long long>(jiffies_64_to_clock_t(t.nice)),
		static_cast<unsigned long long>(jiffies_64_to_clock_t(t.system)),
		static_cast<unsigned long long>(jiffies_64_to_clock_t(t.idle)),
		static_cast<unsigned long long>(jiffies_64_to_clock_t(t.iowait)),
		static_cast<unsigned long long>(jiffies_64_to_clock_t(t.irq)),
		static_cast<unsigned long long>(jiffies_64_to_clock_t(t.softirq)),
		static_cast<unsigned long long>(jiffies_64_to_clock_t(t.steal)),
		static_cast<unsigned long long>(jiffies_64_to_clock_t(t.guest)));
}

int stat_show(seq_stream* m, void*)
{
	// One processor: the total and processor 0 are the same counters,
	// taken once so that both lines agree.
	unsigned long f = local_irq_save();
	// With interrupts off, no interrupt can update the counters halfway through the copy; the
	// slower printing is done after they are back on.
	cpu_time_counters t = cpu_times;
	local_irq_restore(f);
	print_cpu_line(m, "cpu ", t);
	print_cpu_line(m, "cpu0", t);

	// The total is printed ahead of the single counts, so they are kept here: each is read once
	// and the line adds up even if interrupts arrive meanwhile.
	unsigned counts[NR_IRQS];
	// The sum starts from the architecture's own count, which has no column: with 5 there and
	// counts of 10 and 3, the line begins "intr 18 10 3".
	unsigned long long sum = arch_cpu_irq_count();
	for (unsigned i = 0; i < NR_IRQS; i++) {
		counts[i] = kstat_irqs_cpu(i, 0);
		sum += counts[i];
	}
	seq_printf(m, "intr %llu", sum);
	for (unsigned c : counts)
		seq_printf(m, " %u", c);

	timespec boot;
	timekeeping_boot_time(&boot);
	// The leading newline ends the "intr" line.
	seq_printf(m, "\nctxt %llu\nbtime %lu\nprocesses %lu\nprocs_running %lu\nprocs_blocked %lu\n",
		static_cast<unsigned long long>(sched_switch_count()), static_cast<unsigned long>(boot.tv_sec),
		total_forks, sched_running_count(), static_cast<unsigned long>(sched_iowait_count()));
	return 0;
}

int stat_open(inode*, file* f) { return single_open(f, stat_show, nullptr); }

// single_release is the counterpart of the single_open in stat_open and frees what that allocated.
const file_ops stat_fops = { .llseek = seq_lseek, .read = seq_read, .open = stat_open, .release = single_release };

int proc_stat_init()
{
	(void)proc_create("stat", 0, nullptr, &stat_fops);
	return 0;
}
device_initcall(proc_stat_init);

} // namespace
