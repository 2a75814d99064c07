#!/bin/sh
# NFS write-back under memory pressure (run by tests/host/nfs-peer-test --tree
# pressure, the guest at 10.0.3.2 by ip=, 128 MiB of memory): 256 MiB of a
# pattern the host rebuilds ("nfs-pattern:") go to ganesha over TCP while
# nfs_io_tool samples the pages under write-back against
# nfs_congestion_kb.  No out-of-memory kill may happen (the test rejects
# the killer's lines).
mount -t proc proc /proc 2>/dev/null
EXP=/export/zuvex
fail=0
say() { echo "nfs_pressure.sh: $*"; }
M=/mnt/p
mkdir -p $M
mount -t nfs -o vers=3,nolock,proto=tcp 10.0.3.1:$EXP $M || { say "FAIL mount"; exit 1; }
grep " $M " /proc/mounts
/tests/nfs_io_tool pressure $M big 256 || fail=1
grep -E '^(MemFree|Dirty|Writeback|NFS_Unstable):' /proc/meminfo
umount $M || { say "FAIL umount"; fail=1; }
[ $fail = 0 ] && say ok
exit $fail
