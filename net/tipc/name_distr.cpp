// TIPC name distribution: this node's publications of cluster or zone
// scope are announced to every node of the own cluster as they come and
// go, and in bulk to a node that comes up; the announcements of other
// nodes enter the name table as their publications, removed again when
// contact with the node is lost.
#include <zuvex/byteorder.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_msg.h>
#include <zuvex/net/tipc_name_table.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

constexpr u32 PUBLICATION = 0, WITHDRAWAL = 1;
constexpr u32 ITEM_SIZE = 20;
constexpr u32 MAX_ITEMS_SIZE = 66000;
// Added to the key of a publication purged after its node was lost, so
// that the removal can only match this record.
constexpr u32 PURGE_KEY_OFFSET = 1222345;

struct distr_item {
	u32 type;
	u32 lower;
	u32 upper;
	u32 ref;
	u32 key;
};
static_assert(sizeof(distr_item) == ITEM_SIZE);

list_head publ_root = { &publ_root, &publ_root };
u32 publ_cnt;

void publ_to_item(distr_item* i, const tipc_publication* p)
{
	i->type = htonl(p->type);
	i->lower = htonl(p->lower);
	i->upper = htonl(p->upper);
	i->ref = htonl(p->ref);
	i->key = htonl(p->key);
}

skbuff* named_prepare_buf(u32 type, u32 size, u32 dest)
{
	skbuff* buf = tipc_buf_acquire(LONG_H_SIZE + size);
	if (buf) {
		unsigned char* p = skb_put(buf, LONG_H_SIZE + size);
		memset(p, 0, LONG_H_SIZE + size);
		tipc_msg_init(buf_msg(buf), NAME_DISTRIBUTOR, type, LONG_H_SIZE, dest);
		msg_set_size(buf_msg(buf), LONG_H_SIZE + size);
	}
	return buf;
}

void named_purge_publ(unsigned long data)
{
	auto* publ = reinterpret_cast<tipc_publication*>(data);
	tipc_publication* p;
	{
		bh_guard bh;
		write_lock_guard g(&tipc_nametbl_lock);
		publ->key += PURGE_KEY_OFFSET;
		p = tipc_nametbl_remove_publication(publ->type, publ->lower, publ->node, publ->ref, publ->key);
	}
	if (p != publ)
		tipc_printf(&tipc_log, KERN_ERR "TIPC: Unable to remove publication from failed node\n"
			"(type=%u, lower=%u, node=0x%x, ref=%u, key=%u)\n", publ->type, publ->lower, publ->node, publ->ref,
			publ->key);
	kfree(p);
}

} // namespace

// Name table locked for writing.
void tipc_named_publish(tipc_publication* publ)
{
	list_add_tail(&publ->local_list, &publ_root);
	publ_cnt++;
	skbuff* buf = named_prepare_buf(PUBLICATION, ITEM_SIZE, 0);
	if (!buf) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Publication distribution failure\n");
		return;
	}
	publ_to_item(reinterpret_cast<distr_item*>(msg_data(buf_msg(buf))), publ);
	tipc_cluster_broadcast(buf);
}

void tipc_named_withdraw(tipc_publication* publ)
{
	list_del_init(&publ->local_list);
	publ_cnt--;
	skbuff* buf = named_prepare_buf(WITHDRAWAL, ITEM_SIZE, 0);
	if (!buf) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Withdrawl distribution failure\n");
		return;
	}
	publ_to_item(reinterpret_cast<distr_item*>(msg_data(buf_msg(buf))), publ);
	tipc_cluster_broadcast(buf);
}

void tipc_named_node_up(unsigned long node_arg)
{
	u32 node = static_cast<u32>(node_arg);
	bh_guard bh;
	read_lock_guard g(&tipc_nametbl_lock);
	u32 rest = publ_cnt * ITEM_SIZE;
	skbuff* buf = nullptr;
	distr_item* item = nullptr;
	u32 left = 0;
	list_for_each(pos, &publ_root) {
		tipc_publication* publ = container_of(pos, &tipc_publication::local_list);
		if (!buf) {
			u32 msg_dsz = rest < MAX_ITEMS_SIZE ? rest : MAX_ITEMS_SIZE;
			rest -= msg_dsz;
			buf = named_prepare_buf(PUBLICATION, msg_dsz, node);
			if (!buf) {
				tipc_printf(&tipc_log, KERN_WARNING "TIPC: Bulk publication distribution failure\n");
				return;
			}
			item = reinterpret_cast<distr_item*>(msg_data(buf_msg(buf)));
			left = msg_dsz;
		}
		publ_to_item(item++, publ);
		left -= ITEM_SIZE;
		if (!left) {
			msg_set_link_selector(buf_msg(buf), node);
			(void)tipc_link_send(buf, node, node);
			buf = nullptr;
		}
	}
	// A list longer than its count would leave a partly filled message.
	kfree_skb(buf);
}

namespace {

// The contact a name message came in, kept in its control block while
// it waits in the deferred queue.
u32 named_contact(const skbuff* buf)
{
	u32 c;
	memcpy(&c, buf->cb, sizeof(c));
	return c;
}

// The node a name message is from, while in contact with it: names are
// another node's (this node's own address on one would put it among the
// local ones), and only losing contact with it takes them away again.
// Network lock held for reading.
tipc_node* named_origin(const tipc_msg* m)
{
	u32 orig = msg_orignode(m);
	tipc_node* n = orig == tipc_own_addr || !tipc_in_own_cluster(orig) ? nullptr : tipc_node_find(orig);
	return n && tipc_node_is_up(n) ? n : nullptr;
}

// Applies a name message of a node in contact.  Network lock held for
// reading.
void named_apply(skbuff* buf)
{
	tipc_msg* m = buf_msg(buf);
	u32 orig = msg_orignode(m);
	u32 count = msg_data_sz(m) / ITEM_SIZE;
	const unsigned char* data = msg_data(m);
	{
		bh_guard bh;
		write_lock_guard g(&tipc_nametbl_lock);
		for (u32 i = 0; i < count; i++) {
			distr_item item;
			memcpy(&item, data + i * ITEM_SIZE, sizeof(item));
			u32 type = ntohl(item.type), lower = ntohl(item.lower), upper = ntohl(item.upper),
				ref = ntohl(item.ref), key = ntohl(item.key);
			if (msg_type(m) == PUBLICATION) {
				tipc_publication* publ =
					tipc_nametbl_add_publication(type, lower, upper, TIPC_CLUSTER_SCOPE, orig, ref, key);
				if (publ)
					tipc_nodesub_add(&publ->subscr, orig, reinterpret_cast<unsigned long>(publ),
						named_purge_publ);
			} else if (msg_type(m) == WITHDRAWAL) {
				tipc_publication* publ = tipc_nametbl_remove_publication(type, lower, orig, ref, key);
				if (publ) {
					tipc_nodesub_cancel(&publ->subscr);
					kfree(publ);
				} else {
					tipc_printf(&tipc_log, KERN_ERR "TIPC: Unable to remove publication by node 0x%x\n"
						"(type=%u, lower=%u, ref=%u, key=%u)\n", orig, type, lower, ref, key);
				}
			} else {
				tipc_printf(&tipc_log, KERN_WARNING "TIPC: Unrecognized name table message received\n");
			}
		}
	}
	kfree_skb(buf);
}

// A name message's turn in the deferred queue: applied if the contact it
// came in still lasts.
void named_recv_deferred(unsigned long data)
{
	auto* buf = reinterpret_cast<skbuff*>(data);
	bh_guard bh;
	read_lock_guard ng(&tipc_net_lock);
	tipc_node* n = named_origin(buf_msg(buf));
	if (!n || n->contacts != named_contact(buf)) {
		kfree_skb(buf);
		return;
	}
	named_apply(buf);
}

} // namespace

// Losing contact with a node withdraws its names through the deferred
// queue (a withdrawal reports to subscribers, which may send): a name
// message of the node's next contact waits behind those withdrawals, or
// a quick return would see the old names withdrawn after the new ones
// were taken (a subscriber told "withdrawn" last, or told nothing), and
// the peer's withdrawal could free a record whose purge still waits.
// Receive path: network lock held for reading.
void tipc_named_recv(skbuff* buf)
{
	tipc_node* n = named_origin(buf_msg(buf));
	if (!n) {
		kfree_skb(buf);
		return;
	}
	u32 contact = n->contacts;
	memcpy(buf->cb, &contact, sizeof(contact));
	if (tipc_k_signal(named_recv_deferred, reinterpret_cast<unsigned long>(buf)))
		named_apply(buf);
}

void tipc_named_reinit()
{
	bh_guard bh;
	write_lock_guard g(&tipc_nametbl_lock);
	list_for_each(pos, &publ_root) {
		tipc_publication* publ = container_of(pos, &tipc_publication::local_list);
		if (publ->node == tipc_own_addr)
			break;
		publ->node = tipc_own_addr;
	}
}
