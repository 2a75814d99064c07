// TIPC bearers: the registry of media types, the table of enabled
// bearers, blocking and resuming them, the congestion lists that let
// congested links send in turn, and the map of nodes each bearer reaches.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/kernel.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/net/tipc_core.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

// Media types are registered first; enabling a bearer then finds its medium by the part of the
// name before the colon, claims a free slot, runs the medium's enable hook and starts discovery. A
// bearer keeps its links on two lists, and bearer_push drains the congested one, either straight
// from a sender or later through the push that tipc_continue schedules. Shutdown detaches and
// deletes the links and zeroes the slot for reuse. Locks nest with tipc_net_lock outermost, then a
// node's lock, then the bearer's. tipc_bearers_init has to run before anything can be registered
// or enabled.
tipc_bearer* tipc_bearers;
rwlock_t tipc_net_lock;

namespace {

tipc_media* media_list;
// Entries 0 to media_count - 1 are in use; they are filled in order and not removed singly, so the
// media pointers held by bearers stay good until tipc_bearers_stop frees the array. While the
// count is 0 the lookups return null without touching media_list.
u32 media_count;

constexpr char name_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.";

bool name_part_ok(const char* s, u32 len)
{
	// A length equal to the limit is refused too, which leaves room for the terminator when
	// tipc_enable_bearer copies the media part into its local buffer.
	if (!len || len >= TIPC_MAX_MEDIA_NAME)
		return false;
	// strchr also matches the terminator of name_chars, so without the separate test a zero byte
	// would pass as a legal character.
	for (u32 i = 0; i < len; i++)
		if (!s[i] || !strchr(name_chars, s[i]))
			return false;
	return true;
}

// For an overlong name strnlen stops at the limit, and name_part_ok then rejects that length.
bool media_name_valid(const char* name) { return name_part_ok(name, strnlen(name, TIPC_MAX_MEDIA_NAME)); }

tipc_media* media_find(const char* name)
{
	for (u32 i = 0; i < media_count; i++)
		if (!strcmp(media_list[i].name, name))
			return &media_list[i];
	return nullptr;
}

tipc_media* media_find_type(u32 type)
{
	for (u32 i = 0; i < media_count; i++)
		if (media_list[i].type_id == type)
			return &media_list[i];
	return nullptr;
}

tipc_bearer* bearer_find(const char* name)
{
	if (!tipc_bearers)
		return nullptr;
	// The active test matters because a slot whose enable hook failed still carries the rejected
	// name.
	for (u32 i = 0; i < TIPC_MAX_BEARERS; i++)
		if (tipc_bearers[i].active && !strcmp(tipc_bearers[i].name, name))
			return &tipc_bearers[i];
	return nullptr;
}

// One message from each congested link in turn: 1 when the list
// emptied, 0 when the bearer is congested again (bearer lock held).
int bearer_push(tipc_bearer* b) __must_hold(b->lock)
{
	if (b->blocked)
		return 0;
	while (!list_empty(&b->cong_links)) {
		// The safe walk is needed because a link may move to the other list during its turn. A
		// result other than 1 or 2 keeps the link here for another round: if A returns 0 and then
		// 2, and B returns 2 at once, the turns go A, B, A and the list is empty.
		list_for_each_safe(pos, nx, &b->cong_links) {
			tipc_link* l = container_of(pos, &tipc_link::link_list);
			int res = tipc_link_push_packet(l);
			// The refused link keeps its place, and the next push starts again from the head of
			// the list.
			if (res == 1)
				return 0;
			if (res == 2)
				list_move_tail(&l->link_list, &b->links);
		}
	}
	return 1;
}

void bearer_push_deferred(unsigned long data)
{
	auto* b = reinterpret_cast<tipc_bearer*>(data);
	bh_guard bh;
	read_lock_guard ng(&tipc_net_lock);
	// The bearer may have been disabled between the scheduling and this call; shutdown zeroes the
	// slot, so active reads 0. The network lock, held for reading, keeps that from changing during
	// the push.
	if (!b->active)
		return;
	spin_guard g(&b->lock);
	if (!bearer_push(b))
		return;
	// The broadcast push runs after the bearer lock is dropped but still under the network lock.
	g.unlock();
	tipc_bcast_bearer_push();
}

// Needs the network lock held for writing, as both callers have it.
int bearer_shutdown(tipc_bearer* b)
{
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Disabling bearer <%s>\n", b->name);
	tipc_discovery_stop(b->link_req);
	{
		spin_guard g(&b->lock);
		b->link_req = nullptr;
		// From here bearer_push sends nothing and tipc_bearer_congested reports congestion, so the
		// lists are not drained while the medium is shut down.
		b->blocked = 1;
	}
	if (b->media->disable_bearer)
		b->media->disable_bearer(b);
	// The links come off both lists under the bearer lock; each is then
	// deleted from the list of this call alone (the deletion waits for
	// the link's timer and takes its node's lock, which nests outside the
	// bearer lock).
	list_head going = { &going, &going };
	{
		spin_guard g(&b->lock);
		list_splice_init(&b->links, &going);
		list_splice_init(&b->cong_links, &going);
	}
	list_for_each_safe(pos, nx, &going)
		tipc_link_delete(container_of(pos, &tipc_link::link_list));
	// This comes last because the steps above still need the name, the media pointer and the lock.
	// It also clears active, which makes the slot free for tipc_enable_bearer.
	memset(b, 0, sizeof(*b));
	return 0;
}

} // namespace

void tipc_nmap_add(tipc_node_map* nm, u32 node)
{
	// Node number 35 gives word 1 and bit 3, so the mask is 0x8.
	u32 n = tipc_node_num(node), w = n / 32, mask = 1u << (n % 32);
	// The count changes only when the bit does, so adding a node twice counts it once; numbers
	// beyond the map are ignored.
	if (w < TIPC_NODE_MAP_WORDS && !(nm->map[w] & mask)) {
		nm->count++;
		nm->map[w] |= mask;
	}
}

void tipc_nmap_remove(tipc_node_map* nm, u32 node)
{
	u32 n = tipc_node_num(node), w = n / 32, mask = 1u << (n % 32);
	// Removing a node that is not in the map leaves the count alone, so it cannot drop below zero.
	if (w < TIPC_NODE_MAP_WORDS && (nm->map[w] & mask)) {
		nm->count--;
		nm->map[w] &= ~mask;
	}
}

bool tipc_nmap_equal(const tipc_node_map* a, const tipc_node_map* b)
{
	// Only the bits are compared; the counts follow from them.
	return !memcmp(a->map, b->map, sizeof(a->map));
}

void tipc_nmap_diff(const tipc_node_map* a, const tipc_node_map* b, tipc_node_map* diff)
{
	diff->count = 0;
	for (u32 w = 0; w < TIPC_NODE_MAP_WORDS; w++) {
		// Keeps the nodes in a that b lacks: a word of 0xb against 0x2 leaves 0x9, which adds 2 to
		// the count.
		diff->map[w] = a->map[w] & ~b->map[w];
		diff->count += __builtin_popcount(diff->map[w]);
	}
}

int tipc_register_media(u32 media_type, const char* name, int (*enable)(tipc_bearer*),
	void (*disable)(tipc_bearer*), int (*send_msg)(skbuff*, tipc_bearer*, const tipc_media_addr*),
	char* (*addr2str)(const tipc_media_addr*, char*, int), const tipc_media_addr* bcast_addr, u32 priority,
	u32 tolerance, u32 window)
{
	bh_guard bh;
	write_lock_guard g(&tipc_net_lock);
	// The array is null until tipc_bearers_init succeeds and again after tipc_bearers_stop.
	if (!media_list)
		return -EINVAL;
	if (!media_name_valid(name)) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Media <%s> rejected, illegal name\n", name);
		return -EINVAL;
	}
	if (!bcast_addr) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Media <%s> rejected, no broadcast address\n", name);
		return -EINVAL;
	}
	if (tolerance < TIPC_MIN_LINK_TOL || tolerance > TIPC_MAX_LINK_TOL) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Media <%s> rejected, illegal tolerance (%u)\n", name, tolerance);
		return -EINVAL;
	}
	if (media_count >= TIPC_MAX_MEDIA) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Media <%s> rejected, media limit reached (%u)\n", name,
			TIPC_MAX_MEDIA);
		return -EINVAL;
	}
	// Type and name must both be unique, since tipc_media_print_addr looks media up by type and
	// tipc_enable_bearer by name.
	if (media_find_type(media_type)) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Media <%s> rejected, duplicate type (%u)\n", name, media_type);
		return -EINVAL;
	}
	if (media_find(name)) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Media <%s> rejected, duplicate name\n", name);
		return -EINVAL;
	}
	tipc_media* m = &media_list[media_count];
	m->type_id = media_type;
	m->send_msg = send_msg;
	m->enable_bearer = enable;
	m->disable_bearer = disable;
	m->addr2str = addr2str;
	// The address is copied, so the caller's need not outlive the call.
	m->bcast_addr = *bcast_addr;
	m->bcast = 1;
	strcpy(m->name, name);
	m->priority = priority;
	m->tolerance = tolerance;
	m->window = window;
	// Raised only once the entry is filled in, so a rejected registration leaves the table as it
	// was.
	media_count++;
	return 0;
}

void tipc_media_print_addr(tipc_print_buf* pb, const tipc_media_addr* a)
{
	// The type is kept in network byte order inside the address, but in host order in the
	// registry.
	u32 type = ntohl(a->type);
	tipc_media* m = media_find_type(type);
	if (m && m->addr2str) {
		char addr_str[32];
		tipc_printf(pb, "%s(%s)", m->name, m->addr2str(a, addr_str, sizeof(addr_str)));
		return;
	}
	// Without a formatter the raw bytes follow the type, as in UNKNOWN(7)-00-1b for a value
	// starting with 0x00 0x1b.
	tipc_printf(pb, "UNKNOWN(%u)", type);
	for (u32 i = 0; i < sizeof(a->value); i++)
		tipc_printf(pb, "-%02x", a->value[i]);
}

skbuff* tipc_media_list_names()
{
	skbuff* buf = tipc_cfg_reply_alloc(media_count * tlv_space(TIPC_MAX_MEDIA_NAME));
	if (!buf)
		return nullptr;
	bh_guard bh;
	read_lock_guard g(&tipc_net_lock);
	for (u32 i = 0; i < media_count; i++)
		tipc_cfg_append_tlv(buf, TIPC_TLV_MEDIA_NAME, media_list[i].name, strlen(media_list[i].name) + 1);
	return buf;
}

skbuff* tipc_bearer_list_names()
{
	// Sized for the worst case, every slot active with a name of full length.
	skbuff* buf = tipc_cfg_reply_alloc(TIPC_MAX_BEARERS * tlv_space(TIPC_MAX_BEARER_NAME_LEN));
	if (!buf)
		return nullptr;
	bh_guard bh;
	read_lock_guard g(&tipc_net_lock);
	if (!tipc_bearers)
		return buf;
	// The outer loop over media groups the names by medium, in order of registration, rather than
	// by slot.
	for (u32 i = 0; i < media_count; i++)
		for (u32 j = 0; j < TIPC_MAX_BEARERS; j++) {
			tipc_bearer* b = &tipc_bearers[j];
			if (b->active && b->media == &media_list[i])
				tipc_cfg_append_tlv(buf, TIPC_TLV_BEARER_NAME, b->name, strlen(b->name) + 1);
		}
	return buf;
}

bool tipc_bearer_name_valid(const char* name)
{
	// The length is bounded first, so the strchr and strlen calls below run on a string known to
	// end.
	u32 len = strnlen(name, TIPC_MAX_BEARER_NAME_LEN);
	if (len >= TIPC_MAX_BEARER_NAME_LEN)
		return false;
	// Exactly one colon is allowed, with a legal part on each side: "eth:eth0" passes, while
	// "eth", "eth:" and "a:b:c" fail.
	const char* colon = strchr(name, ':');
	if (!colon || strchr(colon + 1, ':'))
		return false;
	return name_part_ok(name, colon - name) && name_part_ok(colon + 1, strlen(colon + 1));
}

tipc_bearer* tipc_bearer_by_interface(const char* if_name)
{
	if (!tipc_bearers)
		return nullptr;
	for (u32 i = 0; i < TIPC_MAX_BEARERS; i++) {
		tipc_bearer* b = &tipc_bearers[i];
		// strchr cannot return null here, because a slot becomes active only with a name that
		// tipc_bearer_name_valid accepted.
		if (b->active && !strcmp(strchr(b->name, ':') + 1, if_name))
			return b;
	}
	return nullptr;
}

void tipc_bearer_note_node(tipc_bearer* b, u32 node)
{
	tipc_nmap_add(&b->nodes, node);
	tipc_discovery_update_rate(b->link_req);
	tipc_bcast_bearer_sort();
}

void tipc_bearer_forget_node(tipc_bearer* b, u32 node)
{
	tipc_nmap_remove(&b->nodes, node);
	tipc_discovery_update_rate(b->link_req);
	tipc_bcast_bearer_sort();
}

// Returns 1 when the link may send. Otherwise the link goes to the tail of the congested list and
// the result is 0, so it waits behind those already queued.
int tipc_bearer_try_decongest(tipc_bearer* b, tipc_link* l)
{
	if (unguarded_read(list_empty(&b->cong_links)))   // a glance: the push below decides under the lock
		return 1;
	spin_guard g(&b->lock);
	if (bearer_push(b))
		return 1;
	list_move_tail(&l->link_list, &b->cong_links);
	return 0;
}

int tipc_bearer_congested(tipc_bearer* b, tipc_link* l)
{
	// A blocked bearer answers at once and does not queue the link; tipc_bearer_add_congested_link
	// does that.
	if (b->blocked)
		return 1;
	return !tipc_bearer_try_decongest(b, l);
}

void tipc_bearer_add_congested_link(tipc_bearer* b, tipc_link* l)
{
	spin_guard g(&b->lock);
	list_move_tail(&l->link_list, &b->cong_links);
}

void tipc_continue(tipc_bearer* b)
{
	// Soft interrupts off: the deferred push must not run inside this
	// section, where it would find the bearer still blocked (and take its
	// lock again).
	bh_guard bh;
	spin_guard g(&b->lock);
	b->continue_count++;
	b->blocked = 0;
	// With no link waiting there is nothing to push, so no signal is scheduled.
	if (!list_empty(&b->cong_links))
		(void)tipc_k_signal(bearer_push_deferred, reinterpret_cast<unsigned long>(b));
}

int tipc_enable_bearer(const char* name, u32 bcast_scope, u32 priority)
{
	if (tipc_mode != TIPC_NET_MODE) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Bearer <%s> rejected, not supported in standalone mode\n", name);
		return -ENOPROTOOPT;
	}
	if (!tipc_bearer_name_valid(name)) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Bearer <%s> rejected, illegal name\n", name);
		return -EINVAL;
	}
	if (!tipc_addr_domain_ok(bcast_scope) || !tipc_in_scope(bcast_scope, tipc_own_addr)) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Bearer <%s> rejected, illegal broadcast scope\n", name);
		return -EINVAL;
	}
	// TIPC_MEDIA_LINK_PRI itself is let through, as it stands for the medium's own default, filled
	// in below.
	if (priority > TIPC_MEDIA_LINK_PRI) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Bearer <%s> rejected, illegal priority\n", name);
		return -EINVAL;
	}
	char media_name[TIPC_MAX_MEDIA_NAME];
	const char* colon = strchr(name, ':');
	// The name check has limited the part before the colon to less than the buffer, so the
	// terminator fits.
	memcpy(media_name, name, colon - name);
	media_name[colon - name] = 0;
	tipc_bearer* b;
	{
		bh_guard bh;
		write_lock_guard g(&tipc_net_lock);
		tipc_media* m = media_find(media_name);
		if (!m) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Bearer <%s> rejected, media <%s> not registered\n", name,
				media_name);
			return -EINVAL;
		}
		if (priority == TIPC_MEDIA_LINK_PRI)
			priority = m->priority;
		u32 bearer_id;
	restart:
		bearer_id = TIPC_MAX_BEARERS;
		// Counts the new bearer itself, so at most two bearers share a priority. With two active
		// at 10, the count reaches 3 at the second one, the priority drops to 9 and the scan
		// starts over, since the slots already passed were compared with 10.
		u32 with_this_prio = 1;
		// Walking downwards leaves bearer_id at the lowest free slot, or at TIPC_MAX_BEARERS when
		// none is free.
		for (u32 i = TIPC_MAX_BEARERS; i-- > 0;) {
			if (!tipc_bearers[i].active) {
				bearer_id = i;
				continue;
			}
			if (!strcmp(name, tipc_bearers[i].name)) {
				tipc_printf(&tipc_log, KERN_WARNING "TIPC: Bearer <%s> rejected, already enabled\n", name);
				return -EINVAL;
			}
			if (tipc_bearers[i].priority == priority && ++with_this_prio > 2) {
				// Tests the old value, so a bearer that finds priority 0 taken twice is rejected
				// instead of wrapping around.
				if (priority-- == 0) {
					tipc_printf(&tipc_log, KERN_WARNING "TIPC: Bearer <%s> rejected, duplicate priority\n", name);
					return -EINVAL;
				}
				tipc_printf(&tipc_log, KERN_WARNING "TIPC: Bearer <%s> priority adjustment required %u->%u\n", name,
					priority + 1, priority);
				goto restart;
			}
		}
		if (bearer_id >= TIPC_MAX_BEARERS) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Bearer <%s> rejected, bearer limit reached (%u)\n", name,
				TIPC_MAX_BEARERS);
			return -EINVAL;
		}
		b = &tipc_bearers[bearer_id];
		memset(b, 0, sizeof(*b));
		strcpy(b->name, name);
		INIT_LIST_HEAD(unshared_addr(b->links));
		INIT_LIST_HEAD(unshared_addr(b->cong_links));
		// The hook sees a zeroed bearer with only its name and empty lists set. On failure active
		// is still 0, so the slot stays free and needs no undoing.
		int res = m->enable_bearer(b);
		if (res) {
			tipc_printf(&tipc_log, KERN_WARNING "TIPC: Bearer <%s> rejected, enable failure (%d)\n", name, -res);
			return res;
		}
		b->identity = bearer_id;
		b->media = m;
		// One letter per slot: slot 0 is plane A, slot 2 is plane C.
		b->net_plane = static_cast<char>('A' + bearer_id);
		b->active = 1;
		b->detect_scope = bcast_scope;
		b->priority = priority;
		if (m->bcast)
			b->link_req = tipc_discovery_start(b, &m->bcast_addr, bcast_scope, 2);
	}
	char addr_string[16];
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Enabled bearer <%s>, discovery domain %s, priority %u\n", name,
		tipc_addr_string_fill(addr_string, bcast_scope), priority);
	return 0;
}

int tipc_block_bearer(const char* name)
{
	bh_guard bh;
	read_lock_guard g(&tipc_net_lock);
	tipc_bearer* b = bearer_find(name);
	if (!b) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Attempt to block unknown bearer <%s>\n", name);
		return -EINVAL;
	}
	tipc_printf(&tipc_log, KERN_INFO "TIPC: Blocking bearer <%s>\n", name);
	{
		spin_guard bg(&b->lock);
		b->blocked = 1;
	}
	// Every link of the bearer, congested or not, is its node's link in the
	// bearer's slot: reached through the nodes, each reset takes only its
	// node's lock, which nests outside the bearer lock and so cannot be
	// taken under it.  The nodes and their links stay while the network
	// lock is held.
	for (tipc_node* n = tipc_nodes; n; n = n->next) {
		spin_guard ng(&n->lock);
		tipc_link* l = n->links[b->identity];
		// The slot may be empty or hold a link of another bearer, so the owner is compared before
		// the reset.
		if (l && l->b == b)
			tipc_link_reset(l);
	}
	return 0;
}

int tipc_disable_bearer(const char* name)
{
	bh_guard bh;
	write_lock_guard g(&tipc_net_lock);
	// Outside network mode the table is not searched, and the name is reported as unknown.
	tipc_bearer* b = tipc_mode == TIPC_NET_MODE ? bearer_find(name) : nullptr;
	if (!b) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Attempt to disable unknown bearer <%s>\n", name);
		return -EINVAL;
	}
	return bearer_shutdown(b);
}

int tipc_bearers_init()
{
	tipc_bearers = kzalloc_array<tipc_bearer>(TIPC_MAX_BEARERS, GFP_ATOMIC);
	media_list = kzalloc_array<tipc_media>(TIPC_MAX_MEDIA, GFP_ATOMIC);
	// Both tables exist or neither does: kfree accepts null, so one cleanup serves whichever
	// allocation failed.
	if (tipc_bearers && media_list)
		return 0;
	kfree(tipc_bearers);
	kfree(media_list);
	tipc_bearers = nullptr;
	media_list = nullptr;
	return -ENOMEM;
}

// Called with the network lock held for writing.
void tipc_bearers_stop()
{
	if (!tipc_bearers)
		return;
	// All bearers are blocked before the first is shut down, so none is still open for sending
	// while the others are being taken apart.
	for (u32 i = 0; i < TIPC_MAX_BEARERS; i++)
		if (tipc_bearers[i].active)
			tipc_bearers[i].blocked = 1;
	for (u32 i = 0; i < TIPC_MAX_BEARERS; i++)
		if (tipc_bearers[i].active)
			(void)bearer_shutdown(&tipc_bearers[i]);
	// The tables go only after the shutdowns, which reach the disable hooks through the media
	// entries.
	kfree(tipc_bearers);
	kfree(media_list);
	tipc_bearers = nullptr;
	media_list = nullptr;
	media_count = 0;
}
