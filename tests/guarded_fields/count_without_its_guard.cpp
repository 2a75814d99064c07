// Must be refused by check-guarded-fields: a record with a lock whose
// reference count and list head say no guard (the shape of the counts
// that lost updates before they declared theirs).
#include <zuvex/list.h>
#include <zuvex/spinlock.h>

struct shared_record {
	spinlock_t lock;
	int refcount;
	list_head waiters;
	int state __guarded_by(lock);
};
