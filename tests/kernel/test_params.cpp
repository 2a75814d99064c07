// Boot and module parameters: parse_args and the typed setters and getters.
#define MODULE_PARAM_PREFIX "ktest_params."
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/log_ring.h>
#include <zuvex/moduleparam.h>
#include <zuvex/slab.h>

namespace {

// --- The kernel log since a mark ---------------------------------------

// Whether a line with this level prefix and text was logged since mark.
bool logged_since(unsigned mark, const char* level, const char* text)
{
	// Static storage keeps 2 KiB off the stack. The buffer is overwritten by each call, so two
	// calls must not overlap.
	static char copy[2048];
	// The log index counts bytes written and is not reduced to the ring size, so an unsigned
	// difference gives the bytes logged since the mark.
	unsigned n = log_write_index - mark;
	if (n > log_buf_len)
		n = log_buf_len;
	// When more was logged than the copy can hold, the window moves forward to the newest 2047
	// bytes, leaving one byte for the terminator. The assignment to n inside the expression
	// shortens the count and moves mark by the same amount, so the two stay in step.
	if (n >= sizeof(copy))
		mark = log_write_index - (n = sizeof(copy) - 1);
	// Masking the running index with log_buf_len - 1 gives the ring slot, which needs a ring
	// length that is a power of two.
	for (unsigned i = 0; i < n; i++)
		copy[i] = log_ring[(mark + i) & (log_buf_len - 1)];
	copy[n] = '\0';
	// A hit does not settle the matter, since the same text may have been logged at another level
	// first. The search therefore resumes one character after each rejected hit.
	for (char* p = copy; (p = strstr(p, text)) != nullptr; p++) {
		// The level prefix sits at the start of the line, so walk back from the hit to just after
		// the previous newline. Testing line > copy first keeps line[-1] inside the buffer.
		char* line = p;
		while (line > copy && line[-1] != '\n')
			line--;
		if (!strncmp(line, level, 3))
			return true;
	}
	return false;
}

// --- parse_args --------------------------------------------------------

int v_foo_bar;
// The table below writes to these variables. test_parse_args resets them before each case, so
// their values afterwards show what that case alone has set.
int v_level;
// A charp parameter stores a pointer into the parsed text, so this is valid only as long as the
// buffer of the case that set it.
char* v_str;

// The dot in "mod.level" is there on purpose: "mod-level=7" must fall through to the handler,
// because a dash stands for an underscore and for no other character.
const param_desc test_params[] = {
	param_desc_for<param_type_int>("foo_bar", &v_foo_bar, 0),
	param_desc_for<param_type_int>("mod.level", &v_level, 0644),
	param_desc_for<param_type_charp>("s", &v_str, 0),
};

// The fallback handler records what it was given as "name|value;" (value
// "-" when absent), with the value's distance from the name.
char unknown_log[256];
// Overwritten on each handler call, so it describes the last unknown word; 0 means that the word
// had no value.
int unknown_val_gap;

// Records are appended, so a caller has to empty unknown_log before each parse. Two names make the
// handler fail, which lets a case reach parse_args' error paths without a bad value for a known
// parameter.
int record_unknown(char* param, char* val)
{
	// Writing starts at the current terminator and is bounded by the room left, so a full log gets
	// cut but stays terminated.
	size_t len = strlen(unknown_log);
	snprintf(unknown_log + len, sizeof(unknown_log) - len, "%s|%s;", param, val ? val : "-");
	// Name and value lie in the same buffer, which parse_args cuts in place, so subtracting the
	// pointers is meaningful.
	unknown_val_gap = val ? static_cast<int>(val - param) : 0;
	if (!strcmp(param, "reject"))
		return -EINVAL;
	if (!strcmp(param, "huge"))
		return -ENOSPC;
	return 0;
}

// No case assigns this number, so a variable that was left alone can be told from one that was set
// to 0.
constexpr int UNSET = -999;

// Each row is parsed from a fresh copy with the targets reset; then the return value, the three
// variables and the handler's log are compared. For "foo_bar=1 foo_bar=x foo_bar=3" the result is
// -EINVAL with foo_bar at 1: words before the failure keep their effect and later ones are not
// reached.
void test_parse_args(ktest_ctx* t)
{
	static const struct {
		const char* text;
		// False passes a null handler, and an unknown word then ends the parse with -ENOENT
		// instead of being handed on.
		bool fallback;
		int ret;
		int foo_bar;         // UNSET: left alone
		int level;
		// An empty string differs from nullptr here: s="" must store a pointer to an empty text,
		// not leave v_str null.
		const char* str;     // nullptr: left alone
		// Empty when the handler must not be called. A leading '=' counts as part of the name, so
		// "=x" is recorded as "=x|-;", while a lone opening quote after "x=" gives an empty value,
		// recorded as "x|;".
		const char* unknown; // what the fallback saw
	} cases[] = {
		{ "foo-bar=1", true, 0, 1, UNSET, nullptr, "" },
		{ "foo_bar=2", true, 0, 2, UNSET, nullptr, "" },
		{ "  foo_bar=3   s=x  ", true, 0, 3, UNSET, "x", "" },
		{ "mod.level=7", true, 0, UNSET, 7, nullptr, "" },
		{ "mod-level=7", true, 0, UNSET, UNSET, nullptr, "mod-level|7;" },
		{ "\"s=bar baz\"", true, 0, UNSET, UNSET, "bar baz", "" },
		{ "s=\"1 2\" foo_bar=4", true, 0, 4, UNSET, "1 2", "" },
		{ "s=\"\"", true, 0, UNSET, UNSET, "", "" },
		{ "s==x", true, 0, UNSET, UNSET, "=x", "" },
		{ "nosuch=1 foo_bar=5", true, 0, 5, UNSET, nullptr, "nosuch|1;" },
		{ "word other=a=b", true, 0, UNSET, UNSET, nullptr, "word|-;other|a=b;" },
		{ "=x", true, 0, UNSET, UNSET, nullptr, "=x|-;" },
		{ "foo_ba=1 foo_bar_=1 Foo_bar=1", true, 0, UNSET, UNSET, nullptr,
			"foo_ba|1;foo_bar_|1;Foo_bar|1;" },
		{ "\"two words\" x=\"", true, 0, UNSET, UNSET, nullptr, "two words|-;x|;" },
		{ "a\tb", true, 0, UNSET, UNSET, nullptr, "a|-;b|-;" },
		{ "", true, 0, UNSET, UNSET, nullptr, "" },
		{ "   ", true, 0, UNSET, UNSET, nullptr, "" },
		{ "nosuch=1", false, -ENOENT, UNSET, UNSET, nullptr, "" },
		{ "foo_bar=abc", true, -EINVAL, UNSET, UNSET, nullptr, "" },
		{ "foo_bar", true, -EINVAL, UNSET, UNSET, nullptr, "" },
		// Parsing stops at the first failing word.
		{ "foo_bar=1 foo_bar=x foo_bar=3", true, -EINVAL, 1, UNSET, nullptr, "" },
		{ "reject=1 foo_bar=6", true, -EINVAL, UNSET, UNSET, nullptr, "reject|1;" },
		{ "huge=1", true, -ENOSPC, UNSET, UNSET, nullptr, "huge|1;" },
	};
	for (const auto& c : cases) {
		// The text is cut in place, so a string literal can't be passed directly; the copy must
		// also outlive the check of v_str, which points into it.
		char text[128];
		strlcpy(text, c.text, sizeof(text));
		v_foo_bar = v_level = UNSET;
		v_str = nullptr;
		unknown_log[0] = '\0';
		// The failure count before the checks shows afterwards whether this row failed. All rows
		// share the same expectation lines, so the row's text is printed to tell them apart.
		int failures = t->failures;
		int ret = parse_args("ktest", text, test_params, array_size(test_params),
			c.fallback ? record_unknown : nullptr);
		KT_EXPECT_EQ(t, ret, c.ret);
		KT_EXPECT_EQ(t, v_foo_bar, c.foo_bar);
		KT_EXPECT_EQ(t, v_level, c.level);
		// A null expectation is compared as a pointer, since a string comparison needs two texts.
		if (c.str)
			KT_EXPECT_STREQ(t, v_str, c.str);
		else
			KT_EXPECT(t, v_str == nullptr);
		KT_EXPECT_STREQ(t, unknown_log, c.unknown);
		if (t->failures != failures)
			printk(KERN_ERR "ktest: parse_args case \"%s\"\n", c.text);
	}
}

// Checks the wording that each error produces: -ENOENT gives "Unknown parameter", -ENOSPC "too
// large" and the other failures "invalid". The name is printed as typed, so "foo-bar" keeps its
// dash although it matched foo_bar, and a missing value shows as an empty pair of quotes.
void test_parse_args_messages(ktest_ctx* t)
{
	static const struct {
		const char* text;
		bool fallback;
		// The text ends in a newline, so anything logged between the message and the end of its
		// line makes the match fail.
		const char* line;
	} cases[] = {
		{ "nosuch=1", false, "ktest: Unknown parameter `nosuch'\n" },
		{ "foo-bar=zz", true, "ktest: `zz' invalid for parameter `foo-bar'\n" },
		{ "foo_bar", true, "ktest: `' invalid for parameter `foo_bar'\n" },
		{ "huge=9", true, "ktest: `9' too large for parameter `huge'\n" },
		{ "huge", true, "ktest: `' too large for parameter `huge'\n" },
	};
	for (const auto& c : cases) {
		char text[64];
		strlcpy(text, c.text, sizeof(text));
		unknown_log[0] = '\0';
		// Taken right before the call. Other cases log similar lines, and an earlier mark could
		// let one of those satisfy this check.
		unsigned mark = log_write_index;
		(void)parse_args("ktest", text, test_params, array_size(test_params),
			c.fallback ? record_unknown : nullptr);
		KT_EXPECT(t, logged_since(mark, KERN_ERR, c.line));
	}
}

// Unknown words are handed on where the boot code can glue name and value
// back together: the value one byte after the name's end, or two when a
// quote was dropped before it.
void test_parse_args_value_layout(ktest_ctx* t)
{
	static const struct {
		const char* text;
		// Counted from the name's first character. In env=val the name starts at 0 and the value
		// at 4. In env="a b" the quote at 4 is dropped and the value starts at 5. In "env=a b" the
		// opening quote precedes the name, so both move by one and the gap is 4 again.
		int gap;
	} cases[] = {
		{ "env=val", 4 },
		{ "env=\"a b\"", 5 },
		{ "\"env=a b\"", 4 },
	};
	for (const auto& c : cases) {
		char text[32];
		strlcpy(text, c.text, sizeof(text));
		unknown_log[0] = '\0';
		// With an empty table no name can match, so the handler receives each word.
		KT_EXPECT_EQ(t, parse_args("ktest", text, nullptr, 0, record_unknown), 0);
		KT_EXPECT_EQ(t, unknown_val_gap, c.gap);
	}
}

// Reports success but returns with interrupts on, which is the side effect parse_args is expected
// to notice.
int irq_enabling_set(char*, const param_desc*)
{
	local_irq_enable();
	return 0;
}

// The first parse starts with interrupts off and must warn; the second starts with them on and
// must stay silent. Results are kept in locals and checked after the masks and flags are back, so
// a failing expectation is not reported in the altered state.
void test_parse_args_irq_warning(ktest_ctx* t)
{
	// The setter really turns interrupts on, so none may be able to arrive:
	// both 8259s are masked for the duration.  Trap gates may not exist yet.
	constexpr u16 PIC_MASTER_DATA = 0x21, PIC_SLAVE_DATA = 0xa1;
	// Both masks are read before 0xff is written over them, because the old values are needed to
	// put the controllers back.
	u8 master_mask = inb(PIC_MASTER_DATA);
	u8 slave_mask = inb(PIC_SLAVE_DATA);
	unsigned long flags = local_irq_save();
	// One bit masks one line, so 0xff blocks the eight inputs of each controller.
	outb(0xff, PIC_MASTER_DATA);
	outb(0xff, PIC_SLAVE_DATA);

	static int dummy;
	// The setter ignores its arguments and the getter is not used, so a null getter and a dummy
	// variable are enough.
	static const param_desc p[] = { { "irqon", 0, irq_enabling_set, nullptr, &dummy } };
	char text[] = "irqon";
	unsigned mark = log_write_index;
	int ret = parse_args("ktest", text, p, 1, nullptr);
	// The setter has left interrupts on; they are turned off again before the log is read.
	local_irq_disable();
	bool warned = logged_since(mark, KERN_WARNING, "parse_args(): option 'irqon' enabled irq's!\n");

	// Interrupts already on before the call: nothing to report.
	char text2[] = "irqon";
	// A new mark keeps the first call's warning out of the second check.
	mark = log_write_index;
	local_irq_enable();
	int ret2 = parse_args("ktest", text2, p, 1, nullptr);
	local_irq_disable();
	// The shorter text matches the warning whatever option it names, which makes the check for its
	// absence stricter.
	bool warned2 = logged_since(mark, KERN_WARNING, "enabled irq's!");

	// The masks go back while interrupts are still off, and the saved flags come last, so nothing
	// can arrive while the controllers are half restored.
	outb(slave_mask, PIC_SLAVE_DATA);
	outb(master_mask, PIC_MASTER_DATA);
	local_irq_restore(flags);

	KT_EXPECT_EQ(t, ret, 0);
	KT_EXPECT(t, warned);
	KT_EXPECT_EQ(t, ret2, 0);
	KT_EXPECT(t, !warned2);
}

// --- Typed setters and getters -----------------------------------------

constexpr unsigned char FILL = 0xa5;

// One call of a setter and, if it succeeds, of the matching getter.
struct number_case {
	param_set_fn set;
	param_get_fn get;
	// Bytes from this offset on must keep the fill pattern after a successful set.
	unsigned size;       // bytes of the variable
	const char* val;     // nullptr: no value
	int ret;
	// Null in rows that fail, where the getter is not run. The byte getter prints a character and
	// not a number, so 65 shows as "A".
	const char* shown;   // getter output after a successful set
};

// Rows sit on both sides of each type's limits. 4294967361 is 2^32 + 65 and would turn into a
// valid 65 if it were cut to 32 bits before the range check. One trailing newline is accepted, two
// are not. Inverted booleans show what was typed, so "n" gives "N". Long is four bytes wide here.
const number_case number_cases[] = {
	{ param_set_byte, param_get_byte, 1, "0x41", 0, "A" },
	{ param_set_byte, param_get_byte, 1, "65", 0, "A" },
	{ param_set_byte, param_get_byte, 1, "0101", 0, "A" },
	{ param_set_byte, param_get_byte, 1, "66\n", 0, "B" },
	{ param_set_byte, param_get_byte, 1, "255", 0, "\xff" },
	{ param_set_byte, param_get_byte, 1, "256", -EINVAL, nullptr },
	{ param_set_byte, param_get_byte, 1, "-1", -EINVAL, nullptr },
	{ param_set_byte, param_get_byte, 1, "4294967361", -EINVAL, nullptr },
	{ param_set_short, param_get_short, 2, "-32768", 0, "-32768" },
	{ param_set_short, param_get_short, 2, "0x7fff", 0, "32767" },
	{ param_set_short, param_get_short, 2, "32768", -EINVAL, nullptr },
	{ param_set_short, param_get_short, 2, "-32769", -EINVAL, nullptr },
	{ param_set_ushort, param_get_ushort, 2, "65535", 0, "65535" },
	{ param_set_ushort, param_get_ushort, 2, "65536", -EINVAL, nullptr },
	{ param_set_ushort, param_get_ushort, 2, "-1", -EINVAL, nullptr },
	{ param_set_int, param_get_int, 4, "-2147483648", 0, "-2147483648" },
	{ param_set_int, param_get_int, 4, "2147483647", 0, "2147483647" },
	{ param_set_int, param_get_int, 4, "5\n", 0, "5" },
	{ param_set_int, param_get_int, 4, "010", 0, "8" },
	{ param_set_int, param_get_int, 4, "-0x10", 0, "-16" },
	{ param_set_int, param_get_int, 4, "2147483648", -EINVAL, nullptr },
	{ param_set_int, param_get_int, 4, "4294967296", -EINVAL, nullptr },
	{ param_set_int, param_get_int, 4, "18446744073709551615", -EINVAL, nullptr },
	{ param_set_int, param_get_int, 4, "-0", 0, "0" },
	{ param_set_int, param_get_int, 4, "--5", -EINVAL, nullptr },
	{ param_set_int, param_get_int, 4, "-", -EINVAL, nullptr },
	{ param_set_int, param_get_int, 4, "5\n\n", -EINVAL, nullptr },
	{ param_set_int, param_get_int, 4, "12 ", -EINVAL, nullptr },
	{ param_set_int, param_get_int, 4, "1x", -EINVAL, nullptr },
	{ param_set_int, param_get_int, 4, "", -EINVAL, nullptr },
	{ param_set_int, param_get_int, 4, nullptr, -EINVAL, nullptr },
	{ param_set_uint, param_get_uint, 4, "4294967295", 0, "4294967295" },
	{ param_set_uint, param_get_uint, 4, "4294967296", -EINVAL, nullptr },
	{ param_set_uint, param_get_uint, 4, "-1", -EINVAL, nullptr },
	{ param_set_long, param_get_long, 4, "-2147483648", 0, "-2147483648" },
	{ param_set_long, param_get_long, 4, "2147483648", -EINVAL, nullptr },
	{ param_set_ulong, param_get_ulong, 4, "0xffffffff", 0, "4294967295" },
	{ param_set_ulong, param_get_ulong, 4, "0x100000000", -EINVAL, nullptr },
	{ param_set_ulong, param_get_ulong, 4, nullptr, -EINVAL, nullptr },
	// 32-bit booleans.
	{ param_set_bool, param_get_bool, 4, nullptr, 0, "Y" },
	{ param_set_bool, param_get_bool, 4, "yes", 0, "Y" },
	{ param_set_bool, param_get_bool, 4, "Y", 0, "Y" },
	{ param_set_bool, param_get_bool, 4, "1", 0, "Y" },
	{ param_set_bool, param_get_bool, 4, "no", 0, "N" },
	{ param_set_bool, param_get_bool, 4, "N", 0, "N" },
	{ param_set_bool, param_get_bool, 4, "0", 0, "N" },
	{ param_set_bool, param_get_bool, 4, "2", -EINVAL, nullptr },
	{ param_set_bool, param_get_bool, 4, "true", -EINVAL, nullptr },
	{ param_set_bool, param_get_bool, 4, "", -EINVAL, nullptr },
	{ param_set_invbool, param_get_invbool, 4, nullptr, 0, "Y" },
	{ param_set_invbool, param_get_invbool, 4, "n", 0, "N" },
	{ param_set_invbool, param_get_invbool, 4, "x", -EINVAL, nullptr },
	// C++ booleans: one byte.
	{ param_set_bool_native, param_get_bool_native, 1, nullptr, 0, "Y" },
	{ param_set_bool_native, param_get_bool_native, 1, "n", 0, "N" },
	{ param_set_bool_native, param_get_bool_native, 1, "2", -EINVAL, nullptr },
	{ param_set_invbool_native, param_get_invbool_native, 1, "y", 0, "Y" },
	{ param_set_invbool_native, param_get_invbool_native, 1, "0", 0, "N" },
};

// Calls setters and getters directly, without parse_args, on a variable embedded in fill bytes, so
// a store that is too wide or made on a failing path becomes visible.
void test_number_params(ktest_ctx* t)
{
	int index = 0;
	for (const auto& c : number_cases) {
		// The u64 member aligns the bytes for the widest variable in the table.
		union {
			unsigned char bytes[8];
			u64 align;
		} var;
		memset(var.bytes, FILL, sizeof(var.bytes));
		// The fields are name, permissions, setter, getter and the variable's address.
		param_desc kp{ "num", 0, c.set, c.get, var.bytes };
		char text[32];
		if (c.val)
			strlcpy(text, c.val, sizeof(text));
		int failures = t->failures;

		// A missing value is passed as a null pointer, which the boolean setters take as true and
		// the integer setters refuse. For a two-byte type the loop below checks bytes 2 to 7 after
		// success and bytes 0 to 7 after a failure.
		KT_EXPECT_EQ(t, c.set(c.val ? text : nullptr, &kp), c.ret);
		// Nothing beyond the variable is written, and a failure leaves the
		// variable as it was.
		for (unsigned i = c.ret ? 0 : c.size; i < sizeof(var.bytes); i++)
			KT_EXPECT_EQ(t, var.bytes[i], FILL);
		if (c.ret == 0) {
			// The stored form: booleans are 0 or 1 over their whole width.
			if (c.set == param_set_bool || c.set == param_set_invbool) {
				// The value is read as a full int, so a setter that stored just one byte would
				// leave fill in the other three and fail the check. Native booleans are left out
				// because they are one byte wide.
				int v;
				memcpy(&v, var.bytes, 4);
				KT_EXPECT(t, v == 0 || v == 1);
			}
			char out[32];
			// The getter returns the text length without the terminator.
			int n = c.get(out, &kp);
			KT_EXPECT_EQ(t, n, strlen(c.shown));
			KT_EXPECT_STREQ(t, out, c.shown);
		}
		if (t->failures != failures)
			printk(KERN_ERR "ktest: number case %d (\"%s\")\n", index, c.val ? c.val : "(none)");
		index++;
	}
}

// Checks that the setter stores the pointer it is given, accepts up to 1024 characters, and leaves
// the old pointer in place when it refuses.
void test_charp_param(ktest_ctx* t)
{
	char* var = nullptr;
	// The descriptor holds the address of the pointer, since the setter replaces the pointer
	// itself.
	param_desc kp{ "cp", 0, param_set_charp, param_get_charp, &var };

	char hello[] = "hello";
	KT_EXPECT_EQ(t, param_set_charp(hello, &kp), 0);
	KT_EXPECT(t, var == hello);   // the text itself, not a copy
	char out[16];
	KT_EXPECT_EQ(t, param_get_charp(out, &kp), 5);
	KT_EXPECT_STREQ(t, out, "hello");

	// Static keeps 1100 bytes off the stack. Filled with exactly 1024 characters, the text has the
	// greatest accepted length.
	static char text[1100];
	memset(text, 'q', 1024);
	text[1024] = '\0';
	KT_EXPECT_EQ(t, param_set_charp(text, &kp), 0);
	KT_EXPECT(t, var == text);

	// Pointing var elsewhere first makes a wrong store of the refused text visible. Overwriting
	// the terminator then lengthens the text to 1025 characters, one too many.
	var = hello;
	text[1024] = 'q';
	text[1025] = '\0';
	unsigned mark = log_write_index;
	KT_EXPECT_EQ(t, param_set_charp(text, &kp), -ENOSPC);
	KT_EXPECT(t, var == hello);
	KT_EXPECT(t, logged_since(mark, KERN_ERR, "cp: string parameter too long\n"));

	mark = log_write_index;
	KT_EXPECT_EQ(t, param_set_charp(nullptr, &kp), -EINVAL);
	KT_EXPECT(t, var == hello);
	KT_EXPECT(t, logged_since(mark, KERN_ERR, "cp: string parameter expected\n"));
}

// The descriptor states 8 bytes including the terminator, so seven characters fit and "12345678"
// is refused with the old text intact.
void test_copystring_param(ktest_ctx* t)
{
	static const struct {
		const char* val;
		int ret;
		const char* stored;
		const char* message;
	} cases[] = {
		{ "1234567", 0, "1234567", nullptr },
		{ "", 0, "", nullptr },
		{ "12345678", -ENOSPC, "old", "cs: string doesn't fit in 7 chars.\n" },
		{ nullptr, -EINVAL, "old", "cs: missing param set value\n" },
	};
	for (const auto& c : cases) {
		// Four bytes longer than the size given to the setter. The fill must come before "old" is
		// copied in, and byte 8 is the first one the setter may not touch.
		char buf[12];
		memset(buf, 'Z', sizeof(buf));
		strlcpy(buf, "old", 8);
		param_string_desc sd{ 8, buf };
		param_desc kp{ "cs", 0, param_set_copystring, param_get_string, &sd };
		char text[16];
		if (c.val)
			strlcpy(text, c.val, sizeof(text));
		unsigned mark = log_write_index;
		KT_EXPECT_EQ(t, param_set_copystring(c.val ? text : nullptr, &kp), c.ret);
		KT_EXPECT_STREQ(t, buf, c.stored);
		KT_EXPECT_EQ(t, buf[8], 'Z');
		if (c.message)
			KT_EXPECT(t, logged_since(mark, KERN_ERR, c.message));
		// The copy stays ours: changing the text afterwards changes nothing.
		if (c.val && c.ret == 0 && text[0]) {
			text[0] = '#';
			KT_EXPECT_STREQ(t, buf, c.stored);
		}
		// The getter also runs after a refused set and must then still show "old".
		char out[16];
		KT_EXPECT_EQ(t, param_get_string(out, &kp), strlen(c.stored));
		KT_EXPECT_STREQ(t, out, c.stored);
	}
}

// The count tells how many elements were converted before parsing stopped: "1,x,3" fails with a
// count of 1, and "1,2,3,4" fails after storing three. An empty text sets the count to 0, but a
// null value leaves it untouched.
void test_array_params(ktest_ctx* t)
{
	static const struct {
		const char* val;
		int ret;
		// 99 is the value the count starts with, so it means that the setter did not write it.
		unsigned num;
		int elems[3];
		const char* shown;
		const char* message;
	} cases[] = {
		{ "1,2,3", 0, 3, { 1, 2, 3 }, "1,2,3", nullptr },
		{ "7", 0, 1, { 7 }, "7", nullptr },
		{ "-1,0x10", 0, 2, { -1, 16 }, "-1,16", nullptr },
		{ "1,2,3,4", -EINVAL, 3, { 1, 2, 3 }, "1,2,3", "arr: can only take 3 arguments\n" },
		{ "1,x,3", -EINVAL, 1, { 1 }, "1", nullptr },
		{ "", -EINVAL, 0, {}, "", nullptr },
		{ "1,", -EINVAL, 1, { 1 }, "1", nullptr },
		{ nullptr, -EINVAL, 99, {}, nullptr, "arr: expects arguments\n" },
	};
	for (const auto& c : cases) {
		// The descriptor allows three elements; the fourth is a guard that must keep -5.
		int elems[4] = { -5, -5, -5, -5 };
		unsigned num = 99;
		param_array_desc ad = param_array_desc_for<param_type_int>(elems, 3, &num);
		param_desc kp{ "arr", 0, param_array_set, param_array_get, &ad };
		char text[32];
		if (c.val)
			strlcpy(text, c.val, sizeof(text));
		unsigned mark = log_write_index;
		KT_EXPECT_EQ(t, param_array_set(c.val ? text : nullptr, &kp), c.ret);
		KT_EXPECT_EQ(t, num, c.num);
		// The null row expects a count of 99, so both the value and the bound of 3 are tested to
		// stay inside c.elems.
		for (unsigned i = 0; c.val && i < c.num && i < 3; i++)
			KT_EXPECT_EQ(t, elems[i], c.elems[i]);
		KT_EXPECT_EQ(t, elems[3], -5);
		if (c.message)
			KT_EXPECT(t, logged_since(mark, KERN_ERR, c.message));
		// The getter prints as many elements as the count says, even after a failed set.
		if (c.shown) {
			char out[64];
			KT_EXPECT_EQ(t, param_array_get(out, &kp), strlen(c.shown));
			KT_EXPECT_STREQ(t, out, c.shown);
		}
	}

	// Without a count pointer all max elements are shown; charp elements
	// point into the cut text.
	char* words[3] = { nullptr, nullptr, nullptr };
	param_array_desc ad = param_array_desc_for<param_type_charp>(words, 3, nullptr);
	param_desc kp{ "words", 0, param_array_set, param_array_get, &ad };
	// The commas are replaced by terminators in place and the words point into this array, so it
	// must live as long as they are used. An empty element between two commas is kept as "".
	char text[] = "ab,,cd";
	KT_EXPECT_EQ(t, param_array_set(text, &kp), 0);
	KT_EXPECT(t, words[0] == text);
	KT_EXPECT_STREQ(t, words[0], "ab");
	KT_EXPECT_STREQ(t, words[1], "");
	KT_EXPECT_STREQ(t, words[2], "cd");
	char out[32];
	// Two characters, a comma, an empty element, a comma and two characters make 6.
	KT_EXPECT_EQ(t, param_array_get(out, &kp), 6);
	KT_EXPECT_STREQ(t, out, "ab,,cd");

	bool flags[2] = { false, false };
	param_array_desc bd = param_array_desc_for<param_type_bool>(flags, 2, nullptr);
	param_desc bkp{ "flags", 0, param_array_set, param_array_get, &bd };
	char btext[] = "y,n";
	KT_EXPECT_EQ(t, param_array_set(btext, &bkp), 0);
	KT_EXPECT(t, flags[0] && !flags[1]);
	KT_EXPECT_EQ(t, param_array_get(out, &bkp), 3);
	KT_EXPECT_STREQ(t, out, "Y,N");
}

// A long array printed in full would run past the page the getter is given;
// it is cut so that the text and the newline sysfs adds fit.
void test_array_get_overruns_page(ktest_ctx* t)
{
	constexpr unsigned COUNT = 500;   // 500 * 12 characters > one page
	// Bytes past the page that must keep their fill; they belong to the allocation, so a small
	// overrun is detected without damaging other memory.
	constexpr unsigned CANARY = 64;
	int* elems = kmalloc_array<int>(COUNT, GFP_KERNEL);
	char* page = kmalloc_array<char>(PAGE_SIZE + CANARY, GFP_KERNEL);
	KT_ASSERT(t, elems && page);
	// The smallest int has the longest text, 11 characters, and a comma makes it 12. It is written
	// as a subtraction because 2147483648 does not fit in an int.
	for (unsigned i = 0; i < COUNT; i++)
		elems[i] = -2147483647 - 1;
	memset(page, '#', PAGE_SIZE + CANARY);
	param_array_desc ad = param_array_desc_for<param_type_int>(elems, COUNT, nullptr);
	param_desc kp{ "long", 0, param_array_set, param_array_get, &ad };

	int n = param_array_get(page, &kp);
	// Two bytes stay free for the newline and the terminator. With 4096-byte pages the longest
	// text is 4094 characters, the newline goes to offset 4094 and the terminator to 4095.
	KT_EXPECT(t, n > 0 && n <= static_cast<int>(PAGE_SIZE) - 2);
	KT_EXPECT_EQ(t, strlen(page), n);
	KT_EXPECT(t, !strncmp(page, "-2147483648,-2147483648,", 24));
	int overrun = 0;
	// Changed bytes are counted first, so an overrun is reported once and not for each byte.
	for (unsigned i = PAGE_SIZE; i < PAGE_SIZE + CANARY; i++)
		if (page[i] != '#')
			overrun++;
	KT_EXPECT_EQ(t, overrun, 0);
	kfree(page);
	kfree(elems);
}

// --- Registration into the built-in table ------------------------------

int reg_level = 3;
bool reg_flag;
char* reg_name;
// Six bytes hold five characters and a terminator, so "abcde" fits and "abcdef" does not.
char reg_buf[6] = "none";
unsigned short reg_ports[4];
unsigned reg_nports;

// The macro puts MODULE_PARAM_PREFIX before the name, so this record is found as
// "ktest_params.level".
module_param_named(level, reg_level, int, 0644);
module_param_named(flag, reg_flag, bool, 0444);
module_param_named(name, reg_name, charp, 0);
module_param_string(buf, reg_buf, sizeof(reg_buf), 0600);
module_param_array_named(ports, reg_ports, ushort, &reg_nports, 0444);
// No prefix is added here. This is a second record for reg_level, so two names set the same
// variable.
core_param(ktest_params_core, reg_level, int, 0);

// Scans the records between the two section bounds. The comparison is exact, without the dash
// folding of parse_args, and the result is null when the name is absent.
const param_desc* builtin(const char* name)
{
	for (const param_desc* p = __start___param; p < __stop___param; p++)
		if (!strcmp(p->name, name))
			return p;
	return nullptr;
}

void test_builtin_registration(ktest_ctx* t)
{
	static const struct {
		const char* name;
		u32 perm;
		param_set_fn set;
		param_get_fn get;
		// Null skips the comparison. For the string and array records arg points to a descriptor
		// and not to the variable itself.
		void* arg;
	} cases[] = {
		{ "ktest_params.level", 0644, param_set_int, param_get_int, &reg_level },
		{ "ktest_params.flag", 0444, param_set_bool_native, param_get_bool_native, &reg_flag },
		{ "ktest_params.name", 0, param_set_charp, param_get_charp, &reg_name },
		{ "ktest_params.buf", 0600, param_set_copystring, param_get_string, nullptr },
		{ "ktest_params.ports", 0444, param_array_set, param_array_get, nullptr },
		{ "ktest_params_core", 0, param_set_int, param_get_int, &reg_level },
	};
	for (const auto& c : cases) {
		const param_desc* p = builtin(c.name);
		// The record is dereferenced below, so a missing one has to end the test here.
		KT_ASSERT(t, p != nullptr);
		KT_EXPECT_EQ(t, p->perm, c.perm);
		KT_EXPECT(t, p->set == c.set);
		KT_EXPECT(t, p->get == c.get);
		if (c.arg)
			KT_EXPECT(t, p->arg == c.arg);
	}
	// The table is a plain array of records.
	KT_EXPECT_EQ(t, (reinterpret_cast<uintptr>(__stop___param) - reinterpret_cast<uintptr>(__start___param))
		% sizeof(param_desc), 0);

	// '-' stands for '_' in the module prefix too.
	char text[] = "ktest_params.level=9 ktest-params.flag ktest_params.buf=abcde "
		"ktest_params.ports=1,0x50,65535 ktest_params.name=\"x y\"";
	// Subtracting the bounds gives the number of records. With a null handler, a word that matches
	// no record would make the parse fail, so 0 also proves that each name was found.
	KT_EXPECT_EQ(t, parse_args("ktest", text, __start___param, __stop___param - __start___param,
		nullptr), 0);
	KT_EXPECT_EQ(t, reg_level, 9);
	// The flag was given without a value, which sets a boolean to true.
	KT_EXPECT(t, reg_flag);
	KT_EXPECT_STREQ(t, reg_buf, "abcde");
	KT_EXPECT_EQ(t, reg_nports, 3);
	KT_EXPECT_EQ(t, reg_ports[0], 1);
	KT_EXPECT_EQ(t, reg_ports[1], 0x50);
	KT_EXPECT_EQ(t, reg_ports[2], 65535);
	KT_EXPECT_STREQ(t, reg_name, "x y");

	// Six characters and a terminator need seven bytes, one more than reg_buf has, so the earlier
	// text must survive.
	char too_long[] = "ktest_params.buf=abcdef";
	KT_EXPECT_EQ(t, parse_args("ktest", too_long, __start___param, __stop___param - __start___param,
		nullptr), -ENOSPC);
	KT_EXPECT_STREQ(t, reg_buf, "abcde");
	// The registered variables outlive the test. reg_name points into the local text array and
	// would dangle after the return if it were not cleared.
	reg_level = 3;
	reg_flag = false;
	reg_name = nullptr;
}

} // namespace

// The functions are local to this file, so a new test runs only once it is listed here.
KTEST_SUITE(params,
	KTEST_CASE(test_parse_args),
	KTEST_CASE(test_parse_args_messages),
	KTEST_CASE(test_parse_args_value_layout),
	KTEST_CASE(test_parse_args_irq_warning),
	KTEST_CASE(test_number_params),
	KTEST_CASE(test_charp_param),
	KTEST_CASE(test_copystring_param),
	KTEST_CASE(test_array_params),
	KTEST_CASE(test_array_get_overruns_page),
	KTEST_CASE(test_builtin_registration));
