// The 8259A pair: the sixteen lines on vectors 0x30-0x3f, the "XT-PIC"
// chip the interrupt core drives, and the gates of all device vectors.
#include <asm/desc.h>
#include <asm/entry.h>
#include <asm/i8259.h>
#include <asm/setup.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <zuvex/init.h>
#include <zuvex/sysdev.h>
#include <zuvex/kernel.h>

// Drives the two cascaded controllers through one cached 16-bit mask, in which a set bit means a
// masked line, the low byte belongs to the master and the high byte to the slave. Line operations
// change the cache first and then write the affected byte, with local interrupts off so that the
// two stay in step. Boot goes through irq_vectors_init, which sets up the pair unless a platform
// hook takes over, then fills the gates. The system device at the end ties suspend, resume and
// shutdown to the same routines.
unsigned i8259_cached_mask = 0xffff;
unsigned i8259_spurious_reported;

namespace {

constexpr u16 PIC_MASTER_CMD = 0x20, PIC_MASTER_IMR = 0x21;
constexpr u16 PIC_SLAVE_CMD = 0xa0, PIC_SLAVE_IMR = 0xa1;
constexpr u16 ELCR_MASTER = 0x4d0, ELCR_SLAVE = 0x4d1;

int auto_eoi_mode;
u8 saved_elcr[2];

inline u8 cached_master() { return i8259_cached_mask & 0xff; }
inline u8 cached_slave() { return (i8259_cached_mask >> 8) & 0xff; }

// About 2 us: a write to the unused diagnostic port.
void io_delay_2us()
{
	outb(0, 0x80);
	outb(0, 0x80);
}

void wait_us(unsigned us)
{
	while (us--)
		outb(0, 0x80);
}

// The in-service bit of a line, read through OCW3.
bool line_in_service(unsigned irq)
{
	bool r;
	if (irq < 8) {
		// OCW3 0x0b makes command-port reads return the in-service register; 0x0a switches them
		// back to the request register, which i8259_line_pending relies on.
		outb(0x0b, PIC_MASTER_CMD);
		r = inb(PIC_MASTER_CMD) & (1u << irq);
		outb(0x0a, PIC_MASTER_CMD);
	} else {
		outb(0x0b, PIC_SLAVE_CMD);
		r = inb(PIC_SLAVE_CMD) & (1u << (irq & 7));
		outb(0x0a, PIC_SLAVE_CMD);
	}
	return r;
}

// Slave interrupts arrive through master input 2, so that line is claimed here; the handler itself
// has nothing to service.
irq_action cascade_action = { [](unsigned, void*) { return IRQ_NONE; }, 0, 0, "cascade",
	nullptr, nullptr, 0, nullptr };

} // namespace

irq_chip i8259A_chip = {
	"XT-PIC", nullptr, nullptr, nullptr, i8259_line_mask, nullptr, i8259_line_mask,
	i8259_line_mask_ack, i8259_line_unmask, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr,
};

void i8259_line_mask(unsigned irq)
{
	irq_save_guard g;
	i8259_cached_mask |= 1u << irq;
	if (irq < 8)
		outb(cached_master(), PIC_MASTER_IMR);
	else
		outb(cached_slave(), PIC_SLAVE_IMR);
}

void i8259_line_unmask(unsigned irq)
{
	irq_save_guard g;
	i8259_cached_mask &= ~(1u << irq);
	if (irq < 8)
		outb(cached_master(), PIC_MASTER_IMR);
	else
		outb(cached_slave(), PIC_SLAVE_IMR);
}

// Masks before acknowledging, so that a line still asserted cannot interrupt again as soon as its
// in-service bit clears.
void i8259_line_mask_ack(unsigned irq)
{
	irq_save_guard g;
	unsigned bit = 1u << irq;
	if (i8259_cached_mask & bit) {
		// Lines 7 and 15 raise spurious interrupts even while masked;
		// a real one is in service.
		if (!line_in_service(irq)) {
			// The message appears once per line, while the error counter below rises each time.
			if (!(i8259_spurious_reported & bit)) {
				printk(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
				i8259_spurious_reported |= bit;
			}
			error_irq_count++;
		}
	} else {
		i8259_cached_mask |= bit;
	}
	if (irq >= 8) {
		(void)inb(PIC_SLAVE_IMR);
		outb(cached_slave(), PIC_SLAVE_IMR);
		outb(0x60 + (irq & 7), PIC_SLAVE_CMD);
		outb(0x62, PIC_MASTER_CMD);
	} else {
		(void)inb(PIC_MASTER_IMR);
		outb(cached_master(), PIC_MASTER_IMR);
		outb(0x60 + irq, PIC_MASTER_CMD);
	}
}

void i8259_init_pair(int auto_eoi)
{
	irq_save_guard g;
	auto_eoi_mode = auto_eoi;
	// Masks the chips without touching the cache, so the last two writes can bring back the
	// earlier line masks, also after resume.
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
	outb(0x11, PIC_MASTER_CMD);        // ICW1: edge, cascade, ICW4 follows
	io_delay_2us();
	outb(IRQ0_VECTOR, PIC_MASTER_IMR);  // ICW2: vector base 0x30
	io_delay_2us();
	outb(0x04, PIC_MASTER_IMR);        // ICW3: slave on input 2
	io_delay_2us();
	// ICW4: 0x01 selects 8086 mode, and 0x03 adds automatic end of interrupt on the master.
	outb(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);
	io_delay_2us();
	outb(0x11, PIC_SLAVE_CMD);
	io_delay_2us();
	outb(IRQ0_VECTOR + 8, PIC_SLAVE_IMR);
	io_delay_2us();
	outb(0x02, PIC_SLAVE_IMR);         // cascade identity 2
	io_delay_2us();
	outb(0x01, PIC_SLAVE_IMR);
	io_delay_2us();
	// With automatic end of interrupt no acknowledge is sent, so masking alone is enough.
	i8259A_chip.mask_and_ack = auto_eoi ? i8259_line_mask : i8259_line_mask_ack;
	wait_us(100);
	outb(cached_master(), PIC_MASTER_IMR);
	outb(cached_slave(), PIC_SLAVE_IMR);
}

void i8259_mask_all()
{
	irq_save_guard g;
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

// Undoes i8259_mask_all by writing the cache back; lines masked individually stay masked.
void i8259_unmask_all()
{
	irq_save_guard g;
	outb(cached_master(), PIC_MASTER_IMR);
	outb(cached_slave(), PIC_SLAVE_IMR);
}

int i8259_line_pending(unsigned irq)
{
	irq_save_guard g;
	if (irq < 8)
		return inb(PIC_MASTER_CMD) & (1u << irq);
	return inb(PIC_SLAVE_CMD) & (1u << (irq & 7));
}

void i8259_line_make_pic(unsigned irq)
{
	// The line is kept disabled while its chip and flow handler are exchanged. The nosync form
	// does not wait for a handler that is already running.
	disable_irq_nosync(irq);
	irq_set_chip_and_flow_handler(irq, &i8259A_chip, handle_level_irq, "XT");
	enable_irq(irq);
}

void i8259_suspend()
{
	saved_elcr[0] = inb(ELCR_MASTER) & 0xf8;
	saved_elcr[1] = inb(ELCR_SLAVE) & 0xde;
}

void i8259_resume()
{
	i8259_init_pair(auto_eoi_mode);
	outb(saved_elcr[0], ELCR_MASTER);
	outb(saved_elcr[1], ELCR_SLAVE);
}

void i8259_shutdown()
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

void __init isa_irqs_init()
{
	i8259_init_pair(0);
	// Covers all NR_IRQS descriptors, not just the sixteen lines of the pair. Depth 1 matches the
	// disabled status, so the first enable brings it to zero.
	for (unsigned i = 0; i < NR_IRQS; i++) {
		irq_desc[i].status = IRQ_DISABLED;
		irq_desc[i].action = nullptr;
		irq_desc[i].depth = 1;
		irq_set_chip_and_flow_handler(i, &i8259A_chip, handle_level_irq, "XT");
	}
}

void __init irq_vectors_init()
{
	if (!x86_platform_hook_run(x86_platform_hooks.pre_intr_init))
		isa_irqs_init();
	for (unsigned v = FIRST_EXTERNAL_VECTOR; v < 256; v++) {
		// Vectors already claimed keep the gates they have.
		if (test_bit(v, used_vectors.bits))
			continue;
		idt_gate_write(v, GATE_INTERRUPT, 0, KERNEL_CS, irq_entry_stubs[v - FIRST_EXTERNAL_VECTOR]);
	}
	// A nonzero result means the platform did the rest itself, so no cascade action is installed.
	if (x86_platform_hook_run(x86_platform_hooks.intr_init))
		return;
	if (irq_install_action(2, &cascade_action))
		printk(KERN_ERR "i8259: cannot install the cascade on line 2\n");
}

// --- the pair as a system device ---

namespace {

int i8259_sysdev_shutdown(sysdev*)
{
	i8259_shutdown();
	return 0;
}
int i8259_sysdev_suspend(sysdev*, int)
{
	i8259_suspend();
	return 0;
}
int i8259_sysdev_resume(sysdev*)
{
	i8259_resume();
	return 0;
}

} // namespace

sysdev_class i8259_sysdev_class = {
	.name = "i8259",
	.shutdown = i8259_sysdev_shutdown,
	.suspend = i8259_sysdev_suspend,
	.resume = i8259_sysdev_resume,
};
sysdev i8259_sysdev = { .id = 0, .sys_class = &i8259_sysdev_class };

int __init i8259_sysdev_init()
{
	// The class goes first because the device refers to it; if that fails, the device is not
	// registered.
	int err = sysdev_class_register(&i8259_sysdev_class);
	if (!err)
		err = sysdev_register(&i8259_sysdev);
	return err;
}
device_initcall(i8259_sysdev_init);
