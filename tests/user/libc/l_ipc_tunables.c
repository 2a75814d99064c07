/* The System V IPC tunables through /proc/sys/kernel and the binary
 * sysctl call: kernel.sem's four values, msgmni computed from low memory
 * (one queue per 1/32 of it, 16 KiB each), writing msgmni turning
 * auto_msgmni off, auto_msgmni's bounds and recompute, and the binary
 * strategy's short reads. */
#include "ipc_probe.h"

struct sysctl_args_abi { int* name; int nlen; void* oldval; size_t* oldlenp; void* newval; size_t newlen;
	unsigned long unused[4]; };

static long bin_sysctl(int* name, int nlen, void* oldval, size_t* oldlenp, void* newval, size_t newlen)
{
	struct sysctl_args_abi a = { name, nlen, oldval, oldlenp, newval, newlen, { 0 } };
	long r = syscall(149, &a);
	return r < 0 ? -errno : r;
}

static long read_long(const char* path)
{
	char buf[128];
	if (slurp(path, buf, sizeof(buf)) <= 0)
		return -1;
	return atol(buf);
}

/* msgmni as the kernel computes it from the low memory /proc/meminfo shows. */
static long expected_msgmni(void)
{
	static char buf[4096];
	CHECK(slurp("/proc/meminfo", buf, sizeof(buf)) > 0);
	char* t = strstr(buf, "MemTotal:");
	char* h = strstr(buf, "HighTotal:");
	unsigned long total = t ? strtoul(t + 9, NULL, 10) : 0, high = h ? strtoul(h + 10, NULL, 10) : 0;
	unsigned long pages = (total - high) / 4;
	unsigned long allowed = ((pages >> 5) * 4096) >> 14;
	return allowed <= 15 ? 16 : allowed > 32768 ? 32768 : (long)allowed;
}

int main(int argc, char** argv)
{
	mount_proc();
	char buf[256];
	/* Computed at boot, before the start-up code's pages were freed: at
	 * most a queue or two below what the memory now gives. */
	long boot = read_long("/proc/sys/kernel/msgmni");
	long now = expected_msgmni();
	CHECK(boot <= now && boot >= now - 2);
	if (argc > 2) {
		/* The memory size's range for this boot, given by the set. */
		CHECK(boot >= atol(argv[1]) && boot <= atol(argv[2]));
		printf("l_ipc_tunables: msgmni %ld\n", boot);
	}
	CHECK(slurp("/proc/sys/kernel/sem", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "250\t32000\t32\t128\n"));
	CHECK_EQ(read_long("/proc/sys/kernel/auto_msgmni"), 1);
	CHECK_EQ(read_long("/proc/sys/kernel/msgmax"), 8192);
	CHECK_EQ(read_long("/proc/sys/kernel/msgmnb"), 16384);
	CHECK_EQ(read_long("/proc/sys/kernel/shmmax"), 33554432);
	CHECK_EQ(read_long("/proc/sys/kernel/shmall"), 2097152);
	CHECK_EQ(read_long("/proc/sys/kernel/shmmni"), 4096);

	/* msgmni by hand: taken off the automatic recompute, and it limits creation. */
	CHECK(put_text("/proc/sys/kernel/msgmni", "64") > 0);
	CHECK_EQ(read_long("/proc/sys/kernel/msgmni"), 64);
	CHECK_EQ(read_long("/proc/sys/kernel/auto_msgmni"), 0);
	CHECK(put_text("/proc/sys/kernel/msgmni", "2") > 0);
	long q1 = k_msgget(0, 0600), q2 = k_msgget(0, 0600);
	CHECK(q1 >= 0 && q2 >= 0);
	CHECK_EQ(k_msgget(0, 0600), -ENOSPC);
	CHECK_EQ(k_msgctl(q1, K_IPC_RMID, NULL), 0);
	CHECK_EQ(k_msgctl(q2, K_IPC_RMID, NULL), 0);
	/* auto_msgmni back on recomputes; writing 1 again changes nothing; 2 is refused. */
	CHECK(put_text("/proc/sys/kernel/auto_msgmni", "1") > 0);
	CHECK_EQ(read_long("/proc/sys/kernel/msgmni"), now);
	CHECK_EQ(read_long("/proc/sys/kernel/auto_msgmni"), 1);
	CHECK(put_text("/proc/sys/kernel/auto_msgmni", "1") > 0);
	CHECK_EQ(read_long("/proc/sys/kernel/auto_msgmni"), 1);
	CHECK_EQ(put_text("/proc/sys/kernel/auto_msgmni", "2"), -EINVAL);
	CHECK_EQ(read_long("/proc/sys/kernel/auto_msgmni"), 1);
	CHECK(put_text("/proc/sys/kernel/auto_msgmni", "0") > 0);
	CHECK_EQ(read_long("/proc/sys/kernel/auto_msgmni"), 0);
	CHECK_EQ(read_long("/proc/sys/kernel/msgmni"), now);
	CHECK(put_text("/proc/sys/kernel/auto_msgmni", "1") > 0);

	/* The binary call: kernel (1) msgmax (35), a 2-byte read. */
	int msgmax[] = { 1, 35 };
	unsigned char part[4] = { 0xaa, 0xaa, 0xaa, 0xaa };
	size_t len = 2;
	CHECK_EQ(bin_sysctl(msgmax, 2, part, &len, NULL, 0), 0);
	CHECK_EQ(len, 2);
	CHECK(part[0] == (8192 & 0xff) && part[1] == (8192 >> 8) && part[2] == 0xaa);
	int sem[] = { 1, 43 }, vals[4];
	len = sizeof(vals);
	CHECK_EQ(bin_sysctl(sem, 2, vals, &len, NULL, 0), 0);
	CHECK(len == 16 && vals[0] == 250 && vals[1] == 32000 && vals[2] == 32 && vals[3] == 128);
	int shmmni[] = { 1, 45 }, v = 100;
	CHECK_EQ(bin_sysctl(shmmni, 2, NULL, NULL, &v, sizeof(v)), 0);
	CHECK_EQ(read_long("/proc/sys/kernel/shmmni"), 100);
	v = 4096;
	CHECK_EQ(bin_sysctl(shmmni, 2, NULL, NULL, &v, sizeof(v)), 0);
	/* A binary write of msgmni takes it off the recompute too. */
	int msgmni[] = { 1, 42 };
	v = 77;
	CHECK_EQ(bin_sysctl(msgmni, 2, NULL, NULL, &v, sizeof(v)), 0);
	CHECK_EQ(read_long("/proc/sys/kernel/msgmni"), 77);
	CHECK_EQ(read_long("/proc/sys/kernel/auto_msgmni"), 0);
	CHECK_EQ(bin_sysctl(msgmax, 2, (void*)4, &len, NULL, 0), -EFAULT);
	CHECK(put_text("/proc/sys/kernel/auto_msgmni", "1") > 0);
	CHECK_EQ(read_long("/proc/sys/kernel/msgmni"), now);

	printf("l_ipc_tunables: %d failed\n", failures);
	return failures ? 1 : 0;
}
