/* Reading and writing a control file (/proc/sys, /sys) whole, with the
 * errno of the call that failed as the result. */
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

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
