// I/O priorities: a class in bits 13-15 and a level in bits 0-12
// (fs/ioprio.cpp has the calls).
#pragma once
#include <zuvex/types.h>

struct task_struct;

constexpr unsigned IOPRIO_BITS = 16;
constexpr unsigned IOPRIO_CLASS_SHIFT = 13;
constexpr unsigned IOPRIO_PRIO_MASK = (1u << IOPRIO_CLASS_SHIFT) - 1;
constexpr unsigned IOPRIO_CLASS_NONE = 0, IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3;
constexpr unsigned IOPRIO_BE_NR = 8;
constexpr unsigned IOPRIO_NORM = 4;
constexpr int IOPRIO_WHO_PROCESS = 1, IOPRIO_WHO_PGRP = 2, IOPRIO_WHO_USER = 3;

constexpr unsigned ioprio_class(unsigned p) { return (p & 0xFFFF) >> IOPRIO_CLASS_SHIFT; }
constexpr unsigned ioprio_data(unsigned p) { return p & IOPRIO_PRIO_MASK; }
constexpr unsigned ioprio_value(unsigned cls, unsigned data) { return (cls << IOPRIO_CLASS_SHIFT) | data; }
constexpr bool ioprio_valid(unsigned p) { return ioprio_class(p) != IOPRIO_CLASS_NONE; }
static_assert(ioprio_value(IOPRIO_CLASS_RT, 3) == 0x2003);

// The better of two priorities (class none counts as best-effort).
unsigned ioprio_pick_best(unsigned a, unsigned b);
[[nodiscard]] int set_task_ioprio(task_struct* task, int ioprio);
// A task's priority for the calls: the security refusal, its context's
// priority, or 4 without a context.
int get_task_ioprio(task_struct* p);
