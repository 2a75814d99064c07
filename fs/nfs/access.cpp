// The NFS access cache: the server's ACCESS answer per credential and
// inode, so that permission checks (every open and path walk) do not each
// cost a call.  An answer is trusted for the inode's current attribute
// lifetime; an attribute change that marks the access cache invalid drops
// the inode's answers.  Inodes with answers are listed for the shrinker,
// which takes the oldest answer of each.
//
// Lock order: nfs_access_lock, then an inode's lock.  An inode leaves the
// list only in nfs_access_drop_all (inode clearing) under nfs_access_lock,
// so the shrinker, holding it, sees only live inodes.
#include "internal.h"
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/jiffies.h>
#include <zuvex/slab.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/vmscan.h>

spinlock_t nfs_access_lock;

namespace {

struct nfs_access_answer {
	rbtree_node node;       // in the inode's tree, by credential
	list_head lru;          // in the inode's access_lru, oldest first
	unsigned long obtained; // jiffies
	rpc_cred* cred;         // a reference
	unsigned mask;          // MAY_READ | MAY_WRITE | MAY_EXEC granted
};

list_head nfs_access_inodes = { &nfs_access_inodes, &nfs_access_inodes };
atomic_t nfs_access_count;

void answers_free(list_head* head)
{
	while (!list_empty(head)) {
		auto* a = container_of(head->next, &nfs_access_answer::lru);
		list_del(&a->lru);
		put_rpccred(a->cred);
		kfree(a);
		atomic_dec(&nfs_access_count);
	}
}

// Takes one answer out of the inode's tree and LRU onto `dead`.
void answer_unlink(nfs_inode* nfsi, nfs_access_answer* a, list_head* dead) __must_hold(nfsi->lock)
{
	rb_erase(&a->node, &nfsi->access_tree);
	list_move_tail(&a->lru, dead);
}

void answers_unlink_all(nfs_inode* nfsi, list_head* dead) __must_hold(nfsi->lock)
{
	while (!list_empty(&nfsi->access_lru))
		answer_unlink(nfsi, container_of(nfsi->access_lru.next, &nfs_access_answer::lru), dead);
}

nfs_access_answer* answer_find(nfs_inode* nfsi, rpc_cred* cred)
{
	rbtree_node* n = nfsi->access_tree.rb_node;
	while (n) {
		auto* a = rb_entry(n, &nfs_access_answer::node);
		if (cred < a->cred)
			n = n->rb_left;
		else if (cred > a->cred)
			n = n->rb_right;
		else
			return a;
	}
	return nullptr;
}

// Inserts `fresh`; an answer of the same credential goes to `dead`.
void answer_insert(nfs_inode* nfsi, nfs_access_answer* fresh, list_head* dead) __must_hold(nfsi->lock)
{
	rbtree_node** link = &nfsi->access_tree.rb_node;
	rbtree_node* parent = nullptr;
	while (*link) {
		parent = *link;
		auto* a = rb_entry(parent, &nfs_access_answer::node);
		if (fresh->cred < a->cred) {
			link = &parent->rb_left;
		} else if (fresh->cred > a->cred) {
			link = &parent->rb_right;
		} else {
			rb_replace_node(parent, &fresh->node, &nfsi->access_tree);
			list_move_tail(&a->lru, dead);
			list_add_tail(&fresh->lru, &nfsi->access_lru);
			return;
		}
	}
	rb_link_node(&fresh->node, parent, link);
	rb_insert_color(&fresh->node, &nfsi->access_tree);
	list_add_tail(&fresh->lru, &nfsi->access_lru);
}

// The cached mask of the credential, or -1 when the server must be asked.
int cached_mask(inode* ino, rpc_cred* cred)
{
	nfs_inode* nfsi = NFS_I(ino);
	list_head dead;
	INIT_LIST_HEAD(&dead);
	int mask = -1;
	{
		spin_guard g(&nfsi->lock);
		if (nfsi->invalid & NFS_INO_INVALID_ACCESS) {
			answers_unlink_all(nfsi, &dead);
			nfsi->invalid &= ~NFS_INO_INVALID_ACCESS;
		} else if (nfs_access_answer* a = answer_find(nfsi, cred)) {
			if (jiffies - a->obtained < nfsi->attr_timeout && static_cast<long>(jiffies - a->obtained) >= 0) {
				list_move_tail(&a->lru, &nfsi->access_lru);
				mask = static_cast<int>(a->mask);
			} else {
				answer_unlink(nfsi, a, &dead);
			}
		}
	}
	answers_free(&dead);
	return mask;
}

void answer_store(inode* ino, rpc_cred* cred, unsigned mask, unsigned long obtained)
{
	auto* a = static_cast<nfs_access_answer*>(kmalloc(sizeof(nfs_access_answer), GFP_KERNEL));
	if (!a)
		return;   // not remembered: the next check asks again
	a->obtained = obtained;
	a->cred = get_rpccred(cred);
	a->mask = mask;
	atomic_inc(&nfs_access_count);
	nfs_inode* nfsi = NFS_I(ino);
	list_head dead;
	INIT_LIST_HEAD(&dead);
	bool first;
	{
		spin_guard g(&nfsi->lock);
		answer_insert(nfsi, a, &dead);
		first = !test_and_set_bit(NFS_INO_ACL_LRU_SET, &nfsi->state_bits);
	}
	if (first) {
		spin_guard g(&nfs_access_lock);
		list_add_tail(&nfsi->access_inode_link, &nfs_access_inodes);
	}
	answers_free(&dead);
}

int nfs_access_shrink(int nr_to_scan, gfp_t)
{
	list_head dead;
	INIT_LIST_HEAD(&dead);
	{
		spin_guard g(&nfs_access_lock);
		while (nr_to_scan-- > 0 && !list_empty(&nfs_access_inodes)) {
			auto* nfsi = container_of(nfs_access_inodes.next, &nfs_inode::access_inode_link);
			spin_guard ig(&nfsi->lock);
			if (!list_empty(&nfsi->access_lru))
				answer_unlink(nfsi, container_of(nfsi->access_lru.next, &nfs_access_answer::lru), &dead);
			if (list_empty(&nfsi->access_lru)) {
				list_del_init(&nfsi->access_inode_link);
				clear_bit(NFS_INO_ACL_LRU_SET, &nfsi->state_bits);
			} else {
				list_move_tail(&nfsi->access_inode_link, &nfs_access_inodes);
			}
		}
	}
	answers_free(&dead);
	return (atomic_read(&nfs_access_count) / 100) * sysctl_vfs_cache_pressure;
}

shrinker nfs_access_shrinker = { nfs_access_shrink, DEFAULT_SEEKS, {}, 0 };

} // namespace

int nfs_access_ask(inode* ino, rpc_cred* cred, unsigned want)
{
	int mask = cached_mask(ino, cred);
	if (mask < 0) {
		unsigned long now = jiffies;
		unsigned got = MAY_READ | MAY_WRITE | MAY_EXEC;
		int res = NFS_PROTO(ino)->access(ino, cred, &got);
		if (res == -ESTALE) {
			{
				spin_guard g(&NFS_I(ino)->lock);
				nfs_inode_caches_reset(ino);
			}
			if (!S_ISDIR(ino->i_mode))
				set_bit(NFS_INO_STALE, &NFS_I(ino)->state_bits);
		}
		if (res)
			return res;
		answer_store(ino, cred, got, now);
		mask = static_cast<int>(got);
	}
	return (static_cast<unsigned>(mask) & want) == want ? 0 : -EACCES;
}

void nfs_access_drop_all(inode* ino)
{
	nfs_inode* nfsi = NFS_I(ino);
	list_head dead;
	INIT_LIST_HEAD(&dead);
	{
		spin_guard g(&nfs_access_lock);
		spin_guard ig(&nfsi->lock);
		answers_unlink_all(nfsi, &dead);
		if (test_and_clear_bit(NFS_INO_ACL_LRU_SET, &nfsi->state_bits))
			list_del_init(&nfsi->access_inode_link);
	}
	answers_free(&dead);
}

void nfs_access_cache_init() { register_shrinker(&nfs_access_shrinker); }
void nfs_access_cache_exit() { unregister_shrinker(&nfs_access_shrinker); }
