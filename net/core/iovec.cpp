// I/O vectors of messages: checking and copying them in, and copies
// between kernel buffers and vectors (advancing or at an offset).
#include <zuvex/net/socket.h>
#include <zuvex/net/skbuff.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>
#include <zuvex/uaccess.h>

// Brings a message's I/O vector into kernel memory, then moves data between kernel buffers and the
// user memory its entries name. verify_msg_iovec returns the summed length, and callers of the
// copy helpers must stay within it, because no helper is given the number of entries.
// memcpy_fromiovec and memcpy_toiovec use entries up, so a later call continues where the last one
// stopped; the two that take an offset leave the vector unchanged.
int verify_msg_iovec(msghdr* m, iovec* iov, sockaddr_storage_k* address, int mode)
{
	if (m->msg_namelen) {
		if (mode == VERIFY_READ) {
			int err = move_addr_to_kernel(user_ptr<const void>(m->msg_name), m->msg_namelen, address);
			if (err < 0)
				return err;
		}
		m->msg_name = address;
	} else {
		m->msg_name = nullptr;
	}
	if (copy_in(iov, user_ptr<const iovec>(m->msg_iov), m->msg_iovlen))
		return -EFAULT;
	m->msg_iov = iov;
	int total = 0;
	for (size_t ct = 0; ct < m->msg_iovlen; ct++) {
		int len = static_cast<int>(iov[ct].iov_len);
		// The sum has to fit an int: two entries of 0x40000000 bytes reach 0x80000000 and give
		// -EMSGSIZE.
		if (len < 0 || __builtin_add_overflow(total, len, &total) || total < 0)
			return -EMSGSIZE;
	}
	return total;
}

int memcpy_fromiovec(unsigned char* kdata, iovec* iov, int len)
{
	while (len > 0) {
		if (iov->iov_len) {
			int copy = min_t<int>(static_cast<int>(iov->iov_len), len);
			if (copy_from_user(kdata, iov->iov_base, copy))
				return -EFAULT;
			len -= copy;
			kdata += copy;
			iov->advance(copy);
		}
		iov++;
	}
	return 0;
}

int memcpy_toiovec(iovec* iov, const unsigned char* kdata, int len)
{
	while (len > 0) {
		if (iov->iov_len) {
			int copy = min_t<int>(static_cast<int>(iov->iov_len), len);
			if (copy_to_user(iov->iov_base, kdata, copy))
				return -EFAULT;
			kdata += copy;
			len -= copy;
			iov->advance(copy);
		}
		iov++;
	}
	return 0;
}

int memcpy_fromiovecend(unsigned char* kdata, const iovec* iov, int offset, int len)
{
	// Skips whole entries: with lengths 100 and 50, offset 120 becomes 20 in the second. An offset
	// equal to a length moves on too, so the first copy is not empty.
	while (offset >= static_cast<int>(iov->iov_len)) {
		offset -= iov->iov_len;
		iov++;
	}
	while (len > 0) {
		user_ptr<char> base = iov->at(offset);
		int copy = min_t<int>(len, static_cast<int>(iov->iov_len) - offset);
		offset = 0;
		if (copy_from_user(kdata, base, copy))
			return -EFAULT;
		len -= copy;
		kdata += copy;
		iov++;
	}
	return 0;
}

int csum_partial_copy_fromiovecend(unsigned char* kdata, const iovec* iov, int offset, unsigned len, u32* csump)
{
	u32 csum = *csump;
	int partial_cnt = 0;
	while (offset >= static_cast<int>(iov->iov_len)) {
		offset -= iov->iov_len;
		iov++;
	}
	while (len > 0) {
		user_ptr<char> base = iov->at(offset);
		int copy = min_t<int>(static_cast<int>(len), static_cast<int>(iov->iov_len) - offset);
		offset = 0;
		if (partial_cnt) {
			// Complete the 32-bit unit the last entry left open.
			int par_len = 4 - partial_cnt;
			if (par_len > copy)
				par_len = copy;
			if (copy_from_user(kdata, base, par_len))
				return -EFAULT;
			kdata += par_len;
			base += par_len;
			copy -= par_len;
			len -= par_len;
			partial_cnt += par_len;
			if (partial_cnt == 4) {
				csum = csum_partial(kdata - 4, 4, csum);
				partial_cnt = 0;
			}
			if (copy <= 0) {
				iov++;
				continue;
			}
		}
		// Bytes past the last multiple of 4 are copied now but summed once the next entry
		// completes their unit. With entries of 6 and 10 bytes, 4 are summed and 2 held; the next
		// turn adds 2, sums that unit, then the other 8.
		partial_cnt = copy % 4;
		if (partial_cnt) {
			copy -= partial_cnt;
			if (copy_from_user(kdata + copy, base + copy, partial_cnt))
				return -EFAULT;
		}
		if (copy) {
			// The generic copy gets a raw pointer, so the range is checked here first.
			if (!access_ok(base, copy))
				return -EFAULT;
			int serr = 0, derr = 0;
			csum = csum_partial_copy_generic(base.unchecked(), kdata, copy, csum, &serr, &derr);
			if (serr)
				return -EFAULT;
		}
		len -= copy + partial_cnt;
		kdata += copy + partial_cnt;
		iov++;
	}
	if (partial_cnt)
		csum = csum_partial(kdata - partial_cnt, partial_cnt, csum);
	*csump = csum;
	return 0;
}
