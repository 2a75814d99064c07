/* Preloaded into Debian's dynamic programs that number their requests by
 * time() (iproute2's ip): this C library's time() asks for a clock id the
 * system does not have and returns -1; here it is the classic call 13. */
#include <time.h>

time_t time(time_t* t)
{
	long r;
	__asm__ volatile("int $0x80" : "=a"(r) : "a"(13), "b"(t) : "memory");
	return (time_t)r;
}
