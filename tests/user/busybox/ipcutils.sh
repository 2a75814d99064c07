#!/bin/sh
# Runs as /init under busybox sh: util-linux's ipcmk, ipcs and ipcrm
# (Debian's, on the C library) create, list and remove one object of each
# System V kind.  The output between the markers is compared with
# ipcutils-expected.txt; keys are random, so the listings are cut to the
# columns that are not.
mount -t proc proc /proc
echo "=== ipcutils begin"
ipcmk -Q -p 0640
ipcmk -S 3 -p 0600
ipcmk -M 8192 -p 0604
# ipcs columns: key id owner perms and the kind's sizes.
ipcs -q | busybox awk 'NF == 6 && $1 ~ /^0x/ { print "queue", $2, $3, $4, $5, $6 }'
ipcs -s | busybox awk 'NF == 5 && $1 ~ /^0x/ { print "semaphores", $2, $3, $4, $5 }'
ipcs -m | busybox awk 'NF >= 6 && $1 ~ /^0x/ { print "segment", $2, $3, $4, $5, $6 }'
ipcs -q -i 0 | busybox grep -E '^(uid|mode|cbytes|qnum)' | busybox sed 's/[[:space:]]\+/ /g'
# (the queue limit follows the memory size: left out)
ipcs -l | busybox grep -E 'max (number of arrays|number of segments|size of message)'
ipcrm -q 0 -s 0 -m 0
echo "after ipcrm: $(busybox cat /proc/sysvipc/msg /proc/sysvipc/sem /proc/sysvipc/shm | busybox wc -l) lines"
ipcrm -q 0; echo "ipcrm of a removed queue: $?"
echo "=== ipcutils end"
/bin/zexit 0
