// The algorithm descriptors key managers and transform types name
// algorithms by: the cryptographic layer's name (or an older one) and the
// key-management protocol's number.  Whether an algorithm is there is
// asked of the cryptographic layer and remembered.
#include <zuvex/bug.h>
#include <zuvex/crypto.h>
#include <zuvex/errno.h>
#include <zuvex/mm.h>
#include <zuvex/mmzone.h>
#include <zuvex/preempt.h>
#include <zuvex/scatterlist.h>
#include <zuvex/string.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/net/xfrm.h>

namespace {

// Four static descriptor tables (AEAD, authentication, encryption, compression) are searched by
// name, number or index, and the answer is a pointer into the table itself, so callers share one
// descriptor per algorithm. The lookups by name and number go through xfrm_find_algo with a match
// callback, and it caches a successful probe in the descriptor's available flag. xfrm_probe_algs
// refreshes that flag for three of the tables in one pass, and the counting functions sum it.
// Apart from the tables, skb_icv_walk feeds a range of a packet to an integrity callback piece by
// piece.
constexpr u16 SADB_AALG_MD5HMAC = 2, SADB_AALG_SHA1HMAC = 3, SADB_X_AALG_SHA2_256HMAC = 5,
	SADB_X_AALG_RIPEMD160HMAC = 8, SADB_X_AALG_AES_XCBC_MAC = 9, SADB_X_AALG_NULL = 251;
constexpr u16 SADB_EALG_DESCBC = 2, SADB_EALG_3DESCBC = 3, SADB_X_EALG_CASTCBC = 6, SADB_X_EALG_BLOWFISHCBC = 7,
	SADB_EALG_NULL = 11, SADB_X_EALG_AESCBC = 12, SADB_X_EALG_AESCTR = 13, SADB_X_EALG_AES_CCM_ICV8 = 14,
	SADB_X_EALG_AES_CCM_ICV12 = 15, SADB_X_EALG_AES_CCM_ICV16 = 16, SADB_X_EALG_AES_GCM_ICV8 = 18,
	SADB_X_EALG_AES_GCM_ICV12 = 19, SADB_X_EALG_AES_GCM_ICV16 = 20, SADB_X_EALG_CAMELLIACBC = 22,
	SADB_X_EALG_SERPENTCBC = 252, SADB_X_EALG_TWOFISHCBC = 253;
constexpr u16 SADB_X_CALG_DEFLATE = 2, SADB_X_CALG_LZS = 3, SADB_X_CALG_LZJH = 4;

// The number is narrowed to 8 bits, so an identifier added above must stay below 256; the largest
// one now is 253.
constexpr sadb_alg sadb(u16 id, u8 ivlen, u16 minbits, u16 maxbits)
{
	return { static_cast<u8>(id), ivlen, minbits, maxbits, 0 };
}

// The three variants of one AEAD share a name and differ in icv and id, which is why a lookup by
// name must also bring the ICV length.
constexpr xfrm_algo_desc aead(const char* name, u16 icv, u16 id)
{
	xfrm_algo_desc d = {};
	d.name = name;
	d.uinfo.aead.icv_truncbits = icv;
	d.desc = sadb(id, 8, 128, 256);
	return d;
}

// The key size is fixed: the one bits value becomes both minimum and maximum. A null compat means
// that the algorithm has no older name.
constexpr xfrm_algo_desc auth(const char* name, const char* compat, u16 trunc, u16 full, u16 id, u16 bits)
{
	xfrm_algo_desc d = {};
	d.name = name;
	d.compat = compat;
	d.uinfo.auth = { trunc, full };
	d.desc = sadb(id, 0, bits, bits);
	return d;
}

constexpr xfrm_algo_desc encr(const char* name, const char* compat, u16 block, u16 defkey, u16 id, u8 iv, u16 min, u16 max)
{
	xfrm_algo_desc d = {};
	d.name = name;
	d.compat = compat;
	d.uinfo.encr = { block, defkey };
	d.desc = sadb(id, iv, min, max);
	return d;
}

constexpr xfrm_algo_desc comp(const char* name, u16 threshold, u16 id)
{
	xfrm_algo_desc d = {};
	d.name = name;
	d.uinfo.comp.threshold = threshold;
	d.desc = sadb(id, 0, 0, 0);
	return d;
}

// These numbers belong to the encryption number space but are not in ealg_list, so
// xfrm_ealg_get_byid(18) finds nothing; AEADs are reached only through xfrm_aead_get_byname.
xfrm_algo_desc aead_list[] = {
	aead("rfc4106(gcm(aes))", 64, SADB_X_EALG_AES_GCM_ICV8),
	aead("rfc4106(gcm(aes))", 96, SADB_X_EALG_AES_GCM_ICV12),
	aead("rfc4106(gcm(aes))", 128, SADB_X_EALG_AES_GCM_ICV16),
	aead("rfc4309(ccm(aes))", 64, SADB_X_EALG_AES_CCM_ICV8),
	aead("rfc4309(ccm(aes))", 96, SADB_X_EALG_AES_CCM_ICV12),
	aead("rfc4309(ccm(aes))", 128, SADB_X_EALG_AES_CCM_ICV16),
};

// The order is the index seen through xfrm_aalg_get_byidx, and on a duplicate key the earlier
// entry would win.
xfrm_algo_desc aalg_list[] = {
	auth("digest_null", nullptr, 0, 0, SADB_X_AALG_NULL, 0),
	auth("hmac(md5)", "md5", 96, 128, SADB_AALG_MD5HMAC, 128),
	auth("hmac(sha1)", "sha1", 96, 160, SADB_AALG_SHA1HMAC, 160),
	auth("hmac(sha256)", "sha256", 96, 256, SADB_X_AALG_SHA2_256HMAC, 256),
	auth("hmac(rmd160)", "rmd160", 96, 160, SADB_X_AALG_RIPEMD160HMAC, 160),
	auth("xcbc(aes)", nullptr, 96, 128, SADB_X_AALG_AES_XCBC_MAC, 128),
};

xfrm_algo_desc ealg_list[] = {
	encr("ecb(cipher_null)", "cipher_null", 8, 0, SADB_EALG_NULL, 0, 0, 0),
	encr("cbc(des)", "des", 64, 64, SADB_EALG_DESCBC, 8, 64, 64),
	encr("cbc(des3_ede)", "des3_ede", 64, 192, SADB_EALG_3DESCBC, 8, 192, 192),
	encr("cbc(cast128)", "cast128", 64, 128, SADB_X_EALG_CASTCBC, 8, 40, 128),
	encr("cbc(blowfish)", "blowfish", 64, 128, SADB_X_EALG_BLOWFISHCBC, 8, 40, 448),
	encr("cbc(aes)", "aes", 128, 128, SADB_X_EALG_AESCBC, 8, 128, 256),
	encr("cbc(serpent)", "serpent", 128, 128, SADB_X_EALG_SERPENTCBC, 8, 128, 256),
	encr("cbc(camellia)", nullptr, 128, 128, SADB_X_EALG_CAMELLIACBC, 8, 128, 256),
	encr("cbc(twofish)", "twofish", 128, 128, SADB_X_EALG_TWOFISHCBC, 8, 128, 256),
	encr("rfc3686(ctr(aes))", nullptr, 128, 160, SADB_X_EALG_AESCTR, 8, 128, 256),
};

xfrm_algo_desc calg_list[] = {
	comp("deflate", 90, SADB_X_CALG_DEFLATE),
	comp("lzs", 90, SADB_X_CALG_LZS),
	comp("lzjh", 50, SADB_X_CALG_LZJH),
};

// Ties a table to its length and to the type and mask that xfrm_find_algo passes to
// crypto_has_alg. The descriptors are not const, because a probe writes their available flag.
struct xfrm_algo_list {
	xfrm_algo_desc* algs;
	unsigned entries;
	u32 type;
	u32 mask;
};

// The cryptographic type and mask each table probes with.
xfrm_algo_list xfrm_aead_list = { aead_list, array_size(aead_list), 3, 0xf };
xfrm_algo_list xfrm_aalg_list = { aalg_list, array_size(aalg_list), CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_HASH_MASK };
xfrm_algo_list xfrm_ealg_list = { ealg_list, array_size(ealg_list), CRYPTO_ALG_TYPE_BLKCIPHER,
	CRYPTO_ALG_TYPE_BLKCIPHER_MASK };
xfrm_algo_list xfrm_calg_list = { calg_list, array_size(calg_list), CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK };

// The first descriptor that matches decides; it is probed only when
// asked and not yet known to be there.
xfrm_algo_desc* xfrm_find_algo(const xfrm_algo_list* list, bool (*match)(const xfrm_algo_desc*, const void*),
	const void* data, int probe)
{
	// The search ends at the first match even when that algorithm is unavailable; a later entry
	// with the same key is not tried.
	for (unsigned i = 0; i < list->entries; i++) {
		xfrm_algo_desc* d = &list->algs[i];
		if (!match(d, data))
			continue;
		if (d->available)
			return d;
		// With probe zero the answer rests on the remembered flag alone, so an algorithm nobody
		// has probed yet is reported as missing.
		if (!probe)
			return nullptr;
		if (!crypto_has_alg(d->name, list->type, list->mask))
			return nullptr;
		// Only success is remembered. After a failed probe the flag stays 0 and the next call that
		// probes asks again, so an algorithm registered later is still found.
		d->available = 1;
		return d;
	}
	return nullptr;
}

bool xfrm_alg_id_match(const xfrm_algo_desc* d, const void* data)
{
	// The number travels inside the pointer made by id_data and is never dereferenced. A negative
	// number matches nothing, since the identifiers were stored from a u8.
	return d->desc.sadb_alg_id == static_cast<int>(reinterpret_cast<unsigned long>(data));
}

bool xfrm_alg_name_match(const xfrm_algo_desc* d, const void* data)
{
	auto* name = static_cast<const char*>(data);
	// Either name will do: "hmac(sha1)" and "sha1" find the same descriptor. A null name matches
	// nothing instead of reaching strcmp.
	return name && (!strcmp(name, d->name) || (d->compat && !strcmp(name, d->compat)));
}

// The two-part key of an AEAD lookup. It lives on the stack of xfrm_aead_get_byname, which is long
// enough because the match callback runs only during that call.
struct aead_name {
	const char* name;
	int icvbits;
};

bool xfrm_aead_name_match(const xfrm_algo_desc* d, const void* data)
{
	auto* aead = static_cast<const aead_name*>(data);
	// The length is in bits and must be exact: "rfc4106(gcm(aes))" with 96 selects the second
	// entry, and with 100 it selects none.
	return aead->name && aead->icvbits == d->uinfo.aead.icv_truncbits && !strcmp(aead->name, d->name);
}

const void* id_data(int id) { return reinterpret_cast<const void*>(static_cast<unsigned long>(id)); }

int count_available(const xfrm_algo_list* list)
{
	int n = 0;
	// Adds up flags that this code sets to 0 or 1, so the sum is a number of algorithms. It
	// reflects the last probes and starts none itself.
	for (unsigned i = 0; i < list->entries; i++)
		n += list->algs[i].available;
	return n;
}

} // namespace

xfrm_algo_desc* xfrm_aalg_get_byidx(unsigned idx)
{
	// A caller can walk the table from 0 until null comes back. Entries are returned whether or
	// not they are available, so the caller has to look at the flag.
	return idx < xfrm_aalg_list.entries ? &aalg_list[idx] : nullptr;
}

xfrm_algo_desc* xfrm_ealg_get_byidx(unsigned idx)
{
	return idx < xfrm_ealg_list.entries ? &ealg_list[idx] : nullptr;
}

int xfrm_count_auth_supported() { return count_available(&xfrm_aalg_list); }
int xfrm_count_enc_supported() { return count_available(&xfrm_ealg_list); }

// The lookups by number ask for a probe, so a result that is not null was found available at least
// once.
xfrm_algo_desc* xfrm_aalg_get_byid(int alg_id) { return xfrm_find_algo(&xfrm_aalg_list, xfrm_alg_id_match, id_data(alg_id), 1); }
xfrm_algo_desc* xfrm_ealg_get_byid(int alg_id) { return xfrm_find_algo(&xfrm_ealg_list, xfrm_alg_id_match, id_data(alg_id), 1); }
xfrm_algo_desc* xfrm_calg_get_byid(int alg_id) { return xfrm_find_algo(&xfrm_calg_list, xfrm_alg_id_match, id_data(alg_id), 1); }

xfrm_algo_desc* xfrm_aalg_get_byname(const char* name, int probe)
{
	return xfrm_find_algo(&xfrm_aalg_list, xfrm_alg_name_match, name, probe);
}

xfrm_algo_desc* xfrm_ealg_get_byname(const char* name, int probe)
{
	return xfrm_find_algo(&xfrm_ealg_list, xfrm_alg_name_match, name, probe);
}

xfrm_algo_desc* xfrm_calg_get_byname(const char* name, int probe)
{
	return xfrm_find_algo(&xfrm_calg_list, xfrm_alg_name_match, name, probe);
}

xfrm_algo_desc* xfrm_aead_get_byname(const char* name, int icv_len, int probe)
{
	aead_name data = { name, icv_len };
	return xfrm_find_algo(&xfrm_aead_list, xfrm_aead_name_match, &data, probe);
}

void xfrm_probe_algs()
{
	// Not to be called from softirq context; the check stops the kernel at once rather than
	// letting the probes below run there.
	BUG_ON(in_softirq());
	// Only synchronous implementations count.
	for (xfrm_algo_desc& d : aalg_list) {
		// The async bit is in the mask but not in the type, so an implementation must have it
		// clear to match. Unlike xfrm_find_algo, this pass can also take the flag back to 0 when
		// an algorithm has gone.
		u8 status = crypto_has_alg(d.name, CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_HASH_MASK | CRYPTO_ALG_ASYNC) ? 1 : 0;
		// Writing only on a change leaves the shared table untouched when a repeated probe finds
		// nothing new.
		if (d.available != status)
			d.available = status;
	}
	for (xfrm_algo_desc& d : ealg_list) {
		u8 status = crypto_has_alg(d.name, CRYPTO_ALG_TYPE_BLKCIPHER, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC) ? 1 : 0;
		if (d.available != status)
			d.available = status;
	}
	for (xfrm_algo_desc& d : calg_list) {
		u8 status = crypto_has_alg(d.name, CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC) ? 1 : 0;
		if (d.available != status)
			d.available = status;
	}
}

// Visits len bytes from offset in packet order: linear head, page fragments, then chained buffers.
// With a head of 100, offset 80 and len 100, the head gives 20 bytes and the first fragment, if it
// holds that many, the other 80. The first error from the callback ends the walk and is returned.
// The range must lie within the packet.
int skb_icv_walk(const skbuff* skb, void* desc, int offset, int len,
	int (*icv_update)(void* desc, scatterlist* sg, unsigned len))
{
	int start = static_cast<int>(skb_headlen(skb));
	// Zero or negative when the range begins beyond the head, which is then skipped.
	int copy = start - offset;
	scatterlist sg;
	if (copy > 0) {
		if (copy > len)
			copy = len;
		unsigned char* p = skb->data + offset;
		sg_init_table(&sg, 1);
		// The scatterlist takes a page and an offset, so the address is split into its page and
		// its low bits.
		sg_set_page(&sg, virt_to_page(p), static_cast<unsigned>(copy),
			static_cast<unsigned>(reinterpret_cast<unsigned long>(p) & ~PAGE_MASK));
		int err = icv_update(desc, &sg, static_cast<unsigned>(copy));
		if (err)
			return err;
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
	}
	skb_data_info* info = skb_shinfo(skb);
	for (unsigned i = 0; i < info->frag_count; i++) {
		WARN_ON(start > offset + len);
		const skb_frag* frag = &info->frags[i];
		int end = start + static_cast<int>(frag->size);
		// The variables start and end are positions in the whole packet. A fragment that ends at
		// or before offset gives no positive count and is passed over.
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			sg_init_table(&sg, 1);
			sg_set_page(&sg, frag->frag_page, static_cast<unsigned>(copy),
				frag->page_offset + static_cast<unsigned>(offset - start));
			int err = icv_update(desc, &sg, static_cast<unsigned>(copy));
			if (err)
				return err;
			if (!(len -= copy))
				return 0;
			offset += copy;
		}
		start = end;
	}
	for (const skbuff* list = info->frag_chain; list; list = list->next) {
		WARN_ON(start > offset + len);
		int end = start + static_cast<int>(list->len);
		if ((copy = end - offset) > 0) {
			if (copy > len)
				copy = len;
			// A chained buffer is a packet of its own, with head, fragments and perhaps a chain,
			// so the walk recurses with the offset made relative to that buffer.
			int err = skb_icv_walk(list, desc, offset - start, copy, icv_update);
			if (err)
				return err;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
		}
		start = end;
	}
	// Bytes left over mean that the caller asked for more than the packet holds; an integrity
	// value over part of the range must not pass for a complete one.
	BUG_ON(len);
	return 0;
}
