// Force feedback on a test device that plays periodic effects only: slots,
// ownership by open file, rumble turned into a sine wave, playback events
// and the erase at close.
#include "input_util.h"
#include "log_capture.h"
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/string.h>

namespace {

struct ff_driver_log {
	int uploads, erases, gains;
	int played[8];   // last playback value per effect, -1 never
	input_ff_effect last;
	int fail_upload, fail_erase;
};
ff_driver_log ffl;

int drv_upload(input_dev*, input_ff_effect* e, input_ff_effect*)
{
	if (ffl.fail_upload)
		return ffl.fail_upload;
	ffl.uploads++;
	ffl.last = *e;
	return 0;
}
int drv_erase(input_dev*, int)
{
	if (ffl.fail_erase)
		return ffl.fail_erase;
	ffl.erases++;
	return 0;
}
int drv_playback(input_dev*, int id, int value)
{
	if (id >= 0 && id < 8)
		ffl.played[id] = value;
	return 0;
}
void drv_gain(input_dev*, u16) { ffl.gains++; }

// A periodic-only device with sine and square waves, gain, and `slots` effects.
int make_ff_device(test_input_dev& dev, int slots)
{
	memset(&ffl, 0, sizeof(ffl));
	for (int& p : ffl.played)
		p = -1;
	dev.caps(EV_FF, { FF_PERIODIC, FF_SINE, FF_SQUARE, FF_GAIN });
	if (int err = input_ff_create(dev.get(), slots))
		return err;
	dev->ff->upload = drv_upload;
	dev->ff->erase = drv_erase;
	dev->ff->playback = drv_playback;
	dev->ff->set_gain = drv_gain;
	return dev.register_now();
}

input_ff_effect periodic(s16 id, u16 wave)
{
	input_ff_effect e{};
	e.type = FF_PERIODIC;
	e.id = id;
	e.words[0] = wave;
	return e;
}

file* const file_a = reinterpret_cast<file*>(0x1000);
file* const file_b = reinterpret_cast<file*>(0x2000);

void create_refuses_zero_effects(ktest_ctx* t)
{
	test_input_dev dev;
	log_capture log;
	KT_EXPECT_EQ(t, input_ff_create(dev.get(), 0), -EINVAL);
	KT_EXPECT(t, strstr(log.text(), "ff-core: cannot allocate device without any effects\n"));
	KT_EXPECT(t, dev->ff == nullptr);
}

void slots_and_full_table(ktest_ctx* t)
{
	test_input_dev dev;
	KT_ASSERT_EQ(t, make_ff_device(dev, 2), 0);
	KT_EXPECT(t, test_bit(FF_RUMBLE, dev->ffbit));   // emulated on periodic
	input_ff_effect e = periodic(-1, FF_SINE);
	KT_EXPECT_EQ(t, input_ff_upload(dev.get(), &e, file_a), 0);
	KT_EXPECT_EQ(t, e.id, 0);
	e = periodic(-1, FF_SQUARE);
	KT_EXPECT_EQ(t, input_ff_upload(dev.get(), &e, file_b), 0);
	KT_EXPECT_EQ(t, e.id, 1);
	e = periodic(-1, FF_SINE);
	KT_EXPECT_EQ(t, input_ff_upload(dev.get(), &e, file_a), -ENOSPC);
	KT_EXPECT_EQ(t, e.id, -1);
	KT_EXPECT_EQ(t, ffl.uploads, 2);

	struct {
		input_ff_effect e;
		int err;
	} refusals[] = {
		{ periodic(0, FF_SQUARE), -EINVAL },   // another waveform for slot 0
		{ periodic(1, FF_SQUARE), -EACCES },   // slot 1 is file B's
		{ periodic(2, FF_SINE), -EINVAL },     // beyond the table
		{ periodic(-1, 0x5b), -EINVAL },       // waveform not supported
		{ periodic(-1, 0x57), -EINVAL },       // waveform out of range
	};
	for (auto& r : refusals)
		KT_EXPECT_EQ(t, input_ff_upload(dev.get(), &r.e, file_a), r.err);
	input_ff_effect spring{};
	spring.type = 0x53;
	spring.id = -1;
	KT_EXPECT_EQ(t, input_ff_upload(dev.get(), &spring, file_a), -EINVAL);
	// The owner may update its effect in place.
	e = periodic(0, FF_SINE);
	e.words[2] = 77;
	KT_EXPECT_EQ(t, input_ff_upload(dev.get(), &e, file_a), 0);
	KT_EXPECT_EQ(t, dev->ff->effects[0].words[2], 77);
}

void rumble_becomes_sine(ktest_ctx* t)
{
	test_input_dev dev;
	KT_ASSERT_EQ(t, make_ff_device(dev, 4), 0);
	struct {
		u16 strong, weak, magnitude;
	} cases[] = { { 0xffff, 0xffff, 0x7fff }, { 0x3000, 0, 0x1000 }, { 0, 0x600, 0x100 } };
	for (auto& c : cases) {
		input_ff_effect e{};
		e.type = FF_RUMBLE;
		e.id = -1;
		e.words[0] = c.strong;
		e.words[1] = c.weak;
		for (int i = 3; i < 14; i++)
			e.words[i] = 0xaaaa;
		KT_ASSERT_EQ(t, input_ff_upload(dev.get(), &e, file_a), 0);
		const input_ff_effect& s = dev->ff->effects[e.id];
		KT_EXPECT_EQ(t, s.type, FF_PERIODIC);
		KT_EXPECT_EQ(t, s.words[0], FF_SINE);
		KT_EXPECT_EQ(t, s.words[1], 50);
		KT_EXPECT_EQ(t, s.words[2], c.magnitude);
		for (int i = 3; i <= 8; i++)
			KT_EXPECT_EQ(t, s.words[i], 0);
		KT_EXPECT_EQ(t, s.words[9], 0xaaaa);   // bytes 34-43 untouched
		KT_EXPECT_EQ(t, ffl.last.words[2], c.magnitude);   // the driver got the sine
	}
}

void erase_ownership_and_flush(ktest_ctx* t)
{
	test_input_dev dev;
	KT_ASSERT_EQ(t, make_ff_device(dev, 4), 0);
	input_ff_effect e;
	for (file* f : { file_a, file_b, file_a }) {
		e = periodic(-1, FF_SINE);
		KT_ASSERT_EQ(t, input_ff_upload(dev.get(), &e, f), 0);
	}
	KT_EXPECT_EQ(t, input_ff_erase(dev.get(), 1, file_a), -EACCES);
	KT_EXPECT_EQ(t, input_ff_erase(dev.get(), 3, file_a), -EINVAL);   // free slot
	KT_EXPECT_EQ(t, input_ff_erase(dev.get(), -1, file_a), -EINVAL);
	// A failing driver erase leaves the effect owned.
	ffl.fail_erase = -EIO;
	KT_EXPECT_EQ(t, input_ff_erase(dev.get(), 0, file_a), -EIO);
	KT_EXPECT(t, dev->ff->owners[0] == file_a);
	ffl.fail_erase = 0;
	// Closing file A erases its two effects (stopped first), not B's.
	recording_handler rec("rec");
	KT_ASSERT_EQ(t, rec.register_now(), 0);
	input_binding* b = rec.binding_of(dev.get());
	KT_ASSERT(t, b);
	ffl.played[0] = ffl.played[2] = 9;
	KT_EXPECT_EQ(t, input_flush_device(b, file_a), 0);
	KT_EXPECT_EQ(t, ffl.erases, 2);
	KT_EXPECT(t, !dev->ff->owners[0] && !dev->ff->owners[2] && dev->ff->owners[1] == file_b);
	KT_EXPECT(t, ffl.played[0] == 0 && ffl.played[2] == 0);
	// Erasing without a file skips the ownership check.
	KT_EXPECT_EQ(t, input_ff_erase(dev.get(), 1, nullptr), 0);
	// A failed driver upload leaves the slot free.
	ffl.fail_upload = -EIO;
	e = periodic(-1, FF_SINE);
	KT_EXPECT_EQ(t, input_ff_upload(dev.get(), &e, file_a), -EIO);
	KT_EXPECT(t, !dev->ff->owners[0]);
}

void playback_and_gain_events(ktest_ctx* t)
{
	test_input_dev dev;
	KT_ASSERT_EQ(t, make_ff_device(dev, 4), 0);
	input_ff_effect e = periodic(-1, FF_SINE);
	KT_ASSERT_EQ(t, input_ff_upload(dev.get(), &e, file_a), 0);
	input_event(dev.get(), EV_FF, 0, 3);
	KT_EXPECT_EQ(t, ffl.played[0], 3);
	input_event(dev.get(), EV_FF, 1, 1);   // free slot: ignored
	KT_EXPECT_EQ(t, ffl.played[1], -1);
	input_event(dev.get(), EV_FF, 0, -1);  // negative: never arrives
	KT_EXPECT_EQ(t, ffl.played[0], 3);
	input_event(dev.get(), EV_FF, FF_GAIN, 0x10000);
	KT_EXPECT_EQ(t, ffl.gains, 0);
	input_event(dev.get(), EV_FF, FF_GAIN, 0xffff);
	KT_EXPECT_EQ(t, ffl.gains, 1);
	input_event(dev.get(), EV_FF, FF_AUTOCENTER, 5);   // not native: ignored
	input_event(dev.get(), EV_FF, 0, 0);
	KT_EXPECT_EQ(t, ffl.played[0], 0);
}

void upload_without_force_feedback(ktest_ctx* t)
{
	test_input_dev dev;
	KT_ASSERT_EQ(t, dev.register_now(), 0);
	input_ff_effect e = periodic(-1, FF_SINE);
	KT_EXPECT_EQ(t, input_ff_upload(dev.get(), &e, file_a), -ENOSYS);
	KT_EXPECT_EQ(t, input_ff_erase(dev.get(), 0, file_a), -ENOSYS);
	static const char user_like[44] = {};
	input_ff_effect copy;
	KT_EXPECT_EQ(t, input_ff_effect_from_user(ktest_kbuf(user_like), 43, &copy), -EINVAL);
}

} // namespace

KTEST_SUITE(input_ff, KTEST_CASE(create_refuses_zero_effects), KTEST_CASE(slots_and_full_table),
	KTEST_CASE(rumble_becomes_sine), KTEST_CASE(erase_ownership_and_flush), KTEST_CASE(playback_and_gain_events),
	KTEST_CASE(upload_without_force_feedback));
