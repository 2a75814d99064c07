// Alternative instructions: places in the code where a better sequence is
// copied over the compiled one when the processor has a capability, and
// the writing of bytes into live kernel text.
#pragma once
#include <zuvex/types.h>

// One record of an ".altinstructions" table (12 bytes, the image format).
struct alt_patch_record {
	u32 instr;          // address of the compiled sequence
	u32 replacement;    // address of the better one
	u8 cpuid;           // capability number
	u8 instrlen;
	u8 replacementlen;  // never above instrlen
	u8 pad;
};
static_assert(sizeof(alt_patch_record) == 12);

constexpr unsigned ALT_MAX_INSTRLEN = 254;   // the patch buffer
constexpr unsigned ASM_NOP_MAX = 8;

extern "C" alt_patch_record __alt_instructions[], __alt_instructions_end[];

// Patches every record of [start, end) whose capability the processor has.
void apply_alternatives(alt_patch_record* start, alt_patch_record* end);
// The records a module brings, each place and replacement inside one of
// its text ranges (core and init): 0, or -ENOEXEC with nothing patched.
struct alt_text_range {
	void* start;
	unsigned long size;
};
[[nodiscard]] int apply_module_alternatives(void* table, unsigned long size, const alt_text_range* ranges,
	unsigned nranges);
// Fills buf with the chosen no-operation sequences (at most 8 bytes each).
void add_nops(void* buf, unsigned len);
// The chosen table: entry n is an n-byte no-operation sequence.
const u8* const* nop_table_choose();
void* text_patch_at_boot(void* addr, const void* bytes, unsigned len);
// Writes into live (write-protected) text through a temporary mapping.
void* text_poke_write(void* addr, const void* bytes, unsigned len);
// The boot pass over the kernel's own table.
void alternatives_apply_at_boot();
// Records counted by the boot pass: applied and kept.
extern unsigned alternatives_applied, alternatives_kept;

// A place of old instructions replaced by new ones when the processor has
// a capability.  The capability is the asm operand named alt_feature
// (ALT_FEATURE below): its number goes into the record as a byte.  The
// replacement must not be longer than the place; pad the old sequence
// with the no-operation texts below where it is.  The record and the
// replacement join the section group of the code around them ("?"), so
// an inline function's duplicate copies, discarded at link, take their
// records with them.
#define ALTERNATIVE(oldinstr, newinstr) \
	"661:\n\t" oldinstr "\n662:\n" \
	".pushsection .altinstructions,\"a?\"\n" \
	"\t.balign 4\n" \
	"\t.long 661b, 663f\n" \
	"\t.byte %c[alt_feature], 662b-661b, 664f-663f, 0\n" \
	".popsection\n" \
	".pushsection .altinstr_replacement,\"ax?\"\n" \
	"663:\n\t" newinstr "\n664:\n" \
	".popsection\n"
#define ALT_FEATURE(feature) [alt_feature] "i"(feature)

// The generic table's no-operation sequences as assembler text, for the
// compiled side of a place (the patch chooses the processor's own).
#define GENERIC_NOP1 ".byte 0x90\n"
#define GENERIC_NOP4 ".byte 0x8d,0x74,0x26,0x00\n"
#define GENERIC_NOP8 ".byte 0x90,0x8d,0xb4,0x26,0x00,0x00,0x00,0x00\n"
