// Reader-writer semaphores: many readers or one writer, served strictly in
// arrival order once contended.  The whole state is one signed count.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>

constexpr int RWSEM_UNLOCKED_VALUE = 0;
constexpr int RWSEM_ACTIVE_BIAS = 1;
constexpr int RWSEM_ACTIVE_MASK = 0xffff;
constexpr int RWSEM_WAITING_BIAS = -0x10000;
constexpr int RWSEM_ACTIVE_READ_BIAS = RWSEM_ACTIVE_BIAS;
constexpr int RWSEM_ACTIVE_WRITE_BIAS = RWSEM_WAITING_BIAS + RWSEM_ACTIVE_BIAS;

struct rwsem {
	atomic_t count;
	spinlock_t wait_lock;
	list_head wait_list;
};

void __init_rwsem(rwsem* sem, const char* name = nullptr, void* key = nullptr);
inline void init_rwsem(rwsem* sem) { __init_rwsem(sem); }
void down_read(rwsem* sem);
void down_write(rwsem* sem);
[[nodiscard]] int down_read_trylock(rwsem* sem);
[[nodiscard]] int down_write_trylock(rwsem* sem);
void up_read(rwsem* sem);
void up_write(rwsem* sem);
void downgrade_write(rwsem* sem);

rwsem* rwsem_down_read_failed(rwsem* sem);
rwsem* rwsem_down_write_failed(rwsem* sem);
rwsem* rwsem_wake(rwsem* sem);
rwsem* rwsem_downgrade_wake(rwsem* sem);
