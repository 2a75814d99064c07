#!/bin/sh
# Module requests on first use, through /proc/sys/kernel/modprobe set to
# /sbin/reqprobe (which logs each requested name in /tmp/requests and loads
# the test module providing it), and the module references that keep each
# module loaded while what it registered is in use:
# - mount -t reqfs loads kmod_reqfs (the request is the type name before
#   the first '.'); a mounted superblock holds it; type names that are not
#   module names (paths, options, 70 characters) are never requested;
# - opening 240:3 requests char-major-240-3, then char-major-240, which
#   loads kmod_reqchr; an open file holds it; an unclaimed 241:0 requests
#   both names and fails with ENXIO;
# - TIOCSETD 17 requests tty-ldisc-17 before its second try; the terminal
#   using discipline 17 holds kmod_reqldisc;
# - writing reqsched to hda's scheduler file loads reqsched-iosched; the
#   queue's scheduler holds kmod_reqsched;
# - a FAT mount with iocharset=reqnls loads nls_reqnls and holds it;
# - an executable header no format takes requests binfmt-<bytes 2-3>;
# - opening the unbound CD-ROM hdc requests ide-cd (an absent unit nothing);
# - kmod_reqdrv's platform driver links to its module and back.
# Prints one FAIL line per failed check; the exit status is their number.
export PATH=/bin
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
mount -t devpts devpts /dev/pts 2>/dev/null
fails=0
fail() { echo "FAIL module_requests: $*"; fails=$((fails + 1)); }
# requests EXPECTED...: the names asked for since the last call, in order.
requests() {
	got=$(cat /tmp/requests 2>/dev/null | tr '\n' ' ')
	want="$* "
	[ "$*" = "" ] && want=""
	[ "$got" = "$want" ] || fail "requests: '$got', expected '$want'"
	rm -f /tmp/requests
}
refcnt() { cat /sys/module/$1/refcnt 2>/dev/null; }
loaded() { grep -q "^$1 " /proc/modules; }
busy() { # busy MODULE: rmmod refused while in use
	rmmod $1 2>/dev/null && fail "rmmod $1 while in use succeeded"
	loaded $1 || fail "$1 gone while in use"
}
unload() { rmmod $1 || fail "rmmod $1 after use"; }
echo /sbin/reqprobe > /proc/sys/kernel/modprobe
[ "$(cat /proc/sys/kernel/modprobe)" = /sbin/reqprobe ] || fail "modprobe path"
mkdir -p /m

# Filesystem types.
mount -t reqfs none /m || fail "mount -t reqfs"
requests reqfs
loaded kmod_reqfs || fail "kmod_reqfs not loaded by mount"
[ "$(refcnt kmod_reqfs)" = 1 ] || fail "kmod_reqfs refcnt while mounted: $(refcnt kmod_reqfs)"
echo data > /m/f
busy kmod_reqfs
umount /m || fail "umount reqfs"
[ "$(refcnt kmod_reqfs)" = 0 ] || fail "kmod_reqfs refcnt after umount: $(refcnt kmod_reqfs)"
unload kmod_reqfs
mount -t nosuchfs none /m 2>/dev/null && fail "mount -t nosuchfs succeeded"
requests nosuchfs
# Only the type name before the '.' is requested; reqfs has no subtypes.
mount -t reqfs.sub none /m 2>/dev/null && fail "mount -t reqfs.sub succeeded"
requests reqfs
unload kmod_reqfs
long=$(printf '%070d' 0)
for t in ../reqfs /sbin/x a/b "-v" "$long" "a b"; do
	mount -t "$t" none /m 2>/dev/null && fail "mount -t '$t' succeeded"
done
requests

# Character devices.
mknod /dev/rc3 c 240 3
[ "$(cat /dev/rc3)" = "reqchr 3" ] || fail "read of 240:3: $(cat /dev/rc3 2>&1)"
requests char-major-240-3 char-major-240
exec 3< /dev/rc3
[ "$(refcnt kmod_reqchr)" = 1 ] || fail "kmod_reqchr refcnt while open: $(refcnt kmod_reqchr)"
busy kmod_reqchr
exec 3<&-
[ "$(refcnt kmod_reqchr)" = 0 ] || fail "kmod_reqchr refcnt after close: $(refcnt kmod_reqchr)"
unload kmod_reqchr
mknod /dev/r241 c 241 0
cat /dev/r241 > /tmp/out 2>&1 && fail "open of 241:0 succeeded"
grep -q "No such device or address" /tmp/out || fail "open of 241:0: $(cat /tmp/out)"
requests char-major-241-0 char-major-241

# Line disciplines.
mkfifo /tmp/hold
setldisc 17 < /tmp/hold > /tmp/ld.out &
pid=$!
exec 4> /tmp/hold
n=0
until grep -q "setldisc 17:" /tmp/ld.out 2>/dev/null || [ $n -gt 500 ]; do usleep 10000; n=$((n + 1)); done
grep -q "setldisc 17: 0" /tmp/ld.out || fail "TIOCSETD 17: $(cat /tmp/ld.out)"
requests tty-ldisc-17
[ "$(refcnt kmod_reqldisc)" = 1 ] || fail "kmod_reqldisc refcnt while used: $(refcnt kmod_reqldisc)"
busy kmod_reqldisc
exec 4>&-
wait $pid
[ "$(refcnt kmod_reqldisc)" = 0 ] || fail "kmod_reqldisc refcnt after close: $(refcnt kmod_reqldisc)"
unload kmod_reqldisc
setldisc 16 < /dev/null > /tmp/ld.out
grep -q "setldisc 16: Invalid argument" /tmp/ld.out || fail "TIOCSETD 16: $(cat /tmp/ld.out)"
requests tty-ldisc-16

# I/O schedulers.
S=/sys/block/hda/queue/scheduler
if [ -e $S ]; then
	echo reqsched > $S || fail "write reqsched"
	requests reqsched-iosched
	grep -q "\[reqsched\]" $S || fail "scheduler: $(cat $S)"
	[ "$(refcnt kmod_reqsched)" = 1 ] || fail "kmod_reqsched refcnt while used: $(refcnt kmod_reqsched)"
	dd if=/dev/hda of=/dev/null bs=4k count=64 2>/dev/null || fail "read hda under reqsched"
	busy kmod_reqsched
	echo noop > $S
	grep -q "\[noop\]" $S || fail "scheduler back: $(cat $S)"
	[ "$(refcnt kmod_reqsched)" = 0 ] || fail "kmod_reqsched refcnt after switch: $(refcnt kmod_reqsched)"
	unload kmod_reqsched
	echo ../x > $S 2>/dev/null && fail "scheduler ../x accepted"
	requests
else
	fail "no $S"
fi

# Character tables.
mknod /dev/loop0 b 7 0
dd if=/dev/zero of=/tmp/fat.img bs=1k count=1440 2>/dev/null
mkdosfs /tmp/fat.img > /dev/null 2>&1 || fail "mkdosfs"
losetup /dev/loop0 /tmp/fat.img || fail "losetup"
mount -t vfat -o iocharset=reqnls /dev/loop0 /m || fail "mount vfat iocharset=reqnls"
requests nls_reqnls
[ "$(refcnt kmod_reqnls)" = 1 ] || fail "kmod_reqnls refcnt while mounted: $(refcnt kmod_reqnls)"
busy kmod_reqnls
umount /m
[ "$(refcnt kmod_reqnls)" = 0 ] || fail "kmod_reqnls refcnt after umount: $(refcnt kmod_reqnls)"
unload kmod_reqnls
mount -t vfat -o iocharset=../x /dev/loop0 /m 2>/dev/null && fail "iocharset=../x accepted"
requests
losetup -d /dev/loop0

# IDE subdrivers: hdc is an ATAPI CD-ROM that no subdriver here binds; the
# port's number region asks for the module of its media.
mknod /dev/hdc b 22 0
dd if=/dev/hdc of=/dev/null bs=2k count=1 2>/tmp/out && fail "read of unbound hdc succeeded"
requests ide-cd
mknod /dev/hdd b 22 64
dd if=/dev/hdd of=/dev/null bs=2k count=1 2>/dev/null && fail "read of absent hdd succeeded"
requests

# Executable formats: a header no format takes asks for the module of its
# third and fourth bytes (little-endian); a text file asks for nothing.
printf '\001\002\064\022 unknown' > /tmp/unknown.bin
printf 'text, no format\n' > /tmp/text.bin
busybox chmod 755 /tmp/unknown.bin /tmp/text.bin
busybox env /tmp/unknown.bin 2>/dev/null && fail "unknown binary ran"
requests binfmt-1234
busybox env /tmp/text.bin 2>/dev/null && fail "text file ran"
requests

# A driver's module links.
insmod /lib/modules/kmod_reqdrv.ko || fail "insmod kmod_reqdrv"
D=/sys/bus/platform/drivers/reqdrv
[ "$(readlink $D/module)" = ../../../../module/kmod_reqdrv ] || fail "module link: $(readlink $D/module)"
[ -d $D/module/drivers ] || fail "no drivers directory"
[ "$(readlink /sys/module/kmod_reqdrv/drivers/platform:reqdrv)" = ../../../bus/platform/drivers/reqdrv ] ||
	fail "drivers link: $(readlink /sys/module/kmod_reqdrv/drivers/platform:reqdrv)"
unload kmod_reqdrv
[ -e $D ] && fail "driver directory left"
requests
exit $fails
