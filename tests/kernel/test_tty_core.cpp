// Termios and baud-rate tables, locked termios, the discipline registry,
// flip-buffer sizing and limits, and line naming of the TTY core.
#include <zuvex/errno.h>
#include <zuvex/pid.h>
#include <zuvex/sched.h>
#include <zuvex/signal.h>
#include <zuvex/syscalls.h>
#include <zuvex/workqueue.h>
#include <zuvex/ktest.h>
#include <zuvex/tty.h>
#include "ktest_threads.h"
#include "private_root.h"
#include "tty_harness.h"

namespace {

// Each case gives an input and output speed, then the output code, the input code and the two
// speeds expected back. Equal speeds leave the input code 0, while 1200 in and 9600 out store 9
// there. 9650 still gets code 13 but keeps 9650 in the speed fields, and 250000 falls back to
// BOTHER. An output speed of 0 zeroes all four results, even with 9600 asked for input.
void test_baud_encoding_table(ktest_ctx* t)
{
	struct { unsigned ibaud, obaud; u32 cbaud, icode; unsigned ispeed, ospeed; } cases[] = {
		{ 9600, 9600, 13, 0, 9600, 9600 },
		{ 1200, 9600, 13, 9, 1200, 9600 },
		{ 9650, 9650, 13, 0, 9650, 9650 },
		{ 250000, 250000, BOTHER, 0, 250000, 250000 },
		{ 300000, 250000, BOTHER, BOTHER, 300000, 250000 },
		{ 115200, 115200, B115200, 0, 115200, 115200 },
		{ 9600, 0, 0, 0, 0, 0 },
		{ 4000000, 4000000, CBAUDEX | 15, 0, 4000000, 4000000 },
	};
	for (auto& c : cases) {
		// A fresh copy per case keeps the bits of one encoding from leaking into the next.
		termios tm = tty_std_termios;
		tty_termios_encode_baud_rate(&tm, c.ibaud, c.obaud);
		// The input code sits IBSHIFT bits above the output code in the same word, so it is
		// shifted down before the same CBAUD mask applies.
		if ((tm.c_cflag & CBAUD) != c.cbaud || ((tm.c_cflag >> IBSHIFT) & CBAUD) != c.icode ||
		    tm.c_ispeed != c.ispeed || tm.c_ospeed != c.ospeed)
			ktest_fail(t, __FILE__, __LINE__, "%u/%u: cflag %x speeds %u/%u", c.ibaud, c.obaud,
				tm.c_cflag, tm.c_ispeed, tm.c_ospeed);
	}
}

void test_baud_decoding_table(ktest_ctx* t)
{
	// The speed fields count only under BOTHER: the other rows leave them 0 and still decode to a
	// rate. An input code of 0 means "same as output", so plain B9600 gives 9600 both ways, while
	// B1200 in the input bits gives 38400 out and 1200 in.
	struct { u32 cflag; unsigned ospeed_field, ispeed_field, out, in; } cases[] = {
		{ B9600, 0, 0, 9600, 9600 },
		{ B38400 | (B1200 << IBSHIFT), 0, 0, 38400, 1200 },
		{ B115200, 0, 0, 115200, 115200 },
		{ B921600, 0, 0, 921600, 921600 },
		{ BOTHER | (BOTHER << IBSHIFT), 250000, 300, 250000, 300 },
		{ B0, 0, 0, 0, 0 },
	};
	for (auto& c : cases) {
		termios tm = {};
		tm.c_cflag = c.cflag;
		tm.c_ospeed = c.ospeed_field;
		tm.c_ispeed = c.ispeed_field;
		KT_EXPECT_EQ(t, tty_termios_baud_rate(&tm), c.out);
		KT_EXPECT_EQ(t, tty_termios_input_baud_rate(&tm), c.in);
	}
}

// Pins the exact defaults, because other cases start from them: the VSUSP value 26, for instance,
// is expected again after a TCSETA.
void test_std_termios_values(ktest_ctx* t)
{
	KT_EXPECT_EQ(t, tty_std_termios.c_iflag, 0x500u);
	KT_EXPECT_EQ(t, tty_std_termios.c_oflag, 0x5u);
	KT_EXPECT_EQ(t, tty_std_termios.c_cflag, 0x4bfu);
	KT_EXPECT_EQ(t, tty_std_termios.c_lflag, 0x8a3bu);
	KT_EXPECT_EQ(t, tty_std_termios.c_cc[VERASE], 127);
	KT_EXPECT_EQ(t, tty_std_termios.c_cc[VSUSP], 26);
}

void test_termio_set_touches_low_halves_only(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	// Sets a bit above the 16 that a termio can carry. The zeroed c_iflag of the request clears
	// the low half only, so 0x10500 becomes 0x10000.
	l.tp->termios_p->c_iflag |= 0x10000;
	termio tio = {};
	tio.c_lflag = ICANON;
	tio.c_cc[VINTR] = 'x';
	KT_EXPECT_EQ(t, tty_mode_ioctl(l.tp, &l.f, TCSETA, reinterpret_cast<unsigned long>(&tio)), 0);
	KT_EXPECT_EQ(t, l.tp->termios_p->c_iflag, 0x10000u);
	KT_EXPECT_EQ(t, l.tp->termios_p->c_lflag, ICANON);
	KT_EXPECT_EQ(t, l.tp->termios_p->c_cc[VINTR], 'x');
	KT_EXPECT_EQ(t, l.tp->termios_p->c_cc[VSUSP], 26);   // beyond the first 8 characters
}

void test_locked_termios_pins_echo(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	// A bit set in termios_locked keeps its current value whatever a caller asks. The request
	// below drops both ECHO and ICANON, and only ICANON goes.
	l.tp->termios_locked->c_lflag = ECHO;
	termios tm = *l.tp->termios_p;
	tm.c_lflag &= ~(ECHO | ICANON);
	KT_EXPECT_EQ(t, tty_mode_ioctl(l.tp, &l.f, TCSETS, reinterpret_cast<unsigned long>(&tm)), 0);
	KT_EXPECT(t, l.tp->termios_p->c_lflag & ECHO);
	KT_EXPECT(t, !(l.tp->termios_p->c_lflag & ICANON));
	termios got = {};
	KT_EXPECT_EQ(t, tty_mode_ioctl(l.tp, &l.f, TCGETS2, reinterpret_cast<unsigned long>(&got)), 0);
	KT_EXPECT_EQ(t, got.c_ospeed, 38400u);
}

void test_ldisc_registry(ktest_ctx* t)
{
	char buf[128];
	int n = tty_ldiscs_text(buf, sizeof(buf));
	// The call returns the text's length, and the terminator is added here for the string
	// comparison. That comparison is exact, so a discipline left registered by another case would
	// fail it.
	buf[n] = 0;
	KT_EXPECT_STREQ(t, buf, "n_tty       0\n");
	static ldisc_ops dummy = { TTY_LDISC_MAGIC, "dummy" };
	KT_EXPECT_EQ(t, tty_register_ldisc(19, &dummy), -EINVAL);
	KT_EXPECT_EQ(t, tty_register_ldisc(-1, &dummy), -EINVAL);
	// Nothing is registered under 5, as the listing above shows, so there is no discipline to
	// take.
	KT_EXPECT_EQ(t, tty_ldisc_acquire(5, nullptr), -EINVAL);
	ktty_line l;
	KT_ASSERT(t, l.tp);
	// The open line uses N_TTY, and a discipline in use can't be unregistered.
	KT_EXPECT_EQ(t, tty_unregister_ldisc(N_TTY), -EBUSY);
	int before = unguarded_read(n_tty_ops.refcount);
	// Switching to the discipline in use changes nothing.
	KT_EXPECT_EQ(t, tty_ldisc_switch(l.tp, N_TTY), 0);
	KT_EXPECT_EQ(t, unguarded_read(n_tty_ops.refcount), before);
}

void test_flip_buffer_sizing_and_limit(ktest_ctx* t)
{
	ktty_line l(1, false);
	KT_ASSERT(t, l.tp);
	static u8 data[1024];
	KT_EXPECT_EQ(t, tty_insert_flip_string(l.tp, data, 300), 300);
	KT_ASSERT(t, l.tp->buf.tail);
	KT_EXPECT_EQ(t, l.tp->buf.tail->size, 512);
	// memory_used counts the size of the buffers, not the bytes stored: 300 bytes take a 512-byte
	// buffer and count as 512.
	KT_EXPECT_EQ(t, l.tp->buf.memory_used, 512);
	// Fill the chain to its limit; then only the tail's rest fits.
	while (l.tp->buf.memory_used + 1024 <= TTY_BUFFER_LIMIT)
		(void)tty_insert_flip_string(l.tp, data, 1024);
	int left = l.tp->buf.tail->size - l.tp->buf.tail->used;
	// At the limit the insert returns a short count, not an error: it fills what the tail has left
	// and takes no new buffer. Callers must compare the result with what they asked for.
	KT_EXPECT_EQ(t, tty_insert_flip_string(l.tp, data, 1024), left);
	KT_EXPECT(t, l.tp->buf.memory_used <= TTY_BUFFER_LIMIT);
	// With no receive room nothing is delivered.
	l.tp->receive_room = 0;
	tty_flip_buffer_push(l.tp);
	// Calling the work function directly makes the delivery attempt happen here, in the test
	// thread, so the next check needs no wait for a worker.
	tty_flip_work_deliver(&l.tp->buf.work.w);
	KT_EXPECT_EQ(t, unguarded_read(l.tp->read_cnt), 0);
	tty_flip_flush(l.tp);
	KT_EXPECT(t, !l.tp->buf.head);
	KT_EXPECT_EQ(t, l.tp->buf.memory_used, 0);
}

void test_line_names(ktest_ctx* t)
{
	ktty_line l(2);
	KT_ASSERT(t, l.tp);
	KT_EXPECT_STREQ(t, l.tp->name, "ktt2");
	// The refusal comes back as an error pointer, not as null, hence IS_ERR.
	KT_EXPECT(t, IS_ERR(tty_register_device(ktty_get_driver(), 4, nullptr)));
}

void test_unknown_request_is_einval(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, 0x54ff, 0), -EINVAL);
	winsize ws = { 24, 80, 0, 0 }, got = {};
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, TIOCSWINSZ, reinterpret_cast<unsigned long>(&ws)), 0);
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, TIOCGWINSZ, reinterpret_cast<unsigned long>(&got)), 0);
	KT_EXPECT_EQ(t, got.ws_col, 80);
	// Starting at -1 shows that the call really stored the 0 of N_TTY.
	int d = -1;
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, TIOCGETD, reinterpret_cast<unsigned long>(&d)), 0);
	KT_EXPECT_EQ(t, d, 0);
	int q = -1;
	l.feed("ab\nc");
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, TIOCINQ, reinterpret_cast<unsigned long>(&q)), 0);
	// In canonical mode only finished lines are readable: "ab" and its newline make 3, and the "c"
	// after them waits for its own newline.
	KT_EXPECT_EQ(t, q, 3);
}

// A discipline that records the sizes its write is called with.
int chunk_sizes[8];
// Both the number of recorded calls and the next free slot. The test resets it before its write.
int chunk_count;
// Claims to have taken all n bytes, so the caller goes on to the next chunk. Calls past the eighth
// are accepted but not recorded, which keeps the array in bounds.
ssize_t chunk_write(tty*, file*, const u8*, size_t n)
{
	if (chunk_count < 8)
		chunk_sizes[chunk_count++] = static_cast<int>(n);
	return static_cast<ssize_t>(n);
}
ldisc_ops chunk_ldisc = { TTY_LDISC_MAGIC, "chunks", 0, 0, nullptr, nullptr, nullptr, nullptr,
	nullptr, chunk_write };

void test_write_split_and_ldisc_switch(ktest_ctx* t)
{
	KT_ASSERT_EQ(t, tty_register_ldisc(7, &chunk_ldisc), 0);
	{
		// The inner scope ends the line before the discipline is unregistered below.
		ktty_line l;
		KT_ASSERT(t, l.tp);
		int ntty_before = unguarded_read(n_tty_ops.refcount);
		KT_EXPECT_EQ(t, tty_ldisc_switch(l.tp, 7), 0);
		KT_EXPECT_EQ(t, l.tp->termios_p->c_line, 7);
		KT_EXPECT_EQ(t, unguarded_read(chunk_ldisc.refcount), 1);
		static char big[5000];
		chunk_count = 0;
		// The write reaches the discipline in pieces of at most 2048 bytes: 5000 = 2048 + 2048 +
		// 904, so three calls.
		KT_EXPECT_EQ(t, tty_write(&l.f, ktest_kbuf(big), sizeof(big), nullptr), 5000);
		KT_EXPECT_EQ(t, chunk_count, 3);
		KT_EXPECT_EQ(t, chunk_sizes[0], 2048);
		KT_EXPECT_EQ(t, chunk_sizes[1], 2048);
		KT_EXPECT_EQ(t, chunk_sizes[2], 904);
		KT_EXPECT_EQ(t, tty_unregister_ldisc(7), -EBUSY);
		// Switching back moves the reference: the count of chunk_ldisc falls to 0, which lets the
		// final unregister succeed, and n_tty_ops returns to its starting count.
		KT_EXPECT_EQ(t, tty_ldisc_switch(l.tp, N_TTY), 0);
		KT_EXPECT_EQ(t, unguarded_read(chunk_ldisc.refcount), 0);
		KT_EXPECT_EQ(t, unguarded_read(n_tty_ops.refcount), ntty_before);
		KT_EXPECT_EQ(t, tty_ldisc_switch(l.tp, 9), -EINVAL);
	}
	KT_EXPECT_EQ(t, tty_unregister_ldisc(7), 0);
}

void test_hung_up_file_operations(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	tty_vhangup(l.tp);
	KT_EXPECT(t, tty_hung_up_p(&l.f));
	KT_EXPECT(t, test_bit(TTY_HUPPED, &l.tp->flags));
	char c;
	// The calls go through the file's own f_op, since calling the tty functions by name would
	// bypass whatever table the file holds after the hangup. A read then reports end of file, a
	// write fails with -EIO, and TIOCSPGRP alone of the two requests gets -ENOTTY.
	KT_EXPECT_EQ(t, l.f.f_op->read(&l.f, ktest_kbuf(&c), 1, nullptr), 0);
	KT_EXPECT_EQ(t, l.f.f_op->write(&l.f, ktest_kbuf("x"), 1, nullptr), -EIO);
	KT_EXPECT_EQ(t, l.f.f_op->ioctl_nolock(&l.f, TIOCSPGRP, 0), -ENOTTY);
	KT_EXPECT_EQ(t, l.f.f_op->ioctl_nolock(&l.f, TCGETS, 0), -EIO);
	KT_EXPECT_EQ(t, l.f.f_op->poll(&l.f, nullptr), 0x15du);
}

void test_exclusive_and_sti(ktest_ctx* t)
{
	ktty_line l;
	KT_ASSERT(t, l.tp);
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, TIOCEXCL, 0), 0);
	KT_EXPECT(t, test_bit(TTY_EXCLUSIVE, &l.tp->flags));
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, TIOCNXCL, 0), 0);
	KT_EXPECT(t, !test_bit(TTY_EXCLUSIVE, &l.tp->flags));
	char ch = 'q';
	// The test thread holds every capability, so it may push input.
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, TIOCSTI, reinterpret_cast<unsigned long>(&ch)), 0);
	// read_cnt includes bytes of an unfinished line, so a lone "q" without a newline already
	// counts as 1.
	KT_EXPECT_EQ(t, unguarded_read(l.tp->read_cnt), 1);
	int two = 2;
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, TCXONC, 5), -EINVAL);
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, TCFLSH, static_cast<unsigned long>(two)), 0);
	KT_EXPECT_EQ(t, unguarded_read(l.tp->read_cnt), 0);
	// TCXONC 2 with STOP disabled sends nothing.
	l.set_cc(VSTOP, 0);
	// Emptying the capture first means that a length of 0 afterwards proves nothing was sent.
	ktty_cap.len = 0;
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, TCXONC, 2), 0);
	KT_EXPECT_EQ(t, ktty_cap.len, 0);
	// 19 is 0x13, the very byte expected in the capture below.
	l.set_cc(VSTOP, 19);
	KT_EXPECT_EQ(t, tty_ioctl(&l.f, TCXONC, 2), 0);
	KT_EXPECT_STREQ(t, ktty_cap.out, "\x13");
}

// Thread body: stores 0 or the negative error of the open through p, and closes the file if the
// open worked.
void open_dev_tty(void* p)
{
	auto* r = static_cast<long*>(p);
	file* f = filp_open("/tty", O_RDWR, 0);
	*r = IS_ERR(f) ? PTR_ERR(f) : 0;
	if (!IS_ERR(f))
		(void)filp_close(f, nullptr);
}

void test_dev_tty_without_ctty_is_enxio(ktest_ctx* t)
{
	private_root root(t);
	KT_ASSERT(t, root.ok());
	KT_ASSERT_EQ(t, sys_mknod(ktest_kbuf("/tty"), S_IFCHR | 0666, (5 << 8) | 0), 0);
	// 1 is a value the thread never stores, so a result that was not written can't pass for one.
	long r = 1;
	ktest_thread th;
	KT_ASSERT(t, ktest_thread_run(&th, open_dev_tty, &r, "tty_open"));
	// The thread writes into r on this stack, so it must have ended before r is read or the
	// function returns.
	ktest_thread_join(&th);
	KT_EXPECT_EQ(t, r, -ENXIO);
	KT_EXPECT_EQ(t, sys_unlink(ktest_kbuf("/tty")), 0);
}

void test_port_helpers(ktest_ctx* t)
{
	tty_port port;
	tty_port_init(&port);
	KT_EXPECT_EQ(t, port.close_delay, 500);
	KT_EXPECT_EQ(t, port.closing_wait, 30000);
	KT_ASSERT_EQ(t, tty_port_alloc_xmit_buf(&port), 0);
	u8* first = port.xmit_buf;
	// A second allocation succeeds but keeps the existing buffer, so the pointer stays the same.
	KT_EXPECT_EQ(t, tty_port_alloc_xmit_buf(&port), 0);
	KT_EXPECT(t, port.xmit_buf == first);
	tty_port_free_xmit_buf(&port);
	KT_EXPECT(t, !port.xmit_buf);
	ktty_line l;
	KT_ASSERT(t, l.tp);
	KT_EXPECT(t, tty_port_carrier_raised(&port));
	// A non-blocking open does not wait and marks the port active.
	KT_EXPECT_EQ(t, tty_port_block_til_ready(&port, l.tp, &l.f), 0);
	KT_EXPECT(t, port.flags & ASYNC_NORMAL_ACTIVE);
	tty_port_tty_set(&port, l.tp);
	// The port takes its own reference on the tty, raising the count from 1 to 2. The hangup at
	// the end gives it back.
	KT_EXPECT_EQ(t, unguarded_read(l.tp->refcount), 2);
	{
		spin_irqsave_guard pg(&port.lock);
		port.count = 2;
	}
	{
		mutex_guard ttys(&tty_mutex);
		l.tp->count++;   // a second open of the line
	}
	// Returns 0 when other opens remain: the port's count drops from 2 to 1 and the caller must
	// not go on with the shutdown.
	KT_EXPECT_EQ(t, tty_port_close_start(&port, l.tp, &l.f), 0);   // other opens remain
	KT_EXPECT_EQ(t, unguarded_read(port.count), 1);
	{
		mutex_guard ttys(&tty_mutex);
		l.tp->count--;
	}
	// Without this the last close could wait for output to drain, by default up to the
	// closing_wait set at init.
	port.closing_wait = ASYNC_CLOSING_WAIT_NONE;
	// Now the last open goes, and 1 tells the caller to carry on. ASYNC_CLOSING stays set until
	// tty_port_close_end clears it.
	KT_EXPECT_EQ(t, tty_port_close_start(&port, l.tp, &l.f), 1);
	KT_EXPECT(t, port.flags & ASYNC_CLOSING);
	tty_port_close_end(&port, l.tp);
	KT_EXPECT(t, !(port.flags & (ASYNC_CLOSING | ASYNC_NORMAL_ACTIVE)));
	tty_port_hangup(&port);
	KT_EXPECT(t, !port.tp);
	KT_EXPECT_EQ(t, unguarded_read(l.tp->refcount), 1);
}

// A thread of the secure-attention case: it takes the role it is given,
// then waits for the verdict and records whether it was marked to die.
struct sak_role {
	ktest_thread th;
	enum { BYSTANDER, SESSION, CTTY } kind;
	tty* tp;
	// Shared between two threads that poll them, hence volatile. The role sets ready, the test
	// sets release, and killed is read only after the join.
	volatile bool ready, release, killed;
	// Stays null unless sys_setsid succeeded, which the test checks before using it.
	pid* session;
};

void sak_role_body(void* p)
{
	auto* r = static_cast<sak_role*>(p);
	// Kernel threads ignore everything; this one must be killable.
	unsigned long fl = spin_lock_irqsave(&current->sighand->siglock);
	// The action table starts at 0 while signal numbers start at 1. The change is made under
	// siglock, as the table belongs to the signal state.
	current->sighand->action[SIGKILL - 1].handler = SIG_DFL;
	spin_unlock_irqrestore(&current->sighand->siglock, fl);
	if (r->kind == sak_role::SESSION) {
		if (sys_setsid() > 0)
			r->session = task_session_pid(current);
	} else if (r->kind == sak_role::CTTY) {
		task_set_ctty(current, r->tp);
	}
	// Set only after the role is in place, so the test can't trigger the kill too early.
	r->ready = true;
	while (!r->release)
		ktest_yield();
	// Read only after release, which the test sets once the kill work has finished.
	r->killed = fatal_signal_pending(current);
	if (r->kind == sak_role::CTTY)
		task_set_ctty(current, nullptr);
}

void test_sak_kills_session_and_ctty_holders(ktest_ctx* t)
{
	ktty_line l(2);
	KT_ASSERT(t, l.tp);
	sak_role roles[3] = {};
	roles[0].kind = sak_role::BYSTANDER;
	roles[1].kind = sak_role::SESSION;
	roles[2].kind = sak_role::CTTY;
	int started = 0;
	for (auto& r : roles) {
		r.tp = l.tp;
		if (!ktest_thread_run(&r.th, sak_role_body, &r, "ktest_sak"))
			break;
		started++;
	}
	KT_ASSERT_EQ(t, started, 3);
	for (auto& r : roles)
		while (!r.ready)
			ktest_yield();
	KT_ASSERT(t, roles[1].session);
	// The tty holds its own reference to the session's pid, dropped by put_pid at the end of the
	// case.
	l.tp->session = get_pid(roles[1].session);

	// The key schedules the work; the work does the killing.
	do_SAK(l.tp);
	// Waits for the scheduled work to finish. Releasing the threads sooner could let them record
	// their verdict before the signal arrives.
	flush_scheduled_work();

	for (auto& r : roles)
		r.release = true;
	for (auto& r : roles)
		ktest_thread_join(&r.th);
	KT_EXPECT(t, !roles[0].killed);
	KT_EXPECT(t, roles[1].killed);
	KT_EXPECT(t, roles[2].killed);
	put_pid(l.tp->session);
	l.tp->session = nullptr;
	// Not a task of the session, no controlling terminal, no descriptor.
	KT_EXPECT(t, !fatal_signal_pending(current));
}

// tty_sak_open_fd gives the descriptor number of a file open on the given tty, or -1. The second
// line checks that it matches this very tty and not just any terminal.
void test_sak_finds_first_descriptor_on_the_line(ktest_ctx* t)
{
	ktty_line l(3);
	KT_ASSERT(t, l.tp);
	KT_EXPECT_EQ(t, tty_sak_open_fd(current, l.tp), -1);
	int fd = get_unused_fd();
	KT_ASSERT(t, fd >= 0);
	fd_install(fd, &l.f);
	KT_EXPECT_EQ(t, tty_sak_open_fd(current, l.tp), fd);
	ktty_line other(1);
	KT_EXPECT_EQ(t, tty_sak_open_fd(current, other.tp), -1);
	// Hand the slot back without dropping the line's own file reference.
	spin_lock(&current->files->file_lock);
	// The slot is emptied before its number is released below, so the number can't be handed out
	// again while it still points at the line's file.
	current->files->fd[fd] = nullptr;
	spin_unlock(&current->files->file_lock);
	put_unused_fd(fd);
	KT_EXPECT_EQ(t, tty_sak_open_fd(current, l.tp), -1);
}

} // namespace

KTEST_SUITE(tty_core,
	KTEST_CASE(test_sak_kills_session_and_ctty_holders),
	KTEST_CASE(test_sak_finds_first_descriptor_on_the_line),
	KTEST_CASE(test_baud_encoding_table),
	KTEST_CASE(test_baud_decoding_table),
	KTEST_CASE(test_std_termios_values),
	KTEST_CASE(test_termio_set_touches_low_halves_only),
	KTEST_CASE(test_locked_termios_pins_echo),
	KTEST_CASE(test_ldisc_registry),
	KTEST_CASE(test_flip_buffer_sizing_and_limit),
	KTEST_CASE(test_line_names),
	KTEST_CASE(test_unknown_request_is_einval),
	KTEST_CASE(test_write_split_and_ldisc_switch),
	KTEST_CASE(test_hung_up_file_operations),
	KTEST_CASE(test_exclusive_and_sti),
	KTEST_CASE(test_dev_tty_without_ctty_is_enxio),
	KTEST_CASE(test_port_helpers));
