// Integer square root by the bit-pair method: one result bit per pair of
// input bits, from the top pair down.
#include <zuvex/int_sqrt.h>

unsigned long int_sqrt(unsigned long x)
{
	unsigned long op = x;
	unsigned long res = 0;
	unsigned long one = 1ul << 30;

	while (one > op)
		one >>= 2;
	while (one != 0) {
		if (op >= res + one) {
			op -= res + one;
			res += 2 * one;
		}
		res >>= 1;
		one >>= 2;
	}
	return res;
}
