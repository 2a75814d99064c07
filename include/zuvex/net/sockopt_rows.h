// The option tables of the setsockopt and getsockopt paths
// (net/core/sock_options.cpp, net/ipv4/ip_sockglue.cpp, the transports'
// own levels): a row found by its option number, the length rule a row
// checks, with the copy of its fixed-size record, before its handler runs,
// and the getsockopt answer every level gives the same way.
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

// The caller's answer length: -EFAULT where it cannot be read, -EINVAL
// where it is negative (for any option, before the option is looked up).
[[nodiscard]] inline int sockopt_answer_len(user_ptr<int> optlen, int* len)
{
	if (get_user(*len, optlen))
		return -EFAULT;
	return *len < 0 ? -EINVAL : 0;
}

// A getsockopt answer of size bytes at value, cut to the caller's len; the
// length given is written back before the bytes.
[[nodiscard]] inline int sockopt_answer(user_ptr<char> optval, user_ptr<int> optlen, int len, const void* value,
	unsigned size)
{
	if (len > static_cast<int>(size))
		len = static_cast<int>(size);
	if (put_user(len, optlen) || copy_to_user(optval, value, static_cast<unsigned long>(len)))
		return -EFAULT;
	return 0;
}

// A row of a level whose options read as an int from the socket.
template <typename Sk> struct sockopt_int_row {
	int optname;
	int (*read)(Sk* sk);
};

// The answer of optname's int row (-ENOPROTOOPT for none), given the
// caller's length as sockopt_answer_len read it.
template <typename Sk, unsigned N>
[[nodiscard]] int sockopt_int_answer(const sockopt_int_row<Sk> (&rows)[N], Sk* sk, int optname, user_ptr<char> optval,
	user_ptr<int> optlen, int len)
{
	const sockopt_int_row<Sk>* row = sockopt_row_for(rows, optname);
	if (!row)
		return -ENOPROTOOPT;
	int val = row->read(sk);
	return sockopt_answer(optval, optlen, len, &val, sizeof(val));
}
