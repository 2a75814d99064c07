// The journal on RAM disks: superblock checks and creation, handles and
// credits, the log a commit writes (descriptor groups, escaping, revoke
// and commit blocks, parsed back from the disk's bytes), recovery after a
// simulated crash (revoked and uncommitted blocks, a log that wraps),
// checkpointing, aborts on log write errors and refused barriers.
#include <zuvex/bdev.h>
#include <zuvex/bio.h>
#include <zuvex/buffer_head.h>
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/genhd.h>
#include <zuvex/jbd.h>
#include <zuvex/ktest.h>
#include <zuvex/pagemap.h>
#include <zuvex/pagevec.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/string.h>
#include <zuvex/vmalloc.h>
#include <zuvex/writeback.h>
#include <asm/timer.h>
#include "ktest_ramdisk.h"
#include "ktest_threads.h"
#include "log_capture.h"

namespace {

constexpr int BS = 1024;

u32 be(u32 v) { return jbd_be32(v); }

jbd_transaction* jbd_read_committing(jbd_journal* j)
{
	return *static_cast<jbd_transaction* volatile*>(&j->j_committing_transaction);
}

struct rig {
	ramdisk jr, fr;
	bdev* jd = nullptr;
	bdev* fd = nullptr;
	u32 jblocks = 0;
	int bs = BS;
	jbd_journal* j = nullptr;

	unsigned char* jblock(u32 b) { return jr.data + b * bs; }
	unsigned char* fblock(u32 b) { return fr.data + b * bs; }
};

// The superblock mke2fs writes on a journal device (start 0, log from 1).
void format_dev_journal(rig* r)
{
	memset(r->jr.data, 0, r->jblocks * r->bs);
	auto* sb = reinterpret_cast<jbd_superblock*>(r->jblock(0));
	sb->s_header.h_magic = be(JBD_MAGIC);
	sb->s_header.h_blocktype = be(JBD_SUPERBLOCK_V2);
	sb->s_blocksize = be(r->bs);
	sb->s_maxlen = be(r->jblocks);
	sb->s_first = be(1);
	sb->s_sequence = be(1);
	sb->s_nr_users = be(1);
}

bool rig_up(rig* r, int index, u32 jblocks, u32 fsblocks, int bs = BS)
{
	r->jblocks = jblocks;
	r->bs = bs;
	if (!ram_create(&r->jr, index, jblocks * (bs / 512), 1))
		return false;
	if (!ram_create(&r->fr, index + 1, fsblocks * (bs / 512), 1))
		return false;
	r->jd = open_whole(&r->jr);
	r->fd = open_whole(&r->fr);
	if (!r->jd || !r->fd || set_blocksize(r->jd, bs) || set_blocksize(r->fd, bs))
		return false;
	format_dev_journal(r);
	return true;
}

jbd_journal* rig_open(rig* r, int* err)
{
	r->j = journal_init_dev(r->jd, r->fd, 0, r->jblocks, r->bs);
	if (!r->j) {
		*err = -ENOMEM;
		return nullptr;
	}
	*err = journal_load(r->j);
	if (*err) {
		(void)journal_destroy(r->j);
		r->j = nullptr;
	}
	return r->j;
}

void rig_down(rig* r)
{
	if (r->j)
		(void)journal_destroy(r->j);
	r->j = nullptr;
	if (r->jd)
		(void)blkdev_put(r->jd, BLK_MODE_READ | BLK_MODE_WRITE);
	if (r->fd)
		(void)blkdev_put(r->fd, BLK_MODE_READ | BLK_MODE_WRITE);
	ram_destroy(&r->jr);
	ram_destroy(&r->fr);
}

// A block filled with the word v (its number mixed in), written in handle h.
int put_block(journal_handle* h, bdev* fd, u32 blk, u32 v)
{
	buffer_head* bh = __getblk(fd, blk, BS);
	if (!bh)
		return -ENOMEM;
	int err = journal_get_write_access(h, bh);
	if (!err) {
		u32* w = reinterpret_cast<u32*>(bh->b_addr);
		for (int i = 0; i < BS / 4; i++)
			w[i] = v ^ (blk << 16) ^ i;
		bh_set(bh, BH_Uptodate);
		err = journal_dirty_metadata(h, bh);
	}
	__brelse(bh);
	return err;
}

bool block_has(const unsigned char* p, u32 blk, u32 v)
{
	const u32* w = reinterpret_cast<const u32*>(p);
	for (int i = 0; i < BS / 4; i++)
		if (w[i] != (v ^ (blk << 16) ^ i))
			return false;
	return true;
}

bool block_zero(const unsigned char* p)
{
	for (int i = 0; i < BS; i++)
		if (p[i])
			return false;
	return true;
}

int stop_sync(journal_handle* h)
{
	h->h_flags |= JH_SYNC;
	return journal_stop(h);
}

// One transaction writing blocks [first, first + n) with value v.
int run_transaction(jbd_journal* j, bdev* fd, u32 first, u32 n, u32 v)
{
	journal_handle* h = journal_start(j, n);
	if (IS_ERR(h))
		return PTR_ERR(h);
	int err = 0;
	for (u32 b = first; b < first + n && !err; b++)
		err = put_block(h, fd, b, v);
	int e2 = stop_sync(h);
	return err ? err : e2;
}

// What a transaction left in the log, read back from the disk's bytes.
struct parsed_log {
	u32 revoked[16];
	int nrevoked;
	u32 revoke_count;
	int descriptors;
	u32 tag_block[400];
	u32 tag_flags[400];
	u32 tag_log[400];
	int ntags;
	bool first_tag_has_uuid;
	bool commit;
	u32 next;   // log block after the commit block
};

u32 wrap(rig* r, u32 p) { return p >= r->jblocks ? p - (r->jblocks - 1) : p; }

void parse_transaction(rig* r, u32 pos, u32 tid, parsed_log* out)
{
	*out = {};
	out->first_tag_has_uuid = true;
	for (;;) {
		auto* hdr = reinterpret_cast<jbd_header*>(r->jblock(pos));
		if (be(hdr->h_magic) != JBD_MAGIC || be(hdr->h_sequence) != tid)
			return;
		u32 type = be(hdr->h_blocktype);
		unsigned char* blk = r->jblock(pos);
		pos = wrap(r, pos + 1);
		if (type == JBD_REVOKE_BLOCK) {
			out->revoke_count = be(reinterpret_cast<jbd_revoke_header*>(blk)->r_count);
			for (u32 o = 16; o < out->revoke_count && out->nrevoked < 16; o += 4)
				out->revoked[out->nrevoked++] = be(*reinterpret_cast<u32*>(blk + o));
		} else if (type == JBD_DESCRIPTOR_BLOCK) {
			out->descriptors++;
			int off = 12;
			bool first = true;
			for (;;) {
				auto* tag = reinterpret_cast<jbd_block_tag*>(blk + off);
				u32 f = be(tag->t_flags);
				if (first && (f & JBD_FLAG_SAME_UUID))
					out->first_tag_has_uuid = false;
				if (!first && !(f & JBD_FLAG_SAME_UUID))
					out->first_tag_has_uuid = false;
				int i = out->ntags++;
				out->tag_block[i] = be(tag->t_blocknr);
				out->tag_flags[i] = f;
				out->tag_log[i] = pos;
				pos = wrap(r, pos + 1);
				off += 8 + (f & JBD_FLAG_SAME_UUID ? 0 : 16);
				first = false;
				if (f & JBD_FLAG_LAST_TAG)
					break;
			}
		} else if (type == JBD_COMMIT_BLOCK) {
			out->commit = true;
			out->next = pos;
			return;
		} else {
			return;
		}
	}
}

unsigned char* snapshot(const unsigned char* data, u32 blocks)
{
	auto* p = static_cast<unsigned char*>(vmalloc(blocks * BS));
	if (p)
		memcpy(p, data, blocks * BS);
	return p;
}

// Puts the disks back to a snapshot taken at a "crash" and drops every
// cached block, as a reboot would.
void restore(rig* r, const unsigned char* js, const unsigned char* fs, u32 fsblocks)
{
	// Cached pages go first (written, so none stays dirty), then the
	// disks take the snapshot's bytes.
	(void)sync_blockdev(r->jd);
	(void)sync_blockdev(r->fd);
	invalidate_bdev(r->jd);
	invalidate_bdev(r->fd);
	memcpy(r->jr.data, js, r->jblocks * BS);
	if (fs)
		memcpy(r->fr.data, fs, fsblocks * BS);
	else
		memset(r->fr.data, 0, fsblocks * BS);
	invalidate_bdev(r->jd);
	invalidate_bdev(r->fd);
}

// ---- Superblock ----

struct sb_case {
	const char* name;
	void (*damage)(jbd_superblock* sb);
	const char* message;
};

const sb_case sb_cases[] = {
	{ "bad magic", [](jbd_superblock* sb) { sb->s_header.h_magic = 0; }, "no valid journal superblock found" },
	{ "block size", [](jbd_superblock* sb) { sb->s_blocksize = be(2048); }, "no valid journal superblock found" },
	{ "format id", [](jbd_superblock* sb) { sb->s_header.h_blocktype = be(7); }, "unrecognised superblock format ID" },
	{ "maxlen too big", [](jbd_superblock* sb) { sb->s_maxlen = be(be(sb->s_maxlen) + 1); }, "journal file too short" },
	{ "first past end", [](jbd_superblock* sb) { sb->s_first = sb->s_maxlen; }, "no valid journal superblock found" },
	{ "start past end", [](jbd_superblock* sb) { sb->s_start = be(be(sb->s_maxlen) + 5); },
		"no valid journal superblock found" },
	{ "features", [](jbd_superblock* sb) { sb->s_feature_incompat = be(0x10); }, "Unrecognised features on journal" },
};

void test_superblock_with_start_outside_journal_refused(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 40, 1024, 256));
	for (const sb_case& c : sb_cases) {
		format_dev_journal(&r);
		c.damage(reinterpret_cast<jbd_superblock*>(r.jblock(0)));
		invalidate_bdev(r.jd);
		log_capture cap;
		int err;
		KT_EXPECT(t, !rig_open(&r, &err));
		if (err == 0 || !strstr(cap.text(), c.message))
			ktest_fail(t, __FILE__, __LINE__, "%s: error %d, log \"%s\"", c.name, err, cap.text());
	}
	// A smaller maxlen shrinks the journal to it.
	format_dev_journal(&r);
	reinterpret_cast<jbd_superblock*>(r.jblock(0))->s_maxlen = be(1000);
	invalidate_bdev(r.jd);
	int err;
	KT_ASSERT(t, rig_open(&r, &err));
	KT_EXPECT_EQ(t, r.j->j_maxlen, 1000u);
	KT_EXPECT_EQ(t, r.j->j_last, 1000u);
	rig_down(&r);
}

void test_version_1_superblock_converted(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 42, 1024, 256));
	auto* sb = reinterpret_cast<jbd_superblock*>(r.jblock(0));
	sb->s_header.h_blocktype = be(JBD_SUPERBLOCK_V1);
	memset(r.jblock(0) + 36, 0xA5, BS - 36);
	jbd_journal* j = journal_init_dev(r.jd, r.fd, 0, r.jblocks, BS);
	KT_ASSERT(t, j);
	{
		log_capture cap;
		KT_EXPECT_EQ(t, journal_update_format(j), 0);
		KT_EXPECT(t, strstr(cap.text(), "Converting superblock from version 1 to 2."));
	}
	KT_EXPECT_EQ(t, be(sb->s_header.h_blocktype), u32(JBD_SUPERBLOCK_V2));
	KT_EXPECT_EQ(t, be(sb->s_nr_users), 1u);
	bool rest_zero = true;
	for (int i = 36; i < BS; i++)
		if (i < 64 || i >= 68)
			rest_zero &= r.jblock(0)[i] == 0;
	KT_EXPECT(t, rest_zero);
	KT_EXPECT_EQ(t, journal_check_used_features(j, 0, 0, 1), 0);
	KT_EXPECT_EQ(t, journal_check_available_features(j, 0, 0, 1), 1);
	KT_EXPECT_EQ(t, journal_check_available_features(j, 0, 0, 2), 0);
	KT_EXPECT_EQ(t, journal_set_features(j, 0, 0, 1), 1);
	KT_EXPECT_EQ(t, journal_check_used_features(j, 0, 0, 1), 1);
	r.j = j;
	rig_down(&r);
}

// A file journal: an inode whose block map puts journal block n at
// device block n + 10.
unsigned long fake_bmap(mapping*, unsigned long block) { return block + 10; }
const mapping_ops fake_journal_ops = { .bmap = fake_bmap };

void test_create_needs_1024_blocks(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 44, 1100, 1100));
	static superblock fsb;
	static inode ino;
	fsb.s_bdev = r.fd;
	fsb.s_blocksize = BS;
	fsb.s_blocksize_bits = 10;
	ino.i_sb = &fsb;
	ino.i_mapping = &ino.i_data;
	ino.i_data.a_ops = &fake_journal_ops;
	memset(r.fr.data, 0xEE, 1100 * BS);
	const u32 lens[] = { 1023, 1024 };
	for (u32 len : lens) {
		ino.i_size = loff_t(len) * BS;
		jbd_journal* j = journal_init_inode(&ino);
		KT_ASSERT(t, j);
		KT_EXPECT_EQ(t, j->j_maxlen, len);
		log_capture cap;
		int err = journal_create(j);
		if (len == 1023) {
			KT_EXPECT_EQ(t, err, -EINVAL);
			KT_EXPECT(t, strstr(cap.text(), "Journal length (1023 blocks) too short."));
		} else {
			KT_EXPECT_EQ(t, err, 0);
		}
		j->j_inode = nullptr;   // the test's inode is not reference counted
		KT_EXPECT_EQ(t, journal_destroy(j), len == 1023 ? -EIO : 0);
	}
	// The new superblock is on disk at journal block 0, the log zeroed.
	auto* sb = reinterpret_cast<jbd_superblock*>(r.fblock(10));
	KT_EXPECT_EQ(t, be(sb->s_header.h_magic), JBD_MAGIC);
	KT_EXPECT_EQ(t, be(sb->s_header.h_blocktype), u32(JBD_SUPERBLOCK_V2));
	KT_EXPECT_EQ(t, be(sb->s_blocksize), u32(BS));
	KT_EXPECT_EQ(t, be(sb->s_maxlen), 1024u);
	KT_EXPECT_EQ(t, be(sb->s_first), 1u);
	KT_EXPECT_EQ(t, be(sb->s_start), 0u);
	KT_EXPECT(t, block_zero(r.fblock(11)) && block_zero(r.fblock(10 + 1023)));
	KT_EXPECT_EQ(t, r.fblock(10 + 1024)[0], 0xEE);
	KT_EXPECT_EQ(t, r.fblock(9)[0], 0xEE);
	rig_down(&r);
}

// ---- Handles ----

void test_handles_nest_and_count_credits(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 46, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	KT_EXPECT_EQ(t, j->j_max_transaction_buffers, 256);
	{
		log_capture cap;
		journal_handle* h = journal_start(j, 257);
		KT_EXPECT_EQ(t, PTR_ERR(h), -ENOSPC);
		KT_EXPECT(t, strstr(cap.text(), "wants too many credits (257 > 256)"));
		KT_EXPECT(t, !journal_current_handle());
	}
	journal_handle* h = journal_start(j, 4);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT(t, journal_start(j, 2) == h);
	KT_EXPECT_EQ(t, h->h_ref, 2);
	jbd_transaction* tr = h->h_transaction;
	KT_EXPECT_EQ(t, tr->t_outstanding_credits, 4);
	KT_EXPECT_EQ(t, put_block(h, r.fd, 20, 1), 0);
	KT_EXPECT_EQ(t, put_block(h, r.fd, 20, 2), 0);
	KT_EXPECT_EQ(t, h->h_buffer_credits, 3);
	KT_EXPECT_EQ(t, tr->t_nr_buffers, 1);
	buffer_head* bh = __getblk(r.fd, 20, BS);
	KT_EXPECT_EQ(t, journal_forget(h, bh), 0);
	KT_EXPECT_EQ(t, h->h_buffer_credits, 4);
	KT_EXPECT_EQ(t, tr->t_nr_buffers, 0);
	KT_EXPECT_EQ(t, journal_extend(h, 10), 0);
	KT_EXPECT_EQ(t, h->h_buffer_credits, 14);
	KT_EXPECT_EQ(t, journal_extend(h, 300), 1);
	KT_EXPECT_EQ(t, journal_stop(h), 0);
	KT_EXPECT(t, journal_current_handle() == h);
	KT_EXPECT_EQ(t, tr->t_updates, 1);
	KT_EXPECT_EQ(t, journal_stop(h), 0);
	KT_EXPECT(t, !journal_current_handle());
	u32 tid = tr->t_tid;   // the record goes with its commit
	KT_EXPECT_EQ(t, journal_force_commit(j), 0);
	KT_EXPECT_EQ(t, j->j_commit_sequence, tid);
	rig_down(&r);
}

// ---- The log a commit writes ----

void test_commit_writes_groups_escapes_and_revokes(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 48, 2048, 1024));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	u32 tid = j->j_transaction_sequence;
	journal_handle* h = journal_start(j, 300);
	KT_ASSERT(t, !IS_ERR(h));
	for (u32 b = 100; b < 400; b++)
		KT_ASSERT_EQ(t, put_block(h, r.fd, b, 7), 0);
	buffer_head* magic = __getblk(r.fd, 150, BS);
	*reinterpret_cast<u32*>(magic->b_addr) = be(JBD_MAGIC);
	KT_EXPECT_EQ(t, journal_revoke(h, 900, nullptr), 0);
	KT_EXPECT_EQ(t, journal_revoke(h, 901, nullptr), 0);
	h->h_flags |= JH_SYNC;
	KT_ASSERT_EQ(t, journal_stop(h), 0);
	// The in-place block keeps its magic; only the log copy is escaped.
	KT_EXPECT_EQ(t, be(*reinterpret_cast<u32*>(magic->b_addr)), JBD_MAGIC);
	__brelse(magic);

	static parsed_log log;
	parse_transaction(&r, 1, tid, &log);
	KT_EXPECT(t, log.commit);
	KT_EXPECT_EQ(t, log.nrevoked, 2);
	KT_EXPECT_EQ(t, log.revoke_count, 16u + 8);
	KT_EXPECT(t, (log.revoked[0] == 900 && log.revoked[1] == 901) || (log.revoked[0] == 901 && log.revoked[1] == 900));
	// 1 KiB blocks: 122 tags fit a descriptor.
	KT_EXPECT_EQ(t, log.descriptors, 3);
	KT_EXPECT_EQ(t, log.ntags, 300);
	KT_EXPECT(t, log.first_tag_has_uuid);
	bool copies_ok = true, escape_ok = true;
	for (int i = 0; i < log.ntags; i++) {
		u32 b = log.tag_block[i];
		const unsigned char* copy = r.jblock(log.tag_log[i]);
		if (b == 150) {
			escape_ok = (log.tag_flags[i] & JBD_FLAG_ESCAPE) && *reinterpret_cast<const u32*>(copy) == 0;
			continue;
		}
		copies_ok &= !(log.tag_flags[i] & JBD_FLAG_ESCAPE) && block_has(copy, b, 7);
	}
	KT_EXPECT(t, copies_ok);
	KT_EXPECT(t, escape_ok);
	KT_EXPECT(t, log.tag_flags[121] & JBD_FLAG_LAST_TAG);
	KT_EXPECT(t, log.tag_flags[299] & JBD_FLAG_LAST_TAG);
	KT_EXPECT(t, !(log.tag_flags[120] & JBD_FLAG_LAST_TAG));
	KT_EXPECT(t, journal_check_used_features(j, 0, 0, JBD_FEATURE_INCOMPAT_REVOKE));
	// A commit with nothing to log still writes its commit block.
	u32 tid2 = j->j_transaction_sequence;
	KT_EXPECT_EQ(t, journal_force_commit(j), 0);
	parse_transaction(&r, log.next, tid2, &log);
	KT_EXPECT(t, log.commit && log.ntags == 0 && log.descriptors == 0);
	// Checkpointing writes the blocks home and empties the log.
	KT_EXPECT_EQ(t, journal_flush(j), 0);
	bool home = true;
	for (u32 b = 100; b < 400; b++)
		home &= b == 150 ? be(*reinterpret_cast<u32*>(r.fblock(b))) == JBD_MAGIC : block_has(r.fblock(b), b, 7);
	KT_EXPECT(t, home);
	KT_EXPECT_EQ(t, be(reinterpret_cast<jbd_superblock*>(r.jblock(0))->s_start), 0u);
	KT_EXPECT(t, !j->j_checkpoint_transactions);
	rig_down(&r);
}

// ---- Recovery ----

void test_recovery_replays_committed_skips_revoked_and_uncommitted(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 50, 2048, 512));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	// T1 writes 10..19, T2 revokes 12 and 13, T3 writes 13 again.
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 10, 10, 1), 0);
	journal_handle* h = journal_start(j, 4);
	KT_ASSERT(t, !IS_ERR(h));
	const u32 revoked[] = { 12, 13 };
	for (u32 b : revoked) {
		buffer_head* bh = __getblk(r.fd, b, BS);
		get_bh(bh);
		KT_EXPECT_EQ(t, journal_revoke(h, b, bh), 0);
		// A second revoke without new access is on-disk damage.
		log_capture cap;
		KT_EXPECT_EQ(t, journal_revoke(h, b, bh), -EIO);
		KT_EXPECT(t, strstr(cap.text(), "inconsistent data on disk"));
		__brelse(bh);
	}
	h->h_flags |= JH_SYNC;
	KT_ASSERT_EQ(t, journal_stop(h), 0);
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 13, 1, 3), 0);
	// The crash: the log as it is, the filesystem with nothing written home.
	unsigned char* js = snapshot(r.jr.data, r.jblocks);
	KT_ASSERT(t, js);
	u32 head = j->j_head, next = j->j_transaction_sequence;
	KT_EXPECT_EQ(t, journal_destroy(j), 0);
	r.j = nullptr;
	// An uncommitted last transaction: descriptor and copy, no commit block.
	auto* d = reinterpret_cast<jbd_header*>(js + head * BS);
	memset(d, 0, 2 * BS);
	d->h_magic = be(JBD_MAGIC);
	d->h_blocktype = be(JBD_DESCRIPTOR_BLOCK);
	d->h_sequence = be(next);
	auto* tag = reinterpret_cast<jbd_block_tag*>(js + head * BS + 12);
	tag->t_blocknr = be(30);
	tag->t_flags = be(JBD_FLAG_LAST_TAG);
	memset(js + (head + 1) * BS, 0x77, BS);
	restore(&r, js, nullptr, 512);
	vfree(js);
	j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	bool ok = true;
	for (u32 b = 10; b < 20; b++)
		ok &= b == 12 ? block_zero(r.fblock(b)) : block_has(r.fblock(b), b, b == 13 ? 3 : 1);
	KT_EXPECT(t, ok);
	KT_EXPECT(t, block_zero(r.fblock(30)));
	KT_EXPECT_EQ(t, j->j_transaction_sequence, next + 1);
	KT_EXPECT_EQ(t, be(reinterpret_cast<jbd_superblock*>(r.jblock(0))->s_start), 1u);
	rig_down(&r);
}

// A block written, revoked (freed) and written again within one transaction
// (a metadata block freed and reused at once): the last write access must
// cancel the revoke, so that the commit logs the block's new contents and
// no revoke record for it, which a replay would obey by skipping the block.
// The repeated access before the revoke is one the transaction already holds.
void test_write_access_after_a_revoke_in_one_transaction_cancels_it(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 50, 2048, 512));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	u32 tid = j->j_transaction_sequence;
	journal_handle* h = journal_start(j, 8);
	KT_ASSERT(t, !IS_ERR(h));
	KT_ASSERT_EQ(t, put_block(h, r.fd, 14, 1), 0);
	KT_ASSERT_EQ(t, put_block(h, r.fd, 14, 2), 0);
	// Revoked by number: the cached buffer is marked and stays filed on the
	// transaction.
	KT_EXPECT_EQ(t, journal_revoke(h, 14, nullptr), 0);
	KT_ASSERT_EQ(t, put_block(h, r.fd, 14, 3), 0);
	KT_ASSERT_EQ(t, stop_sync(h), 0);
	static parsed_log log;
	parse_transaction(&r, 1, tid, &log);
	KT_EXPECT(t, log.commit);
	KT_EXPECT_EQ(t, log.nrevoked, 0);
	KT_EXPECT_EQ(t, log.ntags, 1);
	KT_EXPECT(t, log.ntags == 1 && log.tag_block[0] == 14 && block_has(r.jblock(log.tag_log[0]), 14, 3));
	rig_down(&r);
}

// A block revoked and committed, then used as file data (no journal access)
// and freed as metadata again in a later transaction: the second revoke used
// to find the first one's mark on the cached buffer and abort the journal as
// "inconsistent data on disk".
void test_revoke_after_the_commit_of_an_earlier_revoke_aborted_the_journal(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 50, 2048, 512));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	buffer_head* bh = __getblk(r.fd, 12, BS);
	for (int round = 0; round < 3; round++) {
		journal_handle* h = journal_start(j, 4);
		KT_ASSERT(t, !IS_ERR(h));
		get_bh(bh);
		log_capture cap;
		KT_EXPECT_EQ(t, journal_revoke(h, 12, bh), 0);
		KT_EXPECT(t, !strstr(cap.text(), "inconsistent data on disk"));
		KT_EXPECT_EQ(t, stop_sync(h), 0);
		KT_EXPECT(t, !(j->j_flags & JBD_ABORT));
	}
	__brelse(bh);
	rig_down(&r);
}

void test_recovery_reads_across_the_log_end(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 52, 1024, 512));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	// Walk the head near the end of the log, checkpointing as we go.
	u32 v = 1;
	while (j->j_head < 1024 - 70) {
		KT_ASSERT_EQ(t, run_transaction(j, r.fd, 100, 60, v++), 0);
		KT_ASSERT_EQ(t, journal_flush(j), 0);
	}
	u32 before = j->j_head;
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 200, 100, 50), 0);
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 300, 20, 51), 0);
	KT_EXPECT(t, j->j_head < before);   // the log wrapped
	unsigned char* js = snapshot(r.jr.data, r.jblocks);
	unsigned char* fs = snapshot(r.fr.data, 512);
	KT_ASSERT(t, js && fs);
	KT_EXPECT_EQ(t, journal_destroy(j), 0);
	r.j = nullptr;
	for (u32 b = 200; b < 320; b++)
		memset(fs + b * BS, 0, BS);
	restore(&r, js, fs, 512);
	vfree(js);
	vfree(fs);
	j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	bool ok = true;
	for (u32 b = 200; b < 300; b++)
		ok &= block_has(r.fblock(b), b, 50);
	for (u32 b = 300; b < 320; b++)
		ok &= block_has(r.fblock(b), b, 51);
	KT_EXPECT(t, ok);
	rig_down(&r);
}

// A descriptor tag naming a block past the filesystem device must not be
// written anywhere; the other blocks are replayed and the pass fails.
void test_recovery_tag_past_device_is_skipped(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 54, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 40, 3, 9), 0);
	unsigned char* js = snapshot(r.jr.data, r.jblocks);
	KT_ASSERT(t, js);
	KT_EXPECT_EQ(t, journal_destroy(j), 0);
	r.j = nullptr;
	// The descriptor is log block 1; its second tag is at 12 + 24.
	auto* tag = reinterpret_cast<jbd_block_tag*>(js + BS + 36);
	KT_EXPECT_EQ(t, be(tag->t_blocknr), 41u);
	tag->t_blocknr = be(0x7fffffff);
	restore(&r, js, nullptr, 256);
	vfree(js);
	log_capture cap;
	KT_EXPECT(t, !rig_open(&r, &err));
	KT_EXPECT_EQ(t, err, -EIO);
	KT_EXPECT(t, strstr(cap.text(), "past the end of the device"));
	KT_EXPECT(t, strstr(cap.text(), "JBD: recovery failed"));
	KT_EXPECT(t, block_has(r.fblock(40), 40, 9) && block_zero(r.fblock(41)) && block_has(r.fblock(42), 42, 9));
	rig_down(&r);
}

// A revoke block whose count exceeds the block is read only up to the end
// of the block.
void test_revoke_count_past_block_stays_inside(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 56, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 60, 2, 4), 0);
	journal_handle* h = journal_start(j, 1);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT_EQ(t, journal_revoke(h, 60, nullptr), 0);
	h->h_flags |= JH_SYNC;
	KT_ASSERT_EQ(t, journal_stop(h), 0);
	u32 revoke_at = 1 + 1 + 2 + 1;   // after T1's descriptor, copies and commit
	unsigned char* js = snapshot(r.jr.data, r.jblocks);
	KT_ASSERT(t, js);
	KT_EXPECT_EQ(t, journal_destroy(j), 0);
	r.j = nullptr;
	auto* rh = reinterpret_cast<jbd_revoke_header*>(js + revoke_at * BS);
	KT_ASSERT_EQ(t, be(rh->r_header.h_blocktype), u32(JBD_REVOKE_BLOCK));
	KT_EXPECT_EQ(t, be(rh->r_count), 20u);
	rh->r_count = be(0x40000000);
	restore(&r, js, nullptr, 256);
	vfree(js);
	j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	KT_EXPECT(t, block_zero(r.fblock(60)));
	KT_EXPECT(t, block_has(r.fblock(61), 61, 4));
	rig_down(&r);
}

// ---- Checkpoint ----

void test_checkpoint_writes_home_and_moves_tail(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 58, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	u32 free0 = j->j_free;
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 70, 5, 2), 0);
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 80, 5, 3), 0);
	KT_EXPECT(t, j->j_checkpoint_transactions);
	KT_EXPECT_EQ(t, j->j_free, free0 - 14);
	u32 tail_tid = j->j_tail_sequence;
	{
		mutex_guard g(&j->j_checkpoint_mutex);
		KT_EXPECT_EQ(t, journal_checkpoint_run(j), 0);
	}
	KT_EXPECT(t, block_has(r.fblock(72), 72, 2));
	KT_EXPECT_EQ(t, j->j_tail_sequence, tail_tid + 1);
	KT_EXPECT_EQ(t, j->j_tail, 8u);
	KT_EXPECT_EQ(t, be(reinterpret_cast<jbd_superblock*>(r.jblock(0))->s_start), 8u);
	// Written home by ordinary write-back: the next commit's clean pass
	// drops the transaction without I/O, and the tail follows.
	KT_EXPECT_EQ(t, sync_blockdev(r.fd), 0);
	KT_EXPECT(t, block_has(r.fblock(82), 82, 3));
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 90, 1, 4), 0);
	// The clean pass is best effort: it stops when a reschedule is due
	// (under load the commit thread's tick can land inside it) and skips
	// a buffer another thread holds.  Later commits repeat it; the test
	// repeats it in their place, a bounded number of times.
	for (int tries = 0; tries < 100 && j->j_checkpoint_transactions &&
		j->j_checkpoint_transactions->t_tid == tail_tid + 1; tries++) {
		{
			spin_guard l(&j->j_list_lock);
			(void)journal_checkpoint_clean(j);
		}
		(void)cond_resched();
	}
	KT_EXPECT_EQ(t, journal_tail_cleanup(j), 0);
	KT_EXPECT_EQ(t, j->j_tail_sequence, tail_tid + 2);
	rig_down(&r);
}

// A checkpoint whose committed blocks 100..109 have 105 freed (write
// access and revoke) by a later transaction: the checkpoint writes the
// two runs around it, each as one bio, and leaves 105 alone; a replay of
// the log as it was before the checkpoint skips 105 as revoked.
void test_checkpoint_run_around_a_block_revoked_later(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 62, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 100, 10, 1), 0);
	journal_handle* h = journal_start(j, 2);
	KT_ASSERT(t, !IS_ERR(h));
	buffer_head* bh = __getblk(r.fd, 105, BS);
	KT_ASSERT(t, bh);
	KT_ASSERT_EQ(t, journal_get_write_access(h, bh), 0);
	KT_EXPECT_EQ(t, journal_revoke(h, 105, bh), 0);
	KT_ASSERT_EQ(t, stop_sync(h), 0);
	unsigned char* js = snapshot(r.jr.data, r.jblocks);
	KT_ASSERT(t, js);
	const int bios = r.fr.bios;
	{
		mutex_guard g(&j->j_checkpoint_mutex);
		KT_EXPECT_EQ(t, journal_checkpoint_run(j), 0);
	}
	KT_EXPECT_EQ(t, r.fr.bios - bios, 2);
	bool ok = true;
	for (u32 b = 100; b < 110; b++)
		ok &= b == 105 ? block_zero(r.fblock(b)) : block_has(r.fblock(b), b, 1);
	KT_EXPECT(t, ok);
	KT_EXPECT_EQ(t, journal_destroy(j), 0);
	r.j = nullptr;
	restore(&r, js, nullptr, 256);
	vfree(js);
	j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	ok = true;
	for (u32 b = 100; b < 110; b++)
		ok &= b == 105 ? block_zero(r.fblock(b)) : block_has(r.fblock(b), b, 1);
	KT_EXPECT(t, ok);
	rig_down(&r);
}

// Buffers handed to ll_rw_block go as one bio a run of blocks that follow
// each other on the device, upwards or downwards; a gap, another device or
// a barrier buffer ends a run.  Each case's blocks land with their data.
void test_buffer_runs_go_as_one_bio_each(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 64, 1024, 256));
	static const struct {
		u32 blocks[6];
		int nr;
		int barrier_at;   // -1: none
		int bios;
	} cases[] = {
		{ { 10, 11, 12, 13, 14, 15 }, 6, -1, 1 },
		{ { 25, 24, 23, 22, 21, 20 }, 6, -1, 1 },
		{ { 30, 31, 40, 41, 42, 50 }, 6, -1, 3 },
		{ { 60, 61, 62, 63, 64, 65 }, 6, 3, 3 },
		{ { 70, 71, 78, 77, 76, 75 }, 6, -1, 2 },
		{ { 90, 89, 91, 92, 93, 94 }, 6, -1, 2 },
	};
	for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		buffer_head* bhs[6];
		for (int i = 0; i < cases[c].nr; i++) {
			bhs[i] = __getblk(r.fd, cases[c].blocks[i], BS);
			KT_ASSERT(t, bhs[i]);
			u32* w = reinterpret_cast<u32*>(bhs[i]->b_addr);
			for (int k = 0; k < BS / 4; k++)
				w[k] = (c + 1) ^ (cases[c].blocks[i] << 16) ^ k;
			bh_set(bhs[i], BH_Uptodate);
			mark_buffer_dirty(bhs[i]);
			if (i == cases[c].barrier_at)
				bh_set(bhs[i], BH_Ordered);
		}
		const int before = r.fr.bios;
		ll_rw_block(WRITE, cases[c].nr, bhs);
		bool ok = true;
		for (int i = 0; i < cases[c].nr; i++) {
			wait_on_buffer(bhs[i]);
			ok &= buffer_uptodate(bhs[i]) && !bh_test(bhs[i], BH_Write_EIO) &&
				block_has(r.fblock(cases[c].blocks[i]), cases[c].blocks[i], c + 1);
			bh_clear(bhs[i], BH_Ordered);
			__brelse(bhs[i]);
		}
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "case %u: a block missed its data", c);
		if (r.fr.bios - before != cases[c].bios)
			ktest_fail(t, __FILE__, __LINE__, "case %u: %d bios, not %d", c, r.fr.bios - before, cases[c].bios);
	}
	rig_down(&r);
}

// A run written as one bio that the device fails in part reports every
// buffer of it failed: none may pass for written (the log's commit block
// follows only copies that all reached the disk).
void test_buffer_run_failing_in_part_fails_every_buffer(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 66, 1024, 256));
	buffer_head* bhs[8];
	for (int i = 0; i < 8; i++) {
		bhs[i] = __getblk(r.fd, 40 + i, BS);
		KT_ASSERT(t, bhs[i]);
		memset(bhs[i]->b_addr, 0x5a, BS);
		bh_set(bhs[i], BH_Uptodate);
		mark_buffer_dirty(bhs[i]);
	}
	// Sectors from block 45 on refuse writes.
	r.fr.fail_writes_from = 45 * (BS / 512);
	{
		log_capture cap;
		ll_rw_block(WRITE, 8, bhs);
		for (int i = 0; i < 8; i++)
			wait_on_buffer(bhs[i]);
	}
	r.fr.fail_writes_from = 0;
	int failed = 0;
	for (int i = 0; i < 8; i++) {
		failed += bh_test(bhs[i], BH_Write_EIO) && !buffer_uptodate(bhs[i]);
		__brelse(bhs[i]);
	}
	KT_EXPECT_EQ(t, failed, 8);
	rig_down(&r);
}

// A block revoked by number (its cached buffer marked), then taken again
// through another buffer of the same block (a file page's): the cancel
// finds the record and clears the cached buffer's mark, so a second revoke
// in the same transaction is no damage.
void test_revoke_cancel_through_another_buffer_clears_the_cached_mark(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 68, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	buffer_head* cached = __getblk(r.fd, 33, BS);
	KT_ASSERT(t, cached);
	memset(cached->b_addr, 0, BS);
	bh_set(cached, BH_Uptodate);
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	buffer_head* other = alloc_buffer_head(GFP_KERNEL);
	KT_ASSERT(t, other);
	atomic_set(&other->b_refs, 1);
	set_bh_page(other, p, 0);
	other->b_size = BS;
	map_bh(other, r.fd, 33);
	bh_set(other, BH_Uptodate);
	journal_handle* h = journal_start(j, 4);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT_EQ(t, journal_revoke(h, 33, nullptr), 0);
	KT_EXPECT(t, jbd_bh_test(cached, BH_Revoked));
	KT_EXPECT_EQ(t, journal_get_write_access(h, other), 0);
	KT_EXPECT(t, !jbd_bh_test(cached, BH_Revoked));
	KT_EXPECT_EQ(t, journal_revoke(h, 33, nullptr), 0);
	KT_EXPECT_EQ(t, journal_get_write_access(h, cached), 0);
	KT_EXPECT_EQ(t, journal_dirty_metadata(h, cached), 0);
	KT_ASSERT_EQ(t, stop_sync(h), 0);
	KT_EXPECT(t, !(j->j_flags & JBD_ABORT));
	// The other buffer leaves the journal before it goes.
	KT_EXPECT_EQ(t, journal_flush(j), 0);
	if (buffer_jbd(other))
		journal_head_remove(other);
	else
		put_bh(other);
	KT_EXPECT_EQ(t, atomic_read(&other->b_refs), 0);
	free_buffer_head(other);
	__free_page(p);
	__brelse(cached);
	rig_down(&r);
}

// ---- Aborts and device refusals ----

void test_log_write_error_aborts(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 60, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	r.jr.fail_writes_from = 1;
	{
		log_capture cap;
		KT_EXPECT_EQ(t, run_transaction(j, r.fd, 10, 2, 1), -EIO);
		KT_EXPECT(t, strstr(cap.text(), "Aborting journal on device kram60."));
	}
	KT_EXPECT(t, j->j_flags & JBD_ABORT);
	KT_EXPECT_EQ(t, PTR_ERR(journal_start(j, 1)), -EROFS);
	KT_EXPECT_EQ(t, journal_errno(j), -EROFS);
	r.jr.fail_writes_from = 0;
	KT_EXPECT_EQ(t, journal_destroy(j), -EIO);
	r.j = nullptr;
	rig_down(&r);
}

void test_handle_open_at_abort_stops_with_eio(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 62, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	journal_handle* h = journal_start(j, 2);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT_EQ(t, put_block(h, r.fd, 5, 1), 0);
	KT_EXPECT_EQ(t, journal_revoke(h, 6, nullptr), 0);
	journal_abort(j, -EIO);
	buffer_head* bh = __getblk(r.fd, 7, BS);
	KT_EXPECT_EQ(t, journal_get_write_access(h, bh), -EROFS);
	__brelse(bh);
	KT_EXPECT_EQ(t, journal_stop(h), -EIO);
	KT_EXPECT_EQ(t, be(static_cast<u32>(reinterpret_cast<jbd_superblock*>(r.jblock(0))->s_errno)), u32(-EIO));
	KT_EXPECT_EQ(t, journal_destroy(j), -EIO);
	r.j = nullptr;
	rig_down(&r);
}

void test_refused_barrier_disables_barriers_once(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 64, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	j->j_flags |= JBD_BARRIER;
	log_capture cap;
	KT_EXPECT_EQ(t, run_transaction(j, r.fd, 10, 2, 1), 0);
	KT_EXPECT_EQ(t, r.jr.barriers, 1);   // the commit block, ordered
	ram_accept_barriers(&r.jr, false);
	KT_EXPECT_EQ(t, run_transaction(j, r.fd, 12, 2, 1), 0);
	KT_EXPECT_EQ(t, run_transaction(j, r.fd, 14, 2, 1), 0);
	ram_accept_barriers(&r.jr, true);
	KT_EXPECT_EQ(t, run_transaction(j, r.fd, 16, 2, 1), 0);
	const char* first = strstr(cap.text(), "JBD: barrier-based sync failed on kram64 - disabling barriers");
	KT_EXPECT(t, first && !strstr(first + 20, "barrier-based"));
	KT_EXPECT_EQ(t, r.jr.barriers, 1);
	KT_EXPECT(t, !(j->j_flags & JBD_BARRIER));
	KT_EXPECT(t, !(j->j_flags & JBD_ABORT));
	// Every commit block reached the log, the refused one rewritten plainly.
	u32 pos = 1;
	for (u32 tid = j->j_commit_sequence - 3; tid != j->j_commit_sequence + 1; tid++) {
		static parsed_log log;
		parse_transaction(&r, pos, tid, &log);
		KT_EXPECT(t, log.commit && log.ntags == 2);
		pos = log.next;
	}
	rig_down(&r);
}

// Holds a transaction in its ordered-data write-out: the commit sleeps on
// the data buffer's lock, which the test keeps until release().
struct held_commit {
	buffer_head* data = nullptr;
	u32 tid = 0;

	bool hold(ktest_ctx* t, rig* r, journal_handle* h, u32 blk)
	{
		data = __getblk(r->fd, blk, BS);
		memset(data->b_addr, 0x5A, BS);
		bh_set(data, BH_Uptodate);
		mark_buffer_dirty(data);
		KT_EXPECT_EQ(t, journal_dirty_data(h, data), 0);
		lock_buffer(data);
		tid = h->h_transaction->t_tid;
		jbd_journal* j = r->j;
		if (journal_stop(h))
			return false;
		(void)log_commit_request_locked(j, tid);
		u32 id = tid;
		return ktest_wait_until([j, id] {
			jbd_transaction* c = jbd_read_committing(j);
			return c && c->t_tid == id;
		});
	}
	void release()
	{
		unlock_buffer(data);
		__brelse(data);
	}
};

// A handle that finds the log full, with nothing to checkpoint but a
// transaction still committing, waits for that commit instead of failing.
struct starter {
	jbd_journal* j;
	volatile int result = 1;
};

void start_one(void* arg)
{
	auto* s = static_cast<starter*>(arg);
	journal_handle* h = journal_start(s->j, 1);
	if (IS_ERR(h)) {
		s->result = int(PTR_ERR(h));
		return;
	}
	s->result = journal_stop(h);
}

void test_full_log_waits_for_committing_transaction(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 66, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	// The commit stays in its ordered-data write-out.
	journal_handle* h = journal_start(j, 2);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT_EQ(t, put_block(h, r.fd, 20, 1), 0);
	held_commit held;
	KT_ASSERT(t, held.hold(t, &r, h, 30));
	u32 tid = held.tid;
	// The log as good as full: space left is below one transaction.
	u32 real_free;
	{
		spin_guard g(&j->j_state_lock);
		real_free = j->j_free;
		j->j_free = 40;
	}
	starter s{ j };
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, start_one, &s, "jbd_starter"));
	KT_EXPECT(t, ktest_wait_until([&th] { return ktest_task_sleeps(th.task); }));
	KT_EXPECT_EQ(t, s.result, 1);   // still waiting, not failed
	KT_EXPECT(t, !(j->j_flags & JBD_ABORT));
	{
		spin_guard g(&j->j_state_lock);
		j->j_free = real_free;
	}
	held.release();
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, s.result, 0);
	KT_EXPECT(t, tid_geq(j->j_commit_sequence, tid));
	KT_EXPECT(t, !(j->j_flags & JBD_ABORT));
	KT_EXPECT_EQ(t, r.fblock(30)[0], 0x5A);   // the ordered data went home
	rig_down(&r);
}

// The ordered-data write-out held one reference per buffer and released
// two (the write's completion and the wait both dropped it).
void test_ordered_data_buffer_released_once(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 68, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	buffer_head* data = __getblk(r.fd, 31, BS);
	int refs = atomic_read(&data->b_refs);
	log_capture cap;
	for (int round = 0; round < 3; round++) {
		journal_handle* h = journal_start(j, 1);
		KT_ASSERT(t, !IS_ERR(h));
		memset(data->b_addr, 0x30 + round, BS);
		bh_set(data, BH_Uptodate);
		mark_buffer_dirty(data);
		KT_EXPECT_EQ(t, journal_dirty_data(h, data), 0);
		KT_EXPECT_EQ(t, stop_sync(h), 0);
		KT_EXPECT_EQ(t, atomic_read(&data->b_refs), refs);
		KT_EXPECT(t, !buffer_jbd(data));
		KT_EXPECT_EQ(t, r.fblock(31)[BS - 1], 0x30 + round);
	}
	KT_EXPECT(t, !strstr(cap.text(), "free buffer"));
	__brelse(data);
	rig_down(&r);
}

void test_write_access_during_commit_freezes_old_contents(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 72, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	journal_handle* h = journal_start(j, 2);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT_EQ(t, put_block(h, r.fd, 40, 1), 0);
	held_commit held;
	KT_ASSERT(t, held.hold(t, &r, h, 41));
	// The committing transaction still needs block 40's old contents.
	journal_handle* h2 = journal_start(j, 2);
	KT_ASSERT(t, !IS_ERR(h2));
	jbd_transaction* t2 = h2->h_transaction;
	KT_EXPECT_EQ(t, put_block(h2, r.fd, 40, 2), 0);
	buffer_head* bh = __getblk(r.fd, 40, BS);
	journal_head* jh = bh2jh(bh);
	KT_EXPECT(t, jh->b_frozen_data && block_has(reinterpret_cast<unsigned char*>(jh->b_frozen_data), 40, 1));
	KT_EXPECT(t, jh->b_next_transaction == t2);
	u32 tid2 = t2->t_tid;
	KT_EXPECT_EQ(t, journal_stop(h2), 0);
	held.release();
	KT_EXPECT_EQ(t, log_wait_commit(j, held.tid), 0);
	static parsed_log log;
	parse_transaction(&r, 1, held.tid, &log);
	KT_ASSERT(t, log.commit && log.ntags == 1);
	KT_EXPECT(t, block_has(r.jblock(log.tag_log[0]), 40, 1));
	// Now the running transaction's, and the committed one's checkpoint.
	KT_EXPECT(t, jh->b_transaction == t2 && jh->b_jlist == BJ_Metadata);
	KT_EXPECT(t, jh->b_cp_transaction && !jh->b_frozen_data);
	KT_EXPECT_EQ(t, r.fblock(41)[0], 0x5A);
	KT_EXPECT_EQ(t, journal_force_commit(j), 0);
	u32 next = log.next;
	parse_transaction(&r, next, tid2, &log);
	KT_ASSERT(t, log.commit && log.ntags == 1);
	KT_EXPECT(t, block_has(r.jblock(log.tag_log[0]), 40, 2));
	__brelse(bh);
	rig_down(&r);
}

void test_extend_refused_once_transaction_locked(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 74, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	journal_handle* h = journal_start(j, 4);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT_EQ(t, put_block(h, r.fd, 50, 1), 0);
	jbd_transaction* tr = h->h_transaction;
	u32 tid = tr->t_tid;
	(void)log_commit_request_locked(j, tid);
	// The commit locks the transaction and waits for this open handle.
	KT_ASSERT(t, ktest_wait_until([tr] { return *static_cast<volatile jbd_transaction_state*>(&tr->t_state) == T_LOCKED; }));
	KT_EXPECT_EQ(t, journal_extend(h, 1), 1);
	KT_EXPECT_EQ(t, h->h_buffer_credits, 3);
	KT_EXPECT_EQ(t, tr->t_outstanding_credits, 4);
	KT_EXPECT_EQ(t, journal_stop(h), 0);
	KT_EXPECT_EQ(t, log_wait_commit(j, tid), 0);
	rig_down(&r);
}

void test_updates_barrier_holds_new_handles(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 76, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	starter s{ j };
	ktest_thread th;
	journal_lock_updates(j);
	bool started = ktest_thread_run(&th, start_one, &s, "jbd_starter");
	KT_EXPECT(t, started);
	if (started) {
		KT_EXPECT(t, ktest_wait_until([&th] { return ktest_task_sleeps(th.task); }));
		KT_EXPECT_EQ(t, s.result, 1);
	}
	journal_unlock_updates(j);
	if (started)
		ktest_thread_join(&th);
	KT_EXPECT_EQ(t, s.result, 0);
	rig_down(&r);
}

void test_wipe_clears_recovery_information(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 78, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 60, 2, 4), 0);
	unsigned char* js = snapshot(r.jr.data, r.jblocks);
	KT_ASSERT(t, js);
	KT_EXPECT_EQ(t, journal_destroy(j), 0);
	r.j = nullptr;
	restore(&r, js, nullptr, 256);
	vfree(js);
	auto* sb = reinterpret_cast<jbd_superblock*>(r.jblock(0));
	KT_EXPECT(t, sb->s_start != 0);
	j = journal_init_dev(r.jd, r.fd, 0, r.jblocks, BS);
	KT_ASSERT(t, j);
	{
		log_capture cap;
		KT_EXPECT_EQ(t, journal_wipe(j, 1), 0);
		KT_EXPECT(t, strstr(cap.text(), "JBD: Clearing recovery information on journal"));
	}
	KT_EXPECT_EQ(t, be(sb->s_start), 0u);
	KT_EXPECT_EQ(t, journal_load(j), 0);
	KT_EXPECT(t, block_zero(r.fblock(60)));   // nothing replayed
	r.j = j;
	rig_down(&r);
}

// A block freed by a transaction while an older one still has it in
// its checkpoint leaves the journal at the commit with the buffer reference
// count it had (the forget processing dropped one too many).
void test_forgotten_buffer_released_once(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 80, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	buffer_head* bh = __getblk(r.fd, 90, BS);
	int refs = atomic_read(&bh->b_refs);
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 90, 1, 1), 0);
	KT_EXPECT(t, buffer_jbd(bh) && bh2jh(bh)->b_cp_transaction);
	log_capture cap;
	journal_handle* h = journal_start(j, 1);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT_EQ(t, journal_get_write_access(h, bh), 0);
	get_bh(bh);   // journal_forget releases the caller's reference
	KT_EXPECT_EQ(t, journal_forget(h, bh), 0);
	KT_EXPECT_EQ(t, bh2jh(bh)->b_jlist, int(BJ_Forget));
	KT_EXPECT_EQ(t, stop_sync(h), 0);
	KT_EXPECT(t, !buffer_jbd(bh));
	KT_EXPECT(t, !buffer_dirty(bh));
	KT_EXPECT_EQ(t, atomic_read(&bh->b_refs), refs);
	KT_EXPECT(t, !strstr(cap.text(), "free buffer"));
	__brelse(bh);
	rig_down(&r);
}

// A buffer an older transaction's checkpoint still has to send home,
// given write (or undo) access by a handle that then leaves it unchanged,
// as the block allocator does with a bitmap it searched in vain: the
// access cleared its dirty state, the checkpoint took it for written,
// freed its log copy and moved the tail, and a crash then found the old
// home block (ext3 in journal mode: blocks in use but free in the bitmap).
void test_unchanged_write_access_lost_the_checkpoint_write(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 84, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	buffer_head* bh = __getblk(r.fd, 90, BS);
	KT_ASSERT_EQ(t, run_transaction(j, r.fd, 90, 1, 7), 0);
	KT_EXPECT(t, buffer_jbd(bh) && bh2jh(bh)->b_cp_transaction && !bh2jh(bh)->b_transaction);
	KT_EXPECT(t, buffer_dirty(bh));
	int (*access[])(journal_handle*, buffer_head*) = { journal_get_write_access, journal_get_undo_access };
	for (auto* get : access) {
		journal_handle* h = journal_start(j, 1);
		KT_ASSERT(t, !IS_ERR(h));
		KT_EXPECT_EQ(t, get(h, bh), 0);
		KT_EXPECT_EQ(t, stop_sync(h), 0);
		KT_EXPECT(t, buffer_dirty(bh));
	}
	u32 tail_tid = j->j_tail_sequence;
	{
		mutex_guard g(&j->j_checkpoint_mutex);
		KT_EXPECT_EQ(t, journal_checkpoint_run(j), 0);
	}
	KT_EXPECT(t, tid_gt(j->j_tail_sequence, tail_tid));
	KT_EXPECT(t, block_has(r.fblock(90), 90, 7));
	__brelse(bh);
	rig_down(&r);
}

// Truncating a page whose buffer the committing transaction still logs
// marks the buffer freed and keeps the page's buffers; the commit then
// lets it go without sending it home.
void test_truncate_during_commit_marks_buffer_freed(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 82, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	buffer_head* bh = __getblk(r.fd, 80, BS);
	int refs = atomic_read(&bh->b_refs);
	journal_handle* h = journal_start(j, 2);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT_EQ(t, put_block(h, r.fd, 80, 6), 0);
	held_commit held;
	KT_ASSERT(t, held.hold(t, &r, h, 41));
	page* p = bh->b_frame;
	lock_page(p);
	journal_invalidatepage(j, p, 0);
	KT_EXPECT(t, page_has_buffers(p));
	unlock_page(p);
	KT_EXPECT(t, jbd_bh_test(bh, BH_Freed));
	KT_EXPECT(t, buffer_jbd(bh));
	held.release();
	KT_EXPECT_EQ(t, log_wait_commit(j, held.tid), 0);
	KT_EXPECT(t, !jbd_bh_test(bh, BH_Freed));
	KT_EXPECT(t, !buffer_jbd(bh) && !buffer_dirty(bh));
	KT_EXPECT_EQ(t, atomic_read(&bh->b_refs), refs);
	KT_EXPECT_EQ(t, journal_flush(j), 0);
	KT_EXPECT(t, block_zero(r.fblock(80)));   // never written home
	__brelse(bh);
	rig_down(&r);
}

// A file page truncated while the committing transaction still logged its
// buffer (the block of a removed slow symbolic link on ext3) leaves the
// page cache with its buffers; the commit released the buffer but not
// the page's buffers, the only holders of the page, so page and buffer
// heads were lost (stress-ng --symlink left 13,000 buffer heads behind).
void test_truncated_page_kept_its_buffers_after_the_commit(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 86, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	page* p = alloc_page(GFP_KERNEL);
	KT_ASSERT(t, p);
	int count = page_count(p);
	lock_page(p);
	create_empty_buffers(p, BS, 0);
	unlock_page(p);
	buffer_head* bh = page_buffers(p);
	bh->b_device = r.fd;
	bh->b_blocknr = 70;
	bh_set(bh, BH_Mapped);
	journal_handle* h = journal_start(j, 2);
	KT_ASSERT(t, !IS_ERR(h));
	get_bh(bh);
	KT_EXPECT_EQ(t, journal_get_write_access(h, bh), 0);
	memset(bh->b_addr, 0x6B, BS);
	bh_set(bh, BH_Uptodate);
	KT_EXPECT_EQ(t, journal_dirty_metadata(h, bh), 0);
	put_bh(bh);
	held_commit held;
	KT_ASSERT(t, held.hold(t, &r, h, 41));
	lock_page(p);
	journal_invalidatepage(j, p, 0);
	KT_EXPECT(t, page_has_buffers(p));   // the commit still logs it
	unlock_page(p);
	held.release();
	KT_EXPECT_EQ(t, log_wait_commit(j, held.tid), 0);
	KT_EXPECT(t, !page_has_buffers(p));
	KT_EXPECT_EQ(t, page_count(p), count);
	KT_EXPECT_EQ(t, journal_flush(j), 0);
	KT_EXPECT(t, block_zero(r.fblock(70)));   // never written home
	if (!page_has_buffers(p))
		put_page(p);
	rig_down(&r);
}

// The ordered-data write-out files a written data buffer on the
// committing transaction's locked list with a reference the list owns.
// Taken off that list before the commit's wait reaped it -- by a
// truncation of its page, by a write in the next transaction, or by the
// page's release -- the buffer kept that reference for ever, so its page
// could never be freed: every page of a file written through a loop
// device and then removed stayed behind with its buffers (16 MB per
// 16 MB written, after the volume was unmounted).
enum class locked_list_exit { truncated, rewritten, released };

void locked_list_exit_kept_a_reference(ktest_ctx* t, locked_list_exit how, int index)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, index, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	buffer_head* bh = __getblk(r.fd, 32, BS);
	KT_ASSERT(t, bh);
	const int refs = atomic_read(&bh->b_refs);
	journal_handle* h = journal_start(j, 2);
	KT_ASSERT(t, !IS_ERR(h));
	memset(bh->b_addr, 0x41, BS);
	bh_set(bh, BH_Uptodate);
	mark_buffer_dirty(bh);
	KT_EXPECT_EQ(t, journal_dirty_data(h, bh), 0);
	// The commit writes bh and then waits on the held buffer behind it.
	held_commit held;
	KT_ASSERT(t, held.hold(t, &r, h, 41));
	KT_ASSERT(t, ktest_wait_until([bh] {
		return buffer_jbd(bh) && bh2jh(bh)->b_jlist == BJ_Locked && !buffer_locked(bh);
	}));
	page* p = bh->b_frame;
	switch (how) {
	case locked_list_exit::truncated:
		lock_page(p);
		journal_invalidatepage(j, p, 0);
		unlock_page(p);
		break;
	case locked_list_exit::rewritten: {
		journal_handle* h2 = journal_start(j, 2);
		KT_ASSERT(t, !IS_ERR(h2));
		memset(bh->b_addr, 0x42, BS);
		mark_buffer_dirty(bh);
		KT_EXPECT_EQ(t, journal_dirty_data(h2, bh), 0);
		KT_EXPECT_EQ(t, journal_stop(h2), 0);
		break;
	}
	case locked_list_exit::released:
		lock_page(p);
		(void)journal_try_to_free_buffers(j, p, 0);
		unlock_page(p);
		break;
	}
	held.release();
	KT_EXPECT_EQ(t, log_wait_commit(j, held.tid), 0);
	KT_EXPECT_EQ(t, journal_flush(j), 0);
	KT_EXPECT(t, !buffer_jbd(bh));
	KT_EXPECT_EQ(t, atomic_read(&bh->b_refs), refs);
	if (how == locked_list_exit::rewritten)
		KT_EXPECT_EQ(t, r.fblock(32)[BS - 1], 0x42);   // the second write went home too
	__brelse(bh);
	rig_down(&r);
}

void test_data_buffer_taken_off_the_locked_list_kept_a_reference(ktest_ctx* t)
{
	const struct {
		locked_list_exit how;
		const char* name;
	} cases[] = {
		{ locked_list_exit::truncated, "truncated" },
		{ locked_list_exit::rewritten, "rewritten in the next transaction" },
		{ locked_list_exit::released, "page released" },
	};
	int index = 88;
	for (const auto& c : cases) {
		printk("jbd: a locked-list data buffer %s\n", c.name);
		locked_list_exit_kept_a_reference(t, c.how, index);
		index += 2;
	}
}

// A head is looked for without its lock before a spare is allocated (the
// allocation may sleep).  A holder of higher priority puts the head's last
// count at a tick, preempting the loop below anywhere, so now and then just
// after the loop saw the head and before it took the lock: the head was
// freed in between, and the old code then installed its spare, which it
// had not allocated, as the buffer's head (a NULL write, seen in pdflush's
// journal_dirty_data under the mixio stress group).
struct head_holder {
	buffer_head* bh;
	atomic_t stop;
	atomic_t drops;
};

void hold_and_drop_head(void* arg)
{
	auto* h = static_cast<head_holder*>(arg);
	while (!atomic_read(&h->stop)) {
		journal_head* jh = journal_alloc_journal_head(h->bh);
		(void)schedule_timeout_uninterruptible(1);
		journal_head_put(jh);
		atomic_inc(&h->drops);
		(void)schedule_timeout_uninterruptible(1);
	}
}

void test_journal_head_freed_between_look_and_lock_left_a_null_head(ktest_ctx* t)
{
	// Each drop is one chance: the loop runs until the holder has made
	// enough of them, however fast the machine is.
	constexpr int DROPS = 300;
	rig r;
	KT_ASSERT(t, rig_up(&r, 94, 1024, 64));
	buffer_head* bh = __getblk(r.fd, 7, BS);
	KT_ASSERT(t, bh);
	int refs = atomic_read(&bh->b_refs);
	head_holder h{ bh, {}, {} };
	atomic_set(&h.stop, 0);
	atomic_set(&h.drops, 0);
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_create(&th, hold_and_drop_head, &h, "jbd_head_holder"));
	KT_ASSERT_EQ(t, sched_setscheduler_nocheck(th.task, SCHED_FIFO, 10), 0);
	ktest_thread_start(&th);
	unsigned long rounds = 0;
	int wrong = 0;
	while (atomic_read(&h.drops) < DROPS) {
		journal_head* jh = journal_alloc_journal_head(bh);
		if (!jh || jh->b_bh != bh || !buffer_jbd(bh) || bh2jh(bh) != jh || unguarded_read(jh->b_jcount) < 1)
			wrong++;
		journal_head_put(jh);
		rounds++;
	}
	atomic_set(&h.stop, 1);
	ktest_thread_join(&th);
	printk("jbd: %lu rounds of taking and putting a head against %d drops\n", rounds, atomic_read(&h.drops));
	KT_EXPECT_EQ(t, wrong, 0);
	KT_EXPECT(t, !buffer_jbd(bh));
	KT_EXPECT_EQ(t, atomic_read(&bh->b_refs), refs);
	__brelse(bh);
	rig_down(&r);
}


// ---- Ordered data by file ----

// A dirty data block of the file device's own cache, as a file's page
// would hold it, filled with byte v.
buffer_head* dirty_data(rig* r, u32 blk, int v)
{
	buffer_head* bh = __getblk(r->fd, blk, BS);
	if (bh) {
		memset(bh->b_addr, v, BS);
		bh_set(bh, BH_Uptodate);
		mark_buffer_dirty(bh);
	}
	return bh;
}

loff_t at(u32 blk) { return static_cast<loff_t>(blk) * BS; }

// The commit writes the dirty buffers of a listed range home (and only
// those), and the file leaves the transaction; buffers outside the range
// stay dirty for the file's own write-back.
void test_commit_writes_the_listed_range_of_a_file(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 96, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	jbd_inode ji;
	journal_inode_init(&ji, r.fd->bd_cache_inode);
	buffer_head* in[3];
	for (u32 k = 0; k < 3; k++)
		in[k] = dirty_data(&r, 40 + k, 0x61 + int(k));
	buffer_head* out = dirty_data(&r, 60, 0x70);
	KT_ASSERT(t, in[0] && in[1] && in[2] && out);
	const int refs = atomic_read(&in[0]->b_refs);
	journal_handle* h = journal_start(j, 1);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT_EQ(t, journal_inode_add_range(h, &ji, at(40), at(41)), 0);
	// Two calls widen the one range of the file.
	KT_EXPECT_EQ(t, journal_inode_add_range(h, &ji, at(41), at(43)), 0);
	jbd_transaction* tr = h->h_transaction;
	KT_EXPECT(t, ji.i_transaction == tr && tr->t_inode_list == &ji && ji.i_tnext == &ji);
	KT_EXPECT(t, ji.i_dirty_start == at(40) && ji.i_dirty_end == at(43));
	KT_EXPECT_EQ(t, stop_sync(h), 0);
	for (u32 k = 0; k < 3; k++) {
		KT_EXPECT_EQ(t, r.fblock(40 + k)[0], 0x61 + int(k));
		KT_EXPECT_EQ(t, r.fblock(40 + k)[BS - 1], 0x61 + int(k));
		KT_EXPECT(t, !buffer_dirty(in[k]) && !buffer_jbd(in[k]));
		KT_EXPECT_EQ(t, atomic_read(&in[k]->b_refs), refs);
		__brelse(in[k]);
	}
	KT_EXPECT(t, block_zero(r.fblock(60)) && buffer_dirty(out));
	KT_EXPECT(t, !ji.i_transaction && !ji.i_next_transaction);
	KT_EXPECT(t, !(j->j_flags & JBD_ABORT));
	lock_buffer(out);
	bh_clear(out, BH_Dirty);
	unlock_buffer(out);
	__brelse(out);
	journal_inode_release(j, &ji);
	rig_down(&r);
}

struct inode_waiter {
	jbd_journal* j;
	jbd_inode* ji;
	loff_t from;       // truncation from this byte, or release when negative
	volatile int done = 0;
	volatile int result = 1;
};

void inode_wait_run(void* arg)
{
	auto* w = static_cast<inode_waiter*>(arg);
	if (w->from < 0) {
		journal_inode_release(w->j, w->ji);
		w->result = 0;
	} else {
		w->result = journal_inode_truncate_wait(w->j, w->ji, w->from);
	}
	w->done = 1;
}

// While the commit writes a file's range (its buffer locked by another
// writer, so the commit sleeps on it): the commit block waits for it; the
// inode's release and a truncation of the range wait for the commit, a
// truncation past the range does not; a write of the running transaction
// marks the file for it, and the file moves there once the commit is done.
void test_file_range_kept_while_its_commit_writes_it(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 98, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	jbd_inode ji;
	journal_inode_init(&ji, r.fd->bd_cache_inode);
	buffer_head* data = dirty_data(&r, 50, 0x4C);
	KT_ASSERT(t, data);
	journal_handle* h = journal_start(j, 2);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT_EQ(t, put_block(h, r.fd, 20, 3), 0);
	KT_EXPECT_EQ(t, journal_inode_add_range(h, &ji, at(50), at(51)), 0);
	const u32 tid = h->h_transaction->t_tid;
	lock_buffer(data);
	KT_EXPECT_EQ(t, journal_stop(h), 0);
	(void)log_commit_request_locked(j, tid);
	KT_ASSERT(t, ktest_wait_until([&ji] { return (*static_cast<volatile unsigned*>(&ji.i_flags) & JI_COMMIT_RUNNING) != 0; }));
	inode_waiter past{ j, &ji, at(51) };
	inode_wait_run(&past);
	KT_EXPECT(t, past.done && past.result == 0);
	inode_waiter cut{ j, &ji, at(50) + 100 };
	inode_waiter gone{ j, &ji, -1 };
	ktest_thread th1, th2;
	KT_ASSERT(t, ktest_thread_run(&th1, inode_wait_run, &cut, "jbd_cut"));
	KT_EXPECT(t, ktest_wait_until([&th1] { return ktest_task_sleeps(th1.task); }));
	// A write of the new transaction while the file is being written.
	journal_handle* h2 = journal_start(j, 1);
	KT_ASSERT(t, !IS_ERR(h2));
	jbd_transaction* next = h2->h_transaction;
	KT_EXPECT(t, next->t_tid != tid);
	KT_EXPECT_EQ(t, journal_inode_add_range(h2, &ji, at(52), at(53)), 0);
	KT_EXPECT(t, ji.i_next_transaction == next && ji.i_transaction != next);
	KT_EXPECT_EQ(t, journal_stop(h2), 0);
	KT_EXPECT(t, !cut.done);
	KT_EXPECT(t, !tid_geq(j->j_commit_sequence, tid));
	KT_EXPECT(t, block_zero(r.fblock(50)));
	unlock_buffer(data);
	ktest_thread_join(&th1);
	KT_EXPECT_EQ(t, cut.result, 0);
	KT_EXPECT(t, tid_geq(j->j_commit_sequence, tid));
	KT_EXPECT_EQ(t, r.fblock(50)[0], 0x4C);
	KT_EXPECT(t, ji.i_transaction == next && !ji.i_next_transaction && next->t_inode_list == &ji);
	KT_EXPECT(t, ji.i_dirty_start <= at(50) && ji.i_dirty_end >= at(53));
	// Now held in the next commit: the release waits for it.
	buffer_head* again = dirty_data(&r, 52, 0x4D);
	KT_ASSERT(t, again);
	lock_buffer(again);
	(void)log_commit_request_locked(j, next->t_tid);
	KT_ASSERT(t, ktest_wait_until([&ji] { return (*static_cast<volatile unsigned*>(&ji.i_flags) & JI_COMMIT_RUNNING) != 0; }));
	KT_ASSERT(t, ktest_thread_run(&th2, inode_wait_run, &gone, "jbd_gone"));
	KT_EXPECT(t, ktest_wait_until([&th2] { return ktest_task_sleeps(th2.task); }));
	KT_EXPECT(t, !gone.done && ji.i_transaction);
	unlock_buffer(again);
	ktest_thread_join(&th2);
	KT_EXPECT(t, gone.done && !ji.i_transaction && !ji.i_next_transaction);
	KT_EXPECT_EQ(t, r.fblock(52)[0], 0x4D);
	KT_EXPECT(t, !(j->j_flags & JBD_ABORT));
	__brelse(again);
	__brelse(data);
	rig_down(&r);
}

// A listed file's page holds a dirty block and, beside it, a block on disk
// not read yet.  When the commit's pass over the file comes, another task
// holds that block's buffer locked (a write-back looking at the page and
// passing the buffer over, a read of it) and lets it go unwritten, still
// not up to date.  The commit waited on it and took "not up to date" for
// a failed write: "JBD: Detected IO errors while flushing file data", the
// page and the file marked in error and, under data_err=abort, the journal
// aborted, with no write having failed.
void test_buffer_locked_and_let_go_unwritten_during_the_commit_called_an_io_error(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 102, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	j->j_flags |= JBD_ABORT_ON_SYNCDATA_ERR;
	jbd_inode ji;
	journal_inode_init(&ji, r.fd->bd_cache_inode);
	// Blocks 80 and 81 share a page.
	buffer_head* data = dirty_data(&r, 80, 0x2E);
	KT_ASSERT(t, data);
	buffer_head* unread = __getblk(r.fd, 81, BS);
	KT_ASSERT(t, unread);
	page* p = data->b_frame;
	KT_EXPECT(t, unread->b_frame == p && buffer_mapped(unread) && !buffer_uptodate(unread) && !buffer_dirty(unread));
	lock_buffer(unread);
	journal_handle* h = journal_start(j, 1);
	KT_ASSERT(t, !IS_ERR(h));
	KT_EXPECT_EQ(t, journal_inode_add_range(h, &ji, at(80), at(82)), 0);
	const u32 tid = h->h_transaction->t_tid;
	KT_EXPECT_EQ(t, journal_stop(h), 0);
	(void)log_commit_request_locked(j, tid);
	// The commit has written the dirty block and sleeps on the locked one.
	KT_ASSERT(t, ktest_wait_until([&] {
		return r.fblock(80)[0] == 0x2E && !buffer_locked(data) && ktest_task_sleeps(j->j_task) &&
			(*static_cast<volatile unsigned*>(&ji.i_flags) & JI_COMMIT_RUNNING);
	}));
	KT_EXPECT(t, !tid_geq(j->j_commit_sequence, tid));
	unlock_buffer(unread);
	KT_EXPECT_EQ(t, log_wait_commit(j, tid), 0);
	KT_EXPECT(t, !(j->j_flags & JBD_ABORT));
	KT_EXPECT(t, !page_test(p, PAGE_ERROR));
	KT_EXPECT_EQ(t, mapping_wait_writeback_range(p->mapping_ptr, 0, 0), 0);
	KT_EXPECT_EQ(t, r.fblock(80)[BS - 1], 0x2E);
	KT_EXPECT(t, !ji.i_transaction);
	__brelse(unread);
	__brelse(data);
	journal_inode_release(j, &ji);
	rig_down(&r);
}

// A file (the data device's cache) listed on a running handle with a dirty
// block 90 filled with `fill`, its mapping marked with `error` as a failed
// write-out leaves it; the handle is returned to be stopped (null, with the
// failure reported, when the set-up failed).
struct listed_file {
	rig r;
	jbd_journal* j = nullptr;
	jbd_inode ji;
	mapping* m = nullptr;
	buffer_head* data = nullptr;
};

journal_handle* listed_file_with_error(ktest_ctx* t, listed_file* f, unsigned journal_flags, u8 fill, int error)
{
	if (!rig_up(&f->r, 104, 1024, 256)) {
		ktest_fail(t, __FILE__, __LINE__, "rig_up");
		return nullptr;
	}
	int err;
	f->j = rig_open(&f->r, &err);
	if (!f->j) {
		ktest_fail(t, __FILE__, __LINE__, "rig_open: %d", err);
		return nullptr;
	}
	f->j->j_flags |= journal_flags;
	journal_inode_init(&f->ji, f->r.fd->bd_cache_inode);
	f->m = f->r.fd->bd_cache_inode->i_mapping;
	f->data = dirty_data(&f->r, 90, fill);
	if (!f->data) {
		ktest_fail(t, __FILE__, __LINE__, "dirty_data");
		return nullptr;
	}
	journal_handle* h = journal_start(f->j, 1);
	if (IS_ERR(h)) {
		ktest_fail(t, __FILE__, __LINE__, "journal_start: %ld", PTR_ERR(h));
		return nullptr;
	}
	KT_EXPECT_EQ(t, journal_inode_add_range(h, &f->ji, at(90), at(91)), 0);
	mapping_set_error(f->m, error);
	return h;
}

void listed_file_down(listed_file* f)
{
	__brelse(f->data);
	journal_inode_release(f->j, &f->ji);
	rig_down(&f->r);
}

// A write-back error of a listed file (its write-out failed before the
// commit): the commit's wait for the file's pages reports it and leaves it
// on the file.  The wait took it off the file, so the fsync that followed
// reported success for a write that was lost.
void test_write_back_error_taken_by_the_commit_never_reached_fsync(ktest_ctx* t)
{
	listed_file f;
	journal_handle* h = listed_file_with_error(t, &f, 0, 0x3C, -EIO);
	KT_ASSERT(t, h);
	KT_EXPECT_EQ(t, stop_sync(h), 0);
	KT_EXPECT_EQ(t, f.r.fblock(90)[0], 0x3C);
	KT_EXPECT(t, !(f.j->j_flags & JBD_ABORT));
	// What the file's fsync asks once its pages are written.
	KT_EXPECT_EQ(t, mapping_wait_writeback_range(f.m, 0, 0), -EIO);
	KT_EXPECT_EQ(t, mapping_wait_writeback_range(f.m, 0, 0), 0);
	listed_file_down(&f);
}

// A listed file whose write-out failed for want of space: the commit logged
// "Detected IO errors" for it and, with data_err=abort, aborted the journal,
// as for a lost write.  Only an I/O error does; either stays on the file.
void test_commit_took_enospc_of_a_file_for_an_io_error(ktest_ctx* t)
{
	static constexpr struct {
		int error;
		bool io_error;
	} cases[] = {{-ENOSPC, false}, {-EIO, true}};
	for (const auto& c : cases) {
		listed_file f;
		journal_handle* h = listed_file_with_error(t, &f, JBD_ABORT_ON_SYNCDATA_ERR, 0x3D, c.error);
		KT_ASSERT(t, h);
		{
			log_capture cap;
			(void)stop_sync(h);
			if (!!strstr(cap.text(), "JBD: Detected IO errors while flushing file data") != c.io_error)
				ktest_fail(t, __FILE__, __LINE__, "error %d: log \"%s\"", c.error, cap.text());
		}
		KT_EXPECT_EQ(t, !!(f.j->j_flags & JBD_ABORT), c.io_error);
		KT_EXPECT_EQ(t, mapping_wait_writeback_range(f.m, 0, 0), c.error);
		listed_file_down(&f);
	}
}

// A page's error mark from a failed write outlived the next write of the
// page, which succeeded: each wait for the page's write-out after it (the
// commit's for a listed file's pages under write-back, a file's fsync)
// reported an I/O error again.
void test_page_error_of_a_failed_write_outlived_the_next_write(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 106, 1024, 256));
	buffer_head* bh = dirty_data(&r, 108, 0x51);
	KT_ASSERT(t, bh);
	page* p = bh->b_frame;
	mapping* m = p->mapping_ptr;
	r.fr.fail_writes_from = 108 * (BS / 512);
	lock_page(p);
	KT_EXPECT_EQ(t, write_one_page(p, 1), -EIO);
	KT_EXPECT(t, page_test(p, PAGE_ERROR));
	// The file's fsync takes the error.
	KT_EXPECT_EQ(t, mapping_wait_writeback_range(m, p->index, p->index), -EIO);
	r.fr.fail_writes_from = 0;
	memset(bh->b_addr, 0x52, BS);
	bh_set(bh, BH_Uptodate);
	mark_buffer_dirty(bh);
	lock_page(p);
	KT_EXPECT_EQ(t, write_one_page(p, 1), 0);
	KT_EXPECT(t, !page_test(p, PAGE_ERROR));
	KT_EXPECT_EQ(t, mapping_wait_writeback_range(m, p->index, p->index), 0);
	KT_EXPECT_EQ(t, r.fblock(108)[0], 0x52);
	__brelse(bh);
	rig_down(&r);
}

// A dirty buffer the journal never saw (an ordered file's data buffer: the
// file is listed, not the buffer) was called freeable by a truncation but
// kept its dirty bit, so its page's buffers could not go and the page,
// out of the cache, was held by them for ever (8 MiB written and removed
// lost 7 MiB).
void test_truncated_dirty_buffer_without_head_kept_its_page(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 100, 1024, 256));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	buffer_head* bh = dirty_data(&r, 70, 0x33);
	KT_ASSERT(t, bh);
	KT_EXPECT(t, !buffer_jbd(bh));
	page* p = bh->b_frame;
	get_page(p);
	__brelse(bh);
	invalidate_bh_lrus();   // the look-up cache holds the buffer too
	lock_page(p);
	journal_invalidatepage(j, p, 0);
	KT_EXPECT(t, !page_has_buffers(p));
	KT_EXPECT(t, !page_test(p, PAGE_DIRTY));
	unlock_page(p);
	put_page(p);
	KT_EXPECT(t, block_zero(r.fblock(70)));
	rig_down(&r);
}

// Write access to a dirty data buffer (one an ordered write filed on the
// sync-data list and a journal-mode write then asked for, across a switch
// of the file's data mode) cleared its dirty bit without setting the
// journal's own: a write that then journalled nothing (a short copy) left
// the bytes neither written nor journalled, and the commit's data pass,
// finding the buffer clean, dropped it.
void test_write_access_to_dirty_data_buffer_lost_its_data(ktest_ctx* t)
{
	const struct {
		bool same_handle;
		const char* name;
	} cases[] = {
		{ true, "in the handle that filed it" },
		{ false, "in a later handle of the transaction" },
	};
	int index = 108;
	for (const auto& c : cases) {
		printk("jbd: write access to a sync-data buffer %s\n", c.name);
		rig r;
		KT_ASSERT(t, rig_up(&r, index, 1024, 256));
		index += 2;
		int err;
		jbd_journal* j = rig_open(&r, &err);
		KT_ASSERT(t, j);
		buffer_head* bh = __getblk(r.fd, 40, BS);
		KT_ASSERT(t, bh);
		journal_handle* h = journal_start(j, 4);
		KT_ASSERT(t, !IS_ERR(h));
		memset(bh->b_addr, 0x5a, BS);
		bh_set(bh, BH_Uptodate);
		mark_buffer_dirty(bh);
		KT_EXPECT_EQ(t, journal_dirty_data(h, bh), 0);
		if (!c.same_handle) {
			KT_EXPECT_EQ(t, journal_stop(h), 0);
			h = journal_start(j, 4);
			KT_ASSERT(t, !IS_ERR(h));
		}
		KT_EXPECT_EQ(t, journal_get_write_access(h, bh), 0);
		KT_EXPECT(t, buffer_dirty(bh) || jbd_bh_test(bh, BH_JBDDirty));
		KT_EXPECT_EQ(t, journal_stop(h), 0);
		KT_EXPECT_EQ(t, journal_flush(j), 0);
		// What the commit left dirty goes home through the ordinary
		// write-out.
		if (buffer_dirty(bh))
			KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
		KT_EXPECT_EQ(t, r.fblock(40)[0], 0x5a);
		KT_EXPECT_EQ(t, r.fblock(40)[BS - 1], 0x5a);
		__brelse(bh);
		rig_down(&r);
	}
}

KTEST_SUITE(jbd,
	KTEST_CASE(test_write_access_to_dirty_data_buffer_lost_its_data),
	KTEST_CASE(test_superblock_with_start_outside_journal_refused),
	KTEST_CASE(test_version_1_superblock_converted),
	KTEST_CASE(test_create_needs_1024_blocks),
	KTEST_CASE(test_handles_nest_and_count_credits),
	KTEST_CASE(test_commit_writes_groups_escapes_and_revokes),
	KTEST_CASE(test_recovery_replays_committed_skips_revoked_and_uncommitted),
	KTEST_CASE(test_write_access_after_a_revoke_in_one_transaction_cancels_it),
	KTEST_CASE(test_revoke_after_the_commit_of_an_earlier_revoke_aborted_the_journal),
	KTEST_CASE(test_recovery_reads_across_the_log_end),
	KTEST_CASE(test_recovery_tag_past_device_is_skipped),
	KTEST_CASE(test_revoke_count_past_block_stays_inside),
	KTEST_CASE(test_checkpoint_writes_home_and_moves_tail),
	KTEST_CASE(test_checkpoint_run_around_a_block_revoked_later),
	KTEST_CASE(test_buffer_runs_go_as_one_bio_each),
	KTEST_CASE(test_buffer_run_failing_in_part_fails_every_buffer),
	KTEST_CASE(test_revoke_cancel_through_another_buffer_clears_the_cached_mark),
	KTEST_CASE(test_log_write_error_aborts),
	KTEST_CASE(test_handle_open_at_abort_stops_with_eio),
	KTEST_CASE(test_refused_barrier_disables_barriers_once),
	KTEST_CASE(test_full_log_waits_for_committing_transaction),
	KTEST_CASE(test_ordered_data_buffer_released_once),
	KTEST_CASE(test_write_access_during_commit_freezes_old_contents),
	KTEST_CASE(test_extend_refused_once_transaction_locked),
	KTEST_CASE(test_updates_barrier_holds_new_handles),
	KTEST_CASE(test_wipe_clears_recovery_information),
	KTEST_CASE(test_forgotten_buffer_released_once),
	KTEST_CASE(test_truncate_during_commit_marks_buffer_freed),
	KTEST_CASE(test_truncated_page_kept_its_buffers_after_the_commit),
	KTEST_CASE(test_data_buffer_taken_off_the_locked_list_kept_a_reference),
	KTEST_CASE(test_journal_head_freed_between_look_and_lock_left_a_null_head),
	KTEST_CASE(test_unchanged_write_access_lost_the_checkpoint_write),
	KTEST_CASE(test_commit_writes_the_listed_range_of_a_file),
	KTEST_CASE(test_file_range_kept_while_its_commit_writes_it),
	KTEST_CASE(test_buffer_locked_and_let_go_unwritten_during_the_commit_called_an_io_error),
	KTEST_CASE(test_write_back_error_taken_by_the_commit_never_reached_fsync), KTEST_CASE(test_commit_took_enospc_of_a_file_for_an_io_error),
	KTEST_CASE(test_page_error_of_a_failed_write_outlived_the_next_write),
	KTEST_CASE(test_truncated_dirty_buffer_without_head_kept_its_page));

// ---- Benchmark (guest instructions: the TSC under -icount shift=0) ----

constexpr int BENCH_BS = 4096;
constexpr u32 BENCH_BLOCKS = 1000, BENCH_SYNC = 50;

void bench_fill(buffer_head* bh, u32 v)
{
	memset(bh->b_addr, static_cast<int>(v), BENCH_BS);
	bh_set(bh, BH_Uptodate);
}

unsigned long long per(u64 spent, u32 n) { return static_cast<unsigned long long>(spent / n); }

void bench_journal(ktest_ctx* t)
{
	rig r;
	KT_ASSERT(t, rig_up(&r, 70, 4096, BENCH_BLOCKS + 16, BENCH_BS));
	int err;
	jbd_journal* j = rig_open(&r, &err);
	KT_ASSERT(t, j);
	// The blocks' cache pages exist before either run is measured.
	for (u32 b = 0; b < BENCH_BLOCKS + 3; b++)
		__brelse(__getblk(r.fd, b, BENCH_BS));
	// Raw: the same blocks dirtied and written by the device cache.
	u64 start = native_read_tsc();
	for (u32 b = 0; b < BENCH_BLOCKS; b++) {
		buffer_head* bh = __getblk(r.fd, b, BENCH_BS);
		bench_fill(bh, 1);
		mark_buffer_dirty(bh);
		__brelse(bh);
	}
	KT_EXPECT_EQ(t, sync_blockdev(r.fd), 0);
	u64 raw = native_read_tsc() - start;
	// Journalled: one 1,000-block transaction, committed synchronously.
	start = native_read_tsc();
	journal_handle* h = journal_start(j, BENCH_BLOCKS);
	KT_ASSERT(t, !IS_ERR(h));
	for (u32 b = 0; b < BENCH_BLOCKS; b++) {
		buffer_head* bh = __getblk(r.fd, b, BENCH_BS);
		KT_EXPECT_EQ(t, journal_get_write_access(h, bh), 0);
		bench_fill(bh, 2);
		KT_EXPECT_EQ(t, journal_dirty_metadata(h, bh), 0);
		__brelse(bh);
	}
	h->h_flags |= JH_SYNC;
	KT_EXPECT_EQ(t, journal_stop(h), 0);
	u64 journalled = native_read_tsc() - start;
	start = native_read_tsc();
	KT_EXPECT_EQ(t, journal_flush(j), 0);
	u64 checkpoint = native_read_tsc() - start;
	KT_EXPECT(t, r.fblock(BENCH_BLOCKS - 1)[0] == 2);
	// One-block synchronous transactions against a raw synchronous write.
	start = native_read_tsc();
	for (u32 i = 0; i < BENCH_SYNC; i++) {
		buffer_head* bh = __getblk(r.fd, BENCH_BLOCKS + 1, BENCH_BS);
		bench_fill(bh, i);
		mark_buffer_dirty(bh);
		KT_EXPECT_EQ(t, sync_dirty_buffer(bh), 0);
		__brelse(bh);
	}
	u64 raw_sync = native_read_tsc() - start;
	start = native_read_tsc();
	for (u32 i = 0; i < BENCH_SYNC; i++) {
		journal_handle* h1 = journal_start(j, 1);
		KT_ASSERT(t, !IS_ERR(h1));
		buffer_head* bh = __getblk(r.fd, BENCH_BLOCKS + 2, BENCH_BS);
		KT_EXPECT_EQ(t, journal_get_write_access(h1, bh), 0);
		bench_fill(bh, i);
		KT_EXPECT_EQ(t, journal_dirty_metadata(h1, bh), 0);
		__brelse(bh);
		h1->h_flags |= JH_SYNC;
		KT_EXPECT_EQ(t, journal_stop(h1), 0);
	}
	u64 sync = native_read_tsc() - start;
	printk(KERN_INFO "jbd bench: %llu instructions per 4 KiB block journalled (1000-block transaction), "
		"%llu raw, %llu to checkpoint\n", per(journalled, BENCH_BLOCKS), per(raw, BENCH_BLOCKS),
		per(checkpoint, BENCH_BLOCKS));
	printk(KERN_INFO "jbd bench: %llu instructions per synchronous 1-block transaction, %llu per raw "
		"synchronous block write\n", per(sync, BENCH_SYNC), per(raw_sync, BENCH_SYNC));
	rig_down(&r);
}

KTEST_SUITE(jbd_bench, KTEST_CASE(bench_journal));

} // namespace
