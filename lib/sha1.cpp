// SHA-1 compression, as in FIPS 180-1: the initial state (the compression
// itself is written in assembly, arch/x86/lib/sha1_transform.S).
#include <zuvex/sha1.h>

void sha1_state_init(u32* s)
{
	s[0] = 0x67452301;
	s[1] = 0xEFCDAB89;
	s[2] = 0x98BADCFE;
	s[3] = 0x10325476;
	s[4] = 0xC3D2E1F0;
}

// sha_transform is arch/x86/lib/sha1_transform.S.
