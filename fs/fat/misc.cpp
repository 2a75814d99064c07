// The FAT error path, the FSINFO write-back, appending clusters to a chain
// and the conversion of on-disk times.
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/string.h>
#include <zuvex/time.h>
#include "fat.h"

// Corruption: reported, and the volume stops accepting writes (the "set
// read-only" line comes once, with the first report).
void fat_fs_panic(superblock* sb, const char* fmt, ...)
{
	// The message is cut at 191 characters plus the terminator, since vsnprintf never writes past
	// the buffer.
	char msg[192];
	va_list args;
	va_start(args, fmt);
	vsnprintf(msg, sizeof(msg), fmt, args);
	va_end(args);
	printk("<3>FAT: Filesystem panic (dev %s)\n", sb->s_id);
	printk("<3>    %s\n", msg);
	// The flag is tested first, so the last line is printed only by the report that really changes
	// the volume. The function returns to its caller, which still has to end its own operation.
	if (!(sb->s_flags & MF_RDONLY)) {
		sb->s_flags |= MF_RDONLY;
		printk("<3>    File system has been set read-only\n");
	}
}

// Copies the free count and the next-cluster hint from memory into the FSINFO sector. FAT12 and
// FAT16 volumes have no such sector and return at once; a failed read or a bad signature is only
// logged, as there is no return value.
void fat_clusters_flush(superblock* sb)
{
	fat_sb_info* s = MSDOS_SB(sb);
	if (!is_fat32(s))
		return;
	buffer_head* bh = sb_bread(sb, s->fsinfo_sector);
	if (!bh) {
		printk("<3>FAT: bread failed in fat_clusters_flush\n");
		return;
	}
	u8* p = reinterpret_cast<u8*>(bh->b_addr);
	u32 sig1, sig2;
	memcpy(&sig1, p + fat_fsinfo::SIG1, 4);
	memcpy(&sig2, p + fat_fsinfo::SIG2, 4);
	// Without both signatures the sector is not an FSINFO block, and storing counters in it would
	// overwrite whatever it really holds.
	if (sig1 != fat_fsinfo::SIGNATURE1 || sig2 != fat_fsinfo::SIGNATURE2) {
		printk("<3>FAT: Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)\n", sig1, sig2,
			static_cast<unsigned long>(s->fsinfo_sector));
	} else {
		mutex_guard g(&s->fat_lock);
		// 0xFFFFFFFF means the count is not known; the number already on disk is then left as it
		// is. The hint below follows the same rule.
		if (s->free_clusters != 0xFFFFFFFFu)
			memcpy(p + fat_fsinfo::FREE_CLUSTERS, &s->free_clusters, 4);
		if (s->prev_free != 0xFFFFFFFFu)
			memcpy(p + fat_fsinfo::NEXT_CLUSTER, &s->prev_free, 4);
		// The buffer is only marked dirty here; nothing waits for it to reach the disk.
		mark_buffer_dirty(bh);
	}
	brelse(bh);
}

// Finds the chain's last cluster from i_blocks instead of walking to the end. With 4096-byte
// clusters the shift is 12 - 9 = 3, so i_blocks = 40 gives 5 clusters and a last file cluster of
// 4. False means no usable answer, and the caller must then walk the chain.
bool fat_chain_end_hint(inode* ino, int* fclus, int* dclus)
{
	const unsigned clus_shift = MSDOS_SB(ino->i_sb)->cluster_bits - 9;   // 512-byte units a cluster, as a shift
	const u64 counted = ino->i_blocks >> clus_shift;
	// An empty chain has no last cluster, and a count above the volume's cluster limit cannot be
	// right; the bound also keeps the cast to int in range.
	if (!MSDOS_I(ino)->i_start || !counted || counted > static_cast<u64>(MSDOS_SB(ino->i_sb)->max_cluster))
		return false;
	*fclus = static_cast<int>(counted - 1);
	if (fat_cache_last(ino, *fclus, dclus))
		return true;
	int got;
	// The lookup may stop early on a chain shorter than i_blocks says, so the cluster reached must
	// be the one asked for.
	return fat_get_cluster(ino, *fclus, &got, dclus) >= 0 && got == *fclus;
}

// Brings the inode up to date after clusters were linked: the start cluster if the chain was
// empty, the cluster cache and i_blocks. It runs after the table write, so a failed link leaves
// these untouched.
int fat_chain_note(inode* ino, int new_fclus, int new_dclus, int nr_cluster, bool contiguous)
{
	superblock* sb = ino->i_sb;
	const unsigned clus_shift = MSDOS_SB(sb)->cluster_bits - 9;
	if (!new_fclus) {
		MSDOS_I(ino)->i_start = new_dclus;
		MSDOS_I(ino)->i_logstart = new_dclus;
		if (S_ISDIR(ino->i_mode) && fat_has_sync_dirs(ino)) {
			int ret = fat_sync_inode(ino);
			if (ret)
				return ret;
		} else {
			mark_inode_dirty(ino);
		}
	}
	// i_blocks does not yet include the new clusters, so it must count exactly new_fclus of them:
	// appending file cluster 5 needs 5 clusters counted. On a mismatch the volume goes read-only
	// and the inode's cached positions are dropped, yet the new clusters are still added to
	// i_blocks.
	if (static_cast<u64>(new_fclus) != ino->i_blocks >> clus_shift) {
		fat_fs_panic(sb, "clusters badly computed (%d != %llu)", new_fclus,
			static_cast<unsigned long long>(ino->i_blocks >> clus_shift));
		fat_cache_inval_inode(ino);
	} else if (nr_cluster == 1 || contiguous) {
		// A cache entry describes a run of neighbouring clusters, so several clusters are entered
		// only when the caller says they are contiguous.
		fat_cache_append(ino, new_fclus, new_dclus, nr_cluster);
	}
	ino->i_blocks += static_cast<u64>(nr_cluster) << clus_shift;
	return 0;
}

// Links nr_cluster new clusters starting at new_dclus after the inode's
// last cluster (or makes them its first).
int fat_chain_add(inode* ino, int new_dclus, int nr_cluster)
{
	// The new clusters must already form a finished chain of nr_cluster entries; only the old tail
	// is changed here.
	int new_fclus = 0;
	if (MSDOS_I(ino)->i_start) {
		// The chain's last cluster is the one the block count names (the
		// cluster cache has it without a table walk); its entry must say
		// end of chain, or the whole chain is walked to find the end.
		fat_entry e;
		fatent_init(&e);
		// The start value differs from FAT_ENT_EOF, so having no hint leads to the walk below just
		// as a wrong hint does.
		int fclus, dclus, ret = -1;
		if (fat_chain_end_hint(ino, &fclus, &dclus)) {
			ret = fat_ent_read(ino, &e, dclus);
			if (ret < 0) {
				fatent_brelse(&e);
				return ret;
			}
		}
		if (ret != FAT_ENT_EOF) {
			fatent_brelse(&e);
			ret = fat_get_cluster(ino, FAT_ENT_EOF, &fclus, &dclus);
			if (ret < 0)
				return ret;
			ret = fat_ent_read(ino, &e, dclus);
			if (ret < 0) {
				fatent_brelse(&e);
				return ret;
			}
		}
		new_fclus = fclus + 1;
		// The old end-of-chain entry now points at the first new cluster. With synchronous
		// directories the write is waited for.
		ret = fat_ent_write(ino, &e, new_dclus, fat_has_sync_dirs(ino));
		fatent_brelse(&e);
		if (ret < 0)
			return ret;
	}
	return fat_chain_note(ino, new_fclus, new_dclus, nr_cluster);
}

namespace {

// Days before each month of a common year.
constexpr int days_in_year[] = { 0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0 };
constexpr long SECS_PER_DAY = 86400;
constexpr long UNIX_SECS_1980 = 315532800;     // 1980-01-01 00:00:00
// Years count from 1980, so 120 is 2100. It is the one year in the 7-bit range (1980 to 2107) that
// divides by 4 without being a leap year.
constexpr int YEAR_2100 = 120;
constexpr bool is_leap_year(int y) { return !(y & 3) && y != YEAR_2100; }

// Seconds to add to a local on-disk time to get UTC. One hour east of Greenwich tz_minuteswest is
// -60, which gives -3600: 12:00 on disk is 11:00 UTC.
long tz_seconds(const fat_sb_info* s) { return s->options.tz_utc ? 0 : static_cast<long>(sys_tz.tz_minuteswest) * 60; }

} // namespace

void fat_time_fat2unix(fat_sb_info* s, timespec* ts, u16 time, u16 date, u8 time_cs)
{
	// The date packs 7 bits of year, 4 of month and 5 of day: 0x5862 is year 44, month 3, day 2,
	// or 2 March 2024.
	int year = (date >> 9) & 0x7F;
	int month = (date >> 5) & 0x0F;
	int day = date & 0x1F;
	// A month or day of zero is no real date and is read as 1. Months 13 to 15 fit in the field
	// too; the zero padding of days_in_year keeps the index inside the table.
	if (!month)
		month = 1;
	if (!day)
		day = 1;
	// Counts the leap years before this one, 1980 included. For 2 March 2024 that is (44 + 3) / 4
	// = 11, and this year's own 29 February makes 12, so the date is 44 * 365 + 12 + 59 + 2 - 1 =
	// 16132 days after 1980-01-01.
	long leap_day = (year + 3) / 4;
	if (year > YEAR_2100)
		leap_day--;
	if (is_leap_year(year) && month > 2)
		leap_day++;
	// Seconds are stored in units of two; the odd second and the fraction come from time_cs, where
	// 150 adds 1.5 seconds.
	long long second = (time & 0x1F) << 1;
	second += ((time >> 5) & 0x3F) * 60;
	second += static_cast<long long>(time >> 11) * 3600;
	second += static_cast<long long>(year * 365 + leap_day + days_in_year[month] + day - 1) * SECS_PER_DAY + UNIX_SECS_1980;
	second += tz_seconds(s);
	if (time_cs) {
		ts->tv_sec = static_cast<long>(second + time_cs / 100);
		ts->tv_nsec = (time_cs % 100) * 10000000;
	} else {
		ts->tv_sec = static_cast<long>(second);
		ts->tv_nsec = 0;
	}
}

void fat_time_unix2fat(fat_sb_info* s, const timespec* ts, u16* time, u16* date, u8* time_cs)
{
	long long second = static_cast<long long>(ts->tv_sec) - tz_seconds(s);
	// The format cannot hold a date before 1980, so earlier times become 1980-01-01 00:00:00. The
	// caller may pass a null time_cs when the entry has no field for it.
	if (second < UNIX_SECS_1980) {
		*time = 0;
		*date = (0 << 9) | (1 << 5) | 1;
		if (time_cs)
			*time_cs = 0;
		return;
	}
	// 3652 is the number of days from 1970 to 1980: ten years of 365 and the leap days of 1972 and
	// 1976.
	long day = static_cast<long>(second / SECS_PER_DAY) - 3652;
	long sec = static_cast<long>(second % SECS_PER_DAY);
	long year = day / 365;
	if (year * 365 + (year + 3) / 4 > day)
		year--;
	day -= year * 365 + (year + 3) / 4;
	int month;
	// Days count from 0 here, so day 59 of a leap year is 29 February, which the common-year table
	// cannot express.
	if (day == 59 && is_leap_year(static_cast<int>(year))) {
		month = 2;
		day = 28;    // 29 February, stored as day + 1
	} else {
		// Past 29 February the day is moved back to fit the table: 1 March of a leap year is day
		// 60, becomes 59, and the search gives month 3, day 0.
		if (is_leap_year(static_cast<int>(year)) && day > 59)
			day--;
		// The search stops at 12 because the table entry after December is padding, not a day
		// count.
		for (month = 1; month < 12; month++)
			if (days_in_year[month + 1] > day)
				break;
		day -= days_in_year[month];
	}
	*time = static_cast<u16>(((sec / 3600) << 11) | (((sec / 60) % 60) << 5) | ((sec % 60) >> 1));
	*date = static_cast<u16>((year << 9) | (month << 5) | (day + 1));
	// Holds what the two-second field loses, as 0 to 199 hundredths: 7.25 seconds is stored as 6
	// seconds and 125.
	if (time_cs)
		*time_cs = static_cast<u8>((ts->tv_sec & 1) * 100 + ts->tv_nsec / 10000000);
}
