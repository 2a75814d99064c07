#!/bin/sh
# The console keyboard from real input.  kmod_i8042kbd drives QEMU's PS/2
# controller; each line kbd: monitor sendkey KEYS makes the host type those
# keys through the QEMU monitor (tests/user/user.cmake turns every quoted
# sendkey command of this file, in order, into one such trigger), and the
# bytes that reach tty1 (the foreground console, raw termios) are compared.
# Debian's kbd tools (kbd_mode, loadkeys, dumpkeys, showkey, setleds,
# fgconsole) and busybox's dumpkmap, loadkmap and setkeycodes work on the
# keymaps.  showkey's own output goes to the console for the host to check.
# Prints one FAIL line per failed check, then the count.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
for i in 0 1 2 3; do mknod /dev/tty$i c 4 $i; done
mknod /dev/null c 1 3
fails=0
fail() { echo "FAIL kbd: $*"; fails=$((fails + 1)); }
monitor() { echo "kbd: monitor $1"; }
hex() { od -An -tx1 | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }
# key SENDKEY-COMMAND COUNT HEX: the keys typed, COUNT bytes read from tty1.
key() {
	monitor "$1"
	got=$(dd bs=1 count=$2 <&3 2>/dev/null | hex)
	[ "$got" = "$3" ] || fail "$1: got '$got', want '$3'"
}
# Polls (never timed) until the console's state shows the switch.
wait_console() {
	n=0
	while [ "$(fgconsole)" != "$1" ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n + 1)); done
	[ "$(fgconsole)" = "$1" ] || fail "foreground console $(fgconsole), want $1"
}
wait_log() {
	n=0
	while ! dmesg | grep -q "$1" && [ $n -lt 400 ]; do sleep 0.05; n=$((n + 1)); done
	dmesg | grep -q "$1" || fail "no '$1' in the kernel log"
}

insmod /lib/modules/3.2.0/kmod_i8042kbd.ko || fail "insmod kmod_i8042kbd"
grep -A5 'Name="AT Translated Set 2 keyboard"' /proc/bus/input/devices | grep -q '^H: Handlers=kbd' ||
	fail "the console keyboard is not bound: $(cat /proc/bus/input/devices)"
exec 3<>/dev/tty1
stty -F /dev/tty1 raw -echo

# Translation in unicode mode (the default).
key "sendkey a" 1 "61"
key "sendkey shift-a" 1 "41"
key "sendkey ctrl-c" 1 "03"
key "sendkey alt-x" 2 "1b 78"
key "sendkey f1" 4 "1b 5b 5b 41"
key "sendkey up" 3 "1b 5b 41"
key "sendkey ret" 1 "0d"
key "sendkey kp_enter" 1 "0d"
# Caps Lock, with Shift the letter goes back to lower case; its LED
# reaches the keyboard (the driver logs each LED command).
monitor "sendkey caps_lock"
wait_log "kmod_i8042kbd: leds 4"
key "sendkey b" 1 "42"
key "sendkey shift-b" 1 "62"
key "sendkey 1" 1 "31"
monitor "sendkey caps_lock"
wait_log "kmod_i8042kbd: leds 0"
key "sendkey b" 1 "62"
u8=$(setleds < /dev/tty1 2>&1)
echo "$u8" | grep -q 'CapsLock off' || fail "setleds: $u8"
# Numeric entry: Alt held over keypad 6 and 5 gives 'A' when Alt goes up.
key "sendkey alt-kp_6-kp_5" 1 "41"
# Compose (key 127), then ' and e.
key "sendkey compose" 0 ""
key "sendkey apostrophe" 0 ""
key "sendkey e" 2 "c3 a9"

# Keymaps: dumpkeys and loadkeys round-trip the whole table.
dumpkeys > /tmp/k1 2>/tmp/err || fail "dumpkeys: $(cat /tmp/err)"
grep -q '^keycode  30 = +a' /tmp/k1 || fail "dumpkeys: key 30: $(grep '^keycode  30 ' /tmp/k1)"
loadkeys /tmp/k1 > /tmp/err 2>&1 || fail "loadkeys: $(cat /tmp/err)"
dumpkeys > /tmp/k2 2>&1
cmp -s /tmp/k1 /tmp/k2 || fail "dumpkeys after loadkeys differs"
# A dead acute on the apostrophe key.
printf 'keycode 40 = dead_acute quotedbl\n' > /tmp/dead.map
loadkeys /tmp/dead.map > /tmp/err 2>&1 || fail "loadkeys dead key: $(cat /tmp/err)"
key "sendkey apostrophe" 0 ""
key "sendkey e" 2 "c3 a9"
key "sendkey apostrophe" 0 ""
key "sendkey spc" 1 "27"
key "sendkey apostrophe" 0 ""
key "sendkey q" 2 "27 71"
loadkeys /tmp/k1 > /dev/null 2>&1 || fail "loadkeys restore"
# busybox's binary keymaps: dumpkmap, loadkmap.  The dump names maps that
# do not exist (6, 9, 10), which loadkmap creates, so the second dump is
# the fixed point; the maps that exist come back unchanged.
dumpkmap > /tmp/m1 || fail dumpkmap
loadkmap < /tmp/m1 || fail loadkmap
dumpkmap > /tmp/m2
loadkmap < /tmp/m2 || fail "loadkmap again"
dumpkmap > /tmp/m4
cmp -s /tmp/m2 /tmp/m4 || fail "dumpkmap after a second loadkmap differs"
cmp -s -n $((7 + 256 + 5 * 256)) /tmp/m1 /tmp/m2 || fail "the existing maps changed through loadkmap"
# Key 30 of the plain map turned into the letter z (0x0b7a as the requests
# exchange symbols): the map bytes follow the 7-byte magic and the 256
# map flags, key 30 is the 16-bit entry 30.
{ dd if=/tmp/m1 bs=1 count=$((7 + 256 + 60)) 2>/dev/null; printf '\172\013'
  dd if=/tmp/m1 bs=1 skip=$((7 + 256 + 62)) 2>/dev/null; } > /tmp/m3
loadkmap < /tmp/m3 || fail "loadkmap changed"
key "sendkey a" 1 "7a"
loadkmap < /tmp/m1
key "sendkey a" 1 "61"
# Scan code 0x1e (a) given key code 48 (b), and back.
setkeycodes 1e 48 || fail "setkeycodes 1e 48"
key "sendkey a" 1 "62"
setkeycodes 1e 30
key "sendkey a" 1 "61"

# The raw modes: the controller's own bytes in raw mode, key codes in
# medium raw; the modes as kbd_mode reads them.
kbd_mode -C /dev/tty1 | grep -q 'Unicode' || fail "kbd_mode: $(kbd_mode -C /dev/tty1)"
kbd_mode -f -s -C /dev/tty1
kbd_mode -C /dev/tty1 | grep -q 'raw (scancode)' || fail "kbd_mode -s: $(kbd_mode -C /dev/tty1)"
key "sendkey a" 2 "1e 9e"
key "sendkey kp_enter" 4 "e0 1c e0 9c"
kbd_mode -f -k -C /dev/tty1
kbd_mode -C /dev/tty1 | grep -q 'mediumraw (keycode)' || fail "kbd_mode -k: $(kbd_mode -C /dev/tty1)"
key "sendkey a" 2 "1e 9e"
key "sendkey kp_enter" 2 "60 e0"
kbd_mode -f -a -C /dev/tty1
kbd_mode -C /dev/tty1 | grep -q 'xlate (8-bit)' || fail "kbd_mode -a: $(kbd_mode -C /dev/tty1)"
key "sendkey a" 1 "61"
# A line typed in translate mode reaches a reader in canonical mode.
stty -F /dev/tty1 sane
monitor "sendkey h"
monitor "sendkey shift-i"
monitor "sendkey ret"
line=$(head -n 1 <&3)
[ "$line" = "hI" ] || fail "the typed line: '$line'"
kbd_mode -f -u -C /dev/tty1
exec 3<&-
# showkey sets the mode itself and prints what it reads; it ends 10 s
# after the last key.  Its lines go to the console.
# The host types once showkey shows its prompt:
#> ^press any key=>sendkey a
showkey -s < /dev/tty1
#> ^press any key=>sendkey kp_enter
showkey -k < /dev/tty1
kbd_mode -C /dev/tty1 | grep -q 'Unicode' || fail "showkey did not restore the mode"

# Consoles: Ctrl-Alt-F2 goes to console 2, Alt-F1 back.
exec 4<>/dev/tty2
monitor "sendkey ctrl-alt-f2"
wait_console 2
monitor "sendkey alt-f1"
wait_console 1
exec 4<&-

# Special functions: Shift+Scroll Lock prints the memory summary,
# Control+Scroll Lock the task list, AltGr+Scroll Lock the registers of
# the interrupted context (the keyboard's interrupt interrupted something).
monitor "sendkey shift-scroll_lock"
wait_log "Mem-Info:"
monitor "sendkey ctrl-scroll_lock"
wait_log "task                PC stack   pid father"
monitor "sendkey alt_r-scroll_lock"
wait_log "EIP is at"

# The secure attention key (F12 here) kills the processes of the console.
printf 'keycode 88 = SAK\n' > /tmp/sak.map
loadkeys /tmp/sak.map > /tmp/err 2>&1 || fail "loadkeys SAK: $(cat /tmp/err)"
sleep 1000 < /dev/tty1 &
v=$!
while ! grep -q '^State:.S' /proc/$v/status 2>/dev/null; do sleep 0.05; done
monitor "sendkey f12"
wait $v
st=$?
[ $st = 137 ] || fail "SAK: the console's process ended with $st, not by SIGKILL"

echo "kbd: $fails failed"
exec /bin/zexit $fails
