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
tty=${shelltty:-ttyS0}
echo "=== Zuvex $(uname -r) shell on $tty (exit or Ctrl-D powers off)"
setsid sh -c "exec sh -i </dev/$tty >/dev/$tty 2>&1"
echo "=== shell ended $?"
sync
exec /bin/zexit 0
