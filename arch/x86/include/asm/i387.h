// FPU state: lazily allocated save areas, switched through CR0.TS and the
// device-not-available trap.
#pragma once
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <zuvex/types.h>

// The save area: the FXSAVE image (512 bytes) or the FSAVE image (112).
// Areas come from the "task_xstate" cache and hold fpu_state_size bytes,
// which may be fewer than this record declares: copy that many.
struct alignas(64) task_xstate {
	u8 image[512];
};
struct kmem_cache;
extern kmem_cache* task_xstate_cachep;
void task_xstate_cache_init();

// The FPU side of one execution context (a task, once tasks exist).
struct fpu_context {
	task_xstate* state;   // allocated on first use
	bool has_state;       // the "used math" flag
	u8 fpu_counter;
};

// The XSAVE format (x87 and SSE only): the 512-byte FXSAVE part, then the
// 64-byte header whose first word is the component bitmap.
constexpr u64 XSTATE_FP = 1, XSTATE_SSE = 2, XSTATE_FP_SSE = XSTATE_FP | XSTATE_SSE;
constexpr unsigned XSAVE_HEADER_OFFSET = 512, XSAVE_HEADER_SIZE = 64;
constexpr unsigned XSAVE_MIN_SIZE = XSAVE_HEADER_OFFSET + XSAVE_HEADER_SIZE;
constexpr u32 X86_CR4_OSXSAVE = 0x40000;
// The signal frame's FPU area: the legacy environment, the status and
// magic words, then the image at FRAME_IMAGE_OFFSET; with XSAVE the
// image's software-reserved bytes hold the block below and the area ends
// with magic2.
constexpr unsigned FRAME_IMAGE_OFFSET = 112;
constexpr unsigned FXSAVE_SW_RESERVED_OFFSET = 464;
constexpr u32 FP_XSTATE_MAGIC1 = 0x46505853, FP_XSTATE_MAGIC2 = 0x46505845;
constexpr unsigned FP_XSTATE_MAGIC2_SIZE = 4;
struct xsave_sw_reserved {
	u32 magic1;
	u32 extended_size;   // the whole FPU area of the frame, magic2 included
	u64 xstate_bv;
	u32 xstate_size;     // the XSAVE image's size
	u32 padding[7];
};
static_assert(sizeof(xsave_sw_reserved) == 48);
static_assert(FXSAVE_SW_RESERVED_OFFSET + sizeof(xsave_sw_reserved) == XSAVE_HEADER_OFFSET);
extern bool fpu_xsave_in_use;
extern u64 xsave_features_mask;
extern xsave_sw_reserved xsave_sw_block;
void xsave_features_init();

extern unsigned fpu_state_size;
extern unsigned fpu_frame_size;
extern u32 mxcsr_mask_supported;

// The context whose state the FPU instructions of the running code use.
// Until tasks exist the boot code owns one; tests switch between others.
fpu_context* fpu_current();
void fpu_current_set(fpu_context* ctx);
// What a context switch does for the outgoing context: save live state
// into its area and set CR0.TS, so the next FPU instruction traps.
void fpu_switch_out(fpu_context* ctx);
// What it does for the incoming one: make it current, and load its state
// at once when it used the FPU in more than FPU_EAGER_AFTER slices in a row.
constexpr u8 FPU_EAGER_AFTER = 5;
void fpu_switch_in(fpu_context* ctx);
// The context fpu_current returns (never null).
extern fpu_context* fpu_current_context;
// Both at a task switch, with interrupts off: prev's live bit is in owner
// (the task switched away from; the switch already runs on the next
// task's stack), and next is not null.  In line: a switch between tasks
// that did not use the FPU in their slices is a counter cleared, CR0.TS
// set and the current context changed; the save and the eager load are
// the calls.
void fpu_switch_save_live(fpu_context* prev, thread_info_block* owner);
void fpu_switch_load_eager(fpu_context* next);
[[gnu::always_inline]] inline void fpu_switch_tasks(fpu_context* prev, thread_info_block* owner, fpu_context* next)
{
	if ((owner->status & TS_USEDFPU) && prev->state)
		fpu_switch_save_live(prev, owner);
	else
		prev->fpu_counter = 0;
	stts();
	fpu_current_context = next;
	if (next->has_state && next->fpu_counter > FPU_EAGER_AFTER)
		fpu_switch_load_eager(next);
}
// The live bit (status word bit 0) of the current thread.
bool fpu_state_live();

[[nodiscard]] int fpu_state_init(fpu_context* ctx);
// The x87 environment and registers as user space sees them (signal
// frames, core dumps, the tracer): control, status and tag words,
// instruction offset, code selector (opcode in its upper half), operand
// offset and selector, then the 8 registers of 10 bytes.
struct fpu_legacy_record {
	u32 cwd, swd, twd, fip, fcs, foo, fos;
	u8 st_space[80];
};
static_assert(sizeof(fpu_legacy_record) == 108);
// For a core dump: the legacy record of a context that has used the FPU
// and, with FXSR, its 512-byte FXSAVE image; the current context's
// registers are saved first.  0 none, 1 legacy only, 2 both.
int dump_fpu(fpu_context* ctx, bool is_current, fpu_legacy_record* legacy, u8* fx);
struct task_struct;
// Frees the task's FPU state (the task then has none); the same for a
// context of its own.
void thread_xstate_free(task_struct* t);
void fpu_context_free(fpu_context* ctx);
asmlinkage void math_state_restore();
void fpu_boot_init();
int fpu_fdiv_bug_check();

// The tracer's register sets of a stopped task: the 108-byte legacy
// record and the 512-byte FXSR image (-ENODEV without FXSR).
struct task_struct;
[[nodiscard]] int fpu_regset_legacy_get(task_struct* t, void* out);
[[nodiscard]] int fpu_regset_legacy_set(task_struct* t, const void* in);
[[nodiscard]] int fpu_regset_fxsr_get(task_struct* t, void* out);
[[nodiscard]] int fpu_regset_fxsr_set(task_struct* t, const void* in);
