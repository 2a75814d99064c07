// Deflate against the host's zlib (tests/host/crypto-peer-test): the RAM disk
// holds plain files and raw streams the host made of them; the guest
// inflates the host's streams and compares, and compresses each plain
// file, dumping its stream to the console for the host to inflate.
#include <zuvex/crypto.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/stat.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>
#include "devmodel_util.h"

namespace {

constexpr size_t PEER_MAX = 64 * 1024;

// Gates the suite through KTEST_SUITE_ENABLED below, with the presence of the list file as the
// condition.
bool peer_files_present()
{
	kstat st;
	return vfs_stat_at(AT_FDCWD, ktest_kbuf("/crypto/list"), &st, 0) == 0;
}

void dump(const char* name, const u8* p, unsigned n)
{
	printk("deflate_peer: g2h %s %u\n", name, n);
	for (unsigned at = 0; at < n; at += 48) {
		// Two hex digits per byte and one terminator, 97 bytes; each snprintf writes its digits
		// over the terminator left by the one before.
		char line[2 * 48 + 1];
		// The last line takes what remains: 100 bytes go out as 48, 48 and 4.
		unsigned k = n - at < 48 ? n - at : 48;
		for (unsigned i = 0; i < k; i++)
			snprintf(line + 2 * i, 3, "%02x", p[at + i]);
		printk("deflate_peer: hex %s %s\n", name, line);
	}
}

void host_and_guest_streams(ktest_ctx* t)
{
	static char list[4096];
	KT_ASSERT(t, read_file("/crypto/list", list, sizeof(list)) > 0);
	crypto_tfm* tfm = crypto_alloc_base("deflate", CRYPTO_ALG_TYPE_COMPRESS, CRYPTO_ALG_TYPE_MASK);
	KT_ASSERT(t, !IS_ERR(tfm));
	auto* plain = static_cast<u8*>(vmalloc(PEER_MAX + 1));
	auto* stream = static_cast<u8*>(vmalloc(PEER_MAX + 1024));
	auto* out = static_cast<u8*>(vmalloc(PEER_MAX + 1024));
	int files = 0;
	// Names are cut out of the list in place, so each one needs its newline: text after the last
	// newline is not processed.
	for (char* line = list; plain && stream && out && *line;) {
		char* end = strchr(line, '\n');
		if (!end)
			break;
		*end = 0;
		char path[128];
		snprintf(path, sizeof(path), "/crypto/plain/%s", line);
		long plen = read_file(path, reinterpret_cast<char*>(plain), PEER_MAX + 1);
		snprintf(path, sizeof(path), "/crypto/h2g/%s", line);
		long slen = read_file(path, reinterpret_cast<char*>(stream), PEER_MAX + 1024);
		if (plen < 0 || slen < 0) {
			ktest_fail(t, __FILE__, __LINE__, "%s: files %ld %ld", line, plen, slen);
			break;
		}
		// On entry dlen is the room in the output, on return the length produced. Offering exactly
		// the plain length makes a stream that inflates to more fail instead of passing as a
		// longer result.
		unsigned dlen = static_cast<unsigned>(plen);
		int err = crypto_comp_decompress(tfm, stream, static_cast<unsigned>(slen), out, &dlen);
		bool same = !err && dlen == static_cast<unsigned long>(plen) && !memcmp(out, plain, dlen);
		printk("deflate_peer: h2g %s %s %d %u\n", line, same ? "same" : "differs", err, dlen);
		KT_EXPECT(t, same);
		// The comparison is over by now, so out is reused for the compressed stream; the 1024
		// spare bytes leave room for data that grows when deflated.
		unsigned clen = PEER_MAX + 1024;
		err = crypto_comp_compress(tfm, plain, static_cast<unsigned>(plen), out, &clen);
		KT_EXPECT_EQ(t, err, 0);
		if (!err)
			dump(line, out, clen);
		// Counts files taken through both directions, mismatches included; a failed read leaves
		// the loop before this.
		files++;
		line = end + 1;
	}
	printk("deflate_peer: done %d\n", files);
	vfree(plain);
	vfree(stream);
	vfree(out);
	crypto_free_tfm(tfm);
}

} // namespace

KTEST_SUITE_ENABLED(deflate_peer, peer_files_present, KTEST_CASE(host_and_guest_streams));
