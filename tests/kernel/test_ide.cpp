// The IDE stack on a port whose registers are a table in memory: the
// no-data command end (a device fault, or an error with an empty error
// register, is a failure), identification texts, the PIO mode choice and
// the status dump.
#include <zuvex/errno.h>
#include <zuvex/ide.h>
#include <zuvex/ktest.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "log_capture.h"

namespace {

struct fake_regs {
	u8 status;
	u8 error;
	u8 last_command;
	unsigned commands;
} regs;

void f_exec(ide_port*, u8 c)
{
	regs.last_command = c;
	regs.commands++;
}
u8 f_status(ide_port*) { return regs.status; }
void f_set_irq(ide_port*, int) {}
void f_tf_load(ide_drive*, ide_taskfile_cmd*) {}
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
	regs = { ATA_DRDY, 0, 0, 0 };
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

} // namespace

KTEST_SUITE(ide, KTEST_CASE(test_no_data_device_fault_reported_success),
	KTEST_CASE(test_error_with_empty_error_register_reported_success), KTEST_CASE(test_timeout),
	KTEST_CASE(test_fixstring),
	KTEST_CASE(test_pio_blacklist), KTEST_CASE(test_best_pio_mode), KTEST_CASE(test_dump_status),
	KTEST_CASE(test_lba_addr));
