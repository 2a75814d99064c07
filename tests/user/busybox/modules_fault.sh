#!/bin/sh
# A fault inside a module's code: the oops report names the function with
# its module and lists the loaded modules with the last one removed.
export PATH=/bin
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
M=/lib/modules/3.2.0
insmod $M/kmod_hello.ko || exit 1
rmmod kmod_hello || exit 1
insmod $M/kmod_hello.ko count=5 || exit 1
# The writer dies of the oops; the shell goes on.
mount -t debugfs none /sys/kernel/debug || exit 1
sh -c 'echo 1 > /sys/kernel/debug/kmod_hello/fault'
grep -q '^kmod_hello ' /proc/modules || exit 1
exit 0
