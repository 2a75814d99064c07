// AUTH_NULL: one static authenticator and one permanent credential; the
// call carries empty credential and verifier.
#include <zuvex/sunrpc/auth.h>
#include <zuvex/printk.h>

namespace {

rpc_auth* nul_create(rpc_client*, u32)
{
	atomic_inc(&null_auth.refcount);
	return &null_auth;
}

void nul_destroy(rpc_auth*) {}

rpc_cred* nul_lookup_cred(rpc_auth*, const rpc_identity*, int) { return get_rpccred(&null_cred); }

void nul_destroy_cred(rpc_cred*) {}

int nul_match(const rpc_identity*, rpc_cred*, int) { return 1; }

xdr_word* nul_marshal(rpc_task*, xdr_word* p)
{
	*p++ = htonl(RPC_AUTH_NULL);
	*p++ = 0;
	*p++ = htonl(RPC_AUTH_NULL);
	*p++ = 0;
	return p;
}

int nul_refresh(rpc_task* task)
{
	set_bit(RPCAUTH_CRED_UPTODATE, &task->msg.cred->flags);
	return 0;
}

xdr_word* nul_validate(rpc_task*, xdr_word* p)
{
	u32 flavor = ntohl(*p++);
	if (flavor != RPC_AUTH_NULL) {
		printk("RPC: bad verf flavor: %u\n", flavor);
		return nullptr;
	}
	u32 size = ntohl(*p++);
	if (size != 0) {
		printk("RPC: bad verf size: %u\n", size);
		return nullptr;
	}
	return p;
}

const rpc_cred_methods null_credops = {
	"AUTH_NULL", nullptr, nul_destroy_cred, nul_match, rpcauth_generic_bind_cred, nul_marshal, nul_refresh,
	nul_validate, nullptr, nullptr,
};

} // namespace

const rpc_auth_flavour authnull_flavour = {
	nullptr, RPC_AUTH_NULL, "NULL", nul_create, nul_destroy, nul_lookup_cred, nullptr,
};

rpc_auth null_auth = { 4, 2, 0, 0, &authnull_flavour, RPC_AUTH_NULL, { 0 }, nullptr };

rpc_cred null_cred = {
	{ &null_cred.hash_link, &null_cred.hash_link }, { &null_cred.lru, &null_cred.lru }, &null_auth, &null_credops,
	RPC_CRED_MAGIC, 0, 1ul << RPCAUTH_CRED_UPTODATE, { 1 }, 0,
};
