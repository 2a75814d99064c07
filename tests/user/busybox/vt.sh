#!/bin/sh
# The virtual consoles through Debian's busybox: openvt, chvt, deallocvt,
# loadfont and a getty on tty3, read back through /dev/vcs*.  The output
# between the markers is compared with vt-expected.txt.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for i in 0 1 2 3 4 5 6 7 8 9; do mknod /dev/tty$i c 4 $i; done
for i in 1 2 3 4 5 6 7 8 9; do mknod /dev/vcs$i c 7 $i; mknod /dev/vcsa$i c 7 $((128 + i)); done
mknod /dev/zero c 1 5
row() { echo "$(dd if=/dev/vcs$1 bs=80 skip=$2 count=1 2>/dev/null | sed 's/ *$//')"; }
echo "=== vt begin"
openvt -c 4 -w -- /bin/sh -c 'printf "hello from openvt\r\n"'; echo "openvt $?"
row 4 0
chvt 4; echo "chvt $?"
printf 'through tty0' > /dev/tty0; echo "tty0 $?"
row 4 1
deallocvt 4 2>/dev/null; echo "deallocvt foreground $?"
chvt 1; echo "chvt back $?"
deallocvt 4; echo "deallocvt $?"
dd if=/dev/vcs4 bs=80 count=1 2>/dev/null; echo "vcs4 after deallocvt $?"
# A PSF1 font of 256 glyphs, 16 lines each, loaded through the font request.
{ printf '\066\004\000\020'; dd if=/dev/zero bs=4096 count=1 2>/dev/null; } > /tmp/font.psf
loadfont < /tmp/font.psf; echo "loadfont $?"
# getty on tty3 shows its prompt on console 3's screen.
echo "zuvex" > /proc/sys/kernel/hostname
getty 38400 tty3 &
g=$!
n=0
while [ $n -lt 200 ] && ! dd if=/dev/vcs3 bs=2000 count=1 2>/dev/null | grep -q 'login:'; do
	sleep 0.05; n=$((n + 1))
done
dd if=/dev/vcs3 bs=2000 count=1 2>/dev/null | grep -o 'zuvex login:' || dd if=/dev/vcs3 bs=240 count=1 2>/dev/null
kill $g
echo "=== vt end"
exec /bin/zexit 0
