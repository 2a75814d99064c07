// AUTH_UNIX: a static authenticator with a static credential cache; each
// credential carries uid, gid and up to 16 supplementary groups, and the
// call carries them with the client's node name.
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/jiffies.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/user_account.h>

namespace {

constexpr gid_t NOGROUP = static_cast<gid_t>(-1);

rpc_cred_cache unix_cred_cache;

rpc_auth* unx_create(rpc_client* clnt, u32)
{
	rpc_trace(RPCDBG_AUTH, "RPC:       creating UNIX authenticator for client %pt\n", clnt);
	atomic_inc(&unix_auth.refcount);
	return &unix_auth;
}

void unx_destroy(rpc_auth* auth)
{
	rpc_trace(RPCDBG_AUTH, "RPC:       destroying UNIX authenticator %pt\n", auth);
	rpcauth_destroy_credcache(auth);
}

rpc_cred* unx_lookup_cred(rpc_auth* auth, const rpc_identity* id, int flags)
{
	return rpcauth_lookup_credcache(auth, id, flags);
}

unsigned identity_groups(const rpc_identity* id)
{
	if (!id->groups)
		return 0;
	unsigned n = static_cast<unsigned>(id->groups->ngroups);
	return n > UNX_NGROUPS ? UNX_NGROUPS : n;
}

void unx_destroy_cred(rpc_cred* cred)
{
	rpc_trace(RPCDBG_AUTH, "RPC:       unx_free_cred %pt\n", cred);
	kfree(container_of(cred, &unx_cred::base));
}

int unx_match(const rpc_identity* id, rpc_cred* rcred, int)
{
	unx_cred* cred = container_of(rcred, &unx_cred::base);
	if (cred->base.uid != id->uid || cred->gid != id->gid)
		return 0;
	unsigned n = identity_groups(id);
	for (unsigned i = 0; i < n; i++)
		if (cred->gids[i] != group_at(id->groups, static_cast<int>(i)))
			return 0;
	// A credential is shared only by identities with the same group list.
	if (n < UNX_NGROUPS && cred->gids[n] != NOGROUP)
		return 0;
	return 1;
}

xdr_word* unx_marshal(rpc_task* task, xdr_word* p)
{
	rpc_client* clnt = task->client;
	unx_cred* cred = container_of(task->msg.cred, &unx_cred::base);
	*p++ = htonl(RPC_AUTH_UNIX);
	xdr_word* base = p++;
	*p++ = htonl(static_cast<u32>(jiffies / 1000));
	p = xdr_encode_opaque(p, clnt->nodename, static_cast<u32>(clnt->nodelen));
	*p++ = htonl(cred->base.uid);
	*p++ = htonl(cred->gid);
	xdr_word* hold = p++;
	for (unsigned i = 0; i < UNX_NGROUPS && cred->gids[i] != NOGROUP; i++)
		*p++ = htonl(cred->gids[i]);
	*hold = htonl(static_cast<u32>(p - hold - 1));
	*base = htonl(static_cast<u32>((p - base - 1) << 2));
	*p++ = htonl(RPC_AUTH_NULL);
	*p++ = 0;
	return p;
}

int unx_refresh(rpc_task* task)
{
	set_bit(RPCAUTH_CRED_UPTODATE, &task->msg.cred->flags);
	return 0;
}

xdr_word* unx_validate(rpc_task* task, xdr_word* p)
{
	u32 flavor = ntohl(*p++);
	if (flavor != RPC_AUTH_NULL && flavor != RPC_AUTH_UNIX && flavor != RPC_AUTH_SHORT) {
		printk("RPC: bad verf flavor: %u\n", flavor);
		return nullptr;
	}
	u32 size = ntohl(*p++);
	if (size > UNX_MAX_VERF) {
		printk("RPC: giant verf size: %u\n", size);
		return nullptr;
	}
	task->msg.cred->auth->rslack = (size >> 2) + 2;
	return p + (size >> 2);
}

const rpc_cred_methods unix_credops = {
	"AUTH_UNIX", nullptr, unx_destroy_cred, unx_match, rpcauth_generic_bind_cred, unx_marshal, unx_refresh,
	unx_validate, nullptr, nullptr,
};

rpc_cred* unx_create_cred(rpc_auth* auth, const rpc_identity* id, int)
{
	rpc_trace(RPCDBG_AUTH, "RPC:       allocating UNIX cred for uid %d gid %d\n", static_cast<int>(id->uid),
		static_cast<int>(id->gid));
	auto* cred = kzalloc_obj<unx_cred>(GFP_STD_NOFS);
	if (!cred)
		return ERR_PTR<rpc_cred>(-ENOMEM);
	rpcauth_init_cred(&cred->base, id, auth, &unix_credops);
	cred->base.flags = 1ul << RPCAUTH_CRED_UPTODATE;
	cred->gid = id->gid;
	unsigned n = identity_groups(id);
	for (unsigned i = 0; i < n; i++)
		cred->gids[i] = group_at(id->groups, static_cast<int>(i));
	if (n < UNX_NGROUPS)
		cred->gids[n] = NOGROUP;
	return &cred->base;
}

} // namespace

const rpc_auth_flavour authunix_flavour = {
	nullptr, RPC_AUTH_UNIX, "UNIX", unx_create, unx_destroy, unx_lookup_cred, unx_create_cred,
};

rpc_auth unix_auth = { 29, 2, 0, 0, &authunix_flavour, RPC_AUTH_UNIX, { 0 }, &unix_cred_cache };
