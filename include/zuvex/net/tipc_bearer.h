// TIPC bearers (net/tipc/bearer.cpp), the Ethernet media
// (net/tipc/eth_media.cpp) and neighbour discovery (net/tipc/discover.cpp):
// the media registry, the table of enabled bearers with their congestion
// lists and maps of reachable nodes, and the periodic link requests that
// find the other nodes of the cluster on each bearer.
#pragma once
#include <zuvex/list.h>
#include <zuvex/spinlock.h>
#include <zuvex/timer.h>
#include <zuvex/types.h>

struct skbuff;
struct tipc_bearer;
struct tipc_link;
struct tipc_link_req;
struct tipc_print_buf;

constexpr u32 TIPC_MEDIA_TYPE_ETH = 1;
constexpr u32 TIPC_MAX_MEDIA = 4, TIPC_MAX_BEARERS = 8;
constexpr u32 TIPC_MAX_MEDIA_NAME = 16, TIPC_MAX_IF_NAME = 16;
constexpr u32 TIPC_MIN_LINK_PRI = 0, TIPC_MAX_LINK_PRI = 31, TIPC_MEDIA_LINK_PRI = 32;
constexpr u32 TIPC_MIN_LINK_TOL = 50, TIPC_MAX_LINK_TOL = 30000, TIPC_DEF_LINK_TOL = 1500;
constexpr u32 TIPC_MIN_LINK_WIN = 16, TIPC_MAX_LINK_WIN = 150;
constexpr u16 ETH_P_TIPC = 0x88CA;

// A media address as carried in discovery messages: the media type
// (big-endian) and 8 value bytes (Ethernet: the hardware address, then 2
// zero bytes).
struct tipc_media_addr {
	u32 type;
	u8 value[8];
};
static_assert(sizeof(tipc_media_addr) == 12);

// One bit per node number of the own cluster.
constexpr u32 TIPC_NODE_MAP_WORDS = 128;
struct tipc_node_map {
	u32 count;
	u32 map[TIPC_NODE_MAP_WORDS];
};
void tipc_nmap_add(tipc_node_map* nm, u32 node);
void tipc_nmap_remove(tipc_node_map* nm, u32 node);
bool tipc_nmap_equal(const tipc_node_map* a, const tipc_node_map* b);
// diff = a without the nodes of b.
void tipc_nmap_diff(const tipc_node_map* a, const tipc_node_map* b, tipc_node_map* diff);

struct tipc_media {
	// 0 when the buffer was taken, non-zero when the bearer is congested.
	int (*send_msg)(skbuff* buf, tipc_bearer* b, const tipc_media_addr* dest);
	int (*enable_bearer)(tipc_bearer* b);
	void (*disable_bearer)(tipc_bearer* b);
	char* (*addr2str)(const tipc_media_addr* a, char* buf, int size);
	tipc_media_addr bcast_addr;
	int bcast;
	u32 priority;
	u32 tolerance;
	u32 window;
	u32 type_id;
	char name[TIPC_MAX_MEDIA_NAME];
};

constexpr u32 TIPC_MAX_BEARER_NAME_LEN = 32;

struct tipc_bearer {
	void* usr_handle;
	u32 mtu;
	int blocked;
	tipc_media_addr addr;
	char name[TIPC_MAX_BEARER_NAME_LEN];
	spinlock_t lock;
	tipc_media* media;
	u32 priority;
	u32 detect_scope;
	u32 identity;
	tipc_link_req* link_req;
	// A link is on one of the two lists, moved between them as its
	// congestion comes and goes: both change under the bearer lock (taken
	// inside a node lock, never around one).
	list_head links __guarded_by(lock);
	list_head cong_links __guarded_by(lock);
	u32 continue_count __guarded_by(lock);
	int active;
	char net_plane;
	tipc_node_map nodes;
};

// The bearer table (network mode only) and the network lock guarding it,
// the zones and the nodes.
extern tipc_bearer* tipc_bearers;
extern rwlock_t tipc_net_lock;

[[nodiscard]] int tipc_register_media(u32 media_type, const char* media_name,
	int (*enable)(tipc_bearer*), void (*disable)(tipc_bearer*),
	int (*send_msg)(skbuff*, tipc_bearer*, const tipc_media_addr*),
	char* (*addr2str)(const tipc_media_addr*, char*, int), const tipc_media_addr* bcast_addr,
	u32 bearer_priority, u32 link_tolerance, u32 send_window_limit);
[[nodiscard]] int tipc_enable_bearer(const char* name, u32 bcast_scope, u32 priority);
int tipc_disable_bearer(const char* name);
int tipc_block_bearer(const char* name);
void tipc_continue(tipc_bearer* b);
[[nodiscard]] int tipc_bearers_init();
void tipc_bearers_stop();
tipc_bearer* tipc_bearer_by_interface(const char* if_name);
bool tipc_bearer_name_valid(const char* name);
// 1 when the link may send now, 0 when it was queued behind the others.
int tipc_bearer_try_decongest(tipc_bearer* b, tipc_link* l);
void tipc_bearer_add_congested_link(tipc_bearer* b, tipc_link* l);
int tipc_bearer_congested(tipc_bearer* b, tipc_link* l);
void tipc_bearer_note_node(tipc_bearer* b, u32 node);
void tipc_bearer_forget_node(tipc_bearer* b, u32 node);
inline int tipc_bearer_send(tipc_bearer* b, skbuff* buf, const tipc_media_addr* dest)
{
	return b->media->send_msg(buf, b, dest);
}
void tipc_media_print_addr(tipc_print_buf* pb, const tipc_media_addr* a);
[[nodiscard]] skbuff* tipc_bearer_list_names();
[[nodiscard]] skbuff* tipc_media_list_names();

// Ethernet media: its device listener (at start-up), its registration.
[[nodiscard]] int eth_media_init();
[[nodiscard]] int eth_media_start();
void eth_media_stop();

// Discovery: one request per bearer, sent to dest every timer_intv ms
// (the interval doubles from TIPC_LINK_REQ_INIT to TIPC_LINK_REQ_FAST,
// and is TIPC_LINK_REQ_SLOW while the bearer reaches a node).
struct tipc_link_req {
	tipc_bearer* bearer;
	tipc_media_addr dest;
	skbuff* buf;
	wheel_timer timer;
	u32 timer_intv;
};
[[nodiscard]] tipc_link_req* tipc_discovery_start(tipc_bearer* b, const tipc_media_addr* dest, u32 dest_domain,
	u32 req_links);
void tipc_discovery_stop(tipc_link_req* req);
void tipc_discovery_update_rate(tipc_link_req* req);
void tipc_discovery_recv(skbuff* buf, tipc_bearer* b);
// The discovery intervals in ms.
constexpr u32 TIPC_LINK_REQ_INIT = 125, TIPC_LINK_REQ_FAST = 2000, TIPC_LINK_REQ_SLOW = 600000;
