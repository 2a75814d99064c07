// Interrupt lines held on behalf of a device: freed when its driver goes.
#include <zuvex/bug.h>
#include <zuvex/device.h>
#include <zuvex/errno.h>
#include <zuvex/irq.h>

namespace {

// Ties an interrupt line to a device through a managed record holding the line number and dev_id,
// the pair that free_irq needs. Releasing the record frees the line, and an early free finds the
// record by comparing both values.
struct irq_devres {
	unsigned irq;
	void* dev_id;
};

void devm_irq_release(device*, void* res)
{
	auto* r = static_cast<irq_devres*>(res);
	free_irq(r->irq, r->dev_id);
}

int devm_irq_match(device*, void* res, void* data)
{
	auto* r = static_cast<irq_devres*>(res);
	auto* want = static_cast<irq_devres*>(data);
	return r->irq == want->irq && r->dev_id == want->dev_id;
}

} // namespace

int devm_request_irq(device* dev, unsigned irq, irq_handler_t handler, unsigned long flags,
	const char* name, void* dev_id)
{
	// Allocated before the line is requested, so running out of memory leaves no line to give
	// back.
	auto* r = static_cast<irq_devres*>(devres_alloc(devm_irq_release, sizeof(irq_devres), GFP_KERNEL));
	if (!r)
		return -ENOMEM;
	if (int err = request_irq(irq, handler, flags, name, dev_id)) {
		devres_free(r);
		return err;
	}
	r->irq = irq;
	r->dev_id = dev_id;
	devres_add(dev, r);
	return 0;
}

void devm_free_irq(device* dev, unsigned irq, void* dev_id)
{
	irq_devres match = { irq, dev_id };
	free_irq(irq, dev_id);
	// The record must go too, or its release would free the line a second time.
	WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match));
}
