// /proc/kallsyms: every symbol of the image's table, "address type name",
// then the loaded modules' symbols with their module's name.
#include <zuvex/init.h>
#include <zuvex/capability.h>
#include <zuvex/ctype.h>
#include <zuvex/errno.h>
#include <zuvex/kallsyms.h>
#include <zuvex/module.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>

namespace {

// Produces the symbol listing one record at a time through the seq_file calls. Each open file owns
// one iterator, which fill overwrites for the requested position and ks_show then prints.
// Positions run through the image's table first and continue into the modules' symbols.
struct sym_iter {
	unsigned long index;
	unsigned long addr;
	char type;
	char name[128];
	char module_name[MODULE_NAME_LEN];
	bool exported;
	bool show_addresses;        // the opener may see kernel addresses
};

extern "C" const unsigned long kallsyms_num_syms;

sym_iter* fill(seq_stream* m, loff_t pos)
{
	auto* it = static_cast<sym_iter*>(m->owner_data);
	it->index = static_cast<unsigned long>(pos);
	// An empty module name is how ks_show tells an image symbol from a module's, so the previous
	// record's name must go.
	it->module_name[0] = 0;
	if (kallsyms_symbol_at(it->index, &it->addr, &it->type, it->name, sizeof(it->name)))
		return it;
	// Module symbols count from 0 after the image's: with 1000 image symbols, position 1003 asks
	// for module symbol 3. A nonzero return ends the listing.
	if (module_kallsym_by_index(static_cast<unsigned>(it->index - kallsyms_num_syms), &it->addr, &it->type,
		    it->name, it->module_name, &it->exported))
		return nullptr;
	return it;
}

void* ks_start(seq_stream* m, loff_t* pos) { return fill(m, *pos); }
void* ks_next(seq_stream* m, void*, loff_t* pos) { return fill(m, ++*pos); }
// ks_start takes no lock, so there is nothing to release.
void ks_stop(seq_stream*, void*) {}

int ks_show(seq_stream* m, void* v)
{
	auto* it = static_cast<sym_iter*>(v);
	if (!it->name[0])
		return 0;
	unsigned long addr = it->show_addresses ? it->addr : 0;
	if (it->module_name[0]) {
		// The letter's case shows the export state: 't' prints as 'T' when exported.
		char type = it->exported ? static_cast<char>(toupper(it->type)) : static_cast<char>(tolower(it->type));
		seq_printf(m, "%08lx %c %s\t[%s]\n", addr, type, it->name, it->module_name);
	} else {
		seq_printf(m, "%08lx %c %s\n", addr, it->type, it->name);
	}
	return 0;
}

const seq_ops kallsyms_ops = { .start = ks_start, .stop = ks_stop, .next = ks_next, .show = ks_show };

int kallsyms_open(inode*, file* f)
{
	auto* it = static_cast<sym_iter*>(__seq_open_private(f, &kallsyms_ops, sizeof(sym_iter)));
	if (!it)
		return -ENOMEM;
	// Decided once at open, and kept for every later read of this file.
	it->show_addresses = kernel_addresses_visible();
	return 0;
}

const file_ops kallsyms_fops = { .llseek = seq_lseek, .read = seq_read, .open = kallsyms_open,
	.release = seq_release_private };

int kallsyms_proc_init()
{
	(void)proc_create("kallsyms", 0444, nullptr, &kallsyms_fops);
	return 0;
}
device_initcall(kallsyms_proc_init);

} // namespace
