// Socket-level options (level 1), the same for every family.
#include <zuvex/net/sock.h>
#include <zuvex/net/core.h>
#include <zuvex/net/filter.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/sockopt_rows.h>
#include <zuvex/net/tcp.h>
#include <zuvex/capability.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/security.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

namespace {

// These numbers arrive from user space as optname, so changing one breaks existing programs.
enum : int {
	SO_DEBUG = 1, SO_REUSEADDR = 2, SO_TYPE = 3, SO_ERROR = 4, SO_DONTROUTE = 5, SO_BROADCAST = 6,
	SO_SNDBUF = 7, SO_RCVBUF = 8, SO_KEEPALIVE = 9, SO_OOBINLINE = 10, SO_NO_CHECK = 11, SO_PRIORITY = 12,
	SO_LINGER = 13, SO_BSDCOMPAT = 14, SO_PASSCRED = 16, SO_PEERCRED = 17, SO_RCVLOWAT = 18,
	SO_SNDLOWAT = 19, SO_RCVTIMEO = 20, SO_SNDTIMEO = 21, SO_BINDTODEVICE = 25, SO_ATTACH_FILTER = 26,
	SO_DETACH_FILTER = 27, SO_PEERNAME = 28, SO_TIMESTAMP = 29, SO_ACCEPTCONN = 30, SO_PEERSEC = 31,
	SO_SNDBUFFORCE = 32, SO_RCVBUFFORCE = 33, SO_PASSSEC = 34, SO_TIMESTAMPNS = 35, SO_MARK = 36,
};

// Keeps 2 x value within the signed 32-bit buffer size (the forcing options
// and huge wmem_max/rmem_max would otherwise wrap to a negative limit).
constexpr unsigned SOCK_BUF_VALUE_MAX = 0x7fffffff / 2;

// The largest result is 1073741823, which doubles to 2147483646 and still fits.
unsigned clamp_buf_value(unsigned v) { return v > SOCK_BUF_VALUE_MAX ? SOCK_BUF_VALUE_MAX : v; }

void sock_warn_obsolete_bsdism(const char* name)
{
	static int warned;
	static char warncomm[TASK_COMM_LEN];
	// Warns when the process name differs from the last one warned about, and at most five times
	// in all, so one program calling in a loop logs a single line.
	if (strcmp(warncomm, current->comm) && warned < 5) {
		strlcpy(warncomm, current->comm, sizeof(warncomm));
		printk(KERN_WARNING "process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
		warned++;
	}
}

// A timeout given as seconds and microseconds, already copied in.
int sock_set_timeout(long* timeo_p, const s32 tv[2])
{
	// The unsigned comparison also catches negative microseconds. The old timeout is left
	// untouched on this error.
	if (static_cast<u32>(tv[1]) >= 1000000)
		return -EDOM;
	// Negative seconds are accepted and stored as a zero timeout, meaning no waiting at all, while
	// a pair of zeros below means waiting forever.
	if (tv[0] < 0) {
		static int warned;
		*timeo_p = 0;
		if (warned < 10 && net_ratelimit()) {
			warned++;
			printk(KERN_INFO "sock_set_timeout: `%s' (pid %d) tries to set negative timeout\n", current->comm,
				current->tgid);
		}
		return 0;
	}
	*timeo_p = MAX_SCHEDULE_TIMEOUT_SK;
	if (tv[0] == 0 && tv[1] == 0)
		return 0;
	// Converts to milliseconds, rounding up so that a tiny timeout does not become zero: 1 second
	// and 1500 microseconds give 1000 + 2 = 1002. Larger second counts keep the unlimited value
	// set above, which also keeps the multiplication within 32 bits.
	if (tv[0] <= 2147481)
		*timeo_p = tv[0] * 1000 + (tv[1] + 999) / 1000;
	return 0;
}

void sock_valbool_flag(sock* sk, sock_flag_bit bit, int valbool)
{
	if (valbool)
		sock_set_flag(sk, bit);
	else
		sock_reset_flag(sk, bit);
}

// Handled apart from the table because its value is a name. An empty name removes the binding by
// storing index 0, and that needs the capability as well.
int sock_bindtodevice(sock* sk, user_ptr<char> optval, int optlen)
{
	if (!capable(CAP_NET_RAW))
		return -EPERM;
	if (optlen < 0)
		return -EINVAL;
	char devname[IFNAMSIZ] = {};
	// Longer names are cut, not refused. The last byte of the zeroed array is never written, so
	// the name is always terminated.
	if (optlen > static_cast<int>(IFNAMSIZ) - 1)
		optlen = IFNAMSIZ - 1;
	if (copy_from_user(devname, optval, optlen))
		return -EFAULT;
	int index = 0;
	if (devname[0]) {
		index = dev_ifindex_by_name(sock_net(sk), devname);
		if (index < 0)
			return index;
	}
	sock_guard guard(sk);
	sk->sk_bound_dev_if = index;
	// A cached route may lead through the device bound before, so the next send has to look it up
	// again.
	sk->sk_dst_cache = nullptr;
	return 0;
}

// One socket-level option being set: the int every option but
// SO_BINDTODEVICE starts with (read before the socket is locked), and the
// record a row copies in before its handler runs.
struct sock_set_call {
	socket* so;
	sock* sk;
	int optname;
	int val;
	int valbool;
	user_ptr<char> optval;
	int optlen;
	union {
		s32 pair[2];
		sock_fprog fprog;
	} rec;
};

// Ties an option number to its handler and to the record it needs. Handlers run with the sock
// locked, and any record has been copied in by then.
struct sock_set_row {
	int optname;
	int (*set)(sock_set_call& c);
	sockopt_len_rule len_rule;   // beyond the int; a rule copies len bytes into the record
	u16 len;
};

int set_debug(sock_set_call& c)
{
	// Only switching debugging on needs the capability; anyone may switch it off.
	if (c.val && !capable(CAP_NET_ADMIN))
		return -EACCES;
	sock_valbool_flag(c.sk, SOCK_DBG, c.valbool);
	return 0;
}

template <sock_flag_bit Bit> int set_sock_flag(sock_set_call& c)
{
	sock_valbool_flag(c.sk, Bit, c.valbool);
	return 0;
}

// For options kept in the socket's flags, not in the sock's. These use atomic bit operations
// because the wait and wakeup code changes other bits of the same word.
template <unsigned Bit> int set_socket_bit(sock_set_call& c)
{
	if (c.valbool)
		set_bit(Bit, &c.so->flags);
	else
		clear_bit(Bit, &c.so->flags);
	return 0;
}

int set_reuseaddr(sock_set_call& c)
{
	c.sk->sk_reuse = c.valbool;
	return 0;
}

int set_no_check(sock_set_call& c)
{
	c.sk->sk_no_check = c.valbool;
	return 0;
}

// The two buffer sizes as traits records: the sock's field, its lock bit,
// floor and sysctl maximum, and whether writers are woken when it is set.
struct sndbuf_traits {
	static constexpr s32 sock::*size = &sock::sk_sndbuf;
	static constexpr u8 lock = SOCK_SNDBUF_LOCK;
	static constexpr int floor = SOCK_MIN_SNDBUF;
	static constexpr int* sysctl_max = &sysctl_wmem_max;
	// A larger send buffer may make room at once, so sleeping writers get a chance to look again.
	static constexpr bool wake_writers = true;
};
struct rcvbuf_traits {
	static constexpr s32 sock::*size = &sock::sk_rcvbuf;
	static constexpr u8 lock = SOCK_RCVBUF_LOCK;
	static constexpr int floor = SOCK_MIN_RCVBUF;
	static constexpr int* sysctl_max = &sysctl_rmem_max;
	static constexpr bool wake_writers = false;
};

// The plain options are held to the sysctl maximum, the forcing ones need
// CAP_NET_ADMIN instead.
template <typename Buf, bool Force> int set_buf(sock_set_call& c)
{
	// A negative value becomes a very large unsigned one and ends at the maximum: -1 gives the
	// sysctl limit for the plain option and 2147483646 for the forcing one.
	unsigned val = static_cast<unsigned>(c.val);
	if (Force && !capable(CAP_NET_ADMIN))
		return -EPERM;
	if (!Force && val > static_cast<unsigned>(*Buf::sysctl_max))
		val = *Buf::sysctl_max;
	// Marks the size as the user's choice. For the send buffer this stops __sk_mem_schedule from
	// shrinking it under memory pressure.
	c.sk->sk_userlocks |= Buf::lock;
	// Twice the requested value is stored, so 50000 becomes 100000 when it is within the limit and
	// above the floor. Reading the option back gives the doubled number.
	c.sk->*Buf::size = max_t<int>(static_cast<int>(clamp_buf_value(val)) * 2, Buf::floor);
	if constexpr (Buf::wake_writers)
		c.sk->sk_write_space(c.sk);
	return 0;
}

int set_keepalive(sock_set_call& c)
{
	// A TCP connection arms or stops its keep-alive timer.  The sock
	// must really be TCP's: a raw IPv4 socket may name protocol 6 too,
	// and has no connection timers.
	sock* sk = c.sk;
	if (sk->sk_family == AF_INET && sk->sk_type == SOCK_STREAM && sk->sk_protocol == IPPROTO_TCP)
		tcp_keepalive_switch(sk, c.valbool);
	// The flag is written after the timer switch, so the switch still finds the old setting in it.
	sock_valbool_flag(sk, SOCK_KEEPOPEN, c.valbool);
	return 0;
}

int set_priority(sock_set_call& c)
{
	// Priorities 0 to 6 are open to everyone; anything outside that range needs the capability.
	if ((c.val < 0 || c.val > 6) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	c.sk->sk_priority = c.val;
	return 0;
}

// The pair is an on/off value and a time in seconds. Switching lingering off leaves the stored
// time alone, so set_linger with 0 followed by a read still reports the earlier seconds.
int set_linger(sock_set_call& c)
{
	const s32* ling = c.rec.pair;
	if (!ling[0]) {
		sock_reset_flag(c.sk, SOCK_LINGER);
		return 0;
	}
	// Seconds become milliseconds, and the bound keeps the product within 32 bits: 2147482 gives
	// 2147482000. A negative time looks huge as unsigned and so also means no limit.
	if (static_cast<unsigned>(ling[1]) >= 2147483u)
		c.sk->sk_lingertime = MAX_SCHEDULE_TIMEOUT_SK;
	else
		c.sk->sk_lingertime = ling[1] * 1000;
	sock_set_flag(c.sk, SOCK_LINGER);
	return 0;
}

int set_bsdcompat(sock_set_call&)
{
	sock_warn_obsolete_bsdism("setsockopt");
	return 0;
}

// Serves both timestamp options, which share one on/off flag plus a flag for nanoseconds. The last
// one switched on decides the format, and switching either off stops both.
int set_timestamp(sock_set_call& c)
{
	if (c.valbool) {
		sock_valbool_flag(c.sk, SOCK_RCVTSTAMPNS, c.optname == SO_TIMESTAMPNS);
		sock_set_flag(c.sk, SOCK_RCVTSTAMP);
		sock_enable_timestamp(c.sk);
	} else {
		sock_reset_flag(c.sk, SOCK_RCVTSTAMP);
		sock_reset_flag(c.sk, SOCK_RCVTSTAMPNS);
	}
	return 0;
}

int set_rcvlowat(sock_set_call& c)
{
	// A negative mark is taken as the largest int, and 0 is raised to 1, so a reader always waits
	// for at least one byte.
	int val = c.val < 0 ? 0x7fffffff : c.val;
	c.sk->sk_rcvlowat = val ? val : 1;
	return 0;
}

// The field is a template argument, so the receive and send timeouts share one handler and the
// same conversion.
template <long sock::*Timeo> int set_timeout(sock_set_call& c) { return sock_set_timeout(&(c.sk->*Timeo), c.rec.pair); }

int set_attach_filter(sock_set_call& c) { return sock_filter_attach(&c.rec.fprog, c.sk); }

int set_detach_filter(sock_set_call& c) { return sock_filter_detach(c.sk); }

int set_mark(sock_set_call& c)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	c.sk->sk_mark = c.val;
	return 0;
}

// For options whose whole value is the int that sock_setsockopt has already read.
constexpr sock_set_row int_row(int optname, int (*set)(sock_set_call&))
{
	return { optname, set, sockopt_len_rule::none, 0 };
}

template <typename Rec> constexpr sock_set_row record_row(int optname, int (*set)(sock_set_call&), sockopt_len_rule rule)
{
	// The record is copied into the union in sock_set_call, so a type larger than the union must
	// fail at build time and not overrun it.
	static_assert(sizeof(Rec) <= sizeof(sock_set_call::rec));
	return { optname, set, rule, static_cast<u16>(sizeof(Rec)) };
}

using timeval_pair = s32[2];

// SO_TYPE and SO_ERROR are read-only: like an unknown option they have no
// row and give -ENOPROTOOPT.
constexpr sock_set_row sock_set_rows[] = {
	int_row(SO_DEBUG, set_debug),
	int_row(SO_REUSEADDR, set_reuseaddr),
	int_row(SO_DONTROUTE, set_sock_flag<SOCK_LOCALROUTE>),
	int_row(SO_BROADCAST, set_sock_flag<SOCK_BROADCAST>),
	int_row(SO_SNDBUF, set_buf<sndbuf_traits, false>),
	int_row(SO_SNDBUFFORCE, set_buf<sndbuf_traits, true>),
	int_row(SO_RCVBUF, set_buf<rcvbuf_traits, false>),
	int_row(SO_RCVBUFFORCE, set_buf<rcvbuf_traits, true>),
	int_row(SO_KEEPALIVE, set_keepalive),
	int_row(SO_OOBINLINE, set_sock_flag<SOCK_URGINLINE>),
	int_row(SO_NO_CHECK, set_no_check),
	int_row(SO_PRIORITY, set_priority),
	record_row<timeval_pair>(SO_LINGER, set_linger, sockopt_len_rule::at_least),
	int_row(SO_BSDCOMPAT, set_bsdcompat),
	int_row(SO_PASSCRED, set_socket_bit<SOCK_PASSCRED>),
	int_row(SO_TIMESTAMP, set_timestamp),
	int_row(SO_TIMESTAMPNS, set_timestamp),
	int_row(SO_RCVLOWAT, set_rcvlowat),
	record_row<timeval_pair>(SO_RCVTIMEO, set_timeout<&sock::sk_rcvtimeo>, sockopt_len_rule::at_least),
	record_row<timeval_pair>(SO_SNDTIMEO, set_timeout<&sock::sk_sndtimeo>, sockopt_len_rule::at_least),
	record_row<sock_fprog>(SO_ATTACH_FILTER, set_attach_filter, sockopt_len_rule::exactly),
	int_row(SO_DETACH_FILTER, set_detach_filter),
	int_row(SO_PASSSEC, set_socket_bit<SOCK_PASSSEC>),
	int_row(SO_MARK, set_mark),
};

} // namespace

// Checks come in a fixed order: length, reading the int, then the option number. An unknown option
// with a length below that of an int therefore gives -EINVAL, not -ENOPROTOOPT.
int sock_setsockopt(socket* so, int, int optname, user_ptr<char> optval, int optlen)
{
	sock* sk = so->sk;
	if (optname == SO_BINDTODEVICE)
		return sock_bindtodevice(sk, optval, optlen);
	if (optlen < static_cast<int>(sizeof(int)))
		return -EINVAL;
	sock_set_call c{ so, sk, optname, 0, 0, optval, optlen, {} };
	if (get_user(c.val, optval.cast<int>()))
		return -EFAULT;
	c.valbool = c.val ? 1 : 0;
	// Held until return, so the record copy and the handler both run with the sock owned, and
	// packets arriving meanwhile go to the backlog.
	sock_guard guard(sk);
	const sock_set_row* row = sockopt_row_for(sock_set_rows, optname);
	if (!row)
		return -ENOPROTOOPT;
	bool with_rec = row->len_rule != sockopt_len_rule::none;
	// The record is read from the start of the same user buffer as the int, so for SO_LINGER the
	// int and the first element of the pair are the same bytes.
	int err = sockopt_take(row->len_rule, row->len, optval, optlen, with_rec ? &c.rec : nullptr);
	return err ? err : row->set(c);
}

namespace {

// One socket-level option being read: most rows fill the int (or the pair
// of SO_LINGER and the timeouts) that the shared tail copies out, cut to
// the caller's length; the rows with their own reply give the result.
struct sock_get_call {
	socket* so;
	sock* sk;
	int optname;
	int len;
	user_ptr<char> optval;
	user_ptr<int> optlen;
	union {
		int val;
		s32 pair[2];
	} v;
	// Number of valid bytes in v. It starts as the size of an int, and handlers that fill the pair
	// must raise it, or only the first half is copied out.
	int lv;
};

struct sock_get_row {
	int optname;
	int (*get)(sock_get_call& c);
	bool own_reply;   // the handler copies out and its result is the call's
};

// An int-valued option, read from the sock.
template <int (*Read)(const socket* so, const sock* sk)> int get_int(sock_get_call& c)
{
	c.v.val = Read(c.so, c.sk);
	return 0;
}

// Gives exactly 0 or 1, whatever the flag test returns.
template <sock_flag_bit Bit> int read_sock_flag(const socket*, const sock* sk) { return sock_flag(sk, Bit) ? 1 : 0; }
template <unsigned Bit> int read_socket_bit(const socket* so, const sock*) { return test_bit(Bit, &so->flags) ? 1 : 0; }

// Reading the error also clears it. The soft error is fetched, and cleared, only when there is no
// hard one, so with both set two reads are needed to see them. sock_error gives a negative code,
// while user space expects a positive one.
int get_error(sock_get_call& c)
{
	c.v.val = -sock_error(c.sk);
	if (c.v.val == 0)
		c.v.val = atomic_xchg(reinterpret_cast<atomic_t*>(&c.sk->sk_err_soft), 0);
	return 0;
}

int get_linger(sock_get_call& c)
{
	c.lv = sizeof(c.v.pair);
	c.v.pair[0] = !!sock_flag(c.sk, SOCK_LINGER);
	c.v.pair[1] = static_cast<s32>(c.sk->sk_lingertime / 1000);
	return 0;
}

// Leaves the value at the 0 that sock_getsockopt initialised it to.
int get_bsdcompat(sock_get_call&)
{
	sock_warn_obsolete_bsdism("getsockopt");
	return 0;
}

// The reverse of sock_set_timeout: 1002 milliseconds read back as 1 second and 2000 microseconds,
// so the rounding up done when setting is visible. An unlimited timeout reads as a pair of zeros.
template <long sock::*Timeo> int get_timeout(sock_get_call& c)
{
	long t = c.sk->*Timeo;
	c.lv = sizeof(c.v.pair);
	if (t == MAX_SCHEDULE_TIMEOUT_SK) {
		c.v.pair[0] = c.v.pair[1] = 0;
	} else {
		c.v.pair[0] = static_cast<s32>(t / 1000);
		c.v.pair[1] = static_cast<s32>((t % 1000) * 1000);
	}
	return 0;
}

int get_peercred(sock_get_call& c)
{
	return sockopt_answer(c.optval, c.optlen, c.len, &c.sk->sk_peercred, sizeof(c.sk->sk_peercred));
}

int get_peername(sock_get_call& c)
{
	char address[MAX_SOCK_ADDR];
	int alen;
	if (c.so->ops->getname(c.so, address, &alen, 2))
		return -ENOTCONN;
	// Asking for more bytes than the address has is an error, while asking for fewer returns it
	// cut. This also bounds the copy below to bytes that getname has filled in.
	if (alen < c.len)
		return -EINVAL;
	if (copy_to_user(c.optval, address, c.len))
		return -EFAULT;
	return put_user(c.len, c.optlen);
}

// The security module writes the label and its length to user space itself, so the row is marked
// as giving its own reply.
int get_peersec(sock_get_call& c)
{
	return security_active_ops->socket_getpeersec_conn(c.so, c.optval, c.optlen, c.len);
}

constexpr sock_get_row int_get(int optname, int (*read)(sock_get_call&)) { return { optname, read, false }; }

// Options that can only be set, such as the forcing sizes and the filter ones, have no row here
// and give -ENOPROTOOPT. SO_SNDLOWAT is the opposite case: it can be read, always as 1, but not
// set.
constexpr sock_get_row sock_get_rows[] = {
	int_get(SO_DEBUG, get_int<read_sock_flag<SOCK_DBG>>),
	int_get(SO_DONTROUTE, get_int<read_sock_flag<SOCK_LOCALROUTE>>),
	int_get(SO_BROADCAST, get_int<read_sock_flag<SOCK_BROADCAST>>),
	int_get(SO_SNDBUF, get_int<[](const socket*, const sock* sk) { return sk->sk_sndbuf; }>),
	int_get(SO_RCVBUF, get_int<[](const socket*, const sock* sk) { return sk->sk_rcvbuf; }>),
	int_get(SO_REUSEADDR, get_int<[](const socket*, const sock* sk) { return static_cast<int>(sk->sk_reuse); }>),
	int_get(SO_KEEPALIVE, get_int<read_sock_flag<SOCK_KEEPOPEN>>),
	int_get(SO_TYPE, get_int<[](const socket*, const sock* sk) { return static_cast<int>(sk->sk_type); }>),
	int_get(SO_ERROR, get_error),
	int_get(SO_OOBINLINE, get_int<read_sock_flag<SOCK_URGINLINE>>),
	int_get(SO_NO_CHECK, get_int<[](const socket*, const sock* sk) { return static_cast<int>(sk->sk_no_check); }>),
	int_get(SO_PRIORITY, get_int<[](const socket*, const sock* sk) { return static_cast<int>(sk->sk_priority); }>),
	int_get(SO_LINGER, get_linger),
	int_get(SO_BSDCOMPAT, get_bsdcompat),
	int_get(SO_TIMESTAMP, get_int<[](const socket*, const sock* sk) {
		// Reads as off while nanosecond stamps are chosen, so at most one of the two timestamp
		// options reports 1.
		return sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS) ? 1 : 0;
	}>),
	int_get(SO_TIMESTAMPNS, get_int<read_sock_flag<SOCK_RCVTSTAMPNS>>),
	int_get(SO_RCVTIMEO, get_timeout<&sock::sk_rcvtimeo>),
	int_get(SO_SNDTIMEO, get_timeout<&sock::sk_sndtimeo>),
	int_get(SO_RCVLOWAT, get_int<[](const socket*, const sock* sk) { return static_cast<int>(sk->sk_rcvlowat); }>),
	int_get(SO_SNDLOWAT, get_int<[](const socket*, const sock*) { return 1; }>),
	int_get(SO_PASSCRED, get_int<read_socket_bit<SOCK_PASSCRED>>),
	{ SO_PEERCRED, get_peercred, true },
	{ SO_PEERNAME, get_peername, true },
	int_get(SO_ACCEPTCONN, get_int<[](const socket*, const sock* sk) { return sk->sk_state == TCP_LISTEN ? 1 : 0; }>),
	int_get(SO_PASSSEC, get_int<read_socket_bit<SOCK_PASSSEC>>),
	{ SO_PEERSEC, get_peersec, true },
	int_get(SO_MARK, get_int<[](const socket*, const sock* sk) { return static_cast<int>(sk->sk_mark); }>),
};

} // namespace

// Does not lock the sock, so a value may change while it is being read. The caller's length is
// fetched and checked before the option is looked up.
int sock_getsockopt(socket* so, int, int optname, user_ptr<char> optval, user_ptr<int> optlen)
{
	sock_get_call c{ so, so->sk, optname, 0, optval, optlen, {}, sizeof(int) };
	if (int err = sockopt_answer_len(optlen, &c.len))
		return err;
	const sock_get_row* row = sockopt_row_for(sock_get_rows, optname);
	if (!row)
		return -ENOPROTOOPT;
	int err = row->get(c);
	// Rows with their own reply have already written the value and length, so the shared copy must
	// not run after them.
	if (row->own_reply || err)
		return err;
	return sockopt_answer(optval, optlen, c.len, &c.v, static_cast<unsigned>(c.lv));
}
