// POSIX error numbers; kernel functions return their negatives.
#pragma once

constexpr int EPERM = 1, ENOENT = 2, ESRCH = 3, EINTR = 4, EIO = 5, ENXIO = 6,
	E2BIG = 7, ENOEXEC = 8, EBADF = 9, ECHILD = 10, EAGAIN = 11, ENOMEM = 12,
	EACCES = 13, EFAULT = 14, ENOTBLK = 15, EBUSY = 16, EEXIST = 17, EXDEV = 18,
	ENODEV = 19, ENOTDIR = 20, EISDIR = 21, EINVAL = 22, ENFILE = 23, EMFILE = 24,
	ENOTTY = 25, ETXTBSY = 26, EFBIG = 27, ENOSPC = 28, ESPIPE = 29, EROFS = 30,
	EMLINK = 31, EPIPE = 32, EDOM = 33, ERANGE = 34, EDEADLK = 35,
	ENAMETOOLONG = 36, ENOLCK = 37, ENOSYS = 38, ENOTEMPTY = 39, ELOOP = 40,
	ENOMSG = 42, EIDRM = 43, EBADR = 53, ENODATA = 61, ETIME = 62, EOVERFLOW = 75,
	EREMOTE = 66, EBADMSG = 74, EILSEQ = 84, ERESTART = 85, ENOTSOCK = 88, EDESTADDRREQ = 89, EMSGSIZE = 90,
	EPROTOTYPE = 91, ENOPROTOOPT = 92, EPROTONOSUPPORT = 93, EOPNOTSUPP = 95,
	EAFNOSUPPORT = 97, EADDRINUSE = 98, EADDRNOTAVAIL = 99, ENETDOWN = 100,
	ENETUNREACH = 101, ECONNABORTED = 103, ECONNRESET = 104, ENOBUFS = 105,
	EISCONN = 106, ENOTCONN = 107, ETIMEDOUT = 110, ECONNREFUSED = 111,
	EHOSTUNREACH = 113, EALREADY = 114, EINPROGRESS = 115, ESTALE = 116,
	ERESTARTSYS = 512, ERESTARTNOINTR = 513, ERESTARTNOHAND = 514,
	ERESTART_RESTARTBLOCK = 516;
// A driver has no such ioctl command (never seen by user space: the ioctl
// code turns it into ENOTTY or a fallback).
constexpr int ENOIOCTLCMD = 515;
// A caller's buffer is too small for the answer (ethtool's permanent address;
// also the NFS server's "too small").
constexpr int ETOOSMALL = 525;
// NFS servers' own statuses: bad handle, not in sync, bad cookie, not
// supported, server fault, bad type, try later.
constexpr int EBADHANDLE = 521, ENOTSYNC = 522, EBADCOOKIE = 523, ENOTSUPP = 524, ESERVERFAULT = 526,
	EBADTYPE = 527, EJUKEBOX = 528;
constexpr int EDQUOT = 122;
// Network families and optional network code.
constexpr int ENOPKG = 65, ESOCKTNOSUPPORT = 94;
// RPC: a server or rpcbind without the program asked for.
constexpr int EPFNOSUPPORT = 96;
constexpr int EBADFD = 77;   // a file in a state that allows no request (TUN/TAP without an interface)
// Errors IPv4 reports for ICMP messages and unsupported requests.
constexpr int ENONET = 64, EPROTO = 71, EHOSTDOWN = 112;
