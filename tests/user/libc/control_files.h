/* Reading and writing a control file (/proc/sys, /sys) whole, with the
 * errno of the call that failed as the result; and becoming the plain user
 * who tries them, with the network administration capability or without. */
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define CAP_NET_ADMIN 12
#define PR_SET_KEEPCAPS 8
int prctl(int, ...);

struct cap_header { uint32_t version; int pid; };
struct cap_data { uint32_t effective, permitted, inheritable; };

/* Bytes read into buf (NUL-terminated), or -errno of the open or the read. */
static __attribute__((unused)) int read_file(const char* path, char* buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -errno;
	ssize_t n = read(fd, buf, size - 1);
	int err = errno;
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	return n < 0 ? -err : (int)n;
}

/* Bytes written, or -errno of the open or the write. */
static __attribute__((unused)) long write_file(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, text, strlen(text));
	long r = n < 0 ? -errno : n;
	close(fd);
	return r;
}

/* uid and gid 1000, keeping only CAP_NET_ADMIN or nothing: 0, or which
 * step failed (10 keep, 11 the identity, 12 the capability set). */
static __attribute__((unused)) int become_user_1000(int keep_net_admin)
{
	if (keep_net_admin && prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0))
		return 10;
	if (setgid(1000) || setuid(1000))
		return 11;
	if (keep_net_admin) {
		struct cap_header h = { 0x20080522, 0 };
		struct cap_data d[2];
		memset(d, 0, sizeof(d));
		d[0].permitted = d[0].effective = 1u << CAP_NET_ADMIN;
		if (syscall(SYS_capset, &h, d))
			return 12;
	}
	return 0;
}
