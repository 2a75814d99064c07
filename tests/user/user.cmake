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
# What every host-side peer harness (tools/*-test) is handed: the image to
# boot, busybox and zexit for the initrd it packs, and the packer.
set(ZUVEX_PEER_ARGS --image ${PROD_IMAGE} --busybox ${ZUVEX_USER_DIR}/bin/busybox
	--zexit ${ZUVEX_USER_DIR}/bin/zexit --pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
set(EXT3_PEER_TEST ${CMAKE_SOURCE_DIR}/tests/host/ext3-peer-test --tool ${ZUVEX_USER_DIR}/bin/ext3_tool)
# zuvex_ext3_test(<name> <harness args...> [PROPERTIES <test properties...>]):
# user.<name> runs the ext3 peer harness with those arguments and the
# common peer arguments; PROPERTIES go to set_tests_properties as written.
function(zuvex_ext3_test name)
	cmake_parse_arguments(PARSE_ARGV 1 E "" "" "PROPERTIES")
	add_test(NAME user.${name} COMMAND ${EXT3_PEER_TEST} ${E_UNPARSED_ARGUMENTS} ${ZUVEX_PEER_ARGS})
	if(E_PROPERTIES)
		set_tests_properties(user.${name} PROPERTIES ${E_PROPERTIES})
	endif()
endfunction()
# The kernel reports that fail a harness-driven boot whatever it tests.
set(ZUVEX_REPORT_REJECTS --reject "BUG: " --reject "Oops: " --reject "lock guard: " --reject "WARNING:")
# A guest on the NFS test network (10.0.3.2, the server and gateway at
# 10.0.3.1), its console on the serial line.  The harnesses read the
# guest's lines from a console that carries kernel messages too: the TSC
# is trusted, so that a watchdog demoting the TSC of a guest the loaded
# host stalled prints no line in the middle of one.
set(NFS_GUEST_APPEND "earlyprintk=serial,ttyS0,115200,keep panic=1 tsc=reliable ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off")
file(GLOB ZUVEX_USER_SETS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/sets/*.set)
set(ZUVEX_USER_INITRDS "")
foreach(s IN LISTS ZUVEX_USER_SETS)
	get_filename_component(n ${s} NAME_WE)
	list(APPEND ZUVEX_USER_INITRDS ${ZUVEX_USER_DIR}/${n}.cpio)
endforeach()
add_custom_command(OUTPUT ${ZUVEX_USER_INITRDS}
	COMMAND ${CMAKE_COMMAND} -E env ZUVEX_MODULES=${ZUVEX_MODULES_DIR}
		${CMAKE_SOURCE_DIR}/tools/build-user ${CMAKE_SOURCE_DIR}/tests/user ${ZUVEX_USER_DIR}
	DEPENDS ${ZUVEX_USER_SOURCES} ${ZUVEX_MODULE_KOS} ${CMAKE_SOURCE_DIR}/tools/build-user ${CMAKE_SOURCE_DIR}/tools/pack-initrd
		${CMAKE_SOURCE_DIR}/tools/fetch-stress ${CMAKE_SOURCE_DIR}/tools/fetch-notify-tools
		${CMAKE_SOURCE_DIR}/tools/fetch-autofs
		${CMAKE_SOURCE_DIR}/tools/fetch-libaio ${CMAKE_SOURCE_DIR}/tools/build-fio
		${CMAKE_SOURCE_DIR}/tools/gen-vt-streams
		${CMAKE_SOURCE_DIR}/tools/gen_vt_streams.py
	COMMENT "Building the user-space tests")
add_custom_target(user_tests ALL DEPENDS ${ZUVEX_USER_INITRDS})

# zuvex_add_options(<var> <option> <list>): appends "<option> <value>" to
# the list <var> for each value of the list named <list>, each value one
# argument (a ";" in it included).
function(zuvex_add_options var option values)
	set(result "${${var}}")
	foreach(v IN LISTS ${values})
		string(REPLACE ";" "\\;" v "${v}")
		list(APPEND result ${option} "${v}")
	endforeach()
	set(${var} "${result}" PARENT_SCOPE)
endfunction()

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
	zuvex_add_options(args --expect U_EXPECT)
	zuvex_add_options(args --reject U_REJECT)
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

# zuvex_output_test(<case> <marker> <expected> <set> [MEMORY mib] [TIMEOUT s]
# [APPEND s | NO_APPEND]): boots with <set>'s initrd; the console lines
# between "=== <marker> begin" and "=== <marker> end" must equal
# tests/user/busybox/<expected>.txt.  APPEND adds to the serial console's
# command line; NO_APPEND boots with an empty one.
function(zuvex_output_test name marker expected set)
	cmake_parse_arguments(PARSE_ARGV 4 O "NO_APPEND" "MEMORY;TIMEOUT;APPEND" "")
	if(NOT O_MEMORY)
		set(O_MEMORY 128)
	endif()
	if(NOT O_TIMEOUT)
		set(O_TIMEOUT 60)
	endif()
	set(append "")
	if(NOT O_NO_APPEND)
		set(line "earlyprintk=serial,ttyS0,115200,keep panic=1")
		if(O_APPEND)
			string(APPEND line " ${O_APPEND}")
		endif()
		set(append --append "${line}")
	endif()
	add_test(NAME ${name}
		COMMAND ${CMAKE_SOURCE_DIR}/tests/host/user-output-test "=== ${marker} begin" "=== ${marker} end"
			${CMAKE_SOURCE_DIR}/tests/user/busybox/${expected}.txt
			-- --image ${PROD_IMAGE} --memory ${O_MEMORY} --timeout ${O_TIMEOUT}
			--initrd ${ZUVEX_USER_DIR}/${set}.cpio ${append})
endfunction()

# Debian's busybox-static as /init running a shell script; its output
# between the markers must equal tests/user/busybox/expected.txt.  The
# console carries kernel messages too: the TSC is trusted in these output
# comparisons, so that a watchdog demoting the TSC of a guest the host
# stalled prints no line among the script's.
zuvex_output_test(user.busybox "busybox" expected busybox APPEND "tsc=reliable")
zuvex_user_test(vfs)
zuvex_user_test(chardevs)
zuvex_user_test(vt)
# console=tty0 beside the serial console: kernel messages reach console 1
# too, while ttyS0 stays /dev/console.
zuvex_user_test(vt_kmsg APPEND "console=tty0 console=ttyS0")
# Guest instructions per byte of console output and per /dev/vcsa2 read.
zuvex_user_test(vt_bench ICOUNT TIMEOUT 120)
# Blanking one guest minute after CSI 9;1 ], never with CSI 9;0 ].
zuvex_user_test(vt_blank ICOUNT TIMEOUT 240)
# busybox's openvt, chvt, deallocvt, loadfont and getty on the consoles.
zuvex_output_test(user.vt_busybox "vt" vt-expected vt_busybox)
# busybox init as /init: an inittab line keeps a getty on tty3, whose
# prompt shows in /dev/vcs3, and starts it again when it is killed.
zuvex_output_test(user.vt_init "vt init" vt-init-expected vt_init NO_APPEND)
# kbd's setfont, loadunimap, mapscrn and screendump with console-data's
# fonts and maps: the maps the kernel took, saved by the tools, against
# the files, and the glyphs /dev/vcs* shows.
zuvex_output_test(user.vt_kbdtools "kbdtools" kbdtools-expected kbdtools NO_APPEND)
# The console keyboard from QEMU's PS/2 keyboard (kmod_i8042kbd): every
# "sendkey ..." of kbd.sh, in order, is typed by the host when the script
# prints "kbd: monitor sendkey ..."; a line "#> RE=>COMMAND" gives its own
# trigger (showkey's prompt).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/user/busybox/kbd.sh)
file(STRINGS ${CMAKE_SOURCE_DIR}/tests/user/busybox/kbd.sh kbd_lines REGEX "\"sendkey [^\"]*\"|^#> ")
set(kbd_triggers "")
foreach(l IN LISTS kbd_lines)
	if(l MATCHES "^#> (.*)$")
		list(APPEND kbd_triggers "--monitor-on=${CMAKE_MATCH_1}")
	elseif(l MATCHES "\"(sendkey [^\"]*)\"")
		list(APPEND kbd_triggers "--monitor-on=^kbd: monitor ${CMAKE_MATCH_1}$=>${CMAKE_MATCH_1}")
	endif()
endforeach()
add_test(NAME user.kbd
	COMMAND ${BOOT_TEST} --status 0 --expect "^0x1e (0x9e )?$"
		--expect "^keycode +96 press$" --expect "^keycode +96 release$" --expect "^kbd: 0 failed$"
		--reject "BUG: " --reject "Oops: " --reject "lock guard: " --reject "WARNING"
		-- --image ${PROD_IMAGE} --memory 128 --timeout 120 --initrd ${ZUVEX_USER_DIR}/kbd.cpio ${kbd_triggers}
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
set_tests_properties(user.kbd PROPERTIES TIMEOUT 180)
# kmod_vgatext draws the consoles into the VGA text memory; the host reads
# it through the monitor and compares it with /dev/vcsa1 (tests/host/vgatext-test).
add_test(NAME user.vgatext
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/vgatext-test
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${ZUVEX_USER_DIR}/vgatext.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
zuvex_user_test(sig)
zuvex_user_test(mount)
# Kernel reports fail the set even when the process that met them gave
# no wrong answer (the debug build's lock-state checks warn and go on).
zuvex_user_test(procfs REJECT "BUG: " "Oops: " "lock guard: ")
zuvex_user_test(net)
# Every /proc/sys/net and /proc/sys/sunrpc file still there, and who may
# write a file of each table on the network roots (l_net_sysctl_roots).
zuvex_user_test(net_sysctl REJECT "BUG: " "Oops: " "lock guard: " "WARNING")
# Debian's iproute2 ip, ethtool and tcpdump (its compiled filters) on lo,
# dummy0 and taps (link_tools.sh, l_tcpdump_filter).
zuvex_user_test(linktools TIMEOUT 240 MEMORY 128 REJECT "BUG: " "Oops: " "lock guard: " "WARNING")
# IPv4 addresses, routes and neighbours with busybox ip (ip_route.sh).
zuvex_user_test(route REJECT "BUG: " "Oops: " "lock guard: " "WARNING")
# IPv4 over loopback: UDP, UDP-Lite, raw ICMP, IP options, the error
# queue, multicast memberships, /proc/net and the IPv4 tunables.
zuvex_user_test(inet TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: " "WARNING:")
# TCP over loopback: connections, a 6 MiB stream, half-close, the options,
# TCP_INFO, the queue ioctls, peeking, waiting for all, urgent data, poll
# masks, resets and /proc/net/tcp.
zuvex_user_test(tcp TIMEOUT 180 REJECT "BUG: " "Oops: " "lock guard: " "WARNING:")
# Writes and truncations by a writer without CAP_FSETID drop the set-id
# bits; with it they stay.
zuvex_user_test(setid_write REJECT "BUG: " "Oops: " "WARNING")
# splice, tee, vmsplice and sendfile (tests/user/libc/l_splice.c) over
# tmpfs, ramfs, an ext3 and a FAT16 volume the host made (hda, hdb), the
# FAT block device, TCP and unix sockets, with a seeded random round trip;
# the host checks both volumes with e2fsck -fn and fsck.fat -n afterwards.
add_test(NAME user.splice
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/splice-disk-test ${BOOT_TEST} --status 0
		--expect "^l_splice: seed [0-9]+" --expect "^[0-9]+ passed, 0 failed$"
		${ZUVEX_REPORT_REJECTS} --reject "EXT3-fs error"
		--reject "FAT: Filesystem error"
		-- --image ${PROD_IMAGE} --memory 128 --timeout 180
		--initrd ${ZUVEX_USER_DIR}/splice.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 ide_pci_generic.all_generic_ide=1")
# TCP on the PCnet32 device against host peers: busybox wget and nc with a
# host HTTP server and sink, busybox httpd fetched by the host through a
# forwarded port; 4 MiB each way, byte-equal (tests/host/tcp-peer-test).
add_test(NAME net.tcp_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/tcp-peer-test --status 0 --expect "^[0-9]+ passed, 0 failed$"
		${ZUVEX_REPORT_REJECTS}
		-- --image ${PROD_IMAGE} --memory 128 --timeout 240 --initrd ${ZUVEX_USER_DIR}/tcp_peer.cpio
		--qemu-arg=-netdev --qemu-arg=user,id=n0,restrict=off
		--qemu-arg=-device --qemu-arg=pcnet,netdev=n0,mac=52:54:00:12:34:56
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
set_tests_properties(net.tcp_peer PROPERTIES TIMEOUT 300)
# Urgent data and the half-close on the PCnet32 device against a host
# python peer through QEMU's user network (tests/host/tcp-urgent-peer-test):
# MSG_OOB both ways with the mark and SIOCATMARK, SO_OOBINLINE both ways,
# shutdown(SHUT_WR) while the host keeps sending, then end of file in order.
add_test(NAME net.tcp_urgent_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/tcp-urgent-peer-test --status 0 --expect "^[0-9]+ passed, 0 failed$"
		${ZUVEX_REPORT_REJECTS}
		-- --image ${PROD_IMAGE} --memory 128 --timeout 180 --initrd ${ZUVEX_USER_DIR}/tcp_urgent_peer.cpio
		--qemu-arg=-netdev --qemu-arg=user,id=n0,restrict=off
		--qemu-arg=-device --qemu-arg=pcnet,netdev=n0,mac=52:54:00:12:34:56
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
set_tests_properties(net.tcp_urgent_peer PROPERTIES TIMEOUT 240)
# TCP against a host wire peer that makes its own frames over QEMU's UDP
# socket netdev (tests/host/tcp-wire-test): malformed segments to a listener and
# to established connections, ICMP errors inside and outside the window,
# seeded random segments; connections' fates and the counters checked.
add_test(NAME net.tcp_wire
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/tcp-wire-test --status 0 --expect "^[0-9]+ passed, 0 failed$"
		${ZUVEX_REPORT_REJECTS}
		-- --image ${PROD_IMAGE} --memory 128 --timeout 240 --initrd ${ZUVEX_USER_DIR}/tcp_wire.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
set_tests_properties(net.tcp_wire PROPERTIES TIMEOUT 300)
# A fragmentation-needed error lowered the cached route's MTU before TCP
# checked the quoted sequence number against its window.
add_test(NAME net.tcp_forged_frag_needed_outside_the_window_shrank_the_path_mtu
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/tcp-wire-test --only icmp --status 0 --expect "^[0-9]+ passed, 0 failed$"
		${ZUVEX_REPORT_REJECTS}
		-- --image ${PROD_IMAGE} --memory 128 --timeout 120 --initrd ${ZUVEX_USER_DIR}/tcp_wire.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
# TCP through a relay that drops, duplicates and reorders segments between
# the host's own stack (a tap in a private namespace) and the guest
# (tests/host/tcp-loss-test): 2 MiB each way on one connection, the bytes
# whole, retransmissions and fast retransmits counted; 16 MiB under the
# label long; net.tcp_loss_reno with a host that offers no SACK;
# net.tcp_loss_two_guests with a second guest in the host's place.
foreach(run IN ITEMS "check;2097152;" "long;16777216;" "reno;2097152;--no-sack" "two_guests;2097152;--two-guests")
	list(GET run 0 kind)
	list(GET run 1 bytes)
	list(GET run 2 sack)
	set(name net.tcp_loss)
	if(NOT kind STREQUAL "check")
		set(name net.tcp_loss_${kind})
	endif()
	add_test(NAME ${name}
		COMMAND ${CMAKE_SOURCE_DIR}/tests/host/tcp-loss-test --bytes ${bytes} ${sack}
			--status 0 --expect "^[0-9]+ passed, 0 failed$"
			${ZUVEX_REPORT_REJECTS}
			-- --image ${PROD_IMAGE} --memory 128 --timeout 600 --initrd ${ZUVEX_USER_DIR}/tcp_loss.cpio
			--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
	if(kind STREQUAL "long")
		set_tests_properties(${name} PROPERTIES LABELS long TIMEOUT 900)
	else()
		set_tests_properties(${name} PROPERTIES TIMEOUT 400)
	endif()
endforeach()
# A path that silently drops the guest's frames above 1000 bytes (no
# ICMP): with tcp_mtu_probing 1 the guest finds the black hole after
# repeated timeouts, with 2 it probes up from the base MSS; either way
# every byte arrives and few oversized frames are lost.
foreach(probing 1 2)
	add_test(NAME net.tcp_mtu_blackhole_probing_${probing}
		COMMAND ${CMAKE_SOURCE_DIR}/tests/host/tcp-loss-test --bytes 1048576 --blackhole 1000 --mtu-probing ${probing}
			--status 0 --expect "^[0-9]+ passed, 0 failed$"
			${ZUVEX_REPORT_REJECTS}
			-- --image ${PROD_IMAGE} --memory 128 --timeout 300 --initrd ${ZUVEX_USER_DIR}/tcp_loss.cpio
			--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
	set_tests_properties(net.tcp_mtu_blackhole_probing_${probing} PROPERTIES TIMEOUT 360)
endforeach()
# zuvex_tipc_test(<case> <guest timeout> <case timeout> [ICOUNT] [APPEND s]
# [REJECT re...] ARGS <harness args...>): guests with the tipc_net initrd
# on the hubs of tests/host/tipc-net-test, which checks each guest's and each
# hub's lines as ARGS ask; no guest may print a kernel report or a REJECT
# line.  APPEND adds to the guests' command line (the word that picks
# their scenario).
function(zuvex_tipc_test name guest_timeout case_timeout)
	cmake_parse_arguments(PARSE_ARGV 3 T "ICOUNT" "APPEND" "REJECT;ARGS")
	set(rejects --reject "BUG: " --reject "Oops: " --reject "lock guard: " --reject "WARNING: at")
	zuvex_add_options(rejects --reject T_REJECT)
	set(icount "")
	if(T_ICOUNT)
		set(icount --icount)
	endif()
	set(append "earlyprintk=serial,ttyS0,115200,keep panic=1")
	if(T_APPEND)
		string(APPEND append " ${T_APPEND}")
	endif()
	add_test(NAME ${name}
		COMMAND ${CMAKE_SOURCE_DIR}/tests/host/tipc-net-test ${T_ARGS} ${rejects}
			-- --image ${PROD_IMAGE} --memory 128 --timeout ${guest_timeout} ${icount}
			--initrd ${ZUVEX_USER_DIR}/tipc_net.cpio --append "${append}")
	set_tests_properties(${name} PROPERTIES TIMEOUT ${case_timeout})
endfunction()

# TIPC between two guests whose PCnet32 devices meet on a hub of the host
# (tests/host/tipc-net-test): bearer, discovery and link up, a cluster-scope
# name reached and a node-scope one not, a 66000-byte datagram and a
# 1 MiB stream across, the link list and statistics, a burst of small
# datagrams leaving in bundles while the hub holds node 1's frames back
# 100 ms (the window full), and the loss of a node killed by SIGKILL: no
# word from it, its link stops answering, its names and its {0, node}
# name are withdrawn, and a recv blocked on a connection from it wakes
# with ECONNRESET as contact is lost (it used to wait for the
# connection's hourly probe: the port did not watch its peer node).
zuvex_tipc_test(net.tipc_two_nodes 240 300
	ARGS --fault 1:2:delay=100
		--expect1 "TIPC: Enabled bearer <eth:eth0>, discovery domain <1[.]1[.]0>, priority 10"
		--expect1 "TIPC: Established link <1[.]1[.]1:eth0-1[.]1[.]2:eth0> on network plane A"
		--expect1 "TIPC: Resetting link <1[.]1[.]1:eth0-1[.]1[.]2:eth0>, peer not responding"
		--expect1 "TIPC: Lost contact with <1[.]1[.]2>"
		--expect1 "tipc-net: held connection to node 2 ended: recv -1 errno 104 after"
		--expect1 "tipc-net: node 2 withdrawn"
		--expect1 "^[0-9]+ passed, 0 failed$"
		--expect2 "TIPC: Established link <1[.]1[.]2:eth0-1[.]1[.]1:eth0> on network plane A"
		--expect2 "tipc-net: stream of 1048576 bytes arrived equal"
		--expect2 "tipc-net: the burst of 400 datagrams arrived in order, [0-9]+ of them in [0-9]+ bundles"
		--expect2 "^l_tipc_net: 0 failures$"
		--expect2 "^tipc-hub: kill 2$")
# Three guests on the hub: node 1 multicasts to a range that nodes 2 and 3
# publish (and node 1 as well): each multicast leaves node 1 once, the
# hub drops the second one on its way to node 3, whose NACK brings it
# again; broadcast windows 15 and 151 are refused.
zuvex_tipc_test(net.tipc_three_nodes_on_the_broadcast_link 240 300
	ARGS --guests 3 --drop-bcast 1:3:2
		--expect1 "tipc-net: links to the 2 other node[(]s[)] are up"
		--expect1 "^  RX naks:[1-9][0-9]* "
		--expect1 "^  TX naks:[0-9]+ acks:[0-9]+ dups:[1-9]"
		--expect1 "tipc-net: 4 multicasts reached nodes 2 and 3"
		--expect1 "^[0-9]+ passed, 0 failed$"
		--expect2 "tipc-net: node 2 took 3 multicasts in order"
		--expect2 "^[0-9]+ passed, 0 failed$"
		--expect3 "^  RX packets:[0-9]+ "
		--expect3 "^  TX naks:[1-9]"
		--expect3 "tipc-net: node 3 took 3 multicasts in order"
		--expect3 "^[0-9]+ passed, 0 failed$"
		--expect-hub "^hub: broadcast 1 of guest 1 in 1 frame"
		--expect-hub "^hub: broadcast 2 of guest 1 in [2-9] frame"
		--expect-hub "^hub: dropped broadcast 2 of guest 1 to guest 3$")
# Link supervision through the hub: node 1 sets tolerance 1000 and
# window 80 on its end (node 2 adopts the tolerance, keeps its window),
# then tolerance 1500 again, and has the direction from node 2 cut.  Its
# link probes every quarter of the 375 ms interval and resets after the
# limit of 16 probes ("peer not responding"); node 2 follows the peer's
# RESET.  With the cut ended the link and node 2's names come back.  Then
# node 1 sets priority 12 on its end: node 2 resets its link for the
# change, and both ends come back at 12.
zuvex_tipc_test(net.tipc_one_direction_cut 240 300 APPEND "tipc_cut"
	ARGS
		--expect1 "TIPC: Established link <1[.]1[.]1:eth0-1[.]1[.]2:eth0>"
		--expect1 "^  ACTIVE  MTU:1500  Priority:10  Tolerance:1000 ms  Window:80 packets$"
		--expect1 "^tipc-hub: cut 2>1"
		--expect1 "TIPC: Resetting link <1[.]1[.]1:eth0-1[.]1[.]2:eth0>, peer not responding"
		--expect1 "TIPC: Lost contact with <1[.]1[.]2>"
		--expect1 "tipc-net: contact lost through the cut"
		--expect1 "TIPC: Established link <1[.]1[.]1:eth0-1[.]1[.]2:eth0>"
		--expect1 "tipc-net: link back after the cut"
		--expect1 "TIPC: Resetting link <1[.]1[.]1:eth0-1[.]1[.]2:eth0>, requested by peer"
		--expect1 "^  ACTIVE  MTU:1500  Priority:12  Tolerance:1500 ms  Window:80 packets$"
		--expect1 "tipc-net: priority 12 on both ends"
		--expect1 "^l_tipc_net: 0 failures$"
		--expect2 "^  ACTIVE  MTU:1500  Priority:10  Tolerance:1000 ms  Window:50 packets$"
		--expect2 "^  ACTIVE  MTU:1500  Priority:10  Tolerance:1500 ms  Window:50 packets$"
		--expect2 "TIPC: Resetting link <1[.]1[.]2:eth0-1[.]1[.]1:eth0>, requested by peer"
		--expect2 "TIPC: Lost contact with <1[.]1[.]1>"
		--expect2 "TIPC: Established link <1[.]1[.]2:eth0-1[.]1[.]1:eth0>"
		--expect2 "TIPC: Resetting link <1[.]1[.]2:eth0-1[.]1[.]1:eth0>, priority change 10->12"
		--expect2 "^  ACTIVE  MTU:1500  Priority:12  Tolerance:1500 ms  Window:50 packets$"
		--expect2 "^l_tipc_net: 0 failures$"
		# 17 when a probe left just before the last frame of node 2's arrived.
		--expect-hub "^hub: cut 2>1: 1[67] probes of guest 1, then its RESET$")
# The two-node exchange through a hub that loses 1 frame in 100 each way,
# sends 1 in 50 twice and holds 1 in 30 back behind the next (seeded):
# the 66000-byte datagram and the 1 MiB stream arrive whole, the receiver
# counts deferred and duplicate packets and sends NACKs, the sender takes
# NACKs and retransmits.
zuvex_tipc_test(net.tipc_loss_reorder_duplicate 240 300
	ARGS --seed 20261228
		--fault 1:2:loss=100,dup=50,reorder=30 --fault 2:1:loss=100,dup=50,reorder=30
		--expect1 "^  RX states:[0-9]+ probes:[0-9]+ naks:[0-9]+ defs:[1-9][0-9]* dups:[1-9]"
		--expect1 "^  TX states:[0-9]+ probes:[0-9]+ naks:[1-9]"
		--expect1 "tipc-net: node 2 withdrawn"
		--expect1 "^l_tipc_net: 0 failures$"
		--expect2 "tipc-net: stream of 1048576 bytes arrived equal"
		--expect2 "^  RX states:[0-9]+ probes:[0-9]+ naks:[1-9]"
		--expect2 "^  TX states:[0-9]+ probes:[0-9]+ naks:[0-9]+ acks:[0-9]+ dups:[1-9]"
		--expect2 "^l_tipc_net: 0 failures$"
		--expect-hub "^hub: 2>1: relayed [0-9]+ dropped [1-9][0-9]* duplicated [1-9][0-9]* reordered [1-9]")
# Two bearers (a second PCnet32 device on a second hub): links of equal
# priority on eth0 and eth1 share four ports' numbered datagrams; the
# first hub is cut both ways, the eth0 links fail and node 1 changes over
# through the eth1 link (original messages, the first counting node 1's
# queue); with the cut ended the eth0 link comes back and gets the eth1
# link's queue as duplicates.  Node 2 takes every number once and in
# order, and neither node's subscription to the other's {0, node} name
# sees it withdrawn (contact kept).
zuvex_tipc_test(net.tipc_two_bearers 240 300 APPEND "tipc_two_bearers"
	ARGS --hubs 2
		--expect1 "TIPC: Enabled bearer <eth:eth1>, discovery domain <1[.]1[.]0>, priority 10"
		--expect1 "TIPC: Established link <1[.]1[.]1:eth1-1[.]1[.]2:eth1> on network plane B"
		--expect1 "tipc-net: links on eth0 and eth1 are up"
		--expect1 "tipc-net: the links carried"
		# Whichever end's probes give up first, the other follows its changeover.
		--expect1 "TIPC: Resetting link <1[.]1[.]1:eth0-1[.]1[.]2:eth0>, (peer not responding|changeover initiated by peer)"
		--expect1 "TIPC: Lost link <1[.]1[.]1:eth0-1[.]1[.]2:eth0> on network plane A"
		--expect1 "TIPC: Established link <1[.]1[.]1:eth0-1[.]1[.]2:eth0> on network plane A"
		--expect1 "tipc-net: [0-9]+ numbered messages in order through the changeover"
		--expect1 "tipc-net: contact with node 2 kept"
		--expect1 "^l_tipc_net: 0 failures$"
		--expect2 "TIPC: Lost link <1[.]1[.]2:eth0-1[.]1[.]1:eth0> on network plane A"
		--expect2 "TIPC: Established link <1[.]1[.]2:eth0-1[.]1[.]1:eth0> on network plane A"
		--expect2 "tipc-net: contact with node 1 kept"
		--expect2 "tipc-net: [0-9]+ numbered messages in order, 0 not"
		--expect2 "^l_tipc_net: 0 failures$"
		--expect-hub "^hub: changeover of guest 1: [0-9]+ duplicate frame[(]s[)], the first counting [1-9]"
		--expect-hub "^hub2: changeover of guest 1: [0-9]+ original frame[(]s[)], the first counting [1-9]")
# The TIPC benchmark under -icount shift=0: 1-byte RDM round trips and a
# 2 MiB stream between the two guests against TCP between them over the
# same hub, printed with their ratios (never asserted: a guest's clock
# runs on with the host's while it waits for the other).
zuvex_tipc_test(net.tipc_bench 400 500 ICOUNT APPEND "tipc_bench"
	ARGS
		--expect2 "^tipc-bench: 1-byte round trip, RDM [0-9]+ / TCP [0-9]+ guest instructions: TIPC/TCP [0-9.]+x$"
		--expect2 "^tipc-bench: 2097152-byte stream per KiB, TIPC [0-9]+ / TCP [0-9]+ guest instructions"
		--expect1 "^l_tipc_net: 0 failures$"
		--expect2 "^l_tipc_net: 0 failures$")
# The benchmark across a link reset: the hub withholds node 2's 300th data
# frame, an RDM request, until node 2's link gives up and resets (as one
# does when its peer, starved by a loaded host, stays silent past the link
# tolerance).  The reset drops the request: the round trip used to wait
# in recv for ever; it sends the request again and the benchmark ends.
zuvex_tipc_test(net.tipc_bench_hung_after_a_link_reset 400 500 ICOUNT APPEND "tipc_bench"
	ARGS --fault 2:1:hold=300
		--expect2 "TIPC: Retransmission failure on link <1[.]1[.]2:eth0-1[.]1[.]1:eth0>"
		--expect2 "TIPC: Established link <1[.]1[.]2:eth0-1[.]1[.]1:eth0> on network plane A"
		--expect2 "^tipc-bench: [1-9][0-9]* RDM request[(]s[)] sent again$"
		--expect2 "^tipc-bench: 1-byte round trip, RDM [0-9]+ / TCP [0-9]+ guest instructions: TIPC/TCP [0-9.]+x$"
		--expect2 "^tipc-bench: 2097152-byte stream per KiB, TIPC [0-9]+ / TCP [0-9]+ guest instructions"
		--expect1 "^l_tipc_net: 0 failures$"
		--expect2 "^l_tipc_net: 0 failures$"
		--expect-hub "^hub: held 2>1: data frame 301 dropped [0-9]+ times, then a RESET of guest 2$")
# The hub plays node 2 towards node 1 (tests/host/tipc_inject.py): a table of
# crafted frames (short frames, other versions, header and message sizes
# out of bounds, reroute counts above 6, fragments numbered 0, past the
# announced size, empty or announcing more than 66040 bytes, bundles and
# changeover messages that overrun or carry more than announced, STATE
# tolerances of 1-15 and maximum-packet fields of 1 and 0xFFFF, route
# tables naming nodes outside them, partial name items, a NACK whose gap
# ends before it starts), RESETs of 40 bytes and with an unterminated
# interface name, and 10,000 seeded mutations of node 2's frames.  Node 1
# takes the table's publication after all of it, keeps its link figures,
# gets its link back after each reset, and its socket buffer cache and
# the general caches of frame data end where they began.
zuvex_tipc_test(net.tipc_hub_injection 400 500 APPEND "tipc_inject"
	ARGS --inject --seed 20261229
		--expect1 "TIPC: Resetting link <1[.]1[.]1:eth0-1[.]1[.]2:eth0>, requested by peer"
		--expect1 "tipc-net: the table's last publication arrived"
		--expect1 "tipc-net: link back after the table"
		--expect1 "tipc-net: link back after the mutations"
		--expect1 "tipc-net: socket buffer and data caches back at the baseline"
		--expect1 "^l_tipc_net: 0 failures$"
		--expect2 "^l_tipc_net: 0 failures$"
		--expect-hub "^hub: injected reset: 1 frame[(]s[)], 0 batch[(]es[)] unanswered$"
		--expect-hub "^hub: injected table: [0-9]+ frame[(]s[)], 0 batch[(]es[)] unanswered$"
		--expect-hub "^hub: injected name: 1 frame[(]s[)], 0 batch[(]es[)] unanswered$"
		--expect-hub "^hub: injected mutations: 10002 frame[(]s[)], 0 batch[(]es[)] unanswered$")
# The hub withholds node 1's third data message and every copy of it:
# node 2's NACKs make node 1 send it again until the 101st request finds
# the link giving up ("Retransmission failure") and resetting; the link
# comes back.
zuvex_tipc_test(net.tipc_retransmission_failure 240 300 APPEND "tipc_retransmit"
	ARGS --fault 1:2:hold=3
		--expect1 "TIPC: Retransmission failure on link <1[.]1[.]1:eth0-1[.]1[.]2:eth0>"
		--expect1 "TIPC: Lost contact with <1[.]1[.]2>"
		--expect1 "tipc-net: contact lost after [0-9]+ datagrams"
		--expect1 "TIPC: Established link <1[.]1[.]1:eth0-1[.]1[.]2:eth0>"
		--expect1 "tipc-net: link back after the retransmission failure"
		--expect1 "^l_tipc_net: 0 failures$"
		--expect2 "TIPC: Resetting link <1[.]1[.]2:eth0-1[.]1[.]1:eth0>, requested by peer"
		--expect2 "^l_tipc_net: 0 failures$"
		# Up to 101 copies: a call finding the last copy still queued on the
		# device counts without sending one.
		--expect-hub "^hub: held 1>2: data frame [0-9]+ dropped [1-9][0-9]+ times, then a RESET of guest 1$")
# Two guests that were both given the address 1.1.1: each reports the
# other's link requests.
zuvex_tipc_test(net.tipc_duplicate_address 120 200 APPEND "tipc_duplicate" REJECT "Established link"
	ARGS --same-node
		--expect1 "TIPC: Duplicate <1[.]1[.]1> using eth[(]52:54:00:12:34:02[)] seen on <eth:eth0>"
		--expect2 "TIPC: Duplicate <1[.]1[.]1> using eth[(]52:54:00:12:34:01[)] seen on <eth:eth0>")
# Socket diagnostics and congestion control over loopback: the name files,
# TCP_CONGESTION and its permission rule, dumps, exact requests, filters.
zuvex_user_test(inet_diag TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: " "WARNING:")
# iproute2's ss on TCP over loopback: every sock once in a dump larger than
# one buffer, port and state filters, the TCP information with "cubic",
# and /proc/net/tcp naming the same socks (tests/user/net/tcp_ss.sh).
zuvex_user_test(tcp_ss TIMEOUT 180 MEMORY 160 REJECT "BUG: " "Oops: " "lock guard: " "WARNING:")
# IPv4 on the PCnet32 device: UDP of 1 to 8000 bytes (fragmented both ways)
# echoed by a host server reached through QEMU's user network.
add_test(NAME net.inet_peer
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/inet-peer-test --status 0 --expect "^[0-9]+ passed, 0 failed$"
		--reject "BUG: " --reject "Oops: " --reject "lock guard: "
		-- --image ${PROD_IMAGE} --memory 128 --timeout 120 --initrd ${ZUVEX_USER_DIR}/inet_peer.cpio
		--qemu-arg=-netdev --qemu-arg=user,id=n0,restrict=off
		--qemu-arg=-device --qemu-arg=pcnet,netdev=n0,mac=52:54:00:12:34:56
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
# IPv4, ARP and ICMP on two PCnet32 devices against a host wire peer that
# builds every frame (tests/host/ip-wire-test): ARP answers, learning,
# resolution of a silent host, proxies and the arp_* tunables; echo up to
# 8000 bytes fragmented both ways, unreachables, the reassembly time-out,
# error limits; forwarding between the devices; malformed frames of each
# kind with the counters they move; seeded random frames.
add_test(NAME net.ip_wire
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/ip-wire-test --status 0 --expect "^[0-9]+ passed, 0 failed$"
		${ZUVEX_REPORT_REJECTS}
		-- --image ${PROD_IMAGE} --memory 128 --timeout 400 --initrd ${ZUVEX_USER_DIR}/ip_wire.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
set_tests_properties(net.ip_wire PROPERTIES TIMEOUT 450)
# ESP in UDP from a host peer to a socket with UDP_ENCAP 2: keep-alives
# eaten, IKE messages delivered, ESP-shaped datagrams dropped (no SAs),
# seeded random datagrams for 10 s (a minute under the label long).
foreach(run IN ITEMS "check;10" "long;60")
	list(GET run 0 kind)
	list(GET run 1 seconds)
	set(name net.xfrm_encap_peer)
	if(kind STREQUAL "long")
		set(name net.xfrm_encap_peer_long)
	endif()
	add_test(NAME ${name}
		COMMAND ${CMAKE_SOURCE_DIR}/tests/host/xfrm-encap-peer-test --seconds ${seconds}
			--status 0 --expect "^l_xfrm_encap: 0 failures$"
			--reject "BUG: " --reject "Oops: " --reject "lock guard: " --reject "WARNING: "
			-- --image ${PROD_IMAGE} --memory 128 --timeout 240 --initrd ${ZUVEX_USER_DIR}/xfrm_encap.cpio
			--qemu-arg=-netdev --qemu-arg=user,id=n0,restrict=off
			--qemu-arg=-device --qemu-arg=pcnet,netdev=n0,mac=52:54:00:12:34:56
			--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
	if(kind STREQUAL "long")
		set_tests_properties(${name} PROPERTIES LABELS long TIMEOUT 300)
	else()
		set_tests_properties(${name} PROPERTIES TIMEOUT 200)
	endif()
endforeach()
# Unix-domain sockets (l_unix): kernel reports fail the set.
zuvex_user_test(unix TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: " "unix: sock freed")
# Unix-domain sockets under socat, syslogd/logger, netstat -x and ss -x.
zuvex_user_test(unixtools TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: ")
# Unix stream bandwidth and round trip against pipes, printed only.
zuvex_user_test(unix_bench ICOUNT TIMEOUT 120)
# 1000 connections over lo: their time-wait socks all present, none gone
# before the death row allows, all gone after, the TCP counts of sockstat
# and the TCP caches back to their start.
zuvex_user_test(tcp_churn TIMEOUT 300 REJECT "BUG: " "Oops: " "lock guard: " "WARNING:")
# /proc/net/tcp with 100 listeners, 100 connections and 100 time-wait socks
# read in 1-, 100-, 4096- and 64 KiB-byte pieces: the same whole listing.
zuvex_user_test(tcp_proc TIMEOUT 180 REJECT "BUG: " "Oops: " "lock guard: " "WARNING:")
# TCP over lo: bandwidth against memcpy, 1-byte round trip, connections.
zuvex_user_test(tcp_bench ICOUNT TIMEOUT 180)
# Frames from a tap writer to a packet-socket reader, printed only.
zuvex_user_test(tap_bench ICOUNT TIMEOUT 180)
# 64-byte UDP datagrams over lo and ICMP echo to the user network's host
# through the PCnet32 device, printed only.
zuvex_user_test(udp_bench ICOUNT TIMEOUT 180
	QEMU_ARGS "-netdev user,id=n0,restrict=on" "-device pcnet,netdev=n0,mac=52:54:00:12:34:56")
# The pcnet32 driver's ethtool requests from user space on QEMU's pcnet device.
zuvex_user_test(pcnet32 TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: "
	QEMU_ARGS "-netdev user,id=n0,restrict=on" "-device pcnet,netdev=n0,mac=52:54:00:12:34:56")
# UDP and ICMP with Debian's socat, iperf3 -u and iputils ping against host
# peers over QEMU's user network (tests/host/udp-tools-test).
add_test(NAME net.udp_tools
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/udp-tools-test --status 0 --expect "^[0-9]+ passed, 0 failed$"
		${ZUVEX_REPORT_REJECTS}
		-- --image ${PROD_IMAGE} --memory 192 --timeout 240 --initrd ${ZUVEX_USER_DIR}/udp_tools.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
set_tests_properties(net.udp_tools PROPERTIES TIMEOUT 300)
# TCP with Debian's socat and iperf3 against host peers over QEMU's user
# network: iperf3 100 MiB each way (the counts printed),
# 16 MiB socat copies each way with equal SHA-1, the same over lo
# (tests/host/tcp-tools-test).
add_test(NAME net.tcp_tools
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/tcp-tools-test --status 0 --expect "^[0-9]+ passed, 0 failed$"
		${ZUVEX_REPORT_REJECTS}
		-- --image ${PROD_IMAGE} --memory 192 --timeout 400 --initrd ${ZUVEX_USER_DIR}/tcp_tools.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
set_tests_properties(net.tcp_tools PROPERTIES TIMEOUT 480)
# Its link turned off and on from QEMU's monitor when the probe asks.
add_test(NAME user.pcnet32_link
	COMMAND ${BOOT_TEST} --status 0 --expect "^eth0: link down$" --expect "^eth0: link up$"
		--expect "^[0-9]+ passed, 0 failed$"
		--reject "BUG: " --reject "Oops: " --reject "lock guard: " --reject "WARNING"
		-- --image ${PROD_IMAGE} --memory 128 --timeout 120 --initrd ${ZUVEX_USER_DIR}/pcnet32_link.cpio
		"--qemu-arg=-netdev user,id=n0,restrict=on" "--qemu-arg=-device pcnet,netdev=n0,mac=52:54:00:12:34:56"
		"--monitor-on=pcnet32_link: link off please=>set_link n0 off"
		"--monitor-on=pcnet32_link: link on please=>set_link n0 on"
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
set_tests_properties(user.pcnet32_link PROPERTIES TIMEOUT 180)
# A minute of the descriptor-passing stress.
zuvex_user_test(unix_long TIMEOUT 200 REJECT "BUG: " "Oops: " "lock guard: " "unix: sock freed")
set_tests_properties(user.unix_long PROPERTIES LABELS long)
# TIPC on one node (l_tipc and l_tipc_services): kernel reports fail the set.
zuvex_user_test(tipc TIMEOUT 180 REJECT "BUG: " "Oops: " "lock guard: " "WARNING: at ")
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
zuvex_output_test(user.ipcutils "ipcutils" ipcutils-expected ipcutils)
# File locks from a program: POSIX locks (merge, split, deadlock, signals,
# close and exit), flock, /proc/locks, mandatory locks and leases.
zuvex_user_test(locks)
# util-linux's flock holding a lock while -n, -s, -E and -w meet it.
zuvex_output_test(user.flockutil "flockutil" flockutil-expected flockutil APPEND "tsc=reliable")
# Round trips per guest second, printed only.
zuvex_user_test(ipc_bench ICOUNT TIMEOUT 120)
# busybox's /proc readers (ps, uptime, mount, dmesg, sysctl).
zuvex_output_test(user.procviews "procviews" procviews-expected procviews APPEND "tsc=reliable")
# Loop devices through busybox losetup and blockdev: binding, offsets,
# stacking, read-only bindings, on-demand loop9, byte I/O at odd offsets
# through the device cache, and an MBR (primary, extended, three logicals)
# scanned into loop0p1..p7 with their /proc and /sys views.
zuvex_output_test(user.blockdev "blockdev" blockdev-expected blockdev TIMEOUT 90 APPEND "loglevel=1 loop.max_part=15")
# MBR images made on the host with sfdisk and mkfs.fat (and two crafted
# tables) attached with losetup: the guest's partitions must agree with
# sfdisk --json; then a seeded script of odd-offset dd writes through
# /dev/loop0p1 must leave the backing file with the host dd's sha1.
add_test(NAME user.partitions_vs_sfdisk
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/partition-peer-test ${ZUVEX_PEER_ARGS})
# cramfs against the host's mkfs.cramfs, through a loop device: the walk of
# a tree with holes, links, devices, a 5 MB file, 252-byte names and empty
# files equals the host manifest; -p images mount; byte-swapped and
# unknown-flag images are refused; 300 seeded corruptions never oops.
add_test(NAME user.cramfs_vs_mkfs
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/cramfs-peer-test ${ZUVEX_PEER_ARGS})
set_tests_properties(user.cramfs_vs_mkfs PROPERTIES TIMEOUT 600)
# FAT12/16/32 images made and filled on the host (mkfs.fat, mcopy) read
# through a loop device as vfat in every short-name mode and character
# set and as msdos: listings, sizes, times and contents must match the
# host manifest and mdir's names; 4084 and 4085 clusters tell FAT12 from
# FAT16.
add_test(NAME user.fat_vs_mtools
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/fat-peer-test ${ZUVEX_PEER_ARGS})
# The guest creates, renames (within and across directories, onto an
# existing file and an empty directory, refused onto a full one), removes,
# grows and truncates on the same images (FAT12 entries straddling sectors)
# and makes ten names that share their first six characters; each image comes back over the console, and
# fsck.fat -n must pass, mtools must read the guest's names, aliases and
# bytes, and the FAT32 FSINFO free count must be fsck.fat's.  Damaged
# images (a looping chain, a chain into a free cluster, a chain naming
# cluster 1, bad FSINFO signatures, bogus boot-sector fields) give their
# reports, read-only once, and no oops; fsck.fat -a mends one that then
# reads as mtools reads it.
add_test(NAME user.fat_writes_vs_fsck
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/fat-peer-test --write --fat-tool ${ZUVEX_USER_DIR}/bin/fat_tool ${ZUVEX_PEER_ARGS})
# The file data paths' edge cases (tests/host/fat-peer-test --data): pages
# whose clusters lie apart (every other file of a run deleted), files
# ending inside a page over clusters another file's bytes were left in
# (the bytes past the end read as zeroes), a write past the end, a full
# volume in the middle of a page's clusters and at a page's start (the
# short write counted, no cluster left past the size), and reads racing a
# file cut to nothing and written again; fsck.fat -n and mtools check the
# images that come back.
add_test(NAME user.fat_data_paths_vs_fsck
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/fat-peer-test --data --fat-tool ${ZUVEX_USER_DIR}/bin/fat_tool ${ZUVEX_PEER_ARGS})
# Buffered writes a run of pages at a time (tests/host/fat-peer-test
# --runs) on FAT16 with 4 KiB and 2 KiB clusters and FAT32 with 512-byte
# ones: runs over free space left in single clusters, an overwrite inside
# a file after a remount, writes past the end with a gap, pages dirtied
# through a shared mapping by two processes while runs write the file, and
# a full volume in the middle of a run (the bytes reported written are the
# file's size); fsck.fat -n, the FSINFO free count and mtools' bytes check
# the images that come back.
add_test(NAME user.fat_write_runs_vs_fsck
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/fat-peer-test --runs --fat-tool ${ZUVEX_USER_DIR}/bin/fat_tool ${ZUVEX_PEER_ARGS})
# Name rules of both front ends (check=s/r/n, dotsOK, nocase, trailing
# dots and spaces, refused characters, lengths), the owner, mask and
# permission options, chmod, chown, allow_utime, sys_immutable and rodir,
# the attribute and listing ioctls, UTF-8, uni_xlate and Latin-1 names;
# the guest's results, and the images read back by mattrib, mdir and
# fsck.fat.
add_test(NAME user.fat_options_vs_mtools
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/fat-peer-test --options --fat-tool ${ZUVEX_USER_DIR}/bin/fat_tool
		${ZUVEX_PEER_ARGS})
# Guest instructions per create and per lookup of a missing name in a
# 2,000-entry directory (linear scans), and per MiB of sequential FAT32
# writes and reads through a loop device: printed, not asserted.
add_test(NAME user.fat_bench
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/fat-peer-test --bench --fat-tool ${ZUVEX_USER_DIR}/bin/fat_tool
		${ZUVEX_PEER_ARGS})
# Seeded random damage (seed printed) to the tables, directories and boot
# sectors of FAT12 and FAT32 images: mounting, listing, reading, writing
# and removing on them reports corruption and never oopses.
# The check runs the seeds that found faults (945130013: a directory
# cycle re-entered through garbage entries; 185903095: a hole file whose
# pages reclaim never freed ran the guest out of memory), each in a boot of
# its own; a new seed per run goes to the long label.
add_test(NAME user.fat_damaged_images
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/fat-peer-test --fuzz --seed 945130013 --seed 185903095 ${ZUVEX_PEER_ARGS})
add_test(NAME user.fat_damaged_images_new_seed
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/fat-peer-test --fuzz ${ZUVEX_PEER_ARGS})
set_tests_properties(user.fat_damaged_images_new_seed PROPERTIES LABELS long)
# Loop semantics from a program: XOR with the key hidden from other users,
# sizes, auto-clear, LOOP_CHANGE_FD, exclusive opens, BLKPG, counters; and
# max_loop=4 leaving minor 5 without a device.
zuvex_user_test(loop APPEND "loop.max_part=15")
zuvex_user_test(loop NAME loop_max4 APPEND "max_loop=4")
# Reads of a loop device over a tmpfs file, whose runs of pages break in
# their middle: pages cached first, untouched and read-only buffer pages,
# odd offsets, a backing file cut under the device, caches dropped meanwhile,
# writes racing the reads (l_loop_read_runs).
zuvex_user_test(loop_read_runs TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: " "WARNING:")
# Each device's part of the dirty limit follows its writeout (hda, a null
# disk QEMU holds to 1 MiB/s of writes, against loop0 over a RAM-backed
# file), a heavy dirtier's part is an eighth smaller, max_ratio caps a
# device while it is written; laptop mode's idle sync on hdb; and
# highmem_is_dirtyable without high memory (l_dirty_share, l_laptop_mode,
# l_highmem_dirtyable).
zuvex_user_test(dirty MEMORY 256 TIMEOUT 240 REJECT "BUG: " "Oops: " "lock guard: " "WARNING:"
	APPEND "ide_pci_generic.all_generic_ide=1"
	QEMU_ARGS "-drive file=null-co://,format=raw,if=ide,index=0,throttling.bps-write=1048576"
	"-drive file=null-co://,format=raw,if=ide,index=1")
# highmem_is_dirtyable with 128 MiB of high memory.
zuvex_user_test(dirty_highmem MEMORY 1024 TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: " "WARNING:")
# Sequential reads of a 16 MiB loop device backed by a RAM-backed file:
# cold through the device's cache, warm, the file directly and memcpy
# (guest instructions per MiB, printed).
zuvex_user_test(loop_bench ICOUNT MEMORY 256 TIMEOUT 180)
# Sync calls against the host (tests/host/sync-kill-test): with /dev/hda held
# open, a seeded chunk written through its cache is on the image after
# sync, fsync and fdatasync return, QEMU being killed at once (host cmp).
add_test(NAME user.sync_kill_vs_host
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/sync-kill-test --image ${PROD_IMAGE}
		--busybox ${ZUVEX_USER_DIR}/bin/busybox --pack ${CMAKE_SOURCE_DIR}/tools/pack-initrd)
# I/O priorities: the calls, busybox ionice and the contexts of 500 forks.
zuvex_user_test(ioprio TIMEOUT 120)
# The automounter with a test daemon of our own (protocol 5): one request
# for two lookups of a missing name, tmpfs and a mkfs.cramfs image mounted
# on demand, fail answers, expiry (immediate, timed, busy), the daemon's
# death, /dev/autofs, protocol 4 packets and the mount refusals; direct
# and offset triggers met by the path walk, their expiry, leaf expiry.
zuvex_user_test(autofs TIMEOUT 120 REJECT "BUG|WARNING|Oops|bad page")
# tmpfs write and read of 16 MiB against memcpy, and a 16 MiB compressible
# cramfs file read cold and warm against the same bytes from a loop device
# (guest instructions per MiB, printed).
zuvex_user_test(memfs_bench ICOUNT MEMORY 256 TIMEOUT 240)
# The copy out of a high page starts with faults off and finishes faulting.
zuvex_user_test(highmem_read_into_unfaulted_buffers MEMORY 512 TIMEOUT 120)
# tmpfs: limits, remounts, links, holes and index pages from a program;
# df, /proc/mounts and a cp -a of a tree through busybox.
zuvex_user_test(tmpfs)
zuvex_output_test(user.tmpfs_tree "tmpfs" tmpfs-expected tmpfs_tree TIMEOUT 90 APPEND "tsc=reliable")
# The RPC layer through busybox: rpc_pipefs mounted (its six directories
# and magic) and /proc/sys/sunrpc written as root and as a user.
zuvex_output_test(user.sunrpc "sunrpc" sunrpc-expected sunrpc APPEND "tsc=reliable")
# /proc/crypto of the production image (the deflate compressor alone) and
# the transform framework's tunables.
zuvex_output_test(user.crypto_proc "crypto" crypto-expected crypto APPEND "tsc=reliable")
# Huge pages: the boot pool, hugetlbfs files shared by processes, pool
# resizing and surplus pages, the owner's copy-on-write under an empty pool
# taking the page from its child, mount limits and options.
zuvex_user_test(hugetlb APPEND "hugepages=8" TIMEOUT 120)
# QEMU's monitor shows the mapped huge pages as 4 MiB (PSE) entries.
add_test(NAME user.hugetlb_tlb_vs_qemu
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/hugetlb-tlb-test -- --image ${PROD_IMAGE} --memory 128 --timeout 90
		--initrd ${ZUVEX_USER_DIR}/hugetlb_tlb.cpio --append "earlyprintk=serial,ttyS0,115200,keep panic=1 hugepages=8")
# The user-space driver DMA device on a 16 MiB big physical area, and
# without one.
zuvex_user_test(udma APPEND "bigphysarea=4096" TIMEOUT 120 REJECT "BUG: " "Oops: " "WARNING" "Kernel panic" "udrv: ")
zuvex_user_test(udma_noarea TIMEOUT 60)
# QEMU's monitor shows the buffers' 4 MiB and small entries on consecutive frames.
add_test(NAME user.udma_tlb_vs_qemu
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/hugetlb-tlb-test -- --image ${PROD_IMAGE} --memory 128 --timeout 90
		--initrd ${ZUVEX_USER_DIR}/udma_tlb.cpio --append "earlyprintk=serial,ttyS0,115200,keep panic=1 bigphysarea=4096")
zuvex_user_test(fuzz TIMEOUT 120)
# signalfd, timerfd, eventfd, epoll, inotify and dnotify; instruction
# counting keeps a periodic timer's count in step with the clock the probe
# reads.
zuvex_user_test(events ICOUNT TIMEOUT 120)
# fio's libaio engine with --verify on ramfs files, twice through its
# table of jobs: no AIO context or memory left behind (tests/user/libc/l_fio.c).
zuvex_user_test(fio MEMORY 256 TIMEOUT 300 REJECT "BUG: " "Oops: " "WARNING")
# Debian's inotifywait on a watched ramfs directory and a watched mount.
zuvex_output_test(user.inotifywait "inotify" inotify-expected inotify APPEND "tsc=reliable")
# Debian's automount (autofs 5.1.8) as the automounter's daemon: indirect,
# direct and multi-mount offset keys mounted on walks, expiry of what is
# unused (SIGUSR1), a clean shutdown.
zuvex_output_test(user.automount "automount" automount-expected automount MEMORY 256 TIMEOUT 120 APPEND "tsc=reliable")
# Debian's setfattr and getfattr on ramfs and proc, which store no
# attributes: the argument checks, then "Operation not supported".
zuvex_output_test(user.xattr_tools "xattr" xattr-expected xattr_tools APPEND "tsc=reliable")
# The namespace rules of extended attributes through Debian's setfattr,
# getfattr and inotifywait on the test module's filesystem (kmod_xattrfs),
# which keeps attributes through a per-namespace handler table.
zuvex_output_test(user.xattrfs "xattrfs" xattrfs-expected xattrfs APPEND "tsc=reliable")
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
# The FPU save format: XSAVE with its extended signal-frame block where the
# processor has it, FXSAVE where it does not.
zuvex_user_test(xstate NAME xstate_haswell CPU Haswell)
zuvex_user_test(xstate NAME xstate_max CPU max)
zuvex_user_test(xstate NAME xstate_pentium3 CPU pentium3)
# /proc/cpuinfo's flags against what each QEMU processor model offers
# (the Pentium model cannot run the i686 test programs).
foreach(model pentium2 pentium3 athlon coreduo n270 kvm32 qemu32)
	zuvex_user_test(cpuflags NAME cpuflags_${model} CPU ${model})
endforeach()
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
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/serial-line-test --timeout 90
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
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/serial-line-test --timeout 90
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
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/serial-line-test --timeout 90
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
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/serial-line-test --timeout 90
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
# zuvex_stress_test(<group> [NAME case] [LONG] [EXT3] [NFS] [TIMEOUT s] [APPEND s])
# EXT3: the runs work on a fresh ext3 volume of the host's mkfs.ext3 on the
# first IDE disk, checked by the host's e2fsck -fn after the guest ended
# (tests/host/stress-disk-test); an ext3 error report fails the case too.
# NFS: the runs work on an NFSv3 mount of nfs-ganesha's export on the host
# (tests/host/nfs-peer-test, a tap in a private network namespace).
function(zuvex_stress_test group)
	cmake_parse_arguments(S "LONG;EXT3;NFS" "NAME;TIMEOUT;APPEND" "" ${ARGN})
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
	set(run ${BOOT_TEST})
	if(S_EXT3)
		set(run ${CMAKE_SOURCE_DIR}/tests/host/stress-disk-test 256 ${BOOT_TEST})
		list(APPEND args --reject "EXT3-fs error" --reject "JBD: Detected IO errors")
		set(S_APPEND "ide_pci_generic.all_generic_ide=1 stress_disk=ext3 ${S_APPEND}")
	endif()
	if(S_NFS)
		set(run ${CMAKE_SOURCE_DIR}/tests/host/nfs-peer-test)
		set(S_APPEND "ip=10.0.3.2::10.0.3.1:255.255.255.0::eth0:off stress_disk=nfs ${S_APPEND}")
	endif()
	add_test(NAME user.stress_${S_NAME}
		COMMAND ${run} --status 0 ${args}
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
foreach(g proc mem sig file pipe time sys ipc mixed net)
	zuvex_stress_test(${g})
endforeach()
# trinity, 20,000 calls a pass, with IPv4 sockets in its descriptor pool.
zuvex_stress_test(trinity TIMEOUT 1200 APPEND "stress_trinity=20000")
# File stressors on ext3 on an IDE disk in 512 MiB (high memory in use).
zuvex_stress_test(ext3 EXT3)
# File stressors on an NFSv3 mount of nfs-ganesha's export.
zuvex_stress_test(nfs NFS)
# The virtual consoles, their screen memory, the console and the serial
# lines under the device stressor, beside pseudo-terminals.
zuvex_stress_test(console)
# trinity with TIPC sockets in its descriptor pool (its set-up of unix and
# netlink sockets crashes trinity itself: an off-by-one in its protocol
# table reads a pointer out of the table's end).
zuvex_stress_test(tipc APPEND "stress_trinity=2000")
# The lock stressors side by side for 20 s, and the lease stressor.
zuvex_stress_test(locks APPEND "stress_time=20 stress_passes=1")
# The event-descriptor, notification, polling and AIO stressors for 20 s.
zuvex_stress_test(events APPEND "stress_time=20 stress_passes=1")
# The splice family, sockets, a loop-backed FAT volume and freezing mixed
# on ext3 (the host's e2fsck -fn and fsck.fat -n check both volumes after).
zuvex_stress_test(mixio EXT3)
# Long: 15 passes of the four mixed runs and of the two mixio runs at 30 s
# each (a stress-ng run prints nothing until it ends: one of 60 s tripped
# the 60 s silence check), and a million trinity calls in one pass.
zuvex_stress_test(mixed NAME long_mixed LONG TIMEOUT 3600 APPEND "stress_time=30 stress_passes=15")
# The System V semaphore and shared-memory stressors at 4 and 2 workers
# for 20 s, identifiers checked gone after each pass.  The two
# shared-memory workers are two stress-ng processes with seeds of their
# own: two instances of one process draw the same keys, and when one
# removes a key the other's next check creates a segment under it that
# neither removes (traced with strace: the mode-0 segments once left).
zuvex_stress_test(ipclong NAME long_ipc LONG TIMEOUT 900 APPEND "stress_time=20")
# The mixio group for 15 passes of 30 s.
zuvex_stress_test(mixio NAME long_mixio LONG EXT3 TIMEOUT 3600 APPEND "stress_time=30 stress_passes=15")
zuvex_stress_test(trinity NAME long_trinity LONG TIMEOUT 86400
	APPEND "stress_trinity=1000000 stress_passes=1")
# IDE disks on QEMU's PIIX with QEMU and the host as peers (tests/host/ide-peer-test):
# discovery through the PCI and the legacy host (and no disk with neither
# option), four drives on majors 3 and 22, an unbound ATAPI drive, identify
# strings against QEMU's, hda's scheduler attribute (boot, elevator=, an
# unknown name, tunable bounds, a dd surviving switches under it), I/O
# contexts of 500 forks reading hda under CFQ all given back, CFQ's shares
# of two readers by level and class (ratios printed), seeded
# writes compared with cmp after the guest
# ended (16- and 32-bit transfers), READ SECTORS against READ MULTIPLE in
# QEMU's trace, LBA48 above sector 2^28, the 32-bit size clamp, blkdebug
# read, write and flush errors, a read held by QEMU's throttling past the
# handler's time-out (irq timeout, reset, retry), the settings file, hot-swap, the power
# steps at power-off, head parking, the HDIO ioctls, and the root device
# named by root= (/dev/hda1, 3:1, 0301, a wrong name, rootdelay=), and a
# busybox root on a host-made FAT partition (rw, ro, a type list that fails).
foreach(c discover-pci discover-legacy discover-none four-drives cdrom ident scheduler scheduler-elevator-deadline
		ioc-life cfq-share rw rw32 multcount lba48 huge
		read-error timeout write-error flush-error settings hotswap poweroff unload ioctls root-dev-name root-major-minor
		root-hex root-wrong root-delay root-fat-name root-fat-major-minor root-fat-hex root-fat-all-types-fail
		bench)
	string(REPLACE "-" "_" n ${c})
	# A write error used to be retried for ever (each data block cleared
	# the request's error count).
	if(c STREQUAL "write-error")
		set(n persistent_write_error_was_retried_for_ever)
	endif()
	add_test(NAME user.ide_${n}
		COMMAND ${CMAKE_SOURCE_DIR}/tests/host/ide-peer-test --case ${c} ${ZUVEX_PEER_ARGS} --prog ${ZUVEX_USER_DIR}/bin/l_ide)
endforeach()

# A disk-only guest (tests/host/ide-peer-test --case entropy): disk completions
# feed the entropy pool, so reads of hda raise entropy_avail past the read
# wake-up threshold and a reader waiting in select() on /dev/random (as
# OpenSSL 3 does without getrandom) wakes.  It used to hang for ever.
add_test(NAME user.ide_disk_reads_never_fed_the_entropy_pool
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/ide-peer-test --case entropy ${ZUVEX_PEER_ARGS}
		--prog ${ZUVEX_USER_DIR}/bin/l_disk_reads_never_fed_the_entropy_pool)

# An ext3 volume on hda with its journal on hdb (mke2fs -O journal_dev,
# linked with debugfs; tests/host/ext3-journal-dev-test): journal_dev= names
# hdb, fsynced writes, a power cut, the guest's replay, e2fsck -fn -j
# clean and every file intact; a journal of another UUID is refused.
add_test(NAME user.ext3_external_journal_power_cut
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/ext3-journal-dev-test ${ZUVEX_PEER_ARGS})
# journal=N makes a host-written file of a journal-less volume its
# journal, and journal=update converts a version 1 journal superblock;
# e2fsck -fn clean after each.
add_test(NAME user.ext3_journal_create_and_update
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/ext3-journal-dev-test --mode create ${ZUVEX_PEER_ARGS})

# hda's block queue from inside the test image (ktest ide_queue, driven by
# tests/host/ide-peer-test with QEMU's command trace between two marks): one
# blkdev_issue_flush is one FLUSH CACHE on a write-cached disk, none with
# write-cache=off (ordered mode drain), refused with -EOPNOTSUPP when the
# disk's flushes are not used (ide_core.noflush); a data barrier between
# two writes is write, flush, write, flush, write; and writes land while
# the scheduler is switched six times under them.  A flush (or a barrier's
# pre-flush) whose command record cannot be allocated used to pass as done;
# it fails with -ENOMEM and sends nothing.
foreach(c flush flush-nocache flush-noflush barrier barrier-nocache barrier-noflush switch
		flush-without-record barrier-without-record)
	string(REPLACE "-" "_" n ${c})
	if(c MATCHES "without-record$")
		string(APPEND n "_passed_as_done")
	endif()
	add_test(NAME ktest.ide_queue_${n}
		COMMAND ${CMAKE_SOURCE_DIR}/tests/host/ide-peer-test --case ${c} --test-image ${TEST_IMAGE} ${ZUVEX_PEER_ARGS})
endforeach()

# The block-device cache of hda on a 48 MiB guest (tests/host/hda-cache-test):
# read-ahead windows in request sizes and pages cached ahead, read_ahead_kb,
# file advice and readahead(2), then the whole disk read twice under memory
# pressure with kswapd0 reclaiming and no zone below its minimum.
add_test(NAME user.hda_cache
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/hda-cache-test ${ZUVEX_PEER_ARGS} --prog ${ZUVEX_USER_DIR}/bin/l_hda_cache)
# 200 MiB written to hda on a 128 MiB guest while a child writes a 68 MiB
# file on a host-made FAT32 volume on hdb: Dirty and Writeback within the
# computed limit (printed), the writeback pool from 2 threads and never
# past 8 (its largest size printed), then the disk's pages compared on the
# host, fsck.fat -n clean and the file read back with mcopy.
add_test(NAME user.writeback_200m_on_hda
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/hda-cache-test --memory 128 --writeback 200 --timeout 600 ${ZUVEX_PEER_ARGS} --prog ${ZUVEX_USER_DIR}/bin/l_writeback)
set_tests_properties(user.writeback_200m_on_hda PROPERTIES TIMEOUT 700)
# Direct I/O on hda and on files of a host mkfs.ext3 volume on hdb
# (tests/host/direct-io-test): the host checks the bytes, e2fsck -fn and debugfs.
add_test(NAME user.direct_io
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/direct-io-test ${ZUVEX_PEER_ARGS} --prog ${ZUVEX_USER_DIR}/bin/l_direct_io)
# Direct I/O on files of a host mkfs.fat FAT32 volume on hdb: straight to
# the disk inside a file's clusters, through the page cache past them;
# fsck.fat -n and mtools check the volume and the bytes afterwards.
add_test(NAME user.direct_io_fat
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/direct-io-test --mode fat ${ZUVEX_PEER_ARGS} --prog ${ZUVEX_USER_DIR}/bin/l_direct_io)
# Guest instructions per MiB of cold sequential hda reads: buffered with
# read-ahead, under fadvise RANDOM, and O_DIRECT in 1 MiB requests (8 MiB
# each here, 64 MiB in tools/bench; printed, never asserted).
add_test(NAME user.direct_io_bench
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/direct-io-test --mode bench --mib 8 ${ZUVEX_PEER_ARGS} --prog ${ZUVEX_USER_DIR}/bin/l_direct_io)
# Stores through shared mappings of a host mkfs.ext3 file with holes in
# ordered, writeback and journal mode (tests/host/mmap-write-test): the
# bytes reach the disk (debugfs, e2fsck -fn), and on a full volume a store
# into a hole is a SIGBUS at the store instead of data dropped at write-out.
add_test(NAME user.ext3_mmap_write
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/mmap-write-test ${ZUVEX_PEER_ARGS} --prog ${ZUVEX_USER_DIR}/bin/l_mmap_write)
# The journal-data flag of two files switched over and over while one is
# rewritten with write() and the other stored into through a shared mapping
# (tests/host/jdata-flag-race-test): every switch succeeds, each file holds
# its last round (read back, then debugfs), and e2fsck -fn finds no fault.
add_test(NAME user.ext3_journal_flag_switch_raced_writes
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/jdata-flag-race-test ${ZUVEX_PEER_ARGS}
		--prog ${ZUVEX_USER_DIR}/bin/l_jdata_flag_race)
# The same with 1 KiB blocks: a page of the mapped file dirtied in journal
# mode was journalled whole at write-out, and preparing the last page's
# blocks past the end allocated them (e2fsck: "i_size is 66536, should be
# 69632").
add_test(NAME user.ext3_journalled_mapped_last_page_allocated_blocks_past_the_end
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/jdata-flag-race-test --block-size 1024 ${ZUVEX_PEER_ARGS}
		--prog ${ZUVEX_USER_DIR}/bin/l_jdata_flag_race)
# The storage rows of the data-path table at a smaller size (16 MiB and
# 2,000 files in tools/bench): ext3 ordered and journal, FAT32 with 4 KiB
# clusters, on a loop device over a tmpfs file, every byte read back and
# compared (tests/host/storage-bench); figures printed, never asserted.
add_test(NAME user.storage_bench
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/storage-bench --mib 4 --files 500 ${ZUVEX_PEER_ARGS}
		--prog ${ZUVEX_USER_DIR}/bin/l_storage_bench)
# An extending direct write on ext3 killed mid-way (QEMU killed after the
# journal committed blocks beyond the old end): the next mount cuts them.
add_test(NAME user.direct_io_extending_write_crash
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/direct-io-test --mode crash ${ZUVEX_PEER_ARGS} --prog ${ZUVEX_USER_DIR}/bin/l_direct_io)

# The out-of-memory killer on a 48 MiB guest: the hog's report lines and
# kill, oom_adj -17, the task table, oom_kill_allocating_task.
zuvex_user_test(oom MEMORY 48 TIMEOUT 120 REJECT "BUG: " "Oops: ")
# Memory control groups from busybox sh: the files, a tmpfs page charged
# once, hierarchy, and stress-ng --vm 48M kept to a group of 32M by its
# reclaim and its own out-of-memory kills.
zuvex_user_test(memcg TIMEOUT 180 REJECT "BUG: " "Oops: " "WARNING" "lock guard: " "Kernel panic")
zuvex_user_test(memcg_bench ICOUNT TIMEOUT 120)
zuvex_user_test(memcg_bench NAME memcg_bench_disabled ICOUNT TIMEOUT 120 APPEND "cgroup_disable=memory")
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
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/filter-peer-test
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${ZUVEX_USER_DIR}/filter.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
# Seeded random frames (ARP, IPv4 with its options and fragments, tags,
# noise) written to a tap interface with an address: no kernel report.
zuvex_user_test(tapfuzz TIMEOUT 180 REJECT "BUG: " "Oops: " "lock guard: " "WARNING: at" "UBSAN: ")
# A minute of random netlink messages (the short seeded run is in user.net).
zuvex_user_test(nlfuzz_long TIMEOUT 200)
# Random frames to taps and a tun and random link messages (l_tunfuzz):
# no kernel report, counters that add up, nothing left behind.
zuvex_user_test(tunfuzz TIMEOUT 240 MEMORY 128 REJECT "BUG: " "Oops: " "lock guard: " "WARNING" "UBSAN: ")
set_tests_properties(user.nlfuzz_long PROPERTIES LABELS long)
# ext3 read-only mounts of host mkfs.ext3 -d images on IDE disks (1, 2 and
# 4 KiB blocks, 128/256-byte inodes, dir_index on and off, indexed by
# e2fsck -D): the walk equals the host manifest, FIBMAP and FIEMAP equal
# debugfs bmap, statfs equals dumpe2fs, hash-order listings.
zuvex_ext3_test(ext3_vs_e2fsprogs --mode read PROPERTIES TIMEOUT 900)
# The mount-option table: sb=8193, noload, resize, quota messages, commit=0,
# the options shown in /proc/mounts, minixdf statfs; volumes without a
# journal or needing recovery; read-write mounts refused.
zuvex_ext3_test(ext3_options --mode options)
# Names made in a directory of a dirsync mount or with chattr +D reach the
# disk before the calls return: a power-off right after them, then the
# host's journal replay finds them (and, without either, does not).
zuvex_ext3_test(ext3_dirsync_create_reaches_the_disk --mode dirsync)
# A directory's remembered names and leaf rooms after removals, renames
# and a remount: O_EXCL creates refused for exactly the names still there,
# and the host's e2fsck finds the directory sound with those names.
zuvex_ext3_test(ext3_remembered_names_after_removals_and_renames --mode names)
# debugfs -w damage (a bad block pointer, a zeroed directory block, a
# descriptor outside its group, a directory with a second name, an index
# entry out of order) and seeded random damage: reports, never an oops or
# a hang.
zuvex_ext3_test(ext3_damaged_images --mode damage PROPERTIES TIMEOUT 900)
# A journal written by debugfs (jo, jw, jc) and left to replay: the
# read-only mount replays it ("recovery complete", kjournald starting),
# and the host's e2fsck -fn is clean with needs_recovery cleared.
zuvex_ext3_test(ext3_recovery_of_a_debugfs_journal --mode recovery)
# Busybox as a read-only ext3 root on hda (root=/dev/hda rootfstype=ext3
# ro): /init runs, a write is refused, the volume is unchanged and clean.
zuvex_ext3_test(ext3_readonly_root_on_ide --mode root)
# Regressions: a hash-tree index entry out of order broke listings (names
# lost, or the same leaves listed again; now reported, and the directory is
# listed linearly); a directory reached under a second name got a second
# dentry tree (now -EIO); a bad record in a hash-tree leaf moved the
# listing's hash position to a byte offset, restarting it for ever (now the
# rest of the leaf is skipped, exactly those names missing); an index entry
# naming a block past the directory's end ended the listing early (now a
# bad index, listed linearly in full), and a name of a leaf that is a hole
# looked up as a miss (now reported, -EIO).
zuvex_ext3_test(ext3_out_of_order_index_entry_broke_listings --mode damage --only order)
zuvex_ext3_test(ext3_live_directory_reached_under_a_second_name --mode damage --only alias)
zuvex_ext3_test(ext3_bad_record_in_hash_leaf_restarted_the_listing --mode damage --only record)
zuvex_ext3_test(ext3_index_block_past_the_directory_cut_the_listing --mode damage --only blocks)
# A file or directory whose size (and block count) debugfs damaged to huge
# values was refused with a bare EIO and no report, and such a directory's
# listing could walk millions of holes in one call; now each is reported
# as a bad inode naming it, and refused.
zuvex_ext3_test(ext3_huge_inode_size_refused_without_a_report --mode damage --only size)
# Regression: an inode extra size past its record and a fast symlink too
# long for its block map were refused with an EIO that said nothing.
zuvex_ext3_test(ext3_bad_extra_size_and_long_fast_symlink_refused_without_a_report --mode damage --only fields)
# Regression: a superblock's fragment-size shift was applied before it was
# checked against its limit (a shift out of bounds on a damaged volume).
zuvex_ext3_test(ext3_fragment_shift_applied_before_its_check --mode damage --only frag)
# Loadable modules: busybox's insmod, rmmod, lsmod and modprobe over the
# test modules of tests/modules, and crafted and damaged images through
# call 128 (the damage with a fixed seed; its output names it).
zuvex_user_test(modules TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: " "WARNING: ")
# Module requests of mount, character-device opens, line disciplines, I/O
# schedulers and FAT character tables, each loading a test module that
# stays while in use (hda: QEMU's null block driver); an open of the
# unbound CD-ROM hdc asks for ide-cd through its port's number region.
zuvex_user_test(module_requests TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: " "WARNING: "
	APPEND "ide_pci_generic.all_generic_ide=1"
	QEMU_ARGS "-drive file=null-co://,format=raw,if=ide,index=0" "-drive if=ide,index=2,media=cdrom")
# insmod+rmmod of a 200 KiB module in guest instructions (printed only).
zuvex_user_test(modules_bench ICOUNT TIMEOUT 180)
# The firmware loader with busybox's mdev as helper and by hand.
zuvex_user_test(firmware TIMEOUT 120 REJECT "BUG: " "Oops: " "lock guard: " "WARNING: ")
# Kernel-wide views against the image booted: its notes and its build
# configuration (tests/host/image-views-test), the firmware memory map at a few
# memory sizes, uevent_helper, PM QoS devices.
foreach(mib 128 64 256 1000)
	set(name user.kviews_${mib}m)
	if(mib EQUAL 128)
		set(name user.kviews)
	endif()
	add_test(NAME ${name}
		COMMAND ${CMAKE_SOURCE_DIR}/tests/host/image-views-test ${PROD_IMAGE} ${CMAKE_BINARY_DIR}/gen/config.txt
			-- --status 0 --expect "^[0-9]+ passed, 0 failed$" --reject "BUG: " --reject "WARNING: "
			-- --image ${PROD_IMAGE} --memory ${mib} --timeout 60 --initrd ${ZUVEX_USER_DIR}/kviews.cpio
			--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
endforeach()
# An oops in a module's own code: "function+0x../0x.. [module]" in the
# trace and the module list with the last removed module.
add_test(NAME user.modules_fault
	COMMAND ${BOOT_TEST} --status 0
		--expect "^Modules linked in: kmod_hello \\[last unloaded: kmod_hello\\]$"
		--expect "^EIP is at .*kmod_hello_fault.*\\+0x[0-9a-f]+/0x[0-9a-f]+ \\[kmod_hello\\]$"
		--expect "^[0-9]+ passed, 0 failed$"
		-- --image ${PROD_IMAGE} --memory 128 --timeout 60 --initrd ${ZUVEX_USER_DIR}/modules_fault.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1")
# The ports of QEMU's pci-serial-2x through busybox stty and echo; the
# host's file back ends must hold exactly what was echoed.
add_test(NAME user.serial_pci
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/serial-pci-file-test ${CMAKE_BINARY_DIR}/serial_pci --
		"=== serial_pci begin" "=== serial_pci end" ${CMAKE_SOURCE_DIR}/tests/user/busybox/serial_pci-expected.txt
		-- --image ${PROD_IMAGE} --memory 128 --timeout 90 --initrd ${ZUVEX_USER_DIR}/serial_pci.cpio
		--append "earlyprintk=serial,ttyS0,115200,keep panic=1 loglevel=1")
# ext3 read-write: host mkfs.ext3 -d volumes (1, 2 and 4 KiB blocks, dir_index
# on and off) in ordered, writeback and journal mode take a busybox workload
# (10,000 names in one directory, renames, links, truncates, holes, tar, a
# sparse file past 2 GiB, inode flags); e2fsck -fn is clean, debugfs rdump
# equals the guest's tree, and FIBMAP and FIEMAP of the rewritten files
# equal debugfs bmap.
zuvex_ext3_test(ext3_write --mode write --names 10000 PROPERTIES TIMEOUT 2400)
# The same (3,000 names) in 512 MiB, where file pages come from high memory: the block
# cache asked for high pages too (every mount read its superblock through a
# null buffer address), a buffer made while its high page was mapped kept
# that passing address (a slow symbolic link's page, journalled, crashed
# the commit), and the journal read journalled data pages by address.
zuvex_ext3_test(ext3_write_in_highmem_used_unmapped_buffers --mode write --images w1,w4 --memory 512
	PROPERTIES TIMEOUT 1500)
# ext3 crash consistency: a workload of creates, removals, renames, long
# truncates on a 1 MiB journal, fsynced files and an unlinked file held
# open, killed with QEMU at 10 seeded points in ordered (barrier=1) and
# journal mode; the next mount replays ("recovery complete"), deletes the
# orphan, keeps every synced file, and e2fsck -fn is clean.  The check runs
# ordered mode, and journal mode in the case below; the 100-kill run (both
# modes) is under the long label.
zuvex_ext3_test(ext3_crash_vs_e2fsck --mode crash --kills 10 --seed 20261228 --crash-modes ordered
	PROPERTIES TIMEOUT 1500)
# Journal mode, whose small journal is checkpointed all the time: write
# access that left a buffer unchanged dropped the dirty state an older
# checkpoint still owed, and about one kill in 25 then left blocks in use
# but free in the bitmap after replay (seed 202 hit it at its first kill;
# the kill points follow the guest's timing, so the seed fixes the kills'
# step counts, not the exact instants).
zuvex_ext3_test(ext3_journal_mode_crash_left_blocks_free_in_the_bitmap --mode crash --kills 10 --seed 202 --crash-modes journal
	PROPERTIES TIMEOUT 1500)
zuvex_ext3_test(ext3_crash_vs_e2fsck_long --mode crash --kills 100 PROPERTIES TIMEOUT 12000 LABELS long)
# Power cuts in every data mode: QEMU killed at a seeded moment while an
# fsync-ing writer (dd conv=fsync) and a tar -x of a tree on hdb run side by
# side; the next boot's mount replays the journal, e2fsck -fn is clean and
# every file whose fsync returned is whole.  The check runs six cuts; the
# hundred are under the long label.
zuvex_ext3_test(ext3_power_cut_fsync_and_tar --mode powercut --kills 6 --jobs 3 --seed 20270101 --crash-modes ordered,writeback,journal
	PROPERTIES TIMEOUT 900)
zuvex_ext3_test(ext3_power_cut_fsync_and_tar_long --mode powercut --kills 100 --jobs 4 --seed 20270102 --crash-modes ordered,writeback,journal
	PROPERTIES TIMEOUT 5400 LABELS long)
# The disk behind QEMU's blklogwrites driver (every write and flush the
# guest issues, logged): an ordered-mode workload with barrier=1, then ten
# seeded crash images built on the host at flush points, each with a seeded
# part of the later writes (a volatile write cache's reordering), are clean
# for e2fsck after its journal replay; the same with barrier=0 prints the
# damage found, allowed.
zuvex_ext3_test(ext3_crash_images_from_the_write_log --mode logwrites --seed 20261228 PROPERTIES TIMEOUT 900)
# Ordered mode block by block: the free blocks of the volume hold a known
# pattern, the guest appends to four files (two grown in one transaction,
# one of them fsynced; one cut to half now and then; one removed and made
# again) on the write-logged disk, and 30 seeded crash images (at flushes
# with a part of the later writes, and at plain log entries) are clean
# after the replay and hold in every byte of every file its own pattern:
# a block that reached a file's metadata before its data would show the
# freed pattern, zeros or another file's bytes.
zuvex_ext3_test(ext3_ordered_append_crash_images_hold_no_stale_block --mode stale --seed 20270102 PROPERTIES TIMEOUT 900)
# ext3 freeze and online growth: while FIFREEZE holds the mount, the host's
# e2fsck -fn on the live image is clean and needs_recovery is clear; FITHAW
# lets writers on; EXT3_IOC_GROUP_EXTEND fills the last group and
# EXT3_IOC_GROUP_ADD adds two groups (one with a superblock copy) laid out
# by the harness, a record with its inode bitmap in its inode table is
# refused; e2fsck -fn is clean and dumpe2fs shows the new size.
zuvex_ext3_test(ext3_freeze_and_growth --mode grow PROPERTIES TIMEOUT 600)
# ext3 errors= on read-write mounts against a debugfs-damaged block pointer:
# continue stays writable, remount-ro turns read-only, panic stops the
# system ("panic forced after error"), and dumpe2fs shows "clean with
# errors" on every volume afterwards.
zuvex_ext3_test(ext3_errors_behaviour --mode errors)
# Busybox as a read-write ext3 root on the first partition of hda
# (root=/dev/hda1 rootfstype=ext3 rw): /init writes on /, shuts down by
# remounting / read-only; the partition is clean for e2fsck -fn, with
# needs_recovery clear and the guest's files in it.
zuvex_ext3_test(ext3_readwrite_root_on_hda1 --mode rwroot)
# A debugfs-made orphan chain: a read-only device skips the cleanup, a
# remount read-write with the chain pending fails with EINVAL, the next
# read-write mount deletes the orphan, and a read-only mount of a writable
# device cleans it for the duration; e2fsck -fn is clean after.
zuvex_ext3_test(ext3_orphans_pending_at_remount --mode orphans)
# Guest instructions under -icount shift=0, printed only: a sequential
# write (fsynced) and read of 8 MiB on ext3 (ordered), FAT32 and the raw
# disk, each on its own IDE disk, and 10,000 creates in one ext3 directory
# against tmpfs (the bench target runs 64 MiB).
zuvex_ext3_test(ext3_bench --mode bench --mib 8 PROPERTIES TIMEOUT 1200)
# ext3 on a full volume, ordered and journal mode: writes past the free
# blocks and creates past the free inodes fail with ENOSPC, nothing is
# reported as an error, freed space is usable again, e2fsck -fn is clean.
zuvex_ext3_test(ext3_full_volume_enospc --mode enospc)
# Writes of several pages in one call at their edges, ordered and journal
# mode on 1 KiB and 4 KiB blocks: over holes and allocated blocks, a source
# unmapped half-way, the file-size limit inside a run, O_SYNC, a writev of
# uneven segments, 64 KiB writes until the volume is full; e2fsck -fn
# clean, the image's bytes are the written ones.
zuvex_ext3_test(ext3_write_runs_at_their_edges --mode runs)
# Write-back of mapped pages in runs of one bio, ordered mode on 1 KiB and
# 4 KiB blocks, writeback and journal mode: runs cut by holes and a hole
# page stored through a mapping, two files whose blocks interleave, a file
# past the direct and indirect blocks, truncation racing write-back;
# e2fsck -fn clean, the image's bytes are the written ones.
zuvex_ext3_test(ext3_write_back_runs_of_mapped_pages --mode wbruns)
# A full volume fragmented (every other one-block file removed, in the
# running transaction and after a commit) filled by 256 KiB writes without
# reservation windows, journal and ordered mode: runs of claimed blocks
# stop at taken bits and at blocks freed in the running transaction;
# e2fsck -fn clean, the files read from the image are the written bytes.
zuvex_ext3_test(ext3_block_runs_claimed_between_taken_bits --mode fragmented)
# find and tar over 5,000 small ext3 files, then a tmpfs file beyond the
# free memory: the ext3_inode_cache count in /proc/slabinfo falls to a
# third or less (unused inodes with clean pages are pruned); the long
# label runs 50,000 files on a 512 MiB guest (150 MiB beyond the free).
# A 1 KiB block of an ext3 file's second page overwritten after mount and
# read back: no disk read between (the read uses the written block of the
# page without reading its others); the file after a remount is the host's
# with the block zeroed, e2fsck -fn clean.
zuvex_ext3_test(ext3_read_of_a_written_block_read_its_page --mode partial)
zuvex_ext3_test(ext3_inode_cache_squeeze --mode icache --files 5000)
# The same squeeze over 3,000 files just written on an ordered mount with
# commit=60: their inodes go while the running transaction still lists
# them as ordered data (each must leave the transaction's list first) and
# the inode count falls to half or less; every
# file reads back whole, the unmount's commit finds no freed inode, and
# e2fsck -fn is clean with the files' bytes on the disk.
zuvex_ext3_test(ext3_ordered_files_evicted_while_listed --mode icachelisted --files 3000 --squeeze-mib 6)
zuvex_ext3_test(ext3_inode_cache_squeeze_long --mode icache --files 50000 --memory 512 --squeeze-mib 150
	PROPERTIES LABELS long TIMEOUT 900)
# zuvex_nfs_test(<case> <set> <guest timeout> <case timeout> HARNESS <tool>
# [args...] [MEMORY mib] [APPEND s] [EXPECT re...] [REJECT re...]): a guest on
# the NFS test network booted with <set>'s initrd by the host-side harness
# tools/<tool>, which starts the server peers; passes when the guest powers
# off with status 0, every EXPECT line appears and no kernel report or
# REJECT line does.  APPEND adds to the NFS guest's command line.
function(zuvex_nfs_test name set guest_timeout case_timeout)
	cmake_parse_arguments(PARSE_ARGV 4 N "" "MEMORY;APPEND" "HARNESS;EXPECT;REJECT")
	if(NOT N_MEMORY)
		set(N_MEMORY 128)
	endif()
	set(append "${NFS_GUEST_APPEND}")
	if(N_APPEND)
		string(APPEND append " ${N_APPEND}")
	endif()
	list(POP_FRONT N_HARNESS tool)
	set(args "")
	zuvex_add_options(args --expect N_EXPECT)
	list(APPEND args ${ZUVEX_REPORT_REJECTS})
	zuvex_add_options(args --reject N_REJECT)
	add_test(NAME ${name}
		COMMAND ${CMAKE_SOURCE_DIR}/tests/host/${tool} ${N_HARNESS} --status 0 ${args}
			-- --image ${PROD_IMAGE} --memory ${N_MEMORY} --timeout ${guest_timeout}
			--initrd ${ZUVEX_USER_DIR}/${set}.cpio --append "${append}")
	set_tests_properties(${name} PROPERTIES TIMEOUT ${case_timeout})
endfunction()

# The NFS client against nfs-ganesha on the host (tests/host/nfs-peer-test: a
# private network namespace with a tap, rpcbind and ganesha exporting a
# tmpfs the host fills): busybox mount, stat, find, mkdir, ln, mv, rm,
# chmod, chown, touch -d and mkfifo on the mount, compared with the
# host's lstat of the export; a directory first seen empty and filled by
# the host listed over READDIRPLUS; listings sought back to 0; UDP and
# TCP mounts, a shared client, the mount statistics of both, statfs
# against the export's statvfs, every mount keyword's effect in
# /proc/mounts, the mounts the server or the options refuse, a binary
# mount record carrying the root handle the host's probe got from
# ganesha, and no dentry left after the last umount.
zuvex_nfs_test(net.nfs_peer nfs_peer 240 300 HARNESS nfs-peer-test
	EXPECT
		"^10.0.3.1:/export/zuvex /mnt/u nfs rw,vers=3,rsize=32768,wsize=32768,namlen=255,hard,nointr,nolock,proto=udp,timeo=11,retrans=3,sec=sys,mountproto=udp,addr=10.0.3.1 0 0$"
		"mounted on /mnt/u with fstype nfs statvers=1.0$"
		"^	caps:	caps=0x1,wtmult=512,dtsize=4096,bsize=0,namlen=255$" "^	per-op statistics$"
		"^nfs-statfs: type 6969 namelen 255$"
		"^10.0.3.1:/export/zuvex /mnt/t nfs rw,vers=3,rsize=1048576,wsize=1048576,namlen=255,hard,nointr,nolock,proto=tcp,timeo=600,retrans=2,sec=sys,mountproto=tcp,addr=10.0.3.1 0 0$"
		"^tcp-stats: device 10.0.3.1:/export/zuvex mounted on /mnt/t with fstype nfs statvers=1.0$"
		"^tcp-stats: 	opts:	rw,vers=3,rsize=1048576,wsize=1048576,namlen=255,acregmin=3,acregmax=60,acdirmin=30,acdirmax=60,hard,nointr,nolock,proto=tcp,timeo=600,retrans=2,sec=sys,mountaddr=unspecified,mountvers=0,mountport=0,mountproto=tcp$"
		"^tcp-stats: 	caps:	caps=0x1,wtmult=512,dtsize=4096,bsize=0,namlen=255$"
		"^tcp-stats: 	xprt:	tcp [0-9]+ " "^tcp-stats: 	per-op statistics$"
		"^tcp-stats: 	 +FSINFO: [1-9]"
		"^nfs_io_tool: binary mount of 10.0.3.1:/export/zuvex with a root handle of [0-9]+ bytes: 0 errno 0$"
		"^nfs-statfs-counts: [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+ [0-9]+$"
		"^nfs_peer.sh: ok$" "^[0-9]+ passed, 0 failed$")
# The lock manager against nfs-ganesha's NLM v4 (tests/host/nlm-peer-test): the
# guest's portmapper and status monitor (nlm_peers), fcntl and flock locks
# seen by a second process and by the host's probe client, a blocked lock
# granted by the server's callback, a signal that cancels a blocked lock,
# and the "lockd" thread's life with the mounts.
zuvex_nfs_test(net.nlm_peer nlm_peer 240 300 HARNESS nlm-peer-test
	APPEND "lockd.nlm_udpport=4045"
	EXPECT
		"^peers: SET 100021 1 udp 4045$" "^peers: SET 100021 4 udp 4045$"
		"^peers: SET 100021 3 tcp [0-9]+$" "^peers: SET 100021 4 tcp [0-9]+$"
		"^peers: SM_MON 10.0.3.1 by [^ ]+ callback 100021/3/16$"
		"lockd: rejected NSM callback from 10.0.3.1"
		"^peers: SM_NOTIFY 10.0.3.1 state 5 to lockd port 4045: reply 24 bytes accept 0$"
		"^peers: SM_MON 10.0.3.1 by [^ ]+ callback 100021/3/16 [(]short reply[)]$"
		"^peers: SM_UNMON 10.0.3.1$" "^peers: UNSET 100021 4$"
		"^nlm_peer.sh: ok$" "^[0-9]+ passed, 0 failed$"
	REJECT "^nlm: FAIL")
# net.nfs_peer at 512 MiB, where page-cache pages come from high memory: the
# READDIR and READLINK replies were decoded into directory and link pages
# through their kernel addresses, which a high page does not have (NULL
# pointer oops in the READDIR decoder at the first listing).
zuvex_nfs_test(net.nfs_directory_pages_in_high_memory_oopsed nfs_peer 240 300 HARNESS nfs-peer-test
	MEMORY 512
	EXPECT
		"^[0-9]+MB HIGHMEM available[.]$"
		"^nfs_peer.sh: ok$" "^[0-9]+ passed, 0 failed$")
# Reads a read-ahead started held the closed file's open context, and
# with it its name and mount, past the close (tests/user/libc/
# nfs_silly_rmdir.c): rmdir of the directory of a file removed while open
# answered ENOTEMPTY right after the last close (its hidden ".nfs" name
# still there), and umount right after a close answered EBUSY.  The host
# checks that the directories are gone and the kept files whole.
foreach(t IN ITEMS "rmdir_found_the_hidden_name_of_a_closed_file|nfs_silly|nfs_silly_rmdir: ok"
		"umount_busy_after_a_close_with_read_ahead_in_flight|nfs_umount|nfs_silly_rmdir: umount ok")
	string(REPLACE "|" ";" t "${t}")
	list(GET t 0 name)
	list(GET t 1 set)
	list(GET t 2 ok)
	zuvex_nfs_test(net.nfs_${name} ${set} 200 260 HARNESS nfs-peer-test
		EXPECT "^${ok} \\(4 rounds\\)$" "^1 passed, 0 failed$")
endforeach()
# NFS file data against ganesha (tests/host/nfs-peer-test --tree io): a seeded
# script of odd writes, holes, appends and truncates through dd on UDP
# and TCP mounts of transfer sizes 1024 (split pages), 4096 and 32768, and
# a TCP mount of 1 MiB, each file's sha1 on the host equal to the
# host's replay of the script and read back so after drop_caches;
# host-written data read by the guest; WRITE and COMMIT counts of
# dd + fsync; a ganesha restart before the fsync rewrites the pages;
# sendfile() of a 10 MiB file into a tmpfs file and a socket and splice()
# into a pipe, equal to the host's file (NFS files had no splice read:
# EINVAL); close-to-open with and without nocto.
zuvex_nfs_test(net.nfs_io nfs_io 400 480 HARNESS nfs-peer-test --tree io
	EXPECT
		"^nfs_io_tool: sendfile big10 of 10486537 bytes: file 10486537 errno 0, socket 10486537 errno 0, splice 10486537 errno 0$"
		"^nfs_io.sh: ok$" "^[0-9]+ passed, 0 failed$")
# Write-back of 256 MiB from a 128 MiB guest to ganesha over TCP
# (tests/host/nfs-peer-test --tree pressure): the pages under write-back, sampled
# through the write, never exceed nfs_congestion_kb; no out-of-memory kill;
# the host rebuilds the pattern and finds every byte.
zuvex_nfs_test(net.nfs_writeback_within_congestion_limit nfs_pressure 500 560 HARNESS nfs-peer-test --tree pressure
	EXPECT
		"^nfs_io_tool: pressure: 256 MiB written; most Writeback [0-9]+ kB"
		"^nfs_pressure.sh: ok$" "^[0-9]+ passed, 0 failed$"
	REJECT "invoked oom-killer" "^Killed process" "no memory for a page request")
# NFS file data against a scripted NFSv3 server of our own
# (tests/host/nfs-script-peer): short READs asked again, a count beyond the
# data received cut to it, eof zero-filling a page, empty READs and a
# READ opaque length not the count failing with EIO (UDP and TCP);
# JUKEBOX on asynchronous READ and WRITE asked again after 5 s; a WRITE of
# 0 bytes; direct writes and a split page written again after a verifier
# change; READDIR cookies that come round again, a 65-byte handle, no
# links, a 4097-byte link target and a LOOKUP answered JUKEBOX twice; a
# file id that changed under the same handle (ESTALE); a file id above
# 32 bits folded by the boot's nfs.enable_ino64=0 and whole once the
# parameter is 1; no NFS inode and no dentry left after the last umount.
zuvex_nfs_test(net.nfs_script nfs_script 200 260 HARNESS nfs-script-peer
	APPEND "nfs.enable_ino64=0"
	EXPECT
		"^nfs_io_tool: read zero.u: -1 errno 5$"
		"NFS: directory //repeat contains a readdir loop: the server repeated cookie 2$"
		"NFS: Server wrote zero bytes, expected 4096[.]$"
		"NFS: server 10.0.3.1 error: fileid changed$" "^nfs_io_tool: stat fidchange: -1 errno 116$"
		"^nfs_script.sh: enable_ino64 at boot: N$" "^nfs_script.sh: ino64 folded: 18446744071562067969$"
		"^nfs_script.sh: ino64 whole: 6442450944$"
		"^nfs_script.sh: dentries before the first mount [0-9]+, after the last umount [0-9]+$"
		"^nfs_script.sh: ok$" "^[0-9]+ passed, 0 failed$")
# NFS version 2 and MOUNT v1 against the same scripted server
# (tests/host/nfs-script-peer --v2; ganesha has neither): mkdir, create, mv,
# ln, rm, ln -s and readlink, mkfifo (the character-device form the
# server refuses, then the FIFO), chmod, chown, touch -d, rmdir, a
# 40-name listing over several READDIR replies; file data in 8 KiB
# WRITEs read back over UDP and TCP; link targets of 1024
# bytes sent and 1025 refused; a lock from 2^31 refused with EINVAL; every
# name's attributes compared with the server's tree; a directory of
# another FSID mounted on the way through as a second volume, expired
# after two idle runs of a 10 s expiry and mounted again.
zuvex_nfs_test(net.nfs_v2_script nfs_v2 200 260 HARNESS nfs-script-peer --v2
	EXPECT
		"^10.0.3.1:/v2 /mnt/v nfs rw,vers=2,rsize=8192,wsize=8192,namlen=255,hard,nointr,nolock,proto=udp,port=2049,timeo=11,retrans=3,sec=sys,mountport=20048,mountproto=udp,addr=10.0.3.1 0 0$"
		"^nfs_io_tool: symlink d/long1025 of 1025 bytes: -1 errno 36$"
		"^nfs_io_tool: lock d/g from 2147483648: -1 errno 22$"
		"^10.0.3.1:/v2/sub /mnt/v/sub nfs rw,vers=2,rsize=8192,wsize=8192,namlen=255,hard,nointr,nolock,proto=udp,port=2049,timeo=11,retrans=3,sec=sys,mountport=20048,mountproto=udp,addr=10.0.3.1 0 0$"
		"^v2 0a000301  801 [0-9]+:[0-9]+ +5e:0 *$" "^nfs-v2-submount: statfs type 6969$"
		"^nfs-v2-submount: expired$"
		"^10.0.3.1:/v2 /mnt/t nfs rw,vers=2,rsize=8192,wsize=8192,namlen=255,hard,nointr,nolock,proto=tcp,port=2049,timeo=600,retrans=2,sec=sys,mountport=20048,mountproto=tcp,addr=10.0.3.1 0 0$"
		"^nfs_v2.sh: ok$" "^[0-9]+ passed, 0 failed$")
# The lock manager's version-1 client against the scripted server's NLM
# (tests/host/nfs-script-peer --nlm; ganesha speaks only version 4): a
# version-2 mount without nolock over UDP and TCP, its port found through
# the server's portmapper; locks, unlocks, a foreign holder seen by TEST
# with pid 0, a blocked lock ended by the server's GRANTED, a signal that
# cancels a wait, flock as a whole-file lock, and the 32-bit ranges: the
# byte at 2^31 - 1 sent, an end past it refused, TEST holders past it
# reaching the end of the file and a negative start refused.
zuvex_nfs_test(net.nlm_v1_script nlm_v1 200 260 HARNESS nfs-script-peer --nlm
	EXPECT
		"^10.0.3.1:/v2 /mnt/v nfs rw,vers=2,rsize=8192,wsize=8192,namlen=255,hard,nointr,proto=udp,timeo=11,retrans=3,sec=sys,mountproto=udp,addr=10.0.3.1 0 0$"
		"^peers: SM_MON 10.0.3.1 by [^ ]+ callback 100021/3/16$"
		"^nlm_v1.sh: ok$" "^[0-9]+ passed, 0 failed$"
	REJECT "^nlm: FAIL")

# Hostile frames from the host through a tap in a private network namespace
# (tests/host/pcnet32-hostile-test; the guest answers counter queries over TCP,
# and every group must leave ping and TCP working).  Frames longer than the
# card's buffer (1,600-9,000 bytes) left a descriptor the chip refused for
# ever, its count word written past the length field, and the guest received
# nothing more; each must be dropped as one length error.  An ARP storm's
# route cache entries must all be released: by a flush at once, and (long)
# by the cache's own expiry.
set(HOSTILE_APPEND "earlyprintk=serial,ttyS0,115200,keep panic=1 tsc=reliable ip=10.0.4.2::10.0.4.1:255.255.255.0::eth0:off")
function(zuvex_hostile_test name groups)
	add_test(NAME net.${name}
		COMMAND ${CMAKE_SOURCE_DIR}/tests/host/pcnet32-hostile-test --seed 8001 --groups ${groups} ${ARGN}
			-- --image ${PROD_IMAGE} --memory 128 --timeout 300
			--initrd ${ZUVEX_USER_DIR}/hostile.cpio --append "${HOSTILE_APPEND}")
	set_tests_properties(net.${name} PROPERTIES TIMEOUT 360)
endfunction()
zuvex_hostile_test(pcnet32_oversized_frames_stopped_reception oversized,burst)
zuvex_hostile_test(arp_storm_route_entries_released arp)
zuvex_hostile_test(arp_storm_route_entries_released_by_expiry arp --expiry)
set_tests_properties(net.arp_storm_route_entries_released_by_expiry PROPERTIES LABELS long)
# Seeded malformed IPv4 (bad versions, header lengths, total lengths,
# checksums and options, TTL 0, unknown protocols, cut headers, fragments
# that overlap, repeat, leave holes or run past 65,535 bytes), TCP (data
# offsets, flag combinations, bad options, urgent pointers, checksums), UDP
# (lengths below, past and short of the datagram, checksums) and ICMP
# (truncated, any type and code, errors quoting garbage, redirects,
# timestamp and mask requests): after each group ping and a 256 KiB TCP
# transfer still work and the matching /proc/net/snmp error counters grew.
zuvex_hostile_test(malformed_ipv4_tcp_udp_icmp_groups ipv4,tcp,udp,icmp)
# Busybox httpd in the guest: 200 clients trickling their requests a byte at
# a time, all open at once, a normal client served in the middle, every
# trickler served; then 50 SYN-only clients that never answer, with ping, the
# control port and HTTP still served.
add_test(NAME net.http_slow_and_half_open_clients
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/pcnet32-hostile-test --seed 8002 --groups slow,halfopen
		-- --image ${PROD_IMAGE} --memory 256 --timeout 500
		--initrd ${ZUVEX_USER_DIR}/hostile.cpio --append "${HOSTILE_APPEND}")
set_tests_properties(net.http_slow_and_half_open_clients PROPERTIES TIMEOUT 600)
# Busybox httpd under load and scans from the host: requests 50 at a time
# from ApacheBench (status and length of each) and from an asyncio client
# (64 pages, each body compared); a large file fetched over HTTP and one
# sent to the guest, both checksummed; nmap's SYN, connect and UDP scans,
# -sV and -O, each followed by ping, HTTP, a clean console and the
# /proc/net/snmp counters the scan must move.  In make check: 2,000
# requests and 4 MiB each way; long: 20,000 requests, 16 MiB and the scans.
add_test(NAME net.http_load_and_bulk_transfers
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/pcnet32-hostile-test --seed 8003 --groups load,bulk
		--requests 2000 --bulk-bytes 4194304
		-- --image ${PROD_IMAGE} --memory 256 --timeout 500
		--initrd ${ZUVEX_USER_DIR}/hostile.cpio --append "${HOSTILE_APPEND}")
set_tests_properties(net.http_load_and_bulk_transfers PROPERTIES TIMEOUT 600)
add_test(NAME net.http_load_bulk_and_nmap_scans_long
	COMMAND ${CMAKE_SOURCE_DIR}/tests/host/pcnet32-hostile-test --seed 8004 --groups load,bulk,nmap,first-ack-data
		-- --image ${PROD_IMAGE} --memory 256 --timeout 1500
		--initrd ${ZUVEX_USER_DIR}/hostile.cpio --append "${HOSTILE_APPEND}")
set_tests_properties(net.http_load_bulk_and_nmap_scans_long PROPERTIES LABELS long TIMEOUT 1800)
# A stock Debian 12 i386 root (debootstrap minbase with python3, Python's
# regression tests, openssl and ca-certificates; tools/build-debian-root
# makes it once from the distribution's mirror into an ext3 image under
# ~/.cache/zuvex) booted read-write from hda in 1 GiB, -cpu coreduo, no
# network card.  Label "long" (kept out of make check) and "python":
# `make check-python` runs both.
set(PYTHON_SUITE_TEST ${CMAKE_SOURCE_DIR}/tests/host/python-suite-test
	--image ${PROD_IMAGE} --zexit ${ZUVEX_USER_DIR}/bin/zexit)
# OpenSSL 3 without getrandom waits on /dev/random: its context is made
# in a guest whose only source of noise is its disk.
add_test(NAME user.python_ssl_context_with_only_disk_entropy
	COMMAND ${PYTHON_SUITE_TEST} --ssl-only --timeout 600)
# Python's own regression tests, module by module over four guests; every
# failure left is listed, with the newer call or flag it needs, in
# tests/host/python-suite-known.txt.
add_test(NAME user.python_regression_suite
	COMMAND ${PYTHON_SUITE_TEST} --jobs 4 --timeout 9000)
set_tests_properties(user.python_ssl_context_with_only_disk_entropy PROPERTIES LABELS "long;python" TIMEOUT 900)
set_tests_properties(user.python_regression_suite PROPERTIES LABELS "long;python" TIMEOUT 10000)
