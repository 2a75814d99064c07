#!/bin/sh
# The lock manager's version-1 client against the scripted server's NLM
# (run by tests/host/nfs-script-peer --nlm): a version-2 mount without nolock
# locks through NLM version 1, over UDP and then over TCP; the guest's
# portmapper and status monitor (nlm_peers) start first.
mount -t proc proc /proc 2>/dev/null
ifconfig lo 127.0.0.1 up
fail=0
say() { echo "nlm_v1.sh: $*"; }
/tests/nlm_peers 10.0.3.2 &
sleep 1
mkdir -p /mnt/v /mnt/t
mount -t nfs -o vers=2,addr=10.0.3.1,proto=udp 10.0.3.1:/v2 /mnt/v || { say "FAIL mount udp"; exit 1; }
grep " /mnt/v " /proc/mounts
/tests/nlm_script_locker /mnt/v full || fail=1
umount /mnt/v || { say "FAIL umount udp"; fail=1; }
mount -t nfs -o vers=2,addr=10.0.3.1,proto=tcp 10.0.3.1:/v2 /mnt/t || { say "FAIL mount tcp"; exit 1; }
grep " /mnt/t " /proc/mounts
/tests/nlm_script_locker /mnt/t basic || fail=1
umount /mnt/t || { say "FAIL umount tcp"; fail=1; }
[ $fail = 0 ] && say ok
exit $fail
