// The option tables of the setsockopt and getsockopt paths
// (net/core/sock_options.cpp, net/ipv4/ip_sockglue.cpp): a row found by its
// option number, and the length rule a row checks, with the copy of its
// fixed-size record, before its handler runs.
#pragma once
#include <zuvex/errno.h>
#include <zuvex/types.h>
#include <zuvex/uaccess.h>

// What a row asks of the caller's length: nothing more (none), at least len
// bytes, or exactly len.
enum class sockopt_len_rule : u8 { none, at_least, exactly };

// The row of optname in a table of rows with an `optname` field, or null.
template <typename Row, unsigned N> const Row* sockopt_row_for(const Row (&rows)[N], int optname)
{
	for (const Row& row : rows)
		if (row.optname == optname)
			return &row;
	return nullptr;
}

// The rule's check (-EINVAL), then, with a record, the copy of its first
// len bytes from the caller (-EFAULT); 0 when both pass.
[[nodiscard]] inline int sockopt_take(sockopt_len_rule rule, unsigned len, user_ptr<const char> optval, int optlen, void* rec)
{
	if (rule == sockopt_len_rule::at_least && optlen < static_cast<int>(len))
		return -EINVAL;
	if (rule == sockopt_len_rule::exactly && optlen != static_cast<int>(len))
		return -EINVAL;
	if (rec && copy_from_user(rec, optval, len))
		return -EFAULT;
	return 0;
}
