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

// Uncached kernel mappings of physical ranges (device memory).
[[nodiscard]] void* ioremap_nocache(unsigned long phys_addr, unsigned long size);
void iounmap(volatile void* addr);
