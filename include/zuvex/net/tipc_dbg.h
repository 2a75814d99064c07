// TIPC print buffers and the TIPC log (net/tipc/dbg.cpp): character areas
// written as a ring, optionally echoed to the kernel log; configuration
// replies that return text are built in one laid over the reply.
#pragma once
#include <zuvex/compiler.h>
#include <zuvex/types.h>

struct skbuff;

struct tipc_print_buf {
	char* buf;
	u32 size;
	char* crs;
	int echo;
};

constexpr u32 TIPC_PB_MIN_SIZE = 64, TIPC_PB_MAX_STR = 512, TIPC_LOG_MAX_SIZE = 32768;

extern tipc_print_buf tipc_log;       // sized by configuration, echo on
extern tipc_print_buf tipc_cons;      // no storage: text reaches the kernel log only

void tipc_printbuf_init(tipc_print_buf* pb, char* raw, u32 size);
void tipc_printbuf_reset(tipc_print_buf* pb);
bool tipc_printbuf_empty(const tipc_print_buf* pb);
void tipc_printf(tipc_print_buf* pb, const char* fmt, ...) __printf(2, 3);
void tipc_printbuf_move(tipc_print_buf* dst, tipc_print_buf* src);
int tipc_printbuf_validate(tipc_print_buf* pb);
// 0, or 1 when the new log could not be allocated.
int tipc_log_resize(int size);
// Configuration commands: the log size and the log dump.
[[nodiscard]] skbuff* tipc_log_resize_cmd(const void* req_tlv_area, int req_tlv_space);
[[nodiscard]] skbuff* tipc_log_dump();
