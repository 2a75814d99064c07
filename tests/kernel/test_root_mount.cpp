// The root mount's walk over the filesystem types, on a scripted mount:
// -EINVAL moves to the next type, a refused read-write mount (-EACCES, a
// write-protected device) starts again read-only from the first type, and
// a read-only refusal ends the walk instead of starting it again.
#include <zuvex/errno.h>
#include <zuvex/fs.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/root_dev.h>
#include <zuvex/string.h>

namespace {

struct scripted_answer {
	const char* type;
	bool read_only;
	int result;
};

// The mount's answers (unscripted attempts answer -EINVAL) and the
// attempts it saw, as "type:rw" / "type:ro" words.  A walk that went
// round for ever is cut off after a bounded number of attempts.
struct scripted_mount {
	const scripted_answer* answers;
	char log[256];
	int attempts;
};

constexpr int MAX_ATTEMPTS = 12;

int scripted_try(const char* type, unsigned flags, void* ctx)
{
	auto* m = static_cast<scripted_mount*>(ctx);
	bool ro = flags & MF_RDONLY;
	size_t used = strlen(m->log);
	snprintf(m->log + used, sizeof(m->log) - used, "%s%s:%s", used ? " " : "", type, ro ? "ro" : "rw");
	if (++m->attempts >= MAX_ATTEMPTS)
		return -ELOOP;
	for (const scripted_answer* a = m->answers; a->type; a++)
		if (!strcmp(a->type, type) && a->read_only == ro)
			return a->result;
	return -EINVAL;
}

struct walk_case {
	const char* what;
	const char* names;          // NUL-separated, an empty name last
	bool start_read_only;
	scripted_answer answers[4];
	int result;
	const char* mounted;
	const char* attempts;
	bool ends_read_only;
};

const walk_case walk_cases[] = {
	{ "the first type mounts", "ext3\0vfat\0", false, { { "ext3", false, 0 } }, 0, "ext3", "ext3:rw", false },
	{ "types that refuse the device are passed over", "ext3\0vfat\0", false, { { "vfat", false, 0 } }, 0, "vfat",
		"ext3:rw vfat:rw", false },
	{ "a write-protected device mounts read-only", "vfat\0", false,
		{ { "vfat", false, -EACCES }, { "vfat", true, 0 } }, 0, "vfat", "vfat:rw vfat:ro", true },
	{ "the read-only walk starts again from the first type", "ext3\0vfat\0", false,
		{ { "vfat", false, -EACCES }, { "vfat", true, 0 } }, 0, "vfat", "ext3:rw vfat:rw ext3:ro vfat:ro", true },
	{ "a read-only root asked for is not tried again", "vfat\0", true, { { "vfat", true, -EACCES } }, -EACCES,
		nullptr, "vfat:ro", true },
	{ "every type refusing the device ends the walk", "ext3\0vfat\0", false, {}, -EINVAL, nullptr,
		"ext3:rw vfat:rw", false },
	{ "another error ends the walk at once", "ext3\0vfat\0", false, { { "ext3", false, -ENXIO } }, -ENXIO,
		nullptr, "ext3:rw", false },
};

void test_root_mount_type_walk(ktest_ctx* t)
{
	for (const walk_case& c : walk_cases) {
		scripted_mount m = { c.answers, {}, 0 };
		unsigned flags = c.start_read_only ? MF_RDONLY : 0;
		const char* mounted = nullptr;
		int err = root_fs_try_types(c.names, &flags, scripted_try, &m, &mounted);
		if (err != c.result || strcmp(m.log, c.attempts) || !!(flags & MF_RDONLY) != c.ends_read_only ||
			(c.mounted ? !mounted || strcmp(mounted, c.mounted) : mounted != nullptr))
			ktest_fail(t, __FILE__, __LINE__, "%s: result %d (want %d), attempts \"%s\" (want \"%s\"), %s", c.what,
				err, c.result, m.log, c.attempts, (flags & MF_RDONLY) ? "read-only" : "read-write");
	}
}

// The read-only retry of a write-protected device was taken again for a
// read-only refusal too, so a device refusing both went round for ever:
// now one read-only round, then the refusal is the walk's result.
void test_root_mount_access_refused_twice_went_round_for_ever(ktest_ctx* t)
{
	static const scripted_answer refuse_both[] = { { "ext3", false, -EACCES }, { "ext3", true, -EACCES },
		{ "vfat", false, -EACCES }, { "vfat", true, -EACCES }, {} };
	scripted_mount m = { refuse_both, {}, 0 };
	unsigned flags = 0;
	const char* mounted = nullptr;
	KT_EXPECT_EQ(t, root_fs_try_types("ext3\0vfat\0", &flags, scripted_try, &m, &mounted), -EACCES);
	KT_EXPECT_STREQ(t, m.log, "ext3:rw ext3:ro");
	KT_EXPECT_EQ(t, m.attempts, 2);
	KT_EXPECT(t, flags & MF_RDONLY);
	KT_EXPECT(t, !mounted);
}

} // namespace

KTEST_SUITE(root_mount, KTEST_CASE(test_root_mount_type_walk),
	KTEST_CASE(test_root_mount_access_refused_twice_went_round_for_ever));
