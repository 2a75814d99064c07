// Helpers of the SCSI pass-through suites: user memory for headers and
// buffers, an unprivileged scope, data between a request's bios and a
// buffer, and a command header run through SG_IO.
#pragma once
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/scsi_ioctl.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include "mm_user.h"
#include "without_caps.h"

namespace scsi_test {

using namespace ktest_mm_user;
constexpr unsigned long ANON_PRIVATE = MAP_ANONYMOUS | MAP_PRIVATE;
constexpr unsigned RW = BLK_MODE_READ | BLK_MODE_WRITE, RO = BLK_MODE_READ;

// Moves bytes between the request's bios and buf (to the bios when in).
inline unsigned walk_bios(request* rq, u8* buf, unsigned limit, bool in)
{
	unsigned done = 0;
	for (bio* b = rq->first_bio; b; b = b->queue_next)
		for (unsigned i = b->vec_index; i < b->vec_count && done < limit; i++) {
			biovec* v = &b->vec_array[i];
			unsigned n = v->vec_len < limit - done ? v->vec_len : limit - done;
			char* p = static_cast<char*>(kmap(v->vec_page)) + v->vec_offset;
			if (in)
				memcpy(p, buf + done, n);
			else
				memcpy(buf + done, p, n);
			kunmap(v->vec_page);
			done += n;
		}
	return done;
}


// A user page holding a header at 0, its command at 128, its sense at 256;
// data buffers follow from the second page.
struct user_area {
	unsigned long base;
	unsigned long hdr() const { return base; }
	unsigned long cmd() const { return base + 128; }
	unsigned long sense() const { return base + 256; }
	unsigned long data() const { return base + PAGE_SIZE; }
};

inline int run_header(blk_queue* q, user_area& u, const u8* cdb, unsigned cdb_len, int dir, unsigned long buf, unsigned len,
	unsigned mode, sg_io_hdr* out, unsigned timeout = 0, u8 mx_sb = 32)
{
	sg_io_hdr h;
	memset(&h, 0, sizeof(h));
	h.interface_id = 'S';
	h.dxfer_direction = dir;
	h.cmd_len = static_cast<u8>(cdb_len);
	h.mx_sb_len = mx_sb;
	h.dxfer_len = len;
	h.dxferp = static_cast<u32>(buf);
	h.cmdp = static_cast<u32>(u.cmd());
	h.sbp = static_cast<u32>(u.sense());
	h.timeout = timeout;
	if (copy_to_user(reinterpret_cast<void*>(u.cmd()), cdb, cdb_len) ||
		copy_to_user(reinterpret_cast<void*>(u.hdr()), &h, sizeof(h)))
		return -EFAULT;
	int err = scsi_cmd_ioctl(q, nullptr, mode, SG_IO, u.hdr());
	if (copy_from_user(out, reinterpret_cast<void*>(u.hdr()), sizeof(*out)))
		return -EFAULT;
	return err;
}

inline void rw10(u8* cdb, u8 op, u32 lba, unsigned blocks)
{
	memset(cdb, 0, 10);
	cdb[0] = op;
	cdb[2] = static_cast<u8>(lba >> 24);
	cdb[3] = static_cast<u8>(lba >> 16);
	cdb[4] = static_cast<u8>(lba >> 8);
	cdb[5] = static_cast<u8>(lba);
	cdb[8] = static_cast<u8>(blocks);
}

} // namespace scsi_test
