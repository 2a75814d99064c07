// The congestion-control registry, Reno and CUBIC on connection records
// made by hand: registration and its refusals, the allowed set, per-sock
// selection and its permission rule, the /proc/sys name files, Reno's
// growth and halving, CUBIC's thresholds, cube root and a whole scripted
// ACK and loss pattern against the values tools/gen-cubic-expect computes
// on the host.
#include <zuvex/capability.h>
#include <zuvex/cred.h>
#include <zuvex/errno.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/net/netdevice.h>
#include <zuvex/net/tcp.h>
#include <zuvex/net/tcp_cubic.h>
#include <zuvex/proc_fs.h>
#include <zuvex/slab.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include "cubic_expected.h"
#include "devmodel_util.h"
#include "log_capture.h"
#include "private_ns.h"

namespace {

// A zeroed connection record in the state a new connection has.
class test_conn {
public:
	// If the allocation fails, tp_ stays null and nothing else is set, so a test asserts ok()
	// before it uses sk() or tp().
	test_conn()
	{
		tp_ = static_cast<tcp_conn_sock*>(kzalloc(sizeof(tcp_conn_sock), GFP_KERNEL));
		if (!tp_)
			return;
		sk()->sk_state = TCP_ESTABLISHED;
		tp_->cwnd = 10;
		// With an infinite threshold a new connection is in slow start, and the clamp of ~0u below
		// leaves the window unbounded until a test sets its own.
		tp_->ssthresh = TCP_INFINITE_SSTHRESH;
		tp_->cwnd_clamp = ~0u;
		tp_->send_mss = 1460;
		tp_->reorder_metric = 3;
		// The initial ops hold the place until a test attaches an algorithm, so ops() has
		// something to return from the start.
		inet_csk(sk())->ca_ops = &tcp_init_congestion_ops;
	}
	~test_conn() { kfree(tp_); }
	test_conn(const test_conn&) = delete;
	test_conn& operator=(const test_conn&) = delete;
	[[nodiscard]] bool ok() const { return tp_ != nullptr; }
	// The cast relies on the sock being the first part of tcp_conn_sock, the usual nesting of
	// socket records.
	sock* sk() const { return reinterpret_cast<sock*>(tp_); }
	tcp_conn_sock* tp() const { return tp_; }
	const tcp_cc_ops* ops() const { return inet_csk(sk())->ca_ops; }

private:
	tcp_conn_sock* tp_;
};

// Runs a scope without any capability.
class no_caps {
public:
	no_caps()
	{
		// The capabilities are cleared in a private copy of the credentials, so the ones the task
		// ran with are not changed. If no copy can be made, mine_ stays null, ok() is false and
		// the destructor has nothing to undo.
		cred* n = prepare_creds();
		if (!n)
			return;
		n->effective = cap_empty_set();
		saved_ = override_creds(n);
		mine_ = n;
	}
	~no_caps()
	{
		if (!mine_)
			return;
		// The old credentials go back first; the reference from prepare_creds is dropped once the
		// task no longer runs on that copy.
		revert_creds(saved_);
		put_cred(mine_);
	}
	no_caps(const no_caps&) = delete;
	no_caps& operator=(const no_caps&) = delete;
	[[nodiscard]] bool ok() const { return mine_ != nullptr; }

private:
	const cred* saved_ = nullptr;
	cred* mine_ = nullptr;
};

u32 toy_ssthresh(sock*) { return 7; }
void toy_cong_avoid(sock* sk, u32, u32) { tcp_sk(sk)->cwnd += 100; }
// Counts the runs of toy_init. A test sets it to 0 just before the call it examines, so the count
// belongs to that call alone.
int toy_inits;
void toy_init(sock*) { toy_inits++; }

// Builds an ops record with the three callbacks the tests use. The record comes back by value, but
// registration keeps its address, so the caller's variable must stay alive until it is
// unregistered.
tcp_cc_ops make_toy(const char* name, u32 flags)
{
	tcp_cc_ops ops = {};
	ops.flags = flags;
	ops.on_init = toy_init;
	ops.loss_threshold = toy_ssthresh;
	ops.grow_window = toy_cong_avoid;
	strlcpy(ops.name, name, sizeof(ops.name));
	return ops;
}

// Looks for a whole word in a space-separated list: a strstr hit counts when it starts the list or
// follows a space, and ends at a space or the terminator. So "toy_a" is not found in "toy_ab". The
// name must not be empty, since the search moves on by its length.
bool list_has(const char* list, const char* name)
{
	size_t n = strlen(name);
	for (const char* p = list; (p = strstr(p, name)) != nullptr; p += n)
		if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0'))
			return true;
	return false;
}

void test_registration_refusals(ktest_ctx* t)
{
	tcp_cc_ops incomplete = make_toy("toy_half", 0);
	incomplete.grow_window = nullptr;
	// Complete, but under a name that is taken, so the refusal can come from the name alone.
	tcp_cc_ops dup = make_toy("cubic", 0);
	{
		log_capture log;
		KT_EXPECT_EQ(t, tcp_register_congestion_control(&incomplete), -EINVAL);
		KT_EXPECT_EQ(t, tcp_register_congestion_control(&dup), -EEXIST);
		// The captured text includes the level prefix: the missing callback is logged at level 3,
		// the duplicate name at level 5.
		KT_EXPECT_STREQ(t, log.text(),
			"<3>TCP toy_half does not implement required ops\n<5>TCP cubic already registered\n");
	}
	char avail[256];
	tcp_ca_list_available(avail, sizeof(avail));
	KT_EXPECT(t, !list_has(avail, "toy_half"));
}

void test_default_and_lists(ktest_ctx* t)
{
	char name[TCP_CA_NAME_MAX];
	tcp_ca_get_default(name);
	KT_EXPECT_STREQ(t, name, "cubic");
	// toy_a carries no flag and starts outside the allowed set; toy_b has TCP_CONG_NON_RESTRICTED
	// and is allowed as soon as it is registered.
	tcp_cc_ops a = make_toy("toy_a", 0), b = make_toy("toy_b", TCP_CONG_NON_RESTRICTED);
	{
		log_capture log;
		KT_ASSERT_EQ(t, tcp_register_congestion_control(&a), 0);
		KT_ASSERT_EQ(t, tcp_register_congestion_control(&b), 0);
		KT_EXPECT_STREQ(t, log.text(), "<6>TCP toy_a registered\n<6>TCP toy_b registered\n");
	}
	char avail[256], allowed[256];
	tcp_ca_list_available(avail, sizeof(avail));
	KT_EXPECT(t, strncmp(avail, "cubic", 5) == 0);
	size_t n = strlen(avail);
	// The tail " toy_a toy_b" is 12 characters long, so n > 12 keeps the pointer inside the buffer
	// and also requires an earlier entry. New algorithms are appended in the order of
	// registration.
	KT_EXPECT(t, n > 12 && strcmp(avail + n - 12, " toy_a toy_b") == 0);
	tcp_ca_list_allowed(allowed, sizeof(allowed));
	KT_EXPECT(t, list_has(allowed, "cubic") && list_has(allowed, "toy_b") && !list_has(allowed, "toy_a"));

	// Truncated lists stay terminated inside the buffer.
	char tiny[8];
	memset(tiny, 'x', sizeof(tiny));
	// One byte less than the buffer has: "cubic " and its terminator fill the 7 bytes, and the 'x'
	// in tiny[7] shows that nothing was written past them.
	tcp_ca_list_available(tiny, 7);
	KT_EXPECT_STREQ(t, tiny, "cubic ");
	KT_EXPECT_EQ(t, tiny[7], 'x');

	// An allowed list naming an unknown algorithm changes nothing.
	char bad[] = "toy_a no_such_algo";
	// The valid toy_a comes first on purpose: had names been marked while the list was still being
	// checked, toy_a would now be allowed.
	KT_EXPECT_EQ(t, tcp_ca_set_allowed(bad), -ENOENT);
	tcp_ca_list_allowed(allowed, sizeof(allowed));
	KT_EXPECT(t, list_has(allowed, "toy_b") && !list_has(allowed, "toy_a"));
	char good[] = "toy_a cubic";
	KT_EXPECT_EQ(t, tcp_ca_set_allowed(good), 0);
	tcp_ca_list_allowed(allowed, sizeof(allowed));
	// The set is replaced, not added to, so toy_b has dropped out. The output follows the
	// registry's order, not that of the string written.
	KT_EXPECT_STREQ(t, allowed, "cubic toy_a");

	// A new default moves to the front and becomes allowed.
	KT_EXPECT_EQ(t, tcp_ca_set_default("no_such_algo"), -ENOENT);
	KT_EXPECT_EQ(t, tcp_ca_set_default("toy_b"), 0);
	tcp_ca_get_default(name);
	KT_EXPECT_STREQ(t, name, "toy_b");
	tcp_ca_list_allowed(allowed, sizeof(allowed));
	KT_EXPECT_STREQ(t, allowed, "toy_b cubic toy_a");
	{
		// The inner scope ends the connection's use of toy_b before the default changes and the
		// record is unregistered.
		test_conn c;
		KT_ASSERT(t, c.ok());
		toy_inits = 0;
		tcp_ca_attach_default(c.sk());
		KT_EXPECT(t, c.ops() == &b);
		KT_EXPECT_EQ(t, toy_inits, 1);
		tcp_ca_release(c.sk());
	}
	KT_EXPECT_EQ(t, tcp_ca_set_default("cubic"), 0);
	char restore[] = "cubic reno";
	// Reno may not be registered, in which case the whole list is refused with -ENOENT and cubic
	// alone is set. Either list also takes the toys out of the allowed set.
	if (tcp_ca_set_allowed(restore) == -ENOENT) {
		char only[] = "cubic";
		KT_EXPECT_EQ(t, tcp_ca_set_allowed(only), 0);
	}
	// Both records live in this function's frame, so they must leave the registry before it
	// returns.
	tcp_unregister_congestion_control(&a);
	tcp_unregister_congestion_control(&b);
	tcp_ca_list_available(avail, sizeof(avail));
	KT_EXPECT(t, !list_has(avail, "toy_a") && !list_has(avail, "toy_b"));
}

void test_per_sock_selection(ktest_ctx* t)
{
	tcp_cc_ops open = make_toy("toy_open", TCP_CONG_NON_RESTRICTED), closed = make_toy("toy_closed", 0);
	KT_ASSERT_EQ(t, tcp_register_congestion_control(&open), 0);
	KT_ASSERT_EQ(t, tcp_register_congestion_control(&closed), 0);
	test_conn c;
	KT_ASSERT(t, c.ok());
	tcp_ca_attach_default(c.sk());
	KT_EXPECT(t, c.ops() == &cubic_ops);
	{
		no_caps user;
		KT_ASSERT(t, user.ok());
		// The name exists but is not in the allowed set, which gives -EPERM; an unknown name gives
		// -ENOENT even without capabilities.
		KT_EXPECT_EQ(t, tcp_ca_select(c.sk(), "toy_closed"), -EPERM);
		KT_EXPECT(t, c.ops() == &cubic_ops);
		KT_EXPECT_EQ(t, tcp_ca_select(c.sk(), "no_such_algo"), -ENOENT);
		// The current one, even if not allowed, answers at once.
		toy_inits = 0;
		KT_EXPECT_EQ(t, tcp_ca_select(c.sk(), "toy_open"), 0);
		KT_EXPECT(t, c.ops() == &open);
		KT_EXPECT_EQ(t, toy_inits, 1);
		KT_EXPECT_EQ(t, tcp_ca_select(c.sk(), "toy_open"), 0);
		KT_EXPECT_EQ(t, toy_inits, 1);
	}
	// The administrator may pick any; a closed sock is not initialised.
	c.sk()->sk_state = TCP_CLOSE;
	toy_inits = 0;
	// The capabilities are back, as the no_caps scope has ended. The ops pointer changes at once,
	// yet toy_init does not run because the sock is in TCP_CLOSE.
	KT_EXPECT_EQ(t, tcp_ca_select(c.sk(), "toy_closed"), 0);
	KT_EXPECT(t, c.ops() == &closed);
	KT_EXPECT_EQ(t, toy_inits, 0);
	tcp_ca_release(c.sk());
	tcp_unregister_congestion_control(&open);
	tcp_unregister_congestion_control(&closed);
}

void test_reno_thresholds_and_growth(ktest_ctx* t)
{
	test_conn c;
	KT_ASSERT(t, c.ok());
	tcp_conn_sock* tp = c.tp();
	const struct {
		u32 cwnd, ssthresh, min;
	} thresholds[] = { { 3, 2, 1 }, { 10, 5, 2 }, { 1, 2, 1 }, { 101, 50, 25 } };
	// The threshold is half the window but at least 2: 3 / 2 = 1 is raised to 2, and 101 gives 50.
	// The minimum window is half of that threshold, 50 / 2 = 25, so the threshold is stored before
	// it is asked for.
	for (auto& k : thresholds) {
		tp->cwnd = k.cwnd;
		KT_EXPECT_EQ(t, tcp_reno_ssthresh(c.sk()), k.ssthresh);
		tp->ssthresh = k.ssthresh;
		KT_EXPECT_EQ(t, tcp_reno_min_cwnd(c.sk()), k.min);
	}
	// Slow start: one segment per acknowledgement, up to the clamp.
	tp->cwnd = 4;
	tp->ssthresh = 10;
	tp->cwnd_count = 0;
	tp->cwnd_clamp = 7;
	// Five calls take the window through 5, 6 and 7 and then leave it at the clamp; the threshold
	// of 10 is not reached, so this is slow start throughout.
	for (int i = 0; i < 5; i++)
		tcp_reno_cong_avoid(c.sk(), 0, tp->cwnd);
	KT_EXPECT_EQ(t, tp->cwnd, 7u);
	// Congestion avoidance: one segment per window of acknowledgements.
	tp->cwnd_clamp = ~0u;
	tp->cwnd = 20;
	tp->cwnd_count = 0;
	// A window of 20 is above the threshold of 10. These twenty calls just raise cwnd_count to 20;
	// the next one finds the count equal to the window, adds a segment and clears the count.
	for (int i = 0; i < 20; i++)
		tcp_reno_cong_avoid(c.sk(), 0, tp->cwnd);
	KT_EXPECT_EQ(t, tp->cwnd, 20u);
	tcp_reno_cong_avoid(c.sk(), 0, tp->cwnd);
	KT_EXPECT_EQ(t, tp->cwnd, 21u);
	KT_EXPECT_EQ(t, tp->cwnd_count, 0u);
	// An application-limited sender does not grow.
	tcp_reno_cong_avoid(c.sk(), 0, tp->cwnd - 4);
	// With 17 of 21 segments in flight the call returns without counting the acknowledgement.
	KT_EXPECT_EQ(t, tp->cwnd_count, 0u);
}

void test_window_limited_rule(ktest_ctx* t)
{
	test_conn c;
	KT_ASSERT(t, c.ok());
	sock* sk = c.sk();
	c.tp()->cwnd = 30;
	const struct {
		u32 in_flight;
		bool offload;
		bool limited;
	} cases[] = {
		{ 30, false, true }, { 31, false, true }, { 27, false, true }, { 26, false, false },
		// With segmentation offload, up to a third of the window may be left.
		{ 26, true, true }, { 21, true, true }, { 20, true, false },
	};
	// With a window of 30, 27 in flight leaves 3 and counts as limited, while 26 leaves 4 and does
	// not. Offload stretches this: 21 leaves 9, and 9 x 3 is below 30, but 20 leaves 10, and 10 x
	// 3 is not.
	for (auto& k : cases) {
		sk->sk_gso_type = k.offload ? SKB_GSO_TCPV4 : 0;
		sk->sk_route_caps = k.offload ? NETIF_F_TSO : 0;
		sk->sk_gso_max_size = 65536;
		KT_EXPECT_EQ(t, tcp_is_cwnd_limited(sk, k.in_flight), k.limited);
	}
}

// The /proc/sys files, read and written through the file calls.
long sysctl_io(const char* name, char* buf, size_t size, bool write)
{
	char path[96];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv4/%s", name);
	long fd = sys_open(ktest_kbuf(path), write ? O_WRONLY : O_RDONLY, 0);
	if (fd < 0)
		return fd;
	// A write takes its length from the string and does not use size. A read asks for one byte
	// less than the buffer, which leaves room for the terminator; a failed read leaves an empty
	// string.
	long n = write ? sys_write(fd, ktest_kbuf(buf), strlen(buf)) : sys_read(fd, ktest_kbuf(buf), size - 1);
	sys_close(fd);
	if (!write)
		buf[n > 0 ? n : 0] = 0;
	return n;
}

void test_sysctl_files(ktest_ctx* t)
{
	private_ns ns(t);
	KT_ASSERT(t, ns.ok() && sys_mkdir(ktest_kbuf("/proc"), 0555) == 0 && mt_mount("proc", "/proc", "proc", 0) == 0);
	char buf[256];
	// Six bytes: the five letters of the name and a newline.
	KT_EXPECT_EQ(t, sysctl_io("tcp_congestion_control", buf, sizeof(buf), false), 6);
	KT_EXPECT_STREQ(t, buf, "cubic\n");
	KT_EXPECT(t, sysctl_io("tcp_available_congestion_control", buf, sizeof(buf), false) > 0);
	KT_EXPECT(t, strncmp(buf, "cubic", 5) == 0 && buf[strlen(buf) - 1] == '\n');
	{
		char line[256];
		strlcpy(line, buf, sizeof(line));
		line[strlen(line) - 1] = 0;
		char allowed[256];
		KT_EXPECT(t, sysctl_io("tcp_allowed_congestion_control", allowed, sizeof(allowed), false) > 0);
		KT_EXPECT(t, strncmp(allowed, "cubic", 5) == 0);
	}
	// The available list cannot be written; an unknown default is refused.
	strcpy(buf, "reno\n");
	KT_EXPECT(t, sysctl_io("tcp_available_congestion_control", buf, sizeof(buf), true) < 0);
	strcpy(buf, "no_such_algo\n");
	KT_EXPECT_EQ(t, sysctl_io("tcp_congestion_control", buf, sizeof(buf), true), -ENOENT);
	KT_EXPECT_EQ(t, sysctl_io("tcp_congestion_control", buf, sizeof(buf), false), 6);
	KT_EXPECT_STREQ(t, buf, "cubic\n");
	strcpy(buf, "cubic no_such_algo\n");
	KT_EXPECT_EQ(t, sysctl_io("tcp_allowed_congestion_control", buf, sizeof(buf), true), -ENOENT);
	KT_EXPECT(t, sysctl_io("tcp_allowed_congestion_control", buf, sizeof(buf), false) > 0);
	KT_EXPECT(t, strncmp(buf, "cubic", 5) == 0);
	shrink_dcache_sb(proc_boot_mount->mnt_sb);
	(void)sys_umount(ktest_kbuf("/proc"));
}

// CUBIC --------------------------------------------------------------------------

void test_cubic_parameters_and_scales(ktest_ctx* t)
{
	// Also run with tcp_cubic.beta=1024 tcp_cubic.bic_scale=0 on the
	// command line (boot.tcp_cubic_refuses_dividing_parameters): the
	// defaults must have been kept.
	KT_EXPECT_EQ(t, cubic_beta(), 717);
	KT_EXPECT_EQ(t, cubic_bic_scale(), 41);
	const cubic_scales& s = cubic_current_scales();
	// 8 x (1024 + 717) / 3 / (1024 - 717) is 15 in integer arithmetic. The next scale is 41 x 10 =
	// 410, which also divides 2^40 in the cube factor.
	KT_EXPECT_EQ(t, s.beta_scale, 15u);
	KT_EXPECT_EQ(t, s.cube_rtt_scale, 410u);
	KT_EXPECT_EQ(t, s.cube_factor, (1ull << 40) / 410);
}

void test_cubic_thresholds(ktest_ctx* t)
{
	test_conn c;
	KT_ASSERT(t, c.ok());
	inet_csk(c.sk())->ca_ops = &cubic_ops;
	cubic_ops.on_init(c.sk());
	cubic_state* ca = cubic_of(c.sk());
	const struct {
		u32 cwnd, prior_max, ssthresh, new_max;
	} cases[] = {
		{ 100, 0, 70, 100 },      // first loss: the maximum is the window
		{ 100, 120, 70, 85 },     // below the old maximum: 100 x 1741 / 2048
		{ 130, 120, 91, 130 },
		{ 2, 0, 2, 2 },           // never below two segments
	};
	// The threshold is cwnd x 717 / 1024, so 100 gives 70 and 130 gives 91, while 2 would give 1
	// and is raised to 2. A loss below the old maximum lowers the stored one further: 100 x 1741 /
	// 2048 = 85.
	for (auto& k : cases) {
		c.tp()->cwnd = k.cwnd;
		ca->prior_max_cwnd = k.prior_max;
		// Any non-zero value will do; it makes the reset to 0 by loss_threshold visible.
		ca->epoch_began = 5;
		KT_EXPECT_EQ(t, cubic_ops.loss_threshold(c.sk()), k.ssthresh);
		KT_EXPECT_EQ(t, ca->prior_max_cwnd, k.new_max);
		KT_EXPECT_EQ(t, ca->cwnd_at_loss, k.cwnd);
		KT_EXPECT_EQ(t, ca->epoch_began, 0u);
	}
	// Undo goes back to the larger of the window and the old maximum.
	c.tp()->cwnd = 60;
	ca->prior_max_cwnd = 85;
	KT_EXPECT_EQ(t, cubic_ops.undo_window(c.sk()), 85u);
	c.tp()->cwnd = 90;
	KT_EXPECT_EQ(t, cubic_ops.undo_window(c.sk()), 90u);
	// Entering Loss resets the state and starts a measuring period.
	c.tp()->snd_nxt = 12345;
	ca->prior_max_cwnd = 85;
	cubic_ops.state_change(c.sk(), TCP_CA_Loss);
	KT_EXPECT_EQ(t, ca->prior_max_cwnd, 0u);
	// This is the starting ratio of two segments per acknowledgement, held in sixteenths: 2 x 16 =
	// 32.
	KT_EXPECT_EQ(t, ca->acks_ratio, 32u);
	KT_EXPECT_EQ(t, ca->train_end_seq, 12345u);
}

void test_cubic_root(ktest_ctx* t)
{
	// Below 64 the table alone answers.
	KT_EXPECT_EQ(t, cubic_root(0), 0u);
	KT_EXPECT_EQ(t, cubic_root(1), 1u);
	KT_EXPECT_EQ(t, cubic_root(8), 2u);
	KT_EXPECT_EQ(t, cubic_root(27), 3u);
	// The result is rounded, not cut off: the cube root of 63 is about 3.98.
	KT_EXPECT_EQ(t, cubic_root(63), 4u);
	unsigned wrong = 0;
	for (unsigned i = 0; i < cubic_root_case_count; i++) {
		const cubic_root_case& k = cubic_root_cases[i];
		u32 r = cubic_root(k.a);
		// Mismatches are all counted, but just the first five are printed.
		if (r != k.root && wrong++ < 5)
			ktest_fail(t, __FILE__, __LINE__, "cubic_root(0x%llx) = %u, expected %u", k.a, r, k.root);
	}
	KT_EXPECT_EQ(t, wrong, 0u);
	// A generated table that came out empty or short would otherwise pass without testing much.
	KT_EXPECT(t, cubic_root_case_count > 200);
}

// Replays the generated pattern (see tools/gen-cubic-expect for the
// harness) and compares the state after every step.
void test_cubic_window_sequence_matches_host_model(ktest_ctx* t)
{
	test_conn c;
	KT_ASSERT(t, c.ok());
	tcp_conn_sock* tp = c.tp();
	sock* sk = c.sk();
	cubic_state* ca = cubic_of(sk);
	unsigned bad = 0, losses = 0, grown_past_plateau = 0, hystart_exits = 0;
	{
		irq_save_guard g;   // jiffies is moved by hand: no tick meanwhile
		unsigned long saved = jiffies;
		jiffies = cubic_script_start;
		u32 acked = 1000;
		tp->snd_nxt = acked + 10 * tp->send_mss;
		// Attached after jiffies is set, so that the algorithm's init already runs on the script's
		// clock.
		tcp_ca_attach_default(sk);
		// One wrong step usually spoils the state for those after it, so the replay stops after
		// five mismatches.
		for (unsigned i = 0; i < cubic_script_length && bad < 5; i++) {
			const cubic_script_step& s = cubic_script[i];
			const tcp_cc_ops* ops = c.ops();
			switch (s.kind) {
			case CUBIC_STEP_ACK:
				// The clock moves before the callbacks read it, and on_acked delivers the
				// round-trip sample before grow_window uses the state. snd_nxt is then set one
				// window, at its new size, beyond the acknowledged data.
				jiffies = s.tick;
				acked += s.count * tp->send_mss;
				ops->on_acked(sk, s.count, s.rtt_us);
				ops->grow_window(sk, acked, tp->cwnd - s.short_of_window);
				tp->snd_nxt = acked + tp->cwnd * tp->send_mss;
				break;
			case CUBIC_STEP_LOSS:
				tp->ssthresh = ops->loss_threshold(sk);
				tcp_ca_set_state(sk, TCP_CA_Recovery);
				tp->cwnd = tp->ssthresh;
				tp->cwnd_count = 0;
				losses++;
				break;
			case CUBIC_STEP_TIMEOUT:
				// The threshold is computed from the window before the timeout, so this must come
				// before cwnd is set to 1. A window of 100 gives 70; after the collapse it would
				// give the floor of 2.
				tp->ssthresh = ops->loss_threshold(sk);
				tp->cwnd = 1;
				tp->cwnd_count = 0;
				tcp_ca_set_state(sk, TCP_CA_Loss);
				break;
			case CUBIC_STEP_OPEN:
				tcp_ca_set_state(sk, TCP_CA_Open);
				break;
			}
			if (tp->cwnd != s.cwnd || tp->ssthresh != s.ssthresh || tp->cwnd_count != s.cwnd_count ||
				ca->increase_every != s.increase_every || ca->prior_max_cwnd != s.prior_max_cwnd ||
				ca->time_to_plateau != s.time_to_plateau || ca->plateau != s.plateau ||
				ca->exit_found != s.exit_found || ca->min_delay != s.min_delay) {
				bad++;
				ktest_fail(t, __FILE__, __LINE__,
					"step %u (kind %u tick 0x%x): cwnd %u/%u ssthresh %u/%u count %u/%u every %u/%u "
					"max %u/%u K %u/%u plateau %u/%u found %u/%u delay %u/%u",
					i, s.kind, s.tick, tp->cwnd, s.cwnd, tp->ssthresh, s.ssthresh, tp->cwnd_count,
					s.cwnd_count, ca->increase_every, s.increase_every, ca->prior_max_cwnd,
					s.prior_max_cwnd, ca->time_to_plateau, s.time_to_plateau, ca->plateau, s.plateau,
					ca->exit_found, s.exit_found, ca->min_delay, s.min_delay);
			}
			// Counts the steps where the expected flag turns on, not those where it stays on;
			// testing i first keeps step 0 from reading before the array.
			if (s.exit_found && !(i && cubic_script[i - 1].exit_found))
				hystart_exits++;
			if (s.kind == CUBIC_STEP_ACK && s.prior_max_cwnd && s.cwnd > s.prior_max_cwnd)
				grown_past_plateau++;
		}
		tcp_ca_release(sk);
		// Restored while interrupts are still off, so no tick sees the script's time.
		jiffies = saved;
	}
	KT_EXPECT_EQ(t, bad, 0u);
	// The pattern covers what it is meant to.
	KT_EXPECT(t, losses >= 3);
	KT_EXPECT(t, hystart_exits >= 1);
	KT_EXPECT(t, grown_past_plateau > 0);
}

// The beta parameter stays writable after start-up but refuses values
// that would divide by zero or grow the window on a loss.
void test_cubic_beta_write_refused(ktest_ctx* t)
{
	sysfs_as_root sys;
	KT_ASSERT(t, sys.ok());
	const char* path = "/module/tcp_cubic/parameters/beta";
	long fd = sys_open(ktest_kbuf(path), O_WRONLY, 0);
	KT_ASSERT(t, fd >= 0);
	{
		log_capture log;
		KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("1024"), 4), -EINVAL);
		KT_EXPECT_STREQ(t, log.text(), "<4>tcp_cubic: beta=1024 refused (must be between 1 and 1023)\n");
	}
	KT_EXPECT_EQ(t, cubic_beta(), 717);
	{
		// Keeps the second refusal's message out of the log; its text is not compared.
		log_capture quiet;
		KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("0"), 1), -EINVAL);
	}
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("512"), 3), 3);
	KT_EXPECT_EQ(t, cubic_beta(), 512);
	// The parameter is shared by the whole kernel, so the default goes back before other tests, or
	// real connections, depend on it.
	KT_EXPECT_EQ(t, sys_write(fd, ktest_kbuf("717"), 3), 3);
	KT_EXPECT_EQ(t, cubic_beta(), 717);
	sys_close(fd);
	// bic_scale is read-only.
	KT_EXPECT(t, sys_open(ktest_kbuf("/module/tcp_cubic/parameters/bic_scale"), O_WRONLY, 0) < 0);
}

} // namespace

KTEST_SUITE(tcp_cong, KTEST_CASE(test_registration_refusals), KTEST_CASE(test_default_and_lists),
	KTEST_CASE(test_per_sock_selection), KTEST_CASE(test_reno_thresholds_and_growth),
	KTEST_CASE(test_window_limited_rule), KTEST_CASE(test_sysctl_files));
KTEST_SUITE(tcp_cubic, KTEST_CASE(test_cubic_parameters_and_scales), KTEST_CASE(test_cubic_thresholds),
	KTEST_CASE(test_cubic_root), KTEST_CASE(test_cubic_window_sequence_matches_host_model),
	KTEST_CASE(test_cubic_beta_write_refused));
