#!/bin/sh
# tmpfs through Debian's busybox: the limits a mount was given as df and
# /proc/mounts show them, and a tree copied with cp -a between two tmpfs
# mounts that compares equal, name by name, by sha1 and by attributes.
# The output between the markers is compared with tmpfs-expected.txt.
mount -t proc proc /proc
mkdir -p /a /b
echo "=== tmpfs begin"
mount -t tmpfs -o size=10m,nr_inodes=100,mode=755 tmpfs /a; echo "mount $?"
grep ' /a ' /proc/mounts
df -k /a | sed -n 2p | awk '{ print $2, $3, $4 }'
df -i /a 2>/dev/null | sed -n 2p | awk '{ print $2, $3, $4 }'
stat -c '%a %u' /a
umount /a; echo "umount $?"
mount -t tmpfs tmpfs /a; mount -t tmpfs -o mode=1777 tmpfs /b
grep -c ' /a tmpfs rw 0 0$' /proc/mounts
# A tree with a hole, links of both kinds, a FIFO, nested directories and
# files of odd sizes.
mkdir -p /a/t/d1/d2/d3 /a/t/empty
i=0
while [ $i -lt 40 ]; do
	seq 1 $((i * 97)) > /a/t/d1/f$i
	i=$((i + 1))
done
seq 1 200000 > /a/t/d1/d2/big
dd if=/dev/zero of=/a/t/sparse bs=1 count=1 seek=200000 2>/dev/null
ln /a/t/d1/f7 /a/t/d1/d2/d3/hard
ln -s ../d1/f3 /a/t/d1/d2/rel
ln -s "$(seq -s x 1 40)" /a/t/longlink
mkfifo /a/t/fifo
chmod 640 /a/t/d1/f5; chmod 1750 /a/t/empty
touch -d '2001-02-03 04:05:06' /a/t/d1/f9
cp -a /a/t /b/; echo "cp $?"
manifest() ( cd "$1" && find . | sort | while read f; do
	if [ -L "$f" ]; then echo "$f link $(readlink "$f")"
	elif [ -f "$f" ]; then echo "$f $(stat -c '%a %s %h %Y' "$f") $(sha1sum < "$f" | cut -c1-40)"
	else echo "$f $(stat -c '%F %a' "$f")"; fi
done )
manifest /a/t > /tmp/ma; manifest /b/t > /tmp/mb
cmp /tmp/ma /tmp/mb && echo "trees equal"
wc -l < /tmp/ma
grep -E '^./(d1/d2/d3/hard|d1/f7|longlink|fifo|empty|sparse) ' /tmp/mb | awk '{ print $1, $2, $3, $4 }'
[ "$(stat -c %i /b/t/d1/f7)" = "$(stat -c %i /b/t/d1/d2/d3/hard)" ] && echo "hard link kept"
sha1sum /a/t/d1/d2/big | cut -c1-40
umount /a; umount /b; echo "done $?"
echo "=== tmpfs end"
exec /bin/zexit 0
