// Binary-coded decimal conversion.
#include <zuvex/bcd.h>

// Converts between 0x42 and 42; bin2bcd needs values up to 99.
unsigned bcd2bin(unsigned char val)
{
	return (val & 15) + (val >> 4) * 10;
}

unsigned bin2bcd(unsigned val)
{
	return ((val / 10) << 4) + val % 10;
}
