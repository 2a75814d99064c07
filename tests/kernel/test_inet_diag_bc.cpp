// Socket-diagnostics filter programs: the audit refuses every program whose
// run could read outside it or loop (tables of malformed programs, among
// them a prefix above 32 bits), and the interpreter's answers for the
// programs a dump tool builds (port ranges, port and address conditions,
// "or" chains, the automatic-port test).
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/inet_diag.h>
#include <zuvex/net/sock.h>
#include <zuvex/byteorder.h>
#include <zuvex/string.h>

namespace {

// A program assembled in place.
struct program {
	// The builders below don't check for room, so a program must stay within 128 bytes; the random
	// test makes that check before it appends.
	alignas(4) u8 bytes[128];
	int len = 0;

	// Appends at len and returns the program, so calls chain in byte order. Both yes and no are
	// byte distances from the start of this instruction, not from its end.
	program& op(u8 code, u8 yes, u16 no)
	{
		inet_diag_bc_op o = { code, yes, no };
		memcpy(bytes + len, &o, sizeof(o));
		len += sizeof(o);
		return *this;
	}
	// The operand has the size of an instruction and carries the port where an instruction has its
	// "no", in bytes 2 and 3.
	program& port(u16 p) { return op(0, 0, p); }
	program& cond(u8 family, u8 prefix, s32 port)
	{
		inet_diag_hostcond c = { family, prefix, 0, port };
		memcpy(bytes + len, &c, sizeof(c));
		len += sizeof(c);
		return *this;
	}
	program& addr(u32 a)
	{
		memcpy(bytes + len, &a, 4);
		len += 4;
		return *this;
	}
	program& raw(int n, u8 v)
	{
		memset(bytes + len, v, n);
		len += n;
		return *this;
	}
};

// The first octet goes into the lowest byte, so a little-endian machine stores the address in
// network order: ip(10, 0, 0, 1) is 0x0100000a, in memory 0a 00 00 01.
constexpr u32 ip(u8 a, u8 b, u8 c, u8 d)
{
	return static_cast<u32>(a) | static_cast<u32>(b) << 8 | static_cast<u32>(c) << 16 | static_cast<u32>(d) << 24;
}

void test_audit_refusals(ktest_ctx* t)
{
	// In "no into an operand" the distance 6 lands inside the port operand, which fills bytes 4 to
	// 7. In "no past the end" the program is 4 bytes long: a "no" of 8 would be the normal way to
	// reject, but 12 goes beyond even that.
	const struct {
		const char* why;
		program p;
	} bad[] = {
		{ "jump with yes 0", program().op(INET_DIAG_BC_JMP, 0, 8) },
		{ "nop with yes 0", program().op(INET_DIAG_BC_NOP, 0, 0) },
		{ "yes below 4", program().op(INET_DIAG_BC_S_GE, 3, 8).port(1) },
		{ "unknown code", program().op(9, 4, 8) },
		{ "no past the end", program().op(INET_DIAG_BC_JMP, 4, 12) },
		{ "no below 4", program().op(INET_DIAG_BC_D_LE, 8, 2).port(1) },
		{ "no into an operand", program().op(INET_DIAG_BC_S_GE, 8, 6).port(80).op(INET_DIAG_BC_NOP, 4, 0) },
		{ "yes past the end", program().op(INET_DIAG_BC_NOP, 12, 0) },
		{ "port operand missing", program().op(INET_DIAG_BC_S_GE, 4, 8) },
		{ "condition cut short", program().op(INET_DIAG_BC_S_COND, 12, 16).raw(4, 0) },
		{ "address missing", program().op(INET_DIAG_BC_D_COND, 12, 16).cond(AF_INET, 24, -1) },
		{ "partial instruction at the end", program().op(INET_DIAG_BC_NOP, 4, 0).raw(2, 0) },
		{ "a run that stops short", program().op(INET_DIAG_BC_NOP, 4, 0).op(INET_DIAG_BC_NOP, 2, 0) },
	};
	for (auto& b : bad)
		if (inet_diag_bc_audit(b.p.bytes, b.p.len) != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "audit passed: %s", b.why);
}

// Conditions compare at most one 4-byte address: a prefix above 32 would
// read past it (the length of an IPv6 address is no excuse on a system
// whose entries are IPv4).
void test_prefix_above_32_refused_by_the_audit(ktest_ctx* t)
{
	const u8 codes[] = { INET_DIAG_BC_S_COND, INET_DIAG_BC_D_COND };
	for (u8 code : codes) {
		// The program is 4 + 8 + 16 = 28 bytes, so yes 28 is its end and no 32 is the reject
		// position. With both distances valid and address bytes to spare, only the prefix can
		// cause the refusal.
		program p33 = program().op(code, 28, 32).cond(AF_INET, 33, -1).raw(16, 0xff);
		KT_EXPECT_EQ(t, inet_diag_bc_audit(p33.bytes, p33.len), -EINVAL);
		program p128 = program().op(code, 28, 32).cond(10, 128, -1).raw(16, 0xff);
		KT_EXPECT_EQ(t, inet_diag_bc_audit(p128.bytes, p128.len), -EINVAL);
		// The counterpart at the limit: 32 bits need exactly one address word, which makes 4 + 8 +
		// 4 = 16 bytes, and this must pass.
		program p32 = program().op(code, 16, 20).cond(AF_INET, 32, -1).addr(ip(10, 0, 0, 1));
		KT_EXPECT_EQ(t, inet_diag_bc_audit(p32.bytes, p32.len), 0);
	}
}

struct entry_spec {
	u16 sport, dport;
	u32 saddr, daddr;
	u16 userlocks;
};

void test_programs_select_entries(ktest_ctx* t)
{
	// The order matters: accepts[i] in the table below is the expected answer for entry i. Entries
	// 0 and 3 hold the bind lock, so the automatic-port test accepts 1 and 2.
	const entry_spec entries[] = {
		{ 80, 40000, ip(10, 0, 2, 15), ip(10, 0, 2, 2), SOCK_BINDPORT_LOCK },
		{ 1024, 22, ip(127, 0, 0, 1), ip(127, 0, 0, 1), 0 },
		{ 1025, 5000, ip(192, 0, 2, 1), ip(10, 9, 8, 7), 0 },
		{ 33000, 80, ip(10, 0, 2, 15), ip(198, 51, 100, 3), SOCK_BINDPORT_LOCK },
	};
	// Built once: the programs are too large for the stack together.
	static const struct {
		// A run that arrives exactly at the program's length accepts; one that arrives 4 bytes
		// beyond it rejects. In "or", 20 bytes long, a true first test goes to the jump at 8,
		// whose "no" of 12 leads to 20 and accepts; a false one goes to the second test at 12,
		// which ends at 20 or 24.
		const char* what;
		program p;
		bool accepts[4];
	} cases[] = {
		{ "nop", program().op(INET_DIAG_BC_NOP, 4, 0), { true, true, true, true } },
		{ "jump to the end", program().op(INET_DIAG_BC_JMP, 4, 4), { true, true, true, true } },
		{ "jump past the end", program().op(INET_DIAG_BC_JMP, 4, 8), { false, false, false, false } },
		{ "sport <= 1024", program().op(INET_DIAG_BC_S_LE, 8, 12).port(1024), { true, true, false, false } },
		{ "sport >= 1024", program().op(INET_DIAG_BC_S_GE, 8, 12).port(1024), { false, true, true, true } },
		{ "dport >= 5000", program().op(INET_DIAG_BC_D_GE, 8, 12).port(5000), { true, false, true, false } },
		{ "dport <= 80", program().op(INET_DIAG_BC_D_LE, 8, 12).port(80), { false, true, false, true } },
		{ "automatic port", program().op(INET_DIAG_BC_AUTO, 4, 8), { false, true, true, false } },
		{ "sport = :80", program().op(INET_DIAG_BC_S_COND, 12, 16).cond(0, 0, 80), { true, false, false, false } },
		{ "dport = :80", program().op(INET_DIAG_BC_D_COND, 12, 16).cond(0, 0, 80), { false, false, false, true } },
		{ "src 10.0.2.15",
			program().op(INET_DIAG_BC_S_COND, 16, 20).cond(AF_INET, 32, -1).addr(ip(10, 0, 2, 15)),
			{ true, false, false, true } },
		{ "dst 10/8", program().op(INET_DIAG_BC_D_COND, 16, 20).cond(AF_INET, 8, -1).addr(ip(10, 0, 0, 0)),
			{ true, false, true, false } },
		{ "dst 198.51.100.0/23 port 80",
			program().op(INET_DIAG_BC_D_COND, 16, 20).cond(AF_INET, 23, 80).addr(ip(198, 51, 101, 0)),
			{ false, false, false, true } },
		{ "an address of another family", program().op(INET_DIAG_BC_S_COND, 16, 20).cond(10, 8, -1).addr(ip(10, 0, 0, 0)),
			{ false, false, false, false } },
		// sport <= 100 || dport >= 5000, as dump tools chain an "or".
		{ "or", program().op(INET_DIAG_BC_S_LE, 8, 12).port(100).op(INET_DIAG_BC_JMP, 4, 12)
				.op(INET_DIAG_BC_D_GE, 8, 12).port(5000),
			{ true, false, true, false } },
		// sport >= 1024 && dport <= 5000: the "no" of both goes past the end.
		{ "and", program().op(INET_DIAG_BC_S_GE, 8, 20).port(1024).op(INET_DIAG_BC_D_LE, 8, 12).port(5000),
			{ false, true, true, true } },
		// not (sport = :80): a jump to the end on no, past it on yes.
		{ "not", program().op(INET_DIAG_BC_S_COND, 12, 16).cond(0, 0, 80).op(INET_DIAG_BC_JMP, 4, 8),
			{ false, true, true, true } },
	};
	for (auto& c : cases) {
		// The interpreter is given audited programs only, so a refused one is reported and not
		// run.
		if (inet_diag_bc_audit(c.p.bytes, c.p.len) != 0) {
			ktest_fail(t, __FILE__, __LINE__, "audit refused: %s", c.what);
			continue;
		}
		for (unsigned i = 0; i < array_size(entries); i++) {
			const entry_spec& e = entries[i];
			// The entry holds pointers to the addresses in e, not copies, and the ports as plain
			// numbers in host order.
			inet_diag_entry en = { &e.saddr, &e.daddr, e.sport, e.dport, AF_INET, e.userlocks };
			bool got = inet_diag_bc_run(c.p.bytes, c.p.len, &en);
			if (got != c.accepts[i])
				ktest_fail(t, __FILE__, __LINE__, "%s: entry %u %s", c.what, i, got ? "accepted" : "rejected");
		}
	}
}

// Every position a run can reach in an audited program holds a whole
// instruction with its operand, and every step moves forward.
bool all_paths_inside(const program& p)
{
	// Marks the byte offsets where some run may start an instruction.
	bool reach[sizeof(p.bytes) + 1] = {};
	reach[0] = true;
	// One ascending pass is enough: both distances are at least 4, so a mark is set before the
	// loop gets to its offset.
	for (int at = 0; at < p.len; at++) {
		if (!reach[at])
			continue;
		if (p.len - at < 4)
			return false;
		inet_diag_bc_op op;
		// Copied out because an odd "yes" can make the offset unaligned.
		memcpy(&op, p.bytes + at, 4);
		int need = 4;
		if (op.code > INET_DIAG_BC_D_COND || op.yes < 4)
			return false;
		if (op.code >= INET_DIAG_BC_S_GE && op.code <= INET_DIAG_BC_D_LE)
			need = 8;
		if (op.code >= INET_DIAG_BC_S_COND) {
			if (p.len - at < 12)
				return false;
			// Byte 5 is the condition's prefix, after the 4-byte instruction and the family. The
			// address is rounded up to whole 32-bit words: prefix 0 needs 12 bytes, 8 needs 16 and
			// 33 needs 20.
			need = 12 + (p.bytes[at + 5] + 31) / 32 * 4;
		}
		if (p.len - at < need)
			return false;
		// A target at or beyond the length ends the run, so there is nothing to read there.
		if (at + op.yes < p.len)
			reach[at + op.yes] = true;
		// A nop goes on by "yes" alone; its "no" may be 0.
		if (op.code != INET_DIAG_BC_NOP) {
			if (op.no < 4)
				return false;
			if (at + op.no < p.len)
				reach[at + op.no] = true;
		}
	}
	return true;
}

// Random programs: whatever the audit passes keeps every run inside.
void test_random_programs_passing_the_audit_stay_inside(ktest_ctx* t)
{
	// The fixed seed gives the same programs in each boot, so the index in a failure message
	// identifies one.
	u32 state = 36208;
	auto next = [&] {
		state = state * 1103515245 + 12345;
		// The low bits of such a generator repeat after short periods; the lowest just alternates.
		return state >> 16;
	};
	unsigned passed = 0, outside = 0;
	const u32 a = ip(10, 0, 0, 1), b = ip(10, 0, 0, 2);
	inet_diag_entry en = { &a, &b, 80, 1024, AF_INET, 0 };
	for (int i = 0; i < 20000; i++) {
		program p;
		int n = 1 + next() % 6;
		// One round appends at most 4 + 4 + 8 + 4 = 20 bytes.
		for (int k = 0; k < n && p.len + 20 <= static_cast<int>(sizeof(p.bytes)); k++) {
			u8 code = static_cast<u8>(next() % 10);
			// Mostly multiples of 4 from 0 to 16, with one in eight shifted by 1 to reach
			// unaligned offsets.
			u8 yes = static_cast<u8>(4 * (next() % 5) + (next() % 8 == 0));
			u16 no = static_cast<u16>(4 * (next() % 6));
			p.op(code, yes, no);
			// Operands are added without regard to the code, so that some are missing and others
			// get read as instructions.
			if (next() % 2)
				p.port(static_cast<u16>(next()));
			if (code >= INET_DIAG_BC_S_COND && next() % 2)
				p.cond(AF_INET, static_cast<u8>(next() % 40), static_cast<s32>(next() % 3) - 1).addr(a);
		}
		if (inet_diag_bc_audit(p.bytes, p.len) != 0)
			continue;
		passed++;
		// Each bad program is counted, but only the first three are printed.
		if (!all_paths_inside(p) && outside++ < 3)
			ktest_fail(t, __FILE__, __LINE__, "program %d of %d bytes passed the audit with a path outside", i,
				p.len);
		(void)inet_diag_bc_run(p.bytes, p.len, &en);
	}
	KT_EXPECT_EQ(t, outside, 0u);
	// Without this the test would also succeed if the audit refused nearly everything.
	KT_EXPECT(t, passed > 100);
}

} // namespace

KTEST_SUITE(inet_diag_bc, KTEST_CASE(test_audit_refusals), KTEST_CASE(test_prefix_above_32_refused_by_the_audit),
	KTEST_CASE(test_programs_select_entries), KTEST_CASE(test_random_programs_passing_the_audit_stay_inside));
