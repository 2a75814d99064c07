// Two small TIPC services: the deferred-call queue run by a tasklet
// (net/tipc/handler.cpp), for work that must not run under TIPC locks or
// in the caller's context, and the registry of native (in-kernel) users
// with their mode callbacks and ports (net/tipc/user_reg.cpp).
#pragma once
#include <zuvex/list.h>
#include <zuvex/types.h>

using tipc_k_signal_fn = void (*)(unsigned long argument);

[[nodiscard]] int tipc_k_signal(tipc_k_signal_fn fn, unsigned long argument);
[[nodiscard]] int tipc_handler_start();
void tipc_handler_stop();

// Native users.
constexpr u32 TIPC_MAX_USERS = 64;
using tipc_mode_event = void (*)(void* usr_handle, int mode, u32 addr);
struct tipc_user_port;

[[nodiscard]] int tipc_attach(u32* userref, tipc_mode_event cb, void* usr_handle);
void tipc_detach(u32 userref);
[[nodiscard]] int tipc_reg_start();
void tipc_reg_stop();
[[nodiscard]] int tipc_reg_add_port(tipc_user_port* up);
int tipc_reg_remove_port(tipc_user_port* up);

// Sockets plus native users.
extern int tipc_user_count;
