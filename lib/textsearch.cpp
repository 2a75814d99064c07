// The registry of text-search algorithms and the configurations made from
// them.
#include <zuvex/textsearch.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/slab.h>
#include <zuvex/spinlock.h>
#include <zuvex/string.h>

namespace {

// Guards ts_ops_list; lookup_ts_algo takes no lock itself, so its callers must hold this one.
spinlock_t ts_mod_lock;
// A list head pointing at itself is an empty list, ready for use without an initialisation call.
list_head ts_ops_list = { &ts_ops_list, &ts_ops_list };

ts_ops* lookup_ts_algo(const char* name)
{
	for (ts_ops* o : list_items(&ts_ops_list, &ts_ops::list))
		if (!strcmp(name, o->name))
			return o;
	return nullptr;
}

// The block reader of a single contiguous block: the block's address and
// length sit in the state.
struct ts_linear_state {
	unsigned len;
	const void* data;
};
// The reader's state is overlaid on the cb bytes of the search state, so it must fit there.
static_assert(sizeof(ts_linear_state) <= sizeof(ts_state::cb));

// Hands out everything after consumed as one block, and 0 once the data is used up. With len 10
// and consumed 4 it returns 6.
unsigned get_linear_data(unsigned consumed, const u8** dst, ts_config*, ts_state* state)
{
	auto* st = reinterpret_cast<ts_linear_state*>(state->cb);
	if (consumed >= st->len)
		return 0;
	*dst = static_cast<const u8*>(st->data) + consumed;
	return st->len - consumed;
}

} // namespace

int textsearch_register(ts_ops* ops)
{
	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;
	// The lock covers both the lookup and the insertion, so two callers cannot register the same
	// name.
	spin_guard g(&ts_mod_lock);
	if (lookup_ts_algo(ops->name))
		return -EEXIST;
	list_add_tail(&ops->list, &ts_ops_list);
	return 0;
}

int textsearch_unregister(ts_ops* ops)
{
	spin_guard g(&ts_mod_lock);
	// Matches by address, not by name, and returns right after unlinking instead of iterating on
	// from a removed entry.
	for (ts_ops* o : list_items(&ts_ops_list, &ts_ops::list))
		if (o == ops) {
			list_del(&o->list);
			return 0;
		}
	return -ENOENT;
}

ts_config* alloc_ts_config(size_t payload, gfp_t gfp)
{
	// The payload follows the config in the same zeroed block, so a single kfree releases both.
	auto* conf = static_cast<ts_config*>(kzalloc(sizeof(ts_config) + payload, gfp));
	return conf ? conf : ERR_PTR<ts_config>(-ENOMEM);
}

ts_config* textsearch_prepare(const char* algo, const void* pattern, unsigned len, gfp_t gfp, int flags)
{
	if (!len)
		return ERR_PTR<ts_config>(-EINVAL);
	ts_ops* ops;
	{
		// The lock is dropped before init runs, since an allocation with gfp may sleep and that is
		// forbidden under a spinlock.
		spin_guard g(&ts_mod_lock);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return ERR_PTR<ts_config>(-ENOENT);
	ts_config* conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR(conf))
		return conf;
	conf->ops = ops;
	conf->flags = flags;
	return conf;
}

// The algorithm's destroy hook releases only its own extras; the config itself is freed here.
void textsearch_destroy(ts_config* conf)
{
	if (!conf)
		return;
	if (conf->ops && conf->ops->destroy)
		conf->ops->destroy(conf);
	kfree(conf);
}

unsigned textsearch_find_continuous(ts_config* conf, ts_state* state, const void* data, unsigned len)
{
	auto* st = reinterpret_cast<ts_linear_state*>(state->cb);
	// Replaces whatever block reader the config had, and the setting remains after the call.
	conf->get_next_block = get_linear_data;
	conf->finish = nullptr;
	st->data = data;
	st->len = len;
	return textsearch_find(conf, state);
}
