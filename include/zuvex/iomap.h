// I/O cookies: one handle for registers in the port space or mapped in
// memory, the accessors that pick the instruction by the cookie's value,
// and the mapping calls, plain and managed.
#pragma once
#include <zuvex/types.h>

struct device;
struct pci_dev;

// Cookies from 0x10000 (exclusive) to 0x40000 are ports (port + 0x10000);
// from 0x40000 up, kernel virtual addresses; the rest is invalid.
constexpr unsigned long PIO_OFFSET = 0x10000, PIO_RESERVED = 0x40000;

u8 ioread8(const volatile void* addr);
u16 ioread16(const volatile void* addr);
u16 ioread16be(const volatile void* addr);
u32 ioread32(const volatile void* addr);
u32 ioread32be(const volatile void* addr);
void iowrite8(u8 val, volatile void* addr);
void iowrite16(u16 val, volatile void* addr);
void iowrite16be(u16 val, volatile void* addr);
void iowrite32(u32 val, volatile void* addr);
void iowrite32be(u32 val, volatile void* addr);
void ioread8_rep(const volatile void* addr, void* dst, unsigned long count);
void ioread16_rep(const volatile void* addr, void* dst, unsigned long count);
void ioread32_rep(const volatile void* addr, void* dst, unsigned long count);
void iowrite8_rep(volatile void* addr, const void* src, unsigned long count);
void iowrite16_rep(volatile void* addr, const void* src, unsigned long count);
void iowrite32_rep(volatile void* addr, const void* src, unsigned long count);

void* ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void* addr);
void* pci_iomap(pci_dev* d, int bar, unsigned long maxlen);
void pci_iounmap(pci_dev* d, void* addr);
void __iowrite32_copy(volatile void* to, const void* from, size_t count);
void __iowrite64_copy(volatile void* to, const void* from, size_t count);

// Managed forms, undone when the driver detaches.
void* devm_ioremap(device* d, unsigned long offset, unsigned long size);
void* devm_ioremap_nocache(device* d, unsigned long offset, unsigned long size);
void devm_iounmap(device* d, void* addr);
void* devm_ioport_map(device* d, unsigned long port, unsigned int nr);
void devm_ioport_unmap(device* d, void* addr);
void** pcim_iomap_table(pci_dev* d);
void* pcim_iomap(pci_dev* d, int bar, unsigned long maxlen);
void pcim_iounmap(pci_dev* d, void* addr);
[[nodiscard]] int pcim_iomap_regions(pci_dev* d, u16 mask, const char* name);
[[nodiscard]] int pcim_iomap_regions_request_all(pci_dev* d, u16 mask, const char* name);
void pcim_iounmap_regions(pci_dev* d, u16 mask);
