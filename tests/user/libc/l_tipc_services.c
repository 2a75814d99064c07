/* TIPC's own services on one node: the topology service (name {1,1}:
 * published, withdrawn and timeout events, the other byte order, bad
 * requests closing the subscriber, the subscription limit, cancels) and
 * the configuration service through the generic netlink family "TIPC"
 * (every command with its reply text, privileges, remote requests,
 * malformed TLVs and headers, seeded random requests) and through the
 * configuration port (name type 0). */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include "tipc_genl.h"
#include "../check.h"

static int failures;

static int err_of(long r) { return r < 0 ? -errno : (int)r; }

static int tsock(int type)
{
	int s = socket(AF_TIPC, type, 0);
	if (s < 0) {
		printf("FAIL socket: %d\n", errno);
		exit(1);
	}
	return s;
}

static int bind_seq(int s, unsigned type, unsigned lo, unsigned hi, int scope)
{
	struct sockaddr_tipc a;
	memset(&a, 0, sizeof(a));
	a.family = AF_TIPC;
	a.addrtype = TIPC_ADDR_NAMESEQ;
	a.scope = scope;
	a.addr.nameseq.type = type;
	a.addr.nameseq.lower = lo;
	a.addr.nameseq.upper = hi;
	return err_of(bind(s, (struct sockaddr*)&a, sizeof(a)));
}

static unsigned own_ref(int s)
{
	struct sockaddr_tipc a;
	socklen_t len = sizeof(a);
	return getsockname(s, (struct sockaddr*)&a, &len) ? 0 : a.addr.id.ref;
}

static struct sockaddr_tipc name_addr(unsigned type, unsigned inst)
{
	struct sockaddr_tipc a;
	memset(&a, 0, sizeof(a));
	a.family = AF_TIPC;
	a.addrtype = TIPC_ADDR_NAME;
	a.addr.name.name.type = type;
	a.addr.name.name.instance = inst;
	return a;
}

/* Topology service ----------------------------------------------------------------------- */

static int topsrv(void)
{
	int s = tsock(SOCK_SEQPACKET);
	struct sockaddr_tipc a = name_addr(TIPC_TOP_SRV, TIPC_TOP_SRV);
	CHECK_MSG(err_of(connect(s, (struct sockaddr*)&a, sizeof(a))) == 0, "connect to the topology service");
	return s;
}

static struct tipc_subscr subscr(unsigned type, unsigned lo, unsigned hi, unsigned timeout, unsigned filter,
	const char* handle, int swap)
{
	struct tipc_subscr s;
	s.seq.type = swap ? genl_be32(type) : type;
	s.seq.lower = swap ? genl_be32(lo) : lo;
	s.seq.upper = swap ? genl_be32(hi) : hi;
	s.timeout = swap ? genl_be32(timeout) : timeout;
	s.filter = swap ? genl_be32(filter) : filter;
	memcpy(s.usr_handle, handle, 8);
	return s;
}

static int subscribe(int s, const struct tipc_subscr* sub) { return err_of(send(s, sub, sizeof(*sub), 0)); }

/* The next event; its event word, or 0 when the connection ended. */
static int next_event(int s, struct tipc_event* e, int swap)
{
	int r = err_of(recv(s, e, sizeof(*e), 0));
	if (r != (int)sizeof(*e))
		return r > 0 ? -1 : 0;
	if (swap) {
		e->event = genl_be32(e->event);
		e->found_lower = genl_be32(e->found_lower);
		e->found_upper = genl_be32(e->found_upper);
		e->port.ref = genl_be32(e->port.ref);
		e->port.node = genl_be32(e->port.node);
	}
	return e->event;
}

static void expect_event(int s, int swap, unsigned event, unsigned lo, unsigned hi, unsigned ref,
	const struct tipc_subscr* req, const char* what)
{
	struct tipc_event e;
	int r = next_event(s, &e, swap);
	CHECK_MSG(r == (int)event && e.found_lower == lo && e.found_upper == hi && e.port.ref == ref && e.port.node == 0,
		"%s: event %d %u..%u ref %u (want %u %u..%u ref %u)", what, r, e.found_lower, e.found_upper, e.port.ref,
		event, lo, hi, ref);
	if (req)
		CHECK_MSG(!memcmp(&e.s, req, sizeof(*req)), "%s: the request comes back as sent", what);
}

static void test_topology_events(int swap)
{
	int s = topsrv();
	unsigned type = swap ? 8100 : 8000;
	int a = tsock(SOCK_RDM), b = tsock(SOCK_RDM), c = tsock(SOCK_RDM);
	CHECK_MSG(bind_seq(a, type, 10, 20, TIPC_ZONE_SCOPE) == 0, "a");
	/* Every port: the existing publication is reported at once. */
	struct tipc_subscr ports = subscr(type, 0, 100, TIPC_WAIT_FOREVER, TIPC_SUB_PORTS, "ports...", swap);
	CHECK_MSG(subscribe(s, &ports) == 28, "subscribe");
	expect_event(s, swap, TIPC_PUBLISHED, 10, 20, own_ref(a), &ports, "existing");
	CHECK_MSG(bind_seq(b, type, 50, 50, TIPC_NODE_SCOPE) == 0, "b");
	expect_event(s, swap, TIPC_PUBLISHED, 50, 50, own_ref(b), &ports, "new range");
	CHECK_MSG(bind_seq(c, type, 10, 20, TIPC_CLUSTER_SCOPE) == 0, "c");
	expect_event(s, swap, TIPC_PUBLISHED, 10, 20, own_ref(c), &ports, "second publisher of a range");
	/* Outside the subscribed range: nothing; the range is reported unclipped. */
	CHECK_MSG(bind_seq(b, type, 200, 300, TIPC_ZONE_SCOPE) == 0, "outside");
	CHECK_MSG(bind_seq(b, type, 90, 150, TIPC_ZONE_SCOPE) == 0, "overlapping");
	expect_event(s, swap, TIPC_PUBLISHED, 90, 150, own_ref(b), &ports, "overlapping range");
	CHECK_MSG(bind_seq(b, type, 50, 50, -TIPC_NODE_SCOPE) == 0, "withdraw");
	expect_event(s, swap, TIPC_WITHDRAWN, 50, 50, own_ref(b), &ports, "withdrawn");
	/* Service only: reported when the range appears and when it is gone. */
	struct tipc_subscr svc = subscr(type + 1, 0, 10, TIPC_WAIT_FOREVER, TIPC_SUB_SERVICE, "service.", swap);
	CHECK_MSG(subscribe(s, &svc) == 28, "subscribe service");
	CHECK_MSG(bind_seq(a, type + 1, 5, 5, TIPC_ZONE_SCOPE) == 0, "first publisher");
	expect_event(s, swap, TIPC_PUBLISHED, 5, 5, own_ref(a), &svc, "service appears");
	CHECK_MSG(bind_seq(c, type + 1, 5, 5, TIPC_ZONE_SCOPE) == 0, "second publisher");
	CHECK_MSG(bind_seq(a, type + 1, 5, 5, -TIPC_ZONE_SCOPE) == 0, "first withdraws");
	CHECK_MSG(bind_seq(c, type + 1, 5, 5, -TIPC_ZONE_SCOPE) == 0, "second withdraws");
	expect_event(s, swap, TIPC_WITHDRAWN, 5, 5, own_ref(c), &svc, "service gone");
	/* Timeouts: the subscription's own bounds, no port. */
	struct tipc_subscr t0 = subscr(type + 2, 7, 9, 0, TIPC_SUB_PORTS, "timeout0", swap);
	CHECK_MSG(subscribe(s, &t0) == 28, "subscribe with timeout 0");
	expect_event(s, swap, TIPC_SUBSCR_TIMEOUT, 7, 9, 0, &t0, "timeout 0");
	struct tipc_subscr t1 = subscr(type + 2, 3, 4, 50, TIPC_SUB_SERVICE, "timeout1", swap);
	CHECK_MSG(subscribe(s, &t1) == 28, "subscribe with timeout 50");
	expect_event(s, swap, TIPC_SUBSCR_TIMEOUT, 3, 4, 0, &t1, "timeout 50");
	/* A publication after its timeout is not reported; one that lives on is. */
	CHECK_MSG(bind_seq(a, type + 2, 3, 3, TIPC_ZONE_SCOPE) == 0, "after timeout");
	CHECK_MSG(bind_seq(a, type, 60, 60, TIPC_ZONE_SCOPE) == 0, "marker");
	expect_event(s, swap, TIPC_PUBLISHED, 60, 60, own_ref(a), &ports, "marker after a timed-out subscription");
	/* Closing a publisher withdraws all it published. */
	unsigned cref = own_ref(c);
	close(c);
	expect_event(s, swap, TIPC_WITHDRAWN, 10, 20, cref, &ports, "publisher closed");
	close(a);
	close(b);
	close(s);
}

/* Fix the port reference of an event we cannot know in advance. */
static void test_topology_closing_requests(void)
{
	static const struct { const char* what; unsigned lo, hi, filter; int len; } bad[] = {
		{ "filter 3", 0, 10, 3, 28 },
		{ "lower above upper", 10, 9, TIPC_SUB_PORTS, 28 },
		{ "27-byte request", 0, 10, TIPC_SUB_PORTS, 27 },
		{ "29-byte request", 0, 10, TIPC_SUB_PORTS, 29 },
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		int s = topsrv();
		char buf[32];
		struct tipc_subscr sub = subscr(8200, bad[i].lo, bad[i].hi, TIPC_WAIT_FOREVER, bad[i].filter, "bad.....", 0);
		memcpy(buf, &sub, 28);
		CHECK_MSG(err_of(send(s, buf, bad[i].len, 0)) == bad[i].len, "%s: send", bad[i].what);
		struct tipc_event e;
		CHECK_MSG(err_of(recv(s, &e, sizeof(e), 0)) == 0, "%s: connection closed", bad[i].what);
		close(s);
	}
}

static void test_topology_limit_and_cancel(void)
{
	int s = topsrv();
	char handle[9];
	for (int i = 0; i < 2000; i++) {
		snprintf(handle, sizeof(handle), "%08d", i);
		struct tipc_subscr sub = subscr(8300, i, i, TIPC_WAIT_FOREVER, TIPC_SUB_PORTS, handle, 0);
		if (subscribe(s, &sub) != 28) {
			CHECK_MSG(0, "subscription %d", i);
			break;
		}
	}
	/* The 2000 are live: a publication in the middle is reported. */
	int p = tsock(SOCK_RDM);
	CHECK_MSG(bind_seq(p, 8300, 1234, 1234, TIPC_NODE_SCOPE) == 0, "bind");
	expect_event(s, 0, TIPC_PUBLISHED, 1234, 1234, own_ref(p), NULL, "one of 2000");
	struct tipc_subscr over = subscr(8300, 5000, 5000, TIPC_WAIT_FOREVER, TIPC_SUB_PORTS, "2001st..", 0);
	CHECK_MSG(subscribe(s, &over) == 28, "2001st");
	struct tipc_event e;
	CHECK_MSG(err_of(recv(s, &e, sizeof(e), 0)) == 0, "the 2001st subscription closes the subscriber");
	close(s);
	/* Its subscriptions went with it: a new subscriber has room again. */
	s = topsrv();
	struct tipc_subscr sub = subscr(8301, 0, 10, TIPC_WAIT_FOREVER, TIPC_SUB_PORTS, "AAAAAAAA", 0);
	CHECK_MSG(subscribe(s, &sub) == 28, "subscribe");
	struct tipc_subscr marker = subscr(8302, 0, 10, TIPC_WAIT_FOREVER, TIPC_SUB_PORTS, "marker..", 0);
	CHECK_MSG(subscribe(s, &marker) == 28, "marker");
	/* A cancel differing in the handle bytes cancels nothing. */
	struct tipc_subscr cancel = sub;
	cancel.filter |= TIPC_SUB_CANCEL;
	cancel.usr_handle[7] = 'B';
	CHECK_MSG(subscribe(s, &cancel) == 28, "cancel with another handle");
	CHECK_MSG(bind_seq(p, 8301, 1, 1, TIPC_NODE_SCOPE) == 0, "bind");
	expect_event(s, 0, TIPC_PUBLISHED, 1, 1, own_ref(p), &sub, "not cancelled");
	/* The exact request cancels it: the next event is the marker's. */
	cancel.usr_handle[7] = 'A';
	CHECK_MSG(subscribe(s, &cancel) == 28, "cancel");
	CHECK_MSG(bind_seq(p, 8301, 2, 2, TIPC_NODE_SCOPE) == 0, "bind after cancel");
	CHECK_MSG(bind_seq(p, 8302, 3, 3, TIPC_NODE_SCOPE) == 0, "bind marker");
	expect_event(s, 0, TIPC_PUBLISHED, 3, 3, own_ref(p), &marker, "cancelled subscription stays quiet");
	close(p);
	close(s);
}

/* Configuration over generic netlink ------------------------------------------------------ */

static struct genl_reply_area cfg_none(unsigned short cmd) { return genl_cfg_to(0, cmd, "", 0); }

/* The reply's single TLV: its type and value (or -1 when the reply is not one TLV). */
static int reply_tlv(struct genl_reply_area r, const unsigned char** value, int* vlen)
{
	if (r.len < 4)
		return -1;
	unsigned short l, t;
	memcpy(&l, r.tlvs, 2);
	memcpy(&t, r.tlvs + 2, 2);
	l = genl_be16(l);
	t = genl_be16(t);
	if (l < 4 || ((l + 3) & ~3) != r.len)
		return -1;
	*value = r.tlvs + 4;
	*vlen = l - 4;
	return t;
}

static int is_empty(struct genl_reply_area r) { return !r.nl_error && r.len == 0; }

static int is_error(struct genl_reply_area r, const char* text)
{
	const unsigned char* v;
	int n;
	return reply_tlv(r, &v, &n) == TIPC_TLV_ERROR_STRING && n == (int)strlen(text) + 1 && !memcmp(v, text, n);
}

static int is_text(struct genl_reply_area r, const char* text)
{
	const unsigned char* v;
	int n;
	return reply_tlv(r, &v, &n) == TIPC_TLV_ULTRA_STRING && n == (int)strlen(text) + 1 && !memcmp(v, text, n);
}

static const char* text_of(struct genl_reply_area r)
{
	static char t[40000];
	const unsigned char* v;
	int n;
	t[0] = 0;
	if (reply_tlv(r, &v, &n) >= 0 && n > 0 && n < (int)sizeof(t)) {
		memcpy(t, v, n);
		t[n - 1] = 0;
	}
	return t;
}

static int is_u32(struct genl_reply_area r, unsigned want)
{
	const unsigned char* v;
	int n;
	unsigned got;
	if (reply_tlv(r, &v, &n) != TIPC_TLV_UNSIGNED || n != 4)
		return 0;
	memcpy(&got, v, 4);
	return genl_be32(got) == want;
}

static void test_config_commands(void)
{
	/* Queries. */
	CHECK_MSG(is_empty(cfg_none(0x0000)), "no-op");
	CHECK_MSG(is_empty(genl_cfg_u32(0x0001, TIPC_TLV_NET_ADDR, 0)), "nodes (none in single-node mode)");
	CHECK_MSG(is_error(genl_cfg_u32(0x0001, TIPC_TLV_NET_ADDR, 0x01000005), "\x85 (network address)"), "nodes of 1.0.5");
	CHECK_MSG(is_error(cfg_none(0x0001), "\x80"), "nodes without a domain");
	CHECK_MSG(is_empty(cfg_none(0x0002)), "media (none registered)");
	CHECK_MSG(is_empty(cfg_none(0x0003)), "bearers (none)");
	CHECK_MSG(is_empty(genl_cfg_u32(0x0004, TIPC_TLV_NET_ADDR, 0x01001000)), "links");
	CHECK_MSG(is_error(genl_cfg_u32(0x0004, TIPC_TLV_UNSIGNED, 0), "\x80"), "links with a wrong TLV type");
	CHECK_MSG(is_error(genl_cfg_str(0x000B, TIPC_TLV_LINK_NAME, "", 0, "multicast-link"), "link not found"), "link stats");
	CHECK_MSG(is_error(genl_cfg_str(0x410C, TIPC_TLV_LINK_NAME, "", 0, "1.1.1:eth0-1.1.2:eth0"), "link not found"),
		"reset link stats");
	static const struct { unsigned short cmd; unsigned value; } gets[] = { { 0x4003, 1 }, { 0x4004, 8191 },
		{ 0x4005, 10000 }, { 0x4006, 2000 }, { 0x4007, 3 }, { 0x4008, 1 }, { 0x4009, 255 }, { 0x400A, 0 },
		{ 0x400B, 4711 } };
	for (unsigned i = 0; i < sizeof(gets) / sizeof(gets[0]); i++)
		CHECK_MSG(is_u32(cfg_none(gets[i].cmd), gets[i].value), "get %#x", gets[i].cmd);
	/* Bearers and links do not exist without network mode. */
	unsigned cfgv[2] = { genl_be32(10), 0 };
	CHECK_MSG(is_error(genl_cfg_str(0x4101, TIPC_TLV_BEARER_CONFIG, cfgv, 8, "eth:eth0"), "unable to enable bearer"),
		"enable bearer");
	CHECK_MSG(is_error(genl_cfg_str(0x4102, TIPC_TLV_BEARER_NAME, "", 0, "eth:eth0"), "unable to disable bearer"),
		"disable bearer");
	unsigned lv = genl_be32(1000);
	for (unsigned short cmd = 0x4107; cmd <= 0x4109; cmd++) {
		CHECK_MSG(is_error(genl_cfg_str(cmd, TIPC_TLV_LINK_CONFIG, &lv, 4, "multicast-link"),
			"\x84 (cannot change setting on broadcast link)"), "%#x on the broadcast link", cmd);
		CHECK_MSG(is_error(genl_cfg_str(cmd, TIPC_TLV_LINK_CONFIG, &lv, 4, "1.1.1:eth0-1.1.2:eth0"), "link not found"),
			"%#x on an unknown link", cmd);
	}
	/* Settings: a value equal to the current one always succeeds. */
	static const struct { unsigned short cmd; unsigned value; const char* want; } sets[] = {
		{ 0x8004, 8191, NULL }, { 0x8004, 5000, "\x84 (cannot change max ports while TIPC is active)" },
		{ 0x8004, 100, "\x85 (max ports must be 127-65535)" }, { 0x8004, 65536, "\x85 (max ports must be 127-65535)" },
		{ 0x8005, 0, "\x85 (max publications must be 1-65535)" }, { 0x8005, 20000, NULL }, { 0x8005, 10000, NULL },
		{ 0x8006, 0, "\x85 (max subscriptions must be 1-65535" }, { 0x8006, 70000, "\x85 (max subscriptions must be 1-65535" },
		{ 0x8006, 2000, NULL },
		{ 0x8007, 256, "\x85 (max zones must be 1-255)" }, { 0x8007, 4, NULL }, { 0x8007, 3, NULL },
		{ 0x8008, 2, "\x85 (max clusters fixed at 1)" }, { 0x8008, 1, NULL },
		{ 0x8009, 2048, "\x85 (max nodes must be 8-2047)" }, { 0x8009, 7, "\x85 (max nodes must be 8-2047)" },
		{ 0x8009, 255, NULL }, { 0x8009, 300, NULL }, { 0x8009, 255, NULL },
		{ 0x800A, 1, "\x84 (max secondary nodes fixed at 0)" }, { 0x800A, 0, NULL },
		{ 0x800B, 10000, "\x85 (network id must be 1-9999)" }, { 0x800B, 0, "\x85 (network id must be 1-9999)" },
		{ 0x800B, 4711, NULL },
		{ 0x8003, 0, NULL }, { 0x8003, 7, NULL },
	};
	for (unsigned i = 0; i < sizeof(sets) / sizeof(sets[0]); i++) {
		struct genl_reply_area r = genl_cfg_u32(sets[i].cmd, TIPC_TLV_UNSIGNED, sets[i].value);
		CHECK_MSG(sets[i].want ? is_error(r, sets[i].want) : is_empty(r), "set %#x to %u: %s", sets[i].cmd,
			sets[i].value, text_of(r));
	}
	CHECK_MSG(is_u32(cfg_none(0x4009), 255), "max nodes after the sets");
	CHECK_MSG(is_u32(cfg_none(0x4003), 1), "remote management turned on by a non-zero value");
	/* The node address: the own one is no change, an invalid one is refused. */
	CHECK_MSG(is_empty(genl_cfg_u32(0x8001, TIPC_TLV_NET_ADDR, 0)), "own address");
	CHECK_MSG(is_error(genl_cfg_u32(0x8001, TIPC_TLV_NET_ADDR, 0x01000005), "\x85 (node address)"), "address 1.0.5");
	CHECK_MSG(is_error(genl_cfg_u32(0x8001, TIPC_TLV_NET_ADDR, 0x01001000), "\x85 (node address)"), "address 1.1.0");
	CHECK_MSG(is_error(cfg_none(0x000F), "\x84 (unknown command)"), "command 0x000F");
	CHECK_MSG(is_error(cfg_none(0x7777), "\x84 (unknown command)"), "command 0x7777");
	CHECK_MSG(is_error(cfg_none(0xC001), "\x81"), "command 0xC001");
}

static void test_config_log(void)
{
	CHECK_MSG(is_text(cfg_none(0x410B), "log not activated\n"), "log at start-up");
	CHECK_MSG(is_error(genl_cfg_u32(0x410A, TIPC_TLV_UNSIGNED, 32769), "\x85 (log size must be 0-32768)"), "log 32769");
	unsigned char area[4];
	genl_tlv_put(area, TIPC_TLV_UNSIGNED, "", 0);
	CHECK_MSG(is_error(genl_cfg_to(0, 0x410A, area, 4), "\x80"), "log size TLV of length 4");
	CHECK_MSG(is_empty(genl_cfg_u32(0x410A, TIPC_TLV_UNSIGNED, 10)), "log size 10");
	CHECK_MSG(is_text(cfg_none(0x410B), "log is empty\n"), "new log");
	/* TIPC's warnings go to the log: a 64-byte log keeps the last 63
	 * characters, the dump marks the overflow, and empties it. */
	int s = tsock(SOCK_RDM);
	CHECK_MSG(bind_seq(s, 9600, 0, 9, TIPC_ZONE_SCOPE) == 0 && bind_seq(s, 9600, 5, 15, TIPC_ZONE_SCOPE) == -EINVAL,
		"overlap");
	const char* msg = "<4>TIPC: Cannot publish {9600,5,15}, overlap error\n";
	CHECK_MSG(is_text(cfg_none(0x410B), msg), "log holds the warning: %s", text_of(cfg_none(0x410B)));
	CHECK_MSG(bind_seq(s, 9600, 5, 15, TIPC_ZONE_SCOPE) == -EINVAL && bind_seq(s, 9600, 5, 15, TIPC_ZONE_SCOPE) == -EINVAL,
		"two more");
	/* Two messages of 51 characters wrap the ring: the last 62 characters
	 * survive, in order. */
	char two[128], expect[128];
	snprintf(two, sizeof(two), "%s%s", msg, msg);
	snprintf(expect, sizeof(expect), "%s", two + strlen(two) - 62);
	const char* dump = text_of(cfg_none(0x410B));
	CHECK_MSG(!strcmp(dump, expect), "wrapped log: [%s]", dump);
	CHECK_MSG(is_text(cfg_none(0x410B), "log is empty\n"), "second dump");
	CHECK_MSG(is_empty(genl_cfg_u32(0x410A, TIPC_TLV_UNSIGNED, 0)), "log size 0");
	CHECK_MSG(is_text(cfg_none(0x410B), "log not activated\n"), "log removed");
	close(s);
}

static void test_config_name_table_and_ports(void)
{
	int a = tsock(SOCK_RDM), b = tsock(SOCK_RDM);
	unsigned ra = own_ref(a), rb = own_ref(b);
	CHECK_MSG(bind_seq(a, 9500, 0, 9, TIPC_ZONE_SCOPE) == 0, "a 0-9");
	CHECK_MSG(bind_seq(b, 9500, 0, 9, TIPC_NODE_SCOPE) == 0, "b 0-9");
	CHECK_MSG(bind_seq(a, 9500, 20, 20, TIPC_CLUSTER_SCOPE) == 0, "a 20");
	char want[4][1024];
	snprintf(want[0], 1024, "Type       \n-----------\n9500      \n");
	snprintf(want[1], 1024,
		"Type       Lower      Upper      \n-------------------------------- \n"
		"9500       0          9          \n           20         20         \n");
	char ida[32], idb[32];
	snprintf(ida, sizeof(ida), "<0.0.0:%u>", ra);
	snprintf(idb, sizeof(idb), "<0.0.0:%u>", rb);
	snprintf(want[2], 1024,
		"Type       Lower      Upper      Port Identity              \n"
		"-------------------------------- -------------------------- \n"
		"9500       0          9          %-26s \n%33s%-26s \n           20         20         %-26s \n", ida, " ",
		idb, ida);
	snprintf(want[3], 1024,
		"Type       Lower      Upper      Port Identity              Publication\n"
		"-------------------------------- -------------------------- ------------------\n"
		"9500       0          9          %-26s %-10u zone\n%33s%-26s %-10u node\n"
		"           20         20         %-26s %-10u cluster\n",
		ida, ra + 1, " ", idb, rb + 1, ida, ra + 2);
	for (int depth = 1; depth <= 4; depth++) {
		unsigned q[4] = { genl_be32(depth), genl_be32(9500), 0, genl_be32(~0u) };
		unsigned char area[32];
		struct genl_reply_area r = genl_cfg_to(0, 0x0005, area, genl_tlv_put(area, TIPC_TLV_NAME_TBL_QUERY, q, 16));
		CHECK_MSG(is_text(r, want[depth - 1]), "depth %d:\n%s\nwanted\n%s", depth, text_of(r), want[depth - 1]);
	}
	/* A range selects sub-sequences; depth 0 prints nothing; a bad range; all types. */
	unsigned q[4] = { genl_be32(2), genl_be32(9500), genl_be32(15), genl_be32(25) };
	unsigned char area[32];
	CHECK_MSG(is_text(genl_cfg_to(0, 0x0005, area, genl_tlv_put(area, TIPC_TLV_NAME_TBL_QUERY, q, 16)),
		"Type       Lower      Upper      \n-------------------------------- \n9500       20         20         \n"),
		"range 15-25");
	q[0] = 0;
	CHECK_MSG(is_text(genl_cfg_to(0, 0x0005, area, genl_tlv_put(area, TIPC_TLV_NAME_TBL_QUERY, q, 16)), ""), "depth 0");
	q[0] = genl_be32(2);
	q[2] = genl_be32(30);
	CHECK_MSG(is_text(genl_cfg_to(0, 0x0005, area, genl_tlv_put(area, TIPC_TLV_NAME_TBL_QUERY, q, 16)),
		"invalid name sequence specified\n"), "upper below lower");
	q[0] = genl_be32(0x80000001);
	const char* all = text_of(genl_cfg_to(0, 0x0005, area, genl_tlv_put(area, TIPC_TLV_NAME_TBL_QUERY, q, 16)));
	CHECK_MSG(strstr(all, "\n0         \n") && strstr(all, "\n1         \n") && strstr(all, "\n9500      \n"),
		"all types:\n%s", all);
	CHECK_MSG(is_error(genl_cfg_to(0, 0x0005, area, genl_tlv_put(area, TIPC_TLV_NAME_TBL_QUERY, q, 12)), "\x80"),
		"a 12-byte query");
	/* The port list: the sockets' own lines. */
	int c = tsock(SOCK_SEQPACKET), l = tsock(SOCK_SEQPACKET);
	CHECK_MSG(bind_seq(l, 9501, 1, 1, TIPC_NODE_SCOPE) == 0 && listen(l, 1) == 0, "listener");
	struct sockaddr_tipc n = name_addr(9501, 1);
	CHECK_MSG(err_of(sendto(c, "x", 1, 0, (struct sockaddr*)&n, sizeof(n))) == 1, "connect by a message");
	int s = err_of(accept(l, NULL, NULL));
	CHECK_MSG(err_of(send(s, "y", 1, 0)) == 1 && err_of(recv(c, area, 4, 0)) == 1, "connected");
	const char* ports = text_of(cfg_none(0x0006));
	char line[128];
	snprintf(line, sizeof(line), "%-10u: bound to {9500,0,9} {9500,20}\n", ra);
	CHECK_MSG(strstr(ports, line), "port list lacks [%s]:\n%s", line, ports);
	snprintf(line, sizeof(line), "%-10u: bound to {9500,0,9}\n", rb);
	CHECK_MSG(strstr(ports, line), "port list lacks [%s]", line);
	snprintf(line, sizeof(line), "%-10u: connected to <0.0.0:%u> via {9501,1}\n", own_ref(c), own_ref(s));
	CHECK_MSG(strstr(ports, line), "port list lacks [%s]", line);
	snprintf(line, sizeof(line), "%-10u: connected to <0.0.0:%u> via {9501,1}\n", own_ref(s), own_ref(c));
	CHECK_MSG(strstr(ports, line), "port list lacks [%s]", line);
	close(a);
	close(b);
	close(c);
	close(s);
	close(l);
}

static void test_config_privileges_and_remote(void)
{
	/* Remote requests (the family header names another node). */
	unsigned other = 0x01001002;
	unsigned char area[8];
	unsigned v = genl_be32(9000);
	CHECK_MSG(is_error(genl_cfg_to(other, 0x8004, area, genl_tlv_put(area, TIPC_TLV_UNSIGNED, &v, 4)),
		"\x84 (cannot be done remotely)"), "remote 0x8004");
	CHECK_MSG(is_error(genl_cfg_to(other, 0x4003, "", 0), "\x82"), "remote 0x4003 without a zone master");
	v = 0;
	CHECK_MSG(is_empty(genl_cfg_to(other, 0x0001, area, genl_tlv_put(area, TIPC_TLV_NET_ADDR, &v, 4))), "remote 0x0001");
	CHECK_MSG(is_empty(genl_cfg_u32(0x8003, TIPC_TLV_UNSIGNED, 0)), "remote management off");
	CHECK_MSG(is_error(genl_cfg_to(other, 0x0001, area, genl_tlv_put(area, TIPC_TLV_NET_ADDR, &v, 4)), "\x83"),
		"remote 0x0001 with remote management off");
	CHECK_MSG(is_empty(genl_cfg_u32(0x8003, TIPC_TLV_UNSIGNED, 1)), "remote management on");
	/* An unprivileged caller: commands with either top bit are refused. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000))
			_exit(9);
		int bad = 0;
		bad |= !is_error(genl_cfg_u32(0x8004, TIPC_TLV_UNSIGNED, 8191), "\x81") << 0;
		bad |= !is_error(cfg_none(0x4003), "\x81") << 1;
		bad |= !is_empty(cfg_none(0x0000)) << 2;
		bad |= !is_error(cfg_none(0x410B), "\x81") << 4;
		/* The configuration port refuses the same from a socket. */
		int s = socket(AF_TIPC, SOCK_RDM, 0);
		struct tipc_cfg_msg_hdr h = { genl_be32(16), genl_be16(0x8004), genl_be16(TCM_F_REQUEST), { 0 } };
		struct sockaddr_tipc n = name_addr(TIPC_CFG_SRV, 0);
		bad |= (sendto(s, &h, 16, 0, (struct sockaddr*)&n, sizeof(n)) != -1 || errno != EACCES) << 5;
		h.tcm_type = genl_be16(0x0004);
		bad |= (sendto(s, &h, 16, 0, (struct sockaddr*)&n, sizeof(n)) != 16) << 6;
		_exit(bad);
	}
	int status;
	CHECK_MSG(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "non-admin: %x",
		WEXITSTATUS(status));
}

static void test_config_malformed(void)
{
	unsigned char area[64];
	/* A TLV longer than the area, a short area, a wrong type, a TLV too
	 * short for its value, strings without a terminator. */
	unsigned v = genl_be32(4);
	genl_tlv_put(area, TIPC_TLV_UNSIGNED, &v, 4);
	area[1] = 100;
	CHECK_MSG(is_error(genl_cfg_to(0, 0x8005, area, 8), "\x80"), "TLV length beyond the area");
	CHECK_MSG(is_error(genl_cfg_to(0, 0x8005, area, 2), "\x80"), "2-byte area");
	for (int len = 0; len < 8; len++) {
		genl_tlv_put(area, TIPC_TLV_UNSIGNED, &v, 4);
		unsigned short l = genl_be16(len);
		memcpy(area, &l, 2);
		struct genl_reply_area r = genl_cfg_to(0, 0x8005, area, 8);
		CHECK_MSG(len == 8 || is_error(r, "\x80"), "TLV length %d: %s", len, text_of(r));
	}
	genl_tlv_put(area, TIPC_TLV_NET_ADDR, &v, 2);
	CHECK_MSG(is_error(genl_cfg_to(0, 0x8001, area, 8), "\x80"), "a 2-byte address");
	unsigned cfgv[2] = { genl_be32(10), 0 };
	genl_tlv_put(area, TIPC_TLV_BEARER_CONFIG, cfgv, 8);
	CHECK_MSG(is_error(genl_cfg_to(0, 0x4101, area, 12), "\x80"), "bearer config without a name");
	unsigned char noterm[40];
	memcpy(noterm, cfgv, 8);
	memset(noterm + 8, 'e', 32);
	CHECK_MSG(is_error(genl_cfg_to(0, 0x4101, area, genl_tlv_put(area, TIPC_TLV_BEARER_CONFIG, noterm, 40)), "\x80"),
		"bearer name without a terminator");
	CHECK_MSG(is_error(genl_cfg_to(0, 0x4102, area, genl_tlv_put(area, TIPC_TLV_BEARER_NAME, noterm + 8, 32)), "\x80"),
		"bearer name TLV without a terminator");
	CHECK_MSG(is_error(genl_cfg_to(0, 0x000B, area, genl_tlv_put(area, TIPC_TLV_LINK_NAME, noterm + 8, 20)), "\x80"),
		"link name without a terminator");
	memset(noterm + 4, 'l', 4);
	CHECK_MSG(is_error(genl_cfg_to(0, 0x4107, area, genl_tlv_put(area, TIPC_TLV_LINK_CONFIG, noterm, 24)), "\x80"),
		"link config name without a terminator");
	CHECK_MSG(is_error(genl_cfg_to(0, 0x000B, area, genl_tlv_put(area, TIPC_TLV_LINK_NAME, "", 0)), "\x80"), "empty link name");
	/* Netlink messages shorter than their 28 header bytes are refused. */
	for (int len = 16; len < 28; len += 4) {
		unsigned char req[28];
		memset(req, 0, sizeof(req));
		struct genl_nlmsghdr* n = (struct genl_nlmsghdr*)req;
		n->len = len;
		n->type = genl_tipc_family;
		n->flags = GENL_NLM_F_REQUEST;
		n->seq = genl_seq++;
		req[16] = 1;
		req[17] = 1;
		CHECK_MSG(send(genl_fd, req, len, 0) == len, "send %d", len);
		int r = recv(genl_fd, genl_reply, sizeof(genl_reply), 0);
		int err = 0;
		if (r >= 20)
			memcpy(&err, genl_reply + 16, 4);
		CHECK_MSG(r >= 20 && ((struct genl_nlmsghdr*)genl_reply)->type == GENL_NLMSG_ERROR && err == -EINVAL,
			"%d-byte message: %d %d", len, r, err);
	}
}

/* Seeded random requests from root: every answer is a well-formed reply. */
static void test_config_random(unsigned seed, int count)
{
	static const unsigned short cmds[] = { 0x0000, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x000B, 0x4003,
		0x4004, 0x4005, 0x4006, 0x4007, 0x4008, 0x4009, 0x400A, 0x400B, 0x4101, 0x4102, 0x4107, 0x4108, 0x4109,
		0x410A, 0x410B, 0x410C, 0x8001, 0x8003, 0x8004, 0x8005, 0x8006, 0x8007, 0x8008, 0x8009, 0x800A, 0x800B,
		0xC001, 0x1234 };
	srand(seed);
	int well_formed = 0;
	for (int i = 0; i < count; i++) {
		unsigned char area[128];
		int len = rand() % 100;
		for (int k = 0; k < len; k++)
			area[k] = rand();
		if (len >= 4 && rand() % 2) {
			/* A plausible header: the right length or near it, a real type. */
			unsigned short l = genl_be16((rand() % 2) ? len : rand() % (len + 8));
			unsigned short t = genl_be16(rand() % 27);
			memcpy(area, &l, 2);
			memcpy(area + 2, &t, 2);
		}
		unsigned short cmd = cmds[rand() % (sizeof(cmds) / sizeof(cmds[0]))];
		struct genl_reply_area r = genl_cfg_to(rand() % 4 ? 0 : 0x01001001, cmd, area, len);
		int ok = r.nl_error == 0 && r.len >= 0;
		for (int off = 0; ok && off < r.len;) {
			unsigned short l;
			memcpy(&l, r.tlvs + off, 2);
			l = genl_be16(l);
			if (l < 4 || off + ((l + 3) & ~3) > r.len)
				ok = 0;
			off += (l + 3) & ~3;
		}
		well_formed += ok;
		if (!ok)
			printf("random request %d: command %#x, %d bytes: reply %d/%d\n", i, cmd, len, r.nl_error, r.len);
	}
	CHECK_MSG(well_formed == count, "%d of %d replies well formed (seed %u)", well_formed, count, seed);
	/* Put back what the requests may have changed. */
	static const struct { unsigned short cmd; unsigned value; } restore[] = { { 0x8003, 1 }, { 0x8005, 10000 },
		{ 0x8006, 2000 }, { 0x8007, 3 }, { 0x8009, 255 }, { 0x800B, 4711 }, { 0x410A, 0 } };
	for (unsigned i = 0; i < sizeof(restore) / sizeof(restore[0]); i++)
		CHECK_MSG(is_empty(genl_cfg_u32(restore[i].cmd, TIPC_TLV_UNSIGNED, restore[i].value)), "restore %#x",
			restore[i].cmd);
}

/* Configuration through the port (name type 0, instance the own address). */
static void test_config_port(void)
{
	int s = tsock(SOCK_RDM);
	struct sockaddr_tipc n = name_addr(TIPC_CFG_SRV, 0);
	unsigned char req[64];
	static unsigned char rep[8192];
	struct tipc_cfg_msg_hdr h = { genl_be32(17), genl_be16(0x4004), genl_be16(TCM_F_REQUEST), { 0 } };
	memset(req, 0, sizeof(req));
	memcpy(req, &h, 16);
	/* 17 bytes with header length 17: discarded; 20 bytes: accepted. */
	CHECK_MSG(err_of(sendto(s, req, 17, 0, (struct sockaddr*)&n, sizeof(n))) == 17, "17-byte request");
	h.tcm_type = genl_be16(0x4009);
	memcpy(req, &h, 16);
	CHECK_MSG(err_of(sendto(s, req, 20, 0, (struct sockaddr*)&n, sizeof(n))) == 20, "20-byte request");
	struct sockaddr_tipc from;
	socklen_t flen = sizeof(from);
	int r = err_of(recvfrom(s, rep, sizeof(rep), 0, (struct sockaddr*)&from, &flen));
	struct tipc_cfg_msg_hdr rh;
	memcpy(&rh, rep, 16);
	unsigned value = 0;
	memcpy(&value, rep + 20, 4);
	CHECK_MSG(r == 24 && genl_be32(rh.tcm_len) == 24 && genl_be16(rh.tcm_type) == 0x4009 && rh.tcm_flags == 0 &&
		genl_be32(value) == 255, "reply to the 20-byte request: %d bytes, command %#x", r, genl_be16(rh.tcm_type));
	/* A request with a TLV, and a wrong flag word. */
	unsigned q[4] = { genl_be32(1), genl_be32(0), 0, genl_be32(~0u) };
	int tl = genl_tlv_put(req + 16, TIPC_TLV_NAME_TBL_QUERY, q, 16);
	h.tcm_len = genl_be32(16 + tl);
	h.tcm_type = genl_be16(0x0005);
	h.tcm_flags = 0;
	memcpy(req, &h, 16);
	CHECK_MSG(err_of(sendto(s, req, 16 + tl, 0, (struct sockaddr*)&n, sizeof(n))) == 16 + tl, "not a request");
	h.tcm_flags = genl_be16(TCM_F_REQUEST);
	memcpy(req, &h, 16);
	CHECK_MSG(err_of(sendto(s, req, 16 + tl, 0, (struct sockaddr*)&n, sizeof(n))) == 16 + tl, "name table request");
	r = err_of(recv(s, rep, sizeof(rep), 0));
	memcpy(&rh, rep, 16);
	CHECK_MSG(r > 20 && genl_be16(rh.tcm_type) == 0x0005 && genl_be32(rh.tcm_len) == (unsigned)r &&
		!memcmp(rep + 20, "Type       \n-----------\n0         \n", 34), "name table through the port: %d", r);
	close(s);
}

int main(int argc, char** argv)
{
	unsigned seed = argc > 1 ? strtoul(argv[1], 0, 0) : 20261228;
	CHECK_MSG(genl_open() == 0, "netlink socket and family");
	CHECK_MSG(genl_tipc_family >= 16, "family \"TIPC\" resolved to %u", genl_tipc_family);
	test_topology_events(0);
	test_topology_events(1);
	test_topology_closing_requests();
	test_topology_limit_and_cancel();
	test_config_commands();
	test_config_log();
	test_config_name_table_and_ports();
	test_config_privileges_and_remote();
	test_config_malformed();
	test_config_port();
	test_config_random(seed, 500);
	printf("l_tipc_services: %d failures\n", failures);
	return failures != 0;
}
