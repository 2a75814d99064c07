// SCSI-command pass-through on a request queue whose request function is a
// small command target: it answers INQUIRY short, keeps 64 sectors for
// READ(10)/WRITE(10), fails opcode 0xFF with CHECK CONDITION and sense, and
// records what every packet request carried.
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/elevator.h>
#include <zuvex/genhd.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/scsi_ioctl.h>
#include <zuvex/string.h>
#include <zuvex/time.h>
#include <zuvex/uaccess.h>
#include <zuvex/uio.h>
#include "scsi_test.h"

namespace {

using namespace scsi_test;
// Checks SG_IO, the small SCSI ioctls, CDROM_SEND_PACKET and the legacy send command, from user
// memory down to the request the queue hands out. A test places headers, commands and data in a
// mapped user area, issues the ioctl, then compares what came back there with what the target
// noted in the global tgt. Requests arrive through target_request_fn and are answered on the spot
// by serve. target_up clears tgt and has to run before the queue is used; target_scope pairs it
// with target_down. The served counter tells whether a command got past the kernel's own checks.
constexpr unsigned STORE_BYTES = 64 * 512;
constexpr unsigned INQUIRY_BYTES = 36;
// Fixed-format sense data: key 5 (illegal request), additional code 0x20 (invalid opcode). Byte 7
// counts the bytes after it, 10, which makes 8 + 10 = 18 in total.
constexpr u8 SENSE[18] = { 0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0 };

// There is one instance, tgt, because the request function gets nothing but the queue. The fields
// after served are overwritten by the next request, so a test must read them before it sends
// another command.
struct target {
	blk_queue* q;
	u8 store[STORE_BYTES];
	// The last packet request seen.
	unsigned served;
	u8 cdb[BLK_MAX_CDB];
	unsigned cdb_len;
	unsigned long time_limit;
	int retries;
	int dir;
	unsigned bytes;
};
target tgt;

// Notes the request first, then acts on the opcode. moved stays 0 unless data was really copied,
// and the residual is worked out from it at the end.
void serve(request* rq)
{
	target* d = &tgt;
	d->served++;
	// Copies the whole command array and not just cdb_len bytes; the length is kept apart so that
	// tests can check it on its own.
	memcpy(d->cdb, rq->cdb, BLK_MAX_CDB);
	d->cdb_len = rq->cdb_len;
	d->time_limit = rq->time_limit;
	d->retries = rq->retry_count;
	d->dir = rq_data_dir(rq);
	unsigned total = blk_rq_bytes(rq);
	d->bytes = total;
	unsigned moved = 0;
	// Big-endian block address from bytes 2 to 5 and block count from bytes 7 and 8, the
	// READ(10)/WRITE(10) layout. They are computed for any opcode but used in the 0x28 and 0x2A
	// cases alone.
	u32 lba = (u32(rq->cdb[2]) << 24) | (u32(rq->cdb[3]) << 16) | (u32(rq->cdb[4]) << 8) | rq->cdb[5];
	unsigned blocks = (unsigned(rq->cdb[7]) << 8) | rq->cdb[8];
	switch (rq->cdb[0]) {
	case 0x12: {
		// Byte 4 is the count of bytes that follow it: 36 - 5 = 31. The identification strings
		// fill the remaining 28 bytes from offset 8, so 8 + 28 gives INQUIRY_BYTES.
		u8 inq[INQUIRY_BYTES] = { 0x05, 0x80, 0x05, 0x32, 31 };
		memcpy(inq + 8, "ZUVEX   TARGET          0001", 28);
		moved = walk_bios(rq, inq, INQUIRY_BYTES, true);
		break;
	}
	case 0x28:
	case 0x2A:
		if ((lba + blocks) * 512 <= STORE_BYTES)
			moved = walk_bios(rq, d->store + lba * 512, blocks * 512, rq->cdb[0] == 0x28);
		break;
	case 0xFF:
		rq->error_count = 0x02;   // CHECK CONDITION
		// A request may come without a sense buffer; the status is then reported without sense
		// bytes.
		if (rq->sense_buf) {
			memcpy(rq->sense_buf, SENSE, sizeof(SENSE));
			rq->sense_bytes = sizeof(SENSE);
		}
		break;
	// Any other opcode succeeds without moving data. That lets the tests send commands such as
	// 0x04 just to see how they were set up; the store is not touched.
	default:
		break;
	}
	// What is left here is the residual. An INQUIRY given 2048 bytes moves 36 and leaves 2012; a
	// complete transfer leaves 0. It must be set before the request is ended, as the request
	// belongs to its issuer afterwards.
	rq->byte_count = total - moved;
	(void)__blk_end_request(rq, 0, total);
}

// Runs with the queue lock held, hence the __blk_end_request form in serve. Requests are dequeued
// before they are served and completed inside the loop, which goes on until the elevator has
// nothing more to give.
void target_request_fn(blk_queue* q) __must_hold(q->guard_lock)
{
	while (request* rq = elv_next_request(q)) {
		blkdev_dequeue_request(rq);
		serve(rq);
	}
}

bool target_up()
{
	// Wipes the store, the counters and the noted request, so that a case sees nothing of the one
	// before it. It has to precede blk_init_queue, whose result is kept in the same structure.
	memset(&tgt, 0, sizeof(tgt));
	tgt.q = blk_init_queue(target_request_fn, nullptr);
	return tgt.q;
}

void target_down() { blk_cleanup_queue(tgt.q); }

// A user address space with a header area of some pages and the command
// target up, both given back at the end of the scope (a failed check too).
struct target_scope {
	// Members are initialised in the order of their declaration: address space, area, target. A
	// failed address space turns into an error value for u.base, and the && then keeps target_up
	// from running, so up is false and ok() reports it.
	explicit target_scope(unsigned pages = 4)
		: u{ us.ok() ? map(0, pages * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE) : static_cast<unsigned long>(-ENOMEM) },
		  up(!mm_result_is_error(u.base) && target_up())
	{
	}
	// The body runs before the members are destroyed, so the queue goes down while the user area
	// is still mapped. A target that never came up is not cleaned up.
	~target_scope()
	{
		if (up)
			target_down();
	}
	// A copy would call target_down a second time for the same queue.
	target_scope(const target_scope&) = delete;
	target_scope& operator=(const target_scope&) = delete;
	bool ok() const { return up; }

	user_space us;   // first: the area is mapped in it
	user_area u;
	bool up;
};


// Counts the opcodes in both default maps, checks that a new queue starts with the same filter,
// then asks for verdicts on chosen opcodes.
void test_default_filter_maps(ktest_ctx* t)
{
	blk_cmd_filter f;
	blk_set_cmd_filter_defaults(&f);
	unsigned reads = 0, writes = 0;
	for (unsigned i = 0; i < 8; i++) {
		// Summing the set bits catches an opcode added to or dropped from a map even when no row
		// below names it.
		reads += __builtin_popcount(f.read_ok[i]);
		writes += __builtin_popcount(f.write_ok[i]);
	}
	KT_EXPECT_EQ(t, reads, 43u);
	KT_EXPECT_EQ(t, writes, 28u);
	KT_ASSERT(t, target_up());
	KT_EXPECT_EQ(t, memcmp(&tgt.q->command_filter, &f, sizeof(f)), 0);
	target_down();
	struct {
		u8 op;
		bool privileged, may_write;
		int expect;
	} cases[] = {
		{ 0x12, false, false, 0 },      // INQUIRY on a read-only open
		{ 0x2A, false, false, -EPERM },  // WRITE(10) needs a writable open
		{ 0x2A, false, true, 0 },
		{ 0x28, false, false, 0 },
		{ 0xA3, false, false, 0 },      // in both maps
		{ 0xFF, false, true, -EPERM },   // in neither map
		{ 0xFF, true, false, 0 },       // raw I/O passes everything
		{ 0x04, false, false, -EPERM },
	};
	// Privileged rows run with the credentials the test started with; for the others np drops the
	// privilege for a single call.
	for (auto& c : cases) {
		int got;
		if (c.privileged) {
			got = blk_verify_command(&f, &c.op, c.may_write);
		} else {
			without_privilege np;
			got = blk_verify_command(&f, &c.op, c.may_write);
		}
		KT_EXPECT_EQ(t, got, c.expect);
	}
	{
		// With no filter at all, even INQUIRY on a writable open is refused to a caller without
		// privilege.
		without_privilege np;
		u8 op = 0x12;
		KT_EXPECT_EQ(t, blk_verify_command(nullptr, &op, true), -EPERM);
	}
}

// The filter's refusal reached the caller as -EFAULT, as if its memory
// were bad; it is -EPERM, and the target never sees the command.
void test_filter_refusal_was_reported_as_efault(ktest_ctx* t)
{
	target_scope sc;
	KT_ASSERT(t, sc.ok());
	user_area& u = sc.u;
	u8 cdb[10];
	sg_io_hdr h;
	{
		// Stays in force for the accepted commands below as well, so these pass because of the
		// filter and not through raw I/O privilege.
		without_privilege np;
		rw10(cdb, 0x2A, 0, 1);
		KT_EXPECT_EQ(t, run_header(tgt.q, u, cdb, 10, SG_DXFER_TO_DEV, u.data(), 512, RO, &h), -EPERM);
		KT_EXPECT_EQ(t, tgt.served, 0u);
		u8 unknown[6] = { 0xFF };
		KT_EXPECT_EQ(t, run_header(tgt.q, u, unknown, 6, SG_DXFER_NONE, 0, 0, RW, &h), -EPERM);
		KT_EXPECT_EQ(t, tgt.served, 0u);
		// The same write on a writable open, and INQUIRY on a read-only one.
		KT_EXPECT_EQ(t, run_header(tgt.q, u, cdb, 10, SG_DXFER_TO_DEV, u.data(), 512, RW, &h), 0);
		u8 inq[6] = { 0x12, 0, 0, 0, INQUIRY_BYTES, 0 };
		KT_EXPECT_EQ(t, run_header(tgt.q, u, inq, 6, SG_DXFER_FROM_DEV, u.data(), INQUIRY_BYTES, RO, &h), 0);
		// Exactly the two accepted commands arrived; a leaked refusal would have made the count
		// higher.
		KT_EXPECT_EQ(t, tgt.served, 2u);
	}
}

// Writes a pattern through one buffer path and reads it back through the two others, so a fault in
// any path shows up as a difference from the same 4096 bytes.
void test_round_trip_mapped_copied_and_vectored(ktest_ctx* t)
{
	// Eight pages, because the buffers reach into the third, fourth and sixth page from u.data(),
	// further than the default of four.
	target_scope sc{ 8 };
	KT_ASSERT(t, sc.ok());
	user_area& u = sc.u;
	static u8 pattern[4096], back[4096];
	// Gives 3, 10, 17 and so on, repeating after 256 bytes, so data shifted by a few bytes does
	// not compare equal.
	for (unsigned i = 0; i < sizeof(pattern); i++)
		pattern[i] = static_cast<u8>(i * 7 + 3);
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(u.data()), pattern, sizeof(pattern)), 0ul);
	u8 cdb[10];
	sg_io_hdr h;
	// An aligned buffer is mapped in place.
	rw10(cdb, 0x2A, 4, 8);
	// Sector 4 for 8 blocks is 8 * 512 = 4096 bytes, which land at offsets 2048 to 6143 of the
	// store.
	KT_ASSERT_EQ(t, run_header(tgt.q, u, cdb, 10, SG_DXFER_TO_DEV, u.data(), 4096, RW, &h), 0);
	KT_EXPECT_EQ(t, tgt.dir, 1);
	KT_EXPECT_EQ(t, tgt.bytes, 4096u);
	KT_EXPECT_EQ(t, h.resid, 0);
	KT_EXPECT_EQ(t, h.status, 0);
	KT_EXPECT_EQ(t, memcmp(tgt.store + 4 * 512, pattern, 4096), 0);
	// An odd address goes through kernel pages.
	unsigned long odd = u.data() + 2 * PAGE_SIZE + 3;
	rw10(cdb, 0x28, 4, 8);
	KT_ASSERT_EQ(t, run_header(tgt.q, u, cdb, 10, SG_DXFER_FROM_DEV, odd, 4096, RW, &h), 0);
	KT_EXPECT_EQ(t, tgt.dir, 0);
	KT_ASSERT_EQ(t, copy_from_user(back, reinterpret_cast<void*>(odd), sizeof(back)), 0ul);
	KT_EXPECT_EQ(t, memcmp(back, pattern, sizeof(back)), 0);
	// Two vectors of 1000 and 3096 bytes.
	memset(back, 0, sizeof(back));
	// Wipes what the previous read left at this address; otherwise the vectored read could pass on
	// old data.
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(odd), back, sizeof(back)), 0ul);
	iovec iov[2] = { { ktest_kbuf(reinterpret_cast<void*>(odd)), 1000 }, { ktest_kbuf(reinterpret_cast<void*>(u.data() + 5 * PAGE_SIZE)), 3096 } };
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(u.base + 512), iov, sizeof(iov)), 0ul);
	sg_io_hdr v;
	// Built by hand because this header carries a vector count and points to a vector array.
	memset(&v, 0, sizeof(v));
	v.interface_id = 'S';
	v.dxfer_direction = SG_DXFER_FROM_DEV;
	v.cmd_len = 10;
	v.iovec_count = 2;
	v.dxfer_len = 4096;
	// With iovec_count set, dxferp is the address of the vector array, not of the data.
	v.dxferp = static_cast<u32>(u.base + 512);
	v.cmdp = static_cast<u32>(u.cmd());
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(u.cmd()), cdb, 10), 0ul);
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(u.hdr()), &v, sizeof(v)), 0ul);
	KT_ASSERT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RW, SG_IO, u.hdr()), 0);
	// Joins the two pieces again in vector order, 1000 bytes and then 3096, to compare them with
	// the pattern as a whole.
	KT_ASSERT_EQ(t, copy_from_user(back, reinterpret_cast<void*>(odd), 1000), 0ul);
	KT_ASSERT_EQ(t, copy_from_user(back + 1000, reinterpret_cast<void*>(u.data() + 5 * PAGE_SIZE), 3096), 0ul);
	KT_EXPECT_EQ(t, memcmp(back, pattern, sizeof(back)), 0);
	// Vectors that do not add up to the transfer length are refused.
	v.dxfer_len = 4000;
	// The vectors still sum to 1000 + 3096 = 4096 while the header now says 4000.
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(u.hdr()), &v, sizeof(v)), 0ul);
	KT_EXPECT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RW, SG_IO, u.hdr()), -EINVAL);
}

// INQUIRY moves 36 of the 4096 bytes asked for: the residual says so and
// the rest of the caller's buffer comes back as zeroes, not as whatever the
// kernel pages of the copy held.
void test_short_transfer_gives_residual_and_zeroes(ktest_ctx* t)
{
	target_scope sc;
	KT_ASSERT(t, sc.ok());
	user_area& u = sc.u;
	// Dirties eight pages and frees them, so that the pages the ioctl allocates for its copy are
	// likely to hold 0x5A. A tail that was not cleared would then be visible.
	page* junk[8];
	for (auto& j : junk) {
		j = alloc_page(GFP_KERNEL);
		KT_ASSERT(t, j);
		memset(page_address(j), 0x5A, PAGE_SIZE);
	}
	for (auto* j : junk)
		__free_page(j);
	static u8 buf[2048];
	// Fills the caller's buffer with a nonzero value too, so a tail that was never written back
	// also fails the count below.
	memset(buf, 0x11, sizeof(buf));
	unsigned long odd = u.data() + 1;
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(odd), buf, sizeof(buf)), 0ul);
	// Bytes 3 and 4 ask for 0x0800 = 2048 bytes, the size of buf.
	u8 inq[6] = { 0x12, 0, 0, 0x08, 0x00, 0 };
	sg_io_hdr h;
	KT_ASSERT_EQ(t, run_header(tgt.q, u, inq, 6, SG_DXFER_FROM_DEV, odd, sizeof(buf), RO, &h), 0);
	// 2048 - 36 = 2012 bytes were not delivered.
	KT_EXPECT_EQ(t, h.resid, static_cast<s32>(sizeof(buf) - INQUIRY_BYTES));
	KT_EXPECT_EQ(t, h.info, 0u);
	KT_ASSERT_EQ(t, copy_from_user(buf, reinterpret_cast<void*>(odd), sizeof(buf)), 0ul);
	KT_EXPECT_EQ(t, memcmp(buf + 8, "ZUVEX   TARGET", 14), 0);
	unsigned nonzero = 0;
	for (unsigned i = INQUIRY_BYTES; i < sizeof(buf); i++)
		nonzero += buf[i] != 0;
	KT_EXPECT_EQ(t, nonzero, 0u);
}

// The ioctl itself returns 0 for a command the device failed; the failure is found in the header's
// status fields and in the sense area.
void test_check_condition_status_and_sense(ktest_ctx* t)
{
	target_scope sc;
	KT_ASSERT(t, sc.ok());
	user_area& u = sc.u;
	u8 bad[6] = { 0xFF };
	struct {
		u8 mx_sb;
		// The smaller of the caller's room and the 18 bytes the target supplies: 32 gives 18, 8
		// gives 8 and 0 gives none.
		u8 written;
	} cases[] = { { 32, 18 }, { 8, 8 }, { 0, 0 } };
	for (auto& c : cases) {
		sg_io_hdr h;
		KT_ASSERT_EQ(t, run_header(tgt.q, u, bad, 6, SG_DXFER_NONE, 0, 0, RW, &h, 0, c.mx_sb), 0);
		KT_EXPECT_EQ(t, h.status, 2);
		// The status byte shifted right by one: 2 becomes 1.
		KT_EXPECT_EQ(t, h.masked_status, 1);
		KT_EXPECT_EQ(t, h.info, SG_INFO_CHECK);
		KT_EXPECT_EQ(t, h.sb_len_wr, c.written);
		u8 sense[32];
		KT_ASSERT_EQ(t, copy_from_user(sense, reinterpret_cast<void*>(u.sense()), sizeof(sense)), 0ul);
		if (c.written)
			KT_EXPECT_EQ(t, memcmp(sense, SENSE, c.written), 0);
		// Without this the next case could match sense bytes left by the one before, since 8
		// written bytes equal the first 8 of 18.
		KT_ASSERT_EQ(t, clear_user(reinterpret_cast<void*>(u.sense()), sizeof(sense)), 0ul);
	}
}

void test_header_refusals_and_timeouts(ktest_ctx* t)
{
	target_scope sc;
	KT_ASSERT(t, sc.ok());
	user_area& u = sc.u;
	u8 tur[6] = {};
	sg_io_hdr h;
	// Time-outs: 1 ms runs with 7 s; 0 with the queue's, or 60 s.
	struct {
		int set_centisecs;   // -1: leave the queue's alone
		unsigned header_ms;
		unsigned long expect;
	} times[] = {
		{ -1, 1, 7ul * HZ }, { -1, 0, 60ul * HZ }, { -1, 20000, 20ul * HZ },
		{ 1000, 0, 10ul * HZ }, { 100, 0, 7ul * HZ },
	};
	// The order of the rows matters: a time-out set by SG_SET_TIMEOUT stays on the queue, so the
	// rows that rely on the untouched default come first.
	for (auto& c : times) {
		if (c.set_centisecs >= 0) {
			int v = c.set_centisecs;
			KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(u.base + 512), &v, sizeof(v)), 0ul);
			KT_ASSERT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RW, SG_SET_TIMEOUT, u.base + 512), 0);
			// Read back through the tick's real length (a tick is a little
			// under 1 ms), as every clock_t figure is.
			KT_EXPECT_EQ(t, tgt.q->sg_time_limit, static_cast<unsigned long>(c.set_centisecs) * (HZ / USER_HZ));
			// The time-out comes back as the ioctl's return value, so no user address is passed.
			KT_EXPECT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RW, SG_GET_TIMEOUT, 0),
				static_cast<int>(jiffies_to_clock_t(static_cast<long>(tgt.q->sg_time_limit))));
		}
		KT_ASSERT_EQ(t, run_header(tgt.q, u, tur, 6, SG_DXFER_NONE, 0, 0, RO, &h, c.header_ms), 0);
		KT_EXPECT_EQ(t, tgt.time_limit, c.expect);
		KT_EXPECT_EQ(t, tgt.cdb_len, 6u);
	}
	unsigned served = tgt.served;
	// Refusals before any request reaches the target.
	sg_io_hdr base;
	// A header that is acceptable as it stands; the rows below change it just enough to cause one
	// refusal.
	memset(&base, 0, sizeof(base));
	base.interface_id = 'S';
	base.dxfer_direction = SG_DXFER_NONE;
	base.cmd_len = 6;
	base.cmdp = static_cast<u32>(u.cmd());
	struct {
		s32 iface;
		u8 cmd_len;
		s32 dir;
		u32 len;
		// A flag, not an address: 1 stands for the area's command slot, 0 for the unreadable
		// address 16.
		u32 cmdp;
		int expect;
	} bad[] = {
		{ 'Q', 6, SG_DXFER_NONE, 0, 1, -EINVAL },
		{ 'S', 17, SG_DXFER_NONE, 0, 1, -EINVAL },
		{ 'S', 6, SG_DXFER_FROM_DEV, (unsigned(tgt.q->max_hw_sectors) << 9) + 512, 1, -EIO },
		{ 'S', 6, SG_DXFER_NONE, 512, 1, -EINVAL },
		{ 'S', 6, SG_DXFER_UNKNOWN, 512, 1, -EINVAL },
		{ 'S', 6, SG_DXFER_NONE, 0, 0, -EFAULT },
	};
	for (auto& c : bad) {
		sg_io_hdr x = base;
		x.interface_id = c.iface;
		x.cmd_len = c.cmd_len;
		x.dxfer_direction = c.dir;
		x.dxfer_len = c.len;
		x.dxferp = static_cast<u32>(u.data());
		x.cmdp = c.cmdp ? static_cast<u32>(u.cmd()) : 16;
		KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(u.hdr()), &x, sizeof(x)), 0ul);
		KT_EXPECT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RW, SG_IO, u.hdr()), c.expect);
	}
	// None of the rows got as far as the queue.
	KT_EXPECT_EQ(t, tgt.served, served);
	// Here the header itself lies at an unreadable address, not just the command it points to.
	KT_EXPECT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RW, SG_IO, 16), -EFAULT);
}

void test_small_ioctls_and_tray(ktest_ctx* t)
{
	target_scope sc;
	KT_ASSERT(t, sc.ok());
	user_area& u = sc.u;
	int v = -1;
	// Runs one ioctl that stores an int at u.base + 512 and fetches that int into v. If the ioctl
	// fails, its error is returned and v keeps its old value.
	auto read_int = [&](unsigned cmd) {
		int r = scsi_cmd_ioctl(tgt.q, nullptr, RO, cmd, u.base + 512);
		if (r)
			return r;
		if (copy_from_user(&v, reinterpret_cast<void*>(u.base + 512), sizeof(v)))
			return -EFAULT;
		return 0;
	};
	KT_EXPECT_EQ(t, read_int(SG_GET_VERSION_NUM), 0);
	KT_EXPECT_EQ(t, v, SG_VERSION_NUM);
	KT_EXPECT_EQ(t, read_int(SG_EMULATED_HOST), 0);
	KT_EXPECT_EQ(t, v, 1);
	KT_EXPECT_EQ(t, read_int(SCSI_IOCTL_GET_IDLUN), 0);
	KT_EXPECT_EQ(t, v, 0);
	KT_EXPECT_EQ(t, read_int(SG_GET_RESERVED_SIZE), 0);
	KT_EXPECT_EQ(t, v, static_cast<int>(tgt.q->max_sectors) << 9);
	struct {
		int set;
		int expect_err;
		// 4096 is taken as it is, -1 is refused and leaves the earlier 4096 in place, and 1 << 30
		// is cut to the queue's max_sectors in bytes without an error.
		unsigned expect_reserve;
	} reserve[] = { { 4096, 0, 4096 }, { -1, -EINVAL, 4096 }, { 1 << 30, 0, unsigned(tgt.q->max_sectors) << 9 } };
	for (auto& c : reserve) {
		KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(u.base + 512), &c.set, sizeof(int)), 0ul);
		KT_EXPECT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RO, SG_SET_RESERVED_SIZE, u.base + 512), c.expect_err);
		KT_EXPECT_EQ(t, tgt.q->sg_reserve, c.expect_reserve);
	}
	KT_EXPECT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RO, 0x5401, 0), -ENOTTY);
	KT_EXPECT_EQ(t, scsi_cmd_ioctl(nullptr, nullptr, RO, SG_IO, 0), -ENXIO);
	KT_EXPECT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RO, CDROMEJECT, 0), 0);
	// START STOP UNIT. In byte 4, bit 1 asks for load or eject and bit 0 for start, so 2 opens the
	// tray and 3 closes it.
	KT_EXPECT_EQ(t, tgt.cdb[0], 0x1B);
	KT_EXPECT_EQ(t, tgt.cdb[4], 2);
	KT_EXPECT_EQ(t, tgt.cdb_len, 6u);
	KT_EXPECT_EQ(t, tgt.dir, 1);
	KT_EXPECT_EQ(t, tgt.time_limit, 60ul * HZ);
	KT_EXPECT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RO, CDROMCLOSETRAY, 0), 0);
	KT_EXPECT_EQ(t, tgt.cdb[4], 3);
}

void test_send_packet_record(ktest_ctx* t)
{
	target_scope sc;
	KT_ASSERT(t, sc.ok());
	user_area& u = sc.u;
	cdrom_generic_command c;
	// Builds the record, passes it through user memory and reads it back, so that c afterwards
	// holds the kernel's stat and buflen.
	auto run = [&](u8 op, u8 dir, int centisecs) {
		memset(&c, 0, sizeof(c));
		c.cmd[0] = op;
		c.cmd[4] = INQUIRY_BYTES;
		c.buffer = static_cast<u32>(u.data());
		c.buflen = dir == CGC_DATA_NONE ? 0 : 100;
		c.sense = static_cast<u32>(u.sense());
		c.data_direction = dir;
		c.timeout = centisecs;
		if (copy_to_user(reinterpret_cast<void*>(u.hdr()), &c, sizeof(c)))
			return -EFAULT;
		int r = scsi_cmd_ioctl(tgt.q, nullptr, RO, CDROM_SEND_PACKET, u.hdr());
		// Done even when the ioctl failed, because the failing command's c.stat is checked as
		// well.
		if (copy_from_user(&c, reinterpret_cast<void*>(u.hdr()), sizeof(c)))
			return -EFAULT;
		return r;
	};
	KT_EXPECT_EQ(t, run(0x12, CGC_DATA_READ, 1500), 0);
	KT_EXPECT_EQ(t, c.stat, 0);
	// buflen returns as the residual: 100 - 36 = 64.
	KT_EXPECT_EQ(t, c.buflen, 100u - INQUIRY_BYTES);
	KT_EXPECT_EQ(t, tgt.cdb_len, 12u);
	KT_EXPECT_EQ(t, tgt.time_limit, 15ul * HZ);
	KT_EXPECT_EQ(t, run(0xFF, CGC_DATA_NONE, 0), -EIO);
	KT_EXPECT_EQ(t, c.stat, -EIO);
	u8 sense[18];
	KT_ASSERT_EQ(t, copy_from_user(sense, reinterpret_cast<void*>(u.sense()), sizeof(sense)), 0ul);
	KT_EXPECT_EQ(t, memcmp(sense, SENSE, sizeof(sense)), 0);
	unsigned served = tgt.served;
	// 4 is not a known data direction; the record is refused and the target's count does not move.
	KT_EXPECT_EQ(t, run(0x12, 4, 0), -EINVAL);
	KT_EXPECT_EQ(t, tgt.served, served);
}

// The legacy record: its size limits, per-opcode time-outs and retries,
// data and sense over the data area.
void test_legacy_send_command(ktest_ctx* t)
{
	target_scope sc;
	KT_ASSERT(t, sc.ok());
	user_area& u = sc.u;
	// Lays out the record: two u32 lengths, 8 bytes together, then the command and any input data.
	// Output and sense come back from offset 8 on, over the command.
	auto send = [&](u32 inlen, u32 outlen, const u8* cdb, unsigned cdb_len) {
		scsi_ioctl_command head = { inlen, outlen };
		if (copy_to_user(reinterpret_cast<void*>(u.data()), &head, sizeof(head)) ||
			copy_to_user(reinterpret_cast<void*>(u.data() + 8), cdb, cdb_len))
			return -EFAULT;
		return scsi_cmd_ioctl(tgt.q, nullptr, RW, SCSI_IOCTL_SEND_COMMAND, u.data());
	};
	u8 inq[6] = { 0x12, 0, 0, 0, INQUIRY_BYTES, 0 };
	// One byte above the 4096 limit, first for output and then for input.
	KT_EXPECT_EQ(t, send(0, 4097, inq, 6), -EINVAL);
	KT_EXPECT_EQ(t, send(4097, 0, inq, 6), -EINVAL);
	KT_EXPECT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RW, SCSI_IOCTL_SEND_COMMAND, 0), -EINVAL);
	KT_EXPECT_EQ(t, tgt.served, 0u);
	KT_EXPECT_EQ(t, send(0, 64, inq, 6), 0);
	u8 out[64];
	KT_ASSERT_EQ(t, copy_from_user(out, reinterpret_cast<void*>(u.data() + 8), sizeof(out)), 0ul);
	KT_EXPECT_EQ(t, memcmp(out + 8, "ZUVEX   TARGET", 14), 0);
	KT_EXPECT_EQ(t, out[INQUIRY_BYTES], 0);
	u8 bad[6] = { 0xFF };
	// This interface has no status field: the device status 2 is the return value, and the sense
	// replaces the data area.
	KT_EXPECT_EQ(t, send(0, 64, bad, 6), 2);
	KT_ASSERT_EQ(t, copy_from_user(out, reinterpret_cast<void*>(u.data() + 8), 16), 0ul);
	KT_EXPECT_EQ(t, memcmp(out, SENSE, 16), 0);
	struct {
		u8 op;
		// The length follows from the opcode's top three bits and not from the caller, who passes
		// 16 bytes in this loop: 0x1D is group 0 with 6 bytes, 0x37 and 0x5A are groups 1 and 2
		// with 10, 0x88 is group 4 with 16, and 0xA5 is group 5 with 12.
		unsigned cdb_len;
		unsigned long timeout;
		int retries;
	} limits[] = {
		{ 0x00, 6, 60ul * HZ, 5 }, { 0x04, 6, 7200ul * HZ, 1 }, { 0x1D, 6, 7200ul * HZ, 1 },
		{ 0x37, 10, 60ul * HZ, 1 }, { 0xA5, 12, 300ul * HZ, 5 }, { 0xB8, 12, 300ul * HZ, 5 },
		{ 0x88, 16, 60ul * HZ, 5 }, { 0x5A, 10, 60ul * HZ, 5 },
	};
	for (auto& c : limits) {
		u8 cdb[16] = { c.op };
		KT_EXPECT_EQ(t, send(0, 0, cdb, 16), 0);
		KT_EXPECT_EQ(t, tgt.cdb[0], c.op);
		KT_EXPECT_EQ(t, tgt.cdb_len, c.cdb_len);
		KT_EXPECT_EQ(t, tgt.time_limit, c.timeout);
		KT_EXPECT_EQ(t, tgt.retries, c.retries);
	}
	// Input data goes to the device with the command.
	u8 wr[10 + 512];
	rw10(wr, 0x2A, 10, 1);
	memset(wr + 10, 0xC3, 512);
	KT_EXPECT_EQ(t, send(512, 0, wr, sizeof(wr)), 0);
	KT_EXPECT_EQ(t, tgt.dir, 1);
	// Last byte of sector 10, offset 5631, which shows that the full 512 bytes arrived.
	KT_EXPECT_EQ(t, tgt.store[10 * 512 + 511], 0xC3);
	{
		without_privilege np;
		u8 unknown[6] = { 0xFE };
		unsigned served = tgt.served;
		KT_EXPECT_EQ(t, send(0, 0, unknown, 6), -EPERM);
		KT_EXPECT_EQ(t, tgt.served, served);
	}
}

// A buffer the queue cannot take was never sent, yet the call answered the
// fresh request's status 0 with a zeroed buffer as its "output".
void test_legacy_unmapped_buffer_reported_success(ktest_ctx* t)
{
	target_scope sc;
	KT_ASSERT(t, sc.ok());
	user_area& u = sc.u;
	// A queue that takes at most 2 KiB per request.
	tgt.q->max_hw_sectors = 4;
	scsi_ioctl_command head = { 0, 4096 };
	u8 inq[6] = { 0x12, 0, 0, 0x10, 0, 0 };
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(u.data()), &head, sizeof(head)), 0ul);
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(u.data() + 8), inq, sizeof(inq)), 0ul);
	KT_EXPECT_EQ(t, scsi_cmd_ioctl(tgt.q, nullptr, RW, SCSI_IOCTL_SEND_COMMAND, u.data()), -EINVAL);
	KT_EXPECT_EQ(t, tgt.served, 0u);
	// The caller's data area is left as it was.
	u8 first;
	KT_ASSERT_EQ(t, copy_from_user(&first, reinterpret_cast<void*>(u.data() + 8), 1), 0ul);
	// Still the INQUIRY opcode: neither data nor zeroes were copied over the command.
	KT_EXPECT_EQ(t, first, 0x12);
}

} // namespace

// The cases do not depend on their order, as each brings up its own queue and target_up clears
// tgt.
KTEST_SUITE(scsi_ioctl, KTEST_CASE(test_default_filter_maps), KTEST_CASE(test_filter_refusal_was_reported_as_efault),
	KTEST_CASE(test_round_trip_mapped_copied_and_vectored), KTEST_CASE(test_short_transfer_gives_residual_and_zeroes),
	KTEST_CASE(test_check_condition_status_and_sense), KTEST_CASE(test_header_refusals_and_timeouts),
	KTEST_CASE(test_small_ioctls_and_tray), KTEST_CASE(test_send_packet_record), KTEST_CASE(test_legacy_send_command),
	KTEST_CASE(test_legacy_unmapped_buffer_reported_success));
