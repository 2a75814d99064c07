#!/bin/sh
# Odd replies from the scripted NFSv3 server (run by tests/host/nfs-script-peer,
# the guest at 10.0.3.2 by ip=, the server at 10.0.3.1 without a
# portmapper).  A file's name picks the server's behaviour; the host
# checks the calls it saw and the data it holds, and compares the
# "nfs-sha1:" lines with what it sent.
mount -t proc proc /proc 2>/dev/null
mkdir -p /sys && mount -t sysfs sysfs /sys
fail=0
say() { echo "nfs_script.sh: $*"; }
T=/tests/nfs_io_tool
O=vers=3,nolock,addr=10.0.3.1,port=2049,mountport=20048
mnt() {
	mount -t nfs -o $O,$2 10.0.3.1:/peer $1 || { say "FAIL mount $1 ($2)"; exit 1; }
}
# Dentries left after the unused ones were dropped: the count after the
# last umount must be the one before the first mount (every mount point
# exists before both counts).
dentries() { echo 2 > /proc/sys/vm/drop_caches; read dentries_now rest < /proc/sys/fs/dentry-state; }
mkdir -p /mnt/u /mnt/t /mnt/s /mnt/a
# The module parameter the file-id case reads: its sysfs entries stay
# cached once looked up, in both counts, so only NFS's own are compared.
cat /sys/module/nfs/parameters/enable_ino64 > /dev/null
dentries
dentries_before=$dentries_now

# Reads, rsize 4096, over UDP (.u) and TCP (.t): a short READ asked again
# for the rest, a count cut to the data received, eof after 100 bytes
# zero-filling the page; 0 bytes without eof and an opaque length that is
# not the count fail the read with EIO.
mnt /mnt/u proto=udp,mountproto=udp,rsize=4096,wsize=4096
mnt /mnt/t proto=tcp,mountproto=tcp,rsize=4096,wsize=4096
for t in u t; do
	M=/mnt/$t
	for f in short cheat eof100; do
		echo "nfs-sha1: $f.$t $(sha1sum < $M/$f.$t | cut -d' ' -f1)"
	done
	for f in zero badlen; do
		$T read-fails $M $f.$t 5 || fail=1
	done
done
umount /mnt/t

# "Try later" on an asynchronous READ and WRITE: asked again after 5 s.
M=/mnt/u
echo "nfs-sha1: jukebox-r $(sha1sum < $M/jukebox-r | cut -d' ' -f1)"
dd if=$M/src of=$M/jukebox-w bs=4096 count=2 conv=notrunc,fsync 2>/dev/null || { say "FAIL jukebox write"; fail=1; }

# Names: READDIR cookies that come round again fail the listing with EIO
# (instead of listing for ever); a 65-byte handle gives EIO, no links
# ENOENT, a 4097-byte link target ENAMETOOLONG; a LOOKUP answered JUKEBOX
# twice succeeds after 10 s.
$T fails $M repeat list 5 || fail=1
$T fails $M fh65 stat 5 || fail=1
$T fails $M nlink0 stat 2 || fail=1
$T fails $M longlink readlink 36 || fail=1
[ -e $M/jukebox2 ] || { say "FAIL jukebox2 not found"; fail=1; }

# A WRITE answered with count 0 fails the fsync with EIO.
$T write-fails $M wzero 4096 5 || fail=1

# Direct writes of 64 KiB (two unstable pieces of 32 KiB): a COMMIT with
# another verifier, or two pieces with different ones, send both again
# FILE_SYNC.
umount $M
mnt $M proto=udp,mountproto=udp
$T direct-write $M dverf 65536 4 1 || fail=1
$T direct-write $M dverf2 65536 4 0 || fail=1
# The release of a lock sends what the file's mapping holds and commits
# it first.
$T unlock-sync $M lockmap marker || fail=1
umount $M

# A split page (wsize 1024) whose pieces came back with different
# verifiers is written again.
mnt /mnt/s proto=udp,mountproto=udp,rsize=1024,wsize=1024
dd if=/mnt/s/src of=/mnt/s/verf bs=4096 count=1 conv=notrunc,fsync 2>/dev/null || { say "FAIL verf write"; fail=1; }
umount /mnt/s

# A file whose GETATTR reply carries another file id than its LOOKUP
# gave, for the same handle, is stale (noac: every stat asks).
mnt /mnt/a proto=udp,mountproto=udp,noac
$T fails /mnt/a fidchange stat 116 || fail=1
# A read that finds the cache stale first sends and commits what the
# file's mapping stored.
$T reval-sync /mnt/a revalmap || fail=1
umount /mnt/a

# A file id above 32 bits (0x180000000): the boot's nfs.enable_ino64=0
# reports it folded to 32 bits and sign-extended, 1 reports it whole.
mnt /mnt/a proto=udp,mountproto=udp,noac
p=/sys/module/nfs/parameters/enable_ino64
say "enable_ino64 at boot: $(cat $p)"
say "ino64 folded: $(stat -c %i /mnt/a/ino64)"
echo 1 > $p || fail=1
say "ino64 whole: $(stat -c %i /mnt/a/ino64)"
umount /mnt/a

# Every NFS inode went with the last mount (new tunables first give the
# objects parked in the cache's array back, so only live ones count).
echo "nfs_inode_cache 1 1 0" > /proc/slabinfo
n=$(awk '$1 == "nfs_inode_cache" { print $2 }' /proc/slabinfo)
say "nfs_inode_cache after umount: $n"
[ "$n" = 0 ] || { say "FAIL nfs_inode_cache holds $n objects"; fail=1; }
dentries
say "dentries before the first mount $dentries_before, after the last umount $dentries_now"
[ "$dentries_now" = "$dentries_before" ] || { say "FAIL dentries left after umount"; fail=1; }

[ $fail = 0 ] && say ok
exit $fail
