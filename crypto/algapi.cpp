// Registration: algorithms with the test larval standing in front of
// each until it is tested, templates and their instances, spawns (an
// instance's link to an inner algorithm: when the inner one goes or is
// replaced, the instances built on it go too), template attributes,
// request queues and the byte helpers.
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/kmod.h>
#include <zuvex/module.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "internal.h"

namespace {

// Guarded by crypto_alg_sem, the same lock as crypto_alg_list, so a template and its instances can
// leave both lists in one step.
list_head crypto_template_list = { &crypto_template_list, &crypto_template_list };

// Zeroed memory that was never inserted has a null next, while an entry taken off with
// list_del_init points to itself; both count as unlisted.
bool alg_listed(const crypto_alg* alg) { return alg->cra_list.next && !list_empty(&alg->cra_list); }

int crypto_notify(unsigned long val, void* v)
{
	return blocking_notifier_call_chain(&crypto_chain, val, v);
}

int crypto_set_driver_name(crypto_alg* alg)
{
	if (alg->cra_driver_name[0])
		return 0;
	if (snprintf(alg->cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s-generic", alg->cra_name) >=
	    static_cast<int>(CRYPTO_MAX_ALG_NAME))
		return -ENAMETOOLONG;
	return 0;
}

int crypto_check_alg(crypto_alg* alg)
{
	// The mask must be a power of two minus one, because crypto_ctxsize rounds with it: 15 & 16 is
	// 0 and passes, 12 & 13 is 12 and fails.
	if (alg->cra_alignmask & (alg->cra_alignmask + 1))
		return -EINVAL;
	if (alg->cra_blocksize > CRYPTO_MAX_BLOCKSIZE)
		return -EINVAL;
	if (alg->cra_priority < 0)
		return -EINVAL;
	return crypto_set_driver_name(alg);
}

void crypto_destroy_instance(crypto_alg* alg)
{
	auto* inst = container_of(alg, &crypto_instance::alg);
	crypto_template* tmpl = inst->tmpl;
	tmpl->free(inst);
	crypto_tmpl_put(tmpl);
}

// The instance of a spawn whose algorithm goes: dead, off its
// template's list, onto `list` for release, its own users next.
void crypto_remove_spawn(crypto_spawn* spawn, list_head* list, list_head* secondary) __must_hold(&crypto_alg_sem)
{
	crypto_instance* inst = spawn->inst;
	// The spawn is cut loose even if its instance is already dead, so crypto_spawn_tfm finds a
	// null alg and answers -EAGAIN.
	list_del_init(&spawn->list);
	spawn->alg = nullptr;
	if (crypto_is_dead(&inst->alg))
		return;
	// The mark also catches an instance that is allocated but not yet registered: it leaves at the
	// next test, and crypto_alg_insert later refuses it with -EAGAIN.
	inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
	if (!inst->list.next || list_empty(&inst->list) || !inst->tmpl || !module_try_get(inst->tmpl->owner))
		return;
	(void)crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
	list_move(&inst->alg.cra_list, list);
	list_del_init(&inst->list);
	inst->alg.cra_destroy = crypto_destroy_instance;
	list_splice_init(&inst->alg.cra_users, secondary);
}

// Takes down the instances whose spawn would accept an algorithm with the flags new_type. A spawn
// is kept when the old and new flags differ in a bit of its mask, since the newcomer could not
// serve it. crypto_remove_alg passes the algorithm's own flags, so the XOR is 0 and no spawn is
// kept.
void crypto_remove_spawns(list_head* spawns, list_head* list, u32 new_type) __must_hold(&crypto_alg_sem)
{
	list_head secondary = { &secondary, &secondary };
	list_for_each_safe(p, n, spawns) {
		auto* spawn = container_of(p, &crypto_spawn::list);
		if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
			continue;
		crypto_remove_spawn(spawn, list, &secondary);
	}
	// Users of a removed instance go whatever their mask says. Each removal may add the next level
	// to secondary: with a(b(c)), losing c removes b(c), and that in turn removes a(b(c)).
	while (!list_empty(&secondary)) {
		list_for_each_safe(p, n, &secondary)
			crypto_remove_spawn(container_of(p, &crypto_spawn::list), list, &secondary);
	}
}

// Must run after crypto_alg_sem is released: the put may reach a template's free hook through
// crypto_destroy_instance, and a hook that calls crypto_drop_spawn takes that lock for writing.
void crypto_remove_final(list_head* list)
{
	list_for_each_safe(p, n, list) {
		auto* alg = container_of(p, &crypto_alg::cra_list);
		list_del_init(&alg->cra_list);
		crypto_mod_put(alg);
	}
}

// Puts the algorithm on the list behind its test larval, which is
// returned (or an error pointer).
crypto_larval_record* crypto_alg_insert(crypto_alg* alg) __must_hold(&crypto_alg_sem)
{
	if (crypto_is_dead(alg))
		return ERR_PTR<crypto_larval_record>(-EAGAIN);
	INIT_LIST_HEAD(&alg->cra_users);
	alg->cra_flags &= ~CRYPTO_ALG_TESTED;
	// This one reference belongs to the registration; crypto_unregister_alg insists that it is the
	// last one left.
	atomic_set(&alg->cra_refcnt, 1);
	for (crypto_alg* q : list_items(&crypto_alg_list, &crypto_alg::cra_list)) {
		if (q == alg)
			return ERR_PTR<crypto_larval_record>(-EEXIST);
		if (crypto_is_moribund(q))
			continue;
		// A larval with this driver name means the driver is already under test. Lookup larvals
		// have an empty driver name and do not match here.
		if (crypto_is_larval(q)) {
			if (!strcmp(alg->cra_driver_name, q->cra_driver_name))
				return ERR_PTR<crypto_larval_record>(-EEXIST);
			continue;
		}
		// Driver names are unique: a second algorithm under a taken
		// driver name would never be found by it.
		if (!strcmp(q->cra_driver_name, alg->cra_driver_name) || !strcmp(q->cra_driver_name, alg->cra_name) ||
		    !strcmp(q->cra_name, alg->cra_driver_name))
			return ERR_PTR<crypto_larval_record>(-EEXIST);
	}
	// The larval carries TESTED while the algorithm does not, so a normal lookup finds the larval
	// and waits instead of missing the name.
	crypto_larval_record* larval = crypto_larval_alloc(alg->cra_name, alg->cra_flags | CRYPTO_ALG_TESTED, 0);
	if (IS_ERR(larval))
		return larval;
	larval->adult = crypto_mod_get(alg);
	if (!larval->adult) {
		kfree(larval);
		return ERR_PTR<crypto_larval_record>(-ENOENT);
	}
	atomic_set(&larval->alg.cra_refcnt, 1);
	memcpy(larval->alg.cra_driver_name, alg->cra_driver_name, CRYPTO_MAX_ALG_NAME);
	// With equal priority and a place in front, the larval is met first, and the strict comparison
	// in __crypto_alg_lookup keeps it ahead of its own adult.
	larval->alg.cra_priority = alg->cra_priority;
	list_add(&alg->cra_list, &crypto_alg_list);
	list_add(&larval->alg.cra_list, &crypto_alg_list);
	return larval;
}

// Nobody tests algorithms in this system: with no answer on the chain
// the algorithm counts as tested at once.
void crypto_alg_finish_test(crypto_larval_record* larval)
{
	// Called without crypto_alg_sem, which crypto_alg_tested takes for writing. After a STOP
	// answer the wait ends when crypto_alg_tested is called for this driver and completes
	// larval->done.
	int ok = crypto_notify(CRYPTO_MSG_ALG_REGISTER, larval->adult);
	if (ok == NOTIFIER_RESULT_STOP) {
		int err = wait_for_completion_interruptible(&larval->done);
		WARN_ON(err);
	} else if (!WARN_ON(ok != NOTIFIER_RESULT_DONE)) {
		crypto_alg_tested(larval->alg.cra_driver_name, 0);
	}
	crypto_larval_kill(&larval->alg);
}

// Unlists the algorithm and gathers on `list` the instances built on it, for the caller to pass to
// crypto_remove_final after unlocking. The notifier runs with crypto_alg_sem held for writing, so
// a callback must not take it.
int crypto_remove_alg(crypto_alg* alg, list_head* list) __must_hold(&crypto_alg_sem)
{
	if (!alg_listed(alg))
		return -ENOENT;
	alg->cra_flags |= CRYPTO_ALG_DEAD;
	(void)crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
	list_del_init(&alg->cra_list);
	crypto_remove_spawns(&alg->cra_users, list, alg->cra_flags);
	return 0;
}

} // namespace

// Finds the test larval by driver name and settles it. With err 0 the algorithm becomes visible to
// normal lookups, is handed to matching lookup larvals and displaces instances built on its
// namesakes. With another err it stays listed without TESTED.
void crypto_alg_tested(const char* name, int err)
{
	list_head list = { &list, &list };
	{
		rwsem_write_guard g(&crypto_alg_sem);
		crypto_larval_record* test = nullptr;
		for (crypto_alg* q : list_items(&crypto_alg_list, &crypto_alg::cra_list)) {
			if (crypto_is_moribund(q) || !crypto_is_larval(q))
				continue;
			if (!strcmp(q->cra_driver_name, name)) {
				test = crypto_larval_of(q);
				break;
			}
		}
		if (!test) {
			printk(KERN_ERR "alg: Unexpected test result for %s: %d\n", name, err);
			return;
		}
		test->alg.cra_flags |= CRYPTO_ALG_DEAD;
		crypto_alg* alg = test->adult;
		// The algorithm may have been unregistered while its test was running.
		if (!err && alg_listed(alg)) {
			alg->cra_flags |= CRYPTO_ALG_TESTED;
			for (crypto_alg* q : list_items(&crypto_alg_list, &crypto_alg::cra_list)) {
				if (q == alg || crypto_is_moribund(q))
					continue;
				if (crypto_is_larval(q)) {
					crypto_larval_record* larval = crypto_larval_of(q);
					// A lookup still waiting for this name gets the adult.
					if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name))
						continue;
					if (larval->adult)
						continue;
					if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
						continue;
					larval->adult = crypto_mod_get(alg);
					if (!larval->adult)
						continue;
					complete_all(&larval->done);
					continue;
				}
				if (strcmp(alg->cra_name, q->cra_name))
					continue;
				// Another driver of higher priority keeps its instances: one at 300 is left alone
				// when 100 arrives, but at equal priority the newcomer takes over.
				if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority)
					continue;
				// The newcomer replaces q for the instances built on it.
				crypto_remove_spawns(&q->cra_users, &list, alg->cra_flags);
			}
		}
		// Waiters are woken on failure too and judge by the TESTED flag, so the flag has to be set
		// before this point.
		complete_all(&test->done);
	}
	crypto_remove_final(&list);
}

int crypto_register_alg(crypto_alg* alg)
{
	int err = crypto_check_alg(alg);
	if (err)
		return err;
	crypto_larval_record* larval;
	{
		rwsem_write_guard g(&crypto_alg_sem);
		larval = crypto_alg_insert(alg);
	}
	if (IS_ERR(larval))
		return static_cast<int>(PTR_ERR(larval));
	crypto_alg_finish_test(larval);
	return 0;
}

int crypto_unregister_alg(crypto_alg* alg)
{
	list_head list = { &list, &list };
	int err;
	{
		rwsem_write_guard g(&crypto_alg_sem);
		err = crypto_remove_alg(alg, &list);
	}
	if (err)
		return err;
	// No transform or lookup may still hold the algorithm here; a single reference beyond the
	// registration's own stops the kernel.
	BUG_ON(atomic_read(&alg->cra_refcnt) != 1);
	if (alg->cra_destroy)
		alg->cra_destroy(alg);
	crypto_remove_final(&list);
	return 0;
}

int crypto_register_notifier(notifier* nb)
{
	return blocking_notifier_chain_register(&crypto_chain, nb);
}

int crypto_unregister_notifier(notifier* nb)
{
	return blocking_notifier_chain_unregister(&crypto_chain, nb);
}

// --- templates and instances ------------------------------------------------------------

int crypto_register_template(crypto_template* tmpl)
{
	rwsem_write_guard g(&crypto_alg_sem);
	for (crypto_template* q : list_items(&crypto_template_list, &crypto_template::list))
		if (q == tmpl)
			return -EEXIST;
	INIT_LIST_HEAD(&tmpl->instances);
	list_add(&tmpl->list, &crypto_template_list);
	(void)crypto_notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
	return 0;
}

// Works in two stages. Under the lock the template and its instances leave the lists, so that no
// new user can find them; after it, the instances are freed, each of which must be down to one
// reference. Instances of other templates built on them gather in `users` and go last.
void crypto_unregister_template(crypto_template* tmpl)
{
	list_head users = { &users, &users };
	{
		rwsem_write_guard g(&crypto_alg_sem);
		BUG_ON(!tmpl->list.next || list_empty(&tmpl->list));
		list_del_init(&tmpl->list);
		for (crypto_instance* inst : list_items(&tmpl->instances, &crypto_instance::list)) {
			int err = crypto_remove_alg(&inst->alg, &users);
			BUG_ON(err);
		}
		(void)crypto_notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
	}
	list_for_each_safe(p, n, &tmpl->instances) {
		auto* inst = container_of(p, &crypto_instance::list);
		BUG_ON(atomic_read(&inst->alg.cra_refcnt) != 1);
		list_del_init(&inst->list);
		tmpl->free(inst);
	}
	crypto_remove_final(&users);
}

namespace {

// A hit comes with a reference on the template's module, to be returned with crypto_tmpl_put. A
// template whose module is unloading is passed over.
crypto_template* __crypto_lookup_template(const char* name)
{
	rwsem_read_guard g(&crypto_alg_sem);
	for (crypto_template* q : list_items(&crypto_template_list, &crypto_template::list))
		if (!strcmp(q->name, name) && module_try_get(q->owner))
			return q;
	return nullptr;
}

} // namespace

crypto_template* crypto_lookup_template(const char* name)
{
	crypto_template* tmpl = __crypto_lookup_template(name);
	if (tmpl)
		return tmpl;
	(void)request_module("%s", name);
	return __crypto_lookup_template(name);
}

// Allocates an instance together with the one spawn that links it to alg. Names nest: "cbc" over
// "aes" gives "cbc(aes)", and the driver name is built likewise from the inner driver name. Nobody
// can look the instance up until crypto_register_instance lists it.
crypto_instance* crypto_alloc_instance(const char* name, crypto_alg* alg)
{
	auto* inst = static_cast<crypto_instance*>(kzalloc(sizeof(crypto_instance) + sizeof(crypto_spawn), GFP_KERNEL));
	if (!inst)
		return ERR_PTR<crypto_instance>(-ENOMEM);
	INIT_LIST_HEAD(&inst->list);
	int err = -ENAMETOOLONG;
	if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) <
		    static_cast<int>(CRYPTO_MAX_ALG_NAME) &&
	    snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_driver_name) <
		    static_cast<int>(CRYPTO_MAX_ALG_NAME)) {
		auto* spawn = static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
		err = crypto_init_spawn(spawn, alg, inst, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
		if (!err)
			return inst;
	}
	kfree(inst);
	return ERR_PTR<crypto_instance>(err);
}

int crypto_register_instance(crypto_template* tmpl, crypto_instance* inst)
{
	int err = crypto_check_alg(&inst->alg);
	if (err)
		return err;
	inst->alg.cra_module = tmpl->owner;
	crypto_larval_record* larval;
	{
		rwsem_write_guard g(&crypto_alg_sem);
		larval = crypto_alg_insert(&inst->alg);
		if (!IS_ERR(larval)) {
			// Done under the same lock as the insertion, because crypto_remove_spawn leaves an
			// instance that is on no template's list unreleased.
			list_add(&inst->list, &tmpl->instances);
			inst->tmpl = tmpl;
		}
	}
	if (IS_ERR(larval))
		return static_cast<int>(PTR_ERR(larval));
	crypto_alg_finish_test(larval);
	return 0;
}

// Links the instance to alg without taking a reference, so the spawn alone does not keep alg
// alive. A moribund alg is refused with -EAGAIN, since its users may already have been taken down.
int crypto_init_spawn(crypto_spawn* spawn, crypto_alg* alg, crypto_instance* inst, u32 mask)
{
	spawn->inst = inst;
	spawn->mask = mask;
	rwsem_write_guard g(&crypto_alg_sem);
	if (crypto_is_moribund(alg))
		return -EAGAIN;
	list_add(&spawn->list, &alg->cra_users);
	spawn->alg = alg;
	return 0;
}

void crypto_drop_spawn(crypto_spawn* spawn)
{
	rwsem_write_guard g(&crypto_alg_sem);
	// A null next means that the spawn was never linked; after crypto_remove_spawn the entry
	// points to itself and may be deleted again.
	if (spawn->list.next)
		list_del_init(&spawn->list);
}

void crypto_tmpl_put(crypto_template* tmpl)
{
	module_put(tmpl->owner);
}

// The reference is taken under the read lock because crypto_remove_spawn can clear spawn->alg at
// any moment outside it. On success the transform keeps that reference until crypto_destroy_tfm.
crypto_tfm* crypto_spawn_tfm(crypto_spawn* spawn, u32 type, u32 mask)
{
	crypto_alg *alg, *held = nullptr;
	{
		rwsem_read_guard g(&crypto_alg_sem);
		alg = spawn->alg;
		if (alg)
			held = crypto_mod_get(alg);
	}
	if (!held) {
		// Its module is going: so is the algorithm.
		if (alg)
			crypto_shoot_alg(alg);
		return ERR_PTR<crypto_tfm>(-EAGAIN);
	}
	crypto_tfm* tfm = ERR_PTR<crypto_tfm>(-EINVAL);
	if (!((alg->cra_flags ^ type) & mask))
		tfm = __crypto_alloc_tfm(alg, type, mask);
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}

// --- attributes -------------------------------------------------------------------------

crypto_attr_type* crypto_get_attr_type(nlattr** tb)
{
	nlattr* a = tb[0];
	if (!a)
		return ERR_PTR<crypto_attr_type>(-ENOENT);
	// The total length is tested first, so the payload size is not worked out for an attribute
	// shorter than its own header.
	if (a->nla_len < sizeof(nlattr) || crypto_attr_payload(a) < sizeof(crypto_attr_type) || a->nla_type != CRYPTOA_TYPE)
		return ERR_PTR<crypto_attr_type>(-EINVAL);
	return static_cast<crypto_attr_type*>(crypto_attr_data(a));
}

int crypto_check_attr_type(nlattr** tb, u32 type)
{
	crypto_attr_type* algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return static_cast<int>(PTR_ERR(algt));
	// The mask comes from the attribute, so the requester decides which type bits must match; a
	// mask of 0 accepts any type.
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	return 0;
}

const char* crypto_attr_alg_name(nlattr* a)
{
	if (!a)
		return ERR_PTR<const char>(-ENOENT);
	if (a->nla_len < sizeof(nlattr) || crypto_attr_payload(a) < sizeof(crypto_attr_alg_rec) || a->nla_type != CRYPTOA_ALG)
		return ERR_PTR<const char>(-EINVAL);
	auto* alga = static_cast<crypto_attr_alg_rec*>(crypto_attr_data(a));
	// The name may arrive without a terminator, so the last byte is overwritten in place; the
	// returned pointer points into the attribute itself.
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
	return alga->name;
}

crypto_alg* crypto_attr_alg(nlattr* a, u32 type, u32 mask)
{
	const char* name = crypto_attr_alg_name(a);
	if (IS_ERR(name))
		return ERR_PTR<crypto_alg>(PTR_ERR(name));
	return crypto_alg_mod_lookup(name, type, mask);
}

int crypto_attr_u32(nlattr* a, u32* num)
{
	if (!a)
		return -ENOENT;
	if (a->nla_len < sizeof(nlattr) || crypto_attr_payload(a) < sizeof(crypto_attr_u32_rec) || a->nla_type != CRYPTOA_U32)
		return -EINVAL;
	*num = static_cast<crypto_attr_u32_rec*>(crypto_attr_data(a))->num;
	return 0;
}

// --- request queues ---------------------------------------------------------------------

void crypto_init_queue(crypto_queue* queue, unsigned max_qlen)
{
	INIT_LIST_HEAD(&queue->list);
	// backlog marks the first request accepted beyond max_qlen; the list head stands for none.
	queue->backlog = &queue->list;
	queue->qlen = 0;
	queue->max_qlen = max_qlen;
}

// Takes no lock, so callers must serialise access to the queue. -EBUSY means refused without the
// MAY_BACKLOG flag, but queued with it. With max_qlen 2, A and B return -EINPROGRESS; a flagged C
// returns -EBUSY, becomes the backlog and raises qlen to 3.
int crypto_enqueue_request(crypto_queue* queue, crypto_async_request* request)
{
	int err = -EINPROGRESS;
	if (queue->qlen >= queue->max_qlen) {
		err = -EBUSY;
		if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
			return err;
		if (queue->backlog == &queue->list)
			queue->backlog = &request->list;
	}
	queue->qlen++;
	list_add_tail(&request->list, &queue->list);
	return err;
}

crypto_async_request* crypto_dequeue_request(crypto_queue* queue)
{
	if (!queue->qlen)
		return nullptr;
	queue->qlen--;
	// A slot opens, so the oldest backlogged request moves inside the limit: removing A in the
	// case above steps backlog from C to the list head. This precedes list_del because with
	// max_qlen 0 the backlog entry is the very one being removed.
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;
	list_head* request = queue->list.next;
	list_del(request);
	return container_of(request, &crypto_async_request::list);
}

bool crypto_tfm_in_queue(crypto_queue* queue, crypto_tfm* tfm)
{
	for (crypto_async_request* req : list_items(&queue->list, &crypto_async_request::list))
		if (req->tfm == tfm)
			return true;
	return false;
}

// --- byte helpers -----------------------------------------------------------------------

void crypto_xor(u8* dst, const u8* src, unsigned size)
{
	// Words go through memcpy, so neither buffer needs alignment; a size of 7 takes one word and
	// then three single bytes.
	for (; size >= 4; size -= 4, dst += 4, src += 4) {
		u32 a, b;
		memcpy(&a, dst, 4);
		memcpy(&b, src, 4);
		a ^= b;
		memcpy(dst, &a, 4);
	}
	for (; size; size--)
		*dst++ ^= *src++;
}

// Adds one to a big-endian counter, working from its end and stopping once nothing carries. For 00
// ff ff ff ff the last word wraps to 0 and the carry reaches the first byte, giving 01 00 00 00
// 00. A counter of all ff wraps to zero.
void crypto_inc(u8* a, unsigned size)
{
	u8* b = a + size;
	for (; size >= 4; size -= 4) {
		b -= 4;
		u32 w;
		memcpy(&w, b, 4);
		w = __builtin_bswap32(__builtin_bswap32(w) + 1);
		memcpy(b, &w, 4);
		if (w)
			return;
	}
	for (; size; size--)
		if (++*--b)
			return;
}
