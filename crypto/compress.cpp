// Compressors: the algorithm's operations, called directly.
#include "internal.h"

namespace {

// `dlen` is passed on unchanged: the deflate compressor reads it as the room in `dst` and, on
// success, writes the produced length back.
int compress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
	return tfm->__crt_alg->cra_u.compress.coa_compress(tfm, src, slen, dst, dlen);
}

int decompress(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
	return tfm->__crt_alg->cra_u.compress.coa_decompress(tfm, src, slen, dst, dlen);
}

} // namespace

// Nothing is allocated here, so set-up cannot fail and the exit hook is empty.
int crypto_init_compress_ops(crypto_tfm* tfm)
{
	tfm->crt_u.compress.cot_compress = compress;
	tfm->crt_u.compress.cot_decompress = decompress;
	return 0;
}

void crypto_exit_compress_ops(crypto_tfm*) {}
