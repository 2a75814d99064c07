#!/bin/sh
# The module loader for module_requests.sh: called as "reqprobe -q -- NAME";
# logs NAME and loads the test module that provides it.  Other names fail
# (status 1), as modprobe's do for a module that does not exist.
[ "$1 $2" = "-q --" ] || { echo "bad arguments: $*" >> /tmp/requests; exit 1; }
echo "$3" >> /tmp/requests
M=/lib/modules
case "$3" in
reqfs) exec /bin/insmod $M/kmod_reqfs.ko ;;
char-major-240) exec /bin/insmod $M/kmod_reqchr.ko ;;
tty-ldisc-17) exec /bin/insmod $M/kmod_reqldisc.ko ;;
reqsched-iosched) exec /bin/insmod $M/kmod_reqsched.ko ;;
nls_reqnls) exec /bin/insmod $M/kmod_reqnls.ko ;;
esac
exit 1
