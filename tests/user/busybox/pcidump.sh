#!/bin/sh
# Runs as /init: every function's 256 configuration bytes as root reads them
# through /proc/bus/pci (the boot's base access: mechanism 1, or the PCI
# BIOS with pci=bios), for tests/host/pci-dump-compare.
mount -t proc proc /proc
echo "=== pcidump begin"
for f in /proc/bus/pci/*/*; do
	echo "$f"
	busybox hexdump -v -e '16/1 " %02x" "\n"' $f
done
echo "=== pcidump end"
exec /bin/zexit 0
