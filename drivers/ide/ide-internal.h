// What the files of the IDE stack share beyond include/zuvex/ide.h: the
// string port I/O of the data register and small helpers.
#pragma once
#include <zuvex/ide.h>
#include <asm/io.h>

namespace ide_detail {

inline void port_insw(u16 port, void* buf, unsigned count)
{
	asm volatile("rep insw" : "+D"(buf), "+c"(count) : "d"(port) : "memory");
}
inline void port_outsw(u16 port, const void* buf, unsigned count)
{
	asm volatile("rep outsw" : "+S"(buf), "+c"(count) : "d"(port) : "memory");
}
inline void port_insl(u16 port, void* buf, unsigned count)
{
	asm volatile("rep insl" : "+D"(buf), "+c"(count) : "d"(port) : "memory");
}
inline void port_outsl(u16 port, const void* buf, unsigned count)
{
	asm volatile("rep outsl" : "+S"(buf), "+c"(count) : "d"(port) : "memory");
}

inline u16 reg(const ide_port* p, unsigned r) { return static_cast<u16>(p->io_ports[r]); }

} // namespace ide_detail

// The ide-gd subdriver record (drivers/ide/ide-disk.cpp).
extern ide_subdriver ide_gd_driver;
// The port's lock held: the drive whose request runs.
void ide_port_unbusy(ide_port* port);
struct waitqueue_head;
// Woken whenever a park time changes (ide-iops.cpp).
waitqueue_head* ide_park_wq();
// Takes the port from the request engine once no command runs on it (a
// probe must not send IDENTIFY under the other unit's command), and gives
// it back, running the queues that waited.
void ide_port_claim(ide_port* port);
void ide_port_release(ide_port* port);
// Drive release (ide-probe.cpp).
void ide_drive_release(device* dev);
// Hot-swap helpers (ide-probe.cpp).
void ide_port_tune_devices(ide_port* port);
[[nodiscard]] int ide_init_queue(ide_drive* drive);
int ide_probe_port(ide_port* port);
int ide_probe_for_drive(ide_drive* drive);
void ide_port_wait_ready(ide_port* port);
// The parts' start-up, which ide.cpp runs in order: the PCI host driver
// (ide-pci-generic.cpp), the legacy ports (ide-generic.cpp), the disk
// driver (ide-disk.cpp).
int ide_pci_generic_init();
int ide_generic_init();
int ide_gd_init();
// Fills the cache flush of the disk queue's ordered sequences (ide-disk.cpp).
struct request;
void ide_disk_prepare_flush(blk_queue* q, request* rq);
// The ATA disk's read and write command for a request at a block, its
// capacity and addressing mode from the identification, and its "address"
// setting (0 28-bit, 1 48-bit when the drive and host allow it, 2 48-bit
// off; -EIO when they do not) (ide-disk.cpp).
ide_startstop ide_do_rw_disk(ide_drive* drive, ide_request* rq, u32 block);
void ide_disk_get_capacity(ide_drive* drive);
int ide_disk_set_addressing(ide_drive* d, int arg);
