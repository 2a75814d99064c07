# In-kernel suites, grouped into boots (one QEMU per group).
# Every suite in one boot: it grows with each subsystem, and a loaded
# check run takes twice as long as an idle one.
zuvex_ktest(all SUITES all TIMEOUT 300)
# Scheduler, threads and sleeping locks: real kernel threads in the init thread.
zuvex_ktest(sched SUITES sched sched_pick sched_calls locks lock_guards wait running_task)
# Priority-inheritance mutexes between real-time and normal threads.
zuvex_ktest(rtmutex SUITES rtmutex)
zuvex_ktest(rcu_workqueue SUITES rcu workqueue async cred capability_calls)
# With fastboot the asynchronous calls run on the worker pool.
zuvex_ktest(async_fastboot SUITES async APPEND "fastboot")

# Memory management: the page allocator, slab and kmalloc, vmalloc and
# mempool in one boot; high memory on a 1 GiB guest.
zuvex_ktest(mm SUITES mm_buddy mm_slab mm_interrupt_context mem_summary mm_slab_reap mm_kmalloc mm_vmalloc mm_vmalloc_rcu mm_bounce mm_mempool resource_tree bootmem zone_setup mm_misc mm_vmap_ram mm_pgtable page_flags)
# Page-block isolation exhausts lowmem, so it gets a boot of its own.
zuvex_ktest(mm_isolate SUITES mm_pageblock_isolate mm_buddy)
# Without 4 MiB pages the whole direct map uses page tables.
zuvex_ktest(mm_nopse SUITES mm_buddy mm_vmalloc APPEND "mem=nopentium")
zuvex_ktest(mm_1g SUITES mm_buddy mem_summary mm_vmalloc mm_vmalloc_rcu mm_highmem mm_bounce MEMORY 1024)
# kernelcore= carves a Movable zone out of high memory.
zuvex_ktest(mm_movable SUITES mm_movable mm_buddy MEMORY 1024 APPEND "kernelcore=512M")
# Processor cache geometry decoding.
zuvex_ktest(cacheinfo SUITES cpu_cacheinfo)
# The vendor set-up steps on crafted registers.
zuvex_ktest(cpu_vendor SUITES cpu_vendor)
# Memory-type range registers over an in-memory register file.
zuvex_ktest(mtrr SUITES mtrr)
# The firmware memory map and its boot-time fixes.
zuvex_ktest(e820 SUITES e820)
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
# The network tunable roots (per-namespace tables, shared read-only ones, the
# write rule) and the /proc/net TCP listings registered per namespace.
zuvex_ktest(net_sysctl SUITES net_sysctl tcp_proc)
# Boot registrations failed at each of their allocations in turn.
zuvex_ktest(registration_faults SUITES registration_faults)
# Lazy FPU state on a processor without FXSR/SSE and on one with them.
zuvex_ktest(fpu_pentium SUITES fpu CPU pentium)
zuvex_ktest(fpu_coreduo SUITES fpu uaccess CPU coreduo)
zuvex_ktest(usermode_coreduo SUITES usermode traps CPU coreduo)
# Code patching on processors with different capabilities: none of the
# SSE ones, SSE without SSE2, both, and AMD's 3DNow! with the FXSAVE leak.
zuvex_ktest(alternatives_pentium SUITES alternatives fpu CPU pentium)
zuvex_ktest(alternatives_pentium3 SUITES alternatives CPU pentium3)
zuvex_ktest(alternatives_coreduo SUITES alternatives CPU coreduo)
zuvex_ktest(alternatives_athlon SUITES alternatives fpu CPU athlon)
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
zuvex_ktest(sched_tick SUITES sched_tick sched_rt_tunables workqueue_delayed)
zuvex_ktest(initramfs SUITES initramfs)
zuvex_ktest(vfs SUITES vfs vfs_helpers dcache rw_area dentry_drop inode_cache inode_flags vfs_flag_rules)
# Per-task descriptor tables and filesystem records (fork, exit, exec).
zuvex_ktest(task_tables SUITES task_tables binfmt_search)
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
zuvex_ktest(mm_user SUITES mm_user mm_calls mm_rmap mm_fork_unmap page_range CPU coreduo)
# The shared file-area index under preemption by concurrent updaters.
zuvex_ktest(mm_index_preempt SUITES mm_index_preempt)
# Truncation walks and remap_file_pages against concurrent index updates;
# the address-space owner handed on at exit; daemonize.
zuvex_ktest(mm_exit SUITES mm_index_lockbreak mm_owner get_task_mm daemonize)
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
zuvex_ktest(files SUITES pipe poll fcntl file_locks ids time_calls anon_inodes inotify xattr epoll_wake)
# Asynchronous I/O through a test file that completes and kicks from timers.
zuvex_ktest(aio SUITES aio)
zuvex_ktest(mount SUITES mount mount_propagation mount_tables ioctl)
# Mounts of one identity that overlap: one superblock, a fill waited for.
zuvex_ktest(superblocks SUITES superblocks)
zuvex_ktest(procfs SUITES procfs procsys)
# Below 20 MiB mobility grouping is off: every block counts as Unmovable.
zuvex_ktest(procsys_16m SUITES procsys MEMORY 16)
# The vDSO's option, relocation and gate area (pinning, another task's view).
zuvex_ktest(vdso SUITES vdso)
zuvex_ktest(tty SUITES n_tty tty_core serial8250 pty)
zuvex_ktest(vt SUITES vt)
# The "kbd" handler on a test keyboard: bytes read back from tty1 in every keyboard mode, the keymap requests, LEDs, switching.
zuvex_ktest(kbd SUITES kbd)
# Two -serial ports: the 8250 driver finds ttyS0 and ttyS1, and ttyS1 works
# as a plain serial line through a TCP chardev on 127.0.0.1 that the
# wrapper feeds (canonical editing with echo, then raw mode) and reads.
add_test(NAME ktest.serial_line
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/serial-line-test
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
# The extended (XSAVE) FPU area in the frames.
zuvex_ktest(signal_frames_haswell SUITES signal_frames fpu CPU Haswell)
# User pages from high memory.
zuvex_ktest(mm_user_1g SUITES mm_user mm_calls mm_rmap mm_fork_unmap MEMORY 1024 CPU coreduo)
# User-mode helpers, with the user test initrd as the root.
zuvex_ktest(umh SUITES umh INITRD ${CMAKE_BINARY_DIR}/user/rt.cpio)
# Gaps closed late: waiting memory pools, priority limits.
zuvex_ktest(leftovers_mm SUITES mm_mempool_wait slab_rcu)
# DMA mapping, DMA pools and the ISA channels.
zuvex_ktest(dma SUITES dma_mapping dma_pool isa_dma)
zuvex_ktest(leftovers_mm_1g SUITES mm_kmap_wait mm_highmem MEMORY 1024)
zuvex_ktest(leftovers_sched SUITES sched_rlimits idle_select)
zuvex_ktest(leftovers_entry SUITES srcu_notifier notifier i8259_sysdev devm_irq devm_region espfix)
# Block I/O descriptors, bounce copying and scatter lists; the second boot
# has high memory.
zuvex_ktest(bio SUITES bio bio_user blk_bounce scatterlist)
# Block majors, disk names and numbers, device records and sizes.
zuvex_ktest(genhd SUITES genhd)
# Block devices on a RAM disk: corrupted MBRs (seed printed), end of device,
# stacked submission, the buffer cache and claims; multi-page writeback.
zuvex_ktest(blockdev SUITES blockdev block_pages mpage)
# Loop transfers registered and unregistered under a bound device.
zuvex_ktest(loop_transfer SUITES loop_transfer)
# With high memory, where the block cache must not place its pages.
zuvex_ktest(blockdev_512m SUITES blockdev MEMORY 512)
# Inode writeback on a filesystem of the test: list order, requeueing, the
# syncing bit, periodic passes, sync writing records, the cyclic page walk;
# the writeback pool growing when busy and shrinking when idle.
zuvex_ktest(writeback SUITES writeback pdflush)
# Request queues and their schedulers on a test disk that completes on cue.
zuvex_ktest(iosched SUITES iosched ICOUNT APPEND "ktest_exact_clocks")
# Requests completed late or never on a test driver: the block soft
# interrupt, time-outs with each handler answer, aborts of a request and
# of a queue, a completion racing its time-out.
zuvex_ktest(blk_timeout SUITES blk_timeout)
# SCSI-command pass-through and its filter on a queue served by a command
# target of the test.
zuvex_ktest(scsi_ioctl SUITES scsi_ioctl)
# The same calls against QEMU's ATAPI CD-ROM as the secondary master, with a
# host-made image of a known pattern.
set(ZUVEX_ATAPI_IMAGE ${CMAKE_BINARY_DIR}/atapi-pattern.img)
add_custom_command(OUTPUT ${ZUVEX_ATAPI_IMAGE}
	COMMAND ${CMAKE_SOURCE_DIR}/tools/gen-pattern-image ${ZUVEX_ATAPI_IMAGE}
	DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen-pattern-image
	COMMENT "Writing the ATAPI pattern image")
add_custom_target(atapi_image ALL DEPENDS ${ZUVEX_ATAPI_IMAGE})
zuvex_ktest(scsi_atapi SUITES scsi_atapi APPEND "ide_pci_generic.all_generic_ide=1"
	QEMU_ARGS "-drive if=none,id=cd,media=cdrom,readonly=on,format=raw,file=${ZUVEX_ATAPI_IMAGE}"
	"-device ide-cd,drive=cd,bus=ide.1,unit=0")
zuvex_ktest(bio_1g SUITES blk_bounce MEMORY 1024)
# The IDE stack on a port whose registers are memory: command ends, texts,
# PIO modes, the status dump.
zuvex_ktest(ide SUITES ide root_mount)
# Control groups: the filesystem, moving tasks, shares measured by run time.
zuvex_ktest(cgroup SUITES cgroup)
zuvex_ktest(cgroup_disable SUITES cgroup_disable APPEND "cgroup_disable=cpuacct,bogus")
# Resource counters and the memory controller.
zuvex_ktest(memcg SUITES res_counter memcg bigphysarea_absent)
# The big physical area of 1024 pages.
zuvex_ktest(bigphysarea SUITES bigphysarea APPEND "bigphysarea=1024")
zuvex_ktest(memcg_disable SUITES memcg_disable APPEND "cgroup_disable=memory")
# The PCI core over an emulated configuration space and over QEMU's own
# functions (the e1000 and the PIIX IDE function bind the test drivers).
zuvex_ktest(pci SUITES pci pci_iomap)
# Guest instructions per configuration dword read, mechanism 1 and PCI BIOS
# (printed, never asserted).
zuvex_ktest(pci_bench SUITES pci_bench ICOUNT)
# Network core: socket buffers and their walks.
zuvex_ktest(net SUITES skbuff skbuff_dma netfilter filter netlink net_utils net_generic gen_stats)
# IPv4: reassembly and the fragment-queue framework, options.
zuvex_ktest(ipv4 SUITES ip_reasm ip_options flow_cache nf_ipv4 tcp_seq tcp_input)
# UDP datagrams built from pages: corked page ranges, the fragment slots,
# devices without scatter-gather and with UDP segmentation (loopback).
zuvex_ktest(udp SUITES udp_cork)
zuvex_ktest(ip_getsockopt SUITES ip_getsockopt)
# TCP congestion control: the registry, Reno, CUBIC against the host's model.
zuvex_ktest(tcp_cong SUITES tcp_cong tcp_cubic)
# TCP reception on built segments fed to hand-made connections; binding and
# listening; the death row, the pruning of pending requests and the port range;
# the sender's recovery, undo, F-RTO and the route metrics.
zuvex_ktest(tcp_rcv SUITES tcp_rcv tcp_bind tcp_conn tcp_recovery tcp_defer tcp_timewait_ops tcp_synack_options)
# TCP segmentation and receive coalescing through the device layer's paths.
zuvex_ktest(tcp_offload SUITES tcp_offload)
# Socket diagnostics: filter programs, their audit and interpreter.
zuvex_ktest(inet_diag SUITES inet_diag_bc)
# The RPC client: XDR buffers, the task scheduler, transports, credentials
# and rpcbind; whole calls against a scripted peer over loopback (two boots:
# the time-outs of the malformed replies take a while).
zuvex_ktest(sunrpc SUITES sunrpc_xdr sunrpc_sched sunrpc_xprt sunrpc_auth sunrpc_rpcb)
zuvex_ktest(sunrpc_calls SUITES sunrpc_calls)
zuvex_ktest(sunrpc_rounds SUITES sunrpc_rounds)
# The statistics files and the task dump of rpc_debug through /proc (a boot
# of their own: the files looked up stay in the proc mount's cache).
zuvex_ktest(sunrpc_stats SUITES sunrpc_stats APPEND "sunrpc_stats_files")
# Over TCP against a scripted peer on loopback: record fragments, bad
# framing, server closes and the reconnect back-off (3 + 6 s of waiting).
zuvex_ktest(sunrpc_tcp SUITES sunrpc_tcp)
# The NFS client's reply decoders on crafted replies, and its page
# requests when memory runs out.
zuvex_ktest(nfs_xdr SUITES nfs_xdr nfs_pages nfs_init)
# The lock manager's wire formats on crafted messages, grace lengths, tunables.
zuvex_ktest(nlm_xdr SUITES nlm_xdr)
# The lock manager's server role on decoded calls: a test file provider on a
# tmpfs; locks, holders, blocked requests, deadlocks, grace, shares, FREE_ALL.
zuvex_ktest(nlm_svc SUITES nlm_svc)
# The same driven from the host (tests/host/nlm-svc-test): the host's probe locks
# files of the guest's test provider through lockd over the tap, gets a
# blocked lock's GRANTED_MSG at a listener registered with the host's
# rpcbind, meets the grace period and sends malformed calls; the guest's
# portmapper and status monitor and busybox's shell come from the lock
# manager's initrd.
add_test(NAME ktest.nlm_svc_host_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/nlm-svc-test --expect "^agent: channel: nfsd 10.0.3.1$"
		--expect "^nlmsvc: 0 hosts, 0 handles, 0 files, 0 blocks left$"
		--expect "^ktest: suite nlm_svc_host: 1 passed, 0 failed$" --expect "^[0-9]+ passed, 0 failed$"
		--reject "BUG: " --reject "Oops: " --reject "lock guard: " --reject "WARNING:"
		-- --image ${TEST_IMAGE} --memory 128 --timeout 280 --initrd ${CMAKE_BINARY_DIR}/user/nlm_peer.cpio
		--append "${EARLYCON} ktest=nlm_svc_host ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off lockd.nlm_udpport=4045 lockd.nlm_tcpport=4045 lockd.nlm_grace_period=20")
set_tests_properties(ktest.nlm_svc_host_peer PROPERTIES TIMEOUT 320)
# The lock manager's client in version 3 (which no mount asks: version 2
# mounts use 1, version 3 mounts 4) against the scripted server's NLM
# (tests/host/nfs-script-peer --nlm3): a version-2 volume given a version-3 host
# of its server locks, tests, waits for a GRANTED callback, cancels a wait
# and meets the 32-bit ranges; the server checks the calls it received.
add_test(NAME ktest.nlm_clnt_v3_script_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/nfs-script-peer --nlm3 --status 0
		--expect "^ktest: suite nlm_clnt_host: 1 passed, 0 failed$" --expect "^[0-9]+ passed, 0 failed$"
		--reject "BUG: " --reject "Oops: " --reject "lock guard: " --reject "WARNING:"
		-- --image ${TEST_IMAGE} --memory 128 --timeout 200 --initrd ${CMAKE_BINARY_DIR}/user/nlm_v1.cpio
		--append "${EARLYCON} ktest=nlm_clnt_host ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off")
set_tests_properties(ktest.nlm_clnt_v3_script_peer PROPERTIES TIMEOUT 260)
# Server-side mount points against the scripted server's version-2 export
# (tests/host/nfs-script-peer --v2 --ktest): a submount device name over a page,
# a second walk that finds the first one's submount in place, and the
# expiry work cancelled when the last submount's volume goes; binary mount
# records of a mount program (refused versions and flags, an unterminated
# host name, a remount) and a device name's host over 4096 bytes.
add_test(NAME ktest.nfs_submount_script_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/nfs-script-peer --v2 --ktest --status 0
		--expect "^ktest: suite nfs_submount: 3 passed, 0 failed$"
		--expect "^ktest: suite nfs_mount_data: 1 passed, 0 failed$" --expect "^[0-9]+ passed, 0 failed$"
		--reject "BUG: " --reject "Oops: " --reject "lock guard: " --reject "WARNING:"
		-- --image ${TEST_IMAGE} --memory 128 --timeout 200
		--append "${EARLYCON} ktest=nfs_submount,nfs_mount_data ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off")
set_tests_properties(ktest.nfs_submount_script_peer PROPERTIES TIMEOUT 260)
# The attribute cache against the same server: lifetimes that double from
# acregmin/acdirmin to their maxima while replies come back unchanged, a
# change through another volume unseen before the lifetime and seen after
# it, noac, and the close-to-open check of a directory's open (which asked
# nothing: regression case test_directory_open_kept_the_attributes_from_before_a_change).
add_test(NAME ktest.nfs_attr_cache_script_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/nfs-script-peer --v2 --ktest --status 0
		--expect "^ktest: suite nfs_attr_cache: 4 passed, 0 failed$" --expect "^[0-9]+ passed, 0 failed$"
		--reject "BUG: " --reject "Oops: " --reject "lock guard: " --reject "WARNING:"
		-- --image ${TEST_IMAGE} --memory 128 --timeout 200
		--append "${EARLYCON} ktest=nfs_attr_cache ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off")
set_tests_properties(ktest.nfs_attr_cache_script_peer PROPERTIES TIMEOUT 260)
# rpc_pipefs through its files in a private mount namespace: the service
# directories, a client's "info", pipes read, written, polled and shut down.
zuvex_ktest(rpc_pipefs SUITES rpc_pipefs)
# Against Debian's rpcbind on the host, over a tap in a private network
# namespace the test makes (root, ip, rpcbind).
add_test(NAME ktest.sunrpc_host_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/rpc-peer-test --expect "^ktest: suite sunrpc_host: 4 passed, 0 failed$"
		--expect "^[0-9]+ passed, 0 failed$"
		-- --image ${TEST_IMAGE} --memory 128 --timeout 120
		--append "${EARLYCON} ktest=sunrpc_host ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off")
# Against nfs-ganesha's NFS program over the tap (tests/host/nfs-peer-test
# --rpc-only: rpcbind and ganesha in a private network namespace): GETPORT
# of version 3 on UDP and TCP, NULL calls, version 2 refused.
add_test(NAME ktest.sunrpc_ganesha_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/nfs-peer-test --rpc-only
		--expect "^ktest: suite sunrpc_ganesha: 3 passed, 0 failed$"
		--expect "^[0-9]+ passed, 0 failed$"
		-- --image ${TEST_IMAGE} --memory 128 --timeout 120
		--append "${EARLYCON} ktest=sunrpc_ganesha ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off")
# UDP replies over the tap that loopback cannot carry, from the scripted
# peer (tests/host/nfs-script-peer --rpc): a wrong checksum ahead of the good
# reply and in its place, no checksum, a reply larger than the buffer;
# the peer checks the guest's InErrors counts against what it sent.
add_test(NAME ktest.sunrpc_script_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/nfs-script-peer --rpc --status 0
		--expect "^ktest: suite sunrpc_script: 1 passed, 0 failed$" --expect "^[0-9]+ passed, 0 failed$"
		--reject "BUG: " --reject "Oops: " --reject "WARNING:"
		-- --image ${TEST_IMAGE} --memory 128 --timeout 120
		--append "${EARLYCON} ktest=sunrpc_script ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off")
set_tests_properties(ktest.sunrpc_script_peer PROPERTIES TIMEOUT 180)
# The RPC server in-kernel: sizes, pool mode, threads, hand-off, connection
# limit and ageing over loopback, svc_addsock, caches.
zuvex_ktest(sunrpc_svc SUITES sunrpc_svc sunrpc_svc_cache APPEND "sunrpc_cache_files")
# The RPC server: its test service answers a host client over a tap in a
# private network namespace, every reply checked byte by byte
# (tests/host/rpc-svc-test, tests/host/rpc_svc_client.py; root, ip).
add_test(NAME ktest.sunrpc_svc_host_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/rpc-svc-test --expect "^ktest: suite sunrpc_svc_host: 1 passed, 0 failed$"
		--expect "^[0-9]+ passed, 0 failed$"
		-- --image ${TEST_IMAGE} --memory 128 --timeout 300
		--append "${EARLYCON} ktest=sunrpc_svc_host ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off")
# 1000 seeded mutations of valid calls over UDP and TCP: every reply as the
# host's model of the call checks says, NULL still answered after each,
# the bad-format count equal to the model's, slab counts back at the end.
add_test(NAME ktest.sunrpc_svc_mutations
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/rpc-svc-test --client "--mode mutate --seed 39 --count 1000"
		--expect "^ktest: suite sunrpc_svc_host: 1 passed, 0 failed$"
		--expect "^[0-9]+ passed, 0 failed$"
		-- --image ${TEST_IMAGE} --memory 128 --timeout 600
		--append "${EARLYCON} ktest=sunrpc_svc_host ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off")
# The guest's own portmapper (l_portmap on the initrd): the service's
# versions listed by Debian's rpcinfo -p in the guest and by the host's
# rpcinfo -p 10.0.3.2, and gone after destroy;
# under -icount shift=0, 1000 NULL calls to it and to the host's rpcbind
# over UDP and TCP ("svctest bench:" lines, printed only).
add_test(NAME ktest.sunrpc_svc_portmap
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/rpc-svc-test --client "--mode portmap" --rpcbind
		--expect "^svctest bench: NULL over udp to the guest's portmapper: [0-9]+ guest instructions per call$"
		--expect "^svctest bench: NULL over tcp to the guest's portmapper: [0-9]+ guest instructions per call$"
		--expect "^guest rpcinfo: +100000 +2 +tcp +111"
		--expect "^guest rpcinfo: +536894046 +1 +udp +30001"
		--expect "^guest rpcinfo: +536894046 +3 +tcp +30001"
		--expect "^ktest: suite sunrpc_svc_host: 1 passed, 0 failed$"
		--expect "^[0-9]+ passed, 0 failed$"
		-- --image ${TEST_IMAGE} --memory 128 --timeout 600 --icount --initrd ${CMAKE_BINARY_DIR}/user/rpc_portmap.cpio
		--append "${EARLYCON} ktest=sunrpc_svc_host svctest_portmap ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off")
# The address-map cache answered by busybox's shell reading and writing
# /proc/net/rpc/auth.unix.ip/channel: the host's deferred call is replayed.
add_test(NAME ktest.sunrpc_svc_agent_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/rpc-svc-test --client "--mode agent"
		--expect "^agent: channel: nfsd 10.0.3.1$" --expect "^agent: answered 0$"
		--expect "^agent: content: nfsd 10.0.3.1 dom1$"
		--expect "^ktest: suite sunrpc_svc_host: 1 passed, 0 failed$"
		-- --image ${TEST_IMAGE} --memory 128 --timeout 300 --initrd ${CMAKE_BINARY_DIR}/user/run.cpio
		--append "${EARLYCON} ktest=sunrpc_svc_host ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off")
# Unix-domain sockets: the automatic-name search in a reduced name space.
zuvex_ktest(af_unix SUITES af_unix)
# TIPC on the running single-node instance: addresses, packet checks,
# references, name table, native ports and flow control, registry,
# deferred calls and print buffers.
zuvex_ktest(tipc SUITES tipc)
# TIPC in network mode with a test media and a peer of crafted frames:
# link set-up, supervision figures, and the checks on what the wire says.
zuvex_ktest(tipc_net SUITES tipc_net)
# The cryptographic layer: lookups, larvals, registration, templates and
# spawns on algorithms only the test image registers, SHA-1 known answers
# over page lists, /proc/crypto, deflate round trips and the scatter
# walker; again on a guest whose pages come from high memory.
zuvex_ktest(crypto SUITES crypto crypto_deflate crypto_scatterwalk)
zuvex_ktest(crypto_1g SUITES crypto crypto_scatterwalk MEMORY 1024)
# Deflate against the host's zlib: host-made raw streams inflated in the
# guest, guest-made streams dumped and inflated on the host.
add_test(NAME ktest.crypto_deflate_vs_host_zlib
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/crypto-peer-test --image ${TEST_IMAGE})
set_tests_properties(ktest.crypto_deflate_vs_host_zlib PROPERTIES TIMEOUT 200)
# The transform framework's policy and SA databases with a test key
# manager and a null transform type; the algorithm tables.
zuvex_ktest(xfrm SUITES xfrm)
# The framework on the packet path over loopback: the three IPv4 modes,
# input checks, larval drop, nesting, UDP encapsulation, bundle limits.
zuvex_ktest(xfrm_path SUITES xfrm_path)
# ext3 format: name hashes against debugfs's values, superblock copies,
# descriptor locations, record helpers.
zuvex_ktest(ext3_format SUITES ext3_format)
# Six host mkfs.ext3 images (1/2/4 KiB blocks, 128/256-byte inodes, sparse
# superblocks on and off, meta groups) on IDE disks: every group's copies,
# descriptor blocks and descriptor equal dumpe2fs, and 10,000 seeded names
# in the six hash versions with each image's seed equal debugfs dx_hash.
add_test(NAME ktest.ext3_format_vs_dumpe2fs
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/ext3-format-test --image ${TEST_IMAGE})
set_tests_properties(ktest.ext3_format_vs_dumpe2fs PROPERTIES TIMEOUT 900)
# File handles: tmpfs and ramfs, then a host mkfs.fat volume (hdb) and a
# host mke2fs -d volume (hdc) holding one tree: handles of a file and a
# directory decoded after the caches dropped them, parents found on the
# disk, the disconnected dentries put in place by a walk, stale handles.
# The disks are snapshots: the suite's writes never reach the images.
set(ZUVEX_EXPORT_FAT_IMAGE ${CMAKE_BINARY_DIR}/export-fat.img)
set(ZUVEX_EXPORT_EXT3_IMAGE ${CMAKE_BINARY_DIR}/export-ext3.img)
add_custom_command(OUTPUT ${ZUVEX_EXPORT_FAT_IMAGE} ${ZUVEX_EXPORT_EXT3_IMAGE}
	COMMAND ${CMAKE_SOURCE_DIR}/tools/gen-export-images ${ZUVEX_EXPORT_FAT_IMAGE} ${ZUVEX_EXPORT_EXT3_IMAGE}
	DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen-export-images
	COMMENT "Writing the file-handle test volumes")
add_custom_target(export_images ALL DEPENDS ${ZUVEX_EXPORT_FAT_IMAGE} ${ZUVEX_EXPORT_EXT3_IMAGE})
zuvex_ktest(exportfs SUITES exportfs exportfs_volumes APPEND "ide_pci_generic.all_generic_ide=1"
	QEMU_ARGS "-drive file=${ZUVEX_EXPORT_FAT_IMAGE},format=raw,if=ide,index=1,snapshot=on"
	"-drive file=${ZUVEX_EXPORT_EXT3_IMAGE},format=raw,if=ide,index=2,snapshot=on")
# A page write-out waiting for its handle while the file's data mode
# switches (ordered to journal and back) goes out in the new mode, on a
# host mkfs.ext3 volume (hdb, a snapshot).
set(ZUVEX_MODE_SWITCH_IMAGE ${CMAKE_BINARY_DIR}/mode-switch-ext3.img)
add_custom_command(OUTPUT ${ZUVEX_MODE_SWITCH_IMAGE}
	COMMAND rm -f ${ZUVEX_MODE_SWITCH_IMAGE}.tmp
	COMMAND truncate -s 8M ${ZUVEX_MODE_SWITCH_IMAGE}.tmp
	COMMAND mke2fs -q -F -t ext3 -b 1024 -L zxmodeswitch ${ZUVEX_MODE_SWITCH_IMAGE}.tmp
	COMMAND mv ${ZUVEX_MODE_SWITCH_IMAGE}.tmp ${ZUVEX_MODE_SWITCH_IMAGE}
	COMMENT "Writing the data-mode switch test volume")
add_custom_target(mode_switch_image ALL DEPENDS ${ZUVEX_MODE_SWITCH_IMAGE})
zuvex_ktest(ext3_mode_switch SUITES ext3_mode_switch APPEND "ide_pci_generic.all_generic_ide=1"
	QEMU_ARGS "-drive file=${ZUVEX_MODE_SWITCH_IMAGE},format=raw,if=ide,index=1,snapshot=on")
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
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/pcnet32-live-test
		-- --image ${TEST_IMAGE} --memory 128 --timeout ${pcnet32_live_timeout}
		--append "${EARLYCON} ktest=pcnet32_live")
# Alone: the UDP link between QEMU and the peer drops datagrams when a
# loaded host leaves either side unscheduled (a full parallel check lost
# the 364-byte frame and stopped the length series).
set_tests_properties(net.pcnet32_live PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
# The same with forty rounds of 3000 malformed frames, each with its own
# seed (a minute or more of them).
add_test(NAME net.pcnet32_live_long
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/pcnet32-live-test
		-- --image ${TEST_IMAGE} --memory 128 --timeout 1200
		--append "${EARLYCON} ktest=pcnet32_live pcnet32_fuzz_rounds=40")
set_tests_properties(net.pcnet32_live_long PROPERTIES TIMEOUT 1300 RUN_SERIAL TRUE LABELS long)
# Frames per second and guest instructions per frame both ways, under
# -icount shift=0 (printed, never asserted).
add_test(NAME net.pcnet32_bench
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/pcnet32-live-test --bench
		-- --image ${TEST_IMAGE} --memory 128 --timeout 500 --icount
		--append "${EARLYCON} ktest=pcnet32_bench")
set_tests_properties(net.pcnet32_bench PROPERTIES TIMEOUT 600)
# The journal against e2fsprogs on IDE disks (tests/host/jbd-peer-test): an
# external journal device from mke2fs -O journal_dev and an ext3 image
# linked to it.  The log the guest leaves equals debugfs logdump; journals
# debugfs writes are replayed by the guest (e2fsck -fn clean after); seeded
# QEMU kills are replayed by e2fsck and by the guest with byte-identical
# results and whole transactions; a blkdebug write error aborts the journal.
foreach(c logdump crafted eio eio_run)
	set(n ${c})
	if(c STREQUAL "logdump")
		set(n vs_debugfs_logdump)
	elseif(c STREQUAL "crafted")
		set(n vs_debugfs_crafted)
	elseif(c STREQUAL "eio")
		set(n log_write_error_blkdebug)
	elseif(c STREQUAL "eio_run")
		set(n log_run_write_error_blkdebug)
	endif()
	add_test(NAME ktest.jbd_${n} COMMAND ${CMAKE_SOURCE_DIR}/tests/host/jbd-peer-test --case ${c} --image ${TEST_IMAGE})
	set_tests_properties(ktest.jbd_${n} PROPERTIES TIMEOUT 300)
endforeach()
add_test(NAME ktest.jbd_crash_vs_e2fsck COMMAND ${CMAKE_SOURCE_DIR}/tests/host/jbd-peer-test --case crash --kills 10
	--image ${TEST_IMAGE})
set_tests_properties(ktest.jbd_crash_vs_e2fsck PROPERTIES TIMEOUT 900)
add_test(NAME ktest.jbd_crash_vs_e2fsck_long COMMAND ${CMAKE_SOURCE_DIR}/tests/host/jbd-peer-test --case crash --kills 100
	--image ${TEST_IMAGE})
set_tests_properties(ktest.jbd_crash_vs_e2fsck_long PROPERTIES LABELS long TIMEOUT 3600)
# Guest instructions per journalled 4 KiB block (a 1,000-block transaction)
# and per synchronous 1-block transaction, against raw writes (printed).
zuvex_ktest(jbd_bench SUITES jbd_bench ICOUNT)
# The input core with its views and force feedback, through test devices
# and a recording handler.
zuvex_ktest(input SUITES input_core input_views input_ff)
# IPv4 addresses, the FIB and route resolution on a test device: kernel
# routes of addresses, secondaries, output and input routes, martians,
# insert/replace/delete answers, zone growth, inet peers, the dst collector.
zuvex_ktest(route SUITES route arp)
# The serio bus and kseriod through test ports and drivers.
zuvex_ktest(serio SUITES serio)
# The HID core and input mapping through a test transport, with seeded
# corrupt descriptors.
zuvex_ktest(hid SUITES hid)
# Guest instructions per key event through the input core (printed, never
# asserted).
zuvex_ktest(input_bench SUITES input_bench ICOUNT)
# PCI serial boards: layouts on made-up cards, and QEMU's two-port card
# (ports detected, listed, released by an unbind) with file back ends.
zuvex_ktest(serial_pci SUITES serial_pci serial_pci_card
	QEMU_ARGS "-chardev null,id=spa -chardev null,id=spb -device pci-serial-2x,chardev1=spa,chardev2=spb")
zuvex_ktest(serial_pci_one SUITES serial_pci_one QEMU_ARGS "-chardev null,id=sp1 -device pci-serial,chardev=sp1")
# debugfs and the simple-filesystem helpers.
zuvex_ktest(debugfs SUITES debugfs)
# ARP on QEMU's pcnet against the user-mode network's gateway.
zuvex_ktest(arp_wire SUITES arp_wire
	QEMU_ARGS "-netdev user,id=n0,restrict=on" "-device pcnet,netdev=n0,mac=52:54:00:12:34:56")
zuvex_ktest(pm_qos SUITES pm_qos)
zuvex_ktest(attribute_container SUITES attribute_container)
# A forced orderly power-off syncs first: the host reads the file the guest
# left dirty off the ext3 volume after "Power down." (tests/host/poweroff-sync-test).
foreach(m sleeping atomic)
	add_test(NAME ktest.forced_poweroff_${m}_lost_dirty_data
		COMMAND ${CMAKE_SOURCE_DIR}/tests/host/poweroff-sync-test --image ${TEST_IMAGE} --mode ${m})
endforeach()
# A blank power-off command with the helper able to start: forced the same way.
add_test(NAME ktest.forced_poweroff_of_an_empty_command_oopsed
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/poweroff-sync-test --image ${TEST_IMAGE} --mode empty)
