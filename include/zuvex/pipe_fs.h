// Pipes and FIFOs: a bounded queue of page buffers with read and write
// ends, shared by anonymous pipes, FIFOs and the splice machinery.
#pragma once
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/wait.h>

constexpr unsigned PIPE_BUFFERS = 16;
constexpr unsigned PIPE_BUF = 4096;   // writes up to this size are atomic
constexpr unsigned long PIPEFS_MAGIC = 0x50495045;

// Buffer flags.
constexpr unsigned PIPE_BUF_FLAG_LRU = 1, PIPE_BUF_FLAG_ATOMIC = 2, PIPE_BUF_FLAG_GIFT = 4;

struct pipe_info;
struct pipe_page_buf;

struct pipe_buf_ops {
	int mergeable;
	void* (*map)(pipe_info*, pipe_page_buf*, int atomic);
	void (*unmap)(pipe_info*, pipe_page_buf*, void* addr);
	int (*confirm)(pipe_info*, pipe_page_buf*);
	void (*release)(pipe_info*, pipe_page_buf*);
	int (*steal)(pipe_info*, pipe_page_buf*);
	void (*get)(pipe_info*, pipe_page_buf*);
};

struct pipe_page_buf {
	::page* page;
	unsigned offset, len;
	const pipe_buf_ops* ops;    // null: the slot is empty
	unsigned flags;
	unsigned long private_data;
};

struct pipe_info {
	waitqueue_head wait;
	unsigned nrbufs, curbuf;
	// Pages the reader emptied, kept for the next writes.  One is kept
	// only while the spares and the ring's buffers fit in PIPE_BUFFERS
	// pages, so a pipe of anonymous buffers never holds more pages than
	// a full ring.
	::page* spare[PIPE_BUFFERS];
	unsigned nr_spare;
	unsigned readers, writers;
	unsigned waiting_writers;
	unsigned r_counter, w_counter;   // opens for reading / writing so far
	fasync_struct* fasync_readers;
	fasync_struct* fasync_writers;
	inode* owner;               // null for an internal pipe
	pipe_page_buf bufs[PIPE_BUFFERS];
};

extern const pipe_buf_ops pipe_anon_buf_ops;
extern const file_ops pipe_read_fops, pipe_write_fops, pipe_rdwr_fops, fifo_default_fops;
extern vfsmount* pipefs_mount;

void* pipe_buf_map_page(pipe_info*, pipe_page_buf*, int atomic);
void pipe_buf_unmap_page(pipe_info*, pipe_page_buf*, void* addr);
int pipe_buf_always_ready(pipe_info*, pipe_page_buf*);
int pipe_buf_steal_page(pipe_info*, pipe_page_buf*);
void pipe_buf_take_ref(pipe_info*, pipe_page_buf*);

pipe_info* pipe_info_alloc(inode* owner);
void pipe_info_destroy(pipe_info* pipe);
void pipe_info_free(inode* ino);
void pipe_wait_unlocked(pipe_info* pipe);
void pipe_wake_readers(pipe_info* pipe);
void pipe_wake_writers(pipe_info* pipe);
// With the pipe locked and full: waits for a reader to take a buffer,
// waking the readers first when this writer owes them (readers_owed,
// cleared then).  0 once woken, to look again; -EAGAIN for a
// non-blocking writer; -ERESTARTSYS with a signal pending.
[[nodiscard]] int pipe_wait_for_room(pipe_info* pipe, bool nonblock, bool& readers_owed);
void pipe_lock(pipe_info* pipe) __no_lock_analysis;
void pipe_unlock(pipe_info* pipe);

file* write_pipe_create(int flags);
file* read_pipe_create(file* wrf, int flags);
void write_pipe_free(file* f);
[[nodiscard]] int pipe_create_fds(int* fd, int flags);
[[nodiscard]] int pipe_create_fds_default(int* fd);
// Two unopened-descriptor pipe ends for the kernel (a helper's standard input).
[[nodiscard]] int pipe_create_pair(file** read_end, file** write_end);
