// ext3 block allocation and freeing in the per-group bitmaps, under a
// journal handle.  Regular files allocate through reservation windows
// (runs they claim ahead of their writes in a per-mount tree); blocks freed
// in the running transaction stay unallocatable until it commits (the
// journal's committed copy of the bitmap), so a crash never exposes a
// block whose freeing did not commit.
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/bio.h>
#include <zuvex/bug.h>
#include <zuvex/errno.h>
#include <zuvex/jbd.h>
#include <zuvex/kernel.h>
#include <zuvex/printk.h>
#include <zuvex/sched.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/user_account.h>
#include "ext3.h"

namespace {

// Finds and claims free blocks in the per-group bitmaps, and gives them back, keeping reservation
// windows, bitmaps and free counts in step. An allocation enters at ext3_new_blocks, which walks
// the groups from the goal's own; for a candidate group ext3_try_to_allocate_with_rsv obtains
// journal undo access, finds or moves the file's window, and has ext3_group_search_alloc set bits
// inside it. Windows sit in one per-mount tree ordered by start block, and they must never
// overlap. A window is only a claim against other windows: a block is taken when its bitmap bit is
// set. Freeing goes group by group through ext3_free_blocks_sb, which marks blocks in the
// committed copy before clearing them in the live bitmap.
bool bitmap_test(unsigned nr, const char* map) { return test_bit(nr, reinterpret_cast<const unsigned long*>(map)); }
unsigned long next_zero(const char* map, unsigned long size, unsigned long from)
{
	return find_next_zero_bit(reinterpret_cast<const unsigned long*>(map), size, from);
}

// Both ranges are half-open. Blocks 10 to 13 (b 10, n 4) overlap a one-block range at 13, as 10 <
// 14 and 13 < 14, but not one at 14.
bool range_overlaps(u32 b, unsigned long n, u32 first, u32 len)
{
	return b < first + len && first < b + n;
}

// The block's bit is clear in the bitmap and in the copy of the last commit.
bool ext3_block_allocatable(int nr, buffer_head* bh)
{
	if (bitmap_test(static_cast<unsigned>(nr), bh->b_addr))
		return false;
	// Without a journal head there is no committed copy to consult, so the live bitmap alone
	// decides.
	if (!buffer_jbd(bh))
		return true;
	bh_state_guard g(bh);
	const char* committed = bh2jh(bh)->b_committed_data;
	return !committed || !bitmap_test(static_cast<unsigned>(nr), committed);
}

// The next block from start free in both maps, or -1.
int ext3_bitmap_next_usable(int start, buffer_head* bh, int maxblocks)
{
	int here = start;
	while (here < maxblocks) {
		const int next = static_cast<int>(next_zero(bh->b_addr, static_cast<unsigned long>(maxblocks),
			static_cast<unsigned long>(here)));
		if (next >= maxblocks)
			return -1;
		if (ext3_block_allocatable(next, bh))
			return next;
		bh_state_guard g(bh);
		const char* committed = buffer_jbd(bh) ? bh2jh(bh)->b_committed_data : nullptr;
		// The copy may have gone since ext3_block_allocatable looked at it, as the lock was
		// dropped in between. Nothing then holds the block back, and a later claim still settles
		// any race.
		if (!committed)
			return next;
		// Skips the whole stretch that is busy in the committed copy instead of testing it bit by
		// bit; the next round checks the result against the live bitmap again.
		here = static_cast<int>(next_zero(committed, static_cast<unsigned long>(maxblocks),
			static_cast<unsigned long>(next)));
	}
	return -1;
}

// Near the start first (the rest of its 64-block word), then a whole free
// byte, then any usable block.
int ext3_find_next_usable(int start, buffer_head* bh, int maxblocks)
{
	if (start > 0) {
		// Rounds up to a multiple of 64: start 70 searches up to 128. A start already on a
		// multiple gives an empty stretch, and the byte scan below takes over.
		int end_goal = (start + 63) & ~63;
		if (end_goal > maxblocks)
			end_goal = maxblocks;
		const int here = static_cast<int>(next_zero(bh->b_addr, static_cast<unsigned long>(end_goal),
			static_cast<unsigned long>(start)));
		if (here < end_goal && ext3_block_allocatable(here, bh))
			return here;
	}
	int here = start < 0 ? 0 : start;
	char* p = bh->b_addr + (here >> 3);
	// Looks for a byte of eight free blocks. When there is none, memscan returns the end of the
	// area: with maxblocks 20 that is byte 3, so next becomes 24 and fails the range test.
	char* r = static_cast<char*>(memscan(p, 0, static_cast<size_t>(((maxblocks + 7) >> 3) - (here >> 3))));
	const int next = static_cast<int>((r - bh->b_addr) << 3);
	// The scan begins at the byte holding here, so it can land before it: here 13 starts at byte
	// 1, and if that is zero next is 8. Such a hit is refused, and the bit search goes on from 13.
	if (next < maxblocks && next >= here && ext3_block_allocatable(next, bh))
		return next;
	return ext3_bitmap_next_usable(here, bh, maxblocks);
}

// Sets the block's bit; false when it was set, or freed in the running
// transaction.
bool ext3_claim_block(int block, buffer_head* bh)
{
	auto* map = reinterpret_cast<unsigned long*>(bh->b_addr);
	// The bit is set first and the committed copy checked afterwards, so no other allocation can
	// take the block in between. If the copy still shows it in use, the bit is cleared again.
	if (test_and_set_bit(static_cast<unsigned>(block), map))
		return false;
	if (!buffer_jbd(bh))
		return true;
	bh_state_guard g(bh);
	const char* committed = bh2jh(bh)->b_committed_data;
	if (committed && bitmap_test(static_cast<unsigned>(block), committed)) {
		clear_bit(static_cast<unsigned>(block), map);
		return false;
	}
	return true;
}

// Claims up to max blocks from block on while each is free in the bitmap
// and was not freed in the running transaction, under one hold of the
// bitmap's state: stops at the first that is not (another allocation's
// bit set meanwhile included).  How many it claimed.
unsigned long ext3_claim_run(int block, unsigned long max, buffer_head* bh)
{
	auto* map = reinterpret_cast<unsigned long*>(bh->b_addr);
	const unsigned first = static_cast<unsigned>(block);
	unsigned long n = 0;
	if (!buffer_jbd(bh)) {
		while (n < max && !test_and_set_bit(first + static_cast<unsigned>(n), map))
			n++;
		return n;
	}
	bh_state_guard g(bh);
	const char* committed = bh2jh(bh)->b_committed_data;
	while (n < max) {
		const unsigned b = first + static_cast<unsigned>(n);
		// The committed copy is tested before the bit is set, so stopping here leaves nothing to
		// undo.
		if ((committed && bitmap_test(b, committed)) || test_and_set_bit(b, map))
			break;
		n++;
	}
	return n;
}

// Searches the group (inside the window when there is one); the first
// in-group block of a run and its length, or -1.
int ext3_group_search_alloc(superblock* sb, buffer_head* bh, int grp_goal, unsigned long* count,
	ext3_reserve_window* my_rsv, u32 group)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	const int bpg = static_cast<int>(sbi->s_blocks_per_group);
	int start, end;
	if (my_rsv) {
		const u32 first = ext3_group_first_block_no(sb, group);
		start = my_rsv->rsv_start >= first ? static_cast<int>(my_rsv->rsv_start - first) : 0;
		// rsv_end is the window's last block, while end is one past it. With first 32769, a window
		// from 32800 to 32807 gives start 31 and end 39.
		end = static_cast<int>(my_rsv->rsv_end - first + 1);
		// A window may run past its group, but this bitmap covers one group only, so the search is
		// cut at its end.
		if (end > bpg)
			end = bpg;
		// A goal inside the window moves the start up to it; one outside is dropped, as a block
		// there could belong to another file's window.
		if (start <= grp_goal && grp_goal < end)
			start = grp_goal;
		else
			grp_goal = -1;
	} else {
		start = grp_goal > 0 ? grp_goal : 0;
		end = bpg;
	}
	unsigned long num = 0;
	for (;;) {
		if (grp_goal < 0 || !ext3_block_allocatable(grp_goal, bh)) {
			grp_goal = ext3_find_next_usable(start, bh, end);
			if (grp_goal < 0) {
				*count = num;
				return -1;
			}
			// A free byte may have free blocks just before it. If 14 and 15 are free and the scan
			// gave 16, the goal steps back to 14 and leaves no small hole. It goes back at most
			// seven blocks and never below start; with a window this is skipped.
			if (!my_rsv)
				for (int i = 0; i < 7 && grp_goal > start && ext3_block_allocatable(grp_goal - 1, bh); i++)
					grp_goal--;
		}
		start = grp_goal;
		// Another allocation can take the block between the test and this claim. The search then
		// moves on by one block and looks again.
		if (ext3_claim_block(grp_goal, bh))
			break;
		start++;
		grp_goal++;
		if (grp_goal >= end) {
			*count = num;
			return -1;
		}
	}
	num++;
	grp_goal++;
	if (num < *count && grp_goal < end) {
		const unsigned long room = static_cast<unsigned long>(end - grp_goal);
		// Asks for what is still wanted or what is left before end, whichever is less. The run may
		// come back shorter, which is no error: the caller gets the smaller count.
		const unsigned long got = ext3_claim_run(grp_goal, *count - num < room ? *count - num : room, bh);
		num += got;
		grp_goal += static_cast<int>(got);
	}
	*count = num;
	// grp_goal is now one past the run, so taking off its length gives the first block: a claim of
	// 100 to 103 ends with 104 and num 4, and returns 100.
	return grp_goal - static_cast<int>(num);
}

// --- the window tree ---

bool rsv_is_empty(const ext3_reserve_window* w) { return w->rsv_end == EXT3_RESERVE_WINDOW_NOT_ALLOCATED; }

ext3_rsv_node* rsv_entry(rbtree_node* n) { return rb_entry(n, &ext3_rsv_node::rsv_node); }

// Prints the windows in block order and checks that each is well formed and starts after the one
// before it ends. A quiet walk that finds a fault is repeated once with every window printed.
void ext3_rsv_tree_dump(rb_root* root, int verbose, const char* fn)
{
	for (;;) {
		printk("Block Allocation Reservation Windows Map (%s):\n", fn);
		ext3_rsv_node* prev = nullptr;
		bool bad = false;
		for (rbtree_node* n = rb_first(root); n; n = rb_next(n)) {
			ext3_rsv_node* rsv = rsv_entry(n);
			if (verbose)
				printk("reservation window 0x%p start:  %lu, end:  %lu\n", static_cast<void*>(rsv),
					static_cast<unsigned long>(rsv->rsv_window.rsv_start),
					static_cast<unsigned long>(rsv->rsv_window.rsv_end));
			if (rsv->rsv_window.rsv_start && rsv->rsv_window.rsv_start >= rsv->rsv_window.rsv_end) {
				printk("Bad reservation %p (start >= end)\n", static_cast<void*>(rsv));
				bad = true;
			}
			if (prev && prev->rsv_window.rsv_end >= rsv->rsv_window.rsv_start) {
				printk("Bad reservation %p (prev->end >= start)\n", static_cast<void*>(rsv));
				bad = true;
			}
			prev = rsv;
		}
		if (bad && !verbose) {
			printk("Restarting reservation walk in verbose mode\n");
			verbose = 1;
			continue;
		}
		printk("Window map complete.\n");
		return;
	}
}

// Takes the window out of the tree and marks it empty; callers hold s_rsv_window_lock.
// rsv_goal_size is left alone, so the size the file has grown to carries over to its next window.
void rsv_window_remove(superblock* sb, ext3_rsv_node* rsv)
{
	rsv->rsv_window.rsv_start = EXT3_RESERVE_WINDOW_NOT_ALLOCATED;
	rsv->rsv_window.rsv_end = EXT3_RESERVE_WINDOW_NOT_ALLOCATED;
	rsv->rsv_alloc_hit = 0;
	rb_erase(&rsv->rsv_node, &EXT3_SB(sb)->s_rsv_window_root);
}

// The window containing goal, or the nearest before it.
ext3_rsv_node* search_reserve_window(rb_root* root, u32 goal)
{
	rbtree_node* n = root->rb_node;
	ext3_rsv_node* rsv = nullptr;
	if (!n)
		return nullptr;
	do {
		rsv = rsv_entry(n);
		if (goal < rsv->rsv_window.rsv_start)
			n = n->rb_left;
		else if (goal > rsv->rsv_window.rsv_end)
			n = n->rb_right;
		else
			return rsv;
	} while (n);
	// When no window contains goal, the descent ends at one of its two neighbours. With windows
	// 100 to 107 and 200 to 207 and goal 150, ending at the second means stepping back to the
	// first. The tree must therefore hold a window that starts at or before goal.
	if (rsv->rsv_window.rsv_start > goal) {
		n = rb_prev(&rsv->rsv_node);
		rsv = rsv_entry(n);
	}
	return rsv;
}

// A negative grp_goal means any block will do, and then it is enough that window and group share a
// block. Otherwise the goal itself must lie in the window, both ends included.
bool goal_in_my_reservation(const ext3_reserve_window* rsv, int grp_goal, u32 group, superblock* sb)
{
	const u32 first = ext3_group_first_block_no(sb, group);
	const u32 last = first + EXT3_SB(sb)->s_blocks_per_group - 1;
	if (rsv->rsv_start > last || rsv->rsv_end < first)
		return false;
	if (grp_goal >= 0 && (static_cast<u32>(grp_goal) + first < rsv->rsv_start ||
				     static_cast<u32>(grp_goal) + first > rsv->rsv_end))
		return false;
	return true;
}

// Walks the windows from search_head for a gap of rsv_goal_size blocks, and places my_rsv there.
// With windows 100 to 107, 112 to 119 and one from 140, a size of 8 and a start of 104, it tries
// 108 (116 is past 112), then 120 (128 fits) and reserves 120 to 127. The caller holds
// s_rsv_window_lock, which keeps the gap open until the window is in place.
int find_next_reservable_window(ext3_rsv_node* search_head, ext3_rsv_node* my_rsv, superblock* sb, u32 start_block,
	u32 last_block)
{
	ext3_rsv_node* rsv = search_head;
	if (!rsv)
		return -1;
	const u32 size = my_rsv->rsv_goal_size;
	u32 cur = start_block;
	ext3_rsv_node* prev;
	for (;;) {
		if (cur <= rsv->rsv_window.rsv_end)
			cur = rsv->rsv_window.rsv_end + 1;
		// Only the first block has to lie within last_block. The window may reach into the next
		// group, and the group search cuts it to size.
		if (cur > last_block)
			return -1;
		prev = rsv;
		rbtree_node* next = rb_next(&rsv->rsv_node);
		rsv = rsv_entry(next);
		if (!next)
			break;
		if (cur + size <= rsv->rsv_window.rsv_start)
			break;
	}
	// If the gap comes right after my_rsv's own old window, its place in the tree order does not
	// change and new bounds are enough. Otherwise it has to come out before its start changes, and
	// be added again afterwards. An empty window is not in the tree.
	if (prev != my_rsv && !rsv_is_empty(&my_rsv->rsv_window))
		rsv_window_remove(sb, my_rsv);
	my_rsv->rsv_window.rsv_start = cur;
	my_rsv->rsv_window.rsv_end = cur + size - 1;
	my_rsv->rsv_alloc_hit = 0;
	if (prev != my_rsv)
		ext3_rsv_window_add(sb, my_rsv);
	return 0;
}

// Moves the file's window to a gap of this group that has a usable block in it, returning 0, or -1
// when the group offers none. A failed search leaves the window empty and out of the tree, so it
// does not block other files.
int alloc_new_reservation(ext3_rsv_node* my_rsv, int grp_goal, superblock* sb, u32 group, buffer_head* bitmap_bh)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	const u32 first = ext3_group_first_block_no(sb, group);
	const u32 end = first + sbi->s_blocks_per_group - 1;
	u32 start_block = grp_goal < 0 ? first : static_cast<u32>(grp_goal) + first;
	if (!rsv_is_empty(&my_rsv->rsv_window)) {
		// The window runs on into the next group: that is where to look.
		if (my_rsv->rsv_window.rsv_start <= end && my_rsv->rsv_window.rsv_end > end &&
		    start_block >= my_rsv->rsv_window.rsv_start)
			return -1;
		// More than half of the old window was used, so the next one is twice as large, up to the
		// maximum: 5 hits in a window of 8 blocks double a goal size of 8 to 16.
		if (my_rsv->rsv_alloc_hit > (my_rsv->rsv_window.rsv_end - my_rsv->rsv_window.rsv_start + 1) / 2) {
			u32 size = my_rsv->rsv_goal_size * 2;
			if (size > EXT3_MAX_RESERVE_BLOCKS)
				size = EXT3_MAX_RESERVE_BLOCKS;
			my_rsv->rsv_goal_size = size;
		}
	}
	ext3_rsv_node* search_head;
	{
		spin_guard g(&sbi->s_rsv_window_lock);
		search_head = search_reserve_window(&sbi->s_rsv_window_root, start_block);
	}
	for (;;) {
		{
			spin_guard g(&sbi->s_rsv_window_lock);
			if (find_next_reservable_window(search_head, my_rsv, sb, start_block, end) < 0) {
				if (!rsv_is_empty(&my_rsv->rsv_window))
					rsv_window_remove(sb, my_rsv);
				return -1;
			}
		}
		// The gap was free of windows, but its blocks may be in use. The search runs to the end of
		// the group and not just of the window, so its result also tells where to try next.
		const int first_free = ext3_bitmap_next_usable(static_cast<int>(my_rsv->rsv_window.rsv_start - first),
			bitmap_bh, static_cast<int>(end - first + 1));
		if (first_free < 0) {
			spin_guard g(&sbi->s_rsv_window_lock);
			if (!rsv_is_empty(&my_rsv->rsv_window))
				rsv_window_remove(sb, my_rsv);
			return -1;
		}
		start_block = static_cast<u32>(first_free) + first;
		// A usable block beyond the window means the window covers only busy blocks. If it holds
		// 120 to 127 and the first usable block is 300, the next round reserves from 300 on,
		// walking from this window, which is now in the tree.
		if (start_block >= my_rsv->rsv_window.rsv_start && start_block <= my_rsv->rsv_window.rsv_end)
			return 0;
		search_head = my_rsv;
	}
}

void try_to_extend_reservation(ext3_rsv_node* my_rsv, superblock* sb, u32 size)
{
	ext3_mount_info* sbi = EXT3_SB(sb);
	spin_guard g(&sbi->s_rsv_window_lock);
	rbtree_node* next = rb_next(&my_rsv->rsv_node);
	if (!next) {
		my_rsv->rsv_window.rsv_end += size;
		return;
	}
	ext3_rsv_node* next_rsv = rsv_entry(next);
	// Grows by size if the gap to the next window allows it, else right up to that window. Ending
	// at 127 with the next one at 140 leaves 12 blocks, so a request for 20 ends at 139.
	if (next_rsv->rsv_window.rsv_start - my_rsv->rsv_window.rsv_end - 1 >= size)
		my_rsv->rsv_window.rsv_end += size;
	else
		my_rsv->rsv_window.rsv_end = next_rsv->rsv_window.rsv_start - 1;
}

// Allocates up to *count blocks in one group and returns the first one's number within the group,
// or -1. A journal failure is told apart by *errp; with *errp 0, -1 just means that this group had
// nothing suitable. On success *count is what was obtained.
int ext3_try_to_allocate_with_rsv(superblock* sb, journal_handle* handle, u32 group, buffer_head* bitmap_bh,
	int grp_goal, ext3_rsv_node* my_rsv, unsigned long* count, int* errp)
{
	*errp = 0;
	// Undo access comes before any bit changes, because the journal must keep the committed bitmap
	// that the claim functions compare against.
	if (int fatal = __ext3_journal_get_undo_access("ext3_try_to_allocate_with_rsv", handle, bitmap_bh)) {
		*errp = fatal;
		return -1;
	}
	int ret = 0;
	if (!my_rsv) {
		ret = ext3_group_search_alloc(sb, bitmap_bh, grp_goal, count, nullptr, group);
	} else {
		const u32 first = ext3_group_first_block_no(sb, group);
		const u32 last = first + EXT3_SB(sb)->s_blocks_per_group - 1;
		unsigned long num = *count;
		for (;;) {
			// ret is negative here only after a search of the current window failed, which forces
			// a new window even though the goal may still lie in the old one.
			if (rsv_is_empty(&my_rsv->rsv_window) || ret < 0 ||
			    !goal_in_my_reservation(&my_rsv->rsv_window, grp_goal, group, sb)) {
				// The window must be able to hold the whole request: asking for 20 blocks with a
				// goal size of 8 raises it to 20.
				if (my_rsv->rsv_goal_size < *count)
					my_rsv->rsv_goal_size = static_cast<u32>(*count);
				ret = alloc_new_reservation(my_rsv, grp_goal, sb, group, bitmap_bh);
				if (ret < 0)
					break;
				if (!goal_in_my_reservation(&my_rsv->rsv_window, grp_goal, group, sb))
					grp_goal = -1;
			} else if (grp_goal >= 0) {
				// Counts the blocks from the goal to the window's end. A goal at 124 in a window
				// ending at 127 leaves 4, so a request for 6 tries to extend it by 2.
				const u32 curr = my_rsv->rsv_window.rsv_end - (static_cast<u32>(grp_goal) + first) + 1;
				if (curr < *count)
					try_to_extend_reservation(my_rsv, sb, static_cast<u32>(*count) - curr);
			}
			if (my_rsv->rsv_window.rsv_start > last || my_rsv->rsv_window.rsv_end < first) {
				ext3_rsv_tree_dump(&EXT3_SB(sb)->s_rsv_window_root, 1, "ext3_try_to_allocate_with_rsv");
				BUG();
			}
			ret = ext3_group_search_alloc(sb, bitmap_bh, grp_goal, &num, &my_rsv->rsv_window, group);
			if (ret >= 0) {
				my_rsv->rsv_alloc_hit += static_cast<u32>(num);
				*count = num;
				break;
			}
			// The failed search overwrote num with what it had claimed, so the full request is
			// restored for the next window.
			num = *count;
		}
	}
	if (ret >= 0) {
		if (int fatal = __ext3_journal_dirty_metadata("ext3_try_to_allocate_with_rsv", handle, bitmap_bh)) {
			*errp = fatal;
			return -1;
		}
		return ret;
	}
	ext3_journal_release_buffer(handle, bitmap_bh);
	return ret;
}

// A group's bitmap must show the group's own block bitmap, inode bitmap and inode table as in use.
// The first of these blocks that lies outside the group or has a clear bit is reported.
bool ext3_valid_block_bitmap(superblock* sb, ext3_group_desc* desc, u32 group, buffer_head* bh)
{
	const u32 first = ext3_group_first_block_no(sb, group);
	auto check = [&](u32 block) {
		// The lower bound is tested first, because the unsigned subtraction would wrap for a block
		// before the group.
		return block >= first && block - first < EXT3_SB(sb)->s_blocks_per_group &&
			bitmap_test(block - first, bh->b_addr);
	};
	u32 bad = 0;
	if (!check(desc->bg_block_bitmap))
		bad = desc->bg_block_bitmap;
	else if (!check(desc->bg_inode_bitmap))
		bad = desc->bg_inode_bitmap;
	else
		for (u32 b = desc->bg_inode_table; b < desc->bg_inode_table + EXT3_SB(sb)->s_itb_per_group; b++)
			if (!check(b)) {
				bad = b;
				break;
			}
	if (!bad)
		return true;
	ext3_fs_error(sb, "ext3_valid_block_bitmap", "Invalid block bitmap - block_group = %d, block = %lu",
		group, static_cast<unsigned long>(bad));
	return false;
}

} // namespace

// Returns the group's bitmap with a reference the caller has to drop, or null after an error. A
// bitmap that fails the check is reported but still returned.
buffer_head* read_block_bitmap(superblock* sb, u32 group)
{
	ext3_group_desc* desc = ext3_get_group_desc(sb, group, nullptr);
	if (!desc)
		return nullptr;
	const u32 bitmap_blk = desc->bg_block_bitmap;
	buffer_head* bh = __getblk(sb->s_bdev, bitmap_blk, sb->s_blocksize);
	if (!bh) {
		ext3_fs_error(sb, "read_block_bitmap", "Cannot read block bitmap - block_group = %d, block_bitmap = %u",
			group, bitmap_blk);
		return nullptr;
	}
	// A cached bitmap is returned at once; the validity check belongs to the path that reads it
	// in.
	if (buffer_uptodate(bh))
		return bh;
	lock_buffer(bh);
	if (bh_submit_read(bh) < 0) {
		brelse(bh);
		ext3_fs_error(sb, "read_block_bitmap", "Cannot read block bitmap - block_group = %d, block_bitmap = %u",
			group, bitmap_blk);
		return nullptr;
	}
	(void)ext3_valid_block_bitmap(sb, desc, group, bh);
	return bh;
}

// Links a window into the tree by its start block. A start that falls inside an existing window
// would break the rule that windows are disjoint, so the tree is dumped and the kernel stops with
// BUG.
void ext3_rsv_window_add(superblock* sb, ext3_rsv_node* rsv)
{
	rb_root* root = &EXT3_SB(sb)->s_rsv_window_root;
	const u32 start = rsv->rsv_window.rsv_start;
	rbtree_node** p = &root->rb_node;
	rbtree_node* parent = nullptr;
	while (*p) {
		parent = *p;
		ext3_rsv_node* node = rsv_entry(parent);
		if (start < node->rsv_window.rsv_start) {
			p = &(*p)->rb_left;
		} else if (start > node->rsv_window.rsv_end) {
			p = &(*p)->rb_right;
		} else {
			ext3_rsv_tree_dump(root, 1, "ext3_rsv_window_add");
			BUG();
		}
	}
	rb_link_node(&rsv->rsv_node, parent, p);
	rb_insert_color(&rsv->rsv_node, root);
}

// Gives the inode an empty window. If memory runs out, i_block_alloc_info is not set, and
// ext3_new_blocks then allocates without a window; a goal size of 0, used when the mount has
// reservations off, has the same effect.
void ext3_alloc_state_init(inode* ino)
{
	ext3_inode_mem* ei = EXT3_I(ino);
	auto* info = static_cast<ext3_alloc_state*>(kmalloc(sizeof(ext3_alloc_state), GFP_STD_NOFS));
	if (!info)
		return;
	ext3_rsv_node* rsv = &info->rsv_window_node;
	rsv->rsv_window.rsv_start = rsv->rsv_window.rsv_end = EXT3_RESERVE_WINDOW_NOT_ALLOCATED;
	rsv->rsv_goal_size = ext3_test_opt(ino->i_sb, EXT3_MOUNT_RESERVATION) ? EXT3_DEFAULT_RESERVE_BLOCKS : 0;
	rsv->rsv_alloc_hit = 0;
	RB_CLEAR_NODE(&rsv->rsv_node);
	info->last_alloc_logical_block = 0;
	info->last_alloc_physical_block = 0;
	ei->i_block_alloc_info = info;
}

void ext3_reservation_discard(inode* ino)
{
	ext3_alloc_state* info = EXT3_I(ino)->i_block_alloc_info;
	if (!info)
		return;
	ext3_rsv_node* rsv = &info->rsv_window_node;
	if (!rsv_is_empty(&rsv->rsv_window)) {
		spin_guard g(&EXT3_SB(ino->i_sb)->s_rsv_window_lock);
		// Tested again under the lock, since the window may have been emptied after the first
		// look, and erasing a node twice would damage the tree.
		if (!rsv_is_empty(&rsv->rsv_window))
			rsv_window_remove(ino->i_sb, rsv);
	}
}

bool ext3_free_blocks_available(ext3_mount_info* sbi)
{
	const u64 free_blocks = ext3_free_blocks_count(sbi);
	const u64 root_blocks = sbi->s_es->s_r_blocks_count;
	// Ordinary callers must leave the reserved blocks untouched: with 100 reserved, 100 free is
	// refused and 101 is enough. The reserved user, members of the reserved group and holders of
	// CAP_SYS_RESOURCE may go on; a group id of 0 means no group is set.
	if (free_blocks < root_blocks + 1 && !capable(CAP_SYS_RESOURCE) && sbi->s_resuid != current_fsuid() &&
	    (sbi->s_resgid == 0 || !in_group_p(sbi->s_resgid)))
		return false;
	return true;
}

// Forces a commit so that blocks freed in the running transaction become allocatable. With
// *retries starting at 0, four attempts pass (0 to 3) and the fifth is refused. The counter does
// not move when there are no free blocks for this caller.
bool ext3_alloc_retry_allowed(superblock* sb, int* retries)
{
	if (!ext3_free_blocks_available(EXT3_SB(sb)) || (*retries)++ > 3)
		return false;
	return journal_force_commit_nested(EXT3_SB(sb)->s_journal);
}

// Returns the first block of a run, with *count lowered to its length, or 0 with *errp set. The
// caller must accept fewer blocks than it asked for.
u32 ext3_new_blocks(journal_handle* handle, inode* ino, u32 goal, unsigned long* count, int* errp)
{
	*errp = -ENOSPC;
	superblock* sb = ino->i_sb;
	if (!sb) {
		printk("ext3_new_block: nonexistent device");
		return 0;
	}
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_super_block* es = sbi->s_es;
	const unsigned long asked = *count;
	// The space is charged at once and what is not obtained given back.
	ino->i_blocks += static_cast<u64>(asked) << (sb->s_blocksize_bits - 9);
	// i_blocks counts 512-byte units. With 4 KiB blocks the shift is 3, so asking for 5 blocks and
	// getting 3 gives back 16 units.
	auto give_back = [&](unsigned long n) { ino->i_blocks -= static_cast<u64>(n) << (sb->s_blocksize_bits - 9); };
	ext3_alloc_state* info = EXT3_I(ino)->i_block_alloc_info;
	ext3_rsv_node* my_rsv = nullptr;
	u32 windowsz = 0;
	if (info) {
		windowsz = info->rsv_window_node.rsv_goal_size;
		if (windowsz)
			my_rsv = &info->rsv_window_node;
	}
	if (!ext3_free_blocks_available(sbi)) {
		give_back(asked);
		return 0;
	}
	if (goal < es->s_first_data_block || goal >= es->s_blocks_count)
		goal = es->s_first_data_block;
	u32 group_no = (goal - es->s_first_data_block) / sbi->s_blocks_per_group;
	const u32 ngroups = sbi->s_groups_count;
	int fatal = 0;
	unsigned long num = *count;
	int grp_alloc_blk = -1;
	buffer_head* bitmap_bh = nullptr;
	buffer_head* gdp_bh = nullptr;
	ext3_group_desc* gdp = nullptr;
	for (;;) {
	retry_alloc:
		gdp = ext3_get_group_desc(sb, group_no, &gdp_bh);
		if (!gdp) {
			fatal = -EIO;
			goto io_error;
		}
		{
			u32 free_blocks = gdp->bg_free_blocks_count;
			// The group cannot hold a full window and the file has none yet, so the allocation
			// goes on without one.
			if (my_rsv && free_blocks < windowsz && rsv_is_empty(&my_rsv->rsv_window))
				my_rsv = nullptr;
			if (free_blocks > 0) {
				const int grp_target = static_cast<int>((goal - es->s_first_data_block) % sbi->s_blocks_per_group);
				brelse(bitmap_bh);
				bitmap_bh = read_block_bitmap(sb, group_no);
				if (!bitmap_bh) {
					fatal = -EIO;
					goto io_error;
				}
				grp_alloc_blk = ext3_try_to_allocate_with_rsv(sb, handle, group_no, bitmap_bh, grp_target,
					my_rsv, &num, &fatal);
				if (fatal)
					goto out;
				if (grp_alloc_blk >= 0)
					goto allocated;
			}
		}
		// Goes once round all groups and ends with the first one again: with 4 groups and a start
		// in 2, the order is 3, 0, 1, 2. That last visit has no goal, so any block in the group
		// will do.
		for (u32 bgi = 0; bgi < ngroups; bgi++) {
			if (++group_no >= ngroups)
				group_no = 0;
			gdp = ext3_get_group_desc(sb, group_no, &gdp_bh);
			if (!gdp) {
				fatal = -EIO;
				goto io_error;
			}
			const u32 free_blocks = gdp->bg_free_blocks_count;
			if (!free_blocks)
				continue;
			if (my_rsv && free_blocks <= windowsz / 2)
				continue;
			brelse(bitmap_bh);
			bitmap_bh = read_block_bitmap(sb, group_no);
			if (!bitmap_bh) {
				fatal = -EIO;
				goto io_error;
			}
			grp_alloc_blk = ext3_try_to_allocate_with_rsv(sb, handle, group_no, bitmap_bh, -1, my_rsv, &num,
				&fatal);
			if (fatal)
				goto out;
			if (grp_alloc_blk >= 0)
				goto allocated;
		}
		// Other files' windows may cover the free space: try once more
		// without a window.
		if (my_rsv) {
			// With my_rsv null this branch cannot be entered again, so there is at most one such
			// extra pass.
			my_rsv = nullptr;
			windowsz = 0;
			group_no = (goal - es->s_first_data_block) / sbi->s_blocks_per_group;
			continue;
		}
		*errp = -ENOSPC;
		goto out;
	allocated:
		// The bitmap is already changed at this point; the group descriptor needs journal access
		// of its own before its free count may be touched.
		if (int e = __ext3_journal_get_write_access("ext3_new_blocks", handle, gdp_bh)) {
			fatal = e;
			goto out;
		}
		{
			const u32 ret_block = static_cast<u32>(grp_alloc_blk) + ext3_group_first_block_no(sb, group_no);
			if (range_overlaps(ret_block, num, gdp->bg_block_bitmap, 1) ||
			    range_overlaps(ret_block, num, gdp->bg_inode_bitmap, 1) ||
			    range_overlaps(ret_block, num, gdp->bg_inode_table, sbi->s_itb_per_group)) {
				ext3_fs_error(sb, "ext3_new_block", "Allocating block in system zone - blocks from %lu, length %lu",
					static_cast<unsigned long>(ret_block), num);
				// The claimed bits stay set: the search goes on past them.
				num = *count;
				goal = ret_block;
				goto retry_alloc;
			}
			if (ret_block + num - 1 >= es->s_blocks_count) {
				ext3_fs_error(sb, "ext3_new_block",
					"block(%lu) >= blocks count(%d) - block_group = %d, es == %pt ",
					static_cast<unsigned long>(ret_block), static_cast<int>(es->s_blocks_count), group_no,
					static_cast<void*>(es));
				goto out;
			}
			{
				// Allocations in one group preempt each other too.
				preempt_guard pg;
				gdp->bg_free_blocks_count = static_cast<u16>(gdp->bg_free_blocks_count - num);
				sbi->s_freeblocks_counter -= num;
			}
			fatal = __ext3_journal_dirty_metadata("ext3_new_blocks", handle, gdp_bh);
			if (fatal)
				goto out;
			sb->s_dirty_flag = 1;
			*errp = 0;
			brelse(bitmap_bh);
			give_back(asked - num);
			*count = num;
			return ret_block;
		}
	}
io_error:
	*errp = -EIO;
out:
	// A journal or read error replaces the -ENOSPC set at the start; plain lack of space is not
	// reported as a filesystem error.
	if (fatal) {
		*errp = fatal;
		ext3_std_error_report(sb, "ext3_new_blocks", fatal);
	}
	give_back(asked);
	brelse(bitmap_bh);
	return 0;
}

u32 ext3_new_block(journal_handle* handle, inode* ino, u32 goal, int* errp)
{
	unsigned long count = 1;
	return ext3_new_blocks(handle, ino, goal, &count, errp);
}

// Frees a run that may span several groups, one group a round. *pfreed counts the bits that were
// really set, and is 0 when the range is refused.
void ext3_free_blocks_sb(journal_handle* handle, superblock* sb, u32 block, unsigned long count,
	unsigned long* pfreed)
{
	*pfreed = 0;
	ext3_mount_info* sbi = EXT3_SB(sb);
	ext3_super_block* es = sbi->s_es;
	// The middle test catches a sum that wraps round, which would otherwise look like a small end
	// and pass the last one.
	if (block < es->s_first_data_block || block + count < block || block + count > es->s_blocks_count) {
		ext3_fs_error(sb, "ext3_free_blocks", "Freeing blocks not in datazone - block = %lu, count = %lu",
			static_cast<unsigned long>(block), count);
		return;
	}
	int err = 0;
	for (;;) {
		const u32 group = (block - es->s_first_data_block) / sbi->s_blocks_per_group;
		const u32 bit = (block - es->s_first_data_block) % sbi->s_blocks_per_group;
		unsigned long overflow = 0, n = count;
		// The part beyond this group waits for the next round. With 32768 blocks per group, bit
		// 32760 and a count of 20, 8 blocks are freed now and 12 are left over.
		if (bit + count > sbi->s_blocks_per_group) {
			overflow = bit + count - sbi->s_blocks_per_group;
			n = count - overflow;
		}
		// The reference from read_block_bitmap is owned by this round's bh_ref, so each way out of
		// the round drops it.
		bh_ref bitmap_bh = bh_ref::adopt(read_block_bitmap(sb, group));
		if (!bitmap_bh)
			break;
		buffer_head* gd_bh;
		ext3_group_desc* desc = ext3_get_group_desc(sb, group, &gd_bh);
		if (!desc)
			break;
		if (range_overlaps(block, n, desc->bg_block_bitmap, 1) || range_overlaps(block, n, desc->bg_inode_bitmap, 1) ||
		    (block >= desc->bg_inode_table && block < desc->bg_inode_table + sbi->s_itb_per_group) ||
		    (block + n - 1 >= desc->bg_inode_table && block + n - 1 < desc->bg_inode_table + sbi->s_itb_per_group)) {
			ext3_fs_error(sb, "ext3_free_blocks", "Freeing blocks in system zones - Block = %lu, count = %lu",
				static_cast<unsigned long>(block), count);
			break;
		}
		err = __ext3_journal_get_undo_access("ext3_free_blocks_sb", handle, bitmap_bh.get());
		if (err)
			break;
		err = __ext3_journal_get_write_access("ext3_free_blocks_sb", handle, gd_bh);
		if (err)
			break;
		unsigned long group_freed = 0;
		journal_head* jh = bh2jh(bitmap_bh.get());
		auto* map = reinterpret_cast<unsigned long*>(bitmap_bh->b_addr);
		for (unsigned long i = 0; i < n; i++) {
			{
				// Unallocatable until this transaction commits.
				bh_state_guard g(bitmap_bh.get());
				// The committed copy is marked before the live bit is cleared. In the other order
				// an allocation could find the block free in both maps and reuse it too early.
				if (jh->b_committed_data)
					set_bit(static_cast<unsigned>(bit + i), reinterpret_cast<unsigned long*>(jh->b_committed_data));
			}
			if (!test_and_clear_bit(static_cast<unsigned>(bit + i), map))
				ext3_fs_error(sb, "ext3_free_blocks_sb", "bit already cleared for block %lu",
					static_cast<unsigned long>(block + i));
			else
				group_freed++;
		}
		{
			preempt_guard pg;
			desc->bg_free_blocks_count = static_cast<u16>(desc->bg_free_blocks_count + group_freed);
			sbi->s_freeblocks_counter += n;
		}
		err = __ext3_journal_dirty_metadata("ext3_free_blocks_sb", handle, bitmap_bh.get());
		// Both buffers are handed to the journal even if the first call fails, and the earlier
		// error is the one kept.
		const int ret = __ext3_journal_dirty_metadata("ext3_free_blocks_sb", handle, gd_bh);
		if (!err)
			err = ret;
		*pfreed += group_freed;
		if (overflow && !err) {
			// block now is the first block of the next group, so the next round starts at bit 0.
			block += n;
			count = overflow;
			continue;
		}
		break;
	}
	sb->s_dirty_flag = 1;
	if (err)
		ext3_std_error_report(sb, "ext3_free_blocks_sb", err);
}

void ext3_free_blocks(journal_handle* handle, inode* ino, u32 block, unsigned long count)
{
	superblock* sb = ino->i_sb;
	if (!sb) {
		printk("ext3_free_blocks: nonexistent device");
		return;
	}
	unsigned long freed;
	ext3_free_blocks_sb(handle, sb, block, count, &freed);
	// The inode is charged less only for blocks whose bits were really cleared, so a block that
	// was already free does not lower i_blocks twice.
	if (freed) {
		ino->i_blocks -= static_cast<u64>(freed) << (sb->s_blocksize_bits - 9);
		mark_inode_dirty(ino);
	}
}
