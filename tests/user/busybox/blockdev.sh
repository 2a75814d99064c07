#!/bin/sh
# Block devices through Debian's busybox: loop binding with losetup, the
# block ioctls of blockdev, I/O through /dev/loop0 and its partitions, and
# the /proc and /sys views.  The output between the markers is compared
# with expected.txt.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mknod /dev/zero c 1 5
# Partitions allowed (loop.max_part=15): 16 minors per device.
for i in 0 1 9; do mknod /dev/loop$i b 7 $((i * 16)); done
echo "=== blockdev begin"
grep -E '^ *(7 loop|259 blkext)$' /proc/devices
dd if=/dev/zero of=/tmp/img bs=1024 count=2048 2>/dev/null
losetup /dev/loop0 /tmp/img; echo "bind $?"
losetup /dev/loop0 | sed 's/^.*: //'
echo "getsz $(blockdev --getsz /dev/loop0) getsize64 $(blockdev --getsize64 /dev/loop0)"
echo "getss $(blockdev --getss /dev/loop0) getbsz $(blockdev --getbsz /dev/loop0) getro $(blockdev --getro /dev/loop0)"
blockdev --setra 256 /dev/loop0; echo "getra $(blockdev --getra /dev/loop0) ra_kb $(cat /sys/block/loop0/queue/read_ahead_kb 2>/dev/null || echo none)"
blockdev --setro /dev/loop0; echo "setro getro $(blockdev --getro /dev/loop0)"
blockdev --setrw /dev/loop0; echo "setrw getro $(blockdev --getro /dev/loop0)"
blockdev --flushbufs /dev/loop0; echo "flushbufs $?"
# Odd offsets and lengths through the device's page cache.
printf 'hello, block' | dd of=/dev/loop0 bs=1 seek=1001 conv=notrunc 2>/dev/null
printf 'tail' | dd of=/dev/loop0 bs=1 seek=2097148 conv=notrunc 2>/dev/null
echo "read $(dd if=/dev/loop0 bs=1 skip=1001 count=12 2>/dev/null)"
echo "past end $(dd if=/dev/loop0 bs=512 skip=4096 count=1 2>/dev/null | wc -c)"
losetup -d /dev/loop0; echo "unbind $?"
echo "file $(dd if=/tmp/img bs=1 skip=1001 count=12 2>/dev/null) $(dd if=/tmp/img bs=1 skip=2097148 count=4 2>/dev/null)"
losetup -d /dev/loop0 2>/dev/null; echo "unbind again $?"
# An offset beyond the end of the file gives no device.
losetup -o 4194304 /dev/loop0 /tmp/img 2>/dev/null; echo "offset beyond end $?"
losetup -d /dev/loop0 2>/dev/null
losetup -o 1024 /dev/loop0 /tmp/img; echo "offset 1024 size $(blockdev --getsz /dev/loop0)"
losetup -d /dev/loop0
# A loop device backed by itself is refused.
losetup /dev/loop1 /dev/loop1 2>/dev/null; echo "self $?"
# Stacked: loop1 on loop0 on the file.
losetup /dev/loop0 /tmp/img; losetup /dev/loop1 /dev/loop0; echo "stacked $?"
echo "through loop1 $(dd if=/dev/loop1 bs=1 skip=1001 count=12 2>/dev/null)"
losetup -d /dev/loop1; losetup -d /dev/loop0
# A read-only binding: writes fail.
losetup -r /dev/loop0 /tmp/img; echo "ro getro $(blockdev --getro /dev/loop0)"
printf 'x' | dd of=/dev/loop0 bs=512 count=1 conv=sync,notrunc,fsync 2>/dev/null; echo "ro write $?"
echo "ro file $(dd if=/tmp/img bs=1 count=1 2>/dev/null | wc -c) $(dd if=/tmp/img bs=1 count=1 2>/dev/null | grep -c x)"
losetup -d /dev/loop0
# loop9 is made when its number is first opened.
losetup /dev/loop9 /tmp/img; echo "loop9 $? $(cat /sys/block/loop9/size)"
losetup -d /dev/loop9
# An MBR: a primary, an extended, three logicals (sizes in sectors).
mbr() { printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $(($1 & 255)) $((($1 >> 8) & 255)) $((($1 >> 16) & 255)) $((($1 >> 24) & 255)))"; }
part() { # table-sector slot type start size
	{ printf '\000\000\000\000'; printf "\\$3"; printf '\000\000\000'; mbr $4; mbr $5; } |
		dd of=/tmp/img bs=1 seek=$(($1 * 512 + 446 + $2 * 16)) conv=notrunc 2>/dev/null
}
sig() { printf '\125\252' | dd of=/tmp/img bs=1 seek=$(($1 * 512 + 510)) conv=notrunc 2>/dev/null; }
part 0 0 203 64 512; part 0 1 005 1024 2048; sig 0
part 1024 0 203 32 256; part 1024 1 005 512 512; sig 1024
part 1536 0 203 32 256; part 1536 1 005 1024 512; sig 1536
part 2048 0 203 32 480; sig 2048
losetup /dev/loop0 /tmp/img; echo "with table $?"
grep loop0 /proc/partitions
for p in 1 2 5 6 7; do echo "p$p $(cat /sys/block/loop0/loop0p$p/start) $(cat /sys/block/loop0/loop0p$p/size) $(cat /sys/block/loop0/loop0p$p/partition)"; done
dmesg | grep ' loop0:' | tail -1
mknod /dev/loop0p1 b 7 1
printf 'in partition one' | dd of=/dev/loop0p1 bs=1 seek=7 conv=notrunc 2>/dev/null
echo "p1 read $(dd if=/dev/loop0p1 bs=1 skip=7 count=16 2>/dev/null)"
echo "p1 getsz $(blockdev --getsz /dev/loop0p1)"
blockdev --rereadpt /dev/loop0; echo "rereadpt $?"
grep -c loop0p /proc/partitions
# The table rewritten in the guest through the device (the extended entry
# cleared): the rescan keeps only the primary.
dd if=/dev/zero of=/dev/loop0 bs=1 seek=462 count=16 conv=notrunc 2>/dev/null
blockdev --rereadpt /dev/loop0; echo "rewritten rereadpt $?"
grep loop0 /proc/partitions
losetup -d /dev/loop0
echo "p1 in file $(dd if=/tmp/img bs=1 skip=$((64 * 512 + 7)) count=16 2>/dev/null)"
grep -c loop0 /proc/partitions
echo "=== blockdev end"
exec /bin/zexit 0
