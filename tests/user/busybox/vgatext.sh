#!/bin/sh
# kmod_vgatext takes over the consoles and draws into the VGA text memory.
# The screens change through the paths a display driver sees: the take-over
# redraw, text with attributes, insertion and deletion of characters,
# erasing, scrolling, and the redraws of two console switches.  Then
# /dev/vcsa1 is printed ("vcsa:" lines of 16-bit cells) and the line
# "vgatext: dump" has the host read the memory through the monitor
# (tests/host/vgatext-test compares the two); the guest then waits to be ended.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for i in 0 1 2; do mknod /dev/tty$i c 4 $i; done
mknod /dev/vcsa1 c 7 129
printf 'before the driver\r\n' > /dev/tty1
insmod /lib/modules/3.2.0/kmod_vgatext.ko || echo "vgatext: insmod failed"
dmesg | grep -E '^Console: switching|^kmod_vgatext'
for d in /sys/class/vtconsole/vtcon*; do echo "$d: $(cat $d/name) bind $(cat $d/bind)"; done
rmmod kmod_vgatext 2>/dev/null && echo "vgatext: removed?"
printf '\033[1;31mbold red\033[0m \033[4munderlined\033[0m \033[7mreverse\033[0m\r\n' > /dev/tty1
for i in $(seq 1 30); do printf 'line %d of the scrolling text\r\n' $i > /dev/tty1; done
printf 'abcdefghij\033[5D\033[3@XYZ\033[2P\r\n' > /dev/tty1
printf 'to be erased\033[6D\033[K\r\n' > /dev/tty1
printf 'on console two\r\n' > /dev/tty2
chvt 2
chvt 1
printf '\033[44mblue background\033[0m\r\n' > /dev/tty1
od -An -v -tx2 -j4 /dev/vcsa1 | sed 's/^ */vcsa: /'
echo "vgatext: dump"
echo "vgatext: done"
exec sleep 1000
