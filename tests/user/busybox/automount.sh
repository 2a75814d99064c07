#!/bin/sh
# Runs as /init under busybox sh: Debian's automount (autofs 5.1.8) as the
# daemon of this kernel's automounter, on the host's 32-bit C library
# (time() through the classic call, preloaded).  Maps: an indirect mount
# with a tmpfs key and a multi-mount key of two offsets, and a direct
# mount.  Walks mount on demand; SIGUSR1 (expire what is unused) unmounts
# what no one uses and leaves what is in use; SIGTERM takes every mount
# away.  The output between the markers is compared with
# automount-expected.txt.
mount -t proc proc /proc
mkdir -p /tmp /var/run /etc /srv/ind /srv/direct
# The control device: a dynamic misc minor.
minor=$(busybox awk '$2 == "autofs" { print $1 }' /proc/misc)
busybox mknod /dev/autofs c 10 "$minor"
echo "/srv/ind /etc/auto.ind --timeout=600" > /etc/auto.master
echo "/- /etc/auto.direct --timeout=600" >> /etc/auto.master
echo "foo -fstype=tmpfs,size=1m :tmpfs" > /etc/auto.ind
echo "multi /a -fstype=tmpfs,size=1m :tmpfs /b -fstype=tmpfs,size=2m :tmpfs" >> /etc/auto.ind
echo "/srv/direct/d -fstype=tmpfs,size=3m :tmpfs" > /etc/auto.direct
# Mount points in the order of /proc/mounts, with their type.
mounts() {
	busybox awk '$2 ~ /^\/srv/ { print $2, $3 }' /proc/mounts
}
# Waits (at most 20 s) until the mount table shows $2 mounts on $1.
await_count() {
	n=0
	until [ "$(busybox grep -c " $1 " /proc/mounts)" = "$2" ]; do
		n=$((n + 1))
		if [ $n -gt 2000 ]; then
			echo "timed out waiting for $2 mounts on $1"
			busybox cat /tmp/automount.log
			return 1
		fi
		busybox usleep 10000
	done
}
# automount takes a key whose failure time is not behind the monotonic
# clock's second as failed a moment ago (a fresh key's is 0): it starts
# after the first seconds.
while [ "$(busybox cut -d. -f1 /proc/uptime)" -lt 2 ]; do
	busybox usleep 100000
done
# In a session of its own: its process group is the daemon's.
LD_PRELOAD=/lib/classic_time.so busybox setsid automount -f -d /etc/auto.master > /tmp/automount.log 2>&1 &
am=$!
await_count /srv/direct/d 1
await_count /srv/ind 1
echo "=== automount begin"
echo "started:"
mounts
echo "indirect:"
echo hello > /srv/ind/foo/f && cat /srv/ind/foo/f
echo "direct:"
echo there > /srv/direct/d/g && cat /srv/direct/d/g
echo "offsets:"
echo one > /srv/ind/multi/a/x && cat /srv/ind/multi/a/x
echo two > /srv/ind/multi/b/y && cat /srv/ind/multi/b/y
busybox df -k /srv/ind/multi/b | busybox awk 'NR == 2 { print "b size", $2 }'
echo "missing key:"
ls /srv/ind/nothere 2>/dev/null || echo "no such key"
echo "mounted:"
mounts
echo "expire of what is unused:"
exec 3< /srv/direct/d/g
kill -USR1 $am
# The multi-mount goes whole, its offset triggers with it.
await_count /srv/ind/foo 0
await_count /srv/ind/multi/a 0
await_count /srv/ind/multi/b 0
mounts
echo "after close:"
exec 3<&-
kill -USR1 $am
await_count /srv/direct/d 1
mounts
echo "again on access:"
cat /srv/direct/d/g 2>/dev/null || echo "empty again"
ls /srv/direct/d
mounts
echo "stop:"
kill -TERM $am
n=0
while [ -d /proc/$am ] && [ $n -lt 1000 ]; do
	n=$((n + 1))
	busybox usleep 10000
done
[ -d /proc/$am ] && { echo "automount still running"; busybox tail -40 /tmp/automount.log; }
wait $am
echo "automount exit $?"
mounts
echo "=== automount end"
/bin/zexit 0
