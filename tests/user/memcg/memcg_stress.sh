#!/bin/sh
# Debian's stress-ng in a memory group of 32 MiB asking for 48 MiB: the
# group stays within its limit (usage and peak), its failure count and
# usage move, stat's pages add up to the usage, and the out-of-memory
# kills named in the log are of the group's tasks only, while a task
# outside the group lives on.
/bin/busybox --install -s /bin
mount -t proc proc /proc 2>/dev/null
failed=0
check() {
	if [ "$2" = "$3" ]; then
		echo "ok: $1"
	else
		echo "FAIL: $1: got '$2', want '$3'"
		failed=$((failed + 1))
	fi
}
yes_no() { if eval "$2"; then check "$1" yes yes; else check "$1" "$3" "$2"; fi; }
stat_of() { sed -n "s/^$2 //p" "$1/memory.stat"; }
mkdir -p /cgroup /tmp
mount -t cgroup -o memory none /cgroup || { echo "FAIL: mount"; exit 1; }
G=/cgroup/stress
mkdir $G
echo 32M > $G/memory.limit_in_bytes
limit=33554432
sleep 1000 &
outside=$!
dmesg -c > /dev/null
# The shell moves itself in, then becomes stress-ng.
sh -c "echo \$\$ > $G/tasks; exec /usr/bin/stress-ng --vm 1 --vm-bytes 48M --timeout 8s --seed 20261228" \
	> /tmp/sng.log 2>&1
echo "stress-ng exit $?"
tail -5 /tmp/sng.log
usage=$(cat $G/memory.usage_in_bytes)
peak=$(cat $G/memory.max_usage_in_bytes)
fc=$(cat $G/memory.failcnt)
echo "usage $usage peak $peak failcnt $fc pgpgin $(stat_of $G pgpgin)"
yes_no "peak within the limit" "[ $peak -le $limit ]" "$peak"
yes_no "peak reached the limit's last 4 MiB" "[ $peak -gt $((limit - 4194304)) ]" "$peak"
yes_no "failcnt moved" "[ $fc -gt 0 ]" "$fc"
yes_no "pgpgin moved" "[ $(stat_of $G pgpgin) -gt 8192 ]" "$(stat_of $G pgpgin)"
check "stat pages add up to the usage" "$(($(stat_of $G cache) + $(stat_of $G rss)))" "$usage"
check "charged pages in/out balance" "$((($(stat_of $G pgpgin) - $(stat_of $G pgpgout)) * 4096))" "$usage"
kills=$(dmesg | grep -c 'Memory cgroup out of memory: kill process')
echo "group kills: $kills"
yes_no "the group's out-of-memory killer ran" "[ $kills -gt 0 ]" "$kills"
# Every victim is a stress-ng task, never the outside sleeper or this shell.
dmesg | sed -n 's/.*Memory cgroup out of memory: kill process \([0-9]*\) (\([^)]*\)).*/\1 \2/p' > /tmp/victims
bad=$(awk -v o=$outside -v s=$$ '$1 == o || $1 == s || $1 == 1 || $2 !~ /^stress-ng/' /tmp/victims | wc -l)
check "victims are the group's stress-ng tasks" "$bad" 0
yes_no "no system-wide kill" "! dmesg | grep -q '^Out of memory: kill process'" found
yes_no "the task outside lives" "kill -0 $outside" dead
kill $outside
echo 1 > $G/memory.force_empty
check "force_empty after the run" "$(cat $G/memory.usage_in_bytes)" 0
rmdir $G || { echo "FAIL: rmdir"; failed=$((failed + 1)); }
umount /cgroup
echo "memcg_stress: $failed failed"
[ $failed = 0 ]
