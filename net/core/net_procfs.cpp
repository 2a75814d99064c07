// The core's /proc/net file "protocols" (the transport registry); IPv4
// shows the sockets in use in its "sockstat".
#include <zuvex/net/net_namespace.h>
#include <zuvex/net/sock.h>
#include <zuvex/init.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>

namespace {

char proto_method_implemented(const void* method) { return method ? 'y' : 'n'; }

void proto_seq_printf(proto* p, void* arg)
{
	auto* seq = static_cast<seq_stream*>(arg);
	// Two columns have a value for "not supported": memory shows -1 when the protocol keeps no
	// counter, and pressure shows NI when it has no flag. Otherwise the flag is read through its
	// pointer as yes or no.
	seq_printf(seq, "%-9s %4u %6d  %6d   %-3s %6u   %-3s  %-10s", p->name, p->obj_size,
		sock_prot_inuse_get(&init_net, p), p->memory_allocated ? atomic_read(p->memory_allocated) : -1,
		p->memory_pressure ? (*p->memory_pressure ? "yes" : "no") : "NI", static_cast<unsigned>(p->max_header),
		p->slab ? "yes" : "no", "kernel");
	// The order must match the two-letter headings printed by proto_show: 19 entries for 19
	// headings, from cl (close) to em (enter_memory_pressure). A method added here needs a heading
	// at the same place.
	const void* methods[] = { reinterpret_cast<const void*>(p->close), reinterpret_cast<const void*>(p->connect),
		reinterpret_cast<const void*>(p->disconnect), reinterpret_cast<const void*>(p->accept),
		reinterpret_cast<const void*>(p->ioctl), reinterpret_cast<const void*>(p->init),
		reinterpret_cast<const void*>(p->destroy), reinterpret_cast<const void*>(p->shutdown),
		reinterpret_cast<const void*>(p->setsockopt), reinterpret_cast<const void*>(p->getsockopt),
		reinterpret_cast<const void*>(p->sendmsg), reinterpret_cast<const void*>(p->recvmsg),
		reinterpret_cast<const void*>(p->sendpage), reinterpret_cast<const void*>(p->bind),
		reinterpret_cast<const void*>(p->backlog_rcv), reinterpret_cast<const void*>(p->hash),
		reinterpret_cast<const void*>(p->unhash), reinterpret_cast<const void*>(p->get_port),
		reinterpret_cast<const void*>(p->enter_memory_pressure) };
	for (const void* m : methods)
		seq_printf(seq, " %2c", proto_method_implemented(m));
	seq_putc(seq, '\n');
}

int proto_show(seq_stream* seq, void*)
{
	// The widths follow the row format of proto_seq_printf, so both strings have to change
	// together.
	seq_printf(seq, "%-9s %-4s %-8s %-6s %-5s %-7s %-4s %-10s %s", "protocol", "size", "sockets", "memory", "press",
		"maxhdr", "slab", "module", "cl co di ac io in de sh ss gs se re sp bi br ha uh gp em\n");
	// The registry calls proto_seq_printf for each transport and passes seq through as the untyped
	// argument.
	proto_for_each(proto_seq_printf, seq);
	return 0;
}

int proto_open(inode* ino, file* f) { return single_open_net(ino, f, proto_show); }

// single_release_net is the counterpart of single_open_net in proto_open. The two must stay paired
// so that what the open set up is released.
const file_ops proto_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proto_open,
	.release = single_release_net,
};

int core_proc_net_init(net_namespace* net)
{
	if (!proc_net_fops_create(net, "protocols", 0444, &proto_seq_fops))
		return -12;
	return 0;
}

void core_proc_net_exit(net_namespace* net)
{
	proc_net_remove(net, "protocols");
}

pernet_operations core_proc_net_ops = {
	.init = core_proc_net_init,
	.exit = core_proc_net_exit,
};

int __init core_proc_net_register() { return register_pernet_subsys(&core_proc_net_ops); }

} // namespace

// Runs after the pure initcalls, so init_net is set up when the init hook creates the file for it.
core_initcall(core_proc_net_register);
