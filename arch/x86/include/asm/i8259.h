// The 8259A interrupt-controller pair (master 0x20/0x21, slave 0xA0/0xA1).
#pragma once
#include <zuvex/irq.h>

extern irq_chip i8259A_chip;
// Row i of /proc/interrupts into buf (the proc file wraps this): the
// header before line 0, one row per line in use, the NMI/TRM/ERR rows
// after the last line (arch/x86/kernel/irq.cpp).
int arch_interrupts_row(char* buf, size_t len, int i);
extern unsigned i8259_cached_mask;      // bit n set = line n masked
extern unsigned i8259_spurious_reported;

void i8259_line_mask(unsigned irq);
void i8259_line_unmask(unsigned irq);
void i8259_line_mask_ack(unsigned irq);
void i8259_init_pair(int auto_eoi);
void i8259_mask_all();
void i8259_unmask_all();
int i8259_line_pending(unsigned irq);
void i8259_line_make_pic(unsigned irq);
void i8259_suspend();
void i8259_resume();
void i8259_shutdown();

// The pair's system device (class "i8259", device 0): shutdown masks
// both chips, suspend saves edge/level control, resume restores it.
struct sysdev_class;
struct sysdev;
extern sysdev_class i8259_sysdev_class;
extern sysdev i8259_sysdev;
int i8259_sysdev_init();

void isa_irqs_init();
void irq_vectors_init();

// Vector to line: 0x30-0x3f hold lines 0-15, every other vector -1.
extern int vector_to_irq_table[256];
int vector_used_by_percpu_irq(unsigned vector);
// The entry's current interrupt frame (the one do_IRQ is handling).
struct entry_regs;
entry_regs* irq_regs_get();
