#!/bin/sh
# /init of the stress set, under Debian's busybox sh.  The kernel command
# line picks the work:
#   stress_group=G    run the lines of /stress/stressors whose group is G
#   stress_time=S     seconds per stress-ng run (default 2)
#   stress_passes=P   passes over the group (default 2)
#   stress_seed=N     seed of stress-ng and trinity (default 20261227)
#   stress_trinity=N  system calls of one trinity run (a "trinity" line)
#   stress_opts=O,O   more stress-ng options for every run of the group, the
#                     commas standing for spaces (the kernel command line
#                     splits at spaces): stress_opts=--aggressive,--maximize
#   stress_disk=ext3  the runs work on the ext3 volume of the first IDE
#                     disk (made by the host's mkfs.ext3, checked by its
#                     e2fsck -fn after the guest ends: tests/host/stress-disk-test),
#                     mounted on /mnt/disk for each pass and unmounted after it
#   stress_disk=nfs   the same on an NFSv3 mount (TCP) of nfs-ganesha's
#                     export 10.0.3.1:/export/zuvex (tests/host/nfs-peer-test, the
#                     guest at 10.0.3.2 by ip=)
#   stress_disk=tmpfs the same on a fresh tmpfs mounted there for each
#                     pass (by hand: the ext3 group's fiemap line then
#                     skips itself, as tmpfs has no extent map)
#   stress_sample=S   the states of a run's stress-ng processes every S
#                     seconds while it runs (by hand, to see where a
#                     stressor that counts little waits)
# Each line of /stress/stressors is "GROUP NAME [@user] [@N] [@min=S]
# [@loop] [@freeze] [@anycount] [stress-ng options]"; a line without options runs
# "--NAME 1".  Every run must exit with 0 (--verify on), and every
# stressor it asked for must have counted an operation;
# after the last pass MemFree and Slab of /proc/meminfo are compared with
# their values after the first pass.  The closing line "N passed, N failed"
# and the guest status tell the result; the host side also rejects any
# kernel report in the log and a silent console.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm 2>/dev/null || mount -t ramfs ramfs /dev/shm
hostname zuvex
# The socket stressors connect over loopback.
ip link set lo up
arg() {
	v=$(tr ' ' '\n' </proc/cmdline | sed -n "s/^$1=//p" | tail -1)
	echo "${v:-$2}"
}
group=$(arg stress_group smoke)
time=$(arg stress_time 2)
passes=$(arg stress_passes 2)
seed=$(arg stress_seed 20261227)
calls=$(arg stress_trinity 20000)
extra=$(arg stress_opts "" | tr ',' ' ')
disk=$(arg stress_disk "")
sample=$(arg stress_sample "")
SNG=/usr/bin/stress-ng
TRINITY=/usr/bin/trinity
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; }
meminfo() { sed -n "s/^$1: *\([0-9]*\) kB/\1/p" /proc/meminfo; }

volume=/dev/hda
[ "$disk" = nfs ] && volume=10.0.3.1:/export/zuvex
[ "$disk" = tmpfs ] && volume=tmpfs
echo "=== stress group $group: $time s per run, $passes passes, seed $seed${disk:+, on $disk on $volume}${extra:+, with $extra}"
# The console group's devices: the virtual consoles, their screen
# memory, the console and the serial lines (ttyS0 carries this log).
if [ "$group" = console ]; then
	mknod /dev/tty0 c 4 0
	for n in 1 2 3; do
		mknod /dev/tty$n c 4 $n
		mknod /dev/vcs$n c 7 $n
		mknod /dev/vcsa$n c 7 $((128 + n))
	done
	mknod /dev/ttyS1 c 4 65
fi
mount_disk() {
	if [ "$disk" = nfs ]; then
		mount -t nfs -o vers=3,nolock,proto=tcp $volume /mnt/disk
	else
		mount -t "$disk" $volume /mnt/disk
	fi
}
work=/tmp/stress
if [ -n "$disk" ]; then
	case $disk in nfs | tmpfs) ;; *) mknod /dev/hda b 3 0 ;; esac
	mkdir -p /mnt/disk
	if ! mount_disk; then
		echo "FAIL mount of $volume ($disk)"
		exec zexit 1
	fi
	work=/mnt/disk/stress
fi
mkdir -p $work
cd $work

# "pid:state:utime/stime:pending:wchan:call" for every process whose
# command name starts with $1: the state, the user and system time in
# ticks (a running process whose system time alone grows loops inside the
# kernel; one whose user time grows, in its own code), the pending
# signals in hex (100 is SIGKILL: a process that keeps it pending and
# runs is a kill the kernel did not act on), the wait channel and the
# system call.  With a second argument the states go out as they are read,
# eight to a line behind that prefix (say), not as one line at the end.
proc_states() {
	want=$1
	emit=$2
	line=""
	n=0
	for d in /proc/[0-9]*; do
		s=$(cat $d/stat 2>/dev/null) || continue
		c=${s#*(}
		c=${c%%)*}
		case $c in "$want"*) ;; *) continue ;; esac
		# The fields after the command name: state is the 1st, utime
		# the 12th, stime the 13th, the pending signals the 29th.
		set -- ${s##*) }
		[ $# -ge 29 ] || continue
		w=$(cat $d/wchan 2>/dev/null)
		nr=$(cut -d' ' -f1 $d/syscall 2>/dev/null)
		line="$line ${d#/proc/}:$1:${12}/${13}:$(printf %x "${29}"):${w:-?}:${nr:-?}"
		n=$((n + 1))
		if [ -n "$emit" ] && [ $n -eq 8 ]; then
			say "$emit$line"
			line=""
			n=0
		fi
	done
	if [ -z "$emit" ]; then
		echo "$line"
	elif [ -n "$line" ]; then
		say "$emit$line"
	fi
}

# A line to the console and, through printk, to the serial log: a console
# whose output a stressor stopped still shows it there.
say() {
	echo "$1" | cut -c1-900 >/dev/kmsg 2>/dev/null
	echo "$1"
}

run_stress() {
	name=$1
	shift
	# "@user" first: the stressor refuses to run as root (uid 1000 then,
	# with a temporary directory of its own).
	as=""
	tmp=$work
	if [ "$1" = "@user" ]; then
		shift
		tmp=$work-user
		mkdir -p $tmp
		chown 1000:1000 $tmp
		as="runas 1000"
	fi
	# "@N": N stress-ng processes at once, seeded seed, seed+1, ...
	# Instances of one process share its seed, so they draw the same
	# random System V keys at the same moments and work on each other's
	# segments; separate seeds keep each one's keys its own.
	copies=1
	case $1 in @[0-9]*) copies=${1#@}; shift ;; esac
	# "@min=S": the run lasts S seconds at least.  stress-ng times a run
	# from its start and forks its stressors one after the other, each
	# taking the one processor at once: in a mixed run the last of ten
	# began a second or two late under TCG (more on a loaded host), and
	# in a 2 s run such a stressor did nothing ("started" and "exited" at
	# once, without a row in the metrics table) or stopped part way
	# through its first operation.
	runtime=$time
	case $1 in @min=[0-9]*)
		[ "${1#@min=}" -gt "$runtime" ] && runtime=${1#@min=}
		shift ;;
	esac
	# "@loop": the run works on a FAT volume (busybox mkdosfs) on
	# /dev/loop0, bound to a 64 MiB file in the work directory.
	# "@freeze": the work directory's file system is frozen for a second
	# every three (FIFREEZE, then FITHAW) while the run goes on.
	# "@anycount": the stressor's own count may be 0 (the line says why);
	# it must still exit 0 with its checks passed.
	loopfs=""
	freeze=""
	anycount=""
	while :; do
		case $1 in
		@loop) loopfs=$work-loop; shift ;;
		@freeze) freeze=$work; shift ;;
		@anycount) anycount=1; shift ;;
		*) break ;;
		esac
	done
	if [ -n "$loopfs" ]; then
		rm -f $work/loop.img
		dd if=/dev/zero of=$work/loop.img bs=1M count=64 2>/dev/null
		mkdir -p $loopfs
		# busybox's mkdosfs pads the boot sector's volume label with
		# zeroes, which fsck.fat refuses: a space-padded "NO NAME" goes
		# into the boot sector and its backup (sector 3).
		if ! losetup /dev/loop0 $work/loop.img || ! mkdosfs /dev/loop0 >/dev/null ||
			! printf 'NO NAME    ' | dd of=/dev/loop0 bs=1 seek=71 conv=notrunc 2>/dev/null ||
			! printf 'NO NAME    ' | dd of=/dev/loop0 bs=1 seek=1607 conv=notrunc 2>/dev/null ||
			! mount -t vfat /dev/loop0 $loopfs; then
			fail "$name (loop volume set-up)"
			losetup -d /dev/loop0 2>/dev/null
			rm -f $work/loop.img
			return
		fi
		tmp=$loopfs
	fi
	[ $# -eq 0 ] && set -- "--$name" 1
	note=""
	[ $copies -gt 1 ] && note=" ($copies processes, seeds $seed..$((seed + copies - 1)))"
	echo "--- $name (pass $pass): stress-ng $*${extra:+ $extra} --timeout ${runtime}s --verify --seed $seed${as:+ (uid 1000)}$note${loopfs:+, on vfat on /dev/loop0}${freeze:+, $freeze frozen 1 s in 3}"
	cd $tmp
	rc=0
	frozen=""
	if [ -n "$freeze" ]; then
		(
			trap 'kill $nap 2>/dev/null; exit 0' TERM
			while sleep 2 & nap=$! && wait $nap; do
				fsfreeze --freeze $freeze || echo "=== $name: freeze of $freeze failed"
				sleep 1 & nap=$!
				wait $nap
				fsfreeze --unfreeze $freeze || echo "=== $name: thaw of $freeze failed"
			done
		) &
		frozen=$!
	fi
	pids=""
	i=0
	while [ $i -lt $copies ]; do
		$as $SNG "$@" $extra --timeout "${runtime}s" --verify --seed "$((seed + i))" --temp-path $tmp \
			--metrics-brief --oomable </dev/null >/tmp/stress.out.$i 2>&1 &
		pids="$pids $!"
		i=$((i + 1))
	done
	# A run that overruns its time by 20 s shows its processes' states,
	# twice, 20 s apart, then goes quiet: one that still does not end
	# trips the host's silence check as a hang, its states in the log.
	(
		trap 'kill $nap 2>/dev/null; exit 0' TERM
		sleep $((runtime + 20)) & nap=$!
		wait $nap
		for i in 1 2; do
			# The first line goes out before /proc is read: a watcher
			# whose read then blocks on a process stuck in the kernel
			# has said so, and its last line of states tells near
			# which process it stopped.
			say "=== $name overran: uptime $(cut -d' ' -f1 /proc/uptime) s; its processes as pid:state:utime/stime:pending:wchan:call follow"
			proc_states stress-ng "=== $name:"
			sleep 20 & nap=$!
			wait $nap
		done
	) &
	watch=$!
	# With stress_sample=S the run's processes' states go out every S
	# seconds while it runs (where a slow stressor waits: the journal's
	# commit, its log space, the processor).
	sampler=""
	if [ -n "$sample" ]; then
		(
			trap 'kill $nap 2>/dev/null; exit 0' TERM
			while sleep $sample & nap=$! && wait $nap; do
				echo "=== $name at $(cut -d' ' -f1 /proc/uptime) s:$(proc_states stress-ng)"
			done
		) &
		sampler=$!
	fi
	for p in $pids; do
		wait $p || rc=$?
	done
	kill $watch 2>/dev/null
	wait $watch 2>/dev/null
	if [ -n "$sampler" ]; then
		kill $sampler 2>/dev/null
		wait $sampler 2>/dev/null
	fi
	if [ -n "$frozen" ]; then
		kill $frozen
		wait $frozen 2>/dev/null
		# A freezer stopped between its two calls leaves the volume frozen.
		fsfreeze --unfreeze $freeze 2>/dev/null
	fi
	i=0
	: >/tmp/stress.out
	while [ $i -lt $copies ]; do
		cat /tmp/stress.out.$i >>/tmp/stress.out
		rm -f /tmp/stress.out.$i
		i=$((i + 1))
	done
	cd $work
	cat /tmp/stress.out
	[ -n "$stressor_names" ] || stressor_names=$($SNG --stressors 2>/dev/null)
	if [ -n "$loopfs" ]; then
		if ! umount $loopfs || ! losetup -d /dev/loop0; then
			fail "$name (loop volume release)"
		fi
		# The last volume stays for the host's fsck.fat -n
		# (tests/host/stress-disk-test).
	fi
	# A stressor that skips itself exits 0 too: a listed one must run.
	# Exit 3 is stress-ng's "out of system resources" (a mapping or fork
	# refused while the other stressors of a mixed run hold the memory):
	# no fault, but said.
	if [ $rc -eq 3 ] && grep -q "out of system resources" /tmp/stress.out; then
		echo "NORES $name (a stressor ran out of memory or processes)"
		pass "$name"
	elif [ $rc -ne 0 ]; then
		fail "$name (stress-ng exit $rc)"
	elif grep -q "No stress workers invoked\|skipping\|skipped\|fail: " /tmp/stress.out; then
		fail "$name (skipped or failed checks)"
	elif [ -z "$stressor_names" ]; then
		fail "$name (stress-ng --stressors listed no stressor to check its figures by)"
	elif [ -z "$anycount" ] && idle=$(idle_stressors "$@") && [ -n "$idle" ]; then
		fail "$name (did no operation:$idle)"
	else
		pass "$name"
	fi
}

# Every stressor the run asked for must have done something: one that
# gives up on a refused call without a word (stress-ng then exits 0) or
# never finishes its first round in the time tested nothing.  The
# stressors asked for are the "--NAME N" options whose NAME stress-ng
# lists as a stressor (options such as --exec-max 16 take numbers too);
# each must have a row in the metrics table with a bogo-ops count above
# 0.  Prints " NAME(ops)" for each one that did not, "-" for no row.
stressor_names=""
idle_stressors() {
	idle=""
	while [ $# -gt 0 ]; do
		case $1 in
		--*)
			s=${1#--}
			case " $stressor_names " in *" $s "*)
				case $2 in
				"" | *[!0-9]*) ;;
				*)
					# The row of the table "stress-ng: metrc: [pid] NAME OPS ..."
					# (each process prints its own; the miscellaneous metrics
					# after it have rows by stressor name too).
					ops=$(awk -v s="$s" '$2 != "metrc:" { next } $4 == "stressor" { t = 1 } $4 == "miscellaneous" { t = 0 } t && $4 == s { print $5 }' /tmp/stress.out)
					[ -n "$ops" ] || ops=-
					for o in $ops; do
						case $o in 0 | -) idle="$idle $s($o)"; break ;; esac
					done
					;;
				esac
				;;
			esac
			;;
		esac
		shift
	done
	echo "$idle"
}

run_trinity() {
	# Unprivileged, in a fresh scratch directory of its own (it leaves
	# links and odd files behind).  The line's trinity options replace the
	# default, whose sockets are IPv4 only (trinity's own socket cache
	# set-up crashes over unix and netlink sockets, and so over all
	# families: see the tipc line of /stress/stressors; for IPv4 its pool
	# gets no socket, see docs/testing.md) and no perf events or DRM devices,
	# which this system does not have.
	# "@sysfiles" first: no victim directory, so that trinity's pool of
	# files is its own default, the nodes of /dev and the files of /proc
	# and /sys (read, written, mapped and polled by uid 1000).
	victims="-V /tmp/trinity/victims"
	if [ "$1" = "@sysfiles" ]; then
		shift
		victims=""
	fi
	fds="$*"
	[ -n "$fds" ] || fds="-P PF_INET --disable-fds=perf,drm"
	# The scratch directory is a tmpfs of 64 MiB: on the root's ramfs,
	# which has no limit, a million calls once wrote files (sendfile into
	# them) until memory ran out and the out-of-memory killer took trinity.
	rm -rf /tmp/trinity
	mkdir -p /tmp/trinity
	mount -t tmpfs -o size=64m tmpfs /tmp/trinity
	mkdir -p /tmp/trinity/victims
	chown -R 1000:1000 /tmp/trinity
	echo "--- trinity (pass $pass): $calls calls, seed $seed, uid 1000, $fds ${victims:-(files of /dev, /proc, /sys)}"
	cd /tmp/trinity
	# A quiet trinity prints a line per 10,000 calls, minutes apart here:
	# a heartbeat with the states of its processes keeps the host's
	# silence check for a hung guest, and shows where a run that stopped
	# making calls waits or spins.
	(
		trap 'kill $nap 2>/dev/null; exit 0' TERM
		while sleep 20 & nap=$! && wait $nap; do
			echo "=== trinity: uptime $(cut -d' ' -f1 /proc/uptime) s, pid:state:utime/stime:pending:wchan:call$(proc_states trinity)"
		done
	) &
	heartbeat=$!
	runas 1000 $TRINITY -q -N "$calls" -s "$seed" -C 4 -l off \
		$fds $victims </dev/null
	rc=$?
	kill $heartbeat
	wait $heartbeat 2>/dev/null
	cd $work
	# Children it left running go too (all of uid 1000), before the
	# memory is counted.
	runas 1000 /bin/kill -9 -1 2>/dev/null
	sleep 1
	ps -o pid,user,stat,comm | awk '$2 != "root" && $2 != "0" && $1 != "PID"'
	rm -rf /tmp/trinity/*
	umount /tmp/trinity || echo "=== trinity: its scratch tmpfs is still in use"
	rm -rf /tmp/trinity
	if [ $rc -eq 0 ]; then pass "trinity"; else fail "trinity (exit $rc)"; fi
}

# True while a process other than init lives: neither a kernel thread
# (PF_KTHREAD, 0x200000, in the flags, the 7th field after the command
# name) nor a zombie.  A killed process without its memory any more is
# still there while it closes its files (a close on NFS writes back and
# waits for its reads), holding their mount: its command line is already
# empty then, so that cannot tell it from a kernel thread.
others_alive() {
	for d in /proc/[0-9]*; do
		[ "$d" = /proc/1 ] && continue
		s=$(cat $d/stat 2>/dev/null) || continue
		set -- ${s##*) }
		[ $# -ge 7 ] || continue
		[ "$1" = Z ] && continue
		[ $(($7 & 0x200000)) -ne 0 ] && continue
		return 0
	done
	return 1
}

# "pid:command:state:parent:flags" of every process, flags in hex.
proc_list() {
	line=""
	for d in /proc/[0-9]*; do
		s=$(cat $d/stat 2>/dev/null) || continue
		c=${s#*(}
		c=${c%%)*}
		set -- ${s##*) }
		[ $# -ge 7 ] || continue
		line="$line ${d#/proc/}:$c:$1:$2:$(printf %x "$7")"
	done
	echo "$line"
}

# The caches whose bytes in use, or whose slab pages, grew by more than
# 16 kB from slabinfo $1 to slabinfo $2 ($3 says since when).
slab_growth() {
	awk -v when="$3" 'FNR == 1 { f++ } !/^(#|slabinfo)/ { b = $2 * $4; p = $15 * $6 * 4096; if (f == 1) { a[$1] = b; q[$1] = p } else { if (b - a[$1] > 16384) printf "=== cache %s: %d -> %d bytes in use %s\n", $1, a[$1], b, when; if (p - q[$1] > 16384) printf "=== cache %s: %d -> %d bytes of slab pages %s\n", $1, q[$1], p, when } }' \
		"$1" "$2" 2>/dev/null
}

# The pages of all slab caches together.
slab_pages() {
	awk '!/^(#|slabinfo)/ { p += $15 * $6 } END { print p }' /proc/slabinfo
}

# The kB held by slabs with no object in use, all caches together: the
# allocator keeps some of them for the next allocations and gives the rest
# back a few at a time while nothing takes from the cache.
free_slab_kb() {
	awk '!/^(#|slabinfo)/ { p += ($15 - $14) * $6 * 4 } END { print p + 0 }' /proc/slabinfo
}

# Objects a cache's per-CPU array holds were freed but count as in use in
# /proc/slabinfo (and their slabs as unreclaimable) until the reaper gives
# them back, a fifth of an array every 2 s and only while nothing touches
# it: the counts' own forks (awk, sleep) touch the arrays of task_struct,
# mm_struct, files_cache and size-1024 every few seconds, so those could
# hold the objects of the pass's last exits at a count for ever (568 kB
# once).  Writing each cache's tunables back as they are empties its
# array into its slabs; the count that follows sees what is really in use.
drain_slab_arrays() {
	awk '!/^(#|slabinfo)/ { print $1, $9, $10, $11 }' /proc/slabinfo | while read n l b s; do
		echo "$n $l $b $s" >/proc/slabinfo 2>/dev/null
	done
}

cp /proc/slabinfo /tmp/slabinfo.0 2>/dev/null
pass=1
while [ $pass -le "$passes" ]; do
	while read -r g name opts; do
		case $g in "#"*|"") continue ;; esac
		[ "$g" = "$group" ] || continue
		if [ "$name" = trinity ]; then
			run_trinity $opts
		else
			run_stress "$name" $opts
		fi
	done </stress/stressors
	# A process a stressor left behind (a daemon's child, a straggler
	# still exiting) holds memory that is no leak: everything but init
	# goes before the count.  A killed process can take seconds to go
	# (its last close of a file on NFS writes the dirty pages back first),
	# and it holds its directory and files until then: the count and the
	# unmount wait for it, a minute at most (a process SIGKILL does not
	# end is a hung kernel).
	kill -9 -1 2>/dev/null
	waited=0
	while others_alive && [ $waited -lt 60 ]; do
		sleep 1
		waited=$((waited + 1))
	done
	if others_alive; then
		ps -o pid,user,stat,comm
		fail "processes still there 60 s after SIGKILL (pass $pass)"
	fi
	sync
	# The volume is unmounted for the count (its block cache goes with
	# it, so what stays is a leak), and mounted again for the next pass;
	# a refused unmount is a reference the runs leaked.
	if [ -n "$disk" ]; then
		cd /
		if ! umount /mnt/disk; then
			fail "umount of /mnt/disk after pass $pass"
			exec zexit 1
		fi
	fi
	[ -e /proc/sys/vm/drop_caches ] && echo 3 >/proc/sys/vm/drop_caches
	# The IPC stressors remove every identifier they made: one left in
	# /proc/sysvipc (past its header line) is a leak.
	case $group in ipc*)
		for k in msg sem shm; do
			left=$(($(wc -l </proc/sysvipc/$k) - 1))
			if [ $left -ne 0 ]; then
				cat /proc/sysvipc/$k
				fail "ipc ids ($left $k left after pass $pass)"
			fi
		done ;;
	esac
	# TCP connections closed by the runs wait out their time-wait period
	# (a minute) before their socks are freed, and a closed connection
	# whose peer has not yet answered its FIN (an orphan: the NFS client's
	# after the unmount) until the peer does or its time-out ends: the
	# count waits for both (one that is never freed is a leak), and then
	# no TCP sock may be left at all.
	tcp_socks() { sed -n "s/^TCP: inuse \([0-9]*\) orphan \([0-9]*\) tw \([0-9]*\) .*/\1 \2 \3/p" /proc/net/sockstat; }
	waited=0
	while set -- $(tcp_socks) && [ $((${2:-0} + ${3:-0})) -gt 0 ] && [ $waited -lt 90 ]; do
		[ $((waited % 15)) -eq 0 ] && echo "=== waiting for $2 orphaned and $3 time-wait socks ($waited s)"
		sleep 5
		waited=$((waited + 5))
	done
	set -- $(tcp_socks)
	if [ "${1:-0}" -ne 0 ] || [ "${2:-0}" -ne 0 ] || [ "${3:-0}" -ne 0 ]; then
		grep '^TCP' /proc/net/sockstat
		fail "tcp socks ($1 in use, $2 orphans, $3 in time-wait left after pass $pass)"
	fi
	# The slab caches keep what the runs freed for a while: objects in
	# each cache's per-CPU array (the reaper gives back a fifth of an idle
	# array every 2 s) and the slabs that leaves empty (given back every
	# 4 s).  Counted at once after a pass with no time-wait socks to wait
	# for, the objects freed by the pass's last I/O and exits showed as
	# unreclaimable growth (full arrays of biovec-64 objects and of block
	# requests, 700 kB once; the pages took 20 s to come back): the count
	# waits until a round of the reaper left the slab pages as they were,
	# a minute at most.
	last=""
	waited=0
	while drain_slab_arrays && s=$(slab_pages) && [ "$s" != "$last" ] && [ $waited -lt 60 ]; do
		[ $((waited % 16)) -eq 12 ] && echo "=== waiting for the slab caches to settle: $s pages ($waited s)"
		last=$s
		sleep 4
		waited=$((waited + 4))
	done
	drain_slab_arrays
	cp /proc/slabinfo /tmp/slabinfo.$pass 2>/dev/null
	# Counted by the shell itself: a command would count itself too.
	nproc=0
	for d in /proc/[0-9]*; do
		nproc=$((nproc + 1))
	done
	free_kb=$(meminfo MemFree)
	slab_kb=$(meminfo Slab)
	recl_kb=$(meminfo SReclaimable)
	unrecl_kb=$(meminfo SUnreclaim)
	empty_kb=$(free_slab_kb)
	# Every process at the count, kernel threads and zombies too
	# (pid:command:state:parent:flags), and the caches whose objects in
	# use grew by more than 16 kB since the count before (the boot's for
	# pass 1), after the figures: a count that comes out high says what it held.
	echo "=== processes at the count of pass $pass:$(proc_list)"
	slab_growth /tmp/slabinfo.$((pass - 1)) /tmp/slabinfo.$pass "since the count before"
	echo "=== after pass $pass: MemFree $free_kb kB, Slab $slab_kb kB (SReclaimable $recl_kb, SUnreclaim $unrecl_kb, in empty slabs $empty_kb), $nproc processes, slab settled in $waited s, files: $(du -sk /tmp /dev/shm | tr '\t\n' ': ')"
	if [ $pass -eq 1 ]; then
		free1=$free_kb
		slab1=$slab_kb
		recl1=$recl_kb
		unrecl1=$unrecl_kb
		empty1=$empty_kb
	fi
	pass=$((pass + 1))
	if [ -n "$disk" ] && [ $pass -le "$passes" ]; then
		if ! mount_disk; then
			fail "mount of $volume for pass $pass"
			exec zexit 1
		fi
		mkdir -p $work
		cd $work
	fi
done
if [ "$passes" -gt 1 ]; then
	# Caches refill and reap by their own rules, and the dentry and inode
	# caches keep what the runs created (nothing presses them here): a
	# leak shows as free memory lost beyond what the reclaimable caches
	# hold, or as unreclaimable slab growth.  Slabs left with no object
	# in use are the allocator's stock, not a leak: a debug run once
	# counted 552 kB more unreclaimable slab after pass 2 with no cache's
	# objects in use grown by 16 kB and free memory 36 kB lower, so the
	# growth of empty slabs is taken off.
	lost=$((free1 + recl1 - free_kb - recl_kb))
	grown=$((unrecl_kb - unrecl1))
	stock=$((empty_kb - empty1))
	[ $stock -lt 0 ] && stock=0
	echo "=== memory: MemFree $free1 -> $free_kb kB, Slab $slab1 -> $slab_kb kB; lost $lost kB beside the reclaimable caches, unreclaimable slab grown $grown kB ($stock kB of it in empty slabs at most)"
	slab_growth /tmp/slabinfo.1 /tmp/slabinfo.$passes "since pass 1"
	grown=$((grown - stock))
	if [ $lost -gt 1024 ] || [ $grown -gt 512 ]; then
		fail "memory (lost $lost kB, unreclaimable slab grown $grown kB)"
	else
		pass "memory"
	fi
fi
# The NFS peer checks the export after the guest: the runs' directory
# is there.
[ "$disk" = nfs ] && echo "nfs-want: stress dir -"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ] && exec zexit 0
exec zexit 1
