#!/bin/sh
# Runs as /init under busybox sh: the tools that read /proc run without
# error; the output between the markers is compared with
# procviews-expected.txt (exit statuses only: the values vary).
mount -t proc proc /proc
mount -t sysfs sysfs /sys
echo "=== procviews begin"
# free and top join once /proc/meminfo and /proc/stat exist.
for cmd in "ps" "ps -o pid,ppid,stat,vsz,comm" "uptime" "mount" "dmesg" "sysctl -a" "sysctl kernel.hostname=bbhost"; do
	busybox $cmd > /tmp/out 2>&1
	st=$?; echo "$cmd: $st"; [ $st = 0 ] || busybox head -3 /tmp/out
done
busybox hostname
busybox ps | busybox grep -c '[i]nit'
# mem reads fail at the unmapped address 0 and clear_refs is write-only.
for f in /proc/sys/*/* /proc/self/*; do
	case "$f" in */mem|*/clear_refs) continue;; esac
	[ -f "$f" ] && { busybox cat "$f" > /dev/null 2>&1 || echo "cat $f failed"; }
done
echo "=== procviews end"
exec /bin/zexit 0
