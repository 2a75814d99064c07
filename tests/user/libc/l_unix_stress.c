/* Seeded stress of descriptor passing: worker processes share a few
 * datagram channels and, at random, make sockets of every type, pass them
 * (and pipes) to each other and over themselves, connect, listen, receive
 * what others passed, and close.  Cycles form and break all the time; when
 * the workers are gone and the channels closed, every unix sock and every
 * file must be freed again.  Arguments: seconds (default 10), seed
 * (default from the clock; always printed). */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "unix_abi.h"

int mount(const char*, const char*, const char*, unsigned long, const void*);

enum { WORKERS = 4, CHANNELS = 3, POOL = 24 };

static int chan[CHANNELS][2];

/* Seconds of the classic gettimeofday call (the C library's time() asks
 * for a clock this system does not have). */
static long now_s(void)
{
	struct { long sec, usec; } tv = { 0, 0 };
	syscall(78, &tv, 0);
	return tv.sec;
}

static int proc_unix_lines(void)
{
	FILE* f = fopen("/proc/net/unix", "r");
	if (!f)
		return -1;
	char line[512];
	int n = -1;
	while (fgets(line, sizeof(line), f))
		n++;
	fclose(f);
	return n;
}

static int files_in_use(void)
{
	FILE* f = fopen("/proc/sys/fs/file-nr", "r");
	int n = -1;
	if (f) {
		if (fscanf(f, "%d", &n) != 1)
			n = -1;
		fclose(f);
	}
	return n;
}

static int send_fds(int s, const int* fds, int n)
{
	char ctl[CMSG_SPACE_U(8 * sizeof(int))];
	struct iovec iov = { "stress", 6 };
	struct msghdr m = { 0, 0, &iov, 1, n ? ctl : 0, n ? CMSG_SPACE_U(n * sizeof(int)) : 0, 0 };
	struct cmsghdr* c = (struct cmsghdr*)ctl;
	c->cmsg_len = CMSG_LEN_U(n * sizeof(int));
	c->cmsg_level = SOL_SOCKET;
	c->cmsg_type = SCM_RIGHTS;
	memcpy(CMSG_DATA_U(c), fds, n * sizeof(int));
	return sendmsg(s, &m, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 ? -errno : 0;
}

static int recv_fds(int s, int* fds, int room)
{
	char ctl[CMSG_SPACE_U(8 * sizeof(int))];
	char buf[16];
	struct iovec iov = { buf, sizeof(buf) };
	struct msghdr m = { 0, 0, &iov, 1, ctl, CMSG_SPACE_U(room * sizeof(int)), 0 };
	if (recvmsg(s, &m, MSG_DONTWAIT) < 0)
		return -errno;
	if (m.msg_controllen < sizeof(struct cmsghdr))
		return 0;
	struct cmsghdr* c = (struct cmsghdr*)ctl;
	int n = (c->cmsg_len - sizeof(struct cmsghdr)) / sizeof(int);
	memcpy(fds, CMSG_DATA_U(c), n * sizeof(int));
	return n;
}

static int pool[POOL], npool;

static void pool_add(int fd)
{
	if (fd < 0)
		return;
	if (npool == POOL) {
		int i = rand() % POOL;
		close(pool[i]);
		pool[i] = fd;
		return;
	}
	pool[npool++] = fd;
}

static int pool_pick(void) { return npool ? pool[rand() % npool] : -1; }

static void pool_close_one(void)
{
	if (!npool)
		return;
	int i = rand() % npool;
	close(pool[i]);
	pool[i] = pool[--npool];
}

static void worker(int id, unsigned seed, long end)
{
	srand(seed * 31 + id);
	static const int types[] = { SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET };
	long ops = 0;
	while (now_s() < end) {
		int c = rand() % CHANNELS;
		switch (rand() % 10) {
		case 0: {
			int sv[2];
			if (socketpair(AF_UNIX, types[rand() % 3], 0, sv) == 0) {
				pool_add(sv[0]);
				pool_add(sv[1]);
			}
			break;
		}
		case 1: {
			int p[2];
			if (pipe(p) == 0) {
				pool_add(p[0]);
				pool_add(p[1]);
			}
			break;
		}
		case 2:
		case 3: {
			int fds[8], n = 1 + rand() % 4;
			for (int i = 0; i < n; i++)
				fds[i] = pool_pick();
			if (fds[0] >= 0)
				(void)send_fds(chan[c][rand() % 2], fds, n);
			break;
		}
		case 4:
		case 5: {
			int fds[8];
			int n = recv_fds(chan[c][rand() % 2], fds, 1 + rand() % 8);
			for (int i = 0; i < n; i++)
				pool_add(fds[i]);
			break;
		}
		case 6: {
			/* Over a pooled socket: to its peer, or to itself. */
			int s = pool_pick(), f = pool_pick();
			if (s >= 0)
				(void)send_fds(s, &f, 1);
			break;
		}
		case 7: {
			int s = pool_pick(), fds[8];
			if (s >= 0) {
				int n = recv_fds(s, fds, 8);
				for (int i = 0; i < n; i++)
					pool_add(fds[i]);
			}
			break;
		}
		case 8: {
			/* A listener with connections nobody accepts, or a connect. */
			char name[16];
			struct sockaddr_un a = { AF_UNIX };
			int len = snprintf(name, sizeof(name), "stress%d", rand() % 8);
			memcpy(a.sun_path + 1, name, len);
			int s = socket(AF_UNIX, rand() % 2 ? SOCK_STREAM : SOCK_SEQPACKET, 0);
			if (bind(s, &a, 3 + len) == 0)
				listen(s, 2);
			else
				fcntl(s, F_SETFL, O_NONBLOCK), connect(s, &a, 3 + len);
			pool_add(s);
			break;
		}
		default:
			pool_close_one();
			break;
		}
		ops++;
	}
	printf("worker %d: %ld operations\n", id, ops);
	_exit(0);
}

int main(int argc, char** argv)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		printf("mount /proc: %d\n", errno);
	int seconds = argc > 1 ? atoi(argv[1]) : 10;
	unsigned seed = argc > 2 ? strtoul(argv[2], 0, 0) : (unsigned)now_s();
	printf("l_unix_stress: %d s, seed %u\n", seconds, seed);
	int socks = proc_unix_lines(), files = files_in_use();
	for (int i = 0; i < CHANNELS; i++)
		socketpair(AF_UNIX, SOCK_DGRAM, 0, chan[i]);
	long end = now_s() + seconds;
	for (int i = 0; i < WORKERS; i++)
		if (fork() == 0)
			worker(i, seed, end);
	int failed = 0;
	for (int i = 0; i < WORKERS; i++) {
		int status;
		if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status))
			failed = 1;
	}
	for (int i = 0; i < CHANNELS; i++) {
		close(chan[i][0]);
		close(chan[i][1]);
	}
	/* One more release runs the collector over what is left. */
	close(socket(AF_UNIX, SOCK_DGRAM, 0));
	int socks_after = proc_unix_lines(), files_after = files_in_use();
	printf("unix socks %d -> %d, files %d -> %d\n", socks, socks_after, files, files_after);
	if (failed || socks_after != socks || files_after != files) {
		printf("FAIL (seed %u); left:\n", seed);
		FILE* f = fopen("/proc/net/unix", "r");
		char line[512];
		for (int n = 0; f && n < 40 && fgets(line, sizeof(line), f); n++)
			fputs(line, stdout);
		if (f)
			fclose(f);
		return 1;
	}
	return 0;
}
