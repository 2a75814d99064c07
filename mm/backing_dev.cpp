// Backing-device records: the default device, the one of memory-backed
// filesystems, congestion state and registration by name.
#include <asm/irqflags.h>
#include <zuvex/backing-dev.h>
#include <zuvex/cdev.h>
#include <zuvex/debugfs.h>
#include <zuvex/device.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/seq_file.h>
#include <zuvex/string.h>
#include <zuvex/wait.h>
#include <zuvex/writeback.h>
#include <zuvex/fs.h>
#include <zuvex/mm.h>

void default_unplug_io_fn(backing_dev_info*, page*) {}

backing_dev_info default_backing_dev_info = {
	.ra_pages = 32,
	.capabilities = BDI_CAP_MAP_COPY,
	.unplug_io_fn = default_unplug_io_fn,
	.max_ratio = 100,
	.max_prop_frac = 128,
};

backing_dev_info tmpfs_backing_dev_info = {
	.ra_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_WB | BDI_CAP_SWAP_BACKED,
	.unplug_io_fn = default_unplug_io_fn,
	.max_ratio = 100,
	.max_prop_frac = 128,
};

int bdi_init(backing_dev_info* bdi)
{
	bdi->dev = nullptr;
	bdi->debug_dir = bdi->debug_stats = nullptr;
	bdi->name[0] = 0;
	bdi->min_ratio = 0;
	bdi->max_ratio = 100;
	bdi->max_prop_frac = 128;
	bdi->reclaimable = 0;
	bdi->writeback = 0;
	bdi->dirty_exceeded = 0;
	return prop_local_percpu_setup(&bdi->completions);
}

void bdi_destroy(backing_dev_info* bdi)
{
	bdi_unregister(bdi);
	prop_local_percpu_teardown(&bdi->completions);
}

// The system-wide sum of the devices' minimum ratios (below 100).
static unsigned min_ratio_sum;

unsigned bdi_min_ratio_sum() { return min_ratio_sum; }

int bdi_min_ratio_set(backing_dev_info* bdi, unsigned ratio)
{
	unsigned long f = local_irq_save();
	int err = 0;
	if (ratio > bdi->max_ratio) {
		err = -EINVAL;
	} else {
		unsigned sum = min_ratio_sum - bdi->min_ratio + ratio;
		if (sum < 100) {
			min_ratio_sum = sum;
			bdi->min_ratio = ratio;
		} else {
			err = -EINVAL;
		}
	}
	local_irq_restore(f);
	return err;
}

int bdi_set_max_ratio(backing_dev_info* bdi, unsigned ratio)
{
	if (ratio > 100)
		return -EINVAL;
	unsigned long f = local_irq_save();
	int err = 0;
	if (ratio < bdi->min_ratio) {
		err = -EINVAL;
	} else {
		bdi->max_ratio = ratio;
		bdi->max_prop_frac = ratio * 128 / 100;
	}
	local_irq_restore(f);
	return err;
}

namespace {

class_* bdi_class;

// A decimal number followed by nothing or one newline.
int parse_decimal(const char* buf, size_t count, unsigned long* out)
{
	size_t n = count;
	if (n && buf[n - 1] == '\n')
		n--;
	if (!n)
		return -EINVAL;
	unsigned long v = 0;
	for (size_t i = 0; i < n; i++) {
		if (buf[i] < '0' || buf[i] > '9')
			return -EINVAL;
		v = v * 10 + static_cast<unsigned long>(buf[i] - '0');
	}
	*out = v;
	return 0;
}

backing_dev_info* bdi_of(device* d) { return static_cast<backing_dev_info*>(dev_get_drvdata(d)); }

ssize_t read_ahead_kb_show(device* d, device_attr_file*, char* buf)
{
	return scnprintf(buf, 4095, "%lld\n", static_cast<long long>(bdi_of(d)->ra_pages) * 4);
}
ssize_t read_ahead_kb_store(device* d, device_attr_file*, const char* buf, size_t count)
{
	unsigned long kb;
	if (parse_decimal(buf, count, &kb))
		return -EINVAL;
	bdi_of(d)->ra_pages = kb / 4;
	return static_cast<ssize_t>(count);
}
// The two ratio files: the field shown; a percentage stored through its
// setter, which checks it against the other ratio.
template <unsigned backing_dev_info::*Ratio>
ssize_t ratio_show(device* d, device_attr_file*, char* buf)
{
	return scnprintf(buf, 4095, "%lld\n", static_cast<long long>(bdi_of(d)->*Ratio));
}
template <int (*Set)(backing_dev_info*, unsigned)>
ssize_t ratio_store(device* d, device_attr_file*, const char* buf, size_t count)
{
	unsigned long v;
	if (parse_decimal(buf, count, &v))
		return -EINVAL;
	int err = v > 100 ? -EINVAL : Set(bdi_of(d), static_cast<unsigned>(v));
	return err ? err : static_cast<ssize_t>(count);
}

device_attr_file bdi_device_files[] = {
	{ { "read_ahead_kb", nullptr, 0644 }, read_ahead_kb_show, read_ahead_kb_store },
	{ { "min_ratio", nullptr, 0644 }, ratio_show<&backing_dev_info::min_ratio>, ratio_store<bdi_min_ratio_set> },
	{ { "max_ratio", nullptr, 0644 }, ratio_show<&backing_dev_info::max_ratio>, ratio_store<bdi_set_max_ratio> },
	{ { nullptr, nullptr, 0 }, nullptr, nullptr },
};

} // namespace

namespace {

dentry* bdi_debug_root;

// Pages shown in KiB.
unsigned long kib(long pages) { return pages > 0 ? static_cast<unsigned long>(pages) * (PAGE_SIZE / 1024) : 0; }

int bdi_stats_show(seq_stream* m, void*)
{
	auto* bdi = static_cast<backing_dev_info*>(m->owner_data);
	long background, dirty, bdi_thresh;
	dirty_limits_compute(&background, &dirty, &bdi_thresh, bdi);
	return seq_printf(m,
		"BdiWriteback:     %8lu kB\n"
		"BdiReclaimable:   %8lu kB\n"
		"BdiDirtyThresh:   %8lu kB\n"
		"DirtyThresh:      %8lu kB\n"
		"BackgroundThresh: %8lu kB\n",
		kib(static_cast<long>(bdi->writeback)), kib(static_cast<long>(bdi->reclaimable)), kib(bdi_thresh),
		kib(dirty), kib(background));
}

int bdi_stats_open(inode* ino, file* f) { return single_open(f, bdi_stats_show, ino->i_private); }

const file_ops bdi_stats_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = bdi_stats_open,
	.release = single_release,
};

// Missing debugfs entries cost only the statistics: registration goes on.
void bdi_debug_register(backing_dev_info* bdi)
{
	if (!bdi_debug_root)
		return;
	bdi->debug_dir = debugfs_create_dir(bdi->name, bdi_debug_root);
	if (bdi->debug_dir)
		bdi->debug_stats = debugfs_create_file("stats", 0444, bdi->debug_dir, bdi, &bdi_stats_fops);
}

void bdi_debug_unregister(backing_dev_info* bdi)
{
	if (bdi->debug_stats)
		debugfs_remove(bdi->debug_stats);
	if (bdi->debug_dir)
		debugfs_remove(bdi->debug_dir);
	bdi->debug_stats = bdi->debug_dir = nullptr;
}

} // namespace

// A device of class "bdi" under /sys/class/bdi and its statistics under
// debugfs's "bdi"; registering twice keeps the first.  Before the class
// exists (or when it could not be made) the record is only named.
int bdi_register(backing_dev_info* bdi, void* parent, const char* fmt, ...)
{
	if (bdi->name[0])
		return 0;
	char name[sizeof(bdi->name)];
	va_list args;
	va_start(args, fmt);
	vscnprintf(name, sizeof(name), fmt, args);
	va_end(args);
	if (!name[0])
		return -EINVAL;
	if (bdi_class) {
		device* d = device_create(bdi_class, static_cast<device*>(parent), 0, bdi, "%s", name);
		if (IS_ERR(d))
			return static_cast<int>(PTR_ERR(d));
		bdi->dev = d;
	}
	memcpy(bdi->name, name, sizeof(name));
	bdi_debug_register(bdi);
	return 0;
}

int bdi_register_dev(backing_dev_info* bdi, u32 devt)
{
	return bdi_register(bdi, nullptr, "%u:%u", MAJOR(devt), MINOR(devt));
}

void bdi_unregister(backing_dev_info* bdi)
{
	bdi_debug_unregister(bdi);
	if (bdi->dev)
		device_unregister(static_cast<device*>(bdi->dev));
	bdi->dev = nullptr;
	bdi->name[0] = 0;
}

static int __init bdi_class_init()
{
	class_* c = class_create(nullptr, "bdi");
	if (IS_ERR(c))
		return static_cast<int>(PTR_ERR(c));
	c->device_files = bdi_device_files;
	bdi_class = c;
	bdi_debug_root = debugfs_create_dir("bdi", nullptr);
	return 0;
}
postcore_initcall(bdi_class_init);

namespace {

// 1 is the write direction, anything else reads.
unsigned congestion_index(int direction) { return direction == BLK_RW_SYNC ? 1 : 0; }

unsigned congestion_bit(int direction)
{
	return congestion_index(direction) ? BDI_STATE_WRITE_CONGESTED : BDI_STATE_READ_CONGESTED;
}

// The sleepers of congestion_wait, one queue a direction for every device:
// whichever device's congestion clears lets them look again.
waitqueue_head congestion_queues[2] = {
	{ {}, { &congestion_queues[0].task_list, &congestion_queues[0].task_list } },
	{ {}, { &congestion_queues[1].task_list, &congestion_queues[1].task_list } },
};

} // namespace

void set_bdi_congested(backing_dev_info* bdi, int direction)
{
	bdi->state |= 1ul << congestion_bit(direction);
}

// Wakes the direction's sleepers on every call, not only when the bit was
// set: a block queue clears at each request it frees below its threshold,
// and a writer waiting for write-back to make progress is woken by the
// completion it waits for rather than sleeping out its whole time.
void clear_bdi_congested(backing_dev_info* bdi, int direction)
{
	bdi->state &= ~(1ul << congestion_bit(direction));
	waitqueue_head* q = &congestion_queues[congestion_index(direction)];
	if (waitqueue_active(q))
		wake_up_all(q);
}

bool bdi_congested(backing_dev_info* bdi, int bits)
{
	if (bdi->congested_fn)
		return bdi->congested_fn(bdi->congested_data, bits);
	return bdi->state & static_cast<unsigned long>(bits);
}

long congestion_wait(int direction, long timeout)
{
	waitqueue_head* q = &congestion_queues[congestion_index(direction)];
	wait_queue w;
	init_wait(&w);
	prepare_to_wait(q, &w, TASK_UNINTERRUPTIBLE);
	long left = io_schedule_with_timeout(timeout);
	finish_wait(q, &w);
	return left;
}

static int __init default_bdi_init()
{
	int err = bdi_init(&default_backing_dev_info);
	if (!err)
		err = bdi_register(&default_backing_dev_info, nullptr, "default");
	return err;
}
subsys_initcall(default_bdi_init);
