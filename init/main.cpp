// The generic start-up sequence: start_kernel, the boot-option front end
// and, as the subsystems arrive, the first threads and the init thread.
#include <asm/i8259.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/mm_init.h>
#include <asm/timer.h>
#include <zuvex/cgroup.h>
#include <zuvex/optional_hooks.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include <zuvex/tty.h>
#include <zuvex/device.h>
#include <zuvex/async.h>
#include <zuvex/bootmem.h>
#include <zuvex/clockchips.h>
#include <zuvex/cred.h>
#include <zuvex/delay.h>
#include <zuvex/extable.h>
#include <zuvex/fs.h>
#include <zuvex/root_dev.h>
#include <zuvex/highmem.h>
#include <zuvex/hrtimer.h>
#include <zuvex/interrupt.h>
#include <zuvex/irq.h>
#include <zuvex/idr.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/slab.h>
#include <zuvex/vmalloc.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/memcontrol.h>
#include <zuvex/kthread.h>
#include <zuvex/moduleparam.h>
#include <zuvex/pid.h>
#include <zuvex/proc.h>
#include <zuvex/prio_tree.h>
#include <zuvex/radix-tree.h>
#include <zuvex/rcupdate.h>
#include <zuvex/sched_clock.h>
#include <zuvex/security.h>
#include <zuvex/smp_lock.h>
#include <zuvex/start.h>
#include <zuvex/timekeeping.h>
#include <zuvex/timer.h>
#include <zuvex/workqueue.h>

int system_state;
int reset_devices;
bool initcall_debug;
core_param(initcall_debug, initcall_debug, bool, 0644);

char* cmdline_saved;
char* cmdline_parsed;
const char* init_argv[MAX_INIT_ARGS + 2] = { "init", nullptr };
const char* init_envp[MAX_INIT_ENVS + 2] = { "HOME=/", "TERM=zuvex", nullptr };
const char* init_program_path;
const char* early_program_path;
const char* deferred_panic_format;
const char* deferred_panic_arg;
unsigned long preset_loops_per_jiffy;

namespace {

char early_cmdline[COMMAND_LINE_SIZE] __initdata;

bool obsolete_checksetup(char* line)
{
	bool had_early_param = false;
	for (const boot_option* p = __setup_start; p < __setup_end; p++) {
		size_t n = strlen(p->str);
		if (strncmp(line, p->str, n) != 0)
			continue;
		if (p->early) {
			// Already handled in the early pass, but only if the whole
			// word (up to any '=') is the option.
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = true;
		} else if (!p->setup_func) {
			printk(KERN_WARNING "Parameter %s is obsolete, ignored\n", p->str);
			return true;
		} else if (p->setup_func(line + n)) {
			return true;
		}
	}
	return had_early_param;
}

void __init cmdline_copies_setup(const char* arch_cmdline)
{
	size_t n = strlen(boot_cmdline) + 1, m = strlen(arch_cmdline) + 1;
	cmdline_saved = static_cast<char*>(__alloc_bootmem(n, 128, 16ul << 20));
	cmdline_parsed = static_cast<char*>(__alloc_bootmem(m, 128, 16ul << 20));
	memcpy(cmdline_saved, boot_cmdline, n);
	memcpy(cmdline_parsed, arch_cmdline, m);
}

} // namespace

int __init early_option_dispatch(char* param, char* val)
{
	for (const boot_option* p = __setup_start; p < __setup_end; p++) {
		if ((p->early && !strcmp(param, p->str)) ||
		    (!strcmp(param, "console") && !strcmp(p->str, "earlycon"))) {
			if (p->setup_func(val) != 0)
				printk(KERN_WARNING "Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

void __init early_options_parse()
{
	static bool done __initdata;
	if (done)
		return;
	strlcpy(early_cmdline, boot_cmdline, COMMAND_LINE_SIZE);
	(void)parse_args("early options", early_cmdline, nullptr, 0, early_option_dispatch);
	done = true;
}

int __init boot_option_unknown(char* param, char* val)
{
	// Undo the cut parse_args made, so that handlers see "name=value".
	if (val) {
		if (val == param + strlen(param) + 1) {
			val[-1] = '=';
		} else if (val == param + strlen(param) + 2) {
			val[-2] = '=';
			memmove(val - 1, val, strlen(val) + 1);
			val--;
		}
	}
	if (obsolete_checksetup(param))
		return 0;

	// A module parameter nobody claimed.
	if (const char* dot = strchr(param, '.'); dot && (!val || dot < val)) {
		printk(KERN_ERR "Unknown boot option `%s': ignoring\n", param);
		return 0;
	}
	if (deferred_panic_format)
		return 0;

	// 33 entries fill a vector; the last slot is its terminator.
	if (val) {
		size_t name_len = val - param;
		int i = 0;
		while (init_envp[i] && strncmp(param, init_envp[i], name_len) != 0)
			i++;
		if (!init_envp[i] && i == MAX_INIT_ENVS + 1) {
			deferred_panic_format = "Too many boot env vars at `%s'";
			deferred_panic_arg = param;
			return 0;
		}
		init_envp[i] = param;
	} else {
		int i = 0;
		while (init_argv[i])
			i++;
		if (i == MAX_INIT_ARGS + 1) {
			deferred_panic_format = "Too many boot init vars at `%s'";
			deferred_panic_arg = param;
			return 0;
		}
		init_argv[i] = param;
	}
	return 0;
}

// init= and rdinit= name the program and drop the arguments given before them.
static int __init program_path_setup(const char** path, char* str)
{
	*path = str;
	for (int i = 1; i < MAX_INIT_ARGS; i++)
		init_argv[i] = nullptr;
	return 1;
}

static int __init init_option_setup(char* str) { return program_path_setup(&init_program_path, str); }
__setup("init=", init_option_setup);

static int __init rdinit_option_setup(char* str) { return program_path_setup(&early_program_path, str); }
__setup("rdinit=", rdinit_option_setup);

static int __init reset_devices_setup(char*)
{
	reset_devices = 1;
	return 1;
}
__setup("reset_devices", reset_devices_setup);

static int __init debug_kernel(char*)
{
	printk_levels.console_level = 10;
	return 0;
}
early_param("debug", debug_kernel);

static int __init quiet_kernel(char*)
{
	printk_levels.console_level = 4;
	return 0;
}
early_param("quiet", quiet_kernel);

static int __init loglevel_setup(char* str)
{
	get_option(&str, &printk_levels.console_level);
	return 0;
}
early_param("loglevel", loglevel_setup);

static int __init lpj_setup(char* str)
{
	preset_loops_per_jiffy = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("lpj=", lpj_setup);

int initcall_run_one(initcall_t fn)
{
	int count = preempt_count();
	u64 t0 = 0;
	if (initcall_debug) {
		printk("calling  %pF @ %i\n", reinterpret_cast<void*>(fn), current->pid_nr);
		t0 = sched_clock_ns();
	}
	int ret = fn();
	if (initcall_debug) {
		u64 t1 = sched_clock_ns();
		printk("initcall %pF returned %d after %Ld usecs\n", reinterpret_cast<void*>(fn), ret,
			static_cast<long long>((t1 - t0) >> 10));
	}
	char msg[64];
	msg[0] = 0;
	if (ret && ret != -ENODEV && initcall_debug)
		snprintf(msg, sizeof(msg), "error code %d ", ret);
	if (preempt_count() != count) {
		strlcat(msg, "preemption imbalance ", sizeof(msg));
		preempt_count_restore(count);
	}
	if (irqs_disabled()) {
		strlcat(msg, "disabled interrupts ", sizeof(msg));
		local_irq_enable();
	}
	if (msg[0])
		printk("initcall %pF returned with %s\n", reinterpret_cast<void*>(fn), msg);
	return ret;
}

// The init process survives signals it has no handler for (the signal
// code's flag; nothing to mark until signal records exist).

namespace {

// Executes a first-program candidate; returns only when it failed.
void run_init_process(const char* path)
{
	init_argv[0] = path;
	(void)kernel_exec_program(path, init_argv, init_envp);
}

[[noreturn]] void init_run_first_program()
{
	async_synchronize_full();
	// The test image runs its suites here, as the running system would see
	// them but while the start-up code and data that some of them
	// exercise still exist; it exits at the end.
	if (&ktest_run_all) {
		unlock_kernel();
		system_state = 1;
		ktest_run_all();
	}
	free_initmem();
	unlock_kernel();
	mark_rodata_ro();
	system_state = 1;
	if (sys_open(user_ptr("/dev/console"), O_RDWR, 0) < 0)
		printk(KERN_WARNING "Warning: unable to open an initial console.\n");
	(void)sys_dup(0);
	(void)sys_dup(0);
	init_process_mark_unkillable();
	if (early_program_path) {
		run_init_process(early_program_path);
		printk(KERN_WARNING "Failed to execute %s\n", early_program_path);
	}
	if (init_program_path) {
		run_init_process(init_program_path);
		printk(KERN_WARNING "Failed to execute %s.  Attempting defaults...\n", init_program_path);
	}
	run_init_process("/sbin/init");
	run_init_process("/etc/init");
	run_init_process("/bin/init");
	run_init_process("/bin/sh");
	panic("No init found.  Try passing init= option to kernel.");
}

int init_thread_main(void*)
{
	lock_kernel();
	init_pid_ns.orphan_reaper = current;
	cad_pid = current->pid_nr;
	for (initcall_t* call = __initcall_start; call < __early_initcall_end; call++)
		(void)initcall_run_one(*call);
	sched_clamp_granularity();
	// Basic set-up: the shared and the helper work queues.
	events_workqueue_init();
	khelper_workqueue_init();
	// The roots of the device model (and sysfs) before any initcall registers.
	if (int err = device_model_init())
		panic("device model start-up failed: %d", err);
	irq_proc_init();	// the interrupt directories in /proc
	for (initcall_t* call = __early_initcall_end; call < __initcall_end; call++)
		(void)initcall_run_one(*call);
	flush_scheduled_work();
	if (!early_program_path)
		early_program_path = "/init";
	// Without the early program the real root is mounted.  Test images
	// run their suites on the RAM filesystem: they have no root device.
	if (sys_access(user_ptr(early_program_path), 0)) {
		early_program_path = nullptr;
		if (!&ktest_run_all)
			root_fs_prepare_mount();
	}
	init_run_first_program();
}

} // namespace

[[noreturn]] void start_first_threads()
{
	(void)kernel_thread(init_thread_main, nullptr, CLONE_FS | CLONE_SIGHAND);
	int pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
	rcu_read_lock();
	kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
	rcu_read_unlock();
	unlock_kernel();
	sched_set_boot_idle_class();
	rcu_mark_scheduler_active();
	preempt_enable_no_resched();
	schedule();
	preempt_disable();
	idle_task_loop();
}

asmlinkage __noreturn void __init start_kernel()
{
	char* command_line;

	boot_task_setup();
	cgroup_early_setup();          // step 1: control groups, early part
	local_irq_disable();
	lock_kernel();                // step 2: held until start-up memory is freed
	tick_notifier_init();          // step 3: the tick layer's clock-event notifier
	set_cpu_online(0, true);      // step 4: the one processor
	set_cpu_present(0, true);
	set_cpu_possible(0, true);
	highmem_address_map_init();   // step 5
	printk(KERN_NOTICE "%s", zuvex_banner);
	arch_setup_machine(&command_line);
	cmdline_copies_setup(command_line);
	sched_boot_init();            // step 10: scheduler set-up
	preempt_disable();            // unpreemptible until the boot task idles
	zonelists_build_all();        // step 11
	printk(KERN_NOTICE "Kernel command line: %s\n", boot_cmdline);
	early_options_parse();
	(void)parse_args("Booting kernel", cmdline_parsed, __start___param,
		__stop___param - __start___param, boot_option_unknown);
	if (!irqs_disabled()) {
		printk(KERN_WARNING "start_kernel(): bug: interrupts were enabled *very* early, fixing it\n");
		local_irq_disable();
	}
	main_extable_sort();	// step 16: the built-in exception table
	trap_vectors_init();	// step 17: trap and exception gates
	rcu_init();		// step 18: read-copy-update
	irq_descriptors_early_init();	// interrupt descriptors, vectors, 8259 pair
	irq_vectors_init();
	// Step 19: the pid hash, the timer wheel, hrtimers, soft interrupts,
	// timekeeping, the time hardware and the scheduler clock.
	pid_hash_table_init();
	timer_wheel_init();
	hrtimer_boot_init();
	softirq_boot_init();
	timekeeping_boot_init();
	timer_hw_boot_init();
	sched_clock_boot_init();
	if (!irqs_disabled())	// step 20
		printk(KERN_CRIT "start_kernel(): bug: interrupts were enabled early\n");
	local_irq_enable();

	// Console initcalls.
	run_console_initcalls();

	if (deferred_panic_format)
		panic(deferred_panic_format, deferred_panic_arg);

	if (initrd_start && !initrd_below_start_ok && PFN_DOWN(__pa(reinterpret_cast<void*>(initrd_start))) < min_low_pfn) {
		printk(KERN_CRIT "initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
			PFN_DOWN(__pa(reinterpret_cast<void*>(initrd_start))), min_low_pfn);
		initrd_start = 0;
	}
	vmalloc_setup_areas();        // step 24
	page_cgroup_setup();          // the memory controller's page records, from start-up memory
	memory_init_report();         // step 25
	slab_bootstrap();             // step 26
	idr_init_cache();	// step 26: the id-layer cache
	// Step 27: the late time hook starts the PIT tick.
	if (late_time_init)
		late_time_init();
	delay_loop_calibrate();        // step 28
	pid_map_init();                         // step 29: pid bitmap and cache
	prio_tree_init();	// step 29: the priority-tree limits
	cred_jar_init();                        // credential cache
	fork_init();                            // step 30: the task cache
	mmap_boot_init();                       // address-space, area and anon_vma caches
	security_framework_init();              // step 31: security framework
	vfs_caches_init();	// the VFS caches and the first mount (rootfs)
	radix_tree_init();	// step 31: the radix-tree node cache
	signal_caches_init();	// step 31: the signal-queue, handler-table and signal-record caches
	(void)cgroup_main_setup();	// step 32: control groups
	boot_cpu_bug_check();	// step 33: processor bugs and identification
	start_first_threads();	// step 34
}
