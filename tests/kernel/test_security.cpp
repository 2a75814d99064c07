// The security hook table: the default answers for root and for an
// unprivileged user, completion and registration of a module's table, and
// the wrappers hiding private inodes.
#include <zuvex/fs.h>
#include <zuvex/ktest.h>
#include <zuvex/security.h>
#include <zuvex/string.h>
#include <zuvex/sysctl.h>
#include "ktest_util.h"
#include "log_capture.h"
#include "private_ns.h"
#include <zuvex/stat.h>
#include <zuvex/stat_user.h>
#include <zuvex/syscalls.h>

namespace {

// Exercises the security hooks by calling them through the wrappers or straight through active(),
// which looks up the table in force at each call. Tests that need other answers fill some slots of
// a static table, let security_fill_defaults or register_security complete it, and point
// security_active_ops at it. That pointer, mmap_min_addr and the chosen module name are shared by
// the whole kernel, so a test that changes one has to put it back before it ends. as_user repeats
// a question with an unprivileged user's credentials.
security_operations& active() { return *security_active_ops; }

// Runs fn with a user's credentials in force: uid 1000, no capabilities.
template <typename F>
void as_user(ktest_ctx* t, F fn)
{
	// A private copy of the current credentials, so the edits below do not touch the ones in
	// force.
	cred* n = prepare_creds();
	KT_ASSERT(t, n != nullptr);
	n->uid = n->euid = n->suid = n->fsuid = 1000;
	n->effective = n->permitted = n->inheritable = cap_empty_set();
	// From here until revert_creds the copy is in force. The order at the end matters: the old
	// credentials return first, and then the reference to the copy is dropped.
	const cred* saved = override_creds(n);
	fn();
	revert_creds(saved);
	put_cred(n);
}

// One question and the answers expected for root and for uid 1000. ask is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct default_row {
	const char* what;
	int (*ask)();
	int root;
	int user;
};

int ask_create() { return security_inode_may_create(nullptr, nullptr, 0644); }
int ask_init_security() { return security_inode_init_security(nullptr, nullptr, nullptr, nullptr, nullptr); }
// Calls the slot itself with nothing but the attribute name, on which the default answer depends:
// security.* needs a capability, user.* does not.
int ask_setxattr(const char* name) { return active().inode_may_setxattr(nullptr, name, nullptr, 0, 0); }
int ask_mnt_opts(int count)
{
	// Just the count is filled in: no options are accepted, while a single one gives -EOPNOTSUPP.
	security_mnt_opts o = { nullptr, nullptr, count };
	return security_sb_set_mnt_opts(nullptr, &o);
}
int ask_secid()
{
	// Starts at a value other than the expected 0, so the row passes only if the hook really
	// writes the id.
	u32 id = 77;
	active().task_getsecid(current, &id);
	return static_cast<int>(id);
}

// One row per kind of hook: fixed answers, capability rules and the
// special results callers rely on.
const default_row default_rows[] = {
	{ "create in a directory", ask_create, 0, 0 },
	{ "kill", [] { return active().task_may_kill(current, nullptr, 9, 0); }, 0, 0 },
	{ "socket create", [] { return active().socket_may_create(2, 1, 0, 0); }, 0, 0 },
	{ "semop", [] { return active().sem_may_semop(nullptr, nullptr, 1, 1); }, 0, 0 },
	{ "blob allocation", [] { return active().file_alloc_blob(nullptr); }, 0, 0 },
	{ "init security", ask_init_security, -EOPNOTSUPP, -EOPNOTSUPP },
	{ "secid to context", [] { return active().secid_to_secctx(0, nullptr, nullptr); }, -EOPNOTSUPP, -EOPNOTSUPP },
	{ "proc attr read", [] { return active().proc_get_attr(current, nullptr, nullptr); }, -EINVAL, -EINVAL },
	{ "proc attr write", [] { return active().proc_set_attr(current, nullptr, nullptr, 0); }, -EINVAL, -EINVAL },
	{ "peer security", [] { return active().socket_getpeersec_conn(nullptr, nullptr, nullptr, 0); }, -ENOPROTOOPT,
		-ENOPROTOOPT },
	{ "task secid", ask_secid, 0, 0 },
	{ "mount options, none", [] { return ask_mnt_opts(0); }, 0, 0 },
	{ "mount options, one", [] { return ask_mnt_opts(1); }, -EOPNOTSUPP, -EOPNOTSUPP },
	{ "capable", [] { return security_current_capable(CAP_SYS_ADMIN); }, 0, -EPERM },
	{ "set time", [] { return security_time_may_set(); }, 0, -EPERM },
	{ "set nice", [] { return security_task_may_setnice(current, -5); }, 0, 0 },
	{ "file capability attribute", [] { return ask_setxattr("security.capability"); }, 0, -EPERM },
	{ "other security attribute", [] { return ask_setxattr("security.label"); }, 0, -EPERM },
	{ "user attribute", [] { return ask_setxattr("user.comment"); }, 0, 0 },
	{ "remove file capability", [] { return active().inode_may_removexattr(nullptr, "security.capability"); }, 0,
		-EPERM },
	{ "privilege drop", [] { return active().inode_needs_priv_drop(nullptr); }, 0, 0 },
	{ "commit memory", [] { return active().vm_may_commit(nullptr, 16); }, 0, 0 },
	{ "prctl read bound, past the last", [] { return active().task_handle_prctl(23, 34, 0, 0, 0); }, -EINVAL,
		-EINVAL },
	{ "prctl read bound", [] { return active().task_handle_prctl(23, CAP_SYS_ADMIN, 0, 0, 0); }, 1, 1 },
	{ "prctl set keep-caps 2", [] { return active().task_handle_prctl(8, 2, 0, 0, 0); }, -EINVAL, -EINVAL },
	{ "prctl not ours", [] { return active().task_handle_prctl(15, 0, 0, 0, 0); }, -ENOSYS, -ENOSYS },
	{ "secure exec", [] { return active().bprm_is_secure_exec(nullptr); }, 0, 0 },
};

// Goes through the table twice, first as root and then as the user. Rows with equal columns are
// fixed answers; where they differ, a capability decides. A failing row is asked a second time for
// the message.
void defaults_answer_for_root_and_user(ktest_ctx* t)
{
	for (const default_row& r : default_rows)
		if (r.ask() != r.root)
			ktest_fail(t, __FILE__, __LINE__, "root: %s gave %d, want %d", r.what, r.ask(), r.root);
	as_user(t, [t] {
		for (const default_row& r : default_rows)
			if (r.ask() != r.user)
				ktest_fail(t, __FILE__, __LINE__, "user: %s gave %d, want %d", r.what, r.ask(), r.user);
	});
	// The notice slots only have to be callable.
	active().d_note_instantiate(nullptr, nullptr);
	active().sk_free_blob(nullptr);
}

int ask_mmap(unsigned long addr) { return security_file_may_mmap(nullptr, 1, 1, 0, addr, 0); }

// A mapping below the limit needs CAP_SYS_RAWIO; only such a mapping asks.
void low_mappings_need_rawio(ktest_ctx* t)
{
	// This limit applies to the whole system, so the old value is put back after the loop.
	unsigned long saved = mmap_min_addr;
	// The edge is exact: with a limit of 4096, address 4095 is below it and needs the capability,
	// while 4096 does not. With a limit of 0 no address lies below.
	struct row {
		unsigned long min, addr;
		int root, user;
		bool asks;
	};
	const row rows[] = {
		{ 0, 0, 0, 0, false },
		{ 4096, 0, 0, -EACCES, true },
		{ 4096, 4095, 0, -EACCES, true },
		{ 4096, 4096, 0, 0, false },
	};
	for (const row& r : rows) {
		mmap_min_addr = r.min;
		// The flag is set when a capability is used and stays set, so it is cleared before the
		// root call. Afterwards it tells whether the hook asked for CAP_SYS_RAWIO at all, which
		// the result 0 alone would not show.
		current->flags &= ~PF_SUPERPRIV;
		KT_EXPECT_EQ(t, ask_mmap(r.addr), r.root);
		KT_EXPECT_EQ(t, (current->flags & PF_SUPERPRIV) != 0, r.asks);
		as_user(t, [&] { KT_EXPECT_EQ(t, ask_mmap(r.addr), r.user); });
	}
	mmap_min_addr = saved;
}

using slot_t = void*;
// Views the table as an array of pointers that starts at task_may_ptrace and skips the name. This
// holds as long as the hooks lie one after another from that member on, with nothing else between
// them.
slot_t* slots(security_operations& o)
{
	return reinterpret_cast<slot_t*>(reinterpret_cast<char*>(&o) + __builtin_offsetof(security_operations,
		task_may_ptrace));
}

// -EIO is neither of the default's answers, 0 and -EPERM, so it shows that this function was the
// one called.
int never_time(void) { return -EIO; }

// A module's table with one slot set comes back complete: that slot as it
// was, every other slot the default.  Registration is allowed once.
void register_completes_and_allows_one(ktest_ctx* t)
{
	// Index of time_may_set counted from task_may_ptrace; it has to follow if the order of the
	// hooks changes.
	constexpr unsigned time_slot = 10;
	// Static, because registration keeps a pointer to the table.
	static security_operations mine = { "mine" };
	static security_operations second = { "second" };
	mine.time_may_set = never_time;
	{
		// Captures the log in this block, as the null table must be reported there as well as
		// refused.
		log_capture log;
		KT_EXPECT_EQ(t, register_security(nullptr), -EINVAL);
		KT_EXPECT(t, strstr(log.text(), "register_security could not verify security_operations structure.")
			!= nullptr);
	}
	// Registration succeeds only while the default table is active, so the rest makes no sense
	// without this.
	KT_ASSERT(t, security_active_ops == &security_default_ops);
	KT_EXPECT_EQ(t, register_security(&mine), 0);
	KT_EXPECT(t, security_active_ops == &mine);
	for (unsigned i = 0; i < SECURITY_NR_SLOTS; i++) {
		slot_t want = i == time_slot ? reinterpret_cast<slot_t>(never_time) : slots(security_default_ops)[i];
		// Also requires the default slot to be filled; otherwise two null pointers would count as
		// equal.
		if (slots(mine)[i] != want || !slots(security_default_ops)[i])
			ktest_fail(t, __FILE__, __LINE__, "slot %u not completed", i);
	}
	KT_EXPECT_EQ(t, security_time_may_set(), -EIO);
	// Refused, yet completed.
	KT_EXPECT_EQ(t, register_security(&second), -EAGAIN);
	KT_EXPECT(t, security_active_ops == &mine);
	// The defaults are filled in before the second table is turned away, so its slots are set
	// although it never becomes active.
	KT_EXPECT(t, second.time_may_set == security_default_ops.time_may_set);
	// Reinstates the default table directly, so that the following tests start from it.
	security_active_ops = &security_default_ops;
	KT_EXPECT_EQ(t, security_time_may_set(), 0);
}

// A table that counts the calls reaching it.
int calls;
// The counted hooks with a result return -EIO, which differs from what a wrapper gives when it
// skips the module: 0, or -EOPNOTSUPP for init security.
int counted_init(inode*, inode*, char**, void**, size_t*) { calls++; return -EIO; }
int counted_create(inode*, dentry*, int) { calls++; return -EIO; }
int counted_rename(inode*, dentry*, inode*, dentry*) { calls++; return -EIO; }
void counted_instantiate(dentry*, inode*) { calls++; }

void private_inodes_are_hidden(ktest_ctx* t)
{
	static security_operations counting = { "counting" };
	counting.inode_init_security = counted_init;
	counting.inode_may_create = counted_create;
	counting.inode_may_rename = counted_rename;
	counting.d_note_instantiate = counted_instantiate;
	// Fills the slots not set above and leaves the four counted ones alone.
	security_fill_defaults(&counting);
	// Static, so that the capture-free lambdas in the table can refer to them.
	static inode priv, plain;
	static dentry priv_d, plain_d, negative_d;
	priv.i_flags = S_PRIVATE;
	plain.i_flags = 0;
	priv_d.d_inode = &priv;
	plain_d.d_inode = &plain;
	// A name without an inode, as the target of a rename to a new name has.
	negative_d.d_inode = nullptr;

	struct row {
		const char* what;
		int (*ask)();
		int result;
		// Number of times the module is reached. What counts is the new inode for init security,
		// the directory for create, and the inodes of the two names for rename. The rename within
		// the private directory still reaches the module, because neither name has a private
		// inode.
		int calls;
	};
	const row rows[] = {
		{ "init private", [] { return security_inode_init_security(&priv, &plain, nullptr, nullptr, nullptr); },
			-EOPNOTSUPP, 0 },
		{ "init plain", [] { return security_inode_init_security(&plain, &priv, nullptr, nullptr, nullptr); },
			-EIO, 1 },
		{ "create in private", [] { return security_inode_may_create(&priv, &plain_d, 0644); }, 0, 0 },
		{ "create in plain", [] { return security_inode_may_create(&plain, &priv_d, 0644); }, -EIO, 1 },
		{ "rename to a new name", [] { return security_inode_may_rename(&priv, &plain_d, &priv, &negative_d); },
			-EIO, 1 },
		{ "rename onto private", [] { return security_inode_may_rename(&plain, &plain_d, &plain, &priv_d); }, 0,
			0 },
		{ "rename private", [] { return security_inode_may_rename(&plain, &priv_d, &plain, &plain_d); }, 0, 0 },
		{ "instantiate, no inode", [] { security_d_instantiate(&negative_d, nullptr); return 0; }, 0, 1 },
		{ "instantiate private", [] { security_d_instantiate(&priv_d, &priv); return 0; }, 0, 0 },
	};
	security_operations* saved = security_active_ops;
	security_active_ops = &counting;
	for (const row& r : rows) {
		// Reset for each row, so the count belongs to one call.
		calls = 0;
		int got = r.ask();
		if (got != r.result || calls != r.calls)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d after %d calls, want %d after %d", r.what, got, calls,
				r.result, r.calls);
	}
	security_active_ops = saved;
}

int sysctl_asked_op;
// Bit 2 means write: operation 2 is refused and operation 4, a read, passes. The operation is
// noted so that the test can see what the module was asked.
int refuse_writes(sysctl_table*, int op)
{
	sysctl_asked_op = op;
	return op & 2 ? -EPERM : 0;
}

// The sysctl permission check asks the security module first: its refusal
// stands even where the entry's mode allows the operation.
void sysctl_permission_asks_the_module(ktest_ctx* t)
{
	static security_operations refusing = { "refusing" };
	refusing.sysctl_may_access = refuse_writes;
	security_fill_defaults(&refusing);
	static sysctl_table entry = {};
	// Read and write for everybody, so a refusal cannot come from the entry's mode.
	entry.mode = 0666;
	security_operations* saved = security_active_ops;
	security_active_ops = &refusing;
	sysctl_asked_op = 0;
	int write = sysctl_check_permission(nullptr, &entry, 2);
	int asked_write = sysctl_asked_op;
	int read = sysctl_check_permission(nullptr, &entry, 4);
	// The old table goes back before the results are checked; the locals above hold them until
	// then.
	security_active_ops = saved;
	KT_EXPECT_EQ(t, write, -EPERM);
	KT_EXPECT_EQ(t, asked_write, 2);
	KT_EXPECT_EQ(t, read, 0);
	// The same write succeeds under the old table, which shows that the refusal came from the
	// module.
	KT_EXPECT_EQ(t, sysctl_check_permission(nullptr, &entry, 2), 0);
}

void module_choice_by_name(ktest_ctx* t)
{
	// The whole array is saved, since the suite for the boot option depends on what it holds.
	char saved[sizeof security_chosen_name];
	memcpy(saved, security_chosen_name, sizeof saved);
	// With no name chosen, the first module that asks takes the place and its name is recorded. It
	// gets the same answer when it asks again, and a module of another name is turned down.
	security_chosen_name[0] = '\0';
	static security_operations first = { "first" }, other = { "other" };
	KT_EXPECT(t, security_module_is_chosen(&first));
	KT_EXPECT_STREQ(t, security_chosen_name, "first");
	KT_EXPECT(t, security_module_is_chosen(&first));
	KT_EXPECT(t, !security_module_is_chosen(&other));
	memcpy(security_chosen_name, saved, sizeof saved);
}

// Booted with security=abcdefghijklmno: only the first 10 characters count.
void long_option_keeps_ten(ktest_ctx* t)
{
	KT_EXPECT_STREQ(t, security_chosen_name, "abcdefghij");
	// Written as ten characters because a string literal would need an eleventh place for its
	// terminating NUL.
	static security_operations ten = { { 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j' } };
	static security_operations nine = { "abcdefghi" };
	KT_EXPECT(t, security_module_is_chosen(&ten));
	// A name that is merely the beginning of the chosen one does not match.
	KT_EXPECT(t, !security_module_is_chosen(&nine));
}

// The name operations ask the module after their own checks: a refusal
// is the call's result and the directory stays as it was.
enum name_hook { hook_none, hook_mknod, hook_mkdir, hook_symlink, hook_link, hook_unlink, hook_rmdir, hook_rename };
// Selects the one hook that refuses. It is a global because hooks are plain functions that carry
// no state of their own.
name_hook refused_hook;
// Gives each hook its own function: H tells which one it is, and Args takes on the slot's
// parameter list. With refused_hook at hook_rmdir, the rmdir slot returns -EPROTO and the others
// return 0.
template <name_hook H, typename... Args> int refuse_one(Args...) { return refused_hook == H ? -EPROTO : 0; }

// Uses lstat, so a symbolic link counts by itself, whatever it points to.
bool name_exists(const char* name)
{
	stat64_user st;
	return sys_lstat64(ktest_kbuf(name), ktest_kbuf(&st)) == 0;
}

void name_operations_ask_the_module(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok());
	// The files and directories the rows work on are made before the refusing table is active.
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/d"), 0755), 0);
	KT_ASSERT_EQ(t, ktest_util::create_file("/f", O_CREAT | O_RDWR, 0644), 0);
	// Renames: a file to a new name, a directory over an empty one.
	KT_ASSERT_EQ(t, ktest_util::create_file("/rf", O_CREAT | O_RDWR, 0644), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/rd"), 0755), 0);
	KT_ASSERT_EQ(t, sys_mkdir(ktest_kbuf("/rt"), 0755), 0);

	static security_operations refusing = { "refusing" };
	refusing.inode_may_mknod = refuse_one<hook_mknod, inode*, dentry*, int, u32>;
	refusing.inode_may_mkdir = refuse_one<hook_mkdir, inode*, dentry*, int>;
	refusing.inode_may_symlink = refuse_one<hook_symlink, inode*, dentry*, const char*>;
	refusing.inode_may_link = refuse_one<hook_link, dentry*, inode*, dentry*>;
	refusing.inode_may_unlink = refuse_one<hook_unlink, inode*, dentry*>;
	refusing.inode_may_rmdir = refuse_one<hook_rmdir, inode*, dentry*>;
	refusing.inode_may_rename = refuse_one<hook_rename, inode*, dentry*, inode*, dentry*>;
	security_fill_defaults(&refusing);

	struct row {
		name_hook hook;
		long (*call)();
		const char* name;   // the name the call would add or remove
		// Whether the name is there before the call. A refused call must leave that as it is, and
		// an allowed one must turn it round.
		bool existed;
	};
	// The second pass really carries these out, so their order matters: /f is linked to /l before
	// it is unlinked. For the directory rename the old name /rd is watched, as /rt exists before
	// and after.
	const row rows[] = {
		{ hook_mknod, [] { return sys_mknod(ktest_kbuf("/n"), S_IFIFO | 0644, 0); }, "/n", false },
		{ hook_mkdir, [] { return sys_mkdir(ktest_kbuf("/m"), 0755); }, "/m", false },
		{ hook_symlink, [] { return sys_symlink(ktest_kbuf("f"), ktest_kbuf("/s")); }, "/s", false },
		{ hook_link, [] { return sys_link(ktest_kbuf("/f"), ktest_kbuf("/l")); }, "/l", false },
		{ hook_unlink, [] { return sys_unlink(ktest_kbuf("/f")); }, "/f", true },
		{ hook_rmdir, [] { return sys_rmdir(ktest_kbuf("/d")); }, "/d", true },
		{ hook_rename, [] { return sys_rename(ktest_kbuf("/rf"), ktest_kbuf("/rf2")); }, "/rf2", false },
		{ hook_rename, [] { return sys_rename(ktest_kbuf("/rd"), ktest_kbuf("/rt")); }, "/rd", true },
	};
	security_operations* saved = security_active_ops;
	security_active_ops = &refusing;
	for (const row& r : rows) {
		refused_hook = r.hook;
		long got = r.call();
		// Both parts are needed: the module's own error has to come through, and the name must not
		// have been added or removed.
		if (got != -EPROTO || name_exists(r.name) != r.existed)
			ktest_fail(t, __FILE__, __LINE__, "%s refused: %ld, exists %d", r.name, got, name_exists(r.name));
	}
	// Refusing none of them, every call goes through the same module.
	refused_hook = hook_none;
	for (const row& r : rows) {
		long got = r.call();
		if (got != 0 || name_exists(r.name) == r.existed)
			ktest_fail(t, __FILE__, __LINE__, "%s allowed: %ld, exists %d", r.name, got, name_exists(r.name));
	}
	// The old table is back before the clean-up, which removes the names that the allowed pass
	// created.
	security_active_ops = saved;
	(void)sys_unlink(ktest_kbuf("/n"));
	(void)sys_rmdir(ktest_kbuf("/m"));
	(void)sys_unlink(ktest_kbuf("/s"));
	(void)sys_unlink(ktest_kbuf("/l"));
	(void)sys_unlink(ktest_kbuf("/rf2"));
	(void)sys_rmdir(ktest_kbuf("/rt"));
}

// A name was already chosen before the tests. module_choice_by_name does not disturb this, because
// it restores the array.
bool chosen_on_command_line() { return security_chosen_name[0] != '\0'; }

} // namespace

// The cases restore the table they replaced, which register_completes_and_allows_one relies on
// when it asserts that the default one is active.
KTEST_SUITE(security,
	KTEST_CASE(defaults_answer_for_root_and_user),
	KTEST_CASE(low_mappings_need_rawio),
	KTEST_CASE(register_completes_and_allows_one),
	KTEST_CASE(private_inodes_are_hidden),
	KTEST_CASE(sysctl_permission_asks_the_module),
	KTEST_CASE(name_operations_ask_the_module),
	KTEST_CASE(module_choice_by_name));

// Kept as a suite of its own because its case expects one particular boot option; it is skipped
// when no name was chosen.
KTEST_SUITE_ENABLED(security_option, chosen_on_command_line,
	KTEST_CASE(long_option_keeps_ten));
