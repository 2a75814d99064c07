#!/bin/sh
# The lock manager against nfs-ganesha's NLM version 4 (run by
# tests/host/nlm-peer-test, the guest at 10.0.3.2 by ip=): the guest's own
# portmapper and status monitor (nlm_peers) start first, then a v3 mount
# with locking, a second view of the same export (nosharecache) and a
# nolock, uncached one for the marker files the host's probe answers and
# for locks that must stay on this machine.
mount -t proc proc /proc 2>/dev/null
ifconfig lo 127.0.0.1 up
EXP=/export/zuvex
fail=0
say() { echo "nlm_peer.sh: $*"; }
/tests/nlm_peers 10.0.3.2 &
sleep 1
mkdir -p /mnt/u /mnt/s /mnt/p
mount -t nfs -o vers=3,proto=udp,addr=10.0.3.1,nolock,noac,lookupcache=none 10.0.3.1:$EXP /mnt/p || { say "FAIL mount p"; exit 1; }
S=/proc/sys/fs/nfs
[ -e $S/nlm_timeout ] || { say "FAIL no nlm_timeout"; fail=1; }
# Values outside the tunables' ranges are refused and leave them as they were.
for v in "nlm_timeout 2" "nlm_timeout 21" "nlm_grace_period 241" "nlm_udpport 65536"; do
	set -- $v
	old=$(cat $S/$1)
	echo $2 2>/dev/null > $S/$1 && { say "FAIL $1 $2 accepted"; fail=1; }
	[ "$(cat $S/$1)" = "$old" ] || { say "FAIL $1 changed to $(cat $S/$1)"; fail=1; }
done
echo 240 > $S/nlm_grace_period && [ "$(cat $S/nlm_grace_period)" = 240 ] || { say "FAIL nlm_grace_period 240"; fail=1; }
echo 0 > $S/nlm_grace_period
[ "$(cat $S/nlm_udpport)" = 4045 ] || { say "FAIL nlm_udpport is $(cat $S/nlm_udpport)"; fail=1; }
ps | grep -q '\[lockd\]' && { say "FAIL lockd runs before a locking mount"; fail=1; }
mount -t nfs -o vers=3,proto=udp,addr=10.0.3.1 10.0.3.1:$EXP /mnt/u || { say "FAIL mount u"; exit 1; }
mount -t nfs -o vers=3,proto=tcp,addr=10.0.3.1,nosharecache 10.0.3.1:$EXP /mnt/s || { say "FAIL mount s"; exit 1; }
grep " /mnt/u " /proc/mounts
ps | grep -q '\[lockd\]' || { say "FAIL no lockd thread"; fail=1; }
/tests/nlm_locker /mnt/u/lockme /mnt/s/lockme /mnt/p || fail=1
umount /mnt/s || { say "FAIL umount s"; fail=1; }
ps | grep -q '\[lockd\]' || { say "FAIL lockd stopped while a mount uses it"; fail=1; }
umount /mnt/u || { say "FAIL umount u"; fail=1; }
sleep 1
ps | grep -q '\[lockd\]' && { say "FAIL lockd still runs after the last umount"; fail=1; }
umount /mnt/p
[ $fail = 0 ] && say ok
exit $fail
