// The slab and vmalloc services that may sleep refuse interrupt context
// with a BUG (kmem_cache_create, _shrink, _shrink_all, _destroy; the
// vmalloc area calls, vfree, vunmap): each once from interrupt context,
// where the BUG must fire, and once from the thread, where it must not.
// A die-chain probe reports the BUG, counts it and returns from the call
// (each check comes before the call takes anything; a BUG site is no
// return, so the code after its ud2 cannot be run).
#include <asm/ptrace.h>
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/notifier.h>
#include <zuvex/preempt.h>
#include <zuvex/slab.h>
#include <zuvex/vmalloc.h>

extern "C" {
// Calls fn; 0 when it returned, 1 when a BUG in it was escaped from.
int ktest_bug_catch_call(void (*fn)());
void ktest_bug_escape();
unsigned long ktest_bug_escape_esp;
}

asm(".text\n"
    ".globl ktest_bug_catch_call\n"
    "ktest_bug_catch_call:\n\t"
    "pushl %ebp\n\tpushl %ebx\n\tpushl %esi\n\tpushl %edi\n\t"
    "movl %esp, ktest_bug_escape_esp\n\t"
    "movl 20(%esp), %eax\n\t"
    "call *%eax\n\t"
    "xorl %eax, %eax\n\t"
    "jmp 1f\n"
    ".globl ktest_bug_escape\n"
    "ktest_bug_escape:\n\t"
    "movl ktest_bug_escape_esp, %esp\n\t"
    "movl $1, %eax\n"
    "1:\tpopl %edi\n\tpopl %esi\n\tpopl %ebx\n\tpopl %ebp\n\t"
    "ret\n");

namespace {

int bugs_hit;

int bug_counter(notifier*, unsigned long event, void* data)
{
	auto* a = static_cast<die_event_args*>(data);
	if (event != DIE_TRAP || a->trapnr != 6 || bug_report_trap(a->regs->eip, a->regs) != BUG_TRAP_TYPE_BUG)
		return NOTIFIER_RESULT_DONE;
	bugs_hit++;
	a->regs->eip = reinterpret_cast<unsigned long>(ktest_bug_escape);
	return NOTIFIER_RESULT_STOP;
}

// Interrupt context as the checks see it: the hardware-interrupt count
// raised on this thread.
struct irq_context {
	irq_context() { add_preempt_count(HARDIRQ_OFFSET); }
	~irq_context() { sub_preempt_count(HARDIRQ_OFFSET); }
	irq_context(const irq_context&) = delete;
	irq_context& operator=(const irq_context&) = delete;
};

// The cache the calls work on: the thread pass makes and destroys its
// own; the interrupt pass gets one made before and destroyed after it.
kmem_cache* made;
kmem_cache* created;

void do_cache_create() { created = kmem_cache_create("ktest_irqctx", 64, 0, 0, nullptr); if (!made) made = created; }
void do_cache_shrink() { (void)kmem_cache_shrink(made); }
void do_cache_shrink_all() { kmem_cache_shrink_all(); }
void do_cache_destroy() { kmem_cache_destroy(made); made = nullptr; }
void do_vfree() { vfree(nullptr); }
void do_vunmap() { vunmap(nullptr); }
void* mapped;
void do_vmalloc() { mapped = vmalloc(PAGE_SIZE); }

void allocation_in_interrupt_context_bugs(ktest_ctx* t)
{
	notifier nb = { bug_counter, nullptr, 0 };
	KT_ASSERT_EQ(t, register_die_notifier(&nb), 0);
	struct {
		const char* name;
		void (*call)();
	} cases[] = {
		{ "kmem_cache_create", do_cache_create },
		{ "kmem_cache_shrink", do_cache_shrink },
		{ "kmem_cache_shrink_all", do_cache_shrink_all },
		{ "kmem_cache_destroy", do_cache_destroy },
		{ "vmalloc", do_vmalloc },
		{ "vfree", do_vfree },
		{ "vunmap", do_vunmap },
	};
	for (int pass = 0; pass < 2; pass++) {
		const bool irq = pass == 1;
		if (irq) {
			made = kmem_cache_create("ktest_irqctx_kept", 64, 0, 0, nullptr);
			KT_EXPECT(t, made);
			if (!made)
				break;
		}
		created = nullptr;
		for (auto& c : cases) {
			bugs_hit = 0;
			int escaped;
			if (irq) {
				ktest_expected_reports expected;
				irq_context ctx;
				escaped = ktest_bug_catch_call(c.call);
			} else {
				escaped = ktest_bug_catch_call(c.call);
			}
			KT_EXPECT_EQ(t, escaped, bugs_hit);
			printk(KERN_INFO "ktest: %s %s: %d BUG reports\n", c.name, irq ? "in interrupt context" : "in a thread",
				bugs_hit);
			KT_EXPECT_EQ(t, bugs_hit, irq ? 1 : 0);
			if (mapped) {
				vfree(mapped);
				mapped = nullptr;
			}
		}
		if (irq) {
			// Refused: neither a new cache nor the kept one destroyed.
			KT_EXPECT(t, created == nullptr);
			KT_EXPECT(t, made != nullptr);
			if (made)
				kmem_cache_destroy(made);
			made = nullptr;
		}
	}
	(void)unregister_die_notifier(&nb);
}

} // namespace

KTEST_SUITE(mm_interrupt_context, KTEST_CASE(allocation_in_interrupt_context_bugs));
