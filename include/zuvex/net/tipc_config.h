// The TIPC configuration service (net/tipc/config.cpp) and its generic
// netlink road (net/tipc/netlink.cpp): TLV-encoded commands for the node
// address, limits, bearers, links and the log, and queries of nodes,
// links, names and ports.  Every field of a TLV is big-endian.
#pragma once
#include <zuvex/types.h>

struct skbuff;

struct tipc_tlv_desc {
	u16 tlv_len;     // header included
	u16 tlv_type;
};
static_assert(sizeof(tipc_tlv_desc) == 4);
constexpr u32 TLV_ALIGNTO = 4;
constexpr u32 tlv_align(u32 len) { return (len + TLV_ALIGNTO - 1) & ~(TLV_ALIGNTO - 1); }
constexpr u32 tlv_length(u32 datalen) { return sizeof(tipc_tlv_desc) + datalen; }
constexpr u32 tlv_space(u32 datalen) { return tlv_align(tlv_length(datalen)); }

// TLV types.
constexpr u16 TIPC_TLV_NONE = 0, TIPC_TLV_VOID = 1, TIPC_TLV_UNSIGNED = 2, TIPC_TLV_STRING = 3,
	TIPC_TLV_LARGE_STRING = 4, TIPC_TLV_ULTRA_STRING = 5, TIPC_TLV_ERROR_STRING = 16, TIPC_TLV_NET_ADDR = 17,
	TIPC_TLV_MEDIA_NAME = 18, TIPC_TLV_BEARER_NAME = 19, TIPC_TLV_LINK_NAME = 20, TIPC_TLV_NODE_INFO = 21,
	TIPC_TLV_LINK_INFO = 22, TIPC_TLV_BEARER_CONFIG = 23, TIPC_TLV_LINK_CONFIG = 24, TIPC_TLV_NAME_TBL_QUERY = 25,
	TIPC_TLV_PORT_REF = 26;
constexpr u32 TIPC_TLV_ULTRA_STRING_MAX = 32768;

// Error classes: the first byte of an error text.
#define TIPC_CFG_TLV_ERROR "\x80"
#define TIPC_CFG_NOT_NET_ADMIN "\x81"
#define TIPC_CFG_NOT_ZONE_MSTR "\x82"
#define TIPC_CFG_NO_REMOTE "\x83"
#define TIPC_CFG_NOT_SUPPORTED "\x84"
#define TIPC_CFG_INVALID_VALUE "\x85"

// Commands.
constexpr u16 TIPC_CMD_NOOP = 0x0000, TIPC_CMD_GET_NODES = 0x0001, TIPC_CMD_GET_MEDIA_NAMES = 0x0002,
	TIPC_CMD_GET_BEARER_NAMES = 0x0003, TIPC_CMD_GET_LINKS = 0x0004, TIPC_CMD_SHOW_NAME_TABLE = 0x0005,
	TIPC_CMD_SHOW_PORTS = 0x0006, TIPC_CMD_SHOW_LINK_STATS = 0x000B, TIPC_CMD_GET_REMOTE_MNG = 0x4003,
	TIPC_CMD_GET_MAX_PORTS = 0x4004, TIPC_CMD_GET_MAX_PUBL = 0x4005, TIPC_CMD_GET_MAX_SUBSCR = 0x4006,
	TIPC_CMD_GET_MAX_ZONES = 0x4007, TIPC_CMD_GET_MAX_CLUSTERS = 0x4008, TIPC_CMD_GET_MAX_NODES = 0x4009,
	TIPC_CMD_GET_MAX_SLAVES = 0x400A, TIPC_CMD_GET_NETID = 0x400B, TIPC_CMD_ENABLE_BEARER = 0x4101,
	TIPC_CMD_DISABLE_BEARER = 0x4102, TIPC_CMD_SET_LINK_TOL = 0x4107, TIPC_CMD_SET_LINK_PRI = 0x4108,
	TIPC_CMD_SET_LINK_WINDOW = 0x4109, TIPC_CMD_SET_LOG_SIZE = 0x410A, TIPC_CMD_DUMP_LOG = 0x410B,
	TIPC_CMD_RESET_LINK_STATS = 0x410C, TIPC_CMD_SET_NODE_ADDR = 0x8001, TIPC_CMD_SET_REMOTE_MNG = 0x8003,
	TIPC_CMD_SET_MAX_PORTS = 0x8004, TIPC_CMD_SET_MAX_PUBL = 0x8005, TIPC_CMD_SET_MAX_SUBSCR = 0x8006,
	TIPC_CMD_SET_MAX_ZONES = 0x8007, TIPC_CMD_SET_MAX_CLUSTERS = 0x8008, TIPC_CMD_SET_MAX_NODES = 0x8009,
	TIPC_CMD_SET_MAX_SLAVES = 0x800A, TIPC_CMD_SET_NETID = 0x800B, TIPC_CMD_NOT_NET_ADMIN = 0xC001;

// Value layouts read by the commands.
constexpr u32 TIPC_MAX_BEARER_NAME = 32, TIPC_MAX_LINK_NAME = 60;
struct tipc_name_table_query {
	u32 depth;       // bit 31: every type
	u32 type;
	u32 lowbound;
	u32 upbound;
};
static_assert(sizeof(tipc_name_table_query) == 16);
constexpr u32 TIPC_NTQ_ALLTYPES = 0x80000000u;

// The header of a request at the configuration port (big-endian).
struct tipc_cfg_msg_hdr {
	u32 tcm_len;
	u16 tcm_type;
	u16 tcm_flags;
	char tcm_reserved[8];
};
static_assert(sizeof(tipc_cfg_msg_hdr) == 16);
constexpr u16 TCM_F_REQUEST = 1;

// The generic netlink family's header (host order).
struct tipc_genlmsghdr {
	u32 dest;
	u16 cmd;
	u16 reserved;
};
static_assert(sizeof(tipc_genlmsghdr) == 8);
constexpr char TIPC_GENL_NAME[] = "TIPC";
constexpr u32 TIPC_GENL_VERSION = 1;
constexpr u8 TIPC_GENL_CMD = 1;

[[nodiscard]] skbuff* tipc_config_execute(u32 orig_node, u16 cmd, const void* request_area, int request_space,
	int reply_headroom);
[[nodiscard]] int tipc_cfg_init();
void tipc_cfg_stop();
[[nodiscard]] int tipc_netlink_start();
void tipc_netlink_stop();

// Reply construction (for the parts that answer commands).
[[nodiscard]] skbuff* tipc_cfg_reply_alloc(int payload_size);
int tipc_cfg_append_tlv(skbuff* buf, int tlv_type, const void* tlv_data, int tlv_data_size);
[[nodiscard]] skbuff* tipc_cfg_reply_unsigned_type(u16 tlv_type, u32 value);
[[nodiscard]] skbuff* tipc_cfg_reply_string_type(u16 tlv_type, const char* string);
[[nodiscard]] inline skbuff* tipc_cfg_reply_none() { return tipc_cfg_reply_alloc(0); }
[[nodiscard]] inline skbuff* tipc_cfg_reply_error_string(const char* s)
{
	return tipc_cfg_reply_string_type(TIPC_TLV_ERROR_STRING, s);
}
[[nodiscard]] inline skbuff* tipc_cfg_reply_ultra_string(const char* s)
{
	return tipc_cfg_reply_string_type(TIPC_TLV_ULTRA_STRING, s);
}
// The request TLV's check: room for a header, a length within the area,
// the expected type, and at least min_value bytes of value.
bool tipc_tlv_check(const void* area, int space, u16 type, u32 min_value);
