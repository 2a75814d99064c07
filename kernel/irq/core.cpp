// Interrupt descriptors, the built-in chips, the flow handlers and the
// request/free/disable/enable operations.
#include <asm/irqflags.h>
#include <zuvex/irq.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/panic.h>
#include <zuvex/preempt.h>
#include <zuvex/random.h>

namespace {

// Carries an interrupt from its line to the handlers registered for it, and lets drivers attach,
// detach, mute and configure lines. A line's slot in irq_desc joins a chip, which drives the
// controller, a flow handler, which fixes the order of masking, acknowledging and running, and a
// list of actions. request_irq adds an action, and the first one normally starts the line; the
// flow handler later passes the list to irq_run_actions. Flow handlers and control calls share the
// status bits and the nesting count depth, so both change them with preemption off.
unsigned irq_counts[NR_IRQS];

// The descriptor lock on one processor: preemption off, and in the
// irq-saving form interrupts off too.
struct desc_lock_irqsave {
	unsigned long flags;
	desc_lock_irqsave() : flags(local_irq_save()) { preempt_disable(); }
	// The preemption count drops first without rescheduling, and the check comes last, so a
	// pending task switch is not taken while this guard still holds interrupts off.
	~desc_lock_irqsave()
	{
		preempt_enable_no_resched();
		local_irq_restore(flags);
		preempt_check_resched();
	}
};

void noop(unsigned) {}
unsigned startup_noop(unsigned) { return 0; }

void descriptor_dump(unsigned irq, irq_descriptor* d)
{
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, d, d->depth, d->count,
		d->unhandled);
	printk("->handle_irq():  %p, ", reinterpret_cast<void*>(d->handle_irq));
	printk("%pS\n", reinterpret_cast<void*>(d->handle_irq));
	printk("->chip(): %p, ", d->chip);
	printk("%pS\n", d->chip);
	printk("->action(): %p\n", d->action);
	if (d->action) {
		printk("->action->handler(): %p, ", reinterpret_cast<void*>(d->action->handler));
		printk("%pS\n", reinterpret_cast<void*>(d->action->handler));
	}
	// A status bit without a row here, such as IRQ_SPURIOUS_OFF, is left out of the dump.
	static const struct { u32 bit; const char* name; } bits[] = {
		{ IRQ_INPROGRESS, "IRQ_INPROGRESS" }, { IRQ_DISABLED, "IRQ_DISABLED" },
		{ IRQ_PENDING, "IRQ_PENDING" }, { IRQ_REPLAY, "IRQ_REPLAY" },
		{ IRQ_AUTODETECT, "IRQ_AUTODETECT" }, { IRQ_WAITING, "IRQ_WAITING" },
		{ IRQ_LEVEL, "IRQ_LEVEL" }, { IRQ_MASKED, "IRQ_MASKED" },
		{ IRQ_NOPROBE, "IRQ_NOPROBE" }, { IRQ_NOREQUEST, "IRQ_NOREQUEST" },
		{ IRQ_NOAUTOEN, "IRQ_NOAUTOEN" },
	};
	for (const auto& b : bits)
		if (d->status & b.bit)
			printk("%14s set\n", b.name);
}

// Reached through mask_ack when a line still has irq_chip_none. The number indexes irq_desc
// unchecked, so it must be below NR_IRQS.
void none_ack(unsigned irq)
{
	descriptor_dump(irq, &irq_desc[irq]);
	irq_report_unexpected_vector(irq);
}

// Chip defaults for empty slots.
void default_enable(unsigned irq)
{
	irq_descriptor* d = &irq_desc[irq];
	d->chip->unmask_line(irq);
	d->status &= ~IRQ_MASKED;
}
unsigned default_startup(unsigned irq)
{
	irq_desc[irq].chip->enable_line(irq);
	return 0;
}
void default_shutdown(unsigned irq)
{
	irq_descriptor* d = &irq_desc[irq];
	d->chip->mask_line(irq);
	d->status |= IRQ_MASKED;
}

// Fills only null operations, so repeating it on a chip shared by several lines changes nothing.
// disable_line must be settled before shut_down, which tests it: a chip with just mask_line and
// unmask_line gets noop for disable_line and therefore default_shutdown, which really masks.
// Disabling such a line only sets IRQ_DISABLED; the flow handler masks it if an interrupt still
// arrives.
void irq_chip_fill_defaults(irq_chip* c)
{
	if (!c->enable_line)
		c->enable_line = default_enable;
	if (!c->disable_line)
		c->disable_line = noop;
	if (!c->start_up)
		c->start_up = default_startup;
	if (!c->shut_down)
		c->shut_down = c->disable_line != noop ? c->disable_line : default_shutdown;
	if (!c->name)
		c->name = c->type_name;
	if (!c->end_line)
		c->end_line = noop;
}

// Without a combined operation the line is masked before it is acknowledged, so it cannot fire
// again between the two steps.
void mask_ack(irq_descriptor* d, unsigned irq)
{
	if (d->chip->mask_and_ack) {
		d->chip->mask_and_ack(irq);
	} else {
		if (d->chip->mask_line)
			d->chip->mask_line(irq);
		if (d->chip->ack_line)
			d->chip->ack_line(irq);
	}
}

void note_result(unsigned irq, irq_descriptor* d, int r)
{
	if (!noirqdebug)
		irq_note_result(irq, d, r);
}

// One enable step, with the descriptor lock held.
void enable_step(irq_descriptor* d, unsigned irq)
{
	// depth counts outstanding disables. After two disable_irq calls it is 2: the first enable
	// only lowers it to 1, and the second takes case 1 and reaches the chip. At 0 there is nothing
	// to undo, so it warns and leaves the count alone.
	switch (d->depth) {
	case 0:
		printk(KERN_WARNING "Unbalanced enable for IRQ %d\n", irq);
		warn_slowpath("kernel/irq/manage", __LINE__, nullptr);
		break;
	case 1: {
		u32 status = d->status & ~IRQ_DISABLED;
		d->status = status | IRQ_NOPROBE;
		d->chip->enable_line(irq);
		// An edge that arrived while the line was off survives only as IRQ_PENDING, so the chip is
		// asked to raise it again. A level line needs no resend because its device keeps asserting
		// it. IRQ_REPLAY blocks a second resend until a flow handler clears it.
		if ((status & (IRQ_LEVEL | IRQ_PENDING | IRQ_REPLAY)) == IRQ_PENDING) {
			d->status = (d->status & ~IRQ_PENDING) | IRQ_REPLAY;
			if (d->chip->resend)
				d->chip->resend(irq);
		}
		d->depth = 0;
		break;
	}
	default:
		d->depth--;
	}
}

// Records the new trigger type only once the chip has accepted it, so a refusal leaves the status
// bits as they were. A chip without trigger_type yields 0 and nothing is recorded.
int trigger_core(irq_descriptor* d, unsigned irq, unsigned type)
{
	if (!d->chip->trigger_type)
		return 0;
	int r = d->chip->trigger_type(irq, type);
	if (r) {
		printk(KERN_ERR "setting trigger mode %d for irq %u failed (%pF)\n", type, irq,
			reinterpret_cast<void*>(d->chip->trigger_type));
		return r;
	}
	d->status &= ~(IRQ_TYPE_SENSE_MASK | IRQ_LEVEL);
	d->status |= type;
	if (type & (IRQ_TYPE_LEVEL_HIGH | IRQ_TYPE_LEVEL_LOW))
		d->status |= IRQ_LEVEL;
	return 0;
}

int irq_setup_action(unsigned irq, irq_descriptor* d, irq_action* a)
{
	if (!d)
		return -EINVAL;
	if (d->chip == &irq_chip_none)
		return -ENOSYS;
	// The timing state allocates, so it is made before the lock.
	if (a->flags & IRQF_ENTROPY)
		random_irq_state_alloc(irq);
	desc_lock_irqsave g;
	bool shared = false;
	if (irq_action* old = d->action) {
		// Sharing needs IRQF_SHAREABLE on both sides and identical trigger bits: a shareable edge
		// action joining a shareable level one gets -EBUSY. Testing the head is enough, since
		// later actions had to pass this same test to be linked.
		if (!(old->flags & a->flags & IRQF_SHAREABLE) ||
		    ((old->flags ^ a->flags) & IRQ_TYPE_SENSE_MASK))
			return -EBUSY;
		while (old->next)
			old = old->next;
		old->next = a;
		shared = true;
		unsigned cur = d->status & IRQ_TYPE_SENSE_MASK, req = a->flags & IRQ_TYPE_SENSE_MASK;
		if (req && req != cur)
			printk(KERN_WARNING "IRQ %d uses trigger mode %d; requested %d\n", irq, cur, req);
	} else {
		irq_chip_fill_defaults(d->chip);
		if (unsigned t = a->flags & IRQ_TYPE_SENSE_MASK) {
			if (int r = trigger_core(d, irq, t))
				return r;
		} else if (d->handle_irq == irq_handle_bad_line) {
			// Controllers relying on the legacy flow get an empty one.
			d->handle_irq = nullptr;
		}
		d->status &= ~(IRQ_AUTODETECT | IRQ_WAITING | IRQ_INPROGRESS | IRQ_SPURIOUS_OFF);
		// With IRQ_NOAUTOEN the line is not started; depth 1 means a single enable_irq call turns
		// it on.
		if (!(d->status & IRQ_NOAUTOEN)) {
			d->depth = 0;
			d->status &= ~IRQ_DISABLED;
			d->chip->start_up(irq);
		} else {
			d->depth = 1;
		}
		if (a->flags & IRQF_PINNED)
			d->status |= IRQ_PINNED;
		// Linking after start_up is fine because interrupts stay off until the guard goes, so no
		// flow handler can find the list still empty.
		d->action = a;
	}
	d->count = 0;
	d->unhandled = 0;
	// A line marked IRQ_SPURIOUS_OFF gets another chance when a sharer joins: its statistics are
	// zero again and one enable step undoes one disable. A first action needs none of this, as its
	// branch clears the bit and sets depth itself.
	if (shared && (d->status & IRQ_SPURIOUS_OFF)) {
		d->status &= ~IRQ_SPURIOUS_OFF;
		enable_step(d, irq);
	}
	a->irq = irq;
	a->dir = nullptr;
	return 0;
}

} // namespace

// Stands for "no controller" and is recognised by address: irq_setup_action refuses such a line
// with -ENOSYS.
irq_chip irq_chip_none = {
	"none", startup_noop, noop, noop, noop, none_ack, nullptr, nullptr, nullptr, nullptr, noop,
	nullptr, nullptr, nullptr, nullptr, nullptr,
};
// Does nothing, but differs in address from irq_chip_none, so a line given this chip can be
// requested.
irq_chip irq_chip_dummy = {
	"dummy", startup_noop, noop, noop, noop, noop, noop, nullptr, noop, nullptr, noop,
	nullptr, nullptr, nullptr, nullptr, nullptr,
};

#define IRQ_DESC_INIT { 0, irq_handle_bad_line, &irq_chip_none, nullptr, nullptr, nullptr, nullptr, \
	IRQ_DISABLED, 1, 0, 0, 0, 0, 0, nullptr, nullptr }
// Each slot needs its own initialiser. If NR_IRQS grew past the 16 listed, the extra slots would
// be zeroed and hold a null chip, which irq_setup_action would dereference.
irq_descriptor irq_desc[NR_IRQS] = {
	IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT,
	IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT,
	IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT, IRQ_DESC_INIT,
};

void irq_descriptors_early_init()
{
	for (unsigned i = 0; i < NR_IRQS; i++)
		irq_desc[i].irq = i;
}

irq_descriptor* irq_descriptor_lookup(unsigned irq)
{
	return irq < NR_IRQS ? &irq_desc[irq] : nullptr;
}

// The processor argument is ignored, as there is one counter per line. Unlike the descriptor's
// count, it is not reset when an action is installed.
unsigned kstat_irqs_cpu(unsigned irq, int)
{
	return irq < NR_IRQS ? irq_counts[irq] : 0;
}

// The list must not be empty, since the first action's flags are read at once and decide for all
// sharers whether handlers run with interrupts on. The results are ORed together, so one handler's
// claim shows even if the others decline.
int irq_run_actions(unsigned irq, irq_action* a)
{
	int ret = 0;
	unsigned long collected = 0;
	if (!(a->flags & IRQF_DISABLED))
		local_irq_enable();
	for (; a; a = a->next) {
		int r = a->handler(irq, a->dev_id);
		if (r == IRQ_HANDLED)
			collected |= a->flags;
		ret |= r;
	}
	if (collected & IRQF_ENTROPY)
		random_mix_irq_event(static_cast<int>(irq));
	// Handlers may have run with interrupts on; the flow handlers go on to change status bits and
	// need them off again.
	local_irq_disable();
	return ret;
}

// Masks before running anything, because the line stays asserted until a handler has quieted the
// device and would otherwise interrupt again at once.
void handle_level_irq(unsigned irq, irq_descriptor* d)
{
	preempt_disable();
	mask_ack(d, irq);
	if (d->status & IRQ_INPROGRESS)
		goto out;
	d->status &= ~(IRQ_REPLAY | IRQ_WAITING);
	irq_counts[irq]++;
	if (!d->action || (d->status & IRQ_DISABLED))
		goto out;
	d->status |= IRQ_INPROGRESS;
	preempt_enable_no_resched();
	{
		int r = irq_run_actions(irq, d->action);
		note_result(irq, d, r);
	}
	preempt_disable();
	d->status &= ~IRQ_INPROGRESS;
	// A handler may have disabled its own line, as the one behind the /proc "irq" file does; the
	// line then stays masked until enable_irq.
	if (!(d->status & IRQ_DISABLED) && d->chip->unmask_line)
		d->chip->unmask_line(irq);
out:
	preempt_enable_no_resched();
}

// Like the level flow, but without touching the chip: nothing is masked, acknowledged or unmasked.
void handle_simple_line_irq(unsigned irq, irq_descriptor* d)
{
	preempt_disable();
	if (d->status & IRQ_INPROGRESS)
		goto out;
	d->status &= ~(IRQ_REPLAY | IRQ_WAITING);
	irq_counts[irq]++;
	if (!d->action || (d->status & IRQ_DISABLED))
		goto out;
	d->status |= IRQ_INPROGRESS;
	preempt_enable_no_resched();
	note_result(irq, d, irq_run_actions(irq, d->action));
	preempt_disable();
	d->status &= ~IRQ_INPROGRESS;
out:
	preempt_enable_no_resched();
}

// Acknowledges without masking, so that a new edge can be noticed while the handlers are still
// running.
void handle_edge_triggered_irq(unsigned irq, irq_descriptor* d)
{
	preempt_disable();
	d->status &= ~(IRQ_REPLAY | IRQ_WAITING);
	// The edge came during a run of the same line's handlers, or while the line was off. It is
	// remembered as IRQ_PENDING and the line is masked; the running loop or a later enable_step
	// picks it up.
	if ((d->status & (IRQ_INPROGRESS | IRQ_DISABLED)) || !d->action) {
		d->status |= IRQ_PENDING | IRQ_MASKED;
		mask_ack(d, irq);
		goto out;
	}
	irq_counts[irq]++;
	if (d->chip->ack_line)
		d->chip->ack_line(irq);
	d->status |= IRQ_INPROGRESS;
	do {
		if (!d->action) {
			d->chip->mask_line(irq);
			break;
		}
		// Suppose a second edge interrupts the handlers: the nested entry sets IRQ_PENDING and
		// IRQ_MASKED, the loop condition holds, and this branch unmasks before the handlers run
		// once more. Several edges during one run merge into one rerun, since a single bit records
		// them.
		if ((d->status & (IRQ_PENDING | IRQ_MASKED | IRQ_DISABLED)) == (IRQ_PENDING | IRQ_MASKED)) {
			d->chip->unmask_line(irq);
			d->status &= ~IRQ_MASKED;
		}
		d->status &= ~IRQ_PENDING;
		preempt_enable_no_resched();
		note_result(irq, d, irq_run_actions(irq, d->action));
		preempt_disable();
	} while ((d->status & (IRQ_PENDING | IRQ_DISABLED)) == IRQ_PENDING);
	d->status &= ~IRQ_INPROGRESS;
out:
	preempt_enable_no_resched();
}

void irq_handle_bad_line(unsigned irq, irq_descriptor* d)
{
	descriptor_dump(irq, d);
	if (irq < NR_IRQS)
		irq_counts[irq]++;
	irq_report_unexpected_vector(irq);
}

int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name,
	void* dev_id)
{
	if ((flags & IRQF_SHAREABLE) && (flags & IRQF_DISABLED))
		printk(KERN_WARNING "IRQ %d/%s: IRQF_DISABLED is not guaranteed on shared IRQs\n", irq, name);
	// free_irq tells sharers apart by dev_id alone, so a shared action must have one.
	if ((flags & IRQF_SHAREABLE) && !dev_id)
		return -EINVAL;
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d || (d->status & IRQ_NOREQUEST) || !handler)
		return -EINVAL;
	auto* a = kmalloc_obj<irq_action>(GFP_ATOMIC);
	if (!a)
		return -ENOMEM;
	*a = irq_action{ handler, flags, 0, name, dev_id, nullptr, 0, nullptr };
	int r = irq_install_action(irq, a);
	if (r)
		kfree(a);
	return r;
}

// free_irq passes the action it unlinks to kfree, so an action installed directly here must come
// from the heap if it is to be released that way. On failure it still belongs to the caller.
int irq_install_action(unsigned irq, irq_action* a)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	int r = irq_setup_action(irq, d, a);
	if (r)
		return r;
	// The /proc entries may sleep: made after the lock is gone.
	irq_proc_register_line(irq, d);
	irq_proc_register_action(irq, a);
	return 0;
}

void free_irq(unsigned irq, void* dev_id)
{
	// Removing the action's directory takes a mutex, which may sleep.
	if (in_interrupt())
		warn_slowpath("kernel/irq/manage", __LINE__, nullptr);
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d)
		return;
	// The action's directory goes while the action is still on the list
	// (a same-named newcomer must see it), then the action itself.
	irq_action* found = nullptr;
	{
		desc_lock_irqsave g;
		for (irq_action* a = d->action; a && !found; a = a->next)
			if (a->dev_id == dev_id)
				found = a;
	}
	if (!found) {
		printk(KERN_ERR "Trying to free already-free IRQ %d\n", irq);
		return;
	}
	irq_proc_unregister_action(irq, found);
	{
		desc_lock_irqsave g;
		// The list is walked afresh because the lock was dropped for the directory removal and
		// neighbours may have changed.
		for (irq_action** pp = &d->action; *pp; pp = &(*pp)->next) {
			if (*pp == found) {
				*pp = found->next;
				break;
			}
		}
		// Only the last action's departure shuts the line down; remaining sharers keep it running.
		if (!d->action) {
			d->status |= IRQ_DISABLED;
			if (d->chip->shut_down)
				d->chip->shut_down(irq);
			else
				d->chip->disable_line(irq);
		}
	}
	// One processor: a handler of this line runs only inside the flow
	// handler, which the descriptor lock excluded, so none can still be
	// running when the lock is released.
	kfree(found);
}

void disable_irq_nosync(unsigned irq)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d)
		return;
	desc_lock_irqsave g;
	// Only the step from 0 to 1 reaches the chip; nested calls just count.
	if (!d->depth++) {
		d->status |= IRQ_DISABLED;
		d->chip->disable_line(irq);
	}
}

void disable_irq(unsigned irq)
{
	disable_irq_nosync(irq);
}

void enable_irq(unsigned irq)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d)
		return;
	desc_lock_irqsave g;
	enable_step(d, irq);
}

// Only the first "on" and the last "off" reach the chip. If it refuses or has no wake_enable, the
// count is put back, to 0 or 1 respectively, so it keeps matching the hardware.
int set_irq_wake(unsigned irq, unsigned on)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d)
		return -EINVAL;
	desc_lock_irqsave g;
	int r = 0;
	if (on) {
		if (d->wake_depth++ == 0) {
			r = d->chip->wake_enable ? d->chip->wake_enable(irq, 1) : -ENXIO;
			if (r)
				d->wake_depth = 0;
			else
				d->status |= IRQ_WAKE_ENABLED;
		}
	} else {
		if (d->wake_depth == 0) {
			printk("Unbalanced IRQ %d wake disable\n", irq);
			warn_slowpath("kernel/irq/manage", __LINE__, nullptr);
		} else if (--d->wake_depth == 0) {
			r = d->chip->wake_enable ? d->chip->wake_enable(irq, 0) : -ENXIO;
			if (r)
				d->wake_depth = 1;
			else
				d->status &= ~IRQ_WAKE_ENABLED;
		}
	}
	return r;
}

int set_irq_chip(unsigned irq, irq_chip* chip)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d) {
		printk(KERN_ERR "Trying to install chip for IRQ%d\n", irq);
		warn_slowpath("kernel/irq/chip", __LINE__, nullptr);
		return -EINVAL;
	}
	if (!chip)
		chip = &irq_chip_none;
	desc_lock_irqsave g;
	irq_chip_fill_defaults(chip);
	d->chip = chip;
	return 0;
}

// A null flow uninstalls the handler. An ordinary flow leaves the line's enable state alone, for
// the first action to start.
void __set_irq_handler(unsigned irq, irq_flow_handler_t flow, int is_chained, const char* name)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d) {
		printk(KERN_ERR "Trying to install type control for IRQ%d\n", irq);
		return;
	}
	if (!flow) {
		flow = irq_handle_bad_line;
	} else if (d->chip == &irq_chip_none) {
		printk(KERN_WARNING "Trying to install %sinterrupt handler for IRQ%d\n",
			is_chained ? "chained " : "", irq);
		d->chip = &irq_chip_dummy;
	}
	desc_lock_irqsave g;
	if (flow == irq_handle_bad_line && d->chip != &irq_chip_none) {
		mask_ack(d, irq);
		d->status |= IRQ_DISABLED;
		d->depth = 1;
	}
	d->handle_irq = flow;
	d->name = name;
	// A chained line gets no action that could start it later, so it starts here. It is also
	// closed to request_irq and to probing.
	if (flow != irq_handle_bad_line && is_chained) {
		d->status &= ~IRQ_DISABLED;
		d->status |= IRQ_NOREQUEST | IRQ_NOPROBE;
		d->depth = 0;
		d->chip->start_up(irq);
	}
}

void irq_set_chip_and_flow_handler(unsigned irq, irq_chip* chip, irq_flow_handler_t flow,
	const char* name)
{
	(void)set_irq_chip(irq, chip);
	// The chip has to be set first: on a line still without one, this call would warn and
	// substitute the dummy.
	__set_irq_handler(irq, flow, 0, name);
}

int set_irq_type(unsigned irq, unsigned type)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d) {
		printk(KERN_ERR "Trying to set irq type for IRQ%d\n", irq);
		return -ENODEV;
	}
	type &= IRQ_TYPE_SENSE_MASK;
	// No trigger bits means no preference, which succeeds without touching the chip.
	if (!type)
		return 0;
	desc_lock_irqsave g;
	return trigger_core(d, irq, type);
}

int set_irq_chip_data(unsigned irq, void* data)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d) {
		printk(KERN_ERR "Trying to install chip data for IRQ%d\n", irq);
		return -EINVAL;
	}
	if (!d->chip) {
		printk(KERN_ERR "BUG: bad set_irq_chip_data(IRQ#%d)\n", irq);
		return -EINVAL;
	}
	desc_lock_irqsave g;
	d->chip_data = data;
	return 0;
}

int set_irq_data(unsigned irq, void* data)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d) {
		printk(KERN_ERR "Trying to install controller data for IRQ%d\n", irq);
		return -EINVAL;
	}
	desc_lock_irqsave g;
	d->handler_data = data;
	return 0;
}

// The answer holds only while the lock does, and trigger types are not compared, so request_irq
// can still fail after a 1.
int irq_line_requestable(unsigned irq, unsigned long flags)
{
	irq_descriptor* d = irq_descriptor_lookup(irq);
	if (!d || (d->status & IRQ_NOREQUEST))
		return 0;
	desc_lock_irqsave g;
	if (!d->action)
		return 1;
	return (d->action->flags & flags & IRQF_SHAREABLE) ? 1 : 0;
}

EXPORT_SYMBOL(request_irq);
EXPORT_SYMBOL(free_irq);
