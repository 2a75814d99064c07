// Loop transfer registration: the table's refusals, a registered transfer
// (adding the key's first byte) used through the status calls by a loop
// device over a ramfs file, and unregistering it while a device uses it.
#include <zuvex/bio.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/highmem.h>
#include <zuvex/ktest.h>
#include <zuvex/loop.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "private_root.h"

namespace {

constexpr int ADD_NUMBER = 5;
constexpr unsigned LOOP_MINOR = 7;
constexpr unsigned BLKFLSBUF_CMD = 0x1261;
int inits, releases;

int transfer_add(loop_dev* lo, int cmd, page* raw, unsigned raw_off, page* lp, unsigned loop_off, int size, u32)
{
	int key_size;
	const u8* key = loop_transfer_key(lo, &key_size);
	u8* r = static_cast<u8*>(kmap_atomic(raw, KM_USER0)) + raw_off;
	u8* l = static_cast<u8*>(kmap_atomic(lp, KM_USER1)) + loop_off;
	for (int i = 0; i < size; i++) {
		if (cmd == READ)
			l[i] = static_cast<u8>(r[i] - key[0]);
		else
			r[i] = static_cast<u8>(l[i] + key[0]);
	}
	kunmap_atomic(l - loop_off, KM_USER1);
	kunmap_atomic(r - raw_off, KM_USER0);
	return 0;
}

int add_init(loop_dev*, const loop_info64* info)
{
	inits++;
	return info->lo_encrypt_key_size ? 0 : -EINVAL;
}

int add_release(loop_dev*)
{
	releases++;
	return 0;
}

loop_transfer add_transfer = { ADD_NUMBER, transfer_add, add_init, add_release, nullptr, nullptr };

void test_registration_refusals(ktest_ctx* t)
{
	loop_transfer numbered[] = { { 20, transfer_add }, { -1, transfer_add }, { LO_CRYPT_XOR, transfer_add } };
	for (auto& x : numbered)
		KT_EXPECT_EQ(t, loop_register_transfer(&x), -EINVAL);
	KT_ASSERT_EQ(t, loop_register_transfer(&add_transfer), 0);
	KT_EXPECT_EQ(t, loop_register_transfer(&add_transfer), -EINVAL);
	const int empty[] = { 0, 20, ADD_NUMBER + 1 };
	for (int n : empty)
		KT_EXPECT_EQ(t, loop_unregister_transfer(n), -EINVAL);
	KT_EXPECT_EQ(t, loop_unregister_transfer(ADD_NUMBER), 0);
	KT_EXPECT_EQ(t, loop_unregister_transfer(ADD_NUMBER), -EINVAL);
}

long read_at(unsigned fd, u8* buf, size_t n)
{
	if (sys_lseek(fd, 0, 0) != 0)
		return -EIO;
	return sys_read(fd, ktest_kbuf(reinterpret_cast<char*>(buf)), n);
}

void test_registered_transfer_used_and_unregistered_while_bound(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	inits = releases = 0;
	KT_ASSERT_EQ(t, loop_register_transfer(&add_transfer), 0);
	static u8 plain[4096], buf[4096];
	memset(buf, 0, sizeof(buf));
	long f = sys_open(ktest_kbuf("/backing"), O_CREAT | O_RDWR, 0600);
	KT_ASSERT(t, f >= 0);
	for (int i = 0; i < 16; i++)
		KT_ASSERT_EQ(t, sys_write(static_cast<unsigned>(f), ktest_kbuf(reinterpret_cast<char*>(buf)), sizeof(buf)), 4096);
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/loop"), S_IFBLK | 0600, (7u << 8) | LOOP_MINOR), 0);
	long d = sys_open(ktest_kbuf("/loop"), O_RDWR, 0);
	KT_ASSERT(t, d >= 0);
	unsigned fd = static_cast<unsigned>(d), ff = static_cast<unsigned>(f);
	KT_ASSERT_EQ(t, sys_ioctl(fd, LOOP_SET_FD, ff), 0);
	static loop_info64 li;
	memset(&li, 0, sizeof(li));
	li.lo_encrypt_type = ADD_NUMBER;
	li.lo_encrypt_key_size = 1;
	li.lo_encrypt_key[0] = 3;
	KT_ASSERT_EQ(t, sys_ioctl(fd, LOOP_SET_STATUS64, reinterpret_cast<unsigned long>(&li)), 0);
	KT_EXPECT_EQ(t, inits, 1);
	for (unsigned i = 0; i < sizeof(plain); i++)
		plain[i] = static_cast<u8>(i * 13 + 5);
	KT_ASSERT_EQ(t, sys_write(fd, ktest_kbuf(reinterpret_cast<char*>(plain)), sizeof(plain)), 4096);
	KT_ASSERT_EQ(t, sys_fsync(fd), 0);
	// The backing file holds the data plus 3.
	KT_ASSERT_EQ(t, read_at(ff, buf, sizeof(buf)), 4096);
	unsigned bad = 0;
	for (unsigned i = 0; i < sizeof(buf); i++)
		bad += buf[i] != static_cast<u8>(plain[i] + 3);
	KT_EXPECT_EQ(t, bad, 0u);
	KT_ASSERT_EQ(t, sys_ioctl(fd, BLKFLSBUF_CMD, 0), 0);
	KT_ASSERT_EQ(t, read_at(fd, buf, sizeof(buf)), 4096);
	KT_EXPECT_EQ(t, memcmp(buf, plain, sizeof(buf)), 0);
	memset(&li, 0, sizeof(li));
	KT_ASSERT_EQ(t, sys_ioctl(fd, LOOP_GET_STATUS64, reinterpret_cast<unsigned long>(&li)), 0);
	KT_EXPECT_EQ(t, li.lo_encrypt_type, static_cast<u32>(ADD_NUMBER));
	// Unregistered under the bound device: it lets the transfer go, and its
	// reads fail instead of handing out the stored bytes as data.
	KT_EXPECT_EQ(t, loop_unregister_transfer(ADD_NUMBER), 0);
	KT_EXPECT_EQ(t, releases, 1);
	KT_ASSERT_EQ(t, sys_ioctl(fd, BLKFLSBUF_CMD, 0), 0);
	KT_EXPECT_EQ(t, read_at(fd, buf, sizeof(buf)), -EIO);
	memset(&li, 0, sizeof(li));
	KT_ASSERT_EQ(t, sys_ioctl(fd, LOOP_GET_STATUS64, reinterpret_cast<unsigned long>(&li)), 0);
	KT_EXPECT_EQ(t, li.lo_encrypt_type, 0u);
	li.lo_encrypt_type = ADD_NUMBER;
	li.lo_encrypt_key_size = 1;
	KT_EXPECT_EQ(t, sys_ioctl(fd, LOOP_SET_STATUS64, reinterpret_cast<unsigned long>(&li)), -EINVAL);
	// The plain copy shows the stored bytes.
	memset(&li, 0, sizeof(li));
	KT_ASSERT_EQ(t, sys_ioctl(fd, LOOP_SET_STATUS64, reinterpret_cast<unsigned long>(&li)), 0);
	KT_ASSERT_EQ(t, sys_ioctl(fd, BLKFLSBUF_CMD, 0), 0);
	KT_ASSERT_EQ(t, read_at(fd, buf, sizeof(buf)), 4096);
	KT_EXPECT_EQ(t, buf[100], static_cast<u8>(plain[100] + 3));
	KT_EXPECT_EQ(t, inits, 1);
	KT_EXPECT_EQ(t, sys_ioctl(fd, LOOP_CLR_FD, 0), 0);
	KT_EXPECT_EQ(t, sys_close(fd), 0);
	KT_EXPECT_EQ(t, sys_close(ff), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/loop")), 0);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/backing")), 0);
}

} // namespace

KTEST_SUITE(loop_transfer, KTEST_CASE(test_registration_refusals),
	KTEST_CASE(test_registered_transfer_used_and_unregistered_while_bound));
