// The TIPC configuration service: TLV-encoded commands from generic
// netlink or from messages to the configuration port (name type 0),
// checked for authority and for the shape of their argument, executed one
// at a time under the service lock, answered with TLV replies.
#include <zuvex/byteorder.h>
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/tipc_bearer.h>
#include <zuvex/net/tipc_config.h>
#include <zuvex/net/tipc_core.h>
#include <zuvex/net/tipc_dbg.h>
#include <zuvex/net/tipc_handler.h>
#include <zuvex/net/tipc_link.h>
#include <zuvex/net/tipc_name_table.h>
#include <zuvex/net/tipc_node.h>
#include <zuvex/net/tipc_port.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>

namespace {

spinlock_t config_lock;
u32 config_user;
u32 config_port_ref;

// The command in progress.
const unsigned char* req_tlv_area;
int req_tlv_space;
int rep_headroom;

const unsigned char* req_value() { return req_tlv_area + sizeof(tipc_tlv_desc); }

u32 req_u32()
{
	u32 v;
	memcpy(&v, req_value(), sizeof(v));
	return ntohl(v);
}

// A string value must end inside its TLV.
bool tlv_check_string(u16 type, u32 fixed)
{
	if (!tipc_tlv_check(req_tlv_area, req_tlv_space, type, fixed + 1))
		return false;
	auto* tlv = reinterpret_cast<const tipc_tlv_desc*>(req_tlv_area);
	u32 value_len = ntohs(tlv->tlv_len) - sizeof(tipc_tlv_desc);
	return memchr(req_value() + fixed, 0, value_len - fixed) != nullptr;
}

skbuff* tlv_error() { return tipc_cfg_reply_error_string(TIPC_CFG_TLV_ERROR); }

skbuff* cfg_enable_bearer()
{
	if (!tlv_check_string(TIPC_TLV_BEARER_CONFIG, 2 * sizeof(u32)))
		return tlv_error();
	u32 priority, detect_scope;
	memcpy(&priority, req_value(), sizeof(priority));
	memcpy(&detect_scope, req_value() + sizeof(u32), sizeof(detect_scope));
	const char* name = reinterpret_cast<const char*>(req_value() + 2 * sizeof(u32));
	if (tipc_enable_bearer(name, ntohl(detect_scope), ntohl(priority)))
		return tipc_cfg_reply_error_string("unable to enable bearer");
	return tipc_cfg_reply_none();
}

skbuff* cfg_disable_bearer()
{
	if (!tlv_check_string(TIPC_TLV_BEARER_NAME, 0))
		return tlv_error();
	if (tipc_disable_bearer(reinterpret_cast<const char*>(req_value())))
		return tipc_cfg_reply_error_string("unable to disable bearer");
	return tipc_cfg_reply_none();
}

bool cfg_read_value(u32* value)
{
	if (!tipc_tlv_check(req_tlv_area, req_tlv_space, TIPC_TLV_UNSIGNED, sizeof(u32)))
		return false;
	*value = req_u32();
	return true;
}

skbuff* cfg_set_own_addr() __no_lock_analysis
{
	if (!tipc_tlv_check(req_tlv_area, req_tlv_space, TIPC_TLV_NET_ADDR, sizeof(u32)))
		return tlv_error();
	u32 addr = req_u32();
	if (addr == tipc_own_addr)
		return tipc_cfg_reply_none();
	if (!tipc_addr_node_ok(addr))
		return tipc_cfg_reply_error_string(TIPC_CFG_INVALID_VALUE " (node address)");
	if (tipc_mode == TIPC_NET_MODE)
		return tipc_cfg_reply_error_string(TIPC_CFG_NOT_SUPPORTED " (cannot change node address once assigned)");
	// Entering network mode restarts this service: the lock is dropped.
	spin_unlock(&config_lock);
	int res = tipc_mode_start_net(addr);
	spin_lock(&config_lock);
	if (res)
		return tipc_cfg_reply_error_string(TIPC_CFG_NOT_SUPPORTED " (cannot enter network mode)");
	return tipc_cfg_reply_none();
}

struct setting {
	u16 cmd;
	u32* value;
	u32 min, max;
	const char* range_error;
	int refused_in_mode;        // the mode it cannot change in (-1: never refused), or
	bool refuse_unless_stopped; // changes only while TIPC is not running
	const char* mode_error;
};

const setting settings[] = {
	{ TIPC_CMD_SET_MAX_PORTS, &tipc_max_ports, 127, 65535, TIPC_CFG_INVALID_VALUE " (max ports must be 127-65535)",
		-1, true, TIPC_CFG_NOT_SUPPORTED " (cannot change max ports while TIPC is active)" },
	{ TIPC_CMD_SET_MAX_PUBL, &tipc_max_publications, 1, 65535,
		TIPC_CFG_INVALID_VALUE " (max publications must be 1-65535)", -1, false, nullptr },
	{ TIPC_CMD_SET_MAX_SUBSCR, &tipc_max_subscriptions, 1, 65535,
		TIPC_CFG_INVALID_VALUE " (max subscriptions must be 1-65535", -1, false, nullptr },
	{ TIPC_CMD_SET_MAX_ZONES, &tipc_max_zones, 1, 255, TIPC_CFG_INVALID_VALUE " (max zones must be 1-255)",
		TIPC_NET_MODE, false, TIPC_CFG_NOT_SUPPORTED " (cannot change max zones once TIPC has joined a network)" },
	{ TIPC_CMD_SET_MAX_CLUSTERS, &tipc_max_clusters, 1, 1, TIPC_CFG_INVALID_VALUE " (max clusters fixed at 1)", -1,
		false, nullptr },
	{ TIPC_CMD_SET_MAX_NODES, &tipc_max_nodes, 8, 2047, TIPC_CFG_INVALID_VALUE " (max nodes must be 8-2047)",
		TIPC_NET_MODE, false, TIPC_CFG_NOT_SUPPORTED " (cannot change max nodes once TIPC has joined a network)" },
	{ TIPC_CMD_SET_MAX_SLAVES, &tipc_max_slaves, 0, 0, TIPC_CFG_NOT_SUPPORTED " (max secondary nodes fixed at 0)", -1,
		false, nullptr },
	{ TIPC_CMD_SET_NETID, &tipc_net_id, 1, 9999, TIPC_CFG_INVALID_VALUE " (network id must be 1-9999)",
		TIPC_NET_MODE, false, TIPC_CFG_NOT_SUPPORTED " (cannot change network id once TIPC has joined a network)" },
};

skbuff* cfg_set(const setting& s)
{
	u32 value;
	if (!cfg_read_value(&value))
		return tlv_error();
	if (value == *s.value)
		return tipc_cfg_reply_none();
	if (value < s.min || value > s.max)
		return tipc_cfg_reply_error_string(s.range_error);
	if ((s.refuse_unless_stopped && tipc_mode != TIPC_NOT_RUNNING) ||
		(s.refused_in_mode >= 0 && tipc_mode == s.refused_in_mode))
		return tipc_cfg_reply_error_string(s.mode_error);
	*s.value = value;
	return tipc_cfg_reply_none();
}

struct getter {
	u16 cmd;
	const u32* value;
};

const getter getters[] = {
	{ TIPC_CMD_GET_REMOTE_MNG, &tipc_remote_management }, { TIPC_CMD_GET_MAX_PORTS, &tipc_max_ports },
	{ TIPC_CMD_GET_MAX_PUBL, &tipc_max_publications }, { TIPC_CMD_GET_MAX_SUBSCR, &tipc_max_subscriptions },
	{ TIPC_CMD_GET_MAX_ZONES, &tipc_max_zones }, { TIPC_CMD_GET_MAX_CLUSTERS, &tipc_max_clusters },
	{ TIPC_CMD_GET_MAX_NODES, &tipc_max_nodes }, { TIPC_CMD_GET_MAX_SLAVES, &tipc_max_slaves },
	{ TIPC_CMD_GET_NETID, &tipc_net_id },
};

skbuff* cfg_run(u16 cmd)
{
	for (const getter& g : getters)
		if (g.cmd == cmd)
			return tipc_cfg_reply_unsigned_type(TIPC_TLV_UNSIGNED, *g.value);
	for (const setting& s : settings)
		if (s.cmd == cmd)
			return cfg_set(s);
	switch (cmd) {
	case TIPC_CMD_NOOP:
		return tipc_cfg_reply_none();
	case TIPC_CMD_GET_NODES:
		return tipc_node_list_nodes(req_tlv_area, req_tlv_space);
	case TIPC_CMD_GET_LINKS:
		return tipc_node_list_links(req_tlv_area, req_tlv_space);
	case TIPC_CMD_GET_MEDIA_NAMES:
		return tipc_media_list_names();
	case TIPC_CMD_GET_BEARER_NAMES:
		return tipc_bearer_list_names();
	case TIPC_CMD_SHOW_NAME_TABLE:
		return tipc_nametbl_query(req_tlv_area, req_tlv_space);
	case TIPC_CMD_SHOW_PORTS:
		return tipc_port_list_text();
	case TIPC_CMD_SHOW_LINK_STATS:
		return tipc_link_cmd_show_stats(req_tlv_area, req_tlv_space);
	case TIPC_CMD_RESET_LINK_STATS:
		return tipc_link_cmd_reset_stats(req_tlv_area, req_tlv_space);
	case TIPC_CMD_SET_LINK_TOL:
	case TIPC_CMD_SET_LINK_PRI:
	case TIPC_CMD_SET_LINK_WINDOW:
		return tipc_link_cmd_config(req_tlv_area, req_tlv_space, cmd);
	case TIPC_CMD_ENABLE_BEARER:
		return cfg_enable_bearer();
	case TIPC_CMD_DISABLE_BEARER:
		return cfg_disable_bearer();
	case TIPC_CMD_SET_LOG_SIZE:
		return tipc_log_resize_cmd(req_tlv_area, req_tlv_space);
	case TIPC_CMD_DUMP_LOG:
		return tipc_log_dump();
	case TIPC_CMD_SET_NODE_ADDR:
		return cfg_set_own_addr();
	case TIPC_CMD_SET_REMOTE_MNG: {
		u32 value;
		if (!cfg_read_value(&value))
			return tlv_error();
		tipc_remote_management = value != 0;
		return tipc_cfg_reply_none();
	}
	case TIPC_CMD_NOT_NET_ADMIN:
		return tipc_cfg_reply_error_string(TIPC_CFG_NOT_NET_ADMIN);
	default:
		return tipc_cfg_reply_error_string(TIPC_CFG_NOT_SUPPORTED " (unknown command)");
	}
}

// A request from another node: refused unless its command may be run
// remotely; the refusal, or none.
skbuff* cfg_remote_refusal(u32 orig_node, u16 cmd)
{
	if (cmd >= 0x8000)
		return tipc_cfg_reply_error_string(TIPC_CFG_NOT_SUPPORTED " (cannot be done remotely)");
	if (!tipc_remote_management)
		return tipc_cfg_reply_error_string(TIPC_CFG_NO_REMOTE);
	if (cmd >= 0x4000) {
		u32 domain = 0;
		if (!tipc_name_lookup(TIPC_ZM_SRV, 0, &domain) || domain != orig_node)
			return tipc_cfg_reply_error_string(TIPC_CFG_NOT_ZONE_MSTR);
	}
	return nullptr;
}

void cfg_named_msg_event(void*, u32 port_ref, skbuff** buf, const unsigned char* msg, unsigned size, unsigned,
	const tipc_portid* orig, const tipc_name_seq*)
{
	tipc_cfg_msg_hdr req_hdr;
	if (size >= sizeof(req_hdr))
		memcpy(&req_hdr, msg, sizeof(req_hdr));
	if (size < sizeof(req_hdr) || size != tlv_align(ntohl(req_hdr.tcm_len)) ||
		ntohs(req_hdr.tcm_flags) != TCM_F_REQUEST) {
		tipc_printf(&tipc_log, KERN_WARNING "TIPC: Invalid configuration message discarded\n");
		return;
	}
	constexpr int headroom = 32 + MAX_H_SIZE + sizeof(tipc_cfg_msg_hdr);
	static_assert(headroom == 108);
	skbuff* rep_buf = tipc_config_execute(orig->node, ntohs(req_hdr.tcm_type), msg + sizeof(req_hdr),
		size - sizeof(req_hdr), headroom);
	if (rep_buf) {
		auto* rep_hdr = reinterpret_cast<tipc_cfg_msg_hdr*>(skb_push(rep_buf, sizeof(req_hdr)));
		memcpy(rep_hdr, &req_hdr, sizeof(req_hdr));
		rep_hdr->tcm_len = htonl(rep_buf->len);
		rep_hdr->tcm_flags &= htons(static_cast<u16>(~TCM_F_REQUEST));
	} else {
		// Without a reply the request goes back as it came.
		rep_buf = *buf;
		*buf = nullptr;
		skb_pull(rep_buf, msg_hdr_sz(buf_msg(rep_buf)));
	}
	tipc_send_buf2port(port_ref, orig, rep_buf, rep_buf->len);
}

} // namespace

bool tipc_tlv_check(const void* area, int space, u16 type, u32 min_value)
{
	if (!area || space < static_cast<int>(sizeof(tipc_tlv_desc)))
		return false;
	tipc_tlv_desc tlv;
	memcpy(&tlv, area, sizeof(tlv));
	u32 len = ntohs(tlv.tlv_len);
	// The value must hold what the command reads: a shorter TLV would be
	// read past its end.
	return len <= static_cast<u32>(space) && ntohs(tlv.tlv_type) == type && len >= tlv_length(min_value);
}

skbuff* tipc_cfg_reply_alloc(int payload_size)
{
	skbuff* buf = alloc_skb(rep_headroom + payload_size, GFP_ATOMIC);
	if (buf)
		skb_reserve(buf, rep_headroom);
	return buf;
}

int tipc_cfg_append_tlv(skbuff* buf, int tlv_type, const void* tlv_data, int tlv_data_size)
{
	u32 new_tlv_space = tlv_space(tlv_data_size);
	if (skb_tailroom(buf) < static_cast<int>(new_tlv_space))
		return 0;
	auto* tlv = reinterpret_cast<tipc_tlv_desc*>(skb_put(buf, new_tlv_space));
	memset(tlv, 0, new_tlv_space);
	tlv->tlv_type = htons(static_cast<u16>(tlv_type));
	tlv->tlv_len = htons(static_cast<u16>(tlv_length(tlv_data_size)));
	if (tlv_data_size && tlv_data)
		memcpy(tlv + 1, tlv_data, tlv_data_size);
	return 1;
}

skbuff* tipc_cfg_reply_unsigned_type(u16 tlv_type, u32 value)
{
	skbuff* buf = tipc_cfg_reply_alloc(tlv_space(sizeof(value)));
	if (buf) {
		u32 v = htonl(value);
		tipc_cfg_append_tlv(buf, tlv_type, &v, sizeof(v));
	}
	return buf;
}

skbuff* tipc_cfg_reply_string_type(u16 tlv_type, const char* string)
{
	int len = strlen(string) + 1;
	skbuff* buf = tipc_cfg_reply_alloc(tlv_space(len));
	if (buf)
		tipc_cfg_append_tlv(buf, tlv_type, string, len);
	return buf;
}

skbuff* tipc_config_execute(u32 orig_node, u16 cmd, const void* request_area, int request_space, int reply_headroom)
{
	bh_guard bh;
	spin_guard g(&config_lock);
	req_tlv_area = static_cast<const unsigned char*>(request_area);
	req_tlv_space = request_space;
	rep_headroom = reply_headroom;
	if (orig_node != tipc_own_addr)
		if (skbuff* refusal = cfg_remote_refusal(orig_node, cmd))
			return refusal;
	return cfg_run(cmd);
}

int tipc_cfg_init()
{
	int res = tipc_attach(&config_user, nullptr, nullptr);
	if (res)
		goto failed;
	res = tipc_createport(config_user, nullptr, TIPC_CRITICAL_IMPORTANCE, nullptr, nullptr, nullptr, nullptr,
		cfg_named_msg_event, nullptr, nullptr, &config_port_ref);
	if (res)
		goto failed;
	{
		tipc_name_seq seq = { TIPC_CFG_SRV, tipc_own_addr, tipc_own_addr };
		res = tipc_publish_reserved(config_port_ref, TIPC_ZONE_SCOPE, &seq);
	}
	if (res)
		goto failed;
	return 0;
failed:
	tipc_printf(&tipc_log, KERN_ERR "TIPC: Unable to create configuration service\n");
	tipc_detach(config_user);
	config_user = 0;
	return res;
}

void tipc_cfg_stop()
{
	if (config_user) {
		tipc_detach(config_user);
		config_user = 0;
	}
}
