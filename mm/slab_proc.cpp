// /proc/slabinfo: one line per slab cache, newest first, after a header;
// a write of "name limit batchcount shared" retunes one cache's arrays.
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/proc_fs.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/uaccess.h>

namespace {

constexpr size_t SLABINFO_LINE_MAX = 192;
constexpr size_t SLABINFO_WRITE_MAX = 128;

// The chain lock is held from start to stop so that no cache goes away
// under a line being printed.
// Held from start to stop, across the sequence calls.
void* slabinfo_start(seq_stream* m, loff_t* pos) __no_lock_analysis
{
	slab_chain_lock();
	if (!*pos) {
		char hdr[SLABINFO_LINE_MAX * 2];
		slabinfo_header(hdr, sizeof(hdr));
		seq_puts(m, hdr);
	}
	return seq_list_start(&cache_chain, *pos);
}

void* slabinfo_next(seq_stream*, void* v, loff_t* pos) { return seq_list_next(v, &cache_chain, pos); }

void slabinfo_stop(seq_stream*, void*) __no_lock_analysis
{ slab_chain_unlock(); }

int slabinfo_show(seq_stream* m, void* v)
{
	char line[SLABINFO_LINE_MAX];
	slabinfo_show_cache(list_entry(static_cast<list_head*>(v), &kmem_cache::next), line, sizeof(line));
	seq_puts(m, line);
	return 0;
}

const seq_ops slabinfo_ops = { .start = slabinfo_start, .stop = slabinfo_stop, .next = slabinfo_next,
	.show = slabinfo_show };

int slabinfo_open(inode*, file* f) { return seq_open(f, &slabinfo_ops); }

ssize_t slabinfo_file_write(file*, user_ptr<const char> ubuf, size_t count, loff_t*)
{
	if (count > SLABINFO_WRITE_MAX)
		return -EINVAL;
	char kbuf[SLABINFO_WRITE_MAX];
	if (copy_from_user(kbuf, ubuf, count))
		return -EFAULT;
	// slabinfo_write takes the chain mutex itself.
	return slabinfo_write(kbuf, count);
}

const file_ops slabinfo_fops = { .llseek = seq_lseek, .read = seq_read, .write = slabinfo_file_write,
	.open = slabinfo_open, .release = seq_release };

int slabinfo_proc_init()
{
	(void)proc_create("slabinfo", S_IFREG | 0644, nullptr, &slabinfo_fops);
	return 0;
}
device_initcall(slabinfo_proc_init);

} // namespace
