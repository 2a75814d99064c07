// Lists whose nodes are reference counted, so an iterator can keep its
// place while nodes are deleted around it.
#pragma once
#include <zuvex/kref.h>
#include <zuvex/list.h>
#include <zuvex/spinlock.h>

struct klist_node;
struct klist {
	spinlock_t k_lock;
	list_head k_list __guarded_by(k_lock);
	void (*get)(klist_node*);
	void (*put)(klist_node*);
};

// The owner pointer's low bit marks a node deleted while still referenced.
struct klist_node {
	void* n_klist;
	list_head n_node;
	kref n_ref;
};

struct klist_iter {
	klist* i_klist;
	klist_node* i_cur;
};

void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*));
void klist_add_head(klist_node* n, klist* k);
void klist_add_tail(klist_node* n, klist* k);
void klist_add_after(klist_node* n, klist_node* pos);
void klist_add_before(klist_node* n, klist_node* pos);
void klist_del(klist_node* n);
void klist_remove(klist_node* n);
[[nodiscard]] int klist_node_attached(klist_node* n);
void klist_iter_init(klist* k, klist_iter* i);
void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n);
klist_node* klist_next(klist_iter* i);
void klist_iter_exit(klist_iter* i);
