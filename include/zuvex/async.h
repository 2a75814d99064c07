// Asynchronous function calls ordered by 64-bit cookies.
#pragma once
#include <zuvex/list.h>
#include <zuvex/types.h>

using async_cookie_t = u64;
using async_func_ptr = void (*)(void* data, async_cookie_t cookie);

async_cookie_t async_schedule(async_func_ptr fn, void* data);
async_cookie_t async_schedule_domain(async_func_ptr fn, void* data, list_head* running);
void async_synchronize_full();
void async_synchronize_full_domain(list_head* running);
void async_synchronize_cookie(async_cookie_t cookie);
void async_synchronize_cookie_domain(async_cookie_t cookie, list_head* running);
// Whether calls run on the worker pool (the fastboot option).
extern int async_enabled;
