// /proc/net/unix (every unix sock of the table) and the tunable
// /proc/sys/net/unix/max_dgram_qlen.  The first column would show the
// sock's kernel address to every reader: it prints 0 (busybox netstat and
// ss parse the column but do not use it).
#include <zuvex/net/net_sysctl.h>
#include <zuvex/net/af_unix.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/errno.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/sysctl.h>

namespace {

// The listening flag of the Flags column.
constexpr unsigned UNIX_PROC_ACCEPTCON = 0x10000;

int unix_seq_show(seq_stream* seq, void*)
{
	seq_puts(seq, "Num       RefCount Protocol Flags    Type St Inode Path\n");
	spin_guard g(&unix_table_lock);
	for (list_head& list : unix_socket_table) {
		for (unix_sock* u : list_items(&list, &unix_sock::table_link)) {
			sock* s = &u->sk;
			unsigned st;
			if (s->sk_socket)
				st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTED : SS_UNCONNECTED;
			else
				st = s->sk_state == TCP_ESTABLISHED ? SS_CONNECTING : SS_DISCONNECTING;
			seq_printf(seq, "%08X: %08X %08X %08X %04X %02X %5lu", 0u, atomic_read(&s->sk_refcnt), 0u,
				s->sk_state == TCP_LISTEN ? UNIX_PROC_ACCEPTCON : 0u, s->sk_type, st,
				s->sk_socket ? SOCK_INODE(s->sk_socket)->i_ino : 0ul);
			if (unix_address* a = u->addr) {
				seq_putc(seq, ' ');
				// A path without its terminator, an abstract name
				// with "@" for its leading zero.
				const char* path = a->name->sun_path;
				if (!path[0]) {
					seq_putc(seq, '@');
					path++;
				}
				int len = a->len - static_cast<int>(sizeof(u16)) - 1;
				for (int i = 0; i < len; i++)
					seq_putc(seq, path[i]);
			}
			seq_putc(seq, '\n');
		}
	}
	return 0;
}

int unix_seq_open(inode* ino, file* f) { return single_open_net(ino, f, unix_seq_show); }

const file_ops unix_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = unix_seq_open,
	.release = single_release_net,
};

int unix_net_init(net_namespace* net)
{
	return proc_net_fops_create(net, "unix", 0444, &unix_seq_fops) ? 0 : -ENOMEM;
}

void unix_net_exit(net_namespace* net) { proc_net_remove(net, "unix"); }

pernet_operations unix_net_ops = {
	.init = unix_net_init,
	.exit = unix_net_exit,
};

sysctl_table unix_table[] = {
	{ .ctl_name = 3, .procname = "max_dgram_qlen", .data = &unix_max_dgram_qlen, .maxlen = sizeof(int),
		.mode = 0644, .proc_handler = proc_dointvec },
	{},
};

const sysctl_path unix_path[] = { { 3, "net" }, { 8, "unix" }, {} };

sysctl_table_header* unix_table_header;

} // namespace

// The listing and the tunable, both or neither.
int unix_proc_init()
{
	if (int err = register_pernet_subsys(&unix_net_ops))
		return err;
	unix_table_header = register_net_sysctl_table(&init_net, unix_path, unix_table);
	if (!unix_table_header) {
		unregister_pernet_subsys(&unix_net_ops);
		return -ENOMEM;
	}
	return 0;
}

void unix_proc_exit()
{
	if (!unix_table_header)
		return;
	unregister_net_sysctl_table(unix_table_header);
	unix_table_header = nullptr;
	unregister_pernet_subsys(&unix_net_ops);
}
