// /proc/net listings of TCP socks registered through their description: the
// file appears in the namespace's /proc/net with mode 0444 and the given
// operations, and goes with the unregistration; "tcp" itself is one.
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/tcp.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/string.h>
#include "private_ns.h"

namespace {

// Says whether it was opened for the first namespace.
int probe_show(seq_stream* seq, void*)
{
	seq_printf(seq, "probe %d\n", seq->owner_data == &init_net);
	return 0;
}
int probe_open(inode* ino, file* f) { return single_open_net(ino, f, probe_show); }
const file_ops probe_fops = { .llseek = seq_lseek, .read = seq_read, .open = probe_open, .release = single_release_net };

unsigned mode_of(const char* name)
{
	kstat st;
	return vfs_stat_at(AT_FDCWD, ktest_kbuf(name), &st, 0) ? 0 : st.mode & 07777;
}

void test_listing_comes_and_goes_with_its_registration(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	tcp_seq_afinfo probe = { "tcp_probe", AF_INET, &probe_fops };
	KT_ASSERT_EQ(t, tcp_proc_register(&init_net, &probe), 0);
	KT_EXPECT_EQ(t, mode_of("/proc/net/tcp_probe"), 0444u);
	mt_text got = mt_read_file("/proc/net/tcp_probe");
	KT_EXPECT_STREQ(t, got.s, "probe 1\n");
	tcp_proc_unregister(&init_net, &probe);
	KT_EXPECT(t, !mt_exists("/proc/net/tcp_probe"));
}

// The namespace's own listing: a header of 149 columns and a newline.
void test_tcp_listing_is_registered(ktest_ctx* t)
{
	private_proc_mount pm(t);
	KT_ASSERT(t, pm.ok);
	KT_EXPECT_EQ(t, mode_of("/proc/net/tcp"), 0444u);
	mt_text head = mt_read_file("/proc/net/tcp");
	KT_EXPECT(t, !strncmp(head.s, "  sl  local_address rem_address   st tx_queue", 45));
	long fd = sys_open(ktest_kbuf("/proc/net/tcp"), O_RDONLY, 0);
	KT_ASSERT(t, fd >= 0);
	char line[151] = {};
	KT_EXPECT_EQ(t, sys_read(static_cast<unsigned>(fd), ktest_kbuf(line), 150), 150L);
	sys_close(static_cast<unsigned>(fd));
	KT_EXPECT_EQ(t, line[149], '\n');
}

} // namespace

KTEST_SUITE(tcp_proc,
	KTEST_CASE(test_listing_comes_and_goes_with_its_registration),
	KTEST_CASE(test_tcp_listing_is_registered));
