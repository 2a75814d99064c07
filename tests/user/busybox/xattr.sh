#!/bin/sh
# Runs as /init under busybox sh: Debian's setfattr and getfattr (attr) on
# a ramfs file and directory and on a proc file, none of which store
# attributes: the argument checks answer first (a 255-character name is
# accepted, 256 characters and an empty name are out of range, a value
# of 65536 bytes is accepted, 65537 bytes are too long), then "Operation
# not supported".  The output between the markers is compared with
# xattr-expected.txt.
mount -t proc proc /proc
mkdir -p /w
mount -t ramfs ramfs /w
mkdir /w/d
busybox touch /w/f
n255=user.$(busybox printf '%0250d' 0)
n256=user.$(busybox printf '%0251d' 0)
max=$(busybox head -c 65536 /dev/zero | busybox tr '\0' a)
big=${max}a
echo "=== xattr begin"
for f in /w/f /w/d /proc/self/status; do
	echo "-- $f"
	setfattr -n user.colour -v blue $f 2>&1
	setfattr -n "$n255" -v 1 $f 2>&1 | busybox sed "s/$n255/N255/"
	setfattr -n "$n256" -v 1 $f 2>&1 | busybox sed "s/$n256/N256/"
	setfattr -n user.big -v "$max" $f 2>&1
	setfattr -n user.big -v "$big" $f 2>&1
	setfattr -n "" -v 1 $f 2>&1
	setfattr -x user.colour $f 2>&1
	getfattr -n user.colour $f 2>&1
	getfattr -d $f 2>&1
	echo "status $?"
done
echo "=== xattr end"
/bin/zexit 0
