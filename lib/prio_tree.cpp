// Radix priority search tree.  Insertion pushes the node with the larger
// last downward-displacing ones down the path chosen by the bits of start
// (then of the interval size); removal pulls the larger child up; the
// iterator prunes subtrees whose largest last or smallest start rule out
// an overlap.
#include <zuvex/bug.h>
#include <zuvex/init.h>
#include <zuvex/prio_tree.h>


namespace {

constexpr unsigned BITS = 32;
unsigned long index_bits_to_maxindex[BITS];

unsigned long maxindex(unsigned bits) { return index_bits_to_maxindex[bits - 1]; }

void get_index(const prio_tree_index* root, const prio_tree_entry* n, unsigned long* start, unsigned long* last)
{
	if (root->mode == PRIO_TREE_RAW) {
		*start = n->start;
		*last = n->last;
		return;
	}
	vma_prio_tree_interval(n, start, last);
}

prio_tree_entry* expand(prio_tree_index* root, prio_tree_entry* node, unsigned long last_index)
{
	prio_tree_entry *first = nullptr, *tail = nullptr;
	if (last_index > maxindex(root->index_bits))
		root->index_bits++;
	while (last_index > maxindex(root->index_bits)) {
		root->index_bits++;
		if (prio_tree_empty(root))
			continue;
		// Each extra bit: the current top goes down the left spine.
		prio_tree_entry* top = root->prio_tree_node;
		prio_tree_delete_node(root, top);
		prio_tree_entry_init(top);
		if (!first) {
			first = tail = top;
		} else {
			tail->left = top;
			top->parent = tail;
			tail = top;
		}
	}
	prio_tree_entry_init(node);
	if (first) {
		node->left = first;
		first->parent = node;
	} else {
		tail = node;
	}
	if (!prio_tree_empty(root)) {
		tail->left = root->prio_tree_node;
		tail->left->parent = tail;
	}
	root->prio_tree_node = node;
	return node;
}

// One iterator move down; the mask and size level follow the bit being
// tested (start bits first, then size bits from bit 31).
void descend(prio_tree_iter* it, prio_tree_entry* child)
{
	it->cur = child;
	it->mask >>= 1;
	if (it->mask) {
		if (it->size_level)
			it->size_level++;
	} else if (it->size_level) {
		BUG_ON(!prio_tree_left_empty(it->cur));
		BUG_ON(!prio_tree_right_empty(it->cur));
		it->size_level++;
		it->mask = ~0ul;
	} else {
		it->size_level = 1;
		it->mask = 1ul << (BITS - 1);
	}
}

prio_tree_entry* move_left(prio_tree_iter* it, unsigned long* start, unsigned long* last)
{
	if (prio_tree_left_empty(it->cur))
		return nullptr;
	get_index(it->root, it->cur->left, start, last);
	if (it->r_index > *last)
		return nullptr;
	descend(it, it->cur->left);
	return it->cur;
}

prio_tree_entry* move_right(prio_tree_iter* it, unsigned long* start, unsigned long* last)
{
	if (prio_tree_right_empty(it->cur))
		return nullptr;
	unsigned long value = it->size_level ? it->value : it->value | it->mask;
	if (it->h_index < value)
		return nullptr;
	get_index(it->root, it->cur->right, start, last);
	if (it->r_index > *last)
		return nullptr;
	descend(it, it->cur->right);
	it->value = value;
	return it->cur;
}

void move_parent(prio_tree_iter* it)
{
	it->cur = it->cur->parent;
	if (it->mask == ~0ul || it->size_level == 1)
		it->mask = 1;
	else
		it->mask <<= 1;
	if (it->size_level)
		it->size_level--;
	if (!it->size_level && (it->value & it->mask))
		it->value ^= it->mask;
}

bool overlap(const prio_tree_iter* it, unsigned long start, unsigned long last)
{
	return it->h_index >= start && it->r_index <= last;
}

prio_tree_entry* iter_first(prio_tree_iter* it)
{
	it->cur = nullptr;
	it->mask = 0;
	it->value = 0;
	it->size_level = 0;
	prio_tree_index* root = it->root;
	if (prio_tree_empty(root))
		return nullptr;
	unsigned long start, last;
	get_index(root, root->prio_tree_node, &start, &last);
	if (it->r_index > last)
		return nullptr;
	it->mask = 1ul << (root->index_bits - 1);
	it->cur = root->prio_tree_node;
	for (;;) {
		if (overlap(it, start, last))
			return it->cur;
		if (move_left(it, &start, &last) || move_right(it, &start, &last))
			continue;
		// Nothing overlaps; the next step starts over (and finds nothing).
		it->cur = nullptr;
		return nullptr;
	}
}

} // namespace

void __init prio_tree_init()
{
	for (unsigned i = 0; i < BITS - 1; i++)
		index_bits_to_maxindex[i] = (1ul << (i + 1)) - 1;
	index_bits_to_maxindex[BITS - 1] = ~0ul;
}

prio_tree_entry* prio_tree_swap_node(prio_tree_index* root, prio_tree_entry* old, prio_tree_entry* nw)
{
	prio_tree_entry_init(nw);
	if (prio_tree_is_top(old)) {
		BUG_ON(root->prio_tree_node != old);
		nw->parent = nw;
		root->prio_tree_node = nw;
	} else {
		nw->parent = old->parent;
		if (old->parent->left == old)
			old->parent->left = nw;
		else
			old->parent->right = nw;
	}
	if (!prio_tree_left_empty(old)) {
		nw->left = old->left;
		old->left->parent = nw;
	}
	if (!prio_tree_right_empty(old)) {
		nw->right = old->right;
		old->right->parent = nw;
	}
	return old;
}

prio_tree_entry* prio_tree_add_node(prio_tree_index* root, prio_tree_entry* node)
{
	prio_tree_entry* res = node;
	unsigned long start, last;
	get_index(root, node, &start, &last);
	if (prio_tree_empty(root) || last > maxindex(root->index_bits))
		return expand(root, node, last);

	prio_tree_entry* cur = root->prio_tree_node;
	unsigned long mask = 1ul << (root->index_bits - 1);
	bool size_bits = false;
	while (mask) {
		unsigned long cs, cl;
		get_index(root, cur, &cs, &cl);
		if (cs == start && cl == last)
			return cur;
		if (cl < last || (cl == last && cs > start)) {
			// node beats cur: it takes cur's place, cur goes on down.
			prio_tree_entry* displaced = prio_tree_swap_node(root, cur, node);
			cur = node;
			node = displaced;
			unsigned long t = cs;
			cs = start;
			start = t;
			t = cl;
			cl = last;
			last = t;
		}
		unsigned long index = size_bits ? last - start : start;
		prio_tree_entry** link = index & mask ? &cur->right : &cur->left;
		if (*link == cur) {
			prio_tree_entry_init(node);
			*link = node;
			node->parent = cur;
			return res;
		}
		cur = *link;
		mask >>= 1;
		if (!mask) {
			mask = 1ul << (BITS - 1);
			size_bits = true;
		}
	}
	BUG();
}

void prio_tree_delete_node(prio_tree_index* root, prio_tree_entry* node)
{
	prio_tree_entry* cur = node;
	while (!prio_tree_left_empty(cur) || !prio_tree_right_empty(cur)) {
		if (prio_tree_left_empty(cur)) {
			cur = cur->right;
			continue;
		}
		if (prio_tree_right_empty(cur)) {
			cur = cur->left;
			continue;
		}
		unsigned long s, last_left, last_right;
		get_index(root, cur->left, &s, &last_left);
		get_index(root, cur->right, &s, &last_right);
		cur = last_left >= last_right ? cur->left : cur->right;
	}
	if (prio_tree_is_top(cur)) {
		BUG_ON(root->prio_tree_node != cur);
		prio_tree_index_init(root, root->mode);
		return;
	}
	if (cur->parent->right == cur)
		cur->parent->right = cur->parent;
	else
		cur->parent->left = cur->parent;
	// Each node on the path moves up one place, back to node's position.
	while (cur != node)
		cur = prio_tree_swap_node(root, cur->parent, cur);
}

prio_tree_entry* prio_tree_iter_step(prio_tree_iter* it)
{
	if (!it->cur)
		return iter_first(it);
	unsigned long start, last;
	for (;;) {
		while (move_left(it, &start, &last))
			if (overlap(it, start, last))
				return it->cur;
		while (!move_right(it, &start, &last)) {
			while (!prio_tree_is_top(it->cur) && it->cur->parent->right == it->cur)
				move_parent(it);
			if (prio_tree_is_top(it->cur)) {
				it->cur = nullptr;
				return nullptr;
			}
			move_parent(it);
		}
		if (overlap(it, start, last))
			return it->cur;
	}
}
