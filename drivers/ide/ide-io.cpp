// The IDE request engine: each drive's list of pending commands, the port
// loop that starts the next command when the port is free, the interrupt
// handler with its timeout timer, error recovery with retries and resets,
// and the completion helpers.
//
// A port runs one command at a time.  A request stays at the head of its
// drive's list while it runs (a retry or the next step of a sequence takes
// it again) and leaves the list when it ends.
#include "ide-internal.h"
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/delay.h>
#include <zuvex/elevator.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/irq.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <asm/irqflags.h>

using namespace ide_detail;

ide_request* ide_alloc_request(ide_drive*, int kind, gfp_t gfp)
{
	auto* rq = kzalloc_obj<ide_request>(gfp);
	if (!rq)
		return nullptr;
	INIT_LIST_HEAD(&rq->queue_link);
	rq->kind = kind;
	return rq;
}

void ide_free_request(ide_request* rq) { kfree(rq); }

ide_request* ide_current_request(ide_port* port) { return port->cur_request; }

void ide_queue_request(ide_drive* drive, ide_request* rq, bool at_head)
{
	ide_port* port = drive->port;
	{
		spin_irqsave_guard g(&port->lock);
		if (at_head) {
			// Never in front of the command that runs: it stays first.
			ide_request* cur = port->cur_request;
			if (cur && port->cur_drive == drive && !list_empty(&drive->requests) &&
				list_first_entry(&drive->requests, &ide_request::queue_link) == cur)
				list_add(&rq->queue_link, &cur->queue_link);
			else
				list_add(&rq->queue_link, &drive->requests);
		} else {
			list_add_tail(&rq->queue_link, &drive->requests);
		}
	}
	ide_kick_drive(drive);
}

int ide_execute_rq(ide_drive* drive, ide_request* rq, bool at_head)
{
	completion done;
	init_completion(&done);
	rq->waiting = &done;
	ide_queue_request(drive, rq, at_head);
	wait_for_completion(&done);
	return rq->error_count ? -EIO : 0;
}

namespace {

// A command of the block queue ended: the bytes transferred before a
// failure are done, the rest of the request ends with the error, and the
// queue runs again for the scheduler's next request.
void end_block_request(ide_request* rq, int error)
{
	request* brq = rq->blk_rq;
	blk_queue* q = brq->queue;
	unsigned done = rq->done_bytes;
	ide_free_request(rq);
	// A flush's command record went with its command.
	if (!blk_fs_request(brq))
		brq->driver_data = nullptr;
	if (!error || !done || blk_end_request(brq, 0, done))
		(void)blk_end_request(brq, error, blk_rq_bytes(brq));
	blk_run_queue(q);
}

// The request leaves its drive's list; its issuer is told.
void finish_request(ide_drive* drive, ide_request* rq, int error)
{
	ide_port* port = drive->port;
	{
		spin_irqsave_guard g(&port->lock);
		if (!list_empty(&rq->queue_link))
			list_del_init(&rq->queue_link);
		if (port->cur_request == rq)
			port->cur_request = nullptr;
		if (drive->blk_cmd == rq)
			drive->blk_cmd = nullptr;
	}
	rq->result = error;
	if (rq->blk_rq) {
		end_block_request(rq, error);
		return;
	}
	if (rq->waiting) {
		complete(rq->waiting);
		return;
	}
	ide_free_request(rq);
}

// The common end of a request: bytes done, with error or without.
// Returns 0 when the request finished, 1 when parts remain.
int end_request_bytes(ide_drive* drive, ide_request* rq, int uptodate, unsigned bytes)
{
	int error = uptodate > 0 ? 0 : (uptodate < 0 ? uptodate : -EIO);
	if (error && (rq->flags & IDE_RQF_FAILFAST))
		bytes = rq->hw_sector_count * SECTOR_SIZE;
	if (rq->kind != IDE_RQ_FS && error && !rq->error_count)
		rq->error_count = -EIO;
	if (rq->kind == IDE_RQ_FS && !error) {
		unsigned sectors = bytes / SECTOR_SIZE;
		if (sectors > rq->sector_count)
			sectors = rq->sector_count;
		rq->pos_sector += sectors;
		rq->sector_count -= sectors;
		rq->done_bytes += sectors * SECTOR_SIZE;
		if (rq->sector_count)
			return 1;
	}
	finish_request(drive, rq, error);
	return 0;
}

} // namespace

int ide_end_request(ide_drive* drive, int uptodate, int nr_sectors)
{
	ide_port* port = drive->port;
	ide_request* rq = port->cur_request;
	if (!rq)
		return 0;
	unsigned bytes = static_cast<unsigned>(nr_sectors) * SECTOR_SIZE;
	if (!nr_sectors)
		bytes = (rq->kind == IDE_RQ_FS ? rq->sector_count : rq->hw_cur_sector_count) * SECTOR_SIZE;
	int ret = end_request_bytes(drive, rq, uptodate, bytes);
	if (!ret) {
		spin_irqsave_guard g(&port->lock);
		if (port->cur_request == rq)
			port->cur_request = nullptr;
	}
	return ret;
}

int ide_end_dequeued_request(ide_drive* drive, ide_request* rq, int uptodate, int nr_sectors)
{
	BUG_ON(!(rq->flags & IDE_RQF_STARTED));
	return end_request_bytes(drive, rq, uptodate, static_cast<unsigned>(nr_sectors) * SECTOR_SIZE);
}

namespace {

// Ends the port's current command request; failed forces an error even
// when the error register reads 0 (a device fault, a time-out or a busy
// drive is a failure whatever that register holds).
void end_drive_cmd(ide_drive* drive, u8 stat, u8 err, bool failed)
{
	ide_port* port = drive->port;
	ide_request* rq = port->cur_request;
	if (!rq)
		return;
	if (rq->kind == IDE_RQ_PM_SUSPEND || rq->kind == IDE_RQ_PM_RESUME) {
		if (failed || err) {
			rq->error_count = err ? err : -EIO;
			{
				spin_irqsave_guard g(&port->lock);
				port->cur_request = nullptr;
			}
			finish_request(drive, rq, -EIO);
			return;
		}
		ide_complete_power_step(drive, rq);
		auto* pm = static_cast<ide_pm_state*>(rq->payload);
		if (pm && pm->step == IDE_PM_COMPLETED)
			ide_complete_pm_request(drive, rq);
		return;
	}
	if (rq->kind == IDE_RQ_TASKFILE && rq->driver_data) {
		auto* cmd = static_cast<ide_taskfile_cmd*>(rq->driver_data);
		cmd->regs.error = err;
		cmd->regs.status = stat;
		u32 saved = cmd->reg_flags;
		cmd->reg_flags &= ~IDE_TFLAG_IN_FEATURE;
		port->io_ops->tf_read(drive, cmd);
		cmd->regs.error = err;
		cmd->regs.status = stat;
		cmd->reg_flags = saved;
		if (cmd->reg_flags & IDE_TFLAG_DYN) {
			kfree(cmd);
			rq->driver_data = nullptr;
		}
	}
	{
		spin_irqsave_guard g(&port->lock);
		port->cur_request = nullptr;
	}
	bool bad = failed || err;
	rq->error_count = bad ? (err ? err : -EIO) : 0;
	finish_request(drive, rq, bad ? -EIO : 0);
}

} // namespace

void ide_end_drive_cmd(ide_drive* drive, u8 stat, u8 err) { end_drive_cmd(drive, stat, err, false); }

void ide_stall_queue(ide_drive* drive, unsigned long timeout)
{
	if (timeout > WAIT_WORSTCASE)
		timeout = WAIT_WORSTCASE;
	drive->sleep_until = jiffies + timeout;
	drive_flag_set(drive, IDE_DFLAG_SLEEPING);
}

void ide_map_sg(ide_drive* drive, ide_request* rq)
{
	ide_port* port = drive->port;
	ide_sg* sg = port->sg_list;
	unsigned n = 0;
	if (rq->kind == IDE_RQ_TASKFILE) {
		sg[0] = { nullptr, rq->xfer_buffer, 0, rq->sector_count * SECTOR_SIZE };
		n = 1;
	} else if (!rq->bios) {
		sg[0] = { nullptr, rq->payload, 0, rq->byte_count };
		n = 1;
	} else {
		// One entry per vector of the request's bios (the queue does not
		// cluster, so its segment limit bounds the count), from the first
		// byte not yet transferred.
		u32 skip = rq->done_bytes;
		for (bio* b = rq->bios; b && n < port->sg_max_nents; b = b->queue_next) {
			for (unsigned i = b->vec_index; i < b->vec_count && n < port->sg_max_nents; i++) {
				biovec* v = bio_iovec_idx(b, i);
				if (skip >= v->vec_len) {
					skip -= v->vec_len;
					continue;
				}
				sg[n++] = { v->vec_page, nullptr, v->vec_offset + skip, v->vec_len - skip };
				skip = 0;
			}
		}
	}
	port->sg_nents = n;
}

void ide_init_sg_cmd(ide_drive* drive, ide_request* rq)
{
	ide_port* port = drive->port;
	port->xfer_sectors = port->sectors_left = rq->sector_count;
	port->cur_sg = nullptr;
	port->cur_sg_offset = 0;
}

void ide_pad_transfer(ide_drive* drive, int write, int len)
{
	ide_port* port = drive->port;
	u8 buf[4] = {};
	while (len > 0) {
		unsigned n = len < 4 ? static_cast<unsigned>(len) : 4u;
		if (write)
			port->io_ops->output_data(drive, nullptr, buf, n);
		else
			port->io_ops->input_data(drive, nullptr, buf, n);
		len -= static_cast<int>(n);
	}
}

// Error recovery.

namespace {

void end_failed(ide_drive* drive, ide_request* rq)
{
	rq->flags |= IDE_RQF_FAILED;
	if (rq->disk && drive->driver_data) {
		auto* drv = to_ide_subdriver(drive->dev.drv);
		if (drv && drv->end_request) {
			drv->end_request(drive, 0, 0);
			return;
		}
	}
	(void)ide_end_request(drive, 0, 0);
}

ide_startstop ide_ata_error(ide_drive* drive, ide_request* rq, u8 stat, u8 err)
{
	ide_port* port = drive->port;
	if ((stat & ATA_BUSY) || ((stat & ATA_DF) && !drive_flag(drive, IDE_DFLAG_NOWERR))) {
		rq->error_count |= ERROR_RESET;
	} else if (stat & ATA_ERR) {
		if (err == ATA_ABORTED) {
			if (drive_flag(drive, IDE_DFLAG_LBA) && port->io_ops->read_status(port) == 0x91)
				return ide_stopped;
		} else if ((err & (ATA_ICRC | ATA_ABORTED)) == (ATA_ICRC | ATA_ABORTED)) {
			// An interface CRC error: a plain retry.
		} else if (err & (ATA_ICRC | ATA_UNC)) {
			rq->error_count = ERROR_MAX;   // a bad sector: no retries
		} else if (err & ATA_TRK0NF) {
			rq->error_count |= ERROR_RECAL;
		}
	}
	if ((stat & ATA_DRQ) && !(rq->flags & IDE_RQF_WRITE) && !port_hflag(port, IDE_HFLAG_ERROR_STOPS_FIFO)) {
		int nsect = drive->multcount ? drive->multcount : 1;
		ide_pad_transfer(drive, 0, nsect * SECTOR_SIZE);
	}
	if (rq->error_count >= static_cast<int>(ERROR_MAX) || (rq->flags & IDE_RQF_FAILFAST)) {
		end_failed(drive, rq);
		return ide_stopped;
	}
	if (port->io_ops->read_status(port) & (ATA_BUSY | ATA_DRQ))
		rq->error_count |= ERROR_RESET;
	if ((rq->error_count & ERROR_RESET) == ERROR_RESET) {
		++rq->error_count;
		return ide_do_reset(drive);
	}
	if ((rq->error_count & ERROR_RECAL) == ERROR_RECAL)
		drive->special |= IDE_SFLAG_RECALIBRATE;
	++rq->error_count;
	return ide_stopped;
}

ide_startstop ide_atapi_error(ide_drive* drive, ide_request* rq, u8 stat, u8)
{
	ide_port* port = drive->port;
	if ((stat & ATA_BUSY) || ((stat & ATA_DF) && !drive_flag(drive, IDE_DFLAG_NOWERR)))
		rq->error_count |= ERROR_RESET;
	if (port->io_ops->read_status(port) & (ATA_BUSY | ATA_DRQ))
		port->io_ops->exec_command(port, ATA_CMD_IDLEIMMEDIATE);
	if (rq->error_count >= static_cast<int>(ERROR_MAX)) {
		end_failed(drive, rq);
		return ide_stopped;
	}
	if ((rq->error_count & ERROR_RESET) == ERROR_RESET) {
		++rq->error_count;
		return ide_do_reset(drive);
	}
	++rq->error_count;
	return ide_stopped;
}

} // namespace

ide_startstop ide_error(ide_drive* drive, const char* msg, u8 stat)
{
	u8 err = ide_dump_status(drive, msg, stat);
	ide_port* port = drive->port;
	ide_request* rq = port->cur_request;
	if (!rq)
		return ide_stopped;
	if (rq->kind != IDE_RQ_FS) {
		// Whatever the error register says, the command failed.
		end_drive_cmd(drive, stat, err, true);
		return ide_stopped;
	}
	if (drive->media == ide_disk)
		return ide_ata_error(drive, rq, stat, err);
	return ide_atapi_error(drive, rq, stat, err);
}

// Handlers and the port loop.

void __ide_set_handler(ide_drive* drive, ide_handler_t handler, unsigned long timeout, ide_expiry_t expiry)
{
	ide_port* port = drive->port;
	BUG_ON(port->handler);
	port->handler = handler;
	port->expiry = expiry;
	port->timer.expires = jiffies + timeout;
	port->irq_serial_armed = port->irq_serial;
	(void)mod_timer(&port->timer, port->timer.expires);
}

void ide_set_handler(ide_drive* drive, ide_handler_t handler, unsigned long timeout, ide_expiry_t expiry)
{
	spin_irqsave_guard g(&drive->port->lock);
	__ide_set_handler(drive, handler, timeout, expiry);
}

void ide_execute_command(ide_drive* drive, u8 command, ide_handler_t handler, unsigned long timeout,
	ide_expiry_t expiry)
{
	ide_port* port = drive->port;
	spin_irqsave_guard g(&port->lock);
	__ide_set_handler(drive, handler, timeout, expiry);
	port->io_ops->exec_command(port, command);
	ndelay(400);
}

void ide_port_unbusy(ide_port* port)
{
	port->busy = false;
	if (port->host && port_hflag(port, IDE_HFLAG_SERIALIZE))
		port->host->host_busy = false;
}

namespace {

ide_startstop do_special(ide_drive* drive)
{
	if (drive->media != ide_disk) {
		drive->special = 0;
		drive->multcount_wanted = 0;
		return ide_stopped;
	}
	ide_taskfile_cmd cmd {};
	u8 s = drive->special;
	if (s & IDE_SFLAG_SET_GEOMETRY) {
		drive->special &= ~IDE_SFLAG_SET_GEOMETRY;
		cmd.regs.count = drive->sectors;
		cmd.regs.lba_low = drive->sectors;
		cmd.regs.lba_mid = static_cast<u8>(drive->cylinders);
		cmd.regs.lba_high = static_cast<u8>(drive->cylinders >> 8);
		cmd.regs.device = static_cast<u8>(((drive->heads - 1) | drive->select) & ~ATA_LBA);
		cmd.regs.command = ATA_CMD_INIT_DEV_PARAMS;
	} else if (s & IDE_SFLAG_RECALIBRATE) {
		drive->special &= ~IDE_SFLAG_RECALIBRATE;
		cmd.regs.count = drive->sectors;
		cmd.regs.command = ATA_CMD_RESTORE;
	} else if (s & IDE_SFLAG_SET_MULTMODE) {
		drive->special &= ~IDE_SFLAG_SET_MULTMODE;
		cmd.regs.count = drive->multcount_wanted;
		cmd.regs.command = ATA_CMD_SET_MULTI;
	} else {
		printk("<3>%s: bad special flag: 0x%02x\n", drive->name, s);
		drive->special = 0;
		return ide_stopped;
	}
	cmd.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE | IDE_TFLAG_CUSTOM_HANDLER;
	cmd.phase = TASKFILE_NO_DATA;
	drive->port->phase = TASKFILE_NO_DATA;
	do_rw_taskfile(drive, &cmd);
	return ide_started;
}

ide_startstop ide_special_rq(ide_drive* drive, ide_request* rq)
{
	switch (rq->cmd[0]) {
	case REQ_PARK_HEADS:
	case REQ_UNPARK_HEADS: {
		ide_taskfile_cmd cmd {};
		if (rq->cmd[0] == REQ_PARK_HEADS) {
			drive->sleep_until = reinterpret_cast<unsigned long>(rq->driver_data);
			drive_flag_set(drive, IDE_DFLAG_SLEEPING);
			cmd.regs.command = ATA_CMD_IDLEIMMEDIATE;
			cmd.regs.feature = 0x44;
			cmd.regs.lba_low = 0x4C;
			cmd.regs.lba_mid = 0x4E;
			cmd.regs.lba_high = 0x55;
			cmd.reg_flags |= IDE_TFLAG_CUSTOM_HANDLER;
		} else {
			cmd.regs.command = ATA_CMD_CHK_POWER;
		}
		cmd.reg_flags |= IDE_TFLAG_TF | IDE_TFLAG_DEVICE;
		cmd.phase = TASKFILE_NO_DATA;
		drive->port->phase = TASKFILE_NO_DATA;
		return do_rw_taskfile(drive, &cmd);
	}
	case REQ_DEVSET_EXEC: {
		int arg;
		memcpy(&arg, &rq->cmd[1], sizeof(arg));
		auto setfn = reinterpret_cast<int (*)(ide_drive*, int)>(rq->driver_data);
		int err = setfn(drive, arg);
		if (err)
			rq->error_count = err;
		(void)ide_end_request(drive, err ? err : 1, 0);
		return ide_stopped;
	}
	case REQ_DRIVE_RESET:
		return ide_do_reset(drive);
	default:
		printk("<3>%s: ide_special_rq - bad request\n", drive->name);
		(void)ide_end_request(drive, 0, 0);
		return ide_stopped;
	}
}

ide_startstop start_request(ide_drive* drive, ide_request* rq)
{
	ide_port* port = drive->port;
	BUG_ON(!(rq->flags & IDE_RQF_STARTED));
	if (drive->max_failures && drive->failures > drive->max_failures) {
		rq->flags |= IDE_RQF_FAILED;
		end_failed(drive, rq);
		return ide_stopped;
	}
	if (rq->kind == IDE_RQ_PM_SUSPEND || rq->kind == IDE_RQ_PM_RESUME)
		ide_check_pm_state(drive, rq);
	select_unit(drive);
	ide_startstop st;
	if (ide_wait_stat(&st, drive, drive->ready_status, ATA_BUSY | ATA_DRQ, WAIT_READY)) {
		printk("<3>%s: drive not ready for command\n", drive->name);
		return st;
	}
	if (drive->special)
		return do_special(drive);
	if (drive->current_speed == 0xFF)
		(void)ide_config_drive_speed(drive, drive->wanted_speed ? drive->wanted_speed : 0x08);
	switch (rq->kind) {
	case IDE_RQ_TASKFILE: {
		auto* cmd = static_cast<ide_taskfile_cmd*>(rq->driver_data);
		if (!cmd) {
			u8 stat = port->io_ops->read_status(port);
			end_drive_cmd(drive, stat, ide_read_error(drive), false);
			return ide_stopped;
		}
		port->phase = cmd->phase;
		if (cmd->phase == TASKFILE_IN || cmd->phase == TASKFILE_MULTI_IN || cmd->phase == TASKFILE_OUT ||
			cmd->phase == TASKFILE_MULTI_OUT) {
			ide_init_sg_cmd(drive, rq);
			ide_map_sg(drive, rq);
		}
		return do_rw_taskfile(drive, cmd);
	}
	case IDE_RQ_PM_SUSPEND:
	case IDE_RQ_PM_RESUME: {
		ide_startstop s = ide_start_power_step(drive, rq);
		auto* pm = static_cast<ide_pm_state*>(rq->payload);
		if (s == ide_stopped && pm->step == IDE_PM_COMPLETED)
			ide_complete_pm_request(drive, rq);
		return s;
	}
	case IDE_RQ_SPECIAL:
		if (!rq->disk)
			return ide_special_rq(drive, rq);
		break;
	default:
		break;
	}
	auto* drv = drive->dev.drv ? to_ide_subdriver(drive->dev.drv) : nullptr;
	if (!drv || !drv->do_request) {
		(void)ide_end_request(drive, 0, 0);
		return ide_stopped;
	}
	return drv->do_request(drive, rq, rq->pos_sector);
}

} // namespace

namespace {

// The command that serves a request of the drive's block queue: a
// file-system transfer of its bios, or a cache flush of an ordered
// sequence (a taskfile request whose record the flush preparation made).
ide_request* command_for(ide_drive* drive, request* brq)
{
	ide_request* rq = ide_alloc_request(drive, blk_fs_request(brq) ? IDE_RQ_FS : IDE_RQ_TASKFILE, GFP_ATOMIC);
	if (!rq)
		return nullptr;
	rq->blk_rq = brq;
	rq->disk = brq->disk;
	if (rq_data_dir(brq))
		rq->flags |= IDE_RQF_WRITE;
	if (brq->req_flags & ((1u << REQ_FAILFAST_DEV) | (1u << REQ_FAILFAST_TRANSPORT) | (1u << REQ_FAILFAST_DRIVER)))
		rq->flags |= IDE_RQF_FAILFAST;
	if (rq_flag(brq, REQ_SOFTBARRIER))
		rq->flags |= IDE_RQF_SOFTBARRIER;
	if (rq->kind == IDE_RQ_FS) {
		rq->bios = brq->first_bio;
		rq->pos_sector = brq->pos_sector;
		rq->sector_count = rq->hw_sector_count = brq->sector_count;
		rq->cur_sector_count = rq->hw_cur_sector_count = brq->cur_sector_count;
	} else {
		auto* cmd = static_cast<ide_taskfile_cmd*>(brq->driver_data);
		cmd->request = rq;
		rq->driver_data = cmd;
	}
	return rq;
}

} // namespace

void ide_request_fn(blk_queue* q) __no_lock_analysis
{
	auto* drive = static_cast<ide_drive*>(q->queuedata);
	ide_port* port = drive->port;
	// A flush sequence waits for nothing but the drive.
	if (q->ordered_seq)
		(void)blk_remove_plug(q);
	for (;;) {
		{
			spin_irqsave_guard g(&port->lock);
			if (drive->blk_cmd)
				return;
		}
		request* brq = elv_next_request(q);
		if (!brq)
			return;
		if (!blk_fs_request(brq) && !brq->driver_data) {
			// A flush whose command record could not be allocated fails
			// rather than pass as done.
			blkdev_dequeue_request(brq);
			(void)__blk_end_request(brq, -ENOMEM, blk_rq_bytes(brq));
			continue;
		}
		ide_request* rq = command_for(drive, brq);
		if (!rq) {
			// Tried again when the plug runs out.
			blk_plug_device(q);
			return;
		}
		blkdev_dequeue_request(brq);
		{
			spin_irqsave_guard g(&port->lock);
			drive->blk_cmd = rq;
			list_add_tail(&rq->queue_link, &drive->requests);
		}
		// Starting may end commands, whose completions take the queue lock.
		spin_unlock(q->guard_lock);
		ide_kick_drive(drive);
		spin_lock(q->guard_lock);
		return;
	}
}

// Runs the drive's queue while the port is free.
void ide_kick_drive(ide_drive* drive)
{
	ide_port* port = drive->port;
	ide_host* host = port->host;
	bool serialized = host && port_hflag(port, IDE_HFLAG_SERIALIZE);
	spin_irqsave_guard g(&port->lock);
	if (port->busy || (serialized && host->host_busy))
		return;
	port->busy = true;
	if (serialized)
		host->host_busy = true;
	bool other_pending = false;
	for (;;) {
		port->cur_request = nullptr;
		if (drive_flag(drive, IDE_DFLAG_SLEEPING) && time_before(jiffies, drive->sleep_until)) {
			(void)mod_timer(&port->wake_timer, drive->sleep_until);
			ide_port_unbusy(port);
			break;
		}
		if (serialized && host->active_port != port) {
			ide_port* prev = host->active_port;
			if (prev && prev->cur_drive && prev->cur_drive->quirk == 0)
				prev->io_ops->set_irq(prev, 0);
			host->active_port = port;
		}
		port->cur_drive = drive;
		drive_flag_clear(drive, IDE_DFLAG_SLEEPING);
		drive_flag_clear(drive, IDE_DFLAG_PARKED);
		if (list_empty(&drive->requests)) {
			ide_port_unbusy(port);
			break;
		}
		ide_request* rq = list_first_entry(&drive->requests, &ide_request::queue_link);
		if (drive_flag(drive, IDE_DFLAG_BLOCKED) && rq->kind != IDE_RQ_PM_SUSPEND &&
			rq->kind != IDE_RQ_PM_RESUME && !(rq->flags & IDE_RQF_PREEMPT)) {
			ide_port_unbusy(port);
			break;
		}
		port->cur_request = rq;
		rq->flags |= IDE_RQF_STARTED;
		g.unlock();
		ide_startstop st = start_request(drive, rq);
		g.lock();
		if (st == ide_started)
			break;
		if (port->polling || port->handler)
			break;
	}
	for (ide_drive& d : port->drives)
		if (&d != drive && !list_empty(&d.requests))
			other_pending = true;
	bool free = !port->busy;
	g.unlock();
	if (free && other_pending)
		ide_kick_port(port);
}

// After a command: every drive of the port with work gets its turn.
void ide_kick_port(ide_port* port)
{
	ide_drive* first = port->cur_drive;
	unsigned start = first ? (first->unit + 1) % MAX_DRIVES : 0;
	for (unsigned i = 0; i < MAX_DRIVES; i++) {
		ide_drive* d = &port->drives[(start + i) % MAX_DRIVES];
		bool pending;
		{
			spin_irqsave_guard g(&port->lock);
			pending = !list_empty(&d->requests);
			if (port->busy)
				return;
		}
		if (pending)
			ide_kick_drive(d);
	}
}

int ide_intr(unsigned, void* dev_id)
{
	auto* port = static_cast<ide_port*>(dev_id);
	ide_host* host = port->host;
	if (host && port_hflag(port, IDE_HFLAG_SERIALIZE) && host->active_port != port)
		return IRQ_NONE;
	spin_irqsave_guard g(&port->lock);
	ide_handler_t handler = port->handler;
	if (!handler || port->polling) {
		if (port->chipset != ide_pci) {
			u8 stat = port->io_ops->read_status(port);
			if ((stat & (ATA_DRDY | ATA_BUSY | ATA_DRQ | ATA_ERR)) != ATA_DRDY) {
				port->unexpected_count++;
				if (time_after(jiffies, port->unexpected_stamp + 1000) || !port->unexpected_stamp) {
					port->unexpected_stamp = jiffies;
					printk("<3>%s: unexpected interrupt, status=0x%02x, count=%ld\n", port->name, stat,
						static_cast<long>(port->unexpected_count));
				}
			}
		} else {
			(void)port->io_ops->read_status(port);
		}
		return IRQ_NONE;
	}
	ide_drive* drive = port->cur_drive;
	if (!drive_is_ready(drive))
		return IRQ_NONE;
	port->handler = nullptr;
	port->irq_serial++;
	(void)del_timer(&port->timer);
	g.unlock();
	if (port->chipset_ops && port->chipset_ops->clear_irq)
		port->chipset_ops->clear_irq(drive);
	if (drive_flag(drive, IDE_DFLAG_UNMASK))
		local_irq_enable();
	ide_startstop st = handler(drive);
	g.lock();
	bool free = false;
	if (st == ide_stopped && !port->polling) {
		BUG_ON(port->handler);
		ide_port_unbusy(port);
		free = true;
	}
	g.unlock();
	if (free)
		ide_kick_port(port);
	return IRQ_HANDLED;
}

void ide_timer_expiry(unsigned long data)
{
	auto* port = reinterpret_cast<ide_port*>(data);
	spin_irqsave_guard g(&port->lock);
	ide_handler_t handler = port->handler;
	if (!handler || port->irq_serial != port->irq_serial_armed)
		return;
	ide_drive* drive = port->cur_drive;
	if (port->expiry) {
		int wait = port->expiry(drive);
		if (wait > 0) {
			port->timer.expires = jiffies + static_cast<unsigned long>(wait);
			port->irq_serial_armed = port->irq_serial;
			(void)mod_timer(&port->timer, port->timer.expires);
			return;
		}
	}
	port->handler = nullptr;
	g.unlock();
	if (port->irq)
		disable_irq_nosync(port->irq);
	unsigned long lflags = local_irq_save();
	ide_startstop st;
	if (port->polling) {
		st = handler(drive);
	} else if (drive_is_ready(drive)) {
		printk("<4>%s: lost interrupt\n", drive->name);
		st = handler(drive);
	} else {
		st = ide_error(drive, "irq timeout", port->io_ops->read_status(port));
	}
	local_irq_restore(lflags);
	bool free = false;
	g.lock();
	if (port->irq)
		enable_irq(port->irq);
	if (st == ide_stopped && !port->polling) {
		ide_port_unbusy(port);
		free = true;
	}
	g.unlock();
	if (free)
		ide_kick_port(port);
}

void ide_port_claim(ide_port* port)
{
	for (;;) {
		{
			spin_irqsave_guard g(&port->lock);
			if (!port->busy) {
				port->busy = true;
				return;
			}
		}
		msleep(10);
	}
}

void ide_port_release(ide_port* port)
{
	{
		spin_irqsave_guard g(&port->lock);
		ide_port_unbusy(port);
	}
	ide_kick_port(port);
}

int ide_devset_execute(ide_drive* drive, const ide_setting_ops* setting, int arg)
{
	if (!(setting->flags & DS_SYNC))
		return setting->set(drive, arg);
	ide_request* rq = ide_alloc_request(drive, IDE_RQ_SPECIAL, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	rq->cmd_len = 5;
	rq->cmd[0] = REQ_DEVSET_EXEC;
	memcpy(&rq->cmd[1], &arg, sizeof(arg));
	rq->driver_data = reinterpret_cast<void*>(setting->set);
	int ret = ide_execute_rq(drive, rq, false);
	int err = rq->error_count;
	ide_free_request(rq);
	return ret ? err : 0;
}
