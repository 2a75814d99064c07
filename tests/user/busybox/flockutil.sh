#!/bin/sh
# Runs as /init under busybox sh: util-linux's flock holding a lock while
# a command runs, and its -n, -s, -E and -w forms meeting it; /proc/locks
# shows the holder's whole-file lock.  The output between the markers is
# compared with flockutil-expected.txt.
mount -t proc proc /proc
echo "=== flockutil begin"
: >/tmp/f
# -o: the command (sleep) does not inherit the lock's descriptor, so the
# lock goes when flock itself is killed.
flock -o /tmp/f sleep 30 &
holder=$!
i=0
while ! grep -q FLOCK /proc/locks && [ $i -lt 500 ]; do sleep 0.01; i=$((i + 1)); done
sed -n 's/^1: \(FLOCK  ADVISORY  WRITE\) [0-9]* .* \(0 EOF\)$/\1 \2/p' /proc/locks
flock -n /tmp/f true; echo "flock -n while held: $?"
flock -n -E 7 /tmp/f true; echo "flock -n -E 7 while held: $?"
flock -s -n /tmp/f true; echo "flock -s -n while held: $?"
flock -w 0.5 /tmp/f true; echo "flock -w 0.5 while held: $?"
flock -n -u /tmp/f true; echo "flock -n -u while held: $?"
kill $holder
wait $holder 2>/dev/null
echo "locks after the holder: $(cat /proc/locks | grep -c .)"
flock -n /tmp/f true; echo "flock -n when free: $?"
flock -s /tmp/f flock -s -n /tmp/f true; echo "shared inside shared: $?"
flock -s /tmp/f flock -n /tmp/f true; echo "exclusive inside shared: $?"
flock /tmp/f sh -c 'echo "inside, the lock: $(sed -n "s/^1: \(FLOCK  ADVISORY  WRITE\) .*/\1/p" /proc/locks)"'
echo "=== flockutil end"
/bin/zexit 0
