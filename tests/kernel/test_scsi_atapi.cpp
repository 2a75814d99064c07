// SCSI pass-through against a real packet device: QEMU's ATAPI CD-ROM on
// the secondary IDE channel (master), holding the host-made image whose
// byte at offset o is ((o / 2048) * 13 + (o % 2048) * 7) & 0xFF.  The IDE
// stack identifies the drive and leaves it unbound (it has no packet-device
// driver), so this suite serves a request queue of its own from the drive:
// a work item sends each packet command with the PACKET protocol in polled
// PIO (the channel's interrupt masked), and fetches sense with REQUEST
// SENSE after a CHECK CONDITION.
#include <asm/io.h>
#include <zuvex/delay.h>
#include <zuvex/elevator.h>
#include <zuvex/errno.h>
#include <zuvex/ide.h>
#include <zuvex/list.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/workqueue.h>
#include "scsi_test.h"

namespace {

using namespace scsi_test;

constexpr u16 BASE = 0x170, CTRL = 0x376;
constexpr u16 DATA = BASE, ERROR_FEATURE = BASE + 1, IREASON = BASE + 2, BCOUNT_LO = BASE + 4,
	BCOUNT_HI = BASE + 5, SELECT = BASE + 6, STATUS_CMD = BASE + 7;
constexpr u8 ST_ERR = 0x01, ST_DRQ = 0x08, ST_BSY = 0x80;
constexpr u8 CTRL_NIEN = 0x02;
constexpr u8 ATA_PACKET = 0xA0;
constexpr unsigned IMAGE_BLOCKS = 512, BLOCK = 2048;
constexpr unsigned MAX_BYTES = 64 * 1024;

u8 image_byte(u32 offset) { return static_cast<u8>((offset / BLOCK) * 13 + (offset % BLOCK) * 7); }

struct drive {
	blk_queue* q;
	list_head pending;
	work w;
	u8* bounce;
	unsigned commands;   // packet commands the drive received
	u8 last_opcode;
};
drive drv;

bool wait_not_busy(u8* status)
{
	for (unsigned i = 0; i < 2000000; i++) {
		u8 s = inb(CTRL);   // alternate status: reading it acknowledges nothing
		if (!(s & ST_BSY)) {
			*status = inb(STATUS_CMD);
			return true;
		}
		if (i > 1000) {
			udelay(5);
			if (!(i & 1023))
				cond_resched();
		}
	}
	return false;
}

enum class outcome { good, check, timeout };

// One packet command in polled PIO; *moved counts the data bytes that
// crossed (up to len land in buf, more are drained).
outcome packet(const u8* cdb, u8* buf, unsigned len, bool to_device, unsigned* moved)
{
	*moved = 0;
	drv.commands++;
	drv.last_opcode = cdb[0];
	u8 st;
	outb(CTRL_NIEN, CTRL);
	outb(0xA0, SELECT);
	(void)inb(CTRL);
	(void)inb(CTRL);
	(void)inb(CTRL);
	(void)inb(CTRL);
	if (!wait_not_busy(&st))
		return outcome::timeout;
	unsigned bc = len ? (len < 0xF800 ? (len + 1) & ~1u : 0xF800) : 0xF800;
	outb(0, ERROR_FEATURE);
	outb(0, IREASON);
	outb(static_cast<u8>(bc), BCOUNT_LO);
	outb(static_cast<u8>(bc >> 8), BCOUNT_HI);
	outb(ATA_PACKET, STATUS_CMD);
	(void)inb(CTRL);
	if (!wait_not_busy(&st))
		return outcome::timeout;
	if (st & ST_ERR)
		return outcome::check;
	if (!(st & ST_DRQ))
		return outcome::timeout;
	for (unsigned i = 0; i < 12; i += 2)
		outw(static_cast<u16>(cdb[i] | (cdb[i + 1] << 8)), DATA);
	for (;;) {
		(void)inb(CTRL);
		if (!wait_not_busy(&st))
			return outcome::timeout;
		if (st & ST_ERR)
			return outcome::check;
		if (!(st & ST_DRQ))
			return outcome::good;
		unsigned n = inb(BCOUNT_LO) | (inb(BCOUNT_HI) << 8);
		bool to_host = inb(IREASON) & 2;
		for (unsigned i = 0; i < n; i += 2) {
			unsigned at = *moved + i;
			if (to_host) {
				u16 v = inw(DATA);
				if (at < len)
					buf[at] = static_cast<u8>(v);
				if (at + 1 < len)
					buf[at + 1] = static_cast<u8>(v >> 8);
			} else {
				u16 v = 0;
				if (to_device && at < len)
					v = static_cast<u16>(buf[at] | (at + 1 < len ? buf[at + 1] << 8 : 0));
				outw(v, DATA);
			}
		}
		*moved += n < len - (*moved < len ? *moved : len) ? n : len - (*moved < len ? *moved : len);
	}
}

void serve(request* rq)
{
	unsigned total = blk_rq_bytes(rq);
	bool write = rq_data_dir(rq);
	if (write)
		(void)walk_bios(rq, drv.bounce, total, false);
	unsigned moved = 0;
	outcome o = packet(rq->cdb, drv.bounce, total, write, &moved);
	if (!write && moved)
		(void)walk_bios(rq, drv.bounce, moved, true);
	rq->error_count = 0;
	if (o == outcome::check) {
		rq->error_count = 0x02;   // CHECK CONDITION
		u8 rs[12] = { 0x03, 0, 0, 0, 96, 0 };
		unsigned got = 0;
		if (rq->sense_buf && packet(rs, static_cast<u8*>(rq->sense_buf), 96, false, &got) == outcome::good)
			rq->sense_bytes = got;
	} else if (o == outcome::timeout) {
		rq->error_count = 0x03 << 16;   // host status: timed out
	}
	rq->byte_count = total - moved;
	(void)blk_end_request(rq, 0, total);
}

void drive_work(work*)
{
	for (;;) {
		request* rq = nullptr;
		{
			spin_irq_guard g(drv.q->guard_lock);
			if (!list_empty(&drv.pending)) {
				rq = container_of(drv.pending.next, &request::queue_link);
				list_del_init(&rq->queue_link);
			}
		}
		if (!rq)
			return;
		serve(rq);
	}
}

void drive_request_fn(blk_queue* q) __must_hold(q->guard_lock)
{
	while (request* rq = elv_next_request(q)) {
		blkdev_dequeue_request(rq);
		list_add_tail(&rq->queue_link, &drv.pending);
		(void)schedule_work(&drv.w);
	}
}

int sg(user_area& u, const u8* cdb, int dir, unsigned long buf, unsigned len, unsigned mode, sg_io_hdr* h)
{
	return run_header(drv.q, u, cdb, 12, dir, buf, len, mode, h, 0, 64);
}

// The drive reports a changed medium once after reset; clear it.
bool drive_ready(user_area& u)
{
	u8 tur[12] = {};
	sg_io_hdr h;
	for (int i = 0; i < 4; i++)
		if (!sg(u, tur, SG_DXFER_NONE, 0, 0, RO, &h) && !h.status)
			return true;
	return false;
}

bool drive_up()
{
	memset(&drv, 0, sizeof(drv));
	INIT_LIST_HEAD(&drv.pending);
	INIT_WORK(&drv.w, drive_work);
	drv.bounce = static_cast<u8*>(kmalloc(MAX_BYTES, GFP_KERNEL));
	drv.q = blk_init_queue(drive_request_fn, nullptr);
	if (!drv.bounce || !drv.q)
		return false;
	blk_queue_max_sectors(drv.q, MAX_BYTES >> 9);
	return true;
}

void drive_down()
{
	flush_work(&drv.w);
	blk_cleanup_queue(drv.q);
	kfree(drv.bounce);
}

struct session {
	user_space us;
	user_area u{};
	bool ok = false;
	session()
	{
		if (!us.ok())
			return;
		u.base = map(0, 40 * PAGE_SIZE, PROT_READ | PROT_WRITE, ANON_PRIVATE);
		ok = !mm_result_is_error(u.base) && drive_up() && drive_ready(u);
	}
	~session() { drive_down(); }
};

u8 sense_key(user_area& u)
{
	u8 s[14];
	if (copy_from_user(s, reinterpret_cast<void*>(u.sense()), sizeof(s)))
		return 0xFF;
	return s[2] & 0x0F;
}

u8 sense_asc(user_area& u)
{
	u8 s[14];
	if (copy_from_user(s, reinterpret_cast<void*>(u.sense()), sizeof(s)))
		return 0xFF;
	return s[12];
}

void read10(u8* cdb, u32 lba, unsigned blocks)
{
	memset(cdb, 0, 12);
	rw10(cdb, 0x28, lba, blocks);
}

unsigned mismatches(const u8* got, u32 offset, unsigned len)
{
	unsigned bad = 0;
	for (unsigned i = 0; i < len; i++)
		bad += got[i] != image_byte(offset + i);
	return bad;
}

// The drive answers INQUIRY with fewer bytes than asked: the residual
// counts the rest, and the caller's buffer past the answer is zeroes
// (never the earlier 0x11 bytes nor stale kernel memory).
void test_inquiry_short_answer_from_the_drive(ktest_ctx* t)
{
	session s;
	KT_ASSERT(t, s.ok);
	static u8 buf[200];
	memset(buf, 0x11, sizeof(buf));
	unsigned long odd = s.u.data() + 1;
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(odd), buf, sizeof(buf)), 0ul);
	u8 inq[12] = { 0x12, 0, 0, 0, 200, 0 };
	sg_io_hdr h;
	KT_ASSERT_EQ(t, sg(s.u, inq, SG_DXFER_FROM_DEV, odd, 200, RO, &h), 0);
	KT_EXPECT_EQ(t, h.status, 0);
	KT_EXPECT_EQ(t, h.info, 0u);
	KT_ASSERT_EQ(t, copy_from_user(buf, reinterpret_cast<void*>(odd), sizeof(buf)), 0ul);
	KT_EXPECT_EQ(t, buf[0] & 0x1F, 0x05);   // a CD/DVD device
	KT_EXPECT_EQ(t, memcmp(buf + 8, "QEMU    ", 8), 0);
	KT_EXPECT_EQ(t, memcmp(buf + 16, "QEMU DVD-ROM", 12), 0);
	unsigned answered = 200 - static_cast<unsigned>(h.resid);
	printk("<6>scsi_atapi: INQUIRY answered %u of 200 bytes\n", answered);
	KT_EXPECT(t, h.resid > 0 && answered >= 36);
	unsigned nonzero = 0;
	for (unsigned i = answered; i < sizeof(buf); i++)
		nonzero += buf[i] != 0;
	KT_EXPECT_EQ(t, nonzero, 0u);
}

// READ CAPACITY and reads through each of the three calls against the
// host's image.
void test_reads_match_the_host_image(ktest_ctx* t)
{
	session s;
	KT_ASSERT(t, s.ok);
	u8 cap[12] = { 0x25 };
	sg_io_hdr h;
	KT_ASSERT_EQ(t, sg(s.u, cap, SG_DXFER_FROM_DEV, s.u.data(), 8, RO, &h), 0);
	KT_EXPECT_EQ(t, h.status, 0);
	u8 c[8];
	KT_ASSERT_EQ(t, copy_from_user(c, reinterpret_cast<void*>(s.u.data()), 8), 0ul);
	u32 last = (u32(c[0]) << 24) | (u32(c[1]) << 16) | (u32(c[2]) << 8) | c[3];
	u32 size = (u32(c[4]) << 24) | (u32(c[5]) << 16) | (u32(c[6]) << 8) | c[7];
	KT_EXPECT_EQ(t, last, IMAGE_BLOCKS - 1);
	KT_EXPECT_EQ(t, size, BLOCK);
	static u8 got[16 * BLOCK];
	// Mapped in place (page-aligned) and copied through kernel pages (odd).
	struct {
		u32 lba;
		unsigned blocks;
		unsigned long shift;
	} reads[] = { { 3, 2, 0 }, { 100, 16, 0 }, { 500, 12, 5 }, { 511, 1, 3 } };
	for (auto& r : reads) {
		u8 cdb[12];
		read10(cdb, r.lba, r.blocks);
		unsigned long at = s.u.data() + r.shift;
		unsigned len = r.blocks * BLOCK;
		KT_ASSERT_EQ(t, sg(s.u, cdb, SG_DXFER_FROM_DEV, at, len, RO, &h), 0);
		KT_EXPECT_EQ(t, h.status, 0);
		KT_EXPECT_EQ(t, h.resid, 0);
		KT_ASSERT_EQ(t, copy_from_user(got, reinterpret_cast<void*>(at), len), 0ul);
		KT_EXPECT_EQ(t, mismatches(got, r.lba * BLOCK, len), 0u);
	}
	// The packet-command record.
	cdrom_generic_command g;
	memset(&g, 0, sizeof(g));
	read10(g.cmd, 42, 1);
	g.buffer = static_cast<u32>(s.u.data() + 7);
	g.buflen = BLOCK;
	g.data_direction = CGC_DATA_READ;
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(s.u.hdr()), &g, sizeof(g)), 0ul);
	KT_ASSERT_EQ(t, scsi_cmd_ioctl(drv.q, nullptr, RO, CDROM_SEND_PACKET, s.u.hdr()), 0);
	KT_ASSERT_EQ(t, copy_from_user(&g, reinterpret_cast<void*>(s.u.hdr()), sizeof(g)), 0ul);
	KT_EXPECT_EQ(t, g.stat, 0);
	KT_EXPECT_EQ(t, g.buflen, 0u);
	KT_ASSERT_EQ(t, copy_from_user(got, reinterpret_cast<void*>(s.u.data() + 7), BLOCK), 0ul);
	KT_EXPECT_EQ(t, mismatches(got, 42 * BLOCK, BLOCK), 0u);
	// The legacy record: 2048 bytes out over the data area.  Its command
	// length follows the opcode group (10 for READ(10)).
	scsi_ioctl_command head = { 0, BLOCK };
	u8 cdb[12];
	read10(cdb, 77, 1);
	unsigned long area = s.u.data() + 3 * PAGE_SIZE;
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(area), &head, sizeof(head)), 0ul);
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(area + 8), cdb, 10), 0ul);
	KT_ASSERT_EQ(t, scsi_cmd_ioctl(drv.q, nullptr, RO, SCSI_IOCTL_SEND_COMMAND, area), 0);
	KT_ASSERT_EQ(t, copy_from_user(got, reinterpret_cast<void*>(area + 8), BLOCK), 0ul);
	KT_EXPECT_EQ(t, mismatches(got, 77 * BLOCK, BLOCK), 0u);
}

// The drive's own CHECK CONDITION answers, with its sense.
void test_drive_check_conditions_and_sense(ktest_ctx* t)
{
	session s;
	KT_ASSERT(t, s.ok);
	struct {
		u8 cdb[12];
		int dir;
		unsigned len;
		u8 key, asc;
	} cases[] = {
		{ { 0x28, 0, 0, 0, 0x02, 0x58, 0, 0, 1 }, SG_DXFER_FROM_DEV, BLOCK, 0x05, 0x21 },  // LBA 600: out of range
		{ { 0xFF }, SG_DXFER_NONE, 0, 0x05, 0x20 },                                        // no such opcode
	};
	for (auto& c : cases) {
		sg_io_hdr h;
		KT_ASSERT_EQ(t, clear_user(reinterpret_cast<void*>(s.u.sense()), 64), 0ul);
		KT_ASSERT_EQ(t, sg(s.u, c.cdb, c.dir, s.u.data(), c.len, RW, &h), 0);
		KT_EXPECT_EQ(t, h.status, 2);
		KT_EXPECT_EQ(t, h.masked_status, 1);
		KT_EXPECT_EQ(t, h.info, SG_INFO_CHECK);
		KT_EXPECT(t, h.sb_len_wr >= 14);
		KT_EXPECT_EQ(t, sense_key(s.u), c.key);
		KT_EXPECT_EQ(t, sense_asc(s.u), c.asc);
	}
	// The legacy call returns the status byte and the sense over its data.
	scsi_ioctl_command head = { 0, 64 };
	u8 bad[12] = { 0xFF };
	unsigned long area = s.u.data();
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(area), &head, sizeof(head)), 0ul);
	KT_ASSERT_EQ(t, copy_to_user(reinterpret_cast<void*>(area + 8), bad, 12), 0ul);
	KT_EXPECT_EQ(t, scsi_cmd_ioctl(drv.q, nullptr, RW, SCSI_IOCTL_SEND_COMMAND, area), 2);
	u8 sense[14];
	KT_ASSERT_EQ(t, copy_from_user(sense, reinterpret_cast<void*>(area + 8), sizeof(sense)), 0ul);
	KT_EXPECT_EQ(t, sense[2] & 0x0F, 0x05);
	KT_EXPECT_EQ(t, sense[12], 0x20);
}

// The filter by open mode and capability, seen from the drive: refused
// commands never reach it.
void test_filter_in_front_of_the_drive(ktest_ctx* t)
{
	session s;
	KT_ASSERT(t, s.ok);
	u8 inquiry[12] = { 0x12, 0, 0, 0, 36, 0 };
	u8 config[12] = { 0x46, 0, 0, 0, 0, 0, 0, 0, 8 };
	u8 write10[12];
	memset(write10, 0, sizeof(write10));
	rw10(write10, 0x2A, 0, 1);
	u8 unknown[12] = { 0xFF };
	struct {
		const u8* cdb;
		int dir;
		unsigned len;
		unsigned mode;
		bool privileged;
		int expect;
		bool reaches;
	} cases[] = {
		{ inquiry, SG_DXFER_FROM_DEV, 36, RO, false, 0, true },
		{ config, SG_DXFER_FROM_DEV, 8, RO, false, 0, true },
		{ write10, SG_DXFER_TO_DEV, BLOCK, RO, false, -EPERM, false },
		{ write10, SG_DXFER_TO_DEV, BLOCK, RW, false, 0, true },
		{ unknown, SG_DXFER_NONE, 0, RW, false, -EPERM, false },
		{ unknown, SG_DXFER_NONE, 0, RO, true, 0, true },
	};
	for (auto& c : cases) {
		unsigned before = drv.commands;
		sg_io_hdr h;
		int got;
		if (c.privileged) {
			got = sg(s.u, c.cdb, c.dir, s.u.data(), c.len, c.mode, &h);
		} else {
			without_privilege np;
			got = sg(s.u, c.cdb, c.dir, s.u.data(), c.len, c.mode, &h);
		}
		KT_EXPECT_EQ(t, got, c.expect);
		KT_EXPECT_EQ(t, drv.commands != before, c.reaches);
		if (c.reaches)
			KT_EXPECT_EQ(t, drv.last_opcode == c.cdb[0] || drv.last_opcode == 0x03, true);
	}
	// WRITE(10) did reach the read-only medium, which refused it.
	u8 w[12];
	memset(w, 0, sizeof(w));
	rw10(w, 0x2A, 0, 1);
	sg_io_hdr h;
	KT_ASSERT_EQ(t, sg(s.u, w, SG_DXFER_TO_DEV, s.u.data(), BLOCK, RW, &h), 0);
	KT_EXPECT_EQ(t, h.status, 2);
}

// Eject and close through START STOP UNIT: with the tray open the drive
// reports no medium; closed, it reads again.
void test_tray_eject_and_close(ktest_ctx* t)
{
	session s;
	KT_ASSERT(t, s.ok);
	u8 tur[12] = {};
	sg_io_hdr h;
	KT_ASSERT_EQ(t, scsi_cmd_ioctl(drv.q, nullptr, RO, CDROMEJECT, 0), 0);
	KT_EXPECT_EQ(t, drv.last_opcode, 0x1B);
	KT_ASSERT_EQ(t, sg(s.u, tur, SG_DXFER_NONE, 0, 0, RO, &h), 0);
	KT_EXPECT_EQ(t, h.status, 2);
	KT_EXPECT_EQ(t, sense_key(s.u), 0x02);   // not ready
	KT_EXPECT_EQ(t, sense_asc(s.u), 0x3A);   // medium not present
	KT_ASSERT_EQ(t, scsi_cmd_ioctl(drv.q, nullptr, RO, CDROMCLOSETRAY, 0), 0);
	KT_EXPECT(t, drive_ready(s.u));
	u8 cdb[12];
	read10(cdb, 9, 1);
	static u8 got[BLOCK];
	KT_ASSERT_EQ(t, sg(s.u, cdb, SG_DXFER_FROM_DEV, s.u.data(), BLOCK, RO, &h), 0);
	KT_EXPECT_EQ(t, h.status, 0);
	KT_ASSERT_EQ(t, copy_from_user(got, reinterpret_cast<void*>(s.u.data()), BLOCK), 0ul);
	KT_EXPECT_EQ(t, mismatches(got, 9 * BLOCK, BLOCK), 0u);
}

// Only boots with the CD-ROM as hdc (the secondary master) run the suite.
bool have_cdrom()
{
	device* d = bus_find_device_by_name(&ide_bus_type, nullptr, "1.0");
	if (!d)
		return false;
	bool cd = to_ide_drive(d)->media == 0x05;
	put_device(d);
	return cd;
}

} // namespace

KTEST_SUITE_ENABLED(scsi_atapi, have_cdrom, KTEST_CASE(test_inquiry_short_answer_from_the_drive),
	KTEST_CASE(test_reads_match_the_host_image), KTEST_CASE(test_drive_check_conditions_and_sense),
	KTEST_CASE(test_filter_in_front_of_the_drive), KTEST_CASE(test_tray_eject_and_close));
