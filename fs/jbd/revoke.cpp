// Revoke records: blocks freed by a transaction must not be replayed from
// an older one.  At run time they live in the current of two hash tables
// and are written to the log with their transaction; during recovery the
// same tables collect the records read from the log.
#include <zuvex/errno.h>
#include <zuvex/jbd.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/highmem.h>
#include <zuvex/mmzone.h>
#include "jbd_internal.h"

namespace {

kmem_cache* revoke_record_cache;
kmem_cache* revoke_table_cache;

list_head* chain_of(jbd_revoke_table* t, u32 block)
{
	return &t->hash_table[journal_revoke_hash(block, t->hash_shift, t->hash_size)];
}

} // namespace

int journal_revoke_caches_init()
{
	BUG_ON(revoke_record_cache || revoke_table_cache);
	revoke_record_cache = kmem_cache_create("revoke_record", sizeof(jbd_revoke_record), 0,
		SLAB_HW_ALIGN | SLAB_RECLAIM_COUNTED, nullptr);
	if (!revoke_record_cache)
		return -ENOMEM;
	revoke_table_cache = kmem_cache_create("revoke_table", sizeof(jbd_revoke_table), 0, 0, nullptr);
	if (!revoke_table_cache) {
		kmem_cache_destroy(revoke_record_cache);
		revoke_record_cache = nullptr;
		return -ENOMEM;
	}
	return 0;
}

void journal_revoke_caches_destroy()
{
	if (revoke_record_cache)
		kmem_cache_destroy(revoke_record_cache);
	if (revoke_table_cache)
		kmem_cache_destroy(revoke_table_cache);
	revoke_record_cache = revoke_table_cache = nullptr;
}

jbd_revoke_table* journal_revoke_table_alloc(int hash_size)
{
	auto* t = kmem_cache_zalloc_obj<jbd_revoke_table>(revoke_table_cache, GFP_KERNEL);
	if (!t)
		return nullptr;
	int shift = 0;
	while ((1 << shift) < hash_size)
		shift++;
	t->hash_size = hash_size;
	t->hash_shift = shift;
	t->hash_table = static_cast<list_head*>(kmalloc(hash_size * sizeof(list_head), GFP_KERNEL));
	if (!t->hash_table) {
		kmem_cache_free(revoke_table_cache, t);
		return nullptr;
	}
	for (int i = 0; i < hash_size; i++)
		INIT_LIST_HEAD(&t->hash_table[i]);
	return t;
}

void journal_revoke_table_free(jbd_revoke_table* t)
{
	for (int i = 0; i < t->hash_size; i++)
		BUG_ON(!list_empty(&t->hash_table[i]));
	kfree(t->hash_table);
	kmem_cache_free(revoke_table_cache, t);
}

int journal_revoke_init(jbd_journal* j, int hash_size)
{
	BUG_ON(hash_size <= 0 || (hash_size & (hash_size - 1)));
	BUG_ON(j->j_revoke_table[0] || j->j_revoke_table[1]);
	j->j_revoke_table[0] = journal_revoke_table_alloc(hash_size);
	if (!j->j_revoke_table[0])
		return -ENOMEM;
	j->j_revoke_table[1] = journal_revoke_table_alloc(hash_size);
	if (!j->j_revoke_table[1]) {
		journal_revoke_table_free(j->j_revoke_table[0]);
		j->j_revoke_table[0] = nullptr;
		return -ENOMEM;
	}
	j->j_revoke = j->j_revoke_table[1];
	return 0;
}

void journal_revoke_destroy(jbd_journal* j)
{
	j->j_revoke = nullptr;
	for (auto*& t : j->j_revoke_table) {
		if (t)
			journal_revoke_table_free(t);
		t = nullptr;
	}
}

int journal_revoke_insert(jbd_journal* j, u32 blocknr, u32 seq)
{
	jbd_revoke_record* r;
	while (!(r = kmem_cache_alloc_obj<jbd_revoke_record>(revoke_record_cache, GFP_STD_NOFS)))
		yield();
	r->sequence = seq;
	r->blocknr = blocknr;
	spin_guard g(&j->j_revoke_lock);
	list_add(&r->hash, chain_of(j->j_revoke, blocknr));
	return 0;
}

jbd_revoke_record* journal_revoke_find(jbd_journal* j, u32 blocknr)
{
	spin_guard g(&j->j_revoke_lock);
	list_head* chain = chain_of(j->j_revoke, blocknr);
	for (list_head* p = chain->next; p != chain; p = p->next) {
		auto* r = list_entry(p, &jbd_revoke_record::hash);
		if (r->blocknr == blocknr)
			return r;
	}
	return nullptr;
}

int journal_revoke(journal_handle* h, u32 blocknr, buffer_head* bh_in)
{
	jbd_journal* j = h->h_transaction->t_journal;
	if (!journal_set_features(j, 0, 0, JBD_FEATURE_INCOMPAT_REVOKE))
		BUG();
	// The caller's buffer, or else the cached one looked up (and held)
	// here.
	bh_ref found;
	buffer_head* bh = bh_in;
	if (!bh) {
		found = bh_ref::adopt(__find_get_block(j->j_fs_dev, blocknr, j->j_blocksize));
		bh = found.get();
	}
	if (bh) {
		if (jbd_bh_test(bh, BH_Revoked)) {
			printk("<3>EXT3-fs unexpected failure: %s;\n", "!buffer_revoked(bh)");
			printk("<3>inconsistent data on disk\n");
			return -EIO;
		}
		jbd_bh_set(bh, BH_Revoked);
		jbd_bh_set(bh, BH_RevokeValid);
		if (bh_in)
			(void)journal_forget(h, bh_in);
		found.reset();
	}
	return journal_revoke_insert(j, blocknr, h->h_transaction->t_tid);
}

int journal_revoke_cancel(journal_handle* h, journal_head* jh)
{
	jbd_journal* j = h->h_transaction->t_journal;
	buffer_head* bh = jh2bh(jh);
	bool need_cancel;
	if (jbd_bh_test_set(bh, BH_RevokeValid))
		need_cancel = jbd_bh_test_clear(bh, BH_Revoked);
	else {
		need_cancel = true;
		jbd_bh_clear(bh, BH_Revoked);
	}
	int did = 0;
	if (need_cancel) {
		if (jbd_revoke_record* r = journal_revoke_find(j, bh->b_blocknr)) {
			{
				spin_guard g(&j->j_revoke_lock);
				list_del(&r->hash);
			}
			kmem_cache_free(revoke_record_cache, r);
			did = 1;
		}
		// Another cache alias of the same block must not keep a stale mark.
		// A device-cache buffer carries the mark only while its block has a
		// record in the current table: the revoke that marks it inserts
		// one, the commit clears the marks of the table it takes before
		// the switch, and the cancel that removes a record clears the
		// alias here.  Without a record there is no mark to clear, and the
		// look-up (a miss for nearly every block journalled) is spared.
		if (did) {
			if (buffer_head* other = __find_get_block(bh->b_device, bh->b_blocknr, bh->b_size)) {
				if (other != bh)
					jbd_bh_clear(other, BH_Revoked);
				__brelse(other);
			}
		}
	}
	return did;
}

void journal_revoke_clear_marks(jbd_journal* j)
{
	// A buffer's revoked mark guards against a second revoke within the
	// transaction that revoked it.  Once that transaction commits its record
	// goes to the log, and the block may come back as file data, which takes
	// no journal access and so never clears the mark: a later free of it as
	// metadata, in a new transaction, would find the old mark and abort the
	// journal as damage.  The marks go when their table is handed to the
	// commit, while no handle runs.
	jbd_revoke_table* t = j->j_revoke;
	for (int i = 0; i < t->hash_size; i++) {
		list_for_each(pos, &t->hash_table[i]) {
			auto* r = container_of(pos, &jbd_revoke_record::hash);
			if (buffer_head* bh = __find_get_block(j->j_fs_dev, r->blocknr, j->j_blocksize)) {
				jbd_bh_clear(bh, BH_Revoked);
				__brelse(bh);
			}
		}
	}
}

void journal_revoke_table_switch(jbd_journal* j)
{
	j->j_revoke = j->j_revoke == j->j_revoke_table[0] ? j->j_revoke_table[1] : j->j_revoke_table[0];
	for (int i = 0; i < j->j_revoke->hash_size; i++)
		INIT_LIST_HEAD(&j->j_revoke->hash_table[i]);
}

void journal_revoke_block_flush(jbd_journal* j, journal_head* descriptor, int offset)
{
	buffer_head* bh = jh2bh(descriptor);
	if (j->j_flags & JBD_ABORT) {
		// The block stays on the log control list: the commit's wait
		// releases it there, once.
		return;
	}
	reinterpret_cast<jbd_revoke_header*>(bh->b_addr)->r_count = jbd_be32(offset);
	jbd_bh_set(bh, BH_JWrite);
	lock_buffer(bh);
	bh_clear(bh, BH_Dirty);
	bh->b_done = journal_buffer_write_done;
	(void)submit_bh(WRITE, bh);
}

void journal_revoke_write_records(jbd_journal* j, jbd_transaction* t)
{
	jbd_revoke_table* table = j->j_revoke == j->j_revoke_table[0] ? j->j_revoke_table[1] : j->j_revoke_table[0];
	journal_head* descriptor = nullptr;
	int offset = 0;
	for (int i = 0; i < table->hash_size; i++) {
		list_head* chain = &table->hash_table[i];
		while (!list_empty(chain)) {
			auto* r = list_entry(chain->next, &jbd_revoke_record::hash);
			if (!(j->j_flags & JBD_ABORT)) {
				if (descriptor && offset == j->j_blocksize) {
					journal_revoke_block_flush(j, descriptor, offset);
					descriptor = nullptr;
				}
				if (!descriptor) {
					descriptor = journal_log_descriptor_get(j);
					if (descriptor) {
						auto* hdr = reinterpret_cast<jbd_header*>(jh2bh(descriptor)->b_addr);
						hdr->h_magic = jbd_be32(JBD_MAGIC);
						hdr->h_blocktype = jbd_be32(JBD_REVOKE_BLOCK);
						hdr->h_sequence = jbd_be32(t->t_tid);
						journal_buffer_file_locked(descriptor, t, BJ_LogCtl);
						offset = sizeof(jbd_revoke_header);
					}
				}
				if (descriptor) {
					*reinterpret_cast<u32*>(jh2bh(descriptor)->b_addr + offset) = jbd_be32(r->blocknr);
					offset += 4;
				}
			}
			{
				spin_guard g(&j->j_revoke_lock);
				list_del(&r->hash);
			}
			kmem_cache_free(revoke_record_cache, r);
		}
	}
	if (descriptor)
		journal_revoke_block_flush(j, descriptor, offset);
}

int journal_revoke_set(jbd_journal* j, u32 blocknr, u32 seq)
{
	if (jbd_revoke_record* r = journal_revoke_find(j, blocknr)) {
		if (tid_gt(seq, r->sequence))
			r->sequence = seq;
		return 0;
	}
	return journal_revoke_insert(j, blocknr, seq);
}

int journal_revoke_test(jbd_journal* j, u32 blocknr, u32 seq)
{
	jbd_revoke_record* r = journal_revoke_find(j, blocknr);
	return r && !tid_gt(seq, r->sequence);
}

void journal_revoke_clear(jbd_journal* j)
{
	jbd_revoke_table* t = j->j_revoke;
	for (int i = 0; i < t->hash_size; i++) {
		list_head* chain = &t->hash_table[i];
		while (!list_empty(chain)) {
			auto* r = list_entry(chain->next, &jbd_revoke_record::hash);
			list_del(&r->hash);
			kmem_cache_free(revoke_record_cache, r);
		}
	}
}
