#!/bin/sh
# An interactive busybox shell on the second serial line, driven from the
# host like a person at a terminal: the shell runs in a new session with
# /dev/ttyS1 as its controlling terminal (job control on), and ends with
# Ctrl-D.
echo "=== shell on ttyS1"
setsid sh -c 'exec sh -i </dev/ttyS1 >/dev/ttyS1 2>&1'
echo "=== shell ended $?"
exec /bin/zexit 0
