#!/bin/sh
# The NFS client against nfs-ganesha on the host (run by tools/nfs-peer-test,
# the guest at 10.0.3.2 by ip=): busybox mount passes the text options to
# the kernel; name-space operations on the mount; then every name of the
# tree is printed as "nfs-stat:" for the host to compare with its own lstat,
# and what the operations made as "nfs-want:" for the host to find.
mount -t proc proc /proc 2>/dev/null
EXP=/export/zuvex
M=/mnt/u
EXP_DEV=10.0.3.1:$EXP
fail=0
say() { echo "nfs_peer.sh: $*"; }
mkdir -p $M
mount -t nfs -o vers=3,proto=udp,addr=10.0.3.1,nolock 10.0.3.1:$EXP $M || { say "FAIL mount"; exit 1; }
grep " $M " /proc/mounts
sed -n "/mounted on \/mnt\/u /,/^device/p" /proc/self/mountstats | grep -v "^device [^1]"
cat /proc/fs/nfsfs/servers /proc/fs/nfsfs/volumes
stat -f -c "nfs-statfs: type %t namelen %l" $M

cd $M || exit 1
ls -la . a a/b
# Name-space operations, each checked on the host afterwards.
mkdir -m 750 made || { say "FAIL mkdir"; fail=1; }
touch made/f || { say "FAIL create"; fail=1; }
chmod 640 made/f || { say "FAIL chmod"; fail=1; }
chown 1000:100 made/f || { say "FAIL chown"; fail=1; }
touch -d "2020-01-02 03:04:05" made/f || { say "FAIL touch -d"; fail=1; }
ln -s a/b/two made/sl || { say "FAIL symlink"; fail=1; }
[ "$(readlink made/sl)" = a/b/two ] || { say "FAIL readlink made/sl: $(readlink made/sl)"; fail=1; }
[ "$(readlink longlink | wc -c)" = 1001 ] || { say "FAIL readlink longlink"; fail=1; }
ln made/f made/hard || { say "FAIL link"; fail=1; }
mkfifo -m 620 made/p || { say "FAIL mkfifo"; fail=1; }
mv renamed-from renamed-to || { say "FAIL rename"; fail=1; }
rm victim || { say "FAIL unlink"; fail=1; }
rmdir gone || { say "FAIL rmdir"; fail=1; }
# Removed while open: hidden as .nfs<file id><counter> until the last close.
exec 3< held
rm held || { say "FAIL unlink of an open file"; fail=1; }
ls -a | grep '^\.nfs'
[ "$(ls -a | grep -c '^\.nfs[0-9a-f]\{24\}$')" = 1 ] || { say "FAIL no silly name while open"; fail=1; }
[ -e held ] && { say "FAIL held still seen"; fail=1; }
exec 3<&-
[ "$(ls -a | grep -c '^\.nfs')" = 0 ] || { say "FAIL silly name left after the close"; fail=1; }
[ -e victim ] && { say "FAIL victim still seen"; fail=1; }
rmdir a 2>/dev/null && { say "FAIL rmdir of a full directory"; fail=1; }
echo "nfs-want: made dir 750"
echo "nfs-want: made/f file 640 uid=1000 gid=100 mtime=1577934245 nlink=2"
echo "nfs-want: made/hard file 640 nlink=2"
echo "nfs-want: made/sl link - a/b/two"
echo "nfs-want: made/p fifo 620"
echo "nfs-want: renamed-to file 640 size=7"
echo "nfs-want: renamed-from absent"
echo "nfs-want: victim absent"
echo "nfs-want: held absent"
echo "nfs-want: gone absent"
# A directory of 2000 entries takes many READDIR replies (one per page;
# its size, above 32 KiB, advises against READDIRPLUS), small ones take
# READDIRPLUS.
[ "$(ls many | wc -l)" = 2000 ] || { say "FAIL many: $(ls many | wc -l) entries"; fail=1; }
[ "$(ls many | wc -l)" = 2000 ] || { say "FAIL many listed again"; fail=1; }
calls() { grep -m1 "[[:space:]]$1:" /proc/self/mountstats | sed 's/.*: *\([0-9]*\) .*/\1/'; }
echo "nfs-calls: READDIR $(calls READDIR) READDIRPLUS $(calls READDIRPLUS)"
[ "$(calls READDIR)" -ge 10 ] || { say "FAIL few READDIR calls"; fail=1; }
[ "$(calls READDIRPLUS)" -ge 2 ] || { say "FAIL few READDIRPLUS calls"; fail=1; }
# Changes made through another volume (a cache of its own, as a second
# client's would be) show at once with noac and with lookupcache=none.
mkdir -p /mnt/v /mnt/n
mount -t nfs -o vers=3,proto=udp,addr=10.0.3.1,nolock,nosharecache $EXP_DEV /mnt/v || { say "FAIL mount v"; fail=1; }
mount -t nfs -o vers=3,proto=udp,addr=10.0.3.1,nolock,nosharecache,noac,lookupcache=none $EXP_DEV /mnt/n || { say "FAIL mount n"; fail=1; }
grep " /mnt/n " /proc/mounts
stat -c %a /mnt/n/cached > /dev/null
[ -e /mnt/n/later ] && { say "FAIL later exists early"; fail=1; }
chmod 606 /mnt/v/cached
touch /mnt/v/later
[ "$(stat -c %a /mnt/n/cached)" = 606 ] || { say "FAIL noac: mode $(stat -c %a /mnt/n/cached)"; fail=1; }
[ -e /mnt/n/later ] || { say "FAIL lookupcache=none: later not seen"; fail=1; }
umount /mnt/n
umount /mnt/v
echo "nfs-want: cached file 606"
echo "nfs-want: later file 644"
# Every name the listing gives, with its attributes.
find . | sort | grep -v '^./many/' | while read -r f; do
	echo "nfs-stat: $(stat -c '%n %F %s %a %u %g %Y %i' "$f" | sed 's|^\./||')"
done
find many -type f -exec stat -c 'nfs-stat: %n %F %s %a %u %g %Y %i' {} +
echo "nfs-names: $(find . | wc -l)"
cd /
# A second volume of the same server and transport shares the client; TCP
# takes a client of its own and the 1 MiB transfer size.
mkdir -p /mnt/v /mnt/t
mount -t nfs -o vers=3,proto=udp,addr=10.0.3.1,nolock,nosharecache 10.0.3.1:$EXP /mnt/v || { say "FAIL second mount"; fail=1; }
mount -t nfs -o vers=3,proto=tcp,addr=10.0.3.1,nolock 10.0.3.1:$EXP /mnt/t || { say "FAIL tcp mount"; fail=1; }
grep " /mnt/[vt] " /proc/mounts
cat /proc/fs/nfsfs/servers /proc/fs/nfsfs/volumes
[ "$(grep -c '^v3 ' /proc/fs/nfsfs/volumes)" = 3 ] || { say "FAIL three volumes listed"; fail=1; }
grep -Eq '^v3 0a000301 +801 +2 10.0.3.1$' /proc/fs/nfsfs/servers || { say "FAIL no shared client with USE 2"; fail=1; }
[ "$(stat -c %i /mnt/t/a/b/two)" = "$(stat -c %i $M/a/b/two)" ] || { say "FAIL tcp stat"; fail=1; }
[ "$(ls /mnt/t | wc -l)" = "$(ls $M | wc -l)" ] || { say "FAIL tcp listing"; fail=1; }
mount -o remount,rsize=4096 /mnt/t 2>/tmp/err && { say "FAIL remount changing rsize accepted"; fail=1; }
grep -q "Invalid argument" /tmp/err || { say "FAIL remount: $(cat /tmp/err)"; fail=1; }
umount /mnt/v || { say "FAIL umount v"; fail=1; }
umount /mnt/t || { say "FAIL umount t"; fail=1; }
# Mounts the server or the options refuse, with the error each must give.
refuse() {
	if mount -t nfs -o "$1" "$2" /mnt/v 2>/tmp/err; then
		say "FAIL mount -o $1 $2 succeeded"
		grep " /mnt/v " /proc/mounts
		umount /mnt/v
		fail=1
	elif ! grep -q "$3" /tmp/err; then
		say "FAIL mount -o $1: $(cat /tmp/err), want $3"
		fail=1
	fi
}
A=addr=10.0.3.1,nolock
refuse "vers=2,proto=udp,$A" 10.0.3.1:$EXP "Operation not supported"
refuse "vers=2,mountvers=3,proto=udp,$A" 10.0.3.1:$EXP "Protocol not supported"
refuse "vers=3,proto=udp,$A" 10.0.3.1:/export/none "Permission denied"
refuse "vers=3,proto=udp,sec=krb5,$A" 10.0.3.1:$EXP "Invalid argument"
refuse "vers=3,proto=rdma,$A" 10.0.3.1:$EXP "Input/output error"
refuse "vers=4,proto=udp,$A" 10.0.3.1:$EXP "Invalid argument"
refuse "vers=3,proto=udp,mountproto=rdma,$A" 10.0.3.1:$EXP "Invalid argument"
# busybox appends the device's host as addr=: an IPv6 one is no server address here.
refuse "vers=3,proto=udp,nolock" "[fe80::1]:$EXP" "Invalid argument"
refuse "vers=3,proto=udp,$A" "10.0.3.1$EXP" "Invalid argument"
refuse "vers=3,proto=udp,$A" "10.0.3.1:/$(printf '%1024s' '' | sed 's/ /x/g')" "File name too long"
for opts in "vers=3,proto=udp,sec=none,$A" "vers=4,sloppy,proto=udp,$A"; do
	if mount -t nfs -o "$opts" 10.0.3.1:$EXP /mnt/v; then
		ls /mnt/v > /dev/null || { say "FAIL ls after mount -o $opts"; fail=1; }
		grep " /mnt/v " /proc/mounts
		umount /mnt/v
	else
		say "FAIL mount -o $opts"
		fail=1
	fi
done
umount $M || { say "FAIL umount"; fail=1; }
grep -q " $M " /proc/mounts && { say "FAIL still mounted"; fail=1; }
cat /proc/fs/nfsfs/servers
[ $fail = 0 ] && say ok
exit $fail
