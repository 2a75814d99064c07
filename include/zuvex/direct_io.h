// Direct I/O: transfers between user memory and disk blocks that bypass the
// page cache; the user pages are pinned and put straight into bios
// (fs/direct-io.cpp).  The engine behind the direct_IO slot of block-mapped
// files and block devices.
#pragma once
#include <zuvex/buffer_head.h>
#include <zuvex/types.h>

struct kiocb;
struct inode;
struct bdev;
struct iovec;

// Who locks around a request.
enum dio_lock_kind : int {
	DIO_LOCKING = 1,     // the engine takes i_mutex (reads) and i_alloc_sem itself
	DIO_NO_LOCKING = 2,  // block devices: no locks, never allocates
	DIO_OWN_LOCKING = 3, // the caller holds i_mutex; the engine drops it while mapping
};

// Called once bytes were transferred, with the request's offset, the bytes
// and the private word the last mapping left in its buffer head.
using dio_end_io_fn = void (*)(kiocb* iocb, loff_t offset, ssize_t bytes, void* map_private);

// Bytes transferred, -EIOCBQUEUED when the request's completion reports the
// result, or -EINVAL (alignment), -ENOMEM, -EFAULT, -EIO or a mapping error.
// A write that reaches a hole stops there with the bytes done before it
// (0 if none); the caller writes the rest through the page cache.
[[nodiscard]] ssize_t __blockdev_direct_IO(int rw, kiocb* iocb, inode* ino, bdev* bd, const iovec* iov, loff_t offset,
	unsigned long nr_segs, get_block_fn get_block, dio_end_io_fn end_io, dio_lock_kind lock_kind);
