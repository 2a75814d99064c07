// Backing-device records: the default device, the one of memory-backed
// filesystems, congestion state and registration by name.
#include <zuvex/backing-dev.h>
#include <zuvex/errno.h>
#include <zuvex/init.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>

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

// Without the device model the record is only named; registering twice
// keeps the first name.
int bdi_register(backing_dev_info* bdi, void*, const char* name)
{
	if (bdi->name)
		return 0;
	bdi->name = name;
	return 0;
}

void bdi_unregister(backing_dev_info* bdi) { bdi->name = nullptr; }

static unsigned congestion_bit(int direction)
{
	return direction == BLK_RW_SYNC ? BDI_STATE_WRITE_CONGESTED : BDI_STATE_READ_CONGESTED;
}

void set_bdi_congested(backing_dev_info* bdi, int direction)
{
	bdi->state |= 1ul << congestion_bit(direction);
}

void clear_bdi_congested(backing_dev_info* bdi, int direction)
{
	bdi->state &= ~(1ul << congestion_bit(direction));
}

bool bdi_congested(backing_dev_info* bdi, int bits)
{
	if (bdi->congested_fn)
		return bdi->congested_fn(bdi->congested_data, bits);
	return bdi->state & static_cast<unsigned long>(bits);
}

// Until the scheduler's timed sleep is here nobody can clear congestion
// while we wait, so the wait is reported as having used its whole time.
long congestion_wait(int, long)
{
	return 0;
}

static int __init default_bdi_init()
{
	int err = bdi_init(&default_backing_dev_info);
	if (!err)
		err = bdi_register(&default_backing_dev_info, nullptr, "default");
	return err;
}
subsys_initcall(default_bdi_init);
