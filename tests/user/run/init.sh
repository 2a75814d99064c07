#!/bin/sh
# The first program of `make run`: a small system on Debian's busybox with
# an interactive shell in its own session on the serial line (ttyS0 unless
# the kernel command line says shelltty=...), so that job control works.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts
mount -t ramfs ramfs /tmp
hostname zuvex
# The distribution's C library reads the clock through calls this system
# lacks (busybox's date shows 1970): the project's own date comes first in
# PATH, and the shell's start-up file gives it the name ahead of the
# shell's own applet.
export PATH=/usr/local/bin:/bin:/sbin:/usr/bin:/usr/sbin
export ENV=/etc/shrc
tty=${shelltty:-ttyS0}
echo "=== Zuvex $(uname -r) shell on $tty, $(/usr/local/bin/date) (exit or Ctrl-D powers off)"
setsid sh -c "exec sh -i </dev/$tty >/dev/$tty 2>&1"
echo "=== shell ended $?"
sync
exec /bin/zexit 0
