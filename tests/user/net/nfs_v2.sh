#!/bin/sh
# NFS version 2 and MOUNT v1 against the scripted server (run by
# tests/host/nfs-script-peer --v2; ganesha has neither): busybox changes the
# server's tree through the name-space calls, and every name's attributes
# are printed as "nfs-v2-stat:" lines the host compares with its tree.
mount -t proc proc /proc 2>/dev/null
umask 022
fail=0
say() { echo "nfs_v2.sh: $*"; }
M=/mnt/v
mkdir -p $M
mount -t nfs -o vers=2,nolock,addr=10.0.3.1,port=2049,mountport=20048,proto=udp,mountproto=udp 10.0.3.1:/v2 $M ||
	{ say "FAIL mount"; exit 1; }
grep " $M " /proc/mounts

# The name-space calls.
mkdir $M/d || fail=1
echo "hello over version 2" > $M/d/f || fail=1
mv $M/d/f $M/d/g || fail=1
ln $M/d/g $M/d/h || fail=1
[ "$(stat -c %h $M/d/g)" = 2 ] || { say "FAIL two links after ln"; fail=1; }
rm $M/d/h || fail=1
touch $M/d/q || fail=1
ln -s g $M/d/s || fail=1
[ "$(readlink $M/d/s)" = g ] || { say "FAIL readlink"; fail=1; }
[ "$(cat $M/d/s)" = "hello over version 2" ] || { say "FAIL read through the link"; fail=1; }
mkfifo $M/d/p || { say "FAIL mkfifo"; fail=1; }
[ -p $M/d/p ] || { say "FAIL d/p is no FIFO"; fail=1; }
chmod 600 $M/d/g || fail=1
chown 5:6 $M/d/g || fail=1
touch -d "2020-01-02 03:04:05" $M/d/g || fail=1
mkdir $M/e && rmdir $M/e || fail=1
echo x > $M/gone && rm $M/gone || fail=1
# Link targets of 1024 bytes are sent; 1025 are refused without a call.
t1024=$(awk 'BEGIN { while (n++ < 1024) printf "t" }')
ln -s $t1024 $M/d/long1024 || { say "FAIL 1024-byte link target"; fail=1; }
[ "$(readlink $M/d/long1024)" = "$t1024" ] || { say "FAIL 1024-byte link read back"; fail=1; }
/tests/nfs_io_tool symlink-fails $M d/long1025 1025 36 || fail=1
# A lock range beyond 32 bits cannot be carried: EINVAL, before any call.
/tests/nfs_io_tool lock-range $M d/g 2147483648 22 || fail=1
/tests/nfs_io_tool lock-range $M d/g 0 0 || fail=1
[ "$(cat $M/d/g)" = "hello over version 2" ] || { say "FAIL d/g data"; fail=1; }

# The host's 40 files and d, over several READDIR replies.
n=$(ls $M | wc -l)
[ "$n" = 42 ] || { say "FAIL the root lists $n names, not 42"; fail=1; }
[ "$(cat $M/h07)" = "host file 7" ] || { say "FAIL h07 data"; fail=1; }

# File data: about 60 KB in 8 KiB WRITEs, then 777 bytes over it at an
# odd offset; read back over UDP and TCP after a fresh mount.
i=0
while [ $i -lt 120 ]; do cat $M/h*; i=$((i + 1)); done > /tmp/big || fail=1
dd if=/tmp/big of=$M/big bs=65536 2>/dev/null || fail=1
dd if=$M/h07 of=$M/big bs=1 seek=12345 count=11 conv=notrunc 2>/dev/null || fail=1
dd if=$M/big of=$M/big bs=777 seek=33 skip=2 count=1 conv=notrunc 2>/dev/null || fail=1

# A WRITE reply of version 2 carries no before-values: the client's own
# write keeps its cached pages (the host finds no READ of wcc), while a
# change by another client ("poke" makes the server change wcc) is seen.
dd if=/tmp/big of=$M/wcc bs=8192 count=1 2>/dev/null || fail=1
dd if=/tmp/big of=/tmp/wcc0 bs=8192 count=1 2>/dev/null
cmp $M/wcc /tmp/wcc0 || { say "FAIL wcc read back"; fail=1; }
touch $M/poke && rm $M/poke || fail=1
cmp -s $M/wcc /tmp/wcc0 && { say "FAIL the other client's change to wcc not seen"; fail=1; }
echo "nfs-v2-sha1: wcc $(sha1sum < $M/wcc | cut -d' ' -f1) changed"

# A file removed while open gets a hidden name; its REMOVE, sent at the
# close, is held by the server until "release" is created.  The umount
# meanwhile succeeds, but the volume stays until the REMOVE ended (the
# host checks that the hidden name went).
mkdir $M/sil || fail=1
exec 3>$M/sil/open
echo data >&3
rm $M/sil/open || fail=1
hidden=$(ls -A $M/sil)
case "$hidden" in .nfs*) ;; *) say "FAIL no hidden name: $hidden"; fail=1 ;; esac
exec 3>&-
umount $M || { say "FAIL umount with a removal in flight"; fail=1; }
mkdir -p /mnt/t
mount -t nfs -o vers=2,nolock,addr=10.0.3.1,port=2049,mountport=20048,proto=tcp,mountproto=tcp 10.0.3.1:/v2 /mnt/t ||
	{ say "FAIL tcp mount for the release"; fail=1; }
n=$(grep -c '^v2 ' /proc/fs/nfsfs/volumes)
say "silly: volumes with the removal held: $n"
[ "$n" = 2 ] || { say "FAIL the held removal's volume went: $n"; fail=1; }
touch /mnt/t/sil/release && rm /mnt/t/sil/release || fail=1
i=0
while [ "$(grep -c '^v2 ' /proc/fs/nfsfs/volumes)" != 1 ] && [ $i -lt 60 ]; do sleep 1; i=$((i + 1)); done
say "silly: volumes after the removal: $(grep -c '^v2 ' /proc/fs/nfsfs/volumes)"
[ -z "$(ls -A /mnt/t/sil)" ] || { say "FAIL sil not empty: $(ls -A /mnt/t/sil)"; fail=1; }
umount /mnt/t || fail=1
mount -t nfs -o vers=2,nolock,addr=10.0.3.1,port=2049,mountport=20048,proto=udp,mountproto=udp 10.0.3.1:/v2 $M ||
	{ say "FAIL mount after the removal"; exit 1; }

# Every name as the guest sees it, fresh from the server.
umount $M && mount -t nfs -o vers=2,nolock,addr=10.0.3.1,port=2049,mountport=20048,proto=udp,mountproto=udp 10.0.3.1:/v2 $M ||
	{ say "FAIL mount again"; exit 1; }
for f in d d/g d/q d/s d/p d/long1024 h00 h07 h39; do
	stat -c "nfs-v2-stat: $f %f %u %g %s %Y %h %i" $M/$f || fail=1
done
echo "nfs-v2-sha1: big $(sha1sum < $M/big | cut -d' ' -f1) udp"

# "sub" is another file system of the server (its own FSID): the walk
# through it mounts it there, as a second volume, and it goes when it has
# been idle for two runs of the expiry work; the next walk mounts it again.
echo 10 > /proc/sys/fs/nfs/nfs_mountpoint_timeout
[ "$(stat -c %d $M)" != "$(stat -c %d $M/sub/.)" ] || { say "FAIL sub not mounted"; fail=1; }
[ "$(cat $M/sub/inner)" = "inner file" ] || { say "FAIL read through the submount"; fail=1; }
grep " $M/sub " /proc/mounts || { say "FAIL no submount in /proc/mounts"; fail=1; }
cat /proc/fs/nfsfs/volumes
[ "$(grep -c '^v2 ' /proc/fs/nfsfs/volumes)" = 2 ] || { say "FAIL not two volumes"; fail=1; }
stat -f -c "nfs-v2-submount: statfs type %t" $M/sub/inner
i=0
while grep -q " $M/sub " /proc/mounts && [ $i -lt 90 ]; do sleep 1; i=$((i + 1)); done
grep -q " $M/sub " /proc/mounts && { say "FAIL the submount did not expire"; fail=1; }
[ "$(grep -c '^v2 ' /proc/fs/nfsfs/volumes)" = 1 ] || { say "FAIL the submount's volume left"; fail=1; }
echo "nfs-v2-submount: expired"
[ "$(cat $M/sub/inner)" = "inner file" ] || { say "FAIL read after the expiry"; fail=1; }
[ "$(grep -c " $M/sub " /proc/mounts)" = 1 ] || { say "FAIL not mounted again"; fail=1; }
mkdir -p /mnt/t
mount -t nfs -o vers=2,nolock,addr=10.0.3.1,port=2049,mountport=20048,proto=tcp,mountproto=tcp 10.0.3.1:/v2 /mnt/t ||
	{ say "FAIL tcp mount"; fail=1; }
grep " /mnt/t " /proc/mounts
echo "nfs-v2-sha1: big $(sha1sum < /mnt/t/big | cut -d' ' -f1) tcp"
umount /mnt/t || fail=1
umount $M || fail=1

echo "nfs_inode_cache 1 1 0" > /proc/slabinfo
n=$(awk '$1 == "nfs_inode_cache" { print $2 }' /proc/slabinfo)
[ "$n" = 0 ] || { say "FAIL nfs_inode_cache holds $n objects"; fail=1; }

[ $fail = 0 ] && say ok
exit $fail
