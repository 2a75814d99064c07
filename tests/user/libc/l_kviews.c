/* Kernel-wide views and the PM QoS devices: /sys/kernel/notes (one GNU
 * build-id note, printed for the host to compare with the image),
 * /proc/config.gz (a gzip stream, read whole at any offset),
 * uevent_helper's length limit, an unimplemented call, and the three
 * PM QoS misc devices with requirements from two processes. */
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include "probe_check.h"

static void notes(void)
{
	int n = slurp("/sys/kernel/notes");
	CHECK_MSG(n == 36, "notes size %d", n);
	if (n < 36)
		return;
	uint32_t w[3];
	memcpy(w, buf, sizeof(w));
	CHECK_MSG(w[0] == 4 && w[1] == 20 && w[2] == 3, "note header %u %u %u", w[0], w[1], w[2]);
	CHECK_MSG(!memcmp(buf + 12, "GNU", 4), "note owner");
	printf("kviews: notes ");
	for (int i = 0; i < n; i++)
		printf("%02x", (unsigned char)buf[i]);
	printf("\n");
	/* A read past the end gives nothing; one from the middle its tail. */
	int fd = open("/sys/kernel/notes", O_RDONLY);
	char tail[64];
	CHECK_MSG(pread(fd, tail, sizeof(tail), 36) == 0, "read at the end");
	CHECK_MSG(pread(fd, tail, sizeof(tail), 30) == 6 && !memcmp(tail, buf + 30, 6), "read from offset 30");
	close(fd);
}

static void config(void)
{
	struct stat st;
	CHECK_MSG(stat("/proc/config.gz", &st) == 0 && (st.st_mode & 0777) == 0444, "config.gz mode %o", st.st_mode);
	int n = slurp("/proc/config.gz");
	CHECK_MSG(n > 18 && (unsigned char)buf[0] == 0x1f && (unsigned char)buf[1] == 0x8b, "gzip magic (%d bytes)", n);
	CHECK_MSG(st.st_size == n, "size %lld, read %d", (long long)st.st_size, n);
	/* Small reads at odd offsets give the same stream. */
	int fd = open("/proc/config.gz", O_RDONLY);
	char piece[7];
	int off = 0, r, same = 1;
	while ((r = read(fd, piece, sizeof(piece))) > 0) {
		if (memcmp(piece, buf + off, r))
			same = 0;
		off += r;
	}
	close(fd);
	CHECK_MSG(same && off == n, "piecewise read: %d bytes", off);
}

static void uevent_helper(void)
{
	char path[300];
	int fd = open("/sys/kernel/uevent_helper", O_WRONLY);
	CHECK_MSG(fd >= 0, "open uevent_helper");
	memset(path, 'a', sizeof(path));
	path[0] = '/';
	CHECK_MSG(write(fd, path, 256) == -1 && errno == ENOENT, "256 bytes: errno %d", errno);
	CHECK_MSG(write(fd, path, 255) == 255, "255 bytes");
	close(fd);
	CHECK_MSG(slurp("/sys/kernel/uevent_helper") == 256, "helper read back");
	fd = open("/sys/kernel/uevent_helper", O_WRONLY);
	CHECK_MSG(write(fd, "/sbin/mdev\n", 11) == 11, "path with a newline");
	close(fd);
	CHECK_MSG(slurp("/sys/kernel/uevent_helper") > 0 && !strcmp(buf, "/sbin/mdev\n"), "stored without its newline: %s", buf);
	fd = open("/sys/kernel/uevent_helper", O_WRONLY);
	CHECK_MSG(write(fd, "\n", 1) == 1, "cleared");
	close(fd);
	CHECK_MSG(slurp("/sys/kernel/uevent_seqnum") > 0 && strtoull(buf, 0, 10) > 0, "seqnum %s", buf);
	errno = 0;
	CHECK_MSG(syscall(17) == -1 && errno == ENOSYS, "call 17: errno %d", errno);
}

/* The misc devices' dynamic minors, from /proc/misc. */
static int qos_node(const char* name, const char* node)
{
	if (slurp("/proc/misc") <= 0)
		return -1;
	for (char* line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) {
		int minor;
		char n[64];
		if (sscanf(line, "%d %63s", &minor, n) == 2 && !strcmp(n, name)) {
			unlink(node);
			return mknod(node, S_IFCHR | 0600, makedev(10, minor));
		}
	}
	return -1;
}

static int put(int fd, int32_t v) { return write(fd, &v, sizeof(v)); }

static void pm_qos(void)
{
	static const char* names[] = { "cpu_dma_latency", "network_latency", "network_throughput" };
	char node[64];
	for (int i = 0; i < 3; i++) {
		snprintf(node, sizeof(node), "/dev/%s", names[i]);
		CHECK_MSG(qos_node(names[i], node) == 0, "node for %s", names[i]);
	}
	int lat = open("/dev/network_latency", O_RDWR);
	CHECK_MSG(lat >= 0, "open network_latency: %d", errno);
	CHECK_MSG(put(lat, 100) == 4, "write 100");
	int32_t v = 5;
	CHECK_MSG(write(lat, &v, 3) == -1 && errno == EINVAL, "3 bytes: errno %d", errno);
	int64_t wide = 5;
	CHECK_MSG(write(lat, &wide, 8) == -1 && errno == EINVAL, "8 bytes: errno %d", errno);
	/* A second process's lower requirement wins while it holds its file,
	 * and goes with its close; a second file of one process is its own. */
	int to_child[2], to_parent[2];
	CHECK_MSG(pipe(to_child) == 0 && pipe(to_parent) == 0, "pipes");
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open("/dev/network_latency", O_RDWR);
		char c = put(fd, 50) == 4 ? 'y' : 'n';
		write(to_parent[1], &c, 1);
		read(to_child[0], &c, 1);
		_exit(0);
	}
	char c = 0;
	CHECK_MSG(read(to_parent[0], &c, 1) == 1 && c == 'y', "child's write");
	int fd2 = open("/dev/network_latency", O_RDWR);
	CHECK_MSG(put(fd2, 70) == 4, "second file of one process");
	/* The kernel-side target is what an in-kernel suite reads; here the
	 * requirement set is shown by the files' lifetimes: closing the
	 * parent's second file must not drop the first. */
	close(fd2);
	CHECK_MSG(put(lat, 90) == 4, "the first file still updates");
	write(to_child[1], "x", 1);
	int st;
	waitpid(pid, &st, 0);
	CHECK_MSG(WIFEXITED(st) && WEXITSTATUS(st) == 0, "child status %x", st);
	close(lat);
	int tp = open("/dev/network_throughput", O_WRONLY);
	CHECK_MSG(tp >= 0 && put(tp, -1) == 4, "throughput default request");
	close(tp);
}

/* /sys/firmware/memmap against the map the boot printed as the firmware's
 * ("BIOS-e820:" lines of the kernel log): same ranges, in order, with the
 * end inclusive and the type named as /proc/iomem names it. */
static void memmap(void)
{
	static char log[1 << 17];
	int n = klogctl(3, log, sizeof(log) - 1);
	CHECK_MSG(n > 0, "klogctl: errno %d", errno);
	if (n <= 0)
		return;
	log[n] = 0;
	static const char* kinds[][2] = { { "(usable)", "System RAM" }, { "(reserved)", "reserved" },
		{ "(ACPI data)", "ACPI Tables" }, { "(ACPI NVS)", "ACPI Non-volatile Storage" },
		{ "(unusable)", "Unusable memory" } };
	int i = 0;
	for (char* p = log; (p = strstr(p, "BIOS-e820: ")); i++) {
		unsigned long long start, end;
		char kind[32] = "";
		p += strlen("BIOS-e820: ");
		if (sscanf(p, "%llx - %llx %31[^\n]", &start, &end, kind) != 3)
			break;
		const char* type = "reserved";
		for (unsigned k = 0; k < sizeof(kinds) / sizeof(kinds[0]); k++)
			if (!strcmp(kind, kinds[k][0]))
				type = kinds[k][1];
		char path[64], want[64];
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/start", i);
		snprintf(want, sizeof(want), "0x%llx\n", start);
		CHECK_MSG(slurp(path) > 0 && !strcmp(buf, want), "%s: %s, printed %s", path, buf, want);
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/end", i);
		snprintf(want, sizeof(want), "0x%llx\n", end - 1);
		CHECK_MSG(slurp(path) > 0 && !strcmp(buf, want), "%s: %s, printed end %llx", path, buf, end);
		snprintf(path, sizeof(path), "/sys/firmware/memmap/%d/type", i);
		snprintf(want, sizeof(want), "%s\n", type);
		CHECK_MSG(slurp(path) > 0 && !strcmp(buf, want), "%s: %s, printed %s", path, buf, kind);
	}
	CHECK_MSG(i >= 2, "%d ranges printed", i);
	char path[64];
	snprintf(path, sizeof(path), "/sys/firmware/memmap/%d", i);
	CHECK_MSG(access(path, F_OK) != 0, "%s: more ranges than the boot printed", path);
	printf("kviews: %d firmware ranges\n", i);
}

int main(void)
{
	mkdir("/proc", 0555);
	mkdir("/sys", 0555);
	mount("proc", "/proc", "proc", 0, 0);
	mount("sysfs", "/sys", "sysfs", 0, 0);
	notes();
	config();
	memmap();
	uevent_helper();
	pm_qos();
	printf("l_kviews: %d failures\n", failures);
	return failures != 0;
}
