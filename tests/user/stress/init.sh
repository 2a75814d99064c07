#!/bin/sh
# /init of the stress set, under Debian's busybox sh.  The kernel command
# line picks the work:
#   stress_group=G    run the lines of /stress/stressors whose group is G
#   stress_time=S     seconds per stress-ng run (default 2)
#   stress_passes=P   passes over the group (default 2)
#   stress_seed=N     seed of stress-ng and trinity (default 20261227)
#   stress_trinity=N  system calls of one trinity run (group "trinity")
# Each line of /stress/stressors is "GROUP NAME [stress-ng options]"; a line
# without options runs "--NAME 1".  Every run must exit with 0 (--verify on);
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
arg() {
	v=$(tr ' ' '\n' </proc/cmdline | sed -n "s/^$1=//p" | tail -1)
	echo "${v:-$2}"
}
group=$(arg stress_group smoke)
time=$(arg stress_time 2)
passes=$(arg stress_passes 2)
seed=$(arg stress_seed 20261227)
calls=$(arg stress_trinity 20000)
SNG=/usr/bin/stress-ng
TRINITY=/usr/bin/trinity
passed=0
failed=0
pass() { passed=$((passed + 1)); echo "PASS $1"; }
fail() { failed=$((failed + 1)); echo "FAIL $1"; }
meminfo() { sed -n "s/^$1: *\([0-9]*\) kB/\1/p" /proc/meminfo; }

echo "=== stress group $group: $time s per run, $passes passes, seed $seed"
mkdir -p /tmp/stress
cd /tmp/stress

run_stress() {
	name=$1
	shift
	# "@user" first: the stressor refuses to run as root (uid 1000 then,
	# with a temporary directory of its own).
	as=""
	tmp=/tmp/stress
	if [ "$1" = "@user" ]; then
		shift
		tmp=/tmp/stress-user
		mkdir -p $tmp
		chown 1000:1000 $tmp
		as="runas 1000"
	fi
	[ $# -eq 0 ] && set -- "--$name" 1
	echo "--- $name (pass $pass): stress-ng $* --timeout ${time}s --verify --seed $seed${as:+ (uid 1000)}"
	cd $tmp
	$as $SNG "$@" --timeout "${time}s" --verify --seed "$seed" --temp-path $tmp \
		--metrics-brief --oomable </dev/null >/tmp/stress.out 2>&1
	rc=$?
	cd /tmp/stress
	cat /tmp/stress.out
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
	else
		pass "$name"
	fi
}

run_trinity() {
	# Unprivileged, in a fresh scratch directory of its own (it leaves
	# links and odd files behind).
	rm -rf /tmp/trinity
	mkdir -p /tmp/trinity/victims
	chown -R 1000:1000 /tmp/trinity
	echo "--- trinity (pass $pass): $calls calls, seed $seed, uid 1000"
	cd /tmp/trinity
	# A quiet trinity prints a line per 10,000 calls, minutes apart here:
	# a heartbeat with the states of its processes keeps the host's
	# silence check for a hung guest, and shows a run that stopped
	# making calls.
	(
		while sleep 20; do
			echo "=== trinity: uptime $(cut -d' ' -f1 /proc/uptime) s, states:" \
				$(ps -o user,stat | awk '$1 != "root" && $1 != "0" && $1 != "USER" { print $2 }')
		done
	) &
	heartbeat=$!
	runas 1000 $TRINITY -q -N "$calls" -s "$seed" -C 4 -l off \
		--disable-fds=sockets,perf,epoll,eventfd,timerfd,drm \
		-V /tmp/trinity/victims </dev/null
	rc=$?
	kill $heartbeat
	wait $heartbeat 2>/dev/null
	cd /tmp/stress
	# Children it left running go too (all of uid 1000), before the
	# memory is counted.
	runas 1000 /bin/kill -9 -1 2>/dev/null
	sleep 1
	ps -o pid,user,stat,comm | awk '$2 != "root" && $2 != "0" && $1 != "PID"'
	rm -rf /tmp/trinity
	if [ $rc -eq 0 ]; then pass "trinity"; else fail "trinity (exit $rc)"; fi
}

pass=1
while [ $pass -le "$passes" ]; do
	while read -r g name opts; do
		case $g in "#"*|"") continue ;; esac
		[ "$g" = "$group" ] || continue
		if [ "$name" = trinity ]; then
			run_trinity
		else
			run_stress "$name" $opts
		fi
	done </stress/stressors
	# A process a stressor left behind (a daemon's child, a straggler
	# still exiting) holds memory that is no leak: everything but init
	# goes before the count.
	kill -9 -1 2>/dev/null
	sleep 1
	sync
	[ -e /proc/sys/vm/drop_caches ] && echo 3 >/proc/sys/vm/drop_caches
	cp /proc/slabinfo /tmp/slabinfo.$pass 2>/dev/null
	free_kb=$(meminfo MemFree)
	slab_kb=$(meminfo Slab)
	recl_kb=$(meminfo SReclaimable)
	unrecl_kb=$(meminfo SUnreclaim)
	echo "=== after pass $pass: MemFree $free_kb kB, Slab $slab_kb kB (SReclaimable $recl_kb, SUnreclaim $unrecl_kb), $(ls -d /proc/[0-9]* | wc -l) processes, files: $(du -sk /tmp /dev/shm | tr '\t\n' ': ')"
	if [ $pass -eq 1 ]; then
		free1=$free_kb
		slab1=$slab_kb
		recl1=$recl_kb
		unrecl1=$unrecl_kb
	fi
	pass=$((pass + 1))
done
if [ "$passes" -gt 1 ]; then
	# Caches refill and reap by their own rules, and the dentry and inode
	# caches keep what the runs created (nothing presses them here): a
	# leak shows as free memory lost beyond what the reclaimable caches
	# hold, or as unreclaimable slab growth.
	lost=$((free1 + recl1 - free_kb - recl_kb))
	grown=$((unrecl_kb - unrecl1))
	echo "=== memory: MemFree $free1 -> $free_kb kB, Slab $slab1 -> $slab_kb kB; lost $lost kB beside the reclaimable caches, unreclaimable slab grown $grown kB"
	# The caches whose objects in use grew by more than 16 kB since the
	# first pass.
	awk 'FNR == 1 { f++ } !/^(#|slabinfo)/ { b = $2 * $4; if (f == 1) a[$1] = b; else if (b - a[$1] > 16384) printf "=== cache %s: %d -> %d bytes in use\n", $1, a[$1], b }' \
		/tmp/slabinfo.1 /tmp/slabinfo.$passes 2>/dev/null
	if [ $lost -gt 1024 ] || [ $grown -gt 512 ]; then
		fail "memory (lost $lost kB, unreclaimable slab grown $grown kB)"
	else
		pass "memory"
	fi
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ] && exec zexit 0
exec zexit 1
