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

# BUG() traps through ud2; before the trap handlers exist the early fault
# report catches it.
zuvex_boot_scenario(early_bug
	APPEND "ktest_early_fault=bug"
	STATUS 124 TIMEOUT 8
	EXPECT "^BUG: Int 6: CR2 "
	       "^     err [(]null[)]  EIP dd[0-9a-f]+   CS 00000060  flg ")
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
