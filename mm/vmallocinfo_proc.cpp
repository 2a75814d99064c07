// /proc/vmallocinfo: every area of the vmalloc range in address order,
// with its size, the code that asked for it, its pages or physical start,
// and its kind.
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/fs.h>
#include <zuvex/vmalloc.h>

namespace {

int vmallocinfo_show(seq_stream* m, void*)
{
	read_lock(&vmlist_lock);
	for (vm_area* a = vmlist; a; a = a->next) {
		seq_printf(m, "0x%p-0x%p %7ld", a->addr, static_cast<char*>(a->addr) + a->size,
			static_cast<long>(a->size));
		if (a->caller)
			seq_printf(m, " %pS", a->caller);
		if (a->nr_pages)
			seq_printf(m, " pages=%d", static_cast<int>(a->nr_pages));
		if (a->phys_addr)
			seq_printf(m, " phys=%lx", a->phys_addr);
		if (a->flags & KVA_IOREMAP)
			seq_printf(m, " ioremap");
		if (a->flags & KVA_VMALLOC)
			seq_printf(m, " vmalloc");
		if (a->flags & KVA_VMAP)
			seq_printf(m, " vmap");
		if (a->flags & KVA_USERMAP)
			seq_printf(m, " user");
		if (a->flags & KVA_VPAGES)
			seq_printf(m, " vpages");
		seq_printf(m, "\n");
	}
	read_unlock(&vmlist_lock);
	return 0;
}

int vmallocinfo_open(inode*, file* f) { return single_open(f, vmallocinfo_show, nullptr); }

const file_ops vmallocinfo_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = vmallocinfo_open, .release = single_release
};

int __init vmallocinfo_proc_init()
{
	(void)proc_create("vmallocinfo", S_IFREG | 0400, nullptr, &vmallocinfo_fops);
	return 0;
}
device_initcall(vmallocinfo_proc_init);

} // namespace
