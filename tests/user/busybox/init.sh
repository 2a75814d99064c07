#!/bin/sh
# Runs as /init under Debian's busybox sh; the output between the markers
# is compared with expected.txt.  (ls -1: the console is a terminal, where
# ls would print columns.)
echo "=== busybox begin"
cd /tmp
mkdir -p d1/d2
echo hello > d1/a.txt
echo world >> d1/a.txt
cat d1/a.txt
ls -1 d1
mv d1/a.txt d1/d2/b.txt
ls -1 d1/d2
ln -s d2/b.txt d1/link
cat d1/link
ln d1/d2/b.txt d1/hard
wc -l < d1/hard
printf 'pear\napple\nfig\n' | sort
printf 'one\ntwo\nthree\n' | grep t | sed 's/t/T/'
echo "count: $(printf 'a\nb\nc\n' | wc -l)"
(cd d1 && pwd)
pwd
x=outer; (x=inner; echo "sub $x"); echo "main $x"
sleep 1 & p1=$!
( exit 3 ) & p2=$!
wait $p2; echo "job status $?"
# The shell's own job report goes to standard error.
(sleep 10 & p3=$!; kill $p3; wait $p3; echo "killed status $?") 2>/dev/null
wait $p1; echo "sleep status $?"
rm -r d1
ls -1
echo "=== busybox end"
exec /bin/zexit 0
