// The filter programs of socket-diagnostics dumps: the audit that every
// program passes before a dump starts, and the interpreter.  The audit
// makes sure that every path the interpreter can take reads only inside
// the program: each instruction and its operand lie in it, every jump lands
// on an instruction or at the end (accept) or 4 bytes past it (reject),
// and an address condition carries the bytes its prefix compares.
#include <zuvex/net/inet_diag.h>
#include <zuvex/net/sock.h>
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/string.h>

namespace {

const inet_diag_bc_op* op_at(const void* bc, int offset)
{
	return reinterpret_cast<const inet_diag_bc_op*>(static_cast<const u8*>(bc) + offset);
}

// Address bytes a condition with this prefix must carry: whole words, as
// the comparison reads them.
int cond_addr_bytes(unsigned prefix_len) { return static_cast<int>((prefix_len + 31) / 32 * 4); }

// Whether the offset `target` is reached walking the program from its
// start by yes offsets (the positions the audit checks).
bool valid_target(const void* bc, int len, int target)
{
	int at = 0;
	while (at < target) {
		if (len - at < static_cast<int>(sizeof(inet_diag_bc_op)))
			return false;
		int yes = op_at(bc, at)->yes;
		if (yes < 4)
			return false;
		at += yes;
	}
	return at == target;
}

bool prefix_match(const u32* a1, const u32* a2, unsigned bits)
{
	unsigned words = bits >> 5;
	bits &= 31;
	if (words && memcmp(a1, a2, words * 4))
		return false;
	if (bits) {
		u32 mask = htonl(~0u << (32 - bits));
		if ((a1[words] ^ a2[words]) & mask)
			return false;
	}
	return true;
}

} // namespace

int inet_diag_bc_audit(const void* bytecode, int len)
{
	int r = len;
	int at = 0;
	while (r > 0) {
		if (r < static_cast<int>(sizeof(inet_diag_bc_op)))
			return -EINVAL;
		const inet_diag_bc_op* op = op_at(bytecode, at);
		if (op->code > INET_DIAG_BC_D_COND)
			return -EINVAL;
		if (op->yes < 4 || op->yes > r + 4)
			return -EINVAL;
		if (op->code != INET_DIAG_BC_NOP) {
			if (op->no < 4 || op->no > r + 4)
				return -EINVAL;
			if (op->no < r && !valid_target(bytecode, len, len - (r - op->no)))
				return -EINVAL;
		}
		switch (op->code) {
		case INET_DIAG_BC_S_GE:
		case INET_DIAG_BC_S_LE:
		case INET_DIAG_BC_D_GE:
		case INET_DIAG_BC_D_LE:
			if (r < static_cast<int>(2 * sizeof(inet_diag_bc_op)))
				return -EINVAL;
			break;
		case INET_DIAG_BC_S_COND:
		case INET_DIAG_BC_D_COND: {
			int need = sizeof(inet_diag_bc_op) + sizeof(inet_diag_hostcond);
			if (r < need)
				return -EINVAL;
			const auto* cond = reinterpret_cast<const inet_diag_hostcond*>(op + 1);
			// Entries have 4-byte addresses: a longer prefix would compare
			// bytes past them.
			if (cond->prefix_len > INET_DIAG_MAX_PREFIX)
				return -EINVAL;
			if (r < need + cond_addr_bytes(cond->prefix_len))
				return -EINVAL;
			break;
		}
		default:
			break;
		}
		at += op->yes;
		r -= op->yes;
	}
	return r == 0 ? 0 : -EINVAL;
}

bool inet_diag_bc_run(const void* bytecode, int len, const inet_diag_entry* entry)
{
	int r = len;
	int at = 0;
	while (r > 0) {
		const inet_diag_bc_op* op = op_at(bytecode, at);
		bool yes = true;
		switch (op->code) {
		case INET_DIAG_BC_NOP:
			break;
		case INET_DIAG_BC_JMP:
			yes = false;
			break;
		case INET_DIAG_BC_S_GE:
			yes = entry->sport >= op[1].no;
			break;
		case INET_DIAG_BC_S_LE:
			yes = entry->sport <= op[1].no;
			break;
		case INET_DIAG_BC_D_GE:
			yes = entry->dport >= op[1].no;
			break;
		case INET_DIAG_BC_D_LE:
			yes = entry->dport <= op[1].no;
			break;
		case INET_DIAG_BC_AUTO:
			yes = !(entry->userlocks & SOCK_BINDPORT_LOCK);
			break;
		case INET_DIAG_BC_S_COND:
		case INET_DIAG_BC_D_COND: {
			const auto* cond = reinterpret_cast<const inet_diag_hostcond*>(op + 1);
			bool src = op->code == INET_DIAG_BC_S_COND;
			int port = src ? entry->sport : entry->dport;
			if (cond->port != -1 && cond->port != port) {
				yes = false;
				break;
			}
			if (cond->prefix_len == 0)
				break;
			// An address of another family never matches.
			if (cond->family != 0 && cond->family != entry->family) {
				yes = false;
				break;
			}
			yes = prefix_match(src ? entry->saddr : entry->daddr, reinterpret_cast<const u32*>(cond + 1),
				cond->prefix_len);
			break;
		}
		default:
			return false;   // never audited
		}
		int step = yes ? op->yes : op->no;
		at += step;
		r -= step;
	}
	return r == 0;
}
