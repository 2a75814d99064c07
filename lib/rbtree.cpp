// Red-black tree rebalancing and iteration.
#include <zuvex/rbtree.h>

namespace {

void rotate_left(rbtree_node* node, rb_root* root)
{
	rbtree_node* right = node->rb_right;
	rbtree_node* parent = rb_parent(node);
	if ((node->rb_right = right->rb_left))
		rb_set_parent(right->rb_left, node);
	right->rb_left = node;
	rb_set_parent(right, parent);
	if (parent) {
		if (node == parent->rb_left)
			parent->rb_left = right;
		else
			parent->rb_right = right;
	} else {
		root->rb_node = right;
	}
	rb_set_parent(node, right);
}

void rotate_right(rbtree_node* node, rb_root* root)
{
	rbtree_node* left = node->rb_left;
	rbtree_node* parent = rb_parent(node);
	if ((node->rb_left = left->rb_right))
		rb_set_parent(left->rb_right, node);
	left->rb_right = node;
	rb_set_parent(left, parent);
	if (parent) {
		if (node == parent->rb_right)
			parent->rb_right = left;
		else
			parent->rb_left = left;
	} else {
		root->rb_node = left;
	}
	rb_set_parent(node, left);
}

// node (possibly NULL) sits one black short under parent.
void erase_color(rbtree_node* node, rbtree_node* parent, rb_root* root)
{
	rbtree_node* other;
	while ((!node || rb_is_black(node)) && node != root->rb_node) {
		if (parent->rb_left == node) {
			other = parent->rb_right;
			if (rb_is_red(other)) {
				rb_set_black(other);
				rb_set_red(parent);
				rotate_left(parent, root);
				other = parent->rb_right;
			}
			if ((!other->rb_left || rb_is_black(other->rb_left)) &&
			    (!other->rb_right || rb_is_black(other->rb_right))) {
				rb_set_red(other);
				node = parent;
				parent = rb_parent(node);
			} else {
				if (!other->rb_right || rb_is_black(other->rb_right)) {
					rb_set_black(other->rb_left);
					rb_set_red(other);
					rotate_right(other, root);
					other = parent->rb_right;
				}
				rb_set_color(other, rb_color(parent));
				rb_set_black(parent);
				rb_set_black(other->rb_right);
				rotate_left(parent, root);
				node = root->rb_node;
				break;
			}
		} else {
			other = parent->rb_left;
			if (rb_is_red(other)) {
				rb_set_black(other);
				rb_set_red(parent);
				rotate_right(parent, root);
				other = parent->rb_left;
			}
			if ((!other->rb_left || rb_is_black(other->rb_left)) &&
			    (!other->rb_right || rb_is_black(other->rb_right))) {
				rb_set_red(other);
				node = parent;
				parent = rb_parent(node);
			} else {
				if (!other->rb_left || rb_is_black(other->rb_left)) {
					rb_set_black(other->rb_right);
					rb_set_red(other);
					rotate_left(other, root);
					other = parent->rb_left;
				}
				rb_set_color(other, rb_color(parent));
				rb_set_black(parent);
				rb_set_black(other->rb_left);
				rotate_right(parent, root);
				node = root->rb_node;
				break;
			}
		}
	}
	if (node)
		rb_set_black(node);
}

} // namespace

void rb_insert_color(rbtree_node* node, rb_root* root)
{
	rbtree_node *parent, *gparent;
	while ((parent = rb_parent(node)) && rb_is_red(parent)) {
		gparent = rb_parent(parent);
		if (parent == gparent->rb_left) {
			rbtree_node* uncle = gparent->rb_right;
			if (uncle && rb_is_red(uncle)) {
				rb_set_black(uncle);
				rb_set_black(parent);
				rb_set_red(gparent);
				node = gparent;
				continue;
			}
			if (parent->rb_right == node) {
				rotate_left(parent, root);
				rbtree_node* tmp = parent;
				parent = node;
				node = tmp;
			}
			rb_set_black(parent);
			rb_set_red(gparent);
			rotate_right(gparent, root);
		} else {
			rbtree_node* uncle = gparent->rb_left;
			if (uncle && rb_is_red(uncle)) {
				rb_set_black(uncle);
				rb_set_black(parent);
				rb_set_red(gparent);
				node = gparent;
				continue;
			}
			if (parent->rb_left == node) {
				rotate_right(parent, root);
				rbtree_node* tmp = parent;
				parent = node;
				node = tmp;
			}
			rb_set_black(parent);
			rb_set_red(gparent);
			rotate_left(gparent, root);
		}
	}
	rb_set_black(root->rb_node);
}

void rb_erase(rbtree_node* node, rb_root* root)
{
	rbtree_node *child, *parent;
	unsigned long color;
	if (!node->rb_left) {
		child = node->rb_right;
	} else if (!node->rb_right) {
		child = node->rb_left;
	} else {
		// Two children: the in-order successor takes node's place.
		rbtree_node* old = node;
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		if (rbtree_node* op = rb_parent(old)) {
			if (op->rb_left == old)
				op->rb_left = node;
			else
				op->rb_right = node;
		} else {
			root->rb_node = node;
		}
		child = node->rb_right;
		parent = rb_parent(node);
		color = rb_color(node);
		if (parent == old) {
			parent = node;
		} else {
			if (child)
				rb_set_parent(child, parent);
			parent->rb_left = child;
			node->rb_right = old->rb_right;
			rb_set_parent(old->rb_right, node);
		}
		node->rb_parent_color = old->rb_parent_color;
		node->rb_left = old->rb_left;
		rb_set_parent(old->rb_left, node);
		if (color == RB_BLACK)
			erase_color(child, parent, root);
		return;
	}
	parent = rb_parent(node);
	color = rb_color(node);
	if (child)
		rb_set_parent(child, parent);
	if (parent) {
		if (parent->rb_left == node)
			parent->rb_left = child;
		else
			parent->rb_right = child;
	} else {
		root->rb_node = child;
	}
	if (color == RB_BLACK)
		erase_color(child, parent, root);
}

rbtree_node* rb_first(const rb_root* root)
{
	rbtree_node* n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}

rbtree_node* rb_last(const rb_root* root)
{
	rbtree_node* n = root->rb_node;
	if (!n)
		return nullptr;
	while (n->rb_right)
		n = n->rb_right;
	return n;
}

rbtree_node* rb_next(const rbtree_node* node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_right) {
		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;
		return const_cast<rbtree_node*>(node);
	}
	// Up until we come from a left child.
	rbtree_node* parent;
	while ((parent = rb_parent(node)) && node == parent->rb_right)
		node = parent;
	return parent;
}

rbtree_node* rb_prev(const rbtree_node* node)
{
	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->rb_left) {
		node = node->rb_left;
		while (node->rb_right)
			node = node->rb_right;
		return const_cast<rbtree_node*>(node);
	}
	rbtree_node* parent;
	while ((parent = rb_parent(node)) && node == parent->rb_left)
		node = parent;
	return parent;
}

void rb_replace_node(rbtree_node* victim, rbtree_node* nw, rb_root* root)
{
	rbtree_node* parent = rb_parent(victim);
	if (parent) {
		if (victim == parent->rb_left)
			parent->rb_left = nw;
		else
			parent->rb_right = nw;
	} else {
		root->rb_node = nw;
	}
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, nw);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, nw);
	*nw = *victim;
}
