#!/bin/sh
# The two ports of QEMU's pci-serial-2x (lines 1 and 2, the first free
# ones after the console's) through Debian's busybox: listed in
# /proc/tty/driver/serial, set to 115200 baud, written with echo.  The
# host compares what its file back ends received.
mount -t proc proc /proc
mknod /dev/ttyS1 c 4 65
mknod /dev/ttyS2 c 4 66
echo "=== serial_pci begin"
grep -E '^[12]: ' /proc/tty/driver/serial | sed 's/ port:0000[0-9A-F]*/ port:X/; s/ irq:[0-9]*/ irq:N/; s/ tx:.*//'
for l in 1 2; do
	stty -F /dev/ttyS$l 115200 && echo "stty ttyS$l $(stty -F /dev/ttyS$l speed)"
done
echo "zuvex pci serial port one" > /dev/ttyS1
echo "zuvex pci serial port two" > /dev/ttyS2
echo "=== serial_pci end"
exec /bin/zexit 0
