// The registration side of the cryptographic layer: algorithms, templates
// that build instances ("tmpl(inner)") out of other algorithms through
// spawns, the attributes a template is handed, request queues for
// asynchronous algorithms, the notifier chain and the scatter walker.
#pragma once
#include <zuvex/crypto.h>
#include <zuvex/net/netlink.h>
#include <zuvex/scatterlist.h>

struct notifier;
struct page;

// Messages on the layer's notifier chain.
constexpr unsigned long CRYPTO_MSG_ALG_REQUEST = 0;
constexpr unsigned long CRYPTO_MSG_ALG_REGISTER = 1;
constexpr unsigned long CRYPTO_MSG_ALG_UNREGISTER = 2;
constexpr unsigned long CRYPTO_MSG_TMPL_REGISTER = 3;
constexpr unsigned long CRYPTO_MSG_TMPL_UNREGISTER = 4;

[[nodiscard]] int crypto_register_alg(crypto_alg* alg);
[[nodiscard]] int crypto_unregister_alg(crypto_alg* alg);
int crypto_register_notifier(notifier* nb);
int crypto_unregister_notifier(notifier* nb);

// The answer of a test run for the algorithm registered under this
// driver name (0: passed).
void crypto_alg_tested(const char* name, int err);

// References on algorithms; the last put calls cra_destroy.
[[nodiscard]] crypto_alg* crypto_mod_get(crypto_alg* alg);
void crypto_mod_put(crypto_alg* alg);
[[nodiscard]] crypto_alg* crypto_alg_mod_lookup(const char* name, u32 type, u32 mask);
void crypto_shoot_alg(crypto_alg* alg);
[[nodiscard]] crypto_tfm* __crypto_alloc_tfm(crypto_alg* alg, u32 type, u32 mask);
// Frontend transforms: the frontend's record (of tfmsize bytes) ends at
// the transform record; the answer is the start of the allocation.
[[nodiscard]] void* crypto_create_tfm(crypto_alg* alg, const crypto_type* frontend);
[[nodiscard]] void* crypto_alloc_tfm(const char* name, const crypto_type* frontend, u32 type, u32 mask);

// Attributes handed to a template's alloc: netlink-style headers.
constexpr u16 CRYPTOA_ALG = 1;
constexpr u16 CRYPTOA_TYPE = 2;
constexpr u16 CRYPTOA_U32 = 3;
struct crypto_attr_alg_rec {
	char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
	u32 type;
	u32 mask;
};
struct crypto_attr_u32_rec {
	u32 num;
};
inline void* crypto_attr_data(nlattr* a) { return a + 1; }
inline unsigned crypto_attr_payload(const nlattr* a) { return a->nla_len - sizeof(nlattr); }

[[nodiscard]] crypto_attr_type* crypto_get_attr_type(nlattr** tb);
[[nodiscard]] int crypto_check_attr_type(nlattr** tb, u32 type);
[[nodiscard]] const char* crypto_attr_alg_name(nlattr* a);
[[nodiscard]] crypto_alg* crypto_attr_alg(nlattr* a, u32 type, u32 mask);
[[nodiscard]] int crypto_attr_u32(nlattr* a, u32* num);

// Templates, instances and spawns.
struct crypto_instance;

struct crypto_template {
	list_head list;
	list_head instances;
	module* owner;
	crypto_instance* (*alloc)(nlattr** tb);
	void (*free)(crypto_instance* inst);
	char name[CRYPTO_MAX_ALG_NAME];
};

// The instance's own context (its spawns) follows the record.
struct alignas(CRYPTO_MINALIGN) crypto_instance {
	crypto_alg alg;
	crypto_template* tmpl;
	list_head list;   // in the template's instances
};
inline void* crypto_instance_ctx(crypto_instance* inst) { return inst + 1; }

struct crypto_spawn {
	list_head list;   // in the inner algorithm's users
	crypto_alg* alg;
	crypto_instance* inst;
	u32 mask;
};

[[nodiscard]] int crypto_register_template(crypto_template* tmpl);
void crypto_unregister_template(crypto_template* tmpl);
// The template with a reference on its module (crypto_tmpl_put drops it).
[[nodiscard]] crypto_template* crypto_lookup_template(const char* name);
void crypto_tmpl_put(crypto_template* tmpl);
// A zeroed instance whose context is one spawn on `alg` (mask: type and
// asynchronous bits), named "tmpl(inner)"; an error pointer otherwise.
[[nodiscard]] crypto_instance* crypto_alloc_instance(const char* name, crypto_alg* alg);
[[nodiscard]] int crypto_register_instance(crypto_template* tmpl, crypto_instance* inst);
[[nodiscard]] int crypto_init_spawn(crypto_spawn* spawn, crypto_alg* alg, crypto_instance* inst, u32 mask);
void crypto_drop_spawn(crypto_spawn* spawn);
[[nodiscard]] crypto_tfm* crypto_spawn_tfm(crypto_spawn* spawn, u32 type, u32 mask);

// Request queues of asynchronous algorithms.
struct crypto_async_request;
using crypto_completion_t = void (*)(crypto_async_request* req, int err);
struct crypto_async_request {
	list_head list;
	crypto_completion_t complete;
	void* data;
	crypto_tfm* tfm;
	u32 flags;
};
struct crypto_queue {
	list_head list;
	list_head* backlog;   // the first request beyond the maximum, or &list
	unsigned qlen;
	unsigned max_qlen;
};
void crypto_init_queue(crypto_queue* queue, unsigned max_qlen);
// -EINPROGRESS queued; -EBUSY full (queued anyway with the backlog flag).
[[nodiscard]] int crypto_enqueue_request(crypto_queue* queue, crypto_async_request* request);
[[nodiscard]] crypto_async_request* crypto_dequeue_request(crypto_queue* queue);
[[nodiscard]] bool crypto_tfm_in_queue(crypto_queue* queue, crypto_tfm* tfm);

// The scatter walker: moves bytes between scatter lists and linear
// buffers page by page (high-memory pages through atomic mappings).
struct scatter_walk {
	scatterlist* sg;
	unsigned offset;   // absolute: the entry's offset plus bytes consumed
};
void scatterwalk_start(scatter_walk* walk, scatterlist* sg);
[[nodiscard]] void* scatterwalk_map(scatter_walk* walk, int out);
void scatterwalk_unmap(void* vaddr, int out);
void scatterwalk_done(scatter_walk* walk, int out, int more);
void scatterwalk_copychunks(void* buf, scatter_walk* walk, size_t nbytes, int out);
// Copies `nbytes` between `buf` and the list's bytes from `start` on
// (out: buffer to list).
void scatterwalk_map_and_copy(void* buf, scatterlist* sg, unsigned start, unsigned nbytes, int out);
page* scatterwalk_page(scatter_walk* walk);
unsigned scatterwalk_pagelen(scatter_walk* walk);
unsigned scatterwalk_clamp(scatter_walk* walk, unsigned nbytes);
void scatterwalk_advance(scatter_walk* walk, unsigned nbytes);
