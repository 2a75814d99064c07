// Intrusive doubly linked lists with a sentinel head.
#pragma once
#include <zuvex/compiler.h>

// Links of an entry that is on no list: a use after unlinking faults at a
// recognisable address.
constexpr unsigned long LIST_POISON1 = 0x00100100;
constexpr unsigned long LIST_POISON2 = 0x00200200;

struct list_head {
	list_head* next;
	list_head* prev;
};

inline void list_init(list_head* h) { h->next = h->prev = h; }
inline bool list_empty(const list_head* h) { return h->next == h; }

inline void __list_add(list_head* n, list_head* prev, list_head* next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}
inline void list_add(list_head* n, list_head* h) { __list_add(n, h, h->next); }
inline void list_add_tail(list_head* n, list_head* h) { __list_add(n, h->prev, h); }

inline void __list_unlink(list_head* e)
{
	e->next->prev = e->prev;
	e->prev->next = e->next;
}
inline void list_del(list_head* e)
{
	__list_unlink(e);
	e->next = reinterpret_cast<list_head*>(LIST_POISON1);
	e->prev = reinterpret_cast<list_head*>(LIST_POISON2);
}
inline void list_del_init(list_head* e)
{
	__list_unlink(e);
	list_init(e);
}
inline void list_move(list_head* e, list_head* h)
{
	__list_unlink(e);
	list_add(e, h);
}
inline void list_move_tail(list_head* e, list_head* h)
{
	__list_unlink(e);
	list_add_tail(e, h);
}

template <typename T>
inline T* list_entry(list_head* l, list_head T::*field) { return container_of(l, field); }

#define list_for_each(pos, head) for (list_head* pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, nx, head) \
	for (list_head *pos = (head)->next, *nx = pos->next; pos != (head); pos = nx, nx = pos->next)
