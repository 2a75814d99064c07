// What the files of the journal layer share among themselves only.
#pragma once
#include <zuvex/jbd.h>

extern kmem_cache* jbd_handle_cache;
extern kmem_cache* jbd_head_cache;

// Frozen and committed copies: a page each, so a log buffer can point at
// them as at any page.
[[nodiscard]] char* jbd_copy_alloc(jbd_journal* j);
void jbd_copy_free(char* p);

// Gives up every checkpoint buffer of an aborted journal that cannot write
// them home any more (destruction).
void journal_checkpoint_drop_all(jbd_journal* j);

// A log copy's temporary buffer head given back once written: kept as a
// spare for the next copy while the journal has room for it, else freed.
void jbd_log_copy_release(jbd_journal* j, buffer_head* bh);
// Frees the spares (destruction).
void jbd_log_spares_free(jbd_journal* j);

// The list word of transaction t for list kind k.
journal_head** jbd_list_of(jbd_transaction* t, int kind);
void jbd_transaction_free(jbd_transaction* t);

// A field another task changes while this one sleeps on a condition.
template <typename T>
inline T jbd_read_once(const T& v)
{
	return *static_cast<const volatile T*>(&v);
}

// Whether the last write of a data buffer failed.  Not being up to date is
// not enough: the journal also meets data buffers others hold locked
// without writing them (a read of the block, a write-back that looks at a
// buffer and passes it over, a truncation clearing it), and a block not
// read yet is no lost write.  Every write completion marks a failure with
// BH_Write_EIO, and each data write the journal starts clears it first.
inline bool jbd_data_write_lost(const buffer_head* bh)
{
	return !buffer_uptodate(bh) && bh_test(bh, BH_Write_EIO);
}

// The inode list of a transaction (under j_list_lock): ji joins t's,
// ji leaves its transaction's.
void jbd_inode_link(jbd_transaction* t, jbd_inode* ji);
void jbd_inode_unlink(jbd_inode* ji);
