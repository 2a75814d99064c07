// The taskfile engine: loads a command's registers, writes the command
// and carries its PIO data phase through interrupt handlers, one sector
// or a multiple-mode block per interrupt.
#include "ide-internal.h"
#include <zuvex/bio.h>
#include <zuvex/delay.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/kernel.h>
#include <zuvex/mm.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <asm/irqflags.h>

namespace {

ide_startstop task_no_data_intr(ide_drive* drive);
ide_startstop task_in_intr(ide_drive* drive);
ide_startstop task_out_intr(ide_drive* drive);

// One sector between the drive and the current transfer entry.
void pio_sector(ide_drive* drive, ide_request* rq, bool write)
{
	ide_port* port = drive->port;
	ide_sg* sg = port->cur_sg ? port->cur_sg : port->sg_list;
	u32 off = sg->offset + port->cur_sg_offset * SECTOR_SIZE;
	port->sectors_left--;
	port->cur_sg_offset++;
	ide_sg* next = sg;
	if (port->cur_sg_offset * SECTOR_SIZE >= sg->length) {
		next = sg + 1;
		port->cur_sg_offset = 0;
	}
	port->cur_sg = next;
	if (sg->virt) {
		u8* buf = static_cast<u8*>(sg->virt) + (off - sg->offset);
		if (write)
			port->io_ops->output_data(drive, rq, buf, SECTOR_SIZE);
		else
			port->io_ops->input_data(drive, rq, buf, SECTOR_SIZE);
		return;
	}
	page* pg = sg->pg + off / PAGE_SIZE;
	off %= PAGE_SIZE;
	irq_save_guard g;
	u8* buf = static_cast<u8*>(kmap_atomic(pg, KM_BIO_SRC_IRQ)) + off;
	if (write)
		port->io_ops->output_data(drive, rq, buf, SECTOR_SIZE);
	else
		port->io_ops->input_data(drive, rq, buf, SECTOR_SIZE);
	kunmap_atomic(buf - off, KM_BIO_SRC_IRQ);
}

void pio_datablock(ide_drive* drive, ide_request* rq, bool write)
{
	ide_port* port = drive->port;
	// The error count of a request is not reset by a data block: a write
	// sends its first block before the drive can report anything, so a
	// sector that always fails would be retried for ever.
	u8 saved_io32 = drive->io_32bit;
	if (rq->kind == IDE_RQ_TASKFILE && rq->driver_data &&
		(static_cast<ide_taskfile_cmd*>(rq->driver_data)->reg_flags & IDE_TFLAG_IO_16BIT))
		drive->io_32bit = 0;
	unsigned n = 1;
	if (port->phase == TASKFILE_MULTI_IN || port->phase == TASKFILE_MULTI_OUT)
		n = port->sectors_left < drive->multcount ? port->sectors_left : drive->multcount;
	while (n-- && port->sectors_left)
		pio_sector(drive, rq, write);
	drive->io_32bit = saved_io32;
}

void task_end(ide_drive* drive, ide_request* rq, u8 stat)
{
	if (rq->kind == IDE_RQ_TASKFILE) {
		ide_end_drive_cmd(drive, stat, ide_read_error(drive));
		return;
	}
	if (rq->disk && drive->dev.drv) {
		auto* drv = to_ide_subdriver(drive->dev.drv);
		if (drv->end_request) {
			drv->end_request(drive, 1, static_cast<int>(rq->sector_count));
			return;
		}
	}
	(void)ide_end_request(drive, 1, static_cast<int>(rq->sector_count));
}

ide_startstop task_error(ide_drive* drive, ide_request* rq, const char* s, u8 stat)
{
	ide_port* port = drive->port;
	if (rq->bios) {
		int sectors = static_cast<int>(port->xfer_sectors - port->sectors_left);
		switch (port->phase) {
		case TASKFILE_IN:
			if (port->sectors_left)
				break;
			[[fallthrough]];
		case TASKFILE_OUT:
			sectors--;
			break;
		case TASKFILE_MULTI_IN:
			if (port->sectors_left)
				break;
			[[fallthrough]];
		case TASKFILE_MULTI_OUT:
			sectors -= drive->multcount;
			break;
		default:
			break;
		}
		if (sectors > 0) {
			auto* drv = drive->dev.drv ? to_ide_subdriver(drive->dev.drv) : nullptr;
			if (drv && drv->end_request)
				drv->end_request(drive, 1, sectors);
			else
				(void)ide_end_request(drive, 1, sectors);
		}
	}
	return ide_error(drive, s, stat);
}

ide_startstop task_no_data_intr(ide_drive* drive)
{
	ide_port* port = drive->port;
	ide_taskfile_cmd* cmd = &port->cmd;
	bool custom = cmd->reg_flags & IDE_TFLAG_CUSTOM_HANDLER;
	local_irq_enable();
	u8 stat = port->io_ops->read_status(port);
	int retries = (custom && cmd->regs.command == ATA_CMD_INIT_DEV_PARAMS) ? 5 : 1;
	while ((stat & ATA_BUSY) && retries--) {
		udelay(10);
		stat = port->io_ops->read_status(port);
	}
	// A device fault is a failure too (unless the drive ignores them): the
	// status is ready without busy, data request, error or such a fault.
	u8 fault = (drive->write_error_mask & ATA_DF) ? ATA_DF : 0;
	if ((stat & (ATA_BUSY | ATA_DRQ | ATA_ERR | fault | ATA_DRDY)) == ATA_DRDY) {
		if (!custom) {
			ide_end_drive_cmd(drive, stat, ide_read_error(drive));
		} else if (cmd->regs.command == ATA_CMD_IDLEIMMEDIATE) {
			ide_taskfile_cmd rb = *cmd;
			port->io_ops->tf_read(drive, &rb);
			if (rb.regs.lba_low == 0xC4)
				drive_flag_set(drive, IDE_DFLAG_PARKED);
			else
				printk("<3>%s: head unload failed!\n", drive->name);
			ide_end_drive_cmd(drive, stat, ide_read_error(drive));
		} else if (cmd->regs.command == ATA_CMD_SET_MULTI) {
			drive->multcount = drive->multcount_wanted;
		}
		return ide_stopped;
	}
	if (custom && cmd->regs.command == ATA_CMD_SET_MULTI) {
		drive->multcount = 0;
		drive->multcount_wanted = 0;
		drive->special |= IDE_SFLAG_RECALIBRATE;
		(void)ide_dump_status(drive, "task_no_data_intr", stat);
		return ide_stopped;
	}
	if (custom && cmd->regs.command == ATA_CMD_INIT_DEV_PARAMS && !(stat & (ATA_ERR | ATA_DRQ))) {
		ide_set_handler(drive, task_no_data_intr, WAIT_WORSTCASE, nullptr);
		return ide_started;
	}
	if (custom && cmd->regs.command == ATA_CMD_IDLEIMMEDIATE)
		printk("<3>%s: head unload failed!\n", drive->name);
	return ide_error(drive, "task_no_data_intr", stat);
}

ide_startstop task_in_intr(ide_drive* drive)
{
	ide_port* port = drive->port;
	ide_request* rq = port->cur_request;
	u8 stat = port->io_ops->read_status(port);
	if (stat & ATA_ERR)
		return task_error(drive, rq, "task_in_intr", stat);
	if (!(stat & ATA_DRQ)) {
		if ((stat & (ATA_DRDY | ATA_BUSY)) == ATA_DRDY) {
			task_end(drive, rq, stat);
			return ide_stopped;
		}
		ide_set_handler(drive, task_in_intr, WAIT_WORSTCASE, nullptr);
		return ide_started;
	}
	pio_datablock(drive, rq, false);
	if (!port->sectors_left) {
		int tries = 1000;
		while (((stat = port->io_ops->read_status(port)) & ATA_BUSY) && --tries)
			udelay(10);
		if (stat & ATA_BUSY)
			printk("<3>%s: drive still BUSY!\n", drive->name);
		if (stat & (ATA_BUSY | ATA_DRQ | ATA_ERR))
			return task_error(drive, rq, "task_in_intr", stat);
		task_end(drive, rq, stat);
		return ide_stopped;
	}
	ide_set_handler(drive, task_in_intr, WAIT_WORSTCASE, nullptr);
	return ide_started;
}

ide_startstop task_out_intr(ide_drive* drive)
{
	ide_port* port = drive->port;
	ide_request* rq = port->cur_request;
	u8 stat = port->io_ops->read_status(port);
	if ((stat & (DRIVE_READY | drive->write_error_mask)) != DRIVE_READY)
		return task_error(drive, rq, "task_out_intr", stat);
	if (!!(stat & ATA_DRQ) != !!port->sectors_left)
		return task_error(drive, rq, "task_out_intr", stat);
	if (!port->sectors_left) {
		task_end(drive, rq, stat);
		return ide_stopped;
	}
	pio_datablock(drive, rq, true);
	ide_set_handler(drive, task_out_intr, WAIT_WORSTCASE, nullptr);
	return ide_started;
}

} // namespace

ide_startstop do_rw_taskfile(ide_drive* drive, ide_taskfile_cmd* cmd)
{
	ide_port* port = drive->port;
	if ((cmd->phase == TASKFILE_MULTI_IN || cmd->phase == TASKFILE_MULTI_OUT) && !drive->multcount) {
		printk("<3>%s: multimode not set!\n", drive->name);
		// The command cannot run: it fails instead of coming back for ever.
		ide_request* rq = port->cur_request;
		if (rq) {
			if (rq->kind == IDE_RQ_TASKFILE)
				ide_end_drive_cmd(drive, ATA_ERR, ATA_ABORTED);
			else
				(void)ide_end_request(drive, -EIO, 0);
		}
		return ide_stopped;
	}
	if (cmd->reg_flags & IDE_TFLAG_FLAGGED)
		cmd->reg_flags |= IDE_TFLAG_FLAGGED_SET_IN_FLAGS;
	if (&port->cmd != cmd)
		port->cmd = *cmd;
	if (!(cmd->reg_flags & IDE_TFLAG_DMA_PIO_FALLBACK)) {
		port->io_ops->set_irq(port, 1);
		if (port->chipset_ops && port->chipset_ops->maskproc)
			port->chipset_ops->maskproc(drive, 0);
		port->io_ops->tf_load(drive, cmd);
	}
	switch (cmd->phase) {
	case TASKFILE_OUT:
	case TASKFILE_MULTI_OUT: {
		port->io_ops->exec_command(port, cmd->regs.command);
		ndelay(400);
		ide_startstop st;
		int ret = ide_wait_stat(&st, drive, ATA_DRQ, drive->write_error_mask, WAIT_DRQ);
		if (ret) {
			printk("<3>%s: no DRQ after issuing %sWRITE%s\n", drive->name,
				cmd->phase == TASKFILE_MULTI_OUT ? "MULT" : "",
				drive_flag(drive, IDE_DFLAG_LBA48) ? "_EXT" : "");
			return st;
		}
		unsigned long flags = 0;
		bool masked = !drive_flag(drive, IDE_DFLAG_UNMASK);
		if (masked)
			flags = local_irq_save();
		ide_set_handler(drive, task_out_intr, WAIT_WORSTCASE, nullptr);
		pio_datablock(drive, port->cur_request, true);
		if (masked)
			local_irq_restore(flags);
		return ide_started;
	}
	case TASKFILE_IN:
	case TASKFILE_MULTI_IN:
		ide_execute_command(drive, cmd->regs.command, task_in_intr, WAIT_WORSTCASE, nullptr);
		return ide_started;
	case TASKFILE_NO_DATA:
		ide_execute_command(drive, cmd->regs.command, task_no_data_intr, WAIT_WORSTCASE, nullptr);
		return ide_started;
	default:
		return ide_stopped;
	}
}

int ide_raw_taskfile(ide_drive* drive, ide_taskfile_cmd* cmd, void* buf, u16 nsect)
{
	ide_request* rq = ide_alloc_request(drive, IDE_RQ_TASKFILE, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	rq->xfer_buffer = buf;
	rq->sector_count = rq->hw_sector_count = rq->cur_sector_count = rq->hw_cur_sector_count = nsect;
	if (cmd->reg_flags & IDE_TFLAG_WRITE)
		rq->flags |= IDE_RQF_WRITE;
	rq->driver_data = cmd;
	cmd->request = rq;
	int ret = ide_execute_rq(drive, rq, false);
	ide_free_request(rq);
	return ret;
}

int ide_no_data_taskfile(ide_drive* drive, ide_taskfile_cmd* cmd)
{
	cmd->phase = TASKFILE_NO_DATA;
	return ide_raw_taskfile(drive, cmd, nullptr, 0);
}

int ide_identify_through_queue(ide_drive* drive, u16* buf)
{
	ide_taskfile_cmd cmd {};
	cmd.regs.count = 1;
	cmd.regs.command = drive->media == ide_disk ? ATA_CMD_ID_ATA : ATA_CMD_ID_ATAPI;
	cmd.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE;
	cmd.phase = TASKFILE_IN;
	return ide_raw_taskfile(drive, &cmd, buf, 1);
}
