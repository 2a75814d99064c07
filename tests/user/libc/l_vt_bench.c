/* Console output and screen reads under -icount shift=0, where the time
 * stamp counter counts guest instructions: 1 MiB of mixed text and escape
 * sequences written to /dev/tty2, then 1000 reads of /dev/vcsa2.  The
 * figures are printed, never asserted. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

static inline uint64_t rdtsc(void)
{
	uint32_t lo, hi;
	__asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return (uint64_t)hi << 32 | lo;
}

int main(void)
{
	mknod("/tmp/tty2", S_IFCHR | 0620, makedev(4, 2));
	mknod("/tmp/vcsa2", S_IFCHR | 0644, makedev(7, 130));
	int tty = open("/tmp/tty2", O_RDWR | O_NOCTTY);
	if (tty < 0)
		return 1;
	struct termios t;
	tcgetattr(tty, &t);
	t.c_oflag &= ~OPOST;
	tcsetattr(tty, TCSANOW, &t);
	static char chunk[65536];
	size_t n = 0;
	static const char* pieces[] = { "plain text of a line ", "\033[1;31mred\033[0m ", "\r\n",
		"\033[12;40H", "\033[K", "caf\xc3\xa9 \xe2\x94\x80\xe2\x94\x80 ", "\033[2P", "\t|", "\033[3L" };
	for (unsigned i = 0; n < sizeof(chunk) - 32; i++) {
		const char* p = pieces[(i * 7 + i / 5) % 9];
		size_t l = strlen(p);
		memcpy(chunk + n, p, l);
		n += l;
	}
	uint64_t t0 = rdtsc();
	size_t total = 0;
	while (total < (1u << 20)) {
		ssize_t w = write(tty, chunk, n);
		if (w <= 0)
			return 1;
		total += w;
	}
	uint64_t t1 = rdtsc();
	int v = open("/tmp/vcsa2", O_RDONLY);
	static char buf[4004];
	uint64_t t2 = rdtsc();
	for (int i = 0; i < 1000; i++)
		if (pread(v, buf, sizeof(buf), 0) != (ssize_t)sizeof(buf))
			return 1;
	uint64_t t3 = rdtsc();
	printf("l_vt_bench: write %zu bytes: %llu guest instructions per byte\n", total,
		(unsigned long long)((t1 - t0) / total));
	printf("l_vt_bench: 1000 reads of /dev/vcsa2: %llu guest instructions per read\n",
		(unsigned long long)((t3 - t2) / 1000));
	return 0;
}
