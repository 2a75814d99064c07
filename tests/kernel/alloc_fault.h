// Allocation failures on demand, for a scope of a test: the failure paths
// behind an allocation (a half-done registration taken back, an error
// returned rather than a null pointer followed) are reached without
// exhausting memory.  Only the arming task's allocations in process
// context count: interrupts, soft interrupts and other tasks allocate as
// usual.  The allocators ask the test image's hooks (alloc_fault.cpp);
// the normal image has none.
#pragma once
#include <zuvex/gfp.h>

struct kmem_cache;
struct task_struct;

// Which allocator a scope fails.
enum class alloc_fault_kind : unsigned { slab = 1, pages = 2, both = 3 };

class alloc_fault_scope {
public:
	// The first `pass` counted allocations succeed, the next `fail` fail,
	// the rest succeed.  `only` limits the slab side to one cache.
	explicit alloc_fault_scope(unsigned pass, unsigned fail = ~0u, alloc_fault_kind kind = alloc_fault_kind::slab,
		kmem_cache* only = nullptr);
	~alloc_fault_scope();
	alloc_fault_scope(const alloc_fault_scope&) = delete;
	alloc_fault_scope& operator=(const alloc_fault_scope&) = delete;
	// Allocations counted and failed so far.
	unsigned seen() const { return seen_; }
	unsigned failed() const { return failed_; }
	// Whether this counted allocation fails (the hooks' answer).
	bool take(bool slab, kmem_cache* c);

private:
	task_struct* task_;
	kmem_cache* only_;
	unsigned kinds_;
	unsigned pass_, fail_;
	unsigned seen_ = 0, failed_ = 0;
	alloc_fault_scope* outer_;
};

// What alloc_fault_each_point does at each point: run (0 or a negative
// errno), check what a run left (succeeded: all of it done; failed:
// nothing of it), undo a run that succeeded.
struct alloc_fault_steps {
	int (*run)(void* arg);
	void (*undo)(void* arg);
	bool (*check)(void* arg, unsigned point, bool succeeded);
};

// Runs steps.run with the n-th counted slab allocation onwards failing,
// for n = 0, 1, ... until a run meets no failure; each run is checked, and
// one that recovered from its failure is undone.  The last run's success
// stays.  The number of failure points, or -1 when a check failed, the
// run failed on its own, or `limit` points did not reach the end.
[[nodiscard]] int alloc_fault_each_point(const alloc_fault_steps& steps, void* arg, unsigned limit = 64);
