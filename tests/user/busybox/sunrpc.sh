#!/bin/sh
# The RPC layer through Debian's busybox: rpc_pipefs mounted (the six
# service directories, the filesystem's magic) and the words and tunables
# of /proc/sys/sunrpc, written as root (bad values refused) and refused to
# a user.  The output between the markers is compared with
# sunrpc-expected.txt.
mount -t proc proc /proc
mkdir -p /mnt /etc
echo 'u:x:1000:1000::/:/bin/sh' > /etc/passwd
echo "=== sunrpc begin"
mount -t rpc_pipefs none /mnt; echo "mount $?"
ls /mnt
for d in /mnt/*; do stat -c '%n %a %F' $d; done
stat -c '%n %a' /mnt
stat -f -c 'type %t block %s' /mnt
umount /mnt; echo "umount $?"
cd /proc/sys/sunrpc
for f in rpc_debug nfs_debug nfsd_debug nlm_debug transports udp_slot_table_entries tcp_slot_table_entries \
		min_resvport max_resvport; do
	stat -c '%n %a' $f
done
for f in rpc_debug udp_slot_table_entries tcp_slot_table_entries min_resvport max_resvport; do
	echo "$f $(cat $f)"
done
# A word with white space around it, read back as digits and a newline.
printf ' 65535\n' > rpc_debug; echo "65535 $?"
od -c rpc_debug | sed -n 1p
echo 0 > rpc_debug
# The shell's echo reports the write's error.
try() { { echo -n "$2" > "$1"; } 2>&1 | sed 's/^.*: //'; echo "$1 '$2' -> $(cat $1)"; }
try rpc_debug '12abc'
try rpc_debug '12345678901234567890'
try rpc_debug '4294967296'
try rpc_debug '4294967295'
echo 0 > rpc_debug
try nlm_debug '7 '
echo 0 > nlm_debug
try udp_slot_table_entries '1'
try udp_slot_table_entries '2'
try tcp_slot_table_entries '129'
try tcp_slot_table_entries '128'
echo 16 > udp_slot_table_entries; echo 16 > tcp_slot_table_entries
try max_resvport '600'
try min_resvport '1024'
try min_resvport '700'
echo 665 > min_resvport
try transports 'udp'
# A user reads but writes nothing.
su -s /bin/sh -c 'cat /proc/sys/sunrpc/rpc_debug; { echo 5 > /proc/sys/sunrpc/rpc_debug; } 2>&1 | sed "s/^.*: //";
	{ echo 4 > /proc/sys/sunrpc/udp_slot_table_entries; } 2>&1 | sed "s/^.*: //"' u
echo "after user $(cat rpc_debug) $(cat udp_slot_table_entries)"
echo "=== sunrpc end"
exec /bin/zexit 0
