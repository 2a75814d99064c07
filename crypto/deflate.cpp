// The "deflate" compressor: raw deflate streams (no zlib header) with a
// 2 KiB window, made and taken apart by the distribution's zlib.  Each
// transform owns one compression and one decompression stream, each
// with a work area that zlib carves its memory from.
#include <zuvex/crypto_algapi.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/printk.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>
#define Z_SOLO 1
#include <zlib.h>

namespace {

constexpr int DEFLATE_DEF_LEVEL = Z_DEFAULT_COMPRESSION;
constexpr int DEFLATE_DEF_WINBITS = 11;
constexpr int DEFLATE_DEF_MEMLEVEL = 8;

// What zlib allocates for one stream: its state record (bounded here),
// then for compression the window, the hash chains and the pending
// buffer, for decompression the window.
constexpr size_t ZLIB_STATE_ROOM = 12 * 1024;
constexpr size_t deflate_workspace_size(int winbits, int memlevel)
{
	size_t wsize = size_t(1) << winbits;
	size_t hash = size_t(1) << (memlevel + 7);
	size_t lit = size_t(1) << (memlevel + 6);
	return ZLIB_STATE_ROOM + 2 * wsize + 2 * wsize + 2 * hash + 5 * lit;
}
constexpr size_t inflate_workspace_size(int winbits)
{
	return ZLIB_STATE_ROOM + (size_t(1) << winbits);
}
constexpr size_t DEFLATE_WORKSPACE = deflate_workspace_size(DEFLATE_DEF_WINBITS, DEFLATE_DEF_MEMLEVEL);
constexpr size_t INFLATE_WORKSPACE = inflate_workspace_size(DEFLATE_DEF_WINBITS);

struct work_area {
	u8* base;
	size_t size;
	size_t used;
};

void* work_alloc(void* opaque, unsigned items, unsigned size)
{
	auto* w = static_cast<work_area*>(opaque);
	size_t n = (static_cast<size_t>(items) * size + 15) & ~size_t(15);
	if (!w->base || n > w->size - w->used)
		return nullptr;
	void* p = w->base + w->used;
	w->used += n;
	return p;
}

void work_free(void*, void*) {}

struct deflate_ctx {
	z_stream comp_stream;
	z_stream decomp_stream;
	work_area comp_work;
	work_area decomp_work;
};

void stream_prepare(z_stream* s, work_area* w)
{
	s->zalloc = work_alloc;
	s->zfree = work_free;
	s->opaque = w;
	s->next_in = nullptr;
	s->avail_in = 0;
}

int deflate_comp_init(deflate_ctx* ctx)
{
	ctx->comp_work = { static_cast<u8*>(vmalloc(DEFLATE_WORKSPACE)), DEFLATE_WORKSPACE, 0 };
	if (!ctx->comp_work.base)
		return -ENOMEM;
	memset(ctx->comp_work.base, 0, DEFLATE_WORKSPACE);
	stream_prepare(&ctx->comp_stream, &ctx->comp_work);
	if (deflateInit2(&ctx->comp_stream, DEFLATE_DEF_LEVEL, Z_DEFLATED, -DEFLATE_DEF_WINBITS, DEFLATE_DEF_MEMLEVEL,
		    Z_DEFAULT_STRATEGY) != Z_OK) {
		vfree(ctx->comp_work.base);
		ctx->comp_work.base = nullptr;
		return -EINVAL;
	}
	return 0;
}

int deflate_decomp_init(deflate_ctx* ctx)
{
	ctx->decomp_work = { static_cast<u8*>(kzalloc(INFLATE_WORKSPACE, GFP_KERNEL)), INFLATE_WORKSPACE, 0 };
	if (!ctx->decomp_work.base)
		return -ENOMEM;
	stream_prepare(&ctx->decomp_stream, &ctx->decomp_work);
	if (inflateInit2(&ctx->decomp_stream, -DEFLATE_DEF_WINBITS) != Z_OK) {
		kfree(ctx->decomp_work.base);
		ctx->decomp_work.base = nullptr;
		return -EINVAL;
	}
	return 0;
}

void deflate_comp_exit(deflate_ctx* ctx)
{
	(void)deflateEnd(&ctx->comp_stream);
	vfree(ctx->comp_work.base);
	ctx->comp_work.base = nullptr;
}

void deflate_decomp_exit(deflate_ctx* ctx)
{
	(void)inflateEnd(&ctx->decomp_stream);
	kfree(ctx->decomp_work.base);
	ctx->decomp_work.base = nullptr;
}

int deflate_ctx_init(crypto_tfm* tfm)
{
	auto* ctx = static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm));
	int ret = deflate_comp_init(ctx);
	if (ret)
		return ret;
	ret = deflate_decomp_init(ctx);
	if (ret)
		deflate_comp_exit(ctx);
	return ret;
}

void deflate_ctx_exit(crypto_tfm* tfm)
{
	auto* ctx = static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm));
	deflate_comp_exit(ctx);
	deflate_decomp_exit(ctx);
}

int deflate_compress_op(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
	z_stream* stream = &static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm))->comp_stream;
	if (deflateReset(stream) != Z_OK)
		return -EINVAL;
	stream->next_in = const_cast<u8*>(src);
	stream->avail_in = slen;
	stream->next_out = dst;
	stream->avail_out = *dlen;
	// One call with the whole input: anything short of the stream's end
	// (an output buffer too small included) is a failure.
	if (deflate(stream, Z_FINISH) != Z_STREAM_END)
		return -EINVAL;
	*dlen = static_cast<unsigned>(stream->total_out);
	return 0;
}

int deflate_decompress_op(crypto_tfm* tfm, const u8* src, unsigned slen, u8* dst, unsigned* dlen)
{
	z_stream* stream = &static_cast<deflate_ctx*>(crypto_tfm_ctx(tfm))->decomp_stream;
	if (inflateReset(stream) != Z_OK)
		return -EINVAL;
	stream->next_in = const_cast<u8*>(src);
	stream->avail_in = slen;
	stream->next_out = dst;
	stream->avail_out = *dlen;
	int ret = inflate(stream, Z_SYNC_FLUSH);
	// A raw stream may need one more byte before its end is seen.
	if (ret == Z_OK && !stream->avail_in && stream->avail_out) {
		u8 zerostuff = 0;
		stream->next_in = &zerostuff;
		stream->avail_in = 1;
		ret = inflate(stream, Z_FINISH);
	}
	if (ret != Z_STREAM_END)
		return -EINVAL;
	*dlen = static_cast<unsigned>(stream->total_out);
	return 0;
}

crypto_alg alg = {
	.cra_list = {},
	.cra_users = {},
	.cra_flags = CRYPTO_ALG_TYPE_COMPRESS,
	.cra_blocksize = 0,
	.cra_ctxsize = sizeof(deflate_ctx),
	.cra_alignmask = 0,
	.cra_priority = 0,
	.cra_refcnt = {},
	.cra_name = "deflate",
	.cra_driver_name = "",
	.cra_type = nullptr,
	.cra_u = { .compress = { .coa_compress = deflate_compress_op, .coa_decompress = deflate_decompress_op } },
	.cra_init = deflate_ctx_init,
	.cra_exit = deflate_ctx_exit,
	.cra_destroy = nullptr,
	.cra_module = nullptr,
};

int deflate_mod_init()
{
	int err = crypto_register_alg(&alg);
	if (err)
		printk(KERN_ERR "deflate: registration failed: %d\n", err);
	return err;
}

} // namespace

device_initcall(deflate_mod_init);
