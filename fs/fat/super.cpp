// Mounting a FAT volume: options, the boot sector and the geometry it
// gives, the character tables, the root inode, and the superblock
// operations.
#include <zuvex/bdev.h>
#include <zuvex/init.h>
#include <zuvex/kernel.h>
#include <zuvex/parser.h>
#include <zuvex/printk.h>
#include <zuvex/seq_file.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include "fat.h"

namespace {

// Stands for "no charset given". It is recognised by its address, not its text, because a name
// from the options is allocated and must be freed while this array must not be.
constexpr char fat_default_iocharset[] = "iso8859-1";

// What the option actions work on.
struct fat_parse {
	// Points into the superblock's own info, so each action takes effect at once, and options
	// before a refused one have already been stored.
	fat_mount_opts* opts;
	int is_vfat, silent;
	int* debug;
};
using fat_row = option_row<fat_parse, int>;

// One action serves several spellings; the row supplies the value, here the letter 'r', 'n' or 's'
// that fat_show_options prints back.
int fat_name_check(fat_parse& c, option_word&, const int& v) { c.opts->name_check = static_cast<char>(v); return 0; }
int fat_usefree(fat_parse& c, option_word&, const int&) { c.opts->usefree = 1; return 0; }
int fat_quiet(fat_parse& c, option_word&, const int&) { c.opts->quiet = 1; return 0; }
int fat_showexec(fat_parse& c, option_word&, const int&) { c.opts->showexec = 1; return 0; }
int fat_immutable(fat_parse& c, option_word&, const int&) { c.opts->sys_immutable = 1; return 0; }
int fat_flush(fat_parse& c, option_word&, const int&) { c.opts->flush = 1; return 0; }
int fat_tz_utc(fat_parse& c, option_word&, const int&) { c.opts->tz_utc = 1; return 0; }
int fat_rodir(fat_parse& c, option_word&, const int&) { c.opts->rodir = 1; return 0; }
int fat_dots(fat_parse& c, option_word&, const int& v) { c.opts->dotsOK = v; return 0; }
int fat_utf8(fat_parse& c, option_word&, const int& v) { c.opts->utf8 = v; return 0; }
int fat_uni_xlate(fat_parse& c, option_word&, const int& v) { c.opts->unicode_xlate = v; return 0; }
int fat_numtail(fat_parse& c, option_word&, const int& v) { c.opts->numtail = v; return 0; }
int fat_shortname(fat_parse& c, option_word&, const int& v) { c.opts->shortname = static_cast<u16>(v); return 0; }
int fat_debug(fat_parse& c, option_word&, const int&) { *c.debug = 1; return 0; }

// msdos: lower-case names; vfat: the nocase spelling of shortname=win95.
int fat_nocase(fat_parse& c, option_word&, const int&)
{
	// The same word sets different fields, so on vfat it is later shown as shortname=win95 and not
	// as nocase.
	if (!c.is_vfat)
		c.opts->nocase = 1;
	else
		c.opts->shortname = VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95;
	return 0;
}

// The numeric options, by which value they set.  A value that matches a
// pattern but is no number refuses the mount: taking the options before
// it and going on would mount with a mask or owner the caller did not ask for.
enum fat_number { FAT_UID, FAT_GID, FAT_UMASK, FAT_DMASK, FAT_FMASK, FAT_ALLOW_UTIME, FAT_CODEPAGE };

// Shared by the rows whose value is a number; the row's constant picks both the number base and
// the field. Modes are read as octal, so umask=22 means 0022, while ids and the code page are
// decimal.
int fat_number_option(fat_parse& c, option_word& w, const int& which)
{
	int v;
	const bool octal = which == FAT_UMASK || which == FAT_DMASK || which == FAT_FMASK || which == FAT_ALLOW_UTIME;
	if (octal ? match_octal(&w.args[0], &v) : match_int(&w.args[0], &v))
		return -EINVAL;
	fat_mount_opts* o = c.opts;
	switch (which) {
	case FAT_UID: o->fs_uid = static_cast<unsigned>(v); break;
	case FAT_GID: o->fs_gid = static_cast<unsigned>(v); break;
	// Sets the file and the directory mask together; fmask= or dmask= then changes just one of
	// them.
	case FAT_UMASK: o->fs_fmask = o->fs_dmask = static_cast<u16>(v); break;
	case FAT_DMASK: o->fs_dmask = static_cast<u16>(v); break;
	case FAT_FMASK: o->fs_fmask = static_cast<u16>(v); break;
	// Only the write bits of group and others are kept. This also means that no given value can
	// equal the 0xFFFF that parse_options uses for "not set".
	case FAT_ALLOW_UTIME: o->allow_utime = static_cast<u16>(v & 0022); break;
	case FAT_CODEPAGE: o->codepage = static_cast<u16>(v); break;
	}
	return 0;
}

int fat_charset(fat_parse& c, option_word& w, const int&)
{
	if (c.opts->iocharset != fat_default_iocharset)
		kfree(c.opts->iocharset);
	char* iocharset = match_strdup(&w.args[0]);
	if (!iocharset)
		return -ENOMEM;
	c.opts->iocharset = iocharset;
	return 0;
}

// These options are still matched so that an old mount line goes on working: they are logged and
// otherwise have no effect.
int fat_obsolete(fat_parse&, option_word& w, const int&)
{
	printk("<6>FAT: \"%s\" option is obsolete, not supported now\n", w.text);
	return 0;
}

// Called for a word that no row matches. The mount is refused even when silent is set; silent only
// drops the message.
int fat_unknown(fat_parse& c, option_word& w)
{
	if (!c.silent)
		printk("<3>FAT: Unrecognized mount option \"%s\" or missing value\n", w.text);
	return -EINVAL;
}

// Rows accepted by both front ends. The last member is passed to the action as its value, and is 0
// where the action ignores it.
constexpr fat_row fat_rows[] = {
	{ "check=relaxed", fat_name_check, 'r' }, { "check=strict", fat_name_check, 's' },
	{ "check=normal", fat_name_check, 'n' }, { "check=r", fat_name_check, 'r' }, { "check=s", fat_name_check, 's' },
	{ "check=n", fat_name_check, 'n' }, { "uid=%u", fat_number_option, FAT_UID },
	{ "gid=%u", fat_number_option, FAT_GID }, { "umask=%o", fat_number_option, FAT_UMASK },
	{ "dmask=%o", fat_number_option, FAT_DMASK }, { "fmask=%o", fat_number_option, FAT_FMASK },
	{ "allow_utime=%o", fat_number_option, FAT_ALLOW_UTIME }, { "codepage=%u", fat_number_option, FAT_CODEPAGE },
	{ "usefree", fat_usefree, 0 }, { "nocase", fat_nocase, 0 }, { "quiet", fat_quiet, 0 },
	{ "showexec", fat_showexec, 0 }, { "debug", fat_debug, 0 }, { "sys_immutable", fat_immutable, 0 },
	{ "conv=binary", fat_obsolete, 0 }, { "conv=text", fat_obsolete, 0 }, { "conv=auto", fat_obsolete, 0 },
	{ "conv=b", fat_obsolete, 0 }, { "conv=t", fat_obsolete, 0 }, { "conv=a", fat_obsolete, 0 },
	{ "fat=%u", fat_obsolete, 0 }, { "blocksize=%u", fat_obsolete, 0 }, { "cvf_format=%20s", fat_obsolete, 0 },
	{ "cvf_options=%100s", fat_obsolete, 0 }, { "posix", fat_obsolete, 0 }, { "flush", fat_flush, 0 },
	{ "tz=UTC", fat_tz_utc, 0 },
};

// The dots spellings exist only for msdos, so on a vfat mount they end in fat_unknown.
constexpr fat_row msdos_rows[] = {
	{ "nodots", fat_dots, 0 }, { "dotsOK=no", fat_dots, 0 }, { "dots", fat_dots, 1 }, { "dotsOK=yes", fat_dots, 1 },
};

// Each shortname value joins a display rule and a create rule. "mixed" shows names as winnt does
// but creates them as win95 does.
constexpr fat_row vfat_rows[] = {
	{ "iocharset=%s", fat_charset, 0 },
	{ "shortname=lower", fat_shortname, VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95 },
	{ "shortname=win95", fat_shortname, VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95 },
	{ "shortname=winnt", fat_shortname, VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT },
	{ "shortname=mixed", fat_shortname, VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95 },
	{ "utf8=0", fat_utf8, 0 }, { "utf8=no", fat_utf8, 0 }, { "utf8=false", fat_utf8, 0 }, { "utf8=1", fat_utf8, 1 },
	{ "utf8=yes", fat_utf8, 1 }, { "utf8=true", fat_utf8, 1 }, { "utf8", fat_utf8, 1 },
	{ "uni_xlate=0", fat_uni_xlate, 0 }, { "uni_xlate=no", fat_uni_xlate, 0 },
	{ "uni_xlate=false", fat_uni_xlate, 0 }, { "uni_xlate=1", fat_uni_xlate, 1 },
	{ "uni_xlate=yes", fat_uni_xlate, 1 }, { "uni_xlate=true", fat_uni_xlate, 1 }, { "uni_xlate", fat_uni_xlate, 1 },
	// nonumtail=yes turns the numeric tails off.
	{ "nonumtail=0", fat_numtail, 1 }, { "nonumtail=no", fat_numtail, 1 }, { "nonumtail=false", fat_numtail, 1 },
	{ "nonumtail=1", fat_numtail, 0 }, { "nonumtail=yes", fat_numtail, 0 }, { "nonumtail=true", fat_numtail, 0 },
	{ "nonumtail", fat_numtail, 0 }, { "rodir", fat_rodir, 0 },
};

// Put together byte by byte, so the result depends neither on the machine's byte order nor on the
// field's alignment, which the boot sector does not guarantee.
u16 get_le16u(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
// The top byte is widened to u32 before the shift, because a value of 0x80 or more shifted by 24
// does not fit in a signed int.
u32 get_le32u(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }

// Sets every default first and then lets the rows override them; settings that depend on one
// another are settled after the last option, so their order on the mount line does not matter.
int parse_options(char* options, int is_vfat, int silent, int* debug, fat_mount_opts* opts)
{
	opts->isvfat = is_vfat;
	opts->fs_uid = current_uid();
	opts->fs_gid = current_gid();
	opts->fs_fmask = opts->fs_dmask = static_cast<u16>(current_fs()->umask);
	// Marks the option as not given. The real default depends on dmask, which a later option may
	// still change.
	opts->allow_utime = static_cast<u16>(-1);
	opts->codepage = 437;
	// Set before anything here can fail, since the error path of fat_fill_super compares this
	// pointer and frees it if it differs.
	opts->iocharset = const_cast<char*>(fat_default_iocharset);
	if (is_vfat) {
		opts->shortname = VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95;
		opts->rodir = 0;
	} else {
		opts->shortname = 0;
		opts->rodir = 1;
	}
	opts->name_check = 'n';
	opts->quiet = opts->showexec = opts->sys_immutable = opts->dotsOK = 0;
	opts->utf8 = opts->unicode_xlate = 0;
	opts->numtail = 1;
	opts->usefree = opts->nocase = 0;
	opts->tz_utc = 0;
	opts->flush = 0;
	*debug = 0;
	fat_parse ctx{ opts, is_vfat, silent, debug };
	// The common rows go with one front end's own rows, so an option of the other front end is
	// unknown and fails the mount.
	int r = is_vfat ? options_parse(options, ctx, fat_unknown, fat_rows, vfat_rows)
			: options_parse(options, ctx, fat_unknown, fat_rows, msdos_rows);
	if (r < 0)
		return r;
	if (!strcmp(opts->iocharset, "utf8"))
		printk("<3>FAT: utf8 is not a recommended IO charset for FAT filesystems, filesystem will be case sensitive!\n");
	// By default, group and others get the timestamp right where dmask leaves them write access:
	// dmask 0022 gives 0, dmask 0002 gives 0020.
	if (opts->allow_utime == static_cast<u16>(-1))
		opts->allow_utime = ~opts->fs_dmask & 0022;
	// uni_xlate wins over utf8 whichever was given first.
	if (opts->unicode_xlate)
		opts->utf8 = 0;
	return 0;
}

// Undoes fat_fill_super at unmount. The mirror flush comes first because it still needs the info
// structure that is freed at the end.
void fat_put_super(superblock* sb)
{
	fat_sb_info* s = MSDOS_SB(sb);
	// The device's buffers are written after this (kill_block_super).
	if (!(sb->s_flags & MF_RDONLY))
		(void)fat_mirror_flush(sb);
	if (s->nls_disk) {
		unload_nls(s->nls_disk);
		s->nls_disk = nullptr;
		s->options.codepage = 437;
	}
	if (s->nls_io) {
		unload_nls(s->nls_io);
		s->nls_io = nullptr;
	}
	if (s->options.iocharset != fat_default_iocharset) {
		kfree(s->options.iocharset);
		s->options.iocharset = const_cast<char*>(fat_default_iocharset);
	}
	// Cleared before the free, so the superblock is not left pointing at released memory.
	sb->s_fs_info = nullptr;
	kfree(s);
}

void fat_write_super(superblock* sb)
{
	// Cleared before the writes: a change that marks the superblock dirty while they run is then
	// kept for the next pass.
	sb->s_dirty_flag = 0;
	if (!(sb->s_flags & MF_RDONLY)) {
		(void)fat_mirror_flush(sb);
		fat_clusters_flush(sb);
	}
}

// The generic sync writes the inodes' pages and entries before and after
// this; what is FAT's own is the FSINFO free count.
int fat_sync_fs(superblock* sb, int)
{
	if (sb->s_flags & MF_RDONLY)
		return 0;
	// The flag is cleared by fat_write_super, so a second sync with no change in between writes
	// nothing here.
	if (sb->s_dirty_flag)
		fat_write_super(sb);
	return 0;
}

// Reports sizes in clusters. The free count may first have to be made by a scan of the table, so
// the call can be slow the first time and can fail with the scan's error.
int fat_statfs(dentry* d, fs_statistics* buf)
{
	superblock* sb = d->d_sb;
	fat_sb_info* s = MSDOS_SB(sb);
	{
		bool known;
		{
			mutex_guard g(&s->fat_lock);
			// A number alone is not enough: one read from FSINFO counts as valid only with the
			// usefree option, otherwise the table is counted.
			known = s->free_clusters != 0xFFFFFFFFu && s->free_clus_valid;
		}
		if (!known) {
			int err = fat_count_free_clusters(sb);
			if (err)
				return err;
		}
	}
	*buf = {};
	buf->f_type = static_cast<long>(MSDOS_SUPER_MAGIC);
	buf->f_bsize = static_cast<long>(s->cluster_size);
	// max_cluster is one past the highest cluster number and numbering starts at FAT_START_ENT, so
	// the difference is the number of data clusters.
	buf->f_blocks = s->max_cluster - FAT_START_ENT;
	{
		mutex_guard g(&s->fat_lock);
		buf->f_bfree = buf->f_bavail = s->free_clusters;
	}
	// 12 is the length of an 8.3 name with its dot: 8 + 1 + 3.
	buf->f_namelen = s->options.isvfat ? 260 : 12;
	buf->f_frsize = static_cast<long>(s->cluster_size);
	return 0;
}

int fat_remount(superblock* sb, unsigned* flags, char*)
{
	// Acts only on the change from writable to read-only. The mirror flush goes before
	// sync_blockdev, so the buffers it changes are part of what is written out.
	if ((*flags & MF_RDONLY) && !(sb->s_flags & MF_RDONLY)) {
		(void)fat_mirror_flush(sb);
		(void)sync_blockdev(sb->s_bdev);
	}
	*flags |= MF_NODIRATIME | (MSDOS_SB(sb)->options.isvfat ? 0 : MF_NOATIME);
	return 0;
}

// Prints the settings in force as mount options, each with a leading comma. Most switches appear
// only when they differ from the default; the two masks are always printed.
int fat_show_options(void* seq, vfsmount* mnt)
{
	auto* m = static_cast<seq_stream*>(seq);
	fat_sb_info* s = MSDOS_SB(mnt->mnt_sb);
	fat_mount_opts* o = &s->options;
	if (o->fs_uid)
		seq_printf(m, ",uid=%u", o->fs_uid);
	if (o->fs_gid)
		seq_printf(m, ",gid=%u", o->fs_gid);
	seq_printf(m, ",fmask=%04o", o->fs_fmask);
	seq_printf(m, ",dmask=%04o", o->fs_dmask);
	if (o->allow_utime)
		seq_printf(m, ",allow_utime=%04o", o->allow_utime);
	// The tables are tested because their names are read through the pointers; an msdos mount
	// never loads nls_io.
	if (s->nls_disk)
		seq_printf(m, ",codepage=%s", s->nls_disk->charset);
	if (o->isvfat) {
		if (s->nls_io)
			seq_printf(m, ",iocharset=%s", s->nls_io->charset);
		// Matches whole display and create pairs. The vfat default, lower with win95, prints
		// nothing, and a pair that no option can produce is shown as unknown.
		switch (o->shortname) {
		case VFAT_SFN_DISPLAY_WIN95 | VFAT_SFN_CREATE_WIN95:
			seq_puts(m, ",shortname=win95");
			break;
		case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WINNT:
			seq_puts(m, ",shortname=winnt");
			break;
		case VFAT_SFN_DISPLAY_WINNT | VFAT_SFN_CREATE_WIN95:
			seq_puts(m, ",shortname=mixed");
			break;
		case VFAT_SFN_DISPLAY_LOWER | VFAT_SFN_CREATE_WIN95:
			break;
		default:
			seq_puts(m, ",shortname=unknown");
			break;
		}
	}
	if (o->name_check != 'n')
		seq_printf(m, ",check=%c", o->name_check);
	if (o->usefree)
		seq_puts(m, ",usefree");
	if (o->quiet)
		seq_puts(m, ",quiet");
	if (o->showexec)
		seq_puts(m, ",showexec");
	if (o->sys_immutable)
		seq_puts(m, ",sys_immutable");
	if (!o->isvfat) {
		if (o->dotsOK)
			seq_puts(m, ",dotsOK=yes");
		if (o->nocase)
			seq_puts(m, ",nocase");
	} else {
		if (o->utf8)
			seq_puts(m, ",utf8");
		if (o->unicode_xlate)
			seq_puts(m, ",uni_xlate");
		// The field says whether numeric tails are used, the option says they are not, hence the
		// negation.
		if (!o->numtail)
			seq_puts(m, ",nonumtail");
		if (o->rodir)
			seq_puts(m, ",rodir");
	}
	if (o->flush)
		seq_puts(m, ",flush");
	if (o->tz_utc)
		seq_puts(m, ",tz=UTC");
	return 0;
}

int fat_write_inode_op(inode* ino, int wait) { return fat_write_inode(ino, wait); }

const super_ops fat_sops = {
	.inode_alloc = fat_inode_alloc_op,
	.destroy_inode = fat_inode_destroy_op,
	.write_inode = fat_write_inode_op,
	.delete_inode = fat_delete_inode,
	.sb_release = fat_put_super,
	.sb_write = fat_write_super,
	.sb_sync = fat_sync_fs,
	.statfs = fat_statfs,
	.sb_remount = fat_remount,
	.clear_inode = fat_clear_inode,
	.show_options = fat_show_options,
};

// Creates the two caches that mounts need. If the second fails the first is destroyed again, so a
// failed start leaves nothing behind.
int __init init_fat_fs()
{
	int err = fat_cache_init();
	if (err)
		return err;
	err = fat_inode_cache_init();
	if (err)
		fat_cache_destroy();
	return err;
}
// Before the front ends register their types.
core_initcall(init_fat_fs);

} // namespace

// Fills a new superblock from the volume in a fixed order: options, boot sector checks, block
// size, geometry, FSINFO, character tables and last the root inode. Each step uses what the
// earlier ones stored in the info structure. Returns 0, or a negative error after releasing all it
// had acquired; silent drops the messages about a volume that is simply not FAT, while read errors
// are still logged.
int fat_fill_super(superblock* sb, void* data, int silent, const inode_operations* fs_dir_inode_ops, int isvfat)
{
	inode* root_inode = nullptr;
	// Releases the boot sector's buffer on every way out, so the error path has no brelse for it.
	bh_ref bh;
	int debug, error;
	u16 logical_sector_size;
	u32 total_sectors, total_clusters, fat_clusters, rootdir_sectors;
	char buf[50];
	// The memory must come zeroed: the error path tests nls_io and nls_disk, which stay null until
	// the tables are loaded.
	auto* s = kzalloc_obj<fat_sb_info>(GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	sb->s_fs_info = s;
	sb->s_flags |= MF_NODIRATIME;
	sb->s_magic = MSDOS_SUPER_MAGIC;
	sb->s_ops = &fat_sops;
	sb->s_export_ops = &fat_export_ops;
	s->dir_ops = fs_dir_inode_ops;
	mutex_init(&s->fat_lock);
	mutex_init(&s->mirror_lock);
	spin_lock_init(&s->inode_hash_lock);
	{
		spin_guard g(&s->inode_hash_lock);
		for (auto& h : s->inode_hashtable)
			INIT_LIST_HEAD(&h);
	}
	error = parse_options(static_cast<char*>(data), isvfat, silent, &debug, &s->options);
	if (error)
		goto out_fail;
	// Stands for every plain jump to out_fail until the character tables are loaded; out_invalid
	// replaces it with -EINVAL.
	error = -EIO;
	// The sector size is not known yet, so the boot sector is first read with the smallest block
	// the device allows, at least 512 bytes. The fields checked below lie within those bytes.
	sb_min_blocksize(sb, 512);
	bh = bh_ref::adopt(sb_bread(sb, 0));
	if (!bh) {
		printk("<3>FAT: unable to read boot sector\n");
		goto out_fail;
	}
	{
		// The pointer lives in its own block because it goes stale when the buffer is read again,
		// and because a goto may not jump forward past an initialised variable that is still in
		// scope.
		const u8* b = reinterpret_cast<const u8*>(bh->b_addr);
		u16 reserved = get_le16u(b + fat_boot::RESERVED);
		u8 fats = b[fat_boot::FATS];
		u8 media = b[fat_boot::MEDIA];
		u8 sec_per_clus = b[fat_boot::SEC_PER_CLUS];
		if (!reserved) {
			if (!silent)
				printk("<3>FAT: bogus number of reserved sectors\n");
			goto out_invalid;
		}
		if (!fats) {
			if (!silent)
				printk("<3>FAT: bogus number of FAT structure\n");
			goto out_invalid;
		}
		// The accepted media bytes are 0xF0 and 0xF8 to 0xFF, a cheap test that sorts out many
		// boot sectors that are not FAT.
		if (media != 0xF0 && media < 0xF8) {
			if (!silent)
				printk("<3>FAT: invalid media value (0x%02x)\n", media);
			goto out_invalid;
		}
		logical_sector_size = get_le16u(b + fat_boot::SECTOR_SIZE);
		// x & (x - 1) is zero only for a power of two: 1536 & 1535 leaves 1024 and is refused.
		// That leaves 512, 1024, 2048 and 4096.
		if (!logical_sector_size || (logical_sector_size & (logical_sector_size - 1)) || logical_sector_size < 512 ||
		    logical_sector_size > 4096) {
			if (!silent)
				printk("<3>FAT: bogus logical sector size %u\n", logical_sector_size);
			goto out_invalid;
		}
		s->sec_per_clus = sec_per_clus;
		// The cluster size must be a power of two as well, since cluster_bits below turns it into
		// a shift.
		if (!sec_per_clus || (sec_per_clus & (sec_per_clus - 1))) {
			if (!silent)
				printk("<3>FAT: bogus sectors per cluster %u\n", sec_per_clus);
			goto out_invalid;
		}
	}
	// The block size cannot go below what the device can transfer, so a smaller FAT sector cannot
	// be addressed as a block.
	if (logical_sector_size < sb->s_blocksize) {
		printk("<3>FAT: logical sector size too small for device (logical sector size = %u)\n",
			logical_sector_size);
		goto out_fail;
	}
	if (logical_sector_size > sb->s_blocksize) {
		bh.reset();   // the block size changes under it
		if (!sb_set_blocksize(sb, logical_sector_size)) {
			printk("<3>FAT: unable to set blocksize %u\n", logical_sector_size);
			goto out_fail;
		}
		bh = bh_ref::adopt(sb_bread(sb, 0));
		if (!bh) {
			printk("<3>FAT: unable to read boot sector (logical sector size = %lu)\n",
				static_cast<unsigned long>(sb->s_blocksize));
			goto out_fail;
		}
	}
	{
		const u8* b = reinterpret_cast<const u8*>(bh->b_addr);
		// From here the block size equals the logical sector size, so sector numbers from the boot
		// sector serve as block numbers directly.
		s->cluster_size = sb->s_blocksize * s->sec_per_clus;
		// fls counts bits from 1, so a 4096-byte cluster gives 13 - 1 = 12.
		s->cluster_bits = static_cast<u16>(fls(static_cast<int>(s->cluster_size)) - 1);
		s->fats = b[fat_boot::FATS];
		s->fat_bits = 0;
		s->fat_start = get_le16u(b + fat_boot::RESERVED);
		s->fat_length = get_le16u(b + fat_boot::FAT_LENGTH);
		s->root_cluster = 0;
		{
			mutex_guard g(&s->fat_lock);
			// Starts as unknown; only a FAT32 volume with a valid FSINFO sector replaces it below.
			s->free_clusters = 0xFFFFFFFFu;
			s->free_clus_valid = false;
			s->prev_free = FAT_START_ENT;
		}
		// FAT32 is recognised by a 16-bit table length of zero with a nonzero 32-bit one. The
		// choice between FAT12 and FAT16 has to wait for the cluster count.
		if (!s->fat_length && get_le32u(b + fat_boot::FAT32_LENGTH)) {
			s->fat_bits = 32;
			s->fat_length = get_le32u(b + fat_boot::FAT32_LENGTH);
			s->root_cluster = get_le32u(b + fat_boot::ROOT_CLUSTER);
			sb->s_maxbytes = 0xFFFFFFFF;
			s->fsinfo_sector = get_le16u(b + fat_boot::INFO_SECTOR);
			// Sector 0 is the boot sector itself, so a zero here means the field was not filled in
			// and the usual place, sector 1, is used.
			if (s->fsinfo_sector == 0)
				s->fsinfo_sector = 1;
			buffer_head* fsinfo_bh = sb_bread(sb, s->fsinfo_sector);
			if (!fsinfo_bh) {
				printk("<3>FAT: bread failed, FSINFO block (sector = %lu)\n",
					static_cast<unsigned long>(s->fsinfo_sector));
				goto out_fail;
			}
			const u8* fi = reinterpret_cast<const u8*>(fsinfo_bh->b_addr);
			u32 sig1 = get_le32u(fi + fat_fsinfo::SIG1), sig2 = get_le32u(fi + fat_fsinfo::SIG2);
			// A bad signature costs only the stored counters and the mount goes on, whereas an
			// unreadable sector fails it.
			if (sig1 != fat_fsinfo::SIGNATURE1 || sig2 != fat_fsinfo::SIGNATURE2) {
				printk("<4>FAT: Invalid FSINFO signature: 0x%08x, 0x%08x (sector = %lu)\n", sig1, sig2,
					static_cast<unsigned long>(s->fsinfo_sector));
			} else {
				mutex_guard g(&s->fat_lock);
				// The stored count may be out of date, so it is taken as valid only if the mount
				// asked for that.
				if (s->options.usefree)
					s->free_clus_valid = true;
				s->free_clusters = get_le32u(fi + fat_fsinfo::FREE_CLUSTERS);
				s->prev_free = get_le32u(fi + fat_fsinfo::NEXT_CLUSTER);
			}
			brelse(fsinfo_bh);
		} else {
			sb->s_maxbytes = 0xFFFFFFFF;
		}
		s->dir_per_block = static_cast<int>(sb->s_blocksize / sizeof(msdos_dir_entry));
		s->dir_per_block_bits = fls(s->dir_per_block) - 1;
		// The fixed root directory follows the last table copy. With 1 reserved sector and 2
		// tables of 9 sectors it starts at sector 19.
		s->dir_start = s->fat_start + s->fats * s->fat_length;
		s->dir_entries = get_le16u(b + fat_boot::DIR_ENTRIES);
		// The root directory must fill whole blocks; the mask works because a block holds a power
		// of two of entries. 224 entries at 16 a block pass and make 14 sectors.
		if (s->dir_entries & (s->dir_per_block - 1)) {
			if (!silent)
				printk("<3>FAT: bogus directroy-entries per block (%u)\n", s->dir_entries);
			goto out_invalid;
		}
		rootdir_sectors = s->dir_entries * static_cast<u32>(sizeof(msdos_dir_entry)) / sb->s_blocksize;
		s->data_start = s->dir_start + rootdir_sectors;
		// The 16-bit count is zero when the volume is too large for it, and the 32-bit field then
		// holds the size.
		total_sectors = get_le16u(b + fat_boot::SECTORS);
		if (total_sectors == 0)
			total_sectors = get_le32u(b + fat_boot::TOTAL_SECT);
		// The comparison keeps the unsigned subtraction from wrapping. 2880 sectors with data
		// starting at 33 and one sector a cluster give 2847 clusters.
		total_clusters = total_sectors > s->data_start ? (total_sectors - s->data_start) / s->sec_per_clus : 0;
		// Decided from the clusters the volume has room for, before that number is cut to the size
		// of the table.
		if (s->fat_bits != 32)
			s->fat_bits = total_clusters > MAX_FAT12 ? 16 : 12;
		// The table may describe fewer clusters than the volume holds.
		fat_clusters = static_cast<u32>(static_cast<u64>(s->fat_length) * sb->s_blocksize * 8 / s->fat_bits);
		// The first two table entries stand for no cluster; the minimum of 2 keeps the
		// subtractions below from wrapping. A table of 9 sectors of 512 bytes with 12-bit entries
		// has 3072 entries, enough for 3070 clusters.
		if (fat_clusters < 2)
			fat_clusters = 2;
		if (total_clusters > fat_clusters - 2)
			total_clusters = fat_clusters - 2;
		u32 bound = is_fat32(s) ? MAX_FAT32 : is_fat16(s) ? MAX_FAT16 : MAX_FAT12;
		if (total_clusters > bound) {
			if (!silent)
				printk("<3>FAT: count of clusters too big (%u)\n", total_clusters);
			goto out_invalid;
		}
		// One past the highest valid cluster number, and therefore never zero, which the modulo
		// below relies on.
		s->max_cluster = total_clusters + FAT_START_ENT;
		{
			mutex_guard g(&s->fat_lock);
			// More free clusters than the volume has cannot be true, so the count goes back to
			// unknown.
			if (s->free_clusters != 0xFFFFFFFFu && total_clusters < s->free_clusters)
				s->free_clusters = 0xFFFFFFFFu;
			// The hint comes from disk and may be any number. With max_cluster 1000, 2500 becomes
			// 500, and a result below the first data cluster is raised to it.
			s->prev_free %= s->max_cluster;
			if (s->prev_free < FAT_START_ENT)
				s->prev_free = FAT_START_ENT;
		}
	}
	bh.reset();
	fat_ent_access_init(sb);
	// The tables are looked up by name, so code page 437 is requested as "cp437".
	snprintf(buf, sizeof(buf), "cp%d", s->options.codepage);
	s->nls_disk = load_nls(buf);
	if (!s->nls_disk) {
		printk("<3>FAT: codepage %s not found\n", buf);
		error = -EINVAL;
		goto out_fail;
	}
	if (s->options.isvfat) {
		s->nls_io = load_nls(s->options.iocharset);
		if (!s->nls_io) {
			printk("<3>FAT: IO charset %s not found\n", s->options.iocharset);
			error = -EINVAL;
			goto out_fail;
		}
	}
	fat_note_ascii_tables(s);
	error = -ENOMEM;
	root_inode = new_inode(sb);
	if (!root_inode)
		goto out_fail;
	// The root has no directory entry to take a number from, so it gets a fixed one and is put
	// into the inode hash by hand below.
	root_inode->i_ino = MSDOS_ROOT_INO;
	error = fat_read_root(root_inode);
	if (error < 0)
		goto out_fail;
	__insert_inode_hash(root_inode, MSDOS_ROOT_INO);
	// On success the root dentry owns the inode reference; on failure it is still held here, and
	// out_fail drops it.
	sb->s_root = d_alloc_root(root_inode);
	if (!sb->s_root) {
		printk("<3>FAT: get root inode failed\n");
		error = -ENOMEM;
		goto out_fail;
	}
	return 0;
// For volumes whose contents rule out a mount; falls through to the common cleanup.
out_invalid:
	error = -EINVAL;
	if (!silent)
		printk("<6>VFS: Can't find a valid FAT filesystem on dev %s.\n", sb->s_id);
out_fail:
	// The root inode goes first, while s_fs_info still points at the info structure that releasing
	// a FAT inode may use.
	if (root_inode)
		iput(root_inode);
	if (s->nls_io)
		unload_nls(s->nls_io);
	if (s->nls_disk)
		unload_nls(s->nls_disk);
	if (s->options.iocharset != fat_default_iocharset)
		kfree(s->options.iocharset);
	sb->s_fs_info = nullptr;
	kfree(s);
	return error;
}
