// Algorithm lookup and transform allocation.  A lookup that finds nothing
// asks the module loader, then puts a "larval" placeholder on the list
// for others to wait on while the notifier chain is asked for help.
#include <zuvex/errno.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/module.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "internal.h"

// Algorithms and larvals share this list under crypto_alg_sem. A lookup walks it with the read
// lock and takes a reference before letting go, so its result outlives the lock; a larval result
// is waited on until its adult is known. Allocation then passes the reference on to the transform,
// and crypto_destroy_tfm gives it back.
list_head crypto_alg_list = { &crypto_alg_list, &crypto_alg_list };
rwsem crypto_alg_sem = { { RWSEM_UNLOCKED_VALUE }, {}, { &crypto_alg_sem.wait_list, &crypto_alg_sem.wait_list } };
blocking_notifier_head crypto_chain;

// A reference on the algorithm and on its module, which must not be on
// its way out.
crypto_alg* crypto_mod_get(crypto_alg* alg)
{
	if (!module_try_get(alg->cra_module))
		return nullptr;
	atomic_inc(&alg->cra_refcnt);
	return alg;
}

void crypto_mod_put(crypto_alg* alg)
{
	// Read before the put, because cra_destroy may free the structure that holds it.
	module* owner = alg->cra_module;
	if (atomic_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
		alg->cra_destroy(alg);
	module_put(owner);
}

// Needs crypto_alg_sem held, and returns a referenced algorithm or null. A driver name match ends
// the search at once; among cra_name matches the highest priority wins, and the first one met wins
// a tie. best starts at -2 so that a lookup larval, at -1, can still be chosen when nothing better
// exists.
crypto_alg* __crypto_alg_lookup(const char* name, u32 type, u32 mask)
{
	crypto_alg* alg = nullptr;
	int best = -2;
	for (crypto_alg* q : list_items(&crypto_alg_list, &crypto_alg::cra_list)) {
		if (crypto_is_moribund(q))
			continue;
		if ((q->cra_flags ^ type) & mask)
			continue;
		// Sharing another caller's lookup larval is right only if both asked with the same mask;
		// otherwise its answer might not suit this one.
		if (crypto_is_larval(q) && !crypto_is_test_larval(crypto_larval_of(q)) && crypto_larval_of(q)->mask != mask)
			continue;
		bool exact = !strcmp(q->cra_driver_name, name);
		bool fuzzy = !strcmp(q->cra_name, name);
		if (!exact && !(fuzzy && q->cra_priority > best))
			continue;
		crypto_alg* got = crypto_mod_get(q);
		if (!got)
			continue;
		best = q->cra_priority;
		if (alg)
			crypto_mod_put(alg);
		alg = got;
		if (exact)
			break;
	}
	return alg;
}

crypto_alg* crypto_alg_lookup(const char* name, u32 type, u32 mask)
{
	rwsem_read_guard g(&crypto_alg_sem);
	return __crypto_alg_lookup(name, type, mask);
}

namespace {

void crypto_larval_destroy(crypto_alg* alg)
{
	crypto_larval_record* larval = crypto_larval_of(alg);
	BUG_ON(!crypto_is_larval(alg));
	if (larval->adult)
		crypto_mod_put(larval->adult);
	kfree(larval);
}

// Waits (up to a minute) for the larval's algorithm; drops the larval.
crypto_alg* crypto_larval_wait(crypto_alg* alg)
{
	crypto_larval_record* larval = crypto_larval_of(alg);
	long timeout = wait_for_completion_interruptible_timeout(&larval->done, 60 * HZ);
	crypto_alg* adult = larval->adult;
	// A signal gives -EINTR and a full minute -ETIMEDOUT. A failed test, or an adult whose module
	// is leaving, gives -EAGAIN, on which the allocation loops below look the name up again.
	if (timeout < 0)
		adult = ERR_PTR<crypto_alg>(-EINTR);
	else if (!timeout)
		adult = ERR_PTR<crypto_alg>(-ETIMEDOUT);
	else if (!adult)
		adult = ERR_PTR<crypto_alg>(-ENOENT);
	else if (crypto_is_test_larval(larval) && !(adult->cra_flags & CRYPTO_ALG_TESTED))
		adult = ERR_PTR<crypto_alg>(-EAGAIN);
	else if (!(adult = crypto_mod_get(adult)))
		adult = ERR_PTR<crypto_alg>(-EAGAIN);
	crypto_mod_put(alg);
	return adult;
}

crypto_alg* crypto_larval_add(const char* name, u32 type, u32 mask)
{
	crypto_larval_record* larval = crypto_larval_alloc(name, type, mask);
	if (IS_ERR(larval))
		return ERR_PTR<crypto_alg>(PTR_ERR(larval));
	// One reference is for the list, dropped by crypto_larval_kill, and one for the caller,
	// dropped by crypto_larval_wait or directly.
	atomic_set(&larval->alg.cra_refcnt, 2);
	crypto_alg* alg;
	{
		rwsem_write_guard g(&crypto_alg_sem);
		// The name is looked up again under the write lock, since another task may have added it
		// after the earlier miss. The larval was never listed in that case and can simply be
		// freed.
		alg = __crypto_alg_lookup(name, type, mask);
		if (!alg) {
			alg = &larval->alg;
			list_add(&alg->cra_list, &crypto_alg_list);
		}
	}
	if (alg != &larval->alg) {
		kfree(larval);
		if (crypto_is_larval(alg))
			alg = crypto_larval_wait(alg);
	}
	return alg;
}

} // namespace

crypto_larval_record* crypto_larval_alloc(const char* name, u32 type, u32 mask)
{
	auto* larval = kzalloc_obj<crypto_larval_record>(GFP_KERNEL);
	if (!larval)
		return ERR_PTR<crypto_larval_record>(-ENOMEM);
	larval->mask = mask;
	larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
	larval->alg.cra_priority = -1;
	larval->alg.cra_destroy = crypto_larval_destroy;
	INIT_LIST_HEAD(&larval->alg.cra_users);
	strlcpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
	init_completion(&larval->done);
	return larval;
}

// Unlists the larval, wakes whoever still waits on it and drops the list's reference. Waiters hold
// references of their own, so the memory lasts until the final one has left.
void crypto_larval_kill(crypto_alg* alg)
{
	crypto_larval_record* larval = crypto_larval_of(alg);
	{
		rwsem_write_guard g(&crypto_alg_sem);
		list_del(&alg->cra_list);
	}
	complete_all(&larval->done);
	crypto_mod_put(alg);
}

// Wakes the waiters without supplying an adult, so a lookup larval that has none yields -ENOENT at
// once instead of after the timeout.
void crypto_larval_error(const char* name, u32 type, u32 mask)
{
	crypto_alg* alg = crypto_alg_lookup(name, type, mask);
	if (!alg)
		return;
	if (crypto_is_larval(alg))
		complete_all(&crypto_larval_of(alg)->done);
	crypto_mod_put(alg);
}

crypto_alg* crypto_larval_lookup(const char* name, u32 type, u32 mask)
{
	if (!name)
		return ERR_PTR<crypto_alg>(-ENOENT);
	// LARVAL and DEAD are not the caller's to select by, and clearing type outside the mask keeps
	// stray bits out of a new larval's flags.
	mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
	type &= mask;
	crypto_alg* alg = crypto_alg_lookup(name, type, mask);
	if (!alg) {
		(void)request_module("%s", name);
		char all[CRYPTO_MAX_ALG_NAME];
		// The "-all" module is skipped when the mask covers NEED_FALLBACK but type lacks it, that
		// is, when the caller wants an algorithm that needs no fallback.
		if (!((type ^ CRYPTO_ALG_NEED_FALLBACK) & mask & CRYPTO_ALG_NEED_FALLBACK) &&
		    snprintf(all, sizeof(all), "%s-all", name) < static_cast<int>(sizeof(all)))
			(void)request_module("%s", all);
		alg = crypto_alg_lookup(name, type, mask);
	}
	if (alg)
		return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
	return crypto_larval_add(name, type, mask);
}

int crypto_probing_notify(unsigned long val, void* v)
{
	int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	// Nobody on the chain answered, so the manager module is requested and the question put once
	// more.
	if (ok == NOTIFIER_RESULT_DONE) {
		(void)request_module("%s", "cryptomgr");
		ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	}
	return ok;
}

crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask)
{
	// Normal lookups see only tested algorithms.
	if (!(mask & CRYPTO_ALG_TESTED)) {
		type |= CRYPTO_ALG_TESTED;
		mask |= CRYPTO_ALG_TESTED;
	}
	crypto_alg* larval = crypto_larval_lookup(name, type, mask);
	if (IS_ERR(larval) || !crypto_is_larval(larval))
		return larval;
	crypto_alg* alg;
	if (crypto_probing_notify(CRYPTO_MSG_ALG_REQUEST, larval) == NOTIFIER_RESULT_STOP) {
		alg = crypto_larval_wait(larval);
	} else {
		// The caller's reference goes here, as crypto_larval_wait would otherwise have dropped it;
		// the list's own still keeps the larval valid for crypto_larval_kill.
		crypto_mod_put(larval);
		alg = ERR_PTR<crypto_alg>(-ENOENT);
	}
	crypto_larval_kill(larval);
	return alg;
}

// This is a full lookup: it may load modules and sleep, not just inspect the list.
int crypto_has_alg(const char* name, u32 type, u32 mask)
{
	crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}

void crypto_shoot_alg(crypto_alg* alg)
{
	rwsem_write_guard g(&crypto_alg_sem);
	alg->cra_flags |= CRYPTO_ALG_DYING;
}

namespace {

unsigned crypto_ctxsize(crypto_alg* alg, u32 type, u32 mask)
{
	// Spare bytes for moving the context up to an alignment beyond CRYPTO_MINALIGN: with a minimum
	// of 8, mask 15 adds 8 and mask 7 adds 0.
	unsigned len = alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1);
	if (alg->cra_type)
		return len + alg->cra_type->ctxsize(alg, type, mask);
	switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_CIPHER:
	case CRYPTO_ALG_TYPE_COMPRESS:
		return len + alg->cra_ctxsize;
	case CRYPTO_ALG_TYPE_DIGEST:
		// Room for a final result that must be aligned.
		len += alg->cra_ctxsize;
		// With mask 7 and that same minimum, a 100-byte context is rounded up to 104, and a
		// 20-byte digest makes 124.
		if (alg->cra_alignmask)
			len = ((len + alg->cra_alignmask) & ~alg->cra_alignmask) + alg->cra_u.digest.dia_digestsize;
		return len;
	default:
		BUG();
	}
}

int crypto_init_ops(crypto_tfm* tfm, u32 type, u32 mask)
{
	const crypto_type* frontend = tfm->__crt_alg->cra_type;
	if (frontend)
		return frontend->init(tfm, type, mask);
	switch (crypto_tfm_alg_type(tfm)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		return crypto_init_cipher_ops(tfm);
	case CRYPTO_ALG_TYPE_DIGEST:
		return crypto_init_digest_ops(tfm);
	case CRYPTO_ALG_TYPE_COMPRESS:
		return crypto_init_compress_ops(tfm);
	default:
		BUG();
	}
}

void crypto_exit_ops(crypto_tfm* tfm)
{
	if (tfm->__crt_alg->cra_type) {
		if (tfm->exit)
			tfm->exit(tfm);
		return;
	}
	switch (crypto_tfm_alg_type(tfm)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		crypto_exit_cipher_ops(tfm);
		break;
	case CRYPTO_ALG_TYPE_DIGEST:
		crypto_exit_digest_ops(tfm);
		break;
	case CRYPTO_ALG_TYPE_COMPRESS:
		crypto_exit_compress_ops(tfm);
		break;
	default:
		BUG();
	}
}

} // namespace

crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask)
{
	unsigned size = sizeof(crypto_tfm) + crypto_ctxsize(alg, type, mask);
	auto* tfm = static_cast<crypto_tfm*>(kzalloc(size, GFP_KERNEL));
	if (!tfm)
		return ERR_PTR<crypto_tfm>(-ENOMEM);
	tfm->__crt_alg = alg;
	int err = crypto_init_ops(tfm, type, mask);
	if (!err) {
		// Once the ops have set tfm->exit, cra_init is skipped, and crypto_destroy_tfm skips
		// cra_exit by the same test.
		if (tfm->exit || !alg->cra_init || !(err = alg->cra_init(tfm)))
			return tfm;
		crypto_exit_ops(tfm);
	}
	// Marks the algorithm dying so that a retry does not pick it again. The caller still owns its
	// reference and must drop it on failure.
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(tfm);
	return ERR_PTR<crypto_tfm>(err);
}

crypto_tfm* crypto_alloc_base(const char* name, u32 type, u32 mask)
{
	for (;;) {
		crypto_alg* alg = crypto_alg_mod_lookup(name, type, mask);
		long err;
		if (IS_ERR(alg)) {
			err = PTR_ERR(alg);
		} else {
			crypto_tfm* tfm = __crypto_alloc_tfm(alg, type, mask);
			if (!IS_ERR(tfm))
				return tfm;
			crypto_mod_put(alg);
			err = PTR_ERR(tfm);
		}
		if (err != -EAGAIN)
			return ERR_PTR<crypto_tfm>(err);
		// Without this check a name that keeps answering -EAGAIN would hold the task in the loop
		// even after a signal.
		if (signal_pending(current))
			return ERR_PTR<crypto_tfm>(-EINTR);
	}
}

void* crypto_create_tfm(crypto_alg* alg, const crypto_type* frontend)
{
	unsigned tfmsize = frontend->tfmsize;
	unsigned total = tfmsize + sizeof(crypto_tfm) + frontend->extsize(alg);
	auto* mem = static_cast<u8*>(kzalloc(total, GFP_KERNEL));
	if (!mem)
		return ERR_PTR(-ENOMEM);
	// The frontend's own structure comes first, the crypto_tfm follows at tfmsize and the extra
	// context comes last. Callers get the start of the block, which is why crypto_destroy_tfm
	// needs both pointers.
	auto* tfm = reinterpret_cast<crypto_tfm*>(mem + tfmsize);
	tfm->__crt_alg = alg;
	int err = frontend->init_tfm(tfm);
	if (!err) {
		if (tfm->exit || !alg->cra_init || !(err = alg->cra_init(tfm)))
			return mem;
		crypto_exit_ops(tfm);
	}
	if (err == -EAGAIN)
		crypto_shoot_alg(alg);
	kfree(mem);
	return ERR_PTR(err);
}

void* crypto_alloc_tfm(const char* name, const crypto_type* frontend, u32 type, u32 mask)
{
	// The frontend first strips the bits it does not let callers choose, then forces its own type
	// and mask.
	type &= frontend->maskclear;
	mask &= frontend->maskclear;
	type |= frontend->type;
	mask |= frontend->maskset;
	for (;;) {
		crypto_alg* alg = frontend->lookup ? frontend->lookup(name, type, mask) : crypto_alg_mod_lookup(name, type, mask);
		long err;
		if (IS_ERR(alg)) {
			err = PTR_ERR(alg);
		} else {
			void* mem = crypto_create_tfm(alg, frontend);
			if (!IS_ERR(mem))
				return mem;
			crypto_mod_put(alg);
			err = PTR_ERR(mem);
		}
		if (err != -EAGAIN)
			return ERR_PTR(err);
		if (signal_pending(current))
			return ERR_PTR(-EINTR);
	}
}

void crypto_destroy_tfm(void* mem, crypto_tfm* tfm)
{
	if (!mem)
		return;
	// Read now because the block is wiped and freed below; the algorithm's reference is dropped
	// only after both exit steps have used it.
	crypto_alg* alg = tfm->__crt_alg;
	size_t size = ksize(mem);
	if (!tfm->exit && alg->cra_exit)
		alg->cra_exit(tfm);
	crypto_exit_ops(tfm);
	crypto_mod_put(alg);
	// Keys and other state must not outlive the transform.
	memset(mem, 0, size);
	kfree(mem);
}

void crypto_free_tfm(crypto_tfm* tfm)
{
	crypto_destroy_tfm(tfm, tfm);
}
