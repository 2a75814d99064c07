// The register level of the IDE stack: the default register access
// table, drive selection, the status waits, the port reset with its
// polling, transfer-mode selection, the status dump and identification
// helpers.
#include "ide-internal.h"
#include <zuvex/bug.h>
#include <zuvex/delay.h>
#include <zuvex/errno.h>
#include <zuvex/irq.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/wait.h>
#include <asm/irqflags.h>

using namespace ide_detail;

// Drives a port's registers and builds on them the waits, resets and mode changes of IDE drives.
// The register functions are gathered in default_port_io_ops, and the code above them goes through
// the port's io_ops table. Commands issued here are polled, while a reset is asynchronous:
// do_reset1 starts it, and a poll function re-arms itself until BUSY clears or poll_deadline
// passes, then ends a waiting reset request. A mode change goes to the drive first and is then
// mirrored in the cached identification words. Parked heads delay a port reset through sleep_until
// and the park wait queue.
void ide_exec_command(ide_port* port, u8 command) { outb(command, reg(port, IDE_COMMAND)); }
u8 ide_read_status(ide_port* port) { return inb(reg(port, IDE_STATUS)); }
u8 ide_read_altstatus(ide_port* port) { return inb(reg(port, IDE_CONTROL)); }

void ide_set_irq(ide_port* port, int on)
{
	// Without a control register interrupts cannot be masked nor the port reset by software; the
	// call then does nothing, which is why do_reset1 tests for the register itself.
	if (!port->io_ports[IDE_CONTROL])
		return;
	// In the ATA device control register 0x02 masks the interrupt and 0x04 is the software reset.
	// So on = 1 writes 0x08, 0 writes 0x0A, and 4 writes 0x0E, a reset with interrupts masked.
	u8 ctl = 0x08;
	if (on == 4)
		ctl |= 0x06;
	else if (!on)
		ctl |= 0x02;
	outb(ctl, reg(port, IDE_CONTROL));
}

// Loads the registers chosen by reg_flags but not the command register; the caller starts the
// drive with exec_command afterwards.
void ide_tf_load(ide_drive* drive, ide_taskfile_cmd* cmd)
{
	ide_port* port = drive->port;
	ide_taskfile_regs* tf = &cmd->regs;
	u32 f = cmd->reg_flags;
	// Limits the device bits taken from the taskfile. 0xE0 drops the low four, since an LBA48
	// address lies in the other registers; both masks drop 0x10, the unit bit, which comes from
	// drive->select. A flagged taskfile passes all bits.
	u8 mask = (f & IDE_TFLAG_LBA48) ? 0xE0 : 0xEF;
	if (f & IDE_TFLAG_FLAGGED)
		mask = 0xFF;
	if (f & IDE_TFLAG_OUT_DATA)
		outw(static_cast<u16>((tf->data_hob << 8) | tf->data), reg(port, IDE_DATA));
	// High-order bytes go first: these registers keep the previous write beneath the newest, and
	// an LBA48 command takes the older one as the high byte. Reversing the two groups would
	// exchange the address halves.
	if (f & IDE_TFLAG_OUT_HOB_FEATURE)
		outb(tf->feature_hob, reg(port, IDE_FEATURE));
	if (f & IDE_TFLAG_OUT_HOB_NSECT)
		outb(tf->count_hob, reg(port, IDE_NSECTOR));
	if (f & IDE_TFLAG_OUT_HOB_LBAL)
		outb(tf->lba_low_hob, reg(port, IDE_LBAL));
	if (f & IDE_TFLAG_OUT_HOB_LBAM)
		outb(tf->lba_mid_hob, reg(port, IDE_LBAM));
	if (f & IDE_TFLAG_OUT_HOB_LBAH)
		outb(tf->lba_high_hob, reg(port, IDE_LBAH));
	if (f & IDE_TFLAG_OUT_FEATURE)
		outb(tf->feature, reg(port, IDE_FEATURE));
	if (f & IDE_TFLAG_OUT_NSECT)
		outb(tf->count, reg(port, IDE_NSECTOR));
	if (f & IDE_TFLAG_OUT_LBAL)
		outb(tf->lba_low, reg(port, IDE_LBAL));
	if (f & IDE_TFLAG_OUT_LBAM)
		outb(tf->lba_mid, reg(port, IDE_LBAM));
	if (f & IDE_TFLAG_OUT_LBAH)
		outb(tf->lba_high, reg(port, IDE_LBAH));
	if (f & IDE_TFLAG_OUT_DEVICE)
		outb(static_cast<u8>((tf->device & mask) | drive->select), reg(port, IDE_DEVICE));
}

void ide_tf_read(ide_drive* drive, ide_taskfile_cmd* cmd)
{
	ide_port* port = drive->port;
	ide_taskfile_regs* tf = &cmd->regs;
	u32 f = cmd->reg_flags;
	if (f & IDE_TFLAG_IN_DATA) {
		u16 d = inw(reg(port, IDE_DATA));
		tf->data = static_cast<u8>(d);
		tf->data_hob = static_cast<u8>(d >> 8);
	}
	// Clears bit 0x80, which selects the high-order bytes, so the reads below see the current
	// ones. The value also leaves the interrupt unmasked, as on = 1 does in ide_set_irq.
	if (port->io_ports[IDE_CONTROL])
		outb(0x08, reg(port, IDE_CONTROL));
	if (f & IDE_TFLAG_IN_FEATURE)   // read back the error register
		tf->error = inb(reg(port, IDE_FEATURE));
	if (f & IDE_TFLAG_IN_NSECT)
		tf->count = inb(reg(port, IDE_NSECTOR));
	if (f & IDE_TFLAG_IN_LBAL)
		tf->lba_low = inb(reg(port, IDE_LBAL));
	if (f & IDE_TFLAG_IN_LBAM)
		tf->lba_mid = inb(reg(port, IDE_LBAM));
	if (f & IDE_TFLAG_IN_LBAH)
		tf->lba_high = inb(reg(port, IDE_LBAH));
	if (f & IDE_TFLAG_IN_DEVICE)
		tf->device = inb(reg(port, IDE_DEVICE));
	if (f & IDE_TFLAG_LBA48) {
		// With 0x80 set the same addresses return the previous register contents. It is cleared
		// again afterwards, or later reads would get the high bytes.
		if (port->io_ports[IDE_CONTROL])
			outb(0x88, reg(port, IDE_CONTROL));
		if (f & IDE_TFLAG_IN_HOB_FEATURE)
			tf->feature_hob = inb(reg(port, IDE_FEATURE));
		if (f & IDE_TFLAG_IN_HOB_NSECT)
			tf->count_hob = inb(reg(port, IDE_NSECTOR));
		if (f & IDE_TFLAG_IN_HOB_LBAL)
			tf->lba_low_hob = inb(reg(port, IDE_LBAL));
		if (f & IDE_TFLAG_IN_HOB_LBAM)
			tf->lba_mid_hob = inb(reg(port, IDE_LBAM));
		if (f & IDE_TFLAG_IN_HOB_LBAH)
			tf->lba_high_hob = inb(reg(port, IDE_LBAH));
		if (port->io_ports[IDE_CONTROL])
			outb(0x08, reg(port, IDE_CONTROL));
	}
}

namespace {

// The sector count read three times: the synchronisation sequence some
// VLB controllers want before 32-bit transfers.
void ata_vlb_sync(ide_port* port)
{
	(void)inb(reg(port, IDE_NSECTOR));
	(void)inb(reg(port, IDE_NSECTOR));
	(void)inb(reg(port, IDE_NSECTOR));
}

// 0 selects 16-bit words, any other value 32-bit ones. Raw reads from drive_cmd_ioctl carry
// IDE_TFLAG_IO_16BIT and so get 0 whatever the drive's setting.
u8 data_width(ide_drive* drive, ide_request* rq)
{
	// A taskfile command may force 16-bit transfers for its data.
	if (rq && rq->kind == IDE_RQ_TASKFILE && rq->driver_data &&
		(static_cast<ide_taskfile_cmd*>(rq->driver_data)->reg_flags & IDE_TFLAG_IO_16BIT))
		return 0;
	return drive->io_32bit;
}

} // namespace

namespace {

// The data register's string transfer, one direction: 32-bit words when
// the drive allows them (VLB sync with interrupts off for mode 3), a last
// 16-bit word for the odd half, else 16-bit words.
template <typename Buf>
void transfer_data(ide_drive* drive, ide_request* rq, Buf buf, unsigned len, void (*words32)(u16, Buf, unsigned),
	void (*words16)(u16, Buf, unsigned))
{
	ide_port* port = drive->port;
	u16 data = reg(port, IDE_DATA);
	u8 io32 = data_width(drive, rq);
	// Rounds an odd length up to a whole 16-bit word: 5 becomes 6, moved as one 32-bit word and
	// one 16-bit word at offset 4, so the buffer needs room for the extra byte. An even 512
	// becomes 513 and still moves exactly 128 double words.
	len++;
	if (!io32) {
		words16(data, buf, len / 2);
		return;
	}
	unsigned long flags = 0;
	// Interrupts stay off from the sync reads to the end of the block, so that no handler's port
	// access comes between them on this processor.
	if (io32 & 2) {
		flags = local_irq_save();
		ata_vlb_sync(port);
	}
	words32(data, buf, len / 4);
	if (io32 & 2)
		local_irq_restore(flags);
	if ((len & 3) >= 2)
		words16(data, reinterpret_cast<Buf>(reinterpret_cast<uintptr_t>(buf) + (len & ~3u)), 1);
}

} // namespace

void ide_input_data(ide_drive* drive, ide_request* rq, void* buf, unsigned len)
{
	transfer_data<void*>(drive, rq, buf, len, port_insl, port_insw);
}

void ide_output_data(ide_drive* drive, ide_request* rq, void* buf, unsigned len)
{
	transfer_data<const void*>(drive, rq, buf, len, port_outsl, port_outsw);
}

const ide_port_io_ops default_port_io_ops = {
	ide_exec_command, ide_read_status, ide_read_altstatus, ide_set_irq, ide_tf_load, ide_tf_read,
	ide_input_data, ide_output_data,
};

void select_unit(ide_drive* drive)
{
	ide_port* port = drive->port;
	// The chipset hook runs before the register write, so the controller is prepared by the time
	// the drive is selected.
	if (port->chipset_ops && port->chipset_ops->selectproc)
		port->chipset_ops->selectproc(drive);
	outb(drive->select, reg(port, IDE_DEVICE));
}

u8 ide_read_error(ide_drive* drive)
{
	ide_taskfile_cmd cmd {};
	cmd.reg_flags = IDE_TFLAG_IN_FEATURE;
	drive->port->io_ops->tf_read(drive, &cmd);
	return cmd.regs.error;
}

// Alternate status is preferred because reading the normal status register also acknowledges a
// pending interrupt. Ports without a control register, or flagged as broken, have to use the
// normal one.
int drive_is_ready(ide_drive* drive)
{
	ide_port* port = drive->port;
	u8 stat;
	if (port->io_ports[IDE_CONTROL] && !port_hflag(port, IDE_HFLAG_BROKEN_ALTSTATUS))
		stat = port->io_ops->read_altstatus(port);
	else
		stat = port->io_ops->read_status(port);
	return !(stat & ATA_BUSY);
}

// Waits up to timeout jiffies for BUSY to clear, then for the good bits to be set with the bad
// ones clear. Returns 0, -EBUSY on a timeout or -EFAULT on wrong bits; rstat receives the last
// status in all three cases.
int __ide_wait_stat(ide_drive* drive, u8 good, u8 bad, unsigned long timeout, u8* rstat)
{
	ide_port* port = drive->port;
	// A drive may take 400 ns after a command to show a valid BUSY bit.
	udelay(1);
	u8 stat = port->io_ops->read_status(port);
	if (stat & ATA_BUSY) {
		// Interrupts are enabled for the long wait, because jiffies advances through the timer
		// interrupt; the caller's state is restored on both ways out.
		unsigned long flags = local_irq_save();
		local_irq_enable();
		unsigned long end = jiffies + timeout;
		while ((stat = port->io_ops->read_status(port)) & ATA_BUSY) {
			if (time_after(jiffies, end)) {
				// One more read after the deadline: interrupts may have used up the time although
				// the drive is ready.
				stat = port->io_ops->read_status(port);
				if (stat & ATA_BUSY) {
					local_irq_restore(flags);
					*rstat = stat;
					return -EBUSY;
				}
				break;
			}
			udelay(10);
		}
		local_irq_restore(flags);
	}
	// Some bits settle slightly after BUSY drops, hence up to ten reads 1 us apart.
	for (int i = 0; i < 10; i++) {
		udelay(1);
		stat = port->io_ops->read_status(port);
		// With good 0x40 and bad 0x81, status 0x50 passes while 0x51 fails, as its error bit
		// survives the mask.
		if ((stat & (good | bad)) == good) {
			*rstat = stat;
			return 0;
		}
	}
	*rstat = stat;
	return -EFAULT;
}

int ide_wait_stat(ide_startstop* startstop, ide_drive* drive, u8 good, u8 bad, unsigned long timeout)
{
	// A drive past its failure limit is not waited for, and ide_error is not called. The result is
	// then 1, not a negative errno, so callers must test for non-zero. A limit of 0 turns the
	// check off.
	if (drive->max_failures && drive->failures > drive->max_failures) {
		*startstop = ide_stopped;
		return 1;
	}
	u8 stat;
	int err = __ide_wait_stat(drive, good, bad, timeout, &stat);
	if (err) {
		const char* s = err == -EBUSY ? "status timeout" : "status error";
		*startstop = ide_error(drive, s, stat);
	}
	return err;
}

int ide_wait_not_busy(ide_port* port, unsigned long timeout_ms)
{
	// One poll per millisecond; a timeout of 0 returns -EBUSY without reading the status.
	while (timeout_ms--) {
		mdelay(1);
		u8 stat = port->io_ops->read_altstatus(port);
		if (!(stat & ATA_BUSY))
			return 0;
		// 0xFF is what an undriven bus reads. It contains the busy bit, so without this test an
		// absent drive would use up the whole timeout.
		if (stat == 0xFF)
			return -ENODEV;
	}
	return -EBUSY;
}

// Identification helpers.
u64 ata_id_u64(const u16* id, unsigned w)
{
	// Wide numbers are stored lowest word first: words 0x5678, 0x1234, 0, 0 give 0x12345678.
	return static_cast<u64>(id[w]) | (static_cast<u64>(id[w + 1]) << 16) | (static_cast<u64>(id[w + 2]) << 32) |
		(static_cast<u64>(id[w + 3]) << 48);
}

bool ata_id_lba48_enabled(const u16* id)
{
	// Being supported is not enough: the 48-bit capacity must be non-zero and bit 10 set in the
	// supported and the enabled word, each backed by a validity test.
	if (!ata_id_word_valid(id, ATA_ID_COMMAND_SET_2) || !ata_id_u64(id, ATA_ID_LBA_CAPACITY_2))
		return false;
	return (id[ATA_ID_COMMAND_SET_2] & (1u << 10)) && ata_id_word_valid(id, ATA_ID_CSF_DEFAULT) &&
		(id[ATA_ID_CFS_ENABLE_2] & (1u << 10));
}

bool ata_id_hpa_enabled(const u16* id)
{
	return ata_id_word_valid(id, ATA_ID_COMMAND_SET_2) && ata_id_word_valid(id, ATA_ID_CSF_DEFAULT) &&
		(id[ATA_ID_CFS_ENABLE_1] & (1u << 10)) && (id[ATA_ID_COMMAND_SET_1] & (1u << 10));
}

bool ata_id_flush_enabled(const u16* id)
{
	return ata_id_word_valid(id, ATA_ID_COMMAND_SET_2) && ata_id_word_valid(id, ATA_ID_CSF_DEFAULT) &&
		(id[ATA_ID_COMMAND_SET_2] & (1u << 12)) && (id[ATA_ID_CFS_ENABLE_2] & (1u << 12));
}

bool ata_id_flush_ext_enabled(const u16* id)
{
	// Besides bit 13 in both words, the LBA48 bit 10 must be enabled, since the extended flush
	// belongs to that command set.
	return ata_id_word_valid(id, ATA_ID_COMMAND_SET_2) && ata_id_word_valid(id, ATA_ID_CSF_DEFAULT) &&
		(id[ATA_ID_COMMAND_SET_2] & (1u << 13)) && (id[ATA_ID_CFS_ENABLE_2] & (1u << 13)) &&
		(id[ATA_ID_CFS_ENABLE_2] & (1u << 10));
}

bool ata_id_wcache_enabled(const u16* id)
{
	return ata_id_word_valid(id, ATA_ID_CSF_DEFAULT) && (id[ATA_ID_CFS_ENABLE_1] & (1u << 5));
}

u64 ide_get_lba_addr(const ide_taskfile_regs* tf, bool lba48)
{
	u32 high;
	if (lba48)
		high = (static_cast<u32>(tf->lba_high_hob) << 16) | (tf->lba_mid_hob << 8) | tf->lba_low_hob;
	else
		high = tf->device & 0x0F;
	// LBA48 takes the upper 24 bits from the high-order bytes, LBA28 the upper four from the
	// device register: device 0xE1 with 0x02, 0x03, 0x04 from high to low gives 0x01020304.
	return (static_cast<u64>(high) << 24) | (static_cast<u32>(tf->lba_high) << 16) | (tf->lba_mid << 8) |
		tf->lba_low;
}

// Works in place: an optional byte swap, then outer blanks go, inner runs shrink to one and the
// rest is filled with zeros, so "  AB  CD  " turns into "AB CD". An odd last byte is ignored, and
// text that fills the field has no terminator.
void ide_fixstring(u8* s, unsigned len, bool byteswap)
{
	len &= ~1u;
	if (byteswap) {
		for (unsigned i = 0; i + 1 < len; i += 2) {
			u8 t = s[i];
			s[i] = s[i + 1];
			s[i + 1] = t;
		}
	}
	u8* end = s + len;
	u8* p = s;
	u8* q = s;
	while (q != end && *q == ' ')
		q++;
	// q reads and p writes; p never overtakes q, so one buffer is enough.
	while (q != end) {
		u8 c = *q++;
		if (!c)
			break;
		if (c == ' ') {
			// One blank stands for a run, and only before more text.
			while (q != end && *q == ' ')
				q++;
			if (q == end || !*q)
				break;
		}
		*p++ = c;
	}
	while (p != end)
		*p++ = 0;
}

namespace {

// Indexed by bit number, so the order must stay that of status bits 0 to 6.
const char* const dump_status_names[] = { "Error ", "Index ", "CorrectedError ", "DataRequest ",
	"SeekComplete ", "DeviceFault ", "DriveReady " };

} // namespace

u8 ide_dump_status(ide_drive* drive, const char* msg, u8 stat)
{
	u8 err = 0;
	printk("<3>%s: %s: status=0x%02x { ", drive->name, msg, stat);
	// The other status bits have no meaning while BUSY is set, so none is printed.
	if (stat & ATA_BUSY)
		printk("Busy ");
	else
		for (int b = 6; b >= 0; b--)
			if (stat & (1u << b))
				printk("%s", dump_status_names[b]);
	printk("}\n");
	// The error register is valid only with ERR set and BUSY clear; in other cases the function
	// returns 0.
	if ((stat & (ATA_BUSY | ATA_ERR)) == ATA_ERR) {
		err = ide_read_error(drive);
		printk("<3>%s: %s: error=0x%02x ", drive->name, msg, err);
		if (drive->media == ide_disk) {
			printk("{ ");
			if (err & ATA_ABORTED)
				printk("DriveStatusError ");
			// One bit with two meanings: together with the abort bit it is a transfer CRC error,
			// alone a bad sector.
			if (err & ATA_ICRC)
				printk((err & ATA_ABORTED) ? "BadCRC " : "BadSector ");
			if (err & ATA_UNC)
				printk("UncorrectableError ");
			if (err & ATA_IDNF)
				printk("SectorIdNotFound ");
			if (err & ATA_TRK0NF)
				printk("TrackZeroNotFound ");
			if (err & ATA_AMNF)
				printk("AddrMarkNotFound ");
			printk("}");
			// An address is printed only for errors tied to a sector. ATA_BUSY serves here as bit
			// 7 of the error register, not as a status.
			if ((err & (ATA_BUSY | ATA_ABORTED)) == ATA_BUSY || (err & (ATA_UNC | ATA_IDNF | ATA_AMNF))) {
				ide_taskfile_cmd cmd {};
				cmd.reg_flags = IDE_TFLAG_IN_TF | IDE_TFLAG_IN_DEVICE;
				if (drive_flag(drive, IDE_DFLAG_LBA48))
					cmd.reg_flags |= IDE_TFLAG_IN_HOB | IDE_TFLAG_LBA48;
				drive->port->io_ops->tf_read(drive, &cmd);
				// Without the LBA bit the same registers hold cylinder, head and sector.
				if (drive_flag(drive, IDE_DFLAG_LBA48) || (cmd.regs.device & ATA_LBA))
					printk(", LBAsect=%llu", static_cast<unsigned long long>(
						ide_get_lba_addr(&cmd.regs, drive_flag(drive, IDE_DFLAG_LBA48))));
				else
					printk(", CHS=%d/%d/%d", (cmd.regs.lba_high << 8) + cmd.regs.lba_mid,
						cmd.regs.device & 0xF, cmd.regs.lba_low);
				ide_request* rq = drive->port->cur_request;
				if (rq)
					printk(", sector=%llu", static_cast<unsigned long long>(rq->pos_sector));
			}
			printk("\n");
		} else {
			printk("{ ");
			if (err & 0x01)
				printk("IllegalLengthIndication ");
			if (err & 0x02)
				printk("EndOfMedia ");
			if (err & 0x04)
				printk("AbortedCommand ");
			if (err & 0x08)
				printk("MediaChangeRequested ");
			// The upper four bits carry the sense key: 0x50 prints as 0x05.
			if (err & 0xF0)
				printk("LastFailedSense=0x%02x ", err >> 4);
			printk("}\n");
		}
	}
	ide_request* rq = drive->port->cur_request;
	if (rq) {
		printk("<3>ide: failed opcode was: ");
		if (rq->kind == IDE_RQ_TASKFILE && rq->driver_data)
			printk("0x%02x\n", static_cast<ide_taskfile_cmd*>(rq->driver_data)->regs.command);
		else
			printk("unknown\n");
	}
	return err;
}

// Reset.

namespace {

// Starts as an empty list, both links pointing at the head itself.
waitqueue_head ide_park_wq_head = { {}, { &ide_park_wq_head.task_list, &ide_park_wq_head.task_list } };

// Brings the driver's view in line with a drive that loses its settings in a reset, and notes in
// special what has to be sent again.
void pre_reset(ide_drive* drive)
{
	if (drive->media == ide_disk) {
		drive->special = 0;
		// Drives without LBA48 enabled, or without an identification, get geometry and
		// recalibration again.
		if (!drive->id || !(drive->id[ATA_ID_CFS_ENABLE_2] & (1u << 10)))
			drive->special = IDE_SFLAG_SET_GEOMETRY | IDE_SFLAG_RECALIBRATE;
		// The drive's multi-sector count is taken as lost, so 0 is recorded, and a different
		// wanted count leads to SET_MULTMODE below.
		drive->multcount = 0;
		drive_flag_clear(drive, IDE_DFLAG_PARKED);
		if (!drive_flag(drive, IDE_DFLAG_KEEP_SETTINGS) && !drive_flag(drive, IDE_DFLAG_USING_DMA))
			drive->multcount_wanted = 0;
		if (drive->multcount_wanted != drive->multcount)
			drive->special |= IDE_SFLAG_SET_MULTMODE;
	}
	// The chipset hook and the speed bookkeeping further down apply only to drives that keep their
	// settings. The others return here, and without DMA they also fall back to 16-bit transfers.
	if (!drive_flag(drive, IDE_DFLAG_KEEP_SETTINGS)) {
		if (!drive_flag(drive, IDE_DFLAG_USING_DMA)) {
			drive_flag_clear(drive, IDE_DFLAG_UNMASK);
			drive->io_32bit = 0;
		}
		return;
	}
	ide_port* port = drive->port;
	if (port->chipset_ops && port->chipset_ops->pre_reset)
		port->chipset_ops->pre_reset(drive);
	// 0xFF marks a speed not set since the last reset. Skipping it preserves wanted_speed when a
	// second reset follows before a new speed is set.
	if (drive->current_speed != 0xFF)
		drive->wanted_speed = drive->current_speed;
	drive->current_speed = 0xFF;
}

// Ends the current request only when it is the one drive_reset_ioctl queued; a reset begun for
// another reason leaves it alone. The error goes into error_count for the ioctl, and success, 0
// here, is passed on as 1.
void end_reset_request(ide_port* port, int err)
{
	ide_request* rq = port->cur_request;
	if (rq && rq->kind == IDE_RQ_SPECIAL && rq->cmd[0] == REQ_DRIVE_RESET) {
		if (err <= 0 && !rq->error_count)
			rq->error_count = err ? err : 0;
		ide_end_request(port->cur_drive, err ? err : 1, 0);
	}
}

// While the port is busy it re-arms itself every WAIT_POLL_INTERVAL. On success, failure or
// timeout it clears polling and ends the reset request.
ide_startstop reset_pollfunc(ide_drive* drive)
{
	ide_port* port = drive->port;
	int err = 0;
	if (port->chipset_ops && port->chipset_ops->reset_poll && port->chipset_ops->reset_poll(drive)) {
		printk("<3>%s: host reset_poll failure for %s.\n", port->name, drive->name);
		err = -EIO;
	} else {
		u8 stat = port->io_ops->read_status(port);
		if (stat & ATA_BUSY) {
			if (time_before(jiffies, port->poll_deadline)) {
				ide_set_handler(drive, reset_pollfunc, WAIT_POLL_INTERVAL, nullptr);
				return ide_started;
			}
			printk("%s: reset timed-out, status=0x%02x\n", port->name, stat);
			drive->failures++;
			err = -EIO;
		} else {
			u8 tmp = ide_read_error(drive);
			// After a reset the error register holds a diagnostic code, and only 1 is success.
			// 0x81 prints the master as passed, but bit 7 reports the slave as failed, so the
			// result is -EIO.
			if (tmp == 1) {
				printk("<6>%s: reset: success\n", port->name);
				drive->failures = 0;
			} else {
				drive->failures++;
				printk("<3>%s: reset: master: ", port->name);
				static const char* const codes[] = { "passed", "formatter device error", "sector buffer error",
					"ECC circuitry error", "controlling MPU error" };
				u8 code = tmp & 0x7F;
				if (code >= 1 && code <= 5)
					printk("%s", codes[code - 1]);
				else
					printk("error (0x%02x?)", tmp);
				if (tmp & 0x80)
					printk("; slave: failed");
				printk("\n");
				err = -EIO;
			}
		}
	}
	port->polling = false;
	end_reset_request(port, err);
	return ide_stopped;
}

ide_startstop do_reset1(ide_drive* drive, bool do_not_try_atapi);

ide_startstop atapi_reset_pollfunc(ide_drive* drive)
{
	ide_port* port = drive->port;
	select_unit(drive);
	udelay(10);
	u8 stat = port->io_ops->read_status(port);
	if (!(stat & ATA_BUSY)) {
		printk("%s: ATAPI reset complete\n", drive->name);
	} else {
		if (time_before(jiffies, port->poll_deadline)) {
			ide_set_handler(drive, atapi_reset_pollfunc, WAIT_POLL_INTERVAL, nullptr);
			return ide_started;
		}
		// do_reset1 starts a poll of its own, so this one is closed first. Passing true makes it
		// reset the whole port instead of trying the device reset again and looping.
		port->polling = false;
		printk("%s: ATAPI reset timed-out, status=0x%02x\n", drive->name, stat);
		return do_reset1(drive, true);
	}
	port->polling = false;
	end_reset_request(port, 0);
	return ide_stopped;
}

// The latest park end of any drive of the port still ahead, 0 when none.
unsigned long parked_until(ide_port* port)
{
	// Deadlines are compared with time_after, which survives a wrap of jiffies; any records that
	// one was found, so the starting 0 is never compared as a time.
	unsigned long latest = 0;
	bool any = false;
	for (ide_drive& d : port->drives) {
		if (drive_flag(&d, IDE_DFLAG_PRESENT) && drive_flag(&d, IDE_DFLAG_PARKED) &&
			time_after(d.sleep_until, jiffies)) {
			if (!any || time_after(d.sleep_until, latest))
				latest = d.sleep_until;
			any = true;
		}
	}
	return any ? latest : 0;
}

// Drives other than disks first get a device reset of their own. Otherwise the whole port is
// reset, which affects each drive on it, so all present ones are prepared. ide_started means that
// a poll function finishes the work.
ide_startstop do_reset1(ide_drive* drive, bool do_not_try_atapi)
{
	ide_port* port = drive->port;
	spin_irqsave_guard g(&port->lock);
	// A pending handler would be lost when the poll function is installed.
	BUG_ON(port->handler);
	if (drive->media != ide_disk && !do_not_try_atapi) {
		pre_reset(drive);
		select_unit(drive);
		udelay(20);
		port->io_ops->exec_command(port, ATA_CMD_DEV_RESET);
		// The drive has 400 ns to raise BUSY; an earlier poll could take the reset as finished.
		ndelay(400);
		port->poll_deadline = jiffies + WAIT_WORSTCASE;
		port->polling = true;
		__ide_set_handler(drive, atapi_reset_pollfunc, WAIT_POLL_INTERVAL, nullptr);
		return ide_started;
	}
	// A parked drive keeps its heads off the platters until its time ends.
	for (;;) {
		unsigned long until = parked_until(port);
		if (!until)
			break;
		// Dropped for the wait, and the deadlines are read again afterwards, since issue_park may
		// have moved them. The context test has to follow the unlock because the guard itself
		// keeps interrupts off. Where sleeping is impossible, 1 ms busy waits are used.
		g.unlock();
		if (in_interrupt() || irqs_disabled())
			mdelay(1);
		else
			(void)wait_event_timeout(&ide_park_wq_head, [port] { return !parked_until(port); },
				static_cast<long>(until - jiffies) + 1);
		g.lock();
	}
	for (ide_drive& d : port->drives)
		if (drive_flag(&d, IDE_DFLAG_PRESENT))
			pre_reset(&d);
	// No control register means no software reset, so the request ends with -ENXIO, after the lock
	// is released.
	if (!port->io_ports[IDE_CONTROL]) {
		g.unlock();
		end_reset_request(port, -ENXIO);
		return ide_stopped;
	}
	// 4 raises the reset bit and the second write drops it, with 10 us after each. Interrupts stay
	// masked unless quirk is 2.
	port->io_ops->set_irq(port, 4);
	udelay(10);
	port->io_ops->set_irq(port, drive->quirk == 2 ? 1 : 0);
	udelay(10);
	port->poll_deadline = jiffies + WAIT_WORSTCASE;
	port->polling = true;
	__ide_set_handler(drive, reset_pollfunc, WAIT_POLL_INTERVAL, nullptr);
	if (port->chipset_ops && port->chipset_ops->resetproc)
		port->chipset_ops->resetproc(drive);
	return ide_started;
}

} // namespace

waitqueue_head* ide_park_wq() { return &ide_park_wq_head; }

ide_startstop ide_do_reset(ide_drive* drive) { return do_reset1(drive, false); }

// Transfer modes.

const char* ide_xfer_verbose(u8 mode)
{
	static const char* const udma[] = { "UDMA/16", "UDMA/25", "UDMA/33", "UDMA/44", "UDMA/66", "UDMA/100",
		"UDMA/133", "UDMA7" };
	static const char* const mwdma[] = { "MWDMA0", "MWDMA1", "MWDMA2" };
	static const char* const swdma[] = { "SWDMA0", "SWDMA1", "SWDMA2" };
	static const char* const pio[] = { "PIO0", "PIO1", "PIO2", "PIO3", "PIO4", "PIO5" };
	// Each group is indexed from its base: 0x45 is udma[5], UDMA/100, and 0x0C is pio[4]. Values
	// between groups, such as 0x23, give XFER ERROR.
	if (mode >= 0x40 && mode <= 0x47)
		return udma[mode - 0x40];
	if (mode >= 0x20 && mode <= 0x22)
		return mwdma[mode - 0x20];
	if (mode >= 0x10 && mode <= 0x12)
		return swdma[mode - 0x10];
	if (mode >= 0x08 && mode <= 0x0D)
		return pio[mode - 0x08];
	if (mode == 0)
		return "PIO SLOW";
	return "XFER ERROR";
}

namespace {

// model is compared as a prefix of the drive's name; pio is the mode chosen for it, still capped
// by the host's limit.
struct pio_blacklist_entry {
	const char* model;
	u8 pio;
};

// The first match wins, so the entry ending in 21200 must stand before the one ending in 2120,
// which is a prefix of it; in the other order the longer name would get mode 0 instead of 4.
const pio_blacklist_entry pio_blacklist[] = {
	{ "Conner Peripherals 540MB - CFS540A", 3 }, { "WDC AC2700", 3 }, { "WDC AC2540", 3 }, { "WDC AC2420", 3 },
	{ "WDC AC2340", 3 }, { "WDC AC2250", 0 }, { "WDC AC2200", 0 }, { "WDC AC21200", 4 }, { "WDC AC2120", 0 },
	{ "WDC AC2850", 3 }, { "WDC AC1270", 3 }, { "WDC AC1170", 1 }, { "WDC AC1210", 1 }, { "WDC AC280", 0 },
	{ "WDC AC31000", 3 }, { "WDC AC31200", 3 }, { "Maxtor 7131 AT", 1 }, { "Maxtor 7171 AT", 1 },
	{ "Maxtor 7213 AT", 1 }, { "Maxtor 7245 AT", 1 }, { "Maxtor 7345 AT", 1 }, { "Maxtor 7546 AT", 3 },
	{ "Maxtor 7540 AV", 3 }, { "SAMSUNG SHD-3121A", 1 }, { "SAMSUNG SHD-3122A", 1 }, { "SAMSUNG SHD-3172A", 1 },
	{ "ST5660A", 3 }, { "ST3660A", 3 }, { "ST3630A", 3 }, { "ST3655A", 3 }, { "ST3391A", 3 }, { "ST3390A", 1 },
	{ "ST3600A", 1 }, { "ST3290A", 0 }, { "ST3144A", 0 }, { "ST3491A", 1 }, { "QUANTUM ELS127A", 0 },
	{ "QUANTUM ELS170A", 0 }, { "QUANTUM LPS240A", 0 }, { "QUANTUM LPS210A", 3 }, { "QUANTUM LPS270A", 3 },
	{ "QUANTUM LPS365A", 3 }, { "QUANTUM LPS540A", 3 }, { "QUANTUM LIGHTNING 540A", 3 },
	{ "QUANTUM LIGHTNING 730A", 3 }, { "QUANTUM FIREBALL_540", 3 }, { "QUANTUM FIREBALL_640", 3 },
	{ "QUANTUM FIREBALL_1080", 3 }, { "QUANTUM FIREBALL_1280", 3 },
};

} // namespace

int ide_pio_blacklist_lookup(const char* model)
{
	for (const auto& e : pio_blacklist)
		if (!strncmp(e.model, model, strlen(e.model)))
			return e.pio;
	return -1;
}

// An explicit mode is only capped at max. 255 asks for the best one: from the blacklist, else the
// advanced mode bits, else the old timing field. Without an identification the result is 0.
int ide_get_best_pio_mode(ide_drive* drive, u8 wanted, u8 max)
{
	if (wanted != 255)
		return wanted < max ? wanted : max;
	u16* id = drive->id;
	int pio = -1;
	if (!port_hflag(drive->port, IDE_HFLAG_PIO_NO_BLACKLIST) && id) {
		pio = ide_pio_blacklist_lookup(reinterpret_cast<const char*>(&id[ATA_ID_PROD]));
		if (pio != -1)
			printk("<6>%s: is on PIO blacklist\n", drive->name);
	}
	if (pio == -1 && id) {
		if ((id[ATA_ID_FIELD_VALID] & 2) && ata_id_has_iordy(id) && (id[ATA_ID_PIO_MODES] & 7)) {
			u16 m = id[ATA_ID_PIO_MODES];
			// Bits 0, 1 and 2 stand for modes 3, 4 and 5 and the highest wins, so 0x0003 gives 4.
			pio = (m & 4) ? 5 : (m & 2) ? 4 : 3;
		} else {
			pio = id[ATA_ID_OLD_PIO_MODES] >> 8;
			if (pio > 2) {
				printk("<6>%s: tPIO > 2, assuming tPIO = 2\n", drive->name);
				pio = 2;
			}
		}
	}
	if (pio < 0)
		pio = 0;
	return pio < max ? pio : max;
}

void ide_set_pio(ide_drive* drive, u8 wanted)
{
	ide_port* port = drive->port;
	// No controller of this system programs PIO timings.
	if (!port->chipset_ops || !port->chipset_ops->set_pio_mode || port_hflag(port, IDE_HFLAG_NO_SET_MODE))
		return;
	// The highest set bit is the host's limit: 0x1F has 27 leading zeros, and 31 - 27 = 4.
	// __builtin_clz is undefined for 0, which this check rules out.
	BUG_ON(!port->pio_modes);
	u8 host_max = static_cast<u8>(31 - __builtin_clz(port->pio_modes));
	int pio = ide_get_best_pio_mode(drive, wanted, host_max);
	printk("<7>%s: host max PIO%d wanted PIO%d%s selected PIO%d\n", drive->name, host_max, wanted,
		wanted == 255 ? "(auto-tune)" : "", pio);
	// The host's timing is set before the drive is told; the drive's code is 0x08 + pio, so 0x0C
	// for PIO4.
	port->chipset_ops->set_pio_mode(drive, static_cast<u8>(pio));
	(void)ide_config_drive_speed(drive, static_cast<u8>(0x08 + pio));
}

int ide_config_drive_speed(ide_drive* drive, u8 speed)
{
	ide_port* port = drive->port;
	u16* id = drive->id;
	// A drive without IORDY is not sent a PIO mode command, yet the speed is still recorded below
	// as set.
	if (!(speed >= 0x08 && speed <= 0x0F && id && !ata_id_has_iordy(id))) {
		// Completion is polled, so the interrupt line is disabled and the drive's interrupt
		// masked, or the handler would see this command's interrupt. The nosync form does not wait
		// for a running handler and so cannot deadlock when called from one.
		if (port->irq)
			disable_irq_nosync(port->irq);
		udelay(1);
		select_unit(drive);
		udelay(1);
		port->io_ops->set_irq(port, 0);
		ide_taskfile_cmd cmd {};
		cmd.regs.feature = SETFEATURES_XFER;
		cmd.regs.count = speed;
		cmd.reg_flags = IDE_TFLAG_OUT_FEATURE | IDE_TFLAG_OUT_NSECT;
		port->io_ops->tf_load(drive, &cmd);
		port->io_ops->exec_command(port, ATA_CMD_SET_FEATURES);
		if (drive->quirk == 2)
			port->io_ops->set_irq(port, 1);
		u8 stat;
		int err = __ide_wait_stat(drive, drive->ready_status, ATA_BUSY | ATA_DRQ | ATA_ERR, WAIT_CMD, &stat);
		// Enabled again before the error test, so both outcomes leave the line on.
		if (port->irq)
			enable_irq(port->irq);
		if (err) {
			(void)ide_dump_status(drive, "set_drive_speed_status", stat);
			return err;
		}
		if (id) {
			// These high bits show the selected mode. They are cleared in all three words because
			// only one DMA mode can be selected at a time.
			id[ATA_ID_UDMA_MODES] &= ~0xFF00;
			id[ATA_ID_MWDMA_MODES] &= ~0x0F00;
			id[ATA_ID_SWDMA_MODES] &= ~0x0F00;
		}
	}
	if (id) {
		// 0x101 sets the supported and the selected bit together: speed 0x45 gives 0x101 << 5 =
		// 0x2020. PIO speeds touch none of the words.
		if (speed >= 0x40)
			id[ATA_ID_UDMA_MODES] |= static_cast<u16>(0x101u << (speed - 0x40));
		else if (speed >= 0x20)
			id[ATA_ID_MWDMA_MODES] |= static_cast<u16>(0x101u << (speed - 0x20));
		else if (speed >= 0x10)
			id[ATA_ID_SWDMA_MODES] |= static_cast<u16>(0x101u << (speed - 0x10));
	}
	if (!drive->init_speed)
		drive->init_speed = speed;
	drive->current_speed = speed;
	return 0;
}

int ide_set_xfer_rate(ide_drive* drive, u8)
{
	ide_port* port = drive->port;
	if (!port->chipset_ops || !port->chipset_ops->set_dma_mode || port_hflag(port, IDE_HFLAG_NO_SET_MODE))
		return -1;
	return -1;
}

// list holds pairs of model and firmware and ends at a null model. A null firmware accepts any
// revision; otherwise the text may occur anywhere in it.
bool ide_in_drive_list(const u16* id, const char* const* list)
{
	const char* model = reinterpret_cast<const char*>(&id[ATA_ID_PROD]);
	const char* fw = reinterpret_cast<const char*>(&id[ATA_ID_FW_REV]);
	for (; *list; list += 2) {
		// Comparing the lengths as well makes the match exact instead of a prefix.
		if (strncmp(*list, model, ATA_ID_PROD_LEN) || strlen(*list) != strnlen(model, ATA_ID_PROD_LEN))
			continue;
		if (!list[1])
			return true;
		// The firmware field has no terminator of its own, so a closed copy is needed for strstr.
		char fwbuf[ATA_ID_FW_REV_LEN + 1];
		memcpy(fwbuf, fw, ATA_ID_FW_REV_LEN);
		fwbuf[ATA_ID_FW_REV_LEN] = 0;
		if (strstr(fwbuf, list[1]))
			return true;
	}
	return false;
}

namespace {

// Model and firmware pairs whose cable bits ide_cable_check weighs differently.
const char* const ivb_list[] = { "QUANTUM FIREBALLlct10 05", "A03.0900", "TSSTcorp CDDVDW SH-S202J", "SB00",
	"TSSTcorp CDDVDW SH-S202J", "SB01", "TSSTcorp CDDVDW SH-S202N", "SB00", "TSSTcorp CDDVDW SH-S202N", "SB01",
	"TSSTcorp CDDVDW SH-S202H", "SB00", "TSSTcorp CDDVDW SH-S202H", "SB01", "SAMSUNG SP0822N", "WA100-10",
	nullptr, nullptr };

} // namespace

// Returns 1 when modes above UDMA/33 may be used. The identification must be present, as it is
// read without a null test.
int ide_cable_check(ide_drive* drive)
{
	ide_port* port = drive->port;
	u16* id = drive->id;
	if (port->cable == 3)
		return 1;
	bool ivb = ide_in_drive_list(id, ivb_list);
	if (ivb)
		printk("<7>%s: skipping word 93 validity check\n", drive->name);
	// An empty word 93 with a major version of at least 0x20 indicates a SATA drive, which has no
	// such cable. The signed cast turns 0xFFFF, no version reported, into -1 and so keeps it out.
	if (!ivb && !id[ATA_ID_HW_CONFIG] && static_cast<s16>(id[ATA_ID_MAJOR_VER]) >= 0x20)
		return 1;
	if (port->cable == 2 || ivb) {
		const char* model = reinterpret_cast<const char*>(&id[ATA_ID_PROD]);
		if (id[ATA_ID_HW_CONFIG] & (1u << 14))
			return 1;
		// With bit 14 clear a listed drive still has a chance: one family relies on the host's
		// finding, the rest on their own bit 13.
		if (ivb) {
			bool tsst = strstr(model, "TSSTcorp CDDVDW SH-S202");
			if ((tsst && port->cable == 2) || (!tsst && (id[ATA_ID_HW_CONFIG] & (1u << 13))))
				return 1;
		}
	}
	// The flag limits the warning to one per drive; the answer stays 0.
	if (!drive_flag(drive, IDE_DFLAG_WCACHE_WARNED_CABLE)) {
		printk("<4>%s: %s side 80-wire cable detection failed, limiting max speed to UDMA33\n", drive->name,
			port->cable == 2 ? "drive" : "host");
		drive_flag_set(drive, IDE_DFLAG_WCACHE_WARNED_CABLE);
	}
	return 0;
}

// Re-reads the identification's mode words.
int ide_driveid_update(ide_drive* drive)
{
	ide_port* port = drive->port;
	// The command is polled, so the drive's interrupt is masked first. The sleeps below require
	// process context.
	port->io_ops->set_irq(port, 0);
	msleep(50);
	port->io_ops->exec_command(port, ATA_CMD_ID_ATA);
	unsigned long end = jiffies + WAIT_WORSTCASE;
	u8 stat;
	do {
		msleep(50);
		stat = port->io_ops->read_altstatus(port);
		if (time_after(jiffies, end)) {
			port->io_ops->set_irq(port, 1);
			return 0;
		}
	} while (stat & ATA_BUSY);
	msleep(50);
	stat = port->io_ops->read_status(port);
	// Data may be read only with DRQ set and both BUSY and ERR clear.
	if ((stat & (ATA_BUSY | ATA_DRQ | ATA_ERR)) != ATA_DRQ) {
		printk("%s: CHECK for good STATUS\n", drive->name);
		return 0;
	}
	u16* id = kmalloc_array<u16>(ATA_ID_WORDS, GFP_ATOMIC);
	if (!id)
		return 0;
	{
		// Interrupts are off until the closing status read, which acknowledges the drive's
		// interrupt.
		irq_save_guard g;
		port->io_ops->input_data(drive, nullptr, id, SECTOR_SIZE);
		(void)port->io_ops->read_status(port);
	}
	// Only the mode words are replaced; the rest of the cached identification stays as it was.
	if (drive->id) {
		drive->id[ATA_ID_UDMA_MODES] = id[ATA_ID_UDMA_MODES];
		drive->id[ATA_ID_MWDMA_MODES] = id[ATA_ID_MWDMA_MODES];
		drive->id[ATA_ID_SWDMA_MODES] = id[ATA_ID_SWDMA_MODES];
	}
	kfree(id);
	return 1;
}
