// Managed device resources: records tied to a device, released newest
// first when its probe fails, when it is unbound or deleted; groups mark
// spans of the list that can be released or forgotten together.
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "base.h"

namespace {

struct devres_node {
	list_head entry;
	devres_release_t release;
};

struct devres {
	devres_node node;
	alignas(8) unsigned char data[];
};

struct devres_group {
	devres_node node[2];   // opening and closing markers
	void* id;
	int span_mark;
};

void group_open_release(device*, void*) {}
void group_close_release(device*, void*) {}

devres* data_to_devres(void* data)
{
	return reinterpret_cast<devres*>(static_cast<unsigned char*>(data) - __builtin_offsetof(devres, data));
}

devres_group* node_to_group(devres_node* n)
{
	if (n->release == group_open_release)
		return reinterpret_cast<devres_group*>(n);
	if (n->release == group_close_release)
		return reinterpret_cast<devres_group*>(reinterpret_cast<char*>(n) - sizeof(devres_node));
	return nullptr;
}

void add_node(device* d, devres_node* n) __must_hold(d->devres_lock) { list_add_tail(&n->entry, &d->managed_list); }

devres* find_dr(device* d, devres_release_t release, int (*match)(device*, void*, void*), void* match_data)
	__must_hold(d->devres_lock)
{
	for (list_head* p = d->managed_list.prev; p != &d->managed_list; p = p->prev) {
		auto* dr = reinterpret_cast<devres*>(list_entry(p, &devres_node::entry));
		if (dr->node.release != release)
			continue;
		if (match && !match(d, dr->data, match_data))
			continue;
		return dr;
	}
	return nullptr;
}

devres_group* find_group(device* d, void* id) __must_hold(d->devres_lock)
{
	for (list_head* p = d->managed_list.prev; p != &d->managed_list; p = p->prev) {
		devres_node* n = list_entry(p, &devres_node::entry);
		if (n->release != group_open_release)
			continue;
		devres_group* g = node_to_group(n);
		if (id) {
			if (g->id == id)
				return g;
		} else if (list_empty(&g->node[1].entry)) {
			return g;
		}
	}
	return nullptr;
}

int remove_nodes(device* d, list_head* first, list_head* end, list_head* todo) __must_hold(d->devres_lock)
{
	int cnt = 0, nr_groups = 0;
	// First pass: ordinary records go to todo; markers reset their group.
	for (list_head* p = first; p != end;) {
		list_head* next = p->next;
		devres_node* n = list_entry(p, &devres_node::entry);
		devres_group* g = node_to_group(n);
		if (g) {
			g->span_mark = 0;
			nr_groups++;
		} else {
			if (first == p)
				first = next;
			list_move_tail(p, todo);
			cnt++;
		}
		p = next;
	}
	if (!nr_groups)
		return cnt;
	// Second pass: groups wholly inside the span go too.
	for (list_head* p = first; p != end;) {
		list_head* next = p->next;
		devres_node* n = list_entry(p, &devres_node::entry);
		devres_group* g = node_to_group(n);
		BUG_ON(!g);
		g->span_mark++;
		if (list_empty(&g->node[1].entry))
			g->span_mark++;
		if (g->span_mark == 2) {
			// The next node may be this group's closing marker.
			if (next == &g->node[1].entry)
				next = next->next;
			list_move_tail(&g->node[0].entry, todo);
			list_del_init(&g->node[1].entry);
		}
		p = next;
	}
	return cnt;
}

int release_nodes(device* d, list_head* first, list_head* end, unsigned long flags) __releases(d->devres_lock)
{
	list_head todo;
	INIT_LIST_HEAD(&todo);
	int cnt = remove_nodes(d, first, end, &todo);
	spin_unlock_irqrestore(&d->devres_lock, flags);
	for (list_head* p = todo.prev; p != &todo;) {
		list_head* prev = p->prev;
		devres_node* n = list_entry(p, &devres_node::entry);
		auto* dr = reinterpret_cast<devres*>(n);
		n->release(d, dr->data);
		// Group markers free their group with the opening marker.
		kfree(node_to_group(n) ? static_cast<void*>(node_to_group(n)) : static_cast<void*>(dr));
		p = prev;
	}
	return cnt;
}

void devm_kzalloc_release(device*, void*) {}

int devm_kzalloc_match(device*, void* res, void* data) { return res == data; }

} // namespace

void devres_list_init(device* d)
{
	INIT_LIST_HEAD(unshared_addr(d->managed_list));
	spin_lock_init(&d->devres_lock);
}

void* devres_alloc(devres_release_t release, size_t size, gfp_t gfp)
{
	auto* dr = kzalloc_flex<devres, u8>(size, gfp);
	if (!dr)
		return nullptr;
	INIT_LIST_HEAD(&dr->node.entry);
	dr->node.release = release;
	return dr->data;
}

void devres_free(void* res)
{
	if (!res)
		return;
	devres* dr = data_to_devres(res);
	BUG_ON(!list_empty(&dr->node.entry));
	kfree(dr);
}

void devres_add(device* d, void* res)
{
	devres* dr = data_to_devres(res);
	unsigned long flags = spin_lock_irqsave(&d->devres_lock);
	WARN_ON(!list_empty(&dr->node.entry));
	add_node(d, &dr->node);
	spin_unlock_irqrestore(&d->devres_lock, flags);
}

void* devres_find(device* d, devres_release_t release, int (*match)(device*, void*, void*), void* match_data)
{
	unsigned long flags = spin_lock_irqsave(&d->devres_lock);
	devres* dr = find_dr(d, release, match, match_data);
	spin_unlock_irqrestore(&d->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

void* devres_get(device* d, void* new_res, int (*match)(device*, void*, void*), void* match_data)
{
	devres* new_dr = data_to_devres(new_res);
	unsigned long flags = spin_lock_irqsave(&d->devres_lock);
	devres* dr = find_dr(d, new_dr->node.release, match, match_data);
	if (!dr) {
		add_node(d, &new_dr->node);
		dr = new_dr;
		new_dr = nullptr;
	}
	spin_unlock_irqrestore(&d->devres_lock, flags);
	if (new_dr)
		devres_free(new_res);
	return dr->data;
}

void* devres_remove(device* d, devres_release_t release, int (*match)(device*, void*, void*), void* match_data)
{
	unsigned long flags = spin_lock_irqsave(&d->devres_lock);
	devres* dr = find_dr(d, release, match, match_data);
	if (dr)
		list_del_init(&dr->node.entry);
	spin_unlock_irqrestore(&d->devres_lock, flags);
	return dr ? dr->data : nullptr;
}

int devres_destroy(device* d, devres_release_t release, int (*match)(device*, void*, void*), void* match_data)
{
	void* res = devres_remove(d, release, match, match_data);
	if (!res)
		return -ENOENT;
	devres_free(res);
	return 0;
}

void* devres_open_group(device* d, void* id, gfp_t gfp)
{
	auto* g = kzalloc_obj<devres_group>(gfp);
	if (!g)
		return nullptr;
	g->node[0].release = group_open_release;
	g->node[1].release = group_close_release;
	INIT_LIST_HEAD(&g->node[0].entry);
	INIT_LIST_HEAD(&g->node[1].entry);
	g->id = id ? id : g;
	unsigned long flags = spin_lock_irqsave(&d->devres_lock);
	add_node(d, &g->node[0]);
	spin_unlock_irqrestore(&d->devres_lock, flags);
	return g->id;
}

void devres_close_group(device* d, void* id)
{
	unsigned long flags = spin_lock_irqsave(&d->devres_lock);
	devres_group* g = find_group(d, id);
	if (g)
		add_node(d, &g->node[1]);
	spin_unlock_irqrestore(&d->devres_lock, flags);
	WARN_ON(!g);
}

void devres_remove_group(device* d, void* id)
{
	unsigned long flags = spin_lock_irqsave(&d->devres_lock);
	devres_group* g = find_group(d, id);
	if (g) {
		list_del_init(&g->node[0].entry);
		list_del_init(&g->node[1].entry);
	}
	spin_unlock_irqrestore(&d->devres_lock, flags);
	WARN_ON(!g);
	kfree(g);
}

int devres_release_group(device* d, void* id)
{
	unsigned long flags = spin_lock_irqsave(&d->devres_lock);
	devres_group* g = find_group(d, id);
	if (!g) {
		spin_unlock_irqrestore(&d->devres_lock, flags);
		WARN_ON(1);
		return 0;
	}
	list_head* first = &g->node[0].entry;
	list_head* end = list_empty(&g->node[1].entry) ? &d->managed_list : g->node[1].entry.next;
	return release_nodes(d, first, end, flags);
}

int devres_unwind_device(device* d)
{
	// A device never set up has no list (and no lock) to take.
	if (WARN_ON(unguarded_read(d->managed_list.next) == nullptr))
		return -ENODEV;
	unsigned long flags = spin_lock_irqsave(&d->devres_lock);
	return release_nodes(d, d->managed_list.next, &d->managed_list, flags);
}

void* devm_kzalloc(device* d, size_t size, gfp_t gfp)
{
	void* p = devres_alloc(devm_kzalloc_release, size, gfp);
	if (p)
		devres_add(d, p);
	return p;
}

void devm_kfree(device* d, void* p)
{
	int rc = devres_destroy(d, devm_kzalloc_release, devm_kzalloc_match, p);
	WARN_ON(rc);
}
