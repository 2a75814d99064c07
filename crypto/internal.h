// What the files of the cryptographic layer share among themselves: the
// algorithm list with its semaphore, the notifier chain, larvals, and
// the per-type transform set-up.
#pragma once
#include <zuvex/completion.h>
#include <zuvex/crypto_algapi.h>
#include <zuvex/highmem.h>
#include <zuvex/notifier.h>
#include <zuvex/preempt.h>
#include <zuvex/rwsem.h>

extern list_head crypto_alg_list;
extern rwsem crypto_alg_sem;
extern blocking_notifier_head crypto_chain;

// A placeholder on the algorithm list: a lookup larval waits for an
// algorithm of its name to appear; a test larval (with a driver name)
// stands in front of a newly registered algorithm until it is tested.
struct crypto_larval_record {
	crypto_alg alg;
	crypto_alg* adult;
	completion done;
	u32 mask;
};

inline bool crypto_is_larval(const crypto_alg* alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
inline bool crypto_is_dead(const crypto_alg* alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
inline bool crypto_is_moribund(const crypto_alg* alg)
{
	return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
inline bool crypto_is_test_larval(crypto_larval_record* larval) { return larval->alg.cra_driver_name[0]; }
inline crypto_larval_record* crypto_larval_of(crypto_alg* alg) { return container_of(alg, &crypto_larval_record::alg); }

// A lookup larval of that name (reference count 2) or an error pointer.
[[nodiscard]] crypto_larval_record* crypto_larval_alloc(const char* name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg* alg);
void crypto_larval_error(const char* name, u32 type, u32 mask);
[[nodiscard]] crypto_alg* crypto_larval_lookup(const char* name, u32 type, u32 mask);
[[nodiscard]] crypto_alg* __crypto_alg_lookup(const char* name, u32 type, u32 mask) __must_hold_shared(&crypto_alg_sem);
[[nodiscard]] crypto_alg* crypto_alg_lookup(const char* name, u32 type, u32 mask);
int crypto_probing_notify(unsigned long val, void* v);

// Per-type parts of transform creation.
[[nodiscard]] int crypto_init_cipher_ops(crypto_tfm* tfm);
void crypto_exit_cipher_ops(crypto_tfm* tfm);
[[nodiscard]] int crypto_init_digest_ops(crypto_tfm* tfm);
void crypto_exit_digest_ops(crypto_tfm* tfm);
[[nodiscard]] int crypto_init_compress_ops(crypto_tfm* tfm);
void crypto_exit_compress_ops(crypto_tfm* tfm);

// The atomic mapping slots of the layer: one for input, the next for
// output, in soft-interrupt or process context.
inline km_type crypto_kmap_type(int out)
{
	return static_cast<km_type>((in_softirq() ? KM_SOFTIRQ0 : KM_USER0) + out);
}
