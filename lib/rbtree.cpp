// Red-black tree rebalancing and iteration.
#include <zuvex/rbtree.h>

namespace {

// The rebalancing cases come in mirrored pairs; each is written once over
// a pair of sides (near: where the node hangs, far: the other one).
using side = rbtree_node* rbtree_node::*;
// Pointers to members let one body serve both mirror images: node->*LEFT is node->rb_left, and
// swapping the two constants yields the mirrored case.
constexpr side LEFT = &rbtree_node::rb_left, RIGHT = &rbtree_node::rb_right;

// Lifts node's `up` child into node's place; node goes down on that
// child's `down` side (LEFT, RIGHT is a left rotation).
void rotate(rbtree_node* node, rb_root* root, side down, side up)
{
	rbtree_node* child = node->*up;
	rbtree_node* parent = rb_parent(node);
	if ((node->*up = child->*down))
		rb_set_parent(child->*down, node);
	// This slot may be overwritten only now, because the subtree it held was handed to node just
	// above.
	child->*down = node;
	rb_set_parent(child, parent);
	// parent was read before any link changed, so it still names the slot to redirect; a null
	// parent means node was the root.
	if (parent) {
		if (node == parent->rb_left)
			parent->rb_left = child;
		else
			parent->rb_right = child;
	} else {
		root->rb_node = child;
	}
	rb_set_parent(node, child);
}

// Missing children count as black leaves, so the rebalancing code can test them without a separate
// null check.
bool black_or_null(const rbtree_node* n) { return !n || rb_is_black(n); }

// node (possibly NULL) sits one black short under parent.
void erase_color(rbtree_node* node, rbtree_node* parent, rb_root* root)
{
	// A red node leaves the loop at once, since painting it black below supplies the missing
	// black.
	while (black_or_null(node) && node != root->rb_node) {
		side near = parent->rb_left == node ? LEFT : RIGHT;
		side far = near == LEFT ? RIGHT : LEFT;
		// The sibling cannot be null: node's side is one black short, so the far side holds at
		// least one black node.
		rbtree_node* other = parent->*far;
		// A red sibling has black children. Rotating it above parent gives node a black sibling,
		// which the cases below require.
		if (rb_is_red(other)) {
			rb_set_black(other);
			rb_set_red(parent);
			rotate(parent, root, near, far);
			other = parent->*far;
		}
		// Reddening the sibling makes both sides equally short, so the deficit moves up to parent.
		// If parent is red, the loop ends and it is painted black.
		if (black_or_null(other->rb_left) && black_or_null(other->rb_right)) {
			rb_set_red(other);
			node = parent;
			parent = rb_parent(node);
			continue;
		}
		// Here only the near nephew is red. This rotation moves the red to the far side, where the
		// final step needs it.
		if (black_or_null(other->*far)) {
			rb_set_black(other->*near);
			rb_set_red(other);
			rotate(other, root, far, near);
			other = parent->*far;
		}
		// The sibling takes over parent's place and colour, while parent and the far nephew turn
		// black. That gives node's side one more black and leaves the far side's count unchanged,
		// so the work is finished.
		rb_set_color(other, rb_color(parent));
		rb_set_black(parent);
		rb_set_black(other->*far);
		rotate(parent, root, near, far);
		node = root->rb_node;
		break;
	}
	if (node)
		rb_set_black(node);
}

} // namespace

// The caller must already have linked node as a red leaf. Only a red parent with a red child can
// then be wrong, and the loop pushes that conflict upwards or rotates it away.
void rb_insert_color(rbtree_node* node, rb_root* root)
{
	rbtree_node *parent, *gparent;
	while ((parent = rb_parent(node)) && rb_is_red(parent)) {
		// A red parent is never the root, which is kept black, so the grandparent exists.
		gparent = rb_parent(parent);
		side near = parent == gparent->rb_left ? LEFT : RIGHT;
		side far = near == LEFT ? RIGHT : LEFT;
		rbtree_node* uncle = gparent->*far;
		// Parent and uncle can both turn black without changing any path's black count, but the
		// reddened grandparent may now clash with its own parent, two levels higher.
		if (uncle && rb_is_red(uncle)) {
			rb_set_black(uncle);
			rb_set_black(parent);
			rb_set_red(gparent);
			node = gparent;
			continue;
		}
		// An inner grandchild is first turned into an outer one; swapping the names keeps parent
		// as the upper of the two.
		if (parent->*far == node) {
			rotate(parent, root, near, far);
			rbtree_node* tmp = parent;
			parent = node;
			node = tmp;
		}
		rb_set_black(parent);
		rb_set_red(gparent);
		rotate(gparent, root, far, near);
	}
	rb_set_black(root->rb_node);
}

// Unlinks node without freeing it; its own link fields keep their old values.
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
		// The successor has no left child, so at most this right child must fill the gap it
		// leaves. The colour saved is the successor's, because that is the position that
		// disappears from the tree.
		child = node->rb_right;
		parent = rb_parent(node);
		color = rb_color(node);
		// When the successor is old's direct right child, it keeps its right subtree, and any
		// shortage lies beneath the successor itself.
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
		// Removing a red position changes no black count. child may be null, which is why parent
		// is passed separately.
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

// Gives the in-order successor, or null after the last node. It follows parent links, so no stack
// or root is needed.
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

// No rebalancing or comparison takes place: nw inherits the victim's links and colour, so its key
// must sort at the same position.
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
