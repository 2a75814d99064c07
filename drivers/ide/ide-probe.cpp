// Probing and host registration: hosts and their ports with system-wide
// slots, the IDENTIFY probe of both units of a port, the port's interrupt,
// block major and queues, and the drives' devices on the IDE bus.
#include "ide-internal.h"
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/blkdev.h>
#include <zuvex/bug.h>
#include <zuvex/cdev.h>
#include <zuvex/delay.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/irq.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/module.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <asm/irqflags.h>

using namespace ide_detail;

namespace {

// Bit n stands for port "iden". ide_host_alloc sets it; ide_host_free and disable_port clear it.
unsigned long ide_indexes;   // used port slots, under ide_cfg_mtx

// Only looks; the caller holds ide_cfg_mtx and sets the bit itself. With slots 0 and 2 taken
// (0x5), an ordinary port gets 1, while a non-bootable one starts at 2 and gets 3, using slots 0
// and 1 only when the rest are full. With IDE_HFLAG_QD_2ND_PORT alone, slot 0 is never given.
int find_free_slot(const ide_port_desc* d)
{
	unsigned long flags = d ? d->host_flags : 0;
	auto is_free = [](unsigned i) { return !(ide_indexes & (1ul << i)); };
	if (flags & (1ul << IDE_HFLAG_NON_BOOTABLE)) {
		for (unsigned i = 2; i < MAX_HWIFS; i++)
			if (is_free(i))
				return static_cast<int>(i);
		for (unsigned i = 0; i < 2; i++)
			if (is_free(i))
				return static_cast<int>(i);
		return -1;
	}
	unsigned start = (flags & (1ul << IDE_HFLAG_QD_2ND_PORT)) ? 1 : 0;
	for (unsigned i = start; i < MAX_HWIFS; i++)
		if (is_free(i))
			return static_cast<int>(i);
	return -1;
}

void port_wake(unsigned long data)
{
	ide_kick_port(reinterpret_cast<ide_port*>(data));
}

// Runs when the last reference to the port's device goes. It frees nothing: ide_host_remove waits
// for this completion, and ide_host_free then releases the memory.
void port_dev_release(device* dev)
{
	ide_port* port = container_of(dev, &ide_port::port_dev);
	complete(&port->gendev_rel_comp);
}

} // namespace

// Knows the two legacy blocks only; 0 means that there is no default, and hwif_init then disables
// the port.
unsigned ide_default_irq(unsigned long base)
{
	if (base == 0x1F0)
		return 14;
	if (base == 0x170)
		return 15;
	return 0;
}

// The eight command block registers are consecutive, the control register stands apart: 0x1F0 and
// 0x3F6 give 0x1F0 to 0x1F7 plus 0x3F6. A ctl_addr of 0 marks a port without a control register,
// which the probe tests for.
void ide_std_init_ports(ide_hw* hw, unsigned long io_addr, unsigned long ctl_addr)
{
	for (unsigned i = 0; i < 8; i++)
		hw->io_ports[i] = io_addr + i;
	hw->io_ports[IDE_CONTROL] = ctl_addr;
}

// Null slots in hws are skipped and the ports are packed: with only hws[1] set, its port becomes
// ports[0]. A port that cannot be allocated is left out, and the call fails only when none
// remains. ide_host_register must be given the same hws to find the ports again.
ide_host* ide_host_alloc(const ide_port_desc* d, ide_hw** hws)
{
	auto* host = kzalloc_obj<ide_host>(GFP_KERNEL);
	if (!host)
		return nullptr;
	for (unsigned i = 0; i < MAX_HOST_PORTS; i++) {
		if (!hws[i])
			continue;
		auto* port = kzalloc_obj<ide_port>(GFP_KERNEL);
		if (!port)
			continue;
		int idx;
		{
			// The search and the marking share one lock hold, or two hosts being set up together
			// could take the same slot.
			mutex_guard g(&ide_cfg_mtx);
			idx = find_free_slot(d);
			if (idx >= 0)
				ide_indexes |= 1ul << idx;
		}
		if (idx < 0) {
			printk("<3>%s: no free slot for interface\n", d ? d->name : "ide");
			kfree(port);
			continue;
		}
		port->index = static_cast<unsigned>(idx);
		port->major = ide_port_majors[idx];
		scnprintf(port->name, sizeof(port->name), "ide%d", idx);
		init_completion(&port->gendev_rel_comp);
		port->io_ops = &default_port_io_ops;
		port->host = host;
		port->sg_max_nents = 256;
		spin_lock_init(&port->lock);
		setup_timer(&port->timer, ide_timer_expiry, reinterpret_cast<unsigned long>(port));
		setup_timer(&port->wake_timer, port_wake, reinterpret_cast<unsigned long>(port));
		ide_port_init_devices_data(port);
		host->ports[host->port_count++] = port;
	}
	// Covers both an hws array without entries and the failure of every allocation.
	if (!host->port_count) {
		kfree(host);
		return nullptr;
	}
	host->devs[0] = hws[0] ? hws[0]->dev : nullptr;
	if (d) {
		host->chipset_init = d->init_chipset;
		host->hflags = d->host_flags;
	}
	return host;
}

void ide_host_free(ide_host* host)
{
	for (unsigned i = 0; i < host->port_count; i++) {
		ide_port* port = host->ports[i];
		// disable_port leaves a null entry for a port that it has already freed together with its
		// slot.
		if (!port)
			continue;
		{
			mutex_guard g(&ide_cfg_mtx);
			ide_indexes &= ~(1ul << port->index);
		}
		kfree(port->sg_list);
		kfree(port);
	}
	kfree(host);
}

// Probing.

namespace {

// The IDENTIFY command itself, with interrupt autoprobing when the port's
// interrupt is unknown.  0 found, 1 no answer, 2 refused.
int actual_try_to_identify(ide_drive* drive, u8 cmd)
{
	ide_port* port = drive->port;
	bool autoprobe = false;
	unsigned long cookie = 0;
	// The search needs the control register to switch the drive's interrupt on and off, and is
	// pointless once a number is known. A line found for unit 0 is kept in port->irq, so unit 1
	// does not search again.
	if (port->io_ports[IDE_CONTROL] && !port->irq) {
		autoprobe = true;
		cookie = probe_irq_on();
		port->io_ops->set_irq(port, 1);
	}
	msleep(50);
	bool use_alt = false;
	// Reading the status register acknowledges a pending interrupt, reading the alternate status
	// does not, so the latter is preferred for polling. It is used only if both agree apart from
	// the index bit: 0x50 and 0x52 pass, 0x50 and 0x00 do not.
	if (port->io_ports[IDE_CONTROL] && !port_hflag(port, IDE_HFLAG_BROKEN_ALTSTATUS)) {
		u8 a = port->io_ops->read_altstatus(port);
		u8 s = port->io_ops->read_status(port);
		if ((a ^ s) & ~ATA_IDX)
			printk("<6>%s: probing with STATUS(0x%02x) instead of ALTSTATUS(0x%02x)\n", drive->name, s, a);
		else
			use_alt = true;
	}
	// Clears what an earlier command may have left in the features register.
	if (cmd == ATA_CMD_ID_ATAPI)
		outb(0, reg(port, IDE_FEATURE));
	port->io_ops->exec_command(port, cmd);
	// The limit is in jiffies, and the ATA command gets three times as long as the ATAPI one.
	unsigned long timeout = jiffies + (cmd == ATA_CMD_ID_ATA ? 15000 : 5000);
	int rc;
	for (;;) {
		msleep(50);
		u8 s = use_alt ? port->io_ops->read_altstatus(port) : port->io_ops->read_status(port);
		if (!(s & ATA_BUSY))
			break;
		if (time_after(jiffies, timeout)) {
			// Leaves through out rather than returning, because probe_irq_on must be paired with
			// probe_irq_off.
			rc = 1;
			goto out;
		}
	}
	msleep(50);
	{
		u8 s = port->io_ops->read_status(port);
		// Data must be offered with neither busy nor error set. Status 0x58 masks to 0x08, DRQ
		// alone, and is read; 0x51 masks to 0x01, an error, and counts as refused.
		if ((s & (ATA_BUSY | ATA_DRQ | ATA_ERR)) != ATA_DRQ) {
			rc = 2;
			goto out;
		}
		// Local interrupts stay off while the sector is moved into drive->id, the buffer
		// ide_probe_for_drive allocated.
		irq_save_guard g;
		port->io_ops->input_data(drive, nullptr, drive->id, SECTOR_SIZE);
		drive_flag_set(drive, IDE_DFLAG_ID_READ);
		rc = 0;
	}
out:
	if (autoprobe) {
		// The drive's interrupt is masked and the pending one acknowledged before the search is
		// closed. Only a positive result names a single line; zero means none fired and a negative
		// value that several did.
		port->io_ops->set_irq(port, 0);
		(void)port->io_ops->read_status(port);
		udelay(5);
		int irq = probe_irq_off(cookie);
		if (irq > 0)
			port->irq = static_cast<unsigned>(irq);
		else
			printk("<3>%s: IRQ probe failed (0x%lx)\n", drive->name, cookie);
	}
	return rc;
}

// The model field has no room for a terminator of its own, so it is copied to a buffer one byte
// longer before the search. The words must already have been put in text order by ide_fixstring.
bool model_has(const u16* id, const char* s)
{
	char m[ATA_ID_PROD_LEN + 1];
	memcpy(m, &id[ATA_ID_PROD], ATA_ID_PROD_LEN);
	m[ATA_ID_PROD_LEN] = 0;
	return strstr(m, s);
}

// What the identification data says about the unit.
void do_identify(ide_drive* drive, u8 cmd)
{
	u16* id = drive->id;
	u8* model = reinterpret_cast<u8*>(&id[ATA_ID_PROD]);
	bool bswap = true;
	if (cmd == ATA_CMD_ID_ATAPI) {
		// Some old drives send their texts already in byte order.
		if ((model[0] == 'N' && model[1] == 'E') || (model[0] == 'F' && model[1] == 'X') ||
			(model[0] == 'P' && model[1] == 'i'))
			bswap = false;
	}
	ide_fixstring(model, ATA_ID_PROD_LEN, bswap);
	ide_fixstring(reinterpret_cast<u8*>(&id[ATA_ID_FW_REV]), ATA_ID_FW_REV_LEN, bswap);
	ide_fixstring(reinterpret_cast<u8*>(&id[ATA_ID_SERNO]), ATA_ID_SERNO_LEN, bswap);
	// Gives up the field's last character for a terminator, so the model can be printed with %s
	// straight from the identification data.
	model[ATA_ID_PROD_LEN - 1] = 0;
	if (model_has(id, "E X A B Y T E N E S T")) {
		drive_flag_clear(drive, IDE_DFLAG_PRESENT);
		return;
	}
	drive_flag_set(drive, IDE_DFLAG_PRESENT);
	if (cmd == ATA_CMD_ID_ATAPI) {
		// Bits 8 to 12 of the configuration word hold the device type: 0x85C0 gives 0x85 & 0x1F =
		// 5, a CD-ROM.
		u8 type = (id[ATA_ID_CONFIG] >> 8) & 0x1F;
		printk("<6>%s: %s, ATAPI ", drive->name, model);
		switch (type) {
		case 0:
			// Type 0 is settled by the model text. A name with "CD-ROM" in it, or a drive already
			// set to ide_cdrom, is taken as a CD-ROM; otherwise the type stays 0 and is stored as
			// the media below.
			if (!model_has(id, "CD-ROM")) {
				if (!model_has(id, "oppy") && !model_has(id, "poyp") && !model_has(id, "ZIP"))
					printk("cdrom or floppy?, assuming ");
				if (drive->media != ide_cdrom) {
					printk("FLOPPY");
					drive_flag_set(drive, IDE_DFLAG_REMOVABLE);
					break;
				}
			}
			type = ide_cdrom;
			[[fallthrough]];
		case ide_cdrom:
			drive_flag_set(drive, IDE_DFLAG_REMOVABLE);
			printk("CD/DVD-ROM");
			break;
		case ide_tape:
			printk("TAPE");
			break;
		case ide_optical:
			printk("OPTICAL");
			drive_flag_set(drive, IDE_DFLAG_REMOVABLE);
			break;
		default:
			printk("UNKNOWN (type %d)", type);
			break;
		}
		printk(" drive\n");
		drive->media = type;
		drive->ready_status = 0;
		// Value 1 in bits 5 and 6 means that the drive raises an interrupt when it is ready for
		// the packet. 0x85A0 gives 1 and sets the flag; 0x85C0 gives 2 and does not.
		if (((id[ATA_ID_CONFIG] >> 5) & 3) == 1)
			drive->pc_flags |= 1;
		drive_flag_set(drive, door_lock);
		drive_flag_set(drive, unload_unsupported);
		return;
	}
	// A CFA card shows either the signature 0x848A or bit 2 of the command set word. The mask also
	// requires bit 14 set and bit 15 clear, which mark the word as valid, so an unfilled 0xFFFF
	// does not pass.
	bool cfa = id[ATA_ID_CONFIG] == 0x848A ||
		((id[ATA_ID_COMMAND_SET_2] & 0xC004) == 0x4004);
	// The signature 0x848A has bit 7 set as well, so CFA cards are left out here or they would be
	// flagged as removable.
	if (!cfa && (id[ATA_ID_CONFIG] & 0x80))
		drive_flag_set(drive, IDE_DFLAG_REMOVABLE);
	drive->media = ide_disk;
	unsigned major = 0;
	// The word has one bit per supported standard and the highest one counts: 0x00F0 gives 7.
	// 0xFFFF means not reported, and major stays 0, as it does for an empty word.
	if (id[ATA_ID_MAJOR_VER] != 0xFFFF)
		for (unsigned b = 14; b >= 1; b--)
			if (id[ATA_ID_MAJOR_VER] & (1u << b)) {
				major = b;
				break;
			}
	// Unloading the heads is accepted only from version 7 on, with a valid word and its bit 13
	// set; everything else is marked as unable.
	if (!(major >= 7 && ata_id_word_valid(id, ATA_ID_CFSSE) && (id[ATA_ID_CFSSE] & (1u << 13))))
		drive_flag_set(drive, unload_unsupported);
	printk("<6>%s: %s, %s DISK drive\n", drive->name, model, cfa ? "CFA" : "ATA");
}

// The result speaks of the command only. Even with 0 returned, do_identify may have cleared the
// present flag.
int try_to_identify(ide_drive* drive, u8 cmd)
{
	int rc = actual_try_to_identify(drive, cmd);
	if (!rc)
		do_identify(drive, cmd);
	return rc;
}

// One command at one unit: 0 found, 1 no answer, 2 refused, 3 no device,
// 4 skipped.
int do_probe(ide_drive* drive, u8 cmd)
{
	ide_port* port = drive->port;
	bool present = drive_flag(drive, IDE_DFLAG_PRESENT);
	// The unit is already known not to be a disk. The 4 makes ide_probe_for_drive go straight on
	// to the ATAPI command.
	if (present && drive->media != ide_disk && cmd == ATA_CMD_ID_ATA)
		return 4;
	msleep(50);
	select_unit(drive);
	msleep(50);
	// An absent unit does not hold the value written to its device register. Units marked present
	// beforehand are tried regardless. Unit 0 is selected again so that the port is not left
	// pointing at nothing.
	if (inb(reg(port, IDE_DEVICE)) != drive->select && !present) {
		if (drive->unit == 1) {
			select_unit(&port->drives[0]);
			msleep(50);
		}
		return 3;
	}
	u8 stat = port->io_ops->read_status(port);
	int rc;
	// A disk must show ready and not busy. ATAPI drives may keep the ready bit clear until they
	// get a packet command, so for that command the status is not held against them.
	if (((stat & (ATA_DRDY | ATA_BUSY)) == ATA_DRDY) || present || cmd == ATA_CMD_ID_ATAPI) {
		rc = try_to_identify(drive, cmd);
		// One more try before the result is believed.
		if (rc)
			rc = try_to_identify(drive, cmd);
		stat = port->io_ops->read_status(port);
		if (stat == (ATA_BUSY | ATA_DRDY))
			return 4;
		// Only an ATAPI timeout leads to a reset; a refusal (2) does not. The wait for busy to
		// clear is bounded, and the last attempt follows whichever way it ended.
		if (rc == 1 && cmd == ATA_CMD_ID_ATAPI) {
			printk("<3>%s: no response (status = 0x%02x), resetting drive\n", drive->name, stat);
			msleep(50);
			select_unit(drive);
			msleep(50);
			port->io_ops->exec_command(port, ATA_CMD_DEV_RESET);
			unsigned long end = jiffies + WAIT_WORSTCASE;
			while ((port->io_ops->read_status(port) & ATA_BUSY) && time_before(jiffies, end))
				msleep(50);
			rc = try_to_identify(drive, cmd);
		}
		if (rc == 1)
			printk("<3>%s: no response (status = 0x%02x)\n", drive->name, port->io_ops->read_status(port));
	} else {
		rc = 3;
	}
	// Unit 0 is left selected, and its status is read to acknowledge a pending interrupt.
	if (drive->unit == 1) {
		select_unit(&port->drives[0]);
		msleep(50);
		(void)port->io_ops->read_status(port);
	}
	return rc;
}

void enable_nest(ide_drive* drive)
{
	ide_port* port = drive->port;
	printk("<6>%s: enabling %s -- ", port->name, reinterpret_cast<char*>(&drive->id[ATA_ID_PROD]));
	select_unit(drive);
	msleep(50);
	port->io_ops->exec_command(port, ATA_CMD_NEST);
	unsigned long end = jiffies + WAIT_WORSTCASE;
	while (port->io_ops->read_status(port) & ATA_BUSY) {
		if (time_after(jiffies, end)) {
			printk("failed (timeout)\n");
			return;
		}
		msleep(50);
	}
	msleep(50);
	u8 stat = port->io_ops->read_status(port);
	if (stat & (ATA_BUSY | ATA_DRQ | ATA_ERR))
		printk("failed (status = 0x%02x)\n", stat);
	else
		printk("success\n");
}

} // namespace

// Probes one unit; 1 when a drive is there.
int ide_probe_for_drive(ide_drive* drive)
{
	// Starts from nothing, so it can be called again for the same unit: the old identification is
	// dropped before the new buffer is allocated.
	drive_flag_clear(drive, IDE_DFLAG_ID_READ);
	kfree(drive->id);
	drive->id = kzalloc_array<u16>(ATA_ID_WORDS, GFP_KERNEL);
	if (!drive->id) {
		printk("<3>ide: out of memory for id data.\n");
		return 0;
	}
	// Placeholder text for a unit that is marked present but is not probed or does not identify
	// itself.
	strcpy(reinterpret_cast<char*>(&drive->id[ATA_ID_PROD]), "UNKNOWN");
	if (!drive_flag(drive, IDE_DFLAG_NOPROBE)) {
		for (int nest = 0; nest < 2; nest++) {
			// Refused, no device and skipped (2 to 4) lead to the ATAPI command. After a timeout
			// (1) it is not tried.
			if (do_probe(drive, ATA_CMD_ID_ATA) >= 2)
				(void)do_probe(drive, ATA_CMD_ID_ATAPI);
			if (!drive_flag(drive, IDE_DFLAG_PRESENT))
				goto out;
			if (!model_has(drive->id, "E X A B Y T E N E S T"))
				break;
			enable_nest(drive);
		}
	}
	if (!drive_flag(drive, IDE_DFLAG_PRESENT))
		goto out;
	// Present without identification data means the unit was marked present beforehand. Disks and
	// CD-ROMs are believed, other media are dropped.
	if (!drive_flag(drive, IDE_DFLAG_ID_READ)) {
		if (drive->media == ide_disk) {
			printk("<6>%s: non-IDE drive, CHS=%d/%d/%d\n", drive->name, drive->cylinders, drive->heads,
				drive->sectors);
		} else if (drive->media == ide_cdrom) {
			printk("<6>%s: ATAPI cdrom (?)\n", drive->name);
		} else {
			printk("<4>%s: Unknown device on bus refused identification. Ignoring.\n", drive->name);
			drive_flag_clear(drive, IDE_DFLAG_PRESENT);
			goto out;
		}
		u16* id = drive->id;
		// Copies the preset geometry into the identification words, so code reading those finds
		// the same numbers as in the drive.
		id[ATA_ID_CYLS] = id[ATA_ID_CUR_CYLS] = drive->cylinders;
		id[ATA_ID_HEADS] = id[ATA_ID_CUR_HEADS] = drive->heads;
		id[ATA_ID_SECTORS] = id[ATA_ID_CUR_SECTORS] = drive->sectors;
	}
	if (drive->media == ide_disk && drive_flag(drive, IDE_DFLAG_ID_READ)) {
		u16* id = drive->id;
		// Geometry that is already set is kept; only when one of the three values is missing does
		// the drive's default geometry fill them all.
		if (!drive->cylinders || !drive->heads || !drive->sectors) {
			drive->bios_cyl = drive->cylinders = id[ATA_ID_CYLS];
			drive->bios_head = drive->heads = static_cast<u8>(id[ATA_ID_HEADS]);
			drive->bios_sect = drive->sectors = static_cast<u8>(id[ATA_ID_SECTORS]);
		}
		// The current geometry replaces it if bit 0 declares those words valid and they are
		// plausible: nothing zero and at most 16 heads, the most the device register can address.
		if ((id[ATA_ID_FIELD_VALID] & 1) && id[ATA_ID_CUR_CYLS] && id[ATA_ID_CUR_HEADS] &&
			id[ATA_ID_CUR_HEADS] <= 16 && id[ATA_ID_CUR_SECTORS]) {
			drive->cylinders = id[ATA_ID_CUR_CYLS];
			drive->heads = static_cast<u8>(id[ATA_ID_CUR_HEADS]);
			drive->sectors = static_cast<u8>(id[ATA_ID_CUR_SECTORS]);
		}
		// A preset such as 255 heads can still be here if the current geometry was not usable. The
		// default geometry then replaces it, provided its own head count is 1 to 16.
		if (drive->heads > 16 && id[ATA_ID_HEADS] >= 1 && id[ATA_ID_HEADS] <= 16) {
			drive->cylinders = id[ATA_ID_CYLS];
			drive->heads = static_cast<u8>(id[ATA_ID_HEADS]);
			drive->sectors = static_cast<u8>(id[ATA_ID_SECTORS]);
		}
		// A maximum of 16 stores 0x110, asks for 16 sectors per interrupt and schedules the
		// set-multiple command. A maximum of 2 clears the low nine bits, so nothing is requested.
		u8 max_multsect = id[ATA_ID_MAX_MULTSECT] & 0xFF;
		if (max_multsect) {
			if (max_multsect >= 4)
				id[ATA_ID_MULTSECT] = static_cast<u16>(max_multsect | 0x100);
			else
				id[ATA_ID_MULTSECT] &= ~0x1FF;
			drive->multcount_wanted = id[ATA_ID_MULTSECT] & 0xFF;
			if (drive->multcount_wanted)
				drive->special |= IDE_SFLAG_SET_MULTMODE;
		}
	}
out:
	// From here on the present flag and the buffer go together: a unit that is not present leaves
	// with a null id.
	if (!drive_flag(drive, IDE_DFLAG_PRESENT)) {
		kfree(drive->id);
		drive->id = nullptr;
		drive_flag_clear(drive, IDE_DFLAG_ID_READ);
		return 0;
	}
	return 1;
}

// Waits for the port as it stands, then selects each unit and waits again. A failure is only
// logged, and the probe goes ahead and finds out for itself.
void ide_port_wait_ready(ide_port* port)
{
	printk("<7>Probing IDE interface %s...\n", port->name);
	mdelay(2);
	int rc = ide_wait_not_busy(port, 35000);
	if (rc == 0) {
		bool any = false;
		for (ide_drive& d : port->drives) {
			// A unit is left alone only if it is marked not to be probed and is not marked present
			// either.
			if (!drive_flag(&d, IDE_DFLAG_NOPROBE) || drive_flag(&d, IDE_DFLAG_PRESENT)) {
				select_unit(&d);
				port->io_ops->set_irq(port, 1);
				mdelay(2);
				rc = ide_wait_not_busy(port, 35000);
				if (rc)
					break;
				any = true;
			} else {
				printk("<7>%s: ide_wait_not_busy() skipped\n", d.name);
			}
		}
		// Selecting the units moved the port away from unit 0, so it is put back.
		if (any || rc)
			select_unit(&port->drives[0]);
	}
	if (rc == -EBUSY)
		printk("<7>%s: Wait for ready failed before probe !\n", port->name);
}

int ide_probe_port(ide_port* port)
{
	// With both units excluded the hardware is not touched. ide_host_register takes this like any
	// other failure: the port stays, but without drives.
	if (drive_flag(&port->drives[0], IDE_DFLAG_NOPROBE) && drive_flag(&port->drives[1], IDE_DFLAG_NOPROBE))
		return -EACCES;
	// On a rescan the handler is already installed. The line is masked so that ide_intr does not
	// see the interrupts raised by the identify commands.
	if (port->irq && port->irq_requested)
		disable_irq(port->irq);
	unsigned long flags = local_irq_save();
	// The probe sleeps and times itself by jiffies, so interrupts must be on whatever state the
	// caller had; that state is put back afterwards.
	local_irq_enable();
	ide_port_wait_ready(port);
	int found = 0;
	for (ide_drive& d : port->drives)
		found += ide_probe_for_drive(&d);
	local_irq_restore(flags);
	if (port->irq && port->irq_requested)
		enable_irq(port->irq);
	return found ? 0 : -ENODEV;
}

void ide_port_tune_devices(ide_port* port)
{
	// A pass of its own, so that the identification data of both units is corrected before a mode
	// is set for either.
	for (ide_drive& d : port->drives) {
		if (!drive_flag(&d, IDE_DFLAG_PRESENT))
			continue;
		if (port->chipset_ops && port->chipset_ops->quirkproc)
			port->chipset_ops->quirkproc(&d);
	}
	for (ide_drive& d : port->drives) {
		if (drive_flag(&d, IDE_DFLAG_PRESENT)) {
			ide_set_pio(&d, 255);
			drive_flag_set(&d, IDE_DFLAG_NICE1);
		}
		// Done for absent units as well.
		drive_flag_put(&d, io_32bit_forbidden, port_hflag(port, IDE_HFLAG_NO_IO_32BIT));
	}
}

// max_request_sectors must be set by now, which init_irq sees to; that is why the queues are made
// after hwif_init.
int ide_init_queue(ide_drive* drive)
{
	ide_port* port = drive->port;
	blk_queue* q = blk_init_queue(ide_request_fn, nullptr);
	if (!q)
		return -ENOMEM;
	q->queuedata = drive;
	// Programmed I/O moves each vector by itself: no gain in clustering,
	// and one transfer-list entry per vector stays within the segment limit.
	blk_queue_flag_clear(q, QUEUE_FLAG_CLUSTER);
	blk_queue_segment_boundary(q, 0xFFFF);
	// Requests are capped at 256 sectors. A port limit of 65536 gives a cap of 256 and a hardware
	// limit of 0xFFFF, as that field has 16 bits; a port limit of 128 gives 128 for both.
	unsigned max = port->max_request_sectors < 256 ? port->max_request_sectors : 256;
	blk_queue_max_sectors(q, max);
	q->max_hw_sectors = static_cast<u16>(port->max_request_sectors > 0xFFFF ? 0xFFFF : port->max_request_sectors);
	if (q->max_hw_sectors < max)
		q->max_hw_sectors = static_cast<u16>(max);
	blk_queue_max_phys_segments(q, 256);
	blk_queue_max_hw_segments(q, 256);
	drive->queue = q;
	return 0;
}

namespace {

// A drive without a queue cannot be used. It loses its identification data and its present flag,
// which keeps register_devices from announcing it.
void init_queues(ide_port* port)
{
	mutex_guard g(&ide_cfg_mtx);
	for (ide_drive& d : port->drives) {
		if (!drive_flag(&d, IDE_DFLAG_PRESENT))
			continue;
		if (ide_init_queue(&d)) {
			printk("<3>ide: failed to init %s\n", d.name);
			kfree(d.id);
			d.id = nullptr;
			drive_flag_clear(&d, IDE_DFLAG_PRESENT);
		}
	}
}

} // namespace

// Runs when the last reference to the drive's device goes, which may be well after
// device_unregister if the drive is still in use.
void ide_drive_release(device* dev)
{
	ide_drive* drive = to_ide_drive(dev);
	ide_proc_unregister_device(drive);
	blk_queue* q;
	{
		// The identification data and the queue are detached under the port lock, so code holding
		// that lock sees either both or neither. The queue itself is cleaned up after the lock is
		// dropped, since that may sleep.
		spin_irqsave_guard g(&drive->port->lock);
		kfree(drive->id);
		drive->id = nullptr;
		drive_flag_clear(drive, IDE_DFLAG_PRESENT);
		q = drive->queue;
		drive->queue = nullptr;
	}
	if (q)
		blk_cleanup_queue(q);
	// Must come last: unregister_drive is waiting for it, and its callers then reset the drive
	// structure.
	complete(&drive->gendev_rel_comp);
}

namespace {

void register_drive_device(ide_drive* drive, const char* who)
{
	ide_port* port = drive->port;
	device* dev = &drive->dev;
	// The device is embedded in the drive and used again after a removal, so the old contents are
	// wiped and the completion is set up afresh before registration. Unit 1 of port 0 is named
	// "0.1".
	memset(dev, 0, sizeof(*dev));
	init_completion(&drive->gendev_rel_comp);
	dev_set_name(dev, "%u.%u", port->index, drive->unit);
	dev->parent = &port->port_dev;
	dev->bus = &ide_bus_type;
	dev->driver_info = drive;
	dev->release = ide_drive_release;
	int ret = device_register(dev);
	if (ret) {
		printk("<4>IDE: %s: device_register error: %d\n", who, ret);
		return;
	}
	// Set on success only. unregister_drive relies on it, as waiting for a device that was never
	// registered would not end.
	drive->dev_registered = true;
}

void register_devices(ide_port* port)
{
	for (ide_drive& d : port->drives)
		if (drive_flag(&d, IDE_DFLAG_PRESENT))
			register_drive_device(&d, "hwif_register_devices");
}

int register_port(ide_port* port)
{
	device* dev = &port->port_dev;
	dev_set_name(dev, "%s", port->name);
	dev->parent = port->parent_dev;
	dev->driver_info = port;
	dev->release = port_dev_release;
	int ret = device_register(dev);
	if (ret) {
		printk("<4>IDE: %s: device_register error: %d\n", "ide_register_port", ret);
		return ret;
	}
	port->port_dev_registered = true;
	// device_create may give null or an error pointer. Either is turned into null, so that later
	// code needs to test for null only.
	port->class_dev = device_create(ide_port_class, dev, 0, port, "%s", port->name);
	if (!port->class_dev || IS_ERR(port->class_dev)) {
		port->class_dev = nullptr;
		device_unregister(dev);
		port->port_dev_registered = false;
		return -ENOMEM;
	}
	return 0;
}

// Leaves nothing requested when it fails, which lets hwif_init call it again with another number.
int init_irq(ide_port* port)
{
	mutex_guard g(&ide_cfg_mtx);
	// Only PCI ports share their line with other devices.
	unsigned long flags = port->chipset == ide_pci ? IRQF_SHAREABLE : 0;
	if (port->io_ports[IDE_CONTROL])
		port->io_ops->set_irq(port, 1);
	if (request_irq(port->irq, ide_intr, flags, port->name, port))
		return -1;
	port->irq_requested = true;
	// Keeps a limit set by the description. Otherwise 256 sectors (128 KiB) without 48-bit
	// addressing and 65536 sectors (32 MiB) with it.
	if (!port->max_request_sectors) {
		if (port_hflag(port, IDE_HFLAG_NO_LBA48) || port_hflag(port, IDE_HFLAG_NO_LBA48_DMA))
			port->max_request_sectors = 256;
		else
			port->max_request_sectors = 65536;
	}
	printk("<6>%s at 0x%03lx-0x%03lx,0x%03lx on irq %d%s\n", port->name, port->io_ports[IDE_DATA],
		port->io_ports[IDE_DATA] + 7, port->io_ports[IDE_CONTROL], port->irq,
		port_hflag(port, IDE_HFLAG_SERIALIZE) ? " (serialized)" : "");
	return 0;
}

// The port's own numbers (both units, all partitions): a number that no
// disk of a bound subdriver covers asks for the module of the unit's media,
// so a drive whose subdriver is a module gets it on first open.  Nothing is
// returned: the map looks again at what a loaded subdriver added.
constexpr unsigned long IDE_PORT_MINORS = MAX_DRIVES * IDE_MINORS_PER_UNIT;

const char* ide_media_module(u8 media)
{
	switch (media) {
	case ide_disk:
		return "ide-disk";
	case ide_cdrom:
	case ide_optical:
		return "ide-cd";
	case ide_tape:
		return "ide-tape";
	case ide_floppy:
		return "ide-floppy";
	default:
		return nullptr;
	}
}

kobject* ata_probe(u32 dev, int*, void* data)
{
	auto* port = static_cast<ide_port*>(data);
	// Minors are dealt out in equal runs per unit, the same layout ide_init_disk uses for
	// minor_base.
	unsigned unit = MINOR(dev) / IDE_MINORS_PER_UNIT;
	if (unit >= MAX_DRIVES)
		return nullptr;
	ide_drive* drive = &port->drives[unit];
	if (!drive_flag(drive, IDE_DFLAG_PRESENT))
		return nullptr;
	if (const char* name = ide_media_module(drive->media))
		(void)request_module("%s", name);
	return nullptr;
}

// Returns 1 when the port is ready and 0 when it is not. The major, the transfer list, the
// interrupt and the number region are taken in that order.
int hwif_init(ide_port* port)
{
	if (!port->irq) {
		// Neither the description nor the probe gave a number. A port at 0x1F0 or 0x170 still gets
		// 14 or 15; any other address has no default and is given up.
		port->irq = ide_default_irq(port->io_ports[IDE_DATA]);
		if (!port->irq) {
			printk("<3>%s: disabled, no IRQ\n", port->name);
			return 0;
		}
	}
	if (register_blkdev(port->major, port->name))
		return 0;
	port->major_registered = true;
	port->sg_list = kzalloc_array<ide_sg>(port->sg_max_nents, GFP_KERNEL);
	if (!port->sg_list) {
		printk("<3>%s: unable to allocate SG table.\n", port->name);
		goto out;
	}
	// The number that was found may be refused, so the legacy default is tried once before the
	// port is given up.
	if (init_irq(port)) {
		unsigned old = port->irq;
		port->irq = ide_default_irq(port->io_ports[IDE_DATA]);
		if (!port->irq) {
			printk("<3>%s: disabled, unable to get IRQ %d\n", port->name, old);
			goto out;
		}
		if (init_irq(port)) {
			printk("<3>%s: probed IRQ %d and default IRQ %d failed\n", port->name, old, port->irq);
			goto out;
		}
		printk("<4>%s: probed IRQ %d failed, using default\n", port->name, old);
	}
	// Comes last, because once the region is registered an open can reach ata_probe.
	if (blk_register_region(MKDEV(port->major, 0), IDE_PORT_MINORS, nullptr, ata_probe, nullptr, port)) {
		free_irq(port->irq, port);
		port->irq_requested = false;
		goto out;
	}
	port->region_registered = true;
	return 1;
out:
	// The transfer list is left in place: on a 0 return ide_host_register calls disable_port,
	// which frees it.
	unregister_blkdev(port->major, port->name);
	port->major_registered = false;
	return 0;
}

// Later loops over the host see a null entry and skip it. The slot is released before the memory
// because its number is read from the port. Devices registered for the port must be unregistered
// by the caller first.
void disable_port(ide_host* host, ide_port* port)
{
	printk("<6>%s: disabling port\n", port->name);
	for (unsigned i = 0; i < host->port_count; i++)
		if (host->ports[i] == port)
			host->ports[i] = nullptr;
	{
		mutex_guard g(&ide_cfg_mtx);
		ide_indexes &= ~(1ul << port->index);
	}
	kfree(port->sg_list);
	kfree(port);
}

ssize_t store_delete_devices(device* dev, device_attr_file*, const char* buf, size_t n)
{
	auto* port = static_cast<ide_port*>(dev_get_drvdata(dev));
	// Only a bare "1" is accepted. With "1" and a newline n is 2, the newline is compared with the
	// string's terminator, and the result is -EINVAL.
	if (strncmp(buf, "1", n))
		return -EINVAL;
	ide_port_unregister_devices(port);
	return static_cast<ssize_t>(n);
}

ssize_t store_scan(device* dev, device_attr_file*, const char* buf, size_t n)
{
	auto* port = static_cast<ide_port*>(dev_get_drvdata(dev));
	if (strncmp(buf, "1", n))
		return -EINVAL;
	// The known drives go first, so both units are probed from scratch.
	ide_port_unregister_devices(port);
	ide_port_scan(port);
	return static_cast<ssize_t>(n);
}

device_attr_file port_attrs[] = {
	{ { "delete_devices", nullptr, 0200 }, nullptr, store_delete_devices },
	{ { "scan", nullptr, 0200 }, nullptr, store_scan },
};

} // namespace

// Works in passes over all ports: settings are copied in, units are probed and port devices
// registered, interrupts and queues are set up, and only then are drives announced and the control
// files added. Succeeds if at least one port was initialised, even one without drives. On failure
// the host still belongs to the caller.
int ide_host_register(ide_host* host, const ide_port_desc* d, ide_hw** hws)
{
	for (unsigned i = 0; i < MAX_HOST_PORTS; i++) {
		// Ports were allocated in the order of their descriptions.
		if (!hws[i])
			continue;
		ide_port* port = nullptr;
		unsigned seen = 0;
		// Counts the used slots up to i to undo the packing of ide_host_alloc. With only hws[1]
		// set, seen is 1 at i = 1 and the port is ports[0].
		for (unsigned j = 0; j <= i; j++)
			if (hws[j])
				seen++;
		if (seen - 1 < host->port_count)
			port = host->ports[seen - 1];
		if (!port)
			continue;
		ide_hw* hw = hws[i];
		// Everything is copied out of hw, so the caller may free it after this call.
		memcpy(port->io_ports, hw->io_ports, sizeof(port->io_ports));
		port->irq = hw->irq;
		port->chipset = hw->chipset;
		port->dev = hw->dev;
		port->parent_dev = hw->parent ? hw->parent : hw->dev;
		port->hw_config = hw->config;
		ide_port_apply_params(port);
		if (d) {
			// An odd slot whose neighbour before it is in use makes a pair; that neighbour is one
			// place earlier in the packed array, at seen - 2.
			if ((i & 1) && i > 0 && hws[i - 1]) {
				ide_port* prev = host->ports[seen - 2];
				port->mate = prev;
				prev->mate = port;
			}
			port->channel = i & 1;
			if (d->chipset)
				port->chipset = d->chipset;
			if (d->init_iops)
				d->init_iops(port);
			// The plain flag fills in a missing number only, while the forced one below also
			// overrides a number that was given.
			if (!port->irq && ((d->host_flags & (1ul << IDE_HFLAG_LEGACY_IRQS)) ||
				(d->host_flags & (1ul << IDE_HFLAG_FORCE_LEGACY_IRQS))))
				port->irq = port->channel ? 15 : 14;
			if (d->host_flags & (1ul << IDE_HFLAG_FORCE_LEGACY_IRQS))
				port->irq = port->channel ? 15 : 14;
			port->hflags |= d->host_flags;
			port->pio_modes = d->pio_mask;
			if (d->port_ops_io)
				port->io_ops = d->port_ops_io;
			if (d->port_ops && (port->chipset != ide_4drives || !port->channel))
				port->chipset_ops = d->port_ops;
			port->swdma_modes = d->swdma_mask;
			port->mwdma_modes = d->mwdma_mask;
			port->udma_modes = d->udma_mask;
			if (!(d->host_flags & (1ul << IDE_HFLAG_NO_DMA))) {
				// No setup routine, or one that returns a negative value, leaves the port with
				// PIO. The cleared masks also make the cable check further down fall through.
				if (!d->init_dma || d->init_dma(port, d) < 0) {
					printk("<6>%s: DMA disabled\n", port->name);
					port->swdma_modes = port->mwdma_modes = port->udma_modes = 0;
				}
			}
			if (d->host_flags & (1ul << IDE_HFLAG_SERIALIZE))
				host->hflags |= 1ul << IDE_HFLAG_SERIALIZE;
			if (d->max_sectors)
				port->max_request_sectors = d->max_sectors;
			if (d->init_hwif)
				d->init_hwif(port);
			// 0x78 covers UDMA modes 3 to 6, the ones that depend on the cable. A port limited to
			// mode 2 or below is not asked.
			if ((port->udma_modes & 0x78) && port->cable != 3 && port->chipset_ops &&
				port->chipset_ops->cable_detect)
				port->cable = port->chipset_ops->cable_detect(port);
		}
		if (host->hflags & (1ul << IDE_HFLAG_SERIALIZE))
			port->hflags |= 1ul << IDE_HFLAG_SERIALIZE;
		ide_port_init_devices_data(port);
		ide_port_apply_params(port);
	}
	for (unsigned i = 0; i < host->port_count; i++) {
		ide_port* port = host->ports[i];
		if (!port)
			continue;
		// A port where nothing answers is kept, only not marked present, so that a later scan can
		// still find drives on it.
		if (ide_probe_port(port) == 0)
			port->present = true;
		// The second port of a four-drive pair gets no device of its own if its mate has drives.
		if (port->chipset != ide_4drives || !port->mate || !port->mate->present) {
			if (register_port(port)) {
				disable_port(host, port);
				continue;
			}
		}
		if (port->present)
			ide_port_tune_devices(port);
	}
	int initialized = 0;
	for (unsigned i = 0; i < host->port_count; i++) {
		ide_port* port = host->ports[i];
		if (!port)
			continue;
		if (!hwif_init(port)) {
			printk("<6>%s: failed to initialize IDE interface\n", port->name);
			// The class device is a child of the port device and goes first; the port's memory is
			// freed only after both.
			if (port->port_dev_registered) {
				if (port->class_dev)
					device_unregister(port->class_dev);
				device_unregister(&port->port_dev);
			}
			disable_port(host, port);
			continue;
		}
		if (port->present) {
			// Follows hwif_init, which settles the request size the queues are built from.
			init_queues(port);
			bool any = false;
			for (ide_drive& dr : port->drives)
				any |= drive_flag(&dr, IDE_DFLAG_PRESENT);
			// Each drive may have been dropped for want of a queue, so the flag is worked out
			// again.
			if (!any)
				port->present = false;
		}
		initialized++;
	}
	// A separate pass, because registering a drive may bind a subdriver that starts using it at
	// once. By now the interrupts and queues of all ports are ready.
	for (unsigned i = 0; i < host->port_count; i++) {
		ide_port* port = host->ports[i];
		if (port && port->present)
			register_devices(port);
	}
	for (unsigned i = 0; i < host->port_count; i++) {
		ide_port* port = host->ports[i];
		if (!port)
			continue;
		if (port->class_dev)
			for (auto& a : port_attrs)
				if (device_create_file(port->class_dev, &a))
					break;
		ide_proc_register_port(port);
		if (port->present)
			ide_proc_port_register_devices(port);
	}
	return initialized ? 0 : -1;
}

// Allocation and registration in one step for callers that need nothing in between. The host is
// freed on failure, and host_out may be null.
int ide_host_add(const ide_port_desc* d, ide_hw** hws, ide_host** host_out)
{
	ide_host* host = ide_host_alloc(d, hws);
	if (!host)
		return -ENOMEM;
	int rc = ide_host_register(host, d, hws);
	if (rc) {
		ide_host_free(host);
		return rc;
	}
	if (host_out)
		*host_out = host;
	return 0;
}

namespace {

// Returns only after ide_drive_release has run, so the structure can then be reused or freed. Its
// callers hold ide_cfg_mtx during the wait, so nothing in the release path may take that mutex.
// Clearing the flag first makes a second call do nothing.
void unregister_drive(ide_drive* drive)
{
	if (!drive->dev_registered)
		return;
	drive->dev_registered = false;
	device_unregister(&drive->dev);
	wait_for_completion(&drive->gendev_rel_comp);
}

} // namespace

// Takes away the drives only. The port keeps its interrupt, major and number region, which is what
// lets ide_port_scan fill it again.
void ide_port_unregister_devices(ide_port* port)
{
	mutex_guard g(&ide_cfg_mtx);
	for (ide_drive& d : port->drives)
		if (drive_flag(&d, IDE_DFLAG_PRESENT))
			unregister_drive(&d);
	port->present = false;
	ide_port_init_devices_data(port);
	ide_port_apply_params(port);
}

// Repeats for one port the part of ide_host_register that deals with drives. The port must be
// initialised already and its former drives unregistered, as in store_scan. If nothing is found,
// the port stays without drives.
void ide_port_scan(ide_port* port)
{
	ide_port_apply_params(port);
	if ((port->udma_modes & 0x78) && port->cable != 3 && port->chipset_ops && port->chipset_ops->cable_detect)
		port->cable = port->chipset_ops->cable_detect(port);
	ide_port_init_devices_data(port);
	ide_port_apply_params(port);
	if (ide_probe_port(port) < 0)
		return;
	port->present = true;
	ide_port_tune_devices(port);
	// The order matters: a drive that fails to get a queue loses its present flag and is then not
	// registered.
	init_queues(port);
	register_devices(port);
	ide_proc_port_register_devices(port);
}

void ide_host_remove(ide_host* host)
{
	for (unsigned i = 0; i < host->port_count; i++) {
		ide_port* port = host->ports[i];
		if (!port)
			continue;
		{
			mutex_guard g(&ide_cfg_mtx);
			// The drives go while the interrupt still works, since requests in flight need it to
			// finish. What follows is undone only if its flag or pointer says it was set up, so a
			// partly registered port can be removed too.
			for (ide_drive& d : port->drives)
				if (drive_flag(&d, IDE_DFLAG_PRESENT))
					unregister_drive(&d);
			port->present = false;
			ide_proc_unregister_port(port);
			if (port->irq_requested)
				free_irq(port->irq, port);
			port->irq_requested = false;
			if (port->class_dev)
				device_unregister(port->class_dev);
			port->class_dev = nullptr;
			if (port->port_dev_registered) {
				device_unregister(&port->port_dev);
				// The port device is part of the port's memory, so its last reference must be gone
				// before ide_host_free runs.
				wait_for_completion(&port->gendev_rel_comp);
			}
			if (port->region_registered)
				blk_unregister_region(MKDEV(port->major, 0), IDE_PORT_MINORS);
			port->region_registered = false;
			if (port->major_registered)
				unregister_blkdev(port->major, port->name);
		}
		(void)del_timer(&port->timer);
		(void)del_timer(&port->wake_timer);
	}
	ide_host_free(host);
}

namespace {

// The disk itself for any of its numbers, with a reference on it.
kobject* ide_region_match(u32, int* part, void* data)
{
	*part &= IDE_MINORS_PER_UNIT - 1;
	return &disk_to_dev(static_cast<gendisk*>(data))->kobj;
}

// Takes the reference for ide_region_match. A disk that can no longer be referenced gives -1,
// which refuses the lookup.
int ide_region_lock(u32, void* data) { return get_disk(static_cast<gendisk*>(data)) ? 0 : -1; }

} // namespace

// The numbers must have been set by ide_init_disk. ide_unregister_region works out its range from
// the same fields, so they may not change in between.
int ide_register_region(gendisk* disk)
{
	return blk_register_region(MKDEV(static_cast<unsigned>(disk->major_no), static_cast<unsigned>(disk->minor_base)),
		static_cast<unsigned long>(disk->minor_count), nullptr, ide_region_match, ide_region_lock, disk);
}
EXPORT_SYMBOL_GPL(ide_register_region);

void ide_unregister_region(gendisk* disk)
{
	blk_unregister_region(MKDEV(static_cast<unsigned>(disk->major_no), static_cast<unsigned>(disk->minor_base)),
		static_cast<unsigned long>(disk->minor_count));
}
EXPORT_SYMBOL_GPL(ide_unregister_region);

// A master that answers for an absent slave: unit 1 reporting unit 0's
// model and (non-empty) serial number is not a drive of its own.
void ide_undecoded_slave(ide_drive* drive)
{
	if (drive->unit != 1)
		return;
	ide_drive* master = &drive->port->drives[0];
	// Without both identifications there is nothing to compare, and the unit keeps its flag.
	if (!drive_flag(master, IDE_DFLAG_PRESENT) || !master->id || !drive->id)
		return;
	const char* m0 = reinterpret_cast<const char*>(&master->id[ATA_ID_PROD]);
	const char* m1 = reinterpret_cast<const char*>(&drive->id[ATA_ID_PROD]);
	if (strncmp(m0, m1, ATA_ID_PROD_LEN))
		return;
	const char* s0 = reinterpret_cast<const char*>(&master->id[ATA_ID_SERNO]);
	const char* s1 = reinterpret_cast<const char*>(&drive->id[ATA_ID_SERNO]);
	// An empty serial number proves nothing: two drives of the same model that report none are
	// kept as two drives.
	if (strncmp(s0, s1, ATA_ID_SERNO_LEN) || s1[0] == 0)
		return;
	printk("<4>ide-probe: ignoring undecoded slave\n");
	drive_flag_clear(drive, IDE_DFLAG_PRESENT);
}
EXPORT_SYMBOL_GPL(ide_undecoded_slave);

void ide_init_disk(gendisk* disk, ide_drive* drive)
{
	ide_port* port = drive->port;
	disk->major_no = static_cast<int>(port->major);
	disk->minor_base = static_cast<int>(drive->unit * IDE_MINORS_PER_UNIT);
	// Each port owns two letters whether or not both units exist: unit 0 of port 1 is 'a' + 2, so
	// hdc, and unit 1 is hdd.
	scnprintf(disk->name, sizeof(disk->name), "hd%c", 'a' + 2 * port->index + drive->unit);
	disk->queue = drive->queue;
}

// Hot-swap.

void ide_probe_drive(ide_port* port, unsigned unit)
{
	// Serves ports that already have a drive. A port without any is filled through ide_port_scan.
	if (unit >= MAX_DRIVES || !port->present)
		return;
	if (drive_flag(&port->drives[0], IDE_DFLAG_NOPROBE) && drive_flag(&port->drives[1], IDE_DFLAG_NOPROBE))
		return;
	ide_drive* drive = &port->drives[unit];
	if (drive_flag(drive, IDE_DFLAG_PRESENT))
		return;
	// The other unit may be running a command: the probe waits for it and
	// keeps the port until the unit has answered.
	ide_port_claim(port);
	// The line is masked only after the port has been claimed, since a command still running on
	// the other unit needs its interrupt to finish.
	if (port->irq)
		disable_irq(port->irq);
	int found;
	{
		unsigned long flags = local_irq_save();
		local_irq_enable();
		ide_port_wait_ready(port);
		found = ide_probe_for_drive(drive);
		local_irq_restore(flags);
	}
	if (port->irq)
		enable_irq(port->irq);
	ide_port_release(port);
	if (!found)
		return;
	// From here on the same steps as ide_port_tune_devices and init_queues, but for the new unit
	// alone, so the drive already in use is not disturbed.
	if (port->chipset_ops && port->chipset_ops->quirkproc)
		port->chipset_ops->quirkproc(drive);
	ide_set_pio(drive, 255);
	drive_flag_set(drive, IDE_DFLAG_NICE1);
	drive_flag_put(drive, io_32bit_forbidden, port_hflag(port, IDE_HFLAG_NO_IO_32BIT));
	{
		mutex_guard g(&ide_cfg_mtx);
		// The queue must exist before the device is registered, because a subdriver bound at that
		// point takes it over through ide_init_disk.
		if (ide_init_queue(drive)) {
			printk("<3>ide: failed to init %s\n", drive->name);
			kfree(drive->id);
			drive->id = nullptr;
			drive_flag_clear(drive, IDE_DFLAG_PRESENT);
			return;
		}
	}
	register_drive_device(drive, "ide_probe_drive");
	ide_port_apply_params(port);
	ide_proc_register_drive(drive);
}

// The port stays present for the other unit, and the emptied one can be filled again with
// ide_probe_drive.
void ide_remove_drive(ide_port* port, unsigned unit)
{
	if (unit >= MAX_DRIVES)
		return;
	mutex_guard g(&ide_cfg_mtx);
	ide_drive* drive = &port->drives[unit];
	if (!port->present || !drive_flag(drive, IDE_DFLAG_PRESENT))
		return;
	unregister_drive(drive);
	// The defaults are written only after unregister_drive has seen the last user go.
	ide_init_drive_defaults(port, drive, unit);
}

