// Single-block ciphers: key-length checks and alignment of keys and
// blocks for algorithms that need it.
#include <zuvex/errno.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "internal.h"

namespace {

// Misaligned blocks go through an aligned buffer on the stack: the
// block and its alignment slack must fit it (checked at creation).
constexpr unsigned CIPHER_STACK_BUFFER = 128;

// Rounds up to a multiple of alignmask + 1, which must be a power of two: with mask 7, 0x1005
// becomes 0x1008. The result moves at most alignmask bytes, so buffers need that much slack.
u8* align_up(u8* p, unsigned alignmask)
{
	return reinterpret_cast<u8*>((reinterpret_cast<unsigned long>(p) + alignmask) & ~static_cast<unsigned long>(alignmask));
}

int setkey_unaligned(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
	cipher_alg* cia = &tfm->__crt_alg->cra_u.cipher;
	unsigned alignmask = crypto_tfm_alg_alignmask(tfm);
	// The extra alignmask bytes let the aligned copy fit wherever the allocation starts;
	// GFP_ATOMIC keeps the allocation from sleeping.
	auto* buffer = static_cast<u8*>(kmalloc(keylen + alignmask, GFP_ATOMIC));
	if (!buffer)
		return -ENOMEM;
	u8* aligned = align_up(buffer, alignmask);
	memcpy(aligned, key, keylen);
	int ret = cia->cia_setkey(tfm, aligned, keylen);
	// The key copy must not outlive the call.
	memset(aligned, 0, keylen);
	kfree(buffer);
	return ret;
}

int setkey(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
	cipher_alg* cia = &tfm->__crt_alg->cra_u.cipher;
	// Old result flags are cleared first, so a bad-length flag seen afterwards belongs to this
	// key. Both length limits are inclusive.
	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
		tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	if (reinterpret_cast<unsigned long>(key) & crypto_tfm_alg_alignmask(tfm))
		return setkey_unaligned(tfm, key, keylen);
	return cia->cia_setkey(tfm, key, keylen);
}

void crypt_unaligned(void (*fn)(crypto_tfm*, u8*, const u8*), crypto_tfm* tfm, u8* dst, const u8* src)
{
	unsigned alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned size = crypto_tfm_alg_blocksize(tfm);
	u8 buffer[CIPHER_STACK_BUFFER];
	u8* tmp = align_up(buffer, alignmask);
	memcpy(tmp, src, size);
	// The cipher runs in place here, so an algorithm with an alignment mask must accept one block
	// as both input and output.
	fn(tfm, tmp, tmp);
	memcpy(dst, tmp, size);
	memset(tmp, 0, size);
}

bool misaligned(crypto_tfm* tfm, const u8* dst, const u8* src)
{
	unsigned long mask = crypto_tfm_alg_alignmask(tfm);
	// One OR tests both addresses: with mask 3, 0x1000 and 0x1006 give 0x1006, whose low bits are
	// 2, so the block is copied.
	return (reinterpret_cast<unsigned long>(dst) | reinterpret_cast<unsigned long>(src)) & mask;
}

void encrypt_unaligned(crypto_tfm* tfm, u8* dst, const u8* src)
{
	cipher_alg* cia = &tfm->__crt_alg->cra_u.cipher;
	if (misaligned(tfm, dst, src))
		crypt_unaligned(cia->cia_encrypt, tfm, dst, src);
	else
		cia->cia_encrypt(tfm, dst, src);
}

void decrypt_unaligned(crypto_tfm* tfm, u8* dst, const u8* src)
{
	cipher_alg* cia = &tfm->__crt_alg->cra_u.cipher;
	if (misaligned(tfm, dst, src))
		crypt_unaligned(cia->cia_decrypt, tfm, dst, src);
	else
		cia->cia_decrypt(tfm, dst, src);
}

} // namespace

int crypto_init_cipher_ops(crypto_tfm* tfm)
{
	cipher_tfm* ops = &tfm->crt_u.cipher;
	cipher_alg* cia = &tfm->__crt_alg->cra_u.cipher;
	unsigned alignmask = crypto_tfm_alg_alignmask(tfm);
	// With mask 15, a 16-byte block needs 31 bytes and passes; a 120-byte block needs 135 and is
	// refused. Without a mask the stack buffer is never used, so the size is not checked.
	if (alignmask && crypto_tfm_alg_blocksize(tfm) + alignmask > CIPHER_STACK_BUFFER)
		return -EINVAL;
	ops->cit_setkey = setkey;
	ops->cit_encrypt_one = alignmask ? encrypt_unaligned : cia->cia_encrypt;
	ops->cit_decrypt_one = alignmask ? decrypt_unaligned : cia->cia_decrypt;
	return 0;
}

void crypto_exit_cipher_ops(crypto_tfm*) {}
