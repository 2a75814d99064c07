// The ext3 error path (reports, the errors= behaviour, aborts, the
// decoding of error numbers) and the journal handles every change runs
// in: start and stop with the read-only and aborted-journal rules, the
// wrappers of the journal's buffer calls, and the credit counts.
#include <zuvex/errno.h>
#include <zuvex/jbd.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include "ext3.h"

namespace {

// Follows every reported error. The error bit goes into the mount state and the superblock image
// first, even on a read-only mount, where nothing further is done.
void ext3_fs_error_handle(superblock* sb)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_super_block* es = sbi->s_es;
	sbi->s_mount_state |= EXT3_ERROR_FS;
	es->s_state |= EXT3_ERROR_FS;
	if (sb->s_flags & MF_RDONLY)
		return;
	// Without errors=continue the journal is aborted, whether the mount then turns read-only or
	// panics.
	if (!ext3_test_opt(sb, EXT3_MOUNT_ERRORS_CONT)) {
		sbi->s_mount_opt |= EXT3_MOUNT_ABORT;
		if (sbi->s_journal)
			journal_abort(sbi->s_journal, -EIO);
	}
	if (ext3_test_opt(sb, EXT3_MOUNT_ERRORS_RO)) {
		printk("<2>Remounting filesystem read-only\n");
		sb->s_flags |= MF_RDONLY;
	}
	// Written before the panic below, which does not return, so that the image carrying the error
	// bit is handed over first.
	ext3_super_write(sb, es, 1);
	if (ext3_test_opt(sb, EXT3_MOUNT_ERRORS_PANIC))
		panic("EXT3-fs (device %s): panic forced after error\n", sb->s_id);
}

// Formats into a fixed buffer: a message longer than 255 characters is cut, not overrun.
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

// For a filesystem that cannot go on: unlike ext3_fs_error it turns the mount read-only whatever
// the errors= option, and it tests for panic before the read-only return. It does not write the
// superblock.
void ext3_abort(superblock* sb, const char* function, const char* fmt, ...)
{
	printk("<2>ext3_abort called.\n");
	va_list args;
	va_start(args, fmt);
	report("<2>EXT3-fs error", sb, function, fmt, args);
	va_end(args);
	if (ext3_test_opt(sb, EXT3_MOUNT_ERRORS_PANIC))
		panic("EXT3-fs panic from previous error\n");
	if (sb->s_flags & MF_RDONLY)
		return;
	printk("<2>Remounting filesystem read-only\n");
	ext3_mount_info* sbi = EXT3_SB(sb);
	sbi->s_mount_state |= EXT3_ERROR_FS;
	sb->s_flags |= MF_RDONLY;
	sbi->s_mount_opt |= EXT3_MOUNT_ABORT;
	if (sbi->s_journal)
		journal_abort(sbi->s_journal, -EIO);
}

// Returns a constant string or buf, so the result may live no longer than the caller's buffer.
// Other errors are written as numbers, -28 giving "error 28"; without a buffer they yield null.
const char* ext3_error_text(superblock* sb, int err, char buf[16])
{
	switch (err) {
	case -EIO:
		return "IO failure";
	case -ENOMEM:
		return "Out of memory";
	case -EROFS:
		// A null sb, as ext3_handle_abort_report passes, is taken to mean an aborted journal.
		if (!sb || (EXT3_SB(sb)->s_journal && (EXT3_SB(sb)->s_journal->j_flags & JBD_ABORT)))
			return "Journal has aborted";
		return "Readonly filesystem";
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
	if (err == -EROFS && !journal_current_handle() && (sb->s_flags & MF_RDONLY))
		return;
	char buf[16];
	printk("<2>EXT3-fs error (device %s) in %s: %s\n", sb->s_id, function, ext3_error_text(sb, err, buf));
	ext3_fs_error_handle(sb);
}

// The first error stays in h_err, where ext3_journal_stop_handle picks it up. The message appears
// once per handle, and not at all if the journal is already aborted.
void ext3_handle_abort_report(const char* caller, const char* err_fn, journal_handle* handle, int err)
{
	if (!handle->h_err)
		handle->h_err = err;
	if ((handle->h_flags & JH_ABORTED) || (handle->h_transaction->t_journal->j_flags & JBD_ABORT))
		return;
	char buf[16];
	printk("<3>%s: aborting transaction: %s in %s\n", caller, ext3_error_text(nullptr, err, buf), err_fn);
	handle->h_flags |= JH_ABORTED;
}

// Failures come back as error pointers, not null. The read-only test is first, so once ext3_abort
// has set MF_RDONLY, later starts end there without another report.
journal_handle* ext3_journal_start_sb(superblock* sb, int nblocks)
{
	if (sb->s_flags & MF_RDONLY)
		return ERR_PTR<journal_handle>(-EROFS);
	jbd_journal* journal = EXT3_SB(sb)->s_journal;
	// A journal aborted underneath: the filesystem follows it read-only.
	if (journal->j_flags & JBD_ABORT) {
		ext3_abort(sb, "ext3_journal_start_sb", "Detected aborted journal");
		return ERR_PTR<journal_handle>(-EROFS);
	}
	return journal_start(journal, nblocks);
}

int ext3_journal_stop_handle(const char* where, journal_handle* handle)
{
	// sb and h_err are taken before journal_stop, which ends the handle; it must not be touched
	// afterwards. An error recorded in the handle wins over the one from stopping it.
	superblock* sb = static_cast<superblock*>(handle->h_transaction->t_journal->j_private);
	int err = handle->h_err;
	const int rc = journal_stop(handle);
	if (!err)
		err = rc;
	if (err)
		ext3_std_error_report(sb, where, err);
	return err;
}

int ext3_journal_force(superblock* sb)
{
	if (sb->s_flags & MF_RDONLY)
		return 0;
	// Cleared before the commit, so that a mark set while the commit runs is kept.
	sb->s_dirty_flag = 0;
	return journal_force_commit(EXT3_SB(sb)->s_journal);
}

namespace {

// Passes the journal call's result through unchanged, first marking the handle aborted if it is an
// error. The call itself has already run, as the argument err.
int wrapped(const char* where, const char* fn, journal_handle* h, int err)
{
	if (err)
		ext3_handle_abort_report(where, fn, h, err);
	return err;
}

} // namespace

int __ext3_journal_get_undo_access(const char* where, journal_handle* h, buffer_head* bh)
{
	return wrapped(where, "__ext3_journal_get_undo_access", h, journal_get_undo_access(h, bh));
}

int __ext3_journal_get_write_access(const char* where, journal_handle* h, buffer_head* bh)
{
	return wrapped(where, "__ext3_journal_get_write_access", h, journal_get_write_access(h, bh));
}

int __ext3_journal_forget(const char* where, journal_handle* h, buffer_head* bh)
{
	return wrapped(where, "__ext3_journal_forget", h, journal_forget(h, bh));
}

int __ext3_journal_revoke(const char* where, journal_handle* h, u32 blocknr, buffer_head* bh)
{
	return wrapped(where, "__ext3_journal_revoke", h, journal_revoke(h, blocknr, bh));
}

int __ext3_journal_get_create_access(const char* where, journal_handle* h, buffer_head* bh)
{
	return wrapped(where, "__ext3_journal_get_create_access", h, journal_get_create_access(h, bh));
}

int __ext3_journal_dirty_metadata(const char* where, journal_handle* h, buffer_head* bh)
{
	return wrapped(where, "__ext3_journal_dirty_metadata", h, journal_dirty_metadata(h, bh));
}

int ext3_journal_dirty_data(journal_handle* h, buffer_head* bh)
{
	return wrapped("ext3_journal_dirty_data", "ext3_journal_dirty_data", h, journal_dirty_data(h, bh));
}

void ext3_journal_release_buffer(journal_handle* h, buffer_head* bh) { journal_release_buffer(h, bh); }

// Looks at this handle alone; ext3_journal_aborted answers for the whole journal.
bool ext3_handle_valid(journal_handle* h) { return !(h->h_flags & JH_ABORTED); }

bool ext3_journal_aborted(superblock* sb)
{
	jbd_journal* j = EXT3_SB(sb)->s_journal;
	return j && (j->j_flags & JBD_ABORT);
}

void ext3_handle_sync(journal_handle* h) { h->h_flags |= JH_SYNC; }

// Data of anything but a regular file goes through the journal in every mode. For regular files
// the mount's mode or the inode's own flag can ask for it.
bool ext3_should_journal_data(inode* ino)
{
	if (!S_ISREG(ino->i_mode))
		return true;
	// The mode is a two-bit field and must be compared under its mask: writeback is 0xC00, which
	// contains the journal mode's 0x400, so testing that bit alone would match both.
	if ((EXT3_SB(ino->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_JOURNAL_DATA)
		return true;
	return EXT3_I(ino)->i_flags & EXT3_JOURNAL_DATA_FL;
}

bool ext3_should_order_data(inode* ino)
{
	return !ext3_should_journal_data(ino) &&
		(EXT3_SB(ino->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_ORDERED_DATA;
}

bool ext3_should_writeback_data(inode* ino)
{
	return !ext3_should_journal_data(ino) &&
		(EXT3_SB(ino->i_sb)->s_mount_opt & EXT3_MOUNT_DATA_FLAGS) == EXT3_MOUNT_WRITEBACK_DATA;
}

bool ext3_inode_is_sync(inode* ino)
{
	return (EXT3_I(ino)->i_flags & EXT3_SYNC_FL) || (ino->i_sb->s_flags & MF_SYNCHRONOUS);
}

// Counts the blocks of a 4096-byte page plus the indirect blocks that map them. With 4 KiB blocks
// bpp is 1 and indirects 3, giving 2 * 4 + 2 = 10 credits, or 3 * 4 + 2 = 14 when data is
// journalled; with 1 KiB blocks it is 16 or 23.
int ext3_page_write_credits(inode* ino)
{
	const int bpp = 4096 >> ino->i_blkbits;
	const int indirects = (EXT3_NDIR_BLOCKS % bpp) ? 5 : 3;
	if (ext3_should_journal_data(ino))
		return 3 * (bpp + indirects) + 2;
	return 2 * (bpp + indirects) + 2;
}
