/* The TIPC user ABI as the test programs see it: the socket address, the
 * options of level 271, the ancillary data, the topology service's
 * request and event, and the configuration TLVs and headers.  Declared
 * here, never taken from a system header. */
#ifndef TIPC_ABI_H
#define TIPC_ABI_H
#include <sys/socket.h>
#undef AF_TIPC
#undef PF_TIPC
#undef SOL_TIPC

enum { AF_TIPC = 30, SOL_TIPC = 271 };
enum { TIPC_ADDR_NAMESEQ = 1, TIPC_ADDR_MCAST = 1, TIPC_ADDR_NAME = 2, TIPC_ADDR_ID = 3 };
enum { TIPC_ZONE_SCOPE = 1, TIPC_CLUSTER_SCOPE = 2, TIPC_NODE_SCOPE = 3 };
enum { TIPC_IMPORTANCE = 127, TIPC_SRC_DROPPABLE = 128, TIPC_DEST_DROPPABLE = 129, TIPC_CONN_TIMEOUT = 130 };
enum { TIPC_LOW_IMPORTANCE, TIPC_MEDIUM_IMPORTANCE, TIPC_HIGH_IMPORTANCE, TIPC_CRITICAL_IMPORTANCE };
enum { TIPC_ERRINFO = 1, TIPC_RETDATA = 2, TIPC_DESTNAME = 3 };
enum { TIPC_ERR_NO_NAME = 1, TIPC_ERR_NO_PORT = 2, TIPC_ERR_NO_NODE = 3, TIPC_ERR_OVERLOAD = 4,
	TIPC_CONN_SHUTDOWN = 5 };

struct tipc_portid {
	unsigned ref;
	unsigned node;
};
struct tipc_name {
	unsigned type;
	unsigned instance;
};
struct tipc_name_seq {
	unsigned type;
	unsigned lower;
	unsigned upper;
};
struct sockaddr_tipc {
	unsigned short family;
	unsigned char addrtype;
	signed char scope;
	union {
		struct tipc_portid id;
		struct tipc_name_seq nameseq;
		struct {
			struct tipc_name name;
			unsigned domain;
		} name;
	} addr;
};
_Static_assert(sizeof(struct sockaddr_tipc) == 16, "sockaddr_tipc");

/* Topology service: name {1,1}. */
enum { TIPC_TOP_SRV = 1, TIPC_CFG_SRV = 0 };
enum { TIPC_SUB_PORTS = 1, TIPC_SUB_SERVICE = 2, TIPC_SUB_CANCEL = 4 };
enum { TIPC_PUBLISHED = 1, TIPC_WITHDRAWN = 2, TIPC_SUBSCR_TIMEOUT = 3 };
#define TIPC_WAIT_FOREVER 0xffffffffu
struct tipc_subscr {
	struct tipc_name_seq seq;
	unsigned timeout;
	unsigned filter;
	char usr_handle[8];
};
struct tipc_event {
	unsigned event;
	unsigned found_lower;
	unsigned found_upper;
	struct tipc_portid port;
	struct tipc_subscr s;
};
_Static_assert(sizeof(struct tipc_subscr) == 28, "tipc_subscr");
_Static_assert(sizeof(struct tipc_event) == 48, "tipc_event");

/* Configuration: TLVs (big-endian), the configuration message header,
 * the generic netlink family header. */
enum { TIPC_TLV_NONE = 0, TIPC_TLV_UNSIGNED = 2, TIPC_TLV_LARGE_STRING = 4, TIPC_TLV_ULTRA_STRING = 5,
	TIPC_TLV_ERROR_STRING = 16, TIPC_TLV_NET_ADDR = 17, TIPC_TLV_MEDIA_NAME = 18, TIPC_TLV_BEARER_NAME = 19,
	TIPC_TLV_LINK_NAME = 20, TIPC_TLV_NODE_INFO = 21, TIPC_TLV_LINK_INFO = 22, TIPC_TLV_BEARER_CONFIG = 23,
	TIPC_TLV_LINK_CONFIG = 24, TIPC_TLV_NAME_TBL_QUERY = 25 };
struct tlv_desc {
	unsigned short tlv_len;
	unsigned short tlv_type;
};
struct tipc_cfg_msg_hdr {
	unsigned tcm_len;
	unsigned short tcm_type;
	unsigned short tcm_flags;
	char tcm_reserved[8];
};
_Static_assert(sizeof(struct tipc_cfg_msg_hdr) == 16, "tipc_cfg_msg_hdr");
enum { TCM_F_REQUEST = 1 };
struct tipc_genlmsghdr {
	unsigned dest;
	unsigned short cmd;
	unsigned short reserved;
};
#endif
