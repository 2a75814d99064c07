// RPC server authentication: the flavour table that dispatches on a call's
// credential flavour, the AUTH_NULL and AUTH_UNIX acceptance of
// credentials and verifiers, and the named, reference-counted
// authentication domains.
#include <zuvex/sunrpc/svc.h>
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/user_account.h>

namespace {

// Accepts or refuses the credentials of RPC calls and keeps the named domains that clients are
// resolved to. svc_authenticate picks the operations for a call's flavour, stores them in the
// request and runs their accept; svc_set_client and svc_authorise then work from that stored
// pointer, the latter releasing what was attached to the request. The flavour table and the domain
// table each have their own spinlock. Domains are reference-counted: a successful lookup hands its
// caller a reference, to be given back with auth_domain_put.
constexpr unsigned DN_HASHBITS = 6, DN_HASHMAX = 1u << DN_HASHBITS;
// The longest AUTH_UNIX machine name, in words.
constexpr u32 UNX_MAXNODENAME_WORDS = 64;

spinlock_t authtab_lock;
// Indexed by flavour number, so the order of the two built-in entries matters. The other slots
// start out null, which svc_auth_register takes as free and svc_authenticate as unsupported.
const svc_auth_ops* authtab[RPC_AUTH_MAXFLAVOR] = { &svcauth_null, &svcauth_unix };

spinlock_t auth_domain_lock;
list_head auth_domain_table[DN_HASHMAX];
bool auth_domain_table_ready;

void auth_trace(const char* fmt, ...) __printf(1, 2);
void auth_trace(const char* fmt, ...)
{
	if (!(rpc_debug & RPCDBG_AUTH))
		return;
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

// The caller must hold auth_domain_lock: the first call initialises the chains, and two unlocked
// first calls could empty a chain that already holds a domain.
list_head* domain_chain(const char* name)
{
	if (!auth_domain_table_ready) {
		for (list_head& h : auth_domain_table)
			list_init(&h);
		auth_domain_table_ready = true;
	}
	return &auth_domain_table[svc_string_hash(name, DN_HASHBITS)];
}

// Runs when the last reference is dropped. The domain is unlinked before the flavour's release,
// which frees the memory the hash link lives in; the inner block ends the lock before that call.
void auth_domain_release(kref* ref)
{
	auth_domain* dom = container_of(ref, &auth_domain::ref);
	{
		spin_guard g(&auth_domain_lock);
		list_del_init(&dom->hash);
	}
	dom->flavour->domain_release(dom);
}

// Words left in the argument head.
u32 words_left(const xdr_segment* argv) { return argv->len / 4; }

int svcauth_null_accept(svc_rqst* rqstp, u32* authp)
{
	xdr_segment* argv = &rqstp->arg.head;
	xdr_segment* resv = &rqstp->res.head;
	// Both pointers are cleared ahead of the first return, so svcauth_release finds either null or
	// a reference held by this request, however accept ends.
	rqstp->cred.groups = nullptr;
	rqstp->client = nullptr;
	// Three words are still to be read, the flavour having been consumed by svc_authenticate:
	// credential length, verifier flavour and verifier length.
	if (argv->len < 3 * 4)
		return SVC_GARBAGE;
	if (svc_getnl(argv) != 0) {
		auth_trace("svc: bad null cred\n");
		*authp = htonl(RPC_AUTH_BADCRED);
		return SVC_DENIED;
	}
	// The operands are evaluated left to right, which keeps the two reads in wire order.
	if (svc_getnl(argv) != RPC_AUTH_NULL || svc_getnl(argv) != 0) {
		auth_trace("svc: bad null verf\n");
		*authp = htonl(RPC_AUTH_BADVERF);
		return SVC_DENIED;
	}
	// What user an AUTH_NULL call acts for is the service's business.
	rqstp->cred.uid = static_cast<uid_t>(-1);
	rqstp->cred.gid = static_cast<gid_t>(-1);
	rqstp->cred.groups = groups_alloc(0);
	if (!rqstp->cred.groups)
		return SVC_DROP;   // the client retries
	svc_putnl(resv, RPC_AUTH_NULL);
	svc_putnl(resv, 0);
	rqstp->flavor = RPC_AUTH_NULL;
	return SVC_OK;
}

int svcauth_release(svc_rqst* rqstp)
{
	if (rqstp->client)
		auth_domain_put(rqstp->client);
	rqstp->client = nullptr;
	if (rqstp->cred.groups)
		put_group_info(rqstp->cred.groups);
	rqstp->cred.groups = nullptr;
	return 0;
}

// A group set of the call's own gids.
group_set* groups_from_call(xdr_segment* argv, u32 n)
{
	// The caller has already checked that n is at most UNX_NGROUPS and that n words are present;
	// neither is checked again here, and the gids all go into the first block.
	group_set* gs = groups_alloc(static_cast<int>(n));
	if (!gs)
		return nullptr;
	for (u32 i = 0; i < n; i++)
		gs->blocks[0][i] = static_cast<gid_t>(svc_getnl(argv));
	return gs;
}

int svcauth_unix_accept(svc_rqst* rqstp, u32* authp)
{
	xdr_segment* argv = &rqstp->arg.head;
	xdr_segment* resv = &rqstp->res.head;
	rqstp->cred.groups = nullptr;
	rqstp->client = nullptr;
	if (argv->len < 3 * 4)
		return SVC_GARBAGE;
	(void)svc_getnl(argv);   // credential length
	(void)svc_getnl(argv);   // time stamp
	// The length is bounded before it is rounded: lengths within 3 of 2^32
	// would round to no words at all.
	u32 namelen = svc_getnl(argv);
	u32 slen = xdr_quadlen(namelen);
	// The 3 covers uid, gid and group count, which follow the name. A 5-byte name takes 2 words,
	// so at least 5 must remain.
	if (namelen > UNX_MAXNODENAME_WORDS * 4 || words_left(argv) < slen + 3)
		goto badcred;
	argv->base = static_cast<xdr_word*>(argv->base) + slen;
	argv->len -= slen * 4;
	{
		svc_cred* cred = &rqstp->cred;
		cred->uid = static_cast<uid_t>(svc_getnl(argv));
		cred->gid = static_cast<gid_t>(svc_getnl(argv));
		u32 n = svc_getnl(argv);
		// The 2 leaves room for the verifier's flavour and length after the gids. With 4 groups, 6
		// words must remain.
		if (n > UNX_NGROUPS || words_left(argv) < n + 2)
			goto badcred;
		// Looks the groups up by cred->uid, so the uid has to be stored first. Either way of
		// getting a group set moves argv past the n gids, or the verifier check below would read
		// gids instead.
		switch (unix_gid_groups(rqstp, &cred->groups)) {
		case 0:   // the cache supplied the groups: the call's are skipped
			argv->base = static_cast<xdr_word*>(argv->base) + n;
			argv->len -= n * 4;
			break;
		case -ENOENT:   // none known: the call's own list
			cred->groups = groups_from_call(argv, n);
			if (!cred->groups)
				return SVC_DROP;
			break;
		default:
			return SVC_DROP;
		}
	}
	if (svc_getnl(argv) != RPC_AUTH_NULL || svc_getnl(argv) != 0) {
		*authp = htonl(RPC_AUTH_BADVERF);
		return SVC_DENIED;
	}
	svc_putnl(resv, RPC_AUTH_NULL);
	svc_putnl(resv, 0);
	rqstp->flavor = RPC_AUTH_UNIX;
	return SVC_OK;
badcred:
	*authp = htonl(RPC_AUTH_BADCRED);
	return SVC_DENIED;
}

void svcauth_unix_domain_release(auth_domain* dom)
{
	// The domain is embedded in the unix_domain, so freeing ud frees dom as well; the name is a
	// separate allocation and has to go first.
	unix_domain* ud = container_of(dom, &unix_domain::h);
	kfree(dom->name);
	kfree(ud);
}

} // namespace

const svc_auth_ops svcauth_null = { "null", nullptr, RPC_AUTH_NULL, svcauth_null_accept, svcauth_release, nullptr,
	svcauth_unix_set_client };
const svc_auth_ops svcauth_unix = { "unix", nullptr, RPC_AUTH_UNIX, svcauth_unix_accept, svcauth_release,
	svcauth_unix_domain_release, svcauth_unix_set_client };

// Packs the bytes into 32-bit words and mixes the hash after every fourth byte and at the end,
// where the low byte of the length stands in for the terminator. "abc" is one round over
// 0x61626303. The top bits are returned, so the result is below 2^bits; bits must be 1 to 32.
u32 svc_string_hash(const char* s, unsigned bits)
{
	u32 hash = 0, l = 0;
	u32 len = static_cast<u32>(strlen(s));
	for (u32 i = 0;; i++) {
		u32 c = static_cast<u8>(s[i]);
		bool last = c == 0;
		if (last)
			c = len & 0xff;
		l = (l << 8) | c;
		if ((i & 3) == 3 || last)
			hash = (hash ^ l) * 0x9E370001u;
		if (last)
			break;
	}
	return hash >> (32 - bits);
}

int svc_authenticate(svc_rqst* rqstp, u32* authp)
{
	*authp = htonl(RPC_AUTH_OK);
	xdr_segment* argv = &rqstp->arg.head;
	// A call that ends before its credential has nothing to accept (the
	// flavour word would be read past the received bytes).
	if (argv->len < 4)
		return SVC_GARBAGE;
	u32 flavour = svc_getnl(argv);
	auth_trace("svc: svc_authenticate (%d)\n", static_cast<int>(flavour));
	const svc_auth_ops* aops = nullptr;
	{
		spin_guard g(&authtab_lock);
		if (flavour < RPC_AUTH_MAXFLAVOR)
			aops = authtab[flavour];
	}
	if (!aops) {
		*authp = htonl(RPC_AUTH_BADCRED);
		return SVC_DENIED;
	}
	rqstp->authop = aops;
	return aops->accept(rqstp, authp);
}

int svc_authorise(svc_rqst* rqstp)
{
	const svc_auth_ops* aops = rqstp->authop;
	// Cleared before the release, so a second call for the same request does nothing and returns
	// 0.
	rqstp->authop = nullptr;
	return aops ? aops->release(rqstp) : 0;
}

int svc_set_client(svc_rqst* rqstp) { return rqstp->authop->set_client(rqstp); }

int svc_auth_register(u32 flavour, const svc_auth_ops* ops)
{
	if (flavour >= RPC_AUTH_MAXFLAVOR)
		return -EINVAL;
	spin_guard g(&authtab_lock);
	// A taken slot is refused rather than replaced; the flavour must be unregistered first.
	if (authtab[flavour])
		return -EINVAL;
	authtab[flavour] = ops;
	return 0;
}

void svc_auth_unregister(u32 flavour)
{
	if (flavour >= RPC_AUTH_MAXFLAVOR)
		return;
	spin_guard g(&authtab_lock);
	authtab[flavour] = nullptr;
}

// Searching and inserting happen under one hold of the lock, so two callers cannot both add the
// same name. A found domain gains a reference; new_dom is returned with the one its creator gave
// it. The caller detects a lost race by comparing the result with new_dom.
auth_domain* auth_domain_lookup(const char* name, auth_domain* new_dom)
{
	spin_guard g(&auth_domain_lock);
	list_head* chain = domain_chain(name);
	for (auth_domain* dom : list_items(chain, &auth_domain::hash))
		if (!strcmp(dom->name, name)) {
			kref_get(&dom->ref);
			return dom;
		}
	if (new_dom) {
		list_add(&new_dom->hash, chain);
		return new_dom;
	}
	return nullptr;
}

auth_domain* auth_domain_find(const char* name) { return auth_domain_lookup(name, nullptr); }

void auth_domain_put(auth_domain* dom) { kref_put(&dom->ref, auth_domain_release); }

auth_domain* unix_domain_find(const char* name)
{
	// The allocations may sleep, so they are made outside the spinlock and the name is looked up
	// again on insertion. Losing that race discards the new domain and starts over, which also
	// repeats the flavour check on the winner.
	for (;;) {
		auth_domain* rv = auth_domain_find(name);
		if (rv) {
			if (rv->flavour != &svcauth_unix) {
				auth_domain_put(rv);
				return nullptr;
			}
			return rv;
		}
		auto* ud = kzalloc_obj<unix_domain>(GFP_KERNEL);
		if (!ud)
			return nullptr;
		kref_init(&ud->h.ref);
		list_init(&ud->h.hash);
		ud->h.name = kstrdup(name, GFP_KERNEL);
		if (!ud->h.name) {
			kfree(ud);
			return nullptr;
		}
		ud->h.flavour = &svcauth_unix;
		ud->addr_changes = 0;
		rv = auth_domain_lookup(name, &ud->h);
		if (rv == &ud->h)
			return rv;
		// Another writer inserted the name first: its domain wins.
		auth_domain_put(rv);
		kfree(ud->h.name);
		kfree(ud);
	}
}
