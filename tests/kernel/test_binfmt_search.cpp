// The search for a binary format's loader against the removal of the
// format's module: a loader runs with a reference on its module, so the
// module cannot be unloaded (and its format unlinked) under an exec; a
// format whose module is on its way out is not tried at all.
#include <zuvex/binfmts.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/module.h>
#include <zuvex/string.h>
#include <asm/thread_info.h>

namespace {

module live_owner, going_owner;
int live_loads, going_loads;
unsigned refs_seen_in_load;

int live_load(binprm*, entry_regs*)
{
	live_loads++;
	refs_seen_in_load = module_refcount(&live_owner);
	// Not the format's binary and not a plain no: the search ends here,
	// before any real loader sees the fixture.
	return -EIO;
}

int going_load(binprm*, entry_regs*)
{
	going_loads++;
	return -EIO;
}

binfmt live_fmt = { .owner = &live_owner, .load = live_load };
binfmt going_fmt = { .owner = &going_owner, .load = going_load };

void exec_ran_a_format_loader_without_a_reference_on_its_module(ktest_ctx* t)
{
	live_owner.state = MODULE_LIVE;
	going_owner.state = MODULE_GOING;
	live_loads = going_loads = 0;
	refs_seen_in_load = 0;
	KT_ASSERT(t, register_binfmt(&live_fmt) == 0);
	// Registered last, so searched first.
	if (register_binfmt(&going_fmt)) {
		unregister_binfmt(&live_fmt);
		KT_ASSERT(t, false);
	}
	binprm b;
	memset(&b, 0, sizeof(b));
	{
		// The search sets the user address limit of an exec; the suite's
		// own copies need the caller's back.
		addr_limit_guard limit(get_fs());
		KT_EXPECT_EQ(t, search_binary_handler(&b, nullptr), -EIO);
	}
	unregister_binfmt(&going_fmt);
	unregister_binfmt(&live_fmt);
	KT_EXPECT_EQ(t, going_loads, 0);
	KT_EXPECT_EQ(t, live_loads, 1);
	KT_EXPECT_EQ(t, refs_seen_in_load, 1u);
	KT_EXPECT_EQ(t, module_refcount(&live_owner), 0u);
	KT_EXPECT_EQ(t, module_refcount(&going_owner), 0u);
}

} // namespace

KTEST_SUITE(binfmt_search, KTEST_CASE(exec_ran_a_format_loader_without_a_reference_on_its_module));
