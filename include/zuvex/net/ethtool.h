// ethtool: the driver query and tuning interface (SIOCETHTOOL), its
// request records, the driver operation table and the default operations
// (net/core/ethtool.cpp).
#pragma once
#include <zuvex/types.h>

// Fixes the binary layout of the records exchanged through SIOCETHTOOL and the table of driver
// callbacks that work on them. Each record starts with a 32-bit cmd, so the command can be read
// before the record's full type is known. netdev_ethtool is the entry point, and the callbacks in
// ethtool_ops take these same record types, or plain u32 values for the simple settings. The
// ethtool_op_ functions have the signatures of table slots, so a driver can put them there
// directly. The size assertions stop the build if an edit changes a record's size, which user
// space depends on.
struct net_device;
struct net_namespace;
struct ifreq;

// Commands.
constexpr u32 ETHTOOL_GSET = 1, ETHTOOL_SSET = 2, ETHTOOL_GDRVINFO = 3, ETHTOOL_GREGS = 4, ETHTOOL_GWOL = 5,
	ETHTOOL_SWOL = 6, ETHTOOL_GMSGLVL = 7, ETHTOOL_SMSGLVL = 8, ETHTOOL_NWAY_RST = 9, ETHTOOL_GLINK = 10,
	ETHTOOL_GEEPROM = 11, ETHTOOL_SEEPROM = 12, ETHTOOL_GCOALESCE = 14, ETHTOOL_SCOALESCE = 15,
	ETHTOOL_GRINGPARAM = 16, ETHTOOL_SRINGPARAM = 17, ETHTOOL_GPAUSEPARAM = 18, ETHTOOL_SPAUSEPARAM = 19,
	ETHTOOL_GRXCSUM = 20, ETHTOOL_SRXCSUM = 21, ETHTOOL_GTXCSUM = 22, ETHTOOL_STXCSUM = 23, ETHTOOL_GSG = 24,
	ETHTOOL_SSG = 25, ETHTOOL_TEST = 26, ETHTOOL_GSTRINGS = 27, ETHTOOL_PHYS_ID = 28, ETHTOOL_GSTATS = 29,
	ETHTOOL_GTSO = 30, ETHTOOL_STSO = 31, ETHTOOL_GPERMADDR = 32, ETHTOOL_GUFO = 33, ETHTOOL_SUFO = 34,
	ETHTOOL_GGSO = 35, ETHTOOL_SGSO = 36, ETHTOOL_GFLAGS = 37, ETHTOOL_SFLAGS = 38, ETHTOOL_GPFLAGS = 39,
	ETHTOOL_SPFLAGS = 40, ETHTOOL_GRXFH = 41, ETHTOOL_SRXFH = 42, ETHTOOL_GGRO = 43, ETHTOOL_SGRO = 44;
constexpr u32 ETH_FLAG_LRO = 0x8000;
// Names are stored in fixed slots with no separators: string i starts at byte i * 32, so ten names
// take 320 bytes.
constexpr unsigned ETH_GSTRING_LEN = 32;
constexpr int ETH_SS_TEST = 0, ETH_SS_STATS = 1, ETH_SS_PRIV_FLAGS = 2;
constexpr u32 ETHTOOL_EEPROM_CHUNK = 4096;

// The link speed in Mb/s is split, with speed holding the low 16 bits and speed_hi the high 16.
// 100000 (0x186a0) is stored as speed_hi 1 and speed 0x86a0, so reading speed alone gives 34464.
struct ethtool_cmd {
	u32 cmd;
	u32 supported;
	u32 advertising;
	u16 speed;
	u8 duplex;
	u8 port;
	u8 phy_address;
	u8 transceiver;
	u8 autoneg;
	u32 maxtxpkt;
	u32 maxrxpkt;
	u16 speed_hi;
	u16 reserved2;
	u32 reserved[3];
};
// The fields up to autoneg end at byte 19, and one padding byte aligns maxtxpkt at 20. Padding is
// copied with the record, so a record built on the stack must be cleared first.
static_assert(sizeof(ethtool_cmd) == 44);

struct ethtool_drvinfo {
	u32 cmd;
	char driver[32];
	char version[32];
	char fw_version[32];
	char bus_info[32];
	char reserved1[32];
	char reserved2[12];
	u32 n_priv_flags;
	u32 n_stats;
	u32 testinfo_len;
	u32 eedump_len;
	u32 regdump_len;
};
static_assert(sizeof(ethtool_drvinfo) == 196);

struct ethtool_wolinfo {
	u32 cmd;
	u32 supported;
	u32 wolopts;
	u8 sopass[6];
};
// The fields take 18 bytes; two bytes of tail padding after sopass round the size up to 20.
static_assert(sizeof(ethtool_wolinfo) == 20);

struct ethtool_value {
	u32 cmd;
	u32 data;
};
static_assert(sizeof(ethtool_value) == 8);

struct ethtool_regs {
	u32 cmd;
	u32 version;
	u32 len;
	u8 data[];
};
// The flexible array adds nothing to the size: 12 is the header alone, and the register bytes
// follow it.
static_assert(sizeof(ethtool_regs) == 12);

// offset and len are both 32 bits wide, so their sum can wrap: 0xfffffff0 + 0x20 gives 0x10, which
// a bound check on the sum alone would accept.
struct ethtool_eeprom {
	u32 cmd;
	u32 magic;
	u32 offset;
	u32 len;
	u8 data[];
};
static_assert(sizeof(ethtool_eeprom) == 16);

struct ethtool_coalesce {
	u32 cmd;
	u32 rx_coalesce_usecs, rx_max_coalesced_frames, rx_coalesce_usecs_irq, rx_max_coalesced_frames_irq;
	u32 tx_coalesce_usecs, tx_max_coalesced_frames, tx_coalesce_usecs_irq, tx_max_coalesced_frames_irq;
	u32 stats_block_coalesce_usecs, use_adaptive_rx_coalesce, use_adaptive_tx_coalesce, pkt_rate_low;
	u32 rx_coalesce_usecs_low, rx_max_coalesced_frames_low, tx_coalesce_usecs_low, tx_max_coalesced_frames_low;
	u32 pkt_rate_high, rx_coalesce_usecs_high, rx_max_coalesced_frames_high, tx_coalesce_usecs_high;
	u32 tx_max_coalesced_frames_high, rate_sample_interval;
};
static_assert(sizeof(ethtool_coalesce) == 92);

// The max_pending fields carry the limits of the rings and the pending fields their current sizes.
struct ethtool_ringparam {
	u32 cmd;
	u32 rx_max_pending, rx_mini_max_pending, rx_jumbo_max_pending, tx_max_pending;
	u32 rx_pending, rx_mini_pending, rx_jumbo_pending, tx_pending;
};
static_assert(sizeof(ethtool_ringparam) == 36);

struct ethtool_pauseparam {
	u32 cmd;
	u32 autoneg;
	u32 rx_pause;
	u32 tx_pause;
};
static_assert(sizeof(ethtool_pauseparam) == 16);

struct ethtool_test {
	u32 cmd;
	u32 flags;
	u32 reserved;
	u32 len;
	u64 data[];
};
// The reserved word brings the header to 16 bytes, so the u64 results start on an 8-byte boundary.
static_assert(sizeof(ethtool_test) == 16);

struct ethtool_gstrings {
	u32 cmd;
	u32 string_set;
	u32 len;
	u8 data[];
};
static_assert(sizeof(ethtool_gstrings) == 12);

struct ethtool_stats {
	u32 cmd;
	u32 n_stats;
	u64 data[];
};
// The whole reply is 8 + 8 * n_stats bytes, 88 for ten counters.
static_assert(sizeof(ethtool_stats) == 8);

struct ethtool_perm_addr {
	u32 cmd;
	u32 size;
	u8 data[];
};
static_assert(sizeof(ethtool_perm_addr) == 8);

// The fields already fall on offsets 0, 4 and 8; packing only lowers the record's alignment to 1.
struct ethtool_rxnfc {
	u32 cmd;
	u32 flow_type;
	u64 data;
} __attribute__((packed));
static_assert(sizeof(ethtool_rxnfc) == 16);

// A driver's operations, every slot optional, in this order.
struct ethtool_ops {
	int (*get_settings)(net_device*, ethtool_cmd*);
	int (*set_settings)(net_device*, ethtool_cmd*);
	void (*get_driver_info)(net_device*, ethtool_drvinfo*);
	int (*get_regs_len)(net_device*);
	// Returns nothing, so a failed register read cannot be reported through this slot.
	void (*get_regs)(net_device*, ethtool_regs*, void*);
	void (*get_wol)(net_device*, ethtool_wolinfo*);
	int (*set_wol)(net_device*, ethtool_wolinfo*);
	u32 (*get_msglevel)(net_device*);
	void (*set_msglevel)(net_device*, u32);
	int (*nway_reset)(net_device*);
	u32 (*get_link)(net_device*);
	int (*get_eeprom_len)(net_device*);
	int (*get_eeprom)(net_device*, ethtool_eeprom*, u8*);
	int (*set_eeprom)(net_device*, ethtool_eeprom*, u8*);
	int (*get_coalesce)(net_device*, ethtool_coalesce*);
	int (*set_coalesce)(net_device*, ethtool_coalesce*);
	void (*get_ringparam)(net_device*, ethtool_ringparam*);
	int (*set_ringparam)(net_device*, ethtool_ringparam*);
	void (*get_pauseparam)(net_device*, ethtool_pauseparam*);
	int (*set_pauseparam)(net_device*, ethtool_pauseparam*);
	u32 (*get_rx_csum)(net_device*);
	int (*set_rx_csum)(net_device*, u32);
	u32 (*get_tx_csum)(net_device*);
	int (*set_tx_csum)(net_device*, u32);
	u32 (*get_sg)(net_device*);
	int (*set_sg)(net_device*, u32);
	u32 (*get_tso)(net_device*);
	int (*set_tso)(net_device*, u32);
	void (*self_test)(net_device*, ethtool_test*, u64*);
	void (*get_strings)(net_device*, u32 stringset, u8*);
	int (*phys_id)(net_device*, u32);
	void (*get_ethtool_stats)(net_device*, ethtool_stats*, u64*);
	int (*begin)(net_device*);
	void (*complete)(net_device*);
	u32 (*get_ufo)(net_device*);
	int (*set_ufo)(net_device*, u32);
	u32 (*get_flags)(net_device*);
	int (*set_flags)(net_device*, u32);
	u32 (*get_priv_flags)(net_device*);
	int (*set_priv_flags)(net_device*, u32);
	// Takes the string set's number (ETH_SS_TEST, ETH_SS_STATS or ETH_SS_PRIV_FLAGS), where the
	// two slots below each count one fixed set.
	int (*get_sset_count)(net_device*, int);
	int (*self_test_count)(net_device*);
	int (*get_stats_count)(net_device*);
	int (*get_rxhash)(net_device*, ethtool_rxnfc*);
	int (*set_rxhash)(net_device*, ethtool_rxnfc*);
};

// The SIOCETHTOOL handler (the request's data pointer leads to the record).
[[nodiscard]] int netdev_ethtool(net_namespace* net, ifreq* ifr);

// Default operations.
u32 ethtool_op_get_link(net_device* dev);
u32 ethtool_op_get_tx_csum(net_device* dev);
int ethtool_op_set_tx_csum(net_device* dev, u32 data);
// Has the same signature as the setters before and after it, so all three fit the set_tx_csum slot
// and a driver installs one of them.
int ethtool_op_set_tx_hw_csum(net_device* dev, u32 data);
int ethtool_op_set_tx_ipv6_csum(net_device* dev, u32 data);
u32 ethtool_op_get_sg(net_device* dev);
int ethtool_op_set_sg(net_device* dev, u32 data);
u32 ethtool_op_get_tso(net_device* dev);
int ethtool_op_set_tso(net_device* dev, u32 data);
u32 ethtool_op_get_ufo(net_device* dev);
int ethtool_op_set_ufo(net_device* dev, u32 data);
u32 ethtool_op_get_flags(net_device* dev);
int ethtool_op_set_flags(net_device* dev, u32 data);
