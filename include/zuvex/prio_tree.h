// Priority search trees over closed intervals [start, last]: a max-heap on
// last (ties: the smaller start higher), placed left or right by the bits
// of start and then of last - start.  A query walks every stored interval
// that overlaps a given one.
#pragma once
#include <zuvex/types.h>

struct prio_tree_entry {
	prio_tree_entry* left;     // itself when none
	prio_tree_entry* right;
	prio_tree_entry* parent;   // itself for the top node
	unsigned long start;       // the interval, for self-describing nodes
	unsigned long last;
};

// Self-describing nodes carry their interval; otherwise the node is the one
// a mapped area embeds and its interval is the area's page range.
constexpr unsigned char PRIO_TREE_VMA = 0, PRIO_TREE_RAW = 1;

struct prio_tree_index {
	prio_tree_entry* prio_tree_node;
	unsigned short index_bits;   // 1 to 32; 1 when empty
	unsigned char mode;
};

struct prio_tree_iter {
	prio_tree_entry* cur;
	unsigned long mask;
	unsigned long value;
	int size_level;
	prio_tree_index* root;
	unsigned long r_index;     // query first
	unsigned long h_index;     // query last
};

inline void prio_tree_index_init(prio_tree_index* root, unsigned char mode)
{
	root->prio_tree_node = nullptr;
	root->index_bits = 1;
	root->mode = mode;
}

inline void prio_tree_entry_init(prio_tree_entry* n)
{
	n->left = n->right = n->parent = n;
}

inline bool prio_tree_empty(const prio_tree_index* root) { return !root->prio_tree_node; }
inline bool prio_tree_is_top(const prio_tree_entry* n) { return n->parent == n; }
inline bool prio_tree_left_empty(const prio_tree_entry* n) { return n->left == n; }
inline bool prio_tree_right_empty(const prio_tree_entry* n) { return n->right == n; }

inline void prio_tree_iter_init(prio_tree_iter* it, prio_tree_index* root, unsigned long first, unsigned long last)
{
	it->root = root;
	it->r_index = first;
	it->h_index = last;
	it->cur = nullptr;
}

// Start-up: the table of the largest last value per index-bit count.
void prio_tree_init();

// Returns an existing node with the same interval (node is then not
// inserted), else inserts node and returns it.
prio_tree_entry* prio_tree_add_node(prio_tree_index* root, prio_tree_entry* node);
void prio_tree_delete_node(prio_tree_index* root, prio_tree_entry* node);
// nw takes old's links and place; returns old.
prio_tree_entry* prio_tree_swap_node(prio_tree_index* root, prio_tree_entry* old, prio_tree_entry* nw);
// The next stored interval overlapping the iterator's query, or NULL.
prio_tree_entry* prio_tree_iter_step(prio_tree_iter* it);

// Interval of a node embedded in a mapped area (provided by the area code).
void vma_prio_tree_interval(const prio_tree_entry* node, unsigned long* start, unsigned long* last);
