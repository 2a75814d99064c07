// DOS share reservations of remote clients (SHARE, UNSHARE): per file a
// list of access and deny bits by host and owner handle, under the big
// kernel lock.  Reservations
// only check each other; byte-range locks do not see them.
#include "internal.h"
#include <zuvex/slab.h>
#include <zuvex/smp_lock.h>

namespace {

bool same_owner(const nlm_share_record* share, const xdr_netobj* oh)
{
	return share->owner.len == oh->len && !memcmp(share->owner.data, oh->data, oh->len);
}

} // namespace

u32 nlmsvc_share(nlm_host_record* host, nlm_file_record* file, const nlm_call_args* args)
{
	kernel_lock_guard g;
	const xdr_netobj* oh = &args->lock.oh;
	nlm_share_record* share;
	for (share = file->shares; share; share = share->next) {
		if (share->host == host && same_owner(share, oh))
			break;
		if ((args->fsm_access & share->mode) || (args->fsm_mode & share->access))
			return nlm_lck_denied;
	}
	if (!share) {
		share = static_cast<nlm_share_record*>(kzalloc(sizeof(nlm_share_record) + oh->len, GFP_KERNEL));
		if (!share)
			return nlm_lck_denied_nolocks;
		share->owner.data = reinterpret_cast<u8*>(share + 1);
		share->owner.len = oh->len;
		if (oh->len)
			memcpy(share->owner.data, oh->data, oh->len);
		share->host = host;
		share->file = file;
		share->next = file->shares;
		file->shares = share;
	}
	share->access = args->fsm_access;
	share->mode = args->fsm_mode;
	return nlm_granted;
}

u32 nlmsvc_unshare(nlm_host_record* host, nlm_file_record* file, const nlm_call_args* args)
{
	kernel_lock_guard g;
	for (nlm_share_record** link = &file->shares; *link; link = &(*link)->next) {
		nlm_share_record* share = *link;
		if (share->host == host && same_owner(share, &args->lock.oh)) {
			*link = share->next;
			kfree(share);
			break;
		}
	}
	return nlm_granted;
}

void nlmsvc_shares_drop_for(nlm_file_record* file, nlm_host_match_fn match, void* data)
{
	kernel_lock_guard g;
	nlm_share_record** link = &file->shares;
	while (nlm_share_record* share = *link) {
		if (match(share->host, data)) {
			*link = share->next;
			kfree(share);
		} else {
			link = &share->next;
		}
	}
}
