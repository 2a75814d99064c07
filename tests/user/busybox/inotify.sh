#!/bin/sh
# Runs as /init under busybox sh: Debian's inotifywait (inotify-tools)
# records the changes of a watched ramfs directory: creations, a write,
# an attribute change, two renames, removals and at last the directory's
# own removal (DELETE_SELF); then the unmount of a watched mount
# (UNMOUNT).  inotifywait does not print the IGNORED that follows each of
# those (l_inotify reads it).  The output between the markers is compared
# with inotify-expected.txt.
mount -t proc proc /proc
mkdir -p /w /m
mount -t ramfs ramfs /w
mkdir /w/d
# Waits (at most 5 s) until file $1 has a line matching $2 (the file may
# not exist yet: the background command's redirection makes it).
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
# Starts inotifywait on $1 (its events into $2, further options after) and
# waits until its watch is in place.
watch() {
	what=$1
	log=$2
	shift 2
	inotifywait -m --format '%e:%w:%f:%c' "$@" "$what" > "$log" 2> "$log.err" &
	pid=$!
	await "$log.err" 'Watches established'
}
echo "=== inotify begin"
watch /w/d /tmp/d.log
mkdir /w/d/sub
rmdir /w/d/sub
busybox touch /w/d/a
echo x >> /w/d/a
chmod 600 /w/d/a
mv /w/d/a /w/d/b
mv /w/d/b /w/d/c
rm /w/d/c
rmdir /w/d
await /tmp/d.log DELETE_SELF
kill $pid
# Each rename's two records share a cookie; the second rename's is the
# first's plus one.
busybox awk -F: '$1 ~ /MOVED/ { if (!c0) c0 = $4; print $1, $2, $3, "cookie+" ($4 - c0); next }
	{ print $1, $2, $3, $4 }' /tmp/d.log
mount -t ramfs ramfs /m
# inotifywait shows UNMOUNT only when asked for it.
watch /m /tmp/m.log -e unmount -e create
umount /m
await /tmp/m.log UNMOUNT
kill $pid
busybox cat /tmp/m.log
echo "=== inotify end"
/bin/zexit 0
