// MS-DOS partition tables: four primary entries, extended partitions with
// their chain of logical tables, the FAT-floppy and AIX exceptions.
#include <zuvex/pagevec.h>
#include <zuvex/bdev.h>
#include <zuvex/blkdev.h>
#include <zuvex/genhd.h>
#include <zuvex/mm_types.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include "check.h"

namespace {

// One on-disk entry; read at 2-mod-4 offsets, so it is copied out whole.
struct __attribute__((packed)) msdos_entry {
	u8 boot_ind;
	u8 head, sector, cyl;
	u8 sys_ind;
	u8 end_head, end_sector, end_cyl;
	u32 start_sect;
	u32 nr_sects;
};
// entry_at steps by 16 and copies sizeof(e) bytes, so padding would shift the fields. The fourth
// entry ends at 0x1FD, right before the signature.
static_assert(sizeof(msdos_entry) == 16);

constexpr unsigned MSDOS_TABLE_OFFSET = 0x1BE, MSDOS_SIG_OFFSET = 0x1FE;
constexpr unsigned DOS_EXTENDED = 0x05, WIN98_EXTENDED = 0x0F, LINUX_EXTENDED = 0x85, LINUX_RAID = 0xFD,
	DM6_PARTITION = 0x54, EZD_PARTITION = 0x55, LINUX_SWAP = 0x82, LINUX_DATA = 0x83, LINUX_LVM = 0x8E;
constexpr int MAX_EMPTY_LINKS = 100;

bool is_extended(unsigned sys) { return sys == DOS_EXTENDED || sys == WIN98_EXTENDED || sys == LINUX_EXTENDED; }

msdos_entry entry_at(const unsigned char* data, int i)
{
	msdos_entry e;
	memcpy(&e, data + MSDOS_TABLE_OFFSET + 16 * i, sizeof(e));
	return e;
}

bool msdos_magic_present(const unsigned char* data)
{
	return data[MSDOS_SIG_OFFSET] == 0x55 && data[MSDOS_SIG_OFFSET + 1] == 0xAA;
}

// Needs both the four leading bytes and "_LVM" at the start of sector 7. A Linux or extended type
// in the table overrules the leading bytes before sector 7 is read, and a failed read of sector 7
// counts as not AIX.
bool aix_magic_present(const unsigned char* data, bdev* bd)
{
	if (!(data[0] == 0xC9 && data[1] == 0xC2 && data[2] == 0xD4 && data[3] == 0xC1))
		return false;
	for (int i = 0; i < 4; i++) {
		unsigned sys = entry_at(data, i).sys_ind;
		if (sys == LINUX_SWAP || sys == LINUX_DATA || sys == LINUX_LVM || sys == LINUX_RAID || is_extended(sys))
			return false;
	}
	page* ref;
	unsigned char* d7 = read_dev_sector(bd, 7, &ref);
	bool ret = false;
	if (d7) {
		ret = d7[0] == '_' && d7[1] == 'L' && d7[2] == 'V' && d7[3] == 'M';
		put_page(ref);
	}
	return ret;
}

// Tells a boot sector without a table by three fields: non-zero reserved sectors, a non-zero FAT
// count, and a media byte of 0xF0 or 0xF8 to 0xFF.
bool fat_boot_sector(const unsigned char* data)
{
	u16 reserved;
	memcpy(&reserved, data + 0x0E, 2);
	u8 fats = data[0x10], media = data[0x15];
	return reserved && fats && (media == 0xF0 || media >= 0xF8);
}

// The chain of logical tables inside the extended partition [first,
// first + first_size); links are relative to the extended partition.
void parse_extended(parsed_partitions* state, bdev* bd, u64 first, u64 first_size, u64 factor)
{
	u64 this_sector = first, this_size = first_size;
	int loopct = 0;
	for (;;) {
		// Counts tables in a row that stored no partition, so a chain that loops through empty
		// tables ends after 100 reads.
		if (++loopct > MAX_EMPTY_LINKS)
			return;
		if (state->next == state->limit)
			return;
		// Table sectors beyond 32 bits cannot be addressed on this system.
		if (this_sector > 0xFFFFFFFFull)
			return;
		page* ref;
		unsigned char* data = read_dev_sector(bd, static_cast<u32>(this_sector), &ref);
		if (!data)
			return;
		if (!msdos_magic_present(data)) {
			put_page(ref);
			return;
		}
		for (int i = 0; i < 4; i++) {
			msdos_entry e = entry_at(data, i);
			if (!e.nr_sects || is_extended(e.sys_ind))
				continue;
			// Widened before the multiplication, so that the product cannot wrap at 32 bits.
			u64 offs = static_cast<u64>(e.start_sect) * factor;
			u64 size = static_cast<u64>(e.nr_sects) * factor;
			// A logical partition starts relative to its own table, a link relative to first. With
			// first 1000 and factor 1, a link of 500 puts the next table at 1500, and an entry
			// there starting at 63 gives 1563.
			u64 next = this_sector + offs;
			// The last two entries count when they lie inside both this table's extent and the
			// whole extended partition; the first two are taken without that test.
			if (i >= 2) {
				if (offs + size > this_size)
					continue;
				if (next < first || next + size > first + first_size)
					continue;
			}
			put_partition(state, state->next, next, size);
			if (e.sys_ind == LINUX_RAID)
				state->parts[state->next].flags = ADDPART_FLAG_RAID;
			loopct = 0;
			if (++state->next == state->limit) {
				put_page(ref);
				return;
			}
		}
		// Looked for after the logical entries are stored, so they are numbered in chain order.
		// The first extended entry wins.
		int link = -1;
		for (int i = 0; i < 4; i++) {
			msdos_entry e = entry_at(data, i);
			if (e.nr_sects && is_extended(e.sys_ind)) {
				link = i;
				break;
			}
		}
		if (link < 0) {
			put_page(ref);
			return;
		}
		msdos_entry e = entry_at(data, link);
		this_sector = first + static_cast<u64>(e.start_sect) * factor;
		this_size = static_cast<u64>(e.nr_sects) * factor;
		put_page(ref);
	}
}

} // namespace

void put_partition(parsed_partitions* p, int n, u64 from, u64 size)
{
	if (n < p->limit) {
		p->parts[n].from = from;
		p->parts[n].size = size;
		printk(" %s%d", p->name, n);
	}
}

int msdos_partition(parsed_partitions* state, bdev* bd)
{
	blk_queue* q = bdev_get_queue(bd);
	// Table values count hardware sectors, while partitions are kept in 512-byte units: 2048-byte
	// sectors give factor 4, so start 63 becomes 252. A size under 512 divides to 0 and falls back
	// to 1.
	u64 factor = q && q->hw_sector_size ? q->hw_sector_size / 512 : 1;
	if (!factor)
		factor = 1;
	page* ref;
	unsigned char* data = read_dev_sector(bd, 0, &ref);
	if (!data)
		return -1;
	if (!msdos_magic_present(data)) {
		put_page(ref);
		return 0;
	}
	if (aix_magic_present(data, bd)) {
		put_page(ref);
		printk(" [AIX]");
		return 0;
	}
	// A boot flag other than 0 or 0x80 means these bytes are no table. If the first entry already
	// fails and the sector looks like FAT, the result is 1 with no slot filled.
	for (int slot = 1; slot <= 4; slot++) {
		u8 ind = entry_at(data, slot - 1).boot_ind;
		if (ind && ind != 0x80) {
			// Tested before put_page, since data lies in the page that ref holds.
			bool fat = slot == 1 && fat_boot_sector(data);
			put_page(ref);
			if (fat) {
				printk("\n");
				return 1;
			}
			return 0;
		}
	}
	// Logical partitions start at 5 even when primary slots are empty, and a second extended entry
	// continues the count.
	state->next = 5;
	for (int slot = 1; slot <= 4; slot++) {
		msdos_entry e = entry_at(data, slot - 1);
		if (!e.nr_sects)
			continue;
		u64 start = static_cast<u64>(e.start_sect) * factor;
		u64 size = static_cast<u64>(e.nr_sects) * factor;
		if (is_extended(e.sys_ind)) {
			// The extended entry itself covers a token sector or two.
			u64 n = size == 1 ? 1 : 2;
			// Stored before the chain is walked, so the scan line shows the logical partitions
			// between the brackets after their container.
			put_partition(state, slot, start, n);
			printk(" <");
			parse_extended(state, bd, start, size, factor);
			printk(" >");
			continue;
		}
		put_partition(state, slot, start, size);
		if (e.sys_ind == LINUX_RAID)
			state->parts[slot].flags = ADDPART_FLAG_RAID;
		if (e.sys_ind == DM6_PARTITION)
			printk("[DM]");
		if (e.sys_ind == EZD_PARTITION)
			printk("[EZD]");
	}
	printk("\n");
	put_page(ref);
	return 1;
}
