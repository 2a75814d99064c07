# Boot-log scenarios: the serial log of a boot with given options.  The
# test image exits after start-up with ktest=none.

# Banner, firmware map and command line, in this order.
zuvex_boot_scenario(banner_map_cmdline
	APPEND "ktest=none"
	EXPECT "^Zuvex version [0-9.]+ \\(.+@.+\\) \\(.+\\) #1 PREEMPT "
	       "^BIOS-provided physical RAM map:$"
	       "^ BIOS-e820: 0000000000000000 - 000000000009fc00 \\(usable\\)$"
	       "^ BIOS-e820: 0000000000100000 - 0000000007fe0000 \\(usable\\)$"
	       "^Kernel command line: earlycon=uart8250,io,0x3f8,115200n8 ktest=none$")

# ktest= naming a suite that does not exist ran nothing and passed.
zuvex_boot_scenario(ktest_unknown_suite_ran_nothing_and_passed
	APPEND "ktest=sched,no_such_suite"
	STATUS 1
	EXPECT "^ktest: FAIL no suite named \"no_such_suite\"$"
	       "^0 passed, 1 failed$"
	REJECT "^ktest: suite ")

# The early console reports itself with the options it was given.
zuvex_boot_scenario(earlycon_io
	APPEND "ktest=none"
	EXPECT "^Early serial console at I/O port 0x3f8 \\(options '115200n8'\\)$"
	       "^console \\[uart-?[0-9]+\\] enabled$")

# console= naming the early console's form enables it too.
zuvex_boot_scenario(earlycon_via_console
	NO_EARLYCON
	APPEND "console=uart8250,io,0x3f8,115200n8 ktest=none"
	EXPECT "^Early serial console at I/O port 0x3f8 \\(options '115200n8'\\)$"
	       "^Kernel command line: console=uart8250,io,0x3f8,115200n8 ktest=none$")

# mem= trims usable memory above the limit.
zuvex_boot_scenario(mem_limit
	APPEND "mem=64M ktest=none"
	EXPECT "^user-defined physical RAM map:$"
	       "^ user: 0000000000100000 - 0000000004000000 \\(usable\\)$"
	REJECT "^ user: 0000000004000000")

# memmap= edits: an exact map, and a reserved hole punched into RAM.
zuvex_boot_scenario(memmap_exact
	APPEND "memmap=exactmap memmap=640K@0 memmap=63M@1M ktest=none"
	EXPECT "^user-defined physical RAM map:$"
	       "^ user: 0000000000000000 - 00000000000a0000 \\(usable\\)$"
	       "^ user: 0000000000100000 - 0000000004000000 \\(usable\\)$")
zuvex_boot_scenario(memmap_hole
	APPEND "memmap=16M\$32M ktest=none"
	EXPECT "^user-defined physical RAM map:$"
	       "^ user: 0000000000100000 - 0000000002000000 \\(usable\\)$"
	       "^ user: 0000000002000000 - 0000000003000000 \\(reserved\\)$"
	       "^ user: 0000000003000000 - 0000000007fe0000 \\(usable\\)$")

# Levels: quiet lets only lines below level 4 reach the console.
zuvex_boot_scenario(loglevel_quiet
	NO_EARLYCON
	APPEND "quiet earlycon=uart8250,io,0x3f8,115200n8 foo.bar=1 ktest=none"
	EXPECT "^Unknown boot option `foo.bar=1': ignoring$"
	REJECT "^Zuvex version" "^Kernel command line")

# A fault before the trap handlers exist is reported and halts.
zuvex_boot_scenario(early_fault_invalid_opcode
	APPEND "ktest_early_fault=ud2"
	STATUS 124 TIMEOUT 8
	EXPECT "^BUG: Int 6: CR2 "
	       "^     EDI [0-9a-f]+  ESI [0-9a-f]+  EBP [0-9a-f]+  ESP [0-9a-f]+$"
	       "^     err [(]null[)]  EIP dd[0-9a-f]+   CS 00000060  flg ")
zuvex_boot_scenario(early_fault_page
	APPEND "ktest_early_fault=pf"
	STATUS 124 TIMEOUT 8
	EXPECT "^BUG: Int 14: CR2 c0000000$")

# The init thread (pid 1) runs every initcall level in order; with
# initcall_debug each call is logged and timed.
zuvex_boot_scenario(initcall_debug
	APPEND "initcall_debug ktest=none"
	EXPECT "^console handover: boot \\[uart0\\] -> real \\[ttyS0\\]$"
	       "^calling  \\S+ @ 1$"
	       "^initcall \\S+ returned 0 after [0-9]+ usecs$"
	REJECT "returned with")

# A work function that returns with preemption disabled is named.
zuvex_boot_scenario(workqueue_leak_report
	APPEND "ktest=workqueue"
	EXPECT "^BUG: workqueue leaked lock or atomic: ktest_leak/0x00000001/[0-9]+$"
	       "^    last function: "
	       "^ktest: suite workqueue: [0-9]+ passed, 0 failed$")

# Sleeping while atomic is reported and goes on; releasing the big kernel
# lock without holding it stops the kernel.
zuvex_boot_scenario(wrong_context_reports
	APPEND "ktest=locks_fatal ktest_fatal"
	STATUS 3
	EXPECT "^BUG: scheduling while atomic: swapper/1/0x00000002$"
	       "^Kernel panic - not syncing: unlock_kernel: the big kernel lock is not held by swapper/1$")

# The memory report adds up against the firmware map, for several sizes,
# with mem= and with a memmap= hole (tools/check-memory-report).
function(zuvex_memory_report name memory append)
	add_test(NAME boot.memory_report_${name}
		COMMAND ${CMAKE_SOURCE_DIR}/tools/check-memory-report ${QEMU_BOOT} --image ${TEST_IMAGE}
			--memory ${memory} --timeout 60 --append "${EARLYCON} ktest=mm_report ${append}")
endfunction()
zuvex_memory_report(128m 128 "")
zuvex_memory_report(256m 256 "")
zuvex_memory_report(1g 1024 "")
zuvex_memory_report(mem_limit 256 "mem=96M")
zuvex_memory_report(memmap_hole 256 "memmap=16M\$64M")
zuvex_memory_report(kernelcore 1024 "kernelcore=512M")

# Zones, the report and the layout of a 256 MiB and a 1 GiB guest.
zuvex_boot_scenario(memory_layout_256m
	MEMORY 256 APPEND "ktest=none"
	EXPECT "^Zone PFN ranges:$" "^  DMA      0x00000000 -> 0x00001000$"
	       "^  Normal   0x00001000 -> 0x0000ffe0$" "^Memory: [0-9]+k/262016k available"
	       "^    lowmem  : 0xdd000000 - 0xecfe0000   \\( 255 MB\\)$")
zuvex_boot_scenario(memory_layout_1g
	MEMORY 1024 APPEND "ktest=none"
	EXPECT "^599MB HIGHMEM available.$" "^423MB LOWMEM available.$"
	       "^  Normal   0x00001000 -> 0x0001a7fe$" "^  HighMem  0x0001a7fe -> 0x0003ffe0$"
	       "^Memory: [0-9]+k/1048448k available \\(.*, [0-9]+k highmem\\)$"
	       "^    vmalloc : 0xf7ffe000 - 0xff7fe000   \\( 120 MB\\)$")

# End of boot: start-up memory freed (and poisoned), text write-protected,
# and a write to text faults (the early fault report, then a halt).
zuvex_boot_scenario(free_initmem
	APPEND "ktest=mm_endboot"
	EXPECT "^Freeing unused kernel memory: [0-9]+k freed$"
	       "^Write protecting the kernel text: [0-9]+k$"
	       "^Write protecting the kernel read-only data: [0-9]+k$" "^1 passed, 0 failed$")
zuvex_boot_scenario(text_write_faults
	APPEND "ktest=mm_text_wp"
	STATUS 3
	EXPECT "^ktest: writing to kernel text at " "^BUG: unable to handle kernel paging request at dd[0-3]"
	       "^Oops: 0003 \\[#1\\] PREEMPT $"
	REJECT "did not fault")

# A code-patching record whose replacement is longer than its place stops
# the boot with the fatal trap before anything is written.
zuvex_boot_scenario(alternatives_longer_replacement
	APPEND "ktest=alternatives_longer"
	STATUS 3
	EXPECT "^ktest: patching a 3-byte replacement into a 2-byte place$" "^invalid opcode: 0000 \\[#1\\] PREEMPT $"
	REJECT "was patched")

# The allocator benchmark (figures in docs/benchmarks.md; printed, not asserted).
add_test(NAME boot.mm_benchmark
	COMMAND ${BOOT_TEST} --expect "^benchmark: order-0 alloc\\+free pair: [0-9]+ cycles$"
		--expect "^benchmark: kmalloc\\(64\\)\\+kfree pair: [0-9]+ cycles$"
		-- --image ${TEST_IMAGE} --icount --timeout 120 --append "${EARLYCON} ktest=mm_bench")

# highmem= and vmalloc= move the low/high split.
zuvex_boot_scenario(highmem_option_cuts_ram
	MEMORY 1024 APPEND "highmem=512M ktest=none"
	EXPECT "^512MB HIGHMEM available.$" "^423MB LOWMEM available.$")
zuvex_boot_scenario(highmem_option_too_big
	MEMORY 256 APPEND "highmem=512M ktest=none"
	EXPECT "^highmem size specified \\(512MB\\) is bigger than pages available \\(255MB\\)!.$"
	       "^0MB HIGHMEM available.$")
zuvex_boot_scenario(vmalloc_option_grows_area
	MEMORY 1024 APPEND "vmalloc=256M ktest=none"
	EXPECT "^287MB LOWMEM available.$" "^    vmalloc : 0xef7fe000 - 0xff7fe000   \\( 256 MB\\)$")

# log_buf_len= takes its new ring from the boot-time allocator.
zuvex_boot_scenario(log_buf_len_from_bootmem
	APPEND "log_buf_len=64k ktest=none"
	EXPECT "^log_buf_len: 65536$" "^Memory: ")
# BUG() traps through ud2; before the trap handlers exist the early fault
# report catches it.
zuvex_boot_scenario(early_bug
	APPEND "ktest_early_fault=bug"
	STATUS 124 TIMEOUT 8
	EXPECT "^BUG: Int 6: CR2 "
	       "^     err [(]null[)]  EIP dd[0-9a-f]+   CS 00000060  flg ")
# Processor identification for the CPU models the kernel runs on, and a
# model it cannot run on (the 486 lacks the TSC and CMPXCHG8B).
zuvex_boot_scenario(cpu_pentium CPU pentium
	APPEND "ktest=none"
	EXPECT "^Initializing CPU#0$"
	       "^Intel Pentium with F0 0F bug - workaround enabled\\.$"
	       "^CPU: Intel Pentium MMX stepping 03$")
zuvex_boot_scenario(cpu_pentium3 CPU pentium3
	APPEND "ktest=none"
	EXPECT "^CPU: L1 I cache: 32K, L1 D cache: 32K$" "^CPU: L2 cache: 2048K$"
	       "^CPU: Intel Pentium III \\(Katmai\\) stepping 03$"
	REJECT "F0 0F")
zuvex_boot_scenario(cpu_qemu32 CPU qemu32
	APPEND "ktest=none"
	EXPECT "^CPU: Intel QEMU Virtual CPU version [0-9.+]+ stepping [0-9a-f]{2}$")
zuvex_boot_scenario(cpu_coreduo CPU coreduo
	APPEND "ktest=none"
	EXPECT "^CPU: Intel Genuine Intel\\(R\\) CPU +T2600 +@ 2\\.16GHz stepping 08$")
zuvex_boot_scenario(cpu_486_refused CPU 486
	APPEND "ktest=none"
	STATUS 3
	EXPECT "^CPU: Intel 486 DX/4 stepping 00$"
	       "^Kernel panic - not syncing: Kernel requires a 586-class processor with TSC and CMPXCHG8B$")

# Kernel faults: the oops report with registers, raw stack, a symbolic
# call trace and the end marker; the boot task cannot be killed, so the
# report ends in a panic (status 3 from the test image's panic hook).
string(REPLACE "." "\\." release_re "${ZUVEX_RELEASE}")
set(OOPS_COMMON
	"^Pid: 1, comm: swapper Not tainted \\(${release_re} #1\\) $"
	"^EIP: 0060:\\[<dd[0-9a-f]{6}>\\] EFLAGS: [0-9a-f]{8} CPU: 0$")
set(OOPS_TAIL
	"^EAX: [0-9a-f]{8} EBX: [0-9a-f]{8} ECX: [0-9a-f]{8} EDX: [0-9a-f]{8}$"
	"^ESI: [0-9a-f]{8} EDI: [0-9a-f]{8} EBP: [0-9a-f]{8} ESP: [0-9a-f]{8}$"
	"^ DS: 007b ES: 007b FS: 0000 GS: 0000 SS: 0068$"
	"^Process swapper \\(pid: 1, ti=([0-9a-f]{8}) task=[0-9a-f]{8} task\\.ti=\\1\\)$"
	"^Stack:$"
	"^( [0-9a-f]{8}){8}$"
	"^Call Trace:$"
	"^ \\[<dd[0-9a-f]{6}>\\] (\\? )?fault_run\\+0x[0-9a-f]+/0x[0-9a-f]+$"
	"^ \\[<dd[0-9a-f]{6}>\\] ktest_run_all\\+0x[0-9a-f]+/0x[0-9a-f]+$"
	"^Code: ([0-9a-f]{2} )+<[0-9a-f]{2}> ([0-9a-f]{2} )+$"
	"^EIP: \\[<dd[0-9a-f]{6}>\\] \\S+\\+0x[0-9a-f]+/0x[0-9a-f]+ SS:ESP 0000:[0-9a-f]{8}$"
	"^---\\[ end trace [0-9a-f]{16} \\]---$")
zuvex_boot_scenario(oops_null_dereference
	APPEND "ktest=fault ktest_fault=null"
	STATUS 3
	EXPECT "^BUG: unable to handle kernel NULL pointer dereference at "
	       "^IP: \\[<dd[0-9a-f]{6}>\\] fault_null_store\\+0x[0-9a-f]+/0x[0-9a-f]+$"
	       "^\\*pde = [0-9a-f]{8} (\\*pte = 00000000 )?$"
	       "^Oops: 0002 \\[#1\\] PREEMPT $"
	       ${OOPS_COMMON}
	       "^EIP is at fault_null_store\\+0x[0-9a-f]+/0x[0-9a-f]+$"
	       ${OOPS_TAIL}
	       "^Kernel panic - not syncing: Attempted to kill init!$")
# A store into a page that set_memory_ro made read-only: the protection
# fault's report (error code 0003: a write to a present page).
zuvex_boot_scenario(oops_write_to_a_read_only_page
	APPEND "ktest=fault ktest_fault=readonly"
	STATUS 3
	EXPECT "^BUG: unable to handle kernel paging request at [d-f][0-9a-f]{4}000$"
	       "^IP: \\[<dd[0-9a-f]{6}>\\] fault_readonly_store\\+0x[0-9a-f]+/0x[0-9a-f]+$"
	       "^Oops: 0003 \\[#1\\] PREEMPT $"
	       ${OOPS_COMMON}
	       "^EIP is at fault_readonly_store\\+0x[0-9a-f]+/0x[0-9a-f]+$"
	       ${OOPS_TAIL})
zuvex_boot_scenario(oops_divide_error
	APPEND "ktest=fault ktest_fault=div0"
	STATUS 3
	EXPECT "^divide error: 0000 \\[#1\\] PREEMPT $"
	       ${OOPS_COMMON}
	       "^EIP is at fault_divide\\+0x[0-9a-f]+/0x[0-9a-f]+$"
	       ${OOPS_TAIL})
zuvex_boot_scenario(oops_invalid_opcode_bug
	APPEND "ktest=fault ktest_fault=bug"
	STATUS 3
	EXPECT "^------------\\[ cut here \\]------------$"
	       "^Kernel BUG at dd[0-9a-f]{6} \\[verbose debug info unavailable\\]$"
	       "^invalid opcode: 0000 \\[#1\\] PREEMPT $"
	       ${OOPS_COMMON}
	       "^EIP is at fault_bug\\+0x0/0x[0-9a-f]+$"
	       ${OOPS_TAIL})
# Releasing a dead task that still owns an address space is fatal.
zuvex_boot_scenario(oops_dead_task_releases_with_mm
	APPEND "ktest=fault ktest_fault=dead_mm"
	STATUS 3
	EXPECT "^Kernel BUG at dd[0-9a-f]{6} \\[verbose debug info unavailable\\]$"
	       "^invalid opcode: 0000 \\[#1\\] PREEMPT $"
	       "^EIP is at thread_release_check\\+0x[0-9a-f]+/0x[0-9a-f]+$"
	       "^ \\[<dd[0-9a-f]{6}>\\] (\\? )?fault_dead_task_owns_mm\\+0x[0-9a-f]+/0x[0-9a-f]+$")
zuvex_boot_scenario(oops_general_protection
	APPEND "ktest=fault ktest_fault=gp"
	STATUS 3
	EXPECT "^general protection fault: 1234 \\[#1\\] PREEMPT $"
	       "^EIP is at fault_gp\\+0x[0-9a-f]+/0x[0-9a-f]+$")
# A kernel report while a test runs fails it, though its checks all pass
# (the runner used to pass such a boot).
zuvex_boot_scenario(ktest_boot_with_a_kernel_report_passed
	APPEND "ktest=fault ktest_fault=warn"
	STATUS 1
	EXPECT "^WARNING: at tests/kernel/test_fault.cpp:[0-9]+ fault_run"
	       "^ktest: FAIL fault.fault_run: 1 kernel report\\(s\\) while it ran, the first: WARNING: at tests/kernel/test_fault.cpp"
	       "^0 passed, 1 failed$")
# An oops in an interrupt handler (the PIT on line 0) panics at once.
zuvex_boot_scenario(oops_in_interrupt
	APPEND "ktest=fault ktest_fault=irq"
	STATUS 3
	EXPECT "^Oops: 0002 \\[#1\\] PREEMPT $"
	       "^ \\[<dd[0-9a-f]{6}>\\] fault_in_timer\\+0x[0-9a-f]+/0x[0-9a-f]+$"
	       "^ \\[<dd[0-9a-f]{6}>\\] handle_level_irq\\+0x[0-9a-f]+/0x[0-9a-f]+$"
	       "^ \\[<dd[0-9a-f]{6}>\\] do_IRQ\\+0x[0-9a-f]+/0x[0-9a-f]+$"
	       "^---\\[ end trace [0-9a-f]{16} \\]---$"
	       "^Kernel panic - not syncing: Fatal exception in interrupt$")
# oops=panic turns the oops into a panic.
zuvex_boot_scenario(oops_panic_option
	APPEND "oops=panic ktest=fault ktest_fault=div0"
	STATUS 3
	EXPECT "^divide error: 0000 \\[#1\\] PREEMPT $"
	       "^Kernel panic - not syncing: Fatal exception$")

# panic= N reboots after N seconds: QEMU exits under -no-reboot with 0,
# which the boot tool reports as 125. The delay runs with interrupts on and
# its line has no newline: a clocksource watchdog demoting the TSC of a
# guest the host stalled would print on it (the TSC is trusted here).
zuvex_boot_scenario(panic_reboot_after_delay
	APPEND "panic=1 tsc=reliable ktest=fault ktest_fault=panic"
	STATUS 125
	EXPECT "^Kernel panic - not syncing: ktest panic on request$"
	       "^Rebooting in 1 seconds\\.\\.$"
	REJECT "^ktest: panic during tests$")
# reboot=b restarts through the BIOS's power-on entry: SeaBIOS, whose
# debug port is on the log here (its first line follows the reboot line,
# which has no newline), finds itself entered after its start with a
# normal-start shutdown status and resets the machine itself.  The default
# keyboard-controller reset never re-enters it.
zuvex_boot_scenario(reboot_bios_method_reentered_the_bios
	APPEND "panic=1 reboot=b tsc=reliable ktest=fault ktest_fault=panic"
	QEMU_ARGS "-chardev" "file,id=seabios,path=/dev/stderr" "-device" "isa-debugcon,iobase=0x402,chardev=seabios"
	STATUS 125
	EXPECT "^Kernel panic - not syncing: ktest panic on request$"
	       "In resume \\(status=0\\)$"
	       "^Attempting a hard reboot$")
zuvex_boot_scenario(reboot_default_method_left_the_bios_alone
	APPEND "panic=1 tsc=reliable ktest=fault ktest_fault=panic"
	QEMU_ARGS "-chardev" "file,id=seabios,path=/dev/stderr" "-device" "isa-debugcon,iobase=0x402,chardev=seabios"
	STATUS 125
	EXPECT "^Kernel panic - not syncing: ktest panic on request$"
	REJECT "In resume" "Attempting a hard reboot")
# Without panic= the panic never reboots (the test image then exits).
zuvex_boot_scenario(panic_no_reboot
	APPEND "ktest=fault ktest_fault=panic"
	STATUS 3
	EXPECT "^Kernel panic - not syncing: ktest panic on request$"
	       "^ktest: panic during tests$"
	REJECT "Rebooting in")

# A fault whose frame cannot be pushed ends in the double-fault task,
# which reports from its own stack and halts.
zuvex_boot_scenario(double_fault_task
	APPEND "ktest=fault ktest_fault=double"
	STATUS 124 TIMEOUT 5
	EXPECT "^PANIC: double fault, gdt at dd[0-9a-f]{6} \\[256 bytes\\]$"
	       "^double fault, tss at dd[0-9a-f]{6}$"
	       "^eip = dd[0-9a-f]{6}, esp = c0001000$"
	       "^eax = [0-9a-f]{8}, ebx = [0-9a-f]{8}, ecx = [0-9a-f]{8}, edx = [0-9a-f]{8}$")
# A processor whose CMPXCHG8B is masked off (clearcpuid=8) is refused too.
zuvex_boot_scenario(cpu_without_cx8_refused
	APPEND "clearcpuid=8 ktest=none"
	STATUS 3
	EXPECT "^CPU: Intel Pentium III \\(Katmai\\) stepping 03$"
	       "^Kernel panic - not syncing: Kernel requires a 586-class processor with TSC and CMPXCHG8B$")
# A vendor string no record knows: reported (once, by the early pass) and
# the processor named by family/model.
zuvex_boot_scenario(cpu_unknown_vendor CPU pentium,vendor=ZuvexTestCPU
	APPEND "ktest=none"
	EXPECT "^CPU: vendor_id 'ZuvexTestCPU' unknown, using generic init\\.$"
	       "^CPU: Your system may be unstable\\.$"
	       "^CPU: ZuvexTestCPU 05/04 stepping 03$")
# Other makers' set-up on QEMU models with their vendor strings: the VIA
# C3 path (whose feature-control writes QEMU refuses), the Transmeta path
# (none of its own leaves) and the Cyrix path, whose device-id read finds
# no configuration registers behind ports 0x22/0x23 and so names a Cx486.
zuvex_boot_scenario(cpu_centaur_c3 CPU pentium3,vendor=CentaurHauls
	APPEND "ktest=none"
	EXPECT "^CPU: Centaur 06/07 stepping 03$"
	REJECT "Enabled h/w RNG" "Enabled ACE")
zuvex_boot_scenario(cpu_transmeta CPU pentium3,vendor=GenuineTMx86
	APPEND "ktest=none"
	EXPECT "^CPU: Transmeta 06/07 stepping 03$"
	REJECT "Code Morphing")
zuvex_boot_scenario(cpu_cyrix_without_registers CPU pentium,vendor=CyrixInstead
	APPEND "ktest=none"
	EXPECT "^CPU: Cyrix Cx486DLC stepping 00$"
	REJECT "Enabling CPUID" "SLOP")
# An early Pentium Pro stepping: the memory range of erratum 50 is kept out
# of the map.
zuvex_boot_scenario(cpu_pentium_pro_erratum_50 CPU pentium3,model=1,stepping=7
	APPEND "ktest=none"
	EXPECT "^Pentium Pro with Errata#50 detected\\. Taking evasive action\\.$"
	       "^fixed physical RAM map:$"
	       "^CPU: Intel Pentium Pro stepping 07$")
# show_msr= dumps the readable model-specific registers of four ranges.
zuvex_boot_scenario(cpu_show_msr
	APPEND "show_msr=1 ktest=none"
	EXPECT "^ MSR00000010: [0-9a-f]{16}$"
	       "^ MSRc0000080: [0-9a-f]{16}$")

# 15 MiB of RAM: a DMA zone only, and too few pages for mobility grouping
# (the debug build's test image leaves about 1 MiB free at 12 MiB, too
# little to reach the suites).
zuvex_boot_scenario(tiny_memory_dma_only
	APPEND "mem=15M ktest=mm_report"
	EXPECT "^  DMA      0x00000000 -> 0x00000f00$" "^  Normal   0x00000f00 -> 0x00000f00$"
	       "^Built 1 zonelists in Zone order, mobility grouping off.  Total pages: [0-9]+$"
	       "^Memory: [0-9]+k/15360k available" "^DMA per-cpu:$"
	REJECT "^Normal per-cpu:$")

# The first threads: the init thread (pid 1, running the suites), kthreadd
# (pid 2) and the soft-interrupt thread, made by kthreadd.
zuvex_boot_scenario(first_threads
	APPEND "ktest=sched_tasks"
	EXPECT "^  task                PC stack   pid father$"
	       "^swapper +R [0-9a-f]{8} +0 +0 +0$"
	       "^swapper +R running +0 +1 +0$"
	       "^kthreadd +[RS] [0-9a-f]{8} +0 +2 +0$"
	       "^ksoftirqd/0 +[RS] [0-9a-f]{8} +0 +[0-9]+ +2$"
	       "^events/0 +[RS] "
	       "^khelper +[RS] ")
# Time.  The boot wall clock comes from the CMOS clock, which QEMU sets to
# the host's UTC time.
zuvex_boot_scenario(cmos_wall_clock_matches_host
	APPEND "ktest=wallclock"
	EXPECT "^wallclock: boot [0-9]+ cmos [0-9]+$"
	BOOT_TEST_ARGS --wallclock "^wallclock: boot ([0-9]+)")
# TSC calibration against the PIT and the delay calibration it makes
# unnecessary; deterministic instruction counting keeps the PIT and the
# TSC in step.
zuvex_boot_scenario(tsc_calibration_and_bogomips
	ICOUNT APPEND "ktest=none"
	EXPECT "^Fast TSC calibration using PIT$"
	       "^Detected [0-9]+\\.[0-9]{3} MHz processor\\.$"
	       "^Calibrating delay loop \\(skipped\\), value calculated using timer frequency\\.\\. [0-9]+\\.[0-9]{2} BogoMIPS \\(lpj=[0-9]+\\)$")
# lpj= skips the calibration; BogoMIPS is lpj / 500.
zuvex_boot_scenario(lpj_preset
	APPEND "lpj=1234567 ktest=none"
	EXPECT "^Calibrating delay loop \\(skipped\\) preset value\\.\\. 2469\\.13 BogoMIPS \\(lpj=1234567\\)$")
# notsc: no TSC clock source, the scheduler clock counts jiffies.
zuvex_boot_scenario(notsc
	APPEND "notsc lpj=1000000 ktest=time_options"
	EXPECT "^time_options: tsc off, sched clock .*$" "^[0-9]+ passed, 0 failed$"
	REJECT "^Detected .* MHz processor")
# tsc=reliable drops the watchdog verification; clocksource= names the
# override; an unknown io_delay value is a malformed early option.
zuvex_boot_scenario(tsc_reliable_clocksource_override
	ICOUNT APPEND "tsc=reliable clocksource=pit io_delay=bogus ktest=time_options"
	EXPECT "^Malformed early option 'io_delay'$"
	       "^time_options: tsc reliable, override pit$" "^[0-9]+ passed, 0 failed$")
# High-resolution mode: with highres=on (the default) and a TSC valid for
# it, one-shot timers run in order and the tick is emulated; highres=off
# keeps the periodic tick.
zuvex_boot_scenario(highres_on
	ICOUNT APPEND "tsc=reliable highres=on ktest=highres"
	EXPECT "^highres: [0-9]+ one-shot timers, mean lateness [0-9]+ ns, worst [0-9]+ ns$"
	       "^highres: on, tick emulated" "^[0-9]+ passed, 0 failed$")
zuvex_boot_scenario(highres_off
	ICOUNT APPEND "tsc=reliable highres=off ktest=highres"
	EXPECT "^highres: off, periodic tick kept$" "^[0-9]+ passed, 0 failed$")
# The clock-source watchdog demotes a TSC that drifts against its
# reference (simulated by a reference running 25 % fast).
zuvex_boot_scenario(tsc_watchdog_skew
	ICOUNT APPEND "ktest_exact_clocks ktest=tsc_watchdog"
	EXPECT "^Clocksource tsc unstable \\(delta = -?[0-9]+ ns\\)$"
	       "^tsc_watchdog: tsc rating 0 after the skewed checks$" "^[0-9]+ passed, 0 failed$")

# A corrupt RAM disk panics inside the rootfs initcall with the unpacker's
# message, never a partial tree or a hang.
foreach(c "crc.gz;crc error" "cut.gz;out of input data" "odc.cpio;incorrect cpio method used: use -H newc option"
	  "junk.gz;junk in compressed archive")
	list(GET c 0 file)
	list(GET c 1 message)
	string(REGEX REPLACE "\\..*" "" what "${file}")
	zuvex_boot_scenario(initrd_corrupt_${what}
		APPEND "ktest=initrd"
		INITRD ${CMAKE_BINARY_DIR}/gen/initrd/initrd-${file}
		STATUS 3
		EXPECT "^Unpacking initramfs\\.\\.\\..*Kernel panic - not syncing: ${message}$"
		REJECT "ktest: suite initrd")
endforeach()

# The RAM disk's memory is freed after unpacking unless retain_initrd is given.
zuvex_boot_scenario(initrd_freed
	APPEND "ktest=initrd"
	INITRD ${CMAKE_BINARY_DIR}/gen/initrd/initrd.cpio.gz
	EXPECT "Unpacking initramfs\\.\\.\\. done$" "^Freeing initrd memory: [0-9]+k freed$"
	       "^ktest: suite initrd: 1 passed, 0 failed$")
zuvex_boot_scenario(initrd_retained
	APPEND "ktest=initrd retain_initrd"
	INITRD ${CMAKE_BINARY_DIR}/gen/initrd/initrd.cpio.gz
	EXPECT "Unpacking initramfs\\.\\.\\. done$" "^ktest: suite initrd: 1 passed, 0 failed$"
	REJECT "Freeing initrd memory")

# The production image's end of boot: start-up memory freed, text
# write-protected, the console opened, and with no program to run the
# panic (the early console is kept, since no serial driver replaces it).
# rdinit= names a path that exists, so no root is mounted.
zuvex_boot_scenario(prod_end_of_boot
	IMAGE ${PROD_IMAGE} NO_EARLYCON
	APPEND "earlyprintk=serial,ttyS0,115200,keep panic=1 rdinit=/dev/console"
	STATUS 125
	EXPECT "^Freeing unused kernel memory: [0-9]+k freed$"
	       "^Write protecting the kernel text: [0-9]+k$"
	       "^Kernel panic - not syncing: No init found.  Try passing init= option to kernel.$")

# Without an early program the root is mounted from root=: with no disk
# the first block filesystem tried cannot open the device, and the panic
# names the device the option gave (two numbers, the old hexadecimal form,
# a /dev/ name too long to look up).  rootfstype= names the only type tried.
zuvex_boot_scenario(prod_root_none
	IMAGE ${PROD_IMAGE} NO_EARLYCON
	APPEND "earlyprintk=serial,ttyS0,115200,keep panic=1"
	STATUS 125
	EXPECT "^VFS: Cannot open root device \"<NULL>\" or unknown-block\\(0,0\\)$"
	       "^Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(0,0\\)$"
	REJECT "Freeing unused kernel memory")
zuvex_boot_scenario(prod_root_missing_rdinit
	IMAGE ${PROD_IMAGE} NO_EARLYCON
	APPEND "earlyprintk=serial,ttyS0,115200,keep panic=1 rdinit=/sbin/none"
	STATUS 125
	EXPECT "^Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(0,0\\)$")
zuvex_boot_scenario(prod_root_numbers
	IMAGE ${PROD_IMAGE} NO_EARLYCON
	APPEND "earlyprintk=serial,ttyS0,115200,keep panic=1 root=8:2 rootfstype=nosuchfs"
	STATUS 125
	EXPECT "^VFS: Cannot open root device \"8:2\" or unknown-block\\(8,2\\)$"
	       "^Please append a correct \"root=\" boot option. here are the available partitions:$"
	       "^Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block\\(8,2\\)$")
zuvex_boot_scenario(prod_root_hex
	IMAGE ${PROD_IMAGE} NO_EARLYCON
	APPEND "earlyprintk=serial,ttyS0,115200,keep panic=1 root=802 rootfstype=nosuchfs"
	STATUS 125
	EXPECT "^VFS: Cannot open root device \"802\" or unknown-block\\(8,2\\)$")
zuvex_boot_scenario(prod_root_long_name
	IMAGE ${PROD_IMAGE} NO_EARLYCON
	APPEND "earlyprintk=serial,ttyS0,115200,keep panic=1 root=/dev/abcdefghijklmnopqrstuvwxyz0123456 rootfstype=nosuchfs"
	STATUS 125
	EXPECT "^VFS: Cannot open root device \"abcdefghijklmnopqrstuvwxyz0123456\" or unknown-block\\(0,0\\)$")

# The 8250 parameters: one port in use (the second UART QEMU offers stays
# unclaimed) and IRQ sharing on.
zuvex_boot_scenario(serial8250_params
	APPEND "ktest=none 8250.nr_uarts=1 8250.share_irqs=1"
	QEMU_ARGS "-serial" "null"
	EXPECT "^console handover: boot \\[uart0\\] -> real \\[ttyS0\\]$"
	       "^Serial: 8250/16550 driver, 1 ports, IRQ sharing enabled$"
	       "^serial8250: ttyS0 at I/O 0x3f8 [(]irq = 4[)] is a 16550A$"
	REJECT "ttyS1 at")

# An early serial console kept past the boot hands over to ttyS0 on the
# same port like a boot console does (else every line would reach the wire
# twice): the hand-over line, then the kernel's lines once each.
zuvex_boot_scenario(serial_console_early_keep_handover
	NO_EARLYCON IMAGE ${PROD_IMAGE} STATUS 125
	APPEND "earlyprintk=serial,ttyS0,115200,keep panic=1"
	EXPECT "^Kernel command line: earlyprintk=serial,ttyS0,115200,keep panic=1$"
	       "^console handover: early \\[earlyser0\\] -> real \\[ttyS0\\]$"
	       "^Serial: 8250/16550 driver, 4 ports, IRQ sharing disabled$"
	REJECT "^console \\[ttyS0\\] enabled$")

# The spurious detector's boot options announce themselves.
zuvex_boot_scenario(irq_detector_options
	APPEND "noirqdebug irqfixup irqpoll ktest=none"
	EXPECT "^IRQ lockup detection disabled$"
	       "^Misrouted IRQ fixup support enabled\\.$"
	       "^This may impact system performance\\.$"
	       "^Misrouted IRQ fixup and polling support enabled$"
	       "^This may significantly impact system performance$")

# dhash_entries= and ihash_entries= size the dentry and inode hash tables
# (a power of two at least as large; the default follows low memory).
zuvex_boot_scenario(dhash_entries_sizes_the_table
	APPEND "dhash_entries=1000 ktest=none"
	EXPECT "^Dentry cache hash table entries: 1024 \\(order: 1, 8192 bytes\\)$"
	       "^Inode-cache hash table entries: 8192 ")
zuvex_boot_scenario(ihash_entries_sizes_the_table
	APPEND "ihash_entries=0x200 ktest=none"
	EXPECT "^Dentry cache hash table entries: 16384 "
	       "^Inode-cache hash table entries: 512 \\(order: 0, 4096 bytes\\)$")

# qemu-boot --interactive (make run) ended with QEMU's own status, so a
# normal power-off showed as make's "Error 1": it passes the guest's
# status on like the batch mode (0 here, 3 after a panic of the test image).
add_test(NAME boot.interactive_exit_status_was_qemus
	COMMAND sh -c "${CMAKE_SOURCE_DIR}/tools/qemu-boot --interactive --image ${TEST_IMAGE} --append 'earlycon=uart8250,io,0x3f8,115200n8 ktest=none' </dev/null && { ${CMAKE_SOURCE_DIR}/tools/qemu-boot --interactive --image ${TEST_IMAGE} --append 'earlycon=uart8250,io,0x3f8,115200n8 ktest=fault ktest_fault=panic' </dev/null; test $? -eq 3; }")

# QEMU that cannot open the kernel or the RAM disk exits with 1 after its
# message, which is also the guest's status 0: qemu-boot took that for a
# passed boot.  Each form must fail (126) with QEMU's message naming the file.
add_test(NAME boot.qemu_start_failure_was_success
	COMMAND sh -c "missing=${CMAKE_BINARY_DIR}/no-such-file; for args in \"--image $missing\" \"--image ${TEST_IMAGE} --initrd $missing\" \"--interactive --image $missing\" \"--interactive --image ${TEST_IMAGE} --initrd $missing\"; do out=$(${CMAKE_SOURCE_DIR}/tools/qemu-boot $args --timeout 60 --append ktest=none 2>&1 </dev/null); rc=$?; echo \"$args: exit $rc: $out\"; test $rc -eq 126 || exit 1; case $out in *\"$missing\"*) ;; *) exit 1 ;; esac; done")

# "elevator=" picks the scheduler of new queues and moves the "(default)"
# mark of the registration lines; "as" names the anticipatory scheduler.
zuvex_boot_scenario(elevator_option_deadline
	APPEND "ktest=iosched_default elevator=deadline"
	EXPECT "^io scheduler noop registered$" "^io scheduler anticipatory registered$"
	       "^io scheduler deadline registered [(]default[)]$"
	       "^io scheduler cfq registered$"
	       "^iosched_default: noop anticipatory [[]deadline[]] cfq $"
	       "^ktest: suite iosched_default: 1 passed, 0 failed$")
zuvex_boot_scenario(elevator_option_as
	APPEND "ktest=iosched_default elevator=as"
	EXPECT "^io scheduler noop registered$" "^io scheduler anticipatory registered [(]default[)]$"
	       "^io scheduler deadline registered$"
	       "^iosched_default: noop [[]anticipatory[]] deadline cfq $"
	       "^ktest: suite iosched_default: 1 passed, 0 failed$")
zuvex_boot_scenario(elevator_option_cfq
	APPEND "ktest=iosched_default elevator=cfq"
	EXPECT "^io scheduler deadline registered$" "^io scheduler cfq registered [(]default[)]$"
	       "^iosched_default: noop anticipatory deadline [[]cfq[]] $"
	       "^ktest: suite iosched_default: 1 passed, 0 failed$")
# Machine checks injected through QEMU's monitor.  A corrected error in
# bank 1 raises no exception: the 15-second poll reports it once and clears
# it (the ktest checks the bank and that the next poll is silent).
zuvex_boot_scenario(mce_corrected_error_polled ICOUNT TIMEOUT 120
	APPEND "ktest=mce_poll ktest_mce=poll"
	MONITOR_ON "^ktest: mce inject$=>mce 0 1 0x9000000000000000 0 0 0"
	EXPECT "^Intel machine check reporting enabled on CPU#0\\.$"
	       "^Machine check exception polling timer started\\.$"
	       "^MCE: The hardware reports a non fatal, correctable incident occurred on CPU 0\\.$"
	       "^Bank 1: 9000000000000000$"
	       "^ktest: suite mce_poll: 1 passed, 0 failed$")
# An uncorrected error with the context corrupt: the exception's report,
# then the panic (the test image's panic status is 3).  CR4.MCE is set.
zuvex_boot_scenario(mce_uncorrected_error_panics STATUS 3
	APPEND "ktest=mce_fatal ktest_mce=fatal"
	MONITOR_ON "^ktest: mce ready$=>info registers" "^ktest: mce inject$=>mce 0 2 0xb200000000000000 0x5 0 0"
	EXPECT "CR4=[0-9a-f]{6}[4-7c-f][0-9a-f]$"
	       "^CPU 0: Machine Check Exception: 0000000000000005$"
	       "^CPU 0: Bank 2: 3200000000000000$"
	       "^Kernel panic - not syncing: CPU context corrupt$")
# nomce: no set-up at all, CR4.MCE stays clear, and the same injection
# resets the guest (QEMU exits under -no-reboot: status 125).
zuvex_boot_scenario(nomce_leaves_machine_checks_off STATUS 125
	APPEND "nomce ktest=mce_fatal ktest_mce=fatal"
	MONITOR_ON "^ktest: mce ready$=>info registers" "^ktest: mce inject$=>mce 0 2 0xb200000000000000 0x5 0 0"
	EXPECT "CR4=[0-9a-f]{6}[0-38-9ab][0-9a-f]$"
	REJECT "machine check" "Machine Check")
# The Pentium's old-style handler is off unless asked for with mce.
zuvex_boot_scenario(mce_pentium_needs_the_option CPU pentium
	APPEND "ktest=none"
	REJECT "machine check")
zuvex_boot_scenario(mce_pentium_with_the_option CPU pentium
	APPEND "mce ktest=none"
	EXPECT "^Intel old style machine check architecture supported\\.$"
	       "^Intel old style machine check reporting enabled on CPU#0\\.$")
# The firmware's memory-type state in the boot log (QEMU's firmware: write-
# back by default, the PCI window uncachable); /proc/mtrr exists only with
# a driver, and a Pentium has none.
zuvex_boot_scenario(mtrr_show_logs_the_firmware_state
	APPEND "mtrr.show ktest=none"
	EXPECT "^MTRR default type: write-back$"
	       "^MTRR fixed ranges enabled:$"
	       "^MTRR 00000-9FFFF write-back$"
	       "^MTRR A0000-BFFFF uncachable$"
	       "^MTRR variable ranges enabled:$"
	       "^MTRR 0 base 080000000 mask F80000000 uncachable$"
	       "^MTRR 7 disabled$")
zuvex_boot_scenario(mtrr_state_is_silent_without_the_option
	APPEND "ktest=none"
	REJECT "^MTRR ")

# TIPC starts in single-node mode at boot, after packet sockets.
zuvex_boot_scenario(tipc_started_in_single_node_mode
	APPEND "ktest=none"
	EXPECT "^NET: Registered protocol family 17$"
	       "^TIPC: Activated \\(version 1\\.6\\.4 compiled [A-Z][a-z][a-z] [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\)$"
	       "^NET: Registered protocol family 30$"
	       "^TIPC: Started in single node mode$"
	REJECT "^TIPC: Unable to start")

# The PCnet32 probe of QEMU's pcnet device: the chip, the station address
# given, the interrupt line, the registration; with every message class
# the chip version too.
zuvex_boot_scenario(pcnet32_probe
	APPEND "ktest=none pcnet32.debug=14"
	QEMU_ARGS "-netdev user,id=n0,restrict=on" "-device pcnet,netdev=n0,mac=52:54:00:12:34:56"
	EXPECT "^pcnet32: PCnet32 Ethernet driver version 1\\.35$"
	       "^  PCnet chip version is 0x2621003\\.$"
	       "^pcnet32: PCnet/PCI II 79C970A at 0x[0-9a-f]+, 52:54:00:12:34:56 assigned IRQ [0-9]+\\.$"
	       "^PCnet/PCI II 79C970A: registered as eth0$"
	       "^pcnet32: 1 cards_found\\.$"
	REJECT "warning: CSR address invalid" "Unsupported chip version")

# Boot-time IP configuration on QEMU's pcnet device (eth0): address, mask,
# default route and host name from ip=, the report lines; a guessed
# netmask; two devices without a name; a gateway off the subnet.
set(ipconfig_nic "-netdev user,id=n0,restrict=on" "-device pcnet,netdev=n0,mac=52:54:00:12:34:56")
zuvex_boot_scenario(ip_config_complete
	APPEND "ktest=none ip=10.0.0.5::10.0.0.1:255.255.255.0:box:eth0"
	QEMU_ARGS ${ipconfig_nic}
	EXPECT "^IP-Config: Complete:$"
	       "^     device=eth0, addr=10\\.0\\.0\\.5, mask=255\\.255\\.255\\.0, gw=10\\.0\\.0\\.1,$"
	       "^     host=box, domain=, nis-domain=.*,$"
	REJECT "IP-Config: Guessing" "IP-Config: Unable" "IP-Config: Cannot")
zuvex_boot_scenario(ip_config_guesses_the_netmask
	APPEND "ktest=none ip=192.168.1.2:::::eth0"
	QEMU_ARGS ${ipconfig_nic}
	EXPECT "^IP-Config: Guessing netmask 255\\.255\\.255\\.0$"
	       "^     device=eth0, addr=192\\.168\\.1\\.2, mask=255\\.255\\.255\\.0, gw=255\\.255\\.255\\.255,$"
	       "^     host=192\\.168\\.1\\.2, ")
zuvex_boot_scenario(ip_config_two_devices_without_a_name
	APPEND "ktest=none ip=10.0.0.5"
	QEMU_ARGS ${ipconfig_nic} "-netdev user,id=n1,restrict=on" "-device pcnet,netdev=n1,mac=52:54:00:12:34:57"
	EXPECT "^IP-Config: Incomplete network configuration information\\.$"
	REJECT "IP-Config: Complete")
zuvex_boot_scenario(ip_config_refuses_a_gateway_off_the_subnet
	APPEND "ktest=none ip=10.0.0.5::10.1.0.1:255.255.255.0::eth0"
	QEMU_ARGS ${ipconfig_nic}
	EXPECT "^IP-Config: Gateway not on directly connected network\\.$"
	REJECT "IP-Config: Complete")

# CUBIC parameters that would divide by zero when the algorithm registers
# (beta 1024, bic_scale 0) are refused with a message; the defaults stay and
# the whole CUBIC suite passes with them.
zuvex_boot_scenario(tcp_cubic_refuses_dividing_parameters
	APPEND "tcp_cubic.beta=1024 tcp_cubic.bic_scale=0 ktest=tcp_cubic"
	EXPECT "^tcp_cubic: beta=1024 refused \\(must be between 1 and 1023\\), using 717$"
	       "^tcp_cubic: bic_scale=0 refused \\(must be positive\\), using 41$"
	       "^TCP cubic registered$"
	       "^ktest: suite tcp_cubic: 5 passed, 0 failed$")

# The virtual consoles start on the dummy display; without console=tty0
# their console record stays out of the log's way (the serial line keeps
# every message).
zuvex_boot_scenario(vt_dummy_console_line
	APPEND "ktest=none"
	EXPECT "^Console: colour dummy device 80x25$"
	REJECT "^console \\[tty-?[0-9]+\\] enabled$")

# The boot options that size the TCP established table and the route
# cache's hash table: the sizes the boot messages give are those asked for.
zuvex_boot_scenario(thash_and_rhash_entries_sized_the_tables
	APPEND "thash_entries=2048 rhash_entries=512 ktest=none"
	EXPECT "^IP route cache hash table entries: 512 \\("
	       "^TCP: Hash tables configured \\(established 2048 bind [0-9]+\\)$")
# The interprocessor-interrupt mode: given on the command line, reported
# late; the FPU's CR4 bits are announced with the trap gates on a
# processor with FXSR and SSE.
zuvex_boot_scenario(ipi_mode_and_fpu_lines
	CPU pentium3
	APPEND "ktest=none"
	EXPECT "^Enabling fast FPU save and restore\\.\\.\\. done\\.$"
	       "^Enabling unmasked SIMD FPU exception support\\.\\.\\. done\\.$"
	       "^Using IPI Shortcut mode$"
	REJECT "IPI Broadcast mode")
zuvex_boot_scenario(no_ipi_broadcast
	APPEND "no_ipi_broadcast=1 ktest=none"
	EXPECT "^Using No IPI Broadcast mode$"
	       "^Using IPI No-Shortcut mode$")
# A Pentium has neither: no lines.
zuvex_boot_scenario(fpu_lines_absent_without_fxsr
	CPU pentium
	APPEND "ktest=none"
	EXPECT "^Using IPI Shortcut mode$"
	REJECT "^Enabling fast FPU" "^Enabling unmasked SIMD")
