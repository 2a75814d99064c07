// The FPU state in signal frames: the legacy environment followed by the
// processor's FXSAVE or XSAVE image (or the FSAVE image alone without
// FXSR), and
// the conversions between the legacy record and the FXSAVE image.
#include <asm/i387.h>
#include <asm/processor.h>
#include <asm/sigframe.h>
#include <zuvex/sched.h>
#include <zuvex/errno.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

bool has_fxsr() { return cpu_has(&boot_cpu_data, X86_FEATURE_FXSR); }

template <typename T> T get(const u8* p, unsigned off)
{
	T v;
	memcpy(&v, p + off, sizeof(v));
	return v;
}
template <typename T> void put(u8* p, unsigned off, T v) { memcpy(p + off, &v, sizeof(v)); }

constexpr unsigned LEGACY_SIZE = sizeof(fpu_legacy_record);
constexpr unsigned SW_BLOCK_OFFSET = FRAME_IMAGE_OFFSET + FXSAVE_SW_RESERVED_OFFSET;

// An XSAVE image made fit to load: only the known components in its
// bitmap, the rest of the header zero (XRSTOR faults on anything else).
void xsave_header_sanitize(u8* image, u64 bv)
{
	memset(image + XSAVE_HEADER_OFFSET, 0, XSAVE_HEADER_SIZE);
	put<u64>(image, XSAVE_HEADER_OFFSET, bv & xsave_features_mask);
}

// The frame's extended block, when it describes an XSAVE image this
// processor can load: its size then, else 0.
unsigned frame_xstate_size(user_ptr<const u8> in)
{
	xsave_sw_reserved sw;
	u32 magic2;
	if (copy_in(&sw, (in + SW_BLOCK_OFFSET).cast<const xsave_sw_reserved>()))
		return 0;
	if (sw.magic1 != FP_XSTATE_MAGIC1 || sw.xstate_size < XSAVE_MIN_SIZE || sw.xstate_size > fpu_state_size ||
	    sw.xstate_size > sw.extended_size || sw.extended_size > fpu_frame_size ||
	    sw.extended_size < FP_XSTATE_MAGIC2_SIZE)
		return 0;
	if (get_user(magic2, (in + sw.extended_size - FP_XSTATE_MAGIC2_SIZE).cast<const u32>()) ||
	    magic2 != FP_XSTATE_MAGIC2)
		return 0;
	return sw.xstate_size;
}

// The full 2-bit tag word from the abridged tags and the registers.
u32 full_tag_word(const u8* fx)
{
	unsigned top = (get<u16>(fx, 2) >> 11) & 7;
	unsigned abridged = fx[4];
	u32 tags = 0;
	for (unsigned i = 0; i < 8; i++) {
		unsigned tag = 3;   // empty
		if (abridged & (1u << i)) {
			const u8* st = fx + 32 + 16 * ((i - top) & 7);
			u16 exponent = get<u16>(st, 8) & 0x7fff;
			u64 significand = get<u64>(st, 0);
			if (exponent == 0x7fff)
				tag = 2;
			else if (exponent == 0)
				tag = significand ? 2 : 1;
			else
				tag = (significand >> 63) ? 0 : 2;
		}
		tags |= tag << (2 * i);
	}
	return tags | 0xffff0000u;
}

void fxsave_to_legacy(const u8* fx, u8* env)
{
	put<u32>(env, 0, get<u16>(fx, 0) | 0xffff0000u);
	put<u32>(env, 4, get<u16>(fx, 2) | 0xffff0000u);
	put<u32>(env, 8, full_tag_word(fx));
	put<u32>(env, 12, get<u32>(fx, 8));
	put<u32>(env, 16, get<u16>(fx, 12) | static_cast<u32>(get<u16>(fx, 6)) << 16);
	put<u32>(env, 20, get<u32>(fx, 16));
	put<u32>(env, 24, get<u16>(fx, 20) | 0xffff0000u);
	for (unsigned i = 0; i < 8; i++)
		memcpy(env + 28 + 10 * i, fx + 32 + 16 * i, 10);
}

void legacy_to_fxsave(const u8* env, u8* fx)
{
	put<u16>(fx, 0, static_cast<u16>(get<u32>(env, 0)));
	put<u16>(fx, 2, static_cast<u16>(get<u32>(env, 4)));
	u32 tags = get<u32>(env, 8);
	u8 abridged = 0;
	for (unsigned i = 0; i < 8; i++)
		if (((tags >> (2 * i)) & 3) != 3)
			abridged |= static_cast<u8>(1u << i);
	fx[4] = abridged;
	u32 cs = get<u32>(env, 16);
	put<u16>(fx, 6, static_cast<u16>(cs >> 16));
	put<u32>(fx, 8, get<u32>(env, 12));
	put<u16>(fx, 12, static_cast<u16>(cs));
	put<u32>(fx, 16, get<u32>(env, 20));
	put<u16>(fx, 20, static_cast<u16>(get<u32>(env, 24)));
	for (unsigned i = 0; i < 8; i++)
		memcpy(fx + 32 + 16 * i, env + 28 + 10 * i, 10);
}

} // namespace

int fpu_save_to_signal_frame(user_ptr<u8> out)
{
	if (!access_ok(out, fpu_frame_size))
		return -EACCES;
	fpu_context* ctx = fpu_current();
	if (!ctx->has_state || !ctx->state)
		return 0;
	fpu_switch_out(ctx);
	// The handler starts from a fresh state at its first FPU instruction.
	ctx->has_state = false;
	const u8* image = ctx->state->image;
	if (has_fxsr()) {
		u8 env[FRAME_IMAGE_OFFSET];
		fxsave_to_legacy(image, env);
		put<u16>(env, 108, get<u16>(image, 2));
		put<u16>(env, 110, 0);   // FXSR data follows
		if (copy_to_user(out, env, sizeof(env)))
			return -1;
		if (!fpu_xsave_in_use)
			return copy_to_user(out + FRAME_IMAGE_OFFSET, image, 512) ? -1 : 1;
		// The saved image always carries x87 and SSE (the save filled in
		// the initial values of components the processor left out).
		u32 magic2 = FP_XSTATE_MAGIC2;
		if (copy_to_user(out + FRAME_IMAGE_OFFSET, image, fpu_state_size) ||
		    copy_out((out + SW_BLOCK_OFFSET).cast<xsave_sw_reserved>(), xsave_sw_block) ||
		    put_user(magic2, (out + fpu_frame_size - FP_XSTATE_MAGIC2_SIZE).cast<u32>()))
			return -1;
		return 1;
	}
	u8 fs[FRAME_IMAGE_OFFSET];
	memcpy(fs, image, LEGACY_SIZE);
	put<u32>(fs, 108, get<u32>(image, 4));   // the status word (and its upper half)
	return copy_to_user(out, fs, sizeof(fs)) ? -1 : 1;
}

int fpu_restore_from_signal_frame(user_ptr<const u8> in)
{
	fpu_context* ctx = fpu_current();
	fpu_switch_out(ctx);
	if (!in) {
		ctx->has_state = false;
		return 0;
	}
	if (!access_ok(in, fpu_frame_size))
		return -EACCES;
	if (!ctx->state || !ctx->has_state) {
		int err = fpu_state_init(ctx);
		if (err)
			return err;
	}
	if (fpu_xsave_in_use) {
		// A frame without a valid extended block (an older program's, or
		// a damaged one) still restores x87 and SSE from its FXSAVE part.
		u8* image = ctx->state->image;
		u8 env[LEGACY_SIZE];
		unsigned size = frame_xstate_size(in);
		u64 bv = XSTATE_FP_SSE;
		if (size) {
			if (copy_from_user(image, in + FRAME_IMAGE_OFFSET, size))
				return -EFAULT;
			bv = get<u64>(image, XSAVE_HEADER_OFFSET);
			if (size < fpu_state_size)
				memset(image + size, 0, fpu_state_size - size);
		} else {
			if (copy_from_user(image, in + FRAME_IMAGE_OFFSET, 512))
				return -EFAULT;
			memset(image + 512, 0, fpu_state_size - 512);
		}
		if (copy_from_user(env, in, sizeof(env)))
			return -EFAULT;
		put<u32>(image, 24, get<u32>(image, 24) & mxcsr_mask_supported);
		legacy_to_fxsave(env, image);
		// The legacy record overrides the x87 part: it is present.
		xsave_header_sanitize(image, bv | XSTATE_FP);
	} else if (has_fxsr()) {
		u8 image[512];
		u8 env[LEGACY_SIZE];
		if (copy_from_user(image, in + FRAME_IMAGE_OFFSET, sizeof(image)) || copy_from_user(env, in, sizeof(env)))
			return -EFAULT;
		put<u32>(image, 24, get<u32>(image, 24) & mxcsr_mask_supported);
		legacy_to_fxsave(env, image);
		memcpy(ctx->state->image, image, sizeof(image));
	} else {
		u8 fs[FRAME_IMAGE_OFFSET];
		if (copy_from_user(fs, in, sizeof(fs)))
			return -EFAULT;
		memcpy(ctx->state->image, fs, sizeof(fs));
	}
	ctx->has_state = true;
	return 0;
}

int dump_fpu(fpu_context* ctx, bool is_current, fpu_legacy_record* record, u8* fx)
{
	u8* legacy = reinterpret_cast<u8*>(record);
	if (is_current)
		fpu_switch_out(ctx);
	if (!ctx->has_state || !ctx->state)
		return 0;
	const u8* image = ctx->state->image;
	if (!has_fxsr()) {
		memcpy(legacy, image, LEGACY_SIZE);
		return 1;
	}
	fxsave_to_legacy(image, legacy);
	memcpy(fx, image, 512);
	return 2;
}

// --- the tracer's register sets -----------------------------------------

namespace {

// The task's area with state in it (fresh state when it has none yet).
task_xstate* regset_state(task_struct* t)
{
	if (fpu_state_init(&t->thread.fpu))
		return nullptr;
	return t->thread.fpu.state;
}

} // namespace

int fpu_regset_legacy_get(task_struct* t, void* out)
{
	task_xstate* x = regset_state(t);
	if (!x)
		return -ENOMEM;
	if (has_fxsr())
		fxsave_to_legacy(x->image, static_cast<u8*>(out));
	else
		memcpy(out, x->image, LEGACY_SIZE);
	return 0;
}

int fpu_regset_legacy_set(task_struct* t, const void* in)
{
	task_xstate* x = regset_state(t);
	if (!x)
		return -ENOMEM;
	if (has_fxsr()) {
		legacy_to_fxsave(static_cast<const u8*>(in), x->image);
		if (fpu_xsave_in_use)
			put<u64>(x->image, XSAVE_HEADER_OFFSET, get<u64>(x->image, XSAVE_HEADER_OFFSET) | XSTATE_FP);
	} else
		memcpy(x->image, in, LEGACY_SIZE);
	t->thread.fpu.has_state = true;
	return 0;
}

int fpu_regset_fxsr_get(task_struct* t, void* out)
{
	if (!has_fxsr())
		return -ENODEV;
	task_xstate* x = regset_state(t);
	if (!x)
		return -ENOMEM;
	memcpy(out, x->image, 512);
	return 0;
}

int fpu_regset_fxsr_set(task_struct* t, const void* in)
{
	if (!has_fxsr())
		return -ENODEV;
	task_xstate* x = regset_state(t);
	if (!x)
		return -ENOMEM;
	memcpy(x->image, in, 512);
	// Reserved MXCSR bits would fault at the next restore.
	put<u32>(x->image, 24, get<u32>(x->image, 24) & mxcsr_mask_supported);
	if (fpu_xsave_in_use)
		put<u64>(x->image, XSAVE_HEADER_OFFSET, get<u64>(x->image, XSAVE_HEADER_OFFSET) | XSTATE_FP_SSE);
	t->thread.fpu.has_state = true;
	return 0;
}
