// The stack walker behind oops reports, dump_stack and other dumpers.
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <zuvex/extable.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/panic.h>
#include <zuvex/sched.h>
#include <zuvex/start.h>

// Prints raw stack words and call traces. `dump_trace` is the core: it scans a stack, follows the
// link to the one it interrupted, and passes what it finds to the callbacks of a `stacktrace_ops`.
// The printing callbacks here receive the log-level prefix as their `data` pointer.
// `task_stack_show` goes through `stack_dump_words` for the words and then `trace_print` for the
// trace, while `dump_stack` prints a header and goes straight to `trace_print`.
int kstack_depth_to_print = 24;
unsigned code_bytes = 64;


namespace {

// The object must lie above the block's base and may end exactly at its top. With a THREAD_SIZE of
// 8192 and a base of 0xc1000000, a 4-byte word at 0xc1001ffc passes and one at 0xc1002000 does
// not.
bool valid_stack_ptr(thread_info_block* tinfo, const void* p, size_t size)
{
	auto t = reinterpret_cast<unsigned long>(tinfo);
	auto a = reinterpret_cast<unsigned long>(p);
	return a > t && a + size <= t + THREAD_SIZE;
}

// Walks one stack: every kernel text address on it is reported, reliable
// when it is the return address of the frame-pointer chain.
unsigned long walk_one_stack(thread_info_block* tinfo, unsigned long* stack, unsigned long bp,
	const stacktrace_ops* ops, void* data)
{
	// A frame holds the caller's saved frame pointer in word 0 and the return address in word 1,
	// hence the comparisons with `frame + 1`.
	unsigned long* frame = reinterpret_cast<unsigned long*>(bp);
	while (valid_stack_ptr(tinfo, stack, sizeof(*stack))) {
		unsigned long addr = *stack;
		if (is_kernel_text_address(addr)) {
			// With `bp` 0 there is no chain to compare against, so addresses are reported as
			// reliable.
			if (stack == frame + 1 || !bp) {
				ops->address(data, addr, 1);
				if (stack == frame + 1) {
					// The frame is dereferenced only once the scan has reached the word above it,
					// so a bad saved pointer is not followed at once. The scan only moves up; a
					// nonzero link pointing below it never matches, and later addresses are
					// reported as unreliable.
					frame = reinterpret_cast<unsigned long*>(*frame);
					bp = reinterpret_cast<unsigned long>(frame);
				}
			} else {
				ops->address(data, addr, 0);
			}
		}
		stack++;
	}
	// Handed back so that the chain can continue on the next stack.
	return bp;
}

void print_trace_warning(void* data, const char* msg)
{
	printk("%s%s\n", static_cast<const char*>(data), msg);
}

void print_trace_warning_symbol(void* data, const char* msg, unsigned long symbol)
{
	printk("%s%s%pS\n", static_cast<const char*>(data), msg, reinterpret_cast<void*>(symbol));
}

// Returning 0 lets the walk go on to the next stack; `dump_trace` stops on a negative value.
int print_trace_stack(void* data, const char* name)
{
	printk("%s <%s> ", static_cast<const char*>(data), name);
	return 0;
}

void print_trace_address(void* data, unsigned long addr, int reliable)
{
	printk("%s [<%p>] %s%pS\n", static_cast<const char*>(data), reinterpret_cast<void*>(addr),
		reliable ? "" : "? ", reinterpret_cast<void*>(addr));
}

// Initialised by position, so the order must follow the field order of `stacktrace_ops`.
const stacktrace_ops print_trace_ops = {
	print_trace_warning, print_trace_warning_symbol, print_trace_address, print_trace_stack,
};

} // namespace

void dump_trace(void* task, entry_regs* regs, unsigned long* stack, unsigned long bp,
	const stacktrace_ops* ops, void* data)
{
	// Only the address matters: it marks the current stack position when neither `stack` nor
	// `regs` gives one.
	unsigned long dummy;
	if (!stack) {
		stack = &dummy;
		if (regs)
			stack = reinterpret_cast<unsigned long*>(kernel_stack_pointer(regs));
	}
	if (!bp) {
		if (regs)
			bp = regs->ebp;
		else
			bp = reinterpret_cast<unsigned long>(__builtin_frame_address(0));
	}
	for (;;) {
		// The thread block sits at the bottom of its THREAD_SIZE-aligned stack, so masking any
		// address in the stack finds it: with 8192, 0xc1235e40 gives 0xc1234000.
		auto* tinfo = reinterpret_cast<thread_info_block*>(reinterpret_cast<unsigned long>(stack) &
			~(THREAD_SIZE - 1));
		bp = walk_one_stack(tinfo, stack, bp, ops, data);
		// Interrupt stacks record the stack they interrupted.
		stack = reinterpret_cast<unsigned long*>(tinfo->previous_esp);
		if (!stack)
			break;
		if (ops->stack(data, "IRQ") < 0)
			break;
	}
}

void trace_print(entry_regs* regs, unsigned long* stack, unsigned long bp, const char* log_lvl)
{
	printk("%sCall Trace:\n", log_lvl);
	dump_trace(nullptr, regs, stack, bp, &print_trace_ops, const_cast<char*>(log_lvl));
}

void stack_dump_words(void* task, entry_regs* regs, unsigned long* sp, unsigned long bp,
	const char* log_lvl)
{
	unsigned long dummy;
	if (!sp)
		sp = &dummy;
	unsigned long end = (reinterpret_cast<unsigned long>(sp) & ~(THREAD_SIZE - 1)) + THREAD_SIZE;
	unsigned long* stack = sp;
	printk("%s", log_lvl);
	for (int i = 0; i < kstack_depth_to_print; i++) {
		// Tests the end of the next word, so the last word of the stack is still printed and
		// nothing past it is read.
		if (reinterpret_cast<unsigned long>(stack + 1) > end)
			break;
		// Row 0 already has its prefix; the default 24 words make three rows of eight.
		if (i && (i % 8) == 0)
			printk("\n%s", log_lvl);
		printk(" %08lx", *stack++);
	}
	printk("\n");
	// Passes `sp`, as `stack` has moved past the printed words.
	trace_print(regs, sp, bp, log_lvl);
}

void task_stack_show(void* task, unsigned long* sp)
{
	stack_dump_words(task, nullptr, sp, 0, "");
}

void dump_stack()
{
	// Cuts two pieces out of the banner: the release after "Zuvex version " and the word starting
	// at "#". A piece whose end is not found gets length 0 and prints as nothing.
	const char* ver = strstr(zuvex_banner, " #");
	const char* rel = zuvex_banner + strlen("Zuvex version ");
	const char* rel_end = strchr(rel, ' ');
	const char* ver_end = ver ? strchr(ver + 1, ' ') : nullptr;
	printk("Pid: %d, comm: %.20s %s %.*s %.*s\n", current_pid(),
		current_comm(), tainted_flags_string(),
		rel_end ? static_cast<int>(rel_end - rel) : 0, rel,
		ver && ver_end ? static_cast<int>(ver_end - ver - 1) : 0, ver ? ver + 1 : "");
	unsigned long stack;
	trace_print(nullptr, &stack, reinterpret_cast<unsigned long>(__builtin_frame_address(0)), "");
}
