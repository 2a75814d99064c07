// Searching a pattern in data that arrives block by block (lib/textsearch.cpp):
// a search algorithm registers its operations by name; a caller prepares a
// configuration for one pattern, gives it a block reader (and a finisher
// that releases what the reader holds) and asks for the next match.
#pragma once
#include <zuvex/gfp.h>
#include <zuvex/list.h>
#include <zuvex/types.h>

struct ts_config;

// No match.
constexpr unsigned TEXTSEARCH_NO_MATCH = 0xffffffffu;

// The search's position and room for the block reader's own state.
struct ts_state {
	unsigned offset;          // data offset where the next search starts
	alignas(8) u8 cb[40];
};

struct ts_ops {
	const char* name;
	// A configuration with the pattern copied in (an error pointer when it
	// cannot be made).
	ts_config* (*init)(const void* pattern, unsigned len, gfp_t gfp, int flags);
	// The data offset of the next match at or after state->offset, or
	// TEXTSEARCH_NO_MATCH; it moves state->offset past a match.
	unsigned (*find)(ts_config* conf, ts_state* state);
	void (*destroy)(ts_config* conf);
	const void* (*get_pattern)(ts_config* conf);
	unsigned (*get_pattern_len)(ts_config* conf);
	list_head list;
};

struct ts_config {
	ts_ops* ops;
	int flags;
	// The next block from the data offset consumed: its length (0 at the
	// end) and its address through dst.
	unsigned (*get_next_block)(unsigned consumed, const u8** dst, ts_config* conf, ts_state* state);
	// Releases what the reader still holds (may be none).
	void (*finish)(ts_config* conf, ts_state* state);
};

// The algorithm's private part, which follows the record.
inline void* ts_config_priv(ts_config* conf) { return conf + 1; }

[[nodiscard]] int textsearch_register(ts_ops* ops);     // -EEXIST for a name taken
[[nodiscard]] int textsearch_unregister(ts_ops* ops);   // -ENOENT when not registered
// A configuration of the named algorithm for the pattern: -ENOENT for an
// unknown algorithm, -EINVAL for an empty pattern, the algorithm's error.
[[nodiscard]] ts_config* textsearch_prepare(const char* algo, const void* pattern, unsigned len, gfp_t gfp, int flags);
void textsearch_destroy(ts_config* conf);
// A zeroed configuration with payload bytes of private part (an error
// pointer when memory runs out), for the algorithms' init.
[[nodiscard]] ts_config* alloc_ts_config(size_t payload, gfp_t gfp);

// The next match from where the last one left off.
inline unsigned textsearch_next(ts_config* conf, ts_state* state)
{
	unsigned ret = conf->ops->find(conf, state);
	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

// The first match from offset 0.
inline unsigned textsearch_find(ts_config* conf, ts_state* state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

// The same over one contiguous block.
unsigned textsearch_find_continuous(ts_config* conf, ts_state* state, const void* data, unsigned len);

inline const void* textsearch_get_pattern(ts_config* conf) { return conf->ops->get_pattern(conf); }
inline unsigned textsearch_get_pattern_len(ts_config* conf) { return conf->ops->get_pattern_len(conf); }
