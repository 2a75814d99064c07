// The state of one partition scan, shared by the table parsers.
#pragma once
#include <zuvex/genhd.h>
#include <zuvex/types.h>

struct parsed_partitions {
	char name[DISK_NAME_LEN];
	struct {
		u64 from;
		u64 size;
		unsigned flags;
	} parts[DISK_MAX_PARTS];
	int next;
	int limit;
};

// Stores a partition in slot n when the slot exists (and names it in the
// scan line).
void put_partition(parsed_partitions* p, int n, u64 from, u64 size);

// 1 found, 0 not this format, -1 read error.
int msdos_partition(parsed_partitions* state, bdev* bd);
