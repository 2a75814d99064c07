// Backing-device records: the default device, the one of memory-backed
// filesystems, congestion state and registration by name.
#include <asm/irqflags.h>
#include <zuvex/backing-dev.h>
#include <zuvex/device.h>
#include <zuvex/err.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/sched.h>
#include <zuvex/wait.h>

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
	bdi->name = nullptr;
	bdi->min_ratio = 0;
	bdi->max_ratio = 100;
	bdi->max_prop_frac = 128;
	bdi->reclaimable = 0;
	bdi->writeback = 0;
	bdi->dirty_exceeded = 0;
	return 0;
}

void bdi_destroy(backing_dev_info* bdi) { bdi_unregister(bdi); }

// The system-wide sum of the devices' minimum ratios (below 100).
static unsigned bdi_min_ratio_sum;

int bdi_min_ratio_set(backing_dev_info* bdi, unsigned ratio)
{
	unsigned long f = local_irq_save();
	int err = 0;
	if (ratio > bdi->max_ratio) {
		err = -EINVAL;
	} else {
		unsigned sum = bdi_min_ratio_sum - bdi->min_ratio + ratio;
		if (sum < 100) {
			bdi_min_ratio_sum = sum;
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

// A device of class "bdi" under /sys/class/bdi; registering twice keeps
// the first.  Before the class exists (or when it could not be made) the
// record is only named.
int bdi_register(backing_dev_info* bdi, void* parent, const char* name)
{
	if (bdi->name)
		return 0;
	if (bdi_class) {
		device* d = device_create(bdi_class, static_cast<device*>(parent), 0, bdi, "%s", name);
		if (IS_ERR(d))
			return static_cast<int>(PTR_ERR(d));
		bdi->dev = d;
	}
	bdi->name = name;
	return 0;
}

void bdi_unregister(backing_dev_info* bdi)
{
	if (bdi->dev)
		device_unregister(static_cast<device*>(bdi->dev));
	bdi->dev = nullptr;
	bdi->name = nullptr;
}

static int __init bdi_class_init()
{
	class_* c = class_create(nullptr, "bdi");
	if (IS_ERR(c))
		return static_cast<int>(PTR_ERR(c));
	c->device_files = bdi_device_files;
	bdi_class = c;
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
