// /proc/net/netlink: every netlink sock of every protocol.  The columns
// that would show kernel addresses (so, dump state) print 0: the file is
// readable by every user.
#include <zuvex/net/net_namespace.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include "af_netlink.h"

namespace {

// Prints one line for each netlink socket by walking the hash table that nl_table keeps per
// protocol. An open goes through netlink_seq_open, which passes this function to the single-record
// seq_file helpers, so one call produces the whole listing. nl_table_lock is held for reading
// throughout, because a chain or table changing under the walk would leave it on stale links. The
// pernet operations create the entry for each namespace and remove it again.
int netlink_seq_show(seq_stream* seq, void*)
{
	seq_puts(seq, "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks\n");
	read_lock_guard g(&nl_table_lock);
	for (int i = 0; i < MAX_LINKS; i++) {
		nl_pid_hash* hash = &nl_table[i].hash;
		// mask is the last bucket index, hence the inclusive bound.
		for (unsigned j = 0; j <= hash->mask; j++) {
			for (hlist_link* n = hash->table[j]; n; n = n->next) {
				netlink_sock* nlk = nlk_sk(container_of(n, &sock::sk_node));
				sock* s = &nlk->sk;
				// Groups shows the first bitmap word only, or 0 without a bitmap.
				seq_printf(seq, "%08x %-3d %-6d %08x %-8d %-8d %08x %d\n", 0, s->sk_protocol, nlk->portid,
					nlk->groups ? static_cast<u32>(nlk->groups[0]) : 0, atomic_read(&s->sk_rmem_alloc),
					atomic_read(&s->sk_wmem_alloc), 0, atomic_read(&s->sk_refcnt));
			}
		}
	}
	return 0;
}

int netlink_seq_open(inode* ino, file* f) { return single_open_net(ino, f, netlink_seq_show); }

const file_ops netlink_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = netlink_seq_open,
	.release = single_release_net,
};

int netlink_net_init(net_namespace* net)
{
	return proc_net_fops_create(net, "netlink", 0444, &netlink_seq_fops) ? 0 : -ENOMEM;
}

void netlink_net_exit(net_namespace* net) { proc_net_remove(net, "netlink"); }

pernet_operations netlink_net_ops = {
	.init = netlink_net_init,
	.exit = netlink_net_exit,
};

} // namespace

int netlink_proc_register() { return register_pernet_subsys(&netlink_net_ops); }

void netlink_proc_unregister() { unregister_pernet_subsys(&netlink_net_ops); }
