// Small helpers shared by the in-kernel suites.
#pragma once
#include <zuvex/fcntl.h>
#include <zuvex/ktest.h>
#include <zuvex/kthread.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/types.h>

// Whether the boot asked for exact clocks (ktest_exact_clocks: instruction
// counting, so the TSC and the PIT share one clock; test_tick.cpp).
bool ktest_exact_clocks_enabled();

namespace ktest_util {

// A whole file read through the calls into buf, ended by a zero byte
// (at most size - 1 bytes; empty after a read error): the length, or the
// open's or a read's error.
inline long read_file_text(const char* path, char* buf, size_t size)
{
	long fd = sys_open(ktest_kbuf(path), O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = 0;
	for (;;) {
		long r = sys_read(static_cast<unsigned>(fd), ktest_kbuf(buf + n), size - 1 - static_cast<size_t>(n));
		if (r <= 0) {
			if (r < 0)
				n = r;
			break;
		}
		n += r;
	}
	(void)sys_close(static_cast<unsigned>(fd));
	buf[n >= 0 ? n : 0] = 0;
	return n;
}

// len bytes of text written to the file in one call (all of it by default):
// the call's result, or the open's error.
inline long write_file_text(const char* path, const char* text, size_t len = ~size_t(0))
{
	long fd = sys_open(ktest_kbuf(path), O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long r = sys_write(static_cast<unsigned>(fd), ktest_kbuf(text), len == ~size_t(0) ? strlen(text) : len);
	(void)sys_close(static_cast<unsigned>(fd));
	return r;
}

// A file made through the calls, opened with flags (which hold O_CREAT)
// and closed at once: 0, or the open's or the close's error.
inline long create_file(const char* path, int flags, unsigned mode)
{
	long fd = sys_open(ktest_kbuf(path), flags, mode);
	if (fd < 0)
		return fd;
	return sys_close(static_cast<unsigned>(fd));
}

// Bytes a routine under test must not touch are set to this.
constexpr unsigned char GUARD = 0xa5;

// How often what stands in text.
inline unsigned count_of(const char* text, const char* what)
{
	unsigned n = 0;
	size_t len = strlen(what);
	for (const char* p = strstr(text, what); p; p = strstr(p + len, what))
		n++;
	return n;
}

// The end of a test peer's thread: kthread_stop reaps the thread, so it
// waits to be told instead of returning early.
inline void wait_for_stop()
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

inline void fill(void* p, size_t n, unsigned char v)
{
	auto* b = static_cast<unsigned char*>(p);
	for (size_t i = 0; i < n; i++)
		b[i] = v;
}

// Fails t when two multi-line texts differ, naming the first line where
// they part.
inline void expect_same_lines(ktest_ctx* t, const char* what, const char* got, const char* expected)
{
	if (!strcmp(got, expected))
		return;
	const char *g = got, *e = expected;
	while (*g && *g == *e) {
		g++;
		e++;
	}
	while (g > got && g[-1] != '\n') {
		g--;
		e--;
	}
	const char* ge = strchr(g, '\n');
	const char* ee = strchr(e, '\n');
	ktest_fail(t, __FILE__, __LINE__, "%s: tree has \"%.*s\", manifest \"%.*s\"", what,
		ge ? static_cast<int>(ge - g) : static_cast<int>(strlen(g)), g,
		ee ? static_cast<int>(ee - e) : static_cast<int>(strlen(e)), e);
}

} // namespace ktest_util
