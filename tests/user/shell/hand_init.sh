#!/bin/sh
# A shell started by hand the way users start one from an /init script:
# setsid puts it in a new session and cttyhack makes the line on its
# standard input (ttyS1 here, found by the serial ioctl) its controlling
# terminal, so job control works.
echo "=== hand-started shell on ttyS1"
setsid cttyhack sh -i </dev/ttyS1 >/dev/ttyS1 2>&1
echo "=== shell ended $?"
exec /bin/zexit 0
