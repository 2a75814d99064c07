// Splice: moving data between pipes and files or sockets by handing page
// references through the pipe's buffers (fs/splice.cpp).
#pragma once
#include <zuvex/pipe_fs.h>
#include <zuvex/syscalls.h>
#include <zuvex/uio.h>

// Splice flags.
constexpr unsigned SPLICE_F_MOVE = 1;       // accepted; pages are never moved here
constexpr unsigned SPLICE_F_NONBLOCK = 2;   // do not block on the pipe
constexpr unsigned SPLICE_F_MORE = 4;       // more data follows (passed to sendpage)
constexpr unsigned SPLICE_F_GIFT = 8;       // vmsplice: the caller gives its pages away

// The state of one drain of a pipe.
struct splice_actor_desc {
	unsigned len;          // the current piece
	unsigned total_len;    // still wanted
	unsigned flags;
	union {
		::file* f = nullptr;
		user_ptr<char> userptr;     // the reader's buffer (vmsplice from a pipe)
		void* data;
	} u;
	loff_t pos;
	unsigned num_spliced;
	bool need_wakeup;      // writers wait for the space freed
};

struct splice_partial_page {
	unsigned offset;
	unsigned len;
	unsigned long private_data;
};

// A batch of pages to put into a pipe.
struct splice_pages_desc {
	page** pages;
	splice_partial_page* partial;
	int nr_pages;
	unsigned flags;
	const pipe_buf_ops* ops;
	void (*spd_release)(splice_pages_desc*, unsigned index);   // a page the pipe did not take
};

// An actor consumes (part of) one buffer: bytes consumed, 0 or an error;
// -ENODATA counts as 0.
using splice_actor = int (*)(pipe_info*, pipe_page_buf*, splice_actor_desc*);
// A direct actor drains the internal pipe into its target.
using splice_direct_actor = long (*)(pipe_info*, splice_actor_desc*);

extern const pipe_buf_ops splice_page_cache_buf_ops, splice_user_buf_ops;

void splice_from_pipe_begin(splice_actor_desc* sd);
void splice_from_pipe_end(pipe_info* pipe, splice_actor_desc* sd);
[[nodiscard]] int splice_from_pipe_next(pipe_info* pipe, splice_actor_desc* sd);
[[nodiscard]] int splice_from_pipe_feed(pipe_info* pipe, splice_actor_desc* sd, splice_actor actor);
ssize_t __splice_from_pipe(pipe_info* pipe, splice_actor_desc* sd, splice_actor actor);
ssize_t splice_from_pipe_locked(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags,
	splice_actor actor);
ssize_t splice_pages_to_pipe(pipe_info* pipe, splice_pages_desc* spd);

// file_ops splice slots.
ssize_t generic_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);
ssize_t generic_file_splice_write(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags);
ssize_t generic_file_splice_write_nolock(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags);
ssize_t generic_splice_sendpage(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags);

// Either end of a splice through one file's slots, with the access checks.
ssize_t splice_file_from_pipe(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags);
ssize_t splice_file_to_pipe(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);
// File to file through the task's internal pipe (sendfile, the loop device).
ssize_t splice_direct_to_actor(file* in, splice_actor_desc* sd, splice_direct_actor actor);
ssize_t splice_file_direct(file* in, loff_t* ppos, file* out, size_t len, unsigned flags);
// The pipe behind a file, or none.
pipe_info* pipe_of_file(file* f);
