// Helpers the System V kinds share inside ipc/ (not an interface).
#pragma once
#include <zuvex/ipc.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/timekeeping.h>

// The caller's process id and a task's own id, as the caller sees them.
inline int ipc_tgid() { return pid_vnr(task_pid(current->group_leader)); }
inline int ipc_task_pid(task_struct* t) { return pid_vnr(task_pid(t)); }
inline u32 ipc_now() { return static_cast<u32>(get_seconds()); }

// The word a waker writes while a sleeper polls it: loads and stores the
// compiler may not merge or move across the wake-up.
template <typename T>
inline T ipc_word_load(T* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
template <typename T>
inline void ipc_word_store(T* p, T v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

// Each kind's record starts with its ipc_object.
template <typename T>
inline T* ipc_record(ipc_object* o) { return reinterpret_cast<T*>(o); }
