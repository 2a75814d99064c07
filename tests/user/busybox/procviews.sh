#!/bin/sh
# Runs as /init under busybox sh: the tools that read /proc run without
# error; the output between the markers is compared with
# procviews-expected.txt (exit statuses only: the values vary).
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "=== procviews begin"
for cmd in "ps" "ps -o pid,ppid,stat,vsz,comm" "uptime" "mount" "dmesg" "sysctl -a" "sysctl kernel.hostname=bbhost" \
	"free" "top -n 1 -b"; do
	busybox $cmd > /tmp/out 2>&1
	st=$?; echo "$cmd: $st"; [ $st = 0 ] || busybox head -3 /tmp/out
done
busybox hostname
# The tools' figures against the kernel's files.
mem_total=$(busybox awk '/^MemTotal:/ { print $2 }' /proc/meminfo)
free_total=$(busybox free | busybox awk '/^Mem:/ { print $2 }')
[ "$free_total" = "$mem_total" ] && echo "free total = MemTotal" || echo "free total $free_total, MemTotal $mem_total"
# (the load averages may move on between two reads: either side counts)
load() { busybox awk '{ print $1, $2, $3 }' /proc/loadavg; }
l1=$(load); busybox top -n 1 -b > /tmp/top; l2=$(load)
top_mem=$(busybox awk '/^Mem:/ { print $2 + $4 "K" }' /tmp/top)
[ "$top_mem" = "${mem_total}K" ] && echo "top used + free = MemTotal" || echo "top $top_mem, MemTotal $mem_total"
busybox grep -c '^CPU: .* idle' /tmp/top
top_load=$(busybox awk '/^Load average:/ { print $3, $4, $5 }' /tmp/top)
[ "$top_load" = "$l1" -o "$top_load" = "$l2" ] && echo "top load = loadavg" || echo "top load $top_load, loadavg $l1 / $l2"
l1=$(load); up_load=$(busybox uptime | busybox sed 's/.*load average: //; s/,//g'); l2=$(load)
[ "$up_load" = "$l1" -o "$up_load" = "$l2" ] && echo "uptime load = loadavg" || echo "uptime load $up_load, loadavg $l1 / $l2"
busybox ps | busybox grep -c '[i]nit'
# mem reads fail at the unmapped address 0 and clear_refs is write-only.
for f in /proc/sys/*/* /proc/self/*; do
	case "$f" in */mem|*/clear_refs) continue;; esac
	[ -f "$f" ] && { busybox cat "$f" > /dev/null 2>&1 || echo "cat $f failed"; }
done
# Descriptor links lead to the open file itself, pipes included, also
# through /dev/fd and /dev/stdin.
echo "hi through fd 0" | busybox cat /proc/self/fd/0
busybox mkdir -p /tmp/three /dev && busybox touch /tmp/three/a /tmp/three/b /tmp/three/c
busybox ls -1 /tmp/three >/proc/self/fd/1 | busybox wc -l
busybox ln -s /proc/self/fd /dev/fd && busybox ln -s /proc/self/fd/0 /dev/stdin
echo "hi through /dev/fd/0" | busybox cat /dev/fd/0
echo "hi through /dev/stdin" | busybox cat /dev/stdin
echo "=== procviews end"
exec /bin/zexit 0
