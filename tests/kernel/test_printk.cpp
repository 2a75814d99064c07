// The log ring: prefixes, open lines, wrap-around and the rate limiters.
#include <asm/irqflags.h>
#include <zuvex/console.h>
#include <zuvex/jiffies.h>
#include <zuvex/kernel.h>
#include <zuvex/ktest.h>
#include <zuvex/log_ring.h>
#include <zuvex/ratelimit.h>
#include "log_capture.h"

namespace {

// Each test logs into a private ring (see log_capture.h).
using scoped_test_ring = log_capture;

void test_prefix_forms(ktest_ctx* t)
{
	static const struct { const char* msgs[2]; const char* stored; } cases[] = {
		{ { "<6>a\nb\n", nullptr }, "<6>a\n<6>b\n" },
		{ { "c\n", nullptr }, "<4>c\n" },
		{ { "<6>abc", "<3>def\n" }, "<6>abc<3>def\n" },
		{ { "<8>x\n", nullptr }, "<4><8>x\n" },
		{ { "<0>e\n", "<7>d\n" }, "<0>e\n<7>d\n" },
		{ { "<5>", "\n" }, "<5>\n" },
	};
	for (const auto& c : cases) {
		scoped_test_ring ring;
		for (const char* m : c.msgs)
			if (m)
				printk("%s", m);
		KT_EXPECT_STREQ(t, ring.text(), c.stored);
	}
}

void test_printk_count(ktest_ctx* t)
{
	scoped_test_ring ring;
	// 7 formatted, the prefix consumed (-3), a prefix stored for each of
	// the two lines (+6).
	KT_EXPECT_EQ(t, printk("<6>a\nb\n"), 10);
	// No prefix of its own: 3 added.
	KT_EXPECT_EQ(t, printk("%d\n", 42), 6);
	// Continuing an open line adds no prefix.
	KT_EXPECT_EQ(t, printk("<3>open"), 7);
	KT_EXPECT_EQ(t, printk("more\n"), 5);
}

void test_time_stamp(ktest_ctx* t)
{
	scoped_test_ring ring;
	printk_time = true;
	printk("<6>stamped\n");
	const char* s = ring.text();
	// "<6>[    S.UUUUUU] stamped\n": five columns of seconds, six of microseconds.
	KT_ASSERT(t, strlen(s) == 3 + 15 + 8);
	KT_EXPECT(t, !strncmp(s, "<6>[", 4));
	KT_EXPECT_EQ(t, s[9], '.');
	KT_EXPECT(t, !strncmp(s + 16, "] stamped\n", 10));
	for (int i = 10; i < 16; i++)
		KT_EXPECT(t, s[i] >= '0' && s[i] <= '9');
}

void test_wrap_keeps_indexes_in_range(ktest_ctx* t)
{
	scoped_test_ring ring;
	// 16394 characters with nobody reading: the read index trails the write
	// index by exactly the ring length.
	for (int i = 0; i < 1260; i++)
		printk("<6>xxxxxxxxx\n");              // 13 stored characters each
	printk("0123456789A");                 // "<4>" and 11 more: 16394 in all
	KT_EXPECT_EQ(t, log_write_index, 16394);
	KT_EXPECT_EQ(t, log_write_index - log_read_index, 16384);
	// The consoles were free all along, so they have seen everything.
	KT_EXPECT_EQ(t, log_console_index, log_write_index);
	KT_EXPECT_EQ(t, log_logged_chars, 16384);
	printk("\n");
}

void test_wrap_while_consoles_busy(ktest_ctx* t)
{
	scoped_test_ring ring;
	// While another context holds the console semaphore nothing reaches
	// the consoles, and the console index is pushed along by the writer.
	KT_ASSERT_EQ(t, try_acquire_console_sem(), 0);
	for (int i = 0; i < 1260; i++)
		printk("<6>xxxxxxxxx\n");
	printk("0123456789A\n");
	KT_EXPECT_EQ(t, log_write_index - log_console_index, 16384);
	release_console_sem();
	KT_EXPECT_EQ(t, log_console_index, log_write_index);
}

void test_wrap_masks_into_ring(ktest_ctx* t)
{
	scoped_test_ring ring(64);
	for (int i = 0; i < 10; i++)
		printk("<6>%d23456789\n", i);
	// 130 characters went into 64 bytes: the last ones are at index & 63.
	KT_EXPECT_EQ(t, log_write_index, 130);
	KT_EXPECT_EQ(t, log_ring[(log_write_index - 1) & 63], '\n');
	KT_EXPECT_EQ(t, log_ring[(log_write_index - 13) & 63], '<');
	KT_EXPECT_EQ(t, log_ring[(log_write_index - 11) & 63], '>');
	KT_EXPECT_EQ(t, log_ring[(log_write_index - 10) & 63], '9');
	KT_EXPECT_EQ(t, log_write_index - log_read_index, 64);
}

// A message goes into the ring a run at a time: a run that crosses the
// ring's end, or a line longer than the whole ring, must leave the bytes
// and indexes that storing one byte at a time leaves (the model below).
void test_runs_across_the_ring_end(ktest_ctx* t)
{
	static const struct { unsigned first, second; } cases[] = {
		{ 0, 10 }, { 50, 30 }, { 57, 3 }, { 58, 3 }, { 10, 63 }, { 5, 100 }, { 61, 200 }, { 0, 200 },
	};
	for (const auto& c : cases) {
		scoped_test_ring ring(64);
		char a[256], b[256], model[64];
		unsigned w = 0;
		auto put = [&](char ch) { model[w++ & 63] = ch; };
		for (unsigned i = 0; i < c.first; i++)
			a[i] = static_cast<char>('a' + i % 26);
		a[c.first] = 0;
		for (unsigned i = 0; i < c.second; i++)
			b[i] = static_cast<char>('A' + i % 26);
		b[c.second] = 0;
		printk("<6>%s", a);
		printk("%s\n", b);
		for (const char* p = "<6>"; *p; p++)
			put(*p);
		for (unsigned i = 0; i < c.first; i++)
			put(a[i]);
		for (unsigned i = 0; i < c.second; i++)
			put(b[i]);
		put('\n');
		KT_EXPECT_EQ(t, log_write_index, w);
		KT_EXPECT_EQ(t, log_write_index - log_read_index, w < 64 ? w : 64u);
		KT_EXPECT_EQ(t, log_logged_chars, w < 64 ? w : 64u);
		KT_EXPECT_EQ(t, log_console_index, log_write_index);
		for (unsigned i = w < 64 ? 0 : w - 64; i < w; i++)
			if (log_ring[i & 63] != model[i & 63]) {
				ktest_fail(t, __FILE__, __LINE__, "case %u+%u: byte %u is %#x, want %#x", c.first, c.second, i,
					log_ring[i & 63], model[i & 63]);
				break;
			}
	}
}

void test_buf_len_option_smaller_is_ignored(ktest_ctx* t)
{
	unsigned before = log_buf_len;
	char* ring = log_ring;
	KT_EXPECT_EQ(t, log_buf_resize(8192), 0);
	KT_EXPECT_EQ(t, log_buf_len, before);
	KT_EXPECT(t, log_ring == ring);
	KT_EXPECT_EQ(t, log_buf_resize(before), 0);
	KT_EXPECT_EQ(t, log_buf_len, before);
}

void test_timed_ratelimit(ktest_ctx* t)
{
	irq_save_guard g;   // jiffies is moved by hand: no tick meanwhile
	unsigned long stamp = 0;
	KT_EXPECT(t, printk_timed_ratelimit(&stamp, 100));
	KT_EXPECT_EQ(t, stamp, jiffies + 100);
	KT_EXPECT(t, !printk_timed_ratelimit(&stamp, 100));
	unsigned long saved = jiffies;
	jiffies = stamp + 1;
	KT_EXPECT(t, printk_timed_ratelimit(&stamp, 100));
	jiffies = saved;
}

void test_ratelimit_window(ktest_ctx* t)
{
	irq_save_guard g;   // jiffies is moved by hand: no tick meanwhile
	// printk_ratelimit's own state is private; its rule is __ratelimit's
	// with interval 5000 and burst 10.
	rate_limit_record rs = { 5000, 10, 0, 0, 0 };
	unsigned long saved = jiffies;
	int passed = 0;
	for (int i = 0; i < 15; i++)
		passed += __ratelimit(&rs);
	KT_EXPECT_EQ(t, passed, 10);
	KT_EXPECT_EQ(t, rs.missed, 5);
	jiffies = rs.begin + 5001;
	{
		scoped_test_ring ring;
		KT_EXPECT_EQ(t, __ratelimit(&rs), 1);
		KT_EXPECT_STREQ(t, ring.text(), "<4>__ratelimit: 5 callbacks suppressed\n");
	}
	KT_EXPECT_EQ(t, rs.missed, 0);
	rate_limit_record none = { 5000, 0, 0, 0, 0 };
	KT_EXPECT_EQ(t, __ratelimit(&none), 0);
	rate_limit_record off = { 0, 0, 0, 0, 0 };
	KT_EXPECT_EQ(t, __ratelimit(&off), 1);
	jiffies = saved;
}

} // namespace


KTEST_SUITE(printk,
	KTEST_CASE(test_prefix_forms),
	KTEST_CASE(test_printk_count),
	KTEST_CASE(test_time_stamp),
	KTEST_CASE(test_wrap_keeps_indexes_in_range),
	KTEST_CASE(test_wrap_while_consoles_busy),
	KTEST_CASE(test_wrap_masks_into_ring),
	KTEST_CASE(test_runs_across_the_ring_end),
	KTEST_CASE(test_buf_len_option_smaller_is_ignored),
	KTEST_CASE(test_timed_ratelimit),
	KTEST_CASE(test_ratelimit_window));
