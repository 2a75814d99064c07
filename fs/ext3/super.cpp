// ext3 mounts: the option table, superblock and descriptor checks, the
// per-mount record, the read-write mount bookkeeping and orphan cleanup,
// and the superblock operations (statfs, options shown, remount, unmount,
// sync, freeze and thaw).
#include <zuvex/bdev.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/genhd.h>
#include <zuvex/init.h>
#include <zuvex/jbd.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/parser.h>
#include <zuvex/printk.h>
#include <zuvex/root_dev.h>
#include <zuvex/random.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/timekeeping.h>
#include "ext3.h"

namespace {

// --- the option table ---

struct parsed_options {
	// Zero means no journal= number was given; ext3_load_super creates a journal when this is
	// nonzero, and then just on the branch that does not load an existing one.
	u32 journal_inum = 0;
	u32 journal_devnum = 0;
	// Stays zero unless resize was given. ext3_remount compares it with the current block count,
	// so zero never counts as a request to grow.
	u32 n_blocks_count = 0;
};

// What the option actions work on.
struct ext3_parse {
	// Actions write straight into the mount record, so a parse that fails halfway has already
	// applied the earlier options. ext3_remount puts the old values back; ext3_load_super frees
	// the record.
	ext3_mount_info* sbi;
	parsed_options* out;
	bool is_remount;
};

// A row's constant: the option-word bits a switch sets and clears, the
// message an unsupported option prints, or which value a number sets.
struct ext3_opt_arg {
	// The meaning of set depends on the row's action: option bits for ext3_bits, the mode bits for
	// ext3_data_mode, an ext3_number value for ext3_number_option.
	u32 set = 0, clear = 0;
	const char* text = nullptr;
};
using ext3_row = option_row<ext3_parse, ext3_opt_arg>;

int ext3_bits(ext3_parse& c, option_word&, const ext3_opt_arg& a)
{
	// Clearing comes before setting, so a row may name a whole mask to clear and one of its bits
	// to set. "errors=panic" after "errors=continue" drops the continue bit and leaves panic
	// alone: the last one given wins.
	c.sbi->s_mount_opt = (c.sbi->s_mount_opt & ~a.clear) | a.set;
	return 0;
}

// Accepted with a message and otherwise ignored.
int ext3_message(ext3_parse&, option_word&, const ext3_opt_arg& a)
{
	printk("%s", a.text);
	return 0;
}

// A leading sb= has been cut off by ext3_sb_location at mount. Here the row lets the same string
// pass on a remount, where the superblock's place is not read again.
int ext3_ignore(ext3_parse&, option_word&, const ext3_opt_arg&) { return 0; }

// True means refuse. The message is printed here, so callers need just return the error.
bool journal_on_remount(const ext3_parse& c)
{
	if (c.is_remount)
		printk("<3>EXT3-fs: cannot specify journal on remount\n");
	return c.is_remount;
}

// Carried in the set field of a table row to tell ext3_number_option which value to store; these
// are not option bits.
enum ext3_number { EXT3_RESUID, EXT3_RESGID, EXT3_BARRIER, EXT3_COMMIT, EXT3_JOURNAL_INUM, EXT3_JOURNAL_DEV };

int ext3_number_option(ext3_parse& c, option_word& w, const ext3_opt_arg& a)
{
	int v;
	if (match_int(&w.args[0], &v))
		return -EINVAL;
	ext3_mount_info* sbi = c.sbi;
	switch (a.set) {
	case EXT3_RESUID:
		sbi->s_resuid = static_cast<uid_t>(v);
		break;
	case EXT3_RESGID:
		sbi->s_resgid = static_cast<gid_t>(v);
		break;
	case EXT3_BARRIER:
		// Zero clears the bit and other numbers set it; ext3_options_show prints it back as
		// "barrier=1" whatever number was given.
		sbi->s_mount_opt = v ? sbi->s_mount_opt | EXT3_MOUNT_BARRIER : sbi->s_mount_opt & ~EXT3_MOUNT_BARRIER;
		break;
	case EXT3_COMMIT:
		// The test must come before the multiplication below, where a negative number would turn
		// into a huge unsigned interval.
		if (v < 0)
			return -EINVAL;
		// The interval is kept in jiffies: commit=30 stores 30 * HZ, and commit=0 stands for 5
		// seconds. ext3_options_show divides by HZ to get the seconds back.
		sbi->s_commit_interval = HZ * static_cast<unsigned long>(v ? v : 5);
		break;
	case EXT3_JOURNAL_INUM:
		if (journal_on_remount(c))
			return -EINVAL;
		c.out->journal_inum = static_cast<u32>(v);
		break;
	case EXT3_JOURNAL_DEV:
		if (journal_on_remount(c))
			return -EINVAL;
		c.out->journal_devnum = static_cast<u32>(v);
		break;
	}
	return 0;
}

int ext3_journal_update(ext3_parse& c, option_word&, const ext3_opt_arg&)
{
	if (journal_on_remount(c))
		return -EINVAL;
	// Refused on remount like the other journal options, because the journal is loaded or created
	// just once, in ext3_load_super.
	c.sbi->s_mount_opt |= EXT3_MOUNT_UPDATE_JOURNAL;
	return 0;
}

// A data mode is chosen at mount; a remount may only name the one in use.
int ext3_data_mode(ext3_parse& c, option_word&, const ext3_opt_arg& a)
{
	if (c.is_remount) {
		// The comparison works because ext3_load_super leaves a mode set in s_mount_opt even when
		// neither the superblock nor the options named one.
		if ((c.sbi->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) != a.set) {
			printk("<3>EXT3-fs: cannot change data mode on remount\n");
			return -EINVAL;
		}
	} else {
		// Replaces the mode that ext3_read_superblock took from the superblock defaults; with
		// several data= options the last one holds.
		c.sbi->s_mount_opt = (c.sbi->s_mount_opt & ~EXT3_MOUNT_DATA_FLAGS) | a.set;
	}
	return 0;
}

// The new block count follows as a second option, "resize,N".
int ext3_resize(ext3_parse& c, option_word& w, const ext3_opt_arg&)
{
	if (!c.is_remount) {
		printk("EXT3-fs: resize option only available for remount\n");
		return -EINVAL;
	}
	// Takes the number out of the remaining string, so the parser does not meet it as an option of
	// its own. From "resize,8192,commit=5" count becomes "8192" and parsing goes on at "commit=5".
	// A missing or empty field is refused.
	char* count = strsep(w.rest, ",");
	char* end;
	if (!count || !*count)
		return -EINVAL;
	// Base 0 lets the number be decimal, octal with a leading 0, or hexadecimal with 0x. Trailing
	// characters, as in "8192k", leave end short of the terminator and fail the option.
	c.out->n_blocks_count = static_cast<u32>(simple_strtoul(count, &end, 0));
	return *end ? -EINVAL : 0;
}

// Called for a word that no row matches. The error makes ext3_options_parse report failure, so one
// unknown option fails the whole mount or remount.
int ext3_unknown(ext3_parse&, option_word& w)
{
	printk("<3>EXT3-fs: Unrecognized mount option \"%s\" or missing value\n", w.text);
	return -EINVAL;
}

constexpr char no_xattr[] = "EXT3 (no)user_xattr options not supported\n";
constexpr char no_acl[] = "EXT3 (no)acl options not supported\n";
constexpr char no_jquota[] = "<3>EXT3-fs: journaled quota options not supported.\n";
constexpr char no_quota[] = "<3>EXT3-fs: quota options not supported.\n";

// In match order: "usrjquota=" before "usrjquota=%s", "journal=update"
// before "journal=%u".
constexpr ext3_row ext3_rows[] = {
	{ "bsddf", ext3_bits, { 0, EXT3_MOUNT_MINIX_DF } },
	{ "minixdf", ext3_bits, { EXT3_MOUNT_MINIX_DF, 0 } },
	{ "grpid", ext3_bits, { EXT3_MOUNT_GRPID, 0 } },
	{ "bsdgroups", ext3_bits, { EXT3_MOUNT_GRPID, 0 } },
	{ "nogrpid", ext3_bits, { 0, EXT3_MOUNT_GRPID } },
	{ "sysvgroups", ext3_bits, { 0, EXT3_MOUNT_GRPID } },
	{ "resgid=%u", ext3_number_option, { EXT3_RESGID } },
	{ "resuid=%u", ext3_number_option, { EXT3_RESUID } },
	{ "sb=%u", ext3_ignore, {} },
	{ "errors=continue", ext3_bits, { EXT3_MOUNT_ERRORS_CONT, EXT3_MOUNT_ERRORS_MASK } },
	{ "errors=panic", ext3_bits, { EXT3_MOUNT_ERRORS_PANIC, EXT3_MOUNT_ERRORS_MASK } },
	{ "errors=remount-ro", ext3_bits, { EXT3_MOUNT_ERRORS_RO, EXT3_MOUNT_ERRORS_MASK } },
	{ "nouid32", ext3_bits, { EXT3_MOUNT_NO_UID32, 0 } },
	{ "nocheck", ext3_bits, { 0, EXT3_MOUNT_CHECK } },
	{ "check=none", ext3_bits, { 0, EXT3_MOUNT_CHECK } },
	{ "debug", ext3_bits, { EXT3_MOUNT_DEBUG, 0 } },
	{ "oldalloc", ext3_bits, { EXT3_MOUNT_OLDALLOC, 0 } },
	{ "orlov", ext3_bits, { 0, EXT3_MOUNT_OLDALLOC } },
	{ "user_xattr", ext3_message, { 0, 0, no_xattr } },
	{ "nouser_xattr", ext3_message, { 0, 0, no_xattr } },
	{ "acl", ext3_message, { 0, 0, no_acl } },
	{ "noacl", ext3_message, { 0, 0, no_acl } },
	{ "reservation", ext3_bits, { EXT3_MOUNT_RESERVATION, 0 } },
	{ "noreservation", ext3_bits, { 0, EXT3_MOUNT_RESERVATION } },
	{ "noload", ext3_bits, { EXT3_MOUNT_NOLOAD, 0 } },
	{ "nobh", ext3_bits, { EXT3_MOUNT_NOBH, 0 } },
	{ "bh", ext3_bits, { 0, EXT3_MOUNT_NOBH } },
	{ "commit=%u", ext3_number_option, { EXT3_COMMIT } },
	{ "journal=update", ext3_journal_update, {} },
	{ "journal=%u", ext3_number_option, { EXT3_JOURNAL_INUM } },
	{ "journal_dev=%u", ext3_number_option, { EXT3_JOURNAL_DEV } },
	{ "abort", ext3_bits, { EXT3_MOUNT_ABORT, 0 } },
	{ "data=journal", ext3_data_mode, { EXT3_MOUNT_JOURNAL_DATA } },
	{ "data=ordered", ext3_data_mode, { EXT3_MOUNT_ORDERED_DATA } },
	{ "data=writeback", ext3_data_mode, { EXT3_MOUNT_WRITEBACK_DATA } },
	{ "data_err=abort", ext3_bits, { EXT3_MOUNT_DATA_ERR_ABORT, 0 } },
	{ "data_err=ignore", ext3_bits, { 0, EXT3_MOUNT_DATA_ERR_ABORT } },
	{ "usrjquota=", ext3_message, { 0, 0, no_jquota } },
	{ "usrjquota=%s", ext3_message, { 0, 0, no_jquota } },
	{ "grpjquota=", ext3_message, { 0, 0, no_jquota } },
	{ "grpjquota=%s", ext3_message, { 0, 0, no_jquota } },
	{ "jqfmt=vfsold", ext3_message, { 0, 0, no_jquota } },
	{ "jqfmt=vfsv0", ext3_message, { 0, 0, no_jquota } },
	{ "grpquota", ext3_message, { 0, 0, no_quota } },
	{ "noquota", ext3_ignore, {} },
	{ "quota", ext3_message, { 0, 0, no_quota } },
	{ "usrquota", ext3_message, { 0, 0, no_quota } },
	{ "barrier=%u", ext3_number_option, { EXT3_BARRIER } },
	{ "resize", ext3_resize, {} },
};

// 1 on success, 0 after printing why not.
int ext3_options_parse(char* options, superblock* sb, parsed_options* out, bool is_remount)
{
	ext3_parse ctx{ EXT3_SB(sb), out, is_remount };
	// The result is turned round here: options_parse gives 0 for success, while callers of this
	// function test for nonzero.
	return options_parse(options, ctx, ext3_unknown, ext3_rows) == 0 ? 1 : 0;
}

// The sb= prefix, taken before the other options.
u32 ext3_sb_location(char** data)
{
	// Works in units of 1024 bytes whatever the volume's block size, so the default of 1 is byte
	// 1024. For "sb=8193,debug" it returns 8193 and moves *data on to "debug". Without the prefix,
	// or with a malformed number, it returns 1 and leaves *data where it was.
	char* options = *data;
	if (!options || strncmp(options, "sb=", 3) != 0)
		return 1;
	options += 3;
	char* end;
	const u32 sb_block = static_cast<u32>(simple_strtoul(options, &end, 0));
	if (*end && *end != ',') {
		printk("EXT3-fs: Invalid sb specification: %s\n", *data);
		return 1;
	}
	// Steps over the comma so that the option parser does not start on an empty word.
	if (*end == ',')
		end++;
	*data = end;
	return sb_block;
}

// --- descriptors ---

bool ext3_check_descriptors(superblock* sb)
{
	// Needs the geometry and all descriptor blocks in place, so ext3_load_descriptors calls it
	// last. One bad group is enough to refuse the mount, since the block numbers checked here say
	// where that group's metadata lies.
	ext3_mount_info* sbi = EXT3_SB(sb);
	const ext3_geometry& g = sbi->s_geometry;
	for (u32 i = 0; i < sbi->s_groups_count; i++) {
		const u32 first = ext3_group_first_block(g, i), last = ext3_group_last_block(g, i);
		const ext3_group_desc* gdp = ext3_get_group_desc(sb, i, nullptr);
		if (!gdp)
			return false;
		// Both ends belong to the group, so its last block is a valid place for a bitmap.
		auto inside = [&](u32 b) { return b >= first && b <= last; };
		if (!inside(gdp->bg_block_bitmap)) {
			ext3_fs_error(sb, "ext3_check_descriptors", "Block bitmap for group %d not in group (block %lu)!",
				i, static_cast<unsigned long>(gdp->bg_block_bitmap));
			return false;
		}
		if (!inside(gdp->bg_inode_bitmap)) {
			ext3_fs_error(sb, "ext3_check_descriptors", "Inode bitmap for group %d not in group (block %lu)!",
				i, static_cast<unsigned long>(gdp->bg_inode_bitmap));
			return false;
		}
		// The table fills s_itb_per_group blocks, so its end is checked as well as its start: from
		// block 100 with 4 blocks it ends at 103, which must not pass last. The final test catches
		// a sum that wraps round to a small number; it also fails a table length of zero, where
		// the end falls before the start.
		if (!inside(gdp->bg_inode_table) || gdp->bg_inode_table + sbi->s_itb_per_group - 1 > last ||
		    gdp->bg_inode_table + sbi->s_itb_per_group - 1 < gdp->bg_inode_table) {
			ext3_fs_error(sb, "ext3_check_descriptors", "Inode table for group %d not in group (block %lu)!",
				i, static_cast<unsigned long>(gdp->bg_inode_table));
			return false;
		}
	}
	return true;
}

// Takes the count from the caller and releases that many slots. After a mount that failed midway
// the slots not yet read are still null from kcalloc.
void release_descriptors(ext3_mount_info* sbi, u32 count)
{
	for (u32 i = 0; i < count; i++)
		brelse(sbi->s_group_desc[i]);
	kfree(sbi->s_group_desc);
	sbi->s_group_desc = nullptr;
}

// Undoes a mount from whatever point it reached, which is why the journal and the descriptor array
// are tested first. The failure exits of ext3_load_super and the end of ext3_put_super both come
// here. The caller must not touch the mount record or the superblock pointer s_es afterwards.
void ext3_free_mount_info(superblock* sb)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	if (!sbi)
		return;
	// The journal goes first, while the mount record and the superblock buffer still exist for it
	// and for the error report. ext3_put_super has already nulled s_journal, so an unmount does
	// not destroy it twice.
	if (sbi->s_journal && journal_destroy(sbi->s_journal) < 0)
		ext3_fs_error(sb, "ext3_put_super", "Couldn't clean up the journal");
	sbi->s_journal = nullptr;
	(void)ext3_journal_bdev_release(sbi);
	sb->s_fs_info = nullptr;
	if (sbi->s_group_desc)
		release_descriptors(sbi, sbi->s_gdb_count);
	// s_es points into this buffer and is dead from here on.
	brelse(sbi->s_sbh);
	kfree(sbi);
}

const char* data_mode_name(u32 opt)
{
	switch (opt & EXT3_MOUNT_DATA_FLAGS) {
	case EXT3_MOUNT_JOURNAL_DATA:
		return "journal";
	case EXT3_MOUNT_ORDERED_DATA:
		return "ordered";
	// Also the answer when no mode bit is set, though ext3_load_super makes sure one is before it
	// prints the name.
	default:
		return "writeback";
	}
}

// Declared ahead because the operations table below needs the addresses before the definitions
// appear.
int ext3_load_super(superblock* sb, void* data, int silent);
void ext3_put_super(superblock* sb);
int ext3_fs_statfs(dentry* d, fs_statistics* buf);
int ext3_remount(superblock* sb, unsigned* flags, char* data);
int ext3_options_show(void* seq, vfsmount* mnt);
void ext3_super_clean_dirty(superblock* sb);
int ext3_fs_sync(superblock* sb, int wait);
int ext3_fs_freeze(superblock* sb);
int ext3_fs_thaw(superblock* sb);
int ext3_bdev_page_release(superblock* sb, void* page, unsigned gfp);

// One constant table shared by the ext3 mounts; ext3_load_super installs it once the superblock,
// options, geometry and descriptors have passed their checks.
const super_ops ext3_sops = {
	.inode_alloc = ext3_inode_alloc,
	.destroy_inode = ext3_inode_destroy,
	.inode_dirtied = ext3_dirty_inode,
	.write_inode = ext3_inode_write,
	.delete_inode = ext3_delete_inode,
	.sb_release = ext3_put_super,
	.sb_write = ext3_super_clean_dirty,
	.sb_sync = ext3_fs_sync,
	.freeze = ext3_fs_freeze,
	.thaw = ext3_fs_thaw,
	.statfs = ext3_fs_statfs,
	.sb_remount = ext3_remount,
	.clear_inode = ext3_inode_clear,
	.show_options = ext3_options_show,
	.release_bdev_page = ext3_bdev_page_release,
};

// Steps of the mount that may fail; each returns 0 or a negative errno.
int ext3_read_superblock(superblock* sb, int silent)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	// The volume's own block size is not known yet, so the first read uses a small size the device
	// accepts. ext3_check_geometry reads again if the superblock names another size.
	int blocksize = sb_min_blocksize(sb, EXT3_MIN_BLOCK_SIZE);
	if (!blocksize) {
		printk("<3>EXT3-fs: unable to set blocksize\n");
		return -EINVAL;
	}
	// Turns the 1024-byte unit of s_sb_block into a device block and an offset within it. For
	// s_sb_block 1, a block size of 1024 gives block 1, offset 0; a block size of 4096 gives block
	// 0, offset 1024. The 64-bit product keeps large sb= values from overflowing.
	const u64 byte = static_cast<u64>(sbi->s_sb_block) * 1024;
	u32 logical = static_cast<u32>(byte / blocksize);
	unsigned offset = static_cast<unsigned>(byte % blocksize);
	buffer_head* bh = __bread(sb->s_bdev, logical, blocksize);
	if (!bh) {
		printk("<3>EXT3-fs: unable to read superblock\n");
		return -EINVAL;
	}
	auto* es = reinterpret_cast<ext3_super_block*>(bh->b_addr + offset);
	// Stored before the magic number is tested, so that a rejected superblock is still released by
	// ext3_free_mount_info.
	sbi->s_sbh = bh;
	sbi->s_es = es;
	if (es->s_magic != EXT3_SUPER_MAGIC) {
		// silent mutes just this message, which is expected when the volume holds some other
		// filesystem; the error is returned all the same.
		if (!silent)
			printk("<3>VFS: Can't find ext3 filesystem on dev %s.\n", sb->s_id);
		return -EINVAL;
	}
	// Defaults from the superblock, then the options override them.
	const u32 def = es->s_default_mount_opts;
	if (def & EXT3_DEFM_DEBUG)
		sbi->s_mount_opt |= EXT3_MOUNT_DEBUG;
	if (def & EXT3_DEFM_BSDGROUPS)
		sbi->s_mount_opt |= EXT3_MOUNT_GRPID;
	if (def & EXT3_DEFM_UID16)
		sbi->s_mount_opt |= EXT3_MOUNT_NO_UID32;
	// The mode is a value within a field, not a set of separate flags, hence the switch. If none
	// of the three matches, no mode bit is set, and ext3_load_super chooses one once it knows what
	// the journal can do.
	switch (def & EXT3_DEFM_JMODE) {
	case EXT3_DEFM_JMODE_DATA:
		sbi->s_mount_opt |= EXT3_MOUNT_JOURNAL_DATA;
		break;
	case EXT3_DEFM_JMODE_ORDERED:
		sbi->s_mount_opt |= EXT3_MOUNT_ORDERED_DATA;
		break;
	case EXT3_DEFM_JMODE_WBACK:
		sbi->s_mount_opt |= EXT3_MOUNT_WRITEBACK_DATA;
		break;
	}
	// Exactly one error policy is set; a value other than panic or continue falls back to
	// remounting read-only.
	if (es->s_errors == EXT3_ERRORS_PANIC)
		sbi->s_mount_opt |= EXT3_MOUNT_ERRORS_PANIC;
	else if (es->s_errors == EXT3_ERRORS_CONTINUE)
		sbi->s_mount_opt |= EXT3_MOUNT_ERRORS_CONT;
	else
		sbi->s_mount_opt |= EXT3_MOUNT_ERRORS_RO;
	sbi->s_resuid = es->s_def_resuid;
	sbi->s_resgid = es->s_def_resgid;
	// Reservation is on unless "noreservation" clears it. The options are parsed after this
	// function returns, so they can override what is set here.
	sbi->s_mount_opt |= EXT3_MOUNT_RESERVATION;
	return 0;
}

int ext3_check_features(superblock* sb)
{
	ext3_super_block* es = EXT3_SB(sb)->s_es;
	// A mere warning: the feature words are still judged by the two tests below.
	if (es->s_rev_level == EXT3_GOOD_OLD_REV &&
	    (es->s_feature_compat || es->s_feature_ro_compat || es->s_feature_incompat))
		printk("<4>EXT3-fs warning: feature flags set on rev 0 fs, running e2fsck is recommended\n");
	// An unknown incompatible feature rules out reading as well, so a read-only mount is refused
	// too.
	if (u32 bad = es->s_feature_incompat & ~EXT3_FEATURE_INCOMPAT_SUPP) {
		printk("<3>EXT3-fs: %s: couldn't mount because of unsupported optional features (%x).\n", sb->s_id, bad);
		return -EINVAL;
	}
	// Unknown features of this kind forbid writing alone, so a read-only mount goes on.
	// ext3_remount repeats the test before it lets such a mount become writable.
	if (u32 bad = es->s_feature_ro_compat & ~EXT3_FEATURE_RO_COMPAT_SUPP; bad && !(sb->s_flags & MF_RDONLY)) {
		printk("<3>EXT3-fs: %s: couldn't mount RDWR because of unsupported optional features (%x).\n", sb->s_id,
			bad);
		return -EINVAL;
	}
	return 0;
}

// Block size, inode size and group geometry; re-reads the superblock at
// the volume's own block size.
int ext3_check_geometry(superblock* sb, int silent)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_super_block* es = sbi->s_es;
	// Bounds the shift before it is used: 6 is the largest accepted and gives 1024 << 6, or 65536
	// bytes.
	if (es->s_log_block_size > 6) {
		// The inner limit keeps the printed shift within an int: 1024 << 20 is 2^30, while one
		// step past that, 1024 << 21, would be 2^31. Larger values print as -1.
		printk("<3>EXT3-fs: Unsupported filesystem blocksize %d on %s.\n",
			es->s_log_block_size < 21 ? 1024 << es->s_log_block_size : -1, sb->s_id);
		return -EINVAL;
	}
	const int blocksize = static_cast<int>(EXT3_MIN_BLOCK_SIZE << es->s_log_block_size);
	if (blocksize != static_cast<int>(sb->s_blocksize)) {
		// A block smaller than the device's sector could not be read or written by itself. Without
		// a device 512 is assumed.
		const int hard = sb->s_bdev ? bdev_hardsect_size(sb->s_bdev) : 512;
		if (blocksize < hard) {
			printk("<3>EXT3-fs: blocksize %d too small for device blocksize %d.\n", blocksize, hard);
			return -EINVAL;
		}
		// The old buffer was read at the old block size, so it is released before the size
		// changes. Nulling both pointers keeps ext3_free_mount_info from releasing it a second
		// time if a later step fails; the local es is stale until it is set again below.
		brelse(sbi->s_sbh);
		sbi->s_sbh = nullptr;
		sbi->s_es = nullptr;
		if (blocksize > static_cast<int>(EXT3_MAX_BLOCK_SIZE) || !sb_set_blocksize(sb, blocksize)) {
			printk("<3>EXT3-fs: bad blocksize %d.\n", blocksize);
			return -EINVAL;
		}
		// The same byte position, split by the new size: a superblock at byte 1024 that was block
		// 1 with 1024-byte blocks is now in block 0 at offset 1024.
		const u64 byte = static_cast<u64>(sbi->s_sb_block) * 1024;
		buffer_head* bh = __bread(sb->s_bdev, static_cast<u32>(byte / blocksize), blocksize);
		if (!bh) {
			printk("<3>EXT3-fs: Can't read superblock on 2nd try.\n");
			return -EINVAL;
		}
		sbi->s_sbh = bh;
		es = sbi->s_es = reinterpret_cast<ext3_super_block*>(bh->b_addr + byte % blocksize);
		// The second read goes through a new buffer, so its contents are checked again before the
		// fields are used.
		if (es->s_magic != EXT3_SUPER_MAGIC) {
			printk("<3>EXT3-fs: Magic mismatch, very weird !\n");
			return -EINVAL;
		}
	}
	sb->s_maxbytes = static_cast<u64>(ext3_max_size(sb->s_blocksize_bits));
	// Revision 0 has a fixed inode size and first inode number, so the superblock's fields for
	// them are ignored.
	if (es->s_rev_level == EXT3_GOOD_OLD_REV) {
		sbi->s_inode_size = EXT3_GOOD_OLD_INODE_SIZE;
		sbi->s_first_ino = EXT3_GOOD_OLD_FIRST_INO;
	} else {
		sbi->s_inode_size = es->s_inode_size;
		sbi->s_first_ino = es->s_first_ino;
		const unsigned size = sbi->s_inode_size;
		// A power of two has no bit in common with the number below it: 256 & 255 is 0 and passes,
		// 192 & 191 is 128 and is refused. With the upper bound, a block then holds a whole number
		// of inodes.
		if (size < EXT3_GOOD_OLD_INODE_SIZE || (size & (size - 1)) || size > sb->s_blocksize) {
			printk("<3>EXT3-fs: unsupported inode size: %d\n", size);
			return -EINVAL;
		}
	}
	// Test the shift before applying it: a damaged field may be past the
	// width of the word.
	sbi->s_frag_size = es->s_log_frag_size > 6 ? 0 : EXT3_MIN_BLOCK_SIZE << es->s_log_frag_size;
	// Fragments smaller than a block are not supported, which is why s_frags_per_block is simply 1
	// below.
	if (es->s_log_frag_size > 6 || sbi->s_frag_size != sb->s_blocksize) {
		printk("<3>EXT3-fs: fragsize %lu != blocksize %u (unsupported)\n",
			static_cast<unsigned long>(sbi->s_frag_size), sb->s_blocksize);
		return -EINVAL;
	}
	sbi->s_frags_per_block = 1;
	sbi->s_blocks_per_group = es->s_blocks_per_group;
	sbi->s_frags_per_group = es->s_frags_per_group;
	sbi->s_inodes_per_group = es->s_inodes_per_group;
	sbi->s_inodes_per_block = sb->s_blocksize / sbi->s_inode_size;
	// Tested before the division by s_inodes_per_block just after it.
	if (!sbi->s_inodes_per_block || !sbi->s_inodes_per_group) {
		if (!silent)
			printk("<3>VFS: Can't find ext3 filesystem on dev %s.\n", sb->s_id);
		return -EINVAL;
	}
	// Blocks in each group's inode table: 8192 inodes per group at 16 to a block make 512.
	// ext3_check_descriptors and ext3_fs_statfs rely on this length.
	sbi->s_itb_per_group = sbi->s_inodes_per_group / sbi->s_inodes_per_block;
	sbi->s_desc_per_block = sb->s_blocksize / EXT3_DESC_SIZE;
	// A working copy of the on-disk state. ext3_put_super writes it back, and
	// ext3_super_mount_update picks its warnings from it.
	sbi->s_mount_state = es->s_state;
	// Block numbers take 4 bytes, 2^2, so a 4096-byte block, 2^12, holds 2^10 of them.
	sbi->s_addr_per_block_bits = sb->s_blocksize_bits - 2;
	// Descriptors take 32 bytes, 2^5: a 4096-byte block gives 12 - 5 = 7 bits, or 128 descriptors.
	// This must agree with s_desc_per_block, because descriptor lookup shifts by the one and masks
	// with the other.
	sbi->s_desc_per_block_bits = sb->s_blocksize_bits - 5;
	for (int i = 0; i < 4; i++)
		sbi->s_hash_seed[i] = es->s_hash_seed[i];
	sbi->s_def_hash_version = es->s_def_hash_version;
	// Which way the volume hashes is fixed at creation; a volume that says
	// neither was made where characters are signed.
	if (es->s_flags & EXT2_FLAGS_UNSIGNED_HASH)
		sbi->s_hash_unsigned = 3;
	// Each group's bitmap is a single block with one bit per block or inode, so a 4096-byte block
	// can describe at most 32768 of them.
	const u32 limit = 8 * sb->s_blocksize;
	if (sbi->s_blocks_per_group > limit) {
		printk("<3>EXT3-fs: #blocks per group too big: %lu\n", static_cast<unsigned long>(sbi->s_blocks_per_group));
		return -EINVAL;
	}
	if (sbi->s_frags_per_group > limit) {
		printk("<3>EXT3-fs: #fragments per group too big: %lu\n", static_cast<unsigned long>(sbi->s_frags_per_group));
		return -EINVAL;
	}
	if (sbi->s_inodes_per_group > limit) {
		printk("<3>EXT3-fs: #inodes per group too big: %lu\n", static_cast<unsigned long>(sbi->s_inodes_per_group));
		return -EINVAL;
	}
	// Keeps the volume's size in 512-byte sectors within 32 bits. With 4096-byte blocks the shift
	// is 12 - 9 = 3, so the limit is 0x1FFFFFFF blocks.
	if (es->s_blocks_count > (0xFFFFFFFFu >> (sb->s_blocksize_bits - 9))) {
		printk("<3>EXT3-fs: filesystem on %s: too large to mount safely\n", sb->s_id);
		printk("<4>EXT3-fs: CONFIG_LBD not enabled\n");
		return -EINVAL;
	}
	// Must come before the geometry is worked out from these fields: a group needs blocks, and the
	// first data block has to lie inside the volume.
	if (!sbi->s_blocks_per_group || es->s_first_data_block >= es->s_blocks_count) {
		if (!silent)
			printk("<3>VFS: Can't find ext3 filesystem on dev %s.\n", sb->s_id);
		return -EINVAL;
	}
	sbi->s_geometry = ext3_geometry_of(es);
	// Both counts come from the geometry just computed; s_gdb_count sizes the array in
	// ext3_load_descriptors and s_groups_count bounds every group loop in this code.
	sbi->s_groups_count = sbi->s_geometry.groups_count;
	sbi->s_gdb_count = sbi->s_geometry.desc_blocks;
	return 0;
}

int ext3_load_descriptors(superblock* sb)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	// Zeroed memory matters: a null slot marks a descriptor block not yet read, both for cleanup
	// and for ext3_get_group_desc.
	sbi->s_group_desc = static_cast<buffer_head**>(kcalloc(sbi->s_gdb_count, sizeof(buffer_head*), GFP_KERNEL));
	if (!sbi->s_group_desc) {
		printk("<3>EXT3-fs: not enough memory\n");
		return -EINVAL;
	}
	// Converts the 1024-byte unit into the volume's blocks, since the place of the descriptors
	// depends on which superblock copy is in use: sb=131072 on 4096-byte blocks is block 32768.
	const u32 sb_block = static_cast<u32>(static_cast<u64>(sbi->s_sb_block) * 1024 / sb->s_blocksize);
	for (u32 i = 0; i < sbi->s_gdb_count; i++) {
		const u32 block = ext3_descriptor_location(sbi->s_geometry, sb_block, i);
		sbi->s_group_desc[i] = __bread(sb->s_bdev, block, sb->s_blocksize);
		// The blocks read so far stay in the array, and ext3_load_super releases them through
		// ext3_free_mount_info.
		if (!sbi->s_group_desc[i]) {
			printk("<3>EXT3-fs: can't read group descriptor %d\n", i);
			return -EINVAL;
		}
	}
	// Runs after the loop has filled the array, because the check looks up each group through it.
	if (!ext3_check_descriptors(sb)) {
		printk("<3>EXT3-fs: group descriptors corrupted!\n");
		return -EINVAL;
	}
	return 0;
}

// The bookkeeping of a read-write mount; the read-only flag when the
// revision forbids writing.
unsigned ext3_super_mount_update(superblock* sb, ext3_super_block* es, bool read_only)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	unsigned res = 0;
	if (es->s_rev_level > EXT3_MAX_SUPP_REV) {
		printk("<3>EXT3-fs warning: revision level too high, forcing read-only mode\n");
		res = MF_RDONLY;
	}
	// Nothing is written for a read-only mount: the mount count, the time and the recovery flag
	// stay as they were.
	if (read_only || res)
		return res;
	// Prints at most one warning, the first that applies. A negative s_max_mnt_count switches off
	// the mount count test, and a zero s_checkinterval the time test. None of them stops the
	// mount.
	if (!(sbi->s_mount_state & EXT3_VALID_FS))
		printk("<4>EXT3-fs warning: mounting unchecked fs, running e2fsck is recommended\n");
	else if (sbi->s_mount_state & EXT3_ERROR_FS)
		printk("<4>EXT3-fs warning: mounting fs with errors, running e2fsck is recommended\n");
	else if (es->s_max_mnt_count >= 0 && es->s_mnt_count >= static_cast<u16>(es->s_max_mnt_count))
		printk("<4>EXT3-fs warning: maximal mount count reached, running e2fsck is recommended\n");
	else if (es->s_checkinterval && es->s_lastcheck + es->s_checkinterval <= get_seconds())
		printk("<4>EXT3-fs warning: checktime reached, running e2fsck is recommended\n");
	if (!es->s_max_mnt_count)
		es->s_max_mnt_count = EXT3_DFL_MAX_MNT_COUNT;
	// Counted after the comparison above, so the warning goes by the number of earlier mounts.
	es->s_mnt_count++;
	es->s_mtime = static_cast<u32>(get_seconds());
	ext3_update_dynamic_rev(sb);
	// While the volume is mounted for writing, the disk says it needs recovery, so after a crash
	// the next mount knows to treat it so. ext3_put_super and ext3_fs_freeze clear the flag again.
	es->s_feature_incompat |= EXT3_FEATURE_INCOMPAT_RECOVER;
	ext3_super_write(sb, es, 1);
	if (ext3_test_opt(sb, EXT3_MOUNT_DEBUG))
		printk("<6>[EXT3 FS bs=%lu, gc=%lu, bpg=%lu, ipg=%lu, mo=%04lx]\n", static_cast<unsigned long>(sb->s_blocksize),
			static_cast<unsigned long>(sbi->s_groups_count), static_cast<unsigned long>(sbi->s_blocks_per_group),
			static_cast<unsigned long>(sbi->s_inodes_per_group), static_cast<unsigned long>(sbi->s_mount_opt));
	printk("<6>EXT3 FS on %s, ", sb->s_id);
	if (sbi->s_journal_bdev) {
		char name[BDEVNAME_SIZE];
		printk("external journal on %s\n", bdevname(sbi->s_journal_bdev, name));
	} else {
		printk("internal journal\n");
	}
	return res;
}

// Finishes the deletions and truncates a crash interrupted.
void ext3_orphan_cleanup(superblock* sb, ext3_super_block* es)
{
	// Kept so that the read-only flag, lifted below for the cleanup, can be put back at the end.
	const unsigned s_flags = sb->s_flags;
	int nr_orphans = 0, nr_truncates = 0;
	if (!es->s_last_orphan)
		return;
	// Concerns the device itself; a mount that is merely read-only goes on to be cleaned up.
	if (bdev_read_only(sb->s_bdev)) {
		printk("<3>EXT3-fs: write access unavailable, skipping orphan cleanup.\n");
		return;
	}
	// With errors recorded the chain may be damaged, so it is dropped instead of followed.
	if (EXT3_SB(sb)->s_mount_state & EXT3_ERROR_FS) {
		es->s_last_orphan = 0;
		return;
	}
	// A read-only mount is writable for the duration, as e2fsck expects.
	if (s_flags & MF_RDONLY) {
		printk("<6>EXT3-fs: %s: orphan cleanup on readonly fs\n", sb->s_id);
		sb->s_flags &= ~MF_RDONLY;
	}
	// The loop has no index: it rereads the head of the chain, which moves on when the inode is
	// taken off in the truncate or at iput. An inode left on the chain would come round again.
	while (es->s_last_orphan) {
		inode* ino = ext3_orphan_get(sb, es->s_last_orphan);
		// The link to the next orphan lies in the inode that could not be loaded, so the rest of
		// the chain is given up.
		if (IS_ERR(ino)) {
			es->s_last_orphan = 0;
			break;
		}
		// Puts the inode on the in-memory list as if it had been orphaned during this mount, so
		// the usual removal code can take it off both list and chain.
		list_add(&EXT3_I(ino)->i_orphan, &EXT3_SB(sb)->s_orphan);
		// A link count above zero means the file still has a name and just its truncation was cut
		// short; zero means the file was being deleted.
		if (ino->i_nlink) {
			printk("<7>%s: truncating inode %lu to %lld bytes\n", "ext3_orphan_cleanup", ino->i_ino,
				static_cast<long long>(ino->i_size));
			ext3_truncate(ino);
			nr_truncates++;
		} else {
			printk("<7>%s: deleting unreferenced inode %lu\n", "ext3_orphan_cleanup", ino->i_ino);
			nr_orphans++;
		}
		// The last reference deletes an unlinked inode; both paths take
		// the inode off the chain.
		iput(ino);
	}
	if (nr_orphans)
		printk("<6>EXT3-fs: %s: %d orphan inode%s deleted\n", sb->s_id, nr_orphans, nr_orphans == 1 ? "" : "s");
	if (nr_truncates)
		printk("<6>EXT3-fs: %s: %d truncate%s cleaned up\n", sb->s_id, nr_truncates, nr_truncates == 1 ? "" : "s");
	sb->s_flags = s_flags;
}

int ext3_load_super(superblock* sb, void* data, int silent)
{
	// Zeroed, so that the option word starts empty and ext3_free_mount_info finds null pointers
	// for whatever has not been set up.
	auto* sbi = kzalloc_obj<ext3_mount_info>(GFP_KERNEL);
	if (!sbi)
		return -ENOMEM;
	// Attached at once because the steps below reach the record through the superblock.
	sb->s_fs_info = sbi;
	INIT_LIST_HEAD(&sbi->s_orphan);
	char* options = static_cast<char*>(data);
	// Taken first, because the superblock must be found before its defaults can be read, and those
	// must be in place before the remaining options override them.
	sbi->s_sb_block = ext3_sb_location(&options);
	int err = ext3_read_superblock(sb, silent);
	parsed_options parsed;
	// From here each step runs if the ones before it succeeded, so the first failure decides the
	// error and a single exit cleans up.
	if (!err && !ext3_options_parse(options, sb, &parsed, false))
		err = -EINVAL;
	if (!err)
		err = ext3_check_features(sb);
	if (!err)
		err = ext3_check_geometry(sb, silent);
	if (!err)
		err = ext3_load_descriptors(sb);
	if (err) {
		ext3_free_mount_info(sb);
		return err;
	}
	ext3_super_block* es = sbi->s_es;
	get_random_bytes(&sbi->s_next_generation, sizeof(sbi->s_next_generation));
	// The three sums walk the descriptor blocks, so they have to follow ext3_load_descriptors.
	unguarded_init(sbi->s_freeblocks_counter, ext3_sum_free_blocks(sb));   // not mounted yet
	unguarded_init(sbi->s_freeinodes_counter, ext3_sum_free_inodes(sb));
	unguarded_init(sbi->s_dirs_counter, ext3_sum_dirs(sb));
	sb->s_ops = &ext3_sops;
	sb->s_export_ops = &ext3_export_ops;
	sb->s_magic = EXT3_SUPER_MAGIC;
	// The lock and the empty tree must be ready before the head window is added below.
	spin_lock_init(&sbi->s_rsv_window_lock);
	sbi->s_rsv_window_root.rb_node = nullptr;
	// The permanent head window: every search finds a node at or before
	// its goal.
	sbi->s_rsv_window_head.rsv_window.rsv_start = EXT3_RESERVE_WINDOW_NOT_ALLOCATED;
	sbi->s_rsv_window_head.rsv_window.rsv_end = EXT3_RESERVE_WINDOW_NOT_ALLOCATED;
	sbi->s_rsv_window_head.rsv_alloc_hit = 0;
	sbi->s_rsv_window_head.rsv_goal_size = 0;
	ext3_rsv_window_add(sb, &sbi->s_rsv_window_head);
	// Which way names hash is fixed at creation; a volume that says
	// neither was made where characters are signed.
	if (!(es->s_flags & (EXT2_FLAGS_SIGNED_HASH | EXT2_FLAGS_UNSIGNED_HASH)) && !(sb->s_flags & MF_RDONLY)) {
		// Records the default on a writable mount so that later mounts find it stated; the dirty
		// flag marks the superblock as changed.
		es->s_flags |= EXT2_FLAGS_SIGNED_HASH;
		sb->s_dirty_flag = 1;
	}
	// Noted now because the answer is used at the end, after ext3_orphan_cleanup has emptied the
	// chain.
	const bool needs_recovery = es->s_last_orphan || (es->s_feature_incompat & EXT3_FEATURE_INCOMPAT_RECOVER);
	// Stands unless a branch below obtains a journal: without one the mount is refused.
	err = -EINVAL;
	// This branch loads no journal. A journal= number makes one in that inode; otherwise, whether
	// because of noload or because the volume has none, the mount fails.
	if (ext3_test_opt(sb, EXT3_MOUNT_NOLOAD) || !ext3_has_compat(sb, EXT3_FEATURE_COMPAT_HAS_JOURNAL)) {
		if (parsed.journal_inum)
			err = ext3_journal_create(sb, es, parsed.journal_inum);
		else if (!silent)
			printk("<3>ext3: No journal on filesystem on %s\n", sb->s_id);
	} else {
		// A differing device number is only reported; the one from the options is still handed to
		// ext3_journal_load.
		if (parsed.journal_devnum && parsed.journal_devnum != es->s_journal_dev)
			printk("<6>EXT3-fs: external journal device major/minor numbers have changed\n");
		err = ext3_journal_load(sb, es, parsed.journal_devnum);
	}
	if (err) {
		ext3_free_mount_info(sb);
		return err;
	}
	// With no mode chosen by superblock or options, the journal decides: ordered if it can record
	// revokes, full data journaling if not. An explicit ordered or writeback mode on a journal
	// without revokes is refused.
	if (!(sbi->s_mount_opt & EXT3_MOUNT_DATA_FLAGS))
		sbi->s_mount_opt |= journal_check_available_features(sbi->s_journal, 0, 0, JBD_FEATURE_INCOMPAT_REVOKE)
			? EXT3_MOUNT_ORDERED_DATA : EXT3_MOUNT_JOURNAL_DATA;
	else if ((sbi->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) != EXT3_MOUNT_JOURNAL_DATA &&
		 !journal_check_available_features(sbi->s_journal, 0, 0, JBD_FEATURE_INCOMPAT_REVOKE)) {
		printk("<3>EXT3-fs: Journal does not support requested data journaling mode\n");
		ext3_free_mount_info(sb);
		return -EINVAL;
	}
	if (ext3_test_opt(sb, EXT3_MOUNT_NOBH) &&
	    (sbi->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) != EXT3_MOUNT_WRITEBACK_DATA) {
		printk("<4>EXT3-fs: Ignoring nobh option - its supported only with writeback mode\n");
		// The option is dropped and the mount goes on. The test needs the final data mode, so it
		// comes after the choice above.
		sbi->s_mount_opt &= ~EXT3_MOUNT_NOBH;
	}
	inode* root = ext3_inode_load(sb, EXT3_ROOT_INO);
	if (IS_ERR(root)) {
		printk("<3>EXT3-fs: get root inode failed\n");
		ext3_free_mount_info(sb);
		return PTR_ERR(root);
	}
	// The root must be a directory with at least one block and a nonzero size; the inode is given
	// back before the record it depends on is freed.
	if (!S_ISDIR(root->i_mode) || !root->i_blocks || !root->i_size) {
		iput(root);
		printk("<3>EXT3-fs: corrupt root inode, run e2fsck\n");
		ext3_free_mount_info(sb);
		return -EINVAL;
	}
	// On success the dentry takes over the reference to the inode; on failure it is still held
	// here and has to be dropped.
	sb->s_root = d_alloc_root(root);
	if (!sb->s_root) {
		printk("<3>EXT3-fs: get root dentry failed\n");
		iput(root);
		ext3_free_mount_info(sb);
		return -ENOMEM;
	}
	// A nonzero result means that the revision is too new to write, and the mount goes on
	// read-only.
	if (ext3_super_mount_update(sb, es, sb->s_flags & MF_RDONLY))
		sb->s_flags |= MF_RDONLY;
	// Unlinked inodes may be loaded while the chain is walked.
	sbi->s_mount_state |= EXT3_ORPHAN_FS;
	// Comes after the journal is loaded and the root is in place, since it truncates and deletes
	// inodes by the normal paths. The state bit around it is set for just this walk.
	ext3_orphan_cleanup(sb, es);
	sbi->s_mount_state &= ~EXT3_ORPHAN_FS;
	if (needs_recovery)
		printk("<6>EXT3-fs: recovery complete.\n");
	ext3_recovery_mark_complete(sb, es);
	printk("<6>EXT3-fs: mounted filesystem with %s data mode.\n", data_mode_name(sbi->s_mount_opt));
	return 0;
}

void ext3_put_super(superblock* sb)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_super_block* es = sbi->s_es;
	// The journal is shut down before the recovery flag is cleared below. In the other order, a
	// crash in between could leave a volume marked clean while its log still held changes.
	if (sbi->s_journal && journal_destroy(sbi->s_journal) < 0)
		ext3_abort(sb, "ext3_put_super", "Couldn't clean up the journal");
	sbi->s_journal = nullptr;
	if (!(sb->s_flags & MF_RDONLY)) {
		es->s_feature_incompat &= ~EXT3_FEATURE_INCOMPAT_RECOVER;
		// s_mount_state holds the state found at mount and any errors recorded in it since, and
		// becomes the state the next mount reads.
		es->s_state = sbi->s_mount_state;
		ext3_super_write(sb, es, 1);
	}
	// Every orphan was deleted at its last reference.
	if (!list_empty(&sbi->s_orphan)) {
		// Print the list before stopping: the inodes on it would otherwise outlive the mount
		// record that holds its head.
		printk("<3>sb orphan head is %d\n", es->s_last_orphan);
		printk("<3>sb_info orphan list:\n");
		list_for_each(l, &sbi->s_orphan) {
			inode* ino = &container_of(l, &ext3_inode_mem::i_orphan)->vfs_inode;
			printk("<3>  inode %s:%lu at %p: mode %o, nlink %d, next %d\n", ino->i_sb->s_id, ino->i_ino,
				static_cast<void*>(ino), ino->i_mode, ino->i_nlink, EXT3_I(ino)->i_dtime);
		}
		BUG();
	}
	invalidate_bdev(sb->s_bdev);
	ext3_free_mount_info(sb);
}

// Writes nothing itself; it just takes the mark off.
void ext3_super_clean_dirty(superblock* sb) { sb->s_dirty_flag = 0; }

int ext3_fs_sync(superblock* sb, int wait)
{
	sb->s_dirty_flag = 0;
	u32 target;
	// target is filled in only when there is a transaction to commit, so it is read just in that
	// case. Without wait the commit is merely started.
	if (journal_start_commit(EXT3_SB(sb)->s_journal, &target) && wait)
		(void)log_wait_commit(EXT3_SB(sb)->s_journal, target);
	return 0;
}

// On success it returns with journal updates still locked, and ext3_fs_thaw unlocks them. The lock
// thus spans two functions, which is why lock analysis is turned off for both.
int ext3_fs_freeze(superblock* sb) __no_lock_analysis
{
	sb->s_dirty_flag = 0;
	// A read-only mount takes no lock here, and ext3_fs_thaw tests the same flag, so the two stay
	// paired.
	if (sb->s_flags & MF_RDONLY)
		return 0;
	jbd_journal* journal = EXT3_SB(sb)->s_journal;
	// Updates stay locked until the thaw: every handle start waits.
	journal_lock_updates(journal);
	// Emptying the log is what makes it correct to clear the recovery flag next: the frozen volume
	// then needs no replay.
	int err = journal_flush(journal);
	if (err) {
		journal_unlock_updates(journal);
		return err;
	}
	EXT3_SB(sb)->s_es->s_feature_incompat &= ~EXT3_FEATURE_INCOMPAT_RECOVER;
	ext3_super_write(sb, EXT3_SB(sb)->s_es, 1);
	// The write's outcome is read from the buffer's state. On failure the updates are unlocked, so
	// an error return leaves nothing held.
	err = buffer_uptodate(EXT3_SB(sb)->s_sbh) && !bh_test(EXT3_SB(sb)->s_sbh, BH_Write_EIO) ? 0 : -EIO;
	if (err)
		journal_unlock_updates(journal);
	return err;
}

int ext3_fs_thaw(superblock* sb) __no_lock_analysis
{
	if (!(sb->s_flags & MF_RDONLY)) {
		lock_super(sb);
		// The recovery flag goes back to disk before updates are unlocked, so no new transaction
		// can start while the volume still claims to be clean.
		EXT3_SB(sb)->s_es->s_feature_incompat |= EXT3_FEATURE_INCOMPAT_RECOVER;
		ext3_super_write(sb, EXT3_SB(sb)->s_es, 1);
		unlock_super(sb);
		journal_unlock_updates(EXT3_SB(sb)->s_journal);
	}
	return 0;
}

// Returns zero if the page's buffers could not be freed or it has none.
int ext3_bdev_page_release(superblock* sb, void* pv, unsigned gfp)
{
	auto* p = static_cast<page*>(pv);
	if (page_test(p, PAGE_OWNER_PRIVATE))
		printk("<4>WARNING: fs/ext3/super: releasing a device page still to be journalled\n");
	if (!page_has_buffers(p))
		return 0;
	// The waiting bit is taken out of the allocation flags, so releasing a device page does not
	// block on the journal.
	if (jbd_journal* journal = EXT3_SB(sb)->s_journal)
		return journal_try_to_free_buffers(journal, p, gfp & ~GFP_MAY_WAIT);
	return try_to_free_buffers(p);
}

int ext3_fs_statfs(dentry* d, fs_statistics* buf)
{
	superblock* sb = d->d_sb;
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_super_block* es = sbi->s_es;
	unsigned long overhead = 0;
	if (!ext3_test_opt(sb, EXT3_MOUNT_MINIX_DF)) {
		// The overhead is cached and keyed by the block count, so it is summed again after the
		// volume grows. The zeroed record makes the first call compute it.
		if (sbi->s_blocks_last != es->s_blocks_count) {
			// Metadata of every group: superblock copies and descriptor
			// blocks where they lie, bitmaps and the inode table.
			overhead = es->s_first_data_block;
			for (u32 i = 0; i < sbi->s_groups_count; i++)
				overhead += (ext3_geometry_has_super(sbi->s_geometry, i) ? 1 : 0) +
					ext3_geometry_gdt_blocks(sbi->s_geometry, i);
			// Two bitmap blocks and the inode table in each group: 10 groups with 512-block tables
			// add 10 * 514 = 5140 blocks.
			overhead += sbi->s_groups_count * (2 + sbi->s_itb_per_group);
			sbi->s_overhead_last = overhead;
			sbi->s_blocks_last = es->s_blocks_count;
		}
		// With minixdf this is skipped and the overhead stays zero, so f_blocks is the full size
		// of the volume.
		overhead = sbi->s_overhead_last;
	}
	buf->f_type = EXT3_SUPER_MAGIC;
	buf->f_bsize = static_cast<long>(sb->s_blocksize);
	buf->f_blocks = es->s_blocks_count - overhead;
	buf->f_bfree = ext3_free_blocks_count(sbi);
	// Blocks kept in reserve are not offered to ordinary users. With 100 free and 120 reserved the
	// answer is 0, where a plain unsigned subtraction would wrap.
	buf->f_bavail = buf->f_bfree >= es->s_r_blocks_count ? buf->f_bfree - es->s_r_blocks_count : 0;
	buf->f_files = es->s_inodes_count;
	buf->f_ffree = ext3_free_inodes_count(sbi);
	buf->f_namelen = EXT3_NAME_LEN;
	u32 uuid[4];
	// Copied into words first, then the 16 bytes are folded into the two words of the filesystem
	// id.
	memcpy(uuid, es->s_uuid, sizeof(uuid));
	buf->f_fsid[0] = uuid[0] ^ uuid[2];
	buf->f_fsid[1] = uuid[1] ^ uuid[3];
	return 0;
}

int ext3_remount(superblock* sb, unsigned* flags, char* data)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	// Parsing changes these fields in place, so the old values are kept for restore to put back
	// when the remount is refused.
	const u32 old_opt = sbi->s_mount_opt;
	const uid_t old_resuid = sbi->s_resuid;
	const gid_t old_resgid = sbi->s_resgid;
	const unsigned long old_commit = sbi->s_commit_interval;
	auto restore = [&](int err) {
		sbi->s_mount_opt = old_opt;
		sbi->s_resuid = old_resuid;
		sbi->s_resgid = old_resgid;
		sbi->s_commit_interval = old_commit;
		return err;
	};
	const unsigned old_sb_flags = sb->s_flags;
	// Used once the superblock flags may have changed as well.
	auto restore_all = [&](int err) {
		sb->s_flags = old_sb_flags;
		return restore(err);
	};
	parsed_options parsed;
	if (!ext3_options_parse(data, sb, &parsed, true))
		return restore(-EINVAL);
	ext3_super_block* es = sbi->s_es;
	if (sbi->s_mount_opt & EXT3_MOUNT_ABORT)
		ext3_abort(sb, "ext3_remount", "Abort forced by user");
	// Hands the newly parsed settings, such as the commit interval, to the running journal.
	ext3_journal_params_set(sb, sbi->s_journal);
	const bool to_ro = *flags & MF_RDONLY;
	// If neither the read-only state changes nor the volume is to grow, the new options are all
	// there was to do. A resize on a writable mount passes this test and goes on below.
	if (to_ro == static_cast<bool>(sb->s_flags & MF_RDONLY) && parsed.n_blocks_count <= es->s_blocks_count)
		return 0;
	// An aborted filesystem cannot change its state, so the old options and flags return.
	if (sbi->s_mount_opt & EXT3_MOUNT_ABORT)
		return restore_all(-EROFS);
	if (to_ro) {
		// A clean read-only state on disk: the journal is flushed and
		// needs no recovery.
		sb->s_flags |= MF_RDONLY;
		// Puts the valid mark back on disk if the volume was valid when mounted; a volume that was
		// not keeps its state.
		if (!(es->s_state & EXT3_VALID_FS) && (sbi->s_mount_state & EXT3_VALID_FS))
			es->s_state = sbi->s_mount_state;
		ext3_recovery_mark_complete(sb, es);
		return 0;
	}
	// The mount may have been accepted with these features because it was read-only, so the test
	// is made again here.
	if (u32 bad = es->s_feature_ro_compat & ~EXT3_FEATURE_RO_COMPAT_SUPP) {
		printk("<4>EXT3-fs: %s: couldn't remount RDWR because of unsupported optional features (%x).\n", sb->s_id,
			bad);
		return restore_all(-EROFS);
	}
	// Orphans pending from the read-only time would be lost to a
	// writable mount: only a fresh mount cleans them.
	if (es->s_last_orphan) {
		printk("<4>EXT3-fs: %s: couldn't remount RDWR because of unprocessed orphan inode list.  Please "
		       "umount/remount instead.\n", sb->s_id);
		return restore_all(-EINVAL);
	}
	ext3_clear_journal_err(sb, es);
	// Read afresh, as the state on disk may have changed since the mount; it must precede
	// ext3_super_mount_update, which chooses its warnings from it.
	sbi->s_mount_state = es->s_state;
	// A failure to grow stops here, before the read-only flag is cleared.
	if (int err = ext3_group_extend(sb, es, parsed.n_blocks_count))
		return restore_all(err);
	// Zero means writing is allowed. Otherwise the flag is set in the caller's word too, so the
	// caller learns that the mount stayed read-only.
	if (!ext3_super_mount_update(sb, es, false))
		sb->s_flags &= ~MF_RDONLY;
	else
		*flags |= MF_RDONLY;
	return 0;
}

int ext3_options_show(void* seq, vfsmount* mnt)
{
	auto* m = static_cast<seq_stream*>(seq);
	superblock* sb = mnt->mnt_sb;
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_super_block* es = sbi->s_es;
	const u32 opt = sbi->s_mount_opt;
	const u32 def = es->s_default_mount_opts;
	// Block 1 is the default place, so just another one is shown.
	if (sbi->s_sb_block != 1)
		seq_printf(m, ",sb=%lu", static_cast<unsigned long>(sbi->s_sb_block));
	if (opt & EXT3_MOUNT_MINIX_DF)
		seq_puts(m, ",minixdf");
	if (opt & EXT3_MOUNT_GRPID)
		seq_puts(m, ",grpid");
	// Shown when the volume's own default is grpid and an option turned it off; otherwise a
	// missing grpid says enough.
	if (!(opt & EXT3_MOUNT_GRPID) && (def & EXT3_DEFM_BSDGROUPS))
		seq_puts(m, ",nogrpid");
	if (sbi->s_resuid || es->s_def_resuid)
		seq_printf(m, ",resuid=%u", sbi->s_resuid);
	if (sbi->s_resgid || es->s_def_resgid)
		seq_printf(m, ",resgid=%u", sbi->s_resgid);
	// remount-ro is what an unrecognised s_errors value leads to, so it is shown just when the
	// superblock names another policy. The other two are shown whenever they are set.
	if ((opt & EXT3_MOUNT_ERRORS_RO) && (es->s_errors == EXT3_ERRORS_CONTINUE || es->s_errors == EXT3_ERRORS_PANIC))
		seq_puts(m, ",errors=remount-ro");
	if (opt & EXT3_MOUNT_ERRORS_CONT)
		seq_puts(m, ",errors=continue");
	if (opt & EXT3_MOUNT_ERRORS_PANIC)
		seq_puts(m, ",errors=panic");
	if (opt & EXT3_MOUNT_NO_UID32)
		seq_puts(m, ",nouid32");
	if (opt & EXT3_MOUNT_DEBUG)
		seq_puts(m, ",debug");
	if (opt & EXT3_MOUNT_OLDALLOC)
		seq_puts(m, ",oldalloc");
	// Reservation is on by default, so its absence is what gets shown.
	if (!(opt & EXT3_MOUNT_RESERVATION))
		seq_puts(m, ",noreservation");
	if (sbi->s_commit_interval)
		seq_printf(m, ",commit=%u", static_cast<unsigned>(sbi->s_commit_interval / HZ));
	if (opt & EXT3_MOUNT_BARRIER)
		seq_puts(m, ",barrier=1");
	if (opt & EXT3_MOUNT_NOBH)
		seq_puts(m, ",nobh");
	seq_printf(m, ",data=%s", data_mode_name(opt));
	if (opt & EXT3_MOUNT_DATA_ERR_ABORT)
		seq_puts(m, ",data_err=abort");
	return 0;
}

// get_sb_bdev handles the block device and calls ext3_load_super to fill the superblock.
int ext3_sb_get(fs_type* type, unsigned flags, const char* dev_name, void* data, vfsmount* mnt)
{
	return get_sb_bdev(type, flags, dev_name, data, ext3_load_super, mnt);
}

fs_type ext3_fs_type = {
	.fs_name = "ext3",
	.fs_flags = FST_REQUIRES_DEV,
	.get_sb = ext3_sb_get,
	.kill_super = kill_block_super,
};

} // namespace

int ext3_module_init()
{
	// The inode cache has to exist before the type is registered, because a mount may start as
	// soon as it is. If registering fails the cache is destroyed again.
	int err = ext3_inode_cache_init();
	if (err)
		return err;
	err = register_filesystem(&ext3_fs_type);
	if (err)
		ext3_inode_cache_destroy();
	return err;
}
fs_initcall(ext3_module_init);

// Start-up undone.  ext3 is built in, so nothing calls this at shutdown;
// the format suite takes the type down and brings it back.  The caller
// makes sure no ext3 volume is mounted (a module's reference would).
void ext3_module_exit()
{
	(void)unregister_filesystem(&ext3_fs_type);
	// Follows the unregistering, so no new mount can start and need the cache.
	ext3_inode_cache_destroy();
}

// --- descriptors and their sums ---

ext3_group_desc* ext3_get_group_desc(superblock* sb, u32 block_group, buffer_head** bh)
{
	// Returns a pointer into the cached descriptor block and takes no reference on it, so the
	// pointer is good for as long as the mount keeps its descriptors. Callers must handle null,
	// which follows a reported error.
	ext3_mount_info* sbi = EXT3_SB(sb);
	if (block_group >= sbi->s_groups_count) {
		ext3_fs_error(sb, "ext3_get_group_desc", "block_group >= groups_count - block_group = %d, groups_count = %lu",
			block_group, static_cast<unsigned long>(sbi->s_groups_count));
		return nullptr;
	}
	// The high bits pick the descriptor block and the low bits the entry in it. At 128 descriptors
	// per block, group 300 is in block 300 >> 7 = 2 at entry 300 & 127 = 44.
	const u32 group_desc = block_group >> sbi->s_desc_per_block_bits;
	const u32 offset = block_group & (sbi->s_desc_per_block - 1);
	if (!sbi->s_group_desc[group_desc]) {
		ext3_fs_error(sb, "ext3_get_group_desc",
			"Group descriptor not loaded - block_group = %d, group_desc = %lu, desc = %lu", block_group,
			static_cast<unsigned long>(group_desc), static_cast<unsigned long>(offset));
		return nullptr;
	}
	// The buffer is optional; ext3_check_descriptors just reads and passes null.
	if (bh)
		*bh = sbi->s_group_desc[group_desc];
	return reinterpret_cast<ext3_group_desc*>(sbi->s_group_desc[group_desc]->b_addr) + offset;
}

namespace {

// The field is a template argument, so one loop serves all three sums below. The 16-bit counts are
// added in 64 bits and cannot overflow the total.
template <u16 ext3_group_desc::*Field>
u64 sum_descriptors(superblock* sb)
{
	u64 sum = 0;
	ext3_mount_info* sbi = EXT3_SB(sb);
	for (u32 i = 0; i < sbi->s_groups_count; i++) {
		const u32 gd = i >> sbi->s_desc_per_block_bits;
		// A descriptor block that is not loaded is left out of the sum without an error, unlike in
		// ext3_get_group_desc.
		if (!sbi->s_group_desc || !sbi->s_group_desc[gd])
			continue;
		sum += (reinterpret_cast<ext3_group_desc*>(sbi->s_group_desc[gd]->b_addr) +
			(i & (sbi->s_desc_per_block - 1)))->*Field;
	}
	return sum;
}

} // namespace

// These three give the starting values of the mount's counters in ext3_load_super.
u64 ext3_sum_free_blocks(superblock* sb) { return sum_descriptors<&ext3_group_desc::bg_free_blocks_count>(sb); }
u64 ext3_sum_free_inodes(superblock* sb) { return sum_descriptors<&ext3_group_desc::bg_free_inodes_count>(sb); }
u64 ext3_sum_dirs(superblock* sb) { return sum_descriptors<&ext3_group_desc::bg_used_dirs_count>(sb); }
