#!/bin/sh
# The NFS benchmark of tools/bench (run by tests/host/nfs-peer-test --tree bench
# under -icount shift=0): 64 MiB written and read cold on a tmpfs, then
# over a TCP mount of 1 MiB transfers and a UDP one of 32 KiB
# (l_nfs_bench prints the figures and the ratios; nothing is asserted).
# The tmpfs is given room for the file (its default is half the memory).
mount -t proc proc /proc 2>/dev/null
EXP=/export/zuvex
say() { echo "nfs_bench.sh: $*"; }
mkdir -p /mnt/tmpfs /mnt/t /mnt/u
mount -t tmpfs -o size=80m none /mnt/tmpfs || { say "FAIL tmpfs"; exit 1; }
mount -t nfs -o vers=3,nolock,proto=tcp,rsize=1048576,wsize=1048576 10.0.3.1:$EXP /mnt/t || { say "FAIL mount t"; exit 1; }
mount -t nfs -o vers=3,nolock,proto=udp,rsize=32768,wsize=32768 10.0.3.1:$EXP /mnt/u || { say "FAIL mount u"; exit 1; }
/tests/l_nfs_bench 64 tmpfs:/mnt/tmpfs "TCP 1 MiB:/mnt/t" "UDP 32 KiB:/mnt/u" || { say "FAIL bench"; exit 1; }
umount /mnt/u; umount /mnt/t; umount /mnt/tmpfs
say ok
