// The IDE stack on a port whose registers are a table in memory: the
// no-data command end (a device fault, or an error with an empty error
// register, is a failure), identification texts, the PIO mode choice and
// the status dump.
#include <zuvex/errno.h>
#include <zuvex/ide.h>
#include <zuvex/irq.h>
#include <zuvex/timer.h>
#include "../../drivers/ide/ide-internal.h"
#include <zuvex/ktest.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "ktest_threads.h"
#include "log_capture.h"

namespace {

struct fake_regs {
	u8 status;
	u8 error;
	u8 last_command;
	unsigned commands;
	unsigned reads_of_a_free_port;   // status reads with the port not claimed
} regs;

// The last taskfile written, as the drive would see it.
ide_taskfile_regs loaded;
u32 loaded_flags;

void f_exec(ide_port*, u8 c)
{
	regs.last_command = c;
	regs.commands++;
}
u8 f_status(ide_port* port)
{
	if (!port->busy)
		regs.reads_of_a_free_port++;
	return regs.status;
}
void f_set_irq(ide_port*, int) {}
void f_tf_load(ide_drive*, ide_taskfile_cmd* cmd)
{
	loaded = cmd->regs;
	loaded_flags = cmd->reg_flags;
}
void f_tf_read(ide_drive*, ide_taskfile_cmd* cmd)
{
	if (cmd->reg_flags & IDE_TFLAG_IN_FEATURE)
		cmd->regs.error = regs.error;
}
void f_data(ide_drive*, ide_request*, void*, unsigned) {}

const ide_port_io_ops fake_ops = { f_exec, f_status, f_status, f_set_irq, f_tf_load, f_tf_read, f_data, f_data };

struct fake_port {
	ide_port* port;
	ide_drive* drive;
};

fake_port make_port()
{
	auto* port = kzalloc_obj<ide_port>(GFP_KERNEL);
	spin_lock_init(&port->lock);
	setup_timer(&port->timer, ide_timer_expiry, reinterpret_cast<unsigned long>(port));
	setup_timer(&port->wake_timer, ide_timer_expiry, reinterpret_cast<unsigned long>(port));
	port->io_ops = &fake_ops;
	port->io_ports[IDE_CONTROL] = 1;
	strcpy(port->name, "ide9");
	port->index = 9;
	ide_port_init_devices_data(port);
	return { port, &port->drives[0] };
}

void free_port(fake_port& f)
{
	(void)del_timer(&f.port->timer);
	(void)del_timer(&f.port->wake_timer);
	kfree(f.port);
}

// A no-data command run to its interrupt (or, with timeout, to its timer)
// with the given final status and error register: the request's end
// result.
int no_data_end(u8 status, u8 error, bool nowerr, bool timeout = false)
{
	fake_port f = make_port();
	if (nowerr)
		f.drive->write_error_mask = 0x81;
	regs = { ATA_DRDY, 0, 0, 0, 0 };
	ide_request* rq = ide_alloc_request(f.drive, IDE_RQ_TASKFILE, GFP_KERNEL);
	ide_taskfile_cmd cmd {};
	cmd.regs.command = ATA_CMD_FLUSH;
	cmd.reg_flags = IDE_TFLAG_OUT_TF | IDE_TFLAG_OUT_DEVICE;
	cmd.phase = TASKFILE_NO_DATA;
	rq->driver_data = &cmd;
	rq->flags |= IDE_RQF_STARTED;
	completion done;
	init_completion(&done);
	rq->waiting = &done;
	list_add_tail(&rq->queue_link, &f.drive->requests);
	f.port->busy = true;
	f.port->cur_drive = f.drive;
	f.port->cur_request = rq;
	ide_startstop st = do_rw_taskfile(f.drive, &cmd);
	int result = 100;
	if (st == ide_started && regs.last_command == ATA_CMD_FLUSH) {
		regs.status = status;
		regs.error = error;
		log_capture cap;
		if (timeout)
			ide_timer_expiry(reinterpret_cast<unsigned long>(f.port));
		else
			(void)ide_intr(0, f.port);
		if (timeout && !(status & ATA_BUSY) && !strstr(cap.text(), "hds: lost interrupt"))
			result = 101;
		else if (timeout && (status & ATA_BUSY) && !strstr(cap.text(), "hds: irq timeout: status=0x"))
			result = 102;
		else if (try_wait_for_completion(&done))
			result = rq->error_count ? -EIO : 0;
	}
	ide_free_request(rq);
	free_port(f);
	return result;
}

void test_no_data_device_fault_reported_success(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, no_data_end(ATA_DRDY | ATA_DSC, 0, false), 0);
	// Ready with a device fault: the flush did not happen.
	KT_EXPECT_EQ(t, no_data_end(ATA_DRDY | ATA_DF, 0, false), -EIO);
	// A drive told to ignore device faults.
	KT_EXPECT_EQ(t, no_data_end(ATA_DRDY | ATA_DF, 0, true), 0);
}

void test_error_with_empty_error_register_reported_success(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, no_data_end(ATA_DRDY | ATA_ERR, 0, false), -EIO);
	KT_EXPECT_EQ(t, no_data_end(ATA_DRDY | ATA_ERR, ATA_ABORTED, false), -EIO);
}

// The timer of a command whose interrupt never came: a ready drive is
// served as a lost interrupt, a busy one fails the command.
void test_timeout(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, no_data_end(ATA_DRDY | ATA_DSC, 0, false, true), 0);
	KT_EXPECT_EQ(t, no_data_end(ATA_BUSY, 0, false, true), -EIO);
}

// A SCAN of the other unit while unit 0 runs a command: the probe must
// neither touch the port's registers before the command has ended nor
// read them without holding the port.
void probe_unit_1(void* arg) { ide_probe_drive(static_cast<ide_port*>(arg), 1); }

void test_hotswap_scan_probed_under_the_other_units_command(ktest_ctx* t)
{
	fake_port f = make_port();
	// Register addresses of a legacy port no machine here has: the
	// unit selection writes go nowhere.
	for (unsigned r = IDE_DATA; r <= IDE_STATUS; r++)
		f.port->io_ports[r] = 0x168 + r;
	f.port->present = true;
	// Unit 1 answers no identification, so the probe ends after the
	// port's ready wait: what is tested is when it runs.
	drive_flag_set(&f.port->drives[1], IDE_DFLAG_NOPROBE);
	regs = { ATA_DRDY, 0, 0, 0, 0 };
	ide_request* rq = ide_alloc_request(f.drive, IDE_RQ_TASKFILE, GFP_KERNEL);
	KT_ASSERT(t, rq);
	ide_taskfile_cmd cmd {};
	cmd.regs.command = ATA_CMD_FLUSH;
	cmd.reg_flags = IDE_TFLAG_OUT_TF | IDE_TFLAG_OUT_DEVICE;
	cmd.phase = TASKFILE_NO_DATA;
	rq->driver_data = &cmd;
	rq->flags |= IDE_RQF_STARTED;
	completion done;
	init_completion(&done);
	rq->waiting = &done;
	list_add_tail(&rq->queue_link, &f.drive->requests);
	f.port->busy = true;
	f.port->cur_drive = f.drive;
	f.port->cur_request = rq;
	KT_EXPECT(t, do_rw_taskfile(f.drive, &cmd) == ide_started);
	KT_EXPECT_EQ(t, regs.commands, 1u);
	regs.status = ATA_BUSY;
	{
		log_capture cap;
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_run(&th, probe_unit_1, f.port, "kt_ide_scan"));
		// Asleep, waiting for the port (nothing before the claim sleeps);
		// several of its waits pass while the command goes on.
		KT_EXPECT(t, ktest_wait_until([&] { return ktest_task_sleeps(th.task) || completion_done(&th.done); }));
		msleep(60);
		KT_EXPECT(t, !completion_done(&th.done));
		KT_EXPECT(t, !strstr(cap.text(), "Probing IDE interface ide9"));
		KT_EXPECT_EQ(t, regs.reads_of_a_free_port, 0u);
		KT_EXPECT_EQ(t, regs.commands, 1u);

		// The command ends; the probe then runs on the port it holds.
		regs.status = ATA_DRDY | ATA_DSC;
		KT_EXPECT_EQ(t, ide_intr(0, f.port), IRQ_HANDLED);
		KT_EXPECT(t, try_wait_for_completion(&done));
		KT_EXPECT_EQ(t, rq->error_count, 0);
		unsigned reads_before = regs.reads_of_a_free_port;
		ktest_thread_join(&th);
		KT_EXPECT(t, strstr(cap.text(), "Probing IDE interface ide9"));
		KT_EXPECT_EQ(t, regs.reads_of_a_free_port, reads_before);
		KT_EXPECT(t, !f.port->busy);
		KT_EXPECT(t, !drive_flag(&f.port->drives[1], IDE_DFLAG_PRESENT));
	}
	ide_free_request(rq);
	free_port(f);
}

void test_fixstring(ktest_ctx* t)
{
	u8 s[20];
	memcpy(s, "  ab   cd       xy  ", 20);
	ide_fixstring(s, 20, false);
	KT_EXPECT(t, !memcmp(s, "ab cd xy\0\0\0\0\0\0\0\0\0\0\0\0", 20));
	// Byte-swapped words, as drives send them.
	u8 w[8] = { 'E', 'Q', 'U', 'M', ' ', ' ', ' ', ' ' };
	ide_fixstring(w, 8, true);
	KT_EXPECT(t, !memcmp(w, "QEMU\0\0\0\0", 8));
}

// A slave that echoes the master's identification is a master answering
// for an absent unit 1; anything that tells the two apart keeps it.
void test_undecoded_slave(ktest_ctx* t)
{
	struct {
		const char* model1;
		const char* serial1;
		bool master_present;
		unsigned unit;
		bool kept;
	} cases[] = {
		{ "QEMU HARDDISK", "QM00001", true, 1, false },
		{ "QEMU HARDDISK", "QM00002", true, 1, true },   // another serial
		{ "OTHER DISK", "QM00001", true, 1, true },      // another model
		{ "QEMU HARDDISK", "", true, 1, true },          // no serial to compare
		{ "QEMU HARDDISK", "QM00001", false, 1, true },  // no master
		{ "QEMU HARDDISK", "QM00001", true, 0, true },   // unit 0 is never dropped
	};
	for (auto& c : cases) {
		fake_port f = make_port();
		ide_drive* master = &f.port->drives[0];
		ide_drive* slave = &f.port->drives[1];
		u16* id0 = kzalloc_array<u16>(ATA_ID_WORDS, GFP_KERNEL);
		u16* id1 = kzalloc_array<u16>(ATA_ID_WORDS, GFP_KERNEL);
		strcpy(reinterpret_cast<char*>(&id0[ATA_ID_PROD]), "QEMU HARDDISK");
		strcpy(reinterpret_cast<char*>(&id0[ATA_ID_SERNO]), "QM00001");
		strcpy(reinterpret_cast<char*>(&id1[ATA_ID_PROD]), c.model1);
		strcpy(reinterpret_cast<char*>(&id1[ATA_ID_SERNO]), c.serial1);
		master->id = id0;
		slave->id = id1;
		drive_flag_put(master, IDE_DFLAG_PRESENT, c.master_present);
		drive_flag_set(slave, IDE_DFLAG_PRESENT);
		ide_drive* probed = c.unit ? slave : master;
		{
			log_capture cap;
			ide_undecoded_slave(probed);
			KT_EXPECT_EQ(t, drive_flag(probed, IDE_DFLAG_PRESENT), c.kept);
			KT_EXPECT_EQ(t, strstr(cap.text(), "ide-probe: ignoring undecoded slave") != nullptr, !c.kept);
		}
		master->id = slave->id = nullptr;
		kfree(id0);
		kfree(id1);
		free_port(f);
	}
}

void test_pio_blacklist(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, ide_pio_blacklist_lookup("WDC AC21200 something"), 4);
	KT_EXPECT_EQ(t, ide_pio_blacklist_lookup("WDC AC2120"), 0);
	KT_EXPECT_EQ(t, ide_pio_blacklist_lookup("QEMU HARDDISK"), -1);
}

void test_best_pio_mode(ktest_ctx* t)
{
	fake_port f = make_port();
	u16* id = kzalloc_array<u16>(ATA_ID_WORDS, GFP_KERNEL);
	f.drive->id = id;
	strcpy(reinterpret_cast<char*>(&id[ATA_ID_PROD]), "SOME DISK");
	id[ATA_ID_OLD_PIO_MODES] = 3 << 8;
	{
		log_capture cap;
		KT_EXPECT_EQ(t, ide_get_best_pio_mode(f.drive, 255, 5), 2);
		KT_EXPECT(t, strstr(cap.text(), "hds: tPIO > 2, assuming tPIO = 2"));
	}
	id[ATA_ID_FIELD_VALID] = 2;
	id[ATA_ID_CAPABILITY] = 1u << 11;
	id[ATA_ID_PIO_MODES] = 3;
	KT_EXPECT_EQ(t, ide_get_best_pio_mode(f.drive, 255, 5), 4);
	KT_EXPECT_EQ(t, ide_get_best_pio_mode(f.drive, 255, 3), 3);
	KT_EXPECT_EQ(t, ide_get_best_pio_mode(f.drive, 1, 5), 1);
	strcpy(reinterpret_cast<char*>(&id[ATA_ID_PROD]), "WDC AC21200");
	KT_EXPECT_EQ(t, ide_get_best_pio_mode(f.drive, 255, 5), 4);
	kfree(id);
	f.drive->id = nullptr;
	free_port(f);
}

void test_dump_status(ktest_ctx* t)
{
	fake_port f = make_port();
	regs = { 0x51, ATA_ABORTED, 0, 0 };
	log_capture cap;
	KT_EXPECT_EQ(t, ide_dump_status(f.drive, "test", 0x51), ATA_ABORTED);
	KT_EXPECT(t, strstr(cap.text(), "hds: test: status=0x51 { DriveReady SeekComplete Error }"));
	KT_EXPECT(t, strstr(cap.text(), "hds: test: error=0x04 "));
	KT_EXPECT(t, strstr(cap.text(), "{ DriveStatusError }"));
	free_port(f);
}

void test_lba_addr(ktest_ctx* t)
{
	ide_taskfile_regs r {};
	r.lba_low = 0x11;
	r.lba_mid = 0x22;
	r.lba_high = 0x33;
	r.device = 0x4A;
	r.lba_low_hob = 0x44;
	r.lba_mid_hob = 0x55;
	KT_EXPECT_EQ(t, ide_get_lba_addr(&r, false), 0x0A332211ull);
	KT_EXPECT_EQ(t, ide_get_lba_addr(&r, true), 0x5544332211ull);
}

// ---- Disks without LBA or without 48-bit addressing ----

// An identification: geometry words 1/3/6, the LBA bit of word 49 and the
// 28-bit capacity of words 60..61 (as the two words hold it), and with
// lba48 a 48-bit capacity that words 83, 86 and 87 declare enabled.
void fake_identify(u16* id, u16 cyls, u16 heads, u16 sects, bool lba, u32 lba_words, u64 lba48)
{
	memset(id, 0, ATA_ID_WORDS * sizeof(u16));
	id[ATA_ID_CYLS] = cyls;
	id[ATA_ID_HEADS] = heads;
	id[ATA_ID_SECTORS] = sects;
	if (lba)
		id[ATA_ID_CAPABILITY] = 1u << 9;
	id[ATA_ID_LBA_CAPACITY] = static_cast<u16>(lba_words);
	id[ATA_ID_LBA_CAPACITY + 1] = static_cast<u16>(lba_words >> 16);
	id[ATA_ID_COMMAND_SET_2] = 0x4000;
	id[ATA_ID_CSF_DEFAULT] = 0x4000;
	if (lba48) {
		id[ATA_ID_COMMAND_SET_2] |= 1u << 10;
		id[ATA_ID_CFS_ENABLE_2] |= 1u << 10;
		for (unsigned i = 0; i < 4; i++)
			id[ATA_ID_LBA_CAPACITY_2 + i] = static_cast<u16>(lba48 >> (16 * i));
	}
}

// The taskfile of an 8-sector read at a block: ide_do_rw_disk loads it and
// issues the command; the test ends the command before its interrupt.
void read_taskfile(fake_port& f, u32 block)
{
	regs = { ATA_DRDY, 0, 0, 0 };
	loaded = {};
	loaded_flags = 0;
	ide_request* rq = ide_alloc_request(f.drive, IDE_RQ_FS, GFP_KERNEL);
	rq->sector_count = 8;
	rq->pos_sector = block;
	f.port->busy = true;
	f.port->cur_drive = f.drive;
	f.port->cur_request = rq;
	(void)ide_do_rw_disk(f.drive, rq, block);
	{
		spin_irqsave_guard g(&f.port->lock);
		f.port->handler = nullptr;
	}
	(void)del_timer(&f.port->timer);
	f.port->cur_request = nullptr;
	f.port->busy = false;
	ide_free_request(rq);
}

// The capacity and addressing of drives the QEMU disk cannot play: one
// without LBA (cylinder/head/sector addresses), one whose LBA capacity is
// implausible against its geometry (CHS is used), one whose capacity words
// came swapped (repaired), a 28-bit drive, a 48-bit drive on a host that
// cannot do 48-bit (clamped to 2^28 sectors with a message), the same on
// a host that can, and on a host without 48-bit DMA (a small disk drops
// 48-bit).  For each, the registers of a read at a block.
void test_chs_and_28_bit_drives(ktest_ctx* t)
{
	constexpr u32 CHS_1024 = 1024u * 16 * 63;   // 1,032,192 sectors
	struct {
		const char* what;
		u16 cyls, heads, sects;
		bool lba;
		u32 lba_words;
		u64 lba48;
		unsigned host_flag;   // 0: none
		int address_result;
		u64 capacity;
		bool want_lba, want_lba48;
		const char* message;
		u32 block;
		u8 command, low, mid, high, device, low_hob, count_hob;
	} cases[] = {
		{ "no LBA", 1024, 16, 63, false, 0, 0, 0, -EIO, CHS_1024, false, false, nullptr,
			// track 15873, sector 2, head 1, cylinder 992
			1000000, ATA_CMD_READ, 2, 992 & 0xFF, 992 >> 8, 1, 0, 0 },
		{ "implausible LBA capacity", 1024, 16, 63, true, 5000000, 0, 0, -EIO, CHS_1024, false, false, nullptr,
			63, ATA_CMD_READ, 1, 0, 0, 1, 0, 0 },
		{ "swapped capacity words", 1024, 16, 63, true, (CHS_1024 << 16) | (CHS_1024 >> 16), 0, 0, -EIO, CHS_1024,
			true, false, nullptr, 0x0ABCDE, ATA_CMD_READ, 0xDE, 0xBC, 0x0A, ATA_LBA, 0, 0 },
		{ "28-bit", 16383, 16, 63, true, 0x0FFFFFFF, 0, 0, -EIO, 0x0FFFFFFF, true, false, nullptr, 0x0ABCDEF1,
			ATA_CMD_READ, 0xF1, 0xDE, 0xBC, ATA_LBA | 0x0A, 0, 0 },
		{ "48-bit on a host without it", 16383, 16, 63, true, 0x0FFFFFFF, 1ull << 29, IDE_HFLAG_NO_LBA48, -EIO,
			1ull << 28, true, false, "hds: cannot use LBA48 - full capacity 536870912 sectors (274877 MB)",
			0x0FFFFFF0, ATA_CMD_READ, 0xF0, 0xFF, 0xFF, ATA_LBA | 0x0F, 0, 0 },
		{ "48-bit", 16383, 16, 63, true, 0x0FFFFFFF, 1ull << 29, 0, 0, 1ull << 29, true, true, nullptr,
			0x1ABCDEF1, ATA_CMD_READ_EXT, 0xF1, 0xDE, 0xBC, ATA_LBA, 0x1A, 0 },
		{ "48-bit, small, no 48-bit DMA", 16383, 16, 63, true, 0x0FFFFFFF, 0x0FFFFFFF, IDE_HFLAG_NO_LBA48_DMA, 0,
			0x0FFFFFFF, true, false, nullptr, 0x0ABCDEF1, ATA_CMD_READ, 0xF1, 0xDE, 0xBC, ATA_LBA | 0x0A, 0, 0 },
	};
	u16* id = kzalloc_array<u16>(ATA_ID_WORDS, GFP_KERNEL);
	KT_ASSERT(t, id);
	for (auto& c : cases) {
		fake_port f = make_port();
		if (c.host_flag)
			f.port->hflags |= 1ul << c.host_flag;
		fake_identify(id, c.cyls, c.heads, c.sects, c.lba, c.lba_words, c.lba48);
		f.drive->id = id;
		f.drive->cylinders = c.cyls;
		f.drive->heads = static_cast<u8>(c.heads);
		f.drive->sectors = static_cast<u8>(c.sects);
		ide_sg sg[1];
		f.port->sg_list = sg;
		f.port->sg_max_nents = 1;
		log_capture cap;
		KT_EXPECT_EQ(t, ide_disk_set_addressing(f.drive, 1), c.address_result);
		ide_disk_get_capacity(f.drive);
		if (f.drive->capacity != c.capacity || drive_flag(f.drive, IDE_DFLAG_LBA) != c.want_lba ||
		    drive_flag(f.drive, IDE_DFLAG_LBA48) != c.want_lba48)
			ktest_fail(t, __FILE__, __LINE__, "%s: capacity %llu lba %d lba48 %d", c.what,
				static_cast<unsigned long long>(f.drive->capacity), drive_flag(f.drive, IDE_DFLAG_LBA),
				drive_flag(f.drive, IDE_DFLAG_LBA48));
		if (c.message && !strstr(cap.text(), c.message))
			ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\"", c.what, c.message);
		read_taskfile(f, c.block);
		const ide_taskfile_regs& r = loaded;
		if (regs.last_command != c.command || r.count != 8 || r.lba_low != c.low || r.lba_mid != c.mid ||
		    r.lba_high != c.high || r.device != c.device || r.lba_low_hob != c.low_hob ||
		    r.count_hob != c.count_hob || !!(loaded_flags & IDE_TFLAG_LBA48) != c.want_lba48)
			ktest_fail(t, __FILE__, __LINE__,
				"%s: command 0x%02x count %u lba %02x %02x %02x device %02x hob %02x %02x flags 0x%x", c.what,
				regs.last_command, r.count, r.lba_low, r.lba_mid, r.lba_high, r.device, r.lba_low_hob,
				r.count_hob, loaded_flags);
		f.drive->id = nullptr;
		f.port->sg_list = nullptr;
		free_port(f);
	}
	// The swapped words were put right in the identification itself.
	fake_identify(id, 1024, 16, 63, true, (CHS_1024 << 16) | (CHS_1024 >> 16), 0);
	{
		fake_port f = make_port();
		f.drive->id = id;
		f.drive->cylinders = 1024;
		f.drive->heads = 16;
		f.drive->sectors = 63;
		ide_disk_get_capacity(f.drive);
		KT_EXPECT_EQ(t, ata_id_u32(id, ATA_ID_LBA_CAPACITY), CHS_1024);
		f.drive->id = nullptr;
		free_port(f);
	}
	kfree(id);
}

} // namespace

KTEST_SUITE(ide, KTEST_CASE(test_no_data_device_fault_reported_success),
	KTEST_CASE(test_error_with_empty_error_register_reported_success), KTEST_CASE(test_timeout),
	KTEST_CASE(test_fixstring), KTEST_CASE(test_undecoded_slave),
	KTEST_CASE(test_pio_blacklist), KTEST_CASE(test_best_pio_mode), KTEST_CASE(test_dump_status),
	KTEST_CASE(test_lba_addr), KTEST_CASE(test_chs_and_28_bit_drives),
	KTEST_CASE(test_hotswap_scan_probed_under_the_other_units_command));
