// Execution domains: the registered domains with the built-in default,
// the lookup by personality (asking for a module once when none serves
// it), and the personality call.
#include <asm/page.h>
#include <zuvex/kmod.h>
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/init.h>
#include <zuvex/personality.h>
#include <zuvex/proc_fs.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/spinlock.h>
#include <zuvex/syscalls.h>

namespace {

// Keeps a lock-guarded linked list of domains, each covering a range of personality numbers, and
// points the current thread at the one that fits. A personality change searches the list, requests
// a module if nothing matches, searches again and settles for the default domain. Registration
// edits the list under the write lock; searches and the /proc listing take the read lock.
constexpr unsigned long ident_map[32] = {
	0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
	16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
};

rwlock_t exec_domains_lock;

} // namespace

// How the lookup asks for a module (tests count the requests here).
int (*exec_domain_module_request)(const char* name) = request_module;

exec_domain default_exec_domain = {
	.name = "Zuvex",
	.handler = exec_domain_default_handler,
	.pers_low = 0,
	.pers_high = 0,
	.signal_map = ident_map,
	.signal_invmap = ident_map,
	.err_map = nullptr,
	.socktype_map = nullptr,
	.sockopt_map = nullptr,
	.af_map = nullptr,
	.module = nullptr,
	.next = nullptr,
};

namespace {

exec_domain* exec_domains = &default_exec_domain;

exec_domain* find_domain(unsigned long p)
{
	read_lock_guard guard(&exec_domains_lock);
	// Both bounds are inclusive and the first match wins, so with overlapping ranges the most
	// recently registered domain is chosen.
	for (exec_domain* ep = exec_domains; ep; ep = ep->next) {
		// Domains from modules would take a module reference here.
		if (p >= ep->pers_low && p <= ep->pers_high)
			return ep;
	}
	return nullptr;
}

exec_domain* lookup_exec_domain(unsigned long personality)
{
	unsigned long p = personality & PER_MASK;
	exec_domain* ep = find_domain(p);
	if (ep)
		return ep;
	char name[32];
	// find_domain has dropped the read lock by now, so a module loaded here can take the write
	// lock to register. For p = 8 the name is "personality-8".
	snprintf(name, sizeof(name), "personality-%ld", static_cast<long>(p));
	(void)exec_domain_module_request(name);
	ep = find_domain(p);
	return ep ? ep : &default_exec_domain;
}

} // namespace

exec_domain* current_exec_domain()
{
	auto* ep = static_cast<exec_domain*>(current_thread_info()->exec_domain);
	return ep ? ep : &default_exec_domain;
}

int register_exec_domain(exec_domain* ed)
{
	if (!ed)
		return -EINVAL;
	if (ed->next)
		return -EBUSY;
	write_lock_irq_guard guard(&exec_domains_lock);
	// A null next does not prove that ed is unlinked: the tail of the list has one too, so only
	// this walk catches it.
	for (exec_domain* ep = exec_domains; ep; ep = ep->next) {
		if (ep == ed)
			return -EBUSY;
	}
	ed->next = exec_domains;
	exec_domains = ed;
	return 0;
}

int unregister_exec_domain(exec_domain* ed)
{
	write_lock_irq_guard guard(&exec_domains_lock);
	for (exec_domain** epp = &exec_domains; *epp; epp = &(*epp)->next) {
		if (*epp == ed) {
			*epp = ed->next;
			// Clearing next lets the domain be registered again; register_exec_domain refuses one
			// whose next is set.
			ed->next = nullptr;
			return 0;
		}
	}
	return -EINVAL;
}

int __set_personality(unsigned long personality)
{
	exec_domain* ep = lookup_exec_domain(personality);
	// The full value is stored; only the lookup masks it with PER_MASK.
	current->personality = personality;
	if (ep != current_exec_domain())
		current_thread_info()->exec_domain = ep;
	return 0;
}

void exec_domain_default_handler(int segment, entry_regs* regs)
{
	if (current->personality != PER_LINUX)
		(void)__set_personality(PER_LINUX);
	exec_domain* ep = current_exec_domain();
	// Without this test the default handler would call itself endlessly.
	if (ep->handler != exec_domain_default_handler) {
		ep->handler(segment, regs);
		return;
	}
	(void)send_sig(SIGSEGV, current, 1);
}

int exec_domains_text(char* buf, int size)
{
	int len = 0;
	read_lock(&exec_domains_lock);
	// snprintf returns the untruncated length, so len can pass size: with size 100, 90 bytes plus
	// a 30-byte line give 120, and 100 is returned.
	for (exec_domain* ep = exec_domains; ep && len < size; ep = ep->next)
		len += snprintf(buf + len, size - len, "%d-%d\t%-16s\t[%s]\n", ep->pers_low, ep->pers_high, ep->name,
			ep->module ? "module" : "kernel");
	read_unlock(&exec_domains_lock);
	return len < size ? len : size;
}

extern "C" long sys_personality(unsigned long personality)
{
	unsigned long old = current->personality;
	// 0xffffffff only queries: nothing changes and the current personality is returned.
	if (personality != 0xffffffffu) {
		if (personality != old)
			(void)__set_personality(personality);
		if (current->personality != personality)
			return -EINVAL;
	}
	return static_cast<long>(old);
}

// /proc/execdomains through the legacy read protocol (pointer mode).
int exec_domains_proc_read(char* page, char** start, long off, int count, int* eof, void*)
{
	int len = exec_domains_text(page, PAGE_SIZE);
	if (len <= off + count)
		*eof = 1;
	*start = page + off;
	// With 60 bytes of text, off 40 and count 10, 20 remain and 10 are returned; an off of 80
	// gives -20, returned as 0.
	len -= static_cast<int>(off);
	if (len > count)
		len = count;
	return len < 0 ? 0 : len;
}

namespace {

int __init proc_execdomains_init()
{
	if (proc_dir_entry* de = create_proc_entry("execdomains", 0, nullptr))
		de->read_callback = exec_domains_proc_read;
	return 0;
}

} // namespace

device_initcall(proc_execdomains_init);
