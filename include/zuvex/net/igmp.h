// IPv4 multicast group state (net/ipv4/igmp.cpp): per device the joined
// groups with user counts and per-source include/exclude counts, programmed
// into the link-layer filter; per sock the joined groups with their source
// lists.  No IGMP messages are sent or received.
#pragma once
#include <zuvex/user_ptr.h>
#include <zuvex/types.h>

// Gives the fixed layouts of multicast requests and the state kept at two levels. Each
// ip_mc_socklist entry of a sock holds one group with its filter mode and source array, while an
// ip_mc_group holds the device's side, with counts indexed by filter mode. The socket calls take a
// sock and a request record; the ip_mc_dev calls work on an in_device alone.
struct sock;
struct in_device;
struct net_device;

struct ip_mreqn {
	u32 imr_multiaddr;
	u32 imr_address;
	int imr_ifindex;
};
static_assert(sizeof(ip_mreqn) == 12);
struct ip_mreq_source {
	u32 imr_multiaddr;
	u32 imr_interface;
	u32 imr_sourceaddr;
};
static_assert(sizeof(ip_mreq_source) == 12);
struct ip_msfilter {
	u32 imsf_multiaddr;
	u32 imsf_interface;
	u32 imsf_fmode;
	u32 imsf_numsrc;
	u32 imsf_slist[1];
};
// Four header words, then 4 bytes a source. Zero counts as one because the struct already contains
// one slot: 0 and 1 both give 20, 3 gives 28. Bound n first, since the unsigned arithmetic can
// wrap.
constexpr unsigned IP_MSFILTER_SIZE(unsigned n) { return 16 + 4 * (n ? n : 1); }
// The protocol-independent forms use 128-byte socket address storage.
struct sockaddr_storage128 {
	u16 ss_family;
	u8 data[126];
};
static_assert(sizeof(sockaddr_storage128) == 128);
struct group_req {
	u32 gr_interface;
	sockaddr_storage128 gr_group;
};
static_assert(sizeof(group_req) == 132);
struct group_source_req {
	u32 gsr_interface;
	sockaddr_storage128 gsr_group;
	sockaddr_storage128 gsr_source;
};
static_assert(sizeof(group_source_req) == 260);
struct group_filter {
	u32 gf_interface;
	sockaddr_storage128 gf_group;
	u32 gf_fmode;
	u32 gf_numsrc;
	sockaddr_storage128 gf_slist[1];
};
// Unlike IP_MSFILTER_SIZE, zero sources give just the 140 bytes before gf_slist; 2 give 396.
constexpr unsigned GROUP_FILTER_SIZE(unsigned n) { return 140 + 128 * n; }
// These values match the order of the sf_count slots, exclude then include, so they cannot be
// renumbered alone.
constexpr int MCAST_EXCLUDE = 0, MCAST_INCLUDE = 1;

constexpr int IP_MAX_MEMBERSHIPS = 20;
extern int sysctl_igmp_max_msf;

struct ip_sf_socklist {
	unsigned sl_max;
	unsigned sl_count;
	u32 sl_addr[1];
};
constexpr unsigned IP_SFBLOCK = 10;
// The struct already holds one address, hence count - 1: 10 addresses take 12 + 36 = 48 bytes. For
// 0 the unsigned subtraction wraps and the sum comes back to 8, the two counters alone.
inline unsigned IP_SFLSIZE(unsigned count) { return sizeof(ip_sf_socklist) + (count - 1) * sizeof(u32); }

struct ip_mc_socklist {
	ip_mc_socklist* next;
	ip_mreqn multi;
	unsigned sfmode;
	ip_sf_socklist* sflist;
};

struct ip_sf_list {
	ip_sf_list* sf_next;
	u32 sf_inaddr;
	unsigned long sf_count[2];   // exclude, include
};

struct ip_mc_group {
	in_device* interface;
	u32 multiaddr;
	ip_sf_list* sources;
	ip_sf_list* tomb;
	unsigned sfmode;
	unsigned long sfcount[2];
	ip_mc_group* next;
	int tm_running;
	int reporter;
	int unsolicit_count;
	u8 crcount;
	int users;
	int refcnt;
	int loaded;
};

void ip_mc_inc_group(in_device* in_dev, u32 addr);
void ip_mc_dec_group(in_device* in_dev, u32 addr);
[[nodiscard]] int ip_mc_join_group(sock* sk, ip_mreqn* imr);
[[nodiscard]] int ip_mc_leave_group_sock(sock* sk, ip_mreqn* imr);
[[nodiscard]] int ip_mc_source_change(int add, int omode, sock* sk, ip_mreq_source* mreqs, int ifindex);
[[nodiscard]] int ip_mc_msfilter_set(sock* sk, ip_msfilter* msf, int ifindex);
// msf is a kernel pointer, while optval and optlen are user memory.
[[nodiscard]] int ip_mc_msfilter_get(sock* sk, ip_msfilter* msf, user_ptr<ip_msfilter> optval, user_ptr<int> optlen);
[[nodiscard]] int ip_mc_group_filter_get(sock* sk, group_filter* gsf, user_ptr<group_filter> optval, user_ptr<int> optlen);
bool ip_mc_source_allowed(sock* sk, u32 loc_addr, u32 rmt_addr, int dif);
int ip_mc_check_group(in_device* dev, u32 mc_addr, u32 src_addr, u16 proto);
void ip_mc_leave_all(sock* sk);
void ip_mc_dev_init(in_device* in_dev);
void ip_mc_dev_up(in_device* in_dev);
void ip_mc_dev_down(in_device* in_dev);
void ip_mc_dev_destroy(in_device* in_dev);
void ip_mc_rejoin_group(ip_mc_group* im);
[[nodiscard]] int igmp_proc_init();
