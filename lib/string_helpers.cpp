// Human-readable sizes.
#include <zuvex/kernel.h>
#include <zuvex/math64.h>
#include <zuvex/string_helpers.h>

// Divides size by 1000 or 1024 until it fits a unit, then prints it with about three significant
// digits. Only the last remainder feeds the fraction, which is cut, not rounded: 1536 in binary
// units gives 1 remainder 512, hence ".500", shortened to "1.50 KiB".
int string_get_size(u64 size, string_size_units units, char* buf, int len)
{
	static const char* const units_10[] = { "B", "kB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", nullptr };
	static const char* const units_2[] = { "B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB", nullptr };
	static const char* const* const units_str[] = { units_10, units_2 };
	static const u32 divisor[] = { 1000, 1024 };

	// units indexes both tables below, so other values must be turned away first.
	if (units != STRING_UNITS_10 && units != STRING_UNITS_2) {
		if (len > 0)
			buf[0] = '\0';
		return -EINVAL;
	}

	const char* const* names = units_str[units];
	u32 div = divisor[units];
	u32 remainder = 0;
	int i = 0;
	char fraction[8] = "";

	if (size >= div) {
		while (size >= div && names[i + 1]) {
			remainder = do_div(size, div);
			i++;
		}
		// Digits of the integer part short of three go to the fraction.
		int digits = 0;
		// size is at least 1 after the divisions, so the loop ends: 1 gives two digits, 10 one and
		// 100 none.
		for (u64 cap = size; cap * 10 < 1000; cap *= 10)
			digits++;
		if (digits) {
			snprintf(fraction, sizeof(fraction), ".%03lld",
				static_cast<long long>(remainder * 1000 / div));
			fraction[digits + 1] = '\0';
		}
	}
	snprintf(buf, len > 0 ? len : 0, "%lld%s %s", static_cast<long long>(size), fraction, names[i]);
	return 0;
}
