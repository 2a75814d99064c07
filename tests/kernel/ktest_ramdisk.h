// Test helper: a RAM disk driven through a make_request function, with a
// write fault and a barrier refusal a test can switch on.
#pragma once
#include <zuvex/types.h>

struct blk_queue;
struct gendisk;
struct bdev;

struct ramdisk {
	blk_queue* q;
	gendisk* disk;
	unsigned char* data;
	u32 sectors;
	int bios;
	// Writes touching sectors at or beyond this fail (0: none fail).
	u32 fail_writes_from;
	// The next this many reads fail.
	int fail_reads;
	// Barrier writes the driver received.
	int barriers;
	// The last bio: its first sector, bytes and vectors.
	u32 last_sector;
	unsigned last_bytes, last_vecs;
	// Driver opens and releases, and how many of each ran under the big
	// kernel lock.
	int opens, opens_locked, releases, releases_locked;
};

// A disk "kram<index>" of the given size; false without memory.
[[nodiscard]] bool ram_create(ramdisk* rd, int index, u32 sectors, int minors);
void ram_destroy(ramdisk* rd);
// Whether the queue takes barrier writes (it does from creation); when
// not, the block layer refuses them as unsupported.
void ram_accept_barriers(ramdisk* rd, bool accept);
// The whole disk opened for reading and writing, or null.
bdev* open_whole(ramdisk* rd);
