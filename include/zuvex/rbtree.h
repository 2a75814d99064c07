// Red-black trees: the node is embedded in the user's record; the user
// walks the tree to find the insertion point, links the node with
// rb_link_node and then calls rb_insert_color to rebalance.
#pragma once
#include <zuvex/compiler.h>

struct rbtree_node {
	unsigned long rb_parent_color;   // parent pointer | colour in bit 0 (1 = black)
	rbtree_node* rb_right;
	rbtree_node* rb_left;
} __aligned(4);

struct rb_root {
	rbtree_node* rb_node;
};

constexpr unsigned long RB_RED = 0, RB_BLACK = 1;

inline rbtree_node* rb_parent(const rbtree_node* n) { return reinterpret_cast<rbtree_node*>(n->rb_parent_color & ~3ul); }
inline unsigned long rb_color(const rbtree_node* n) { return n->rb_parent_color & 1; }
inline bool rb_is_red(const rbtree_node* n) { return !rb_color(n); }
inline bool rb_is_black(const rbtree_node* n) { return rb_color(n); }
inline void rb_set_red(rbtree_node* n) { n->rb_parent_color &= ~1ul; }
inline void rb_set_black(rbtree_node* n) { n->rb_parent_color |= 1; }
inline void rb_set_parent(rbtree_node* n, rbtree_node* p)
{
	n->rb_parent_color = (n->rb_parent_color & 3) | reinterpret_cast<unsigned long>(p);
}
inline void rb_set_color(rbtree_node* n, unsigned long c) { n->rb_parent_color = (n->rb_parent_color & ~1ul) | c; }

// A node whose parent is itself is in no tree.
inline bool RB_EMPTY_NODE(const rbtree_node* n) { return rb_parent(n) == n; }
inline void RB_CLEAR_NODE(rbtree_node* n) { rb_set_parent(n, n); }
inline bool RB_EMPTY_ROOT(const rb_root* r) { return !r->rb_node; }

// Links node as a red leaf at *link under parent.
inline void rb_link_node(rbtree_node* node, rbtree_node* parent, rbtree_node** link)
{
	node->rb_parent_color = reinterpret_cast<unsigned long>(parent);
	node->rb_left = node->rb_right = nullptr;
	*link = node;
}

void rb_insert_color(rbtree_node* node, rb_root* root);
void rb_erase(rbtree_node* node, rb_root* root);
[[nodiscard]] rbtree_node* rb_first(const rb_root* root);
[[nodiscard]] rbtree_node* rb_last(const rb_root* root);
[[nodiscard]] rbtree_node* rb_next(const rbtree_node* node);
[[nodiscard]] rbtree_node* rb_prev(const rbtree_node* node);
void rb_replace_node(rbtree_node* victim, rbtree_node* nw, rb_root* root);

// The record that embeds a node, or NULL for a NULL node.
template <typename T>
inline T* rb_entry(rbtree_node* n, rbtree_node T::*field) { return n ? container_of(n, field) : nullptr; }
