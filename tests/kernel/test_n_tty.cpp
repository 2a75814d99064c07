// N_TTY fed through flip buffers: canonical editing (erase, kill, word
// erase, EOF), echo, signal characters, raw and VMIN/VTIME reads, output
// processing, the ring limit and PARMRK doubling.
#include <zuvex/errno.h>
#include <zuvex/ktest.h>
#include <zuvex/notifier.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/tty.h>
#include "ktest_threads.h"
#include "tty_harness.h"
#include <asm/irqflags.h>

namespace {

struct canon_case {
	const char* name;
	const char* input;
	u32 lflag_clear;
	const char* read1;     // first read (nullptr: -EAGAIN expected)
	const char* echo;      // expected driver output, or nullptr to skip
};

const canon_case canon_cases[] = {
	{ "erase", "ab\x7f" "c\n", 0, "ac\n", "ab\b \bc\r\n" },
	{ "erase_noechoe", "ab\x7f" "c\n", ECHOE, "ac\n", "ab^?c\r\n" },
	{ "kill_echoke", "abc\x15" "d\n", 0, "d\n", "abc\b \b\b \b\b \bd\r\n" },
	{ "kill_noechoke", "abc\x15" "d\n", ECHOKE, "d\n", "abc^U\r\nd\r\n" },
	{ "werase", "foo bar\x17" "x\n", 0, "foo x\n", nullptr },
	{ "noecho", "secret\n", ECHO, "secret\n", "" },
	{ "ctl_echo", "a\x01\n", 0, "a\x01\n", "a^A\r\n" },
	{ "incomplete_line", "abc", 0, nullptr, "abc" },
	{ "lnext", "a\x16\x7f\n", 0, "a\x7f\n", nullptr },
};

void test_canonical_editing_table(ktest_ctx* t)
{
	for (const canon_case& c : canon_cases) {
		ktty_line l;
		KT_ASSERT(t, l.tp);
		if (c.lflag_clear)
			l.set_lflag(0, c.lflag_clear);
		ktty_cap.len = 0;
		l.feed(c.input);
		char buf[64] = {};
		ssize_t n = l.read(buf, sizeof(buf) - 1);
		if (c.read1) {
			if (n != static_cast<ssize_t>(strlen(c.read1)) || memcmp(buf, c.read1, n))
				ktest_fail(t, __FILE__, __LINE__, "%s: read %d bytes \"%s\"", c.name, int(n), buf);
		} else if (n != -EAGAIN) {
			ktest_fail(t, __FILE__, __LINE__, "%s: read gave %d, want -EAGAIN", c.name, int(n));
		}
		if (c.echo && strcmp(ktty_cap.out, c.echo))
			ktest_fail(t, __FILE__, __LINE__, "%s: echo \"%s\"", c.name, ktty_cap.out);
	}
}

void test_eof_at_empty_line_reads_zero(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	l.feed("\x04");
	char buf[8];
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf)), 0);
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf)), -EAGAIN);
}

void test_eof_after_text_returns_text_without_newline(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	l.feed("ab\x04");
	char buf[8] = {};
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf)), 2);
	KT_EXPECT(t, !memcmp(buf, "ab", 2));
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf)), -EAGAIN);
	l.feed("\x04");
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf)), 0);
}

void test_exact_read_before_eof_does_not_report_end(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	l.feed("ab\x04");
	char buf[8] = {};
	KT_EXPECT_EQ(t, l.read(buf, 2), 2);
	// The marker left behind the exactly-read line is not an end of file.
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf)), -EAGAIN);
}

void test_erase_tab_returns_to_tab_start(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	l.feed("ab\t");
	KT_EXPECT_EQ(t, l.tp->column, 8u);
	ktty_cap.len = 0;
	l.feed("\x7f");
	KT_EXPECT_STREQ(t, ktty_cap.out, "\b\b\b\b\b\b");
	KT_EXPECT_EQ(t, l.tp->column, 2u);
}

void test_output_onlcr_and_tabs(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	ssize_t n = l.tp->ldisc.ops->write(l.tp, &l.f, reinterpret_cast<const u8*>("a\n"), 2);
	KT_EXPECT_EQ(t, n, 2);
	KT_EXPECT_STREQ(t, ktty_cap.out, "a\r\n");
	termios tm = *l.tp->termios_p;
	tm.c_oflag |= XTABS;
	tty_change_termios(l.tp, &tm);
	ktty_cap.len = 0;
	n = l.tp->ldisc.ops->write(l.tp, &l.f, reinterpret_cast<const u8*>("xy\tz"), 4);
	KT_EXPECT_EQ(t, n, 4);
	KT_EXPECT_STREQ(t, ktty_cap.out, "xy      z");
}

struct sig_target {
	completion go;
	completion hold;
};

void idle_thread(void* p)
{
	auto* s = static_cast<sig_target*>(p);
	sigset_t saved = current->blocked;
	ktty_block_job_signals();
	complete(&s->go);
	wait_for_completion(&s->hold);
	flush_signals(current);
	current->blocked = saved;
}

void test_isig_chars_signal_foreground_group_only(ktest_ctx* t)
{
	struct { u8 ch; int sig; } cases[] = { { 3, ttysig::INT }, { 28, ttysig::QUIT }, { 26, ttysig::TSTP } };
	for (auto& c : cases) {
		sig_target fg, bg;
		init_completion(&fg.go); init_completion(&fg.hold);
		init_completion(&bg.go); init_completion(&bg.hold);
		ktest_thread tf, tb;
		KT_ASSERT(t, ktest_thread_run(&tf, idle_thread, &fg, "tty_fg"));
		KT_ASSERT(t, ktest_thread_run(&tb, idle_thread, &bg, "tty_bg"));
		wait_for_completion(&fg.go);
		wait_for_completion(&bg.go);
		pid* old_f = tf.task->pids[PIDTYPE_PGID].pid;
		pid* old_b = tb.task->pids[PIDTYPE_PGID].pid;
		pid_change_for_task(tf.task, PIDTYPE_PGID, task_pid(tf.task));
		pid_change_for_task(tb.task, PIDTYPE_PGID, task_pid(tb.task));
		{
			ktty_line l;
			KT_ASSERT(t, l.tp);
			l.tp->pgrp = get_pid(task_pid(tf.task));
			l.feed("xy");
			ktty_cap.len = 0;
			u8 in[1] = { c.ch };
			l.feed(reinterpret_cast<const char*>(in), 1);
			KT_EXPECT(t, ktty_sig_pending(tf.task, c.sig));
			KT_EXPECT(t, !ktty_sig_pending(tb.task, c.sig));
			KT_EXPECT_EQ(t, unguarded_read(l.tp->read_cnt), 0);   // flushed, the character not queued
			char want[3] = { '^', static_cast<char>(c.ch ^ 0x40), 0 };
			KT_EXPECT_STREQ(t, ktty_cap.out, want);
			put_pid(l.tp->pgrp);
			l.tp->pgrp = nullptr;
		}
		pid_change_for_task(tf.task, PIDTYPE_PGID, old_f);
		pid_change_for_task(tb.task, PIDTYPE_PGID, old_b);
		complete(&fg.hold);
		complete(&bg.hold);
		ktest_thread_join(&tf);
		ktest_thread_join(&tb);
	}
}

void test_noflsh_keeps_input_on_intr(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	l.set_lflag(NOFLSH, 0);
	l.feed("ab\x03");
	KT_EXPECT_EQ(t, unguarded_read(l.tp->read_cnt), 2);
}

void test_raw_mode_real_raw_and_vmin_vtime(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	termios tm = *l.tp->termios_p;
	tm.c_iflag = 0;
	tm.c_lflag = 0;
	tm.c_cc[VMIN] = 0;
	tm.c_cc[VTIME] = 0;
	tty_change_termios(l.tp, &tm);
	KT_EXPECT(t, l.tp->raw);
	KT_EXPECT(t, l.tp->real_raw);
	l.f.f_flags &= ~O_NONBLOCK;
	char buf[16] = {};
	// VMIN 0, VTIME 0: returns at once, even blocking.
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf)), 0);
	l.feed("\x03\x7f\r");
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf)), 3);
	KT_EXPECT(t, !memcmp(buf, "\x03\x7f\r", 3));
	KT_EXPECT_EQ(t, ktty_cap.len, 0);
	// VMIN 3: a non-blocking read takes what is there.
	tm.c_cc[VMIN] = 3;
	tty_change_termios(l.tp, &tm);
	l.f.f_flags |= O_NONBLOCK;
	l.feed("12345");
	KT_EXPECT_EQ(t, l.read(buf, 4), 4);
	KT_EXPECT_EQ(t, l.read(buf, 4), 1);
}

void test_parmrk_doubles_ff(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	l.set_iflag(PARMRK, 0);
	l.set_lflag(0, ECHO | ICANON);
	l.feed("\xff");
	KT_EXPECT_EQ(t, unguarded_read(l.tp->read_cnt), 2);
}

void test_ring_holds_4095_and_a_final_newline(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	l.set_lflag(0, ECHO);
	static char block[4200];
	memset(block, 'a', sizeof(block));
	l.feed(block, 4200);
	KT_EXPECT_EQ(t, unguarded_read(l.tp->read_cnt), 4095);
	l.feed("\n");
	KT_EXPECT_EQ(t, unguarded_read(l.tp->read_cnt), 4096);
	KT_EXPECT_EQ(t, l.tp->canon_data, 1);
	// The driver is throttled while the ring is this full.
	KT_EXPECT(t, test_bit(TTY_THROTTLED, &l.tp->flags));
	static char out[4200];
	KT_EXPECT_EQ(t, l.read(out, sizeof(out)), 4096);
	KT_EXPECT(t, !test_bit(TTY_THROTTLED, &l.tp->flags));
}

void test_icanon_off_keeps_bytes(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	l.feed("abc");
	l.set_lflag(0, ICANON);
	char buf[8];
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf)), 3);
}

// A shell's line editor reads byte by byte (ICANON and ECHO off) and puts
// canonical mode back after the Enter; a line typed ahead before that sat
// in the ring without a line end, and the canonical reader that came next
// (the shell after `stty -echo`, reading with the C library) waited for
// ever for a line it had already been given.
void line_typed_ahead_of_canonical_mode_never_ended(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	l.set_lflag(0, ICANON | ECHO);
	l.feed("echo secret\r");
	l.set_lflag(ICANON, ECHO);
	char buf[32] = {};
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf) - 1), 12);
	KT_EXPECT_STREQ(t, buf, "echo secret\n");
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf) - 1), -EAGAIN);
	// The lines after it end as usual.
	l.feed("ls\r");
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf) - 1), 3);
	KT_EXPECT_STREQ(t, buf, "ls\n");
	// Bytes without a line end are one line as they stand.
	l.set_lflag(0, ICANON);
	l.feed("ab");
	l.set_lflag(ICANON, 0);
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf) - 1), 2);
	KT_EXPECT_STREQ(t, buf, "ab");
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf) - 1), -EAGAIN);
}

// The special-character map was cleared and then rebuilt in place: input
// received by a task that preempted the change in between (the flip work,
// a pty writer) took Enter, ^C or the erase character for a plain byte.
// Each instruction of a settings change (echo off, as `stty -echo`) is
// single-stepped and the map looked at from the debug trap, as such a
// receiver would find it.
constexpr unsigned long DR6_SINGLE_STEP = 1ul << 14;

struct map_watch {
	tty* tp;
	bool on;
	unsigned steps, cr_lost, intr_lost, erase_lost;
};
map_watch watch;

int map_watch_trap(notifier*, unsigned long event, void* data)
{
	auto* a = static_cast<die_event_args*>(data);
	if (event != DIE_DEBUG || !watch.on || !(a->err & DR6_SINGLE_STEP))
		return NOTIFIER_RESULT_DONE;
	watch.steps++;
	const unsigned long* map = watch.tp->process_char_map;
	watch.cr_lost += !test_bit('\r', map);
	watch.intr_lost += !test_bit(tty_cc(watch.tp, VINTR), map);
	watch.erase_lost += !test_bit(tty_cc(watch.tp, VERASE), map);
	return NOTIFIER_RESULT_STOP;
}

[[gnu::noinline]] void change_stepped(tty* tp, termios* old)
{
	unsigned long f = local_irq_save();
	watch.on = true;
	asm volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl" : : : "memory", "cc");
	tp->ldisc.ops->set_termios(tp, old);
	asm volatile("pushfl\n\tandl $~0x100, (%%esp)\n\tpopfl" : : : "memory", "cc");
	watch.on = false;
	local_irq_restore(f);
}

void special_chars_lost_during_a_termios_change(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	KT_ASSERT(t, l.tp->ldisc.ops->set_termios);
	notifier nb = { map_watch_trap, nullptr, 0 };
	KT_ASSERT_EQ(t, register_die_notifier(&nb), 0);
	watch = { l.tp, false, 0, 0, 0, 0 };
	termios old = *l.tp->termios_p;
	l.tp->termios_p->c_lflag &= ~ECHO;
	change_stepped(l.tp, &old);
	(void)unregister_die_notifier(&nb);
	if (watch.cr_lost || watch.intr_lost || watch.erase_lost)
		printk("n_tty: %u steps; CR missing at %u, ^C at %u, erase at %u\n", watch.steps, watch.cr_lost,
			watch.intr_lost, watch.erase_lost);
	KT_EXPECT(t, watch.steps > 10);
	KT_EXPECT_EQ(t, watch.cr_lost, 0u);
	KT_EXPECT_EQ(t, watch.intr_lost, 0u);
	KT_EXPECT_EQ(t, watch.erase_lost, 0u);
	// And the change itself took: echo is off, the rest as before.
	l.feed("x\r");
	char buf[8] = {};
	KT_EXPECT_EQ(t, l.read(buf, sizeof(buf) - 1), 2);
	KT_EXPECT_STREQ(t, buf, "x\n");
	KT_EXPECT_STREQ(t, ktty_cap.out, "");
}

// A background process of the terminal's session: reads get SIGTTIN and
// restart (or -EIO with SIGTTIN blocked), writes with TOSTOP get SIGTTOU
// (and go on when SIGTTOU is blocked); setting the foreground group checks
// the group.
struct bg_ctx {
	tty* tp;
	file* f;
	ssize_t read_unblocked, read_blocked, write_unblocked, write_blocked;
	bool ttin, ttou;
	long spgrp_missing, spgrp_own;
};

void background_thread(void* p)
{
	auto* c = static_cast<bg_ctx*>(p);
	sigset_t saved = current->blocked;
	// Kernel threads ignore signals; this one takes the default actions of
	// the two job-control signals for the test.
	k_sigaction* ttin = &current->sighand->action[ttysig::TTIN - 1];
	k_sigaction* ttou = &current->sighand->action[ttysig::TTOU - 1];
	k_sigaction saved_ttin = *ttin, saved_ttou = *ttou;
	ttin->handler = ttou->handler = SIG_DFL;
	pid* old_pg = current->pids[PIDTYPE_PGID].pid;
	pid_change_for_task(current, PIDTYPE_PGID, task_pid(current));
	tty_kref_get(c->tp);
	task_set_ctty(current, c->tp);
	char b;
	c->read_unblocked = c->tp->ldisc.ops->read(c->tp, c->f, ktest_kbuf(reinterpret_cast<u8*>(&b)), 1);
	c->ttin = ktty_sig_pending(current, ttysig::TTIN);
	flush_signals(current);
	sigaddset(&current->blocked, ttysig::TTIN);
	c->read_blocked = c->tp->ldisc.ops->read(c->tp, c->f, ktest_kbuf(reinterpret_cast<u8*>(&b)), 1);
	c->write_unblocked = c->tp->ldisc.ops->write(c->tp, c->f, reinterpret_cast<const u8*>("w"), 1);
	c->ttou = ktty_sig_pending(current, ttysig::TTOU);
	flush_signals(current);
	sigaddset(&current->blocked, ttysig::TTOU);
	c->write_blocked = c->tp->ldisc.ops->write(c->tp, c->f, reinterpret_cast<const u8*>("w"), 1);
	int missing = 0x7ffffff0;
	c->spgrp_missing = tty_ioctl(c->f, TIOCSPGRP, reinterpret_cast<unsigned long>(&missing));
	int own = current->pid_nr;
	c->spgrp_own = tty_ioctl(c->f, TIOCSPGRP, reinterpret_cast<unsigned long>(&own));
	tty_clear_task_ctty(current);
	flush_signals(current);
	current->blocked = saved;
	*ttin = saved_ttin;
	*ttou = saved_ttou;
	pid_change_for_task(current, PIDTYPE_PGID, old_pg);
}

void test_background_job_checks(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	l.set_lflag(TOSTOP, 0);
	// The foreground group is the test thread's own; the session is the
	// background thread's, which joins it by having the terminal.
	bg_ctx c = {};
	c.tp = l.tp;
	c.f = &l.f;
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_create(&th, background_thread, &c, "tty_bg_job"));
	l.tp->pgrp = get_pid(task_pid(current));
	l.tp->session = get_pid(task_session(th.task));
	ktest_thread_start(&th);
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, c.read_unblocked, -ERESTARTSYS);
	KT_EXPECT(t, c.ttin);
	KT_EXPECT_EQ(t, c.read_blocked, -EIO);
	KT_EXPECT_EQ(t, c.write_unblocked, -ERESTARTSYS);
	KT_EXPECT(t, c.ttou);
	KT_EXPECT_EQ(t, c.write_blocked, 1);
	KT_EXPECT_EQ(t, c.spgrp_missing, -ESRCH);
	KT_EXPECT_EQ(t, c.spgrp_own, 0);
	put_pid(l.tp->pgrp);
	put_pid(l.tp->session);
	l.tp->pgrp = l.tp->session = nullptr;
}

} // namespace

KTEST_SUITE(n_tty,
	KTEST_CASE(test_canonical_editing_table),
	KTEST_CASE(test_eof_at_empty_line_reads_zero),
	KTEST_CASE(test_eof_after_text_returns_text_without_newline),
	KTEST_CASE(test_exact_read_before_eof_does_not_report_end),
	KTEST_CASE(test_erase_tab_returns_to_tab_start),
	KTEST_CASE(test_output_onlcr_and_tabs),
	KTEST_CASE(test_isig_chars_signal_foreground_group_only),
	KTEST_CASE(test_noflsh_keeps_input_on_intr),
	KTEST_CASE(test_raw_mode_real_raw_and_vmin_vtime),
	KTEST_CASE(test_parmrk_doubles_ff),
	KTEST_CASE(test_ring_holds_4095_and_a_final_newline),
	KTEST_CASE(test_icanon_off_keeps_bytes),
	KTEST_CASE(line_typed_ahead_of_canonical_mode_never_ended),
	KTEST_CASE(special_chars_lost_during_a_termios_change),
	KTEST_CASE(test_background_job_checks));
