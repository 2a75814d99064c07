// A character table "reqnls" (ISO 8859-1 letters) registered on load
// ("nls_reqnls" finds it); a FAT mount that uses it holds the module.
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/module.h>
#include <zuvex/nls.h>

MODULE_LICENSE("GPL");

namespace {

int reqnls_uni2char(wchar16 uni, unsigned char* out, int boundlen)
{
	if (boundlen <= 0)
		return -ENAMETOOLONG;
	if (uni > 0xFF)
		return -EINVAL;
	*out = static_cast<unsigned char>(uni);
	return 1;
}

int reqnls_char2uni(const unsigned char* raw, int, wchar16* uni)
{
	if (!*raw)
		return -EINVAL;
	*uni = *raw;
	return 1;
}

unsigned char lower[256], upper[256];

nls_table reqnls_table = { "reqnls", nullptr, reqnls_uni2char, reqnls_char2uni, lower, upper, THIS_MODULE,
	nullptr };

int reqnls_init()
{
	for (int c = 'A'; c <= 'Z'; c++) {
		lower[c] = static_cast<unsigned char>(c + 32);
		upper[c + 32] = static_cast<unsigned char>(c);
	}
	return register_nls(&reqnls_table);
}

void reqnls_exit() { (void)unregister_nls(&reqnls_table); }

} // namespace

module_init(reqnls_init);
module_exit(reqnls_exit);
