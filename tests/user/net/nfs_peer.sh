#!/bin/sh
# The NFS client against nfs-ganesha on the host (run by tests/host/nfs-peer-test,
# the guest at 10.0.3.2 by ip=): busybox mount passes the text options to
# the kernel; name-space operations on the mount; then every name of the
# tree is printed as "nfs-stat:" for the host to compare with its own lstat,
# and what the operations made as "nfs-want:" for the host to find.
mount -t proc proc /proc 2>/dev/null
EXP=/export/zuvex
M=/mnt/u
EXP_DEV=10.0.3.1:$EXP
T=/tests/nfs_io_tool
fail=0
say() { echo "nfs_peer.sh: $*"; }
ctl() { echo "$*" | nc 10.0.3.1 7777; }
# Dentries left after the unused ones were dropped: the count after the
# last umount must be the one before the first mount (every mount point
# and scratch file exists before both counts).
dentries() { echo 2 > /proc/sys/vm/drop_caches; read dentries_now rest < /proc/sys/fs/dentry-state; }
mkdir -p $M /mnt/v /mnt/n /mnt/t /mnt/k /mnt/c1 /mnt/c2
: > /tmp/err
dentries
dentries_before=$dentries_now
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
# A directory first seen small keeps the advice to list it with
# READDIRPLUS after the host filled it with 2000 entries: the listing
# takes many READDIRPLUS replies and no READDIR.
mkdir grow || { say "FAIL mkdir grow"; fail=1; }
[ "$(ls grow | wc -l)" = 0 ] || { say "FAIL grow not empty"; fail=1; }
ctl fill grow 2000 > /dev/null || { say "FAIL fill grow"; fail=1; }
rd=$(calls READDIR)
rdp=$(calls READDIRPLUS)
[ "$(ls grow | wc -l)" = 2000 ] || { say "FAIL grow: $(ls grow | wc -l) entries"; fail=1; }
rdp=$(($(calls READDIRPLUS) - rdp))
rd=$(($(calls READDIR) - rd))
echo "nfs-calls: grow READDIRPLUS $rdp READDIR $rd"
[ $rdp -ge 10 ] && [ $rd = 0 ] || { say "FAIL grow listed with $rdp READDIRPLUS and $rd READDIR calls"; fail=1; }
# Seeking a directory back to 0 restarts its listing, in both forms.
$T seekdir $M many || fail=1
$T seekdir $M grow || fail=1
# Changes made through another volume (a cache of its own, as a second
# client's would be) show at once with noac and with lookupcache=none.
mkdir -p /mnt/v /mnt/n
mount -t nfs -o vers=3,proto=udp,addr=10.0.3.1,nolock,nosharecache $EXP_DEV /mnt/v || { say "FAIL mount v"; fail=1; }
mount -t nfs -o vers=3,proto=udp,addr=10.0.3.1,nolock,nosharecache,noac,lookupcache=none $EXP_DEV /mnt/n || { say "FAIL mount n"; fail=1; }
# An exclusive create asks no LOOKUP first (a fresh volume: "empty" is
# not cached there).
$T exclusive /mnt/v excl empty || fail=1
echo "nfs-want: excl file 640 size=1"
grep " /mnt/n " /proc/mounts
stat -c %a /mnt/n/cached > /dev/null
[ -e /mnt/n/later ] && { say "FAIL later exists early"; fail=1; }
chmod 606 /mnt/v/cached
touch /mnt/v/later
[ "$(stat -c %a /mnt/n/cached)" = 606 ] || { say "FAIL noac: mode $(stat -c %a /mnt/n/cached)"; fail=1; }
[ -e /mnt/n/later ] || { say "FAIL lookupcache=none: later not seen"; fail=1; }
# A directory renamed through the other volume, with a working directory
# in it here: the entry of that directory follows the server's name when
# a lookup of the new name finds it (in the same directory and in
# another), and when a READDIRPLUS listing names it.  A directory never
# gets a second entry, so the working directory reads as the new path.
mkdir wander || { say "FAIL mkdir wander"; fail=1; }
cd $M/wander || fail=1
cwd_after() {
	mv "/mnt/v/$1" "/mnt/v/$2" || { say "FAIL mv $1 $2 on the other volume"; fail=1; }
	$3 > /dev/null
	[ "$(readlink /proc/self/cwd)" = "$M/$2" ] ||
		{ say "FAIL $3: working directory reads $(readlink /proc/self/cwd), not $M/$2"; fail=1; }
}
cwd_after wander wandered "ls $M/wandered"
cwd_after wandered a/wandered "ls $M/a/wandered"
cwd_after a/wandered wandering "ls $M"
cd $M
umount /mnt/n
umount /mnt/v
echo "nfs-want: cached file 606"
echo "nfs-want: later file 644"
echo "nfs-want: wandering dir 755"
echo "nfs-want: wander absent"
echo "nfs-want: a/wandered absent"
# Every name the listing gives, with its attributes.
find . | sort | grep -v '^./many/\|^./grow/' | while read -r f; do
	echo "nfs-stat: $(stat -c '%n %F %s %a %u %g %Y %i' "$f" | sed 's|^\./||')"
done
find many -type f -exec stat -c 'nfs-stat: %n %F %s %a %u %g %Y %i' {} +
find grow -mindepth 1 -exec stat -c 'nfs-stat: %n %F %s %a %u %g %Y %i' {} +
echo "nfs-names: $(find . | wc -l)"
cd /
# A second volume of the same server and transport shares the client; TCP
# takes a client of its own and the 1 MiB transfer size.
mkdir -p /mnt/v /mnt/t
mount -t nfs -o vers=3,proto=udp,addr=10.0.3.1,nolock,nosharecache 10.0.3.1:$EXP /mnt/v || { say "FAIL second mount"; fail=1; }
mount -t nfs -o vers=3,proto=tcp,addr=10.0.3.1,nolock 10.0.3.1:$EXP /mnt/t || { say "FAIL tcp mount"; fail=1; }
grep " /mnt/[vt] " /proc/mounts
sed -n "/mounted on \/mnt\/t /,/^device/p" /proc/self/mountstats | grep -v "^device [^1]" | sed 's/^/tcp-stats: /'
cat /proc/fs/nfsfs/servers /proc/fs/nfsfs/volumes
[ "$(grep -c '^v3 ' /proc/fs/nfsfs/volumes)" = 3 ] || { say "FAIL three volumes listed"; fail=1; }
grep -Eq '^v3 0a000301 +801 +2 10.0.3.1$' /proc/fs/nfsfs/servers || { say "FAIL no shared client with USE 2"; fail=1; }
[ "$(stat -c %i /mnt/t/a/b/two)" = "$(stat -c %i $M/a/b/two)" ] || { say "FAIL tcp stat"; fail=1; }
[ "$(ls /mnt/t | wc -l)" = "$(ls $M | wc -l)" ] || { say "FAIL tcp listing"; fail=1; }
mount -o remount,rsize=4096 /mnt/t 2>/tmp/err && { say "FAIL remount changing rsize accepted"; fail=1; }
grep -q "Invalid argument" /tmp/err || { say "FAIL remount: $(cat /tmp/err)"; fail=1; }
umount /mnt/v || { say "FAIL umount v"; fail=1; }
umount /mnt/t || { say "FAIL umount t"; fail=1; }
# Two mounts of one volume at once (options no other mount has, so that
# neither finds a volume there already): the second used to pass over the
# superblock the first was still filling (it waited for the root's
# attributes) and make another, two volumes for one export.
C=vers=3,proto=udp,addr=10.0.3.1,nolock,rsize=8192,wsize=8192
for round in 1 2 3; do
	mount -t nfs -o $C $EXP_DEV /mnt/c1 & first=$!
	mount -t nfs -o $C $EXP_DEV /mnt/c2 & second=$!
	wait $first || { say "FAIL concurrent mount 1, round $round"; fail=1; }
	wait $second || { say "FAIL concurrent mount 2, round $round"; fail=1; }
	[ "$(stat -c %d /mnt/c1)" = "$(stat -c %d /mnt/c2)" ] ||
		{ say "FAIL concurrent mounts, round $round: two volumes ($(stat -c %d /mnt/c1) $(stat -c %d /mnt/c2))"; fail=1; }
	umount /mnt/c1 || { say "FAIL umount c1, round $round"; fail=1; }
	umount /mnt/c2 || { say "FAIL umount c2, round $round"; fail=1; }
done
# Every mount keyword once (after the base options, so the later keyword
# wins; nosharecache, so that each mount gets a volume of its own instead
# of sharing the first mount's superblock): what /proc/mounts must show
# (",x," pieces of the option text; "=" the base mount's whole text) and
# must not, and the block size statfs must report.  Keywords the option
# text does not show leave it as the base mount's: the ignored ones,
# clientaddr and mounthost, lookupcache (its effect is the
# lookupcache=none case above), noacl (there is no ACL protocol, so every
# volume drops the flag), and bsize, which sets the block size instead.  lock needs the lock manager's peers (net.nlm_peer mounts with
# it); v2, rdma and the refused values are the refuse cases below.
B=vers=3,proto=udp,addr=10.0.3.1,nolock,nosharecache
DEF=",rw,vers=3,rsize=32768,wsize=32768,namlen=255,hard,nointr,nolock,nosharecache,proto=udp,timeo=11,retrans=3,sec=sys,mountproto=udp,addr=10.0.3.1,"
keyword() {
	if ! mount -t nfs -o "$B,$1" $EXP_DEV /mnt/k 2>/tmp/err; then
		say "FAIL keyword $1: mount: $(cat /tmp/err)"
		fail=1
		return
	fi
	line=$(grep " /mnt/k " /proc/mounts)
	opts=",$(echo "$line" | cut -d' ' -f4),"
	for w in $2; do
		[ "$w" = = ] && w=$DEF
		case "$opts" in *"$w"*) ;; *) say "FAIL keyword $1: $opts lacks $w"; fail=1 ;; esac
	done
	for w in $3; do
		case "$opts" in *"$w"*) say "FAIL keyword $1: $opts holds $w"; fail=1 ;; esac
	done
	if [ -n "$4" ] && [ "$(stat -f -c %S /mnt/k)" != "$4" ]; then
		say "FAIL keyword $1: block size $(stat -f -c %S /mnt/k), want $4"
		fail=1
	fi
	echo "nfs-keyword: $1 -> $opts"
	umount /mnt/k || { say "FAIL keyword $1: umount"; fail=1; }
}
while IFS='|' read -r kw want unwanted bs; do
	keyword "$kw" "$want" "$unwanted" "$bs"
done <<EOF
bg,fg,retry=5|=||32768
sloppy|=||
soft|,soft,|,hard,|
soft,hard|,hard,|,soft,|
intr|,nointr,|,intr,|
posix|,posix,||
posix,noposix||,posix,|
nocto|,nocto,||
nocto,cto||,nocto,|
noac|,noac,||
noac,ac||,noac,|
v3|=||
nfsvers=3|=||
tcp|,proto=tcp, ,rsize=1048576,wsize=1048576, ,timeo=600,retrans=2, ,mountproto=tcp,|,proto=udp,|
tcp,udp|=||
noacl|=|,noacl,|
noacl,acl|=||
nordirplus|,nordirplus,||
nordirplus,rdirplus||,nordirplus,|
sharecache|,nolock,proto=udp,|,nosharecache,|
noresvport|,noresvport,||
noresvport,resvport||,noresvport,|
port=2049|,port=2049,||
rsize=4096,wsize=8192|,rsize=4096,wsize=8192,||8192
bsize=8192|=|,bsize=|8192
timeo=25,retrans=7|,timeo=25,retrans=7,||
acregmin=5|,acregmin=5,|,acregmax= ,acdirmin= ,acdirmax=|
acregmax=50|,acregmax=50,|,acregmin=|
acdirmin=20|,acdirmin=20,|,acregmin=|
acdirmax=40|,acdirmax=40,|,acdirmin=|
actimeo=7|,acregmin=7,acregmax=7,acdirmin=7,acdirmax=7,||
namlen=100|,namlen=100,||
mountport=20048|,mountport=20048,||
mountvers=3|,mountvers=3,||
sec=none|,sec=null,|,sec=sys,|
sec=null,sec=sys|=||
proto=tcp|,proto=tcp, ,mountproto=tcp,|,proto=udp,|
mountproto=tcp|,proto=udp, ,mountproto=tcp,|,mountproto=udp,|
addr=10.0.3.1|=||
mountaddr=10.0.3.1|,mountaddr=10.0.3.1,||
clientaddr=10.0.3.2|=||
mounthost=10.0.3.1|=||
lookupcache=none|=||
lookupcache=pos|=||
lookupcache=positive,lookupcache=all|=||
EOF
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
# Bad values and unknown keywords (each tolerated with sloppy: the
# bg,fg,retry=5 and sloppy rows above, the vers=4 case below).
for o in timeo=0 retrans=0 port=65536 mountport=65536 mountvers=4 nfsvers=1 rsize=x lookupcache=some sec=bogus \
		proto=sctp mountproto=sctp bogus=1; do
	refuse "vers=3,proto=udp,$o,$A" $EXP_DEV "Invalid argument"
done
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
# A mount program's binary record with the root handle the host's probe
# got from ganesha: the same tree as the text mount's.
if $T binary-mount /mnt/k $EXP; then
	grep " /mnt/k " /proc/mounts
	[ "$(stat -c %i /mnt/k/a/b/two)" = "$(stat -c %i $M/a/b/two)" ] || { say "FAIL binary mount stat"; fail=1; }
	[ "$(ls /mnt/k | wc -l)" = "$(ls $M | wc -l)" ] || { say "FAIL binary mount listing"; fail=1; }
	umount /mnt/k || { say "FAIL umount of the binary mount"; fail=1; }
else
	fail=1
fi
# statfs after the last change, against the export's own (FSSTAT).
echo "nfs-statfs-counts: $(stat -f -c '%S %b %f %a %c %d' $M)"
umount $M || { say "FAIL umount"; fail=1; }
grep -q " $M " /proc/mounts && { say "FAIL still mounted"; fail=1; }
cat /proc/fs/nfsfs/servers
dentries
say "dentries before the first mount $dentries_before, after the last umount $dentries_now"
[ "$dentries_now" = "$dentries_before" ] || { say "FAIL dentries left after umount"; fail=1; }
[ $fail = 0 ] && say ok
exit $fail
