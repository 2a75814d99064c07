// Event counters read and written as descriptors, and the kernel side
// that signals them (asynchronous I/O completions).
#pragma once
#include <zuvex/fs.h>

constexpr int EFD_CLOEXEC = O_CLOEXEC, EFD_NONBLOCK = O_NONBLOCK;
// Writes never take the counter past this; a kernel addition may take it
// one further, to the value readers see as an error condition.
constexpr u64 EVENTFD_WRITE_MAX = ~0ull - 1;

// The eventfd behind fd with a reference: -EBADF when fd is not open,
// -EINVAL when it is not an eventfd (as error pointers).
[[nodiscard]] file* eventfd_file_get(int fd);
// Adds n (clamped so that the counter stops at 2^64 - 1) and wakes one
// waiter; never sleeps, so interrupt handlers may call it.  The amount
// added, or -EINVAL for a negative n.
int eventfd_signal_count(file* f, int n);
