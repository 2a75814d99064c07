/* /proc/<pid>/stat, status, statm and maps of this process and of a child
 * agree with what the process knows about itself. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"

static int slurp(const char* path, char* buf, int size, int piece)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	int n = 0, r;
	while (n < size - 1 && (r = read(fd, buf + n, piece < size - 1 - n ? piece : size - 1 - n)) > 0)
		n += r;
	close(fd);
	buf[n] = 0;
	return n;
}

struct stat_line {
	int pid, ppid, pgrp, session;
	char comm[32], state;
	unsigned long vsize;
	long rss;
};

static int parse_stat(const char* text, struct stat_line* s)
{
	const char* open_paren = strchr(text, '(');
	const char* close_paren = strrchr(text, ')');
	if (!open_paren || !close_paren)
		return -1;
	s->pid = atoi(text);
	int len = close_paren - open_paren - 1;
	memcpy(s->comm, open_paren + 1, len);
	s->comm[len] = 0;
	/* Fields after the name: 3 state, 4 ppid, 5 pgrp, 6 session, ... 23 vsize, 24 rss. */
	const char* p = close_paren + 2;
	s->state = *p;
	char* end;
	long f[30];
	p += 2;
	for (int i = 4; i <= 24; i++) {
		f[i] = strtol(p, &end, 10);
		if (end == p)
			return -1;
		p = end;
	}
	s->ppid = f[4];
	s->pgrp = f[5];
	s->session = f[6];
	/* vsize can exceed LONG_MAX in principle: reparse as unsigned. */
	p = close_paren + 4;
	for (int i = 4; i < 23; i++) {
		strtol(p, &end, 10);
		p = end;
	}
	s->vsize = strtoul(p, &end, 10);
	s->rss = strtol(end, NULL, 10);
	return 0;
}

static const char* field(const char* text, const char* label)
{
	const char* p = strstr(text, label);
	return p ? p + strlen(label) : "";
}

static void check_views(int pid, int ppid, char state, const char* comm)
{
	char path[64], buf[8192], buf2[8192];
	struct stat_line s;
	snprintf(path, sizeof(path), "/proc/%d/stat", pid);
	CHECK(slurp(path, buf, sizeof(buf), 4096) > 0);
	CHECK(parse_stat(buf, &s) == 0);
	CHECK(s.pid == pid);
	CHECK(s.ppid == ppid);
	CHECK(s.state == state);
	CHECK(!strcmp(s.comm, comm));
	CHECK(s.pgrp == getpgid(pid));
	CHECK(s.session == getsid(pid));
	CHECK(s.vsize > 0);
	/* A whole line: 44 fields after the pid and name. */
	int spaces = 0;
	for (char* c = strrchr(buf, ')'); *c; c++)
		spaces += *c == ' ';
	CHECK(spaces == 42);
	CHECK(buf[strlen(buf) - 1] == '\n');

	snprintf(path, sizeof(path), "/proc/%d/statm", pid);
	CHECK(slurp(path, buf, sizeof(buf), 4096) > 0);
	unsigned long size, res, shared, text, lib, data, dt;
	CHECK(sscanf(buf, "%lu %lu %lu %lu %lu %lu %lu", &size, &res, &shared, &text, &lib, &data, &dt) == 7);
	CHECK(size * 4096 == s.vsize);
	/* The reader touches pages of its own between the two reads. */
	CHECK(res + 16 >= (unsigned long)s.rss && (unsigned long)s.rss + 16 >= res);
	CHECK(lib == 0 && dt == 0);

	snprintf(path, sizeof(path), "/proc/%d/status", pid);
	CHECK(slurp(path, buf, sizeof(buf), 4096) > 0);
	CHECK(!strncmp(buf, "Name:\t", 6) && !strncmp(buf + 6, comm, strlen(comm)));
	CHECK(atoi(field(buf, "\nPid:\t")) == pid);
	CHECK(atoi(field(buf, "\nTgid:\t")) == pid);
	CHECK(atoi(field(buf, "\nPPid:\t")) == ppid);
	CHECK(*field(buf, "\nState:\t") == state);
	CHECK(strtoul(field(buf, "\nVmSize:\t"), NULL, 10) <= size * 4);
	unsigned long rss_kb = strtoul(field(buf, "\nVmRSS:\t"), NULL, 10);
	CHECK(rss_kb + 64 >= res * 4 && res * 4 + 64 >= rss_kb);
	char uidline[64];
	snprintf(uidline, sizeof(uidline), "\nUid:\t%d\t%d\t", getuid(), geteuid());
	CHECK(strstr(buf, uidline) != NULL);
	CHECK(strstr(buf, "\nSigBlk:\t") && strlen(field(buf, "\nSigBlk:\t")) > 16 && field(buf, "\nSigBlk:\t")[16] == '\n');
	CHECK(strstr(buf, "\nCapEff:\t") != NULL);
	CHECK(strstr(buf, "nonvoluntary_ctxt_switches:\t") != NULL);

	/* maps read in 100-byte pieces equals maps read at once. */
	snprintf(path, sizeof(path), "/proc/%d/maps", pid);
	int n1 = slurp(path, buf, sizeof(buf), 4096);
	int n2 = slurp(path, buf2, sizeof(buf2), 100);
	CHECK(n1 > 0 && n1 == n2 && !strcmp(buf, buf2));
	CHECK(strstr(buf, "[stack]") != NULL);
}

int main(void)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY) {
		printf("mount proc: %d\n", errno);
		return 1;
	}
	/* Areas this process maps itself, at known places. */
	void* anon = mmap((void*)0x30000000, 5 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	CHECK(anon == (void*)0x30000000);
	memset(anon, 1, 4096);
	int fd = open("/proc/self/exe", O_RDONLY);
	if (fd < 0)
		fd = open("/tests/l_procstat", O_RDONLY);
	CHECK(fd >= 0);
	void* fmap = mmap((void*)0x31000000, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 4096);
	CHECK(fmap == (void*)0x31000000);

	check_views(getpid(), getppid(), 'R', "l_procstat");

	char buf[8192];
	CHECK(slurp("/proc/self/maps", buf, sizeof(buf), 4096) > 0);
	if (!strstr(buf, "30000000-30005000 rw-p 00000000 00:00 0 \n"))
		printf("%s", buf);
	CHECK(strstr(buf, "30000000-30005000 rw-p 00000000 00:00 0 \n") != NULL);
	char* line = strstr(buf, "31000000-31001000 r--s 00001000 ");
	CHECK(line != NULL);
	if (line) {
		char* nl = strchr(line, '\n');
		*nl = 0;
		/* The name starts at column 49 (after at least one space). */
		CHECK(strlen(line) > 49 && line[48] == ' ' && line[49] == '/');
		CHECK(strstr(line, "l_procstat") != NULL);
		*nl = '\n';
	}
	/* The self link names this process. */
	char self[32], want[32];
	int n = readlink("/proc/self", self, sizeof(self) - 1);
	CHECK(n > 0);
	self[n > 0 ? n : 0] = 0;
	snprintf(want, sizeof(want), "%d", getpid());
	CHECK(!strcmp(self, want));

	/* A child blocked in a read sleeps; its parent is this process. */
	int p[2];
	CHECK(pipe(p) == 0);
	pid_t child = fork();
	if (child == 0) {
		char c;
		close(p[1]);
		read(p[0], &c, 1);
		_exit(0);
	}
	close(p[0]);
	usleep(100000);
	check_views(child, getpid(), 'S', "l_procstat");
	/* munmap shows in the child's view only for the child: its own copy. */
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/maps", child);
	CHECK(slurp(path, buf, sizeof(buf), 4096) > 0);
	CHECK(strstr(buf, "30000000-30005000 rw-p") != NULL);
	write(p[1], "x", 1);
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	/* A reaped child's directory is gone. */
	snprintf(path, sizeof(path), "/proc/%d/stat", child);
	int gone = slurp(path, buf, sizeof(buf), 4096);
	if (gone != -ENOENT)
		printf("after reaping: %d %s\n", gone, gone > 0 ? buf : "");
	CHECK(gone == -ENOENT);

	printf("l_procstat: %d failed\n", failures);
	return failures ? 1 : 0;
}
