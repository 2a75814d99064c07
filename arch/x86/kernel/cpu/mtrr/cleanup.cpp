// The MTRR sanitizer: firmware often spends one variable range per RAM
// piece; rewriting them as large write-back blocks with uncachable holes
// frees registers for drivers.  Every candidate layout (chunk and
// granularity pair) is checked by rebuilding the RAM map it gives, so only
// a layout that covers exactly the firmware's RAM is ever installed.
#include <asm/mtrr.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>

namespace {

// Reduces the firmware's ranges to a sorted map of RAM, tries new layouts against it and puts the
// exact one with the fewest registers into mtrr_state. mtrr_cleanup drives this: firmware_layout
// reads the registers, map_build makes the map, and evaluate runs lay_out and map_build again for
// each pair. Maps and layouts count in pages, and map entries are half-open. evaluate, install and
// mtrr_ram_map share one scratch layout, so each call destroys the previous result.
constexpr int MAP_MAX = 2 * MTRR_MAX_VAR_RANGES + 2;
constexpr unsigned long PAGES_4G = 1ul << (32 - 12);

// Between calls the entries are sorted, disjoint and non-empty; maps_equal depends on that to
// compare them index by index.
struct range_map {
	unsigned long r[MAP_MAX][2];
	int n;
};

struct var_layout {
	unsigned long base[MTRR_MAX_VAR_RANGES], size[MTRR_MAX_VAR_RANGES];
	u8 type[MTRR_MAX_VAR_RANGES];
	unsigned n;
	bool overflow;
};

// Options.
int cleanup_enabled;
bool cleanup_debug;
unsigned long chunk_opt, gran_opt;      // pages, 0 unset
unsigned spare_reg_nr = 1;

void map_sort(range_map* m)
{
	for (int i = 1; i < m->n; i++)
		for (int j = i; j > 0 && m->r[j][0] < m->r[j - 1][0]; j--) {
			unsigned long t0 = m->r[j][0], t1 = m->r[j][1];
			m->r[j][0] = m->r[j - 1][0];
			m->r[j][1] = m->r[j - 1][1];
			m->r[j - 1][0] = t0;
			m->r[j - 1][1] = t1;
		}
}

// Adds [s, e) and merges what then touches or overlaps.
void map_add(range_map* m, unsigned long s, unsigned long e)
{
	if (s >= e || m->n >= MAP_MAX)
		return;
	m->r[m->n][0] = s;
	m->r[m->n][1] = e;
	m->n++;
	map_sort(m);
	int out = 0;
	for (int i = 0; i < m->n; i++) {
		// In sorted order only the last kept entry can meet the next one. Adding [100, 200) to [0,
		// 100) and [200, 300) leaves the single entry [0, 300).
		if (out && m->r[i][0] <= m->r[out - 1][1]) {
			if (m->r[i][1] > m->r[out - 1][1])
				m->r[out - 1][1] = m->r[i][1];
			continue;
		}
		m->r[out][0] = m->r[i][0];
		m->r[out][1] = m->r[i][1];
		out++;
	}
	m->n = out;
}

// Since the entries are disjoint, at most one can strictly contain the hole, so a call adds at
// most one entry. The appended upper piece starts at e, so the loop passes over it when it gets
// there.
void map_subtract(range_map* m, unsigned long s, unsigned long e)
{
	if (s >= e)
		return;
	for (int i = 0; i < m->n; i++) {
		unsigned long a = m->r[i][0], b = m->r[i][1];
		if (e <= a || s >= b)
			continue;
		if (s > a && e < b) {
			// Split in two.
			if (m->n < MAP_MAX) {
				m->r[m->n][0] = e;
				m->r[m->n][1] = b;
				m->n++;
			}
			m->r[i][1] = s;
			continue;
		}
		// A wholly covered entry ends up inverted and is dropped below: taking [0, 30) from [10,
		// 20) gives start 20 and end 10. Otherwise just one end moves.
		if (s <= a)
			m->r[i][0] = e < b ? e : b;
		if (e >= b)
			m->r[i][1] = s > a ? s : a;
	}
	int out = 0;
	for (int i = 0; i < m->n; i++)
		if (m->r[i][0] < m->r[i][1]) {
			m->r[out][0] = m->r[i][0];
			m->r[out][1] = m->r[i][1];
			out++;
		}
	m->n = out;
	map_sort(m);
}

unsigned long map_total(const range_map& m)
{
	unsigned long t = 0;
	for (int i = 0; i < m.n; i++)
		t += m.r[i][1] - m.r[i][0];
	return t;
}

void map_debug(const range_map& m)
{
	if (!cleanup_debug)
		return;
	for (int i = 0; i < m.n; i++)
		printk(KERN_DEBUG "MTRR MAP PFN: %016lx - %016lx\n", m.r[i][0], m.r[i][1]);
}

// Uncachable ranges are cut out after all write-back ones are added, because uncachable wins where
// MTRRs overlap; register order therefore does not matter. With tom2_as_ram the pages from 1 MiB
// to tom2 count as RAM, otherwise those from 4 GiB to tom2 are left out of the map.
void map_build(range_map* m, const var_layout& v, unsigned long tom2_pages, bool tom2_as_ram, bool debug)
{
	m->n = 0;
	for (unsigned i = 0; i < v.n; i++)
		if (v.type[i] == MTRR_TYPE_WRBACK)
			map_add(m, v.base[i], v.base[i] + v.size[i]);
	if (tom2_pages && tom2_as_ram)
		map_add(m, 1ul << (20 - 12), tom2_pages);
	if (debug) {
		printk(KERN_DEBUG "After WB checking\n");
		map_debug(*m);
	}
	for (unsigned i = 0; i < v.n; i++)
		if (v.type[i] == MTRR_TYPE_UNCACHABLE)
			map_subtract(m, v.base[i], v.base[i] + v.size[i]);
	if (tom2_pages && !tom2_as_ram)
		map_subtract(m, PAGES_4G, tom2_pages);
	if (debug) {
		printk(KERN_DEBUG "After UC checking\n");
		map_debug(*m);
		printk(KERN_DEBUG "After sorting\n");
		map_debug(*m);
	}
}

void firmware_layout(var_layout* v)
{
	v->n = 0;
	v->overflow = false;
	for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++) {
		unsigned long b, s;
		u8 t;
		mtrr_active.ops->get_range(r, &b, &s, &t);
		v->base[v->n] = b;
		v->size[v->n] = s;
		// An unused register gets type 0xff, which matches neither pass of map_build, and keeps
		// its slot so that index and register number agree.
		v->type[v->n] = s ? t : 0xff;
		v->n++;
	}
}

// A size in pages as a number and a unit letter.
unsigned long size_unit(unsigned long pages, char* unit)
{
	// 512 pages are 2048 KiB and come out as 2M; 384 pages are 1536 KiB, not a whole number of
	// MiB, and stay 1536K. Zero passes the first test and comes out as 0G.
	unsigned long kb = pages << 2;
	if (!(kb & ((1ul << 20) - 1))) {
		*unit = 'G';
		return kb >> 20;
	}
	if (!(kb & 1023)) {
		*unit = 'M';
		return kb >> 10;
	}
	*unit = 'K';
	return kb;
}

const char* short_type(u8 t) { return t == MTRR_TYPE_WRBACK ? "WB" : t == MTRR_TYPE_UNCACHABLE ? "UC" : "Other"; }

void layout_print(const var_layout& v, const char* title)
{
	printk(KERN_DEBUG "%s\n", title);
	for (unsigned i = 0; i < v.n; i++) {
		if (!v.size[i])
			continue;
		char bu, su;
		unsigned long b = size_unit(v.base[i], &bu), s = size_unit(v.size[i], &su);
		printk(KERN_DEBUG "reg %d, base: %ld%cB, range: %ld%cB, type %s\n", static_cast<int>(i),
			static_cast<long>(b), bu, static_cast<long>(s), su, short_type(v.type[i]));
	}
}

// Blocks of power-of-two size aligned at their base, one register each.
void emit(var_layout* v, unsigned long s, unsigned long e, u8 type)
{
	while (s < e) {
		// The lowest set bit of s is the largest block that may start there; 0 has none, so a
		// large cap is used. For [0, 0xC0000), 3 GiB, the first block shrinks to 0x80000 pages and
		// the second is 0x40000: two registers.
		unsigned long align = s ? (s & -s) : (1ul << 31);
		unsigned long size = align;
		while (size > e - s)
			size >>= 1;
		if (v->n >= mtrr_active.num_var_ranges) {
			v->overflow = true;
			return;
		}
		if (cleanup_debug) {
			char bu, su;
			unsigned long bb = size_unit(s, &bu), ss = size_unit(size, &su);
			printk(KERN_DEBUG "Setting variable MTRR %d, base: %ld%cB, range: %ld%cB, type %s\n",
				static_cast<int>(v->n), static_cast<long>(bb), bu, static_cast<long>(ss), su, short_type(type));
		}
		v->base[v->n] = s;
		v->size[v->n] = size;
		v->type[v->n] = type;
		v->n++;
		s += size;
	}
}

// Dividing instead of masking lets a boot option be other than a power of two. The divisor must
// not be 0; mtrr_cleanup uses the options only when both are nonzero.
unsigned long round_up(unsigned long x, unsigned long a) { return (x + a - 1) / a * a; }
unsigned long round_down(unsigned long x, unsigned long a) { return x / a * a; }

// A range smaller than a chunk: write-back up to the chunk's end and the
// excess as an uncachable hole.
void lay_out_with_hole(var_layout* v, unsigned long s, unsigned long e, unsigned long chunk)
{
	unsigned long ce = round_up(e, chunk);
	if (cleanup_debug)
		printk(KERN_DEBUG "rangeX: %016lx - %016lx\n", s, e);
	emit(v, s, ce, MTRR_TYPE_WRBACK);
	if (ce > e) {
		if (cleanup_debug)
			printk(KERN_DEBUG "hole: %016lx - %016lx\n", e, ce);
		emit(v, e, ce, MTRR_TYPE_UNCACHABLE);
	}
}

// Trims each RAM range to the granularity and covers it in chunks. A remainder waits in tail_s and
// tail_e until the next range is looked at, and a last one is flushed after the loop. A block
// rounded up to a chunk may reach into the next range, whose RAM the hole then cuts; evaluate sees
// the changed map, so such a pair is not installed.
void lay_out(var_layout* v, const range_map& ram, unsigned long chunk, unsigned long gran)
{
	v->n = 0;
	v->overflow = false;
	unsigned long tail_s = 0, tail_e = 0;
	for (int i = 0; i < ram.n; i++) {
		unsigned long s = ram.r[i][0], e = ram.r[i][1];
		if (tail_e) {
			if (tail_e == s)
				s = tail_s;
			else
				lay_out_with_hole(v, tail_s, tail_e, chunk);
			tail_s = tail_e = 0;
		}
		if (!(i == 0 && s == 0))
			s = round_up(s, gran);
		if (e <= s)
			continue;
		unsigned long size = round_down(e - s, gran);
		if (!size)
			continue;
		e = s + size;
		if (cleanup_debug)
			printk(KERN_DEBUG "%s: %016lx - %016lx\n", i ? "range" : "range0", s, e);
		if (!(size % chunk)) {
			emit(v, s, e, MTRR_TYPE_WRBACK);
			continue;
		}
		unsigned long ce = round_up(e, chunk);
		// A hole is used when it is under half a chunk, or when the range is smaller than a chunk.
		// With chunks of 0x10000 pages, [0, 0x1C000) becomes write-back [0, 0x20000) and
		// uncachable [0x1C000, 0x20000): two registers, where covering it exactly takes three.
		if (ce - e < chunk / 2 || size < chunk) {
			emit(v, s, ce, MTRR_TYPE_WRBACK);
			if (cleanup_debug)
				printk(KERN_DEBUG "hole: %016lx - %016lx\n", e, ce);
			emit(v, e, ce, MTRR_TYPE_UNCACHABLE);
			continue;
		}
		// With a larger gap the whole chunks go first: [0, 0x14000) emits [0, 0x10000) and holds
		// back [0x10000, 0x14000).
		unsigned long cd = round_down(e, chunk);
		if (cd > s)
			emit(v, s, cd, MTRR_TYPE_WRBACK);
		tail_s = cd > s ? cd : s;
		tail_e = e;
	}
	if (tail_e)
		lay_out_with_hole(v, tail_s, tail_e, chunk);
}

// A layout is bad when it runs out of registers, covers too much or covers the wrong pages. One
// that covers too little is not bad but has a positive lose, and mtrr_cleanup installs neither.
struct pair_result {
	unsigned long chunk, gran;
	unsigned num_reg;
	bool bad;
	long lose;          // pages; negative: covers more than the firmware's RAM
};

bool maps_equal(const range_map& a, const range_map& b)
{
	if (a.n != b.n)
		return false;
	for (int i = 0; i < a.n; i++)
		if (a.r[i][0] != b.r[i][0] || a.r[i][1] != b.r[i][1])
			return false;
	return true;
}

// The layouts are large: one of each, used under the boot's single thread.
var_layout scratch_layout;
range_map scratch_map;

pair_result evaluate(const range_map& ram, unsigned long chunk, unsigned long gran, unsigned long tom2)
{
	pair_result res = { chunk, gran, 0, false, 0 };
	lay_out(&scratch_layout, ram, chunk, gran);
	res.num_reg = scratch_layout.n;
	if (scratch_layout.overflow) {
		res.bad = true;
		return res;
	}
	map_build(&scratch_map, scratch_layout, tom2, false, false);
	unsigned long before = map_total(ram), after = map_total(scratch_map);
	if (after > before) {
		res.bad = true;
		res.lose = -static_cast<long>(after - before);
	} else if (after < before) {
		res.lose = static_cast<long>(before - after);
	} else if (!maps_equal(ram, scratch_map)) {
		res.bad = true;
	}
	return res;
}

void result_print(const pair_result& r)
{
	char gu, cu, lu;
	unsigned long g = size_unit(r.gran, &gu), c = size_unit(r.chunk, &cu);
	unsigned long l = size_unit(static_cast<unsigned long>(r.lose < 0 ? -r.lose : r.lose), &lu);
	printk(KERN_INFO "%sgran_size: %ld%c \tchunk_size: %ld%c \t", r.bad ? "*BAD*" : "", static_cast<long>(g), gu,
		static_cast<long>(c), cu);
	printk("num_reg: %d  \tlose cover RAM: %s%ld%c\n", static_cast<int>(r.num_reg), r.lose < 0 ? "-" : "",
		static_cast<long>(l), lu);
}

void install(const range_map& ram, unsigned long chunk, unsigned long gran)
{
	// The layout is computed afresh because scratch_layout holds the last pair evaluated, which
	// need not be the chosen one. Only mtrr_state changes here, and entries beyond the layout are
	// zeroed.
	lay_out(&scratch_layout, ram, chunk, gran);
	for (unsigned r = 0; r < mtrr_active.num_var_ranges; r++)
		mtrr_state.var_ranges[r] = r < scratch_layout.n
			? mtrr_var_encode(scratch_layout.base[r], scratch_layout.size[r], scratch_layout.type[r])
			: mtrr_var_range{};
	layout_print(scratch_layout, "New variable MTRRs");
}

// 64 KiB .. 2 GiB in pages: granularity index g, chunk index c >= g.
constexpr unsigned NUM_SIZES = 16;
constexpr unsigned long size_at(unsigned i) { return 16ul << i; }
static_assert(size_at(NUM_SIZES - 1) == (1ul << (31 - 12)) && NUM_SIZES * (NUM_SIZES + 1) / 2 == 136);
pair_result results[NUM_SIZES * (NUM_SIZES + 1) / 2];

int __init enable_cleanup_setup(char*)
{
	cleanup_enabled = 1;
	return 0;
}
early_param("enable_mtrr_cleanup", enable_cleanup_setup);

int __init disable_cleanup_setup(char*)
{
	cleanup_enabled = 0;
	return 0;
}
early_param("disable_mtrr_cleanup", disable_cleanup_setup);

int __init cleanup_debug_setup(char*)
{
	cleanup_debug = true;
	return 0;
}
early_param("mtrr_cleanup_debug", cleanup_debug_setup);

int __init chunk_setup(char* p)
{
	if (!p)
		return -1;
	// memparse yields bytes: 256M becomes 0x10000 pages, and a value under 4 KiB becomes 0, the
	// same as unset.
	chunk_opt = static_cast<unsigned long>(memparse(p, &p) >> 12);
	return 0;
}
early_param("mtrr_chunk_size", chunk_setup);

int __init gran_setup(char* p)
{
	if (!p)
		return -1;
	gran_opt = static_cast<unsigned long>(memparse(p, &p) >> 12);
	return 0;
}
early_param("mtrr_gran_size", gran_setup);

int __init spare_setup(char* p)
{
	if (!p)
		return -1;
	spare_reg_nr = static_cast<unsigned>(simple_strtoul(p, nullptr, 0));
	return 0;
}
early_param("mtrr_spare_reg_nr", spare_setup);

} // namespace

mtrr_var_range mtrr_var_encode(unsigned long base, unsigned long size, u8 type)
{
	if (!size)
		return {};
	// A page number shifted right by 20 gives the address bits from 32 up, limited by
	// size_and_mask. The negated size forms the mask: 0x10000 pages give a low word of 0xF0000800,
	// in which bit 11 marks the range valid.
	unsigned long and_mask = mtrr_active.size_and_mask;
	return { static_cast<u32>(base << 12 | type), static_cast<u32>((base & and_mask) >> 20),
		static_cast<u32>((-size << 12) | 0x800), static_cast<u32>((-size & and_mask) >> 20) };
}

int mtrr_ram_map(unsigned long (*map)[2], int max, bool tom2_as_ram)
{
	var_layout* v = &scratch_layout;
	firmware_layout(v);
	map_build(&scratch_map, *v, static_cast<unsigned long>(mtrr_state.tom2 >> 12), tom2_as_ram, false);
	int n = scratch_map.n < max ? scratch_map.n : max;
	for (int i = 0; i < n; i++) {
		map[i][0] = scratch_map.r[i][0];
		map[i][1] = scratch_map.r[i][1];
	}
	return n;
}

void mtrr_cleanup_options_set(int enable, bool debug, unsigned long chunk_pages, unsigned long gran_pages,
	unsigned spare)
{
	cleanup_enabled = enable;
	cleanup_debug = debug;
	chunk_opt = chunk_pages;
	gran_opt = gran_pages;
	spare_reg_nr = spare;
}

// Returns true only when mtrr_state holds a new layout; on false it is unchanged.
bool mtrr_cleanup()
{
	if (mtrr_active.ops != &mtrr_generic_ops || cleanup_enabled <= 0 || mtrr_state.def_type != MTRR_TYPE_UNCACHABLE)
		return false;
	static var_layout fw;
	firmware_layout(&fw);
	unsigned uc = 0, wb = 0, other = 0;
	for (unsigned i = 0; i < fw.n; i++) {
		if (!fw.size[i])
			continue;
		// Write-protected ranges are folded into uncachable so that they are cut out of the RAM
		// map too. Any other type ends the attempt, as lay_out produces only write-back and
		// uncachable ranges.
		u8 t = fw.type[i] == MTRR_TYPE_WRPROT ? MTRR_TYPE_UNCACHABLE : fw.type[i];
		fw.type[i] = t;
		if (t == MTRR_TYPE_UNCACHABLE)
			uc++;
		else if (t == MTRR_TYPE_WRBACK)
			wb++;
		else
			other++;
	}
	if (!uc || other)
		return false;
	(void)wb;
	layout_print(fw, "original variable MTRRs");
	static range_map ram;
	unsigned long tom2 = static_cast<unsigned long>(mtrr_state.tom2 >> 12);
	map_build(&ram, fw, tom2, false, cleanup_debug);
	printk(KERN_INFO "total RAM coverred: %ldM\n", static_cast<long>(map_total(ram) >> (20 - 12)));

	if (chunk_opt && gran_opt) {
		pair_result r = evaluate(ram, chunk_opt, gran_opt, tom2);
		if (!r.bad && !r.lose) {
			install(ram, chunk_opt, gran_opt);
			return true;
		}
		printk(KERN_INFO "invalid mtrr_gran_size or mtrr_chunk_size, will find optimal one\n");
	}
	unsigned nres = 0;
	for (unsigned g = 0; g < NUM_SIZES; g++)
		for (unsigned c = g; c < NUM_SIZES; c++) {
			results[nres] = evaluate(ram, size_at(c), size_at(g), tom2);
			if (cleanup_debug)
				result_print(results[nres]);
			nres++;
		}
	unsigned ranges = mtrr_active.num_var_ranges;
	unsigned spare = spare_reg_nr;
	// At least one register is left for the layout: with 8 ranges a spare count of 20 becomes 7,
	// and only one-register layouts qualify.
	if (spare > ranges - 1)
		spare = ranges - 1;
	// The fewest registers win. Among equals the first result is taken, the one with the smallest
	// granularity and then the smallest chunk, since the pairs were evaluated in that order.
	for (unsigned n = 1; n + spare <= ranges; n++)
		for (unsigned i = 0; i < nres; i++)
			if (!results[i].bad && !results[i].lose && results[i].num_reg == n) {
				printk(KERN_INFO "Found optimal setting for mtrr clean up\n");
				char gu, cu;
				unsigned long g = size_unit(results[i].gran, &gu), c = size_unit(results[i].chunk, &cu);
				printk(KERN_INFO "gran_size: %ld%c \tchunk_size: %ld%c \tnum_reg: %d  \tlose cover RAM: 0G\n",
					static_cast<long>(g), gu, static_cast<long>(c), cu, static_cast<int>(n));
				install(ram, results[i].chunk, results[i].gran);
				return true;
			}
	for (unsigned i = 0; i < nres; i++)
		if (!cleanup_debug)
			result_print(results[i]);
	printk(KERN_INFO "mtrr_cleanup: can not find optimal value\n");
	printk(KERN_INFO "please specify mtrr_gran_size/mtrr_chunk_size\n");
	return false;
}
