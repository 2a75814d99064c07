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
	EXPECT "^calling  \\S+ @ 1$"
	       "^initcall \\S+ returned 0 after [0-9]+ usecs$"
	       "^turn off boot console uart0$"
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

# BUG() traps through ud2; before the trap handlers exist the early fault
# report catches it.
zuvex_boot_scenario(early_bug
	APPEND "ktest_early_fault=bug"
	STATUS 124 TIMEOUT 8
	EXPECT "^BUG: Int 6: CR2 "
	       "^     err [(]null[)]  EIP dd[0-9a-f]+   CS 00000060  flg ")
