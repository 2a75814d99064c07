// The processor record and CPU capability bits.
#pragma once
#include <zuvex/types.h>
#include <zuvex/user_ptr.h>

constexpr int NCAPINTS = 9;

// Capability bits, word*32 + bit; word 0 is CPUID leaf 1 EDX.
constexpr int X86_FEATURE_FPU = 0 * 32 + 0;
constexpr int X86_FEATURE_VME = 0 * 32 + 1;
constexpr int X86_FEATURE_DE = 0 * 32 + 2;
constexpr int X86_FEATURE_APIC = 0 * 32 + 9;
constexpr int X86_FEATURE_MCE = 0 * 32 + 7;
constexpr int X86_FEATURE_MCA = 0 * 32 + 14;
constexpr int X86_FEATURE_PN = 0 * 32 + 18;
constexpr int X86_FEATURE_CLFLSH = 0 * 32 + 19;
constexpr int X86_FEATURE_XMM2 = 0 * 32 + 26;
constexpr int X86_FEATURE_CXMMX = 3 * 32 + 0;
constexpr int X86_FEATURE_K6_MTRR = 3 * 32 + 1;
constexpr int X86_FEATURE_CYRIX_ARR = 3 * 32 + 2;
constexpr int X86_FEATURE_CENTAUR_MCR = 3 * 32 + 3;
constexpr int X86_FEATURE_CONSTANT_TSC = 3 * 32 + 8;
constexpr int X86_FEATURE_TSC_RELIABLE = 3 * 32 + 23;
constexpr int X86_FEATURE_NONSTOP_TSC = 3 * 32 + 24;
constexpr int X86_FEATURE_NOPL = 3 * 32 + 20;
constexpr int X86_FEATURE_AMDC1E = 3 * 32 + 21;
constexpr int X86_FEATURE_XSAVE = 4 * 32 + 26;
constexpr int X86_FEATURE_HYPERVISOR = 4 * 32 + 31;
constexpr int X86_FEATURE_IDA = 7 * 32 + 0;
constexpr int X86_FEATURE_PSE = 0 * 32 + 3;
constexpr int X86_FEATURE_TSC = 0 * 32 + 4;
constexpr int X86_FEATURE_MSR = 0 * 32 + 5;
constexpr int X86_FEATURE_PAE = 0 * 32 + 6;
constexpr int X86_FEATURE_CX8 = 0 * 32 + 8;
constexpr int X86_FEATURE_SEP = 0 * 32 + 11;
constexpr int X86_FEATURE_MTRR = 0 * 32 + 12;
constexpr int X86_FEATURE_PGE = 0 * 32 + 13;
constexpr int X86_FEATURE_CMOV = 0 * 32 + 15;
constexpr int X86_FEATURE_FXSR = 0 * 32 + 24;
constexpr int X86_FEATURE_XMM = 0 * 32 + 25;
constexpr int X86_FEATURE_3DNOW = 1 * 32 + 31;
constexpr int X86_FEATURE_K8 = 3 * 32 + 4;
constexpr int X86_FEATURE_K7 = 3 * 32 + 5;
// AMD's FXSAVE leaves the last instruction and data pointers of an older
// exception in place: the save clears them with a load of its own.
constexpr int X86_FEATURE_FXSAVE_LEAK = 3 * 32 + 10;
constexpr int X86_FEATURE_LFENCE_RDTSC = 3 * 32 + 17;

// Vendor numbers of the processor record.
constexpr int VENDOR_INTEL = 0, VENDOR_CYRIX = 1, VENDOR_AMD = 2, VENDOR_UMC = 3,
	VENDOR_CENTAUR = 5, VENDOR_TRANSMETA = 7, VENDOR_NSC = 8, VENDOR_UNKNOWN = 0xff;

struct x86_cpu_info {
	u8 family;
	u8 vendor;
	u8 model;
	u8 stepping;
	int cpuid_level;       // -1 when the processor has no CPUID
	u32 x86_capability[NCAPINTS];
	char vendor_id[16];
	char model_id[64];
	int fpu_present;      // hard-math flag: an FPU is present (cleared by no387)
	// Set by the full identification.
	u32 extended_cpuid_level;
	int cache_size;       // KB, -1 unknown
	int cache_alignment;
	u32 x86_power;
	unsigned long loops_per_jiffy;
	u16 max_cores;
	u16 apicid, initial_apicid;
	u16 clflush_size;
	u32 hypervisor_vendor;
	u8 wp_works_ok, hlt_works_ok, fdiv_bug, f00f_bug, coma_bug;
	u8 x86_virt_bits, x86_phys_bits, x86_coreid_bits;
};

extern x86_cpu_info boot_cpu_data;
extern u32 cleared_cpu_caps[NCAPINTS];

inline bool cpu_has(const x86_cpu_info* c, int bit)
{
	return c->x86_capability[bit / 32] & (1u << (bit % 32));
}
inline void set_cpu_cap(x86_cpu_info* c, int bit)
{
	c->x86_capability[bit / 32] |= 1u << (bit % 32);
}
inline void clear_cpu_cap(x86_cpu_info* c, int bit)
{
	c->x86_capability[bit / 32] &= ~(1u << (bit % 32));
}
inline void setup_clear_cpu_cap(int bit)
{
	clear_cpu_cap(&boot_cpu_data, bit);
	cleared_cpu_caps[bit / 32] |= 1u << (bit % 32);
}

inline void cpuid(u32 leaf, u32* a, u32* b, u32* c, u32* d)
{
	asm volatile("cpuid" : "=a"(*a), "=b"(*b), "=c"(*c), "=d"(*d) : "0"(leaf), "2"(0));
}
inline u32 cpuid_eax(u32 leaf) { u32 a, b, c, d; cpuid(leaf, &a, &b, &c, &d); return a; }
inline u32 read_cr0() { u32 v; asm volatile("movl %%cr0, %0" : "=r"(v)); return v; }
inline void write_cr0(u32 v) { asm volatile("movl %0, %%cr0" : : "r"(v) : "memory"); }
inline u32 read_cr4() { u32 v; asm volatile("movl %%cr4, %0" : "=r"(v)); return v; }
inline void write_cr4(u32 v) { asm volatile("movl %0, %%cr4" : : "r"(v) : "memory"); }
inline void clts() { asm volatile("clts" ::: "memory"); }
constexpr u32 X86_CR0_PE = 0x1, X86_CR0_MP = 0x2, X86_CR0_EM = 0x4, X86_CR0_TS = 0x8, X86_CR0_ET = 0x10,
	X86_CR0_NE = 0x20, X86_CR0_WP = 0x10000, X86_CR0_AM = 0x40000, X86_CR0_NW = 0x20000000,
	X86_CR0_CD = 0x40000000, X86_CR0_PG = 0x80000000;
inline void stts() { write_cr0(read_cr0() | X86_CR0_TS); }
constexpr u32 X86_CR4_VME = 0x1, X86_CR4_PVI = 0x2, X86_CR4_TSD = 0x4, X86_CR4_DE = 0x8,
	X86_CR4_PSE = 0x10, X86_CR4_MCE = 0x40, X86_CR4_PGE = 0x80, X86_CR4_OSFXSR = 0x200, X86_CR4_OSXMMEXCPT = 0x400;

// The kernel's image of CR4: the bits every processor start-up sets again.
extern unsigned long mmu_cr4_features;
inline void set_in_cr4(u32 bits)
{
	mmu_cr4_features |= bits;
	write_cr4(read_cr4() | bits);
}
inline void clear_in_cr4(u32 bits)
{
	mmu_cr4_features &= ~bits;
	write_cr4(read_cr4() & ~bits);
}

void cpu_early_identify();
// Where the identification and the vendor set-up read CPUID leaves, read
// and write MSRs and configuration ports and probe the processor: the
// processor itself, or a test's crafted answers.  The MSR calls are the
// fault-protected ones (false for a register the processor lacks).  The
// last three are the set-up's effects outside the processor record.
struct cpu_register_source {
	void (*cpuid)(u32 leaf, u32* a, u32* b, u32* c, u32* d);
	bool (*msr_read)(u32 msr, u64* v);
	bool (*msr_write)(u32 msr, u64 v);
	u8 (*port_in)(u16 port);
	void (*port_out)(u16 port, u8 v);
	u32 (*port_in32)(u16 port);
	void (*port_out32)(u16 port, u32 v);
	// Which of `bits` of EFLAGS software can toggle (ID: the CPUID
	// instruction exists; AC: a 486 or later).
	u32 (*eflags_toggle)(u32 bits);
	// Whether a division of 5 by 2 leaves the arithmetic flags alone,
	// which tells a Cyrix processor without CPUID from the others.
	bool (*div_keeps_flags)();
	u16 (*pci_conf_read16)(int bus, int slot, int func, int offset);
	void (*cr0_set)(u32 bits);
	void (*tsc_unstable)(const char* reason);
	void (*delay_recalibrate)();
};
extern const cpu_register_source native_cpu_registers;
extern const cpu_register_source* cpu_registers;
inline void cpu_registers_cpuid(u32 leaf, u32* a, u32* b, u32* c, u32* d)
{
	cpu_registers->cpuid(leaf, a, b, c, d);
}
// Everything `cpu_identify` does but the machine-check set-up (which acts
// on the processor itself): every register it reads goes through
// `cpu_registers`; returns the vendor record's name.
const char* cpu_identify_core(x86_cpu_info* c);
// The vendor set-up steps that consult model-specific registers.
void intel_cpuid_limit_clear(x86_cpu_info* c);
void intel_p4_erratum_037(x86_cpu_info* c);
void amd_k7_setup(x86_cpu_info* c);
void amd_k6_setup(x86_cpu_info* c, unsigned long mbytes);

// The debugfs directory "x86" (null when debugfs could not make it).
struct dentry;
extern dentry* arch_debugfs_dir;
// An early Pentium Pro with the memory erratum (prints the work-around line).
bool ppro_with_ram_bug();
void cpu_identify(x86_cpu_info* c);
// The boot processor's identification, then the fast system-call set-up
// that depends on it (the vDSO image and the SYSENTER registers).
void boot_cpu_identify();
void cpu_print_identity(const x86_cpu_info* c);
void boot_cpu_bug_check();

[[noreturn]] inline void cpu_halt_forever()
{
	for (;;)
		asm volatile("cli; hlt");
}

// The per-task processor state a fork copies and a switch loads: the TLS
// descriptors (arch/x86/kernel/tls.cpp) and the I/O permission bitmap
// (arch/x86/kernel/ioport.cpp).
struct task_struct;
struct entry_regs;
void tls_copy_for_fork(task_struct* p, const entry_regs* regs, int* err);
void tls_load_for_task(task_struct* next);
// The I/O permission bitmap: one bit per port of 65536.
constexpr unsigned IO_BITMAP_BYTES = 8192;
void io_bitmap_copy_for_fork(task_struct* p, int* err);
void io_bitmap_release(task_struct* p);
void io_bitmap_switch(task_struct* prev, task_struct* next);

// The TLS descriptors through the tracing calls (arch/x86/kernel/tls.cpp).
struct descriptor_info;
int tls_descriptor_write(task_struct* p, int idx, user_ptr<const descriptor_info> u_info);
int tls_descriptor_read(task_struct* p, int idx, user_ptr<descriptor_info> u_info);

// The task state segment every task runs with (arch/x86/kernel/tss.cpp).
struct hw_tss {
	u16 back_link, _b;
	u32 sp0;
	u16 ss0, _s0;
	u32 sp1;
	u16 ss1, _s1;
	u32 sp2;
	u16 ss2, _s2;
	u32 cr3, ip, flags, ax, cx, dx, bx, sp, bp, si, di;
	u16 es, _es, cs, _cs, ss, _ss, ds, _ds, fs, _fs, gs, _gs, ldt, _ldt;
	u16 trace, io_bitmap_base;
};
static_assert(sizeof(hw_tss) == 104);

// The running task's I/O permission bitmap follows the segment (one bit a
// port, set = denied) and one all-ones byte after it, inside the limit.
struct hw_tss_with_io_bitmap : hw_tss {
	u32 io_bitmap[2048 + 1];
};
extern "C" hw_tss_with_io_bitmap main_tss;

// The TSS's kernel stack (in line: every switch sets it).
inline void tss_sp0_set(unsigned long sp0) { main_tss.sp0 = static_cast<u32>(sp0); }
// The TSS's I/O bitmap, copied in on the first port access that faults
// (preemption off for all four).  At a switch: valid when `next` owns the
// bitmap in place, else lazy for a task with a bitmap, else none.
void tss_io_bitmap_switch(const task_struct* next);
// The running task changed its bitmap: the next port access copies it.
void tss_io_bitmap_changed();
// From the general-protection trap: true when the fault came from the lazy
// offset and `t`'s bitmap is now in place (the instruction is retried).
[[nodiscard]] bool tss_io_bitmap_fault_fixup(const task_struct* t);
// `t` drops its bitmap: its bytes in the TSS are closed again.
void tss_io_bitmap_release(const task_struct* t);

// Whether the task may read the time-stamp counter (PR_GET_TSC, PR_SET_TSC;
// arch/x86/kernel/process_32.cpp).
int task_tsc_mode_get(user_ptr<unsigned> mode_out);
int task_tsc_mode_set(unsigned long mode);

// cachesize=: the cache size in KB to report, 0 when not given
// (arch/x86/kernel/cpu/common.cpp; the cache-size code reads it too).
extern unsigned cachesize_override;
