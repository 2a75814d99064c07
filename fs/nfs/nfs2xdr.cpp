// NFS status numbers as local error numbers, shared by both protocol
// versions and the MOUNT client (MOUNT statuses use the same numbers).
#include "internal.h"
#include <zuvex/errno.h>

namespace {

struct status_errno {
	int status;
	int errnum;
};
constexpr status_errno nfs_errtbl[] = {
	{ 0, 0 }, { 1, -EPERM }, { 2, -ENOENT }, { 5, -EIO }, { 6, -ENXIO }, { 13, -EACCES }, { 17, -EEXIST },
	{ 18, -EXDEV }, { 19, -ENODEV }, { 20, -ENOTDIR }, { 21, -EISDIR }, { 22, -EINVAL }, { 27, -EFBIG },
	{ 28, -ENOSPC }, { 30, -EROFS }, { 31, -EMLINK }, { 63, -ENAMETOOLONG }, { 66, -ENOTEMPTY },
	{ 69, -EDQUOT }, { 70, -ESTALE }, { 71, -EREMOTE }, { 10001, -EBADHANDLE }, { 10002, -ENOTSYNC },
	{ 10003, -EBADCOOKIE }, { 10004, -ENOTSUPP }, { 10005, -ETOOSMALL }, { 10006, -ESERVERFAULT },
	{ 10007, -EBADTYPE }, { 10008, -EJUKEBOX },
};

} // namespace

int nfs_stat_to_errno(int status)
{
	for (const status_errno& e : nfs_errtbl)
		if (e.status == status)
			return e.errnum;
	nfs_trace(NFSDBG_XDR, "nfs_stat_to_errno: bad nfs status return value: %d\n", status);
	return -EIO;
}
