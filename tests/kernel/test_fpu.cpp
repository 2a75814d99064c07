// Lazy FPU state: two contexts keep their own x87 (and SSE) values across
// switches; the first FPU instruction of a context traps and allocates.
#include <asm/i387.h>
#include <asm/processor.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include "ktest_threads.h"

namespace {

// Each FPU instruction may trap and change the context records behind the
// compiler's back: hence the memory clobbers.
// Pushes an integer onto the x87 stack / pops the top as an integer.
void x87_push(s32 v)
{
	asm volatile("fildl %0" : : "m"(v) : "memory");
}
s32 x87_pop()
{
	s32 v;
	asm volatile("fistpl %0" : "=m"(v) : : "memory");
	return v;
}
u16 x87_control_word()
{
	u16 cw;
	asm volatile("fnstcw %0" : "=m"(cw) : : "memory");
	return cw;
}
void xmm0_set(u32 v)
{
	u32 buf[4] = { v, v, v, v };
	asm volatile("movups %0, %%xmm0" : : "m"(buf) : "memory");
}
u32 xmm0_get()
{
	u32 buf[4];
	asm volatile("movups %%xmm0, %0" : "=m"(buf) : : "memory");
	return buf[0];
}

void switch_to(fpu_context* from, fpu_context* to)
{
	fpu_switch_out(from);
	fpu_current_set(to);
}

void two_contexts_keep_their_own_state(ktest_ctx* t)
{
	bool sse = cpu_has(&boot_cpu_data, X86_FEATURE_XMM);
	fpu_context a = {}, b = {};
	// The state areas come first, so that the traps below need no
	// allocation; the contexts then start without state, as fresh ones do.
	KT_ASSERT_EQ(t, fpu_state_init(&a), 0);
	KT_ASSERT_EQ(t, fpu_state_init(&b), 0);
	a.has_state = b.has_state = false;
	// A real switch in the middle would save the registers into this
	// task's own context instead of the test's (and leave this thread
	// with FPU state that later tests of it do not expect).
	preempt_guard no_switch;
	fpu_context* boot = fpu_current();
	switch_to(boot, &a);
	KT_EXPECT(t, read_cr0() & X86_CR0_TS);
	// The first instruction traps, allocates and starts from fresh state.
	KT_EXPECT_EQ(t, x87_control_word(), 0x37f);
	KT_EXPECT(t, a.has_state && a.state);
	KT_EXPECT(t, fpu_state_live());
	KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(a.state) & 63, 0);
	x87_push(111);
	x87_push(222);
	if (sse)
		xmm0_set(0xaaaa5555);

	switch_to(&a, &b);
	KT_EXPECT(t, !fpu_state_live());
	KT_EXPECT(t, !b.has_state);
	x87_push(999);
	KT_EXPECT(t, b.has_state);
	if (sse) {
		xmm0_set(0x12345678);
		KT_EXPECT_EQ(t, xmm0_get(), 0x12345678);
	}

	switch_to(&b, &a);
	KT_EXPECT_EQ(t, x87_pop(), 222);
	KT_EXPECT_EQ(t, x87_pop(), 111);
	if (sse)
		KT_EXPECT_EQ(t, xmm0_get(), 0xaaaa5555);

	switch_to(&a, &b);
	KT_EXPECT_EQ(t, x87_pop(), 999);
	if (sse)
		KT_EXPECT_EQ(t, xmm0_get(), 0x12345678);
	KT_EXPECT(t, b.fpu_counter >= 2);

	switch_to(&b, boot);
	no_switch.unlock();
	fpu_context_free(&a);
	fpu_context_free(&b);
}

void fresh_state_defaults(ktest_ctx* t)
{
	fpu_context c = {};
	KT_ASSERT_EQ(t, fpu_state_init(&c), 0);
	u16 cw;
	memcpy(&cw, c.state->image, 2);
	if (cpu_has(&boot_cpu_data, X86_FEATURE_FXSR)) {
		KT_EXPECT_EQ(t, cw, 0x37f);
		if (fpu_xsave_in_use) {
			// The processor's area for x87 and SSE: the image and the header,
			// whose bitmap says both are present.
			u32 a, b, c2, d;
			asm volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c2), "=d"(d) : "0"(0xdu), "2"(0u));
			KT_EXPECT_EQ(t, fpu_state_size, b);
			KT_EXPECT_EQ(t, fpu_state_size, XSAVE_MIN_SIZE);
			KT_EXPECT_EQ(t, fpu_frame_size, fpu_state_size + 116);
			u64 bv;
			memcpy(&bv, c.state->image + XSAVE_HEADER_OFFSET, 8);
			KT_EXPECT_EQ(t, bv, XSTATE_FP_SSE);
			KT_EXPECT(t, read_cr4() & X86_CR4_OSXSAVE);
		} else {
			KT_EXPECT_EQ(t, fpu_state_size, 512);
			KT_EXPECT(t, !cpu_has(&boot_cpu_data, X86_FEATURE_XSAVE));
		}
		if (cpu_has(&boot_cpu_data, X86_FEATURE_XMM)) {
			u32 mxcsr;
			memcpy(&mxcsr, c.state->image + 24, 4);
			KT_EXPECT_EQ(t, mxcsr, 0x1f80);
		}
	} else {
		KT_EXPECT_EQ(t, cw, 0x037f);
		KT_EXPECT_EQ(t, fpu_state_size, 112);
	}
	fpu_context_free(&c);
}

// A context that used the FPU in more than five slices in a row has its
// state loaded at the switch (no trap); at five it still waits for the
// trap.  The state loaded is its own.
void frequent_user_gets_state_loaded_at_switch(ktest_ctx* t)
{
	fpu_context a = {};
	KT_ASSERT_EQ(t, fpu_state_init(&a), 0);
	// A real switch meanwhile would save the registers into this task's
	// own context instead of the test's.
	preempt_disable();
	fpu_context* boot = fpu_current();
	switch_to(boot, &a);
	x87_push(4242);
	struct step {
		u8 counter;
		bool eager;
	};
	static constexpr step steps[] = { { 5, false }, { 6, true }, { 200, true } };
	for (const step& st : steps) {
		fpu_switch_out(&a);
		fpu_current_set(boot);
		a.fpu_counter = st.counter;
		fpu_switch_in(&a);
		bool trap_armed = read_cr0() & X86_CR0_TS;
		KT_EXPECT_EQ(t, trap_armed, !st.eager);
		KT_EXPECT_EQ(t, fpu_state_live(), st.eager);
		KT_EXPECT_EQ(t, a.fpu_counter, static_cast<u8>(st.counter + (st.eager ? 1 : 0)));
		// The top of the x87 stack is still the context's value.
		s32 v = x87_pop();
		KT_EXPECT_EQ(t, v, 4242);
		x87_push(v);
	}
	(void)x87_pop();
	switch_to(&a, boot);
	preempt_enable();
	fpu_context_free(&a);
}

// The scheduler's switch does the same for a task.
struct first_look {
	bool trap_armed, live;
};
void look_at_fpu(void* p)
{
	auto* l = static_cast<first_look*>(p);
	l->trap_armed = read_cr0() & X86_CR0_TS;
	l->live = fpu_state_live();
}

void switch_into_frequent_fpu_task_loads_its_state(ktest_ctx* t)
{
	static constexpr u8 counters[] = { 6, 0 };
	for (u8 counter : counters) {
		first_look l = { true, true };
		ktest_thread th;
		KT_ASSERT(t, ktest_thread_create(&th, look_at_fpu, &l, "fpu-eager"));
		ktest_thread_hold(&th);
		KT_ASSERT_EQ(t, fpu_state_init(&th.task->thread.fpu), 0);
		th.task->thread.fpu.fpu_counter = counter;
		ktest_thread_start(&th);
		KT_EXPECT(t, ktest_thread_join_released(&th));
		KT_EXPECT_EQ(t, l.trap_armed, counter == 0);
		KT_EXPECT_EQ(t, l.live, counter != 0);
	}
}

} // namespace

KTEST_SUITE(fpu,
	KTEST_CASE(two_contexts_keep_their_own_state),
	KTEST_CASE(fresh_state_defaults),
	KTEST_CASE(frequent_user_gets_state_loaded_at_switch),
	KTEST_CASE(switch_into_frequent_fpu_task_loads_its_state));
