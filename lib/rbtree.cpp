// Red-black tree rebalancing (insertion fix-up and deletion).
#include <zuvex/rbtree.h>

namespace {

void rotate_left(rb_node* x, rb_root* root)
{
	rb_node* y = x->right;
	x->right = y->left;
	if (y->left)
		y->left->parent = x;
	y->parent = x->parent;
	if (!x->parent)
		root->node = y;
	else if (x == x->parent->left)
		x->parent->left = y;
	else
		x->parent->right = y;
	y->left = x;
	x->parent = y;
}

void rotate_right(rb_node* x, rb_root* root)
{
	rb_node* y = x->left;
	x->left = y->right;
	if (y->right)
		y->right->parent = x;
	y->parent = x->parent;
	if (!x->parent)
		root->node = y;
	else if (x == x->parent->right)
		x->parent->right = y;
	else
		x->parent->left = y;
	y->right = x;
	x->parent = y;
}

bool is_red(const rb_node* n) { return n && n->red; }

} // namespace

void rb_insert_color(rb_node* n, rb_root* root)
{
	rb_node* parent;
	while ((parent = n->parent) && parent->red) {
		rb_node* gparent = parent->parent;
		if (parent == gparent->left) {
			rb_node* uncle = gparent->right;
			if (is_red(uncle)) {
				uncle->red = 0;
				parent->red = 0;
				gparent->red = 1;
				n = gparent;
				continue;
			}
			if (n == parent->right) {
				rotate_left(parent, root);
				n = parent;
				parent = n->parent;
			}
			parent->red = 0;
			gparent->red = 1;
			rotate_right(gparent, root);
		} else {
			rb_node* uncle = gparent->left;
			if (is_red(uncle)) {
				uncle->red = 0;
				parent->red = 0;
				gparent->red = 1;
				n = gparent;
				continue;
			}
			if (n == parent->left) {
				rotate_right(parent, root);
				n = parent;
				parent = n->parent;
			}
			parent->red = 0;
			gparent->red = 1;
			rotate_left(gparent, root);
		}
	}
	root->node->red = 0;
}

namespace {

void erase_fixup(rb_node* x, rb_node* parent, rb_root* root)
{
	while (x != root->node && !is_red(x)) {
		if (x == parent->left) {
			rb_node* w = parent->right;
			if (is_red(w)) {
				w->red = 0;
				parent->red = 1;
				rotate_left(parent, root);
				w = parent->right;
			}
			if (!is_red(w->left) && !is_red(w->right)) {
				w->red = 1;
				x = parent;
				parent = x->parent;
			} else {
				if (!is_red(w->right)) {
					w->left->red = 0;
					w->red = 1;
					rotate_right(w, root);
					w = parent->right;
				}
				w->red = parent->red;
				parent->red = 0;
				if (w->right)
					w->right->red = 0;
				rotate_left(parent, root);
				x = root->node;
				break;
			}
		} else {
			rb_node* w = parent->left;
			if (is_red(w)) {
				w->red = 0;
				parent->red = 1;
				rotate_right(parent, root);
				w = parent->left;
			}
			if (!is_red(w->left) && !is_red(w->right)) {
				w->red = 1;
				x = parent;
				parent = x->parent;
			} else {
				if (!is_red(w->left)) {
					w->right->red = 0;
					w->red = 1;
					rotate_left(w, root);
					w = parent->left;
				}
				w->red = parent->red;
				parent->red = 0;
				if (w->left)
					w->left->red = 0;
				rotate_right(parent, root);
				x = root->node;
				break;
			}
		}
	}
	if (x)
		x->red = 0;
}

void replace_child(rb_node* old, rb_node* n, rb_node* parent, rb_root* root)
{
	if (!parent)
		root->node = n;
	else if (parent->left == old)
		parent->left = n;
	else
		parent->right = n;
}

} // namespace

void rb_erase(rb_node* z, rb_root* root)
{
	rb_node *x, *xparent;
	int removed_red;
	if (!z->left || !z->right) {
		x = z->left ? z->left : z->right;
		xparent = z->parent;
		removed_red = z->red;
		if (x)
			x->parent = xparent;
		replace_child(z, x, xparent, root);
	} else {
		// Splice out the successor y and put it in z's place.
		rb_node* y = z->right;
		while (y->left)
			y = y->left;
		removed_red = y->red;
		x = y->right;
		if (y->parent == z) {
			xparent = y;
		} else {
			xparent = y->parent;
			xparent->left = x;
			if (x)
				x->parent = xparent;
			y->right = z->right;
			z->right->parent = y;
		}
		y->left = z->left;
		z->left->parent = y;
		y->red = z->red;
		replace_child(z, y, z->parent, root);
		y->parent = z->parent;
	}
	if (!removed_red && root->node)
		erase_fixup(x, xparent, root);
}

rb_node* rb_first(const rb_root* root)
{
	rb_node* n = root->node;
	if (!n)
		return nullptr;
	while (n->left)
		n = n->left;
	return n;
}

rb_node* rb_last(const rb_root* root)
{
	rb_node* n = root->node;
	if (!n)
		return nullptr;
	while (n->right)
		n = n->right;
	return n;
}

rb_node* rb_next(const rb_node* n)
{
	if (n->right) {
		n = n->right;
		while (n->left)
			n = n->left;
		return const_cast<rb_node*>(n);
	}
	rb_node* p;
	while ((p = n->parent) && n == p->right)
		n = p;
	return p;
}

rb_node* rb_prev(const rb_node* n)
{
	if (n->left) {
		n = n->left;
		while (n->right)
			n = n->right;
		return const_cast<rb_node*>(n);
	}
	rb_node* p;
	while ((p = n->parent) && n == p->left)
		n = p;
	return p;
}
