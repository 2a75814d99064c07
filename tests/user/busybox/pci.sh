#!/bin/sh
# Runs as /init under busybox sh: prints the PCI views between markers for
# tests/host/pci-peer-test, which compares them with QEMU's monitor and with the
# host's ROM files, then ends QEMU itself.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
bb=busybox
# Enabling each function with a pin routes its interrupt (the routing lines).
# (not the PIIX4 power-management function: its line is the ACPI SCI,
# which no PCI driver enables)
for d in /sys/bus/pci/devices/*; do
	case $(cat $d/class) in 0x0680*) continue ;; esac
	echo 1 > $d/enable 2>/dev/null
done
echo "=== pci begin"
echo "--- devices"
cat /proc/bus/pci/devices
echo "--- sysfs"
for d in /sys/bus/pci/devices/*; do
	n=${d##*/}
	echo "fn $n $(cat $d/vendor) $(cat $d/device) $(cat $d/class) $(cat $d/irq)"
	# (awk reads the file; the shell's read builtin waits for poll to say
	# readable, which sysfs attribute files never say)
	$bb awk -v n=$n '{ print "res", n, NR - 1, $1, $2, $3 }' $d/resource
done
echo "--- busnr"
for d in /sys/bus/pci/devices/*; do
	case $(cat $d/class) in 0x0604*) ;; *) continue ;; esac
	echo "${d##*/} $($bb hexdump -s 24 -n 3 -e '3/1 "%d " "\n"' $d/config)"
done
echo "--- uevent"
for d in /sys/bus/pci/devices/*; do
	$bb grep -E '^PCI_(CLASS|ID|SLOT_NAME)=' $d/uevent | $bb tr '\n' ' '
	echo
done
echo "--- ioports"
cat /proc/ioports
echo "--- config"
for f in /sys/bus/pci/devices/0000:00:01.1/config /proc/bus/pci/00/01.1; do
	root=$($bb wc -c $f | $bb awk '{ print $1 }')
	user=$(/bin/runas 1000 /bin/busybox wc -c $f | $bb awk '{ print $1 }')
	echo "size $f root $root user $user"
done
echo "--- rom"
r=/sys/bus/pci/devices/0000:00:03.0/rom
cat $r > /tmp/rom 2>/dev/null && echo "disabled rom readable" || echo "disabled rom refused"
echo 1 > $r
cat $r > /tmp/rom
echo "nic rom $($bb wc -c < /tmp/rom) $($bb md5sum < /tmp/rom)"
v=/sys/bus/pci/devices/0000:00:02.0/rom
echo 1 > $v
cat $v > /tmp/vrom
echo "vga rom $($bb wc -c < /tmp/vrom) $($bb hexdump -n 3 -e '3/1 "%02x" "\n"' /tmp/vrom)"
# "0" and a newline turns reading off again; "00" and a newline turns it on.
echo 0 > $r
cat $r > /dev/null 2>&1 && echo "rom after 0: readable" || echo "rom after 0: refused"
echo 00 > $r
cat $r > /dev/null 2>&1 && echo "rom after 00: readable" || echo "rom after 00: refused"
echo "--- enable"
e=/sys/bus/pci/devices/0000:00:01.3/enable
echo "power management function enable $(cat $e)"
echo 0 > $e 2>/dev/null && echo "disable without enable: taken" || echo "disable without enable: refused"
/bin/runas 1000 /bin/busybox sh -c "echo 1 > /sys/bus/pci/devices/0000:00:03.0/enable" 2>/dev/null \
	&& echo "unprivileged enable: taken" || echo "unprivileged enable: refused"
echo "--- log"
$bb dmesg | $bb grep -E 'PCI INT|IRQ router|claimed by'
echo "=== pci end"
# tests/host/pci-peer-test ends QEMU once it has asked the monitor.
while true; do $bb sleep 60; done
