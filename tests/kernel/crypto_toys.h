// Algorithms that only the test image registers: a toy block cipher
// (XOR with the key, checking the alignment the layer promises), SHA-1
// as a digest over the core library's compression function, and a
// template whose instances wrap a cipher through a spawn.
#pragma once
#include <zuvex/crypto_algapi.h>
#include <zuvex/errno.h>
#include <zuvex/sha1.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// --- kt-xor: 16-byte blocks, keys of 4 to 16 bytes, 4-byte alignment ---

constexpr unsigned KT_XOR_BLOCK = 16;
struct kt_xor_ctx {
	u8 key[16];
	// Used as the modulus when the key is repeated over a block, so it must not be zero;
	// kt_xor_alg declares 4 as the shortest key.
	unsigned len;
};
// Raised by the setkey, crypt, update and final functions below when a pointer is off a 4-byte
// boundary. Nothing here resets it, so a test compares against the value it started from or clears
// it itself.
int kt_misaligned_calls;

// The mask is the alignment less one: with mask 3, address 0x1002 leaves 2 (misaligned) and 0x1004
// leaves 0.
inline bool kt_misaligned(const void* p, unsigned mask) { return reinterpret_cast<unsigned long>(p) & mask; }

inline int kt_xor_setkey(crypto_tfm* tfm, const u8* key, unsigned len)
{
	if (kt_misaligned(key, 3))
		kt_misaligned_calls++;
	auto* c = static_cast<kt_xor_ctx*>(crypto_tfm_ctx(tfm));
	// The length is not checked here: the copy fits key[16] only because kt_xor_alg declares 16 as
	// the longest key.
	memcpy(c->key, key, len);
	c->len = len;
	return 0;
}

// XOR undoes itself, so this one function serves as both encrypt and decrypt. The key repeats over
// the block: with a 4-byte key, byte 5 uses key[1]. dst may equal src, since each byte is read
// before it is written.
inline void kt_xor_crypt(crypto_tfm* tfm, u8* dst, const u8* src)
{
	if (kt_misaligned(dst, 3) || kt_misaligned(src, 3))
		kt_misaligned_calls++;
	auto* c = static_cast<kt_xor_ctx*>(crypto_tfm_ctx(tfm));
	for (unsigned i = 0; i < KT_XOR_BLOCK; i++)
		dst[i] = src[i] ^ c->key[i % c->len];
}

// What kt-xor makes of a block, computed apart from the layer.
inline void kt_xor_expect(u8* out, const u8* in, const u8* key, unsigned len)
{
	for (unsigned i = 0; i < KT_XOR_BLOCK; i++)
		out[i] = in[i] ^ key[i % len];
}

// Drivers made here share the name "kt-xor" and differ in driver name and priority, so a test can
// register several implementations of one algorithm.
inline crypto_alg kt_xor_alg(const char* driver, int priority)
{
	crypto_alg a = {};
	strlcpy(a.cra_name, "kt-xor", sizeof(a.cra_name));
	strlcpy(a.cra_driver_name, driver, sizeof(a.cra_driver_name));
	a.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
	a.cra_blocksize = KT_XOR_BLOCK;
	a.cra_ctxsize = sizeof(kt_xor_ctx);
	a.cra_alignmask = 3;
	a.cra_priority = priority;
	a.cra_u.cipher = { 4, 16, kt_xor_setkey, kt_xor_crypt, kt_xor_crypt };
	return a;
}

// --- kt-sha1: SHA-1 as a digest with 4-byte alignment ---

struct kt_sha1_ctx {
	u32 state[SHA_DIGEST_WORDS];
	// Bytes hashed so far. It gives both the fill position in buf (count modulo the block size)
	// and the message length that the final step appends.
	u64 count;
	u8 buf[SHA_BLOCK_BYTES];
	u32 work[SHA_WORKSPACE_WORDS];
};

inline void kt_sha1_init(crypto_tfm* tfm)
{
	auto* c = static_cast<kt_sha1_ctx*>(crypto_tfm_ctx(tfm));
	sha1_state_init(c->state);
	c->count = 0;
}

inline void kt_sha1_update(crypto_tfm* tfm, const u8* data, unsigned len)
{
	// The layer feeds the bytes up to an alignment boundary on their own.
	if (len > 3 && kt_misaligned(data, 3))
		kt_misaligned_calls++;
	auto* c = static_cast<kt_sha1_ctx*>(crypto_tfm_ctx(tfm));
	while (len) {
		unsigned at = static_cast<unsigned>(c->count % SHA_BLOCK_BYTES);
		// Takes what is left of the block or of the input, whichever is less. With 60 bytes
		// buffered and 10 coming in, the first round takes 4 and compresses, the second puts 6 at
		// the start of buf.
		unsigned n = SHA_BLOCK_BYTES - at < len ? SHA_BLOCK_BYTES - at : len;
		memcpy(c->buf + at, data, n);
		c->count += n;
		data += n;
		len -= n;
		// A full block is compressed at once, so between calls buf holds at most 63 pending bytes
		// and the position derived from count stays valid.
		if (at + n == SHA_BLOCK_BYTES)
			sha_transform(c->state, c->buf, c->work);
	}
}

inline void kt_sha1_final(crypto_tfm* tfm, u8* out)
{
	if (kt_misaligned(out, 3))
		kt_misaligned_calls++;
	auto* c = static_cast<kt_sha1_ctx*>(crypto_tfm_ctx(tfm));
	// Taken before the padding goes in, because kt_sha1_update adds the padding to count as well.
	u64 bits = c->count * 8;
	static const u8 pad[SHA_BLOCK_BYTES] = { 0x80 };
	unsigned at = static_cast<unsigned>(c->count % SHA_BLOCK_BYTES);
	// Pads up to position 56 of a block, leaving 8 bytes for the length. At position 3 that takes
	// 53 bytes; at 56 the length no longer fits, so 64 bytes run on to position 56 of the next
	// block. 64 is the most ever needed, which is the size of pad.
	kt_sha1_update(tfm, pad, at < 56 ? 56 - at : 120 - at);
	u8 len[8];
	// SHA-1 wants the bit length big-endian: the first byte takes bits 56 to 63, the last bits 0
	// to 7.
	for (int i = 0; i < 8; i++)
		len[i] = static_cast<u8>(bits >> (56 - 8 * i));
	// Fills positions 56 to 63, which triggers the last compression; the state is the digest only
	// after this call.
	kt_sha1_update(tfm, len, 8);
	for (unsigned i = 0; i < SHA_DIGEST_WORDS; i++)
		for (unsigned b = 0; b < 4; b++)
			out[4 * i + b] = static_cast<u8>(c->state[i] >> (24 - 8 * b));
}

inline crypto_alg kt_sha1_alg()
{
	crypto_alg a = {};
	strlcpy(a.cra_name, "kt-sha1", sizeof(a.cra_name));
	a.cra_flags = CRYPTO_ALG_TYPE_DIGEST;
	a.cra_blocksize = SHA_BLOCK_BYTES;
	a.cra_ctxsize = sizeof(kt_sha1_ctx);
	a.cra_alignmask = 3;
	a.cra_u.digest = { 20, kt_sha1_init, kt_sha1_update, kt_sha1_final, nullptr };
	return a;
}

// --- kt-tmpl(cipher): a cipher instance that encrypts through its inner one ---

int kt_tmpl_freed;

// The context of an instance's transform is a single pointer, which is why kt_tmpl_alloc sets
// cra_ctxsize to that size. A reference is returned so that kt_tmpl_init can store through it.
inline crypto_tfm*& kt_tmpl_child(crypto_tfm* tfm) { return *static_cast<crypto_tfm**>(crypto_tfm_ctx(tfm)); }

inline int kt_tmpl_init(crypto_tfm* tfm)
{
	// Goes from the algorithm to the instance around it, whose context holds the spawn. This is
	// valid only for algorithms embedded in a crypto_instance, such as those kt_tmpl_alloc fills
	// in.
	auto* inst = container_of(tfm->__crt_alg, &crypto_instance::alg);
	auto* spawn = static_cast<crypto_spawn*>(crypto_instance_ctx(inst));
	// Each transform gets an inner transform of its own, so keys set on two of them don't mix. On
	// failure the error goes back and the child slot stays unwritten.
	crypto_tfm* child = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(child))
		return static_cast<int>(PTR_ERR(child));
	kt_tmpl_child(tfm) = child;
	return 0;
}

inline void kt_tmpl_exit(crypto_tfm* tfm) { crypto_free_tfm(kt_tmpl_child(tfm)); }

inline int kt_tmpl_setkey(crypto_tfm* tfm, const u8* key, unsigned len)
{
	return crypto_cipher_setkey(kt_tmpl_child(tfm), key, len);
}

// Stands in both the encrypt and the decrypt slot, which suits an inner cipher like kt-xor whose
// two directions are the same.
inline void kt_tmpl_encrypt(crypto_tfm* tfm, u8* dst, const u8* src)
{
	crypto_cipher_encrypt_one(kt_tmpl_child(tfm), dst, src);
}

inline crypto_instance* kt_tmpl_alloc(nlattr** tb)
{
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_CIPHER);
	if (err)
		return ERR_PTR<crypto_instance>(err);
	// Holds a reference to the inner algorithm while its properties are copied; the crypto_mod_put
	// below gives it back whether or not the instance was allocated.
	crypto_alg* inner = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(inner))
		return ERR_PTR<crypto_instance>(PTR_ERR(inner));
	crypto_instance* inst = crypto_alloc_instance("kt-tmpl", inner);
	if (!IS_ERR(inst)) {
		inst->alg.cra_flags = CRYPTO_ALG_TYPE_CIPHER;
		inst->alg.cra_priority = inner->cra_priority;
		inst->alg.cra_blocksize = inner->cra_blocksize;
		inst->alg.cra_ctxsize = sizeof(crypto_tfm*);
		inst->alg.cra_init = kt_tmpl_init;
		inst->alg.cra_exit = kt_tmpl_exit;
		// The key limits are the inner cipher's own, since kt_tmpl_setkey passes the key on
		// unchanged.
		inst->alg.cra_u.cipher = { inner->cra_u.cipher.cia_min_keysize, inner->cra_u.cipher.cia_max_keysize,
			kt_tmpl_setkey, kt_tmpl_encrypt, kt_tmpl_encrypt };
	}
	crypto_mod_put(inner);
	return inst;
}

inline void kt_tmpl_free(crypto_instance* inst)
{
	// The spawn lies inside the instance's memory, so it must be dropped before the kfree.
	crypto_drop_spawn(static_cast<crypto_spawn*>(crypto_instance_ctx(inst)));
	kfree(inst);
	kt_tmpl_freed++;
}

// The attributes a template gets: (type, mask), then an algorithm name.
struct kt_tmpl_attrs {
	nlattr type_hdr;
	crypto_attr_type type;
	nlattr alg_hdr;
	crypto_attr_alg_rec alg;
	// These point into the object itself, so a copy would still refer to the original's
	// attributes; keep the object alive and in place while tb is in use.
	nlattr* tb[2];
	explicit kt_tmpl_attrs(const char* inner)
	{
		// The length covers header and payload together, and the payload is the member declared
		// right after its header, so the member order matters.
		type_hdr = { sizeof(nlattr) + sizeof(crypto_attr_type), CRYPTOA_TYPE };
		type = { CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK };
		alg_hdr = { sizeof(nlattr) + sizeof(crypto_attr_alg_rec), CRYPTOA_ALG };
		memset(alg.name, 0, sizeof(alg.name));
		strlcpy(alg.name, inner, sizeof(alg.name));
		tb[0] = &type_hdr;
		tb[1] = &alg_hdr;
	}
};

} // namespace
