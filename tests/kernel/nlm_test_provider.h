// The test file provider of the lock-manager suites (standing in for an
// NFS server component): a handle is "ZNLM", a big-endian file number and
// zeros, and names the file "/x/f<number>"; any other handle, or a file
// that does not exist, is stale.  The number is only ever formatted as a
// number: the handle's bytes never reach the path.
#pragma once
#include "../../fs/lockd/internal.h"
#include <zuvex/err.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>

namespace {

constexpr u8 fh_magic[4] = { 'Z', 'N', 'L', 'M' };

inline u32 test_fh_number(const nlm_file_handle* fh)
{
	return (u32(fh->data[4]) << 24) | (u32(fh->data[5]) << 16) | (u32(fh->data[6]) << 8) | fh->data[7];
}

// Called for each handle the provider is asked to open (the host-driven
// suite watches for its end-of-run handle).
inline void (*test_fopen_hook)(u32 number);

inline u32 test_fopen(svc_rqst*, nlm_file_handle* fh, file** filp)
{
	if (fh->size < 8 || memcmp(fh->data, fh_magic, 4))
		return nlm_stale_fh;
	u32 n = test_fh_number(fh);
	if (test_fopen_hook)
		test_fopen_hook(n);
	char path[32];
	snprintf(path, sizeof(path), "/x/f%u", n);
	file* f = filp_open(path, O_RDWR, 0);
	if (IS_ERR(f))
		return nlm_stale_fh;
	*filp = f;
	return 0;
}
inline void test_fclose(file* f) { fput(f); }
inline const nlmsvc_file_ops test_ops = { test_fopen, test_fclose };

} // namespace
