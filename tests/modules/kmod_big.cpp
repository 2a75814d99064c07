// The benchmark's module (user.modules_bench): 200 KiB of read-only data
// that the loader copies and relocates around, and an init and exit that
// touch it.
#include <zuvex/module.h>

MODULE_LICENSE("GPL");

namespace {

constexpr unsigned BLOB_BYTES = 200 * 1024;

// Stored in the image (not zero-filled at load) so that every load copies it.
struct blob_table {
	unsigned char bytes[BLOB_BYTES];
};
constexpr blob_table make_blob()
{
	blob_table t = {};
	for (unsigned i = 0; i < BLOB_BYTES; i++)
		t.bytes[i] = static_cast<unsigned char>(i * 131 + 7);
	return t;
}
[[gnu::used]] const blob_table blob = make_blob();

volatile unsigned checksum;

int big_init()
{
	unsigned sum = 0;
	for (unsigned i = 0; i < BLOB_BYTES; i += 4096)
		sum += blob.bytes[i];
	checksum = sum;
	return 0;
}

void big_exit() { checksum = 0; }

} // namespace

module_init(big_init);
module_exit(big_exit);
