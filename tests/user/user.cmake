# User-space tests: tools/build-user builds the programs of tests/user and
# packs one initrd per set (tests/user/sets/<set>.set); each CTest case
# boots the production image with one initrd, whose /init (the runner)
# runs the set's programs and powers off with the result.
file(GLOB_RECURSE ZUVEX_USER_SOURCES CONFIGURE_DEPENDS
	${CMAKE_SOURCE_DIR}/tests/user/*.c ${CMAKE_SOURCE_DIR}/tests/user/*.h
	${CMAKE_SOURCE_DIR}/tests/user/*.S ${CMAKE_SOURCE_DIR}/tests/user/sets/*
	${CMAKE_SOURCE_DIR}/tests/user/data/* ${CMAKE_SOURCE_DIR}/tests/user/busybox/* ${CMAKE_SOURCE_DIR}/tests/user/net/*
	${CMAKE_SOURCE_DIR}/tests/user/stress/*)
set(ZUVEX_USER_DIR ${CMAKE_BINARY_DIR}/user)
file(GLOB ZUVEX_USER_SETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/sets/*.set)
set(ZUVEX_USER_INITRDS "")
foreach(s IN LISTS ZUVEX_USER_SETS)
	get_filename_component(n ${s} NAME_WE)
	list(APPEND ZUVEX_USER_INITRDS ${ZUVEX_USER_DIR}/${n}.cpio)
endforeach()
add_custom_command(OUTPUT ${ZUVEX_USER_INITRDS}
	COMMAND ${CMAKE_SOURCE_DIR}/tools/build-user ${CMAKE_SOURCE_DIR}/tests/user ${ZUVEX_USER_DIR}
	DEPENDS ${ZUVEX_USER_SOURCES} ${CMAKE_SOURCE_DIR}/tools/build-user ${CMAKE_SOURCE_DIR}/tools/pack-initrd
		${CMAKE_SOURCE_DIR}/tools/fetch-stress ${CMAKE_SOURCE_DIR}/tools/fetch-notify-tools
		${CMAKE_SOURCE_DIR}/tools/fetch-libaio
	COMMENT "Building the user-space tests")
add_custom_target(user_tests ALL DEPENDS ${ZUVEX_USER_INITRDS})

# zuvex_user_test(<set> [ICOUNT] [TIMEOUT s] [MEMORY mib] [APPEND s] [CPU model NAME case]
# [EXPECT re...] [REJECT re...]): boots with <set>'s initrd (on a QEMU
# processor model, as case user.<NAME>); passes when the runner reports no
# failure and no console line matches a REJECT pattern.
function(zuvex_user_test set)
	cmake_parse_arguments(U "ICOUNT" "TIMEOUT;MEMORY;APPEND;CPU;NAME" "EXPECT;REJECT;QEMU_ARGS" ${ARGN})
	if(NOT U_TIMEOUT)
		set(U_TIMEOUT 60)
	endif()
	if(NOT U_MEMORY)
		set(U_MEMORY 128)
	endif()
	set(args --expect "^[0-9]+ passed, 0 failed$")
	foreach(e IN LISTS U_EXPECT)
		list(APPEND args --expect "${e}")
	endforeach()
	foreach(r IN LISTS U_REJECT)
		list(APPEND args --reject "${r}")
	endforeach()
	set(extra "")
	if(U_ICOUNT)
		set(extra --icount)
	endif()
	if(U_CPU)
		list(APPEND extra --cpu ${U_CPU})
	endif()
	foreach(q IN LISTS U_QEMU_ARGS)
		list(APPEND extra "--qemu-arg=${q}")
	endforeach()
	if(NOT U_NAME)
		set(U_NAME ${set})
	endif()
	add_test(NAME user.${U_NAME}
		COMMAND ${BOOT_TEST} --status 0 ${args}
			-- --image ${PROD_IMAGE} --memory ${U_MEMORY} --timeout ${U_TIMEOUT}
			--initrd ${ZUVEX_USER_DIR}/${set}.cpio ${extra}
			--append "earlyprintk=serial,ttyS0,115200,keep panic=1 ${U_APPEND}")
endfunction()

zuvex_user_test(rt)
zuvex_user_test(files)
zuvex_user_test(libc)
zuvex_user_test(mm)

# Debian's busybox-static as /init running a shell script; its output
# between the markers must equal tests/user/busybox/expected.txt.  The
# console carries kernel messages too: the TSC is trusted in these output
# comparisons, so that a watchdog demoting the TSC of a guest the host
# stalled prints no line among the script's.
add_test(NAME user.busybox
	COMMAND ${CMAKE_SOURCE_DIR}/tools/user-output-test "=== busybox begin" "=== busybox end"
		${CMAKE_SOURCE_DIR}/tests/user/busybox/expected.txt
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${ZUVEX_USER_DIR}/busybox.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 tsc=reliable")
zuvex_user_test(vfs)
zuvex_user_test(chardevs)
zuvex_user_test(sig)
zuvex_user_test(mount)
# Kernel reports fail the set even when the process that met them gave
# no wrong answer (the debug build's lock-state checks warn and go on).
zuvex_user_test(procfs REJECT "BUG: " "Oops: " "lock guard: ")
zuvex_user_test(net)
# Unix-domain sockets (l_unix): kernel reports fail the set.
zuvex_user_test(unix TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: " "unix: sock freed")
# Unix-domain sockets under socat, syslogd/logger, netstat -x and ss -x.
zuvex_user_test(unixtools TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: ")
# Unix stream bandwidth and round trip against pipes, printed only.
zuvex_user_test(unix_bench ICOUNT TIMEOUT 120)
# The pcnet32 driver's ethtool requests from user space on QEMU's pcnet device.
zuvex_user_test(pcnet32 TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: "
	QEMU_ARGS "-netdev user,id=n0,restrict=on" "-device pcnet,netdev=n0,mac=52:54:00:12:34:56")
# A minute of the descriptor-passing stress.
zuvex_user_test(unix_long TIMEOUT 200 REJECT "BUG: " "Oops: " "lock guard: " "unix: sock freed")
set_tests_properties(user.unix_long PROPERTIES LABELS long)
# System V IPC (call 117) and POSIX message queues.
zuvex_user_test(sysvipc)
# The MSR and CPUID devices, against Debian's rdmsr and cpuid.
zuvex_user_test(cpudev)
# The clock discipline: queries, a leap second inserted at midnight, the
# CMOS clock set once the clock is synchronised.  Instruction counting: the
# CMOS write waits for a sync work that runs within half a tick of the half
# second, which a loaded host's latency (in the debug build) can miss at
# every try.
zuvex_user_test(ntp ICOUNT)
# msgmni follows the memory size: one queue per 1/32 of low memory.
zuvex_user_test(ipc_msgmni64 MEMORY 64)
zuvex_user_test(ipc_msgmni512 MEMORY 512)
# util-linux's ipcmk, ipcs and ipcrm create, list and remove.
add_test(NAME user.ipcutils
	COMMAND ${CMAKE_SOURCE_DIR}/tools/user-output-test "=== ipcutils begin" "=== ipcutils end"
		${CMAKE_SOURCE_DIR}/tests/user/busybox/ipcutils-expected.txt
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${ZUVEX_USER_DIR}/ipcutils.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
# File locks from a program: POSIX locks (merge, split, deadlock, signals,
# close and exit), flock, /proc/locks, mandatory locks and leases.
zuvex_user_test(locks)
# util-linux's flock holding a lock while -n, -s, -E and -w meet it.
add_test(NAME user.flockutil
	COMMAND ${CMAKE_SOURCE_DIR}/tools/user-output-test "=== flockutil begin" "=== flockutil end"
		${CMAKE_SOURCE_DIR}/tests/user/busybox/flockutil-expected.txt
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${ZUVEX_USER_DIR}/flockutil.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 tsc=reliable")
# Round trips per guest second, printed only.
zuvex_user_test(ipc_bench ICOUNT TIMEOUT 120)
# busybox's /proc readers (ps, uptime, mount, dmesg, sysctl).
add_test(NAME user.procviews
	COMMAND ${CMAKE_SOURCE_DIR}/tools/user-output-test "=== procviews begin" "=== procviews end"
		${CMAKE_SOURCE_DIR}/tests/user/busybox/procviews-expected.txt
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${ZUVEX_USER_DIR}/procviews.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 tsc=reliable")
# Loop devices through busybox losetup and blockdev: binding, offsets,
# stacking, read-only bindings, on-demand loop9, byte I/O at odd offsets
# through the device cache, and an MBR (primary, extended, three logicals)
# scanned into loop0p1..p7 with their /proc and /sys views.
add_test(NAME user.blockdev
	COMMAND ${CMAKE_SOURCE_DIR}/tools/user-output-test "=== blockdev begin" "=== blockdev end"
		${CMAKE_SOURCE_DIR}/tests/user/busybox/blockdev-expected.txt
		-- --image ${PROD_IMAGE} --memory 128 --timeout 90 --initrd ${ZUVEX_USER_DIR}/blockdev.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 loglevel=1 loop.max_part=15")
# MBR images made on the host with sfdisk and mkfs.fat (and two crafted
# tables) attached with losetup: the guest's partitions must agree with
# sfdisk --json; then a seeded script of odd-offset dd writes through
# /dev/loop0p1 must leave the backing file with the host dd's sha1.
add_test(NAME user.partitions_vs_sfdisk
	COMMAND ${CMAKE_SOURCE_DIR}/tools/partition-peer-test --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
# cramfs against the host's mkfs.cramfs, through a loop device: the walk of
# a tree with holes, links, devices, a 5 MB file, 252-byte names and empty
# files equals the host manifest; -p images mount; byte-swapped and
# unknown-flag images are refused; 300 seeded corruptions never oops.
add_test(NAME user.cramfs_vs_mkfs
	COMMAND ${CMAKE_SOURCE_DIR}/tools/cramfs-peer-test --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
set_tests_properties(user.cramfs_vs_mkfs PROPERTIES TIMEOUT 600)
# FAT12/16/32 images made and filled on the host (mkfs.fat, mcopy) read
# through a loop device as vfat in every short-name mode and character
# set and as msdos: listings, sizes, times and contents must match the
# host manifest and mdir's names; 4084 and 4085 clusters tell FAT12 from
# FAT16.
add_test(NAME user.fat_vs_mtools
	COMMAND ${CMAKE_SOURCE_DIR}/tools/fat-peer-test --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
# The guest creates, renames, removes, grows and truncates on the same
# images (FAT12 entries straddling sectors) and makes ten names that share
# their first six characters; each image comes back over the console, and
# fsck.fat -n must pass, mtools must read the guest's names, aliases and
# bytes, and the FAT32 FSINFO free count must be fsck.fat's.  Damaged
# images (a looping chain, a chain into a free cluster, a chain naming
# cluster 1, bad FSINFO signatures, bogus boot-sector fields) give their
# reports, read-only once, and no oops; fsck.fat -a mends one that then
# reads as mtools reads it.
add_test(NAME user.fat_writes_vs_fsck
	COMMAND ${CMAKE_SOURCE_DIR}/tools/fat-peer-test --write --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
# Name rules of both front ends (check=s/r/n, dotsOK, nocase, trailing
# dots and spaces, refused characters, lengths), the owner, mask and
# permission options, chmod, chown, allow_utime, sys_immutable and rodir,
# the attribute and listing ioctls, UTF-8, uni_xlate and Latin-1 names;
# the guest's results, and the images read back by mattrib, mdir and
# fsck.fat.
add_test(NAME user.fat_options_vs_mtools
	COMMAND ${CMAKE_SOURCE_DIR}/tools/fat-peer-test --options --fat-tool ${ZUVEX_USER_DIR}/bin/fat_tool
		--image ${PROD_IMAGE} --busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
# Guest instructions per create and per lookup of a missing name in a
# 2,000-entry directory (linear scans), and per MiB of sequential FAT32
# writes and reads through a loop device: printed, not asserted.
add_test(NAME user.fat_bench
	COMMAND ${CMAKE_SOURCE_DIR}/tools/fat-peer-test --bench --fat-tool ${ZUVEX_USER_DIR}/bin/fat_tool
		--image ${PROD_IMAGE} --busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
# Seeded random damage (seed printed) to the tables, directories and boot
# sectors of FAT12 and FAT32 images: mounting, listing, reading, writing
# and removing on them reports corruption and never oopses.
# The seeded damage runs with a fixed seed in the check (the one that
# found the directory cycle re-entered through garbage entries); a new
# seed per run goes to the long label until seed 185903095, which still
# runs past the time-out, is mended.
add_test(NAME user.fat_damaged_images
	COMMAND ${CMAKE_SOURCE_DIR}/tools/fat-peer-test --fuzz --seed 945130013 --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
add_test(NAME user.fat_damaged_images_new_seed
	COMMAND ${CMAKE_SOURCE_DIR}/tools/fat-peer-test --fuzz --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
set_tests_properties(user.fat_damaged_images_new_seed PROPERTIES LABELS long)
# Loop semantics from a program: XOR with the key hidden from other users,
# sizes, auto-clear, LOOP_CHANGE_FD, exclusive opens, BLKPG, counters; and
# max_loop=4 leaving minor 5 without a device.
zuvex_user_test(loop APPEND "loop.max_part=15")
zuvex_user_test(loop NAME loop_max4 APPEND "max_loop=4")
# I/O priorities: the calls, busybox ionice and the contexts of 500 forks.
zuvex_user_test(ioprio TIMEOUT 120)
# tmpfs: limits, remounts, links, holes and index pages from a program;
# df, /proc/mounts and a cp -a of a tree through busybox.
zuvex_user_test(tmpfs)
add_test(NAME user.tmpfs_tree
	COMMAND ${CMAKE_SOURCE_DIR}/tools/user-output-test "=== tmpfs begin" "=== tmpfs end"
		${CMAKE_SOURCE_DIR}/tests/user/busybox/tmpfs-expected.txt
		-- --image ${PROD_IMAGE} --memory 128 --timeout 90 --initrd ${ZUVEX_USER_DIR}/tmpfs_tree.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 tsc=reliable")
# Huge pages: the boot pool, hugetlbfs files shared by processes, pool
# resizing and surplus pages, the owner's copy-on-write under an empty pool
# taking the page from its child, mount limits and options.
zuvex_user_test(hugetlb APPEND "hugepages=8" TIMEOUT 120)
# QEMU's monitor shows the mapped huge pages as 4 MiB (PSE) entries.
add_test(NAME user.hugetlb_tlb_vs_qemu
	COMMAND ${CMAKE_SOURCE_DIR}/tools/hugetlb-tlb-test -- --image ${PROD_IMAGE} --memory 128 --timeout 90
		--initrd ${ZUVEX_USER_DIR}/hugetlb_tlb.cpio --append "earlyprintk=serial,ttyS0,115200,keep panic=1 hugepages=8")
zuvex_user_test(fuzz TIMEOUT 120)
# signalfd, timerfd, eventfd, epoll, inotify and dnotify; instruction
# counting keeps a periodic timer's count in step with the clock the probe
# reads.
zuvex_user_test(events ICOUNT TIMEOUT 120)
# Debian's inotifywait on a watched ramfs directory and a watched mount.
add_test(NAME user.inotifywait
	COMMAND ${CMAKE_SOURCE_DIR}/tools/user-output-test "=== inotify begin" "=== inotify end"
		${CMAKE_SOURCE_DIR}/tests/user/busybox/inotify-expected.txt
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${ZUVEX_USER_DIR}/inotify.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 tsc=reliable")
# Debian's setfattr and getfattr on ramfs and proc, which store no
# attributes: the argument checks, then "Operation not supported".
add_test(NAME user.xattr_tools
	COMMAND ${CMAKE_SOURCE_DIR}/tools/user-output-test "=== xattr begin" "=== xattr end"
		${CMAKE_SOURCE_DIR}/tests/user/busybox/xattr-expected.txt
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${ZUVEX_USER_DIR}/xattr_tools.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 tsc=reliable")
zuvex_user_test(bench ICOUNT TIMEOUT 120)
zuvex_user_test(tty)
# The CPU-time clocks sampled by the tick (times(), the profiling clock)
# keep step with the precise ones only while ticks arrive at their period:
# a host that stalls the guest drops ticks. Instruction counting keeps them
# in step, whatever the host's load.
zuvex_user_test(ptimers ICOUNT)
# ntp_tick_adj= is claimed; print-fatal-signals=1 shows in its sysctl and
# reports a faulting child.
zuvex_user_test(boot_options APPEND "ntp_tick_adj=-2000 print-fatal-signals=1")
zuvex_user_test(core)
zuvex_user_test(core_filter APPEND "coredump_filter=0x13")
zuvex_user_test(cgroup)
zuvex_user_test(ptrace)
# Cache records from leaf-2 descriptors, leaf 4, and the AMD extended leaves.
zuvex_user_test(cacheinfo NAME cacheinfo_pentium3 CPU pentium3)
zuvex_user_test(cacheinfo NAME cacheinfo_coreduo CPU coreduo)
zuvex_user_test(cacheinfo NAME cacheinfo_phenom CPU phenom)
# Without the tsc capability there is no "cpu MHz" row; no-hlt shows hlt_bug.
zuvex_user_test(cacheinfo NAME cacheinfo_notsc CPU pentium3 APPEND "clearcpuid=4 no-hlt")
# The vDSO in each mode: fixed address (default), searched address, none,
# and the int 0x80 image when the processor's SYSENTER is switched off.
zuvex_user_test(vdso)
zuvex_user_test(vdso1 APPEND "vdso=1")
zuvex_user_test(vdso0 APPEND "vdso=0")
zuvex_user_test(vdso_int80 APPEND "nosep")

# An interactive busybox shell in a new session on ttyS1, typed at through a
# TCP chardev on 127.0.0.1 as a person would: line editing with backspace,
# stty -a, Ctrl-C interrupting a running sleep (the foreground group only:
# the shell's prompt comes back), Ctrl-Z stopping it and fg resuming it,
# /proc/tty/ldiscs and /proc/tty/driver/serial, stty -echo, and Ctrl-D at
# an empty line ending the shell. Each step waits for output that shows the
# shell got there (no pauses: type-ahead under load raced them).
add_test(NAME user.shell
	COMMAND ${CMAKE_SOURCE_DIR}/tools/serial-line-test --timeout 90
		--step "wait-log === shell on ttyS1"
		--step "expect # "
		--step "send echo abc\\x7fd\\r"
		--step "expect abd\\r\\n"
		--step "send stty -a\\r"
		--step "expect speed 9600 baud"
		--step "expect intr = ^C; quit = ^\\\\; erase = ^?; kill = ^U; eof = ^D;"
		--step "expect isig icanon iexten echo echoe echok -echonl"
		--step "expect # "
		--step "send sh -c 'echo started; exec sleep 100'\\r"
		--step "expect started\\r\\n"
		--step "send \\x03"
		--step "expect ^C\\r\\n/ # "
		--step "send sh -c 'echo started; exec sleep 100'\\r"
		--step "expect started\\r\\n"
		--step "send \\x1a"
		--step "expect Stopped"
		--step "expect # "
		--step "send fg\\r"
		--step "expect exec sleep 100\"\\r\\n"
		--step "send \\x03"
		--step "expect ^C\\r\\n/ # "
		--step "send mount -t proc proc /proc; cat /proc/tty/ldiscs /proc/tty/driver/serial\\r"
		--step "expect n_tty       0\\r\\n"
		--step "expect 0: uart:16550A port:000003F8 irq:4"
		--step "expect 1: uart:16550A port:000002F8 irq:3"
		--step "expect 2: uart:unknown port:000003E8 irq:4"
		--step "send stty -echo; echo quiet\\r"
		--step "expect quiet\\r\\n"
		--step "send echo secret\\r"
		--step "expect # secret\\r\\n"
		--step "send \\x04"
		--expect "^=== shell ended 0$"
		-- --image ${PROD_IMAGE} --memory 128 --initrd ${ZUVEX_USER_DIR}/shell.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")

# A shell started by hand from /init with "setsid cttyhack sh -i", the way
# users start one: cttyhack makes the line it was given its controlling
# terminal, so Ctrl-Z stops a foreground sleep, fg resumes it, Ctrl-C ends
# it, and Ctrl-D ends the shell.
add_test(NAME user.shell_hand_started
	COMMAND ${CMAKE_SOURCE_DIR}/tools/serial-line-test --timeout 90
		--step "wait-log === hand-started shell on ttyS1"
		--step "expect # "
		--step "send sh -c 'echo started; exec sleep 100'\\r"
		--step "expect started\\r\\n"
		--step "send \\x1a"
		--step "expect Stopped"
		--step "expect # "
		--step "send fg\\r"
		--step "expect exec sleep 100\"\\r\\n"
		--step "send \\x03"
		--step "expect ^C\\r\\n"
		--step "expect # "
		--step "send echo done\\r"
		--step "expect done\\r\\n"
		--step "expect # "
		--step "send \\x04"
		--expect "^=== shell ended 0$"
		-- --image ${PROD_IMAGE} --memory 128 --initrd ${ZUVEX_USER_DIR}/shell_hand.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")

# `date` at the `make run` prompt showed 1970 (the distribution's C library
# reads the clock through a clock id this system lacks): the system's own
# date, first in PATH, shows the host's year, and so does the banner.
add_test(NAME user.run_date_showed_1970
	COMMAND ${CMAKE_SOURCE_DIR}/tools/serial-line-test --timeout 90
		--step "wait-log === Zuvex .* shell on ttyS1, ... ... .. ..:..:.. UTC {host_year} "
		--step "expect # "
		--step "send date\\r"
		--step "expect UTC {host_year}\\r\\n"
		--step "expect # "
		--step "send date +%Y:%Z:%%\\r"
		--step "expect {host_year}:UTC:%\\r\\n"
		--step "expect # "
		--step "send exit\\r"
		--expect "^=== shell ended 0$"
		-- --image ${PROD_IMAGE} --memory 128 --initrd ${ZUVEX_USER_DIR}/run.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 shelltty=ttyS1")

# The system `make run` boots (tests/user/run): its shell, moved to ttyS1 by
# the shelltty= word the kernel hands to /init's environment, finds the
# mounted views and the system name, and exit powers the guest off.
add_test(NAME user.run_system
	COMMAND ${CMAKE_SOURCE_DIR}/tools/serial-line-test --timeout 90
		--step "wait-log === Zuvex .* shell on ttyS1"
		--step "expect # "
		--step "send uname -sn; cat /proc/mounts | wc -l; ls /dev/pts\\r"
		--step "expect Zuvex zuvex\\r\\n"
		--step "expect # "
		--step "send dmesg | grep -c 'Zuvex version'\\r"
		--step "expect 1\\r\\n"
		--step "send dmesg -n 1; dmesg -c >/dev/null; dmesg | wc -l\\r"
		--step "expect 0\\r\\n"
		--step "send echo \$((6*7)) | cat\\r"
		--step "expect 42\\r\\n"
		--step "send exit\\r"
		--expect "^=== shell ended 0$"
		-- --image ${PROD_IMAGE} --memory 128 --initrd ${ZUVEX_USER_DIR}/run.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 shelltty=ttyS1")
# Futex calls from our runtime, and the C library threads built on them.
zuvex_user_test(futex)
# With the vDSO mapped inside user space, a shared futex on its page (no
# page cache) must fail rather than retry the lookup for ever.
zuvex_user_test(futex NAME futex_vdso1 APPEND "vdso=1")

# Debian's stress-ng and trinity (tools/fetch-stress), one boot per group of
# tests/user/stress/stressors; tests/user/stress/init.sh runs the group's
# stressors twice with --verify and compares MemFree and Slab after the
# passes.  A case fails on a failed run, on any kernel report in the log,
# and on a console silent for 60 s (a hung guest).  Cases labelled "long"
# (half an hour of mixed stressors, a million trinity calls) are left out
# of `make check`: `make stress-long` runs them.
# Every report of a kernel fault: the die reports ("Oops: 0002 [#1]",
# "divide error: 0000 [#1]" ... and their register dump), BUG and WARN
# (WARN_ON's "Badness at"), bad pages, the slab's own checks and panics.
set(ZUVEX_STRESS_REJECT "BUG: " "Kernel BUG" "Oops: " "WARNING: at " "Badness at " "Bad page"
	": [0-9a-f][0-9a-f][0-9a-f][0-9a-f] \\[#[0-9]+\\]" "EIP is at " "slab error" "slab: cache .* error"
	"Kernel panic" "general protection fault" "Attempted to kill init" "INFO: ")
# zuvex_stress_test(<group> [NAME case] [LONG] [TIMEOUT s] [APPEND s])
function(zuvex_stress_test group)
	cmake_parse_arguments(S "LONG" "NAME;TIMEOUT;APPEND" "" ${ARGN})
	if(NOT S_NAME)
		set(S_NAME ${group})
	endif()
	if(NOT S_TIMEOUT)
		set(S_TIMEOUT 600)
	endif()
	set(args --expect "^=== stress group ${group}:" --expect "^[0-9]+ passed, 0 failed$")
	foreach(r IN LISTS ZUVEX_STRESS_REJECT)
		list(APPEND args --reject "${r}")
	endforeach()
	add_test(NAME user.stress_${S_NAME}
		COMMAND ${BOOT_TEST} --status 0 ${args}
			-- --image ${PROD_IMAGE} --memory 512 --timeout ${S_TIMEOUT} --silence 60
			--initrd ${ZUVEX_USER_DIR}/stress.cpio
			--append "earlyprintk=serial,ttyS0,115200,keep panic=1 stress_group=${group} ${S_APPEND}")
	if(S_LONG)
		set_tests_properties(user.stress_${S_NAME} PROPERTIES LABELS long TIMEOUT ${S_TIMEOUT})
	else()
		# The longest cases of make check: started first.
		set_tests_properties(user.stress_${S_NAME} PROPERTIES LABELS stress COST 1000)
	endif()
endfunction()

# Short and seeded, in make check: 2 s per stressor, two passes.
foreach(g proc mem sig file pipe time sys mixed)
	zuvex_stress_test(${g})
endforeach()
zuvex_stress_test(trinity APPEND "stress_trinity=2000")
# The lock stressors side by side for 20 s, and the lease stressor.
zuvex_stress_test(locks APPEND "stress_time=20 stress_passes=1")
# Long: 15 passes of the four mixed runs at 30 s each, and a million
# trinity calls in one pass.
zuvex_stress_test(mixed NAME long_mixed LONG TIMEOUT 3600 APPEND "stress_time=30 stress_passes=15")
zuvex_stress_test(trinity NAME long_trinity LONG TIMEOUT 86400
	APPEND "stress_trinity=1000000 stress_passes=1")
# IDE disks on QEMU's PIIX with QEMU and the host as peers (tools/ide-peer-test):
# discovery through the PCI and the legacy host (and no disk with neither
# option), four drives on majors 3 and 22, an unbound ATAPI drive, identify
# strings against QEMU's, seeded writes compared with cmp after the guest
# ended (16- and 32-bit transfers), READ SECTORS against READ MULTIPLE in
# QEMU's trace, LBA48 above sector 2^28, the 32-bit size clamp, blkdebug
# read, write and flush errors, the settings file, hot-swap, the power
# steps at power-off, head parking, the HDIO ioctls, and the root device
# named by root= (/dev/hda1, 3:1, 0301, a wrong name, rootdelay=), and a
# busybox root on a host-made FAT partition (rw, ro, a type list that fails).
foreach(c discover-pci discover-legacy discover-none four-drives cdrom ident rw rw32 multcount lba48 huge
		read-error write-error flush-error settings hotswap poweroff unload ioctls root-dev-name root-major-minor
		root-hex root-wrong root-delay root-fat-name root-fat-major-minor root-fat-hex root-fat-all-types-fail
		bench)
	string(REPLACE "-" "_" n ${c})
	# A write error used to be retried for ever (each data block cleared
	# the request's error count).
	if(c STREQUAL "write-error")
		set(n persistent_write_error_was_retried_for_ever)
	endif()
	add_test(NAME user.ide_${n}
		COMMAND ${CMAKE_SOURCE_DIR}/tools/ide-peer-test --case ${c} --image ${PROD_IMAGE}
			--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
			--pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd --prog ${ZUVEX_USER_DIR}/bin/l_ide)
endforeach()

# The block-device cache of hda on a 48 MiB guest (tools/hda-cache-test):
# read-ahead windows in request sizes and pages cached ahead, read_ahead_kb,
# file advice and readahead(2), then the whole disk read twice under memory
# pressure with kswapd0 reclaiming and no zone below its minimum.
add_test(NAME user.hda_cache
	COMMAND ${CMAKE_SOURCE_DIR}/tools/hda-cache-test --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd --prog ${ZUVEX_USER_DIR}/bin/l_hda_cache)

# The out-of-memory killer on a 48 MiB guest: the hog's report lines and
# kill, oom_adj -17, the task table, oom_kill_allocating_task.
zuvex_user_test(oom MEMORY 48 TIMEOUT 120 REJECT "BUG: " "Oops: ")
# panic_on_oom=1 and 2 panic with their texts (panic=1 reboots: QEMU ends
# without a guest status); as pid 1 the hog leaves nothing to kill.
foreach(n 1 2)
	if(n EQUAL 1)
		set(text "out of memory. panic_on_oom is selected")
	else()
		set(text "out of memory. Compulsory panic_on_oom is selected.")
	endif()
	add_test(NAME user.oom_panic_on_oom_${n}
		COMMAND ${BOOT_TEST} --status 125 --expect "^Kernel panic - not syncing: ${text}$"
			-- --image ${PROD_IMAGE} --memory 48 --timeout 120 --initrd ${ZUVEX_USER_DIR}/oom_panic${n}.cpio
			--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
endforeach()
add_test(NAME user.oom_no_killable_processes
	COMMAND ${BOOT_TEST} --status 125 --expect "^Kernel panic - not syncing: Out of memory and no killable processes...$"
		-- --image ${PROD_IMAGE} --memory 48 --timeout 120 --initrd ${ZUVEX_USER_DIR}/oom.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 rdinit=/tests/l_oom")

# Seeded random packet-filter programs on a netlink socket: what the kernel
# keeps, trims or drops must equal the host script's own interpreter.
add_test(NAME user.filter
	COMMAND ${CMAKE_SOURCE_DIR}/tools/filter-peer-test
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${ZUVEX_USER_DIR}/filter.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
# A minute of random netlink messages (the short seeded run is in user.net).
zuvex_user_test(nlfuzz_long TIMEOUT 200)
set_tests_properties(user.nlfuzz_long PROPERTIES LABELS long)
# ext3 read-only mounts of host mkfs.ext3 -d images on IDE disks (1, 2 and
# 4 KiB blocks, 128/256-byte inodes, dir_index on and off, indexed by
# e2fsck -D): the walk equals the host manifest, FIBMAP and FIEMAP equal
# debugfs bmap, statfs equals dumpe2fs, hash-order listings.
add_test(NAME user.ext3_vs_e2fsprogs
	COMMAND ${CMAKE_SOURCE_DIR}/tools/ext3-peer-test --mode read --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--tool ${ZUVEX_USER_DIR}/bin/ext3_tool --pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
set_tests_properties(user.ext3_vs_e2fsprogs PROPERTIES TIMEOUT 900)
# The mount-option table: sb=8193, noload, resize, quota messages, commit=0,
# the options shown in /proc/mounts, minixdf statfs; volumes without a
# journal or needing recovery; read-write mounts refused.
add_test(NAME user.ext3_options
	COMMAND ${CMAKE_SOURCE_DIR}/tools/ext3-peer-test --mode options --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--tool ${ZUVEX_USER_DIR}/bin/ext3_tool --pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
# debugfs -w damage (a bad block pointer, a zeroed directory block, a
# descriptor outside its group, a directory with a second name, an index
# entry out of order) and seeded random damage: reports, never an oops or
# a hang.
add_test(NAME user.ext3_damaged_images
	COMMAND ${CMAKE_SOURCE_DIR}/tools/ext3-peer-test --mode damage --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--tool ${ZUVEX_USER_DIR}/bin/ext3_tool --pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
set_tests_properties(user.ext3_damaged_images PROPERTIES TIMEOUT 900)
# A journal written by debugfs (jo, jw, jc) and left to replay: the
# read-only mount replays it ("recovery complete", kjournald starting),
# and the host's e2fsck -fn is clean with needs_recovery cleared.
add_test(NAME user.ext3_recovery_of_a_debugfs_journal
	COMMAND ${CMAKE_SOURCE_DIR}/tools/ext3-peer-test --mode recovery --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--tool ${ZUVEX_USER_DIR}/bin/ext3_tool --pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
# Busybox as a read-only ext3 root on hda (root=/dev/hda rootfstype=ext3
# ro): /init runs, a write is refused, the volume is unchanged and clean.
add_test(NAME user.ext3_readonly_root_on_ide
	COMMAND ${CMAKE_SOURCE_DIR}/tools/ext3-peer-test --mode root --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
		--tool ${ZUVEX_USER_DIR}/bin/ext3_tool --pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
# Regressions: a hash-tree index entry out of order broke listings (names
# lost, or the same leaves listed again; now reported, and the directory is
# listed linearly); a directory reached under a second name got a second
# dentry tree (now -EIO).
foreach(fault IN ITEMS order alias)
	if(fault STREQUAL "order")
		set(name user.ext3_out_of_order_index_entry_broke_listings)
	else()
		set(name user.ext3_live_directory_reached_under_a_second_name)
	endif()
	add_test(NAME ${name}
		COMMAND ${CMAKE_SOURCE_DIR}/tools/ext3-peer-test --mode damage --only ${fault} --image ${PROD_IMAGE}
			--busybox ${ZUVEX_USER_DIR}/bin/busybox --zexit ${ZUVEX_USER_DIR}/bin/zexit
			--tool ${ZUVEX_USER_DIR}/bin/ext3_tool --pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
endforeach()
