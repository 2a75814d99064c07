// The firmware memory map and the early reservation list: the sanitizer on
// private tables, and the global-map operations, options and queries on a
// saved and restored copy of the boot state.
#include <asm/bootparam.h>
#include <asm/e820.h>
#include <asm/processor.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>

namespace {

// All ones plays two parts in the tables. It is the result expected from the free-area searches
// when nothing fits, and it is an open upper limit: a size written as NONE - start makes start +
// size come to exactly 2^64 - 1 instead of wrapping to a low address.
constexpr u64 NONE = ~0ull;
constexpr u64 K = 1ull << 10, M = 1ull << 20, G = 1ull << 30;

// A map entry written as [start, end) for readability.
struct range {
	u64 start, end;
	u32 type;
};

// Bounds the input and expected layouts as well as the scratch tables in the sanitizer test. Leave
// room for splitting when adding a case, since three nested entries come out as five.
constexpr unsigned MAXR = 8;

// The count is kept beside the array because slots left out of an initializer are zero and would
// otherwise read as empty ranges at address 0. Keep n equal to the number of ranges written.
struct map_layout {
	range r[MAXR];
	unsigned n;
};

// Everything the global operations touch, kept aside while a test runs.
struct boot_state {
	e820_memory_map map, saved;
	bool userdef;
	unsigned long pci_mem_start;
	early_reservation res[EARLY_RES_MAX];
	boot_param_page bp;
	x86_cpu_info cpu;
	u32 caps[NCAPINTS];
};
// There is a single copy, so two guards must not be alive at once. The inner one would save the
// outer test's state over the real boot state, and the outer destructor would then put back the
// wrong data.
boot_state snapshot;

// Saves the global state for the lifetime of the guard, so that early
// returns from KT_ASSERT restore it too.
struct state_guard {
	// Copies first and clears afterwards. The reservation list and userdef start out empty for the
	// test, but e820_map keeps its boot contents, so a test that depends on the map has to load
	// its own after creating the guard.
	state_guard()
	{
		snapshot.map = e820_map;
		snapshot.saved = e820_saved_map;
		snapshot.userdef = userdef;
		snapshot.pci_mem_start = pci_mem_start;
		memcpy(snapshot.res, early_reservations, sizeof(snapshot.res));
		memcpy(&snapshot.bp, &boot_params, sizeof(snapshot.bp));
		snapshot.cpu = boot_cpu_data;
		memcpy(snapshot.caps, cleared_cpu_caps, sizeof(snapshot.caps));
		// A zero end marks a free slot for expect_reservations, so clearing the array gives an
		// empty list. Reservations left from boot would shift the slot numbers and the free areas
		// that the cases expect.
		memset(early_reservations, 0, sizeof(snapshot.res));
		userdef = false;
	}
	// Tests that build the guard inside their loop get here after each case, so the next case
	// again begins from the boot state and saves it anew.
	~state_guard()
	{
		e820_map = snapshot.map;
		e820_saved_map = snapshot.saved;
		userdef = snapshot.userdef;
		pci_mem_start = snapshot.pci_mem_start;
		memcpy(early_reservations, snapshot.res, sizeof(snapshot.res));
		memcpy(&boot_params, &snapshot.bp, sizeof(snapshot.bp));
		boot_cpu_data = snapshot.cpu;
		memcpy(cleared_cpu_caps, snapshot.caps, sizeof(snapshot.caps));
	}
};

// Goes through e820_entry_append, so the entries stand in the order the case lists them, unsorted
// and unmerged, which the tests with unsorted maps rely on. Ends become sizes: [0x9f000, 0x100000)
// is stored with size 0x61000.
void load_map(const map_layout& m)
{
	e820_map.count = 0;
	for (unsigned i = 0; i < m.n; i++)
		e820_entry_append(m.r[i].start, m.r[i].end - m.r[i].start, m.r[i].type);
}

// The subtraction is unsigned, and the wrapping cases use that: start 0xfffffffffffff000 with end
// 0x1000 gives size 0x2000, an entry that runs past 2^64. Slots from n on are not written, so the
// caller must provide them zeroed if it compares whole tables.
void load_table(e820_entry* table, const map_layout& m)
{
	for (unsigned i = 0; i < m.n; i++)
		table[i] = e820_entry{ m.r[i].start, m.r[i].end - m.r[i].start, m.r[i].type };
}

// Compares entries with the expected ranges in address order (operations
// that split entries append the pieces), without merging anything.
void expect_entries(ktest_ctx* t, const char* what, const e820_entry* table, u32 n,
	const map_layout& want)
{
	e820_entry sorted[E820MAX];
	// The count is checked before anything is copied or indexed. Once it equals want.n, the
	// entries fit in sorted and each one has an expected range to be compared with.
	if (n != want.n) {
		ktest_fail(t, __FILE__, __LINE__, "%s: %u entries, want %u", what, n, want.n);
		return;
	}
	memcpy(sorted, table, n * sizeof(e820_entry));
	// Insertion sort on the copy, so the table under test keeps its order. Only a strictly greater
	// address is swapped, which leaves entries with equal addresses in their stored order.
	for (u32 i = 1; i < n; i++)
		for (u32 j = i; j > 0 && sorted[j - 1].addr > sorted[j].addr; j--) {
			e820_entry x = sorted[j];
			sorted[j] = sorted[j - 1];
			sorted[j - 1] = x;
		}
	for (u32 i = 0; i < n; i++) {
		const range& w = want.r[i];
		const e820_entry& e = sorted[i];
		if (e.addr != w.start || e.addr + e.size != w.end || e.type != w.type)
			ktest_fail(t, __FILE__, __LINE__,
				"%s: entry %u is %llx-%llx type %u, want %llx-%llx type %u", what, i,
				e.addr, e.addr + e.size, e.type, w.start, w.end, w.type);
	}
}

// Because the comparison sorts, this cannot show whether the map itself is in order. A test that
// cares about stored order must read e820_map.entries directly, as
// user_map_untouched_without_options does.
void expect_map(ktest_ctx* t, const char* what, const map_layout& want)
{
	expect_entries(t, what, e820_map.entries, e820_map.count, want);
}

constexpr u32 RAM = E820_RAM, RES = E820_RESERVED, ACPI = E820_ACPI, NVS = E820_NVS,
	UNUSABLE = E820_UNUSABLE;

// ---- sanitizer ----

struct sanitize_case {
	const char* name;
	map_layout in;
	// Most entries the sanitizer may write, passed separately from the input count. It can be
	// smaller than the real array so that cutting of the output is testable.
	u32 capacity;
	int ret;
	map_layout out;   // for ret -1: the unchanged input
};

// Where entries overlap, the expected output gives the bytes to the higher type, and equal types
// that touch or overlap become one. With capacity 2, RAM [0, 0x10000) around a reserved [0x4000,
// 0x5000) would need three pieces. The upper RAM piece is lost and the call still returns 0.
constexpr sanitize_case sanitize_cases[] = {
	{ "firmware low-memory overlap",
	  { { { 0, 0xa0000, RAM }, { 0x9f000, 0xa0000, RES } }, 2 }, 8, 0,
	  { { { 0, 0x9f000, RAM }, { 0x9f000, 0xa0000, RES } }, 2 } },
	{ "usable inside reserved disappears",
	  { { { 0x1000, 0x10000, RES }, { 0x2000, 0x3000, RAM } }, 2 }, 8, 0,
	  { { { 0x1000, 0x10000, RES } }, 1 } },
	{ "touching usable ranges merge",
	  { { { 0x1000, 0x2000, RAM }, { 0, 0x1000, RAM } }, 2 }, 8, 0,
	  { { { 0, 0x2000, RAM } }, 1 } },
	{ "touching ranges of different types stay apart",
	  { { { 0, 0x1000, RAM }, { 0x1000, 0x2000, ACPI } }, 2 }, 8, 0,
	  { { { 0, 0x1000, RAM }, { 0x1000, 0x2000, ACPI } }, 2 } },
	{ "identical entries become one",
	  { { { 0, 0x1000, RAM }, { 0, 0x1000, RAM } }, 2 }, 8, 0,
	  { { { 0, 0x1000, RAM } }, 1 } },
	{ "partial overlap goes to the higher type",
	  { { { 0x2000, 0x5000, ACPI }, { 0, 0x3000, RAM } }, 2 }, 8, 0,
	  { { { 0, 0x2000, RAM }, { 0x2000, 0x5000, ACPI } }, 2 } },
	{ "nested types resolve layer by layer",
	  { { { 0, 0x10000, RAM }, { 0x2000, 0x8000, RES }, { 0x4000, 0x6000, NVS } }, 3 }, 8, 0,
	  { { { 0, 0x2000, RAM }, { 0x2000, 0x4000, RES }, { 0x4000, 0x6000, NVS },
	      { 0x6000, 0x8000, RES }, { 0x8000, 0x10000, RAM } }, 5 } },
	{ "unsorted input comes out sorted",
	  { { { 0x100000, 0x800000, RAM }, { 0xf0000, 0x100000, RES }, { 0, 0x9f000, RAM } }, 3 }, 8, 0,
	  { { { 0, 0x9f000, RAM }, { 0xf0000, 0x100000, RES }, { 0x100000, 0x800000, RAM } }, 3 } },
	{ "zero sizes are dropped",
	  { { { 0, 0x1000, RAM }, { 0x5000, 0x5000, RES }, { 0x2000, 0x3000, RAM } }, 3 }, 8, 0,
	  { { { 0, 0x1000, RAM }, { 0x2000, 0x3000, RAM } }, 2 } },
	{ "only zero sizes leave an empty table",
	  { { { 0x1000, 0x1000, RAM }, { 0x5000, 0x5000, RES } }, 2 }, 8, 0,
	  { {}, 0 } },
	{ "a single entry is refused",
	  { { { 0, 0x1000, RAM } }, 1 }, 8, -1,
	  { { { 0, 0x1000, RAM } }, 1 } },
	// [start, end) with end below start: a size that wraps past 2^64.
	{ "an entry wrapping past 2^64 is refused",
	  { { { 0, 0x1000, RAM }, { 0xfffffffffffff000ull, 0x1000, RES } }, 2 }, 8, -1,
	  { { { 0, 0x1000, RAM }, { 0xfffffffffffff000ull, 0x1000, RES } }, 2 } },
	{ "output beyond the capacity is cut",
	  { { { 0, 0x10000, RAM }, { 0x4000, 0x5000, RES } }, 2 }, 2, 0,
	  { { { 0, 0x4000, RAM }, { 0x4000, 0x5000, RES } }, 2 } },
	{ "ranges above 4 GiB are kept",
	  { { { 0, 0x1000, RAM }, { 4 * G, 6 * G, RAM }, { 5 * G, 5 * G + 0x1000, RES } }, 3 }, 8, 0,
	  { { { 0, 0x1000, RAM }, { 4 * G, 5 * G, RAM }, { 5 * G, 5 * G + 0x1000, RES },
	      { 5 * G + 0x1000, 6 * G, RAM } }, 4 } },
};

void sanitize_table_cases(ktest_ctx* t)
{
	for (const sanitize_case& c : sanitize_cases) {
		e820_entry table[MAXR] = {};
		load_table(table, c.in);
		// Goes in as the number of input entries and comes back as the number of output entries,
		// so the case's own count must stay untouched for the comparison below.
		u32 n = c.in.n;
		int ret = e820_sanitize(table, c.capacity, &n);
		if (ret != c.ret)
			ktest_fail(t, __FILE__, __LINE__, "%s: returned %d, want %d", c.name, ret, c.ret);
		// A refused table must be exactly as it was. It is compared byte for byte with a second
		// table built the same way from zeroed memory, which also catches reordering and writes to
		// unused slots, neither of which expect_entries would notice.
		if (c.ret < 0) {
			KT_EXPECT_EQ(t, n, c.in.n);
			e820_entry orig[MAXR] = {};
			load_table(orig, c.in);
			if (memcmp(table, orig, sizeof(table)))
				ktest_fail(t, __FILE__, __LINE__, "%s: table changed", c.name);
			continue;
		}
		expect_entries(t, c.name, table, n, c.out);
	}
}

// ---- filling the map from the boot page ----

struct setup_case {
	const char* name;
	map_layout firmware;
	// Kept apart from firmware.n so that a case can claim more entries than it supplies. The last
	// case claims 200 with two real ones, and the zeroed slots behind those have size 0 and drop
	// out in the sanitizer.
	u32 count;          // entry count the boot page claims
	// KiB of memory above 1 MiB: 0x1fc00 KiB is 0x7f00000 bytes, which puts the end of RAM at
	// 0x8000000, or 128 MiB.
	u32 e801_k;
	// The same measure from the older, 16-bit source. The larger of the two sizes decides: 0x3c00
	// wins over an e801 value of 0 and gives RAM up to 0x1000000.
	u16 ext88_k;
	map_layout want;
	// Shows how far the sanitizer got before a fallback. Two entries merging into one store back
	// 1, while a refused wrapping table keeps its 2.
	u32 page_count;     // count stored back into the boot page
};

// The firmware map is used only if at least two entries remain after sanitizing. Otherwise the
// expected map is built from a size alone: RAM up to 0x9f000 and RAM from 1 MiB upwards, with
// nothing taken from the firmware entries.
constexpr setup_case setup_cases[] = {
	{ "e820 map is sanitized and used",
	  { { { 0, 0xa0000, RAM }, { 0x9f000, 0xa0000, RES }, { 0x100000, 0x8000000, RAM } }, 3 }, 3,
	  0x1fc00, 0xfc00,
	  { { { 0, 0x9f000, RAM }, { 0x9f000, 0xa0000, RES }, { 0x100000, 0x8000000, RAM } }, 3 }, 3 },
	{ "single e820 entry falls back to e801",
	  { { { 0, 0x8000000, RAM } }, 1 }, 1, 0x1fc00, 0xfc00,
	  { { { 0, 0x9f000, RAM }, { 0x100000, 0x100000 + 0x1fc00 * K, RAM } }, 2 }, 1 },
	{ "smaller e801 size falls back to the 88 size",
	  { {}, 0 }, 0, 0, 0x3c00,
	  { { { 0, 0x9f000, RAM }, { 0x100000, 0x100000 + 0x3c00 * K, RAM } }, 2 }, 0 },
	{ "wrapping e820 entry falls back",
	  { { { 0, 0x9f000, RAM }, { 0xfffffffffffff000ull, 0x1000, RES } }, 2 }, 2, 0x1000, 0,
	  { { { 0, 0x9f000, RAM }, { 0x100000, 0x100000 + 0x1000 * K, RAM } }, 2 }, 2 },
	{ "entries merging into one fall back",
	  { { { 0, 0x1000, RAM }, { 0x1000, 0x2000, RAM } }, 2 }, 2, 0x400, 0,
	  { { { 0, 0x9f000, RAM }, { 0x100000, 0x100000 + 0x400 * K, RAM } }, 2 }, 1 },
	{ "entry count beyond the table is clamped",
	  { { { 0, 0x9f000, RAM }, { 0x100000, 0x4000000, RAM } }, 2 }, 200, 0, 0,
	  { { { 0, 0x9f000, RAM }, { 0x100000, 0x4000000, RAM } }, 2 }, 2 },
};

void setup_from_boot_page(ktest_ctx* t)
{
	for (const setup_case& c : setup_cases) {
		state_guard guard;
		memset(&boot_params, 0, sizeof(boot_params));
		load_table(boot_params.e820_map, c.firmware);
		boot_params.e820_entries = static_cast<u8>(c.count);
		boot_params.alt_mem_k = c.e801_k;
		// The two fallback sizes sit in different places of the boot page. The e801 size has its
		// own field, while the 88 size is split over two bytes, low byte first: 0x3c00 is stored
		// as 0x00 and 0x3c.
		boot_params.screen_info[2] = static_cast<u8>(c.ext88_k);
		boot_params.screen_info[3] = static_cast<u8>(c.ext88_k >> 8);
		e820_map.count = 5;   // stale contents must not survive
		e820_setup_and_print();
		expect_map(t, c.name, c.want);
		// The whole structures are compared, so the saved copy must match in the entries past the
		// count as well as in the used ones.
		KT_EXPECT(t, !memcmp(&e820_saved_map, &e820_map, sizeof(e820_map)));
		if (boot_params.e820_entries != c.page_count)
			ktest_fail(t, __FILE__, __LINE__, "%s: boot page count %u, want %u", c.name,
				boot_params.e820_entries, c.page_count);
	}
}

// ---- retyping and dropping ranges ----

enum class edit { retype, drop };

struct edit_case {
	const char* name;
	map_layout before;
	edit op;
	u64 start, size;
	u32 old_type, new_type;   // drop: new_type is the check flag
	// Counts only bytes that really changed. Dropping RAM above 0x1800 from the mixed map reports
	// 0x1000, because the reserved bytes up to 0x2000 are spared and only [0x2000, 0x3000) goes.
	u64 bytes;
	map_layout after;
};

constexpr map_layout ram64k = { { { 0, 0x10000, RAM } }, 1 };
constexpr map_layout mixed = { { { 0, 0x1000, RAM }, { 0x1000, 0x2000, RES }, { 0x2000, 0x3000, RAM } }, 3 };

// Ranges are clipped to the entries they meet. Retyping [0xe000, 0x12000) in a 64 KiB map changes
// 0x2000 bytes. The unchecked drop of [0x800, 0x2800) takes 0x800 from the first entry, 0x1000
// from the second and 0x800 from the third, 0x2000 in total.
constexpr edit_case edit_cases[] = {
	{ "retype inside an entry keeps both outer parts", ram64k, edit::retype, 0x4000, 0x1000, RAM, RES,
	  0x1000, { { { 0, 0x4000, RAM }, { 0x4000, 0x5000, RES }, { 0x5000, 0x10000, RAM } }, 3 } },
	{ "retype at the start", ram64k, edit::retype, 0, 0x2000, RAM, E820_RESERVED_KERN,
	  0x2000, { { { 0, 0x2000, E820_RESERVED_KERN }, { 0x2000, 0x10000, RAM } }, 2 } },
	{ "retype across the end", ram64k, edit::retype, 0xe000, 0x4000, RAM, RES,
	  0x2000, { { { 0, 0xe000, RAM }, { 0xe000, 0x10000, RES } }, 2 } },
	{ "retype only touches the old type", mixed, edit::retype, 0, 0x3000, RAM, UNUSABLE,
	  0x2000, { { { 0, 0x1000, UNUSABLE }, { 0x1000, 0x2000, RES }, { 0x2000, 0x3000, UNUSABLE } }, 3 } },
	{ "retype outside every entry", ram64k, edit::retype, 0x20000, 0x1000, RAM, RES, 0, ram64k },
	{ "retype to the end of the address space", ram64k, edit::retype, 0x8000, NONE - 0x8000, RAM, RES,
	  0x8000, { { { 0, 0x8000, RAM }, { 0x8000, 0x10000, RES } }, 2 } },
	{ "drop inside an entry keeps both outer parts", ram64k, edit::drop, 0x4000, 0x1000, RAM, 1,
	  0x1000, { { { 0, 0x4000, RAM }, { 0x5000, 0x10000, RAM } }, 2 } },
	{ "drop a whole entry removes it", mixed, edit::drop, 0x1000, 0x1000, RES, 1,
	  0x1000, { { { 0, 0x1000, RAM }, { 0x2000, 0x3000, RAM } }, 2 } },
	{ "drop unchecked removes every type", mixed, edit::drop, 0x800, 0x2000, 0, 0,
	  0x2000, { { { 0, 0x800, RAM }, { 0x2800, 0x3000, RAM } }, 2 } },
	{ "drop checked spares other types", mixed, edit::drop, 0x1000, 0x1000, RAM, 1, 0, mixed },
	{ "drop everything above a size", mixed, edit::drop, 0x1800, NONE - 0x1800, RAM, 1,
	  0x1000, { { { 0, 0x1000, RAM }, { 0x1000, 0x2000, RES } }, 2 } },
};

// No sanitizing happens between the edit and the check, so the cases describe the raw pieces. Byte
// count and map are tested separately, since a wrong total can go with a correct map and the other
// way round.
void retype_and_drop_split_entries(ktest_ctx* t)
{
	for (const edit_case& c : edit_cases) {
		state_guard guard;
		load_map(c.before);
		u64 bytes = c.op == edit::retype
			? e820_range_retype(c.start, c.size, c.old_type, c.new_type)
			: e820_range_drop(c.start, c.size, c.old_type, static_cast<int>(c.new_type));
		if (bytes != c.bytes)
			ktest_fail(t, __FILE__, __LINE__, "%s: %llu bytes, want %llu", c.name, bytes, c.bytes);
		expect_map(t, c.name, c.after);
	}
}

// The entries are 0x1000 long at steps of 0x2000, so none touch. Once the table is full, one more
// append must neither raise the count nor overwrite the last slot, and reading that slot back
// proves the second part.
void append_drops_the_129th_entry(ktest_ctx* t)
{
	state_guard guard;
	e820_map.count = 0;
	for (u32 i = 0; i < E820MAX; i++)
		e820_entry_append(i * 0x2000ull, 0x1000, RAM);
	KT_ASSERT_EQ(t, e820_map.count, E820MAX);
	e820_entry_append(0x10000000, 0x1000, RES);
	KT_EXPECT_EQ(t, e820_map.count, E820MAX);
	KT_EXPECT_EQ(t, e820_map.entries[E820MAX - 1].addr, (E820MAX - 1) * 0x2000ull);
	KT_EXPECT_EQ(t, e820_map.entries[E820MAX - 1].type, RAM);
}

// ---- queries ----

constexpr map_layout pc128 = { { { 0, 0x9fc00, RAM }, { 0x9fc00, 0xa0000, RES }, { 0xf0000, 0x100000, RES },
	{ 0x100000, 0x7fe0000, RAM }, { 0x7fe0000, 0x8000000, RES }, { 0xfffc0000, 0x100000000ull, RES } }, 6 };

struct gap_case {
	const char* name;
	map_layout map;
	unsigned long start;
};

// The expected start lies above the end of the RAM below the gap, not right on it, and the
// distance grows with the gap. The gap [0x20000000, 0x30000000) gives 0x21000000, while the much
// larger one from 0x20000000 up to 4 GiB gives 0x30000000.
constexpr gap_case gap_cases[] = {
	{ "PC with 128 MiB", pc128, 0x10000000 },
	{ "gap between two entries", { { { 0, 0x20000000, RAM }, { 0x30000000, 0x100000000ull, RES } }, 2 },
	  0x21000000 },
	{ "entries above 4 GiB are ignored", { { { 0, 0x20000000, RAM }, { 4 * G, 8 * G, RAM } }, 2 },
	  0x30000000 },
	{ "no gap larger than the default", { { { 0, 0xfff00000, RAM }, { 0xfff00000, 0x100000000ull, RES } }, 2 },
	  0x10100000 },
};

void pci_gap_cases(ktest_ctx* t)
{
	for (const gap_case& c : gap_cases) {
		state_guard guard;
		load_map(c.map);
		e820_pci_gap_find();
		if (pci_mem_start != c.start)
			ktest_fail(t, __FILE__, __LINE__, "%s: %lx, want %lx", c.name, pci_mem_start, c.start);
	}
}

struct end_frame_case {
	map_layout map;
	unsigned long pfn;
};

// Results are 4 KiB frame numbers, rounded down and limited to 4 GiB. RAM ending at 0x8000800
// gives 0x8000 because the partial page does not count, and RAM up to 5 GiB gives 0x100000. RAM
// lying wholly above 4 GiB is passed over, as are reserved entries.
constexpr end_frame_case end_frame_cases[] = {
	{ pc128, 0x7fe0 },
	{ { { { 0, 0x9f000, RAM }, { 0x100000, 0x8000800, RAM }, { 0x9000000, 0xa000000, RES } }, 3 }, 0x8000 },
	{ { { { 0, 0x9f000, RAM }, { 0x100000, 5 * G, RAM } }, 2 }, 0x100000 },
	{ { { { 0, 0x9f000, RAM }, { 4 * G, 5 * G, RAM } }, 2 }, 0x9f },
};

void ram_end_frame_cases(ktest_ctx* t)
{
	for (const end_frame_case& c : end_frame_cases) {
		state_guard guard;
		load_map(c.map);
		KT_EXPECT_EQ(t, e820_ram_end_frame(), c.pfn);
	}
}

void any_mapped_cases(ktest_ctx* t)
{
	state_guard guard;
	load_map(pc128);
	// Type 0 matches an entry of whatever type. One shared byte is enough for a hit, and both
	// kinds of range exclude their end: [0xeffff, 0xf0000) misses the entry that begins at
	// 0xf0000.
	struct { u64 start, end; u32 type; int want; } cases[] = {
		{ 0xa0000, 0xf0000, 0, 0 },          // the VGA hole
		{ 0x9ffff, 0xa0001, RES, 1 },
		{ 0x9ffff, 0xa0001, ACPI, 0 },
		{ 0xeffff, 0xf0000, 0, 0 },          // ends right where an entry starts
		{ 0x100000, 0x100001, RAM, 1 },
		{ 0x8000000, 0xfffc0000, 0, 0 },
		{ 0xfffff000, 0x200000000ull, RES, 1 },
	};
	for (const auto& c : cases)
		if (e820_any_mapped(c.start, c.end, c.type) != c.want)
			ktest_fail(t, __FILE__, __LINE__, "%llx-%llx type %u: want %d", c.start, c.end, c.type, c.want);
}

// ---- free areas ----

struct reservation_layout {
	u64 start, end;
	bool shared;
};

constexpr map_layout free_map = { { { 0, 0x9f000, RAM }, { 0x9f000, 0x100000, RES }, { 0x100000, 0x800000, RAM } }, 3 };
// The second reservation ends off a page boundary on purpose: with 4 KiB alignment, the first
// address after 0x401234 is 0x402000. The shared one covers only memory that is not RAM in
// free_map.
constexpr reservation_layout free_res[] = {
	{ 0, 0x1000, false }, { 0x100000, 0x401234, false }, { 0x500000, 0x501000, false },
	{ 0x9f000, 0x100000, true },
};

// Appends to whatever the list holds, so call it after a state_guard has emptied the list. The
// shared flag is passed straight through as overlap permission.
void load_reservations(const reservation_layout* r, unsigned n)
{
	for (unsigned i = 0; i < n; i++)
		early_reservation_add(r[i].start, r[i].end, "test", r[i].shared);
}

struct free_area_case {
	u64 start, end, size, align, want;
};

// After the reservation at 0, the first entry has [0x1000, 0x9f000) left, exactly 0x9e000 bytes,
// so one byte more moves the result to the second entry. From 0x402000, a size of 0xfe000 ends at
// 0x500000 and fits, but 0xff000 would overlap the reservation there and has to start at 0x501000.
constexpr free_area_case free_area_cases[] = {
	{ 0, 0x800000, 0x1000, 0x1000, 0x1000 },          // past the reservation at 0
	{ 0, 0x800000, 0x9e000, 0x1000, 0x1000 },         // exactly the rest of the first entry
	{ 0, 0x800000, 0x9e001, 0x1000, 0x402000 },       // too big for it: after the kernel, aligned
	{ 0, 0x800000, 0x10000, 0x100000, 0x600000 },     // 1 MiB aligned: 0x500000 is taken
	{ 0x200000, 0x800000, 0x1000, 0x1000, 0x402000 }, // start inside a reservation
	{ 0x402000, 0x800000, 0xff000, 0x1000, 0x501000 },// would run into the reservation at 0x500000
	{ 0x402000, 0x800000, 0xfe000, 0x1000, 0x402000 },// ends right at it
	{ 0, 0x450000, 0x100000, 0x1000, NONE },          // the end limit leaves no room
	{ 0, 0x800000, 0x800000, 0x1000, NONE },          // bigger than any entry
	{ 0x800000, NONE, 0x1000, 0x1000, NONE },         // above the last usable entry
};

// One guard and one setup serve all the cases, so a search must leave the map and the reservation
// list as it found them, or the cases after it would fail.
void find_free_area_avoids_reservations(ktest_ctx* t)
{
	state_guard guard;
	load_map(free_map);
	load_reservations(free_res, array_size(free_res));
	for (const free_area_case& c : free_area_cases) {
		u64 got = e820_find_free_area(c.start, c.end, c.size, c.align);
		if (got != c.want)
			ktest_fail(t, __FILE__, __LINE__, "start %llx end %llx size %llx align %llx: %llx, want %llx",
				c.start, c.end, c.size, c.align, got, c.want);
	}
}

void find_free_area_size_cases(ktest_ctx* t)
{
	state_guard guard;
	load_map(free_map);
	const reservation_layout res[] = { { 0, 0x1000, false }, { 0x10000, 0x11000, false },
		{ 0x100000, 0x401234, false }, { 0x600000, 0x800000, false } };
	load_reservations(res, array_size(res));
	// The size reported is the free stretch from the returned address to the next reservation or
	// the end of the entry. From 0x10800, the start moves to 0x11000 and runs to 0x9f000, which is
	// 0x8e000 bytes. With 1 MiB alignment, the second entry offers 0x500000 up to the reservation
	// at 0x600000.
	struct { u64 start, align, want, size; } cases[] = {
		{ 0, 0x1000, 0x1000, 0xf000 },           // cut at the next reservation
		{ 0x10800, 0x100, 0x11000, 0x8e000 },     // moves past the one covering start
		{ 0x9f000, 0x1000, 0x402000, 0x1fe000 },  // first entry used up: second one
		{ 0x100000, 0x100000, 0x500000, 0x100000 },
		{ 0x600000, 0x1000, NONE, 0 },
	};
	for (const auto& c : cases) {
		u64 size = 0;
		u64 got = e820_find_free_area_size(c.start, &size, c.align);
		// The size is compared only when an area was found, so its value after a failed search is
		// left open.
		if (got != c.want || (c.want != NONE && size != c.size))
			ktest_fail(t, __FILE__, __LINE__, "start %llx: %llx size %llx, want %llx size %llx",
				c.start, got, size, c.want, c.size);
	}
}

// ---- early reservations ----

struct res_expect {
	u64 start, end;
	const char* name;
	bool shared;
};

// Unlike the map check, this one is sensitive to order: slot i must hold want[i]. A change in how
// the list is packed or appended to will show up here.
void expect_reservations(ktest_ctx* t, const char* what, const res_expect* want, unsigned n)
{
	unsigned count = 0;
	// Counting stops at the first slot whose end is 0, so the list must have no holes. An entry
	// behind a hole would not be counted.
	while (count < EARLY_RES_MAX && early_reservations[count].end)
		count++;
	if (count != n) {
		ktest_fail(t, __FILE__, __LINE__, "%s: %u reservations, want %u", what, count, n);
		return;
	}
	for (unsigned i = 0; i < n; i++) {
		const early_reservation& r = early_reservations[i];
		if (r.start != want[i].start || r.end != want[i].end || strcmp(r.name, want[i].name) ||
		    (r.overlap_ok != 0) != want[i].shared)
			ktest_fail(t, __FILE__, __LINE__, "%s: #%u is %llx-%llx \"%s\" %u, want %llx-%llx \"%s\" %d",
				what, i, r.start, r.end, r.name, r.overlap_ok, want[i].start, want[i].end,
				want[i].name, want[i].shared);
	}
}

struct split_case {
	const char* name;
	u64 start, end;
	res_expect want[3];
	unsigned n;
};

// A reservation cutting into the overlap-allowed BIOS area [0x9f000, 0x100000).
constexpr split_case split_cases[] = {
	{ "inside splits it in two", 0xa0000, 0xb0000,
	  { { 0x9f000, 0xa0000, "BIOS reserved", true }, { 0xb0000, 0x100000, "BIOS reserved", true },
	    { 0xa0000, 0xb0000, "X", false } }, 3 },
	{ "over its start keeps the top", 0x90000, 0xa0000,
	  { { 0xa0000, 0x100000, "BIOS reserved", true }, { 0x90000, 0xa0000, "X", false } }, 2 },
	{ "over its end keeps the bottom", 0xf0000, 0x200000,
	  { { 0x9f000, 0xf0000, "BIOS reserved", true }, { 0xf0000, 0x200000, "X", false } }, 2 },
	{ "over all of it removes it", 0x9f000, 0x100000,
	  { { 0x9f000, 0x100000, "X", false } }, 1 },
	{ "beside it leaves it alone", 0x100000, 0x200000,
	  { { 0x9f000, 0x100000, "BIOS reserved", true }, { 0x100000, 0x200000, "X", false } }, 2 },
};

// The shared range goes in first so that the second call has something to cut. What remains of it
// keeps its name and its shared flag, and the expected lists place the new reservation after the
// remaining pieces.
void reservation_splits_shared_range(ktest_ctx* t)
{
	for (const split_case& c : split_cases) {
		state_guard guard;
		early_reservation_take_shared(0x9f000, 0x100000, "BIOS reserved");
		early_reservation_take(c.start, c.end, "X");
		expect_reservations(t, c.name, c.want, c.n);
	}
}

void free_early_compacts_the_list(ktest_ctx* t)
{
	state_guard guard;
	early_reservation_take(0x1000, 0x2000, "a");
	early_reservation_take(0x3000, 0x4000, "b");
	early_reservation_take(0x5000, 0x6000, "c");
	// Called with exactly the bounds that were reserved. The entry behind the freed one moves down
	// a slot, so "c" is expected directly after "a".
	free_early(0x3000, 0x4000);
	const res_expect want[] = { { 0x1000, 0x2000, "a", false }, { 0x5000, 0x6000, "c", false } };
	expect_reservations(t, "after free", want, 2);
	// The freed range is reservable again.
	early_reservation_take(0x3000, 0x4000, "d");
	// The list is kept in the order of reservation, not by address: "d" comes last although its
	// range lies below that of "c".
	const res_expect again[] = { { 0x1000, 0x2000, "a", false }, { 0x5000, 0x6000, "c", false },
		{ 0x3000, 0x4000, "d", false } };
	expect_reservations(t, "reserved again", again, 3);
}

// A name keeps its first 15 characters, a null name becomes an empty string, and an empty range
// takes no slot. That last rule matters because the list has to stay free of meaningless entries
// for the counts to hold.
void reservation_names_and_empty_ranges(ktest_ctx* t)
{
	state_guard guard;
	early_reservation_take(0x1000, 0x2000, "a name far longer than fifteen");
	early_reservation_take(0x3000, 0x3000, "empty");
	early_reservation_take(0x4000, 0x5000, nullptr);
	const res_expect want[] = { { 0x1000, 0x2000, "a name far long", false }, { 0x4000, 0x5000, "", false } };
	expect_reservations(t, "names", want, 2);
	// This query shares one byte with both reservations, and the earlier one in the list is
	// returned. The query further down, from 0x2000 to 0x4000, fits exactly between them and must
	// find nothing, since ends are exclusive.
	const early_reservation* r = early_reservation_overlapping(0x1fff, 0x4001);
	KT_ASSERT(t, r);
	KT_EXPECT_EQ(t, r->start, 0x1000);
	KT_EXPECT(t, !early_reservation_overlapping(0x2000, 0x4000));
}

void reservation_list_fills_all_slots(ktest_ctx* t)
{
	state_guard guard;
	for (unsigned i = 0; i < EARLY_RES_MAX; i++)
		early_reservation_take(i * 0x2000ull, i * 0x2000ull + 0x1000, "slot");
	KT_EXPECT(t, early_reservations[EARLY_RES_MAX - 1].end == (EARLY_RES_MAX - 1) * 0x2000ull + 0x1000);
	// Freeing one packs the list and leaves the last slot for the next.
	free_early(0x2000, 0x3000);
	// This range lies in the hole between the first two original reservations, so it overlaps
	// nothing. It can only land in the last slot if freeing the second reservation moved all the
	// later ones down by one.
	early_reservation_take(0x1000, 0x2000, "gap");
	KT_EXPECT_EQ(t, early_reservations[EARLY_RES_MAX - 1].start, 0x1000);
}

// ---- boot options ----

struct option_step {
	const char* option;   // "mem=..." or "memmap=..."; no '=' gives no value
	// An error does not mean the step had no effect. The trailing-junk case returns -EINVAL twice
	// and still expects both changes in the map.
	int ret;
};

struct option_case {
	const char* name;
	option_step steps[3];
	unsigned nsteps;
	// Expected flag after the last step. A size followed by a separator but no address sets it
	// even though the option fails, while an option with no digits or no value leaves it clear.
	bool userdef;
	map_layout want;        // after the user-map step when userdef
};

constexpr map_layout opt_map = { { { 0, 0x9f000, RAM }, { 0xf0000, 0x100000, RES }, { 0x100000, 0x8000000, RAM } }, 3 };

// The starting map has RAM up to 128 MiB. "16M$0x2000000" reserves [32M, 48M) and so splits that
// RAM in two. "64M@128M" adds RAM that touches it, and the final step merges both into one entry
// ending at 192 MiB.
constexpr option_case option_cases[] = {
	{ "exactmap then 64M@0", { { "memmap=exactmap", 0 }, { "memmap=64M@0", 0 } }, 2, true,
	  { { { 0, 64 * M, RAM } }, 1 } },
	{ "mem= cuts usable memory", { { "mem=32M", 0 } }, 1, true,
	  { { { 0, 0x9f000, RAM }, { 0xf0000, 0x100000, RES }, { 0x100000, 32 * M, RAM } }, 3 } },
	{ "bare memmap= size acts as mem=", { { "memmap=0x1000000", 0 } }, 1, true,
	  { { { 0, 0x9f000, RAM }, { 0xf0000, 0x100000, RES }, { 0x100000, 16 * M, RAM } }, 3 } },
	{ "$ reserves a range", { { "memmap=16M$0x2000000", 0 } }, 1, true,
	  { { { 0, 0x9f000, RAM }, { 0xf0000, 0x100000, RES }, { 0x100000, 32 * M, RAM },
	      { 32 * M, 48 * M, RES }, { 48 * M, 128 * M, RAM } }, 5 } },
	{ "# marks ACPI data", { { "memmap=1M#127M", 0 } }, 1, true,
	  { { { 0, 0x9f000, RAM }, { 0xf0000, 0x100000, RES }, { 0x100000, 127 * M, RAM },
	      { 127 * M, 128 * M, ACPI } }, 4 } },
	{ "@ adds RAM above the map", { { "memmap=64M@128M", 0 } }, 1, true,
	  { { { 0, 0x9f000, RAM }, { 0xf0000, 0x100000, RES }, { 0x100000, 192 * M, RAM } }, 3 } },
	{ "options without a value", { { "mem", -EINVAL }, { "memmap", -EINVAL } }, 2, false, opt_map },
	{ "no digits", { { "memmap=abc", -EINVAL }, { "mem=xyz", -EINVAL }, { "mem=", -EINVAL } }, 3,
	  false, opt_map },
	{ "separator without an address", { { "memmap=64M@", -EINVAL }, { "memmap=4K$", -EINVAL } }, 2,
	  true, opt_map },
	{ "trailing junk keeps what was parsed", { { "memmap=64Mx", -EINVAL }, { "memmap=4K#0x1000zz", -EINVAL } },
	  2, true,
	  { { { 0, 0x1000, RAM }, { 0x1000, 0x2000, ACPI }, { 0x2000, 0x9f000, RAM },
	      { 0xf0000, 0x100000, RES }, { 0x100000, 64 * M, RAM } }, 5 } },
};

// Works on a copy because the text is cut at the '='. A missing '=' passes a null value, whereas
// "mem=" passes an empty string, and the cases test both. A name other than "mem" is handed to the
// memmap parser.
int run_option(const char* option)
{
	char buf[64];
	strlcpy(buf, option, sizeof(buf));
	char* eq = strchr(buf, '=');
	char* val = nullptr;
	if (eq) {
		*eq = '\0';
		val = eq + 1;
	}
	return !strcmp(buf, "mem") ? e820_mem_option(val) : e820_memmap_option(val);
}

void mem_and_memmap_options(ktest_ctx* t)
{
	for (const option_case& c : option_cases) {
		state_guard guard;
		load_map(opt_map);
		// The steps of one case run under the same guard, so their effects add up: exactmap
		// empties the map before 64M@0 fills it again.
		for (unsigned i = 0; i < c.nsteps; i++) {
			int ret = run_option(c.steps[i].option);
			if (ret != c.steps[i].ret)
				ktest_fail(t, __FILE__, __LINE__, "%s: %s returned %d, want %d", c.name,
					c.steps[i].option, ret, c.steps[i].ret);
		}
		if (userdef != c.userdef)
			ktest_fail(t, __FILE__, __LINE__, "%s: userdef %d", c.name, userdef);
		// Sanitizes the map if an option changed it. Without this step, the pieces left by splits
		// and the added ranges would still be unmerged and the expected layouts would not match.
		e820_finish_user_map();
		expect_map(t, c.name, c.want);
	}
}

void mem_nopentium_clears_only_pse(ktest_ctx* t)
{
	state_guard guard;
	load_map(opt_map);
	// Both bits are set by hand so the result does not depend on the processor running the test.
	// The TSC bit is the control: it shows that only the one feature is removed.
	boot_cpu_data.x86_capability[0] |= 1u << X86_FEATURE_PSE | 1u << X86_FEATURE_TSC;
	cleared_cpu_caps[0] = 0;
	KT_EXPECT_EQ(t, run_option("mem=nopentium"), 0);
	KT_EXPECT(t, !cpu_has(&boot_cpu_data, X86_FEATURE_PSE));
	KT_EXPECT(t, cpu_has(&boot_cpu_data, X86_FEATURE_TSC));
	KT_EXPECT_EQ(t, cleared_cpu_caps[0], 1u << X86_FEATURE_PSE);
	KT_EXPECT(t, !userdef);
	expect_map(t, "nopentium", opt_map);
}

void user_map_untouched_without_options(ktest_ctx* t)
{
	state_guard guard;
	// An unsorted map stays as it is when no option changed it.
	const map_layout unsorted = { { { 0x100000, 0x800000, RAM }, { 0, 0x9f000, RAM } }, 2 };
	load_map(unsorted);
	e820_finish_user_map();
	// Reads the first entry directly, since expect_map sorts its copy and would accept either
	// order.
	KT_EXPECT_EQ(t, e820_map.entries[0].addr, 0x100000);
	userdef = true;
	e820_finish_user_map();
	KT_EXPECT_EQ(t, e820_map.entries[0].addr, 0);
}

// ---- setup-data extension ----

void setup_data_extension_appends_until_wrap(ktest_ctx* t)
{
	state_guard guard;
	const map_layout base = { { { 0, 0x9f000, RAM }, { 0x100000, 0x1000000, RAM } }, 2 };
	load_map(base);
	// Packed so that the entries follow the header without padding. The length covers four entries
	// and 7 spare bytes, and only whole entries are to be taken from it.
	struct __packed {
		setup_data_hdr hdr;
		e820_entry e[4];
		u8 tail[7];   // a partial entry: not counted
	} block = {};
	block.hdr.type = SETUP_E820_EXT;
	block.hdr.len = sizeof(block.e) + sizeof(block.tail);
	block.e[0] = { 0x1000000, 0x1000000, RAM };            // merges with the RAM below
	block.e[1] = { 0xfee00000, 0x1000, RES };
	block.e[2] = { 0xfffffffffffff000ull, 0x2000, RES };   // wraps: the rest is ignored
	// Valid in itself and outside the RAM, so it would appear as a fourth entry if reading went on
	// after the wrapping one. The entries before the wrap still count.
	block.e[3] = { 0x4000000, 0x1000, RES };
	e820_setup_data_extend(&block.hdr);
	const map_layout want = { { { 0, 0x9f000, RAM }, { 0x100000, 0x2000000, RAM },
		{ 0xfee00000, 0xfee01000, RES } }, 3 };
	expect_map(t, "extended", want);

	// Other block types are not map extensions.
	block.hdr.type = 2;
	e820_setup_data_extend(&block.hdr);
	expect_map(t, "other type", want);
}

// The Pentium Pro memory erratum: only Intel family 6 model 1 below
// stepping 8 gets the 256 KiB at 0x70000000 reserved, wherever the map's
// usable entries lie around it.
void ppro_erratum_reserves_the_bad_range(ktest_ctx* t)
{
	struct cpu_case {
		u8 vendor, family, model, stepping;
		bool affected;
	};
	static constexpr cpu_case cpus[] = {
		{ VENDOR_INTEL, 6, 1, 7, true },
		{ VENDOR_INTEL, 6, 1, 0, true },
		{ VENDOR_INTEL, 6, 1, 8, false },
		{ VENDOR_INTEL, 6, 3, 2, false },
		{ VENDOR_AMD, 6, 1, 7, false },
	};
	const map_layout big = { { { 0, 0x9f000, RAM }, { 0x100000, 0x80000000, RAM } }, 2 };
	const map_layout fixed = { { { 0, 0x9f000, RAM }, { 0x100000, 0x70000000, RAM },
		{ 0x70000000, 0x70040000, RES }, { 0x70040000, 0x80000000, RAM } }, 4 };
	// Usable memory ending inside the range loses only its overlap.
	const map_layout partial = { { { 0, 0x9f000, RAM }, { 0x100000, 0x70010000, RAM } }, 2 };
	// Only existing RAM changes type: of the 0x40000 bytes in the range, the 0x10000 that are
	// usable become reserved, and no entry appears for the part the map does not cover.
	const map_layout partial_fixed = { { { 0, 0x9f000, RAM }, { 0x100000, 0x70000000, RAM },
		{ 0x70000000, 0x70010000, RES } }, 3 };
	for (const cpu_case& c : cpus) {
		state_guard g;
		boot_cpu_data.vendor = c.vendor;
		boot_cpu_data.family = c.family;
		boot_cpu_data.model = c.model;
		boot_cpu_data.stepping = c.stepping;
		// The detection is checked separately from the repair, so a failure shows whether the
		// processor test or the map change is wrong.
		KT_EXPECT_EQ(t, ppro_with_ram_bug(), c.affected);
		load_map(big);
		e820_ppro_ram_bug_fix();
		expect_map(t, c.affected ? "affected" : "unaffected", c.affected ? fixed : big);
		load_map(partial);
		e820_ppro_ram_bug_fix();
		expect_map(t, c.affected ? "affected, partial" : "unaffected, partial", c.affected ? partial_fixed : partial);
	}
}

} // namespace

KTEST_SUITE(e820,
	KTEST_CASE(ppro_erratum_reserves_the_bad_range),
	KTEST_CASE(sanitize_table_cases),
	KTEST_CASE(setup_from_boot_page),
	KTEST_CASE(retype_and_drop_split_entries),
	KTEST_CASE(append_drops_the_129th_entry),
	KTEST_CASE(pci_gap_cases),
	KTEST_CASE(ram_end_frame_cases),
	KTEST_CASE(any_mapped_cases),
	KTEST_CASE(find_free_area_avoids_reservations),
	KTEST_CASE(find_free_area_size_cases),
	KTEST_CASE(reservation_splits_shared_range),
	KTEST_CASE(free_early_compacts_the_list),
	KTEST_CASE(reservation_names_and_empty_ranges),
	KTEST_CASE(reservation_list_fills_all_slots),
	KTEST_CASE(mem_and_memmap_options),
	KTEST_CASE(mem_nopentium_clears_only_pse),
	KTEST_CASE(user_map_untouched_without_options),
	KTEST_CASE(setup_data_extension_appends_until_wrap));
