// Binary-coded decimal conversion (lib/bcd.cpp), for the CMOS clock and
// similar devices that count in BCD.
#pragma once

// The low byte of val read as two BCD digits.
unsigned bcd2bin(unsigned char val);
// val (0..99) as two BCD digits.
unsigned bin2bcd(unsigned val);
