#!/bin/sh
# Runs as /init under busybox sh; the output between the markers is
# compared with crypto-expected.txt.  The production image registers one
# algorithm, the deflate compressor; the transform framework's tunables
# sit in /proc/sys/net/core.
mount -t proc proc /proc
echo "=== crypto begin"
busybox cat /proc/crypto
busybox ls -l /proc/crypto | busybox awk '{ print $1, $3, $4, $5 }'
# Read in 7-byte pieces, the blocks come out the same.
busybox cat /proc/crypto > /a
busybox dd if=/proc/crypto of=/b bs=7 2>/dev/null
busybox cmp /a /b && echo "read in 7-byte pieces: the same"
# The transform framework's tunables.
for f in xfrm_aevent_etime xfrm_aevent_rseqth xfrm_larval_drop xfrm_acq_expires; do
	echo "$f $(busybox cat /proc/sys/net/core/$f)"
done
echo 0 > /proc/sys/net/core/xfrm_larval_drop && echo "xfrm_larval_drop now $(busybox cat /proc/sys/net/core/xfrm_larval_drop)"
busybox sysctl net.core.xfrm_acq_expires
# The socket policy options (no key manager: the blob is refused).
/bin/l_xfrm_policy
echo "=== crypto end"
exec /bin/zexit 0
