#!/bin/sh
# busybox uevent receives the event of writing "add" to a device's uevent
# file with its variables ACTION, DEVPATH, SUBSYSTEM and SEQNUM (their
# order in the message is checked by l_netlink: the program's environment
# does not keep it).
mkdir -p /sys
mount -t sysfs sysfs /sys 2>/dev/null
dev=$(readlink -f /sys/class/mem/null)
[ -e "$dev/uevent" ] || { echo "uevent.sh: no uevent file for /sys/class/mem/null ($dev)"; exit 1; }
devpath=${dev#/sys}
rm -f /tmp/ev.*
uevent /bin/sh -c 'env > /tmp/ev.$$' &
pid=$!
# Until the listener has bound its socket, events pass it by: repeat.
n=0
while [ $n -lt 100 ] && ! ls /tmp/ev.* >/dev/null 2>&1; do
	echo add > $dev/uevent
	sleep 0.1
	n=$((n + 1))
done
kill $pid
f=$(ls /tmp/ev.* 2>/dev/null | head -1)
[ -n "$f" ] || { echo "uevent.sh: no event"; exit 1; }
grep -q '^ACTION=add$' $f || { echo "uevent.sh: ACTION"; cat $f; exit 1; }
grep -q "^DEVPATH=$devpath\$" $f || { echo "uevent.sh: DEVPATH"; cat $f; exit 1; }
grep -q '^SUBSYSTEM=mem$' $f || { echo "uevent.sh: SUBSYSTEM"; cat $f; exit 1; }
grep -q '^SEQNUM=[0-9][0-9]*$' $f || { echo "uevent.sh: SEQNUM"; cat $f; exit 1; }
echo "uevent.sh: ok"
