#!/bin/sh
# The build configuration as busybox's zcat reads it from /proc/config.gz
# (the host compares its digest with the build's text), then the views
# and PM QoS checks of l_kviews.
export PATH=/bin
mount -t proc proc /proc 2>/dev/null
echo "kviews: config $(zcat /proc/config.gz | sha1sum | cut -d' ' -f1)"
exec /tests/l_kviews
