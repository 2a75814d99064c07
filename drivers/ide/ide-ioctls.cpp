// The generic IDE ioctls (settings, identification, raw ATA commands,
// reset), the power steps a suspend or resume runs through the drive's
// queue, and head parking through the drives' "unload_heads" attribute.
#include "ide-internal.h"
#include <zuvex/bdev.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>
#include <zuvex/wait.h>

namespace {

// Translates user calls and power events for an IDE drive into queue requests, flag changes or
// copies of cached data. An ioctl is first looked up in a table of settings and then handled by
// number, with privilege checks ahead of raw commands and the reset. Suspend and resume each run
// one request whose payload holds a step: ide_start_power_step does the step's work and
// ide_complete_power_step picks the next. Head parking moves the deadline sleep_until under the
// port lock, while ide_setting_mtx orders attribute writes against setting ioctls.
constexpr unsigned HDIO_OBSOLETE_IDENTITY = 0x0307, HDIO_GET_IDENTITY = 0x030D, HDIO_GET_NICE = 0x030C,
	HDIO_SET_NICE = 0x0329, HDIO_DRIVE_CMD = 0x031F, HDIO_DRIVE_TASK = 0x031E, HDIO_DRIVE_RESET = 0x031C,
	HDIO_GET_BUSSTATE = 0x031A, HDIO_SET_BUSSTATE = 0x032D;
constexpr unsigned IDE_NICE_DSC_OVERLAP = 0, IDE_NICE_1 = 3;

bool whole_disk(bdev* bd) { return bd->bd_whole == bd || !bd->bd_partition || !bd->bd_partition->part_number; }

int put_long(user_ptr<long> arg, long v)
{
	return put_user(v, arg) ? -EFAULT : 0;
}

int get_identity(ide_drive* drive, bdev* bd, unsigned cmd, user_ptr<void> arg)
{
	if (!whole_disk(bd))
		return -EINVAL;
	// Two separate failures: -ENOMSG when the identification was not read, -ENOMEM when the flag
	// says it was but no buffer is held.
	if (!drive_flag(drive, IDE_DFLAG_ID_READ))
		return -ENOMSG;
	if (!drive->id)
		return -ENOMEM;
	// The obsolete call hands out just the first 142 bytes, 71 words, so a caller with the shorter
	// buffer is not overrun.
	unsigned size = cmd == HDIO_OBSOLETE_IDENTITY ? 142 : SECTOR_SIZE;
	return copy_to_user(arg, drive->id, size) ? -EFAULT : 0;
}

// The checks run before either flag is written, so a refused call changes nothing. Bits 0 and 3
// are accepted: 9 sets both flags on a tape but fails on a disk because of bit 0, 2 is refused for
// any drive, and 0 clears both.
int set_nice(ide_drive* drive, unsigned long arg)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (arg != (arg & ((1u << IDE_NICE_DSC_OVERLAP) | (1u << IDE_NICE_1))))
		return -EPERM;
	if ((arg & (1u << IDE_NICE_DSC_OVERLAP)) && drive->media != ide_tape)
		return -EPERM;
	drive_flag_put(drive, IDE_DFLAG_DSC_OVERLAP, arg & (1u << IDE_NICE_DSC_OVERLAP));
	drive_flag_put(drive, IDE_DFLAG_NICE1, arg & (1u << IDE_NICE_1));
	return 0;
}

// The four user bytes are command, count, feature and number of sectors to read; for SMART the
// second goes to lba_low and the fourth doubles as the count. On return the first three hold
// status, error and count, and the sector data follows at offset 4.
int drive_cmd_ioctl(ide_drive* drive, user_ptr<u8> arg)
{
	if (!arg) {
		// Returns once every earlier request of the drive has completed.
		ide_request* rq = ide_alloc_request(drive, IDE_RQ_TASKFILE, GFP_KERNEL);
		if (!rq)
			return -ENOMEM;
		int err = ide_execute_rq(drive, rq, false);
		ide_free_request(rq);
		return err;
	}
	u8 args[4];
	if (copy_in(args, arg, 4))
		return -EFAULT;
	ide_taskfile_cmd cmd {};
	cmd.regs.feature = args[2];
	if (args[0] == ATA_CMD_SMART) {
		cmd.regs.count = args[3];
		cmd.regs.lba_low = args[1];
		// A drive accepts SMART commands only with this signature in the two upper LBA registers,
		// hence the wider register set loaded here.
		cmd.regs.lba_mid = ATA_SMART_LBAM_PASS;
		cmd.regs.lba_high = ATA_SMART_LBAH_PASS;
		cmd.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE | IDE_TFLAG_IN_NSECT;
	} else {
		cmd.regs.count = args[1];
		cmd.reg_flags = IDE_TFLAG_OUT_FEATURE | IDE_TFLAG_OUT_NSECT | IDE_TFLAG_IN_NSECT;
	}
	cmd.regs.command = args[0];
	cmd.phase = args[3] ? TASKFILE_IN : TASKFILE_NO_DATA;
	u8* buf = nullptr;
	// At most 255 sectors, as the count is one byte. The buffer starts zeroed because it is copied
	// to the user even when the command fails, and stale kernel memory would go out with it.
	if (args[3]) {
		cmd.reg_flags |= IDE_TFLAG_IO_16BIT;
		buf = static_cast<u8*>(kzalloc(static_cast<size_t>(args[3]) * SECTOR_SIZE, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
	}
	u8 xfer_rate = 0;
	int err = 0;
	u16* id = drive->id;
	// Values from 0x10 up are DMA modes, so a PIO setting such as 0x0C passes without follow-up.
	// The test of id also serves ide_cable_check, which reads it without a test of its own.
	if (cmd.regs.command == ATA_CMD_SET_FEATURES && cmd.regs.feature == SETFEATURES_XFER &&
		cmd.regs.count >= 0x10 && id && (id[ATA_ID_UDMA_MODES] || id[ATA_ID_MWDMA_MODES] || id[ATA_ID_SWDMA_MODES])) {
		xfer_rate = args[1];
		// 0x42 is UDMA/33, so 0x45 (UDMA/100) needs the cable check and 0x42 does not. The check
		// has to come before the command reaches the drive.
		if (cmd.regs.count > 0x42 && !ide_cable_check(drive)) {
			// The mode is refused: the caller is told, not left to believe it
			// was set.
			printk("<4>%s: UDMA speeds >UDMA33 cannot be set\n", drive->name);
			kfree(buf);
			return -EINVAL;
		}
	}
	err = ide_raw_taskfile(drive, &cmd, buf, args[3]);
	// Filled in on failure too, so the caller can read the drive's status and error. args[3] stays
	// untouched because it still sizes the copy below.
	args[0] = cmd.regs.status;
	args[1] = cmd.regs.error;
	args[2] = cmd.regs.count;
	// The new mode alters the drive's own mode words, so the cached identification is refreshed. A
	// failure of either call is not reported.
	if (!err && xfer_rate) {
		(void)ide_set_xfer_rate(drive, xfer_rate);
		(void)ide_driveid_update(drive);
	}
	if (copy_out(arg, args, 4))
		err = -EFAULT;
	if (buf) {
		if (copy_out(arg + 4, buf, static_cast<size_t>(args[3]) * SECTOR_SIZE))
			err = -EFAULT;
		kfree(buf);
	}
	return err;
}

// Seven bytes go in and out in register order: command, feature, count, three LBA bytes and
// device. On return the first two slots hold status and error instead.
int drive_task_ioctl(ide_drive* drive, user_ptr<u8> arg)
{
	u8 args[7];
	if (copy_in(args, arg, 7))
		return -EFAULT;
	ide_taskfile_cmd cmd {};
	cmd.regs.command = args[0];
	cmd.regs.feature = args[1];
	cmd.regs.count = args[2];
	cmd.regs.lba_low = args[3];
	cmd.regs.lba_mid = args[4];
	cmd.regs.lba_high = args[5];
	cmd.regs.device = args[6];
	cmd.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE | IDE_TFLAG_IN_FEATURE;
	int err = ide_no_data_taskfile(drive, &cmd);
	args[0] = cmd.regs.status;
	args[1] = cmd.regs.error;
	args[2] = cmd.regs.count;
	args[3] = cmd.regs.lba_low;
	args[4] = cmd.regs.lba_mid;
	args[5] = cmd.regs.lba_high;
	args[6] = cmd.regs.device;
	if (copy_out(arg, args, 7))
		err = -EFAULT;
	return err;
}

int drive_reset_ioctl(ide_drive* drive)
{
	ide_request* rq = ide_alloc_request(drive, IDE_RQ_SPECIAL, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	rq->cmd[0] = REQ_DRIVE_RESET;
	rq->cmd_len = 1;
	rq->flags |= IDE_RQF_SOFTBARRIER;
	int ret = ide_execute_rq(drive, rq, true);
	// Has to be read before the request is freed. end_reset_request stores the reset's error here,
	// for instance -EIO after a timeout, and the ioctl returns that value rather than ret.
	int err = rq->error_count;
	ide_free_request(rq);
	return ret ? err : 0;
}

} // namespace

// The table ends at the entry whose ops is null. Reads need no privilege; writes need the whole
// disk and CAP_SYS_ADMIN. -EOPNOTSUPP tells generic_ide_ioctl to try its own commands.
int ide_setting_ioctl(ide_drive* drive, bdev* bd, unsigned cmd, unsigned long arg, const ide_ioctl_setting* t)
{
	for (const ide_ioctl_setting* s = t; s->ops; s++) {
		if (s->get_ioctl == cmd && s->ops->get) {
			long v;
			{
				// The mutex covers just the read of the setting; the copy to user memory, which
				// may fault and sleep, comes after its release.
				mutex_guard g(&ide_setting_mtx);
				v = s->ops->get(drive);
			}
			if (v < 0)
				return static_cast<int>(v);
			return put_long(user_ptr<long>::from_addr(arg), v);
		}
	}
	for (const ide_ioctl_setting* s = t; s->ops; s++) {
		if (s->set_ioctl == cmd && s->ops->set) {
			if (!whole_disk(bd))
				return -EINVAL;
			if (!capable(CAP_SYS_ADMIN))
				return -EACCES;
			mutex_guard g(&ide_setting_mtx);
			return ide_devset_execute(drive, s->ops, static_cast<int>(arg));
		}
	}
	return -EOPNOTSUPP;
}

int generic_ide_ioctl(ide_drive* drive, bdev* bd, unsigned cmd, unsigned long arg)
{
	int err = ide_setting_ioctl(drive, bd, cmd, arg, ide_generic_ioctl_settings);
	if (err != -EOPNOTSUPP)
		return err;
	auto argp = user_ptr<void>::from_addr(arg);
	switch (cmd) {
	case HDIO_OBSOLETE_IDENTITY:
	case HDIO_GET_IDENTITY:
		return get_identity(drive, bd, cmd, argp);
	case HDIO_GET_NICE:
		// Same bit layout as set_nice takes: both flags set give 8 + 1 = 9.
		return put_long(argp.cast<long>(), (static_cast<long>(drive_flag(drive, IDE_DFLAG_NICE1)) << IDE_NICE_1) |
			(static_cast<long>(drive_flag(drive, IDE_DFLAG_DSC_OVERLAP)) << IDE_NICE_DSC_OVERLAP));
	case HDIO_SET_NICE:
		return set_nice(drive, arg);
	case HDIO_DRIVE_CMD:
		if (!capable(CAP_SYS_RAWIO))
			return -EACCES;
		return drive_cmd_ioctl(drive, argp.cast<u8>());
	case HDIO_DRIVE_TASK:
		if (!capable(CAP_SYS_RAWIO))
			return -EACCES;
		return drive_task_ioctl(drive, argp.cast<u8>());
	case HDIO_DRIVE_RESET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		return drive_reset_ioctl(drive);
	case HDIO_GET_BUSSTATE:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		return put_long(argp.cast<long>(), 1);
	case HDIO_SET_BUSSTATE:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		return -EOPNOTSUPP;
	default:
		return -EINVAL;
	}
}

// Power steps.

int generic_ide_suspend(device* dev, int event)
{
	ide_drive* drive = to_ide_drive(dev);
	ide_request* rq = ide_alloc_request(drive, IDE_RQ_PM_SUSPEND, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	// Event 8 is stored as 1, for which ide_complete_power_step ends after the flush without a
	// standby. pm lives on this stack, so the request must be finished before the function
	// returns.
	ide_pm_state pm { IDE_PM_FLUSH_CACHE, event == 8 ? 1 : event };
	rq->payload = &pm;
	int ret = ide_execute_rq(drive, rq, false);
	ide_free_request(rq);
	return ret;
}

int generic_ide_resume(device* dev)
{
	ide_drive* drive = to_ide_drive(dev);
	ide_request* rq = ide_alloc_request(drive, IDE_RQ_PM_RESUME, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	ide_pm_state pm { IDE_PM_RESTORE_PIO, 0 };
	rq->payload = &pm;
	rq->flags |= IDE_RQF_PREEMPT;
	int ret = ide_execute_rq(drive, rq, true);
	ide_free_request(rq);
	// The subdriver's hook runs after the power steps, and only if they succeeded.
	if (!ret && dev->drv) {
		ide_subdriver* drv = to_ide_subdriver(dev->drv);
		if (drv->resume)
			drv->resume(drive);
	}
	return ret;
}

// Acts on the first step of each sequence and ignores later ones. Suspend marks the drive blocked
// here; ide_complete_pm_request removes the mark when the resume ends.
void ide_check_pm_state(ide_drive* drive, ide_request* rq)
{
	auto* pm = static_cast<ide_pm_state*>(rq->payload);
	if (rq->kind == IDE_RQ_PM_SUSPEND && pm->step == IDE_PM_FLUSH_CACHE) {
		drive_flag_set(drive, IDE_DFLAG_BLOCKED);
	} else if (rq->kind == IDE_RQ_PM_RESUME && pm->step == IDE_PM_RESTORE_PIO) {
		ide_port* port = drive->port;
		// The counts are polls 1 ms apart, so up to about 35 s and then 100 s. A timeout is only
		// logged and the resume goes on. The unit is selected in between so that the second wait
		// reads this drive's status.
		if (ide_wait_not_busy(port, 35000))
			printk("<4>%s: bus not ready on wakeup\n", drive->name);
		select_unit(drive);
		port->io_ops->set_irq(port, 1);
		if (ide_wait_not_busy(port, 100000))
			printk("<4>%s: drive not ready on wakeup\n", drive->name);
	}
}

// A disk suspends through flush, standby and completed, and resumes through PIO, idle, DMA and
// completed. Other media go from flush straight to completed and from PIO to the DMA step. Where
// no command is issued, the step is advanced at once and ide_stopped returned.
ide_startstop ide_start_power_step(ide_drive* drive, ide_request* rq)
{
	auto* pm = static_cast<ide_pm_state*>(rq->payload);
	ide_taskfile_cmd cmd {};
	switch (pm->step) {
	case IDE_PM_FLUSH_CACHE:
		if (drive->media != ide_disk) {
			pm->step = IDE_PM_COMPLETED;
			return ide_stopped;
		}
		// Without an enabled write cache or flush command there is nothing to write back, so the
		// step counts as done.
		if (!drive->id || !ata_id_flush_enabled(drive->id) || !drive_flag(drive, IDE_DFLAG_WCACHE)) {
			ide_complete_power_step(drive, rq);
			return ide_stopped;
		}
		cmd.regs.command = ata_id_flush_ext_enabled(drive->id) ? ATA_CMD_FLUSH_EXT : ATA_CMD_FLUSH;
		break;
	case IDE_PM_STANDBY:
		cmd.regs.command = ATA_CMD_STANDBYNOW1;
		break;
	case IDE_PM_RESTORE_PIO:
		ide_set_pio(drive, 255);
		// ide_complete_power_step ignores media other than disks, so their next step has to be set
		// here.
		if (drive->media != ide_disk)
			pm->step = IDE_PM_RESTORE_DMA;
		else
			ide_complete_power_step(drive, rq);
		return ide_stopped;
	case IDE_PM_IDLE:
		cmd.regs.command = ATA_CMD_IDLEIMMEDIATE;
		break;
	default:
		// The DMA step lands here too and ends the sequence.
		pm->step = IDE_PM_COMPLETED;
		return ide_stopped;
	}
	cmd.reg_flags = IDE_TFLAG_TF | IDE_TFLAG_DEVICE;
	cmd.phase = TASKFILE_NO_DATA;
	drive->port->phase = TASKFILE_NO_DATA;
	return do_rw_taskfile(drive, &cmd);
}

void ide_complete_power_step(ide_drive* drive, ide_request* rq)
{
	auto* pm = static_cast<ide_pm_state*>(rq->payload);
	if (drive->media != ide_disk)
		return;
	switch (pm->step) {
	case IDE_PM_FLUSH_CACHE:
		pm->step = pm->event == 1 ? IDE_PM_COMPLETED : IDE_PM_STANDBY;
		break;
	case IDE_PM_STANDBY:
		pm->step = IDE_PM_COMPLETED;
		break;
	case IDE_PM_RESTORE_PIO:
		pm->step = IDE_PM_IDLE;
		break;
	case IDE_PM_IDLE:
		pm->step = IDE_PM_RESTORE_DMA;
		break;
	default:
		break;
	}
}

void ide_complete_pm_request(ide_drive* drive, ide_request* rq)
{
	ide_port* port = drive->port;
	{
		// cur_request is cleared under the lock before the request is ended, because the waiting
		// issuer frees the request afterwards and the port must not still point at it.
		spin_irqsave_guard g(&port->lock);
		// A suspended drive keeps its queue held (blocked) until it resumes.
		if (rq->kind == IDE_RQ_PM_RESUME)
			drive_flag_clear(drive, IDE_DFLAG_BLOCKED);
		if (port->cur_request == rq)
			port->cur_request = nullptr;
	}
	rq->error_count = 0;
	(void)ide_end_dequeued_request(drive, rq, 1, 0);
}

// Head parking.

namespace {

// On a parked drive only the deadline moves. Otherwise a park request carries the deadline in
// driver_data and is waited for.
int issue_park(ide_drive* drive, unsigned long timeout)
{
	ide_port* port = drive->port;
	unsigned long end = jiffies + timeout;
	{
		spin_irqsave_guard g(&port->lock);
		if (drive_flag(drive, IDE_DFLAG_PARKED)) {
			// In ticks: parked until 5000 and asked for 3000, the pending timer is removed and the
			// queue kicked once the lock is dropped, so the shorter time takes effect; asked for
			// 8000, the timer stays. The wake-up makes a reset waiting in do_reset1 look at the
			// new deadline.
			bool reset_timer = time_before(end, drive->sleep_until);
			drive->sleep_until = end;
			wake_up_all(ide_park_wq());
			if (reset_timer && del_timer(&port->wake_timer))
				reset_timer = true;
			else
				reset_timer = false;
			if (!reset_timer)
				return 0;
		} else {
			goto issue;
		}
	}
	ide_kick_drive(drive);
	return 0;
issue:
	ide_request* rq = ide_alloc_request(drive, IDE_RQ_SPECIAL, GFP_KERNEL);
	if (!rq)
		return -ENOMEM;
	rq->cmd[0] = REQ_PARK_HEADS;
	rq->cmd_len = 1;
	rq->driver_data = reinterpret_cast<void*>(end);
	int ret = ide_execute_rq(drive, rq, true);
	ide_free_request(rq);
	if (ret)
		return ret;
	// Queued without waiting. If the allocation fails the call still returns 0, as the park
	// request itself succeeded.
	ide_request* unpark = ide_alloc_request(drive, IDE_RQ_SPECIAL, GFP_ATOMIC);
	if (unpark) {
		unpark->cmd[0] = REQ_UNPARK_HEADS;
		unpark->cmd_len = 1;
		ide_queue_request(drive, unpark, true);
	}
	return 0;
}

ssize_t unload_heads_show(device* dev, device_attr_file*, char* buf)
{
	ide_drive* drive = to_ide_drive(dev);
	if (drive_flag(drive, unload_unsupported))
		return -EOPNOTSUPP;
	unsigned long now = jiffies;
	unsigned ms = 0;
	{
		spin_irqsave_guard g(&drive->port->lock);
		if (drive_flag(drive, IDE_DFLAG_PARKED) && time_after(drive->sleep_until, now))
			ms = static_cast<unsigned>(drive->sleep_until - now);
	}
	return scnprintf(buf, 20, "%u\n", ms);
}

ssize_t unload_heads_store(device* dev, device_attr_file*, const char* buf, size_t len)
{
	ide_drive* drive = to_ide_drive(dev);
	char* end;
	long input = simple_strtol(buf, &end, 10);
	// At least one digit is needed and only a newline or the end may follow it: "500" passes,
	// "500x" and an empty write fail.
	if (end == buf || (*end && *end != '\n'))
		return -EINVAL;
	if (input < -2)
		return -EINVAL;
	int rc = 0;
	// 45000 is cut to 30000 and the park is still attempted, but the write returns -EOVERFLOW; a
	// later error from issue_park does not replace it.
	if (input > 30000) {
		rc = -EOVERFLOW;
		input = 30000;
	}
	mutex_guard g(&ide_setting_mtx);
	if (input >= 0) {
		if (drive_flag(drive, unload_unsupported))
			return -EOPNOTSUPP;
		// 0 ends a park early and does nothing on a drive that is not parked.
		if (input || drive_flag(drive, IDE_DFLAG_PARKED)) {
			int r = issue_park(drive, msecs_to_jiffies(static_cast<unsigned>(input)));
			if (r && !rc)
				rc = r;
		}
	} else {
		if (drive->media != ide_disk)
			return -EOPNOTSUPP;
		// -2 marks the drive as unable to unload, after which parking is refused; -1 withdraws the
		// mark.
		drive_flag_put(drive, unload_unsupported, input == -2);
	}
	return rc ? rc : static_cast<ssize_t>(len);
}

} // namespace

device_attr_file ide_unload_heads_attr = { { "unload_heads", nullptr, 0644 }, unload_heads_show,
	unload_heads_store };
