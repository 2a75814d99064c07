/* The checks of the C-library test programs: each prints the failing
 * expression with its file and line and counts it in the program's own
 * `failures`, which the program declares before its first check. */
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define CHECK(e) do { if (!(e)) { printf("%s:%d: FAIL %s\n", __FILE__, __LINE__, #e); failures++; } } while (0)
#define CHECK_EQ(a, b) do { long long _a = (long long)(a), _b = (long long)(b); if (_a != _b) { \
	printf("%s:%d: FAIL %s == %s: %lld != %lld\n", __FILE__, __LINE__, #a, #b, _a, _b); failures++; } } while (0)
/* A check that says more: a printf format and its arguments after the
 * expression. */
#define CHECK_MSG(e, ...) do { if (!(e)) { printf("%s:%d: FAIL %s: ", __FILE__, __LINE__, #e); printf(__VA_ARGS__); \
	printf("\n"); failures++; } } while (0)
/* A call that must fail with the given errno. */
#define CHECK_ERR(call, err) do { errno = 0; long r_ = (long)(call); \
	if (r_ != -1 || errno != (err)) { printf("%s:%d: FAIL %s = %ld errno %d, want %s\n", __FILE__, __LINE__, \
		#call, r_, errno, #err); failures++; } } while (0)

/* Writes text to a control file (/proc/sys, sysfs) in one write: 0 when
 * all of it was taken, -1 otherwise. */
static inline int write_control(const char* path, const char* text)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -1;
	ssize_t n = write(fd, text, strlen(text));
	close(fd);
	return n == (ssize_t)strlen(text) ? 0 : -1;
}
