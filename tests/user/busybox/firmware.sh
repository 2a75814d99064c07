#!/bin/sh
# The firmware loader through busybox's mdev as the uevent helper, and by
# hand through the temporary device's files: images whole and in pieces,
# a missing file, a helper that never answers, aborts, odd device names,
# and the class's timeout file.  One FAIL line per failed check; the exit
# status is the number of failures.
export PATH=/bin:/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t debugfs none /sys/kernel/debug
M=/lib/modules/3.2.0
C=/sys/class/firmware
D=/sys/kernel/debug/kmod_fw
fails=0
fail() { echo "FAIL firmware: $*"; fails=$((fails + 1)); }
digest() { sha1sum | cut -d' ' -f1; }
logged() { dmesg | grep -q "$1"; }
wait_for() { # wait_for PATH: until it exists (at most 20 s)
	i=0
	while [ ! -e "$1" ] && [ $i -lt 200 ]; do usleep 100000; i=$((i + 1)); done
	[ -e "$1" ] || fail "$1 never appeared"
}
wait_logged() {
	i=0
	while ! logged "$1" && [ $i -lt 200 ]; do usleep 100000; i=$((i + 1)); done
	logged "$1" || fail "no log line '$1'"
}

[ "$(cat $C/timeout)" = 60 ] || fail "timeout $(cat $C/timeout)"
echo -5 > $C/timeout
[ "$(cat $C/timeout)" = 0 ] || fail "negative timeout read back $(cat $C/timeout)"
echo 60 > $C/timeout

# mdev answers with /lib/firmware/zt.bin.
echo /sbin/mdev > /sys/kernel/uevent_helper
insmod $M/kmod_fw.ko || fail "insmod for zt.bin"
logged "kmod_fw: request zt.bin: 0" || fail "request zt.bin"
want=$(wc -c < /lib/firmware/zt.bin)
[ "$(cat $D/size)" = "$want" ] || fail "size $(cat $D/size), file $want"
[ "$(digest < $D/image)" = "$(digest < /lib/firmware/zt.bin)" ] || fail "zt.bin image differs"
logged "kmod_fw: firmware: requesting zt.bin" || fail "requesting line"
[ -e $C/kmod_fw ] && fail "the temporary device outlived its request"
rmmod kmod_fw

# A name longer than 29 characters reaches the helper cut to 29.
insmod $M/kmod_fw.ko name=abcdefghijklmnopqrstuvwxyz0123456789
logged "kmod_fw: request abcdefghijklmnopqrstuvwxyz0123456789: 0" || fail "long name not cut to the file's"
rmmod kmod_fw

# mdev finds no file and gives up at once.
insmod $M/kmod_fw.ko name=missing.bin
logged "kmod_fw: request missing.bin: -2" || fail "missing file"
rmmod kmod_fw

# Nobody answers: the timeout ends the request.
echo > /sys/kernel/uevent_helper
echo 1 > $C/timeout
insmod $M/kmod_fw.ko name=late.bin
logged "kmod_fw: request late.bin: -2" || fail "timeout"
rmmod kmod_fw
echo 0 > $C/timeout

# By hand: "1", 5000 bytes in two writes of 2500, "0".
insmod $M/kmod_fw.ko name=hand.bin nowait=1
wait_for $C/kmod_fw/loading
[ "$(cat $C/kmod_fw/loading)" = 0 ] || fail "loading before 1"
echo 1 > $C/kmod_fw/loading
[ "$(cat $C/kmod_fw/loading)" = 1 ] || fail "loading after 1"
dd if=/lib/firmware/zt.bin of=$C/kmod_fw/data bs=2500 count=1 2>/dev/null
dd if=/lib/firmware/zt.bin of=$C/kmod_fw/data bs=2500 count=1 skip=1 seek=1 conv=notrunc 2>/dev/null
# The data file reads back what was written so far.
[ "$(digest < $C/kmod_fw/data)" = "$(head -c 5000 /lib/firmware/zt.bin | digest)" ] || fail "data read back"
echo 0 > $C/kmod_fw/loading
wait_logged "kmod_fw: hand.bin: 5000 bytes"
[ "$(digest < $D/image)" = "$(head -c 5000 /lib/firmware/zt.bin | digest)" ] || fail "hand-written image differs"
rmmod kmod_fw

# A write past the old end leaves zeros between, never stale memory.
insmod $M/kmod_fw.ko name=gap.bin nowait=1
wait_for $C/kmod_fw/loading
echo 1 > $C/kmod_fw/loading
printf 'x' | dd of=$C/kmod_fw/data bs=1 seek=6000 2>/dev/null
echo 0 > $C/kmod_fw/loading
wait_logged "kmod_fw: gap.bin: 6001 bytes"
[ "$(head -c 6000 $D/image | tr -d '\000' | wc -c)" = 0 ] || fail "gap not zeroed"
rmmod kmod_fw

# "-1" aborts; "0" without "1" is unexpected and aborts too.
for v in -1 0; do
	insmod $M/kmod_fw.ko name=abort$v.bin nowait=1
	wait_for $C/kmod_fw/loading
	echo $v > $C/kmod_fw/loading
	wait_logged "kmod_fw: abort$v.bin: none"
	rmmod kmod_fw
done
logged "firmware_loading_store: unexpected value (0)" || fail "unexpected-value line"

# Only CAP_SYS_RAWIO writes an image: a user given root's descriptor and
# root without the capability are refused, and the image stays empty.
insmod $M/kmod_fw.ko name=rawio.bin nowait=1
wait_for $C/kmod_fw/loading
echo 1 > $C/kmod_fw/loading
/tests/fw_unpriv $C/kmod_fw/data || fail "data written without CAP_SYS_RAWIO"
[ "$(wc -c < $C/kmod_fw/data)" = 0 ] || fail "refused writes changed the image"
echo -1 > $C/kmod_fw/loading
wait_logged "kmod_fw: rawio.bin: none"
rmmod kmod_fw

# A device name with a '%' is a name, not a format.
insmod $M/kmod_fw.ko name=pct.bin devname=fw%d%s nowait=1
wait_for "$C/fw%d%s/loading"
echo -1 > "$C/fw%d%s/loading"
wait_logged "kmod_fw: pct.bin: none"
rmmod kmod_fw
echo 60 > $C/timeout

echo "firmware: $fails failures"
exit $fails
