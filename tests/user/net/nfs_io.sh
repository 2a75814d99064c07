#!/bin/sh
# NFS file data against nfs-ganesha (run by tests/host/nfs-peer-test --tree io,
# the guest at 10.0.3.2 by ip=).  The host put "src" (random bytes),
# "ops" (a seeded script of odd-offset writes, holes, appends and
# truncates) and "host-data" in the export.  For each transport and
# transfer size the script runs through dd conv=notrunc on the mount
# into out-<name>; "nfs-replay: out-<name>" asks the host to compare the
# exported file with its own replay of the script, and "nfs-sha1:" lines
# give the guest's digest of a file (after the caches were dropped) for
# the host to compare.  "ctl" talks to the host's control port (the host
# changes files and restarts ganesha on request).
mount -t proc proc /proc 2>/dev/null
EXP=/export/zuvex
fail=0
say() { echo "nfs_io.sh: $*"; }
ctl() { echo "$*" | nc 10.0.3.1 7777; }
# The first number of an operation's line in the mount's per-op statistics.
opcount() { sed -n "/mounted on $(echo $1 | sed 's,/,\\/,g') /,/^device/p" /proc/self/mountstats | awk -v op="$2:" '$1 == op { print $2 }'; }

run_ops() {
	while read op a b c; do
		case $op in
		w) dd if=src of=$1 bs=65536 iflag=skip_bytes,count_bytes oflag=seek_bytes conv=notrunc skip=$c seek=$a count=$b 2>/dev/null || return 1 ;;
		a) dd if=src of=$1 bs=65536 iflag=skip_bytes,count_bytes oflag=append conv=notrunc skip=$b count=$a 2>/dev/null || return 1 ;;
		t) truncate -s $a $1 || return 1 ;;
		esac
	done < ops
}

for v in udp-1024:proto=udp,rsize=1024,wsize=1024 udp-4096:proto=udp,rsize=4096,wsize=4096 \
	udp-32768:proto=udp,rsize=32768,wsize=32768 tcp-1024:proto=tcp,rsize=1024,wsize=1024 \
	tcp-4096:proto=tcp,rsize=4096,wsize=4096 tcp-32768:proto=tcp,rsize=32768,wsize=32768 \
	tcp-1m:proto=tcp,rsize=1048576,wsize=1048576; do
	name=${v%%:*}
	opts=${v#*:}
	M=/mnt/$name
	mkdir -p $M
	mount -t nfs -o vers=3,nolock,$opts 10.0.3.1:$EXP $M || { say "FAIL mount $name"; fail=1; continue; }
	# The asked size is the one in use (the server offers up to 64 MiB).
	sz=${opts##*wsize=}
	grep " $M " /proc/mounts | grep -q ",rsize=$sz,wsize=$sz," || { say "FAIL $name sizes: $(grep " $M " /proc/mounts)"; fail=1; }
	grep " $M " /proc/mounts
	cd $M
	# Host data read by the guest.
	echo "nfs-sha1: host-data $(sha1sum < host-data | cut -d' ' -f1)"
	run_ops out-$name || { say "FAIL ops on $name"; fail=1; }
	echo "nfs-replay: out-$name"
	echo 3 > /proc/sys/vm/drop_caches
	echo "nfs-sha1: out-$name $(sha1sum < out-$name | cut -d' ' -f1)"
	cd /
	umount $M || { say "FAIL umount $name"; fail=1; }
done

# Write-back as the mount's statistics count it: dd then fsync gives
# UNSTABLE WRITEs of the write size and one COMMIT.
M=/mnt/wb
mkdir -p $M
mount -t nfs -o vers=3,nolock,proto=udp,rsize=32768,wsize=32768 10.0.3.1:$EXP $M || { say "FAIL mount wb"; exit 1; }
w0=$(opcount $M WRITE); c0=$(opcount $M COMMIT)
dd if=$M/src of=$M/wb-fsync bs=32768 count=8 conv=fsync 2>/dev/null || { say "FAIL dd fsync"; fail=1; }
w1=$(opcount $M WRITE); c1=$(opcount $M COMMIT)
say "fsync: $((w1 - w0)) WRITE $((c1 - c0)) COMMIT"
[ $((w1 - w0)) = 8 ] && [ $((c1 - c0)) = 1 ] || { say "FAIL fsync wanted 8 WRITE and 1 COMMIT"; fail=1; }
echo "nfs-same: wb-fsync src 0 262144"

# One open file across several steps, O_SYNC, mmap, direct I/O and AIO
# (nfs_io_tool prints its counts; the host checks the data).
T=/tests/nfs_io_tool
$T restart $M wb-restart || fail=1
$T osync $M wb-osync || fail=1
$T mmap $M mm || fail=1
$T direct-write $M dio-small 1000 || fail=1
$T direct-write $M dio-big 1048576 || fail=1
$T append-direct $M dio-append || fail=1
$T aio-read $M src || fail=1
# sendfile() into a tmpfs file and into a socket, splice() into a pipe,
# of a 10 MiB file read from the server (the cache dropped first).
echo 3 > /proc/sys/vm/drop_caches
$T sendfile $M big10 || fail=1
for o in file sock pipe; do
	echo "nfs-sha1: big10 $(sha1sum < /tmp/sf-$o | cut -d' ' -f1)"
	rm -f /tmp/sf-$o
done
M4=/mnt/r4096
mkdir -p $M4
mount -t nfs -o vers=3,nolock,proto=udp,rsize=4096,wsize=4096 10.0.3.1:$EXP $M4 || { say "FAIL mount r4096"; exit 1; }
$T direct-read $M4 src || fail=1
umount $M4

# A full export (an 8 MiB tmpfs of its own).
MS=/mnt/small
mkdir -p $MS
mount -t nfs -o vers=3,nolock,proto=udp 10.0.3.1:/export/small $MS || { say "FAIL mount small"; exit 1; }
$T enospc $MS full || fail=1
umount $MS

# Close-to-open: a host change is seen by the next open.
echo old-text > $M/cto
cat $M/cto > /dev/null
ctl write cto new-text
[ "$(cat $M/cto)" = new-text ] || { say "FAIL close-to-open: $(cat $M/cto)"; fail=1; }
umount $M

# nocto with the attributes cached (actimeo=600): the next open makes no
# call, so a host change is not seen.  The access cache answers the open's
# permission check (an ACCESS reply would bring the new attributes).
MN=/mnt/nocto
mkdir -p $MN
mount -t nfs -o vers=3,nolock,proto=udp,nocto,actimeo=600 10.0.3.1:$EXP $MN || { say "FAIL mount nocto"; exit 1; }
echo old-text > $MN/nocto
cat $MN/nocto > /dev/null
$T access $MN nocto || fail=1
ctl write nocto new-text
[ "$(cat $MN/nocto)" = old-text ] || { say "FAIL nocto: $(cat $MN/nocto)"; fail=1; }
umount $MN

[ $fail = 0 ] && say ok
exit $fail
