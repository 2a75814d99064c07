// Intrusive doubly linked circular lists: the node is embedded in its record.
#pragma once
#include <asm/prefetch.h>
#include <zuvex/compiler.h>

// A head's address is taken through its own operator, so that the lock
// analysis sees every list helper's use of a guarded head or link (the
// helpers take pointers, and a plain & is outside what clang checks): a
// list_add(&e->link, &owner->head) without owner's lock is refused as a
// read of head, as a walk of head->next already is.
struct list_head {
	list_head* next;
	list_head* prev;

	constexpr list_head* operator&() { return this; }
	constexpr const list_head* operator&() const { return this; }
};

// Written into the links of an unlinked entry, so that a stale use faults
// at a recognisable address.
inline list_head* const LIST_POISON1 = reinterpret_cast<list_head*>(0x00100100);
inline list_head* const LIST_POISON2 = reinterpret_cast<list_head*>(0x00200200);

inline void INIT_LIST_HEAD(list_head* h)
{
	h->next = h;
	h->prev = h;
}

// A table of n empty lists (the buckets of a hash table), four heads a
// step and by pointer: the start-up makes tables of many thousand.
inline void list_heads_init(list_head* heads, unsigned long n)
{
	list_head* h = heads;
	for (list_head* end4 = heads + (n & ~3ul); h != end4; h += 4) {
		h[0].next = h[0].prev = &h[0];
		h[1].next = h[1].prev = &h[1];
		h[2].next = h[2].prev = &h[2];
		h[3].next = h[3].prev = &h[3];
	}
	for (list_head* end = heads + n; h != end; h++)
		INIT_LIST_HEAD(h);
}

inline void __list_add(list_head* n, list_head* prev, list_head* next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}

// After head (stack order).
inline void list_add(list_head* n, list_head* head) { __list_add(n, head, head->next); }
// Before head (queue order).
inline void list_add_tail(list_head* n, list_head* head) { __list_add(n, head->prev, head); }

inline void __list_del(list_head* prev, list_head* next)
{
	next->prev = prev;
	prev->next = next;
}

inline void list_del(list_head* e)
{
	__list_del(e->prev, e->next);
	e->next = LIST_POISON1;
	e->prev = LIST_POISON2;
}

inline void list_del_init(list_head* e)
{
	__list_del(e->prev, e->next);
	INIT_LIST_HEAD(e);
}

[[nodiscard]] inline bool list_empty(const list_head* h) { return h->next == h; }

// Whether an entry is on a list: a zeroed (never linked) or unlinked
// (poisoned) entry is not.
[[nodiscard]] inline bool list_linked(const list_head* e) { return e->next && e->next != LIST_POISON1; }

template <typename Outer>
inline Outer* list_entry(list_head* p, list_head Outer::*field) { return container_of(p, field); }

// The walks ask for the next entry while the current one is worked on.
#define list_for_each(pos, head) for (list_head* pos = (head)->next; prefetch(pos->next), pos != (head); pos = pos->next)

inline void list_init(list_head* h) { INIT_LIST_HEAD(h); }

inline void list_move(list_head* e, list_head* head)
{
	__list_del(e->prev, e->next);
	list_add(e, head);
}
inline void list_move_tail(list_head* e, list_head* head)
{
	__list_del(e->prev, e->next);
	list_add_tail(e, head);
}
// Moves every entry of list to the front of head; list is left empty.
inline void list_splice_init(list_head* list, list_head* head)
{
	if (list_empty(list))
		return;
	list_head *first = list->next, *last = list->prev, *at = head->next;
	first->prev = head;
	head->next = first;
	last->next = at;
	at->prev = last;
	INIT_LIST_HEAD(list);
}
// Moves every entry of list to the back of head; list is left empty.
inline void list_splice_tail_init(list_head* list, list_head* head)
{
	if (list_empty(list))
		return;
	list_head *first = list->next, *last = list->prev, *at = head->prev;
	first->prev = at;
	at->next = first;
	last->next = head;
	head->prev = last;
	INIT_LIST_HEAD(list);
}

// Iteration that survives removal of the current entry.
#define list_for_each_safe(pos, nx, head) \
	for (list_head *pos = (head)->next, *nx = pos->next; pos != (head); pos = nx, nx = pos->next)

[[nodiscard]] inline bool list_is_singular(const list_head* h) { return !list_empty(h) && h->next == h->prev; }

template <typename Outer>
inline Outer* list_first_entry(list_head* h, list_head Outer::*field) { return container_of(h->next, field); }

// for (T* e : list_items(&head, &T::link)): not safe against removing e.
template <typename T>
struct list_range {
	list_head* head;
	list_head T::*member;
	struct iter {
		list_head* p;
		list_head T::*member;
		T* operator*() const { return container_of(p, member); }
		iter& operator++()
		{
			p = p->next;
			prefetch(p->next);
			return *this;
		}
		bool operator!=(const iter& o) const { return p != o.p; }
	};
	iter begin() const { return { head->next, member }; }
	iter end() const { return { head, member }; }
};
template <typename T>
inline list_range<T> list_items(list_head* head, list_head T::*member) { return { head, member }; }
