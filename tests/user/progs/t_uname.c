/* The system names: uname reports "Zuvex" with a release of at least
 * 3.2 (what C libraries require), and the host name can be set. */
#include "zrt.h"

enum { NR_sethostname = 74 };

struct utsname {
	char sysname[65], nodename[65], release[65], version[65], machine[65], domainname[65];
};

int main(int argc, char** argv, char** envp)
{
	struct utsname u;
	memset(&u, 0x7f, sizeof(u));
	CHECK_EQ(SYS1(NR_uname, &u), 0);
	CHECK_EQ(z_strcmp(u.sysname, "Zuvex"), 0);
	CHECK_EQ(z_strcmp(u.machine, "i386"), 0);
	long major = z_atol(u.release);
	const char* dot = z_strchr(u.release, '.');
	long minor = dot ? z_atol(dot + 1) : 0;
	CHECK(major > 3 || (major == 3 && minor >= 2));
	CHECK(z_strncmp(u.version, "#", 1) == 0);
	CHECK_EQ(SYS2(NR_sethostname, "zuvex-test", 10), 0);
	CHECK_EQ(SYS1(NR_uname, &u), 0);
	CHECK_EQ(z_strcmp(u.nodename, "zuvex-test"), 0);
	CHECK_EQ(SYS2(NR_sethostname, "x", 65), -EINVAL);
	CHECK_EQ(SYS1(NR_uname, (void*)0xDD000000), -EFAULT);
	z_test_done();
}
