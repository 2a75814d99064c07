// Classic message digests over scatter lists: the data is fed page by
// page through atomic mappings (high-memory pages included).
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/highmem.h>
#include <zuvex/mm.h>
#include <zuvex/preempt.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include "internal.h"

namespace {

int init(crypto_tfm* tfm)
{
	tfm->__crt_alg->cra_u.digest.dia_init(tfm);
	return 0;
}

// Feeds the digest in pieces that never cross a page, since each page is mapped on its own. With
// 4096-byte pages, 200 bytes at offset 4000 go in as 96 bytes, then 104 from the next page.
int update2(crypto_tfm* tfm, scatterlist* sg, unsigned nbytes)
{
	digest_alg* dia = &tfm->__crt_alg->cra_u.digest;
	unsigned alignmask = crypto_tfm_alg_alignmask(tfm);
	while (nbytes && sg) {
		page* pg = sg_page(sg);
		unsigned offset = sg->offset;
		unsigned l = sg->length < nbytes ? sg->length : nbytes;
		nbytes -= l;
		// An offset beyond the first page starts in a later one.
		pg += offset / PAGE_SIZE;
		offset %= PAGE_SIZE;
		while (l > 0) {
			unsigned from_page = l < PAGE_SIZE - offset ? l : PAGE_SIZE - offset;
			auto* src = static_cast<u8*>(kmap_atomic(pg, crypto_kmap_type(0)));
			u8* p = src + offset;
			unsigned done = from_page;
			// The bytes before the next aligned address go in a call of their own, so the bulk
			// starts aligned: at offset 6 with mask 3, `head` is 2 and the rest starts at 8. The
			// cap covers data that ends before that address; `from_page` then drops to 0 and the
			// second call is skipped.
			if (offset & alignmask) {
				unsigned head = alignmask + 1 - (offset & alignmask);
				if (head > from_page)
					head = from_page;
				dia->dia_update(tfm, p, head);
				p += head;
				from_page -= head;
			}
			if (from_page)
				dia->dia_update(tfm, p, from_page);
			kunmap_atomic(src, crypto_kmap_type(0));
			// Rescheduling has to wait until the atomic mapping is gone, as code holding one must
			// not sleep.
			if (tfm->crt_flags & CRYPTO_TFM_REQ_MAY_SLEEP)
				cond_resched();
			offset = 0;
			pg++;
			l -= done;
		}
		if (nbytes)
			sg = sg_next(sg);
	}
	return 0;
}

int update(crypto_tfm* tfm, scatterlist* sg, unsigned nbytes)
{
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;
	return update2(tfm, sg, nbytes);
}

int final(crypto_tfm* tfm, u8* out)
{
	crypto_alg* alg = tfm->__crt_alg;
	digest_alg* dia = &alg->cra_u.digest;
	unsigned long alignmask = alg->cra_alignmask;
	if (reinterpret_cast<unsigned long>(out) & alignmask) {
		// The aligned area the context size left room for.
		unsigned long align = alignmask + 1;
		unsigned long ctx = reinterpret_cast<unsigned long>(crypto_tfm_ctx(tfm));
		// Context address and size are both rounded up: a context at 0x1004 with size 20 and mask
		// 7 gives 0x1008 + 24 = 0x1020, just past the aligned context.
		u8* dst = reinterpret_cast<u8*>(((ctx + alignmask) & ~alignmask) + ((alg->cra_ctxsize + align - 1) & ~alignmask));
		dia->dia_final(tfm, dst);
		memcpy(out, dst, dia->dia_digestsize);
	} else {
		dia->dia_final(tfm, out);
	}
	return 0;
}

int nosetkey(crypto_tfm* tfm, const u8*, unsigned)
{
	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	return -ENOSYS;
}

int setkey(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	return tfm->__crt_alg->cra_u.digest.dia_setkey(tfm, key, keylen);
}

int digest(crypto_tfm* tfm, scatterlist* sg, unsigned nbytes, u8* out)
{
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;
	(void)init(tfm);
	(void)update2(tfm, sg, nbytes);
	// The interrupt check above already covers the whole run, so the data went straight to update2
	// rather than through update.
	return final(tfm, out);
}

} // namespace

int crypto_init_digest_ops(crypto_tfm* tfm)
{
	digest_alg* dia = &tfm->__crt_alg->cra_u.digest;
	if (dia->dia_digestsize > CRYPTO_MAX_DIGESTSIZE)
		return -EINVAL;
	digest_tfm* ops = &tfm->crt_u.digest;
	ops->dit_init = init;
	ops->dit_update = update;
	ops->dit_final = final;
	ops->dit_digest = digest;
	// A digest without a key operation still gets a callable setkey, which answers -ENOSYS.
	ops->dit_setkey = dia->dia_setkey ? setkey : nosetkey;
	ops->dit_digestsize = dia->dia_digestsize;
	return 0;
}

void crypto_exit_digest_ops(crypto_tfm*) {}
