#!/bin/sh
# Loadable modules through busybox's insmod, rmmod, lsmod and modprobe:
# parameters, /proc/modules and /sys/module, /proc/kallsyms, holders and
# the removal rules.  Prints one FAIL line per failed check; the exit
# status is the number of failures.
export PATH=/bin
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
M=/lib/modules/3.2.0
fails=0
fail() { echo "FAIL modules: $*"; fails=$((fails + 1)); }
check() { # check DESCRIPTION COMMAND...
	d=$1; shift
	"$@" > /tmp/check.out 2>&1 || { fail "$d"; cat /tmp/check.out; }
}
expect_err() { # expect_err DESCRIPTION ERRNO-TEXT COMMAND...
	d=$1; e=$2; shift 2
	if "$@" > /tmp/check.out 2>&1; then fail "$d: succeeded"; return; fi
	grep -q "$e" /tmp/check.out || { fail "$d: not '$e'"; cat /tmp/check.out; }
}

# Loading with parameters runs init.
check "insmod kmod_hello" insmod $M/kmod_hello.ko count=3 name=abc
dmesg | grep -q "kmod_hello: init count=3 name=abc" || fail "init line"
line=$(grep '^kmod_hello ' /proc/modules)
echo "$line" | grep -Eq '^kmod_hello [0-9]+ 0 - Live 0x[0-9a-f]{8}$' || fail "/proc/modules line: $line"
addr=$(echo "$line" | sed 's/.* //')
[ "$addr" != "0x00000000" ] || fail "root sees the core address"
lsmod | grep -q '^kmod_hello' || fail "lsmod"
S=/sys/module/kmod_hello
[ "$(cat $S/refcnt)" = 0 ] || fail "refcnt $(cat $S/refcnt)"
[ "$(cat $S/initstate)" = live ] || fail "initstate"
[ "$(cat $S/version)" = 1.2 ] || fail "version"
[ "$(cat $S/parameters/count)" = 3 ] || fail "count parameter"
[ "$(cat $S/parameters/name)" = abc ] || fail "name parameter"
echo 7 > $S/parameters/count
[ "$(cat $S/parameters/count)" = 7 ] || fail "count written through sysfs"
echo 7x > $S/parameters/count 2>/dev/null && fail "7x accepted"
text=$(cat $S/sections/.text)
echo "$text" | grep -Eq '^0x[0-9a-f]+$' || fail "sections/.text: $text"
ls -l $S/sections/.text | grep -q '^-r--------' || fail "sections/.text mode: $(ls -l $S/sections/.text)"
[ -f $S/notes/.note.zuvex.module ] || fail "notes file"
grep -q Zuvex $S/notes/.note.zuvex.module || fail "note content"
# kallsyms: local symbols lower-case, the export upper-case.
grep -Eq '^[0-9a-f]{8} T _Z16kmod_hello_valuev	\[kmod_hello\]$' /proc/kallsyms || fail "kallsyms export"
grep -Eq '^[0-9a-f]{8} t _ZN12_GLOBAL__N_116kmod_hello_faultEPi	\[kmod_hello\]$' /proc/kallsyms || fail "kallsyms local"
[ "$(grep -c '\[kmod_hello\]' /proc/kallsyms)" -gt 3 ] || fail "kallsyms count"
# The same module twice.
expect_err "insmod twice" "exists" insmod $M/kmod_hello.ko

# A user of its export holds it.
check "insmod kmod_user" insmod $M/kmod_user.ko
dmesg | grep -q "kmod_user: kmod_hello_value()=7" || fail "kmod_user saw the export"
[ -L $S/holders/kmod_user ] || fail "holders/kmod_user"
grep -q '^kmod_hello [0-9]* 1 kmod_user, Live' /proc/modules || fail "holder in /proc/modules: $(grep kmod_hello /proc/modules)"
expect_err "rmmod of a used module" "resource temporarily unavailable\|Resource temporarily unavailable\|try again" rmmod kmod_hello
check "rmmod kmod_user" rmmod kmod_user
[ -e $S/holders/kmod_user ] && fail "holder link left"

# A held reference: O_NONBLOCK refuses, O_NONBLOCK|O_TRUNC (rmmod -f) takes it away.
echo 1 > $S/parameters/hold
[ "$(cat $S/refcnt)" = 1 ] || fail "refcnt while held"
expect_err "rmmod while held" "resource temporarily unavailable\|Resource temporarily unavailable\|try again" rmmod kmod_hello
check "rmmod -f while held" rmmod -f kmod_hello
[ -d $S ] && fail "directory left after forced removal"
[ $(( $(cat /proc/sys/kernel/tainted) & 8 )) = 8 ] || fail "taint R: $(cat /proc/sys/kernel/tainted)"
dmesg | grep -q "kmod_hello: exit count=7" || fail "exit line"

# init without exit: permanent.
check "insmod kmod_perm" insmod $M/kmod_perm.ko
grep -q '^kmod_perm [0-9]* 0 \[permanent\], Live' /proc/modules || fail "permanent: $(grep kmod_perm /proc/modules)"
expect_err "rmmod of a permanent module" "busy\|Busy" rmmod kmod_perm
check "rmmod -f kmod_perm" rmmod -f kmod_perm

# init returning 1 loads with the report; a negative result fails the load.
check "insmod kmod_ret" insmod $M/kmod_ret.ko result=1
dmesg | grep -q "sys_init_module: 'kmod_ret'->init suspiciously returned 1, it should follow 0/-E convention" ||
	fail "suspicious line"
dmesg | grep -q "sys_init_module: loading module anyway..." || fail "anyway line"
check "rmmod kmod_ret" rmmod kmod_ret
before=$(grep VmallocUsed /proc/meminfo)
expect_err "insmod of a failing init" "No such device" insmod $M/kmod_ret.ko result=-19
grep -q '^kmod_ret ' /proc/modules && fail "failed module listed"
[ -d /sys/module/kmod_ret ] && fail "failed module in sysfs"
after=$(grep VmallocUsed /proc/meminfo)
[ "$before" = "$after" ] || fail "vmalloc after a failed init: $before / $after"
expect_err "unknown parameter" "unknown parameter" insmod $M/kmod_ret.ko nosuch=1

# An unresolved weak symbol becomes 0.
check "insmod kmod_weak" insmod $M/kmod_weak.ko
dmesg | grep -q "kmod_weak: weak symbol at 00000000\|kmod_weak: weak symbol at (null)\|kmod_weak: weak symbol at 0x0" ||
	fail "weak symbol: $(dmesg | grep kmod_weak)"
check "rmmod kmod_weak" rmmod kmod_weak

# The module's own code-patching records, in its core and start-up text.
check "insmod kmod_alt" insmod $M/kmod_alt.ko
dmesg | grep -q "kmod_alt: core place 2, init place 2" || fail "module alternatives: $(dmesg | grep kmod_alt)"
check "rmmod kmod_alt" rmmod kmod_alt

# A user without its dependency: unknown symbol.
expect_err "kmod_user alone" "No such file\|Unknown symbol\|unknown symbol" insmod $M/kmod_user.ko
dmesg | grep -q "kmod_user: Unknown symbol _Z16kmod_hello_valuev" || fail "unknown symbol line"

# modprobe with modules.dep: the dependency first.
check "modprobe kmod_user" modprobe kmod_user
grep -q '^kmod_hello ' /proc/modules || fail "modprobe loaded the dependency"
check "modprobe -r kmod_user" modprobe -r kmod_user
grep -q '^kmod_hello ' /proc/modules && fail "modprobe -r left the dependency"
grep -q kmod_ /proc/modules && fail "modules left: $(cat /proc/modules)"

# debugfs through mount -t debugfs: a module's typed files.
mount -t debugfs none /sys/kernel/debug || fail "mount debugfs"
D=/sys/kernel/debug/kmod_debugfs
check "insmod kmod_debugfs" insmod $M/kmod_debugfs.ko
[ "$(cat $D/x8)" = 0x0a ] || fail "x8: $(cat $D/x8)"
echo 300 > $D/x8
[ "$(cat $D/x8)" = 0x2c ] || fail "x8 keeps 8 bits: $(cat $D/x8)"
[ "$(cat $D/u32)" = 4000000000 ] || fail "u32: $(cat $D/u32)"
[ "$(cat $D/flag)" = N ] || fail "bool starts N"
echo yes > $D/flag
[ "$(cat $D/flag)" = Y ] || fail "bool after yes"
echo maybe > $D/flag
[ "$(cat $D/flag)" = Y ] || fail "bool after maybe"
echo 0 > $D/flag
[ "$(cat $D/flag)" = N ] || fail "bool after 0"
[ "$(cat $D/blob)" = "zuvex blob" ] || fail "blob: $(cat $D/blob)"
echo x > $D/blob 2>/dev/null && fail "blob written"
dmesg | grep -q "kmod_debugfs: duplicate name gave none" || fail "duplicate name"
check "rmmod kmod_debugfs" rmmod kmod_debugfs
[ -e $D ] && fail "debugfs directory left"
check "umount debugfs" umount /sys/kernel/debug

# A transport class from a module: one class device, named after the
# matched platform device, with the container's file; the container
# refuses to go while it has it.
A=/sys/class/kmod_attrc
check "insmod kmod_attrc" insmod $M/kmod_attrc.ko
[ "$(ls $A)" = kmod_attrc.0 ] || fail "class devices: $(ls $A)"
[ "$(cat $A/kmod_attrc.0/speed)" = fast ] || fail "speed: $(cat $A/kmod_attrc.0/speed)"
dmesg | grep -q "kmod_attrc: setup kmod_attrc.0$" || fail "setup step"
dmesg | grep -q "kmod_attrc: setup kmod_attrc.1" && fail "setup of an unmatched device"
dmesg | grep -q "kmod_attrc: unregister with an entry: -16$" || fail "busy container unregistered"
check "rmmod kmod_attrc" rmmod kmod_attrc
dmesg | grep -q "kmod_attrc: unregister after removal: 0$" || fail "container not unregistered at exit"
[ -e $A ] && fail "class left after rmmod"
exit $fails
