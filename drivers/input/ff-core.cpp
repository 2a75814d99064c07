// Force feedback: the table of effects a device holds, which open file
// owns each, the checks of an upload against the device's capabilities,
// rumble effects turned into sine waves for devices that only play
// periodic effects, and the play/stop, gain and auto-centre events.
#include <zuvex/bitops.h>
#include <zuvex/errno.h>
#include <zuvex/input.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// A slot is in use exactly when its owner pointer is set, so a free id is refused like one out of
// range. A null f skips the ownership test.
int check_effect_access(input_ff_state* ff, int effect_id, file* f)
{
	if (effect_id < 0 || effect_id >= ff->max_effects || !ff->owners[effect_id])
		return -EINVAL;
	if (f && ff->owners[effect_id] != f)
		return -EACCES;
	return 0;
}

// An update may change an effect's parameters but not its type, nor the waveform that a periodic
// effect keeps in words[0].
bool check_effects_compatible(const input_ff_effect* a, const input_ff_effect* b)
{
	return a->type == b->type && (a->type != FF_PERIODIC || a->words[0] == b->words[0]);
}

// A rumble becomes a sine wave of the strengths' weighted sum.
void compat_effect(input_ff_effect* effect)
{
	// Dividing before adding bounds the result: two full strengths of 65535 give 21845 + 10922 =
	// 32767. Both words are read here because the lines below overwrite them.
	unsigned magnitude = effect->words[0] / 3u + effect->words[1] / 6u;
	effect->type = FF_PERIODIC;
	effect->words[0] = FF_SINE;
	effect->words[1] = 50;
	effect->words[2] = static_cast<u16>(magnitude);
	for (int i = 3; i <= 8; i++)
		effect->words[i] = 0;
}

// Stops the effect and frees its slot; the driver's erase undoes nothing
// when it fails but the ownership comes back.
int erase_effect(input_dev* dev, int effect_id, file* f)
{
	input_ff_state* ff = dev->ff;
	if (int error = check_effect_access(ff, effect_id, f))
		return error;
	file* owner;
	{
		// Stopping and disowning share one hold of the event lock, so a play event delivered under
		// that lock cannot restart the effect in between.
		spin_irq_guard guard(&dev->event_lock);
		ff->playback(dev, effect_id, 0);
		owner = ff->owners[effect_id];
		ff->owners[effect_id] = nullptr;
	}
	// The optional erase callback runs outside the event lock. The callers' hold of ff->lock keeps
	// an upload from taking the free-looking slot before a failed erase restores its owner.
	if (ff->erase) {
		if (int error = ff->erase(dev, effect_id)) {
			spin_irq_guard guard(&dev->event_lock);
			ff->owners[effect_id] = owner;
			return error;
		}
	}
	return 0;
}

int flush_effects(input_dev* dev, file* f)
{
	input_ff_state* ff = dev->ff;
	mutex_guard guard(&ff->lock);
	// Free slots and those of other files fail the access check and are passed over, which is why
	// errors are dropped here. A null f tries each owned slot.
	for (int i = 0; i < ff->max_effects; i++)
		(void)erase_effect(dev, i, f);
	return 0;
}

} // namespace

int input_ff_upload(input_dev* dev, input_ff_effect* effect, file* f)
{
	input_ff_state* ff = dev->ff;
	if (!test_bit(EV_FF, dev->evbit) || !ff)
		return -ENOSYS;
	if (effect->type < FF_EFFECT_MIN || effect->type > FF_EFFECT_MAX || !test_bit(effect->type, dev->ffbit))
		return -EINVAL;
	if (effect->type == FF_PERIODIC &&
		(effect->words[0] < FF_WAVEFORM_MIN || effect->words[0] > FF_WAVEFORM_MAX ||
			!test_bit(effect->words[0], dev->ffbit)))
		return -EINVAL;
	// ffbit may list a rumble that input_ff_create added, while native holds what the driver set
	// itself. The conversion comes before the compatibility check, so an update is compared with
	// the sine wave that was stored.
	if (!test_bit(effect->type, ff->native)) {
		if (effect->type == FF_RUMBLE && test_bit(FF_PERIODIC, ff->native))
			compat_effect(effect);
		else if (effect->type == FF_RUMBLE)
			return -EINVAL;
	}
	mutex_guard guard(&ff->lock);
	int id;
	input_ff_effect* old;
	if (effect->id == -1) {
		// An id of -1 asks for a new effect: the lowest free slot is taken, and a null old tells
		// the driver that nothing is replaced.
		for (id = 0; id < ff->max_effects; id++)
			if (!ff->owners[id])
				break;
		if (id >= ff->max_effects)
			return -ENOSPC;
		effect->id = static_cast<s16>(id);
		old = nullptr;
	} else {
		id = effect->id;
		if (int error = check_effect_access(ff, id, f))
			return error;
		old = &ff->effects[id];
		if (!check_effects_compatible(effect, old))
			return -EINVAL;
	}
	if (int error = ff->upload(dev, effect, old))
		return error;
	// The table changes after the driver has accepted the upload, so a refused update leaves the
	// stored effect and its owner as they were.
	spin_irq_guard ev(&dev->event_lock);
	ff->effects[id] = *effect;
	ff->owners[id] = f;
	return 0;
}

int input_ff_erase(input_dev* dev, int effect_id, file* f)
{
	input_ff_state* ff = dev->ff;
	if (!test_bit(EV_FF, dev->evbit) || !ff)
		return -ENOSYS;
	mutex_guard guard(&ff->lock);
	return erase_effect(dev, effect_id, f);
}

int input_ff_event(input_dev* dev, unsigned type, unsigned code, int value)
{
	input_ff_state* ff = dev->ff;
	if (type != EV_FF)
		return 0;
	switch (code) {
	case FF_GAIN:
		if (test_bit(FF_GAIN, ff->native) && value <= 0xffff && ff->set_gain)
			ff->set_gain(dev, static_cast<u16>(value));
		break;
	case FF_AUTOCENTER:
		if (test_bit(FF_AUTOCENTER, ff->native) && value <= 0xffff && ff->set_autocenter)
			ff->set_autocenter(dev, static_cast<u16>(value));
		break;
	default:
		if (static_cast<int>(code) < ff->max_effects && ff->owners[code])
			ff->playback(dev, static_cast<int>(code), value);
		break;
	}
	return 0;
}

int input_ff_create(input_dev* dev, int max_effects)
{
	if (max_effects <= 0) {
		printk(KERN_ERR "ff-core: cannot allocate device without any effects\n");
		return -EINVAL;
	}
	auto* ff = kzalloc_obj<input_ff_state>(GFP_KERNEL);
	if (!ff)
		return -ENOMEM;
	ff->owners = static_cast<file**>(kcalloc(static_cast<size_t>(max_effects), sizeof(file*), GFP_KERNEL));
	ff->effects = static_cast<input_ff_effect*>(
		kcalloc(static_cast<size_t>(max_effects), sizeof(input_ff_effect), GFP_KERNEL));
	if (!ff->owners || !ff->effects) {
		kfree(ff->owners);
		kfree(ff->effects);
		kfree(ff);
		return -ENOMEM;
	}
	ff->max_effects = max_effects;
	mutex_init(&ff->lock);
	dev->ff = ff;
	dev->flush = flush_effects;
	dev->event = input_ff_event;
	__set_bit(EV_FF, dev->evbit);
	// The copy is taken before rumble is added below, so native keeps describing the driver's own
	// effects. The driver must have filled ffbit before this call.
	memcpy(ff->native, dev->ffbit, sizeof(ff->native));
	if (test_bit(FF_PERIODIC, ff->native))
		__set_bit(FF_RUMBLE, dev->ffbit);
	return 0;
}

void input_ff_destroy(input_dev* dev)
{
	__clear_bit(EV_FF, dev->evbit);
	input_ff_state* ff = dev->ff;
	if (!ff)
		return;
	// The driver's destroy runs first, while private_data and both tables still exist.
	// private_data is then freed here and must be something kfree accepts.
	if (ff->destroy)
		ff->destroy(ff);
	kfree(ff->private_data);
	kfree(ff->effects);
	kfree(ff->owners);
	kfree(ff);
	dev->ff = nullptr;
}
