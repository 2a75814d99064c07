# In-kernel suites, grouped into boots (one QEMU per group).
zuvex_ktest(all SUITES all)
# Alone as well: under a full parallel check one case saw an earlier
# suite's thread still holding the files table it checks.
set_tests_properties(ktest.all PROPERTIES RUN_SERIAL TRUE)
# Scheduler, threads and sleeping locks: real kernel threads in the init thread.
zuvex_ktest(sched SUITES sched sched_calls locks lock_guards wait)
# Priority-inheritance mutexes between real-time and normal threads.
zuvex_ktest(rtmutex SUITES rtmutex)
zuvex_ktest(rcu_workqueue SUITES rcu workqueue async cred capability_calls)
# With fastboot the asynchronous calls run on the worker pool.
zuvex_ktest(async_fastboot SUITES async APPEND "fastboot")

# Memory management: the page allocator, slab and kmalloc, vmalloc and
# mempool in one boot; high memory on a 1 GiB guest.
zuvex_ktest(mm SUITES mm_buddy mm_slab mm_slab_reap mm_kmalloc mm_vmalloc mm_vmalloc_rcu mm_bounce mm_mempool resource_tree bootmem zone_setup mm_misc mm_vmap_ram mm_pgtable page_flags)
# Page-block isolation exhausts lowmem, so it gets a boot of its own.
zuvex_ktest(mm_isolate SUITES mm_pageblock_isolate mm_buddy)
# Without 4 MiB pages the whole direct map uses page tables.
zuvex_ktest(mm_nopse SUITES mm_buddy mm_vmalloc APPEND "mem=nopentium")
zuvex_ktest(mm_1g SUITES mm_buddy mm_vmalloc mm_vmalloc_rcu mm_highmem mm_bounce MEMORY 1024)
# kernelcore= carves a Movable zone out of high memory.
zuvex_ktest(mm_movable SUITES mm_movable mm_buddy MEMORY 1024 APPEND "kernelcore=512M")
# Processor cache geometry decoding.
zuvex_ktest(cacheinfo SUITES cpu_cacheinfo)
# Memory-type range registers over an in-memory register file.
zuvex_ktest(mtrr SUITES mtrr)
# Page attributes and memory types on the live page tables.
zuvex_ktest(pageattr SUITES pageattr)
zuvex_ktest(corelib SUITES bug smp_call bitmap rbtree hash nls kfifo plist radix idr ipc_ids proportions prio_tree ktest_harness owned_ref typed_alloc user_ptr)
# Suites that program the PIT and take real interrupts get their own boots.
zuvex_ktest(irq SUITES irq)
zuvex_ktest(softirq SUITES softirq)
# The spurious detector and /proc/irq take line 0 and the PIT too.
zuvex_ktest(irq_spurious SUITES irq_spurious)
# /proc/timer_list over the live hrtimer queues and tick device.
zuvex_ktest(timer_list SUITES timer_list)
# /proc/kcore over vmalloc areas.
zuvex_ktest(kcore SUITES kcore)
# Tunables registered by their owners, and built-in ones on their owners' variables.
zuvex_ktest(sysctl_owners SUITES sysctl_owners)
# Lazy FPU state on a processor without FXSR/SSE and on one with them.
zuvex_ktest(fpu_pentium SUITES fpu CPU pentium)
zuvex_ktest(fpu_coreduo SUITES fpu uaccess CPU coreduo)
zuvex_ktest(usermode_coreduo SUITES usermode traps CPU coreduo)
# Time: the wheel, clock sources, timekeeping, hrtimers, TSC and delays.
# Deterministic instruction counting makes the PIT and the TSC agree.
zuvex_ktest(time SUITES timer_wheel clocksource tsc_delay timekeeping timekeeping_suspend hrtimer ICOUNT
	APPEND "ktest_exact_clocks")
# The clock discipline with hand-driven seconds.
zuvex_ktest(ntp SUITES ntp)
# The live tick: rate, timers across the wrap (the counter starts 2 s
# before it), arming races with an interrupt-time timer.
zuvex_ktest(tick SUITES tick ICOUNT APPEND "ktest_exact_clocks")
zuvex_ktest(tick_wrap SUITES round_jiffies_wrap tick_wrap ICOUNT APPEND "ktest_jiffies=0xfffff830")
# Tick-driven scheduling (CPU shares, throttling, preemption on interrupt
# return) and delayed work.
zuvex_ktest(sched_tick SUITES sched_tick workqueue_delayed)
zuvex_ktest(initramfs SUITES initramfs)
zuvex_ktest(vfs SUITES vfs vfs_helpers)
# Per-task descriptor tables and filesystem records (fork, exit, exec).
zuvex_ktest(task_tables SUITES task_tables)
# Directory locking with sleeping lookups and renames in two threads.
zuvex_ktest(vfs_locking SUITES vfs_locking vfs_permission)
# The file calls from ring 3 with bad pointers, huge lengths and bad descriptors.
zuvex_ktest(vfs_usercalls SUITES vfs_usercalls)
zuvex_ktest(pagecache SUITES pagecache page_update_drain seq_file chrdev shmem)
# With a pool, the System V huge-page file reserves its pages.
zuvex_ktest(shmem_hugepages SUITES shmem APPEND "hugepages=2")
zuvex_ktest(readahead SUITES readahead)
# Reclaim of the page cache by the scanner, direct reclaim and kswapd0, on
# a small guest and on one with high memory.
zuvex_ktest(reclaim SUITES reclaim MEMORY 48)
zuvex_ktest(reclaim_1g SUITES reclaim MEMORY 1024)
# Vectors, the synchronous bridge and direct I/O on the generic paths.
zuvex_ktest(file_io SUITES file_io)
# File pages come from high memory when there is some.
zuvex_ktest(pagecache_1g SUITES pagecache MEMORY 1024)
# The loader's RAM disk, packed by the host's cpio (and gzip), unpacked into
# rootfs and compared with the tree the build recorded.
zuvex_ktest(initrd_gzip SUITES initrd INITRD ${CMAKE_BINARY_DIR}/gen/initrd/initrd.cpio.gz)
zuvex_ktest(initrd_plain SUITES initrd INITRD ${CMAKE_BINARY_DIR}/gen/initrd/initrd.cpio)
# The security hook table; the option keeps the first 10 characters.
zuvex_ktest(security SUITES security security_option APPEND "security=abcdefghijklmno")
# Device model: kernel objects, klists, events, devices, buses, classes,
# platform and system devices, managed resources, sysfs, device numbers.
zuvex_ktest(devmodel SUITES kobject klist uevent device_core bus_bind devres platform dev_class sysdev sysfs devt_map chrdev chardevs syslog console)
# User address spaces: ring-3 faults, copy-on-write, mapping calls.
zuvex_ktest(mm_user SUITES mm_user mm_calls mm_rmap CPU coreduo)
# The shared file-area index under preemption by concurrent updaters.
zuvex_ktest(mm_index_preempt SUITES mm_index_preempt)
# Truncation walks and remap_file_pages against concurrent index updates;
# the address-space owner handed on at exit; daemonize.
zuvex_ktest(mm_exit SUITES mm_index_lockbreak mm_owner daemonize)
# Two interleavings of these suites' threads that once broke the kernel: at
# shift 7 a file reference count lost an update to a preempting thread (the
# file was freed under a mapping), at shift 8 the test harness's address-
# space scope put back a borrowed address space it had already let go.
zuvex_ktest(file_refcount_lost_to_preemption ICOUNT_SHIFT 7 SUITES mm_index_lockbreak mm_owner daemonize)
# Opens and closes of four threads on one superblock, their ticks counted
# in instructions.
zuvex_ktest(open_file_list_intact_after_concurrent_opens ICOUNT SUITES file_list)
zuvex_ktest(user_space_scope_put_back_a_stale_borrowed_mm ICOUNT_SHIFT 8 SUITES mm_index_lockbreak mm_owner daemonize)
# Pipes, select/poll, fcntl and descriptor duplication, file locks, identity and time calls.
zuvex_ktest(files SUITES pipe poll fcntl file_locks ids time_calls anon_inodes inotify xattr)
# Asynchronous I/O through a test file that completes and kicks from timers.
zuvex_ktest(aio SUITES aio)
zuvex_ktest(mount SUITES mount mount_propagation mount_tables ioctl)
zuvex_ktest(procfs SUITES procfs procsys)
# Below 20 MiB mobility grouping is off: every block counts as Unmovable.
zuvex_ktest(procsys_16m SUITES procsys MEMORY 16)
# The vDSO's option, relocation and gate area (pinning, another task's view).
zuvex_ktest(vdso SUITES vdso)
zuvex_ktest(tty SUITES n_tty tty_core serial8250 pty)
# Two -serial ports: the 8250 driver finds ttyS0 and ttyS1, and ttyS1 works
# as a plain serial line through a TCP chardev on 127.0.0.1 that the
# wrapper feeds (canonical editing with echo, then raw mode) and reads.
add_test(NAME ktest.serial_line
	COMMAND ${CMAKE_SOURCE_DIR}/tools/serial-line-test
		--step "wait-log ktest: ttyS1 ready"
		--step "send ab\\x7fc\\rraw!"
		--step "expect ab\\x08 \\x08c\\r\\n"
		--step "expect guest says hello on ttyS1\\r\\n"
		--expect "^serial8250: ttyS0 at I/O 0x3f8 [(]irq = 4[)] is a 16550A$"
		--expect "^serial8250: ttyS1 at I/O 0x2f8 [(]irq = 3[)] is a 16550A$"
		--expect "^ktest: suite serial8250_line: 1 passed, 0 failed$"
		--expect "^[0-9]+ passed, 0 failed$"
		-- --image ${TEST_IMAGE} --memory 128
		--append "${EARLYCON} ktest=serial8250_line")
# Signals: queues, sending and job control with kernel threads, frames
# (also from ring 3), and the process-group, limit and name calls.
zuvex_ktest(signal SUITES signal signal_jobctl signal_frames sys_calls)
# The frames' FPU area in the FSAVE format.
zuvex_ktest(signal_frames_pentium SUITES signal_frames CPU pentium)
# User pages from high memory.
zuvex_ktest(mm_user_1g SUITES mm_user mm_calls mm_rmap MEMORY 1024 CPU coreduo)
# User-mode helpers, with the user test initrd as the root.
zuvex_ktest(umh SUITES umh INITRD ${CMAKE_BINARY_DIR}/user/rt.cpio)
# Gaps closed late: waiting memory pools, priority limits.
zuvex_ktest(leftovers_mm SUITES mm_mempool_wait slab_rcu)
# DMA mapping, DMA pools and the ISA channels.
zuvex_ktest(dma SUITES dma_mapping dma_pool isa_dma)
zuvex_ktest(leftovers_mm_1g SUITES mm_kmap_wait mm_highmem MEMORY 1024)
zuvex_ktest(leftovers_sched SUITES sched_rlimits idle_select)
zuvex_ktest(leftovers_entry SUITES srcu_notifier notifier i8259_sysdev devm_irq espfix)
# Block I/O descriptors and bounce copying; the second boot has high memory.
zuvex_ktest(bio SUITES bio bio_user blk_bounce)
# Block majors, disk names and numbers, device records and sizes.
zuvex_ktest(genhd SUITES genhd)
# Block devices on a RAM disk: corrupted MBRs (seed printed), end of device,
# stacked submission, the buffer cache and claims.
zuvex_ktest(blockdev SUITES blockdev)
# Request queues and their schedulers on a test disk that completes on cue.
zuvex_ktest(iosched SUITES iosched ICOUNT)
zuvex_ktest(bio_1g SUITES blk_bounce MEMORY 1024)
# The IDE stack on a port whose registers are memory: command ends, texts,
# PIO modes, the status dump.
zuvex_ktest(ide SUITES ide)
# Control groups: the filesystem, moving tasks, shares measured by run time.
zuvex_ktest(cgroup SUITES cgroup)
zuvex_ktest(cgroup_disable SUITES cgroup_disable APPEND "cgroup_disable=cpuacct,bogus")
# The PCI core over an emulated configuration space and over QEMU's own
# functions (the e1000 and the PIIX IDE function bind the test drivers).
zuvex_ktest(pci SUITES pci pci_iomap)
# Guest instructions per configuration dword read, mechanism 1 and PCI BIOS
# (printed, never asserted).
zuvex_ktest(pci_bench SUITES pci_bench ICOUNT)
# Network core: socket buffers and their walks.
zuvex_ktest(net SUITES skbuff netfilter filter netlink)
# Unix-domain sockets: the automatic-name search in a reduced name space.
zuvex_ktest(af_unix SUITES af_unix)
# ext3 format: name hashes against debugfs's values, superblock copies,
# descriptor locations, record helpers.
zuvex_ktest(ext3_format SUITES ext3_format)
# Six host mkfs.ext3 images (1/2/4 KiB blocks, 128/256-byte inodes, sparse
# superblocks on and off, meta groups) on IDE disks: every group's copies,
# descriptor blocks and descriptor equal dumpe2fs, and 10,000 seeded names
# in the six hash versions with each image's seed equal debugfs dx_hash.
add_test(NAME ktest.ext3_format_vs_dumpe2fs
	COMMAND ${CMAKE_SOURCE_DIR}/tools/ext3-format-test --image ${TEST_IMAGE})
set_tests_properties(ktest.ext3_format_vs_dumpe2fs PROPERTIES TIMEOUT 900)
# The journal on RAM disks: superblock checks, creation, handles, the log a
# commit writes, recovery after a simulated crash, checkpoint, aborts.
zuvex_ktest(jbd SUITES jbd)
# The device core with a test device, lo and dummy (real soft interrupts,
# link-event work and the unregistration wait).
zuvex_ktest(netdev SUITES netdev)
# Network drivers: the MII library and the PCnet32 register layer on the
# register model, then QEMU's 79C970A with the station address given here.
zuvex_ktest(net_drivers SUITES mii pcnet32_hw pcnet32_model pcnet32_qemu
	QEMU_ARGS "-netdev user,id=n0,restrict=on" "-device pcnet,netdev=n0,mac=52:54:00:12:34:56")
# QEMU's 79C970A against a host wire peer over a UDP link on 127.0.0.1:
# every frame length both ways, copybreak, ring stop and wake, a burst over
# the receive ring, the address filters, the link from QEMU's monitor.
set(pcnet32_live_timeout 240)
if(ZUVEX_DEBUG)
	set(pcnet32_live_timeout 400)
endif()
add_test(NAME net.pcnet32_live
	COMMAND ${CMAKE_SOURCE_DIR}/tools/pcnet32-live-test
		-- --image ${TEST_IMAGE} --memory 128 --timeout ${pcnet32_live_timeout}
		--append "${EARLYCON} ktest=pcnet32_live")
# Alone: the UDP link between QEMU and the peer drops datagrams when a
# loaded host leaves either side unscheduled (a full parallel check lost
# the 364-byte frame and stopped the length series).
set_tests_properties(net.pcnet32_live PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
# Frames per second and guest instructions per frame both ways, under
# -icount shift=0 (printed, never asserted).
add_test(NAME net.pcnet32_bench
	COMMAND ${CMAKE_SOURCE_DIR}/tools/pcnet32-live-test --bench
		-- --image ${TEST_IMAGE} --memory 128 --timeout 500 --icount
		--append "${EARLYCON} ktest=pcnet32_bench")
set_tests_properties(net.pcnet32_bench PROPERTIES TIMEOUT 600)
# The journal against e2fsprogs on IDE disks (tools/jbd-peer-test): an
# external journal device from mke2fs -O journal_dev and an ext3 image
# linked to it.  The log the guest leaves equals debugfs logdump; journals
# debugfs writes are replayed by the guest (e2fsck -fn clean after); seeded
# QEMU kills are replayed by e2fsck and by the guest with byte-identical
# results and whole transactions; a blkdebug write error aborts the journal.
foreach(c logdump crafted eio)
	set(n ${c})
	if(c STREQUAL "logdump")
		set(n vs_debugfs_logdump)
	elseif(c STREQUAL "crafted")
		set(n vs_debugfs_crafted)
	elseif(c STREQUAL "eio")
		set(n log_write_error_blkdebug)
	endif()
	add_test(NAME ktest.jbd_${n} COMMAND ${CMAKE_SOURCE_DIR}/tools/jbd-peer-test --case ${c} --image ${TEST_IMAGE})
	set_tests_properties(ktest.jbd_${n} PROPERTIES TIMEOUT 300)
endforeach()
add_test(NAME ktest.jbd_crash_vs_e2fsck COMMAND ${CMAKE_SOURCE_DIR}/tools/jbd-peer-test --case crash --kills 10
	--image ${TEST_IMAGE})
# Alone: under a full parallel check the guest's progress lines lagged
# behind its commits, and a kill then looked like a replay of a number
# never started.
set_tests_properties(ktest.jbd_crash_vs_e2fsck PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
add_test(NAME ktest.jbd_crash_vs_e2fsck_long COMMAND ${CMAKE_SOURCE_DIR}/tools/jbd-peer-test --case crash --kills 100
	--image ${TEST_IMAGE})
set_tests_properties(ktest.jbd_crash_vs_e2fsck_long PROPERTIES LABELS long TIMEOUT 3600)
# Guest instructions per journalled 4 KiB block (a 1,000-block transaction)
# and per synchronous 1-block transaction, against raw writes (printed).
zuvex_ktest(jbd_bench SUITES jbd_bench ICOUNT)
