#!/bin/sh
# Debian's ethtool against the pcnet32 driver on QEMU's pcnet device: driver
# information naming the PCI function /sys/class/net/eth0/device points at,
# ring sizes rounded and bounded with traffic after each change (busybox
# arping to the user network's gateway), the register dump as ethtool's own
# pcnet32 decoder reads it, the offline self-test on a running and on a
# down interface, identify giving the LED registers back, link settings
# refused by a chip without MII, the permanent address, and the chip's
# interrupt line counting in /proc/interrupts.
export PATH=/usr/bin:/bin
mkdir -p /proc /sys
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
fail=0
bad() { echo "pcnet32_ethtool.sh: FAIL $*"; fail=1; }
# what, file, fixed text it must hold
has() { grep -qF -- "$3" "$2" || { bad "$1: no '$3' in:"; cat "$2"; }; }
# Word N (0-based) of the raw register dump, as 4 hex digits.
word() { ethtool -d eth0 raw on | od -An -tx2 -j $(($1 * 2)) -N 2 | tr -d ' '; }
# The gateway answers ARP: frames flow both ways.
flows() { arping -I eth0 -c 1 -w 5 10.0.2.2 >/tmp/arping.out 2>&1 || { bad "no ARP answer $1"; cat /tmp/arping.out; }; }

ip link set eth0 up || bad "eth0 up"
ip addr add 10.0.2.15/24 dev eth0 || bad "address"
flows "at the start"

ethtool -i eth0 >/tmp/i.out 2>&1 || bad "ethtool -i"
has "driver" /tmp/i.out "driver: pcnet32"
has "version" /tmp/i.out "version: 1.35"
pci=$(basename "$(readlink /sys/class/net/eth0/device)")
case "$pci" in 0000:00:*) ;; *) bad "eth0/device is '$pci'" ;; esac
has "bus" /tmp/i.out "bus-info: $pci"
has "self-test offered" /tmp/i.out "supports-test: yes"
has "dump offered" /tmp/i.out "supports-register-dump: yes"

ethtool -g eth0 >/tmp/g.out 2>&1 || bad "ethtool -g"
# Maxima, then the current 32 receive and 16 transmit descriptors.
tr -d '\t' </tmp/g.out | grep -E '^(RX|TX):' | tr '\n' ' ' >/tmp/g.line
has "ring sizes" /tmp/g.line "RX:512 TX:512 RX:32 TX:16 "
for row in "100 128" "1 4" "1000 512" "32 32"; do
	set -- $row
	ethtool -G eth0 rx $1 tx $1 >/tmp/G.out 2>&1 || { bad "ethtool -G $1"; cat /tmp/G.out; }
	ethtool -g eth0 | tr -d '\t' | grep -E '^(RX|TX):' | tr '\n' ' ' >/tmp/g.line
	has "rings after asking for $1" /tmp/g.line "RX:512 TX:512 RX:$2 TX:$2 "
	flows "with rings of $2"
done
ethtool -G eth0 rx 32 tx 16 || bad "rings back"

# The dump: (136 words) x 2 bytes; the PROM's first three words and
# CSR12-14 hold the station address; CSR88/89 the chip version; the word
# standing in for BCR30 is 0.
n=$(ethtool -d eth0 raw on | wc -c)
[ "$n" = 272 ] || bad "dump of $n bytes"
for pair in "0 5452" "1 1200" "2 5634" "20 5452" "21 1200" "22 5634" "96 1003" "97 0262" "130 0000"; do
	set -- $pair
	w=$(word $1)
	[ "$w" = "$2" ] || bad "dump word $1 is $w, not $2"
done
ethtool -d eth0 >/tmp/d.out 2>&1 || bad "ethtool -d"
has "decoded PROM" /tmp/d.out "APROM:   5452  1200  5634"
has "decoded version" /tmp/d.out "CSR88:   1003  0262"
has "decoded CSR4" /tmp/d.out "CSR4:   Test and Features          0x0915"
flows "after the dump"

# Offline loopback on the running interface: it passes and the interface
# runs on.
ethtool -t eth0 offline >/tmp/t.out 2>&1
has "self-test up" /tmp/t.out "The test result is PASS"
has "self-test string" /tmp/t.out "Loopback test  (offline)"
ip link show eth0 | grep -q "UP" || bad "eth0 not up after the self-test"
flows "after the self-test"

# Identify blinks BCR4-7 and gives them back.
leds() { echo "$(word 104) $(word 105) $(word 106) $(word 107)"; }
before=$(leds)
ethtool -p eth0 1 || bad "ethtool -p"
after=$(leds)
[ "$before" = "$after" ] || bad "LED registers $before became $after"

# Link settings need an MII PHY, which this chip lacks.
ethtool eth0 >/tmp/e.out 2>&1
has "link" /tmp/e.out "Link detected: yes"
grep -q "Speed:" /tmp/e.out && bad "link settings on a chip without MII"
ethtool -s eth0 speed 10 duplex half autoneg off >/tmp/s.out 2>&1
has "settings refused" /tmp/s.out "Cannot get current device settings: Operation not supported"
ethtool -P eth0 >/tmp/P.out 2>&1
has "permanent address" /tmp/P.out "Permanent address: 52:54:00:12:34:56"

# The chip's interrupts, on the line the device has.
irq=$(cat /sys/class/net/eth0/device/irq)
count=$(grep -E "^ *$irq:" /proc/interrupts | awk '{print $2}')
[ -n "$count" ] && [ "$count" -gt 0 ] || { bad "no interrupts on line $irq"; cat /proc/interrupts; }
grep -E "^ *$irq:" /proc/interrupts | grep -q eth0 || bad "line $irq does not name eth0"

# The self-test on a down interface leaves it down, in 16-bit software
# style again (QEMU reads a written style 4 back as BCR20 = 0x0200).
ip link set eth0 down || bad "eth0 down"
ethtool -t eth0 offline >/tmp/t.out 2>&1
has "self-test down" /tmp/t.out "The test result is PASS"
ip link show eth0 | grep -q "UP" && bad "eth0 up after the self-test"
w=$(word 120)
[ "$w" = 0200 ] || bad "BCR20 is $w after the self-test on a down interface"

[ $fail = 0 ] && echo "pcnet32_ethtool.sh: ok"
exit $fail
