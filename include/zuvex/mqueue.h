// POSIX message queues (ipc/mqueue.cpp): the attribute record of
// mq_open and mq_getsetattr; the calls are in <zuvex/syscalls.h>.
#pragma once
#include <zuvex/types.h>

struct mq_attr {
	s32 mq_flags;     // O_NONBLOCK of the open file (mq_getsetattr only)
	s32 mq_maxmsg;
	s32 mq_msgsize;
	s32 mq_curmsgs;
	s32 reserved[4];
};
static_assert(sizeof(mq_attr) == 32 && __builtin_offsetof(mq_attr, mq_curmsgs) == 12);

// Thread notification (kind 2): the registrant's cookie comes back on its
// netlink socket, its last byte saying why.
constexpr unsigned NOTIFY_COOKIE_LEN = 32;
constexpr u8 NOTIFY_WOKENUP = 1, NOTIFY_REMOVED = 2;
