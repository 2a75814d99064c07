// The ext3 error path: reports, the errors= behaviour, and the decoding of
// error numbers.  Writes go through the journal, which this read-only
// build does not open, so a report on a read-only mount only records the
// errors bit in memory.
#include <zuvex/errno.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include "ext3.h"

namespace {

// Records the error; a writable mount would then apply errors=.
void ext3_fs_error_handle(superblock* sb)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	sbi->s_mount_state |= EXT3_ERROR_FS;
	sbi->s_es->s_state |= EXT3_ERROR_FS;
	if (sb->s_flags & MF_RDONLY)
		return;
	// Read-write mounts are refused, so nothing below is reached yet.
	if (ext3_test_opt(sb, EXT3_MOUNT_ERRORS_RO)) {
		printk("<2>Remounting filesystem read-only\n");
		sb->s_flags |= MF_RDONLY;
	}
	if (ext3_test_opt(sb, EXT3_MOUNT_ERRORS_PANIC))
		panic("EXT3-fs (device %s): panic forced after error\n", sb->s_id);
}

void report(const char* head, superblock* sb, const char* function, const char* fmt, va_list args)
{
	char msg[256];
	vsnprintf(msg, sizeof(msg), fmt, args);
	printk("%s (device %s): %s: %s\n", head, sb->s_id, function, msg);
}

} // namespace

void ext3_fs_error(superblock* sb, const char* function, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	report("<2>EXT3-fs error", sb, function, fmt, args);
	va_end(args);
	ext3_fs_error_handle(sb);
}

void ext3_fs_warning(superblock* sb, const char* function, const char* fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	report("<4>EXT3-fs warning", sb, function, fmt, args);
	va_end(args);
}

const char* ext3_error_text(superblock* sb, int err, char buf[16])
{
	switch (err) {
	case -EIO:
		return "IO failure";
	case -ENOMEM:
		return "Out of memory";
	case -EROFS:
		// No journal is opened here, so none can have aborted.
		return sb ? "Readonly filesystem" : "Journal has aborted";
	default:
		if (!buf)
			return nullptr;
		snprintf(buf, 16, "error %d", -err);
		return buf;
	}
}

void ext3_std_error_report(superblock* sb, const char* function, int err)
{
	// A read-only filesystem refusing a change is expected, not an error.
	if (err == -EROFS && (sb->s_flags & MF_RDONLY))
		return;
	char buf[16];
	printk("<2>EXT3-fs error (device %s) in %s: %s\n", sb->s_id, function, ext3_error_text(sb, err, buf));
	ext3_fs_error_handle(sb);
}
