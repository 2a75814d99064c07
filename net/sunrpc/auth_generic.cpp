// Generic credentials: a caller's identity remembered and turned into a
// credential of the target client's flavour when bound to a task.
#include <zuvex/sunrpc/auth.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/errno.h>
#include <zuvex/err.h>
#include <zuvex/slab.h>
#include <zuvex/user_account.h>

namespace {

struct generic_cred {
	rpc_cred base;
	rpc_identity acred;
};

rpc_cred_cache generic_cred_cache;

rpc_cred* generic_lookup_cred(rpc_auth* auth, const rpc_identity* id, int flags)
{
	return rpcauth_lookup_credcache(auth, id, flags);
}

void generic_destroy_cred(rpc_cred* cred)
{
	generic_cred* gcred = container_of(cred, &generic_cred::base);
	rpc_trace(RPCDBG_AUTH, "RPC:       generic_free_cred %pt\n", gcred);
	if (gcred->acred.groups)
		put_group_info(gcred->acred.groups);
	kfree(gcred);
}

int generic_match(const rpc_identity* id, rpc_cred* cred, int)
{
	generic_cred* gcred = container_of(cred, &generic_cred::base);
	if (gcred->acred.uid != id->uid || gcred->acred.gid != id->gid || gcred->acred.machine != id->machine)
		return 0;
	if (gcred->acred.groups == id->groups)
		return 1;
	if (!gcred->acred.groups || !id->groups || gcred->acred.groups->ngroups != id->groups->ngroups)
		return 0;
	for (int i = 0; i < id->groups->ngroups; i++)
		if (group_at(gcred->acred.groups, i) != group_at(id->groups, i))
			return 0;
	return 1;
}

void generic_bind_cred(rpc_task* task, rpc_cred* cred)
{
	rpc_auth* auth = task->client->auth;
	generic_cred* gcred = container_of(cred, &generic_cred::base);
	rpc_cred* ret = auth->flavour->lookup_cred(auth, &gcred->acred, 0);
	if (IS_ERR(ret))
		task->status = static_cast<int>(PTR_ERR(ret));
	else
		task->msg.cred = ret;
}

const rpc_cred_methods generic_credops = {
	"Generic cred", nullptr, generic_destroy_cred, generic_match, generic_bind_cred, nullptr, nullptr, nullptr,
	nullptr, nullptr,
};

rpc_cred* generic_create_cred(rpc_auth* auth, const rpc_identity* id, int)
{
	auto* gcred = kzalloc_obj<generic_cred>(GFP_KERNEL);
	if (!gcred)
		return ERR_PTR<rpc_cred>(-ENOMEM);
	rpcauth_init_cred(&gcred->base, id, auth, &generic_credops);
	gcred->base.flags = 1ul << RPCAUTH_CRED_UPTODATE;
	gcred->acred = *id;
	if (id->groups)
		get_group_info(id->groups);
	rpc_trace(RPCDBG_AUTH, "RPC:       allocated %s cred %pt for uid %d gid %d\n", id->machine ? "machine" : "generic",
		gcred, static_cast<int>(id->uid), static_cast<int>(id->gid));
	return &gcred->base;
}

void generic_destroy(rpc_auth*) {}

} // namespace

const rpc_auth_flavour generic_flavour = {
	nullptr, RPC_AUTH_NULL, "Generic", nullptr, generic_destroy, generic_lookup_cred, generic_create_cred,
};

rpc_auth generic_auth = { 0, 0, 0, 0, &generic_flavour, RPC_AUTH_NULL, { 0 }, &generic_cred_cache };

rpc_cred* rpc_lookup_cred() { return rpcauth_cred_lookup_current(&generic_auth, 0); }

rpc_cred* rpc_lookup_machine_cred()
{
	rpc_trace(RPCDBG_AUTH, "RPC:       looking up machine cred\n");
	rpc_identity id = {};
	id.machine = 1;
	return generic_auth.flavour->lookup_cred(&generic_auth, &id, 0);
}
