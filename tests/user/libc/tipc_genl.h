/* The TIPC configuration service over the generic netlink family "TIPC"
 * as the test programs speak it: the family is resolved once, each
 * request is a TLV area after the netlink, generic and TIPC headers, and
 * the reply's TLVs are walked one by one. */
#ifndef TIPC_GENL_H
#define TIPC_GENL_H
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include "tipc_abi.h"

struct genl_nlmsghdr {
	unsigned len;
	unsigned short type, flags;
	unsigned seq, pid;
};
enum { GENL_NETLINK_GENERIC = 16, GENL_NLM_F_REQUEST = 1, GENL_NLMSG_ERROR = 2, GENL_ID_CTRL_FAMILY = 16 };

static int genl_fd = -1;
static unsigned short genl_tipc_family;
static unsigned genl_seq = 100;
/* The node a request is from: this node's address once it has one (the
 * service treats other origins as remote requests). */
static unsigned genl_dest;
static unsigned char genl_reply[70000];

static inline unsigned genl_be32(unsigned v) { return __builtin_bswap32(v); }
static inline unsigned short genl_be16(unsigned short v) { return (unsigned short)((v >> 8) | (v << 8)); }

/* Opens the netlink socket and resolves the family: 0, or -1. */
static inline int genl_open(void)
{
	genl_fd = socket(AF_NETLINK, SOCK_RAW, GENL_NETLINK_GENERIC);
	if (genl_fd < 0)
		return -1;
	unsigned char req[64];
	memset(req, 0, sizeof(req));
	struct genl_nlmsghdr* n = (struct genl_nlmsghdr*)req;
	n->type = GENL_ID_CTRL_FAMILY;
	n->flags = GENL_NLM_F_REQUEST;
	n->seq = genl_seq++;
	req[16] = 3; /* CTRL_CMD_GETFAMILY */
	req[17] = 1;
	unsigned short alen = 4 + 5, atype = 2; /* CTRL_ATTR_FAMILY_NAME */
	memcpy(req + 20, &alen, 2);
	memcpy(req + 22, &atype, 2);
	memcpy(req + 24, "TIPC", 5);
	n->len = 20 + 12;
	if (send(genl_fd, req, n->len, 0) < 0)
		return -1;
	int r = recv(genl_fd, genl_reply, sizeof(genl_reply), 0);
	for (int off = 20; off + 4 <= r;) {
		unsigned short l, t;
		memcpy(&l, genl_reply + off, 2);
		memcpy(&t, genl_reply + off + 2, 2);
		if (t == 1 && l >= 6) {
			memcpy(&genl_tipc_family, genl_reply + off + 4, 2);
			return 0;
		}
		if (l < 4)
			break;
		off += (l + 3) & ~3;
	}
	return -1;
}

struct genl_reply_area {
	int nl_error; /* a netlink error answer, else 0 */
	int len;      /* bytes of TLVs, -1 when no reply came */
	unsigned char* tlvs;
};

/* A request as if from node dest (0: this node); the reply counts only
 * when it echoes the request's headers. */
static inline struct genl_reply_area genl_cfg_to(unsigned dest, unsigned short cmd, const void* area, int area_len)
{
	static unsigned char req[70000];
	struct genl_nlmsghdr* n = (struct genl_nlmsghdr*)req;
	memset(req, 0, 28);
	n->len = 28 + area_len;
	n->type = genl_tipc_family;
	n->flags = GENL_NLM_F_REQUEST;
	n->seq = genl_seq++;
	req[16] = 1;
	req[17] = 1;
	struct tipc_genlmsghdr g = { dest, cmd, 0 };
	memcpy(req + 20, &g, sizeof(g));
	memcpy(req + 28, area, area_len);
	struct genl_reply_area out = { 0, -1, genl_reply + 28 };
	if (send(genl_fd, req, n->len, 0) < 0) {
		out.nl_error = -errno;
		return out;
	}
	int r = recv(genl_fd, genl_reply, sizeof(genl_reply), 0);
	struct genl_nlmsghdr* rn = (struct genl_nlmsghdr*)genl_reply;
	if (r >= 20 && rn->type == GENL_NLMSG_ERROR) {
		memcpy(&out.nl_error, genl_reply + 16, 4);
		return out;
	}
	if (r >= 28 && rn->len == (unsigned)r && rn->seq == n->seq && !memcmp(genl_reply + 4, req + 4, 24))
		out.len = r - 28;
	return out;
}

static inline struct genl_reply_area genl_cfg(unsigned short cmd, const void* area, int area_len)
{
	return genl_cfg_to(genl_dest, cmd, area, area_len);
}

static inline int genl_tlv_put(unsigned char* p, unsigned short type, const void* v, int vlen)
{
	unsigned short l = genl_be16(4 + vlen), t = genl_be16(type);
	memcpy(p, &l, 2);
	memcpy(p + 2, &t, 2);
	memcpy(p + 4, v, vlen);
	int space = (4 + vlen + 3) & ~3;
	memset(p + 4 + vlen, 0, space - 4 - vlen);
	return space;
}

static inline struct genl_reply_area genl_cfg_u32(unsigned short cmd, unsigned short type, unsigned v)
{
	unsigned char area[8];
	unsigned bv = genl_be32(v);
	return genl_cfg(cmd, area, genl_tlv_put(area, type, &bv, 4));
}

/* A TLV whose value is a fixed prefix and then a string. */
static inline struct genl_reply_area genl_cfg_str(unsigned short cmd, unsigned short type, const void* prefix, int plen,
	const char* s)
{
	unsigned char v[256], area[300];
	memcpy(v, prefix, plen);
	memcpy(v + plen, s, strlen(s) + 1);
	return genl_cfg(cmd, area, genl_tlv_put(area, type, v, plen + strlen(s) + 1));
}

/* The TLV at *off of a reply: its type, value and length; -1 at the end. */
static inline int genl_next_tlv(struct genl_reply_area r, int* off, const unsigned char** value, int* vlen)
{
	if (*off + 4 > r.len)
		return -1;
	unsigned short l, t;
	memcpy(&l, r.tlvs + *off, 2);
	memcpy(&t, r.tlvs + *off + 2, 2);
	l = genl_be16(l);
	t = genl_be16(t);
	if (l < 4 || *off + l > r.len)
		return -1;
	*value = r.tlvs + *off + 4;
	*vlen = l - 4;
	*off += (l + 3) & ~3;
	return t;
}

/* An empty reply is success; an error text is copied out. */
static inline int genl_ok(struct genl_reply_area r, char* err, int errlen)
{
	if (r.nl_error || r.len < 0) {
		snprintf(err, errlen, "netlink error %d, len %d", r.nl_error, r.len);
		return 0;
	}
	int off = 0;
	const unsigned char* v;
	int vlen;
	int t = genl_next_tlv(r, &off, &v, &vlen);
	if (t == TIPC_TLV_ERROR_STRING) {
		snprintf(err, errlen, "%.*s", vlen, (const char*)v);
		return 0;
	}
	return 1;
}
#endif
