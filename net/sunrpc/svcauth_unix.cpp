// The two caches of AUTH_UNIX service: "auth.unix.ip" maps a program class
// and a client address to its domain, "auth.unix.gid" a uid to its
// supplementary groups.  Both are answered by the agent through the
// upcall cache framework; the flavours resolve a request's client from the
// first (remembered per connection) and its groups from the second.
#include <zuvex/sunrpc/cache.h>
#include <zuvex/sunrpc/svc.h>
#include <zuvex/bug.h>
#include <zuvex/ctype.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/user_account.h>

namespace {

// Resolves a client address to its domain and a uid to its groups through two caches built on one
// framework. A lookup makes a key on the stack and asks the framework for the matching entry, and
// cache_check then tells whether its content can be used. The parse callbacks turn the agent's
// answers into updates of those entries. An entry owns a reference to its domain or group set
// while it is valid and not negative, and the put callbacks depend on that.
// svcauth_unix_caches_init has to run before the rest, as it fills in both cache descriptors.
constexpr unsigned IP_HASHBITS = 8, IP_HASHMAX = 1u << IP_HASHBITS;
constexpr unsigned GID_HASHBITS = 8, GID_HASHMAX = 1u << GID_HASHBITS;
constexpr size_t IP_CLASS_LEN = 8;
// An expiry that never comes (the largest 32-bit time).
constexpr long CACHE_NEVER = 0x7fffffff;
// The most groups a downcall may give one uid.
constexpr int UNIX_GID_MAX = 8192;
constexpr char IP_MAP_CLASS_NFSD[] = "nfsd";

// The key is m_class with m_addr; m_client and m_add_change are content and mean something only
// once the entry is usable. m_add_change records the domain's addr_changes at the time of mapping,
// for auth_unix_lookup to compare.
struct ip_map {
	cache_head h;
	char m_class[IP_CLASS_LEN];
	u32 m_addr[4];   // IPv6 form, network order; IPv4 mapped
	unix_domain* m_client;
	int m_add_change;
};

// uid is the key. gi is a counted reference, present once the entry is usable.
struct unix_gid {
	cache_head h;
	uid_t uid;
	group_set* gi;
};

cache_head* ip_table[IP_HASHMAX];
cache_head* gid_table[GID_HASHMAX];

// Takes addr in network order and stores it unchanged, so IPv4 and IPv6 clients share one key
// format.
void map_v4(u32 addr, u32* a6)
{
	a6[0] = 0;
	a6[1] = 0;
	a6[2] = htonl(0x0000ffff);
	a6[3] = addr;
}
bool is_v4_mapped(const u32* a6) { return a6[0] == 0 && a6[1] == 0 && a6[2] == htonl(0x0000ffff); }

u32 hash_ip(u32 ip)
{
	u32 hash = ip ^ (ip >> 16);
	return (hash ^ (hash >> 8)) & 0xff;
}
u32 hash_ip6(const u32* a6) { return hash_ip(a6[0]) ^ hash_ip(a6[1]) ^ hash_ip(a6[2]) ^ hash_ip(a6[3]); }
// Both operands are 8 bits wide, so their XOR stays within ip_table.
int ip_map_hash(const char* cls, const u32* a6) { return static_cast<int>(svc_string_hash(cls, IP_HASHBITS) ^ hash_ip6(a6)); }
// Multiplies modulo 2^32 and keeps the top 8 bits: uid 1 lands in slot 0x9e, uid 256 in slot 0x37.
int gid_hash(uid_t uid) { return static_cast<int>((static_cast<u32>(uid) * 0x9E370001u) >> (32 - GID_HASHBITS)); }

ip_map* to_ip_map(cache_head* h) { return container_of(h, &ip_map::h); }
unix_gid* to_unix_gid(cache_head* h) { return container_of(h, &unix_gid::h); }
bool usable(const cache_head* h) { return test_bit(CACHE_VALID, &h->flags) && !test_bit(CACHE_NEGATIVE, &h->flags); }

void ip_map_put(kref* ref)
{
	cache_head* h = container_of(ref, &cache_head::ref);
	ip_map* im = to_ip_map(h);
	// An entry that was never filled in, or is negative, has no domain reference to give back, and
	// its m_client may be null.
	if (usable(h))
		auth_domain_put(&im->m_client->h);
	kfree(im);
}

cache_head* ip_map_alloc()
{
	ip_map* im = kzalloc_obj<ip_map>(GFP_KERNEL);
	return im ? &im->h : nullptr;
}

int ip_map_match(cache_head* corig, cache_head* cnew)
{
	ip_map* orig = to_ip_map(corig);
	ip_map* n = to_ip_map(cnew);
	return !strcmp(orig->m_class, n->m_class) && !memcmp(orig->m_addr, n->m_addr, sizeof(orig->m_addr));
}

void ip_map_init(cache_head* cnew, cache_head* citem)
{
	ip_map* n = to_ip_map(cnew);
	ip_map* item = to_ip_map(citem);
	strlcpy(n->m_class, item->m_class, sizeof(n->m_class));
	memcpy(n->m_addr, item->m_addr, sizeof(n->m_addr));
}

// The entry takes a domain reference of its own; the source item merely borrows the caller's.
void ip_map_update_content(cache_head* cnew, cache_head* citem)
{
	ip_map* n = to_ip_map(cnew);
	ip_map* item = to_ip_map(citem);
	kref_get(&item->m_client->h.ref);
	n->m_client = item->m_client;
	n->m_add_change = item->m_add_change;
}

void format_addr(char* buf, size_t len, const u32* a6)
{
	if (is_v4_mapped(a6)) {
		snprintf(buf, len, "%pI4", &a6[3]);
		return;
	}
	const auto* b = reinterpret_cast<const u8*>(a6);
	snprintf(buf, len, "%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x:%02x%02x", b[0], b[1], b[2],
		b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

void ip_map_request(cache_detail*, cache_head* h, char** bpp, int* blen)
{
	ip_map* im = to_ip_map(h);
	// Eight groups of four digits and seven colons make 39 characters, plus the terminator.
	char text_addr[40];
	format_addr(text_addr, sizeof(text_addr), im->m_addr);
	qword_add(bpp, blen, im->m_class);
	qword_add(bpp, blen, text_addr);
	// qword_add leaves a space after each word; the last one becomes the newline that ends the
	// request. A negative length means the buffer ran out, and then nothing is patched.
	if (*blen >= 0)
		(*bpp)[-1] = '\n';
}

cache_detail ip_map_cache;

ip_map* ip_map_lookup(const char* cls, const u32* a6)
{
	ip_map ip = {};
	strlcpy(ip.m_class, cls, sizeof(ip.m_class));
	memcpy(ip.m_addr, a6, sizeof(ip.m_addr));
	cache_head* ch = sunrpc_cache_lookup(&ip_map_cache, &ip.h, ip_map_hash(cls, a6));
	return ch ? to_ip_map(ch) : nullptr;
}

// A null udom records that the address has no domain. The item on the stack carries just the
// content; the key comes from ipm, which also supplies the hash.
int ip_map_update(ip_map* ipm, unix_domain* udom, long expiry)
{
	ip_map ip = {};
	ip.m_client = udom;
	ip.h.flags = 0;
	if (!udom) {
		set_bit(CACHE_NEGATIVE, &ip.h.flags);
	} else {
		// With addr_changes at 5, an ordinary mapping stores 5 and is outdated once forget_old
		// makes it 6. A permanent one stores 6 and is outdated at 7.
		ip.m_add_change = udom->addr_changes;
		// A permanent mapping outlives one forget_old.
		if (expiry == CACHE_NEVER)
			ip.m_add_change++;
	}
	ip.h.expiry_time = expiry;
	cache_head* ch = sunrpc_cache_update(&ip_map_cache, &ip.h, &ipm->h, ip_map_hash(ipm->m_class, ipm->m_addr));
	if (!ch)
		return -ENOMEM;
	cache_put(ch, &ip_map_cache);
	return 0;
}

// Dotted IPv4 (each part 0..255) or eight colon-separated groups of up to
// four hex digits, nothing after.
bool parse_addr(const char* s, u32* a6)
{
	u32 parts[4];
	const char* p = s;
	bool v4 = true;
	for (int i = 0; i < 4 && v4; i++) {
		if (!isdigit(*p)) {
			v4 = false;
			break;
		}
		u32 v = 0;
		int digits = 0;
		// Stopping at four digits keeps v below 10000, so it cannot overflow; a longer run is
		// caught by the isdigit test that follows.
		while (isdigit(*p) && digits < 4) {
			v = v * 10 + static_cast<u32>(*p++ - '0');
			digits++;
		}
		if (v > 255 || isdigit(*p) || (i < 3 && *p++ != '.'))
			v4 = false;
		parts[i] = v;
	}
	// Text that fails as IPv4, or has something after the fourth part, is tried again from its
	// start as IPv6.
	if (v4 && *p == 0) {
		map_v4(htonl((parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3]), a6);
		return true;
	}
	u16 groups[8];
	p = s;
	for (int i = 0; i < 8; i++) {
		int digits = 0;
		u32 v = 0;
		while (isxdigit(*p) && digits < 4) {
			v = v * 16 + static_cast<u32>(isdigit(*p) ? *p - '0' : (tolower(*p) - 'a' + 10));
			p++;
			digits++;
		}
		// An empty group is refused, so the shortened "::" form is not accepted. A fifth hex digit
		// is refused too.
		if (!digits || isxdigit(*p))
			return false;
		groups[i] = static_cast<u16>(v);
		if (i < 7 && *p++ != ':')
			return false;
	}
	if (*p)
		return false;
	// Joins two 16-bit groups into one network-order word, giving the layout map_v4 produces. Thus
	// 0:0:0:0:0:ffff:c0a8:010a yields the same key as 192.168.1.10.
	for (int i = 0; i < 4; i++)
		a6[i] = htonl((static_cast<u32>(groups[2 * i]) << 16) | groups[2 * i + 1]);
	return true;
}

// Reads one line from the agent: class, address, expiry and an optional domain name. The newline
// is required and is overwritten to terminate the string.
int ip_map_parse(cache_detail*, char* mesg, int mlen)
{
	if (mlen < 1 || mesg[mlen - 1] != '\n')
		return -EINVAL;
	mesg[mlen - 1] = 0;
	char cls[IP_CLASS_LEN];
	int len = qword_get(&mesg, cls, sizeof(cls));
	if (len <= 0)
		return -EINVAL;
	// Words are decoded in place: buf stays at this position while mesg moves on, so the domain
	// name later overwrites the address text, which has been parsed by then.
	char* buf = mesg;
	len = qword_get(&mesg, buf, mlen);
	if (len <= 0)
		return -EINVAL;
	u32 a6[4];
	if (!parse_addr(buf, a6))
		return -EINVAL;
	long expiry = get_expiry(&mesg);
	if (expiry == 0)
		return -EINVAL;
	len = qword_get(&mesg, buf, mlen);
	if (len < 0)
		return -EINVAL;
	auth_domain* dom = nullptr;
	// No domain name means a negative entry: dom stays null and ip_map_update marks the address as
	// having no domain.
	if (len) {
		dom = unix_domain_find(buf);
		if (!dom)
			return -ENOENT;
	}
	ip_map* ipmp = ip_map_lookup(cls, a6);
	int err = ipmp ? ip_map_update(ipmp, dom ? container_of(dom, &unix_domain::h) : nullptr, expiry) : -ENOMEM;
	// The cache entry holds its own reference by now, so the one from unix_domain_find is given
	// back whether or not the update worked.
	if (dom)
		auth_domain_put(dom);
	cache_flush();
	return err;
}

int ip_map_show(seq_stream* m, cache_detail*, cache_head* h)
{
	if (!h) {
		seq_puts(m, "#class IP domain\n");
		return 0;
	}
	ip_map* im = to_ip_map(h);
	// m_client is read only for a usable entry, as a pending or negative one may have none.
	const char* dom = usable(h) ? im->m_client->h.name : "-no-domain-";
	char text_addr[40];
	format_addr(text_addr, sizeof(text_addr), im->m_addr);
	seq_printf(m, "%s %s %s\n", im->m_class, text_addr, dom);
	return 0;
}

void unix_gid_put(kref* ref)
{
	cache_head* h = container_of(ref, &cache_head::ref);
	unix_gid* ug = to_unix_gid(h);
	if (usable(h))
		put_group_info(ug->gi);
	kfree(ug);
}

cache_head* unix_gid_alloc()
{
	unix_gid* g = kzalloc_obj<unix_gid>(GFP_KERNEL);
	return g ? &g->h : nullptr;
}

int unix_gid_match(cache_head* corig, cache_head* cnew) { return to_unix_gid(corig)->uid == to_unix_gid(cnew)->uid; }
void unix_gid_init(cache_head* cnew, cache_head* citem) { to_unix_gid(cnew)->uid = to_unix_gid(citem)->uid; }
void unix_gid_update(cache_head* cnew, cache_head* citem)
{
	to_unix_gid(cnew)->gi = get_group_info(to_unix_gid(citem)->gi);
}

void unix_gid_request(cache_detail*, cache_head* h, char** bpp, int* blen)
{
	char tuid[20];
	snprintf(tuid, sizeof(tuid), "%u", static_cast<unsigned>(to_unix_gid(h)->uid));
	qword_add(bpp, blen, tuid);
	if (*blen >= 0)
		(*bpp)[-1] = '\n';
}

cache_detail unix_gid_cache;

unix_gid* unix_gid_lookup(uid_t uid)
{
	unix_gid ug = {};
	ug.uid = uid;
	cache_head* ch = sunrpc_cache_lookup(&unix_gid_cache, &ug.h, gid_hash(uid));
	return ch ? to_unix_gid(ch) : nullptr;
}

// Reads one line: uid, expiry, group count, then that many gids. A count of 0 is accepted and
// stores an empty set; a gid missing from the list rejects the line before the cache is touched.
int unix_gid_parse(cache_detail*, char* mesg, int mlen)
{
	if (mlen < 1 || mesg[mlen - 1] != '\n')
		return -EINVAL;
	mesg[mlen - 1] = 0;
	int rv;
	if (get_int(&mesg, &rv))
		return -EINVAL;
	uid_t uid = static_cast<uid_t>(rv);
	long expiry = get_expiry(&mesg);
	if (expiry == 0)
		return -EINVAL;
	int gids;
	if (get_int(&mesg, &gids) || gids < 0 || gids > UNIX_GID_MAX)
		return -EINVAL;
	unix_gid ug = {};
	ug.gi = groups_alloc(gids);
	if (!ug.gi)
		return -ENOMEM;
	int err = 0;
	for (int i = 0; i < gids; i++) {
		int gid;
		if (get_int(&mesg, &gid)) {
			err = -EINVAL;
			break;
		}
		// Large sets are spread over blocks of NGROUPS_PER_BLOCK gids, hence the quotient and
		// remainder.
		ug.gi->blocks[i / NGROUPS_PER_BLOCK][i % NGROUPS_PER_BLOCK] = static_cast<gid_t>(gid);
	}
	if (!err) {
		ug.h.flags = 0;
		ug.h.expiry_time = expiry;
		ug.uid = uid;
		unix_gid* old = unix_gid_lookup(uid);
		cache_head* ch = old ? sunrpc_cache_update(&unix_gid_cache, &ug.h, &old->h, gid_hash(uid)) : nullptr;
		if (!ch)
			err = -ENOMEM;
		else
			cache_put(ch, &unix_gid_cache);
	}
	// Drops the reference from groups_alloc on success and failure alike; unix_gid_update took a
	// separate one for the entry.
	put_group_info(ug.gi);
	return err;
}

int unix_gid_show(seq_stream* m, cache_detail*, cache_head* h)
{
	if (!h) {
		seq_puts(m, "#uid cnt: gids...\n");
		return 0;
	}
	unix_gid* ug = to_unix_gid(h);
	int glen = usable(h) ? ug->gi->ngroups : 0;
	seq_printf(m, "%d %d:", static_cast<int>(ug->uid), glen);
	for (int i = 0; i < glen; i++)
		seq_printf(m, " %d", static_cast<int>(group_at(ug->gi, i)));
	seq_printf(m, "\n");
	return 0;
}

cache_detail make_detail(const char* name, int size, cache_head** table, void (*put)(kref*),
	void (*request)(cache_detail*, cache_head*, char**, int*), int (*parse)(cache_detail*, char*, int),
	int (*show)(seq_stream*, cache_detail*, cache_head*), cache_head* (*alloc)(), int (*match)(cache_head*, cache_head*),
	void (*init)(cache_head*, cache_head*), void (*update)(cache_head*, cache_head*))
{
	cache_detail cd = {};
	cd.hash_size = size;
	cd.hash_table = table;
	cd.name = name;
	cd.cache_put = put;
	cd.cache_request = request;
	cd.cache_parse = parse;
	cd.cache_show = show;
	cd.alloc = alloc;
	cd.match = match;
	cd.init = init;
	cd.update = update;
	return cd;
}

// The transport's remembered entry, while still valid.
ip_map* ip_map_cached_get(svc_rqst* rqstp)
{
	svc_xprt* xprt = rqstp->xprt;
	// Tested before taking the lock, so transports without this flag skip it altogether.
	if (!test_bit(XPT_CACHE_AUTH, &xprt->flags))
		return nullptr;
	ip_map* ipm = nullptr;
	cache_head* stale = nullptr;
	{
		spin_guard g(&xprt->lock);
		if (xprt->auth_cache) {
			cache_head* h = xprt->auth_cache;
			// An entry that has been expired or is not valid is detached under the lock but put
			// after it is released, since the last put frees the entry and may drop its domain.
			if (h->expiry_time == 0 || !test_bit(CACHE_VALID, &h->flags)) {
				xprt->auth_cache = nullptr;
				stale = h;
			} else {
				ipm = to_ip_map(cache_get(h));
			}
		}
	}
	if (stale)
		cache_put(stale, &ip_map_cache);
	return ipm;
}

// Consumes the caller's reference: it moves into the transport's slot if that is empty, and is
// otherwise put. The caller must not use ipm afterwards.
void ip_map_cached_put(svc_rqst* rqstp, ip_map* ipm)
{
	svc_xprt* xprt = rqstp->xprt;
	if (test_bit(XPT_CACHE_AUTH, &xprt->flags)) {
		spin_guard g(&xprt->lock);
		if (!xprt->auth_cache) {
			xprt->auth_cache = &ipm->h;
			ipm = nullptr;
		}
	}
	if (ipm)
		cache_put(&ipm->h, &ip_map_cache);
}

} // namespace

// Returns 0 with a new group reference in *gpp, -ENOENT when the uid has no groups on record, and
// -EAGAIN for every other outcome. svcauth_unix_accept answers these by using the set, falling
// back on the call's own list, or dropping the call.
int unix_gid_groups(svc_rqst* rqstp, group_set** gpp)
{
	unix_gid* ug = unix_gid_lookup(rqstp->cred.uid);
	if (!ug)
		return -EAGAIN;
	switch (cache_check(&unix_gid_cache, &ug->h, &rqstp->chandle)) {
	case -ENOENT:
		return -ENOENT;
	case 0:
		*gpp = get_group_info(ug->gi);
		cache_put(&ug->h, &unix_gid_cache);
		return 0;
	default:
		return -EAGAIN;
	}
}

int svcauth_unix_set_client(svc_rqst* rqstp)
{
	BUG_ON(rqstp->addr.sin.sin_family != AF_INET);
	u32 a6[4];
	map_v4(rqstp->addr.sin.sin_addr.s_addr, a6);
	rqstp->client = nullptr;
	// Procedure 0 is the null procedure, by convention open to any caller, so it succeeds with no
	// client set and without a cache lookup.
	if (rqstp->proc == 0)
		return SVC_OK;
	ip_map* ipm = ip_map_cached_get(rqstp);
	if (!ipm) {
		const char* cls = rqstp->server->program->class_name;
		ipm = ip_map_lookup(cls ? cls : IP_MAP_CLASS_NFSD, a6);
	}
	if (!ipm)
		return SVC_DENIED;
	// A pending or timed-out answer drops the call, whereas a negative entry denies it outright.
	switch (cache_check(&ip_map_cache, &ipm->h, &rqstp->chandle)) {
	case -EAGAIN:
	case -ETIMEDOUT:
		return SVC_DROP;
	case -ENOENT:
		return SVC_DENIED;
	case 0:
		rqstp->client = &ipm->m_client->h;
		// The request takes its own domain reference before the entry is handed over, since the
		// entry may be freed later while the request still uses the domain. svcauth_release gives
		// it back.
		kref_get(&rqstp->client->ref);
		ip_map_cached_put(rqstp, ipm);
		return SVC_OK;
	default:
		BUG();
	}
}

int auth_unix_add_addr(u32 addr, auth_domain* dom)
{
	if (dom->flavour != &svcauth_unix)
		return -EINVAL;
	u32 a6[4];
	map_v4(addr, a6);
	ip_map* ipmp = ip_map_lookup(IP_MAP_CLASS_NFSD, a6);
	if (!ipmp)
		return -ENOMEM;
	return ip_map_update(ipmp, container_of(dom, &unix_domain::h), CACHE_NEVER);
}

// Touches no cache entry: raising the counter makes older mappings look outdated, and
// auth_unix_lookup retires each as it comes across it.
int auth_unix_forget_old(auth_domain* dom)
{
	if (dom->flavour != &svcauth_unix)
		return -EINVAL;
	container_of(dom, &unix_domain::h)->addr_changes++;
	return 0;
}

auth_domain* auth_unix_lookup(u32 addr)
{
	u32 a6[4];
	map_v4(addr, a6);
	ip_map* ipm = ip_map_lookup(IP_MAP_CLASS_NFSD, a6);
	if (!ipm)
		return nullptr;
	// No request handle is passed, so there is no call to defer; an answer that is not ready is
	// reported as no domain.
	if (cache_check(&ip_map_cache, &ipm->h, nullptr))
		return nullptr;
	if (container_of(&ipm->m_client->h, &unix_domain::h)->addr_changes > ipm->m_add_change) {
		// Mapped before the domain forgot its old addresses.
		if (test_and_set_bit(CACHE_NEGATIVE, &ipm->h.flags) == 0)
			auth_domain_put(&ipm->m_client->h);
		cache_put(&ipm->h, &ip_map_cache);
		return nullptr;
	}
	auth_domain* rv = &ipm->m_client->h;
	kref_get(&rv->ref);
	cache_put(&ipm->h, &ip_map_cache);
	return rv;
}

void svcauth_unix_purge() { cache_purge(&ip_map_cache); }
void svcauth_unix_gid_purge() { cache_purge(&unix_gid_cache); }

// Gives back the reference that ip_map_cached_put left in a transport's auth_cache.
void svcauth_unix_info_release(cache_head* entry) { cache_put(entry, &ip_map_cache); }

int svcauth_unix_caches_init()
{
	// Both descriptors are filled in before either is registered, because registering makes a
	// cache reachable and its callbacks must be in place by then.
	ip_map_cache = make_detail("auth.unix.ip", IP_HASHMAX, ip_table, ip_map_put, ip_map_request, ip_map_parse,
		ip_map_show, ip_map_alloc, ip_map_match, ip_map_init, ip_map_update_content);
	unix_gid_cache = make_detail("auth.unix.gid", GID_HASHMAX, gid_table, unix_gid_put, unix_gid_request,
		unix_gid_parse, unix_gid_show, unix_gid_alloc, unix_gid_match, unix_gid_init, unix_gid_update);
	int err = cache_register(&ip_map_cache);
	if (err)
		return err;
	return cache_register(&unix_gid_cache);
}

void svcauth_unix_caches_exit()
{
	cache_unregister(&unix_gid_cache);
	cache_unregister(&ip_map_cache);
}
