// The cryptographic algorithm layer as its users see it: named
// algorithms (block ciphers, message digests, compressors), looked up by
// name or driver name, and the transforms allocated from them.  The
// registration side (algorithms, templates, instances, request queues)
// is in zuvex/crypto_algapi.h.
#pragma once
#include <zuvex/atomic.h>
#include <zuvex/err.h>
#include <zuvex/list.h>
#include <zuvex/types.h>

struct crypto_tfm;
struct crypto_alg;
struct scatterlist;
struct seq_stream;
struct module;

constexpr unsigned CRYPTO_MAX_ALG_NAME = 64;
// Every transform's context starts at this alignment.
constexpr unsigned CRYPTO_MINALIGN = 8;
// A block is at most a page / 8.
constexpr unsigned CRYPTO_MAX_BLOCKSIZE = 4096 / 8;
// Digests larger than this cannot be made into transforms.
constexpr unsigned CRYPTO_MAX_DIGESTSIZE = 512;

// Algorithm flags: the type in bits 0-3, then state and property bits.
constexpr u32 CRYPTO_ALG_TYPE_MASK = 0x0000000f;
constexpr u32 CRYPTO_ALG_TYPE_CIPHER = 0x1;
constexpr u32 CRYPTO_ALG_TYPE_COMPRESS = 0x2;
constexpr u32 CRYPTO_ALG_TYPE_AEAD = 0x3;
constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER = 0x4;
constexpr u32 CRYPTO_ALG_TYPE_DIGEST = 0x8;
constexpr u32 CRYPTO_ALG_TYPE_HASH = 0x8;
constexpr u32 CRYPTO_ALG_TYPE_HASH_MASK = 0xe;
constexpr u32 CRYPTO_ALG_TYPE_BLKCIPHER_MASK = 0xc;
constexpr u32 CRYPTO_ALG_LARVAL = 0x10;
constexpr u32 CRYPTO_ALG_DEAD = 0x20;
constexpr u32 CRYPTO_ALG_DYING = 0x40;
constexpr u32 CRYPTO_ALG_ASYNC = 0x80;
constexpr u32 CRYPTO_ALG_NEED_FALLBACK = 0x100;
constexpr u32 CRYPTO_ALG_TESTED = 0x400;

// Transform flags: requests in the low bits, results in the top 12.
constexpr u32 CRYPTO_TFM_REQ_MASK = 0x000fff00;
constexpr u32 CRYPTO_TFM_REQ_MAY_SLEEP = 0x00000200;
constexpr u32 CRYPTO_TFM_REQ_MAY_BACKLOG = 0x00000400;
constexpr u32 CRYPTO_TFM_RES_MASK = 0xfff00000;
constexpr u32 CRYPTO_TFM_RES_BAD_KEY_LEN = 0x00200000;

// Per-type operations of an algorithm.
struct cipher_alg {
	unsigned cia_min_keysize;
	unsigned cia_max_keysize;
	int (*cia_setkey)(crypto_tfm* tfm, const u8* key, unsigned keylen);
	void (*cia_encrypt)(crypto_tfm* tfm, u8* dst, const u8* src);
	void (*cia_decrypt)(crypto_tfm* tfm, u8* dst, const u8* src);
};

struct digest_alg {
	unsigned dia_digestsize;
	void (*dia_init)(crypto_tfm* tfm);
	void (*dia_update)(crypto_tfm* tfm, const u8* data, unsigned len);
	void (*dia_final)(crypto_tfm* tfm, u8* out);
	int (*dia_setkey)(crypto_tfm* tfm, const u8* key, unsigned keylen);
};

struct compress_alg {
	int (*coa_compress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
	int (*coa_decompress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
};

// A newer-style frontend: it sizes and sets up the transforms of the
// algorithms that name it.
struct crypto_type {
	unsigned (*ctxsize)(crypto_alg* alg, u32 type, u32 mask);
	unsigned (*extsize)(crypto_alg* alg);
	int (*init)(crypto_tfm* tfm, u32 type, u32 mask);
	int (*init_tfm)(crypto_tfm* tfm);
	void (*show)(seq_stream* m, crypto_alg* alg);
	crypto_alg* (*lookup)(const char* name, u32 type, u32 mask);
	u32 type;
	u32 maskclear;
	u32 maskset;
	unsigned tfmsize;
};

struct crypto_alg {
	list_head cra_list;
	list_head cra_users;      // spawns of instances built on this algorithm
	u32 cra_flags;
	unsigned cra_blocksize;
	unsigned cra_ctxsize;
	unsigned cra_alignmask;   // alignment - 1
	int cra_priority;
	atomic_t cra_refcnt;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	char cra_driver_name[CRYPTO_MAX_ALG_NAME];
	const crypto_type* cra_type;
	union {
		cipher_alg cipher;
		digest_alg digest;
		compress_alg compress;
	} cra_u;
	int (*cra_init)(crypto_tfm* tfm);
	void (*cra_exit)(crypto_tfm* tfm);
	void (*cra_destroy)(crypto_alg* alg);
	module* cra_module;       // null: built into the kernel image
};

// Operations installed into a transform at creation.
struct cipher_tfm {
	int (*cit_setkey)(crypto_tfm* tfm, const u8* key, unsigned keylen);
	void (*cit_encrypt_one)(crypto_tfm* tfm, u8* dst, const u8* src);
	void (*cit_decrypt_one)(crypto_tfm* tfm, u8* dst, const u8* src);
};

struct digest_tfm {
	int (*dit_init)(crypto_tfm* tfm);
	int (*dit_update)(crypto_tfm* tfm, scatterlist* sg, unsigned nbytes);
	int (*dit_final)(crypto_tfm* tfm, u8* out);
	int (*dit_digest)(crypto_tfm* tfm, scatterlist* sg, unsigned nbytes, u8* out);
	int (*dit_setkey)(crypto_tfm* tfm, const u8* key, unsigned keylen);
	unsigned dit_digestsize;
};

struct compress_tfm {
	int (*cot_compress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
	int (*cot_decompress)(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen);
};

// One allocation: this record, then the algorithm's context.
struct alignas(CRYPTO_MINALIGN) crypto_tfm {
	u32 crt_flags;
	union {
		cipher_tfm cipher;
		digest_tfm digest;
		compress_tfm compress;
	} crt_u;
	void (*exit)(crypto_tfm* tfm);   // set by frontends
	crypto_alg* __crt_alg;
};
static_assert(sizeof(crypto_tfm) % CRYPTO_MINALIGN == 0);

inline void* crypto_tfm_ctx(crypto_tfm* tfm) { return tfm + 1; }
inline crypto_alg* crypto_tfm_alg(crypto_tfm* tfm) { return tfm->__crt_alg; }
inline u32 crypto_tfm_alg_type(crypto_tfm* tfm) { return tfm->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK; }
inline unsigned crypto_tfm_alg_blocksize(crypto_tfm* tfm) { return tfm->__crt_alg->cra_blocksize; }
inline unsigned crypto_tfm_alg_alignmask(crypto_tfm* tfm) { return tfm->__crt_alg->cra_alignmask; }
inline u32 crypto_tfm_get_flags(crypto_tfm* tfm) { return tfm->crt_flags; }
inline void crypto_tfm_set_flags(crypto_tfm* tfm, u32 flags) { tfm->crt_flags |= flags; }
inline void crypto_tfm_clear_flags(crypto_tfm* tfm, u32 flags) { tfm->crt_flags &= ~flags; }

// Lookup and allocation.  Errors are error pointers (-ENOENT nothing of
// that name, -EINTR a signal while waiting, -ENOMEM).
[[nodiscard]] int crypto_has_alg(const char* name, u32 type, u32 mask);
[[nodiscard]] crypto_tfm* crypto_alloc_base(const char* name, u32 type, u32 mask);
// Frees a transform made by crypto_alloc_base; the whole allocation is
// cleared first (keys included).  Null does nothing.
void crypto_free_tfm(crypto_tfm* tfm);
// Frees an allocation that starts at `mem` and holds `tfm` (frontends).
void crypto_destroy_tfm(void* mem, crypto_tfm* tfm);

// Ciphers: one block at a time.
inline int crypto_cipher_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
	return tfm->crt_u.cipher.cit_setkey(tfm, key, keylen);
}
inline void crypto_cipher_encrypt_one(crypto_tfm* tfm, u8* dst, const u8* src)
{
	tfm->crt_u.cipher.cit_encrypt_one(tfm, dst, src);
}
inline void crypto_cipher_decrypt_one(crypto_tfm* tfm, u8* dst, const u8* src)
{
	tfm->crt_u.cipher.cit_decrypt_one(tfm, dst, src);
}

// Digests over scatter lists.
inline int crypto_digest_init(crypto_tfm* tfm) { return tfm->crt_u.digest.dit_init(tfm); }
inline int crypto_digest_update(crypto_tfm* tfm, scatterlist* sg, unsigned nbytes)
{
	return tfm->crt_u.digest.dit_update(tfm, sg, nbytes);
}
inline int crypto_digest_final(crypto_tfm* tfm, u8* out) { return tfm->crt_u.digest.dit_final(tfm, out); }
inline int crypto_digest_digest(crypto_tfm* tfm, scatterlist* sg, unsigned nbytes, u8* out)
{
	return tfm->crt_u.digest.dit_digest(tfm, sg, nbytes, out);
}
inline int crypto_digest_setkey(crypto_tfm* tfm, const u8* key, unsigned keylen)
{
	return tfm->crt_u.digest.dit_setkey(tfm, key, keylen);
}
inline unsigned crypto_digest_size(crypto_tfm* tfm) { return tfm->crt_u.digest.dit_digestsize; }

// Compressors: whole buffers; *dlen is the room in and the length out.
inline int crypto_comp_compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
	return tfm->crt_u.compress.cot_compress(tfm, src, slen, dst, dlen);
}
inline int crypto_comp_decompress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
	return tfm->crt_u.compress.cot_decompress(tfm, src, slen, dst, dlen);
}

// Byte helpers for modes built on block ciphers.
void crypto_xor(u8* dst, const u8* src, unsigned size);
// Increments a big-endian counter of `size` bytes.
void crypto_inc(u8* a, unsigned size);
