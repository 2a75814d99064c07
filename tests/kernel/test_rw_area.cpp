// The area check of read and write: the position and the end must stay
// within 0..OFFSET_MAX, the count is cut to MAX_RW_COUNT, and a count that
// is negative as a signed size is refused.
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/locks.h>
#include <zuvex/slab.h>
#include "../../fs/internal.h"

namespace {

void area_check_bounds_the_end(ktest_ctx* t)
{
	static const struct {
		loff_t pos;
		size_t count;
		ssize_t expect;
	} cases[] = {
		{ 0, 0, 0 },
		{ 0, 4096, 4096 },
		{ -1, 1, -EINVAL },
		{ -1, 0, -EINVAL },
		{ OFFSET_MAX, 0, 0 },
		{ OFFSET_MAX, 1, -EINVAL },
		{ OFFSET_MAX - 1, 1, 1 },
		{ OFFSET_MAX - 1, 2, -EINVAL },
		{ OFFSET_MAX - 0xFFF, 0xFFF, 0xFFF },
		{ OFFSET_MAX - 0xFFF, 0x1000, -EINVAL },
		// The low word carries into the high one below the bound.
		{ 0x7FFFFFFEFFFFFFFFll, 1, 1 },
		{ 0xFFFFFFFFll, 0x7FFFFFFF, static_cast<ssize_t>(MAX_RW_COUNT) },
		{ OFFSET_MAX - 0x7FFFFFFE, 0x7FFFFFFF, -EINVAL },
		{ OFFSET_MAX - 0x7FFFFFFF, 0x7FFFFFFF, static_cast<ssize_t>(MAX_RW_COUNT) },
		{ 0, static_cast<size_t>(-1), -EINVAL },
		{ 0, 0x80000000u, -EINVAL },
	};
	auto* f = kzalloc_obj<file>(GFP_KERNEL);
	KT_ASSERT(t, f);
	for (const auto& c : cases) {
		static const int modes[] = { RW_READ, RW_WRITE };
		for (int rw : modes) {
			loff_t pos = c.pos;
			ssize_t got = rw_check_area(rw, f, &pos, c.count);
			if (got != c.expect)
				printk(KERN_ERR "ktest: area at %lld of %u: %d, expected %d\n", c.pos,
					static_cast<unsigned>(c.count), static_cast<int>(got), static_cast<int>(c.expect));
			KT_EXPECT_EQ(t, got, c.expect);
			KT_EXPECT_EQ(t, pos, c.pos);
		}
	}
	kfree(f);
}

} // namespace

KTEST_SUITE(rw_area, KTEST_CASE(area_check_bounds_the_end));
