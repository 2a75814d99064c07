#!/bin/sh
# Runs as /init under busybox sh: the test module kmod_xattrfs mounts a
# ramfs whose inodes keep attributes through a handler table of three
# namespaces (user., trusted., security.), and Debian's setfattr and
# getfattr (attr) meet the VFS rules of each namespace:
# - user. attributes only on plain files and directories: -EPERM on a
#   symlink, a FIFO and a device node, whose trusted. ones are kept;
# - a sticky directory of user 1000: its owner and root change its
#   attributes, another user reads them but neither sets nor removes;
# - trusted. attributes refused to a non-root user, and not listed to it;
# - security. ones read by all but changed by root only;
# - a value of 200 bytes read whole (getfattr asks its length with size 0
#   first);
# - on a mount with the option noremove (no removexattr slot) removal is
#   "Operation not supported" while setting still works.
# inotifywait watching a directory and its parent sees each change of the
# directory's attributes once from each watch, and nothing for a refused
# removal.  The output between the markers is compared with
# xattrfs-expected.txt; the module must unload after the unmounts.
mount -t proc proc /proc
insmod /lib/modules/kmod_xattrfs.ko || /bin/zexit 1
mkdir -p /x /y
mount -t xattrfs xattrfs /x || /bin/zexit 1
mount -t xattrfs -o noremove xattrfs /y || /bin/zexit 1
await() {
	n=0
	until busybox grep -qs "$2" "$1"; do
		n=$((n + 1))
		if [ $n -gt 500 ]; then
			busybox cat "$1"
			/bin/zexit 1
		fi
		busybox usleep 10000
	done
}
# As the unprivileged user 1000 (user) or 1001 (other).
user() { /bin/runas 1000 "$@" 2>&1; }
other() { /bin/runas 1001 "$@" 2>&1; }
cd /x
busybox touch f
mkdir d p p/d
ln -s f l
mkfifo fifo
mknod null c 1 3
mkdir s
chmod 1777 s
chown 1000 s
long=$(busybox printf '%0200d' 7)
echo "=== xattrfs begin"
echo "-- user., trusted. and security. on a file"
setfattr -n user.colour -v blue f 2>&1
setfattr -n trusted.t -v 1 f 2>&1
setfattr -n security.s -v 2 f 2>&1
setfattr -n user.long -v "$long" f 2>&1
setfattr -n os2.x -v 1 f 2>&1
getfattr -d -m - f 2>&1
getfattr --only-values -n user.long f 2>&1 | busybox wc -c
echo "-- a symlink, a FIFO and a device node"
for n in l fifo null; do
	setfattr -h -n user.a -v 1 $n 2>&1
	getfattr -h -n user.a $n 2>&1
	setfattr -h -n trusted.a -v 1 $n 2>&1
	getfattr -h -d -m trusted $n 2>&1
done
echo "-- through the symlink to the file"
setfattr -n user.through -v yes l 2>&1
getfattr -n user.through f 2>&1
echo "-- a non-root user"
user /bin/getfattr -n user.colour /x/f
user /bin/setfattr -n user.colour -v red /x/f
user /bin/getfattr -n trusted.t /x/f
user /bin/setfattr -n trusted.u -v 1 /x/f
user /bin/getfattr -d -m - /x/f
user /bin/getfattr -n security.s /x/f
user /bin/setfattr -n security.s -v 3 /x/f
echo "-- a sticky directory of user 1000"
user /bin/setfattr -n user.d -v 3 /x/s
other /bin/getfattr -n user.d /x/s
other /bin/setfattr -n user.d -v 4 /x/s
other /bin/setfattr -x user.d /x/s
user /bin/getfattr -n user.d /x/s
setfattr -n user.d -v 5 s 2>&1
getfattr -n user.d s 2>&1
user /bin/setfattr -x user.d /x/s
getfattr -n user.d s 2>&1
echo "-- removal on the noremove mount"
busybox touch /y/f
setfattr -n user.r -v 1 /y/f 2>&1
setfattr -x user.r /y/f 2>&1
setfattr -n user.r -v 2 /y/f 2>&1
getfattr -n user.r /y/f 2>&1
setfattr -x user.none /y/f 2>&1
echo "-- the watchers of a directory and of its parent"
inotifywait -m --format '%e:%w:%f' -e attrib /x/p /x/p/d > /tmp/w.log 2> /tmp/w.err &
pid=$!
await /tmp/w.err 'Watches established'
setfattr -n user.x -v 1 /x/p/d 2>&1
setfattr -x user.none /x/p/d 2>&1
setfattr -x user.x /x/p/d 2>&1
await /tmp/w.log '^ATTRIB,ISDIR:/x/p/d/:$'
busybox usleep 200000
kill $pid
wait $pid 2>/dev/null
busybox cat /tmp/w.log
echo "=== xattrfs end"
cd /
# A mounted instance keeps the module loaded.
if rmmod kmod_xattrfs 2>/dev/null; then echo "removed while mounted"; /bin/zexit 1; fi
umount /x && umount /y && rmmod kmod_xattrfs && echo "unmounted and removed" || /bin/zexit 1
/bin/zexit 0
