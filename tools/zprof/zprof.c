/* A QEMU TCG plugin that counts the guest instructions executed at each
 * address, for tools/zprof.  QEMU loads it with
 *   -plugin zprof.so,out=FILE[,entry=ADDR]
 * Counting starts at the first execution of ADDR (the kernel's entry,
 * for the start-up figure) or, without entry=, at the first marker
 * instruction (xchg %bx,%bx, bytes 66 87 db, which the benchmark executes
 * around the loop it times) and stops at the next marker.  With entry=,
 * counting stops at the first instruction run below the kernel's address
 * space once the kernel's own addresses were seen (the first user-mode
 * instruction).  windows=K or windows=K-L counts only the K-th (to L-th)
 * pair of markers, numbered from 1.  focus=ADDR also sums, per call site
 * of the function at ADDR, the calls and all instructions run inside
 * them (see focus_exec); with inside=1 as well, the per-address counts
 * cover only what runs inside those calls.  At exit FILE gets one
 * "address count" line per executed address and a "total N" line.
 *
 * The declarations below are the few calls of QEMU's plugin interface
 * (version 1, QEMU 7.x) this plugin uses. */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct {
	const char* target_name;
	struct {
		int min, cur;
	} version;
	bool system_emulation;
	union {
		struct {
			int smp_vcpus, max_vcpus;
		} system;
	};
} qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS };

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

extern void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t, void (*)(qemu_plugin_id_t, struct qemu_plugin_tb*));
extern void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb*, void (*)(unsigned int, void*),
						 enum qemu_plugin_cb_flags, void*);
extern void qemu_plugin_register_vcpu_insn_exec_cb(struct qemu_plugin_insn*, void (*)(unsigned int, void*),
						   enum qemu_plugin_cb_flags, void*);
extern size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb*);
extern struct qemu_plugin_insn* qemu_plugin_tb_get_insn(const struct qemu_plugin_tb*, size_t);
extern uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn*);
extern const void* qemu_plugin_insn_data(const struct qemu_plugin_insn*);
extern size_t qemu_plugin_insn_size(const struct qemu_plugin_insn*);
extern void qemu_plugin_register_atexit_cb(qemu_plugin_id_t, void (*)(qemu_plugin_id_t, void*), void*);

#define KERNEL_BASE 0xc0000000u

/* One translated block: its instructions' addresses and its execution count. */
struct block {
	struct block* next;
	uint64_t execs;
	unsigned n;
	bool kernel;
	uint32_t end; /* the address after its last instruction */
	uint32_t pc[];
};

static struct block* blocks;
static const char* out_path;
static uint64_t entry;
static bool have_entry, counting, seen_kernel, done;
static uint64_t markers;
static uint64_t first_window = 1, last_window = ~0ull;
static uint32_t stop_pc;

/* focus=ADDR: inclusive counts per call site of the function at ADDR.
 * A call is entered when ADDR starts a block and ends when the block
 * after the caller's (the return address) runs; calls made meanwhile,
 * nested ones included, belong to the outermost.  Everything executed in
 * between counts, switches to other tasks included. */
#define MAX_SITES 4096
static uint32_t focus;
static bool have_focus, only_inside;
static struct block* prev_block;
static uint32_t focus_ret;
static bool in_focus;
static struct site {
	uint32_t ret;
	uint64_t calls, count;
} sites[MAX_SITES];
static unsigned n_sites;
static struct site* cur_site;

static void focus_exec(struct block* b)
{
	if (in_focus) {
		if (b->pc[0] == focus_ret) {
			in_focus = false;
		} else {
			cur_site->count += b->n;
			prev_block = b;
			return;
		}
	}
	if (b->pc[0] == focus && prev_block) {
		uint32_t ret = prev_block->end;
		unsigned i;
		for (i = 0; i < n_sites && sites[i].ret != ret; i++)
			;
		if (i == n_sites && n_sites < MAX_SITES)
			sites[n_sites++].ret = ret;
		if (i < MAX_SITES) {
			cur_site = &sites[i];
			cur_site->calls++;
			cur_site->count += b->n;
			focus_ret = ret;
			in_focus = true;
		}
	}
	prev_block = b;
}

static void block_exec(unsigned int vcpu, void* udata)
{
	struct block* b = udata;
	if (have_entry && !done) {
		if (!counting && b->pc[0] == entry)
			counting = true;
		if (counting) {
			if (b->kernel)
				seen_kernel = true;
			else if (seen_kernel && b->pc[0] < KERNEL_BASE) {
				counting = false;
				done = true;
				stop_pc = b->pc[0];
				return;
			}
		}
	}
	if (counting) {
		if (have_focus)
			focus_exec(b);
		if (!only_inside || in_focus)
			b->execs++;
	}
}

static void marker_exec(unsigned int vcpu, void* udata)
{
	if (have_entry)
		return;
	markers++;
	uint64_t window = (markers + 1) / 2;
	counting = (markers & 1) && window >= first_window && window <= last_window;
}

static void tb_trans(qemu_plugin_id_t id, struct qemu_plugin_tb* tb)
{
	size_t n = qemu_plugin_tb_n_insns(tb);
	struct block* b = calloc(1, sizeof(*b) + n * sizeof(uint32_t));
	if (!b)
		abort();
	b->n = n;
	for (size_t i = 0; i < n; i++) {
		struct qemu_plugin_insn* insn = qemu_plugin_tb_get_insn(tb, i);
		b->pc[i] = (uint32_t)qemu_plugin_insn_vaddr(insn);
		const unsigned char* d = qemu_plugin_insn_data(insn);
		if (qemu_plugin_insn_size(insn) == 3 && d[0] == 0x66 && d[1] == 0x87 && d[2] == 0xdb)
			qemu_plugin_register_vcpu_insn_exec_cb(insn, marker_exec, QEMU_PLUGIN_CB_NO_REGS, NULL);
	}
	b->kernel = b->pc[0] >= KERNEL_BASE;
	b->end = b->pc[n - 1] + (uint32_t)qemu_plugin_insn_size(qemu_plugin_tb_get_insn(tb, n - 1));
	b->next = blocks;
	blocks = b;
	qemu_plugin_register_vcpu_tb_exec_cb(tb, block_exec, QEMU_PLUGIN_CB_NO_REGS, b);
}

static int cmp_u32(const void* a, const void* b)
{
	uint32_t x = *(const uint32_t*)a, y = *(const uint32_t*)b;
	return x < y ? -1 : x > y;
}

/* Sums the counts per address: the same address may lie in several blocks. */
static void at_exit(qemu_plugin_id_t id, void* p)
{
	size_t n = 0;
	for (struct block* b = blocks; b; b = b->next)
		if (b->execs)
			n += b->n;
	struct {
		uint32_t pc;
		uint32_t pad;
		uint64_t count;
	}* rows = malloc((n ? n : 1) * sizeof(*rows));
	size_t k = 0;
	uint64_t total = 0;
	for (struct block* b = blocks; b; b = b->next)
		if (b->execs)
			for (unsigned i = 0; i < b->n; i++) {
				rows[k].pc = b->pc[i];
				rows[k].count = b->execs;
				total += b->execs;
				k++;
			}
	qsort(rows, k, sizeof(*rows), cmp_u32);
	FILE* f = fopen(out_path, "w");
	if (!f)
		return;
	for (size_t i = 0; i < k;) {
		uint64_t c = 0;
		size_t j = i;
		for (; j < k && rows[j].pc == rows[i].pc; j++)
			c += rows[j].count;
		fprintf(f, "%08x %llu\n", rows[i].pc, (unsigned long long)c);
		i = j;
	}
	fprintf(f, "total %llu\nmarkers %llu\n", (unsigned long long)total, (unsigned long long)markers);
	if (done)
		fprintf(f, "stop %08x\n", stop_pc);
	for (unsigned i = 0; i < n_sites; i++)
		fprintf(f, "site %08x %llu %llu\n", sites[i].ret, (unsigned long long)sites[i].calls,
			(unsigned long long)sites[i].count);
	fclose(f);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
							       int argc, char** argv)
{
	for (int i = 0; i < argc; i++) {
		if (!strncmp(argv[i], "out=", 4))
			out_path = argv[i] + 4;
		else if (!strncmp(argv[i], "entry=", 6)) {
			entry = strtoull(argv[i] + 6, NULL, 0);
			have_entry = true;
		} else if (!strncmp(argv[i], "focus=", 6)) {
			focus = (uint32_t)strtoull(argv[i] + 6, NULL, 0);
			have_focus = true;
		} else if (!strcmp(argv[i], "inside=1")) {
			only_inside = true;
		} else if (!strncmp(argv[i], "windows=", 8)) {
			char* end;
			first_window = strtoull(argv[i] + 8, &end, 0);
			last_window = *end == '-' ? strtoull(end + 1, NULL, 0) : first_window;
		} else {
			fprintf(stderr, "zprof: unknown argument %s\n", argv[i]);
			return -1;
		}
	}
	if (!out_path) {
		fprintf(stderr, "zprof: out=FILE is needed\n");
		return -1;
	}
	qemu_plugin_register_vcpu_tb_trans_cb(id, tb_trans);
	qemu_plugin_register_atexit_cb(id, at_exit, NULL);
	return 0;
}
