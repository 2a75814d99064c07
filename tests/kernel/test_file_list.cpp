// Open files join and leave their superblock's list of open files while
// other tasks open and close files on the same superblock.  The list
// changes were made with preemption on: a task preempted inside one left
// the list torn, a closed file still linked, and later changes wrote into
// the freed record (the debug build's slab poisoning reported it under the
// /proc descriptor-link tests; this check of the list after contention is
// too coarse to catch the short window by itself).
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/preempt.h>
#include "ktest_threads.h"

namespace {

constexpr unsigned OPENERS = 4;
constexpr unsigned ROUNDS = 1500;

int open_failures;

void opener(void*)
{
	for (unsigned r = 0; r < ROUNDS; r++) {
		file* f = filp_open("/", O_RDONLY, 0);
		if (IS_ERR(f)) {
			open_failures++;
			continue;
		}
		if (r % 7 == 0)
			ktest_yield();
		fput(f);
	}
}

// Every link's neighbours point back at it, and the walk ends where it
// began within the number of files open.
bool list_intact(list_head* head, int* length)
{
	preempt_guard g;
	int n = 0;
	for (list_head* p = head->next; p != head; p = p->next) {
		if (p->next->prev != p || p->prev->next != p || ++n > files_in_use())
			return false;
	}
	*length = n;
	return true;
}

void open_file_list_intact_after_concurrent_opens(ktest_ctx* t)
{
	file* root = filp_open("/", O_RDONLY, 0);
	KT_ASSERT(t, !IS_ERR(root));
	list_head* files = unguarded_read(&root->f_path.dentry->d_sb->s_files);   // walked by the checks below with nothing running
	int before = 0;
	KT_EXPECT(t, list_intact(files, &before));
	int open_before = files_in_use();
	open_failures = 0;
	{
		ktest_thread th[OPENERS];
		for (unsigned i = 0; i < OPENERS; i++)
			KT_ASSERT(t, ktest_thread_run(&th[i], opener, nullptr, "ktest_opener"));
		for (unsigned i = 0; i < OPENERS; i++)
			ktest_thread_join(&th[i]);
	}
	KT_EXPECT_EQ(t, open_failures, 0);
	int after = -1;
	KT_EXPECT(t, list_intact(files, &after));
	KT_EXPECT_EQ(t, after, before);
	KT_EXPECT_EQ(t, files_in_use(), open_before);
	fput(root);
}

} // namespace

KTEST_SUITE(file_list, KTEST_CASE(open_file_list_intact_after_concurrent_opens));
