// /proc/sys/sunrpc: the debug flag words of RPC, NFS, the NFS server and
// the lock manager (writing rpc_debug also dumps the active tasks), and the
// list of transport classes.
#include <zuvex/net/net_sysctl.h>
#include <zuvex/sunrpc/debug.h>
#include <zuvex/sunrpc/svc.h>
#include <zuvex/sunrpc/stats.h>
#include <zuvex/ctype.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/sysctl.h>
#include <zuvex/uaccess.h>

unsigned rpc_debug, nfs_debug, nfsd_debug, nlm_debug;

void rpc_trace(unsigned bits, const char* fmt, ...)
{
	if (!(rpc_debug & bits))
		return;
	va_list ap;
	va_start(ap, fmt);
	vprintk(fmt, ap);
	va_end(ap);
}

namespace {

int proc_dodebug(sysctl_table* table, int write, file*, user_ptr<char> buffer, size_t* lenp, loff_t* ppos)
{
	char tmpbuf[20];
	size_t left = *lenp;
	if ((*ppos && !write) || !*lenp) {
		*lenp = 0;
		return 0;
	}
	user_ptr<char> ubuf = buffer;
	if (write) {
		char c = 0;
		for (; left; left--, ubuf++) {
			if (get_user(c, ubuf))
				return -EFAULT;
			if (!isspace(c))
				break;
		}
		if (left) {
			if (left > sizeof(tmpbuf) - 1)
				return -EINVAL;
			if (copy_from_user(tmpbuf, ubuf, left))
				return -EFAULT;
			tmpbuf[left] = '\0';
			char* p = tmpbuf;
			u64 value = 0;
			for (; *p && isdigit(*p); p++, left--)
				value = value * 10 + static_cast<u64>(*p - '0');
			if (*p && !isspace(*p))
				return -EINVAL;
			// Nineteen digits pass the length check: a value past the
			// word was stored cut to its low 32 bits.
			if (value > 0xffffffffu)
				return -EINVAL;
			while (left && isspace(*p)) {
				left--;
				p++;
			}
			*static_cast<unsigned*>(table->data) = static_cast<unsigned>(value);
			// Writing the flag word of the RPC layer shows its tasks.
			if (strcmp(table->procname, "rpc_debug") == 0)
				rpc_dump_tasks();
		}
	} else {
		// Unsigned, as written: a word with bit 31 set read back as a
		// negative number that the write side refuses.
		int len = snprintf(tmpbuf, sizeof(tmpbuf), "%u", *static_cast<unsigned*>(table->data));
		if (static_cast<size_t>(len) > left)
			len = static_cast<int>(left);
		if (copy_to_user(ubuf, tmpbuf, static_cast<unsigned long>(len)))
			return -EFAULT;
		left -= static_cast<size_t>(len);
		if (left) {
			if (put_user('\n', ubuf + len))
				return -EFAULT;
			left--;
		}
	}
	*lenp -= left;
	*ppos += static_cast<loff_t>(*lenp);
	return 0;
}

// The server transport classes and their maximum payloads.
int proc_do_xprt(sysctl_table*, int write, file*, user_ptr<char> buffer, size_t* lenp, loff_t* ppos)
{
	char tmpbuf[256];
	if ((*ppos && !write) || !*lenp) {
		*lenp = 0;
		return 0;
	}
	if (write)
		return -EINVAL;
	size_t len = static_cast<size_t>(svc_print_xprts(tmpbuf, sizeof(tmpbuf) - 1));
	if (*ppos >= static_cast<loff_t>(len)) {
		*lenp = 0;
		return 0;
	}
	size_t n = len - static_cast<size_t>(*ppos);
	if (n > *lenp)
		n = *lenp;
	if (copy_to_user(buffer, tmpbuf + *ppos, n))
		return -EFAULT;
	*lenp = n;
	*ppos += static_cast<loff_t>(n);
	return 0;
}

sysctl_table debug_table[] = {
	{ 0, "rpc_debug", &rpc_debug, sizeof(unsigned), 0644, nullptr, nullptr, proc_dodebug, nullptr, nullptr, nullptr },
	{ 0, "nfs_debug", &nfs_debug, sizeof(unsigned), 0644, nullptr, nullptr, proc_dodebug, nullptr, nullptr, nullptr },
	{ 0, "nfsd_debug", &nfsd_debug, sizeof(unsigned), 0644, nullptr, nullptr, proc_dodebug, nullptr, nullptr,
		nullptr },
	{ 0, "nlm_debug", &nlm_debug, sizeof(unsigned), 0644, nullptr, nullptr, proc_dodebug, nullptr, nullptr, nullptr },
	{ 0, "transports", nullptr, 256, 0444, nullptr, nullptr, proc_do_xprt, nullptr, nullptr, nullptr },
	{},
};

const sysctl_path sunrpc_debug_path[] = { { 7249, "sunrpc" }, {} };
sysctl_table_header* sunrpc_debug_header;

} // namespace

int rpc_register_sysctl()
{
	if (!sunrpc_debug_header)
		sunrpc_debug_header = register_net_sysctl_rotable(sunrpc_debug_path, debug_table);
	return sunrpc_debug_header ? 0 : -ENOMEM;
}

void rpc_unregister_sysctl()
{
	if (sunrpc_debug_header) {
		unregister_net_sysctl_table(sunrpc_debug_header);
		sunrpc_debug_header = nullptr;
	}
}
