// Port I/O accessors.
#pragma once
#include <zuvex/types.h>

inline void outb(u8 v, u16 port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline void outw(u16 v, u16 port) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }
inline void outl(u32 v, u16 port) { asm volatile("outl %0, %1" : : "a"(v), "Nd"(port)); }
inline u8 inb(u16 port) { u8 v; asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline u16 inw(u16 port) { u16 v; asm volatile("inw %1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline u32 inl(u16 port) { u32 v; asm volatile("inl %1, %0" : "=a"(v) : "Nd"(port)); return v; }
inline u8 readb(const volatile void* a) { return *static_cast<const volatile u8*>(a); }
inline void writeb(u8 v, volatile void* a) { *static_cast<volatile u8*>(a) = v; }
inline u16 readw(const volatile void* a) { return *static_cast<const volatile u16*>(a); }
inline u32 readl(const volatile void* a) { return *static_cast<const volatile u32*>(a); }
inline void writew(u16 v, volatile void* a) { *static_cast<volatile u16*>(a) = v; }
inline void writel(u32 v, volatile void* a) { *static_cast<volatile u32*>(a) = v; }

// Kernel mappings of physical ranges (device memory) with a cache type
// (arch/x86/mm/ioremap.cpp); none when the range is empty, wraps, holds
// RAM the kernel uses, or no space is left.  The ISA window comes back
// through the linear map.
[[nodiscard]] void* ioremap_nocache(unsigned long phys_addr, unsigned long size);
[[nodiscard]] void* ioremap_cache(unsigned long phys_addr, unsigned long size);
[[nodiscard]] void* ioremap_wc(unsigned long phys_addr, unsigned long size);
[[nodiscard]] void* ioremap_prot(unsigned long phys_addr, unsigned long size, unsigned long prot);
void iounmap(volatile void* addr);
// 1 when the frame is usable RAM (never frame 0 or the BIOS area).
int pfn_is_ram(unsigned long pfn);
bool __virt_addr_valid(unsigned long addr);
// One physical page for /dev/mem's copies: RAM through the linear map,
// other memory remapped with its default type; and its undoing.
void* devmem_map_translated(unsigned long phys);
void devmem_unmap_translated(unsigned long phys, void* addr);
