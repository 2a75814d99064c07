// The undefined-behaviour sanitizer's entry points (debug configuration,
// -fsanitize=undefined): each report is a kernel warning naming the place
// of the fault, with a stack trace; the kernel carries on.  This file is
// itself built without the sanitizer.
#include <zuvex/bug.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>

namespace {

// Turns each sanitizer callback into one kernel warning. A handler gets a record describing the
// site plus raw operand values, picks a wording and, if the record has one, a type name, and hands
// them to ubsan_report. That drops the report during an oops or when the shared ubsan_reported
// table already holds the place, and otherwise calls warn_slowpath. The record structs mirror what
// the compiler emits, so field order and widths must stay as they are. The handlers for
// unreachable code and a missing return end in BUG().
struct ubsan_location {
	const char* file;
	u32 line;
	u32 column;
};

struct ubsan_type {
	u16 kind;
	u16 info;
	// The NUL-terminated name runs on past this one element, so copying the struct by value would
	// cut it off.
	char name[1];
};

struct ubsan_type_mismatch {
	ubsan_location loc;
	const ubsan_type* type;
	unsigned char log_alignment;
	unsigned char check_kind;
};

// Also serves the invalid-value and array-bound handlers, whose records begin with the same two
// fields.
struct ubsan_overflow {
	ubsan_location loc;
	const ubsan_type* type;
};

struct ubsan_shift {
	ubsan_location loc;
	const ubsan_type* lhs_type;
	const ubsan_type* rhs_type;
};

struct ubsan_out_of_bounds {
	ubsan_location loc;
	const ubsan_type* array_type;
	const ubsan_type* index_type;
};

struct ubsan_location_only {
	ubsan_location loc;
};

struct ubsan_nonnull_arg {
	ubsan_location loc;
	ubsan_location attr_loc;
	int arg_index;
};

struct ubsan_invalid_builtin {
	ubsan_location loc;
	unsigned char kind;
};

// A fault reported once is reported again only from another place.
constexpr int UBSAN_REPORTED_MAX = 32;
// Holds pointers, not copies: the locations are static data emitted by the compiler.
const ubsan_location* ubsan_reported[UBSAN_REPORTED_MAX];
int ubsan_nr_reported;

bool ubsan_first_time(const ubsan_location* loc)
{
	for (int i = 0; i < ubsan_nr_reported; i++)
		if (ubsan_reported[i]->file == loc->file && ubsan_reported[i]->line == loc->line &&
		    ubsan_reported[i]->column == loc->column)
			return false;
	// With 32 places recorded, a new one stays silent, which bounds the log output.
	if (ubsan_nr_reported == UBSAN_REPORTED_MAX)
		return false;
	ubsan_reported[ubsan_nr_reported++] = loc;
	return true;
}

void ubsan_report(const ubsan_location* loc, const char* what, const char* type, unsigned long a,
	unsigned long b)
{
	// The oops test comes first, so a report dropped by it takes no table slot and the place can
	// still be reported later.
	if (oops_in_progress || !ubsan_first_time(loc))
		return;
	warn_slowpath(loc->file, static_cast<int>(loc->line), "UBSAN: %s%s%s (0x%lx, 0x%lx) at %s:%u:%u\n", what,
		type ? " of " : "", type ? type : "", a, b, loc->file, loc->line, loc->column);
}

const char* type_name(const ubsan_type* t) { return t ? t->name : nullptr; }

// Indexed by the compiler's check_kind, so the order is fixed; two kinds share the wording
// "downcast of".
const char* const mismatch_kinds[] = {
	"load of", "store to", "reference binding to", "member access within", "member call on",
	"constructor call on", "downcast of", "downcast of", "upcast of", "cast to virtual base of",
	"nonnull binding to", "dynamic operation on",
};

} // namespace

extern "C" {

// The causes are told apart in order: null, misaligned, then too small. With log_alignment 2 the
// mask is 3, so 0x1002 leaves 2 and is misaligned, while 0x1004 leaves 0 and falls through to too
// little space.
void __ubsan_handle_type_mismatch_v1(ubsan_type_mismatch* d, unsigned long ptr)
{
	const char* kind = d->check_kind < array_size(mismatch_kinds) ? mismatch_kinds[d->check_kind] : "access to";
	// The longest text, "cast to virtual base of address with too little space", needs 54 bytes
	// with its NUL.
	char what[64];
	if (!ptr)
		snprintf(what, sizeof(what), "%s null pointer", kind);
	else if (d->log_alignment && (ptr & ((1ul << d->log_alignment) - 1)))
		snprintf(what, sizeof(what), "%s misaligned address", kind);
	else
		snprintf(what, sizeof(what), "%s address with too little space", kind);
	ubsan_report(&d->loc, what, type_name(d->type), ptr, 1ul << d->log_alignment);
}

void __ubsan_handle_add_overflow(ubsan_overflow* d, unsigned long a, unsigned long b)
{
	ubsan_report(&d->loc, "addition overflow", type_name(d->type), a, b);
}

void __ubsan_handle_sub_overflow(ubsan_overflow* d, unsigned long a, unsigned long b)
{
	ubsan_report(&d->loc, "subtraction overflow", type_name(d->type), a, b);
}

void __ubsan_handle_mul_overflow(ubsan_overflow* d, unsigned long a, unsigned long b)
{
	ubsan_report(&d->loc, "multiplication overflow", type_name(d->type), a, b);
}

void __ubsan_handle_negate_overflow(ubsan_overflow* d, unsigned long a)
{
	ubsan_report(&d->loc, "negation overflow", type_name(d->type), a, 0);
}

void __ubsan_handle_divrem_overflow(ubsan_overflow* d, unsigned long a, unsigned long b)
{
	ubsan_report(&d->loc, "division overflow or by zero", type_name(d->type), a, b);
}

// The first number is the value shifted, the second the shift count.
void __ubsan_handle_shift_out_of_bounds(ubsan_shift* d, unsigned long a, unsigned long b)
{
	ubsan_report(&d->loc, "shift out of bounds", type_name(d->lhs_type), a, b);
}

void __ubsan_handle_out_of_bounds(ubsan_out_of_bounds* d, unsigned long index)
{
	ubsan_report(&d->loc, "index out of bounds", type_name(d->array_type), index, 0);
}

void __ubsan_handle_load_invalid_value(ubsan_overflow* d, unsigned long v)
{
	ubsan_report(&d->loc, "load of an invalid value", type_name(d->type), v, 0);
}

void __ubsan_handle_vla_bound_not_positive(ubsan_overflow* d, unsigned long v)
{
	ubsan_report(&d->loc, "variable-length array bound not positive", type_name(d->type), v, 0);
}

void __ubsan_handle_pointer_overflow(ubsan_location_only* d, unsigned long base, unsigned long result)
{
	ubsan_report(&d->loc, "pointer overflow", nullptr, base, result);
}

void __ubsan_handle_nonnull_arg(ubsan_nonnull_arg* d)
{
	ubsan_report(&d->loc, "null passed as a non-null argument", nullptr, static_cast<unsigned long>(d->arg_index), 0);
}

// The place of the return comes in loc, not in the record.
void __ubsan_handle_nonnull_return_v1(ubsan_location_only* d, ubsan_location* loc)
{
	ubsan_report(loc, "null returned from a non-null function", nullptr, 0, 0);
}

void __ubsan_handle_invalid_builtin(ubsan_invalid_builtin* d)
{
	ubsan_report(&d->loc, "zero passed to a builtin that does not take it", nullptr, d->kind, 0);
}

void __ubsan_handle_builtin_unreachable(ubsan_location_only* d)
{
	ubsan_report(&d->loc, "unreachable code reached", nullptr, 0, 0);
	// Control must not return to the caller, where no valid code follows; this runs even if the
	// report was suppressed.
	BUG();
}

void __ubsan_handle_missing_return(ubsan_location_only* d)
{
	ubsan_report(&d->loc, "end of a value-returning function reached", nullptr, 0, 0);
	BUG();
}

} // extern "C"
