// The connection framework around TCP socks: the death row (its calendar
// of 128-tick slots and its eight-slot slow wheel with the reaping quota
// handed over to the work item), the pruning of a listener's table of
// pending requests as it fills, and the local port range narrowed to one
// port for binds and outgoing connections.  The death row under test is a
// private one whose timers do nothing: the test plays each tick by hand.
// The suite leaves the slab counts as it found them.
#include <zuvex/errno.h>
#include <zuvex/interrupt.h>
#include <zuvex/jiffies.h>
#include <zuvex/ktest.h>
#include <zuvex/net/in.h>
#include <zuvex/net/inet_hashtables.h>
#include <zuvex/net/inet_sock.h>
#include <zuvex/net/ip.h>
#include <zuvex/net/snmp.h>
#include <zuvex/net/socket.h>
#include <zuvex/net/tcp.h>
#include <zuvex/fcntl.h>
#include <zuvex/fs.h>
#include <zuvex/proc_fs.h>
#include <zuvex/slab.h>
#include <zuvex/kernel.h>
#include <zuvex/string.h>
#include <zuvex/syscalls.h>
#include <zuvex/timer.h>
#include "tcp_test_listener.h"
#include <zuvex/workqueue.h>
#include "private_ns.h"
#include "slab_baseline.h"

namespace {

struct conn_caches {
	static constexpr const char* caches[] = { "TCP", "tw_sock_TCP", "tcp_bind_bucket", "request_sock_TCP", "size-32",
		"size-64", "size-128", "size-256", "size-512", "size-1024" };
	static constexpr unsigned exact = 4;
	static constexpr int tries = 10;
	static constexpr unsigned retry_ms = 500;
	static void settle() { general_caches::settle(); }
};
basic_slab_baseline<conn_caches> baseline;

void test_slab_baseline(ktest_ctx*) { baseline.take(); }
void test_slab_counts_back(ktest_ctx* t) { baseline.check(t); }

unsigned long ext_count(unsigned idx) { return snmp_fold_field(&ipv4_mib.ext, idx); }

void timer_does_nothing(unsigned long) {}

// A death row of its own over the real tables; its timers are bound to a
// function that does nothing, its work item to the real reaper.
class death_row {
public:
	death_row()
	{
		dr_.twcal_hand = -1;
		dr_.period = TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS;
		dr_.hashinfo = &tcp_hashinfo;
		dr_.sysctl_max_tw_buckets = 16384;
		setup_timer(&dr_.twcal_timer, timer_does_nothing, 0);
		setup_timer(&dr_.tw_timer, timer_does_nothing, 0);
		INIT_WORK(&dr_.twkill_work, inet_twdr_twkill_work);
		spin_lock_init(&dr_.death_lock);
	}
	~death_row()
	{
		flush_scheduled_work();
		del_timer(&dr_.twcal_timer);
		del_timer(&dr_.tw_timer);
	}
	death_row(const death_row&) = delete;
	death_row& operator=(const death_row&) = delete;
	inet_timewait_death_row* operator->() { return &dr_; }
	inet_timewait_death_row* get() { return &dr_; }
	unsigned long arg() { return reinterpret_cast<unsigned long>(&dr_); }

	// Entries of a list of the row.
	static unsigned length(hlist_link* l)
	{
		unsigned n = 0;
		for (; l; l = l->next)
			n++;
		return n;
	}
	static bool holds(hlist_link* l, const tw_sock* tw)
	{
		for (; l; l = l->next)
			if (l == &tw->tw_death_node)
				return true;
		return false;
	}

private:
	inet_timewait_death_row dr_ = {};
};

// Peer addresses no real connection of the test boot uses.
constexpr u32 TW_PEER_BASE = 0x7f4d0000;
constexpr u16 TW_LOCAL_PORT = 31130, TW_PEER_PORT = 5001;

// A time-wait sock as the hash dance leaves it: in the time-wait chain of
// its bucket with the table's reference, no bind bucket, and the creator's
// reference still held.
tw_sock* tw_make(u32 n)
{
	auto* tw = static_cast<tw_sock*>(kmem_cache_zalloc(tcp_tw_cachep, GFP_KERNEL));
	if (!tw)
		return nullptr;
	tw->tw_family = AF_INET;
	tw->tw_state = TCP_TIME_WAIT;
	tw->tw_substate = TCP_TIME_WAIT;
	tw->tw_daddr = htonl(TW_PEER_BASE + n);
	tw->tw_rcv_saddr = htonl(0x7f000001);
	tw->tw_num = TW_LOCAL_PORT;
	tw->tw_sport = htons(TW_LOCAL_PORT);
	tw->tw_dport = htons(TW_PEER_PORT);
	tw->tw_hash = inet_ehashfn(tw->tw_rcv_saddr, TW_LOCAL_PORT, tw->tw_daddr, tw->tw_dport);
	atomic_set(&tw->tw_refcnt, 2);
	bh_guard bh;
	spin_guard g(&tcp_hashinfo.lock);
	hlist_link_add_head(&tw->tw_node, &tcp_hashinfo.ehash[tw->tw_hash & (tcp_hashinfo.ehash_size - 1)].twchain);
	return tw;
}

// Whether the established lookup still finds the n-th test time-wait sock.
bool tw_found(u32 n)
{
	sock* s;
	{
		bh_guard bh;
		s = __inet_lookup_established(&tcp_hashinfo, htonl(TW_PEER_BASE + n), htons(TW_PEER_PORT), htonl(0x7f000001),
			TW_LOCAL_PORT, 0);
	}
	if (!s)
		return false;
	if (s->sk_state == TCP_TIME_WAIT)
		inet_twsk_put(tw_of_sk(s));
	else
		sock_put(s);
	return true;
}

// Scheduled on the row and the creator's reference dropped, as TCP does.
tw_sock* tw_scheduled(death_row& dr, u32 n, u32 timeo)
{
	tw_sock* tw = tw_make(n);
	if (!tw)
		return nullptr;
	inet_twsk_schedule(tw, dr.get(), timeo, TCP_TIMEWAIT_LEN);
	inet_twsk_put(tw);
	return tw;
}

void test_slow_slot_of_250_reaps_101_then_hands_over_to_the_work_item(ktest_ctx* t)
{
	constexpr unsigned N = 250;
	death_row dr;
	// The standard length lands seven slots ahead of the current one.
	dr->slot = 1;
	for (u32 i = 0; i < N; i++)
		KT_ASSERT(t, tw_scheduled(dr, i, TCP_TIMEWAIT_LEN) != nullptr);
	KT_EXPECT_EQ(t, death_row::length(dr->cells[0]), N);
	KT_EXPECT_EQ(t, unguarded_read(dr->tw_count), static_cast<int>(N));
	KT_EXPECT(t, timer_pending(&dr->tw_timer));
	unsigned long waited0 = ext_count(LINUX_MIB_TIMEWAITED);
	// The slow tick and what it left, seen before the work item can run.
	int count_after;
	unsigned left_after, pending_slots, next_slot;
	unsigned long waited_after;
	bool rearmed;
	{
		bh_guard bh;
		dr->slot = 0;
		inet_twdr_hangman(dr.arg());
		count_after = unguarded_read(dr->tw_count);
		left_after = death_row::length(dr->cells[0]);
		pending_slots = dr->thread_slots;
		next_slot = static_cast<unsigned>(dr->slot);
		waited_after = ext_count(LINUX_MIB_TIMEWAITED);
		rearmed = timer_pending(&dr->tw_timer);
	}
	KT_EXPECT_EQ(t, count_after, static_cast<int>(N - (INET_TWDR_TWKILL_QUOTA + 1)));
	KT_EXPECT_EQ(t, left_after, N - (INET_TWDR_TWKILL_QUOTA + 1));
	KT_EXPECT_EQ(t, waited_after - waited0, static_cast<unsigned long>(INET_TWDR_TWKILL_QUOTA + 1));
	KT_EXPECT_EQ(t, pending_slots, 1u);
	KT_EXPECT_EQ(t, next_slot, 1u);
	KT_EXPECT(t, rearmed);
	flush_scheduled_work();
	KT_EXPECT_EQ(t, unguarded_read(dr->tw_count), 0);
	KT_EXPECT(t, dr->cells[0] == nullptr);
	KT_EXPECT_EQ(t, dr->thread_slots, 0u);
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TIMEWAITED) - waited0, static_cast<unsigned long>(N));
	unsigned found = 0;
	for (u32 i = 0; i < N; i++)
		found += tw_found(i);
	KT_EXPECT_EQ(t, found, 0u);
	// With nothing left the slow tick neither reaps nor re-arms.
	del_timer(&dr->tw_timer);
	{
		bh_guard bh;
		inet_twdr_hangman(dr.arg());
	}
	KT_EXPECT(t, !timer_pending(&dr->tw_timer));
}

void test_schedule_places_by_the_timeout(ktest_ctx* t)
{
	static const struct {
		u32 timeo;
		bool calendar;
		unsigned slot;  // calendar slot from the hand, or slow slot from the current one
	} cases[] = {
		{ 0, true, 0 },            // dies at the next calendar tick
		{ 1, true, 1 },            // rounded up to a whole slot
		{ 300, true, 3 },
		{ 31 * 128, true, 31 },    // the last calendar slot
		{ 32 * 128, false, 1 },    // ceil(4096 / 7500)
		{ 4000, false, 1 },
		{ 7501, false, 2 },
		{ 59999, false, 7 },
		{ TCP_TIMEWAIT_LEN, false, 7 },
		{ 5 * TCP_TIMEWAIT_LEN, false, 7 },
	};
	death_row dr;
	dr->slot = 3;
	u32 n = 1000;
	for (const auto& c : cases) {
		unsigned long before = jiffies;
		tw_sock* tw = tw_scheduled(dr, n, c.timeo);
		KT_ASSERT(t, tw != nullptr);
		hlist_link* list = c.calendar ? dr->twcal_row[(static_cast<unsigned>(dr->twcal_hand) + c.slot) % INET_TWDR_RECYCLE_SLOTS]
					      : dr->cells[(3 + c.slot) % INET_TWDR_TWKILL_SLOTS];
		if (!death_row::holds(list, tw))
			ktest_fail(t, __FILE__, __LINE__, "timeout %u: not in the %s slot %u", c.timeo,
				c.calendar ? "calendar" : "slow", c.slot);
		// Time to die: rounded to the calendar's slots, exact on the wheel.
		unsigned long want = c.calendar ? c.slot * 128ul : c.timeo;
		KT_EXPECT(t, tw->tw_ttd >= before + want && tw->tw_ttd <= jiffies + want);
		KT_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 2);
		inet_twsk_deschedule(tw, dr.get());
		KT_EXPECT(t, !tw_found(n));
		n++;
	}
	KT_EXPECT_EQ(t, unguarded_read(dr->tw_count), 0);
	KT_EXPECT(t, !timer_pending(&dr->tw_timer));
}

void test_rescheduling_keeps_one_reference_and_one_place(ktest_ctx* t)
{
	death_row dr;
	tw_sock* tw = tw_scheduled(dr, 2000, 300);
	KT_ASSERT(t, tw != nullptr);
	inet_twsk_schedule(tw, dr.get(), TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
	inet_twsk_schedule(tw, dr.get(), TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
	KT_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 2);
	KT_EXPECT_EQ(t, unguarded_read(dr->tw_count), 1);
	unsigned places = 0;
	for (auto* l : dr->cells)
		places += death_row::holds(l, tw);
	for (auto* l : dr->twcal_row)
		places += death_row::holds(l, tw);
	KT_EXPECT_EQ(t, places, 1u);
	// The last one descheduled stops the slow timer; the next schedule re-arms it.
	KT_EXPECT(t, timer_pending(&dr->tw_timer));
	inet_twsk_deschedule(tw, dr.get());
	KT_EXPECT(t, !timer_pending(&dr->tw_timer));
	tw = tw_scheduled(dr, 2001, TCP_TIMEWAIT_LEN);
	KT_ASSERT(t, tw != nullptr);
	KT_EXPECT(t, timer_pending(&dr->tw_timer));
	inet_twsk_deschedule(tw, dr.get());
}

void test_calendar_tick_kills_the_due_slots_and_moves_the_hand(ktest_ctx* t)
{
	death_row dr;
	unsigned long killed0 = ext_count(LINUX_MIB_TIMEWAITKILLED);
	tw_sock* due = tw_scheduled(dr, 3000, 0);
	tw_sock* b = tw_scheduled(dr, 3001, 10 * 128);
	tw_sock* c = tw_scheduled(dr, 3002, 30 * 128);
	KT_ASSERT(t, due && b && c);
	unsigned long base = dr->twcal_jiffie;
	KT_EXPECT_EQ(t, dr->twcal_hand, 0);
	// Armed for slot 0 (due at once, so it may already have run its empty function).
	KT_EXPECT_EQ(t, dr->twcal_timer.expires, base);
	{
		bh_guard bh;
		inet_twdr_twcal_tick(dr.arg());
	}
	// Slot 0 was due; the hand stands on the first slot still to come and
	// the timer waits for the next slot that holds one.
	KT_EXPECT(t, !tw_found(3000) && tw_found(3001) && tw_found(3002));
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TIMEWAITKILLED) - killed0, 1ul);
	KT_EXPECT_EQ(t, unguarded_read(dr->tw_count), 2);
	int hand = dr->twcal_hand;
	KT_EXPECT(t, hand >= 1 && hand <= 10);
	KT_EXPECT_EQ(t, dr->twcal_jiffie, base + static_cast<unsigned long>(hand) * 128);
	KT_EXPECT(t, timer_pending(&dr->twcal_timer) && dr->twcal_timer.expires == base + 10 * 128);
	// Let b's slot come due: the calendar's base moves back by the slots
	// between the hand and it.
	dr->twcal_jiffie = jiffies - static_cast<unsigned long>(10 - hand) * 128;
	{
		bh_guard bh;
		inet_twdr_twcal_tick(dr.arg());
	}
	KT_EXPECT(t, !tw_found(3001) && tw_found(3002));
	KT_EXPECT_EQ(t, ext_count(LINUX_MIB_TIMEWAITKILLED) - killed0, 2ul);
	KT_EXPECT_EQ(t, dr->twcal_hand, 11);
	KT_EXPECT(t, timer_pending(&dr->twcal_timer));
	inet_twsk_deschedule(c, dr.get());
	KT_EXPECT_EQ(t, unguarded_read(dr->tw_count), 0);
	// A tick over an empty calendar leaves it idle.
	dr->twcal_jiffie = jiffies - 40 * 128;
	{
		bh_guard bh;
		inet_twdr_twcal_tick(dr.arg());
	}
	KT_EXPECT_EQ(t, dr->twcal_hand, -1);
}

// Pruning ----------------------------------------------------------------------------------

constexpr u16 LISTEN_PORT = 31131;
constexpr unsigned long PRUNE_TIMEOUT = 100000;   // far beyond the test: no timer of its own fires

int syn_acks_sent;
int rtx_syn_ack_counted(sock*, request_sock*)
{
	syn_acks_sent++;
	return 0;
}

class listener {
public:
	// A backlog of 8: a table of 16 slots.
	listener() : base_(LISTEN_PORT)
	{
		ops_ = tcp_request_sock_ops;
		ops_.rtx_syn_ack = rtx_syn_ack_counted;
	}
	[[nodiscard]] bool ok() const { return base_.ok(); }
	sock* sk() const { return base_.sk(); }
	reqsk_syn_table* table() const { return inet_csk(sk())->accept_queue.syn_table; }
	// A pending request from peer port n, as a SYN leaves it.
	[[nodiscard]] request_sock* add(u16 n)
	{
		request_sock* req = reqsk_alloc(&ops_);
		if (!req)
			return nullptr;
		req->rmt_addr = htonl(0x7f000002);
		req->loc_addr = htonl(0x7f000001);
		req->rmt_port = htons(n);
		req->loc_port = htons(LISTEN_PORT);
		req->acked = 0;
		req->opt = nullptr;
		bh_guard bh;
		spin_guard g(&sk()->sk_lock.slock);
		inet_csk_reqsk_queue_hash_add(sk(), req, PRUNE_TIMEOUT);
		return req;
	}
	void prune()
	{
		bh_guard bh;
		spin_guard g(&sk()->sk_lock.slock);
		inet_csk_reqsk_queue_prune(sk(), PRUNE_TIMEOUT, PRUNE_TIMEOUT, TCP_RTO_MAX);
	}
	[[nodiscard]] bool pending(const request_sock* want) const
	{
		reqsk_syn_table* t = table();
		for (u32 i = 0; i < t->slot_count; i++)
			for (request_sock* r = t->slots[i]; r; r = r->dl_next)
				if (r == want)
					return true;
		return false;
	}

private:
	tcp_test::kernel_listener base_;
	request_sock_ops ops_ = {};
};

void test_syn_table_pruning_thresholds(ktest_ctx* t)
{
	// Requests that were all due; "old" ones have had `retrans` SYN-ACKs
	// again, the young ones none.  Kept or dropped as the threshold says.
	static const struct {
		const char* name;
		unsigned young, old;
		u8 retrans;
		bool acked;
		u8 defer_accept;
		bool old_kept;
	} cases[] = {
		// Half full (12 of 16, 2 young): the threshold falls from 5 to 3.
		{ "12 pending, 2 young: three retransmissions are too many", 2, 10, 3, false, 0, false },
		{ "12 pending, 2 young: two are still allowed", 2, 10, 2, false, 0, true },
		// 12 pending with 6 young: young 12 is at most 12, 24 is not: 4.
		{ "12 pending, 6 young: the threshold is 4", 6, 6, 3, false, 0, true },
		{ "12 pending, 6 young: four are too many", 6, 6, 4, false, 0, false },
		// Below half full the threshold stays at the SYN-ACK retries (5).
		{ "7 pending: the threshold stays at 5", 1, 6, 4, false, 0, true },
		{ "7 pending: five are too many", 1, 6, 5, false, 0, false },
		// A final ACK seen under defer-accept 3: kept up to 3 whatever the threshold.
		{ "defer-accept 3, final ACK seen: kept below 3", 2, 10, 2, true, 3, true },
		{ "defer-accept 3, final ACK seen: dropped at 3", 2, 10, 3, true, 3, false },
		{ "final ACK seen without defer-accept: the retries, not the threshold", 2, 10, 4, true, 0, true },
	};
	for (const auto& c : cases) {
		listener l;
		KT_ASSERT(t, l.ok());
		KT_ASSERT_EQ(t, l.table()->slot_count, 16u);
		request_sock* young[16] = {};
		request_sock* old[16] = {};
		u16 port = 20000;
		for (unsigned i = 0; i < c.young; i++)
			KT_ASSERT(t, (young[i] = l.add(port++)) != nullptr);
		for (unsigned i = 0; i < c.old; i++) {
			KT_ASSERT(t, (old[i] = l.add(port++)) != nullptr);
			bh_guard bh;
			spin_guard g(&l.sk()->sk_lock.slock);
			old[i]->retrans = c.retrans;
			old[i]->acked = c.acked;
			l.table()->young_count--;
		}
		inet_csk(l.sk())->accept_queue.defer_accept = c.defer_accept;
		{
			bh_guard bh;
			spin_guard g(&l.sk()->sk_lock.slock);
			for (unsigned i = 0; i < c.young; i++)
				young[i]->expires = jiffies - 1;
			for (unsigned i = 0; i < c.old; i++)
				old[i]->expires = jiffies - 1;
		}
		syn_acks_sent = 0;
		l.prune();
		unsigned young_kept = 0, old_kept = 0;
		for (unsigned i = 0; i < c.young; i++)
			young_kept += l.pending(young[i]) && young[i]->retrans == 1;
		for (unsigned i = 0; i < c.old; i++)
			old_kept += l.pending(old[i]) && old[i]->retrans == c.retrans + 1;
		if (young_kept != c.young || old_kept != (c.old_kept ? c.old : 0))
			ktest_fail(t, __FILE__, __LINE__, "%s: kept %u of %u young, %u of %u old", c.name, young_kept, c.young,
				old_kept, c.old);
		KT_EXPECT_EQ(t, syn_acks_sent, static_cast<int>(c.young + (c.old_kept ? c.old : 0)));
		KT_EXPECT_EQ(t, l.table()->young_count, 0);
		KT_EXPECT_EQ(t, l.table()->pending_count, static_cast<s32>(young_kept + old_kept));
	}
}

// The local port range -------------------------------------------------------------------

constexpr int ONLY_PORT = 31140;
constexpr u32 PEER = 0x0a010203;

long port_range_io(char* buf, size_t size, bool write)
{
	long fd = sys_open(ktest_kbuf("/proc/sys/net/ipv4/ip_local_port_range"), write ? O_WRONLY : O_RDONLY, 0);
	if (fd < 0)
		return fd;
	long n = write ? sys_write(fd, ktest_kbuf(buf), strlen(buf)) : sys_read(fd, ktest_kbuf(buf), size - 1);
	sys_close(fd);
	if (!write)
		buf[n > 0 ? n : 0] = 0;
	return n;
}

class kernel_tcp {
public:
	kernel_tcp()
	{
		if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &so_))
			so_ = nullptr;
	}
	~kernel_tcp()
	{
		if (!so_)
			return;
		if (sk_hashed(so_->sk)) {
			// Never connected for real: take it out of the tables as a closing connection would.
			lock_sock(so_->sk);
			tcp_set_state(so_->sk, TCP_CLOSE);
			release_sock(so_->sk);
		}
		sock_release(so_);
	}
	kernel_tcp(const kernel_tcp&) = delete;
	kernel_tcp& operator=(const kernel_tcp&) = delete;
	[[nodiscard]] bool ok() const { return so_ != nullptr; }
	sock* sk() const { return so_->sk; }
	int bind_any_port()
	{
		sockaddr_in a = {};
		a.sin_family = AF_INET;
		return so_->ops->bind(so_, &a, sizeof(a));
	}
	u16 port() const { return inet_sk(so_->sk)->num; }
	// The connection's port search, towards PEER:dport from 127.0.0.1.
	int hash_connect(u16 dport)
	{
		inet_sock* inet = inet_sk(so_->sk);
		inet->daddr = htonl(PEER);
		inet->dport = htons(dport);
		inet->saddr = inet->rcv_saddr = htonl(0x7f000001);
		lock_sock(so_->sk);
		tcp_set_state(so_->sk, TCP_SYN_SENT);
		int r = inet_hash_connect(&tcp_death_row, so_->sk);
		if (r)
			tcp_set_state(so_->sk, TCP_CLOSE);
		release_sock(so_->sk);
		return r;
	}

private:
	socket* so_ = nullptr;
};

// Writes the range through its /proc/sys file, with proc mounted in a
// namespace of the call's own; the old text goes to saved when asked.
bool set_port_range(ktest_ctx* t, const char* text, char* saved = nullptr, size_t size = 0)
{
	private_ns ns(t);
	if (!ns.ok() || sys_mkdir(ktest_kbuf("/proc"), 0555) || mt_mount("proc", "/proc", "proc", 0))
		return false;
	if (saved && port_range_io(saved, size, false) <= 0)
		return false;
	char buf[64];
	snprintf(buf, sizeof(buf), "%s", text);
	bool ok = port_range_io(buf, sizeof(buf), true) > 0;
	// proc's one superblock keeps the looked-up entries cached.
	shrink_dcache_sb(proc_boot_mount->mnt_sb);
	(void)sys_umount(ktest_kbuf("/proc"));
	return ok;
}

void test_local_port_range_of_one_port(ktest_ctx* t)
{
	char saved[64];
	char one[32];
	snprintf(one, sizeof(one), "%u %u\n", ONLY_PORT, ONLY_PORT);
	KT_ASSERT(t, set_port_range(t, one, saved, sizeof(saved)));
	int low, high;
	inet_get_local_port_range(&low, &high);
	KT_EXPECT(t, low == ONLY_PORT && high == ONLY_PORT);
	{
		// bind to port 0 takes the one port; a second finds none.
		kernel_tcp a, b;
		KT_ASSERT(t, a.ok() && b.ok());
		KT_EXPECT_EQ(t, a.bind_any_port(), 0);
		KT_EXPECT_EQ(t, a.port(), ONLY_PORT);
		KT_EXPECT_EQ(t, b.bind_any_port(), -EADDRINUSE);
		// A port taken by bind is never chosen by the connection search.
		kernel_tcp c;
		KT_ASSERT(t, c.ok());
		KT_EXPECT_EQ(t, c.hash_connect(80), -EADDRNOTAVAIL);
	}
	{
		// Connections share the port as long as their quadruples differ.
		kernel_tcp a, b, c;
		KT_ASSERT(t, a.ok() && b.ok() && c.ok());
		KT_EXPECT_EQ(t, a.hash_connect(80), 0);
		KT_EXPECT_EQ(t, a.port(), ONLY_PORT);
		KT_EXPECT_EQ(t, inet_csk(a.sk())->bind_hash->reuse_state, -1);
		KT_EXPECT_EQ(t, b.hash_connect(80), -EADDRNOTAVAIL);
		KT_EXPECT_EQ(t, b.port(), 0);
		KT_EXPECT_EQ(t, c.hash_connect(81), 0);
		KT_EXPECT_EQ(t, c.port(), ONLY_PORT);
		// A port in use by connections is not given to a bind.
		kernel_tcp d;
		KT_ASSERT(t, d.ok());
		KT_EXPECT_EQ(t, d.bind_any_port(), -EADDRINUSE);
	}
	{
		// Once those are gone the port is free again.
		kernel_tcp a;
		KT_ASSERT(t, a.ok());
		KT_EXPECT_EQ(t, a.bind_any_port(), 0);
		KT_EXPECT_EQ(t, a.port(), ONLY_PORT);
	}
	KT_EXPECT(t, set_port_range(t, saved));
	inet_get_local_port_range(&low, &high);
	KT_EXPECT(t, low < high);
}

} // namespace

KTEST_SUITE(tcp_conn, KTEST_CASE(test_slab_baseline), KTEST_CASE(test_slow_slot_of_250_reaps_101_then_hands_over_to_the_work_item),
	KTEST_CASE(test_schedule_places_by_the_timeout), KTEST_CASE(test_rescheduling_keeps_one_reference_and_one_place),
	KTEST_CASE(test_calendar_tick_kills_the_due_slots_and_moves_the_hand),
	KTEST_CASE(test_syn_table_pruning_thresholds), KTEST_CASE(test_local_port_range_of_one_port),
	KTEST_CASE(test_slab_counts_back));
