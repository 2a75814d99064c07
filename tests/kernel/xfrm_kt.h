// What the transform framework's suites share: a test key manager, a
// "null" transform type (an ESP-shaped header of SPI and sequence, a
// two-byte trailer of pad length and next protocol, no cryptography) and
// the IP protocol 50 entry that hands its packets to the framework; all
// registered only by the test image, for one test at a time.
#pragma once
#include <zuvex/ktest.h>
#include <zuvex/net/xfrm.h>

struct km_record {
	int sa_soft, sa_hard, pol_soft, pol_hard, acquires;
	int acquire_answer;
	int compile_dir;   // the direction compile_policy answers, or an error
};
extern km_record km_seen;
extern xfrm_mgr kt_km;
extern int null_destroyed;
extern const xfrm_type kt_null_type;

// The last packet the null type's output saw, from its outer IP header on.
struct null_capture {
	u8 bytes[256];
	unsigned len;
	unsigned count;
	int fail_output;   // an error the next output answers with
};
extern null_capture kt_null_out;

// Registers the null type, the key manager and the protocol entry; the
// end of the scope flushes every SA and policy and removes them again.
struct xfrm_scope {
	bool ok = false;
	explicit xfrm_scope(ktest_ctx* t);
	~xfrm_scope();
	xfrm_scope(const xfrm_scope&) = delete;
	xfrm_scope& operator=(const xfrm_scope&) = delete;
};
