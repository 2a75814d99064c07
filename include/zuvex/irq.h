// The interrupt-request core: sixteen line descriptors, controller
// operation tables, flow handlers, and request/free/disable/enable.
#pragma once
#include <zuvex/types.h>

constexpr unsigned NR_IRQS = 16;

// Descriptor status bits.
constexpr u32 IRQ_TYPE_SENSE_MASK = 0xf;
constexpr u32 IRQ_TYPE_EDGE_RISING = 1, IRQ_TYPE_EDGE_FALLING = 2, IRQ_TYPE_EDGE_BOTH = 3,
	IRQ_TYPE_LEVEL_HIGH = 4, IRQ_TYPE_LEVEL_LOW = 8;
constexpr u32 IRQ_INPROGRESS = 0x100;
constexpr u32 IRQ_DISABLED = 0x200;
constexpr u32 IRQ_PENDING = 0x400;
constexpr u32 IRQ_REPLAY = 0x800;
constexpr u32 IRQ_AUTODETECT = 0x1000;
constexpr u32 IRQ_WAITING = 0x2000;
constexpr u32 IRQ_LEVEL = 0x4000;
constexpr u32 IRQ_MASKED = 0x8000;
constexpr u32 IRQ_NOPROBE = 0x20000;
constexpr u32 IRQ_NOREQUEST = 0x40000;
constexpr u32 IRQ_NOAUTOEN = 0x80000;
constexpr u32 IRQ_WAKE_ENABLED = 0x100000;
constexpr u32 IRQ_PINNED = 0x400000;
constexpr u32 IRQ_SPURIOUS_OFF = 0x800000;

// Action flags.
constexpr unsigned long IRQF_DISABLED = 0x20;
constexpr unsigned long IRQF_ENTROPY = 0x40;
constexpr unsigned long IRQF_SHAREABLE = 0x80;
constexpr unsigned long IRQF_PINNED = 0x800;
constexpr unsigned long IRQF_POLL_CANDIDATE = 0x1000;

// Action results.
constexpr int IRQ_NONE = 0;
constexpr int IRQ_HANDLED = 1;

using irq_handler_t = int (*)(unsigned irq, void* dev_id);

struct irq_action {
	irq_handler_t handler;
	unsigned long flags;
	unsigned long mask;
	const char* name;
	void* dev_id;
	irq_action* next;
	unsigned irq;
	void* dir;
};
static_assert(sizeof(irq_action) == 32);

struct irq_chip {
	const char* name;
	unsigned (*start_up)(unsigned irq);
	void (*shut_down)(unsigned irq);
	void (*enable_line)(unsigned irq);
	void (*disable_line)(unsigned irq);
	void (*ack_line)(unsigned irq);
	void (*mask_line)(unsigned irq);
	void (*mask_and_ack)(unsigned irq);
	void (*unmask_line)(unsigned irq);
	void (*end_of_interrupt)(unsigned irq);
	void (*end_line)(unsigned irq);
	void (*affinity)(unsigned irq, unsigned long mask);
	int (*resend)(unsigned irq);
	int (*trigger_type)(unsigned irq, unsigned type);
	int (*wake_enable)(unsigned irq, unsigned on);
	const char* type_name;
};

struct irq_descriptor;
using irq_flow_handler_t = void (*)(unsigned irq, irq_descriptor* desc);

struct irq_descriptor {
	unsigned irq;
	irq_flow_handler_t handle_irq;
	irq_chip* chip;
	void* msi_data;
	void* handler_data;
	void* chip_data;
	irq_action* action;
	u32 status;
	unsigned depth;
	unsigned wake_depth;
	unsigned count;
	unsigned long last_unhandled;
	unsigned unhandled;
	int lock;
	void* dir;
	const char* name;
};

extern irq_descriptor irq_desc[NR_IRQS];
extern irq_chip irq_chip_none, irq_chip_dummy;

irq_descriptor* irq_descriptor_lookup(unsigned irq);
void irq_descriptors_early_init();

[[nodiscard]] int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags,
	const char* name, void* dev_id);
[[nodiscard]] int irq_install_action(unsigned irq, irq_action* action);
void free_irq(unsigned irq, void* dev_id);
// The same, recorded as a managed resource of dev: detaching its driver
// frees the line (kernel/irq/devres.cpp).
struct device;
[[nodiscard]] int devm_request_irq(device* dev, unsigned irq, irq_handler_t handler, unsigned long flags,
	const char* name, void* dev_id);
void devm_free_irq(device* dev, unsigned irq, void* dev_id);
void disable_irq_nosync(unsigned irq);
void disable_irq(unsigned irq);
void enable_irq(unsigned irq);
[[nodiscard]] int set_irq_wake(unsigned irq, unsigned on);
int set_irq_chip(unsigned irq, irq_chip* chip);
void __set_irq_handler(unsigned irq, irq_flow_handler_t flow, int is_chained, const char* name);
void irq_set_chip_and_flow_handler(unsigned irq, irq_chip* chip, irq_flow_handler_t flow,
	const char* name);
int set_irq_type(unsigned irq, unsigned type);
int set_irq_chip_data(unsigned irq, void* data);
int set_irq_data(unsigned irq, void* data);
int irq_line_requestable(unsigned irq, unsigned long flags);
unsigned kstat_irqs_cpu(unsigned irq, int cpu);

void handle_level_irq(unsigned irq, irq_descriptor* desc);
void handle_edge_triggered_irq(unsigned irq, irq_descriptor* desc);
void handle_simple_line_irq(unsigned irq, irq_descriptor* desc);
void irq_handle_bad_line(unsigned irq, irq_descriptor* desc);
int irq_run_actions(unsigned irq, irq_action* action);

// Autoprobing: start the free lines, let the device interrupt, then ask
// which line fired (0 none, negative: several, the first negated).
unsigned long probe_irq_on();
int probe_irq_off(unsigned long mask);
unsigned long probe_irq_mask(unsigned long mask);

// The spurious detector (kernel/irq/spurious.cpp): the flow handlers report
// the OR of the action results (0 none handled, 1 handled, else bogus)
// unless noirqdebug is set.  irqfixup: 0 off, 1 poll the other lines for
// unhandled interrupts, 2 also on every interrupt of line 0 and of lines
// whose first action is a poll candidate.
void irq_note_result(unsigned irq, irq_descriptor* desc, int result);
extern int irqfixup;
extern int noirqdebug;

// The /proc/irq tree (kernel/irq/proc.cpp).
void irq_proc_init();
void irq_proc_register_line(unsigned irq, irq_descriptor* desc);
void irq_proc_register_action(unsigned irq, irq_action* action);
void irq_proc_unregister_action(unsigned irq, irq_action* action);

// The architecture's side.
void irq_report_unexpected_vector(unsigned irq);
extern unsigned error_irq_count;
// Its own counts (arch/x86/kernel/irq.cpp): NMI and thermal events for
// /proc/stat's total, and the error interrupts.
unsigned long long arch_cpu_irq_count();
unsigned long arch_error_irq_count();
