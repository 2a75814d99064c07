/* Boot options of the tick and signal code, from a boot with
 * "ntp_tick_adj=-2000 print-fatal-signals=1": the tick option is claimed
 * (it does not reach the first program's environment, as unclaimed words
 * do), and the signal option shows in /proc/sys/kernel/print-fatal-signals
 * and makes a fatal core-dumping signal reported in the kernel log. */
#include "zrt.h"

enum { NR_mount = 21, NR_mkdir_ = 39, NR_syslog = 103 };

static char buf[64];
static char log[65536];

int main(int argc, char** argv, char** envp)
{
	(void)argc;
	(void)argv;
	int claimed = 1;
	for (char** e = envp; *e; e++)
		if (!z_strncmp(*e, "ntp_tick_adj", 12))
			claimed = 0;
	/* print_fatal_signals_option_never_showed: the sysctl had its own variable. */
	CHECK(claimed);
	SYS2(NR_mkdir_, "/proc", 0555);
	long m = SYS5(NR_mount, "proc", "/proc", "proc", 0, 0);
	CHECK(m == 0 || m == -16);
	int fd = (int)z_open("/proc/sys/kernel/print-fatal-signals", O_RDONLY, 0);
	CHECK(fd >= 0);
	long n = z_read(fd, buf, sizeof(buf) - 1);
	CHECK_EQ(n, 2);
	CHECK(!memcmp(buf, "1\n", 2));
	z_close(fd);
	/* A child that faults: the log gets the report. */
	long pid = z_fork();
	if (pid == 0) {
		*(volatile int*)0 = 1;
		z_exit(0);
	}
	int status = 0;
	CHECK_EQ(z_waitpid((pid_t)pid, &status, 0), pid);
	CHECK_EQ(status & 0x7f, SIGSEGV);
	long len = SYS3(NR_syslog, 3, log, sizeof(log) - 1);   /* read the whole ring */
	CHECK(len > 0);
	log[len > 0 ? len : 0] = 0;
	char want[64];
	z_snprintf(want, sizeof(want), "t_boot_options/%ld: potentially unexpected fatal signal 11.", pid);
	int found = 0;
	for (long i = 0; i + (long)z_strlen(want) <= len && !found; i++)
		found = !memcmp(log + i, want, z_strlen(want));
	CHECK(found);
	z_test_done();
}
