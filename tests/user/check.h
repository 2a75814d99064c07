/* The checks of the C-library test programs: each prints the failing
 * expression with its file and line and counts it in the program's own
 * `failures`, which the program declares before its first check.  A
 * program that runs named cases sets `check_case` to tag its failures. */
#pragma once
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

/* The case a program is running, or NULL: when set, each failure line
 * names it in brackets. */
static const char* check_case __attribute__((unused));

/* The head of a failure line: where, and the case when one is set. */
static inline void check_fail_head(const char* file, int line)
{
	if (check_case)
		printf("%s:%d: [%s] FAIL ", file, line, check_case);
	else
		printf("%s:%d: FAIL ", file, line);
}

#define CHECK(e) do { if (!(e)) { check_fail_head(__FILE__, __LINE__); printf("%s\n", #e); failures++; } } while (0)
/* A check of a call that sets errno when it fails: the failure line
 * carries the errno and its text. */
#define CHECK_ERRNO(e) do { if (!(e)) { int e_ = errno; check_fail_head(__FILE__, __LINE__); \
	printf("%s (errno %d %s)\n", #e, e_, strerror(e_)); failures++; } } while (0)
/* Equal values; a left side of -1 (a failed call) also shows errno. */
static inline void check_eq_fail(const char* file, int line, const char* as, const char* bs, long long a, long long b)
{
	int e = errno;
	check_fail_head(file, line);
	printf("%s == %s: %lld != %lld", as, bs, a, b);
	if (a == -1)
		printf(" (errno %d %s)", e, strerror(e));
	printf("\n");
}
#define CHECK_EQ(a, b) do { long long _a = (long long)(a), _b = (long long)(b); if (_a != _b) { \
	check_eq_fail(__FILE__, __LINE__, #a, #b, _a, _b); failures++; } } while (0)
/* A check that says more: a printf format and its arguments after the
 * expression. */
#define CHECK_MSG(e, ...) do { if (!(e)) { check_fail_head(__FILE__, __LINE__); printf("%s: ", #e); \
	printf(__VA_ARGS__); printf("\n"); failures++; } } while (0)
/* A call that must fail with the given errno. */
#define CHECK_ERR(call, err) do { errno = 0; long r_ = (long)(call); \
	if (r_ != -1 || errno != (err)) { int e_ = errno; check_fail_head(__FILE__, __LINE__); \
		printf("%s = %ld errno %d, want %s\n", #call, r_, e_, #err); failures++; } } while (0)
/* A call's result: want >= 0 is the value it must return, want < 0 the
 * negated errno it must fail with. */
#define CHECK_RES(call, want) do { errno = 0; long r_ = (long)(call); long w_ = (want); \
	if ((w_ < 0 ? (r_ != -1 || errno != -w_) : r_ != w_)) { int e_ = errno; check_fail_head(__FILE__, __LINE__); \
		printf("%s = %ld errno %d, want %ld\n", #call, r_, e_, w_); failures++; } } while (0)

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
