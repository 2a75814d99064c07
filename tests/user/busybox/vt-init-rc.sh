#!/bin/sh
# Start-up for user.vt_init: the file systems and the console nodes.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for i in 0 1 2 3; do mknod /dev/tty$i c 4 $i; done
mknod /dev/vcs3 c 7 3
echo "zuvex" > /proc/sys/kernel/hostname
