// Socket-level options (level 1), the same for every family.
#include <zuvex/net/sock.h>
#include <zuvex/net/core.h>
#include <zuvex/net/filter.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/socket.h>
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

unsigned clamp_buf_value(unsigned v) { return v > SOCK_BUF_VALUE_MAX ? SOCK_BUF_VALUE_MAX : v; }

void sock_warn_obsolete_bsdism(const char* name)
{
	static int warned;
	static char warncomm[TASK_COMM_LEN];
	if (strcmp(warncomm, current->comm) && warned < 5) {
		strlcpy(warncomm, current->comm, sizeof(warncomm));
		printk(KERN_WARNING "process `%s' is using obsolete %s SO_BSDCOMPAT\n", warncomm, name);
		warned++;
	}
}

int sock_set_timeout(long* timeo_p, char* optval, int optlen)
{
	s32 tv[2];
	if (optlen < static_cast<int>(sizeof(tv)))
		return -EINVAL;
	if (copy_from_user(tv, optval, sizeof(tv)))
		return -EFAULT;
	if (static_cast<u32>(tv[1]) >= 1000000)
		return -EDOM;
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

int sock_bindtodevice(sock* sk, char* optval, int optlen)
{
	if (!capable(CAP_NET_RAW))
		return -EPERM;
	if (optlen < 0)
		return -EINVAL;
	char devname[IFNAMSIZ] = {};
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
	sk->sk_dst_cache = nullptr;
	return 0;
}

} // namespace

int sock_setsockopt(socket* so, int, int optname, char* optval, int optlen)
{
	sock* sk = so->sk;
	if (optname == SO_BINDTODEVICE)
		return sock_bindtodevice(sk, optval, optlen);
	if (optlen < static_cast<int>(sizeof(int)))
		return -EINVAL;
	int val;
	if (get_user(val, reinterpret_cast<int*>(optval)))
		return -EFAULT;
	int valbool = val ? 1 : 0;
	int ret = 0;
	sock_guard guard(sk);
	switch (optname) {
	case SO_DEBUG:
		if (val && !capable(CAP_NET_ADMIN))
			ret = -EACCES;
		else
			sock_valbool_flag(sk, SOCK_DBG, valbool);
		break;
	case SO_REUSEADDR:
		sk->sk_reuse = valbool;
		break;
	case SO_TYPE:
	case SO_ERROR:
		ret = -ENOPROTOOPT;
		break;
	case SO_DONTROUTE:
		sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
		break;
	case SO_BROADCAST:
		sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
		break;
	case SO_SNDBUF:
		if (static_cast<unsigned>(val) > static_cast<unsigned>(sysctl_wmem_max))
			val = sysctl_wmem_max;
	set_sndbuf:
		val = static_cast<int>(clamp_buf_value(static_cast<unsigned>(val)));
		sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		sk->sk_sndbuf = max_t<int>(val * 2, SOCK_MIN_SNDBUF);
		sk->sk_write_space(sk);
		break;
	case SO_SNDBUFFORCE:
		if (!capable(CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		goto set_sndbuf;
	case SO_RCVBUF:
		if (static_cast<unsigned>(val) > static_cast<unsigned>(sysctl_rmem_max))
			val = sysctl_rmem_max;
	set_rcvbuf:
		val = static_cast<int>(clamp_buf_value(static_cast<unsigned>(val)));
		sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		sk->sk_rcvbuf = max_t<int>(val * 2, SOCK_MIN_RCVBUF);
		break;
	case SO_RCVBUFFORCE:
		if (!capable(CAP_NET_ADMIN)) {
			ret = -EPERM;
			break;
		}
		goto set_rcvbuf;
	case SO_KEEPALIVE:
		// A TCP connection arms or stops its keep-alive timer.  The sock
		// must really be TCP's: a raw IPv4 socket may name protocol 6 too,
		// and has no connection timers.
		if (sk->sk_family == AF_INET && sk->sk_type == SOCK_STREAM && sk->sk_protocol == IPPROTO_TCP)
			tcp_keepalive_switch(sk, valbool);
		sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
		break;
	case SO_OOBINLINE:
		sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
		break;
	case SO_NO_CHECK:
		sk->sk_no_check = valbool;
		break;
	case SO_PRIORITY:
		if ((val >= 0 && val <= 6) || capable(CAP_NET_ADMIN))
			sk->sk_priority = val;
		else
			ret = -EPERM;
		break;
	case SO_LINGER: {
		s32 ling[2];
		if (optlen < static_cast<int>(sizeof(ling))) {
			ret = -EINVAL;
			break;
		}
		if (copy_from_user(ling, optval, sizeof(ling))) {
			ret = -EFAULT;
			break;
		}
		if (!ling[0]) {
			sock_reset_flag(sk, SOCK_LINGER);
		} else {
			if (static_cast<unsigned>(ling[1]) >= 2147483u)
				sk->sk_lingertime = MAX_SCHEDULE_TIMEOUT_SK;
			else
				sk->sk_lingertime = ling[1] * 1000;
			sock_set_flag(sk, SOCK_LINGER);
		}
		break;
	}
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("setsockopt");
		break;
	case SO_PASSCRED:
		if (valbool)
			set_bit(SOCK_PASSCRED, &so->flags);
		else
			clear_bit(SOCK_PASSCRED, &so->flags);
		break;
	case SO_TIMESTAMP:
	case SO_TIMESTAMPNS:
		if (valbool) {
			sock_valbool_flag(sk, SOCK_RCVTSTAMPNS, optname == SO_TIMESTAMPNS);
			sock_set_flag(sk, SOCK_RCVTSTAMP);
			sock_enable_timestamp(sk);
		} else {
			sock_reset_flag(sk, SOCK_RCVTSTAMP);
			sock_reset_flag(sk, SOCK_RCVTSTAMPNS);
		}
		break;
	case SO_RCVLOWAT:
		if (val < 0)
			val = 0x7fffffff;
		sk->sk_rcvlowat = val ? val : 1;
		break;
	case SO_RCVTIMEO:
		ret = sock_set_timeout(&sk->sk_rcvtimeo, optval, optlen);
		break;
	case SO_SNDTIMEO:
		ret = sock_set_timeout(&sk->sk_sndtimeo, optval, optlen);
		break;
	case SO_ATTACH_FILTER: {
		ret = -EINVAL;
		if (optlen == static_cast<int>(sizeof(sock_fprog))) {
			sock_fprog fprog;
			ret = -EFAULT;
			if (!copy_from_user(&fprog, optval, sizeof(fprog)))
				ret = sock_filter_attach(&fprog, sk);
		}
		break;
	}
	case SO_DETACH_FILTER:
		ret = sock_filter_detach(sk);
		break;
	case SO_PASSSEC:
		if (valbool)
			set_bit(SOCK_PASSSEC, &so->flags);
		else
			clear_bit(SOCK_PASSSEC, &so->flags);
		break;
	case SO_MARK:
		if (!capable(CAP_NET_ADMIN))
			ret = -EPERM;
		else
			sk->sk_mark = val;
		break;
	default:
		ret = -ENOPROTOOPT;
		break;
	}
	return ret;
}

int sock_getsockopt(socket* so, int, int optname, char* optval, int* optlen)
{
	sock* sk = so->sk;
	int len;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	union {
		int val;
		s32 pair[2];
	} v = {};
	int lv = sizeof(int);
	switch (optname) {
	case SO_DEBUG:
		v.val = sock_flag(sk, SOCK_DBG);
		break;
	case SO_DONTROUTE:
		v.val = sock_flag(sk, SOCK_LOCALROUTE);
		break;
	case SO_BROADCAST:
		v.val = !!sock_flag(sk, SOCK_BROADCAST);
		break;
	case SO_SNDBUF:
		v.val = sk->sk_sndbuf;
		break;
	case SO_RCVBUF:
		v.val = sk->sk_rcvbuf;
		break;
	case SO_REUSEADDR:
		v.val = sk->sk_reuse;
		break;
	case SO_KEEPALIVE:
		v.val = !!sock_flag(sk, SOCK_KEEPOPEN);
		break;
	case SO_TYPE:
		v.val = sk->sk_type;
		break;
	case SO_ERROR:
		v.val = -sock_error(sk);
		if (v.val == 0)
			v.val = atomic_xchg(reinterpret_cast<atomic_t*>(&sk->sk_err_soft), 0);
		break;
	case SO_OOBINLINE:
		v.val = !!sock_flag(sk, SOCK_URGINLINE);
		break;
	case SO_NO_CHECK:
		v.val = sk->sk_no_check;
		break;
	case SO_PRIORITY:
		v.val = sk->sk_priority;
		break;
	case SO_LINGER:
		lv = sizeof(v.pair);
		v.pair[0] = !!sock_flag(sk, SOCK_LINGER);
		v.pair[1] = static_cast<s32>(sk->sk_lingertime / 1000);
		break;
	case SO_BSDCOMPAT:
		sock_warn_obsolete_bsdism("getsockopt");
		break;
	case SO_TIMESTAMP:
		v.val = sock_flag(sk, SOCK_RCVTSTAMP) && !sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_TIMESTAMPNS:
		v.val = !!sock_flag(sk, SOCK_RCVTSTAMPNS);
		break;
	case SO_RCVTIMEO:
	case SO_SNDTIMEO: {
		long t = optname == SO_RCVTIMEO ? sk->sk_rcvtimeo : sk->sk_sndtimeo;
		lv = sizeof(v.pair);
		if (t == MAX_SCHEDULE_TIMEOUT_SK) {
			v.pair[0] = v.pair[1] = 0;
		} else {
			v.pair[0] = static_cast<s32>(t / 1000);
			v.pair[1] = static_cast<s32>((t % 1000) * 1000);
		}
		break;
	}
	case SO_RCVLOWAT:
		v.val = sk->sk_rcvlowat;
		break;
	case SO_SNDLOWAT:
		v.val = 1;
		break;
	case SO_PASSCRED:
		v.val = test_bit(SOCK_PASSCRED, &so->flags) ? 1 : 0;
		break;
	case SO_PEERCRED:
		if (len > static_cast<int>(sizeof(sk->sk_peercred)))
			len = sizeof(sk->sk_peercred);
		if (copy_to_user(optval, &sk->sk_peercred, len))
			return -EFAULT;
		return put_user(len, optlen);
	case SO_PEERNAME: {
		char address[MAX_SOCK_ADDR];
		int alen;
		if (so->ops->getname(so, address, &alen, 2))
			return -ENOTCONN;
		if (alen < len)
			return -EINVAL;
		if (copy_to_user(optval, address, len))
			return -EFAULT;
		return put_user(len, optlen);
	}
	case SO_ACCEPTCONN:
		v.val = sk->sk_state == TCP_LISTEN;
		break;
	case SO_PASSSEC:
		v.val = test_bit(SOCK_PASSSEC, &so->flags) ? 1 : 0;
		break;
	case SO_PEERSEC:
		return security_active_ops->socket_getpeersec_conn(so, optval, optlen, len);
	case SO_MARK:
		v.val = sk->sk_mark;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (len > lv)
		len = lv;
	if (copy_to_user(optval, &v, len))
		return -EFAULT;
	return put_user(len, optlen);
}
