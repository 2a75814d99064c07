// Process groups and sessions, resource limits and usage, the system
// names and the reboot call's checks, each in a kernel thread of its own
// process so that nothing leaks into the init thread.
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/pid.h>
#include <zuvex/reboot.h>
#include <zuvex/signal.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/utsname.h>
#include "ktest_threads.h"
#include "log_capture.h"

namespace {

// Runs fn in a fresh kernel thread (its own process), optionally as uid
// 1000 without capabilities.
struct thread_run {
	// Runs inside the new thread, after any drop of rights and with the address limit already set
	// to KERNEL_DS.
	void (*fn)(ktest_ctx*);
	// The caller's own context, so a failed check in the thread counts against the test that
	// started it.
	ktest_ctx* t;
	bool unprivileged;
};

// Entry point of the new thread. The ids and capabilities change first, then the address limit,
// which lets the bodies pass kernel buffers to system calls that expect user pointers. The guard
// covers the whole of fn.
void thread_run_body(void* arg)
{
	auto* r = static_cast<thread_run*>(arg);
	if (r->unprivileged) {
		cred* n = prepare_creds();
		if (n) {
			// All four ids change together with the capability sets below; a leftover root id or
			// capability could let a call through that the unprivileged bodies expect to be
			// refused.
			n->uid = n->euid = n->suid = n->fsuid = 1000;
			n->effective = n->permitted = {};
			(void)commit_creds(n);
		}
	}
	addr_limit_guard g(KERNEL_DS);
	r->fn(r->t);
}

// Starts the thread and waits for it, so two bodies never run at once and their checks on t don't
// overlap. The join must stay before the return, because r and th live on this stack frame while
// the thread uses them.
void in_thread(ktest_ctx* t, void (*fn)(ktest_ctx*), bool unprivileged = false)
{
	thread_run r = { fn, t, unprivileged };
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, thread_run_body, &r, "ktest-sys"));
	ktest_thread_join(&th);
}

void setsid_body(ktest_ctx* t)
{
	// A successful setsid makes the session and the process group both take the caller's pid, so
	// one number serves for the checks below. An argument of 0 to getsid means the caller.
	int me = current->pid_nr;
	KT_EXPECT_EQ(t, sys_setsid(), me);
	KT_EXPECT_EQ(t, sys_getsid(0), me);
	KT_EXPECT_EQ(t, sys_getpgrp(), me);
	KT_EXPECT_EQ(t, sys_getpgid(me), me);
	KT_EXPECT_EQ(t, current->signal->session_nr, me);
	KT_EXPECT(t, current->signal->leader);
	// Twice: already a session leader.
	KT_EXPECT_EQ(t, sys_setsid(), -EPERM);
	// A session leader cannot change its group.
	KT_EXPECT_EQ(t, sys_setpgid(0, 0), -EPERM);
}

void setsid_makes_a_session_once(ktest_ctx* t)
{
	in_thread(t, setsid_body);
}

// The order matters: setpgid(0, 0) first makes a group numbered after the caller, and that
// leadership is what setsid then refuses.
void group_leader_body(ktest_ctx* t)
{
	int me = current->pid_nr;
	KT_EXPECT_EQ(t, sys_setpgid(0, 0), 0);
	KT_EXPECT_EQ(t, sys_getpgrp(), me);
	// A process-group leader may not start a session.
	KT_EXPECT_EQ(t, sys_setsid(), -EPERM);
	// The refused call changed nothing: the session is still the 0 the thread started with, not
	// its pid.
	KT_EXPECT_EQ(t, sys_getsid(0), 0);
}

void process_group_leader_cannot_start_a_session(ktest_ctx* t)
{
	in_thread(t, group_leader_body);
}

void setpgid_checks_body(ktest_ctx* t)
{
	int me = current->pid_nr;
	// The calls run while this array is initialised, from top to bottom, and the loop only
	// compares the stored results. The successful setpgid(me, me) comes last, so its group is the
	// one seen after the loop.
	struct {
		long got, want;
	} cases[] = {
		{ sys_setpgid(0, -1), -EINVAL },
		{ sys_setpgid(30001, 0), -ESRCH },
		// Not the caller and not its child.
		{ sys_setpgid(1, 1), -ESRCH },
		// A group that does not exist in the session.
		{ sys_setpgid(0, 30002), -EPERM },
		{ sys_getpgid(30003), -ESRCH },
		{ sys_getsid(30003), -ESRCH },
		{ sys_setpgid(me, me), 0 },
	};
	for (auto& c : cases)
		KT_EXPECT_EQ(t, c.got, c.want);
	KT_EXPECT_EQ(t, sys_getpgid(0), me);
	KT_EXPECT_EQ(t, current->signal->pgrp_nr, me);
}

void setpgid_checks_its_target(ktest_ctx* t)
{
	in_thread(t, setpgid_checks_body);
}

void rlimit_body(ktest_ctx* t)
{
	rlimit r;
	KT_EXPECT_EQ(t, sys_getrlimit(RLIM_NLIMITS, ktest_kbuf(&r)), -EINVAL);
	KT_EXPECT_EQ(t, sys_getrlimit(RLIMIT_CPU, ktest_kbuf(&r)), 0);
	KT_EXPECT_EQ(t, r.rlim_cur, RLIM_INFINITY);
	// The old call reports limits as signed 32-bit values, so infinity comes back as 0x7fffffff in
	// both fields.
	KT_EXPECT_EQ(t, sys_old_getrlimit(RLIMIT_CPU, ktest_kbuf(&r)), 0);
	KT_EXPECT_EQ(t, r.rlim_cur, 0x7ffffffful);
	KT_EXPECT_EQ(t, r.rlim_max, 0x7ffffffful);
	// A soft CPU limit of 0 is accepted but stored as 1, while the hard limit of 100 is kept as
	// given.
	rlimit zero = { 0, 100 };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, ktest_kbuf(&zero)), 0);
	KT_EXPECT_EQ(t, sys_getrlimit(RLIMIT_CPU, ktest_kbuf(&r)), 0);
	KT_EXPECT_EQ(t, r.rlim_cur, 1ul);
	KT_EXPECT_EQ(t, r.rlim_max, 100ul);
	// A soft limit above the hard one, here 50 over 10, is refused as invalid.
	rlimit inverted = { 50, 10 };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, ktest_kbuf(&inverted)), -EINVAL);
	// This thread kept its capabilities, so the -EPERM comes from the size of the hard limit and
	// not from a missing right.
	rlimit files = { 10, 2000000 };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, ktest_kbuf(&files)), -EPERM);
	rlimit lower = { 10, 20 };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, ktest_kbuf(&lower)), 0);
	KT_EXPECT_EQ(t, task_rlimit(current, RLIMIT_NOFILE), 10ul);
	// The same values were just accepted for RLIMIT_NOFILE, so only the resource number can be at
	// fault here.
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE + 9, ktest_kbuf(&lower)), -EINVAL);
}

void rlimits_store_and_clamp(ktest_ctx* t)
{
	in_thread(t, rlimit_body);
}

void rlimit_unprivileged_body(ktest_ctx* t)
{
	rlimit r;
	KT_ASSERT_EQ(t, sys_getrlimit(RLIMIT_NOFILE, ktest_kbuf(&r)), 0);
	// Raising the hard limit needs the capability even with the soft
	// limit unchanged; lowering does not.
	rlimit raise = { r.rlim_cur, r.rlim_max + 1 };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, ktest_kbuf(&raise)), -EPERM);
	// Lowering is one-way: once the hard limit is one below r.rlim_max, writing the original r
	// back counts as raising it and fails.
	rlimit lower = { r.rlim_cur / 2, r.rlim_max - 1 };
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, ktest_kbuf(&lower)), 0);
	KT_EXPECT_EQ(t, sys_setrlimit(RLIMIT_NOFILE, ktest_kbuf(&r)), -EPERM);
}

void raising_a_hard_limit_needs_the_capability(ktest_ctx* t)
{
	in_thread(t, rlimit_unprivileged_body, true);
}

void rusage_body(ktest_ctx* t)
{
	// The record seen as 32-bit words: user time in 0 and 1, system time in 2 and 3, each as
	// seconds then microseconds, followed by 14 counters, which makes 4 + 14 = 18.
	u32 ru[18];
	KT_EXPECT_EQ(t, sys_getrusage(2, ktest_kbuf(reinterpret_cast<rusage_record*>(ru))), -EINVAL);
	KT_EXPECT_EQ(t, sys_getrusage(-2, ktest_kbuf(reinterpret_cast<rusage_record*>(ru))), -EINVAL);
	// Filling with 0xff first means a zero found afterwards was written by the call and not left
	// over.
	memset(ru, 0xff, sizeof(ru));
	KT_EXPECT_EQ(t, sys_getrusage(-1, ktest_kbuf(reinterpret_cast<rusage_record*>(ru))), 0);
	for (u32 w : ru)
		KT_EXPECT_EQ(t, w, 0u);   // no children reaped
	memset(ru, 0xff, sizeof(ru));
	KT_EXPECT_EQ(t, sys_getrusage(1, ktest_kbuf(reinterpret_cast<rusage_record*>(ru))), 0);
	// The microsecond halves of the two times must stay below one full second.
	KT_EXPECT(t, ru[1] < 1000000 && ru[3] < 1000000);
	// Word 16 is the count of voluntary context switches. It is compared with the live counter, so
	// nothing that sleeps may be put between the call and this line.
	KT_EXPECT_EQ(t, ru[16], static_cast<u32>(current->voluntary_switches));
	KT_EXPECT_EQ(t, ru[4], 0u);   // fields never filled stay 0
	KT_EXPECT_EQ(t, ru[15], 0u);
	KT_EXPECT_EQ(t, sys_getrusage(0, ktest_kbuf(reinterpret_cast<rusage_record*>(ru))), 0);
}

void getrusage_fills_the_record(ktest_ctx* t)
{
	in_thread(t, rusage_body);
}

void uname_reports_the_system(ktest_ctx* t)
{
	// This test runs in the caller's thread and not through in_thread, so it has to set the
	// address limit itself.
	addr_limit_guard g(KERNEL_DS);
	new_utsname u;
	memset(&u, 0x7f, sizeof(u));
	KT_ASSERT_EQ(t, sys_uname(ktest_kbuf(&u)), 0);
	KT_EXPECT_STREQ(t, u.sysname, "Zuvex");
	KT_EXPECT_STREQ(t, u.machine, "i386");
	KT_EXPECT_STREQ(t, u.nodename, "(none)");
	KT_EXPECT_STREQ(t, u.domainname, "(none)");
	// A release C libraries accept: digits and dots first.
	KT_EXPECT(t, u.release[0] >= '1' && u.release[0] <= '9' && strchr(u.release, '.'));
	KT_EXPECT(t, strstr(u.version, "PREEMPT") != nullptr);
	KT_EXPECT_EQ(t, u.version[0], '#');
	// Five fields of 65 bytes make 325; the machine name is the fifth and starts at 4 * 65 = 260.
	char old[325];
	KT_ASSERT_EQ(t, sys_olduname(ktest_kbuf(old)), 0);
	KT_EXPECT_STREQ(t, old, "Zuvex");
	KT_EXPECT_STREQ(t, old + 4 * 65, "i386");
	// The oldest layout has five fields of 9 bytes, 8 characters and a terminator each, so the
	// machine name starts at 4 * 9 = 36.
	char oldold[45];
	memset(oldold, 0x7f, sizeof(oldold));
	KT_ASSERT_EQ(t, sys_oldolduname(ktest_kbuf(oldold)), 0);
	KT_EXPECT_STREQ(t, oldold, "Zuvex");
	KT_EXPECT_STREQ(t, oldold + 36, "i386");
	// Last byte of the fourth field, the version, which starts at 27. The buffer was filled with
	// 0x7f, so a zero here shows that the call ended the shortened string itself.
	KT_EXPECT_EQ(t, oldold[27 + 8], '\0');
	KT_EXPECT_EQ(t, sys_oldolduname(nullptr), -EFAULT);
	KT_EXPECT_EQ(t, sys_olduname(nullptr), -EFAULT);
}

void hostname_body(ktest_ctx* t)
{
	// The buffer holds no terminator, since the calls take an explicit length. 64 is the longest
	// name accepted, and 65 already fails.
	char name[66];
	memset(name, 'h', sizeof(name));
	KT_EXPECT_EQ(t, sys_sethostname(ktest_kbuf(name), 65), -EINVAL);
	KT_EXPECT_EQ(t, sys_sethostname(ktest_kbuf(name), -1), -EINVAL);
	KT_EXPECT_EQ(t, sys_sethostname(ktest_kbuf(name), 64), 0);
	KT_EXPECT_EQ(t, strlen(utsname()->nodename), 64u);
	// Setting a short name after one of 64 letters shows that the rest of the field is cleared:
	// every byte from index 3 on must be zero, with no 'h' left behind.
	KT_EXPECT_EQ(t, sys_sethostname(ktest_kbuf("box"), 3), 0);
	KT_EXPECT_STREQ(t, utsname()->nodename, "box");
	for (unsigned i = 3; i < UTS_FIELD_LEN; i++)
		KT_EXPECT_EQ(t, utsname()->nodename[i], '\0');
	// A name that cannot be read leaves the old one.
	{
		// Under USER_DS the kernel address of name is out of range, which forces the copy to fail.
		// The inner scope ends the guard before the later calls, which need KERNEL_DS again.
		addr_limit_guard u(USER_DS);
		KT_EXPECT_EQ(t, sys_sethostname(ktest_kbuf(name), 8), -EFAULT);
	}
	KT_EXPECT_STREQ(t, utsname()->nodename, "box");
	KT_EXPECT_EQ(t, sys_setdomainname(ktest_kbuf("lan"), 3), 0);
	KT_EXPECT_STREQ(t, utsname()->domainname, "lan");
	// The names belong to the system and not to this thread, so they are put back to the values
	// that the uname test and the caller's last check expect.
	KT_EXPECT_EQ(t, sys_sethostname(ktest_kbuf("(none)"), 6), 0);
	KT_EXPECT_EQ(t, sys_setdomainname(ktest_kbuf("(none)"), 6), 0);
}

void unprivileged_names_body(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, sys_sethostname(ktest_kbuf("x"), 1), -EPERM);
	KT_EXPECT_EQ(t, sys_setdomainname(ktest_kbuf("x"), 1), -EPERM);
	// Both magic numbers and the command are ones the reboot test sees accepted, so -EPERM can
	// only come from the missing right.
	KT_EXPECT_EQ(t, sys_reboot(static_cast<int>(0xfee1dead), 672274793, 0x89abcdef, nullptr), -EPERM);
}

void host_and_domain_names(ktest_ctx* t)
{
	in_thread(t, hostname_body);
	in_thread(t, unprivileged_names_body, true);
	KT_EXPECT_STREQ(t, utsname()->nodename, "(none)");
}

void priority_body(ktest_ctx* t)
{
	// The call returns 20 minus the nice value, so nice -20 reads as 40 and nice 19 as 1. Valid
	// results stay above zero and can't be mistaken for error codes.
	KT_EXPECT_EQ(t, sys_getpriority(0, 0), 20 - task_nice(current));
	KT_EXPECT_EQ(t, sys_setpriority(0, 0, -20), 0);
	KT_EXPECT_EQ(t, sys_getpriority(0, current->pid_nr), 40);
	KT_EXPECT_EQ(t, sys_setpriority(0, 0, 100), 0);   // clamped to 19
	KT_EXPECT_EQ(t, task_nice(current), 19);
	KT_EXPECT_EQ(t, sys_getpriority(0, 0), 1);
	KT_EXPECT_EQ(t, sys_getpriority(3, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_setpriority(-1, 0, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_getpriority(0, 30005), -ESRCH);
	KT_EXPECT_EQ(t, sys_setpriority(0, 30005, 0), -ESRCH);
	// The process group of the thread alone.
	KT_EXPECT_EQ(t, sys_setpgid(0, 0), 0);
	// Selector 1 with id 0 means the caller's process group. The thread has just become the only
	// member of its own group, so nice 5 reaches no other task and reads back as 20 - 5 = 15.
	KT_EXPECT_EQ(t, sys_setpriority(1, 0, 5), 0);
	KT_EXPECT_EQ(t, sys_getpriority(1, 0), 15);
	// All tasks of a user without an account.
	KT_EXPECT_EQ(t, sys_getpriority(2, 4242), -ESRCH);
}

void unprivileged_priority_body(ktest_ctx* t)
{
	int nice = task_nice(current);
	// Raising the priority needs RLIMIT_NICE or the capability.
	KT_EXPECT_EQ(t, sys_setpriority(0, 0, nice - 1), -EACCES);
	KT_EXPECT_EQ(t, sys_setpriority(0, 0, nice + 1), 0);
	rlimit r = { 40, 40 };
	// Stored directly in the signal structure, which goes round the checks of sys_setrlimit. A
	// limit of 40 allows nice values down to 20 - 40 = -20, so the next call succeeds without the
	// capability.
	current->signal->rlim[RLIMIT_NICE] = r;
	KT_EXPECT_EQ(t, sys_setpriority(0, 0, -20), 0);
	// Another user's task.
	KT_EXPECT_EQ(t, sys_setpriority(0, 1, 0), -EPERM);
}

void priorities_follow_the_nice_rules(ktest_ctx* t)
{
	in_thread(t, priority_body);
	in_thread(t, unprivileged_priority_body, true);
}

void prctl_body(ktest_ctx* t)
{
	// Option 15 sets the thread's name and 16 reads it back. The 20 letters are cut to 15, which
	// with the terminator fill the 16 bytes of name.
	KT_EXPECT_EQ(t, sys_prctl(15, reinterpret_cast<unsigned long>("abcdefghijklmnopqrst"), 0, 0, 0), 0);
	KT_EXPECT_STREQ(t, current->comm, "abcdefghijklmno");
	char name[16];
	KT_EXPECT_EQ(t, sys_prctl(16, reinterpret_cast<unsigned long>(name), 0, 0, 0), 0);
	KT_EXPECT_STREQ(t, name, "abcdefghijklmno");
	int sig = -1;
	KT_EXPECT_EQ(t, sys_prctl(1, 65, 0, 0, 0), -EINVAL);
	// Option 1 stores a signal number and option 2 writes it through the pointer given. The
	// rejected 65 above must leave nothing behind, and sig starts at -1 so that a missing write
	// would show.
	KT_EXPECT_EQ(t, sys_prctl(1, SIGHUP, 0, 0, 0), 0);
	KT_EXPECT_EQ(t, sys_prctl(2, reinterpret_cast<unsigned long>(&sig), 0, 0, 0), 0);
	KT_EXPECT_EQ(t, sig, SIGHUP);
	KT_EXPECT_EQ(t, sys_prctl(13, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(t, sys_prctl(14, 1, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_prctl(14, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(t, sys_prctl(4, 2, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_prctl(19, 0, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(t, sys_prctl(99, 0, 0, 0, 0), -EINVAL);
	// Both start at 7, so the zeros expected below prove that the call filled them in.
	unsigned cpu = 7, node = 7;
	KT_EXPECT_EQ(t, sys_getcpu(ktest_kbuf(&cpu), ktest_kbuf(&node), nullptr), 0);
	KT_EXPECT_EQ(t, cpu, 0u);
	KT_EXPECT_EQ(t, node, 0u);
}

void prctl_options(ktest_ctx* t)
{
	in_thread(t, prctl_body);
}

void reboot_checks_magic_then_command(ktest_ctx* t)
{
	constexpr int M1 = static_cast<int>(0xfee1dead);
	int saved = cad_enabled;
	// The rows build on each other, since cad_enabled is not reset between them: command 0 clears
	// it, 0x89abcdef sets it, and a refused call leaves it as the row before did. A new row has to
	// fit the value it inherits, and its command really runs if it is accepted.
	struct {
		int m1, m2;
		unsigned cmd;
		long want;
		int cad;
	} cases[] = {
		{ M1, 1, 0x00000000, -EINVAL, 1 },   // a wrong magic fails before the command is looked at
		{ 0x12345678, 672274793, 0x00000000, -EINVAL, 1 },
		{ M1, 672274793, 0x00000000, 0, 0 },
		{ M1, 85072278, 0x89abcdef, 0, 1 },
		{ M1, 369367448, 0x00000000, 0, 0 },
		{ M1, 537993216, 0x89abcdef, 0, 1 },
		{ M1, 672274793, 0x11111111, -EINVAL, 1 },
	};
	// Starting from 1 makes the first two rows meaningful: their command 0 would clear the flag if
	// it were carried out despite the wrong magic.
	cad_enabled = 1;
	for (auto& c : cases) {
		KT_EXPECT_EQ(t, sys_reboot(c.m1, c.m2, c.cmd, nullptr), c.want);
		KT_EXPECT_EQ(t, cad_enabled, c.cad);
	}
	cad_enabled = saved;
}

// A blank power-off command (the tunable cleared, or only blanks) was
// handed to the helper as the program to run, a null name: the helper's
// check of it faulted.  Unforced, the call starts nothing and says why;
// the forced form is tests/host/poweroff-sync-test's "empty" mode.
void orderly_poweroff_ran_an_empty_command(ktest_ctx* t)
{
	// The command is a global setting, so the whole array is saved and copied back after the loop,
	// including the bytes behind the terminator.
	char saved[sizeof(poweroff_cmd)];
	memcpy(saved, poweroff_cmd, sizeof(saved));
	static constexpr const char* blank[] = { "", " ", " \t " };
	for (const char* cmd : blank) {
		strlcpy(poweroff_cmd, cmd, sizeof(poweroff_cmd));
		// Created anew for each command, so the text searched below holds the messages of this
		// call and not those of an earlier row.
		log_capture log;
		KT_EXPECT_EQ(t, orderly_poweroff(false), -ENOENT);
		KT_EXPECT(t, strstr(log.text(), "orderly_poweroff: no power-off command set"));
		KT_EXPECT(t, !strstr(log.text(), "forcing the issue"));
		KT_EXPECT(t, !strstr(log.text(), "Power down."));
	}
	memcpy(poweroff_cmd, saved, sizeof(saved));
}

} // namespace

KTEST_SUITE(sys_calls,
	KTEST_CASE(orderly_poweroff_ran_an_empty_command),
	KTEST_CASE(setsid_makes_a_session_once),
	KTEST_CASE(process_group_leader_cannot_start_a_session),
	KTEST_CASE(setpgid_checks_its_target),
	KTEST_CASE(rlimits_store_and_clamp),
	KTEST_CASE(raising_a_hard_limit_needs_the_capability),
	KTEST_CASE(getrusage_fills_the_record),
	KTEST_CASE(uname_reports_the_system),
	KTEST_CASE(host_and_domain_names),
	KTEST_CASE(priorities_follow_the_nice_rules),
	KTEST_CASE(prctl_options),
	KTEST_CASE(reboot_checks_magic_then_command));
