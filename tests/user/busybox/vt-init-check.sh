#!/bin/sh
# The getty busybox init started on tty3 shows its prompt on console 3's
# screen; a getty killed is started again by init and prompts anew.
prompt() {
	n=0
	while [ $n -lt 200 ] && ! dd if=/dev/vcs3 bs=2000 count=1 2>/dev/null | grep -q 'zuvex login:'; do
		sleep 0.05; n=$((n + 1))
	done
	dd if=/dev/vcs3 bs=2000 count=1 2>/dev/null | grep -o 'zuvex login:' | head -1 || echo "no prompt on tty3"
}
echo "=== vt init begin"
prompt
first=$(pidof getty)
# Clear the screen, end the getty: init's respawn prompts again.
printf '\033c' > /dev/tty3
kill $first
n=0
while [ $n -lt 200 ] && { [ -z "$(pidof getty)" ] || [ "$(pidof getty)" = "$first" ]; }; do sleep 0.05; n=$((n + 1)); done
[ -n "$(pidof getty)" ] && [ "$(pidof getty)" != "$first" ] && echo "getty started again" || echo "getty not started again"
prompt
echo "=== vt init end"
exec /bin/zexit 0
