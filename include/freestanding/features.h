/* Stand-in for the C library's features.h, which libstdc++'s configuration headers include. */
#pragma once
#define __GLIBC_PREREQ(maj, min) 0
