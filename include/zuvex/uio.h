// User I/O vectors and the write side's iterator over them.
#pragma once
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

// One segment of a vector: user memory.  A kernel user of the vector
// paths (kernel_sendmsg, kernel_recvmsg, the RPC transports) runs with the
// kernel's address limit and says so where it builds a segment, through
// kernel_iovec.
struct iovec {
	user_ptr<void> iov_base;
	size_t iov_len;

	// The segment's start n bytes on.
	user_ptr<char> at(size_t n) const { return iov_base.cast<char>() + static_cast<long>(n); }
	// Consumes n bytes from the front.
	void advance(size_t n)
	{
		iov_base = at(n);
		iov_len -= n;
	}
};
// A segment over a kernel buffer, for the paths that lift the address limit.
inline iovec kernel_iovec(void* base, size_t len) { return { user_ptr<void>(base), len }; }
static_assert(sizeof(iovec) == 8 && __is_trivially_copyable(iovec), "copied in from the caller's vector");
constexpr int UIO_MAXIOV = 1024, UIO_FASTIOV = 8;

// Direction of a check: the kernel writes into the user segments (a read)
// or reads from them (a write).
constexpr int VERIFY_READ = 0, VERIFY_WRITE = 1;

struct iov_iter {
	const iovec* iov;
	unsigned long nr_segs;
	size_t iov_offset;          // within the current segment
	size_t count;               // bytes left in total
};

// The total of a vector, or -EINVAL for lengths with bit 31 set; the
// first segment outside the address limit is -EFAULT, a later one ends
// the vector before it.
[[nodiscard]] int generic_segment_checks(const iovec* iov, unsigned long* nr_segs, size_t* count, int access);
// Segments that hold limit bytes; the last of them is shortened to fit.
unsigned long iov_shorten(iovec* iov, unsigned long nr_segs, size_t limit);
void iov_iter_init(iov_iter* i, const iovec* iov, unsigned long nr_segs, size_t count, size_t written);
void iov_iter_advance_segments(iov_iter* i, size_t bytes);
// An advance within the current segment (every page of a one-segment
// write but the last) is a few stores; the rest moves across segments.
inline void iov_iter_advance(iov_iter* i, size_t bytes)
{
	if (bytes < i->iov->iov_len - i->iov_offset) {
		i->count -= bytes;
		i->iov_offset += bytes;
		return;
	}
	iov_iter_advance_segments(i, bytes);
}
size_t iov_iter_single_seg_count(const iov_iter* i);
[[nodiscard]] int iov_iter_fault_in_readable(iov_iter* i, size_t bytes);
struct page;
size_t iov_iter_copy_from_user(page* p, iov_iter* i, unsigned long offset, size_t bytes);
size_t iov_iter_copy_from_user_atomic(page* p, iov_iter* i, unsigned long offset, size_t bytes);
