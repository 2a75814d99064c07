#!/bin/sh
# The "memory" controller's files from busybox sh: limits and their
# rounding, the peak and failure-count resets, use_hierarchy's rules and
# the hierarchical limit, force_empty refused while a task is in the group,
# one charge for a tmpfs page, stat's pages against the usage.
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
# A write that must be refused.
refused() {
	if (echo "$2" > "$3") 2>/dev/null; then
		echo "FAIL: $1: '$2' > $3 accepted"
		failed=$((failed + 1))
	else
		echo "ok: $1"
	fi
}
stat_of() { sed -n "s/^$2 //p" "$1/memory.stat"; }

check "memory listed in /proc/cgroups" "$(awk '$1 == "memory" { print $4 }' /proc/cgroups)" 1
mkdir -p /cgroup
mount -t cgroup -o memory none /cgroup || { echo "FAIL: mount -t cgroup -o memory"; exit 1; }
C=/cgroup
check "eight memory files" "$(ls $C | grep -c '^memory\.')" 8
mkdir $C/a
check "fresh limit" "$(cat $C/a/memory.limit_in_bytes)" 9223372036854775807
check "fresh usage" "$(cat $C/a/memory.usage_in_bytes)" 0
echo 1 > $C/a/memory.limit_in_bytes
check "limit 1 -> 4096" "$(cat $C/a/memory.limit_in_bytes)" 4096
echo 10M > $C/a/memory.limit_in_bytes
check "limit 10M" "$(cat $C/a/memory.limit_in_bytes)" 10485760
echo 1K > $C/a/memory.limit_in_bytes
check "limit 1K -> 4096" "$(cat $C/a/memory.limit_in_bytes)" 4096
refused "limit 1x" 1x $C/a/memory.limit_in_bytes
check "limit kept after 1x" "$(cat $C/a/memory.limit_in_bytes)" 4096
refused "swappiness 101" 101 $C/a/memory.swappiness
refused "top swappiness" 10 $C/memory.swappiness
echo 30 > $C/a/memory.swappiness
check "swappiness" "$(cat $C/a/memory.swappiness)" 30
check "top swappiness is the global one" "$(cat $C/memory.swappiness)" "$(cat /proc/sys/vm/swappiness)"

# A tmpfs page is charged once (the precharge and the insertion), and
# given back when the file goes.
echo 64M > $C/a/memory.limit_in_bytes
mkdir -p /tmp/t
mount -t tmpfs none /tmp/t
sh -c "echo \$\$ > $C/a/tasks; exec dd if=/dev/zero of=/tmp/t/f bs=4096 count=10 2>/dev/null"
check "tmpfs: ten pages charged once" "$(cat $C/a/memory.usage_in_bytes)" 40960
check "tmpfs: stat cache" "$(stat_of $C/a cache)" 40960
check "tmpfs: stat rss" "$(stat_of $C/a rss)" 0
check "tmpfs: pgpgin" "$(stat_of $C/a pgpgin)" "$(($(stat_of $C/a pgpgout) + 10))"
peak=$(cat $C/a/memory.max_usage_in_bytes)
[ "$peak" -ge 40960 ] && check "peak at least the file" ok ok || check "peak at least the file" "$peak" ">=40960"
rm /tmp/t/f
check "tmpfs: removal gives the charge back" "$(cat $C/a/memory.usage_in_bytes)" 0
echo 0 > $C/a/memory.max_usage_in_bytes
check "max_usage reset to the usage" "$(cat $C/a/memory.max_usage_in_bytes)" 0
# Over the limit a tmpfs write fails and counts failures.
echo 16K > $C/a/memory.limit_in_bytes
sh -c "echo \$\$ > $C/a/tasks; exec dd if=/dev/zero of=/tmp/t/g bs=4096 count=64 2>/dev/null"
used=$(cat $C/a/memory.usage_in_bytes)
[ "$used" -le 16384 ] && check "usage within 16K" ok ok || check "usage within 16K" "$used" "<=16384"
fc=$(cat $C/a/memory.failcnt)
[ "$fc" -gt 0 ] && check "failcnt counted" ok ok || check "failcnt counted" "$fc" ">0"
echo 0 > $C/a/memory.failcnt
check "failcnt reset" "$(cat $C/a/memory.failcnt)" 0
rm -f /tmp/t/g
umount /tmp/t

# force_empty with a task inside is refused; without, it empties.
echo 64M > $C/a/memory.limit_in_bytes
sleep 100 &
sleeper=$!
echo $sleeper > $C/a/tasks
refused "force_empty with a task" 1 $C/a/memory.force_empty
echo $sleeper > $C/tasks
echo 1 > $C/a/memory.force_empty
check "force_empty without tasks" "$(cat $C/a/memory.usage_in_bytes)" 0
kill $sleeper
rmdir $C/a || { echo "FAIL: rmdir a"; failed=$((failed + 1)); }

# use_hierarchy: settable on a childless group under a flat parent only.
mkdir $C/h
echo 1 > $C/h/memory.use_hierarchy
check "use_hierarchy set" "$(cat $C/h/memory.use_hierarchy)" 1
refused "use_hierarchy 2" 2 $C/h/memory.use_hierarchy
mkdir $C/h/c $C/h/c/d
check "child inherits use_hierarchy" "$(cat $C/h/c/memory.use_hierarchy)" 1
refused "use_hierarchy with children" 0 $C/h/memory.use_hierarchy
refused "use_hierarchy under a hierarchical parent" 0 $C/h/c/d/memory.use_hierarchy
refused "swappiness under a hierarchical parent" 10 $C/h/c/memory.swappiness
echo 64M > $C/h/memory.limit_in_bytes
echo 128M > $C/h/c/memory.limit_in_bytes
echo 32M > $C/h/c/d/memory.limit_in_bytes
check "hierarchical limit: the parent's" "$(stat_of $C/h/c hierarchical_memory_limit)" 67108864
check "hierarchical limit: its own" "$(stat_of $C/h/c/d hierarchical_memory_limit)" 33554432
# A charge in the grandchild counts at every level.
mkdir -p /tmp/h
mount -t tmpfs none /tmp/h
sh -c "echo \$\$ > $C/h/c/d/tasks; exec dd if=/dev/zero of=/tmp/h/f bs=4096 count=5 2>/dev/null"
check "hierarchy: grandchild usage" "$(cat $C/h/c/d/memory.usage_in_bytes)" 20480
check "hierarchy: child usage" "$(cat $C/h/c/memory.usage_in_bytes)" 20480
check "hierarchy: top usage" "$(cat $C/h/memory.usage_in_bytes)" 20480
# Removal moves the charge to the parent.
rmdir $C/h/c/d
check "rmdir moved the charge up" "$(cat $C/h/c/memory.usage_in_bytes)" 20480
check "moved charge is cache" "$(stat_of $C/h/c cache)" 20480
rm /tmp/h/f
check "moved charge given back" "$(cat $C/h/c/memory.usage_in_bytes) $(cat $C/h/memory.usage_in_bytes)" "0 0"
umount /tmp/h
rmdir $C/h/c $C/h
umount $C
echo "memcg_files: $failed failed"
[ $failed = 0 ]
