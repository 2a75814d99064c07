/* The guest side of tests/host/pcnet32-hostile-test: the host sends groups of
 * hostile frames at eth0 through a tap and, after each group, asks this
 * program over TCP (port 7070, one command a connection) for the
 * counters that show what the groups did:
 *   stats      one line: eth0's receive counters, the route cache's dst
 *              entries (/proc/net/stat/rt_cache), the cached routes and
 *              how many of them still hold a reference, the ARP entries
 *              (/proc/net/stat/arp_cache);
 *   flush      flushes the route cache;
 *   bulk N     sends N bytes;
 *   route NAME VALUE  writes VALUE to /proc/sys/net/ipv4/route/NAME;
 *   snmp       the whole of /proc/net/snmp (the protocols' counters);
 *   tcp        the whole of /proc/net/tcp (every socket's state and queues);
 *   netstat    the whole of /proc/net/netstat (the extended counters);
 *   ps         a line per process: pid, state, command and wait channel;
 *   httpd      starts busybox httpd on port 80, serving /www: index.html and
 *              p0.html .. p63.html, each a page of its own number and length;
 *   file N     writes /www/big.bin, N bytes: 32-bit little-endian word i
 *              is i * 2654435761 (the host computes the same);
 *   recv N     reads N bytes after the command's line into /www/up.bin
 *              (httpd serves it back) and answers "ok <bytes> <crc32>";
 *   end        ends the program (status 0).
 * That each answer arrives is itself the check that TCP still works. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static unsigned long long counter(const char* name)
{
	char path[128];
	snprintf(path, sizeof(path), "/sys/class/net/eth0/statistics/%s", name);
	FILE* f = fopen(path, "r");
	unsigned long long v = ~0ull;
	if (f) {
		if (fscanf(f, "%llu", &v) != 1)
			v = ~0ull;
		fclose(f);
	}
	return v;
}

/* The first field of a /proc/net/stat table's first row (hexadecimal). */
static long stat_entries(const char* path)
{
	FILE* f = fopen(path, "r");
	char line[512];
	long v = -1;
	if (f && fgets(line, sizeof(line), f) && fscanf(f, "%lx", &v) != 1)
		v = -1;
	if (f)
		fclose(f);
	return v;
}

/* Cached routes, and those whose reference count is not 0. */
static void routes(int* total, int* held)
{
	*total = *held = 0;
	FILE* f = fopen("/proc/net/rt_cache", "r");
	if (!f)
		return;
	char line[256];
	if (!fgets(line, sizeof(line), f)) {
		fclose(f);
		return;
	}
	while (fgets(line, sizeof(line), f)) {
		char dev[32];
		unsigned dst, gw, flags;
		int refs;
		if (sscanf(line, "%31s %x %x %x %d", dev, &dst, &gw, &flags, &refs) != 5)
			continue;
		(*total)++;
		if (refs != 0)
			(*held)++;
	}
	fclose(f);
}

static int stats(char* out, size_t n)
{
	static const char* const names[] = { "rx_packets", "rx_errors", "rx_length_errors", "rx_over_errors",
		"rx_frame_errors", "rx_crc_errors", "rx_fifo_errors", "rx_dropped", "rx_missed_errors" };
	size_t len = 0;
	for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++)
		len += (size_t)snprintf(out + len, n - len, "%s=%llu ", names[i], counter(names[i]));
	int total, held;
	routes(&total, &held);
	len += (size_t)snprintf(out + len, n - len, "dst_entries=%ld routes=%d routes_held=%d arp_entries=%ld\n",
		stat_entries("/proc/net/stat/rt_cache"), total, held, stat_entries("/proc/net/stat/arp_cache"));
	return (int)len;
}

static pid_t httpd_pid;

/* The CRC-32 of zlib (reflected, polynomial 0xedb88320), table-driven. */
static unsigned crc32_update(unsigned crc, const unsigned char* p, size_t n)
{
	static unsigned table[256];
	if (!table[1])
		for (unsigned i = 0; i < 256; i++) {
			unsigned c = i;
			for (int k = 0; k < 8; k++)
				c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
			table[i] = c;
		}
	crc = ~crc;
	while (n--)
		crc = table[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return ~crc;
}

static int write_all(int fd, const void* p, size_t n)
{
	const char* b = p;
	while (n) {
		ssize_t w = write(fd, b, n);
		if (w <= 0)
			return -1;
		b += w;
		n -= (size_t)w;
	}
	return 0;
}

/* index.html and the 64 numbered pages. */
static int write_pages(void)
{
	mkdir("/www", 0755);
	int f = open("/www/index.html", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int ok = f >= 0 && write(f, "zuvex hostile page\n", 19) == 19;
	if (f >= 0)
		close(f);
	for (int i = 0; ok && i < 64; i++) {
		char path[32], line[32];
		snprintf(path, sizeof(path), "/www/p%d.html", i);
		int len = snprintf(line, sizeof(line), "zuvex page %d\n", i);
		f = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ok = f >= 0;
		for (int k = 0; ok && k < (i + 1) * 7; k++)
			ok = write_all(f, line, (size_t)len) == 0;
		if (f >= 0)
			close(f);
	}
	return ok;
}

static int write_big(long n)
{
	static unsigned words[4096];
	int f = open("/www/big.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int ok = f >= 0 && n >= 0 && n % 4 == 0;
	for (unsigned long i = 0; ok && i < (unsigned long)n / 4;) {
		size_t k = 0;
		for (; k < 4096 && i < (unsigned long)n / 4; k++, i++)
			words[k] = (unsigned)i * 2654435761u;
		ok = write_all(f, words, k * 4) == 0;
	}
	if (f >= 0 && close(f))
		ok = 0;
	return ok;
}

/* The upload: have bytes already read past the command's line, then the
 * rest of n from the connection. */
static void receive_upload(int c, long n, const char* have, size_t have_len, char* answer, size_t size)
{
	static unsigned char block[16384];
	int f = open("/www/up.bin", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	unsigned crc = 0;
	long got = 0;
	int ok = f >= 0 && n >= 0 && (long)have_len <= n;
	if (ok && have_len) {
		crc = crc32_update(crc, (const unsigned char*)have, have_len);
		ok = write_all(f, have, have_len) == 0;
		got = (long)have_len;
	}
	while (ok && got < n) {
		ssize_t r = read(c, block, n - got < (long)sizeof(block) ? (size_t)(n - got) : sizeof(block));
		if (r <= 0)
			break;
		crc = crc32_update(crc, block, (size_t)r);
		ok = write_all(f, block, (size_t)r) == 0;
		got += r;
	}
	if (f >= 0 && close(f))
		ok = 0;
	snprintf(answer, size, "%s %ld %08x\n", ok && got == n ? "ok" : "failed", got, crc);
}

int main(void)
{
	setvbuf(stdout, 0, _IONBF, 0);
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	mount("proc", "/proc", "proc", 0, NULL);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	int ls = socket(AF_INET, SOCK_STREAM, 0);
	int one = 1;
	setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in a = { .sin_family = AF_INET, .sin_port = htons(7070) };
	if (ls < 0 || bind(ls, (struct sockaddr*)&a, sizeof(a)) || listen(ls, 8)) {
		perror("hostile: listen");
		return 1;
	}
	char buf[1024];
	stats(buf, sizeof(buf));
	printf("hostile: ready %s", buf);
	for (;;) {
		int c = accept(ls, NULL, NULL);
		if (c < 0) {
			if (errno == EINTR)
				continue;
			perror("hostile: accept");
			return 1;
		}
		char cmd[64];
		ssize_t got = 0, r;
		while (got < (ssize_t)sizeof(cmd) - 1 && (r = read(c, cmd + got, sizeof(cmd) - 1 - (size_t)got)) > 0) {
			got += r;
			if (memchr(cmd, '\n', (size_t)got))
				break;
		}
		cmd[got > 0 ? got : 0] = 0;
		if (!strncmp(cmd, "stats", 5)) {
			int len = stats(buf, sizeof(buf));
			printf("hostile: stats %s", buf);
			(void)!write(c, buf, (size_t)len);
		} else if (!strncmp(cmd, "flush", 5)) {
			int f = open("/proc/sys/net/ipv4/route/flush", O_WRONLY);
			int ok = f >= 0 && write(f, "0\n", 2) == 2;
			if (f >= 0)
				close(f);
			(void)!write(c, ok ? "ok\n" : "failed\n", ok ? 3 : 7);
		} else if (!strncmp(cmd, "route ", 6)) {
			char name[32], value[24], path[96];
			int ok = sscanf(cmd + 6, "%31[a-z_] %23[0-9]", name, value) == 2;
			if (ok) {
				snprintf(path, sizeof(path), "/proc/sys/net/ipv4/route/%s", name);
				int f = open(path, O_WRONLY);
				ok = f >= 0 && write(f, value, strlen(value)) == (ssize_t)strlen(value);
				if (f >= 0)
					close(f);
			}
			(void)!write(c, ok ? "ok\n" : "failed\n", ok ? 3 : 7);
		} else if (!strncmp(cmd, "bulk ", 5)) {
			long n = atol(cmd + 5);
			static char block[16384];
			memset(block, 'z', sizeof(block));
			while (n > 0) {
				ssize_t w = write(c, block, n < (long)sizeof(block) ? (size_t)n : sizeof(block));
				if (w <= 0)
					break;
				n -= w;
			}
		} else if (!strncmp(cmd, "snmp", 4)) {
			int f = open("/proc/net/snmp", O_RDONLY);
			char text[8192];
			ssize_t n = f >= 0 ? read(f, text, sizeof(text)) : -1;
			if (f >= 0)
				close(f);
			if (n > 0)
				(void)!write(c, text, (size_t)n);
		} else if (!strncmp(cmd, "ps", 2)) {
			DIR* d = opendir("/proc");
			struct dirent* e;
			while (d && (e = readdir(d))) {
				if (e->d_name[0] < '1' || e->d_name[0] > '9')
					continue;
				char path[300], st[256] = "", wchan[64] = "", line[400];
				snprintf(path, sizeof(path), "/proc/%s/stat", e->d_name);
				int f = open(path, O_RDONLY);
				ssize_t n = f >= 0 ? read(f, st, sizeof(st) - 1) : 0;
				if (f >= 0)
					close(f);
				st[n > 0 ? n : 0] = 0;
				char* nl = strchr(st, '\n');
				if (nl)
					*nl = 0;
				snprintf(path, sizeof(path), "/proc/%s/wchan", e->d_name);
				f = open(path, O_RDONLY);
				n = f >= 0 ? read(f, wchan, sizeof(wchan) - 1) : 0;
				if (f >= 0)
					close(f);
				wchan[n > 0 ? n : 0] = 0;
				int len = snprintf(line, sizeof(line), "%.120s wchan=%s\n", st, wchan);
				if (write_all(c, line, (size_t)len))
					break;
			}
			if (d)
				closedir(d);
		} else if (!strncmp(cmd, "tcp", 3) || !strncmp(cmd, "netstat", 7)) {
			int f = open(cmd[0] == 't' ? "/proc/net/tcp" : "/proc/net/netstat", O_RDONLY);
			static char text[16384];
			ssize_t n;
			while (f >= 0 && (n = read(f, text, sizeof(text))) > 0)
				if (write_all(c, text, (size_t)n))
					break;
			if (f >= 0)
				close(f);
		} else if (!strncmp(cmd, "httpd", 5)) {
			int ok = httpd_pid > 0;
			if (!httpd_pid) {
				ok = write_pages();
				httpd_pid = fork();
				if (!httpd_pid) {
					/* The control sockets stay with this program: the host
					 * reads each answer to its end. */
					close(c);
					close(ls);
					execl("/bin/busybox", "httpd", "-f", "-p", "80", "-h", "/www", (char*)NULL);
					_exit(127);
				}
				ok = ok && httpd_pid > 0;
			}
			(void)!write(c, ok ? "ok\n" : "failed\n", ok ? 3 : 7);
		} else if (!strncmp(cmd, "file ", 5)) {
			int ok = write_big(atol(cmd + 5));
			(void)!write(c, ok ? "ok\n" : "failed\n", ok ? 3 : 7);
		} else if (!strncmp(cmd, "recv ", 5)) {
			const char* nl = memchr(cmd, '\n', (size_t)got);
			size_t used = nl ? (size_t)(nl + 1 - cmd) : (size_t)got;
			char answer[64];
			receive_upload(c, atol(cmd + 5), cmd + used, (size_t)got - used, answer, sizeof(answer));
			printf("hostile: recv %s", answer);
			(void)!write(c, answer, strlen(answer));
		} else if (!strncmp(cmd, "end", 3)) {
			if (httpd_pid > 0) {
				kill(httpd_pid, SIGTERM);
				waitpid(httpd_pid, NULL, 0);
			}
			(void)!write(c, "bye\n", 4);
			close(c);
			printf("hostile: end\n");
			return 0;
		} else {
			(void)!write(c, "?\n", 2);
		}
		close(c);
	}
}
