// Red-black trees with the node embedded in the record; the caller finds
// the insertion point and links the node, the tree rebalances.
#pragma once
#include <zuvex/compiler.h>

struct rb_node {
	rb_node* parent;
	rb_node* left;
	rb_node* right;
	int red;
};

struct rb_root {
	rb_node* node;
};

inline void rb_link_node(rb_node* n, rb_node* parent, rb_node** link)
{
	n->parent = parent;
	n->left = n->right = nullptr;
	n->red = 1;
	*link = n;
}
void rb_insert_color(rb_node* n, rb_root* root);
void rb_erase(rb_node* n, rb_root* root);
rb_node* rb_first(const rb_root* root);
rb_node* rb_last(const rb_root* root);
rb_node* rb_next(const rb_node* n);
rb_node* rb_prev(const rb_node* n);

template <typename T>
inline T* rb_entry(rb_node* n, rb_node T::*member) { return container_of(n, member); }
