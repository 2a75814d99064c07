/* The network tunables on their roots: every file of /proc/sys/net and
 * /proc/sys/sunrpc that an earlier kernel showed is still there with its
 * mode and reads (data/net_sysctl_files.txt, made by running this program
 * with "--list"); one file of every table is written by root, by a user
 * holding only the network administration capability and by a plain user.
 * The administrator writes the tables of the namespace whoever owns them;
 * the tables shared by all namespaces keep their own mode (root only); a
 * plain user writes none.  Afterwards the tree is the same as before. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int failures;
#include "../check.h"
#include "control_files.h"


enum who { ROOT, NET_ADMIN, PLAIN };
static const char* const who_name[] = { "root", "user with CAP_NET_ADMIN", "plain user" };

/* One file of each table.  value: what is written (read back afterwards
 * when readable; the old text is put back at the end); per_namespace: the
 * table belongs to the namespace, so the administrator may write it. */
static const struct {
	const char* path;
	const char* value;
	int per_namespace;
} cases[] = {
	{ "/proc/sys/net/ipv4/tcp_syn_retries", "4", 0 },
	{ "/proc/sys/net/ipv4/tcp_allowed_congestion_control", "reno", 0 },
	{ "/proc/sys/net/ipv4/route/gc_elasticity", "9", 0 },
	{ "/proc/sys/net/ipv4/route/flush", "0", 1 },
	{ "/proc/sys/net/ipv4/neigh/default/gc_thresh1", "200", 1 },
	{ "/proc/sys/net/ipv4/neigh/lo/unres_qlen", "5", 1 },
	{ "/proc/sys/sunrpc/tcp_slot_table_entries", "12", 0 },
	{ "/proc/sys/sunrpc/nfsd_debug", "3", 0 },
	/* Tables that were on these roots already. */
	{ "/proc/sys/net/core/somaxconn", "100", 1 },
	{ "/proc/sys/net/core/wmem_max", "110000", 0 },
	{ "/proc/sys/net/ipv4/icmp_ratemask", "6169", 1 },
	{ "/proc/sys/net/ipv4/conf/all/forwarding", "0", 1 },
	{ "/proc/sys/net/ipv4/ipfrag_max_dist", "70", 0 },
	{ "/proc/sys/net/unix/max_dgram_qlen", "11", 1 },
};
#define NCASES (sizeof(cases) / sizeof(cases[0]))


/* The files below a directory, "mode path" each, in walk order. */
#define MAX_FILES 1024
static char* walked[2][MAX_FILES];
static int nwalked[2];

static void walk(const char* dir, int pass)
{
	DIR* d = opendir(dir);
	if (!d) {
		printf("l_net_sysctl_roots: cannot open %s (%d)\n", dir, errno);
		failures++;
		return;
	}
	struct dirent* e;
	while ((e = readdir(d))) {
		if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
			continue;
		char path[512];
		snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
		struct stat st;
		if (lstat(path, &st)) {
			printf("l_net_sysctl_roots: %s listed but not found (%d)\n", path, errno);
			failures++;
			continue;
		}
		if (S_ISDIR(st.st_mode)) {
			walk(path, pass);
			continue;
		}
		if (st.st_mode & 0444) {
			char buf[4096];
			int n = read_file(path, buf, sizeof(buf));
			if (n < 0) {
				printf("l_net_sysctl_roots: %s does not read (%d)\n", path, n);
				failures++;
			}
		}
		if (nwalked[pass] < MAX_FILES &&
			asprintf(&walked[pass][nwalked[pass]], "%04o %s", (unsigned)(st.st_mode & 07777), path) > 0)
			nwalked[pass]++;
	}
	closedir(d);
}

static void walk_all(int pass)
{
	walk("/proc/sys/net", pass);
	walk("/proc/sys/sunrpc", pass);
}

static int in_walk(int pass, const char* line)
{
	for (int i = 0; i < nwalked[pass]; i++)
		if (!strcmp(walked[pass][i], line))
			return 1;
	return 0;
}

/* Every line of the list of files an earlier kernel had is in the walk. */
static void check_against_list(const char* list)
{
	FILE* f = fopen(list, "r");
	if (!f) {
		printf("l_net_sysctl_roots: no list %s\n", list);
		failures++;
		return;
	}
	char line[512];
	int n = 0;
	while (fgets(line, sizeof(line), f)) {
		line[strcspn(line, "\n")] = 0;
		if (!line[0] || line[0] == '#')
			continue;
		n++;
		if (!in_walk(0, line)) {
			printf("l_net_sysctl_roots: gone or changed: %s\n", line);
			failures++;
		}
	}
	fclose(f);
	CHECK(n > 100);
}

/* The write's expected result for one caller. */
static long expected(enum who w, size_t i)
{
	if (w == ROOT || (w == NET_ADMIN && cases[i].per_namespace))
		return (long)strlen(cases[i].value);
	return -EACCES;
}

static char saved[NCASES][256];

/* Writes every case as w; a successful write of a readable file reads
 * back as written, and a refused one leaves the old text. */
static void write_cases(enum who w)
{
	for (size_t i = 0; i < NCASES; i++) {
		char before[256], after[256];
		int readable = read_file(cases[i].path, before, sizeof(before)) >= 0;
		long got = write_file(cases[i].path, cases[i].value);
		long want = expected(w, i);
		if (got != want) {
			printf("l_net_sysctl_roots: %s writing %s gave %ld, want %ld\n", who_name[w], cases[i].path, got,
				want);
			failures++;
		}
		if (!readable)
			continue;
		CHECK(read_file(cases[i].path, after, sizeof(after)) >= 0);
		char want_text[256];
		snprintf(want_text, sizeof(want_text), "%s\n", cases[i].value);
		if (strcmp(after, got > 0 ? want_text : before)) {
			printf("l_net_sysctl_roots: %s: %s reads \"%s\" after the write\n", who_name[w], cases[i].path,
				after);
			failures++;
		}
		/* Put the old value back when this write changed it. */
		if (got > 0 && w == ROOT)
			CHECK(write_file(cases[i].path, saved[i]) == (long)strlen(saved[i]));
	}
}

/* In a child: uid 1000, with only CAP_NET_ADMIN or with nothing. */
static int child(enum who w)
{
	failures = 0;   /* the parent's count is not this child's */
	int r = become_user_1000(w == NET_ADMIN);
	if (r)
		return r;
	write_cases(w);
	return failures != 0;
}

int main(int argc, char** argv)
{
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		printf("l_net_sysctl_roots: mounting /proc: %d\n", errno);
	walk_all(0);
	if (argc > 1 && !strcmp(argv[1], "--list")) {
		for (int i = 0; i < nwalked[0]; i++)
			printf("%s\n", walked[0][i]);
		return 0;
	}
	check_against_list(argc > 1 ? argv[1] : "/tests/net_sysctl_files.txt");

	for (size_t i = 0; i < NCASES; i++) {
		saved[i][0] = 0;
		if (read_file(cases[i].path, saved[i], sizeof(saved[i])) < 0)
			strcpy(saved[i], cases[i].value);
	}
	write_cases(ROOT);
	for (enum who w = NET_ADMIN; w <= PLAIN; w++) {
		pid_t c = fork();
		if (c == 0)
			_exit(child(w));
		int st = 0;
		CHECK(waitpid(c, &st, 0) == c);
		if (!WIFEXITED(st) || WEXITSTATUS(st)) {
			printf("l_net_sysctl_roots: the %s child failed (%x)\n", who_name[w], st);
			failures++;
		}
	}
	/* The administrator's writes stay; put every value back. */
	for (size_t i = 0; i < NCASES; i++)
		(void)write_file(cases[i].path, saved[i]);

	walk_all(1);
	CHECK_EQ(nwalked[1], nwalked[0]);
	for (int i = 0; i < nwalked[0]; i++)
		if (!in_walk(1, walked[0][i])) {
			printf("l_net_sysctl_roots: %s went away during the test\n", walked[0][i]);
			failures++;
		}
	printf("l_net_sysctl_roots: %d files, %d failures\n", nwalked[0], failures);
	return failures != 0;
}
