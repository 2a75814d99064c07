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
# Until every program can be started directly, stress-ng runs under the
# loader (the image of a large position-independent program is placed by
# the loader's own mappings then).
SNG="/lib/ld-linux.so.2 /usr/bin/stress-ng"
TRINITY="/lib/ld-linux.so.2 /usr/bin/trinity"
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
	[ $# -eq 0 ] && set -- "--$name" 1
	echo "--- $name (pass $pass): stress-ng $* --timeout ${time}s --verify --seed $seed"
	$SNG "$@" --timeout "${time}s" --verify --seed "$seed" --temp-path /tmp/stress \
		--metrics-brief --oomable </dev/null
	rc=$?
	if [ $rc -eq 0 ]; then pass "$name"; else fail "$name (stress-ng exit $rc)"; fi
}

run_trinity() {
	# Unprivileged, in a scratch directory of its own.
	mkdir -p /tmp/trinity/victims
	chown -R 1000:1000 /tmp/trinity
	echo "--- trinity (pass $pass): $calls calls, seed $seed, uid 1000"
	(cd /tmp/trinity && setpriv --reuid=1000 --regid=1000 --clear-groups \
		$TRINITY -q -N "$calls" -s "$seed" -C 4 -l off -V /tmp/trinity/victims </dev/null)
	rc=$?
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
	sync
	echo 3 >/proc/sys/vm/drop_caches 2>/dev/null
	free_kb=$(meminfo MemFree)
	slab_kb=$(meminfo Slab)
	echo "=== after pass $pass: MemFree $free_kb kB, Slab $slab_kb kB"
	if [ $pass -eq 1 ]; then
		free1=$free_kb
		slab1=$slab_kb
	fi
	pass=$((pass + 1))
done
if [ "$passes" -gt 1 ]; then
	# Caches refill and reap by their own rules: a leak shows as a steady
	# loss beyond that slack.
	lost=$((free1 - free_kb))
	grown=$((slab_kb - slab1))
	echo "=== memory: MemFree $free1 -> $free_kb kB (lost $lost), Slab $slab1 -> $slab_kb kB (grown $grown)"
	if [ $lost -gt 1024 ] || [ $grown -gt 512 ]; then
		fail "memory (lost $lost kB free, Slab grown $grown kB)"
	else
		pass "memory"
	fi
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ] && exec zexit 0
exec zexit 1
