// Descriptor tables: the interrupt descriptor table's gates and the GDT.
#pragma once
#include <zuvex/types.h>

// The boot GDT's flat segments, at the selectors the boot protocol gives
// a loader that enters in protected mode.
constexpr u16 BOOT_CS = 0x10, BOOT_DS = 0x18;
constexpr u16 KERNEL_CS = 0x60;
constexpr u16 KERNEL_DS_SEL = 0x68;
constexpr u16 USER_CS = 0x73;
constexpr u16 USER_DS_SEL = 0x7b;
constexpr u16 TSS_SEL = 0x80;
constexpr u16 LDT_SEL = 0x88;
constexpr u16 ESPFIX_SS = 0xd0;
constexpr u16 DOUBLEFAULT_TSS_SEL = 0xf8;
// Selector fields, and the default-size bit of a segment's access rights
// as LAR reports them.
constexpr u16 SEGMENT_RPL_MASK = 0x3, SEGMENT_TI_MASK = 0x4;
constexpr u32 LAR_DB_BIT = 0x00400000;

constexpr unsigned GDT_ENTRY_TSS = 16;
constexpr unsigned GDT_ENTRY_DOUBLEFAULT_TSS = 31;

struct gate_desc {
	u32 a, b;
};
extern "C" gate_desc kernel_idt[256];
extern "C" u64 gdt_page[32];

// The three per-thread TLS descriptors, GDT entries 6-8.
constexpr int GDT_ENTRY_TLS_MIN = 6, GDT_ENTRY_TLS_ENTRIES = 3;
// Copies a thread's TLS descriptors into their GDT entries.  In line:
// every task switch does it.
inline void tls_descriptors_load(const u64* tls)
{
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		gdt_page[GDT_ENTRY_TLS_MIN + i] = tls[i];
}

constexpr u8 GATE_INTERRUPT = 0xe;
constexpr u8 GATE_TRAP = 0xf;
constexpr u8 GATE_TASK = 0x5;

// The low half of a gate's second word: present, privilege level, type
// (the high half is the upper half of the handler's address).
constexpr u32 idt_gate_flags(u8 type, unsigned dpl) { return 0x8000u | (dpl << 13) | (static_cast<u32>(type) << 8); }
static_assert(idt_gate_flags(GATE_INTERRUPT, 0) == 0x8e00);

inline void idt_gate_write(unsigned vector, u8 type, unsigned dpl, u16 seg, unsigned long addr)
{
	kernel_idt[vector].a = (static_cast<u32>(seg) << 16) | (addr & 0xffff);
	kernel_idt[vector].b = (addr & 0xffff0000) | idt_gate_flags(type, dpl);
}
inline void set_intr_gate(unsigned v, void (*fn)()) { idt_gate_write(v, GATE_INTERRUPT, 0, KERNEL_CS, reinterpret_cast<unsigned long>(fn)); }
inline void set_system_intr_gate(unsigned v, void (*fn)()) { idt_gate_write(v, GATE_INTERRUPT, 3, KERNEL_CS, reinterpret_cast<unsigned long>(fn)); }
inline void set_system_trap_gate(unsigned v, void (*fn)()) { idt_gate_write(v, GATE_TRAP, 3, KERNEL_CS, reinterpret_cast<unsigned long>(fn)); }
inline void set_task_gate(unsigned v, u16 tss_sel) { idt_gate_write(v, GATE_TASK, 0, tss_sel, 0); }

// A 32-bit available TSS descriptor (type 9) of the given base and limit.
inline u64 tss_descriptor(unsigned long base, u32 limit)
{
	u64 d = (limit & 0xffff) | (static_cast<u64>(base & 0xffffff) << 16) |
		(static_cast<u64>(0x89) << 40) | (static_cast<u64>((limit >> 16) & 0xf) << 48) |
		(static_cast<u64>(base >> 24) << 56);
	return d;
}
