// RPC statistics: /proc/net/rpc with a file per client program, the
// per-procedure metrics of clients, and the dump of all active tasks.
#include <zuvex/sunrpc/stats.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/svc.h>
#include <zuvex/fs.h>
#include <zuvex/jiffies.h>
#include <zuvex/kallsyms.h>
#include <zuvex/kernel.h>
#include <zuvex/net/net_namespace.h>
#include <zuvex/printk.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>

namespace {

// Publishes RPC counters and task state through proc files and the kernel log. Client and server
// programs register files under one shared directory, which is created on first use and whose
// pointer is the state that registration, removal and exit work on. Client metrics take a separate
// path: an array with an entry per procedure is allocated zeroed, filled as tasks are accounted
// and printed on request. The task dump walks the live clients under their locks.
proc_dir_entry* proc_net_rpc;

int rpc_proc_show(seq_stream* seq, void*)
{
	// The pointer comes from rpc_proc_register by way of the proc entry's data, so the statistics
	// must outlive the file.
	auto* statp = static_cast<const rpc_program_stats*>(seq->owner_data);
	const rpc_program_entry* prog = statp->program;
	seq_printf(seq, "net %u %u %u %u\n", statp->netcnt, statp->netudpcnt, statp->nettcpcnt, statp->nettcpconn);
	seq_printf(seq, "rpc %u %u %u\n", statp->rpccnt, statp->rpcretrans, statp->rpcauthrefresh);
	for (unsigned i = 0; i < prog->nrvers; i++) {
		// Gaps between versions are null slots, so the number printed comes from the entry and not
		// from i.
		const rpc_version_entry* vers = prog->version[i];
		if (!vers)
			continue;
		// Version 3 with two procedures, called 5 and 7 times, prints "proc3 2 5 7".
		seq_printf(seq, "proc%u %u", vers->number, vers->nrprocs);
		for (unsigned j = 0; j < vers->nrprocs; j++)
			seq_printf(seq, " %u", vers->procs[j].count);
		seq_printf(seq, "\n");
	}
	return 0;
}

int rpc_proc_open(inode* ino, file* f) { return single_open(f, rpc_proc_show, PDE(ino)->data); }

constexpr file_ops make_rpc_proc_fops()
{
	file_ops o = {};
	o.open = rpc_proc_open;
	o.read = seq_read;
	o.llseek = seq_lseek;
	o.release = single_release;
	return o;
}
const file_ops rpc_proc_fops = make_rpc_proc_fops();

// Gives the size of a tick difference: -3 adds 3 instead of wrapping to a huge unsigned value.
u64 abs_ticks(long v) { return static_cast<u64>(v < 0 ? -v : v); }

} // namespace

int rpc_proc_init()
{
	rpc_trace(RPCDBG_MISC, "RPC:       registering /proc/net/rpc\n");
	// An existing directory is kept and reported as success, so the register functions can call
	// this on demand.
	if (!proc_net_rpc)
		proc_net_rpc = proc_mkdir("rpc", init_net.proc_net);
	return proc_net_rpc ? 0 : -ENOMEM;
}

void rpc_proc_exit()
{
	rpc_trace(RPCDBG_MISC, "RPC:       unregistering /proc/net/rpc\n");
	if (proc_net_rpc) {
		remove_proc_entry("rpc", init_net.proc_net);
		// Cleared so that a later registration creates the directory again and a later
		// rpc_proc_unregister does nothing.
		proc_net_rpc = nullptr;
	}
}

proc_dir_entry* rpc_proc_register(rpc_program_stats* statp)
{
	if (!proc_net_rpc && rpc_proc_init())
		return nullptr;
	rpc_trace(RPCDBG_MISC, "RPC:       registering /proc/net/rpc/%s\n", statp->program->name);
	return proc_create_data(statp->program->name, 0, proc_net_rpc, &rpc_proc_fops, statp);
}

proc_dir_entry* rpc_proc_dir()
{
	if (!proc_net_rpc && rpc_proc_init())
		return nullptr;
	return proc_net_rpc;
}

proc_dir_entry* svc_proc_register(svc_stat* statp, const file_ops* fops)
{
	if (!rpc_proc_dir())
		return nullptr;
	rpc_trace(RPCDBG_MISC, "RPC:       registering /proc/net/rpc/%s\n", statp->program->name);
	// Server statistics have their own layout, so the caller brings the file operations instead of
	// using rpc_proc_fops.
	return proc_create_data(statp->program->name, 0, proc_net_rpc, fops, statp);
}

void svc_proc_unregister(const char* name) { rpc_proc_unregister(name); }

void rpc_proc_unregister(const char* name)
{
	if (proc_net_rpc)
		remove_proc_entry(name, proc_net_rpc);
}

rpc_op_metrics* rpc_alloc_iostats(rpc_client* clnt)
{
	// Widened before the multiplication, so the product is compared with the limit before it can
	// wrap.
	u64 size = static_cast<u64>(clnt->maxproc) * sizeof(rpc_op_metrics);
	if (size > 0xffffffffull)
		return nullptr;
	// At least one entry, so that a client of an empty version has metrics.
	size_t n = clnt->maxproc ? clnt->maxproc : 1;
	return kzalloc_array<rpc_op_metrics>(n, GFP_KERNEL);
}

void rpc_free_iostats(rpc_op_metrics* metrics) { kfree(metrics); }

void rpc_metrics_account(rpc_task* task)
{
	rpc_request_slot* req = task->slot;
	// A task that has no slot or no procedure is left out of every counter, ops included.
	if (!task->client || !task->client->metrics || !req || !task->msg.procedure)
		return;
	unsigned idx = task->msg.procedure->statidx;
	if (idx >= task->client->maxproc && task->client->maxproc)
		return;
	rpc_op_metrics* op = &task->client->metrics[idx];
	op->ops++;
	op->ntrans += static_cast<unsigned long>(req->ntrans);
	op->timeouts += task->timeouts;
	op->bytes_sent += task->bytes_sent;
	// A negative count would turn huge as a u64, so it adds 0.
	op->bytes_recv += static_cast<u64>(req->received > 0 ? req->received : 0);
	// Queue and execute time both run from task->start, so they overlap and must not be summed.
	op->queue += abs_ticks(static_cast<long>(req->xtime - task->start));
	op->rtt += abs_ticks(task->rtt);
	op->execute += abs_ticks(static_cast<long>(jiffies - task->start));
}

void rpc_print_iostats(seq_stream* seq, rpc_client* clnt)
{
	if (!clnt->metrics)
		return;
	seq_printf(seq, "\tRPC iostats version: %s  ", "1.0");
	seq_printf(seq, "p/v: %u/%u (%s)\n", clnt->prog, clnt->vers, clnt->protname);
	rpc_xprt* xprt = clnt->xprt;
	if (xprt)
		xprt->ops->print_stats(xprt, seq);
	seq_printf(seq, "\tper-op statistics\n");
	for (unsigned op = 0; op < clnt->maxproc; op++) {
		const rpc_op_metrics* m = &clnt->metrics[op];
		const char* name = clnt->procinfo[op].name;
		// An entry without a name prints as NULL when it is procedure 0, otherwise by number, such
		// as 7.
		if (name)
			seq_printf(seq, "\t%12s: ", name);
		else if (op == 0)
			seq_printf(seq, "\t        NULL: ");
		else
			seq_printf(seq, "\t%12u: ", op);
		// The columns carry no labels, so readers know them by position alone.
		seq_printf(seq, "%lu %lu %lu %llu %llu %llu %llu %llu\n", m->ops, m->ntrans, m->timeouts,
			static_cast<unsigned long long>(m->bytes_sent), static_cast<unsigned long long>(m->bytes_recv),
			static_cast<unsigned long long>(m->queue), static_cast<unsigned long long>(m->rtt),
			static_cast<unsigned long long>(m->execute));
	}
}

// Tasks, clients, slots and callback tables are shown by opaque numbers:
// the task's own number, and small indexes in place of kernel addresses.
void rpc_dump_tasks()
{
	bool header = false;
	// Held for the whole dump, with each client's own lock taken inside it; code needing both must
	// keep that order or risk deadlock.
	spin_guard g(&rpc_client_lock);
	unsigned client_no = 0;
	for (rpc_client* clnt : list_items(&all_clients, &rpc_client::clients_link)) {
		client_no++;
		spin_guard cg(&clnt->lock);
		for (rpc_task* t : list_items(&clnt->tasks, &rpc_task::client_link)) {
			// Printed with the first task found, so a system without tasks logs nothing.
			if (!header) {
				printk(KERN_INFO "-pid- flgs status -client- --rqstp- -timeout ---ops--\n");
				header = true;
			}
			const char* proc = "no proc";
			if (t->msg.procedure)
				proc = t->msg.procedure->name ? t->msg.procedure->name : "NULL";
			char action[64] = "none";
			if (t->action) {
				if (kallsyms_lookup_text(reinterpret_cast<unsigned long>(t->action), action, sizeof(action)) <= 0)
					strlcpy(action, "?", sizeof(action));
				// Cuts an offset from the symbol text: "name+0x10" becomes "name".
				char* plus = strchr(action, '+');
				if (plus)
					*plus = 0;
			}
			const char* q = "none";
			if (rpc_is_queued(t) && t->waitqueue)
				q = t->waitqueue->name ? t->waitqueue->name : "unknown";
			// The position in the transport's slot array plus 1, so index 2 shows as 3 and 0 is
			// left to mean no slot.
			unsigned slot_no = t->slot && t->client->xprt ? static_cast<unsigned>(t->slot - t->client->xprt->slot) + 1 : 0;
			printk(KERN_INFO "%5u %04x %6d %8u %8u %8ld %8s %sv%u %s a:%s q:%s\n", t->pid, t->flags, t->status,
				client_no, slot_no, static_cast<long>(t->timeout), t->ops ? "ops" : "-", clnt->protname, clnt->vers,
				proc, action, q);
		}
	}
}
